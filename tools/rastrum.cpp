// rastrum: the library's power from the shell.
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <vector>

#include "cli.h"

#ifndef RASTRUM_VERSION
#define RASTRUM_VERSION "0.0.0"
#endif

namespace {
constexpr const char* Usage =
    "usage: rastrum info|convert|compare|dump|stats|guess|formats [OPTIONS] FILE...  (rastrum --help for the manual)\n";

int Dispatch(std::vector<std::string> args)
{
    // General options may come before the command.
    size_t i = 0;
    for (; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "-q" || a == "--quiet") {
            cli::GlobalFlags().quiet = true;
        } else if (a == "-h" || a == "--help" || a == "help") {
            // Help and version return at once, so any later arguments are never looked at.
            std::fputs(cli::HelpText().c_str(), stdout);
            return cli::exitOk;
        } else if (a == "--version") {
            std::puts("rastrum " RASTRUM_VERSION);
            return cli::exitOk;
        } else if (!a.empty() && a[0] == '-') {
            throw cli::UsageError("unknown option '" + a + "'");
        } else {
            break;
        }
    }
    // Reached when only general options were given, or none at all.
    if (i >= args.size()) {
        std::fputs(Usage, stderr);
        return cli::exitUsage;
    }
    const std::string command = args[i];
    // Everything after the command, options included, goes to the subcommand: for "-q info -v x",
    // i is 1 and rest is {"-v", "x"}.
    const std::vector<std::string> rest(args.begin() + std::ptrdiff_t(i) + 1, args.end());
    if (command == "info")
        return cli::RunInfo(rest);
    if (command == "convert")
        return cli::RunConvert(rest);
    if (command == "dump")
        return cli::RunDump(rest);
    if (command == "formats")
        return cli::RunFormats(rest);
    if (command == "stats")
        return cli::RunStats(rest);
    if (command == "compare")
        return cli::RunCompare(rest);
    if (command == "guess")
        return cli::RunGuess(rest);
    throw cli::UsageError("unknown command '" + command + "'");
}
}  // namespace

int main(int argc, char** argv)
{
    // Skips argv[0], the program name.
    std::vector<std::string> args(argv + 1, argv + argc);
    try {
        return Dispatch(std::move(args));
    } catch (const cli::UsageError& e) {
        cli::PrintError(std::string(e.what()) + "; see 'rastrum --help'");
        return cli::exitUsage;
    } catch (const cli::Failure& e) {
        cli::PrintError(e.what());
        return cli::exitFailure;
    } catch (const std::bad_alloc&) {
        cli::PrintError("out of memory");
        return cli::exitFailure;
    } catch (const std::exception& e) {
        cli::PrintError(e.what());
        return cli::exitFailure;
    }
}

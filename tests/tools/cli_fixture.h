// Runs the built rastrum tool in a scratch folder and captures what it prints.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

// Gives each test a fresh scratch folder and helpers that run the rastrum binary there through the
// shell. SetUp creates the folder and TearDown deletes it, and every helper that takes a name
// resolves it inside dir_ through Path. Run builds one shell command, sends stdout and stderr to
// .stdout and .stderr in that folder, and reads them back. Files hides those two names, so tests
// see only what a command wrote.
struct CliResult {
    // Stays -1 when the process did not exit normally, for example when a signal ended it.
    int code = -1;
    std::string out;
    std::string err;
};

class CliTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Two draws from the random device make the folder name unlikely to clash with another run
        // sharing the temp directory.
        std::random_device rd;
        dir_ = std::filesystem::temp_directory_path() /
               ("rastrum-cli-" + std::to_string(rd()) + "-" + std::to_string(rd()));
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override
    {
        // The error_code overload keeps a failed removal from throwing out of TearDown.
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    std::string Path(const std::string& name) const { return (dir_ / name).string(); }

    // Wraps s in single quotes for the shell, so nothing inside is expanded. Each embedded quote
    // becomes '\'' (close, escaped quote, reopen), so it's turns into 'it'\''s'.
    static std::string Quote(const std::string& s)
    {
        std::string q = "'";
        for (const char c : s) {
            if (c == '\'')
                q += "'\\''";
            else
                q += c;
        }
        return q + "'";
    }

    // Runs the tool in the scratch folder; stdinFile (a name in it) feeds standard input.
    CliResult Run(const std::vector<std::string>& args, const std::string& stdinFile = std::string())
    {
        // Appended piece by piece: "literal" + std::string draws a false -Wrestrict from gcc 12 at -O3.
        std::string cmd = "cd ";
        // The cd makes every relative argument and stdinFile resolve inside the scratch folder.
        cmd += Quote(dir_.string());
        cmd += " && ";
        cmd += Quote(RASTRUM_CLI);
        for (const auto& a : args) {
            cmd += ' ';
            cmd += Quote(a);
        }
        if (stdinFile.empty()) {
            // With no file given, standard input is /dev/null, so a tool that reads it sees end of
            // input at once instead of waiting.
            cmd += " </dev/null";
        } else {
            cmd += " <";
            cmd += Quote(stdinFile);
        }
        cmd += " >";
        cmd += Quote(Path(".stdout"));
        cmd += " 2>";
        cmd += Quote(Path(".stderr"));
        const int status = std::system(cmd.c_str());
        CliResult r;
        // WEXITSTATUS is only meaningful when WIFEXITED holds.
        r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        r.out = ReadText(".stdout");
        r.err = ReadText(".stderr");
        return r;
    }

    void Write(const std::string& name, const std::vector<uint8_t>& bytes) const
    {
        std::ofstream f(Path(name), std::ios::binary);
        f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    }
    void WriteText(const std::string& name, const std::string& text) const
    {
        Write(name, std::vector<uint8_t>(text.begin(), text.end()));
    }
    std::vector<uint8_t> Read(const std::string& name) const
    {
        std::ifstream f(Path(name), std::ios::binary);
        return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    }
    std::string ReadText(const std::string& name) const
    {
        const auto b = Read(name);
        return std::string(b.begin(), b.end());
    }
    bool Exists(const std::string& name) const { return std::filesystem::exists(Path(name)); }

    // Names in the scratch folder other than the captured output: what a command left behind.
    std::vector<std::string> Files() const
    {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(dir_)) {
            const std::string n = e.path().filename().string();
            if (n != ".stdout" && n != ".stderr")
                names.push_back(n);
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    static std::vector<uint8_t> RandomBytes(size_t n, uint32_t seed)
    {
        // mt19937 is fully specified, so a seed gives the same bytes everywhere. Each byte is the
        // low 8 bits of one draw.
        std::mt19937 rng(seed);
        std::vector<uint8_t> b(n);
        for (auto& x : b)
            x = uint8_t(rng());
        return b;
    }

    std::filesystem::path dir_;
};

// Lines of text.
inline size_t LineCount(const std::string& s)
{
    // Counts newline characters, so a last line without '\n' is not counted: "a\nb" gives 1.
    return size_t(std::count(s.begin(), s.end(), '\n'));
}

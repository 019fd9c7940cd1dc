// rastrum guess: the layouts that headerless pixel data may have, ranked.
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>

#include "cli.h"
#include "io/pxioparams.h"
#include "io/pxrawguess.h"
#include "io/pxrawlayoutfile.h"
#include "platform/pxstreams.h"

namespace cli {

// Reads one named file, asks PXGuessRawLayouts for up to --top ranked candidates, and prints them
// either as text (rank, percent, load options and evidence) or as one JSON object.
int RunGuess(const std::vector<std::string>& args)
{
    bool json = false, help = false;
    int64_t top = 5;
    std::vector<OptionDef> specs;
    specs.push_back({"--json", false, [&](const std::string&) { json = true; }});
    // --top must be between 1 and 100 (default 5) and becomes MaxCandidates.
    specs.push_back({"--top", true, [&](const std::string& v) { top = ParseInteger("--top", v, 1, 100); }});
    specs.push_back({"--help", false, [&](const std::string&) { help = true; }});
    specs.push_back({"-h", false, [&](const std::string&) { help = true; }});
    const auto operands = ScanArguments(args, specs);
    if (help) {
        std::fputs(HelpText().c_str(), stdout);
        return exitOk;
    }
    if (operands.size() != 1)
        throw UsageError("guess needs one file");
    const std::string& name = operands[0];
    // Standard input is refused because the guess needs the file's size.
    if (name == "-")
        throw UsageError("guess needs a file name (the size of the file is part of the evidence)");
    std::error_code ec;
    // The error_code form does not throw. If the check fails, it returns false and the open below
    // reports the problem.
    if (std::filesystem::is_directory(name, ec))
        throw Failure(name + ": is a directory");
    std::unique_ptr<TStream> stream;
    try {
        stream = std::make_unique<TPXWideFileStream>(name, fmOpenRead);
    } catch (const EStreamError& e) {
        throw Failure(name + ": " + WithoutFileName(e.what()));
    }
    const int64_t size = stream->Size();
    TPXRawGuessOptions options;
    options.MaxCandidates = size_t(top);
    const std::vector<TPXRawGuess> guesses = PXGuessRawLayouts(*stream, name, options);
    // An empty ranking is a Failure naming the byte count.
    if (guesses.empty())
        throw Failure(name + ": no layout fits " + std::to_string(size) + " bytes");

    Array list;
    std::string text = name + ": " + std::to_string(size) + " bytes\n";
    for (size_t i = 0; i < guesses.size(); ++i) {
        const TPXRawGuess& g = guesses[i];
        TIOParams params;
        // The guess is applied to TIOParams so that PXRawLayoutOptions can render the load options
        // that read the data this way.
        g.ApplyTo(params);
        const std::string opts = PXRawLayoutOptions(TPXRawLayout::From(g.Width, g.Height, g.PixelFormat, params));
        // Confidence is scaled to a whole percent, so 0.8734 becomes 87. The JSON below keeps
        // three decimals (0.873).
        const int percent = int(std::lround(100 * g.Confidence));
        list.push_back(Object{{"rank", int64_t(i + 1)},
                              {"width", g.Width},
                              {"height", g.Height},
                              {"format", std::string(PXRawFormatShortName(g.PixelFormat))},
                              {"header", g.HeaderSize},
                              {"align", g.RowAlign},
                              {"row_bytes", g.RowBytes},
                              {"trailing", g.Trailing},
                              {"confidence", std::round(g.Confidence * 1000) / 1000},
                              {"options", opts},
                              {"evidence", g.Reasons}});
        // Text lines are limited to 160 bytes, so very long option strings are cut short there;
        // the JSON "options" field keeps them whole.
        char head[160];
        std::snprintf(head, sizeof head, "%3zu  %3d %%  %s\n", i + 1, percent, opts.c_str());
        text += head;
        text += "           " + g.Reasons + "\n";
    }
    // Both the text and the JSON list are built for every candidate; only the chosen form is
    // printed.
    if (json)
        std::puts(ToJSON(Object{{"file", name}, {"size", size}, {"candidates", std::move(list)}}).c_str());
    else
        std::fputs(text.c_str(), stdout);
    return exitOk;
}

}  // namespace cli

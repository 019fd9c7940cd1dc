// The layout finder over a table of generated files: the true layout should rank first on at
// least 80 % of them and among the first three on at least 95 %.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "io/pxioparams.h"
#include "io/pxrawbitmap.h"
#include "io/pxrawguess.h"
#include "io/raw_scenes.h"
#include "platform/pxstreams.h"

namespace {

struct TGuessCase {
    TSceneKind kind;
    TPXPixelFormat format;
    int32_t w, h;
    THeaderKind header;
    int32_t align;
    bool nameHint;
};

// Maps each header kind to the byte count SceneFile writes before the pixels; hkNone and any other
// kind give 0, which SameLayout compares against the guessed HeaderSize.
int32_t HeaderBytes(THeaderKind k) { return k == hkZeros512 ? 512 : k == hkRandom100 ? 100 : k == hkText64 ? 64 : 0; }

// Builds 4 scene kinds × 5 formats × 3 variants = 60 cases; variant 0 has no header and 8-bit row
// alignment, variant 1 puts the size in the name, variant 2 aligns rows to 32.
std::vector<TGuessCase> GuessTable()
{
    struct Size {
        int32_t w, h;
    };
    const Size sizes[] = {{640, 480}, {333, 217}, {800, 600}, {500, 375}, {320, 240}, {1000, 150}, {256, 300}, {123, 456}};
    const TSceneKind kinds[] = {skGradient, skPhoto, skNoise, skText};
    const TPXPixelFormat formats[] = {px8g, px16g, px24RGB, pxRGB48, px32f};
    const THeaderKind headers[] = {hkNone, hkZeros512, hkRandom100, hkText64};
    std::vector<TGuessCase> table;
    int n = 0;
    for (int k = 0; k < 4; ++k)
        for (int f = 0; f < 5; ++f)
            for (int v = 0; v < 3; ++v, ++n) {
                // The running counter n picks the size so neighbouring cases differ: for the first
                // kind and format, n=0,v=0 gives index 0 (640x480), n=1,v=1 gives 6 (1000x150),
                // n=2,v=2 gives 12 % 8 = 4 (320x240).
                const Size s = sizes[size_t(n * 5 + v) % std::size(sizes)];
                // Noise carries no picture: only the file's name can tell its layout, so its
                // name says the size and the pixel format.
                const THeaderKind header = v == 0 ? hkNone : headers[size_t(n) % 4];
                // Headers rotate with n over all four kinds, so a variant 1 or 2 case whose n is a
                // multiple of 4 also gets hkNone.
                table.push_back({kinds[k], formats[f], s.w, s.h, header,
                                 v == 2 ? 32 : 8, v == 1});
            }
    return table;
}

// Builds the name the guesser reads hints from: the size is added for hinted and noise cases, the
// format suffix only for noise, e.g. a 333x217 px16g noise case ends "_333x217_16bit.raw".
std::string CaseFileName(const TGuessCase& c)
{
    std::string name = std::string("/data/") + SceneName(c.kind);
    if (c.nameHint || c.kind == skNoise)
        name += "_" + std::to_string(c.w) + "x" + std::to_string(c.h);
    if (c.kind == skNoise)
        name += c.format == px8g ? "_gray" : c.format == px16g ? "_16bit" : c.format == px24RGB ? "_rgb"
              : c.format == pxRGB48 ? "_rgb48" : "_f32";
    return name + ".raw";
}

// A candidate counts as the true layout only if size, format, header bytes and row length all
// agree; the row length comes from PXRawRowLength with the case's alignment, so a right size with
// wrong padding does not match.
bool SameLayout(const TPXRawGuess& g, const TGuessCase& c)
{
    return g.Width == c.w && g.Height == c.h && g.PixelFormat == c.format && g.HeaderSize == HeaderBytes(c.header) &&
           g.RowBytes == PXRawRowLength(c.w, PixelFormatBits(c.format), c.align);
}

}  // namespace

TEST(RawGuess, RanksTheTrueLayoutOnAGeneratedTable)
{
    const std::vector<TGuessCase> table = GuessTable();
    int first = 0, top3 = 0;
    std::printf("%-3s %-9s %-7s %-9s %-19s %-5s %-4s %-5s %s\n", "#", "picture", "format", "size", "header", "align", "name",
                "rank", "first candidate");
    // RAWGUESS_CASE=N shows one case with all its candidates, for tuning.
    const char* only = std::getenv("RAWGUESS_CASE");
    for (size_t i = 0; i < table.size(); ++i) {
        const TGuessCase& c = table[i];
        if (only && std::to_string(i) != only)
            continue;
        // The seed i+1 makes each case's pixels different yet the same on every run.
        const std::vector<uint8_t> bytes = SceneFile(c.kind, c.format, c.w, c.h, c.header, c.align, uint32_t(i + 1));
        TPXMemoryViewStream stream(bytes.data(), int64_t(bytes.size()));
        TPXRawGuessOptions options;
        if (only)
            options.MaxCandidates = 1000;
        const std::vector<TPXRawGuess> guesses = PXGuessRawLayouts(stream, CaseFileName(c), options);
        // Rank is the 1-based position of the first matching candidate; it stays 0 when no
        // candidate matches, and the loop stops at the first match.
        int rank = 0;
        for (size_t r = 0; r < guesses.size() && !rank; ++r)
            if (SameLayout(guesses[r], c))
                rank = int(r) + 1;
        first += rank == 1;
        top3 += rank >= 1 && rank <= 3;
        const std::string size = std::to_string(c.w) + "x" + std::to_string(c.h);
        std::string best = "-";
        if (!guesses.empty()) {
            const TPXRawGuess& g = guesses[0];
            best = std::to_string(g.Width) + "x" + std::to_string(g.Height) + " " + PixelFormatName(g.PixelFormat) +
                   " header " + std::to_string(g.HeaderSize) + " row " + std::to_string(g.RowBytes);
        }
        // In single-case mode the first eight candidates are listed, plus the true one wherever it
        // ranks, with cost, confidence and reasons.
        if (only)
            for (size_t r = 0; r < guesses.size(); ++r)
                if (r < 8 || SameLayout(guesses[r], c))
                    std::printf("%zu ", r + 1), std::printf("  %dx%d %s h%d row %lld cost %.3f conf %.2f: %s\n", guesses[r].Width, guesses[r].Height,
                                PixelFormatName(guesses[r].PixelFormat), guesses[r].HeaderSize,
                                (long long)guesses[r].RowBytes, guesses[r].Cost, guesses[r].Confidence,
                                guesses[r].Reasons.c_str());
        // The rank prints as "-" when the true layout was not found, and the best candidate is
        // shown only when it is not the true one.
        std::printf("%-3zu %-9s %-7s %-9s %-19s %-5d %-4s %-5s %s\n", i, SceneName(c.kind), PixelFormatName(c.format), size.c_str(),
                    HeaderName(c.header), c.align, c.nameHint || c.kind == skNoise ? "yes" : "no", rank ? std::to_string(rank).c_str() : "-",
                    rank == 1 ? "" : best.c_str());
    }
    const double n = double(table.size());
    std::printf("first: %d of %zu (%.0f %%), first three: %d (%.0f %%)\n", first, table.size(), 100.0 * first / n, top3,
                100.0 * top3 / n);
    // With 60 cases the thresholds are 48 first places and 57 within the first three.
    EXPECT_GE(first, 0.80 * n);
    EXPECT_GE(top3, 0.95 * n);
}

TEST(RawGuess, ReadsSizesAndFormatsFromFileNames)
{
    struct TNameCase {
        const char* name;
        std::pair<int32_t, int32_t> size;
        TPXPixelFormat format;
    };
    // The names mix separators (_, -, an upper-case X) and put size and format in either order;
    // "12bit" is expected to map to px16g, a zero size means no size may be found, and pxNull
    // skips the format check.
    const TNameCase cases[] = {
        {"/x/dump_1920x1080.raw", {1920, 1080}, pxNull},
        {"cam_640_480_12bit.bin", {640, 480}, px16g},
        {"frame-320X240-rgb.data", {320, 240}, px24RGB},
        {"scan_rgb48_100x50.raw", {100, 50}, pxRGB48},
        {"depth_f32.raw", {0, 0}, px32f},
        {"c:\\dumps\\gray.raw", {0, 0}, px8g},
    };
    for (const auto& c : cases) {
        const TPXRawNameHints h = PXRawNameHints(c.name);
        if (c.size.first) {
            ASSERT_FALSE(h.Sizes.empty()) << c.name;
            EXPECT_EQ(h.Sizes.front(), c.size) << c.name;
        } else {
            EXPECT_TRUE(h.Sizes.empty()) << c.name;
        }
        if (c.format != pxNull) {
            ASSERT_FALSE(h.Formats.empty()) << c.name;
            EXPECT_EQ(h.Formats.front(), c.format) << c.name;
        }
    }
}

TEST(RawGuess, EmptyAndTinyFilesGiveFewOrNoCandidates)
{
    // An empty stream and a 7-byte stream must both yield no candidates at all.
    TPXMemoryViewStream empty(nullptr, 0);
    EXPECT_TRUE(PXGuessRawLayouts(empty, "x.raw").empty());
    const uint8_t tiny[7] = {1, 2, 3, 4, 5, 6, 7};
    TPXMemoryViewStream small(tiny, 7);
    EXPECT_TRUE(PXGuessRawLayouts(small, "x.raw").empty());
    // Confidences add up to at most 1, best first.
    const std::vector<uint8_t> bytes = SceneFile(skPhoto, px8g, 64, 48, hkNone, 8, 3);
    TPXMemoryViewStream s(bytes.data(), int64_t(bytes.size()));
    // The empty name leaves only the pixel content to judge by.
    const auto g = PXGuessRawLayouts(s, "");
    ASSERT_FALSE(g.empty());
    double total = 0;
    for (size_t i = 0; i < g.size(); ++i) {
        total += g[i].Confidence;
        if (i) {
            // Candidates come sorted by cost, lowest first, so each cost must be no less than the
            // one before.
            EXPECT_LE(g[i - 1].Cost, g[i].Cost);
        }
    }
    // The small tolerance allows for rounding in the floating-point sum of confidences.
    EXPECT_LE(total, 1.0 + 1e-9);
    TIOParams p;
    p.RawDataFormat = rdfTextHex;
    // Applying a guess must switch the format to binary even from a text setting, and must carry
    // over the guessed header size.
    g[0].ApplyTo(p);
    EXPECT_EQ(p.RawDataFormat, rdfBinary);
    EXPECT_EQ(p.RawHeaderSize, g[0].HeaderSize);
}

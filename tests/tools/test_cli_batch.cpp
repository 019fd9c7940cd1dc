// The rastrum tool at scale: its writer and load defaults, batch conversion into a folder, and
// compare. Every case runs the built binary.
#include <cmath>
#include <filesystem>

#include "cli_fixture.h"
#include "minijson.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Drives the built tool through BatchTest, a CliTest that adds helpers for making 16-bit gray
// images with the tool's own convert, dumping any image to text, and listing folders recursively.
// Each test builds its inputs in the scratch folder, runs convert or compare, and checks exit
// codes, stderr summaries and the files left in the output folder. Through Dump, it also checks
// that pixels survive. The expectations treat 0 as success, 1 as some inputs failed or images
// differ, and 2 as a usage or load error.
class BatchTest : public CliTest {
protected:
    // A w x h image of 16-bit gray (a smooth ramp plus the seed's noise below `noise`) saved as name.
    void MakeImage(const std::string& name, int w, int h, uint32_t seed, std::vector<std::string> extra = {},
                   int noise = 8)
    {
        // Two bytes per pixel, little-endian: the low byte of v comes first.
        Bytes data(size_t(w) * size_t(h) * 2);
        const Bytes random = RandomBytes(data.size() / 2, seed);
        for (size_t i = 0; i < data.size() / 2; ++i) {
            // The ramp rises 40 per pixel and wraps at 65536 through the uint16_t cast: i = 2000
            // gives 80000 - 65536 = 14464. With noise 0 the seed has no effect.
            const auto v = uint16_t(i * 40 + (noise ? random[i] % noise : 0));
            data[2 * i] = uint8_t(v);
            data[2 * i + 1] = uint8_t(v >> 8);
        }
        // The raw source has a fixed name in the scratch root and is removed after conversion, so
        // folder listings never show it.
        Write(".src.raw", data);
        std::vector<std::string> args = {"convert", "--raw", std::to_string(w) + "x" + std::to_string(h), "--format",
                                         "16g", ".src.raw", name};
        // Extra options go after the output name; tests pass writer options such as --append or
        // --png-filter this way.
        args.insert(args.end(), extra.begin(), extra.end());
        const auto r = Run(args);
        ASSERT_EQ(r.code, 0) << r.err;
        std::filesystem::remove(Path(".src.raw"));
    }
    // Loads with --native by default; passing {} loads with the tool's own defaults. Returns
    // dump's standard output, a PAM whose pixel bytes PamBody extracts.
    std::string Dump(const std::string& name, const std::vector<std::string>& load = {"--native"})
    {
        std::vector<std::string> args = {"dump"};
        args.insert(args.end(), load.begin(), load.end());
        args.push_back(name);
        const auto r = Run(args);
        // EXPECT rather than ASSERT, so the caller still gets the output to compare.
        EXPECT_EQ(r.code, 0) << name << ": " << r.err;
        return r.out;
    }
    void MakeDir(const std::string& name) { std::filesystem::create_directories(Path(name)); }
    std::vector<std::string> FilesIn(const std::string& dir) const
    {
        std::vector<std::string> names;
        // Recurses, so templates that make subfolders show up as relative paths such as
        // png/a.png.tif. Only regular files count, so empty folders are invisible.
        for (const auto& e : std::filesystem::recursive_directory_iterator(Path(dir)))
            if (e.is_regular_file())
                names.push_back(std::filesystem::relative(e.path(), Path(dir)).string());
        std::sort(names.begin(), names.end());
        return names;
    }
};

// A 3 x 2 8-bit gray TIFF holding 1..6 whose orientation tag says 6 (turn clockwise to view).
Bytes OrientedTiff()
{
    // Little-endian header with magic 42 and the first directory at offset 8, followed by the
    // entry count 10.
    Bytes t = {'I', 'I', 42, 0, 8, 0, 0, 0, 10, 0};
    const auto entry = [&t](uint16_t tag, uint16_t type, uint32_t value) {
        // Each entry has count 1 and keeps its value inline in the last four bytes, low byte
        // first.
        const uint8_t e[12] = {uint8_t(tag), uint8_t(tag >> 8), uint8_t(type), 0, 1, 0, 0, 0,
                               uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)};
        t.insert(t.end(), e, e + 12);
    };
    // Pixels follow the header (8), the count (2), ten 12-byte entries and the 4-byte
    // next-directory offset: 8 + 2 + 120 + 4 = 134.
    const uint32_t data = 8 + 2 + 10 * 12 + 4;
    entry(256, 3, 3);     // width
    entry(257, 3, 2);     // height
    entry(258, 3, 8);     // bits per sample
    entry(259, 3, 1);     // no compression
    entry(262, 3, 1);     // black is zero
    entry(273, 4, data);  // strip offset
    entry(274, 3, 6);     // orientation
    entry(277, 3, 1);     // samples per pixel
    entry(278, 3, 2);     // rows per strip
    entry(279, 4, 6);     // strip bytes
    // A zero next-directory offset ends the chain after this single page.
    t.insert(t.end(), {0, 0, 0, 0});
    t.insert(t.end(), {1, 2, 3, 4, 5, 6});
    return t;
}

// Keeps what follows the PAM header; 7 is the length of ENDHDR plus its newline.
std::string PamBody(const std::string& pam) { return pam.substr(pam.find("ENDHDR\n") + 7); }

TEST_F(BatchTest, PngDefaultsAreAdaptiveFiltersAtLevelSix)
{
    // noise 0 gives all three images identical pixels, so only the writer options change the
    // bytes.
    MakeImage("smooth.png", 256, 128, 1, {}, 0);
    MakeImage("explicit.png", 256, 128, 1, {"--png-filter", "auto", "--compression", "6"}, 0);
    MakeImage("unfiltered.png", 256, 128, 1, {"--png-filter", "none", "--compression", "5"}, 0);
    EXPECT_EQ(Read("smooth.png"), Read("explicit.png"));
    // The default file must be under a twentieth of the unfiltered level-5 file, yet both decode
    // to the same pixels.
    EXPECT_LT(Read("smooth.png").size() * 20, Read("unfiltered.png").size());
    EXPECT_EQ(Dump("smooth.png"), Dump("unfiltered.png"));
}

TEST_F(BatchTest, AutoOrientAndBmpAlpha)
{
    Write("turned.tif", OrientedTiff());
    // Without --auto-orient the stored rows come back as written: 1 2 3 over 4 5 6.
    EXPECT_EQ(PamBody(Dump("turned.tif")), std::string("\1\2\3\4\5\6"));
    const std::string upright = Dump("turned.tif", {"--native", "--auto-orient"});
    EXPECT_NE(upright.find("WIDTH 2\nHEIGHT 3\n"), std::string::npos) << upright;
    // Turning 3 x 2 clockwise gives 2 x 3 with rows 4 1, 5 2, 6 3: the old bottom row becomes the
    // left column read upward.
    EXPECT_EQ(PamBody(upright), std::string("\4\1\5\2\6\3"));
    // The test expects --auto-orient together with a raw load to be a usage error, exit 2.
    EXPECT_EQ(Run({"dump", "--raw", "2x2", "--format", "8g", "--auto-orient", "x.raw"}).code, 2);

    // A BMP with real alpha: its fourth byte is ignored unless --alpha asks for it.
    const std::string pam = "P7\nWIDTH 2\nHEIGHT 1\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n";
    // Eight bytes hold two RGBA pixels, with alpha 0x40 and 0xC0.
    WriteText("a.pam", pam + std::string("\x10\x20\x30\x40\x50\x60\x70\xC0", 8));
    ASSERT_EQ(Run({"convert", "--native", "a.pam", "a.bmp", "--bmp-alpha"}).code, 0);
    // Loaded with defaults, the BMP dumps with no RGB_ALPHA tuple type.
    EXPECT_EQ(Dump("a.bmp", {}).find("RGB_ALPHA"), std::string::npos);
    EXPECT_EQ(PamBody(Dump("a.bmp", {"--alpha"})), std::string("\x10\x20\x30\x40\x50\x60\x70\xC0", 8));
    // Converting with --alpha carries the alpha into the copy, as the next dump checks.
    ASSERT_EQ(Run({"convert", "--alpha", "a.bmp", "copy.bmp"}).code, 0);
    EXPECT_EQ(PamBody(Dump("copy.bmp", {"--alpha"})), std::string("\x10\x20\x30\x40\x50\x60\x70\xC0", 8));
}

// A folder of good images with a damaged one among them: the rest are written, the damaged one
// gets one error line and is named in the summary, and the run exits 1.
TEST_F(BatchTest, DamagedFileAmongGoodOnes)
{
    MakeDir("in");
    for (int i = 0; i < 5; ++i)
        MakeImage("in/good" + std::to_string(i) + ".png", 40, 30, uint32_t(i));
    // Half of a valid PNG: it starts correctly but ends too soon.
    Bytes cut = Read("in/good0.png");
    cut.resize(cut.size() / 2);
    Write("in/broken.png", cut);
    // Three workers over six inputs; the broken one must not stop the other five.
    const auto r = Run({"convert", "in", "--out-dir", "out", "--out-type", "bmp", "-j", "3"});
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_EQ(FilesIn("out"), (std::vector<std::string>{"good0.bmp", "good1.bmp", "good2.bmp", "good3.bmp", "good4.bmp"}));
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(Dump("out/good" + std::to_string(i) + ".bmp", {}), Dump("in/good" + std::to_string(i) + ".png", {}));
    // Exactly two stderr lines: the broken file's error, which opens the output, and the summary.
    EXPECT_EQ(LineCount(r.err), 2u) << r.err;
    EXPECT_EQ(r.err.find("rastrum: in/broken.png: "), 0u) << r.err;
    EXPECT_NE(r.err.find("5 written, 0 skipped (output exists), 1 of 6 inputs failed: in/broken.png\n"), std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find('\r'), std::string::npos) << "no progress display off a terminal";
}

TEST_F(BatchTest, NameTemplates)
{
    MakeDir("in");
    MakeImage("in/a.png", 8, 4, 1);
    MakeImage("in/b.x.png", 8, 4, 2);
    MakeImage("pages.tif", 8, 4, 3);
    MakeImage("pages.tif", 8, 4, 4, {"--append"});
    MakeImage("pages.tif", 8, 4, 5, {"--append"});
    struct Case {
        std::vector<std::string> args;
        int code;
        std::vector<std::string> files;
    };
    // Expected results show the template rules. {n:03} numbers the inputs from 001, {{ and }} give
    // literal braces, and {frame:2} pads the page index of the three-page TIFF. --index picks a
    // single page.
    const std::vector<Case> cases = {
        {{"in", "--out-type", ".PNG"}, 0, {"a.png", "b.x.png"}},
        {{"in", "--name", "{n:03}-{stem}.{ext}.bmp"}, 0, {"001-a.png.bmp", "002-b.x.png.bmp"}},
        {{"in", "--name", "{ext}/{name}.tif"}, 0, {"png/a.png.tif", "png/b.x.png.tif"}},
        {{"in", "--name", "{{{stem}}}.pgm"}, 0, {"{a}.pgm", "{b.x}.pgm"}},
        {{"pages.tif", "--name", "{stem}_{frame:2}.png"}, 0, {"pages_00.png", "pages_01.png", "pages_02.png"}},
        {{"pages.tif", "--index", "1", "--name", "{stem}_{frame}.png"}, 0, {"pages_1.png"}},
        {{"pages.tif", "--index", "2", "--name", "{stem}.png"}, 0, {"pages.png"}},
        {{"in", "--name", "{name}"}, 0, {"a.png", "b.x.png"}},
        // Names that leave the folder fail per file; bad templates and missing names are usage errors.
        {{"in/a.png", "--name", "../{stem}.png"}, 1, {}},
        {{"in/a.png", "--name", "/tmp/{stem}.png"}, 1, {}},
        {{"in/a.png", "--name", "x/../../{stem}.png"}, 1, {}},
        {{"in/a.png", "--name", "{size}.png"}, 2, {}},
        {{"in/a.png", "--name", "{stem:3}.png"}, 2, {}},
        {{"in/a.png", "--name", "{stem.png"}, 2, {}},
        {{"in/a.png", "--name", "{stem}.nope"}, 2, {}},
        {{"in/a.png", "--name", "{stem}.png", "--quality", "50"}, 2, {}},
        {{"in/a.png"}, 2, {}},
        {{"in/a.png", "-"}, 2, {}},
    };
    for (const auto& c : cases) {
        // out is cleared before every case, so each listing reflects only that run.
        std::filesystem::remove_all(Path("out"));
        std::vector<std::string> args = {"convert", "--out-dir", "out"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto r = Run(args);
        const std::string what = ::testing::PrintToString(c.args) + "\n" + r.err;
        EXPECT_EQ(r.code, c.code) << what;
        if (c.code == 0)
            EXPECT_EQ(FilesIn("out"), c.files) << what;
        else
            EXPECT_TRUE(!Exists("out") || FilesIn("out").empty()) << what;
        // No output may land in the scratch root, for instance through a template that climbs out
        // of out.
        EXPECT_FALSE(Exists("a.png")) << what;
    }
    // Each page went to its own file.
    ASSERT_EQ(Run({"convert", "--native", "--out-dir", "out", "pages.tif", "--name", "p{frame}.png"}).code, 0);
    // Pages 0 and 2 came from seeds 3 and 5, so their pixels differ.
    EXPECT_NE(Dump("out/p0.png"), Dump("out/p2.png"));
    EXPECT_EQ(Dump("out/p2.png"), Dump("pages.tif", {"--native", "--index", "2"}));
}

TEST_F(BatchTest, InputListsAndCollisions)
{
    MakeDir("x");
    MakeDir("y");
    MakeImage("x/one.png", 4, 4, 1);
    MakeImage("x/two.png", 4, 4, 2);
    MakeImage("y/one.png", 4, 4, 3);
    // The list file mixes CRLF line ends and a blank line and still yields x/one.png and
    // x/two.png.
    WriteText("list.txt", "x/one.png\r\n\nx/two.png\n");
    WriteText("names.txt", "y/one.png\nx/two.png\n");
    // Gives four inputs in order: the two from list.txt, then y/one.png and x/two.png from
    // standard input. x/two.png appears twice, and y/one.png maps to the same out/one.png as
    // x/one.png.
    auto r = Run({"convert", "--native", "@list.txt", "--from-stdin", "--out-dir", "out", "--out-type", "png"}, "names.txt");
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_EQ(FilesIn("out"), (std::vector<std::string>{"one.png", "two.png"}));
    EXPECT_EQ(Dump("out/one.png"), Dump("x/one.png")) << "the first input keeps the name";
    EXPECT_NE(r.err.find("y/one.png: its output out/one.png is also the output of x/one.png"), std::string::npos) << r.err;
    // The summary names both x/two.png, given twice, and y/one.png, so the run exits 1.
    EXPECT_NE(r.err.find("2 of 4 inputs failed: x/two.png y/one.png"), std::string::npos) << r.err;

    r = Run({"convert", "@missing.txt", "--out-dir", "out", "--out-type", "bmp"});
    EXPECT_EQ(r.code, 2) << r.err;
    // With --from-stdin and /dev/null as input there are no names at all, which the test expects
    // to be a usage error.
    r = Run({"convert", "--from-stdin", "--out-dir", "out", "--out-type", "bmp"});
    EXPECT_EQ(r.code, 2) << "no names at all";
}

TEST_F(BatchTest, ExistingOutputsSkippedUnlessOverwrite)
{
    MakeDir("in");
    MakeImage("in/a.png", 6, 5, 1);
    MakeImage("in/b.png", 6, 5, 2);
    MakeDir("out");
    // A non-image file already sits at a.png's output path and must survive untouched.
    WriteText("out/a.png", "kept");
    auto r = Run({"convert", "--native", "in", "--out-dir", "out", "--out-type", "png"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(ReadText("out/a.png"), "kept");
    EXPECT_NE(r.err.find("1 written, 1 skipped (output exists), 0 of 2 inputs failed"), std::string::npos) << r.err;
    // -q comes before the subcommand; with --overwrite both outputs are rewritten and nothing is
    // printed.
    r = Run({"-q", "convert", "--native", "in", "--out-dir", "out", "--out-type", "png", "--overwrite"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "") << "quiet and nothing failed: no summary";
    EXPECT_EQ(Dump("out/a.png"), Dump("in/a.png"));
    // Only the two finished outputs remain in out.
    EXPECT_EQ(FilesIn("out"), (std::vector<std::string>{"a.png", "b.png"})) << "no temporaries left";
}

// Worker threads change nothing in what is written.
TEST_F(BatchTest, OneAndFourWorkersWriteTheSameBytes)
{
    MakeDir("in");
    const char* kinds[] = {"png", "tif", "bmp", "pgm"};
    for (int i = 0; i < 12; ++i)
        MakeImage("in/f" + std::to_string(i) + "." + kinds[i % 4], 30 + i, 20, uint32_t(i));
    for (const char* type : {"png", "tif", "jpg"}) {
        std::filesystem::remove_all(Path("j1"));
        std::filesystem::remove_all(Path("j4"));
        // {name} keeps the input's extension, so f0.png becomes f0.png.png and the twelve names
        // cannot collide.
        ASSERT_EQ(Run({"convert", "in", "--out-dir", "j1", "--name", std::string("{name}.") + type, "-j", "1"}).code, 0);
        ASSERT_EQ(Run({"convert", "in", "--out-dir", "j4", "--name", std::string("{name}.") + type, "-j", "4"}).code, 0);
        const auto names = FilesIn("j1");
        ASSERT_EQ(names.size(), 12u);
        ASSERT_EQ(names, FilesIn("j4"));
        for (const auto& n : names)
            EXPECT_EQ(Read("j1/" + n), Read("j4/" + n)) << type << " " << n;
    }
}

// compare: identical, shifted by one pixel, resized, stored differently, and errors.
TEST_F(BatchTest, Compare)
{
    // An 8 x 6 gray image and its copy moved right by one pixel (the first column repeated).
    Bytes base(48), shifted(48);
    // A ramp 0, 5, 10, up to 235 across all 48 pixels.
    for (size_t i = 0; i < base.size(); ++i)
        base[i] = uint8_t(i * 5);
    for (size_t y = 0; y < 6; ++y)
        for (size_t x = 0; x < 8; ++x)
            shifted[y * 8 + x] = base[y * 8 + (x ? x - 1 : 0)];
    Write("base.raw", base);
    Write("shifted.raw", shifted);
    const auto make = [&](const std::string& raw, const std::string& out, const std::string& size) {
        ASSERT_EQ(Run({"convert", "--raw", size, "--format", "8g", raw, out}).code, 0);
    };
    make("base.raw", "base.png", "8x6");
    make("base.raw", "base.bmp", "8x6");  // loads as 8-bit palette or gray: same pixels
    make("shifted.raw", "shifted.png", "8x6");
    // The same 48 bytes laid out as 12 x 4, so the sizes differ and pixels are not compared.
    make("base.raw", "wide.png", "12x4");
    ASSERT_EQ(Run({"convert", "--native", "base.png", "--to", "16g", "deep.png"}).code, 0);

    struct Case {
        const char *a, *b;
        int code;
        int64_t differing;  // -1: not compared (sizes differ)
    };
    // Where differing is -1, same_size is false and differing_pixels must be absent.
    const Case cases[] = {
        {"base.png", "base.png", 0, 0},
        {"base.png", "base.bmp", 0, 0},
        {"base.png", "deep.png", 0, 0},  // 8 bits scaled by 257 equal the 16-bit copy
        {"base.png", "shifted.png", 1, 42},
        {"base.png", "wide.png", 1, -1},
    };
    for (const auto& c : cases) {
        const auto r = Run({"compare", "--native", "--json", c.a, c.b});
        ASSERT_EQ(r.code, c.code) << c.a << " " << c.b << "\n" << r.err;
        const JNode j = JParser::Parse(r.out);
        EXPECT_EQ(j["identical"].boolean, c.code == 0);
        EXPECT_EQ(j["same_size"].boolean, c.differing >= 0);
        if (c.differing >= 0)
            EXPECT_EQ(j["differing_pixels"].number, double(c.differing)) << c.b;
        else
            EXPECT_FALSE(j.Has("differing_pixels"));
    }

    auto r = Run({"compare", "--native", "--json", "base.png", "shifted.png", "--diff", "diff.png"});
    const JNode j = JParser::Parse(r.out);
    // Column 0 is equal; every other column differs by 5, one step of the ramp.
    EXPECT_EQ(j["bounding_box"]["x"].number, 1);
    EXPECT_EQ(j["bounding_box"]["y"].number, 0);
    EXPECT_EQ(j["bounding_box"]["width"].number, 7);
    EXPECT_EQ(j["bounding_box"]["height"].number, 6);
    EXPECT_EQ(j["channels"].items.at(0)["name"].text, "gray");
    EXPECT_EQ(j["channels"].items.at(0)["max_abs_diff"].number, 5);
    // The mean runs over all 48 pixels: 42 * 5 / 48 = 4.375.
    EXPECT_NEAR(j["channels"].items.at(0)["mean_abs_diff"].number, 42 * 5 / 48.0, 1e-9);
    // A squared error of 25 on 42 pixels gives MSE 42 * 25 / 48 = 21.875, and PSNR is 10
    // log10(255^2 / MSE).
    EXPECT_NEAR(j["psnr"].number, 10 * std::log10(255.0 * 255.0 / (42 * 25 / 48.0)), 1e-9);
    const std::string diff = PamBody(Dump("diff.png"));
    ASSERT_EQ(diff.size(), 48u);
    for (size_t y = 0; y < 6; ++y)
        for (size_t x = 0; x < 8; ++x)
            EXPECT_EQ(uint8_t(diff[y * 8 + x]), x ? 5 : 0) << x << "," << y;

    // Errors are 2, never 1.
    EXPECT_EQ(Run({"compare", "base.png", "missing.png"}).code, 2);
    EXPECT_EQ(Run({"compare", "base.png"}).code, 2);
    WriteText("junk.png", "not an image");
    // A file that does not load gives exit 2, not a difference.
    EXPECT_EQ(Run({"compare", "junk.png", "base.png"}).code, 2);
    r = Run({"compare", "base.png", "base.bmp"});
    EXPECT_EQ(r.code, 0);
    // Identical images have zero error, which the plain text output shows as psnr: inf.
    EXPECT_NE(r.out.find("psnr: inf\n"), std::string::npos) << r.out;
}

}  // namespace

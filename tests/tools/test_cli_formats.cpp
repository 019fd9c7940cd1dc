// The rastrum tool with image formats: exact round trips through each format that holds a pixel
// format unchanged, info on real files, writer options, failures on damaged files.
#include "cli_fixture.h"
#include "minijson.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Returns a with the elements of b appended after its own; a is taken by value, so the caller's
// list is left as it was and calls can be nested to join three or more lists.
std::vector<std::string> Cat(std::vector<std::string> a, const std::vector<std::string>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Raw layouts the round trips go through (options as the reader and the writer spell them).
struct RawLayout {
    const char* name;
    // in holds the reader's spelling of the layout and out the writer's; the two must describe the
    // same bytes for the round trip to close.
    std::vector<std::string> in, out;
};
// The header layout has no writer option: the reader is told to skip three leading bytes, which
// the round trip adds to its start file itself and which no written file contains.
const RawLayout kLayouts[] = {
    {"packed", {}, {}},
    {"align32_bgr", {"--align", "32", "--order", "bgr"}, {"--out-align", "32", "--out-order", "bgr"}},
    {"planar_hex", {"--planar", "--data", "hex"}, {"--out-planar", "--out-data", "hex"}},
    {"header_decimal", {"--header", "3", "--data", "decimal"}, {"--out-data", "decimal"}},
};

// Pixel formats each image format holds unchanged when loaded back with --native.
struct ExactCase {
    const char* extension;
    const char* format;
    int bitsPerPixel;
    const RawLayout* layout;
    bool convertBack;  // the file loads in another pixel format that holds the same values
};

// Builds the cross product of each held pixel format with each raw layout: 4 png, 4 bmp, 3 ppm and
// 1 pgm formats times 4 layouts gives 48 cases. The layout pointer refers into the static kLayouts
// array, so it stays valid for the whole run.
std::vector<ExactCase> ExactCases()
{
    struct Held {
        const char* format;
        int bits;
        bool convertBack;
    };
    // Only bmp 8g and pgm 8g set convertBack: those files load back with --native in a different
    // pixel format, so the test asks for --to with the case's format before writing raw again.
    const std::vector<std::pair<const char*, std::vector<Held>>> exact = {
        {"png", {{"1g", 1, false}, {"8g", 8, false}, {"16g", 16, false}, {"24rgb", 24, false}}},
        {"bmp", {{"1g", 1, false}, {"8g", 8, true}, {"8p", 8, false}, {"24rgb", 24, false}}},
        {"ppm", {{"1g", 1, false}, {"24rgb", 24, false}, {"48rgb", 48, false}}},
        {"pgm", {{"8g", 8, true}}},
    };
    std::vector<ExactCase> cases;
    for (const auto& [ext, formats] : exact)
        for (const auto& h : formats)
            for (const auto& layout : kLayouts)
                cases.push_back({ext, h.format, h.bits, &layout, h.convertBack});
    return cases;
}

// The fixture joins the tool runner of CliTest with one ExactCase per instantiated test.
class ExactRoundTrip : public CliTest, public ::testing::WithParamInterface<ExactCase> {};

TEST_P(ExactRoundTrip, RawToImageAndBackIsByteIdentical)
{
    const auto& c = GetParam();
    // A width of 7 is not a multiple of 8, so 1-bit rows end in a padding bit and byte-wide rows
    // of every layout have an odd length.
    const int width = 7, height = 5;
    const std::string size = std::to_string(width) + "x" + std::to_string(height);
    // Random packed rows (unused bits of 1-bit rows clear), then the tool lays them out as the
    // case's raw layout; that file is the start and the expected end of the round trip.
    const int row = (width * c.bitsPerPixel + 7) / 8;
    // For 24-bit pixels a row is (7 * 24 + 7) / 8 = 21 bytes, for 1-bit pixels (7 + 7) / 8 = 1
    // byte, so the buffer is row * 5 bytes.
    Bytes packed = RandomBytes(size_t(row * height), 77);
    if (c.bitsPerPixel == 1)
        for (int y = 0; y < height; ++y)
            packed[size_t(y * row + row - 1)] &= uint8_t(0xFF << (8 - width % 8));
    Write("packed.raw", packed);
    // The tool itself turns the packed data into the case's writer layout; laid.raw is both the
    // input of the round trip and the bytes the end must equal.
    auto r = Run(Cat({"convert", "--raw", size, "--format", c.format, "packed.raw", "--out-raw", "laid.raw"},
                     c.layout->out));
    ASSERT_EQ(r.code, 0) << r.err;
    const Bytes laid = Read("laid.raw");
    Bytes start = laid;
    // Only the header layout has --header among its reader options; three filler bytes are placed
    // in front so the reader has something to skip.
    if (std::find(c.layout->in.begin(), c.layout->in.end(), "--header") != c.layout->in.end())
        start.insert(start.begin(), {'h', 'd', 'r'});
    Write("start.raw", start);

    const std::string image = std::string("image.") + c.extension;
    // Reads start.raw with the layout's reader options and writes the image; the output's
    // extension picks the image format.
    r = Run(Cat(Cat({"convert", "--raw", size, "--format", c.format}, c.layout->in), {"start.raw", image}));
    ASSERT_EQ(r.code, 0) << r.err;
    // --native keeps the image file's own pixel format instead of converting to the default one,
    // so the exact samples come back.
    std::vector<std::string> back = {"convert", "--native", image, "--out-raw", "end.raw"};
    if (c.convertBack)
        back = Cat(back, {"--to", c.format});
    r = Run(Cat(back, c.layout->out));
    ASSERT_EQ(r.code, 0) << r.err;
    // Compared against laid.raw, not start.raw, because the writer emits no header bytes.
    EXPECT_EQ(Read("end.raw"), laid);
}

// Test names join extension, pixel format and layout, with a suffix for converted-back cases, for
// example bmp_8g_packed_to.
INSTANTIATE_TEST_SUITE_P(Formats, ExactRoundTrip, ::testing::ValuesIn(ExactCases()), [](const auto& info) {
    return std::string(info.param.extension) + "_" + info.param.format + "_" + info.param.layout->name +
           (info.param.convertBack ? "_to" : "");
});


// -------------------------------------------------------------------------------------------
// A small colour image in the scratch folder, as raw data and as the named image file.
class FormatTest : public CliTest {
protected:
    // Each call rewrites rgb.raw with the same 16 x 8 random RGB data and converts it to name;
    // options come after the output name. ASSERT_EQ here ends only this helper, not the calling
    // test.
    void MakeImage(const std::string& name, const std::vector<std::string>& options = {})
    {
        Write("rgb.raw", RandomBytes(16 * 8 * 3, 5));
        const auto r = Run(Cat({"convert", "--raw", "16x8", "--format", "24rgb", "rgb.raw", name}, options));
        ASSERT_EQ(r.code, 0) << r.err;
    }
    // Uses EXPECT_EQ rather than ASSERT so the helper can still return the parsed node when the
    // tool fails.
    JNode Info(const std::string& name)
    {
        const auto r = Run({"info", "--json", name});
        EXPECT_EQ(r.code, 0) << r.err;
        return JParser::Parse(r.out);
    }
};

TEST_F(FormatTest, InfoDescribesPngAndJpeg)
{
    MakeImage("a.png");
    MakeImage("b.jpg");
    const auto r = Run({"info", "--json", "a.png", "b.jpg"});
    ASSERT_EQ(r.code, 0) << r.err;
    // With several files info --json prints one JSON object per line, so the output is split at
    // the first newline: the PNG's object first, the JPEG's after it.
    const size_t nl = r.out.find('\n');
    const JNode png = JParser::Parse(r.out.substr(0, nl));
    const JNode jpg = JParser::Parse(r.out.substr(nl + 1));
    EXPECT_EQ(png["format_id"].number, 8);
    EXPECT_EQ(png["format"].text, "Portable Network Graphics");
    EXPECT_EQ(png["description"].text, "Portable Network Graphics (PNG)");
    EXPECT_EQ(png["width"].number, 16);
    EXPECT_EQ(png["height"].number, 8);
    EXPECT_EQ(png["pixel_format"].text, "px24RGB");
    EXPECT_EQ(png["image_count"].number, 1);
    EXPECT_FALSE(png["params"]["interlaced"].boolean);
    EXPECT_EQ(jpg["format_id"].number, 3);
    EXPECT_EQ(jpg["params"]["color_space"].text, "ycbcr");
    EXPECT_EQ(jpg["bits_per_sample"].number, 8);
    EXPECT_EQ(jpg["samples_per_pixel"].number, 3);

    // Gray data keeps its own pixel format only when asked to.
    Write("g.raw", RandomBytes(16 * 8 * 2, 6));
    ASSERT_EQ(Run({"convert", "--raw", "16x8", "--format", "16g", "g.raw", "g.png"}).code, 0);
    const JNode g = Info("g.png");
    // A plain load converts to px24RGB, while the native format reports the 16-bit grey stored in
    // the file.
    EXPECT_EQ(g["pixel_format"].text, "px24RGB");
    EXPECT_EQ(g["native_pixel_format"].text, "px16g");
    EXPECT_EQ(g["bits_per_sample"].number, 16);
}

TEST_F(FormatTest, WriterOptionsReachTheFile)
{
    MakeImage("plain.png");
    // Interlacing, a text comment and a resolution of 150 by 75 dots per inch are all written into
    // one file and each is read back below.
    MakeImage("inter.png", {"--interlace", "--comment", "made by a test", "--dpi", "150x75"});
    const JNode inter = Info("inter.png");
    EXPECT_TRUE(inter["params"]["interlaced"].boolean);
    EXPECT_EQ(inter["description"].text, "Portable Network Graphics (PNG Interlaced)");
    EXPECT_EQ(inter["params"]["text"]["Comment"].text, "made by a test");
    EXPECT_EQ(inter["dpi_x"].number, 150);
    EXPECT_EQ(inter["dpi_y"].number, 75);
    // The same pixels either way.
    EXPECT_EQ(Run({"dump", "inter.png"}).out, Run({"dump", "plain.png"}).out);

    // Flat pixels, so that the deflate level shows.
    Write("flat.raw", Bytes(64 * 64 * 3, 200));
    for (const auto& [name, level] : {std::pair{"store.png", "0"}, std::pair{"small.png", "9"}})
        ASSERT_EQ(Run({"convert", "--raw", "64x64", "--format", "24rgb", "flat.raw", name, "--compression", level}).code, 0);
    EXPECT_GT(Read("store.png").size(), Read("small.png").size());

    MakeImage("q10.jpg", {"--quality", "10"});
    MakeImage("q95.jpg", {"--quality", "95", "--subsampling", "4:4:4", "--dct", "float"});
    // The same pixels at quality 10 must compress to fewer bytes than at quality 95 with full
    // 4:4:4 chroma.
    EXPECT_LT(Read("q10.jpg").size(), Read("q95.jpg").size());
    MakeImage("prog.jpg", {"--progressive", "--optimize"});
    EXPECT_TRUE(Info("prog.jpg")["params"]["progressive"].boolean);
    EXPECT_FALSE(Info("q95.jpg")["params"]["progressive"].boolean);

    // An option of another format is refused before anything is written.
    const auto r = Run({"convert", "--raw", "16x8", "--format", "24rgb", "rgb.raw", "no.png", "--quality", "50"});
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.err.find("--quality does not apply to png output (it applies to jpeg"), std::string::npos) << r.err;
    EXPECT_FALSE(Exists("no.png"));
}

// Components of the first frame of a JPEG file (its SOF segment), 0 when there is none.
int JpegComponents(const Bytes& j)
{
    size_t p = 2;
    while (p + 4 <= j.size() && j[p] == 0xFF) {
        const int code = j[p + 1];
        if (code >= 0xC0 && code <= 0xC3)
            return p + 9 < j.size() ? j[p + 9] : 0;
        p += 2 + (size_t(j[p + 2]) << 8 | j[p + 3]);
    }
    return 0;
}

// An uncompressed 32-bit TGA, top row first: 32 x 16 pixels of distinct colours whose alpha
// ramps across (partial transparency) or, with onOff, is 0 in the first column and 255 elsewhere.
Bytes RgbaTga(bool onOff)
{
    Bytes t = {0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32, 0, 16, 0, 32, 0x28};
    // x * 8 and y * 16 differ for every position, so no two pixels share a colour; the ramped
    // alpha x * 8 runs from 0 to 248 and never reaches 255.
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 32; ++x)
            t.insert(t.end(), {uint8_t(x * 8), uint8_t(y * 16), uint8_t(x * 4 + y),
                               uint8_t(onOff ? (x == 0 ? 0 : 255) : x * 8)});
    return t;
}

// What a file cannot hold of the image is said in one warning line, and only then; the exit
// status stays 0. Grey goes to JPEG as one component.
TEST_F(FormatTest, ConvertSaysWhatTheOutputCouldNotHold)
{
    Write("g16.raw", RandomBytes(32 * 16 * 2, 7));
    Write("rgb.raw", RandomBytes(32 * 16 * 3, 8));
    Write("cmyk.raw", RandomBytes(32 * 16 * 4, 9));
    Write("rgba.tga", RgbaTga(false));
    Write("onoff.tga", RgbaTga(true));
    const std::vector<std::string> g16 = {"--raw", "32x16", "--format", "16g", "--native", "g16.raw"};
    const std::vector<std::string> rgb = {"--raw", "32x16", "--format", "24rgb", "rgb.raw"};
    const std::vector<std::string> cmyk = {"--raw", "32x16", "--format", "cmyk", "--native", "cmyk.raw"};
    struct Case {
        std::vector<std::string> in;
        std::vector<std::string> out;
        const char* said;  // the warning's text after the output's name; nullptr: none
        // The number of components the JPEG output must hold; 0 means the written bytes are not
        // inspected.
        int jpegComponents;
    } cases[] = {
        {g16, {"o.pgm"}, nullptr, 0},
        {g16, {"o.png"}, nullptr, 0},
        {g16, {"o.tif"}, nullptr, 0},
        {g16, {"o.jpg"}, "16-bit samples reduced to 8 bits (jpeg output)", 1},
        {g16, {"o.bmp"}, "16-bit samples reduced to 8 bits (bmp output)", 0},
        {g16, {"-", "--out-type", "jpg"}, "16-bit samples reduced to 8 bits (jpeg output)", 0},
        {Cat(rgb, {"--to", "8g"}), {"o.jpg"}, nullptr, 1},
        {rgb, {"o.jpg"}, nullptr, 3},
        {rgb, {"o.gif"}, "colours reduced to a palette of 256 (gif output)", 0},
        {Cat(rgb, {"--to", "8g"}), {"o.gif"}, nullptr, 0},
        {cmyk, {"o.png"}, "CMYK converted to RGB (png output)", 0},
        {cmyk, {"o.tif"}, nullptr, 0},
        {{"rgba.tga"}, {"o.png"}, nullptr, 0},
        {{"rgba.tga"}, {"o.tif"}, nullptr, 0},
        {{"rgba.tga"}, {"o.tif", "--compression", "deflate"}, "alpha channel dropped (tiff output)", 0},
        {{"rgba.tga"}, {"o.jpg"}, "alpha channel dropped (jpeg output)", 3},
        {{"rgba.tga"}, {"o.raw", "--out-raw"}, "alpha channel dropped (raw output)", 0},
        {{"rgba.tga"}, {"o.gif"}, "colours reduced to a palette of 256, alpha reduced to on/off transparency (gif output)", 0},
        {{"onoff.tga"}, {"o.png", "--to", "24rgb"}, nullptr, 0},
    };
    // SCOPED_TRACE labels every failure with the full command line of its case.
    for (const Case& c : cases) {
        const std::vector<std::string> args = Cat(Cat({"convert"}, c.in), c.out);
        std::string line;
        for (const auto& a : args)
            line += a + " ";
        SCOPED_TRACE(line);
        // The output from the previous case is removed so each case is judged only on what it
        // writes itself.
        std::filesystem::remove(Path(c.out[0]));
        const auto r = Run(args);
        ASSERT_EQ(r.code, 0) << r.err;
        // Output to "-" goes to standard output and the warning names it <stdout>.
        const std::string label = c.out[0] == "-" ? "<stdout>" : c.out[0];
        // stderr must hold exactly one warning line with the expected text, or nothing at all when
        // said is nullptr.
        EXPECT_EQ(r.err, c.said ? "rastrum: warning: " + label + ": " + c.said + "\n" : std::string());
        if (c.jpegComponents) {
            // For standard output the JPEG bytes come from the captured output rather than a file.
            const Bytes written = c.out[0] == "-" ? Bytes(r.out.begin(), r.out.end()) : Read(c.out[0]);
            EXPECT_EQ(JpegComponents(written), c.jpegComponents);
        }
    }
}

TEST_F(FormatTest, OutTypeAndStandardStreams)
{
    MakeImage("a.png");
    // The extension of the name is overruled by --out-type; standard output gets the same bytes.
    auto r = Run({"convert", "a.png", "--out-type", "png", "copy.img"});
    ASSERT_EQ(r.code, 0) << r.err;
    // --out-type also accepts a leading dot and upper case, and "-" writes to standard output.
    r = Run({"convert", "a.png", "--out-type", ".PNG", "-"});
    ASSERT_EQ(r.code, 0) << r.err;
    const Bytes file = Read("copy.img");
    EXPECT_EQ(r.out, std::string(file.begin(), file.end()));
    // Standard input is recognised by its content.
    r = Run({"info", "--json", "-"}, "copy.img");
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(JParser::Parse(r.out)["format_id"].number, 8);
    r = Run({"dump", "-"}, "a.png");
    EXPECT_EQ(r.out, Run({"dump", "a.png"}).out);
}

// Standard output gets the bytes a file gets, for every writer, also past the output buffer
// (1.3 MB of pixels) and for planes, which a file receives out of order.
TEST_F(FormatTest, StandardOutputEqualsTheFile)
{
    // 700 * 640 * 3 = 1,344,000 bytes, the 1.3 MB of the comment above.
    Write("big.raw", RandomBytes(700 * 640 * 3, 9));
    const std::vector<std::string> in = {"--raw", "700x640", "--format", "24rgb", "big.raw"};
    const std::vector<std::vector<std::string>> outputs = {
        {"--out-type", "png"},         {"--out-type", "bmp"}, {"--out-type", "jpg"},
        {"--out-type", "ppm"},         {"--out-raw"},         {"--out-raw", "--out-planar"},
        {"--out-raw", "--out-data", "hex"}, {"--out-type", "tga"}, {"--out-type", "pcx"},
    };
    for (const auto& options : outputs) {
        SCOPED_TRACE(options.back());
        auto r = Run(Cat(Cat(Cat({"convert"}, in), {"file.out"}), options));
        ASSERT_EQ(r.code, 0) << r.err;
        r = Run(Cat(Cat(Cat({"convert"}, in), {"-"}), options));
        ASSERT_EQ(r.code, 0) << r.err;
        const Bytes file = Read("file.out");
        // Each output must exceed 64 KiB, so the comparison covers bytes written after the output
        // buffer has filled.
        EXPECT_GT(file.size(), size_t(1) << 16);
        // EXPECT_TRUE on the string comparison reports a mismatch without printing megabytes of
        // both values.
        EXPECT_TRUE(r.out == std::string(file.begin(), file.end()));
    }
}

// info reads the header alone: a file whose pixel data is damaged is still described, while
// loading it fails.
TEST_F(FormatTest, InfoReadsTheHeaderOnly)
{
    MakeImage("good.png");
    Bytes png = Read("good.png");
    const std::string idat = "IDAT";
    // Finds the IDAT chunk type; the compressed pixel data begins four bytes after the start of
    // the match.
    const auto at = std::search(png.begin(), png.end(), idat.begin(), idat.end());
    ASSERT_NE(at, png.end());
    // 36 bytes of the pixel data are overwritten, leaving the header chunk ahead of them intact.
    std::fill(at + 4, at + 40, uint8_t(0xA5));  // the compressed pixels
    Write("bad.png", png);
    // Loading the pixels fails with status 1, while info below still reports the header's values.
    EXPECT_EQ(Run({"convert", "bad.png", "out.png"}).code, 1);
    const JNode bad = Info("bad.png");
    EXPECT_EQ(bad["width"].number, 16);
    EXPECT_EQ(bad["height"].number, 8);
    EXPECT_EQ(bad["pixel_format"].text, "px24RGB");
    EXPECT_EQ(bad["native_pixel_format"].text, "px24RGB");
    // A header promising far more than the file holds is still refused.
    Write("bomb.pgm", Bytes{'P', '5', ' ', '6', '0', '0', '0', '0', ' ', '6', '0', '0', '0', '0', ' ', '2', '5', '5', '\n', 1, 2});
    const auto r = Run({"info", "bomb.pgm"});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("bomb.pgm: damaged or unsupported"), std::string::npos) << r.err;
}

TEST_F(FormatTest, DamagedFilesFailAndKeepTheOutput)
{
    MakeImage("good.png");
    MakeImage("good.jpg");
    const Bytes png = Read("good.png");
    const Bytes jpg = Read("good.jpg");
    // The PNG is cut at half its length and the JPEG after 200 bytes, so both headers may survive
    // while the data ends early.
    Write("cut.png", Bytes(png.begin(), png.begin() + std::ptrdiff_t(png.size() / 2)));
    Write("cut.jpg", Bytes(jpg.begin(), jpg.begin() + 200));
    // out.png holds the text keep, so each failing run below can be checked to have left the
    // existing output untouched.
    WriteText("out.png", "keep");
    // The one line names the file, the format and what was wrong.
    for (const auto& [name, said] : {std::pair{"cut.png", "damaged PNG file: the file ends early, in row "},
                                     std::pair{"cut.jpg", "damaged JPEG file: "}}) {
        const auto r = Run({"convert", name, "out.png"});
        EXPECT_EQ(r.code, 1) << name;
        EXPECT_EQ(LineCount(r.err), 1u) << r.err;
        EXPECT_NE(r.err.find(std::string("rastrum: ") + name + ": " + said), std::string::npos) << r.err;
        EXPECT_EQ(ReadText("out.png"), "keep");
    }
    // --index counts from 0, so index 1 of a one-image file is out of range.
    const auto r = Run({"convert", "--index", "1", "good.png", "out.png"});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("good.png: --index 1 is out of range (the file holds 1 image)"), std::string::npos) << r.err;
    EXPECT_EQ(ReadText("out.png"), "keep");
    // A read-only output is refused unless forced, and stays read-only.
    std::filesystem::permissions(Path("out.png"), std::filesystem::perms::owner_read);
    auto ro = Run({"convert", "good.png", "out.png"});
    EXPECT_EQ(ro.code, 1);
    EXPECT_EQ(ro.err, "rastrum: out.png: Permission denied\n");
    EXPECT_EQ(ReadText("out.png"), "keep");
    // --force writes the new PNG over the read-only file, and the status check confirms the
    // permission bits are unchanged afterwards.
    ro = Run({"convert", "--force", "good.png", "out.png"});
    EXPECT_EQ(ro.code, 0) << ro.err;
    EXPECT_EQ(Read("out.png"), png);
    EXPECT_EQ(std::filesystem::status(Path("out.png")).permissions(), std::filesystem::perms::owner_read);
    std::filesystem::permissions(Path("out.png"), std::filesystem::perms::owner_all);
}


// dump of a portable pixmap gives the file's own samples (binary PNM and PAM store samples the
// same way, most significant byte first; PBM's 1 is black where BLACKANDWHITE's 1 is white).
struct PnmDumpCase {
    const char* name;
    // The exact header text placed before the random sample bytes of the file.
    std::string header;  // PNM header
    // bytesPerSample is unused for P4, whose size comes from the bit-packed rows.
    int width, height, samplesPerPixel, bytesPerSample;
    // The PAM header lines expected between HEIGHT and ENDHDR in the dump.
    std::string pamHeader;
    // Selects dump --native instead of a plain dump.
    bool native;
};

class PnmDump : public CliTest, public ::testing::WithParamInterface<PnmDumpCase> {};

TEST_P(PnmDump, EqualsTheFilesOwnPixels)
{
    const auto& c = GetParam();
    // rfind with position 0 tests only whether the header begins with P4.
    const bool bitmap = c.header.rfind("P4", 0) == 0;
    // P4 rows are padded to whole bytes: 11 pixels need 2 bytes, so 3 rows give 6 bytes. For the
    // other cases, P6 needs 5 * 3 * 3 * 1 = 45 bytes and P6Wide 90.
    const size_t dataBytes = bitmap ? size_t((c.width + 7) / 8 * c.height)
                                    : size_t(c.width * c.height * c.samplesPerPixel * c.bytesPerSample);
    Bytes data = RandomBytes(dataBytes, 31);
    if (bitmap)
        for (int y = 0; y < c.height; ++y)
            data[size_t(y * ((c.width + 7) / 8) + (c.width + 7) / 8 - 1)] &= uint8_t(0xFF << (8 - c.width % 8));
    Bytes file(c.header.begin(), c.header.end());
    file.insert(file.end(), data.begin(), data.end());
    Write("in.pnm", file);

    const auto r = Run(c.native ? std::vector<std::string>{"dump", "--native", "in.pnm"}
                                : std::vector<std::string>{"dump", "in.pnm"});
    ASSERT_EQ(r.code, 0) << r.err;
    // The dump is a PAM file: P7, then width, height, the case's lines and ENDHDR.
    std::string expected = "P7\nWIDTH " + std::to_string(c.width) + "\nHEIGHT " + std::to_string(c.height) + "\n" +
                           c.pamHeader + "ENDHDR\n";
    if (bitmap) {
        for (int y = 0; y < c.height; ++y)
            for (int x = 0; x < c.width; ++x)
                expected += char((data[size_t(y * ((c.width + 7) / 8) + x / 8)] >> (7 - x % 8)) & 1 ? 0 : 1);
    } else {
        // Binary PNM samples are already in PAM's byte order, so the data is expected unchanged.
        expected.append(data.begin(), data.end());
    }
    EXPECT_EQ(r.out, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Variants, PnmDump,
    ::testing::Values(
        PnmDumpCase{"P6", "P6\n# a comment\n5 3\n255\n", 5, 3, 3, 1, "DEPTH 3\nMAXVAL 255\nTUPLTYPE RGB\n", false},
        PnmDumpCase{"P6Wide", "P6 5 3 65535\n", 5, 3, 3, 2, "DEPTH 3\nMAXVAL 65535\nTUPLTYPE RGB\n", true},
        PnmDumpCase{"P5Wide", "P5\n5 3\n65535\n", 5, 3, 1, 2, "DEPTH 1\nMAXVAL 65535\nTUPLTYPE GRAYSCALE\n", true},
        PnmDumpCase{"P4", "P4\n11 3\n", 11, 3, 1, 0, "DEPTH 1\nMAXVAL 1\nTUPLTYPE BLACKANDWHITE\n", false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

// -------------------------------------------------------------------------------------------
// DCX pages: a new file by default, pages added with --append and --insert, read with --index.
TEST_F(FormatTest, DcxPagesAreAddedAndPicked)
{
    // Returns -1 when info fails, so a failed lookup shows in the width list instead of ending the
    // test.
    const auto widthOf = [&](const std::string& file, int index) {
        const auto r = Run({"info", "--json", "--index", std::to_string(index), file});
        EXPECT_EQ(r.code, 0) << r.err;
        return r.code == 0 ? int(JParser::Parse(r.out)["width"].number) : -1;
    };
    // Each raw file is width x 2 pixels of 24-bit RGB, which is width * 2 * 3 bytes.
    for (const auto& [name, width] : {std::pair{"w3.raw", 3}, std::pair{"w4.raw", 4}, std::pair{"w5.raw", 5}})
        Write(name, RandomBytes(size_t(width) * 2 * 3, uint32_t(width)));
    const auto add = [&](const char* raw, int width, std::vector<std::string> options) {
        const auto r = Run(Cat({"convert", "--raw", std::to_string(width) + "x2", "--format", "24rgb", raw, "p.dcx"},
                               options));
        ASSERT_EQ(r.code, 0) << r.err;
    };
    // The pages step from [3] through [3, 4] and [5, 3, 4] to [5, 3, 4, 3].
    add("w3.raw", 3, {});
    add("w4.raw", 4, {"--append"});
    add("w5.raw", 5, {"--insert", "0"});
    add("w3.raw", 3, {"--insert", "9"});  // past the pages: appended, never dropped
    EXPECT_EQ(std::vector<int>({widthOf("p.dcx", 0), widthOf("p.dcx", 1), widthOf("p.dcx", 2), widthOf("p.dcx", 3)}),
              std::vector<int>({5, 3, 4, 3}));
    const JNode info = Info("p.dcx");
    EXPECT_EQ(info["image_count"].number, 4);
    // params.pages must agree with image_count.
    EXPECT_EQ(info["params"]["pages"].number, 4);
    auto r = Run({"info", "--index", "7", "p.dcx"});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("--index 7 is out of range (the file holds 4 images)"), std::string::npos) << r.err;
    // Without --append or --insert the output is a new file.
    add("w4.raw", 4, {"--no-rle"});
    EXPECT_EQ(Info("p.dcx")["image_count"].number, 1);
    EXPECT_FALSE(Info("p.dcx")["params"]["compressed"].boolean);
    // --append with a PNG output is refused as a usage error, status 2.
    r = Run({"convert", "--raw", "3x2", "--format", "24rgb", "w3.raw", "x.png", "--append"});
    EXPECT_EQ(r.code, 2);
}

// TIFF pages: the widths along the directory chain of a little-endian file.
std::vector<int> TiffPageWidths(const std::vector<uint8_t>& bytes)
{
    std::vector<int> widths;
    const auto u16 = [&](size_t at) { return at + 2 <= bytes.size() ? bytes[at] | bytes[at + 1] << 8 : 0; };
    const auto u32 = [&](size_t at) { return at + 4 <= bytes.size() ? uint32_t(u16(at)) | uint32_t(u16(at + 2)) << 16 : 0u; };
    for (uint32_t ifd = u32(4); ifd != 0 && widths.size() < 16; ifd = u32(ifd + 2 + 12 * size_t(u16(ifd)))) {
        int width = -1;
        for (int i = 0; i < u16(ifd); ++i)
            if (u16(ifd + 2 + 12 * size_t(i)) == 256)
                width = int(u32(ifd + 2 + 12 * size_t(i) + 8));
        widths.push_back(width);
    }
    return widths;
}

TEST_F(FormatTest, TiffPagesAreAddedAndCompressionsNamed)
{
    for (const auto& [name, width] : {std::pair{"w3.raw", 3}, std::pair{"w4.raw", 4}, std::pair{"w5.raw", 5}})
        Write(name, RandomBytes(size_t(width) * 2 * 3, uint32_t(width)));
    const auto add = [&](const char* raw, int width, std::vector<std::string> options) {
        const auto r = Run(Cat({"convert", "--raw", std::to_string(width) + "x2", "--format", "24rgb", raw, "p.tif"},
                               options));
        ASSERT_EQ(r.code, 0) << r.err;
    };
    // The same page sequence as the DCX test, each page written with a different compression,
    // strip count or predictor.
    add("w3.raw", 3, {"--compression", "lzw", "--predictor", "none"});
    add("w4.raw", 4, {"--append", "--compression", "packbits"});
    add("w5.raw", 5, {"--insert", "0", "--compression", "deflate", "--strips", "2"});
    add("w3.raw", 3, {"--insert", "9"});
    EXPECT_EQ(TiffPageWidths(Read("p.tif")), std::vector<int>({5, 3, 4, 3}));
    // Without --append or --insert the file is rewritten with a single page.
    add("w4.raw", 4, {"--compression", "jpeg", "--quality", "90"});
    EXPECT_EQ(TiffPageWidths(Read("p.tif")), std::vector<int>({4}));
    // Every compression name listed is accepted for TIFF output.
    for (const char* c : {"none", "lzw", "packbits", "deflate", "jpeg", "ccitt-rle", "g3", "g3-2d", "g4"})
        EXPECT_EQ(Run({"convert", "--raw", "3x2", "--format", "24rgb", "w3.raw", "c.tif", "--compression", c}).code, 0) << c;
    // zip is not one of the accepted names, so it fails as a usage error, as does --strips on PNG
    // output.
    EXPECT_EQ(Run({"convert", "--raw", "3x2", "--format", "24rgb", "w3.raw", "c.tif", "--compression", "zip"}).code, 2);
    EXPECT_EQ(Run({"convert", "--raw", "3x2", "--format", "24rgb", "w3.raw", "c.png", "--strips", "2"}).code, 2);
}

TEST_F(FormatTest, TgaRleAndGrayOptions)
{
    Write("flat.raw", Bytes(64 * 64 * 3, 90));
    for (const auto& [name, option] : {std::pair{"rle.tga", "--rle"}, std::pair{"raw.tga", "--no-rle"}})
        ASSERT_EQ(Run({"convert", "--raw", "64x64", "--format", "24rgb", "flat.raw", name, option}).code, 0);
    // Uniform pixels, each byte 90, make the run-length file clearly smaller than the uncompressed
    // one.
    EXPECT_LT(Read("rle.tga").size(), Read("raw.tga").size());
    EXPECT_TRUE(Info("rle.tga")["params"]["compressed"].boolean);
    EXPECT_FALSE(Info("raw.tga")["params"]["compressed"].boolean);

    MakeImage("a.png");
    ASSERT_EQ(Run({"convert", "a.png", "gray.tga", "--grey"}).code, 0);
    const JNode gray = Info("gray.tga");
    EXPECT_TRUE(gray["params"]["gray"].boolean);
    EXPECT_EQ(gray["bits_per_sample"].number, 8);
    EXPECT_EQ(gray["samples_per_pixel"].number, 1);
    // The TGA written with --grey must hold the same pixels as an 8-bit grey PNG made from the
    // same image.
    ASSERT_EQ(Run({"convert", "a.png", "--to", "8g", "gray.png"}).code, 0);
    EXPECT_EQ(Run({"dump", "gray.tga"}).out, Run({"dump", "gray.png"}).out);

    // A layout refused on purpose is named.
    Write("rle1.tga", {0, 0, 11, 0, 0, 0, 0, 0, 0, 0, 0, 0, 8, 0, 1, 0, 1, 0x20, 0x80, 0xFF});
    const auto r = Run({"info", "rle1.tga"});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("run-length encoded 1-bit images are not supported"), std::string::npos) << r.err;
}

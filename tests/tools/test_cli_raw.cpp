// The rastrum tool on raw pixel data: layouts in and out, dump, info, standard streams, errors.
#include <cmath>
#include <cstring>

#include "cli_fixture.h"
#include "minijson.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Tests of the rastrum tool on raw pixel data, driven through the CliTest fixture, which writes
// files, runs the tool and reads its output back. The round-trip suite crosses each format in
// kFormats with Layout variants from RoundTripCases: a default-layout file from MakeDefaultRaw is
// converted to layout B, back to A, and from B to B. Table-driven suites check single layout
// options, the PAM that dump writes, and error reports, with a case struct, a WithParamInterface
// class and one instantiation each. Stand-alone tests cover info, standard streams, short files,
// --to, help and formats.
struct RawFormat {
    const char* name;
    int bits;      // per pixel
    int channels;  // samples per pixel
    // Bytes per channel sample, used only for planar row sizes; 1g has 0 because it has one
    // channel and is never given a planar layout.
    int sampleBytes;
};
// The names are passed unchanged to --format and --out-format-free conversions, and also start
// each round-trip test name.
constexpr RawFormat kFormats[] = {
    {"1g", 1, 1, 0},     {"8p", 8, 1, 1},   {"8g", 8, 1, 1},   {"16g", 16, 1, 2},
    {"24rgb", 24, 3, 1}, {"32f", 32, 1, 4}, {"cmyk", 32, 4, 1}, {"48rgb", 48, 3, 2},
};

// An alternative raw layout in bits of row alignment, channel order, planarity and data encoding;
// the defaults match the layout MakeDefaultRaw writes, rows packed to whole bytes and interleaved.
struct Layout {
    int align = 8;
    bool bgr = false;
    bool planar = false;
    std::string data = "binary";

    // The prefix picks the side: "--" describes input and "--out-" describes output. Align, order
    // and data are always given as option-value pairs, while planar is added only when set,
    // because it is a flag that takes no value.
    std::vector<std::string> Args(const std::string& prefix) const
    {
        std::vector<std::string> a = {prefix + "align", std::to_string(align), prefix + "order", bgr ? "bgr" : "rgb",
                                      prefix + "data", data};
        if (planar)
            a.push_back(prefix + "planar");
        return a;
    }
    // Gives a unique test-name suffix made only of letters, digits and underscores, for example
    // align 32, bgr, planar and hex give "a32_bgr_planar_hex".
    std::string Name() const
    {
        std::string name = "a";  // not "a" + ...: a false -Wrestrict from gcc 12 at -O3
        return name + std::to_string(align) + (bgr ? "_bgr" : "_rgb") + (planar ? "_planar_" : "_inter_") + data;
    }
};

// Rounds a row of width * bits up to a multiple of align bits, then converts to bytes; align must
// be a multiple of 8. Examples: width 3 at 8 bits with align 32 gives (24 + 31) / 32 = 1 unit,
// times 4 = 4 bytes; width 5 at 1 bit with align 8 gives 1 byte.
int64_t RowBytes(int64_t width, int64_t bits, int64_t align) { return ((width * bits + align - 1) / align) * (align / 8); }

// A binary raw file in the default layout (rows packed to bytes, interleaved) holding random
// samples; 32f samples are exact binary fractions so that text forms carry them unchanged, and
// the unused bits of 1-bit rows are zero.
Bytes MakeDefaultRaw(const RawFormat& f, int width, int height, uint32_t seed)
{
    // A fixed seed makes every run produce the same file, so A can be compared byte for byte after
    // the round trip.
    std::mt19937 rng(seed);
    const int64_t row = RowBytes(width, f.bits, 8);
    // The buffer starts zeroed, which the 1-bit branch relies on: it only ORs bits in, so unset
    // pixels and the padding bits at a row's end stay zero.
    Bytes b(size_t(row * height));
    for (int y = 0; y < height; ++y) {
        uint8_t* r = b.data() + y * row;
        if (f.bits == 1) {
            // Pixels are packed most significant bit first: x = 0 sets 0x80 and x = 9 sets 0x40 in
            // byte 1.
            for (int x = 0; x < width; ++x)
                if (rng() & 1)
                    r[x >> 3] |= uint8_t(0x80 >> (x & 7));
        } else if (std::string(f.name) == "32f") {
            // Eight exact values picked by rng() % 8, so decimal text output reads back to the
            // identical bit pattern.
            static const float values[] = {0.0f, 0.125f, 0.5f, 0.75f, 1.0f, 2.5f, -0.25f, 1024.0f};
            for (int x = 0; x < width; ++x)
                std::memcpy(r + 4 * x, &values[rng() % 8], 4);
        } else {
            // For formats of 8 or more bits the row has no padding at align 8, so every byte of it
            // is a sample and may take any value.
            for (int64_t i = 0; i < row; ++i)
                r[i] = uint8_t(rng());
        }
    }
    return b;
}

// Matches the 16-byte in.raw that the error fixture writes, so only the option under test can make
// a command fail.
const std::vector<std::string> kRaw = {"--raw", "4x4", "--format", "8g"};
// Takes its first argument by value so it can append to that copy and return it; nested calls
// build whole argument lists.
std::vector<std::string> Cat(std::vector<std::string> a, const std::vector<std::string>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// -------------------------------------------------------------------------------------------
// Every raw pixel format through every layout and back: A (default layout) -> B -> A must give
// back A byte for byte, and B -> B must give back B.
struct RoundTripCase {
    RawFormat format;
    Layout layout;
};

// Yields 100 cases: four one-channel integer formats give 3 encodings x 2 alignments = 24, 32f
// skips hex for 4, and the three formats with three or more channels give 3 x 2 x 4 order and
// planarity variants = 72.
std::vector<RoundTripCase> RoundTripCases()
{
    std::vector<RoundTripCase> cases;
    for (const auto& f : kFormats) {
        // Order and planar variants are produced only for formats with three or more channels, so
        // single-channel layouts stay interleaved rgb.
        const bool colour = f.channels >= 3;
        for (const std::string data : {"binary", "decimal", "hex"}) {
            if (data == "hex" && std::string(f.name) == "32f")
                continue;  // float samples cannot be read from hexadecimal text
            for (const int align : {8, 32}) {
                cases.push_back({f, Layout{align, false, false, data}});
                if (colour) {
                    cases.push_back({f, Layout{align, true, false, data}});
                    cases.push_back({f, Layout{align, false, true, data}});
                    cases.push_back({f, Layout{align, true, true, data}});
                }
            }
        }
    }
    return cases;
}

class RawRoundTrip : public CliTest, public ::testing::WithParamInterface<RoundTripCase> {};

TEST_P(RawRoundTrip, ThroughEveryLayoutAndBack)
{
    const auto& [f, layout] = GetParam();
    // A width of 5 makes padding appear: 1g rows take 5 bits rounded to 1 byte, and 8g at align 32
    // rounds 40 bits up to 8 bytes.
    const int width = 5, height = 3;
    const std::string size = std::to_string(width) + "x" + std::to_string(height);
    const Bytes a = MakeDefaultRaw(f, width, height, 1234);
    Write("a.raw", a);

    // A to B: the input is described with default options and B's layout is given only through the
    // --out- options.
    std::vector<std::string> toB = {"convert", "--raw", size, "--format", f.name, "a.raw", "--out-raw", "b.raw"};
    for (const auto& s : layout.Args("--out-"))
        toB.push_back(s);
    auto r = Run(toB);
    ASSERT_EQ(r.code, 0) << r.err;
    // Converting to a named file must print nothing on standard output.
    EXPECT_TRUE(r.out.empty());

    // B to A: the layout now describes the input and no --out- options are given, so the output
    // uses the default layout again.
    std::vector<std::string> toA = {"convert", "--raw", size, "--format", f.name, "b.raw", "--out-raw", "a2.raw"};
    for (const auto& s : layout.Args("--"))
        toA.push_back(s);
    r = Run(toA);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(Read("a2.raw"), a);

    // B to B: the same layout on both sides must reproduce B exactly, including any padding the
    // tool wrote.
    std::vector<std::string> toB2 = {"convert", "--raw", size, "--format", f.name, "b.raw", "--out-raw", "b2.raw"};
    for (const auto& s : layout.Args("--"))
        toB2.push_back(s);
    for (const auto& s : layout.Args("--out-"))
        toB2.push_back(s);
    r = Run(toB2);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(Read("b2.raw"), Read("b.raw"));

    // Text encodings have no fixed size, so the size check applies to binary data only.
    if (layout.data == "binary") {
        // Binary data has exactly the size the layout gives.
        const bool planar = layout.planar && f.channels >= 3;
        // A planar row holds one separately aligned row per channel. For 48rgb at width 5 with
        // align 32 that is RowBytes(5, 16, 32) = 12 bytes times 3 = 36, or 108 for 3 rows;
        // interleaved it would be RowBytes(5, 48, 32) = 32 bytes per row.
        const int64_t row = planar ? RowBytes(width, f.sampleBytes * 8, layout.align) * f.channels
                                   : RowBytes(width, f.bits, layout.align);
        EXPECT_EQ(int64_t(Read("b.raw").size()), row * height);
    }
}

// Names each instance by format and layout, for example "24rgb_a32_bgr_planar_hex"; these must be
// unique across all 100 cases.
INSTANTIATE_TEST_SUITE_P(AllFormats, RawRoundTrip, ::testing::ValuesIn(RoundTripCases()),
                         [](const auto& info) {
                             return std::string(info.param.format.name) + "_" + info.param.layout.Name();
                         });

// -------------------------------------------------------------------------------------------
// What each layout option means, on bytes small enough to check by eye.
struct LayoutCase {
    const char* name;
    std::vector<std::string> in;   // options describing the input
    Bytes input;
    std::vector<std::string> out;  // output options
    std::string expected;          // bytes expected in the output
};

// Builds a byte string from ints, each cut to a char, so expected bytes compare directly with
// ReadText output.
std::string S(std::initializer_list<int> bytes)
{
    std::string s;
    for (const int b : bytes)
        s += char(b);
    return s;
}

class RawLayouts : public CliTest, public ::testing::WithParamInterface<LayoutCase> {};

TEST_P(RawLayouts, OptionsMeanTheDocumentedLayout)
{
    const auto& c = GetParam();
    Write("in.raw", c.input);
    // The arguments are the input options, the input file, --out-raw, the output options and then
    // the output file.
    std::vector<std::string> args = {"convert"};
    args.insert(args.end(), c.in.begin(), c.in.end());
    args.push_back("in.raw");
    args.push_back("--out-raw");
    args.insert(args.end(), c.out.begin(), c.out.end());
    args.push_back("out.raw");
    const auto r = Run(args);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(ReadText("out.raw"), c.expected);
}

// Worked numbers: HeaderSkippedAndPaddingDropped skips 4 header bytes, and at align 32 each 3-byte
// row occupies 4 bytes, so 0xEE is dropped. PaddingAdded rounds 3 bytes up to 4 at align 16.
// WordToDecimal reads 0x34 0x12 as 0x1234 = 4660. Rgb48WordOrder reverses the order of the 16-bit
// words but keeps the bytes within each word. CmykPlanarIn joins planes C = 1,2, M = 3,4, Y = 5,6
// and K = 7,8. In OneBitTextOnePerPixel, 0xA0 is 1010 0000, so the first three pixels are 1, 0, 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, RawLayouts,
    ::testing::Values(
        LayoutCase{"OrderBgrToRgb", {"--raw", "1x1", "--format", "24rgb", "--order", "bgr"}, {1, 2, 3}, {}, S({3, 2, 1})},
        LayoutCase{"InterleavedToPlanar",
                   {"--raw", "2x1", "--format", "24rgb"},
                   {0x11, 0x12, 0x13, 0x21, 0x22, 0x23},
                   {"--out-planar"},
                   S({0x11, 0x21, 0x12, 0x22, 0x13, 0x23})},
        LayoutCase{"PlanarBgrPlaneOrder",
                   {"--raw", "2x1", "--format", "24rgb"},
                   {0x11, 0x12, 0x13, 0x21, 0x22, 0x23},
                   {"--out-planar", "--out-order", "bgr"},
                   S({0x13, 0x23, 0x12, 0x22, 0x11, 0x21})},
        LayoutCase{"HeaderSkippedAndPaddingDropped",
                   {"--raw", "3x2", "--format", "8g", "--header", "4", "--align", "32"},
                   {9, 9, 9, 9, 1, 2, 3, 0xEE, 4, 5, 6, 0xEE},
                   {},
                   S({1, 2, 3, 4, 5, 6})},
        LayoutCase{"PaddingAdded", {"--raw", "3x2", "--format", "8g"}, {1, 2, 3, 4, 5, 6}, {"--out-align", "16"},
                   S({1, 2, 3, 0, 4, 5, 6, 0})},
        LayoutCase{"WordToDecimal", {"--raw", "1x1", "--format", "16g"}, {0x34, 0x12}, {"--out-data", "decimal"},
                   "4660\n"},
        LayoutCase{"WordToHex", {"--raw", "1x1", "--format", "16g"}, {0x34, 0x12}, {"--out-data", "hex"}, "1234\n"},
        LayoutCase{"DecimalTextIn", {"--raw", "2x1", "--format", "8g", "--data", "decimal"},
                   {' ', '2', '5', '5', ',', ' ', '7', '\n'}, {}, S({255, 7})},
        LayoutCase{"HexTextIn", {"--raw", "2x1", "--format", "8g", "--data", "hex"}, {'F', 'F', ' ', '1', 'F'}, {},
                   S({0xFF, 0x1F})},
        LayoutCase{"Rgb48WordOrder",
                   {"--raw", "1x1", "--format", "48rgb"},
                   {6, 5, 4, 3, 2, 1},
                   {"--out-order", "bgr"},
                   S({2, 1, 4, 3, 6, 5})},
        LayoutCase{"CmykPlanarIn", {"--raw", "2x1", "--format", "cmyk", "--planar"}, {1, 2, 3, 4, 5, 6, 7, 8}, {},
                   S({1, 3, 5, 7, 2, 4, 6, 8})},
        LayoutCase{"OneBitTextOnePerPixel", {"--raw", "3x1", "--format", "1g"}, {0xA0}, {"--out-data", "decimal"},
                   "1\n0\n1\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// -------------------------------------------------------------------------------------------
// dump: the decoded samples as PAM, by pixel format.
struct DumpCase {
    const char* name;
    std::vector<std::string> in;
    Bytes input;
    std::string header;  // after "P7\nWIDTH w\nHEIGHT h\n"
    std::string samples;
};

// Copies each float in the host's byte order, so the test files hold the machine's own float
// representation.
std::string FloatBytes(std::initializer_list<float> values)
{
    std::string s;
    for (const float v : values) {
        char b[4];
        std::memcpy(b, &v, 4);
        s.append(b, 4);
    }
    return s;
}

class RawDump : public CliTest, public ::testing::WithParamInterface<DumpCase> {};

TEST_P(RawDump, WritesTheDocumentedSamples)
{
    const auto& c = GetParam();
    Write("in.raw", c.input);
    std::vector<std::string> args = {"dump"};
    args.insert(args.end(), c.in.begin(), c.in.end());
    args.push_back("in.raw");
    const auto r = Run(args);
    ASSERT_EQ(r.code, 0) << r.err;
    // Expects every case's options to start with "--raw" followed by the size, since the width and
    // height in the expected header come from c.in[1].
    const std::string& size = c.in[1];
    const std::string w = size.substr(0, size.find('x')), h = size.substr(size.find('x') + 1);
    EXPECT_EQ(r.out, "P7\nWIDTH " + w + "\nHEIGHT " + h + "\n" + c.header + "ENDHDR\n" + c.samples);
}

// Built once at static initialisation: -1, 0.5, 2 and a quiet NaN, to exercise clamping and
// scaling of float samples.
const std::string kNaN = [] {
    const float nan = std::nanf("");
    return FloatBytes({-1.0f, 0.5f, 2.0f, nan});
}();

// PAM writes 16-bit samples big-endian, so Gray16BigEndian reads 0x34 0x12 as 0x1234 and dumps
// 0x12 0x34. CmykAsInk inverts each byte, for example 0x40 becomes 0xBF. FloatClampedAndScaled
// maps -1 to 0, 0.5 to 0x7FFF, 2.0 to the top value 0xFFFF and NaN to 0. PaletteColours expects
// index 5 to dump as black.
INSTANTIATE_TEST_SUITE_P(
    Formats, RawDump,
    ::testing::Values(
        DumpCase{"Gray8", {"--raw", "2x1", "--format", "8g"}, {0, 255}, "DEPTH 1\nMAXVAL 255\nTUPLTYPE GRAYSCALE\n",
                 S({0, 255})},
        DumpCase{"Gray16BigEndian", {"--raw", "1x1", "--format", "16g"}, {0x34, 0x12},
                 "DEPTH 1\nMAXVAL 65535\nTUPLTYPE GRAYSCALE\n", S({0x12, 0x34})},
        DumpCase{"OneBitWhiteIsOne", {"--raw", "4x1", "--format", "1g"}, {0xA0},
                 "DEPTH 1\nMAXVAL 1\nTUPLTYPE BLACKANDWHITE\n", S({1, 0, 1, 0})},
        DumpCase{"Rgb24", {"--raw", "1x1", "--format", "24rgb"}, {1, 2, 3}, "DEPTH 3\nMAXVAL 255\nTUPLTYPE RGB\n",
                 S({1, 2, 3})},
        DumpCase{"Rgb48", {"--raw", "1x1", "--format", "48rgb", "--order", "bgr"}, {2, 1, 4, 3, 6, 5},
                 "DEPTH 3\nMAXVAL 65535\nTUPLTYPE RGB\n", S({1, 2, 3, 4, 5, 6})},
        DumpCase{"CmykAsInk", {"--raw", "1x1", "--format", "cmyk"}, {0x00, 0x40, 0x80, 0xFF},
                 "DEPTH 4\nMAXVAL 255\nTUPLTYPE CMYK\n", S({0xFF, 0xBF, 0x7F, 0x00})},
        DumpCase{"FloatClampedAndScaled", {"--raw", "4x1", "--format", "32f"},
                 Bytes(kNaN.begin(), kNaN.end()), "DEPTH 1\nMAXVAL 65535\nTUPLTYPE GRAYSCALE\n",
                 S({0, 0, 0x7F, 0xFF, 0xFF, 0xFF, 0, 0})},
        DumpCase{"PaletteColours", {"--raw", "1x1", "--format", "8p"}, {5}, "DEPTH 3\nMAXVAL 255\nTUPLTYPE RGB\n",
                 S({0, 0, 0})}),
    [](const auto& info) { return std::string(info.param.name); });

// -------------------------------------------------------------------------------------------
TEST_F(CliTest, InfoJsonIsOneValidObjectPerFile)
{
    // Twelve bytes are exactly 4 x 3 pixels at 8 bits, so no short-file warning is mixed into the
    // output.
    Write("a.raw", Bytes(12, 7));
    // Names that need escaping in JSON, and one that is not UTF-8.
    const std::string odd = "we\"ird\\name.raw";
    // A lone 0xE9 byte is not valid UTF-8, so the JSON must still carry this name in some valid
    // form.
    const std::string bytes = std::string("lat\xE9") + ".raw";
    Write(odd, Bytes(12, 7));
    Write(bytes, Bytes(12, 7));
    const auto r = Run({"info", "--json", "--raw", "4x3", "--format", "8g", "--header", "0", "a.raw", odd, bytes});
    ASSERT_EQ(r.code, 0) << r.err;
    // One JSON object per line, one line per input file, in the order the files are given.
    ASSERT_EQ(LineCount(r.out), 3u);
    std::vector<JNode> objects;
    size_t start = 0;
    // Splits the output at each newline and parses every line on its own, so a stray line or a
    // broken object fails the test.
    for (size_t nl; (nl = r.out.find('\n', start)) != std::string::npos; start = nl + 1)
        objects.push_back(JParser::Parse(r.out.substr(start, nl - start)));
    const JNode& a = objects[0];
    EXPECT_EQ(a["file"].text, "a.raw");
    EXPECT_EQ(a["format_id"].number, 21);
    EXPECT_EQ(a["format"].text, "Raw Bitmap");
    EXPECT_EQ(a["width"].number, 4);
    EXPECT_EQ(a["height"].number, 3);
    EXPECT_EQ(a["bits_per_sample"].number, 8);
    EXPECT_EQ(a["samples_per_pixel"].number, 1);
    EXPECT_EQ(a["pixel_format"].text, "px8g");
    EXPECT_EQ(a["native_pixel_format"].text, "px8g");
    EXPECT_EQ(a["alpha"].kind, JNode::Bool);
    EXPECT_EQ(a["image_count"].number, 1);
    EXPECT_EQ(a["params"]["row_align"].number, 8);
    EXPECT_EQ(a["params"]["data"].text, "binary");
    EXPECT_EQ(objects[1]["file"].text, odd);
    // The invalid byte comes back as U+FFFD, the replacement character, whose UTF-8 form is EF BF
    // BD.
    EXPECT_EQ(objects[2]["file"].text, "lat\xEF\xBF\xBD.raw");
}

TEST_F(CliTest, InfoTextAndPartialFailure)
{
    // 24 bytes fill 2 x 4 pixels of 3 bytes each.
    Write("a.raw", Bytes(24, 1));
    // One missing file makes the exit code 1, but the file that loads is still reported on
    // standard output.
    const auto r = Run({"info", "--raw", "2x4", "--format", "24rgb", "--planar", "a.raw", "missing.raw"});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.out.find("a.raw:\n"), std::string::npos);
    EXPECT_NE(r.out.find("  pixel_format: px24RGB\n"), std::string::npos);
    EXPECT_NE(r.out.find("  params.planar: true\n"), std::string::npos);
    // The error is the whole of standard error: one line with the tool's prefix and the system's
    // message.
    EXPECT_EQ(r.err, "rastrum: missing.raw: No such file or directory\n");
}

TEST_F(CliTest, StandardInputAndOutput)
{
    const Bytes data = RandomBytes(4 * 3 * 2, 99);
    Write("in.raw", data);
    // The file given as Run's second argument feeds standard input; "-" reads the input from
    // there, and after --out-raw it writes the output to standard output.
    auto r = Run({"convert", "--raw", "4x2", "--format", "24rgb", "-", "--out-raw", "-"}, "in.raw");
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, std::string(data.begin(), data.end()));

    r = Run({"dump", "--raw", "4x2", "--format", "24rgb", "-"}, "in.raw");
    ASSERT_EQ(r.code, 0) << r.err;
    // rfind with position 0 checks that the output starts with the header.
    EXPECT_EQ(r.out.rfind("P7\nWIDTH 4\nHEIGHT 2\nDEPTH 3\n", 0), 0u);

    // info reads standard input for both of its loads.
    r = Run({"info", "--json", "--raw", "4x2", "--format", "24rgb", "-"}, "in.raw");
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(JParser::Parse(r.out)["file"].text, "<stdin>");
}

TEST_F(CliTest, ShortRawFileWarnsAndKeepsZeros)
{
    // Three bytes where a 3 x 2 8g image needs six.
    Write("short.raw", {1, 2, 3});
    const auto r = Run({"convert", "--raw", "3x2", "--format", "8g", "short.raw", "--out-raw", "out.raw"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find("warning: short.raw: the file holds 3 bytes"), std::string::npos) << r.err;
    // The bytes the file lacks are written as zeros instead of failing the conversion.
    EXPECT_EQ(ReadText("out.raw"), S({1, 2, 3, 0, 0, 0}));
}

TEST_F(CliTest, ToConvertsBeforeSavingAndDumping)
{
    // One white pixel and one black pixel, whose gray values are unambiguous.
    Write("in.raw", {255, 255, 255, 0, 0, 0});
    const std::vector<std::string> in = {"--raw", "2x1", "--format", "24rgb", "in.raw"};
    auto r = Run(Cat(Cat({"convert"}, in), {"--to", "8g", "--out-raw", "out.raw"}));
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(ReadText("out.raw"), S({255, 0}));

    r = Run(Cat(Cat({"dump"}, in), {"--to", "16g"}));
    ASSERT_EQ(r.code, 0) << r.err;
    // White at 16 bits is 65535, written big-endian as FF FF.
    EXPECT_EQ(r.out, "P7\nWIDTH 2\nHEIGHT 1\nDEPTH 1\nMAXVAL 65535\nTUPLTYPE GRAYSCALE\nENDHDR\n" + S({255, 255, 0, 0}));

    r = Run(Cat(Cat({"dump"}, in), {"--to", "px32RGB"}));
    ASSERT_EQ(r.code, 0) << r.err;
    // Converting to px32RGB adds an alpha channel, which the dump writes as RGB_ALPHA with alpha
    // 255.
    EXPECT_EQ(r.out, "P7\nWIDTH 2\nHEIGHT 1\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n" +
                         S({255, 255, 255, 255, 0, 0, 0, 255}));
}

// -------------------------------------------------------------------------------------------
// Failures: non-zero exit, one line on standard error, nothing on standard output, and an
// existing output left exactly as it was with nothing else left behind.
struct ErrorCase {
    const char* name;
    std::vector<std::string> args;
    int code;
    std::string message;  // part of the error line
};

class CliErrors : public CliTest, public ::testing::WithParamInterface<ErrorCase> {};

// Exit code 2 marks misuse of options or operands and 1 marks failures with files, as the cases
// below expect.
TEST_P(CliErrors, ExitNonZeroWithOneLineAndKeepOutput)
{
    const auto& c = GetParam();
    Write("in.raw", Bytes(16, 3));
    WriteText("notimage.dat", "this is not an image file of any kind");
    // Pre-filling the output with "keep" shows whether a failing command wrote to or truncated it.
    WriteText("out.raw", "keep");
    const auto r = Run(c.args);
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_EQ(LineCount(r.err), 1u) << r.err;
    EXPECT_EQ(r.err.rfind("rastrum: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_TRUE(r.out.empty());
    EXPECT_EQ(ReadText("out.raw"), "keep");
    // Listing the folder checks that the command left no partial or temporary files behind.
    EXPECT_EQ(Files(), (std::vector<std::string>{"in.raw", "notimage.dat", "out.raw"}));
}


// The RawExtensionIsCameraRaw case shows that a ".raw" output name is not taken as raw pixel
// output; --out-raw must be given to get it.
INSTANTIATE_TEST_SUITE_P(
    Cases, CliErrors,
    ::testing::Values(
        ErrorCase{"MissingInput", {"convert", "missing.raw", "--out-raw", "out.raw"}, 1,
                  "missing.raw: No such file or directory"},
        ErrorCase{"Unrecognised", {"convert", "notimage.dat", "--out-raw", "out.raw"}, 1,
                  "notimage.dat: unrecognised image format"},
        ErrorCase{"InputIsFolder", {"info", "."}, 1, ".: is a directory"},
        ErrorCase{"OutputFolderMissing", Cat(Cat({"convert"}, kRaw), {"in.raw", "--out-raw", "nodir/out.raw"}), 1,
                  "nodir/out.raw: No such file or directory"},
        ErrorCase{"UnknownOption", Cat({"convert", "--frobnicate"}, Cat(kRaw, {"in.raw", "--out-raw", "out.raw"})), 2,
                  "unknown option '--frobnicate'"},
        ErrorCase{"UnknownCommand", {"transmogrify", "in.raw"}, 2, "unknown command 'transmogrify'"},
        ErrorCase{"BadSize", {"convert", "--raw", "0x4", "--format", "8g", "in.raw", "--out-raw", "out.raw"}, 2,
                  "--raw width"},
        ErrorCase{"BadSizeText", {"convert", "--raw", "4by4", "--format", "8g", "in.raw", "--out-raw", "out.raw"}, 2,
                  "invalid size '4by4'"},
        ErrorCase{"BadFormat", {"convert", "--raw", "4x4", "--format", "9g", "in.raw", "--out-raw", "out.raw"}, 2,
                  "invalid pixel format '9g'"},
        ErrorCase{"RawCannotHoldLab", {"convert", "--raw", "4x4", "--format", "lab", "in.raw", "--out-raw", "out.raw"},
                  2, "raw files cannot hold pxCIELab"},
        ErrorCase{"BadAlign", Cat(Cat({"convert"}, kRaw), {"--align", "12", "in.raw", "--out-raw", "out.raw"}), 2,
                  "--align must be a multiple of 8"},
        ErrorCase{"BadHeader", Cat(Cat({"convert"}, kRaw), {"--header", "-1", "in.raw", "--out-raw", "out.raw"}), 2,
                  "--header must be between"},
        ErrorCase{"BadOrder", Cat(Cat({"convert"}, kRaw), {"--order", "grb", "in.raw", "--out-raw", "out.raw"}), 2,
                  "invalid value 'grb' for --order"},
        ErrorCase{"BadData", Cat(Cat({"convert"}, kRaw), {"--data", "octal", "in.raw", "--out-raw", "out.raw"}), 2,
                  "invalid value 'octal' for --data"},
        ErrorCase{"MissingValue", {"convert", "in.raw", "out.raw", "--raw"}, 2, "option '--raw' needs a value"},
        ErrorCase{"ValueToFlag", Cat(Cat({"convert"}, kRaw), {"--planar=yes", "in.raw", "--out-raw", "out.raw"}), 2,
                  "option '--planar' takes no value"},
        ErrorCase{"RawWithoutFormat", {"convert", "--raw", "4x4", "in.raw", "--out-raw", "out.raw"}, 2,
                  "--raw needs --format"},
        ErrorCase{"LayoutWithoutRaw", {"convert", "--header", "4", "in.raw", "--out-raw", "out.raw"}, 2,
                  "--header describes raw input"},
        ErrorCase{"IndexWithRaw", Cat(Cat({"convert"}, kRaw), {"--index", "1", "in.raw", "--out-raw", "out.raw"}), 2,
                  "--index does not apply to --raw"},
        ErrorCase{"OutLayoutWithoutOutRaw", Cat(Cat({"convert"}, kRaw), {"--out-align", "32", "in.raw", "out.xyz"}), 2,
                  "--out-align describes raw output"},
        ErrorCase{"UnknownOutputExtension", Cat(Cat({"convert"}, kRaw), {"in.raw", "out.xyz"}), 2,
                  "cannot tell the output format from the name 'out.xyz'"},
        ErrorCase{"RawExtensionIsCameraRaw", Cat(Cat({"convert"}, kRaw), {"in.raw", "out.raw"}), 1,
                  "out.raw: Camera Raw Image files cannot be written by this build (use --out-raw"},
        ErrorCase{"StdoutNeedsType", Cat(Cat({"convert"}, kRaw), {"in.raw", "-"}), 2,
                  "writing to standard output needs --out-type"},
        ErrorCase{"UnknownOutType", Cat(Cat({"convert"}, kRaw), {"--out-type", "xyz", "in.raw", "out.raw"}), 2,
                  "unknown output type 'xyz'"},
        ErrorCase{"OutRawAndOutType", Cat(Cat({"convert"}, kRaw), {"--out-raw", "--out-type", "ppm", "in.raw", "out.raw"}),
                  2, "--out-raw and --out-type exclude each other"},
        ErrorCase{"WriterOptionForRaw", Cat(Cat({"convert"}, kRaw), {"--quality", "90", "in.raw", "--out-raw", "out.raw"}),
                  2, "--quality does not apply to raw output"},
        ErrorCase{"TooManyOperands", Cat(Cat({"convert"}, kRaw), {"in.raw", "out.raw", "third.raw"}), 2,
                  "convert takes an input and an output file"},
        ErrorCase{"DumpTakesOneFile", Cat(Cat({"dump"}, kRaw), {"in.raw", "out.raw"}), 2, "dump takes one input file"},
        ErrorCase{"InfoNeedsFiles", {"info", "--json"}, 2, "info needs at least one file"},
        ErrorCase{"LabToRawOutput", Cat(Cat({"convert"}, kRaw), {"--to", "lab", "in.raw", "--out-raw", "out.raw"}), 2,
                  "raw files cannot hold pxCIELab"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CliTest, HelpVersionAndUsage)
{
    auto r = Run({"--help"});
    EXPECT_EQ(r.code, 0);
    for (const char* part : {"SYNOPSIS", "EXIT STATUS", "--out-raw", "GRAYSCALE_ALPHA", "CMYK 255 holding the ink"})
        EXPECT_NE(r.out.find(part), std::string::npos) << part;
    // The help for a command is the same text as the general help.
    EXPECT_EQ(Run({"convert", "--help"}).out, r.out);

    r = Run({"--version"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out.rfind("rastrum ", 0), 0u);
    EXPECT_EQ(LineCount(r.out), 1u);

    // With no arguments the tool prints usage on standard error and exits with 2.
    r = Run({});
    EXPECT_EQ(r.code, 2);
    EXPECT_TRUE(r.out.empty());
    EXPECT_NE(r.err.find("usage: rastrum"), std::string::npos);
}

// Each output line is parsed as JSON; raw is set from the entry whose id is 21, and the last such
// entry wins if there are several.
TEST_F(CliTest, FormatsListsRawAndParsesAsJson)
{
    const auto r = Run({"formats", "--json"});
    ASSERT_EQ(r.code, 0) << r.err;
    bool raw = false;
    size_t start = 0;
    for (size_t nl; (nl = r.out.find('\n', start)) != std::string::npos; start = nl + 1) {
        const JNode e = JParser::Parse(r.out.substr(start, nl - start));
        if (e["id"].number == 21)
            raw = e["read"].boolean && e["write"].boolean;
    }
    EXPECT_TRUE(raw);
}

}  // namespace

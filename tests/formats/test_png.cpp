// The PNG bridge: formats read natively and not, alpha from every source, resolution, texts,
// damaged files, the writer's palette and alpha rules, filters, errors and progress.
#include <gtest/gtest.h>

#include <csetjmp>
#include <cstring>
#include <thread>

#include <png.h>
#include <zlib.h>

#include "bitmap/pxbitmap.h"
#include "common/kvpxutils.h"
#include "common/pxsettings.h"
#include "formats/format_fixture.h"
#include "formats/pngfilt.h"
#include "io/pxioparams.h"
#include "io/raw_fixture.h"
#include "io/rastrumio.h"
#include "platform/pxstreams.h"

namespace {

// Each test starts and ends with the default global settings, so a test that changes DefaultDpiX
// or DefaultDpiY cannot leak into the next; the PNG parallelism set with PXSetPngParallelism is
// not covered here, and the tests that change it set it back to 0 themselves.
class PngTest : public ::testing::Test {
protected:
    void SetUp() override { PXGlobalSettings().ResetToDefaults(); }
    void TearDown() override { PXGlobalSettings().ResetToDefaults(); }
};

// A PNG written straight with libpng, for fixtures our writer does not make.
struct PngLayout {
    // The default layout is a 4 by 3 image of 8-bit gray; a test only sets what its case needs.
    uint32_t width = 4, height = 3;
    int depth = 8, colorType = PNG_COLOR_TYPE_GRAY;
    bool interlaced = false;
    std::vector<png_color> palette;
    // Alpha per palette index, handed to png_set_tRNS; it may be shorter than the palette.
    std::vector<uint8_t> trns;
    // When set, trnsValue is written as the single transparent key colour or gray level of a
    // non-palette image.
    bool trnsColour = false;
    png_color_16 trnsValue{};
    // A negative unit writes no pHYs chunk; otherwise ppm is used for both the horizontal and the
    // vertical resolution.
    int physUnit = -1;
    uint32_t ppm = 0;
    // Each pair is written as a compressed zTXt chunk, in this order.
    std::vector<std::pair<std::string, std::string>> texts;
    // WritePng reads rows[y] for every y below height, so this must hold at least height rows,
    // each as many bytes as the depth and colour type need.
    std::vector<std::vector<uint8_t>> rows;  // packed as libpng takes them
};

// The libpng write callback: the io pointer is the output vector given to png_set_write_fn, and
// every block libpng emits is appended to it.
void AppendBytes(png_structp png, png_bytep data, size_t n)
{
    auto* out = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + n);
}
// Output goes to memory, so there is nothing to flush.
void NoFlush(png_structp) {}

std::vector<uint8_t> WritePng(const PngLayout& s)
{
    std::vector<uint8_t> out;
    // No error callbacks are given, so a libpng error ends in a longjmp back to the setjmp below.
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // On any libpng error the structs are freed, the test is marked failed and an empty vector
    // comes back, so the caller sees no partial file.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        ADD_FAILURE() << "fixture writer failed";
        return {};
    }
    png_set_write_fn(png, &out, AppendBytes, NoFlush);
    png_set_IHDR(png, info, s.width, s.height, s.depth, s.colorType,
                 s.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    if (!s.palette.empty())
        png_set_PLTE(png, info, s.palette.data(), int(s.palette.size()));
    if (!s.trns.empty())
        png_set_tRNS(png, info, s.trns.data(), int(s.trns.size()), nullptr);
    if (s.trnsColour)
        png_set_tRNS(png, info, nullptr, 0, &s.trnsValue);
    if (s.physUnit >= 0)
        png_set_pHYs(png, info, s.ppm, s.ppm, s.physUnit);
    std::vector<png_text> texts;
    for (const auto& [k, v] : s.texts)
        texts.push_back(png_text{PNG_TEXT_COMPRESSION_zTXt, const_cast<char*>(k.c_str()), const_cast<char*>(v.c_str()),
                                 v.size(), 0, nullptr, nullptr});
    if (!texts.empty())
        png_set_text(png, info, texts.data(), int(texts.size()));
    png_write_info(png, info);
    // Adam7 gives seven passes and no interlace gives one; each pass is handed every full row and
    // libpng picks out the pixels that pass needs.
    const int passes = png_set_interlace_handling(png);
    for (int p = 0; p < passes; ++p)
        for (uint32_t y = 0; y < s.height; ++y)
            png_write_row(png, s.rows[y].data());
    // With no info struct only the IEND chunk is written after the image data.
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return out;
}

// All a decode reports here is whether the progress recorder saw an abort; pixels and parameters
// come back through the bitmap and params passed in.
struct Loaded {
    bool aborted = false;
};

// The data is read in place through a view stream; native sets NativePixelFormat before decoding,
// and paramsOnly goes straight to DecodePNG so that only the parameters are filled.
Loaded Load(const std::vector<uint8_t>& data, TPXBitmap& b, TIOParams& p, bool native = false, bool paramsOnly = false)
{
    TPXMemoryViewStream s(data.data(), int64_t(data.size()));
    TestProgress pr;
    p.NativePixelFormat = native;
    DecodePNG(s, b, p, paramsOnly, pr.record);
    return Loaded{pr.abort};
}

// A caller's progress recorder is used when given, so a test can inspect the percentages reported;
// any abort fails the test, and the stream's bytes are returned either way.
std::vector<uint8_t> Save(TPXBitmap& b, TIOParams& p, const TPXMask* mask = nullptr, TestProgress* progress = nullptr)
{
    TMemoryStream s;
    TestProgress local;
    TestProgress& pr = progress ? *progress : local;
    EncodePNG(s, b, p, mask, pr.record);
    EXPECT_FALSE(pr.abort);
    return s.Bytes();
}

// Chunk types of a PNG in order.
std::vector<std::string> Chunks(const std::vector<uint8_t>& png)
{
    // After the 8-byte signature each chunk is a 4-byte big-endian length, a 4-byte type, the data
    // and a 4-byte CRC, so the next chunk starts 12 + length bytes on; a chunk is listed once its
    // length and type fit in the buffer.
    std::vector<std::string> out;
    for (size_t p = 8; p + 8 <= png.size();) {
        const uint32_t len = ReadBE32(&png[p]);
        out.emplace_back(reinterpret_cast<const char*>(&png[p + 4]), 4);
        p += 12 + size_t(len);
    }
    return out;
}

// IHDR depth and colour type.
std::pair<int, int> Header(const std::vector<uint8_t>& png) { return {png[24], png[25]}; }

// Each row holds ceil(w * depth / 8) bytes: 13 pixels at depth 1 take 2 bytes, 3 pixels at depth
// 16 take 6; the values y * 37 + i * 11 wrap modulo 256.
PngLayout GrayRows(uint32_t w, uint32_t h, int depth)
{
    PngLayout s;
    s.width = w;
    s.height = h;
    s.depth = depth;
    const size_t bytes = (size_t(w) * depth + 7) / 8;
    for (uint32_t y = 0; y < h; ++y) {
        std::vector<uint8_t> row(bytes);
        for (size_t i = 0; i < bytes; ++i)
            row[i] = uint8_t(y * 37 + i * 11);
        s.rows.push_back(row);
    }
    return s;
}

// ---------------------------------------------------------------------------------------------
TEST_F(PngTest, FormatsReadNativelyAndNot)
{
    // native is the format expected with NativePixelFormat set, plain the one expected without;
    // bitsPerSample and samples are what the decoder reports in the params.
    struct Case {
        const char* name;
        int colorType, depth;
        TPXPixelFormat native, plain;
        int bitsPerSample, samples;
    };
    // Only 8- and 16-bit gray and 8-bit palette images have a native format of their own, 1-bit
    // gray stays px1g either way, and every other case is read as 24-bit RGB; palette files report
    // 8 bits per sample whatever their depth.
    const Case cases[] = {
        {"gray 1", PNG_COLOR_TYPE_GRAY, 1, px1g, px1g, 1, 1},
        {"gray 2", PNG_COLOR_TYPE_GRAY, 2, px24RGB, px24RGB, 2, 1},
        {"gray 4", PNG_COLOR_TYPE_GRAY, 4, px24RGB, px24RGB, 4, 1},
        {"gray 8", PNG_COLOR_TYPE_GRAY, 8, px8g, px24RGB, 8, 1},
        {"gray 16", PNG_COLOR_TYPE_GRAY, 16, px16g, px24RGB, 16, 1},
        {"palette 1", PNG_COLOR_TYPE_PALETTE, 1, px24RGB, px24RGB, 8, 1},
        {"palette 4", PNG_COLOR_TYPE_PALETTE, 4, px24RGB, px24RGB, 8, 1},
        {"palette 8", PNG_COLOR_TYPE_PALETTE, 8, px8p, px24RGB, 8, 1},
        {"rgb 16", PNG_COLOR_TYPE_RGB, 16, px24RGB, px24RGB, 16, 3},
        {"gray alpha 8", PNG_COLOR_TYPE_GRAY_ALPHA, 8, px24RGB, px24RGB, 8, 2},
        {"rgba 16", PNG_COLOR_TYPE_RGB_ALPHA, 16, px24RGB, px24RGB, 16, 4},
    };
    for (const Case& c : cases) {
        PngLayout s;
        s.width = 9;
        s.height = 5;
        s.depth = c.depth;
        s.colorType = c.colorType;
        // The palette gets all 1 << depth entries, so every index the row bytes can form has a
        // colour.
        if (c.colorType == PNG_COLOR_TYPE_PALETTE)
            for (int i = 0; i < (1 << c.depth); ++i)
                s.palette.push_back(png_color{uint8_t(i), uint8_t(255 - i), uint8_t(i * 3)});
        const int channels = c.colorType == PNG_COLOR_TYPE_RGB ? 3 : c.colorType == PNG_COLOR_TYPE_RGB_ALPHA ? 4
                             : c.colorType == PNG_COLOR_TYPE_GRAY_ALPHA ? 2 : 1;
        // For example 9 pixels of 16-bit RGBA take 9 * 4 * 16 = 576 bits, 72 bytes; 9 pixels of
        // 1-bit gray take 2 bytes.
        const size_t bytes = (size_t(s.width) * channels * c.depth + 7) / 8;
        for (uint32_t y = 0; y < s.height; ++y)
            s.rows.push_back(std::vector<uint8_t>(bytes, uint8_t(0x5A + y)));
        const auto png = WritePng(s);
        for (bool native : {true, false}) {
            TPXBitmap b;
            TIOParams p;
            EXPECT_FALSE(Load(png, b, p, native).aborted) << c.name;
            EXPECT_EQ(b.PixelFormat(), native ? c.native : c.plain) << c.name << " native " << native;
            EXPECT_EQ(p.BitsPerSample, c.bitsPerSample) << c.name;
            EXPECT_EQ(p.SamplesPerPixel, c.samples) << c.name;
            // None of these files has a tRNS chunk, so alpha is expected only from the gray-alpha
            // and RGBA colour types.
            EXPECT_EQ(b.HasAlphaChannel(), channels == 2 || channels == 4) << c.name;
        }
    }
}

TEST_F(PngTest, NativePaletteTakesItsTransparencyPerIndex)
{
    PngLayout s;
    s.width = 5;
    s.height = 1;
    s.colorType = PNG_COLOR_TYPE_PALETTE;
    for (int i = 0; i < 5; ++i)
        s.palette.push_back(png_color{uint8_t(i * 50), 0, 0});
    // Only indices 0 to 2 get an alpha; indices 3 and 4, past the end of the tRNS data, are
    // expected to be opaque (255).
    s.trns = {0, 100, 200};
    s.rows = {{0, 1, 2, 3, 4}};
    TPXBitmap b;
    TIOParams p;
    Load(WritePng(s), b, p, true);
    ASSERT_EQ(b.PixelFormat(), px8p);
    // The bitmap's palette is 256 entries long while the params keep the file's count of 5; entry
    // 4 is 4 * 50 = 200 red.
    EXPECT_EQ(b.PaletteLength(), 256);
    EXPECT_EQ(p.ColorMapCount(), 5);
    EXPECT_EQ(b.PaletteColor(4), CreateRGB(200, 0, 0));
    ASSERT_TRUE(b.HasAlphaChannel());
    const uint8_t* a = b.AlphaChannel()->Scanline(0);
    EXPECT_EQ(std::vector<uint8_t>(a, a + 5), (std::vector<uint8_t>{0, 100, 200, 255, 255}));
}

TEST_F(PngTest, SixteenBitGrayKeepsItsSamples)
{
    PngLayout s = GrayRows(3, 2, 16);
    // 16-bit samples are stored big-endian: bytes 0x12 0x34 give 0x1234 and bytes 4 and 5 of row 1
    // give 0x0405.
    s.rows = {{0x12, 0x34, 0xAB, 0xCD, 0xFF, 0x00}, {0, 1, 2, 3, 4, 5}};
    TPXBitmap b;
    TIOParams p;
    Load(WritePng(s), b, p, true);
    ASSERT_EQ(b.PixelFormat(), px16g);
    EXPECT_EQ(b.PixelWord(0, 0), 0x1234);
    EXPECT_EQ(b.PixelWord(1, 0), 0xABCD);
    EXPECT_EQ(b.PixelWord(2, 1), 0x0405);
    TPXBitmap plain;
    TIOParams q;
    Load(WritePng(s), plain, q, false);
    // Without the native format the 16-bit sample 0xABCD becomes gray 0xAB, its high byte.
    EXPECT_EQ(plain.PixelRGB(1, 0), CreateRGB(0xAB, 0xAB, 0xAB)) << "high byte, no gamma";
}

// A 1-bit palette file is read as 24-bit RGB even with the native format asked for, with each
// pixel taking one of the two palette colours, plain and Adam7 alike.
TEST_F(PngTest, OneBitPaletteInItsTwoColoursAlsoInterlaced)
{
    for (bool interlaced : {false, true}) {
        PngLayout s;
        s.width = 10;
        s.height = 9;
        s.depth = 1;
        s.colorType = PNG_COLOR_TYPE_PALETTE;
        s.interlaced = interlaced;
        s.palette = {png_color{10, 20, 30}, png_color{200, 100, 50}};
        // Ten pixels need two bytes a row: the first byte varies with y, the second sets pixels 8
        // and 9 in turns.
        for (uint32_t y = 0; y < s.height; ++y)
            s.rows.push_back({uint8_t(0xA5 ^ y), uint8_t(0xC0 >> (y % 2))});
        TPXBitmap b;
        TIOParams p;
        EXPECT_FALSE(Load(WritePng(s), b, p, true).aborted);
        ASSERT_EQ(b.PixelFormat(), px24RGB);
        EXPECT_EQ(p.PngInterlaced, interlaced);
        for (uint32_t y = 0; y < s.height; ++y)
            for (uint32_t x = 0; x < s.width; ++x) {
                // Bits are taken most significant first: pixel x is bit 7 - x % 8 of byte x / 8.
                const bool set = s.rows[y][x / 8] & (0x80 >> (x % 8));
                EXPECT_EQ(b.PixelRGB(int32_t(x), int32_t(y)), set ? CreateRGB(200, 100, 50) : CreateRGB(10, 20, 30))
                    << x << "," << y << " interlaced " << interlaced;
            }
    }
    // 1-bit gray stays 1-bit, interlaced too.
    PngLayout g = GrayRows(13, 7, 1);
    g.interlaced = true;
    TPXBitmap b;
    TIOParams p;
    Load(WritePng(g), b, p);
    ASSERT_EQ(b.PixelFormat(), px1g);
    // Only byte 0 (pixels 0 to 7) is compared: of the second byte only 5 bits are pixels, the
    // other 3 are row padding.
    for (uint32_t y = 0; y < g.height; ++y)
        EXPECT_EQ(b.Scanline(int32_t(y))[0], g.rows[y][0]);
}

// Alpha reaches the bitmap from an RGBA file, a gray-alpha file and an RGB file with a tRNS key
// colour; the same RGB file without the key gets no alpha channel.
TEST_F(PngTest, AlphaFromEverySource)
{
    PngLayout rgba;
    rgba.width = 2;
    rgba.height = 1;
    rgba.colorType = PNG_COLOR_TYPE_RGB_ALPHA;
    rgba.rows = {{1, 2, 3, 40, 5, 6, 7, 255}};
    PngLayout ga;
    ga.width = 2;
    ga.height = 1;
    ga.colorType = PNG_COLOR_TYPE_GRAY_ALPHA;
    ga.rows = {{9, 40, 10, 255}};
    PngLayout key;
    key.width = 2;
    key.height = 1;
    key.colorType = PNG_COLOR_TYPE_RGB;
    key.trnsColour = true;
    key.trnsValue.red = 1;
    key.trnsValue.green = 2;
    key.trnsValue.blue = 3;
    // The first pixel equals the key colour 1,2,3 and is expected to be fully transparent; the
    // second is expected opaque.
    key.rows = {{1, 2, 3, 5, 6, 7}};
    PngLayout plain = key;
    plain.trnsColour = false;
    for (const auto& [layout, first] : std::vector<std::pair<PngLayout, uint8_t>>{{rgba, 40}, {ga, 40}, {key, 0}}) {
        TPXBitmap b;
        TIOParams p;
        Load(WritePng(layout), b, p);
        ASSERT_EQ(b.PixelFormat(), px24RGB);
        ASSERT_TRUE(b.HasAlphaChannel());
        EXPECT_EQ(b.AlphaChannel()->Scanline(0)[0], first);
        EXPECT_EQ(b.AlphaChannel()->Scanline(0)[1], 255);
    }
    TPXBitmap b;
    TIOParams p;
    Load(WritePng(plain), b, p);
    EXPECT_FALSE(b.HasAlphaChannel());
    EXPECT_EQ(b.PixelRGB(0, 0), CreateRGB(1, 2, 3));

    // 1-bit images take their transparency too, palette and gray alike.
    PngLayout pal;
    pal.width = 3;
    pal.height = 1;
    pal.depth = 1;
    pal.colorType = PNG_COLOR_TYPE_PALETTE;
    pal.palette = {png_color{0, 0, 0}, png_color{255, 0, 0}};
    // Index 0 gets alpha 30 and index 1, past the tRNS data, stays opaque, so pixels 0 1 0 expect
    // 30, 255, 30.
    pal.trns = {30};
    pal.rows = {{0x40}};  // 0 1 0
    PngLayout bw = pal;
    bw.colorType = PNG_COLOR_TYPE_GRAY;
    bw.palette.clear();
    bw.trns.clear();
    bw.trnsColour = true;
    // Gray level 1 is the key, so the set middle pixel is transparent and the two clear pixels
    // opaque: 255, 0, 255.
    bw.trnsValue.gray = 1;
    for (const auto& [layout, expected] : std::vector<std::pair<PngLayout, std::vector<uint8_t>>>{
             {pal, {30, 255, 30}}, {bw, {255, 0, 255}}}) {
        TPXBitmap one;
        TIOParams q;
        Load(WritePng(layout), one, q);
        ASSERT_TRUE(one.HasAlphaChannel());
        const uint8_t* a = one.AlphaChannel()->Scanline(0);
        EXPECT_EQ(std::vector<uint8_t>(a, a + 3), expected);
    }
}

TEST_F(PngTest, ResolutionInPixelsPerMetre)
{
    for (const auto& [unit, ppm, dpi] : std::vector<std::tuple<int, uint32_t, int32_t>>{
             {PNG_RESOLUTION_METER, 2835, 72}, {PNG_RESOLUTION_METER, 11811, 300}, {PNG_RESOLUTION_UNKNOWN, 2835, 123}}) {
        PngLayout s = GrayRows(2, 2, 8);
        s.physUnit = unit;
        s.ppm = ppm;
        PXGlobalSettings().DefaultDpiX = 123;
        PXGlobalSettings().DefaultDpiY = 123;
        TPXBitmap b;
        TIOParams p;
        // Only the parameters are read; the resolution is in them.
        Load(WritePng(s), b, p, false, true);
        EXPECT_EQ(p.DpiX, dpi) << ppm;
        EXPECT_EQ(p.DpiY, dpi);
    }
    TPXBitmap b(2, 2, px24RGB);
    TIOParams w;
    w.DpiX = 72;
    w.DpiY = 72;
    const auto png = Save(b, w);
    const auto chunks = Chunks(png);
    // p walks the file chunk by chunk in step with the chunk list, with the same 12 + length
    // stride; a pHYs chunk's data starts 8 bytes into it, x and y pixels per metre first, then the
    // unit byte, where 1 is the metre.
    size_t p = 8;
    for (const auto& c : chunks) {
        if (c == "pHYs") {
            EXPECT_EQ(ReadBE32(&png[p + 8]), 2835u);
            EXPECT_EQ(ReadBE32(&png[p + 12]), 2835u);
            EXPECT_EQ(png[p + 16], 1);
        }
        p += 12 + ReadBE32(&png[p]);
    }
}

TEST_F(PngTest, CutAfterTheRowsLoadsCutInsideFails)
{
    // Noise, so that the data is far larger than libpng's reads.
    PngLayout s = GrayRows(256, 64, 8);
    // The high byte of a linear congruential generator fills every sample, so the rows hardly
    // compress and the file is much larger than the blocks libpng reads at a time.
    uint32_t seed = 7;
    for (auto& row : s.rows)
        for (auto& v : row)
            v = uint8_t((seed = seed * 1664525u + 1013904223u) >> 24);
    const auto png = WritePng(s);
    // After the last IDAT: no IEND.
    const std::vector<uint8_t> noEnd(png.begin(), png.end() - 12);
    TPXBitmap b;
    TIOParams p;
    EXPECT_FALSE(Load(noEnd, b, p, true).aborted);
    EXPECT_EQ(b.Scanline(63)[5], s.rows[63][5]);

    // Half the file ends inside the image data: the decode is expected to abort, yet the bitmap
    // keeps its full height of 64 and the rows decoded before the cut keep their pixels.
    const std::vector<uint8_t> cut(png.begin(), png.begin() + int64_t(png.size() / 2));
    TPXBitmap c;
    TIOParams q;
    EXPECT_TRUE(Load(cut, c, q, true).aborted);
    ASSERT_EQ(c.Height(), 64);
    EXPECT_EQ(std::memcmp(c.Scanline(0), s.rows[0].data(), 256), 0) << "rows read stay";

    TRastrumIO io;
    TPXMemoryViewStream st(cut.data(), int64_t(cut.size()));
    // Through the component the same cut file is expected to make LoadFromStream return false.
    EXPECT_FALSE(io.LoadFromStream(st, 8));
}

TEST_F(PngTest, ParamsOnlyFillsParametersAndTexts)
{
    PngLayout s = GrayRows(7, 3, 8);
    s.texts = {{"Title", "one"}, {"Author", "two"}};
    // A 1 by 1 gray bitmap, to show a params-only load leaves it as it was.
    TPXBitmap b(1, 1, px8g);
    TIOParams p;
    Load(WritePng(s), b, p, false, true);
    EXPECT_EQ(p.Width, 7);
    EXPECT_EQ(p.Height, 3);
    // Keys and values come back in the order of their chunks in the file.
    EXPECT_EQ(p.PngTextKeys, (std::vector<std::string>{"Title", "Author"}));
    EXPECT_EQ(p.PngTextValues, (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(b.Width(), 1) << "bitmap untouched";
    EXPECT_EQ(b.PixelFormat(), px8g);
}

TEST_F(PngTest, SavingGraySamplesPicksPaletteOrGray)
{
    // A colour image with four bits asked: palette of depth 8.
    TPXBitmap colour(16, 16, px24RGB);
    FillSmooth(colour);
    TIOParams w;
    // A colour image asked to have one 4-bit sample is written as an 8-bit palette image, and the
    // writer sets BitsPerSample in the caller's params to 8.
    w.SamplesPerPixel = 1;
    w.BitsPerSample = 4;
    auto png = Save(colour, w);
    EXPECT_EQ(w.BitsPerSample, 8);
    EXPECT_EQ(Header(png), (std::pair<int, int>{8, PNG_COLOR_TYPE_PALETTE}));

    // A gray image: gray output.
    TPXBitmap gray(16, 16, px8g);
    FillSmooth(gray);
    TIOParams g;
    g.SamplesPerPixel = 1;
    g.BitsPerSample = 4;
    // An 8-bit gray image asked for 4 bits is still written as 8-bit gray, and reading it back
    // natively gives the same pixels.
    png = Save(gray, g);
    EXPECT_EQ(Header(png), (std::pair<int, int>{8, PNG_COLOR_TYPE_GRAY}));
    TPXBitmap back;
    TIOParams r;
    Load(png, back, r, true);
    EXPECT_EQ(MaxDifference(back, gray), 0);
}

TEST_F(PngTest, AlphaChannelDecidesRgbOrRgba)
{
    TPXBitmap b(4, 4, px24RGB);
    FillSmooth(b);
    TPXMask mask(4, 4, 255);
    TIOParams w;
    // A mask with every value 255 gives no alpha in the file; one value of 17 is enough to make it
    // RGBA, and that value reads back.
    EXPECT_EQ(Header(Save(b, w, &mask)).second, PNG_COLOR_TYPE_RGB) << "a full mask is no mask";
    mask.Row(2)[1] = 17;
    const auto png = Save(b, w, &mask);
    EXPECT_EQ(Header(png), (std::pair<int, int>{8, PNG_COLOR_TYPE_RGB_ALPHA}));
    TPXBitmap back;
    TIOParams r;
    Load(png, back, r);
    EXPECT_EQ(MaxDifference(back, b), 0);
    EXPECT_EQ(back.AlphaChannel()->Scanline(2)[1], 17);
}

// When a palette image is saved with a mask, transparent pixels are written as index 0 with a tRNS
// chunk, and opaque pixels that used index 0 move to the nearest other palette entry.
TEST_F(PngTest, PaletteWithAlphaUsesIndexZeroAsTransparent)
{
    TPXBitmap b(4, 1, px8p);
    b.SetPaletteColor(0, TRGBToInt(CreateRGB(10, 10, 10)));
    b.SetPaletteColor(1, TRGBToInt(CreateRGB(250, 250, 250)));
    b.SetPaletteColor(2, TRGBToInt(CreateRGB(12, 11, 10)));
    for (int i = 3; i < 256; ++i)
        b.SetPaletteColor(i, TRGBToInt(CreateRGB(200, 0, uint8_t(i))));
    // Pixel 0 and pixel 2 both use index 0, but only pixel 0 is made transparent by the mask.
    const uint8_t idx[4] = {0, 1, 0, 2};
    std::memcpy(b.Scanline(0), idx, 4);
    TPXMask mask(4, 1, 255);
    mask.Row(0)[0] = 224;  // below 225: transparent
    TIOParams w;
    w.SamplesPerPixel = 1;
    w.BitsPerSample = 8;
    const auto png = Save(b, w, &mask);
    EXPECT_EQ(Header(png), (std::pair<int, int>{8, PNG_COLOR_TYPE_PALETTE}));
    const auto chunks = Chunks(png);
    EXPECT_NE(std::find(chunks.begin(), chunks.end(), "tRNS"), chunks.end());

    TPXBitmap back;
    TIOParams r;
    Load(png, back, r, true);
    ASSERT_EQ(back.PixelFormat(), px8p);
    const uint8_t* row = back.Scanline(0);
    EXPECT_EQ(row[0], 0);
    EXPECT_EQ(row[1], 1);
    // Entry 2 (12,11,10) is the nearest to entry 0 (10,10,10), so the opaque pixel 2 is written
    // with index 2.
    EXPECT_EQ(row[2], 2) << "opaque index 0 takes the nearest other entry";
    EXPECT_EQ(row[3], 2);
    const uint8_t* a = back.AlphaChannel()->Scanline(0);
    EXPECT_EQ(a[0], 0);
    EXPECT_EQ(a[2], 255);
    // PXPngSubstituteIndex is called directly on the source palette and is expected to return 0
    // for the argument 1.
    EXPECT_EQ(PXPngSubstituteIndex(b.Palette().data(), 1), 0);
}

TEST_F(PngTest, TextsPairUpKeysAndValues)
{
    TPXBitmap b(2, 2, px24RGB);
    TIOParams w;
    // Three keys but two values: only the first two pairs are written, each as a tEXt chunk
    // between pHYs and the image data.
    w.PngTextKeys = {"a", "b", "c"};
    w.PngTextValues = {"1", "2"};
    const auto chunks = Chunks(Save(b, w));
    EXPECT_EQ(std::count(chunks.begin(), chunks.end(), "tEXt"), 2);
    EXPECT_EQ(chunks, (std::vector<std::string>{"IHDR", "bKGD", "pHYs", "tEXt", "tEXt", "IDAT", "IEND"}));
}

// UTF-8 text beyond ASCII travels in iTXt (tEXt holds Latin-1) and reads back whole; Latin-1
// bytes that are not UTF-8, as read from a tEXt chunk, stay in tEXt.
TEST_F(PngTest, TextsBeyondLatin1GoIntoITXtAndReadBack)
{
    // The first value holds characters outside Latin-1 and goes into iTXt; the plain ASCII value
    // and the one with a single Latin-1 byte that is not UTF-8 go into tEXt; all three read back
    // byte for byte.
    TPXBitmap b(2, 2, px24RGB);
    TIOParams w;
    w.PngTextKeys = {"Comment", "Title", "Author"};
    w.PngTextValues = {"Gr\xC3\xBC\xC3\x9F" "e \xE6\x97\xA5\xE6\x9C\xAC", "plain", "M\xFCller"};
    const auto png = Save(b, w);
    EXPECT_EQ(Chunks(png), (std::vector<std::string>{"IHDR", "bKGD", "pHYs", "iTXt", "tEXt", "tEXt", "IDAT", "IEND"}));
    TPXBitmap back;
    TIOParams r;
    ASSERT_FALSE(Load(png, back, r, true).aborted);
    EXPECT_EQ(r.PngTextKeys, w.PngTextKeys);
    EXPECT_EQ(r.PngTextValues, w.PngTextValues) << "the iTXt value keeps its length";
}

TEST_F(PngTest, BadCompressionLevelRaises)
{
    TPXBitmap b(2, 2, px24RGB);
    TIOParams w;
    // 12 is outside the levels the writer takes, so EncodePNG is expected to throw EInvalidGraphic
    // with this message rather than write a file.
    w.PngCompression = 12;
    TMemoryStream s;
    TestProgress pr;
    try {
        EncodePNG(s, b, w, nullptr, pr.record);
        ADD_FAILURE() << "no exception";
    } catch (const EInvalidGraphic& e) {
        EXPECT_STREQ(e.what(), "Error on creating PNG");
    }
}

TEST_F(PngTest, InterlacedSaveReportsSevenPassesOfRows)
{
    TPXBitmap b(3, 1, px24RGB);
    for (bool interlaced : {false, true}) {
        TIOParams w;
        w.PngInterlaced = interlaced;
        TestProgress pr;
        const auto png = Save(b, w, nullptr, &pr);
        // A one-row interlaced save reports once per Adam7 pass, 100 * k / 7 rounded: 14.3, 28.6,
        // 42.9, 57.1, 71.4, 85.7 and 100; a plain save of one row reports 100 once.
        EXPECT_EQ(pr.reported, interlaced ? (std::vector<int>{14, 29, 43, 57, 71, 86, 100}) : std::vector<int>{100});
        TPXBitmap back;
        TIOParams r;
        Load(png, back, r);
        EXPECT_EQ(r.PngInterlaced, interlaced);
    }
}

TEST_F(PngTest, RoundTripTable)
{
    struct Case {
        const char* name;
        TPXPixelFormat format;
        int32_t samples, bits;
        bool interlaced;
        uint8_t filter;
        int32_t level;
        TPXPixelFormat readAs;
    };
    // filter is passed as PngFilter and level as PngCompression; every case is expected to read
    // back natively in its own format.
    const Case cases[] = {
        {"rgb", px24RGB, 3, 8, false, 0, 5, px24RGB},
        {"rgb paeth 9", px24RGB, 3, 8, false, 2, 9, px24RGB},
        {"rgb all filters interlaced", px24RGB, 3, 8, true, 5, 1, px24RGB},
        {"gray 8 sub", px8g, 1, 8, false, 1, 6, px8g},
        {"gray 16 up", px16g, 1, 16, false, 3, 6, px16g},
        {"gray 16 interlaced avg", px16g, 1, 16, true, 4, 0, px16g},
        {"bilevel", px1g, 1, 1, true, 0, 5, px1g},
        {"palette", px8p, 1, 8, false, 0, 5, px8p},
    };
    for (const Case& c : cases) {
        TPXBitmap src(37, 23, c.format);
        FillSmooth(src);
        if (c.format == px8p)
            for (int i = 0; i < 256; ++i)
                src.SetPaletteColor(i, TRGBToInt(CreateRGB(uint8_t(i), uint8_t(i / 2), uint8_t(255 - i))));
        // The bits of a 1-bit image are set over the whole row length, padding bits included.
        if (c.format == px1g)
            for (int32_t y = 0; y < src.Height(); ++y)
                for (int64_t i = 0; i < src.RowLen(); ++i)
                    src.Scanline(y)[i] = uint8_t(0x3C ^ (y * 13) ^ i);
        TIOParams w;
        w.SamplesPerPixel = c.samples;
        w.BitsPerSample = c.bits;
        w.PngInterlaced = c.interlaced;
        w.PngFilter = c.filter;
        w.PngCompression = c.level;
        const auto png = Save(src, w);
        TPXBitmap back;
        TIOParams r;
        EXPECT_FALSE(Load(png, back, r, true).aborted) << c.name;
        EXPECT_EQ(back.PixelFormat(), c.readAs) << c.name;
        if (c.format == px1g) {
            for (int32_t y = 0; y < src.Height(); ++y)
                EXPECT_EQ(std::memcmp(back.Scanline(y), src.Scanline(y), 4), 0) << c.name;
            // Width 37 leaves 5 pixels in byte 4: 0xFF << 3 keeps its top 5 bits, and the 3 low
            // padding bits are not compared.
            const uint8_t mask = uint8_t(0xFF << 3);
            for (int32_t y = 0; y < src.Height(); ++y)
                EXPECT_EQ(back.Scanline(y)[4] & mask, src.Scanline(y)[4] & mask) << c.name;
        } else if (c.format == px8p) {
            // Colours survive (the indices may be renumbered).
            for (int32_t x = 0; x < src.Width(); ++x)
                EXPECT_EQ(back.PaletteColor(back.Scanline(3)[x]), src.PaletteColor(src.Scanline(3)[x])) << c.name;
        } else {
            EXPECT_EQ(MaxDifference(back, src), 0) << c.name;
        }
    }
}

TEST_F(PngTest, ComponentExchangesTheBackgroundAndSavesAlpha)
{
    TRastrumIO io;
    TPXBitmap& b = *io.Bitmap();
    ASSERT_TRUE(b.Allocate(5, 5, px24RGB));
    FillSmooth(b);
    // A single pixel is made transparent, and that is expected to bring an alpha channel into the
    // saved file.
    b.AlphaChannel()->Scanline(1)[1] = 0;
    io.SetBackground(clRed);
    // The file is expected to carry PngBackground as its bKGD, and loading it replaces the blue
    // background set on the reading component.
    io.Params().PngBackground = CreateRGB(1, 2, 3);
    TMemoryStream s;
    io.SaveToStream(s, 8);
    EXPECT_FALSE(io.Aborting());

    TRastrumIO in;
    in.SetBackground(clBlue);
    // The stream is rewound, as the save left it at its end.
    s.SetPosition(0);
    ASSERT_TRUE(in.LoadFromStream(s, 8));
    EXPECT_EQ(in.Background(), TRGB2TColor(CreateRGB(1, 2, 3))) << "the file's bKGD";
    ASSERT_TRUE(in.Bitmap()->HasAlphaChannel());
    EXPECT_EQ(in.Bitmap()->AlphaChannel()->Scanline(1)[1], 0);
}

}  // namespace

namespace {

TEST_F(PngTest, OneBitSaveOfATwoColourImageSetsTheBrighterColour)
{
    // Row 0 mixes a red and a green, every third pixel green; row 1 is all green, so the picture
    // has exactly two colours.
    TPXBitmap b(9, 2, px24RGB);
    for (int32_t x = 0; x < 9; ++x) {
        b.SetPixelRGB(x, 0, x % 3 ? CreateRGB(200, 30, 30) : CreateRGB(10, 60, 10));
        b.SetPixelRGB(x, 1, CreateRGB(10, 60, 10));
    }
    TIOParams w;
    w.SamplesPerPixel = 1;
    w.BitsPerSample = 1;
    const auto png = Save(b, w);
    EXPECT_EQ(Header(png), (std::pair<int, int>{1, PNG_COLOR_TYPE_GRAY}));
    TPXBitmap back;
    TIOParams r;
    Load(png, back, r);
    ASSERT_EQ(back.PixelFormat(), px1g);
    // Whichever colour is brighter by the gray weights is on the set bits.
    const bool redBrighter = GrayOf(200, 30, 30) > GrayOf(10, 60, 10);
    for (int32_t x = 0; x < 9; ++x) {
        const bool set = back.Scanline(0)[x >> 3] & (0x80 >> (x & 7));
        // A pixel is expected set exactly when it has the brighter colour: red pixels when red is
        // brighter, green ones otherwise.
        EXPECT_EQ(set, (x % 3 != 0) == redBrighter) << x;
    }
    EXPECT_EQ(b.PixelFormat(), px24RGB) << "the caller's bitmap is not changed";
}

}  // namespace

// Colour images past the size threshold are compressed in bands on several threads: the data
// inflates (its Adler-32 checked) to exactly the filtered rows libpng's single stream holds, so
// the filter choice is libpng's, for every filter setting, with and without alpha, and the file
// loads back to the same pixels.
namespace {
// The concatenated IDAT data of a PNG file, inflated.
std::vector<uint8_t> FilteredRows(const std::vector<uint8_t>& png, size_t expect, int* idats = nullptr)
{
    // Concatenates the data of every IDAT chunk and inflates it; zlib's uncompress checks the
    // Adler-32 of the stream.
    std::vector<uint8_t> z;
    int count = 0;
    for (size_t p = 8; p + 12 <= png.size();) {
        const uint32_t len = ReadBE32(&png[p]);
        if (std::memcmp(&png[p + 4], "IDAT", 4) == 0) {
            z.insert(z.end(), png.begin() + std::ptrdiff_t(p + 8), png.begin() + std::ptrdiff_t(p + 8 + len));
            ++count;
        }
        p += 12 + len;
    }
    if (idats)
        *idats = count;
    // One byte more than expected, so output longer than expect shows up as a wrong size or a
    // failed uncompress instead of being cut to fit.
    std::vector<uint8_t> out(expect + 1);
    uLongf n = uLongf(out.size());
    EXPECT_EQ(uncompress(out.data(), &n, z.data(), uLong(z.size())), Z_OK);
    out.resize(n);
    return out;
}
}  // namespace

TEST_F(PngTest, BandsOnThreadsKeepLibpngsFilteredRows)
{
    // 301 by 257 pixels, grained every seventh byte so that the filters differ from row to row.
    TPXBitmap src(301, 257, px24RGB);
    FillSmooth(src);
    for (int32_t y = 0; y < src.Height(); ++y)  // grain, so that the filters compete
        for (int64_t i = 0; i < src.RowLen(); i += 7)
            src.Scanline(y)[i] = uint8_t(src.Scanline(y)[i] + (y * 31 + i) % 5);
    TPXMask alpha;
    ASSERT_TRUE(alpha.Allocate(301, 257));
    for (int32_t y = 0; y < 257; ++y)
        for (int32_t x = 0; x < 301; ++x)
            alpha.Row(y)[x] = uint8_t(x + y);
    for (const bool withAlpha : {false, true}) {
        for (const int filter : {-1, 0, 1, 2, 3, 4, 5}) {
            SCOPED_TRACE(std::string(withAlpha ? "RGBA" : "RGB") + " filter " + std::to_string(filter));
            TIOParams w;
            w.SamplesPerPixel = 3;
            w.PngFilter = filter;
            // A parallelism of 1 gives libpng's single stream; 3 with 1000 as the band threshold
            // splits this image into bands on three threads.
            PXSetPngParallelism(1);
            const auto single = Save(src, w, withAlpha ? &alpha : nullptr);
            PXSetPngParallelism(3, 1000);
            const auto banded = Save(src, w, withAlpha ? &alpha : nullptr);
            // A second banded save must give the same bytes, so the output does not depend on
            // which thread took which band.
            EXPECT_TRUE(banded == Save(src, w, withAlpha ? &alpha : nullptr)) << "whichever thread took which band";
            PXSetPngParallelism(0);
            // Each filtered row is a filter-type byte plus its samples: 257 * (301 * 3 + 1) =
            // 232328 bytes for RGB and 257 * 1205 = 309685 for RGBA.
            const size_t rows = size_t(257) * (301 * (withAlpha ? 4 : 3) + 1);
            int idats = 0;
            const auto filtered = FilteredRows(banded, rows, &idats);
            EXPECT_GT(idats, 3);
            EXPECT_EQ(filtered.size(), rows);
            EXPECT_TRUE(filtered == FilteredRows(single, rows));
            // The same chunks around the image data.
            const auto distinct = [](std::vector<std::string> c) {
                c.erase(std::unique(c.begin(), c.end()), c.end());
                return c;
            };
            EXPECT_EQ(distinct(Chunks(banded)), distinct(Chunks(single)));
            TPXBitmap back;
            TIOParams r;
            ASSERT_FALSE(Load(banded, back, r).aborted);
            EXPECT_EQ(MaxDifference(back, src), 0);
            if (withAlpha) {
                ASSERT_TRUE(back.HasAlphaChannel());
                EXPECT_EQ(back.AlphaChannel()->Scanline(200)[100], alpha.Row(200)[100]);
            }
        }
    }
}

namespace {

// A grainy colour picture past the band threshold set by the tests below.
void FillGrain(TPXBitmap& b)
{
    FillSmooth(b);
    for (int32_t y = 0; y < b.Height(); ++y)
        for (int64_t i = 0; i < b.RowLen(); i += 5)
            b.Scanline(y)[i] = uint8_t(b.Scanline(y)[i] + (y * 13 + i) % 7);
}

// A write that fails anywhere (header, first band, a band in the middle, the last, the end
// chunk) fails the save, and the workers are gone when it returns.
TEST_F(PngTest, BandedSaveOnAFullDiskFails)
{
    // At 300 by 400 RGB the picture is past the band threshold set below, so the banded writer is
    // used.
    TPXBitmap src(300, 400, px24RGB);
    FillGrain(src);
    PXSetPngParallelism(3, 1000);
    TIOParams w;
    w.SamplesPerPixel = 3;
    const auto whole = Save(src, w);
    const int64_t size = int64_t(whole.size());
    // 20 bytes fail in the header, 100 in the first band, a third of the file in a middle band, 30
    // short in the last and one short in the end chunk.
    for (const int64_t capacity : {int64_t(20), int64_t(100), size / 3, size - 30, size - 1}) {
        SCOPED_TRACE(capacity);
        TShortStream s(capacity);
        TestProgress pr;
        EncodePNG(s, src, w, nullptr, pr.record);
        EXPECT_TRUE(pr.abort);
    }
    PXSetPngParallelism(0);
}

// Rows of a bitmap held in a file, or built on demand, are valid until the next row is asked
// for: such bitmaps are written whole and right, their rows read on the calling thread only,
// with bands asked for.
class RowsOfPicture : public TPXVirtualBitmapProvider {
public:
    // Every row is copied into one buffer, so a pointer returned by GetRow is overwritten by the
    // next call; the picture must outlive the provider.
    explicit RowsOfPicture(TPXBitmap& picture) : picture_(picture), row_(size_t(picture.RowLen())) {}
    uint8_t* GetRow(int32_t y) override
    {
        // caller_ is the thread that built the provider; a GetRow from any other thread is counted
        // in foreign.
        if (std::this_thread::get_id() != caller_)
            ++foreign;
        std::memcpy(row_.data(), picture_.Scanline(y), row_.size());
        return row_.data();
    }
    std::atomic<int> foreign{0};

private:
    TPXBitmap& picture_;
    std::vector<uint8_t> row_;
    std::thread::id caller_ = std::this_thread::get_id();
};

TEST_F(PngTest, RowsThatMoveAreReadOnTheCallingThreadWithBandsAsked)
{
    TPXBitmap picture(300, 400, px24RGB);
    FillGrain(picture);
    TPXBitmap file;
    // With a file threshold of 1000 the 300 by 400 bitmap is held in a file, as asserted next.
    file.SetFileThreshold(1000);
    ASSERT_TRUE(file.Allocate(300, 400, px24RGB));
    ASSERT_EQ(file.Location(), pxFile);
    for (int32_t y = 0; y < 400; ++y)
        std::memcpy(file.Scanline(y), picture.Scanline(y), size_t(picture.RowLen()));
    RowsOfPicture rows(picture);
    TPXBitmap virt;
    // The virtual bitmap asks the provider for each row instead of holding pixels.
    virt.SetVirtualProvider(&rows, 300, 400, px24RGB);
    PXSetPngParallelism(3, 1000);
    for (TPXBitmap* b : {&file, &virt}) {
        SCOPED_TRACE(b == &file ? "file" : "virtual");
        TIOParams w;
        w.SamplesPerPixel = 3;
        const auto png = Save(*b, w);
        TPXBitmap back;
        TIOParams r;
        ASSERT_FALSE(Load(png, back, r).aborted);
        EXPECT_EQ(MaxDifference(back, picture), 0);
    }
    PXSetPngParallelism(0);
    // No row of the virtual bitmap was fetched off the test's thread, though bands were asked for.
    EXPECT_EQ(rows.foreign.load(), 0);
}

}  // namespace

// The BMP reader: header kinds, bit depths, palettes, masks, RLE, alpha and damaged files.
#include <gtest/gtest.h>

#include "formats/bmpfilt.h"
#include "bmppnm_fixture.h"

namespace {

struct Decoded {
    TPXBitmap bitmap;
    TIOParams params;
    TPXMask mask;
    TestProgress progress;
    bool ok = false;
};

void Decode(Decoded& d, const std::vector<uint8_t>& file, bool native = false, bool ignoreAlpha = false,
            bool paramsOnly = false)
{
    d.params.NativePixelFormat = native;
    TMemoryStream s(file.data(), int64_t(file.size()));
    DecodeBMP(s, d.bitmap, 0, ignoreAlpha, &d.mask, false, paramsOnly, d.progress.record, d.params);
    d.ok = !d.progress.abort;
}

std::vector<uint8_t> Row(std::vector<uint8_t> bytes, size_t stride)
{
    bytes.resize(stride, 0);
    return bytes;
}

std::vector<uint8_t> Cat(std::initializer_list<std::vector<uint8_t>> parts)
{
    std::vector<uint8_t> r;
    for (const auto& p : parts)
        r.insert(r.end(), p.begin(), p.end());
    return r;
}

const auto kRedGreen = Palette4({{255, 0, 0}, {0, 255, 0}});

TEST(BmpRead, OneBitPalettes)
{
    // 5 x 2, bottom-up: the first file row is the bottom image row.
    BmpLayout s;
    s.width = 5;
    s.height = 2;
    s.bits = 1;
    s.pixels = Cat({Row({0xA8}, 4), Row({0x50}, 4)});  // bottom 10101, top 01010

    s.palette = Palette4({{0, 0, 0}, {255, 255, 255}});
    Decoded bw;
    Decode(bw, MakeBmp(s));
    ASSERT_TRUE(bw.ok);
    EXPECT_EQ(bw.bitmap.PixelFormat(), px1g);
    EXPECT_EQ(bw.bitmap.Scanline(1)[0] & 0xF8, 0xA8);  // unchanged
    EXPECT_EQ(bw.bitmap.Scanline(0)[0] & 0xF8, 0x50);
    EXPECT_EQ(bw.params.ColorMapCount(), 2);

    s.palette = Palette4({{255, 255, 255}, {0, 0, 0}});
    Decoded wb;
    Decode(wb, MakeBmp(s));
    ASSERT_TRUE(wb.ok);
    EXPECT_EQ(wb.bitmap.PixelFormat(), px1g);
    EXPECT_EQ(wb.bitmap.Scanline(1)[0] & 0xF8, 0x50);  // inverted: 1 is white
    EXPECT_FALSE(Bit(wb.bitmap, 0, 1));
    EXPECT_TRUE(Bit(wb.bitmap, 1, 1));

    s.palette = kRedGreen;
    Decoded colour;
    Decode(colour, MakeBmp(s));
    ASSERT_TRUE(colour.ok);
    ASSERT_EQ(colour.bitmap.PixelFormat(), px24RGB);
    EXPECT_EQ(RGBAt(colour.bitmap, 0, 1), (std::array<int, 3>{0, 255, 0}));  // bit 1: entry 1
    EXPECT_EQ(RGBAt(colour.bitmap, 1, 1), (std::array<int, 3>{255, 0, 0}));
    EXPECT_EQ(RGBAt(colour.bitmap, 0, 0), (std::array<int, 3>{255, 0, 0}));

    Decoded nativeColour;
    Decode(nativeColour, MakeBmp(s), true);
    EXPECT_EQ(nativeColour.bitmap.PixelFormat(), px1g);
    EXPECT_EQ(nativeColour.bitmap.Scanline(1)[0] & 0xF8, 0xA8);
}

struct PaletteCase {
    const char* name;
    uint16_t bits;
    uint32_t compression;
    std::vector<uint8_t> pixels;  // file rows, bottom row first
    std::vector<std::vector<int>> expected;  // indices, top row first
};

void PrintTo(const PaletteCase& c, std::ostream* os) { *os << c.name; }

class BmpIndexed : public ::testing::TestWithParam<PaletteCase> {};

TEST_P(BmpIndexed, DecodesIndicesInBothForms)
{
    const PaletteCase& c = GetParam();
    std::vector<std::array<uint8_t, 3>> pal;
    for (int i = 0; i < 16; ++i)
        pal.push_back({uint8_t(i * 16), uint8_t(i), uint8_t(255 - i)});
    BmpLayout s;
    s.height = int32_t(c.expected.size());
    s.width = int32_t(c.expected[0].size());
    s.bits = c.bits;
    s.compression = c.compression;
    s.colorsUsed = 16;
    s.palette = Palette4(pal);
    s.pixels = c.pixels;
    for (bool native : {false, true}) {
        Decoded d;
        Decode(d, MakeBmp(s), native);
        ASSERT_TRUE(d.ok) << c.name;
        EXPECT_EQ(d.params.BmpCompression, c.compression ? 1 : 0);
        EXPECT_EQ(d.params.BitsPerSample, c.bits);
        ASSERT_EQ(d.bitmap.PixelFormat(), native ? px8p : px24RGB) << c.name;
        if (native) {
            EXPECT_EQ(d.bitmap.PaletteLength(), c.bits == 8 ? 256 : 16);
        }
        for (int32_t y = 0; y < s.height; ++y) {
            for (int32_t x = 0; x < s.width; ++x) {
                const int want = c.expected[size_t(y)][size_t(x)];
                if (native) {
                    EXPECT_EQ(d.bitmap.Scanline(y)[x], want) << c.name << " " << x << "," << y;
                } else {
                    const auto& p = pal[size_t(want)];
                    EXPECT_EQ(RGBAt(d.bitmap, x, y), (std::array<int, 3>{p[0], p[1], p[2]}))
                        << c.name << " " << x << "," << y;
                }
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, BmpIndexed,
    ::testing::Values(
        PaletteCase{"pal4", 4, 0, Cat({Row({0x12, 0x30}, 4), Row({0xF0, 0x10}, 4)}), {{15, 0, 1}, {1, 2, 3}}},
        PaletteCase{"pal8", 8, 0, Cat({Row({1, 2, 3}, 4), Row({4, 5, 6}, 4)}), {{4, 5, 6}, {1, 2, 3}}},
        // Run, end of line, literal of 3 (padded), end of bitmap.
        PaletteCase{"rle8", 8, 1, {3, 7, 0, 0, 0, 3, 1, 2, 3, 0, 0, 1}, {{1, 2, 3}, {7, 7, 7}}},
        // A move of 2 right and one row up skips pixels: they keep index 0.
        PaletteCase{"rle8-delta", 8, 1, {1, 5, 0, 2, 1, 1, 1, 9, 0, 0, 0, 1}, {{0, 0, 9}, {5, 0, 0}}},
        // Pixels past the right edge are dropped, from runs and from literals (writers pad rows
        // to a multiple of 4 this way): the last column keeps its own pixel.
        PaletteCase{"rle8-overflow", 8, 1, {2, 4, 1, 6, 2, 9, 0, 0, 0, 4, 1, 2, 3, 8, 0, 1}, {{1, 2, 3}, {4, 4, 6}}},
        // RLE4 runs alternate the two nibbles; a literal of 3 takes two bytes, no pad.
        PaletteCase{"rle4", 4, 2, {4, 0x12, 0, 0, 0, 3, 0xAB, 0xC0, 0, 1}, {{10, 11, 12, 0}, {1, 2, 1, 2}}},
        PaletteCase{"rle4-overflow", 4, 2, {5, 0x34, 0, 1}, {{3, 4, 3}}}),
    [](const auto& info) {
        std::string n = info.param.name;
        for (auto& ch : n)
            if (ch == '-')
                ch = '_';
        return n;
    });

TEST(BmpRead, TopDownAndCoreHeader)
{
    BmpLayout s;
    s.width = 2;
    s.height = -2;
    s.bits = 8;
    s.colorsUsed = 4;
    s.palette = Palette4({{0, 0, 0}, {10, 0, 0}, {20, 0, 0}, {30, 0, 0}});
    s.pixels = Cat({Row({1, 2}, 4), Row({3, 0}, 4)});
    Decoded d;
    Decode(d, MakeBmp(s), true);
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.params.Height, 2);
    EXPECT_EQ(d.bitmap.Scanline(0)[0], 1);  // the first file row is the top
    EXPECT_EQ(d.bitmap.Scanline(1)[0], 3);

    BmpLayout core;
    core.headerSize = 12;
    core.width = 2;
    core.height = 1;
    core.bits = 4;
    for (int i = 0; i < 16; ++i)
        core.palette.insert(core.palette.end(), {uint8_t(i), 0, 0});  // 3-byte entries
    core.pixels = Row({0x5A}, 4);
    Decoded c;
    Decode(c, MakeBmp(core));
    ASSERT_TRUE(c.ok);
    EXPECT_EQ(c.params.BmpHeaderKind, bmpHeaderCore);
    EXPECT_EQ(c.params.ColorMapCount(), 16);
    EXPECT_EQ(c.params.DpiX, 300);
    EXPECT_EQ(RGBAt(c.bitmap, 0, 0), (std::array<int, 3>{0, 0, 5}));
    EXPECT_EQ(RGBAt(c.bitmap, 1, 0), (std::array<int, 3>{0, 0, 10}));
}

TEST(BmpRead, HeaderKindsResolutionAndColoursUsed)
{
    const std::pair<uint32_t, uint8_t> kinds[] = {{40, bmpHeaderInfo},  {56, bmpHeaderInfoRGBA}, {64, bmpHeaderOS2v2},
                                                  {108, bmpHeaderV4},   {124, bmpHeaderV5},      {48, bmpHeaderOther}};
    for (const auto& [size, kind] : kinds) {
        BmpLayout s;
        s.headerSize = size;
        s.width = 1;
        s.bits = 24;
        s.ppmX = 3780;  // 96.012 dpi
        s.ppmY = 0;     // none: the default
        s.pixels = Row({1, 2, 3}, 4);
        Decoded d;
        Decode(d, MakeBmp(s));
        ASSERT_TRUE(d.ok) << size;
        EXPECT_EQ(d.params.BmpHeaderKind, kind) << size;
        EXPECT_EQ(d.params.DpiX, 96);
        EXPECT_EQ(d.params.DpiY, 300);
        EXPECT_EQ(RGBAt(d.bitmap, 0, 0), (std::array<int, 3>{3, 2, 1})) << size;
    }

    // Colours used: 0 reads 2^bits entries, above 256 reads none.
    BmpLayout s;
    s.bits = 1;
    s.palette = Palette4({{0, 0, 0}, {255, 255, 255}});
    s.pixels = Row({0x80}, 4);
    s.colorsUsed = 0;
    Decoded all;
    Decode(all, MakeBmp(s));
    EXPECT_EQ(all.params.ColorMapCount(), 2);
    s.colorsUsed = 300;
    s.palette.clear();
    Decoded none;
    Decode(none, MakeBmp(s));
    EXPECT_TRUE(none.ok);
    EXPECT_EQ(none.params.ColorMapCount(), 0);
    EXPECT_TRUE(Bit(none.bitmap, 0, 0));
}

TEST(BmpRead, SixteenBitMasks)
{
    BmpLayout s;
    s.width = 2;
    s.bits = 16;
    s.pixels = {0x00, 0x7C, 0xFF, 0x03};  // 555: pure red, then green 31 + blue 31
    Decoded d;
    Decode(d, MakeBmp(s), true);  // ordinary masks give px24RGB even in native form
    ASSERT_TRUE(d.ok);
    ASSERT_EQ(d.bitmap.PixelFormat(), px24RGB);
    EXPECT_EQ(d.params.BitsPerSample, 5);
    EXPECT_EQ(RGBAt(d.bitmap, 0, 0), (std::array<int, 3>{248, 0, 0}));
    EXPECT_EQ(RGBAt(d.bitmap, 1, 0), (std::array<int, 3>{0, 248, 248}));

    s.compression = 3;
    s.trailingMasks = {0xF800, 0x07E0, 0x001F};
    s.pixels = {0xE0, 0x07, 0x1F, 0xF8};  // 565: pure green, then red + blue
    Decoded m;
    Decode(m, MakeBmp(s));
    ASSERT_TRUE(m.ok);
    EXPECT_EQ(RGBAt(m.bitmap, 0, 0), (std::array<int, 3>{0, 252, 0}));
    EXPECT_EQ(RGBAt(m.bitmap, 1, 0), (std::array<int, 3>{248, 0, 248}));

    s.trailingMasks = {0xFFFFFFFF, 0, 0};  // one all-ones mask: the word is a gray value
    s.pixels = {0x34, 0x12, 0xFF, 0xAB};
    Decoded g;
    Decode(g, MakeBmp(s), true);
    ASSERT_EQ(g.bitmap.PixelFormat(), px16g);
    EXPECT_EQ(g.bitmap.PixelWord(0, 0), 0x1234);
    EXPECT_EQ(g.bitmap.PixelWord(1, 0), 0xABFF);
}

TEST(BmpRead, ThirtyTwoBitAlpha)
{
    // Top-down, two rows with different alpha: each alpha value stays with its own pixel's row.
    BmpLayout s;
    s.width = 2;
    s.height = -2;
    s.bits = 32;
    s.pixels = {1, 2, 3, 10, 4, 5, 6, 20, 7, 8, 9, 30, 10, 11, 12, 40};
    Decoded d;
    Decode(d, MakeBmp(s));
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.params.SamplesPerPixel, 4);
    ASSERT_FALSE(d.mask.Empty());
    EXPECT_EQ(d.mask.Row(0)[0], 10);
    EXPECT_EQ(d.mask.Row(0)[1], 20);
    EXPECT_EQ(d.mask.Row(1)[0], 30);
    EXPECT_EQ(RGBAt(d.bitmap, 1, 1), (std::array<int, 3>{12, 11, 10}));

    Decoded ignored;
    Decode(ignored, MakeBmp(s), false, true);
    EXPECT_TRUE(ignored.mask.Empty());

    // Alpha bytes all 0: no alpha channel.
    for (size_t i = 3; i < s.pixels.size(); i += 4)
        s.pixels[i] = 0;
    Decoded zero;
    Decode(zero, MakeBmp(s));
    EXPECT_TRUE(zero.ok);
    EXPECT_TRUE(zero.mask.Empty());

    // A 40-byte header with bit fields has no alpha mask, whatever the top byte holds.
    s.pixels = {1, 2, 3, 10, 4, 5, 6, 20, 7, 8, 9, 30, 10, 11, 12, 40};
    s.compression = 3;
    s.trailingMasks = {0x00FF0000, 0x0000FF00, 0x000000FF};
    Decoded bf;
    Decode(bf, MakeBmp(s));
    EXPECT_TRUE(bf.ok);
    EXPECT_TRUE(bf.mask.Empty());

    // A 56-byte header carries all four masks: here 10-bit channels and 2-bit alpha.
    BmpLayout wide;
    wide.headerSize = 56;
    wide.bits = 32;
    wide.compression = 3;
    wide.headerMasks = {0x3FF00000, 0x000FFC00, 0x000003FF, 0xC0000000};
    wide.pixels = {0xFF, 0x03, 0xF0, 0x7F};  // blue 1023, green 0, red 1023, alpha 1 of 3
    Decoded w;
    Decode(w, MakeBmp(wide));
    ASSERT_TRUE(w.ok);
    EXPECT_EQ(RGBAt(w.bitmap, 0, 0), (std::array<int, 3>{255, 0, 255}));
    ASSERT_FALSE(w.mask.Empty());
    EXPECT_EQ(w.mask.Row(0)[0], 64);
}

TEST(BmpRead, ParamsOnlyAllocatesNothing)
{
    BmpLayout s;
    s.width = 3;
    s.height = 2;
    s.pixels = std::vector<uint8_t>(24, 0);
    Decoded d;
    Decode(d, MakeBmp(s), false, false, true);
    EXPECT_TRUE(d.ok);
    EXPECT_EQ(d.params.Width, 3);
    EXPECT_EQ(d.params.Height, 2);
    EXPECT_EQ(d.params.ImageCount, 1);
    EXPECT_TRUE(d.bitmap.IsEmpty());
}

TEST(BmpRead, DamagedFilesFailCleanly)
{
    BmpLayout good;
    good.width = 2;
    good.height = 3;
    good.pixels = std::vector<uint8_t>(24, 0x40);
    const auto file = MakeBmp(good);

    auto badType = file;
    badType[0] = 'X';
    auto hugeHeader = file;
    WriteLE32(hugeHeader.data() + 14, 100000);
    auto bits64 = file;
    WriteLE16(bits64.data() + 28, 64);
    // 100000 x 100000 pixels promised by a file of a few bytes.
    auto bomb = file;
    WriteLE32(bomb.data() + 18, 100000);
    WriteLE32(bomb.data() + 22, 100000);
    auto noRows = file;
    noRows.resize(54);
    // No bits per pixel (nothing to decode) and a billion rows: refused before any allocation.
    auto zeroBits = file;
    WriteLE16(zeroBits.data() + 28, 0);
    WriteLE32(zeroBits.data() + 22, 1000000000);
    for (const auto& bad : {badType, hugeHeader, bits64, bomb, noRows, zeroBits}) {
        Decoded d;
        Decode(d, bad);
        EXPECT_FALSE(d.ok);
        EXPECT_LE(int64_t(d.bitmap.Width()) * d.bitmap.Height(), 6);
    }

    // Truncated after the first file row (the bottom one): it stays, the rest is black.
    auto shortFile = file;
    shortFile.resize(54 + 8 + 3);
    Decoded d;
    Decode(d, shortFile);
    EXPECT_FALSE(d.ok);
    ASSERT_EQ(d.bitmap.Height(), 3);
    EXPECT_EQ(RGBAt(d.bitmap, 1, 2), (std::array<int, 3>{0x40, 0x40, 0x40}));
    EXPECT_EQ(RGBAt(d.bitmap, 0, 0), (std::array<int, 3>{0, 0, 0}));

    // A last row without its padding is complete.
    auto unpadded = file;
    unpadded.resize(unpadded.size() - 2);
    Decoded u;
    Decode(u, unpadded);
    EXPECT_TRUE(u.ok);

    // RLE codes that stop before the last row are truncated; an unknown compression is refused.
    BmpLayout rle;
    rle.width = 2;
    rle.height = 3;
    rle.bits = 8;
    rle.compression = 1;
    rle.palette = Palette4({{0, 0, 0}, {9, 9, 9}});
    rle.colorsUsed = 2;
    rle.pixels = {2, 1, 0, 0};
    Decoded r;
    Decode(r, MakeBmp(rle));
    EXPECT_FALSE(r.ok);
    rle.compression = 7;
    Decoded unknown;
    Decode(unknown, MakeBmp(rle));
    EXPECT_FALSE(unknown.ok);
}

}  // namespace

// Large uncompressed files are read in blocks of many rows: the pixels are those of the file in
// both row orders, the stream stops right after the pixel data (a container's next bytes stay
// unread), and a file cut in the middle of a block keeps every whole row before the cut.
TEST(BmpRead, BlocksOfRowsMatchTheFile)
{
    for (const bool topDown : {false, true}) {
        SCOPED_TRACE(topDown ? "top-down" : "bottom-up");
        BmpLayout big;
        big.width = 1283;  // rows of 3849 bytes and 3 of padding
        big.height = topDown ? -1200 : 1200;
        const size_t stride = 3852;
        big.pixels.resize(stride * 1200);
        uint32_t seed = 3;
        for (auto& b : big.pixels) {
            seed = seed * 1664525u + 1013904223u;
            b = uint8_t(seed >> 24);
        }
        auto file = MakeBmp(big);
        const size_t pixelsEnd = file.size();
        file.insert(file.end(), {'n', 'e', 'x', 't'});
        const auto rowOk = [&](TPXBitmap& b, int32_t fileRow) {
            const int32_t y = topDown ? fileRow : 1199 - fileRow;
            return std::memcmp(b.Scanline(y), big.pixels.data() + size_t(fileRow) * stride, 1283 * 3) == 0;
        };
        {
            Decoded d;
            d.params.NativePixelFormat = false;
            TMemoryStream s(file.data(), int64_t(file.size()));
            DecodeBMP(s, d.bitmap, 0, false, &d.mask, false, false, d.progress.record, d.params);
            EXPECT_FALSE(d.progress.abort);
            EXPECT_EQ(s.Position(), int64_t(pixelsEnd));
            for (int32_t r = 0; r < 1200; ++r)
                ASSERT_TRUE(rowOk(d.bitmap, r)) << "file row " << r;
        }
        auto cut = file;
        cut.resize(pixelsEnd - stride * 1000 - 100);  // inside file row 199
        Decoded d;
        Decode(d, cut);
        EXPECT_FALSE(d.ok);
        for (int32_t r = 0; r < 199; ++r)
            ASSERT_TRUE(rowOk(d.bitmap, r)) << "file row " << r;
    }
}

// Pixel-format conversion: every source format into every target, the 1-bit methods, the gray
// display range, lossless round trips, RestrictPixelFormat and conversions in each location.
#include <cmath>
#include <cstring>

#include "bitmap/pxcolorspace.h"
#include "bitmap/pxconvert.h"
#include "bitmap_fixture.h"
#include "platform/pxdib.h"

namespace {

struct PairCase {
    TPXPixelFormat from;
    std::vector<uint8_t> pixel;  // the source pixel's bytes
    TPXPixelFormat to;
    std::vector<uint8_t> expected;  // the converted pixel's bytes
};

// Colour sources hold (r 200, g 100, b 50) in their own encoding, gray sources 128 (px32f 0.5,
// px1g white), the Lab source (136, 30, 45), which is (191, 105, 49) in RGB. Expected values
// were worked out from the documented formulas independently of the code.
const std::vector<PairCase>& PairCases()
{
    static const std::vector<PairCase> cases = {
    {px24RGB, {50, 100, 200}, px8g, {117}},
    {px24RGB, {50, 100, 200}, px16g, {232, 117}},
    {px24RGB, {50, 100, 200}, px32f, {6, 57, 236, 62}},
    {px24RGB, {50, 100, 200}, pxCMYK, {255, 127, 63, 200}},
    {px24RGB, {50, 100, 200}, pxRGB48, {200, 200, 100, 100, 50, 50}},
    {px24RGB, {50, 100, 200}, pxCIELab, {136, 36, 45}},
    {px24RGB, {50, 100, 200}, px32RGB, {50, 100, 200, 255}},
    {px32RGB, {50, 100, 200, 7}, px8g, {117}},
    {px32RGB, {50, 100, 200, 7}, px16g, {232, 117}},
    {px32RGB, {50, 100, 200, 7}, px24RGB, {50, 100, 200}},
    {px32RGB, {50, 100, 200, 7}, px32f, {6, 57, 236, 62}},
    {px32RGB, {50, 100, 200, 7}, pxCMYK, {255, 127, 63, 200}},
    {px32RGB, {50, 100, 200, 7}, pxRGB48, {200, 200, 100, 100, 50, 50}},
    {px32RGB, {50, 100, 200, 7}, pxCIELab, {136, 36, 45}},
    {pxCMYK, {255, 128, 64, 200}, px8g, {117}},
    {pxCMYK, {255, 128, 64, 200}, px16g, {232, 117}},
    {pxCMYK, {255, 128, 64, 200}, px24RGB, {50, 100, 200}},
    {pxCMYK, {255, 128, 64, 200}, px32f, {6, 57, 236, 62}},
    {pxCMYK, {255, 128, 64, 200}, pxRGB48, {200, 200, 100, 100, 50, 50}},
    {pxCMYK, {255, 128, 64, 200}, pxCIELab, {136, 36, 45}},
    {pxCMYK, {255, 128, 64, 200}, px32RGB, {50, 100, 200, 255}},
    {pxRGB48, {200, 200, 100, 100, 50, 50}, px8g, {117}},
    {pxRGB48, {200, 200, 100, 100, 50, 50}, px16g, {232, 117}},
    {pxRGB48, {200, 200, 100, 100, 50, 50}, px24RGB, {50, 100, 200}},
    {pxRGB48, {200, 200, 100, 100, 50, 50}, px32f, {63, 37, 237, 62}},
    {pxRGB48, {200, 200, 100, 100, 50, 50}, pxCMYK, {255, 127, 63, 200}},
    {pxRGB48, {200, 200, 100, 100, 50, 50}, pxCIELab, {136, 36, 45}},
    {pxRGB48, {200, 200, 100, 100, 50, 50}, px32RGB, {50, 100, 200, 255}},
    {px8p, {5}, px8g, {117}},
    {px8p, {5}, px16g, {232, 117}},
    {px8p, {5}, px24RGB, {50, 100, 200}},
    {px8p, {5}, px32f, {6, 57, 236, 62}},
    {px8p, {5}, pxCMYK, {255, 127, 63, 200}},
    {px8p, {5}, pxRGB48, {200, 200, 100, 100, 50, 50}},
    {px8p, {5}, pxCIELab, {136, 36, 45}},
    {px8p, {5}, px32RGB, {50, 100, 200, 255}},
    {px16g, {128, 128}, px8g, {128}},
    {px32f, {0, 0, 0, 63}, px8g, {127}},
    {px1g, {128}, px8g, {255}},
    {px8g, {128}, px16g, {128, 128}},
    {px32f, {0, 0, 0, 63}, px16g, {255, 127}},
    {px1g, {128}, px16g, {255, 255}},
    {px8g, {128}, px24RGB, {128, 128, 128}},
    {px16g, {128, 128}, px24RGB, {128, 128, 128}},
    {px32f, {0, 0, 0, 63}, px24RGB, {127, 127, 127}},
    {px1g, {128}, px24RGB, {255, 255, 255}},
    {px8g, {128}, px32f, {129, 128, 0, 63}},
    {px16g, {128, 128}, px32f, {129, 128, 0, 63}},
    {px1g, {128}, px32f, {0, 0, 128, 63}},
    {px8g, {128}, pxCMYK, {255, 255, 255, 128}},
    {px16g, {128, 128}, pxCMYK, {255, 255, 255, 128}},
    {px32f, {0, 0, 0, 63}, pxCMYK, {255, 255, 255, 127}},
    {px1g, {128}, pxCMYK, {255, 255, 255, 255}},
    {px8g, {128}, pxRGB48, {128, 128, 128, 128, 128, 128}},
    {px16g, {128, 128}, pxRGB48, {128, 128, 128, 128, 128, 128}},
    {px32f, {0, 0, 0, 63}, pxRGB48, {255, 127, 255, 127, 255, 127}},
    {px1g, {128}, pxRGB48, {255, 255, 255, 255, 255, 255}},
    {px8g, {128}, pxCIELab, {136, 0, 0}},
    {px16g, {128, 128}, pxCIELab, {136, 0, 0}},
    {px32f, {0, 0, 0, 63}, pxCIELab, {135, 0, 0}},
    {px1g, {128}, pxCIELab, {254, 0, 0}},
    {px8g, {128}, px32RGB, {128, 128, 128, 255}},
    {px16g, {128, 128}, px32RGB, {128, 128, 128, 255}},
    {px32f, {0, 0, 0, 63}, px32RGB, {127, 127, 127, 255}},
    {px1g, {128}, px32RGB, {255, 255, 255, 255}},
    {pxCIELab, {136, 30, 45}, px8g, {118}},
    {pxCIELab, {136, 30, 45}, px16g, {127, 119}},
    {pxCIELab, {136, 30, 45}, px24RGB, {49, 105, 191}},
    {pxCIELab, {136, 30, 45}, px32f, {128, 106, 239, 62}},
    {pxCIELab, {136, 30, 45}, pxCMYK, {255, 140, 65, 191}},
    {pxCIELab, {136, 30, 45}, pxRGB48, {191, 191, 105, 105, 49, 49}},
    {pxCIELab, {136, 30, 45}, px32RGB, {49, 105, 191, 255}},
    };
    return cases;
}

// Black in each format, as bytes of one pixel.
std::vector<uint8_t> BlackPixel(TPXPixelFormat f)
{
    switch (f) {
    case pxCMYK: return {255, 255, 255, 0};
    case px32RGB: return {0, 0, 0, 7};
    default: return std::vector<uint8_t>(size_t(PixelFormatBits(f) + 7) / 8, 0);
    }
}

// A 2 x 1 bitmap: the given pixel, then black. px8p gets index 5 = (200, 100, 50).
std::unique_ptr<TPXBitmap> TwoPixels(TPXPixelFormat f, const std::vector<uint8_t>& pixel, bool inFile)
{
    auto b = std::make_unique<TPXBitmap>();
    if (inFile)
        b->SetFileThreshold(0);
    // ASSERT_TRUE cannot be used here because gtest's fatal assertions need a void function, so a
    // failed Allocate is reported and the writes below still run.
    EXPECT_TRUE(b->Allocate(2, 1, f));
    uint8_t* row = b->Scanline(0);
    // Zeroing the whole row first also clears padding bytes and, for px1g, the second pixel's bit,
    // so that pixel is black.
    std::memset(row, 0, size_t(b->RowLen()));
    // For px1g one byte holds both pixels; the source byte is written as is, so 0x80 makes the
    // first pixel white and leaves the second pixel's bit zero.
    if (f == px1g) {
        row[0] = pixel[0];
    } else {
        // n is the byte size of one pixel; the first n bytes get the source pixel and the next n
        // bytes that format's black.
        const size_t n = size_t(PixelFormatBits(f) / 8);
        std::memcpy(row, pixel.data(), n);
        const auto black = BlackPixel(f);
        std::memcpy(row + n, black.data(), n);
    }
    // Only index 5 is set. The black second pixel is index 0, which the black checks expect to
    // read as black without being set here.
    if (f == px8p)
        b->Palette()[5] = CreateRGB(200, 100, 50);
    b->UnmapAll();
    return b;
}

// The bool parameter picks the storage: false leaves the default, true calls SetFileThreshold(0)
// in TwoPixels. The name generator below turns these into Memory and File.
class PairTest : public BitmapTest, public ::testing::WithParamInterface<bool> {};

TEST_P(PairTest, EverySourceIntoEveryTarget)
{
    for (const auto& c : PairCases()) {
        SCOPED_TRACE(std::string(PixelFormatName(c.from)) + " -> " + PixelFormatName(c.to));
        // A fresh bitmap for each row, so no conversion starts from the result of another.
        auto b = TwoPixels(c.from, c.pixel, GetParam());
        b->SetPixelFormat(c.to);
        ASSERT_EQ(b->PixelFormat(), c.to);
        ASSERT_EQ(b->Width(), 2);
        const uint8_t* row = b->Scanline(0);
        // Only the first pixel's bytes are compared, since the second pixel's bytes differ by
        // format; it is checked through PixelColor instead.
        EXPECT_EQ(std::vector<uint8_t>(row, row + c.expected.size()), c.expected);
        // The black pixel stays black whatever the encoding.
        EXPECT_EQ(b->PixelColor(1, 0), TRGB{});
    }
}

// Every format into px1g (both methods) and into px8p.
TEST_P(PairTest, EverySourceIntoOneBitAndPalette)
{
    struct Source {
        TPXPixelFormat f;
        std::vector<uint8_t> pixel;
        TRGB paletteColour;  // what px8p must show for the first pixel
    };
    // The float 0.5 is copied into bytes in host order rather than written out by hand as in the
    // table.
    float half = 0.5f;
    std::vector<uint8_t> halfBytes(4);
    std::memcpy(halfBytes.data(), &half, 4);
    const std::vector<Source> sources = {
        {px1g, {0x80}, CreateRGB(255, 255, 255)},
        {px8p, {5}, CreateRGB(200, 100, 50)},
        {px8g, {128}, CreateRGB(128, 128, 128)},
        {px16g, {0x80, 0x80}, CreateRGB(128, 128, 128)},
        {px24RGB, {50, 100, 200}, CreateRGB(200, 100, 50)},
        {px32f, halfBytes, CreateRGB(127, 127, 127)},
        {pxCMYK, {255, 128, 64, 200}, CreateRGB(200, 100, 50)},
        {pxRGB48, {0xC8, 0xC8, 0x64, 0x64, 0x32, 0x32}, CreateRGB(200, 100, 50)},
        {pxCIELab, {136, 30, 45}, CreateRGB(191, 105, 49)},
        {px32RGB, {50, 100, 200, 7}, CreateRGB(200, 100, 50)},
    };
    for (const auto& s : sources) {
        SCOPED_TRACE(PixelFormatName(s.f));
        for (uint8_t mode : {uint8_t(0), uint8_t(1)}) {
            // This continue only skips the 1-bit conversion, so a px1g source still reaches the
            // palette test below.
            if (s.f == px1g)
                continue;
            auto b = TwoPixels(s.f, s.pixel, GetParam());
            b->SetDitherMode(mode);
            b->SetPixelFormat(px1g);
            // The mask 0xC0 keeps the bits of the two pixels, most significant first: bit 7 (first
            // pixel) must be set and bit 6 (the black second pixel) clear.
            ASSERT_EQ(b->PixelFormat(), px1g);
            // Ordered: matrix entry 0 at (0, 0) is below any non-zero value. Threshold: the mean
            // is half the colour's gray, so the colour is white and black stays black.
            EXPECT_EQ(b->Scanline(0)[0] & 0xC0, 0x80) << "mode " << int(mode);
        }
        if (s.f == px8p)
            continue;
        auto b = TwoPixels(s.f, s.pixel, GetParam());
        b->SetPixelFormat(px8p);
        ASSERT_EQ(b->PixelFormat(), px8p);
        // The palette length is 256 whatever the source format, including px1g.
        ASSERT_EQ(b->PaletteLength(), 256);
        EXPECT_EQ(b->PaletteColor(b->Scanline(0)[0]), s.paletteColour);
        EXPECT_EQ(b->PaletteColor(b->Scanline(0)[1]), TRGB{});
    }
}

INSTANTIATE_TEST_SUITE_P(Locations, PairTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? std::string("File") : std::string("Memory"); });

using ConvertTest = BitmapTest;

TEST_F(ConvertTest, DocumentedValues)
{
    // White and the three primaries, one per pixel, so each gray weight shows up on its own.
    TPXBitmap b(4, 1, px24RGB);
    b.SetPixelRGB(0, 0, CreateRGB(255, 255, 255));
    b.SetPixelRGB(1, 0, CreateRGB(255, 0, 0));
    b.SetPixelRGB(2, 0, CreateRGB(0, 255, 0));
    b.SetPixelRGB(3, 0, CreateRGB(0, 0, 255));
    TPXBitmap g(4, 1, px8g);
    // ConvertPixels takes the destination first and the source second; both are 4 x 1.
    ConvertPixels(&g, &b);
    EXPECT_EQ(g.PixelByte(0, 0), 255);
    EXPECT_EQ(g.PixelByte(1, 0), 53);
    EXPECT_EQ(g.PixelByte(2, 0), 181);
    EXPECT_EQ(g.PixelByte(3, 0), 20);
    TPXBitmap w16(4, 1, px16g), wf(4, 1, px32f);
    ConvertPixels(&w16, &b);
    ConvertPixels(&wf, &b);
    EXPECT_EQ(w16.PixelWord(0, 0), 65535);
    // White reaches the top of each range: 65535 in 16 bits, 1.0 as float.
    EXPECT_EQ(wf.PixelFloat(0, 0), 1.0f);
    // The source of ConvertPixels is never changed, even for pairs that go via px24RGB.
    EXPECT_EQ(b.PixelFormat(), px24RGB);

    TPXBitmap g8(1, 1, px8g);
    g8.SetPixelByte(0, 0, 128);
    g8.SetPixelFormat(px16g);
    // 32896 is 0x8080, the byte 128 in both halves; converting back gives 128 again.
    EXPECT_EQ(g8.PixelWord(0, 0), 32896);
    g8.SetPixelFormat(px8g);
    EXPECT_EQ(g8.PixelByte(0, 0), 128);

    // No clamping: 1.5 * 255 = 382 keeps its low byte.
    TPXBitmap f(1, 1, px32f);
    // 1.5 * 255 = 382.5, truncated to 382 = 0x17E, whose low byte 0x7E is 126.
    f.SetPixelFloat(0, 0, 1.5f);
    f.SetPixelFormat(px8g);
    EXPECT_EQ(f.PixelByte(0, 0), 126);
}

TEST_F(ConvertTest, GrayWeightsAreReadFromTheSettings)
{
    // With all weight on red, gray equals the red byte: 77 * 100 / 100 = 77, whatever green and
    // blue hold.
    PXGlobalSettings().GrayWeightRed = 100;
    PXGlobalSettings().GrayWeightGreen = 0;
    PXGlobalSettings().GrayWeightBlue = 0;
    TPXBitmap b(1, 1, px24RGB);
    b.SetPixelRGB(0, 0, CreateRGB(77, 200, 10));
    b.SetPixelFormat(px8g);
    EXPECT_EQ(b.PixelByte(0, 0), 77);
    // Weights whose sums leave 16 bits take the general path.
    PXGlobalSettings().GrayWeightRed = 300;
    PXGlobalSettings().GrayWeightGreen = 0;
    TPXBitmap c(1, 1, px24RGB);
    c.SetPixelRGB(0, 0, CreateRGB(100, 0, 0));
    c.SetPixelFormat(px8g);
    EXPECT_EQ(c.PixelByte(0, 0), 300 % 256);
}

TEST_F(ConvertTest, OrderedDitherOfMidGrayFollowsTheMatrix)
{
    // The matrix the ordered method is expected to follow; mid gray comes out white where the
    // entry is below 32.
    static const int M[8][8] = {
        {0, 32, 8, 40, 2, 34, 10, 42},   {48, 16, 56, 24, 50, 18, 58, 26}, {12, 44, 4, 36, 14, 46, 6, 38},
        {60, 28, 52, 20, 62, 30, 54, 22}, {3, 35, 11, 43, 1, 33, 9, 41},   {51, 19, 59, 27, 49, 17, 57, 25},
        {15, 47, 7, 39, 13, 45, 5, 37},  {63, 31, 55, 23, 61, 29, 53, 21},
    };
    for (TPXPixelFormat f : {px8g, px16g}) {
        TPXBitmap b(16, 16, f);
        // Fill takes a raw value in the bitmap's encoding: 128 in px8g and 32896 (0x8080) in px16g
        // are the same mid gray.
        b.Fill(f == px8g ? 128 : 32896);
        b.SetDitherMode(0);
        b.SetPixelFormat(px1g);
        int set = 0;
        for (int y = 0; y < 16; ++y)
            for (int x = 0; x < 16; ++x) {
                const bool white = b.PixelColor(x, y).r == 255;
                // The lookup is M[x % 8][y % 8], column index first; a 16 x 16 image repeats each
                // 8 x 8 tile four times.
                EXPECT_EQ(white, M[x % 8][y % 8] < 32) << x << "," << y;
                set += white;
            }
        // Four tiles with 32 white pixels each: 4 * 32 = 128.
        EXPECT_EQ(set, 128);  // 32 of every 64
    }
}

TEST_F(ConvertTest, MeanThresholdSplitsHalfBlackHalfWhite)
{
    TPXBitmap b(6, 3, px8g);
    // The left three columns are 0 and the right three 255, so the mean is 127.5 and each side
    // stays as it was.
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 6; ++x)
            b.SetPixelByte(x, y, x < 3 ? 0 : 255);
    // The copy keeps the px8g source for the explicit-threshold call after b itself becomes px1g.
    TPXBitmap copy(&b);
    b.SetPixelFormat(px1g);  // dither mode 1 is the default
    // 0x1C is 00011100 with bits from the most significant: pixels 0 to 2 black, 3 to 5 white, two
    // padding bits zero.
    for (int y = 0; y < 3; ++y)
        EXPECT_EQ(b.Scanline(y)[0], 0x1C);  // 000111, then zero bits
    // An explicit threshold above white makes everything black; px1g sources are copied.
    TPXBitmap one(6, 3, px1g);
    // 256 lies above every byte value, so even the 255 pixels come out black in the preallocated 6
    // x 3 destination.
    ThresholdToMonochrome(&copy, &one, 256);
    EXPECT_EQ(one.Scanline(1)[0], 0);
    TPXBitmap again;
    // again starts empty and ends up px1g with the same bits as b, whose px1g pixels are copied
    // whatever the threshold.
    ThresholdToMonochrome(&b, &again, -1);
    EXPECT_EQ(again.PixelFormat(), px1g);
    EXPECT_EQ(again.Scanline(2)[0], 0x1C);
}

TEST_F(ConvertTest, OtherDitherModesLeaveTheBitsAlone)
{
    TPXBitmap src(8, 1, px8g);
    src.Fill(255);
    TPXBitmap dst(8, 1, px1g);
    dst.Fill(0);
    // Mode 7 is neither 0 (ordered) nor 1 (mean threshold): the all-white source would set bits
    // under either, yet the zeroed destination keeps all eight bits clear.
    dst.SetDitherMode(7);
    ConvertPixels(&dst, &src);
    EXPECT_EQ(dst.Scanline(0)[0], 0);
}

TEST_F(ConvertTest, DisplayRangeMapsGrayIntoTheWindow)
{
    TPXBitmap b(5, 1, px16g);
    // One value below the window, its two ends, its midpoint and one far above it.
    const uint16_t v[5] = {0, 1000, 1500, 2000, 60000};
    for (int x = 0; x < 5; ++x)
        b.SetPixelWord(x, 0, v[x]);
    b.DisplayRangeMin = 1000;
    b.DisplayRangeMax = 2000;
    // 1500 maps to (1500 - 1000) * 255 / (2000 - 1000) = 127.5, rounded half up to 128; 2000 gives
    // exactly 255.
    b.SetPixelFormat(px24RGB);
    // 0 at or below the minimum, 255 above the maximum, linear between, rounded half up.
    EXPECT_EQ(b.PixelRGB(0, 0), CreateRGB(0, 0, 0));
    EXPECT_EQ(b.PixelRGB(1, 0), CreateRGB(0, 0, 0));
    EXPECT_EQ(b.PixelRGB(2, 0), CreateRGB(128, 128, 128));
    EXPECT_EQ(b.PixelRGB(3, 0), CreateRGB(255, 255, 255));
    EXPECT_EQ(b.PixelRGB(4, 0), CreateRGB(255, 255, 255));
    // Both bounds are back to zero after the conversion.
    EXPECT_EQ(b.DisplayRangeMin, 0.0);
    EXPECT_EQ(b.DisplayRangeMax, 0.0);

    TPXBitmap g(2, 1, px8g);
    g.SetPixelByte(0, 0, 10);
    g.SetPixelByte(1, 0, 20);
    // The same window on px8g: the lower bound 10 becomes 0 and the upper bound 20 becomes 255.
    g.DisplayRangeMin = 10;
    g.DisplayRangeMax = 20;
    g.SetPixelFormat(px24RGB);
    EXPECT_EQ(g.PixelRGB(0, 0).r, 0);
    EXPECT_EQ(g.PixelRGB(1, 0).r, 255);
}

TEST_F(ConvertTest, LosslessRoundTrips)
{
    // Both rows cover all 256 byte values, one ascending and one descending.
    TPXBitmap g(256, 2, px8g);
    for (int x = 0; x < 256; ++x) {
        g.SetPixelByte(x, 0, uint8_t(x));
        g.SetPixelByte(x, 1, uint8_t(255 - x));
    }
    // g2 is a copy, so g keeps the original bytes to compare against.
    TPXBitmap g2(&g);
    g2.SetPixelFormat(px16g);
    g2.SetPixelFormat(px8g);
    for (int y = 0; y < 2; ++y)
        EXPECT_EQ(0, std::memcmp(g.Scanline(y), g2.Scanline(y), 256));

    // 97 pixels of 3 bytes make 291-byte rows, an odd width for the row loops.
    TPXBitmap c(97, 3, px24RGB);
    FillPattern(c, 3);
    for (TPXPixelFormat via : {pxRGB48, px32RGB}) {
        TPXBitmap c2(&c);
        c2.SetPixelFormat(via);
        c2.SetPixelFormat(px24RGB);
        for (int y = 0; y < 3; ++y)
            EXPECT_EQ(0, std::memcmp(c.Scanline(y), c2.Scanline(y), 97 * 3)) << PixelFormatName(via);
    }

    // 21 pixels per row fill two bytes and five bits of a third; the check goes through
    // PixelColor, so the padding bits do not count.
    TPXBitmap m(21, 3, px1g);
    FillPattern(m, 9);
    TPXBitmap m2(&m);
    m2.SetPixelFormat(px8g);
    // The return trip uses the mean threshold explicitly rather than relying on the default.
    m2.SetDitherMode(1);
    m2.SetPixelFormat(px1g);
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 21; ++x)
            EXPECT_EQ(m.PixelColor(x, y), m2.PixelColor(x, y)) << x << "," << y;
}

// Large destinations take other row loops; rows of an odd width start at every alignment.
TEST_F(ConvertTest, LargeImagesGiveTheSameBytes)
{
    TPXBitmap g(2001, 1500, px8g);
    FillPattern(g, 5);
    TPXBitmap rgb(2001, 1500, px24RGB);
    // Each gray byte must appear unchanged in all three colour bytes of the same pixel.
    ConvertPixels(&rgb, &g);
    for (int32_t y = 0; y < g.Height(); ++y) {
        const uint8_t* s = g.Scanline(y);
        const uint8_t* d = rgb.Scanline(y);
        for (int32_t x = 0; x < g.Width(); ++x)
            for (int k = 0; k < 3; ++k)
                ASSERT_EQ(d[3 * x + k], s[x]) << x << "," << y;
    }
    // rgb is refilled with another pattern and used as the source; each px32RGB pixel must copy
    // the three colour bytes and set the fourth to 255.
    FillPattern(rgb, 11);
    TPXBitmap argb(2001, 1500, px32RGB);
    ConvertPixels(&argb, &rgb);
    for (int32_t y = 0; y < rgb.Height(); ++y) {
        const uint8_t* s = rgb.Scanline(y);
        const uint8_t* d = argb.Scanline(y);
        for (int32_t x = 0; x < rgb.Width(); ++x)
            ASSERT_TRUE(d[4 * x] == s[3 * x] && d[4 * x + 1] == s[3 * x + 1] && d[4 * x + 2] == s[3 * x + 2] &&
                        d[4 * x + 3] == 255)
                << x << "," << y;
    }
}

TEST_F(ConvertTest, ConversionDropsTheAlphaChannelAndKeepsSizes)
{
    TPXBitmap b(3, 2, px24RGB);
    b.Fill(0x102030);
    // AlphaChannel() gives the bitmap an alpha plane, so there is one for the conversion to drop.
    b.AlphaChannel()->Fill(9);
    b.SetPixelFormat(px8g);
    EXPECT_EQ(b.AlphaChannelIfPresent(), nullptr);
    EXPECT_EQ(b.Width(), 3);
    EXPECT_EQ(b.Height(), 2);
    // Sizes that differ leave the destination alone.
    TPXBitmap d(4, 2, px24RGB);
    d.Fill(0);
    ConvertPixels(&d, &b);
    EXPECT_TRUE(d.IsAllZero());
}

TEST_F(ConvertTest, PaletteCountGoesToTheQuantizer)
{
    TPXBitmap b(64, 4, px24RGB);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 64; ++x)
            b.SetPixelRGB(x, y, CreateRGB(uint8_t(x * 4), uint8_t(y * 60), uint8_t(255 - x * 4)));
    // The palette count set before SetPixelFormat limits every index to 0..15.
    b.SetPaletteUsed(16);
    b.SetPixelFormat(px8p);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 64; ++x)
            EXPECT_LT(b.PixelByte(x, y), 16);
}

TEST_F(ConvertTest, RestrictPixelFormatWalksThePreferences)
{
    TPXBitmap b(2, 2, px16g);
    b.Fill(1000);
    // With conversion not allowed, a px16g bitmap outside the mask is left as it is and false is
    // returned.
    EXPECT_FALSE(RestrictPixelFormat(&b, PXFormatBit(px8g) | PXFormatBit(px24RGB), false));
    EXPECT_EQ(b.PixelFormat(), px16g);
    // With conversion allowed, px8g is chosen over px24RGB for a gray source.
    EXPECT_TRUE(RestrictPixelFormat(&b, PXFormatBit(px8g) | PXFormatBit(px24RGB), true));
    EXPECT_EQ(b.PixelFormat(), px8g);
    // A zero mask returns true.
    EXPECT_TRUE(RestrictPixelFormat(&b, 0, true));
    // A format already in the mask returns true even without conversion.
    EXPECT_TRUE(RestrictPixelFormat(&b, PXFormatBit(px8g), false));
    // Not in the preference list: the highest allowed ordinal wins.
    EXPECT_TRUE(RestrictPixelFormat(&b, PXFormatBit(px1g) | PXFormatBit(px8p), true));
    EXPECT_EQ(b.PixelFormat(), px8p);
    TPXBitmap c(2, 2, px24RGB);
    // From px24RGB the choice is pxCIELab, not px8g.
    EXPECT_TRUE(RestrictPixelFormat(&c, PXFormatBit(px8g) | PXFormatBit(pxCIELab), true));
    EXPECT_EQ(c.PixelFormat(), pxCIELab);
    // A mask with only bit 14 set returns false even when conversion is allowed.
    EXPECT_FALSE(RestrictPixelFormat(&c, 1u << 14, true));
}

TEST_F(ConvertTest, PlatformBitmapLocationConverts)
{
    TPXBitmap b(9, 3, px24RGB);
    // pxTBitmap keeps the pixels in a platform bitmap, reached through VCLBitmap().
    b.SetLocation(pxTBitmap);
    ASSERT_EQ(b.Location(), pxTBitmap);
    b.Fill(0xFFFFFF);
    // One black pixel among 26 white ones: the mean is about 245.6, so under the default mean
    // threshold the black pixel stays black and the white ones stay white.
    b.SetPixelRGB(0, 0, CreateRGB(0, 0, 0));
    b.SetPixelFormat(px8g);
    EXPECT_EQ(b.PixelFormat(), px8g);
    EXPECT_EQ(b.Location(), pxTBitmap);
    // The platform bitmap's own format follows each conversion: 8, 1, 24 and then 32 bits.
    EXPECT_EQ(b.VCLBitmap()->PixelFormat(), pf8bit);
    EXPECT_EQ(b.PixelByte(0, 0), 0);
    EXPECT_EQ(b.PixelByte(1, 0), 255);
    b.SetPixelFormat(px1g);
    EXPECT_EQ(b.VCLBitmap()->PixelFormat(), pf1bit);
    EXPECT_EQ(b.PixelColor(0, 0), TRGB{});
    EXPECT_EQ(b.PixelColor(8, 2), CreateRGB(255, 255, 255));
    b.SetPixelFormat(px24RGB);
    EXPECT_EQ(b.VCLBitmap()->PixelFormat(), pf24bit);
    b.SetPixelFormat(px32RGB);
    EXPECT_EQ(b.VCLBitmap()->PixelFormat(), pf32bit);
    // White survives the trip from 1 bit through 24 bits to 32 bits.
    EXPECT_EQ(b.PixelColor(8, 2), CreateRGB(255, 255, 255));
    // A format the platform bitmap cannot hold leaves it, converted, in memory.
    b.SetPixelFormat(pxCMYK);
    EXPECT_EQ(b.PixelFormat(), pxCMYK);
    // The location switches back to pxMemory while the conversion itself still takes place.
    EXPECT_EQ(b.Location(), pxMemory);
}

}  // namespace

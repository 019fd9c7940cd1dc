// The container: allocation, rows, pixels, fills, copies, alpha channel, state.
#include <cstring>
#include <limits>
#include <set>

#include "bitmap_fixture.h"
#include "bitmap/pxcolorspace.h"

namespace {

// Expected RowLen in bytes for a width, a format and a row alignment given in bits. For example 3
// pixels of 24-bit RGB are 72 bits, which round up to 96 bits (12 bytes) at alignment 32 and stay
// at 9 bytes at alignment 8.
struct RowCase {
    int32_t width;
    TPXPixelFormat format;
    int32_t alignment;
    int64_t rowLen;
};

// The suite combines BitmapTest, which gives each test a private temporary folder and reset
// settings, with a RowCase parameter.
class RowLength : public BitmapTest, public ::testing::WithParamInterface<RowCase> {};

TEST_P(RowLength, FollowsAlignment)
{
    const RowCase c = GetParam();
    TPXBitmap b;
    b.SetRowAlignment(c.alignment);
    // The alignment is set before Allocate so that the rows are laid out with it.
    ASSERT_TRUE(b.Allocate(c.width, 3, c.format));
    EXPECT_EQ(b.RowLen(), c.rowLen);
    EXPECT_EQ(b.RowAlignment(), c.alignment);
    // Rows are distinct and each holds RowLen bytes.
    EXPECT_EQ(std::abs(b.Scanline(1) - b.Scanline(0)), c.rowLen);
}

// Worked rows: 9 one-bit pixels are 9 bits, which rounds up to 2 bytes at alignment 8. Two RGB48
// triples are 144 bits, which become 192 bits (24 bytes) at alignment 64. 7 gray bytes are 56
// bits, which round up to 64 bits (8 bytes) at alignment 32.
INSTANTIATE_TEST_SUITE_P(Cases, RowLength,
                         ::testing::Values(RowCase{1, px1g, 32, 4}, RowCase{1, px1g, 8, 1}, RowCase{9, px1g, 8, 2},
                                           RowCase{3, px24RGB, 32, 12}, RowCase{3, px24RGB, 8, 9},
                                           RowCase{3, pxRGB48, 64, 24}, RowCase{5, px16g, 16, 10},
                                           RowCase{7, px8g, 32, 8}, RowCase{2, px32f, 8, 8}));

TEST_F(BitmapTest, AllocateRefusesEmptySizesAndKeepsTheFormat)
{
    TPXBitmap b;
    // A zero width fails, yet the format asked for is still recorded.
    EXPECT_FALSE(b.Allocate(0, 100, px24RGB));
    EXPECT_EQ(b.Width(), 0);
    EXPECT_EQ(b.Height(), 0);
    EXPECT_EQ(b.PixelFormat(), px24RGB);
    EXPECT_TRUE(b.IsEmpty());
    // pxNull and a negative width are refused as well.
    EXPECT_FALSE(b.Allocate(10, 10, pxNull));
    EXPECT_FALSE(b.Allocate(-5, 10, px8g));
}

TEST_F(BitmapTest, AllocationFailureLeavesAnEmptyBitmapWithoutException)
{
    // Sizes past 64 bits, and sizes no memory or file can hold.
    struct Case {
        int32_t w, h;
        TPXPixelFormat f;
        bool fileFallback;
    };
    // INT32_MAX squared times 6 bytes passes 2^64. 2^30 * 2^30 * 4 = 2^62 bytes fits in 64 bits
    // but no store can hold it, so it is tried with and without the file fallback.
    for (const Case c : {Case{INT32_MAX, INT32_MAX, pxRGB48, true}, Case{1 << 30, 1 << 30, px32RGB, true},
                         Case{1 << 30, 1 << 30, px32RGB, false}}) {
        PXGlobalSettings().FileFallback = c.fileFallback;
        // The bitmap starts as 4 x 4, so the checks show that a failed Allocate also drops the
        // pixels it held before.
        TPXBitmap b(4, 4, px8g);
        bool ok = true;
        EXPECT_NO_THROW(ok = b.Allocate(c.w, c.h, c.f));
        EXPECT_FALSE(ok);
        EXPECT_EQ(b.Width(), 0);
        EXPECT_EQ(b.Height(), 0);
        EXPECT_EQ(b.Scanline(0), nullptr);
    }
    // Failed file-backed attempts leave no files behind in the private folder.
    EXPECT_EQ(TempFileCount(), 0u);
}

TEST_F(BitmapTest, AllocateWithUnchangedSizeKeepsThePixels)
{
    TPXBitmap b(5, 4, px24RGB);
    FillPattern(b);
    // The same size and format leaves the rows untouched.
    ASSERT_TRUE(b.Allocate(5, 4, px24RGB));
    EXPECT_TRUE(HasPattern(b));
    EXPECT_EQ(b.Palette().size(), 0u);
    // Switching to px8p at the same size brings a 256-entry palette whose entries read as black.
    ASSERT_TRUE(b.Allocate(5, 4, px8p));
    EXPECT_EQ(b.Palette().size(), 256u);
    EXPECT_EQ(b.PaletteColor(255), TRGB{});
}

TEST_F(BitmapTest, RowsAreBottomUpInMemoryAndPixelDataIs64ByteAligned)
{
    TPXBitmap b(10, 4, px8g);
    ASSERT_EQ(b.Location(), pxMemory);
    // With four rows stored bottom-up, row 3 has the lowest address and starts the pixel data.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(b.Scanline(3)) % 64, 0u);
    EXPECT_EQ(b.Scanline(0) - b.Scanline(1), b.RowLen());
    TPXBitmap top;
    // SetOrientation must come before Allocate. Value 1 makes each row follow the one before it in
    // memory.
    top.SetOrientation(1);
    ASSERT_TRUE(top.Allocate(10, 4, px8g));
    EXPECT_EQ(top.Scanline(1) - top.Scanline(0), top.RowLen());
}

struct ColorCase {
    TPXPixelFormat format;
    TRGB written;
    TRGB read;
};

class PixelColorRoundTrip : public BitmapTest, public ::testing::WithParamInterface<ColorCase> {};

TEST_P(PixelColorRoundTrip, WritesAndReadsEveryFormat)
{
    const ColorCase c = GetParam();
    // Fill(0) runs first, so an untouched pixel must read back as black.
    TPXBitmap b(3, 2, c.format);
    b.Fill(0);
    b.SetPixelColor(1, 1, c.written);
    EXPECT_EQ(b.PixelColor(1, 1), c.read) << PixelFormatName(c.format);
    EXPECT_EQ(b.PixelColor(0, 1), TRGB{}) << PixelFormatName(c.format);
}

// px1g turns any non-black colour into white. CMYK and Lab read back through the same conversions
// as their round trip, not as exact orange.
const TRGB Orange = CreateRGB(255, 128, 0);
// gray(255, 128, 0) = (21 * 255 + 71 * 128) / 100 = 144
INSTANTIATE_TEST_SUITE_P(Formats, PixelColorRoundTrip,
                         ::testing::Values(ColorCase{px1g, Orange, CreateRGB(255, 255, 255)},
                                           ColorCase{px8g, Orange, CreateRGB(144, 144, 144)},
                                           ColorCase{px16g, Orange, CreateRGB(144, 144, 144)},
                                           ColorCase{px24RGB, Orange, Orange},
                                           ColorCase{px32f, Orange, CreateRGB(144, 144, 144)},
                                           ColorCase{pxRGB48, Orange, Orange},
                                           ColorCase{px32RGB, Orange, Orange},
                                           ColorCase{pxCMYK, Orange, CMYKToRGB(RGBToCMYK(Orange))},
                                           ColorCase{pxCIELab, Orange, LabToRGB(RGBToLab(Orange))}));

TEST_F(BitmapTest, OneBitPixelsTouchExactlyOneBit)
{
    // 16 one-bit pixels take 2 bytes, and pixel 9 is in the second byte.
    TPXBitmap b(16, 1, px1g);
    b.Fill(1);
    EXPECT_EQ(b.PixelColor(9, 0), CreateRGB(255, 255, 255));
    b.SetPixelColor(9, 0, TRGB{});
    EXPECT_EQ(b.Scanline(0)[0], 0xFF);
    EXPECT_EQ(b.Scanline(0)[1], 0xBF);  // 0x40 is the second pixel of the byte
    EXPECT_EQ(b.PixelColor(9, 0), TRGB{});
    // A single clear bit is enough to make the bitmap no longer Full.
    EXPECT_FALSE(b.Full());
}

TEST_F(BitmapTest, PixelAccessorsUseTheDocumentedLayouts)
{
    TPXBitmap b(2, 2, pxRGB48);
    // Each 16-bit channel is stored little-endian in red, green, blue order. PixelPointer takes
    // the row first, so (0, 1) is column 1 of row 0.
    b.SetPixelRGB48(1, 0, TRGB48{0x0102, 0x0304, 0x0506});
    const uint8_t expect[6] = {0x02, 0x01, 0x04, 0x03, 0x06, 0x05};
    EXPECT_EQ(std::memcmp(b.PixelPointer(0, 1), expect, 6), 0);
    // The 8-bit colour keeps the high byte of each channel: 0x0102 gives 1.
    EXPECT_EQ(b.PixelColor(1, 0), CreateRGB(1, 3, 5));

    TPXBitmap g(2, 1, px16g);
    g.SetPixelWord(1, 0, 0x1234);
    EXPECT_EQ(g.Scanline(0)[2], 0x34);
    EXPECT_EQ(g.PixelColor(1, 0), CreateRGB(0x12, 0x12, 0x12));

    TPXBitmap f(1, 1, px32f);
    f.SetPixelFloat(0, 0, 0.5f);
    // 0.5 * 255 = 127.5 reads back as 127.
    EXPECT_EQ(f.PixelColor(0, 0), CreateRGB(127, 127, 127));
    f.SetPixelFloat(0, 0, std::numeric_limits<float>::quiet_NaN());
    // A NaN pixel must still read back without a fatal failure.
    EXPECT_NO_FATAL_FAILURE(f.PixelColor(0, 0));

    TPXBitmap p(2, 1, px8p);
    p.SetPaletteColor(7, TRGBToInt(CreateRGB(10, 20, 30)));
    p.SetPixelByte(0, 0, 7);
    EXPECT_EQ(p.PixelColor(0, 0), CreateRGB(10, 20, 30));
    p.SetPaletteColor(300, 0);  // outside the palette: ignored
    // A negative palette index reads back as black.
    EXPECT_EQ(p.PaletteColor(-1), TRGB{});
}

// A Fill value, the exact bytes each pixel must then hold, and whether Full must report true.
struct FillCase {
    TPXPixelFormat format;
    double value;
    std::vector<uint8_t> pixel;
    bool full;
};

class FillFormats : public BitmapTest, public ::testing::WithParamInterface<FillCase> {};

TEST_P(FillFormats, StoresTheValueAndFullFlag)
{
    const FillCase c = GetParam();
    for (TPXLocation loc : {pxMemory, pxFile}) {
        TPXBitmap b;
        // A threshold of 0 forces file-backed storage, and INT64_MAX keeps the bitmap in memory.
        // The next assertion checks which store was chosen.
        b.SetFileThreshold(loc == pxFile ? 0 : INT64_MAX);
        ASSERT_TRUE(b.Allocate(5, 3, c.format));
        ASSERT_EQ(b.Location(), loc);
        b.Fill(c.value);
        EXPECT_EQ(b.Full(), c.full) << PixelFormatName(c.format);
        const size_t n = c.pixel.size();
        for (int32_t y = 0; y < 3; ++y)
            for (int32_t x = 0; x < 5; ++x)
                ASSERT_EQ(std::memcmp(b.PixelPointer(y, x), c.pixel.data(), n), 0)
                    << PixelFormatName(c.format) << " at " << x << "," << y;
    }
}

// 300.7 is stored as 44, the low byte of 300 (256 + 44). 16-bit values are little-endian. The 24-
// and 32-bit formats store blue, green, red with a zero fourth byte, while RGB48 stores red first,
// with 0xFF widened to 0xFFFF. The float 1.0 is 0x3F800000 in little-endian order.
INSTANTIATE_TEST_SUITE_P(
    Formats, FillFormats,
    ::testing::Values(FillCase{px8g, 255, {255}, true}, FillCase{px8g, 300.7, {44}, false},
                      FillCase{px16g, 65535, {0xFF, 0xFF}, true}, FillCase{px16g, 0x1234, {0x34, 0x12}, false},
                      // platform colours keep red in the low byte
                      FillCase{px24RGB, double(0x0000FF), {0, 0, 255}, false},
                      FillCase{px24RGB, double(clWhite), {255, 255, 255}, true},
                      FillCase{px32RGB, double(0x010203), {1, 2, 3, 0}, false},
                      FillCase{pxRGB48, double(0x0000FF), {0xFF, 0xFF, 0, 0, 0, 0}, false},
                      FillCase{px32f, 1.0, {0, 0, 0x80, 0x3F}, true}));

// Fills of every pixel size, small (cached stores) and past 4 MiB (streaming stores), with and
// without row padding, in both row orders, whole and in a rectangle at an odd column: every
// pixel of the area holds the value, and padding and the rest keep their bytes.
TEST_F(BitmapTest, FillWritesExactlyTheArea)
{
    struct Case {
        TPXPixelFormat format;
        int32_t width, height;
    };
    // 1364 * 3 = 4092-byte rows need no padding, while 1365 * 3 = 4095 is padded to 4096. Both
    // bitmaps exceed 4 MiB (4,194,304 bytes). 701 RGB48 pixels are 4206 bytes, padded to 4208.
    const Case cases[] = {{px16g, 1501, 1500}, {px24RGB, 1364, 1100}, {px24RGB, 1365, 1100}, {px24RGB, 7, 5},
                          {px32RGB, 1100, 1000}, {pxRGB48, 701, 1000}, {pxRGB48, 9, 4}};
    for (const Case& c : cases) {
        for (uint8_t orientation : {uint8_t(0), uint8_t(1)}) {
            for (bool rect : {false, true}) {
                SCOPED_TRACE(std::string(PixelFormatName(c.format)) + " " + std::to_string(c.width) +
                             (orientation ? " bottom-up" : " top-down") + (rect ? " rect" : " whole"));
                TPXBitmap b;
                b.SetOrientation(orientation);
                ASSERT_TRUE(b.Allocate(c.width, c.height, c.format));
                for (int32_t y = 0; y < c.height; ++y)
                    std::memset(b.Scanline(y), 0xEE, size_t(b.RowLen()));
                const double value = c.format == px16g ? double(0x1234) : double(0x00A1B2C3);
                const int32_t left = rect ? 3 : 0, top = rect ? 1 : 0;
                // The rectangle's corners are inclusive, as the `<=` in the check below shows. It
                // runs from column 3 up to width - 2 and from row 1 up to height - 2.
                const int32_t right = rect ? c.width - 2 : c.width - 1, bottom = rect ? c.height - 2 : c.height - 1;
                if (rect)
                    b.FillRect(left, top, right, bottom, value);
                else
                    b.Fill(value);
                // Filling a 1 x 1 bitmap gives the exact bytes the value must take in this format.
                TPXBitmap one;
                ASSERT_TRUE(one.Allocate(1, 1, c.format));
                one.Fill(value);
                const int32_t pixelBytes = b.BitCount() / 8;
                const uint8_t* want = one.Scanline(0);
                for (int32_t y = 0; y < c.height; ++y) {
                    const uint8_t* row = b.Scanline(y);
                    for (int32_t x = 0; x < c.width; ++x) {
                        const bool inside = x >= left && x <= right && y >= top && y <= bottom;
                        const uint8_t* p = row + size_t(x) * size_t(pixelBytes);
                        for (int32_t k = 0; k < pixelBytes; ++k)
                            ASSERT_EQ(p[k], inside ? want[k] : 0xEE) << x << "," << y;
                    }
                    // Bytes past width * pixelBytes are padding and must keep 0xEE.
                    for (int32_t i = c.width * pixelBytes; i < b.RowLen(); ++i)
                        ASSERT_EQ(row[i], 0xEE) << "padding of row " << y;
                }
            }
        }
    }
}

TEST_F(BitmapTest, FillOfOneBitUsesWholeBytes)
{
    TPXBitmap b(3, 2, px1g);
    // Three pixels share one byte, and Fill(1) sets the whole byte to 0xFF, including the bits
    // past the width.
    b.Fill(1);
    EXPECT_TRUE(b.Full());
    EXPECT_EQ(b.Scanline(1)[0], 0xFF);
    b.Fill(0);
    EXPECT_TRUE(b.IsAllZero());
}

TEST_F(BitmapTest, FillRectClipsAndKeepsTheRest)
{
    TPXBitmap b(4, 4, px8g);
    b.Fill(255);
    // The rectangle is clipped to columns 0..1 and rows 2..3. PixelByte takes x first.
    b.FillRect(-2, 2, 1, 10, 7);
    EXPECT_FALSE(b.Full());
    EXPECT_EQ(b.PixelByte(0, 3), 7);
    EXPECT_EQ(b.PixelByte(1, 2), 7);
    EXPECT_EQ(b.PixelByte(2, 2), 255);
    EXPECT_EQ(b.PixelByte(0, 1), 255);
}

TEST_F(BitmapTest, WidthAndHeightKeepRowsAndColumnsInPlace)
{
    for (uint8_t orientation : {uint8_t(0), uint8_t(1)}) {
        TPXBitmap b;
        b.SetOrientation(orientation);
        ASSERT_TRUE(b.Allocate(3, 2, px24RGB));
        for (int32_t y = 0; y < 2; ++y)
            for (int32_t x = 0; x < 3; ++x)
                b.SetPixelRGB(x, y, CreateRGB(uint8_t(x), uint8_t(y), 9));
        b.AlphaChannel()->SetPixelByte(2, 1, 17);
        // Growing keeps each old pixel at the same x, y in both row orders, and the alpha channel
        // grows with the image.
        b.SetWidth(5);
        b.SetHeight(4);
        ASSERT_EQ(b.Width(), 5);
        ASSERT_EQ(b.Height(), 4);
        for (int32_t y = 0; y < 2; ++y)
            for (int32_t x = 0; x < 3; ++x)
                EXPECT_EQ(b.PixelRGB(x, y), CreateRGB(uint8_t(x), uint8_t(y), 9));
        ASSERT_NE(b.AlphaChannelIfPresent(), nullptr);
        EXPECT_EQ(b.AlphaChannelIfPresent()->Width(), 5);
        EXPECT_EQ(b.AlphaAt(2, 1), 17);
        // Shrinking keeps the columns that remain.
        b.SetWidth(2);
        EXPECT_EQ(b.PixelRGB(1, 1), CreateRGB(1, 1, 9));
    }
}

TEST_F(BitmapTest, RowAlignmentChangeKeepsPixels)
{
    TPXBitmap b(3, 3, px24RGB);
    FillPattern(b);
    b.SetRowAlignment(8);
    // 3 RGB pixels take 9 bytes, so alignment 8 adds no padding.
    EXPECT_EQ(b.RowLen(), 9);
    // Only the first 9 bytes of each row are compared, because the pattern was written into
    // 12-byte rows that included padding.
    EXPECT_TRUE(HasPattern(b, 0, 9));
    b.SetRowAlignment(12);  // no whole-byte rows: refused
    EXPECT_EQ(b.RowAlignment(), 8);
}

TEST_F(BitmapTest, AllocateFilledMakesTheAlphaChannelOnlyWhenNeeded)
{
    // With clNone the pixels read as white and the alpha channel as 0, even though 200 was given.
    TPXBitmap none(2, 2, clNone, 200);
    EXPECT_EQ(none.PixelRGB(1, 1), CreateRGB(255, 255, 255));
    ASSERT_NE(none.AlphaChannelIfPresent(), nullptr);
    EXPECT_EQ(none.AlphaAt(1, 1), 0);

    TPXBitmap opaque(2, 2, clRed, 255);
    EXPECT_EQ(opaque.PixelRGB(0, 0), CreateRGB(255, 0, 0));
    // Full opacity creates no alpha channel.
    EXPECT_EQ(opaque.AlphaChannelIfPresent(), nullptr);

    TPXBitmap half(2, 2, clBlue, 100);
    EXPECT_EQ(half.AlphaAt(0, 1), 100);
    // Building a bitmap this way does not count as a change.
    EXPECT_FALSE(half.Modified());
}

TEST_F(BitmapTest, AlphaChannelFamily)
{
    TPXBitmap b(2, 1, px24RGB);
    b.Fill(double(clWhite));
    b.AlphaChannel()->Fill(255);
    b.MergeAlphaWithBackground(clBlack);
    // White merged over black at alpha 255 reads back as 254, not 255.
    EXPECT_EQ(b.PixelRGB(0, 0), CreateRGB(254, 254, 254));

    EXPECT_TRUE(b.HasAlphaChannel(false));
    // Passing true drops a channel that is all 255 and reports it as absent.
    EXPECT_FALSE(b.HasAlphaChannel(true));  // all 255: dropped
    EXPECT_EQ(b.AlphaChannelIfPresent(), nullptr);

    // AlphaToMask throws when there is no alpha channel.
    EXPECT_THROW(b.AlphaToMask(128), EPXException);
    b.SetAlphaAt(0, 0, 10);
    b.SetAlphaAt(1, 0, 200);
    b.AlphaToMask(128);
    EXPECT_EQ(b.AlphaAt(0, 0), 255);
    // At threshold 128 an alpha of 10 becomes 255 and an alpha of 200 becomes 55.
    EXPECT_EQ(b.AlphaAt(1, 0), 55);

    auto detached = b.DetachAlphaChannel();
    ASSERT_NE(detached, nullptr);
    EXPECT_EQ(b.AlphaChannelIfPresent(), nullptr);
    // The channel released from the detached pointer is handed back to the bitmap. It is marked as
    // an alpha channel and has no alpha channel of its own.
    b.ReplaceAlphaChannel(detached.release());
    EXPECT_TRUE(b.AlphaChannelIfPresent()->IsAlphaChannel());
    EXPECT_EQ(b.AlphaChannelIfPresent()->AlphaChannel(), nullptr);
    b.RemoveAlphaChannel();
    EXPECT_EQ(b.AlphaChannelIfPresent(), nullptr);
}

TEST_F(BitmapTest, AlphaMovesThroughTheFourthByte)
{
    TPXBitmap b(2, 1, px32RGB);
    // The high byte 0x80 goes to the alpha channel, and PixelCMYK reads the 4 bytes back as one
    // int32.
    b.FillWithColorAndAlpha(0x80112233u);
    EXPECT_EQ(b.PixelCMYK(0, 0), int32_t(0x80112233u));
    EXPECT_EQ(b.AlphaAt(1, 0), 0x80);
    // The fourth byte moves into the alpha channel and the format drops to px24RGB.
    b.AlphaFromLastByte(true);
    EXPECT_EQ(b.PixelFormat(), px24RGB);
    EXPECT_EQ(b.PixelRGB(1, 0), CreateRGB(0x11, 0x22, 0x33));
    EXPECT_EQ(b.AlphaAt(1, 0), 0x80);
    EXPECT_FALSE(b.AlphaChannelIfPresent()->Full());
    b.SetAlphaAt(0, 0, 5);
    // The alpha is written back into the fourth byte, and the per-pixel value 5 shows each pixel
    // keeps its own alpha.
    b.AlphaToLastByte(true);
    EXPECT_EQ(b.PixelFormat(), px32RGB);
    EXPECT_EQ(b.PixelPointer(0, 0)[3], 5);
    EXPECT_EQ(b.PixelPointer(0, 1)[3], 0x80);
}

TEST_F(BitmapTest, CopyRectClipsAndConvertsOneBit)
{
    TPXBitmap src(4, 4, px8g);
    for (int32_t y = 0; y < 4; ++y)
        for (int32_t x = 0; x < 4; ++x)
            src.SetPixelByte(x, y, uint8_t(10 * y + x));
    TPXBitmap dst(3, 3, px8g);
    dst.Fill(0);
    // A negative destination start moves the source start with it.
    src.CopyRect(&dst, -1, 1, 0, 0, 4, 4);
    EXPECT_EQ(dst.PixelByte(0, 1), 1);
    EXPECT_EQ(dst.PixelByte(2, 2), 13);
    EXPECT_EQ(dst.PixelByte(0, 0), 0);

    TPXBitmap bits(9, 1, px1g);
    bits.Fill(0);
    bits.SetPixelColor(8, 0, CreateRGB(1, 1, 1));
    TPXBitmap rgb(3, 1, px24RGB);
    rgb.Fill(double(clRed));
    // From column 7 a 9-pixel source has only 2 columns left, so only 2 destination pixels change.
    // The black pixel 7 and the set pixel 8 become black and white.
    bits.CopyRect(&rgb, 0, 0, 7, 0, 5, 1);
    EXPECT_EQ(rgb.PixelRGB(0, 0), TRGB{});
    EXPECT_EQ(rgb.PixelRGB(1, 0), CreateRGB(255, 255, 255));
    EXPECT_EQ(rgb.PixelRGB(2, 0), CreateRGB(255, 0, 0));  // the source ended: untouched

    TPXBitmap one(9, 1, px1g);
    one.Fill(0);
    // Column 0 of a one-bit row is the top bit of its first byte, which gives 0x80.
    bits.CopyRect(&one, 0, 0, 8, 0, 1, 1);
    EXPECT_EQ(one.Scanline(0)[0], 0x80);
}

TEST_F(BitmapTest, AssignCopiesEverythingAndAssignImageOnlyThePixels)
{
    TPXBitmap src;
    src.SetRowAlignment(8);
    ASSERT_TRUE(src.Allocate(5, 3, px8p));
    FillPattern(src);
    src.SetPaletteColor(3, 0x123456);
    src.SetPaletteUsed(17);
    src.AlphaChannel()->SetPixelByte(4, 2, 9);
    src.DisplayContrast = 12;

    TPXBitmap copy;
    // Assign copies the alignment, format, pixels, palette, PaletteUsed, alpha and
    // DisplayContrast.
    copy.Assign(&src);
    EXPECT_EQ(copy.Width(), 5);
    EXPECT_EQ(copy.RowAlignment(), 8);
    EXPECT_EQ(copy.PixelFormat(), px8p);
    EXPECT_TRUE(HasPattern(copy));
    EXPECT_EQ(copy.PaletteColor(3), IntToTRGB(0x123456));
    EXPECT_EQ(copy.PaletteUsed(), 17);
    EXPECT_EQ(copy.AlphaAt(4, 2), 9);
    EXPECT_EQ(copy.DisplayContrast, 12);

    TPXBitmap image(2, 2, px24RGB);
    image.AlphaChannel()->Fill(33);
    // AssignImage copies only the size, format and pixels. The alignment stays at 32, the alpha
    // stays untouched and DisplayContrast stays 0.
    image.AssignImage(&src);
    EXPECT_EQ(image.RowAlignment(), 32);
    EXPECT_EQ(image.Width(), 5);
    // Only 5 bytes per row are compared, because the source rows are 5 bytes at alignment 8 while
    // the destination rows are 8 bytes at alignment 32.
    EXPECT_TRUE(HasPattern(image, 0, 5));
    EXPECT_EQ(image.AlphaChannelIfPresent()->Width(), 2);  // untouched
    EXPECT_EQ(image.DisplayContrast, 0);

    TPXBitmap empty;
    // An empty source leaves AssignImage's target as it was, whereas Assign empties its target and
    // its alpha.
    image.AssignImage(&empty);
    EXPECT_EQ(image.Width(), 5);
    copy.Assign(&empty);
    EXPECT_TRUE(copy.IsEmpty());
    EXPECT_EQ(copy.AlphaChannelIfPresent(), nullptr);

    TPXDibbitmap dib;
    // A TPXBitmap refuses to Assign from a TPXDibbitmap.
    EXPECT_THROW(copy.Assign(&dib), EPXException);
}

TEST_F(BitmapTest, PushAndPopState)
{
    TPXBitmap b(4, 2, px24RGB);
    FillPattern(b, 1);
    b.PushState();
    EXPECT_TRUE(HasPattern(b, 1));
    FillPattern(b, 2);
    b.SetWidth(7);
    // PopState restores both the width and the pixels saved by PushState.
    b.PopState();
    EXPECT_EQ(b.Width(), 4);
    EXPECT_TRUE(HasPattern(b, 1));
    b.PopState();  // nothing saved: nothing happens
    EXPECT_EQ(b.Width(), 4);
}

TEST_F(BitmapTest, IsAllZeroIgnoresRowPadding)
{
    TPXBitmap b(3, 2, px8g);
    b.Fill(0);
    // 3 gray pixels take 4 bytes at alignment 32, so byte 3 is padding.
    b.Scanline(1)[3] = 1;  // padding byte
    EXPECT_TRUE(b.IsAllZero());
    b.SetPixelByte(2, 1, 1);
    EXPECT_FALSE(b.IsAllZero());
}

TEST_F(BitmapTest, ChangedCallsOnChangeAndSetsModified)
{
    TPXBitmap b(2, 2, px8g);
    EXPECT_FALSE(b.Modified());
    int calls = 0;
    b.OnChange = [&](TPXBitmap* s) {
        EXPECT_EQ(s, &b);
        ++calls;
    };
    // Each Fill calls OnChange once with the bitmap itself and sets Modified.
    b.Fill(3);
    EXPECT_TRUE(b.Modified());
    EXPECT_EQ(calls, 1);
    // A colour map must have exactly 256 entries, and 255 throws.
    EXPECT_THROW(b.SetColorMap(TPXArrayOfTRGB(255)), EPXException);
    b.SetColorMap(TPXArrayOfTRGB(256));
    EXPECT_EQ(b.ColorMap().size(), 256u);
}

class RowProvider : public TPXVirtualBitmapProvider {
public:
    // The same buffer is refilled with the row number on each call, so a returned row stays valid
    // only until the next GetRow.
    uint8_t* GetRow(int32_t row) override
    {
        rows.assign(8, uint8_t(row));
        return rows.data();
    }
    std::vector<uint8_t> rows;
};

TEST_F(BitmapTest, VirtualBitmapsOwnNoStorage)
{
    RowProvider provider;
    TPXBitmap v;
    v.SetVirtualProvider(&provider, 8, 5, px8g);
    EXPECT_TRUE(v.IsVirtual());
    EXPECT_EQ(v.Scanline(3)[2], 3);
    EXPECT_EQ(v.PixelByte(6, 4), 4);
    // The rows come from the provider, so a virtual bitmap can take a greater height without
    // allocating.
    v.SetHeight(9);
    EXPECT_EQ(v.Height(), 9);

    TPXBitmap c;
    // Each pixel of a callback bitmap comes from the callback, and Scanline builds the row from it
    // in px24RGB.
    c.SetVirtualCallback([](int32_t x, int32_t y) { return CreateRGB(uint8_t(x), uint8_t(y), 7); }, 4, 3);
    EXPECT_EQ(c.PixelFormat(), px24RGB);
    EXPECT_EQ(c.PixelColor(3, 2), CreateRGB(3, 2, 7));
    const uint8_t* row = c.Scanline(1);
    EXPECT_EQ(row[3 * 2 + 2], 2);  // red of pixel 2

    TPXBitmap copy;
    // Assign turns a virtual source into a bitmap that owns its pixels.
    copy.Assign(&c);
    EXPECT_FALSE(copy.IsVirtual());
    EXPECT_EQ(copy.PixelRGB(1, 2), CreateRGB(1, 2, 7));
}

TEST_F(BitmapTest, DibBitmapTakesOnlyOneAndTwentyFourBits)
{
    TPXDibbitmap d;
    EXPECT_FALSE(d.Allocate(4, 4, px8g));
    EXPECT_FALSE(d.Allocate(0, 4, px24RGB));
    ASSERT_TRUE(d.Allocate(3, 2, px1g));
    EXPECT_EQ(d.PixelFormat(), px1g);
    // 3 one-bit pixels round up to 4 bytes, and 3 * 3 = 9 RGB bytes round up to 12.
    EXPECT_EQ(d.RowLen(), 4);
    ASSERT_TRUE(d.AllocateFilled(3, 2, clRed, 255));
    EXPECT_EQ(d.RowLen(), 12);
    EXPECT_EQ(d.Scanline(0) - d.Scanline(1), 12);  // bottom-up
    // Byte 2 of an RGB pixel holds red.
    EXPECT_EQ(d.Scanline(0)[2], 255);
    // The size is fixed: SetWidth throws, and so does Assign from a plain TPXBitmap.
    EXPECT_THROW(d.SetWidth(5), EPXException);
    TPXDibbitmap e;
    e.Assign(&d);
    EXPECT_EQ(std::memcmp(e.Bits(), d.Bits(), 24), 0);
    TPXBitmap b;
    EXPECT_THROW(e.Assign(&b), EPXException);
}

TEST_F(BitmapTest, WorkBitmapRowsInOneBlockOrInSegments)
{
    TPXWorkBitmap w(10, 24, 4);
    EXPECT_EQ(w.RowLen(), 32);
    EXPECT_EQ(w.Scanline(0) - w.Scanline(1), 32);
    // The rows are 32 bytes apart and descending, and FloatPointer(row, column) points 4 bytes per
    // column into the row (column 2 lands at byte 8).
    EXPECT_EQ(w.FloatPointer(1, 2), reinterpret_cast<float*>(w.Scanline(1) + 8));

    PXSetAllocationLimit(100);  // no single block: segments of the system allocator
    TPXWorkBitmap s(10, 24, 9);
    std::set<uint8_t*> rows;
    for (int32_t y = 0; y < 9; ++y) {
        std::memset(s.Scanline(y), y, 30);
        rows.insert(s.Scanline(y));
    }
    // Each of the 9 rows gets its own address, and each row keeps the bytes written to it.
    EXPECT_EQ(rows.size(), 9u);
    for (int32_t y = 0; y < 9; ++y)
        EXPECT_EQ(s.Scanline(y)[29], y);
}

}  // namespace

// Our device-independent bitmap: rows, sizes and format changes.
#include <gtest/gtest.h>

#include "platform/pxdib.h"

namespace {

// Rows are padded to whole 32-bit words: 5 pixels × 3 bytes = 15, rounded up to 16; 9 one-bit
// pixels fill 2 bytes, rounded up to 4.
TEST(TBitmapTest, RowsAreTopDownAndThirtyTwoBitAligned)
{
    TBitmap b(5, 3, pf24bit);
    EXPECT_EQ(b.RowLength(), 16);
    // A positive gap of one row length means row 1 follows row 0 in memory, top-down.
    EXPECT_EQ(b.ScanLine(1) - b.ScanLine(0), 16);
    TBitmap m(9, 1, pf1bit);
    EXPECT_EQ(m.RowLength(), 4);
    EXPECT_EQ(m.ColorTable().size(), 2u);
}

TEST(TBitmapTest, ResizeKeepsTopLeftAndFormatChangesConvert)
{
    TBitmap b(2, 2, pf24bit);
    b.SetPixelRGB(1, 1, CreateRGB(255, 255, 255));
    b.SetPixelRGB(0, 0, CreateRGB(255, 0, 0));
    // Growing to 3×4 keeps the existing pixels at their coordinates and fills new ones with zero
    // (black).
    b.SetSize(3, 4);
    EXPECT_EQ(b.PixelRGB(1, 1), CreateRGB(255, 255, 255));
    EXPECT_EQ(b.PixelRGB(2, 3), TRGB{});
    b.SetPixelFormat(pf8bit);
    EXPECT_EQ(b.PixelRGB(0, 0), CreateRGB(255, 0, 0));
    b.SetPixelFormat(pf1bit);
    EXPECT_EQ(b.PixelRGB(1, 1), CreateRGB(255, 255, 255));
    EXPECT_EQ(b.PixelRGB(0, 1), TRGB{});
    b.SetPixelFormat(pf16bit);
    // In 16-bit form white drops low bits: 248 keeps 5 bits and 252 keeps 6.
    EXPECT_EQ(b.PixelRGB(1, 1), CreateRGB(248, 252, 248));
    // A negative width leaves the bitmap empty.
    b.SetSize(-3, 2);
    EXPECT_TRUE(b.Empty());
}

}  // namespace

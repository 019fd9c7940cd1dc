// The portable pixmap reader: header words and comments, the six variants and their scaling.
#include <gtest/gtest.h>

#include "formats/pnmfilt.h"
#include "bmppnm_fixture.h"

namespace {

struct Decoded {
    TPXBitmap bitmap;
    TIOParams params;
    TestProgress progress;
    bool ok = false;
};

void Decode(Decoded& d, const std::string& file, bool native = false, bool paramsOnly = false)
{
    d.params.NativePixelFormat = native;
    TMemoryStream s(file.data(), int64_t(file.size()));
    DecodePNM(s, d.bitmap, d.params, paramsOnly, d.progress.record);
    d.ok = !d.progress.abort;
}

int Gray(TPXBitmap& b, int32_t x, int32_t y) { return RGBAt(b, x, y)[0]; }

TEST(PnmRead, CommentsAnywhereInTheHeader)
{
    Decoded d;
    Decode(d, "P2\n# first one \n3 #second\n1\n#  third\t\n 255\n0 128 255\n");
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.params.PnmComments, (std::vector<std::string>{"first one", "second", "third"}));
    EXPECT_EQ(d.params.Width, 3);
    EXPECT_EQ(d.params.Height, 1);
    EXPECT_EQ(d.params.DpiX, 300);
    EXPECT_EQ(d.params.ImageCount, 1);
    EXPECT_EQ(Gray(d.bitmap, 1, 0), 128);
    EXPECT_EQ(Gray(d.bitmap, 2, 0), 255);
}

TEST(PnmRead, BitmapsTextAndBinary)
{
    // P1 digits need no blanks; 0 is white, 1 black.
    Decoded p1;
    Decode(p1, "P1 4 2\n0110\n1001");
    ASSERT_TRUE(p1.ok);
    ASSERT_EQ(p1.bitmap.PixelFormat(), px1g);
    EXPECT_EQ(p1.params.BitsPerSample, 1);
    EXPECT_TRUE(Bit(p1.bitmap, 0, 0));
    EXPECT_FALSE(Bit(p1.bitmap, 1, 0));
    EXPECT_FALSE(Bit(p1.bitmap, 0, 1));
    EXPECT_TRUE(Bit(p1.bitmap, 1, 1));

    // P4: black where the file has 1 bits.
    Decoded p4;
    Decode(p4, std::string("P4 9 2\n\xAA\x80\x55\x00", 12));
    ASSERT_TRUE(p4.ok);
    ASSERT_EQ(p4.bitmap.PixelFormat(), px1g);
    EXPECT_FALSE(Bit(p4.bitmap, 0, 0));
    EXPECT_TRUE(Bit(p4.bitmap, 1, 0));
    EXPECT_FALSE(Bit(p4.bitmap, 8, 0));
    EXPECT_TRUE(Bit(p4.bitmap, 8, 1));
    // Bits past the width and the row padding stay 0 after the black/white swap, whatever the
    // file held there, so a raw save writes only the pixels' own bits.
    for (int32_t y = 0; y < 2; ++y) {
        const uint8_t* row = p4.bitmap.Scanline(y);
        EXPECT_EQ(row[1] & 0x7F, 0) << "row " << y;
        for (int64_t k = 2; k < p4.bitmap.RowLen(); ++k)
            EXPECT_EQ(row[k], 0) << "row " << y << " byte " << k;
    }
}

TEST(PnmRead, ScalingByVariant)
{
    // P5 with maximum 15 is scaled: 15 -> 255, 7 -> round(119.0) = 119.
    Decoded p5;
    Decode(p5, std::string("P5 3 1 15\n\x0f\x07\x00", 13));
    ASSERT_TRUE(p5.ok);
    EXPECT_EQ(Gray(p5.bitmap, 0, 0), 255);
    EXPECT_EQ(Gray(p5.bitmap, 1, 0), 119);
    EXPECT_EQ(p5.params.BitsPerSample, 8);
    EXPECT_EQ(p5.params.SamplesPerPixel, 1);

    // P6 with maximum 15 keeps the byte values.
    Decoded p6;
    Decode(p6, std::string("P6 1 1 15\n\x0f\x07\x01", 13));
    ASSERT_TRUE(p6.ok);
    EXPECT_EQ(RGBAt(p6.bitmap, 0, 0), (std::array<int, 3>{15, 7, 1}));

    // P5 with maximum 65535: px16g natively, scaled gray otherwise.
    const std::string wide("P5 2 1 65535\n\x12\x34\xff\xff", 17);
    Decoded n;
    Decode(n, wide, true);
    ASSERT_EQ(n.bitmap.PixelFormat(), px16g);
    EXPECT_EQ(n.params.BitsPerSample, 16);
    EXPECT_EQ(n.bitmap.PixelWord(0, 0), 0x1234);
    EXPECT_EQ(n.bitmap.PixelWord(1, 0), 0xFFFF);
    Decoded g;
    Decode(g, wide);
    ASSERT_EQ(g.bitmap.PixelFormat(), px24RGB);
    EXPECT_EQ(Gray(g.bitmap, 0, 0), 18);  // round(4660 / 65535 * 255) = round(18.13)
    EXPECT_EQ(Gray(g.bitmap, 1, 0), 255);

    // P5 with maximum 1000 natively: scaled to the full 16 bits.
    Decoded k;
    Decode(k, std::string("P5 1 1 1000\n\x01\xf4", 14), true);
    EXPECT_EQ(k.bitmap.PixelWord(0, 0), 32768);  // round(500 / 1000 * 65535) = 32767.5 -> even

    // P6 16-bit: native samples unscaled, otherwise the high bytes.
    const std::string rgb48("P6 1 1 1000\n\x01\x02\x03\x04\x05\x06", 18);
    Decoded r48;
    Decode(r48, rgb48, true);
    ASSERT_EQ(r48.bitmap.PixelFormat(), pxRGB48);
    EXPECT_EQ(r48.bitmap.PixelRGB48(0, 0), (TRGB48{0x0102, 0x0304, 0x0506}));
    Decoded r24;
    Decode(r24, rgb48);
    EXPECT_EQ(RGBAt(r24.bitmap, 0, 0), (std::array<int, 3>{1, 3, 5}));

    // Text samples above the maximum count as the maximum; P3 is red, green, blue.
    Decoded t;
    Decode(t, "P3 2 1 100\n50 100 900   x 0 100\n");
    ASSERT_TRUE(t.ok);
    EXPECT_EQ(RGBAt(t.bitmap, 0, 0), (std::array<int, 3>{128, 255, 255}));  // 127.5 -> 128
    EXPECT_EQ(RGBAt(t.bitmap, 1, 0), (std::array<int, 3>{0, 0, 255}));
}

TEST(PnmRead, ParamsOnly)
{
    Decoded d;
    Decode(d, "P6 640 480 255\n", false, true);
    EXPECT_TRUE(d.ok);
    EXPECT_EQ(d.params.Width, 640);
    EXPECT_EQ(d.params.BitsPerSample, 8);
    EXPECT_EQ(d.params.SamplesPerPixel, 3);
    EXPECT_TRUE(d.bitmap.IsEmpty());
}

TEST(PnmRead, BadFilesFail)
{
    const std::string bad[] = {"P6 0 1 255\n", "P6 3 x 255\n", "P7 1 1 255\n\1\2\3", "P5 1 1 65536\n\0\0",
                               "P5 1 1 0\n\0", "P2 2", "P6 99999999999 1 255\n", "P6 100000 100000 255\n\1"};
    for (const auto& f : bad) {
        Decoded d;
        Decode(d, f);
        EXPECT_FALSE(d.ok) << f;
        EXPECT_TRUE(d.bitmap.IsEmpty()) << f;
    }
    // Pixel data that ends early: the rows read stay, the rest are black.
    Decoded t;
    Decode(t, std::string("P5 2 2 255\n\x10\x20\x30", 14));
    EXPECT_FALSE(t.ok);
    ASSERT_EQ(t.bitmap.Height(), 2);
    EXPECT_EQ(Gray(t.bitmap, 1, 0), 0x20);
    EXPECT_EQ(Gray(t.bitmap, 0, 1), 0x30);
    EXPECT_EQ(Gray(t.bitmap, 1, 1), 0);
    Decoded text;
    Decode(text, "P2 2 2 255 1 2 3");
    EXPECT_FALSE(text.ok);
    EXPECT_EQ(Gray(text.bitmap, 0, 1), 3);
}

}  // namespace

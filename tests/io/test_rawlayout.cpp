// Sensor and video raw layouts: packed samples against their byte diagrams, byte-exact round trips
// over layouts x odd widths x strides, frames, demosaicking and YUV conversion values, refused
// combinations.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

#include "common/kvpxutils.h"
#include "io/pxrawbitmap.h"
#include "io/pxrawlayout.h"
#include "raw_fixture.h"

namespace {

TProgressRecord Quiet()
{
    static bool abortFlag = false;
    TProgressRecord r;
    r.AbortFlag = &abortFlag;
    return r;
}

std::vector<uint8_t> WriteLayout(TPXBitmap& b, TIOParams& p)
{
    TMemoryStream s;
    auto progress = Quiet();
    EXPECT_TRUE(WriteRawBitmap(s, b, p, progress));
    return s.Bytes();
}

void ReadLayout(TPXBitmap& b, TIOParams& p, const std::vector<uint8_t>& data)
{
    TMemoryStream s(data.data(), int64_t(data.size()));
    auto progress = Quiet();
    ReadRawBitmap(s, b, p, progress);
}

uint16_t Word(TPXBitmap& b, int32_t x, int32_t y, int32_t sample = 0)
{
    const int32_t channels = PixelFormatChannels(b.PixelFormat());
    return ReadLE16(b.Scanline(y) + 2 * (int64_t(x) * channels + sample));
}

// Colour of a px24RGB pixel as red, green, blue.
std::array<int, 3> Rgb(TPXBitmap& b, int32_t x, int32_t y)
{
    const uint8_t* p = b.Scanline(y) + 3 * x;
    return {p[2], p[1], p[0]};
}

// ---------------------------------------------------------------------------------------------
// Packed samples, each checked against the byte diagram of the header.
TEST(RawPacking, BytesFollowTheDiagrams)
{
    struct Case {
        int32_t bits;
        uint8_t packing;
        std::vector<uint16_t> samples;
        std::vector<uint8_t> bytes;
    };
    const Case cases[] = {
        // RAW10 MIPI: four high bytes, then d1d0 c1c0 b1b0 a1a0.
        {10, rpkMIPI, {0x3FF, 0x001, 0x2AA, 0x155}, {0xFF, 0x00, 0xAA, 0x55, 0b01100111}},
        // A row of 5: one whole group, then a's high byte and its low bits.
        {10, rpkMIPI, {0x3FF, 0x001, 0x2AA, 0x155, 0x203}, {0xFF, 0x00, 0xAA, 0x55, 0b01100111, 0x80, 0x03}},
        // RAW12 MIPI: a11..a4, b11..b4, b3..b0 a3..a0.
        {12, rpkMIPI, {0xABC, 0x123}, {0xAB, 0x12, 0x3C}},
        {12, rpkMIPI, {0xABC, 0x123, 0xFED}, {0xAB, 0x12, 0x3C, 0xFE, 0x0D}},
        // RAW14 MIPI: four high bytes, then b1b0 a5..a0 | c3..c0 b5..b2 | d5..d0 c5c4.
        {14, rpkMIPI, {0x3FFF, 0x0001, 0x2AAA, 0x1555}, {0xFF, 0x00, 0xAA, 0x55, 0x7F, 0xA0, 0x56}},
        // Plain: one most-significant-bit-first stream.
        {10, rpkPlain, {0x3FF, 0x001, 0x2AA}, {0xFF, 0xC0, 0x1A, 0xA8}},
        {12, rpkPlain, {0xABC, 0x123, 0x456}, {0xAB, 0xC1, 0x23, 0x45, 0x60}},
        {14, rpkPlain, {0x3FFF, 0x0001}, {0xFF, 0xFC, 0x00, 0x10}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("bits " + std::to_string(c.bits) + " packing " + std::to_string(c.packing) + " count " +
                     std::to_string(c.samples.size()));
        std::vector<uint8_t> packed(c.bytes.size(), 0xEE);
        PXPackSamples(c.samples.data(), packed.data(), int64_t(c.samples.size()), c.bits, c.packing, false);
        EXPECT_EQ(packed, c.bytes);
        std::vector<uint16_t> back(c.samples.size());
        PXUnpackSamples(c.bytes.data(), back.data(), int64_t(back.size()), c.bits, c.packing, false);
        EXPECT_EQ(back, c.samples);
        // Widened: the top bits repeated below.
        PXUnpackSamples(c.bytes.data(), back.data(), int64_t(back.size()), c.bits, c.packing, true);
        for (size_t i = 0; i < back.size(); ++i)
            EXPECT_EQ(back[i], uint16_t((c.samples[i] << (16 - c.bits)) | (c.samples[i] >> (2 * c.bits - 16))));
    }
}

TEST(RawPacking, SignificantBitsAndByteOrderOfSixteenBitGrey)
{
    // 0x0123 and 0x03FF as 10 significant bits, low and high in big- and little-endian words.
    struct Case {
        uint8_t order, align;
        std::vector<uint8_t> bytes;
    };
    const Case cases[] = {
        {rboLittle, rsaLow, {0x23, 0x01, 0xFF, 0x03}},
        {rboBig, rsaLow, {0x01, 0x23, 0x03, 0xFF}},
        {rboLittle, rsaHigh, {0xC0, 0x48, 0xC0, 0xFF}},
        {rboBig, rsaHigh, {0x48, 0xC0, 0xFF, 0xC0}},
    };
    for (const auto& c : cases) {
        TIOParams p;
        p.RawByteOrder = c.order;
        p.RawSampleAlign = c.align;
        p.RawSampleBits = 10;
        TPXBitmap b;
        ASSERT_TRUE(b.Allocate(2, 1, px16g));
        ReadLayout(b, p, c.bytes);
        EXPECT_EQ(Word(b, 0, 0), 0x48D2);  // 0x123 << 6 | 0x123 >> 4
        EXPECT_EQ(Word(b, 1, 0), 0xFFFF);
        EXPECT_EQ(WriteLayout(b, p), c.bytes);
    }
    // Bits outside the significant ones are ignored on reading and written as zero.
    TIOParams p;
    p.RawSampleBits = 12;
    TPXBitmap b;
    ASSERT_TRUE(b.Allocate(1, 1, px16g));
    ReadLayout(b, p, {0xFF, 0xFF});
    EXPECT_EQ(Word(b, 0, 0), 0xFFFF);
    EXPECT_EQ(WriteLayout(b, p), (std::vector<uint8_t>{0xFF, 0x0F}));
}

// ---------------------------------------------------------------------------------------------
// Round trips: a file made from random pixels reads and writes back byte for byte, at odd widths
// and with row strides.
struct Layout {
    const char* name;
    TPXPixelFormat format;
    std::function<void(TIOParams&)> set;
    bool lossless;  // pixels -> file -> pixels gives the same pixels
};

std::vector<Layout> Layouts()
{
    return {
        {"16g big-endian", px16g, [](TIOParams& p) { p.RawByteOrder = rboBig; }, true},
        {"16g 10 bits low", px16g, [](TIOParams& p) { p.RawSampleBits = 10; }, false},
        {"16g 12 bits high big-endian", px16g, [](TIOParams& p) { p.RawSampleBits = 12; p.RawSampleAlign = rsaHigh; p.RawByteOrder = rboBig; }, false},
        {"16g plain 10", px16g, [](TIOParams& p) { p.RawSampleBits = 10; p.RawPacking = rpkPlain; }, false},
        {"16g plain 12", px16g, [](TIOParams& p) { p.RawSampleBits = 12; p.RawPacking = rpkPlain; }, false},
        {"16g plain 14", px16g, [](TIOParams& p) { p.RawSampleBits = 14; p.RawPacking = rpkPlain; }, false},
        {"16g MIPI 10", px16g, [](TIOParams& p) { p.RawSampleBits = 10; p.RawPacking = rpkMIPI; }, false},
        {"16g MIPI 12", px16g, [](TIOParams& p) { p.RawSampleBits = 12; p.RawPacking = rpkMIPI; }, false},
        {"16g MIPI 14", px16g, [](TIOParams& p) { p.RawSampleBits = 14; p.RawPacking = rpkMIPI; }, false},
        {"48 big-endian rgb", pxRGB48, [](TIOParams& p) { p.RawByteOrder = rboBig; p.RawColorOrder = rcoRGB; }, true},
        {"48 big-endian planar bgr", pxRGB48, [](TIOParams& p) { p.RawByteOrder = rboBig; p.RawPlanes = rplPlanar; p.RawColorOrder = rcoBGR; }, true},
        {"48 MIPI 12 planar", pxRGB48, [](TIOParams& p) { p.RawSampleBits = 12; p.RawPacking = rpkMIPI; p.RawPlanes = rplPlanar; }, false},
        {"32f big-endian", px32f, [](TIOParams& p) { p.RawByteOrder = rboBig; }, true},
        {"Bayer RGGB 8", px24RGB, [](TIOParams& p) { p.RawBayer = rbyRGGB; }, false},
        {"Bayer GBRG 8 bilinear", px24RGB, [](TIOParams& p) { p.RawBayer = rbyGBRG; p.RawDemosaic = rdmBilinear; }, false},
        {"Bayer BGGR 16 big-endian", pxRGB48, [](TIOParams& p) { p.RawBayer = rbyBGGR; p.RawByteOrder = rboBig; }, false},
        {"Bayer GRBG MIPI 10", pxRGB48, [](TIOParams& p) { p.RawBayer = rbyGRBG; p.RawSampleBits = 10; p.RawPacking = rpkMIPI; }, false},
        {"YUV I420", px24RGB, [](TIOParams& p) { p.RawYuv = ryuvI420; }, false},
        {"YUV YV12 709 full", px24RGB, [](TIOParams& p) { p.RawYuv = ryuvYV12; p.RawYuvMatrix = rymBT709; p.RawYuvRange = ryrFull; }, false},
        {"YUV 444", px24RGB, [](TIOParams& p) { p.RawYuv = ryuv444; }, false},
        {"YUV NV12", px24RGB, [](TIOParams& p) { p.RawYuv = ryuvNV12; }, false},
        {"YUV NV21 709", px24RGB, [](TIOParams& p) { p.RawYuv = ryuvNV21; p.RawYuvMatrix = rymBT709; }, false},
        {"YUV YUYV", px24RGB, [](TIOParams& p) { p.RawYuv = ryuvYUYV; }, false},
        {"YUV UYVY full", px24RGB, [](TIOParams& p) { p.RawYuv = ryuvUYVY; p.RawYuvRange = ryrFull; }, false},
        {"YUV P010 into 48", pxRGB48, [](TIOParams& p) { p.RawYuv = ryuvNV12; p.RawSampleBits = 10; p.RawSampleAlign = rsaHigh; }, false},
        {"YUV P010 full 709 into 48", pxRGB48, [](TIOParams& p) { p.RawYuv = ryuvNV12; p.RawSampleBits = 10; p.RawSampleAlign = rsaHigh; p.RawYuvRange = ryrFull; p.RawYuvMatrix = rymBT709; }, false},
        {"YUV I420 10 bits big-endian into 48", pxRGB48, [](TIOParams& p) { p.RawYuv = ryuvI420; p.RawSampleBits = 10; p.RawByteOrder = rboBig; }, false},
    };
}

// Smooth pixels with some noise: YUV round trips are exact only while the colours stay inside
// what YUV can hold without clamping, as camera and video frames do.
void FillSmooth(TPXBitmap& b, uint32_t seed)
{
    uint32_t r = seed * 2654435761u + 7;
    const bool wide = b.PixelFormat() == pxRGB48;
    for (int32_t y = 0; y < b.Height(); ++y)
        for (int32_t x = 0; x < b.Width(); ++x)
            for (int c = 0; c < 3; ++c) {
                r = r * 1664525u + 1013904223u;
                const int v = 40 + (x * 37 + y * 23 + c * 61) % 160 + int(r >> 28);
                if (wide)
                    WriteLE16(b.Scanline(y) + 6 * x + 2 * c, uint16_t(v * 257 + int(r >> 24)));
                else
                    b.Scanline(y)[3 * x + c] = uint8_t(v);
            }
}

void RoundTrip(const Layout& layout, int32_t width, int32_t strideExtra);

TEST(RawLayoutRoundTrip, FileReadAndWrittenAgainIsTheSameBytes)
{
    for (const auto& layout : Layouts())
        for (int32_t width : {1, 3, 5, 6, 17})
            for (int32_t strideExtra : {-1, 0, 7}) {
                try {
                    RoundTrip(layout, width, strideExtra);
                } catch (const std::exception& e) {
                    ADD_FAILURE() << layout.name << " width " << width << " stride extra " << strideExtra << ": " << e.what();
                }
            }
}

void RoundTrip(const Layout& layout, int32_t width, int32_t strideExtra)
{
            {
                SCOPED_TRACE(std::string(layout.name) + " width " + std::to_string(width) + " stride extra " +
                             std::to_string(strideExtra));
                const int32_t height = width == 17 ? 5 : 3;
                TIOParams p;
                layout.set(p);
                if (strideExtra >= 0) {
                    // A stride a few bytes (or samples, for 16-bit YUV) past the longest row (the
                    // U V rows of NV12 at odd widths).
                    p.RawRowStride = 0;
                    const auto planes = PXRawFramePlanes(width, height, layout.format, p);
                    ASSERT_TRUE(planes);
                    int64_t longest = (*planes)[0].rowBytes;
                    if (p.RawYuv == ryuvNV12 || p.RawYuv == ryuvNV21)
                        longest = std::max(longest, (*planes)[1].rowBytes);
                    p.RawRowStride = int32_t(longest) + strideExtra * (p.RawYuv && p.RawSampleBits ? 2 : 1);
                } else {
                    p.RawRowAlign = 32;
                }
                TPXBitmap source;
                ASSERT_TRUE(source.Allocate(width, height, layout.format));
                if (layout.format == px24RGB || layout.format == pxRGB48)
                    FillSmooth(source, uint32_t(width * 31 + strideExtra));
                else
                    FillPattern(source, uint32_t(width * 31 + strideExtra));
                const std::vector<uint8_t> file = WriteLayout(source, p);
                ASSERT_EQ(int64_t(file.size()), PXRawFrameBytes(width, height, layout.format, p));
                TPXBitmap read;
                ASSERT_TRUE(read.Allocate(width, height, layout.format));
                ReadLayout(read, p, file);
                if (layout.lossless) {
                    EXPECT_TRUE(SamePixels(source, read));
                }
                EXPECT_EQ(WriteLayout(read, p), file);
            }
}

// ---------------------------------------------------------------------------------------------
TEST(RawLayoutFrames, FrameIndexStrideAndCount)
{
    // Three 2 x 2 px16g big-endian frames of 8 bytes, 10 bytes apart, after a 3-byte header, plus
    // 5 bytes that do not make a frame.
    std::vector<uint8_t> file(3 + 30 + 5, 0xEE);
    for (int f = 0; f < 3; ++f)
        for (int i = 0; i < 4; ++i) {
            file[size_t(3 + 10 * f + 2 * i)] = uint8_t(f);
            file[size_t(3 + 10 * f + 2 * i + 1)] = uint8_t(i);
        }
    for (int frame = 0; frame < 3; ++frame) {
        TIOParams p;
        p.RawHeaderSize = 3;
        p.RawByteOrder = rboBig;
        p.RawFrameStride = 10;
        p.RawFrameIndex = frame;
        TPXBitmap b;
        ASSERT_TRUE(b.Allocate(2, 2, px16g));
        ReadLayout(b, p, file);
        EXPECT_EQ(p.ImageCount, 3);
        EXPECT_EQ(Word(b, 1, 1), frame * 256 + 3);
    }
    // The plain reader takes frames and strides too: 8-bit rows of 3 pixels every 4 bytes.
    TIOParams p;
    p.RawRowStride = 4;
    p.RawFrameIndex = 1;
    const std::vector<uint8_t> grey = {1, 2, 3, 0, 4, 5, 6, 0, 7, 8, 9, 0, 10, 11, 12, 0, 13};
    TPXBitmap b;
    ASSERT_TRUE(b.Allocate(3, 2, px8g));
    ReadLayout(b, p, grey);
    EXPECT_EQ(p.ImageCount, 2);
    EXPECT_EQ(b.Scanline(0)[0], 7);
    EXPECT_EQ(b.Scanline(1)[2], 12);
    // Written: one frame, rows padded to the stride.
    EXPECT_EQ(WriteLayout(b, p), (std::vector<uint8_t>{7, 8, 9, 0, 10, 11, 12, 0}));
    // A frame past the end reads nothing.
    p.RawFrameIndex = 5;
    SetAllBytes(b, 0x77);
    ReadLayout(b, p, grey);
    EXPECT_EQ(b.Scanline(0)[0], 0x77);
}

TEST(RawLayoutFrames, ShortFileKeepsTheRowsItDoesNotHold)
{
    TIOParams p;
    p.RawSampleBits = 10;
    p.RawPacking = rpkMIPI;
    TPXBitmap b;
    ASSERT_TRUE(b.Allocate(4, 3, px16g));
    SetAllBytes(b, 0x11);
    // One whole row (5 bytes) and part of the next.
    ReadLayout(b, p, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00});
    EXPECT_EQ(Word(b, 3, 0), 0xFFFF);
    EXPECT_EQ(Word(b, 0, 1), 0x1111);
    EXPECT_EQ(p.ImageCount, 0);

    // NV12 4 x 4 cut after the luma and the first chroma row: the two rows that row covers are
    // read, the other two are kept.
    TIOParams yuv;
    yuv.RawYuv = ryuvNV12;
    yuv.RawYuvRange = ryrFull;
    TPXBitmap c;
    ASSERT_TRUE(c.Allocate(4, 4, px24RGB));
    SetAllBytes(c, 0x11);
    std::vector<uint8_t> frame(16, 200);
    frame.insert(frame.end(), {128, 128, 128, 128});
    ReadLayout(c, yuv, frame);
    EXPECT_EQ(Rgb(c, 3, 1), (std::array<int, 3>{200, 200, 200}));
    EXPECT_EQ(Rgb(c, 0, 2), (std::array<int, 3>{0x11, 0x11, 0x11}));
}

TEST(RawLayoutFrames, ShortWriteIsAFailedSave)
{
    // A full disk: planar big-endian words and a YUV frame, each larger than the stream takes.
    for (bool yuv : {false, true}) {
        TIOParams p;
        p.RawByteOrder = rboBig;
        p.RawPlanes = rplPlanar;
        if (yuv)
            p.RawYuv = ryuvNV12;
        TPXBitmap b;
        ASSERT_TRUE(b.Allocate(300, 300, pxRGB48));
        TShortStream s(100000);
        bool abortFlag = false;
        TProgressRecord progress;
        progress.AbortFlag = &abortFlag;
        EXPECT_FALSE(WriteRawBitmap(s, b, p, progress));
        EXPECT_TRUE(abortFlag);
    }
}

// ---------------------------------------------------------------------------------------------
TEST(RawLayoutBayer, FlatColourAndSitesKeepTheirSamples)
{
    for (uint8_t pattern : {rbyRGGB, rbyBGGR, rbyGRBG, rbyGBRG})
        for (uint8_t method : {rdmEdgeAware, rdmBilinear}) {
            SCOPED_TRACE(int(pattern) * 10 + method);
            // A flat colour (red 200, green 100, blue 50) comes out flat everywhere, edges included.
            const int32_t w = 7, h = 5;
            std::vector<uint8_t> mosaic(size_t(w * h));
            const int colour[3] = {200, 100, 50};
            const int sites[5][4] = {{}, {0, 1, 1, 2}, {2, 1, 1, 0}, {1, 0, 2, 1}, {1, 2, 0, 1}};
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x)
                    mosaic[size_t(y * w + x)] = uint8_t(colour[sites[pattern][(y & 1) * 2 + (x & 1)]]);
            TIOParams p;
            p.RawBayer = pattern;
            p.RawDemosaic = method;
            TPXBitmap b;
            ASSERT_TRUE(b.Allocate(w, h, px24RGB));
            ReadLayout(b, p, mosaic);
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x)
                    ASSERT_EQ(Rgb(b, x, y), (std::array<int, 3>{200, 100, 50})) << x << "," << y;
        }
}

TEST(RawLayoutBayer, EdgeAwareBeatsBilinearOnDetail)
{
    // A scene with fine diagonal detail in luminance: the gradient correction should recover it
    // better than plain averaging.
    const int32_t w = 64, h = 48;
    std::vector<std::array<int, 3>> truth(size_t(w * h));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const double l = 128 + 90 * std::sin((x + 0.7 * y) * 0.9);
            truth[size_t(y * w + x)] = {int(std::lround(l * 0.9)), int(std::lround(l)), int(std::lround(l * 0.8))};
        }
    std::vector<uint8_t> mosaic(size_t(w * h));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const int site = (y & 1) * 2 + (x & 1);  // RGGB
            mosaic[size_t(y * w + x)] = uint8_t(truth[size_t(y * w + x)][site == 0 ? 0 : site == 3 ? 2 : 1]);
        }
    double error[2] = {0, 0};
    for (uint8_t method : {rdmEdgeAware, rdmBilinear}) {
        TIOParams p;
        p.RawBayer = rbyRGGB;
        p.RawDemosaic = method;
        TPXBitmap b;
        ASSERT_TRUE(b.Allocate(w, h, px24RGB));
        ReadLayout(b, p, mosaic);
        for (int y = 2; y < h - 2; ++y)
            for (int x = 2; x < w - 2; ++x)
                for (int c = 0; c < 3; ++c) {
                    const double d = Rgb(b, x, y)[size_t(c)] - truth[size_t(y * w + x)][size_t(c)];
                    error[method] += d * d;
                }
    }
    EXPECT_LT(error[rdmEdgeAware] * 2, error[rdmBilinear]);
}

TEST(RawLayoutBayer, BlackLevelAndGains)
{
    // 10-bit samples in 16-bit words, black 64: a site at 64 is 0, one at 1023 full scale; the
    // red gain 2 doubles red above black.
    TIOParams p;
    p.RawBayer = rbyRGGB;
    p.RawSampleBits = 10;
    p.RawBlackLevel = 64;
    p.RawGainRed = 2.0;
    std::vector<uint8_t> file;
    const uint16_t samples[4] = {64 + 100, 1023, 64, 64};  // R G / G B
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 2; ++x) {
            file.push_back(uint8_t(samples[y * 2 + x]));
            file.push_back(uint8_t(samples[y * 2 + x] >> 8));
        }
    TPXBitmap b;
    ASSERT_TRUE(b.Allocate(2, 2, pxRGB48));
    ReadLayout(b, p, file);
    const double black = (64 << 6) | (64 >> 4);
    const double red = (((164 << 6) | (164 >> 4)) - black) * 2 * 65535 / (65535 - black);
    EXPECT_EQ(Word(b, 0, 0, 0), uint16_t(std::lround(red)));
    EXPECT_EQ(Word(b, 1, 0, 1), 65535);
    EXPECT_EQ(Word(b, 1, 1, 2), 0);
    // Written back, the sites come out as they went in.
    EXPECT_EQ(WriteLayout(b, p), file);
}

// ---------------------------------------------------------------------------------------------
TEST(RawLayoutYuv, ReferenceColours)
{
    struct Case {
        uint8_t matrix, range;
        int y, u, v;
        std::array<int, 3> rgb;
    };
    const Case cases[] = {
        {rymBT601, ryrLimited, 235, 128, 128, {255, 255, 255}},
        {rymBT601, ryrLimited, 16, 128, 128, {0, 0, 0}},
        {rymBT601, ryrLimited, 126, 128, 128, {128, 128, 128}},
        {rymBT601, ryrFull, 255, 128, 128, {255, 255, 255}},
        // BT.601 limited red, green and blue as the usual tables give them.
        {rymBT601, ryrLimited, 81, 90, 240, {255, 0, 0}},
        {rymBT601, ryrLimited, 145, 54, 34, {0, 255, 0}},
        {rymBT601, ryrLimited, 41, 240, 110, {0, 0, 255}},
        // BT.709 limited red and full-range red.
        {rymBT709, ryrLimited, 63, 102, 240, {255, 0, 0}},
        {rymBT601, ryrFull, 76, 85, 255, {254, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.y) + " " + std::to_string(c.u) + " " + std::to_string(c.v));
        TIOParams p;
        p.RawYuv = ryuv444;
        p.RawYuvMatrix = c.matrix;
        p.RawYuvRange = c.range;
        TPXBitmap b;
        ASSERT_TRUE(b.Allocate(1, 1, px24RGB));
        ReadLayout(b, p, {uint8_t(c.y), uint8_t(c.u), uint8_t(c.v)});
        const auto got = Rgb(b, 0, 0);
        for (int k = 0; k < 3; ++k)
            EXPECT_NEAR(got[size_t(k)], c.rgb[size_t(k)], 1) << k;
    }
}

TEST(RawLayoutYuv, ChromaCoversItsBlockAndOddSizes)
{
    // 3 x 3 I420: chroma planes of 2 x 2; pixel (2, 2) takes the last chroma sample.
    TIOParams p;
    p.RawYuv = ryuvI420;
    p.RawYuvRange = ryrFull;
    std::vector<uint8_t> file(9, 128);
    const uint8_t u[4] = {128, 128, 128, 255}, v[4] = {128, 128, 128, 128};
    file.insert(file.end(), u, u + 4);
    file.insert(file.end(), v, v + 4);
    TPXBitmap b;
    ASSERT_TRUE(b.Allocate(3, 3, px24RGB));
    ReadLayout(b, p, file);
    EXPECT_EQ(Rgb(b, 1, 1), (std::array<int, 3>{128, 128, 128}));
    EXPECT_GT(Rgb(b, 2, 2)[2], 240);  // blue
    EXPECT_EQ(p.ImageCount, 1);
}

// ---------------------------------------------------------------------------------------------
TEST(RawLayoutChecks, RefusedCombinations)
{
    struct Case {
        TPXPixelFormat format;
        std::function<void(TIOParams&)> set;
    };
    const Case cases[] = {
        {px8g, [](TIOParams& p) { p.RawSampleBits = 10; p.RawPacking = rpkMIPI; }},
        {px16g, [](TIOParams& p) { p.RawSampleBits = 11; p.RawPacking = rpkPlain; }},
        {px16g, [](TIOParams& p) { p.RawSampleBits = 17; }},
        {px16g, [](TIOParams& p) { p.RawRowStride = 3; }},
        {px16g, [](TIOParams& p) { p.RawDataFormat = rdfTextDecimal; p.RawFrameIndex = 1; }},
        {px8g, [](TIOParams& p) { p.RawBayer = rbyRGGB; }},
        {px24RGB, [](TIOParams& p) { p.RawBayer = rbyRGGB; p.RawYuv = ryuvNV12; }},
        {px24RGB, [](TIOParams& p) { p.RawBayer = rbyRGGB; p.RawBlackLevel = 256; }},
        {px24RGB, [](TIOParams& p) { p.RawBayer = rbyRGGB; p.RawGainBlue = 0; }},
        {px24RGB, [](TIOParams& p) { p.RawYuv = ryuvNV12; p.RawSampleBits = 10; p.RawPacking = rpkMIPI; }},
        {px24RGB, [](TIOParams& p) { p.RawYuv = 9; }},
        {px16g, [](TIOParams& p) { p.RawFrameStride = -1; }},
        // An alignment of 12 bits gives 3-byte rows for two 16-bit samples.
        {px16g, [](TIOParams& p) { p.RawByteOrder = rboBig; p.RawRowAlign = 12; }},
        {px24RGB, [](TIOParams& p) { p.RawYuv = ryuvNV12; p.RawRowAlign = 4; }},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        TIOParams p;
        cases[i].set(p);
        TPXBitmap b;
        ASSERT_TRUE(b.Allocate(2, 2, cases[i].format));
        EXPECT_THROW(ReadLayout(b, p, std::vector<uint8_t>(64, 1)), EPXException);
        TMemoryStream s;
        auto progress = Quiet();
        EXPECT_THROW(WriteRawBitmap(s, b, p, progress), EPXException);
    }
}

TEST(RawLayoutChecks, DefaultsChangeNothing)
{
    // The documented layouts are untouched: 16-bit grey stays little-endian words, the frame
    // size is the documented data size.
    TIOParams p;
    EXPECT_FALSE(PXRawNeedsLayout(px16g, p));
    EXPECT_EQ(PXRawFrameBytes(3, 2, px24RGB, p), 18);
    p.RawRowAlign = 32;
    EXPECT_EQ(PXRawFrameBytes(3, 2, px24RGB, p), 24);
    p.RawPlanes = rplPlanar;
    EXPECT_EQ(PXRawFrameBytes(3, 2, pxRGB48, p), 48);
    p.RawDataFormat = rdfTextHex;
    EXPECT_EQ(PXRawFrameBytes(3, 2, pxRGB48, p), -1);
}

}  // namespace

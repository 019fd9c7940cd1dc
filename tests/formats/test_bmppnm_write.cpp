// The BMP and portable pixmap writers: what they write for every pixel format and option, read
// back by the readers, and the exact bytes where the layout is fixed.
#include <gtest/gtest.h>

#include "common/pxsettings.h"
#include "formats/bmpfilt.h"
#include "formats/pnmfilt.h"
#include "io/pxformatio.h"
#include "io/pxformatreg.h"
#include "io/rastrumio.h"
#include "bmppnm_fixture.h"

namespace {

// A memory stream that takes only `limit` bytes in all, like a full disk.
class LimitedStream : public TMemoryStream {
public:
    // The limit counts total bytes from the stream's start, not per call; a Write that reaches
    // past it is cut short.
    explicit LimitedStream(int64_t limit) : limit_(limit) {}
    int64_t Write(const void* buffer, int64_t count) override
    {
        // Room left before the limit, never negative: with a limit of 100 and the position at 90,
        // a write of 54 bytes stores 10. Once the position is at or past the limit, every later
        // write stores 0.
        const int64_t room = std::max<int64_t>(limit_ - Position(), 0);
        // The caller gets the short count back rather than an error, so an encoder that ignores
        // the return value would produce a truncated file it believes complete.
        return TMemoryStream::Write(buffer, std::min(count, room));
    }

private:
    // Total byte budget for the stream's whole life, set once by the constructor.
    int64_t limit_;
};

// A w x h image of `colors` distinct colours in the given format (filled through px24RGB).
std::unique_ptr<TPXBitmap> Picture(TPXPixelFormat format, int32_t w, int32_t h, int colors, uint32_t seed = 7)
{
    // The image is always built in px24RGB first and converted at the end, so every format starts
    // from the same colours for a given seed.
    auto b = std::make_unique<TPXBitmap>();
    EXPECT_TRUE(b->Allocate(w, h, px24RGB));
    std::vector<TRGB> pal;
    uint32_t x = seed;
    // Each palette entry takes bytes 1, 2 and 3 of a linear congruential state; the same seed
    // always gives the same palette.
    for (int i = 0; i < colors; ++i) {
        x = x * 1664525u + 1013904223u;
        pal.push_back(TRGB{uint8_t(x >> 8), uint8_t(x >> 16), uint8_t(x >> 24)});
    }
    for (int32_t y = 0; y < h; ++y)
        for (int32_t c = 0; c < w; ++c) {
            x = x * 1664525u + 1013904223u;
            // Runs of equal pixels so RLE has both runs and literals to write.
            const int k = ((c / 3 + y) % 5 == 0) ? int((x >> 16) % uint32_t(colors)) : int((c / 7 + y) % colors);
            b->SetPixelRGB(c, y, pal[size_t(k)]);
        }
    // The conversion is skipped for px24RGB, which the bitmap already holds.
    if (format != px24RGB)
        b->SetPixelFormat(format);
    return b;
}

// Colours are compared through PixelColor, so the two bitmaps may differ in pixel format; each
// channel may be off by at most `tolerance`.
void ExpectSameColors(TPXBitmap& a, TPXBitmap& b, int tolerance, const std::string& what)
{
    ASSERT_EQ(a.Width(), b.Width()) << what;
    ASSERT_EQ(a.Height(), b.Height()) << what;
    int bad = 0;
    for (int32_t y = 0; y < a.Height(); ++y)
        for (int32_t x = 0; x < a.Width(); ++x) {
            const TRGB p = a.PixelColor(x, y), q = b.PixelColor(x, y);
            if (std::abs(p.r - q.r) > tolerance || std::abs(p.g - q.g) > tolerance || std::abs(p.b - q.b) > tolerance)
                if (bad++ < 3)
                    ADD_FAILURE() << what << " at " << x << "," << y;
        }
    EXPECT_EQ(bad, 0) << what;
}

// One row of the write round-trip table: the source format and colour count feed Picture, the rest
// set the write parameters and what the header must say.
struct BmpCase {
    const char* name;
    TPXPixelFormat format;
    int colors;
    // Nonzero bps replaces both BitsPerSample and SamplesPerPixel; zero keeps what
    // SetDefaultsForPixelFormat chose.
    int32_t bps, spp;  // 0: as the pixel format sets them
    uint8_t kind;
    uint8_t compression;
    // Bits per pixel the file header must hold, which can differ from the source format when the
    // writer reduces or expands it.
    int32_t writtenBits;
    // Per-channel difference allowed after reading back; 1 for sources with 16-bit samples that
    // the BMP stores as 8-bit.
    int tolerance;
};
void PrintTo(const BmpCase& c, std::ostream* os) { *os << c.name; }

class BmpRoundTrip : public ::testing::TestWithParam<BmpCase> {};

TEST_P(BmpRoundTrip, WritesWhatReadsBack)
{
    const BmpCase& c = GetParam();
    auto src = Picture(c.format, 37, 11, c.colors);
    TIOParams params;
    // Defaults come first so the case's overrides below win.
    params.SetDefaultsForPixelFormat(c.format, pxftBMP);
    if (c.bps) {
        params.BitsPerSample = c.bps;
        params.SamplesPerPixel = c.spp;
    }
    params.BmpHeaderKind = c.kind;
    params.BmpCompression = c.compression;
    TMemoryStream out;
    TestProgress wp;
    EncodeBMP(out, *src, params, false, wp.record);
    ASSERT_FALSE(wp.abort);
    EXPECT_EQ(wp.reported.back(), 90);  // reported before each row: the last is trunc(10 * 100 / 11)

    const uint8_t* f = out.Memory();
    // Offset 2 of the file header holds the total file size.
    EXPECT_EQ(ReadLE32(f + 2), uint32_t(out.Size()));
    const bool core = c.kind == bmpHeaderCore;
    // A 12-byte core header stores width and height as 16-bit fields, so the bit count sits at 10
    // bytes into it rather than 14.
    EXPECT_EQ(ReadLE16(f + 14 + (core ? 10 : 14)), c.writtenBits);
    if (!core) {
        // Compression is expected only when it was asked for and the written depth is 4 or 8 bits:
        // 1 for RLE8, 2 for RLE4, otherwise 0, as with rgb24_rle_ignored.
        const bool rle = c.compression == 1 && (c.writtenBits == 4 || c.writtenBits == 8);
        EXPECT_EQ(ReadLE32(f + 14 + 16), rle ? (c.writtenBits == 8 ? 1u : 2u) : 0u);
        // The image size field must equal the bytes from the pixel data offset (offset 10) to the
        // end of the file.
        EXPECT_EQ(ReadLE32(f + 14 + 20), uint32_t(out.Size()) - ReadLE32(f + 10));
        // Every non-core kind asked for here is written with a 40-byte header except OS/2 v2,
        // which gets 64.
        EXPECT_EQ(ReadLE32(f + 14), c.kind == bmpHeaderOS2v2 ? 64u : 40u);
    }

    out.SetPosition(0);
    TPXBitmap back;
    TIOParams rp;
    TestProgress progress;
    // Read back with alpha ignored and no mask, so only the colours are compared.
    DecodeBMP(out, back, 0, true, nullptr, false, false, progress.record, rp);
    ASSERT_FALSE(progress.abort);
    ExpectSameColors(*src, back, c.tolerance, c.name);
}

INSTANTIATE_TEST_SUITE_P(
    Formats, BmpRoundTrip,
    ::testing::Values(
        BmpCase{"rgb24", px24RGB, 300, 0, 0, bmpHeaderInfo, 0, 24, 0},
        BmpCase{"rgb24_rle_ignored", px24RGB, 300, 0, 0, bmpHeaderInfo, 1, 24, 0},
        BmpCase{"rgb24_core", px24RGB, 300, 0, 0, bmpHeaderCore, 0, 24, 0},
        BmpCase{"rgb24_os2v2", px24RGB, 300, 0, 0, bmpHeaderOS2v2, 0, 24, 0},
        BmpCase{"rgb24_to_8", px24RGB, 200, 8, 1, bmpHeaderInfo, 0, 8, 0},
        BmpCase{"rgb24_to_rle8", px24RGB, 200, 8, 1, bmpHeaderInfo, 1, 8, 0},
        BmpCase{"rgb24_to_4", px24RGB, 16, 4, 1, bmpHeaderInfo, 0, 4, 0},
        BmpCase{"rgb24_to_rle4", px24RGB, 16, 4, 1, bmpHeaderInfo, 1, 4, 0},
        BmpCase{"rgb24_to_rle4_core", px24RGB, 9, 4, 1, bmpHeaderCore, 1, 4, 0},
        BmpCase{"pal8", px8p, 200, 0, 0, bmpHeaderInfo, 0, 8, 0},
        BmpCase{"pal8_rle", px8p, 200, 0, 0, bmpHeaderInfo, 1, 8, 0},
        BmpCase{"pal8_core", px8p, 200, 0, 0, bmpHeaderCore, 1, 8, 0},
        BmpCase{"pal8_to_4", px8p, 12, 4, 1, bmpHeaderInfo, 0, 4, 0},
        BmpCase{"gray8", px8g, 256, 0, 0, bmpHeaderInfo, 0, 8, 0},
        BmpCase{"gray8_rle", px8g, 256, 0, 0, bmpHeaderInfo, 1, 8, 0},
        BmpCase{"gray16_to_8", px16g, 256, 0, 0, bmpHeaderInfo, 0, 8, 1},
        BmpCase{"rgb48_to_24", pxRGB48, 300, 0, 0, bmpHeaderInfo, 0, 24, 1},
        BmpCase{"mono", px1g, 2, 0, 0, bmpHeaderInfo, 0, 1, 0},
        BmpCase{"mono_core", px1g, 2, 0, 0, bmpHeaderCore, 0, 1, 0},
        BmpCase{"two_colours_to_1", px24RGB, 2, 1, 1, bmpHeaderInfo, 0, 1, 0},
        BmpCase{"mono_to_8", px1g, 2, 8, 1, bmpHeaderInfo, 1, 8, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BmpWrite, TwoColourReductionPutsTheBrighterColourOnSetBits)
{
    // Dark blue met first, then yellow: entry 0 blue, entry 1 yellow, yellow pixels set.
    TPXBitmap b(3, 1, px24RGB);
    // The colours are met in the order blue, yellow, blue, which sets the order of the palette
    // entries.
    b.SetPixelRGB(0, 0, CreateRGB(0, 0, 128));
    b.SetPixelRGB(1, 0, CreateRGB(255, 255, 0));
    b.SetPixelRGB(2, 0, CreateRGB(0, 0, 128));
    TIOParams params;
    params.BitsPerSample = 1;
    TMemoryStream out;
    TestProgress p;
    EncodeBMP(out, b, params, false, p.record);
    ASSERT_FALSE(p.abort);
    const uint8_t* f = out.Memory();
    // The palette follows the 14-byte file header and the 40-byte info header; entries are stored
    // blue, green, red, then a zero byte.
    const uint8_t* pal = f + 54;
    EXPECT_EQ(std::vector<uint8_t>(pal, pal + 8), (std::vector<uint8_t>{128, 0, 0, 0, 0, 255, 255, 0}));
    // 0x40 is bits 010: only the middle, yellow pixel is set.
    EXPECT_EQ(f[ReadLE32(f + 10)], 0x40);
    EXPECT_EQ(params.ColorMapCount(), 2);

    // Written the other way round (bright first) the bits are inverted and the entries swapped.
    b.SetPixelRGB(0, 0, CreateRGB(255, 255, 0));
    b.SetPixelRGB(1, 0, CreateRGB(0, 0, 128));
    b.SetPixelRGB(2, 0, CreateRGB(255, 255, 0));
    TMemoryStream out2;
    EncodeBMP(out2, b, params, false, p.record);
    const uint8_t* g = out2.Memory();
    EXPECT_EQ(std::vector<uint8_t>(g + 54, g + 62), (std::vector<uint8_t>{128, 0, 0, 0, 0, 255, 255, 0}));
    // Same palette as before; 0xA0 is bits 101, the two yellow pixels at either end.
    EXPECT_EQ(g[ReadLE32(g + 10)], 0xA0);
}

TEST(BmpWrite, IndicesThatDoNotFitFourBitsAreRemapped)
{
    // Palette indices above 15 go through the quantizer: every index written has its colour.
    TPXBitmap b(4, 1, px8p);
    // Only indices 200, 201 and 250 are given colours; none fits in 4 bits as it stands.
    b.Palette()[200] = CreateRGB(250, 0, 0);
    b.Palette()[201] = CreateRGB(0, 250, 0);
    b.Palette()[250] = CreateRGB(0, 0, 250);
    const uint8_t idx[4] = {200, 201, 250, 200};
    std::memcpy(b.Scanline(0), idx, 4);
    TIOParams params;
    params.BitsPerSample = 4;
    params.SamplesPerPixel = 1;
    TMemoryStream out;
    TestProgress p;
    EncodeBMP(out, b, params, false, p.record);
    ASSERT_FALSE(p.abort);
    out.SetPosition(0);
    TPXBitmap back;
    TIOParams rp;
    DecodeBMP(out, back, 0, true, nullptr, false, false, p.record, rp);
    ASSERT_FALSE(p.abort);
    // The file must really be 4-bit, not written at 8 bits as a way round the remap.
    EXPECT_EQ(rp.BitsPerSample, 4);
    ExpectSameColors(b, back, 0, "px8p to 4 bits");

    // More than two colours at one bit: converted to black and white.
    auto many = Picture(px24RGB, 9, 4, 6);
    params.BitsPerSample = 1;
    TMemoryStream mono;
    EncodeBMP(mono, *many, params, false, p.record);
    ASSERT_FALSE(p.abort);
    const uint8_t* f = mono.Memory();
    // Black then white, each followed by its zero byte.
    EXPECT_EQ(std::vector<uint8_t>(f + 54, f + 62), (std::vector<uint8_t>{0, 0, 0, 0, 255, 255, 255, 0}));
}

TEST(BmpWrite, AlphaSavedOrMergedOntoWhite)
{
    TPXBitmap b(2, 1, px24RGB);
    b.SetPixelRGB(0, 0, CreateRGB(0, 0, 0));
    b.SetPixelRGB(1, 0, CreateRGB(10, 20, 30));
    TPXBitmap* a = b.AlphaChannel();
    a->Scanline(0)[0] = 0;
    a->Scanline(0)[1] = 128;
    TIOParams params;
    params.SetDefaultsForPixelFormat(px24RGB, pxftBMP);
    TestProgress p;

    TMemoryStream with;
    // With the alpha flag set the writer switches to 32 bits and stores the alpha byte after blue,
    // green and red.
    EncodeBMP(with, b, params, true, p.record);
    const uint8_t* f = with.Memory();
    EXPECT_EQ(ReadLE16(f + 28), 32);
    const uint8_t* px = f + ReadLE32(f + 10);
    // Pixel 0 is black with alpha 0; pixel 1 is stored as 30, 20, 10 with alpha 128.
    EXPECT_EQ(std::vector<uint8_t>(px, px + 8), (std::vector<uint8_t>{0, 0, 0, 0, 30, 20, 10, 128}));
    with.SetPosition(0);
    TPXBitmap back;
    TIOParams rp;
    TPXMask mask;
    DecodeBMP(with, back, 0, false, &mask, false, false, p.record, rp);
    ASSERT_FALSE(mask.Empty());
    EXPECT_EQ(mask.Row(0)[1], 128);

    TMemoryStream without;
    // Without the flag the alpha is merged onto white and 24 bits are written.
    EncodeBMP(without, b, params, false, p.record);
    const uint8_t* g = without.Memory();
    EXPECT_EQ(ReadLE16(g + 28), 24);
    EXPECT_EQ(g[ReadLE32(g + 10)], 255);  // transparent black on white is white
    EXPECT_TRUE(b.AlphaChannelIfPresent() != nullptr);  // the caller's bitmap keeps its alpha
    EXPECT_FALSE(p.abort);
}

TEST(BmpWrite, RunLengthRows)
{
    std::vector<uint8_t> out;
    const std::vector<uint8_t> run(300, 9);
    BMPEncodeRLE8Row(run.data(), 300, out);
    // A run longer than 255 is split: 255 nines, then 45, then the 0, 0 end-of-line code.
    EXPECT_EQ(out, (std::vector<uint8_t>{255, 9, 45, 9, 0, 0}));

    out.clear();
    const std::vector<uint8_t> mixed = {1, 2, 3, 3, 3, 4, 5};
    BMPEncodeRLE8Row(mixed.data(), 7, out);
    // Pixels that do not repeat are written as runs of one here, and the three 3s as one run of 3;
    // the row again ends with 0, 0.
    EXPECT_EQ(out, (std::vector<uint8_t>{1, 1, 1, 2, 3, 3, 1, 4, 1, 5, 0, 0}));
    out.clear();
    const std::vector<uint8_t> literal = {1, 2, 3, 4, 5, 5};
    BMPEncodeRLE8Row(literal.data(), 6, out);
    // Four different pixels make an absolute block (0, count 4, then the bytes), even in length so
    // no pad byte follows; the two 5s are a run of 2.
    EXPECT_EQ(out, (std::vector<uint8_t>{0, 4, 1, 2, 3, 4, 2, 5, 0, 0}));

    out.clear();
    const std::vector<uint8_t> nibbles = {1, 2, 3, 7, 7, 7, 7, 4};
    BMPEncodeRLE4Row(nibbles.data(), 8, out);
    // RLE4: a literal of 3 nibbles packs into 0x12, 0x30; a run of four 7s is 4, 0x77; the last
    // pixel is a run of one, 1, 0x40.
    EXPECT_EQ(out, (std::vector<uint8_t>{0, 3, 0x12, 0x30, 4, 0x77, 1, 0x40, 0, 0}));

    // Any row survives the encoder and the decoder unchanged.
    uint32_t x = 1;
    for (int trial = 0; trial < 50; ++trial) {
        // Widths from 1 up to 638 in steps of 13, so odd and even lengths and both block kinds at
        // row ends are covered.
        const int32_t w = 1 + trial * 13;
        for (int bits : {4, 8}) {
            TPXBitmap b(w, 2, px8p);
            for (int32_t y = 0; y < 2; ++y)
                for (int32_t c = 0; c < w; ++c) {
                    x = x * 1664525u + 1013904223u;
                    // About three pixels in eight are random, limited to 16 values for 4 bits; the
                    // rest repeat c / 5 % 3, giving runs of five.
                    b.Scanline(y)[c] = uint8_t((x >> 29) < 3 ? (x >> 12) % uint32_t(bits == 4 ? 16 : 256) : c / 5 % 3);
                }
            TIOParams params;
            params.BitsPerSample = bits;
            params.SamplesPerPixel = 1;
            params.BmpCompression = 1;
            TMemoryStream s;
            TestProgress p;
            EncodeBMP(s, b, params, false, p.record);
            s.SetPosition(0);
            TPXBitmap back;
            TIOParams rp;
            // Read natively so the palette indices themselves can be compared with the source.
            rp.NativePixelFormat = true;
            DecodeBMP(s, back, 0, true, nullptr, false, false, p.record, rp);
            ASSERT_FALSE(p.abort);
            for (int32_t y = 0; y < 2; ++y)
                ASSERT_EQ(std::memcmp(back.Scanline(y), b.Scanline(y), size_t(w)), 0) << w << " " << bits;
        }
    }
}

TEST(BmpWrite, CoreHeaderNeverCompresses)
{
    auto b = Picture(px8p, 20, 3, 4);
    TIOParams params;
    params.SetDefaultsForPixelFormat(px8p, pxftBMP);
    params.BmpHeaderKind = bmpHeaderCore;
    params.BmpCompression = 1;
    TMemoryStream out;
    TestProgress p;
    EncodeBMP(out, *b, params, false, p.record);
    const uint8_t* f = out.Memory();
    // 14 + 12 + 768 = 794: 256 palette entries of three bytes each follow the core header.
    EXPECT_EQ(ReadLE32(f + 10), 14u + 12u + 256u * 3u);
    // 20 bytes per 8-bit row is already a multiple of 4, so three rows add exactly 60 bytes.
    EXPECT_EQ(out.Size(), int64_t(ReadLE32(f + 10)) + 3 * 20);  // 20-byte rows, no codes

    // 70000 does not fit the 16-bit width field of a core header, whose largest value is 65535.
    TPXBitmap big(70000, 1, px1g);
    TMemoryStream tooBig;
    EncodeBMP(tooBig, big, params, false, p.record);
    EXPECT_TRUE(p.abort);  // a core header cannot hold the width
}

TEST(BmpWrite, FailedSavesLeaveTheHeaderUnpatched)
{
    auto b = Picture(px24RGB, 8, 8, 5);
    TIOParams params;
    // Aborted by the progress handler at the first row.
    TMemoryStream out;
    TestProgress p;
    // The handler sets abort on its first call, which comes before the first row is written.
    p.record.OnProgress = [&p](void*, int) { p.abort = true; };
    EncodeBMP(out, *b, params, false, p.record);
    EXPECT_TRUE(p.abort);
    ASSERT_GE(out.Size(), 14);
    // The size at offset 2 and the pixel offset at offset 10 stay 0: the header is written with
    // them unset and they are filled in only after a complete save.
    EXPECT_EQ(ReadLE32(out.Memory() + 2), 0u);
    EXPECT_EQ(ReadLE32(out.Memory() + 10), 0u);

    // A full disk is a failure, never a short file passed as saved.
    LimitedStream disk(100);
    TestProgress q;
    EncodeBMP(disk, *b, params, false, q.record);
    EXPECT_TRUE(q.abort);
}

// ---------------------------------------------------------------------------------------------
std::string Written(TPXBitmap& b, TIOParams& params)
{
    TMemoryStream out;
    TestProgress p;
    EncodePNM(out, b, params, p.record);
    EXPECT_FALSE(p.abort);
    // Every byte the encoder wrote, header included, as a string so whole files can be compared.
    return std::string(reinterpret_cast<const char*>(out.Memory()), size_t(out.Size()));
}

TEST(PnmWrite, HeadersAndSamples)
{
    TPXBitmap b(2, 1, px24RGB);
    b.SetPixelRGB(0, 0, CreateRGB(1, 2, 3));
    b.SetPixelRGB(1, 0, CreateRGB(255, 128, 0));
    TIOParams params;
    params.SetDefaultsForPixelFormat(px24RGB, pxftPXM);
    // Header, then one byte per sample for each pixel in red, green, blue order.
    EXPECT_EQ(Written(b, params), std::string("P6 2 1 255\n\x01\x02\x03\xff\x80\x00", 17));

    params.PnmComments = {"first", "second"};
    // Each comment line is started on a new line after the magic, and the size line follows the
    // last one.
    EXPECT_EQ(Written(b, params).substr(0, 30), std::string("P6 \n# first\n\n# second\n2 1 255\n"));

    params.PnmComments = {"a\nb"};  // a line break cannot end the header
    // The line break inside the comment is written as a space.
    EXPECT_EQ(Written(b, params).substr(0, 12), std::string("P6 \n# a b\n2 "));
    params.PnmComments.clear();

    params.BitsPerSample = 16;  // 16-bit samples of an 8-bit image: v * 257
    // The second pixel's green of 128 becomes 0x8080.
    EXPECT_EQ(Written(b, params), std::string("P6 2 1 65535\n\x01\x01\x02\x02\x03\x03\xff\xff\x80\x80\x00\x00", 25));

    params.BitsPerSample = 8;
    params.SamplesPerPixel = 1;  // gray by the weights: (1*21 + 2*71 + 3*8) div 100 = 1
    // The second pixel: (255 * 21 + 128 * 71 + 0 * 8) div 100 = 14443 div 100 = 144, byte 0x90.
    EXPECT_EQ(Written(b, params), std::string("P5 2 1 255\n\x01\x90", 13));

    TPXBitmap wide(1, 1, pxRGB48);
    wide.SetPixelRGB48(0, 0, TRGB48{0x1234, 0x5678, 0x9ABC});
    params.SetDefaultsForPixelFormat(pxRGB48, pxftPXM);
    // 16-bit samples are written high byte first.
    EXPECT_EQ(Written(wide, params), std::string("P6 1 1 65535\n\x12\x34\x56\x78\x9a\xbc", 19));

    // Parameters that name no variant, for an image the format cannot hold as it is: a pixmap of
    // its px24RGB form, never an empty file.
    TPXBitmap gray(1, 1, px8g);
    gray.Fill(9);
    params.BitsPerSample = 32;
    params.SamplesPerPixel = 1;
    // 32 bits per sample and one sample is no PNM variant, so the grey value 9 goes out as the
    // same level in each of red, green and blue.
    EXPECT_EQ(Written(gray, params), std::string("P6 1 1 255\n\x09\x09\x09", 14));
}

TEST(PnmWrite, BitmapRoundTripKeepsTheBytes)
{
    // Nine pixels need two bytes per row; the seven low bits of each second byte are padding.
    const std::string file("P4 9 2\n\xAA\x80\x55\x00", 11);
    TMemoryStream in(file.data(), int64_t(file.size()));
    TPXBitmap b;
    TIOParams params;
    TestProgress p;
    DecodePNM(in, b, params, false, p.record);
    ASSERT_FALSE(p.abort);
    EXPECT_EQ(Written(b, params), file);

    // Padding bits set in a file do not survive: the pixels do, the padding is written as 0.
    const std::string dirty("P4 9 2\n\xAA\xBF\x55\x7F", 11);
    TMemoryStream in2(dirty.data(), int64_t(dirty.size()));
    TPXBitmap b2;
    TestProgress p2;
    DecodePNM(in2, b2, params, false, p2.record);
    ASSERT_FALSE(p2.abort);
    EXPECT_EQ(Written(b2, params), file);

    // A gray image asked for as one bit is converted first.
    auto gray = Picture(px8g, 10, 3, 2);
    params.BitsPerSample = 1;
    params.SamplesPerPixel = 1;
    const std::string out = Written(*gray, params);
    EXPECT_EQ(out.substr(0, 8), "P4 10 3\n");
    // Ten pixels take two bytes a row, three rows after the 8-byte header.
    EXPECT_EQ(out.size(), 8u + 2u * 3u);
}

TEST(PnmWrite, RoundTripThroughTheComponent)
{
    for (TPXPixelFormat f : {px1g, px8p, px8g, px16g, px24RGB, pxRGB48, px32RGB}) {
        TRastrumIO io;
        auto src = Picture(f, 23, 5, f == px1g ? 2 : 50);
        io.Bitmap()->Assign(src.get());
        TMemoryStream out;
        // The component picks the PNM variant from the bitmap; the bitmap must keep its format
        // after the save.
        io.SaveToStream(out, pxftPXM);
        ASSERT_FALSE(io.Aborting()) << PixelFormatName(f);
        EXPECT_EQ(io.Bitmap()->PixelFormat(), f);
        out.SetPosition(0);
        TRastrumIO back;
        back.SetNativePixelFormat(true);
        ASSERT_TRUE(back.LoadFromStream(out)) << PixelFormatName(f);
        // 8-bit grey is read back as px24RGB; 16-bit grey, read natively, as the px16g it was.
        EXPECT_EQ(back.Bitmap()->PixelFormat(), (f == px1g || f == px16g || f == pxRGB48) ? f : px24RGB);
        // 16-bit grey may lose one level on the way, the other formats none.
        ExpectSameColors(*src, *back.Bitmap(), f == px16g ? 1 : 0, PixelFormatName(f));
    }
}

// Widths below, at and past the 16-pixel blocks of the fast row loops, with and without a tail:
// the bytes written and read back are those of a plain pixel-by-pixel reference.
TEST(PnmWrite, PixmapRowsOfEveryWidthMatchAPlainReference)
{
    uint32_t seed = 12345;
    // 16 is the block width named above: 15 is one short, 17 and 33 leave a tail of one, 1001
    // covers many blocks.
    for (const auto& [w, h] : {std::pair{1, 1}, {15, 2}, {16, 1}, {17, 3}, {32, 2}, {33, 2}, {1001, 2}}) {
        TPXBitmap b(w, h, px24RGB);
        for (int32_t y = 0; y < h; ++y)
            for (int64_t k = 0; k < b.RowLen(); ++k)
                b.Scanline(y)[k] = uint8_t((seed = seed * 1103515245u + 12345u) >> 16);
        std::string expected = "P6 " + std::to_string(w) + " " + std::to_string(h) + " 255\n";
        for (int32_t y = 0; y < h; ++y)
            for (int32_t x = 0; x < w; ++x)
                for (int c = 2; c >= 0; --c)
                    expected += char(b.Scanline(y)[3 * x + c]);
        TIOParams params;
        params.SetDefaultsForPixelFormat(px24RGB, pxftPXM);
        EXPECT_EQ(Written(b, params), expected) << w << " x " << h;

        TMemoryStream in(expected.data(), int64_t(expected.size()));
        TPXBitmap back;
        TIOParams readParams;
        TestProgress p;
        DecodePNM(in, back, readParams, false, p.record);
        ASSERT_FALSE(p.abort);
        ASSERT_EQ(back.Width(), w);
        for (int32_t y = 0; y < h; ++y)
            EXPECT_EQ(std::memcmp(back.Scanline(y), b.Scanline(y), size_t(3 * w)), 0) << w << " x " << h << " row " << y;
    }
}

// ---------------------------------------------------------------------------------------------
// Through the I/O component.
TEST(BmpPnmIO, LoadAndSaveThroughTheComponent)
{
    TRastrumIO io;
    TPXBitmap& b = *io.Bitmap();
    ASSERT_TRUE(b.Allocate(3, 2, px24RGB));
    b.SetPixelRGB(0, 0, CreateRGB(200, 100, 50));
    TPXBitmap* a = b.AlphaChannel();
    std::memset(a->Scanline(0), 255, 3);
    std::memset(a->Scanline(1), 64, 3);
    // Asking for alpha makes the 24-bit image with an alpha channel go out as 32 bits.
    io.Params().BmpUseAlpha = true;
    TMemoryStream bmp;
    io.SaveToStream(bmp, pxftBMP);
    ASSERT_FALSE(io.Aborting());
    EXPECT_EQ(ReadLE16(bmp.Memory() + 28), 32);

    TRastrumIO reader;
    // The reader must ask for alpha too to get it back as the bitmap's alpha channel.
    reader.Params().BmpUseAlpha = true;
    bmp.SetPosition(0);
    ASSERT_TRUE(reader.LoadFromStream(bmp));
    EXPECT_EQ(reader.Params().FileType, pxftBMP);
    TPXBitmap* ra = reader.Bitmap()->AlphaChannelIfPresent();
    ASSERT_NE(ra, nullptr);
    EXPECT_EQ(ra->Scanline(1)[2], 64);
    EXPECT_EQ(reader.Bitmap()->PixelRGB(0, 0), CreateRGB(200, 100, 50));

    // Parameters only: the bitmap is left alone.
    TPXBitmap untouched;
    TIOParams params;
    TestProgress p;
    bmp.SetPosition(0);
    // The last argument asks for the parameters only.
    PXGetFormatHandlers(pxftBMP)->Load(bmp, untouched, params, p.record, true);
    EXPECT_FALSE(p.abort);
    EXPECT_EQ(params.Width, 3);
    EXPECT_TRUE(untouched.IsEmpty());

    // Grey images saved as PNM keep their depth: an 8-bit or a 16-bit graymap, never a pixmap.
    TRastrumIO gray16;
    ASSERT_TRUE(gray16.Bitmap()->Allocate(2, 1, px16g));
    uint8_t* row = gray16.Bitmap()->Scanline(0);  // little-endian samples 0x1234 and 0xFFFE
    row[0] = 0x34;
    row[1] = 0x12;
    row[2] = 0xFE;
    row[3] = 0xFF;
    TMemoryStream pgm;
    gray16.SaveToStream(pgm, pxftPXM);
    ASSERT_FALSE(gray16.Aborting());
    // The file holds the samples high byte first, the reverse of the bitmap's bytes.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(pgm.Memory()), size_t(pgm.Size())),
              std::string("P5 2 1 65535\n\x12\x34\xff\xfe", 17));
    TRastrumIO gray;
    ASSERT_TRUE(gray.Bitmap()->Allocate(2, 2, px8g));
    gray.Bitmap()->Fill(77);
    TMemoryStream ppm;
    gray.SaveToStream(ppm, pxftPXM);
    ASSERT_FALSE(gray.Aborting());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(ppm.Memory()), 11), "P5 2 2 255\n");
    // An 11-byte header and one byte for each of the four pixels.
    EXPECT_EQ(ppm.Size(), 15);
    EXPECT_EQ(ppm.Memory()[11], 77);
    // Saving leaves the component's bitmap in its own format.
    EXPECT_EQ(gray.Bitmap()->PixelFormat(), px8g);
    // Floating-point grey has no PNM form: it goes out as the 16-bit graymap, not as a pixmap.
    TRastrumIO grayFloat;
    ASSERT_TRUE(grayFloat.Bitmap()->Allocate(2, 1, px32f));
    const float levels[2] = {0.0f, 1.0f};
    std::memcpy(grayFloat.Bitmap()->Scanline(0), levels, sizeof levels);
    TMemoryStream pgmFloat;
    grayFloat.SaveToStream(pgmFloat, pxftPXM);
    ASSERT_FALSE(grayFloat.Aborting());
    // Float 0.0 and 1.0 become the lowest and highest 16-bit levels, 0x0000 and 0xFFFF.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(pgmFloat.Memory()), size_t(pgmFloat.Size())),
              std::string("P5 2 1 65535\n\x00\x00\xff\xff", 17));
    ppm.SetPosition(0);
    TRastrumIO back;
    ASSERT_TRUE(back.LoadFromStream(ppm));
    // The file type is taken from the file's contents; nothing names it before the load.
    EXPECT_EQ(back.Params().FileType, pxftPXM);

    // Both formats are offered for reading and writing.
    const TPXFileFormatInfo* bmpInfo = FindFormatById(pxftBMP);
    const TPXFileFormatInfo* pnmInfo = FindFormatById(pxftPXM);
    ASSERT_TRUE(bmpInfo && pnmInfo);
    EXPECT_TRUE(bmpInfo->ReadFunction && bmpInfo->WriteFunction);
    EXPECT_TRUE(pnmInfo->ReadFunction && pnmInfo->WriteFunction);
}

}  // namespace

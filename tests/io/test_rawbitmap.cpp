// Raw pixel files: exact bytes of the documented layouts, text parsing rules, damaged input and a
// round trip over every layout.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <tuple>

#include "io/pxrawbitmap.h"
#include "raw_fixture.h"

namespace {

// Records every reported percentage. record points into this object through this and &abortFlag,
// so a Progress must not be copied or moved; the copy's record would still point at the original.
struct Progress {
    std::vector<int> seen;
    bool abortFlag = false;
    TProgressRecord record;
    Progress()
    {
        record.OnProgress = [this](void*, int p) { seen.push_back(p); };
        record.AbortFlag = &abortFlag;
    }
};

// Writes into a fresh memory stream, expects success and returns the bytes. The progress record is
// discarded.
std::vector<uint8_t> Write(TPXBitmap& b, TIOParams& p)
{
    TMemoryStream s;
    Progress pr;
    EXPECT_TRUE(WriteRawBitmap(s, b, p, pr.record));
    return s.Bytes();
}

// startAt places the stream before reading, so any header is skipped from that position rather
// than from zero.
void Read(TPXBitmap& b, TIOParams& p, const std::vector<uint8_t>& data, int64_t startAt = 0)
{
    TMemoryStream s(data.data(), int64_t(data.size()));
    s.SetPosition(startAt);
    Progress pr;
    ReadRawBitmap(s, b, p, pr.record);
}

// 3 x 2 px24RGB whose pixel (x, y) is red 10y+x, green 100+10y+x, blue 200+10y+x.
void Fill3x2(TPXBitmap& b)
{
    // ASSERT_TRUE in a void helper returns only from the helper, not from the calling test.
    ASSERT_TRUE(b.Allocate(3, 2, px24RGB));
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 3; ++x)
            b.SetPixelRGB(x, y, CreateRGB(uint8_t(10 * y + x), uint8_t(100 + 10 * y + x), uint8_t(200 + 10 * y + x)));
}

TEST(RawWriter, RgbInterleavedRowsAlignedToBytesAndToWords)
{
    TPXBitmap b;
    Fill3x2(b);
    TIOParams p;
    SetRaw(p, 8, rcoRGB, rplInterleaved, rdfBinary);
    const auto packed = Write(b, p);
    // 3 px × 3 bytes = 9 bytes per row, and 18 for two rows.
    ASSERT_EQ(packed.size(), 18u);
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 3; ++x) {
            // In rcoRGB interleaved output, pixel (x, y) starts at 9y+3x with red first, then
            // green, then blue.
            const size_t at = size_t(9 * y + 3 * x);
            EXPECT_EQ(packed[at], 10 * y + x);
            EXPECT_EQ(packed[at + 1], 100 + 10 * y + x);
            EXPECT_EQ(packed[at + 2], 200 + 10 * y + x);
        }

    // With 32-bit alignment each 9-byte row rounds up to 12, giving 24 bytes. The first 9 bytes of
    // each row match the packed output.
    p.RawRowAlign = 32;
    const auto padded = Write(b, p);
    ASSERT_EQ(padded.size(), 24u);
    for (int y = 0; y < 2; ++y) {
        EXPECT_TRUE(std::equal(packed.begin() + 9 * y, packed.begin() + 9 * y + 9, padded.begin() + 12 * y));
        // The padding is the row's own padding in the bitmap.
        EXPECT_EQ(0, std::memcmp(padded.data() + 12 * y + 9, b.Scanline(y) + 9, 3));
    }
}

TEST(RawWriter, PlanarBgrGivesBlueThenGreenThenRedPlanes)
{
    TPXBitmap b;
    Fill3x2(b);
    TIOParams p;
    SetRaw(p, 8, rcoBGR, rplPlanar, rdfBinary);
    const auto data = Write(b, p);
    // Three planes of 2 rows × 3 bytes. Byte 6·plane+3y+x holds blue in plane 0, green in plane 1
    // and red in plane 2.
    ASSERT_EQ(data.size(), 18u);
    for (int plane = 0; plane < 3; ++plane)
        for (int y = 0; y < 2; ++y)
            for (int x = 0; x < 3; ++x)
                EXPECT_EQ(data[size_t(6 * plane + 3 * y + x)], (plane == 0 ? 200 : plane == 1 ? 100 : 0) + 10 * y + x);

    // rcoRGB puts red first, and the reader takes both back.
    p.RawColorOrder = rcoRGB;
    const auto rgb = Write(b, p);
    // Byte 0 is red of pixel (0,0), which is 0, and byte 12 opens the third plane with blue, which
    // is 200.
    EXPECT_EQ(rgb[0], 0);
    EXPECT_EQ(rgb[12], 200);
    for (uint8_t order : {rcoRGB, rcoBGR}) {
        p.RawColorOrder = order;
        TPXBitmap back(3, 2, px24RGB);
        Read(back, p, order == rcoRGB ? rgb : data);
        EXPECT_TRUE(SamePixels(b, back)) << int(order);
    }
}

TEST(RawWriter, Rgb48ByteOrders)
{
    TPXBitmap b(1, 1, pxRGB48);
    b.SetPixelRGB48(0, 0, TRGB48{0x0102, 0x0304, 0x0506});
    TIOParams p;
    SetRaw(p, 8, rcoBGR, rplInterleaved, rdfBinary);
    // rcoBGR writes the three words in the bitmap's order, low byte first. rcoRGB swaps the first
    // and third words but keeps each word's byte order.
    EXPECT_EQ(Write(b, p), (std::vector<uint8_t>{0x02, 0x01, 0x04, 0x03, 0x06, 0x05}));
    p.RawColorOrder = rcoRGB;
    EXPECT_EQ(Write(b, p), (std::vector<uint8_t>{0x06, 0x05, 0x04, 0x03, 0x02, 0x01}));
    // The bitmap is never left exchanged.
    EXPECT_EQ(b.PixelRGB48(0, 0), (TRGB48{0x0102, 0x0304, 0x0506}));
}

TEST(RawWriter, Gray16InEveryDataFormat)
{
    TPXBitmap b(1, 1, px16g);
    b.SetPixelWord(0, 0, 0x1234);
    TIOParams p;
    SetRaw(p, 8, rcoRGB, rplInterleaved, rdfBinary);
    // One 16-bit sample: binary writes the low byte first, decimal gives 0x1234 = 4660, and hex
    // gives four upper-case digits, each value followed by a newline.
    EXPECT_EQ(Write(b, p), (std::vector<uint8_t>{0x34, 0x12}));
    p.RawDataFormat = rdfTextDecimal;
    EXPECT_EQ(Write(b, p), Bytes("4660\n"));
    p.RawDataFormat = rdfTextHex;
    EXPECT_EQ(Write(b, p), Bytes("1234\n"));
}

// 36 zeros then 7. The first 34 zeros form the value 0, the 35th character is dropped, and the
// 36th zero with the 7 forms 07 = 7, giving {0, 7}.
const std::string kLongRun = std::string(36, '0') + "7\n";

struct TextCase {
    const char* name;
    TPXPixelFormat format;
    uint8_t dataFormat;
    const char* text;
    std::vector<uint32_t> expected;  // samples of the one-row bitmap
};

class RawTextRead : public ::testing::TestWithParam<TextCase> {};

TEST_P(RawTextRead, Values)
{
    const TextCase& c = GetParam();
    // The bitmap is one row wide enough for the expected samples. px16g is read back as words and
    // every other format as bytes.
    const int32_t width = int32_t(c.expected.size());
    TPXBitmap b(width, 1, c.format);
    TIOParams p;
    SetRaw(p, 8, rcoBGR, rplInterleaved, c.dataFormat);
    Read(b, p, Bytes(c.text));
    for (int32_t x = 0; x < width; ++x)
        EXPECT_EQ(c.format == px16g ? b.PixelWord(x, 0) : b.PixelByte(x, 0), c.expected[size_t(x)]) << "sample " << x;
}

// Worked cases: "300" as a byte keeps 300 & 0xFF = 44. In "a1,b-2;;x3 " letters, commas, '-' and
// ';' all separate values, giving 1, 2, 3. In "123456789ABC" the digits 1234 sit 8 to 11 places
// from the right, so their shifts wrap to 0 to 12 bits and they add to 9ABC.
INSTANTIATE_TEST_SUITE_P(
    Cases, RawTextRead,
    ::testing::Values(
        TextCase{"hex4", px8g, rdfTextHex, "00FF\n", {255}},
        TextCase{"hex3", px8g, rdfTextHex, "0FF\n", {255}},
        TextCase{"hex2", px8g, rdfTextHex, "FF", {255}},
        // Lower-case letters are separators, not digits.
        TextCase{"lowerCaseSkipped", px8g, rdfTextHex, "ff\n7\n", {7}},
        TextCase{"byteKeepsLowBits", px8g, rdfTextDecimal, "300\n", {44}},
        TextCase{"wordKeepsLowBits", px16g, rdfTextDecimal, "70000\n", {70000 & 0xFFFF}},
        TextCase{"junkBetweenValues", px8g, rdfTextDecimal, "a1,b-2;;x3 ", {1, 2, 3}},
        TextCase{"tooBigForInt32IsZero", px16g, rdfTextDecimal, "99999999999 5", {0, 5}},
        // A run longer than 34 characters: the 35th is dropped and the rest starts a new value.
        TextCase{"longRunSplits", px8g, rdfTextDecimal, kLongRun.c_str(), {0, 7}},
        // Missing values at the end: a final separator gives 0, a final digit repeats.
        TextCase{"shortEndsWithSeparator", px8g, rdfTextDecimal, "5\n6\n", {5, 6, 0, 0}},
        TextCase{"shortEndsWithDigit", px8g, rdfTextDecimal, "5\n6", {5, 6, 6, 6}},
        // Shift counts wrap at 32 bits: the 9th digit from the right weighs 1 again.
        TextCase{"hexShiftWraps", px16g, rdfTextHex, "123456789ABC\n", {(0x9ABC + 0x1234) & 0xFFFF}}),
    [](const ::testing::TestParamInfo<TextCase>& i) { return std::string(i.param.name); });

TEST(RawReader, HeaderSkipAndFinalPosition)
{
    // 100 header bytes, then 2 rows of 3 gray pixels padded to 4 bytes, then trailing data.
    std::vector<uint8_t> data(100, 0xEE);
    for (uint8_t v : {1, 2, 3, 0, 4, 5, 6, 0})
        data.push_back(v);
    TPXBitmap b(3, 2, px8g);
    TIOParams p;
    SetRaw(p, 32, rcoRGB, rplInterleaved, rdfBinary, 100);
    TMemoryStream s(data.data(), int64_t(data.size()));
    Progress pr;
    ReadRawBitmap(s, b, p, pr.record);
    EXPECT_EQ(b.PixelByte(0, 0), 1);
    EXPECT_EQ(b.PixelByte(2, 1), 6);
    EXPECT_EQ(s.Position(), 108);

    // The writer writes no header at all, whatever the header size says.
    EXPECT_EQ(Write(b, p).size(), 8u);

    // The header is skipped from where the stream stands.
    std::vector<uint8_t> shifted(500 + data.size(), 0x11);
    // The data starts 500 bytes in. Read begins at 500, so the 100-byte header is skipped from
    // there and the pixels start at 600.
    std::copy(data.begin(), data.end(), shifted.begin() + 500);
    TPXBitmap c(3, 2, px8g);
    Read(c, p, shifted, 500);
    EXPECT_TRUE(SamePixels(b, c));

    // Text: the stream ends after the byte that closed the last value.
    TIOParams t;
    SetRaw(t, 8, rcoRGB, rplInterleaved, rdfTextDecimal);
    const auto text = Bytes("1 2 3 4 5 6 77");
    TMemoryStream ts(text.data(), int64_t(text.size()));
    ReadRawBitmap(ts, c, t, pr.record);
    // Six values are needed. The 6 is closed by the space at offset 11, so the stream stands at 12
    // and "77" is not read.
    EXPECT_EQ(ts.Position(), 12);
}

TEST(RawReader, ShortOrMissingDataKeepsTheBitmap)
{
    TIOParams p;
    SetRaw(p, 8, rcoBGR, rplInterleaved, rdfBinary, 4);
    for (uint8_t format : {rdfBinary, rdfTextDecimal}) {
        // Header beyond the stream: nothing is read.
        p.RawDataFormat = format;
        TPXBitmap b(2, 2, px8g);
        SetAllBytes(b, 9);
        // The header is 4 bytes but the stream has 3, so no pixel changes.
        Read(b, p, Bytes("123"));
        EXPECT_EQ(b.PixelByte(0, 0), 9);
        EXPECT_EQ(b.PixelByte(1, 1), 9);
    }
    // Binary cut inside the second row: the rest keeps its contents.
    p.RawDataFormat = rdfBinary;
    p.RawHeaderSize = 0;
    TPXBitmap b(2, 2, pxRGB48);
    SetAllBytes(b, 0);
    // Each RGB48 pixel is 6 bytes, 12 per row. The 15 bytes fill row 0, then the 7 and the low
    // byte 8 of row 1, and the rest keeps its zeros.
    const std::vector<uint8_t> data = {1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 8};
    Read(b, p, data);
    EXPECT_EQ(b.PixelRGB48(1, 0), (TRGB48{4, 5, 6}));
    EXPECT_EQ(b.PixelRGB48(0, 1), (TRGB48{7, 8, 0}));  // green got its low byte only
    EXPECT_EQ(b.PixelRGB48(1, 1), (TRGB48{0, 0, 0}));

    // Planar data cut in the second plane: the first plane is complete, the rest untouched.
    TPXBitmap c(2, 1, px24RGB);
    SetAllBytes(c, 0);
    p.RawPlanes = rplPlanar;
    // The planar px24RGB planes are 2 bytes each. Plane 0 gets 10 and 11, and plane 1 gets only 20
    // for pixel 0.
    Read(c, p, {10, 11, 20});
    EXPECT_EQ(c.PixelRGB(0, 0), (TRGB{10, 20, 0}));
    EXPECT_EQ(c.PixelRGB(1, 0), (TRGB{11, 0, 0}));
}

TEST(RawReadWrite, UnsupportedFormatsAndEmptyBitmaps)
{
    TIOParams p;
    TPXBitmap lab(2, 2, pxCIELab);
    // pxCIELab is not written at all, and reading leaves its bytes as they were.
    EXPECT_TRUE(Write(lab, p).empty());
    SetAllBytes(lab, 3);
    Read(lab, p, std::vector<uint8_t>(64, 0x55));
    EXPECT_EQ(lab.Scanline(0)[0], 3);

    TPXBitmap empty;
    // An empty bitmap writes nothing and reads without throwing.
    EXPECT_TRUE(Write(empty, p).empty());
    Read(empty, p, std::vector<uint8_t>(8, 1));
}

TEST(RawReadWrite, NonPositiveRowAlignmentIsRefused)
{
    TPXBitmap b(2, 2, px8g);
    TIOParams p;
    for (int32_t align : {0, -8}) {
        p.RawRowAlign = align;
        TMemoryStream s;
        Progress pr;
        EXPECT_THROW(WriteRawBitmap(s, b, p, pr.record), EPXException);
        // The alignment is refused before any data is read, so even an empty stream throws.
        EXPECT_THROW(ReadRawBitmap(s, b, p, pr.record), EPXException);
    }
}

TEST(RawReadWrite, FloatsInHexTextAreWrittenAsDecimalsAndRefusedOnReading)
{
    TPXBitmap b(1, 2, px32f);
    b.SetPixelFloat(0, 0, 0.5f);
    b.SetPixelFloat(0, 1, -4.0f);
    TIOParams p;
    SetRaw(p, 8, rcoRGB, rplInterleaved, rdfTextHex);
    // px32f samples in hex mode are written as decimal text; reading the same layout throws, and
    // the pixel stays -4.
    EXPECT_EQ(Write(b, p), Bytes("0.5\n-4\n"));
    const auto text = Bytes("1\n");
    TMemoryStream s(text.data(), int64_t(text.size()));
    Progress pr;
    try {
        ReadRawBitmap(s, b, p, pr.record);
        FAIL() << "no exception";
    } catch (const EPXException& e) {
        EXPECT_STREQ(e.what(), "Format unsupported");
    }
    EXPECT_EQ(b.PixelFloat(0, 1), -4.0f);
}

TEST(RawReadWrite, FloatDecimalTextReadsTheWritersOutputExactly)
{
    // The list covers both zeros, a denormal, the smallest denormal, the largest negative value,
    // infinities and NaN. Every value except NaN must come back with the same bits.
    const float values[] = {0.0f, -0.0f, 1.0f, -2.5f, 0.1f, 3.14159274f, 1e-38f, 1.4e-45f, -3.4028235e38f,
                            123456792.0f, std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN()};
    const int32_t n = int32_t(std::size(values));
    TPXBitmap b(n, 1, px32f);
    for (int32_t i = 0; i < n; ++i)
        b.SetPixelFloat(i, 0, values[i]);
    TIOParams p;
    SetRaw(p, 8, rcoRGB, rplInterleaved, rdfTextDecimal);
    const auto text = Write(b, p);
    TPXBitmap back(n, 1, px32f);
    Read(back, p, text);
    for (int32_t i = 0; i < n; ++i) {
        const float a = values[i], r = back.PixelFloat(i, 0);
        if (std::isnan(a))
            EXPECT_TRUE(std::isnan(r));
        else
            EXPECT_EQ(0, std::memcmp(&a, &r, 4)) << i << ": " << a << " read as " << r;
    }
    // Decimal commas, exponents and separators between numbers.
    TPXBitmap c(4, 1, px32f);
    // "1,5" reads as 1.5 with a decimal comma. "-2e3" gives -2000 and "+.25e+1" gives 2.5. "end"
    // is skipped, and 7 is read.
    Read(c, p, Bytes("x 1,5; -2e3 ,  +.25e+1 end 7"));
    EXPECT_FLOAT_EQ(c.PixelFloat(0, 0), 1.5f);
    EXPECT_FLOAT_EQ(c.PixelFloat(1, 0), -2000.0f);
    EXPECT_FLOAT_EQ(c.PixelFloat(2, 0), 2.5f);
    EXPECT_FLOAT_EQ(c.PixelFloat(3, 0), 7.0f);
}

TEST(RawReadWrite, OneBitTextIsOneValuePerPixel)
{
    TPXBitmap b(10, 1, px1g);
    std::memset(b.Scanline(0), 0, size_t(b.RowLen()));
    // Bits are taken from the most significant bit down: 0xA5 gives pixels 0 to 7 as
    // 1,0,1,0,0,1,0,1, and 0x40 in the second byte sets pixel 9.
    b.Scanline(0)[0] = 0xA5;  // 1010 0101
    b.Scanline(0)[1] = 0x40;  // pixel 9 set
    TIOParams p;
    SetRaw(p, 8, rcoRGB, rplInterleaved, rdfTextDecimal);
    EXPECT_EQ(Write(b, p), Bytes("1\n0\n1\n0\n0\n1\n0\n1\n0\n1\n"));
    TPXBitmap back(10, 1, px1g);
    Read(back, p, Bytes("1 0 255 0 0 1 0 1 0 1"));  // any non-zero value sets the bit
    EXPECT_TRUE(SamePixels(b, back));
}

TEST(RawReadWrite, WideAlignmentPadsEveryRowIncludingTheLast)
{
    TPXBitmap b(3, 2, px8g);
    FillPattern(b, 7);
    TIOParams p;
    SetRaw(p, 128, rcoRGB, rplInterleaved, rdfBinary);
    const auto data = Write(b, p);
    // A 3-byte row aligned to 128 bits takes 16 bytes, and the last row is padded too, ending in a
    // zero byte.
    ASSERT_EQ(data.size(), 32u);  // 2 rows of 16 bytes
    EXPECT_EQ(data[31], 0);
    TPXBitmap back(3, 2, px8g);
    Read(back, p, data);
    EXPECT_TRUE(SamePixels(b, back));
}

TEST(RawWriter, ShortWriteIsAFailedSave)
{
    TPXBitmap b(64, 64, px24RGB);
    FillPattern(b, 3);
    TIOParams p;
    for (uint8_t planes : {rplInterleaved, rplPlanar})
        for (uint8_t format : {rdfBinary, rdfTextDecimal}) {
            p.RawPlanes = planes;
            p.RawDataFormat = format;
            // The 64×64×3 = 12288-byte image cannot fit in the stream's limit, so in all four
            // layouts the writer must return false and set the abort flag.
            TShortStream s(1000);
            Progress pr;
            EXPECT_FALSE(WriteRawBitmap(s, b, p, pr.record)) << int(planes) << int(format);
            EXPECT_TRUE(pr.abortFlag);
        }
}

TEST(RawReadWrite, ProgressIsReportedOncePerChange)
{
    TPXBitmap b(4, 4, px24RGB);
    TIOParams p;
    TMemoryStream s;
    Progress w;
    WriteRawBitmap(s, b, p, w.record);
    // Four rows give one report per row at 0, 25, 50 and 75, with Scale = 100 / 4 = 25. Planar
    // output reports 0, 33, 66 and 100.
    EXPECT_EQ(w.seen, (std::vector<int>{0, 25, 50, 75}));
    EXPECT_DOUBLE_EQ(w.record.Scale, 25.0);
    p.RawPlanes = rplPlanar;
    Progress planar;
    s.SetPosition(0);
    WriteRawBitmap(s, b, p, planar.record);
    EXPECT_EQ(planar.seen, (std::vector<int>{0, 33, 66, 100}));
}

// ---------------------------------------------------------------------------------------------
// Round trip over every layout: write, read back into a fresh bitmap, same pixels.
using Layout = std::tuple<TPXPixelFormat, uint8_t /*planes*/, uint8_t /*order*/, uint8_t /*data*/, int32_t /*align*/>;

class RawRoundTrip : public ::testing::TestWithParam<Layout> {};

TEST_P(RawRoundTrip, SamePixels)
{
    const auto [format, planes, order, data, align] = GetParam();
    // Three sizes, including 1×1 and a 33-pixel width. The fill seed depends on width and format,
    // so each case has a different pattern.
    for (const auto& [w, h] : {std::pair{7, 5}, std::pair{1, 1}, std::pair{33, 3}}) {
        TPXBitmap b(w, h, format);
        FillPattern(b, uint32_t(w * 31 + format));
        TIOParams p;
        SetRaw(p, align, order, planes, data);
        TMemoryStream s;
        Progress pr;
        ASSERT_TRUE(WriteRawBitmap(s, b, p, pr.record));
        s.SetPosition(0);
        TPXBitmap back(w, h, format);
        // px32f hex output is decimal text that the reader refuses, so only the throw is checked
        // for that layout.
        if (format == px32f && data == rdfTextHex) {
            EXPECT_THROW(ReadRawBitmap(s, back, p, pr.record), EPXException);
            continue;
        }
        ReadRawBitmap(s, back, p, pr.record);
        EXPECT_TRUE(SamePixels(b, back)) << w << "x" << h;
        // The reader must use up everything the writer wrote, including the padding of the last
        // row.
        EXPECT_EQ(s.Position(), s.Size()) << w << "x" << h;
    }
}

std::string LayoutName(const ::testing::TestParamInfo<Layout>& info)
{
    const auto [format, planes, order, data, align] = info.param;
    static const char* const dataNames[] = {"bin", "dec", "hex"};
    // Suffixes come from the numeric values: data indexes dataNames, and planes and order are
    // tested for non-zero.
    return std::string(PixelFormatName(format)) + (planes ? "_planar" : "_inter") + (order ? "_bgr" : "_rgb") + "_" +
           dataNames[data] + "_a" + std::to_string(align);
}

// 8 formats × 2 plane layouts × 2 orders × 3 data formats × 4 alignments = 384 cases. The
// alignment 24 is not a power of two.
INSTANTIATE_TEST_SUITE_P(AllLayouts, RawRoundTrip,
                         ::testing::Combine(::testing::Values(px1g, px8p, px8g, px16g, px24RGB, px32f, pxCMYK, pxRGB48),
                                            ::testing::Values(uint8_t(rplInterleaved), uint8_t(rplPlanar)),
                                            ::testing::Values(uint8_t(rcoRGB), uint8_t(rcoBGR)),
                                            ::testing::Values(uint8_t(rdfBinary), uint8_t(rdfTextDecimal),
                                                              uint8_t(rdfTextHex)),
                                            ::testing::Values(8, 16, 32, 24)),
                         LayoutName);

}  // namespace

namespace {

// Every byte the reader puts into the pixels, checked against the file's own bytes by the layout
// rules (not by the writer), over odd widths on both sides of the vector block sizes.
TEST(RawReader, PixelsAreTheFileBytesInEveryOrderAndPlaneLayout)
{
    uint32_t seed = 99;
    for (const TPXPixelFormat format : {px24RGB, pxCMYK, pxRGB48})
        for (const uint8_t planes : {uint8_t(rplInterleaved), uint8_t(rplPlanar)})
            for (const uint8_t order : {uint8_t(rcoRGB), uint8_t(rcoBGR)})
                for (const int32_t align : {8, 32})
                    for (const int32_t w : {1, 5, 31, 33, 47, 95, 131, 257}) {
                        const int32_t h = 3;
                        const int32_t channels = format == pxCMYK ? 4 : 3;
                        const int32_t sample = format == pxRGB48 ? 2 : 1;
                        TIOParams p;
                        SetRaw(p, align, order, planes, rdfBinary);
                        // The file is exactly as long as PXRawDataBytes says this layout needs.
                        std::vector<uint8_t> file(size_t(PXRawDataBytes(w, h, format, p)));
                        for (auto& byte : file) {
                            // A linear congruential step; the top byte of the seed gives each file
                            // byte. The seed runs on across all cases.
                            seed = seed * 1664525u + 1013904223u;
                            byte = uint8_t(seed >> 24);
                        }
                        TPXBitmap b(w, h, format);
                        Read(b, p, file);
                        // Red and blue are exchanged only for three-channel formats in rcoRGB
                        // order, never for CMYK.
                        const bool swap = channels == 3 && order == rcoRGB;
                        // row is the byte length of an interleaved row, and planeRow the length of
                        // one row in a single plane, both after alignment.
                        const int64_t row = PXRawRowLength(w, int64_t(8) * channels * sample, align);
                        const int64_t planeRow = PXRawRowLength(w, int64_t(8) * sample, align);
                        bool same = true;
                        for (int32_t y = 0; y < h && same; ++y)
                            for (int32_t x = 0; x < w && same; ++x)
                                for (int32_t k = 0; k < channels; ++k)
                                    for (int32_t t = 0; t < sample; ++t) {
                                        // Sample k of the file goes to place k, or 2 - k when red and blue change places.
                                        const int32_t place = swap && k != 1 ? 2 - k : k;
                                        // In planar layout plane k holds h rows of planeRow bytes.
                                        // In interleaved layout sample k of pixel x follows the
                                        // earlier channels of that pixel.
                                        const size_t at = planes == rplPlanar
                                                              ? size_t((int64_t(k) * h + y) * planeRow + int64_t(x) * sample + t)
                                                              : size_t(y * row + (int64_t(x) * channels + k) * sample + t);
                                        // same stays false after the first mismatch, and the loop
                                        // conditions then stop the outer loops.
                                        same = same && b.Scanline(y)[(x * channels + place) * sample + t] == file[at];
                                    }
                        EXPECT_TRUE(same) << PixelFormatName(format) << (planes ? " planar" : " interleaved")
                                          << (order == rcoRGB ? " rgb" : " bgr") << " align " << align << " width " << w;
                    }
}

}  // namespace

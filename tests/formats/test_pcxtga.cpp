// PCX, DCX and TGA readers and writers: header rules, layouts, run-length coding, pages, the
// extension area, and round trips through the writers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "bitmap/pxrowshuffle.h"
#include "common/pxsettings.h"
#include "io/pxformatreg.h"
#include "io/rastrumio.h"
#include "pcxtga_fixture.h"

namespace {

// ---------------------------------------------------------------------------------------------
// PCX reading.
struct PcxReadCase {
    const char* name;
    PcxLayout layout;
    bool ok;
    std::vector<std::array<int, 3>> firstRow;  // expected colours of row 0
};

class PcxRead : public testing::TestWithParam<PcxReadCase> {};

// Builds the file from the layout, decodes it and checks only the pixels listed in firstRow, so a
// case may list fewer pixels than the width. A failing case stops once ok matches, with nothing
// else checked.
TEST_P(PcxRead, DecodesTheLayout)
{
    const auto& c = GetParam();
    Decoded d;
    DecodePcxBytes(MakePcx(c.layout), d);
    ASSERT_EQ(d.ok, c.ok);
    if (!c.ok)
        return;
    ASSERT_EQ(d.bitmap.Width(), c.layout.width);
    for (size_t x = 0; x < c.firstRow.size(); ++x) {
        const TRGB p = d.bitmap.PixelColor(int32_t(x), 0);
        EXPECT_EQ((std::array<int, 3>{p.r, p.g, p.b}), c.firstRow[x]) << "pixel " << x;
    }
}

// Appends a marker byte and 768 palette bytes in which entry i is (i, 255 - i, 7). When the reader
// takes the block as a palette, index 3 reads as (3, 252, 7) and index 250 as (250, 5, 7). The
// marker decides whether it does.
std::vector<uint8_t> WithPalette(std::vector<uint8_t> data, uint8_t marker)
{
    data.push_back(marker);
    for (int i = 0; i < 256; ++i) {
        data.push_back(uint8_t(i));
        data.push_back(uint8_t(255 - i));
        data.push_back(7);
    }
    return data;
}

// Sixteen entries for the 4-bit and planar cases: entries 1 to 3 are pure red, green and blue and
// entry 15 is (200, 201, 202), so a wrong index shows as a wrong colour.
const std::vector<std::array<uint8_t, 3>> kPalette16 = {{0, 0, 0},     {255, 0, 0},   {0, 255, 0},  {0, 0, 255},
                                                        {10, 20, 30},  {40, 50, 60},  {1, 2, 3},    {4, 5, 6},
                                                        {7, 8, 9},     {11, 12, 13},  {14, 15, 16}, {17, 18, 19},
                                                        {20, 21, 22},  {23, 24, 25},  {26, 27, 28}, {200, 201, 202}};

// Layout fields in order: version, encoding, bits per plane, planes, width, height, two
// resolutions, bytes per plane line, 16-colour palette, data. In RLE8x3 each plane line is 2
// bytes: 0xC2 9 gives red 9, 9; 0xC2 8 gives green; 0xC1 7 and the plain 6 give blue 7, 6. In
// Planes1x4, pixel 0 takes bits 0, 1, 1, 0 from the four planes, which is index 6.
// LineShorterThanPixels allows one byte a line for width 4, and Truncated has 7 of 12 bytes.
INSTANTIATE_TEST_SUITE_P(
    Layouts, PcxRead,
    testing::Values(
        // 8 x 1 with the 256-colour palette after the byte 12.
        PcxReadCase{"Palette8", {5, 0, 8, 1, 2, 1, 72, 72, 2, {}, WithPalette({3, 250}, 12)}, true,
                    {{3, 252, 7}, {250, 5, 7}}},
        // Without the 12 byte the last 768 bytes are pixels, not a palette: gray levels.
        PcxReadCase{"NoPaletteIsGray", {5, 0, 8, 1, 2, 1, 72, 72, 2, {}, WithPalette({3, 250}, 0)}, true,
                    {{3, 3, 3}, {250, 250, 250}}},
        // RLE: a run of 3 crossing from the first line into the second... here one line, run 2.
        PcxReadCase{"RLE8x3", {5, 1, 8, 3, 2, 1, 72, 72, 2, {}, {0xC2, 9, 0xC2, 8, 0xC1, 7, 6}}, true,
                    {{9, 8, 7}, {9, 8, 6}}},
        // Odd width 4 bits: three pixels, the fourth nibble of the line is never shown.
        PcxReadCase{"OddWidth4", {5, 0, 4, 1, 3, 1, 72, 72, 2, kPalette16, {0x12, 0x3F}}, true,
                    {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}}},
        // 1 x 4: bit x of planes 1 to 4 make bits 0 to 3 of the index.
        PcxReadCase{"Planes1x4", {5, 0, 1, 4, 2, 1, 72, 72, 2, kPalette16, {0x40, 0, 0xC0, 0, 0xC0, 0, 0x40, 0}}, true,
                    {{1, 2, 3}, {200, 201, 202}}},
        PcxReadCase{"OneBit", {5, 0, 1, 1, 3, 1, 72, 72, 2, {}, {0xA0, 0}}, true, {{255, 255, 255}, {0, 0, 0}, {255, 255, 255}}},
        PcxReadCase{"BadEncoding", {5, 2, 8, 1, 2, 1, 72, 72, 2, {}, {1, 2}}, false, {}},
        PcxReadCase{"NineBits", {5, 0, 9, 1, 2, 1, 72, 72, 2, {}, {1, 2}}, false, {}},
        PcxReadCase{"NoDecoderFor2Bits", {5, 0, 2, 1, 2, 1, 72, 72, 2, {}, {1, 2}}, false, {}},
        PcxReadCase{"LineShorterThanPixels", {5, 0, 8, 3, 4, 1, 72, 72, 2, {}, {1, 2, 3, 4, 5, 6}}, false, {}},
        PcxReadCase{"Truncated", {5, 0, 8, 3, 2, 2, 72, 72, 2, {}, {1, 2, 3, 4, 5, 6, 7}}, false, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// Either resolution being zero or equal to a dimension sends both back to the settings' defaults.
// In the second case 2 equals the height, so the valid 150 is dropped along with it.
TEST(PcxHeader, DpiEqualToTheSizeMeansTheDefault)
{
    const auto& settings = PXGlobalSettings();
    struct Case {
        uint16_t dpiX, dpiY;
        int32_t wantX, wantY;
    } cases[] = {
        {3, 2, settings.DefaultDpiX, settings.DefaultDpiY},  // width 3, height 2: the size
        {2, 150, settings.DefaultDpiX, settings.DefaultDpiY},
        {0, 150, settings.DefaultDpiX, settings.DefaultDpiY},
        {96, 150, 96, 150},
    };
    for (const auto& c : cases) {
        // Three planes with 4 bytes per plane line over 2 rows need 3 × 4 × 2 = 24 data bytes, all
        // of value 1.
        PcxLayout l{5, 0, 8, 3, 3, 2, c.dpiX, c.dpiY, 4, {}, std::vector<uint8_t>(24, 1)};
        Decoded d;
        DecodePcxBytes(MakePcx(l), d);
        ASSERT_TRUE(d.ok);
        EXPECT_EQ(d.params.DpiX, c.wantX) << c.dpiX;
        EXPECT_EQ(d.params.DpiY, c.wantY) << c.dpiX;
        // Three planes have no palette: a gray ramp stands for it.
        ASSERT_EQ(d.params.ColorMapCount(), 256);
        EXPECT_EQ(d.params.ColorMap()[200], (TRGB{200, 200, 200}));
    }
}

TEST(PcxRLE, RunsAndSingleBytesAreCodedPerLine)
{
    struct Case {
        const char* name;
        std::vector<uint8_t> line, codes;
    };
    // A code byte is 192 plus a count of at most 63, followed by the byte it repeats, so 100 equal
    // bytes split into 63 and 37. A lone byte of 192 or more still needs a count of one (193) so
    // it is not taken for a code. Meanwhile 1 and 191 go out as they are, and the pair of 2s
    // becomes 194, 2.
    const Case cases[] = {
        {"Hundred", std::vector<uint8_t>(100, 5), {192 + 63, 5, 192 + 37, 5}},
        {"Single200", {200}, {193, 200}},
        {"Plain", {1, 2, 2, 191}, {1, 194, 2, 191}},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> out;
        PCXEncodeRLELine(c.line.data(), int32_t(c.line.size()), out);
        EXPECT_EQ(out, c.codes) << c.name;
    }
}

// ---------------------------------------------------------------------------------------------
// PCX writing, read back by our reader.
struct PcxWriteCase {
    // bits and samples are the requested parameters, and colours is how many distinct colours
    // FillColours puts in. wantBits and wantPlanes are what header bytes 3 and 65 must hold.
    const char* name;
    int32_t bits, samples, width, colours;
    bool rle;
    uint8_t wantBits, wantPlanes;
};

class PcxWrite : public testing::TestWithParam<PcxWriteCase> {};

TEST_P(PcxWrite, ReadsBackTheSamePixels)
{
    const auto& c = GetParam();
    TPXBitmap b;
    ASSERT_TRUE(b.Allocate(c.width, 5, px24RGB));
    FillColours(b, c.colours);
    // FillColours makes many colours. A trip through one-bit and back turns them into black and
    // white, which a one-bit file can hold, so SameColours compares like with like.
    if (c.bits == 1) {  // one bit reads back as black and white
        b.SetPixelFormat(px1g);
        b.SetPixelFormat(px24RGB);
    }
    TIOParams p;
    p.BitsPerSample = c.bits;
    p.SamplesPerPixel = c.samples;
    p.PcxCompression = c.rle;
    TMemoryStream s;
    TestProgress progress;
    EncodePCX(s, b, p, progress.record);
    ASSERT_FALSE(progress.abort);
    const auto& bytes = s.Bytes();
    // Header byte 3 is bits per plane, byte 65 the plane count, and bytes 66 and 67 the
    // little-endian bytes per plane line.
    EXPECT_EQ(bytes[3], c.wantBits);
    EXPECT_EQ(bytes[65], c.wantPlanes);
    EXPECT_EQ(ReadLE16(bytes.data() + 66) % 2, 0) << "bytes per line are even";
    Decoded d;
    DecodePcxBytes(bytes, d);
    ASSERT_TRUE(d.ok);
    EXPECT_TRUE(SameColours(b, d.bitmap));
}

// Width 301 at 8 bits gives 301 bytes a line, which the even check forces up to 302. The last case
// asks for 4 samples yet expects 3 planes in the header.
INSTANTIATE_TEST_SUITE_P(Depths, PcxWrite,
                         testing::Values(PcxWriteCase{"Depth1", 1, 1, 13, 2, false, 1, 1},
                                         PcxWriteCase{"Depth1RLE", 1, 1, 13, 2, true, 1, 1},
                                         PcxWriteCase{"Depth4Odd", 4, 1, 7, 16, false, 4, 1},
                                         PcxWriteCase{"Depth4RLE", 4, 1, 9, 16, true, 4, 1},
                                         PcxWriteCase{"Depth8", 8, 1, 301, 256, false, 8, 1},
                                         PcxWriteCase{"Depth8RLE", 8, 1, 301, 256, true, 8, 1},
                                         PcxWriteCase{"Depth24", 8, 3, 201, 1000, false, 8, 3},
                                         PcxWriteCase{"Depth24RLE", 8, 4, 201, 1000, true, 8, 3}),
                         [](const auto& info) { return std::string(info.param.name); });

// Two bits per sample is refused before anything is written: the progress callback aborts and the
// stream stays empty.
TEST(PcxWrite, RefusesDepthsItCannotWrite)
{
    TPXBitmap b;
    ASSERT_TRUE(b.Allocate(4, 4, px24RGB));
    TIOParams p;
    p.BitsPerSample = 2;
    p.SamplesPerPixel = 1;
    TMemoryStream s;
    TestProgress progress;
    EncodePCX(s, b, p, progress.record);
    EXPECT_TRUE(progress.abort);
    EXPECT_EQ(s.Size(), 0) << "nothing is written";
}

// ---------------------------------------------------------------------------------------------
// DCX.
std::vector<uint8_t> MakeDcx(const std::vector<int32_t>& widths)
{
    // Each page goes into the same stream, rewound to its start, with the page index set to i.
    // Each call therefore works on the file made so far and adds page i: width widths[i], 2 rows,
    // three colours.
    TMemoryStream s;
    for (size_t i = 0; i < widths.size(); ++i) {
        TPXBitmap b;
        b.Allocate(widths[i], 2, px24RGB);
        FillColours(b, 3);
        TIOParams p;
        p.BitsPerSample = 8;
        p.SamplesPerPixel = 3;
        p.SetImageIndex(int32_t(i));
        TestProgress progress;
        s.SetPosition(0);
        EncodeDCX(s, b, p, progress.record);
        EXPECT_FALSE(progress.abort);
    }
    return s.Bytes();
}

std::vector<int32_t> PageWidths(const std::vector<uint8_t>& dcx)
{
    std::vector<int32_t> widths;
    // Loads pages 0, 1, ... until a load aborts, or the index written back differs from the one
    // asked for, or ImageCount says no page follows. An index past the last page loads the last
    // page and stores its index instead, so a changed index means the pages are used up.
    for (int32_t i = 0;; ++i) {
        // A fresh stream over the same bytes for each page, because a decode moves the position.
        TMemoryStream s(dcx.data(), int64_t(dcx.size()));
        TPXBitmap b;
        TIOParams p;
        p.SetImageIndex(i);
        TestProgress progress;
        DecodeDCX(s, b, p, false, progress.record);
        if (progress.abort || p.ImageIndex != i)
            break;
        widths.push_back(b.Width());
        if (i + 1 >= p.ImageCount)
            break;
    }
    return widths;
}

TEST(Dcx, IndexPastThePagesLoadsTheLastAndIsStoredBack)
{
    // Three pages; asking for index 7 loads the last one (width 5) and writes back index 2 and
    // count 3.
    const auto dcx = MakeDcx({3, 4, 5});
    ASSERT_EQ(PageWidths(dcx), (std::vector<int32_t>{3, 4, 5}));
    TMemoryStream s(dcx.data(), int64_t(dcx.size()));
    TPXBitmap b;
    TIOParams p;
    p.SetImageIndex(7);
    TestProgress progress;
    DecodeDCX(s, b, p, false, progress.record);
    ASSERT_FALSE(progress.abort);
    EXPECT_EQ(b.Width(), 5);
    EXPECT_EQ(p.ImageIndex, 2);
    EXPECT_EQ(p.ImageCount, 3);
}

TEST(Dcx, InsertionPlacesThePageAndNeverDropsIt)
{
    struct Case {
        int32_t index;
        std::vector<int32_t> want;
    } cases[] = {{0, {9, 3, 4, 5}}, {1, {3, 9, 4, 5}}, {3, {3, 4, 5, 9}}, {7, {3, 4, 5, 9}}, {-2, {9, 3, 4, 5}}};
    for (const auto& c : cases) {
        const auto dcx = MakeDcx({3, 4, 5});
        TMemoryStream s;
        s.WriteBuffer(dcx.data(), int64_t(dcx.size()));
        s.SetPosition(0);
        TPXBitmap b;
        b.Allocate(9, 2, px24RGB);
        TIOParams p;
        p.SetImageIndex(c.index);
        TestProgress progress;
        EncodeDCX(s, b, p, progress.record);
        ASSERT_FALSE(progress.abort) << c.index;
        EXPECT_EQ(PageWidths(s.Bytes()), c.want) << c.index;
    }
}

// Three broken files: a good file with its first byte changed; a good file whose 32-bit word at
// byte 8, the second page's offset, points past the end; and a file too short for a complete
// offset list.
TEST(Dcx, BadFilesFailAndAreLeftAlone)
{
    auto good = MakeDcx({3, 4});
    auto badSignature = good;
    badSignature[0] ^= 1;
    auto offsetOutside = good;
    WriteLE32(offsetOutside.data() + 8, uint32_t(good.size() + 10));
    auto noEnd = std::vector<uint8_t>{0xB1, 0x68, 0xDE, 0x3A, 12, 0, 0};
    // Each must make the reader abort. The writer, given the same bytes to add a page to, must
    // abort too and leave every byte as it was.
    for (const auto& bytes : {badSignature, offsetOutside, noEnd}) {
        {
            TMemoryStream s(bytes.data(), int64_t(bytes.size()));
            TPXBitmap b;
            TIOParams p;
            TestProgress progress;
            DecodeDCX(s, b, p, false, progress.record);
            EXPECT_TRUE(progress.abort);
        }
        // The writable stream is filled with WriteBuffer so that any change the encoder made would
        // show in s.Bytes().
        TMemoryStream s;
        s.WriteBuffer(bytes.data(), int64_t(bytes.size()));
        s.SetPosition(0);
        TPXBitmap b;
        b.Allocate(2, 2, px24RGB);
        TIOParams p;
        TestProgress progress;
        EncodeDCX(s, b, p, progress.record);
        EXPECT_TRUE(progress.abort);
        EXPECT_EQ(s.Bytes(), bytes);
    }
}

// ---------------------------------------------------------------------------------------------
// TGA reading.
TEST(TgaRead, WithoutFooterTheExtensionFieldsAreTheDefaults)
{
    Decoded d;
    // Values set before the read must be replaced: with no footer the aspect ratio, gamma, date
    // and author become 1.0, 2.2, today and empty.
    d.params.TgaGamma = 1.0;  // left from an earlier file
    d.params.TgaAuthor = "someone";
    // A 1 × 1 true-colour picture, 24 bits, top-left origin, whose one pixel is the bytes 1, 2, 3,
    // with no ID, colour map or extension area.
    DecodeTgaBytes(MakeTga({2, 24, 0x20, 1, 1, {}, 0, 0, {}, 0, {1, 2, 3}, {}}), d);
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.params.TgaAspectRatio, 1.0);
    EXPECT_EQ(d.params.TgaGamma, 2.2);
    EXPECT_EQ(d.params.TgaDate, TPXDateTime::Today());
    EXPECT_EQ(d.params.TgaAuthor, "");
}

TEST(TgaRead, ExtensionAreaFieldsAndDateChecks)
{
    // The date is kept only when it is a real calendar date and hour. 30 February, month 13, year
    // 2600 and hour 24 fall back to today, while 29 February 2024 is kept.
    struct Case {
        int month, day, year, hour;
        bool dateTaken;
    } cases[] = {{3, 14, 2021, 15, true}, {2, 30, 2021, 1, false}, {2, 29, 2024, 1, true},
                 {13, 1, 2021, 1, false}, {1, 1, 2600, 1, false}, {1, 1, 2021, 24, false}};
    for (const auto& c : cases) {
        // A 495-byte extension area with its size as the first word. The author sits at 2, the
        // date words from 367, the job name at 379, the key colour in 470 to 473, the aspect ratio
        // at 474 and 476, and the gamma at 478 and 480.
        std::vector<uint8_t> e(495, 0);
        WriteLE16(e.data(), 495);
        std::memcpy(e.data() + 2, "Ann", 3);
        WriteLE16(e.data() + 367, uint16_t(c.month));
        WriteLE16(e.data() + 369, uint16_t(c.day));
        WriteLE16(e.data() + 371, uint16_t(c.year));
        WriteLE16(e.data() + 373, uint16_t(c.hour));
        std::memcpy(e.data() + 379, "job", 3);
        // Bytes 471, 472 and 473 come back as blue, green and red, so 10, 20, 30 reads as (30, 20,
        // 10).
        e[470] = 0;
        e[471] = 10;
        e[472] = 20;
        e[473] = 30;
        // Aspect 3 / 2 gives the expected 1.5.
        WriteLE16(e.data() + 474, 3);
        WriteLE16(e.data() + 476, 2);
        WriteLE16(e.data() + 478, 10);
        // A zero denominator marks gamma as absent, so the 10 in the numerator is ignored.
        WriteLE16(e.data() + 480, 0);  // not given: stays 2.2
        Decoded d;
        DecodeTgaBytes(MakeTga({2, 24, 0x20, 1, 1, {}, 0, 0, {}, 0, {1, 2, 3}, e}), d);
        ASSERT_TRUE(d.ok);
        EXPECT_EQ(d.params.TgaAuthor, "Ann");
        EXPECT_EQ(d.params.TgaJobName, "job");
        EXPECT_EQ(d.params.TgaBackground, (TRGB{30, 20, 10}));
        EXPECT_EQ(d.params.TgaAspectRatio, 1.5);
        EXPECT_EQ(d.params.TgaGamma, 2.2);
        // Minutes and seconds are not written here, so an accepted date has them at zero.
        const TPXDateTime want = c.dateTaken ? TPXDateTime{c.year, c.month, c.day, c.hour, 0, 0} : TPXDateTime::Today();
        EXPECT_EQ(d.params.TgaDate, want) << c.month << "/" << c.day << "/" << c.year;
    }
}

// Pixels of a 3 x 2 picture in every layout: true colour, mapped, gray, 16-bit, RLE, origins.
struct TgaReadCase {
    const char* name;
    TgaLayout layout;
    bool ok;
};

class TgaRead : public testing::TestWithParam<TgaReadCase> {};

// The colours every decodable case must give, rows from the top.
const std::array<std::array<int, 3>, 6> kTgaWant = {{{248, 0, 0}, {0, 248, 0}, {0, 0, 248}, {8, 16, 24}, {0, 0, 0}, {248, 248, 248}}};

// Every decodable layout stores the same 3 × 2 picture, so one table serves them all. Pixel i is
// at column i % 3, row i / 3 from the top, whatever the file's origin.
TEST_P(TgaRead, DecodesToTheSamePicture)
{
    const auto& c = GetParam();
    Decoded d;
    DecodeTgaBytes(MakeTga(c.layout), d);
    // For refused layouts only the failure is checked.
    ASSERT_EQ(d.ok, c.ok);
    if (!c.ok)
        return;
    ASSERT_EQ(d.bitmap.Width(), 3);
    ASSERT_EQ(d.bitmap.Height(), 2);
    for (int i = 0; i < 6; ++i) {
        const TRGB p = d.bitmap.PixelColor(i % 3, i / 3);
        EXPECT_EQ((std::array<int, 3>{p.r, p.g, p.b}), kTgaWant[size_t(i)]) << "pixel " << i;
    }
}

// Rows top to bottom as B, G, R.
const std::vector<uint8_t> kTop24 = {0, 0, 248, 0, 248, 0, 248, 0, 0};
// 248 and 8, 16, 24 are chosen so that 16-bit files decode alike. A 5-bit 31 gives 248, and the
// word (1 << 10) | (2 << 5) | 3 gives red 8, green 16, blue 24, each 5-bit value times eight.
const std::vector<uint8_t> kBottom24 = {24, 16, 8, 0, 0, 0, 248, 248, 248};
std::vector<uint8_t> Cat(std::vector<uint8_t> a, const std::vector<uint8_t>& b)
{
    // a is taken by value, so the caller's vector is left as it was.
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
std::vector<uint8_t> Mirror24(const std::vector<uint8_t>& row)
{
    // Reverses the three pixels of a row but keeps each pixel's B, G, R bytes in order, for files
    // stored right to left.
    return {row[6], row[7], row[8], row[3], row[4], row[5], row[0], row[1], row[2]};
}
// 5-5-5 words (little-endian) for the same colours.
std::vector<uint8_t> Words(std::initializer_list<uint16_t> w)
{
    std::vector<uint8_t> v;
    // Each word goes out as two bytes, low byte first.
    for (auto x : w)
        PutLE16(v, x);
    return v;
}
// Six map entries, the picture's pixels from the top, so index k names pixel k. The Cat with an
// empty vector only makes a copy.
const std::vector<uint8_t> kMap24 = Cat(Cat(kTop24, kBottom24), {});

// Descriptor 0x20 means rows top to bottom, 0x00 bottom to top, 0x30 top right and 0x10 bottom
// right. In RLE24AcrossRows, header 3 is a literal of four pixels whose last is the first of row
// 2; 0x80 is a run of one black pixel; header 0 is a literal of one white pixel. Mapped8FromEntry2
// starts its map at entry 2, so indices 2 to 7 reach entries 0 to 5. Mapped4Bit packs two nibbles
// a byte, high first, with each 3-pixel row in 2 bytes. TrueColour16 sets the top bit of its first
// word and must still read as red.
INSTANTIATE_TEST_SUITE_P(
    Layouts, TgaRead,
    testing::Values(
        TgaReadCase{"TopLeft24", {2, 24, 0x20, 3, 2, {}, 0, 0, {}, 0, Cat(kTop24, kBottom24), {}}, true},
        TgaReadCase{"BottomLeft24", {2, 24, 0x00, 3, 2, {}, 0, 0, {}, 0, Cat(kBottom24, kTop24), {}}, true},
        TgaReadCase{"TopRight24", {2, 24, 0x30, 3, 2, {}, 0, 0, {}, 0, Cat(Mirror24(kTop24), Mirror24(kBottom24)), {}}, true},
        TgaReadCase{"WithId", {2, 24, 0x20, 3, 2, {'h', 'i', 0}, 0, 0, {}, 0, Cat(kTop24, kBottom24), {}}, true},
        // RLE: a literal packet of 3 crossing into a run of 1 and a literal of 2 of the next row.
        TgaReadCase{"RLE24AcrossRows",
                    {10, 24, 0x20, 3, 2, {}, 0, 0, {}, 0,
                     Cat(Cat(Cat({3}, kTop24), {24, 16, 8, 0x80, 0, 0, 0}), {0, 248, 248, 248}), {}},
                    true},
        TgaReadCase{"Mapped8FromEntry2",
                    {1, 8, 0x20, 3, 2, {}, 24, 2, kMap24, 6, {2, 3, 4, 5, 6, 7}, {}}, true},
        TgaReadCase{"Mapped16BitEntries",
                    {1, 8, 0x20, 3, 2, {}, 16, 0,
                     Words({0x7C00, 0x03E0, 0x001F, (1 << 10) | (2 << 5) | 3, 0, 0x7FFF}), 6, {0, 1, 2, 3, 4, 5}, {}},
                    true},
        TgaReadCase{"Mapped4Bit",
                    {1, 4, 0x20, 3, 2, {}, 24, 0, kMap24, 6, {0x01, 0x20, 0x34, 0x50}, {}}, true},
        TgaReadCase{"TrueColour16",
                    {2, 16, 0x20, 3, 2, {}, 0, 0, {},  0,
                     Words({0xFC00, 0x03E0, 0x001F, (1 << 10) | (2 << 5) | 3, 0, 0x7FFF}), {}},
                    true},
        TgaReadCase{"BottomRight16",
                    {2, 16, 0x10, 3, 2, {}, 0, 0, {}, 0,
                     Words({0x7FFF, 0, (1 << 10) | (2 << 5) | 3, 0x001F, 0x03E0, 0x7C00}), {}},
                    true},
        TgaReadCase{"FifteenBitsRefused", {2, 15, 0x20, 3, 2, {}, 0, 0, {}, 0, std::vector<uint8_t>(12, 0), {}}, false},
        TgaReadCase{"ImageType4Refused", {4, 24, 0x20, 3, 2, {}, 0, 0, {}, 0, Cat(kTop24, kBottom24), {}}, false},
        TgaReadCase{"RLE1BitRefused", {11, 1, 0x20, 3, 2, {}, 0, 0, {}, 0, {0x81, 0xFF}, {}}, false},
        TgaReadCase{"MappedWithoutMap", {1, 8, 0x20, 3, 2, {}, 0, 0, {}, 0, {0, 1, 2, 3, 4, 5}, {}}, false},
        TgaReadCase{"Truncated", {2, 24, 0x20, 3, 2, {}, 0, 0, {}, 0, kTop24, {}}, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TgaRead, GrayLevelsOneBitAndGrayAlphaMirrored)
{
    // 8-bit gray, bottom-up: rows swap.
    Decoded gray;
    // Two rows of two gray bytes, stored bottom-up. The file's second row, 3 and 4, is the
    // picture's top, so pixel (0, 0) is 3.
    DecodeTgaBytes(MakeTga({3, 8, 0x00, 2, 2, {}, 0, 0, {}, 0, {1, 2, 3, 4}, {}}), gray);
    ASSERT_TRUE(gray.ok);
    EXPECT_TRUE(gray.params.TgaGrayLevel);
    EXPECT_EQ(gray.bitmap.PixelColor(0, 0), (TRGB{3, 3, 3}));
    // 1-bit right to left: the bits turn around within the width.
    Decoded one;
    // With width 3, the byte 0xC0 holds bits 1, 1, 0. Read right to left they become 0, 1, 1,
    // stored high bit first as 0x60.
    DecodeTgaBytes(MakeTga({3, 1, 0x30, 3, 1, {}, 0, 0, {}, 0, {0xC0}, {}}), one);
    ASSERT_TRUE(one.ok);
    ASSERT_EQ(one.bitmap.PixelFormat(), px1g);
    EXPECT_EQ(one.bitmap.Scanline(0)[0], 0x60);
    // Gray and alpha, right to left: alpha follows its pixel.
    Decoded la;
    // Gray-and-alpha pairs (10, 100) then (20, 200). Mirrored, pixel 0 is gray 20 with alpha 200
    // and pixel 1 is gray 10 with alpha 100.
    DecodeTgaBytes(MakeTga({3, 16, 0x30, 2, 1, {}, 0, 0, {}, 0, {10, 100, 20, 200}, {}}), la);
    ASSERT_TRUE(la.ok);
    EXPECT_EQ(la.bitmap.PixelColor(0, 0), (TRGB{20, 20, 20}));
    ASSERT_FALSE(la.mask.Empty());
    EXPECT_EQ(la.mask.Row(0)[0], 200);
    EXPECT_EQ(la.mask.Row(0)[1], 100);
}

TEST(TgaRead, AlphaThatIsAllOpaqueIsDropped)
{
    Decoded opaque, partial;
    // 32-bit pixels are B, G, R, A. With every alpha at 255 the decoder gives no mask, while a
    // single alpha of 7 keeps the whole mask.
    DecodeTgaBytes(MakeTga({2, 32, 0x20, 2, 1, {}, 0, 0, {}, 0, {1, 2, 3, 255, 4, 5, 6, 255}, {}}), opaque);
    DecodeTgaBytes(MakeTga({2, 32, 0x20, 2, 1, {}, 0, 0, {}, 0, {1, 2, 3, 255, 4, 5, 6, 7}, {}}), partial);
    ASSERT_TRUE(opaque.ok && partial.ok);
    EXPECT_TRUE(opaque.mask.Empty());
    ASSERT_FALSE(partial.mask.Empty());
    EXPECT_EQ(partial.mask.Row(0)[1], 7);
}

// ---------------------------------------------------------------------------------------------
// TGA writing.
TEST(TgaWrite, RunsOf128And128And44)
{
    // 300 equal three-byte pixels. A run header is 128 plus count minus one, so 128 pixels give
    // 255 twice and the other 44 give 128 + 43.
    std::vector<uint8_t> row;
    for (int i = 0; i < 300; ++i)
        row.insert(row.end(), {1, 2, 3});
    std::vector<uint8_t> out;
    TGAEncodeRLERow(row.data(), 300, 3, out);
    EXPECT_EQ(out, (std::vector<uint8_t>{255, 1, 2, 3, 255, 1, 2, 3, 128 + 43, 1, 2, 3}));
    // Literals: at most 128 per packet, then a run.
    std::vector<uint8_t> mixed;
    for (int i = 0; i < 130; ++i)
        mixed.push_back(uint8_t(i));
    mixed.push_back(129);
    out.clear();
    TGAEncodeRLERow(mixed.data(), 131, 1, out);
    ASSERT_EQ(out.size(), size_t(1 + 128 + 1 + 1 + 2));
    EXPECT_EQ(out[0], 127);
    EXPECT_EQ(out[129], 0);
    EXPECT_EQ(out[131], 128 + 1);
}

TEST(TgaWrite, ExtensionAreaAndFooter)
{
    // Gamma is written as a numerator and denominator at bytes 478 and 480 of the extension area;
    // these are the pairs expected for each value. The 0 / 0 case is written but its read-back
    // gamma is not checked.
    struct Case {
        double gamma;
        uint16_t num, den;
    } cases[] = {{2.2, 22000, 10000}, {1.0, 10000, 10000}, {7.5, 7500, 1000}, {0.0, 0, 0}};
    for (const auto& c : cases) {
        TPXBitmap b;
        b.Allocate(2, 2, px24RGB);
        TIOParams p;
        p.TgaGamma = c.gamma;
        p.TgaAuthor = "Ann";
        p.TgaDate = TPXDateTime{2021, 3, 14, 15, 9, 26};
        TMemoryStream s;
        TestProgress progress;
        EncodeTGA(s, b, p, nullptr, progress.record);
        ASSERT_FALSE(progress.abort);
        const auto& f = s.Bytes();
        // The file must have room for the 495-byte extension area and the 26-byte footer beyond
        // the pixels.
        ASSERT_GT(f.size(), size_t(26 + 495));
        // The footer ends in the 18-byte signature including its zero. The 32-bit word 26 bytes
        // from the end is the extension area's offset, which is read next.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(f.data()) + f.size() - 18, 18),
                  std::string("TRUEVISION-XFILE.\0", 18));
        const uint8_t* e = f.data() + ReadLE32(f.data() + f.size() - 26);
        EXPECT_EQ(ReadLE16(e), 495);
        EXPECT_EQ(ReadLE16(e + 478), c.num) << c.gamma;
        EXPECT_EQ(ReadLE16(e + 480), c.den) << c.gamma;
        Decoded d;
        DecodeTgaBytes(f, d);
        ASSERT_TRUE(d.ok);
        EXPECT_EQ(d.params.TgaAuthor, "Ann");
        EXPECT_EQ(d.params.TgaDate, p.TgaDate);
        if (c.num) {
            EXPECT_NEAR(d.params.TgaGamma, c.gamma, 1e-9);
        }
    }
}

// gray asks for a gray-level file and alpha passes a mask. wantType and wantDepth are what header
// bytes 2 and 16 must hold.
struct TgaWriteCase {
    const char* name;
    int32_t bits, samples, colours;
    bool rle, gray, alpha;
    uint8_t wantType, wantDepth;
};

class TgaWrite : public testing::TestWithParam<TgaWriteCase> {};

TEST_P(TgaWrite, ReadsBackTheSamePixels)
{
    const auto& c = GetParam();
    TPXBitmap b;
    ASSERT_TRUE(b.Allocate(301, 4, px24RGB));
    FillColours(b, c.colours);
    // Through 8-bit gray or 1-bit and back, the colours become ones those files can hold, so the
    // read-back can match.
    if (c.gray || c.bits == 1) {
        b.SetPixelFormat(c.gray ? px8g : px1g);
        b.SetPixelFormat(px24RGB);
    }
    TPXMask mask;
    if (c.alpha) {
        // A mask that is opaque except at row 1, column 5. An all-opaque mask would be dropped on
        // reading, and this one must survive with its 7 intact.
        mask.Allocate(301, 4, 255);
        mask.Row(1)[5] = 7;
    }
    TIOParams p;
    p.BitsPerSample = c.bits;
    p.SamplesPerPixel = c.samples;
    p.TgaCompressed = c.rle;
    p.TgaGrayLevel = c.gray;
    // 300 characters, more than the header's one-byte ID length can count. The writer keeps 254 of
    // them plus a zero byte.
    p.TgaImageId = std::string(300, 'x');
    TMemoryStream s;
    TestProgress progress;
    EncodeTGA(s, b, p, c.alpha ? &mask : nullptr, progress.record);
    ASSERT_FALSE(progress.abort);
    const auto& bytes = s.Bytes();
    EXPECT_EQ(bytes[0], 255) << "254 characters of ID and the zero byte";
    EXPECT_EQ(bytes[2], c.wantType);
    EXPECT_EQ(bytes[16], c.wantDepth);
    Decoded d;
    DecodeTgaBytes(bytes, d);
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.params.TgaImageId, std::string(254, 'x'));
    EXPECT_TRUE(SameColours(b, d.bitmap));
    // A mask comes back exactly when one was written.
    EXPECT_EQ(!d.mask.Empty(), c.alpha);
    if (c.alpha) {
        EXPECT_EQ(d.mask.Row(1)[5], 7);
    }
}

// 1 bit is written as gray type 3 and 4 bits as mapped type 1, both uncompressed though RLE is
// asked. Mapped 8 bits gives 1 or 9, gray 3 or 11, 24 bits 2 or 10. With a mask the file is 32-bit
// type 2 even with RLE asked.
INSTANTIATE_TEST_SUITE_P(Depths, TgaWrite,
                         testing::Values(TgaWriteCase{"Depth1", 1, 1, 2, true, false, false, 3, 1},
                                         TgaWriteCase{"Depth4", 4, 1, 16, true, false, false, 1, 4},
                                         TgaWriteCase{"Depth8", 8, 1, 256, false, false, false, 1, 8},
                                         TgaWriteCase{"Depth8RLE", 8, 1, 256, true, false, false, 9, 8},
                                         TgaWriteCase{"Depth8Gray", 8, 1, 256, false, true, false, 3, 8},
                                         TgaWriteCase{"Depth8GrayRLE", 8, 1, 256, true, true, false, 11, 8},
                                         TgaWriteCase{"Depth24", 8, 3, 1000, false, false, false, 2, 24},
                                         TgaWriteCase{"Depth24RLE", 8, 3, 1000, true, false, false, 10, 24},
                                         TgaWriteCase{"Depth32", 8, 3, 1000, true, false, true, 2, 32}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// The run-length coders on long mixed data, against the rules written out plainly: stretches of
// every length around the 16-byte steps and the packet limits, high bytes, runs across rows.

// Runs body at every vector width the coders may use, down to the plain loops.
template <class Body> void AtEveryVectorWidth(Body body)
{
    // Limit 0 lets the row-shuffle code use any vector width, and 256, 128 and 1 narrow it step by
    // step. An ASSERT failing in body leaves only that pass, and the limit is set back to 0 at the
    // end so later tests run with the default.
    for (int32_t bits : {0, 256, 128, 1}) {
        SCOPED_TRACE("vectors of at most " + std::to_string(bits) + " bits (0: any)");
        PXSetRowShuffleVectorLimit(bits);
        body();
    }
    PXSetRowShuffleVectorLimit(0);
}

// Bytes in segments: runs of 1 to 200 equal bytes and plain stretches of 1 to 40, a third of
// the values 192 or more.
std::vector<uint8_t> MixedBytes(size_t n, uint32_t seed)
{
    std::vector<uint8_t> v;
    // A linear congruential step, shifted right by 8 to drop the weaker low bits. seed is changed
    // in place, so each call yields a new value.
    auto next = [&] { return (seed = seed * 1664525u + 1013904223u) >> 8; };
    while (v.size() < n) {
        // One segment in three is a run. Only its first byte is drawn and the rest copy it, so a
        // run may also join an equal byte before it.
        const bool run = next() % 3 == 0;
        const size_t len = run ? 1 + next() % 200 : 1 + next() % 40;
        for (size_t i = 0; i < len && v.size() < n; ++i) {
            const uint32_t r = next();
            // When r % 3 == 0 the value is 192 to 255, which the PCX coder must prefix even when
            // alone; otherwise it is 0 to 191.
            const uint8_t b = uint8_t(r % 3 == 0 ? 192 + (r >> 4) % 64 : (r >> 4) % 192);
            v.push_back(run && i > 0 ? v.back() : b);
        }
    }
    return v;
}

TEST(PcxRLE, MixedLinesFollowTheRules)
{
    AtEveryVectorWidth([&] {
        // 15, 16, 17 and 33 sit on either side of the 16-byte steps. 640 and 4095 hold many runs
        // longer than the 63 cap.
        for (int32_t count : {1, 15, 16, 17, 33, 640, 4095}) {
            const auto line = MixedBytes(size_t(count), uint32_t(count));
            std::vector<uint8_t> want;
            // The reference rule: take the longest run from i, capped at 63. A run of two or more,
            // or any byte of 192 or more, is preceded by the code 192 + n.
            for (int32_t i = 0; i < count;) {
                int32_t n = 1;
                while (i + n < count && n < 63 && line[size_t(i + n)] == line[size_t(i)])
                    ++n;
                if (n > 1 || line[size_t(i)] >= 192)
                    want.push_back(uint8_t(192 + n));
                want.push_back(line[size_t(i)]);
                i += n;
            }
            std::vector<uint8_t> out;
            PCXEncodeRLELine(line.data(), count, out);
            EXPECT_EQ(out, want) << count << " bytes";
        }
    });

}

TEST(TgaWrite, MixedRowsOfThreeBytePixelsFollowTheRules)
{
    AtEveryVectorWidth([&] {
        // 64, 65 and 129 lie around the 128-pixel packet limit. 4097 pixels is over 12 KB a row.
        for (int32_t count : {1, 2, 6, 7, 64, 65, 129, 1000, 4097}) {
            // Pixels from the mixed bytes, so that runs of pixels come out of runs of bytes; the
            // second byte of every 11th pixel and the third of every 13th differ on their own, so
            // that pixels equal in two bytes of three are told apart.
            const auto bytes = MixedBytes(size_t(count), uint32_t(count) + 7);
            std::vector<uint8_t> row;
            for (size_t i = 0; i < bytes.size(); ++i)
                row.insert(row.end(), {bytes[i], uint8_t(bytes[i] ^ (i % 11 == 5 ? 0x54 : 0x55)), uint8_t(i % 13 == 7 ? 8 : 9)});
            const auto same = [&](int32_t a, int32_t b) {
                return std::equal(row.begin() + 3 * a, row.begin() + 3 * a + 3, row.begin() + 3 * b);
            };
            std::vector<uint8_t> want;
            // pending is the first pixel not yet sent. literal(to) sends pixels pending to to - 1
            // as packets of at most 128, each with header n - 1.
            int32_t pending = 0;
            auto literal = [&](int32_t to) {
                while (pending < to) {
                    const int32_t n = std::min(to - pending, 128);
                    want.push_back(uint8_t(n - 1));
                    want.insert(want.end(), row.begin() + 3 * pending, row.begin() + 3 * (pending + n));
                    pending += n;
                }
            };
            for (int32_t i = 0; i < count;) {
                // Reference rule: two equal neighbours start a run capped at 128 pixels, with
                // header 128 + n - 1, after the pending literals are flushed. A pixel unlike the
                // next one joins the literal.
                if (i + 1 < count && same(i, i + 1)) {
                    literal(i);
                    int32_t n = 1;
                    while (i + n < count && n < 128 && same(i, i + n))
                        ++n;
                    want.push_back(uint8_t(128 + n - 1));
                    want.insert(want.end(), row.begin() + 3 * i, row.begin() + 3 * i + 3);
                    i = pending = i + n;
                } else {
                    ++i;
                }
            }
            literal(count);
            std::vector<uint8_t> out;
            TGAEncodeRLERow(row.data(), count, 3, out);
            EXPECT_EQ(out, want) << count << " pixels";
        }
    });

}

// The readers on code streams as any writer may make them, against the rules written out plainly:
// runs across plane lines and rows, empty runs, high values, plain stretches of every length, long
// packets; TGA rows in both orders, so a store past a row spoils a row decoded before it. Over
// a megabyte of data, so the read window is refilled in the middle of codes.
TEST(PcxRLE, ReaderFollowsTheRulesOnAnyCodes)
{
    uint32_t seed = 11;
    auto next = [&] { return (seed = seed * 1664525u + 1013904223u) >> 8; };
    // 1000 bytes per plane line for width 999 leave a padding byte in each plane line that must
    // not show. 1000 × 3 × 400 = 1,200,000 bytes, over one read window.
    const int32_t width = 999, height = 400, lineBytes = 1000;
    const size_t total = size_t(lineBytes) * 3 * size_t(height);
    PcxLayout l;
    l.encoding = 1;
    l.planes = 3;
    l.width = width;
    l.height = height;
    l.bytesPerLine = uint16_t(lineBytes);
    std::vector<uint8_t> want;
    // Codes are made without regard to line ends, so runs cross plane lines and rows. Generation
    // stops once want covers the picture, possibly a little beyond it.
    while (want.size() < total) {
        const uint32_t r = next() % 8;
        // Plain stretches use bytes below 192, so none is taken for a code. In one case of eight
        // they run up to 200 bytes.
        if (r < 3) {
            for (uint32_t k = 1 + next() % (r == 0 ? 200 : 12); k > 0; --k) {
                l.data.push_back(uint8_t(next() % 192));
                want.push_back(l.data.back());
            }
        } else {
            // r == 3 gives counts 0 to 63; count 0 is a code of 192 whose byte is repeated zero
            // times.
            const uint32_t count = r == 3 ? next() % 64 : 1 + next() % 3;
            // Two values in three are 192 or more, which only a code can carry.
            const auto value = uint8_t(next() % 3 ? 192 + next() % 64 : next());
            l.data.insert(l.data.end(), {uint8_t(192 + count), value});
            want.insert(want.end(), count, value);
        }
    }
    const auto file = MakePcx(l);
    AtEveryVectorWidth([&] {
        Decoded d;
        DecodePcxBytes(file, d);
        ASSERT_TRUE(d.ok);
        for (int32_t y = 0; y < height; ++y) {
            const uint8_t* line = want.data() + 3 * size_t(lineBytes) * size_t(y);
            const uint8_t* row = d.bitmap.Scanline(y);
            for (int32_t x = 0; x < width; ++x)
                for (int c = 0; c < 3; ++c)
                    ASSERT_EQ(row[3 * x + c], line[size_t(2 - c) * size_t(lineBytes) + size_t(x)])
                        << "row " << y << ", pixel " << x << ", plane " << 2 - c;
        }
    });
}

TEST(TgaRead, RunLengthPacketsFollowTheRulesAcrossRows)
{
    uint32_t seed = 12;
    auto next = [&] { return (seed = seed * 1664525u + 1013904223u) >> 8; };
    TgaLayout l;
    // Type 10 is run-length true colour: 600 × 750 × 3 = 1,350,000 bytes of pixels.
    l.type = 10;
    l.width = 600;
    l.height = 750;
    const size_t total = 3 * size_t(l.width) * size_t(l.height);
    std::vector<uint8_t> want;
    while (want.size() < total) {
        const bool run = next() % 2;
        // Packets mostly hold 1 to 20 pixels, but 1 to 128 in one case of eight, so some reach the
        // packet limit.
        const uint32_t n = 1 + (next() % 8 ? next() % 20 : next() % 128);
        // The header's high bit marks a run and its low seven bits hold the count minus one.
        l.pixels.push_back(uint8_t((run ? 128 : 0) + n - 1));
        for (uint32_t i = 0; i < (run ? 1 : n); ++i)
            for (int k = 0; k < 3; ++k)
                l.pixels.push_back(uint8_t(next()));
        // Points at the pixel bytes just pushed, one pixel for a run and n for a literal. want
        // repeats the run pixel n times or copies the literal pixels.
        const auto* pixels = l.pixels.data() + l.pixels.size() - (run ? 3 : 3 * n);
        for (uint32_t i = 0; i < n; ++i)
            want.insert(want.end(), pixels + (run ? 0 : 3 * i), pixels + (run ? 3 : 3 * i + 3));
    }
    // 0x00 is bottom-up, so file row i lands in bitmap row height - 1 - i; 0x20 is top-down.
    for (const uint8_t descriptor : {0x00, 0x20}) {
        l.descriptor = descriptor;
        const auto file = MakeTga(l);
        AtEveryVectorWidth([&] {
            Decoded d;
            DecodeTgaBytes(file, d);
            ASSERT_TRUE(d.ok);
            for (int32_t i = 0; i < l.height; ++i)
                ASSERT_EQ(std::memcmp(d.bitmap.Scanline(descriptor ? i : l.height - 1 - i),
                                      want.data() + 3 * size_t(l.width) * size_t(i), 3 * size_t(l.width)),
                          0)
                    << "row " << i << " of the file, " << (descriptor ? "top-down" : "bottom-up");
        });
    }
}

// Files larger than the readers' window (data is read a megabyte at a time) read back whole, raw
// and run-length encoded, and a file cut anywhere keeps the rows before the cut. The second size
// is past the point where rows are sent to memory bypassing the caches (with an odd width, so
// that rows start on and off 64-byte boundaries).
TEST(PcxTgaIO, LargeFilesReadBackAcrossReadWindows)
{
    // 1001 × 1200 × 3 = 3,603,600 bytes of pixels, and the larger 3001 × 3800 case is well past
    // that.
    for (const auto& [width, height] : {std::pair{1001, 1200}, std::pair{3001, 3800}}) {
    TPXBitmap b;
    ASSERT_TRUE(b.Allocate(width, height, px24RGB));
    for (int32_t y = 0; y < b.Height(); ++y) {
        // Each row gets its own MixedBytes seed, so rows differ and the coders find runs as well
        // as plain stretches.
        const auto bytes = MixedBytes(3 * size_t(b.Width()), uint32_t(y) + 1);
        std::copy(bytes.begin(), bytes.end(), b.Scanline(y));
    }
    for (bool tga : {false, true}) {
        for (bool rle : {false, true}) {
            const std::string name = std::string(tga ? "TGA" : "PCX") + (rle ? " RLE " : " raw ") +
                                     std::to_string(width) + " x " + std::to_string(height);
            TIOParams p;
            p.BitsPerSample = 8;
            p.SamplesPerPixel = 3;
            p.PcxCompression = rle;
            // Both compression flags are set, so one parameter set serves either writer.
            p.TgaCompressed = rle;
            TMemoryStream s;
            TestProgress progress;
            if (tga)
                EncodeTGA(s, b, p, nullptr, progress.record);
            else
                EncodePCX(s, b, p, progress.record);
            ASSERT_FALSE(progress.abort) << name;
            auto bytes = s.Bytes();
            // Even the run-length file must exceed the megabyte read window.
            ASSERT_GT(bytes.size(), size_t(1) << 20) << name;
            const auto decode = tga ? DecodeTgaBytes : DecodePcxBytes;
            Decoded d;
            decode(bytes, d);
            ASSERT_TRUE(d.ok) << name;
            EXPECT_TRUE(SameColours(b, d.bitmap)) << name;
            // Cut in the middle of the data: the first rows are there, the load fails.
            bytes.resize(bytes.size() / 2);
            Decoded cut;
            decode(bytes, cut);
            EXPECT_FALSE(cut.ok) << name;
            ASSERT_EQ(cut.bitmap.Height(), b.Height()) << name;
            for (int32_t y = 0; y < 100; ++y)
                ASSERT_EQ(std::memcmp(cut.bitmap.Scanline(y), b.Scanline(y), 3 * size_t(b.Width())), 0)
                    << name << ", row " << y;
        }
    }
    }
}

// Uncompressed 24-bit rows of a bitmap in memory go out straight from the bitmap, many rows to a
// write; the rows of a file-held bitmap (valid only until the next is asked for) are copied row by
// row. The files are the same, with padded rows or not, and over the rows of one write.
TEST(TgaWrite, RawRowsFromMemoryAndFromFileHeldBitmapsAreTheSame)
{
    // A wide and a narrow, odd width. With 1100 rows each file is several megabytes.
    for (const int32_t width : {4096, 301}) {
        TPXBitmap b;
        ASSERT_TRUE(b.Allocate(width, 1100, px24RGB));
        for (int32_t y = 0; y < b.Height(); ++y) {
            const auto bytes = MixedBytes(3 * size_t(width), uint32_t(y) + 3);
            std::copy(bytes.begin(), bytes.end(), b.Scanline(y));
        }
        std::vector<uint8_t> files[2];
        for (const TPXLocation where : {pxMemory, pxFile}) {
            // Threshold 0 sends the bitmap to a file and the largest threshold keeps it in memory;
            // the assert checks the move took place.
            b.SetFileThreshold(where == pxFile ? 0 : INT64_MAX);
            b.SetLocation(where);
            ASSERT_EQ(b.Location(), where);
            TIOParams p;
            p.BitsPerSample = 8;
            p.SamplesPerPixel = 3;
            p.TgaCompressed = false;
            TMemoryStream s;
            TestProgress progress;
            EncodeTGA(s, b, p, nullptr, progress.record);
            ASSERT_FALSE(progress.abort);
            // Slot 0 gets the file written from memory, slot 1 the one written from the file-held
            // bitmap.
            files[where == pxFile] = s.Bytes();
        }
        EXPECT_EQ(files[0], files[1]) << width;
        Decoded d;
        DecodeTgaBytes(files[0], d);
        ASSERT_TRUE(d.ok);
        EXPECT_TRUE(SameColours(b, d.bitmap)) << width;
    }
}

// ---------------------------------------------------------------------------------------------
// Through the I/O component.
TEST(PcxTgaIO, RegistryMarksTheFormatsReadableAndWritable)
{
    // Each of the three ids needs a registry entry with both a read and a write function.
    for (int32_t id : {pxftPCX, pxftDCX, pxftTGA}) {
        const auto* e = FindFormatById(id);
        ASSERT_NE(e, nullptr) << id;
        EXPECT_TRUE(e->ReadFunction && e->WriteFunction) << id;
    }
}

TEST(PcxTgaIO, FramedPcxStreamsKeepTheirPalette)
{
    TRastrumIO io;
    // With stream headers on, the saved PCX is framed. It starts with the four characters PCX2
    // and, as the slice below relies on, the image itself starts at byte 12.
    io.SetStreamHeaders(true);
    TPXBitmap& b = *io.Bitmap();
    ASSERT_TRUE(b.Allocate(5, 3, px8p));
    b.Palette().assign(256, TRGB{});
    for (int i = 0; i < 256; ++i)
        b.Palette()[size_t(i)] = TRGB{uint8_t(i), 9, uint8_t(255 - i)};
    for (int32_t y = 0; y < 3; ++y)
        for (int32_t x = 0; x < 5; ++x)
            b.Scanline(y)[x] = uint8_t(x * 40 + y);
    // A copy to compare the reloaded bitmap against.
    TPXBitmap original(&b);
    TMemoryStream s;
    io.SaveToStream(s, pxftPCX);
    ASSERT_FALSE(io.Aborting());
    ASSERT_EQ(std::string(reinterpret_cast<const char*>(s.Memory()), 4), "PCX2");
    const std::string trailer = "more data after the image";
    // Bytes after the frame, which the reader must leave unread.
    s.WriteBuffer(trailer.data(), int64_t(trailer.size()));
    s.SetPosition(0);
    TRastrumIO reader;
    reader.SetStreamHeaders(true);
    ASSERT_TRUE(reader.LoadFromStream(s, pxftPCX));
    EXPECT_TRUE(SameColours(original, *reader.Bitmap()));
    EXPECT_EQ(s.Position(), s.Size() - int64_t(trailer.size())) << "the stream is left after the frame";

    // The short frame: "PCX" and a zero byte, the image to the end of the stream; other frames fail.
    const std::vector<uint8_t> image(s.Bytes().begin() + 12, s.Bytes().end() - int64_t(trailer.size()));
    for (const char* head : {"PCX", "XYZ"}) {
        TMemoryStream framed;
        // Writes the three characters and their terminating zero, so the head is "PCX" or "XYZ"
        // plus a zero byte.
        framed.WriteBuffer(head, 4);
        framed.WriteBuffer(image.data(), int64_t(image.size()));
        framed.SetPosition(0);
        const bool loaded = reader.LoadFromStream(framed, pxftPCX);
        // Only the head starting with P may load.
        EXPECT_EQ(loaded, head[0] == 'P') << head;
        if (loaded) {
            EXPECT_TRUE(SameColours(original, *reader.Bitmap()));
        }
    }
}

TEST(PcxTgaIO, TgaSavesConvertOtherFormatsAndKeepAlpha)
{
    TRastrumIO io;
    TPXBitmap& b = *io.Bitmap();
    // An 8-bit gray bitmap; AlphaChannel() below gives it an alpha channel with one value set to
    // 9.
    ASSERT_TRUE(b.Allocate(6, 4, px8g));
    for (int32_t y = 0; y < 4; ++y)
        for (int32_t x = 0; x < 6; ++x)
            b.Scanline(y)[x] = uint8_t(x * 40 + y);
    b.AlphaChannel()->Scanline(2)[3] = 9;
    TPXBitmap original(&b);
    TMemoryStream s;
    io.SaveToStream(s, pxftTGA);
    ASSERT_FALSE(io.Aborting());
    EXPECT_EQ(b.PixelFormat(), px8g) << "the bitmap itself is not converted";
    // Header byte 16 is the pixel depth. The gray picture with alpha is written as 32-bit colour,
    // while the bitmap keeps px8g.
    EXPECT_EQ(s.Bytes()[16], 32);
    s.SetPosition(0);
    TRastrumIO reader;
    ASSERT_TRUE(reader.LoadFromStream(s, pxftTGA));
    EXPECT_TRUE(SameColours(original, *reader.Bitmap()));
    ASSERT_NE(reader.Bitmap()->AlphaChannelIfPresent(), nullptr);
    EXPECT_EQ(reader.Bitmap()->AlphaChannelIfPresent()->Scanline(2)[3], 9);
}

TEST(PcxTgaIO, DcxPagesAreAddedThroughTheFileAndAFailedAdditionLeavesItWhole)
{
    // Pages go to a temporary file that is removed at the end.
    const auto dir = std::filesystem::temp_directory_path() / "rastrum-test-dcx-pages";
    std::filesystem::create_directories(dir);
    const std::string name = (dir / "pages.dcx").string();
    TRastrumIO io;
    for (int32_t w : {3, 4}) {
        io.Bitmap()->Allocate(w, 2, px24RGB);
        // Index 99 is past the pages, so each save adds a page at the end: first width 3, then
        // width 4.
        io.Params().SetImageIndex(99);
        io.SaveToFile(name);
        ASSERT_FALSE(io.Aborting());
    }
    std::ifstream in(name, std::ios::binary);
    const std::vector<uint8_t> before((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(PageWidths(before), (std::vector<int32_t>{3, 4}));
    // A bitmap that cannot be written as PCX: the file stays as it was.
    io.Bitmap()->Allocate(70000, 1, px24RGB);
    io.SaveToFile(name);
    EXPECT_TRUE(io.Aborting());
    std::ifstream again(name, std::ios::binary);
    const std::vector<uint8_t> after((std::istreambuf_iterator<char>(again)), std::istreambuf_iterator<char>());
    EXPECT_EQ(after, before);
    std::filesystem::remove_all(dir);
}

}  // namespace

// Damaged and invalid files, cut and mutated: each fails (or loads with a warning) with a message
// that says what was wrong and where, and keeps the rows decoded before the damage.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <zlib.h>

#include "bitmap/pxbitmap.h"
#include "bmppnm_fixture.h"
#include "format_fixture.h"
#include "io/pxformatreg.h"
#include "io/pxioparams.h"
#include "io/rastrumio.h"
#include "platform/pxstreams.h"

namespace {

using Data = std::vector<uint8_t>;

Data ReadFixture(const std::string& name)
{
    std::ifstream f(std::string(RASTRUM_TEST_DATA) + "/damaged/" + name, std::ios::binary);
    return Data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

Data Cut(const Data& d, size_t n) { return Data(d.begin(), d.begin() + std::ptrdiff_t(std::min(n, d.size()))); }

// A picture with detail in every row, so that rows made up after the end differ from the real ones.
Data Saved(int32_t fileType, const std::function<void(TIOParams&)>& setup = {})
{
    TPXBitmap b(64, 48, px24RGB);
    for (int32_t y = 0; y < b.Height(); ++y)
        for (int32_t x = 0; x < 3 * b.Width(); ++x)
            b.Scanline(y)[x] = uint8_t((x * 7 + y * 13) ^ (x * y));
    TRastrumIO io(&b);
    if (setup)
        setup(io.Params());
    TMemoryStream s;
    io.SaveToStream(s, fileType);
    EXPECT_FALSE(io.Aborting());
    return s.Bytes();
}

Data ProgressiveJpeg()
{
    return Saved(pxftJPEG, [](TIOParams& p) { p.JpegProgressive = true; });
}

// Offsets of the start-of-scan markers of a JPEG file.
std::vector<size_t> ScanStarts(const Data& d)
{
    std::vector<size_t> at;
    for (size_t i = 2; i + 3 < d.size();) {
        if (d[i] != 0xFF) {
            ++i;
            continue;
        }
        const uint8_t m = d[i + 1];
        if (m == 0xDA)
            at.push_back(i);
        if (m == 0xD8 || m == 0x00 || m == 0xFF || (m >= 0xD0 && m <= 0xD7) || m == 0xD9) {
            i += 2;
            continue;
        }
        if (m == 0xDA) {
            i += 2;  // entropy-coded data follows: scan on byte by byte
            continue;
        }
        i += 2 + ((size_t(d[i + 2]) << 8) | d[i + 3]);
    }
    return at;
}

Data WithPngChunk(Data png, const std::string& type, const std::string& body, bool goodCrc)
{
    Data chunk;
    const uint32_t n = uint32_t(body.size());
    for (int s = 24; s >= 0; s -= 8)
        chunk.push_back(uint8_t(n >> s));
    chunk.insert(chunk.end(), type.begin(), type.end());
    chunk.insert(chunk.end(), body.begin(), body.end());
    uLong crc = crc32(0, chunk.data() + 4, uInt(chunk.size() - 4));
    if (!goodCrc)
        crc ^= 1;
    for (int s = 24; s >= 0; s -= 8)
        chunk.push_back(uint8_t(crc >> s));
    png.insert(png.begin() + 33, chunk.begin(), chunk.end());  // right after the header chunk
    return png;
}

Data Bmp(uint16_t bits, uint32_t compression, uint32_t colorsUsed = 0, std::vector<uint32_t> masks = {})
{
    BmpLayout s;
    s.width = 2;
    s.height = 2;
    s.bits = bits;
    s.compression = compression;
    s.colorsUsed = colorsUsed;
    s.trailingMasks = std::move(masks);
    const size_t stride = ((size_t(2) * bits + 31) / 32) * 4;
    if (bits <= 8) {
        const size_t entries = colorsUsed && colorsUsed <= 256 ? colorsUsed : (size_t(1) << bits);
        for (size_t i = 0; i < entries; ++i)
            s.palette.insert(s.palette.end(), {uint8_t(i), uint8_t(i * 3), uint8_t(i * 5), 0});
    }
    s.pixels.assign(stride * 2, 0x11);
    return MakeBmp(s);
}

struct Outcome {
    bool loaded = false;
    std::string error;
    std::vector<std::string> warnings;
};

// fileType 0: by content.
Outcome Load(const Data& d, TPXBitmap& b, int32_t fileType = 0)
{
    TRastrumIO io(&b);
    TPXMemoryViewStream s(d.data(), int64_t(d.size()));
    Outcome o;
    try {
        o.loaded = io.LoadFromStream(s, fileType) && !io.Aborting();
    } catch (const std::exception&) {
        o.loaded = false;
    }
    o.error = io.LastError();
    o.warnings = io.Warnings();
    return o;
}

// Rows of a that equal those of b, counted from the top.
int32_t SameRowsFromTop(TPXBitmap& a, TPXBitmap& b)
{
    if (a.Width() != b.Width() || a.PixelFormat() != b.PixelFormat())
        return 0;
    const int64_t n = (int64_t(a.Width()) * a.BitCount() + 7) / 8;
    int32_t y = 0;
    while (y < a.Height() && y < b.Height() && std::memcmp(a.Scanline(y), b.Scanline(y), size_t(n)) == 0)
        ++y;
    return y;
}

struct Case {
    const char* name;
    std::function<Data()> make;
    bool loads;                // the image loads (possibly with a warning)
    const char* message;       // LastError when it fails, the warning when it loads ("" none)
    std::function<Data()> intact = {};  // when given: the rows before the damage equal its rows
    int32_t rowsKept = 0;                // ... at least this many
    int32_t fileType = 0;                // 0: by content; else as the file's extension would give
};

TEST(DamagedFiles, FailOrWarnWithTheirReasonAndKeepWhatWasDecoded)
{
    const Data ari = ReadFixture("testimgari.jpg");
    ASSERT_EQ(ari.size(), 5126u) << "fixture missing";
    const auto progressive = ProgressiveJpeg();
    const auto scans = ScanStarts(progressive);
    ASSERT_GE(scans.size(), 3u);
    const Data baseline = Saved(pxftJPEG);
    const Data png = Saved(pxftPNG);

    const Case cases[] = {
        // JPEG: every way the data can end early.
        {"arithmetic cut at a quarter", [&] { return Cut(ari, ari.size() / 4); }, false,
         "damaged JPEG file: the image data ends early, in row 31 of 149 (the file has 1281 bytes)", [&] { return ari; },
         16},
        {"arithmetic without its end marker only", [&] { return Cut(ari, ari.size() - 2); }, true, ""},
        {"Huffman cut in the middle", [&] { return Cut(baseline, baseline.size() / 2); }, false,
         "damaged JPEG file: the image data ends early, in row ", [&] { return baseline; }, 8},
        {"progressive cut between scans", [&] { return Cut(progressive, scans[scans.size() - 2]); }, false,
         "damaged JPEG file: the file ends before the last scan"},
        {"progressive cut inside its first scan", [&] { return Cut(progressive, scans[0] + 40); }, false,
         "damaged JPEG file: the file ends before the last scan"},
        {"progressive without its end marker only", [&] { return Cut(progressive, progressive.size() - 2); }, true, ""},
        // PNM: only blanks, line breaks and comments separate header fields.
        {"PNM negative size", [] { return Bytes("P6\n-1 -1\n255\n\x01\x02\x03"); }, false,
         "damaged PNM file: the width at byte 3 is \"-1\", not a decimal number", {}, 0, pxftPXM},
        {"PNM negative maximum", [] { return Bytes("P6 1 1 -1\n\x01\x02\x03"); }, false,
         "damaged PNM file: the maximum value at byte 7 is \"-1\", not a decimal number", {}, 0, pxftPXM},
        {"PNM punctuation after the magic number", [] { return Bytes("P1*1 1\n1"); }, false,
         "damaged PNM file: the magic number is \"P1*1\", not P1 to P7", {}, 0, pxftPXM},
        {"PNM maximum above 65535", [] { return Bytes("P5 1 1 70000\n\x01\x02"); }, false,
         "damaged PNM file: the maximum value at byte 7 is 70000 (1 to 65535 allowed)", {}, 0, pxftPXM},
        {"PNM header cut", [] { return Bytes("P5 2 # two rows\n"); }, false,
         "damaged PNM file: the header ends before the height", {}, 0, pxftPXM},
        {"PNM pixels cut", [] { return Bytes("P5 2 2 255\n\x10\x20\x30"); }, false,
         "damaged PNM file: the pixel data ends in row 2 of 2", [] { return Bytes("P5 2 2 255\n\x10\x20\x30\x40"); }, 1},
        {"PNM comment between fields", [] { return Bytes("P5 1#c\n 1 255\n\x10"); }, true, "", {}, 0, pxftPXM},
        // BMP: compressions are checked against the bit count.
        {"BMP 24-bit with an unknown compression", [] { return Bmp(24, 0x7fffffff); }, false,
         "damaged or unsupported BMP file: unknown compression 2147483647"},
        {"BMP 24-bit declaring RLE8", [] { return Bmp(24, 1); }, false,
         "damaged or unsupported BMP file: compression 1 (RLE8) with 24-bit pixels"},
        {"BMP 16-bit declaring RLE4", [] { return Bmp(16, 2); }, false,
         "damaged or unsupported BMP file: compression 2 (RLE4) with 16-bit pixels"},
        {"BMP 32-bit holding JPEG data", [] { return Bmp(32, 4); }, false,
         "damaged or unsupported BMP file: compression 4 (JPEG) with 32-bit pixels"},
        {"BMP 24-bit with odd masks", [] { return Bmp(24, 3, 0, {0xFF, 0xFF00, 0xFF0000}); }, false,
         "damaged or unsupported BMP file: 24-bit pixels with colour masks other than plain red, green and blue"},
        {"BMP 24-bit with plain masks (writers make these)",
         [] { return Bmp(24, 3, 0, {0xFF0000, 0xFF00, 0xFF}); }, true, ""},
        {"BMP 32-bit with masks and alpha", [] { return Bmp(32, 6, 0, {0xFF0000, 0xFF00, 0xFF, 0xFF000000}); }, true,
         ""},
        {"BMP 4-bit palette of 20 colours", [] { return Bmp(4, 0, 20); }, true,
         "BMP palette: the header gives 20 colours, more than 4-bit pixels can use; the entries past the first 16 "
         "are not used"},
        {"BMP pixels cut", [] { return Cut(Bmp(24, 0), 54 + 8 + 3); }, false,
         "damaged BMP file: the pixel data ends in row 2 of 2, at byte 65"},
        // PNG: an ancillary chunk with a bad checksum is skipped with a warning.
        {"PNG text chunk with a bad CRC", [&] { return WithPngChunk(png, "tEXt", std::string("Comment\0hi", 10), false); },
         true, "PNG tEXt chunk: CRC error; the chunk was skipped"},
        {"PNG cut in the image data", [&] { return Cut(png, png.size() * 2 / 3); }, false,
         "damaged PNG file: the file ends early, in row "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TPXBitmap b;
        const Outcome o = Load(c.make(), b, c.fileType);
        EXPECT_EQ(o.loaded, c.loads);
        const std::string& said = c.loads ? (o.warnings.empty() ? std::string() : o.warnings.front()) : o.error;
        if (std::string(c.message).empty())
            EXPECT_TRUE(said.empty()) << said;
        else
            EXPECT_EQ(said.substr(0, std::strlen(c.message)), c.message) << said;
        if (c.intact) {
            TPXBitmap whole;
            ASSERT_TRUE(Load(c.intact(), whole).loaded);
            EXPECT_GE(SameRowsFromTop(b, whole), c.rowsKept);
            EXPECT_LT(SameRowsFromTop(b, whole), whole.Height()) << "rows after the end were made up";
        }
    }
}

TEST(DamagedFiles, ProgressiveImageCutBetweenScansKeepsEveryRowAtLowerQuality)
{
    const auto progressive = ProgressiveJpeg();
    const auto scans = ScanStarts(progressive);
    ASSERT_GE(scans.size(), 3u);
    TPXBitmap whole, cut;
    ASSERT_TRUE(Load(progressive, whole).loaded);
    EXPECT_FALSE(Load(Cut(progressive, scans.back()), cut).loaded);
    ASSERT_EQ(cut.Height(), whole.Height());
    // All rows are there, near the real ones (only the last refinement of this noisy picture is
    // missing); rows left empty or made up would differ by about half the range.
    int64_t sum = 0, count = 0;
    for (int32_t y = 0; y < whole.Height(); ++y)
        for (int32_t x = 0; x < 3 * whole.Width(); ++x, ++count)
            sum += std::abs(int(cut.Scanline(y)[x]) - int(whole.Scanline(y)[x]));
    EXPECT_LT(sum, count * 32) << "mean difference " << double(sum) / double(count);
}

TEST(DamagedFiles, TiffWithAJpegStartInItsFirstBytesIsADamagedTiff)
{
    // A TIFF header whose directory lies past the end, then compressed data that starts like JPEG.
    Data d = {'I', 'I', 42, 0, 0xF0, 0xFF, 0, 0, 0xFF, 0xD8, 0xFF, 0xE0, 0, 16};
    d.resize(200, 0x55);
    TPXMemoryViewStream s(d.data(), int64_t(d.size()));
    EXPECT_EQ(FindStreamFormat(s), pxftTIFF);
    // A real JPEG behind a few bytes of something else stays a JPEG.
    Data j = Bytes("junk");
    const Data baseline = Saved(pxftJPEG);
    j.insert(j.end(), baseline.begin(), baseline.end());
    TPXMemoryViewStream js(j.data(), int64_t(j.size()));
    EXPECT_EQ(FindStreamFormat(js), pxftJPEG);
}

}  // namespace

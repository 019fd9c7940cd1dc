// The TIFF writer: the layout it chooses for each request, the strips, the tags, insertion into
// existing files, failures, and every pixel format and compression read back by libtiff.
#include <gtest/gtest.h>
#include <tiffio.h>

#include <cmath>
#include <cstdarg>
#include <memory>

#include "bitmap/pxbitmap.h"
#include "common/kvpxutils.h"
#include "formats/pxlzw.h"
#include "formats/pxpackbits.h"
#include "formats/tiffwrite.h"
#include "io/pxformatreg.h"
#include "io/pxioparams.h"
#include "io/rastrumio.h"
#include "platform/pxstreams.h"

namespace {

// Bundles an abort flag with the progress record that points at it. Keep each Progress where it
// was built: a copy's record would still point at the original's flag.
struct Progress {
    bool abort = false;
    TProgressRecord record;
    Progress() { record.AbortFlag = &abort; }
};

// ---------------------------------------------------------------------------------------------
// libtiff over a memory buffer, with its warnings and errors collected.
std::vector<std::string>& Messages()
{
    // One list shared by Collect and every reader in this file. OpenMemory clears it, so it holds
    // only the messages since the last open.
    static std::vector<std::string> m;
    return m;
}

// Matches libtiff's warning/error handler signature. vsnprintf cuts messages longer than the 1023
// characters that fit the buffer. A null module becomes an empty prefix, so each entry reads
// "module: text".
void Collect(const char* module, const char* fmt, va_list ap)
{
    char buf[1024];
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    Messages().push_back(std::string(module ? module : "") + ": " + buf);
}

// Bytes to read plus a read position. A seek may leave pos beyond the end of data.
struct MemFile {
    std::vector<uint8_t> data;
    toff_t pos = 0;
};

// Copies at most n bytes from pos and advances pos by what it copied. At or past the end, left is
// 0, so the read returns 0 bytes instead of touching memory outside the vector.
tsize_t MemRead(thandle_t h, tdata_t buf, tsize_t n)
{
    auto* m = static_cast<MemFile*>(h);
    const toff_t left = m->pos < m->data.size() ? m->data.size() - m->pos : 0;
    const auto k = std::min<toff_t>(toff_t(n), left);
    std::memcpy(buf, m->data.data() + m->pos, size_t(k));
    m->pos += k;
    return tsize_t(k);
}
// The client is opened with "r" only, so writing is never expected to succeed; returning 0 reports
// nothing written.
tsize_t MemWrite(thandle_t, tdata_t, tsize_t) { return 0; }
// Any whence other than SEEK_SET or SEEK_CUR is treated as SEEK_END. There are no bounds checks; a
// position past the end just makes later reads return 0.
toff_t MemSeek(thandle_t h, toff_t off, int whence)
{
    auto* m = static_cast<MemFile*>(h);
    if (whence == SEEK_SET)
        m->pos = off;
    else if (whence == SEEK_CUR)
        m->pos += off;
    else
        m->pos = m->data.size() + off;
    return m->pos;
}
int MemClose(thandle_t) { return 0; }
toff_t MemSize(thandle_t h) { return static_cast<MemFile*>(h)->data.size(); }
// Returning 0 tells libtiff the data can't be mapped, so it reads everything through MemRead.
int MemMap(thandle_t, tdata_t*, toff_t*) { return 0; }
void MemUnmap(thandle_t, tdata_t, toff_t) {}

// libtiff over the bytes of m, its messages collected from here on.
TIFF* OpenMemory(MemFile& m)
{
    // The handlers are process-wide and stay installed after this call. Clearing first is what
    // ties Messages() to this one open.
    Messages().clear();
    TIFFSetWarningHandler(&Collect);
    TIFFSetErrorHandler(&Collect);
    // TIFFClientOpen reads the header and first directory right away. It returns null on failure,
    // with libtiff's reasons left in Messages().
    return TIFFClientOpen("mem", "r", &m, MemRead, MemWrite, MemSeek, MemClose, MemSize, MemMap, MemUnmap);
}

// A page as libtiff reads it: its tags and its rows of samples as stored.
struct Peer {
    // ok is set only after every scanline, or the whole RGBA image, has been read without error.
    bool ok = false;
    uint32_t width = 0, height = 0, rowsPerStrip = 0, strips = 0;
    // predictor and sampleFormat start at 1, the TIFF defaults. predictor is read from the file
    // only for LZW and the two Deflate codes. extra keeps just the first ExtraSamples type.
    uint16_t bps = 0, spp = 0, photometric = 0, compression = 0, predictor = 1, extra = 0, sampleFormat = 1;
    uint16_t pages = 0;
    std::vector<std::vector<uint8_t>> rows;
    std::vector<uint32_t> rgba;  // TIFFReadRGBAImageOriented, top-left first
    std::vector<std::string> messages;
};

// Reads the page by opening the bytes and counting directories. It then selects the page, reads
// its tags, and decodes it either as RGBA or as raw scanlines. The early returns leave ok false
// and carry libtiff's messages.
Peer ReadWithLibtiff(const std::vector<uint8_t>& bytes, int page = 0, bool rgba = false)
{
    Peer r;
    MemFile m{bytes, 0};
    TIFF* t = OpenMemory(m);
    if (!t) {
        r.messages = Messages();
        return r;
    }
    // Counted before selecting the page, so pages reports the whole chain whichever page is asked
    // for.
    r.pages = TIFFNumberOfDirectories(t);
    // A page index past the last directory fails here.
    if (!TIFFSetDirectory(t, tdir_t(page))) {
        TIFFClose(t);
        r.messages = Messages();
        return r;
    }
    // Width, height and photometric have no TIFF default and are read plainly. The fields below
    // use the Defaulted form, so an absent tag yields its standard default, e.g. 1 sample per
    // pixel or no compression.
    TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &r.width);
    TIFFGetField(t, TIFFTAG_IMAGELENGTH, &r.height);
    TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &r.bps);
    TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &r.spp);
    TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &r.photometric);
    TIFFGetFieldDefaulted(t, TIFFTAG_COMPRESSION, &r.compression);
    // The predictor tag only applies to LZW and Deflate, the latter under both its codes (8 and
    // 32946).
    if (r.compression == COMPRESSION_LZW || r.compression == COMPRESSION_ADOBE_DEFLATE ||
        r.compression == COMPRESSION_DEFLATE)
        TIFFGetFieldDefaulted(t, TIFFTAG_PREDICTOR, &r.predictor);
    // This makes libtiff's JPEG codec convert YCbCr back to RGB when decoding. It must come before
    // TIFFScanlineSize below, whose result depends on the colour mode.
    if (r.compression == COMPRESSION_JPEG && r.photometric == PHOTOMETRIC_YCBCR)
        TIFFSetField(t, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
    TIFFGetFieldDefaulted(t, TIFFTAG_ROWSPERSTRIP, &r.rowsPerStrip);
    TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLEFORMAT, &r.sampleFormat);
    uint16_t n = 0;
    uint16_t* types = nullptr;
    // ExtraSamples comes as a count plus an array owned by libtiff; only the first type is copied,
    // while the directory is still open.
    if (TIFFGetField(t, TIFFTAG_EXTRASAMPLES, &n, &types) && n > 0)
        r.extra = types[0];
    r.strips = TIFFNumberOfStrips(t);
    bool good = true;
    // TIFFReadRGBAImageOriented converts any photometric, palette and JPEG included, to packed
    // ABGR words. With top-left orientation, pixel (x, y) sits at y * width + x.
    if (rgba) {
        r.rgba.resize(size_t(r.width) * r.height);
        good = TIFFReadRGBAImageOriented(t, r.width, r.height, r.rgba.data(), ORIENTATION_TOPLEFT, 0) == 1;
    } else {
        // Scanlines give the decompressed samples exactly as stored, in file order. They are read
        // in increasing y, which compressed strips need. The loop stops at the first failure, but
        // that failed row is still pushed.
        const tmsize_t size = TIFFScanlineSize(t);
        for (uint32_t y = 0; y < r.height && good; ++y) {
            std::vector<uint8_t> row(static_cast<size_t>(size));
            good = TIFFReadScanline(t, row.data(), y, 0) == 1;
            r.rows.push_back(std::move(row));
        }
    }
    TIFFClose(t);
    r.ok = good;
    r.messages = Messages();
    return r;
}

// ---------------------------------------------------------------------------------------------
// Pictures.
uint32_t Next(uint32_t& s) { return s = s * 1664525u + 1013904223u; }

// Photo-like colours: smooth gradients with some grain and a few flat areas.
std::unique_ptr<TPXBitmap> Photo(int32_t w, int32_t h, uint32_t seed = 1)
{
    // Each channel mixes a ramp with grain g of 0..7, and cells of 16 x 16 pixels are painted one
    // flat colour.
    auto b = std::make_unique<TPXBitmap>(w, h, px24RGB);
    for (int32_t y = 0; y < h; ++y) {
        uint8_t* r = b->Scanline(y);
        for (int32_t x = 0; x < w; ++x) {
            // The top 3 bits of the step give grain in 0..7.
            const int g = int(Next(seed) >> 29);
            // A cell is flat when its column and row cell indices sum to a multiple of 7, e.g.
            // cell (0,0) or (3,4), but not (1,0).
            const bool flat = (x / 16 + y / 16) % 7 == 0;
            // x * 255 / (w - 1) ramps from 0 to 255 across the row; max(1, ...) avoids a division
            // by zero when w is 1. The & 255 wraps values pushed past 255 by grain: for w = 64, x
            // = 63 and g = 7, that is 262 & 255 = 6, a hard edge.
            r[3 * x] = uint8_t(flat ? 40 : (x * 255 / std::max(1, w - 1) + g) & 255);
            r[3 * x + 1] = uint8_t(flat ? 90 : (y * 255 / std::max(1, h - 1) + g) & 255);
            r[3 * x + 2] = uint8_t(flat ? 200 : ((x + y) * 3 + g) & 255);
        }
    }
    return b;
}

// A page of text-like marks: mostly white, black strokes.
std::unique_ptr<TPXBitmap> Page(int32_t w, int32_t h, uint32_t seed = 3)
{
    // Set bits are white, so the row is first filled white and ink clears bits, with the most
    // significant bit being the leftmost pixel.
    auto b = std::make_unique<TPXBitmap>(w, h, px1g);
    for (int32_t y = 0; y < h; ++y) {
        uint8_t* r = b->Scanline(y);
        std::memset(r, 0xFF, size_t(b->RowLen()));
        // Rows 24..35, 60..71 and so on, every third band of 12 rows, stay blank.
        if ((y / 12) % 3 == 2)
            continue;
        for (int32_t x = 0; x < w; ++x) {
            // Ink falls on diagonal dashes, thinned by a random 11-in-16 chance, plus vertical
            // bars 2 pixels wide every 97 columns, drawn on 30 of every 40 rows.
            const bool ink = ((x / 5 + y / 4) % 4 == 0 && (Next(seed) >> 28) < 11) || (x % 97 < 2 && y % 40 < 30);
            if (ink)
                r[x >> 3] = uint8_t(r[x >> 3] & ~(0x80 >> (x & 7)));
        }
    }
    return b;
}

// Writes b as a new one-page file into a fresh stream (false: nothing to add to). When aborted is
// given, the abort is reported to the caller instead of being expected not to happen.
std::vector<uint8_t> Encode(TPXBitmap* b, TIOParams& p, bool* aborted = nullptr)
{
    TMemoryStream s;
    Progress pr;
    EncodeTIFF(s, false, b, pr.record, p);
    if (aborted)
        *aborted = pr.abort;
    else
        EXPECT_FALSE(pr.abort);
    return s.Bytes();
}

// The samples a page of the bitmap should hold, as the file stores them.
std::vector<uint8_t> ExpectedRow(TPXBitmap& b, int32_t y, const Peer& peer)
{
    const int32_t w = b.Width();
    const uint8_t* s = b.Scanline(y);
    std::vector<uint8_t> out;
    switch (b.PixelFormat()) {
    case px1g: {
        // When the page is written white-is-zero (photometric 0), the bits are inverted, since the
        // bitmap's set bits are white.
        const size_t n = size_t((w + 7) / 8);
        for (size_t i = 0; i < n; ++i)
            out.push_back(peer.photometric == 0 ? uint8_t(~s[i]) : s[i]);
        // Only the meaningful bits of the last byte are compared. For w = 203: 203 & 7 = 3, and
        // 0xFF00 >> 3 truncated to a byte is 0xE0, the top three bits.
        if (w & 7)
            out.back() &= uint8_t(0xFF00 >> (w & 7));
        break;
    }
    case px24RGB: {
        // The bitmap's three bytes per pixel appear reversed in the file. Alpha is added only when
        // the file really has four samples, because some compressions write RGB without it.
        TPXBitmap* a = b.AlphaChannelIfPresent();
        for (int32_t x = 0; x < w; ++x) {
            out.push_back(s[3 * x + 2]);
            out.push_back(s[3 * x + 1]);
            out.push_back(s[3 * x]);
            if (a && peer.spp == 4)
                out.push_back(a->Scanline(y)[x]);
        }
        break;
    }
    // CMYK bytes are stored inverted relative to the bitmap.
    case pxCMYK:
        for (int32_t x = 0; x < w * 4; ++x)
            out.push_back(uint8_t(~s[x]));
        break;
    default:
        // Any other format is expected verbatim, with the bit count rounded up to whole bytes.
        out.assign(s, s + (int64_t(w) * b.BitCount() + 7) / 8);
        break;
    }
    return out;
}

// The ASSERTs return from this helper only; the calling test goes on. Each stored row must be at
// least as long as the expected one, so that std::equal stays within it.
void ExpectSameSamples(TPXBitmap& b, const Peer& peer, const std::string& what)
{
    ASSERT_TRUE(peer.ok) << what;
    ASSERT_EQ(peer.width, uint32_t(b.Width())) << what;
    ASSERT_EQ(peer.height, uint32_t(b.Height())) << what;
    for (int32_t y = 0; y < b.Height(); ++y) {
        const std::vector<uint8_t> e = ExpectedRow(b, y, peer);
        ASSERT_GE(peer.rows[size_t(y)].size(), e.size()) << what;
        ASSERT_TRUE(std::equal(e.begin(), e.end(), peer.rows[size_t(y)].begin())) << what << " row " << y;
    }
}

// ---------------------------------------------------------------------------------------------
// The layout chosen for a request.
struct LayoutCase {
    // The case name, which also becomes the test name.
    const char* name;
    TPXPixelFormat format;  // px24RGB "grey" when grey is set
    bool grey;
    bool alpha;
    // bits, samples, photometric and compression are the request, in the component's own codes.
    // photo, comp, spp and bps are what libtiff must find in the file.
    int32_t bits, samples;
    uint8_t photometric, compression;
    // Expected in the file:
    uint16_t photo, comp, spp, bps;
};

class TiffLayout : public ::testing::TestWithParam<LayoutCase> {};

// Builds a 64 x 40 page for the case, encodes it with the requested layout, and checks the four
// tags libtiff reads back.
TEST_P(TiffLayout, WritesTheChosenLayout)
{
    const LayoutCase& c = GetParam();
    std::unique_ptr<TPXBitmap> b;
    if (c.format == px1g) {
        b = Page(64, 40);
    } else {
        b = Photo(64, 40);
        // The round trip through px8g turns the colours grey while the bitmap stays px24RGB; the
        // comma operator keeps the two conversions in order.
        if (c.grey)
            b->SetPixelFormat(px8g), b->SetPixelFormat(px24RGB);
        // The alpha ramp x * 4 runs from 0 to 252, and is added before any format change.
        if (c.alpha) {
            TPXBitmap* a = b->AlphaChannel();
            for (int32_t y = 0; y < 40; ++y)
                for (int32_t x = 0; x < 64; ++x)
                    a->Scanline(y)[x] = uint8_t(x * 4);
        }
        if (c.format != px24RGB)
            b->SetPixelFormat(c.format);
    }
    TIOParams p;
    p.BitsPerSample = c.bits;
    p.SamplesPerPixel = c.samples;
    p.TiffPhotometric = c.photometric;
    p.TiffCompression = c.compression;
    const std::vector<uint8_t> file = Encode(b.get(), p);
    const Peer peer = ReadWithLibtiff(file);
    ASSERT_TRUE(peer.ok) << c.name << ": " << (peer.messages.empty() ? "" : peer.messages[0]);
    // Any warning from libtiff fails the case, even if the page decoded.
    EXPECT_TRUE(peer.messages.empty()) << c.name << ": " << peer.messages[0];
    EXPECT_EQ(peer.photometric, c.photo) << c.name;
    EXPECT_EQ(peer.compression, c.comp) << c.name;
    EXPECT_EQ(peer.spp, c.spp) << c.name;
    EXPECT_EQ(peer.bps, c.bps) << c.name;
}

// Request codes are not file tag values. Per these rows, request compression 0 gives tag 1 (none),
// 8 gives 32773 (PackBits), 9 gives 32946 (Deflate), and 5 stays 5 (LZW). For photometric, request
// 7 gives tag 8 (CIELab).
INSTANTIATE_TEST_SUITE_P(
    Requests, TiffLayout,
    ::testing::Values(
        // Colour with 1 x 8 bits and JPEG: an uncompressed palette page.
        LayoutCase{"colour_8bit_jpeg", px24RGB, false, false, 8, 1, 2, 7, 3, 1, 1, 8},
        // Grey with the same request keeps JPEG, YCbCr with 3 samples by default.
        LayoutCase{"grey_8bit_jpeg", px24RGB, true, false, 8, 1, 2, 7, 6, 7, 3, 8},
        // px1g with Group 4: white-is-zero; with PackBits black-is-zero.
        LayoutCase{"bilevel_g4", px1g, false, false, 1, 1, 1, 4, 0, 4, 1, 1},
        LayoutCase{"bilevel_packbits", px1g, false, false, 1, 1, 1, 8, 1, 32773, 1, 1},
        // RGB with alpha and Deflate loses the alpha sample; with LZW it keeps it.
        LayoutCase{"rgba_deflate", px24RGB, false, true, 8, 3, 2, 9, 2, 32946, 3, 8},
        LayoutCase{"rgba_lzw", px24RGB, false, true, 8, 3, 2, 5, 2, 5, 4, 8},
        // Colour asked as 1 x 1 bit: reduced to a black-is-zero bilevel page.
        LayoutCase{"colour_to_bilevel", px24RGB, false, false, 1, 1, 2, 0, 1, 1, 1, 1},
        // Colour as 4-bit palette; grey as 4-bit grey.
        LayoutCase{"colour_4bit", px24RGB, false, false, 4, 1, 3, 5, 3, 5, 1, 4},
        LayoutCase{"grey_4bit", px24RGB, true, false, 4, 1, 1, 0, 1, 1, 1, 4},
        // A CCITT request on a colour page is written uncompressed.
        LayoutCase{"colour_g4", px24RGB, false, false, 8, 3, 2, 4, 2, 1, 3, 8},
        // CMYK from RGB, and CIELab.
        LayoutCase{"rgb_to_cmyk", px24RGB, false, false, 8, 3, 5, 8, 5, 32773, 4, 8},
        LayoutCase{"rgb_to_lab", px24RGB, false, false, 8, 3, 7, 0, 8, 1, 3, 8},
        // Formats written as they are.
        LayoutCase{"px8g", px8g, false, false, 8, 3, 2, 5, 1, 5, 1, 8},
        LayoutCase{"px16g", px16g, false, false, 8, 1, 1, 7, 1, 1, 1, 16},
        LayoutCase{"pxRGB48", pxRGB48, false, false, 8, 3, 2, 9, 2, 32946, 3, 16},
        LayoutCase{"pxCMYK", pxCMYK, false, false, 8, 4, 5, 8, 5, 32773, 4, 8},
        LayoutCase{"px32f", px32f, false, false, 8, 1, 1, 5, 1, 5, 1, 32},
        LayoutCase{"px8p_jpeg", px8p, false, false, 8, 1, 3, 7, 3, 1, 1, 8}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Every pixel format with every lossless compression it allows, decoded by libtiff.
struct RoundCase {
    // The request compression code, not the TIFF tag value.
    TPXPixelFormat format;
    uint8_t compression;
    // TIFF FillOrder: 1 packs bits most significant first, 2 least significant first.
    int32_t fillOrder = 1;
};

class TiffPeerRoundTrip : public ::testing::TestWithParam<RoundCase> {};

// Encodes a 203 x 77 page with the format's defaults and one compression. It then checks libtiff's
// strip count and compares every stored sample with ExpectedRow.
TEST_P(TiffPeerRoundTrip, LibtiffReadsTheSamplesWritten)
{
    const RoundCase& c = GetParam();
    // Odd sizes: partial bytes of 1-bit rows, a last strip shorter than the others.
    std::unique_ptr<TPXBitmap> b = c.format == px1g ? Page(203, 77) : Photo(203, 77);
    if (c.format != px1g && c.format != px24RGB)
        b->SetPixelFormat(c.format);
    TIOParams p;
    // Defaults come first; compression, fill order and strip count then override them.
    p.SetDefaultsForPixelFormat(c.format, 1);
    p.TiffCompression = c.compression;
    p.TiffFillOrder = c.fillOrder;
    p.TiffStripCount = 4;
    const std::vector<uint8_t> file = Encode(b.get(), p);
    const Peer peer = ReadWithLibtiff(file);
    const std::string what = std::string(PixelFormatName(c.format)) + " compression " + std::to_string(c.compression) +
                             " fill order " + std::to_string(c.fillOrder);
    EXPECT_TRUE(peer.messages.empty()) << what << ": " << peer.messages[0];
    // The strip count is not checked for request codes 9 and 10.
    if (c.compression != 9 && c.compression != 10) {
        // 77 rows requested as 4 strips give 19 rows per strip: four strips hold 76 rows and a
        // fifth holds the last row, so 4 + 1 = 5.
        EXPECT_EQ(peer.strips, 4u + (77 % 19 != 0)) << what;
    }
    ExpectSameSamples(*b, peer, what);
}

std::vector<RoundCase> RoundCases()
{
    std::vector<RoundCase> v;
    // Each of these formats with none, LZW, PackBits and Deflate (request codes 0, 5, 8, 9), at
    // fill order 1.
    for (TPXPixelFormat f : {px1g, px8g, px16g, px24RGB, px32f, pxCMYK, pxRGB48})
        for (uint8_t comp : {0, 5, 8, 9})
            v.push_back({f, comp});
    // The CCITT codes 1..4 apply only to px1g, and each is tried with both fill orders.
    for (uint8_t comp : {1, 2, 3, 4})
        for (int32_t fill : {1, 2})
            v.push_back({px1g, comp, fill});
    return v;
}

// Test names join format, request code and fill order with underscores.
INSTANTIATE_TEST_SUITE_P(Formats, TiffPeerRoundTrip, ::testing::ValuesIn(RoundCases()), [](const auto& info) {
    return std::string(PixelFormatName(info.param.format)) + "_" + std::to_string(info.param.compression) + "_" +
           std::to_string(info.param.fillOrder);
});

// The same pages, and JPEG ones, read back by our own reader with the pixels they had.
class TiffOwnRoundTrip : public ::testing::TestWithParam<RoundCase> {};

// Saves through TRastrumIO and loads back with the native pixel format kept. It then compares
// every byte, exactly for lossless codes and on average for JPEG, together with the palette and
// alpha.
TEST_P(TiffOwnRoundTrip, ReaderGetsThePixelsBack)
{
    const RoundCase& c = GetParam();
    std::unique_ptr<TPXBitmap> b = c.format == px1g ? Page(203, 77) : Photo(203, 77);
    // Request codes 6 and 7 are both JPEG; the JPEG test below treats 6 as the old style.
    const bool jpeg = c.compression == 6 || c.compression == 7;
    if (jpeg) {
        // JPEG gets smooth content: the grain of the photo wraps around and makes hard edges.
        for (int32_t y = 0; y < 77; ++y)
            for (int32_t x = 0; x < 203; ++x)
                b->SetPixelRGB(x, y, CreateRGB(uint8_t(x), uint8_t(y * 3), uint8_t((x + y) / 2)));
    }
    if (c.format != px1g && c.format != px24RGB)
        b->SetPixelFormat(c.format);
    // Alpha is added only where it is written back: not with JPEG, and not with request 9, which
    // drops it as in rgba_deflate.
    if (c.format == px24RGB && !jpeg && c.compression != 9) {
        TPXBitmap* a = b->AlphaChannel();
        for (int32_t y = 0; y < 77; ++y)
            for (int32_t x = 0; x < 203; ++x)
                a->Scanline(y)[x] = uint8_t(x + y);
    }
    TRastrumIO io;
    io.Bitmap()->Assign(b.get());
    io.Params().TiffCompression = c.compression;
    io.Params().TiffFillOrder = c.fillOrder;
    io.Params().TiffStripCount = 3;
    TMemoryStream s;
    io.SaveToStream(s, pxftTIFF);
    const std::string what = std::string(PixelFormatName(c.format)) + " compression " + std::to_string(c.compression) +
                             " fill order " + std::to_string(c.fillOrder);
    ASSERT_FALSE(io.Aborting()) << what;
    // The save leaves the position at the end, so the stream is rewound before loading.
    s.SetPosition(0);
    TRastrumIO back;
    // Keeps the file's pixel format on load, so the comparison is in c.format and not in a
    // converted one.
    back.SetNativePixelFormat(true);
    ASSERT_TRUE(back.LoadFromStream(s, pxftTIFF)) << what;
    TPXBitmap& r = *back.Bitmap();
    ASSERT_EQ(r.PixelFormat(), c.format) << what;
    ASSERT_EQ(r.Width(), b->Width());
    ASSERT_EQ(r.Height(), b->Height());
    // Bytes per row, rounding partial bytes up: 203 px1g pixels take 26 bytes.
    const int64_t bytes = (int64_t(b->Width()) * b->BitCount() + 7) / 8;
    int worst = 0;
    double total = 0;
    for (int32_t y = 0; y < b->Height(); ++y)
        for (int64_t i = 0; i < bytes; ++i) {
            uint8_t m = 0xFF;
            // The padding bits of a 1-bit row's last byte are masked out, as in ExpectedRow.
            if (c.format == px1g && i == bytes - 1 && (b->Width() & 7))
                m = uint8_t(0xFF00 >> (b->Width() & 7));
            const int d = std::abs(int(b->Scanline(y)[i] & m) - int(r.Scanline(y)[i] & m));
            worst = std::max(worst, d);
            total += d;
        }
    // JPEG passes when the mean absolute difference per byte is at most 3. Every other compression
    // must match exactly.
    if (jpeg)
        EXPECT_LE(total / double(bytes * b->Height()), 3.0) << what << " (largest difference " << worst << ")";
    else
        EXPECT_EQ(worst, 0) << what;
    // All 256 palette entries must survive, not just the ones in use.
    if (c.format == px8p) {
        for (int i = 0; i < 256; ++i)
            ASSERT_EQ(r.PaletteColor(i), b->PaletteColor(i)) << what << " entry " << i;
    }
    if (b->AlphaChannelIfPresent()) {
        TPXBitmap* ra = r.AlphaChannelIfPresent();
        ASSERT_NE(ra, nullptr) << what;
        for (int32_t y = 0; y < 77; ++y)
            ASSERT_EQ(std::memcmp(ra->Scanline(y), b->AlphaChannelIfPresent()->Scanline(y), 203), 0) << what;
    }
}

// Like RoundCases, but with px8p in place of px1g. px1g gets codes 0..5, 8 and 9, with fill order
// 2 only for the CCITT codes, and three JPEG cases are added: 43 cases in all.
std::vector<RoundCase> OwnCases()
{
    std::vector<RoundCase> v;
    for (TPXPixelFormat f : {px8p, px8g, px16g, px24RGB, px32f, pxCMYK, pxRGB48})
        for (uint8_t comp : {0, 5, 8, 9})
            v.push_back({f, comp});
    for (uint8_t comp : {0, 1, 2, 3, 4, 5, 8, 9})
        for (int32_t fill : {1, 2})
            if (fill == 1 || (comp >= 1 && comp <= 4))
                v.push_back({px1g, comp, fill});
    v.push_back({px24RGB, 7});
    v.push_back({px8g, 7});
    v.push_back({px24RGB, 6});
    return v;
}

INSTANTIATE_TEST_SUITE_P(Formats, TiffOwnRoundTrip, ::testing::ValuesIn(OwnCases()), [](const auto& info) {
    return std::string(PixelFormatName(info.param.format)) + "_" + std::to_string(info.param.compression) + "_" +
           std::to_string(info.param.fillOrder);
});

// Checks the RGBA part with raw scanlines and the palette part through libtiff's RGBA conversion,
// pixel by pixel.
TEST(TiffWriter, PaletteAndRGBAlphaReadBackThroughLibtiff)
{
    // px8p keeps its indices and palette; RGB with alpha writes unassociated alpha.
    auto b = Photo(50, 30);
    TPXBitmap* a = b->AlphaChannel();
    for (int32_t y = 0; y < 30; ++y)
        for (int32_t x = 0; x < 50; ++x)
            a->Scanline(y)[x] = uint8_t((x * 5 + y) & 255);
    // With none, LZW and PackBits the alpha sample is kept as a fourth, unassociated sample, and
    // no predictor is written.
    for (uint8_t comp : {0, 5, 8}) {
        TIOParams p;
        p.TiffCompression = comp;
        const Peer peer = ReadWithLibtiff(Encode(b.get(), p));
        EXPECT_EQ(peer.spp, 4);
        EXPECT_EQ(peer.extra, EXTRASAMPLE_UNASSALPHA);
        EXPECT_EQ(peer.predictor, 1);
        ExpectSameSamples(*b, peer, "rgba " + std::to_string(comp));
    }

    auto pal = Photo(50, 30);
    pal->SetPixelFormat(px8p);
    TIOParams p;
    p.TiffCompression = 5;
    const std::vector<uint8_t> file = Encode(pal.get(), p);
    // The palette page is read as RGBA, so libtiff looks up each index in the written colour map.
    const Peer peer = ReadWithLibtiff(file, 0, true);
    ASSERT_TRUE(peer.ok);
    EXPECT_EQ(peer.photometric, PHOTOMETRIC_PALETTE);
    for (int32_t y = 0; y < 30; ++y)
        for (int32_t x = 0; x < 50; ++x) {
            const TRGB c = pal->PaletteColor(pal->Scanline(y)[x]);
            const uint32_t v = peer.rgba[size_t(y) * 50 + size_t(x)];
            // TIFFGetR, TIFFGetG and TIFFGetB pull the channels out of libtiff's packed ABGR word.
            ASSERT_EQ(TIFFGetR(v), c.r);
            ASSERT_EQ(TIFFGetG(v), c.g);
            ASSERT_EQ(TIFFGetB(v), c.b);
        }
}

// New-style and old-style JPEG pages in each colour space. libtiff reads old-style colour pages
// as YCbCr whatever their photometric says, so those are written as YCbCr; it warns about every
// old-style page (deprecated), and about nothing else.
TEST(TiffWriter, JPEGPagesDecodeCloseToTheImage)
{
    auto b = Photo(96, 64);
    // Request 7 writes new-style JPEG and 6 writes old-style, each in colour spaces 0, 1 and 2.
    for (uint8_t compression : {7, 6})
    for (uint8_t space : {0, 1, 2}) {
        SCOPED_TRACE("compression " + std::to_string(compression) + " colour space " + std::to_string(space));
        TIOParams p;
        p.TiffCompression = compression;
        p.TiffJPEGColorSpace = space;
        // Quality 95 keeps the loss well inside the error bounds checked at the end.
        p.TiffJPEGQuality = 95;
        const Peer peer = ReadWithLibtiff(Encode(b.get(), p), 0, true);
        ASSERT_TRUE(peer.ok);
        std::vector<std::string> messages = peer.messages;
        if (compression == 6) {
            // Old-style pages are grey (min-is-black) for space 1 and YCbCr for the others.
            EXPECT_EQ(peer.photometric, space == 1 ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_YCBCR);
            // Only the deprecation warnings for old-style pages are dropped; any other message
            // still fails.
            std::erase_if(messages, [](const std::string& m) { return m.find("old-style JPEG") != std::string::npos; });
        }
        EXPECT_TRUE(messages.empty()) << messages[0];
        double err = 0;
        for (int32_t y = 0; y < 64; ++y)
            for (int32_t x = 0; x < 96; ++x) {
                const TRGB c = b->PixelRGB(x, y);
                const uint32_t v = peer.rgba[size_t(y) * 96 + size_t(x)];
                if (space == 1) {
                    // Grey is compared with the integer luma (299 R + 587 G + 114 B) / 1000,
                    // against the red channel, since a grey page decodes with R = G = B.
                    const int g = (c.r * 299 + c.g * 587 + c.b * 114) / 1000;
                    err += std::abs(int(TIFFGetR(v)) - g);
                } else {
                    err += std::abs(int(TIFFGetR(v)) - c.r) + std::abs(int(TIFFGetG(v)) - c.g) +
                           std::abs(int(TIFFGetB(v)) - c.b);
                }
            }
        // The bound is the mean absolute error per pixel: under 12 on the one grey channel, and
        // under 30 summed over the three colour channels.
        EXPECT_LT(err / (96 * 64), space == 1 ? 12.0 : 30.0);
    }
}

// ---------------------------------------------------------------------------------------------
// Strips.
TEST(TiffWriter, StripsFollowTheRowLengthOrTheRequest)
{
    // 1000 rows of 3000 bytes: 5 strips of 200 rows.
    TPXBitmap b(1000, 1000, px24RGB);
    // A default TIOParams sets no strip count, so the writer picks it from the row length.
    b.Fill(0);
    TIOParams p;
    const Peer peer = ReadWithLibtiff(Encode(&b, p));
    EXPECT_EQ(peer.strips, 5u);
    EXPECT_EQ(peer.rowsPerStrip, 200u);

    struct {
        int32_t height, request;
        uint32_t strips, rows;
    } cases[] = {{10, 4, 5, 2}, {11, 4, 6, 2}, {7, 100, 7, 1}, {7, 1, 1, 7}};
    for (const auto& c : cases) {
        TPXBitmap s(16, c.height, px24RGB);
        s.Fill(0);
        TIOParams q;
        q.TiffStripCount = c.request;
        const Peer r = ReadWithLibtiff(Encode(&s, q));
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.strips, c.strips) << c.height << "/" << c.request;
        EXPECT_EQ(r.rowsPerStrip, c.rows) << c.height << "/" << c.request;
    }
}

// ---------------------------------------------------------------------------------------------
// Tags.
TEST(TiffWriter, RationalsComeWithinTheirTolerance)
{
    // Values cover integers, terminating decimals, repeating fractions, the very small and the
    // large.
    for (double v : {300.0, 72.0, 118.11, 0.5, 1.0 / 3.0, 2.54, 3.14159265358979, 1e-4, 123456.789}) {
        uint32_t n, d;
        // Fraction returns numerator and denominator through its last two arguments.
        TPXTIFFIFDWriter::Fraction(v, n, d);
        ASSERT_NE(d, 0u);
        // The tolerance is relative (1e-9 of v) with an absolute floor of 5e-9. For v = 1e-4 the
        // relative part is only 1e-13, so the floor applies.
        EXPECT_NEAR(double(n) / d, v, std::max(5e-9, v * 1e-9)) << v;
    }
}

TEST(TiffWriter, DescriptiveTagsAndMetadata)
{
    auto b = Photo(20, 10);
    TIOParams p;
    p.TiffDocumentName = "scan of the week";
    p.TiffImageDescription = "abc";  // short texts are stored inline, still zero-terminated
    p.TiffPageName = "front";
    p.TiffPageNumber = 2;
    p.TiffPageCount = 5;
    p.DpiX = 150;
    p.DpiY = 75;
    p.SetXMP("<x:xmpmeta/>");
    // 300 bytes of 7: only the length of the profile is checked, not its contents.
    p.InputICCProfile.Raw = std::vector<uint8_t>(300, 7);
    const std::vector<uint8_t> file = Encode(b.get(), p);

    MemFile m{file, 0};
    TIFF* t = OpenMemory(m);
    ASSERT_NE(t, nullptr);
    char* text = nullptr;
    ASSERT_TRUE(TIFFGetField(t, TIFFTAG_DOCUMENTNAME, &text));
    EXPECT_STREQ(text, "scan of the week");
    ASSERT_TRUE(TIFFGetField(t, TIFFTAG_IMAGEDESCRIPTION, &text));
    EXPECT_STREQ(text, "abc");
    ASSERT_TRUE(TIFFGetField(t, TIFFTAG_PAGENAME, &text));
    EXPECT_STREQ(text, "front");
    uint16_t page = 0, count = 0;
    ASSERT_TRUE(TIFFGetField(t, TIFFTAG_PAGENUMBER, &page, &count));
    EXPECT_EQ(page, 2);
    EXPECT_EQ(count, 5);
    float xres = 0, yres = 0;
    // libtiff hands the resolution rationals out as floats.
    TIFFGetField(t, TIFFTAG_XRESOLUTION, &xres);
    TIFFGetField(t, TIFFTAG_YRESOLUTION, &yres);
    EXPECT_FLOAT_EQ(xres, 150);
    EXPECT_FLOAT_EQ(yres, 75);
    uint32_t len = 0;
    void* data = nullptr;
    ASSERT_TRUE(TIFFGetField(t, TIFFTAG_ICCPROFILE, &len, &data));
    EXPECT_EQ(len, 300u);
    ASSERT_TRUE(TIFFGetField(t, TIFFTAG_XMLPACKET, &len, &data));
    EXPECT_EQ(std::string(static_cast<char*>(data), len), "<x:xmpmeta/>");
    TIFFClose(t);
    // Checked after closing, so warnings raised while closing count too.
    EXPECT_TRUE(Messages().empty()) << Messages()[0];
}

TEST(TiffWriter, ExifAndGPSDirectories)
{
    auto b = Photo(20, 10);
    TIOParams p;
    p.ExifHasData = true;
    p.Exif.Make = "Maker";
    p.Exif.Model = "Model 1";
    p.Exif.ExposureTime = 1.0 / 250;
    p.Exif.FNumber = 5.6;
    p.Exif.ISOSpeedRatings[0] = 400;
    p.Exif.DateTimeOriginal = "2020:01:02 03:04:05";
    p.Exif.HasGPS = true;
    p.Exif.GPSVersionID[0] = 2;
    p.Exif.GPSVersionID[1] = 2;
    p.Exif.GPSLatitudeRef = "N";
    p.Exif.GPSLatitude[0] = 48;
    p.Exif.GPSLatitude[1] = 51;
    p.Exif.GPSLatitude[2] = 29.5;
    const std::vector<uint8_t> file = Encode(b.get(), p);

    MemFile m{file, 0};
    TIFF* t = OpenMemory(m);
    ASSERT_NE(t, nullptr);
    char* text = nullptr;
    ASSERT_TRUE(TIFFGetField(t, TIFFTAG_MAKE, &text));
    EXPECT_STREQ(text, "Maker");
    toff_t exifOffset = 0, gpsOffset = 0;
    // Both sub-directory offsets are read while the main directory is current; the EXIF read below
    // replaces it.
    ASSERT_TRUE(TIFFGetField(t, TIFFTAG_EXIFIFD, &exifOffset));
    ASSERT_TRUE(TIFFGetField(t, TIFFTAG_GPSIFD, &gpsOffset));
    // TIFFReadEXIFDirectory makes the EXIF directory current, so main-page tags can no longer be
    // read from t.
    ASSERT_TRUE(TIFFReadEXIFDirectory(t, exifOffset));
    float exposure = 0;  // libtiff 4.5 hands EXIF rationals out as float
    ASSERT_TRUE(TIFFGetField(t, EXIFTAG_EXPOSURETIME, &exposure));
    EXPECT_NEAR(exposure, 0.004, 1e-7);
    ASSERT_TRUE(TIFFGetField(t, EXIFTAG_DATETIMEORIGINAL, &text));
    EXPECT_STREQ(text, "2020:01:02 03:04:05");
    // The GPS directory is read from its saved offset, leaving the EXIF directory.
    ASSERT_TRUE(TIFFReadGPSDirectory(t, gpsOffset));
    ASSERT_TRUE(TIFFGetField(t, GPSTAG_LATITUDEREF, &text));
    EXPECT_STREQ(text, "N");
    // Values never set are left out rather than written as 0.
    float altitude = -1;
    EXPECT_FALSE(TIFFGetField(t, GPSTAG_ALTITUDE, &altitude));
    float* stamp = nullptr;
    EXPECT_FALSE(TIFFGetField(t, GPSTAG_TIMESTAMP, &stamp));
    TIFFClose(t);
}

TEST(TiffWriter, MetadataOnlyBlockHoldsTheTags)
{
    TIOParams p;
    p.ExifHasData = true;
    p.Exif.Make = "Maker";
    p.Exif.Orientation = 6;
    // Builds a TIFF directory block from the parameters alone, with no bitmap.
    const std::vector<uint8_t> block = PXBuildTIFFMetadataBlock(p);
    ASSERT_GE(block.size(), 8u);
    // 0x49 is 'I', the little-endian byte-order mark.
    EXPECT_EQ(block[0], 0x49);
    // 42 is the TIFF magic number.
    EXPECT_EQ(ReadLE16(block.data() + 2), 42);
    const uint32_t ifd = ReadLE32(block.data() + 4);
    // The 2-byte entry count at the directory offset must lie inside the block.
    ASSERT_LT(ifd + 2u, block.size());
    const uint16_t n = ReadLE16(block.data() + ifd);
    bool orientation = false, exif = false;
    for (uint16_t i = 0; i < n; ++i) {
        // Entries are 12 bytes each and follow the count. Tag 274 is Orientation, whose short
        // value sits inline at byte 8 of the entry; 34665 points at the EXIF directory; 256 is
        // ImageWidth.
        const uint8_t* e = block.data() + ifd + 2 + 12 * i;
        orientation |= ReadLE16(e) == 274 && ReadLE16(e + 8) == 6;
        exif |= ReadLE16(e) == 34665;
        EXPECT_NE(ReadLE16(e), 256) << "no image tags without a bitmap";
    }
    EXPECT_TRUE(orientation);
    EXPECT_TRUE(exif);
}

// ---------------------------------------------------------------------------------------------
// Insertion.
std::vector<uint8_t> ThreePages()
{
    // Three px8g pages, 5 rows high and 10, 11 and 12 pixels wide, filled with 0, 0.25 and 0.5.
    // Widths identify each page after insertion.
    TMemoryStream s;
    for (int i = 0; i < 3; ++i) {
        TPXBitmap b(10 + i, 5, px8g);
        b.Fill(double(i) / 4);
        TIOParams p;
        // Index 99 is beyond the page count, so each page lands at the end.
        p.TiffImageIndex = 99;
        Progress pr;
        // The first call writes a new file (false); the later ones add to the file already in the
        // stream. EncodeTIFF returns the page count afterwards.
        EXPECT_EQ(EncodeTIFF(s, i > 0, &b, pr.record, p), i + 1);
        EXPECT_FALSE(pr.abort);
    }
    return s.Bytes();
}

TEST(TiffWriter, InsertsAPageAtTheIndex)
{
    // Expected position of the new page: index 0 puts it first, 1 second, and 3 or anything larger
    // at the end.
    struct {
        int32_t index;
        int newPage;
    } cases[] = {{0, 0}, {1, 1}, {3, 3}, {50, 3}};
    for (const auto& c : cases) {
        TMemoryStream s;
        const std::vector<uint8_t> before = ThreePages();
        s.WriteBuffer(before.data(), int64_t(before.size()));
        TPXBitmap b(40, 7, px8g);
        b.Fill(1.0);
        TIOParams p;
        p.TiffImageIndex = c.index;
        Progress pr;
        // Four pages after inserting into a three-page file.
        EXPECT_EQ(EncodeTIFF(s, true, &b, pr.record, p), 4);
        ASSERT_FALSE(pr.abort);
        for (int page = 0; page < 4; ++page) {
            const Peer peer = ReadWithLibtiff(s.Bytes(), page);
            ASSERT_TRUE(peer.ok) << c.index << " page " << page;
            EXPECT_EQ(peer.pages, 4);
            // Old pages at or after the new one shift by one. With newPage 1, page 2 holds old
            // page 1, width 11.
            const int old = page < c.newPage ? page : page - 1;
            EXPECT_EQ(peer.width, page == c.newPage ? 40u : uint32_t(10 + old)) << c.index << " page " << page;
        }
    }
}

TEST(TiffWriter, InsertionRefusesFilesItCannotExtend)
{
    // A big-endian header whose first directory at offset 8 has no entries.
    std::vector<uint8_t> bigEndian = {'M', 'M', 0, 42, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0};
    std::vector<uint8_t> loop = ThreePages();
    // Point the last page's next field back at the first page.
    {
        // Walks the directory chain: each directory is a 2-byte count, then 12-byte entries, then
        // the 4-byte offset of the next directory, 0 at the end.
        uint32_t ifd = ReadLE32(loop.data() + 4);
        for (;;) {
            const uint32_t next = ifd + 2 + ReadLE16(loop.data() + ifd) * 12u;
            if (ReadLE32(loop.data() + next) == 0) {
                // The last directory now points back at the first, so the chain never ends.
                WriteLE32(loop.data() + next, ReadLE32(loop.data() + 4));
                break;
            }
            ifd = ReadLE32(loop.data() + next);
        }
    }
    std::vector<uint8_t> outside = ThreePages();
    // The header's first-directory offset now lies 100 bytes past the end of the file.
    WriteLE32(outside.data() + 4, uint32_t(outside.size() + 100));
    std::vector<uint8_t> text(100, 'a');
    // Each of these must abort the insertion and leave the stream byte for byte as it was.
    for (const auto& bytes : {bigEndian, loop, outside, text}) {
        TMemoryStream s;
        s.WriteBuffer(bytes.data(), int64_t(bytes.size()));
        TPXBitmap b(4, 4, px8g);
        b.Fill(0);
        TIOParams p;
        Progress pr;
        EncodeTIFF(s, true, &b, pr.record, p);
        EXPECT_TRUE(pr.abort);
        EXPECT_EQ(s.Bytes(), bytes) << "nothing changes";
    }
}

// ---------------------------------------------------------------------------------------------
// Failures.
class LimitedStream : public TMemoryStream {
public:
    // A memory stream that accepts bytes only below limit; writes past it report fewer bytes
    // written than asked.
    explicit LimitedStream(int64_t limit) : limit_(limit) {}
    int64_t Write(const void* buffer, int64_t count) override
    {
        // max keeps room at zero when the position is already past the limit.
        const int64_t room = std::max<int64_t>(limit_ - Position(), 0);
        return TMemoryStream::Write(buffer, std::min(count, room));
    }

private:
    int64_t limit_;
};

TEST(TiffWriter, ShortWritesAbortWithoutAHeader)
{
    auto b = Photo(300, 200);
    // One compression per loop, each covering none, LZW, JPEG and Deflate request codes. The full
    // size of the file comes from an unlimited encode.
    for (uint8_t comp : {0, 5, 7, 9}) {
        TIOParams full;
        full.TiffCompression = comp;
        const auto size = int64_t(Encode(b.get(), full).size());
        // Limits cut inside the header (4 bytes), early (100), half-way, and one byte short of
        // complete.
        for (int64_t limit : {int64_t(4), int64_t(100), size / 2, size - 1}) {
            LimitedStream s(limit);
            TIOParams p;
            p.TiffCompression = comp;
            Progress pr;
            EncodeTIFF(s, false, b.get(), pr.record, p);
            EXPECT_TRUE(pr.abort) << int(comp) << " " << limit;
            // The first-directory offset occupies bytes 4..7, so it is checked only when the
            // header was fully written.
            if (s.Size() >= 8) {
                EXPECT_EQ(ReadLE32(s.Bytes().data() + 4), 0u) << "the header never points at a partial page";
            }
        }
    }
}

TEST(TiffWriter, AbortStopsTheRows)
{
    auto b = Photo(64, 64);
    TMemoryStream s;
    TIOParams p;
    Progress pr;
    // Raising the flag at 50% stops the writer part-way through the rows.
    pr.record.OnProgress = [&pr](void*, int percent) {
        if (percent >= 50)
            pr.abort = true;
    };
    EncodeTIFF(s, false, b.get(), pr.record, p);
    EXPECT_TRUE(pr.abort);
    // After the abort, the header's first-directory offset is still zero.
    EXPECT_EQ(ReadLE32(s.Bytes().data() + 4), 0u);
}

// ---------------------------------------------------------------------------------------------
// Coders on their own.
TEST(TiffCoders, PackBitsRunsAndLiterals)
{
    // Traces: three distinct bytes give a literal with header n - 1 = 2. Four equal bytes give a
    // run with header -(4 - 1) = -3. A run of three followed by a different byte is written as one
    // literal of four (header 3). A run of five between single bytes gives literal, run -4,
    // literal.
    struct {
        std::vector<uint8_t> in, out;
    } cases[] = {
        {{1, 2, 3}, {2, 1, 2, 3}},
        {{7, 7, 7, 7}, {uint8_t(-3), 7}},
        {{7, 7, 7, 1}, {3, 7, 7, 7, 1}},
        {{1, 5, 5, 5, 5, 5, 2}, {0, 1, uint8_t(-4), 5, 0, 2}},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> out;
        PXPackBitsEncode(c.in.data(), int64_t(c.in.size()), out);
        EXPECT_EQ(out, c.out);
    }
    std::vector<uint8_t> run(300, 9), out;
    PXPackBitsEncode(run.data(), 300, out);
    // 300 equal bytes exceed the 128-byte maximum of a run: 128 + 128 + 44, with headers -127,
    // -127, -43.
    EXPECT_EQ(out, (std::vector<uint8_t>{uint8_t(-127), 9, uint8_t(-127), 9, uint8_t(-43), 9}));
    std::vector<uint8_t> lit(200);
    for (size_t i = 0; i < lit.size(); ++i)
        lit[i] = uint8_t(i);
    out.clear();
    PXPackBitsEncode(lit.data(), 200, out);
    // 200 distinct bytes form two literals: 128 bytes with header 127, then 72 bytes whose header
    // 71 sits at index 1 + 128 = 129. Two headers plus 200 bytes make 202.
    ASSERT_EQ(out.size(), 202u);
    EXPECT_EQ(out[0], 127);
    EXPECT_EQ(out[129], 71);
}

TEST(TiffCoders, LZWFillsAndClearsItsTable)
{
    // Noise fills the table many times over; libtiff must decode it exactly, in one strip.
    TPXBitmap b(1500, 400, px8g);
    uint32_t seed = 5;
    for (int32_t y = 0; y < 400; ++y)
        for (int32_t x = 0; x < 1500; ++x)
            b.Scanline(y)[x] = uint8_t((Next(seed) >> 24) & (y < 200 ? 0xFF : 0x0F));
    TIOParams p;
    p.TiffCompression = 5;
    // One strip makes the encoder fill and clear its table repeatedly within a single stream of
    // codes.
    p.TiffStripCount = 1;
    const Peer peer = ReadWithLibtiff(Encode(&b, p));
    EXPECT_TRUE(peer.messages.empty()) << peer.messages[0];
    ExpectSameSamples(b, peer, "noise");

    // The code width steps at the same codes as the decoder's: an empty strip and 1..3 bytes.
    for (int n = 0; n < 4; ++n) {
        std::vector<uint8_t> out;
        TPXTIFFLZWEncoder lzw;
        lzw.Begin(out);
        const uint8_t data[3] = {65, 66, 65};
        // With n of 0..3 bytes, the table barely grows beyond the initial codes.
        lzw.Encode(data, n, out);
        lzw.End(out);
        // Even an empty strip holds a 9-bit clear code and a 9-bit end code: 18 bits, rounded up
        // to 3 bytes.
        ASSERT_GE(out.size(), 3u);
        // The clear code 256 in 9 bits, most significant first, is 1 0000 0000, so the first byte
        // is 0x80.
        EXPECT_EQ(out[0], 0x80) << "clear code first";
    }
}

// ---------------------------------------------------------------------------------------------
// Through the I/O component: files are replaced only when complete.
std::vector<uint8_t> ReadFile(const std::string& name)
{
    // Reads the whole file into memory in one call.
    TPXWideFileStream f(name, fmOpenRead);
    std::vector<uint8_t> b(size_t(f.Size()));
    f.ReadBuffer(b.data(), int64_t(b.size()));
    return b;
}

void WriteFile(const std::string& name, const std::vector<uint8_t>& bytes)
{
    // fmCreate creates the file, or overwrites it when it exists.
    TPXWideFileStream f(name, fmCreate);
    f.WriteBuffer(bytes.data(), int64_t(bytes.size()));
}

struct TempFile {
    // A temporary name per instance; the file is deleted when the instance goes out of scope.
    std::string name = TempFileName("tiffwrite", "", ".tif");
    ~TempFile() { PXDeleteFile(name); }
};

TEST(TiffIO, SavesAppendsAndInsertsThroughTheComponent)
{
    TempFile file;
    TRastrumIO io;
    io.Bitmap()->Assign(Photo(30, 20).get());
    io.Params().TiffCompression = 5;
    io.SaveToFile(file.name);
    ASSERT_FALSE(io.Aborting());
    EXPECT_EQ(ReadWithLibtiff(ReadFile(file.name)).compression, COMPRESSION_LZW);

    // Appended at the end, then inserted in front.
    io.Bitmap()->Assign(Page(70, 20).get());
    // Index 1000 is past the last page, so the page is appended: widths become 30, 70.
    io.Params().TiffImageIndex = 1000;
    io.Params().TiffCompression = 0;
    io.InsertToFile(file.name);
    ASSERT_FALSE(io.Aborting());
    TPXBitmap grey(11, 3, px8g);
    grey.Fill(0.5);
    io.Bitmap()->Assign(&grey);
    // Index 0 puts the grey page first, giving widths 11, 30, 70.
    io.Params().TiffImageIndex = 0;
    io.InsertToFile(file.name);
    ASSERT_FALSE(io.Aborting());
    const std::vector<uint8_t> bytes = ReadFile(file.name);
    const uint32_t widths[] = {11, 30, 70};
    for (int page = 0; page < 3; ++page) {
        const Peer peer = ReadWithLibtiff(bytes, page);
        ASSERT_TRUE(peer.ok) << page;
        EXPECT_EQ(peer.pages, 3);
        EXPECT_EQ(peer.width, widths[page]);
        EXPECT_TRUE(peer.messages.empty()) << peer.messages[0];
    }

    // Inserting into a file that does not exist makes a one-page file.
    TempFile fresh;
    // The fresh name has not been written yet, so insertion has to create the file.
    io.InsertToFile(fresh.name);
    ASSERT_FALSE(io.Aborting());
    EXPECT_EQ(ReadWithLibtiff(ReadFile(fresh.name)).pages, 1);
}

TEST(TiffIO, FailedSavesAndInsertionsLeaveTheFileAsItWas)
{
    TempFile file;
    // Two files insertion cannot extend, and a valid three-page file that is then aborted. The
    // file must stay the same in every case.
    const std::vector<std::vector<uint8_t>> originals = {
        {'M', 'M', 0, 42, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0},  // big-endian
        {'I', 'I', 42, 0, 200, 0, 0, 0},                   // first directory outside the file
        ThreePages(),
    };
    for (size_t i = 0; i < originals.size(); ++i) {
        WriteFile(file.name, originals[i]);
        TRastrumIO io;
        io.Bitmap()->Assign(Photo(40, 40).get());
        if (i < 2) {
            io.InsertToFile(file.name);
        } else {
            // An abort half-way through the rows, for an insertion and for a plain save.
            io.OnProgress = [&io](void*, int percent) {
                if (percent >= 50)
                    io.SetAborting(true);
            };
            io.InsertToFile(file.name);
            EXPECT_TRUE(io.Aborting());
            EXPECT_EQ(ReadFile(file.name), originals[i]);
            io.SaveToFile(file.name);
        }
        EXPECT_TRUE(io.Aborting()) << i;
        EXPECT_EQ(ReadFile(file.name), originals[i]) << i;
    }
}

TEST(TiffIO, StreamHeaderFramesThePage)
{
    TRastrumIO io;
    io.SetStreamHeaders(true);
    io.Bitmap()->Assign(Photo(9, 4).get());
    TMemoryStream s;
    const uint8_t lead[3] = {1, 2, 3};
    // Three leading bytes show that the stream header is written at the current position and not
    // at the start of the stream.
    s.WriteBuffer(lead, 3);
    io.SaveToStream(s, pxftTIFF);
    ASSERT_FALSE(io.Aborting());
    const std::vector<uint8_t>& b = s.Bytes();
    ASSERT_GT(b.size(), 3u + 12u + 8u);
    // The 12-byte header starts with "TIFF". At offset 8 it holds the length of the page that
    // follows: the total less 3 leading bytes and 12 header bytes.
    EXPECT_EQ(std::string(b.begin() + 3, b.begin() + 7), "TIFF");
    EXPECT_EQ(ReadLE32(b.data() + 3 + 8), b.size() - 15);
    // The page's offsets are relative to its own header.
    const Peer peer = ReadWithLibtiff(std::vector<uint8_t>(b.begin() + 15, b.end()));
    ASSERT_TRUE(peer.ok);
    EXPECT_EQ(peer.width, 9u);
}

TEST(TiffIO, RegistryOffersTIFFForSaving)
{
    // The TIFF entry must exist in the format registry and carry a write function.
    const TPXFileFormatInfo* e = FindFormatById(pxftTIFF);
    ASSERT_NE(e, nullptr);
    EXPECT_TRUE(bool(e->WriteFunction));
}

}  // namespace

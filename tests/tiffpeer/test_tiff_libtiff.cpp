// Files written by libtiff in every compression, sample layout, storage (strips, tiles, one or
// separate planes) and byte order decode here to the samples that libtiff's own decode gives.
#include <gtest/gtest.h>
#include <tiffio.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bitmap/pxbitmap.h"
#include "formats/tiffilt.h"
#include "io/pxioparams.h"
#include "platform/pxstreams.h"

namespace {

struct Layout {
    const char* name;
    uint16_t photometric, bits, samples, sampleFormat, extra;  // extra: 0 none, else its type
};

struct Coding {
    const char* name;
    uint16_t compression, predictor;
    uint32_t group3Options;
};

// Neither 67 nor 45 is a multiple of 16: the tiles of the last column are 3 pixels wide in use,
// and the last strip and last tile row hold 13 rows in use.
constexpr int32_t kWidth = 67, kHeight = 45;

// Sample s of pixel (x, y): smooth with some grain, so that every coder has runs and changes.
uint32_t SampleAt(const Layout& l, int32_t x, int32_t y, int32_t s)
{
    // The top four bits of a multiplicative mix of x, y and s give a grain of 0..15.
    const uint32_t grain = uint32_t((x * 2654435761u) ^ (y * 40503u) ^ (s * 977u)) >> 28;
    if (l.bits == 1)
        return ((x / 5 + y / 3 + s) % 4 == 0) || (x > 40 && y > 20 && y < 30) ? 1 : 0;
    if (l.bits == 4)
        return uint32_t(x / 5 + y / 4 + s * 3 + (grain & 1)) & 15;
    if (l.bits == 8)
        return uint32_t(x * 3 + y * 2 + s * 60 + grain) & 255;
    // 16-bit and 32-bit layouts share this value. The float layout later divides it by 40000,
    // which gives about 0..1.64.
    return uint32_t(x * 900 + y * 700 + s * 9000 + grain * 13) & 65535;
}

std::string TempPath(const std::string& name)
{
    // One file per case name, in the system temporary directory.
    return (std::filesystem::temp_directory_path() / ("rastrum-tiffpeer-" + name + ".tif")).string();
}

// Writes the test page with libtiff; false when libtiff refuses the combination.
bool WritePage(const std::string& path, const Layout& l, const Coding& c, bool tiled, bool planar, bool bigEndian)
{
    // The 'b' and 'l' mode letters tell libtiff to write big-endian or little-endian.
    TIFF* t = TIFFOpen(path.c_str(), bigEndian ? "wb" : "wl");
    if (!t)
        return false;
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, uint32_t(kWidth));
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, uint32_t(kHeight));
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, l.bits);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, l.samples);
    TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, l.sampleFormat);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, l.photometric);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, planar ? PLANARCONFIG_SEPARATE : PLANARCONFIG_CONTIG);
    TIFFSetField(t, TIFFTAG_COMPRESSION, c.compression);
    if (c.predictor > 1)
        TIFFSetField(t, TIFFTAG_PREDICTOR, c.predictor);
    if (c.compression == COMPRESSION_CCITTFAX3)
        TIFFSetField(t, TIFFTAG_GROUP3OPTIONS, c.group3Options);
    if (l.extra) {
        uint16_t types[1] = {l.extra};
        TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, types);
    }
    std::vector<uint16_t> map[3];
    // The colour map has 2^bits entries per channel. Each is an 8-bit value times 257, and the
    // channel multipliers 37, 87 and 137 differ.
    if (l.photometric == PHOTOMETRIC_PALETTE) {
        const size_t n = size_t(1) << l.bits;
        for (int k = 0; k < 3; ++k)
            for (size_t i = 0; i < n; ++i)
                map[k].push_back(uint16_t(((i * (37 + 50 * k)) & 255) * 257));
        TIFFSetField(t, TIFFTAG_COLORMAP, map[0].data(), map[1].data(), map[2].data());
    }
    if (c.compression == COMPRESSION_JPEG) {
        TIFFSetField(t, TIFFTAG_JPEGQUALITY, 90);
        // With JPEGCOLORMODE_RGB, libtiff takes RGB rows in and does the YCbCr conversion itself.
        if (l.photometric == PHOTOMETRIC_YCBCR)
            TIFFSetField(t, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
    }
    // Separate planes hold one sample per block, written plane by plane. Contiguous storage
    // interleaves all samples in a single plane.
    const uint16_t planes = planar ? l.samples : 1;
    const uint16_t perBlock = planar ? 1 : l.samples;
    // Tiles are 16x16. Strips are the full width and 16 rows tall.
    const int32_t bw = tiled ? 16 : kWidth, bh = tiled ? 16 : 16;
    if (tiled) {
        TIFFSetField(t, TIFFTAG_TILEWIDTH, uint32_t(bw));
        TIFFSetField(t, TIFFTAG_TILELENGTH, uint32_t(bh));
    } else {
        TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, uint32_t(bh));
    }
    // The samples of a block, packed as the file holds them (JPEG YCbCr takes RGB in).
    const int32_t across = tiled ? (kWidth + bw - 1) / bw : 1;
    const int32_t down = (kHeight + bh - 1) / bh;
    bool ok = true;
    for (uint16_t p = 0; p < planes && ok; ++p)
        for (int32_t by = 0; by < down && ok; ++by)
            for (int32_t bx = 0; bx < across && ok; ++bx) {
                // Tiles are always 16 full rows, with the part past the image left as zero. The
                // last strip holds only 45 - 32 = 13 rows.
                const int32_t rows = tiled ? bh : std::min(bh, kHeight - by * bh);
                // Rounded up to whole bytes. For example, a 67-pixel bilevel strip row takes 9
                // bytes.
                const size_t rowBytes = (size_t(bw) * perBlock * l.bits + 7) / 8;
                std::vector<uint8_t> block(rowBytes * size_t(rows), 0);
                for (int32_t r = 0; r < rows; ++r)
                    for (int32_t i = 0; i < bw; ++i)
                        for (uint16_t s = 0; s < perBlock; ++s) {
                            const int32_t x = bx * bw + i, y = by * bh + r;
                            // Samples past the right or bottom edge of the image stay zero.
                            if (x >= kWidth || y >= kHeight)
                                continue;
                            const uint32_t v = SampleAt(l, x, y, planar ? p : s);
                            uint8_t* row = block.data() + size_t(r) * rowBytes;
                            const size_t index = size_t(i) * perBlock + s;
                            if (l.sampleFormat == SAMPLEFORMAT_IEEEFP) {
                                const float f = float(v) / 40000.0f;
                                std::memcpy(row + index * 4, &f, 4);
                            } else if (l.bits == 16) {
                                const uint16_t w = uint16_t(v);
                                std::memcpy(row + index * 2, &w, 2);
                            } else if (l.bits == 8) {
                                row[index] = uint8_t(v);
                            } else {
                                // Sub-byte samples are packed most significant first. For example,
                                // the 4-bit sample at index 3 starts at bit 12, so it lands in
                                // byte 1 with shift 8 - 4 - 4 = 0, the low nibble.
                                const size_t bit = index * l.bits;
                                row[bit / 8] |= uint8_t(v << (8 - l.bits - bit % 8));
                            }
                        }
                const tmsize_t n = tmsize_t(block.size());
                // A negative return from either write stops all three loops through ok.
                if (tiled)
                    ok = TIFFWriteTile(t, block.data(), uint32_t(bx * bw), uint32_t(by * bh), 0, p) >= 0;
                else
                    ok = TIFFWriteEncodedStrip(t, TIFFComputeStrip(t, uint32_t(by * bh), p), block.data(), n) >= 0;
            }
    TIFFClose(t);
    return ok;
}

// libtiff's decode of the page: every sample of every pixel, as integers (floats as their bits).
std::vector<uint32_t> PeerSamples(const std::string& path, const Layout& l, bool tiled, bool planar, bool jpegRGB)
{
    TIFF* t = TIFFOpen(path.c_str(), "r");
    if (!t)
        return {};
    // A YCbCr JPEG page is read back as RGB, so the peer's samples are comparable with the RGB the
    // page was written from.
    if (jpegRGB)
        TIFFSetField(t, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
    const uint16_t planes = planar ? l.samples : 1;
    const uint16_t perBlock = planar ? 1 : l.samples;
    const int32_t bw = tiled ? 16 : kWidth, bh = 16;
    const int32_t across = tiled ? (kWidth + bw - 1) / bw : 1;
    const int32_t down = (kHeight + bh - 1) / bh;
    // Samples are interleaved per pixel here, whatever the file's planar configuration.
    std::vector<uint32_t> out(size_t(kWidth) * kHeight * l.samples, 0);
    // The buffer is sized for a full tile or strip, so the short last strip also fits.
    const tmsize_t size = tiled ? TIFFTileSize(t) : TIFFStripSize(t);
    std::vector<uint8_t> block(static_cast<size_t>(size));
    const size_t rowBytes = (size_t(bw) * perBlock * l.bits + 7) / 8;
    for (uint16_t p = 0; p < planes; ++p)
        for (int32_t by = 0; by < down; ++by)
            for (int32_t bx = 0; bx < across; ++bx) {
                const tmsize_t got = tiled
                                         ? TIFFReadEncodedTile(t, TIFFComputeTile(t, uint32_t(bx * bw), uint32_t(by * bh), 0, p),
                                                               block.data(), size)
                                         : TIFFReadEncodedStrip(t, TIFFComputeStrip(t, uint32_t(by * bh), p), block.data(), size);
                if (got < 0) {
                    TIFFClose(t);
                    return {};
                }
                // All 16 rows of each block are walked. Rows past the image, including those the
                // short last strip lacks, are skipped below.
                for (int32_t r = 0; r < bh; ++r)
                    for (int32_t i = 0; i < bw; ++i)
                        for (uint16_t s = 0; s < perBlock; ++s) {
                            const int32_t x = bx * bw + i, y = by * bh + r;
                            if (x >= kWidth || y >= kHeight)
                                continue;
                            const uint8_t* row = block.data() + size_t(r) * rowBytes;
                            const size_t index = size_t(i) * perBlock + s;
                            uint32_t v;
                            // 32-bit samples are kept as the raw bits of the float.
                            if (l.bits == 32) {
                                std::memcpy(&v, row + index * 4, 4);
                            } else if (l.bits == 16) {
                                uint16_t w;
                                std::memcpy(&w, row + index * 2, 2);
                                v = w;
                            } else if (l.bits == 8) {
                                v = row[index];
                            } else {
                                const size_t bit = index * l.bits;
                                // The inverse of WritePage's packing: shift the sample down from
                                // its byte and mask it to bl.bits.
                                v = (row[bit / 8] >> (8 - l.bits - bit % 8)) & ((1u << l.bits) - 1);
                            }
                            out[(size_t(y) * kWidth + size_t(x)) * l.samples + (planar ? p : s)] = v;
                        }
            }
    TIFFClose(t);
    return out;
}

// Compares our bitmap (loaded with NativePixelFormat) with what the peer's samples mean; returns
// the largest difference and the place of the first one beyond the tolerance.
int Compare(TPXBitmap& b, const TPXMask& mask, const Layout& l, const std::vector<uint32_t>& peer, std::string& where,
            int tolerance)
{
    int worst = 0;
    // Tracks the largest difference over all samples, and records the place of the first
    // difference above the tolerance.
    auto check = [&](int got, int want, int32_t x, int32_t y, int k) {
        const int d = std::abs(got - want);
        if (d > worst)
            worst = d;
        if (d > tolerance && where.empty())
            where = "x " + std::to_string(x) + " y " + std::to_string(y) + " part " + std::to_string(k) + ": " +
                    std::to_string(got) + " for " + std::to_string(want);
    };
    for (int32_t y = 0; y < kHeight; ++y)
        for (int32_t x = 0; x < kWidth; ++x) {
            const uint32_t* s = &peer[(size_t(y) * kWidth + size_t(x)) * l.samples];
            const uint8_t* row = b.Scanline(y);
            switch (l.photometric) {
            case PHOTOMETRIC_MINISWHITE:
            case PHOTOMETRIC_MINISBLACK: {
                // The peer gives raw file values. For min-is-white files the bitmap is expected to
                // hold them inverted: !s for 1 bit, 65535 - s for 16 bits, 255 - s for 8 bits.
                const bool wiz = l.photometric == PHOTOMETRIC_MINISWHITE;
                if (l.bits == 1) {
                    const int bit = (row[x / 8] >> (7 - x % 8)) & 1;
                    check(bit, wiz ? int(!s[0]) : int(s[0]), x, y, 0);
                } else if (l.sampleFormat == SAMPLEFORMAT_IEEEFP) {
                    float want, got;
                    std::memcpy(&want, &s[0], 4);
                    std::memcpy(&got, row + 4 * x, 4);
                    // Floats are compared after scaling back by 40000 and rounding, so they are
                    // checked in the units they were written in.
                    check(int(std::lround(got * 40000)), int(std::lround(want * 40000)), x, y, 0);
                } else if (l.bits == 16) {
                    uint16_t got;
                    std::memcpy(&got, row + 2 * x, 2);
                    check(got, wiz ? int(65535 - s[0]) : int(s[0]), x, y, 0);
                } else {
                    // 4-bit gray is expected widened to 8 bits by times 17, so 15 becomes 255.
                    const int want = l.bits == 4 ? int(s[0] * 17) : int(s[0]);
                    check(row[x], wiz ? 255 - want : want, x, y, 0);
                }
                break;
            }
            case PHOTOMETRIC_PALETTE:
                // A palette page is expected to keep its indices unchanged.
                check(row[x], int(s[0]), x, y, 0);
                break;
            case PHOTOMETRIC_RGB:
            case PHOTOMETRIC_YCBCR:
                if (l.bits == 16) {
                    for (int k = 0; k < 3; ++k) {
                        uint16_t got;
                        std::memcpy(&got, row + 6 * x + 2 * k, 2);
                        check(got, int(s[k]), x, y, k);
                    }
                } else {
                    for (int k = 0; k < 3; ++k)
                        check(row[3 * x + 2 - k], int(s[k]), x, y, k);
                    if (l.samples == 4)
                        check(mask.Empty() ? -1 : mask.Row(y)[x], int(s[3]), x, y, 3);
                }
                break;
            case PHOTOMETRIC_SEPARATED:
                for (int k = 0; k < 4; ++k)
                    check(row[4 * x + k], 255 - int(s[k]), x, y, k);
                break;
            default:
                break;
            }
        }
    return worst;
}

TEST(TiffAgainstLibtiff, EveryCompressionLayoutAndStorage)
{
    TIFFSetWarningHandler(nullptr);
    const std::vector<Layout> layouts = {
        {"bilevel-white", PHOTOMETRIC_MINISWHITE, 1, 1, SAMPLEFORMAT_UINT, 0},
        {"bilevel-black", PHOTOMETRIC_MINISBLACK, 1, 1, SAMPLEFORMAT_UINT, 0},
        {"grey4", PHOTOMETRIC_MINISBLACK, 4, 1, SAMPLEFORMAT_UINT, 0},
        {"grey8", PHOTOMETRIC_MINISBLACK, 8, 1, SAMPLEFORMAT_UINT, 0},
        {"grey8-white", PHOTOMETRIC_MINISWHITE, 8, 1, SAMPLEFORMAT_UINT, 0},
        {"grey16", PHOTOMETRIC_MINISBLACK, 16, 1, SAMPLEFORMAT_UINT, 0},
        {"grey-float", PHOTOMETRIC_MINISBLACK, 32, 1, SAMPLEFORMAT_IEEEFP, 0},
        {"palette4", PHOTOMETRIC_PALETTE, 4, 1, SAMPLEFORMAT_UINT, 0},
        {"palette8", PHOTOMETRIC_PALETTE, 8, 1, SAMPLEFORMAT_UINT, 0},
        {"rgb8", PHOTOMETRIC_RGB, 8, 3, SAMPLEFORMAT_UINT, 0},
        {"rgba8", PHOTOMETRIC_RGB, 8, 4, SAMPLEFORMAT_UINT, EXTRASAMPLE_UNASSALPHA},
        {"rgb16", PHOTOMETRIC_RGB, 16, 3, SAMPLEFORMAT_UINT, 0},
        {"cmyk8", PHOTOMETRIC_SEPARATED, 8, 4, SAMPLEFORMAT_UINT, 0},
    };
    const std::vector<Coding> codings = {
        {"none", COMPRESSION_NONE, 1, 0},
        {"ccitt-rle", COMPRESSION_CCITTRLE, 1, 0},
        {"g3-1d", COMPRESSION_CCITTFAX3, 1, 0},
        {"g3-2d", COMPRESSION_CCITTFAX3, 1, GROUP3OPT_2DENCODING},
        {"g3-2d-fill", COMPRESSION_CCITTFAX3, 1, GROUP3OPT_2DENCODING | GROUP3OPT_FILLBITS},
        {"g4", COMPRESSION_CCITTFAX4, 1, 0},
        {"lzw", COMPRESSION_LZW, 1, 0},
        {"lzw-predictor", COMPRESSION_LZW, 2, 0},
        {"packbits", COMPRESSION_PACKBITS, 1, 0},
        {"deflate", COMPRESSION_ADOBE_DEFLATE, 1, 0},
        {"deflate-predictor", COMPRESSION_ADOBE_DEFLATE, 2, 0},
        {"jpeg", COMPRESSION_JPEG, 1, 0},
    };
    int cases = 0;
    for (const Layout& l : layouts)
        for (const Coding& c : codings) {
            const bool ccitt = c.compression == COMPRESSION_CCITTRLE || c.compression == COMPRESSION_CCITTFAX3 ||
                               c.compression == COMPRESSION_CCITTFAX4;
            // Bilevel layouts run only with the CCITT codings, and the CCITT codings run only with
            // bilevel layouts.
            if (ccitt != (l.bits == 1 && l.samples == 1))
                continue;
            const bool jpeg = c.compression == COMPRESSION_JPEG;
            // JPEG runs only for 8-bit single-sample gray and 8-bit three-sample RGB.
            if (jpeg && !(l.bits == 8 && ((l.photometric == PHOTOMETRIC_MINISBLACK && l.samples == 1) || (l.photometric == PHOTOMETRIC_RGB && l.samples == 3))))
                continue;
            Coding coding = c;
            // The plain predictor value 2 turns into the floating-point predictor for float
            // samples.
            if (c.predictor == 2 && l.sampleFormat == SAMPLEFORMAT_IEEEFP)
                coding.predictor = PREDICTOR_FLOATINGPOINT;
            if (c.predictor == 2 && l.bits < 8)
                continue;
            // JPEG colour pages are YCbCr, as JPEG writers store them.
            Layout layout = l;
            if (jpeg && l.photometric == PHOTOMETRIC_RGB)
                layout.photometric = PHOTOMETRIC_YCBCR;
            for (const bool tiled : {false, true})
                for (const bool planar : {false, true}) {
                    // Separate planes are skipped for single-sample layouts and for JPEG.
                    if (planar && (l.samples == 1 || jpeg))
                        continue;
                    for (const bool bigEndian : {false, true}) {
                        const std::string name = std::string(l.name) + "-" + c.name + (tiled ? "-tiled" : "-strips") +
                                                 (planar ? "-planar" : "") + (bigEndian ? "-MM" : "-II");
                        SCOPED_TRACE(name);
                        const std::string path = TempPath(name);
                        ASSERT_TRUE(WritePage(path, layout, coding, tiled, planar, bigEndian));
                        auto peer = PeerSamples(path, layout, tiled, planar, jpeg && layout.photometric == PHOTOMETRIC_YCBCR);
                        ASSERT_FALSE(peer.empty());
                        if (c.compression == COMPRESSION_CCITTRLE && tiled) {
                            // libtiff reads the last row of these tiles short (its bit reader
                            // meets the end of the data inside the row's last code and fills the
                            // rest white): the written samples are the reference here.
                            for (int32_t y = 0; y < kHeight; ++y)
                                for (int32_t x = 0; x < kWidth; ++x)
                                    peer[size_t(y) * kWidth + size_t(x)] = SampleAt(layout, x, y, 0);
                        }
                        std::ifstream in(path, std::ios::binary);
                        std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
                        // Setting KEEP_TIFF keeps the written files for inspection.
                        if (!std::getenv("KEEP_TIFF"))
                            std::filesystem::remove(path);
                        TMemoryStream s(bytes.data(), int64_t(bytes.size()));
                        TPXBitmap b;
                        TPXMask mask;
                        TIOParams params;
                        // NativePixelFormat keeps the file's sample depth in the bitmap, and
                        // TiffNormalizeFloat false keeps float values as stored. Compare relies on
                        // both.
                        params.NativePixelFormat = true;
                        params.TiffNormalizeFloat = false;
                        bool abort = false;
                        TProgressRecord progress;
                        progress.AbortFlag = &abort;
                        int32_t count = 0;
                        DecodeTIFF(b, s, count, nullptr, false, false, false, true, &mask, false, progress, params);
                        EXPECT_FALSE(abort);
                        ASSERT_EQ(b.Width(), kWidth);
                        ASSERT_EQ(b.Height(), kHeight);
                        std::string where;
                        // JPEG may differ by up to 2 per sample between decoders. Every other
                        // coding must match exactly.
                        const int tolerance = jpeg ? 2 : 0;
                        EXPECT_LE(Compare(b, mask, layout, peer, where, tolerance), tolerance) << where;
                        ++cases;
                    }
                }
        }
    // Guards against the skips above silently dropping most combinations.
    EXPECT_GT(cases, 200);
}

}  // namespace

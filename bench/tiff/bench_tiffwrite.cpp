// TIFF writer: a 4096 x 4096 photo-like RGB image with LZW, Deflate (default effort) and
// PackBits, and a 4096 x 4096 page-like 1-bit image with Group 4, each encoded into memory by
// EncodeTIFF and by libtiff's TIFFWriteEncodedStrip loop with the same strip layout and predictor
// in the same run. The counter "bytes" is the size of the file written; compare the pairs. The
// Deflate peer is libtiff's zlib path; its libdeflate path is measured as well, for reference.
#include <benchmark/benchmark.h>
#include <tiffio.h>

#include <cstring>
#include <memory>
#include <vector>

#include "bitmap/pxbitmap.h"
#include "libtiff_memfile.h"
#include "formats/tiffwrite.h"
#include "io/pxioparams.h"
#include "platform/pxstreams.h"

namespace {

constexpr int32_t kSide = 4096;

uint32_t Next(uint32_t& s) { return s = s * 1664525u + 1013904223u; }

// Smooth ramps with grain and flat patches, like a photograph's noise floor.
TPXBitmap& Photo()
{
    static TPXBitmap b(kSide, kSide, px24RGB);
    static bool made = false;
    if (!made) {
        uint32_t seed = 12345;
        for (int32_t y = 0; y < kSide; ++y) {
            uint8_t* r = b.Scanline(y);
            for (int32_t x = 0; x < kSide; ++x) {
                const int g = int(Next(seed) >> 29) - 4;
                const bool flat = ((x >> 6) + (y >> 6)) % 9 == 0;
                r[3 * x] = uint8_t(flat ? 30 : (x / 16 + (y >> 5) + g) & 255);
                r[3 * x + 1] = uint8_t(flat ? 140 : (y / 16 + g) & 255);
                r[3 * x + 2] = uint8_t(flat ? 220 : ((x + y) / 32 + g) & 255);
            }
        }
        made = true;
    }
    return b;
}

// Lines of text-like marks on white, with margins and blank lines.
TPXBitmap& PageImage()
{
    static TPXBitmap b(kSide, kSide, px1g);
    static bool made = false;
    if (!made) {
        uint32_t seed = 777;
        for (int32_t y = 0; y < kSide; ++y) {
            uint8_t* r = b.Scanline(y);
            std::memset(r, 0xFF, size_t(b.RowLen()));
            const int line = y % 48;
            if (line >= 30 || y < 200 || y > kSide - 200)
                continue;
            for (int32_t x = 300; x < kSide - 300; ++x) {
                const int word = (x / 40 + y / 48) % 7;
                const bool ink = word != 0 && ((x % 40) < 34) && ((Next(seed) >> 27) < (line < 4 || line > 26 ? 6u : 14u));
                if (ink)
                    r[x >> 3] = uint8_t(r[x >> 3] & ~(0x80 >> (x & 7)));
            }
        }
        made = true;
    }
    return b;
}

void Ours(benchmark::State& state, uint8_t compression, bool bilevel)
{
    TPXBitmap& b = bilevel ? PageImage() : Photo();
    int64_t bytes = 0;
    for (auto _ : state) {
        TMemoryStream s;
        TIOParams p;
        p.SetDefaultsForPixelFormat(b.PixelFormat(), 1);
        p.TiffCompression = compression;
        bool abort = false;
        TProgressRecord pr;
        pr.AbortFlag = &abort;
        EncodeTIFF(s, false, &b, pr, p);
        bytes = s.Size();
        benchmark::DoNotOptimize(s.Memory());
    }
    state.counters["bytes"] = double(bytes);
    state.SetBytesProcessed(int64_t(state.iterations()) * b.RowLen() * b.Height());
}

void Libtiff(benchmark::State& state, uint16_t compression, bool bilevel, bool libdeflate = false)
{
    TPXBitmap& b = bilevel ? PageImage() : Photo();
    const int32_t w = b.Width(), h = b.Height();
    // The samples as libtiff takes them (RGB order, or 1 = black for the fax page), made once.
    const size_t rowBytes = bilevel ? size_t((w + 7) / 8) : size_t(w) * 3;
    std::vector<uint8_t> image(rowBytes * size_t(h));
    for (int32_t y = 0; y < h; ++y) {
        const uint8_t* s = b.Scanline(y);
        uint8_t* d = image.data() + rowBytes * size_t(y);
        if (bilevel) {
            for (size_t i = 0; i < rowBytes; ++i)
                d[i] = uint8_t(~s[i]);
        } else {
            for (int32_t x = 0; x < w; ++x) {
                d[3 * x] = s[3 * x + 2];
                d[3 * x + 1] = s[3 * x + 1];
                d[3 * x + 2] = s[3 * x];
            }
        }
    }
    // The strip layout our writer picks: one strip for Deflate, else about 512 KiB of rows.
    const int64_t strips = compression == COMPRESSION_ADOBE_DEFLATE ? 1 : std::max<int64_t>(1, b.RowLen() * h / 524288);
    const auto rowsPerStrip = uint32_t(h / strips);
    int64_t bytes = 0;
    TIFFSetWarningHandler(nullptr);
    for (auto _ : state) {
        MemFile m;
        TIFF* t = TIFFClientOpen("bench", "w", &m, MemRead, MemWrite, MemSeek, MemClose, MemSize, MemMap, MemUnmap);
        TIFFSetField(t, TIFFTAG_IMAGEWIDTH, uint32_t(w));
        TIFFSetField(t, TIFFTAG_IMAGELENGTH, uint32_t(h));
        TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, bilevel ? 1 : 8);
        TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, bilevel ? 1 : 3);
        TIFFSetField(t, TIFFTAG_PHOTOMETRIC, bilevel ? PHOTOMETRIC_MINISWHITE : PHOTOMETRIC_RGB);
        TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
        TIFFSetField(t, TIFFTAG_COMPRESSION, compression);
        // libtiff may hand Deflate to libdeflate; the like-for-like peer of our zlib coder is its
        // zlib path (the libdeflate figure is reported beside it).
        if (compression == COMPRESSION_ADOBE_DEFLATE)
            TIFFSetField(t, TIFFTAG_DEFLATE_SUBCODEC, libdeflate ? DEFLATE_SUBCODEC_LIBDEFLATE : DEFLATE_SUBCODEC_ZLIB);
        if (compression == COMPRESSION_LZW)
            TIFFSetField(t, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
        TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, rowsPerStrip);
        const uint32_t count = (uint32_t(h) + rowsPerStrip - 1) / rowsPerStrip;
        for (uint32_t s = 0; s < count; ++s) {
            const uint32_t rows = std::min(rowsPerStrip, uint32_t(h) - s * rowsPerStrip);
            TIFFWriteEncodedStrip(t, s, image.data() + size_t(s) * rowsPerStrip * rowBytes, tmsize_t(rows * rowBytes));
        }
        TIFFClose(t);
        bytes = int64_t(m.data.size());
        benchmark::DoNotOptimize(m.data.data());
    }
    state.counters["bytes"] = double(bytes);
    state.SetBytesProcessed(int64_t(state.iterations()) * b.RowLen() * b.Height());
}

#define TIFF_ENCODE(name, ours, peer, bilevel)                                                                 \
    void BM_TiffEncode_##name##_Ours(benchmark::State& s) { Ours(s, ours, bilevel); }                          \
    void BM_TiffEncode_##name##_Libtiff(benchmark::State& s) { Libtiff(s, peer, bilevel); }                   \
    BENCHMARK(BM_TiffEncode_##name##_Ours)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();            \
    BENCHMARK(BM_TiffEncode_##name##_Libtiff)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

TIFF_ENCODE(LZW, uint8_t(5), uint16_t(COMPRESSION_LZW), false)
TIFF_ENCODE(Deflate, uint8_t(9), uint16_t(COMPRESSION_ADOBE_DEFLATE), false)
TIFF_ENCODE(PackBits, uint8_t(8), uint16_t(COMPRESSION_PACKBITS), false)
TIFF_ENCODE(G4, uint8_t(4), uint16_t(COMPRESSION_CCITTFAX4), true)
void BM_TiffEncode_Deflate_LibtiffLibdeflate(benchmark::State& s) { Libtiff(s, COMPRESSION_ADOBE_DEFLATE, false, true); }
BENCHMARK(BM_TiffEncode_Deflate_LibtiffLibdeflate)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

}  // namespace

// The TIFF reader against libtiff's TIFFReadEncodedStrip loop on the same files, written by
// libtiff and held in memory for both: a 4096 x 4096 photo-like RGB page (LZW and Deflate with the
// horizontal predictor, PackBits) and a 4096 x 4096 scanned-page-like bilevel page (G3 1D, G3 2D,
// G4). Both decode every strip into a whole image in memory (libtiff each strip into its place in
// one buffer, ours into the bitmap); the ratios (ours / libtiff) are what to read:
// within 1.1x for LZW, Deflate and PackBits, within 1.2x for G3 and G4.
#include <benchmark/benchmark.h>
#include <tiffio.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "bitmap/pxbitmap.h"
#include "libtiff_memfile.h"
#include "formats/tiffilt.h"
#include "io/pxioparams.h"
#include "platform/pxstreams.h"

namespace {

constexpr uint32_t kSize = 4096, kRowsPerStrip = 32;

TIFF* Open(MemFile& m, const char* mode)
{
    m.pos = 0;
    return TIFFClientOpen("memory", mode, &m, MemRead, MemWrite, MemSeek, MemClose, MemSize, MemMap, MemUnmap);
}

std::vector<uint8_t> PhotoRow(uint32_t y)
{
    std::vector<uint8_t> row(kSize * 3);
    uint32_t seed = 12345u + y * 7919u;
    for (uint32_t x = 0; x < kSize; ++x) {
        seed = seed * 1664525u + 1013904223u;
        const int grain = int(seed >> 29) - 4;
        const bool edge = ((x / 512) + (y / 384)) % 2 == 0;
        row[3 * x] = uint8_t(std::clamp(int(x * 200 / kSize) + (edge ? 40 : 0) + grain, 0, 255));
        row[3 * x + 1] = uint8_t(std::clamp(int(y * 180 / kSize) + ((x ^ y) & 0x40 ? 20 : 0) + grain, 0, 255));
        row[3 * x + 2] = uint8_t(std::clamp(int((x + y) * 150 / (2 * kSize)) + 60 + grain, 0, 255));
    }
    return row;
}

// A scanned page: margins, lines of text-sized marks with word gaps, a little speckle.
std::vector<uint8_t> PageRow(uint32_t y)
{
    std::vector<uint8_t> row(kSize / 8, 0);
    const uint32_t line = y / 60, inLine = y % 60;
    const bool textRow = y > 300 && y < kSize - 300 && inLine >= 20 && inLine < 48;
    for (uint32_t x = 250; x < kSize - 250 && textRow; ++x) {
        const uint32_t glyph = x / 28, inGlyph = x % 28;
        const uint32_t h = (glyph * 2654435761u) ^ (line * 40503u);
        if ((h >> 7) % 7 == 0)
            continue;  // a gap between words
        const bool stem = inGlyph >= 4 + (h & 3) && inGlyph < 8 + (h & 3);
        const bool bar = ((inLine - 20) == ((h >> 3) & 15)) && inGlyph >= 4 && inGlyph < 22;
        const bool bowl = ((h >> 5) & 1) && inGlyph >= 12 && inGlyph < 22 && (inLine == 30 || inLine == 44);
        if (stem || bar || bowl)
            row[x / 8] |= uint8_t(0x80 >> (x % 8));
    }
    const uint32_t speck = (y * 2246822519u) >> 20;
    if (speck < kSize)
        row[speck / 8] |= uint8_t(0x80 >> (speck % 8));
    return row;
}

const std::vector<uint8_t>& File(const std::string& kind)
{
    static std::map<std::string, std::vector<uint8_t>> files;
    auto it = files.find(kind);
    if (it != files.end())
        return it->second;
    const bool bilevel = kind == "g3" || kind == "g3-2d" || kind == "g4";
    MemFile m;
    TIFF* t = Open(m, "w");
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, kSize);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, kSize);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, bilevel ? 1 : 8);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, bilevel ? 1 : 3);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, bilevel ? PHOTOMETRIC_MINISWHITE : PHOTOMETRIC_RGB);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, bilevel ? kSize : kRowsPerStrip);
    if (kind == "lzw" || kind == "deflate") {
        TIFFSetField(t, TIFFTAG_COMPRESSION, kind == "lzw" ? COMPRESSION_LZW : COMPRESSION_ADOBE_DEFLATE);
        TIFFSetField(t, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
    } else if (kind == "packbits") {
        TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_PACKBITS);
    } else if (kind == "g4") {
        TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4);
    } else {
        TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX3);
        TIFFSetField(t, TIFFTAG_GROUP3OPTIONS, kind == "g3-2d" ? GROUP3OPT_2DENCODING : 0);
    }
    for (uint32_t y = 0; y < kSize; ++y) {
        std::vector<uint8_t> row = bilevel ? PageRow(y) : PhotoRow(y);
        TIFFWriteScanline(t, row.data(), y, 0);
    }
    TIFFClose(t);
    return files[kind] = std::move(m.data);
}

void Ours(benchmark::State& state, const std::string& kind)
{
    const auto& file = File(kind);
    TIOParams params;
    params.NativePixelFormat = true;
    for (auto _ : state) {
        TPXMemoryViewStream s(file.data(), int64_t(file.size()));
        TPXBitmap b;
        bool abort = false;
        TProgressRecord progress;
        progress.AbortFlag = &abort;
        int32_t count = 0;
        DecodeTIFF(b, s, count, nullptr, false, false, true, true, nullptr, false, progress, params);
        if (abort || b.Width() != int32_t(kSize))
            state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(b.Scanline(kSize - 1));
    }
    state.SetLabel(std::to_string(file.size() / 1024) + " KiB");
}

void Libtiff(benchmark::State& state, const std::string& kind)
{
    MemFile m;
    m.data = File(kind);
    for (auto _ : state) {
        // Every strip decoded into its place in one image buffer, as a decode into pixels does.
        TIFF* t = Open(m, "r");
        const tmsize_t stripSize = TIFFStripSize(t);
        const uint32_t strips = TIFFNumberOfStrips(t);
        std::vector<uint8_t> image(size_t(stripSize) * strips);
        for (uint32_t i = 0; i < strips; ++i)
            if (TIFFReadEncodedStrip(t, i, image.data() + size_t(i) * size_t(stripSize), stripSize) < 0)
                state.SkipWithError("libtiff failed");
        benchmark::DoNotOptimize(image.data());
        TIFFClose(t);
    }
}

#define TIFF_PAIR(name, kind)                                                              \
    void BM_TiffDecode_##name##_Ours(benchmark::State& s) { Ours(s, kind); }               \
    void BM_TiffDecode_##name##_Libtiff(benchmark::State& s) { Libtiff(s, kind); }         \
    BENCHMARK(BM_TiffDecode_##name##_Ours)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime(); \
    BENCHMARK(BM_TiffDecode_##name##_Libtiff)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

TIFF_PAIR(LZW, "lzw")
TIFF_PAIR(Deflate, "deflate")
TIFF_PAIR(PackBits, "packbits")
TIFF_PAIR(G3, "g3")
TIFF_PAIR(G3_2D, "g3-2d")
TIFF_PAIR(G4, "g4")

}  // namespace

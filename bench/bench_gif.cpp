// GIF decoding and encoding of a 4096 x 4096 photo-like picture quantized to 256 colours, beside
// giflib's DGifSlurp and its encoder on the same file and indices when giflib is built in.
// bench/gif_peers.py runs these and Pillow on the same file and prints the ratios. The file lives
// in RASTRUM_BENCH_DIR (default: the system's temporary folder).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bitmap/pxbitmap.h"
#include "bitmap/pxquantizer.h"
#include "formats/giffilter.h"
#include "io/pxioparams.h"
#include "platform/pxstreams.h"

#ifdef RASTRUM_BENCH_GIFLIB
#include <gif_lib.h>
#endif

namespace {

constexpr int32_t kSide = 4096;

// Builds a path the same way as bench_files.h: RASTRUM_BENCH_DIR when set, else the system's
// temporary folder, with a '/' appended if missing. When the directory string comes out empty, the
// bare name is returned and resolves against the working directory.
std::string BenchFile(const char* name)
{
    const char* dir = std::getenv("RASTRUM_BENCH_DIR");
    std::string d = dir ? dir : SystemTempFolder();
    if (!d.empty() && d.back() != '/')
        d += '/';
    return d + name;
}

// The picture as 256 palette indices: smooth fields with grain, quantized once.
TPXBitmap& Indexed()
{
    // Built on the first call and kept for the process, so Prepared, Encode and the giflib runs
    // all code the same indices, and the synthesis and quantizing stay outside every timed loop.
    static std::unique_ptr<TPXBitmap> b;
    if (!b) {
        TPXBitmap rgb(kSide, kSide, px24RGB);
        uint32_t seed = 99;
        for (int32_t y = 0; y < kSide; ++y) {
            uint8_t* d = rgb.Scanline(y);
            for (int32_t x = 0; x < kSide; ++x) {
                // One linear congruential step per pixel. The grain below takes the top two bits
                // (0..3) minus 2, so it ranges from -2 to 1.
                seed = seed * 1664525u + 1013904223u;
                const int grain = int(seed >> 30) - 2;
                // At the far corner x = y = 4095: (4095 + 4095) / 32 = 255 and 4095 / 16 = 255, so
                // each field spans the full byte range. The clamp keeps grain from leaving 0..255;
                // at the origin, grain -2 gives 0 instead of a wrapped byte.
                d[3 * x] = uint8_t(std::clamp((x + y) / 32 + grain, 0, 255));
                d[3 * x + 1] = uint8_t(std::clamp(y / 16 + grain, 0, 255));
                d[3 * x + 2] = uint8_t(std::clamp(x / 16 + grain, 0, 255));
            }
        }
        // The zeroed palette is handed to the quantizer, which is built over the whole RGB
        // picture. The palette is copied into the indexed bitmap after construction and before any
        // row is mapped.
        TRGB palette[256] = {};
        TPXQuantizer q(&rgb, 256, 0, palette);
        b = std::make_unique<TPXBitmap>(kSide, kSide, px8p);
        b->Palette().assign(palette, palette + 256);
        // Each RGB scanline is mapped to kSide indices in the matching row of b. rgb is a local,
        // so only the indexed bitmap outlives this block.
        for (int32_t y = 0; y < kSide; ++y)
            q.MapRow(reinterpret_cast<const TRGB*>(rgb.Scanline(y)), b->Scanline(y), kSide);
    }
    return *b;
}

// Encodes the indexed picture as GIF into any stream at 8 bits per sample. It returns false only
// when the encoder has set the abort flag. Prepared and Encode both go through here, so the file
// that is decoded and the file that is timed being written come from the same call.
bool Save(TStream& s)
{
    TIOParams params;
    params.BitsPerSample = 8;
    bool abort = false;
    TProgressRecord progress;
    progress.AbortFlag = &abort;
    EncodeGIF(s, Indexed(), params, progress);
    return !abort;
}

const std::string& Prepared()
{
    // An empty path means the file has not been written yet; after the first call the same path is
    // returned without touching the disk.
    static std::string path;
    if (path.empty()) {
        path = BenchFile("rastrum-bench-256.gif");
        TPXWideFileStream f(path, fmCreate);
        Save(f);
    }
    return path;
}

void Decode(benchmark::State& state)
{
    const std::string& path = Prepared();
    // Stream, bitmap and parameters are made afresh in each iteration, so opening the file and
    // allocating the bitmap are timed along with decoding.
    for (auto _ : state) {
        TPXWideFileStream f(path, fmOpenRead);
        TPXBitmap b;
        TIOParams params;
        params.NativePixelFormat = true;
        bool abort = false;
        TProgressRecord progress;
        progress.AbortFlag = &abort;
        int32_t count = 0;
        DecodeGIF(f, b, count, false, nullptr, false, progress, params);
        // A width other than kSide is treated as a failed decode even when no abort was signalled.
        if (abort || b.Width() != kSide)
            state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(b.Scanline(kSide - 1));
    }
}

void Encode(benchmark::State& state)
{
    // Forces the picture to be built and quantized before timing starts.
    Indexed();
    const std::string path = BenchFile("rastrum-bench-out.gif");
    int64_t size = 0;
    for (auto _ : state) {
        TPXWideFileStream f(path, fmCreate);
        if (!Save(f))
            state.SkipWithError("encode failed");
        // Only the last iteration's size is kept; it becomes the "bytes" counter, set beside
        // EncodeGiflib's for the size comparison.
        size = f.Size();
    }
    state.counters["bytes"] = double(size);
}

#ifdef RASTRUM_BENCH_GIFLIB
void DecodeGiflib(benchmark::State& state)
{
    const std::string& path = Prepared();
    for (auto _ : state) {
        int error = 0;
        // DGifSlurp reads every image's data into SavedImages, so a complete decode is timed here,
        // as in Decode.
        GifFileType* gif = DGifOpenFileName(path.c_str(), &error);
        if (!gif || DGifSlurp(gif) != GIF_OK)
            state.SkipWithError("DGifSlurp failed");
        if (gif) {
            benchmark::DoNotOptimize(gif->SavedImages);
            DGifCloseFile(gif, &error);
        }
    }
}

// giflib's encoder on the same indices: the size that ours is held to.
void EncodeGiflib(benchmark::State& state)
{
    TPXBitmap& b = Indexed();
    const std::string path = BenchFile("rastrum-bench-giflib.gif");
    int64_t size = 0;
    for (auto _ : state) {
        int error = 0;
        GifFileType* gif = EGifOpenFileName(path.c_str(), false, &error);
        // The colour map is rebuilt from the bitmap's palette in each iteration and freed after
        // the close, so this setup is timed too.
        ColorMapObject* map = GifMakeMapObject(256, nullptr);
        for (int i = 0; i < 256; ++i)
            map->Colors[i] = GifColorType{b.Palette()[size_t(i)].r, b.Palette()[size_t(i)].g, b.Palette()[size_t(i)].b};
        // The chain of && stops at the first call that fails, and the row loop below stops as soon
        // as ok turns false.
        bool ok = EGifPutScreenDesc(gif, kSide, kSide, 8, 0, map) == GIF_OK &&
                  EGifPutImageDesc(gif, 0, 0, kSide, kSide, false, nullptr) == GIF_OK;
        for (int32_t y = 0; y < kSide && ok; ++y)
            ok = EGifPutLine(gif, b.Scanline(y), kSide) == GIF_OK;
        // The file is closed before it is reopened, so the size read afterwards covers everything
        // giflib wrote.
        EGifCloseFile(gif, &error);
        GifFreeMapObject(map);
        if (!ok)
            state.SkipWithError("giflib encode failed");
        TPXWideFileStream f(path, fmOpenRead);
        size = f.Size();
    }
    state.counters["bytes"] = double(size);
}
BENCHMARK(DecodeGiflib)->Name("GIF/DecodeGiflibSlurp")->Unit(benchmark::kMillisecond);
BENCHMARK(EncodeGiflib)->Name("GIF/EncodeGiflib")->Unit(benchmark::kMillisecond);
#endif

}  // namespace

BENCHMARK(Decode)->Name("GIF/Decode")->Unit(benchmark::kMillisecond);
BENCHMARK(Encode)->Name("GIF/Encode")->Unit(benchmark::kMillisecond);

// Loading and saving 4096 x 4096 BMP and PPM files (24-bit, and an RLE8 BMP), next to the floor
// they are judged against: a plain read or write of the same number of bytes through the same
// file stream. bench/bmppnm_peers.py runs these and Pillow on the same files and prints ratios.
// The files live in RASTRUM_BENCH_DIR (default: the system's temporary folder).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench_files.h"
#include "bitmap/pxbitmap.h"
#include "formats/bmpfilt.h"
#include "formats/pnmfilt.h"
#include "io/pxioparams.h"
#include "platform/pxstreams.h"

namespace {

constexpr int32_t kSide = kBenchSide;

TPXBitmap& Picture24() { return BenchPicture24(); }

// A 256-colour picture with the runs and literal stretches of real RLE8 files.
TPXBitmap& Picture8()
{
    static std::unique_ptr<TPXBitmap> b;
    if (!b) {
        b = std::make_unique<TPXBitmap>(kSide, kSide, px8p);
        for (int i = 0; i < 256; ++i)
            b->Palette()[size_t(i)] = CreateRGB(uint8_t(i), uint8_t(255 - i), uint8_t(i * 7));
        uint32_t seed = 5;
        for (int32_t y = 0; y < kSide; ++y) {
            uint8_t* d = b->Scanline(y);
            for (int32_t x = 0; x < kSide; ++x) {
                seed = seed * 1664525u + 1013904223u;
                const bool noisy = ((x / 64) + (y / 64)) % 4 == 0;
                d[x] = noisy ? uint8_t(seed >> 24) : uint8_t((x / 24 + y / 48) & 255);
            }
        }
    }
    return *b;
}

// Writes the file once per process.
const std::string& Prepared(const char* kind)
{
    static std::string bmp, ppm, rle;
    std::string& path = kind[0] == 'b' ? bmp : (kind[0] == 'p' ? ppm : rle);
    if (!path.empty())
        return path;
    path = BenchFile(kind[0] == 'b' ? "rastrum-bench-24.bmp" : (kind[0] == 'p' ? "rastrum-bench-24.ppm" : "rastrum-bench-rle8.bmp"));
    TPXWideFileStream f(path, fmCreate);
    TIOParams params;
    bool abort = false;
    TProgressRecord progress;
    progress.AbortFlag = &abort;
    if (kind[0] == 'b') {
        EncodeBMP(f, Picture24(), params, false, progress);
    } else if (kind[0] == 'p') {
        EncodePNM(f, Picture24(), params, progress);
    } else {
        params.BitsPerSample = 8;
        params.SamplesPerPixel = 1;
        params.BmpCompression = 1;
        EncodeBMP(f, Picture8(), params, false, progress);
    }
    return path;
}

void ReadBytes(benchmark::State& state, const char* kind) { BenchReadBytes(state, Prepared(kind)); }

void Load(benchmark::State& state, const char* kind)
{
    const std::string& path = Prepared(kind);
    TPXBitmap bitmap;
    TIOParams params;
    params.NativePixelFormat = kind[0] == 'r';  // RLE8 to palette indices, as peers keep them
    for (auto _ : state) {
        TPXWideFileStream f(path, fmOpenRead);
        bool abort = false;
        TProgressRecord progress;
        progress.AbortFlag = &abort;
        if (kind[0] == 'p')
            DecodePNM(f, bitmap, params, false, progress);
        else
            DecodeBMP(f, bitmap, 0, true, nullptr, false, false, progress, params);
        if (abort)
            state.SkipWithError("load failed");
        benchmark::DoNotOptimize(bitmap.Scanline(0));
    }
}

void WriteBytes(benchmark::State& state, const char* kind) { BenchWriteBytes(state, Prepared(kind)); }

void Save(benchmark::State& state, const char* kind)
{
    TPXBitmap& b = Picture24();
    const std::string out = BenchFile("rastrum-bench-out.bin");
    TIOParams params;
    for (auto _ : state) {
        TPXWideFileStream f(out, fmCreate);
        bool abort = false;
        TProgressRecord progress;
        progress.AbortFlag = &abort;
        if (kind[0] == 'p')
            EncodePNM(f, b, params, progress);
        else
            EncodeBMP(f, b, params, false, progress);
        if (abort)
            state.SkipWithError("save failed");
    }
    PXDeleteFile(out);
}

}  // namespace

BENCHMARK_CAPTURE(ReadBytes, bmp24, "bmp")->Name("BMP/ReadBytes24")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Load, bmp24, "bmp")->Name("BMP/Load24")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(WriteBytes, bmp24, "bmp")->Name("BMP/WriteBytes24")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Save, bmp24, "bmp")->Name("BMP/Save24")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ReadBytes, rle8, "rle")->Name("BMP/ReadBytesRLE8")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Load, rle8, "rle")->Name("BMP/LoadRLE8")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ReadBytes, ppm, "ppm")->Name("PPM/ReadBytes24")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Load, ppm, "ppm")->Name("PPM/Load24")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(WriteBytes, ppm, "ppm")->Name("PPM/WriteBytes24")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Save, ppm, "ppm")->Name("PPM/Save24")->Unit(benchmark::kMillisecond);

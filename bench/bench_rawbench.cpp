// The raw workbench on a 200 MiB file (10240 x 10240 16-bit gray, photo-like rows): the preview
// of a 240-pixel thumbnail after a field changes, beside the full load of the same layout sampled
// down (what a preview without row selection costs), and the layout finder on the same file,
// beside one plain read of the bytes it samples. The file lives in RASTRUM_BENCH_DIR (default:
// the temporary folder), is made on first use and removed at exit unless RASTRUM_BENCH_KEEP is set.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <string>
#include <vector>

#include "bitmap/pxbitmap.h"
#include "io/pxioparams.h"
#include "io/pxrawbitmap.h"
#include "io/pxrawguess.h"
#include "io/pxrawpreview.h"
#include "platform/pxstreams.h"
#include "platform/pxsystem.h"

namespace {

constexpr int32_t kSide = 10240;

const std::string& BenchFile()
{
    static const std::string name = [] {
        const char* env = std::getenv("RASTRUM_BENCH_DIR");
        std::string dir = env && *env ? env : SystemTempFolder();
        if (dir.back() != '/')
            dir += '/';
        const std::string file = dir + "rastrum_workbench_10240x10240_16bit.raw";
        TPXWideFileStream probe(file, fmCreate);
        std::vector<uint8_t> row(size_t(kSide) * 2);
        uint32_t noise = 1;
        for (int32_t y = 0; y < kSide; ++y) {
            for (int32_t x = 0; x < kSide; ++x) {
                noise = noise * 1664525u + 1013904223u;
                const double v = 0.5 + 0.25 * std::sin(x / 300.0) * std::cos(y / 200.0) + 0.2 * x / kSide;
                const auto s = uint16_t(std::lround(v * 60000) + (noise >> 28));
                row[2 * size_t(x)] = uint8_t(s);
                row[2 * size_t(x) + 1] = uint8_t(s >> 8);
            }
            probe.WriteBuffer(row.data(), int64_t(row.size()));
        }
        if (!std::getenv("RASTRUM_BENCH_KEEP"))
            std::atexit([] { std::remove(BenchFile().c_str()); });
        return file;
    }();
    return name;
}

void BM_PreviewAfterFieldChange(benchmark::State& state)
{
    TPXWideFileStream stream(BenchFile(), fmOpenRead);
    TIOParams p;
    int32_t header = 0;
    for (auto _ : state) {
        // Each iteration is a new layout, as typing makes (the header changes by 2 bytes).
        p.RawHeaderSize = (header += 2) % 64;
        TPXBitmap thumb;
        std::string problem;
        if (!PXRawPreview(stream, kSide, kSide, px16g, p, 240, thumb, problem))
            state.SkipWithError(problem.c_str());
        benchmark::DoNotOptimize(thumb.Scanline(0));
    }
}
BENCHMARK(BM_PreviewAfterFieldChange)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FullLoadThenSample(benchmark::State& state)
{
    TPXWideFileStream stream(BenchFile(), fmOpenRead);
    TIOParams p;
    for (auto _ : state) {
        TPXBitmap full(kSide, kSide, px16g);
        TProgressRecord progress;
        stream.SetPosition(0);
        ReadRawBitmap(stream, full, p, progress);
        TPXBitmap thumb;
        PXSampleThumbnail(full, thumb, 240, 240);
        benchmark::DoNotOptimize(thumb.Scanline(0));
    }
}
BENCHMARK(BM_FullLoadThenSample)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GuessLayout(benchmark::State& state)
{
    TPXWideFileStream stream(BenchFile(), fmOpenRead);
    for (auto _ : state) {
        const auto guesses = PXGuessRawLayouts(stream, BenchFile());
        if (guesses.empty() || guesses[0].Width != kSide || guesses[0].PixelFormat != px16g)
            state.SkipWithError("the finder missed the layout");
        benchmark::DoNotOptimize(guesses.data());
    }
}
BENCHMARK(BM_GuessLayout)->Unit(benchmark::kMillisecond)->UseRealTime();

// The bytes the finder samples (three blocks), read and nothing more.
void BM_ReadFinderSample(benchmark::State& state)
{
    TPXWideFileStream stream(BenchFile(), fmOpenRead);
    const int64_t size = stream.Size(), block = int64_t(1) << 20;
    std::vector<uint8_t> buffer(static_cast<size_t>(block));
    for (auto _ : state) {
        stream.ReadAt(buffer.data(), block, 0);
        stream.ReadAt(buffer.data(), block, size / 2 - block / 2);
        stream.ReadAt(buffer.data(), block / 4, size - block / 4);
        benchmark::DoNotOptimize(buffer.data());
    }
}
BENCHMARK(BM_ReadFinderSample)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// Pixel-format conversion and quantization on a 4096 x 4096 photo-like image, next to the floors
// they are judged against: a memcpy of the source and a plain vectorised gray loop over the same
// pixels. bench/convert_peers.py makes the image (RASTRUM_PLASMA names a binary PPM), runs this
// and the peer tools and prints the ratios. Without the file a smooth synthetic image is used.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bitmap/pxbitmap.h"
#include "bitmap/pxconvert.h"
#include "common/pxsettings.h"

namespace {

constexpr int32_t kSide = 4096;

// Reads a binary 8-bit PPM into px24RGB; false when the file is missing or not that.
bool ReadPPM(const std::string& path, TPXBitmap& b)
{
    std::ifstream f(path, std::ios::binary);
    std::string magic;
    int w = 0, h = 0, maxval = 0;
    if (!(f >> magic >> w >> h >> maxval) || magic != "P6" || maxval != 255 || w <= 0 || h <= 0)
        return false;
    f.get();
    if (!b.Allocate(w, h, px24RGB))
        return false;
    std::vector<char> row(size_t(w) * 3);
    for (int32_t y = 0; y < h; ++y) {
        if (!f.read(row.data(), std::streamsize(row.size())))
            return false;
        uint8_t* d = b.Scanline(y);
        for (int32_t x = 0; x < w; ++x) {
            d[3 * x] = uint8_t(row[size_t(3 * x + 2)]);
            d[3 * x + 1] = uint8_t(row[size_t(3 * x + 1)]);
            d[3 * x + 2] = uint8_t(row[size_t(3 * x)]);
        }
    }
    return true;
}

// Smooth colour fields with some grain, in case no plasma file is at hand.
void Synthesize(TPXBitmap& b)
{
    b.Allocate(kSide, kSide, px24RGB);
    uint32_t seed = 4242;
    for (int32_t y = 0; y < kSide; ++y) {
        uint8_t* d = b.Scanline(y);
        for (int32_t x = 0; x < kSide; ++x) {
            seed = seed * 1664525u + 1013904223u;
            const int grain = int(seed >> 29) - 4;
            const double u = x / 512.0, v = y / 512.0;
            d[3 * x] = uint8_t(std::clamp(128 + 100 * std::sin(u * 1.3 + std::cos(v)) + grain, 0.0, 255.0));
            d[3 * x + 1] = uint8_t(std::clamp(128 + 100 * std::sin(v * 0.9 - u * 0.4) + grain, 0.0, 255.0));
            d[3 * x + 2] = uint8_t(std::clamp(128 + 100 * std::cos(u * 0.7 + v * 1.1) + grain, 0.0, 255.0));
        }
    }
}

std::unique_ptr<TPXBitmap> MemoryBitmap()
{
    auto b = std::make_unique<TPXBitmap>();
    b->SetFileThreshold(int64_t(1) << 40);
    return b;
}

// The test image in a given format, made once.
TPXBitmap& Source(TPXPixelFormat f)
{
    static std::map<TPXPixelFormat, std::unique_ptr<TPXBitmap>> sources;
    auto& slot = sources[f];
    if (!slot) {
        PXGlobalSettings().ResetToDefaults();
        if (f == px24RGB) {
            slot = MemoryBitmap();
            const char* path = std::getenv("RASTRUM_PLASMA");
            if (!path || !ReadPPM(path, *slot))
                Synthesize(*slot);
        } else {
            TPXBitmap& rgb = Source(px24RGB);
            slot = MemoryBitmap();
            slot->Allocate(rgb.Width(), rgb.Height(), f);
            ConvertPixels(slot.get(), &rgb);
        }
    }
    return *slot;
}

int64_t PixelBytes(TPXBitmap& b) { return b.RowLen() * b.Height(); }

void Convert(benchmark::State& state, TPXPixelFormat from, TPXPixelFormat to)
{
    TPXBitmap& src = Source(from);
    PXGlobalSettings().ResetToDefaults();
    PXGlobalSettings().UseCMYKProfile = false;  // the formulas, as the peers are measured
    auto dst = MemoryBitmap();
    dst->Allocate(src.Width(), src.Height(), to);
    for (auto _ : state) {
        ConvertPixels(dst.get(), &src);
        benchmark::DoNotOptimize(dst->Scanline(0));
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * PixelBytes(src));
    state.counters["Mpx"] = double(src.Width()) * src.Height() / 1e6;
}

// memcpy of the source pixels: the floor of a conversion that reads them once.
void MemcpySource(benchmark::State& state, TPXPixelFormat from)
{
    TPXBitmap& src = Source(from);
    const auto bytes = size_t(PixelBytes(src));
    std::vector<uint8_t> a(bytes), b(bytes);
    for (int32_t y = 0; y < src.Height(); ++y)
        std::memcpy(a.data() + size_t(y) * size_t(src.RowLen()), src.Scanline(y), size_t(src.RowLen()));
    for (auto _ : state) {
        std::memcpy(b.data(), a.data(), bytes);
        benchmark::DoNotOptimize(b.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}

// The same integer gray formula as a plain loop over the same pixels, left to the vectoriser.
void ReferenceGrayLoop(benchmark::State& state)
{
    TPXBitmap& src = Source(px24RGB);
    const size_t n = size_t(src.Width()) * size_t(src.Height());
    std::vector<uint8_t> in(n * 3), out(n);
    for (int32_t y = 0; y < src.Height(); ++y)
        std::memcpy(in.data() + size_t(y) * size_t(src.Width()) * 3, src.Scanline(y), size_t(src.Width()) * 3);
    for (auto _ : state) {
        const uint8_t* __restrict s = in.data();
        uint8_t* __restrict d = out.data();
        for (size_t i = 0; i < n; ++i)
            d[i] = uint8_t((s[3 * i + 2] * 21 + s[3 * i + 1] * 71 + s[3 * i] * 8) / 100);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(n * 3));
}

// Palette conversion: the quantizer builds the palette, then every pixel is mapped.
void Quantize(benchmark::State& state, int32_t method, int32_t colours)
{
    TPXBitmap& src = Source(px24RGB);
    for (auto _ : state) {
        PXGlobalSettings().ResetToDefaults();
        PXGlobalSettings().QuantizerMethod = method;
        auto dst = MemoryBitmap();
        dst->Allocate(src.Width(), src.Height(), px8p);
        dst->SetPaletteUsed(colours);
        ConvertPixels(dst.get(), &src);
        benchmark::DoNotOptimize(dst->Scanline(0));
    }
    state.counters["Mpx"] = double(src.Width()) * src.Height() / 1e6;
}

}  // namespace

BENCHMARK(ReferenceGrayLoop)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Convert, px24RGB_to_px8g, px24RGB, px8g)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(MemcpySource, px8g, px8g)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Convert, px8g_to_px24RGB, px8g, px24RGB)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(MemcpySource, px16g, px16g)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Convert, px16g_to_px8g, px16g, px8g)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(MemcpySource, px24RGB, px24RGB)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Convert, px24RGB_to_px32RGB, px24RGB, px32RGB)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(MemcpySource, pxRGB48, pxRGB48)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Convert, pxRGB48_to_px24RGB, pxRGB48, px24RGB)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Convert, px24RGB_to_pxCMYK, px24RGB, pxCMYK)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Convert, px24RGB_to_pxCIELab, px24RGB, pxCIELab)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Quantize, NeuQuant_256, 0, 256)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK_CAPTURE(Quantize, BoxSplit_16, -1, 16)->Unit(benchmark::kMillisecond)->Iterations(3);

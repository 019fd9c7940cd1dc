// Sensor and video raw layouts: an 8-bit 4096 x 3072 Bayer mosaic demosaicked edge-aware and
// bilinearly, a 3840 x 2160 NV12 frame to 24-bit RGB, and MIPI RAW10 unpacking of 4096 x 3072
// samples next to a plain copy of its packed bytes in the same run. bench/rawlayout_peers.py runs
// these beside ffmpeg converting the same bytes and prints the ratios.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "io/pxioparams.h"
#include "io/pxrawlayout.h"

namespace {

constexpr int32_t kMosaicWidth = 4096, kMosaicHeight = 3072;
constexpr int32_t kVideoWidth = 3840, kVideoHeight = 2160;

// Camera-like data: smooth fields with grain, made once.
const std::vector<uint8_t>& Bytes(size_t n, uint32_t seed)
{
    static std::vector<std::vector<uint8_t>> made;
    for (const auto& v : made)
        if (v.size() == n)
            return v;
    std::vector<uint8_t> v(n);
    uint32_t x = seed;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1664525u + 1013904223u;
        v[i] = uint8_t(96 + int((i / 64) % 64) + int(x >> 28));
    }
    made.push_back(std::move(v));
    return made.back();
}

void BM_Layout_Demosaic8(benchmark::State& state)
{
    const auto& mosaic = Bytes(size_t(kMosaicWidth) * kMosaicHeight, 3);
    std::vector<uint8_t> rgb(size_t(kMosaicWidth) * kMosaicHeight * 3);
    const uint8_t method = state.range(0) == 0 ? rdmEdgeAware : rdmBilinear;
    for (auto _ : state) {
        PXDemosaic8(mosaic.data(), kMosaicWidth, kMosaicHeight, rbyRGGB, method, rgb.data(), int64_t(kMosaicWidth) * 3);
        benchmark::DoNotOptimize(rgb.data());
    }
    state.SetLabel(method == rdmEdgeAware ? "edge-aware" : "bilinear");
}
BENCHMARK(BM_Layout_Demosaic8)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Layout_Nv12ToRgb24(benchmark::State& state)
{
    const size_t luma = size_t(kVideoWidth) * kVideoHeight;
    const auto& frame = Bytes(luma + luma / 2, 5);
    std::vector<uint8_t> rgb(luma * 3);
    TPXYuvPlanes planes;
    planes.y = frame.data();
    planes.u = frame.data() + luma;
    planes.v = frame.data() + luma + 1;
    planes.yStride = kVideoWidth;
    planes.cStride = kVideoWidth;
    planes.cStep = 2;
    for (auto _ : state) {
        PXYuv420ToRgb24(planes, kVideoWidth, kVideoHeight, rymBT601, ryrLimited, rgb.data(), int64_t(kVideoWidth) * 3);
        benchmark::DoNotOptimize(rgb.data());
    }
}
BENCHMARK(BM_Layout_Nv12ToRgb24)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Layout_UnpackRaw10(benchmark::State& state)
{
    const int64_t samples = int64_t(kMosaicWidth) * kMosaicHeight;
    const auto& packed = Bytes(size_t(samples / 4 * 5), 7);
    // A page-aligned block, as a frame buffer would be.
    std::vector<uint16_t> block(static_cast<size_t>(samples + 2048));
    uint16_t* out = reinterpret_cast<uint16_t*>((reinterpret_cast<uintptr_t>(block.data()) + 4095) & ~uintptr_t(4095));
    for (auto _ : state) {
        PXUnpackSamples(packed.data(), out, samples, 10, rpkMIPI, true);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(packed.size()));
}
BENCHMARK(BM_Layout_UnpackRaw10)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor: the packed bytes copied as they are.
void BM_Layout_CopyRaw10Bytes(benchmark::State& state)
{
    const int64_t samples = int64_t(kMosaicWidth) * kMosaicHeight;
    const auto& packed = Bytes(size_t(samples / 4 * 5), 7);
    std::vector<uint8_t> out(packed.size());
    for (auto _ : state) {
        std::memcpy(out.data(), packed.data(), packed.size());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(packed.size()));
}
BENCHMARK(BM_Layout_CopyRaw10Bytes)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

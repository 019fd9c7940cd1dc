// Raw pixel files through the I/O component: a 8192 x 8192 px24RGB image (192 MiB) loaded and
// saved with the bitmap's allocation included, next to a plain read into (and a write from) a
// huge-page block of the same size in the same run; planar and RGB-order variants; and 8-bit RGB
// decimal text of 2048 x 2048 pixels. bench/raw_peers.sh runs this beside ImageMagick and netpbm
// and prints the ratios. The files live in RASTRUM_BENCH_DIR (default: the temporary folder), are
// made on first use and are removed at exit unless RASTRUM_BENCH_KEEP is set.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bitmap/pxbitmap.h"
#include "io/pxioparams.h"
#include "io/pxrawbitmap.h"
#include "io/rastrumio.h"
#include "platform/pxstreams.h"
#include "platform/pxsystem.h"

namespace {

constexpr int32_t kSide = 8192;
constexpr int64_t kBytes = int64_t(kSide) * kSide * 3;
constexpr int32_t kTextSide = 2048;

enum Variant : int64_t { vInterleavedBGR = 0, vInterleavedRGB = 1, vPlanarBGR = 2, vPlanarRGB = 3 };

std::string Folder()
{
    const char* env = std::getenv("RASTRUM_BENCH_DIR");
    std::string dir = env && *env ? env : SystemTempFolder();
    if (dir.back() != '/')
        dir += '/';
    return dir;
}

void SetLayout(TIOParams& p, int64_t variant, uint8_t dataFormat = rdfBinary)
{
    p.RawRowAlign = 8;
    p.RawHeaderSize = 0;
    p.RawDataFormat = dataFormat;
    p.RawColorOrder = (variant == vInterleavedRGB || variant == vPlanarRGB) ? rcoRGB : rcoBGR;
    p.RawPlanes = (variant == vPlanarBGR || variant == vPlanarRGB) ? rplPlanar : rplInterleaved;
}

// A deterministic photo-like pattern (smooth ramps with grain), so text values vary in length.
void Paint(TPXBitmap& b)
{
    uint32_t seed = 12345;
    for (int32_t y = 0; y < b.Height(); ++y) {
        uint8_t* row = b.Scanline(y);
        for (int32_t x = 0; x < b.Width(); ++x) {
            seed = seed * 1664525u + 1013904223u;
            const int grain = int(seed >> 28) - 8;
            row[3 * x] = uint8_t((x + grain) & 255);
            row[3 * x + 1] = uint8_t((y + 2 * grain) & 255);
            row[3 * x + 2] = uint8_t(((x ^ y) + grain) & 255);
        }
    }
}

// The input files, written once by the raw writer itself.
struct Inputs {
    std::string binary[4];
    std::string text;
    Inputs()
    {
        const std::string dir = Folder();
        static const char* const names[] = {"raw-8192.bgr", "raw-8192.rgb", "raw-8192-planar.bgr", "raw-8192-planar.rgb"};
        TPXBitmap image(kSide, kSide, px24RGB);
        Paint(image);
        TRastrumIO io(&image);
        for (int64_t v = 0; v < 4; ++v) {
            binary[v] = dir + names[v];
            SetLayout(io.Params(), v);
            io.SaveToFileRaw(binary[v]);
        }
        TPXBitmap small(kTextSide, kTextSide, px24RGB);
        Paint(small);
        TRastrumIO textIO(&small);
        SetLayout(textIO.Params(), vInterleavedRGB, rdfTextDecimal);
        text = dir + "raw-2048-decimal.txt";
        textIO.SaveToFileRaw(text);
    }
    ~Inputs()
    {
        if (std::getenv("RASTRUM_BENCH_KEEP"))
            return;
        for (const auto& f : binary)
            PXDeleteFile(f);
        PXDeleteFile(text);
        PXDeleteFile(Folder() + "raw-out.bin");
        PXDeleteFile(Folder() + "raw-save.bin");
    }
};

const Inputs& Files()
{
    static const Inputs inputs;
    return inputs;
}

void SetBytes(benchmark::State& state, int64_t bytes) { state.SetBytesProcessed(int64_t(state.iterations()) * bytes); }

// --- floors ------------------------------------------------------------------------------------
// Each layout's file against a plain read of that same file: how fast the system reads a file
// back depends on how it was written (a file written in small pieces sits in the page cache in
// small pieces and reads measurably slower).
void BM_RawFloor_ReadIntoFreshHugePages(benchmark::State& state)
{
    const std::string& name = Files().binary[state.range(0)];
    for (auto _ : state) {
        void* block = PXSystemAlloc(size_t(kBytes));
        TPXWideFileStream f(name, fmOpenRead);
        if (f.Read(block, kBytes) != kBytes)
            state.SkipWithError("short read");
        benchmark::ClobberMemory();
        PXSystemFree(block, size_t(kBytes));
    }
    SetBytes(state, kBytes);
}
BENCHMARK(BM_RawFloor_ReadIntoFreshHugePages)
    ->ArgName("variant")
    ->Arg(vInterleavedBGR)->Arg(vInterleavedRGB)->Arg(vPlanarBGR)->Arg(vPlanarRGB)
    ->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RawFloor_WriteFromHugePages(benchmark::State& state)
{
    auto* block = static_cast<uint8_t*>(PXSystemAlloc(size_t(kBytes)));
    for (int64_t i = 0; i < kBytes; i += 4096)
        block[i] = uint8_t(i >> 12);
    const std::string name = Folder() + "raw-out.bin";
    for (auto _ : state) {
        TPXWideFileStream f(name, fmCreate);
        if (f.Write(block, kBytes) != kBytes)
            state.SkipWithError("short write");
    }
    PXSystemFree(block, size_t(kBytes));
    SetBytes(state, kBytes);
}
BENCHMARK(BM_RawFloor_WriteFromHugePages)->Unit(benchmark::kMillisecond)->UseRealTime();

// --- the raw reader and writer through the I/O component ----------------------------------------
void BM_Raw_Load(benchmark::State& state)
{
    const std::string& name = Files().binary[state.range(0)];
    for (auto _ : state) {
        TPXBitmap bitmap;
        if (!bitmap.Allocate(kSide, kSide, px24RGB)) {
            state.SkipWithError("allocation");
            return;
        }
        TRastrumIO io(&bitmap);
        SetLayout(io.Params(), state.range(0));
        if (!io.LoadFromFileRaw(name))
            state.SkipWithError("load failed");
        benchmark::ClobberMemory();
    }
    SetBytes(state, kBytes);
}
BENCHMARK(BM_Raw_Load)
    ->ArgName("variant")  // 0 interleaved BGR, 1 interleaved RGB, 2 planar BGR, 3 planar RGB
    ->Arg(vInterleavedBGR)->Arg(vInterleavedRGB)->Arg(vPlanarBGR)->Arg(vPlanarRGB)
    ->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Raw_Save(benchmark::State& state)
{
    Files();
    TPXBitmap bitmap(kSide, kSide, px24RGB);
    Paint(bitmap);
    TRastrumIO io(&bitmap);
    SetLayout(io.Params(), state.range(0));
    // A file of its own: replacing the floor's file would also pay for dropping its dirty pages.
    const std::string name = Folder() + "raw-save.bin";
    for (auto _ : state) {
        io.SaveToFileRaw(name);
        if (io.Aborting())
            state.SkipWithError("save failed");
    }
    SetBytes(state, kBytes);
}
BENCHMARK(BM_Raw_Save)
    ->ArgName("variant")
    ->Arg(vInterleavedBGR)->Arg(vInterleavedRGB)->Arg(vPlanarBGR)->Arg(vPlanarRGB)
    ->Unit(benchmark::kMillisecond)->UseRealTime();

// 8-bit RGB decimal text, one value per line (the layout a plain PPM body has too).
void BM_Raw_LoadDecimalText(benchmark::State& state)
{
    const std::string& name = Files().text;
    int64_t size = 0;
    {
        TPXWideFileStream f(name, fmOpenRead);
        size = f.Size();
    }
    for (auto _ : state) {
        TPXBitmap bitmap;
        if (!bitmap.Allocate(kTextSide, kTextSide, px24RGB)) {
            state.SkipWithError("allocation");
            return;
        }
        TRastrumIO io(&bitmap);
        SetLayout(io.Params(), vInterleavedRGB, rdfTextDecimal);
        if (!io.LoadFromFileRaw(name))
            state.SkipWithError("load failed");
        benchmark::ClobberMemory();
    }
    SetBytes(state, size);
}
BENCHMARK(BM_Raw_LoadDecimalText)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

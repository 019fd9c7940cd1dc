// The bitmap container on a 8192 x 8192 px24RGB image (192 MiB): Fill, Assign, a Scanline row
// copy and a fresh Allocate + Fill, in memory and in a temporary file, each next to the plain
// memory operation on the same number of bytes in the same run. bench/raw_peers.sh prints the
// ratios. Targets: memory Fill and Assign within 1.5x of memset/memcpy, Allocate + Fill within
// 1.5x of a memset into a fresh huge-page block, and the file location at least a third of the
// in-memory throughput while the file stays in the page cache.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <memory>

#include "bitmap/pxbitmap.h"
#include "platform/pxsystem.h"

namespace {

constexpr int32_t kSide = 8192;
constexpr size_t kBytes = size_t(kSide) * kSide * 3;
constexpr TColor kColour = 0x00336699;

// A block of the image's size, touched once so that its pages exist.
struct Block {
    uint8_t* p = static_cast<uint8_t*>(PXSystemAlloc(kBytes));
    Block() { std::memset(p, 1, kBytes); }
    ~Block() { PXSystemFree(p, kBytes); }
};

std::unique_ptr<TPXBitmap> MakeBitmap(TPXLocation location)
{
    auto b = std::make_unique<TPXBitmap>();
    // The location follows the size: a threshold of 0 sends every allocation to a file.
    b->SetFileThreshold(location == pxFile ? 0 : INT64_MAX);
    if (!b->Allocate(kSide, kSide, px24RGB))
        return nullptr;
    b->Fill(double(0x00FFFFFF & 0x123456));
    return b;
}

void SetBytes(benchmark::State& state) { state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBytes)); }

// --- floors ------------------------------------------------------------------------------------
void BM_Floor_Memset(benchmark::State& state)
{
    Block dst;
    for (auto _ : state) {
        std::memset(dst.p, 0x5A, kBytes);
        benchmark::ClobberMemory();
    }
    SetBytes(state);
}
BENCHMARK(BM_Floor_Memset)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Floor_Memcpy(benchmark::State& state)
{
    Block src, dst;
    for (auto _ : state) {
        std::memcpy(dst.p, src.p, kBytes);
        benchmark::ClobberMemory();
    }
    SetBytes(state);
}
BENCHMARK(BM_Floor_Memcpy)->Unit(benchmark::kMillisecond)->UseRealTime();

// A fresh block advised to use huge pages, filled once, returned.
void BM_Floor_FreshHugePageMemset(benchmark::State& state)
{
    for (auto _ : state) {
        void* p = PXSystemAlloc(kBytes);
        std::memset(p, 0x5A, kBytes);
        benchmark::ClobberMemory();
        PXSystemFree(p, kBytes);
    }
    SetBytes(state);
}
BENCHMARK(BM_Floor_FreshHugePageMemset)->Unit(benchmark::kMillisecond)->UseRealTime();

// --- the bitmap --------------------------------------------------------------------------------
void BM_Bitmap_Fill(benchmark::State& state)
{
    auto b = MakeBitmap(TPXLocation(state.range(0)));
    if (!b || b->Location() != TPXLocation(state.range(0))) {
        state.SkipWithError("allocation");
        return;
    }
    for (auto _ : state)
        b->Fill(double(kColour));
    SetBytes(state);
}
BENCHMARK(BM_Bitmap_Fill)->Arg(pxMemory)->Arg(pxFile)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Bitmap_Assign(benchmark::State& state)
{
    auto src = MakeBitmap(TPXLocation(state.range(0)));
    auto dst = MakeBitmap(TPXLocation(state.range(0)));
    if (!src || !dst) {
        state.SkipWithError("allocation");
        return;
    }
    for (auto _ : state)
        dst->Assign(src.get());
    if (dst->Location() != TPXLocation(state.range(0)))
        state.SkipWithError("location changed");
    SetBytes(state);
}
BENCHMARK(BM_Bitmap_Assign)->Arg(pxMemory)->Arg(pxFile)->Unit(benchmark::kMillisecond)->UseRealTime();

// Row by row through Scanline, as format readers and writers work: the source read-only, the
// destination write-only (whole rows are replaced), the source row held by LockScanline.
void BM_Bitmap_ScanlineCopy(benchmark::State& state)
{
    auto src = MakeBitmap(TPXLocation(state.range(0)));
    auto dst = MakeBitmap(TPXLocation(state.range(0)));
    if (!src || !dst) {
        state.SkipWithError("allocation");
        return;
    }
    src->SetAccess(iaRead);
    dst->SetAccess(iaWrite);
    const size_t len = size_t(src->RowLen());
    for (auto _ : state) {
        for (int32_t y = 0; y < kSide; ++y) {
            const uint8_t* s = src->LockScanline(y);
            std::memcpy(dst->Scanline(y), s, len);
            src->UnlockScanline(y);
        }
        dst->Scanline(0);  // the last row goes back to the file
        benchmark::ClobberMemory();
    }
    SetBytes(state);
}
BENCHMARK(BM_Bitmap_ScanlineCopy)->Arg(pxMemory)->Arg(pxFile)->Unit(benchmark::kMillisecond)->UseRealTime();

// A new bitmap every time: storage obtained, filled, released.
void BM_Bitmap_AllocateFill(benchmark::State& state)
{
    for (auto _ : state) {
        TPXBitmap b;
        b.SetFileThreshold(state.range(0) == pxFile ? 0 : INT64_MAX);
        if (!b.Allocate(kSide, kSide, px24RGB)) {
            state.SkipWithError("allocation");
            return;
        }
        b.Fill(double(kColour));
        benchmark::ClobberMemory();
    }
    SetBytes(state);
}
BENCHMARK(BM_Bitmap_AllocateFill)->Arg(pxMemory)->Arg(pxFile)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// Shared by the codec benchmarks: where their files go, the photo-like 24-bit picture they code,
// and the floors they are judged against (a plain read or write of the same number of bytes
// through the same file stream).
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bitmap/pxbitmap.h"
#include "platform/pxstreams.h"

constexpr int32_t kBenchSide = 4096;

// A file in RASTRUM_BENCH_DIR (default: the system's temporary folder).
inline std::string BenchFile(const char* name)
{
    const char* dir = std::getenv("RASTRUM_BENCH_DIR");
    std::string d = dir ? dir : SystemTempFolder();
    if (!d.empty() && d.back() != '/')
        d += '/';
    return d + name;
}

// A photo-like 24-bit picture: smooth fields with grain.
inline TPXBitmap& BenchPicture24()
{
    static std::unique_ptr<TPXBitmap> b;
    if (!b) {
        b = std::make_unique<TPXBitmap>(kBenchSide, kBenchSide, px24RGB);
        uint32_t seed = 99;
        for (int32_t y = 0; y < kBenchSide; ++y) {
            uint8_t* d = b->Scanline(y);
            for (int32_t x = 0; x < kBenchSide; ++x) {
                seed = seed * 1664525u + 1013904223u;
                const int grain = int(seed >> 29) - 4;
                d[3 * x] = uint8_t(std::clamp((x + y) / 32 + grain, 0, 255));
                d[3 * x + 1] = uint8_t(std::clamp(y / 16 + grain, 0, 255));
                d[3 * x + 2] = uint8_t(std::clamp(x / 16 + grain, 0, 255));
            }
        }
    }
    return *b;
}

// Reads the whole file in one request per iteration.
inline void BenchReadBytes(benchmark::State& state, const std::string& path)
{
    std::vector<uint8_t> buffer;
    for (auto _ : state) {
        TPXWideFileStream f(path, fmOpenRead);
        buffer.resize(size_t(f.Size()));
        f.ReadBuffer(buffer.data(), int64_t(buffer.size()));
        benchmark::DoNotOptimize(buffer.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(buffer.size()));
}

// Writes as many bytes as the file holds, in one request per iteration.
inline void BenchWriteBytes(benchmark::State& state, const std::string& path)
{
    int64_t size;
    {
        TPXWideFileStream f(path, fmOpenRead);
        size = f.Size();
    }
    std::vector<uint8_t> buffer(static_cast<size_t>(size), 0x5A);
    const std::string out = BenchFile("rastrum-bench-out.bin");
    for (auto _ : state) {
        TPXWideFileStream f(out, fmCreate);
        f.WriteBuffer(buffer.data(), size);
    }
    PXDeleteFile(out);
    state.SetBytesProcessed(int64_t(state.iterations()) * size);
}

// Loading and saving 4096 x 4096 TGA (24-bit) and PCX (8 bits in 3 planes) files, raw and
// run-length encoded, next to the floor they are judged against: a plain read or write of the
// same number of bytes through the same file stream. bench/pcxtga_peers.py runs these and Pillow
// on the same files and prints ratios. The files live in RASTRUM_BENCH_DIR.
#include <benchmark/benchmark.h>

#include <map>
#include <string>

#include "bench_files.h"
#include "bitmap/pxbitmap.h"
#include "formats/pcxfilter.h"
#include "formats/pxtgafil.h"
#include "io/pxioparams.h"
#include "platform/pxstreams.h"

namespace {

struct Kind {
    bool tga;
    bool rle;
};

void SetParams(TIOParams& p, Kind k)
{
    p.BitsPerSample = 8;
    p.SamplesPerPixel = 3;
    p.TgaCompressed = k.rle;
    p.PcxCompression = k.rle;
}

void Encode(TStream& s, Kind k, TProgressRecord& progress)
{
    TIOParams p;
    SetParams(p, k);
    if (k.tga)
        EncodeTGA(s, BenchPicture24(), p, nullptr, progress);
    else
        EncodePCX(s, BenchPicture24(), p, progress);
}

// Writes the file once per process.
const std::string& Prepared(Kind k)
{
    static std::map<int, std::string> paths;
    std::string& path = paths[k.tga * 2 + k.rle];
    if (!path.empty())
        return path;
    path = BenchFile(k.tga ? (k.rle ? "rastrum-bench-rle.tga" : "rastrum-bench-raw.tga")
                           : (k.rle ? "rastrum-bench-rle.pcx" : "rastrum-bench-raw.pcx"));
    TPXWideFileStream f(path, fmCreate);
    bool abort = false;
    TProgressRecord progress;
    progress.AbortFlag = &abort;
    Encode(f, k, progress);
    return path;
}

void ReadBytes(benchmark::State& state, Kind k) { BenchReadBytes(state, Prepared(k)); }
void WriteBytes(benchmark::State& state, Kind k) { BenchWriteBytes(state, Prepared(k)); }

void Load(benchmark::State& state, Kind k)
{
    const std::string& path = Prepared(k);
    TPXBitmap bitmap;
    TIOParams params;
    for (auto _ : state) {
        TPXWideFileStream f(path, fmOpenRead);
        bool abort = false;
        TProgressRecord progress;
        progress.AbortFlag = &abort;
        if (k.tga)
            DecodeTGA(f, bitmap, params, true, nullptr, false, progress);
        else
            DecodePCX(f, bitmap, params, false, progress, f.Size());
        if (abort)
            state.SkipWithError("load failed");
        benchmark::DoNotOptimize(bitmap.Scanline(0));
    }
}

void Save(benchmark::State& state, Kind k)
{
    const std::string out = BenchFile("rastrum-bench-out.bin");
    for (auto _ : state) {
        TPXWideFileStream f(out, fmCreate);
        bool abort = false;
        TProgressRecord progress;
        progress.AbortFlag = &abort;
        Encode(f, k, progress);
        if (abort)
            state.SkipWithError("save failed");
    }
    PXDeleteFile(out);
}

}  // namespace

#define PCXTGA_BENCH(tag, tga, rle)                                                                         \
    BENCHMARK_CAPTURE(ReadBytes, tag, Kind{tga, rle})->Name(#tag "/ReadBytes")->Unit(benchmark::kMillisecond); \
    BENCHMARK_CAPTURE(Load, tag, Kind{tga, rle})->Name(#tag "/Load")->Unit(benchmark::kMillisecond);           \
    BENCHMARK_CAPTURE(WriteBytes, tag, Kind{tga, rle})->Name(#tag "/WriteBytes")->Unit(benchmark::kMillisecond); \
    BENCHMARK_CAPTURE(Save, tag, Kind{tga, rle})->Name(#tag "/Save")->Unit(benchmark::kMillisecond)

PCXTGA_BENCH(TGA24Raw, true, false);
PCXTGA_BENCH(TGA24RLE, true, true);
PCXTGA_BENCH(PCX8x3Raw, false, false);
PCXTGA_BENCH(PCX8x3RLE, false, true);

// The view's hot paths, each next to a memcpy of the back buffer's bytes in the same run:
// composing a 1920 x 1080 back buffer from a 12000 x 8000 image (row copy at 100 %, table-driven
// nearest neighbour at 37 % and 250 %, other source formats at 37 %), and the Lanczos3
// convolution with one and two bands. bench/peer_resize.py runs the resampler kernels beside
// Pillow and libvips on the same sizes and prints the ratios.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "bitmap/pxbitmap.h"
#include "common/pxsettings.h"
#include "view/pxresample.h"
#include "view/pxviewpaint.h"

namespace {

constexpr int32_t kClientW = 1920, kClientH = 1080;

// One large source at a time: the cases of a format share it.
TPXBitmap& Source(TPXPixelFormat f, int32_t w, int32_t h)
{
    static std::unique_ptr<TPXBitmap> b;
    if (!b || b->PixelFormat() != f || b->Width() != w || b->Height() != h) {
        b.reset();
        b = std::make_unique<TPXBitmap>();
        b->SetLocation(pxMemory);
        if (!b->Allocate(w, h, f))
            return *b;
        uint32_t s = 12345;
        for (int32_t y = 0; y < h; ++y) {
            uint8_t* r = b->Scanline(y);
            for (int64_t i = 0; i < b->RowLen(); ++i) {
                s = s * 1664525u + 1013904223u;
                r[i] = uint8_t((s >> 24) ^ (i + y));
            }
        }
        if (f == px8p) {
            TPXArrayOfTRGB pal(256);
            for (int i = 0; i < 256; ++i)
                pal[size_t(i)] = CreateRGB(uint8_t(i), uint8_t(255 - i), uint8_t(i * 3));
            b->Palette() = pal;
        }
    }
    return *b;
}

void BM_BackBufferMemcpy(benchmark::State& state)
{
    const size_t bytes = size_t(kClientW) * kClientH * 3;
    std::vector<uint8_t> a(bytes, 1), b(bytes, 2);
    for (auto _ : state) {
        std::memcpy(b.data(), a.data(), bytes);
        benchmark::DoNotOptimize(b.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}
BENCHMARK(BM_BackBufferMemcpy)->Unit(benchmark::kMillisecond);

// args: pixel format, zoom in tenths of a percent.
void BM_ComposeBackBuffer(benchmark::State& state)
{
    const auto f = TPXPixelFormat(state.range(0));
    const double zoom = double(state.range(1)) / 10.0;
    TPXBitmap& img = Source(f, 12000, 8000);
    if (img.IsEmpty()) {
        state.SkipWithError("no memory for the source");
        return;
    }
    TPXViewGeometry g;
    g.ImageWidth = img.Width();
    g.ImageHeight = img.Height();
    g.ClientWidth = kClientW;
    g.ClientHeight = kClientH;
    g.OuterWidth = kClientW + 2;
    g.OuterHeight = kClientH + 2;
    g.StoreZoomX(zoom);
    g.StoreZoomY(zoom);
    g.ScrollX = int32_t(img.Width() * zoom / 100 / 3);
    g.ScrollY = int32_t(img.Height() * zoom / 100 / 3);
    g.ComputeImagePlacement();
    g.RebuildTables();
    TPXBitmap back;
    back.SetLocation(pxMemory);
    back.Allocate(kClientW, kClientH, px24RGB);
    TPXViewPaintState s;
    s.Geometry = &g;
    s.Image = &img;
    s.Background.Style = pxbsSolid;
    const TPXRect all{0, 0, kClientW, kClientH};
    for (auto _ : state) {
        PXPaintViewToBitmap(back, s, all, true);
        benchmark::DoNotOptimize(back.Scanline(0));
    }
    state.SetLabel(std::string(PixelFormatName(f)));
}
BENCHMARK(BM_ComposeBackBuffer)
    ->Args({px24RGB, 1000})
    ->Args({px24RGB, 370})
    ->Args({px24RGB, 2500})
    ->Args({px16g, 370})
    ->Args({px8p, 370})
    ->Args({pxCMYK, 370})
    ->Unit(benchmark::kMillisecond);

// args: source side, destination width, destination height, bands, widest vectors in bits
// (0: what the processor has).
void BM_ResampleLanczos3(benchmark::State& state)
{
    PXSetResampleVectorLimit(int32_t(state.range(4)));
    const int32_t side = int32_t(state.range(0));
    TPXBitmap& src = Source(px24RGB, side, side);
    TPXBitmap dst;
    dst.SetLocation(pxMemory);
    dst.Allocate(int32_t(state.range(1)), int32_t(state.range(2)), px24RGB);
    auto& settings = PXGlobalSettings();
    const int32_t oldLimit = settings.ResampleThreadLimit;
    settings.ResampleThreadLimit = int32_t(state.range(3));
    for (auto _ : state) {
        _ResampleEx(&src, &dst, rfLanczos3);
        benchmark::DoNotOptimize(dst.Scanline(0));
    }
    settings.ResampleThreadLimit = oldLimit;
    PXSetResampleVectorLimit(0);
    state.SetLabel(std::to_string(state.range(3)) + " band(s)" +
                   (state.range(4) ? ", " + std::to_string(state.range(4)) + "-bit vectors" : ""));
}
BENCHMARK(BM_ResampleLanczos3)
    ->Args({4096, 1920, 1080, 1, 0})
    ->Args({4096, 1920, 1080, 1, 128})
    ->Args({4096, 1920, 1080, 2, 0})
    ->Args({1024, 4096, 4096, 1, 0})
    ->Args({1024, 4096, 4096, 2, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

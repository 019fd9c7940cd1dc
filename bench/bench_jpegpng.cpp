// The JPEG and PNG bridges against minimal programs that call libjpeg and libpng directly on the
// same data, in the same process: the ratios (ours / direct) are what to read. The image is a
// 4096 x 4096 photo-like picture (smooth shading, edges, a little grain).
//
//   JPEG decode and encode at quality 80, ours vs direct: within 1.1x.
//   JPEG decode at 1/8 vs full size (ours): at least 4x faster.
//   PNG decode (BGR, same transformations) and encode (same level and filters): within 1.1x.
#include <benchmark/benchmark.h>

#include <csetjmp>
#include <cstdlib>
#include <fstream>
#include <cstring>
#include <memory>
#include <vector>

#include <jpeglib.h>
#include <png.h>

#include "bitmap/pxbitmap.h"
#include "formats/jpegfilt.h"
#include "formats/pngfilt.h"
#include "io/pxioparams.h"
#include "platform/pxstreams.h"

namespace {

constexpr int32_t kSize = 4096;

TPXBitmap& Photo()
{
    // Built once by the lambda on the first call and never deleted, so the reference stays valid
    // for every benchmark until the process exits.
    static TPXBitmap* photo = [] {
        auto* b = new TPXBitmap(kSize, kSize, px24RGB);
        uint32_t seed = 12345;
        for (int32_t y = 0; y < kSize; ++y) {
            uint8_t* row = b->Scanline(y);
            for (int32_t x = 0; x < kSize; ++x) {
                // Film grain of a few levels, as a well-exposed photo has.
                seed = seed * 1664525u + 1013904223u;
                // The top three bits of the seed give 0..7; minus 4, the grain runs from -4 to 3.
                const int grain = int(seed >> 29) - 4;
                // A checkerboard of 512 x 384 blocks; the block at x 0..511, y 0..383 sums to 0,
                // which is even, so it gets the extra 40 in red. This gives hard edges for the
                // codecs.
                const bool edge = ((x / 512) + (y / 384)) % 2 == 0;
                const int r = (x * 200 / kSize) + (edge ? 40 : 0) + grain;
                // Bit 0x40 of x ^ y flips every 64 pixels, adding a 20-level stripe pattern to
                // green.
                const int g = (y * 180 / kSize) + ((x ^ y) & 0x40 ? 20 : 0) + grain;
                const int bl = ((x + y) * 150 / (2 * kSize)) + 60 + grain;
                // Bytes are stored blue, green, red. That order is why the direct programs ask for
                // JCS_EXT_BGR and png_set_bgr.
                row[3 * x] = uint8_t(std::clamp(bl, 0, 255));
                row[3 * x + 1] = uint8_t(std::clamp(g, 0, 255));
                row[3 * x + 2] = uint8_t(std::clamp(r, 0, 255));
            }
        }
        return b;
    }();
    return *photo;
}

// The peer script times other decoders on the very same files.
void DumpForPeers(const char* name, const std::vector<uint8_t>& data)
{
    // Nothing is written unless RASTRUM_BENCH_OUT is set.
    if (const char* dir = std::getenv("RASTRUM_BENCH_OUT")) {
        std::ofstream out(std::string(dir) + "/" + name, std::ios::binary);
        out.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
    }
}

const std::vector<uint8_t>& PhotoJpeg()
{
    // Encoded once on first use. The same bytes feed both the ours and direct decoders and the
    // file given to the peers.
    static const std::vector<uint8_t> data = [] {
        TMemoryStream s;
        TIOParams p;
        p.JpegQuality = 80;
        bool abort = false;
        TProgressRecord pr;
        pr.AbortFlag = &abort;
        EncodeJPEG(s, Photo(), p, pr);
        DumpForPeers("photo.jpg", s.Bytes());
        return s.Bytes();
    }();
    return data;
}

const std::vector<uint8_t>& PhotoPng()
{
    static const std::vector<uint8_t> data = [] {
        TMemoryStream s;
        TIOParams p;
        // Level 6 with filter 5, the same pair as the (6, 5) encode runs.
        p.PngCompression = 6;
        p.PngFilter = 5;
        bool abort = false;
        TProgressRecord pr;
        pr.AbortFlag = &abort;
        EncodePNG(s, Photo(), p, nullptr, pr);
        DumpForPeers("photo.png", s.Bytes());
        return s.Bytes();
    }();
    return data;
}

// --- ours -------------------------------------------------------------------------------------
void JpegDecodeOurs(benchmark::State& state, TIOJPEGScale scale)
{
    const auto& data = PhotoJpeg();
    // The bitmap is reused across iterations, while the stream, parameters and engine are fresh in
    // each one.
    TPXBitmap b;
    for (auto _ : state) {
        TPXMemoryViewStream s(data.data(), int64_t(data.size()));
        TIOParams p;
        p.JpegScale = scale;
        bool abort = false;
        TProgressRecord pr;
        pr.AbortFlag = &abort;
        std::unique_ptr<TPXGenericJPEG> engine;
        DecodeJPEG(s, nullptr, b, false, engine, false, -1, true, false, false, true, false, false, pr, p);
        benchmark::DoNotOptimize(b.Scanline(0));
    }
}
// Full size and 1/8 share one body. The target is that the eighth run is at least four times
// faster than this one.
void BM_JpegDecode_Ours(benchmark::State& state) { JpegDecodeOurs(state, ioJPEG_FULLSIZE); }
void BM_JpegDecodeEighth_Ours(benchmark::State& state) { JpegDecodeOurs(state, ioJPEG_EIGHTH); }

void BM_JpegEncode_Ours(benchmark::State& state)
{
    TPXBitmap& photo = Photo();
    for (auto _ : state) {
        TMemoryStream s;
        // The stream is sized to 8 MiB (8 << 20 = 8388608 bytes) and rewound, so the encoder
        // writes from the start into space already reserved.
        s.SetSize(8 << 20);
        s.SetPosition(0);
        TIOParams p;
        p.JpegQuality = 80;
        bool abort = false;
        TProgressRecord pr;
        pr.AbortFlag = &abort;
        EncodeJPEG(s, photo, p, pr);
        benchmark::DoNotOptimize(s.Memory());
    }
}

void BM_PngDecode_Ours(benchmark::State& state)
{
    const auto& data = PhotoPng();
    TPXBitmap b;
    for (auto _ : state) {
        TPXMemoryViewStream s(data.data(), int64_t(data.size()));
        TIOParams p;
        bool abort = false;
        TProgressRecord pr;
        pr.AbortFlag = &abort;
        DecodePNG(s, b, p, false, pr);
        benchmark::DoNotOptimize(b.Scanline(0));
    }
}

// args: level, filter setting, threads (1: libpng's single stream; 0: one per core).
void BM_PngEncode_Ours(benchmark::State& state)
{
    TPXBitmap& photo = Photo();
    // The third argument sets the PNG thread count for this run. It is reset to 0 after the loop
    // so later runs start from that setting.
    PXSetPngParallelism(int32_t(state.range(2)));
    std::vector<uint8_t> last;
    for (auto _ : state) {
        TMemoryStream s;
        TIOParams p;
        p.PngCompression = int32_t(state.range(0));
        p.PngFilter = uint8_t(state.range(1));
        bool abort = false;
        TProgressRecord pr;
        pr.AbortFlag = &abort;
        EncodePNG(s, photo, p, nullptr, pr);
        benchmark::DoNotOptimize(s.Memory());
        // Only the first iteration's output is kept, for the size counter and the dumped file.
        if (last.empty())
            last = s.Bytes();
    }
    PXSetPngParallelism(0);
    state.counters["bytes"] = double(last.size());
    // For arguments (6, 5, 0) the dumped file is named "photo-6-5-t0.png".
    DumpForPeers(("photo-" + std::to_string(state.range(0)) + "-" + std::to_string(state.range(1)) + "-t" +
                  std::to_string(state.range(2)) + ".png").c_str(),
                 last);
}

// --- direct: the libraries called as a minimal C program would --------------------------------
struct DirectJpegErr {
    // pub must stay the first member. libjpeg holds &err.pub, and DirectJpegExit casts that
    // pointer back to the whole struct to reach jump.
    jpeg_error_mgr pub;
    jmp_buf jump;
};
// Replaces libjpeg's error exit with a longjmp back to the setjmp in the calling benchmark.
void DirectJpegExit(j_common_ptr c) { longjmp(reinterpret_cast<DirectJpegErr*>(c->err)->jump, 1); }

void JpegDecodeDirect(benchmark::State& state, unsigned denominator)
{
    const auto& data = PhotoJpeg();
    // Sized for the full picture. At 1/8 only 512 rows of 512 x 3 bytes are written.
    std::vector<uint8_t> pixels(size_t(kSize) * kSize * 3);
    for (auto _ : state) {
        jpeg_decompress_struct d;
        DirectJpegErr err;
        d.err = jpeg_std_error(&err.pub);
        err.pub.error_exit = DirectJpegExit;
        // The jump target is armed before jpeg_create_decompress. A libjpeg error destroys the
        // object and ends the whole benchmark.
        if (setjmp(err.jump)) {
            jpeg_destroy_decompress(&d);
            state.SkipWithError("libjpeg failed");
            return;
        }
        jpeg_create_decompress(&d);
        jpeg_mem_src(&d, data.data(), static_cast<unsigned long>(data.size()));
        jpeg_read_header(&d, TRUE);
        // BGR output matches our bitmap's byte order. Scale 1/denominator gives 4096 x 4096 for 1
        // and 512 x 512 for 8.
        d.out_color_space = JCS_EXT_BGR;
        d.scale_num = 1;
        d.scale_denom = denominator;
        jpeg_start_decompress(&d);
        while (d.output_scanline < d.output_height) {
            // Rows are packed at the scaled output width, so each 1/8 row takes 512 x 3 = 1536
            // bytes.
            JSAMPROW row = pixels.data() + size_t(d.output_scanline) * d.output_width * 3;
            jpeg_read_scanlines(&d, &row, 1);
        }
        jpeg_finish_decompress(&d);
        jpeg_destroy_decompress(&d);
        benchmark::DoNotOptimize(pixels.data());
    }
}

void BM_JpegDecode_Direct(benchmark::State& state) { JpegDecodeDirect(state, 1); }
void BM_JpegDecodeEighth_Direct(benchmark::State& state) { JpegDecodeDirect(state, 8); }

void BM_JpegEncode_Direct(benchmark::State& state)
{
    TPXBitmap& photo = Photo();
    for (auto _ : state) {
        jpeg_compress_struct c;
        DirectJpegErr err;
        c.err = jpeg_std_error(&err.pub);
        err.pub.error_exit = DirectJpegExit;
        // jpeg_mem_dest allocates the output buffer; it is released with free once the iteration
        // is done.
        unsigned char* out = nullptr;
        unsigned long outSize = 0;
        if (setjmp(err.jump)) {
            jpeg_destroy_compress(&c);
            state.SkipWithError("libjpeg failed");
            return;
        }
        jpeg_create_compress(&c);
        jpeg_mem_dest(&c, &out, &outSize);
        c.image_width = kSize;
        c.image_height = kSize;
        c.input_components = 3;
        c.in_color_space = JCS_EXT_BGR;
        // Set after in_color_space, because libjpeg's defaults are chosen from the input colour
        // space.
        jpeg_set_defaults(&c);
        jpeg_set_quality(&c, 80, TRUE);
        jpeg_start_compress(&c, TRUE);
        while (c.next_scanline < c.image_height) {
            // libjpeg reads rows straight from the bitmap's scanlines, with no copy in between.
            JSAMPROW row = photo.Scanline(int32_t(c.next_scanline));
            jpeg_write_scanlines(&c, &row, 1);
        }
        jpeg_finish_compress(&c);
        jpeg_destroy_compress(&c);
        benchmark::DoNotOptimize(out);
        free(out);
    }
}

struct PngMemReader {
    const uint8_t* data;
    size_t size, pos;
};
// Serves libpng's reads from the encoded PNG in memory. pos never passes size, so size - pos
// cannot wrap.
void DirectPngRead(png_structp png, png_bytep out, size_t n)
{
    auto* r = static_cast<PngMemReader*>(png_get_io_ptr(png));
    if (n > r->size - r->pos)
        png_error(png, "short");
    std::memcpy(out, r->data + r->pos, n);
    r->pos += n;
}
void DirectPngWrite(png_structp png, png_bytep data, size_t n)
{
    auto* v = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
    // Each chunk libpng emits is appended, so the vector ends up holding the whole file.
    v->insert(v->end(), data, data + n);
}
// Output lives in memory, so there is nothing to flush.
void DirectPngFlush(png_structp) {}

void BM_PngDecode_Direct(benchmark::State& state)
{
    const auto& data = PhotoPng();
    std::vector<uint8_t> pixels(size_t(kSize) * kSize * 3);
    for (auto _ : state) {
        PngMemReader reader{data.data(), data.size(), 0};
        png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
        png_infop info = png_create_info_struct(png);
        if (setjmp(png_jmpbuf(png))) {
            png_destroy_read_struct(&png, &info, nullptr);
            state.SkipWithError("libpng failed");
            return;
        }
        png_set_read_fn(png, &reader, DirectPngRead);
        png_read_info(png, info);
        // Requests the BGR transformation and applies it with png_read_update_info before rowBytes
        // is read, so rows come out as 4096 x 3 = 12288 bytes in our order.
        png_set_bgr(png);
        png_read_update_info(png, info);
        const png_uint_32 h = png_get_image_height(png, info);
        const size_t rowBytes = png_get_rowbytes(png, info);
        for (png_uint_32 y = 0; y < h; ++y)
            png_read_row(png, pixels.data() + size_t(y) * rowBytes, nullptr);
        png_read_end(png, nullptr);
        png_destroy_read_struct(&png, &info, nullptr);
        benchmark::DoNotOptimize(pixels.data());
    }
}

void BM_PngEncode_Direct(benchmark::State& state)
{
    TPXBitmap& photo = Photo();
    for (auto _ : state) {
        std::vector<uint8_t> out;
        png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
        png_infop info = png_create_info_struct(png);
        if (setjmp(png_jmpbuf(png))) {
            png_destroy_write_struct(&png, &info);
            state.SkipWithError("libpng failed");
            return;
        }
        png_set_write_fn(png, &out, DirectPngWrite, DirectPngFlush);
        png_set_IHDR(png, info, kSize, kSize, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                     PNG_FILTER_TYPE_DEFAULT);
        // Filter setting 5 selects all filters and any other value selects none, mirroring the
        // PngFilter values the ours runs use.
        png_set_filter(png, PNG_FILTER_TYPE_BASE, state.range(1) == 5 ? PNG_ALL_FILTERS : PNG_FILTER_NONE);
        png_set_compression_level(png, int(state.range(0)));
        // Tells libpng that the supplied rows are BGR, so the bitmap's scanlines can be passed in
        // unchanged.
        png_set_bgr(png);
        png_write_info(png, info);
        for (int32_t y = 0; y < kSize; ++y)
            png_write_row(png, photo.Scanline(y));
        png_write_end(png, nullptr);
        png_destroy_write_struct(&png, &info);
        benchmark::DoNotOptimize(out.data());
    }
}

}  // namespace

BENCHMARK(BM_JpegDecode_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JpegDecode_Direct)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JpegDecodeEighth_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JpegDecodeEighth_Direct)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JpegEncode_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JpegEncode_Direct)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PngDecode_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PngDecode_Direct)->Unit(benchmark::kMillisecond);
// (level, filter choice): 0 = none, 5 = all five.
BENCHMARK(BM_PngEncode_Ours)
    ->Args({6, 0, 1})
    ->Args({6, 5, 1})
    ->Args({6, 5, 0})
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();
// The direct encoder takes only (level, filter); it has no thread argument and always runs
// libpng's single stream.
BENCHMARK(BM_PngEncode_Direct)->Args({6, 0})->Args({6, 5})->Unit(benchmark::kMillisecond);

/*
 * Converts the pixels of one bitmap into another of the same size but a different pixel format,
 * thresholds a bitmap to 1 bit per pixel, and narrows a bitmap's format to a set of allowed ones.
 * ConvertPixels checks its inputs, reads the gray weights and any palette into a Ctx, and handles
 * the special targets: px1g by dither mode, gray to px24RGB through a display-range table, and
 * px8p by a new palette or by quantisation. It then converts each row either with a dedicated loop
 * chosen by IsDirectPair and DirectRow, or in two stages, RowToRGB then RowFrom24. AccessScope
 * sets and restores the bitmaps' access modes, FPScope holds floating-point exceptions, and large
 * destinations are written with non-temporal stores closed by a store fence.
 */
#include "bitmap/pxconvert.h"
#include "bitmap/pxrowshuffle.h"

#include <algorithm>
#include <cfenv>
#include <cmath>
#include <cstring>
#include <vector>

#if defined(__GNUC__) && defined(__x86_64__)
#include <immintrin.h>
#endif

#include "bitmap/pxbitmap.h"
#include "bitmap/pxcolorspace.h"
#include "bitmap/pxquantizer.h"
#include "common/kvpxutils.h"
#include "common/pxsettings.h"

namespace {

// Ordered-dither thresholds, indexed [x mod 8][y mod 8].
constexpr uint8_t kDither[8][8] = {
    {0, 32, 8, 40, 2, 34, 10, 42},   {48, 16, 56, 24, 50, 18, 58, 26}, {12, 44, 4, 36, 14, 46, 6, 38},
    {60, 28, 52, 20, 62, 30, 54, 22}, {3, 35, 11, 43, 1, 33, 9, 41},   {51, 19, 59, 27, 49, 17, 57, 25},
    {15, 47, 7, 39, 13, 45, 5, 37},  {63, 31, 55, 23, 61, 29, 53, 21},
};

// trunc(v) for float samples; values no integer holds give 0, which is what a masked invalid
// conversion leaves in the low bits.
inline int64_t TruncSample(double v)
{
    if (!(v > -9.2e18 && v < 9.2e18))
        return 0;
    return int64_t(v);
}

// memcpy reads the float from any alignment.
inline float ReadFloat(const uint8_t* p)
{
    float f;
    std::memcpy(&f, p, 4);
    return f;
}
inline void WriteFloat(uint8_t* p, float f) { std::memcpy(p, &f, 4); }

// Everything a conversion reads once: the gray weights, palette tables, the display range.
struct Ctx {
    // Defaults that MakeContext replaces with the settings' weights.
    int64_t wr = 21, wg = 71, wb = 8;
    // The weights keep every weighted sum of bytes within 16 bits: the fast gray loop applies.
    bool gray16 = true;
    // px8p source: per palette index.
    TRGB pal[256] = {};
    // Gray of each palette entry through Gray, so that palette sources need only one lookup per
    // pixel.
    int32_t palGray[256] = {};
    // gray to px24RGB through the destination's display range (empty: none).
    std::vector<uint8_t> range;
    // The destination is large: rows that can are written with stores that bypass the caches.
    bool stream = false;

    // Weighted sum divided by 100 and truncated; with weights 21, 71 and 8, (200, 100, 50) gives
    // (4200 + 7100 + 400) / 100 = 117.
    int32_t Gray(int32_t r, int32_t g, int32_t b) const { return int32_t((r * wr + g * wg + b * wb) / 100); }
};

// Makes 1-bit bytes from per-pixel ordered-dither values t (0..63 scale) of row y.
void PackOrdered(const int32_t* t, uint8_t* d, int32_t w, int32_t y)
{
    // Bits are packed most significant first and a pixel is set when its cell's threshold is below
    // t, so t = 0 never sets a bit. A last, partial byte keeps its unused low bits at 0.
    const int yy = y & 7;
    for (int32_t x0 = 0; x0 < w; x0 += 8) {
        uint8_t byte = 0;
        const int32_t n = std::min(8, w - x0);
        for (int32_t i = 0; i < n; ++i)
            if (kDither[(x0 + i) & 7][yy] < t[x0 + i])
                byte |= uint8_t(0x80 >> i);
        d[x0 >> 3] = byte;
    }
}

// Pixel x of a 1-bit row, most significant bit first.
inline bool Bit(const uint8_t* s, int32_t x) { return (s[x >> 3] & (0x80 >> (x & 7))) != 0; }

// The hottest loops: the compiler vectorises them, and on x86-64 also builds a clone for AVX2
// (with byte shuffles) that is chosen at load time when the processor has it.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__)
#define PX_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define PX_VECTOR_CLONES
#endif

// With gray16 the sum is done in 16-bit lanes, which gray16 guarantees cannot overflow; otherwise
// Gray works in 64 bits. Red is read at offset 2, blue at 0.
PX_VECTOR_CLONES void Rgb24ToGray8(const uint8_t* __restrict s, uint8_t* __restrict d, int32_t w, const Ctx& c)
{
    if (c.gray16) {
        const auto wr = uint16_t(c.wr), wg = uint16_t(c.wg), wb = uint16_t(c.wb);
        for (int32_t x = 0; x < w; ++x) {
            const auto v = uint16_t(s[3 * x + 2] * wr + s[3 * x + 1] * wg + s[3 * x] * wb);
            d[x] = uint8_t(v / 100);
        }
    } else {
        for (int32_t x = 0; x < w; ++x)
            d[x] = uint8_t(c.Gray(s[3 * x + 2], s[3 * x + 1], s[3 * x]));
    }
}

PX_VECTOR_CLONES void Gray8ToRgb24(const uint8_t* __restrict s, uint8_t* __restrict d, int32_t w)
{
    for (int32_t x = 0; x < w; ++x) {
        const uint8_t v = s[x];
        d[3 * x] = v;
        d[3 * x + 1] = v;
        d[3 * x + 2] = v;
    }
}

#if defined(__GNUC__) && defined(__x86_64__)
// Defined only for GCC-compatible compilers on x86-64; every use of the streaming kernels is
// guarded by it.
#define PX_STREAM_KERNELS 1
// Row kernels that write whole 16-byte blocks with non-temporal stores (byte shuffles need SSSE3,
// checked at run time). A large destination is not read again soon, and its cache lines then need
// no fetch before they are overwritten: the write costs about half the memory traffic.
__attribute__((target("ssse3"))) void Gray8ToRgb24Stream(const uint8_t* __restrict s, uint8_t* __restrict d,
                                                         int32_t w)
{
    int32_t x = 0;
    // _mm_stream_si128 needs a 16-byte-aligned address. Because each pixel moves the output by 3
    // bytes, an aligned position comes within 16 pixels, and these heads are written one byte at a
    // time.
    for (; x < w && (reinterpret_cast<uintptr_t>(d + 3 * x) & 15) != 0; ++x)
        d[3 * x] = d[3 * x + 1] = d[3 * x + 2] = s[x];
    // Each mask repeats one of the 16 gray bytes three times across its block, so the three masks
    // together fill 48 output bytes.
    const __m128i m0 = _mm_setr_epi8(0, 0, 0, 1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4, 4, 5);
    const __m128i m1 = _mm_setr_epi8(5, 5, 6, 6, 6, 7, 7, 7, 8, 8, 8, 9, 9, 9, 10, 10);
    const __m128i m2 = _mm_setr_epi8(10, 11, 11, 11, 12, 12, 12, 13, 13, 13, 14, 14, 14, 15, 15, 15);
    // 16 pixels write 48 bytes, a multiple of 16, so every block stays aligned once the head is
    // done.
    for (; x + 16 <= w; x += 16) {
        const __m128i g = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + x));
        auto* o = reinterpret_cast<__m128i*>(d + 3 * x);
        _mm_stream_si128(o, _mm_shuffle_epi8(g, m0));
        _mm_stream_si128(o + 1, _mm_shuffle_epi8(g, m1));
        _mm_stream_si128(o + 2, _mm_shuffle_epi8(g, m2));
    }
    for (; x < w; ++x)
        d[3 * x] = d[3 * x + 1] = d[3 * x + 2] = s[x];
}

__attribute__((target("ssse3"))) void Rgb24ToRgb32Stream(const uint8_t* __restrict s, uint8_t* __restrict d,
                                                         int32_t w)
{
    auto one = [&](int32_t x) {
        d[4 * x] = s[3 * x];
        d[4 * x + 1] = s[3 * x + 1];
        d[4 * x + 2] = s[3 * x + 2];
        d[4 * x + 3] = 255;
    };
    int32_t x = 0;
    // Four bytes per output pixel reach 16-byte alignment only when d is already 4-byte aligned;
    // otherwise this head writes the entire row one pixel at a time.
    for (; x < w && (reinterpret_cast<uintptr_t>(d + 4 * x) & 15) != 0; ++x)
        one(x);
    // Bytes marked -1 are zeroed by the shuffle, and the OR then puts 255 into the fourth byte of
    // each output pixel.
    const __m128i spread = _mm_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1);
    const __m128i alpha = _mm_set1_epi32(int32_t(0xFF000000u));
    // Each step reads 16 bytes for 4 pixels: stop while the last 4 bytes are still in the row.
    for (; x + 6 <= w; x += 4) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 3 * x));
        _mm_stream_si128(reinterpret_cast<__m128i*>(d + 4 * x), _mm_or_si128(_mm_shuffle_epi8(v, spread), alpha));
    }
    for (; x < w; ++x)
        one(x);
}

bool HasStreamKernels()
{
    // Read once, on the first call.
    static const bool has = __builtin_cpu_supports("ssse3");
    return has;
}

#endif

PX_VECTOR_CLONES void Gray16ToGray8(const uint8_t* __restrict s, uint8_t* __restrict d, int32_t w)
{
    // The high byte of a little-endian sample.
    for (int32_t x = 0; x < w; ++x)
        d[x] = s[2 * x + 1];
}

PX_VECTOR_CLONES void Rgb24ToRgb32(const uint8_t* __restrict s, uint8_t* __restrict d, int32_t w)
{
    for (int32_t x = 0; x < w; ++x) {
        d[4 * x] = s[3 * x];
        d[4 * x + 1] = s[3 * x + 1];
        d[4 * x + 2] = s[3 * x + 2];
        d[4 * x + 3] = 255;
    }
}

PX_VECTOR_CLONES void Rgb48ToRgb24(const uint8_t* __restrict s, uint8_t* __restrict d, int32_t w)
{
    // Words red, green, blue: their high bytes into blue, green, red.
    for (int32_t x = 0; x < w; ++x) {
        d[3 * x] = s[6 * x + 5];
        d[3 * x + 1] = s[6 * x + 3];
        d[3 * x + 2] = s[6 * x + 1];
    }
}

// ---------------------------------------------------------------------------------------------
// One row of a dedicated pair. Returns false when the pair has no dedicated loop.

bool RowFrom1g(TPXPixelFormat df, const uint8_t* s, uint8_t* d, int32_t w)
{
    // px8p gets index 0 or 1, the black and white entries ConvertPixels sets for a px1g source;
    // gray targets get the full-scale value.
    switch (df) {
    case px8p:
    case px8g: {
        const uint8_t on = df == px8g ? 255 : 1;
        for (int32_t x = 0; x < w; ++x)
            d[x] = Bit(s, x) ? on : 0;
        return true;
    }
    case px16g:
        for (int32_t x = 0; x < w; ++x)
            WriteLE16(d + 2 * x, Bit(s, x) ? 65535 : 0);
        return true;
    case px24RGB:
        for (int32_t x = 0; x < w; ++x)
            std::memset(d + 3 * x, Bit(s, x) ? 255 : 0, 3);
        return true;
    case px32f:
        for (int32_t x = 0; x < w; ++x)
            WriteFloat(d + 4 * x, Bit(s, x) ? 1.0f : 0.0f);
        return true;
    case pxRGB48:
        for (int32_t x = 0; x < w; ++x)
            std::memset(d + 6 * x, Bit(s, x) ? 255 : 0, 6);
        return true;
    case px32RGB:
        for (int32_t x = 0; x < w; ++x) {
            std::memset(d + 4 * x, Bit(s, x) ? 255 : 0, 3);
            d[4 * x + 3] = 255;
        }
        return true;
    // pxCMYK and pxCIELab targets return false and go through px24RGB.
    default: return false;
    }
}

bool RowFrom8p(TPXPixelFormat df, const uint8_t* s, uint8_t* d, int32_t w, int32_t y, const Ctx& c,
               std::vector<int32_t>& t)
{
    switch (df) {
    case px1g:
        for (int32_t x = 0; x < w; ++x)
            t[size_t(x)] = c.palGray[s[x]] >> 2;
        PackOrdered(t.data(), d, w, y);
        return true;
    case px8g:
        for (int32_t x = 0; x < w; ++x)
            d[x] = uint8_t(c.palGray[s[x]]);
        return true;
    case px16g:
        for (int32_t x = 0; x < w; ++x) {
            const TRGB& p = c.pal[s[x]];
            // The three factors sum to 257000, so white gives 255 × 257000 / 1000 = 65535.
            WriteLE16(d + 2 * x, uint16_t((54484 * int64_t(p.r) + 183241 * int64_t(p.g) + 19275 * int64_t(p.b)) / 1000));
        }
        return true;
    case px24RGB:
        for (int32_t x = 0; x < w; ++x)
            std::memcpy(d + 3 * x, &c.pal[s[x]], 3);
        return true;
    case px32f:
        for (int32_t x = 0; x < w; ++x) {
            const TRGB& p = c.pal[s[x]];
            // Fixed luminance weights, not the settings' gray weights, scaled to 0..1.
            WriteFloat(d + 4 * x, float((0.0722 * p.b + 0.7152 * p.g + 0.2126 * p.r) / 255.0));
        }
        return true;
    case pxRGB48:
        for (int32_t x = 0; x < w; ++x) {
            const TRGB& p = c.pal[s[x]];
            WriteLE16(d + 6 * x, uint16_t(p.r * 257));
            WriteLE16(d + 6 * x + 2, uint16_t(p.g * 257));
            WriteLE16(d + 6 * x + 4, uint16_t(p.b * 257));
        }
        return true;
    case px32RGB:
        for (int32_t x = 0; x < w; ++x) {
            // A TRGB entry is already blue, green, red, so three bytes copy straight into the
            // px32RGB pixel.
            std::memcpy(d + 4 * x, &c.pal[s[x]], 3);
            d[4 * x + 3] = 255;
        }
        return true;
    default: return false;
    }
}

bool RowFrom8g(TPXPixelFormat df, const uint8_t* s, uint8_t* d, int32_t w, int32_t y, const Ctx& c,
               std::vector<int32_t>& t)
{
    switch (df) {
    case px1g:
        for (int32_t x = 0; x < w; ++x)
            t[size_t(x)] = s[x] >> 2;
        PackOrdered(t.data(), d, w, y);
        return true;
    // The gray value becomes the palette index; ConvertPixels gives such a destination a gray
    // ramp, so colours are kept.
    case px8p: std::memcpy(d, s, size_t(w)); return true;
    case px16g:
        for (int32_t x = 0; x < w; ++x)
            WriteLE16(d + 2 * x, uint16_t(s[x] * 257));
        return true;
    case px24RGB:
        // Without a display range, gray is replicated; with one, each byte is mapped through the
        // 256-entry table.
        if (c.range.empty()) {
#ifdef PX_STREAM_KERNELS
            if (c.stream)
                Gray8ToRgb24Stream(s, d, w);
            else
#endif
                Gray8ToRgb24(s, d, w);
        } else {
            for (int32_t x = 0; x < w; ++x)
                std::memset(d + 3 * x, c.range[s[x]], 3);
        }
        return true;
    case px32f:
        for (int32_t x = 0; x < w; ++x)
            WriteFloat(d + 4 * x, float(s[x] / 255.0));
        return true;
    case pxRGB48:
        for (int32_t x = 0; x < w; ++x) {
            const auto v = uint16_t(s[x] * 257);
            WriteLE16(d + 6 * x, v);
            WriteLE16(d + 6 * x + 2, v);
            WriteLE16(d + 6 * x + 4, v);
        }
        return true;
    case px32RGB:
        for (int32_t x = 0; x < w; ++x) {
            std::memset(d + 4 * x, s[x], 3);
            d[4 * x + 3] = 255;
        }
        return true;
    default: return false;
    }
}

bool RowFrom16g(TPXPixelFormat df, const uint8_t* __restrict s, uint8_t* __restrict d, int32_t w, int32_t y,
                const Ctx& c, std::vector<int32_t>& t)
{
    switch (df) {
    case px1g:
        for (int32_t x = 0; x < w; ++x)
            t[size_t(x)] = ReadLE16(s + 2 * x) >> 10;
        PackOrdered(t.data(), d, w, y);
        return true;
    case px8p:
    case px8g: Gray16ToGray8(s, d, w); return true;
    case px24RGB:
        if (c.range.empty()) {
            for (int32_t x = 0; x < w; ++x) {
                // The high byte of each little-endian sample.
                const uint8_t v = s[2 * x + 1];
                d[3 * x] = v;
                d[3 * x + 1] = v;
                d[3 * x + 2] = v;
            }
        } else {
            for (int32_t x = 0; x < w; ++x)
                std::memset(d + 3 * x, c.range[ReadLE16(s + 2 * x)], 3);
        }
        return true;
    case px32f:
        for (int32_t x = 0; x < w; ++x)
            WriteFloat(d + 4 * x, float(ReadLE16(s + 2 * x) / 65535.0));
        return true;
    case pxRGB48:
        for (int32_t x = 0; x < w; ++x) {
            // The little-endian word is copied as it is into all three channels.
            std::memcpy(d + 6 * x, s + 2 * x, 2);
            std::memcpy(d + 6 * x + 2, s + 2 * x, 2);
            std::memcpy(d + 6 * x + 4, s + 2 * x, 2);
        }
        return true;
    case px32RGB:
        for (int32_t x = 0; x < w; ++x) {
            std::memset(d + 4 * x, s[2 * x + 1], 3);
            d[4 * x + 3] = 255;
        }
        return true;
    default: return false;
    }
}

bool RowFrom24(TPXPixelFormat df, const uint8_t* __restrict s, uint8_t* __restrict d, int32_t w, int32_t y,
               const Ctx& c, std::vector<int32_t>& t)
{
    switch (df) {
    case px1g:
        for (int32_t x = 0; x < w; ++x)
            t[size_t(x)] = c.Gray(s[3 * x + 2], s[3 * x + 1], s[3 * x]) >> 2;
        PackOrdered(t.data(), d, w, y);
        return true;
    case px8g: Rgb24ToGray8(s, d, w, c); return true;
    case px16g:
        for (int32_t x = 0; x < w; ++x) {
            // The factors sum to 257000, so white gives 65535; the largest sum, about 65.5
            // million, fits in 32 bits.
            const uint32_t v = (54484u * s[3 * x + 2] + 183241u * s[3 * x + 1] + 19275u * s[3 * x]) / 1000u;
            WriteLE16(d + 2 * x, uint16_t(v));
        }
        return true;
    case px32f:
        for (int32_t x = 0; x < w; ++x)
            WriteFloat(d + 4 * x, float((0.0722 * s[3 * x] + 0.7152 * s[3 * x + 1] + 0.2126 * s[3 * x + 2]) / 255.0));
        return true;
    // Whether this uses profiles or the formulas depends on the settings at the time of the call.
    case pxCMYK: RGBToCMYKRow(reinterpret_cast<const TRGB*>(s), reinterpret_cast<TCMYK*>(d), w); return true;
    case pxRGB48:
        for (int32_t x = 0; x < w; ++x) {
            // pxRGB48 words are red, green, blue, the reverse of px24RGB's byte order.
            WriteLE16(d + 6 * x, uint16_t(s[3 * x + 2] * 257));
            WriteLE16(d + 6 * x + 2, uint16_t(s[3 * x + 1] * 257));
            WriteLE16(d + 6 * x + 4, uint16_t(s[3 * x] * 257));
        }
        return true;
    case pxCIELab: RGBToLabRow(reinterpret_cast<const TRGB*>(s), reinterpret_cast<TCIELab*>(d), w); return true;
    case px32RGB:
#ifdef PX_STREAM_KERNELS
        // Streaming is chosen per conversion in ConvertPixels, by destination size and SSSE3.
        if (c.stream)
            Rgb24ToRgb32Stream(s, d, w);
        else
#endif
            Rgb24ToRgb32(s, d, w);
        return true;
    default: return false;
    }
}

bool RowFrom32f(TPXPixelFormat df, const uint8_t* s, uint8_t* d, int32_t w, int32_t y, std::vector<int32_t>& t)
{
    // Truncates v × 255 and keeps the low byte: 0.5 gives 127, and 1.2 gives 306, stored as 50.
    auto b255 = [&](int32_t x) { return uint8_t(TruncSample(double(ReadFloat(s + 4 * x)) * 255.0)); };
    switch (df) {
    case px1g:
        // The same 0..63 scale as the other gray sources: the low byte of trunc(v * 255), shr 2.
        for (int32_t x = 0; x < w; ++x)
            t[size_t(x)] = b255(x) >> 2;
        PackOrdered(t.data(), d, w, y);
        return true;
    case px8p:
    case px8g:
        for (int32_t x = 0; x < w; ++x)
            d[x] = b255(x);
        return true;
    case px16g:
        for (int32_t x = 0; x < w; ++x)
            WriteLE16(d + 2 * x, uint16_t(TruncSample(double(ReadFloat(s + 4 * x)) * 65535.0)));
        return true;
    case px24RGB:
        for (int32_t x = 0; x < w; ++x)
            std::memset(d + 3 * x, b255(x), 3);
        return true;
    case pxRGB48:
        for (int32_t x = 0; x < w; ++x) {
            const auto v = uint16_t(TruncSample(double(ReadFloat(s + 4 * x)) * 65535.0));
            WriteLE16(d + 6 * x, v);
            WriteLE16(d + 6 * x + 2, v);
            WriteLE16(d + 6 * x + 4, v);
        }
        return true;
    case px32RGB:
        for (int32_t x = 0; x < w; ++x) {
            std::memset(d + 4 * x, b255(x), 3);
            d[4 * x + 3] = 255;
        }
        return true;
    default: return false;
    }
}

bool RowFromRGB48(TPXPixelFormat df, const uint8_t* __restrict s, uint8_t* __restrict d, int32_t w, int32_t y,
                  const Ctx& c, std::vector<int32_t>& t)
{
    // Words red, green, blue, little-endian: the high bytes are at 1, 3 and 5.
    switch (df) {
    case px1g:
        for (int32_t x = 0; x < w; ++x)
            t[size_t(x)] = c.Gray(s[6 * x + 1], s[6 * x + 3], s[6 * x + 5]) >> 2;
        PackOrdered(t.data(), d, w, y);
        return true;
    case px8g:
        for (int32_t x = 0; x < w; ++x)
            d[x] = uint8_t(c.Gray(s[6 * x + 1], s[6 * x + 3], s[6 * x + 5]));
        return true;
    case px16g:
        for (int32_t x = 0; x < w; ++x) {
            // Weights per 1000 applied to full 16-bit words; they sum to 1000, so white stays
            // 65535. 64-bit arithmetic keeps the sum from overflowing.
            const uint64_t v = (212u * uint64_t(ReadLE16(s + 6 * x)) + 713u * uint64_t(ReadLE16(s + 6 * x + 2)) +
                                75u * uint64_t(ReadLE16(s + 6 * x + 4))) / 1000u;
            WriteLE16(d + 2 * x, uint16_t(v));
        }
        return true;
    case px24RGB: Rgb48ToRgb24(s, d, w); return true;
    case px32f:
        for (int32_t x = 0; x < w; ++x) {
            const double r = ReadLE16(s + 6 * x), g = ReadLE16(s + 6 * x + 2), b = ReadLE16(s + 6 * x + 4);
            // Each word is divided by 256 to reach the 8-bit range before the usual division by
            // 255.
            WriteFloat(d + 4 * x, float((0.0722 * b / 256.0 + 0.7152 * g / 256.0 + 0.2126 * r / 256.0) / 255.0));
        }
        return true;
    case px32RGB:
        for (int32_t x = 0; x < w; ++x) {
            // High bytes into blue, green, red, with alpha 255.
            d[4 * x] = s[6 * x + 5];
            d[4 * x + 1] = s[6 * x + 3];
            d[4 * x + 2] = s[6 * x + 1];
            d[4 * x + 3] = 255;
        }
        return true;
    default: return false;
    }
}

// Spreads px24RGB pixels written at the start of a px32RGB row over the row, alpha 255.
void Expand24To32InPlace(uint8_t* d, int32_t w)
{
    // Walking from the last pixel down means each 3-byte pixel is read before any 4-byte write
    // reaches it: pixel x writes bytes 4x..4x+3, which lie at or after its own source bytes and
    // past every earlier pixel's.
    for (int32_t x = w - 1; x >= 0; --x) {
        const uint8_t b = d[3 * x], g = d[3 * x + 1], r = d[3 * x + 2];
        d[4 * x] = b;
        d[4 * x + 1] = g;
        d[4 * x + 2] = r;
        d[4 * x + 3] = 255;
    }
}

bool RowFromCMYK(TPXPixelFormat df, const uint8_t* s, uint8_t* d, int32_t w)
{
    if (df != px24RGB && df != px32RGB)
        return false;
    // Writes 3-byte pixels at the start of the row; for px32RGB the row is 4w bytes long, and the
    // expansion below spreads them out.
    CMYKToRGBRow(reinterpret_cast<const TCMYK*>(s), reinterpret_cast<TRGB*>(d), w);
    if (df == px32RGB)
        Expand24To32InPlace(d, w);
    return true;
}

bool RowFromLab(TPXPixelFormat df, const uint8_t* s, uint8_t* d, int32_t w)
{
    if (df != px24RGB && df != px32RGB)
        return false;
    LabToRGBRow(reinterpret_cast<const TCIELab*>(s), reinterpret_cast<TRGB*>(d), w);
    if (df == px32RGB)
        Expand24To32InPlace(d, w);
    return true;
}

bool RowFrom32RGB(TPXPixelFormat df, const uint8_t* __restrict s, uint8_t* __restrict d, int32_t w)
{
    if (df != px24RGB)
        return false;
    // Alpha is dropped.
    for (int32_t x = 0; x < w; ++x) {
        d[3 * x] = s[4 * x];
        d[3 * x + 1] = s[4 * x + 1];
        d[3 * x + 2] = s[4 * x + 2];
    }
    return true;
}

// One row of a dedicated pair; false when the pair goes via px24RGB.
bool DirectRow(TPXPixelFormat sf, TPXPixelFormat df, const uint8_t* s, uint8_t* d, int32_t w, int32_t y,
               const Ctx& c, std::vector<int32_t>& t)
{
    // Dispatch by source format; t is scratch space that only the px1g targets use.
    switch (sf) {
    case px1g: return RowFrom1g(df, s, d, w);
    case px8p: return RowFrom8p(df, s, d, w, y, c, t);
    case px8g: return RowFrom8g(df, s, d, w, y, c, t);
    case px16g: return RowFrom16g(df, s, d, w, y, c, t);
    case px24RGB: return RowFrom24(df, s, d, w, y, c, t);
    case px32f: return RowFrom32f(df, s, d, w, y, t);
    case pxCMYK: return RowFromCMYK(df, s, d, w);
    case pxRGB48: return RowFromRGB48(df, s, d, w, y, c, t);
    case pxCIELab: return RowFromLab(df, s, d, w);
    case px32RGB: return RowFrom32RGB(df, s, d, w);
    default: return false;
    }
}

// Whether sf -> df has a dedicated loop (px8p targets excepted: they are handled whole).
bool IsDirectPair(TPXPixelFormat sf, TPXPixelFormat df)
{
    // Must match the RowFrom functions: ConvertPixels ignores DirectRow's result, so a pair marked
    // true here whose loop returns false would leave its rows unwritten.
    switch (sf) {
    case px1g:
    case px8p:
    case px8g:
    case px16g:
    case px32f: return df != pxCMYK && df != pxCIELab;
    case px24RGB: return true;
    case pxCMYK:
    case pxCIELab: return df == px24RGB || df == px32RGB;
    case pxRGB48: return df != px8p && df != pxCMYK && df != pxCIELab;
    case px32RGB: return df == px24RGB;
    default: return false;
    }
}

// Sets a bitmap's access mode for a conversion; at the end its rows are unmapped and the mode
// restored. Destinations are unmapped explicitly first, so that a failed write-back is reported.
class AccessScope {
public:
    // The previous mode is saved before the new one is set; the destructor restores it.
    AccessScope(TPXBitmap* b, TPXAccess mode) : b_(b), saved_(b->Access()) { b->SetAccess(mode); }
    ~AccessScope()
    {
        try {
            // An exception leaving a destructor during unwinding would end the program, so any
            // failure here is swallowed.
            b_->UnmapAll();
        } catch (...) {
            // Only reached while another exception unwinds, or for read-only rows.
        }
        b_->SetAccess(saved_);
    }
    AccessScope(const AccessScope&) = delete;
    AccessScope& operator=(const AccessScope&) = delete;

private:
    TPXBitmap* b_;
    TPXAccess saved_;
};

// Floating-point exceptions stay masked while pixels are converted.
class FPScope {
public:
    // feholdexcept saves the environment, clears the flags and switches to non-stop mode; fesetenv
    // restores it, dropping flags raised during the conversion.
    FPScope() { std::feholdexcept(&env_); }
    ~FPScope() { std::fesetenv(&env_); }
    FPScope(const FPScope&) = delete;
    FPScope& operator=(const FPScope&) = delete;

private:
    std::fenv_t env_;
};

void SetGrayRamp(TPXBitmap* b)
{
    // 256 entries (i, i, i), so palette index and gray value coincide.
    auto& p = b->Palette();
    p.resize(256);
    for (int i = 0; i < 256; ++i)
        p[size_t(i)] = TRGB{uint8_t(i), uint8_t(i), uint8_t(i)};
}

// Destinations at least this large are written with the streaming row kernels.
constexpr int64_t kStreamBytes = int64_t(8) << 20;

// Orders the streamed stores before anything that follows.
void EndStreaming()
{
#ifdef PX_STREAM_KERNELS
    // Non-temporal stores are weakly ordered; the fence makes them visible before the rows are
    // unmapped.
    _mm_sfence();
#endif
}

// Zeroes what lies between the last pixel and the end of the row (padding and unused bits).
void ClearRowTail(uint8_t* d, int64_t rowLen, int32_t w, int32_t bits)
{
    // Bytes in use, rounded up: w = 10 at 1 bit is 2 bytes, so a 4-byte row gets its last 2 bytes
    // zeroed.
    const int64_t used = (int64_t(w) * bits + 7) / 8;
    if (rowLen > used)
        std::memset(d + used, 0, size_t(rowLen - used));
}

// Table of the display-range mapping for `levels` gray values.
std::vector<uint8_t> RangeTable(double lo, double hi, int32_t levels)
{
    std::vector<uint8_t> t(size_t(levels), 0);
    // The window is centred on c with width hi - lo; the caller only builds this when the two
    // differ, so the division never sees zero.
    const double c = (hi + lo) / 2.0, w = hi - lo;
    for (int32_t v = 0; v < levels; ++v) {
        // For lo = 0 and hi = 100: v = 1 gives floor(0.51 × 255 + 0.5) = 3, v = 50 gives 128, and
        // v = 100 gives 255.
        if (v <= lo)
            t[size_t(v)] = 0;
        else if (v > hi)
            t[size_t(v)] = 255;
        else
            t[size_t(v)] = uint8_t(std::clamp(std::floor(((v - c) / w + 0.5) * 255.0 + 0.5), 0.0, 255.0));
    }
    return t;
}

Ctx MakeContext(TPXBitmap* source)
{
    Ctx c;
    const auto& s = PXGlobalSettings();
    c.wr = s.GrayWeightRed;
    c.wg = s.GrayWeightGreen;
    c.wb = s.GrayWeightBlue;
    // The fast 16-bit gray loop is allowed only when every weight is non-negative and 255 times
    // their sum is at most 65535.
    c.gray16 = c.wr >= 0 && c.wg >= 0 && c.wb >= 0 && 255 * (c.wr + c.wg + c.wb) <= 65535;
    if (source->PixelFormat() == px8p) {
        const auto& p = source->Palette();
        for (size_t i = 0; i < 256; ++i) {
            // A palette shorter than 256 is padded with TRGB{}, so indices past its end read a
            // default colour instead of going out of bounds.
            c.pal[i] = i < p.size() ? p[i] : TRGB{};
            c.palGray[i] = c.Gray(c.pal[i].r, c.pal[i].g, c.pal[i].b);
        }
    }
    return c;
}

// Source row as px24RGB pixels (the first half of every pair that goes via px24RGB).
void RowToRGB(TPXPixelFormat sf, const uint8_t* s, TRGB* d, int32_t w, const Ctx& c)
{
    // The first stage for pairs that go through px24RGB; it also feeds the threshold passes.
    auto* out = reinterpret_cast<uint8_t*>(d);
    switch (sf) {
    // Reuses the dedicated 1-bit loop, which writes 0 or 255 into all three channels.
    case px1g: RowFrom1g(px24RGB, s, out, w); break;
    case px8p:
        for (int32_t x = 0; x < w; ++x)
            d[x] = c.pal[s[x]];
        break;
    case px8g:
        if (c.range.empty())
            Gray8ToRgb24(s, out, w);
        else
            for (int32_t x = 0; x < w; ++x)
                std::memset(out + 3 * x, c.range[s[x]], 3);
        break;
    case px16g:
        for (int32_t x = 0; x < w; ++x)
            std::memset(out + 3 * x, c.range.empty() ? s[2 * x + 1] : c.range[ReadLE16(s + 2 * x)], 3);
        break;
    case px24RGB: std::memcpy(out, s, size_t(w) * 3); break;
    case px32f: {
        std::vector<int32_t> unused;
        // The empty vector is enough because t is only touched for px1g targets.
        RowFrom32f(px24RGB, s, out, w, 0, unused);
        break;
    }
    case pxCMYK: CMYKToRGBRow(reinterpret_cast<const TCMYK*>(s), d, w); break;
    case pxRGB48:
        for (int32_t x = 0; x < w; ++x)
            d[x] = CreateRGB(s[6 * x + 1], s[6 * x + 3], s[6 * x + 5]);
        break;
    case pxCIELab: LabToRGBRow(reinterpret_cast<const TCIELab*>(s), d, w); break;
    case px32RGB: RowFrom32RGB(px24RGB, s, out, w); break;
    // Formats without a case produce a black row.
    default: std::memset(out, 0, size_t(w) * 3); break;
    }
}

// px24RGB to px8p through the quantizer, asking for the destination's palette-used count.
void Quantize(TPXBitmap* dst, TPXBitmap* src24)
{
    // The palette size asked for is clamped to 1..256.
    const int32_t n = std::clamp(dst->PaletteUsed(), 1, 256);
    TRGB palette[256] = {};
    AccessScope sa(src24, iaRead);
    TPXQuantizer q(src24, n, 255, palette);
    auto& p = dst->Palette();
    // All 256 entries are stored, including any the quantizer left at their zero start.
    p.assign(palette, palette + 256);
    const int32_t w = dst->Width();
    AccessScope da(dst, iaWrite);
    for (int32_t y = 0; y < dst->Height(); ++y) {
        const uint8_t* s = src24->Scanline(y);
        uint8_t* d = dst->Scanline(y);
        // Rows that cannot be mapped are skipped and keep their old bytes.
        if (!s || !d)
            continue;
        q.MapRow(reinterpret_cast<const TRGB*>(s), d, w);
        ClearRowTail(d, dst->RowLen(), w, 8);
    }
    dst->UnmapAll();
}

// Copies the source into a new px24RGB bitmap (same storage rules as any bitmap).
std::unique_ptr<TPXBitmap> MakeRGBCopy(TPXBitmap* src, const Ctx& c)
{
    // The copy takes the source's file threshold, so it follows the same storage rules as the
    // source; a failed allocation returns null.
    auto tmp = std::make_unique<TPXBitmap>();
    tmp->SetFileThreshold(src->FileThreshold());
    if (!tmp->Allocate(src->Width(), src->Height(), px24RGB))
        return nullptr;
    const TPXPixelFormat sf = src->PixelFormat();
    AccessScope sa(src, iaRead);
    AccessScope da(tmp.get(), iaWrite);
    for (int32_t y = 0; y < src->Height(); ++y) {
        const uint8_t* s = src->Scanline(y);
        uint8_t* d = tmp->Scanline(y);
        if (s && d)
            RowToRGB(sf, s, reinterpret_cast<TRGB*>(d), src->Width(), c);
    }
    tmp->UnmapAll();
    return tmp;
}

}  // namespace

void SwapRedBlue24(const uint8_t* s, uint8_t* d, int64_t pixels) { PXSwapOuterBytes24(s, d, pixels); }

// ---------------------------------------------------------------------------------------------
void ConvertPixels(TPXBitmap* destination, TPXBitmap* source)
{
    // Every invalid call returns without touching the destination, and no error is reported.
    if (!destination || !source || destination == source)
        return;
    const int32_t w = source->Width(), h = source->Height();
    if (w != destination->Width() || h != destination->Height() || w <= 0 || h <= 0)
        return;
    const TPXPixelFormat sf = source->PixelFormat(), df = destination->PixelFormat();
    if (sf == df || sf == pxNull || df == pxNull || !IsValidPixelFormat(sf) || !IsValidPixelFormat(df))
        return;

    // Exceptions stay held for the rest of the function, including the early returns below.
    FPScope fp;
    Ctx c = MakeContext(source);

    // Dither mode 1 thresholds at the image's mean gray, mode 0 continues to the ordered dither in
    // the row loop, and any other mode leaves the destination unchanged.
    if (df == px1g) {
        if (destination->DitherMode() == 1) {
            ThresholdToMonochrome(source, destination, -1);
            return;
        }
        if (destination->DitherMode() != 0)
            return;
    }
    // The display window is applied only from 8- or 16-bit gray into px24RGB, with a 256- or
    // 65536-entry table.
    if (df == px24RGB && (sf == px8g || sf == px16g) &&
        destination->DisplayRangeMax != destination->DisplayRangeMin) {
        c.range = RangeTable(destination->DisplayRangeMin, destination->DisplayRangeMax, sf == px8g ? 256 : 65536);
        // The window is in the pixels now.
        destination->DisplayRangeMin = destination->DisplayRangeMax = 0.0;
    }
    if (df == px8p) {
        // Black at index 0 and white at index 1, matching the 0 or 1 that RowFrom1g writes.
        if (sf == px1g) {
            auto& p = destination->Palette();
            p.assign(256, TRGB{});
            p[1] = TRGB{255, 255, 255};
        } else if (sf == px8g || sf == px16g || sf == px32f) {
            SetGrayRamp(destination);
        } else {
            // Colour sources are quantised, directly from px24RGB and through a px24RGB copy
            // otherwise; a failed copy leaves the destination untouched. The return skips the row
            // loop because the quantizer has written every row.
            if (sf == px24RGB) {
                Quantize(destination, source);
            } else if (auto tmp = MakeRGBCopy(source, c)) {
                Quantize(destination, tmp.get());
            }
            return;
        }
    }

    const bool direct = IsDirectPair(sf, df);
    // One value per pixel, for the ordered dither of px1g targets.
    std::vector<int32_t> t(static_cast<size_t>(w));
    // Allocated only for two-stage pairs.
    std::vector<TRGB> rgb(direct ? 0 : size_t(w));
    const int64_t dstLen = destination->RowLen();
    const int32_t dstBits = destination->BitCount();
#ifdef PX_STREAM_KERNELS
    // Only the gray-to-px24RGB and px24RGB-to-px32RGB loops read c.stream. For example, a 2000 ×
    // 1500 px32RGB destination holds 12,000,000 bytes, at or above 8 MiB, so it is streamed.
    c.stream = dstLen * h >= kStreamBytes && HasStreamKernels();
#endif
    AccessScope sa(source, iaRead);
    AccessScope da(destination, iaWrite);
    for (int32_t y = 0; y < h; ++y) {
        const uint8_t* s = source->Scanline(y);
        uint8_t* d = destination->Scanline(y);
        // Rows that cannot be mapped are skipped.
        if (!s || !d)
            continue;
        if (direct) {
            DirectRow(sf, df, s, d, w, y, c, t);
        } else {
            RowToRGB(sf, s, rgb.data(), w, c);
            // RowFrom24 writes the destination format from the blue, green, red buffer.
            RowFrom24(df, reinterpret_cast<const uint8_t*>(rgb.data()), d, w, y, c, t);
        }
        // Clears the row's padding and any unused bits after its last pixel.
        ClearRowTail(d, dstLen, w, dstBits);
    }
    // The fence has to come before the unmap, so that the streamed stores are complete when rows
    // are written back.
    if (c.stream)
        EndStreaming();
    destination->UnmapAll();
}

// ---------------------------------------------------------------------------------------------
void ThresholdToMonochrome(TPXBitmap* source, TPXBitmap* destination, int32_t threshold)
{
    if (!source || !destination || source == destination)
        return;
    const TPXPixelFormat sf = source->PixelFormat();
    if (sf == px1g) {
        // A px1g source is copied whole and the threshold is ignored.
        destination->AssignImage(source);
        return;
    }
    const int32_t w = source->Width(), h = source->Height();
    if (sf == pxNull || w <= 0 || h <= 0)
        return;
    // The destination is reallocated only when its format or size differ; if that fails, nothing
    // is written.
    if (destination->PixelFormat() != px1g || destination->Width() != w || destination->Height() != h)
        if (!destination->Allocate(w, h, px1g))
            return;

    FPScope fp;
    const Ctx c = MakeContext(source);
    std::vector<TRGB> rgb(static_cast<size_t>(w));
    AccessScope sa(source, iaRead);
    // Mean luminance: per row the channel sums divided by the width, those row means summed and
    // divided by the height. 16-bit gray counts by its high byte, the value it is compared by.
    if (threshold == -1) {
        int64_t mr = 0, mg = 0, mb = 0;
        for (int32_t y = 0; y < h; ++y) {
            const uint8_t* s = source->Scanline(y);
            if (!s)
                continue;
            RowToRGB(sf, s, rgb.data(), w, c);
            int64_t sr = 0, sg = 0, sb = 0;
            for (int32_t x = 0; x < w; ++x) {
                sr += rgb[size_t(x)].r;
                sg += rgb[size_t(x)].g;
                sb += rgb[size_t(x)].b;
            }
            // Integer division truncates each row mean: a row of width 3 whose reds sum to 10 adds
            // 3.
            mr += sr / w;
            mg += sg / w;
            mb += sb / w;
        }
        // The mean channels go through the same Gray as the pixels, so a uniform image lands
        // exactly on its threshold.
        threshold = c.Gray(int32_t(mr / h), int32_t(mg / h), int32_t(mb / h));
    }
    AccessScope da(destination, iaWrite);
    const int64_t dstLen = destination->RowLen();
    for (int32_t y = 0; y < h; ++y) {
        const uint8_t* s = source->Scanline(y);
        uint8_t* d = destination->Scanline(y);
        if (!s || !d)
            continue;
        RowToRGB(sf, s, rgb.data(), w, c);
        for (int32_t x0 = 0; x0 < w; x0 += 8) {
            uint8_t byte = 0;
            const int32_t n = std::min(8, w - x0);
            for (int32_t i = 0; i < n; ++i) {
                const TRGB& p = rgb[size_t(x0 + i)];
                // A pixel equal to the threshold turns white: with a threshold of 117, gray 117
                // sets its bit.
                if (c.Gray(p.r, p.g, p.b) >= threshold)
                    byte |= uint8_t(0x80 >> i);
            }
            d[x0 >> 3] = byte;
        }
        ClearRowTail(d, dstLen, w, 1);
    }
    destination->UnmapAll();
    // Changed is called after the rows are unmapped, and only on this path.
    destination->Changed();
}

// ---------------------------------------------------------------------------------------------
bool RestrictPixelFormat(TPXBitmap* bitmap, uint32_t allowed, bool convert)
{
    if (!bitmap)
        return false;
    const TPXPixelFormat f = bitmap->PixelFormat();
    // Only the low 16 bits take part, one per format through PXFormatBit.
    allowed &= 0xFFFFu;
    // An empty set means any format is allowed: the bitmap stays as it is and the call returns
    // true.
    if (allowed == 0 || (allowed & PXFormatBit(f)))
        return true;
    // Without convert, a disallowed format returns false and the bitmap is left unchanged.
    if (!convert)
        return false;
    // Per source format, the targets to try in order; the first one that is allowed is set.
    static const std::vector<TPXPixelFormat> preference[PXPixelFormatCount] = {
        {},                                                   // pxNull
        {px8g, px16g, px32f, px24RGB},                        // px1g
        {px24RGB, pxCMYK, pxRGB48, pxCIELab},                 // px8p
        {px16g, px32f, px24RGB, pxCMYK, pxRGB48},             // px8g
        {px32f, px8g, pxRGB48, px24RGB, pxCMYK},              // px16g
        {pxCMYK, pxCIELab, pxRGB48, px8p, px16g, px8g},       // px24RGB
        {px16g, px8g, px24RGB, pxRGB48, pxCIELab},            // px32f
        {px24RGB, pxRGB48, pxCIELab, px8g},                   // pxCMYK
        {px24RGB, pxCMYK, pxCIELab, px16g},                   // pxRGB48
        {px24RGB, pxCMYK, pxRGB48, px8g},                     // pxCIELab
        {px24RGB, pxCMYK, pxRGB48, px8g},                     // px32RGB
    };
    if (IsValidPixelFormat(f))
        for (TPXPixelFormat p : preference[f])
            if (allowed & PXFormatBit(p)) {
                bitmap->SetPixelFormat(p);
                return true;
            }
    // Fallback: the highest-numbered allowed format; false only when no allowed bit names a format
    // below PXPixelFormatCount.
    for (int i = PXPixelFormatCount - 1; i >= 0; --i)
        if (allowed & PXFormatBit(TPXPixelFormat(i))) {
            bitmap->SetPixelFormat(TPXPixelFormat(i));
            return true;
        }
    return false;
}

/*
 * Resamples rows of 8- or 16-bit samples with 1, 3 or 4 channels, read through a row-source
 * callback and written through a row-destination callback, by separable convolution. Contributor
 * lists (source indexes, integer weights and the reciprocal of each weight sum) are built once for
 * the width and once for the height. The horizontal pass fills a work buffer of destination-width
 * rows, one per source row, and the vertical pass combines work rows into each destination row;
 * both passes may run in bands on threads. The bitmap entry points wrap bitmaps as row sources and
 * pick native formats, a px24RGB conversion or an 8-bit gray buffer for 1-bit input. Projection
 * filters take a windowed minimum or maximum instead, and a separate Gaussian blur works on packed
 * 8-bit planes; vectorLimit, set by PXSetResampleVectorLimit, decides between AVX2 and SSE2.
 */
#include "view/pxresample.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <numbers>
#include <thread>

#include "bitmap/pxbitmap.h"
#include "common/kvpxutils.h"
#include "common/pxsettings.h"
#include "view/pxrender.h"

#if defined(__SSE2__)
#include <immintrin.h>
#endif

// Convolve and ProjectTyped read uint16_t samples straight from the row bytes, so the build is
// limited to little-endian targets.
static_assert(std::endian::native == std::endian::little, "16-bit samples are read in place as little-endian");

namespace {

// The widest vectors the vertical pass may use; 0: what the processor has.
std::atomic<int32_t> vectorLimit{0};

// ---------------------------------------------------------------------------------------------
// Kernels

double Sinc(double x)
{
    // sin(x)/x is 0/0 at zero; its limit there is 1.
    if (x == 0.0)
        return 1.0;
    // Normalised sinc, sin(pi x)/(pi x), which is zero at every nonzero integer, so Lanczos3
    // passes through the source samples.
    x *= std::numbers::pi;
    return std::sin(x) / x;
}

// Catmull-Rom cubic: weight 1 at distance 0, 0 at distance 1, 0.5625 at 0.5 and -0.0625 at 1.5, so
// the four taps around a half-way centre sum to 2*0.5625 - 2*0.0625 = 1.
double CatmullRom(double x)
{
    x = std::fabs(x);
    if (x < 1.0)
        return 1.5 * x * x * x - 2.5 * x * x + 1.0;
    if (x < 2.0)
        return -0.5 * x * x * x + 2.5 * x * x - 4.0 * x + 2.0;
    return 0.0;
}

// The platform codec filters do not exist here: each is served by the nearest filter of our own.
TResampleFilter WithoutCodecFilter(TResampleFilter f)
{
    // The mapping is applied before the projection check and before the contributors are built, so
    // no codec filter value ever reaches the kernels; rfNone also means nearest here.
    switch (f) {
    case rfWICNearestNeighbor: return rfNearest;
    case rfWICLinear: return rfBilinear;
    case rfWICCubic: return rfBicubic;
    case rfWICFant: return rfTriangle;
    case rfWICCubicHQ: return rfLanczos3;
    case rfNone: return rfNearest;
    default: return f;
    }
}

// ---------------------------------------------------------------------------------------------
// Contributor lists: for every destination index the source indexes and integer weights, and
// the reciprocal of the weight sum so that the pixel loops divide by multiplying.

struct TContribs {
    // The contributors of destination j are Index and Weight over the range Offset[j] to Offset[j
    // + 1]; the extra closing entry comes from Finish.
    std::vector<int32_t> Offset;  // n + 1 entries
    std::vector<int32_t> Index;
    std::vector<int32_t> Weight;
    std::vector<double> Inverse;  // 1 / weight sum (1/256 when the weights cancel out)

    // Must run after the last destination, or the last range has no end.
    void Finish() { Offset.push_back(int32_t(Index.size())); }
    // A zero sum (no taps, or weights that cancel) uses 256, so the division stays finite; with no
    // taps the sum is 0 and the sample becomes 0.
    void AddSum(int64_t sum) { Inverse.push_back(1.0 / double(sum == 0 ? 256 : sum)); }
};

// The documented convolution: first and last pixels of source and destination correspond, the
// kernel is widened by 1/s when shrinking, weights in units of 1/256, indexes reflected at the
// edges.
void BuildConvolution(int32_t sw, int32_t dw, TResampleFilter f, TContribs& c)
{
    // Scale that maps first to first and last to last. For sw = 4 and dw = 7, s = 6/3 = 2 and
    // destination 6 lands on source 3. When either side is 1 the plain ratio is used, since sw - 1
    // or dw - 1 would be 0.
    const double s = (sw == 1 || dw == 1) ? double(dw) / sw : double(dw - 1) / double(sw - 1);
    const double r = PXFilterSupport(f);
    c.Offset.reserve(size_t(dw) + 1);
    for (int32_t j = 0; j < dw; ++j) {
        c.Offset.push_back(int32_t(c.Index.size()));
        const double centre = j / s;
        // When shrinking, the support grows by 1/s. For sw = 8, dw = 4 and a triangle, s = 3/7 and
        // the reach is about 2.33 source pixels.
        const double reach = s >= 1.0 ? r : r / s;
        const int64_t lo = int64_t(std::floor(centre - reach)), hi = int64_t(std::ceil(centre + reach));
        int64_t sum = 0;
        for (int64_t k = lo; k <= hi; ++k) {
            // When shrinking, the kernel argument is multiplied by s and its height by s, so the
            // widened kernel still integrates to about 256.
            const double w = s >= 1.0 ? PXFilterKernel(f, centre - double(k)) * 256.0
                                      : PXFilterKernel(f, (centre - double(k)) * s) * 256.0 * s;
            // Weights are rounded to whole 1/256 units. Taps that round to 0 are dropped, so they
            // neither cost time nor appear in the sum.
            const int32_t weight = int32_t(PXRound(w));
            if (weight == 0)
                continue;
            // Indexes outside the source are reflected about the edge pixels: -2 becomes 2, sw
            // becomes sw - 1 and sw + 1 becomes sw - 2. The clamp catches a reach wider than the
            // source itself.
            int64_t idx = k < 0 ? -k : k;
            if (idx >= sw)
                idx = 2 * int64_t(sw) - 1 - idx;
            idx = std::clamp<int64_t>(idx, 0, sw - 1);
            c.Index.push_back(int32_t(idx));
            c.Weight.push_back(weight);
            sum += weight;
        }
        c.AddSum(sum);
    }
    c.Finish();
}

// Our own point-sampling scalers (fast linear, bilinear, bicubic): pixel centres correspond,
// no widening, edges replicated, finer weights for the dedicated ones.
void BuildSampling(int32_t sw, int32_t dw, TResampleFilter f, TContribs& c)
{
    // Pixel centres are matched. For sw = 4, dw = 8 and bilinear, destination 0 has centre -0.25
    // and taps -1 and 0 with weights 1024 and 3072; the clamp turns -1 into 0, so the edge pixel
    // is repeated.
    const double ratio = double(sw) / dw;
    const bool cubic = f == rfBicubic;
    // Fast linear keeps the 1/256 steps of the convolution; bilinear and bicubic use 1/4096.
    const double unit = f == rfFastLinear ? 256.0 : 4096.0;
    const double r = cubic ? 2.0 : 1.0;
    c.Offset.reserve(size_t(dw) + 1);
    for (int32_t j = 0; j < dw; ++j) {
        c.Offset.push_back(int32_t(c.Index.size()));
        const double centre = (j + 0.5) * ratio - 0.5;
        // The +1 leaves out the tap at exactly distance r, whose kernel value is 0 anyway.
        const int64_t lo = int64_t(std::floor(centre - r)) + 1, hi = int64_t(std::floor(centre + r));
        int64_t sum = 0;
        for (int64_t k = lo; k <= hi; ++k) {
            const double x = centre - double(k);
            const double kv = cubic ? CatmullRom(x) : std::max(0.0, 1.0 - std::fabs(x));
            const int32_t weight = int32_t(PXRound(kv * unit));
            if (weight == 0)
                continue;
            c.Index.push_back(int32_t(std::clamp<int64_t>(k, 0, sw - 1)));
            c.Weight.push_back(weight);
            sum += weight;
        }
        // If no tap survived rounding, the nearest source pixel is taken with full weight, so no
        // destination sample is left with an empty list.
        if (c.Offset.back() == int32_t(c.Index.size())) {  // centre exactly between taps rounding to 0
            c.Index.push_back(int32_t(std::clamp<int64_t>(PXRound(centre), 0, sw - 1)));
            c.Weight.push_back(int32_t(unit));
            sum = int64_t(unit);
        }
        c.AddSum(sum);
    }
    c.Finish();
}

// Only the three point-sampling filters go to BuildSampling; every other filter, including nearest
// and the kernels of PXFilterKernel, uses the convolution.
void BuildContribs(int32_t sw, int32_t dw, TResampleFilter f, TContribs& c)
{
    if (f == rfFastLinear || f == rfBilinear || f == rfBicubic)
        BuildSampling(sw, dw, f, c);
    else
        BuildConvolution(sw, dw, f, c);
}

// Weighted mean: the sum divided by the weight sum, truncated toward zero, limited to 0..top.
// q is never an exact integer minus less than 1/|sum|, so the small bias only repairs the last
// bit of the product when the quotient is exact.
template <int32_t Top> inline int32_t Mean(int32_t acc, double inverse)
{
    // A negative or NaN quotient fails the test and gives 0, so negative lobes never wrap around.
    const double q = double(acc) * inverse;
    if (!(q > 0.0))
        return 0;
    // The quotient is truncated, not rounded. For a sum of 3 * 1000 with an inverse of 1/1000, a
    // product of 2.9999999999 is lifted by the bias to just over 3 and gives 3.
    const int32_t v = int32_t(q + 1e-7);
    return v > Top ? Top : v;
}

#if defined(__SSE2__)
// Mean<255> of four sums with one reciprocal, as four bytes in the low lane: negative quotients
// and those above 255 saturate exactly as the scalar form clamps them.
inline __m128i MeanBytes4(__m128i acc, double inverse)
{
    // Lanes 0 and 1 are converted directly; shuffle 0xEE moves lanes 2 and 3 down so that they are
    // converted as the high pair.
    const __m128d inv = _mm_set1_pd(inverse), bias = _mm_set1_pd(1e-7);
    const __m128d lo = _mm_add_pd(_mm_mul_pd(_mm_cvtepi32_pd(acc), inv), bias);
    const __m128d hi = _mm_add_pd(_mm_mul_pd(_mm_cvtepi32_pd(_mm_shuffle_epi32(acc, 0xEE)), inv), bias);
    // Truncating conversion, as in the scalar cast. The signed pack to 16 bits and then the
    // unsigned pack to 8 bits clamp each value to 0..255.
    const __m128i q = _mm_unpacklo_epi64(_mm_cvttpd_epi32(lo), _mm_cvttpd_epi32(hi));
    const __m128i w = _mm_packs_epi32(q, q);
    return _mm_packus_epi16(w, w);
}

// The horizontal pass of one row of 8-bit samples with 3 or 4 channels, two contributors at a
// time: each pixel widened to four 16-bit lanes, pairs of pixels interleaved so that one
// multiply-add gives w0 * p0 + w1 * p1 per channel. The integer sums are those of the plain loop.
template <int C>
void HorizontalRow8(const uint8_t* s, int32_t sw, std::vector<int16_t>& wide, const TContribs& ch, int32_t dw,
                    uint8_t* o)
{
    // Each pixel takes four int16 lanes, so one 64-bit load at 4 * idx reads exactly one pixel.
    // The 8 extra entries are slack past the last pixel.
    wide.resize(size_t(sw) * 4 + 8);
    int16_t* w16 = wide.data();
    for (int32_t x = 0; x < sw; ++x) {
        for (int c = 0; c < C; ++c)
            w16[4 * x + c] = s[size_t(x) * C + c];
        // With three channels the fourth lane is 0, so its sum stays 0 and the padding byte is
        // never used.
        if (C == 3)
            w16[4 * x + 3] = 0;
    }
    const int32_t* offs = ch.Offset.data();
    const int32_t* idx = ch.Index.data();
    const int32_t* wt = ch.Weight.data();
    const __m128i zero = _mm_setzero_si128();
    for (int32_t j = 0; j < dw; ++j) {
        __m128i acc = zero;
        int32_t k = offs[j];
        const int32_t k1 = offs[j + 1];
        for (; k + 1 < k1; k += 2) {
            const __m128i a = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(w16 + 4 * size_t(idx[k])));
            const __m128i b = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(w16 + 4 * size_t(idx[k + 1])));
            // Two 16-bit weights in one 32-bit lane. The interleaved samples a0 b0 a1 b1 … times
            // w0 w1 w0 w1 … give w0 * a + w1 * b per channel. Negative weights keep their
            // two's-complement bits, and madd reads them as signed.
            const uint32_t pair = uint32_t(uint16_t(wt[k])) | (uint32_t(uint16_t(wt[k + 1])) << 16);
            acc = _mm_add_epi32(acc, _mm_madd_epi16(_mm_unpacklo_epi16(a, b), _mm_set1_epi32(int32_t(pair))));
        }
        // An odd last tap is interleaved with zeros, so only its own weight counts.
        if (k < k1) {
            const __m128i a = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(w16 + 4 * size_t(idx[k])));
            acc = _mm_add_epi32(acc, _mm_madd_epi16(_mm_unpacklo_epi16(a, zero),
                                                    _mm_set1_epi32(int32_t(uint32_t(uint16_t(wt[k]))))));
        }
        const uint32_t px = uint32_t(_mm_cvtsi128_si32(MeanBytes4(acc, ch.Inverse[size_t(j)])));
        // Only C bytes are copied, so with three channels the fourth byte of the packed result
        // never spills into the next pixel or past the row.
        std::memcpy(o + size_t(j) * C, &px, C);
    }
}

// ---------------------------------------------------------------------------------------------
// Vertical pass of 8-bit samples: every destination row is summed over its taps in registers, a
// vector of samples at a time and two taps per multiply-add, then divided once. The integer
// sums are those of the plain loop (exact in 32 bits), and the division is MeanBytes4's, so the
// bytes are the same whichever width runs.

// Taps of one destination row: row pointers and the weights paired for the multiply-add (an odd
// last tap is paired with weight 0 on a row of zeros).
struct TVerticalTaps {
    // Two pointers per weight pair; an odd last tap repeats its row with weight 0.
    std::vector<const uint8_t*> Rows;
    std::vector<int32_t> Pairs;  // (w[k] & 0xFFFF) | w[k + 1] << 16
};

using TVerticalRowFn = void (*)(const TVerticalTaps& taps, size_t n, double inverse, uint8_t* out);

// Scalar version for columns from..n. The low half is sign-extended through int16 and the high
// half by the arithmetic shift, which gives back the signed weights packed in Pairs.
void VerticalTail8(const TVerticalTaps& taps, size_t from, size_t n, double inverse, uint8_t* out)
{
    for (size_t x = from; x < n; ++x) {
        int32_t acc = 0;
        for (size_t k = 0; k < taps.Pairs.size(); ++k) {
            const int32_t pair = taps.Pairs[k];
            acc += int32_t(int16_t(pair & 0xFFFF)) * taps.Rows[2 * k][x] + (pair >> 16) * taps.Rows[2 * k + 1][x];
        }
        out[x] = uint8_t(Mean<255>(acc, inverse));
    }
}

void VerticalRow8SSE2(const TVerticalTaps& taps, size_t n, double inverse, uint8_t* out)
{
    const __m128i zero = _mm_setzero_si128();
    const size_t pairs = taps.Pairs.size();
    const uint8_t* const* rows = taps.Rows.data();
    size_t x = 0;
    // Sixteen samples per step. Interleaving the bytes of the two tap rows and widening them to 16
    // bits gives p, q pairs, and each madd with the weight pair adds w0 * p + w1 * q to four
    // 32-bit sums: a0 holds samples 0..3, a1 4..7, a2 8..11 and a3 12..15.
    for (; x + 16 <= n; x += 16) {
        __m128i a0 = zero, a1 = zero, a2 = zero, a3 = zero;
        for (size_t k = 0; k < pairs; ++k) {
            const __m128i p = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[2 * k] + x));
            const __m128i q = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[2 * k + 1] + x));
            const __m128i w = _mm_set1_epi32(taps.Pairs[k]);
            const __m128i lo = _mm_unpacklo_epi8(p, q), hi = _mm_unpackhi_epi8(p, q);
            a0 = _mm_add_epi32(a0, _mm_madd_epi16(_mm_unpacklo_epi8(lo, zero), w));
            a1 = _mm_add_epi32(a1, _mm_madd_epi16(_mm_unpackhi_epi8(lo, zero), w));
            a2 = _mm_add_epi32(a2, _mm_madd_epi16(_mm_unpacklo_epi8(hi, zero), w));
            a3 = _mm_add_epi32(a3, _mm_madd_epi16(_mm_unpackhi_epi8(hi, zero), w));
        }
        // Each MeanBytes4 yields four bytes in sample order, so the four words laid end to end are
        // samples 0..15.
        const uint32_t b[4] = {uint32_t(_mm_cvtsi128_si32(MeanBytes4(a0, inverse))),
                               uint32_t(_mm_cvtsi128_si32(MeanBytes4(a1, inverse))),
                               uint32_t(_mm_cvtsi128_si32(MeanBytes4(a2, inverse))),
                               uint32_t(_mm_cvtsi128_si32(MeanBytes4(a3, inverse)))};
        std::memcpy(out + x, b, 16);
    }
    // Columns past the last full block of 16 (all of them when the row is shorter) go through the
    // scalar tail with the same arithmetic.
    VerticalTail8(taps, x, n, inverse, out);
}

// The same on 256-bit vectors. Unpacking and packing both work inside 128-bit lanes, so the
// samples come back in order. Only AVX2 is enabled, not FMA: the division's multiply and add
// must stay two roundings, as in MeanBytes4.
// Truncated quotients (sum * inverse + bias) of eight sums, as MeanBytes4 computes them.
__attribute__((target("avx2"), always_inline)) inline __m256i Quotients8(__m256i acc, __m256d inv, __m256d bias)
{
    // The low and high four 32-bit sums are converted, scaled and biased separately, then
    // truncated and put back as eight int32 lanes in their original order.
    const __m256d lo = _mm256_add_pd(_mm256_mul_pd(_mm256_cvtepi32_pd(_mm256_castsi256_si128(acc)), inv), bias);
    const __m256d hi = _mm256_add_pd(_mm256_mul_pd(_mm256_cvtepi32_pd(_mm256_extracti128_si256(acc, 1)), inv), bias);
    return _mm256_inserti128_si256(_mm256_castsi128_si256(_mm256_cvttpd_epi32(lo)), _mm256_cvttpd_epi32(hi), 1);
}

__attribute__((target("avx2"))) void VerticalRow8AVX2(const TVerticalTaps& taps, size_t n, double inverse,
                                                      uint8_t* out)
{
    const __m256i zero = _mm256_setzero_si256();
    const size_t pairs = taps.Pairs.size();
    const uint8_t* const* rows = taps.Rows.data();
    const __m256d inv = _mm256_set1_pd(inverse), bias = _mm256_set1_pd(1e-7);
    size_t x = 0;
    // Thirty-two samples per step. Because unpacking works per 128-bit lane, a0 holds samples 0..3
    // and 16..19, a1 4..7 and 20..23, a2 8..11 and 24..27, and a3 12..15 and 28..31.
    for (; x + 32 <= n; x += 32) {
        __m256i a0 = zero, a1 = zero, a2 = zero, a3 = zero;
        for (size_t k = 0; k < pairs; ++k) {
            const __m256i p = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows[2 * k] + x));
            const __m256i q = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows[2 * k + 1] + x));
            const __m256i w = _mm256_set1_epi32(taps.Pairs[k]);
            const __m256i lo = _mm256_unpacklo_epi8(p, q), hi = _mm256_unpackhi_epi8(p, q);
            a0 = _mm256_add_epi32(a0, _mm256_madd_epi16(_mm256_unpacklo_epi8(lo, zero), w));
            a1 = _mm256_add_epi32(a1, _mm256_madd_epi16(_mm256_unpackhi_epi8(lo, zero), w));
            a2 = _mm256_add_epi32(a2, _mm256_madd_epi16(_mm256_unpacklo_epi8(hi, zero), w));
            a3 = _mm256_add_epi32(a3, _mm256_madd_epi16(_mm256_unpackhi_epi8(hi, zero), w));
        }
        // Packing a0 with a1 per lane gives samples 0..7 and 16..23, and a2 with a3 gives 8..15
        // and 24..31; the final unsigned pack per lane then yields 0..15 and 16..31, clamped to
        // 0..255.
        const __m256i w01 = _mm256_packs_epi32(Quotients8(a0, inv, bias), Quotients8(a1, inv, bias));
        const __m256i w23 = _mm256_packs_epi32(Quotients8(a2, inv, bias), Quotients8(a3, inv, bias));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + x), _mm256_packus_epi16(w01, w23));
    }
    VerticalTail8(taps, x, n, inverse, out);
}

TVerticalRowFn VerticalRow8()
{
    const int32_t limit = vectorLimit.load(std::memory_order_relaxed);
    // A limit of 0 or of at least 256 bits allows AVX2 when the processor reports it; any smaller
    // positive limit, for example 128, keeps SSE2.
    if ((limit == 0 || limit >= 256) && __builtin_cpu_supports("avx2"))
        return &VerticalRow8AVX2;
    return &VerticalRow8SSE2;
}
#endif

// ---------------------------------------------------------------------------------------------
// Bands on worker threads

template <typename Fn> void RunBands(int32_t rows, int32_t bands, Fn fn)
{
    // The band count is clamped to 1..rows. Each band gets rows / bands rows and the last one also
    // takes the remainder: 10 rows in 3 bands give 0..2, 3..5 and 6..9.
    bands = std::max(1, std::min(bands, rows));
    if (bands <= 1) {
        fn(0, rows);
        return;
    }
    const int32_t per = rows / bands;
    std::vector<std::thread> threads;
    // One slot per band. A worker's exception is stored rather than thrown, since an exception
    // leaving a thread function would terminate the program.
    std::vector<std::exception_ptr> errors(static_cast<size_t>(bands));
    threads.reserve(size_t(bands));
    for (int32_t b = 0; b < bands; ++b) {
        const int32_t first = b * per;
        const int32_t last = b == bands - 1 ? rows : first + per;
        threads.emplace_back([&, b, first, last] {
            try {
                fn(first, last);
            } catch (...) {
                errors[size_t(b)] = std::current_exception();
            }
        });
    }
    // All threads are joined before anything is rethrown, because destroying a joinable
    // std::thread terminates. Then the first stored error, in band order, is rethrown.
    for (auto& t : threads)
        t.join();
    for (auto& e : errors)
        if (e)
            std::rethrow_exception(e);
}

int32_t BandsFor(const TPXResampleSource& src, int32_t requested)
{
    // An explicit request wins. Otherwise one band is used for sources whose rows may not be read
    // concurrently or whose area is below the threshold from the settings; else the smaller of the
    // configured limit and the core count, but at least 1.
    if (requested > 0)
        return requested;
    const auto& s = PXGlobalSettings();
    if (!src.ThreadSafe || int64_t(src.Width) * src.Height < s.ResampleThreadThreshold)
        return 1;
    return std::max(1, std::min(s.ResampleThreadLimit, s.ProcessorCores()));
}

template <typename T, int C>
void Convolve(const TPXResampleSource& src, const TPXResampleDest& dst, const TContribs& ch, const TContribs& cv,
              int32_t bands)
{
    constexpr int32_t top = sizeof(T) == 1 ? 255 : 65535;
    const int32_t sh = src.Height, dw = dst.Width, dh = dst.Height;
    // The work buffer is destination-wide but still source-tall: sh rows of dw * C samples.
    const size_t workRow = size_t(dw) * C;
    // Every sample is written by the horizontal pass: no need to clear it first.
    std::unique_ptr<T[]> work(new T[workRow * size_t(sh)]);

    // Horizontal pass, one band of source rows each. Contributors are consecutive source indexes
    // except where they are reflected at an edge; consecutive runs are read straight along the row.
    std::vector<uint8_t> straight(static_cast<size_t>(dw));
    // A column is marked straight when its contributor indexes rise by one each. Reflected indexes
    // at an edge, such as 1, 0, 1, break the run and use the indexed loop.
    for (int32_t j = 0; j < dw; ++j) {
        bool run = true;
        for (int32_t k = ch.Offset[size_t(j)] + 1; k < ch.Offset[size_t(j) + 1]; ++k)
            run = run && ch.Index[size_t(k)] == ch.Index[size_t(k) - 1] + 1;
        straight[size_t(j)] = run;
    }
    // The multiply-add path takes weights of 16 bits (every filter here gives them).
    const bool narrowWeights = std::all_of(ch.Weight.begin(), ch.Weight.end(),
                                           [](int32_t w) { return w >= -32768 && w <= 32767; });
    (void)narrowWeights;
    // Source rows are fetched from several threads only when the source says its rows may be read
    // so.
    RunBands(sh, src.ThreadSafe ? bands : 1, [&](int32_t first, int32_t last) {
        const int32_t* offs = ch.Offset.data();
        const int32_t* idx = ch.Index.data();
        const int32_t* wt = ch.Weight.data();
        for (int32_t y = first; y < last; ++y) {
            const T* s = reinterpret_cast<const T*>(src.Row(y));
            T* o = work.get() + workRow * size_t(y);
            // A missing source row leaves zero samples in the work buffer, which then blend into
            // the neighbouring destination rows.
            if (!s) {
                std::fill(o, o + workRow, T(0));
                continue;
            }
#if defined(__SSE2__)
            if constexpr (sizeof(T) == 1 && (C == 3 || C == 4)) {
                if (narrowWeights) {
                    // The widened copy is kept per thread and reused across rows and calls, so it
                    // is resized but not reallocated for each row.
                    thread_local std::vector<int16_t> wide;
                    HorizontalRow8<C>(reinterpret_cast<const uint8_t*>(s), src.Width, wide, ch, dw,
                                      reinterpret_cast<uint8_t*>(o));
                    continue;
                }
            }
#endif
            for (int32_t j = 0; j < dw; ++j) {
                int32_t acc[C] = {};
                const int32_t k0 = offs[j], k1 = offs[j + 1];
                // The straight case walks a pointer by C samples instead of looking up each index;
                // the sums are the same.
                if (straight[size_t(j)] && k1 > k0) {
                    const T* p = s + size_t(idx[k0]) * C;
                    for (int32_t k = k0; k < k1; ++k, p += C) {
                        const int32_t w = wt[k];
                        for (int c = 0; c < C; ++c)
                            acc[c] += w * int32_t(p[c]);
                    }
                } else {
                    for (int32_t k = k0; k < k1; ++k) {
                        const T* p = s + size_t(idx[k]) * C;
                        const int32_t w = wt[k];
                        for (int c = 0; c < C; ++c)
                            acc[c] += w * int32_t(p[c]);
                    }
                }
                const double inv = ch.Inverse[size_t(j)];
                for (int c = 0; c < C; ++c)
                    o[size_t(j) * C + c] = T(Mean<top>(acc[c], inv));
            }
        }
    });

    // Vertical pass. Every band writes its own destination rows, so the rows may run in bands as
    // well; the result is the same whatever the number of bands.
#if defined(__SSE2__)
    if constexpr (sizeof(T) == 1) {
        // The weights have to fit in 16 bits for the pair packing; otherwise the generic loop
        // below runs.
        const bool narrow = std::all_of(cv.Weight.begin(), cv.Weight.end(),
                                        [](int32_t w) { return w >= -32768 && w <= 32767; });
        if (narrow) {
            // The vector width is chosen once per call, so a change to the limit takes effect on
            // the next resample.
            const TVerticalRowFn rowFn = VerticalRow8();
            RunBands(dh, dst.ThreadSafe ? bands : 1, [&](int32_t first, int32_t last) {
                TVerticalTaps taps;
                for (int32_t i = first; i < last; ++i) {
                    auto* out = reinterpret_cast<uint8_t*>(dst.Row(i));
                    if (!out)
                        continue;
                    const int32_t k0 = cv.Offset[size_t(i)], k1 = cv.Offset[size_t(i) + 1];
                    taps.Rows.clear();
                    taps.Pairs.clear();
                    // Taps are taken two at a time. An odd last tap reuses its own row and gets
                    // weight 0 in the high half, so the pair adds nothing extra.
                    for (int32_t k = k0; k < k1; k += 2) {
                        const bool odd = k + 1 == k1;
                        const auto* r0 = reinterpret_cast<const uint8_t*>(work.get() + workRow * size_t(cv.Index[size_t(k)]));
                        const auto* r1 = odd ? r0 : reinterpret_cast<const uint8_t*>(work.get() + workRow * size_t(cv.Index[size_t(k) + 1]));
                        taps.Rows.push_back(r0);
                        taps.Rows.push_back(r1);
                        const int32_t w1 = odd ? 0 : cv.Weight[size_t(k) + 1];
                        taps.Pairs.push_back(int32_t(uint32_t(uint16_t(cv.Weight[size_t(k)])) | (uint32_t(w1) << 16)));
                    }
                    // The row length passed is dw * C bytes, all channels of a destination row at
                    // once.
                    rowFn(taps, workRow, cv.Inverse[size_t(i)], out);
                }
            });
            // The vector path has written every row, so the generic loop is skipped.
            return;
        }
    }
#endif
    // Generic vertical pass, used for 16-bit samples and for weights too wide to pair. Each band
    // keeps its own row of 32-bit sums.
    RunBands(dh, dst.ThreadSafe ? bands : 1, [&](int32_t first, int32_t last) {
        std::vector<int32_t> acc(workRow);
        for (int32_t i = first; i < last; ++i) {
            std::fill(acc.begin(), acc.end(), 0);
            int32_t* a = acc.data();
            for (int32_t k = cv.Offset[size_t(i)]; k < cv.Offset[size_t(i) + 1]; ++k) {
                const T* r = work.get() + workRow * size_t(cv.Index[size_t(k)]);
                const int32_t w = cv.Weight[size_t(k)];
                for (size_t x = 0; x < workRow; ++x)
                    a[x] += w * int32_t(r[x]);
            }
            // The destination row is fetched only after summing; a missing row just discards the
            // sums.
            T* out = reinterpret_cast<T*>(dst.Row(i));
            if (!out)
                continue;
            const double inv = cv.Inverse[size_t(i)];
            size_t x = 0;
#if defined(__SSE2__)
            if constexpr (sizeof(T) == 1) {
                // Four samples at a time through MeanBytes4, which gives the same bytes as
                // Mean<255>; the rest of the row goes through the scalar loop.
                for (; x + 4 <= workRow; x += 4) {
                    const __m128i acc4 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + x));
                    const uint32_t px = uint32_t(_mm_cvtsi128_si32(MeanBytes4(acc4, inv)));
                    std::memcpy(out + x, &px, 4);
                }
            }
#endif
            for (; x < workRow; ++x)
                out[x] = T(Mean<top>(a[x], inv));
        }
    });
}

// A 1x1 source needs no filter: its only pixel is copied to every destination pixel. A missing
// source row leaves the destination untouched.
template <typename T, int C> void FillSingle(const TPXResampleSource& src, const TPXResampleDest& dst)
{
    T px[C];
    const uint8_t* s = src.Row(0);
    if (!s)
        return;
    std::memcpy(px, s, sizeof(px));
    for (int32_t y = 0; y < dst.Height; ++y) {
        T* o = reinterpret_cast<T*>(dst.Row(y));
        if (!o)
            continue;
        for (int32_t x = 0; x < dst.Width; ++x)
            std::memcpy(o + size_t(x) * C, px, sizeof(px));
    }
}

template <typename T, int C> void ProjectTyped(const TPXResampleSource& src, const TPXResampleDest& dst, bool keepBlack)
{
    const int32_t sw = src.Width, sh = src.Height, dw = dst.Width, dh = dst.Height;
    // Destination k takes the source window from trunc((k - 1) * s / d) to trunc(k * s / d),
    // clamped to the source; k = 0 takes only index 0. With 8 source and 4 destination pixels,
    // destination 2 covers source 2..4.
    const auto window = [](int32_t k, int32_t s, int32_t d, int32_t& a, int32_t& b) {
        if (k == 0) {
            a = b = 0;
            return;
        }
        const double f = double(s) / d;
        a = std::clamp<int32_t>(int32_t(PXTrunc((k - 1) * f)), 0, s - 1);
        b = std::clamp<int32_t>(int32_t(PXTrunc(k * f)), 0, s - 1);
    };
    std::vector<int32_t> ca(static_cast<size_t>(dw)), cb(static_cast<size_t>(dw));
    for (int32_t k = 0; k < dw; ++k)
        window(k, sw, dw, ca[size_t(k)], cb[size_t(k)]);
    // Keeping black takes the minimum, so the running value starts at the type's largest value;
    // otherwise it takes the maximum and starts at 0.
    const T start = keepBlack ? std::numeric_limits<T>::max() : T(0);
    std::vector<T> acc(static_cast<size_t>(dw) * C);
    for (int32_t j = 0; j < dh; ++j) {
        int32_t ra, rb;
        window(j, sh, dh, ra, rb);
        std::fill(acc.begin(), acc.end(), start);
        for (int32_t r = ra; r <= rb; ++r) {
            const T* s = reinterpret_cast<const T*>(src.Row(r));
            if (!s)
                continue;
            for (int32_t k = 0; k < dw; ++k)
                for (int32_t x = ca[size_t(k)]; x <= cb[size_t(k)]; ++x)
                    for (int c = 0; c < C; ++c) {
                        T& a = acc[size_t(k) * C + c];
                        const T v = s[size_t(x) * C + c];
                        a = keepBlack ? std::min(a, v) : std::max(a, v);
                    }
        }
        // The whole projected row of dw * C samples is copied at once.
        if (T* o = reinterpret_cast<T*>(dst.Row(j)))
            std::memcpy(o, acc.data(), acc.size() * sizeof(T));
    }
}

// Row sources over bitmaps.
bool RowsThreadSafe(TPXBitmap* b) { return b->Location() != pxFile && !b->IsVirtual(); }

// The row callback keeps the bitmap pointer, so the bitmap must outlive the source.
TPXResampleSource NativeSource(TPXBitmap* b, int32_t channels, int32_t bytes)
{
    TPXResampleSource s;
    s.Row = [b](int32_t y) -> const uint8_t* { return b->Scanline(y); };
    s.Width = b->Width();
    s.Height = b->Height();
    s.Channels = channels;
    s.BytesPerSample = bytes;
    s.ThreadSafe = RowsThreadSafe(b);
    return s;
}

TPXResampleDest NativeDest(TPXBitmap* b)
{
    TPXResampleDest d;
    d.Row = [b](int32_t y) { return b->Scanline(y); };
    d.Width = b->Width();
    d.Height = b->Height();
    d.ThreadSafe = RowsThreadSafe(b);
    return d;
}

// Any format read as px24RGB, one row at a time into a buffer of the calling thread.
TPXResampleSource Source24(TPXBitmap* b)
{
    TPXResampleSource s;
    s.Width = b->Width();
    s.Height = b->Height();
    s.Channels = 3;
    s.BytesPerSample = 1;
    s.ThreadSafe = RowsThreadSafe(b);
    // px24RGB rows are handed over as they are stored; every other format is converted.
    if (b->PixelFormat() == px24RGB) {
        s.Row = [b](int32_t y) -> const uint8_t* { return b->Scanline(y); };
        return s;
    }
    // Other formats are converted row by row through PXMakeRowTo24, without the display
    // adjustments.
    TPXRowTo24 convert = PXMakeRowTo24(*b);
    s.Row = [b, convert](int32_t y) -> const uint8_t* {
        // The buffer belongs to the calling thread and is shared by every such source on it; a
        // returned row stays valid until that thread asks for another row, which the passes here
        // do only after they have read it.
        thread_local std::vector<uint8_t> buffer;
        buffer.resize(size_t(b->Width()) * 3);
        convert(y, buffer.data());
        return buffer.data();
    };
    return s;
}

// A 1-bit bitmap read as 8-bit 0/255.
TPXResampleSource Source1BitAs8(TPXBitmap* b)
{
    TPXResampleSource s;
    s.Width = b->Width();
    s.Height = b->Height();
    s.Channels = 1;
    s.BytesPerSample = 1;
    s.ThreadSafe = RowsThreadSafe(b);
    // Bits are read most significant first: pixel 10 is bit 0x20 of byte 1. A set bit becomes 255
    // and a clear one 0.
    s.Row = [b](int32_t y) -> const uint8_t* {
        thread_local std::vector<uint8_t> buffer;
        const int32_t w = b->Width();
        buffer.resize(size_t(w));
        const uint8_t* r = b->Scanline(y);
        if (!r)
            return nullptr;
        for (int32_t x = 0; x < w; ++x)
            buffer[size_t(x)] = (r[x >> 3] & (0x80 >> (x & 7))) ? 255 : 0;
        return buffer.data();
    };
    return s;
}

// Native resampling needs the same format on both sides and a format from the list.
bool NativePair(TPXPixelFormat s, TPXPixelFormat d, std::initializer_list<TPXPixelFormat> formats)
{
    if (s != d)
        return false;
    return std::find(formats.begin(), formats.end(), s) != formats.end();
}

// The bitmap is reallocated at its own size; callers check the format afterwards and stop if it
// did not change.
void EnsureFormat(TPXBitmap* dest, TPXPixelFormat f)
{
    if (dest->PixelFormat() != f)
        dest->Allocate(dest->Width(), dest->Height(), f);
}

}  // namespace

// ---------------------------------------------------------------------------------------------

double PXFilterKernel(TResampleFilter filter, double x)
{
    const double ax = std::fabs(x);
    switch (filter) {
    // Triangle and linear share the tent kernel: 1 at 0, falling to 0 at distance 1.
    case rfTriangle:
    case rfLinear:
        return ax < 1.0 ? 1.0 - ax : 0.0;
    case rfHermite:
        return ax < 1.0 ? (2.0 * ax - 3.0) * ax * ax + 1.0 : 0.0;
    // The two pieces meet at 0.5, where both give 0.5; the peak at 0 is 0.75.
    case rfBell:
        if (ax < 0.5)
            return 0.75 - x * x;
        if (ax < 1.5)
            return 0.5 * (ax - 1.5) * (ax - 1.5);
        return 0.0;
    // Cubic B-spline: 2/3 at 0, 1/6 at 1, 0 from 2.
    case rfBSpline:
        if (ax < 1.0)
            return ax * ax * ax / 2.0 - x * x + 2.0 / 3.0;
        if (ax < 2.0)
            return (2.0 - ax) * (2.0 - ax) * (2.0 - ax) / 6.0;
        return 0.0;
    case rfLanczos3:
        return ax < 3.0 ? Sinc(x) * Sinc(x / 3.0) : 0.0;
    // Mitchell-Netravali with B = C = 1/3: 16/18 at 0, 0 from 2.
    case rfMitchell:
        if (ax < 1.0)
            return (7.0 * ax * ax * ax - 12.0 * x * x + 16.0 / 3.0) / 6.0;
        if (ax < 2.0)
            return (-7.0 / 3.0 * ax * ax * ax + 12.0 * x * x - 20.0 * ax + 32.0 / 3.0) / 6.0;
        return 0.0;
    // A half-open box, so a point exactly between two pixels gets only one of them.
    case rfNearest:
        return (x > -0.5 && x <= 0.5) ? 1.0 : 0.0;
    default:
        return ax < 1.0 ? 1.0 - ax : 0.0;
    }
}

// The radius beyond which PXFilterKernel gives 0; BuildConvolution searches this far, widened when
// shrinking. Triangle, linear, Hermite, nearest and the default all use 1.
double PXFilterSupport(TResampleFilter filter)
{
    switch (filter) {
    case rfBell: return 1.5;
    case rfBSpline:
    case rfMitchell: return 2.0;
    case rfLanczos3: return 3.0;
    default: return 1.0;
    }
}

// Relaxed store; it is read once per Convolve call when the 8-bit vertical routine is chosen.
void PXSetResampleVectorLimit(int32_t bits) { vectorLimit.store(bits, std::memory_order_relaxed); }

void PXResampleRows(const TPXResampleSource& source, const TPXResampleDest& dest, TResampleFilter filter,
                    int32_t bands)
{
    // Any empty side makes the call a no-op.
    if (source.Width <= 0 || source.Height <= 0 || dest.Width <= 0 || dest.Height <= 0)
        return;
    // Channels * 10 + bytes per sample: 11 one 8-bit channel, 12 one 16-bit, 31 three 8-bit, 32
    // three 16-bit, 41 four 8-bit. Any other pair is left undrawn.
    const int32_t key = source.Channels * 10 + source.BytesPerSample;
    // A 1x1 source is filled before the filter is even looked at.
    if (source.Width == 1 && source.Height == 1) {
        switch (key) {
        case 11: FillSingle<uint8_t, 1>(source, dest); break;
        case 12: FillSingle<uint16_t, 1>(source, dest); break;
        case 31: FillSingle<uint8_t, 3>(source, dest); break;
        case 32: FillSingle<uint16_t, 3>(source, dest); break;
        case 41: FillSingle<uint8_t, 4>(source, dest); break;
        default: break;
        }
        return;
    }
    filter = WithoutCodecFilter(filter);
    if (filter == rfProjectBW || filter == rfProjectWB) {
        PXProjectRows(source, dest, filter == rfProjectBW);
        return;
    }
    // Horizontal and vertical lists are built separately, since width and height scale
    // independently.
    TContribs ch, cv;
    BuildContribs(source.Width, dest.Width, filter, ch);
    BuildContribs(source.Height, dest.Height, filter, cv);
    const int32_t n = BandsFor(source, bands);
    switch (key) {
    case 11: Convolve<uint8_t, 1>(source, dest, ch, cv, n); break;
    case 12: Convolve<uint16_t, 1>(source, dest, ch, cv, n); break;
    case 31: Convolve<uint8_t, 3>(source, dest, ch, cv, n); break;
    case 32: Convolve<uint16_t, 3>(source, dest, ch, cv, n); break;
    case 41: Convolve<uint8_t, 4>(source, dest, ch, cv, n); break;
    default: break;
    }
}

void PXProjectRows(const TPXResampleSource& source, const TPXResampleDest& dest, bool keepBlack)
{
    if (source.Width <= 0 || source.Height <= 0 || dest.Width <= 0 || dest.Height <= 0)
        return;
    switch (source.Channels * 10 + source.BytesPerSample) {
    case 11: ProjectTyped<uint8_t, 1>(source, dest, keepBlack); break;
    case 12: ProjectTyped<uint16_t, 1>(source, dest, keepBlack); break;
    case 31: ProjectTyped<uint8_t, 3>(source, dest, keepBlack); break;
    case 32: ProjectTyped<uint16_t, 3>(source, dest, keepBlack); break;
    case 41: ProjectTyped<uint8_t, 4>(source, dest, keepBlack); break;
    default: break;
    }
}

// Routes a bitmap resample: 1-bit sources go to the 1-bit path; bilinear and bicubic run natively
// on same-format pairs of the listed formats; 8- and 16-bit gray pairs run natively with any
// filter; everything else is converted to px24RGB into a px24RGB destination.
void _ResampleEx(TPXBitmap* source, TPXBitmap* dest, TResampleFilter filter)
{
    if (!source || !dest || source->Width() <= 0 || source->Height() <= 0 || dest->Width() <= 0 ||
        dest->Height() <= 0)
        return;
    if (source->PixelFormat() == px1g) {
        _Resample1BitEx(source, dest, filter);
        return;
    }
    filter = WithoutCodecFilter(filter);
    const TPXPixelFormat sf = source->PixelFormat(), df = dest->PixelFormat();
    // Bilinear or bicubic between unlike formats falls back to the default filter from the
    // settings. When that is also bilinear, bicubic or none, fast linear is used.
    if (filter == rfBilinear || filter == rfBicubic) {
        if (NativePair(sf, df, {px8g, px24RGB, px32RGB, px16g, pxRGB48})) {
            const int32_t ch = PixelFormatChannels(sf) == 4 ? 4 : PixelFormatChannels(sf);
            // 16-bit gray and 48-bit RGB have 2 bytes per sample; the others have 1.
            const int32_t bytes = (sf == px16g || sf == pxRGB48) ? 2 : 1;
            PXResampleRows(NativeSource(source, ch, bytes), NativeDest(dest), filter);
            return;
        }
        filter = WithoutCodecFilter(PXGlobalSettings().DefaultResampleFilter);
        if (filter == rfBilinear || filter == rfBicubic || filter == rfNone)
            filter = rfFastLinear;
    }
    // Gray to the same gray format runs natively with any filter, including the projections.
    if (NativePair(sf, df, {px8g, px16g})) {
        const int32_t bytes = sf == px16g ? 2 : 1;
        PXResampleRows(NativeSource(source, 1, bytes), NativeDest(dest), filter);
        return;
    }
    // Every other pairing writes px24RGB, reallocating the destination if needed, and reads the
    // source through a row-by-row conversion.
    EnsureFormat(dest, px24RGB);
    if (dest->PixelFormat() != px24RGB)
        return;
    PXResampleRows(Source24(source), NativeDest(dest), filter);
}

void _Resample1BitEx(TPXBitmap* source, TPXBitmap* dest, TResampleFilter filter)
{
    if (!source || !dest || source->Width() <= 0 || source->Height() <= 0 || dest->Width() <= 0 ||
        dest->Height() <= 0)
        return;
    PXResample1BitRows(Source1BitAs8(source), dest, filter);
}

// The source is resampled into a temporary 8-bit gray image of the destination's size. A
// projection filter then thresholds it back to 1-bit; any other filter spreads it into the three
// channels of px24RGB.
void PXResample1BitRows(const TPXResampleSource& s, TPXBitmap* dest, TResampleFilter filter)
{
    if (!dest || s.Width <= 0 || s.Height <= 0 || dest->Width() <= 0 || dest->Height() <= 0)
        return;
    filter = WithoutCodecFilter(filter);
    const int32_t dw = dest->Width(), dh = dest->Height();
    std::vector<uint8_t> gray(static_cast<size_t>(dw) * size_t(dh));
    TPXResampleDest g;
    g.Width = dw;
    g.Height = dh;
    // The callback refers to the local buffer, which outlives the PXResampleRows call below.
    g.Row = [&](int32_t y) { return gray.data() + size_t(y) * size_t(dw); };
    const bool project = filter == rfProjectBW || filter == rfProjectWB;
    if (filter == rfBilinear || filter == rfBicubic)
        filter = rfFastLinear;  // the 1-bit scaler is a linear one
    // Projection filters pass through PXResampleRows, which sends them to PXProjectRows;
    // rfProjectBW keeps the minimum, so any black pixel in a window survives.
    PXResampleRows(s, g, filter);
    if (project) {
        EnsureFormat(dest, px1g);
        if (dest->PixelFormat() != px1g)
            return;
        for (int32_t y = 0; y < dh; ++y) {
            uint8_t* o = dest->Scanline(y);
            if (!o)
                continue;
            // Each row is cleared before bits are set; a gray value of 128 or more becomes a set
            // bit, so 127 stays clear.
            std::memset(o, 0, size_t((dw + 7) / 8));
            const uint8_t* v = gray.data() + size_t(y) * size_t(dw);
            for (int32_t x = 0; x < dw; ++x)
                if (v[x] >= 128)
                    o[x >> 3] |= uint8_t(0x80 >> (x & 7));
        }
        return;
    }
    EnsureFormat(dest, px24RGB);
    if (dest->PixelFormat() != px24RGB)
        return;
    for (int32_t y = 0; y < dh; ++y) {
        uint8_t* o = dest->Scanline(y);
        if (!o)
            continue;
        const uint8_t* v = gray.data() + size_t(y) * size_t(dw);
        for (int32_t x = 0; x < dw; ++x)
            o[3 * x] = o[3 * x + 1] = o[3 * x + 2] = v[x];
    }
}

// ---------------------------------------------------------------------------------------------
// Gaussian blur

namespace {

// Builds a normalised kernel over distances -100..100 in 1/65536 units, then trims it to the
// farthest nonzero weight. For sigma = 1 the centre is about 26145, distance 4 still rounds to 9
// and distance 5 to 0, so 9 taps remain.
std::vector<int32_t> GaussianWeights(double sigma)
{
    std::vector<double> w(201);
    double sum = 0;
    for (int d = -100; d <= 100; ++d) {
        w[size_t(d + 100)] = std::exp(-double(d) * d / (2.0 * sigma * sigma));
        sum += w[size_t(d + 100)];
    }
    std::vector<int32_t> iw(201);
    int reach = 0;
    for (int d = -100; d <= 100; ++d) {
        iw[size_t(d + 100)] = int32_t(PXRound(w[size_t(d + 100)] / sum * 65536.0));
        if (iw[size_t(d + 100)] != 0)
            reach = std::max(reach, std::abs(d));
    }
    // Returns 2 * reach + 1 weights, centred on the middle entry.
    return std::vector<int32_t>(iw.begin() + (100 - reach), iw.begin() + (101 + reach));
}

// One pass over `count` lines of `length` samples; sample i of line l at base + l*lineStep + i*step.
void BlurLines(uint8_t* base, int32_t count, int64_t lineStep, int32_t length, int64_t step,
               const std::vector<int32_t>& w)
{
    const int32_t reach = int32_t(w.size() / 2);
    // Each line is copied before it is overwritten in place, so every tap reads original samples
    // and not blurred ones.
    std::vector<uint8_t> line(static_cast<size_t>(length));
    for (int32_t l = 0; l < count; ++l) {
        uint8_t* p = base + lineStep * l;
        for (int32_t i = 0; i < length; ++i)
            line[size_t(i)] = p[step * i];
        for (int32_t i = 0; i < length; ++i) {
            int64_t acc = 0;
            for (int32_t d = -reach; d <= reach; ++d) {
                // Positions past either end are clamped, which repeats the edge samples.
                const int32_t k = std::clamp(i + d, 0, length - 1);
                acc += int64_t(w[size_t(d + reach)]) * line[size_t(k)];
            }
            // The sum is in 1/65536 units: adding 32768 before the shift rounds to nearest, and
            // ClampByte absorbs any overshoot from the rounded weights.
            p[step * i] = ClampByte(int((acc + 32768) >> 16));
        }
    }
}

}  // namespace

// The first pass blurs each row (step 1, next row at stride); the second blurs each column (step
// stride, next column at 1 byte).
void PXGaussianBlur8(uint8_t* plane, int32_t width, int32_t height, int64_t stride, double sigma)
{
    if (!plane || width <= 0 || height <= 0 || sigma <= 0)
        return;
    const std::vector<int32_t> w = GaussianWeights(sigma);
    BlurLines(plane, height, stride, width, 1, w);
    BlurLines(plane, width, 1, height, stride, w);
}

void PXGaussianBlur24(TPXBitmap* bitmap, double sigma)
{
    if (!bitmap || bitmap->PixelFormat() != px24RGB || bitmap->Width() <= 0 || bitmap->Height() <= 0 || sigma <= 0)
        return;
    const int32_t w = bitmap->Width(), h = bitmap->Height();
    // Rows of a bitmap need not be contiguous: work on a packed copy.
    std::vector<uint8_t> plane(static_cast<size_t>(w) * 3 * size_t(h));
    // Missing rows stay zero in the packed copy and are skipped again when it is written back.
    for (int32_t y = 0; y < h; ++y)
        if (const uint8_t* r = bitmap->Scanline(y))
            std::memcpy(plane.data() + size_t(y) * size_t(w) * 3, r, size_t(w) * 3);
    const std::vector<int32_t> weights = GaussianWeights(sigma);
    // The channels are blurred separately: offset c, sample step 3, a row step of 3 * w in the
    // horizontal pass and a column step of 3 in the vertical one.
    for (int c = 0; c < 3; ++c) {
        BlurLines(plane.data() + c, h, int64_t(w) * 3, w, 3, weights);
        BlurLines(plane.data() + c, w, 3, h, int64_t(w) * 3, weights);
    }
    for (int32_t y = 0; y < h; ++y)
        if (uint8_t* r = bitmap->Scanline(y))
            std::memcpy(r, plane.data() + size_t(y) * size_t(w) * 3, size_t(w) * 3);
}

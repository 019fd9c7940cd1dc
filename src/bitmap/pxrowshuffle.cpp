#include "bitmap/pxrowshuffle.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__GNUC__) && defined(__x86_64__)
#include <immintrin.h>
#define PX_ROW_SHUFFLE_VECTORS 1
#endif

namespace {

std::atomic<int32_t> vectorLimit{0};

// ---------------------------------------------------------------------------------------------
// Plain loops: the reference every vector form must match, and the edges of every row.
void SwapPlain(const uint8_t* s, uint8_t* d, int64_t from, int64_t to)
{
    for (int64_t x = from; x < to; ++x) {
        const uint8_t t = s[3 * x];
        d[3 * x + 1] = s[3 * x + 1];
        d[3 * x] = s[3 * x + 2];
        d[3 * x + 2] = t;
    }
}

// Pixel x of d from sample x of each of `n` planes of `e`-byte samples.
void InterleavePlain(uint8_t* d, const uint8_t* const* planes, int n, int e, int64_t from, int64_t to)
{
    for (int64_t x = from; x < to; ++x)
        for (int k = 0; k < n; ++k)
            for (int t = 0; t < e; ++t)
                d[(x * n + k) * e + t] = planes[k][x * e + t];
}

#ifdef PX_ROW_SHUFFLE_VECTORS
enum Level : int { lvPlain, lv128, lv256 };

Level Pick()
{
    static const bool ssse3 = __builtin_cpu_supports("ssse3");
    static const bool avx2 = __builtin_cpu_supports("avx2");
    const int32_t limit = vectorLimit.load(std::memory_order_relaxed);
    if (avx2 && (limit == 0 || limit >= 256))
        return lv256;
    if (ssse3 && (limit == 0 || limit >= 128))
        return lv128;
    return lvPlain;
}

// --- the red/blue exchange --------------------------------------------------------------------
// Output byte q of a pixel row takes input byte q + 2, q or q - 2 by its place in its pixel. Three
// loads shifted by those amounts and three constant masks make every output vector with logic
// operations only (no shuffle port). The mask pattern repeats every three vectors.
template <int W> constexpr std::array<std::array<uint8_t, W>, 9> SwapMasks()
{
    std::array<std::array<uint8_t, W>, 9> m{};
    for (int j = 0; j < 3; ++j)
        for (int b = 0; b < W; ++b) {
            const int phase = (j * W + b) % 3;  // 0: takes q + 2, 1: q, 2: q - 2
            for (int k = 0; k < 3; ++k)
                m[size_t(3 * j + k)][size_t(b)] = phase == k ? 0xFF : 0x00;
        }
    return m;
}
constexpr auto kSwap128 = SwapMasks<16>();
constexpr auto kSwap256 = SwapMasks<32>();

// Blocks of 16 (or 32) pixels from pixel x on while one more pixel stays in the row (the q + 2
// load of the block's last vector reads two bytes past it). All loads of a block come before its
// stores, so s may equal d.
int64_t Swap128(const uint8_t* s, uint8_t* d, int64_t x, int64_t pixels)
{
    __m128i m[9];
    #pragma GCC unroll 9
    for (int i = 0; i < 9; ++i)
        m[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kSwap128[size_t(i)].data()));
    for (; x + 17 <= pixels; x += 16) {
        const uint8_t* in = s + 3 * x;
        __m128i out[3];
        #pragma GCC unroll 9
        for (int j = 0; j < 3; ++j) {
            const __m128i up = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16 * j + 2));
            const __m128i same = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16 * j));
            // The first vector's q - 2 bytes all lie in the block: a shift, not a load that would
            // meet the previous block's stores (in place, that load waits for them).
            const __m128i down = j == 0 ? _mm_slli_si128(same, 2)
                                        : _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16 * j - 2));
            out[j] = _mm_or_si128(_mm_or_si128(_mm_and_si128(up, m[3 * j]), _mm_and_si128(same, m[3 * j + 1])),
                                  _mm_and_si128(down, m[3 * j + 2]));
        }
        auto* o = reinterpret_cast<__m128i*>(d + 3 * x);
        #pragma GCC unroll 9
        for (int j = 0; j < 3; ++j)
            _mm_storeu_si128(o + j, out[j]);
    }
    return x;
}

__attribute__((target("avx2"))) int64_t Swap256(const uint8_t* s, uint8_t* d, int64_t x, int64_t pixels)
{
    __m256i m[9];
    #pragma GCC unroll 9
    for (int i = 0; i < 9; ++i)
        m[i] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kSwap256[size_t(i)].data()));
    for (; x + 33 <= pixels; x += 32) {
        const uint8_t* in = s + 3 * x;
        __m256i out[3];
        #pragma GCC unroll 9
        for (int j = 0; j < 3; ++j) {
            const __m256i up = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + 32 * j + 2));
            const __m256i same = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + 32 * j));
            const __m256i down =
                j == 0 ? _mm256_alignr_epi8(same, _mm256_permute2x128_si256(same, same, 0x08), 14)
                       : _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + 32 * j - 2));
            out[j] = _mm256_or_si256(
                _mm256_or_si256(_mm256_and_si256(up, m[3 * j]), _mm256_and_si256(same, m[3 * j + 1])),
                _mm256_and_si256(down, m[3 * j + 2]));
        }
        auto* o = reinterpret_cast<__m256i*>(d + 3 * x);
        #pragma GCC unroll 9
        for (int j = 0; j < 3; ++j)
            _mm256_storeu_si256(o + j, out[j]);
    }
    return x;
}

// --- interleaving plane rows ------------------------------------------------------------------
// A block is 16 (128-bit) or 32 (256-bit) bytes of every plane and gives n output vectors. Each
// output byte takes one byte of one plane; within a 16-byte lane every byte comes from the same
// 16-byte half of the plane block (the lanes fall on pixel edges that are 16-byte plane edges),
// so per-lane byte shuffles of the halves suffice. Output vector j of the 256-bit form reads the
// low half in both lanes (kLow), the block as loaded (kBoth) or the high half in both lanes
// (kHigh); the mask builder checks that this holds.
enum Source : int { kLow, kBoth, kHigh };

template <int W, int N, int E> struct PlaneMasks {
    std::array<std::array<std::array<int8_t, W>, N>, N> mask{};  // [output vector][plane]
    std::array<Source, N> source{};
};

template <int W, int N, int E> constexpr PlaneMasks<W, N, E> BuildPlaneMasks()
{
    PlaneMasks<W, N, E> r{};
    for (int j = 0; j < N; ++j) {
        int half[2] = {-1, -1};
        for (int b = 0; b < W; ++b) {
            const int q = j * W + b;
            const int pixel = q / (N * E), plane = (q % (N * E)) / E, byte = q % E;
            const int index = pixel * E + byte;  // byte of the plane block
            int& h = half[b / 16];
            if (h < 0)
                h = index / 16;
            else if (h != index / 16)
                throw "lane reads two halves";  // a compile-time error: the tables are constants
            for (int k = 0; k < N; ++k)
                r.mask[size_t(j)][size_t(k)][size_t(b)] = int8_t(k == plane ? index % 16 : -128);
        }
        if (W == 16)
            r.source[size_t(j)] = kBoth;
        else
            r.source[size_t(j)] = half[0] == half[1] ? (half[0] == 0 ? kLow : kHigh) : kBoth;
    }
    return r;
}

template <int N, int E>
__attribute__((target("ssse3"))) int64_t Interleave128(uint8_t* d, const uint8_t* const* planes, int64_t x, int64_t pixels)
{
    static constexpr auto kMasks = BuildPlaneMasks<16, N, E>();
    constexpr int kBlock = 16 / E;  // pixels
    __m128i m[N][N];
    #pragma GCC unroll 9
    for (int j = 0; j < N; ++j)
        #pragma GCC unroll 9
        for (int k = 0; k < N; ++k)
            m[j][k] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kMasks.mask[size_t(j)][size_t(k)].data()));
    for (; x + kBlock <= pixels; x += kBlock) {
        __m128i v[N];
        #pragma GCC unroll 9
        for (int k = 0; k < N; ++k)
            v[k] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(planes[k] + x * E));
        auto* o = reinterpret_cast<__m128i*>(d + x * N * E);
        #pragma GCC unroll 9
        for (int j = 0; j < N; ++j) {
            __m128i acc = _mm_shuffle_epi8(v[0], m[j][0]);
            #pragma GCC unroll 9
            for (int k = 1; k < N; ++k)
                acc = _mm_or_si128(acc, _mm_shuffle_epi8(v[k], m[j][k]));
            _mm_storeu_si128(o + j, acc);
        }
    }
    return x;
}

template <int N, int E>
__attribute__((target("avx2"))) int64_t Interleave256(uint8_t* d, const uint8_t* const* planes, int64_t x, int64_t pixels)
{
    static constexpr auto kMasks = BuildPlaneMasks<32, N, E>();
    constexpr int kBlock = 32 / E;  // pixels
    __m256i m[N][N];
    #pragma GCC unroll 9
    for (int j = 0; j < N; ++j)
        #pragma GCC unroll 9
        for (int k = 0; k < N; ++k)
            m[j][k] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kMasks.mask[size_t(j)][size_t(k)].data()));
    for (; x + kBlock <= pixels; x += kBlock) {
        __m256i both[N], low[N], high[N];
        #pragma GCC unroll 9
        for (int k = 0; k < N; ++k) {
            const uint8_t* p = planes[k] + x * E;
            both[k] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
            low[k] = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
            high[k] = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16)));
        }
        auto* o = reinterpret_cast<__m256i*>(d + x * N * E);
        #pragma GCC unroll 9
        for (int j = 0; j < N; ++j) {
            const __m256i* v = kMasks.source[size_t(j)] == kLow ? low : kMasks.source[size_t(j)] == kHigh ? high : both;
            __m256i acc = _mm256_shuffle_epi8(v[0], m[j][0]);
            #pragma GCC unroll 9
            for (int k = 1; k < N; ++k)
                acc = _mm256_or_si256(acc, _mm256_shuffle_epi8(v[k], m[j][k]));
            _mm256_storeu_si256(o + j, acc);
        }
    }
    return x;
}

// --- pixels into planes -----------------------------------------------------------------------
// 16 pixels of 3 bytes (three vectors) a step: plane c's 16 bytes gather from each pixel vector v
// by the shuffle kToPlanes.masks[c][v], whose -1 bytes leave room for the other two.
struct ToPlaneMasks {
    int8_t masks[3][3][16];
    constexpr ToPlaneMasks() : masks()
    {
        for (int v = 0; v < 3; ++v)
            for (int c = 0; c < 3; ++c)
                for (int j = 0; j < 16; ++j) {
                    const int from = 3 * j + c - 16 * v;
                    masks[c][v][j] = int8_t(from >= 0 && from < 16 ? from : -1);
                }
    }
};
constexpr ToPlaneMasks kToPlanes;

__attribute__((target("ssse3"))) int64_t Deinterleave128(const uint8_t* s, uint8_t* const* planes, int64_t x,
                                                         int64_t pixels)
{
    __m128i m[3][3];
    for (int c = 0; c < 3; ++c)
        for (int v = 0; v < 3; ++v)
            m[c][v] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kToPlanes.masks[c][v]));
    for (; x + 16 <= pixels; x += 16) {
        __m128i in[3];
        for (int v = 0; v < 3; ++v)
            in[v] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 3 * x + 16 * v));
        for (int c = 0; c < 3; ++c) {
            const __m128i out = _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(in[0], m[c][0]), _mm_shuffle_epi8(in[1], m[c][1])),
                                             _mm_shuffle_epi8(in[2], m[c][2]));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(planes[c] + x), out);
        }
    }
    return x;
}

// 64 pixels a step: each plane's 64 bytes are picked from the 192 by two byte permutes.
__attribute__((target("avx512f,avx512bw,avx512vbmi"))) int64_t Deinterleave512(const uint8_t* s,
                                                                               uint8_t* const* planes, int64_t pixels)
{
    __m512i fromLow[3], fromHigh[3];
    uint64_t high[3] = {};
    for (int c = 0; c < 3; ++c) {
        alignas(64) int8_t lo[64], hi[64];
        for (int j = 0; j < 64; ++j) {
            const int from = 3 * j + c;
            lo[j] = int8_t(from & 127);
            hi[j] = int8_t(from & 63);
            high[c] |= uint64_t(from >= 128) << j;
        }
        fromLow[c] = _mm512_load_si512(lo);
        fromHigh[c] = _mm512_load_si512(hi);
    }
    int64_t x = 0;
    for (; x + 64 <= pixels; x += 64) {
        const uint8_t* p = s + 3 * x;
        const __m512i v0 = _mm512_loadu_si512(p), v1 = _mm512_loadu_si512(p + 64), v2 = _mm512_loadu_si512(p + 128);
        for (int c = 0; c < 3; ++c)
            _mm512_storeu_si512(planes[c] + x, _mm512_mask_permutexvar_epi8(_mm512_permutex2var_epi8(v0, fromLow[c], v1),
                                                                            high[c], fromHigh[c], v2));
    }
    return x;
}

// 64 pixels a step: each output vector's 64 bytes are picked from the first two planes by one
// two-source byte permute and from the third by a masked one. With `stream`, d must be on a
// 64-byte boundary and the stores bypass the caches.
__attribute__((target("avx512f,avx512bw,avx512vbmi"))) int64_t Interleave512(uint8_t* d, const uint8_t* const* planes,
                                                                             int64_t pixels, bool stream)
{
    __m512i fromTwo[3], fromThird[3];
    uint64_t third[3] = {};
    for (int v = 0; v < 3; ++v) {
        alignas(64) int8_t two[64], one[64];
        for (int j = 0; j < 64; ++j) {
            const int pixel = (64 * v + j) / 3, plane = (64 * v + j) % 3;
            two[j] = int8_t(plane == 1 ? 64 + pixel : pixel);
            one[j] = int8_t(pixel);
            third[v] |= uint64_t(plane == 2) << j;
        }
        fromTwo[v] = _mm512_load_si512(two);
        fromThird[v] = _mm512_load_si512(one);
    }
    int64_t x = 0;
    for (; x + 64 <= pixels; x += 64) {
        const __m512i a = _mm512_loadu_si512(planes[0] + x), b = _mm512_loadu_si512(planes[1] + x),
                      c = _mm512_loadu_si512(planes[2] + x);
        uint8_t* o = d + 3 * x;
        for (int v = 0; v < 3; ++v) {
            const __m512i pixels3 =
                _mm512_mask_permutexvar_epi8(_mm512_permutex2var_epi8(a, fromTwo[v], b), third[v], fromThird[v], c);
            if (stream)
                _mm512_stream_si512(reinterpret_cast<__m512i*>(o + 64 * v), pixels3);
            else
                _mm512_storeu_si512(o + 64 * v, pixels3);
        }
    }
    if (stream)
        _mm_sfence();
    return x;
}

// 64 bytes a store past d's first 64-byte boundary, bypassing the caches.
__attribute__((target("avx512f"))) int64_t CopyStreaming512(uint8_t* d, const uint8_t* s, int64_t bytes)
{
    const int64_t head = std::min<int64_t>(int64_t((64 - (reinterpret_cast<uintptr_t>(d) & 63)) & 63), bytes);
    std::memcpy(d, s, size_t(head));
    int64_t k = head;
    for (; k + 64 <= bytes; k += 64)
        _mm512_stream_si512(reinterpret_cast<__m512i*>(d + k), _mm512_loadu_si512(s + k));
    _mm_sfence();
    return k;
}

bool HasBytePermutes()
{
    static const bool has = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                            __builtin_cpu_supports("avx512vbmi");
    return has && PXVectorsAllowed(512);
}
#endif

template <int N, int E> void Interleave(uint8_t* d, const uint8_t* const* planes, int64_t pixels)
{
    int64_t x = 0;
#ifdef PX_ROW_SHUFFLE_VECTORS
    const Level level = Pick();
    if (level == lv256)
        x = Interleave256<N, E>(d, planes, x, pixels);
    if (level != lvPlain)
        x = Interleave128<N, E>(d, planes, x, pixels);  // also what the 256-bit blocks leave
#endif
    InterleavePlain(d, planes, N, E, x, pixels);
}

}  // namespace

void PXSwapOuterBytes24(const uint8_t* s, uint8_t* d, int64_t pixels)
{
    int64_t x = 0;
#ifdef PX_ROW_SHUFFLE_VECTORS
    const Level level = Pick();
    if (level == lv256)
        x = Swap256(s, d, x, pixels);
    if (level != lvPlain)
        x = Swap128(s, d, x, pixels);
#endif
    SwapPlain(s, d, x, pixels);
}

void PXInterleavePlanes24(uint8_t* d, const uint8_t* a, const uint8_t* b, const uint8_t* c, int64_t pixels,
                          bool bypassCache)
{
    const uint8_t* const planes[3] = {a, b, c};
#ifdef PX_ROW_SHUFFLE_VECTORS
    if (HasBytePermutes()) {
        // What the 512-bit blocks leave takes the narrower forms.
        const int64_t done =
            Interleave512(d, planes, pixels, bypassCache && (reinterpret_cast<uintptr_t>(d) & 63) == 0);
        const uint8_t* const rest[3] = {a + done, b + done, c + done};
        Interleave<3, 1>(d + 3 * done, rest, pixels - done);
        return;
    }
#endif
    Interleave<3, 1>(d, planes, pixels);
}

void PXInterleavePlanes32(uint8_t* d, const uint8_t* a, const uint8_t* b, const uint8_t* c, const uint8_t* e,
                          int64_t pixels)
{
    const uint8_t* const planes[4] = {a, b, c, e};
    Interleave<4, 1>(d, planes, pixels);
}

void PXInterleavePlanes48(uint8_t* d, const uint8_t* a, const uint8_t* b, const uint8_t* c, int64_t pixels)
{
    const uint8_t* const planes[3] = {a, b, c};
    Interleave<3, 2>(d, planes, pixels);
}

void PXDeinterleavePlanes24(const uint8_t* s, uint8_t* a, uint8_t* b, uint8_t* c, int64_t pixels)
{
    uint8_t* const planes[3] = {a, b, c};
    int64_t x = 0;
#ifdef PX_ROW_SHUFFLE_VECTORS
    if (HasBytePermutes())
        x = Deinterleave512(s, planes, pixels);
    if (Pick() != lvPlain)
        x = Deinterleave128(s, planes, x, pixels);  // also what the 512-bit blocks leave
#endif
    for (; x < pixels; ++x) {
        a[x] = s[3 * x];
        b[x] = s[3 * x + 1];
        c[x] = s[3 * x + 2];
    }
}

void PXCopyBypassCache(uint8_t* d, const uint8_t* s, int64_t bytes)
{
    int64_t k = 0;
#ifdef PX_ROW_SHUFFLE_VECTORS
    static const bool avx512 = __builtin_cpu_supports("avx512f");
    if (avx512 && PXVectorsAllowed(512))
        k = CopyStreaming512(d, s, bytes);
#endif
    std::memcpy(d + k, s + k, size_t(bytes - k));
}

void PXSetRowShuffleVectorLimit(int32_t bits) { vectorLimit.store(bits, std::memory_order_relaxed); }

bool PXVectorsAllowed(int32_t bits)
{
    const int32_t limit = vectorLimit.load(std::memory_order_relaxed);
    return limit == 0 || limit >= bits;
}

#include "formats/pcxfilter.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <vector>

#include "bitmap/pxbitmap.h"
#include "bitmap/pxquantizer.h"
#include "bitmap/pxrowshuffle.h"
#include "bitmap/pxtwocolor.h"
#include "common/kvpxutils.h"
#include "common/pxsettings.h"
#include "formats/pxformat_detail.h"
#include "io/pxformatio.h"
#include "io/pxformatreg.h"
#include "io/pxioparams.h"
#include "platform/pxstreams.h"

#if defined(__SSE2__)
#include <immintrin.h>
#if defined(__GNUC__) && defined(__x86_64__)
#define PX_PCX_COMPRESS 1  // the AVX-512 forms, chosen at run time
#endif
#endif

// Decisions where the format leaves room:
// - The 256-colour palette of an 8-bit one-plane image is taken only when the byte 12 stands
//   before the last 768 bytes; without it the file has no palette (gray images are written so)
//   and its pixels are gray levels, never colours made of pixel data.
// - An 8-bit three-plane image has no palette of its own; its ColorMap is a gray ramp.
// - Layouts without a decoder (2 bits, 1 bit in 2 or 3 planes, 8 bits in 4 planes...), zero
//   sizes and lines shorter than their pixels fail before anything is allocated, so no image of
//   made-up pixels passes for the file's.
// - The 256-colour palette and the three-plane layout exist from version 5 on: such files are
//   written with version 5 at least, whatever PcxVersion says.
// - The writer fails before writing anything when it cannot write the depth or the size.

namespace {

constexpr int64_t kHeaderSize = 128;
constexpr uint32_t kDCXSignature = 987654321u;  // 0x3ADE68B1
constexpr int32_t kDCXMaxEntries = 1024;
// Above this many bytes of bitmap, a file must hold enough data for what its header promises
// (a 31st of it when run-length encoded: a 2-byte run gives at most 63 bytes), or the header is
// taken as corrupt before anything is allocated.
constexpr int64_t kBombThreshold = int64_t(64) << 20;

struct PcxHeader {
    uint8_t version = 0, encoding = 0, bits = 0, planes = 0;
    int32_t width = 0, height = 0;
    uint16_t dpiX = 0, dpiY = 0, bytesPerLine = 0;
    TRGB palette16[16]{};
};

PcxHeader ParseHeader(const uint8_t* h)
{
    PcxHeader r;
    r.version = h[1];
    r.encoding = h[2];
    r.bits = h[3];
    r.width = int32_t(ReadLE16(h + 8)) - int32_t(ReadLE16(h + 4)) + 1;
    r.height = int32_t(ReadLE16(h + 10)) - int32_t(ReadLE16(h + 6)) + 1;
    r.dpiX = ReadLE16(h + 12);
    r.dpiY = ReadLE16(h + 14);
    for (int i = 0; i < 16; ++i)
        r.palette16[i] = TRGB{h[16 + 3 * i + 2], h[16 + 3 * i + 1], h[16 + 3 * i]};
    r.planes = h[65];
    r.bytesPerLine = ReadLE16(h + 66);
    return r;
}

enum Layout { kNoLayout, k1x1, k4x1, k8x1, k8x3, k1x4 };

Layout LayoutOf(const PcxHeader& h)
{
    if (h.bits == 1 && h.planes == 1)
        return k1x1;
    if (h.bits == 4 && h.planes == 1)
        return k4x1;
    if (h.bits == 8 && h.planes == 1)
        return k8x1;
    if (h.bits == 8 && h.planes == 3)
        return k8x3;
    if (h.bits == 1 && h.planes == 4)
        return k1x4;
    return kNoLayout;
}

#if defined(__SSE2__)
// Bit i set where byte i of the 64 at d is 192 or more.
inline uint64_t HighBytes(const uint8_t* d)
{
    const __m128i top = _mm_set1_epi8(char(0xC0));
    uint64_t m = 0;
    for (int k = 0; k < 4; ++k) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + 16 * k));
        m |= uint64_t(unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_and_si128(v, top), top)))) << (16 * k);
    }
    return m;
}

inline void Copy16(uint8_t* d, const uint8_t* s)
{
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d), _mm_loadu_si128(reinterpret_cast<const __m128i*>(s)));
}

// The codes of a block at b, at the places set in codes, and the plain bytes around them, up to
// its first `used` bytes, into out from x. Plain stretches are copied and runs filled with whole
// vectors, without a test per byte; stores reach up to 64 bytes past x (the caller's slack) and
// loads up to 64 bytes past the block. Stops before a code whose bytes would pass count. Returns
// the bytes of the block done.
inline int64_t DecodeMarked(const uint8_t* b, uint64_t codes, int64_t used, uint8_t* out, int64_t count, int64_t& x)
{
    int64_t at = 0;
    for (; codes; codes &= codes - 1) {
        const int64_t c = std::countr_zero(codes);
        const int64_t plain = c - at;
        const int64_t k = b[c] & 63;
        if (x + plain + k > count)
            return at;
        Copy16(out + x, b + at);
        Copy16(out + x + 16, b + at + 16);
        if (plain > 32) {
            Copy16(out + x + 32, b + at + 32);
            Copy16(out + x + 48, b + at + 48);
        }
        x += plain;
        const __m128i v = _mm_set1_epi64x(int64_t(uint64_t(b[c + 1]) * 0x0101010101010101u));
        for (int64_t i = 0;; i += 16) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x + i), v);
            if (i + 16 >= k)
                break;
        }
        x += k;
        at = c + 2;
    }
    if (x + (used - at) > count)
        return at;
    Copy16(out + x, b + at);
    Copy16(out + x + 16, b + at + 16);
    if (used - at > 32) {
        Copy16(out + x + 32, b + at + 32);
        Copy16(out + x + 48, b + at + 48);
    }
    x += used - at;
    return used;
}

// The count bytes among the bits of high (bytes of 192 or more) in a block that starts with a
// code or a plain byte: in a stretch of high bytes they stand at even distances from its start,
// each followed by its value, whatever that is. Adding a stretch's first bit clears the stretch:
// so the stretches that start at even places are found.
inline uint64_t CodeBytes(uint64_t high)
{
    constexpr uint64_t kEven = 0x5555555555555555u;
    const uint64_t starts = high & ~(high << 1);
    const uint64_t evenStretches = high & ~(high + (starts & kEven));
    return (evenStretches & kEven) | (high & ~evenStretches & ~kEven);
}

#ifdef PX_PCX_COMPRESS
int64_t DecodeMarkedWide(const uint8_t* b, uint64_t codes, int64_t used, uint8_t* out, int64_t count, int64_t& x);
#endif

// Decodes 64 bytes of data at a time from d[p] on into out from x while the data holds a block
// and the 64 bytes read past it; stops where DecodeMarked stops. Returns the new p; x follows.
// wide: each block through DecodeMarkedWide (AVX-512 only).
int64_t DecodeBlocks(const uint8_t* d, int64_t p, int64_t n, uint8_t* out, int64_t count, int64_t& xRef,
                     bool wide = false)
{
    int64_t x = xRef;
    while (p + 128 <= n) {
        uint64_t codes = CodeBytes(HighBytes(d + p));
        // A count byte in the last place has its value in the next block and is taken there.
        const int64_t used = 64 - int64_t(codes >> 63);
        codes &= ~(uint64_t(1) << 63);
#ifdef PX_PCX_COMPRESS
        const int64_t done = wide ? DecodeMarkedWide(d + p, codes, used, out, count, x)
                                  : DecodeMarked(d + p, codes, used, out, count, x);
#else
        (void)wide;
        const int64_t done = DecodeMarked(d + p, codes, used, out, count, x);
#endif
        p += done;
        if (done < used)
            break;
    }
    xRef = x;
    return p;
}

#ifdef PX_PCX_COMPRESS
constexpr int kCompressStep = 48;  // bytes of data a block of DecodeCompress
// Byte permutes of the blocks of DecodeCompress: the numbers 0..63; byte k takes byte k - 1 (byte 0
// itself); byte k takes byte k - 2; byte k takes byte k - 1 of the block, byte 0 the last of the
// block before (the second source).
struct BlockLanes {
    alignas(64) int8_t numbers[64];
    alignas(64) int8_t back1[64];
    alignas(64) int8_t back2[64];
    alignas(64) int8_t before[64];
    constexpr BlockLanes() : numbers(), back1(), back2(), before()
    {
        for (int k = 0; k < 64; ++k) {
            numbers[k] = int8_t(k);
            back1[k] = int8_t(k > 0 ? k - 1 : 0);
            back2[k] = int8_t(k > 1 ? k - 2 : 0);
            before[k] = int8_t(k > 0 ? k - 1 : 64 + kCompressStep - 1);
        }
    }
};
constexpr BlockLanes kBlockLanes;

// DecodeMarked with 64-byte vectors: every plain stretch (shorter than a block) and every run
// (63 bytes at most) is one store, with no branch on their lengths.
__attribute__((target("avx512f,avx512bw,bmi"))) inline int64_t DecodeMarked512(const uint8_t* b, uint64_t codes,
                                                                                int64_t used, uint8_t* out,
                                                                                int64_t count, int64_t& x)
{
    int64_t at = 0;
    for (; codes; codes &= codes - 1) {
        const int64_t c = std::countr_zero(codes);
        const int64_t plain = c - at;
        const int64_t k = b[c] & 63;
        if (x + plain + k > count)
            return at;
        _mm512_storeu_si512(out + x, _mm512_loadu_si512(b + at));
        x += plain;
        _mm512_storeu_si512(out + x, _mm512_set1_epi8(char(b[c + 1])));
        x += k;
        at = c + 2;
    }
    if (x + (used - at) > count)
        return at;
    _mm512_storeu_si512(out + x, _mm512_loadu_si512(b + at));
    x += used - at;
    return used;
}

// DecodeMarked512 as a call of its own, for DecodeBlocks.
__attribute__((target("avx512f,avx512bw,bmi"))) int64_t DecodeMarkedWide(const uint8_t* b, uint64_t codes,
                                                                         int64_t used, uint8_t* out, int64_t count,
                                                                         int64_t& x)
{
    return DecodeMarked512(b, codes, used, out, count, x);
}

// The same, 48 bytes of data a step, where every run of the block holds at most 4 bytes and the
// block gives at most 64 (nearly all blocks of pictures with grain). Each byte of the block gets
// four bits, the first as many as it gives bytes (none for count bytes and the values of empty
// runs); taking the first of each four out of those bits leaves a bit at each place of the output
// where a new byte of the block starts. Spreading the numbers of the kept bytes over those places
// and carrying each forward over the at most three places after it gives, for every output byte,
// the kept byte it repeats: a compress, an expand, two carries and a shuffle, with no step per
// code. Blocks are taken 48 bytes apart whatever they hold: a count byte in the last place of a
// block has its value, and is taken, in the next. Other blocks take the step per code.
__attribute__((target("avx512f,avx512bw,avx512vl,avx512vbmi,avx512vbmi2,bmi,bmi2,popcnt"))) int64_t DecodeCompress(
    const uint8_t* d, int64_t p, int64_t n, uint8_t* out, int64_t count, int64_t& xRef)
{
    constexpr int kStep = kCompressStep;
    constexpr uint64_t kStepBits = (uint64_t(1) << kStep) - 1;
    constexpr uint64_t kFirsts = 0x1111111111111111u;  // the first bit of each byte's four
    int64_t x = xRef;
    const __m512i low6 = _mm512_set1_epi8(63);
    const __m512i ones = _mm512_set1_epi8(1);
    // The bits a byte gives: one for each of its copies.
    const __m512i copyBits = _mm512_maskz_broadcast_i32x4(0xFFFF, _mm_setr_epi8(0, 1, 3, 7, 15, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0));
    // Two bytes' bits into one byte: the first in the low half.
    const __m512i pairUp = _mm512_set1_epi16(0x1001);
    const __m512i numbers = _mm512_load_si512(kBlockLanes.numbers);
    const __m512i evenBytes = _mm512_slli_epi16(numbers, 1);  // byte k takes byte 2k (first 32)
    const __m512i back1 = _mm512_load_si512(kBlockLanes.back1);
    const __m512i back2 = _mm512_load_si512(kBlockLanes.back2);
    const __m512i before = _mm512_load_si512(kBlockLanes.before);
    uint64_t carry = 0;  // the block's first byte is the value of the count byte before it
    __m512i previous = _mm512_setzero_si512();
    while (p + 128 <= n) {
        const uint8_t* b = d + p;
        const __m512i in = _mm512_loadu_si512(b);
        // 192 or more: both top bits set.
        const uint64_t codes = CodeBytes(_mm512_movepi8_mask(_mm512_and_si512(in, _mm512_add_epi8(in, in))) & kStepBits & ~carry);
        const uint64_t values = ((codes << 1) | carry) & kStepBits;
        const __m512i counts = _mm512_and_si512(_mm512_maskz_permutex2var_epi8(~uint64_t(0), in, before, previous), low6);
        previous = in;
        // What each byte gives: none for a count byte, its count for a value, else one.
        const __m512i gives = _mm512_mask_blend_epi8(codes, _mm512_mask_blend_epi8(values, ones, counts), _mm512_setzero_si512());
        // Runs of 5 or more (the sign of 123 more) and bytes that give something.
        const __mmask64 longer = _mm512_movepi8_mask(_mm512_add_epi8(gives, _mm512_set1_epi8(123)));
        const __mmask64 keep = _mm512_movepi8_mask(_mm512_add_epi8(gives, _mm512_set1_epi8(127))) & kStepBits;
        // Each byte's bits, 16 bytes to a 64-bit word.
        const __m512i bits = _mm512_shuffle_epi8(copyBits, gives);
        alignas(64) uint64_t words[8];
        _mm512_store_si512(words, _mm512_maskz_permutexvar_epi8(~uint64_t(0), evenBytes, _mm512_maddubs_epi16(bits, pairUp)));
        const uint32_t len0 = unsigned(std::popcount(words[0])), len1 = unsigned(std::popcount(words[1]));
        const int64_t len = int64_t(len0) + len1 + std::popcount(words[2]);
        if (longer || len > 64) {
            // From the token that the block's first byte belongs to, up to the block's end or
            // the count byte in its last place.
            const int64_t q = p - int64_t(carry);
            const uint64_t marked = ((codes << carry) | carry) & ((uint64_t(1) << (kStep - 1 + carry)) - 1);
            const int64_t used = kStep + int64_t(carry) - int64_t(codes >> (kStep - 1));
            const int64_t done = DecodeMarked512(d + q, marked, used, out, count, x);
            if (done < used) {
                xRef = x;
                return q + done;
            }
            carry = codes >> (kStep - 1);
            p += kStep;
            continue;
        }
        if (x + len > count)
            break;
        // A shift of 64 (taken as 0) comes only after 64 bits in the words before, which leaves
        // nothing to shift.
        const uint64_t firsts = _pext_u64(kFirsts, words[0]) | (_pext_u64(kFirsts, words[1]) << (len0 & 63)) |
                                (_pext_u64(kFirsts, words[2]) << ((len0 + len1) & 63));
        __m512i from = _mm512_maskz_expand_epi8(firsts, numbers);
        from = _mm512_max_epu8(from, _mm512_maskz_permutexvar_epi8(~uint64_t(0), back1, from));
        from = _mm512_max_epu8(from, _mm512_maskz_permutexvar_epi8(~uint64_t(0), back2, from));
        _mm512_storeu_si512(out + x, _mm512_maskz_permutexvar_epi8(~uint64_t(0), from, _mm512_maskz_compress_epi8(keep, in)));
        x += len;
        carry = codes >> (kStep - 1);
        p += kStep;
    }
    xRef = x;
    return p - int64_t(carry);
}

bool HasCompress()
{
    static const bool has = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                            __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512vbmi") &&
                            __builtin_cpu_supports("avx512vbmi2") && __builtin_cpu_supports("bmi2");
    return has && PXVectorsAllowed(512);
}
#endif
#endif

// Fills plane lines from the file's data; a run may go on from one line into the next.
class LineReader {
public:
    LineReader(TPXInputWindow& window, bool rle) : w_(window), rle_(rle) {}
    // Slack past the count that Fill may overwrite (whole vectors are stored).
    static constexpr int64_t kSlack = 64;
    // Fills count bytes of out (which has kSlack more bytes that may be overwritten); false when
    // the data ended first (the rest is 0).
    bool Fill(uint8_t* out, int64_t count)
    {
        int64_t x = 0;
        if (!rle_) {
            x = w_.CopyTo(out, count);
        } else {
            // A byte of the line takes at most two bytes of data, except for empty runs.
            w_.Feed(
                2 * count + 2, [&](const uint8_t* d, int64_t n) { return Decode(d, n, out, count, x); },
                [&] { return x >= count; });
        }
        if (x < count) {
            std::memset(out + x, 0, size_t(count - x));
            return false;
        }
        return true;
    }

private:
    // Decodes from d (n bytes) into out from x up to count; returns the data bytes used. A count
    // byte is taken only with its value byte.
    int64_t Decode(const uint8_t* d, int64_t n, uint8_t* out, int64_t count, int64_t& x)
    {
        int64_t p = 0;
        while (x < count) {
            if (run_ > 0) {
                const int64_t k = std::min<int64_t>(run_, count - x);
                SetRun(out + x, value_, k);
                x += k;
                run_ -= int32_t(k);
                continue;
            }
#if defined(__SSE2__)
#ifdef PX_PCX_COMPRESS
            if (HasCompress()) {
                // The end of the line, where the 48-byte blocks stop, with 64-byte stores too.
                p = DecodeCompress(d, p, n, out, count, x);
                p = DecodeBlocks(d, p, n, out, count, x, true);
            }
#endif
            if (PXVectorsAllowed(128))
                p = DecodeBlocks(d, p, n, out, count, x);
            if (x >= count)
                break;
#endif
            while (x < count && p < n && d[p] < 192)
                out[x++] = d[p++];
            if (x >= count || p + 1 >= n)
                break;
            const int32_t c = d[p] & 63;
            value_ = d[p + 1];
            p += 2;
            const int64_t k = std::min<int64_t>(c, count - x);
            SetRun(out + x, value_, k);
            x += k;
            run_ = c - int32_t(k);
        }
        return p;
    }
    static void SetRun(uint8_t* out, uint8_t value, int64_t k)
    {
#if defined(__SSE2__)
        // Runs are at most 63 bytes: four stores, within the slack.
        const __m128i v = _mm_set1_epi8(char(value));
        for (int64_t i = 0; i < k; i += 16)
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), v);
#else
        std::memset(out, value, size_t(k));
#endif
    }

    TPXInputWindow& w_;
    bool rle_;
    int32_t run_ = 0;
    uint8_t value_ = 0;
};

std::vector<TRGB> GrayRamp()
{
    std::vector<TRGB> ramp(256);
    for (int i = 0; i < 256; ++i)
        ramp[size_t(i)] = TRGB{uint8_t(i), uint8_t(i), uint8_t(i)};
    return ramp;
}

}  // namespace

void DecodePCX(TStream& stream, TPXBitmap& bitmap, TIOParams& params, bool paramsOnly, TProgressRecord& progress,
               int64_t size)
{
    try {
        const int64_t start = stream.Position();
        const int64_t available = std::max<int64_t>(stream.Size() - start, 0);
        if (size <= 0 || size > available)
            size = available;
        uint8_t raw[kHeaderSize];
        if (size < kHeaderSize || stream.Read(raw, kHeaderSize) != kHeaderSize) {
            progress.Fail("damaged PCX file: the header is cut off");
            return;
        }
        if (raw[0] != 10 || raw[3] > 8 || raw[2] > 1) {
            progress.Fail(raw[0] != 10 ? "not a PCX file: the first byte is " + std::to_string(raw[0]) + ", not 10"
                          : raw[3] > 8 ? "unsupported PCX file: " + std::to_string(raw[3]) + " bits per pixel"
                                       : "unsupported PCX file: encoding " + std::to_string(raw[2]));
            return;
        }
        const PcxHeader h = ParseHeader(raw);
        const Layout layout = LayoutOf(h);
        params.SetImageCount(1);
        const auto& settings = PXGlobalSettings();
        if (h.dpiX == 0 || h.dpiY == 0 || h.dpiX == h.width || h.dpiX == h.height) {
            params.DpiX = settings.DefaultDpiX;
            params.DpiY = settings.DefaultDpiY;
        } else {
            params.DpiX = h.dpiX;
            params.DpiY = h.dpiY;
        }

        std::vector<TRGB> palette256;
        if (layout == k8x1) {
            palette256 = GrayRamp();
            if (size >= kHeaderSize + 769) {
                uint8_t tail[769];
                stream.SetPosition(start + size - 769);
                if (stream.Read(tail, 769) == 769 && tail[0] == 12) {
                    for (int i = 0; i < 256; ++i)
                        palette256[size_t(i)] = TRGB{tail[1 + 3 * i + 2], tail[1 + 3 * i + 1], tail[1 + 3 * i]};
                }
                stream.SetPosition(start + kHeaderSize);
            }
        }

        params.BitsPerSample = h.bits;
        params.SamplesPerPixel = h.planes;
        params.Width = h.width;
        params.Height = h.height;
        params.StoredWidth = h.width;
        params.StoredHeight = h.height;
        params.PcxVersion = h.version;
        params.PcxCompression = h.encoding == 1;
        if (layout == k8x1) {
            params.SetColorMap(256, palette256.data());
        } else if (layout == k8x3) {
            const auto ramp = GrayRamp();
            params.SetColorMap(256, ramp.data());
        } else if (layout == k1x4) {
            params.SetColorMap(16, h.palette16);
            params.BitsPerSample = 4;
            params.SamplesPerPixel = 1;
        } else if (h.bits < 8) {
            params.SetColorMap(1 << std::min<int>(h.bits, 4), h.palette16);
        } else {
            params.FreeColorMap();
        }
        if (paramsOnly)
            return;

        const int64_t width = h.width, height = h.height;
        const int64_t lineBytes = h.bytesPerLine;
        // Every line must hold its pixels; a shorter one would make pixels of nothing.
        const int64_t needed = (width * (layout == k1x1 || layout == k1x4 ? 1 : h.bits) + 7) / 8;
        if (layout == kNoLayout) {
            progress.Fail("unsupported PCX file: " + std::to_string(h.bits) + " bits in " + std::to_string(h.planes) +
                          " planes");
            return;
        }
        if (width <= 0 || height <= 0 || lineBytes < needed) {
            progress.Fail(width <= 0 || height <= 0
                              ? "damaged PCX file: the image is " + std::to_string(width) + " x " + std::to_string(height)
                              : "damaged PCX file: lines of " + std::to_string(lineBytes) + " bytes cannot hold " +
                                    std::to_string(width) + " pixels");
            return;
        }
        const TPXPixelFormat format = layout == k1x1 ? px1g : px24RGB;
        const int64_t dataSize = size - kHeaderSize;
        {
            const auto bitmapBytes = CheckedMul(PXRowLength(width, PixelFormatBits(format), 32), height);
            const auto fileBytes = CheckedMul(lineBytes * h.planes, height);
            if (!bitmapBytes || !fileBytes) {
                progress.Abort();
                return;
            }
            const int64_t least = h.encoding == 1 ? *fileBytes / 32 : *fileBytes / 4;
            if (*bitmapBytes > kBombThreshold && dataSize < least) {
                progress.Fail("damaged PCX file: the header promises far more pixels than the file holds");
                return;
            }
        }
        if (!bitmap.Allocate(int32_t(width), int32_t(height), format)) {
            stream.SetPosition(start + size);
            progress.Fail("out of memory for a " + std::to_string(width) + " x " + std::to_string(height) + " image");
            return;
        }

        TPXInputWindow window(stream, dataSize);
        LineReader reader(window, h.encoding == 1);
        std::vector<uint8_t> lines(static_cast<size_t>(lineBytes * h.planes + LineReader::kSlack));
        const int64_t rowLen = bitmap.RowLen();
        const bool farImage = rowLen * height >= kPXBypassCacheBytes;
        int last = -1;
        int32_t done = 0;
        bool truncated = false;
        for (int32_t y = 0; y < height; ++y) {
            if (!PXProgressStep(progress, int(int64_t(y) * 100 / height), last))
                break;
            // The plane lines follow each other: a row's are filled at once.
            truncated = !reader.Fill(lines.data(), lineBytes * h.planes);
            uint8_t* dst = bitmap.Scanline(y);
            const uint8_t* src = lines.data();
            switch (layout) {
            case k1x1: {
                const int64_t n = (width + 7) / 8;
                std::memcpy(dst, src, size_t(n));
                if (width & 7)
                    dst[n - 1] &= uint8_t(0xFF00 >> (width & 7));
                std::memset(dst + n, 0, size_t(rowLen - n));
                break;
            }
            case k4x1:
                for (int64_t x = 0; x < width; ++x) {
                    const uint8_t v = src[x >> 1];
                    std::memcpy(dst + 3 * x, &h.palette16[(x & 1) ? (v & 15) : (v >> 4)], 3);
                }
                break;
            case k8x1:
                for (int64_t x = 0; x < width; ++x)
                    std::memcpy(dst + 3 * x, &palette256[src[x]], 3);
                break;
            case k8x3:
                PXInterleavePlanes24(dst, src + 2 * lineBytes, src + lineBytes, src, width, farImage);
                break;
            case k1x4:
                for (int64_t x = 0; x < width; ++x) {
                    const uint8_t mask = uint8_t(0x80 >> (x & 7));
                    int index = 0;
                    for (int p = 0; p < 4; ++p)
                        if (src[p * lineBytes + (x >> 3)] & mask)
                            index |= 1 << p;
                    std::memcpy(dst + 3 * x, &h.palette16[index], 3);
                }
                break;
            case kNoLayout:
                break;
            }
            ++done;
            if (truncated)
                break;
        }
        // The stream is left after the image's data, wherever the decoding stopped.
        stream.SetPosition(start + size);
        for (int32_t y = done; y < height; ++y)
            std::memset(bitmap.Scanline(y), 0, size_t(rowLen));
        if (truncated)
            progress.Fail("damaged PCX file: the pixel data ends in row " + std::to_string(done - 1));
    } catch (...) {
        progress.Abort();
    }
}

// ---------------------------------------------------------------------------------------------
namespace {
// Room for the codes of a line of count bytes: at most two bytes a byte, and the 32 bytes that
// the plain-byte copies below may store past their end.
constexpr size_t RLELineRoom(int64_t count) { return 2 * size_t(std::max<int64_t>(count, 0)) + 32; }

// Copies the k plain bytes at s to o; avail bytes are readable at s.
inline uint8_t* PutPlain(uint8_t* o, const uint8_t* s, int64_t k, int64_t avail)
{
#if defined(__SSE2__)
    if (k <= 32 && avail >= 32) {
        // Two whole vectors: cheaper than a copy of k bytes, whose length is seldom the same.
        _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm_loadu_si128(reinterpret_cast<const __m128i*>(s)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 16), _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 16)));
        return o + k;
    }
#endif
    std::memcpy(o, s, size_t(k));
    return o + k;
}

// A run of n bytes of value v: codes of 63 bytes while more are left, then the rest as a code and
// the value, or as the value alone when it is a single byte below 192.
inline uint8_t* PutRun(uint8_t* o, uint8_t v, int32_t n)
{
    for (; n > 63; n -= 63) {
        *o++ = 255;
        *o++ = v;
    }
    if (n > 1 || v >= 192)
        *o++ = uint8_t(192 + n);
    *o++ = v;
    return o;
}

#ifdef PX_PCX_COMPRESS
// The codes of 32 bytes of a line at a time from at on, while 4 bytes more are in the line. Each
// byte is plain, a code's value (a single high byte or a run's first byte: the code goes before
// it, 193 to 195 as the run holds 1 to 3), or taken in by the run of the byte before it. So the
// output is the block without the taken bytes, a code byte put before each value: two
// compresses and a shuffle. A run of 4 bytes or more (few in pictures with grain) ends the block
// and is coded on its own. Returns the new at; o follows.
__attribute__((target("avx512f,avx512bw,avx512vl,avx512vbmi,avx512vbmi2,bmi,bmi2,popcnt"))) int32_t EncodeBlocks(
    const uint8_t* data, int32_t at, int32_t count, uint8_t*& oRef)
{
    constexpr uint64_t kEven = 0x5555555555555555u, kOdd = ~kEven, kBlock = 0xFFFFFFFFu;
    uint8_t* o = oRef;
    const __m512i top = _mm512_set1_epi8(char(0xC0));
    alignas(64) int8_t pairs[64];  // code j, then value j
    for (int k = 0; k < 64; ++k)
        pairs[k] = int8_t(k / 2 + (k & 1) * 64);
    const __m512i interleave = _mm512_load_si512(pairs);
    while (at + 36 <= count) {
        const uint8_t* s = data + at;
        const __m512i v = _mm512_maskz_loadu_epi8(_bzhi_u64(~uint64_t(0), 35), s);
        const __m512i next = _mm512_maskz_loadu_epi8(_bzhi_u64(~uint64_t(0), 35), s + 1);
        const uint64_t first = at > 0 ? kBlock : kBlock - 1;  // the line's first byte has none before it
        const __m512i prev = _mm512_maskz_loadu_epi8(first, s - 1);
        // Equal to the next byte (up to byte 34), equal to the byte before (so taken in), high.
        const uint64_t equal = _mm512_mask_cmpeq_epi8_mask(_bzhi_u64(~uint64_t(0), 35), v, next);
        const uint64_t taken = _mm512_mask_cmpeq_epi8_mask(first, v, prev);
        const uint64_t high = _mm512_mask_cmpge_epu8_mask(kBlock, v, top);
        const uint64_t longRuns = (equal | high) & ~taken & equal & (equal >> 1) & (equal >> 2);
        // Bytes before the first run of 4 or more, which is coded on its own below (runs begun
        // before it end before it).
        const uint64_t lanes = longRuns ? (longRuns & (0 - longRuns)) - 1 : kBlock;
        const uint64_t values = (equal | high) & ~taken & lanes;
        const uint64_t two = values & equal, three = two & (equal >> 1);
        const __m512i code = _mm512_mask_blend_epi8(
            three, _mm512_mask_blend_epi8(two, _mm512_set1_epi8(char(193)), _mm512_set1_epi8(char(194))),
            _mm512_set1_epi8(char(195)));
        const uint64_t keep = ~taken & lanes;
        const int64_t len = std::popcount(keep);
        const uint64_t coded = _pext_u64(values, keep);
        const __m512i both = _mm512_permutex2var_epi8(_mm512_maskz_compress_epi8(keep, code), interleave,
                                                      _mm512_maskz_compress_epi8(keep, v));
        const uint64_t slots = _pdep_u64(coded, kEven) | _bzhi_u64(kOdd, unsigned(2 * len));
        _mm512_storeu_si512(o, _mm512_maskz_compress_epi8(slots, both));
        o += len + std::popcount(coded);
        if (longRuns == 0) {
            // A run begun at byte 30 or 31 takes in the next block's first bytes: they equal the
            // byte before them, so that block passes over them.
            at += 32;
            continue;
        }
        // The long run, to its end.
        const int32_t c = at + std::countr_zero(longRuns);
        const uint8_t value = data[c];
        int32_t n = 4;
        while (c + n < count && data[c + n] == value)
            ++n;
        o = PutRun(o, value, n);
        at = c + n;
    }
    // Past the bytes that the last block's runs took in.
    while (at > 0 && at < count && data[at] == data[at - 1])
        ++at;
    oRef = o;
    return at;
}
#endif

// The codes of one line written at o, which has room for RLELineRoom(count) bytes; returns the
// end of what was written. A byte equal to the next one starts or continues a run (a run holds
// 63 bytes at most); a byte of 192 or more outside a run is a run of one; other bytes are plain.
// All of it is first found for the whole line, 64 bytes to a word: "equal to the next byte", and
// where a code goes (a run's first byte, or a single high byte). The codes are then written from
// those bits, and the plain bytes between them are copied in one piece each.
uint8_t* EncodeRLELine(const uint8_t* data, int32_t count, uint8_t* o)
{
    if (count <= 0)
        return o;
#ifdef PX_PCX_COMPRESS
    if (HasCompress()) {
        // The blocks stop 36 bytes before the line's end; the rest byte by byte.
        for (int32_t at = EncodeBlocks(data, 0, count, o); at < count;) {
            const uint8_t v = data[at];
            const int32_t end = std::min(count, at + 63);
            int32_t j = at + 1;
            while (j < end && data[j] == v)
                ++j;
            o = PutRun(o, v, j - at);
            at = j;
        }
        return o;
    }
#endif
    // Lines hold at most 65535 bytes; one word more for reads past the last.
    constexpr int32_t kMaxWords = 65536 / 64 + 2;
    uint64_t equal[kMaxWords], codes[kMaxWords];
    const int32_t words = (count + 63) / 64;
    int32_t i = 0;
#if defined(__SSE2__)
    const __m128i top = _mm_set1_epi8(char(0xC0));
    for (; i + 65 <= count && PXVectorsAllowed(128); i += 64) {
        uint64_t e = 0, h = 0;
        for (int k = 0; k < 4; ++k) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i + 16 * k));
            const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i + 16 * k + 1));
            e |= uint64_t(unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(v, next)))) << (16 * k);
            h |= uint64_t(unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_and_si128(v, top), top)))) << (16 * k);
        }
        equal[i / 64] = e;
        codes[i / 64] = h;
    }
#endif
    for (; i < count; i += 64) {
        uint64_t e = 0, h = 0;
        for (int32_t k = 0; k < 64 && i + k < count; ++k) {
            e |= uint64_t(i + k + 1 < count && data[i + k] == data[i + k + 1]) << k;
            h |= uint64_t(data[i + k] >= 192) << k;
        }
        equal[i / 64] = e;
        codes[i / 64] = h;
    }
    equal[words] = 0;
    // A code goes where a byte is high or equal to the next, unless it equals the one before.
    for (int32_t w = words - 1; w >= 0; --w) {
        const uint64_t sameAsBefore = (equal[w] << 1) | (w > 0 ? equal[w - 1] >> 63 : 0);
        codes[w] = (codes[w] | equal[w]) & ~sameAsBefore;
    }

    int32_t at = 0;  // the first byte not coded yet
    for (int32_t w = 0; w < words; ++w) {
        for (uint64_t m = codes[w]; m; m &= m - 1) {
            const int32_t c = 64 * w + std::countr_zero(m);
            o = PutPlain(o, data + at, c - at, count - at);
            // The equal bits from c on (two words), and so the run's length.
            const int sh = c & 63;
            const uint64_t run = (equal[w] >> sh) | ((equal[w + 1] << 1) << (63 - sh));
            int32_t n = std::countr_one(run) + 1;
            const uint8_t v = data[c];
            if (n > 63) {
                // A long run, to its end.
                n = 1;
                while (c + n < count && data[c + n] == v)
                    ++n;
                o = PutRun(o, v, n);
            } else {
                o[0] = uint8_t(192 + n);
                o[1] = v;
                o += 2;
            }
            at = c + n;
        }
    }
    return PutPlain(o, data + at, count - at, count - at);
}
}  // namespace

void PCXEncodeRLELine(const uint8_t* data, int32_t count, std::vector<uint8_t>& out)
{
    const size_t base = out.size();
    out.resize(base + RLELineRoom(count));
    uint8_t* o = EncodeRLELine(data, count, out.data() + base);
    out.resize(size_t(o - out.data()));
}

void EncodePCX(TStream& stream, TPXBitmap& bitmap, TIOParams& params, TProgressRecord& progress)
{
    const int32_t width = bitmap.Width(), height = bitmap.Height();
    const int32_t samples = std::min(params.SamplesPerPixel, 3);
    const int32_t depth = params.BitsPerSample == 1 ? 1 : params.BitsPerSample * samples;
    // The header's sizes hold 16 bits.
    if (width <= 0 || height <= 0 || width > 65536 || height > 65536 ||
        (depth != 1 && depth != 4 && depth != 8 && depth != 24)) {
        progress.Fail(depth != 1 && depth != 4 && depth != 8 && depth != 24
                          ? "PCX files are written with 1, 4, 8 or 24 bits, not " + std::to_string(depth)
                          : "PCX files hold at most 65536 x 65536 pixels");
        return;
    }

    // Everything the rows come from is ready before the first byte is written.
    TPXOneBitImage oneBit;
    std::unique_ptr<TPXBitmap> rgbCopy;
    TPXBitmap* rgb = &bitmap;
    std::vector<TRGB> palette;
    std::unique_ptr<TPXQuantizer> quantizer;
    if (depth == 1) {
        if (!PXReduceToOneBit(bitmap, oneBit)) {
            progress.Abort();
            return;
        }
        palette.assign(oneBit.Palette, oneBit.Palette + 2);
    } else {
        if (bitmap.PixelFormat() != px24RGB) {
            rgbCopy = PXRGBCopy(bitmap);
            if (!rgbCopy) {
                progress.Abort();
                return;
            }
            rgb = rgbCopy.get();
        }
        if (depth == 4 || depth == 8) {
            palette.assign(depth == 4 ? 16 : 256, TRGB{});
            quantizer = std::make_unique<TPXQuantizer>(rgb, int32_t(palette.size()), 255, palette.data());
        }
    }
    if (!palette.empty())
        params.SetColorMap(int32_t(palette.size()), palette.data());

    const int32_t bits = depth == 24 ? 8 : depth;
    const int32_t planes = depth == 24 ? 3 : 1;
    int64_t lineBytes = depth == 1 ? (int64_t(width) + 7) / 8 : depth == 4 ? (int64_t(width) + 1) / 2 : width;
    lineBytes += lineBytes & 1;
    if (lineBytes > 65535) {
        progress.Abort();
        return;
    }
    const bool rle = params.PcxCompression;

    uint8_t head[kHeaderSize] = {};
    head[0] = 10;
    head[1] = uint8_t(depth >= 8 ? std::max(params.PcxVersion, 5) : params.PcxVersion);
    head[2] = rle ? 1 : 0;
    head[3] = uint8_t(bits);
    WriteLE16(head + 8, uint16_t(width - 1));
    WriteLE16(head + 10, uint16_t(height - 1));
    WriteLE16(head + 12, uint16_t(params.DpiX));
    WriteLE16(head + 14, uint16_t(params.DpiY));
    if (depth <= 4) {
        for (size_t i = 0; i < palette.size(); ++i) {
            head[16 + 3 * i] = palette[i].r;
            head[16 + 3 * i + 1] = palette[i].g;
            head[16 + 3 * i + 2] = palette[i].b;
        }
    }
    head[65] = uint8_t(planes);
    WriteLE16(head + 66, uint16_t(lineBytes));
    WriteLE16(head + 68, depth == 24 ? 0 : 1);

    TPXOutputBuffer out(stream);
    out.Put(head, sizeof head);
    std::vector<uint8_t> line(static_cast<size_t>(lineBytes * planes), 0);
    std::vector<uint8_t> indices(static_cast<size_t>(width));
    int last = -1;
    for (int32_t y = 0; y < height; ++y) {
        if (!PXProgressStep(progress, int(int64_t(y) * 100 / height), last))
            break;
        switch (depth) {
        case 1: {
            const int64_t n = (int64_t(width) + 7) / 8;
            std::memcpy(line.data(), oneBit.Bitmap->Scanline(y), size_t(n));
            if (width & 7)
                line[size_t(n - 1)] &= uint8_t(0xFF00 >> (width & 7));
            break;
        }
        case 4:
        case 8:
            quantizer->MapRow(reinterpret_cast<const TRGB*>(rgb->Scanline(y)), indices.data(), width);
            if (depth == 8) {
                std::memcpy(line.data(), indices.data(), size_t(width));
            } else {
                std::fill(line.begin(), line.end(), 0);
                for (int32_t x = 0; x < width; ++x)
                    line[size_t(x >> 1)] |= uint8_t((x & 1) ? (indices[size_t(x)] & 15) : (indices[size_t(x)] << 4));
            }
            break;
        default:
            PXDeinterleavePlanes24(rgb->Scanline(y), line.data() + 2 * lineBytes, line.data() + lineBytes, line.data(), width);
            break;
        }
        if (rle) {
            uint8_t* const codes = out.Reserve(RLELineRoom(lineBytes) * size_t(planes));
            uint8_t* o = codes;
            for (int32_t p = 0; p < planes; ++p)
                o = EncodeRLELine(line.data() + p * lineBytes, int32_t(lineBytes), o);
            out.Commit(size_t(o - codes));
        } else {
            out.Put(line.data(), line.size());
        }
        if (!out.Ok())
            break;
    }
    if (depth == 8 && !progress.Aborted()) {
        uint8_t tail[769];
        tail[0] = 12;
        for (size_t i = 0; i < 256; ++i) {
            tail[1 + 3 * i] = palette[i].r;
            tail[2 + 3 * i] = palette[i].g;
            tail[3 + 3 * i] = palette[i].b;
        }
        out.Put(tail, sizeof tail);
    }
    out.Flush();
    if (!out.Ok())
        progress.Abort();
}

// ---------------------------------------------------------------------------------------------
namespace {
// The page offsets of the DCX file in the stream from start to its end; false when the
// signature is wrong or an offset lies outside the file.
bool ReadDCXTable(TStream& stream, int64_t start, std::vector<uint32_t>& offsets)
{
    offsets.clear();
    const int64_t size = stream.Size() - start;
    std::vector<uint8_t> table(4 + 4 * kDCXMaxEntries, 0);
    stream.SetPosition(start);
    const int64_t got = std::max<int64_t>(stream.Read(table.data(), int64_t(table.size())), 0);
    if (got < 8 || ReadLE32(table.data()) != kDCXSignature)
        return false;
    for (int32_t i = 0; i < kDCXMaxEntries; ++i) {
        if (4 + 4 * int64_t(i) + 4 > got)
            return false;  // the table runs past the file's end
        const uint32_t offset = ReadLE32(table.data() + 4 + 4 * i);
        if (offset == 0)
            break;
        if (int64_t(offset) >= size)
            return false;
        offsets.push_back(offset);
    }
    return true;
}

// Byte length of each page: up to the nearest higher page offset, or the end of the file.
int64_t PageLength(const std::vector<uint32_t>& offsets, size_t page, int64_t size)
{
    int64_t end = size;
    for (const uint32_t o : offsets)
        if (o > offsets[page] && o < end)
            end = o;
    return end - offsets[page];
}
}  // namespace

void DecodeDCX(TStream& stream, TPXBitmap& bitmap, TIOParams& params, bool paramsOnly, TProgressRecord& progress)
{
    try {
        const int64_t start = stream.Position();
        std::vector<uint32_t> offsets;
        if (!ReadDCXTable(stream, start, offsets) || offsets.empty()) {
            progress.Fail("damaged DCX file: bad signature or page table");
            return;
        }
        const int32_t pages = int32_t(offsets.size());
        const int32_t index = std::clamp(params.ImageIndex, 0, pages - 1);
        params.SetImageIndex(index);
        stream.SetPosition(start + offsets[size_t(index)]);
        DecodePCX(stream, bitmap, params, paramsOnly, progress,
                  PageLength(offsets, size_t(index), stream.Size() - start));
        params.SetImageCount(pages);
    } catch (...) {
        progress.Abort();
    }
}

void EncodeDCX(TStream& stream, TPXBitmap& bitmap, TIOParams& params, TProgressRecord& progress)
{
    const int64_t start = stream.Position();
    const int64_t size = stream.Size() - start;
    std::vector<uint32_t> offsets;
    if (size > 0 && !ReadDCXTable(stream, start, offsets)) {
        progress.Fail("the file to add a page to is not a sound DCX file");
        return;
    }
    // Readers take at most 1024 table entries, the last being the 0 that ends it.
    if (int64_t(offsets.size()) + 1 >= kDCXMaxEntries) {
        progress.Fail("the DCX file holds " + std::to_string(offsets.size()) + " pages, the most it can");
        return;
    }
    TMemoryStream page;
    EncodePCX(page, bitmap, params, progress);
    if (progress.Aborted())
        return;

    std::vector<std::vector<uint8_t>> pages;
    for (size_t i = 0; i < offsets.size(); ++i) {
        std::vector<uint8_t> bytes(static_cast<size_t>(PageLength(offsets, i, size)));
        stream.SetPosition(start + offsets[i]);
        if (stream.Read(bytes.data(), int64_t(bytes.size())) != int64_t(bytes.size())) {
            progress.Abort();
            return;
        }
        pages.push_back(std::move(bytes));
    }
    // An index past the pages appends: the new page is never dropped.
    const size_t at = size_t(std::clamp<int64_t>(params.ImageIndex, 0, int64_t(pages.size())));
    pages.insert(pages.begin() + int64_t(at), page.Bytes());

    const int64_t tableBytes = 4 + 4 * (int64_t(pages.size()) + 1);
    std::vector<uint8_t> head(static_cast<size_t>(tableBytes), 0);
    WriteLE32(head.data(), kDCXSignature);
    int64_t offset = tableBytes;
    for (size_t i = 0; i < pages.size(); ++i) {
        if (offset > int64_t(UINT32_MAX)) {
            progress.Abort();  // the table holds 32-bit offsets
            return;
        }
        WriteLE32(head.data() + 4 + 4 * i, uint32_t(offset));
        offset += int64_t(pages[i].size());
    }
    stream.SetPosition(start);
    stream.SetSize(start);
    TPXOutputBuffer out(stream);
    out.Put(head.data(), head.size());
    for (const auto& p : pages)
        out.Put(p.data(), p.size());
    out.Flush();
    if (!out.Ok())
        progress.Abort();
}

// ---------------------------------------------------------------------------------------------
// The I/O component's entry points.
namespace {
void LoadPCX(TStream& stream, TPXBitmap& bitmap, TIOParams& params, TProgressRecord& progress, bool paramsOnly)
{
    DecodePCX(stream, bitmap, params, paramsOnly, progress, stream.Size() - stream.Position());
}

void LoadDCX(TStream& stream, TPXBitmap& bitmap, TIOParams& params, TProgressRecord& progress, bool paramsOnly)
{
    DecodeDCX(stream, bitmap, params, paramsOnly, progress);
}

[[maybe_unused]] const bool pcxHandlers = PXSetFormatHandlers(pxftPCX, TPXFormatHandlers{&LoadPCX, &EncodePCX});
[[maybe_unused]] const bool dcxHandlers = PXSetFormatHandlers(pxftDCX, TPXFormatHandlers{&LoadDCX, &EncodeDCX});
}  // namespace

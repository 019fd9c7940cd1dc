/*
 * Reads and writes raw binary frames whose samples need more than a byte copy: 16-bit samples with
 * another byte order, bit depth, alignment or packing; big-endian floats; Bayer mosaics
 * demosaicked into RGB; and YUV frames converted to and from RGB. PXCheckRawLayout validates the
 * TIOParams raw fields. PXRawFramePlanes turns them into a row count and row length for each
 * plane. Reading loads at most one frame's bytes from the current stream position into a
 * FrameData, then hands them to ReadYuv, ReadBayerAs or ReadPlain, which decode rows through
 * DecodeRow and PXUnpackSamples. Writing runs the same path backwards through EncodeRow and
 * PXPackSamples. Every step shares the sample description (Coding) that SampleCoding derives from
 * the format and parameters.
 */
#include "io/pxrawlayout.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>

#include "bitmap/pxbitmap.h"
#include "common/kvpxutils.h"
#include "io/pxioparams.h"
#include "io/pxrawbitmap.h"
#include "platform/pxstreams.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
// Set only when compiling for x86; even then the AVX2 unpacker is picked at run time through
// HasAvx2, so the scalar loops remain the fallback on every build.
#define PX_RAW_SSSE3 1
#endif


namespace {

// Every refusal is an EPXException whose message starts with "Raw layout: "; PXRawFramePlanes
// catches exactly this type to turn a refused layout into nullopt.
[[noreturn]] void Refuse(const std::string& why) { throw EPXException("Raw layout: " + why); }

// How the samples of one raw file are stored.
struct Coding {
    // Range 8..16 once PXCheckRawLayout has passed, except 1 for px1g and the format's own bits
    // when RawSampleBits is 0.
    int32_t bits = 8;        // significant bits (32 for float)
    // Set by SampleCoding to 8 for up to 8 significant bits, 16 for 9..16, and 32 for px32f; it
    // fixes the byte width that DecodeRow and EncodeRow step by.
    int32_t container = 8;   // bits per sample in the file when not packed
    // With rpkNone each sample fills its container; otherwise samples are bit-packed and FileBits
    // reports only the significant bits.
    uint8_t packing = rpkNone;
    // Byte order of 16-bit containers only; 8-bit containers and packed samples ignore it.
    bool big = false;
    // Significant bits sit at the top of a 16-bit container, so decoding shifts right by 16 - bits
    // (12-bit 0xABC0 reads as 0xABC).
    bool high = false;
    // Bits one sample takes in the file: 12-bit packed gives 12, 12-bit in a 16-bit container
    // gives 16.
    int32_t FileBits() const { return packing != rpkNone ? bits : container; }
};

// The two formats whose samples are 16 bits and may therefore take a sample coding of their own.
bool IsSixteen(TPXPixelFormat f) { return f == px16g || f == pxRGB48; }

// Samples of plain formats, mosaics and YUV frames; the layout must have been checked.
Coding SampleCoding(TPXPixelFormat format, const TIOParams& p)
{
    // Assumes PXCheckRawLayout has accepted the parameters, so bits, packing and the Bayer/YUV
    // choice are already consistent.
    Coding c;
    c.big = p.RawByteOrder == rboBig;
    c.high = p.RawSampleAlign == rsaHigh;
    c.packing = p.RawPacking;
    const bool mosaicOrVideo = p.RawBayer != rbyNone || p.RawYuv != ryuvNone;
    // Bits of one channel: 16 for px16g (16/1) and pxRGB48 (48/3), 8 for px24RGB (24/3); the max
    // guards a format that reports no channels.
    int32_t natural = PixelFormatBits(format) / std::max(1, PixelFormatChannels(format));
    // For mosaics and YUV the target format says nothing about the file: YUV defaults to 8 bits,
    // and a Bayer mosaic to 16 bits when read into pxRGB48, otherwise 8.
    if (mosaicOrVideo)
        natural = p.RawYuv != ryuvNone ? 8 : (format == pxRGB48 ? 16 : 8);
    // An explicit RawSampleBits wins over the natural width; the container follows from the
    // result, so 10 significant bits get a 16-bit container.
    c.bits = p.RawSampleBits > 0 ? p.RawSampleBits : natural;
    c.container = format == px32f ? 32 : (c.bits > 8 ? 16 : 8);
    // One-bit grey is a plain bit stream: both widths become 1 whatever the parameters say.
    if (format == px1g)
        c.bits = c.container = 1;
    return c;
}

// Replicates the top bits into the vacated low bits so full scale maps to 65535: bits 10, v 1023
// gives 65472 | 63 = 65535, and v 512 gives 32768 | 32 = 32800; with bits 8 it equals v * 257.
// Needs bits >= 8 so the right shift is not negative.
inline uint16_t Widen(uint32_t v, int32_t bits)
{
    return bits >= 16 ? uint16_t(v) : uint16_t((v << (16 - bits)) | (v >> (2 * bits - 16)));
}

// Rounds up for a non-negative a and a positive b: CeilDiv(41, 8) is 6.
int64_t CeilDiv(int64_t a, int64_t b) { return (a + b - 1) / b; }

// Bytes of a row of `samples` samples before any alignment.
int64_t SampleBytes(int64_t samples, const Coding& c) { return CeilDiv(samples * c.FileBits(), 8); }

// Bytes of one row after RawRowAlign is applied, computed by PXRawRowLength from the row's bit
// count; returns -1 when samples times bits overflows, which PXRawFramePlanes treats as no layout.
int64_t AlignedRow(int64_t samples, const Coding& c, const TIOParams& p)
{
    const auto bits = CheckedMul(samples, c.FileBits());
    if (!bits)
        return -1;
    return PXRawRowLength(1, *bits, p.RawRowAlign);
}

// Flags that tell the YUV layout families apart; FrameLayout, PlaneDimsOf and PlaneRowBytes read
// only these flags.
struct YuvShape {
    bool subX = false, subY = false;
    bool packed = false;   // YUYV, UYVY
    bool semi = false;     // NV12, NV21
    bool swapUV = false;   // YV12, NV21
};

// Every layout except ryuv444 halves chroma horizontally; only I420, YV12, NV12 and NV21 also
// halve it vertically.
YuvShape ShapeOf(uint8_t yuv)
{
    YuvShape s;
    s.subX = yuv != ryuv444;
    s.subY = yuv == ryuvI420 || yuv == ryuvYV12 || yuv == ryuvNV12 || yuv == ryuvNV21;
    s.packed = yuv == ryuvYUYV || yuv == ryuvUYVY;
    s.semi = yuv == ryuvNV12 || yuv == ryuvNV21;
    s.swapUV = yuv == ryuvYV12 || yuv == ryuvNV21;
    return s;
}

// Each plane with the samples of one of its rows.
struct PlaneDims {
    // Rows of this plane: the image height, or half of it rounded up for vertically subsampled
    // chroma.
    int64_t rows = 0;
    // Samples in one row of the plane, counting every interleaved channel.
    int64_t samples = 0;
};

// Examples for 640 x 480: I420 gives {480, 640}, {240, 320}, {240, 320}; NV12 gives {480, 640},
// {240, 640}; YUYV gives a single plane of 480 rows of 4 * 320 samples. A width of 5 in YUYV
// rounds up to 3 pairs, so 12 samples per row.
std::vector<PlaneDims> PlaneDimsOf(int32_t width, int32_t height, TPXPixelFormat format, const TIOParams& p)
{
    const int64_t w = width, h = height;
    if (p.RawYuv != ryuvNone) {
        const YuvShape s = ShapeOf(p.RawYuv);
        const int64_t cw = s.subX ? (w + 1) / 2 : w, ch = s.subY ? (h + 1) / 2 : h;
        if (s.packed)
            return {{h, 4 * cw}};
        if (s.semi)
            return {{h, w}, {ch, 2 * cw}};
        return {{h, w}, {ch, cw}, {ch, cw}};
    }
    if (p.RawBayer != rbyNone)
        return {{h, w}};
    const int64_t channels = PixelFormatChannels(format);
    // Only these three multi-channel formats can be split into planes; every other format, and
    // these without rplPlanar, keeps one interleaved plane of width × channels samples.
    const bool multi = format == px24RGB || format == pxCMYK || format == pxRGB48;
    if (multi && p.RawPlanes == rplPlanar)
        return std::vector<PlaneDims>(size_t(channels), PlaneDims{h, w});
    return {{h, w * channels}};
}

// Row bytes of plane k given the first plane's row bytes (the stride rules of the header).
int64_t PlaneRowBytes(size_t k, const PlaneDims& dims, const Coding& c, const TIOParams& p)
{
    // Without a stride every plane is aligned on its own through RawRowAlign.
    if (p.RawRowStride <= 0)
        return AlignedRow(dims.samples, c, p);
    const YuvShape s = ShapeOf(p.RawYuv);
    // An explicit stride describes the luma row; separate chroma planes at half width take half of
    // it, rounded up to whole samples: a stride of 1921 bytes gives 961 for 8-bit samples and
    // ceil(1921 / 4) × 2 = 962 for 16-bit ones. Semi-planar and ryuv444 chroma planes keep the
    // full stride.
    if (k > 0 && p.RawYuv != ryuvNone && !s.semi && s.subX) {
        const int64_t sampleBytes = c.container / 8;
        return CeilDiv(p.RawRowStride, 2 * sampleBytes) * sampleBytes;
    }
    return p.RawRowStride;
}

// True when any sample-coding, Bayer or YUV field differs from its default; such fields only make
// sense for binary data.
bool AnySensorField(const TIOParams& p)
{
    return p.RawByteOrder != rboLittle || p.RawSampleBits != 0 || p.RawSampleAlign != rsaLow ||
           p.RawPacking != rpkNone || p.RawBayer != rbyNone || p.RawYuv != ryuvNone;
}

// Bayer colour (0 red, 1 green, 2 blue) of the site at (x & 1, y & 1).
int32_t CfaColour(uint8_t pattern, int32_t x, int32_t y)
{
    // Rows follow the pattern value, columns the site index (y & 1) * 2 + (x & 1); row 0 is all
    // green and doubles as the fallback for any value past the table. Row 1, for instance, puts
    // red at even x of even y and blue at odd x of odd y.
    static const int8_t colours[5][4] = {{1, 1, 1, 1}, {0, 1, 1, 2}, {2, 1, 1, 0}, {1, 0, 2, 1}, {1, 2, 0, 1}};
    return colours[pattern < 5 ? pattern : 0][(y & 1) * 2 + (x & 1)];
}

// Turns a row index into a percentage; rows must be positive, which each caller ensures by
// returning early on a height of 0 or less.
struct Progress {
    TProgressRecord& record;
    int32_t rows;
    // The previous step handed to PXProgressStep, starting at -1.
    int last = -1;
    void Row(int64_t r) { PXProgressStep(record, int(PXTrunc(r * 100.0 / rows)), last); }
};

}  // namespace

// ---------------------------------------------------------------------------------------------
bool PXRawNeedsLayout(TPXPixelFormat format, const TIOParams& p)
{
    // Mosaics and YUV always need this module; 16-bit formats only when their coding differs from
    // little-endian, full 16 bits, unpacked and low-aligned; px32f only when big-endian; all other
    // formats never.
    if (p.RawBayer != rbyNone || p.RawYuv != ryuvNone)
        return true;
    if (IsSixteen(format))
        return p.RawByteOrder != rboLittle || (p.RawSampleBits != 0 && p.RawSampleBits != 16) ||
               p.RawPacking != rpkNone || p.RawSampleAlign != rsaLow;
    if (format == px32f)
        return p.RawByteOrder != rboLittle;
    return false;
}

void PXCheckRawLayout(int32_t width, TPXPixelFormat format, const TIOParams& p)
{
    // Any explicit row stride, frame index or frame stride counts as a framed layout.
    const bool framed = p.RawRowStride != 0 || p.RawFrameIndex != 0 || p.RawFrameStride != 0;
    if (p.RawDataFormat != rdfBinary && (AnySensorField(p) || framed))
        Refuse("sample layouts, row strides and frames need binary data");
    // The upper bounds compare each enumeration against its last value, so this relies on those
    // values keeping their order.
    if (p.RawByteOrder > rboBig || p.RawSampleAlign > rsaHigh || p.RawPacking > rpkMIPI || p.RawBayer > rbyGBRG ||
        p.RawDemosaic > rdmBilinear || p.RawYuv > ryuvUYVY || p.RawYuvMatrix > rymBT709 || p.RawYuvRange > ryrFull)
        Refuse("unknown layout value");
    if (p.RawRowStride < 0 || p.RawFrameIndex < 0 || p.RawFrameStride < 0)
        Refuse("row stride, frame index and frame stride cannot be negative");
    // Zero stands for the format's natural width; anything else must lie in 8..16, which also
    // keeps Widen's shifts valid.
    if (p.RawSampleBits != 0 && (p.RawSampleBits < 8 || p.RawSampleBits > 16))
        Refuse("significant bits must be 8 to 16 (got " + std::to_string(p.RawSampleBits) + ")");
    // A packing with RawSampleBits left at 0 is refused here as well, since 0 is none of 10, 12 or
    // 14.
    if (p.RawPacking != rpkNone && p.RawSampleBits != 10 && p.RawSampleBits != 12 && p.RawSampleBits != 14)
        Refuse("packed samples are 10, 12 or 14 bits");
    if (p.RawBayer != rbyNone && p.RawYuv != ryuvNone)
        Refuse("a file is either a Bayer mosaic or a YUV frame");
    const bool colourTarget = format == px24RGB || format == pxRGB48;
    if ((p.RawBayer != rbyNone || p.RawYuv != ryuvNone) && !colourTarget)
        Refuse(std::string(p.RawBayer != rbyNone ? "Bayer mosaics" : "YUV frames") + " are read into 24-bit or 48-bit RGB");
    if (p.RawYuv != ryuvNone && p.RawPacking != rpkNone)
        Refuse("YUV samples are 8 bits or sit in 16-bit containers, never packed");
    // For plain formats any coding request (bits other than the format's, packing, high alignment)
    // is allowed only on px16g and pxRGB48; RawSampleBits 16 on pxRGB48 differs from its 48 format
    // bits but passes because the format is 16-bit.
    if (p.RawBayer == rbyNone && p.RawYuv == ryuvNone) {
        const bool samplesAsked = (p.RawSampleBits != 0 && p.RawSampleBits != PixelFormatBits(format)) ||
                                  p.RawPacking != rpkNone || p.RawSampleAlign != rsaLow;
        if (samplesAsked && !IsSixteen(format))
            Refuse(std::string("significant bits and packing apply to 16-bit samples, not to ") + PixelFormatName(format));
    }
    if (p.RawBayer != rbyNone) {
        // Gains above 1024 or not finite are refused so the tables in MosaicTables and the inverse
        // used when writing stay finite.
        const double gains[] = {p.RawGainRed, p.RawGainGreen, p.RawGainBlue};
        for (double g : gains)
            if (!std::isfinite(g) || g <= 0 || g > 1024)
                Refuse("white-balance gains must be above 0 and at most 1024");
        const Coding c = SampleCoding(format, p);
        // The black level is in the file's sample scale: with 12 bits it must be below 4096.
        if (p.RawBlackLevel < 0 || p.RawBlackLevel >= (int64_t(1) << c.bits))
            Refuse("the black level must lie below the samples' largest value");
    }
    // Row lengths depend only on the width, so one row (height 1) is enough to check every plane.
    if (p.RawDataFormat == rdfBinary && p.RawRowAlign > 0) {
        const Coding c = SampleCoding(format, p);
        const auto dims = PlaneDimsOf(width, 1, format, p);
        for (size_t k = 0; k < dims.size(); ++k) {
            const int64_t row = PlaneRowBytes(k, dims[k], c, p);
            // An explicit stride that cannot hold the samples is refused: 100 samples in 16-bit
            // containers need 200 bytes, so a stride of 150 fails.
            if (p.RawRowStride > 0 && row < SampleBytes(dims[k].samples, c))
                Refuse("a row stride of " + std::to_string(p.RawRowStride) + " bytes is shorter than a row");
            // Alignments that are not whole bytes give rows shorter than their samples; the
            // plain layouts keep their documented reading of them, these layouts refuse them.
            if (PXRawNeedsLayout(format, p) && row < SampleBytes(dims[k].samples, c))
                Refuse("a row alignment of " + std::to_string(p.RawRowAlign) + " bits gives rows shorter than their samples");
            // YUV samples of 16 bits are addressed as whole words from the frame's start.
            if (p.RawYuv != ryuvNone && c.container == 16 && row % 2 != 0)
                Refuse("rows of 16-bit YUV samples must be an even number of bytes long");
        }
    }
}

std::optional<std::vector<TPXRawPlane>> PXRawFramePlanes(int32_t width, int32_t height, TPXPixelFormat format,
                                                         const TIOParams& p)
{
    // Text data, an alignment of zero or less, negative sizes, formats with no bits, pxCIELab and
    // px32RGB have no frame description here.
    if (p.RawDataFormat != rdfBinary || p.RawRowAlign <= 0 || width < 0 || height < 0 ||
        PixelFormatBits(format) == 0 || format == pxCIELab || format == px32RGB)
        return std::nullopt;
    try {
        // A refused layout becomes nullopt rather than an exception, so PXRawFrameBytes can report
        // -1 instead.
        PXCheckRawLayout(width, format, p);
    } catch (const EPXException&) {
        return std::nullopt;
    }
    const Coding c = SampleCoding(format, p);
    std::vector<TPXRawPlane> planes;
    const auto dims = PlaneDimsOf(width, height, format, p);
    for (size_t k = 0; k < dims.size(); ++k) {
        const int64_t row = PlaneRowBytes(k, dims[k], c, p);
        // A negative row (overflowing bit count) or a plane whose rows × row bytes overflows ends
        // the description.
        if (row < 0 || !CheckedMul(row, dims[k].rows))
            return std::nullopt;
        planes.push_back({dims[k].rows, row});
    }
    return planes;
}

// Returns -1 when there is no layout or the plane sizes overflow when summed; 8-bit I420 at 640 x
// 480 with byte alignment gives 640 × 480 + 2 × 240 × 320 = 460800.
int64_t PXRawFrameBytes(int32_t width, int32_t height, TPXPixelFormat format, const TIOParams& params)
{
    const auto planes = PXRawFramePlanes(width, height, format, params);
    if (!planes)
        return -1;
    int64_t total = 0;
    for (const auto& plane : *planes) {
        const auto sum = CheckedAdd(total, plane.rows * plane.rowBytes);
        if (!sum)
            return -1;
        total = *sum;
    }
    return total;
}

int64_t PXRawFrameStep(int64_t frameBytes, const TIOParams& params)
{
    // A positive RawFrameStride spaces frames apart from one another; otherwise frames follow one
    // another directly.
    return params.RawFrameStride > 0 ? params.RawFrameStride : frameBytes;
}

// Counts only whole frames: 1000 data bytes with 300-byte frames give (700 / 300) + 1 = 3 frames,
// or 2 with a stride of 400; the result is capped at INT32_MAX.
int32_t PXRawFrameCount(int64_t dataBytes, int64_t frameBytes, const TIOParams& params)
{
    const int64_t step = PXRawFrameStep(frameBytes, params);
    if (frameBytes <= 0 || step <= 0 || dataBytes < frameBytes)
        return 0;
    return int32_t(std::min<int64_t>((dataBytes - frameBytes) / step + 1, INT32_MAX));
}

// ---------------------------------------------------------------------------------------------
// Packed samples.
namespace {

// Low-bit fields of a MIPI group: `lowBits`-bit fields, least significant bit first.
inline uint32_t LowField(const uint8_t* low, int32_t i, int32_t lowBits)
{
    // Reads the byte holding bit `bit` and, when the field crosses into the next byte, that byte
    // too: for 14 bits (6 low bits) and i = 1 the field starts at bit 6 and spans two bytes; for
    // 12 bits (4 low bits) every field stays in one byte.
    const int32_t bit = i * lowBits;
    const uint32_t two = uint32_t(low[bit >> 3]) | (((bit & 7) + lowBits > 8) ? uint32_t(low[(bit >> 3) + 1]) << 8 : 0u);
    return (two >> (bit & 7)) & ((1u << lowBits) - 1);
}

// Sample i of a plain (most significant bit first) bit stream.
inline uint32_t PlainField(const uint8_t* src, int64_t i, int32_t bits, int64_t available)
{
    // Gathers three bytes big-endian from the sample's first byte, enough for 16 bits starting at
    // any bit of a byte (7 + 16 ≤ 24); bytes at or past `available` read as zero. For 10 bits and
    // i = 1 the sample starts at bit 10, byte 1, and is shifted right by 24 - 10 - 2 = 12.
    const int64_t bit = i * bits;
    uint32_t acc = 0;
    const int64_t first = bit >> 3;
    for (int64_t b = first; b < first + 3; ++b)
        acc = (acc << 8) | (b < available ? src[b] : 0u);
    return (acc >> (24 - bits - (bit & 7))) & ((1u << bits) - 1);
}

// Samples per group and bytes per group.
void GroupOf(int32_t bits, uint8_t packing, int32_t& samples, int32_t& bytes)
{
    // MIPI 12-bit groups hold 2 samples in 3 bytes; otherwise 10 and 14 bits use 4 samples (5 or 7
    // bytes), and plain streams use the same sizes only to count the whole groups of the 10-bit
    // fast path.
    if (packing == rpkMIPI && bits == 12) {
        samples = 2;
        bytes = 3;
    } else {
        samples = bits == 12 ? 2 : 4;   // plain: 4 x 10 = 40, 2 x 12 = 24, 4 x 14 = 56 bits
        bytes = samples * bits / 8;
    }
}

// Each 5-byte group holds four high bytes and a fifth byte with the two low bits of sample k at
// bits 2k and 2k+1; widening maps a 10-bit v to (v << 6) | (v >> 4).
template <bool WidenIt> void UnpackMIPI10(const uint8_t* __restrict s, uint16_t* __restrict d, int64_t groups)
{
    for (int64_t g = 0; g < groups; ++g, s += 5, d += 4) {
        const uint32_t lo = s[4];
        for (int k = 0; k < 4; ++k) {
            const uint32_t v = (uint32_t(s[k]) << 2) | ((lo >> (2 * k)) & 3u);
            d[k] = WidenIt ? uint16_t((v << 6) | (v >> 4)) : uint16_t(v);
        }
    }
}

// The five bytes form a 40-bit big-endian word, sample k taking bits 39 - 10k down to 30 - 10k.
template <bool WidenIt> void UnpackPlain10(const uint8_t* __restrict s, uint16_t* __restrict d, int64_t groups)
{
    for (int64_t g = 0; g < groups; ++g, s += 5, d += 4) {
        const uint64_t x = (uint64_t(s[0]) << 32) | (uint64_t(s[1]) << 24) | (uint64_t(s[2]) << 16) |
                           (uint64_t(s[3]) << 8) | s[4];
        for (int k = 0; k < 4; ++k) {
            const uint32_t v = uint32_t(x >> (30 - 10 * k)) & 0x3FFu;
            d[k] = WidenIt ? uint16_t((v << 6) | (v >> 4)) : uint16_t(v);
        }
    }
}

#ifdef PX_RAW_SSSE3
// RAW10 MIPI with vectors: each 16-bit lane gets a sample's high byte H and its group's low byte
// L; the sample's two low bits are L's bits 2k, 2k+1, brought to bits 6, 7 by a multiply.
//   value:  H << 2 | low;    widened: H << 8 | low << 6 | H >> 2
// Outputs larger than the caches go out with streaming stores (the caller reads them later,
// not now); returns the groups done.
template <bool WidenIt>
__attribute__((target("avx2"))) int64_t UnpackMIPI10Avx2(const uint8_t* s, uint16_t* d, int64_t groups, bool stream)
{
    const __m256i highBytes = _mm256_setr_epi8(0, -1, 1, -1, 2, -1, 3, -1, 5, -1, 6, -1, 7, -1, 8, -1,
                                               0, -1, 1, -1, 2, -1, 3, -1, 5, -1, 6, -1, 7, -1, 8, -1);
    const __m256i lowBytes = _mm256_setr_epi8(4, -1, 4, -1, 4, -1, 4, -1, 9, -1, 9, -1, 9, -1, 9, -1,
                                              4, -1, 4, -1, 4, -1, 4, -1, 9, -1, 9, -1, 9, -1, 9, -1);
    const __m256i shifts = _mm256_setr_epi16(64, 16, 4, 1, 64, 16, 4, 1, 64, 16, 4, 1, 64, 16, 4, 1);
    const __m256i lowMask = _mm256_set1_epi16(0x00C0);
    // Counts the groups done; the caller finishes the rest with the scalar UnpackMIPI10, so this
    // path may stop short by up to five groups.
    int64_t g = 0;
    // Four groups (20 bytes) a step, read as two 16-byte loads 10 bytes apart: stop while 26
    // bytes remain.
    for (; g + 6 <= groups; g += 4, s += 20, d += 16) {
        const __m256i in = _mm256_inserti128_si256(
            _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s))),
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 10)), 1);
        const __m256i h = _mm256_shuffle_epi8(in, highBytes);
        const __m256i low = _mm256_and_si256(_mm256_mullo_epi16(_mm256_shuffle_epi8(in, lowBytes), shifts), lowMask);
        __m256i out;
        if constexpr (WidenIt)
            out = _mm256_or_si256(_mm256_or_si256(_mm256_slli_epi16(h, 8), low), _mm256_srli_epi16(h, 2));
        else
            out = _mm256_or_si256(_mm256_slli_epi16(h, 2), _mm256_srli_epi16(low, 6));
        if (stream)
            _mm256_stream_si256(reinterpret_cast<__m256i*>(d), out);
        else
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(d), out);
    }
    // Streaming stores are weakly ordered; the fence makes them complete before the caller's later
    // ordinary accesses.
    if (stream)
        _mm_sfence();
    return g;
}

bool HasAvx2()
{
    // Queried once, on first use, and kept in a function-local static.
    static const bool has = __builtin_cpu_supports("avx2");
    return has;
}
#endif

}  // namespace

// Decodes `count` samples of 10, 12 or 14 bits into one value each, widened to 16 bits with
// `widen`. Whole 10-bit groups take the group loops; every other depth and any tail run one sample
// at a time.
void PXUnpackSamples(const uint8_t* src, uint16_t* dst, int64_t count, int32_t bits, uint8_t packing, bool widen)
{
    int32_t groupSamples = 0, groupBytes = 0;
    GroupOf(bits, packing, groupSamples, groupBytes);
    // Ten 10-bit MIPI samples give 2 whole groups; samples 8 and 9 then form a short last group
    // whose low byte follows its two high bytes.
    const int64_t groups = count / groupSamples;
    int64_t done = 0;
    if (bits == 10) {
        int64_t fast = 0;
#ifdef PX_RAW_SSSE3
        if (packing == rpkMIPI && HasAvx2()) {
            // Streaming stores need 32-byte aligned output; they pay off past the caches.
            const bool stream = count >= (int64_t(1) << 21) && (reinterpret_cast<uintptr_t>(dst) & 31) == 0;
            fast = widen ? UnpackMIPI10Avx2<true>(src, dst, groups, stream) : UnpackMIPI10Avx2<false>(src, dst, groups, stream);
        }
#endif
        if (packing == rpkMIPI)
            widen ? UnpackMIPI10<true>(src + fast * 5, dst + fast * 4, groups - fast)
                  : UnpackMIPI10<false>(src + fast * 5, dst + fast * 4, groups - fast);
        else
            widen ? UnpackPlain10<true>(src, dst, groups) : UnpackPlain10<false>(src, dst, groups);
        // Both 10-bit paths cover every whole group, so the generic loop below only sees the tail.
        done = groups * groupSamples;
    }
    const int32_t lowBits = bits - 8;
    // The end of the plain bit stream, so PlainField never reads past the last byte of the
    // samples.
    const int64_t totalBytes = CeilDiv(count * bits, 8);
    for (int64_t i = done; i < count; ++i) {
        uint32_t v;
        if (packing == rpkMIPI) {
            const int64_t g = i / groupSamples;
            const int32_t k = int32_t(i % groupSamples);
            // A short last group keeps its low-bit bytes right after the high bytes it actually
            // has, not after a full group's worth.
            const int64_t inGroup = std::min<int64_t>(groupSamples, count - g * groupSamples);
            const uint8_t* base = src + g * groupBytes;
            v = (uint32_t(base[k]) << lowBits) | LowField(base + inGroup, k, lowBits);
        } else {
            v = PlainField(src, i, bits, totalBytes);
        }
        dst[i] = widen ? Widen(v, bits) : uint16_t(v);
    }
}

// The inverse of PXUnpackSamples; the output must hold CeilDiv(count × bits, 8) bytes.
void PXPackSamples(const uint16_t* src, uint8_t* dst, int64_t count, int32_t bits, uint8_t packing, bool fromWide)
{
    const int32_t lowBits = bits - 8;
    const int64_t totalBytes = CeilDiv(count * bits, 8);
    // Zeroed first because every sample below is OR-ed into bytes it shares with its neighbours.
    std::memset(dst, 0, size_t(totalBytes));
    int32_t groupSamples = 0, groupBytes = 0;
    GroupOf(bits, packing, groupSamples, groupBytes);
    for (int64_t i = 0; i < count; ++i) {
        // Wide input keeps its top bits (65535 >> 6 = 1023 for 10 bits); narrow input is masked to
        // the sample width.
        const uint32_t v = fromWide ? uint32_t(src[i] >> (16 - bits)) : uint32_t(src[i] & ((1u << bits) - 1));
        if (packing == rpkMIPI) {
            const int64_t g = i / groupSamples;
            const int32_t k = int32_t(i % groupSamples);
            const int64_t inGroup = std::min<int64_t>(groupSamples, count - g * groupSamples);
            uint8_t* base = dst + g * groupBytes;
            base[k] = uint8_t(v >> lowBits);
            const int32_t bit = k * lowBits;
            const uint32_t field = (v & ((1u << lowBits) - 1)) << (bit & 7);
            uint8_t* low = base + inGroup + (bit >> 3);
            low[0] = uint8_t(low[0] | field);
            // The field crosses into the next low byte, as for 14-bit sample 1 (bits 6..11).
            if ((bit & 7) + lowBits > 8)
                low[1] = uint8_t(low[1] | (field >> 8));
        } else {
            const int64_t bit = i * bits;
            const int32_t shift = 24 - bits - int32_t(bit & 7);
            const uint32_t placed = v << shift;
            uint8_t* p = dst + (bit >> 3);
            // Writes the three bytes the sample can touch, stopping at the stream's end; placed >>
            // 16, >> 8 and >> 0 give its high, middle and low byte.
            for (int b = 0; b < 3 && (bit >> 3) + b < totalBytes; ++b)
                p[b] = uint8_t(p[b] | (placed >> (16 - 8 * b)));
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Sample rows.
namespace {

// `count` samples from a file row into values (widened to 16 bits with widen, else N-bit).
void DecodeRow(const uint8_t* src, uint16_t* dst, int64_t count, const Coding& c, bool widen)
{
    // Packed samples bypass the container handling entirely; the unpacker has its own byte and bit
    // order.
    if (c.packing != rpkNone) {
        PXUnpackSamples(src, dst, count, c.bits, c.packing, widen);
        return;
    }
    if (c.container == 8) {
        for (int64_t i = 0; i < count; ++i)
            dst[i] = widen ? uint16_t(src[i] * 257u) : src[i];
        return;
    }
    const uint32_t mask = (1u << c.bits) - 1;
    const int32_t shift = c.high ? 16 - c.bits : 0;
    // A little-endian, low-aligned, full 16-bit row that is not widened is its own value array, so
    // its bytes are copied as they are.
    if (!c.big && !widen && shift == 0 && c.bits == 16) {
        std::memcpy(dst, src, size_t(count) * 2);
        return;
    }
    for (int64_t i = 0; i < count; ++i) {
        const uint32_t x = c.big ? ReadBE16(src + 2 * i) : ReadLE16(src + 2 * i);
        // A high-aligned 12-bit sample 0xABC0 shifts down by 4 to 0xABC; the mask drops any bits
        // beside the significant ones.
        const uint32_t v = (x >> shift) & mask;
        dst[i] = widen ? Widen(v, c.bits) : uint16_t(v);
    }
}

// The inverse of DecodeRow: `count` values (16-bit wide ones with fromWide) into a file row.
void EncodeRow(const uint16_t* src, uint8_t* dst, int64_t count, const Coding& c, bool fromWide)
{
    if (c.packing != rpkNone) {
        PXPackSamples(src, dst, count, c.bits, c.packing, fromWide);
        return;
    }
    if (c.container == 8) {
        for (int64_t i = 0; i < count; ++i)
            dst[i] = fromWide ? uint8_t(src[i] >> 8) : uint8_t(src[i]);
        return;
    }
    const int32_t shift = c.high ? 16 - c.bits : 0;
    for (int64_t i = 0; i < count; ++i) {
        // Wide values keep their top c.bits bits, narrow ones are masked, then the result is moved
        // up for high alignment and written in the file's byte order.
        const uint32_t v = fromWide ? uint32_t(src[i] >> (16 - c.bits)) : uint32_t(src[i] & ((1u << c.bits) - 1));
        const uint16_t x = uint16_t(v << shift);
        if (c.big)
            WriteBE16(dst + 2 * i, x);
        else
            WriteLE16(dst + 2 * i, x);
    }
}

// The bitmap's 16-bit samples are stored little-endian; on little-endian hosts that is a plain
// copy.
void StoreWords(uint8_t* row, const uint16_t* v, int64_t count)
{
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(row, v, size_t(count) * 2);
    } else {
        for (int64_t i = 0; i < count; ++i)
            WriteLE16(row + 2 * i, v[i]);
    }
}

void LoadWords(const uint8_t* row, uint16_t* v, int64_t count)
{
    for (int64_t i = 0; i < count; ++i)
        v[i] = ReadLE16(row + 2 * i);
}

// The frame in memory: what the stream held of it.
struct FrameData {
    std::vector<uint8_t> bytes;  // what the stream held of the frame
    // May be less than the frame's size when the stream ends early or reads short.
    int64_t valid = 0;           // bytes the stream held
    // Byte offset of each plane in `bytes`, the running sum of earlier planes' rows × row bytes.
    std::vector<int64_t> planeStart;
    std::vector<TPXRawPlane> planes;
    // Start of row r of plane k when the row's `need` bytes are all there, else null.
    const uint8_t* Row(size_t k, int64_t r, int64_t need) const
    {
        // Row r of plane k starts after its plane's offset plus r whole rows; a row counts as
        // present only when its first `need` bytes all lie within `valid`.
        const int64_t at = planeStart[k] + r * planes[k].rowBytes;
        return at + need <= valid ? bytes.data() + at : nullptr;
    }
};

// Storage position of plane k of a three-channel planar image (the colour-order exchange).
int32_t PlanePosition(int32_t k, int32_t channels, bool swap) { return swap && channels == 3 && k != 1 ? 2 - k : k; }

// px16g, pxRGB48 (interleaved or planar) and big-endian px32f.
void ReadPlain(const FrameData& f, TPXBitmap& bitmap, const TIOParams& p, const Coding& c, Progress& progress)
{
    // Decodes a frame of px16g, pxRGB48 or big-endian px32f into the bitmap, stopping at the first
    // row the data does not hold completely.
    const TPXPixelFormat format = bitmap.PixelFormat();
    const int32_t width = bitmap.Width(), height = bitmap.Height();
    // Big-endian floats: each 4-byte sample is reversed into the host's bitmap row.
    if (format == px32f) {
        const int64_t need = int64_t(width) * 4;
        for (int32_t r = 0; r < height; ++r) {
            const uint8_t* src = f.Row(0, r, need);
            // An incomplete row ends the read; that row and every later row keep their earlier
            // contents.
            if (!src)
                return;
            uint8_t* row = bitmap.Scanline(r);
            for (int64_t i = 0; i < need; i += 4) {
                row[i] = src[i + 3];
                row[i + 1] = src[i + 2];
                row[i + 2] = src[i + 1];
                row[i + 3] = src[i];
            }
            progress.Row(r);
        }
        return;
    }
    const int32_t channels = PixelFormatChannels(format);
    // With RawColorOrder rcoRGB the first and third sample of each pixel swap places between file
    // and bitmap.
    const bool swap = format == pxRGB48 && p.RawColorOrder == rcoRGB;
    std::vector<uint16_t> values(static_cast<size_t>(width) * size_t(channels));
    // One interleaved plane: each row decodes width × channels samples, widened to 16 bits.
    if (f.planes.size() == 1) {
        const int64_t count = int64_t(width) * channels;
        const int64_t need = SampleBytes(count, c);
        for (int32_t r = 0; r < height; ++r) {
            const uint8_t* src = f.Row(0, r, need);
            if (!src)
                return;
            DecodeRow(src, values.data(), count, c, true);
            if (swap)
                for (int64_t x = 0; x < width; ++x)
                    std::swap(values[size_t(3 * x)], values[size_t(3 * x + 2)]);
            StoreWords(bitmap.Scanline(r), values.data(), count);
            progress.Row(r);
        }
        return;
    }
    // Planar rows: each plane row holds `width` samples, decoded and merged into the bitmap row
    // one channel at a time.
    const int64_t need = SampleBytes(width, c);
    std::vector<uint16_t> pixels(static_cast<size_t>(width) * 3);
    for (int32_t r = 0; r < height; ++r) {
        for (int32_t k = 0; k < 3; ++k) {
            const uint8_t* src = f.Row(size_t(k), r, need);
            if (!src)
                continue;  // a plane cut short leaves those samples as they were
            DecodeRow(src, values.data(), width, c, true);
            uint8_t* row = bitmap.Scanline(r);
            // Reads back the row as it stands so the other channels survive while one channel is
            // replaced.
            LoadWords(row, pixels.data(), int64_t(width) * 3);
            const int32_t pos = PlanePosition(k, 3, swap);
            for (int64_t x = 0; x < width; ++x)
                pixels[size_t(3 * x + pos)] = values[size_t(x)];
            StoreWords(row, pixels.data(), int64_t(width) * 3);
        }
        progress.Row(r);
    }
}

// ---------------------------------------------------------------------------------------------
// Demosaicking. The mosaic is padded by two mirrored samples on every side, so that the 5 x 5
// filters need no tests at the edges; each output row is computed as four whole-row filter
// passes (which vectorise) and a pass that picks, per site, the filter its colours need.
int64_t Reflect(int64_t i, int64_t n)
{
    // Mirrors an index without repeating the edge sample: -1 maps to 1, -2 to 2, n to n - 2. Tiny
    // sizes may need more than one reflection: n = 2, i = -2 gives 2, then 0; the clamp covers
    // anything still outside.
    if (n <= 1)
        return 0;
    for (int guard = 0; guard < 4 && (i < 0 || i >= n); ++guard) {
        if (i < 0)
            i = -i;
        if (i >= n)
            i = 2 * (n - 1) - i;
    }
    return std::clamp<int64_t>(i, 0, n - 1);
}

// A mosaic with a two-sample border on each side; Row(y) points at column 0, so rows -2..height+1
// and columns -2..width+1 are addressable.
template <typename T> struct Padded {
    int64_t width = 0, height = 0, stride = 0;
    std::vector<T> data;
    T* Row(int64_t y) { return data.data() + (y + 2) * stride + 2; }
    const T* Row(int64_t y) const { return data.data() + (y + 2) * stride + 2; }
    void Allocate(int64_t w, int64_t h)
    {
        width = w;
        height = h;
        // Four extra samples per row, two on each side.
        stride = w + 4;
        data.assign(size_t(stride * (h + 4)), T(0));
    }
    // Mirrors the two border samples of rows 0..height-1 on each side, then the rows.
    void MirrorEdges()
    {
        // The columns are mirrored first so that the row copies below carry mirrored corners too.
        for (int64_t y = 0; y < height; ++y) {
            T* row = Row(y);
            for (int64_t k = 1; k <= 2; ++k) {
                row[-k] = row[Reflect(-k, width)];
                row[width - 1 + k] = row[Reflect(width - 1 + k, width)];
            }
        }
        for (int64_t k = 1; k <= 2; ++k) {
            // Whole padded rows, borders included, are copied from their mirror rows.
            std::memcpy(Row(-k) - 2, Row(Reflect(-k, height)) - 2, size_t(stride) * sizeof(T));
            std::memcpy(Row(height - 1 + k) - 2, Row(Reflect(height - 1 + k, height)) - 2, size_t(stride) * sizeof(T));
        }
    }
};

// The four filters of one row: green at red and blue sites (g), the colour left and right of a
// green site (h), above and below it (v), and the colour diagonal to a red or blue site (d).
template <typename T, bool EdgeAware>
void RowFilters(const T* __restrict m2, const T* __restrict m1, const T* __restrict c,
                                 const T* __restrict p1, const T* __restrict p2, int64_t n, int32_t maxValue,
                                 int32_t* __restrict g, int32_t* __restrict h, int32_t* __restrict v,
                                 int32_t* __restrict d)
{
    // m2, m1, c, p1 and p2 are rows y-2..y+2; each site gets all four estimates, and Demosaic
    // later picks the ones its colour needs.
    for (int64_t x = 0; x < n; ++x) {
        const int32_t cc = c[x];
        const int32_t axis = int32_t(m1[x]) + p1[x] + c[x - 1] + c[x + 1];
        const int32_t diag = int32_t(m1[x - 1]) + m1[x + 1] + p1[x - 1] + p1[x + 1];
        int32_t gg, hh, vv, dd;
        if constexpr (EdgeAware) {
            const int32_t far = int32_t(m2[x]) + p2[x] + c[x - 2] + c[x + 2];
            const int32_t farH = int32_t(c[x - 2]) + c[x + 2];
            const int32_t farV = int32_t(m2[x]) + p2[x];
            // The weights of each edge-aware filter add up to its divisor (4 + 8 - 4 = 8, 10 + 16
            // - 4 - 8 + 2 = 16, 12 + 16 - 12 = 16), so a flat area keeps its value; the added
            // constant rounds the shift.
            gg = (4 * cc + 2 * axis - far + 4) >> 3;
            hh = (10 * cc + 8 * (int32_t(c[x - 1]) + c[x + 1]) - 2 * farH - 2 * diag + farV + 8) >> 4;
            vv = (10 * cc + 8 * (int32_t(m1[x]) + p1[x]) - 2 * farV - 2 * diag + farH + 8) >> 4;
            dd = (12 * cc + 4 * diag - 3 * far + 8) >> 4;
        } else {
            // Bilinear: rounded means of the four axis neighbours, the horizontal pair, the
            // vertical pair and the four diagonals.
            gg = (axis + 2) >> 2;
            hh = (int32_t(c[x - 1]) + c[x + 1] + 1) >> 1;
            vv = (int32_t(m1[x]) + p1[x] + 1) >> 1;
            dd = (diag + 2) >> 2;
        }
        // Clamped because the negative weights of the edge-aware filters can overshoot the sample
        // range.
        g[x] = std::clamp(gg, 0, maxValue);
        h[x] = std::clamp(hh, 0, maxValue);
        v[x] = std::clamp(vv, 0, maxValue);
        d[x] = std::clamp(dd, 0, maxValue);
    }
}

// Output sample from a mosaic value.
template <typename T, typename Out> inline Out Scale(int32_t v)
{
    // Same width passes through; 8-bit mosaics widen by 257; 16-bit mosaics narrow with rounding,
    // so 32768 gives (8355840 + 32767) / 65535 = 128 and 65535 gives 255.
    if constexpr (sizeof(T) == sizeof(Out))
        return Out(v);
    else if constexpr (sizeof(Out) == 2)
        return Out(v * 257);
    else
        return Out((v * 255 + 32767) / 65535);
}

// Rows 0..mosaic.height-1 demosaicked; emit(r, red, green, blue arrays) stores each row.
template <typename T, typename Emit>
void Demosaic(const Padded<T>& mosaic, uint8_t pattern, uint8_t method, Emit&& emit)
{
    const int64_t w = mosaic.width;
    // The mosaic's full scale, which bounds every filter output.
    const int32_t maxValue = sizeof(T) == 1 ? 255 : 65535;
    std::vector<int32_t> g(static_cast<size_t>(w)), h(static_cast<size_t>(w)), v(static_cast<size_t>(w)), d(static_cast<size_t>(w));
    std::vector<int32_t> red(static_cast<size_t>(w)), green(static_cast<size_t>(w)), blue(static_cast<size_t>(w));
    for (int64_t y = 0; y < mosaic.height; ++y) {
        const T* c = mosaic.Row(y);
        const int64_t s = mosaic.stride;
        if (method == rdmBilinear)
            RowFilters<T, false>(c - 2 * s, c - s, c, c + s, c + 2 * s, w, maxValue, g.data(), h.data(), v.data(), d.data());
        else
            RowFilters<T, true>(c - 2 * s, c - s, c, c + s, c + 2 * s, w, maxValue, g.data(), h.data(), v.data(), d.data());
        // Each mosaic row has one colour at even x and another at odd x; the two passes fill those
        // sites.
        for (int32_t parity = 0; parity < 2; ++parity) {
            const int32_t colour = CfaColour(pattern, parity, int32_t(y));
            // A green site's horizontal neighbours are red on a row that holds red.
            const bool redRow = CfaColour(pattern, 0, int32_t(y)) == 0 || CfaColour(pattern, 1, int32_t(y)) == 0;
            for (int64_t x = parity; x < w; x += 2) {
                const int32_t own = c[x];
                if (colour == 1) {
                    green[size_t(x)] = own;
                    red[size_t(x)] = redRow ? h[size_t(x)] : v[size_t(x)];
                    blue[size_t(x)] = redRow ? v[size_t(x)] : h[size_t(x)];
                } else if (colour == 0) {
                    red[size_t(x)] = own;
                    green[size_t(x)] = g[size_t(x)];
                    blue[size_t(x)] = d[size_t(x)];
                } else {
                    blue[size_t(x)] = own;
                    green[size_t(x)] = g[size_t(x)];
                    red[size_t(x)] = d[size_t(x)];
                }
            }
        }
        emit(y, red.data(), green.data(), blue.data());
    }
}

// Black level and gains as tables, one per colour; empty when they change nothing.
template <typename T> std::vector<T> MosaicTables(const TIOParams& p, const Coding& c)
{
    // Returns empty when there is no black level and all gains are 1, so ReadBayerAs skips the
    // lookup.
    const double gains[3] = {p.RawGainRed, p.RawGainGreen, p.RawGainBlue};
    if (p.RawBlackLevel == 0 && gains[0] == 1.0 && gains[1] == 1.0 && gains[2] == 1.0)
        return {};
    const int64_t maxValue = sizeof(T) == 1 ? 255 : 65535;
    // The black level is brought to the mosaic's scale: a 12-bit black of 256 becomes 16 in an
    // 8-bit mosaic, and Widen(256, 12) = 4097 in a 16-bit one.
    const int64_t black = sizeof(T) == 1 ? (c.bits == 8 ? p.RawBlackLevel : p.RawBlackLevel >> (c.bits - 8))
                                         : Widen(uint32_t(p.RawBlackLevel), c.bits);
    std::vector<T> table(static_cast<size_t>(3 * (maxValue + 1)));
    for (int colour = 0; colour < 3; ++colour)
        for (int64_t v = 0; v <= maxValue; ++v) {
            // Removes the black level, applies the gain and stretches the rest back to full scale:
            // 8-bit, black 16, gain 1 maps 16 to 0, 255 to 255 and 135 to round(119 × 255 / 239) =
            // 127.
            const double x = double(v - black) * gains[colour] * double(maxValue) / double(maxValue - black);
            table[size_t(colour * (maxValue + 1) + v)] = T(std::clamp<int64_t>(std::llround(x), 0, maxValue));
        }
    return table;
}

// T is uint8_t for samples of at most 8 bits and uint16_t otherwise, which also fixes the table
// size and Scale's conversion.
template <typename T>
void ReadBayerAs(const FrameData& f, TPXBitmap& bitmap, const TIOParams& p, const Coding& c, Progress& progress)
{
    const int32_t width = bitmap.Width();
    const int64_t need = SampleBytes(width, c);
    // Counts leading complete rows; demosaicking runs on those alone, and their mirrored edges
    // stand in for the missing rows below.
    int64_t rows = 0;
    while (rows < bitmap.Height() && f.Row(0, rows, need))
        ++rows;
    // With no complete row, or a zero width, the bitmap is left as it was.
    if (rows == 0 || width == 0)
        return;
    Padded<T> mosaic;
    mosaic.Allocate(width, rows);
    std::vector<uint16_t> values(static_cast<size_t>(width));
    const std::vector<T> tables = MosaicTables<T>(p, c);
    const int64_t tableSize = sizeof(T) == 1 ? 256 : 65536;
    for (int64_t y = 0; y < rows; ++y) {
        T* out = mosaic.Row(y);
        const uint8_t* src = f.Row(0, y, need);
        if constexpr (sizeof(T) == 1) {
            // Unpacked 8-bit samples are the mosaic row already.
            if (c.container == 8 && c.packing == rpkNone) {
                std::memcpy(out, src, size_t(width));
            } else {
                // Deeper samples are widened to 16 bits and keep their high byte, so a 10-bit 1023
                // ends as 255.
                DecodeRow(src, values.data(), width, c, true);
                for (int64_t x = 0; x < width; ++x)
                    out[x] = T(values[size_t(x)] >> 8);
            }
        } else {
            // 16-bit mosaics take the widened values directly.
            DecodeRow(src, out, width, c, true);
        }
        if (!tables.empty())
            for (int64_t x = 0; x < width; ++x)
                out[x] = tables[size_t(CfaColour(p.RawBayer, int32_t(x), int32_t(y)) * tableSize + out[x])];
    }
    mosaic.MirrorEdges();
    const bool wide = bitmap.PixelFormat() == pxRGB48;
    Demosaic(mosaic, p.RawBayer, p.RawDemosaic, [&](int64_t y, const int32_t* r, const int32_t* g, const int32_t* b) {
        uint8_t* row = bitmap.Scanline(int32_t(y));
        if (wide) {
            for (int64_t x = 0; x < width; ++x) {
                WriteLE16(row + 6 * x, Scale<T, uint16_t>(r[x]));
                WriteLE16(row + 6 * x + 2, Scale<T, uint16_t>(g[x]));
                WriteLE16(row + 6 * x + 4, Scale<T, uint16_t>(b[x]));
            }
        } else {
            for (int64_t x = 0; x < width; ++x) {
                // px24RGB rows are stored blue, green, red; pxRGB48 rows above are little-endian
                // words, red first.
                row[3 * x] = Scale<T, uint8_t>(b[x]);
                row[3 * x + 1] = Scale<T, uint8_t>(g[x]);
                row[3 * x + 2] = Scale<T, uint8_t>(r[x]);
            }
        }
        progress.Row(y);
    });
}

// ---------------------------------------------------------------------------------------------
// YUV.
struct YuvCoefficients {
    // Reading: R = (y*cy + v*crv), G = (y*cy - u*cgu - v*cgv), B = (y*cy + u*cbu), all / 65536.
    int64_t cy, crv, cgu, cgv, cbu;
    // Writing: sums of R, G, B times these, / 2^24.
    int64_t yr, yg, yb, ur, ug, ub, vr, vg, vb;
    // y0 is the luma offset (16 × unit for limited range, 0 for full), c0 the chroma midpoint
    // 2^(bits-1), maxIn and maxOut the largest YUV and RGB values.
    int64_t y0, c0, maxIn, maxOut;
};

YuvCoefficients Coefficients(uint8_t matrix, uint8_t range, int32_t yuvBits, int32_t rgbBits)
{
    // Only rymBT709 gets its own weights; every other matrix value uses the 0.299 / 0.114 weights.
    const double kr = matrix == rymBT709 ? 0.2126 : 0.299;
    const double kb = matrix == rymBT709 ? 0.0722 : 0.114;
    const double kg = 1.0 - kr - kb;
    // One 8-bit step at the YUV depth: 10-bit limited range puts luma at 64 over a span of 219 × 4
    // = 876.
    const double unit = double(int64_t(1) << (yuvBits - 8));
    const double yRange = range == ryrFull ? double((int64_t(1) << yuvBits) - 1) : 219.0 * unit;
    const double cRange = range == ryrFull ? double((int64_t(1) << yuvBits) - 1) : 224.0 * unit;
    const double out = double((int64_t(1) << rgbBits) - 1);
    // Reading coefficients are 16.16 fixed point: 8-bit limited range to 8-bit RGB gives cy =
    // round(255 / 219 × 65536) = 76309 and, with 0.299, crv = 104597.
    const auto fix = [](double x) { return int64_t(std::llround(x * 65536.0)); };
    // Writing divides 16-bit RGB down to as few as 8 bits: its coefficients take 2^24.
    const auto fixWrite = [](double x) { return int64_t(std::llround(x * 16777216.0)); };
    YuvCoefficients k{};
    k.y0 = range == ryrFull ? 0 : int64_t(16 * unit);
    // The chroma midpoint: 128 for 8 bits, 512 for 10.
    k.c0 = int64_t(1) << (yuvBits - 1);
    k.maxIn = (int64_t(1) << yuvBits) - 1;
    k.maxOut = (int64_t(1) << rgbBits) - 1;
    k.cy = fix(out / yRange);
    k.crv = fix(out * 2 * (1 - kr) / cRange);
    k.cgu = fix(out * 2 * kb * (1 - kb) / kg / cRange);
    k.cgv = fix(out * 2 * kr * (1 - kr) / kg / cRange);
    k.cbu = fix(out * 2 * (1 - kb) / cRange);
    // The writing coefficients are the inverse matrix, already divided by the RGB scale, so R, G,
    // B at their own depth enter directly.
    k.yr = fixWrite(yRange * kr / out);
    k.yg = fixWrite(yRange * kg / out);
    k.yb = fixWrite(yRange * kb / out);
    k.ur = fixWrite(-cRange * kr / (2 * (1 - kb)) / out);
    k.ug = fixWrite(-cRange * kg / (2 * (1 - kb)) / out);
    k.ub = fixWrite(cRange / 2 / out);
    k.vr = fixWrite(cRange / 2 / out);
    k.vg = fixWrite(-cRange * kg / (2 * (1 - kr)) / out);
    k.vb = fixWrite(-cRange * kb / (2 * (1 - kr)) / out);
    return k;
}

// Where the samples of one image row lie: luma at y[x * yStep], chroma of pixel x at
// u[(x >> subX) * cStep] and v[...].
template <typename S> struct YuvRow {
    const S* y;
    const S* u;
    const S* v;
    int32_t yStep, cStep;
};

template <typename S, typename Out, bool SubX>
void ConvertRow(const YuvRow<S>& in, int64_t width, const YuvCoefficients& k, Out* __restrict out,
                                 bool bgr)
{
    // 8-bit to 8-bit fits 32-bit sums; the rest takes 64-bit ones.
    using Acc = std::conditional_t<sizeof(S) == 1 && sizeof(Out) == 1, int32_t, int64_t>;
    // With 8-bit samples and output, |crv × v| stays near 104597 × 128, well inside 32 bits;
    // deeper samples or output switch Acc to 64 bits.
    const Acc cy = Acc(k.cy), crv = Acc(k.crv), cgu = Acc(k.cgu), cgv = Acc(k.cgv), cbu = Acc(k.cbu);
    const Acc y0 = Acc(k.y0), c0 = Acc(k.c0), maxOut = Acc(k.maxOut);
    // bgr puts red in the third byte and blue in the first, as px24RGB rows are stored; RGB48
    // words take red first.
    const int ri = bgr ? 2 : 0, bi = bgr ? 0 : 2;
    for (int64_t x = 0; x < width; ++x) {
        const int64_t cx = SubX ? (x >> 1) : x;
        // Adds half of 2^16 so the shifts below round: 8-bit limited luma 235 with neutral chroma
        // gives (219 × 76309 + 32768) >> 16 = 255.
        const Acc yy = (Acc(in.y[x * in.yStep]) - y0) * cy + 32768;
        const Acc u = Acc(in.u[cx * in.cStep]) - c0;
        const Acc v = Acc(in.v[cx * in.cStep]) - c0;
        out[3 * x + ri] = Out(std::clamp<Acc>((yy + crv * v) >> 16, 0, maxOut));
        out[3 * x + 1] = Out(std::clamp<Acc>((yy - cgu * u - cgv * v) >> 16, 0, maxOut));
        out[3 * x + bi] = Out(std::clamp<Acc>((yy + cbu * u) >> 16, 0, maxOut));
    }
}

// Sample arrays of a YUV frame: per plane a pointer, a row stride and a sample step in samples.
template <typename S> struct YuvFrame {
    // Each plane pointer addresses samples, not bytes; strides and steps count samples as well.
    S* y = nullptr;
    S* u = nullptr;
    S* v = nullptr;
    int64_t yStride = 0, cStride = 0;  // in samples
    int32_t yStep = 1, cStep = 1;
    bool subX = false, subY = false;
};

// Converts `rows` rows: rowOut supplies each row's destination and done runs after it, which the
// 16-bit paths use to store their word buffer into the bitmap.
template <typename S, typename Out>
void ConvertFrame(const YuvFrame<const S>& f, int64_t width, int64_t rows, const YuvCoefficients& k, bool bgr,
                  const std::function<Out*(int64_t)>& rowOut, const std::function<void(int64_t)>& done)
{
    for (int64_t r = 0; r < rows; ++r) {
        // With vertical subsampling rows 2k and 2k+1 share chroma row k.
        const int64_t cr = f.subY ? r >> 1 : r;
        const YuvRow<S> in{f.y + r * f.yStride, f.u + cr * f.cStride, f.v + cr * f.cStride, f.yStep, f.cStep};
        Out* out = rowOut(r);
        if (f.subX)
            ConvertRow<S, Out, true>(in, width, k, out, bgr);
        else
            ConvertRow<S, Out, false>(in, width, k, out, bgr);
        done(r);
    }
}

// Pointers to the planes of a YUV frame held in `base`, with strides in samples.
// `size` is the bytes of one file sample (the frame's offsets are in bytes).
template <typename S> YuvFrame<S> FrameLayout(S* base, const std::vector<int64_t>& planeStart,
                                              const std::vector<TPXRawPlane>& planes, uint8_t layout, int64_t size)
{
    // Byte offsets and row bytes are divided by the sample size, so for 16-bit samples they must
    // be even, which PXCheckRawLayout demands of YUV rows.
    const YuvShape s = ShapeOf(layout);
    YuvFrame<S> f;
    f.subX = s.subX;
    f.subY = s.subY;
    f.yStride = planes[0].rowBytes / size;
    if (s.packed) {
        // In YUYV, Y sits at 0 and 2 with U at 1 and V at 3; in UYVY, U sits at 0, Y at 1 and 3, V
        // at 2. Luma steps by 2 and each chroma by 4 along the row.
        const bool yFirst = layout == ryuvYUYV;
        f.y = base + (yFirst ? 0 : 1);
        f.u = base + (yFirst ? 1 : 0);
        f.v = base + (yFirst ? 3 : 2);
        f.yStep = 2;
        f.cStep = 4;
        f.cStride = f.yStride;
        return f;
    }
    f.y = base + planeStart[0] / size;
    f.cStride = planes[1].rowBytes / size;
    if (s.semi) {
        // Semi-planar chroma interleaves the two components; NV21 puts V first.
        S* c = base + planeStart[1] / size;
        f.u = s.swapUV ? c + 1 : c;
        f.v = s.swapUV ? c : c + 1;
        f.cStep = 2;
    } else {
        // Three-plane layouts hold U then V, except YV12, which holds V first.
        S* first = base + planeStart[1] / size;
        S* second = base + planeStart[2] / size;
        f.u = s.swapUV ? second : first;
        f.v = s.swapUV ? first : second;
    }
    return f;
}

// Whole image rows that the frame data holds completely (all planes).
int64_t CompleteYuvRows(const FrameData& f, int64_t height, const Coding& c, const std::vector<PlaneDims>& dims,
                        bool subY)
{
    // Each plane limits the image rows: a 4:2:0 frame of height 5 has 3 chroma rows, and if only 2
    // are complete the luma is read for 4 rows at most; complete chroma allows all 5.
    int64_t rows = height;
    for (size_t k = 0; k < dims.size(); ++k) {
        const int64_t need = SampleBytes(dims[k].samples, c);
        int64_t have = 0;
        while (have < dims[k].rows && f.Row(k, have, need))
            ++have;
        // A half-height chroma row serves two image rows, hence 2 × have unless every chroma row
        // is present.
        const bool chroma = k > 0 && subY;
        rows = std::min(rows, chroma ? (have >= dims[k].rows ? height : 2 * have) : have);
    }
    return rows;
}

void ReadYuv(const FrameData& f, TPXBitmap& bitmap, const TIOParams& p, const Coding& c, Progress& progress)
{
    const int64_t width = bitmap.Width();
    const auto dims = PlaneDimsOf(bitmap.Width(), bitmap.Height(), bitmap.PixelFormat(), p);
    const int64_t rows = CompleteYuvRows(f, bitmap.Height(), c, dims, ShapeOf(p.RawYuv).subY);
    if (rows <= 0 || width <= 0)
        return;
    const bool wide = bitmap.PixelFormat() == pxRGB48;
    // The coefficients convert from the samples' significant bits to 16-bit RGB for pxRGB48 or
    // 8-bit RGB for px24RGB.
    const YuvCoefficients k = Coefficients(p.RawYuvMatrix, p.RawYuvRange, c.bits, wide ? 16 : 8);
    const auto done = [&](int64_t r) { progress.Row(r); };
    std::vector<uint16_t> words;
    if (wide)
        words.resize(size_t(width) * 3);
    if (c.container == 8) {
        const YuvFrame<const uint8_t> frame = FrameLayout<const uint8_t>(f.bytes.data(), f.planeStart, f.planes, p.RawYuv, 1);
        if (!wide) {
            // 8-bit output is written straight into the bitmap row, blue first.
            ConvertFrame<uint8_t, uint8_t>(frame, width, rows, k, true, [&](int64_t r) { return bitmap.Scanline(int32_t(r)); }, done);
        } else {
            // 16-bit output goes through one word buffer, red first, stored little-endian per row
            // after conversion.
            ConvertFrame<uint8_t, uint16_t>(frame, width, rows, k, false, [&](int64_t) { return words.data(); },
                                            [&](int64_t r) { StoreWords(bitmap.Scanline(int32_t(r)), words.data(), width * 3); done(r); });
        }
        return;
    }
    // 16-bit containers: the samples' values first, in a copy of the frame's layout.
    std::vector<uint16_t> values(f.bytes.size() / 2);
    DecodeRow(f.bytes.data(), values.data(), int64_t(values.size()), c, false);
    const YuvFrame<const uint16_t> frame = FrameLayout<const uint16_t>(values.data(), f.planeStart, f.planes, p.RawYuv, 2);
    if (wide) {
        ConvertFrame<uint16_t, uint16_t>(frame, width, rows, k, false, [&](int64_t) { return words.data(); },
                                         [&](int64_t r) { StoreWords(bitmap.Scanline(int32_t(r)), words.data(), width * 3); done(r); });
    } else {
        ConvertFrame<uint16_t, uint8_t>(frame, width, rows, k, true, [&](int64_t r) { return bitmap.Scanline(int32_t(r)); }, done);
    }
}

}  // namespace

// Demosaics a tight 8-bit mosaic (rows of exactly `width` bytes) into blue, green, red rows
// `outStride` bytes apart, without black level or gains; non-positive sizes write nothing.
void PXDemosaic8(const uint8_t* mosaic, int32_t width, int32_t height, uint8_t pattern, uint8_t method, uint8_t* out,
                 int64_t outStride)
{
    if (width <= 0 || height <= 0)
        return;
    Padded<uint8_t> padded;
    padded.Allocate(width, height);
    for (int64_t y = 0; y < height; ++y)
        std::memcpy(padded.Row(y), mosaic + y * width, size_t(width));
    padded.MirrorEdges();
    Demosaic(padded, pattern, method, [&](int64_t y, const int32_t* r, const int32_t* g, const int32_t* b) {
        uint8_t* row = out + y * outStride;
        for (int64_t x = 0; x < width; ++x) {
            row[3 * x] = uint8_t(b[x]);
            row[3 * x + 1] = uint8_t(g[x]);
            row[3 * x + 2] = uint8_t(r[x]);
        }
    });
}

// Converts 8-bit 4:2:0 planes to blue, green, red rows; cStep allows interleaved chroma, while
// luma always steps by one sample.
void PXYuv420ToRgb24(const TPXYuvPlanes& planes, int32_t width, int32_t height, uint8_t matrix, uint8_t range,
                     uint8_t* out, int64_t outStride)
{
    YuvFrame<const uint8_t> f;
    f.y = planes.y;
    f.u = planes.u;
    f.v = planes.v;
    f.yStride = planes.yStride;
    f.cStride = planes.cStride;
    f.cStep = planes.cStep;
    f.subX = f.subY = true;
    const YuvCoefficients k = Coefficients(matrix, range, 8, 8);
    ConvertFrame<uint8_t, uint8_t>(f, width, height, k, true, [&](int64_t r) { return out + r * outStride; },
                                   [](int64_t) {});
}

// ---------------------------------------------------------------------------------------------
void PXReadRawLayout(TStream& stream, TPXBitmap& bitmap, const TIOParams& params, TProgressRecord& progress)
{
    const TPXPixelFormat format = bitmap.PixelFormat();
    // Throws for a refused layout before anything is read.
    PXCheckRawLayout(bitmap.Width(), format, params);
    const auto planes = PXRawFramePlanes(bitmap.Width(), bitmap.Height(), format, params);
    // No frame description or no rows: nothing is read and the bitmap keeps its contents.
    if (!planes || bitmap.Height() <= 0)
        return;
    FrameData f;
    f.planes = *planes;
    int64_t total = 0;
    for (const auto& plane : f.planes) {
        f.planeStart.push_back(total);
        total += plane.rows * plane.rowBytes;
    }
    // The frame starts at the stream's current position.
    const int64_t start = stream.Position();
    const int64_t available = std::max<int64_t>(stream.Size() - start, 0);
    // At most one frame is read, and never more than the stream holds past the position.
    const int64_t want = std::min(total, available);
    if (want <= 0)
        return;
    // Only what the stream holds: a frame cut short reads the rows it holds completely (a YUV
    // frame only rows whose every plane is there, so plane pointers stay inside the data).
    f.bytes.assign(size_t(want), 0);
    // A negative read result counts as no bytes, so every row test in FrameData fails and nothing
    // is decoded.
    f.valid = std::max<int64_t>(stream.Read(f.bytes.data(), want), 0);
    Progress state{progress, bitmap.Height()};
    const Coding c = SampleCoding(format, params);
    if (params.RawYuv != ryuvNone) {
        ReadYuv(f, bitmap, params, c, state);
    } else if (params.RawBayer != rbyNone) {
        // Samples above 8 bits demosaic at 16 bits, the others at 8.
        if (c.bits > 8)
            ReadBayerAs<uint16_t>(f, bitmap, params, c, state);
        else
            ReadBayerAs<uint8_t>(f, bitmap, params, c, state);
    } else {
        ReadPlain(f, bitmap, params, c, state);
    }
}

// ---------------------------------------------------------------------------------------------
namespace {

// Bitmap rows into 16-bit values: pxRGB48 words (red first), px24RGB bytes widened, both as
// R, G, B.
void RgbValues(TPXBitmap& bitmap, int32_t r, std::vector<uint16_t>& rgb)
{
    // pxRGB48 rows come out as their stored words, red first; px24RGB bytes are reordered from
    // blue-first storage to R, G, B and stay in 0..255, so callers scale them (the Bayer writer
    // multiplies by 257).
    const uint8_t* row = bitmap.Scanline(r);
    const int64_t w = bitmap.Width();
    if (bitmap.PixelFormat() == pxRGB48) {
        LoadWords(row, rgb.data(), 3 * w);
    } else {
        for (int64_t x = 0; x < w; ++x) {
            rgb[size_t(3 * x)] = row[3 * x + 2];
            rgb[size_t(3 * x + 1)] = row[3 * x + 1];
            rgb[size_t(3 * x + 2)] = row[3 * x];
        }
    }
}

// Rounds toward negative infinity for a positive b: FloorDiv(-3, 2) is -2, where plain division
// gives -1.
inline int64_t FloorDiv(int64_t a, int64_t b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }

// YUV samples of a frame, in the frame's byte layout, from the bitmap.
void WriteYuv(std::vector<uint8_t>& frame, const std::vector<int64_t>& planeStart, const std::vector<TPXRawPlane>& planes,
              TPXBitmap& bitmap, const TIOParams& p, const Coding& c, Progress& progress)
{
    // Fills `frame` with the YUV encoding of the bitmap; the frame must be sized and zeroed from
    // the same plane description.
    const int64_t w = bitmap.Width(), h = bitmap.Height();
    const YuvShape s = ShapeOf(p.RawYuv);
    const bool wide = bitmap.PixelFormat() == pxRGB48;
    const YuvCoefficients k = Coefficients(p.RawYuvMatrix, p.RawYuvRange, c.bits, wide ? 16 : 8);
    // Values first (one per sample position of the frame), encoded at the end.
    const int64_t sampleBytes = c.container / 8;
    // One value per sample position of the frame, indexed by byte offset / sample bytes, so
    // padding positions exist but stay zero.
    std::vector<uint16_t> values(frame.size() / size_t(sampleBytes), 0);
    const YuvFrame<uint16_t> f = FrameLayout<uint16_t>(values.data(), planeStart, planes, p.RawYuv, sampleBytes);
    uint16_t* y = f.y;
    uint16_t* u = f.u;
    uint16_t* v = f.v;
    const int64_t cw = s.subX ? (w + 1) / 2 : w;
    // The chroma block: 2 × 2 for 4:2:0, 2 × 1 for the other subsampled layouts, 1 × 1 for
    // ryuv444.
    const int64_t bw = s.subX ? 2 : 1, bh = s.subY ? 2 : 1;
    std::vector<int64_t> sumU(static_cast<size_t>(cw)), sumV(static_cast<size_t>(cw)), count(static_cast<size_t>(cw));
    std::vector<uint16_t> rgb(static_cast<size_t>(3 * w));
    const int64_t maxIn = k.maxIn;
    // Walks the image one chroma block row at a time, summing chroma over the block before writing
    // it.
    for (int64_t r0 = 0; r0 < h; r0 += bh) {
        std::fill(sumU.begin(), sumU.end(), 0);
        std::fill(sumV.begin(), sumV.end(), 0);
        std::fill(count.begin(), count.end(), 0);
        for (int64_t r = r0; r < std::min(h, r0 + bh); ++r) {
            RgbValues(bitmap, int32_t(r), rgb);
            for (int64_t x = 0; x < w; ++x) {
                const int64_t R = rgb[size_t(3 * x)], G = rgb[size_t(3 * x + 1)], B = rgb[size_t(3 * x + 2)];
                // Luma in 8.24 fixed point with 2^23 for rounding; full-range 8-bit white has
                // coefficients summing to 2^24, so 255 × 2^24 + 2^23 >> 24 = 255.
                const int64_t yy = k.y0 + ((k.yr * R + k.yg * G + k.yb * B + (1 << 23)) >> 24);
                y[r * f.yStride + x * f.yStep] = uint16_t(std::clamp<int64_t>(yy, 0, maxIn));
                const int64_t cx = x / bw;
                // Chroma sums stay unscaled until the whole block is seen; each pixel adds its
                // signed contribution.
                sumU[size_t(cx)] += k.ur * R + k.ug * G + k.ub * B;
                sumV[size_t(cx)] += k.vr * R + k.vg * G + k.vb * B;
                ++count[size_t(cx)];
            }
            progress.Row(r);
        }
        const int64_t cr = r0 / bh;
        for (int64_t cx = 0; cx < cw; ++cx) {
            const int64_t n = count[size_t(cx)];
            // Rounds the block mean: floor((sum + n × 2^23) / (n × 2^24)). FloorDiv keeps negative
            // sums rounding the same way; n is smaller for a last odd column or row (2 or 1
            // instead of 4).
            const int64_t cu = k.c0 + FloorDiv(sumU[size_t(cx)] + n * (1 << 23), n * (1 << 24));
            const int64_t cv = k.c0 + FloorDiv(sumV[size_t(cx)] + n * (1 << 23), n * (1 << 24));
            u[cr * f.cStride + cx * f.cStep] = uint16_t(std::clamp<int64_t>(cu, 0, maxIn));
            v[cr * f.cStride + cx * f.cStep] = uint16_t(std::clamp<int64_t>(cv, 0, maxIn));
        }
        // A packed row of odd width repeats its last luma sample in the unused place.
        if (s.packed && (w & 1))
            for (int64_t r = r0; r < std::min(h, r0 + bh); ++r)
                y[r * f.yStride + w * f.yStep] = y[r * f.yStride + (w - 1) * f.yStep];
    }
    // Encode every plane row's samples (padding stays zero).
    const auto dims = PlaneDimsOf(bitmap.Width(), bitmap.Height(), bitmap.PixelFormat(), p);
    // Every plane row is encoded from its values at the same offset; EncodeRow masks them to
    // c.bits and places them in the container.
    for (size_t pk = 0; pk < dims.size(); ++pk)
        for (int64_t r = 0; r < dims[pk].rows; ++r) {
            const int64_t at = planeStart[pk] + r * planes[pk].rowBytes;
            EncodeRow(values.data() + at / sampleBytes, frame.data() + at, dims[pk].samples, c, false);
        }
}

}  // namespace

namespace {
// Rows leave in file order through a buffer of about 1 MiB, so a frame never sits in memory
// whole (a wide row stride costs only its own bytes).
class FrameOut {
public:
    // Collects rows in a buffer of about kBand bytes and writes it whenever the next row would
    // overflow it.
    explicit FrameOut(TStream& s) : s_(s) {}
    // Zeroed room for the next row of `bytes` bytes.
    uint8_t* Row(int64_t bytes)
    {
        // Flushes before the band would overflow, unless the buffer is empty; a single row longer
        // than kBand is thus buffered alone.
        if (used_ > 0 && used_ + bytes > kBand)
            Flush();
        if (int64_t(buf_.size()) < used_ + bytes)
            buf_.resize(size_t(used_ + bytes));
        uint8_t* row = buf_.data() + used_;
        // Zeroed so alignment and stride padding is written as zeros.
        std::memset(row, 0, size_t(bytes));
        used_ += bytes;
        return row;
    }
    // Flushes what is left and reports whether every write succeeded.
    bool Finish()
    {
        Flush();
        return !failed_;
    }

private:
    static constexpr int64_t kBand = 1 << 20;
    void Flush()
    {
        // A write that returns fewer bytes than asked marks the output failed; later flushes then
        // drop their data.
        if (used_ > 0 && !failed_ && s_.Write(buf_.data(), used_) != used_)
            failed_ = true;
        used_ = 0;
    }
    TStream& s_;
    std::vector<uint8_t> buf_;
    int64_t used_ = 0;
    bool failed_ = false;
};
}  // namespace

bool PXWriteRawLayout(TStream& stream, TPXBitmap& bitmap, const TIOParams& params, TProgressRecord& progress)
{
    const TPXPixelFormat format = bitmap.PixelFormat();
    PXCheckRawLayout(bitmap.Width(), format, params);
    const auto planes = PXRawFramePlanes(bitmap.Width(), bitmap.Height(), format, params);
    // No frame description or no rows: nothing is written, and this still counts as success.
    if (!planes || bitmap.Height() <= 0)
        return true;
    Progress state{progress, bitmap.Height()};
    const Coding c = SampleCoding(format, params);
    const int32_t width = bitmap.Width(), height = bitmap.Height();
    if (params.RawYuv != ryuvNone) {
        // Chroma blocks span rows and planes lie apart: the frame is made whole, then written.
        std::vector<int64_t> planeStart;
        int64_t total = 0;
        for (const auto& plane : *planes) {
            planeStart.push_back(total);
            total += plane.rows * plane.rowBytes;
        }
        // The whole frame is built zeroed in memory because chroma blocks span rows and planes lie
        // apart in the file.
        std::vector<uint8_t> frame(static_cast<size_t>(total), 0);
        WriteYuv(frame, planeStart, *planes, bitmap, params, c, state);
        // An empty frame counts as written; otherwise success means the stream took every byte.
        return frame.empty() || stream.Write(frame.data(), int64_t(frame.size())) == int64_t(frame.size());
    }
    FrameOut out(stream);
    const int64_t rowBytes = (*planes)[0].rowBytes;
    if (params.RawBayer != rbyNone) {
        // Each site keeps the colour its filter passes; black level and gains undone.
        const double gains[3] = {params.RawGainRed, params.RawGainGreen, params.RawGainBlue};
        // Without black level and with unit gains the mosaic values pass through unchanged.
        const bool identity = params.RawBlackLevel == 0 && gains[0] == 1.0 && gains[1] == 1.0 && gains[2] == 1.0;
        // The black level at 16-bit scale, matching the 16-bit values computed below.
        const double black = double(Widen(uint32_t(params.RawBlackLevel), c.bits));
        std::vector<uint16_t> rgb(static_cast<size_t>(3 * width)), mosaic(static_cast<size_t>(width));
        for (int32_t r = 0; r < height; ++r) {
            RgbValues(bitmap, r, rgb);
            const bool bytes = format == px24RGB;
            for (int32_t x = 0; x < width; ++x) {
                const int32_t colour = CfaColour(params.RawBayer, x, r);
                // The site keeps only the channel its filter passes; colour 0, 1, 2 indexes R, G,
                // B as RgbValues orders them.
                uint32_t v = rgb[size_t(3 * x + colour)];
                // px24RGB values are 0..255; multiplying by 257 brings them to 16 bits.
                if (bytes)
                    v *= 257;
                if (!identity) {
                    // The inverse of MosaicTables at 16 bits: v × (65535 - black) / (gain × 65535)
                    // + black, so 0 maps to the black level and 65535 with gain 1 back to 65535.
                    const double x16 = double(v) * (65535.0 - black) / (gains[colour] * 65535.0) + black;
                    v = uint32_t(std::clamp<int64_t>(std::llround(x16), 0, 65535));
                }
                mosaic[size_t(x)] = uint16_t(v);
            }
            // Wide 16-bit values are encoded keeping their top c.bits bits into a zeroed row of
            // plane 0's length.
            EncodeRow(mosaic.data(), out.Row(rowBytes), width, c, true);
            state.Row(r);
        }
    } else if (format == px32f) {
        // px32f: each 4-byte float is reversed into big-endian order.
        for (int32_t r = 0; r < height; ++r) {
            const uint8_t* row = bitmap.Scanline(r);
            uint8_t* dst = out.Row(rowBytes);
            for (int64_t i = 0; i < int64_t(width) * 4; i += 4) {
                dst[i] = row[i + 3];
                dst[i + 1] = row[i + 2];
                dst[i + 2] = row[i + 1];
                dst[i + 3] = row[i];
            }
            state.Row(r);
        }
    } else {
        const int32_t channels = PixelFormatChannels(format);
        const bool swap = format == pxRGB48 && params.RawColorOrder == rcoRGB;
        std::vector<uint16_t> words(static_cast<size_t>(width) * size_t(channels)), plane(static_cast<size_t>(width));
        // One plane for interleaved rows, one per channel for planar ones; planes are written one
        // after another, each over all rows, as they lie in the file.
        const int64_t planeCount = int64_t(planes->size());
        // Plane k holds the samples that the colour-order exchange put at position k.
        for (int64_t k = 0; k < planeCount; ++k)
            for (int32_t r = 0; r < height; ++r) {
                // Each plane pass reloads the bitmap row and applies the colour-order swap before
                // picking its channel.
                LoadWords(bitmap.Scanline(r), words.data(), int64_t(width) * channels);
                if (swap)
                    for (int64_t x = 0; x < width; ++x)
                        std::swap(words[size_t(3 * x)], words[size_t(3 * x + 2)]);
                uint8_t* dst = out.Row((*planes)[size_t(k)].rowBytes);
                if (planeCount == 1) {
                    EncodeRow(words.data(), dst, int64_t(width) * channels, c, true);
                } else {
                    for (int64_t x = 0; x < width; ++x)
                        plane[size_t(x)] = words[size_t(3 * x + k)];
                    EncodeRow(plane.data(), dst, width, c, true);
                }
                // Maps the position over all plane passes onto the row range: height 100 with 3
                // planes, plane 1 row 50, reports row (100 + 50) / 3 = 50.
                state.Row((k * height + r) / planeCount);
            }
    }
    // Flushing the last band decides the result: false when any stream write came up short.
    return out.Finish();
}

#include "io/pxrawbitmap.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "bitmap/pxbitmap.h"
#include "bitmap/pxconvert.h"
#include "bitmap/pxrowshuffle.h"
#include "common/kvpxutils.h"
#include "io/pxioparams.h"
#include "io/pxrawlayout.h"
#include "platform/pxstreams.h"

// Decisions on layouts that have no single obvious meaning:
// - 1-bit images in text form hold one value per pixel: the writer writes 0 or 1, the reader
//   takes any non-zero value as a set bit and packs the bits into the row (leftmost pixel in the
//   most significant bit). Binary 1-bit data is the packed row itself.
// - Float samples in decimal text are read as the writer writes them: an optional sign, digits
//   with "." (or ",") as decimal separator, an optional exponent, and the words inf and nan. The
//   writer's 15 significant digits are more than a single-precision value needs, so every float
//   the writer wrote reads back bit for bit. Float samples cannot be read from hexadecimal text.
// - A row alignment of 0 or below has no row length: both routines refuse it with EPXException.
// - A bitmap of height 0 reads and writes nothing.
// - A layout whose header already covers the whole stream reads nothing: the bitmap keeps its
//   contents, in text form too (no value is made up from the header's last byte).

namespace {

constexpr int64_t kBufferSize = 8192;
// Rows moved in one system call on the direct binary paths (kept cache-sized when the rows are
// also touched by the colour-order exchange).
constexpr int64_t kDirectChunk = 8 << 20;
constexpr int64_t kSwapChunk = 256 << 10;
// Planar reads gather the planes' rows in bands of this size, which stay in the cache until they
// are interleaved.
constexpr int64_t kBandBytes = 384 << 10;

[[noreturn]] void RaiseBadAlignment(int32_t align)
{
    throw EPXException("Raw row alignment must be a positive number of bits (got " + std::to_string(align) + ")");
}

enum SampleKind : uint8_t { skBit, skByte, skWord, skFloat };

struct RawLayout {
    TPXPixelFormat format = pxNull;
    int32_t width = 0;
    int32_t height = 0;
    int32_t channels = 0;      // values per pixel in text
    int32_t sampleBytes = 0;   // bytes of one sample in the bitmap (0 for packed bits)
    SampleKind kind = skByte;
    int64_t fileRow = 0;       // L
    int64_t stride = 0;        // the bitmap's row length
    bool planar = false;
    bool swap = false;         // exchange the first and third sample of every pixel
    uint8_t dataFormat = rdfBinary;
};

// Fills the layout for a bitmap; false for pixel formats that raw files do not hold.
bool DescribeLayout(TPXBitmap& bitmap, const TIOParams& params, RawLayout& lay)
{
    lay.format = bitmap.PixelFormat();
    lay.width = bitmap.Width();
    lay.height = bitmap.Height();
    switch (lay.format) {
    case px1g: lay.channels = 1; lay.sampleBytes = 0; lay.kind = skBit; break;
    case px8p:
    case px8g: lay.channels = 1; lay.sampleBytes = 1; lay.kind = skByte; break;
    case px16g: lay.channels = 1; lay.sampleBytes = 2; lay.kind = skWord; break;
    case px24RGB: lay.channels = 3; lay.sampleBytes = 1; lay.kind = skByte; break;
    case px32f: lay.channels = 1; lay.sampleBytes = 4; lay.kind = skFloat; break;
    case pxCMYK: lay.channels = 4; lay.sampleBytes = 1; lay.kind = skByte; break;
    case pxRGB48: lay.channels = 3; lay.sampleBytes = 2; lay.kind = skWord; break;
    default: return false;
    }
    const bool multiChannel = lay.format == px24RGB || lay.format == pxCMYK || lay.format == pxRGB48;
    lay.planar = multiChannel && params.RawPlanes == rplPlanar;
    lay.swap = (lay.format == px24RGB || lay.format == pxRGB48) && params.RawColorOrder == rcoRGB;
    lay.dataFormat = params.RawDataFormat;
    lay.fileRow = params.RawRowStride > 0 ? params.RawRowStride
                                          : PXRawRowLength(lay.width, PixelFormatBits(lay.format), params.RawRowAlign);
    lay.stride = bitmap.RowLen();
    return lay.width >= 0 && lay.fileRow >= 0 && lay.stride >= 0;
}

// Exchanges the first and third sample of `pixels` pixels of `pixelBytes` bytes each.
void SwapOuterSamples(uint8_t* p, int64_t pixels, int32_t sampleBytes)
{
    if (sampleBytes == 1) {
        SwapRedBlue24(p, p, pixels);
    } else {
        for (int64_t i = 0; i < pixels; ++i, p += 6) {
            std::swap(p[0], p[4]);
            std::swap(p[1], p[5]);
        }
    }
}

// Number of rows from `row` on (at most maxRows) that lie one stride apart in memory, so one
// transfer can fill them all.
int32_t ContiguousRows(TPXBitmap& bitmap, int32_t row, int32_t maxRows, int64_t stride)
{
    if (bitmap.Location() != pxMemory || bitmap.IsVirtual() || maxRows <= 1)
        return 1;
    uint8_t* const first = bitmap.Scanline(row);
    int32_t n = 1;
    while (n < maxRows && bitmap.Scanline(row + n) == first + int64_t(n) * stride)
        ++n;
    return n;
}

// ---------------------------------------------------------------------------------------------
// Read side: an 8192-byte window over the stream. The stream's own position is always the end of
// the window, so large reads can go straight to the caller's memory.
class RawInput {
public:
    explicit RawInput(TStream& s) : s_(s), buf_(size_t(kBufferSize))
    {
        base_ = std::max<int64_t>(s_.Position(), 0);
        size_ = std::max(s_.Size(), base_);
    }

    int64_t Position() const { return base_ + pos_; }
    int64_t Size() const { return size_; }
    // Moving back never goes before this position (the start of the pixel data).
    void SetFloor(int64_t floor) { floor_ = floor; }

    int Get()
    {
        if (pos_ < len_)
            return buf_[size_t(pos_++)];
        return Refill() ? buf_[size_t(pos_++)] : -1;
    }
    // The byte k places ahead of the next one (k small), or -1 past the end.
    int PeekAt(int64_t k)
    {
        if (pos_ + k < len_)
            return buf_[size_t(pos_ + k)];
        Compact();
        return pos_ + k < len_ ? buf_[size_t(pos_ + k)] : -1;
    }

    int64_t Read(void* dest, int64_t count)
    {
        auto* out = static_cast<uint8_t*>(dest);
        int64_t done = 0;
        const int64_t buffered = std::min(count, len_ - pos_);
        if (buffered > 0) {
            std::memcpy(out, buf_.data() + pos_, size_t(buffered));
            pos_ += buffered;
            done = buffered;
        }
        while (done < count && !eof_) {
            if (count - done >= kBufferSize) {
                // Straight into the caller's memory: the window becomes empty at the new position.
                base_ += len_;
                pos_ = len_ = 0;
                const int64_t n = s_.Read(out + done, count - done);
                if (n <= 0) {
                    eof_ = true;
                    break;
                }
                base_ += n;
                done += n;
            } else {
                if (!Refill())
                    break;
                const int64_t n = std::min(count - done, len_ - pos_);
                std::memcpy(out + done, buf_.data() + pos_, size_t(n));
                pos_ += n;
                done += n;
            }
        }
        return done;
    }

    // Moves to an absolute position, kept between the floor and the end of the stream.
    void SeekTo(int64_t p)
    {
        p = std::clamp(p, floor_, size_);
        if (p >= base_ && p <= base_ + len_) {
            pos_ = p - base_;
            return;
        }
        s_.Seek(p, soBeginning);
        base_ = p;
        pos_ = len_ = 0;
        eof_ = false;
    }
    void Skip(int64_t n)
    {
        const auto target = CheckedAdd(Position(), n);
        SeekTo(target ? *target : (n < 0 ? floor_ : size_));
    }
    void Back() { SeekTo(Position() - 1); }

    // Leaves the stream just after the last byte consumed.
    void Finish() { s_.Seek(Position(), soBeginning); }

private:
    bool Refill()
    {
        if (eof_)
            return false;
        const int64_t n = s_.Read(buf_.data(), kBufferSize);
        if (n <= 0) {
            eof_ = true;  // keep the old window, so a step back at the end costs nothing
            return false;
        }
        base_ += len_;
        pos_ = 0;
        len_ = n;
        return true;
    }
    void Compact()
    {
        if (pos_ > 0) {
            std::memmove(buf_.data(), buf_.data() + pos_, size_t(len_ - pos_));
            base_ += pos_;
            len_ -= pos_;
            pos_ = 0;
        }
        if (!eof_ && len_ < kBufferSize) {
            const int64_t n = s_.Read(buf_.data() + len_, kBufferSize - len_);
            if (n <= 0)
                eof_ = true;
            else
                len_ += n;
        }
    }

    TStream& s_;
    std::vector<uint8_t> buf_;
    int64_t base_ = 0;  // stream position of buf_[0]
    int64_t pos_ = 0;
    int64_t len_ = 0;
    int64_t size_ = 0;
    int64_t floor_ = 0;
    bool eof_ = false;
};

// ---------------------------------------------------------------------------------------------
// Text values. Each value: skip bytes up to the first value character (or the end of the
// stream), step back one byte, then collect value characters, keeping at most 34; the byte that
// ends the run (or a 35th byte) is consumed and dropped.
constexpr int kMaxValueChars = 34;

inline bool IsDecimalChar(int c) { return c >= '0' && c <= '9'; }
inline bool IsHexChar(int c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

template <bool Hex> uint32_t ReadIntegerValue(RawInput& in)
{
    const auto isValue = [](int c) { return Hex ? IsHexChar(c) : IsDecimalChar(c); };
    for (;;) {
        const int c = in.Get();
        if (c < 0 || isValue(c))
            break;
    }
    in.Back();
    char text[kMaxValueChars];
    int n = 0;
    for (;;) {
        const int c = in.Get();
        if (c < 0 || !isValue(c) || n == kMaxValueChars)
            break;
        text[n++] = char(c);
    }
    if constexpr (Hex) {
        uint32_t v = 0;
        for (int i = 0; i < n; ++i) {
            const int c = text[n - 1 - i];
            const uint32_t digit = c <= '9' ? uint32_t(c - '0') : uint32_t(c - 'A' + 10);
            v += digit << ((4 * i) & 31);
        }
        return v;
    } else {
        // A 32-bit signed number; a value that does not fit counts as 0.
        int64_t v = 0;
        for (int i = 0; i < n; ++i) {
            v = v * 10 + (text[i] - '0');
            if (v > std::numeric_limits<int32_t>::max())
                return 0;
        }
        return uint32_t(v);
    }
}

inline bool IsLetterStart(RawInput& in, int c, int64_t ahead)
{
    // "inf" or "nan" (any case) starting with c, whose other two letters lie ahead.
    const int a = in.PeekAt(ahead), b = in.PeekAt(ahead + 1);
    const auto low = [](int x) { return (x >= 'A' && x <= 'Z') ? x - 'A' + 'a' : x; };
    return (low(c) == 'i' && low(a) == 'n' && low(b) == 'f') || (low(c) == 'n' && low(a) == 'a' && low(b) == 'n');
}

float ReadFloatValue(RawInput& in)
{
    for (;;) {
        const int c = in.Get();
        if (c < 0 || IsDecimalChar(c))
            break;
        if (c == '+' || c == '-') {
            const int next = in.PeekAt(0);
            if (IsDecimalChar(next) || ((next == '.' || next == ',') && IsDecimalChar(in.PeekAt(1))) ||
                IsLetterStart(in, next, 1))
                break;
        } else if (c == '.' || c == ',') {
            if (IsDecimalChar(in.PeekAt(0)))
                break;
        } else if (IsLetterStart(in, c, 0)) {
            break;
        }
    }
    in.Back();
    char text[kMaxValueChars + 1];
    int n = 0;
    bool letters = false, seenSep = false, seenExp = false, expDigits = false;
    for (;;) {
        const int c = in.Get();
        if (c < 0 || n == kMaxValueChars)
            break;
        bool take = false;
        if (letters) {
            take = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        } else if (IsDecimalChar(c)) {
            take = true;
            expDigits = expDigits || seenExp;
        } else if ((c == '+' || c == '-') && (n == 0 || (seenExp && !expDigits && (text[n - 1] == 'e' || text[n - 1] == 'E')))) {
            take = true;
        } else if ((c == '.' || c == ',') && !seenSep && !seenExp) {
            take = true;
            seenSep = true;
        } else if ((c == 'e' || c == 'E') && !seenExp && n > 0) {
            take = true;
            seenExp = true;
        } else if (((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) && (n == 0 || (n == 1 && (text[0] == '+' || text[0] == '-')))) {
            take = true;
            letters = true;
        }
        if (!take)
            break;
        text[n++] = char(c == ',' ? '.' : c);
    }
    const char* first = text;
    if (n > 0 && text[0] == '+')
        ++first;
    double d = 0.0;
    const auto r = std::from_chars(first, text + n, d, std::chars_format::general);
    if (r.ec == std::errc::result_out_of_range) {
        // Beyond double: the sign of the text decides between an infinite and a zero result.
        const bool negative = n > 0 && text[0] == '-';
        bool hugeExponent = false;
        for (const char* p = first; p < text + n; ++p)
            if (*p == 'e' || *p == 'E')
                hugeExponent = p + 1 < text + n && p[1] != '-';
        d = hugeExponent ? (negative ? -HUGE_VAL : HUGE_VAL) : (negative ? -0.0 : 0.0);
    } else if (r.ec != std::errc()) {
        d = 0.0;
    }
    // Round to the nearest float as the hardware would, without an out-of-range conversion:
    // magnitudes up to half a unit above the largest float still round to it.
    constexpr double kFloatOverflow = 3.4028235677973366e38;
    const double magnitude = std::fabs(d);
    if (std::isfinite(d) && magnitude > double(std::numeric_limits<float>::max())) {
        const float limit = magnitude < kFloatOverflow ? std::numeric_limits<float>::max()
                                                       : std::numeric_limits<float>::infinity();
        return d < 0 ? -limit : limit;
    }
    return float(d);
}

// Reads count text samples of the layout's kind, stored one after another from dest.
void ReadTextSamples(RawInput& in, uint8_t* dest, int64_t count, SampleKind kind, bool hex)
{
    switch (kind) {
    case skFloat:
        if (hex)
            throw EPXException("Format unsupported");
        for (int64_t i = 0; i < count; ++i) {
            const float f = ReadFloatValue(in);
            std::memcpy(dest + 4 * i, &f, 4);
        }
        break;
    case skWord:
        for (int64_t i = 0; i < count; ++i)
            WriteLE16(dest + 2 * i, uint16_t(hex ? ReadIntegerValue<true>(in) : ReadIntegerValue<false>(in)));
        break;
    case skByte:
        for (int64_t i = 0; i < count; ++i)
            dest[i] = uint8_t(hex ? ReadIntegerValue<true>(in) : ReadIntegerValue<false>(in));
        break;
    case skBit:
        // One value per pixel, packed: leftmost pixel in the most significant bit.
        for (int64_t i = 0; i < count; ++i) {
            const uint32_t v = hex ? ReadIntegerValue<true>(in) : ReadIntegerValue<false>(in);
            const uint8_t mask = uint8_t(0x80u >> (i & 7));
            if (v != 0)
                dest[i >> 3] |= mask;
            else
                dest[i >> 3] &= uint8_t(~mask);
        }
        break;
    }
}

struct ProgressState {
    TProgressRecord& record;
    int last = -1;
    void Report(int percent) { PXProgressStep(record, percent, last); }
    void Row(int32_t r) { Report(int(PXTrunc(record.Scale * r))); }
};

// Interleaved rows (and one-channel formats).
void ReadRows(RawInput& in, TPXBitmap& bitmap, const RawLayout& lay, ProgressState& progress)
{
    const int64_t n = std::min(lay.stride, lay.fileRow);
    const int64_t extra = lay.fileRow - lay.stride;
    const int32_t pixelBytes = lay.channels * lay.sampleBytes;

    if (lay.dataFormat == rdfBinary) {
        // Rows that are packed alike in the file and in memory go over in large blocks.
        if (extra == 0 && n > 0) {
            const int64_t chunkBytes = lay.swap ? kSwapChunk : kDirectChunk;
            const int32_t chunkRows = int32_t(std::clamp<int64_t>(chunkBytes / n, 1, lay.height));
            for (int32_t r = 0; r < lay.height;) {
                const int32_t rows = ContiguousRows(bitmap, r, std::min(chunkRows, lay.height - r), n);
                uint8_t* dest = bitmap.Scanline(r);
                const int64_t want = int64_t(rows) * n;
                const int64_t got = in.Read(dest, want);
                if (lay.swap) {
                    // Whole rows, then the whole pixels of a row cut short.
                    const int64_t fullRows = got / n;
                    const int64_t pixelsPerRow = int64_t(lay.width);
                    for (int64_t k = 0; k < fullRows; ++k)
                        SwapOuterSamples(dest + k * n, pixelsPerRow, lay.sampleBytes);
                    const int64_t tail = got - fullRows * n;
                    SwapOuterSamples(dest + fullRows * n, std::min<int64_t>(tail / pixelBytes, pixelsPerRow),
                                     lay.sampleBytes);
                }
                const int32_t done = int32_t(got / n);
                for (int32_t k = 0; k < done; ++k)
                    progress.Row(r + k);
                if (got < want)
                    return;  // the stream ended: later rows keep their contents
                r += rows;
            }
            return;
        }
        for (int32_t r = 0; r < lay.height; ++r) {
            uint8_t* row = bitmap.Scanline(r);
            const int64_t got = in.Read(row, n);
            if (lay.swap)
                SwapOuterSamples(row, std::min<int64_t>(got / pixelBytes, lay.width), lay.sampleBytes);
            if (extra > 0)
                in.Skip(extra);
            progress.Row(r);
            if (got < n)
                return;
        }
        return;
    }

    const bool hex = lay.dataFormat == rdfTextHex;
    const int64_t values = int64_t(lay.width) * lay.channels;
    for (int32_t r = 0; r < lay.height; ++r) {
        uint8_t* row = bitmap.Scanline(r);
        ReadTextSamples(in, row, values, lay.kind, hex);
        if (lay.swap)
            SwapOuterSamples(row, lay.width, lay.sampleBytes);
        if (extra > 0)
            in.Skip(extra);
        progress.Row(r);
    }
}

// Storage position of plane k: plane k goes to position k, then the colour-order exchange
// moves the first and third.
inline int32_t PlaneTarget(const RawLayout& lay, int32_t k)
{
    if (lay.swap && lay.channels == 3 && k != 1)
        return 2 - k;
    return k;
}

void ScatterPlaneRow(const uint8_t* src, uint8_t* row, int64_t samples, int32_t position, const RawLayout& lay)
{
    const int32_t s = lay.sampleBytes;
    const int32_t pixelBytes = lay.channels * s;
    uint8_t* d = row + int64_t(position) * s;
    if (s == 1) {
        for (int64_t x = 0; x < samples; ++x, d += pixelBytes)
            *d = src[x];
    } else {
        for (int64_t x = 0; x < samples; ++x, d += pixelBytes) {
            d[0] = src[2 * x];
            d[1] = src[2 * x + 1];
        }
    }
}

// One sample position of every pixel of a row into a plane row.
void Gather(uint8_t* __restrict plane, const uint8_t* __restrict row, int32_t width, int32_t pixelBytes)
{
    for (int32_t x = 0; x < width; ++x)
        plane[x] = row[int64_t(x) * pixelBytes];
}

// Pixels of a row into plane rows (3-byte pixels: PXDeinterleavePlanes24).
void Deinterleave4(const uint8_t* __restrict row, uint8_t* __restrict a, uint8_t* __restrict b,
                   uint8_t* __restrict c, uint8_t* __restrict d, int32_t width)
{
    for (int32_t x = 0; x < width; ++x) {
        a[x] = row[4 * x];
        b[x] = row[4 * x + 1];
        c[x] = row[4 * x + 2];
        d[x] = row[4 * x + 3];
    }
}

void Deinterleave3Words(const uint16_t* __restrict row, uint16_t* __restrict a, uint16_t* __restrict b,
                        uint16_t* __restrict c, int32_t width)
{
    for (int32_t x = 0; x < width; ++x) {
        a[x] = row[3 * x];
        b[x] = row[3 * x + 1];
        c[x] = row[3 * x + 2];
    }
}

// Planar data read plane by plane, one plane row at a time (every stream, every data format).
void ReadPlanesSequential(RawInput& in, TPXBitmap& bitmap, const RawLayout& lay, int64_t planeRow,
                          ProgressState& progress)
{
    const int32_t step = 100 / lay.channels;
    const int64_t rowSamplesBytes = int64_t(lay.width) * lay.sampleBytes;
    std::vector<uint8_t> buffer(static_cast<size_t>(rowSamplesBytes));
    const bool hex = lay.dataFormat == rdfTextHex;
    for (int32_t k = 0; k < lay.channels; ++k) {
        progress.Report(step * k);
        const int32_t position = PlaneTarget(lay, k);
        for (int32_t r = 0; r < lay.height; ++r) {
            int64_t samples = lay.width;
            if (lay.dataFormat == rdfBinary) {
                const int64_t want = std::min(planeRow, rowSamplesBytes);
                const int64_t got = in.Read(buffer.data(), want);
                samples = got / lay.sampleBytes;
                if (got < want) {
                    ScatterPlaneRow(buffer.data(), bitmap.Scanline(r), samples, position, lay);
                    return;  // the stream ended
                }
                in.Skip(planeRow - want);
            } else {
                ReadTextSamples(in, buffer.data(), lay.width, lay.kind, hex);
            }
            ScatterPlaneRow(buffer.data(), bitmap.Scanline(r), samples, position, lay);
        }
    }
    progress.Report(100);
}

// Binary planar data that the stream holds completely: the planes are read in bands of rows and
// interleaved in one pass over the bitmap, instead of one pass per plane.
void ReadPlanesBanded(RawInput& in, TPXBitmap& bitmap, const RawLayout& lay, int64_t planeRow,
                      ProgressState& progress)
{
    const int64_t dataStart = in.Position();
    const int64_t planeBytes = planeRow * lay.height;
    const int32_t bandRows = int32_t(std::clamp<int64_t>(kBandBytes / (planeRow * lay.channels), 1, lay.height));
    std::vector<uint8_t> band(size_t(bandRows * planeRow * lay.channels));
    const int32_t step = 100 / lay.channels;
    progress.Report(0);
    int32_t target[4];
    for (int32_t k = 0; k < lay.channels; ++k)
        target[k] = PlaneTarget(lay, k);
    const bool farImage = bitmap.RowLen() * lay.height >= kPXBypassCacheBytes;
    for (int32_t r0 = 0; r0 < lay.height; r0 += bandRows) {
        const int32_t rows = std::min(bandRows, lay.height - r0);
        for (int32_t k = 0; k < lay.channels; ++k) {
            in.SeekTo(dataStart + k * planeBytes + int64_t(r0) * planeRow);
            in.Read(band.data() + size_t(k) * size_t(bandRows * planeRow), rows * planeRow);
        }
        for (int32_t i = 0; i < rows; ++i) {
            uint8_t* row = bitmap.Scanline(r0 + i);
            const uint8_t* src[4];
            for (int32_t k = 0; k < lay.channels; ++k)
                src[target[k]] = band.data() + size_t(k) * size_t(bandRows * planeRow) + size_t(i) * size_t(planeRow);
            if (lay.sampleBytes == 1 && lay.channels == 3)
                PXInterleavePlanes24(row, src[0], src[1], src[2], lay.width, farImage);
            else if (lay.sampleBytes == 1)
                PXInterleavePlanes32(row, src[0], src[1], src[2], src[3], lay.width);
            else
                PXInterleavePlanes48(row, src[0], src[1], src[2], lay.width);
        }
        // The usual plane marks, reached as the bands pass the plane boundaries.
        for (int32_t k = 1; k < lay.channels; ++k)
            if (int64_t(r0 + rows) * lay.channels >= int64_t(lay.height) * k)
                progress.Report(step * k);
    }
    in.SeekTo(dataStart + planeBytes * lay.channels);
    progress.Report(100);
}

// ---------------------------------------------------------------------------------------------
// Write side: an 8192-byte buffer; large blocks bypass it. A short write marks the output failed
// and everything after it is dropped.
class RawOutput {
public:
    explicit RawOutput(TStream& s) : s_(s), buf_(size_t(kBufferSize)) {}

    bool Failed() const { return failed_; }
    void MarkFailed() { failed_ = true; }

    void Write(const void* data, int64_t count)
    {
        if (count <= 0 || failed_)
            return;
        if (count <= kBufferSize - len_) {
            std::memcpy(buf_.data() + len_, data, size_t(count));
            len_ += count;
            return;
        }
        Flush();
        if (count >= kBufferSize) {
            if (s_.Write(data, count) != count)
                failed_ = true;
            return;
        }
        std::memcpy(buf_.data(), data, size_t(count));
        len_ = count;
    }

    // Blocks straight to the stream (the buffer must be flushed).
    void WriteSlices(const TStream::TSlice* slices, int32_t count, int64_t total)
    {
        if (!failed_ && s_.WriteSlices(slices, count) != total)
            failed_ = true;
    }

    void Zeros(int64_t count)
    {
        static const uint8_t zeros[4096] = {};
        while (count > 0 && !failed_) {
            const int64_t n = std::min<int64_t>(count, sizeof zeros);
            Write(zeros, n);
            count -= n;
        }
    }

    // Room for at least `need` bytes (need <= buffer size); the caller fills them and Commit()s.
    char* Reserve(int64_t need)
    {
        if (kBufferSize - len_ < need)
            Flush();
        return reinterpret_cast<char*>(buf_.data() + len_);
    }
    void Commit(int64_t n) { len_ += n; }

    void Flush()
    {
        if (len_ > 0 && !failed_ && s_.Write(buf_.data(), len_) != len_)
            failed_ = true;
        len_ = 0;
    }

private:
    TStream& s_;
    std::vector<uint8_t> buf_;
    int64_t len_ = 0;
    bool failed_ = false;
};

// One text value and its line feed.
void WriteIntegerText(RawOutput& out, uint32_t v, bool hex)
{
    char* p = out.Reserve(16);
    if (hex) {
        static const char digits[] = "0123456789ABCDEF";
        char tmp[8];
        int n = 0;
        do {
            tmp[n++] = digits[v & 15];
            v >>= 4;
        } while (v != 0);
        while (n < 4)
            tmp[n++] = '0';
        for (int i = 0; i < n; ++i)
            p[i] = tmp[n - 1 - i];
        p[n] = '\n';
        out.Commit(n + 1);
    } else {
        const auto r = std::to_chars(p, p + 15, v);
        *r.ptr = '\n';
        out.Commit(r.ptr - p + 1);
    }
}

void WriteFloatText(RawOutput& out, float f)
{
    // General form, 15 significant digits, always "." (to_chars ignores the locale).
    char* p = out.Reserve(40);
    const auto r = std::to_chars(p, p + 39, double(f), std::chars_format::general, 15);
    *r.ptr = '\n';
    out.Commit(r.ptr - p + 1);
}

void WriteTextSamples(RawOutput& out, const uint8_t* src, int64_t count, SampleKind kind, bool hex)
{
    switch (kind) {
    case skFloat:
        for (int64_t i = 0; i < count; ++i) {
            float f;
            std::memcpy(&f, src + 4 * i, 4);
            WriteFloatText(out, f);
        }
        break;
    case skWord:
        for (int64_t i = 0; i < count; ++i)
            WriteIntegerText(out, ReadLE16(src + 2 * i), hex);
        break;
    case skByte:
        for (int64_t i = 0; i < count; ++i)
            WriteIntegerText(out, src[i], hex);
        break;
    case skBit:
        for (int64_t i = 0; i < count; ++i)
            WriteIntegerText(out, (src[i >> 3] >> (7 - (i & 7))) & 1u, hex);
        break;
    }
}

void WriteRows(RawOutput& out, TPXBitmap& bitmap, const RawLayout& lay, ProgressState& progress)
{
    const int64_t n = std::min(lay.stride, lay.fileRow);
    const int64_t extra = lay.fileRow - lay.stride;
    const int32_t pixelBytes = lay.channels * lay.sampleBytes;

    if (lay.dataFormat == rdfBinary) {
        if (!lay.swap && extra == 0 && n == lay.stride && n > 0) {
            // Rows packed alike in memory and in the file go out in large blocks.
            out.Flush();
            const int32_t chunkRows = int32_t(std::clamp<int64_t>(kDirectChunk / n, 1, lay.height));
            if (bitmap.Location() == pxMemory && !bitmap.IsVirtual()) {
                // Rows in memory stay where they are (bottom-up, or in segments): the system takes
                // them as a list of blocks, many rows per call.
                std::vector<TStream::TSlice> slices(size_t(std::min(chunkRows, lay.height)));
                for (int32_t r = 0; r < lay.height && !out.Failed();) {
                    const int32_t rows = std::min(chunkRows, lay.height - r);
                    for (int32_t k = 0; k < rows; ++k)
                        slices[size_t(k)] = TStream::TSlice{bitmap.Scanline(r + k), n};
                    out.WriteSlices(slices.data(), rows, int64_t(rows) * n);
                    for (int32_t k = 0; k < rows; ++k)
                        progress.Row(r + k);
                    r += rows;
                }
                return;
            }
            for (int32_t r = 0; r < lay.height && !out.Failed();) {
                const int32_t rows = ContiguousRows(bitmap, r, std::min(chunkRows, lay.height - r), n);
                out.Write(bitmap.Scanline(r), int64_t(rows) * n);
                for (int32_t k = 0; k < rows; ++k)
                    progress.Row(r + k);
                r += rows;
            }
            return;
        }
        // The colour-order exchange works on a copy: the bitmap is never altered while it is
        // written (a view may be painting it).
        std::vector<uint8_t> copy(lay.swap ? static_cast<size_t>(n) : 0u);
        for (int32_t r = 0; r < lay.height && !out.Failed(); ++r) {
            const uint8_t* row = bitmap.Scanline(r);
            if (lay.swap && n > 0) {  // alignments below 8 bits give empty rows
                std::memcpy(copy.data(), row, size_t(n));
                SwapOuterSamples(copy.data(), std::min<int64_t>(n / pixelBytes, lay.width), lay.sampleBytes);
                row = copy.data();
            }
            out.Write(row, n);
            if (extra > 0)
                out.Zeros(extra);
            progress.Row(r);
        }
        return;
    }

    const bool hex = lay.dataFormat == rdfTextHex;
    const int64_t values = int64_t(lay.width) * lay.channels;
    const int64_t rowBytes = lay.kind == skBit ? (int64_t(lay.width) + 7) / 8 : values * lay.sampleBytes;
    std::vector<uint8_t> copy(lay.swap ? size_t(rowBytes) : 0);
    for (int32_t r = 0; r < lay.height && !out.Failed(); ++r) {
        const uint8_t* row = bitmap.Scanline(r);
        if (lay.swap) {
            std::memcpy(copy.data(), row, size_t(rowBytes));
            SwapOuterSamples(copy.data(), lay.width, lay.sampleBytes);
            row = copy.data();
        }
        WriteTextSamples(out, row, values, lay.kind, hex);
        if (extra > 0)
            out.Zeros(extra);
        progress.Row(r);
    }
}

// Binary planes without row padding: one pass over the bitmap fills a band of every plane, and
// each band goes straight to its place in the file, instead of one pass over the bitmap per plane.
void WritePlanesBanded(RawOutput& out, TStream& stream, TPXBitmap& bitmap, const RawLayout& lay, int64_t planeRow,
                       ProgressState& progress)
{
    out.Flush();
    if (out.Failed())
        return;
    const int64_t start = stream.Position();
    const int64_t planeBytes = planeRow * lay.height;
    const int32_t bandRows = int32_t(std::clamp<int64_t>((1 << 20) / planeRow, 1, lay.height));
    const int64_t bandBytes = int64_t(bandRows) * planeRow;
    std::vector<uint8_t> band(size_t(bandBytes * lay.channels));
    // Plane k of the file holds storage position PlaneTarget(k); the band of position p is p.
    uint8_t* positionBand[4] = {};
    for (int32_t p = 0; p < lay.channels; ++p)
        positionBand[p] = band.data() + p * bandBytes;
    const int32_t step = 100 / lay.channels;
    progress.Report(0);
    for (int32_t r0 = 0; r0 < lay.height; r0 += bandRows) {
        const int32_t rows = std::min(bandRows, lay.height - r0);
        for (int32_t i = 0; i < rows; ++i) {
            const uint8_t* row = bitmap.Scanline(r0 + i);
            const int64_t at = int64_t(i) * planeRow;
            if (lay.sampleBytes == 2) {
                // Plane rows of words start at even offsets of an aligned buffer.
                Deinterleave3Words(reinterpret_cast<const uint16_t*>(row),
                                   reinterpret_cast<uint16_t*>(positionBand[0] + at),
                                   reinterpret_cast<uint16_t*>(positionBand[1] + at),
                                   reinterpret_cast<uint16_t*>(positionBand[2] + at), lay.width);
            } else if (lay.channels == 3) {
                PXDeinterleavePlanes24(row, positionBand[0] + at, positionBand[1] + at, positionBand[2] + at, lay.width);
            } else {
                Deinterleave4(row, positionBand[0] + at, positionBand[1] + at, positionBand[2] + at,
                              positionBand[3] + at, lay.width);
            }
        }
        const int64_t bytes = int64_t(rows) * planeRow;
        for (int32_t k = 0; k < lay.channels; ++k) {
            const uint8_t* src = positionBand[PlaneTarget(lay, k)];
            if (stream.WriteAt(src, bytes, start + k * planeBytes + int64_t(r0) * planeRow) != bytes) {
                out.MarkFailed();
                return;
            }
        }
        for (int32_t k = 1; k < lay.channels; ++k)
            if (int64_t(r0 + rows) * lay.channels >= int64_t(lay.height) * k)
                progress.Report(step * k);
    }
    stream.Seek(start + planeBytes * lay.channels, soBeginning);
    progress.Report(100);
}

void WritePlanes(RawOutput& out, TPXBitmap& bitmap, const RawLayout& lay, int64_t planeRow, ProgressState& progress)
{
    const int32_t s = lay.sampleBytes;
    const int32_t pixelBytes = lay.channels * s;
    const int64_t samplesBytes = int64_t(lay.width) * s;
    const int64_t written = std::min(planeRow, samplesBytes);
    const bool hex = lay.dataFormat == rdfTextHex;
    // Binary plane rows are gathered into a band and written in one go.
    const int32_t bandRows =
        lay.dataFormat == rdfBinary && planeRow == samplesBytes && samplesBytes > 0
            ? int32_t(std::clamp<int64_t>((1 << 20) / samplesBytes, 1, lay.height))
            : 1;
    std::vector<uint8_t> band(size_t(samplesBytes) * size_t(bandRows));
    const int32_t step = 100 / lay.channels;
    for (int32_t k = 0; k < lay.channels; ++k) {
        progress.Report(step * k);
        // The planes leave in file order; plane k holds storage position PlaneTarget(k).
        const int32_t position = PlaneTarget(lay, k);
        for (int32_t r0 = 0; r0 < lay.height && !out.Failed(); r0 += bandRows) {
            const int32_t rows = std::min(bandRows, lay.height - r0);
            for (int32_t i = 0; i < rows; ++i) {
                const uint8_t* src = bitmap.Scanline(r0 + i) + int64_t(position) * s;
                uint8_t* dst = band.data() + size_t(i) * size_t(samplesBytes);
                if (s == 1) {
                    Gather(dst, src, lay.width, pixelBytes);
                } else {
                    for (int32_t x = 0; x < lay.width; ++x, src += pixelBytes) {
                        dst[2 * x] = src[0];
                        dst[2 * x + 1] = src[1];
                    }
                }
            }
            if (lay.dataFormat == rdfBinary) {
                if (bandRows > 1) {
                    out.Write(band.data(), int64_t(rows) * samplesBytes);
                } else {
                    out.Write(band.data(), written);
                    out.Zeros(planeRow - written);
                }
            } else {
                WriteTextSamples(out, band.data(), lay.width, lay.kind, hex);
            }
        }
    }
    progress.Report(100);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
int64_t PXRawRowLength(int64_t width, int64_t bitsPerPixel, int32_t alignBits)
{
    if (alignBits <= 0)
        RaiseBadAlignment(alignBits);
    const auto bits = CheckedMul(width, bitsPerPixel);
    if (!bits)
        return -1;
    if (alignBits == 32)
        return ((*bits + 31) >> 5) * 4;
    // Integer division toward zero, exactly as the layout is defined for any positive alignment.
    const auto units = (*bits + alignBits - 1) / alignBits;
    const auto r = CheckedMul(units, alignBits / 8);
    return r ? *r : -1;
}

int64_t PXRawDataBytes(int32_t width, int32_t height, TPXPixelFormat format, const TIOParams& params)
{
    return PXRawFrameBytes(width, height, format, params);
}

void ReadRawBitmap(TStream& stream, TPXBitmap& bitmap, TIOParams& params, TProgressRecord& progress)
{
    if (params.RawRowAlign <= 0)
        RaiseBadAlignment(params.RawRowAlign);
    PXCheckRawLayout(bitmap.Width(), bitmap.PixelFormat(), params);
    const int32_t height = bitmap.Height();
    if (height <= 0)
        return;
    // Binary data tells how many whole frames it holds.
    const int64_t frameBytes = PXRawFrameBytes(bitmap.Width(), height, bitmap.PixelFormat(), params);
    const int64_t frameStep = PXRawFrameStep(frameBytes, params);
    if (frameBytes > 0) {
        const int64_t start = std::max<int64_t>(stream.Position(), 0);
        const int64_t data = stream.Size() - start - std::max(params.RawHeaderSize, 0);
        params.SetImageCount(PXRawFrameCount(data, frameBytes, params));
    }
    RawInput in(stream);
    ProgressState state{progress};
    progress.Scale = 100.0 / height;

    // The header is skipped from where the stream stands, never past its end; then the frames
    // before the one wanted.
    in.Skip(params.RawHeaderSize);
    if (params.RawFrameIndex > 0) {
        const auto skip = CheckedMul(frameStep, params.RawFrameIndex);
        in.Skip(skip && frameStep > 0 ? *skip : in.Size());
    }
    if (PXRawNeedsLayout(bitmap.PixelFormat(), params)) {
        in.Finish();
        if (in.Position() < in.Size())
            PXReadRawLayout(stream, bitmap, params, progress);
        return;
    }
    RawLayout lay;
    if (!DescribeLayout(bitmap, params, lay) || in.Position() >= in.Size()) {
        in.Finish();
        return;
    }
    in.SetFloor(in.Position());

    struct FinishGuard {
        RawInput& in;
        ~FinishGuard() { in.Finish(); }
    } guard{in};

    if (!lay.planar) {
        ReadRows(in, bitmap, lay, state);
        return;
    }
    const int64_t planeRow = params.RawRowStride > 0 ? params.RawRowStride
                                                     : PXRawRowLength(lay.width, 8 * lay.sampleBytes, params.RawRowAlign);
    if (planeRow < 0)
        return;
    const auto planeBytes = CheckedMul(planeRow, lay.height);
    const auto allPlanes = planeBytes ? CheckedMul(*planeBytes, lay.channels) : std::nullopt;
    const bool complete = allPlanes && *allPlanes <= in.Size() - in.Position();
    if (lay.dataFormat == rdfBinary && complete && planeRow >= int64_t(lay.width) * lay.sampleBytes &&
        planeRow > 0 && planeRow <= (1 << 20))
        ReadPlanesBanded(in, bitmap, lay, planeRow, state);
    else
        ReadPlanesSequential(in, bitmap, lay, planeRow, state);
}

bool WriteRawBitmap(TStream& stream, TPXBitmap& bitmap, TIOParams& params, TProgressRecord& progress)
{
    if (params.RawRowAlign <= 0)
        RaiseBadAlignment(params.RawRowAlign);
    PXCheckRawLayout(bitmap.Width(), bitmap.PixelFormat(), params);
    const int32_t height = bitmap.Height();
    if (height <= 0)
        return true;
    if (PXRawNeedsLayout(bitmap.PixelFormat(), params)) {
        if (PXWriteRawLayout(stream, bitmap, params, progress))
            return true;
        progress.Abort();
        return false;
    }
    RawLayout lay;
    if (!DescribeLayout(bitmap, params, lay))
        return true;  // nothing to write for formats that raw files do not hold
    RawOutput out(stream);
    ProgressState state{progress};
    progress.Scale = 100.0 / height;
    if (lay.planar) {
        const int64_t planeRow = params.RawRowStride > 0 ? params.RawRowStride
                                                         : PXRawRowLength(lay.width, 8 * lay.sampleBytes, params.RawRowAlign);
        const bool packedRows = planeRow == int64_t(lay.width) * lay.sampleBytes && planeRow > 0;
        // Words are stored little-endian in the bitmap and in the file: the banded copy moves
        // them as they are, which needs a little-endian machine.
        const bool wordsAsIs = lay.sampleBytes == 1 || std::endian::native == std::endian::little;
        // Bands go to every plane at once, out of the file's order: not on a forward-only stream.
        if (lay.dataFormat == rdfBinary && packedRows && wordsAsIs && !stream.Sequential())
            WritePlanesBanded(out, stream, bitmap, lay, planeRow, state);
        else if (planeRow >= 0)
            WritePlanes(out, bitmap, lay, planeRow, state);
    } else {
        WriteRows(out, bitmap, lay, state);
    }
    out.Flush();
    if (out.Failed()) {
        progress.Abort();
        return false;
    }
    return true;
}

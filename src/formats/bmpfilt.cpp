#include "formats/bmpfilt.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "bitmap/pxbitmap.h"
#include "bitmap/pxquantizer.h"
#include "bitmap/pxtwocolor.h"
#include "common/kvpxutils.h"
#include "common/pxsettings.h"
#include "formats/pxformat_detail.h"
#include "io/pxformatio.h"
#include "io/pxformatreg.h"
#include "io/pxioparams.h"
#include "platform/pxstreams.h"

// Decisions where the format leaves room:
// - 16-bit files always decode through their masks to px24RGB; only a file whose mask is all
//   ones (a plain 16-bit gray word) gives px16g when the native pixel format is asked for.
// - 16-bit masks decode like 32-bit ones (shift, width, scale), which equals the packed 5-5-5 and
//   5-6-5 arithmetic and stays right for masks in any other place.
// - Headers of 52 bytes or more that are not of a known kind carry their colour masks at offset 40
//   (and alpha at 52 from 56 bytes on), as the later header versions do.
// - 2-bit files are decoded like 4-bit ones. A bit count or compression that cannot be decoded
//   fails the load before anything is allocated, never giving pixels made of other data. Each
//   compression is taken only with the bit counts it is defined for (RLE8: 8, RLE4: 4, colour
//   masks: 16 and 32); the one tolerance is colour masks on 24-bit pixels when they are the
//   plain red, green, blue masks, which some writers put there.
// - A palette size above what the bit count can index is a warning (the palette is read as
//   declared, none above 256 entries, so the pixels are still found where the header says).
// - A truncated file fails and keeps the rows read; a last row that lacks only its padding does
//   not count as truncated. Rows never reached are black (index 0).
// - A pixel offset that points at or before the start of the palette is taken to have left the
//   palette out: the pixels follow it.
// - A load of a file whose width or height is 0 fails (there is no image); a parameters-only read
//   of it succeeds.
// - Writing 4 or 8 bits: a px8p or px8g source gives its indices directly when they fit the
//   palette; anything else (px8p with indices above 15 for 4 bits, formats other than px24RGB)
//   is converted to px24RGB first and mapped through the quantizer, so every index written has a
//   palette entry. A core header cannot hold sizes above 65535, nor a file header sizes above
//   4 GiB: such saves fail instead of writing a wrong header.

namespace {

constexpr uint16_t kBMPType = 0x4D42;
// Above this many bytes of pixels, a file must hold at least a quarter of what its header
// promises (uncompressed) or 1/1024 of the pixels (RLE); otherwise the header is taken as corrupt
// before anything is allocated.
constexpr int64_t kBombThreshold = int64_t(64) << 20;

struct MaskInfo {
    uint32_t mask = 0;
    int shift = 0;
    uint32_t divisor = 1;
    uint32_t multiplier = 1;
    int width = 0;
};

MaskInfo MakeMask(uint32_t m)
{
    MaskInfo r;
    r.mask = m;
    if (m == 0)
        return r;
    while (!(m & (1u << r.shift)))
        ++r.shift;
    for (int b = r.shift; b < 32 && (m & (1u << b)); ++b)
        ++r.width;
    r.divisor = r.width > 8 ? (1u << (r.width - 8)) : 1u;
    r.multiplier = r.width < 8 ? (1u << (8 - r.width)) : 1u;
    return r;
}

inline uint8_t MaskValue(const MaskInfo& m, uint32_t v)
{
    if (!m.mask)
        return 0;
    const uint32_t c = ((v & m.mask) >> m.shift) / m.divisor * m.multiplier;
    return c > 255 ? 255 : uint8_t(c);
}

struct Progress {
    TProgressRecord& record;
    double scale = 0.0;
    int last = -1;
    bool Step(int64_t done) { return PXProgressStep(record, int(PXTrunc(double(done) * scale)), last); }
};

bool ReadExact(TStream& s, void* buffer, int64_t count) { return count <= 0 || s.Read(buffer, count) == count; }

// Where the pixels of one file row go, as palette indices.
class IndexSink {
public:
    IndexSink(TPXBitmap& bitmap, bool native, const TRGB* palette)
        : bitmap_(bitmap), native_(native), palette_(palette)
    {
    }
    void SelectRow(int32_t row) { row_ = bitmap_.Scanline(row); }
    void Set(int32_t x, uint8_t index)
    {
        if (native_)
            row_[x] = index;
        else
            std::memcpy(row_ + int64_t(x) * 3, &palette_[index], 3);
    }

private:
    TPXBitmap& bitmap_;
    bool native_;
    const TRGB* palette_;
    uint8_t* row_ = nullptr;
};

// Copies rows out of the staging block into a large bitmap with streaming stores, which do not
// read each destination line into the cache first (the bitmap is not wanted there soon).
void CopyRow(uint8_t* d, const uint8_t* s, size_t n, bool streaming)
{
#if defined(__SSE2__)
    if (streaming && n >= 64) {
        const size_t head = size_t(-reinterpret_cast<uintptr_t>(d)) & 15;
        std::memcpy(d, s, head);
        size_t i = head;
        for (; i + 16 <= n; i += 16)
            _mm_stream_si128(reinterpret_cast<__m128i*>(d + i), _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i)));
        std::memcpy(d + i, s + i, n - i);
        return;
    }
#endif
    (void)streaming;
    std::memcpy(d, s, n);
}

// File rows read many at a time into a staging block that sits at the file's alignment: the
// system then copies whole cache lines, where a row read straight into the bitmap lands a few
// bytes off them and costs twice as much. Never reads past the rows asked for, so the stream
// ends where row-by-row reading would leave it.
class StagedRows {
public:
    StagedRows(TStream& stream, int64_t stride, int64_t rows) : stream_(stream), stride_(stride), left_(rows)
    {
        chunkRows_ = std::clamp<int64_t>((int64_t(256) << 10) / std::max<int64_t>(stride, 1), 1, std::max<int64_t>(rows, 1));
        block_.resize(size_t(chunkRows_ * stride_ + kAlign));
    }
    // The next row's bytes (fewer than the stride at the end of the data).
    int64_t Next(const uint8_t*& row)
    {
        if (at_ >= have_) {
            const int64_t n = std::min(chunkRows_, left_);
            const int64_t position = stream_.Position();
            const uintptr_t shift = (uintptr_t(position) - reinterpret_cast<uintptr_t>(block_.data())) % kAlign;
            base_ = block_.data() + shift;
            have_ = std::max<int64_t>(stream_.Read(base_, n * stride_), 0);
            at_ = 0;
            left_ -= n;
        }
        row = base_ + at_;
        const int64_t got = std::min(stride_, have_ - at_);
        at_ += stride_;
        return std::max<int64_t>(got, 0);
    }

private:
    static constexpr int64_t kAlign = 64;
    TStream& stream_;
    int64_t stride_, left_, chunkRows_ = 1;
    std::vector<uint8_t> block_;
    uint8_t* base_ = nullptr;
    int64_t have_ = 0, at_ = 0;
};

// Bitmap row of file row i (in file order).
struct RowMap {
    int32_t height;
    bool topDown;
    int32_t operator[](int64_t i) const { return topDown ? int32_t(i) : height - 1 - int32_t(i); }
};

// Fills the rows with index 0 (black for px1g and for a palette without entries).
void FillRows(TPXBitmap& bitmap, const TRGB& colour0, int32_t from, int32_t to, const RowMap& rows)
{
    if (from >= to)
        return;
    const int64_t n = bitmap.RowLen();
    std::vector<uint8_t> pattern(static_cast<size_t>(n), 0);
    if (bitmap.PixelFormat() == px24RGB) {
        for (int64_t x = 0; x + 3 <= n; x += 3)
            std::memcpy(pattern.data() + x, &colour0, 3);
    }
    for (int32_t i = from; i < to; ++i)
        std::memcpy(bitmap.Scanline(rows[i]), pattern.data(), size_t(n));
}

struct Header {
    uint8_t kind = bmpHeaderInfo;
    uint32_t size = 0;
    int64_t width = 0;
    int64_t height = 0;
    bool topDown = false;
    uint16_t bitCount = 0;
    uint32_t compression = 0;
    uint32_t imageSize = 0;
    int32_t xppm = 0;
    int32_t yppm = 0;
    uint32_t colorsUsed = 0;
    bool core = false;
    bool headerMasks = false;  // the header itself carries red, green and blue masks
    bool headerAlpha = false;  // ... and an alpha mask
    uint32_t masks[4] = {0, 0, 0, 0};
};

// Reads the info header at the stream's position; false for a damaged one.
bool ReadInfoHeader(TStream& s, Header& h)
{
    const int64_t at = s.Position();
    uint8_t sizeBytes[4];
    if (!ReadExact(s, sizeBytes, 4))
        return false;
    h.size = ReadLE32(sizeBytes);
    if (int64_t(h.size) > s.Size())
        return false;
    int64_t toRead = 0;
    switch (h.size) {
    case 12: h.kind = bmpHeaderCore; toRead = 12; break;
    case 40: h.kind = bmpHeaderInfo; toRead = 40; break;
    case 56: h.kind = bmpHeaderInfoRGBA; toRead = 56; break;
    case 64: h.kind = bmpHeaderOS2v2; toRead = 64; break;
    case 108: h.kind = bmpHeaderV4; toRead = 56; break;
    case 124: h.kind = bmpHeaderV5; toRead = 56; break;
    default: h.kind = bmpHeaderOther; toRead = std::min<int64_t>(h.size, 56); break;
    }
    uint8_t b[64] = {};
    s.SetPosition(at);
    if (!ReadExact(s, b, toRead))
        return false;
    s.SetPosition(at + std::max<int64_t>(h.size, 4));
    if (h.kind == bmpHeaderCore) {
        h.core = true;
        h.width = ReadLE16(b + 4);
        h.height = ReadLE16(b + 6);
        h.bitCount = ReadLE16(b + 10);
        return true;
    }
    h.width = int32_t(ReadLE32(b + 4));
    h.height = int32_t(ReadLE32(b + 8));
    h.bitCount = ReadLE16(b + 14);
    h.compression = ReadLE32(b + 16);
    h.imageSize = ReadLE32(b + 20);
    h.xppm = int32_t(ReadLE32(b + 24));
    h.yppm = int32_t(ReadLE32(b + 28));
    h.colorsUsed = ReadLE32(b + 32);
    if (h.height < 0) {
        h.topDown = true;
        h.height = -h.height;
    }
    const bool v3Layout = h.kind == bmpHeaderInfoRGBA || h.kind == bmpHeaderV4 || h.kind == bmpHeaderV5 ||
                          (h.kind == bmpHeaderOther && h.size >= 52);
    if (v3Layout) {
        h.headerMasks = true;
        h.headerAlpha = h.size >= 56;
        h.masks[0] = ReadLE32(b + 40);
        h.masks[1] = ReadLE32(b + 44);
        h.masks[2] = ReadLE32(b + 48);
        h.masks[3] = h.headerAlpha ? ReadLE32(b + 52) : 0;
    }
    return true;
}

int32_t DpiFromPPM(int32_t ppm, int32_t fallback)
{
    const int64_t dpi = PXRound(double(ppm) / 100.0 * 2.54);
    return dpi == 0 ? fallback : int32_t(std::clamp<int64_t>(dpi, INT32_MIN, INT32_MAX));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
void DecodeBMP(TStream& stream, TPXBitmap& bitmap, int64_t size, bool ignoreAlpha, TPXMask* alphaMask,
               bool noFileHeader, bool paramsOnly, TProgressRecord& progress, TIOParams& params)
{
    if (alphaMask)
        *alphaMask = TPXMask();
    const int64_t start = stream.Position();
    const int64_t streamSize = stream.Size();
    uint16_t type = kBMPType;
    int64_t fileSize = 0;
    int64_t pixelOffset = 0;
    if (params.HeaderlessBitmap || noFileHeader) {
        fileSize = streamSize;
    } else {
        uint8_t fh[14];
        if (!ReadExact(stream, fh, 14)) {
            progress.Fail("damaged BMP file: the file header is cut off");
            return;
        }
        type = ReadLE16(fh);
        fileSize = ReadLE32(fh + 2);
        pixelOffset = ReadLE32(fh + 10);
    }
    if (size < 1 && fileSize != 0)
        size = fileSize;
    if (type != kBMPType) {
        progress.Fail("not a BMP file: it does not start with \"BM\"");
        return;
    }
    Header h;
    if (!ReadInfoHeader(stream, h) || h.width < 0) {
        progress.Fail(h.width < 0 ? "damaged BMP file: the width is negative"
                                  : "damaged BMP file: the information header is cut off or of an unknown size");
        return;
    }
    params.BmpHeaderKind = h.kind;
    const int32_t width = int32_t(h.width);
    const int32_t height = int32_t(std::min<int64_t>(h.height, INT32_MAX));
    params.Width = params.StoredWidth = width;
    params.Height = params.StoredHeight = height;
    const auto& settings = PXGlobalSettings();
    if (h.core) {
        params.DpiX = settings.DefaultDpiX;
        params.DpiY = settings.DefaultDpiY;
    } else {
        params.DpiX = DpiFromPPM(h.xppm, settings.DefaultDpiX);
        params.DpiY = DpiFromPPM(h.yppm, settings.DefaultDpiY);
    }

    // Palette (bit counts up to 8 only) and masks.
    std::vector<TRGB> colorMap;
    const int64_t paletteStart = stream.Position();
    if (h.bitCount <= 8) {
        const int64_t indexable = int64_t(1) << h.bitCount;
        if (!h.core && h.colorsUsed > uint32_t(indexable))
            progress.Warn("BMP palette: the header gives " + std::to_string(h.colorsUsed) + " colours, more than " +
                          std::to_string(h.bitCount) + "-bit pixels can use; " +
                          (h.colorsUsed > 256 ? std::string("no palette was read")
                                              : "the entries past the first " + std::to_string(indexable) +
                                                    " are not used"));
        const int64_t entries = h.core ? indexable
                                       : (h.colorsUsed == 0 ? indexable
                                                            : (h.colorsUsed > 256 ? 0 : int64_t(h.colorsUsed)));
        const int64_t entryBytes = h.core ? 3 : 4;
        std::vector<uint8_t> raw(static_cast<size_t>(entries * entryBytes));
        if (!ReadExact(stream, raw.data(), int64_t(raw.size()))) {
            progress.Fail("damaged BMP file: the palette of " + std::to_string(entries) + " colours is cut off at byte " +
                          std::to_string(streamSize));
            return;
        }
        colorMap.resize(size_t(entries));
        for (int64_t i = 0; i < entries; ++i)
            std::memcpy(&colorMap[size_t(i)], raw.data() + i * entryBytes, 3);
    }
    if (colorMap.empty())
        params.FreeColorMap();
    else
        params.SetColorMap(int32_t(colorMap.size()), colorMap.data());

    uint32_t masks[4] = {0, 0, 0, 0};
    if (h.bitCount == 16) {
        masks[0] = 0x7C00; masks[1] = 0x03E0; masks[2] = 0x001F;
    } else if (h.bitCount == 32) {
        masks[0] = 0x00FF0000; masks[1] = 0x0000FF00; masks[2] = 0x000000FF; masks[3] = 0xFF000000;
    }
    const bool withMasks = (h.compression == 3 && (h.bitCount == 16 || h.bitCount == 24 || h.bitCount == 32)) ||
                           (h.compression == 6 && (h.bitCount == 16 || h.bitCount == 32));
    if (withMasks) {
        if (h.headerMasks) {
            std::copy(h.masks, h.masks + 4, masks);
        } else {
            // After the 40-byte header: red, green, blue, and alpha with compression 6.
            uint8_t m[16];
            const int64_t n = h.compression == 6 ? 16 : 12;
            if (!ReadExact(stream, m, n)) {
                progress.Fail("damaged BMP file: the colour masks are cut off at byte " +
                              std::to_string(stream.Position()));
                return;
            }
            masks[0] = ReadLE32(m);
            masks[1] = ReadLE32(m + 4);
            masks[2] = ReadLE32(m + 8);
            masks[3] = n == 16 ? ReadLE32(m + 12) : 0;
        }
    }

    if (h.bitCount > 32) {
        progress.Fail("damaged or unsupported BMP file: " + std::to_string(h.bitCount) + " bits per pixel");
        return;
    }
    params.SetImageCount(1);
    if (h.compression == 1 || h.compression == 2)
        params.BmpCompression = 1;
    else if (h.compression == 0 || h.compression == 3)
        params.BmpCompression = 0;

    const bool native = params.NativePixelFormat;
    const uint16_t bits = h.bitCount;
    bool grayWords = false;
    for (uint32_t m : masks)
        grayWords = grayWords || (bits == 16 && m == 0xFFFFFFFFu);
    switch (bits) {
    case 1: params.BitsPerSample = 1; params.SamplesPerPixel = 1; break;
    case 2: params.BitsPerSample = 2; params.SamplesPerPixel = 1; break;
    case 4: params.BitsPerSample = 4; params.SamplesPerPixel = 1; break;
    case 8: params.BitsPerSample = 8; params.SamplesPerPixel = 1; break;
    case 16: params.BitsPerSample = 5; params.SamplesPerPixel = 3; break;
    case 24: params.BitsPerSample = 8; params.SamplesPerPixel = 3; break;
    case 32: params.BitsPerSample = 8; params.SamplesPerPixel = 4; break;
    default: params.BitsPerSample = bits; params.SamplesPerPixel = 1; break;
    }

    // An offset at or before the start of a palette that was read left the palette out: the
    // pixels follow the palette. Any other offset is taken as it stands (it may point inside a
    // palette shorter than the one assumed).
    const bool offsetSkipsPalette = !colorMap.empty() && start + pixelOffset <= paletteStart;
    if (pixelOffset != 0 && !offsetSkipsPalette && stream.Position() != start + pixelOffset)
        stream.SetPosition(start + pixelOffset);
    const int64_t here = stream.Position();
    const int64_t remaining = std::max<int64_t>(streamSize - here, 0);

    // A parameters-only read stops before the pixels; it still tells whether a load would be
    // refused, which is what the checks up to the allocation decide.
    params.LoadPixelFormat = pxNull;
    params.LoadAlpha = false;
    params.LoadPaletteLength = 0;
    const auto refuse = [&](const std::string& why) {
        if (!paramsOnly)
            progress.Fail(why);
    };
    if (width == 0 || height == 0 || h.height > INT32_MAX) {
        // Nothing to show: the old image must not pass for this file's.
        refuse("damaged BMP file: the image is " + std::to_string(h.width) + " x " + std::to_string(h.height) +
                      " pixels");
        return;
    }

    const int64_t stride = ((int64_t(width) * bits + 31) / 32) * 4;
    const int64_t pixelBytes = (int64_t(width) * bits + 7) / 8;
    const bool rle8 = bits == 8 && h.compression == 1;
    const bool rle4 = bits == 4 && h.compression == 2;
    const bool rle = rle8 || rle4;
    // Compression by bit count: RLE8 only for 8 bits, RLE4 only for 4, colour masks (3, and 6
    // with alpha) for 16 and 32. Tolerated because writers produce it: masks on 24-bit pixels
    // when they are the plain red, green, blue ones. Everything else (an embedded JPEG or PNG
    // stream, the other system's Huffman and RLE24, unknown values) is refused.
    bool decodable = false;
    switch (bits) {
    case 1: case 2: decodable = h.compression == 0; break;
    case 4: decodable = h.compression == 0 || h.compression == 2; break;
    case 8: decodable = h.compression == 0 || h.compression == 1; break;
    case 16: case 32: decodable = h.compression == 0 || h.compression == 3 || h.compression == 6; break;
    case 24:
        decodable = h.compression == 0 ||
                    (h.compression == 3 && masks[0] == 0x00FF0000 && masks[1] == 0x0000FF00 && masks[2] == 0x000000FF);
        break;
    default: break;
    }

    // The palette decoded with, zero-padded so every index has a colour.
    std::vector<TRGB> palette(256);
    std::copy(colorMap.begin(), colorMap.end(), palette.begin());
    const bool twoEntries = bits == 1 && colorMap.size() == 2;
    const TRGB black{0, 0, 0}, white{255, 255, 255};
    const bool whiteBlack = twoEntries && colorMap[0] == white && colorMap[1] == black;
    const bool blackWhite = twoEntries && colorMap[0] == black && colorMap[1] == white;
    const bool paint1 = twoEntries && !whiteBlack && !blackWhite && !native;

    TPXPixelFormat format = px24RGB;
    if (bits == 1)
        format = paint1 ? px24RGB : px1g;
    else if ((bits == 2 || bits == 4 || bits == 8) && native)
        format = px8p;
    else if (bits == 16 && native && grayWords)
        format = px16g;
    // Layouts with no decoder fail before anything is allocated: the bitmap keeps what it held.
    if (!decodable) {
        static const char* const kNames[] = {"none", "RLE8", "RLE4", "colour masks", "JPEG", "PNG", "colour masks with alpha"};
        std::string why;
        if (bits != 1 && bits != 2 && bits != 4 && bits != 8 && bits != 16 && bits != 24 && bits != 32)
            why = std::to_string(bits) + " bits per pixel";
        else if (bits == 24 && h.compression == 3)
            why = "24-bit pixels with colour masks other than plain red, green and blue";
        else if (h.compression < 7)
            why = std::string("compression ") + std::to_string(h.compression) + " (" + kNames[h.compression] + ") with " +
                  std::to_string(bits) + "-bit pixels";
        else
            why = "unknown compression " + std::to_string(h.compression);
        refuse("damaged or unsupported BMP file: " + why);
        return;
    }
    // A header that promises far more than the file holds is corrupt: refused before anything
    // is allocated.
    int64_t rleLength = 0;
    {
        const auto bitmapBytes = CheckedMul(PXRowLength(width, PixelFormatBits(format), 32), height);
        const auto fileBytes = CheckedMul(stride, height);
        const auto pixels = CheckedMul(width, height);
        if (!bitmapBytes || !fileBytes || !pixels) {
            refuse("damaged BMP file: " + std::to_string(width) + " x " + std::to_string(height) +
                          " pixels is too large");
            return;
        }
        bool corrupt;
        if (rle) {
            rleLength = size >= 1 ? size - (here - start) : int64_t(h.imageSize);
            if (rleLength <= 0 || rleLength > remaining)
                rleLength = remaining;
            corrupt = *pixels / 1024 > rleLength;
        } else {
            corrupt = remaining < *fileBytes / 4;
        }
        if (corrupt && *bitmapBytes > kBombThreshold) {
            refuse("damaged BMP file: " + std::to_string(width) + " x " + std::to_string(height) +
                          " pixels in a file of " + std::to_string(streamSize) + " bytes");
            return;
        }
    }
    params.LoadPixelFormat = format;
    params.LoadAlpha = bits == 32 && !ignoreAlpha;
    params.LoadPaletteLength = format == px8p ? (bits == 8 ? 256 : (bits == 4 ? 16 : 4)) : 0;
    if (paramsOnly)
        return;
    if (!bitmap.Allocate(width, height, format)) {
        progress.Fail("no memory for a " + std::to_string(width) + " x " + std::to_string(height) + " image");
        return;
    }
    if (format == px8p) {
        auto& pal = bitmap.Palette();
        pal.assign(palette.begin(), palette.begin() + (bits == 8 ? 256 : (bits == 4 ? 16 : 4)));
    }

    const RowMap rows{height, h.topDown};

    Progress prog{progress, 100.0 / height};
    const bool isIndexed = bits == 2 || bits == 4 || bits == 8;
    const TRGB colour0 = (format == px24RGB && (isIndexed || paint1)) ? palette[0] : black;


    if (rle) {
        std::vector<uint8_t> data(static_cast<size_t>(rleLength));
        rleLength = std::max<int64_t>(stream.Read(data.data(), rleLength), 0);
        FillRows(bitmap, colour0, 0, height, rows);
        IndexSink sink(bitmap, format == px8p, palette.data());
        const uint8_t* d = data.data();
        const int64_t n = rleLength;
        int64_t p = 0, pairs = 0;
        int64_t q = height - 1;  // file row, counting down
        int64_t x = 0;
        bool finished = false;
        sink.SelectRow(rows[height - 1 - q]);
        // Pixels past the right edge are dropped: writers pad rows with them.
        const auto put = [&](uint8_t index) {
            if (x < width)
                sink.Set(int32_t(x), index);
            ++x;
        };
        while (p + 1 < n && pairs < n) {
            const uint8_t c = d[p], v = d[p + 1];
            p += 2;
            ++pairs;
            if (c > 0) {
                if (rle8) {
                    if (x + c <= width) {
                        for (int k = 0; k < c; ++k)
                            sink.Set(int32_t(x + k), v);
                        x += c;
                    } else {
                        for (int k = 0; k < c; ++k)
                            put(v);
                    }
                } else {
                    for (int k = 0; k < c; ++k)
                        put((k & 1) ? uint8_t(v & 15) : uint8_t(v >> 4));
                }
                continue;
            }
            if (v == 0) {  // end of line
                x = 0;
                --q;
                if (q < 0) {
                    finished = true;
                    break;
                }
                sink.SelectRow(rows[height - 1 - q]);
                if (!prog.Step(height - q)) {
                    finished = true;
                    break;
                }
            } else if (v == 1) {  // end of bitmap
                finished = true;
                break;
            } else if (v == 2) {  // move
                if (p + 1 >= n)
                    break;
                x += d[p];
                q -= d[p + 1];
                p += 2;
                if (q < 0) {
                    finished = true;
                    break;
                }
                sink.SelectRow(rows[height - 1 - q]);
            } else {  // literal run
                const int64_t count = v;
                const int64_t bytes = rle8 ? count : count / 2 + count % 2;
                const int64_t avail = std::min(bytes, n - p);
                if (rle8) {
                    for (int64_t k = 0; k < avail; ++k)
                        put(d[p + k]);
                } else {
                    for (int64_t k = 0; k < count && k / 2 < avail; ++k) {
                        const uint8_t b = d[p + k / 2];
                        put((k & 1) ? uint8_t(b & 15) : uint8_t(b >> 4));
                    }
                }
                p += bytes + (bytes & 1);
                if (avail < bytes)
                    break;
            }
        }
        // Codes that end before the last row are a truncated file.
        if (!finished && q > 0)
            progress.Fail("damaged BMP file: the RLE data ends at byte " + std::to_string(here + p) + ", in row " +
                          std::to_string(height - q) + " of " + std::to_string(height));
        return;
    }

    std::unique_ptr<TPXMask> ownMask;
    TPXMask* mask = nullptr;
    if (bits == 32 && !ignoreAlpha) {
        if (!alphaMask) {
            ownMask = std::make_unique<TPXMask>();
            alphaMask = ownMask.get();
        }
        if (!alphaMask->Allocate(width, height, 255)) {
            progress.Fail("no memory for the alpha channel of a " + std::to_string(width) + " x " +
                          std::to_string(height) + " image");
            return;
        }
        mask = alphaMask;
    }

    const MaskInfo mi[4] = {MakeMask(masks[0]), MakeMask(masks[1]), MakeMask(masks[2]), MakeMask(masks[3])};
    const bool standard32 = bits == 32 && masks[0] == 0x00FF0000 && masks[1] == 0x0000FF00 && masks[2] == 0x000000FF &&
                            (masks[3] == 0xFF000000 || masks[3] == 0);
    bool anyAlpha = false;
    std::vector<uint8_t> row(static_cast<size_t>(stride));
    const bool direct = (bits == 24 || (bits == 1 && !paint1)) && bitmap.RowLen() >= stride;
    IndexSink sink(bitmap, format == px8p, palette.data());
    StagedRows staged(stream, stride, height);
    const bool streamRows = stride * int64_t(height) >= (int64_t(4) << 20);
    int32_t done = 0;
    bool truncated = false;
    for (; done < height; ++done) {
        if (!(bits == 8 && h.compression == 0) && !prog.Step(done))
            break;
        const int32_t y = rows[done];
        uint8_t* dst = bitmap.Scanline(y);
        const uint8_t* staging = nullptr;
        const int64_t got = staged.Next(staging);
        const uint8_t* src = staging;
        if (direct || got < pixelBytes) {
            uint8_t* whole = direct ? dst : row.data();
            CopyRow(whole, staging, size_t(got), direct && streamRows);
            if (got < pixelBytes) {
                std::memset(whole + got, 0, size_t(stride - got));
                truncated = true;
            }
            src = whole;
        }
        switch (bits) {
        case 1:
            if (paint1) {
                for (int32_t x = 0; x < width; ++x) {
                    const bool set = src[x >> 3] & (0x80 >> (x & 7));
                    std::memcpy(dst + int64_t(x) * 3, &colorMap[set ? 1 : 0], 3);
                }
            } else if (!direct) {
                std::memcpy(dst, src, size_t(std::min<int64_t>(stride, bitmap.RowLen())));
            }
            break;
        case 2:
        case 4:
        case 8:
            sink.SelectRow(y);
            for (int32_t x = 0; x < width; ++x) {
                uint8_t index;
                if (bits == 8)
                    index = src[x];
                else if (bits == 4)
                    index = (x & 1) ? uint8_t(src[x >> 1] & 15) : uint8_t(src[x >> 1] >> 4);
                else
                    index = uint8_t((src[x >> 2] >> (6 - 2 * (x & 3))) & 3);
                sink.Set(x, index);
            }
            break;
        case 16:
            for (int32_t x = 0; x < width; ++x) {
                const uint16_t v = ReadLE16(src + 2 * int64_t(x));
                if (grayWords) {
                    if (format == px16g) {
                        WriteLE16(dst + 2 * int64_t(x), v);
                    } else {
                        const auto g = uint8_t(v >> 8);
                        dst[3 * int64_t(x)] = dst[3 * int64_t(x) + 1] = dst[3 * int64_t(x) + 2] = g;
                    }
                } else {
                    uint8_t* o = dst + 3 * int64_t(x);
                    o[0] = MaskValue(mi[2], v);
                    o[1] = MaskValue(mi[1], v);
                    o[2] = MaskValue(mi[0], v);
                }
            }
            break;
        case 24:
            if (!direct)
                std::memcpy(dst, src, size_t(std::min<int64_t>(pixelBytes, bitmap.RowLen())));
            break;
        case 32: {
            uint8_t* a = mask ? mask->Row(y) : nullptr;
            for (int32_t x = 0; x < width; ++x) {
                const uint8_t* s = src + 4 * int64_t(x);
                uint8_t* o = dst + 3 * int64_t(x);
                uint8_t alpha;
                if (standard32) {
                    o[0] = s[0];
                    o[1] = s[1];
                    o[2] = s[2];
                    alpha = masks[3] ? s[3] : 0;
                } else {
                    const uint32_t v = ReadLE32(s);
                    o[0] = MaskValue(mi[2], v);
                    o[1] = MaskValue(mi[1], v);
                    o[2] = MaskValue(mi[0], v);
                    alpha = MaskValue(mi[3], v);
                }
                if (a) {
                    a[x] = alpha;
                    anyAlpha = anyAlpha || alpha != 0;
                }
            }
            break;
        }
        default:
            break;
        }
        if (bits == 8 && h.compression == 0 && !prog.Step(done + 1)) {
            ++done;
            break;
        }
        if (truncated) {
            ++done;
            break;
        }
    }
#if defined(__SSE2__)
    if (streamRows)
        _mm_sfence();
#endif
    if (bits == 1 && whiteBlack) {
        // px1g has 1 = white; this palette says the opposite.
        for (int32_t i = 0; i < done; ++i) {
            uint8_t* d = bitmap.Scanline(rows[i]);
            const int64_t n = bitmap.RowLen();
            for (int64_t k = 0; k < n; ++k)
                d[k] = uint8_t(~d[k]);
        }
    }
    if (done < height)
        FillRows(bitmap, colour0, done, height, rows);
    if (truncated)
        progress.Fail("damaged BMP file: the pixel data ends in row " + std::to_string(done) + " of " +
                      std::to_string(height) + ", at byte " + std::to_string(stream.Position()));
    if (mask) {
        // Alpha that is all transparent is a writer that left the byte 0; all opaque says nothing.
        if (!anyAlpha || mask->IsFull())
            *mask = TPXMask();
    }
}

// ---------------------------------------------------------------------------------------------
namespace {
// The run scanning both RLE encoders share: repeats of two or more become encoded runs (at most
// 255 long, the value byte made by runByte); what lies between them goes to flush as literals,
// in pieces of at most 255. The row ends with the end-of-line code.
template <typename Flush, typename RunByte>
void EncodeRLERuns(const uint8_t* px, int32_t count, std::vector<uint8_t>& out, Flush&& flush, RunByte&& runByte)
{
    int32_t i = 0, pending = 0;
    while (i < count) {
        if (i + 1 < count && px[i] == px[i + 1]) {
            flush(pending, i);
            int32_t j = i + 1;
            while (j < count && px[j] == px[i] && j - i < 255)
                ++j;
            out.push_back(uint8_t(j - i));
            out.push_back(runByte(px[i]));
            i = pending = j;
        } else {
            ++i;
            if (i - pending > 255) {
                flush(pending, i);
                pending = i;
            }
        }
    }
    flush(pending, count);
    out.push_back(0);
    out.push_back(0);
}
}  // namespace

void BMPEncodeRLE8Row(const uint8_t* px, int32_t count, std::vector<uint8_t>& out)
{
    const auto flush = [&](int32_t from, int32_t to) {
        while (from < to) {
            const int32_t n = std::min(to - from, 255);
            if (n == 1) {
                out.push_back(1);
                out.push_back(px[from]);
            } else if (n == 2) {
                out.push_back(1);
                out.push_back(px[from]);
                out.push_back(1);
                out.push_back(px[from + 1]);
            } else {
                out.push_back(0);
                out.push_back(uint8_t(n));
                out.insert(out.end(), px + from, px + from + n);
                if (n & 1)
                    out.push_back(0);
            }
            from += n;
        }
    };
    EncodeRLERuns(px, count, out, flush, [](uint8_t v) { return v; });
}

void BMPEncodeRLE4Row(const uint8_t* px, int32_t count, std::vector<uint8_t>& out)
{
    const auto flush = [&](int32_t from, int32_t to) {
        while (from < to) {
            const int32_t n = std::min(to - from, 255);
            if (n == 1) {
                out.push_back(1);
                out.push_back(uint8_t(px[from] << 4));
            } else if (n == 2) {
                out.push_back(2);
                out.push_back(uint8_t((px[from] << 4) | (px[from + 1] & 15)));
            } else {
                out.push_back(0);
                out.push_back(uint8_t(n));
                const int32_t bytes = (n + 1) / 2;
                for (int32_t k = 0; k < bytes; ++k) {
                    const uint8_t hi = px[from + 2 * k];
                    const uint8_t lo = 2 * k + 1 < n ? px[from + 2 * k + 1] : 0;
                    out.push_back(uint8_t((hi << 4) | (lo & 15)));
                }
                if (bytes & 1)
                    out.push_back(0);
            }
            from += n;
        }
    };
    EncodeRLERuns(px, count, out, flush, [](uint8_t v) { return uint8_t((v << 4) | (v & 15)); });
}

namespace {

// Gives the palette indices of each row for 4- and 8-bit output.
class IndexSource {
public:
    // Builds the palette (count entries) and decides how rows map; false when out of memory.
    bool Prepare(TPXBitmap& bitmap, int32_t count, std::vector<TRGB>& palette)
    {
        count_ = count;
        palette.assign(size_t(count), TRGB{});
        src_ = &bitmap;
        const TPXPixelFormat f = bitmap.PixelFormat();
        const int32_t w = bitmap.Width(), h = bitmap.Height();
        if (f == px8p) {
            bool fits = true;
            for (int32_t y = 0; y < h && fits && count < 256; ++y) {
                const uint8_t* r = bitmap.Scanline(y);
                for (int32_t x = 0; x < w && fits; ++x)
                    fits = r[x] < count;
            }
            if (fits) {
                mode_ = kCopy;
                auto& pal = bitmap.Palette();
                for (int32_t i = 0; i < count && i < int32_t(pal.size()); ++i)
                    palette[size_t(i)] = pal[size_t(i)];
                return true;
            }
        } else if (f == px8g) {
            mode_ = count == 256 ? kCopy : kGrayShift;
            for (int32_t i = 0; i < count; ++i) {
                const auto v = uint8_t(256 / count * i);
                palette[size_t(i)] = TRGB{v, v, v};
            }
            return true;
        }
        if (f != px24RGB) {
            owned_ = PXRGBCopy(bitmap);
            if (!owned_)
                return false;
            src_ = owned_.get();
        }
        mode_ = kQuantize;
        quantizer_ = std::make_unique<TPXQuantizer>(src_, count, 255, palette.data());
        return true;
    }
    void Row(int32_t y, uint8_t* out)
    {
        const uint8_t* r = src_->Scanline(y);
        const int32_t w = src_->Width();
        switch (mode_) {
        case kCopy: std::memcpy(out, r, size_t(w)); break;
        case kGrayShift:
            for (int32_t x = 0; x < w; ++x)
                out[x] = uint8_t(r[x] * count_ / 256);
            break;
        case kQuantize: {
            TRGB last{};
            int32_t lastIndex = -1;
            for (int32_t x = 0; x < w; ++x) {
                TRGB c;
                std::memcpy(&c, r + 3 * int64_t(x), 3);
                if (lastIndex < 0 || !(c == last)) {
                    last = c;
                    lastIndex = std::clamp(quantizer_->MapColor(c), 0, count_ - 1);
                }
                out[x] = uint8_t(lastIndex);
            }
            break;
        }
        }
    }

private:
    enum Mode { kCopy, kGrayShift, kQuantize };
    Mode mode_ = kCopy;
    int32_t count_ = 256;
    TPXBitmap* src_ = nullptr;
    std::unique_ptr<TPXBitmap> owned_;
    std::unique_ptr<TPXQuantizer> quantizer_;
};

}  // namespace

void EncodeBMP(TStream& stream, TPXBitmap& bitmap, TIOParams& params, bool saveAlpha, TProgressRecord& progress)
{
    const int32_t width = bitmap.Width(), height = bitmap.Height();
    if (width <= 0 || height <= 0) {
        progress.Abort();
        return;
    }
    // Alpha that is not saved is merged onto white in a copy; the caller's bitmap stays as it is.
    TPXBitmap* src = &bitmap;
    std::unique_ptr<TPXBitmap> merged;
    TPXBitmap* alpha = bitmap.AlphaChannelIfPresent();
    if (alpha && !saveAlpha) {
        merged = std::make_unique<TPXBitmap>(&bitmap);
        merged->RemoveAlphaChannel(true, clWhite);
        src = merged.get();
        alpha = nullptr;
    }
    const bool pixelAlpha = saveAlpha && src->PixelFormat() == px32RGB && !alpha;

    int32_t bits;
    if (params.BitsPerSample == 1 || params.BitsPerSample == 4)
        bits = params.BitsPerSample;
    else if (params.SamplesPerPixel == 1)
        bits = 8;
    else if (alpha || pixelAlpha)
        bits = 32;
    else
        bits = 24;

    const bool core = params.BmpHeaderKind == bmpHeaderCore;
    if (core && (width > 65535 || height > 65535)) {
        progress.Abort();  // the core header has 16-bit sizes
        return;
    }
    const bool useRLE = !core && params.BmpCompression == 1 && (bits == 4 || bits == 8);
    const uint32_t compression = useRLE ? (bits == 4 ? 2 : 1) : 0;
    const int64_t stride = ((int64_t(width) * bits + 31) / 32) * 4;

    // Everything the rows come from is ready before the first byte is written.
    std::vector<TRGB> palette;
    TPXOneBitImage oneBit;
    IndexSource indices;
    std::unique_ptr<TPXBitmap> rgbCopy;
    TPXBitmap* rgb = src;
    if (bits == 1) {
        if (!PXReduceToOneBit(*src, oneBit)) {
            progress.Abort();
            return;
        }
        palette.assign(oneBit.Palette, oneBit.Palette + 2);
    } else if (bits == 4 || bits == 8) {
        TPXBitmap* from = src;
        if (src->PixelFormat() == px1g) {
            rgbCopy = PXRGBCopy(*src);
            if (!rgbCopy) {
                progress.Abort();
                return;
            }
            from = rgbCopy.get();
        }
        if (!indices.Prepare(*from, bits == 4 ? 16 : 256, palette)) {
            progress.Abort();
            return;
        }
    } else if (!(src->PixelFormat() == px24RGB || (bits == 32 && src->PixelFormat() == px32RGB))) {
        rgbCopy = PXRGBCopy(*src);
        if (!rgbCopy) {
            progress.Abort();
            return;
        }
        rgb = rgbCopy.get();
    }
    if (!palette.empty())
        params.SetColorMap(int32_t(palette.size()), palette.data());

    const int64_t start = stream.Position();
    TPXOutputBuffer out(stream);
    uint8_t fh[14] = {};
    WriteLE16(fh, kBMPType);
    out.Put(fh, sizeof fh);

    uint8_t ih[64] = {};
    int64_t ihSize;
    if (core) {
        ihSize = 12;
        WriteLE32(ih, 12);
        WriteLE16(ih + 4, uint16_t(width));
        WriteLE16(ih + 6, uint16_t(height));
        WriteLE16(ih + 8, 1);
    } else {
        ihSize = params.BmpHeaderKind == bmpHeaderOS2v2 ? 64 : 40;
        WriteLE32(ih, uint32_t(ihSize));
        WriteLE32(ih + 4, uint32_t(width));
        WriteLE32(ih + 8, uint32_t(height));
        WriteLE16(ih + 12, 1);
        WriteLE32(ih + 16, compression);
        WriteLE32(ih + 24, uint32_t(int32_t(PXRound(params.DpiX / 2.54 * 100.0))));
        WriteLE32(ih + 28, uint32_t(int32_t(PXRound(params.DpiY / 2.54 * 100.0))));
        WriteLE32(ih + 32, bits <= 8 ? (1u << bits) : 0u);
        WriteLE32(ih + 36, 1u << (bits % 32));
    }
    out.Put(ih, size_t(ihSize));
    for (const TRGB& c : palette) {
        const uint8_t e[4] = {c.b, c.g, c.r, 0};
        out.Put(e, core ? 3 : 4);
    }
    const int64_t pixelStart = start + 14 + ihSize + int64_t(palette.size()) * (core ? 3 : 4);

    Progress prog{progress, 100.0 / height};
    std::vector<uint8_t> idx(static_cast<size_t>(width));
    std::vector<uint8_t> line(static_cast<size_t>(stride));
    std::vector<uint8_t> codes;
    codes.reserve(size_t(width) * 2 + 16);
    for (int32_t i = 0; i < height; ++i) {
        if (!prog.Step(i))
            break;
        const int32_t y = height - 1 - i;
        switch (bits) {
        case 1: {
            const uint8_t* r = oneBit.Bitmap->Scanline(y);
            const int64_t n = (int64_t(width) + 7) / 8;
            std::memcpy(line.data(), r, size_t(n));
            if (width & 7)
                line[size_t(n - 1)] &= uint8_t(0xFF00 >> (width & 7));
            std::memset(line.data() + n, 0, size_t(stride - n));
            out.Put(line.data(), size_t(stride));
            break;
        }
        case 4:
        case 8:
            indices.Row(y, idx.data());
            if (useRLE) {
                codes.clear();
                if (bits == 8)
                    BMPEncodeRLE8Row(idx.data(), width, codes);
                else
                    BMPEncodeRLE4Row(idx.data(), width, codes);
                out.Put(codes.data(), codes.size());
            } else if (bits == 8) {
                out.Put(idx.data(), size_t(width));
                out.Zeros(size_t(stride - width));
            } else {
                std::memset(line.data(), 0, size_t(stride));
                for (int32_t x = 0; x < width; ++x)
                    line[size_t(x >> 1)] |= uint8_t((x & 1) ? (idx[size_t(x)] & 15) : (idx[size_t(x)] << 4));
                out.Put(line.data(), size_t(stride));
            }
            break;
        case 24: {
            const int64_t n = int64_t(width) * 3;
            out.Put(rgb->Scanline(y), size_t(n));
            out.Zeros(size_t(stride - n));
            break;
        }
        case 32: {
            const uint8_t* r = rgb->Scanline(y);
            const uint8_t* a = alpha ? alpha->Scanline(y) : nullptr;
            const bool four = rgb->PixelFormat() == px32RGB;
            uint8_t* d = line.data();
            for (int32_t x = 0; x < width; ++x, d += 4) {
                const uint8_t* s = r + int64_t(x) * (four ? 4 : 3);
                d[0] = s[0];
                d[1] = s[1];
                d[2] = s[2];
                d[3] = a ? a[x] : (pixelAlpha ? s[3] : 255);
            }
            out.Put(line.data(), size_t(stride));
            break;
        }
        default:
            break;
        }
        if (!out.Ok())
            break;
    }
    if (useRLE && !progress.Aborted()) {
        const uint8_t eob[2] = {0, 1};
        out.Put(eob, 2);
    }
    out.Flush();
    if (!out.Ok()) {
        progress.Abort();
        return;
    }
    if (progress.Aborted())
        return;
    const int64_t end = stream.Position();
    if (end - start > int64_t(UINT32_MAX)) {
        progress.Abort();  // the size fields hold 32 bits
        return;
    }
    WriteLE32(fh + 2, uint32_t(end - start));
    WriteLE32(fh + 10, uint32_t(pixelStart - start));
    stream.SetPosition(start);
    bool ok = stream.Write(fh, 14) == 14;
    if (core) {
        uint8_t bc[2];
        WriteLE16(bc, uint16_t(bits));
        stream.SetPosition(start + 14 + 10);
        ok = ok && stream.Write(bc, 2) == 2;
    } else {
        uint8_t bc[2], is[4];
        WriteLE16(bc, uint16_t(bits));
        WriteLE32(is, uint32_t(end - pixelStart));
        stream.SetPosition(start + 14 + 14);
        ok = ok && stream.Write(bc, 2) == 2;
        stream.SetPosition(start + 14 + 20);
        ok = ok && stream.Write(is, 4) == 4;
    }
    stream.SetPosition(end);
    if (!ok)
        progress.Abort();
}

// ---------------------------------------------------------------------------------------------
// The I/O component's entry points.
namespace {
void LoadBMP(TStream& stream, TPXBitmap& bitmap, TIOParams& params, TProgressRecord& progress, bool paramsOnly)
{
    if (paramsOnly) {
        DecodeBMP(stream, bitmap, 0, !params.BmpUseAlpha, nullptr, false, true, progress, params);
        return;
    }
    TPXMask mask;
    DecodeBMP(stream, bitmap, 0, !params.BmpUseAlpha, &mask, false, false, progress, params);
    if (!mask.Empty() && mask.Width == bitmap.Width() && mask.Height == bitmap.Height()) {
        if (TPXBitmap* a = bitmap.AlphaChannel()) {
            for (int32_t y = 0; y < mask.Height; ++y)
                std::memcpy(a->Scanline(y), mask.Row(y), size_t(mask.Width));
        }
    }
}

void SaveBMP(TStream& stream, TPXBitmap& bitmap, TIOParams& params, TProgressRecord& progress)
{
    if (!stream.Sequential()) {
        EncodeBMP(stream, bitmap, params, params.BmpUseAlpha, progress);
        return;
    }
    // The headers are completed after the pixels, so a stream that cannot go back gets the file
    // assembled in memory first.
    TMemoryStream whole;
    EncodeBMP(whole, bitmap, params, params.BmpUseAlpha, progress);
    if (!progress.Aborted() && stream.Write(whole.Memory(), whole.Size()) != whole.Size())
        progress.Abort();
}

[[maybe_unused]] const bool bmpHandlers = PXSetFormatHandlers(pxftBMP, TPXFormatHandlers{&LoadBMP, &SaveBMP, nullptr, true});
}  // namespace

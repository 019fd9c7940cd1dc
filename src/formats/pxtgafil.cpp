#include "formats/pxtgafil.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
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

#if defined(__GNUC__) && defined(__x86_64__)
#include <immintrin.h>
#endif

// Decisions where the format leaves room:
// - 4-bit pixels (which the writer makes) are decoded two to a byte, high nibble first, through
//   the colour map, or as gray levels in gray images.
// - Run-length encoded 1-bit and 4-bit images are refused: the format does not say how their
//   packets count pixels, and guessing would give wrong pixels.
// - Right-to-left rows are mirrored at every depth, 1-bit and 16-bit ones included.
// - 16-bit pixels of a gray image (types 3 and 11) are a gray byte and an alpha byte; 16-bit
//   pixels of a colour-mapped image are map indices; in true-colour images they are 5-5-5.
// - Gray images are decoded as gray whether or not a colour map is present; a colour-mapped
//   image without a usable map, or with 24- or 32-bit "indices", is refused.
// - Extension fields absent from a file read as their defaults, never as a previous file's.
// - Writing: an 8-bit gray image takes each pixel's own gray level (not that of a quantized
//   colour); an image ID is cut to 254 characters so that it and its zero byte fit the one-byte
//   length; aspect ratio and gamma whose numerator would pass 65535 over 10000 are written over
//   1000, 100, 10 or 1 instead of losing their high bits.

namespace {

constexpr int64_t kHeaderSize = 18;
constexpr int64_t kFooterSize = 26;
constexpr int64_t kExtensionSize = 495;
constexpr char kSignature[] = "TRUEVISION-XFILE";
// Above this many bytes of bitmap, a file must hold a quarter of the pixel data its header
// promises (a 129th when run-length encoded: a packet gives at most 128 pixels), or the header is
// taken as corrupt before anything is allocated.
constexpr int64_t kBombThreshold = int64_t(64) << 20;

bool IsMappedType(uint8_t t) { return t == 1 || t == 9; }
bool IsGrayType(uint8_t t) { return t == 3 || t == 11; }
bool IsValidType(uint8_t t) { return (t >= 1 && t <= 3) || (t >= 9 && t <= 11); }
bool IsValidDepth(uint8_t d) { return d == 1 || d == 4 || d == 8 || d == 16 || d == 24 || d == 32; }
bool IsMapEntrySize(uint8_t s) { return s == 15 || s == 16 || s == 24 || s == 32; }

std::string FixedText(const uint8_t* p, size_t n)
{
    size_t len = 0;
    while (len < n && p[len] != 0)
        ++len;
    return std::string(reinterpret_cast<const char*>(p), len);
}

bool IsLeapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysInMonth(int y, int m)
{
    static const int days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && IsLeapYear(y) ? 29 : days[m - 1];
}

void ReadExtensionArea(const uint8_t* e, TIOParams& params)
{
    params.TgaAuthor = FixedText(e + 2, 41);
    const int month = ReadLE16(e + 367), day = ReadLE16(e + 369), year = ReadLE16(e + 371);
    const int hour = ReadLE16(e + 373), minute = ReadLE16(e + 375), second = ReadLE16(e + 377);
    if (month != 0 && day != 0 && year != 0 && year < 2500 && month <= 12 && day <= 31 && hour < 24 &&
        minute < 60 && second < 60 && day <= DaysInMonth(year, month))
        params.TgaDate = TPXDateTime{year, month, day, hour, minute, second};
    params.TgaJobName = FixedText(e + 379, 41);
    params.TgaBackground = TRGB{e[473], e[472], e[471]};
    const uint16_t an = ReadLE16(e + 474), ad = ReadLE16(e + 476);
    if (an != 0 && ad != 0)
        params.TgaAspectRatio = double(an) / ad;
    const uint16_t gn = ReadLE16(e + 478), gd = ReadLE16(e + 480);
    if (gn != 0 && gd != 0)
        params.TgaGamma = double(gn) / gd;
}

TRGB MapEntry(const uint8_t* p, int entryBytes, uint8_t& alpha)
{
    alpha = 255;
    if (entryBytes == 2) {
        const uint16_t v = ReadLE16(p);
        return TRGB{uint8_t((v & 31) * 8), uint8_t(((v >> 5) & 31) * 8), uint8_t(((v >> 10) & 31) * 8)};
    }
    if (entryBytes == 4)
        alpha = p[3];
    return TRGB{p[0], p[1], p[2]};
}

#if defined(__GNUC__) && defined(__x86_64__)
#define PX_TGA_PACKETS 1
// Whole packets of 3-byte pixels from d[p] on, into out from x: each packet of up to 16 pixels
// is three 16-byte stores, picked between the literal bytes and the run's repeated pixel without a
// branch. It stops where a packet would end past the row or where a store would leave it, and
// where the longest packet and its loads would pass the data (n bytes): the caller goes on there.
// Returns the new p.
__attribute__((target("sse4.1"))) int64_t DecodePackets3(const uint8_t* d, int64_t p, int64_t n, uint8_t* out,
                                                         int64_t rowBytes, int64_t& xRef)
{
    int64_t x = xRef;
    // Byte k of the run's 48 bytes is byte k % 3 of its pixel.
    const __m128i spread0 = _mm_setr_epi8(0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 1, 2, 0);
    const __m128i spread1 = _mm_setr_epi8(1, 2, 0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 1);
    const __m128i spread2 = _mm_setr_epi8(2, 0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 1, 2);
    // Run and raw packets take separate branches: after a run the next header's place is known
    // before its bytes are read (the branch is nearly always foreseen, as runs and raw stretches
    // take turns), so only raw packets wait for their header on the way to the next one.
    while (p + 1 + 3 * 128 + 16 <= n) {
        const uint8_t h = d[p];
        const int64_t bytes = 3 * int64_t((h & 127) + 1);
        if (x + std::max<int64_t>(bytes, 48) > rowBytes)
            break;
        const uint8_t* s = d + p + 1;
        uint8_t* o = out + x;
        x += bytes;
        if (h & 128) {
            const __m128i pixel = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
            const __m128i a = _mm_shuffle_epi8(pixel, spread0), b = _mm_shuffle_epi8(pixel, spread1),
                          c = _mm_shuffle_epi8(pixel, spread2);
            // 48 bytes a step (16 pixels), the last step ending on the packet's end; up to 16
            // pixels, one.
            for (int64_t k = 0;; k += 48) {
                const int64_t at = std::min(k, std::max<int64_t>(bytes - 48, 0));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(o + at), a);
                _mm_storeu_si128(reinterpret_cast<__m128i*>(o + at + 16), b);
                _mm_storeu_si128(reinterpret_cast<__m128i*>(o + at + 32), c);
                if (at >= bytes - 48)
                    break;
            }
            p += 4;
        } else {
            // 48 bytes a step, the last step ending on the packet's end; up to 16 pixels, one.
            for (int64_t k = 0;; k += 48) {
                const int64_t at = std::min(k, std::max<int64_t>(bytes - 48, 0));
                for (int j = 0; j < 3; ++j)
                    _mm_storeu_si128(reinterpret_cast<__m128i*>(o + at + 16 * j),
                                     _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + at + 16 * j)));
                if (at >= bytes - 48)
                    break;
            }
            p += 3 * int64_t(h) + 4;
        }
    }
    xRef = x;
    return p;
}

// The same with 64-byte vectors: packets of up to 42 pixels (nearly all) are two stores each,
// with no branch on their length; longer ones take more. Stores reach up to 128 bytes past the
// packet's start, within the row; near the row's end the steps above take over.
__attribute__((target("avx512f,avx512bw,avx512vbmi"))) int64_t DecodePackets3Wide(const uint8_t* d, int64_t p,
                                                                                 int64_t n, uint8_t* out,
                                                                                 int64_t rowBytes, int64_t& xRef)
{
    int64_t x = xRef;
    alignas(64) int8_t spread[3][64];  // byte k of a run's 64 bytes from place 0, 1 or 2 of a pixel on
    for (int j = 0; j < 3; ++j)
        for (int k = 0; k < 64; ++k)
            spread[j][k] = int8_t((j + k) % 3);
    const __m512i spread0 = _mm512_load_si512(spread[0]), spread1 = _mm512_load_si512(spread[1]),
                  spread2 = _mm512_load_si512(spread[2]);
    while (p + 1 + 3 * 128 + 64 <= n) {
        const uint8_t h = d[p];
        const int64_t bytes = 3 * int64_t((h & 127) + 1);
        if (x + std::max<int64_t>(bytes, 128) > rowBytes)
            break;
        const uint8_t* s = d + p + 1;
        uint8_t* o = out + x;
        x += bytes;
        if (h & 128) {
            const __m512i pixel = _mm512_loadu_si512(s);
            // The second 64 bytes start at place 1 of a pixel (64 = 3 x 21 + 1).
            _mm512_storeu_si512(o, _mm512_maskz_permutexvar_epi8(~uint64_t(0), spread0, pixel));
            _mm512_storeu_si512(o + 64, _mm512_maskz_permutexvar_epi8(~uint64_t(0), spread1, pixel));
            // Longer runs: 64 bytes a step, the last step ending on the packet's end.
            for (int64_t k = 128; k < bytes; k += 64) {
                const int64_t at = std::min(k, bytes - 64);
                const int phase = int(at % 3);
                const __m512i spread = phase == 0 ? spread0 : phase == 1 ? spread1 : spread2;
                _mm512_storeu_si512(o + at, _mm512_maskz_permutexvar_epi8(~uint64_t(0), spread, pixel));
            }
            p += 4;
        } else {
            _mm512_storeu_si512(o, _mm512_loadu_si512(s));
            _mm512_storeu_si512(o + 64, _mm512_loadu_si512(s + 64));
            for (int64_t k = 128; k < bytes; k += 64) {
                const int64_t at = std::min(k, bytes - 64);
                _mm512_storeu_si512(o + at, _mm512_loadu_si512(s + at));
            }
            p += 3 * int64_t(h) + 4;
        }
    }
    xRef = x;
    return p;
}

bool HasWidePacketKernel()
{
    static const bool has = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                            __builtin_cpu_supports("avx512vbmi");
    return has && PXVectorsAllowed(512);
}

bool HasPacketKernel()
{
    static const bool has = __builtin_cpu_supports("sse4.1");
    return has && PXVectorsAllowed(128);
}
#endif

// Fills rows of raw pixels from the file's data; run-length packets may go on into the next row.
class RowReader {
public:
    RowReader(TPXInputWindow& window, bool rle, int32_t pixelBytes) : w_(window), rle_(rle), pb_(pixelBytes) {}
    // Fills rowBytes bytes (pixels of pixelBytes each when run-length encoded); false when the
    // data ended first (the rest is 0).
    bool Fill(uint8_t* out, int64_t rowBytes)
    {
        int64_t x = 0;
        if (!rle_) {
            x = w_.CopyTo(out, rowBytes);
        } else {
            // A pixel takes at most its bytes and a packet header.
            w_.Feed(
                2 * rowBytes + 8, [&](const uint8_t* d, int64_t n) { return Decode(d, n, out, rowBytes, x); },
                [&] { return x >= rowBytes; });
        }
        if (x < rowBytes) {
            std::memset(out + x, 0, size_t(rowBytes - x));
            return false;
        }
        return true;
    }

private:
    // Decodes packets from d (n bytes) into out from x up to rowBytes; returns the data bytes
    // used. A run header is taken only with its pixel.
    int64_t Decode(const uint8_t* d, int64_t n, uint8_t* out, int64_t rowBytes, int64_t& x)
    {
        switch (pb_) {
        case 1: return Decode<1>(d, n, out, rowBytes, x);
        case 2: return Decode<2>(d, n, out, rowBytes, x);
        case 3: return Decode<3>(d, n, out, rowBytes, x);
        default: return Decode<4>(d, n, out, rowBytes, x);
        }
    }
    // The pixel size is a constant here, so that the divisions and copies below are cheap.
    template <int PB>
    int64_t Decode(const uint8_t* d, int64_t n, uint8_t* out, int64_t rowBytes, int64_t& x)
    {
        int64_t p = 0;
        while (x < rowBytes) {
            if (left_ == 0) {
#ifdef PX_TGA_PACKETS
                if (PB == 3 && HasPacketKernel()) {
                    if (HasWidePacketKernel())
                        p = DecodePackets3Wide(d, p, n, out, rowBytes, x);
                    p = DecodePackets3(d, p, n, out, rowBytes, x);
                    if (x >= rowBytes)
                        break;
                }
#endif
                if (p >= n)
                    break;
                const uint8_t h = d[p];
                const bool run = (h & 128) != 0;
                if (run && p + 1 + PB > n)
                    break;
                ++p;
                left_ = (h & 127) + 1;
                run_ = run;
                if (run_) {
                    std::memcpy(value_, d + p, PB);
                    p += PB;
                }
            }
            const int64_t k = std::min<int64_t>(left_, (rowBytes - x) / PB);
            if (run_) {
                if (PB == 3 && x + 3 * k + 1 <= rowBytes) {
                    // Four bytes a pixel, each store's last byte overwritten by the next pixel.
                    uint32_t v;
                    std::memcpy(&v, value_, 4);
                    for (int64_t i = 0; i < k; ++i, x += 3)
                        std::memcpy(out + x, &v, 4);
                } else {
                    for (int64_t i = 0; i < k; ++i, x += PB)
                        std::memcpy(out + x, value_, PB);
                }
                left_ -= int32_t(k);
            } else {
                const int64_t m = std::min<int64_t>(k, (n - p) / PB);
                // Whole vectors while both the data and the row go on 16 bytes past the packet.
                if (x + m * PB + 16 <= rowBytes && p + m * PB + 16 <= n)
                    PXCopyOverrun(out + x, d + p, m * PB);
                else
                    std::memcpy(out + x, d + p, size_t(m * PB));
                p += m * PB;
                x += m * PB;
                left_ -= int32_t(m);
                if (m < k)
                    break;
            }
        }
        return p;
    }

    TPXInputWindow& w_;
    bool rle_;
    int32_t pb_;
    int32_t left_ = 0;
    bool run_ = false;
    uint8_t value_[4] = {};
};

void MirrorRow(uint8_t* row, uint8_t* alpha, int32_t width, bool oneBit)
{
    if (oneBit) {
        std::vector<uint8_t> copy(row, row + (width + 7) / 8);
        std::memset(row, 0, copy.size());
        for (int32_t x = 0; x < width; ++x) {
            const int32_t s = width - 1 - x;
            if (copy[size_t(s >> 3)] & (0x80 >> (s & 7)))
                row[x >> 3] |= uint8_t(0x80 >> (x & 7));
        }
        return;
    }
    for (int32_t a = 0, b = width - 1; a < b; ++a, --b) {
        uint8_t t[3];
        std::memcpy(t, row + 3 * int64_t(a), 3);
        std::memcpy(row + 3 * int64_t(a), row + 3 * int64_t(b), 3);
        std::memcpy(row + 3 * int64_t(b), t, 3);
        if (alpha)
            std::swap(alpha[a], alpha[b]);
    }
}

}  // namespace

// Why a header describes an image this reader does not decode; "" when it can be decoded.
static std::string TGAUnsupportedReason(const uint8_t h[18])
{
    const uint8_t type = h[2], depth = h[16];
    if (!IsValidType(type))
        return "image type " + std::to_string(type) + " is not a TGA image type";
    if (!IsValidDepth(depth))
        return std::to_string(depth) + "-bit pixels are not supported (1, 4, 8, 16, 24 or 32 bits)";
    if (type >= 9 && (depth == 1 || depth == 4))
        return "run-length encoded " + std::to_string(depth) + "-bit images are not supported";
    if (IsMappedType(type) && (h[1] != 1 || !IsMapEntrySize(h[7])))
        return "the colour-mapped image has no usable colour map";
    if (IsMappedType(type) && depth > 16)
        return std::to_string(depth) + "-bit colour map indices are not supported";
    return std::string();
}

void DecodeTGA(TStream& stream, TPXBitmap& bitmap, TIOParams& params, bool ignoreAlpha, TPXMask* alphaMask,
               bool paramsOnly, TProgressRecord& progress)
{
    try {
        const int64_t start = stream.Position();
        const int64_t total = std::max<int64_t>(stream.Size() - start, 0);
        params.TgaAuthor.clear();
        params.TgaJobName.clear();
        params.TgaDate = TPXDateTime::Today();
        params.TgaBackground = TRGB{};
        params.TgaAspectRatio = 1.0;
        params.TgaGamma = 2.2;
        if (total >= kHeaderSize + kFooterSize) {
            uint8_t footer[kFooterSize];
            stream.SetPosition(start + total - kFooterSize);
            if (stream.Read(footer, kFooterSize) == kFooterSize && std::memcmp(footer + 8, kSignature, 16) == 0 &&
                footer[24] == '.') {
                const int64_t ext = ReadLE32(footer);
                if (ext >= kHeaderSize && ext + kExtensionSize <= total) {
                    uint8_t area[kExtensionSize];
                    stream.SetPosition(start + ext);
                    if (stream.Read(area, kExtensionSize) == kExtensionSize)
                        ReadExtensionArea(area, params);
                }
            }
        }

        uint8_t h[kHeaderSize];
        stream.SetPosition(start);
        if (stream.Read(h, kHeaderSize) != kHeaderSize) {
            progress.Fail("damaged TGA file: the header is cut off");
            return;
        }
        const uint8_t type = h[2], depth = h[16], descriptor = h[17];
        params.TgaXPos = ReadLE16(h + 8);
        params.TgaYPos = ReadLE16(h + 10);
        if (!IsValidType(type) || !IsValidDepth(depth)) {
            progress.Fail("unsupported TGA file: " + TGAUnsupportedReason(h));
            return;
        }
        {
            std::vector<uint8_t> id(h[0]);
            if (stream.Read(id.data(), int64_t(id.size())) != int64_t(id.size())) {
                progress.Fail("damaged TGA file: the image ID is cut off");
                return;
            }
            if (!id.empty() && id.back() == 0)
                id.pop_back();
            params.TgaImageId.assign(id.begin(), id.end());
        }

        // The colour map: entries from the first-entry index on; indices outside it are black.
        const bool mapPresent = h[1] == 1;
        const int32_t first = ReadLE16(h + 3), mapLength = ReadLE16(h + 5);
        const uint8_t entrySize = h[7];
        const bool mapUsable = mapPresent && IsMapEntrySize(entrySize);
        std::vector<TRGB> palette;
        std::vector<uint8_t> paletteAlpha;
        bool mapAlpha = false;
        params.TgaGrayLevel = false;
        if (mapPresent) {
            const int entryBytes = (entrySize + 7) / 8;
            const int64_t mapBytes = int64_t(mapLength) * entryBytes;
            std::vector<uint8_t> map(static_cast<size_t>(mapBytes));
            if (stream.Read(map.data(), mapBytes) != mapBytes) {
                progress.Fail("damaged TGA file: the colour map is cut off");
                return;
            }
            if (mapUsable) {
                palette.assign(size_t(std::max(first + mapLength, 256)), TRGB{});
                paletteAlpha.assign(palette.size(), 255);
                for (int32_t i = 0; i < mapLength; ++i)
                    palette[size_t(first + i)] = MapEntry(map.data() + int64_t(i) * entryBytes, entryBytes,
                                                          paletteAlpha[size_t(first + i)]);
                mapAlpha = entrySize == 32;
                if (mapLength > 0)
                    params.SetColorMap(mapLength, palette.data());
                else
                    params.FreeColorMap();
            } else {
                params.FreeColorMap();
            }
        } else if (depth == 8) {
            std::vector<TRGB> gray(256);
            for (int i = 0; i < 256; ++i)
                gray[size_t(i)] = TRGB{uint8_t(i), uint8_t(i), uint8_t(i)};
            params.SetColorMap(256, gray.data());
            params.TgaGrayLevel = true;
        } else if (depth == 1) {
            const TRGB bw[2] = {TRGB{0, 0, 0}, TRGB{255, 255, 255}};
            params.SetColorMap(2, bw);
        } else {
            params.FreeColorMap();
        }
        if (IsGrayType(type) && depth == 8)
            params.TgaGrayLevel = true;

        const int32_t width = ReadLE16(h + 12), height = ReadLE16(h + 14);
        const bool grayAlpha = IsGrayType(type) && depth == 16;
        params.TgaCompressed = type >= 9;
        params.Width = params.StoredWidth = width;
        params.Height = params.StoredHeight = height;
        switch (depth) {
        case 1: params.BitsPerSample = 1; params.SamplesPerPixel = 1; break;
        case 4: params.BitsPerSample = 4; params.SamplesPerPixel = 1; break;
        case 8: params.BitsPerSample = 8; params.SamplesPerPixel = 1; break;
        case 16:
            params.BitsPerSample = grayAlpha ? 8 : 5;
            params.SamplesPerPixel = grayAlpha ? 2 : 3;
            break;
        case 24: params.BitsPerSample = 8; params.SamplesPerPixel = 3; break;
        default: params.BitsPerSample = 8; params.SamplesPerPixel = 4; break;
        }
        const auto& settings = PXGlobalSettings();
        params.DpiX = settings.DefaultDpiX;
        params.DpiY = settings.DefaultDpiY;
        params.SetImageCount(1);
        if (paramsOnly)
            return;

        if (!TGAUnsupportedReason(h).empty()) {
            progress.Fail("unsupported TGA file: " + TGAUnsupportedReason(h));
            return;
        }
        if (width <= 0 || height <= 0) {
            progress.Fail("damaged TGA file: the image is " + std::to_string(width) + " x " + std::to_string(height));
            return;
        }
        // Pixels up to 8 bits that are not gray go through the map (or a gray ramp without one).
        const bool indexed = IsMappedType(type) || (depth <= 8 && depth > 1 && !IsGrayType(type));
        const bool useMap = indexed && mapUsable;
        if (!useMap) {
            const int levels = depth == 4 ? 16 : 256;
            palette.assign(256, TRGB{});
            paletteAlpha.assign(256, 255);
            for (int i = 0; i < levels; ++i) {
                const auto v = uint8_t(i * 255 / (levels - 1));
                palette[size_t(i)] = TRGB{v, v, v};
            }
            mapAlpha = false;
        } else if (depth == 16 && palette.size() < 65536) {
            palette.resize(65536, TRGB{});
            paletteAlpha.resize(65536, 255);
        }

        const bool wantAlpha = !ignoreAlpha && alphaMask && (depth == 32 || grayAlpha || (useMap && mapAlpha));
        const TPXPixelFormat format = depth == 1 ? px1g : px24RGB;
        const int32_t pixelBytes = std::max(depth / 8, 1);
        const int64_t rowBytes = (int64_t(width) * depth + 7) / 8;
        const int64_t dataStart = stream.Position();
        const int64_t dataSize = std::max<int64_t>(start + total - dataStart, 0);
        {
            const auto bitmapBytes = CheckedMul(PXRowLength(width, PixelFormatBits(format), 32), height);
            const auto fileBytes = CheckedMul(rowBytes, height);
            if (!bitmapBytes || !fileBytes) {
                progress.Abort();
                return;
            }
            const int64_t least = type >= 9 ? *fileBytes / 129 : *fileBytes / 4;
            if (*bitmapBytes > kBombThreshold && dataSize < least) {
                progress.Fail("damaged TGA file: the header promises far more pixels than the file holds");
                return;
            }
        }
        const bool topDown = (descriptor & 0x20) != 0;
        const bool rightToLeft = (descriptor & 0x10) != 0;
        // Uncompressed 24-bit rows are already bitmap rows: they are read in place.
        const bool direct = type < 9 && depth == 24 && !rightToLeft;
        if (!bitmap.Allocate(width, height, format) || (wantAlpha && !alphaMask->Allocate(width, height, 255))) {
            progress.Fail("out of memory for a " + std::to_string(width) + " x " + std::to_string(height) + " image");
            return;
        }
        if (alphaMask && !wantAlpha)
            *alphaMask = TPXMask();

        TPXInputWindow window(stream, direct ? 0 : dataSize);
        RowReader reader(window, type >= 9, pixelBytes);
        std::vector<uint8_t> raw(static_cast<size_t>(rowBytes));
        const int64_t rowLen = bitmap.RowLen();
        // Run-length coded 24-bit rows of a large image are decoded into a row that stays in the
        // caches and then sent to memory past them: the packets' overlapping stores would
        // otherwise read every line of the image into the caches first.
        const bool farImage = rowLen * height >= kPXBypassCacheBytes;
        int last = -1;
        int32_t done = 0;
        bool truncated = false;
        for (int32_t i = 0; i < height; ++i) {
            const int32_t y = topDown ? i : height - 1 - i;
            uint8_t* dst = bitmap.Scanline(y);
            if (direct) {
                const int64_t n = std::max<int64_t>(stream.Read(dst, rowBytes), 0);
                truncated = n < rowBytes;
                if (truncated)
                    std::memset(dst + n, 0, size_t(rowBytes - n));
                ++done;
                if (truncated || !PXProgressStep(progress, int(int64_t(done) * 100 / height), last))
                    break;
                continue;
            }
            // 24-bit pixels are bitmap pixels: they are decoded in place.
            truncated = !reader.Fill(depth == 24 && !farImage ? dst : raw.data(), rowBytes);
            uint8_t* a = wantAlpha ? alphaMask->Row(y) : nullptr;
            const uint8_t* s = raw.data();
            switch (depth) {
            case 1: {
                std::memcpy(dst, s, size_t(rowBytes));
                if (width & 7)
                    dst[rowBytes - 1] &= uint8_t(0xFF00 >> (width & 7));
                std::memset(dst + rowBytes, 0, size_t(rowLen - rowBytes));
                break;
            }
            case 4:
                for (int32_t x = 0; x < width; ++x) {
                    const uint8_t v = s[x >> 1];
                    const uint8_t index = (x & 1) ? (v & 15) : (v >> 4);
                    std::memcpy(dst + 3 * int64_t(x), &palette[index], 3);
                    if (a)
                        a[x] = paletteAlpha[index];
                }
                break;
            case 8:
                for (int32_t x = 0; x < width; ++x) {
                    std::memcpy(dst + 3 * int64_t(x), &palette[s[x]], 3);
                    if (a)
                        a[x] = paletteAlpha[s[x]];
                }
                break;
            case 16:
                for (int32_t x = 0; x < width; ++x) {
                    const uint8_t* p = s + 2 * int64_t(x);
                    uint8_t* o = dst + 3 * int64_t(x);
                    if (grayAlpha) {
                        o[0] = o[1] = o[2] = p[0];
                        if (a)
                            a[x] = p[1];
                    } else if (useMap) {
                        const uint16_t v = ReadLE16(p);
                        std::memcpy(o, &palette[v], 3);
                        if (a)
                            a[x] = paletteAlpha[v];
                    } else {
                        const uint16_t v = ReadLE16(p);
                        o[0] = uint8_t(v * 8);
                        o[1] = uint8_t(((v >> 5) & 31) * 8);
                        o[2] = uint8_t(((v >> 10) & 31) * 8);
                    }
                }
                break;
            case 24:
                if (farImage)
                    PXCopyBypassCache(dst, s, rowBytes);
                break;
            default:
                for (int32_t x = 0; x < width; ++x) {
                    std::memcpy(dst + 3 * int64_t(x), s + 4 * int64_t(x), 3);
                    if (a)
                        a[x] = s[4 * int64_t(x) + 3];
                }
                break;
            }
            if (rightToLeft)
                MirrorRow(dst, a, width, depth == 1);
            ++done;
            if (truncated || !PXProgressStep(progress, int(int64_t(done) * 100 / height), last))
                break;
        }
        if (!direct)
            stream.SetPosition(dataStart + dataSize);
        for (int32_t i = done; i < height; ++i)
            std::memset(bitmap.Scanline(topDown ? i : height - 1 - i), 0, size_t(rowLen));
        if (truncated)
            progress.Fail("damaged TGA file: the pixel data ends in row " + std::to_string(done - 1));
        if (wantAlpha && alphaMask->IsFull())
            *alphaMask = TPXMask();
    } catch (...) {
        if (alphaMask && alphaMask->IsFull())
            *alphaMask = TPXMask();
        progress.Abort();
    }
}

// ---------------------------------------------------------------------------------------------
namespace {
// The packets of one row, for pixels of N bytes (a constant, so that comparing two pixels is a
// few instructions), written at o, which has room for RLERowRoom(count, N) bytes (three whole
// vectors more than the longest packets); returns the end of what was written.
constexpr size_t RLERowRoom(int32_t count, int32_t n) { return size_t(std::max(count, 0)) * size_t(n + 1) + 1 + 48; }

template <int N>
uint8_t* EncodeRLERow(const uint8_t* px, int32_t count, uint8_t* o)
{
    const auto same = [px](int32_t a, int32_t b) {
        for (int k = 0; k < N; ++k)
            if (px[int64_t(a) * N + k] != px[int64_t(b) * N + k])
                return false;
        return true;
    };
    int32_t i = 0, pending = 0;
    const auto flush = [&](int32_t to) {
        while (pending < to) {
            const int32_t n = std::min(to - pending, 128);
            *o++ = uint8_t(n - 1);
            std::memcpy(o, px + int64_t(pending) * N, size_t(n) * N);
            o += int64_t(n) * N;
            pending += n;
        }
    };
    while (i < count) {
        if (i + 1 < count && same(i, i + 1)) {
            flush(i);
            int32_t j = i + 1;
            while (j < count && j - i < 128 && same(i, j))
                ++j;
            *o++ = uint8_t(128 + (j - i - 1));
            std::memcpy(o, px + int64_t(i) * N, N);
            o += N;
            i = pending = j;
        } else {
            ++i;
        }
    }
    flush(count);
    return o;
}

#if defined(__GNUC__) && defined(__x86_64__)
#define PX_SAME_PIXEL_WORDS 1
// The bits "pixel i equals pixel i + 1" of whole 64-pixel words, four pixels a step: each 3-byte
// pixel is spread to 32 bits and compared with the next one's. Returns the pixels done (a
// multiple of 64); the loads stop short of the row's end.
__attribute__((target("ssse3"))) int32_t SamePixelWords(const uint8_t* px, int32_t count, uint64_t* same)
{
    const __m128i spread = _mm_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1);
    int32_t i = 0;
    for (; i + 68 <= count; i += 64) {
        uint64_t word = 0;
        for (int k = 0; k < 64; k += 4) {
            const uint8_t* p = px + 3 * int64_t(i + k);
            const __m128i a = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), spread);
            const __m128i b = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 3)), spread);
            word |= uint64_t(unsigned(_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(a, b))))) << k;
        }
        same[size_t(i) / 64] = word;
    }
    return i;
}

// The same with 8 pixels a step: each 128-bit half spreads four pixels.
__attribute__((target("avx2"))) int32_t SamePixelWords256(const uint8_t* px, int32_t count, uint64_t* same)
{
    const __m256i spread = _mm256_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1, 0, 1, 2, -1, 3, 4,
                                            5, -1, 6, 7, 8, -1, 9, 10, 11, -1);
    int32_t i = 0;
    for (; i + 68 <= count; i += 64) {
        uint64_t word = 0;
        for (int k = 0; k < 64; k += 8) {
            const uint8_t* p = px + 3 * int64_t(i + k);
            __m256i v[2];
            for (int j = 0; j < 2; ++j)
                v[j] = _mm256_inserti128_si256(
                    _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 3 * j))),
                    _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 3 * j + 12)), 1);
            const __m256i a = _mm256_shuffle_epi8(v[0], spread);
            const __m256i b = _mm256_shuffle_epi8(v[1], spread);
            word |= uint64_t(unsigned(_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpeq_epi32(a, b))))) << k;
        }
        same[size_t(i) / 64] = word;
    }
    return i;
}

// 21 pixels a step: bytes equal to the byte 3 on, kept where all three bytes of a pixel are.
__attribute__((target("avx512f,avx512bw,bmi2"))) int32_t SamePixelWords512(const uint8_t* px, int32_t count,
                                                                         uint64_t* same)
{
    constexpr uint64_t kPixelStarts = 0x1249249249249249u;  // bits 0, 3, ... 60
    int32_t i = 0;
    for (; i + 87 <= count; i += 64) {
        uint64_t word = 0;
        for (int k = 0; k < 64; k += 21) {
            const uint8_t* p = px + 3 * int64_t(i + k);
            const uint64_t eq = _mm512_cmpeq_epi8_mask(_mm512_loadu_si512(p), _mm512_loadu_si512(p + 3));
            word |= _pext_u64(eq & (eq >> 1) & (eq >> 2), kPixelStarts) << k;
        }
        same[size_t(i) / 64] = word;
    }
    return i;
}

enum SameWordsLevel { kSamePlain, kSame128, kSame256, kSame512 };

SameWordsLevel SamePixelWordsLevel()
{
    static const SameWordsLevel level = __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("bmi2") ? kSame512
                                        : __builtin_cpu_supports("avx2")    ? kSame256
                                        : __builtin_cpu_supports("ssse3") ? kSame128
                                                                          : kSamePlain;
    return level;
}
#endif

// The same packets for 3-byte pixels, from a bit per pixel that says whether the next pixel
// equals it: literal stretches and runs are then found a word at a time.
uint8_t* EncodeRLERow3(const uint8_t* px, int32_t count, uint8_t* o)
{
    if (count <= 0)
        return o;
    // same[i] for i < count - 1, then zeros: the windows below read up to two words past the
    // one that holds the last bit.
    const size_t words = size_t(count) / 64 + 3;
    std::vector<uint64_t> same(words, 0);
    int32_t i = 0;
#ifdef PX_SAME_PIXEL_WORDS
    if (SamePixelWordsLevel() == kSame512 && PXVectorsAllowed(512))
        i = SamePixelWords512(px, count, same.data());
    else if (SamePixelWordsLevel() >= kSame256 && PXVectorsAllowed(256))
        i = SamePixelWords256(px, count, same.data());
    else if (SamePixelWordsLevel() >= kSame128 && PXVectorsAllowed(128))
        i = SamePixelWords(px, count, same.data());
#endif
    uint64_t word = 0;
    for (; i + 3 <= count; ++i) {
        // Pixels i and i + 1 (bytes 3i .. 3i + 5) in two overlapping 4-byte loads.
        uint32_t a, b;
        std::memcpy(&a, px + 3 * int64_t(i), 4);
        std::memcpy(&b, px + 3 * int64_t(i) + 3, 4);
        word |= uint64_t(((a ^ b) & 0x00FFFFFFu) == 0) << (i & 63);
        if ((i & 63) == 63) {
            same[size_t(i) / 64] = word;
            word = 0;
        }
    }
    for (; i + 1 < count; ++i) {
        const uint8_t* p = px + 3 * int64_t(i);
        word |= uint64_t(p[0] == p[3] && p[1] == p[4] && p[2] == p[5]) << (i & 63);
        if ((i & 63) == 63) {
            same[size_t(i) / 64] = word;
            word = 0;
        }
    }
    same[size_t(i) / 64] = word;
    const int64_t rowBytes = 3 * int64_t(count);
    const auto literal = [&](int32_t from, int32_t to) {
        const int32_t count = to - from;
        if (count <= 16 && 3 * int64_t(from) + 48 <= rowBytes) {
            // Most stretches are short: three whole vectors, and the header stored even for an
            // empty stretch and kept only for a real one, without a branch on the length.
            *o = uint8_t(count - 1);
            for (int k = 0; k < 48; k += 16)
                std::memcpy(o + 1 + k, px + 3 * int64_t(from) + k, 16);
            o += (count > 0) + 3 * int64_t(count);
            return;
        }
        while (from < to) {
            const int32_t n = std::min(to - from, 128);
            *o++ = uint8_t(n - 1);
            // Whole vectors while the row has 16 bytes past the packet; o always has them.
            if (3 * int64_t(from + n) + 16 <= rowBytes)
                PXCopyOverrun(o, px + 3 * int64_t(from), 3 * int64_t(n));
            else
                std::memcpy(o, px + 3 * int64_t(from), size_t(n) * 3);
            o += 3 * int64_t(n);
            from += n;
        }
    };
    // A run starts at a pixel equal to the next one and not to the one before; the pixels
    // between runs are literal.
    int32_t pending = 0;
    for (int32_t w = 0; 64 * w < count - 1; ++w) {
        const uint64_t sameAsBefore = (same[size_t(w)] << 1) | (w > 0 ? same[size_t(w) - 1] >> 63 : 0);
        for (uint64_t m = same[size_t(w)] & ~sameAsBefore; m; m &= m - 1) {
            const int32_t c = 64 * w + std::countr_zero(m);
            literal(pending, c);
            // Pixels equal to pixel c follow while their bits are set.
            const int sh = c & 63;
            int32_t n = std::countr_one((same[size_t(w)] >> sh) | ((same[size_t(w) + 1] << 1) << (63 - sh))) + 1;
            if (n > 64) {
                while ((same[size_t(c + n - 1) / 64] >> ((c + n - 1) & 63)) & 1)
                    ++n;
            }
            // Packets of 128 pixels at most; a single pixel left over starts the next literal.
            int32_t at = c;
            while (n >= 2) {
                const int32_t k = std::min(n, 128);
                *o++ = uint8_t(128 + k - 1);
                std::memcpy(o, px + 3 * int64_t(at), 3);
                o += 3;
                at += k;
                n -= k;
            }
            pending = at;
        }
    }
    literal(pending, count);
    return o;
}

uint8_t* EncodeRLERow(const uint8_t* px, int32_t count, int32_t pixelBytes, uint8_t* o)
{
    switch (pixelBytes) {
    case 1: return EncodeRLERow<1>(px, count, o);
    case 2: return EncodeRLERow<2>(px, count, o);
    case 3: return EncodeRLERow3(px, count, o);
    default: return EncodeRLERow<4>(px, count, o);
    }
}
}  // namespace

void TGAEncodeRLERow(const uint8_t* px, int32_t count, int32_t pixelBytes, std::vector<uint8_t>& out)
{
    const size_t base = out.size();
    out.resize(base + RLERowRoom(count, std::clamp(pixelBytes, 1, 4)));
    uint8_t* o = EncodeRLERow(px, count, pixelBytes, out.data() + base);
    out.resize(size_t(o - out.data()));
}

namespace {
// A ratio as a 16-bit numerator over 10000, or over a smaller power of ten when the numerator
// would not fit; 0 over 0 (not given) for values that have no such form.
void WriteRatio(uint8_t* p, double value)
{
    uint16_t num = 0, den = 0;
    if (std::isfinite(value) && value > 0) {
        for (int32_t d = 10000; d >= 1; d /= 10) {
            const double n = std::trunc(value * d);
            if (n <= 65535) {
                num = uint16_t(n);
                den = uint16_t(d);
                break;
            }
        }
    }
    WriteLE16(p, num);
    WriteLE16(p + 2, den);
}

void PutText(uint8_t* p, const std::string& s, size_t room)
{
    std::memcpy(p, s.data(), std::min(s.size(), room - 1));
}
}  // namespace

void EncodeTGA(TStream& stream, TPXBitmap& bitmap, TIOParams& params, const TPXMask* alphaMask,
               TProgressRecord& progress)
{
    const int32_t width = bitmap.Width(), height = bitmap.Height();
    const TPXPixelFormat format = bitmap.PixelFormat();
    if ((format != px24RGB && format != px1g) || width <= 0 || height <= 0 || width > 65535 || height > 65535) {
        // The header holds 16-bit sizes; other pixel formats are converted by the caller.
        progress.Fail(format != px24RGB && format != px1g ? "the TGA writer takes 24-bit or 1-bit pixels"
                                                          : "TGA files hold at most 65535 x 65535 pixels");
        return;
    }
    const bool alpha = alphaMask && alphaMask->Width == width && alphaMask->Height == height;
    int32_t depth;
    if (params.SamplesPerPixel == 1 && params.BitsPerSample == 1)
        depth = 1;
    else if (params.SamplesPerPixel == 1 && params.BitsPerSample == 4)
        depth = 4;
    else if (params.SamplesPerPixel == 1 && params.BitsPerSample == 8)
        depth = 8;
    else
        depth = alpha ? 32 : 24;
    if (depth == 1 || depth == 4 || depth == 32)
        params.TgaCompressed = false;
    const bool gray = depth == 8 && params.TgaGrayLevel;
    const bool rle = params.TgaCompressed && (depth == 8 || depth == 24);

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
    } else {
        if (format != px24RGB) {
            rgbCopy = PXRGBCopy(bitmap);
            if (!rgbCopy) {
                progress.Abort();
                return;
            }
            rgb = rgbCopy.get();
        }
        if ((depth == 4 || depth == 8) && !gray) {
            palette.assign(depth == 4 ? 16 : 256, TRGB{});
            quantizer = std::make_unique<TPXQuantizer>(rgb, int32_t(palette.size()), 255, palette.data());
            params.SetColorMap(int32_t(palette.size()), palette.data());
        }
    }

    const std::string id = params.TgaImageId.substr(0, 254);
    uint8_t head[kHeaderSize] = {};
    head[0] = uint8_t(id.size() + 1);
    head[1] = palette.empty() ? 0 : 1;
    if (depth == 1 || gray)
        head[2] = rle ? 11 : 3;
    else if (!palette.empty())
        head[2] = rle ? 9 : 1;
    else
        head[2] = rle ? 10 : 2;
    WriteLE16(head + 5, uint16_t(palette.size()));
    head[7] = palette.empty() ? 0 : 24;
    WriteLE16(head + 8, uint16_t(params.TgaXPos));
    WriteLE16(head + 10, uint16_t(params.TgaYPos));
    WriteLE16(head + 12, uint16_t(width));
    WriteLE16(head + 14, uint16_t(height));
    head[16] = uint8_t(depth);
    head[17] = depth == 32 ? 0x28 : 0x20;

    const int64_t start = stream.Position();
    TPXOutputBuffer out(stream);
    out.Put(head, sizeof head);
    out.Put(id.data(), id.size());
    out.Zeros(1);
    for (const TRGB& c : palette)
        out.Put(&c, 3);

    const int64_t rowBytes = (int64_t(width) * depth + 7) / 8;
    std::vector<uint8_t> row(static_cast<size_t>(rowBytes));
    std::vector<uint8_t> indices(static_cast<size_t>(width));
    // Uncompressed 24-bit rows of a bitmap in memory go to the file straight from the bitmap, many
    // rows to a system call, not through the output buffer. Rows of a file-held or virtual bitmap
    // are valid only until the next is asked for: those are copied row by row.
    const bool rowsStay = depth == 24 && !rle && rgb->Location() != pxFile && !rgb->IsVirtual();
    int last = -1;
    for (int32_t y = 0; y < height; ++y) {
        if (!PXProgressStep(progress, int(int64_t(y) * 100 / height), last))
            break;
        const uint8_t* data = row.data();
        switch (depth) {
        case 1:
            std::memcpy(row.data(), oneBit.Bitmap->Scanline(y), size_t(rowBytes));
            if (width & 7)
                row[size_t(rowBytes - 1)] &= uint8_t(0xFF00 >> (width & 7));
            break;
        case 4:
            quantizer->MapRow(reinterpret_cast<const TRGB*>(rgb->Scanline(y)), indices.data(), width);
            std::fill(row.begin(), row.end(), 0);
            for (int32_t x = 0; x < width; ++x)
                row[size_t(x >> 1)] |= uint8_t((x & 1) ? (indices[size_t(x)] & 15) : (indices[size_t(x)] << 4));
            break;
        case 8:
            if (gray) {
                const uint8_t* s = rgb->Scanline(y);
                for (int32_t x = 0; x < width; ++x, s += 3)
                    row[size_t(x)] = uint8_t(GrayOf(s[2], s[1], s[0]));
            } else {
                quantizer->MapRow(reinterpret_cast<const TRGB*>(rgb->Scanline(y)), row.data(), width);
            }
            break;
        case 24:
            data = rgb->Scanline(y);
            break;
        default: {
            const uint8_t* s = rgb->Scanline(y);
            const uint8_t* a = alphaMask->Row(y);
            uint8_t* d = row.data();
            for (int32_t x = 0; x < width; ++x, s += 3, d += 4) {
                d[0] = s[0];
                d[1] = s[1];
                d[2] = s[2];
                d[3] = a[x];
            }
            break;
        }
        }
        if (rle) {
            uint8_t* codes = out.Reserve(RLERowRoom(width, depth / 8));
            out.Commit(size_t(EncodeRLERow(data, width, depth / 8, codes) - codes));
        } else if (rowsStay) {
            out.PutInPlace(data, size_t(rowBytes));
        } else {
            out.Put(data, size_t(rowBytes));
        }
        if (!out.Ok())
            break;
    }
    if (progress.Aborted() || !out.Ok()) {
        out.Flush();
        progress.Abort();
        return;
    }

    // The extension area and the footer that points to it.
    out.Flush();
    const int64_t extension = stream.Position() - start;
    if (extension > int64_t(UINT32_MAX)) {
        progress.Abort();
        return;
    }
    uint8_t area[kExtensionSize] = {};
    WriteLE16(area, uint16_t(kExtensionSize));
    PutText(area + 2, params.TgaAuthor, 41);
    const TPXDateTime& d = params.TgaDate;
    const int32_t date[6] = {d.Month, d.Day, d.Year, d.Hour, d.Minute, d.Second};
    for (int i = 0; i < 6; ++i)
        WriteLE16(area + 367 + 2 * i, uint16_t(date[i]));
    PutText(area + 379, params.TgaJobName, 41);
    area[471] = params.TgaBackground.r;
    area[472] = params.TgaBackground.g;
    area[473] = params.TgaBackground.b;
    WriteRatio(area + 474, params.TgaAspectRatio);
    WriteRatio(area + 478, params.TgaGamma);
    out.Put(area, sizeof area);
    uint8_t footer[kFooterSize] = {};
    WriteLE32(footer, uint32_t(extension));
    std::memcpy(footer + 8, kSignature, 16);
    footer[24] = '.';
    out.Put(footer, sizeof footer);
    out.Flush();
    if (!out.Ok())
        progress.Abort();
}

// ---------------------------------------------------------------------------------------------
// The I/O component's entry points.
namespace {
void LoadTGA(TStream& stream, TPXBitmap& bitmap, TIOParams& params, TProgressRecord& progress, bool paramsOnly)
{
    if (paramsOnly) {
        DecodeTGA(stream, bitmap, params, true, nullptr, true, progress);
        return;
    }
    TPXMask mask;
    DecodeTGA(stream, bitmap, params, false, &mask, false, progress);
    if (!mask.Empty() && mask.Width == bitmap.Width() && mask.Height == bitmap.Height()) {
        if (TPXBitmap* a = bitmap.AlphaChannel()) {
            for (int32_t y = 0; y < mask.Height; ++y)
                std::memcpy(a->Scanline(y), mask.Row(y), size_t(mask.Width));
        }
    }
}

void SaveTGA(TStream& stream, TPXBitmap& bitmap, TIOParams& params, TProgressRecord& progress)
{
    // Pixels other than 24-bit and 1-bit are written from a 24-bit copy (the bitmap stays as it
    // is), and the parameters that follow the pixel format follow the copy's: such an image is
    // written with 24 bits, or 32 with its alpha channel, never reduced to a colour map.
    TPXBitmap* source = &bitmap;
    std::unique_ptr<TPXBitmap> copy;
    if (bitmap.PixelFormat() != px24RGB && bitmap.PixelFormat() != px1g) {
        copy = PXRGBCopy(bitmap);
        if (!copy) {
            progress.Abort();
            return;
        }
        source = copy.get();
        if (PXGlobalSettings().AutoSetBitDepth)
            params.SetDefaultsForPixelFormat(px24RGB, pxftTGA);
    }
    TPXMask mask;
    const TPXMask* alpha = nullptr;
    if (TPXBitmap* a = bitmap.AlphaChannelIfPresent()) {
        if (!mask.Allocate(bitmap.Width(), bitmap.Height(), 255)) {
            progress.Abort();
            return;
        }
        for (int32_t y = 0; y < mask.Height; ++y)
            std::memcpy(mask.Row(y), a->Scanline(y), size_t(mask.Width));
        alpha = &mask;
    }
    EncodeTGA(stream, *source, params, alpha, progress);
}

[[maybe_unused]] const bool tgaHandlers = PXSetFormatHandlers(pxftTGA, TPXFormatHandlers{&LoadTGA, &SaveTGA});
}  // namespace

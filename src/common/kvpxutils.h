// Small helpers shared by the whole library: checked size arithmetic, byte order, clamping.
#pragma once

#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>

// a * b, or nothing when the product does not fit in 63 bits or a factor is negative.
inline std::optional<int64_t> CheckedMul(int64_t a, int64_t b)
{
    if (a < 0 || b < 0)
        return std::nullopt;
    int64_t r;
    if (__builtin_mul_overflow(a, b, &r))
        return std::nullopt;
    return r;
}

inline std::optional<int64_t> CheckedAdd(int64_t a, int64_t b)
{
    int64_t r;
    if (__builtin_add_overflow(a, b, &r))
        return std::nullopt;
    return r;
}

// Row length in bytes of width pixels of bitsPerPixel bits, each row padded to alignBits.
// Returns -1 for a non-positive alignment or when the result does not fit.
inline int64_t PXRowLength(int64_t width, int64_t bitsPerPixel, int64_t alignBits)
{
    if (width < 0 || bitsPerPixel < 0 || alignBits <= 0)
        return -1;
    const auto bits = CheckedMul(width, bitsPerPixel);
    if (!bits)
        return -1;
    if (alignBits == 32)
        return ((*bits + 31) / 32) * 4;
    if (alignBits % 8 != 0)
        return -1;
    return ((*bits + alignBits - 1) / alignBits) * (alignBits / 8);
}

template <typename T> inline T ClampTo(int64_t v)
{
    if (v < int64_t(std::numeric_limits<T>::min()))
        return std::numeric_limits<T>::min();
    if (v > int64_t(std::numeric_limits<T>::max()))
        return std::numeric_limits<T>::max();
    return T(v);
}

inline uint8_t ClampByte(int v) { return v < 0 ? 0 : (v > 255 ? 255 : uint8_t(v)); }

inline uint16_t ReadLE16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
inline uint32_t ReadLE32(const uint8_t* p)
{
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline uint16_t ReadBE16(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }
inline uint32_t ReadBE32(const uint8_t* p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}
inline void WriteLE16(uint8_t* p, uint16_t v) { p[0] = uint8_t(v); p[1] = uint8_t(v >> 8); }
inline void WriteLE32(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v); p[1] = uint8_t(v >> 8); p[2] = uint8_t(v >> 16); p[3] = uint8_t(v >> 24);
}
inline void WriteBE16(uint8_t* p, uint16_t v) { p[0] = uint8_t(v >> 8); p[1] = uint8_t(v); }
inline void WriteBE32(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v >> 24); p[1] = uint8_t(v >> 16); p[2] = uint8_t(v >> 8); p[3] = uint8_t(v);
}

// A whole-valued double as int64_t. Converting one outside int64_t's range is undefined, and
// file data (a damaged rational or float tag) can hold any value: those saturate, NaN gives 0.
inline int64_t PXSaturatedInt64(double whole)
{
    constexpr double limit = 9223372036854775808.0;  // 2^63
    if (!(whole == whole))
        return 0;
    if (whole >= limit)
        return std::numeric_limits<int64_t>::max();
    if (whole < -limit)
        return std::numeric_limits<int64_t>::min();
    return int64_t(whole);
}

// Rounding to nearest with ties to even (as the stored parameters expect) and truncation toward
// zero, both saturating.
int64_t PXRound(double v);
inline int64_t PXTrunc(double v) { return PXSaturatedInt64(v); }

// Small helpers shared by the raw reader/writer and I/O component tests.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "bitmap/pxbitmap.h"
#include "io/pxioparams.h"
#include "platform/pxstreams.h"

inline std::vector<uint8_t> Bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

inline void SetRaw(TIOParams& p, int32_t align, uint8_t order, uint8_t planes, uint8_t format, int32_t header = 0)
{
    p.RawRowAlign = align;
    p.RawColorOrder = order;
    p.RawPlanes = planes;
    p.RawDataFormat = format;
    p.RawHeaderSize = header;
}

// Bytes of the pixels of a row (without the bitmap's row padding).
inline int64_t PixelBytes(TPXBitmap& b)
{
    return (int64_t(b.Width()) * PixelFormatBits(b.PixelFormat()) + 7) / 8;
}

// Every byte of every row (padding included) set to v.
inline void SetAllBytes(TPXBitmap& b, uint8_t v)
{
    for (int32_t r = 0; r < b.Height(); ++r)
        std::memset(b.Scanline(r), v, size_t(b.RowLen()));
}

// Deterministic pixel fill: every byte of the pixels gets a pseudo-random value.
inline void FillPattern(TPXBitmap& b, uint32_t seed)
{
    uint32_t x = seed * 2654435761u + 1;
    for (int32_t r = 0; r < b.Height(); ++r) {
        uint8_t* row = b.Scanline(r);
        for (int64_t i = 0; i < PixelBytes(b); ++i) {
            x = x * 1664525u + 1013904223u;
            row[i] = uint8_t(x >> 24);
        }
        if (b.PixelFormat() == px32f) {
            // Finite floats of every magnitude, and a few special values.
            for (int32_t c = 0; c < b.Width(); ++c) {
                x = x * 1664525u + 1013904223u;
                float f;
                uint32_t bits = x & 0xBFFFFFFFu;  // exponent below 255: finite
                std::memcpy(&f, &bits, 4);
                if (c % 7 == 3)
                    f = -0.0f;
                std::memcpy(row + 4 * c, &f, 4);
            }
        }
    }
}

// True when the pixels (bits of a 1-bit image up to the width) of both bitmaps are equal.
inline bool SamePixels(TPXBitmap& a, TPXBitmap& b)
{
    if (a.Width() != b.Width() || a.Height() != b.Height() || a.PixelFormat() != b.PixelFormat())
        return false;
    const int64_t n = PixelBytes(a);
    for (int32_t r = 0; r < a.Height(); ++r) {
        const uint8_t* x = a.Scanline(r);
        const uint8_t* y = b.Scanline(r);
        if (a.PixelFormat() == px1g) {
            for (int32_t c = 0; c < a.Width(); ++c)
                if (((x[c >> 3] ^ y[c >> 3]) >> (7 - (c & 7))) & 1)
                    return false;
        } else if (std::memcmp(x, y, size_t(n)) != 0) {
            return false;
        }
    }
    return true;
}

// A stream that takes at most `capacity` bytes, as a full disk would.
class TShortStream : public TMemoryStream {
public:
    explicit TShortStream(int64_t capacity) : capacity_(capacity) {}
    int64_t Write(const void* buffer, int64_t count) override
    {
        const int64_t room = std::max<int64_t>(0, capacity_ - Position());
        return TMemoryStream::Write(buffer, std::min(count, room));
    }

private:
    int64_t capacity_;
};

// Helpers of the BMP and portable pixmap tests: BMP files built in memory, pixel access, and the
// MD5 of any bitmap's colours for comparing with an independent decoder.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "bitmap/pxbitmap.h"
#include "common/kvpxutils.h"
#include "format_fixture.h"
#include "io/pxioparams.h"
#include "platform/pxstreams.h"

inline std::vector<uint8_t> Bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

inline void PutLE16(std::vector<uint8_t>& v, uint32_t x) { v.push_back(uint8_t(x)); v.push_back(uint8_t(x >> 8)); }
inline void PutLE32(std::vector<uint8_t>& v, uint32_t x)
{
    for (int i = 0; i < 4; ++i)
        v.push_back(uint8_t(x >> (8 * i)));
}

// A BMP file: file header, info header of the given size, masks after it, palette, pixels.
struct BmpLayout {
    int32_t width = 1, height = 1;  // height < 0: top-down
    uint16_t bits = 24;
    uint32_t compression = 0;
    uint32_t headerSize = 40;
    uint32_t colorsUsed = 0;
    int32_t ppmX = 2835, ppmY = 2835;
    std::vector<uint32_t> headerMasks;    // written at offset 40 of the header
    std::vector<uint32_t> trailingMasks;  // written right after the header
    std::vector<uint8_t> palette;         // raw entries (3 or 4 bytes each)
    std::vector<uint8_t> pixels;
};

inline std::vector<uint8_t> MakeBmp(const BmpLayout& s)
{
    std::vector<uint8_t> ih;
    if (s.headerSize == 12) {
        PutLE32(ih, 12);
        PutLE16(ih, uint32_t(s.width));
        PutLE16(ih, uint32_t(s.height));
        PutLE16(ih, 1);
        PutLE16(ih, s.bits);
    } else {
        PutLE32(ih, s.headerSize);
        PutLE32(ih, uint32_t(s.width));
        PutLE32(ih, uint32_t(s.height));
        PutLE16(ih, 1);
        PutLE16(ih, s.bits);
        PutLE32(ih, s.compression);
        PutLE32(ih, uint32_t(s.pixels.size()));
        PutLE32(ih, uint32_t(s.ppmX));
        PutLE32(ih, uint32_t(s.ppmY));
        PutLE32(ih, s.colorsUsed);
        PutLE32(ih, 0);
        for (uint32_t m : s.headerMasks)
            PutLE32(ih, m);
        ih.resize(s.headerSize, 0);
    }
    for (uint32_t m : s.trailingMasks)
        PutLE32(ih, m);
    std::vector<uint8_t> f = {'B', 'M'};
    const uint32_t offset = uint32_t(14 + ih.size() + s.palette.size());
    PutLE32(f, uint32_t(offset + s.pixels.size()));
    PutLE32(f, 0);
    PutLE32(f, offset);
    f.insert(f.end(), ih.begin(), ih.end());
    f.insert(f.end(), s.palette.begin(), s.palette.end());
    f.insert(f.end(), s.pixels.begin(), s.pixels.end());
    return f;
}

// Palette of 4-byte entries from (r, g, b) triples.
inline std::vector<uint8_t> Palette4(const std::vector<std::array<uint8_t, 3>>& rgb)
{
    std::vector<uint8_t> p;
    for (const auto& c : rgb) {
        p.push_back(c[2]);
        p.push_back(c[1]);
        p.push_back(c[0]);
        p.push_back(0);
    }
    return p;
}

inline bool Bit(TPXBitmap& b, int32_t x, int32_t y) { return b.Scanline(y)[x >> 3] & (0x80 >> (x & 7)); }

inline std::array<int, 3> RGBAt(TPXBitmap& b, int32_t x, int32_t y)
{
    const uint8_t* p = b.Scanline(y) + 3 * int64_t(x);
    return {p[2], p[1], p[0]};
}

// MD5 of the image's colours as 8-bit R, G, B (and A when withAlpha), rows from the top, for
// any pixel format.
inline std::string ColorsMd5(TPXBitmap& b, bool withAlpha)
{
    TestMD5 md5;
    TPXBitmap* alpha = b.AlphaChannelIfPresent();
    std::vector<uint8_t> line;
    for (int32_t y = 0; y < b.Height(); ++y) {
        line.clear();
        const uint8_t* a = alpha ? alpha->Scanline(y) : nullptr;
        for (int32_t x = 0; x < b.Width(); ++x) {
            const TRGB c = b.PixelColor(x, y);
            line.push_back(c.r);
            line.push_back(c.g);
            line.push_back(c.b);
            if (withAlpha)
                line.push_back(a ? a[x] : 255);
        }
        md5.Update(line.data(), line.size());
    }
    return md5.Hex();
}

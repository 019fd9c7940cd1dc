// Helpers of the PCX, DCX and TGA tests: files built in memory, pictures with a known number of
// colours, and decoding through the format units.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "bmppnm_fixture.h"
#include "formats/pcxfilter.h"
#include "formats/pxtgafil.h"

// A PCX file: header fields, line data as stored, and an optional 256-colour palette at the end.
struct PcxLayout {
    uint8_t version = 5, encoding = 0, bits = 8, planes = 1;
    int32_t width = 1, height = 1;
    uint16_t dpiX = 72, dpiY = 72;
    uint16_t bytesPerLine = 2;
    std::vector<std::array<uint8_t, 3>> palette16;  // header palette, r g b
    std::vector<uint8_t> data;                       // everything after the header
};

inline std::vector<uint8_t> MakePcx(const PcxLayout& s)
{
    std::vector<uint8_t> f(128, 0);
    f[0] = 10;
    f[1] = s.version;
    f[2] = s.encoding;
    f[3] = s.bits;
    f[8] = uint8_t(s.width - 1);
    f[9] = uint8_t((s.width - 1) >> 8);
    f[10] = uint8_t(s.height - 1);
    f[11] = uint8_t((s.height - 1) >> 8);
    f[12] = uint8_t(s.dpiX);
    f[13] = uint8_t(s.dpiX >> 8);
    f[14] = uint8_t(s.dpiY);
    f[15] = uint8_t(s.dpiY >> 8);
    for (size_t i = 0; i < s.palette16.size() && i < 16; ++i)
        for (int k = 0; k < 3; ++k)
            f[16 + 3 * i + size_t(k)] = s.palette16[i][size_t(k)];
    f[65] = s.planes;
    f[66] = uint8_t(s.bytesPerLine);
    f[67] = uint8_t(s.bytesPerLine >> 8);
    f.insert(f.end(), s.data.begin(), s.data.end());
    return f;
}

// A TGA file: header, image ID, colour map entries and pixel bytes as stored, optional footer.
struct TgaLayout {
    uint8_t type = 2, depth = 24, descriptor = 0x20;
    int32_t width = 1, height = 1;
    std::vector<uint8_t> id;
    uint8_t mapEntrySize = 0;
    uint16_t mapFirst = 0;
    std::vector<uint8_t> map;  // raw entries
    uint16_t mapLength = 0;
    std::vector<uint8_t> pixels;
    std::vector<uint8_t> extension;  // when not empty: written after the pixels with a footer
};

inline std::vector<uint8_t> MakeTga(const TgaLayout& s)
{
    std::vector<uint8_t> f = {uint8_t(s.id.size()), uint8_t(s.mapEntrySize ? 1 : 0), s.type};
    PutLE16(f, s.mapFirst);
    PutLE16(f, s.mapLength);
    f.push_back(s.mapEntrySize);
    PutLE16(f, 0);
    PutLE16(f, 0);
    PutLE16(f, uint32_t(s.width));
    PutLE16(f, uint32_t(s.height));
    f.push_back(s.depth);
    f.push_back(s.descriptor);
    f.insert(f.end(), s.id.begin(), s.id.end());
    f.insert(f.end(), s.map.begin(), s.map.end());
    f.insert(f.end(), s.pixels.begin(), s.pixels.end());
    if (!s.extension.empty()) {
        const auto at = uint32_t(f.size());
        f.insert(f.end(), s.extension.begin(), s.extension.end());
        PutLE32(f, at);
        PutLE32(f, 0);
        const std::string sig = "TRUEVISION-XFILE.";
        f.insert(f.end(), sig.begin(), sig.end());
        f.push_back(0);
    }
    return f;
}

// A picture of at most `colours` distinct colours (1 to 256), in px24RGB.
inline void FillColours(TPXBitmap& b, int colours)
{
    for (int32_t y = 0; y < b.Height(); ++y) {
        uint8_t* row = b.Scanline(y);
        for (int32_t x = 0; x < b.Width(); ++x) {
            const int k = (x / 3 + y * 7) % colours;
            row[3 * x] = uint8_t(k * 37);
            row[3 * x + 1] = uint8_t(k * 11 + 3);
            row[3 * x + 2] = uint8_t(255 - k);
        }
    }
}

struct Decoded {
    TPXBitmap bitmap;
    TIOParams params;
    TPXMask mask;
    bool ok = false;
};

inline void DecodeTgaBytes(const std::vector<uint8_t>& bytes, Decoded& d)
{
    TMemoryStream s(bytes.data(), int64_t(bytes.size()));
    TestProgress progress;
    DecodeTGA(s, d.bitmap, d.params, false, &d.mask, false, progress.record);
    d.ok = !progress.abort;
}

inline void DecodePcxBytes(const std::vector<uint8_t>& bytes, Decoded& d)
{
    TMemoryStream s(bytes.data(), int64_t(bytes.size()));
    TestProgress progress;
    DecodePCX(s, d.bitmap, d.params, false, progress.record, int64_t(bytes.size()));
    d.ok = !progress.abort;
}

// Colours of two bitmaps of any pixel formats are the same everywhere.
inline bool SameColours(TPXBitmap& a, TPXBitmap& b)
{
    if (a.Width() != b.Width() || a.Height() != b.Height())
        return false;
    for (int32_t y = 0; y < a.Height(); ++y)
        for (int32_t x = 0; x < a.Width(); ++x)
            if (!(a.PixelColor(x, y) == b.PixelColor(x, y)))
                return false;
    return true;
}

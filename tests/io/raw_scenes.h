// Generated raw files for the layout finder and the preview: pictures of several kinds (smooth
// gradients, photo-like shapes with noise, pure noise, text-like glyphs) in a given pixel format,
// behind an optional header and with optional row padding.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/kvpxdefs.h"
#include "io/pxrawbitmap.h"

enum TSceneKind { skGradient, skPhoto, skNoise, skText };
enum THeaderKind { hkNone, hkZeros512, hkRandom100, hkText64 };

inline const char* SceneName(TSceneKind k)
{
    switch (k) {
    case skGradient: return "gradient";
    case skPhoto: return "photo";
    case skNoise: return "noise";
    default: return "text";
    }
}

inline const char* HeaderName(THeaderKind k)
{
    switch (k) {
    case hkZeros512: return "512 (magic, zeros)";
    case hkRandom100: return "100 (random)";
    case hkText64: return "64 (text)";
    default: return "-";
    }
}

// A 32-bit xorshift generator with shifts 13, 17 and 5; the same starting x always gives the same
// sequence.
struct TSceneRandom {
    uint32_t x;
    uint32_t Next()
    {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        return x;
    }
    // Keeps the top 24 bits of Next and divides by 2^24, so the result lies in [0, 1): 0xFFFFFFFF
    // gives 16777215/16777216.
    double Unit() { return double(Next() >> 8) / double(1 << 24); }
};

// The picture as channel values 0..1, three per pixel.
inline std::vector<double> ScenePixels(TSceneKind kind, int32_t w, int32_t h, uint32_t seed)
{
    // Channel c of pixel (x, y) sits at (y * w + x) * 3 + c, the layout the lambda below uses.
    std::vector<double> v(size_t(w) * size_t(h) * 3);
    TSceneRandom rnd{seed * 2654435761u + 12345u};
    auto at = [&](int32_t x, int32_t y, int c) -> double& { return v[(size_t(y) * size_t(w) + size_t(x)) * 3 + size_t(c)]; };
    if (kind == skGradient) {
        const double a[3] = {0.9, 0.5, 0.1}, b[3] = {0.1, 0.4, 0.85};
        for (int32_t y = 0; y < h; ++y)
            for (int32_t x = 0; x < w; ++x)
                for (int c = 0; c < 3; ++c)
                    at(x, y, c) = std::clamp(a[c] * x / std::max(1, w - 1) + b[c] * y / std::max(1, h - 1), 0.0, 1.0);
    } else if (kind == skNoise) {
        for (auto& s : v)
            s = rnd.Unit();
    } else if (kind == skPhoto) {
        struct Blob {
            double cx, cy, rx, ry, col[3];
        };
        std::vector<Blob> blobs;
        // Seven ellipses with centres inside the picture and radii of 10 to 40 percent of its
        // size; the fixed order of the Unit calls makes the picture depend only on the seed.
        for (int i = 0; i < 7; ++i)
            blobs.push_back({rnd.Unit() * w, rnd.Unit() * h, (0.1 + 0.3 * rnd.Unit()) * w, (0.1 + 0.3 * rnd.Unit()) * h,
                             {rnd.Unit(), rnd.Unit(), rnd.Unit()}});
        for (int32_t y = 0; y < h; ++y)
            for (int32_t x = 0; x < w; ++x) {
                double col[3] = {0.3 + 0.3 * y / h, 0.45, 0.6 - 0.3 * x / w};  // sky-like background
                // A later blob overwrites an earlier one where they overlap.
                for (const Blob& b : blobs) {
                    const double dx = (x - b.cx) / b.rx, dy = (y - b.cy) / b.ry, d = dx * dx + dy * dy;
                    if (d < 1)
                        for (int c = 0; c < 3; ++c)
                            col[c] = b.col[c] * (1.0 - 0.4 * d);  // shaded, with a hard edge
                }
                for (int c = 0; c < 3; ++c)
                    at(x, y, c) = std::clamp(col[c] + (rnd.Unit() - 0.5) * 0.03, 0.0, 1.0);
            }
    } else {
        for (int32_t y = 0; y < h; ++y)
            for (int32_t x = 0; x < w; ++x) {
                at(x, y, 0) = 0.96;
                at(x, y, 1) = 0.94;
                at(x, y, 2) = 0.88;
            }
        // Lines of glyphs made of strokes (bars of a 5 x 7 cell), in dark blue.
        auto ink = [&](int32_t x, int32_t y) {
            // Strokes reaching past the picture are clipped.
            if (x < w && y < h) {
                at(x, y, 0) = 0.1;
                at(x, y, 1) = 0.1;
                at(x, y, 2) = 0.35;
            }
        };
        // Glyph cells sit on a grid of 8 columns by 14 rows starting at (3, 4); a cell is drawn
        // only if it leaves room before the edge.
        for (int32_t top = 4; top + 10 < h; top += 14)
            for (int32_t left = 3; left + 7 < w; left += 8) {
                if (rnd.Unit() < 0.15)
                    continue;  // a space
                // Setting bit 0 gives every drawn glyph at least its left bar. Bits 0 to 2 draw
                // vertical bars 7 pixels tall, bits 3 to 5 horizontal bars on rows 0, 3 and 6;
                // higher bits are ignored.
                const uint32_t strokes = rnd.Next() | 1;
                for (int32_t i = 0; i < 7; ++i) {
                    if (strokes & 1)
                        ink(left, top + i);  // left bar
                    if (strokes & 2)
                        ink(left + 4, top + i);  // right bar
                    if (strokes & 4)
                        ink(left + 2, top + i);  // stem
                }
                for (int32_t i = 0; i < 5; ++i) {
                    if (strokes & 8)
                        ink(left + i, top);  // top bar
                    if (strokes & 16)
                        ink(left + i, top + 3);  // middle bar
                    if (strokes & 32)
                        ink(left + i, top + 6);  // bottom bar
                }
            }
    }
    return v;
}

// Raw bytes of the picture: rows padded to alignBits, after the header.
inline std::vector<uint8_t> SceneFile(TSceneKind kind, TPXPixelFormat format, int32_t w, int32_t h, THeaderKind header,
                                      int32_t alignBits, uint32_t seed)
{
    std::vector<uint8_t> out;
    // The header has its own generator, so choosing a header does not change the pixels.
    TSceneRandom rnd{seed + 99};
    if (header == hkZeros512) {
        out.assign(512, 0);
        std::memcpy(out.data(), "SENSOR\x01\x02", 8);
    } else if (header == hkRandom100) {
        for (int i = 0; i < 100; ++i)
            out.push_back(uint8_t(rnd.Next()));
    } else if (header == hkText64) {
        std::string t = "frame dump v2; width " + std::to_string(w) + " height " + std::to_string(h) + "\n";
        // The line is padded with spaces or cut to exactly 64 bytes.
        t.resize(64, ' ');
        out.insert(out.end(), t.begin(), t.end());
    }
    const std::vector<double> px = ScenePixels(kind, w, h, seed);
    const int64_t rowBytes = PXRawRowLength(w, PixelFormatBits(format), alignBits);
    for (int32_t y = 0; y < h; ++y) {
        // The row starts zeroed, so the padding up to alignBits stays zero.
        std::vector<uint8_t> row(size_t(rowBytes), 0);
        uint8_t* p = row.data();
        for (int32_t x = 0; x < w; ++x) {
            const double* c = &px[(size_t(y) * size_t(w) + size_t(x)) * 3];
            const double gray = 0.3 * c[0] + 0.59 * c[1] + 0.11 * c[2];
            // Maps 0..1 onto 0..65535; 0.5 gives lround(32767.5) = 32768.
            auto word = [](double s) { return uint16_t(std::lround(s * 65535)); };
            switch (format) {
            case px8g: *p++ = uint8_t(std::lround(gray * 255)); break;
            case px16g: {
                const uint16_t s = word(gray);
                *p++ = uint8_t(s);
                *p++ = uint8_t(s >> 8);
                break;
            }
            case px24RGB:
                for (int k = 0; k < 3; ++k)
                    *p++ = uint8_t(std::lround(c[k] * 255));
                break;
            case pxRGB48:
                for (int k = 0; k < 3; ++k) {
                    const uint16_t s = word(c[k]);
                    *p++ = uint8_t(s);
                    *p++ = uint8_t(s >> 8);
                }
                break;
            case px32f: {
                const float f = float(gray);
                // The float is copied in the host's byte order.
                std::memcpy(p, &f, 4);
                p += 4;
                break;
            }
            // Other formats leave the whole row zero.
            default: break;
            }
        }
        out.insert(out.end(), row.begin(), row.end());
    }
    return out;
}

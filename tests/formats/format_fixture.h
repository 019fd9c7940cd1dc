// Helpers shared by the JPEG and PNG bridge tests: bitmaps with known content, a progress record
// over a local abort flag, and an MD5 of decoded pixels for comparing with the corpus reference.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bitmap/pxbitmap.h"
#include "common/kvpxdefs.h"
#include "platform/pxstreams.h"

// AbortFlag points at abort, and OnProgress appends each percentage to reported. The record refers
// back to this object's address, so it only means something while this object stays where it was
// built.
struct TestProgress {
    bool abort = false;
    std::vector<int> reported;
    TProgressRecord record;
    TestProgress()
    {
        record.AbortFlag = &abort;
        record.OnProgress = [this](void*, int percent) { reported.push_back(percent); };
    }
};

// A smooth colour picture: gradients that survive lossy coding within a few levels.
inline void FillSmooth(TPXBitmap& b)
{
    for (int32_t y = 0; y < b.Height(); ++y) {
        uint8_t* row = b.Scanline(y);
        for (int32_t x = 0; x < b.Width(); ++x) {
            // Each channel is a ramp scaled to 0..255 over the bitmap: width 5 gives r = 2 * 255 /
            // 4 = 127 at x = 2. The max(1, ...) keeps a one-pixel side from dividing by zero.
            const uint8_t r = uint8_t(x * 255 / std::max(1, b.Width() - 1));
            const uint8_t g = uint8_t(y * 255 / std::max(1, b.Height() - 1));
            const uint8_t bl = uint8_t((x + y) * 255 / std::max(1, b.Width() + b.Height() - 2));
            switch (b.PixelFormat()) {
            case px24RGB: row[3 * x] = bl; row[3 * x + 1] = g; row[3 * x + 2] = r; break;
            case px8g: case px8p: row[x] = r; break;
            case px16g: row[2 * x] = uint8_t(x * 7); row[2 * x + 1] = r; break;
            // The fourth CMYK byte stays within 192..255, since r / 4 is at most 63.
            case pxCMYK: row[4 * x] = r; row[4 * x + 1] = g; row[4 * x + 2] = bl; row[4 * x + 3] = 255 - r / 4; break;
            default: break;
            }
        }
    }
}

// Largest difference of any byte of the pixels of two bitmaps of the same size and format.
inline int MaxDifference(TPXBitmap& a, TPXBitmap& b)
{
    // 9999 exceeds any possible byte difference (at most 255), so a size or format mismatch always
    // reads as the worst result.
    if (a.Width() != b.Width() || a.Height() != b.Height() || a.PixelFormat() != b.PixelFormat())
        return 9999;
    // Row length in bytes, rounded up for sub-byte formats: width 10 at 1 bit gives (10 + 7) / 8 =
    // 2, so the padding bits in the last byte are compared too.
    const int64_t bytes = (int64_t(a.Width()) * a.BitCount() + 7) / 8;
    int worst = 0;
    for (int32_t y = 0; y < a.Height(); ++y) {
        std::vector<uint8_t> ra(a.Scanline(y), a.Scanline(y) + bytes);
        const uint8_t* rb = b.Scanline(y);
        for (int64_t i = 0; i < bytes; ++i)
            worst = std::max(worst, std::abs(int(ra[size_t(i)]) - int(rb[i])));
    }
    return worst;
}

inline std::vector<uint8_t> StreamBytes(TMemoryStream& s) { return s.Bytes(); }

inline std::string CorpusDir()
{
    // A set environment variable takes precedence over RASTRUM_CORPUS_DIR.
    if (const char* env = std::getenv("RASTRUM_CORPUS_DIR"))
        return env;
    return RASTRUM_CORPUS_DIR;
}

// MD5 (RFC 1321), enough to compare decoded pixels with the reference list.
class TestMD5 {
public:
    // Bytes collect in buffer_, and each full 64-byte block is compressed at once; used_ is below
    // 64 whenever this returns.
    void Update(const uint8_t* p, size_t n)
    {
        for (size_t i = 0; i < n; ++i) {
            buffer_[used_++] = p[i];
            if (used_ == 64) {
                Block(buffer_);
                used_ = 0;
            }
        }
        length_ += n;
    }
    // Finishes the digest and changes the state, so call it once, after the last Update.
    std::string Hex()
    {
        // Taken before padding, because the padding goes through Update and also raises length_.
        const uint64_t bits = length_ * 8;
        const uint8_t pad = 0x80;
        Update(&pad, 1);
        const uint8_t zero = 0;
        // Zeros until the block holds 56 bytes leave room for the 8-byte length. With 60 data
        // bytes, 0x80 sits at 60, three zeros complete that block, and 56 more follow in the next.
        while (used_ != 56)
            Update(&zero, 1);
        uint8_t len[8];
        for (int i = 0; i < 8; ++i)
            len[i] = uint8_t(bits >> (8 * i));
        Update(len, 8);
        static const char* digits = "0123456789abcdef";
        std::string out;
        // Each of the four state words is written low byte first as two hex digits, 32 characters
        // in all.
        for (uint32_t v : {a_, b_, c_, d_})
            for (int i = 0; i < 4; ++i) {
                const uint8_t byte = uint8_t(v >> (8 * i));
                out += digits[byte >> 4];
                out += digits[byte & 15];
            }
        return out;
    }

private:
    // c must be between 1 and 31, since c = 0 would shift by 32; every entry of R is in that
    // range.
    static uint32_t Rol(uint32_t x, int c) { return (x << c) | (x >> (32 - c)); }
    void Block(const uint8_t* p)
    {
        static const uint32_t K[64] = {
            0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
            0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
            0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
            0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
            0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
            0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
            0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
            0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};
        static const int R[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                                  5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                                  4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                                  6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};
        uint32_t m[16];
        for (int i = 0; i < 16; ++i)
            m[i] = uint32_t(p[4 * i]) | (uint32_t(p[4 * i + 1]) << 8) | (uint32_t(p[4 * i + 2]) << 16) |
                   (uint32_t(p[4 * i + 3]) << 24);
        uint32_t a = a_, b = b_, c = c_, d = d_;
        for (int i = 0; i < 64; ++i) {
            uint32_t f;
            int g;
            // g picks the message word for step i. In steps 16 to 31 it is (5i + 1) mod 16, so
            // step 16 uses word 1.
            if (i < 16) { f = (b & c) | (~b & d); g = i; }
            else if (i < 32) { f = (d & b) | (~d & c); g = (5 * i + 1) % 16; }
            else if (i < 48) { f = b ^ c ^ d; g = (3 * i + 5) % 16; }
            else { f = c ^ (b | ~d); g = (7 * i) % 16; }
            const uint32_t t = d;
            d = c;
            c = b;
            b = b + Rol(a + f + K[i] + m[g], R[i]);
            a = t;
        }
        // Adding the block's result to the previous state links each block to everything hashed
        // before it.
        a_ += a; b_ += b; c_ += c; d_ += d;
    }
    uint32_t a_ = 0x67452301, b_ = 0xefcdab89, c_ = 0x98badcfe, d_ = 0x10325476;
    uint8_t buffer_[64] = {};
    size_t used_ = 0;
    // Counts every byte passed to Update, padding included; Hex reads it before padding.
    uint64_t length_ = 0;
};

// MD5 of a decoded bitmap as 8-bit RGB (or RGBA with its alpha channel), rows top to bottom.
inline std::string PixelMD5(TPXBitmap& b, bool withAlpha)
{
    TestMD5 md5;
    TPXBitmap* alpha = b.AlphaChannelIfPresent();
    std::vector<uint8_t> out;
    for (int32_t y = 0; y < b.Height(); ++y) {
        std::vector<uint8_t> a;
        // The alpha row is copied only when it is asked for and present; otherwise each pixel's
        // alpha byte is 255.
        if (withAlpha && alpha)
            a.assign(alpha->Scanline(y), alpha->Scanline(y) + b.Width());
        const uint8_t* row = b.Scanline(y);
        out.clear();
        for (int32_t x = 0; x < b.Width(); ++x) {
            TRGB c{};
            // Formats other than px24RGB, px1g and px8g leave c zero-initialised and hash as
            // black.
            switch (b.PixelFormat()) {
            case px24RGB: c = reinterpret_cast<const TRGB*>(row)[x]; break;
            // Bits run most significant first: x = 10 is in byte 1, under mask 0x80 >> 2 = 0x20.
            case px1g: { const uint8_t v = (row[x >> 3] & (0x80 >> (x & 7))) ? 255 : 0; c = CreateRGB(v, v, v); break; }
            case px8g: c = CreateRGB(row[x], row[x], row[x]); break;
            default: break;
            }
            out.push_back(c.r);
            out.push_back(c.g);
            out.push_back(c.b);
            if (withAlpha)
                out.push_back(a.empty() ? 255 : a[size_t(x)]);
        }
        md5.Update(out.data(), out.size());
    }
    return md5.Hex();
}

/*
 * Turns an image into a one-bit image. A px1g source is used as it stands; an image of exactly two
 * colours is mapped pixel by pixel, the colour with the lower GrayOf value becoming entry 0; any
 * other count goes through the bitmap's own px1g conversion after its alpha channel is removed. In
 * every case but px1g, out owns the new bitmap.
 */
#include "bitmap/pxtwocolor.h"

#include <cstring>
#include <vector>

#include "bitmap/pxbitmap.h"
#include "common/pxsettings.h"

namespace {
// The colours of the image in order of first appearance, giving up at the third.
int32_t FindTwoColors(TPXBitmap& src, TRGB colors[2])
{
    int32_t found = 0;
    const int32_t w = src.Width(), h = src.Height();
    // px24RGB rows are read as raw 3-byte pixels; other formats go through PixelColor.
    const bool rgb = src.PixelFormat() == px24RGB;
    for (int32_t y = 0; y < h; ++y) {
        const uint8_t* row = rgb ? src.Scanline(y) : nullptr;
        for (int32_t x = 0; x < w; ++x) {
            TRGB c;
            if (rgb)
                std::memcpy(&c, row + int64_t(x) * 3, 3);
            else
                c = src.PixelColor(x, y);
            if (found > 0 && c == colors[0])
                continue;
            if (found > 1 && c == colors[1])
                continue;
            // A colour matching neither of the two found is a third, so the scan stops early.
            if (found == 2)
                return 3;
            colors[found++] = c;
        }
    }
    return found;
}
}  // namespace

bool PXReduceToOneBit(TPXBitmap& source, TPXOneBitImage& out)
{
    // Resetting first drops any earlier Owned bitmap and TwoColors flag.
    out = TPXOneBitImage();
    if (source.PixelFormat() == px1g) {
        // Borrowed: Owned stays empty and the caller must keep source alive.
        out.Bitmap = &source;
        return true;
    }
    TRGB colors[2];
    const int32_t count = FindTwoColors(source, colors);
    auto bits = std::make_unique<TPXBitmap>();
    // An empty image (count 0) also takes this path.
    if (count != 2) {
        // One colour or many: the ordinary conversion decides which pixels are white.
        bits = std::make_unique<TPXBitmap>(&source);
        bits->RemoveAlphaChannel();
        bits->SetPixelFormat(px1g);
        // The conversion can leave the format unchanged, which counts as failure.
        if (bits->PixelFormat() != px1g)
            return false;
        out.Owned = std::move(bits);
        out.Bitmap = out.Owned.get();
        return true;
    }
    const int32_t w = source.Width(), h = source.Height();
    if (!bits->Allocate(w, h, px1g))
        return false;
    // On equal gray values no swap happens, so the first-seen colour becomes entry 0.
    const bool swap = GrayOf(colors[1].r, colors[1].g, colors[1].b) < GrayOf(colors[0].r, colors[0].g, colors[0].b);
    // Pixels of the colour that ends up as entry 1 get the set bit.
    const TRGB setColor = swap ? colors[0] : colors[1];
    const bool rgb = source.PixelFormat() == px24RGB;
    const int64_t rowBytes = bits->RowLen();
    for (int32_t y = 0; y < h; ++y) {
        uint8_t* d = bits->Scanline(y);
        // The row is cleared first because pixels only ever set bits.
        std::memset(d, 0, size_t(rowBytes));
        const uint8_t* row = rgb ? source.Scanline(y) : nullptr;
        for (int32_t x = 0; x < w; ++x) {
            TRGB c;
            if (rgb)
                std::memcpy(&c, row + int64_t(x) * 3, 3);
            else
                c = source.PixelColor(x, y);
            // Bits run from the high bit: x = 9 sets 0x40 in byte 1.
            if (c == setColor)
                d[x >> 3] |= uint8_t(0x80 >> (x & 7));
        }
    }
    out.Palette[0] = swap ? colors[1] : colors[0];
    out.Palette[1] = setColor;
    out.TwoColors = true;
    out.Owned = std::move(bits);
    out.Bitmap = out.Owned.get();
    return true;
}

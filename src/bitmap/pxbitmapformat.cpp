// Writing PixelFormat, and what builds on it. Kept apart from the rest of the container because
// it needs the conversion unit (pxconvert).
#include <algorithm>
#include <cmath>

#include "bitmap/pxbitmap.h"
#include "bitmap/pxconvert.h"

void TPXBitmap::SetPixelFormat(TPXPixelFormat value)
{
    SyncFromVCL();
    if (value == st_.pixelFormat || !IsValidPixelFormat(value))
        return;
    if (virtual_ || st_.width <= 0 || st_.height <= 0) {
        SetFormatFields(value);
        Changed();
        return;
    }
    if (st_.location == pxTBitmap) {
        ConvertVCLBacked(value);
        return;
    }
    TPXBitmap old;
    UnmapAll();
    MoveStorageTo(old);
    reallocate_ = true;
    if (!Allocate(old.st_.width, old.st_.height, value)) {
        // No room for the converted pixels: keep the image as it was.
        old.MoveStorageTo(*this);
        Changed();
        return;
    }
    if (old.st_.pixelFormat != pxNull)
        ConvertPixels(this, &old);
    UnmapAll();
    // The old storage, and its alpha channel with it, goes: a converted bitmap has no alpha.
    Changed();
}

// A bitmap over a platform bitmap is converted in memory and moved back; formats the platform
// bitmap cannot hold leave it in memory.
void TPXBitmap::ConvertVCLBacked(TPXPixelFormat value)
{
    SetLocation(pxMemory);
    if (st_.location == pxTBitmap)
        return;
    SetPixelFormat(value);
    SetLocation(pxTBitmap);
}

namespace {
// Resamples an 8-bit plane: nearest neighbour, or bilinear when smooth.
void ResamplePlane(TPXBitmap& src, TPXBitmap& dst, bool smooth)
{
    const int32_t sw = src.Width(), sh = src.Height(), dw = dst.Width(), dh = dst.Height();
    if (sw <= 0 || sh <= 0 || dw <= 0 || dh <= 0)
        return;
    std::vector<uint8_t> plane(size_t(sw) * size_t(sh));
    for (int32_t y = 0; y < sh; ++y)
        std::copy_n(src.Scanline(y), sw, plane.data() + size_t(y) * size_t(sw));
    for (int32_t y = 0; y < dh; ++y) {
        uint8_t* d = dst.Scanline(y);
        if (!smooth) {
            const auto sy = int32_t(int64_t(y) * sh / dh);
            for (int32_t x = 0; x < dw; ++x)
                d[x] = plane[size_t(sy) * size_t(sw) + size_t(int64_t(x) * sw / dw)];
            continue;
        }
        const double fy = std::clamp((y + 0.5) * sh / dh - 0.5, 0.0, double(sh - 1));
        const auto y0 = int32_t(fy);
        const int32_t y1 = std::min(y0 + 1, sh - 1);
        const double wy = fy - y0;
        for (int32_t x = 0; x < dw; ++x) {
            const double fx = std::clamp((x + 0.5) * sw / dw - 0.5, 0.0, double(sw - 1));
            const auto x0 = int32_t(fx);
            const int32_t x1 = std::min(x0 + 1, sw - 1);
            const double wx = fx - x0;
            auto at = [&](int32_t xx, int32_t yy) { return double(plane[size_t(yy) * size_t(sw) + size_t(xx)]); };
            const double v = (at(x0, y0) * (1 - wx) + at(x1, y0) * wx) * (1 - wy) + (at(x0, y1) * (1 - wx) + at(x1, y1) * wx) * wy;
            d[x] = uint8_t(std::lround(std::clamp(v, 0.0, 255.0)));
        }
    }
}
}  // namespace

void TPXBitmap::SyncAlphaChannel(bool smooth)
{
    if (st_.isAlphaChannel)
        return;
    if (!st_.alphaChannel) {
        AlphaChannel();
    } else {
        TPXBitmap& a = *st_.alphaChannel;
        if (a.PixelFormat() != px8g)
            a.SetPixelFormat(px8g);
        if (a.Width() != st_.width || a.Height() != st_.height) {
            TPXBitmap old;
            a.MoveStorageTo(old);
            a.reallocate_ = true;
            if (a.Allocate(st_.width, st_.height, px8g))
                ResamplePlane(old, a, smooth);
            a.UnmapAll();
        }
    }
    // The owner's full flag follows a scan of its own sample bytes.
    const int64_t bytes = (int64_t(st_.width) * st_.bitCount + 7) / 8;
    bool full = st_.width > 0 && st_.height > 0;
    for (int32_t y = 0; y < st_.height && full; ++y) {
        const uint8_t* row = Scanline(y);
        full = row && std::all_of(row, row + bytes, [](uint8_t b) { return b == 255; });
    }
    st_.full = full;
    Changed();
}

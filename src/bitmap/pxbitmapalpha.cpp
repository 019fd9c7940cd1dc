// The alpha-channel family of TPXBitmap.
#include <algorithm>
#include <cstring>

#include "bitmap/pxbitmap.h"
#include "common/kvpxdefs.h"

TPXBitmap* TPXBitmap::AlphaChannel()
{
    // An alpha channel never gets a channel of its own, so asking for one returns nullptr.
    // Otherwise the channel is created on first use and kept until removed or detached.
    if (st_.isAlphaChannel)
        return nullptr;  // an alpha channel has none of its own
    if (!st_.alphaChannel) {
        auto a = std::make_unique<TPXBitmap>();
        a->st_.isAlphaChannel = true;
        // The channel copies the owner's location, file threshold and allocation mode. The one
        // exception is platform-bitmap storage: there the channel goes to memory.
        a->st_.location = st_.location == pxTBitmap ? pxMemory : st_.location;
        a->fileThreshold_ = fileThreshold_;
        a->allocationMode_ = allocationMode_;
        // A new channel is px8g filled with 255, which makes every pixel opaque. If the owner is
        // empty, or Allocate fails, the channel is still stored but left without pixels.
        if (st_.width > 0 && st_.height > 0 && a->Allocate(st_.width, st_.height, px8g))
            a->Fill(255);
        st_.alphaChannel = std::move(a);
    }
    return st_.alphaChannel.get();
}

namespace {
bool AllSamples255(TPXBitmap& b)
{
    const int32_t w = b.Width(), h = b.Height();
    for (int32_t y = 0; y < h; ++y) {
        const uint8_t* row = b.Scanline(y);
        // This reads Width() bytes per row, one byte per px8g sample. A row that cannot be reached
        // counts as not all 255. A bitmap with no rows yields true.
        if (!row || !std::all_of(row, row + w, [](uint8_t v) { return v == 255; }))
            return false;
    }
    return true;
}
}  // namespace

bool TPXBitmap::HasAlphaChannel(bool dropFull)
{
    // With dropFull set, a channel whose samples are all 255 adds nothing and is discarded. It is
    // first marked full.
    if (dropFull && st_.alphaChannel) {
        const bool full = AllSamples255(*st_.alphaChannel);
        st_.alphaChannel->SetFull(full);
        if (full)
            st_.alphaChannel.reset();
    }
    return st_.alphaChannel != nullptr;
}

void TPXBitmap::RemoveAlphaChannel(bool merge, TColor background)
{
    if (st_.isAlphaChannel || !st_.alphaChannel)
        return;
    if (merge)
        MergeAlphaWithBackground(background);
    st_.alphaChannel.reset();
    Changed();
}

void TPXBitmap::MergeAlphaWithBackground(TColor background)
{
    // Blending only happens for px24RGB pixels; any other format leaves the pixels and the channel
    // untouched. Only the rows and columns that both bitmaps share are blended.
    if (st_.pixelFormat != px24RGB || !st_.alphaChannel)
        return;
    TPXBitmap& a = *st_.alphaChannel;
    const TRGB bg = TColor2TRGB(ColorToRGB(background));
    const int32_t rows = std::min(st_.height, a.st_.height), cols = std::min(st_.width, a.st_.width);
    for (int32_t y = 0; y < rows; ++y) {
        uint8_t* p = Scanline(y);
        const uint8_t* al = a.Scanline(y);
        if (!p || !al)
            continue;
        for (int32_t x = 0; x < cols; ++x, p += 3) {
            // Multiplying by 1024 and shifting right by 18 divides by 256 in total. For example,
            // alpha 128 over a black background turns a sample of 255 into 255*128*1024 >> 18 =
            // 127.
            const int32_t alpha = int32_t(al[x]) * 1024;
            p[0] = uint8_t(bg.b + (((p[0] - bg.b) * alpha) >> 18));
            p[1] = uint8_t(bg.g + (((p[1] - bg.g) * alpha) >> 18));
            p[2] = uint8_t(bg.r + (((p[2] - bg.r) * alpha) >> 18));
        }
    }
    // This releases the rows that Scanline may have mapped during the loop, so the writes reach
    // the storage.
    UnmapAll();
    Changed();
}

void TPXBitmap::ReplaceAlphaChannel(TPXBitmap* bitmap)
{
    if (bitmap == this)
        return;
    // Passing the current channel again must not reset, because the reset would delete the object
    // being kept. Passing nullptr removes the channel.
    if (bitmap != st_.alphaChannel.get()) {
        st_.alphaChannel.reset(bitmap);
        if (bitmap)
            bitmap->st_.isAlphaChannel = true;
    }
    Changed();
}

std::unique_ptr<TPXBitmap> TPXBitmap::DetachAlphaChannel(bool create)
{
    if (create && !st_.alphaChannel)
        AlphaChannel();
    std::unique_ptr<TPXBitmap> a = std::move(st_.alphaChannel);
    if (a) {
        // The flag is cleared so the detached bitmap behaves as an ordinary one, for example by
        // being able to hold its own alpha channel. The caller now owns it.
        a->st_.isAlphaChannel = false;
        Changed();
    }
    return a;
}

void TPXBitmap::AlphaToMask(int32_t threshold)
{
    if (!st_.alphaChannel || st_.alphaChannel->st_.pixelFormat != px8g)
        throw EPXException("Invalid Alpha channel");
    TPXBitmap& a = *st_.alphaChannel;
    for (int32_t y = 0; y < a.st_.height; ++y) {
        uint8_t* row = a.Scanline(y);
        if (!row)
            continue;
        for (int32_t x = 0; x < a.st_.width; ++x)
            row[x] = row[x] < threshold ? 255 : uint8_t(255 - row[x]);
    }
    a.UnmapAll();
    a.st_.full = AllSamples255(a);
    Changed();
}

void TPXBitmap::AlphaFromLastByte(bool drop)
{
    if (st_.pixelFormat == px32RGB && !st_.isAlphaChannel) {
        TPXBitmap* a = AlphaChannel();
        bool full = true;
        for (int32_t y = 0; y < st_.height && a; ++y) {
            const uint8_t* p = Scanline(y);
            uint8_t* d = a->Scanline(y);
            if (!p || !d)
                continue;
            for (int32_t x = 0; x < st_.width; ++x) {
                // The fourth byte of each px32RGB pixel is copied into the channel. Full is
                // tracked at the same time, so no second pass over the channel is needed.
                d[x] = p[4 * x + 3];
                full = full && d[x] == 255;
            }
        }
        if (a) {
            a->UnmapAll();
            a->st_.full = full;
        }
        if (drop)
            Convert24And32(px24RGB);
    }
    Changed();
}

void TPXBitmap::AlphaToLastByte(bool make32)
{
    if (make32 && st_.pixelFormat == px24RGB)
        Convert24And32(px32RGB);
    if (st_.pixelFormat == px32RGB) {
        TPXBitmap* a = st_.alphaChannel.get();
        for (int32_t y = 0; y < st_.height; ++y) {
            uint8_t* p = Scanline(y);
            const uint8_t* al = a ? a->Scanline(y) : nullptr;
            if (!p)
                continue;
            for (int32_t x = 0; x < st_.width; ++x)
                p[4 * x + 3] = al ? al[x] : 255;
        }
        UnmapAll();
    }
    Changed();
}

void TPXBitmap::Convert24And32(TPXPixelFormat target)
{
    const TPXPixelFormat from = st_.pixelFormat;
    if (from == target || !((from == px24RGB && target == px32RGB) || (from == px32RGB && target == px24RGB)))
        return;
    // The old pixels are moved into a temporary bitmap. If allocating the new format fails, they
    // are moved back, leaving the bitmap as it was.
    TPXBitmap old;
    MoveStorageTo(old);
    reallocate_ = true;
    if (!Allocate(old.st_.width, old.st_.height, target)) {
        old.MoveStorageTo(*this);
        return;
    }
    // MoveStorageTo carried the alpha channel over to old, so it is taken back here; otherwise it
    // would be destroyed along with old.
    st_.alphaChannel = std::move(old.st_.alphaChannel);
    const TPXAccess saved = old.access_;
    // The source rows are only read, so old's access is lowered to read while they are copied. It
    // is restored before old is destroyed.
    old.access_ = iaRead;
    for (int32_t y = 0; y < st_.height; ++y) {
        const uint8_t* s = old.Scanline(y);
        uint8_t* d = Scanline(y);
        if (!s || !d)
            continue;
        if (target == px32RGB) {
            for (int32_t x = 0; x < st_.width; ++x) {
                std::memcpy(d + 4 * x, s + 3 * x, 3);
                d[4 * x + 3] = 255;
            }
        } else {
            for (int32_t x = 0; x < st_.width; ++x)
                std::memcpy(d + 3 * x, s + 4 * x, 3);
        }
    }
    old.access_ = saved;
    UnmapAll();
    st_.full = old.st_.full;
}

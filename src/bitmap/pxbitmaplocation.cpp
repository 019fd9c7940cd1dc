// Storage locations of TPXBitmap beyond plain memory: moving between locations, the platform
// bitmap location, and taking over or exchanging outside storage.
#include <algorithm>
#include <cstring>

#include "bitmap/pxbitmap.h"
#include "bitmap/pxfilebuffer.h"
#include "common/kvpxutils.h"
#include "platform/pxsystem.h"

namespace {
// True only when each entry i has r, g and b all equal to i, for 1 to 256 entries; a short table
// such as {0,0,0},{1,1,1} still counts, while an empty table or one over 256 entries never does.
bool IsGrayRamp(const TPXArrayOfTRGB& table)
{
    if (table.empty() || table.size() > 256)
        return false;
    for (size_t i = 0; i < table.size(); ++i)
        if (table[i].r != i || table[i].g != i || table[i].b != i)
            return false;
    return true;
}

// Builds the 256-entry table where entry i is gray level i; it becomes the platform bitmap's color
// table whenever 8-bit gray is stored there.
TPXArrayOfTRGB GrayRamp()
{
    TPXArrayOfTRGB t(256);
    for (int i = 0; i < 256; ++i)
        t[size_t(i)] = TRGB{uint8_t(i), uint8_t(i), uint8_t(i)};
    return t;
}

// Accepts only formats whose rows this class addresses directly: neither device-dependent nor
// custom, and 1, 8, 24 or 32 bits per pixel. Callers convert anything else to 24 bits before
// taking its rows over.
bool IsDirectVCLFormat(const TBitmap& b)
{
    const int bits = b.BitsPerPixel();
    return b.PixelFormat() != pfDevice && b.PixelFormat() != pfCustom &&
           (bits == 1 || bits == 8 || bits == 24 || bits == 32);
}
}  // namespace

// Caches one scanline pointer per row of the platform bitmap in vclRows, and leaves the cache
// empty when there is none. It must run again after anything that can reallocate the platform
// bitmap (SetSize, SetPixelFormat, assignment), or the cached pointers refer to released rows.
void TPXBitmap::RebuildRowPointers()
{
    st_.vclRows.clear();
    if (!st_.vcl)
        return;
    st_.vclRows.resize(size_t(std::max(st_.vcl->Height(), 0)));
    for (int32_t y = 0; y < st_.vcl->Height(); ++y)
        st_.vclRows[size_t(y)] = st_.vcl->ScanLine(y);
}

// Refuses when the known physical memory is smaller than size; a total of 0 means unknown and does
// not refuse. It creates an owned platform bitmap when none is attached, picks the format at 1x1
// and only then grows it to full size. px16g is held as 8 bits and this bitmap's own fields switch
// to px8g, so the caller must narrow the samples itself. Formats with no platform counterpart
// throw, and the catch turns that into false.
bool TPXBitmap::ObtainVCLStorage(int64_t size)
{
    const int64_t total = PXTotalPhysicalMemory();
    if (total != 0 && total < size)
        return false;
    try {
        if (!st_.vcl) {
            st_.ownVcl = std::make_unique<TBitmap>();
            st_.vcl = st_.ownVcl.get();
            st_.externalVCL = false;
        }
        TBitmap& v = *st_.vcl;
        v.SetSize(1, 1);
        v.SetPixelFormat(pfDevice);
        switch (st_.pixelFormat) {
        case px1g: v.SetPixelFormat(pf1bit); break;
        case px8p:
        case px8g: v.SetPixelFormat(pf8bit); break;
        case px16g:
            v.SetPixelFormat(pf8bit);
            SetFormatFields(px8g);
            break;
        case px24RGB: v.SetPixelFormat(pf24bit); break;
        case px32RGB: v.SetPixelFormat(pf32bit); break;
        case px32f: throw EPXException("px32f pixel format not allowed when PXBitmap.Location=pxTBitmap");
        case pxCMYK: throw EPXException("pxCMYK pixel format not allowed when PXBitmap.Location=pxTBitmap");
        case pxRGB48: throw EPXException("pxRGB48 pixel format not allowed when PXBitmap.Location=pxTBitmap");
        case pxCIELab: throw EPXException("pxCIELab pixel format not allowed when PXBitmap.Location=pxTBitmap");
        default: throw EPXException("Unsupported pixel format");
        }
        v.SetSize(st_.width, st_.height);
        if (st_.pixelFormat == px8g)
            v.ColorTable() = GrayRamp();
        else if (st_.pixelFormat == px8p)
            v.ColorTable() = st_.palette;
        RebuildRowPointers();
        return true;
    } catch (...) {
        // The reason stays inside: allocation reports failure by its result alone.
        if (!st_.externalVCL) {
            st_.ownVcl.reset();
            st_.vcl = nullptr;
        }
        st_.vclRows.clear();
        return false;
    }
}

// Reads the attached platform bitmap's size and format back into this bitmap's fields; vcl must be
// non-null. 8-bit rows count as gray for an alpha channel or a gray-ramp color table, otherwise as
// palette. A change of size or format also resets row alignment to 32 and reallocates an existing
// alpha channel of another size as px8g. Row pointers are rebuilt when their count differs or the
// first row has moved, which catches a platform bitmap reallocated from outside.
void TPXBitmap::TakeOverVCL()
{
    TBitmap& v = *st_.vcl;
    // Rows are addressed with the bit depths this bitmap knows; others become 24 bits.
    if (!IsDirectVCLFormat(v))
        v.SetPixelFormat(pf24bit);
    TPXPixelFormat f;
    switch (v.BitsPerPixel()) {
    case 1: f = px1g; break;
    case 8: f = (st_.isAlphaChannel || IsGrayRamp(v.ColorTable())) ? px8g : px8p; break;
    case 32: f = px32RGB; break;
    default: f = px24RGB; break;
    }
    if (v.Width() != st_.width || v.Height() != st_.height || f != st_.pixelFormat) {
        st_.width = v.Width();
        st_.height = v.Height();
        // The platform bitmap's rows are 32-bit aligned.
        st_.rowAlignment = 32;
        SetFormatFields(f);
        if (st_.alphaChannel && (st_.alphaChannel->st_.width != st_.width || st_.alphaChannel->st_.height != st_.height))
            st_.alphaChannel->Allocate(st_.width, st_.height, px8g);
        RebuildRowPointers();
    }
    if (st_.vclRows.size() != size_t(std::max(st_.height, 0)) ||
        (!st_.vclRows.empty() && st_.vclRows[0] != v.ScanLine(0)))
        RebuildRowPointers();
    if (f == px8p) {
        // resize(256) pads a shorter color table and cuts a longer one, so every 8-bit index reads
        // a defined entry.
        st_.palette = v.ColorTable();
        st_.palette.resize(256);
    }
}

// Runs at the start of most operations so that changes made directly to the platform bitmap are
// seen. It does nothing for virtual bitmaps, for memory storage or when no platform bitmap exists.
void TPXBitmap::SyncFromVCL()
{
    if (st_.location != pxTBitmap || virtual_ || !st_.vcl)
        return;
    TakeOverVCL();
}

// Negative sizes are clamped to zero. If the platform bitmap cannot be created or resized, every
// field stays as it was. Otherwise the size is read back from the platform bitmap, the derived
// format fields are recomputed, the gray ramp is reapplied for px8g and the row cache is rebuilt.
void TPXBitmap::ResizeVCL(int32_t width, int32_t height)
{
    try {
        if (!st_.vcl) {
            st_.ownVcl = std::make_unique<TBitmap>();
            st_.vcl = st_.ownVcl.get();
            st_.externalVCL = false;
        }
        // Our platform bitmap keeps the pixels that still fit when it is resized.
        st_.vcl->SetSize(std::max(width, 0), std::max(height, 0));
    } catch (...) {
        return;  // out of memory: the bitmap keeps its size
    }
    st_.width = st_.vcl->Width();
    st_.height = st_.vcl->Height();
    SetFormatFields(st_.pixelFormat);
    if (st_.pixelFormat == px8g)
        st_.vcl->ColorTable() = GrayRamp();
    RebuildRowPointers();
}

// ---------------------------------------------------------------------------------------------
void TPXBitmap::SetLocation(TPXLocation value)
{
    if (value == st_.location || virtual_ || value > pxTBitmap)
        return;
    reallocate_ = true;
    SyncFromVCL();
    // An empty image has no pixels to move, so its storage is released and only the location
    // changes.
    if (st_.width <= 0 || st_.height <= 0 || st_.pixelFormat == pxNull) {
        FreeStorage();
        st_.location = value;
        return;
    }
    // The storage moves into a temporary so that Allocate can build new storage at the new
    // location while the old pixels stay readable. Each early return hands the storage back;
    // otherwise the old storage is released when old goes out of scope.
    TPXBitmap old;
    UnmapAll();
    MoveStorageTo(old);
    st_.location = value;
    if (!Allocate(old.st_.width, old.st_.height, old.st_.pixelFormat)) {
        // Refused (a format the platform bitmap cannot hold, no memory): nothing moves.
        old.MoveStorageTo(*this);
        return;
    }
    if (old.st_.location == st_.location) {
        // The size rule chose the old place again: keep the old storage and its pixels.
        old.MoveStorageTo(*this);
        return;
    }
    // This case arises because ObtainVCLStorage stores px16g as px8g. For x = 3, bytes 6 and 7
    // hold the sample and byte 7 is kept.
    if (old.st_.pixelFormat == px16g && st_.pixelFormat == px8g) {
        // The platform bitmap holds 8-bit gray: keep the high byte of each sample.
        const TPXAccess saved = old.access_;
        old.access_ = iaRead;
        for (int32_t y = 0; y < st_.height; ++y) {
            const uint8_t* s = old.Scanline(y);
            uint8_t* d = Scanline(y);
            for (int32_t x = 0; x < st_.width; ++x)
                d[x] = s[2 * x + 1];
        }
        old.access_ = saved;
    } else {
        CopyRowsFrom(old);
    }
    // The palette, its used count, the alpha channel and the full flag carry over. The alpha
    // channel is moved, so it survives the destruction of old.
    st_.palette = old.st_.palette;
    st_.paletteUsed = old.st_.paletteUsed;
    // An 8-bit palette image shows its colors in the platform bitmap only through that bitmap's
    // own color table.
    if (st_.location == pxTBitmap && st_.vcl && st_.pixelFormat == px8p)
        st_.vcl->ColorTable() = st_.palette;
    st_.alphaChannel = std::move(old.st_.alphaChannel);
    st_.isAlphaChannel = old.st_.isAlphaChannel;
    st_.full = old.st_.full;
    UnmapAll();
    Changed();
}

// Returns null when the move was refused, for example for px32f or pxCMYK. The returned bitmap
// stays held by this object, or by whoever attached it.
TBitmap* TPXBitmap::VCLBitmap()
{
    SetLocation(pxTBitmap);
    return st_.location == pxTBitmap ? st_.vcl : nullptr;
}

// Returns early when the same platform bitmap is already attached with matching size and bit
// depth, so its contents are not discarded. Otherwise the current storage is released and a bitmap
// in an unsupported format is converted to 24 bits. If that conversion throws, this bitmap is left
// empty. Unlike TakeOverVCL, 8 bits always become px8p here. A null bitmap leaves this bitmap
// empty.
void TPXBitmap::AttachTBitmap(TBitmap* bitmap, bool freeOld)
{
    if (bitmap && bitmap == st_.vcl && st_.location == pxTBitmap && bitmap->Width() == st_.width &&
        bitmap->Height() == st_.height && IsDirectVCLFormat(*bitmap) && bitmap->BitsPerPixel() == st_.bitCount)
        return;
    // Own storage is always released (nothing may leak); freeOld also drops the alpha channel and
    // the palette, as Free does.
    if (freeOld)
        Free();
    else
        FreeStorage();
    if (!bitmap)
        return;
    virtual_ = false;
    if (!IsDirectVCLFormat(*bitmap)) {
        try {
            bitmap->SetPixelFormat(pf24bit);
        } catch (...) {
            return;
        }
    }
    TPXPixelFormat f;
    switch (bitmap->BitsPerPixel()) {
    case 1: f = px1g; break;
    case 8: f = px8p; break;
    case 32: f = px32RGB; break;
    default: f = px24RGB; break;
    }
    st_.width = bitmap->Width();
    st_.height = bitmap->Height();
    st_.rowAlignment = 32;
    SetFormatFields(f);
    if (f == px8p) {
        st_.palette = bitmap->ColorTable();
        st_.palette.resize(256);
    }
    st_.location = pxTBitmap;
    st_.vcl = bitmap;
    // The bitmap is held through vcl alone, never through ownVcl, so it is not destroyed along
    // with this object's own storage.
    st_.externalVCL = true;
    RebuildRowPointers();
    reallocate_ = false;
}

// Uses the caller's block as pixel storage without copying it, and externalMemory marks the block
// as not owned. An invalid format becomes pxNull and negative sizes become 0. The block must stay
// alive and hold height rows of the row length SetFormatFields computes. A null pointer leaves the
// bitmap empty.
void TPXBitmap::AttachMemory(void* pointer, int32_t width, int32_t height, TPXPixelFormat format, uint8_t orientation,
                             bool freeOld)
{
    if (freeOld)
        Free();
    else
        FreeStorage();
    if (!pointer)
        return;
    virtual_ = false;
    st_.width = std::max(width, 0);
    st_.height = std::max(height, 0);
    SetFormatFields(IsValidPixelFormat(format) ? format : pxNull);
    st_.location = pxMemory;
    st_.externalMemory = true;
    st_.block = pointer;
    st_.data = static_cast<uint8_t*>(pointer);
    st_.orientation = orientation;
    if (st_.pixelFormat == px8p)
        st_.palette.resize(256);
    reallocate_ = false;
}

// ---------------------------------------------------------------------------------------------
void TPXBitmap::CopyToTBitmap(TBitmap* bitmap, bool merge)
{
    // A null target does nothing. With merge, AlphaToLastByte runs before the format is read, so f
    // reflects its result. CMYK, RGB48 and CIELab throw before the target is touched. access_ is
    // iaRead during the copy and is restored on success and on exception.
    if (!bitmap)
        return;
    SyncFromVCL();
    if (merge && st_.pixelFormat == px24RGB && st_.alphaChannel)
        AlphaToLastByte(true);
    const TPXPixelFormat f = st_.pixelFormat;
    switch (f) {
    case pxCMYK: throw EPXException("CMYK to TBitmap not supported");
    case pxRGB48: throw EPXException("RGB48 to TBitmap not supported");
    case pxCIELab: throw EPXException("CIELab to TBitmap not supported");
    default: break;
    }
    bitmap->SetSize(1, 1);
    const TPXAccess saved = access_;
    access_ = iaRead;
    try {
        switch (f) {
        case px1g:
            bitmap->SetPixelFormat(pf1bit);
            bitmap->SetMonochrome(true);
            bitmap->ColorTable() = {TRGB{0, 0, 0}, TRGB{255, 255, 255}};
            break;
        case px8p:
            bitmap->SetPixelFormat(pf8bit);
            bitmap->ColorTable() = st_.palette;
            bitmap->ColorTable().resize(256);
            break;
        case px8g:
        case px16g:
        case px32f:
            bitmap->SetPixelFormat(pf8bit);
            bitmap->ColorTable() = GrayRamp();
            break;
        case px24RGB: bitmap->SetPixelFormat(pf24bit); break;
        case px32RGB: bitmap->SetPixelFormat(pf32bit); break;
        default:
            bitmap->SetSize(0, 0);
            access_ = saved;
            return;
        }
        bitmap->SetSize(st_.width, st_.height);
        // Copying the shorter of the two row lengths means neither row is overrun when the
        // alignments differ.
        const int64_t bytes = std::min(st_.rowLen, bitmap->RowLength());
        for (int32_t y = 0; y < st_.height; ++y) {
            const uint8_t* s = Scanline(y);
            uint8_t* d = bitmap->ScanLine(y);
            if (!s)
                continue;
            // px16g keeps byte 2x+1 of each sample. px32f is scaled by 255, so 0.5 gives 127, and
            // a product outside the int64 range writes 0.
            if (f == px16g) {
                for (int32_t x = 0; x < st_.width; ++x)
                    d[x] = s[2 * x + 1];
            } else if (f == px32f) {
                for (int32_t x = 0; x < st_.width; ++x) {
                    float v;
                    std::memcpy(&v, s + 4 * x, 4);
                    const double t = double(v) * 255.0;
                    d[x] = (t > -9.2e18 && t < 9.2e18) ? uint8_t(int64_t(t) & 0xFF) : 0;
                }
            } else {
                std::memcpy(d, s, size_t(bytes));
            }
        }
    } catch (...) {
        access_ = saved;
        throw;
    }
    UnmapAllNoThrow();
    access_ = saved;
}

// When stored in a platform bitmap, the source is copied into this object's platform bitmap and
// taken over, and the alpha channel is dropped. Otherwise the pixels are unpacked into newly
// allocated storage. With split, a 32-bit result then has its last byte moved into an alpha
// channel.
void TPXBitmap::CopyFromTBitmap(TBitmap* bitmap, bool split)
{
    if (!bitmap)
        return;
    if (st_.location == pxTBitmap && !virtual_) {
        TBitmap source = *bitmap;
        const int bits = source.BitsPerPixel();
        // 8-bit sources are always converted to 24 bits on this path, so it never yields an 8-bit
        // format.
        if (!(IsDirectVCLFormat(source) && bits != 8))
            source.SetPixelFormat(pf24bit);
        if (!st_.vcl) {
            st_.ownVcl = std::make_unique<TBitmap>();
            st_.vcl = st_.ownVcl.get();
            st_.externalVCL = false;
        }
        *st_.vcl = std::move(source);
        st_.alphaChannel.reset();
        // A width of -1 never matches, so TakeOverVCL always rewrites the fields and rebuilds the
        // row pointers.
        st_.width = -1;  // take everything over from the platform bitmap
        TakeOverVCL();
        st_.full = false;
    } else {
        const TBitmap* src = bitmap;
        TBitmap converted;
        if (bitmap->PixelFormat() == pfDevice) {
            converted = *bitmap;
            converted.SetPixelFormat(pf24bit);
            src = &converted;
        }
        TPXPixelFormat f;
        switch (src->PixelFormat()) {
        case pf1bit: f = src->Monochrome() ? px1g : px8p; break;
        case pf4bit:
        case pf8bit: f = px8p; break;
        case pf15bit:
        case pf16bit:
        case pf24bit: f = px24RGB; break;
        case pf32bit: f = px32RGB; break;
        default: return;  // a format we cannot read leaves the bitmap as it is
        }
        reallocate_ = true;
        if (!Allocate(src->Width(), src->Height(), f))
            return;
        const auto& table = src->ColorTable();
        if (f == px8p) {
            // The number of entries copied is capped by the source depth: 2, 16 or 256. Entries
            // beyond that keep what Allocate left.
            const size_t n = std::min<size_t>(table.size(), src->PixelFormat() == pf1bit ? 2 : src->PixelFormat() == pf4bit ? 16 : 256);
            for (size_t i = 0; i < n; ++i)
                st_.palette[i] = table[i];
        }
        const TPXAccess saved = access_;
        access_ = iaWrite;
        const int64_t bytes = std::min(st_.rowLen, src->RowLength());
        for (int32_t y = 0; y < st_.height; ++y) {
            uint8_t* d = Scanline(y);
            const uint8_t* s = src->ScanLine(y);
            if (!d)
                continue;
            switch (src->PixelFormat()) {
            case pf1bit:
                if (f == px1g) {
                    std::memcpy(d, s, size_t(bytes));
                } else {
                    for (int32_t x = 0; x < st_.width; ++x)
                        d[x] = (s[x >> 3] >> (7 - (x & 7))) & 1;
                }
                break;
            case pf4bit:
                for (int32_t x = 0; x < st_.width; ++x)
                    d[x] = (x & 1) ? (s[x >> 1] & 15) : (s[x >> 1] >> 4);
                break;
            case pf15bit:
                for (int32_t x = 0; x < st_.width; ++x) {
                    const int v = ReadLE16(s + 2 * x);
                    // Each 5-bit channel is scaled by 8, and the lowest 5 bits go to byte 0; v =
                    // 0x7FFF gives 248, 248, 248.
                    d[3 * x] = uint8_t((v & 31) * 8);
                    d[3 * x + 1] = uint8_t(((v >> 5) & 31) * 8);
                    d[3 * x + 2] = uint8_t(((v >> 10) & 31) * 8);
                }
                break;
            case pf16bit:
                for (int32_t x = 0; x < st_.width; ++x) {
                    const int v = ReadLE16(s + 2 * x);
                    d[3 * x] = uint8_t((v & 31) * 8);
                    // Green has 6 bits, scaled by 4, so 63 becomes 252.
                    d[3 * x + 1] = uint8_t(((v >> 5) & 63) * 4);
                    d[3 * x + 2] = uint8_t((v >> 11) * 8);
                }
                break;
            default: std::memcpy(d, s, size_t(bytes)); break;
            }
        }
        UnmapAllNoThrow();
        access_ = saved;
        st_.full = false;
    }
    if (split && st_.pixelFormat == px32RGB)
        AlphaFromLastByte(true);
    else
        Changed();
}

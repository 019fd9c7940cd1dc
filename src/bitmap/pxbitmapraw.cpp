// The "TPXBITMAPRAW" stream form of a bitmap.
#include <algorithm>
#include <cstring>

#include "bitmap/pxbitmap.h"
#include "common/kvpxutils.h"

namespace {
// These 12 bytes open every stream and are compared byte for byte on load. There is no terminating
// zero.
constexpr char Magic[12] = {'T', 'P', 'X', 'B', 'I', 'T', 'M', 'A', 'P', 'R', 'A', 'W'};
// Fixed fields after the palette: width .. row alignment.
constexpr int64_t FixedAfterPalette = 55;

// Row length of the stored alpha rows: the alpha plane is px8g with 32-bit aligned rows.
int64_t AlphaRowLength(int32_t width) { return PXRowLength(width, 8, 32); }

// Writes 4 bytes in little-endian order. PutF64 and GetF64 copy a double's in-memory bytes, so the
// stream uses the host's double layout.
void PutI32(std::vector<uint8_t>& b, int32_t v)
{
    uint8_t t[4];
    WriteLE32(t, uint32_t(v));
    b.insert(b.end(), t, t + 4);
}
void PutF64(std::vector<uint8_t>& b, double v)
{
    uint8_t t[8];
    std::memcpy(t, &v, 8);
    b.insert(b.end(), t, t + 8);
}
double GetF64(const uint8_t* p)
{
    double v;
    std::memcpy(&v, p, 8);
    return v;
}
}  // namespace

// 76 = 12 magic + 4 version + 4 palette count + 55 fixed fields + 1 alpha flag, and each palette
// entry adds 3 bytes. An alpha channel adds its rows plus one full-flag byte. Example: 10x2 px8g
// with 12-byte rows, no palette and no alpha gives 76 + 24 = 100.
int64_t TPXBitmap::RawStreamSize()
{
    SyncFromVCL();
    int64_t size = 3 * int64_t(st_.palette.size()) + int64_t(st_.height) * st_.rowLen + 76;
    if (st_.alphaChannel)
        size += int64_t(st_.height) * AlphaRowLength(st_.width) + 1;
    return size;
}

// Version 0 is always written, and palette entries are stored b, g, r. The whole header is built
// in memory and written in one call. The result counts bytes from the starting position.
int64_t TPXBitmap::SaveRawToStream(TStream& stream, bool preallocate)
{
    SyncFromVCL();
    const int64_t start = stream.Position();
    std::vector<uint8_t> head(Magic, Magic + 12);
    PutI32(head, 0);
    PutI32(head, int32_t(st_.palette.size()));
    for (const TRGB& c : st_.palette) {
        head.push_back(c.b);
        head.push_back(c.g);
        head.push_back(c.r);
    }
    PutI32(head, st_.width);
    PutI32(head, st_.height);
    head.push_back(uint8_t(st_.pixelFormat));
    head.push_back(st_.full ? 1 : 0);
    PutI32(head, st_.paletteUsed);
    PutF64(head, DisplayRangeMin);
    PutF64(head, DisplayRangeMax);
    for (int32_t v : DisplayOffsets)
        PutI32(head, v);
    head.push_back(OffsetsActive ? 1 : 0);
    PutI32(head, DisplayContrast);
    PutI32(head, st_.rowAlignment);
    // The stream is grown to its final size before writing, and the position is set back because
    // SetSize may move it. Any failure is ignored.
    if (preallocate) {
        try {
            const int64_t pos = stream.Position();
            const int64_t need = pos + RawStreamSize();
            if (stream.Size() < need)
                stream.SetSize(need);
            stream.SetPosition(pos);
        } catch (...) {
            // Growing first is only a hint to the file system.
        }
    }
    stream.WriteBuffer(head.data(), int64_t(head.size()));

    const TPXAccess saved = access_;
    access_ = iaRead;
    try {
        for (int32_t y = 0; y < st_.height; ++y) {
            const uint8_t* row = Scanline(y);
            // A missing row becomes EWriteError, and the catch restores access_ before rethrowing.
            if (!row)
                throw EWriteError("Stream write error");
            stream.WriteBuffer(row, st_.rowLen);
        }
    } catch (...) {
        access_ = saved;
        throw;
    }
    access_ = saved;

    const uint8_t hasAlpha = st_.alphaChannel ? 1 : 0;
    stream.WriteBuffer(&hasAlpha, 1);
    if (hasAlpha) {
        // The stream keeps no size of its own for the alpha plane: it is the image's size with
        // 32-bit aligned rows, whatever the alpha bitmap itself uses.
        TPXBitmap& a = *st_.alphaChannel;
        const int64_t len = AlphaRowLength(st_.width);
        std::vector<uint8_t> row(size_t(len), 0);
        const TPXAccess aSaved = a.access_;
        a.access_ = iaRead;
        for (int32_t y = 0; y < st_.height; ++y) {
            // Each row starts zeroed, so an alpha bitmap that is shorter, narrower or empty is
            // padded with zeros to the image's size.
            std::fill(row.begin(), row.end(), 0);
            if (y < a.st_.height && a.st_.pixelFormat != pxNull)
                if (const uint8_t* src = a.Scanline(y))
                    std::memcpy(row.data(), src, size_t(std::min(len, a.st_.rowLen)));
            stream.WriteBuffer(row.data(), len);
        }
        a.access_ = aSaved;
        const uint8_t aFull = a.st_.full ? 1 : 0;
        stream.WriteBuffer(&aFull, 1);
    }
    return stream.Position() - start;
}

// Each failure returns false. Failures before the virtual_ test leave the bitmap untouched; a
// later failure in allocation or a short pixel or alpha read can leave it partly loaded. After a
// failure, the stream stays wherever reading stopped.
bool TPXBitmap::LoadRawFromStream(TStream& stream)
{
    // Everything the header promises is checked against what the stream still holds before any
    // of this bitmap changes, so damaged or hostile data never drives an allocation.
    uint8_t magic[12];
    if (stream.Read(magic, 12) != 12 || std::memcmp(magic, Magic, 12) != 0)
        return false;
    uint8_t b4[4];
    if (stream.Read(b4, 4) != 4)
        return false;
    const auto version = int32_t(ReadLE32(b4));
    if (version < 0) {
        modified_ = false;
        return false;
    }
    if (stream.Read(b4, 4) != 4)
        return false;
    const auto paletteCount = int32_t(ReadLE32(b4));
    // The palette and the fixed block must fit in what remains before the pal vector is allocated.
    if (paletteCount < 0 || 3 * int64_t(paletteCount) + FixedAfterPalette > stream.Remaining())
        return false;
    std::vector<uint8_t> pal(size_t(3 * int64_t(paletteCount)));
    if (!pal.empty() && stream.Read(pal.data(), int64_t(pal.size())) != int64_t(pal.size()))
        return false;
    uint8_t f[FixedAfterPalette];
    if (stream.Read(f, FixedAfterPalette) != FixedAfterPalette)
        return false;
    // Offsets in the fixed block: width 0, height 4, format 8, full 9, paletteUsed 10, range 14
    // and 22, offsets 30 to 45, offsetsActive 46, contrast 47, alignment 51.
    const auto width = int32_t(ReadLE32(f));
    const auto height = int32_t(ReadLE32(f + 4));
    const uint8_t format = f[8];
    const bool full = f[9] != 0;
    const auto paletteUsed = int32_t(ReadLE32(f + 10));
    const double rangeMin = GetF64(f + 14), rangeMax = GetF64(f + 22);
    int32_t offsets[4];
    for (int i = 0; i < 4; ++i)
        offsets[i] = int32_t(ReadLE32(f + 30 + 4 * i));
    const bool offsetsActive = f[46] != 0;
    const auto contrast = int32_t(ReadLE32(f + 47));
    const auto alignment = int32_t(ReadLE32(f + 51));

    if (!IsValidPixelFormat(format) || width < 0 || height < 0)
        return false;
    const int64_t rowLen = PXRowLength(width, PixelFormatBits(TPXPixelFormat(format)), alignment);
    if (rowLen < 0)
        return false;
    // CheckedMul yields nothing on overflow, which becomes -1 and is refused. The +1 reserves the
    // alpha flag byte.
    const auto pixelBytes = CheckedMul(rowLen, height);
    const bool hasPixels = width > 0 && height > 0 && format != pxNull;
    // An empty image stores no rows, whatever its fields say.
    const int64_t rowBytes = hasPixels ? (pixelBytes ? *pixelBytes : -1) : 0;
    if (rowBytes < 0 || rowBytes + 1 > stream.Remaining())
        return false;

    if (virtual_)
        return false;
    if (st_.rowAlignment != alignment) {
        // The platform bitmap has 32-bit rows of its own; other storage is rebuilt just below.
        if (st_.location == pxTBitmap)
            return false;
        FreeStorage();
        st_.rowAlignment = alignment;
    }
    reallocate_ = true;
    if (hasPixels) {
        if (!Allocate(width, height, TPXPixelFormat(format)))
            return false;
    } else {
        // For an empty image, Free also drops the alpha channel and palette, and Allocate only
        // records the size and format; its result is not checked.
        Free();
        Allocate(width, height, TPXPixelFormat(format));
    }
    if (paletteCount > 0) {
        st_.palette.resize(size_t(paletteCount));
        for (int32_t i = 0; i < paletteCount; ++i)
            st_.palette[size_t(i)] = TRGB{pal[size_t(3 * i)], pal[size_t(3 * i + 1)], pal[size_t(3 * i + 2)]};
        if (st_.location == pxTBitmap && st_.vcl)
            st_.vcl->ColorTable() = st_.palette;
    }
    st_.paletteUsed = paletteUsed;
    DisplayRangeMin = rangeMin;
    DisplayRangeMax = rangeMax;
    std::copy(std::begin(offsets), std::end(offsets), std::begin(DisplayOffsets));
    OffsetsActive = offsetsActive;
    DisplayContrast = contrast;

    if (hasPixels) {
        const TPXAccess saved = access_;
        access_ = iaWrite;
        bool ok = true;
        for (int32_t y = 0; y < height && ok; ++y) {
            uint8_t* row = Scanline(y);
            ok = row && stream.Read(row, rowLen) == rowLen;
        }
        UnmapAllNoThrow();
        access_ = saved;
        if (!ok)
            return false;
    }
    st_.full = full;

    uint8_t hasAlpha = 0;
    if (stream.Read(&hasAlpha, 1) != 1)
        return false;
    if (hasAlpha) {
        const int64_t aLen = AlphaRowLength(width);
        const auto aBytes = CheckedMul(aLen, height);
        // Alpha rows are accepted only with image pixels and only when they and their full-flag
        // byte fit. Otherwise the alpha channel is dropped.
        if (!hasPixels || !aBytes || *aBytes + 1 > stream.Remaining()) {
            st_.alphaChannel.reset();
            return false;
        }
        // AlphaChannel creates the plane at the image's size, so any other size is refused before
        // the rows are read.
        TPXBitmap* a = AlphaChannel();
        if (!a || a->st_.width != width || a->st_.height != height)
            return false;
        const TPXAccess saved = a->access_;
        a->access_ = iaWrite;
        bool ok = true;
        for (int32_t y = 0; y < height && ok; ++y) {
            uint8_t* row = a->Scanline(y);
            ok = row && stream.Read(row, aLen) == aLen;
        }
        a->UnmapAllNoThrow();
        a->access_ = saved;
        uint8_t aFull = 0;
        if (!ok || stream.Read(&aFull, 1) != 1)
            return false;
        a->st_.full = aFull != 0;
    } else {
        st_.alphaChannel.reset();
    }
    // Only a complete load clears the modified flag.
    modified_ = false;
    return true;
}

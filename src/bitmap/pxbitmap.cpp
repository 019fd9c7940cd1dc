/*
 * Implements TPXBitmap: storage for pixel rows, access to single rows and pixels, fills, copies
 * and saved states. Rows live in one of four places: a single 64-byte-aligned memory block (or
 * several segments), a temporary file mapped a row at a time, the row pointers of a platform
 * bitmap, or a virtual source (a provider object or a per-pixel callback) with no storage at all.
 * Allocate frees the old storage, sets the format fields and lets ObtainStorage pick memory or
 * file by comparing the byte size with fileThreshold_. Every row read or write goes through
 * RowAddress; in file mode a mapped row must be unmapped (UnmapAll) before its bytes reach the
 * file. The full flag records that every pixel is at its maximum, and Changed marks the bitmap
 * modified and fires OnChange.
 */
#include "bitmap/pxbitmap.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <numeric>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "bitmap/pxalloc.h"
#include "bitmap/pxcolorspace.h"
#include "bitmap/pxfilebuffer.h"
#include "common/kvpxutils.h"
#include "common/pxsettings.h"
#include "platform/pxsystem.h"

// ---------------------------------------------------------------------------------------------
// Parameter-record hooks installed by the I/O library.
namespace {
// One hooks record for the whole process, built on first use; PXSetParamsHooks overwrites it and
// every bitmap reads it at call time.
TPXParamsHooks& ParamsHooks()
{
    static TPXParamsHooks hooks;
    return hooks;
}

// trunc(v) as an integer, 0 for values that no integer holds (NaN, infinities, beyond int64).
int64_t SafeTrunc(double v)
{
    // The bounds sit just inside the int64 range (about 9.22e18), so the cast below is always
    // defined: 1e19 gives 0 and -3.7 gives -3.
    if (!std::isfinite(v) || v >= 9.2e18 || v <= -9.2e18)
        return 0;
    return int64_t(v);
}

// The TRGB of a platform colour, system colours resolved.
TRGB PlatformColorToRGB(int64_t value) { return TColor2TRGB(ColorToRGB(TColor(uint32_t(uint64_t(value))))); }

// White is the "full" colour for the RGB formats, the same test that the 8- and 16-bit formats
// make against 255 and 65535.
bool IsFullRGB(TRGB c) { return c.r == 255 && c.g == 255 && c.b == 255; }
}  // namespace

// Replaces every hook at once, so a record with no Create hook makes Params() return nullptr from
// then on; always reports success.
bool PXSetParamsHooks(const TPXParamsHooks& hooks)
{
    ParamsHooks() = hooks;
    return true;
}

// The record is handed to the installed Destroy hook; a null pointer is skipped.
void TPXBitmap::ParamsDeleter::operator()(TIOParams* p) const
{
    if (p && ParamsHooks().Destroy)
        ParamsHooks().Destroy(p);
}

// The record is created on first request through the Create hook and kept in params_; without that
// hook the result is nullptr.
TIOParams* TPXBitmap::Params()
{
    if (!params_ && ParamsHooks().Create)
        params_.reset(ParamsHooks().Create());
    return params_.get();
}

// The base provider answers no partial spans, so VirtualRow falls back to GetRow and offsets into
// the whole row.
uint8_t* TPXVirtualBitmapProvider::GetPixels(int32_t, int32_t, int32_t) { return nullptr; }

// ---------------------------------------------------------------------------------------------
TPXBitmap::Storage::Storage() = default;
TPXBitmap::Storage::~Storage() = default;
// MoveStorageTo moves a whole Storage and then resets the source with Storage(), so the moved-from
// members are never read.
TPXBitmap::Storage::Storage(Storage&&) noexcept = default;
TPXBitmap::Storage& TPXBitmap::Storage::operator=(Storage&&) noexcept = default;

// Each constructor resets modified_ last, because Allocate, Fill and Assign call Changed() and
// would otherwise mark a new bitmap as modified.
TPXBitmap::TPXBitmap()
{
    InitDefaults();
    modified_ = false;
}

TPXBitmap::TPXBitmap(int32_t width, int32_t height, TPXPixelFormat format)
{
    InitDefaults();
    Allocate(width, height, format);
    modified_ = false;
}

TPXBitmap::TPXBitmap(int32_t width, int32_t height, TColor colour, int32_t alpha)
{
    InitDefaults();
    AllocateFilled(width, height, colour, alpha);
    modified_ = false;
}

TPXBitmap::TPXBitmap(TPXBitmap* source)
{
    InitDefaults();
    Assign(source);
    modified_ = false;
}

// The rectangle's edges are inclusive and its size is computed in 64 bits: Left 10 and Right 19
// give a width of 10. An empty or inverted rectangle, or a failed allocation, leaves an empty
// bitmap with no error.
TPXBitmap::TPXBitmap(TPXBitmap* source, const TPXRect& rect)
{
    InitDefaults();
    if (source) {
        const int64_t w = int64_t(rect.Right) - rect.Left + 1, h = int64_t(rect.Bottom) - rect.Top + 1;
        if (w > 0 && h > 0 && w <= INT32_MAX && h <= INT32_MAX &&
            Allocate(int32_t(w), int32_t(h), source->PixelFormat())) {
            source->CopyPaletteTo(this);
            source->CopyRect(this, 0, 0, rect.Left, rect.Top, int32_t(w), int32_t(h));
        }
    }
    modified_ = false;
}

// Unmapping first writes back the last file rows, with failures swallowed, before the temporary
// file is closed.
TPXBitmap::~TPXBitmap()
{
    UnmapAllNoThrow();
    FreeStorage();
}

// A non-negative setting is taken as it is. Otherwise the threshold is the physical memory divided
// by 1.1 (16 GiB gives about 14.5 GiB), or 32 MiB when the total is unknown (0). Images larger
// than the threshold go to a file.
void TPXBitmap::InitDefaults()
{
    const auto& s = PXGlobalSettings();
    if (s.MemoryToFileThreshold >= 0) {
        fileThreshold_ = s.MemoryToFileThreshold;
    } else {
        const int64_t total = PXTotalPhysicalMemory();
        fileThreshold_ = total != 0 ? int64_t(double(total) / 1.1) : int64_t(33554432);
    }
}

// ---------------------------------------------------------------------------------------------
// Fields and storage.
void TPXBitmap::SetFormatFields(TPXPixelFormat format)
{
    // The row length follows from width, bit count and alignment; a negative result is stored as
    // 0, which Allocate treats as a failed allocation.
    st_.pixelFormat = format;
    st_.bitCount = PixelFormatBits(format);
    st_.channelCount = PixelFormatChannels(format);
    const int64_t len = PXRowLength(st_.width, st_.bitCount, st_.rowAlignment);
    st_.rowLen = len < 0 ? 0 : len;
}

// Used on paths that drop storage and cannot report a lost write-back: the destructor,
// FreeStorage, PushState and IsAllZero.
void TPXBitmap::UnmapAllNoThrow()
{
    try {
        UnmapAll();
    } catch (...) {
        // Storage that is being dropped cannot report a failed write-back.
    }
}

// Returns at once when there is no file buffer. Otherwise every mapped buffer is released even if
// an earlier one fails, and one EWriteError is thrown at the end.
void TPXBitmap::UnmapAll()
{
    if (!st_.fileBuffer)
        return;
    bool failed = false;
    // The mapped-row fields are cleared before UnmapBlock, so an exception never leaves RowAddress
    // holding a buffer that was already released.
    if (st_.mappedRow) {
        uint8_t* row = st_.mappedRow;
        st_.mappedRow = nullptr;
        st_.mappedRowNumber = -1;
        try {
            st_.fileBuffer->UnmapBlock(row);
        } catch (const EWriteError&) {
            failed = true;
        }
    }
    // Buffers from LockScanline are released newest first, and both lock lists end up empty.
    while (!st_.lockedRows.empty()) {
        uint8_t* row = st_.lockedRows.back();
        st_.lockedRows.pop_back();
        try {
            st_.fileBuffer->UnmapBlock(row);
        } catch (const EWriteError&) {
            failed = true;
        }
    }
    st_.lockedRowNumbers.clear();
    if (failed)
        throw EWriteError("Stream write error");
}

// Releases the rows but keeps width, height and format; Free clears those as well. Memory or
// platform bitmaps marked external are only let go, never freed, and a close failure of the
// temporary file is ignored.
void TPXBitmap::FreeStorage()
{
    UnmapAllNoThrow();
    if (st_.fileBuffer) {
        try {
            st_.fileBuffer->Close();
        } catch (...) {
        }
    }
    if (st_.block && !st_.externalMemory) {
        // blockMode records which allocator served the block: 0 is malloc, anything else the
        // tagged allocator.
        if (st_.blockMode == 0)
            std::free(st_.block);
        else
            PXTaggedFree(st_.block);
    }
    st_.block = nullptr;
    st_.data = nullptr;
    st_.externalMemory = false;
    if (!st_.externalVCL)
        st_.ownVcl.reset();
    st_.vcl = nullptr;
    st_.externalVCL = false;
    st_.vclRows.clear();
    PXFreeSegments(st_.segments);
    st_.rowsPerSegment = 0;
}

// Unlike FreeStorage, this also drops the alpha channel, palette, input profile and scratch row,
// and zeroes the size fields.
void TPXBitmap::Free()
{
    FreeStorage();
    st_.alphaChannel.reset();
    st_.palette.clear();
    st_.width = st_.height = st_.bitCount = st_.channelCount = 0;
    st_.rowLen = 0;
    st_.full = false;
    InputProfile.clear();
    scratchRow_.clear();
}

// other drops its own storage and takes all of st_, including size, palette and alpha channel.
// This bitmap keeps only its configuration (location, alignment, orientation, format) with zero
// size and no rows. ResizeTo, SetRowAlignment and the state stack use this to hold the old pixels
// while new storage is built.
void TPXBitmap::MoveStorageTo(TPXBitmap& other)
{
    other.FreeStorage();
    other.st_ = std::move(st_);
    st_ = Storage();
    // What the bitmap is configured to be stays with it; only the storage leaves.
    st_.location = other.st_.location;
    st_.rowAlignment = other.st_.rowAlignment;
    st_.orientation = other.st_.orientation;
    st_.isAlphaChannel = other.st_.isAlphaChannel;
    st_.paletteUsed = other.st_.paletteUsed;
    st_.pixelFormat = other.st_.pixelFormat;
    other.fileThreshold_ = fileThreshold_;
    other.allocationMode_ = allocationMode_;
}

// The file buffer object is reused across allocations; only the temporary file is created again,
// sized to hold every row.
bool TPXBitmap::ObtainFileStorage(int64_t size)
{
    if (!st_.fileBuffer)
        st_.fileBuffer = std::make_unique<TPXFileBuffer>();
    return st_.fileBuffer->CreateTempFile("IMG", true, size);
}

// Fails for negative sizes, sizes above half the address range and sizes above physical memory.
// The extra 128 bytes let data be rounded up to a 64-byte boundary: a block at ...1008 gives data
// at ...1040. Mode 0 uses malloc within the test limit, mode 1 forces the system allocator, and
// other modes let the tagged allocator choose by size.
bool TPXBitmap::ObtainMemoryStorage(int64_t size)
{
    if (size < 0 || uint64_t(size) > uint64_t(SIZE_MAX / 2))
        return false;
    // More than the machine has would only be address space, failing when the pixels are written.
    const int64_t physical = PXTotalPhysicalMemory();
    if (physical > 0 && size > physical)
        return false;
    const size_t total = size_t(size) + 128;
    void* block = nullptr;
    switch (allocationMode_) {
    case 0: block = PXAllocationAllowed(total) ? std::malloc(total) : nullptr; break;
    case 1: block = PXTaggedAlloc(total, true); break;
    default: block = PXTaggedAlloc(total); break;
    }
    if (block) {
        // Heap blocks come uncleared: rows a short file never reaches and the padding at the end
        // of each row would otherwise carry stale memory into saved files.
        if (allocationMode_ == 0 || PXTaggedTag(block) == 0)
            std::memset(block, 0, total);
        st_.block = block;
        // Recorded so that FreeStorage releases the block through the matching allocator.
        st_.blockMode = allocationMode_ == 0 ? 0 : 1;
        // Rounds up to the next multiple of 64, which the 128 spare bytes always leave room for.
        st_.data = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(block) + 63) & ~uintptr_t(63));
        return true;
    }
    // With segments, data stays null and RowAddress indexes the segment list instead.
    if (PXGlobalSettings().SegmentedMemory &&
        PXAllocSegments(st_.rowLen, st_.height, st_.segments, st_.rowsPerSegment))
        return true;
    return false;
}

// The size is height times rowLen; an overflow or a zero size fails. Requested locations are
// corrected by size first: with a 32 MiB threshold, 1000 rows of 30000 bytes (30,000,000 bytes) go
// to memory even when a file was asked for. A failed file falls back to memory, and failed memory
// falls back to a file only when FileFallback is set.
bool TPXBitmap::ObtainStorage()
{
    const auto size = CheckedMul(st_.height, st_.rowLen);
    if (!size || *size <= 0)
        return false;
    if (st_.location == pxFile && *size <= fileThreshold_)
        st_.location = pxMemory;
    if (st_.location == pxMemory && *size > fileThreshold_)
        st_.location = pxFile;
    bool ok = false;
    // A file that cannot be created turns the location into memory, so the branch below tries
    // memory next.
    if (st_.location == pxFile) {
        ok = ObtainFileStorage(*size);
        if (!ok)
            st_.location = pxMemory;
    }
    if (!ok && st_.location == pxMemory) {
        ok = ObtainMemoryStorage(*size);
        if (!ok && PXGlobalSettings().FileFallback) {
            st_.location = pxFile;
            ok = ObtainFileStorage(*size);
        }
    } else if (st_.location == pxTBitmap) {
        ok = ObtainVCLStorage(*size);
    }
    // New storage holds no image yet, so the full flag is cleared.
    if (ok)
        st_.full = false;
    return ok;
}

// Storage is rebuilt only when reallocate_ is set, the shape or format changes, or no storage
// exists; otherwise the old rows stay as they are. A rebuild drops the alpha channel and gives
// px8p 256 black palette entries. A virtual bitmap gets new numbers but no storage.
bool TPXBitmap::Allocate(int32_t width, int32_t height, TPXPixelFormat format)
{
    if (st_.location == pxTBitmap)
        SyncFromVCL();
    bool ok = true;
    const bool hasStorage = st_.data || !st_.segments.empty() || (st_.fileBuffer && st_.fileBuffer->IsOpen()) ||
                            !st_.vclRows.empty() || virtual_;
    if (reallocate_ || width != st_.width || height != st_.height || format != st_.pixelFormat || !hasStorage) {
        // A platform bitmap supplied from outside is kept: only its mapped rows are released.
        if (st_.location == pxTBitmap && st_.externalVCL) {
            UnmapAllNoThrow();
        } else {
            FreeStorage();
        }
        st_.alphaChannel.reset();
        st_.width = width;
        st_.height = height;
        SetFormatFields(IsValidPixelFormat(format) ? format : pxNull);
        if (st_.pixelFormat == px8p)
            st_.palette.assign(256, TRGB{});
        else
            st_.palette.clear();
        // An invalid format (already replaced by pxNull), a zero dimension or a zero row length
        // fails before any storage is asked for.
        ok = width > 0 && height > 0 && st_.pixelFormat != pxNull && st_.rowLen > 0;
        if (ok && !virtual_)
            ok = ObtainStorage();
        // On failure the size drops to 0 x 0 while the format stays, so rowLen becomes 0.
        if (!ok) {
            if (!virtual_)
                FreeStorage();
            st_.width = st_.height = 0;
            SetFormatFields(st_.pixelFormat);
        }
    }
    // The flag is consumed by every call, even when nothing was rebuilt, and Changed() fires in
    // both cases.
    reallocate_ = false;
    Changed();
    return ok;
}

// Always 24-bit RGB. clNone makes the alpha channel fully transparent, and an alpha below 255 is
// written to the alpha channel with negatives raised to 0; in both cases only when AlphaChannel()
// returns one.
bool TPXBitmap::AllocateFilled(int32_t width, int32_t height, TColor colour, int32_t alpha)
{
    if (!Allocate(width, height, px24RGB))
        return false;
    Fill(double(colour));
    if (colour == clNone) {
        if (TPXBitmap* a = AlphaChannel())
            a->Fill(0);
    } else if (alpha < 255) {
        if (TPXBitmap* a = AlphaChannel())
            a->Fill(double(std::max(alpha, 0)));
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// Reading the size and format.
int32_t TPXBitmap::BitCount()
{
    // Each size and format getter refreshes the fields from the platform bitmap first, so the
    // values below may change between calls.
    SyncFromVCL();
    return st_.bitCount;
}
int32_t TPXBitmap::Height()
{
    SyncFromVCL();
    return st_.height;
}
int32_t TPXBitmap::Width()
{
    SyncFromVCL();
    return st_.width;
}
TPXPixelFormat TPXBitmap::PixelFormat()
{
    SyncFromVCL();
    return st_.pixelFormat;
}
int64_t TPXBitmap::RowLen()
{
    SyncFromVCL();
    return st_.rowLen;
}
int32_t TPXBitmap::ChannelCount()
{
    SyncFromVCL();
    return st_.channelCount;
}

// ---------------------------------------------------------------------------------------------
// Rows.
uint8_t* TPXBitmap::VirtualRow(int32_t row, int32_t column, int32_t count)
{
    // A partial span is first asked from the provider; when it has none, the whole row is fetched
    // and offset by whole bytes per pixel.
    if (provider_) {
        if (column != 0 || count != st_.width)
            if (uint8_t* p = provider_->GetPixels(row, column, count))
                return p;
        uint8_t* r = provider_->GetRow(row);
        return r ? r + int64_t(column) * (st_.bitCount / 8) : nullptr;
    }
    // The callback yields 3-byte colours, so the scratch row is filled at 3 bytes per pixel for
    // the requested columns only, clipped to the width; the pointer returned points at the
    // requested column.
    if (pixelCallback_) {
        if (int64_t(scratchRow_.size()) < st_.rowLen)
            scratchRow_.resize(size_t(st_.rowLen));
        const int32_t end = std::min(st_.width, column + count);
        for (int32_t x = std::max(column, 0); x < end; ++x) {
            const TRGB c = pixelCallback_(x, row);
            std::memcpy(scratchRow_.data() + 3 * int64_t(x), &c, 3);
        }
        return scratchRow_.data() + 3 * int64_t(column);
    }
    // A virtual bitmap with neither source has no rows.
    return nullptr;
}

uint8_t* TPXBitmap::RowAddress(int32_t row)
{
    // Orientation 1 flips the row index. The memory block itself is stored bottom-up: with height
    // 100 and orientation 0, row 0 lies at offset 99 * rowLen.
    const int32_t r = st_.orientation == 1 ? st_.height - row - 1 : row;
    switch (st_.location) {
    case pxMemory:
        // Segments are indexed by r directly: with 250 rows per segment, r 600 is row 100 of
        // segment 2.
        if (!st_.segments.empty())
            return static_cast<uint8_t*>(st_.segments[size_t(r / st_.rowsPerSegment)]) +
                   int64_t(r % st_.rowsPerSegment) * st_.rowLen;
        if (!st_.data)
            return nullptr;
        return st_.data + int64_t(st_.height - r - 1) * st_.rowLen;
    // Only one file row is mapped at a time, so a pointer from an earlier call is released (and
    // written back) by the next call for another row. Use LockScanline to hold several rows.
    case pxFile: {
        if (!st_.fileBuffer || !st_.fileBuffer->IsOpen())
            return nullptr;
        // Mapping the same row again would write it back and read it again: keep the buffer.
        if (st_.mappedRow && st_.mappedRowNumber == r && (access_ & iaWrite) && st_.mappedAccess == access_)
            return st_.mappedRow;
        if (st_.mappedRow) {
            uint8_t* old = st_.mappedRow;
            st_.mappedRow = nullptr;
            st_.mappedRowNumber = -1;
            st_.fileBuffer->UnmapBlock(old);
        }
        // The file is laid out in r order, row r at byte r * rowLen.
        st_.mappedRow = st_.fileBuffer->MapBlock(access_, st_.rowLen, int64_t(r) * st_.rowLen);
        st_.mappedRowNumber = st_.mappedRow ? r : -1;
        st_.mappedAccess = access_;
        return st_.mappedRow;
    }
    case pxTBitmap:
        // A negative r turns into a huge size_t and so also returns nullptr.
        return size_t(r) < st_.vclRows.size() ? st_.vclRows[size_t(r)] : nullptr;
    }
    return nullptr;
}

uint8_t* TPXBitmap::Scanline(int32_t row)
{
    if (virtual_)
        return VirtualRow(row, 0, st_.width);
    return RowAddress(row);
}

// The column offset counts whole bytes per pixel; for 1-bit pixels bitCount / 8 is 0, so the
// pointer is the row start.
uint8_t* TPXBitmap::PixelPointer(int32_t row, int32_t column, int32_t count)
{
    if (virtual_)
        return VirtualRow(row, column, count);
    uint8_t* r = RowAddress(row);
    return r ? r + int64_t(column) * (st_.bitCount / 8) : nullptr;
}

// In file mode each call maps its own buffer, which stays valid until UnlockScanline or UnmapAll,
// unlike Scanline's single row. Other locations simply return Scanline, and there unlocking does
// nothing. Locking one row twice maps two buffers.
uint8_t* TPXBitmap::LockScanline(int32_t row)
{
    if (virtual_ || st_.location != pxFile)
        return Scanline(row);
    if (!st_.fileBuffer || !st_.fileBuffer->IsOpen())
        return nullptr;
    const int32_t r = st_.orientation == 1 ? st_.height - row - 1 : row;
    uint8_t* buffer = st_.fileBuffer->MapBlock(access_, st_.rowLen, int64_t(r) * st_.rowLen);
    if (buffer) {
        st_.lockedRows.push_back(buffer);
        st_.lockedRowNumbers.push_back(row);
    }
    return buffer;
}

// Searching from the end releases the most recent lock of that row first; a row that was never
// locked is ignored.
void TPXBitmap::UnlockScanline(int32_t row)
{
    if (virtual_ || st_.location != pxFile || !st_.fileBuffer)
        return;
    for (size_t i = st_.lockedRowNumbers.size(); i-- > 0;) {
        if (st_.lockedRowNumbers[i] == row) {
            uint8_t* buffer = st_.lockedRows[i];
            st_.lockedRows.erase(st_.lockedRows.begin() + ptrdiff_t(i));
            st_.lockedRowNumbers.erase(st_.lockedRowNumbers.begin() + ptrdiff_t(i));
            st_.fileBuffer->UnmapBlock(buffer);
            return;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Size changes.
void TPXBitmap::SetWidth(int32_t value)
{
    // An unchanged width returns before anything is reallocated, and Changed() is not fired.
    if (st_.location == pxTBitmap)
        SyncFromVCL();
    if (value == st_.width)
        return;
    ResizeTo(value, st_.height);
}

void TPXBitmap::SetHeight(int32_t value)
{
    if (st_.location == pxTBitmap)
        SyncFromVCL();
    if (value == st_.height)
        return;
    ResizeTo(st_.width, value);
}

// The alpha channel is resized first because MoveStorageTo below carries it into old and it is
// moved back afterwards. Pixel data is kept only when both the old and the new sizes are positive
// and the format is set; the overlapping rows and bytes are copied. A failed allocation restores
// the old image and leaves the size as it was.
void TPXBitmap::ResizeTo(int32_t width, int32_t height)
{
    if (st_.alphaChannel) {
        st_.alphaChannel->SetWidth(width);
        st_.alphaChannel->SetHeight(height);
    }
    if (virtual_) {
        st_.width = width;
        st_.height = height;
        SetFormatFields(st_.pixelFormat);
    } else if (st_.location == pxTBitmap && (st_.vcl || st_.pixelFormat != pxNull)) {
        ResizeVCL(width, height);
    } else if (st_.pixelFormat != pxNull && width > 0 && height > 0 && st_.width > 0 && st_.height > 0) {
        TPXBitmap old;
        MoveStorageTo(old);
        reallocate_ = true;
        if (!Allocate(width, height, old.st_.pixelFormat)) {
            // Keep the image rather than lose it to a failed resize.
            old.MoveStorageTo(*this);
            Changed();
            return;
        }
        CopyRowsFrom(old);
        st_.palette = old.st_.palette;
        st_.paletteUsed = old.st_.paletteUsed;
        st_.alphaChannel = std::move(old.st_.alphaChannel);
        st_.full = false;
    } else {
        // No pixels to keep: only the numbers change (a zero dimension drops the storage).
        if (width <= 0 || height <= 0)
            FreeStorage();
        st_.width = width;
        st_.height = height;
        SetFormatFields(st_.pixelFormat);
        reallocate_ = true;
    }
    Changed();
}

// Only positive multiples of 8 are accepted: 16 and 32 are, 12 is not. A changed alignment
// rebuilds the storage and copies the rows as ResizeTo does, keeping the full flag since every
// pixel stays the same.
void TPXBitmap::SetRowAlignment(int32_t bits)
{
    if (bits == st_.rowAlignment)
        return;
    // Only alignments that give whole bytes make sense for rows.
    if (bits <= 0 || (bits != 32 && bits % 8 != 0))
        return;
    if (virtual_) {
        st_.rowAlignment = bits;
        SetFormatFields(st_.pixelFormat);
        return;
    }
    reallocate_ = true;
    // A platform bitmap only gets the reallocate flag; its stored alignment is left unchanged
    // here.
    if (st_.location == pxTBitmap) {
        // The platform bitmap fixes its own row layout.
        Changed();
        return;
    }
    if (st_.pixelFormat != pxNull && st_.width > 0 && st_.height > 0) {
        TPXBitmap old;
        MoveStorageTo(old);
        st_.rowAlignment = bits;
        if (!Allocate(old.st_.width, old.st_.height, old.st_.pixelFormat)) {
            old.MoveStorageTo(*this);
            Changed();
            return;
        }
        CopyRowsFrom(old);
        st_.palette = old.st_.palette;
        st_.paletteUsed = old.st_.paletteUsed;
        st_.alphaChannel = std::move(old.st_.alphaChannel);
        st_.full = old.st_.full;
    } else {
        st_.rowAlignment = bits;
        SetFormatFields(st_.pixelFormat);
    }
    Changed();
}

// Copies min(height) rows of min(rowLen) bytes. It takes one memcpy when both are single memory
// blocks of equal layout, a file-to-file copy when both are files of equal layout, and otherwise
// goes row by row.
void TPXBitmap::CopyRowsFrom(TPXBitmap& source)
{
    const int32_t rows = std::min(st_.height, source.st_.height);
    const int64_t bytes = std::min(st_.rowLen, source.st_.rowLen);
    if (rows <= 0 || bytes <= 0)
        return;
    // One block each, same layout: the rows are one contiguous run in both.
    const bool blockHere = st_.location == pxMemory && st_.data && st_.segments.empty() && !virtual_;
    const bool blockThere = source.st_.location == pxMemory && source.st_.data && source.st_.segments.empty() &&
                            !source.virtual_;
    if (blockHere && blockThere && st_.rowLen == source.st_.rowLen && st_.height == source.st_.height &&
        st_.orientation == source.st_.orientation) {
        std::memcpy(st_.data, source.st_.data, size_t(st_.rowLen) * size_t(st_.height));
        return;
    }
    // The source is read-only. The destination is write-only only when whole rows are overwritten,
    // so a file row need not be read first. Otherwise the tail of each row must be read and kept.
    // Both access modes are restored, even on a throw.
    const TPXAccess srcAccess = source.access_, dstAccess = access_;
    source.access_ = iaRead;
    if (bytes == st_.rowLen)
        access_ = iaWrite;
    try {
        if (st_.location == pxFile && source.st_.location == pxFile && !virtual_ && !source.virtual_ &&
            st_.rowLen == source.st_.rowLen && st_.orientation == source.st_.orientation && st_.fileBuffer &&
            source.st_.fileBuffer && st_.fileBuffer->IsOpen() && source.st_.fileBuffer->IsOpen()) {
            // Mapped rows are written back before the file contents are copied underneath them.
            UnmapAll();
            source.UnmapAll();
            // With orientation 1, image row 0 is the file's last row, so the copied rows end at
            // the end of the file: height 100 and 80 rows give an offset of 20 rows.
            const int64_t first = st_.orientation == 1 ? int64_t(st_.height - rows) : 0;
            source.st_.fileBuffer->CopyTo(*st_.fileBuffer, int64_t(rows) * st_.rowLen, first * st_.rowLen);
        } else {
            for (int32_t y = 0; y < rows; ++y) {
                const uint8_t* s = source.Scanline(y);
                uint8_t* d = Scanline(y);
                if (s && d)
                    std::memcpy(d, s, size_t(bytes));
            }
        }
    } catch (...) {
        source.access_ = srcAccess;
        access_ = dstAccess;
        throw;
    }
    source.UnmapAllNoThrow();
    source.access_ = srcAccess;
    access_ = dstAccess;
}

// ---------------------------------------------------------------------------------------------
// Palette.
TRGB TPXBitmap::PaletteColor(int32_t index)
{
    // An index outside the palette reads as black.
    if (index < 0 || index >= PaletteLength())
        return TRGB{};
    return st_.palette[size_t(index)];
}

void TPXBitmap::SetPaletteColor(int32_t index, int32_t colour)
{
    if (index < 0 || index >= PaletteLength())
        return;
    st_.palette[size_t(index)] = IntToTRGB(colour);
    // A platform bitmap's colour table is kept equal to the palette.
    if (st_.location == pxTBitmap && st_.vcl)
        st_.vcl->ColorTable() = st_.palette;
    Changed();
}

// Does nothing when the destination is not a TPXBitmap or is this one. Otherwise the destination
// palette is cleared and paletteUsed set to 256 even when this bitmap has no palette.
void TPXBitmap::CopyPaletteTo(TPXBaseBitmap* destination)
{
    auto* d = dynamic_cast<TPXBitmap*>(destination);
    if (!d || d == this)
        return;
    d->st_.palette.clear();
    d->st_.paletteUsed = 256;
    if (!st_.palette.empty()) {
        d->st_.palette = st_.palette;
        d->st_.paletteUsed = st_.paletteUsed;
        if (d->st_.location == pxTBitmap && d->st_.vcl)
            d->st_.vcl->ColorTable() = d->st_.palette;
    }
}

void TPXBitmap::SetColorMap(const TPXArrayOfTRGB& map)
{
    // An empty map clears it; any other map must have exactly 256 entries.
    if (!map.empty() && map.size() != 256)
        throw EPXException("Color map must have 256 entries");
    colorMap_ = map;
}

// ---------------------------------------------------------------------------------------------
// Single pixels.
uint8_t TPXBitmap::PixelByte(int32_t x, int32_t y) { return *PixelPointer(y, x, 1); }

// Single-pixel setters can only clear the full flag, never set it, since one maximal pixel says
// nothing about the rest.
void TPXBitmap::SetPixelByte(int32_t x, int32_t y, uint8_t v)
{
    *PixelPointer(y, x, 1) = v;
    if (v != 255)
        st_.full = false;
}

// 16-bit samples are stored little-endian whatever the platform.
uint16_t TPXBitmap::PixelWord(int32_t x, int32_t y) { return ReadLE16(PixelPointer(y, x, 1)); }

void TPXBitmap::SetPixelWord(int32_t x, int32_t y, uint16_t v)
{
    WriteLE16(PixelPointer(y, x, 1), v);
    if (v != 65535)
        st_.full = false;
}

float TPXBitmap::PixelFloat(int32_t x, int32_t y)
{
    float v;
    std::memcpy(&v, PixelPointer(y, x, 1), 4);
    return v;
}

void TPXBitmap::SetPixelFloat(int32_t x, int32_t y, float v)
{
    std::memcpy(PixelPointer(y, x, 1), &v, 4);
    // Written as a negation so that NaN also clears the flag.
    if (!(v >= 1.0f))
        st_.full = false;
}

int32_t TPXBitmap::PixelCMYK(int32_t x, int32_t y) { return int32_t(ReadLE32(PixelPointer(y, x, 1))); }

void TPXBitmap::SetPixelCMYK(int32_t x, int32_t y, int32_t v)
{
    uint8_t* p = PixelPointer(y, x, 1);
    WriteLE32(p, uint32_t(v));
    // Only px32RGB cares about full here, testing the first three bytes, which SetPixelColor fills
    // with blue, green and red.
    if (st_.pixelFormat == px32RGB && (p[0] != 255 || p[1] != 255 || p[2] != 255))
        st_.full = false;
}

TRGB TPXBitmap::PixelRGB(int32_t x, int32_t y)
{
    TRGB c;
    std::memcpy(&c, PixelPointer(y, x, 1), 3);
    return c;
}

void TPXBitmap::SetPixelRGB(int32_t x, int32_t y, TRGB v)
{
    std::memcpy(PixelPointer(y, x, 1), &v, 3);
    // Lab bytes are not RGB components, so they never clear the flag.
    if (st_.pixelFormat != pxCIELab && !IsFullRGB(v))
        st_.full = false;
}

TRGB48 TPXBitmap::PixelRGB48(int32_t x, int32_t y)
{
    const uint8_t* p = PixelPointer(y, x, 1);
    return TRGB48{ReadLE16(p), ReadLE16(p + 2), ReadLE16(p + 4)};
}

void TPXBitmap::SetPixelRGB48(int32_t x, int32_t y, TRGB48 v)
{
    uint8_t* p = PixelPointer(y, x, 1);
    WriteLE16(p, v.r);
    WriteLE16(p + 2, v.g);
    WriteLE16(p + 4, v.b);
    if (v.r != 65535 || v.g != 65535 || v.b != 65535)
        st_.full = false;
}

uint8_t TPXBitmap::AlphaAt(int32_t x, int32_t y)
{
    TPXBitmap* a = AlphaChannel();
    // Without an alpha channel every pixel counts as opaque.
    return a ? a->PixelByte(x, y) : 255;
}

void TPXBitmap::SetAlphaAt(int32_t x, int32_t y, uint8_t v)
{
    if (TPXBitmap* a = AlphaChannel())
        a->SetPixelByte(x, y, v);
    Changed();
}

// Reduces any stored pixel to 8-bit RGB. 1-bit rows put the leftmost pixel in bit 7: x 10 is byte
// 1, mask 0x20. 16-bit and 48-bit samples keep the high byte (0x12AB gives 0x12), and floats are
// scaled by 255 and truncated (0.5 gives 127).
TRGB TPXBitmap::PixelColor(int32_t x, int32_t y)
{
    switch (st_.pixelFormat) {
    case px1g: {
        const uint8_t* row = virtual_ ? VirtualRow(y, 0, st_.width) : RowAddress(y);
        return (row[x >> 3] & (0x80 >> (x & 7))) ? CreateRGB(255, 255, 255) : TRGB{};
    }
    case px8p: return PaletteColor(PixelByte(x, y));
    case px8g: {
        const uint8_t g = PixelByte(x, y);
        return TRGB{g, g, g};
    }
    case px16g: {
        const auto g = uint8_t(PixelWord(x, y) >> 8);
        return TRGB{g, g, g};
    }
    case px24RGB: return PixelRGB(x, y);
    case px32f: {
        const auto g = uint8_t(SafeTrunc(double(PixelFloat(x, y)) * 255.0) & 0xFF);
        return TRGB{g, g, g};
    }
    case pxCMYK: {
        TCMYK c;
        std::memcpy(&c, PixelPointer(y, x, 1), 4);
        return CMYKToRGB(c);
    }
    case pxRGB48: {
        const TRGB48 c = PixelRGB48(x, y);
        return CreateRGB(uint8_t(c.r >> 8), uint8_t(c.g >> 8), uint8_t(c.b >> 8));
    }
    case pxCIELab: {
        TCIELab c;
        std::memcpy(&c, PixelPointer(y, x, 1), 3);
        return LabToRGB(c);
    }
    case px32RGB: {
        const uint8_t* p = PixelPointer(y, x, 1);
        return TRGB{p[0], p[1], p[2]};
    }
    default: return TRGB{};
    }
}

void TPXBitmap::SetPixelColor(int32_t x, int32_t y, TRGB colour)
{
    // Gray is computed for every format even though only the gray formats use it.
    const int32_t gray = GrayOf(colour.r, colour.g, colour.b);
    switch (st_.pixelFormat) {
    // Any nonzero channel sets the bit; only pure black clears it, and with it the full flag.
    case px1g: {
        uint8_t* row = virtual_ ? VirtualRow(y, 0, st_.width) : RowAddress(y);
        const auto mask = uint8_t(0x80 >> (x & 7));
        if (colour.r | colour.g | colour.b) {
            row[x >> 3] |= mask;
        } else {
            row[x >> 3] &= uint8_t(~mask);
            st_.full = false;
        }
        break;
    }
    case px8g: SetPixelByte(x, y, uint8_t(gray)); break;
    // Multiplying by 257 maps 0..255 onto 0..65535 exactly: 255 gives 65535.
    case px16g: SetPixelWord(x, y, uint16_t(gray * 257)); break;
    case px24RGB: SetPixelRGB(x, y, colour); break;
    case px32f: SetPixelFloat(x, y, float(gray) / 255.0f); break;
    case pxCMYK: {
        const TCMYK c = RGBToCMYK(colour);
        std::memcpy(PixelPointer(y, x, 1), &c, 4);
        break;
    }
    case pxRGB48: SetPixelRGB48(x, y, TRGB48{uint16_t(colour.r * 257), uint16_t(colour.g * 257), uint16_t(colour.b * 257)}); break;
    case pxCIELab: {
        const TCIELab c = RGBToLab(colour);
        std::memcpy(PixelPointer(y, x, 1), &c, 3);
        break;
    }
    // Written as blue, green, red and an opaque fourth byte.
    case px32RGB: {
        uint8_t* p = PixelPointer(y, x, 1);
        p[0] = colour.b;
        p[1] = colour.g;
        p[2] = colour.r;
        p[3] = 255;
        if (!IsFullRGB(colour))
            st_.full = false;
        break;
    }
    default: break;  // px8p: a colour has no index here
    }
}

// ---------------------------------------------------------------------------------------------
// Fills.
namespace {
// Fills larger than this bypass the caches: the bytes are not wanted there soon, and streaming
// stores skip reading every destination line first, so that a fill costs what memset costs.
constexpr size_t kStreamingFill = size_t(4) << 20;

// The pixel repeated over bytes at d. The pattern's period (a whole number of pixels and of
// 16-byte vectors) is held in registers and stored from there, aligned.
void RepeatPixel(uint8_t* d, size_t bytes, const uint8_t* pixel, size_t pixelBytes, bool streaming)
{
    // pattern holds 64 bytes of the pixel repeated. The period is lcm(pixelBytes, 16): 48 for 3 or
    // 6 bytes, 16 for 1, 2, 4 or 8.
    uint8_t pattern[64];
    for (size_t i = 0; i < sizeof pattern; ++i)
        pattern[i] = pixel[i % pixelBytes];
    const size_t period = pixelBytes * 16 / std::gcd(pixelBytes, size_t(16));
    // Bytes up to the next 16-byte boundary: an address ending in 9 gives a head of 7, capped at
    // the total.
    size_t head = size_t(-reinterpret_cast<uintptr_t>(d)) & 15;
    head = std::min(head, bytes);
    std::memcpy(d, pattern, head);
    d += head;
    bytes -= head;
    // The pattern is restarted at the pixel phase reached after the head: a 7-byte head with
    // 3-byte pixels starts at offset 1.
    const uint8_t* phased = pattern + head % pixelBytes;
#if defined(__SSE2__)
    __m128i v[3];
    // At most three vectors, since callers pass only pixel sizes whose period is 48 bytes or less.
    for (size_t k = 0; k < period / 16; ++k)
        v[k] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(phased + 16 * k));
    for (; bytes >= period; d += period, bytes -= period) {
        for (size_t k = 0; k < period / 16; ++k) {
            auto* at = reinterpret_cast<__m128i*>(d + 16 * k);
            if (streaming)
                _mm_stream_si128(at, v[k]);
            else
                _mm_store_si128(at, v[k]);
        }
    }
    // Makes the non-temporal stores visible in order before later stores.
    if (streaming)
        _mm_sfence();
#else
    (void)streaming;
    for (; bytes >= period; d += period, bytes -= period)
        std::memcpy(d, phased, period);
#endif
    // The tail is shorter than one period, and the phase is unchanged because d advanced by whole
    // periods.
    std::memcpy(d, phased, bytes);
}
}  // namespace

// Fills columns left..right of rows top..bottom (inclusive) with one pixel of pixelBytes bytes. A
// uniform pixel over a whole single block is one memset that also covers row padding.
void TPXBitmap::FillRows(int32_t left, int32_t top, int32_t right, int32_t bottom, const uint8_t* pixel,
                         int32_t pixelBytes)
{
    const int32_t count = right - left + 1;
    if (count <= 0 || bottom < top)
        return;
    const bool uniform = std::all_of(pixel, pixel + pixelBytes, [&](uint8_t b) { return b == pixel[0]; });
    const bool wholeRows = left == 0 && right == st_.width - 1;
    const bool oneBlock = !virtual_ && st_.location == pxMemory && st_.data && st_.segments.empty();
    // One block and whole rows: a single pass over the block.
    if (wholeRows && uniform && oneBlock && top == 0 && bottom == st_.height - 1) {
        std::memset(st_.data, pixel[0], size_t(st_.rowLen) * size_t(st_.height));
        return;
    }
    const size_t bytes = size_t(count) * size_t(pixelBytes);
    const size_t rows = size_t(bottom - top + 1);
    // Pixel sizes whose period fits the registers (all but 5 and 7 bytes).
    const bool repeatable = pixelBytes * 16 / std::gcd(pixelBytes, 16) <= 48;
    if (!uniform && repeatable) {
        // The total fill size, not each row, decides whether to bypass the caches.
        const bool streaming = bytes * rows >= kStreamingFill;
        // Rows without padding in one block are one run of pixels (bottom-up or top-down).
        if (wholeRows && oneBlock && size_t(st_.rowLen) == bytes) {
            // The lower of the two row addresses starts the run, since the block may be stored
            // bottom-up or top-down.
            RepeatPixel(std::min(Scanline(top), Scanline(bottom)), bytes * rows, pixel, size_t(pixelBytes), streaming);
            return;
        }
        for (int32_t y = top; y <= bottom; ++y)
            if (uint8_t* row = Scanline(y))
                RepeatPixel(row + size_t(left) * size_t(pixelBytes), bytes, pixel, size_t(pixelBytes), streaming);
        return;
    }
    // Uniform pixels and sizes outside the register period come here: one prebuilt row of pixels
    // is copied to every row.
    std::vector<uint8_t> pattern;
    if (!uniform) {
        pattern.resize(bytes);
        for (size_t i = 0; i < bytes; i += size_t(pixelBytes))
            std::memcpy(pattern.data() + i, pixel, size_t(pixelBytes));
    }
    for (int32_t y = top; y <= bottom; ++y) {
        uint8_t* row = Scanline(y);
        if (!row)
            continue;
        uint8_t* d = row + size_t(left) * size_t(pixelBytes);
        if (uniform)
            std::memset(d, pixel[0], bytes);
        else
            std::memcpy(d, pattern.data(), bytes);
    }
}

// Fills the clipped rectangle (edges inclusive) and updates the full flag for a whole fill.
void TPXBitmap::FillValue(int32_t left, int32_t top, int32_t right, int32_t bottom, double value)
{
    // The value is an index or sample for the gray and palette formats, a platform colour for the
    // colour formats, and a float for px32f. CMYK and Lab fills never set the full flag.
    const int64_t iv = SafeTrunc(value);
    bool full = false;
    uint8_t px[8] = {};
    int32_t n = 0;
    switch (st_.pixelFormat) {
    case px1g: {
        const bool set = iv != 0;
        full = set;
        // For whole rows every byte, padding included, gets 0 or 255; width 10 needs 2 bytes, and
        // rowLen covers at least those.
        if (left == 0 && right == st_.width - 1) {
            px[0] = set ? 255 : 0;
            const int32_t bytes = int32_t((int64_t(st_.width) + 7) / 8);
            for (int32_t y = top; y <= bottom; ++y)
                if (uint8_t* row = Scanline(y))
                    std::memset(row, px[0], size_t(st_.rowLen > bytes ? st_.rowLen : bytes));
        } else {
            for (int32_t y = top; y <= bottom; ++y) {
                uint8_t* row = Scanline(y);
                if (!row)
                    continue;
                for (int32_t x = left; x <= right; ++x) {
                    const auto mask = uint8_t(0x80 >> (x & 7));
                    row[x >> 3] = set ? uint8_t(row[x >> 3] | mask) : uint8_t(row[x >> 3] & ~mask);
                }
            }
        }
        st_.full = full;
        return;
    }
    case px8p:
    case px8g:
        px[0] = uint8_t(iv);
        n = 1;
        // Only exactly 255.0 counts as full; the fractional part is dropped for the stored byte.
        full = value == 255.0;
        break;
    case px16g:
        WriteLE16(px, uint16_t(iv));
        n = 2;
        full = uint16_t(iv) == 65535;
        break;
    case px24RGB: {
        const TRGB c = PlatformColorToRGB(iv);
        std::memcpy(px, &c, 3);
        n = 3;
        full = IsFullRGB(c);
        break;
    }
    case px32f: {
        const float f = float(value);
        std::memcpy(px, &f, 4);
        n = 4;
        full = value == 1.0;
        break;
    }
    case pxCMYK: {
        const TCMYK c = RGBToCMYK(PlatformColorToRGB(iv));
        std::memcpy(px, &c, 4);
        n = 4;
        break;
    }
    case pxRGB48: {
        const TRGB c = PlatformColorToRGB(iv);
        WriteLE16(px, uint16_t(c.r * 257));
        WriteLE16(px + 2, uint16_t(c.g * 257));
        WriteLE16(px + 4, uint16_t(c.b * 257));
        n = 6;
        full = IsFullRGB(c);
        break;
    }
    case pxCIELab: {
        const TCIELab c = RGBToLab(PlatformColorToRGB(iv));
        std::memcpy(px, &c, 3);
        n = 3;
        break;
    }
    case px32RGB: {
        const TRGB c = PlatformColorToRGB(iv);
        px[0] = c.b;
        px[1] = c.g;
        px[2] = c.r;
        // The top byte of the value becomes the fourth byte: 0x80FF0000 stores 0x80.
        px[3] = uint8_t(uint64_t(iv) >> 24);
        n = 4;
        full = IsFullRGB(c);
        break;
    }
    default: return;
    }
    FillRows(left, top, right, bottom, px, n);
    st_.full = full;
}

// Write access lets file rows be mapped without reading them first, and UnmapAll writes back the
// last mapped row. The access mode is restored even when a write-back throws.
void TPXBitmap::Fill(double value)
{
    const TPXAccess saved = access_;
    access_ = iaWrite;
    try {
        if (st_.width > 0 && st_.height > 0)
            FillValue(0, 0, st_.width - 1, st_.height - 1, value);
        UnmapAll();
    } catch (...) {
        access_ = saved;
        throw;
    }
    access_ = saved;
    Changed();
}

// The low 24 bits hold the colour and the top 8 the alpha. px32RGB stores the value little-endian
// as 4 bytes, and other formats go through Fill with the colour part.
void TPXBitmap::FillWithColorAndAlpha(uint32_t value)
{
    const TPXAccess saved = access_;
    access_ = iaWrite;
    try {
        if (st_.pixelFormat == px32RGB) {
            uint8_t px[4];
            WriteLE32(px, value);
            if (st_.width > 0 && st_.height > 0)
                FillRows(0, 0, st_.width - 1, st_.height - 1, px, 4);
            st_.full = px[0] == 255 && px[1] == 255 && px[2] == 255;
            UnmapAll();
        } else {
            Fill(double(TRGB2TColor(IntToTRGB(int32_t(value & 0xFFFFFF)))));
        }
        if (TPXBitmap* a = AlphaChannel())
            a->Fill(double(value >> 24));
    } catch (...) {
        access_ = saved;
        throw;
    }
    access_ = saved;
    Changed();
}

// The rectangle is clipped to the bitmap first. An 8-bit alpha channel rescans every row to decide
// full. Otherwise the bitmap stays full only if it was full and the fill kept it full.
void TPXBitmap::FillRect(int32_t left, int32_t top, int32_t right, int32_t bottom, double value)
{
    left = std::max(left, 0);
    top = std::max(top, 0);
    right = std::min(right, st_.width - 1);
    bottom = std::min(bottom, st_.height - 1);
    if (left > right || top > bottom)
        return;
    const bool wasFull = st_.full;
    FillValue(left, top, right, bottom, value);
    if (st_.isAlphaChannel && (st_.pixelFormat == px8g || st_.pixelFormat == px8p)) {
        st_.full = true;
        for (int32_t y = 0; y < st_.height && st_.full; ++y) {
            const uint8_t* row = Scanline(y);
            st_.full = std::all_of(row, row + st_.width, [](uint8_t b) { return b == 255; });
        }
    } else {
        st_.full = wasFull && st_.full;
    }
    Changed();
}

// ---------------------------------------------------------------------------------------------
// Copies.
void TPXBitmap::CopyRect(TPXBitmap* destination, int32_t destX, int32_t destY, int32_t srcX, int32_t srcY,
                         int32_t width, int32_t height, bool withAlpha)
{
    if (!destination)
        return;
    TPXBitmap& d = *destination;
    int64_t dx = destX, dy = destY, sx = srcX, sy = srcY, w = width, h = height;
    if (dx < 0) {
        sx -= dx;
        w += dx;
        dx = 0;
    }
    if (dy < 0) {
        sy -= dy;
        h += dy;
        dy = 0;
    }
    sx = std::max<int64_t>(sx, 0);
    sy = std::max<int64_t>(sy, 0);
    w = std::min({w, int64_t(st_.width) - sx, int64_t(d.st_.width) - dx});
    h = std::min({h, int64_t(st_.height) - sy, int64_t(d.st_.height) - dy});
    // Nothing left to copy still notifies the destination.
    if (w < 1 || h < 1) {
        d.Changed();
        return;
    }
    const TPXPixelFormat sf = st_.pixelFormat, df = d.st_.pixelFormat;
    // Walk rows away from an overlap when copying inside one bitmap.
    const bool upward = &d == this && dy > sy;
    for (int64_t i = 0; i < h; ++i) {
        const int64_t k = upward ? h - 1 - i : i;
        const auto srow = int32_t(sy + k), drow = int32_t(dy + k);
        if (sf == df && sf != px1g && sf != pxNull) {
            const int64_t bpp = st_.bitCount / 8;
            // The source row is locked rather than scanned, so in file mode it stays mapped while
            // the destination maps its own row.
            uint8_t* s = LockScanline(srow);
            uint8_t* t = d.Scanline(drow);
            if (s && t)
                std::memmove(t + dx * bpp, s + sx * bpp, size_t(w * bpp));
            UnlockScanline(srow);
        } else if (sf == px1g && (df == px1g || df == px24RGB)) {
            uint8_t* s = LockScanline(srow);
            uint8_t* t = d.Scanline(drow);
            if (s && t) {
                std::vector<uint8_t> bits(s, s + (sx + w + 7) / 8);  // overlap-safe copy of the source bits
                for (int64_t x = 0; x < w; ++x) {
                    const bool on = bits[size_t((sx + x) >> 3)] & (0x80 >> ((sx + x) & 7));
                    if (df == px1g) {
                        const auto mask = uint8_t(0x80 >> ((dx + x) & 7));
                        uint8_t& b = t[(dx + x) >> 3];
                        b = on ? uint8_t(b | mask) : uint8_t(b & ~mask);
                    } else {
                        std::memset(t + 3 * (dx + x), on ? 255 : 0, 3);
                    }
                }
            }
            UnlockScanline(srow);
        } else {
            // Different formats: through colours, one pixel at a time.
            for (int64_t x = 0; x < w; ++x)
                d.SetPixelColor(int32_t(dx + x), drow, PixelColor(int32_t(sx + x), srow));
        }
    }
    // memmove leaves the full flag alone, so the destination alpha is full only if both alpha
    // channels were full before the copy.
    if (withAlpha && st_.alphaChannel && !d.st_.isAlphaChannel) {
        TPXBitmap* da = d.AlphaChannel();
        const bool bothFull = st_.alphaChannel->st_.full && da->st_.full;
        st_.alphaChannel->CopyRect(da, int32_t(dx), int32_t(dy), int32_t(sx), int32_t(sy), int32_t(w), int32_t(h));
        da->st_.full = bothFull;
    }
    d.Changed();
}

// Anything but a TPXBitmap throws; assigning a bitmap to itself does nothing.
void TPXBitmap::Assign(TPXBaseBitmap* source)
{
    auto* s = dynamic_cast<TPXBitmap*>(source);
    if (!s)
        throw EPXException("Invalid Source");
    if (s == this)
        return;
    AssignFrom(*s, false);
}

void TPXBitmap::Assign(TBitmap* source)
{
    if (!source)
        throw EPXException("Invalid Source");
    CopyFromTBitmap(source);
}

// Copies only pixels, palette and input profile: this bitmap's alignment, orientation, alpha
// channel and display attributes stay, and an empty source does nothing.
void TPXBitmap::AssignImage(TPXBaseBitmap* source)
{
    auto* s = dynamic_cast<TPXBitmap*>(source);
    if (!s)
        throw EPXException("Invalid Source");
    if (s == this || s->IsEmpty())
        return;
    AssignFrom(*s, true);
}

// Takes the source's layout when imageOnly is false, then rebuilds or reuses storage, copies the
// rows, palette and profile, and for a full assign deep-copies the alpha channel, the attributes
// and the parameter record.
void TPXBitmap::AssignFrom(TPXBitmap& s, bool imageOnly)
{
    s.SyncFromVCL();
    reallocate_ = true;
    const bool sourceEmpty = s.st_.width <= 0 || s.st_.height <= 0 || s.st_.rowLen == 0 || s.st_.bitCount == 0;
    if (!imageOnly) {
        st_.rowAlignment = s.st_.rowAlignment;
        st_.orientation = s.st_.orientation;
    }
    bool haveRows = false;
    // Storage of exactly the new shape, that the size rule would choose again, is overwritten in
    // place: new storage would hold the same rows and cost a page fault on every page of it (or a
    // new temporary file).
    const bool sameShape = st_.width == s.st_.width && st_.height == s.st_.height &&
                           st_.pixelFormat == s.st_.pixelFormat && st_.rowLen > 0 &&
                           st_.rowLen == PXRowLength(st_.width, st_.bitCount, st_.rowAlignment);
    // Storage counts as reusable only if ObtainStorage would pick the same place again for this
    // size: memory at or below the threshold, a file above it.
    const bool inMemory = st_.location == pxMemory && st_.data && !st_.externalMemory && st_.segments.empty() &&
                          int64_t(st_.height) * st_.rowLen <= fileThreshold_;
    const bool inFile = st_.location == pxFile && st_.fileBuffer && st_.fileBuffer->IsOpen() &&
                        int64_t(st_.height) * st_.rowLen > fileThreshold_;
    if (!sourceEmpty && sameShape && !virtual_ && (inMemory || inFile))
        reallocate_ = false;
    // For a platform bitmap an empty source allocates nothing, so the old rows stay.
    if (st_.location == pxTBitmap) {
        if (!sourceEmpty) {
            std::unique_ptr<TPXBitmap> keepAlpha = std::move(st_.alphaChannel);
            haveRows = Allocate(s.st_.width, s.st_.height, s.st_.pixelFormat);
            if (imageOnly)
                st_.alphaChannel = std::move(keepAlpha);
        }
    } else {
        std::unique_ptr<TPXBitmap> keepAlpha = std::move(st_.alphaChannel);
        haveRows = Allocate(s.st_.width, s.st_.height, s.st_.pixelFormat);
        if (imageOnly)
            st_.alphaChannel = std::move(keepAlpha);
    }
    if (haveRows)
        CopyRowsFrom(s);
    st_.full = imageOnly ? false : s.st_.full;
    if (!imageOnly && !st_.isAlphaChannel) {
        if (s.st_.alphaChannel) {
            auto a = std::make_unique<TPXBitmap>();
            // The flag is set before the nested assign so it skips alpha handling of its own; a
            // platform-bitmap owner gets an alpha channel in memory.
            a->st_.isAlphaChannel = true;
            a->st_.location = st_.location == pxTBitmap ? pxMemory : st_.location;
            a->fileThreshold_ = fileThreshold_;
            a->AssignFrom(*s.st_.alphaChannel, false);
            a->st_.isAlphaChannel = true;
            st_.alphaChannel = std::move(a);
        } else {
            st_.alphaChannel.reset();
        }
    }
    s.CopyPaletteTo(this);
    InputProfile = s.InputProfile;
    if (!imageOnly) {
        ditherMode_ = s.ditherMode_;
        s.CopyAttributesTo(*this);
        // The record is copied only when the source has one and a Copy hook and a destination
        // record exist.
        if (s.params_ && ParamsHooks().Copy && Params())
            ParamsHooks().Copy(params_.get(), s.params_.get());
    }
    Changed();
}

// Copies display settings, colour map, profile and dither mode, but no pixels or storage.
void TPXBitmap::CopyAttributesTo(TPXBitmap& other) const
{
    other.DisplayRangeMin = DisplayRangeMin;
    other.DisplayRangeMax = DisplayRangeMax;
    std::copy(std::begin(DisplayOffsets), std::end(DisplayOffsets), std::begin(other.DisplayOffsets));
    other.OffsetsActive = OffsetsActive;
    other.DisplayContrast = DisplayContrast;
    other.colorMap_ = colorMap_;
    other.InputProfile = InputProfile;
    other.ditherMode_ = ditherMode_;
}

// Only the pixel bytes of each row are tested, not the padding: 10 pixels at 1 bit test 2 bytes. A
// row that cannot be had ends the scan with the result so far.
bool TPXBitmap::IsAllZero()
{
    const int64_t bytes = (int64_t(st_.width) * st_.bitCount + 7) / 8;
    const TPXAccess saved = access_;
    access_ = iaRead;
    bool zero = true;
    for (int32_t y = 0; y < st_.height && zero; ++y) {
        const uint8_t* row = Scanline(y);
        if (!row)
            break;
        zero = std::all_of(row, row + bytes, [](uint8_t b) { return b == 0; });
    }
    UnmapAllNoThrow();
    access_ = saved;
    return zero;
}

// ---------------------------------------------------------------------------------------------
// State.
void TPXBitmap::Changed()
{
    // Every change ends here, so OnChange also fires for calls that changed nothing, such as an
    // Allocate with the same shape.
    modified_ = true;
    if (OnChange)
        OnChange(this);
}

// The original storage moves into the saved bitmap and this bitmap is rebuilt as a copy of it. The
// stack therefore holds the untouched blocks, and editing this bitmap never reaches them.
// Unmapping first writes file rows back before the move.
void TPXBitmap::PushState()
{
    auto saved = std::make_unique<TPXBitmap>();
    UnmapAllNoThrow();
    MoveStorageTo(*saved);
    CopyAttributesTo(*saved);
    saved->virtual_ = false;
    AssignFrom(*saved, false);
    savedStates_.push_back(std::move(saved));
}

// Last in, first out; an empty stack does nothing. The current rows are freed and the saved ones,
// with their threshold and allocation mode, move back. reallocate_ makes the next Allocate build
// fresh storage.
void TPXBitmap::PopState()
{
    if (savedStates_.empty())
        return;
    std::unique_ptr<TPXBitmap> saved = std::move(savedStates_.back());
    savedStates_.pop_back();
    FreeStorage();
    saved->MoveStorageTo(*this);
    saved->CopyAttributesTo(*this);
    reallocate_ = true;
    Changed();
}

// ---------------------------------------------------------------------------------------------
// Virtual bitmaps.
void TPXBitmap::SetVirtualProvider(TPXVirtualBitmapProvider* provider, int32_t width, int32_t height,
                                   TPXPixelFormat format)
{
    // Everything held is freed first. A null provider leaves an empty, non-virtual bitmap, and an
    // invalid format becomes pxNull.
    Free();
    provider_ = provider;
    pixelCallback_ = nullptr;
    virtual_ = provider != nullptr;
    if (!virtual_) {
        Changed();
        return;
    }
    st_.width = width;
    st_.height = height;
    SetFormatFields(IsValidPixelFormat(format) ? format : pxNull);
    Changed();
}

// The format is always 24-bit RGB, matching the 3-byte colours that VirtualRow writes from the
// callback.
void TPXBitmap::SetVirtualCallback(TPXVirtualPixelCallback callback, int32_t width, int32_t height)
{
    Free();
    provider_ = nullptr;
    pixelCallback_ = std::move(callback);
    virtual_ = bool(pixelCallback_);
    if (!virtual_) {
        Changed();
        return;
    }
    st_.width = width;
    st_.height = height;
    SetFormatFields(px24RGB);
    Changed();
}

/*
 * Keeps bitmap pixels in memory in two forms. TPXDibbitmap holds one zeroed byte vector of 1-bit
 * or 24-bit rows, each padded by PXRowLength to 32 bits and stored bottom-up, so Scanline(0) is
 * the last row in memory. Its size is set only through Allocate, and Assign copies another
 * TPXDibbitmap. TPXWorkBitmap holds scratch rows of any bit count, in one tagged block when that
 * can be had and in segments otherwise, and its Scanline hides which of the two is in use.
 */
#include <algorithm>
#include <cstring>
#include <new>

#include "bitmap/pxalloc.h"
#include "bitmap/pxbitmap.h"
#include "common/kvpxutils.h"
#include "platform/pxsystem.h"

// ---------------------------------------------------------------------------------------------
// TPXDibbitmap: 1 or 24 bits, bottom-up rows, 32-bit aligned.
uint8_t* TPXDibbitmap::Scanline(int32_t row) { return bits_.data() + int64_t(height_ - row - 1) * rowLen_; }

// The buffer's size is fixed by Allocate, so changing width or height alone always throws.
void TPXDibbitmap::SetWidth(int32_t) { throw EPXException("Cannot resize TPXDibBitmap"); }
void TPXDibbitmap::SetHeight(int32_t) { throw EPXException("Cannot resize TPXDibBitmap"); }

TPXPixelFormat TPXDibbitmap::PixelFormat()
{
    if (bitCount_ == 1)
        return px1g;
    if (bitCount_ == 24)
        return px24RGB;
    return pxNull;
}

// Arguments are checked before anything is freed, so a bad format or a non-positive size keeps the
// old pixels. Every later failure returns false and leaves the bitmap empty.
bool TPXDibbitmap::Allocate(int32_t width, int32_t height, TPXPixelFormat format)
{
    if ((format != px1g && format != px24RGB) || width <= 0 || height <= 0)
        return false;
    const int32_t bits = format == px1g ? 1 : 24;
    const int64_t len = PXRowLength(width, bits, 32);
    const auto size = CheckedMul(len, height);
    bits_.clear();
    bits_.shrink_to_fit();
    width_ = height_ = bitCount_ = 0;
    rowLen_ = 0;
    // Rejects a row length or total that does not fit, and anything over half the address space,
    // before trying to allocate. Example: width 10 at 24 bits is 30 bytes, padded to 32, so height
    // 5 needs 160 bytes.
    if (len <= 0 || !size || uint64_t(*size) > uint64_t(SIZE_MAX / 2))
        return false;
    // A failed allocation becomes false instead of an exception.
    try {
        bits_.assign(size_t(*size), 0);
    } catch (const std::bad_alloc&) {
        return false;
    }
    // The size fields are set only after the buffer exists, so a failed call never leaves sizes
    // without pixels.
    width_ = width;
    height_ = height;
    bitCount_ = bits;
    rowLen_ = len;
    return true;
}

// The last argument is not used. The colour is converted to a TRGB, and its first three bytes are
// copied into every pixel of every row.
bool TPXDibbitmap::AllocateFilled(int32_t width, int32_t height, TColor colour, int32_t)
{
    if (!Allocate(width, height, px24RGB))
        return false;
    const TRGB c = TColor2TRGB(ColorToRGB(colour));
    for (int32_t y = 0; y < height_; ++y) {
        uint8_t* row = Scanline(y);
        for (int32_t x = 0; x < width_; ++x)
            std::memcpy(row + 3 * int64_t(x), &c, 3);
    }
    return true;
}

// Only another TPXDibbitmap is accepted. Assigning to itself does nothing, and an empty source
// empties this bitmap. Otherwise pixels are copied only when Allocate succeeds, and a failure
// leaves this bitmap empty.
void TPXDibbitmap::Assign(TPXBaseBitmap* source)
{
    auto* s = dynamic_cast<TPXDibbitmap*>(source);
    if (!s)
        throw EPXException("Invalid Source");
    if (s == this)
        return;
    if (s->bitCount_ == 0) {
        bits_.clear();
        width_ = height_ = bitCount_ = 0;
        rowLen_ = 0;
        return;
    }
    if (Allocate(s->width_, s->height_, s->PixelFormat()))
        bits_ = s->bits_;
}

// ---------------------------------------------------------------------------------------------
// TPXWorkBitmap: scratch rows with the bitmap's memory strategy.
TPXWorkBitmap::TPXWorkBitmap(int32_t width, int32_t bitCount, int32_t height)
{
    // Non-positive sizes leave an empty work bitmap. Allocate can throw EOutOfMemory from here.
    if (width > 0 && height > 0)
        Allocate(width, height, bitCount);
}

TPXWorkBitmap::~TPXWorkBitmap() { Free(); }

// Releases whichever storage is held and zeroes the sizes, so Free can run twice and Allocate sees
// nothing held.
void TPXWorkBitmap::Free()
{
    PXTaggedFree(block_);
    block_ = nullptr;
    PXFreeSegments(segments_);
    rowsPerSegment_ = 0;
    width_ = height_ = bitCount_ = 0;
    rowLen_ = 0;
}

void TPXWorkBitmap::Allocate(int32_t width, int32_t height, int32_t bitCount)
{
    // Asking again for the same size keeps the current rows and their contents instead of
    // reallocating.
    if (width == width_ && height == height_ && bitCount == bitCount_ && (block_ || !segments_.empty()))
        return;
    Free();
    if (width <= 0 || height <= 0 || bitCount <= 0)
        return;
    const int64_t len = PXRowLength(width, bitCount, 32);
    const auto size = CheckedMul(len, height);
    const int64_t physical = PXTotalPhysicalMemory();
    // Besides the overflow checks, a request larger than the machine's total physical memory is
    // refused, unless that total is unknown (zero or less).
    if (len <= 0 || !size || uint64_t(*size) > uint64_t(SIZE_MAX / 2) || (physical > 0 && *size > physical))
        throw EOutOfMemory();
    // One block is tried first. Only when that fails are the rows spread over segments, and if
    // both fail the call throws.
    block_ = PXTaggedAlloc(size_t(*size));
    if (!block_ && !PXAllocSegments(len, height, segments_, rowsPerSegment_))
        throw EOutOfMemory();
    width_ = width;
    height_ = height;
    bitCount_ = bitCount;
    rowLen_ = len;
}

// A single block stores rows bottom-up, as TPXDibbitmap does. With segments, row r is row r %
// rowsPerSegment_ of segment r / rowsPerSegment_; with 64 rows per segment, row 130 is row 2 of
// segment 2. An empty bitmap gives nullptr.
uint8_t* TPXWorkBitmap::Scanline(int32_t row)
{
    if (block_)
        return static_cast<uint8_t*>(block_) + rowLen_ * int64_t(height_ - row - 1);
    if (segments_.empty())
        return nullptr;
    return static_cast<uint8_t*>(segments_[size_t(row / rowsPerSegment_)]) + int64_t(row % rowsPerSegment_) * rowLen_;
}

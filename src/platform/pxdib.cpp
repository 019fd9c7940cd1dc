/*
 * Implements an in-memory bitmap whose rows run top-down and are padded to 4 bytes, in formats
 * from 1 to 32 bits per pixel. Palette formats start with a default colour table from
 * DefaultTable. Pixel access converts between stored values and colours, and picks palette entries
 * by the smallest squared distance. Every change of size or format goes through Reallocate, which
 * builds a fresh bitmap, carries over the overlapping pixels and only then replaces this one.
 */
#include "platform/pxdib.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "common/kvpxutils.h"

namespace {
// The classic 16-colour table, given to new 4-bit bitmaps.
const TRGB Classic16[16] = {
    CreateRGB(0, 0, 0),       CreateRGB(128, 0, 0),   CreateRGB(0, 128, 0),   CreateRGB(128, 128, 0),
    CreateRGB(0, 0, 128),     CreateRGB(128, 0, 128), CreateRGB(0, 128, 128), CreateRGB(192, 192, 192),
    CreateRGB(128, 128, 128), CreateRGB(255, 0, 0),   CreateRGB(0, 255, 0),   CreateRGB(255, 255, 0),
    CreateRGB(0, 0, 255),     CreateRGB(255, 0, 255), CreateRGB(0, 255, 255), CreateRGB(255, 255, 255)};

// Gives 2 entries for 1 bit, 16 for 4 bits and 256 for 8 bits (216 cube entries plus 40 grays).
// Any other depth gets an empty table. Cube levels step by 51, so they are 0, 51, 102, 153, 204
// and 255.
TPXArrayOfTRGB DefaultTable(int bits)
{
    TPXArrayOfTRGB t;
    if (bits == 1) {
        t = {CreateRGB(0, 0, 0), CreateRGB(255, 255, 255)};
    } else if (bits == 4) {
        t.assign(std::begin(Classic16), std::end(Classic16));
    } else if (bits == 8) {
        // A 6 x 6 x 6 colour cube followed by a gray ramp, so that any colour has a near entry.
        for (int r = 0; r < 6; ++r)
            for (int g = 0; g < 6; ++g)
                for (int b = 0; b < 6; ++b)
                    t.push_back(CreateRGB(uint8_t(r * 51), uint8_t(g * 51), uint8_t(b * 51)));
        // The ramp spans 0 to 255 in 40 steps, using integer division: i = 1 gives 255 / 39 = 6,
        // and i = 39 gives 255.
        for (int i = 0; i < 40; ++i) {
            const auto v = uint8_t(i * 255 / 39);
            t.push_back(CreateRGB(v, v, v));
        }
    }
    return t;
}

// This is the storage depth, not the colour depth. 15-bit pixels also take 2 bytes, so pf15bit and
// pf16bit both report 16.
int BitsOf(TPixelFormatDIB f)
{
    switch (f) {
    case pf1bit: return 1;
    case pf4bit: return 4;
    case pf8bit: return 8;
    case pf15bit:
    case pf16bit: return 16;
    case pf32bit: return 32;
    default: return 24;  // the device format and custom formats are kept as 24 bits here
    }
}

// Bytes per row, rounded up to whole 32-bit words. Width 10 at 4 bits is (40 + 31) / 32 = 2 words,
// or 8 bytes. Width 3 at 24 bits is (72 + 31) / 32 = 3 words, or 12 bytes. The 64-bit product
// keeps wide rows from overflowing.
int64_t RowLengthOf(int32_t width, int bits) { return ((int64_t(width) * bits + 31) / 32) * 4; }

// Linear search for the entry with the smallest squared RGB distance. Ties go to the lower index,
// an exact match stops the search, and an empty table gives 0.
int NearestIndex(const TPXArrayOfTRGB& table, TRGB c)
{
    int best = 0;
    int bestDist = 1 << 30;
    for (size_t i = 0; i < table.size(); ++i) {
        const int dr = table[i].r - c.r, dg = table[i].g - c.g, db = table[i].b - c.b;
        const int d = dr * dr + dg * dg + db * db;
        if (d < bestDist) {
            bestDist = d;
            best = int(i);
            if (d == 0)
                break;
        }
    }
    return best;
}
}  // namespace

// format_ is set before the table and the size, so that both DefaultTable and Reallocate see the
// requested format. A 0 x 0 request returns early in SetSize and allocates no pixel memory.
TBitmap::TBitmap(int32_t width, int32_t height, TPixelFormatDIB format)
{
    format_ = format;
    colorTable_ = DefaultTable(BitsOf(format));
    SetSize(width, height);
}

int TBitmap::BitsPerPixel() const { return BitsOf(format_); }

int64_t TBitmap::RowLength() const { return RowLengthOf(width_, BitsPerPixel()); }

// Negative sizes become 0. An unchanged size returns before Reallocate, so the pixels and table
// are not touched.
void TBitmap::SetSize(int32_t w, int32_t h)
{
    w = std::max(w, 0);
    h = std::max(h, 0);
    if (w == width_ && h == height_)
        return;
    Reallocate(w, h, format_);
}

void TBitmap::SetPixelFormat(TPixelFormatDIB f)
{
    if (f == format_)
        return;
    Reallocate(width_, height_, f);
}

TRGB TBitmap::PixelRGB(int32_t x, int32_t y) const
{
    const uint8_t* row = ScanLine(y);
    auto fromTable = [&](int i) { return size_t(i) < colorTable_.size() ? colorTable_[size_t(i)] : TRGB{}; };
    switch (format_) {
    // At 1 bit the leftmost pixel is the high bit of its byte, so x = 10 reads bit 5 of byte 1. At
    // 4 bits, even x is the high nibble. An index past the table gives a default TRGB.
    case pf1bit: return fromTable((row[x >> 3] >> (7 - (x & 7))) & 1);
    case pf4bit: return fromTable((x & 1) ? (row[x >> 1] & 15) : (row[x >> 1] >> 4));
    case pf8bit: return fromTable(row[x]);
    // 5-5-5 packing with each field scaled by 8, so full intensity reads back as 248, not 255. The
    // 16-bit case uses 5-6-5 and scales green by 4.
    case pf15bit: {
        const int v = ReadLE16(row + 2 * x);
        return CreateRGB(uint8_t(((v >> 10) & 31) * 8), uint8_t(((v >> 5) & 31) * 8), uint8_t((v & 31) * 8));
    }
    case pf16bit: {
        const int v = ReadLE16(row + 2 * x);
        return CreateRGB(uint8_t((v >> 11) * 8), uint8_t(((v >> 5) & 63) * 4), uint8_t((v & 31) * 8));
    }
    case pf32bit: return TRGB{row[4 * x], row[4 * x + 1], row[4 * x + 2]};
    default: return TRGB{row[3 * x], row[3 * x + 1], row[3 * x + 2]};
    }
}

void TBitmap::SetPixelRGB(int32_t x, int32_t y, TRGB c)
{
    uint8_t* row = ScanLine(y);
    switch (format_) {
    case pf1bit: {
        // The bit is set for any nonzero nearest index and cleared for index 0. Only the pixel's
        // own bit in the shared byte changes.
        const uint8_t mask = uint8_t(0x80 >> (x & 7));
        if (NearestIndex(colorTable_, c))
            row[x >> 3] |= mask;
        else
            row[x >> 3] &= uint8_t(~mask);
        break;
    }
    case pf4bit: {
        const int i = NearestIndex(colorTable_, c) & 15;
        uint8_t& b = row[x >> 1];
        // Odd x replaces the low nibble and keeps the high one; even x does the reverse. This
        // matches the order PixelRGB reads.
        b = (x & 1) ? uint8_t((b & 0xF0) | i) : uint8_t((b & 0x0F) | (i << 4));
        break;
    }
    case pf8bit: row[x] = uint8_t(NearestIndex(colorTable_, c)); break;
    // Colour channels are truncated to the field widths, for example 255 >> 3 = 31. Green keeps 6
    // bits in the 16-bit form.
    case pf15bit: WriteLE16(row + 2 * x, uint16_t(((c.r >> 3) << 10) | ((c.g >> 3) << 5) | (c.b >> 3))); break;
    case pf16bit: WriteLE16(row + 2 * x, uint16_t(((c.r >> 3) << 11) | ((c.g >> 2) << 5) | (c.b >> 3))); break;
    case pf32bit:
        // Bytes go in memory as blue, green, red. The fourth byte of a 32-bit pixel is always
        // written as 255.
        row[4 * x] = c.b;
        row[4 * x + 1] = c.g;
        row[4 * x + 2] = c.r;
        row[4 * x + 3] = 255;
        break;
    default:
        row[3 * x] = c.b;
        row[3 * x + 1] = c.g;
        row[3 * x + 2] = c.r;
        break;
    }
}

// The replacement is built completely in a local bitmap before the move assignment, so an
// exception here leaves this bitmap unchanged.
bool TBitmap::Reallocate(int32_t w, int32_t h, TPixelFormatDIB f)
{
    const int newBits = BitsOf(f);
    const int64_t newRow = RowLengthOf(w, newBits);
    const auto total = CheckedMul(newRow, h);
    // A byte count that CheckedMul cannot produce, or one above SIZE_MAX / 2, is reported as
    // EOutOfMemory before anything is allocated.
    if (!total || uint64_t(*total) > uint64_t(SIZE_MAX / 2))
        throw EOutOfMemory();
    TBitmap next;
    next.width_ = w;
    next.height_ = h;
    next.format_ = f;
    next.handleType_ = handleType_;
    next.monochrome_ = monochrome_;
    // The old table is kept only when the old and new formats are palette formats of the same
    // depth. Otherwise the new depth gets its default table, which the conversion below indexes
    // into.
    next.colorTable_ = (BitsOf(format_) == newBits && newBits <= 8) ? colorTable_ : DefaultTable(newBits);
    try {
        next.bits_.assign(size_t(*total), 0);
    } catch (const std::bad_alloc&) {
        throw EOutOfMemory();
    }
    // Keep what still fits, anchored at the top left.
    const int32_t rows = std::min(h, height_), cols = std::min(w, width_);
    if (rows > 0 && cols > 0) {
        // Same format: raw bytes are copied row by row, up to the shorter of the two row lengths.
        // Bytes beyond that in a wider bitmap stay zero.
        if (f == format_) {
            const int64_t bytes = std::min(newRow, RowLength());
            for (int32_t y = 0; y < rows; ++y)
                std::memcpy(next.ScanLine(y), ScanLine(y), size_t(bytes));
        } else {
            // Different format: each kept pixel goes through a colour. This quantizes into the new
            // palette or drops low bits for the 15- and 16-bit forms.
            for (int32_t y = 0; y < rows; ++y)
                for (int32_t x = 0; x < cols; ++x)
                    next.SetPixelRGB(x, y, PixelRGB(x, y));
        }
    }
    *this = std::move(next);
    return true;
}

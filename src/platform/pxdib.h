// A small device-independent bitmap of our own: what the pxTBitmap storage location and the
// view need of a platform bitmap. Rows are top-down and 32-bit aligned; no toolkit inside.
#pragma once

#include <cstdint>
#include <vector>

#include "common/kvpxdefs.h"

enum TPixelFormatDIB : uint8_t { pfDevice = 0, pf1bit, pf4bit, pf8bit, pf15bit, pf16bit, pf24bit, pf32bit, pfCustom };
enum TBitmapHandleType : uint8_t { bmDIB = 0, bmDDB = 1 };

class TBitmap {
public:
    TBitmap() = default;
    TBitmap(int32_t width, int32_t height, TPixelFormatDIB format);

    int32_t Width() const { return width_; }
    int32_t Height() const { return height_; }
    TPixelFormatDIB PixelFormat() const { return format_; }
    TBitmapHandleType HandleType() const { return handleType_; }
    bool Monochrome() const { return monochrome_; }

    // Changing size or format keeps the pixels that still fit (top-left anchored; a new format
    // gets them converted). Throws EOutOfMemory when the pixels cannot be had.
    void SetWidth(int32_t w) { SetSize(w, height_); }
    void SetHeight(int32_t h) { SetSize(width_, h); }
    void SetSize(int32_t w, int32_t h);
    void SetPixelFormat(TPixelFormatDIB f);
    void SetHandleType(TBitmapHandleType t) { handleType_ = t; }
    void SetMonochrome(bool m) { monochrome_ = m; }

    int BitsPerPixel() const;
    int64_t RowLength() const;
    uint8_t* ScanLine(int32_t row) { return bits_.data() + size_t(row) * size_t(RowLength()); }
    const uint8_t* ScanLine(int32_t row) const { return bits_.data() + size_t(row) * size_t(RowLength()); }

    // One pixel as a colour, whatever the format; writing picks the nearest table entry for the
    // palette formats. Coordinates are not checked.
    TRGB PixelRGB(int32_t x, int32_t y) const;
    void SetPixelRGB(int32_t x, int32_t y, TRGB c);

    // Colour table (1, 4 and 8 bits).
    TPXArrayOfTRGB& ColorTable() { return colorTable_; }
    const TPXArrayOfTRGB& ColorTable() const { return colorTable_; }
    bool Empty() const { return width_ <= 0 || height_ <= 0; }

private:
    bool Reallocate(int32_t w, int32_t h, TPixelFormatDIB f);
    int32_t width_ = 0;
    int32_t height_ = 0;
    TPixelFormatDIB format_ = pf24bit;
    TBitmapHandleType handleType_ = bmDIB;
    bool monochrome_ = false;
    std::vector<uint8_t> bits_;
    TPXArrayOfTRGB colorTable_;
};

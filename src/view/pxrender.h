// Drawing any bitmap into a 24-bit bitmap at any scale: every pixel format mapped to 24-bit
// colour with the bitmap's display adjustments, nearest-neighbour zoom through column and row
// tables, blending through alpha, transparency and opacity, and the filtered path that resamples
// the visible part first. No toolkit inside; the view composes its back buffer with it.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "bitmap/pxbitmap.h"
#include "common/kvpxdefs.h"

struct TPXStretchOptions {
    TResampleFilter Filter = rfNone;
    int32_t Transparency = 255;  // 0..255
    double Opacity = 1.0;        // 0..1
    uint8_t BlendOperation = 0;  // 0 normal: the source replaces the destination
    bool UseAlpha = false;       // draw through the source's alpha channel
    bool RowRepeatAllowed = false;  // a row that takes the same source row as the one above is copied
    const TPXRect* ClipRect = nullptr;  // nothing is written outside it
};

// Draws the source rectangle of source into the destination rectangle of dest (px24RGB, else
// EPXException "Dest bitmap must be px24RGB"). columnTable / rowTable map destination column
// (row) DstX + i to a source column (row): a non-empty table is used as it is; an empty one is
// built and handed back unless freeTables; nullptr builds a private one. Any other error inside
// the pixel loops is swallowed. Returns dest.
TPXBitmap* StretchTo24Bit(TPXBitmap& source, TPXBitmap* dest, int32_t dstX, int32_t dstY, int32_t dstWidth,
                          int32_t dstHeight, int32_t srcX, int32_t srcY, int32_t srcWidth, int32_t srcHeight,
                          std::vector<int32_t>* columnTable, std::vector<int32_t>* rowTable, bool freeTables,
                          const TPXStretchOptions& options);

// One row of any pixel format as plain px24RGB (no display adjustments): blue, green, red.
void PXRowTo24(TPXBitmap& bitmap, int32_t row, uint8_t* out);
// The same as a reusable converter for many rows of one bitmap; it may be called from several
// threads at once when the bitmap's rows may be read so.
using TPXRowTo24 = std::function<void(int32_t row, uint8_t* out)>;
TPXRowTo24 PXMakeRowTo24(TPXBitmap& bitmap);

// Reduces the source rectangle of a 1-bit bitmap into dest (px24RGB, its own size) by averaging
// windows of black (0) and white (255) pixels.
void ShrinkMonochrome(TPXBitmap& source, int32_t srcX, int32_t srcY, int32_t srcWidth, int32_t srcHeight,
                      TPXBitmap& dest);

// True when the bitmap's display fields change how it is drawn (window, offsets, contrast,
// display palette).
bool PXHasDisplayAdjustments(TPXBitmap& bitmap);

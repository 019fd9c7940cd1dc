// Shared by the reader fuzz targets: whatever a reader made of the input, every row of the
// bitmap it hands back must be readable in full.
#pragma once

#include <cstdint>

#include "bitmap/pxbitmap.h"

inline void ReadEveryRow(TPXBitmap& bitmap)
{
    uint32_t sum = 0;
    for (int32_t y = 0; y < bitmap.Height(); ++y) {
        const uint8_t* row = bitmap.Scanline(y);
        for (int64_t x = 0; x < bitmap.RowLen(); ++x)
            sum += row[x];
    }
    // Keeps the reads from being optimised away.
    volatile uint32_t sink = sum;
    (void)sink;
}

// Shared by the reader fuzz targets: whatever a reader made of the input, every row of the
// bitmap it hands back must be readable in full.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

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

// What a reader says of its outcome must be true: a failure always comes with a reason, and a
// reason never comes with a success. Warnings are for loads that went on.
struct ReaderOutcome {
    bool aborting = false;
    std::string reason;
    std::vector<std::string> warnings;
    void Bind(TProgressRecord& progress)
    {
        progress.AbortFlag = &aborting;
        progress.Reason = &reason;
        progress.Warnings = &warnings;
    }
    void Reset()
    {
        aborting = false;
        reason.clear();
        warnings.clear();
    }
    void Check() const
    {
        if (aborting == reason.empty())
            std::abort();
        for (const auto& w : warnings)
            if (w.empty())
                std::abort();
    }
};

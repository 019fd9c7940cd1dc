// TPXQuantizer: reduces an image to a palette of at most n colours and maps colours to it.
//
//   TRGB palette[256];
//   TPXQuantizer q(&bitmap, 256, 255, palette);   // fills palette
//   int32_t index = q.MapColor(colour);           // for each pixel
//
// Strategies, in order: a gray ramp for gray images, the exact colours when there are at most
// n, then NeuQuant or variance-driven box splitting (global settings QuantizerMethod and
// NeuQuantQuality).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "common/kvpxdefs.h"

class TPXBitmap;

// True when every palette entry (px8p) or pixel (px24RGB, pxRGB48, px32RGB) has equal channels
// within `tolerance`; every other format counts as gray.
bool IsGray(TPXBitmap* bitmap, int32_t tolerance = 0);

class TPXQuantizer {
public:
    // Builds the palette into `palette`, which has room for at least n entries. Entries that the
    // chosen strategy does not fill keep what the caller put there. `ignored` is not used.
    TPXQuantizer(TPXBitmap* source, int32_t n, int32_t ignored, TRGB* palette);
    ~TPXQuantizer();
    TPXQuantizer(const TPXQuantizer&) = delete;
    TPXQuantizer& operator=(const TPXQuantizer&) = delete;

    // Palette index of a colour (-1 when an exact palette lacks it).
    int32_t MapColor(TRGB colour);
    // Palette indices of count colours, each the low byte of what MapColor gives.
    void MapRow(const TRGB* colours, uint8_t* indices, int32_t count);

    // 0 NeuQuant, 1 box splitting, -1 when neither ran (gray ramp, exact colours, palette source).
    int32_t Method() const { return method_; }
    bool Gray() const { return gray_; }
    bool Exact() const { return !exact_.empty(); }
    int32_t FoundCount() const { return found_; }

    struct NeuQuant;
    struct BoxSplit;

private:
    void FindExactColours(TPXBitmap* source);

    int32_t method_ = -1;
    std::unique_ptr<NeuQuant> neuQuant_;
    std::unique_ptr<BoxSplit> boxSplit_;
    bool gray_ = false;
    std::vector<TRGB> exact_;
    // Open-addressing table colour -> index over the exact colours.
    std::vector<uint32_t> exactKeys_;
    std::vector<int16_t> exactIndex_;
    int32_t requested_ = 0;
    int32_t found_ = 0;
    bool paletteSource_ = false;
    TPXArrayOfTRGB sourcePalette_;
};

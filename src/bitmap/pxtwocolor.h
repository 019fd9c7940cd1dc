// One bit per pixel for the writers of 1-bit data: an image of exactly two colours keeps them (the
// palette carries them, the brighter one on the set bits); any other image is converted to px1g
// and written with black then white.
#pragma once

#include <memory>

#include "common/kvpxdefs.h"

class TPXBitmap;

struct TPXOneBitImage {
    // The px1g rows to write: the source itself when it is px1g, otherwise Owned.
    TPXBitmap* Bitmap = nullptr;
    std::unique_ptr<TPXBitmap> Owned;
    // Colour of the clear bits (entry 0) and of the set bits (entry 1).
    TRGB Palette[2] = {TRGB{0, 0, 0}, TRGB{255, 255, 255}};
    // True when the image had exactly two colours and they were kept.
    bool TwoColors = false;
};

// Fills `out` from `source` (which is not changed). The first colour met in row order becomes
// entry 0; when entry 1 is the darker one by the global gray weights, the bits are inverted and
// the entries swapped, so that set bits are always the brighter colour. Returns false when memory
// for the 1-bit copy cannot be had.
bool PXReduceToOneBit(TPXBitmap& source, TPXOneBitImage& out);

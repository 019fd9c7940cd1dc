// Pixel-format conversion: the work behind writing TPXBitmap::PixelFormat.
#pragma once

#include <cstdint>

#include "common/kvpxdefs.h"

class TPXBitmap;

// Converts the pixels of source into destination, which already has its size and target format.
// Nothing happens when the two sizes differ.
void ConvertPixels(TPXBitmap* destination, TPXBitmap* source);

// Makes the bitmap's format one of `allowed` (bit i for ordinal i). Returns true when the format is
// (now) allowed or the set is empty; false when it is not and convert is false.
bool RestrictPixelFormat(TPXBitmap* bitmap, uint32_t allowed, bool convert);

// The threshold method for 1-bit results: gray below threshold becomes black.
void ThresholdToMonochrome(TPXBitmap* source, TPXBitmap* destination, int32_t threshold);

// Bit set of pixel formats, for RestrictPixelFormat.
inline constexpr uint32_t PXFormatBit(TPXPixelFormat f) { return 1u << unsigned(f); }

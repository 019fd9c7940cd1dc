// Pixel-format conversion: the work behind writing TPXBitmap::PixelFormat.
//
// What readers and writers call:
//   - bitmap.SetPixelFormat(f): converts in place (the alpha channel is dropped).
//   - ConvertPixels(&copy, &bitmap): fills `copy`, already allocated at the same size in the
//     target format, from `bitmap`, which is left untouched.
//   - RestrictPixelFormat(&bitmap, PXFormatBit(px8g) | PXFormatBit(px24RGB), true): brings the
//     bitmap into a set of formats a writer accepts, by the preference order of each format.
//   - ThresholdToMonochrome(&src, &dst, -1): 1-bit image at the mean luminance (dst is
//     allocated as px1g when needed).
// Colour spaces of single pixels and rows (RGBToCMYK, RGBToLab, TPXColorConverter for rows of
// RGB, BGR, CMYK, CIELab, YCbCr, 16-bit RGB and gray) are in pxcolorspace.h; the palette
// quantizer TPXQuantizer is in pxquantizer.h.
#pragma once

#include <cstdint>

#include "common/kvpxdefs.h"

class TPXBitmap;

// Converts the pixels of source into destination, which already has its size and target format.
// Nothing happens when the two sizes differ. The source is only read: pairs that go through
// px24RGB do so row by row (or through a temporary copy for a palette target).
void ConvertPixels(TPXBitmap* destination, TPXBitmap* source);

// Makes the bitmap's format one of `allowed` (bit i for ordinal i). Returns true when the format is
// (now) allowed or the set is empty; false when it is not and convert is false.
bool RestrictPixelFormat(TPXBitmap* bitmap, uint32_t allowed, bool convert);

// The threshold method for 1-bit results: gray below threshold becomes black; -1 takes the mean
// luminance of the image.
void ThresholdToMonochrome(TPXBitmap* source, TPXBitmap* destination, int32_t threshold);

// Exchanges the first and third byte of each of `pixels` 3-byte pixels (blue-green-red order to
// red-green-blue and back) from s into d. s and d may be the same row; they must not otherwise
// overlap.
void SwapRedBlue24(const uint8_t* s, uint8_t* d, int64_t pixels);

// Bit set of pixel formats, for RestrictPixelFormat.
inline constexpr uint32_t PXFormatBit(TPXPixelFormat f) { return 1u << unsigned(f); }

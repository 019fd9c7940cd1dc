// Targa images (file type 11): colour-mapped, true-colour and gray, raw or run-length encoded,
// 1 to 32 bits, any origin, with the version 2 extension area and footer.
#pragma once

#include <cstdint>
#include <vector>

#include "common/kvpxdefs.h"

class TStream;
class TPXBitmap;
class TIOParams;

// Reads one TGA from the stream's position to its end into bitmap and params. Unless ignoreAlpha,
// alphaMask (which may be null) receives the alpha of 32-bit pixels, of a 32-bit colour map and
// of gray-and-alpha pixels; a mask that is all 255 is left empty. A bad header, a layout without a
// decoder or a truncated file sets the abort flag; the rows decoded until then stay.
void DecodeTGA(TStream& stream, TPXBitmap& bitmap, TIOParams& params, bool ignoreAlpha, TPXMask* alphaMask,
               bool paramsOnly, TProgressRecord& progress);

// Writes a px24RGB or px1g bitmap (anything else is not written) at the stream's position, with
// the extension area and footer. alphaMask (or null) makes 32-bit pixels. A short write sets the
// abort flag.
void EncodeTGA(TStream& stream, TPXBitmap& bitmap, TIOParams& params, const TPXMask* alphaMask,
               TProgressRecord& progress);

// Run-length packets of one row of count pixels of pixelBytes bytes each. Appends to out.
void TGAEncodeRLERow(const uint8_t* pixels, int32_t count, int32_t pixelBytes, std::vector<uint8_t>& out);


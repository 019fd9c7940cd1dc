// Windows bitmaps (file type 5): every info header kind, top-down and bottom-up rows, 1 to 32 bits
// per pixel, bit-field masks, RLE8 and RLE4 in both directions, palettes and resolution.
#pragma once

#include <cstdint>
#include <vector>

#include "common/kvpxdefs.h"

class TStream;
class TPXBitmap;
class TIOParams;

// BmpHeaderKind values.
enum : uint8_t {
    bmpHeaderOther = 0,
    bmpHeaderInfo = 1,
    bmpHeaderCore = 2,
    bmpHeaderOS2v2 = 3,
    bmpHeaderInfoRGBA = 4,
    bmpHeaderV4 = 5,
    bmpHeaderV5 = 6,
};

// Reads one BMP from the stream's position into bitmap and params. size: byte length of the BMP
// data, 0 when unknown. ignoreAlpha: build no alpha mask for 32-bit files; otherwise, when the
// file has real alpha, alphaMask (which may be null) receives it and is left empty when not.
// noFileHeader: the stream starts at the info header. paramsOnly: fill params, allocate nothing.
// A bad or truncated file sets the progress record's abort flag and keeps the rows decoded.
void DecodeBMP(TStream& stream, TPXBitmap& bitmap, int64_t size, bool ignoreAlpha, TPXMask* alphaMask,
               bool noFileHeader, bool paramsOnly, TProgressRecord& progress, TIOParams& params);

// Writes the bitmap as a BMP at the stream's position; the bitmap is left as it was. saveAlpha:
// 32-bit pixels keep the bitmap's alpha. A short write, an abort or an image the chosen header
// cannot hold sets the abort flag, and the placeholder headers are then left unpatched.
void EncodeBMP(TStream& stream, TPXBitmap& bitmap, TIOParams& params, bool saveAlpha, TProgressRecord& progress);

// Row encoders (one index per pixel in, codes ending with the end-of-line code out).
void BMPEncodeRLE8Row(const uint8_t* indices, int32_t count, std::vector<uint8_t>& out);
void BMPEncodeRLE4Row(const uint8_t* indices, int32_t count, std::vector<uint8_t>& out);

// PaintBrush images (file type 4) and their multi-page container (file type 19): 1-bit, 4-bit,
// 8-bit paletted, 16-colour planar and 24-bit planar layouts, raw or run-length encoded.
#pragma once

#include <cstdint>
#include <vector>

#include "common/kvpxdefs.h"

class TStream;
class TPXBitmap;
class TIOParams;

// Reads one PCX image from the stream's position. size: its byte length (clamped to what the
// stream holds; 0 or less: the rest of the stream). A bad header, a layout without a decoder or
// a truncated file sets the abort flag; the rows decoded until then stay in the bitmap.
void DecodePCX(TStream& stream, TPXBitmap& bitmap, TIOParams& params, bool paramsOnly, TProgressRecord& progress,
               int64_t size);

// Writes the bitmap as a PCX image at the stream's position: 1, 4, 8 or 24 bits chosen by the
// parameters' BitsPerSample and SamplesPerPixel. A depth that cannot be written, an image too
// large for the header or a short write sets the abort flag.
void EncodePCX(TStream& stream, TPXBitmap& bitmap, TIOParams& params, TProgressRecord& progress);

// Reads page ImageIndex of a DCX file (clamped to the pages there, the clamped value stored back)
// and sets ImageCount to the number of pages.
void DecodeDCX(TStream& stream, TPXBitmap& bitmap, TIOParams& params, bool paramsOnly, TProgressRecord& progress);

// Inserts the bitmap as a new page before page ImageIndex of the DCX file the stream holds (from
// its position to its end; empty: a new file) and rewrites the stream. An index at or past the
// page count appends the page. A bad existing file or a failed page leaves the stream unchanged.
void EncodeDCX(TStream& stream, TPXBitmap& bitmap, TIOParams& params, TProgressRecord& progress);

// Run-length codes of one plane line: runs of 2 to 63 equal bytes and single bytes of 192 or
// more as (192 + count, byte), other bytes as they are. Appends to out.
void PCXEncodeRLELine(const uint8_t* data, int32_t count, std::vector<uint8_t>& out);


// Raw pixel files: pixel data with no self-describing header, in the layout that the five Raw*
// fields of TIOParams state (header size, row alignment, colour order, planes, data format).
#pragma once

#include <cstdint>

#include "common/kvpxdefs.h"

class TStream;
class TPXBitmap;
class TIOParams;

// Length in bytes of one raw file row of width pixels of bitsPerPixel bits, padded to alignBits.
// Positive alignments that are not a multiple of 8 go through the same formula (1 to 7 give 0).
// Raises EPXException for an alignment of 0 or below; -1 when the length does not fit 63 bits.
int64_t PXRawRowLength(int64_t width, int64_t bitsPerPixel, int32_t alignBits);

// Bytes of pixel data (after the header) that binary raw data of this size, pixel format and
// layout occupies; -1 when it cannot be told (text data, a format outside the raw table, an
// alignment the layout rejects, or more than 63 bits).
int64_t PXRawDataBytes(int32_t width, int32_t height, TPXPixelFormat format, const TIOParams& params);

// Fills the already allocated bitmap (its size and pixel format are the caller's) from the
// stream's current position. Reading stops quietly at the end of the stream; pixels not reached
// keep their contents. The stream is left just after the last byte consumed. Pixel formats
// outside the raw table (pxNull, pxCIELab, px32RGB) are left untouched.
// Raises EPXException for a row alignment of 0 or below, and "Format unsupported" for float
// samples in hexadecimal text.
void ReadRawBitmap(TStream& stream, TPXBitmap& bitmap, TIOParams& params, TProgressRecord& progress);

// Writes the bitmap at the stream's current position (no header, whatever RawHeaderSize holds).
// Returns false, and sets the progress record's abort flag, when the stream took fewer bytes
// than given (a full disk): such a file is incomplete and must not count as saved.
// Raises EPXException for a row alignment of 0 or below.
bool WriteRawBitmap(TStream& stream, TPXBitmap& bitmap, TIOParams& params, TProgressRecord& progress);

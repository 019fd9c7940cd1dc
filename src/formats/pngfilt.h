// The PNG bridge: reads and writes PNG files through the system libpng. libpng does the chunk
// and deflate work; this unit chooses its transformations, maps colour types and bit depths to
// TPXBitmap pixel formats, builds the alpha channel, reads and writes the TIOParams fields
// (background, resolution, texts, palette) and builds the rows on writing.
//
// libpng reports errors through a handler that must not return. Ours jumps (longjmp) back to a
// setjmp in a small wrapper around each libpng call; nothing with a destructor lives in those
// wrappers and no C++ exception crosses a libpng frame: the stream callbacks catch what the
// stream throws. After a failed call the bridge decides in plain C++ what the failure means.
#pragma once

#include <cstdint>
#include <memory>

#include "common/kvpxdefs.h"

class TStream;
class TPXBitmap;
class TIOParams;

// A PNG engine that cannot be had (only the native one exists here, so this is never raised).
class EPXPNGException : public EPXException {
public:
    using EPXException::EPXException;
};

// Reads one PNG from the stream's position into bitmap (with its alpha channel) and params. With
// paramsOnly only params are filled. Failure sets the progress record's abort flag; the rows read
// so far stay in the bitmap. A file whose rows were all read counts as loaded even when what
// follows them is damaged or missing.
void DecodePNG(TStream& stream, TPXBitmap& bitmap, TIOParams& params, bool paramsOnly, TProgressRecord& progress);

// Writes bitmap as a PNG at the stream's position. alphaMask: the alpha values to store, or
// null. libpng errors raise EInvalidGraphic "Error on creating PNG"; a short write sets the abort
// flag (the file then has no end chunk). BitsPerSample and SamplesPerPixel of params are adjusted
// to what is written.
void EncodePNG(TStream& stream, TPXBitmap& bitmap, TIOParams& params, const TPXMask* alphaMask,
               TProgressRecord& progress);

// The palette entry that stands in for entry 0 when entry 0 becomes the transparent index: the
// first of entries 1..count-1 with the smallest squared RGB distance to entry 0, when that
// distance is below 100000; 0 when there is none.
int32_t PXPngSubstituteIndex(const TRGB* palette, int32_t count);

// How saves of large non-interlaced colour images compress their image data: in bands on this
// many threads (0, the default: one per processor core; 1: the single stream of libpng) once the
// image has at least minPixels pixels. The filtered rows are the same either way, and the file
// the same bytes for the same setting. Bitmaps held in a file or built on demand, whose rows move
// under concurrent reads, keep the single stream.
void PXSetPngParallelism(int32_t threads, int64_t minPixels = 4000000);

// Thumbnails of raw data for a layout being typed: only the rows the thumbnail shows are read
// (through the raw reader itself, so new layouts flow through), and a plain account of how the
// file's size meets the layout.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "common/kvpxdefs.h"

class TStream;
class TPXBitmap;
class TIOParams;

// The size of the thumbnail of a width x height image that fits maxSide x maxSide (never
// larger than the image), and the image column or row that thumbnail column or row i shows.
void PXRawThumbnailSize(int32_t width, int32_t height, int32_t maxSide, int32_t& thumbWidth, int32_t& thumbHeight);
int32_t PXRawThumbnailSource(int32_t i, int32_t thumbSize, int32_t fullSize);

// Samples a loaded bitmap the way the preview does: thumbnail pixel (x, y) is the image pixel
// (source(x), source(y)). The thumbnail keeps the pixel format.
bool PXSampleThumbnail(TPXBitmap& image, TPXBitmap& thumb, int32_t thumbWidth, int32_t thumbHeight);

// Reads the thumbnail of width x height pixels of `format` in the layout of params (its raw
// fields) from the stream: equal to the full load sampled by PXSampleThumbnail. Binary layouts
// whose rows stand alone read only the rows shown; text data and Bayer mosaics, whose rows
// depend on what comes before or around them, are loaded whole when they take at most
// wholeLimit bytes of memory. Returns false with a reason in `problem` when there is nothing to
// show (an impossible layout, too large to load whole, cancelled). `cancel`, when given, is
// polled between rows.
bool PXRawPreview(TStream& stream, int32_t width, int32_t height, TPXPixelFormat format, const TIOParams& params,
                  int32_t maxSide, TPXBitmap& thumb, std::string& problem,
                  const std::atomic<bool>* cancel = nullptr, int64_t wholeLimit = int64_t(256) << 20);

// Bytes the layout needs from the file's start (header and earlier frames included), -1 when it
// cannot be told (text data, an impossible layout).
int64_t PXRawNeededBytes(int32_t width, int32_t height, TPXPixelFormat format, const TIOParams& params);

// The account in words: "needs 921,600 of 922,112 bytes: 512 left over, maybe a header",
// "needs 1,000 of 900 bytes: 100 missing, the rest stays black", "needs all 921,600 bytes".
std::string PXRawSizeText(int64_t needed, int64_t fileBytes);

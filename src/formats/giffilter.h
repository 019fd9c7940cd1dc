// GIF (file type 2): one frame of a GIF stream read by index, with its colour tables,
// transparency, interlacing and comments; a bitmap written as a one-frame GIF.
#pragma once

#include <cstdint>
#include <vector>

#include "common/kvpxdefs.h"

class TStream;
class TPXBitmap;
class TIOParams;

// Reads frame params.GifImageIndex of the GIF at the stream's position into bitmap and params;
// imageCount receives the number of frames in the file. Unless ignoreTransparency, a frame with a
// transparent colour fills alphaMask (which may be null) at the frame's size, 0 on transparent
// pixels; a mask left all opaque is emptied. paramsOnly: fill params, decode no pixels. Every
// comment extension of the file becomes one entry of GifComments (its sub-blocks joined). A bad,
// truncated or corrupt file sets the abort flag and keeps the pixels decoded (the rest index 0).
void DecodeGIF(TStream& stream, TPXBitmap& bitmap, int32_t& imageCount, bool ignoreTransparency, TPXMask* alphaMask,
               bool paramsOnly, TProgressRecord& progress, TIOParams& params);

// Writes the bitmap as a one-frame GIF of params.BitsPerSample bits (1..8) at the stream's
// position; the bitmap is left as it was. An alpha channel reserves the last palette entry for
// transparency. Each entry of GifComments is written whole as its own comment extension. A short
// write or an image larger than the format can hold sets the abort flag.
void EncodeGIF(TStream& stream, TPXBitmap& bitmap, TIOParams& params, TProgressRecord& progress);

// What a frame's descriptor and graphic control extension say.
struct TPXGifFrameInfo {
    int32_t Left = 0, Top = 0, Width = 0, Height = 0;
    int32_t Delay = 0;      // hundredths of a second
    uint8_t Disposal = 0;   // 0..7
    bool Transparent = false;
    uint8_t TransparentIndex = 0;
    bool Interlaced = false;
    bool LocalTable = false;
};

// Lists the frames of the GIF at the stream's position in one pass, without decoding pixels.
// Returns false when the stream does not start with a GIF header; a damaged file lists the
// frames found before the damage.
bool GIFScanFrames(TStream& stream, std::vector<TPXGifFrameInfo>& frames);

// Index of the palette entry nearest to colour (smallest sum of channel differences, ties to the
// lower index); 0 for an empty palette.
int32_t GIFNearestEntry(const TRGB* palette, int32_t count, TRGB colour);

// Portable bitmaps, graymaps and pixmaps (file type 12): P1 to P6 and PAM (P7) read, P4 to P6
// written.
#pragma once

#include "common/kvpxdefs.h"

class TStream;
class TPXBitmap;
class TIOParams;

// Reads the header and, unless paramsOnly, the pixels from the stream's position. Comments of the
// header go to PnmComments. A bad header sets the abort flag; so does pixel data that ends early
// (the rows read stay, the rest are black).
void DecodePNM(TStream& stream, TPXBitmap& bitmap, TIOParams& params, bool paramsOnly, TProgressRecord& progress);

// Writes P4 (1 bit), P5 (8-bit gray) or P6 (8 or 16 bits per sample) at the stream's position,
// as BitsPerSample and SamplesPerPixel ask and the bitmap allows. A bitmap whose rows the chosen
// variant cannot take is written from a converted copy; the bitmap is left as it was.
void EncodePNM(TStream& stream, TPXBitmap& bitmap, TIOParams& params, TProgressRecord& progress);

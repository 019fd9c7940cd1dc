// Raw layouts of camera-sensor and video dumps, on top of the eight plain layouts of the raw
// reader and writer: byte order, significant bits, packed samples, row and frame strides, Bayer
// mosaics and YUV frames. They are binary layouts only, chosen by the Raw* fields of TIOParams
// whose defaults leave them all out.
//
// Samples (px16g and pxRGB48, and the samples of mosaics and YUV frames):
// - RawByteOrder: 16-bit and float samples little-endian (default) or big-endian.
// - RawSampleBits S (10 to 16) in a 16-bit container: the S bits sit low (RawSampleAlign rsaLow,
//   other bits ignored on reading and written as zero) or high (rsaHigh: value << (16 - S)).
//   px16g and pxRGB48 samples are widened to 16 bits by repeating their top bits below them:
//   v16 = v << (16 - S) | v >> (2S - 16); writing keeps the top S bits (v16 >> (16 - S)), so a
//   file read and written again comes back byte for byte.
// - RawPacking with RawSampleBits 10, 12 or 14: samples packed without gaps, a row of n samples
//   taking ceil(n x S / 8) bytes before the row alignment.
//   rpkPlain: one bit stream, most significant bit first (RAW10 a b c d, 10 bits each):
//       byte 0 = a9..a2   byte 1 = a1 a0 b9..b4   byte 2 = b3..b0 c9..c6   ...
//   rpkMIPI: groups of 4 (RAW10, RAW14) or 2 (RAW12) samples; first the top 8 bits of each
//   sample, one byte each, then their low bits packed from the least significant bit up:
//       RAW10: a9..a2 | b9..b2 | c9..c2 | d9..d2 | d1 d0 c1 c0 b1 b0 a1 a0
//       RAW12: a11..a4 | b11..b4 | b3..b0 a3..a0
//       RAW14: a13..a6 | b13..b6 | c13..c6 | d13..d6 | b1 b0 a5..a0 | c3..c0 b5..b2 | d5..d0 c5 c4
//   A row that ends inside a group keeps the group's order: its high bytes, then one byte
//   (RAW10, RAW12) or the bytes needed (RAW14) of low bits.
// Rows and frames:
// - RawRowStride > 0: bytes from the start of one row to the next (it replaces RawRowAlign and
//   must hold the row's samples). Planar data and YUV planes: every plane row; the chroma rows
//   of I420 and YV12 take half of it (rounded up to whole samples).
// - Frame k starts at the header plus k x RawFrameStride, or k x the frame's size when the stride
//   is 0. Reading sets ImageCount to the number of whole frames the data after the header holds.
// Bayer mosaics (RawBayer; px24RGB or pxRGB48 bitmaps): one sample per pixel, 8-bit for px24RGB
// and 16-bit for pxRGB48 unless RawSampleBits or RawPacking say otherwise. RGGB names the
// colours of the top-left 2 x 2 block, row by row. Before demosaicking, mosaic samples become
//     v' = (v - black) x gain x max / (max - black), rounded and clamped to 0..max,
// black being RawBlackLevel in the file's sample units scaled as the samples are, max 255 or
// 65535. rdmBilinear averages the 2 or 4 nearest samples of a colour; rdmEdgeAware adds the
// gradient-corrected 5 x 5 terms of the Malvar-He-Cutler method. Edges mirror the mosaic.
// Writing takes the colour of each site (the inverse of the black level and gains applied), so
// a mosaic read and written again comes back byte for byte at the defaults.
// YUV frames (RawYuv; px24RGB or pxRGB48 bitmaps), samples of 8 bits, or RawSampleBits in
// 16-bit containers (P010: NV12 with 10 bits aligned high). Planes one after another:
//   I420 Y, U, V; YV12 Y, V, U (chroma (W+1)/2 x (H+1)/2); 444 Y, U, V (full size);
//   NV12 Y, then U V pairs; NV21 Y, then V U pairs ((W+1)/2 pairs x (H+1)/2 rows);
//   YUYV rows of Y0 U Y1 V, UYVY rows of U Y0 V Y1 ((W+1)/2 groups, one row per image row).
// Conversion, for N-bit samples and M-bit output (Kr, Kb = 0.299, 0.114 for BT.601 and 0.2126,
// 0.0722 for BT.709; Kg = 1 - Kr - Kb):
//   limited range: Y0 = 16 x 2^(N-8), Ys = 219 x 2^(N-8), Cs = 224 x 2^(N-8);
//   full range:    Y0 = 0, Ys = Cs = 2^N - 1;   C0 = 2^(N-1) in both.
//   y = (Y - Y0) / Ys, u = (Cb - C0) / Cs, v = (Cr - C0) / Cs
//   R = y + 2(1 - Kr) v;  G = y - 2 Kb (1 - Kb) / Kg u - 2 Kr (1 - Kr) / Kg v;  B = y + 2(1 - Kb) u
//   each times 2^M - 1, rounded (half up) and clamped. Chroma covers its 2 x 2 (4:2:0) or 2 x 1
//   (4:2:2) block unchanged. Writing is the inverse:
//   Y = Y0 + Ys (Kr R + Kg G + Kb B), Cb = C0 + Cs (B - Y') / (2(1 - Kb)), Cr = C0 + Cs (R - Y') / (2(1 - Kr))
//   with R, G, B in 0..1, rounded and clamped, the chroma of a block being the rounded mean of
//   its pixels' values. The arithmetic is fixed point: every coefficient is rounded to a multiple
//   of 1/65536 (1/2^24 when writing) and the sums are rounded once.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "common/kvpxdefs.h"

class TStream;
class TPXBitmap;
class TIOParams;

// One plane of a binary raw frame: rows of rowBytes bytes, one after another.
struct TPXRawPlane {
    int64_t rows = 0;
    int64_t rowBytes = 0;
};

// True when the parameters ask a bitmap of this pixel format for one of the layouts above
// (anything beyond the row stride and frames, which the plain reader handles itself).
bool PXRawNeedsLayout(TPXPixelFormat format, const TIOParams& params);

// Raises EPXException with a reason when the sensor and video fields ask for something that a
// bitmap of this pixel format cannot take (packed 8-bit samples, YUV into grey, a stride
// shorter than a row, text data with frames...).
void PXCheckRawLayout(int32_t width, TPXPixelFormat format, const TIOParams& params);

// The planes of one binary frame (plain layouts included), or nothing for text data, formats
// outside the raw table, refused layouts and sizes beyond 63 bits.
std::optional<std::vector<TPXRawPlane>> PXRawFramePlanes(int32_t width, int32_t height, TPXPixelFormat format,
                                                         const TIOParams& params);
// Bytes of one frame, -1 when PXRawFramePlanes gives nothing.
int64_t PXRawFrameBytes(int32_t width, int32_t height, TPXPixelFormat format, const TIOParams& params);
// Bytes from one frame's start to the next.
int64_t PXRawFrameStep(int64_t frameBytes, const TIOParams& params);
// Whole frames in `dataBytes` bytes of pixel data (after the header).
int32_t PXRawFrameCount(int64_t dataBytes, int64_t frameBytes, const TIOParams& params);

// Reads one frame of the layouts above from the stream's position (the frame's first byte)
// into the allocated bitmap; rows that the stream does not hold completely keep their contents.
// Leaves the stream after the last byte read.
void PXReadRawLayout(TStream& stream, TPXBitmap& bitmap, const TIOParams& params, TProgressRecord& progress);
// Writes one frame; false when the stream took fewer bytes than given.
bool PXWriteRawLayout(TStream& stream, TPXBitmap& bitmap, const TIOParams& params, TProgressRecord& progress);

// Kernels, also for benchmarks.
// Unpacks `count` samples of `bits` bits (10, 12, 14) in the given packing into 16-bit values
// widened as above (widen) or as they are.
void PXUnpackSamples(const uint8_t* src, uint16_t* dst, int64_t count, int32_t bits, uint8_t packing, bool widen);
// Packs the top `bits` bits of 16-bit values (or the values themselves when !fromWide).
void PXPackSamples(const uint16_t* src, uint8_t* dst, int64_t count, int32_t bits, uint8_t packing, bool fromWide);
// Demosaics a W x H mosaic of 8-bit samples into px24RGB rows (B, G, R), row r at
// out + r * outStride.
void PXDemosaic8(const uint8_t* mosaic, int32_t width, int32_t height, uint8_t pattern, uint8_t method,
                 uint8_t* out, int64_t outStride);
// 8-bit NV12/NV21/I420... frame already in memory (planes at the given places) into px24RGB rows.
struct TPXYuvPlanes {
    const uint8_t* y = nullptr;
    const uint8_t* u = nullptr;
    const uint8_t* v = nullptr;
    int64_t yStride = 0, cStride = 0;
    int32_t cStep = 1;  // bytes from one chroma sample to the next (2 for NV12 and packed rows)
};
void PXYuv420ToRgb24(const TPXYuvPlanes& planes, int32_t width, int32_t height, uint8_t matrix, uint8_t range,
                     uint8_t* out, int64_t outStride);

// Resampling of whole bitmaps: the fixed-point convolution with the kernels of TResampleFilter
// (its horizontal pass in bands on worker threads), our own fast linear, bilinear and bicubic
// scalers, the projection scalers that keep thin black or white details, and the separable
// Gaussian blur used by the soft-shadow and blurred-image backgrounds. No toolkit inside.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "common/kvpxdefs.h"

class TPXBitmap;

// Kernel value and support of a convolution filter (rfTriangle .. rfLinear).
double PXFilterKernel(TResampleFilter filter, double x);
double PXFilterSupport(TResampleFilter filter);

// Resamples the whole of source to the size of dest. dest keeps its format when the pair is one
// the filter handles natively (gray to gray, and for the bilinear and bicubic scalers the 24-,
// 32- and 48-bit colour pairs); otherwise dest becomes px24RGB. rfNone is treated as rfNearest.
void _ResampleEx(TPXBitmap* source, TPXBitmap* dest, TResampleFilter filter);
// The same for a 1-bit source: dest becomes 1-bit for the projection filters and px24RGB gray
// otherwise.
void _Resample1BitEx(TPXBitmap* source, TPXBitmap* dest, TResampleFilter filter);

// The library's Gaussian blur of an 8-bit plane (width x height bytes, stride bytes per row),
// in place: a row pass then a column pass with weights exp(-d^2 / (2 sigma^2)) normalised to
// 65536.
void PXGaussianBlur8(uint8_t* plane, int32_t width, int32_t height, int64_t stride, double sigma);
// The same over the three channels of a px24RGB bitmap.
void PXGaussianBlur24(TPXBitmap* bitmap, double sigma);

// Lower-level entry used by the view's filtered drawing: rows come from a callback, so a clipped
// part of a bitmap is resampled without a copy. channels 1, 3 or 4; bytesPerSample 1 or 2.
struct TPXResampleSource {
    std::function<const uint8_t*(int32_t row)> Row;  // sw * channels samples
    int32_t Width = 0;
    int32_t Height = 0;
    int32_t Channels = 3;
    int32_t BytesPerSample = 1;
    bool ThreadSafe = true;  // Row may be called from several threads at once
};
struct TPXResampleDest {
    std::function<uint8_t*(int32_t row)> Row;  // dw * channels samples
    int32_t Width = 0;
    int32_t Height = 0;
    bool ThreadSafe = true;
};
// The convolution of the documented kernels with 1/256 weights, or one of our own scalers for
// rfFastLinear, rfBilinear and rfBicubic. bands = 0 chooses by the settings (size threshold,
// thread limit, processor cores); any other value forces that many bands.
void PXResampleRows(const TPXResampleSource& source, const TPXResampleDest& dest, TResampleFilter filter,
                    int32_t bands = 0);
// _Resample1BitEx over rows of a 1-bit image given as 8-bit samples 0 (black) and 255 (white).
void PXResample1BitRows(const TPXResampleSource& gray01, TPXBitmap* dest, TResampleFilter filter);
// Projection scaler: every destination sample is the minimum (keepBlack) or maximum of its source
// window.
void PXProjectRows(const TPXResampleSource& source, const TPXResampleDest& dest, bool keepBlack);

// The widest vectors (in bits) the convolution may use: 0, the default, takes the widest the
// processor has; 128 keeps to the baseline. The output is the same either way; tests and
// benchmarks compare the widths with it.
void PXSetResampleVectorLimit(int32_t bits);

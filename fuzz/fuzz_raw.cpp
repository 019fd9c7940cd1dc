// The raw pixel reader over arbitrary layouts and data. The first eight bytes choose the layout
// (pixel format, planes, colour order, data format, row alignment, size and header); when bit
// 0x20 of the eighth is set, four more choose the sensor and video layouts (byte order,
// significant bits, packing, Bayer pattern, YUV layout, row stride, frames). The rest is the
// file. Binary layouts must also survive a write and read back unchanged.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "bitmap/pxbitmap.h"
#include "io/pxioparams.h"
#include "io/pxrawbitmap.h"
#include "io/pxrawlayout.h"
#include "platform/pxstreams.h"

namespace {
const TPXPixelFormat Formats[] = {px1g, px8p, px8g, px16g, px24RGB, px32f, pxCMYK, pxRGB48, pxCIELab, px32RGB, pxNull};
const int32_t Alignments[] = {8, 16, 24, 32, 40, 64, 128, 1, 7, 12, 0, -8, 256, 2048, 33, 48};
const int32_t SampleBits[] = {0, 8, 10, 12, 14, 16, 11, 9};

// Bytes 8 to 11: the sensor and video layouts.
void SetSensorLayout(TIOParams& p, const uint8_t* b)
{
    p.RawByteOrder = b[0] & 1;
    p.RawSampleBits = SampleBits[(b[0] >> 1) & 7];
    p.RawSampleAlign = (b[0] >> 4) & 1;
    p.RawPacking = uint8_t((b[0] >> 5) & 3);  // 3 is refused
    p.RawBayer = uint8_t((b[1] & 7) % 6);      // 5 is refused
    p.RawDemosaic = (b[1] >> 3) & 1;
    p.RawYuv = uint8_t((b[1] >> 4) % 9);       // 8 is refused
    p.RawYuvMatrix = b[2] & 1;
    p.RawYuvRange = (b[2] >> 1) & 1;
    p.RawRowStride = (b[2] >> 2) * 16;
    p.RawFrameIndex = b[3] & 3;
    p.RawFrameStride = ((b[3] >> 2) & 15) * 8;
    if (b[3] & 0x40)
        p.RawBlackLevel = 3;
    if (b[3] & 0x80)
        p.RawGainRed = 1.5;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 8)
        return 0;
    const TPXPixelFormat format = Formats[data[0] % (sizeof Formats / sizeof Formats[0])];
    TIOParams params;
    params.RawPlanes = (data[1] & 1) ? rplPlanar : rplInterleaved;
    params.RawColorOrder = (data[1] & 2) ? rcoBGR : rcoRGB;
    params.RawDataFormat = uint8_t((data[1] >> 2) % 3);
    params.RawRowAlign = Alignments[data[2] & 15];
    const int32_t width = 1 + (data[3] | ((data[4] & 1) << 8));  // 1..512
    const int32_t height = data[5] % 65;                         // 0..64
    params.RawHeaderSize = int32_t(data[6]) * ((data[7] & 0x80) ? 64 : 1) - ((data[7] & 0x40) ? 100 : 0);
    const int64_t start = data[7] & 0x0F;  // where the stream stands when the reader begins
    size_t headerBytes = 8;
    if (data[7] & 0x20) {
        if (size < 12)
            return 0;
        SetSensorLayout(params, data + 8);
        headerBytes = 12;
    }

    TPXBitmap bitmap;
    if (height > 0 && !bitmap.Allocate(width, height, format))
        return 0;
    for (int32_t r = 0; r < bitmap.Height(); ++r)
        std::memset(bitmap.Scanline(r), 0xA5, size_t(bitmap.RowLen()));

    TPXMemoryViewStream stream(data + headerBytes, int64_t(size - headerBytes));
    stream.SetPosition(std::min<int64_t>(start, stream.Size()));
    bool abortFlag = false;
    TProgressRecord progress;
    int last = -1;
    progress.OnProgress = [&last](void*, int p) {
        if (p < 0 || p > 100 || p == last)
            std::abort();
        last = p;
    };
    progress.AbortFlag = &abortFlag;
    try {
        ReadRawBitmap(stream, bitmap, params, progress);
    } catch (const EPXException&) {
        // Refused layouts (no row length, combinations the sensor layouts do not take) and float
        // samples in hexadecimal text.
        return 0;
    }
    if (stream.Position() < 0 || stream.Position() > stream.Size() || abortFlag)
        std::abort();

    const bool rawFormat = format != pxCIELab && format != px32RGB && format != pxNull;
    if (params.RawDataFormat != rdfBinary || bitmap.Height() == 0 || !rawFormat)
        return 0;
    if (PXRawNeedsLayout(format, params)) {
        // Samples with fewer bits, mosaics and YUV frames do not keep every pixel; what they
        // write must read and write back to the same bytes (mosaics only without black level
        // and gains, whose inverse rounds; YUV frames not at all, random pixels leave their range).
        TMemoryStream first;
        last = -1;
        if (!WriteRawBitmap(first, bitmap, params, progress))
            std::abort();
        if (params.RawYuv != ryuvNone || params.RawBlackLevel != 0 || params.RawGainRed != 1.0)
            return 0;
        TIOParams again;
        again.Assign(params);
        again.RawHeaderSize = 0;
        again.RawFrameIndex = 0;
        first.SetPosition(0);
        TPXBitmap back;
        if (!back.Allocate(width, height, format))
            return 0;
        last = -1;
        ReadRawBitmap(first, back, again, progress);
        TMemoryStream second;
        last = -1;
        if (!WriteRawBitmap(second, back, again, progress) || second.Bytes() != first.Bytes())
            std::abort();
        return 0;
    }
    // Binary data goes out and comes back unchanged.
    TMemoryStream out;
    last = -1;
    if (!WriteRawBitmap(out, bitmap, params, progress))
        std::abort();
    out.SetPosition(0);
    TPXBitmap back;
    if (!back.Allocate(width, height, format))
        return 0;
    // Bytes that a short row length leaves out keep the same filler on both sides.
    for (int32_t r = 0; r < height; ++r)
        std::memset(back.Scanline(r), 0xA5, size_t(back.RowLen()));
    last = -1;
    TIOParams readParams;
    readParams.Assign(params);
    readParams.RawHeaderSize = 0;
    readParams.RawFrameIndex = 0;
    ReadRawBitmap(out, back, readParams, progress);
    const int64_t bits = int64_t(width) * PixelFormatBits(format);
    for (int32_t r = 0; r < height; ++r) {
        const uint8_t* a = bitmap.Scanline(r);
        const uint8_t* b = back.Scanline(r);
        if (std::memcmp(a, b, size_t(bits / 8)) != 0)
            std::abort();
        if (bits % 8 != 0) {
            const uint8_t mask = uint8_t(0xFF << (8 - bits % 8));
            if (((a[bits / 8] ^ b[bits / 8]) & mask) != 0)
                std::abort();
        }
    }
    return 0;
}

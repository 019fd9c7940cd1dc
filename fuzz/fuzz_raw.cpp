// The raw pixel reader over arbitrary layouts and data. The first eight bytes choose the layout
// (pixel format, planes, colour order, data format, row alignment, size and header); the rest is
// the file. Binary layouts must also survive a write and read back unchanged.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "bitmap/pxbitmap.h"
#include "io/pxioparams.h"
#include "io/pxrawbitmap.h"
#include "platform/pxstreams.h"

namespace {
const TPXPixelFormat Formats[] = {px1g, px8p, px8g, px16g, px24RGB, px32f, pxCMYK, pxRGB48, pxCIELab, px32RGB, pxNull};
const int32_t Alignments[] = {8, 16, 24, 32, 40, 64, 128, 1, 7, 12, 0, -8, 256, 2048, 33, 48};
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

    TPXBitmap bitmap;
    if (height > 0 && !bitmap.Allocate(width, height, format))
        return 0;
    for (int32_t r = 0; r < bitmap.Height(); ++r)
        std::memset(bitmap.Scanline(r), 0xA5, size_t(bitmap.RowLen()));

    TPXMemoryViewStream stream(data + 8, int64_t(size) - 8);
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
        // Refused layouts (no row length) and float samples in hexadecimal text.
        return 0;
    }
    if (stream.Position() < 0 || stream.Position() > stream.Size() || abortFlag)
        std::abort();

    const bool rawFormat = format != pxCIELab && format != px32RGB && format != pxNull;
    if (params.RawDataFormat != rdfBinary || bitmap.Height() == 0 || !rawFormat)
        return 0;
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

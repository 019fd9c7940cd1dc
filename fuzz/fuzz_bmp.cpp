// The BMP reader over arbitrary bytes. The first byte chooses the options: bit 0 the native pixel
// format, bit 1 no file header, bit 2 ignore alpha, bit 3 parameters only. Whatever the input,
// the reader must stay inside its buffers, and what it hands back must be consistent.
#include <cstdint>
#include <cstdlib>

#include "bitmap/pxbitmap.h"
#include "formats/bmpfilt.h"
#include "fuzz_rows.h"
#include "io/pxioparams.h"
#include "platform/pxstreams.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const uint8_t options = data[0];
    TPXMemoryViewStream stream(data + 1, int64_t(size) - 1);
    TPXBitmap bitmap;
    TIOParams params;
    params.NativePixelFormat = options & 1;
    bool aborting = false;
    TProgressRecord progress;
    progress.AbortFlag = &aborting;
    TPXMask mask;
    // Large images are valid but slow to fill: above 4 M pixels only the header is read, so the
    // fuzzer spends its time on the decoders.
    DecodeBMP(stream, bitmap, 0, true, nullptr, options & 2, true, progress, params);
    const bool small = int64_t(params.Width) * params.Height <= (int64_t(1) << 22);
    stream.SetPosition(0);
    aborting = false;
    DecodeBMP(stream, bitmap, 0, options & 4, &mask, options & 2, (options & 8) || !small, progress, params);
    if (!mask.Empty() && (mask.Width != bitmap.Width() || mask.Height != bitmap.Height()))
        std::abort();
    if (params.ColorMapCount() < 0 || params.ColorMapCount() > 256)
        std::abort();
    ReadEveryRow(bitmap);
    return 0;
}

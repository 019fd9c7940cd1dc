// The portable pixmap reader over arbitrary bytes. The first byte chooses the options: bit 0 the
// native pixel format, bit 1 parameters only.
#include <cstdint>
#include <cstdlib>

#include "bitmap/pxbitmap.h"
#include "formats/pnmfilt.h"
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
    // Large images are valid but slow to fill: above 4 M pixels only the header is read, so the
    // fuzzer spends its time on the decoders.
    DecodePNM(stream, bitmap, params, true, progress);
    const bool small = int64_t(params.Width) * params.Height <= (int64_t(1) << 22);
    stream.SetPosition(0);
    aborting = false;
    DecodePNM(stream, bitmap, params, (options & 2) || !small, progress);
    ReadEveryRow(bitmap);
    return 0;
}

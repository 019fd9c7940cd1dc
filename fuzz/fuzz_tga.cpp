// The TGA reader over arbitrary bytes. The first byte chooses: bit 0 ignore alpha, bit 1
// parameters only. Whatever the input, the reader must stay inside its buffers, and what it hands
// back must be consistent.
#include <cstdint>
#include <cstdlib>

#include "bitmap/pxbitmap.h"
#include "formats/pxtgafil.h"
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
    bool aborting = false;
    TProgressRecord progress;
    progress.AbortFlag = &aborting;
    TPXMask mask;
    // Large images are valid but slow to fill: above 4 M pixels only the header is read.
    DecodeTGA(stream, bitmap, params, true, nullptr, true, progress);
    const bool small = int64_t(params.Width) * params.Height <= (int64_t(1) << 22);
    stream.SetPosition(0);
    aborting = false;
    DecodeTGA(stream, bitmap, params, options & 1, &mask, (options & 2) || !small, progress);
    if (!mask.Empty() && (mask.Width != bitmap.Width() || mask.Height != bitmap.Height() || mask.IsFull()))
        std::abort();
    ReadEveryRow(bitmap);
    return 0;
}

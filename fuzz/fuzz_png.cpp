// The PNG reader over arbitrary bytes. The first byte picks native formats and a parameters-only
// read. A failed read always says why, a successful one never does.
#include <cstdint>

#include "bitmap/pxbitmap.h"
#include "formats/pngfilt.h"
#include "fuzz_rows.h"
#include "io/pxioparams.h"
#include "platform/pxstreams.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    const uint8_t opt = data[0];
    TPXMemoryViewStream stream(data + 1, int64_t(size) - 1);
    TPXBitmap bitmap;
    TIOParams params;
    params.NativePixelFormat = (opt & 1) != 0;
    ReaderOutcome outcome;
    TProgressRecord progress;
    outcome.Bind(progress);
    DecodePNG(stream, bitmap, params, (opt & 2) != 0, progress);
    outcome.Check();
    return 0;
}

// The PCX and DCX readers over arbitrary bytes. The first byte chooses: bit 0 read as a DCX file,
// bit 1 parameters only. Whatever the input, the readers must stay inside their buffers, and what
// they hand back must be consistent.
#include <cstdint>
#include <cstdlib>

#include "bitmap/pxbitmap.h"
#include "formats/pcxfilter.h"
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
    params.SetImageIndex(options >> 4);
    bool aborting = false;
    TProgressRecord progress;
    progress.AbortFlag = &aborting;
    const auto decode = [&](bool paramsOnly) {
        stream.SetPosition(0);
        aborting = false;
        if (options & 1)
            DecodeDCX(stream, bitmap, params, paramsOnly, progress);
        else
            DecodePCX(stream, bitmap, params, paramsOnly, progress, int64_t(size) - 1);
    };
    // Large images are valid but slow to fill: above 4 M pixels only the header is read.
    decode(true);
    const bool small = int64_t(params.Width) * params.Height <= (int64_t(1) << 22);
    decode((options & 2) || !small);
    if (params.ColorMapCount() < 0 || params.ColorMapCount() > 256)
        std::abort();
    if ((options & 1) && params.ImageIndex >= params.ImageCount && !aborting)
        std::abort();
    ReadEveryRow(bitmap);
    return 0;
}

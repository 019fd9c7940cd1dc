// The JPEG reader over arbitrary bytes. The first byte picks the options: native formats, scale,
// CMYK inversion, raw components, a row limit, preferring the EXIF thumbnail and orientation.
// A failed read always says why, a successful one never does.
#include <cstdint>
#include <memory>

#include "bitmap/pxbitmap.h"
#include "formats/jpegfilt.h"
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
    params.JpegScale = TIOJPEGScale(opt & 3);
    params.RequestedWidth = params.RequestedHeight = (opt & 3) == 0 ? 64 : 0;
    params.JpegPreferThumbnail = (opt & 0x40) != 0;
    params.SetEnableAdjustOrientation((opt & 0x80) != 0);
    ReaderOutcome outcome;
    TProgressRecord progress;
    outcome.Bind(progress);
    std::unique_ptr<TPXGenericJPEG> engine;
    try {
        DecodeJPEG(stream, nullptr, bitmap, false, engine, (opt & 4) != 0, (opt & 0x20) ? 7 : -1, true, false,
                   (opt & 8) != 0, true, (opt & 0x10) != 0, false, progress, params);
    } catch (const EPXJpegException&) {
        if (!outcome.aborting)
            std::abort();
    }
    outcome.Check();
    return 0;
}

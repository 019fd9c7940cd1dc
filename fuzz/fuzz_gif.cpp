// The GIF reader over arbitrary bytes. The first byte chooses the options: bit 0 the native pixel
// format, bit 1 ignore transparency, bit 2 parameters only, bits 4..7 the frame index. The second
// part runs the LZW decoder alone in raw mode (old-style TIFF strips) on the same bytes. Whatever
// the input, the decoders must stay inside their buffers and hand back consistent results, and a failure
// must say why.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "bitmap/pxbitmap.h"
#include "formats/giffilter.h"
#include "formats/pxlzw.h"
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
    params.GifImageIndex = options >> 4;
    ReaderOutcome outcome;
    TProgressRecord progress;
    outcome.Bind(progress);
    TPXMask mask;
    int32_t count = 0;
    // Large frames are valid but slow to fill: above 4 M pixels only the parameters are read, so
    // the fuzzer spends its time on the decoder.
    DecodeGIF(stream, bitmap, count, true, nullptr, true, progress, params);
    const bool small = int64_t(params.Width) * params.Height <= (int64_t(1) << 22);
    outcome.Check();
    stream.SetPosition(0);
    outcome.Reset();
    DecodeGIF(stream, bitmap, count, options & 2, &mask, (options & 4) || !small, progress, params);
    outcome.Check();
    if (!mask.Empty() && (mask.Width != bitmap.Width() || mask.Height != bitmap.Height()))
        std::abort();
    if (params.ColorMapCount() < 0 || params.ColorMapCount() > 256 || count < 0)
        std::abort();
    ReadEveryRow(bitmap);

    std::vector<uint8_t> out(4096);
    const TPXLzwResult r = GIFLZWDecodeBuffer(data + 1, size - 1, 8, out.data(), out.size());
    if (r.Written < 0 || r.Written > int64_t(out.size()) || r.Consumed > int64_t(size - 1))
        std::abort();
    return 0;
}

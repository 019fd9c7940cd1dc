// The BMP reader over arbitrary bytes. The first byte chooses the options: bit 0 the native pixel
// format, bit 1 no file header, bit 2 ignore alpha, bit 3 parameters only. Whatever the input,
// the reader must stay inside its buffers, and what it hands back must be consistent. An image
// decodes only with a compression its bit count is defined for.
#include <cstdint>
#include <cstdlib>

#include "bitmap/pxbitmap.h"
#include "formats/bmpfilt.h"
#include "fuzz_rows.h"
#include "io/pxioparams.h"
#include "platform/pxstreams.h"

namespace {

uint32_t LE(const uint8_t* p, int bytes)
{
    uint32_t v = 0;
    for (int i = bytes - 1; i >= 0; --i)
        v = (v << 8) | p[i];
    return v;
}

bool DefinedCompression(const uint8_t* d, size_t n, bool fileHeader)
{
    const size_t at = fileHeader ? 14 : 0;
    if (n < at + 4)
        return false;
    const uint32_t headerSize = LE(d + at, 4);
    if (headerSize == 12)
        return true;  // a core header has no compression field
    // Fields beyond a short header read as 0.
    const auto field = [&](size_t offset, int bytes) {
        return offset + size_t(bytes) <= headerSize && at + offset + size_t(bytes) <= n ? LE(d + at + offset, bytes) : 0u;
    };
    const uint32_t bits = field(14, 2), compression = field(16, 4);
    switch (bits) {
    case 1: case 2: return compression == 0;
    case 4: return compression == 0 || compression == 2;
    case 8: return compression == 0 || compression == 1;
    case 16: case 32: return compression == 0 || compression == 3 || compression == 6;
    case 24: return compression == 0 || compression == 3;
    default: return false;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const uint8_t options = data[0];
    TPXMemoryViewStream stream(data + 1, int64_t(size) - 1);
    TPXBitmap bitmap;
    TIOParams params;
    params.NativePixelFormat = options & 1;
    ReaderOutcome outcome;
    TProgressRecord progress;
    outcome.Bind(progress);
    TPXMask mask;
    // Large images are valid but slow to fill: above 4 M pixels only the header is read, so the
    // fuzzer spends its time on the decoders.
    DecodeBMP(stream, bitmap, 0, true, nullptr, options & 2, true, progress, params);
    outcome.Check();
    const bool small = int64_t(params.Width) * params.Height <= (int64_t(1) << 22);
    stream.SetPosition(0);
    outcome.Reset();
    const bool paramsOnly = (options & 8) || !small;
    DecodeBMP(stream, bitmap, 0, options & 4, &mask, options & 2, paramsOnly, progress, params);
    outcome.Check();
    if (!paramsOnly && !outcome.aborting && !DefinedCompression(data + 1, size - 1, !(options & 2)))
        std::abort();
    if (!mask.Empty() && (mask.Width != bitmap.Width() || mask.Height != bitmap.Height()))
        std::abort();
    if (params.ColorMapCount() < 0 || params.ColorMapCount() > 256)
        std::abort();
    ReadEveryRow(bitmap);
    return 0;
}

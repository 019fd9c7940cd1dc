// The TIFF reader over arbitrary bytes. The first byte chooses the mode: values below 0xF0 read
// the rest as a TIFF file (bit 0 the native pixel format, bit 1 ignore alpha, bit 2 page 1, bit 3
// one tile); 0xF0 to 0xF7 feed the rest raw to a CCITT decoder (modified Huffman, T.4 1D, T.4 2D,
// T.6; bit 2 of the low nibble reverses the bits) and 0xF8 to 0xFF to the LZW decoder. Whatever
// the input, nothing may read or write outside its buffers, hang, or hand back a bitmap and mask
// that disagree.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "bitmap/pxbitmap.h"
#include "formats/pxccitt.h"
#include "formats/pxlzw.h"
#include "formats/tiffilt.h"
#include "fuzz_rows.h"
#include "io/pxioparams.h"
#include "platform/pxstreams.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const uint8_t mode = data[0];
    ++data;
    --size;
    if (mode >= 0xF8) {
        std::vector<uint8_t> out(size_t(mode - 0xF7) * 4096);
        const auto r = TIFFLZWDecodeBuffer(data, size, out.data(), out.size());
        if (r.Written > out.size())
            std::abort();
        return 0;
    }
    if (mode >= 0xF0) {
        static const TPXCCITTMode modes[4] = {ccittModifiedHuffman, ccittT4, ccittT4, ccittT6};
        const int32_t width = size > 2 ? 1 + (data[0] | (data[1] & 7) << 8) : 1;
        TPXCCITTDecoder dec(width, modes[mode & 3], (mode & 3) == 2, mode & 4);
        dec.Begin(data, size);
        std::vector<uint8_t> row(size_t(width + 7) / 8);
        for (int r = 0; r < 64 && dec.DecodeRow(row.data()); ++r) {
        }
        return 0;
    }
    TPXMemoryViewStream stream(data, int64_t(size));
    TPXBitmap bitmap;
    TIOParams params;
    params.NativePixelFormat = mode & 1;
    params.TiffImageIndex = (mode & 4) ? 1 : 0;
    params.TiffTileToLoad = (mode & 8) ? 0 : -1;
    ReaderOutcome outcome;
    TProgressRecord progress;
    outcome.Bind(progress);
    TPXMask mask;
    int32_t count = 0;
    // Large pages are valid but slow to fill: above 4 M pixels only the parameters are read, so
    // the fuzzer spends its time on the decoders.
    DecodeTIFF(bitmap, stream, count, nullptr, false, false, true, true, nullptr, true, progress, params);
    outcome.Check();
    const bool small = int64_t(params.Width) * params.Height <= (int64_t(1) << 22);
    stream.SetPosition(0);
    outcome.Reset();
    DecodeTIFF(bitmap, stream, count, nullptr, false, false, mode & 2, true, &mask, !small, progress, params);
    outcome.Check();
    if (!mask.Empty() && !bitmap.IsEmpty() && (mask.Width != bitmap.Width() || mask.Height != bitmap.Height()))
        std::abort();
    ReadEveryRow(bitmap);
    return 0;
}

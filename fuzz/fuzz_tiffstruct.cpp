// The TIFF structure reader over arbitrary bytes: locating a page, reading every entry with every
// typed lookup, loading the metadata IFDs and reading the metadata into a parameter record, and
// the same data read as an EXIF block. The first byte picks the page, the second the SubIFD.
#include <cstdint>

#include "io/pxioparams.h"
#include "io/pxtiffstruct.h"
#include "platform/pxstreams.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    const int32_t page = data[0] % 4;
    const int32_t sub = int32_t(data[1] % 3) - 1;
    TPXMemoryViewStream stream(data + 2, int64_t(size) - 2);

    TPXTIFFPageIFDs ifds;
    int32_t count = 0;
    if (PXLocateTIFFPage(stream, nullptr, page, sub, 0, ifds.Main, count)) {
        const TPXTIFFIFDReader& r = ifds.Main;
        for (int32_t i = 0; i < r.EntryCount() && i < 64; ++i) {
            const uint16_t tag = r.Entry(i).Tag;
            (void)r.ReadInteger(tag, 0, 0);
            (void)r.ReadReal(tag, 1, 0);
            (void)r.ReadString(tag);
            (void)r.ReadWideString(tag);
            if (r.ValueCount(tag) < 4096) {
                (void)r.ReadIntegers(tag);
                (void)r.ReadReals(tag);
                (void)r.ReadBytes(tag);
            }
        }
        PXLoadTIFFMetadataIFDs(ifds);
        TIOParams params;
        PXReadTIFFMetadata(ifds, params);
        PXApplyTIFFResolution(ifds.Main, params);
    }
    stream.SetPosition(0);
    TIOParams exif;
    (void)PXReadEXIFBlock(stream, exif);
    return 0;
}

// Content detection over arbitrary bytes: never crashes, never hangs, never reads outside the
// data, and always puts the stream back where it found it. The first byte chooses where in the
// data the detection starts, so that detection from the middle of a stream is exercised too. A file
// that starts as a TIFF is never taken for a JPEG.
#include <cstdint>
#include <cstdlib>

#include "io/pxformatreg.h"
#include "platform/pxstreams.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const int64_t start = int64_t(data[0] % 8) < int64_t(size) ? int64_t(data[0] % 8) : 0;
    TPXMemoryViewStream stream(data + 1, int64_t(size) - 1);
    stream.SetPosition(start);
    const int32_t id = FindStreamFormat(stream);
    if (stream.Position() != start)
        std::abort();
    if (id < 0)
        std::abort();
    const uint8_t* p = data + 1 + start;
    const int64_t left = int64_t(size) - 1 - start;
    const bool tiff = left >= 4 && ((p[0] == 'I' && p[1] == 'I' && (p[2] == 42 || p[2] == 43) && p[3] == 0) ||
                                    (p[0] == 'M' && p[1] == 'M' && p[2] == 0 && (p[3] == 42 || p[3] == 43)));
    if (tiff && id == pxftJPEG)
        std::abort();
    return 0;
}

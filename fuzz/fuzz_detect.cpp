// Content detection over arbitrary bytes: never crashes, never hangs, never reads outside the
// data, and always puts the stream back where it found it. The first byte chooses where in the
// data the detection starts, so that detection from the middle of a stream is exercised too.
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
    return 0;
}

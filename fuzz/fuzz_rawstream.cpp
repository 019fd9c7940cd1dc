// The bitmap's own raw stream form over arbitrary bytes: a load either fails or gives a bitmap
// that saves back to the same number of bytes it says it takes, and never allocates more than
// the data could describe. The first byte chooses the bitmap the load goes into (in memory or
// file-backed, fresh or already holding an image with an alpha channel).
#include <cstdint>
#include <cstdlib>

#include "bitmap/pxbitmap.h"
#include "platform/pxstreams.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const uint8_t mode = data[0];
    TPXMemoryViewStream stream(data + 1, int64_t(size) - 1);
    TPXBitmap bitmap;
    if (mode & 1)
        bitmap.SetFileThreshold(0);  // every allocation goes to a temporary file
    if (mode & 2) {
        bitmap.Allocate(5, 3, px8p);
        bitmap.AlphaChannel();
    }
    if (!bitmap.LoadRawFromStream(stream))
        return 0;
    if (stream.Position() > stream.Size())
        std::abort();
    // What loaded saves back whole, and the saved form loads again.
    TMemoryStream out;
    const int64_t written = bitmap.SaveRawToStream(out);
    if (written != bitmap.RawStreamSize() || written != out.Size())
        std::abort();
    out.SetPosition(0);
    TPXBitmap again;
    if (!again.LoadRawFromStream(out) || again.Width() != bitmap.Width() || again.Height() != bitmap.Height() ||
        again.PixelFormat() != bitmap.PixelFormat())
        std::abort();
    return 0;
}

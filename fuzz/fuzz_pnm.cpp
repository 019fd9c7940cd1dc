// The portable pixmap reader over arbitrary bytes. The first byte chooses the options: bit 0 the
// native pixel format, bit 1 parameters only. A header is taken exactly when an independent strict
// reading of it (fields separated only by blanks, line breaks and comments) takes it.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "bitmap/pxbitmap.h"
#include "formats/pnmfilt.h"
#include "fuzz_rows.h"
#include "io/pxioparams.h"
#include "platform/pxstreams.h"

namespace {

bool Blank(uint8_t c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// Width and height of a valid header, or false.
bool StrictHeader(const uint8_t* d, size_t n, int64_t& width, int64_t& height)
{
    size_t i = 0;
    int64_t values[4] = {0, 0, 0, 1};
    int need = 4;
    for (int f = 0; f < need; ++f) {
        while (i < n && (Blank(d[i]) || d[i] == '#')) {
            if (d[i] == '#')
                while (i < n && d[i] != '\n' && d[i] != '\r')
                    ++i;
            else
                ++i;
        }
        std::string t;
        while (i < n && !Blank(d[i]) && d[i] != '#')
            t.push_back(char(d[i++]));
        if (t.empty() || t.size() > 64)
            return false;
        if (f == 0) {
            if (t.size() != 2 || t[0] != 'P' || t[1] < '1' || t[1] > '6')
                return false;
            if (t[1] == '1' || t[1] == '4')
                need = 3;
            continue;
        }
        int64_t v = 0;
        for (const char c : t) {
            if (c < '0' || c > '9')
                return false;
            v = v * 10 + (c - '0');
            if (v > INT32_MAX)
                return false;
        }
        if (v == 0 || (f == 3 && v > 65535))
            return false;
        values[f] = v;
    }
    width = values[1];
    height = values[2];
    return true;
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
    // Large images are valid but slow to fill: above 4 M pixels only the header is read, so the
    // fuzzer spends its time on the decoders.
    DecodePNM(stream, bitmap, params, true, progress);
    outcome.Check();
    int64_t width = 0, height = 0;
    const bool valid = StrictHeader(data + 1, size - 1, width, height);
    if (valid == outcome.aborting || (valid && (width != params.Width || height != params.Height)))
        std::abort();
    const bool small = int64_t(params.Width) * params.Height <= (int64_t(1) << 22);
    stream.SetPosition(0);
    outcome.Reset();
    DecodePNM(stream, bitmap, params, (options & 2) || !small, progress);
    outcome.Check();
    ReadEveryRow(bitmap);
    return 0;
}

/*
 * Decodes and encodes PackBits over byte buffers: the decoder walks control bytes until the output
 * fills or the input ends, and the encoder writes into a worst-case-sized tail of out, then trims
 * it.
 */
#include "formats/pxpackbits.h"

#include <algorithm>
#include <cstring>

size_t PXPackBitsDecode(const uint8_t* src, size_t srcSize, uint8_t* dst, size_t dstSize, size_t* consumed)
{
    size_t s = 0, d = 0;
    while (d < dstSize && s < srcSize) {
        const uint8_t n = src[s++];
        if (n < 128) {
            const size_t count = std::min({size_t(n) + 1, srcSize - s, dstSize - d});
            std::memcpy(dst + d, src + s, count);
            s += count;
            d += count;
            // A literal clipped by either buffer ends decoding, so consumed stops at the bytes
            // actually copied.
            if (count < size_t(n) + 1)
                break;
        } else if (n > 128) {
            // A run header without its value byte ends decoding, though the header is still
            // counted as consumed.
            if (s >= srcSize)
                break;
            // Byte 255 repeats twice and 129 repeats 128 times; 128 matches neither branch, so
            // only its control byte is used.
            const size_t count = std::min(size_t(257 - n), dstSize - d);
            std::memset(dst + d, src[s++], count);
            d += count;
        }
    }
    if (consumed)
        *consumed = s;
    return d;
}

void PXPackBitsEncode(const uint8_t* data, int64_t count, std::vector<uint8_t>& out)
{
    // Worst case: one count byte for every 128 literals.
    const size_t base = out.size();
    out.resize(base + size_t(count) + size_t(count + 127) / 128 + 2);
    uint8_t* o = out.data() + base;
    int64_t i = 0, literalStart = 0;
    auto flushLiterals = [&](int64_t end) {
        while (literalStart < end) {
            const int64_t n = std::min<int64_t>(end - literalStart, 128);
            *o++ = uint8_t(n - 1);
            std::memcpy(o, data + literalStart, size_t(n));
            o += n;
            literalStart += n;
        }
    };
    while (i < count) {
        const uint8_t v = data[i];
        int64_t run = 1;
        const int64_t limit = std::min<int64_t>(count - i, 128);
        while (run < limit && data[i + run] == v)
            ++run;
        if (run >= 4) {
            flushLiterals(i);
            *o++ = uint8_t(1 - run);
            *o++ = v;
            i += run;
            literalStart = i;
        } else {
            i += run;
        }
    }
    flushLiterals(count);
    out.resize(size_t(o - out.data()));
}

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
            if (count < size_t(n) + 1)
                break;
        } else if (n > 128) {
            if (s >= srcSize)
                break;
            const size_t count = std::min(size_t(257 - n), dstSize - d);
            std::memset(dst + d, src[s++], count);
            d += count;
        }
    }
    if (consumed)
        *consumed = s;
    return d;
}

#include "common/kvpxutils.h"

#include <cmath>

int64_t PXRound(double v)
{
    return int64_t(std::nearbyint(v));  // the default rounding mode rounds ties to even
}

#include "common/kvpxutils.h"

#include <cmath>

int64_t PXRound(double v)
{
    return PXSaturatedInt64(std::nearbyint(v));  // the default rounding mode rounds ties to even
}

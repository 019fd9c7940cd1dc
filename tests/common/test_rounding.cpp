/*
 * Checks PXRound and PXTrunc on doubles. Ties go to the even neighbour (2.5 to 2, 3.5 to 4, -2.5
 * to -2), and truncation goes toward zero. Values at or past the int64 range saturate to its ends,
 * and NaN gives 0.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "common/kvpxutils.h"

// Rounding of values read from files: any double, including ones far outside the integer range.
TEST(Rounding, RoundsAndTruncatesAndSaturatesOutOfRangeValues)
{
    constexpr int64_t most = std::numeric_limits<int64_t>::max(), least = std::numeric_limits<int64_t>::min();
    struct Case {
        double v;
        int64_t round, trunc;
    };
    // 2^63 is one past the largest int64, so it must saturate rather than convert.
    const Case cases[] = {
        {2.5, 2, 2},          {3.5, 4, 3},          {-2.5, -2, -2},      {-2.7, -3, -2},
        {0.49, 0, 0},         {1e18, 1000000000000000000, 1000000000000000000},
        {-2.2464e38, least, least},                  {3e38, most, most},
        {9223372036854775808.0, most, most},          {-9223372036854775808.0, least, least},
        {std::numeric_limits<double>::infinity(), most, most},
        {-std::numeric_limits<double>::infinity(), least, least},
        {std::nan(""), 0, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(PXRound(c.v), c.round) << c.v;
        EXPECT_EQ(PXTrunc(c.v), c.trunc) << c.v;
    }
}

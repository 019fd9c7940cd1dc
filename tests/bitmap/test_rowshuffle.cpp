// The row shuffles give the bytes of the plain loops at every vector width, for every row length
// around the block sizes, and at every destination alignment.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "bitmap/pxrowshuffle.h"

namespace {

// Deterministic pseudo-random bytes, so a failing case repeats exactly from its seed.
std::vector<uint8_t> Noise(size_t n, uint32_t seed)
{
    std::vector<uint8_t> v(n);
    for (auto& b : v) {
        seed = seed * 1664525u + 1013904223u;
        // Only the top byte is kept, because the low bits of a generator with a power-of-two
        // modulus repeat with short periods.
        b = uint8_t(seed >> 24);
    }
    return v;
}

std::vector<int64_t> Lengths()
{
    std::vector<int64_t> n;
    // Every length from 0 to 140, then a few larger ones on either side of 256 and some odd sizes.
    for (int64_t i = 0; i <= 140; ++i)
        n.push_back(i);
    for (const int64_t i : {255, 256, 257, 1023, 4097})
        n.push_back(i);
    return n;
}

class RowShuffle : public ::testing::TestWithParam<int32_t> {
protected:
    void SetUp() override { PXSetRowShuffleVectorLimit(GetParam()); }
    // Back to 0, the widest setting, so this instance's limit does not stay in force for the tests
    // that run after it.
    void TearDown() override { PXSetRowShuffleVectorLimit(0); }
};

TEST_P(RowShuffle, SwapOuterBytesMatchesThePlainLoopInPlaceAndCopying)
{
    for (const int64_t n : Lengths())
        for (size_t offset = 0; offset < 5; ++offset)
            {
                // Only the first 3n source bytes form the row; the eight extra bytes are never
                // compared.
                const auto src = Noise(size_t(3 * n) + 8, uint32_t(n * 7 + offset));
                // Guard bytes around the destination row must stay as they were.
                std::vector<uint8_t> expect(src.size() + 64, 0xA5);
                // The plain loop swaps bytes 0 and 2 of each 3-byte pixel: source 10 20 30 must
                // land as 30 20 10 at offset, offset+1 and offset+2.
                for (int64_t x = 0; x < n; ++x) {
                    expect[offset + 3 * x] = src[3 * x + 2];
                    expect[offset + 3 * x + 1] = src[3 * x + 1];
                    expect[offset + 3 * x + 2] = src[3 * x];
                }
                // Starting from the same guard value as expect makes any write outside [offset,
                // offset + 3n) a mismatch.
                std::vector<uint8_t> out(expect.size(), 0xA5);
                PXSwapOuterBytes24(src.data(), out.data() + offset, n);
                ASSERT_EQ(out, expect) << "copy n=" << n << " offset=" << offset;
                std::vector<uint8_t> inPlace(expect.size(), 0xA5);
                // For the in-place pass the row is placed at the offset, so the call reads and
                // writes the very same bytes.
                std::copy(src.begin(), src.begin() + 3 * n, inPlace.begin() + long(offset));
                PXSwapOuterBytes24(inPlace.data() + offset, inPlace.data() + offset, n);
                ASSERT_EQ(inPlace, expect) << "in place n=" << n << " offset=" << offset;
            }
}

TEST_P(RowShuffle, InterleavePlanesMatchesThePlainLoop)
{
    struct Shape {
        int planes, sampleBytes;
    };
    // The shapes go to PXInterleavePlanes32, 24 and 48. bypassCache is passed only to the 24-bit
    // call, so the other shapes just run twice.
    for (const Shape shape : {Shape{3, 1}, Shape{4, 1}, Shape{3, 2}})
        for (const int64_t n : Lengths())
            for (size_t offset = 0; offset < 7; offset += 3)
                for (const bool bypassCache : {false, true}) {
                    const int pixelBytes = shape.planes * shape.sampleBytes;
                    std::vector<std::vector<uint8_t>> planes;
                    for (int k = 0; k < shape.planes; ++k)
                        planes.push_back(Noise(size_t(n * shape.sampleBytes) + 1, uint32_t(n * 13 + k)));
                    std::vector<uint8_t> expect(size_t(n * pixelBytes) + 64 + offset, 0x5A);
                    // Byte t of plane k's sample x goes to x * pixelBytes + k * sampleBytes + t
                    // past the offset. For 3 planes of 2 bytes, x = 1, k = 2, t = 1 lands at 6 + 4
                    // + 1 = 11.
                    for (int64_t x = 0; x < n; ++x)
                        for (int k = 0; k < shape.planes; ++k)
                            for (int t = 0; t < shape.sampleBytes; ++t)
                                expect[offset + size_t(x * pixelBytes + k * shape.sampleBytes + t)] =
                                    planes[size_t(k)][size_t(x * shape.sampleBytes + t)];
                    // The stores that bypass the caches need a 64-byte boundary: d gets one.
                    std::vector<uint8_t> out(expect.size() + 64, 0x5A);
                    // Distance from out + offset up to the next 64-byte boundary. The final & 63
                    // turns a full 64 into 0, and an address ending in 0x28 gives 64 - 40 = 24.
                    const size_t lead = (64 - (reinterpret_cast<uintptr_t>(out.data() + offset) & 63)) & 63;
                    uint8_t* d = out.data() + lead + offset;
                    if (shape.planes == 4)
                        PXInterleavePlanes32(d, planes[0].data(), planes[1].data(), planes[2].data(), planes[3].data(), n);
                    else if (shape.sampleBytes == 1)
                        PXInterleavePlanes24(d, planes[0].data(), planes[1].data(), planes[2].data(), n, bypassCache);
                    else
                        PXInterleavePlanes48(d, planes[0].data(), planes[1].data(), planes[2].data(), n);
                    // Dropping the lead bytes puts d's row back at index offset, and the resize
                    // trims the spare 64, so out and expect line up byte for byte.
                    out.erase(out.begin(), out.begin() + long(lead));
                    out.resize(expect.size());
                    ASSERT_EQ(out, expect) << shape.planes << "x" << shape.sampleBytes << " n=" << n
                                           << " offset=" << offset << " bypassCache=" << bypassCache;
                }
}

TEST_P(RowShuffle, DeinterleavePlanesMatchesThePlainLoop)
{
    for (const int64_t n : Lengths())
        for (size_t offset = 0; offset < 7; offset += 3)
            {
                const auto src = Noise(size_t(3 * n) + 1, uint32_t(n * 11 + offset));
                // Each plane row sits at an offset, with guard bytes after it that must stay.
                std::vector<std::vector<uint8_t>> expect(3, std::vector<uint8_t>(size_t(n) + 64 + offset, 0x3C));
                // Plane k gets byte k of every 3-byte pixel, at offset + x in its own row.
                for (int64_t x = 0; x < n; ++x)
                    for (size_t k = 0; k < 3; ++k)
                        expect[k][offset + size_t(x)] = src[size_t(3 * x) + k];
                std::vector<std::vector<uint8_t>> out(3, std::vector<uint8_t>(expect[0].size(), 0x3C));
                PXDeinterleavePlanes24(src.data(), out[0].data() + offset, out[1].data() + offset, out[2].data() + offset, n);
                ASSERT_EQ(out, expect) << "n=" << n << " offset=" << offset;
            }
}

TEST_P(RowShuffle, CopyBypassingTheCachesCopiesExactlyTheBytes)
{
    // Offsets 0, 13, 26, 39 and 52 place the destination at several positions within 64 bytes of
    // out's start.
    for (const int64_t n : Lengths())
        for (size_t offset = 0; offset < 64; offset += 13) {
            // The copy reads from src + 3, so the source begins three bytes into its allocation.
            const auto src = Noise(size_t(n) + 3, uint32_t(n * 5 + offset));
            // The row at offset is followed by at least 128 - 52 = 76 guard bytes, and all of them
            // must stay 0x77.
            std::vector<uint8_t> expect(size_t(n) + 128, 0x77);
            std::copy(src.begin() + 3, src.end(), expect.begin() + long(offset));
            std::vector<uint8_t> out(expect.size(), 0x77);
            PXCopyBypassCache(out.data() + offset, src.data() + 3, n);
            ASSERT_EQ(out, expect) << "n=" << n << " offset=" << offset;
        }
}

// 0: the widest the processor has; 128: 128-bit vectors; 1: the plain loops.
INSTANTIATE_TEST_SUITE_P(VectorWidths, RowShuffle, ::testing::Values(0, 128, 1));

}  // namespace

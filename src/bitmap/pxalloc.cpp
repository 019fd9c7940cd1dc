/*
 * Hands out blocks from the C heap or from the platform's system allocator, each behind a 16-byte
 * header holding the total size, with a tag in its last byte that tells PXTaggedFree which way to
 * return the block. A process-wide limit, 0 for none, refuses larger requests. PXAllocSegments
 * splits many rows into several system blocks, retrying with more and smaller blocks when one
 * fails.
 */
#include "bitmap/pxalloc.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "common/kvpxutils.h"
#include "platform/pxsystem.h"

namespace {
// The header in front of each block: the whole mapping's size, then the tag in the byte just
// before the caller's pointer. 16 bytes keep the caller's block as aligned as the heap's.
constexpr size_t HeaderSize = 16;
constexpr uint8_t TagHeap = 0;
constexpr uint8_t TagSystem = 1;

std::atomic<size_t> allocationLimit{0};

// Stores the total size in the header because PXSystemFree needs it back.
void* FromSystem(size_t total)
{
    void* raw = PXSystemAlloc(total);
    if (!raw)
        return nullptr;
    std::memcpy(raw, &total, sizeof total);
    auto* user = static_cast<uint8_t*>(raw) + HeaderSize;
    user[-1] = TagSystem;
    return user;
}
}  // namespace

void PXSetAllocationLimit(size_t maxBlock) { allocationLimit = maxBlock; }

bool PXAllocationAllowed(size_t size)
{
    const size_t limit = allocationLimit;
    return limit == 0 || size <= limit;
}

void* PXTaggedAlloc(size_t size, bool forceSystem)
{
    // Rejects sizes so large that adding the header, with 4096 bytes to spare, would overflow
    // size_t.
    if (size > SIZE_MAX - HeaderSize - 4096 || !PXAllocationAllowed(size))
        return nullptr;
    const size_t total = size + HeaderSize;
    if (forceSystem || size >= PXSystemAllocMinimum)
        return FromSystem(total);
    void* raw = std::malloc(total);
    // A failed malloc falls back to the system allocator, and the tag records which of the two
    // served the block.
    if (!raw)
        return FromSystem(total);
    std::memcpy(raw, &total, sizeof total);
    auto* user = static_cast<uint8_t*>(raw) + HeaderSize;
    user[-1] = TagHeap;
    return user;
}

uint8_t PXTaggedTag(const void* block) { return static_cast<const uint8_t*>(block)[-1]; }

void PXTaggedFree(void* block)
{
    if (!block)
        return;
    auto* raw = static_cast<uint8_t*>(block) - HeaderSize;
    if (PXTaggedTag(block) == TagSystem) {
        size_t total;
        std::memcpy(&total, raw, sizeof total);
        PXSystemFree(raw, total);
    } else {
        std::free(raw);
    }
}

void PXFreeSegments(std::vector<void*>& segments)
{
    for (void* s : segments)
        PXTaggedFree(s);
    segments.clear();
}

bool PXAllocSegments(int64_t rowLen, int32_t height, std::vector<void*>& segments, int32_t& rowsPerSegment)
{
    constexpr int64_t MinimumSegment = 10485760;
    segments.clear();
    rowsPerSegment = 0;
    if (rowLen <= 0 || height <= 0)
        return false;
    // Starts with 4 segments and doubles. Each holds ceil(height / n) rows, e.g. 1000 rows give
    // 250, then 125, so together the segments may hold a few rows more than height.
    for (int64_t n = 4;; n *= 2) {
        const int64_t rows = (height + n - 1) / n;
        const auto segSize = CheckedMul(rowLen, rows);
        if (!segSize)
            return false;
        // After the first try, stops once a segment would fall under 10 MiB.
        if (*segSize < MinimumSegment && n > 4)
            return false;
        bool ok = true;
        for (int64_t i = 0; i < n; ++i) {
            void* s = PXTaggedAlloc(size_t(*segSize), true);
            if (!s) {
                ok = false;
                break;
            }
            segments.push_back(s);
        }
        if (ok) {
            rowsPerSegment = int32_t(rows);
            return true;
        }
        PXFreeSegments(segments);
        if (n * 2 >= height)
            return false;
    }
}

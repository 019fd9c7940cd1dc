// The tagged allocator behind pixel blocks, segments and file-row buffers, and the segment
// strategy shared by TPXBitmap and TPXWorkBitmap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// A block of size bytes. Blocks of 1 MiB or more (or all, when forceSystem) come zero-filled from
// the system allocator (2 MiB aligned with huge pages when large); smaller ones from the heap,
// uncleared, falling back to the system allocator. A tag in front of the block remembers which
// allocator served it. nullptr when no memory can be had.
void* PXTaggedAlloc(size_t size, bool forceSystem = false);
// Releases a block of PXTaggedAlloc through the allocator that served it; nullptr is ignored.
void PXTaggedFree(void* block);
// Which allocator served a block: 0 heap, 1 system.
uint8_t PXTaggedTag(const void* block);

// Makes every pixel block (tagged or heap) larger than maxBlock bytes fail, as on a machine whose
// memory is exhausted or fragmented; 0 lifts the limit. For tests of the fallbacks.
void PXSetAllocationLimit(size_t maxBlock);
// Whether a block of size bytes is within the limit above.
bool PXAllocationAllowed(size_t size);

// Blocks at least this large always come from the system allocator.
constexpr size_t PXSystemAllocMinimum = size_t(1) << 20;

// Memory in several system blocks when one block of rowLen x height cannot be had: 4 segments
// first, then doubling, never segments under 10 MiB after the first try. Rows are split so that
// each segment holds rowsPerSegment whole rows. False (nothing held) when even that fails.
bool PXAllocSegments(int64_t rowLen, int32_t height, std::vector<void*>& segments, int32_t& rowsPerSegment);
void PXFreeSegments(std::vector<void*>& segments);

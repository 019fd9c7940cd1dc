// What the library asks of the machine: memory, cores, large page-aligned blocks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Total physical memory in bytes, 0 when unknown.
int64_t PXTotalPhysicalMemory();
// Number of processor cores, at least 1.
int32_t PXProcessorCoreCount();

// Blocks from the system allocator: page-aligned, zero-filled, blocks of 2 MiB or more aligned to
// 2 MiB and advised to use huge pages (fresh memory then faults far less). nullptr on failure.
void* PXSystemAlloc(size_t size);
void PXSystemFree(void* block, size_t size);

// From now on, heap blocks of threshold bytes or more are mapped on their own and given back to
// the system when freed. For long runs that allocate and free many mid-sized images on several
// threads: the heap would otherwise take such blocks in after the first one is freed and, split
// over the threads' arenas, keep growing with the number of images. No effect where the C
// library offers no such setting.
void PXMapLargeHeapBlocks(size_t threshold);

// Bytes free for an unprivileged writer on the file system holding folder; -1 when unknown.
int64_t PXFreeDiskSpace(const std::string& folder);

// Whether standard input (0), output (1) or error (2) is an interactive terminal.
bool PXIsTerminal(int standardStream);

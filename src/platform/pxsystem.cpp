/*
 * Answers what the library asks of the machine through POSIX calls: memory size from sysconf page
 * counts, cores from the thread library, free space from statvfs and terminals from isatty.
 * PXSystemAlloc maps small blocks as they are asked for and large ones over-mapped and trimmed to
 * a 2 MiB boundary. PXSystemFree works out the mapped length again from the size alone, so it must
 * get the same size that was passed to PXSystemAlloc. PXMapLargeHeapBlocks changes the C library's
 * heap threshold instead of mapping anything itself.
 */
#include "platform/pxsystem.h"

#include <climits>
#include <malloc.h>
#include <sys/mman.h>
#include <sys/statvfs.h>
#include <thread>
#include <unistd.h>

int64_t PXTotalPhysicalMemory()
{
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long pageSize = ::sysconf(_SC_PAGESIZE);
    // Either query can fail and report -1, which is then taken as unknown memory.
    if (pages <= 0 || pageSize <= 0)
        return 0;
    return int64_t(pages) * int64_t(pageSize);
}

int32_t PXProcessorCoreCount()
{
    const unsigned n = std::thread::hardware_concurrency();
    // hardware_concurrency returns 0 when the count cannot be found, so 1 is reported then.
    return n > 0 ? int32_t(n) : 1;
}

namespace {
constexpr size_t HugePage = size_t(2) << 20;
}

void* PXSystemAlloc(size_t size)
{
    if (size == 0)
        return nullptr;
    if (size < HugePage) {
        void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        return p == MAP_FAILED ? nullptr : p;
    }
    // Over-map by one huge page, then trim both ends so the block starts on a 2 MiB boundary.
    const size_t rounded = (size + HugePage - 1) & ~(HugePage - 1);
    const size_t mapped = rounded + HugePage;
    void* raw = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (raw == MAP_FAILED)
        return nullptr;
    const auto start = reinterpret_cast<uintptr_t>(raw);
    const uintptr_t aligned = (start + HugePage - 1) & ~(uintptr_t(HugePage) - 1);
    // The head before the boundary and the tail past aligned + rounded are unmapped, leaving
    // exactly rounded bytes mapped.
    if (aligned > start)
        ::munmap(raw, aligned - start);
    const uintptr_t end = start + mapped;
    const uintptr_t alignedEnd = aligned + rounded;
    if (end > alignedEnd)
        ::munmap(reinterpret_cast<void*>(alignedEnd), end - alignedEnd);
#ifdef MADV_HUGEPAGE
    ::madvise(reinterpret_cast<void*>(aligned), rounded, MADV_HUGEPAGE);
#endif
    return reinterpret_cast<void*>(aligned);
}

void PXSystemFree(void* block, size_t size)
{
    if (!block || size == 0)
        return;
    // Matches what PXSystemAlloc left mapped: the exact size below a huge page, otherwise the
    // length rounded up to whole huge pages.
    const size_t len = size < HugePage ? size : ((size + HugePage - 1) & ~(HugePage - 1));
    ::munmap(block, len);
}

void PXMapLargeHeapBlocks(size_t threshold)
{
#if defined(__GLIBC__) && defined(M_MMAP_THRESHOLD)
    // Setting the threshold also stops the allocator from raising it each time a mapped block
    // is freed, which is what lets image-sized blocks into the heap.
    ::mallopt(M_MMAP_THRESHOLD, int(threshold < size_t(INT_MAX) ? threshold : size_t(INT_MAX)));
#else
    (void)threshold;
#endif
}

int64_t PXFreeDiskSpace(const std::string& folder)
{
    struct statvfs st{};
    if (::statvfs(folder.empty() ? "." : folder.c_str(), &st) != 0)
        return -1;
    // Some file systems report f_frsize as 0; the block size is used then.
    const uint64_t unit = st.f_frsize ? st.f_frsize : st.f_bsize;
    if (unit == 0)
        return -1;
    // Caps the product at INT64_MAX instead of letting the multiplication wrap.
    if (uint64_t(st.f_bavail) > uint64_t(INT64_MAX) / unit)
        return INT64_MAX;
    return int64_t(uint64_t(st.f_bavail) * unit);
}

bool PXIsTerminal(int standardStream)
{
    return standardStream >= 0 && standardStream <= 2 && ::isatty(standardStream) == 1;
}

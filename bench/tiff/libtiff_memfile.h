// libtiff over a block of memory, for writing and for reading: the client procedures that the
// TIFF benchmarks open their files with.
#pragma once

#include <tiffio.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

// Holds a TIFF file as a byte vector with a cursor that libtiff reads and writes through these
// client procedures. Reads copy from pos and stop at the end, writes grow the vector, and seeks
// only move pos, which every procedure shares, so pos must be 0 before each open.
struct MemFile {
    std::vector<uint8_t> data;
    toff_t pos = 0;
};

inline tsize_t MemRead(thandle_t h, tdata_t buf, tsize_t size)
{
    auto* m = static_cast<MemFile*>(h);
    // Past the end n is 0. For example, 10 bytes asked at pos 95 of 100 give 5.
    const toff_t n = std::min<toff_t>(toff_t(size), m->pos < m->data.size() ? m->data.size() - m->pos : 0);
    std::memcpy(buf, m->data.data() + m->pos, size_t(n));
    m->pos += n;
    return tsize_t(n);
}
inline tsize_t MemWrite(thandle_t h, tdata_t buf, tsize_t size)
{
    auto* m = static_cast<MemFile*>(h);
    // A write beyond the end, even after a seek past it, grows the vector, and any gap reads as
    // zero bytes.
    if (m->pos + toff_t(size) > m->data.size())
        m->data.resize(size_t(m->pos + toff_t(size)));
    std::memcpy(m->data.data() + m->pos, buf, size_t(size));
    m->pos += toff_t(size);
    return size;
}
inline toff_t MemSeek(thandle_t h, toff_t off, int whence)
{
    auto* m = static_cast<MemFile*>(h);
    // Any whence other than SEEK_SET or SEEK_CUR counts from the end; the cursor may land past it,
    // which MemRead and MemWrite handle.
    m->pos = whence == SEEK_SET ? off : whence == SEEK_CUR ? m->pos + off : m->data.size() + off;
    return m->pos;
}
inline int MemClose(thandle_t) { return 0; }
inline toff_t MemSize(thandle_t h) { return static_cast<MemFile*>(h)->data.size(); }
// Returning 0 means no mapping, so libtiff reads through MemRead.
inline int MemMap(thandle_t, tdata_t*, toff_t*) { return 0; }
inline void MemUnmap(thandle_t, tdata_t, toff_t) {}


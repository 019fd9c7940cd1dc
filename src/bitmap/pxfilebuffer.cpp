/*
 * Maps blocks of a backing stream, either a temporary file or memory, into heap buffers and writes
 * changed ones back. MapBlock takes a buffer, reads the stream into it when asked to, and records
 * it in blocks_. UnmapBlock writes the buffer back if it was mapped for writing, then hands it to
 * a single spare slot. TakeBuffer reuses that spare for the next block of equal size. Close and
 * CopyTo unmap every block before they touch the stream, so no buffer outlives the data it
 * mirrors.
 */
#include "bitmap/pxfilebuffer.h"

#include <algorithm>

#include "bitmap/pxalloc.h"
#include "platform/pxsystem.h"

// Close may throw on write-back, and a destructor must not, so the error is dropped. The spare is
// freed after Close because unmapping can refill it.
TPXFileBuffer::~TPXFileBuffer()
{
    try {
        Close();
    } catch (...) {
        // A failed write-back while the storage goes away has no one left to tell.
    }
    PXTaggedFree(spare_);
}

// Any exception, whether from Close, the name, the stream or SetSize, ends in false with no stream
// open.
bool TPXFileBuffer::CreateTempFile(const std::string& prefix, bool realFile, int64_t size)
{
    try {
        Close();
        if (size < 0)
            return false;
        fileName_ = TempFileName(prefix, std::string(), std::string());
        if (realFile) {
            // A sparse file would take any size and fail later, when rows are written back.
            const int64_t avail = PXFreeDiskSpace(PXExtractFilePath(fileName_));
            // A negative free-space value means unknown and skips the check.
            if (avail >= 0 && size > avail)
                return false;
            stream_ = std::make_unique<TPXTemporaryFileStream>(fileName_);
        } else {
            stream_ = std::make_unique<TMemoryStream>();
        }
        stream_->SetSize(size);
        return true;
    } catch (...) {
        stream_.reset();
        fileName_.clear();
        return false;
    }
}

uint8_t* TPXFileBuffer::TakeBuffer(int64_t size)
{
    // The spare is handed out only for an exact size match. Otherwise it stays where it is and a
    // fresh buffer is allocated.
    if (spare_ && spareSize_ == size) {
        uint8_t* b = spare_;
        spare_ = nullptr;
        spareSize_ = 0;
        return b;
    }
    return static_cast<uint8_t*>(PXTaggedAlloc(size_t(size)));
}

void TPXFileBuffer::ReleaseBuffer(uint8_t* buffer, int64_t size)
{
    // Only one buffer is kept: the previous spare is freed and this one takes its place.
    PXTaggedFree(spare_);
    spare_ = buffer;
    spareSize_ = size;
}

uint8_t* TPXFileBuffer::MapBlock(TPXAccess access, int64_t size, int64_t offset)
{
    if (!stream_ || size <= 0 || offset < 0)
        return nullptr;
    uint8_t* buffer = TakeBuffer(size);
    if (!buffer)
        return nullptr;
    // Without iaRead the buffer keeps whatever bytes it had. A failed read puts the buffer into
    // the spare slot before throwing, so nothing leaks.
    if (access & iaRead) {
        if (!ReadBlock(buffer, size, offset)) {
            ReleaseBuffer(buffer, size);
            throw EReadError("Stream read error");
        }
    }
    blocks_.push_back(Block{offset, size, buffer, access});
    return buffer;
}

void TPXFileBuffer::UnmapBlock(uint8_t* buffer)
{
    if (!buffer)
        return;
    // The newest mapping of the buffer is found first. An unknown buffer is ignored.
    const auto it = std::find_if(blocks_.rbegin(), blocks_.rend(), [&](const Block& b) { return b.buffer == buffer; });
    if (it == blocks_.rend())
        return;
    const Block b = *it;
    // The block is removed before the write-back, so a throwing write never leaves it registered.
    // For a reverse iterator, std::next(it).base() is the forward iterator to the same element.
    blocks_.erase(std::next(it).base());
    // Blocks mapped without iaWrite are released without touching the stream.
    const bool ok = !(b.access & iaWrite) || WriteBlock(b.buffer, b.size, b.offset);
    ReleaseBuffer(b.buffer, b.size);
    if (!ok)
        throw EWriteError("Stream write error");
}

void TPXFileBuffer::UnmapAll()
{
    // UnmapBlock always removes its block, so this loop ends even when writes fail. One failure is
    // reported after every buffer has been released.
    bool failed = false;
    while (!blocks_.empty()) {
        try {
            UnmapBlock(blocks_.back().buffer);
        } catch (const EWriteError&) {
            failed = true;
        }
    }
    if (failed)
        throw EWriteError("Stream write error");
}

bool TPXFileBuffer::CopyTo(TPXFileBuffer& other, int64_t size, int64_t offset)
{
    if (!stream_ || !other.stream_)
        return false;
    UnmapAll();
    other.UnmapAll();
    // Between two files the system copies the pages itself.
    auto* from = dynamic_cast<TPXWideFileStream*>(stream_.get());
    auto* to = dynamic_cast<TPXWideFileStream*>(other.stream_.get());
    // When both streams are files, the system range copy is tried first. If it fails, the copy
    // falls back to reading and writing through memory.
    if (from && to && from->CopyRangeTo(*to, offset, size))
        return true;
    stream_->SetPosition(offset);
    other.stream_->SetPosition(offset);
    constexpr int64_t Chunk = 1048576;
    // Copies in pieces of at most 1 MiB, so 2.5 MiB goes as 1, 1 and 0.5 MiB. The buffer has at
    // least one byte even for size zero, which returns true without reading. A short read or write
    // gives false.
    std::vector<uint8_t> buf(size_t(std::min<int64_t>(Chunk, std::max<int64_t>(size, 1))));
    int64_t done = 0;
    while (done < size) {
        const int64_t n = std::min<int64_t>(Chunk, size - done);
        if (stream_->Read(buf.data(), n) != n || other.stream_->Write(buf.data(), n) != n)
            return false;
        done += n;
    }
    return true;
}

bool TPXFileBuffer::WriteBlock(const void* buffer, int64_t size, int64_t offset)
{
    if (!stream_)
        return false;
    return stream_->WriteAt(buffer, size, offset) == size;
}

bool TPXFileBuffer::ReadBlock(void* buffer, int64_t size, int64_t offset)
{
    if (!stream_)
        return false;
    return stream_->ReadAt(buffer, size, offset) == size;
}

void TPXFileBuffer::SetSize(int64_t size)
{
    if (stream_)
        stream_->SetSize(size);
}

void TPXFileBuffer::Close()
{
    if (!stream_)
        return;
    // Even when write-back fails, the stream is dropped and the name cleared, and then the error
    // goes on to the caller.
    try {
        UnmapAll();
    } catch (...) {
        stream_.reset();
        fileName_.clear();
        throw;
    }
    stream_.reset();
    fileName_.clear();
}

// Temporary-file storage of a bitmap: a backing stream and the blocks of it currently mapped into
// memory buffers.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bitmap/pxbitmap.h"
#include "platform/pxstreams.h"

class TPXFileBuffer {
public:
    TPXFileBuffer() = default;
    ~TPXFileBuffer();
    TPXFileBuffer(const TPXFileBuffer&) = delete;
    TPXFileBuffer& operator=(const TPXFileBuffer&) = delete;

    // Closes an open file, then makes a new backing stream of size bytes: a temporary file named
    // <folder><prefix>-XXXXXXXX.tmp that the system removes when it closes (realFile), or memory.
    // Any failure, including too little free disk space for size, gives false.
    bool CreateTempFile(const std::string& prefix, bool realFile, int64_t size);
    // A buffer of size bytes holding the stream's bytes at offset when access has iaRead (fresh
    // contents otherwise); nullptr when no buffer can be had. Throws EReadError when the read fails.
    uint8_t* MapBlock(TPXAccess access, int64_t size, int64_t offset);
    // Writes the buffer back when it was mapped with iaWrite, then releases it. Throws EWriteError
    // when the write-back fails (the buffer is released all the same).
    void UnmapBlock(uint8_t* buffer);
    // Unmaps every block, the most recent first.
    void UnmapAll();
    // Copies size bytes at offset from this file into other's file (both unmapped first).
    bool CopyTo(TPXFileBuffer& other, int64_t size, int64_t offset);
    // Writes size bytes at offset straight to the stream; false on a short write.
    bool WriteBlock(const void* buffer, int64_t size, int64_t offset);
    bool ReadBlock(void* buffer, int64_t size, int64_t offset);
    void SetSize(int64_t size);
    // Unmaps all and drops the stream (the system deletes the temporary file).
    void Close();

    bool IsOpen() const { return stream_ != nullptr; }
    const std::string& FileName() const { return fileName_; }
    int64_t Size() { return stream_ ? stream_->Size() : 0; }

private:
    struct Block {
        int64_t offset = 0;
        int64_t size = 0;
        uint8_t* buffer = nullptr;
        TPXAccess access = 0;
    };
    uint8_t* TakeBuffer(int64_t size);
    void ReleaseBuffer(uint8_t* buffer, int64_t size);

    std::string fileName_;
    std::vector<Block> blocks_;
    std::unique_ptr<TStream> stream_;
    // One released buffer kept for the next mapping of the same size, so that walking the rows
    // does not allocate and free a buffer per row.
    uint8_t* spare_ = nullptr;
    int64_t spareSize_ = 0;
};

// Byte streams: the abstract TStream, files over descriptors, memory, temporary files and an
// 8192-byte buffered reader for parsers that take a byte at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/kvpxdefs.h"

enum TSeekOrigin : uint8_t { soBeginning = 0, soCurrent = 1, soEnd = 2 };

class TStream {
public:
    virtual ~TStream() = default;

    // Reads up to count bytes; returns how many were read (0 at the end).
    virtual int64_t Read(void* buffer, int64_t count) = 0;
    // Writes up to count bytes; returns how many were written (fewer: disk full or error).
    virtual int64_t Write(const void* buffer, int64_t count) = 0;
    // Moves the position and returns the new one.
    virtual int64_t Seek(int64_t offset, TSeekOrigin origin) = 0;
    virtual int64_t Size();
    // Grows or cuts the stream; throws EStreamError when that fails.
    virtual void SetSize(int64_t size) = 0;

    int64_t Position() { return Seek(0, soCurrent); }
    void SetPosition(int64_t pos) { Seek(pos, soBeginning); }
    int64_t Remaining() { const int64_t s = Size(), p = Position(); return s > p ? s - p : 0; }

    // Exactly count bytes or EReadError / EWriteError.
    void ReadBuffer(void* buffer, int64_t count);
    void WriteBuffer(const void* buffer, int64_t count);
    // Copies count bytes (all that remains when count is 0) from source; returns the count copied.
    int64_t CopyFrom(TStream& source, int64_t count);

    // Reads or writes at offset; the position afterwards is unspecified. Streams over files do it
    // in one system call.
    virtual int64_t ReadAt(void* buffer, int64_t count, int64_t offset);
    virtual int64_t WriteAt(const void* buffer, int64_t count, int64_t offset);

    // Writes the blocks one after another; returns the bytes written (fewer: disk full or error).
    // Streams over files hand many blocks to the system at once.
    struct TSlice {
        const void* Data;
        int64_t Size;
    };
    virtual int64_t WriteSlices(const TSlice* slices, int32_t count);

    // True for a stream that only goes forward (standard output, a pipe): writers that would go
    // back to patch a header or write planes out of order must assemble that part elsewhere.
    virtual bool Sequential() { return false; }
};

// How a file stream opens its file.
enum TPXFileMode : uint8_t {
    fmOpenRead = 0,       // existing file, reading
    fmOpenWrite = 1,      // existing file, writing
    fmOpenReadWrite = 2,  // existing file, both
    fmCreate = 3,         // create or truncate, reading and writing
};

// A file by UTF-8 name. Opening failures raise EFOpenError "Cannot open file "<name>". <reason>",
// creating failures EFCreateError "Cannot create file "<name>". <reason>".
class TPXWideFileStream : public TStream {
public:
    TPXWideFileStream(const std::string& fileName, TPXFileMode mode);
    ~TPXWideFileStream() override;
    int64_t Read(void* buffer, int64_t count) override;
    int64_t Write(const void* buffer, int64_t count) override;
    int64_t Seek(int64_t offset, TSeekOrigin origin) override;
    int64_t Size() override;
    void SetSize(int64_t size) override;
    const std::string& FileName() const { return fileName_; }
    // Flushes written data to the device; false when the system reports an error.
    bool Flush();
    int64_t ReadAt(void* buffer, int64_t count, int64_t offset) override;
    int64_t WriteAt(const void* buffer, int64_t count, int64_t offset) override;
    int64_t WriteSlices(const TSlice* slices, int32_t count) override;
    // Copies count bytes at offset of this file to the same offset of target inside the system,
    // without passing them through a buffer of ours; false when that cannot be done here (the
    // caller then copies by hand).
    bool CopyRangeTo(TPXWideFileStream& target, int64_t offset, int64_t count);
    // What the system said when a read, write or flush last failed ("No space left on device"),
    // or "" when none did.
    std::string ErrorText() const;

protected:
    TPXWideFileStream() = default;
    int fd_ = -1;
    int error_ = 0;
    std::string fileName_;
};
using TFileStream = TPXWideFileStream;

// A file that exists only while the stream is open: created anew with an exclusive open and
// unlinked at once, so the system frees it on close, also after a crash.
class TPXTemporaryFileStream : public TPXWideFileStream {
public:
    // Raises EInOutError "Unable to create <name>" when the file cannot be made.
    explicit TPXTemporaryFileStream(const std::string& fileName);
};

// The new content of a file that must stay as it is until the new content is complete: the data
// goes to a nameless file in the target's folder and Commit puts it in the target's place in one
// step. Until then, and after a crash, nothing of it shows in the folder. Destroyed without a
// Commit, it leaves the target as it was.
//
// A symbolic link is written through: its final target is replaced and the link stays. A link to
// nothing is refused (whatever it names could be anywhere). A file that may not be written (mode
// 0444 and the like, also for the superuser) is refused with "Permission denied" unless
// overwriteReadOnly; the replacement then keeps the old file's permissions.
//
// Where the file system has no nameless files (or /proc is missing), the data goes to a hidden
// ".<target name>.saving-xxxxxxxx.tmp" beside the target, and the last step of replacing an
// existing file links the nameless file under such a name before renaming it. A save holds an
// exclusive advisory lock on that file while it lives. The remaining window: a process killed
// mid-save or between those two steps leaves that file behind (partial or complete); the next
// save into the folder removes it once it is a day old and no process holds its lock.
//
// Raises EFCreateError "Cannot create file "<target>". <reason>" when the target cannot be
// replaced or the folder cannot take a new file.
class TPXReplacingFileStream : public TPXWideFileStream {
public:
    explicit TPXReplacingFileStream(const std::string& target, bool overwriteReadOnly = false);
    ~TPXReplacingFileStream() override;
    // Replaces (or creates) the target with what was written; false (reason filled) on failure.
    bool Commit(std::string* reason = nullptr);
    // The file that Commit replaces: the target with its symbolic links resolved.
    const std::string& ResolvedTarget() const { return target_; }

private:
    std::string target_;
    std::string namedTemp_;  // only where the file system has no nameless files
    bool committed_ = false;
};

// The file a save into name replaces: name itself when it is new, the final target when it is a
// symbolic link (or lies under linked folders). False, with the reason, for a link to nothing or a
// loop of links.
bool PXResolveSaveTarget(const std::string& name, std::string& resolved, std::string* reason = nullptr);

// Standard output as a stream that only goes forward. Writes pass through a fixed buffer, so an
// image of any size goes out in one buffer's memory; large blocks go to the system directly.
// Seeking anywhere but the current position raises EStreamError.
class TPXStandardOutputStream : public TPXWideFileStream {
public:
    explicit TPXStandardOutputStream(int64_t bufferSize = int64_t(1) << 20);
    // Hands on what is buffered; an error there is lost, so callers Drain first.
    ~TPXStandardOutputStream() override;
    int64_t Read(void*, int64_t) override { return 0; }
    int64_t Write(const void* buffer, int64_t count) override;
    int64_t Seek(int64_t offset, TSeekOrigin origin) override;
    int64_t Size() override { return pos_; }
    void SetSize(int64_t size) override;
    int64_t ReadAt(void*, int64_t, int64_t) override { return 0; }
    // Only at the current position.
    int64_t WriteAt(const void* buffer, int64_t count, int64_t offset) override;
    int64_t WriteSlices(const TSlice* slices, int32_t count) override;
    bool Sequential() override { return true; }
    // Hands the buffered bytes to the system; false when a write failed, now or before.
    bool Drain();

private:
    std::vector<uint8_t> buffer_;
    size_t used_ = 0;
    int64_t pos_ = 0;
    bool failed_ = false;
};

// Growable memory; also wraps an outside block read-only (Write then fails).
class TMemoryStream : public TStream {
public:
    TMemoryStream() = default;
    TMemoryStream(const void* data, int64_t size);  // copies
    int64_t Read(void* buffer, int64_t count) override;
    int64_t Write(const void* buffer, int64_t count) override;
    int64_t Seek(int64_t offset, TSeekOrigin origin) override;
    int64_t Size() override { return int64_t(data_.size()); }
    void SetSize(int64_t size) override;
    uint8_t* Memory() { return data_.data(); }
    const std::vector<uint8_t>& Bytes() const { return data_; }
    void Clear() { data_.clear(); pos_ = 0; }
    void LoadFromStream(TStream& s);
    void SaveToStream(TStream& s) { s.WriteBuffer(data_.data(), int64_t(data_.size())); }

private:
    std::vector<uint8_t> data_;
    int64_t pos_ = 0;
};

// Read-only view over outside memory, without copying. The memory must outlive the stream.
class TPXMemoryViewStream : public TStream {
public:
    TPXMemoryViewStream(const void* data, int64_t size) : data_(static_cast<const uint8_t*>(data)), size_(size) {}
    int64_t Read(void* buffer, int64_t count) override;
    int64_t Write(const void*, int64_t) override { return 0; }
    int64_t Seek(int64_t offset, TSeekOrigin origin) override;
    int64_t Size() override { return size_; }
    void SetSize(int64_t) override { throw EStreamError("Stream is read-only"); }

private:
    const uint8_t* data_;
    int64_t size_;
    int64_t pos_ = 0;
};

// Read buffering over another stream for byte-wise parsers. The underlying stream's position is
// ahead of the logical one while bytes are buffered; Sync puts it back where the reader stands.
class TPXBufferedReader {
public:
    static constexpr int64_t BufferSize = 8192;
    explicit TPXBufferedReader(TStream& stream, int64_t bufferSize = BufferSize);
    ~TPXBufferedReader();

    // Next byte, or -1 at the end of the stream.
    int Get()
    {
        if (pos_ < len_)
            return buffer_[size_t(pos_++)];
        return Refill() ? buffer_[size_t(pos_++)] : -1;
    }
    int Peek()
    {
        if (pos_ < len_)
            return buffer_[size_t(pos_)];
        return Refill() ? buffer_[size_t(pos_)] : -1;
    }
    // Up to count bytes; returns the number read.
    int64_t Read(void* dest, int64_t count);
    // Logical position in the underlying stream.
    int64_t Position() const { return base_ + pos_; }
    bool Eof() { return Peek() < 0; }
    // Leaves the underlying stream at the logical position.
    void Sync();
    TStream& Stream() { return stream_; }

private:
    bool Refill();
    TStream& stream_;
    std::vector<uint8_t> buffer_;
    int64_t base_ = 0;  // stream position of buffer_[0]
    int64_t pos_ = 0;
    int64_t len_ = 0;
};

// A fresh, unused file name: folder + prefix + "-" + eight hex digits + extension. Empty prefix
// gives "~pxtemp", empty folder the TempPath setting or the system's temporary folder, empty
// extension ".tmp". Drawn again while the name exists.
std::string TempFileName(const std::string& prefix, const std::string& folder, const std::string& extension);
// The system's temporary folder, ending with a separator.
std::string SystemTempFolder();

// File-system helpers used by the I/O component (kept here so the core stays free of POSIX).
bool PXFileExists(const std::string& name);
// Renames source over target atomically; false (errno text in reason) when it fails.
bool PXReplaceFile(const std::string& source, const std::string& target, std::string* reason = nullptr);
bool PXDeleteFile(const std::string& name);
// Folder part of a file name, with a trailing separator ("" for a bare name).
std::string PXExtractFilePath(const std::string& name);
// Extension with its dot, as written ("" when there is none).
std::string PXExtractFileExt(const std::string& name);

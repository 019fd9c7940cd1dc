/*
 * Provides streams over POSIX descriptors and memory, plus file-name helpers. TStream builds size
 * queries, all-or-throw reads and writes, copying and positional and gathered writes on the
 * virtual Read, Write and Seek. The file stream wraps one descriptor, retries after EINTR and
 * keeps the last errno in error_. The standard-output stream buffers on top of it and refuses real
 * seeks. The replacing stream writes into a nameless or hidden temporary beside the target that
 * Commit moves over the target. TPXBufferedReader reads ahead from another stream and needs Sync
 * before that stream is used directly again.
 */
#include "platform/pxstreams.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <ctime>
#include <dirent.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <climits>
#include <iterator>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include "common/pxsettings.h"

// ---------------------------------------------------------------------------------------------
int64_t TStream::Size()
{
    // Measures by seeking to the end, then returns to the position that the first Seek reported,
    // so the stream is left where it was.
    const int64_t pos = Seek(0, soCurrent);
    const int64_t size = Seek(0, soEnd);
    Seek(pos, soBeginning);
    return size;
}

// A short read throws. A count of zero or less does nothing.
void TStream::ReadBuffer(void* buffer, int64_t count)
{
    if (count > 0 && Read(buffer, count) != count)
        throw EReadError("Stream read error");
}

void TStream::WriteBuffer(const void* buffer, int64_t count)
{
    if (count > 0 && Write(buffer, count) != count)
        throw EWriteError("Stream write error");
}

int64_t TStream::CopyFrom(TStream& source, int64_t count)
{
    // A count of 0 means the whole source, rewound to its start, not nothing. After this, the copy
    // may be the full size.
    if (count == 0) {
        source.SetPosition(0);
        count = source.Size();
    }
    // The buffer is capped at about 1 MiB, so large copies go in chunks. A short source read
    // throws from ReadBuffer before anything of that chunk is written.
    std::vector<uint8_t> buf(size_t(std::min<int64_t>(count, 1 << 20)) + 1);
    int64_t done = 0;
    while (done < count) {
        const int64_t n = std::min<int64_t>(count - done, int64_t(buf.size()));
        source.ReadBuffer(buf.data(), n);
        WriteBuffer(buf.data(), n);
        done += n;
    }
    return done;
}

int64_t TStream::ReadAt(void* buffer, int64_t count, int64_t offset)
{
    // This fallback moves the stream position to offset plus the bytes read. It returns 0 when the
    // seek does not land on offset.
    if (Seek(offset, soBeginning) != offset)
        return 0;
    return Read(buffer, count);
}

int64_t TStream::WriteAt(const void* buffer, int64_t count, int64_t offset)
{
    if (Seek(offset, soBeginning) != offset)
        return 0;
    return Write(buffer, count);
}

// Slices are written in order, stopping at the first short write. The total includes that partial
// slice.
int64_t TStream::WriteSlices(const TSlice* slices, int32_t count)
{
    int64_t done = 0;
    for (int32_t i = 0; i < count; ++i) {
        const int64_t n = Write(slices[i].Data, slices[i].Size);
        done += n;
        if (n != slices[i].Size)
            break;
    }
    return done;
}

// ---------------------------------------------------------------------------------------------
TPXWideFileStream::TPXWideFileStream(const std::string& fileName, TPXFileMode mode) : fileName_(fileName)
{
    // O_CLOEXEC keeps the descriptor out of programs started by exec. fmCreate truncates an
    // existing file. 0666 is reduced by the process umask.
    int flags = O_CLOEXEC;
    switch (mode) {
    case fmOpenRead: flags |= O_RDONLY; break;
    case fmOpenWrite: flags |= O_WRONLY; break;
    case fmOpenReadWrite: flags |= O_RDWR; break;
    case fmCreate: flags |= O_RDWR | O_CREAT | O_TRUNC; break;
    }
    do {
        fd_ = ::open(fileName.c_str(), flags, 0666);
    } while (fd_ < 0 && errno == EINTR);
    if (fd_ < 0) {
        // The error text is taken before building the message, while errno still describes the
        // failed open.
        const std::string reason = std::strerror(errno);
        if (mode == fmCreate)
            throw EFCreateError("Cannot create file \"" + fileName + "\". " + reason);
        throw EFOpenError("Cannot open file \"" + fileName + "\". " + reason);
    }
    // Opening a directory read-only succeeds, so directories are refused here by fstat. With
    // fmCreate the open itself fails on a directory.
    if (mode != fmCreate) {
        struct stat st{};
        if (::fstat(fd_, &st) == 0 && S_ISDIR(st.st_mode)) {
            ::close(fd_);
            fd_ = -1;
            throw EFOpenError("Cannot open file \"" + fileName + "\". Is a directory");
        }
    }
}

TPXWideFileStream::~TPXWideFileStream()
{
    if (fd_ >= 0)
        ::close(fd_);
}

// Loops because read may return fewer bytes than asked. Each call asks at most 1 GiB, and the loop
// stops at end of file or an error, with errno kept in error_. The caller gets the bytes actually
// read.
int64_t TPXWideFileStream::Read(void* buffer, int64_t count)
{
    auto* p = static_cast<uint8_t*>(buffer);
    int64_t done = 0;
    while (done < count) {
        const ssize_t n = ::read(fd_, p + done, size_t(std::min<int64_t>(count - done, 1 << 30)));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            error_ = errno;
        if (n <= 0)
            break;
        done += n;
    }
    return done;
}

int64_t TPXWideFileStream::Write(const void* buffer, int64_t count)
{
    const auto* p = static_cast<const uint8_t*>(buffer);
    int64_t done = 0;
    while (done < count) {
        const ssize_t n = ::write(fd_, p + done, size_t(std::min<int64_t>(count - done, 1 << 30)));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            error_ = errno;
        if (n <= 0)
            break;
        done += n;
    }
    return done;
}

// Maps the origin to the lseek constant and reports -1 on failure, otherwise the new position.
int64_t TPXWideFileStream::Seek(int64_t offset, TSeekOrigin origin)
{
    const int whence = origin == soBeginning ? SEEK_SET : (origin == soCurrent ? SEEK_CUR : SEEK_END);
    const off_t r = ::lseek(fd_, off_t(offset), whence);
    return r < 0 ? -1 : int64_t(r);
}

// fstat gives a regular file's size without moving the position. Pipes, terminals and devices fall
// back to the seek-based measurement.
int64_t TPXWideFileStream::Size()
{
    struct stat st{};
    if (::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode))
        return int64_t(st.st_size);
    return TStream::Size();
}

// After truncation, a position past the new end is pulled back to it. A negative size fails with
// errno from an earlier call in the message.
void TPXWideFileStream::SetSize(int64_t size)
{
    if (size < 0 || ::ftruncate(fd_, off_t(size)) != 0)
        throw EStreamError("Cannot set the size of \"" + fileName_ + "\". " + std::strerror(errno));
    if (Position() > size)
        Seek(size, soBeginning);
}

// pread leaves the descriptor's own position untouched. The offset advances by the bytes already
// read, with the same retry and error rules as Read.
int64_t TPXWideFileStream::ReadAt(void* buffer, int64_t count, int64_t offset)
{
    auto* p = static_cast<uint8_t*>(buffer);
    int64_t done = 0;
    while (done < count) {
        const ssize_t n = ::pread(fd_, p + done, size_t(std::min<int64_t>(count - done, 1 << 30)), off_t(offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            error_ = errno;
        if (n <= 0)
            break;
        done += n;
    }
    return done;
}

int64_t TPXWideFileStream::WriteAt(const void* buffer, int64_t count, int64_t offset)
{
    const auto* p = static_cast<const uint8_t*>(buffer);
    int64_t done = 0;
    while (done < count) {
        const ssize_t n = ::pwrite(fd_, p + done, size_t(std::min<int64_t>(count - done, 1 << 30)), off_t(offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            error_ = errno;
        if (n <= 0)
            break;
        done += n;
    }
    return done;
}

// Sends up to min(IOV_MAX, 1024) slices per writev and stops filling a batch once 1 GiB is queued.
// A partial writev is finished by hand. For slices of 100, 200 and 300 bytes where writev returns
// 250, the first slice counts whole, 50 more bytes of the second go through Write, and the third
// is written whole by Write with left at 0.
int64_t TPXWideFileStream::WriteSlices(const TSlice* slices, int32_t count)
{
    int64_t done = 0;
    int32_t i = 0;
    while (i < count) {
        iovec iov[IOV_MAX < 1024 ? IOV_MAX : 1024];
        int32_t n = 0;
        int64_t want = 0;
        for (; i + n < count && n < int32_t(std::size(iov)) && want < (int64_t(1) << 30); ++n) {
            iov[n].iov_base = const_cast<void*>(slices[i + n].Data);
            iov[n].iov_len = size_t(slices[i + n].Size);
            want += slices[i + n].Size;
        }
        ssize_t got;
        do {
            got = ::writev(fd_, iov, n);
        } while (got < 0 && errno == EINTR);
        if (got == want) {
            done += want;
            i += n;
            continue;
        }
        // Nothing of this batch went out. The bytes from earlier batches are returned and errno is
        // kept for ErrorText.
        if (got < 0) {
            error_ = errno;
            return done;
        }
        // Part of the batch went out: finish it block by block, from where the system stopped.
        int64_t left = got;
        for (int32_t k = 0; k < n; ++k, ++i) {
            const int64_t size = slices[i].Size;
            if (left >= size) {
                left -= size;
                done += size;
                continue;
            }
            const auto* p = static_cast<const uint8_t*>(slices[i].Data);
            done += left;
            const int64_t rest = Write(p + left, size - left);
            done += rest;
            if (rest != size - left)
                return done;
            left = 0;
        }
    }
    return done;
}

// ---------------------------------------------------------------------------------------------
TPXStandardOutputStream::TPXStandardOutputStream(int64_t bufferSize) : buffer_(size_t(std::max<int64_t>(bufferSize, 4096)))
{
    // The buffer has at least 4096 bytes whatever is asked. The descriptor is the process's
    // standard output, not one opened here.
    fd_ = STDOUT_FILENO;
    fileName_ = "<stdout>";
}

TPXStandardOutputStream::~TPXStandardOutputStream()
{
    Drain();
    // Reset so that no later cleanup closes descriptor 1. Any buffered bytes were already sent by
    // Drain.
    fd_ = -1;  // standard output stays open for the rest of the program
}

// Sends the buffer once. The buffer is emptied even when the write fails, and after a failure
// nothing more is ever sent, so Drain keeps returning false.
bool TPXStandardOutputStream::Drain()
{
    if (used_ > 0 && !failed_) {
        failed_ = TPXWideFileStream::Write(buffer_.data(), int64_t(used_)) != int64_t(used_);
        used_ = 0;
    }
    return !failed_;
}

// Small writes are only copied into the buffer. A write that does not fit goes with the buffered
// bytes in one gathered write.
int64_t TPXStandardOutputStream::Write(const void* buffer, int64_t count)
{
    if (failed_ || count <= 0)
        return 0;
    if (used_ + size_t(count) <= buffer_.size()) {
        std::memcpy(buffer_.data() + used_, buffer, size_t(count));
        used_ += size_t(count);
        pos_ += count;
        return count;
    }
    const TSlice one{buffer, count};
    return WriteSlices(&one, 1);
}

int64_t TPXStandardOutputStream::WriteSlices(const TSlice* slices, int32_t count)
{
    if (failed_)
        return 0;
    int64_t total = 0;
    for (int32_t i = 0; i < count; ++i)
        total += slices[i].Size;
    // With a 4096-byte buffer holding 4000 bytes, slices totalling 50 bytes are only copied in,
    // while 200 bytes send all 4200 together.
    if (used_ + size_t(total) <= buffer_.size()) {
        for (int32_t i = 0; i < count; ++i) {
            std::memcpy(buffer_.data() + used_, slices[i].Data, size_t(slices[i].Size));
            used_ += size_t(slices[i].Size);
        }
        pos_ += total;
        return total;
    }
    // Too much for the buffer: what it holds and the blocks go to the system in one call.
    std::vector<TSlice> all;
    all.reserve(size_t(count) + 1);
    if (used_ > 0)
        all.push_back({buffer_.data(), int64_t(used_)});
    all.insert(all.end(), slices, slices + count);
    const int64_t want = int64_t(used_) + total;
    const int64_t done = TPXWideFileStream::WriteSlices(all.data(), int32_t(all.size()));
    const int64_t held = int64_t(used_);
    used_ = 0;
    // Only the caller's bytes are counted on a short write. With 4000 held and 4100 sent, 100 is
    // returned, and with fewer than 4000 sent, 0 is returned. The buffer is dropped and failed_
    // blocks every later write.
    if (done != want) {
        failed_ = true;
        const int64_t own = std::max<int64_t>(done - held, 0);
        pos_ += own;
        return own;
    }
    pos_ += total;
    return total;
}

// Only position queries pass: a relative offset of 0, or an absolute one equal to pos_. soEnd is
// treated like soCurrent, since the end is always pos_.
int64_t TPXStandardOutputStream::Seek(int64_t offset, TSeekOrigin origin)
{
    const int64_t target = origin == soBeginning ? offset : pos_ + offset;
    if (target != pos_)
        throw EStreamError("Standard output cannot seek");
    return pos_;
}

// Allowed only as a no-op at the current position.
void TPXStandardOutputStream::SetSize(int64_t size)
{
    if (size != pos_)
        throw EStreamError("Standard output cannot change its size");
}

// Positional writes work only at the current position. Any other offset writes nothing and returns
// 0.
int64_t TPXStandardOutputStream::WriteAt(const void* buffer, int64_t count, int64_t offset)
{
    return offset == pos_ ? Write(buffer, count) : 0;
}

// The kernel copies between the two files at the same offset in each, advancing its own copies of
// the offsets, so neither descriptor's position moves. False can come after part of the range was
// copied, including when the source ends early.
bool TPXWideFileStream::CopyRangeTo(TPXWideFileStream& target, int64_t offset, int64_t count)
{
    if (offset < 0 || count < 0)
        return false;
    loff_t from = offset, to = offset;
    int64_t done = 0;
    while (done < count) {
        const ssize_t n = ::copy_file_range(fd_, &from, target.fd_, &to, size_t(std::min<int64_t>(count - done, 1 << 30)), 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;  // not supported between these files, or an error: copy by hand
        done += n;
    }
    return true;
}

// EINVAL, which fsync gives for descriptors that cannot be synced such as pipes, counts as
// success. Other failures are kept for ErrorText.
bool TPXWideFileStream::Flush()
{
    if (::fsync(fd_) == 0 || errno == EINVAL)
        return true;
    error_ = errno;
    return false;
}

// Empty when no error has been recorded.
std::string TPXWideFileStream::ErrorText() const
{
    return error_ ? std::string(std::strerror(error_)) : std::string();
}

// ---------------------------------------------------------------------------------------------
TPXTemporaryFileStream::TPXTemporaryFileStream(const std::string& fileName)
{
    // O_EXCL guarantees a new file, and 0600 limits it to the owner. Unlinking right after opening
    // leaves data reachable only through the descriptor.
    fileName_ = fileName;
    fd_ = ::open(fileName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd_ < 0)
        throw EInOutError("Unable to create " + fileName);
    // The open descriptor keeps the data; the name goes at once so nothing outlives the process.
    ::unlink(fileName.c_str());
}

// ---------------------------------------------------------------------------------------------
namespace {

constexpr char kSavingMark[] = ".saving";   // in ".<target name>.saving-<8 hex digits>.tmp"
constexpr char kSavingExt[] = ".tmp";
// Age in seconds (86400) after which a leftover save temporary counts as abandoned.
constexpr int64_t kStaleSeconds = 24 * 60 * 60;
constexpr size_t kMaxNameInTemp = 160;  // bytes of the target's name kept in the temporary's name

// Always ends with a slash, so a file name can be appended directly. A bare name gives "./".
std::string FolderOf(const std::string& name)
{
    std::string folder = PXExtractFilePath(name);
    return folder.empty() ? std::string("./") : folder;
}

// The named temporary of a save says what it is: a hidden ".<target>.saving-xxxxxxxx.tmp"
// beside the target, the target's name cut at a character boundary when it is long.
std::string SavingTempName(const std::string& target)
{
    // Target "/a/report.txt" gives "/a/.report.txt.saving-XXXXXXXX.tmp". Long names are cut at 160
    // bytes, stepping back over UTF-8 continuation bytes so no character is split.
    const auto slash = target.find_last_of('/');
    std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    if (base.size() > kMaxNameInTemp) {
        size_t cut = kMaxNameInTemp;
        while (cut > 0 && (uint8_t(base[cut]) & 0xC0) == 0x80)
            --cut;
        base.resize(cut);
    }
    return TempFileName("." + base + kSavingMark, FolderOf(target), kSavingExt);
}

// Checks the exact shape that SavingTempName produces. The shortest match is 22 bytes, for example
// ".a.saving-0123ABCD.tmp", where the hex digits start at 22 - 4 - 8 = 10, the dash is at 9, and
// ".saving" starts at 2.
bool IsSavingTempName(const char* name)
{
    const std::string n = name;
    const size_t mark = sizeof(kSavingMark) - 1, ext = sizeof(kSavingExt) - 1;
    // "." + at least one character + mark + "-" + 8 hex digits + ext
    if (n.size() < 2 + mark + 9 + ext || n[0] != '.' || n.compare(n.size() - ext, ext, kSavingExt) != 0)
        return false;
    const size_t hex = n.size() - ext - 8;
    if (n[hex - 1] != '-' || n.compare(hex - 1 - mark, mark, kSavingMark) != 0)
        return false;
    for (size_t i = hex; i < hex + 8; ++i)
        if (!std::isxdigit(uint8_t(n[i])))
            return false;
    return true;
}

// Removes what killed saves left in the folder: temporaries untouched for a day that no running
// save holds (a save keeps an exclusive advisory lock on its temporary until it is done).
void RemoveStaleSaveTemps(const std::string& folder)
{
    // A candidate must have the temporary's name, be a regular file (not a link) and be unmodified
    // for a day. It is then opened without following links and checked to be the same file. The
    // lock fails while a live save holds the file. Finally the name is checked again, so a file
    // swapped in meanwhile is not removed. O_NONBLOCK keeps the open from hanging on a FIFO
    // swapped in after the check.
    DIR* dir = ::opendir(folder.c_str());
    if (!dir)
        return;
    const int dirFd = ::dirfd(dir);
    const time_t now = ::time(nullptr);
    while (const dirent* e = ::readdir(dir)) {
        if (!IsSavingTempName(e->d_name))
            continue;
        struct stat st{};
        if (::fstatat(dirFd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
            now - st.st_mtime < kStaleSeconds)
            continue;
        const int fd = ::openat(dirFd, e->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            continue;
        struct stat held{}, again{};
        if (::fstat(fd, &held) == 0 && held.st_ino == st.st_ino && held.st_dev == st.st_dev &&
            ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
            ::fstatat(dirFd, e->d_name, &again, AT_SYMLINK_NOFOLLOW) == 0 && again.st_ino == held.st_ino &&
            again.st_dev == held.st_dev)
            ::unlinkat(dirFd, e->d_name, 0);
        ::close(fd);
    }
    ::closedir(dir);
}

}  // namespace

// stat follows links, so an existing target resolves through realpath to its final absolute path,
// and the links themselves stay. Missing files, or ones that cannot be checked for other reasons,
// are passed through unchanged for the open to report.
bool PXResolveSaveTarget(const std::string& name, std::string& resolved, std::string* reason)
{
    struct stat st{};
    if (::stat(name.c_str(), &st) == 0) {
        // An existing file, possibly through links: the links stay, their final target is written.
        char* real = ::realpath(name.c_str(), nullptr);
        if (!real) {
            if (reason)
                *reason = std::strerror(errno);
            return false;
        }
        resolved = real;
        std::free(real);
        return true;
    }
    const int err = errno;
    if (err == ENOENT && ::lstat(name.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        // A link to nothing: creating whatever it names could put a file anywhere (the classic
        // trap in shared folders), and replacing the link would silently undo the user's link.
        if (reason) {
            // readlink does not end the text with a null, so the string is cut to the returned
            // length. A failure leaves the link text empty.
            std::string to(size_t(PATH_MAX), '\0');
            const ssize_t n = ::readlink(name.c_str(), to.data(), to.size() - 1);
            to.resize(n > 0 ? size_t(n) : 0);
            *reason = "It is a symbolic link to \"" + to + "\", which does not exist";
        }
        return false;
    }
    if (err == ELOOP || err == ENAMETOOLONG) {
        if (reason)
            *reason = std::strerror(err);
        return false;
    }
    resolved = name;  // a new file, or one the open will explain (no folder, no permission)
    return true;
}

// Steps in order: resolve the target, check write permission on an existing file, clear stale
// temporaries, try a nameless file, fall back to a named one, then lock the file and copy the
// mode. fileName_ keeps the name as given, and target_ keeps the resolved one.
TPXReplacingFileStream::TPXReplacingFileStream(const std::string& target, bool overwriteReadOnly)
{
    std::string why;
    if (!PXResolveSaveTarget(target, target_, &why))
        throw EFCreateError("Cannot create file \"" + target + "\". " + why);
    fileName_ = target;
    const std::string folder = FolderOf(target_);
    // The new file takes the permissions of the one it replaces.
    mode_t mode = 0666;
    struct stat st{};
    const bool existing = ::stat(target_.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    if (existing) {
        // Keeps all permission bits, including setuid, setgid and sticky.
        mode = st.st_mode & 07777;
        // Only the folder's permission is needed to rename over a file, but a file that may not
        // be written is not replaced either, unless asked to. A file nobody may write counts as
        // read-only also for the superuser, whom the system lets write anything.
        if (!overwriteReadOnly && (::access(target_.c_str(), W_OK) != 0 || (mode & 0222) == 0))
            throw EFCreateError("Cannot create file \"" + target + "\". " + std::strerror(EACCES));
    }
    RemoveStaleSaveTemps(folder);
    // A nameless file can only be linked in through /proc.
    const bool canLink = ::access("/proc/self/fd", X_OK) == 0;
    // Preset so that, without /proc, the fallback below is taken exactly as if nameless files were
    // unsupported.
    errno = EOPNOTSUPP;
    if (canLink) {
        do {
            // The nameless file lives on the folder's filesystem, so the later link or rename
            // stays on one filesystem.
            fd_ = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
        } while (fd_ < 0 && errno == EINTR);
    }
    // Only these errors mean nameless files are unavailable. Others, such as a permission error,
    // go straight to the exception.
    if (fd_ < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
        // No nameless files here: a named one, removed again unless committed.
        namedTemp_ = SavingTempName(target_);
        // O_EXCL never opens a name that already exists, including a link planted there. Clearing
        // the name on failure keeps the destructor from removing a file this stream does not own.
        fd_ = ::open(namedTemp_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd_ < 0)
            namedTemp_.clear();
    }
    if (fd_ < 0)
        throw EFCreateError("Cannot create file \"" + target + "\". " + std::strerror(errno));
    // Held until the stream closes: tells the cleanup of other saves that this one is alive.
    (void)::flock(fd_, LOCK_EX | LOCK_NB);
    // fchmod sets the old file's exact mode, unaffected by umask. A new target keeps 0666 less the
    // umask.
    if (existing)
        (void)::fchmod(fd_, mode);
}

TPXReplacingFileStream::~TPXReplacingFileStream()
{
    // An uncommitted named temporary is removed. A nameless one has no name to remove.
    if (!committed_ && !namedTemp_.empty())
        ::unlink(namedTemp_.c_str());
}

// Calling Commit again after success returns true. A named temporary is renamed over the target in
// one step. A nameless file is linked through its /proc descriptor entry, with AT_SYMLINK_FOLLOW
// linking the open file rather than the /proc entry.
bool TPXReplacingFileStream::Commit(std::string* reason)
{
    const auto fail = [&](int err) {
        if (reason)
            *reason = std::strerror(err);
        return false;
    };
    if (committed_)
        return true;
    if (!namedTemp_.empty()) {
        if (::rename(namedTemp_.c_str(), target_.c_str()) != 0)
            return fail(errno);
        namedTemp_.clear();
        committed_ = true;
        return true;
    }
    // A nameless file gets a name only through a link; linking straight to the target works when
    // there is none yet, otherwise a fresh name is renamed over it (one atomic step for readers).
    const std::string self = "/proc/self/fd/" + std::to_string(fd_);
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, target_.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        committed_ = true;
        return true;
    }
    // EEXIST means the target exists. Then the file is linked under a fresh hidden name and
    // renamed over the target, trying up to 16 names and skipping any that already exist. If the
    // rename fails, the extra name is removed again.
    if (errno != EEXIST)
        return fail(errno);
    for (int attempt = 0; attempt < 16; ++attempt) {
        const std::string name = SavingTempName(target_);
        if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) != 0) {
            if (errno == EEXIST)
                continue;
            return fail(errno);
        }
        if (::rename(name.c_str(), target_.c_str()) != 0) {
            const int err = errno;
            ::unlink(name.c_str());
            return fail(err);
        }
        committed_ = true;
        return true;
    }
    return fail(EEXIST);
}

// ---------------------------------------------------------------------------------------------
TMemoryStream::TMemoryStream(const void* data, int64_t size)
{
    // Copies size bytes from data, and the position starts at 0.
    const auto* p = static_cast<const uint8_t*>(data);
    data_.assign(p, p + size);
}

int64_t TMemoryStream::Read(void* buffer, int64_t count)
{
    // avail is negative when Seek has moved past the end. n is clamped to 0, so nothing is copied
    // and the position stays.
    const int64_t avail = int64_t(data_.size()) - pos_;
    const int64_t n = std::max<int64_t>(0, std::min(count, avail));
    if (n > 0)
        std::memcpy(buffer, data_.data() + pos_, size_t(n));
    pos_ += n;
    return n;
}

int64_t TMemoryStream::Write(const void* buffer, int64_t count)
{
    if (count <= 0)
        return 0;
    // Writing past the end zero-fills the gap through resize. Growth reserves at least 1.5 times
    // the capacity: capacity 1000 with end 1001 reserves 1500. If memory runs out, 0 is returned
    // and nothing is written.
    const int64_t end = pos_ + count;
    if (end > int64_t(data_.size())) {
        try {
            if (end > int64_t(data_.capacity()))
                data_.reserve(size_t(std::max<int64_t>(end, int64_t(data_.capacity()) * 3 / 2)));
            data_.resize(size_t(end));
        } catch (const std::bad_alloc&) {
            return 0;
        }
    }
    std::memcpy(data_.data() + pos_, buffer, size_t(count));
    pos_ = end;
    return count;
}

int64_t TMemoryStream::Seek(int64_t offset, TSeekOrigin origin)
{
    // Negative results clamp to 0. Positions past the end are allowed, and only Write fills them
    // in.
    int64_t base = origin == soBeginning ? 0 : (origin == soCurrent ? pos_ : int64_t(data_.size()));
    int64_t p = base + offset;
    pos_ = p < 0 ? 0 : p;
    return pos_;
}

void TMemoryStream::SetSize(int64_t size)
{
    // Growing zero-fills the new bytes, and shrinking pulls the position back to the new end.
    if (size < 0)
        throw EStreamError("Invalid stream size");
    try {
        data_.resize(size_t(size));
    } catch (const std::bad_alloc&) {
        throw EStreamError("Out of memory while expanding memory stream");
    }
    if (pos_ > size)
        pos_ = size;
}

void TMemoryStream::LoadFromStream(TStream& s)
{
    // Reads the whole source from its start. A short read throws after the size was already set.
    // On success the position is 0.
    s.SetPosition(0);
    const int64_t n = s.Size();
    SetSize(n);
    s.ReadBuffer(data_.data(), n);
    pos_ = 0;
}

// ---------------------------------------------------------------------------------------------
int64_t TPXMemoryViewStream::Read(void* buffer, int64_t count)
{
    // The same clamping as TMemoryStream::Read, over the data_ pointer and size_.
    const int64_t n = std::max<int64_t>(0, std::min(count, size_ - pos_));
    if (n > 0)
        std::memcpy(buffer, data_ + pos_, size_t(n));
    pos_ += n;
    return n;
}

int64_t TPXMemoryViewStream::Seek(int64_t offset, TSeekOrigin origin)
{
    int64_t base = origin == soBeginning ? 0 : (origin == soCurrent ? pos_ : size_);
    int64_t p = base + offset;
    pos_ = p < 0 ? 0 : p;
    return pos_;
}

// ---------------------------------------------------------------------------------------------
TPXBufferedReader::TPXBufferedReader(TStream& stream, int64_t bufferSize)
    : stream_(stream), buffer_(size_t(bufferSize > 0 ? bufferSize : BufferSize))
{
    // base_ is the stream offset of buffer_[0], pos_ indexes the buffer, and len_ counts the valid
    // bytes in it. The logical position is always base_ + pos_. A size of 0 or less means
    // BufferSize.
    base_ = stream_.Position();
}

TPXBufferedReader::~TPXBufferedReader() = default;

bool TPXBufferedReader::Refill()
{
    // Moves base_ past the whole previous buffer, so base_ + pos_ keeps pointing at the next
    // unread byte. A negative read counts as empty.
    base_ += len_;
    pos_ = 0;
    len_ = stream_.Read(buffer_.data(), int64_t(buffer_.size()));
    if (len_ < 0)
        len_ = 0;
    return len_ > 0;
}

int64_t TPXBufferedReader::Read(void* dest, int64_t count)
{
    auto* out = static_cast<uint8_t*>(dest);
    int64_t done = 0;
    while (done < count) {
        if (pos_ >= len_) {
            // Large reads go straight to the caller's memory.
            if (count - done >= int64_t(buffer_.size())) {
                // Once the buffer is used up, a remaining request at least as large as the buffer
                // bypasses it. With a 4096-byte buffer, asking 10000 bytes costs one direct read.
                // base_ skips both the old buffer and the bytes read.
                base_ += len_;
                pos_ = len_ = 0;
                const int64_t n = stream_.Read(out + done, count - done);
                if (n <= 0)
                    break;
                base_ += n;
                done += n;
                continue;
            }
            if (!Refill())
                break;
        }
        const int64_t n = std::min(count - done, len_ - pos_);
        std::memcpy(out + done, buffer_.data() + pos_, size_t(n));
        pos_ += n;
        done += n;
    }
    return done;
}

void TPXBufferedReader::Sync()
{
    // Puts the underlying stream at the logical position and drops the read-ahead. Call this
    // before touching the stream directly after reading through the reader.
    stream_.SetPosition(base_ + pos_);
    base_ += pos_;
    pos_ = len_ = 0;
}

// ---------------------------------------------------------------------------------------------
std::string SystemTempFolder()
{
    // TMPDIR if set and non-empty, otherwise /tmp, always ending with a slash.
    const char* dir = std::getenv("TMPDIR");
    std::string folder = (dir && *dir) ? dir : "/tmp";
    if (folder.back() != '/')
        folder += '/';
    return folder;
}

std::string TempFileName(const std::string& prefix, const std::string& folder, const std::string& extension)
{
    // Each thread seeds its own generator once.
    static thread_local std::mt19937 rng(std::random_device{}());
    std::string dir = folder;
    // The folder comes from the argument, then the settings' TempPath, then the system folder. It
    // is joined as it stands, so it must end with a slash.
    if (dir.empty()) {
        dir = PXGlobalSettings().TempPath;
        if (dir.empty())
            dir = SystemTempFolder();
    }
    const std::string pre = prefix.empty() ? "~pxtemp" : prefix;
    const std::string ext = extension.empty() ? ".tmp" : extension;
    std::uniform_int_distribution<uint32_t> dist(0, 2147483646u);
    for (;;) {
        char hex[16];
        // A value from 0 to 2147483646 is printed as 8 uppercase hex digits, so 255 gives
        // 000000FF.
        std::snprintf(hex, sizeof hex, "%08X", dist(rng));
        std::string name = dir + pre + "-" + hex + ext;
        // The free name can still be taken before the caller opens it. The callers here open with
        // O_EXCL.
        if (!PXFileExists(name))
            return name;
    }
}

bool PXFileExists(const std::string& name)
{
    struct stat st{};
    // lstat does not follow links, so a link to nothing counts as existing.
    return ::lstat(name.c_str(), &st) == 0;
}

bool PXReplaceFile(const std::string& source, const std::string& target, std::string* reason)
{
    // rename replaces the target in one step but works only within one filesystem. The reason is
    // filled only on failure.
    if (::rename(source.c_str(), target.c_str()) == 0)
        return true;
    if (reason)
        *reason = std::strerror(errno);
    return false;
}

// True only when the name was removed.
bool PXDeleteFile(const std::string& name) { return ::unlink(name.c_str()) == 0; }

std::string PXExtractFilePath(const std::string& name)
{
    const auto p = name.find_last_of('/');
    // Keeps the trailing slash: "/a/b.txt" gives "/a/". A name without a slash gives "".
    return p == std::string::npos ? std::string() : name.substr(0, p + 1);
}

std::string PXExtractFileExt(const std::string& name)
{
    const auto slash = name.find_last_of('/');
    const auto dot = name.find_last_of('.');
    // A dot before the last slash does not count. "/a/b.tar.gz" gives ".gz", and "/a.d/b" gives
    // "".
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
        return std::string();
    return name.substr(dot);
}

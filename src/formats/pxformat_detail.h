// Helpers the format readers and writers share: input read in windows, buffered output that
// remembers a short write, and a px24RGB copy of a bitmap for writers that take 24-bit pixels.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "bitmap/pxbitmap.h"
#include "platform/pxstreams.h"

// Reads up to a given number of bytes from a stream's position in windows of about a megabyte,
// for decoders that walk their data once. A buffer as large as the file would cost a page fault
// per 4 KB on every load; the window is reused. Ensure(n) makes n bytes readable at Data()
// unless the data ends first, so a decoder that asks for the most one row can use works on a
// plain span.
class TPXInputWindow {
public:
    TPXInputWindow(TStream& s, int64_t size) : s_(s), left_(std::max<int64_t>(size, 0)) {}
    // Returns the bytes readable at Data(): at least need, or all that is left.
    int64_t Ensure(int64_t need)
    {
        int64_t avail = end_ - pos_;
        if (avail >= need || left_ == 0)
            return avail;
        const int64_t capacity = std::max<int64_t>(need, kChunk);
        if (int64_t(buf_.size()) < capacity)
            buf_.resize(size_t(capacity));
        if (avail > 0 && pos_ > 0)
            std::memmove(buf_.data(), buf_.data() + pos_, size_t(avail));
        pos_ = 0;
        end_ = avail;
        while (left_ > 0 && end_ < capacity) {
            const int64_t got = s_.Read(buf_.data() + end_, std::min(left_, capacity - end_));
            if (got <= 0) {
                left_ = 0;
                break;
            }
            end_ += got;
            left_ -= got;
        }
        return end_ - pos_;
    }
    const uint8_t* Data() const { return buf_.data() + pos_; }
    void Advance(int64_t n) { pos_ += n; }
    // Copies up to count bytes to out and moves past them; returns how many there were.
    int64_t CopyTo(uint8_t* out, int64_t count)
    {
        const int64_t n = std::min(count, Ensure(count));
        if (n > 0)
            std::memcpy(out, Data(), size_t(n));
        Advance(n);
        return n;
    }
    // For decoders whose steps may stop short (at a code whose value is not in the window yet):
    // step(data, available) decodes and returns the bytes it used; it runs again, with want more
    // bytes asked for, while done() is false and the window still brings more.
    template <class Step, class Done>
    void Feed(int64_t want, Step step, Done done)
    {
        int64_t have = Ensure(want);
        for (;;) {
            const int64_t used = step(Data(), have);
            Advance(used);
            if (done())
                return;
            const int64_t rest = have - used;
            have = Ensure(rest + want);
            if (have <= rest)
                return;
        }
    }

private:
    static constexpr int64_t kChunk = int64_t(1) << 20;
    TStream& s_;
    int64_t left_;
    std::vector<uint8_t> buf_;
    int64_t pos_ = 0, end_ = 0;
};

// Copies n bytes in whole 16-byte pieces, so it may read and write up to 15 bytes past the end:
// for the many short copies of run-length coders, where a library copy costs more than the bytes.
// The caller makes sure both sides have that room.
inline void PXCopyOverrun(uint8_t* d, const uint8_t* s, int64_t n)
{
    for (int64_t k = 0; k < n; k += 16)
        std::memcpy(d + k, s + k, 16);
}

// Gathers small writes into large ones; after the first short write nothing more is written and
// Ok() stays false, so the caller reports the failure once at the end.
class TPXOutputBuffer {
public:
    explicit TPXOutputBuffer(TStream& s) : s_(s) {}
    void Put(const void* data, size_t n)
    {
        WriteInPlace();
        const auto* p = static_cast<const uint8_t*>(data);
        if (used_ + n > size_)
            Flush();
        if (n >= kSize) {
            Write(p, n);
            return;
        }
        std::memcpy(Reserve(n), p, n);
        used_ += n;
    }
    // Room for n bytes to be written in place; Commit(k) then keeps the first k of them.
    uint8_t* Reserve(size_t n)
    {
        WriteInPlace();
        if (used_ + n > size_) {
            Flush();
            if (n > size_) {
                // Left uninitialised: every byte is written before it goes out.
                size_ = std::max(n, kSize);
                buf_.reset(new uint8_t[size_]);
            }
        }
        return buf_.get() + used_;
    }
    void Commit(size_t k) { used_ += k; }
    void Zeros(size_t n)
    {
        static const uint8_t zeros[8] = {};
        while (n > 0) {
            const size_t k = std::min<size_t>(n, 8);
            Put(zeros, k);
            n -= k;
        }
    }
    void Flush()
    {
        WriteInPlace();
        if (used_ > 0)
            Write(buf_.get(), used_);
        used_ = 0;
    }
    // n bytes at data that stay as they are until the next Put, Reserve, Zeros or Flush: they go
    // out without a copy, with the other such blocks that follow, many to a system call
    // (TStream::WriteSlices).
    void PutInPlace(const void* data, size_t n)
    {
        if (used_ > 0)
            Write(buf_.get(), used_);
        used_ = 0;
        inPlace_.push_back({data, int64_t(n)});
        inPlaceBytes_ += int64_t(n);
        if (inPlaceBytes_ >= kInPlaceBytes || inPlace_.size() >= kInPlaceBlocks)
            WriteInPlace();
    }
    bool Ok() const { return ok_; }

private:
    static constexpr size_t kSize = size_t(1) << 20;
    // The blocks put in place go out at 8 MiB or 1024 blocks (the most one system call takes).
    static constexpr int64_t kInPlaceBytes = int64_t(8) << 20;
    static constexpr size_t kInPlaceBlocks = 1024;
    void WriteInPlace()
    {
        if (inPlace_.empty())
            return;
        if (ok_ && s_.WriteSlices(inPlace_.data(), int32_t(inPlace_.size())) != inPlaceBytes_)
            ok_ = false;
        inPlace_.clear();
        inPlaceBytes_ = 0;
    }
    void Write(const uint8_t* p, size_t n)
    {
        if (ok_ && s_.Write(p, int64_t(n)) != int64_t(n))
            ok_ = false;
    }
    TStream& s_;
    std::unique_ptr<uint8_t[]> buf_;
    size_t size_ = 0, used_ = 0;
    std::vector<TStream::TSlice> inPlace_;
    int64_t inPlaceBytes_ = 0;
    bool ok_ = true;
};

// A px24RGB copy of the source without its alpha channel, or nothing when it cannot be made.
inline std::unique_ptr<TPXBitmap> PXRGBCopy(TPXBitmap& source)
{
    auto copy = std::make_unique<TPXBitmap>(&source);
    copy->RemoveAlphaChannel();
    copy->SetPixelFormat(px24RGB);
    if (copy->PixelFormat() != px24RGB || copy->Width() != source.Width() || copy->Height() != source.Height())
        return nullptr;
    return copy;
}

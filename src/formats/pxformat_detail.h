// Helpers the format writers share: buffered output that remembers a short write, and a px24RGB
// copy of a bitmap for writers that take 24-bit pixels.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "bitmap/pxbitmap.h"
#include "platform/pxstreams.h"

// Gathers small writes into large ones; after the first short write nothing more is written and
// Ok() stays false, so the caller reports the failure once at the end.
class TPXOutputBuffer {
public:
    explicit TPXOutputBuffer(TStream& s) : s_(s) { buf_.reserve(kSize); }
    void Put(const void* data, size_t n)
    {
        const auto* p = static_cast<const uint8_t*>(data);
        if (buf_.size() + n > kSize)
            Flush();
        if (n >= kSize) {
            Write(p, n);
            return;
        }
        buf_.insert(buf_.end(), p, p + n);
    }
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
        if (!buf_.empty())
            Write(buf_.data(), buf_.size());
        buf_.clear();
    }
    bool Ok() const { return ok_; }

private:
    static constexpr size_t kSize = size_t(1) << 20;
    void Write(const uint8_t* p, size_t n)
    {
        if (ok_ && s_.Write(p, int64_t(n)) != int64_t(n))
            ok_ = false;
    }
    TStream& s_;
    std::vector<uint8_t> buf_;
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

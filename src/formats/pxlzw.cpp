#include "formats/pxlzw.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>

#include "platform/pxstreams.h"

namespace {

constexpr uint32_t kMaxCodes = 4096;  // 12-bit codes

inline uint64_t LoadLE64(const uint8_t* p)
{
    uint64_t v;
    std::memcpy(&v, p, 8);
    if constexpr (std::endian::native == std::endian::big)
        v = __builtin_bswap64(v);
    return v;
}

}  // namespace

// Every string in the table is a run of bytes already in the output: a new entry (previous
// string + first byte of the current one) starts where the previous string was written and is
// one byte longer, because the current string follows it there. So a code is an (offset, length)
// pair and decoding it is a forward copy inside the output, never a walk down a prefix chain.
TPXLzwResult GIFLZWDecodeBuffer(const uint8_t* data, size_t size, int minCodeSize, uint8_t* out, size_t outSize)
{
    TPXLzwResult result;
    if (minCodeSize < 1 || minCodeSize > 9) {
        result.Status = lzwBadCodeSize;
        return result;
    }
    const uint32_t clear = 1u << minCodeSize;
    const uint32_t end = clear + 1;
    const uint32_t firstFree = clear + 2;

    static_assert(kMaxCodes <= 65536);
    std::vector<uint64_t> offsets(kMaxCodes);
    std::vector<uint32_t> lengths(kMaxCodes);

    const uint8_t* p = data;
    const uint8_t* const dataEnd = data + size;
    uint64_t bitBuf = 0;
    int bitCount = 0;

    uint32_t width = minCodeSize + 1;
    uint32_t nextFree = firstFree;
    bool afterClear = true;  // a first code that is not clear starts a fresh table all the same
    size_t pos = 0;
    size_t prevPos = 0;
    uint32_t prevLen = 0;

    auto finish = [&](TPXLzwStatus status) {
        const uint64_t usedBits = uint64_t(p - data) * 8 - uint64_t(bitCount);
        result.Status = status;
        result.Written = int64_t(pos);
        result.Consumed = int64_t((usedBits + 7) / 8);
        // The word-wise copies may have run a few bytes ahead of the last string.
        if (pos < outSize)
            std::memset(out + pos, 0, std::min<size_t>(outSize - pos, 8));
        return result;
    };

    for (;;) {
        if (pos >= outSize)
            return finish(lzwOutputFull);
        if (bitCount < int(width)) {
            if (dataEnd - p >= 8) {
                bitBuf |= LoadLE64(p) << bitCount;
                p += (63 - bitCount) >> 3;
                bitCount |= 56;
            } else {
                while (bitCount <= 56 && p < dataEnd) {
                    bitBuf |= uint64_t(*p++) << bitCount;
                    bitCount += 8;
                }
                if (bitCount < int(width))
                    return finish(lzwDataEnd);
            }
        }
        uint32_t code = uint32_t(bitBuf & ((1u << width) - 1));
        bitBuf >>= width;
        bitCount -= int(width);

        if (code == clear) {
            width = minCodeSize + 1;
            nextFree = firstFree;
            afterClear = true;
            continue;
        }
        if (code == end)
            return finish(lzwEndCode);

        if (afterClear) {
            // A code the fresh table cannot hold yet stands for root 0.
            if (code >= firstFree)
                code = 0;
            out[pos] = uint8_t(code);
            prevPos = pos;
            prevLen = 1;
            ++pos;
            afterClear = false;
            continue;
        }

        size_t srcOff;
        uint32_t len;
        if (code < clear) {
            srcOff = 0;
            len = 1;
        } else if (code < nextFree) {
            srcOff = size_t(offsets[code]);
            len = lengths[code];
        } else if (code == nextFree && nextFree < kMaxCodes) {
            srcOff = prevPos;  // previous string + its own first byte, copied forward
            len = prevLen + 1;
        } else {
            return finish(lzwCorrupt);
        }

        const size_t room = outSize - pos;
        const uint32_t n = uint32_t(std::min<size_t>(len, room));
        if (code < clear) {
            out[pos] = uint8_t(code);
        } else if (pos - srcOff >= 8 && room >= size_t(len) + 8) {
            for (uint32_t i = 0; i < n; i += 8) {
                uint64_t v;
                std::memcpy(&v, out + srcOff + i, 8);
                std::memcpy(out + pos + i, &v, 8);
            }
        } else {
            for (uint32_t i = 0; i < n; ++i)
                out[pos + i] = out[srcOff + i];
        }

        if (nextFree < kMaxCodes) {
            offsets[nextFree] = prevPos;
            lengths[nextFree] = prevLen + 1;
            ++nextFree;
            if (nextFree >= (1u << width) && width < 12)
                ++width;
        }
        prevPos = pos;
        prevLen = len;
        pos += n;
    }
}

int32_t GIFInterlacedRow(int32_t index, int32_t height)
{
    const int32_t pass1 = (height + 7) / 8;
    const int32_t pass2 = (height + 3) / 8;
    const int32_t pass3 = (height + 1) / 4;
    if (index < pass1)
        return index * 8;
    index -= pass1;
    if (index < pass2)
        return 4 + index * 8;
    index -= pass2;
    if (index < pass3)
        return 2 + index * 4;
    index -= pass3;
    return 1 + index * 2;
}

bool GIFReadSubBlocks(TStream& stream, std::vector<uint8_t>& out)
{
    // Sub-blocks are read in large chunks rather than two reads per block; the stream is put
    // back right after the zero-length block at the end.
    std::vector<uint8_t> chunk(65536);
    size_t pending = 0;
    for (;;) {
        const int64_t got = stream.Read(chunk.data(), int64_t(chunk.size()));
        if (got <= 0)
            return false;
        size_t i = 0;
        const size_t n = size_t(got);
        while (i < n) {
            if (pending > 0) {
                const size_t take = std::min(pending, n - i);
                out.insert(out.end(), chunk.data() + i, chunk.data() + i + take);
                i += take;
                pending -= take;
                continue;
            }
            const uint8_t len = chunk[i++];
            if (len == 0) {
                if (i < n)
                    stream.Seek(-int64_t(n - i), soCurrent);
                return true;
            }
            pending = len;
        }
    }
}

TPXLzwResult GIFLZWDecode(TStream& stream, int32_t height, int32_t width, bool rawMode, uint8_t* out, bool interlaced)
{
    TPXLzwResult result;
    const int64_t start = stream.Position();
    std::vector<uint8_t> data;
    int minCodeSize = 8;
    if (rawMode) {
        const int64_t remaining = stream.Remaining();
        data.resize(size_t(remaining));
        data.resize(size_t(std::max<int64_t>(0, stream.Read(data.data(), remaining))));
    } else {
        uint8_t sizeByte = 0;
        if (stream.Read(&sizeByte, 1) != 1) {
            result.Status = lzwDataEnd;
            return result;
        }
        minCodeSize = sizeByte;
        if (minCodeSize < 1 || minCodeSize > 9) {
            stream.SetPosition(start);
            result.Status = lzwBadCodeSize;
            return result;
        }
        GIFReadSubBlocks(stream, data);
    }

    return GIFLZWDecodeFrame(data.data(), data.size(), minCodeSize, out, width, height, interlaced);
}

TPXLzwResult GIFLZWDecodeFrame(const uint8_t* data, size_t size, int minCodeSize, uint8_t* out, int32_t width,
                               int32_t height, bool interlaced)
{
    const size_t w = size_t(std::max(width, 0));
    const size_t h = size_t(std::max(height, 0));
    const size_t total = w * h;
    if (!interlaced || h <= 1)
        return GIFLZWDecodeBuffer(data, size, minCodeSize, out, total);

    std::vector<uint8_t> passes(total);
    const TPXLzwResult result = GIFLZWDecodeBuffer(data, size, minCodeSize, passes.data(), total);
    const size_t rows = w ? size_t(result.Written) / w : 0;
    for (size_t i = 0; i < rows; ++i)
        std::memcpy(out + size_t(GIFInterlacedRow(int32_t(i), int32_t(h))) * w, passes.data() + i * w, w);
    // A partly decoded row still shows what it has.
    if (rows < h && w) {
        const size_t part = size_t(result.Written) - rows * w;
        if (part)
            std::memcpy(out + size_t(GIFInterlacedRow(int32_t(rows), int32_t(h))) * w, passes.data() + rows * w, part);
    }
    return result;
}

// ---------------------------------------------------------------------------------------------

TPXGifLzwEncoder::TPXGifLzwEncoder(int minCodeSize)
    : minCodeSize_(std::clamp(minCodeSize, 2, 8)), slots_(new uint32_t[kSlots])
{
    clear_ = 1u << minCodeSize_;
    end_ = clear_ + 1;
    mask_ = clear_ - 1;
    out_.reserve(1 << 16);
    ResetTable();
    bits_ = clear_;
    bitCount_ = int(width_);
}

void TPXGifLzwEncoder::ResetTable()
{
    std::memset(slots_.get(), 0xFF, kSlots * sizeof(uint32_t));
    nextFree_ = clear_ + 2;
    width_ = uint32_t(minCodeSize_) + 1;
}

void TPXGifLzwEncoder::Put(uint32_t code)
{
    bits_ |= uint64_t(code) << bitCount_;
    bitCount_ += int(width_);
    while (bitCount_ >= 8) {
        out_.push_back(uint8_t(bits_));
        bits_ >>= 8;
        bitCount_ -= 8;
    }
}

// The loop keeps its state in locals and packs codes into a scratch buffer a word at a time; a
// row of n pixels gives at most 2n codes (each with a clear code after it) of at most 12 bits.
void TPXGifLzwEncoder::Encode(const uint8_t* pixels, size_t count)
{
    size_t i = 0;
    if (prefix_ < 0) {
        if (count == 0)
            return;
        prefix_ = int32_t(pixels[i++] & mask_);
    }
    if (scratch_.size() < 3 * count + 8)
        scratch_.resize(3 * count + 8);
    uint8_t* o = scratch_.data();
    uint32_t* const slots = slots_.get();
    const uint32_t mask = mask_;
    uint32_t prefix = uint32_t(prefix_);
    uint32_t nextFree = nextFree_, width = width_;
    uint64_t bits = bits_;
    int bitCount = bitCount_;
    const auto put = [&](uint32_t code) {
        bits |= uint64_t(code) << bitCount;
        bitCount += int(width);
        if (bitCount >= 32) {
            const uint32_t word = uint32_t(bits);
            const uint8_t bytes[4] = {uint8_t(word), uint8_t(word >> 8), uint8_t(word >> 16), uint8_t(word >> 24)};
            std::memcpy(o, bytes, 4);
            o += 4;
            bits >>= 32;
            bitCount -= 32;
        }
    };
    for (; i < count; ++i) {
        const uint32_t pixel = pixels[i] & mask;
        const uint32_t key = (prefix << 8) | pixel;
        // The first slot costs one xor, which keeps the string-to-string chain short; the
        // table is eight times larger than the strings it holds, so most searches end there.
        uint32_t slot = (pixel << (kSlotBits - 8)) ^ prefix;
        uint32_t entry = slots[slot];
        if ((entry >> 12) != key && entry != kEmptySlot) {
            // Double hashing: an odd step taken from the whole key, so strings that met in the
            // first slot part at once.
            const uint32_t step = ((key * 0x9E3779B1u) >> (32 - kSlotBits)) | 1;
            do {
                slot = (slot + step) & (kSlots - 1);
                entry = slots[slot];
            } while ((entry >> 12) != key && entry != kEmptySlot);
        }
        if (entry != kEmptySlot) {
            prefix = entry & 0xFFF;
            continue;
        }
        put(prefix);
        // The code just written made room for a new string; once the table would reach 4095
        // the decoder's table is full, so both start again from a clear code.
        if (nextFree >= kMaxCodes - 1) {
            put(clear_);
            ResetTable();
            nextFree = nextFree_;
            width = width_;
        } else {
            if (nextFree > (1u << width) - 1)
                ++width;
            slots[slot] = (key << 12) | nextFree++;
        }
        prefix = pixel;
    }
    prefix_ = int32_t(prefix);
    nextFree_ = nextFree;
    width_ = width;
    bits_ = bits;
    bitCount_ = bitCount;
    out_.insert(out_.end(), scratch_.data(), o);
}

void TPXGifLzwEncoder::Finish()
{
    if (prefix_ >= 0) {
        Put(uint32_t(prefix_));
        // The decoder adds an entry on this code too and may widen its codes for the end code.
        if (nextFree_ < kMaxCodes - 1 && nextFree_ > (1u << width_) - 1)
            ++width_;
        prefix_ = -1;
    }
    Put(end_);
    if (bitCount_ > 0)
        out_.push_back(uint8_t(bits_));
    bits_ = 0;
    bitCount_ = 0;
}

void TPXGifLzwEncoder::TakeOutput(std::vector<uint8_t>& dest)
{
    dest.swap(out_);
    out_.clear();
}

bool GIFWriteSubBlocks(TStream& stream, const uint8_t* data, size_t size, bool terminate, size_t blockSize)
{
    blockSize = std::clamp<size_t>(blockSize, 1, 255);
    std::vector<uint8_t> buf;
    buf.reserve(size + size / blockSize + 2);
    for (size_t at = 0; at < size; at += blockSize) {
        const size_t n = std::min(blockSize, size - at);
        buf.push_back(uint8_t(n));
        buf.insert(buf.end(), data + at, data + at + n);
    }
    if (terminate)
        buf.push_back(0);
    return stream.Write(buf.data(), int64_t(buf.size())) == int64_t(buf.size());
}

// ---------------------------------------------------------------------------------------------
namespace {
constexpr uint32_t kTiffClear = 256, kTiffEnd = 257, kTiffFirstFree = 258, kTiffTableSize = 5120;

// As in the GIF decoder, every string of the table is a run of bytes already in the output: an
// entry is the place and length of the previous string plus one byte, the first byte of the
// string that followed it there. Decoding a code is a copy from earlier in the output.
struct TiffLzwTable {
    size_t offset[kTiffTableSize];
    uint16_t length[kTiffTableSize];
};
}  // namespace

TPXTiffLzwResult TIFFLZWDecodeBuffer(const uint8_t* data, size_t size, uint8_t* out, size_t outSize)
{
    TPXTiffLzwResult r;
    auto t = std::make_unique<TiffLzwTable>();
    uint64_t bits = 0;
    int count = 0;
    size_t in = 0, o = 0;
    uint32_t width = 9, nextFree = kTiffFirstFree;
    bool havePrev = false;
    size_t prevStart = 0;
    uint32_t prevLen = 0;
    for (;;) {
        if (count < int(width)) {
            while (count <= 56 && in < size) {
                bits = (bits << 8) | data[in++];
                count += 8;
            }
            if (count < int(width)) {
                r.Status = tlzwDataEnd;
                break;
            }
        }
        const uint32_t code = uint32_t(bits >> (count - int(width))) & ((1u << width) - 1);
        count -= int(width);
        if (code == kTiffClear) {
            nextFree = kTiffFirstFree;
            width = 9;
            havePrev = false;
            continue;
        }
        if (code == kTiffEnd) {
            r.Status = tlzwEndCode;
            break;
        }
        if (o >= outSize) {
            r.Status = tlzwOutputFull;
            break;
        }
        const size_t start = o;
        uint32_t len;
        if (code < 256) {
            out[o] = uint8_t(code);
            len = 1;
        } else if (!havePrev || code > nextFree) {
            r.Status = tlzwCorrupt;  // no string to extend, or a code not defined yet
            break;
        } else if (code < nextFree) {
            len = t->length[code];
            std::memcpy(out + o, out + t->offset[code], std::min<size_t>(len, outSize - o));
        } else {
            // The code being defined: the previous string and its own first byte.
            len = prevLen + 1;
            std::memcpy(out + o, out + prevStart, std::min<size_t>(prevLen, outSize - o));
            if (o + prevLen < outSize)
                out[o + prevLen] = out[prevStart];
        }
        if (havePrev) {
            if (nextFree >= kTiffTableSize) {
                r.Status = tlzwCorrupt;
                break;
            }
            t->offset[nextFree] = prevStart;
            t->length[nextFree] = uint16_t(prevLen + 1);
            ++nextFree;
            if (nextFree >= (1u << width) - 1 && width < 12)
                ++width;
        }
        havePrev = true;
        prevStart = start;
        prevLen = len;
        o = start + len < outSize ? start + len : outSize;
    }
    r.Written = o;
    if (o >= outSize && r.Status == tlzwDataEnd)
        r.Status = tlzwOutputFull;
    return r;
}

// ---------------------------------------------------------------------------------------------
// TIFF LZW encoder.
namespace {
// The shift that spreads a byte over the hash table: the largest s for which
// 5003 * 2^(8 - s) still reaches 65536, so that (byte << s) xor prefix stays inside the table.
constexpr int HashShift(int size)
{
    int s = 0;
    for (long f = size; f < 65536; f *= 2)
        ++s;
    return 8 - s;
}
}  // namespace

TPXTIFFLZWEncoder::TPXTIFFLZWEncoder() { ClearTable(); }

void TPXTIFFLZWEncoder::ClearTable()
{
    std::memset(keys_, 0, sizeof keys_);
    nextCode_ = kFirst;
    width_ = 9;
    limit_ = 511;
}

void TPXTIFFLZWEncoder::PutCode(int code, std::vector<uint8_t>& out)
{
    bitBuffer_ = (bitBuffer_ << width_) | uint32_t(code);
    bitCount_ += width_;
    while (bitCount_ >= 8) {
        bitCount_ -= 8;
        out.push_back(uint8_t(bitBuffer_ >> bitCount_));
    }
}

void TPXTIFFLZWEncoder::Begin(std::vector<uint8_t>& out)
{
    ClearTable();
    prefix_ = -1;
    bitBuffer_ = 0;
    bitCount_ = 0;
    PutCode(kClear, out);
}

void TPXTIFFLZWEncoder::Encode(const uint8_t* data, int64_t count, std::vector<uint8_t>& out)
{
    if (count <= 0)
        return;
    constexpr int shift = HashShift(kHashSize);
    static_assert(((255 << shift) | 4095) < kHashSize, "hash index leaves the table");
    // At most one code (12 bits) per input byte, plus a clear code: room is made once per call
    // and the bytes are stored through a pointer.
    const size_t base = out.size();
    out.resize(base + size_t(count) * 2 + 8);
    uint8_t* o = out.data() + base;
    int32_t* const keys = keys_;
    uint16_t* const codes = codes_;
    int32_t prefix = prefix_, next = nextCode_, width = width_, limit = limit_;
    uint32_t bits = bitBuffer_;
    int32_t nbits = bitCount_;
    auto put = [&](int code) {
        bits = (bits << width) | uint32_t(code);
        nbits += width;
        while (nbits >= 8) {
            nbits -= 8;
            *o++ = uint8_t(bits >> nbits);
        }
    };
    int64_t i = 0;
    if (prefix < 0)
        prefix = data[i++];
    for (; i < count; ++i) {
        const int c = data[i];
        const int32_t key = ((c + 1) << 12) | prefix;
        int h = (c << shift) ^ prefix;
        if (keys[h] == key) {
            prefix = codes[h];
            continue;
        }
        if (keys[h] != 0) {
            const int step = h == 0 ? 1 : kHashSize - h;
            bool found = false;
            do {
                h -= step;
                if (h < 0)
                    h += kHashSize;
                if (keys[h] == key) {
                    found = true;
                    break;
                }
            } while (keys[h] != 0);
            if (found) {
                prefix = codes[h];
                continue;
            }
        }
        put(prefix);
        prefix = c;
        keys[h] = key;
        codes[h] = uint16_t(next++);
        if (next == kMaxCode - 1) {
            // The table is full: start again with a clear code, still at the full width.
            put(kClear);
            std::memset(keys, 0, sizeof keys_);
            next = kFirst;
            width = 9;
            limit = 511;
        } else if (next > limit) {
            ++width;
            limit = (1 << width) - 1;
        }
    }
    out.resize(size_t(o - out.data()));
    prefix_ = prefix;
    nextCode_ = next;
    width_ = width;
    limit_ = limit;
    bitBuffer_ = bits;
    bitCount_ = nbits;
}

void TPXTIFFLZWEncoder::End(std::vector<uint8_t>& out)
{
    if (prefix_ >= 0) {
        PutCode(prefix_, out);
        // The decoder adds an entry for this code too, so the end code may come one width up.
        if (++nextCode_ == kMaxCode - 1) {
            PutCode(kClear, out);
            width_ = 9;
        } else if (nextCode_ > limit_) {
            ++width_;
        }
        prefix_ = -1;
    }
    PutCode(kEnd, out);
    if (bitCount_ > 0)
        out.push_back(uint8_t(bitBuffer_ << (8 - bitCount_)));
    bitBuffer_ = 0;
    bitCount_ = 0;
}

// LZW coders shared by the formats. GIF codes are packed least significant bit first, with a
// variable root size, clear and end codes and a width that grows once the next free code needs
// it; old-style TIFF strips use the same form with 8-bit roots (the "raw" mode below). Codecs
// that pack codes most significant bit first sit beside these under their own names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

class TStream;

// How a GIF LZW decode ended.
enum TPXLzwStatus : uint8_t {
    lzwEndCode = 0,     // the end code was met
    lzwDataEnd = 1,     // the code data ran out (no end code)
    lzwOutputFull = 2,  // every output byte was filled before the end code
    lzwCorrupt = 3,     // a code beyond the next free one (or an end code right after a clear
                        // with data left): the output keeps what came before it
    lzwBadCodeSize = 4, // minimum code size outside 1..9: nothing decoded
};

struct TPXLzwResult {
    TPXLzwStatus Status = lzwDataEnd;
    int64_t Written = 0;   // output bytes filled, in decoding order
    int64_t Consumed = 0;  // code bytes read, up to the end of the code that stopped decoding
};

// Decodes least-significant-bit-first LZW codes (GIF form) from data into out, stopping at the
// end code, when the data is used up or when outSize bytes were written. minCodeSize: bits of a
// root code, 1..9 (clear = 2^minCodeSize; 1 is not what the format prescribes for two colours,
// but writers use it and other readers take it). A first code that is not clear is taken as one, clear
// runs are skipped, a code at or past the next free one right after a clear is taken as 0, and
// a full table (4096 codes) is kept until the next clear.
TPXLzwResult GIFLZWDecodeBuffer(const uint8_t* data, size_t size, int minCodeSize, uint8_t* out, size_t outSize);

// Decodes one GIF image's gathered code data into out (width x height bytes, row-major);
// interlaced data lands in its four passes. Written counts decoded pixels in file order.
TPXLzwResult GIFLZWDecodeFrame(const uint8_t* data, size_t size, int minCodeSize, uint8_t* out, int32_t width,
                               int32_t height, bool interlaced);

// Reads and decodes one GIF image's LZW data from the stream into out (width x height bytes,
// row-major; interlaced data lands in its four passes). Not raw: the minimum code size byte and
// the sub-blocks up to the zero-length one are read (the stream ends after them, also when the
// data is corrupt). Raw: the minimum code size is 8 and the whole rest of the stream is code
// data (old-style TIFF strips). Pixels past the last row are dropped. A bad code size puts the
// stream back at that byte and decodes nothing.
TPXLzwResult GIFLZWDecode(TStream& stream, int32_t height, int32_t width, bool rawMode, uint8_t* out, bool interlaced);

// Reads GIF data sub-blocks (length byte, data) up to the zero-length block or the stream's end,
// appending their data to out. Returns false when the stream ended before the zero-length block.
bool GIFReadSubBlocks(TStream& stream, std::vector<uint8_t>& out);

// Row at position index (0-based, in storage order) of an interlaced image of the given height:
// the four passes hold rows 0, 8, 16...; 4, 12...; 2, 6...; 1, 3....
int32_t GIFInterlacedRow(int32_t index, int32_t height);

// GIF LZW encoder: codes least significant bit first, an open-addressing hash of (prefix, pixel)
// strings, a clear code first and whenever the table fills. Feed the pixels in
// file order with Encode (any number of calls), then Finish; the packed code bytes accumulate in
// Output, which the caller may drain between calls (TakeOutput).
class TPXGifLzwEncoder {
public:
    // minCodeSize: 2..8; pixel values are masked to it.
    explicit TPXGifLzwEncoder(int minCodeSize);
    void Encode(const uint8_t* pixels, size_t count);
    void Finish();
    std::vector<uint8_t>& Output() { return out_; }
    // Moves the whole bytes written so far into dest (replacing its content).
    void TakeOutput(std::vector<uint8_t>& dest);

private:
    static constexpr int kSlotBits = 15;
    static constexpr uint32_t kSlots = 1u << kSlotBits;
    static constexpr uint32_t kEmptySlot = 0xFFFFFFFFu;
    void Put(uint32_t code);
    void ResetTable();

    int minCodeSize_;
    uint32_t clear_, end_, nextFree_, width_, mask_;
    int32_t prefix_ = -1;
    uint64_t bits_ = 0;  // codes not yet whole bytes, lowest first
    int bitCount_ = 0;
    std::vector<uint8_t> out_, scratch_;
    // Slot: (prefix << 8 | pixel) << 12 | code, all ones = empty (prefix 4095 never occurs: the
    // table restarts before that code is given out). 32768 slots for at most 4093 strings.
    std::unique_ptr<uint32_t[]> slots_;
};

// Writes data as GIF sub-blocks of blockSize bytes (the last one shorter) followed by the
// zero-length block. Returns false when a write came up short.
bool GIFWriteSubBlocks(TStream& stream, const uint8_t* data, size_t size, bool terminate, size_t blockSize = 254);

// ---------------------------------------------------------------------------------------------
// The TIFF form (compression 5): codes most significant bit first, 9 bits to start, 256 clears
// the table, 257 ends the data, and the code width grows one code early (at 511, 1023 and 2047
// entries).
// How a TIFF LZW decode ended.
enum TPXTiffLzwStatus : uint8_t {
    tlzwEndCode = 0,     // the end code was met
    tlzwDataEnd = 1,     // the code data ran out (no end code)
    tlzwOutputFull = 2,  // every output byte was filled
    tlzwCorrupt = 3,     // a code beyond the next free one, a first code that is no root, or a
                         // table that overflowed: the output keeps what came before it
};

struct TPXTiffLzwResult {
    TPXTiffLzwStatus Status = tlzwDataEnd;
    size_t Written = 0;  // output bytes filled
};

// Decodes most-significant-bit-first LZW codes (TIFF form) from data into out until the end code,
// the end of the data or outSize bytes. The table is kept across the whole buffer, as a strip or
// tile is one code stream. Entries past 4096 (an encoder late with its clear code) are tolerated
// up to 5120, as other readers do, with codes staying 12 bits wide.
TPXTiffLzwResult TIFFLZWDecodeBuffer(const uint8_t* data, size_t size, uint8_t* out, size_t outSize);

// The TIFF LZW encoder (compression 5): codes most significant bit first, starting at 9 bits with
// the code width growing one code early, a clear code first and an end code last, and a clear
// code whenever the table fills. Strings are found through a hash table of 5003 slots.
//
//   TPXTIFFLZWEncoder lzw;
//   lzw.Begin(out);                  // per strip
//   lzw.Encode(row, rowBytes, out);  // per row
//   lzw.End(out);                    // flushes the strip
class TPXTIFFLZWEncoder {
public:
    TPXTIFFLZWEncoder();
    void Begin(std::vector<uint8_t>& out);
    void Encode(const uint8_t* data, int64_t count, std::vector<uint8_t>& out);
    void End(std::vector<uint8_t>& out);

private:
    static constexpr int kHashSize = 5003;
    static constexpr int kClear = 256, kEnd = 257, kFirst = 258;
    static constexpr int kMaxCode = 4095;
    void ClearTable();
    void PutCode(int code, std::vector<uint8_t>& out);

    int32_t keys_[kHashSize];    // (byte << 12) | prefix + 1, 0 for an empty slot
    uint16_t codes_[kHashSize];
    int32_t prefix_ = -1;        // the string matched so far, -1 before the first byte
    int32_t nextCode_ = kFirst;
    int32_t width_ = 9;
    int32_t limit_ = 511;        // the largest code of the current width
    uint32_t bitBuffer_ = 0;
    int32_t bitCount_ = 0;
};

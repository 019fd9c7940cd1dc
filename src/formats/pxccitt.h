// CCITT bilevel coding for TIFF (compressions 2, 3 and 4): the modified Huffman run-length codes
// and the two-dimensional modes of ITU-T T.4, and T.6. The code tables are written out here from
// the recommendation (T.4 tables 2, 3 and 4) so that the encoders of the writer use the very same
// ones.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// One code: the run it stands for, its bit count and its bits (right-aligned).
struct TPXCCITTCode {
    uint16_t Run;
    uint8_t Bits;
    uint16_t Code;
};

// Terminating codes (runs 0..63), make-up codes (64..1728, step 64) of each colour, and the
// make-up codes shared by both colours (1792..2560).
extern const TPXCCITTCode kPXCCITTWhiteTerminating[64];
extern const TPXCCITTCode kPXCCITTBlackTerminating[64];
extern const TPXCCITTCode kPXCCITTWhiteMakeup[27];
extern const TPXCCITTCode kPXCCITTBlackMakeup[27];
extern const TPXCCITTCode kPXCCITTExtendedMakeup[13];

// End of line: eleven 0 bits and a 1.
constexpr uint16_t kPXCCITTEOL = 0x001;
constexpr uint8_t kPXCCITTEOLBits = 12;

// Two-dimensional mode codes (T.4 table 4): pass, horizontal and the seven vertical offsets
// (index = offset + 3, for a1 - b1 from -3 to 3).
struct TPXCCITTModeCode {
    uint8_t Bits;
    uint8_t Code;
};
constexpr TPXCCITTModeCode kPXCCITTPass = {4, 0x1};
constexpr TPXCCITTModeCode kPXCCITTHorizontal = {3, 0x1};
extern const TPXCCITTModeCode kPXCCITTVertical[7];

enum TPXCCITTMode : uint8_t {
    ccittModifiedHuffman = 0,  // compression 2: one-dimensional rows, each from a byte boundary
    ccittT4 = 1,               // compression 3: rows behind EOL codes, 2D rows with T4Options bit 0
    ccittT6 = 2,               // compression 4: two-dimensional rows, no EOL codes
};

// Decodes the rows of one strip or tile. Rows come out packed, most significant bit first, a set
// bit for black: the sample values of a WhiteIsZero page.
class TPXCCITTDecoder {
public:
    // twoDimensional: T4Options bit 0 (rows may be coded two-dimensionally, each behind a tag bit).
    // reverseBits: fill order 2, the first bit of the code stream is each byte's lowest.
    TPXCCITTDecoder(int32_t width, TPXCCITTMode mode, bool twoDimensional, bool reverseBits);

    // Starts on a new code stream; the reference row is all white again.
    void Begin(const uint8_t* data, size_t size);
    // Decodes the next row into row ((width + 7) / 8 bytes). False for data that is not a valid
    // row (bad code, a run past the data, an uncompressed-mode extension): the row then holds
    // what was decoded before the fault.
    bool DecodeRow(uint8_t* row);

private:
    // The next `bits` (1 to 24) bits, most significant first.
    uint32_t Peek(int bits) const;
    void Skip(int bits) { pos_ += size_t(bits); }
    bool AtEnd() const { return pos_ >= bitCount_; }
    bool SkipEOL();
    bool Decode1D();
    bool Decode2D();
    void Emit(uint8_t* row) const;

    int32_t width_;
    TPXCCITTMode mode_;
    bool twoD_, reverse_;
    std::vector<uint8_t> data_;  // the code bytes in reading order, padded with zeros
    size_t bitCount_ = 0, pos_ = 0;
    std::vector<int32_t> ref_, cur_;  // changing elements of the reference and the current row
};

// Encodes the rows of one strip: the counterpart of TPXCCITTDecoder, over the same tables. Rows
// go in packed, most significant bit first, a set bit for black (WhiteIsZero samples).
//   ccittModifiedHuffman: each row one-dimensional, padded to a byte boundary.
//   ccittT4: each row behind an EOL code; twoDimensional adds a tag bit after it (1 for the
//            strip's first row, coded one-dimensionally, 0 for the others, coded against the row
//            above) and one EOL closes the strip.
//   ccittT6: every row coded against the row above (white above the first), two EOL codes close
//            the strip.
// The strip ends on a byte boundary; reverseBits writes each byte's first bit lowest (fill
// order 2).
class TPXCCITTEncoder {
public:
    TPXCCITTEncoder(int32_t width, TPXCCITTMode mode, bool twoDimensional, bool reverseBits);

    void BeginStrip();
    void EncodeRow(const uint8_t* row, std::vector<uint8_t>& out);
    void EndStrip(std::vector<uint8_t>& out);

private:
    void Put(uint32_t code, int bits, std::vector<uint8_t>& out)
    {
        acc_ = (acc_ << bits) | code;
        count_ += bits;
        while (count_ >= 8) {
            count_ -= 8;
            const auto b = uint8_t(acc_ >> count_);
            out.push_back(reverse_ ? ReverseByte(b) : b);
        }
    }
    void PadToByte(std::vector<uint8_t>& out)
    {
        if (count_ > 0)
            Put(0, 8 - count_, out);
    }
    static uint8_t ReverseByte(uint8_t b);
    void PutRun(int32_t run, bool black, std::vector<uint8_t>& out);
    void Encode1D(std::vector<uint8_t>& out);
    void Encode2D(std::vector<uint8_t>& out);

    int32_t width_;
    TPXCCITTMode mode_;
    bool twoD_, reverse_;
    bool firstRow_ = true;
    uint64_t acc_ = 0;
    int count_ = 0;
    std::vector<int32_t> ref_, cur_;  // changing elements, each list closed by width entries
};

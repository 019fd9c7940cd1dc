#include "formats/pxccitt.h"

#include <algorithm>
#include <array>
#include <cstring>

// T.4 table 2 (terminating codes), table 3 (make-up codes) and the extended make-up codes.
const TPXCCITTCode kPXCCITTWhiteTerminating[64] = {
    {0, 8, 0b00110101}, {1, 6, 0b000111}, {2, 4, 0b0111}, {3, 4, 0b1000}, {4, 4, 0b1011}, {5, 4, 0b1100},
    {6, 4, 0b1110}, {7, 4, 0b1111}, {8, 5, 0b10011}, {9, 5, 0b10100}, {10, 5, 0b00111}, {11, 5, 0b01000},
    {12, 6, 0b001000}, {13, 6, 0b000011}, {14, 6, 0b110100}, {15, 6, 0b110101}, {16, 6, 0b101010},
    {17, 6, 0b101011}, {18, 7, 0b0100111}, {19, 7, 0b0001100}, {20, 7, 0b0001000}, {21, 7, 0b0010111},
    {22, 7, 0b0000011}, {23, 7, 0b0000100}, {24, 7, 0b0101000}, {25, 7, 0b0101011}, {26, 7, 0b0010011},
    {27, 7, 0b0100100}, {28, 7, 0b0011000}, {29, 8, 0b00000010}, {30, 8, 0b00000011}, {31, 8, 0b00011010},
    {32, 8, 0b00011011}, {33, 8, 0b00010010}, {34, 8, 0b00010011}, {35, 8, 0b00010100}, {36, 8, 0b00010101},
    {37, 8, 0b00010110}, {38, 8, 0b00010111}, {39, 8, 0b00101000}, {40, 8, 0b00101001}, {41, 8, 0b00101010},
    {42, 8, 0b00101011}, {43, 8, 0b00101100}, {44, 8, 0b00101101}, {45, 8, 0b00000100}, {46, 8, 0b00000101},
    {47, 8, 0b00001010}, {48, 8, 0b00001011}, {49, 8, 0b01010010}, {50, 8, 0b01010011}, {51, 8, 0b01010100},
    {52, 8, 0b01010101}, {53, 8, 0b00100100}, {54, 8, 0b00100101}, {55, 8, 0b01011000}, {56, 8, 0b01011001},
    {57, 8, 0b01011010}, {58, 8, 0b01011011}, {59, 8, 0b01001010}, {60, 8, 0b01001011}, {61, 8, 0b00110010},
    {62, 8, 0b00110011}, {63, 8, 0b00110100},
};
const TPXCCITTCode kPXCCITTBlackTerminating[64] = {
    {0, 10, 0b0000110111}, {1, 3, 0b010}, {2, 2, 0b11}, {3, 2, 0b10}, {4, 3, 0b011}, {5, 4, 0b0011},
    {6, 4, 0b0010}, {7, 5, 0b00011}, {8, 6, 0b000101}, {9, 6, 0b000100}, {10, 7, 0b0000100},
    {11, 7, 0b0000101}, {12, 7, 0b0000111}, {13, 8, 0b00000100}, {14, 8, 0b00000111}, {15, 9, 0b000011000},
    {16, 10, 0b0000010111}, {17, 10, 0b0000011000}, {18, 10, 0b0000001000}, {19, 11, 0b00001100111},
    {20, 11, 0b00001101000}, {21, 11, 0b00001101100}, {22, 11, 0b00000110111}, {23, 11, 0b00000101000},
    {24, 11, 0b00000010111}, {25, 11, 0b00000011000}, {26, 12, 0b000011001010}, {27, 12, 0b000011001011},
    {28, 12, 0b000011001100}, {29, 12, 0b000011001101}, {30, 12, 0b000001101000}, {31, 12, 0b000001101001},
    {32, 12, 0b000001101010}, {33, 12, 0b000001101011}, {34, 12, 0b000011010010}, {35, 12, 0b000011010011},
    {36, 12, 0b000011010100}, {37, 12, 0b000011010101}, {38, 12, 0b000011010110}, {39, 12, 0b000011010111},
    {40, 12, 0b000001101100}, {41, 12, 0b000001101101}, {42, 12, 0b000011011010}, {43, 12, 0b000011011011},
    {44, 12, 0b000001010100}, {45, 12, 0b000001010101}, {46, 12, 0b000001010110}, {47, 12, 0b000001010111},
    {48, 12, 0b000001100100}, {49, 12, 0b000001100101}, {50, 12, 0b000001010010}, {51, 12, 0b000001010011},
    {52, 12, 0b000000100100}, {53, 12, 0b000000110111}, {54, 12, 0b000000111000}, {55, 12, 0b000000100111},
    {56, 12, 0b000000101000}, {57, 12, 0b000001011000}, {58, 12, 0b000001011001}, {59, 12, 0b000000101011},
    {60, 12, 0b000000101100}, {61, 12, 0b000001011010}, {62, 12, 0b000001100110}, {63, 12, 0b000001100111},
};
const TPXCCITTCode kPXCCITTWhiteMakeup[27] = {
    {64, 5, 0b11011}, {128, 5, 0b10010}, {192, 6, 0b010111}, {256, 7, 0b0110111}, {320, 8, 0b00110110},
    {384, 8, 0b00110111}, {448, 8, 0b01100100}, {512, 8, 0b01100101}, {576, 8, 0b01101000},
    {640, 8, 0b01100111}, {704, 9, 0b011001100}, {768, 9, 0b011001101}, {832, 9, 0b011010010},
    {896, 9, 0b011010011}, {960, 9, 0b011010100}, {1024, 9, 0b011010101}, {1088, 9, 0b011010110},
    {1152, 9, 0b011010111}, {1216, 9, 0b011011000}, {1280, 9, 0b011011001}, {1344, 9, 0b011011010},
    {1408, 9, 0b011011011}, {1472, 9, 0b010011000}, {1536, 9, 0b010011001}, {1600, 9, 0b010011010},
    {1664, 6, 0b011000}, {1728, 9, 0b010011011},
};
const TPXCCITTCode kPXCCITTBlackMakeup[27] = {
    {64, 10, 0b0000001111}, {128, 12, 0b000011001000}, {192, 12, 0b000011001001}, {256, 12, 0b000001011011},
    {320, 12, 0b000000110011}, {384, 12, 0b000000110100}, {448, 12, 0b000000110101},
    {512, 13, 0b0000001101100}, {576, 13, 0b0000001101101}, {640, 13, 0b0000001001010},
    {704, 13, 0b0000001001011}, {768, 13, 0b0000001001100}, {832, 13, 0b0000001001101},
    {896, 13, 0b0000001110010}, {960, 13, 0b0000001110011}, {1024, 13, 0b0000001110100},
    {1088, 13, 0b0000001110101}, {1152, 13, 0b0000001110110}, {1216, 13, 0b0000001110111},
    {1280, 13, 0b0000001010010}, {1344, 13, 0b0000001010011}, {1408, 13, 0b0000001010100},
    {1472, 13, 0b0000001010101}, {1536, 13, 0b0000001011010}, {1600, 13, 0b0000001011011},
    {1664, 13, 0b0000001100100}, {1728, 13, 0b0000001100101},
};
const TPXCCITTCode kPXCCITTExtendedMakeup[13] = {
    {1792, 11, 0b00000001000}, {1856, 11, 0b00000001100}, {1920, 11, 0b00000001101},
    {1984, 12, 0b000000010010}, {2048, 12, 0b000000010011}, {2112, 12, 0b000000010100},
    {2176, 12, 0b000000010101}, {2240, 12, 0b000000010110}, {2304, 12, 0b000000010111},
    {2368, 12, 0b000000011100}, {2432, 12, 0b000000011101}, {2496, 12, 0b000000011110},
    {2560, 12, 0b000000011111},
};

// T.4 table 4, vertical modes VL3, VL2, VL1, V0, VR1, VR2, VR3.
const TPXCCITTModeCode kPXCCITTVertical[7] = {
    {7, 0b0000010}, {6, 0b000010}, {3, 0b010}, {1, 0b1}, {3, 0b011}, {6, 0b000011}, {7, 0b0000011},
};

namespace {
// Lookup tables of the run codes, indexed by the next 13 bits: run (or a marker) and code length.
constexpr int kLookupBits = 13;
constexpr int16_t kBad = -1, kEOL = -2;
constexpr int16_t kModePass = 100, kModeHorizontal = 101, kModeExtension = 102;

struct RunEntry {
    int16_t Run = kBad;
    uint8_t Bits = 0;
};

// Run code entries packed in 16 bits (code length above, run below; 0 for no code), so that both
// run tables together stay within the first-level data cache.
constexpr uint16_t kPackedEOL = 0xFFF;
constexpr uint16_t PackRun(int32_t run, int bits) { return uint16_t((bits << 12) | (run == kEOL ? kPackedEOL : run)); }

struct Tables {
    std::array<uint16_t, 1 << kLookupBits> white{}, black{};
    std::array<RunEntry, 128> mode;  // indexed by the next 7 bits; Run = vertical offset or a mode

    static void Fill(std::array<uint16_t, 1 << kLookupBits>& t, const TPXCCITTCode* codes, size_t n)
    {
        for (size_t i = 0; i < n; ++i) {
            const int shift = kLookupBits - codes[i].Bits;
            const uint32_t start = uint32_t(codes[i].Code) << shift;
            for (uint32_t k = 0; k < (1u << shift); ++k)
                t[start + k] = PackRun(codes[i].Run, codes[i].Bits);
        }
    }

    Tables()
    {
        Fill(white, kPXCCITTWhiteTerminating, 64);
        Fill(white, kPXCCITTWhiteMakeup, 27);
        Fill(white, kPXCCITTExtendedMakeup, 13);
        Fill(black, kPXCCITTBlackTerminating, 64);
        Fill(black, kPXCCITTBlackMakeup, 27);
        Fill(black, kPXCCITTExtendedMakeup, 13);
        const TPXCCITTCode eol = {0, kPXCCITTEOLBits, kPXCCITTEOL};
        for (auto* t : {&white, &black}) {
            const int shift = kLookupBits - eol.Bits;
            for (uint32_t k = 0; k < (1u << shift); ++k)
                (*t)[(uint32_t(eol.Code) << shift) + k] = PackRun(kEOL, eol.Bits);
        }
        auto setMode = [this](TPXCCITTModeCode c, int16_t value) {
            const int shift = 7 - c.Bits;
            for (uint32_t k = 0; k < (1u << shift); ++k)
                mode[(uint32_t(c.Code) << shift) + k] = RunEntry{value, c.Bits};
        };
        for (int16_t v = 0; v < 7; ++v)
            setMode(kPXCCITTVertical[v], int16_t(v - 3));
        setMode(kPXCCITTPass, kModePass);
        setMode(kPXCCITTHorizontal, kModeHorizontal);
        setMode({7, 0b0000001}, kModeExtension);
    }
};

const Tables& CodeTables()
{
    static const Tables tables;
    return tables;
}

uint8_t ReverseByte(uint8_t b)
{
    b = uint8_t((b >> 4) | (b << 4));
    b = uint8_t(((b & 0xCC) >> 2) | ((b & 0x33) << 2));
    return uint8_t(((b & 0xAA) >> 1) | ((b & 0x55) << 1));
}

// Sets bits [from, to) of a row, most significant bit first.
inline void SetBits(uint8_t* row, int32_t from, int32_t to)
{
    if (from >= to)
        return;
    int32_t a = from >> 3;
    const int32_t b = (to - 1) >> 3;
    const uint8_t first = uint8_t(0xFF >> (from & 7));
    const uint8_t last = uint8_t(0xFF << (7 - ((to - 1) & 7)));
    if (a == b) {
        row[a] |= uint8_t(first & last);
        return;
    }
    row[a++] |= first;
    if (b > a)
        std::memset(row + a, 0xFF, size_t(b - a));
    row[b] |= last;
}
}  // namespace

TPXCCITTDecoder::TPXCCITTDecoder(int32_t width, TPXCCITTMode mode, bool twoDimensional, bool reverseBits)
    : width_(std::max(width, 0)), mode_(mode), twoD_(twoDimensional), reverse_(reverseBits)
{
    CodeTables();
}

void TPXCCITTDecoder::Begin(const uint8_t* data, size_t size)
{
    // Zero bytes after the data let Peek read past the end without checks (the decoder stops
    // within a code of the end); past the end the stream reads as zeros, which is no valid code.
    data_.assign(size + 16, 0);
    if (size)
        std::memcpy(data_.data(), data, size);
    if (reverse_)
        for (size_t i = 0; i < size; ++i)
            data_[i] = ReverseByte(data_[i]);
    bitCount_ = size * 8;
    pos_ = 0;
    ref_.assign(3, width_);  // the row above the first is all white
    cur_.clear();
}

namespace {
// The decoder's read position held in registers while a row decodes (a member would go back to
// memory after every code).
struct TBitCursor {
    const uint8_t* data;
    size_t pos, end;

    uint32_t Peek(int bits) const
    {
        const uint8_t* p = data + (pos >> 3);
#if defined(__GNUC__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
        uint64_t v;
        std::memcpy(&v, p, 8);
        v = __builtin_bswap64(v);
#else
        uint64_t v = 0;
        for (int i = 0; i < 8; ++i)
            v = (v << 8) | p[i];
#endif
        return uint32_t((v << (pos & 7)) >> (64 - bits));
    }
    void Skip(int bits) { pos += size_t(bits); }
    bool AtEnd() const { return pos >= end; }
};

// A run of one colour (make-up codes followed by a terminating code); -1 for a bad code or the
// end of the data, -2 for an EOL code.
inline int32_t ReadRun(TBitCursor& in, bool black, int32_t width)
{
    const auto& t = black ? CodeTables().black : CodeTables().white;
    int32_t total = 0;
    for (;;) {
        if (in.AtEnd())
            return -1;
        const uint16_t e = t[in.Peek(kLookupBits)];
        if (e == 0)
            return -1;
        in.Skip(e >> 12);
        const int32_t run = e & 0xFFF;
        if (run == kPackedEOL)
            return -2;
        total += run;
        if (run < 64)
            return total;
        if (total > width + 2560)
            return -1;  // make-up codes that no row can hold
    }
}
}  // namespace

uint32_t TPXCCITTDecoder::Peek(int bits) const { return TBitCursor{data_.data(), pos_, bitCount_}.Peek(bits); }

// An EOL code, with any fill bits before it. True when one was there.
bool TPXCCITTDecoder::SkipEOL()
{
    if (Peek(11) != 0)
        return false;
    while (!AtEnd() && Peek(1) == 0)
        Skip(1);
    if (AtEnd())
        return false;
    Skip(1);
    return true;
}

bool TPXCCITTDecoder::Decode1D()
{
    TBitCursor in{data_.data(), pos_, bitCount_};
    int32_t a0 = 0;
    bool black = false;
    bool ok = true;
    while (a0 < width_) {
        const int32_t run = ReadRun(in, black, width_);
        if (run < 0) {
            if (run == -2)
                in.pos -= kPXCCITTEOLBits;  // the next row starts at this EOL
            ok = false;
            break;
        }
        a0 = std::min(a0 + run, width_);
        cur_.push_back(a0);
        black = !black;
    }
    pos_ = in.pos;
    return ok;
}

bool TPXCCITTDecoder::Decode2D()
{
    const auto& modes = CodeTables().mode;
    TBitCursor in{data_.data(), pos_, bitCount_};
    const int32_t* ref = ref_.data();
    const size_t refSize = ref_.size();
    int32_t a0 = -1;
    bool black = false;
    size_t j = 0;
    bool ok = true;
    while (a0 < width_) {
        // b1: the first changing element of the reference row right of a0 whose colour is the
        // opposite of a0's (even entries start black runs); b2 the next one.
        while (j > 0 && ref[j - 1] > a0)
            --j;
        while (ref[j] <= a0 && ref[j] < width_)
            ++j;
        if ((j & 1) != size_t(black) && ref[j] < width_)
            ++j;
        const int32_t b1 = ref[std::min(j, refSize - 2)];
        const int32_t b2 = ref[std::min(j + 1, refSize - 1)];
        if (in.AtEnd()) {
            ok = false;
            break;
        }
        const RunEntry m = modes[in.Peek(7)];
        if (m.Bits == 0 || m.Run == kModeExtension) {
            ok = false;  // bad code, EOL inside the row or uncompressed mode
            break;
        }
        in.Skip(m.Bits);
        if (m.Run == kModePass) {
            a0 = b2;  // the colour goes on below b2: no changing element
        } else if (m.Run == kModeHorizontal) {
            const int32_t r1 = ReadRun(in, black, width_);
            const int32_t r2 = r1 < 0 ? r1 : ReadRun(in, !black, width_);
            if (r1 < 0 || r2 < 0) {
                ok = false;
                break;
            }
            const int32_t a1 = std::min(std::max(a0, 0) + r1, width_);
            const int32_t a2 = std::min(a1 + r2, width_);
            cur_.push_back(a1);
            cur_.push_back(a2);
            a0 = a2;
        } else {
            const int32_t a1 = b1 + m.Run;
            if (a1 < 0 || a1 > width_ || a1 < a0) {
                ok = false;
                break;
            }
            cur_.push_back(a1);
            a0 = a1;
            black = !black;
        }
        if (cur_.size() > size_t(width_) * 2 + 8) {
            ok = false;
            break;
        }
    }
    pos_ = in.pos;
    return ok;
}

void TPXCCITTDecoder::Emit(uint8_t* row) const
{
    std::memset(row, 0, size_t((width_ + 7) / 8));
    // Changing elements in pairs: a white run ends at the first, the black run after it at the
    // second (or at the row's end). A run never starts before the end of the one before.
    const int32_t* p = cur_.data();
    const size_t n = cur_.size();
    int32_t start = 0;
    for (size_t i = 0; i < n; i += 2) {
        const int32_t from = std::max(start, std::min(p[i], width_));
        const int32_t to = i + 1 < n ? std::min(p[i + 1], width_) : width_;
        SetBits(row, from, to);
        start = std::max(from, to);
    }
}

bool TPXCCITTDecoder::DecodeRow(uint8_t* row)
{
    cur_.clear();
    bool ok = false;
    switch (mode_) {
    case ccittModifiedHuffman:
        pos_ = (pos_ + 7) & ~size_t(7);
        ok = Decode1D();
        break;
    case ccittT4: {
        const bool eol = SkipEOL();
        bool oneD = true;
        if (twoD_ && (eol || !AtEnd())) {
            oneD = Peek(1) != 0;
            Skip(1);
        }
        ok = oneD ? Decode1D() : Decode2D();
        break;
    }
    case ccittT6:
        ok = Decode2D();
        break;
    }
    Emit(row);
    ref_.swap(cur_);
    ref_.insert(ref_.end(), 3, width_);
    return ok;
}

// ---------------------------------------------------------------------------------------------
// Encoder.

namespace {
// Positions where the colour changes along a row (white before the first pixel), followed by
// sentinels at the width. Whole bytes of the current colour are stepped over at once.
void FindChanges(const uint8_t* row, int32_t width, std::vector<int32_t>& changes)
{
    changes.clear();
    bool black = false;
    int32_t x = 0;
    while (x < width) {
        if ((x & 7) == 0) {
            const uint8_t same = black ? 0xFF : 0x00;
            while (x + 8 <= width && row[x >> 3] == same)
                x += 8;
            if (x >= width)
                break;
        }
        const bool bit = (row[x >> 3] >> (7 - (x & 7))) & 1;
        if (bit != black) {
            changes.push_back(x);
            black = bit;
        }
        ++x;
    }
    changes.push_back(width);
    changes.push_back(width);
    changes.push_back(width);
}
}  // namespace

TPXCCITTEncoder::TPXCCITTEncoder(int32_t width, TPXCCITTMode mode, bool twoDimensional, bool reverseBits)
    : width_(std::max(width, 0)), mode_(mode), twoD_(twoDimensional), reverse_(reverseBits)
{
    cur_.reserve(size_t(width_) + 4);
    ref_.reserve(size_t(width_) + 4);
}

uint8_t TPXCCITTEncoder::ReverseByte(uint8_t b)
{
    b = uint8_t((b & 0xF0) >> 4 | (b & 0x0F) << 4);
    b = uint8_t((b & 0xCC) >> 2 | (b & 0x33) << 2);
    return uint8_t((b & 0xAA) >> 1 | (b & 0x55) << 1);
}

void TPXCCITTEncoder::BeginStrip()
{
    firstRow_ = true;
    acc_ = 0;
    count_ = 0;
    ref_.assign(3, width_);  // an all-white row above the first
}

void TPXCCITTEncoder::PutRun(int32_t run, bool black, std::vector<uint8_t>& out)
{
    while (run >= 2560) {
        const TPXCCITTCode& c = kPXCCITTExtendedMakeup[12];
        Put(c.Code, c.Bits, out);
        run -= 2560;
    }
    if (run >= 64) {
        const int32_t makeup = run & ~63;
        const TPXCCITTCode& c = makeup >= 1792 ? kPXCCITTExtendedMakeup[(makeup - 1792) / 64]
                                : black        ? kPXCCITTBlackMakeup[makeup / 64 - 1]
                                               : kPXCCITTWhiteMakeup[makeup / 64 - 1];
        Put(c.Code, c.Bits, out);
        run -= makeup;
    }
    const TPXCCITTCode& c = black ? kPXCCITTBlackTerminating[run] : kPXCCITTWhiteTerminating[run];
    Put(c.Code, c.Bits, out);
}

void TPXCCITTEncoder::Encode1D(std::vector<uint8_t>& out)
{
    int32_t a0 = 0;
    bool black = false;
    for (size_t i = 0;; ++i) {
        const int32_t a1 = cur_[i];
        PutRun(a1 - a0, black, out);
        if (a1 >= width_)
            break;
        a0 = a1;
        black = !black;
    }
}

void TPXCCITTEncoder::Encode2D(std::vector<uint8_t>& out)
{
    int32_t a0 = -1;
    bool black = false;
    size_t ia = 0, ib = 0;
    while (a0 < width_) {
        // a1: the next change on this row; b1: the next change above of the other colour than
        // a0's (changes at even indices turn white to black), b2 the one after it.
        while (cur_[ia] <= a0 && cur_[ia] < width_)
            ++ia;
        const int32_t a1 = cur_[ia];
        while (ib > 0 && ref_[ib - 1] > a0)
            --ib;
        while (ref_[ib] <= a0 && ref_[ib] < width_)
            ++ib;
        if ((ib & 1) != size_t(black) && ref_[ib] < width_)
            ++ib;
        const int32_t b1 = ref_[ib];
        const int32_t b2 = b1 < width_ ? ref_[ib + 1] : width_;
        if (b2 < a1) {
            Put(kPXCCITTPass.Code, kPXCCITTPass.Bits, out);
            a0 = b2;
        } else if (a1 - b1 >= -3 && a1 - b1 <= 3) {
            const TPXCCITTModeCode& v = kPXCCITTVertical[a1 - b1 + 3];
            Put(v.Code, v.Bits, out);
            a0 = a1;
            black = !black;
        } else {
            const int32_t a2 = a1 < width_ ? cur_[ia + 1] : width_;
            Put(kPXCCITTHorizontal.Code, kPXCCITTHorizontal.Bits, out);
            PutRun(a1 - std::max(a0, 0), black, out);
            PutRun(a2 - a1, !black, out);
            a0 = a2;
        }
    }
}

void TPXCCITTEncoder::EncodeRow(const uint8_t* row, std::vector<uint8_t>& out)
{
    FindChanges(row, width_, cur_);
    switch (mode_) {
    case ccittModifiedHuffman:
        Encode1D(out);
        PadToByte(out);
        break;
    case ccittT4:
        Put(kPXCCITTEOL, kPXCCITTEOLBits, out);
        if (twoD_) {
            Put(firstRow_ ? 1 : 0, 1, out);
            if (firstRow_)
                Encode1D(out);
            else
                Encode2D(out);
        } else {
            Encode1D(out);
        }
        break;
    case ccittT6:
        Encode2D(out);
        break;
    }
    firstRow_ = false;
    std::swap(ref_, cur_);
}

void TPXCCITTEncoder::EndStrip(std::vector<uint8_t>& out)
{
    if (mode_ == ccittT6) {
        Put(kPXCCITTEOL, kPXCCITTEOLBits, out);
        Put(kPXCCITTEOL, kPXCCITTEOLBits, out);
    } else if (mode_ == ccittT4 && twoD_) {
        Put(kPXCCITTEOL, kPXCCITTEOLBits, out);
    }
    PadToByte(out);
}

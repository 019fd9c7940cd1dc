// GIF-form LZW coder: round trips over code sizes and data shapes, the decoder's tolerance rules
// on hand-packed code streams, table resets, interlaced rows and sub-block framing.
#include <gtest/gtest.h>

#include <random>

#include "formats/pxlzw.h"
#include "platform/pxstreams.h"

namespace {

// Packs codes least significant bit first with the given widths.
std::vector<uint8_t> PackCodes(const std::vector<std::pair<uint32_t, int>>& codes)
{
    std::vector<uint8_t> out;
    uint64_t bits = 0;
    int count = 0;
    for (auto [code, width] : codes) {
        bits |= uint64_t(code) << count;
        count += width;
        while (count >= 8) {
            out.push_back(uint8_t(bits));
            bits >>= 8;
            count -= 8;
        }
    }
    if (count > 0)
        out.push_back(uint8_t(bits));
    return out;
}

std::vector<uint8_t> EncodeAll(const std::vector<uint8_t>& pixels, int codeSize, size_t chunk = 1000)
{
    TPXGifLzwEncoder enc(codeSize);
    for (size_t at = 0; at < pixels.size(); at += chunk)
        enc.Encode(pixels.data() + at, std::min(chunk, pixels.size() - at));
    enc.Finish();
    return enc.Output();
}

}  // namespace

TEST(GifLzw, RoundTripsEveryCodeSizeAndShape)
{
    std::mt19937 rng(7);
    for (int codeSize = 2; codeSize <= 8; ++codeSize) {
        const uint32_t colours = 1u << codeSize;
        // Noise fills the table fast (clear codes at width 12), runs exercise the string-in-string
        // case, and a gradient sits between the two.
        std::vector<std::vector<uint8_t>> inputs(3, std::vector<uint8_t>(200000));
        for (size_t i = 0; i < inputs[0].size(); ++i) {
            inputs[0][i] = uint8_t(rng() % colours);
            inputs[1][i] = uint8_t((i / 5000) % colours);
            inputs[2][i] = uint8_t((i / 37 + i % 3) % colours);
        }
        for (const auto& pixels : inputs) {
            const auto codes = EncodeAll(pixels, codeSize, 777);
            std::vector<uint8_t> back(pixels.size() + 3, 0xEE);
            const TPXLzwResult r = GIFLZWDecodeBuffer(codes.data(), codes.size(), codeSize, back.data(), pixels.size());
            ASSERT_EQ(r.Written, int64_t(pixels.size())) << codeSize;
            ASSERT_TRUE(std::equal(pixels.begin(), pixels.end(), back.begin())) << codeSize;
            EXPECT_EQ(back[pixels.size()], 0xEE) << "wrote past the output";
            // With room to spare the end code is reached and every code byte used.
            std::vector<uint8_t> roomy(pixels.size() + 100);
            const TPXLzwResult r2 = GIFLZWDecodeBuffer(codes.data(), codes.size(), codeSize, roomy.data(), roomy.size());
            EXPECT_EQ(r2.Status, lzwEndCode);
            EXPECT_EQ(r2.Written, int64_t(pixels.size()));
            EXPECT_EQ(r2.Consumed, int64_t(codes.size()));
        }
    }
}

TEST(GifLzw, ClearCodesWheneverTheTableFills)
{
    // Noise of 256 x 256 fills the table every ~4000 codes; count the clear codes with the
    // decoder's width rules. (One colour alone makes strings one pixel longer per code, about
    // 360 codes for the whole image, and never fills it: checked below as a plain round trip.)
    std::vector<uint8_t> pixels(256 * 256);
    std::mt19937 rng(3);
    for (auto& p : pixels)
        p = uint8_t(rng());
    const auto codes = EncodeAll(pixels, 8);
    // Walk the codes with the decoder's width rules and count clears.
    int clears = 0, width = 9, nextFree = 258;
    uint64_t bitPos = 0;
    bool afterClear = false;
    for (;;) {
        uint32_t code = 0;
        for (int b = 0; b < width; ++b)
            code |= uint32_t((codes[(bitPos + b) / 8] >> ((bitPos + b) % 8)) & 1) << b;
        bitPos += width;
        if (code == 256) {
            ++clears;
            width = 9;
            nextFree = 258;
            afterClear = true;
            continue;
        }
        if (code == 257)
            break;
        if (!afterClear && nextFree < 4096 && ++nextFree == (1 << width) && width < 12)
            ++width;
        afterClear = false;
    }
    EXPECT_GE(clears, 1 + 65536 / 4094);  // the leading clear and one per table fill
    std::vector<uint8_t> back(pixels.size());
    EXPECT_EQ(GIFLZWDecodeBuffer(codes.data(), codes.size(), 8, back.data(), back.size()).Written, 65536);
    EXPECT_EQ(back, pixels);

    // The real one-colour image: long runs, few codes, and it still decodes.
    std::vector<uint8_t> flat(256 * 256, 5);
    const auto flatCodes = EncodeAll(flat, 8);
    EXPECT_LT(flatCodes.size(), 600u);
    std::vector<uint8_t> flatBack(flat.size());
    GIFLZWDecodeBuffer(flatCodes.data(), flatCodes.size(), 8, flatBack.data(), flatBack.size());
    EXPECT_EQ(flatBack, flat);
}

TEST(GifLzw, DecoderToleranceRules)
{
    // Code size 2: clear 4, end 5, first free 6, codes start 3 bits wide.
    struct Case {
        const char* name;
        std::vector<std::pair<uint32_t, int>> codes;
        std::vector<uint8_t> expected;
        TPXLzwStatus status;
    };
    const std::vector<Case> cases = {
        {"first code not clear", {{1, 3}, {2, 3}, {5, 3}}, {1, 2}, lzwEndCode},
        {"clear runs skipped", {{4, 3}, {4, 3}, {4, 3}, {3, 3}, {5, 3}}, {3}, lzwEndCode},
        {"string of its own first byte", {{4, 3}, {1, 3}, {6, 3}, {5, 3}}, {1, 1, 1}, lzwEndCode},
        {"code past next free after clear is 0", {{4, 3}, {7, 3}, {2, 3}, {5, 3}}, {0, 2}, lzwEndCode},
        {"code beyond next free keeps what came before", {{4, 3}, {1, 3}, {2, 3}, {1, 3}, {9, 4}}, {1, 2, 1}, lzwCorrupt},
        {"data ends without end code", {{4, 3}, {3, 3}, {3, 3}, {3, 3}, {3, 4}}, {3, 3, 3, 3}, lzwDataEnd},
        {"end right after clear", {{4, 3}, {5, 3}, {1, 3}}, {}, lzwEndCode},
    };
    for (const Case& c : cases) {
        const auto data = PackCodes(c.codes);
        std::vector<uint8_t> out(16, 0xAA);
        const TPXLzwResult r = GIFLZWDecodeBuffer(data.data(), data.size(), 2, out.data(), out.size());
        EXPECT_EQ(r.Status, c.status) << c.name;
        ASSERT_EQ(r.Written, int64_t(c.expected.size())) << c.name;
        EXPECT_TRUE(std::equal(c.expected.begin(), c.expected.end(), out.begin())) << c.name;
    }
    uint8_t dummy[4];
    const uint8_t data[2] = {0, 0};
    EXPECT_EQ(GIFLZWDecodeBuffer(data, 2, 0, dummy, 4).Status, lzwBadCodeSize);
    EXPECT_EQ(GIFLZWDecodeBuffer(data, 2, 10, dummy, 4).Status, lzwBadCodeSize);
}

TEST(GifLzw, StreamFormsGatherSubBlocksAndPlaceInterlacedRows)
{
    const int32_t w = 3, h = 11;
    std::vector<uint8_t> passOrder(size_t(w * h));
    for (int32_t i = 0; i < h; ++i)
        for (int32_t x = 0; x < w; ++x)
            passOrder[size_t(i * w + x)] = uint8_t(GIFInterlacedRow(i, h));
    // Rows of an interlaced image of height 11: 0, 8; 4; 2, 6, 10; 1, 3, 5, 7, 9.
    const int32_t order[] = {0, 8, 4, 2, 6, 10, 1, 3, 5, 7, 9};
    for (int32_t i = 0; i < h; ++i)
        EXPECT_EQ(GIFInterlacedRow(i, h), order[i]);

    const auto codes = EncodeAll(passOrder, 4);
    TMemoryStream s;
    const uint8_t codeSize = 4;
    s.Write(&codeSize, 1);
    ASSERT_TRUE(GIFWriteSubBlocks(s, codes.data(), codes.size(), true, 2));
    const uint8_t trailer = 0x3B;
    s.Write(&trailer, 1);
    s.SetPosition(0);
    std::vector<uint8_t> out(size_t(w * h));
    const TPXLzwResult r = GIFLZWDecode(s, h, w, false, out.data(), true);
    EXPECT_EQ(r.Written, w * h);
    for (int32_t y = 0; y < h; ++y)
        EXPECT_EQ(out[size_t(y * w)], y) << "row " << y;
    EXPECT_EQ(s.Position(), s.Size() - 1) << "stream should stop after the zero-length block";

    // A bad code size leaves the stream at that byte.
    TMemoryStream bad;
    const uint8_t badBytes[] = {12, 1, 0, 0};
    bad.Write(badBytes, 4);
    bad.SetPosition(0);
    EXPECT_EQ(GIFLZWDecode(bad, 1, 1, false, out.data(), false).Status, lzwBadCodeSize);
    EXPECT_EQ(bad.Position(), 0);

    // Raw mode: 8-bit roots and the rest of the stream as code data, no sub-blocks.
    const std::vector<uint8_t> bytes = {10, 200, 200, 10, 0, 255};
    const auto rawCodes = EncodeAll(bytes, 8);
    TMemoryStream raw;
    raw.Write(rawCodes.data(), int64_t(rawCodes.size()));
    raw.SetPosition(0);
    std::vector<uint8_t> rawOut(bytes.size());
    EXPECT_EQ(GIFLZWDecode(raw, 1, int32_t(bytes.size()), true, rawOut.data(), false).Written, int64_t(bytes.size()));
    EXPECT_EQ(rawOut, bytes);
}

// TIFF reading from small generated files: the page rules that decide how samples are read, the
// IFD chain, the alpha rules, byte counts, resolution and damaged data.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include <zlib.h>

#include "format_fixture.h"
#include "formats/pxccitt.h"
#include "formats/pxlzw.h"
#include "formats/pxpackbits.h"
#include "formats/tiffilt.h"
#include "io/pxioparams.h"
#include "io/tiff_builder.h"

namespace {

// One page: its tags go in through `tags`, its pixel data as one strip after the structure.
struct Page {
    bool littleEndian = true;
    int32_t width = 1, height = 1;
    std::vector<uint16_t> bits = {8};
    uint16_t samples = 1;
    int32_t photometric = 1;  // -1: no tag
    uint16_t compression = 1;
    std::vector<uint16_t> extra;
    int64_t byteCount = -1;  // -1: the data's size
    std::vector<uint8_t> data;
    std::function<void(TTiffBuilder&, int)> tags;
};

std::vector<uint8_t> Build(const Page& p)
{
    TTiffBuilder b(p.littleEndian);
    const int ifd = b.AddIFD();
    b.Long(ifd, 256, {uint32_t(p.width)});
    b.Long(ifd, 257, {uint32_t(p.height)});
    b.Short(ifd, 258, p.bits);
    b.Short(ifd, 259, {p.compression});
    if (p.photometric >= 0)
        b.Short(ifd, 262, {uint16_t(p.photometric)});
    b.Long(ifd, 273, {0});
    b.Short(ifd, 277, {p.samples});
    b.Long(ifd, 278, {uint32_t(p.height)});
    b.Long(ifd, 279, {uint32_t(p.byteCount >= 0 ? p.byteCount : int64_t(p.data.size()))});
    if (!p.extra.empty())
        b.Short(ifd, 338, p.extra);
    if (p.tags)
        p.tags(b, ifd);
    // The strip follows the structure, whose size does not depend on the offset's value.
    const uint32_t at = uint32_t(b.Build().size());
    for (auto& e : b.At(ifd).Entries)
        if (e.Tag == 273)
            e.Data = p.littleEndian ? std::vector<uint8_t>{uint8_t(at), uint8_t(at >> 8), uint8_t(at >> 16), uint8_t(at >> 24)}
                                    : std::vector<uint8_t>{uint8_t(at >> 24), uint8_t(at >> 16), uint8_t(at >> 8), uint8_t(at)};
    auto file = b.Build();
    file.insert(file.end(), p.data.begin(), p.data.end());
    return file;
}

struct Loaded {
    TPXBitmap bitmap;
    TPXMask mask;
    TIOParams params;
    bool aborted = false;
    std::string reason;
    int32_t count = 0;
};

void Load(const std::vector<uint8_t>& file, Loaded& out, bool native = true, int32_t index = 0, bool paramsOnly = false)
{
    TMemoryStream s(file.data(), int64_t(file.size()));
    TestProgress progress;
    progress.record.Reason = &out.reason;
    out.params.NativePixelFormat = native;
    out.params.TiffImageIndex = index;
    DecodeTIFF(out.bitmap, s, out.count, nullptr, false, false, false, true, &out.mask, paramsOnly, progress.record,
               out.params);
    out.aborted = progress.abort;
    // A failure always says why, and only a failure does.
    EXPECT_EQ(out.aborted, !out.reason.empty()) << out.reason;
}

TEST(TiffRead, ByteOrderTwinsGiveTheSameSixteenBitGrey)
{
    const std::vector<uint16_t> values = {0x0102, 0xFF00, 0x8001, 0x00FF};
    TPXBitmap* got[2] = {};
    Loaded l[2];
    for (int order = 0; order < 2; ++order) {
        Page p;
        p.littleEndian = order == 0;
        p.width = 4;
        p.bits = {16};
        for (uint16_t v : values) {
            p.data.push_back(uint8_t(p.littleEndian ? v : v >> 8));
            p.data.push_back(uint8_t(p.littleEndian ? v >> 8 : v));
        }
        Load(Build(p), l[order]);
        ASSERT_FALSE(l[order].aborted);
        got[order] = &l[order].bitmap;
        EXPECT_EQ(l[order].params.TiffLittleEndian, p.littleEndian);
    }
    ASSERT_EQ(got[0]->PixelFormat(), px16g);
    for (int32_t x = 0; x < 4; ++x) {
        EXPECT_EQ(got[0]->PixelWord(x, 0), values[size_t(x)]);
        EXPECT_EQ(got[1]->PixelWord(x, 0), values[size_t(x)]);
    }
}

TEST(TiffRead, PageChainLoopsAndMissingPages)
{
    TTiffBuilder b;
    for (int i = 0; i < 3; ++i) {
        const int ifd = b.AddIFD();
        b.Long(ifd, 256, {1});
        b.Long(ifd, 257, {1});
        b.Long(ifd, 273, {8});
    }
    b.At(2).Next = 0;  // back to the first page
    const auto file = b.Build();
    Loaded params;
    Load(file, params, true, 0, true);
    EXPECT_FALSE(params.aborted);
    EXPECT_EQ(params.count, 3);
    EXPECT_EQ(params.params.ImageCount, 3);
    Loaded past;
    Load(file, past, true, 3);
    EXPECT_TRUE(past.aborted);
    EXPECT_EQ(past.count, 3);
    EXPECT_NE(past.reason.find("page 3 does not exist"), std::string::npos) << past.reason;
}

TEST(TiffRead, PhotometricRulesOfOneSample)
{
    struct Case {
        const char* name;
        int32_t photometric;
        uint16_t compression;
        std::vector<uint16_t> bits;
        std::vector<uint8_t> data;
        bool native;
        TPXPixelFormat format;
        std::vector<uint8_t> firstRow;  // bytes of row 0
    };
    const std::vector<Case> cases = {
        // White-is-zero grey stays grey with 0 meaning black.
        {"WhiteIsZeroNative", 0, 1, {8}, {0, 255, 55, 200}, true, px8g, {255, 0, 200, 55}},
        {"WhiteIsZeroRGB", 0, 1, {8}, {0, 255, 55, 200}, false, px24RGB, {255, 255, 255, 0, 0, 0, 200, 200, 200, 55, 55, 55}},
        // Bilevel pages that say RGB: white-is-zero for compressions 1 to 4, else black-is-zero.
        {"BilevelRGBUncompressed", 2, 1, {1}, {0xF0}, true, px1g, {0x00}},
        {"BilevelRGBPackBits", 2, 32773, {1}, {0, 0xF0}, true, px1g, {0xF0}},
        // T.6 rows that are all white (a V0 code each) on a page that says RGB.
        {"BilevelRGBGroup4", 2, 4, {1}, {0x80}, true, px1g, {0xF0}},
        // Four-bit grey spread to the full range.
        {"FourBitGrey", 1, 1, {4}, {0x0F, 0x8F}, true, px8g, {0, 255, 136, 255}},
        // One sample without a photometric tag is grey.
        {"NoPhotometricTag", -1, 1, {8}, {1, 2, 3, 4}, true, px8g, {1, 2, 3, 4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Page p;
        p.width = 4;
        p.photometric = c.photometric;
        p.compression = c.compression;
        p.bits = c.bits;
        p.data = c.data;
        Loaded l;
        Load(Build(p), l, c.native);
        ASSERT_FALSE(l.aborted);
        ASSERT_EQ(l.bitmap.PixelFormat(), c.format);
        const uint8_t* row = l.bitmap.Scanline(0);
        EXPECT_EQ(std::vector<uint8_t>(row, row + c.firstRow.size()), c.firstRow);
    }
}

TEST(TiffRead, ExtraSamplesDecideAboutPremultipliedAlpha)
{
    // Associated alpha (1) is divided out of the colours; unassociated alpha (2) is not.
    for (const uint16_t extra : {uint16_t(1), uint16_t(2)}) {
        SCOPED_TRACE(extra);
        Page p;
        p.photometric = 2;
        p.samples = 4;
        p.bits = {8, 8, 8, 8};
        p.extra = {extra};
        p.data = {100, 50, 0, 128};
        Loaded l;
        Load(Build(p), l, false);
        ASSERT_FALSE(l.aborted);
        const TRGB c = l.bitmap.PixelRGB(0, 0);
        EXPECT_EQ(c.r, extra == 1 ? 199 : 100);
        EXPECT_EQ(c.g, extra == 1 ? 99 : 50);
        EXPECT_EQ(c.b, 0);
        ASSERT_FALSE(l.mask.Empty());
        EXPECT_EQ(l.mask.Row(0)[0], 128);
    }
}

TEST(TiffRead, UncompressedStripIsReadAtItsComputedLength)
{
    Page p;
    p.width = 3;
    p.height = 2;
    p.data = {1, 2, 3, 4, 5, 6};
    p.byteCount = 2;
    Loaded l;
    Load(Build(p), l);
    ASSERT_FALSE(l.aborted);
    EXPECT_EQ(l.bitmap.PixelByte(2, 1), 6);
}

TEST(TiffRead, ResolutionInCentimetres)
{
    Page p;
    p.data = {0};
    p.tags = [](TTiffBuilder& b, int ifd) {
        b.Rational(ifd, 282, {{11811, 100}});
        b.Rational(ifd, 283, {{11811, 100}});
        b.Short(ifd, 296, {3});
    };
    Loaded l;
    Load(Build(p), l);
    EXPECT_EQ(l.params.DpiX, 300);
    EXPECT_EQ(l.params.DpiY, 300);
}

TEST(TiffRead, DamagedDataFailsAndKeepsTheRowsBefore)
{
    // Strips cut after their first row: the row stays, the load fails.
    struct Case {
        const char* name;
        uint16_t compression;
        std::vector<uint8_t> data;
    };
    const std::vector<Case> cases = {
        {"PackBitsCut", 32773, {3, 10, 20, 30, 40}},
        {"UncompressedCut", 1, {10, 20, 30, 40, 50}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Page p;
        p.width = 4;
        p.height = 2;
        p.compression = c.compression;
        p.data = c.data;
        Loaded l;
        Load(Build(p), l);
        EXPECT_TRUE(l.aborted);
        ASSERT_EQ(l.bitmap.PixelFormat(), px8g);
        EXPECT_EQ(l.bitmap.PixelByte(3, 0), 40);
    }
}

// Deflate strips: clean streams, streams that hold more than the strip, trailing bytes, a wrong
// check value and a cut stream (whichever inflater the build uses, the outcome is the same).
TEST(TiffRead, DeflateStripsWholeOverlongDamagedAndCut)
{
    const std::vector<uint8_t> pixels = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};  // three rows of 4
    const auto deflate = [&](size_t n, int level) {
        std::vector<uint8_t> out(compressBound(uLong(n)));
        uLongf size = uLongf(out.size());
        EXPECT_EQ(compress2(out.data(), &size, pixels.data(), uLong(n), level), Z_OK);
        out.resize(size);
        return out;
    };
    struct Case {
        const char* name;
        std::vector<uint8_t> data;
        bool fails;
        int rowsKept;
    };
    std::vector<uint8_t> trailing = deflate(8, 6), badCheck = deflate(8, 6), cut = deflate(8, 0);
    trailing.insert(trailing.end(), {0xDE, 0xAD, 0xBE, 0xEF});
    badCheck.back() ^= 0x55;
    cut.resize(2 + 5 + 4);  // zlib header, stored block header, the first row
    const std::vector<Case> cases = {
        {"Clean", deflate(8, 6), false, 2},
        {"MoreRowsThanTheStrip", deflate(12, 6), false, 2},
        {"TrailingBytes", trailing, false, 2},
        {"WrongCheckValue", badCheck, true, 2},
        {"Cut", cut, true, 1},
    };
    for (const uint16_t compression : {uint16_t(8), uint16_t(32946)})
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + " " + std::to_string(compression));
            Page p;
            p.width = 4;
            p.height = 2;
            p.compression = compression;
            p.data = c.data;
            Loaded l;
            Load(Build(p), l);
            EXPECT_EQ(l.aborted, c.fails);
            ASSERT_EQ(l.bitmap.PixelFormat(), px8g);
            for (int32_t y = 0; y < c.rowsKept; ++y)
                for (int32_t x = 0; x < 4; ++x)
                    EXPECT_EQ(l.bitmap.PixelByte(x, y), pixels[size_t(4 * y + x)]) << x << "," << y;
        }
}

TEST(TiffRead, RefusesWhatCannotBeAPage)
{
    struct Case {
        const char* name;
        std::function<void(Page&)> change;
    };
    const std::vector<Case> cases = {
        {"ZeroWidth", [](Page& p) { p.width = 0; }},
        {"BitsThatDiffer", [](Page& p) { p.samples = 3; p.photometric = 2; p.bits = {8, 16, 8}; }},
        {"UnknownCompression", [](Page& p) { p.compression = 50000; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Page p;
        p.data = {1, 2, 3, 4, 5, 6};
        c.change(p);
        Loaded l;
        Load(Build(p), l);
        EXPECT_TRUE(l.aborted);
    }
}

// The codecs on their own: an LZW stream made of a clear code, literal codes, a code for a string
// just added and the end code; PackBits runs; a CCITT row of both colours.
TEST(TiffCodecs, SmallStreams)
{
    // 9-bit codes, most significant bit first: 256, 'a', 'b', 258 ("ab"), 257.
    const uint32_t codes[] = {256, 'a', 'b', 258, 257};
    std::vector<uint8_t> lzw;
    uint64_t acc = 0;
    int n = 0;
    for (uint32_t c : codes) {
        acc = (acc << 9) | c;
        n += 9;
        while (n >= 8) {
            lzw.push_back(uint8_t(acc >> (n - 8)));
            n -= 8;
        }
    }
    if (n)
        lzw.push_back(uint8_t(acc << (8 - n)));
    uint8_t out[8] = {};
    const auto r = TIFFLZWDecodeBuffer(lzw.data(), lzw.size(), out, sizeof out);
    EXPECT_EQ(r.Status, tlzwEndCode);
    ASSERT_EQ(r.Written, 4u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 4), "abab");

    const uint8_t packed[] = {0xFE, 7, 1, 1, 2, 128, 0xFF, 9};
    uint8_t unpacked[8] = {};
    EXPECT_EQ(PXPackBitsDecode(packed, sizeof packed, unpacked, sizeof unpacked), 7u);
    EXPECT_EQ(std::vector<uint8_t>(unpacked, unpacked + 8), (std::vector<uint8_t>{7, 7, 7, 1, 2, 9, 9, 0}));

    // Modified Huffman row of 8 pixels: white 3 (1000), black 5 (0011).
    const uint8_t mh[] = {0x83};
    TPXCCITTDecoder dec(8, ccittModifiedHuffman, false, false);
    dec.Begin(mh, 1);
    uint8_t row = 0;
    EXPECT_TRUE(dec.DecodeRow(&row));
    EXPECT_EQ(row, 0x1F);
    // The same row with the bits of each byte reversed (fill order 2).
    const uint8_t mhReversed[] = {0xC1};
    TPXCCITTDecoder rev(8, ccittModifiedHuffman, false, true);
    rev.Begin(mhReversed, 1);
    EXPECT_TRUE(rev.DecodeRow(&row));
    EXPECT_EQ(row, 0x1F);
}

}  // namespace

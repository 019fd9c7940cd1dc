// GIF reader and writer: hand-made files for the decoder's rules, round trips of the writer,
// comments, damaged files, and the I/O component's composition of animated frames.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "bitmap/pxbitmap.h"
#include "common/pxsettings.h"
#include "format_fixture.h"
#include "formats/giffilter.h"
#include "gif_builder.h"
#include "io/pxioparams.h"
#include "io/rastrumio.h"
#include "platform/pxstreams.h"

namespace {

// Four RGB triples (black, red, green, blue) serve as the colour table for most hand-made files,
// so palette index n decodes to the colour at bytes 3n to 3n+2.
const std::vector<uint8_t> kFourColours = {0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255};

// Holds everything one DecodeGIF call fills in. Each decode gets a fresh instance, so the bitmap,
// mask, params and recorded progress of one case never carry into the next.
struct Decoded {
    TPXBitmap bitmap;
    TIOParams params;
    TPXMask mask;
    int32_t count = 0;
    TestProgress progress;
};

// Points a memory view stream at the caller's bytes and stores the frame index and the
// native-format flag in the params before the call, because DecodeGIF takes both from there.
// Failure is read back from d.progress.abort, not from a return value.
void Decode(const std::vector<uint8_t>& file, Decoded& d, int32_t index = 0, bool native = false)
{
    TPXMemoryViewStream s(file.data(), int64_t(file.size()));
    d.params.GifImageIndex = index;
    d.params.NativePixelFormat = native;
    DecodeGIF(s, d.bitmap, d.count, false, &d.mask, false, d.progress.record, d.params);
}

// Reads one pixel as RGB for the formats these tests produce. 24-bit pixels are read directly, and
// 8-bit palette indices are looked up in the palette. Any other format is read as one bit per
// pixel, most significant bit first, with a set bit as white. For example, x = 10 reads bit 7 - 2
// = 5 of byte 1.
TRGB Pixel(TPXBitmap& b, int32_t x, int32_t y)
{
    if (b.PixelFormat() == px24RGB)
        return reinterpret_cast<TRGB*>(b.Scanline(y))[x];
    if (b.PixelFormat() == px8p)
        return b.Palette()[b.Scanline(y)[x]];
    const bool set = (b.Scanline(y)[x >> 3] >> (7 - (x & 7))) & 1;
    return set ? TRGB{255, 255, 255} : TRGB{0, 0, 0};
}

// Encodes into a memory stream and returns its bytes. The abort flag goes out through the optional
// pointer, so callers that only need the bytes can ignore it.
std::vector<uint8_t> Encode(TPXBitmap& b, TIOParams& p, bool* aborted = nullptr)
{
    TMemoryStream s;
    TestProgress progress;
    EncodeGIF(s, b, p, progress.record);
    if (aborted)
        *aborted = progress.abort;
    return s.Bytes();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
TEST(GifRead, FirstCodeNotClearAndColourTablesDecideThePixelFormat)
{
    // Code size 2 (clear 4, end 5): codes 1, 2, 3 at 3 bits, then 0 and end at 4 bits (the
    // table reached 8 entries), with no leading clear code.
    uint32_t bits = 1 | (2 << 3) | (3 << 6) | (0 << 9) | (5 << 13);
    // The 17 code bits are stored little-endian in three bytes. Codes 1, 2 and 3 fill bits 0 to 8,
    // code 0 fills bits 9 to 12, and the end code 5 fills bits 13 to 16.
    const std::vector<uint8_t> codes = {uint8_t(bits), uint8_t(bits >> 8), uint8_t(bits >> 16)};
    Decoded d;
    Decode(GifBuilder(4, 1, kFourColours).RawFrame(4, 1, 2, codes).Done(), d);
    ASSERT_FALSE(d.progress.abort);
    // The colours follow kFourColours at the decoded indices 1, 2, 3 and 0.
    const TRGB expected[] = {CreateRGB(255, 0, 0), CreateRGB(0, 255, 0), CreateRGB(0, 0, 255), CreateRGB(0, 0, 0)};
    for (int32_t x = 0; x < 4; ++x)
        EXPECT_EQ(Pixel(d.bitmap, x, 0), expected[x]) << x;

    struct Case {
        std::vector<uint8_t> table;
        bool native;
        TPXPixelFormat format;
    };
    // A table of black then white decodes as px1g with or without the native flag. White then
    // black gives px24RGB, or px8p when the native format is asked for. Every case reports 1 bit
    // per sample and 2 table entries.
    const Case cases[] = {
        {{0, 0, 0, 255, 255, 255}, false, px1g},
        {{0, 0, 0, 255, 255, 255}, true, px1g},
        {{255, 255, 255, 0, 0, 0}, false, px24RGB},
        {{255, 255, 255, 0, 0, 0}, true, px8p},
    };
    for (const Case& c : cases) {
        GifFrameSpec f;
        f.width = 10;
        f.height = 2;
        // Index 1 at every third of the 20 pixels and 0 elsewhere, so both table entries appear in
        // both rows.
        for (int i = 0; i < 20; ++i)
            f.indices.push_back(uint8_t(i % 3 == 0));
        Decoded one;
        Decode(GifBuilder(10, 2, c.table).Frame(f).Done(), one, 0, c.native);
        ASSERT_FALSE(one.progress.abort);
        EXPECT_EQ(one.bitmap.PixelFormat(), c.format);
        EXPECT_EQ(one.params.BitsPerSample, 1);
        EXPECT_EQ(one.params.ColorMapCount(), 2);
        for (int i = 0; i < 20; ++i) {
            // The expected colour comes from the case's own table, so the inverted table checks
            // that indices map through the table and not straight to black and white.
            const uint8_t* rgb = &c.table[size_t(f.indices[size_t(i)]) * 3];
            EXPECT_EQ(Pixel(one.bitmap, i % 10, i / 10), CreateRGB(rgb[0], rgb[1], rgb[2])) << i;
        }
    }
}

TEST(GifRead, ChosenFrameItsControlBlockTransparencyAndFields)
{
    // The fourth argument gives background index 2, which is green, as the GifBackground check
    // below expects.
    GifBuilder g(20, 10, kFourColours, 2);
    // The 8-byte length keeps the leading NUL in the second comment. Only "first" is expected
    // back, so that comment is not returned.
    g.Comment({"first"}).Comment({std::string("\0skipped", 8)});
    // Frame i sits at (i, 2i) with width 5 + i, disposal i + 1 and delay 10(i + 1). Only frame 2
    // is transparent (index 3) and interlaced, and only frame 1 has a local table.
    for (int i = 0; i < 3; ++i) {
        GifFrameSpec f;
        f.left = i;
        f.top = 2 * i;
        f.width = 5 + i;
        f.height = 4;
        f.disposal = i + 1;
        f.delay = 10 * (i + 1);
        f.transparent = i == 2 ? 3 : -1;
        f.interlaced = i == 2;
        for (int p = 0; p < f.width * f.height; ++p)
            f.indices.push_back(uint8_t((p + i) % 4));
        if (i == 1)
            f.localTable = {9, 9, 9, 8, 8, 8};
        g.Frame(f);
    }
    const auto file = g.Done();
    Decoded d;
    // Asking for frame 2 yields that frame's own fields: position (2, 4), width 7, delay 30 and
    // disposal 3, while count still reports all three frames.
    Decode(file, d, 2);
    ASSERT_FALSE(d.progress.abort);
    EXPECT_EQ(d.count, 3);
    EXPECT_EQ(d.params.GifVersion, "GIF89a");
    EXPECT_EQ(d.params.GifScreenWidth, 20);
    EXPECT_EQ(d.params.GifScreenHeight, 10);
    EXPECT_EQ(d.params.GifBackground, CreateRGB(0, 255, 0));
    EXPECT_EQ(d.params.GifXPos, 2);
    EXPECT_EQ(d.params.GifYPos, 4);
    EXPECT_EQ(d.params.Width, 7);
    EXPECT_EQ(d.params.GifDelayTime, 30);
    EXPECT_EQ(d.params.GifDisposal, 3);
    EXPECT_TRUE(d.params.GifTransparent);
    EXPECT_TRUE(d.params.GifInterlaced);
    // The transparent colour is the global table entry at index 3, which is blue.
    EXPECT_EQ(d.params.GifTransparentColor, CreateRGB(0, 0, 255));
    EXPECT_EQ(d.params.GifComments, std::vector<std::string>{"first"});
    EXPECT_EQ(d.progress.reported, (std::vector<int>{0, 30, 70, 100}));
    ASSERT_EQ(d.mask.Width, 7);
    for (int32_t y = 0; y < 4; ++y)
        for (int32_t x = 0; x < 7; ++x) {
            // This mirrors the builder's (p + i) % 4 with i = 2 and p = y * 7 + x. For example, x
            // = 1, y = 0 gives index 3, so the mask is 0 there and the colour is not checked.
            const int index = (y * 7 + x + 2) % 4;
            EXPECT_EQ(d.mask.Row(y)[x], index == 3 ? 0 : 255);
            if (index != 3) {
                EXPECT_EQ(Pixel(d.bitmap, x, y), CreateRGB(kFourColours[size_t(index) * 3], kFourColours[size_t(index) * 3 + 1],
                                                           kFourColours[size_t(index) * 3 + 2]));
            }
        }

    // Frame 1 takes its local table; no transparency, so no mask.
    Decoded one;
    // Frame 1 is decoded in native format, so its local table {9,9,9, 8,8,8} becomes the palette
    // and entry 1 is (8, 8, 8).
    Decode(file, one, 1, true);
    EXPECT_FALSE(one.progress.abort);
    EXPECT_EQ(one.bitmap.PixelFormat(), px8p);
    EXPECT_EQ(one.bitmap.Palette()[1], CreateRGB(8, 8, 8));
    EXPECT_TRUE(one.mask.Empty());
    EXPECT_EQ(one.params.GifDisposal, 2);
}

TEST(GifRead, DamagedFilesFailAndKeepWhatWasDecoded)
{
    GifFrameSpec f;
    f.width = 64;
    f.height = 64;
    // The fixed seed makes the random indices repeat from run to run. Noise compresses poorly, so
    // cutting the file in half lands inside the image data.
    std::mt19937 rng(5);
    for (int i = 0; i < 64 * 64; ++i)
        f.indices.push_back(uint8_t(rng() % 4));
    const auto good = GifBuilder(64, 64, kFourColours).Frame(f).Done();

    // After the cut the decode aborts, yet the bitmap keeps its full width and the first row
    // matches the source indices, so rows decoded before the damage are kept.
    auto truncated = good;
    truncated.resize(good.size() / 2);
    Decoded t;
    Decode(truncated, t);
    EXPECT_TRUE(t.progress.abort);
    ASSERT_EQ(t.bitmap.Width(), 64);
    for (int32_t x = 0; x < 64; ++x)
        EXPECT_EQ(Pixel(t.bitmap, x, 0), CreateRGB(kFourColours[f.indices[size_t(x)] * 3], kFourColours[f.indices[size_t(x)] * 3 + 1],
                                                   kFourColours[f.indices[size_t(x)] * 3 + 2]));

    // A minimum code size of 12 in the image data, which the case list names a bad code size.
    auto badCodeSize = GifBuilder(4, 4, kFourColours).RawFrame(4, 4, 12, {1, 2, 3}).Done();
    // 65535 x 65535 pixels from three bytes of data is refused before anything is allocated.
    auto bomb = GifBuilder(4, 4, kFourColours).RawFrame(65535, 65535, 2, {0x0C, 0x05}).Done();
    // Code 7 right after the first pixel is beyond the next free code.
    auto corrupt = GifBuilder(4, 1, kFourColours).RawFrame(4, 1, 2, {uint8_t(4 | (1 << 3) | (7 << 6)), 0x03}).Done();
    // The flags byte 0x81 in "short global table" announces a 4-entry (12-byte) global table, but
    // only 3 bytes follow. "header only" stops after the screen descriptor, and "not a GIF"
    // differs from the signature in one letter.
    const std::vector<std::pair<const char*, std::vector<uint8_t>>> bad = {
        {"not a GIF", {'G', 'I', 'X', '8', '9', 'a', 1, 0, 1, 0, 0, 0, 0, 0x3B}},
        {"header only", {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0, 0, 0}},
        {"short global table", {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0x81, 0, 0, 1, 2, 3}},
        {"no frame", GifBuilder(4, 4, kFourColours).Done()},
        {"frame index past the last", good},
        {"bad code size", badCodeSize},
        {"dimension bomb", bomb},
        {"corrupt code", corrupt},
    };
    for (const auto& [name, bytes] : bad) {
        Decoded d;
        std::string reason;
        // The decoder writes its failure message through this pointer, so each case can check that
        // a reason was given.
        d.progress.record.Reason = &reason;
        // The good file holds a single frame, so index 1 is past its last frame.
        Decode(bytes, d, std::string(name) == "frame index past the last" ? 1 : 0);
        EXPECT_TRUE(d.progress.abort) << name;
        EXPECT_FALSE(reason.empty()) << name;
        // The product is taken in 64 bits. Staying within 64 × 64 shows that the 65535 × 65535
        // frame was never allocated.
        EXPECT_LE(int64_t(d.bitmap.Width()) * d.bitmap.Height(), 64 * 64) << name;
    }
}

// ---------------------------------------------------------------------------------------------
TEST(GifWrite, RoundTripsKeepEveryIndex)
{
    struct Case {
        const char* name;
        TPXPixelFormat format;
        int bits;
        bool interlaced;
    };
    // Each case sets the pixel format and the BitsPerSample given to the writer. BitsPerSample
    // must also come back unchanged from the decoder.
    const Case cases[] = {
        {"palette 8 bits", px8p, 8, false},
        {"palette 8 bits interlaced", px8p, 8, true},
        {"palette 4 bits", px8p, 4, false},
        {"rgb few colours", px24RGB, 8, true},
        {"bilevel", px1g, 1, false},
        {"gray as rgb", px8g, 8, false},
    };
    for (const Case& c : cases) {
        TPXBitmap b(37, 23, c.format);
        if (c.format == px8p) {
            auto& pal = b.Palette();
            // The palette has 2^bits entries, so every index that v below can take has a colour.
            pal.resize(size_t(1) << c.bits);
            for (size_t i = 0; i < pal.size(); ++i)
                pal[i] = CreateRGB(uint8_t(i * 7), uint8_t(255 - i), uint8_t(i * 13));
        }
        for (int32_t y = 0; y < b.Height(); ++y)
            for (int32_t x = 0; x < b.Width(); ++x) {
                uint8_t* row = b.Scanline(y);
                // v = (3x + 5y) mod 2^bits is always a valid index for the palette cases. For
                // example, at 4 bits, x = 5, y = 1 gives 20 mod 16 = 4.
                const int v = (x * 3 + y * 5) % (1 << c.bits);
                switch (c.format) {
                case px8p: row[x] = uint8_t(v); break;
                case px8g: row[x] = uint8_t(x * 6); break;
                // Both branches write the bit, so the bilevel pattern does not depend on what the
                // new bitmap held.
                case px1g: if ((x + y) % 3 == 0) row[x >> 3] |= uint8_t(0x80 >> (x & 7)); else row[x >> 3] &= uint8_t(~(0x80 >> (x & 7))); break;
                // The colours come from v, and blue is 7 or 9 depending on x < 5.
                default: reinterpret_cast<TRGB*>(row)[x] = CreateRGB(uint8_t(v * 40 % 256), uint8_t(v * 90 % 256), uint8_t(x < 5 ? 7 : 9)); break;
                }
            }
        TIOParams p;
        p.BitsPerSample = c.bits;
        p.GifInterlaced = c.interlaced;
        // The flag starts true and is overwritten by Encode, so only a completed write passes.
        bool aborted = true;
        const auto file = Encode(b, p, &aborted);
        ASSERT_FALSE(aborted) << c.name;
        Decoded d;
        // The decode is native, so palette images can be compared index by index and not only by
        // colour.
        Decode(file, d, 0, true);
        ASSERT_FALSE(d.progress.abort) << c.name;
        EXPECT_EQ(d.params.GifInterlaced, c.interlaced) << c.name;
        EXPECT_EQ(d.params.BitsPerSample, c.bits) << c.name;
        ASSERT_EQ(d.bitmap.Width(), b.Width()) << c.name;
        for (int32_t y = 0; y < b.Height(); ++y)
            for (int32_t x = 0; x < b.Width(); ++x) {
                // Palette images must keep each raw index, grey ones must come back as the same
                // level in all three channels, and the others must match colour for colour.
                if (c.format == px8p)
                    ASSERT_EQ(d.bitmap.Scanline(y)[x], b.Scanline(y)[x]) << c.name;
                else if (c.format == px8g)
                    ASSERT_EQ(Pixel(d.bitmap, x, y), CreateRGB(uint8_t(x * 6), uint8_t(x * 6), uint8_t(x * 6))) << c.name;
                else
                    ASSERT_EQ(Pixel(d.bitmap, x, y), Pixel(b, x, y)) << c.name << " " << x << "," << y;
            }
    }
}

TEST(GifWrite, TwoColoursAlphaAndHeaderFields)
{
    // Exactly two colours at 1 bit: both kept, the darker one first.
    TPXBitmap two(9, 3, px24RGB);
    // Odd columns are the bright (250, 240, 10) and even columns the dark (10, 0, 90).
    for (int32_t y = 0; y < 3; ++y)
        for (int32_t x = 0; x < 9; ++x)
            reinterpret_cast<TRGB*>(two.Scanline(y))[x] = x % 2 ? CreateRGB(250, 240, 10) : CreateRGB(10, 0, 90);
    TIOParams p;
    p.BitsPerSample = 1;
    const auto file = Encode(two, p);
    // Byte 10 is the screen descriptor's flags. 0x80 sets the global table flag with size field 0,
    // which means a table of two entries.
    EXPECT_EQ(file[10], 0x80);  // global table of two entries
    // Bytes 13 to 18 are the table itself, dark colour first.
    EXPECT_EQ(std::vector<uint8_t>(file.begin() + 13, file.begin() + 19), (std::vector<uint8_t>{10, 0, 90, 250, 240, 10}));
    Decoded d;
    Decode(file, d);
    EXPECT_EQ(Pixel(d.bitmap, 1, 2), CreateRGB(250, 240, 10));
    EXPECT_EQ(Pixel(d.bitmap, 2, 2), CreateRGB(10, 0, 90));

    // An alpha channel at 8 bits: 255 colours, index 255 transparent.
    TPXBitmap rgba(300, 2, px24RGB);
    for (int32_t x = 0; x < 300; ++x)
        for (int32_t y = 0; y < 2; ++y)
            reinterpret_cast<TRGB*>(rgba.Scanline(y))[x] = CreateRGB(uint8_t(x), uint8_t(x / 2), uint8_t(y * 100));
    TPXBitmap* alpha = rgba.AlphaChannel();
    for (int32_t x = 0; x < 300; ++x)
        alpha->Scanline(0)[x] = alpha->Scanline(1)[x] = x % 10 == 0 ? 0 : (x % 10 == 1 ? 128 : 255);
    TIOParams pa;
    pa.BitsPerSample = 8;
    pa.GifDelayTime = 55;
    pa.GifDisposal = 1;
    const auto afile = Encode(rgba, pa);
    // The writer reports transparency back through the params it was given.
    EXPECT_TRUE(pa.GifTransparent);
    // The graphics control extension starts right after the 13-byte header and a full 256-entry
    // (768-byte) global table. Its flags byte at +3 holds disposal 1 in bits 2 to 4 and the
    // transparency bit 0, its delay starts at +4, and the transparent index is at +6.
    const size_t gce = 13 + 768;
    ASSERT_EQ(afile[gce], 0x21);
    EXPECT_EQ(afile[gce + 1], 0xF9);
    EXPECT_EQ(afile[gce + 3], (1 << 2) | 1);
    EXPECT_EQ(afile[gce + 4], 55);
    EXPECT_EQ(afile[gce + 6], 255);
    Decoded da;
    Decode(afile, da, 0, true);
    ASSERT_FALSE(da.progress.abort);
    EXPECT_TRUE(da.params.GifTransparent);
    for (int32_t x = 0; x < 300; ++x) {
        const bool clear = x % 10 <= 1;
        // Index 255 appears exactly where alpha was below 255, and the mask is 0 at the same
        // places.
        EXPECT_EQ(da.bitmap.Scanline(0)[x] == 255, clear) << x;
        EXPECT_EQ(da.mask.Row(0)[x], clear ? 0 : 255) << x;
    }
}

TEST(GifWrite, CommentsAreWrittenWholeAndReadBackAsTheyWere)
{
    TPXBitmap b(2, 2, px8p);
    b.Palette().assign(4, TRGB{});
    TIOParams p;
    p.BitsPerSample = 2;
    // 300 characters force a second sub-block of 45 bytes, and the 510-character comment fills
    // exactly two sub-blocks of 255.
    const std::string longComment = std::string(255, 'a') + std::string(45, 'b');
    p.GifComments = {longComment, "short", std::string(510, 'c')};
    const auto file = Encode(b, p);
    // The 300-character comment: sub-blocks of 255 and 45 bytes in one extension.
    const std::string bytes(file.begin(), file.end());
    // Looks for the comment introducer 0x21 0xFE followed by a full 255-byte sub-block that starts
    // with 'a'. The next length byte (45) and the terminator 0 then follow at fixed distances.
    const size_t at = bytes.find(std::string("\x21\xFE\xFF") + 'a');
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(uint8_t(bytes[at + 3 + 255]), 45);
    EXPECT_EQ(uint8_t(bytes[at + 3 + 255 + 1 + 45]), 0);
    Decoded d;
    Decode(file, d);
    // All three comments come back whole, so sub-blocks are joined and nothing is split or merged
    // across extensions.
    EXPECT_EQ(d.params.GifComments, p.GifComments);

    // Other writers cut long comments at other lengths; one extension is still one comment.
    Decoded other;
    GifFrameSpec f;
    f.width = f.height = 1;
    f.indices = {0};
    // Two 100-byte sub-blocks in one extension must be read as a single 200-character comment.
    Decode(GifBuilder(1, 1, kFourColours).Comment({std::string(100, 'x'), std::string(100, 'y')}).Frame(f).Done(), other);
    EXPECT_EQ(other.params.GifComments, std::vector<std::string>{std::string(100, 'x') + std::string(100, 'y')});
}

TEST(GifWrite, ProgressShortWritesAndImpossibleSizes)
{
    TPXBitmap b(5, 5, px24RGB);
    TIOParams p;
    TMemoryStream s;
    TestProgress progress;
    EncodeGIF(s, b, p, progress.record);
    // An untouched 5 × 5 bitmap with default params still reports progress at 0, 30, 70 and 100.
    EXPECT_EQ(progress.reported, (std::vector<int>{0, 30, 70, 100}));

    // This stream accepts bytes only until it holds 40 and then returns short counts, so the
    // writer must notice a short write and abort.
    class FullDisk : public TMemoryStream {
    public:
        int64_t Write(const void* data, int64_t count) override
        {
            // For example, at 35 bytes held a write of 10 stores 5, and every later write stores
            // 0.
            const int64_t room = std::max<int64_t>(0, 40 - Size());
            return TMemoryStream::Write(data, std::min(count, room));
        }
    } full;
    TestProgress failing;
    EncodeGIF(full, b, p, failing.record);
    EXPECT_TRUE(failing.abort);

    // 70000 does not fit the 16-bit width field of a GIF, so encoding must abort.
    TPXBitmap wide(70000, 1, px24RGB);
    TestProgress tooWide;
    TMemoryStream s2;
    EncodeGIF(s2, wide, p, tooWide.record);
    EXPECT_TRUE(tooWide.abort);
}

// ---------------------------------------------------------------------------------------------
// Composition of animated frames by the I/O component.
namespace {

// Resets the global settings before each test so values set elsewhere do not change the
// composition. Each test writes its file to a temporary path named after the test, and TearDown
// removes it.
class GifCompose : public ::testing::Test {
protected:
    void SetUp() override
    {
        PXGlobalSettings().ResetToDefaults();
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        path = (std::filesystem::temp_directory_path() / (std::string("rastrum-gif-") + info->name() + ".gif")).string();
    }
    void TearDown() override { std::filesystem::remove(path); }
    void Write(const std::vector<uint8_t>& bytes)
    {
        std::ofstream f(path, std::ios::binary);
        f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    }
    // A frame of w × h pixels, all at one index, with the given disposal.
    static GifFrameSpec Solid(int32_t left, int32_t top, int32_t w, int32_t h, uint8_t index, int disposal)
    {
        GifFrameSpec f;
        f.left = left;
        f.top = top;
        f.width = w;
        f.height = h;
        f.indices.assign(size_t(w * h), index);
        f.disposal = disposal;
        return f;
    }
    std::string path;
};

// Table: black, red, green, blue; background index 3 (blue).
const TRGB kBlack = CreateRGB(0, 0, 0), kRed = CreateRGB(255, 0, 0), kGreen = CreateRGB(0, 255, 0),
           kBlue = CreateRGB(0, 0, 255);

}  // namespace

TEST_F(GifCompose, DisposalTwoClearsThePreviousRectangle)
{
    // Background index 3 is blue. Frame 0 fills the screen with black and is kept, frame 1 puts a
    // red 3 × 3 square at (2, 2) with disposal 2, and frame 2 puts green at (6, 6).
    GifBuilder g(8, 8, kFourColours, 3);
    g.Frame(Solid(0, 0, 8, 8, 0, 1));  // black everywhere, kept
    g.Frame(Solid(2, 2, 3, 3, 1, 2));  // red square, then cleared to the background
    GifFrameSpec last = Solid(6, 6, 2, 2, 2, 1);
    g.Frame(last);
    Write(g.Done());

    TRastrumIO io;
    io.Params().GifImageIndex = 2;
    // Loading frame 2 composes the earlier frames first. Disposal 2 clears frame 1's square to the
    // background, which shows blue with alpha 0.
    ASSERT_TRUE(io.LoadFromFile(path));
    TPXBitmap& b = *io.Bitmap();
    EXPECT_EQ(b.Width(), 8);
    EXPECT_EQ(Pixel(b, 0, 0), kBlack);
    EXPECT_EQ(Pixel(b, 3, 3), kBlue) << "frame 1's rectangle shows the background";
    EXPECT_EQ(Pixel(b, 6, 6), kGreen);
    ASSERT_NE(b.AlphaChannelIfPresent(), nullptr) << "the cleared rectangle is transparent";
    EXPECT_EQ(b.AlphaAt(3, 3), 0);
    EXPECT_EQ(b.AlphaAt(0, 0), 255);
    // The composed result reports position 0 and frame 2's disposal, with all three images
    // counted.
    EXPECT_EQ(io.Params().GifImageIndex, 2);
    EXPECT_EQ(io.Params().GifDisposal, 2);
    EXPECT_EQ(io.Params().GifXPos, 0);
    EXPECT_EQ(io.Params().ImageCount, 3);
    EXPECT_EQ(io.Params().FileType, 2);
    EXPECT_EQ(io.Background(), TRGB2TColor(kBlue));

    // Frame 1 alone, as stored.
    io.Params().GifImageIndex = 1;
    // GifSingleFrame returns the stored 3-pixel-wide rectangle of frame 1 and its own position,
    // without composition.
    io.Params().GifSingleFrame = true;
    ASSERT_TRUE(io.LoadFromFile(path));
    EXPECT_EQ(io.Bitmap()->Width(), 3);
    EXPECT_EQ(Pixel(*io.Bitmap(), 0, 0), kRed);
    EXPECT_EQ(io.Params().GifXPos, 2);
}

TEST_F(GifCompose, DisposalThreeTransparencyAndEnlargement)
{
    // Background index 0 is black. The red frame covers the 6 × 6 screen, frame 1 is green with
    // disposal 3, and frame 2 reaches to 5 + 4 = 9 by 5 + 3 = 8.
    GifBuilder g(6, 6, kFourColours, 0);
    g.Frame(Solid(0, 0, 6, 6, 1, 1));  // red
    GifFrameSpec restore = Solid(0, 0, 4, 4, 2, 3);  // green, then the red comes back
    restore.transparent = 0;
    restore.indices[0] = 0;  // one transparent pixel shows the red below
    g.Frame(restore);
    g.Frame(Solid(5, 5, 4, 3, 3, 1));  // blue, reaching past the screen
    Write(g.Done());

    TRastrumIO io;
    io.Params().GifImageIndex = 1;
    // The transparent pixel at (0, 0) shows the red frame beneath it.
    ASSERT_TRUE(io.LoadFromFile(path));
    EXPECT_EQ(Pixel(*io.Bitmap(), 0, 0), kRed);
    EXPECT_EQ(Pixel(*io.Bitmap(), 1, 1), kGreen);

    io.Params().GifImageIndex = 2;
    ASSERT_TRUE(io.LoadFromFile(path));
    TPXBitmap& b = *io.Bitmap();
    // The canvas grows to hold all of frame 2: 9 wide and 8 high.
    EXPECT_EQ(b.Width(), 9);
    EXPECT_EQ(b.Height(), 8);
    EXPECT_EQ(Pixel(b, 1, 1), kRed) << "disposal 3 restored the canvas";
    EXPECT_EQ(Pixel(b, 8, 7), kBlue);
    // The enlargement is filled with the black background and is given alpha 0.
    EXPECT_EQ(Pixel(b, 7, 0), kBlack) << "the enlargement is filled with the background";
    ASSERT_NE(b.AlphaChannelIfPresent(), nullptr);
    EXPECT_EQ(b.AlphaAt(7, 0), 0);
    EXPECT_EQ(b.AlphaAt(1, 1), 255);
}

TEST_F(GifCompose, CachedCanvasGivesTheSameFrames)
{
    GifBuilder g(16, 16, kFourColours, 0);
    // Six seeded random frames with random positions, indices and disposals 0 to 3. Every odd
    // frame is transparent at index 1.
    std::mt19937 rng(9);
    for (int i = 0; i < 6; ++i) {
        const int32_t l = int32_t(rng() % 10), t = int32_t(rng() % 10);
        GifFrameSpec f = Solid(l, t, 6, 6, uint8_t(rng() % 4), int(rng() % 4));
        f.transparent = i % 2 ? 1 : -1;
        for (auto& v : f.indices)
            v = uint8_t(rng() % 4);
        g.Frame(f);
    }
    Write(g.Done());

    // Flattens three bytes per pixel and then the alpha rows, if any, so a difference in either
    // colour or transparency fails the comparison.
    auto pixels = [](TPXBitmap& b) {
        std::vector<uint8_t> out;
        for (int32_t y = 0; y < b.Height(); ++y)
            out.insert(out.end(), b.Scanline(y), b.Scanline(y) + b.Width() * 3);
        if (TPXBitmap* a = b.AlphaChannelIfPresent())
            for (int32_t y = 0; y < b.Height(); ++y)
                out.insert(out.end(), a->Scanline(y), a->Scanline(y) + b.Width());
        return out;
    };
    TRastrumIO cached, fresh;
    cached.SetCacheGifFrames(true);
    // The order repeats frame 2 and jumps back from 5 to 1, so the cached canvas must both serve a
    // repeat and rebuild on a backward jump. The uncached reader is the reference.
    for (int32_t i : {0, 1, 2, 2, 3, 4, 5, 1}) {
        cached.Params().GifImageIndex = i;
        fresh.Params().GifImageIndex = i;
        ASSERT_TRUE(cached.LoadFromFile(path)) << i;
        ASSERT_TRUE(fresh.LoadFromFile(path)) << i;
        EXPECT_EQ(pixels(*cached.Bitmap()), pixels(*fresh.Bitmap())) << "frame " << i;
        EXPECT_EQ(cached.Params().GifTransparent, fresh.Params().GifTransparent) << i;
    }
}

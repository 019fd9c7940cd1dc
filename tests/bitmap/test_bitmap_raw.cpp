// The "TPXBITMAPRAW" stream form: round trips and damaged input.
#include <cstring>

#include "bitmap_fixture.h"
#include "common/kvpxutils.h"

namespace {

// One round-trip configuration. A file threshold of 0 puts any non-empty source in a temporary
// file, and INT64_MAX keeps it in memory, so every format is saved from both kinds of storage
// somewhere in the list.
struct RawCase {
    TPXPixelFormat format;
    int32_t alignment;
    bool alpha;
    bool fileLocation;
};

class RawRoundTrip : public BitmapTest, public ::testing::WithParamInterface<RawCase> {};

TEST_P(RawRoundTrip, RestoresEverything)
{
    const RawCase c = GetParam();
    TPXBitmap src;
    src.SetFileThreshold(c.fileLocation ? 0 : INT64_MAX);
    src.SetRowAlignment(c.alignment);
    ASSERT_TRUE(src.Allocate(13, 6, c.format));
    FillPattern(src, 3);
    // The paletted case gets a changed entry and a raised used count, so the palette fields are
    // compared against values that differ from the defaults.
    if (c.format == px8p) {
        src.SetPaletteColor(200, 0xA0B0C0);
        src.SetPaletteUsed(201);
    }
    src.SetFull(true);
    if (c.alpha) {
        // Only the byte at (12,5) is set. After loading, (0,0) must still read 255 and the channel
        // must not be Full, so untouched alpha has to survive the trip too.
        src.AlphaChannel()->SetPixelByte(12, 5, 4);
    }
    src.DisplayRangeMin = -1.5;
    src.DisplayRangeMax = 2.25;
    src.DisplayOffsets[2] = -7;
    src.OffsetsActive = true;
    src.DisplayContrast = 40;

    TMemoryStream s;
    // The returned count must equal both the bytes actually in the stream and the size
    // RawStreamSize predicts before saving.
    const int64_t written = src.SaveRawToStream(s, true);
    EXPECT_EQ(written, s.Size());
    EXPECT_EQ(written, src.RawStreamSize());

    // The target starts as a 2x2 RGB bitmap that already has an alpha channel. Loading must
    // replace its size and format, and must drop that alpha when the stream carries none (the else
    // branch below).
    TPXBitmap dst(2, 2, px24RGB);
    dst.AlphaChannel();
    s.SetPosition(0);
    ASSERT_TRUE(dst.LoadRawFromStream(s));
    EXPECT_FALSE(dst.Modified());
    EXPECT_EQ(dst.Width(), 13);
    EXPECT_EQ(dst.Height(), 6);
    EXPECT_EQ(dst.PixelFormat(), c.format);
    EXPECT_EQ(dst.RowAlignment(), c.alignment);
    EXPECT_EQ(dst.RowLen(), src.RowLen());
    EXPECT_TRUE(HasPattern(dst, 3));
    EXPECT_TRUE(dst.Full());
    EXPECT_EQ(dst.Palette(), src.Palette());
    EXPECT_EQ(dst.PaletteUsed(), src.PaletteUsed());
    EXPECT_EQ(dst.DisplayRangeMin, -1.5);
    EXPECT_EQ(dst.DisplayRangeMax, 2.25);
    EXPECT_EQ(dst.DisplayOffsets[2], -7);
    EXPECT_TRUE(dst.OffsetsActive);
    EXPECT_EQ(dst.DisplayContrast, 40);
    if (c.alpha) {
        ASSERT_NE(dst.AlphaChannelIfPresent(), nullptr);
        EXPECT_EQ(dst.AlphaAt(12, 5), 4);
        EXPECT_EQ(dst.AlphaAt(0, 0), 255);
        EXPECT_FALSE(dst.AlphaChannelIfPresent()->Full());
    } else {
        EXPECT_EQ(dst.AlphaChannelIfPresent(), nullptr);
    }
    // Loading must consume the stream exactly, leaving the position at its end.
    EXPECT_EQ(s.Position(), s.Size());
}

INSTANTIATE_TEST_SUITE_P(Cases, RawRoundTrip,
                         ::testing::Values(RawCase{px8p, 32, false, false}, RawCase{px24RGB, 32, true, false},
                                           RawCase{px1g, 8, true, true}, RawCase{px16g, 8, false, true},
                                           RawCase{pxRGB48, 64, true, false}, RawCase{px32f, 32, false, true}));

TEST_F(BitmapTest, RawStreamOfAnEmptyBitmap)
{
    TPXBitmap empty;
    TMemoryStream s;
    // Even an empty bitmap writes a 76-byte stream, and loading that stream empties a bitmap that
    // had pixels.
    EXPECT_EQ(empty.SaveRawToStream(s), 76);
    TPXBitmap b(3, 3, px8g);
    s.SetPosition(0);
    EXPECT_TRUE(b.LoadRawFromStream(s));
    EXPECT_TRUE(b.IsEmpty());
}

TEST_F(BitmapTest, RawStreamWithWrongMagicChangesNothing)
{
    TPXBitmap src(4, 4, px8g);
    src.Fill(9);
    TMemoryStream s;
    src.SaveRawToStream(s);
    s.Memory()[3] = 'x';
    TPXBitmap b(2, 3, px24RGB);
    FillPattern(b);
    b.SetModified(true);
    s.SetPosition(0);
    EXPECT_FALSE(b.LoadRawFromStream(s));
    EXPECT_EQ(b.Width(), 2);
    EXPECT_EQ(b.PixelFormat(), px24RGB);
    EXPECT_TRUE(HasPattern(b));
    EXPECT_TRUE(b.Modified());

    // A negative version only clears Modified.
    src.SaveRawToStream(s);
    s.SetPosition(0);
    // The magic is put back and the 32-bit little-endian field right after it, at byte 12, is set
    // to -1.
    std::memcpy(s.Memory(), "TPXBITMAPRAW", 12);
    WriteLE32(s.Memory() + 12, uint32_t(-1));
    EXPECT_FALSE(b.LoadRawFromStream(s));
    EXPECT_FALSE(b.Modified());
    EXPECT_TRUE(HasPattern(b));
}

// A valid stream of a small bitmap with palette and alpha, to damage.
std::vector<uint8_t> ValidStream()
{
    // A paletted 5x3 bitmap with one alpha byte set, so the saved stream contains palette and
    // alpha sections that can be cut off or corrupted.
    TPXBitmap b(5, 3, px8p);
    FillPattern(b);
    b.AlphaChannel()->SetPixelByte(0, 0, 1);
    TMemoryStream s;
    b.SaveRawToStream(s);
    return s.Bytes();
}

TEST_F(BitmapTest, RawStreamTruncatedAnywhereFailsCleanly)
{
    const auto full = ValidStream();
    // Every proper prefix, from zero bytes up to one byte short of the whole, must be refused;
    // only the complete stream loads.
    for (size_t n = 0; n < full.size(); ++n) {
        TPXMemoryViewStream s(full.data(), int64_t(n));
        TPXBitmap b;
        EXPECT_FALSE(b.LoadRawFromStream(s)) << "prefix " << n;
    }
    TPXMemoryViewStream s(full.data(), int64_t(full.size()));
    TPXBitmap b;
    EXPECT_TRUE(b.LoadRawFromStream(s));
}

// An offset of size_t(-1) means the palette count at byte 16, and an offset of 8 means the single
// format byte; any other offset gets a little-endian 32-bit write.
struct Damage {
    const char* name;
    size_t offset;  // from the start of the fields after the palette (width at 0)
    uint32_t value;
};

class RawStreamDamage : public BitmapTest, public ::testing::WithParamInterface<Damage> {};

TEST_P(RawStreamDamage, FailsBeforeAllocating)
{
    auto bytes = ValidStream();
    // These are 20 header bytes plus 256 three-byte palette entries, so for this stream the width
    // sits at byte 788, the height at 792 and the format byte at 796.
    const size_t fields = 20 + 3 * 256;
    const Damage d = GetParam();
    if (d.offset == size_t(-1))
        WriteLE32(bytes.data() + 16, d.value);  // the palette count
    else if (d.offset == 8)
        bytes[fields + 8] = uint8_t(d.value);  // the format byte
    else
        WriteLE32(bytes.data() + fields + d.offset, d.value);
    // Nothing may be allocated beyond what the stream could describe.
    PXSetAllocationLimit(bytes.size() * 4 + 4096);
    TPXMemoryViewStream s(bytes.data(), int64_t(bytes.size()));
    TPXBitmap b(2, 2, px8g);
    b.Fill(4);
    bool ok = true;
    // Damaged sizes must be reported by a false return, not by an exception from the allocation
    // limit set above.
    EXPECT_NO_THROW(ok = b.LoadRawFromStream(s));
    EXPECT_FALSE(ok);
    EXPECT_EQ(b.Width(), 2);  // refused before touching the bitmap
    EXPECT_EQ(b.PixelByte(1, 1), 4);
}

// The name generator labels each case by its name field, so a failure reports, for example,
// HugeWidth rather than an index.
INSTANTIATE_TEST_SUITE_P(
    Cases, RawStreamDamage,
    ::testing::Values(Damage{"HugeWidth", 0, 0x7FFFFFFF}, Damage{"HugeHeight", 4, 0x7FFFFFFF},
                      Damage{"NegativeWidth", 0, uint32_t(-5)}, Damage{"NegativeHeight", 4, uint32_t(-1)},
                      Damage{"BothLarge", 0, 1 << 20}, Damage{"BadFormat", 8, 11},
                      Damage{"ZeroAlignment", 51, 0}, Damage{"OddAlignment", 51, 12},
                      Damage{"NegativeAlignment", 51, uint32_t(-32)}, Damage{"HugeAlignment", 51, 0x40000000},
                      Damage{"PaletteBeyondStream", size_t(-1), 0x10000000},
                      Damage{"NegativePalette", size_t(-1), uint32_t(-1)}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

// Where the pixels live: memory, segments, temporary file, platform bitmap.
#include <cstring>
#include <regex>

#include "bitmap_fixture.h"
#include "bitmap/pxfilebuffer.h"
#include "common/kvpxutils.h"

namespace {

// Ten RGB rows of 30 pixel bytes are padded to 32, giving 320 bytes, which is under 1000 and so
// stays in memory. The 100x100 bitmap has 300-byte rows, giving 30000 bytes, so it goes to a file.
TEST_F(BitmapTest, LocationIsChosenBySize)
{
    TPXBitmap small;
    small.SetFileThreshold(1000);
    ASSERT_TRUE(small.Allocate(10, 10, px24RGB));
    EXPECT_EQ(small.Location(), pxMemory);

    TPXBitmap large;
    large.SetFileThreshold(1000);
    ASSERT_TRUE(large.Allocate(100, 100, px24RGB));
    EXPECT_EQ(large.Location(), pxFile);
    ASSERT_NE(large.FileBuffer(), nullptr);
    EXPECT_EQ(large.FileBuffer()->Size(), 30000);
    const std::string name = large.FileBuffer()->FileName();
    // The file name must start with the global TempPath and end in IMG-, eight uppercase hex
    // digits and .tmp.
    EXPECT_TRUE(std::regex_match(name, std::regex(".*/IMG-[0-9A-F]{8}\\.tmp"))) << name;
    EXPECT_EQ(name.rfind(PXGlobalSettings().TempPath, 0), 0u);
    // The name is gone at once: the data lives only as long as the descriptor.
    EXPECT_EQ(TempFileCount(), 0u);

    // Exactly the threshold stays in memory.
    TPXBitmap edge;
    // A threshold of 320 equals the 320 bytes of this bitmap, so only sizes above the threshold
    // move to a file.
    edge.SetFileThreshold(320);
    ASSERT_TRUE(edge.Allocate(10, 10, px24RGB));
    EXPECT_EQ(edge.Location(), pxMemory);
}

TEST_F(BitmapTest, NewBitmapsTakeTheThresholdFromTheSettings)
{
    PXGlobalSettings().MemoryToFileThreshold = 1234;
    EXPECT_EQ(TPXBitmap().FileThreshold(), 1234);
    // A negative setting does not carry over: a new bitmap still reports a positive threshold.
    PXGlobalSettings().MemoryToFileThreshold = -1;
    EXPECT_GT(TPXBitmap().FileThreshold(), 0);
}

// With threshold 0 each Scanline call maps a single row of the file. Writing row 1 must first save
// row 0, which the re-fetched row 0 then shows in its first and last bytes.
TEST_F(BitmapTest, FileRowsAreWrittenBackWhenAnotherRowIsMapped)
{
    TPXBitmap b;
    b.SetFileThreshold(0);
    ASSERT_TRUE(b.Allocate(7, 3, px24RGB));
    ASSERT_EQ(b.Location(), pxFile);
    std::memset(b.Scanline(0), 0xAB, size_t(b.RowLen()));
    std::memset(b.Scanline(1), 0x11, size_t(b.RowLen()));
    const uint8_t* row0 = b.Scanline(0);
    EXPECT_EQ(row0[0], 0xAB);
    EXPECT_EQ(row0[b.RowLen() - 1], 0xAB);
    EXPECT_EQ(b.Scanline(1)[5], 0x11);
}

TEST_F(BitmapTest, ReadOnlyAccessDropsChanges)
{
    TPXBitmap b;
    b.SetFileThreshold(0);
    ASSERT_TRUE(b.Allocate(4, 2, px8g));
    b.Fill(5);
    b.SetAccess(iaRead);
    b.Scanline(0)[0] = 99;
    b.Scanline(1);
    b.SetAccess(iaReadWrite);
    EXPECT_EQ(b.Scanline(0)[0], 5);
}

// Rows 1 and 2 stay mapped while rows 3 and 0 are fetched through Scanline, and writes through r1
// and r2 made afterwards must still land. The loop then expects each row's first byte to equal its
// row index.
TEST_F(BitmapTest, LockedRowsStayValidUntilUnlocked)
{
    TPXBitmap b;
    b.SetFileThreshold(0);
    ASSERT_TRUE(b.Allocate(4, 4, px8g));
    b.Fill(0);
    uint8_t* r1 = b.LockScanline(1);
    uint8_t* r2 = b.LockScanline(2);
    b.Scanline(3)[0] = 3;
    b.Scanline(0)[0] = 0;
    r1[0] = 1;
    r2[0] = 2;
    b.UnlockScanline(2);
    b.UnlockScanline(1);
    b.UnlockScanline(7);  // never locked: ignored
    for (uint8_t y = 0; y < 4; ++y)
        EXPECT_EQ(b.Scanline(y)[0], y);
}

TEST_F(BitmapTest, FileLocationServesEveryOperation)
{
    TPXBitmap mem(33, 17, px24RGB);
    FillPattern(mem);
    mem.AlphaChannel()->SetPixelByte(3, 4, 77);
    TPXBitmap file;
    file.SetFileThreshold(0);
    file.Assign(&mem);
    ASSERT_EQ(file.Location(), pxFile);
    EXPECT_TRUE(HasPattern(file));
    EXPECT_EQ(file.AlphaAt(3, 4), 77);
    // File to file goes in chunks without mapping rows.
    TPXBitmap file2;
    file2.SetFileThreshold(0);
    file2.Assign(&file);
    ASSERT_EQ(file2.Location(), pxFile);
    EXPECT_TRUE(HasPattern(file2));
    // After widening to 40 pixels, only the first 33 * 3 = 99 bytes of each row, the old width,
    // are checked for the pattern.
    file2.SetWidth(40);
    EXPECT_TRUE(HasPattern(file2, 0, 33 * 3));
}

TEST_F(BitmapTest, LocationMovesKeepPixelsPaletteAndAlpha)
{
    TPXBitmap b(9, 5, px8p);
    FillPattern(b);
    b.SetPaletteColor(4, 0x010203);
    b.AlphaChannel()->SetPixelByte(1, 1, 42);
    // The bitmap goes to the platform bitmap, back to memory and to the platform again, checking
    // format, pixels, palette entry 4 and alpha after each move. The platform colour table must
    // also carry that entry.
    for (TPXLocation to : {pxTBitmap, pxMemory, pxTBitmap}) {
        b.SetLocation(to);
        ASSERT_EQ(b.Location(), to);
        EXPECT_EQ(b.PixelFormat(), px8p);
        EXPECT_TRUE(HasPattern(b, 0, 9));
        EXPECT_EQ(b.PaletteColor(4), IntToTRGB(0x010203));
        EXPECT_EQ(b.AlphaAt(1, 1), 42);
    }
    ASSERT_NE(b.VCLBitmap(), nullptr);
    EXPECT_EQ(b.VCLBitmap()->ColorTable()[4], IntToTRGB(0x010203));
    // Too big for memory: the size rule keeps it in the file, pixels unchanged.
    TPXBitmap big;
    // 20x20 gray exceeds a 100-byte threshold, so the request for pxMemory is ignored and the
    // bitmap stays in the file. Once the threshold is raised to 1 << 20, the same request moves
    // it.
    big.SetFileThreshold(100);
    ASSERT_TRUE(big.Allocate(20, 20, px8g));
    FillPattern(big);
    big.SetLocation(pxMemory);
    EXPECT_EQ(big.Location(), pxFile);
    EXPECT_TRUE(HasPattern(big, 0, 20));
    big.SetFileThreshold(1 << 20);
    big.SetLocation(pxMemory);
    EXPECT_EQ(big.Location(), pxMemory);
    EXPECT_TRUE(HasPattern(big, 0, 20));
}

class PlatformRefusal : public BitmapTest, public ::testing::WithParamInterface<TPXPixelFormat> {};

// None of these formats can be held by the platform bitmap. Allocate returns false without
// throwing and leaves 0x0, and a memory bitmap refuses the move and keeps its pixels. px32f is
// left out of the export check because it exports to 8-bit, as ExportToPlatformBitmap shows.
TEST_P(PlatformRefusal, FailsTheAllocationWithoutException)
{
    TPXBitmap b;
    b.SetLocation(pxTBitmap);
    bool ok = true;
    EXPECT_NO_THROW(ok = b.Allocate(4, 4, GetParam()));
    EXPECT_FALSE(ok);
    EXPECT_EQ(b.Width(), 0);
    EXPECT_EQ(b.Height(), 0);

    // A bitmap holding such pixels refuses the move and keeps them.
    TPXBitmap m(4, 4, GetParam());
    FillPattern(m);
    EXPECT_NO_THROW(m.SetLocation(pxTBitmap));
    EXPECT_EQ(m.Location(), pxMemory);
    EXPECT_TRUE(HasPattern(m));
    // Exporting three of them is an error the caller sees.
    TBitmap vcl;
    if (GetParam() != px32f) {
        EXPECT_THROW(m.CopyToTBitmap(&vcl), EPXException);
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, PlatformRefusal, ::testing::Values(px32f, pxCMYK, pxRGB48, pxCIELab));

// Three 8-bit pixels pad to a 4-byte row. When converting, the 16-bit word 0x1234 keeps only its
// high byte, 0x12.
TEST_F(BitmapTest, PlatformLocationTurnsSixteenBitGrayIntoEight)
{
    TPXBitmap b;
    b.SetLocation(pxTBitmap);
    ASSERT_TRUE(b.Allocate(3, 2, px16g));
    EXPECT_EQ(b.PixelFormat(), px8g);
    EXPECT_EQ(b.BitCount(), 8);
    EXPECT_EQ(b.RowLen(), 4);

    TPXBitmap w(2, 1, px16g);
    w.SetPixelWord(1, 0, 0x1234);
    w.SetLocation(pxTBitmap);
    EXPECT_EQ(w.PixelFormat(), px8g);
    EXPECT_EQ(w.PixelByte(1, 0), 0x12);
}

TEST_F(BitmapTest, AttachedPlatformBitmapsReadTheirFormat)
{
    // gray gets a table whose entry i is (i,i,i), so attaching it reports px8g; colour keeps its
    // own table and is reported as px8p.
    TBitmap gray(4, 2, pf8bit);
    for (int i = 0; i < 256; ++i)
        gray.ColorTable()[size_t(i)] = TRGB{uint8_t(i), uint8_t(i), uint8_t(i)};
    TBitmap colour(4, 2, pf8bit);
    gray.ScanLine(1)[2] = 200;
    {
        TPXBitmap b;
        b.AttachTBitmap(&gray);
        EXPECT_EQ(b.Location(), pxTBitmap);
        EXPECT_EQ(b.PixelFormat(), px8g);
        EXPECT_EQ(b.PixelByte(2, 1), 200);
        b.SetPixelByte(0, 0, 9);
        TPXBitmap c;
        c.AttachTBitmap(&colour);
        EXPECT_EQ(c.PixelFormat(), px8p);
        // The platform bitmap changed size behind our back: the next read follows it.
        colour.SetSize(6, 3);
        EXPECT_EQ(c.Width(), 6);
        EXPECT_EQ(c.Height(), 3);
    }
    // External storage is not freed with the bitmap.
    EXPECT_EQ(gray.ScanLine(0)[0], 9);
}

TEST_F(BitmapTest, AttachedMemoryFollowsTheGivenOrientation)
{
    // Three rows of four bytes each. With orientation 1 row 0 is the start of the block; with 0 it
    // is the last row, at offset 8. Fill covers every byte either way.
    std::vector<uint8_t> block(4 * 3, 0);
    for (uint8_t o : {uint8_t(0), uint8_t(1)}) {
        TPXBitmap b;
        b.AttachMemory(block.data(), 4, 3, px8g, o);
        EXPECT_EQ(b.Location(), pxMemory);
        EXPECT_EQ(b.Scanline(0), o == 1 ? block.data() : block.data() + 8);
        b.Fill(1);
    }
    EXPECT_EQ(block[11], 1);  // and the block outlives the bitmaps
}

TEST_F(BitmapTest, ExportToPlatformBitmap)
{
    // 16-bit gray exports its high byte and float 0.5 exports as 127. With the alpha flag the
    // output is 32-bit, so byte 7 of row 0 is the alpha of pixel 1.
    TPXBitmap g(2, 1, px16g);
    g.SetPixelWord(0, 0, 0x1234);
    TBitmap out;
    g.CopyToTBitmap(&out);
    EXPECT_EQ(out.BitsPerPixel(), 8);
    EXPECT_EQ(out.ScanLine(0)[0], 0x12);

    TPXBitmap f(1, 1, px32f);
    f.SetPixelFloat(0, 0, 0.5f);
    f.CopyToTBitmap(&out);
    EXPECT_EQ(out.ScanLine(0)[0], 127);

    TPXBitmap rgb(2, 2, px24RGB);
    FillPattern(rgb);
    rgb.AlphaChannel()->SetPixelByte(1, 0, 66);
    rgb.CopyToTBitmap(&out, true);
    EXPECT_EQ(out.BitsPerPixel(), 32);
    EXPECT_EQ(out.ScanLine(0)[7], 66);
}

TEST_F(BitmapTest, ImportFromPlatformBitmapFormats)
{
    // 565 data gives 31<<3 = 248, 63<<2 = 252 and 1<<3 = 8, and 555 data gives 1,2,3 shifted by 3
    // to 8,16,24. The 4-bit bytes 0x9F and 0x30 give indices 9, 15 and 3. Byte 3 of the 32-bit
    // pixel becomes the alpha, 77.
    TBitmap b16(2, 1, pf16bit);
    WriteLE16(b16.ScanLine(0), uint16_t((31 << 11) | (63 << 5) | 1));
    TBitmap b15(1, 1, pf15bit);
    WriteLE16(b15.ScanLine(0), uint16_t((1 << 10) | (2 << 5) | 3));
    TBitmap b4(3, 1, pf4bit);
    b4.ScanLine(0)[0] = 0x9F;
    b4.ScanLine(0)[1] = 0x30;
    TBitmap b32(1, 1, pf32bit);
    b32.ScanLine(0)[3] = 77;

    TPXBitmap p;
    p.CopyFromTBitmap(&b16);
    EXPECT_EQ(p.PixelFormat(), px24RGB);
    EXPECT_EQ(p.PixelRGB(0, 0), CreateRGB(248, 252, 8));
    p.CopyFromTBitmap(&b15);
    EXPECT_EQ(p.PixelRGB(0, 0), CreateRGB(8, 16, 24));
    p.CopyFromTBitmap(&b4);
    EXPECT_EQ(p.PixelFormat(), px8p);
    EXPECT_EQ(p.PixelByte(0, 0), 9);
    EXPECT_EQ(p.PixelByte(1, 0), 15);
    EXPECT_EQ(p.PixelByte(2, 0), 3);
    EXPECT_EQ(p.PaletteColor(15), CreateRGB(255, 255, 255));
    p.CopyFromTBitmap(&b32, true);
    EXPECT_EQ(p.PixelFormat(), px24RGB);
    EXPECT_EQ(p.AlphaAt(0, 0), 77);
    EXPECT_FALSE(p.Full());
}

TEST_F(BitmapTest, SegmentsWhenNoSingleBlockCanBeHad)
{
    PXSetAllocationLimit(4096);
    TPXBitmap b;
    b.SetFileThreshold(INT64_MAX);
    // 300 bytes a row: one block of 12000 bytes is refused, four segments of 3000 are not.
    ASSERT_TRUE(b.Allocate(100, 40, px24RGB));
    EXPECT_EQ(b.Location(), pxMemory);
    EXPECT_TRUE(b.IsSegmented());
    FillPattern(b);
    EXPECT_TRUE(HasPattern(b));
    // Copying from a segmented source must give the same pixels.
    TPXBitmap copy(&b);
    EXPECT_TRUE(HasPattern(copy));

    // Nothing in memory and no fallback: the allocation fails.
    PXSetAllocationLimit(400);  // still enough for one row buffer of the file
    // With no file fallback and an unreachable threshold, there is nowhere left for the pixels.
    PXGlobalSettings().FileFallback = false;
    TPXBitmap none;
    none.SetFileThreshold(INT64_MAX);
    EXPECT_FALSE(none.Allocate(100, 40, px24RGB));
    // With the fallback the pixels go to a file.
    PXGlobalSettings().FileFallback = true;
    ASSERT_TRUE(none.Allocate(100, 40, px24RGB));
    EXPECT_EQ(none.Location(), pxFile);
    FillPattern(none);
    EXPECT_TRUE(HasPattern(none));
}

TEST_F(BitmapTest, TaggedAllocatorServesSmallBlocksFromTheHeap)
{
    // Blocks below PXSystemAllocMinimum are tagged 0. Blocks at that size, or forced, are tagged 1
    // and must arrive zeroed. Freeing nullptr is accepted.
    void* small = PXTaggedAlloc(100);
    void* large = PXTaggedAlloc(PXSystemAllocMinimum);
    void* forced = PXTaggedAlloc(100, true);
    ASSERT_TRUE(small && large && forced);
    EXPECT_EQ(PXTaggedTag(small), 0);
    EXPECT_EQ(PXTaggedTag(large), 1);
    EXPECT_EQ(PXTaggedTag(forced), 1);
    const auto* z = static_cast<const uint8_t*>(large);
    EXPECT_TRUE(std::all_of(z, z + PXSystemAllocMinimum, [](uint8_t v) { return v == 0; }));
    PXTaggedFree(small);
    PXTaggedFree(large);
    PXTaggedFree(forced);
    PXTaggedFree(nullptr);
}

TEST_F(BitmapTest, FileBufferMapsBlocks)
{
    TPXFileBuffer f;
    // A write mapping is not seen by a separate read mapping of the same block until UnmapBlock
    // writes it back. CopyTo then copies 64 bytes into g, and an impossible size fails and leaves
    // g closed.
    ASSERT_TRUE(f.CreateTempFile("", false, 64));  // memory-backed
    uint8_t* a = f.MapBlock(iaWrite, 8, 16);
    std::memset(a, 7, 8);
    uint8_t* r = f.MapBlock(iaRead, 8, 16);
    EXPECT_EQ(r[0], 0);  // not written back yet
    f.UnmapBlock(a);
    f.UnmapBlock(r);
    uint8_t back[8];
    ASSERT_TRUE(f.ReadBlock(back, 8, 16));
    EXPECT_EQ(back[7], 7);
    TPXFileBuffer g;
    ASSERT_TRUE(g.CreateTempFile("T", true, 64));
    EXPECT_TRUE(f.CopyTo(g, 64, 0));
    ASSERT_TRUE(g.ReadBlock(back, 8, 16));
    EXPECT_EQ(back[0], 7);
    EXPECT_FALSE(g.CreateTempFile("T", true, int64_t(1) << 62));  // more than the disk holds
    EXPECT_FALSE(g.IsOpen());
}

}  // namespace

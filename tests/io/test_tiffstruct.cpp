// TIFF structure: headers, IFD chains, typed values, metadata IFDs and the resolution rule.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "common/pxsettings.h"
#include "io/pxioparams.h"
#include "io/pxtiffstruct.h"
#include "io/tiff_builder.h"
#include "platform/pxstreams.h"

namespace {

// One of the four layouts the builder can write: the byte-order mark "II" or "MM", and classic
// TIFF (magic 42, 4-byte offsets, 12-byte entries) or BigTIFF (magic 43, 8-byte offsets, 20-byte
// entries).
struct Layout {
    bool LittleEndian;
    bool BigTIFF;
};
// Turns a layout into a test-name suffix, e.g. {false, true} gives "MM_BigTIFF", so each instance
// of a parameterized test reports which layout failed.
std::string LayoutName(const testing::TestParamInfo<Layout>& info)
{
    return std::string(info.param.LittleEndian ? "II" : "MM") + (info.param.BigTIFF ? "_BigTIFF" : "_Classic");
}
// Every combination of byte order and width, shared by the value tests and the chain tests so each
// behaviour is checked in all four layouts.
const Layout AllLayouts[] = {{true, false}, {false, false}, {true, true}, {false, true}};

// ---------------------------------------------------------------------------------------------
struct HeaderCase {
    const char* Name;
    std::vector<uint8_t> Bytes;
    // Whether PXReadTIFFHeader must accept the bytes; for rejected headers the expected order,
    // width and offset are not compared.
    bool Ok;
    bool LittleEndian, BigTIFF;
    // Offset of the first IFD as the header states it, e.g. 16 for the BigTIFF cases whose last
    // eight bytes hold 16.
    uint64_t FirstIFD;
};

class TiffHeader : public testing::TestWithParam<HeaderCase> {};

TEST_P(TiffHeader, ParsesOrRejects)
{
    const auto& c = GetParam();
    std::vector<uint8_t> bytes = c.Bytes;
    // The 64-byte minimum also makes "FirstIFDOutside" meaningful: its offset 64 lands exactly at
    // the end of the padded buffer, so no directory can start there.
    bytes.resize(std::max<size_t>(bytes.size(), 64), 0);  // room for the first IFD
    TPXMemoryViewStream s(bytes.data(), int64_t(bytes.size()));
    TPXTIFFHeaderInfo info;
    ASSERT_EQ(PXReadTIFFHeader(s, 0, info), c.Ok);
    if (c.Ok) {
        EXPECT_EQ(info.LittleEndian, c.LittleEndian);
        EXPECT_EQ(info.BigTIFF, c.BigTIFF);
        EXPECT_EQ(info.FirstIFD, c.FirstIFD);
    }
}

// The BigTIFF header adds an offset size at bytes 4-5 that must be 8 and two reserved bytes that
// must be 0, then an 8-byte first offset; "FirstIFDHuge" sets only the top byte of that offset to
// 0x80 in little-endian order, placing it far beyond any stream.
INSTANTIATE_TEST_SUITE_P(
    Cases, TiffHeader,
    testing::Values(HeaderCase{"ClassicLE", {'I', 'I', 42, 0, 8, 0, 0, 0}, true, true, false, 8},
                    HeaderCase{"ClassicBE", {'M', 'M', 0, 42, 0, 0, 0, 10}, true, false, false, 10},
                    HeaderCase{"BigLE", {'I', 'I', 43, 0, 8, 0, 0, 0, 16, 0, 0, 0, 0, 0, 0, 0}, true, true, true, 16},
                    HeaderCase{"BigBE", {'M', 'M', 0, 43, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 16}, true, false, true, 16},
                    HeaderCase{"MixedMark", {'I', 'M', 42, 0, 8, 0, 0, 0}, false, true, false, 0},
                    HeaderCase{"BadMagic", {'I', 'I', 41, 0, 8, 0, 0, 0}, false, true, false, 0},
                    HeaderCase{"BigOffsetSize4", {'I', 'I', 43, 0, 4, 0, 0, 0, 16, 0, 0, 0, 0, 0, 0, 0}, false, true, true, 0},
                    HeaderCase{"BigReservedSet", {'I', 'I', 43, 0, 8, 0, 1, 0, 16, 0, 0, 0, 0, 0, 0, 0}, false, true, true, 0},
                    HeaderCase{"FirstIFDZero", {'I', 'I', 42, 0, 0, 0, 0, 0}, false, true, false, 0},
                    HeaderCase{"FirstIFDOutside", {'I', 'I', 42, 0, 64, 0, 0, 0}, false, true, false, 0},
                    HeaderCase{"FirstIFDHuge", {'I', 'I', 43, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x80}, false, true, true, 0}),
    [](const auto& info) { return std::string(info.param.Name); });

// ---------------------------------------------------------------------------------------------
// The same directory written in every byte order and layout gives the same values.
class TiffValues : public testing::TestWithParam<Layout> {};

// The builder encodes each value in the chosen order and width, so identical results across the
// four instances show that the reader decodes by entry type rather than assuming one layout.
TEST_P(TiffValues, TypedLookupsAgreeAcrossLayouts)
{
    TTiffBuilder b(GetParam().LittleEndian, GetParam().BigTIFF);
    const int d = b.AddIFD();
    b.Long(d, 256, {640});
    b.Short(d, 257, {480});
    b.Short(d, 258, {8, 16, 32});  // three SHORTs: inline in BigTIFF only
    b.SShort(d, 300, {-5});
    b.SLong(d, 301, {-70000});
    b.Long8(d, 302, {0x123456789ull});
    b.Rational(d, 282, {{300, 1}});
    // Two rationals: 7/2 feeds the integer-division and real checks, and 5/0 feeds the
    // zero-denominator check.
    b.Rational(d, 283, {{7, 2}, {5, 0}});
    b.SRational(d, 303, {{-3, 2}});
    b.Float(d, 304, 1.5f);
    b.Double(d, 305, -2.25);
    b.Ascii(d, 271, "Maker Inc");
    // Nine bytes of type 7 exceed even the 8-byte BigTIFF value field, so this entry is stored out
    // of line in every layout.
    b.Bytes(d, 33723, 7, {1, 2, 3, 4, 5, 6, 7, 8, 9});
    const auto bytes = b.Build();
    TPXMemoryViewStream s(bytes.data(), int64_t(bytes.size()));

    TPXTIFFIFDReader r;
    int32_t count = 0;
    // Arguments as used throughout: no caller-parsed header, page 0, sub-index -1 for the main
    // chain, header at stream position 0; count receives the number of pages.
    ASSERT_TRUE(PXLocateTIFFPage(s, nullptr, 0, -1, 0, r, count));
    EXPECT_EQ(count, 1);
    EXPECT_EQ(r.BigTIFF(), GetParam().BigTIFF);
    EXPECT_EQ(r.ReadInteger(256, 0, -1), 640);
    EXPECT_EQ(r.ReadInteger(257, 0, -1), 480);
    EXPECT_EQ(r.ReadIntegers(258), (std::vector<int64_t>{8, 16, 32}));
    // Tag 258 holds three values, so index 3 is the first one past the count.
    EXPECT_EQ(r.ReadInteger(258, 3, -9), -9) << "index past the count takes the default";
    EXPECT_EQ(r.ReadInteger(300, 0, 0), -5);
    EXPECT_EQ(r.ReadInteger(301, 0, 0), -70000);
    EXPECT_EQ(r.ReadInteger(302, 0, 0), 0x123456789ll);
    EXPECT_EQ(r.ReadInteger(282, 0, 0), 300);
    // 7/2 is 3.5 and the integer read truncates it to 3.
    EXPECT_EQ(r.ReadInteger(283, 0, 0), 3) << "rational as integer: numerator div denominator";
    EXPECT_DOUBLE_EQ(r.ReadReal(283, 0, 0), 3.5);
    EXPECT_DOUBLE_EQ(r.ReadReal(283, 1, 0), 5.0) << "a zero denominator counts as 1";
    EXPECT_DOUBLE_EQ(r.ReadReal(303, 0, 0), -1.5);
    EXPECT_DOUBLE_EQ(r.ReadReal(304, 0, 0), 1.5);
    EXPECT_DOUBLE_EQ(r.ReadReal(305, 0, 0), -2.25);
    // -2.25 becomes -2, so the conversion truncates toward zero rather than flooring to -3.
    EXPECT_EQ(r.ReadInteger(305, 0, 0), -2);
    EXPECT_EQ(r.ReadString(271), "Maker Inc");
    EXPECT_EQ(r.ReadBytes(33723), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
    EXPECT_EQ(r.ValueType(283), ttRational);
    EXPECT_EQ(r.ValueCount(283), 2u);
    // FindTag reports an absent tag as -1, and ReadInteger then falls back to its default
    // argument.
    EXPECT_EQ(r.FindTag(999), -1);
    EXPECT_EQ(r.ReadInteger(999, 0, 42), 42);
    EXPECT_EQ(r.ReadString(256), "") << "a number is no text";
}

// Runs the value test once for each entry of AllLayouts.
INSTANTIATE_TEST_SUITE_P(Layouts, TiffValues, testing::ValuesIn(AllLayouts), LayoutName);

// ---------------------------------------------------------------------------------------------
// Entries whose data cannot be where they say behave as absent; the others still read.
TEST(TiffEntries, DamagedEntriesAreTreatedAsMissing)
{
    // Default builder arguments: little-endian classic TIFF.
    TTiffBuilder b;
    const int d = b.AddIFD();
    b.Long(d, 256, {10});
    b.Raw(d, 273, 4, 0xFFFFFFFFu, 8);     // 16 GiB of offsets in a tiny file
    // Four LONGs are 16 bytes, too big for the 4-byte field, so the field is read as an offset
    // near 4 GiB.
    b.Raw(d, 279, 4, 4, 0xFFFFFFF0u);     // data far beyond the end
    // 99 is not a defined TIFF type, so the reader cannot know the size of its values.
    b.Raw(d, 280, 99, 1, 7);              // unknown type
    // Type 5 (RATIONAL) needs 8 bytes, so the field is an offset, and 0x7FFFFFFF lies outside this
    // small file.
    b.Raw(d, 281, 5, 1, 0x7FFFFFFF);      // a rational outside the file
    const auto bytes = b.Build();
    TPXMemoryViewStream s(bytes.data(), int64_t(bytes.size()));
    TPXTIFFIFDReader r;
    int32_t count = 0;
    ASSERT_TRUE(PXLocateTIFFPage(s, nullptr, 0, -1, 0, r, count));
    // The entry count still includes all five entries; only lookups treat the damaged ones as
    // absent.
    EXPECT_EQ(r.EntryCount(), 5);
    // Each damaged tag is tried through the presence check and the integer, byte and integer-list
    // reads.
    for (uint16_t tag : {273, 279, 280, 281}) {
        EXPECT_FALSE(r.HasTag(tag)) << tag;
        EXPECT_EQ(r.ReadInteger(tag, 0, -1), -1) << tag;
        EXPECT_TRUE(r.ReadBytes(tag).empty()) << tag;
        EXPECT_TRUE(r.ReadIntegers(tag).empty()) << tag;
    }
    // A good entry next to damaged ones in the same directory still reads normally.
    EXPECT_EQ(r.ReadInteger(256, 0, -1), 10);
}

TEST(TiffEntries, DirectoryCutShortKeepsItsWholeEntries)
{
    TTiffBuilder b;
    const int d = b.AddIFD();
    for (uint16_t t = 256; t < 266; ++t)
        b.Short(d, t, {uint16_t(t - 200)});
    auto bytes = b.Build();
    // Classic layout: 8-byte header, 2-byte count and 12-byte entries, so 8 + 2 + 36 + 5 = 51
    // bytes keep three whole entries and cut off the rest together with the next-IFD link.
    bytes.resize(8 + 2 + 3 * 12 + 5);  // three whole entries and part of the fourth
    TPXMemoryViewStream s(bytes.data(), int64_t(bytes.size()));
    TPXTIFFIFDReader r;
    int32_t count = 0;
    ASSERT_TRUE(PXLocateTIFFPage(s, nullptr, 0, -1, 0, r, count));
    // The directory declares ten entries, but only the three that fit completely in the stream are
    // kept.
    EXPECT_EQ(r.EntryCount(), 3);
    EXPECT_EQ(r.ReadInteger(258, 0, -1), 58);
    // The next-IFD link lies beyond the cut, so it reads as 0 and the chain ends.
    EXPECT_EQ(r.NextIFD(), 0u);
}

// ---------------------------------------------------------------------------------------------
// A chain of pages: counting, choosing a page, loops, empty directories and dead ends.
struct ChainCase {
    const char* Name;
    std::vector<int> Entries;   // entries per IFD (0 = an empty directory)
    std::vector<int> Next;      // next link per IFD (see TTiffBuilder::IFD::Next)
    int32_t Count;              // expected number of pages
    // Has exactly Count elements in every case below, one per reachable page.
    std::vector<int> PageIFD;   // the IFD that each page index selects
};

// Every chain case runs in each of the four layouts.
class TiffChain : public testing::TestWithParam<std::tuple<ChainCase, Layout>> {};

TEST_P(TiffChain, WalksAndStops)
{
    const auto& [c, layout] = GetParam();
    TTiffBuilder b(layout.LittleEndian, layout.BigTIFF);
    for (size_t i = 0; i < c.Entries.size(); ++i) {
        const int d = b.AddIFD();
        for (int e = 0; e < c.Entries[i]; ++e)
            b.Long(d, uint16_t(256 + e), {uint32_t(i * 100 + e)});
        // Replaces the builder's default link (the following IFD) with the case's link.
        b.At(d).Next = c.Next[i];
    }
    const auto bytes = b.Build();
    TPXMemoryViewStream s(bytes.data(), int64_t(bytes.size()));
    for (size_t page = 0; page < c.PageIFD.size(); ++page) {
        TPXTIFFIFDReader r;
        // Starts at -1 so a count the call never writes cannot match the expected value by
        // accident.
        int32_t count = -1;
        ASSERT_TRUE(PXLocateTIFFPage(s, nullptr, int32_t(page), -1, 0, r, count)) << "page " << page;
        EXPECT_EQ(count, c.Count);
        EXPECT_EQ(r.ReadInteger(256, 0, -1), c.PageIFD[page] * 100) << "page " << page;
        // The reader's offset is relative to the header, the same reference the builder's OffsetOf
        // uses.
        EXPECT_EQ(r.IFDOffset(), b.OffsetOf(c.PageIFD[page]));
    }
    TPXTIFFIFDReader r;
    int32_t count = -1;
    // Asking for page index Count fails, yet count is still filled in and the reader stays
    // unloaded.
    EXPECT_FALSE(PXLocateTIFFPage(s, nullptr, c.Count, -1, 0, r, count)) << "no page past the last";
    EXPECT_EQ(count, c.Count);
    EXPECT_FALSE(r.Loaded());
}

// In the loop cases the walk stops when it reaches a directory it has already seen; empty
// directories are passed over and not counted, so in "EmptyDirectoriesInALoop" IFD0 and IFD1 point
// at each other, IFD2 is never reached and there are no pages at all.
const ChainCase ChainCases[] = {
    {"Straight", {2, 1, 3}, {-2, -2, -1}, 3, {0, 1, 2}},
    {"LoopBackToFirst", {1, 2, 1}, {-2, -2, 0}, 3, {0, 1, 2}},
    {"LoopToItself", {1, 1}, {-2, 1}, 2, {0, 1}},
    {"EmptyDirectorySkipped", {1, 0, 2}, {-2, -2, -1}, 2, {0, 2}},
    {"EmptyDirectoryFirst", {0, 3}, {-2, -1}, 1, {1}},
    {"EmptyDirectoryPointingAtItself", {1, 0}, {-2, 1}, 1, {0}},
    {"EmptyDirectoriesInALoop", {0, 0, 1}, {1, 0, -1}, 0, {}},
};

// Names instances like "Straight_MM_Big"; the classic layout adds no suffix.
INSTANTIATE_TEST_SUITE_P(Cases, TiffChain, testing::Combine(testing::ValuesIn(ChainCases), testing::ValuesIn(AllLayouts)),
                         [](const auto& info) {
                             const Layout l = std::get<1>(info.param);
                             return std::string(std::get<0>(info.param).Name) + (l.LittleEndian ? "_II" : "_MM") +
                                    (l.BigTIFF ? "_Big" : "");
                         });

// Offsets 4 and 7 point inside the 8-byte classic header, while 100000 and 0xFFFFFFFF point beyond
// the data; in every case the single page is still found and counted.
TEST(TiffChainEnds, NextOffsetsOutsideTheDataEndTheChain)
{
    for (uint64_t next : {uint64_t(4), uint64_t(7), uint64_t(100000), uint64_t(0xFFFFFFFF)}) {
        TTiffBuilder b;
        const int d = b.AddIFD();
        b.Long(d, 256, {1});
        // -3 makes the builder write NextRaw verbatim as the next-IFD link.
        b.At(d).Next = -3;
        b.At(d).NextRaw = next;
        const auto bytes = b.Build();
        TPXMemoryViewStream s(bytes.data(), int64_t(bytes.size()));
        TPXTIFFIFDReader r;
        int32_t count = 0;
        EXPECT_TRUE(PXLocateTIFFPage(s, nullptr, 0, -1, 0, r, count)) << next;
        EXPECT_EQ(count, 1) << next;
    }
}

TEST(TiffChainEnds, EmbeddedStructureUsesItsBase)
{
    // Big-endian classic layout.
    TTiffBuilder b(false);
    const int d0 = b.AddIFD();
    b.Short(d0, 256, {11});
    const int d1 = b.AddIFD();
    b.Short(d1, 256, {22});
    // 37 filler bytes come before the header, while offsets inside the structure stay relative to
    // the header.
    b.SetPrefix(std::vector<uint8_t>(37, 0xEE));
    const auto bytes = b.Build();
    TPXMemoryViewStream s(bytes.data(), int64_t(bytes.size()));
    TPXTIFFIFDReader r;
    int32_t count = 0;
    // Base 37 locates the header after the filler; page 1 is the second IFD, whose tag 256 holds
    // 22.
    ASSERT_TRUE(PXLocateTIFFPage(s, nullptr, 1, -1, 37, r, count));
    EXPECT_EQ(count, 2);
    EXPECT_EQ(r.ReadInteger(256, 0, 0), 22);
    // At base 0 the stream starts with the 0xEE filler, which is no byte-order mark, so locating
    // fails.
    EXPECT_FALSE(PXLocateTIFFPage(s, nullptr, 0, -1, 0, r, count)) << "no header at position 0";

    // A header parsed by the caller stands in for reading one.
    TPXTIFFHeaderInfo info{false, false, b.OffsetOf(1)};
    // The supplied header names the second directory as the first IFD, so page 0 now resolves to
    // the directory holding 22.
    ASSERT_TRUE(PXLocateTIFFPage(s, &info, 0, -1, 37, r, count));
    EXPECT_EQ(r.ReadInteger(256, 0, 0), 22);
}

TEST(TiffSubIFD, SubIndexSelectsAChildDirectory)
{
    // One page and two children; every Next is -1, so the children are reachable only through tag
    // 330 and are not pages.
    TTiffBuilder b;
    const int page = b.AddIFD();
    const int sub0 = b.AddIFD();
    const int sub1 = b.AddIFD();
    b.Short(page, 256, {1000});
    b.Short(sub0, 256, {500});
    b.Short(sub1, 256, {250});
    b.At(page).Next = -1;
    b.At(sub0).Next = -1;
    b.At(sub1).Next = -1;
    // Tag 330 lists both children (two LONG offsets, stored out of line).
    const auto offsets = std::vector<uint32_t>{uint32_t(0), uint32_t(0)};
    // Two LONGs (8 bytes) do not fit the 4-byte field, so the builder stores them just after the
    // page's directory; the zeros are patched below.
    b.Long(page, 330, offsets);
    auto bytes = b.Build();
    // Patch the offsets now that the layout is known: the data follows the page's directory.
    const uint64_t dataAt = 8 + 2 + 2 * 12 + 4;
    for (int i = 0; i < 2; ++i) {
        // Writes the offsets of IFD1 and IFD2 little-endian into bytes 38 to 45, matching the
        // builder's default byte order.
        const uint64_t o = b.OffsetOf(i + 1);
        for (int k = 0; k < 4; ++k)
            bytes[dataAt + 4 * i + k] = uint8_t(o >> (8 * k));
    }
    TPXMemoryViewStream s(bytes.data(), int64_t(bytes.size()));
    TPXTIFFIFDReader r;
    int32_t count = 0;
    ASSERT_TRUE(PXLocateTIFFPage(s, nullptr, 0, -1, 0, r, count));
    EXPECT_EQ(r.ReadInteger(256, 0, 0), 1000);
    // A sub-index selects a child from tag 330: 1 gives the second child (250), 0 the first (500),
    // and 2 is past the list.
    ASSERT_TRUE(PXLocateTIFFPage(s, nullptr, 0, 1, 0, r, count));
    EXPECT_EQ(r.ReadInteger(256, 0, 0), 250);
    ASSERT_TRUE(PXLocateTIFFPage(s, nullptr, 0, 0, 0, r, count));
    EXPECT_EQ(r.ReadInteger(256, 0, 0), 500);
    EXPECT_FALSE(PXLocateTIFFPage(s, nullptr, 0, 2, 0, r, count)) << "no third child";
}

// ---------------------------------------------------------------------------------------------
struct ResolutionCase {
    const char* Name;
    // The rational written to tag 282, XResolution.
    std::pair<uint32_t, uint32_t> X;  // {0, 0}: tag absent
    // The value of tag 296, ResolutionUnit: 2 inches, 3 centimetres.
    int Unit;                         // 0: tag absent
    int32_t DpiX;
    // Expected XResolution in dots per inch before rounding to DpiX.
    double ExactX;
};

class TiffResolution : public testing::TestWithParam<ResolutionCase> {};

TEST_P(TiffResolution, FollowsTheUnitAndFallsBack)
{
    const auto& c = GetParam();
    // Resets the global settings so values left by other tests cannot change the outcome.
    PXGlobalSettings().ResetToDefaults();
    TTiffBuilder b;
    const int d = b.AddIFD();
    b.Short(d, 256, {1});
    if (c.X.second || c.X.first)
        b.Rational(d, 282, {c.X});
    // YResolution is always 72/1, so DpiY is 72, or 72 px/cm × 2.54 = 182.88, rounded to 183, when
    // the unit is centimetres.
    b.Rational(d, 283, {{72, 1}});
    if (c.Unit)
        b.Short(d, 296, {uint16_t(c.Unit)});
    const auto bytes = b.Build();
    TPXMemoryViewStream s(bytes.data(), int64_t(bytes.size()));
    TPXTIFFIFDReader r;
    int32_t count = 0;
    ASSERT_TRUE(PXLocateTIFFPage(s, nullptr, 0, -1, 0, r, count));
    TIOParams params;
    // Converts the page's resolution tags into the DPI fields and the EXIF resolution of the
    // parameter record.
    PXApplyTIFFResolution(r, params);
    EXPECT_EQ(params.DpiX, c.DpiX);
    EXPECT_NEAR(params.Exif.XResolution, c.ExactX, 1e-9);
    EXPECT_EQ(params.DpiY, c.Unit == 3 ? 183 : 72);
}

// Worked values: 11811/100 = 118.11 px/cm × 2.54 = 299.9994 dpi, rounded to 300; 1/10 = 0.1 dpi
// rounds to 0 and so falls back to 300; 200/0 reads as 200.
INSTANTIATE_TEST_SUITE_P(
    Cases, TiffResolution,
    testing::Values(ResolutionCase{"Centimetres118_11", {11811, 100}, 3, 300, 299.9994},
                    ResolutionCase{"Inches", {150, 1}, 2, 150, 150.0},
                    ResolutionCase{"NoUnitMeansInches", {96, 1}, 0, 96, 96.0},
                    ResolutionCase{"UnitNoneMeansInches", {96, 1}, 1, 96, 96.0},
                    ResolutionCase{"MissingTakesDefault", {0, 0}, 2, 300, 300.0},
                    ResolutionCase{"RoundsToZeroTakesDefault", {1, 10}, 2, 300, 300.0},
                    ResolutionCase{"ZeroDenominatorCountsAsOne", {200, 0}, 2, 200, 200.0}),
    [](const auto& info) { return std::string(info.param.Name); });

// ---------------------------------------------------------------------------------------------
// A page with EXIF, GPS and interoperability IFDs and the main IFD's metadata tags.
std::vector<uint8_t> MetadataFile(bool littleEndian, const std::vector<uint8_t>& userComment)
{
    // Four IFDs, each with next link 0, so only the main one is a page; the EXIF and GPS IFDs hang
    // off main through tags 34665 and 34853, and the interoperability IFD hangs off EXIF through
    // 40965.
    TTiffBuilder b(littleEndian);
    const int main = b.AddIFD();
    const int exif = b.AddIFD();
    const int gps = b.AddIFD();
    const int interop = b.AddIFD();
    b.At(main).Next = -1;
    b.At(exif).Next = -1;
    b.At(gps).Next = -1;
    b.At(interop).Next = -1;
    b.Short(main, 256, {4});
    b.Short(main, 257, {4});
    b.Ascii(main, 270, "A description");
    b.Ascii(main, 271, "Make");
    b.Ascii(main, 272, "Model X");
    b.Short(main, 274, {6});
    b.Ascii(main, 305, "Writer 1.0");
    b.Ascii(main, 306, "2024:01:02 03:04:05");
    // White point 3127/10000 = 0.3127 and 3290/10000 = 0.329.
    b.Rational(main, 318, {{3127, 10000}, {3290, 10000}});
    b.Short(main, 531, {2});
    b.Short(main, 18246, {4});
    // "Tiel" as UTF-16LE, as the XP tags always store it.
    b.Bytes(main, 40091, 1, {'T', 0, 'i', 0, 'e', 0, 'l', 0, 0, 0});
    // 200 bytes under tag 34675, the ICC profile tag, expected back unchanged as the input
    // profile.
    b.Bytes(main, 34675, 7, std::vector<uint8_t>(200, 0x42));
    b.Bytes(main, 700, 1, {'<', 'x', '/', '>'});
    // An IPTC dataset: marker 0x1C, record 2, dataset 120, 2-byte length 5, then "hello".
    b.Bytes(main, 33723, 7, {0x1C, 2, 120, 0, 5, 'h', 'e', 'l', 'l', 'o'});
    b.Pointer(main, 34665, exif);
    b.Pointer(main, 34853, gps);
    // 1/250 gives an exposure time of 0.004.
    b.Rational(exif, 33434, {{1, 250}});
    b.Rational(exif, 33437, {{28, 10}});
    b.Short(exif, 34855, {200, 400});
    b.Bytes(exif, 36864, 7, {'0', '2', '3', '0'});
    b.Ascii(exif, 36867, "2024:01:02 03:04:05");
    b.SRational(exif, 37380, {{-2, 3}});
    b.Short(exif, 37385, {16});
    b.Bytes(exif, 37510, 7, userComment);
    b.Bytes(exif, 37500, 7, {9, 8, 7, 6, 5});
    b.Short(exif, 41492, {10, 20});
    b.Ascii(exif, 42036, "Lens 50mm");
    b.Pointer(exif, 40965, interop);
    b.Bytes(gps, 0, 1, {2, 3, 0, 0});
    b.Ascii(gps, 1, "N");
    // Latitude 51°, 30', 2625/100 = 26.25".
    b.Rational(gps, 2, {{51, 1}, {30, 1}, {2625, 100}});
    b.Short(gps, 5, {1});
    b.Rational(gps, 6, {{1234, 10}});
    b.Ascii(gps, 29, "2024:01:02");
    b.Ascii(interop, 1, "R98");
    b.Bytes(interop, 2, 7, {'0', '1', '0', '0'});
    return b.Build();
}

// Builds an EXIF user-comment value: the code fills the front of an 8-byte zeroed head without its
// terminator, and the body follows at byte 8.
std::vector<uint8_t> Comment(const char* code, std::vector<uint8_t> body)
{
    // Sized at once: growing the 8-byte head with insert draws a false array-bounds warning from
    // gcc 12 at -O3.
    std::vector<uint8_t> c(8 + body.size(), 0);
    std::memcpy(c.data(), code, std::strlen(code));
    std::copy(body.begin(), body.end(), c.begin() + 8);
    return c;
}

class TiffMetadata : public testing::TestWithParam<bool> {};

TEST_P(TiffMetadata, FillsTheParameterRecord)
{
    const bool le = GetParam();
    // "Größe" in UTF-16, in the file's byte order.
    std::vector<uint8_t> body;
    // Each UTF-16 unit is split into two bytes in the file's order, e.g. ö (0x00F6) becomes F6 00
    // little-endian and 00 F6 big-endian.
    for (char16_t c : std::u16string(u"Gr\u00F6\u00DFe")) {
        body.push_back(uint8_t(le ? c : c >> 8));
        body.push_back(uint8_t(le ? c >> 8 : c));
    }
    const auto bytes = MetadataFile(le, Comment("UNICODE", body));
    TPXMemoryViewStream s(bytes.data(), int64_t(bytes.size()));
    TPXTIFFPageIFDs ifds;
    int32_t count = 0;
    ASSERT_TRUE(PXLocateTIFFPage(s, nullptr, 0, -1, 0, ifds.Main, count));
    EXPECT_EQ(count, 1) << "the metadata IFDs are not pages";
    // Follows the EXIF and GPS pointers of the located main IFD, and the interoperability pointer
    // inside EXIF, into the other three readers.
    PXLoadTIFFMetadataIFDs(ifds);
    ASSERT_TRUE(ifds.Exif.Loaded());
    ASSERT_TRUE(ifds.GPS.Loaded());
    ASSERT_TRUE(ifds.Interop.Loaded());

    TIOParams p;
    PXReadTIFFMetadata(ifds, p);
    const auto& e = p.Exif;
    EXPECT_TRUE(p.ExifHasData);
    EXPECT_EQ(p.TiffImageDescription, "A description");
    EXPECT_EQ(e.ImageDescription, "A description");
    EXPECT_EQ(e.Make, "Make");
    EXPECT_EQ(e.Model, "Model X");
    EXPECT_EQ(e.Orientation, 6);
    EXPECT_EQ(e.Software, "Writer 1.0");
    EXPECT_EQ(e.DateTime, "2024:01:02 03:04:05");
    EXPECT_DOUBLE_EQ(e.WhitePoint[0], 0.3127);
    EXPECT_DOUBLE_EQ(e.WhitePoint[1], 0.329);
    // No chromaticities tag is written, so the first value keeps its default of -1.
    EXPECT_EQ(e.PrimaryChromaticities[0], -1) << "absent tags keep their defaults";
    EXPECT_EQ(e.YCbCrPositioning, 2);
    EXPECT_EQ(e.Rating, 4);
    EXPECT_EQ(e.XPTitle, "Tiel");
    EXPECT_EQ(p.InputICCProfile.Raw, std::vector<uint8_t>(200, 0x42));
    EXPECT_EQ(p.XMP(), "<x/>");
    EXPECT_EQ(p.IPTC.StringItem(2, 120), "hello");
    EXPECT_DOUBLE_EQ(e.ExposureTime, 0.004);
    EXPECT_DOUBLE_EQ(e.FNumber, 2.8);
    EXPECT_EQ(e.ISOSpeedRatings[0], 200);
    EXPECT_EQ(e.ISOSpeedRatings[1], 400);
    EXPECT_EQ(e.ExifVersion, "0230");
    EXPECT_DOUBLE_EQ(e.ExposureBiasValue, -2.0 / 3.0);
    EXPECT_EQ(e.Flash, 16);
    EXPECT_EQ(e.UserCommentCode, "UNICODE");
    // The UTF-16 comment comes back as UTF-8 (ö and ß as two bytes each).
    EXPECT_EQ(e.UserComment, "Gr\xC3\xB6\xC3\x9F" "e");
    EXPECT_EQ(e.MakerNote, (std::vector<uint8_t>{9, 8, 7, 6, 5}));
    // The maker note keeps the file's byte order as a flag, since its bytes are copied unchanged.
    EXPECT_EQ(e.MakerNoteLittleEndian, le);
    EXPECT_EQ(e.SubjectLocation[1], 20);
    EXPECT_EQ(e.LensModel, "Lens 50mm");
    EXPECT_EQ(e.InteropIndex, "R98");
    EXPECT_EQ(e.InteropVersion, "0100");
    EXPECT_TRUE(e.HasGPS);
    EXPECT_EQ(e.GPSVersionID[0], 2);
    EXPECT_EQ(e.GPSVersionID[1], 3);
    EXPECT_EQ(e.GPSLatitudeRef, "N");
    EXPECT_DOUBLE_EQ(e.GPSLatitude[2], 26.25);
    EXPECT_EQ(e.GPSAltitudeRef, 1);
    EXPECT_DOUBLE_EQ(e.GPSAltitude, 123.4);
    EXPECT_EQ(e.GPSDateStamp, "2024:01:02");
}

INSTANTIATE_TEST_SUITE_P(ByteOrders, TiffMetadata, testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "II" : "MM"); });

TEST(TiffMetadataFlags, IPTCAndXMPFollowTheReadMetadataFlag)
{
    // An ASCII comment whose two trailing zero bytes are expected to be dropped.
    const auto bytes = MetadataFile(true, Comment("ASCII", {'h', 'i', 0, 0}));
    TPXMemoryViewStream s(bytes.data(), int64_t(bytes.size()));
    TPXTIFFPageIFDs ifds;
    int32_t count = 0;
    ASSERT_TRUE(PXLocateTIFFPage(s, nullptr, 0, -1, 0, ifds.Main, count));
    PXLoadTIFFMetadataIFDs(ifds);
    TIOParams p;
    // Turning this flag off suppresses XMP and IPTC only.
    p.ReadMetadata = false;
    PXReadTIFFMetadata(ifds, p);
    EXPECT_EQ(p.XMP(), "");
    EXPECT_EQ(p.IPTC.Count(), 0);
    EXPECT_EQ(p.Exif.UserCommentCode, "ASCII");
    EXPECT_EQ(p.Exif.UserComment, "hi");
    EXPECT_EQ(p.Exif.Make, "Make") << "the other metadata is read regardless";
}

TEST(TiffMetadataFlags, PageWithoutExifLeavesTheFlagOff)
{
    TTiffBuilder b;
    const int d = b.AddIFD();
    b.Short(d, 256, {1});
    // Type 4, count 1: an EXIF pointer whose offset lies far beyond the end of the file.
    b.Raw(d, 34665, 4, 1, 0xFFFFFF00u);  // a pointer to nowhere
    const auto bytes = b.Build();
    TPXMemoryViewStream s(bytes.data(), int64_t(bytes.size()));
    TPXTIFFPageIFDs ifds;
    int32_t count = 0;
    ASSERT_TRUE(PXLocateTIFFPage(s, nullptr, 0, -1, 0, ifds.Main, count));
    PXLoadTIFFMetadataIFDs(ifds);
    TIOParams p;
    PXReadTIFFMetadata(ifds, p);
    EXPECT_FALSE(ifds.Exif.Loaded());
    EXPECT_FALSE(p.ExifHasData);
    // Orientation keeps its default of 1 when no EXIF data loads.
    EXPECT_EQ(p.Exif.Orientation, 1);
}

// EXIF mode: the structure sits after other data; every offset is relative to its header.
TEST(TiffExifBlock, ReadsAnEmbeddedBlockWithItsThumbnail)
{
    // A big-endian structure preceded by the 6-byte "Exif\0\0" prefix, with two pages (IFD0 and
    // the thumbnail IFD1) and EXIF and GPS IFDs reached by pointer.
    TTiffBuilder b(false);
    const int ifd0 = b.AddIFD();
    const int ifd1 = b.AddIFD();
    const int exif = b.AddIFD();
    const int gps = b.AddIFD();
    b.At(ifd1).Next = -1;
    b.At(exif).Next = -1;
    b.At(gps).Next = -1;
    b.Short(ifd0, 274, {8});
    b.Rational(ifd0, 282, {{72, 1}});
    b.Rational(ifd0, 283, {{72, 1}});
    b.Short(ifd0, 296, {2});
    b.Pointer(ifd0, 34665, exif);
    b.Pointer(ifd0, 34853, gps);
    b.Ascii(gps, 1, "S");
    b.Bytes(exif, 37510, 7, Comment("UNICODE", {0, 'O', 0, 'K'}));
    const std::vector<uint8_t> thumb = {0xFF, 0xD8, 0xFF, 0xD9};
    // Tag 513 is the thumbnail offset, left as 0 and patched once the built size is known; tag 514
    // is its length.
    b.Long(ifd1, 513, {0});
    b.Long(ifd1, 514, {uint32_t(thumb.size())});
    const std::vector<uint8_t> prefix = {'E', 'x', 'i', 'f', 0, 0};
    b.SetPrefix(prefix);
    auto bytes = b.Build();
    // The thumbnail is appended right after the built structure, so its offset relative to the
    // header is the built size minus the prefix.
    const uint64_t thumbAt = bytes.size() - prefix.size();
    bytes.insert(bytes.end(), thumb.begin(), thumb.end());
    // Point tag 513 (first entry of IFD1, value field at +8) at the thumbnail.
    const size_t field = prefix.size() + b.OffsetOf(ifd1) + 2 + 8;
    for (int k = 0; k < 4; ++k)
        bytes[field + k] = uint8_t(thumbAt >> (8 * (3 - k)));

    TMemoryStream s(bytes.data(), int64_t(bytes.size()));
    // Position 6 is just past the prefix, where the TIFF header begins; the block is read from the
    // stream's current position.
    s.SetPosition(6);
    TIOParams p;
    TPXTIFFResolution res;
    ASSERT_TRUE(PXReadEXIFBlock(s, p, &res));
    EXPECT_TRUE(p.ExifHasData);
    EXPECT_EQ(p.Exif.Orientation, 8);
    EXPECT_EQ(res.DpiX, 72);
    EXPECT_DOUBLE_EQ(p.Exif.XResolution, 72.0);
    EXPECT_EQ(p.Exif.UserComment, "OK");
    EXPECT_EQ(p.Exif.GPSLatitudeRef, "S");
    EXPECT_EQ(p.Exif.Thumbnail, thumb);

    // Only the first 20 bytes, starting at the prefix, where no byte-order mark is found.
    TMemoryStream junk(bytes.data(), 20);
    EXPECT_FALSE(PXReadEXIFBlock(junk, p)) << "no structure at position 0";
}

}  // namespace

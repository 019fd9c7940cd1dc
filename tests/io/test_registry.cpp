// Format registry: built-in entries, extension lookups, content detection, file detection modes
// and the dialog filters.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>

#include "common/pxsettings.h"
#include "io/pxformatio.h"
#include "io/pxformatreg.h"
#include "io/pxioparams.h"
#include "io/tiff_builder.h"
#include "platform/pxstreams.h"

namespace fs = std::filesystem;

namespace {

// The formats this library implements in its format units.
const int32_t OwnFormats[] = {1, 2, 3, 4, 5, 8, 11, 12, 19};

// No-op reader with the load handler's signature. A format counts as readable only when its load
// handler is set, so filling this in makes the registry keep the format's read ability whatever
// format units are linked.
void DummyLoad(TStream&, TPXBitmap&, TIOParams&, TProgressRecord&, bool) {}
// No-op writer with the save handler's signature. It fills a missing save handler so that save
// filters and the write ability of an entry do not depend on which writers exist in this build.
void DummySave(TStream&, TPXBitmap&, TIOParams&, TProgressRecord&) {}

// Gives every own format a reader and a writer for the test (keeping the real ones where they
// exist), so that expectations do not depend on which format units are linked; restores after.
class RegistryTest : public testing::Test {
protected:
    // Order matters here. Settings are reset first, then each own format's handlers are recorded
    // and completed, and only then is the registry rebuilt. Entries are built from the handlers
    // current at registration, so rebuilding before setting them would leave stale abilities.
    void SetUp() override
    {
        // Global settings feed the lookups, for example the platform-codec extension list that
        // FileTypeFromExtension checks first, so each test starts from the defaults.
        PXGlobalSettings().ResetToDefaults();
        for (int32_t id : OwnFormats) {
            const TPXFormatHandlers* h = PXGetFormatHandlers(id);
            // nullopt marks a format that had no handlers at all. TearDown can then set it back to
            // an empty handler pair instead of to the dummies.
            saved_[id] = h ? std::optional<TPXFormatHandlers>(*h) : std::nullopt;
            // Real handlers are copied and kept. Only the empty slots get a dummy, so a format
            // with a real reader but no writer ends up with both.
            TPXFormatHandlers both = h ? *h : TPXFormatHandlers{};
            if (!both.Load)
                both.Load = DummyLoad;
            if (!both.Save)
                both.Save = DummySave;
            PXSetFormatHandlers(id, both);
        }
        // This rebuilds the built-in entries from the handlers set just above. Without it,
        // FindFormatById would still show the abilities from before SetUp.
        RegisterBuiltInFormats();
    }
    // This undoes SetUp and any SetHandlers calls in reverse. Handlers are restored first, then
    // plug-ins registered by a test are dropped, and then the built-ins are registered again, so
    // the next test sees the registry the original handlers produce.
    void TearDown() override
    {
        for (const auto& [id, h] : saved_)
            PXSetFormatHandlers(id, h ? *h : TPXFormatHandlers{});
        UnregisterPlugInFormats();
        RegisterBuiltInFormats();
        PXGlobalSettings().ResetToDefaults();
    }
    // Replaces both handlers of one format and re-registers at once. For example, (2, true, false)
    // leaves GIF readable but not writable. With both false the format is dropped from the
    // registry altogether.
    static void SetHandlers(int32_t id, bool load, bool save)
    {
        PXSetFormatHandlers(id, TPXFormatHandlers{load ? DummyLoad : nullptr, save ? DummySave : nullptr});
        RegisterBuiltInFormats();
    }

    // Handlers as found before SetUp, keyed by format id, with one entry for each id in
    // OwnFormats.
    std::map<int32_t, std::optional<TPXFormatHandlers>> saved_;
};

// Per-process scratch directory. The static lambda creates it on the first call only, and the
// process id in the name keeps test processes running side by side from sharing files.
std::string TempDir()
{
    static const fs::path dir = [] {
        fs::path d = fs::temp_directory_path() / ("rastrum-registry-" + std::to_string(::getpid()));
        fs::create_directories(d);
        return d;
    }();
    return dir.string();
}

// Writes bytes to a file in the scratch directory, replacing any earlier file of that name. The
// temporary stream is closed at the end of the statement, so the data is on disk before the path
// is returned.
std::string WriteTemp(const std::string& name, const std::vector<uint8_t>& bytes)
{
    const std::string path = TempDir() + "/" + name;
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return path;
}

// Copies the characters without a terminator. Callers who need an embedded zero byte pass a
// std::string built with an explicit length.
std::vector<uint8_t> Bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// a is taken by value, so the result is a's bytes followed by b's without changing the caller's
// vector.
std::vector<uint8_t> Concat(std::vector<uint8_t> a, const std::vector<uint8_t>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// size zero bytes with the given bytes placed at their offsets. Made at full size at once: growing
// a short vector with resize or insert draws a false array-bounds warning from gcc 12 at -O3.
struct PlacedBytes {
    // Byte index at which Bytes is copied. Offset plus the length of Bytes must not exceed the
    // size given to Placed.
    size_t Offset;
    std::vector<uint8_t> Bytes;
};
// For example, Placed(60, {{0, {four bytes}}, {22, {six bytes}}}) gives 60 bytes where bytes 0 to
// 3 and 22 to 27 are set and all others are zero. Later parts overwrite earlier ones where they
// overlap.
std::vector<uint8_t> Placed(size_t size, const std::vector<PlacedBytes>& parts)
{
    std::vector<uint8_t> b(size, 0);
    for (const auto& p : parts)
        std::copy(p.Bytes.begin(), p.Bytes.end(), b.begin() + std::ptrdiff_t(p.Offset));
    return b;
}

// ---------------------------------------------------------------------------------------------
// Small files of each kind.
std::vector<uint8_t> MinimalBMP()
{
    // A 14-byte file header plus a 40-byte info header give the pixel data offset of 54 in byte
    // 10. Byte 2 is the low byte of the 62-byte file size, and byte 14 is the info header's size.
    std::vector<uint8_t> b(62, 0);
    b[0] = 'B';
    b[1] = 'M';
    b[2] = 62;
    b[10] = 54;
    b[14] = 40;
    return b;
}

// Start-of-image marker, a 16-byte APP0 segment with the JFIF identifier, then the end-of-image
// marker, with no image data between them.
std::vector<uint8_t> MinimalJPEG() { return {0xFF, 0xD8, 0xFF, 0xE0, 0, 16, 'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0, 0xFF, 0xD9}; }

// A single directory with tags 256, 257 and 258, which are width 2, height 2 and 8 bits per
// sample. This is the least content detection accepts as a TIFF here.
std::vector<uint8_t> MinimalTIFF()
{
    TTiffBuilder b;
    const int d = b.AddIFD();
    b.Short(d, 256, {2});
    b.Short(d, 257, {2});
    b.Short(d, 258, {8});
    return b.Build();
}

// A 6-byte header carries reserved, type and count, and each 16-byte entry then holds a 16x16
// size, data size 40 and the little-endian data offset at bytes 12 to 15, with 80 zero bytes
// after. Only the low byte of type and count is stored. Two entries end the directory at 6 + 2*16
// = 38, so offset 38 starts right after it, while offset 10 lies inside it.
std::vector<uint8_t> Icon(uint16_t type, const std::vector<uint32_t>& offsets)
{
    std::vector<uint8_t> b = {0, 0, uint8_t(type), 0, uint8_t(offsets.size()), 0};
    for (uint32_t off : offsets) {
        std::vector<uint8_t> e(16, 0);
        e[0] = 16;
        e[1] = 16;
        e[8] = 40;  // data size
        for (int k = 0; k < 4; ++k)
            e[12 + k] = uint8_t(off >> (8 * k));
        b.insert(b.end(), e.begin(), e.end());
    }
    // Zero data after the directory. With one entry the file is 6 + 16 + 80 = 102 bytes.
    b.resize(b.size() + 80, 0);
    return b;
}

// An 18-byte header followed by 12 bytes of data. Byte 2 is the image type, bytes 12 and 14 are
// the low bytes of width and height (both 2), and byte 16 is the bits per pixel.
std::vector<uint8_t> TGAHeader(uint8_t type, uint8_t depth)
{
    std::vector<uint8_t> b(18 + 12, 0);
    b[2] = type;
    b[12] = 2;
    b[14] = 2;
    b[16] = depth;
    return b;
}

// 140 bytes with the signature at 0 and the first page offset 12 in byte 4. DCXPageOutside turns
// bytes 4 and 5 into 0xFF, 0x40, giving offset 0x40FF = 16639, which lies past the end of the 140
// bytes.
std::vector<uint8_t> DCX() { return Placed(140, {{0, {0xB1, 0x68, 0xDE, 0x3A, 12}}}); }

std::vector<uint8_t> PSD()
{
    // Header fields are big-endian, so each small value sits in the odd low byte of its field.
    // Byte 25 is the colour mode that PSDBadMode changes to 10.
    std::vector<uint8_t> b = Bytes("8BPS");
    b.resize(40, 0);
    b[5] = 1;   // version 1
    b[13] = 3;  // channels
    b[23] = 8;  // depth
    b[25] = 3;  // RGB
    return b;
}

// ---------------------------------------------------------------------------------------------
TEST_F(RegistryTest, BuiltInsAreListedInOrderWhenThisBuildCanUseThem)
{
    // Raw bitmap is handled by the I/O component itself; the formats not built here are absent.
    const std::vector<int32_t> listed = {1, 2, 3, 4, 5, 21, 8, 11, 12, 19};
    // Each listed format must be registered, internal, and able to read and write. The raw bitmap
    // entry 21 comes from the I/O component rather than from a handler set in SetUp.
    for (int32_t id : listed) {
        const auto* e = FindFormatById(id);
        ASSERT_NE(e, nullptr) << id;
        EXPECT_TRUE(e->InternalFormat);
        EXPECT_TRUE(e->ReadFunction);
        EXPECT_TRUE(e->WriteFunction);
        ASSERT_TRUE(e->TryFunction);
        TMemoryStream empty;
        // On an empty stream the entry's own test must say no. For built-ins the real check is
        // done by FindStreamFormat's content detection.
        EXPECT_FALSE(e->TryFunction(empty, id)) << "built-in tests live in the detection";
    }
    // These ids have no entry in this build, yet PXFileTypeName still gives each a name, so error
    // messages can name the format.
    for (int32_t id : {6, 7, 9, 10, 13, 14, 16, 17, 18, 20, 24, 25, 26, 27, 28, 29, 31, 32, 33, 34, 99}) {
        EXPECT_EQ(FindFormatById(id), nullptr) << id;
        EXPECT_FALSE(PXFileTypeName(id).empty()) << "errors can still name format " << id;
    }
    EXPECT_EQ(FindFormatById(0), nullptr);
    EXPECT_EQ(FindFormatById(3)->FullName, "JPEG Image");
    EXPECT_EQ(FindFormatById(4)->FullName, "PaintBrush");
    EXPECT_EQ(FindFormatById(19)->Extensions, "DCX");
    EXPECT_EQ(FindFormatById(21)->Extensions, "");
    EXPECT_EQ(PXFileTypeName(6), "Windows Icon");
    EXPECT_EQ(PXFileTypeName(20), "Camera Raw Image");
    // An id with no name at all gives an empty string rather than failing.
    EXPECT_EQ(PXFileTypeName(12345), "");
}

TEST_F(RegistryTest, AbilitiesFollowTheHandlers)
{
    // Read-only GIF stays registered. Its extension is still readable and it appears in the open
    // filter, but the save filter leaves it out.
    SetHandlers(2, true, false);
    ASSERT_NE(FindFormatById(2), nullptr);
    EXPECT_TRUE(FindFormatById(2)->ReadFunction);
    EXPECT_FALSE(FindFormatById(2)->WriteFunction);
    EXPECT_TRUE(CanReadExtension("a.gif"));
    EXPECT_EQ(BuildDialogFilter(true, pxsfImagesOnly).find("GIF"), std::string::npos);
    EXPECT_NE(BuildDialogFilter(false, pxsfImagesOnly).find("GIF Image (*.gif)|*.gif"), std::string::npos);

    SetHandlers(2, false, false);
    // With neither handler the entry is gone, so every lookup that goes through the registry stops
    // knowing GIF.
    EXPECT_EQ(FindFormatById(2), nullptr) << "a format that can do nothing is not registered";
    EXPECT_EQ(FindFormatByExtension("gif"), nullptr);
    EXPECT_FALSE(CanReadExtension("a.gif"));
    EXPECT_EQ(BuildDialogFilter(false, pxsfImagesOnly).find("GIF"), std::string::npos);
}

TEST_F(RegistryTest, ExtensionLookups)
{
    struct Case {
        const char* Ext;
        int32_t Id;
    };
    // The cases show that lookups ignore letter case and one leading dot. Extensions match whole
    // and never by prefix ("jp"). "ico" gives 0 because icons have no entry here even though the
    // extension is known.
    for (const Case& c : {Case{"jpg", 3}, Case{".JPG", 3}, Case{"Tif", 1}, Case{"g3n", 1}, Case{"rle", 5},
                          Case{"vst", 11}, Case{"pgm", 12}, Case{"dcx", 19}, Case{"ico", 0}, Case{"xyz", 0},
                          Case{"", 0}, Case{".", 0}, Case{"jp", 0}}) {
        const auto* e = FindFormatByExtension(c.Ext);
        EXPECT_EQ(e ? e->FileType : 0, c.Id) << c.Ext;
    }
    // TIFF's list is TIF;TIFF;FAX;G3F;G3N, so the valid indexes are 0 to 4. Indexes outside that
    // range, negative ones included, give an empty string.
    EXPECT_EQ(ExtensionCount(1), 5);
    EXPECT_EQ(ExtensionByIndex(1, 0), "TIF");
    EXPECT_EQ(ExtensionByIndex(1, 4), "G3N");
    EXPECT_EQ(ExtensionByIndex(1, 5), "");
    EXPECT_EQ(ExtensionByIndex(1, -1), "");
    EXPECT_EQ(ExtensionCount(21), 0);
    EXPECT_EQ(ExtensionCount(6), 0);
    // FirstExtension returns the first listed extension in lower case, and an empty string for a
    // null entry.
    EXPECT_EQ(FirstExtension(FindFormatById(3)), "jpeg");
    EXPECT_EQ(FirstExtension(nullptr), "");
}

TEST_F(RegistryTest, PlugInsAreListedAfterTheBuiltIns)
{
    TPXFileFormatInfo plugin;
    plugin.FileType = 9001;
    plugin.FullName = "Voze VAR";
    plugin.Extensions = "vozevar;JPG";
    // Registration clears this flag, as the check on the stored entry below shows.
    plugin.InternalFormat = true;  // forced off: plug-ins go through their own routines
    plugin.ReadFunction = [](TStream&, TPXBitmap&, TIOParams&, bool, TProgressRecord&) {};
    // Reads four bytes from wherever the stream stands. FindStreamFormat must therefore call it at
    // the starting position, and it answers false on a short stream.
    plugin.TryFunction = [](TStream& s, int32_t) {
        char b[4] = {};
        return s.Read(b, 4) == 4 && std::string(b, 4) == "VOZE";
    };
    RegisterFileFormat(plugin);
    TPXFileFormatInfo useless;
    useless.FileType = 9002;
    useless.Extensions = "USELESS";
    // An entry without read or write functions is not registered at all, so 9002 can't be found
    // afterwards.
    RegisterFileFormat(useless);

    const auto* e = FindFormatById(9001);
    ASSERT_NE(e, nullptr);
    EXPECT_FALSE(e->InternalFormat);
    EXPECT_EQ(e->Extensions, "VOZEVAR;JPG");
    EXPECT_EQ(FindFormatByExtension("vozevar"), e);
    // The plug-in also claims JPG, but the built-in JPEG entry was registered first and the first
    // match wins.
    EXPECT_EQ(FindFormatByExtension("jpg")->FileType, 3) << "first match in registration order";
    EXPECT_EQ(FindFormatById(9002), nullptr);

    TMemoryStream s;
    s.WriteBuffer("xxVOZEdata......", 16);
    // Detection starts at position 2, where "VOZE" begins, and must leave the stream at 2
    // afterwards.
    s.SetPosition(2);
    EXPECT_EQ(FindStreamFormat(s), 9001);
    EXPECT_EQ(s.Position(), 2);

    // By default the extension-to-type table ignores plug-ins. The third argument, set to true on
    // the next line, lets them in.
    EXPECT_EQ(FileTypeFromExtension("a.vozevar"), 0);
    EXPECT_EQ(FileTypeFromExtension("a.vozevar", false, true), 9001);
    const std::string path = WriteTemp("plugin.vozevar", MinimalBMP());
    // BMP content under the plug-in's extension still gives 9001 in mode 0.
    EXPECT_EQ(FindFileFormat(path, 0), 9001) << "a plug-in's extension decides whatever the content";
    EXPECT_TRUE(CanReadExtension(path));
    EXPECT_NE(BuildDialogFilter(false, pxsfImagesOnly).find("|Voze VAR (*.vozevar;*.jpg)|*.vozevar;*.jpg"),
              std::string::npos);
}

// ---------------------------------------------------------------------------------------------
TEST(FileTypeFromExtension, ListsInOrder)
{
    // A plain test without the fixture, so it resets the settings itself before and after changing
    // them.
    PXGlobalSettings().ResetToDefaults();
    struct Case {
        const char* Name;
        bool Video;
        int32_t Id;
    };
    // The video flag decides whether "avi" gives 15 or 0, and "mp4" is 0 either way. Formats with
    // no entry here, such as icon 6 or PDF 18, still get their ids. Names without an extension, a
    // trailing dot, or a dot only in the directory part give 0.
    const Case cases[] = {
        {"photo.JPG", false, 3},     {"photo.jpeg", false, 3}, {"x.jfif", false, 3},  {"a.tar", false, 8292},
        {"a.ZIP", false, 8292},      {"clip.avi", false, 0},   {"clip.avi", true, 15}, {"clip.mp4", true, 0},
        {"a.tif", false, 1},         {"a.G3F", false, 1},      {"a.png", false, 8},   {"a.dib", false, 5},
        {"a.icb", false, 11},        {"a.pxm", false, 12},     {"a.ico", false, 6},   {"a.cur", false, 7},
        {"a.wbmp", false, 16},       {"a.eps", false, 17},     {"a.pdfa", false, 18}, {"a.psb", false, 24},
        {"a.jxr", false, 29},        {"a.dds", false, 32},     {"a.avif", false, 33}, {"a.webp", false, 34},
        {"a.v2", false, 28},         {"a.all", false, 27},     {"a.lyr", false, 26},  {"a.emf", false, 10},
        {"a.wmf", false, 9},         {"a.pxv", false, 25},     {"a.svg", false, 31},  {"a.nef", false, 20},
        {"a.CR3", false, 20},        {"a.jp2", false, 13},     {"a.j2c", false, 14},  {"a.dcx", false, 19},
        {"a.pcx", false, 4},         {"a.gif", false, 2},      {"a.xyz", false, 0},   {"noextension", false, 0},
        {"dir.d/noextension", false, 0}, {"a.", false, 0},     {"a.jp", false, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FileTypeFromExtension(c.Name, c.Video, false), c.Id) << c.Name;

    // The settings list is checked before the built-in table and gives 99 for any extension in it,
    // even one the table knows, such as JPG.
    PXGlobalSettings().WICFileTypes = "*.abc;*.JPG";
    EXPECT_EQ(FileTypeFromExtension("a.ABC"), 99);
    EXPECT_EQ(FileTypeFromExtension("a.jpg"), 99) << "the platform-codec list comes first";
    PXGlobalSettings().ResetToDefaults();
}

// ---------------------------------------------------------------------------------------------
struct DetectCase {
    const char* Name;
    std::vector<uint8_t> Bytes;
    int32_t Id;
};

// Each DetectCase is one instance of this suite, with the case's Name as its test name.
class Detection : public testing::TestWithParam<DetectCase> {};

TEST_P(Detection, FindsTheFormatAndKeepsThePosition)
{
    const auto& c = GetParam();
    // Each case runs twice. The second run puts 5 bytes of 0x5A before the data, so detection
    // can't assume it starts at offset 0. With an empty case the stream then holds only those 5
    // bytes, positioned at the end.
    for (size_t lead : {size_t(0), size_t(5)}) {
        // The data may sit after other bytes: detection starts where the stream stands.
        TMemoryStream s;
        const std::vector<uint8_t> junk(lead, 0x5A);
        if (lead)
            s.WriteBuffer(junk.data(), int64_t(junk.size()));
        if (!c.Bytes.empty())
            s.WriteBuffer(c.Bytes.data(), int64_t(c.Bytes.size()));
        s.SetPosition(int64_t(lead));
        EXPECT_EQ(FindStreamFormat(s), c.Id) << "lead " << lead;
        EXPECT_EQ(s.Position(), int64_t(lead));
    }
}

// Uses 0x11 so its filler differs from the 0x5A lead bytes added by the test body.
std::vector<uint8_t> Junk(size_t n) { return std::vector<uint8_t>(n, 0x11); }

// The JPEG start is still found when 149 bytes come before it but not when 150 do, and it needs
// only three bytes. BMP needs at least 15 bytes in all, and GIF more than its six-byte signature.
// PCX accepts version 5 but not 6. A TIFF whose only directory is empty is rejected. PNM rejects a
// zero width, a word in place of a number and an unknown digit. The layer formats reject a zero
// count and the vector format version 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, Detection,
    testing::Values(
        DetectCase{"Empty", {}, 0},
        DetectCase{"JPEG", MinimalJPEG(), 3},
        DetectCase{"JPEGAfter20Bytes", Concat(Junk(20), MinimalJPEG()), 3},
        DetectCase{"JPEGAfter149Bytes", Concat(Junk(149), MinimalJPEG()), 3},
        DetectCase{"JPEGAfter150Bytes", Concat(Junk(150), MinimalJPEG()), 0},
        DetectCase{"JPEGStartAtTheVeryEnd", {0x11, 0xFF, 0xD8, 0xFF}, 3},
        DetectCase{"JPEGBlockHeader", Concat(Bytes(std::string("JFIF\0", 5)), Junk(10)), 3},
        DetectCase{"BMP", MinimalBMP(), 5},
        DetectCase{"BMP15Bytes", Concat(Bytes("BM"), Junk(13)), 5},
        DetectCase{"BMP14Bytes", Concat(Bytes("BM"), Junk(12)), 0},
        DetectCase{"GIF", Concat(Bytes("GIF89a"), Junk(20)), 2},
        DetectCase{"GIFTooShort", Bytes("GIF89a"), 0},
        DetectCase{"PNG", {137, 80, 78, 71, 13, 10, 26, 10, 0, 0, 0, 13}, 8},
        DetectCase{"PCXHeader", Concat({10, 5, 1, 8}, Junk(140)), 4},
        DetectCase{"PCXVersionTooHigh", Concat({10, 6, 1, 8}, Junk(140)), 0},
        DetectCase{"PCXBlockHeader", Concat(Bytes(std::string("PCX2\0", 5)), Junk(10)), 4},
        DetectCase{"TIFF", MinimalTIFF(), 1},
        DetectCase{"TIFFBlockHeader", Concat(Bytes(std::string("TIFF\0", 5)), Junk(10)), 1},
        DetectCase{"TIFFOnlyAnEmptyDirectory", Concat(Bytes("II*"), Concat({0, 8, 0, 0, 0, 0, 0}, Junk(20))), 0},
        DetectCase{"Icon", Icon(1, {38, 118}), 6},
        DetectCase{"IconEntryIntoItsOwnDirectory", Icon(1, {38, 10}), 0},
        DetectCase{"Cursor", Icon(2, {22}), 7},
        DetectCase{"TGA", TGAHeader(2, 24), 11},
        DetectCase{"TGARLEGray", TGAHeader(11, 8), 11},
        DetectCase{"TGABadDepth", TGAHeader(2, 23), 0},
        DetectCase{"TGABadType", TGAHeader(4, 24), 0},
        DetectCase{"PGM", Bytes("P5\n3 2\n255\n\x01\x02\x03\x04\x05\x06"), 12},
        DetectCase{"PPMWithComments", Bytes("P6\n# made by hand\n#another\n3 # w\n2\n255\n......"), 12},
        DetectCase{"PBMPlain", Bytes("P1 2 2 0 1 1 0"), 12},
        DetectCase{"PNMZeroWidth", Bytes("P5\n0 2\n255\n\x01\x02"), 0},
        DetectCase{"PNMWordForWidth", Bytes("P5\nwide 2\n255\n\x01\x02"), 0},
        DetectCase{"PNMBadDigit", Bytes("P7\n3 2\n255\n"), 0},
        DetectCase{"DICOM", Concat(Junk(128), Concat(Bytes("DICM"), Junk(10))), 28},
        DetectCase{"JPEG2000", Concat({0, 0, 0, 12, 0x6A, 0x50, 0x20, 0x20, 0x0D, 0x0A, 0x87, 0x0A}, Junk(8)), 13},
        DetectCase{"JPEG2000CodeStream", Concat({0xFF, 0x4F, 0xFF, 0x51}, Junk(8)), 14},
        DetectCase{"AVI", Concat(Bytes(std::string("RIFF\x10\0\0\0AVI LIST", 16)), Junk(8)), 15},
        DetectCase{"DCX", DCX(), 19},
        DetectCase{"DCXPageOutside", [] { auto b = DCX(); b[4] = 0xFF; b[5] = 0x40; return b; }(), 0},
        DetectCase{"PlaceableWMF", Placed(60, {{0, {0xD7, 0xCD, 0xC6, 0x9A}}, {22, {1, 0, 9, 0, 0, 3}}}), 9},
        DetectCase{"EMF", Placed(80, {{0, {1, 0, 0, 0}}, {40, Bytes(" EMF")}}), 10},
        DetectCase{"PSD", PSD(), 24},
        DetectCase{"PSDBadMode", [] { auto b = PSD(); b[25] = 10; return b; }(), 0},
        DetectCase{"VectorObjects", Bytes("PXV5...."), 25},
        DetectCase{"VectorObjectsBadVersion", Bytes("PXV0...."), 0},
        DetectCase{"Layers", Concat(Bytes("RASTRUMLAYERS"), {1, 0, 0, 0, 9, 9}), 26},
        DetectCase{"LayersZeroCount", Concat(Bytes("RASTRUMLAYERS"), {0, 0, 0, 0, 9, 9}), 0},
        DetectCase{"VectorAdvanced", Concat({21, 0, 0, 0}, Concat(Bytes("RASTRUMLAYERS"), Concat({1, 0, 0, 0}, Bytes("PXV1")))), 27},
        DetectCase{"Text", Bytes("Hello, this is not an image at all."), 0}),
    [](const auto& info) { return std::string(info.param.Name); });

// A TIFF-structured camera-raw file is not taken for a plain TIFF; a TIFF whose first bytes carry
// a camera-raw mark is the camera-raw format.
TEST(DetectionTIFF, CameraRawVariants)
{
    {
        TTiffBuilder b;
        const int d = b.AddIFD();
        b.Short(d, 256, {4000});
        b.Short(d, 257, {3000});
        // This tag's presence makes the file camera raw rather than TIFF. Camera raw has no entry
        // here, so detection gives 0 instead of 1.
        b.Bytes(d, 50706, 1, {1, 4, 0, 0});  // DNG version
        const auto bytes = b.Build();
        TPXMemoryViewStream s(bytes.data(), int64_t(bytes.size()));
        EXPECT_EQ(FindStreamFormat(s), 0) << "no camera-raw reader here";
    }
    {
        TTiffBuilder b;
        const int d = b.AddIFD();
        b.Short(d, 256, {4000});
        b.Short(d, 257, {3000});
        // A colour-filter-array photometric value likewise marks camera raw and gives 0.
        b.Short(d, 262, {32803});  // colour filter array
        const auto bytes = b.Build();
        TPXMemoryViewStream s(bytes.data(), int64_t(bytes.size()));
        EXPECT_EQ(FindStreamFormat(s), 0);
    }
    {
        // A TIFF header followed by the "CR" mark at bytes 8 and 9.
        TTiffBuilder b;
        const int d = b.AddIFD();
        b.Short(d, 256, {4000});
        b.Short(d, 257, {3000});
        auto bytes = b.Build();
        // Eight bytes are inserted at offset 8 on the next line, so the directory that the builder
        // placed at 8 moves to 16, and the header's offset is changed to match.
        bytes[4] = 16;  // move the first IFD behind an 8-byte gap
        bytes.insert(bytes.begin() + 8, {'C', 'R', 2, 0, 0, 0, 0, 0});
        TPXMemoryViewStream s(bytes.data(), int64_t(bytes.size()));
        // The mark right after the header yields camera raw (20) even though no camera-raw entry
        // exists, unlike the two cases above that give 0.
        EXPECT_EQ(FindStreamFormat(s), 20);
    }
    {
        // A JPEG start within the first bytes of a file marked as camera raw is not JPEG.
        std::vector<uint8_t> bytes = Concat(Bytes("FUJIFILMCCD-RAW "), Concat({0xFF, 0xD8, 0xFF}, Junk(40)));
        TPXMemoryViewStream s(bytes.data(), int64_t(bytes.size()));
        EXPECT_EQ(FindStreamFormat(s), 0);
    }
}

// A stream that fails part-way ends detection with 0 and still gets its position back.
class FailingStream : public TMemoryStream {
public:
    using TMemoryStream::TMemoryStream;
    // Any read made at position 64 or beyond throws, while reads that start before it pass through
    // to the memory stream.
    int64_t Read(void* buffer, int64_t count) override
    {
        if (Position() >= 64)
            throw EReadError("device gone");
        return TMemoryStream::Read(buffer, count);
    }
};

TEST(DetectionFailures, AStreamThatThrowsGivesNothing)
{
    auto bytes = MinimalTIFF();
    // The TIFF is padded to 8192 bytes. Starting at 70 puts every read past the 64-byte limit, so
    // detection has to handle the exception, return 0 and still seek back to 70.
    bytes.resize(4096 * 2, 0);
    FailingStream s(bytes.data(), int64_t(bytes.size()));
    s.SetPosition(70);
    EXPECT_EQ(FindStreamFormat(s), 0);
    EXPECT_EQ(s.Position(), 70);
}

// ---------------------------------------------------------------------------------------------
TEST_F(RegistryTest, FindFileFormatModes)
{
    const std::string bmpAsJpg = WriteTemp("bitmap.jpg", MinimalBMP());
    const std::string unknownAsPng = WriteTemp("unknown.png", Bytes("nothing to see here, just text......"));
    const std::string tiffAsNef = WriteTemp("camera.nef", MinimalTIFF());
    const std::string iconAsIco = WriteTemp("icon.ico", Icon(1, {22}));
    const std::string bmp = WriteTemp("plain.BMP", MinimalBMP());
    const std::string noExt = WriteTemp("noext", MinimalJPEG());
    struct Case {
        std::string Path;
        int32_t Mode0, Mode1, Mode2;
    };
    // Mode 0 goes by content alone, as bitmap.jpg gives 5. Mode 1 gives a type only when a
    // registered entry for the extension agrees with the content, so only plain.BMP passes. Mode 2
    // uses content and falls back to the extension, as unknown.png gives 8. An empty path, a
    // directory or a missing file gives 0 in every mode.
    const Case cases[] = {
        {bmpAsJpg, 5, 0, 5},
        {unknownAsPng, 0, 0, 8},
        // Without a camera-raw reader a TIFF named as a camera file is read as the TIFF it is.
        {tiffAsNef, 1, 0, 1},
        // Icons are recognised but not readable here: no entry agrees with them.
        {iconAsIco, 6, 0, 6},
        {bmp, 5, 5, 5},
        {noExt, 3, 0, 3},
        {"", 0, 0, 0},
        {TempDir(), 0, 0, 0},
        {TempDir() + "/does-not-exist.png", 0, 0, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FindFileFormat(c.Path, 0), c.Mode0) << c.Path;
        EXPECT_EQ(FindFileFormat(c.Path, 1), c.Mode1) << c.Path;
        EXPECT_EQ(FindFileFormat(c.Path, 2), c.Mode2) << c.Path;
    }
}

TEST_F(RegistryTest, ParameterRecordsReachTheRegistry)
{
    TIOParams p;
    p.FileType = 2;
    // The text is the entry's full name followed by a detail in parentheses, which is not always
    // the extension. For TIFF the default record gives "TIF Uncompressed".
    EXPECT_EQ(p.FormatDescription(), "GIF Image (GIF)");
    p.FileType = 1;
    EXPECT_EQ(p.FormatDescription(), "TIFF Image (TIF Uncompressed)");
    p.FileType = 6;
    EXPECT_EQ(p.FormatDescription(), "") << "not a format of this build";
}

TEST_F(RegistryTest, CanReadExtension)
{
    // Accepts whole paths and ignores case. The answer depends on a readable entry, not just a
    // known extension.
    EXPECT_TRUE(CanReadExtension("a.JPG"));
    EXPECT_TRUE(CanReadExtension("/x/y.tiff"));
    EXPECT_FALSE(CanReadExtension("a.ico")) << "recognised, but not readable by this build";
    EXPECT_FALSE(CanReadExtension("a.pdf")) << "no PDF engine";
    EXPECT_FALSE(CanReadExtension("a.svg"));
    EXPECT_FALSE(CanReadExtension("a.xyz"));
    EXPECT_FALSE(CanReadExtension("clip.avi"));
    // For a video extension the second argument is returned as given. "clip.avi" above, with the
    // default, gives false.
    EXPECT_TRUE(CanReadExtension("clip.MKV", true)) << "video extensions give the caller's default";
}

// ---------------------------------------------------------------------------------------------
TEST_F(RegistryTest, OpenFilterForImages)
{
    // Open order: the combined entry, whose label shows the first extension of the first five
    // formats followed by "...", then "All Files", then each format in registration order.
    EXPECT_EQ(BuildDialogFilter(false, pxsfImagesOnly),
              "All Image Files (*.jpeg;*.png;*.bmp;*.tif;*.gif...)|"
              "*.jpeg;*.jpg;*.jpe;*.jif;*.jfif;*.png;*.bmp;*.dib;*.rle;*.tif;*.tiff;*.fax;*.g3f;*.g3n;*.gif;*.pcx;"
              "*.targa;*.tga;*.vda;*.icb;*.vst;*.pxm;*.pbm;*.pgm;*.ppm;*.dcx|"
              "All Files (*.*)|*.*|"
              "JPEG Image (*.jpeg;*.jpg)|*.jpeg;*.jpg;*.jpe;*.jif;*.jfif|"
              "Portable Network Graphics (*.png)|*.png|"
              "Windows Bitmap (*.bmp)|*.bmp;*.dib;*.rle|"
              "TIFF Image (*.tif;*.tiff;*.fax)|*.tif;*.tiff;*.fax;*.g3f;*.g3n|"
              "GIF Image (*.gif)|*.gif|"
              "PaintBrush (*.pcx)|*.pcx|"
              "Targa Image (*.targa;*.tga)|*.targa;*.tga;*.vda;*.icb;*.vst|"
              "Portable Pixmap (*.pxm;*.pbm;*.pgm;*.ppm)|*.pxm;*.pbm;*.pgm;*.ppm|"
              "Multipage PCX (*.dcx)|*.dcx");
}

TEST_F(RegistryTest, SaveFilterForImages)
{
    // Saving lists only writable formats, with neither the combined nor the "All Files" entry.
    EXPECT_EQ(BuildDialogFilter(true, pxsfImagesOnly),
              "JPEG Image (*.jpeg;*.jpg)|*.jpeg;*.jpg;*.jpe;*.jif;*.jfif|"
              "Portable Network Graphics (*.png)|*.png|"
              "Windows Bitmap (*.bmp)|*.bmp;*.dib;*.rle|"
              "TIFF Image (*.tif;*.tiff;*.fax)|*.tif;*.tiff;*.fax;*.g3f;*.g3n|"
              "GIF Image (*.gif)|*.gif|"
              "PaintBrush (*.pcx)|*.pcx|"
              "Targa Image (*.targa;*.tga)|*.targa;*.tga;*.vda;*.icb;*.vst|"
              "Portable Pixmap (*.pxm;*.pbm;*.pgm;*.ppm)|*.pxm;*.pbm;*.pgm;*.ppm|"
              "Multipage PCX (*.dcx)|*.dcx");
}

TEST_F(RegistryTest, FilterVariants)
{
    // The third argument is a default format id (-1 for none), the fourth a design-time switch and
    // the fifth extra filter text.
    const std::string ext = "Voze VAR|*.vozevar";
    // A default entry: saving offers it alone (with the extra filters).
    EXPECT_EQ(BuildDialogFilter(true, pxsfImagesOnly, 5), "Windows Bitmap (*.bmp)|*.bmp;*.dib;*.rle");
    EXPECT_EQ(BuildDialogFilter(true, pxsfImagesOnly, 5, false, ext),
              "Windows Bitmap (*.bmp)|*.bmp;*.dib;*.rle|Voze VAR|*.vozevar");
    // Opening with a default entry: it comes first, then the combined and the "All Files" entries.
    EXPECT_EQ(BuildDialogFilter(false, pxsfImagesOnly, 8),
              "Portable Network Graphics (*.png)|*.png|All Image Files (*.jpeg;*.png;*.bmp;*.tif;*.gif...)|"
              "*.jpeg;*.jpg;*.jpe;*.jif;*.jfif;*.png;*.bmp;*.dib;*.rle;*.tif;*.tiff;*.fax;*.g3f;*.g3n;*.gif;*.pcx;"
              "*.targa;*.tga;*.vda;*.icb;*.vst;*.pxm;*.pbm;*.pgm;*.ppm;*.dcx|All Files (*.*)|*.*");
    // Extra filters add their patterns to the combined entry and follow the formats.
    const std::string withExt = BuildDialogFilter(false, pxsfImagesOnly, -1, false, ext);
    // The extra pattern comes after the last format's patterns in the combined entry, before "All
    // Files".
    EXPECT_NE(withExt.find(";*.dcx;*.vozevar|All Files (*.*)|*.*|"), std::string::npos);
    const std::string tail = "|Multipage PCX (*.dcx)|*.dcx|Voze VAR|*.vozevar";
    ASSERT_GT(withExt.size(), tail.size());
    // The extra filter itself comes after every format entry.
    EXPECT_EQ(withExt.substr(withExt.size() - tail.size()), tail);
    // At design time the combined entry takes only the first two patterns of each format.
    EXPECT_EQ(BuildDialogFilter(false, pxsfImagesOnly, -1, true).rfind(
                  "All Image Files (*.jpeg;*.png;*.bmp;*.tif;*.gif...)|*.jpeg;*.jpg;*.png;*.bmp;*.dib;*.tif;*.tiff;"
                  "*.gif;*.pcx;*.targa;*.tga;*.pxm;*.pbm;*.dcx|All Files (*.*)|*.*|JPEG Image (*.jpeg;*.jpg)|",
                  0),
              0u);
    // All formats without a combined entry; images and videos (no video support here) as images.
    EXPECT_EQ(BuildDialogFilter(false, pxsfAllOnly).rfind("All Files (*.*)|*.*|JPEG Image (*.jpeg;*", 0), 0u);
    // No video formats exist here, so adding videos leaves the image filter unchanged.
    EXPECT_EQ(BuildDialogFilter(false, pxsfImagesAndVideos), BuildDialogFilter(false, pxsfImagesOnly));
    // Multi-image formats: TIFF, GIF and DCX.
    EXPECT_EQ(BuildDialogFilter(true, pxsfMultiImagesOnly),
              "TIFF Image (*.tif;*.tiff;*.fax)|*.tif;*.tiff;*.fax;*.g3f;*.g3n|GIF Image (*.gif)|*.gif|"
              "Multipage PCX (*.dcx)|*.dcx");
    EXPECT_EQ(BuildDialogFilter(false, pxsfMultiImagesOnly),
              "All Image Files (*.tif;*.gif;*.dcx...)|*.tif;*.tiff;*.fax;*.g3f;*.g3n;*.gif;*.dcx|All Files (*.*)|*.*|"
              "TIFF Image (*.tif;*.tiff;*.fax)|*.tif;*.tiff;*.fax;*.g3f;*.g3n|GIF Image (*.gif)|*.gif|"
              "Multipage PCX (*.dcx)|*.dcx");
    // Nothing to list: layer formats and videos are not built here.
    EXPECT_EQ(BuildDialogFilter(false, pxsfLayerFormatsOnly), "All Files (*.*)|*.*");
    EXPECT_EQ(BuildDialogFilter(false, pxsfVideosOnly), "All Files (*.*)|*.*");
    // With nothing to list, opening still offers "All Files", while saving gives an empty string.
    EXPECT_EQ(BuildDialogFilter(true, pxsfVideosOnly), "");
}

// ---------------------------------------------------------------------------------------------
// Real files of every built format, as an independent decoder identified them.
std::string CorpusDir()
{
    // An environment variable overrides the path compiled into the test.
    if (const char* env = std::getenv("RASTRUM_CORPUS_DIR"))
        return env;
    return RASTRUM_CORPUS_DIR;
}

TEST(DetectionCorpus, RealFilesOfEachFormat)
{
    const std::string dir = CorpusDir();
    // Without the corpus the test is skipped rather than failed.
    std::ifstream tsv(dir + "/reference.tsv");
    if (!tsv)
        GTEST_SKIP() << "corpus not found at " << dir;
    // (A clipboard DIB has no file header: nothing in its content says what it is.)
    const std::map<std::string, int32_t> ids = {{"BMP", 5}, {"DCX", 19}, {"GIF", 2}, {"JPEG", 3},
                                                {"PCX", 4}, {"PNG", 8}, {"PPM", 12}, {"TGA", 11}, {"TIFF", 1}};
    // Counts checked files per format id. operator[] starts a missing id at 0, which the final
    // check relies on.
    std::map<int32_t, int> seen;
    std::string line;
    while (std::getline(tsv, line)) {
        std::vector<std::string> cols;
        size_t from = 0;
        // Splits on tabs and keeps empty fields. For "a\t\tb" the loop yields "a" and "", and the
        // line after adds "b".
        for (size_t at; (at = line.find('\t', from)) != std::string::npos; from = at + 1)
            cols.push_back(line.substr(from, at - from));
        cols.push_back(line.substr(from));
        // Column 0 is the relative path, column 1 must read "ok" and column 6 must name a mapped
        // format. Shorter lines and any other rows are skipped.
        if (cols.size() < 7 || cols[1] != "ok" || !ids.count(cols[6]))
            continue;
        const int32_t want = ids.at(cols[6]);
        const std::string path = dir + "/" + cols[0];
        EXPECT_EQ(FindFileFormat(path, 0), want) << cols[0];
        ++seen[want];
    }
    // Every mapped format must have at least one file, so a corpus missing a format fails instead
    // of passing unchecked.
    for (const auto& [name, id] : ids)
        EXPECT_GT(seen[id], 0) << "no " << name << " file in the corpus";
}

}  // namespace

// Open and save image dialogs without a toolkit: the filter offered, the entry selected first,
// the save dialog's format tracking and appended extension, parameters restored on cancel, what
// the dialogs remember between runs, and the preview pane's information lines.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <unistd.h>

#include "bitmap/pxbitmap.h"
#include "common/pxsettings.h"
#include "io/pxformatio.h"
#include "io/pxformatreg.h"
#include "io/pxioparams.h"
#include "io/pxopensavedlg.h"
#include "io/rastrumio.h"
#include "platform/pxstreams.h"

namespace fs = std::filesystem;

namespace {

// These are the type ids the tests use. Their mappings are shown below: 1 TIFF, 2 GIF, 4 PCX, 5
// BMP and 8 PNG.
const int32_t OwnFormats[] = {1, 2, 3, 4, 5, 8, 11, 12, 19};
// No-op handlers fill only a missing direction, so every listed format counts as both readable and
// writable whatever is linked.
void DummyLoad(TStream&, TPXBitmap&, TIOParams&, TProgressRecord&, bool) {}
void DummySave(TStream&, TPXBitmap&, TIOParams&, TProgressRecord&) {}

// What a scripted runner saw of the dialog when it opened.
struct TSeen {
    // runs counts how often a dialog was run. filterIndex stays -1 until the first run, and
    // tracked collects each TrackFormat result in order.
    int runs = 0;
    std::string filter, initialDir, fileName;
    int32_t filterIndex = -1;
    bool forSaving = false, preview = false;
    std::vector<int32_t> tracked;
};

// Every own format readable and writable (real handlers kept), so the filters do not depend on
// which format units are linked; one I/O component with a scripted runner.
class DialogTest : public testing::Test {
protected:
    // Each format's previous handlers are kept, or nullopt when it had none, so TearDown can
    // restore the exact prior state. The built-in formats are then registered after the handlers
    // have been patched.
    void SetUp() override
    {
        PXGlobalSettings().ResetToDefaults();
        for (int32_t id : OwnFormats) {
            const TPXFormatHandlers* h = PXGetFormatHandlers(id);
            saved_[id] = h ? std::optional<TPXFormatHandlers>(*h) : std::nullopt;
            TPXFormatHandlers both = h ? *h : TPXFormatHandlers{};
            both.Load = both.Load ? both.Load : DummyLoad;
            both.Save = both.Save ? both.Save : DummySave;
            PXSetFormatHandlers(id, both);
        }
        RegisterBuiltInFormats();
    }
    // A format that had no handlers gets an empty handler set back. Plug-ins, such as type 9100
    // from the preview test, are dropped before the built-ins are registered again.
    void TearDown() override
    {
        for (const auto& [id, h] : saved_)
            PXSetFormatHandlers(id, h ? *h : TPXFormatHandlers{});
        UnregisterPlugInFormats();
        RegisterBuiltInFormats();
    }

    // The runner answers with `answer` (a name typed in the dialog) and the entry `entry` (0: keep
    // the one the dialog selected); an empty answer cancels. A save runner tracks the format once.
    void Answer(const std::string& answer, int32_t entry = 0)
    {
        // Everything is recorded before the runner changes anything, so seen shows the dialog's
        // own first choice. A save dialog tracks the format even when the run is then cancelled.
        // Returning false means cancel.
        io.FileDialogRunner = [this, answer, entry](TOpenRastrumDialog& d) {
            ++seen.runs;
            seen.filter = d.Filter();
            seen.filterIndex = d.FilterIndex();
            seen.initialDir = d.InitialDir;
            seen.fileName = d.FileName();
            seen.forSaving = d.ForSaving();
            seen.preview = d.ShowPreview();
            if (entry > 0)
                d.SetFilterIndex(entry);
            if (auto* save = dynamic_cast<TSaveRastrumDialog*>(&d))
                seen.tracked.push_back(save->TrackFormat(answer, d.FilterIndex()));
            if (answer.empty())
                return false;
            d.SetFileName(answer);
            return true;
        };
    }
    // Returns the 1-based index of the first entry whose description starts with the given text
    // (rfind at position 0 is a prefix test). It returns 0 when no entry matches, in line with the
    // dialogs' 1-based FilterIndex.
    static int32_t EntryOf(const std::string& filter, const std::string& description)
    {
        const auto entries = PXParseFilter(filter);
        for (size_t i = 0; i < entries.size(); ++i)
            if (entries[i].Description.rfind(description, 0) == 0)
                return int32_t(i + 1);
        return 0;
    }

    TRastrumIO io;
    TSeen seen;
    std::map<int32_t, std::optional<TPXFormatHandlers>> saved_;
};

// A filter is description|patterns pairs. An entry's extension is its first pattern without the
// star ("*.jpg;*.jpeg" gives ".jpg"), and a catch-all gives none. The extension lookup ignores
// case. Pattern matching covers the whole base name, ignores case, and treats ? as one character.
TEST(DialogFilter, ParsingAndHelpers)
{
    const auto e = PXParseFilter("Voze VAR|*.vozevar|All Files|*.*");
    ASSERT_EQ(e.size(), 2u);
    EXPECT_EQ(e[0], (TPXFilterEntry{"Voze VAR", "*.vozevar"}));
    EXPECT_EQ(e[1], (TPXFilterEntry{"All Files", "*.*"}));
    EXPECT_TRUE(PXParseFilter("").empty());

    EXPECT_EQ(PXFilterEntryExtension({"PNG", "*.png"}), ".png");
    EXPECT_EQ(PXFilterEntryExtension({"JPEG", "*.jpg;*.jpeg"}), ".jpg");
    EXPECT_EQ(PXFilterEntryExtension({"All Files", "*.*"}), "");
    EXPECT_EQ(PXFilterEntryExtension({"None", ""}), "");

    EXPECT_EQ(PXFilterIndexOfExtension(e, ".VOZEVAR"), 1);
    EXPECT_EQ(PXFilterIndexOfExtension(e, "png"), 0) << "a catch-all entry does not list an extension";

    EXPECT_TRUE(PXMatchesPattern("/a/b/FRAME.PNG", "*.png"));
    EXPECT_TRUE(PXMatchesPattern("noext", "*.*"));
    EXPECT_FALSE(PXMatchesPattern("frame.png.bak", "*.png"));
    EXPECT_TRUE(PXMatchesPattern("f1.tif", "f?.tif"));
}

// By default the filter comes from the registry, its first entry is "All Image Files (", index 1
// is selected and the preview is shown. A cancel returns an empty name, and so does having no
// runner at all.
TEST_F(DialogTest, OpenOffersTheRegistryAndReturnsTheName)
{
    Answer("/tmp/picture.png");
    EXPECT_EQ(io.ExecuteOpenDialog("", "", pxsfImagesOnly, -1, -1, "", "", "", 0, true), "/tmp/picture.png");
    EXPECT_EQ(seen.filter, BuildDialogFilter(false, pxsfImagesOnly));
    EXPECT_EQ(seen.filter.rfind("All Image Files (", 0), 0u);
    EXPECT_EQ(seen.filterIndex, 1);
    EXPECT_FALSE(seen.forSaving);
    EXPECT_TRUE(seen.preview) << "the library's dialog with its preview is the default";

    Answer("");
    EXPECT_EQ(io.ExecuteOpenDialog("", "", pxsfImagesOnly), "");
    EXPECT_EQ(seen.runs, 2);

    io.FileDialogRunner = nullptr;
    EXPECT_EQ(io.ExecuteOpenDialog(), "") << "no platform dialog: nothing chosen";
}

// Setting a filter explicitly turns AutoSetFilter off, so SetShowFormats no longer rebuilds it. A
// filter passed to ExecuteOpenDialog reaches the dialog unchanged.
TEST_F(DialogTest, FixedFilterIsNotRebuilt)
{
    TOpenRastrumDialog d;
    EXPECT_TRUE(d.AutoSetFilter());
    d.SetFilter("Voze VAR|*.vozevar");
    EXPECT_FALSE(d.AutoSetFilter());
    d.SetShowFormats(pxsfImagesOnly);
    EXPECT_EQ(d.Filter(), "Voze VAR|*.vozevar");

    Answer("/tmp/a.vozevar");
    io.ExecuteOpenDialog("", "", pxsfImagesOnly, -1, -1, "Voze VAR|*.vozevar|All Files|*.*");
    EXPECT_EQ(seen.filter, "Voze VAR|*.vozevar|All Files|*.*");
}

// The save filter has no "All Files" entry. A name without an extension gets the selected PNG
// entry's ".png" and sets FileType to 8. A typed ".bmp" wins over the selected entry and gives 5.
TEST_F(DialogTest, SaveAppendsTheSelectedEntrysExtensionAndTracksTheFormat)
{
    const std::string filter = BuildDialogFilter(true, pxsfImagesOnly);
    EXPECT_EQ(filter.find("All Files"), std::string::npos);
    const int32_t png = EntryOf(filter, "Portable Network Graphics");
    ASSERT_GT(png, 0);

    Answer("/tmp/out", png);
    EXPECT_EQ(io.ExecuteSaveDialog("", "", false, pxsfImagesOnly), "/tmp/out.png");
    EXPECT_EQ(io.Params().FileType, 8);
    EXPECT_EQ(seen.tracked, std::vector<int32_t>{8});

    // An extension typed by the user is kept, and names the format.
    Answer("/tmp/out.bmp", png);
    EXPECT_EQ(io.ExecuteSaveDialog("", "", false, pxsfImagesOnly), "/tmp/out.bmp");
    EXPECT_EQ(io.Params().FileType, 5);

    // The raw filter appends its own extension and names no format.
    io.Params().FileType = 0;
    Answer("/tmp/frame");
    EXPECT_EQ(io.ExecuteSaveDialog("", "", false, pxsfImagesOnly, -1, -1, "Voze VAR|*.vozevar"),
              "/tmp/frame.vozevar");
    EXPECT_EQ(io.Params().FileType, 0);
}

// The runner changes FileType through TrackFormat and JpegQuality directly, then cancels. All
// parameters must come back as they were before the run, the file name included.
TEST_F(DialogTest, SaveCancelPutsTheParametersBack)
{
    io.Params().FileType = 5;
    io.Params().FileName = "/tmp/old.bmp";
    io.Params().JpegQuality = 33;
    io.FileDialogRunner = [](TOpenRastrumDialog& d) {
        auto& save = dynamic_cast<TSaveRastrumDialog&>(d);
        save.TrackFormat("x.png", 1);
        save.AttachedRastrumIO->Params().JpegQuality = 90;  // as a parameters page would
        return false;
    };
    EXPECT_EQ(io.ExecuteSaveDialog("", "", false, pxsfImagesOnly), "");
    EXPECT_EQ(io.Params().FileType, 5);
    EXPECT_EQ(io.Params().JpegQuality, 33);
    EXPECT_EQ(io.Params().FileName, "/tmp/old.bmp");
}

// The fifth argument limits the filter to one format. Type 5 yields a single entry listing three
// extensions.
TEST_F(DialogTest, SaveWithAutoSetFilterFileTypeOffersOnlyThatFormat)
{
    Answer("");
    io.ExecuteSaveDialog("", "", false, pxsfImagesOnly, 5);
    const auto entries = PXParseFilter(seen.filter);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].Patterns, "*.bmp;*.dib;*.rle");
}

// Order of the first selection: the preset name's extension wins. Otherwise FilterDefault (1, the
// TIFF entry) beats the extension of the file last loaded. Indexes 0 and 999 both fall back to 1.
TEST_F(DialogTest, FirstEntrySelection)
{
    const std::string filter = BuildDialogFilter(true, pxsfImagesOnly);
    const int32_t bmp = EntryOf(filter, "Windows Bitmap");
    const int32_t png = EntryOf(filter, "Portable Network Graphics");
    const int32_t tiff = EntryOf(filter, "TIFF");
    ASSERT_TRUE(bmp > 0 && png > 0 && tiff > 0);

    Answer("");
    io.ExecuteSaveDialog("", "/tmp/preset.png", false, pxsfImagesOnly);
    EXPECT_EQ(seen.filterIndex, png) << "the preset name's extension";

    io.Params().FileName = "/tmp/loaded.bmp";
    io.ExecuteSaveDialog("", "", false, pxsfImagesOnly);
    EXPECT_EQ(seen.filterIndex, bmp) << "the extension of the file last loaded";

    io.ExecuteSaveDialog("", "", false, pxsfImagesOnly, -1, 1);
    EXPECT_EQ(seen.filterIndex, tiff) << "FilterDefault wins over the file last loaded";

    io.ExecuteSaveDialog("", "/tmp/preset.png", false, pxsfImagesOnly, -1, 1);
    EXPECT_EQ(seen.filterIndex, png) << "FilterDefault only when the preset name is of its format";

    io.Params().FileName.clear();
    io.ExecuteSaveDialog("", "", false, pxsfImagesOnly, -1, -1, "", "", "", 0);
    EXPECT_EQ(seen.filterIndex, 1) << "index 0 becomes 1";
    io.ExecuteSaveDialog("", "", false, pxsfImagesOnly, -1, -1, "", "", "", 999);
    EXPECT_EQ(seen.filterIndex, 1) << "an index past the list becomes 1";
}

// A component remembers the folder of the last accepted name and the entry used, and the first run
// starts with no folder. A run passing "/elsewhere" and entry 2 uses them but, being cancelled,
// stores nothing: the later run still sees /data/frames. The remembered entry is kept per filter
// list, while the folder is shared.
TEST_F(DialogTest, RemembersFolderAndEntryBetweenRuns)
{
    const std::string filter = BuildDialogFilter(false, pxsfImagesOnly);
    Answer("/data/frames/a.png", 3);
    io.ExecuteOpenDialog("", "", pxsfImagesOnly);
    EXPECT_EQ(seen.initialDir, "");

    Answer("");
    io.ExecuteOpenDialog("", "", pxsfImagesOnly);
    EXPECT_EQ(seen.initialDir, "/data/frames");
    EXPECT_EQ(seen.filterIndex, 3);

    // A cancelled run changes nothing; an explicit folder or entry wins.
    io.ExecuteOpenDialog("/elsewhere", "", pxsfImagesOnly, -1, -1, "", "", "", 2);
    EXPECT_EQ(seen.initialDir, "/elsewhere");
    EXPECT_EQ(seen.filterIndex, 2);

    // Another filter list keeps its own entry.
    io.ExecuteOpenDialog("", "", pxsfImagesOnly, -1, -1, "Voze VAR|*.vozevar|All Files|*.*");
    EXPECT_EQ(seen.filterIndex, 1);
    EXPECT_EQ(seen.initialDir, "/data/frames");

    // Dialogs of another component start afresh.
    TRastrumIO other;
    other.FileDialogRunner = io.FileDialogRunner;
    other.ExecuteOpenDialog("", "", pxsfImagesOnly);
    EXPECT_EQ(seen.initialDir, "");
}

// TrackFormat tries a known typed extension first, then the selected entry (0 means none), then
// DefaultExt with or without its dot. When nothing names a format it returns 0 and leaves FileType
// at 77.
TEST_F(DialogTest, TrackFormatOrder)
{
    TSaveRastrumDialog d(&io);
    d.AttachedRastrumIO = &io;
    d.SetShowFormats(pxsfImagesOnly);
    const int32_t png = EntryOf(d.Filter(), "Portable Network Graphics");
    struct {
        const char* typed;
        int32_t entry;
        const char* defaultExt;
        int32_t expected;
    } const cases[] = {
        {"a.tif", png, "", 1},     // the typed extension
        {"a.xyz", png, "", 8},     // unknown typed extension: the selected entry
        {"a", png, "", 8},         // no extension: the selected entry
        {"a", 0, "gif", 2},        // no entry: DefaultExt
        {"a", 0, ".pcx", 4},       // DefaultExt with its dot
        {"a", 0, "", 0},           // nothing names a format
    };
    for (const auto& c : cases) {
        d.DefaultExt = c.defaultExt;
        io.Params().FileType = 77;
        EXPECT_EQ(d.TrackFormat(c.typed, c.entry), c.expected) << c.typed << " " << c.entry;
        EXPECT_EQ(io.Params().FileType, c.expected ? c.expected : 77) << c.typed;
    }
}

// An empty record gives three blank lines. With 3 x 8 = 24 bits the count is 2^24 = 16777216
// colours. The file's 921654 / 1024 = 900.05 shows as 900.1 KB. Memory is ((24*640+31)/32)*4*480 =
// 923460 bytes, which is 901.8 KB.
TEST_F(DialogTest, PreviewInfoLines)
{
    TIOParams p;
    EXPECT_EQ(PXPreviewInfoLines(p, 100), (std::array<std::string, 3>{}));

    p.FileType = 5;
    p.StoredWidth = 640;
    p.StoredHeight = 480;
    p.SamplesPerPixel = 3;
    p.BitsPerSample = 8;
    auto lines = PXPreviewInfoLines(p, 921654);
    EXPECT_EQ(lines[0], p.FormatDescription());
    EXPECT_FALSE(lines[0].empty());
    EXPECT_EQ(lines[1], "640 x 480 pixels, 16777216 Colors");
    EXPECT_EQ(lines[2], "900.1 KB (File), 901.8 KB (Mem)");

    // 16-bit RGB shows "48 bit Colors", and a frame count appears once there is more than one
    // frame. 32-bit RGB shows "RGB HDR".
    p.BitsPerSample = 16;
    p.SetImageCount(3);
    EXPECT_EQ(PXPreviewInfoLines(p, 10)[1], "640 x 480 pixels, 48 bit Colors, 3 frames");
    p.BitsPerSample = 32;
    p.SetImageCount(1);
    EXPECT_EQ(PXPreviewInfoLines(p, 10)[1], "640 x 480 pixels, RGB HDR");

    // 1-bit images count one bit per pixel for memory: ((1*33+31)/32)*4*2 = 16 bytes.
    p.SamplesPerPixel = 1;
    p.BitsPerSample = 1;
    p.StoredWidth = 33;
    p.StoredHeight = 2;
    lines = PXPreviewInfoLines(p, 10);
    EXPECT_EQ(lines[1], "33 x 2 pixels, 2 Colors");
    EXPECT_EQ(lines[2], "10 bytes (File), 16 bytes (Mem)");
    // The memory estimate divides by 32 without rounding and truncates at the end:
    // ((24+31)/32)*4*1 = 6.875.
    p.SamplesPerPixel = 3;
    p.BitsPerSample = 8;
    p.StoredWidth = 1;
    p.StoredHeight = 1;
    EXPECT_EQ(PXPreviewInfoLines(p, 0)[2], "0 bytes (File), 6 bytes (Mem)");
    p.StoredWidth = 0;
    EXPECT_EQ(PXPreviewInfoLines(p, 0)[1], "16777216 Colors") << "no size part without a size";

    // PXPowerOfTwoText(64) gives the exact 2^64, a value one past the largest a 64-bit unsigned
    // integer holds. 5.5 MB is 5767168 / 1048576.
    EXPECT_EQ(PXPowerOfTwoText(0), "1");
    EXPECT_EQ(PXPowerOfTwoText(64), "18446744073709551616");
    EXPECT_EQ(PXByteCountText(1023), "1023 bytes");
    EXPECT_EQ(PXByteCountText(5 * 1024 * 1024 + 512 * 1024), "5.5 MB");
}

// 400x100 fitted into 200x200 halves both sides, giving 200x50. Thumbnail pixels are 3 bytes each,
// row by row, so row 25 samples the black left half and the white right half. A smaller image
// keeps its size, and an empty one gives width 0.
TEST(DialogPreview, ThumbnailKeepsAspectAndNeverEnlarges)
{
    TPXBitmap b(400, 100, px8g);
    for (int32_t x = 0; x < 400; ++x)
        b.SetPixelByte(x, 50, uint8_t(x < 200 ? 0 : 255));
    const TPXThumbnail t = PXMakeThumbnail(b, 200, 200);
    EXPECT_EQ(t.Width, 200);
    EXPECT_EQ(t.Height, 50);
    ASSERT_EQ(t.Pixels.size(), size_t(200 * 50 * 3));
    EXPECT_EQ(t.Pixels[(25 * 200 + 10) * 3], 0);
    EXPECT_EQ(t.Pixels[(25 * 200 + 190) * 3], 255);

    TPXBitmap small(10, 20, px24RGB);
    const TPXThumbnail s = PXMakeThumbnail(small, 200, 200);
    EXPECT_EQ(s.Width, 10);
    EXPECT_EQ(s.Height, 20);
    TPXBitmap empty;
    EXPECT_EQ(PXMakeThumbnail(empty, 200, 200).Width, 0);
}

// A plug-in format for the preview: "PVW1", width and height bytes, then gray pixels.
TEST_F(DialogTest, PreviewLoadsAndDescribesAFile)
{
    // The file is "PVW1", a width byte, a height byte, then width x height gray bytes. 4x2 makes
    // 14 file bytes. The 31 memory bytes fit ((24*4+31)/32)*4*2 = 31.75 truncated, so this gray
    // image is estimated at 24 bits per pixel.
    TPXFileFormatInfo f;
    f.FileType = 9100;
    f.FullName = "Preview Test";
    f.Extensions = "PVW";
    f.ReadFunction = [](TStream& s, TPXBitmap& b, TIOParams& p, bool, TProgressRecord&) {
        uint8_t h[6];
        s.ReadBuffer(h, 6);
        b.Allocate(h[4], h[5], px8g);
        for (int32_t y = 0; y < h[5]; ++y)
            s.ReadBuffer(b.Scanline(y), h[4]);
        p.StoredWidth = h[4];
        p.StoredHeight = h[5];
        p.SamplesPerPixel = 1;
        p.BitsPerSample = 8;
    };
    f.TryFunction = [](TStream& s, int32_t) {
        char m[4] = {};
        return s.Read(m, 4) == 4 && std::string(m, 4) == "PVW1";
    };
    RegisterFileFormat(f);

    // The process id keeps the folder apart from other runs, and remove_all at the end deletes
    // every file written here.
    const fs::path dir = fs::temp_directory_path() / ("rastrum-dlg-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const std::string good = (dir / "g.pvw").string();
    {
        std::ofstream o(good, std::ios::binary);
        o.write("PVW1", 4);
        const char wh[2] = {4, 2};
        o.write(wh, 2);
        const char px[8] = {0, 0, 0, 0, char(200), char(200), char(200), char(200)};
        o.write(px, 8);
    }
    const TPXPreviewResult r = PXLoadPreview(good, 100, 100);
    EXPECT_TRUE(r.Loaded);
    EXPECT_EQ(r.Lines[1], "4 x 2 pixels, 256 Colors");
    EXPECT_EQ(r.Lines[2], "14 bytes (File), 31 bytes (Mem)");
    EXPECT_EQ(r.Thumbnail.Width, 4);
    // (1*4+3)*3 is the first byte of row 1, column 3, a pixel the file set to 200.
    EXPECT_EQ(r.Thumbnail.Pixels[(1 * 4 + 3) * 3], 200);

    // Cancelled before it finished: nothing to show.
    EXPECT_FALSE(PXLoadPreview(good, 100, 100, [] { return true; }).Loaded);

    // An RGBA image has 2^24 colours and an opacity, not 2^32 colours.
    TRastrumIO writer;
    writer.Bitmap()->Allocate(3, 2, px24RGB);
    writer.Bitmap()->AlphaChannel()->SetPixelByte(1, 1, 100);
    const std::string rgba = (dir / "rgba.png").string();
    writer.SaveToFile(rgba, 0);
    ASSERT_FALSE(writer.Aborting());
    // The alpha channel shows as "+ alpha" on top of the 2^24 colours, not as 32-bit colour.
    EXPECT_EQ(PXLoadPreview(rgba, 100, 100).Lines[1], "3 x 2 pixels, 16777216 Colors + alpha");

    // Headerless data, text under an image's name, a folder and a missing file: nothing was read,
    // so nothing is described (not the format the name claims): blank lines, no picture.
    const std::string raw = (dir / "dump.raw").string();
    // 100 bytes with no header: no registered format accepts them, so nothing is read and all
    // three lines stay blank.
    std::ofstream(raw, std::ios::binary) << std::string(100, '\x7f');
    const std::string text = (dir / "letter.png").string();
    std::ofstream(text, std::ios::binary) << "Dear reader, this is a letter.\n";
    for (const std::string& name : {raw, text, dir.string(), (dir / "missing.png").string()}) {
        const TPXPreviewResult n = PXLoadPreview(name, 100, 100);
        EXPECT_FALSE(n.Loaded) << name;
        EXPECT_EQ(n.Lines, (std::array<std::string, 3>{})) << name;
    }
    fs::remove_all(dir);
}

}  // namespace

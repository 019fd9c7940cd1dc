// The I/O component: attachment, the load and save frames around the raw reader and writer,
// notifications and progress, background operations, and saves that never destroy a file.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>

#include "common/pxsettings.h"
#include "fake_view.h"
#include "io/pxioparams.h"
#include "io/rastrumio.h"
#include "raw_fixture.h"

namespace {

namespace fs = std::filesystem;

class RastrumIOTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Settings are reset on entry as well as on exit, so every test starts from the defaults
        // whatever the previous test changed.
        PXGlobalSettings().ResetToDefaults();
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // The test name plus the process id gives each test, and each concurrent run of the
        // binary, its own folder; remove_all first clears anything an earlier run with the same
        // name and pid left there.
        dir = fs::temp_directory_path() / ("rastrum-io-" + std::string(info->name()) + "-" + std::to_string(::getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override
    {
        fs::remove_all(dir);
        PXGlobalSettings().ResetToDefaults();
    }

    std::string Path(const std::string& name) const { return (dir / name).string(); }
    static void WriteFile(const std::string& name, const std::vector<uint8_t>& bytes)
    {
        std::ofstream f(name, std::ios::binary);
        f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    }
    // A missing or unreadable file yields an empty vector, because the stream iterator then equals
    // the end iterator at once.
    static std::vector<uint8_t> ReadFile(const std::string& name)
    {
        std::ifstream f(name, std::ios::binary);
        return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    }
    // Names in the test folder (temporary files included).
    std::vector<std::string> FolderContents() const
    {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir))
            names.push_back(e.path().filename().string());
        // directory_iterator gives no fixed order, so the names are sorted to let tests compare
        // against a literal sorted list.
        std::sort(names.begin(), names.end());
        return names;
    }

    fs::path dir;
};

// 4 x 3 px24RGB pixel bytes of a file written binary, interleaved, BGR order, byte-aligned rows.
std::vector<uint8_t> RawBytes()
{
    // 4 px × 3 rows × 3 bytes = 36 bytes, with byte i = i·7+1. These run 1, 8, …, 246, so every
    // byte is distinct and none is zero, and a zeroed bitmap can never pass HoldsRawBytes by
    // chance.
    std::vector<uint8_t> b(4 * 3 * 3);
    for (size_t i = 0; i < b.size(); ++i)
        b[i] = uint8_t(i * 7 + 1);
    return b;
}

// An 8-bit row alignment means byte-aligned rows, so each 4-pixel px24RGB row is exactly 12 file
// bytes with no padding, which is how RawBytes is laid out.
void UseRawLayout(TIOParams& p) { SetRaw(p, 8, rcoBGR, rplInterleaved, rdfBinary); }

// Compares only the first 12 bytes of each of the 3 scanlines with the matching 12-byte slice of
// RawBytes, so any padding the bitmap keeps after a row is ignored.
bool HoldsRawBytes(TPXBitmap& b)
{
    const auto bytes = RawBytes();
    for (int32_t r = 0; r < 3; ++r)
        if (std::memcmp(b.Scanline(r), bytes.data() + 12 * r, 12) != 0)
            return false;
    return true;
}

TEST_F(RastrumIOTest, AttachmentChoosesTheBitmap)
{
    TRastrumIO io;
    // With no view or bitmap attached, the component supplies a bitmap of its own.
    EXPECT_TRUE(io.OwnsBitmap());
    ASSERT_NE(io.Bitmap(), nullptr);

    TPXBitmap viewBitmap;
    TFakeView view(&viewBitmap);
    // Attaching a single-image view makes Bitmap return the view's bitmap, and the component no
    // longer owns one.
    io.SetAttachedRastrum(&view);
    EXPECT_FALSE(io.OwnsBitmap());
    EXPECT_EQ(io.Bitmap(), &viewBitmap);

    // The view replaces its bitmap: the component follows.
    TPXBitmap other;
    view.SetPXBitmap(&other);
    // Bitmap is read through the view each time rather than kept from attach time, so the pointer
    // changes along with the view's.
    EXPECT_EQ(io.Bitmap(), &other);

    // A view without a bitmap is refused with the documented message, and nothing changes.
    TFakeView empty(nullptr);
    try {
        io.SetAttachedRastrum(&empty);
        FAIL() << "a view without a bitmap was accepted";
    } catch (const EPXException& e) {
        EXPECT_STREQ(e.what(), "PXBitmap invalid!");
    }
    // The refused view did not replace the one attached before.
    EXPECT_EQ(io.AttachedRastrum(), &view);

    // A multi-image view is ignored.
    TFakeView multi(&viewBitmap);
    multi.multiImage = true;
    io.SetAttachedRastrum(&multi);
    EXPECT_EQ(io.AttachedRastrum(), &view);

    // Back to an own bitmap; the listener goes with the view.
    io.SetAttachedRastrum(nullptr);
    EXPECT_TRUE(io.OwnsBitmap());
    // Detaching removes the component's listener from the view exactly once.
    EXPECT_EQ(view.removedListeners, 1);

    // A bitmap of the caller's.
    TPXBitmap mine;
    // A bare bitmap can be attached with no view, and then Bitmap and AttachedBitmap return the
    // same pointer.
    io.SetAttachedBitmap(&mine);
    EXPECT_EQ(io.Bitmap(), &mine);
    EXPECT_EQ(io.AttachedBitmap(), &mine);
}

TEST_F(RastrumIOTest, NamesWithoutAFormatGiveUpWithNotificationEight)
{
    TPXBitmap bitmap(2, 2, px24RGB);
    TFakeView view(&bitmap);
    TRastrumIO io;
    io.SetAttachedRastrum(&view);
    std::vector<int> progress;
    io.OnProgress = [&](void*, int p) { progress.push_back(p); };

    const std::string unknown = Path("noise.xyz");
    // The file exists and holds 64 equal bytes, so the refusal for this name does not come from a
    // missing file.
    WriteFile(unknown, std::vector<uint8_t>(64, 0x13));
    // Four names are tried: empty, a local file with an unknown extension, and an http and an ftp
    // address. Each must fail the same way.
    for (const std::string& name : {std::string(), unknown, std::string("http://example.invalid/a.png"),
                                    std::string("ftp://example.invalid/a.tif")}) {
        // Both recorders are cleared on each pass, so every name is checked on its own and must
        // give exactly one notification and one progress report.
        view.notifications.clear();
        progress.clear();
        EXPECT_FALSE(io.LoadFromFile(name)) << name;
        EXPECT_TRUE(io.Aborting()) << name;
        EXPECT_EQ(view.notifications, std::vector<int32_t>{8}) << name;
        // Even a load that never starts ends its frame with a single progress report of 100.
        EXPECT_EQ(progress, std::vector<int>{100}) << name;
        EXPECT_EQ(io.IOState(), 0) << name;
    }
    // Across all four names the view is never asked to update.
    EXPECT_EQ(view.updates, 0);
}

TEST_F(RastrumIOTest, RawLoadFillsTheBitmapAndNamesTheFile)
{
    const std::string name = Path("image.raw");
    WriteFile(name, RawBytes());
    TPXBitmap bitmap(4, 3, px24RGB);
    // The bitmap is zeroed first, and RawBytes holds no zero, so the check below passes only if
    // the load wrote every byte.
    SetAllBytes(bitmap, 0);
    TFakeView view(&bitmap);
    TRastrumIO io;
    io.SetAttachedRastrum(&view);
    UseRawLayout(io.Params());
    // These two fields are set to values no image has, so the checks below can tell whether the
    // raw load overwrote them.
    io.Params().Width = 999;
    io.Params().BitsPerSample = 5;
    std::vector<int> progress;
    io.OnProgress = [&](void*, int p) { progress.push_back(p); };

    EXPECT_TRUE(io.LoadFromFileRaw(name));
    EXPECT_FALSE(io.Aborting());
    EXPECT_TRUE(HoldsRawBytes(bitmap));
    EXPECT_EQ(io.Params().FileType, 21);
    EXPECT_EQ(io.Params().FileName, name);
    // The raw load learns nothing about the image: the sample fields stay.
    EXPECT_EQ(io.Params().Width, 999);
    EXPECT_EQ(io.Params().BitsPerSample, 5);
    // The load is framed by notification 0 before it and 1 after it, followed by a single update
    // of the view for a loaded image.
    EXPECT_EQ(view.notifications, (std::vector<int32_t>{0, 1}));
    EXPECT_EQ(view.updates, 1);
    EXPECT_EQ(view.lastUpdateReason, PXUpdateReasonImageLoaded);
    EXPECT_EQ(view.imageChanges, 1);
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back(), 100);
    // Progress values never go down and the last one is 100.
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));

    // The stream form with an explicit raw type: no name.
    SetAllBytes(bitmap, 0);
    TMemoryStream s(RawBytes().data(), 36);
    // A stream load takes its format from the explicit type instead of a name, and so clears
    // FileName.
    EXPECT_TRUE(io.LoadFromStream(s, 21));
    EXPECT_TRUE(HoldsRawBytes(bitmap));
    EXPECT_EQ(io.Params().FileName, "");
    EXPECT_EQ(io.Params().FileType, 21);

    // A missing file raises the open error and leaves the bitmap alone.
    EXPECT_THROW(io.LoadFromFileRaw(Path("missing.raw")), EFOpenError);
    EXPECT_TRUE(io.Aborting());
}

TEST_F(RastrumIOTest, RawSaveWritesTheLayoutAndReportsTheEnd)
{
    TPXBitmap bitmap(4, 3, px24RGB);
    {
        // The scanlines are filled with RawBytes. With byte-aligned BGR interleaved rows the file
        // must then hold exactly RawBytes, as the check below requires.
        const auto bytes = RawBytes();
        for (int32_t r = 0; r < 3; ++r)
            std::memcpy(bitmap.Scanline(r), bytes.data() + 12 * r, 12);
    }
    TFakeView view(&bitmap);
    TRastrumIO io;
    io.SetAttachedRastrum(&view);
    UseRawLayout(io.Params());
    std::vector<int> progress;
    io.OnProgress = [&](void*, int p) { progress.push_back(p); };
    const std::string name = Path("out.raw");
    io.SaveToFileRaw(name);
    EXPECT_FALSE(io.Aborting());
    EXPECT_EQ(ReadFile(name), RawBytes());
    // A save is framed by notifications 2 and 3, where a load used 0 and 1.
    EXPECT_EQ(view.notifications, (std::vector<int32_t>{2, 3}));
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back(), 100);
    EXPECT_EQ(io.Params().FileType, 21);
    EXPECT_EQ(io.Params().FileName, name);
    // Only the file itself is left in the folder.
    EXPECT_EQ(FolderContents(), std::vector<std::string>{"out.raw"});

    // An empty name does nothing.
    view.notifications.clear();
    // An empty name returns with no notification and no exception.
    io.SaveToFileRaw("");
    EXPECT_TRUE(view.notifications.empty());
}

TEST_F(RastrumIOTest, EmptyBitmapsAreNotSaved)
{
    TPXBitmap empty;
    // The constructor form attaches the caller's bitmap directly.
    TRastrumIO io(&empty);
    const std::string name = Path("empty.raw");
    try {
        io.SaveToFileRaw(name);
        FAIL() << "an empty bitmap was saved";
    } catch (const EPXException& e) {
        EXPECT_STREQ(e.what(), "Bitmap is not valid");
    }
    // The bitmap is checked before the file is created, so nothing is left on disk.
    EXPECT_FALSE(PXFileExists(name));
    TMemoryStream s;
    EXPECT_THROW(io.SaveToStreamRaw(s), EPXException);
    // The stream form refuses too, and writes no bytes.
    EXPECT_EQ(s.Size(), 0);
}

TEST_F(RastrumIOTest, AsyncRawLoadReturnsAtOnceAndRefreshesOnTheUpdateMessage)
{
    const std::string name = Path("async.raw");
    WriteFile(name, RawBytes());
    TPXBitmap bitmap(4, 3, px24RGB);
    SetAllBytes(bitmap, 0);
    TFakeView view(&bitmap);
    TRastrumIO io;
    io.SetAttachedRastrum(&view);
    UseRawLayout(io.Params());
    // In async mode a load runs in a background thread and reaches the view only through posted
    // messages.
    io.SetAsyncMode(true);
    int direct = 0;
    io.OnProgress = [&](void*, int) { ++direct; };

    // The background load stops at its first message until the caller has its answer.
    view.HoldMessages();
    // The call returns true as soon as the load has started, before any pixel is read.
    EXPECT_TRUE(io.LoadFromFileRaw(name));
    // Waiting for the first held message proves the thread is running, so ThreadCount can be
    // checked while it is still blocked.
    view.WaitForMessages(1);
    EXPECT_EQ(io.ThreadCount(), 1);
    // The first posted message carries the same notification code, 0, that a load in the caller's
    // thread sends first.
    EXPECT_EQ(view.Posted().front(), (std::pair<uint32_t, intptr_t>{PXM_IONOTIFY, 0}));
    EXPECT_EQ(view.updates, 0);
    view.ReleaseMessages();
    io.WaitThreads(false);
    EXPECT_EQ(io.ThreadCount(), 0);
    EXPECT_FALSE(io.Aborting());
    EXPECT_TRUE(HoldsRawBytes(bitmap));
    EXPECT_EQ(io.Params().FileType, 21);

    // Nothing touched the view from the background: everything came as messages.
    EXPECT_EQ(view.updates, 0);
    EXPECT_TRUE(view.notifications.empty());
    EXPECT_EQ(direct, 0);
    const auto posted = view.Posted();
    const auto has = [&](uint32_t msg, intptr_t w) {
        return std::find(posted.begin(), posted.end(), std::pair<uint32_t, intptr_t>{msg, w}) != posted.end();
    };
    EXPECT_TRUE(has(PXM_UPDATE, 0));
    EXPECT_TRUE(has(PXM_IONOTIFY, 1));
    EXPECT_TRUE(has(PXM_PROGRESS, 100));
    // Dispatch delivers the posted messages in the caller's thread. Only then do the update and
    // the two notifications reach the view, in the same order as a synchronous load.
    view.Dispatch();
    EXPECT_EQ(view.updates, 1);
    EXPECT_EQ(view.notifications, (std::vector<int32_t>{0, 1}));
}

TEST_F(RastrumIOTest, BackgroundFailuresOnlySetAborting)
{
    const std::string name = Path("bad.raw");
    WriteFile(name, RawBytes());
    TPXBitmap bitmap(4, 3, px24RGB);
    TFakeView view(&bitmap);
    TRastrumIO io;
    io.SetAttachedRastrum(&view);
    UseRawLayout(io.Params());
    // A row alignment of zero is refused by the raw reader, which gives a failure that happens
    // inside the background thread.
    io.Params().RawRowAlign = 0;  // refused by the reader with an exception
    io.SetAsyncMode(true);
    // The call still returns true, because the failure happens after it has returned; the only
    // trace is Aborting.
    EXPECT_TRUE(io.LoadFromFileRaw(name));
    io.WaitThreads(false);
    EXPECT_TRUE(io.Aborting());
    // The same failure in the caller's thread reaches the caller.
    io.SetAsyncMode(false);
    EXPECT_THROW(io.LoadFromFileRaw(name), EPXException);
}

TEST_F(RastrumIOTest, ImageIndexAfterTwoColons)
{
    const std::string name = Path("pages.raw");
    WriteFile(name, RawBytes());
    TPXBitmap bitmap(4, 3, px24RGB);
    TRastrumIO io(&bitmap);
    UseRawLayout(io.Params());
    // A "::2" suffix sets both image indexes to 2, and the stored FileName has the suffix removed.
    EXPECT_TRUE(io.LoadFromFileFormat(name + "::2", 21));
    EXPECT_EQ(io.Params().ImageIndex, 2);
    EXPECT_EQ(io.Params().TiffImageIndex, 2);
    EXPECT_EQ(io.Params().FileName, name);
    // A suffix that is not a number still loads, and the image index becomes 0.
    EXPECT_TRUE(io.LoadFromFileFormat(name + "::x", 21));
    EXPECT_EQ(io.Params().ImageIndex, 0);
}

// ---------------------------------------------------------------------------------------------
// Saves that fail, in every way, leave the file that was there byte for byte.
class FailedSave : public RastrumIOTest {
protected:
    // Each test starts with keep.raw holding previous. ExpectUntouched then requires those exact
    // bytes and that keep.raw is the only entry in the folder, so no temporary file may remain.
    void SetUp() override
    {
        RastrumIOTest::SetUp();
        target = Path("keep.raw");
        WriteFile(target, previous);
    }
    // Runs body in a child process and returns its wait status.
    static int InChild(const std::function<void()>& body)
    {
        // The child runs body and then _exit(0), which skips destructors and atexit handlers. If
        // body kills itself or calls _exit with another code, the status shows that instead.
        const pid_t pid = ::fork();
        if (pid == 0) {
            body();
            ::_exit(0);
        }
        // The raw wait status is returned so that callers can tell a normal exit from death by a
        // signal.
        int status = 0;
        ::waitpid(pid, &status, 0);
        return status;
    }
    void ExpectUntouched()
    {
        EXPECT_EQ(ReadFile(target), previous);
        EXPECT_EQ(FolderContents(), std::vector<std::string>{"keep.raw"});
    }

    std::string target;
    const std::vector<uint8_t> previous = Bytes("the user's file, which a failed save must keep");
};

TEST_F(FailedSave, WriterException)
{
    TPXBitmap bitmap(64, 64, px24RGB);
    TFakeView view(&bitmap);
    TRastrumIO io;
    io.SetAttachedRastrum(&view);
    std::vector<int> progress;
    io.OnProgress = [&](void*, int p) { progress.push_back(p); };
    // A negative row alignment makes the raw writer throw, as the raw writer tests show, so the
    // save fails partway.
    io.Params().RawRowAlign = -8;
    EXPECT_THROW(io.SaveToFileRaw(target), EPXException);
    EXPECT_TRUE(io.Aborting());
    // The frame still ends properly.
    EXPECT_EQ(view.notifications, (std::vector<int32_t>{2, 3}));
    EXPECT_EQ(progress, std::vector<int>{100});
    ExpectUntouched();
}

TEST_F(FailedSave, DiskFull)
{
    // A file size limit makes the system refuse writes beyond 64 KiB, as a full disk would.
    const int status = InChild([&] {
        ::signal(SIGXFSZ, SIG_IGN);
        // The limit is 64 KiB, while a 512×512 px24RGB bitmap is 786432 bytes. With SIGXFSZ
        // ignored, an oversized write returns an error instead of ending the process.
        rlimit limit{64 << 10, 64 << 10};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        TPXBitmap bitmap(512, 512, px24RGB);
        TRastrumIO io(&bitmap);
        // The child exits 0 only when the save set Aborting. An exit code of 3 means the save
        // reported success after a short write.
        io.SaveToFileRaw(target);
        ::_exit(io.Aborting() ? 0 : 3);
    });
    // A crash or signal in the child counts as a failure here, not as a refused save.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "a short write was taken for a saved file";
    ExpectUntouched();
}

TEST_F(FailedSave, ProcessKilledWhileSaving)
{
    const int status = InChild([&] {
        TPXBitmap bitmap(512, 512, px24RGB);
        TRastrumIO io(&bitmap);
        io.Params().RawColorOrder = rcoRGB;  // row by row
        // The callback kills the child at the first report of 50 or more. The save frame always
        // ends with 100, so the child cannot exit normally and must end by SIGKILL, as checked
        // below.
        io.OnProgress = [](void*, int p) {
            if (p >= 50)
                ::raise(SIGKILL);
        };
        io.SaveToFileRaw(target);
    });
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
    ExpectUntouched();
}

TEST_F(FailedSave, FolderThatCannotTakeTheFile)
{
    TPXBitmap bitmap(8, 8, px24RGB);
    TRastrumIO io(&bitmap);
    // The folder is never created, so the file cannot be opened; Aborting is set and keep.raw is
    // left as it was.
    EXPECT_THROW(io.SaveToFileRaw(Path("no-such-folder/x.raw")), EFCreateError);
    EXPECT_TRUE(io.Aborting());
    ExpectUntouched();
}

// ---------------------------------------------------------------------------------------------
// Saves respect what the file system says about the target.
TEST_F(FailedSave, ReadOnlyFileIsReplacedOnlyWhenForced)
{
    ::chmod(target.c_str(), 0444);
    // keep.raw has been made read-only, so a normal save must be refused with the exact message
    // below, and the same text must appear in LastError.
    TPXBitmap bitmap(8, 8, px24RGB);
    TRastrumIO io(&bitmap);
    try {
        io.SaveToFileRaw(target);
        ADD_FAILURE() << "a read-only file was replaced";
    } catch (const EFCreateError& e) {
        EXPECT_EQ(std::string(e.what()), "Cannot create file \"" + target + "\". Permission denied");
    }
    EXPECT_TRUE(io.Aborting());
    EXPECT_EQ(io.LastError(), "Cannot create file \"" + target + "\". Permission denied");
    ExpectUntouched();

    // With read-only overwrite allowed the save succeeds and clears LastError. The 8×8 px24RGB
    // image gives 8·8·3 = 192 bytes.
    io.SetOverwriteReadOnly(true);
    io.SaveToFileRaw(target);
    EXPECT_FALSE(io.Aborting());
    EXPECT_EQ(io.LastError(), "");
    EXPECT_EQ(ReadFile(target).size(), 8u * 8 * 3);
    struct stat st{};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    // The mode bits are checked after the forced save and must still be 0444.
    EXPECT_EQ(st.st_mode & 0777, 0444u) << "a forced save keeps the file read-only";
}

TEST_F(FailedSave, SymbolicLinksAreWrittenThrough)
{
    const std::string link = Path("link.raw");
    // The link target is relative, "keep.raw", so the link resolves inside the test folder.
    fs::create_symlink("keep.raw", link);
    TPXBitmap bitmap(8, 8, px24RGB);
    TRastrumIO io(&bitmap);
    // Saving through the link writes keep.raw (192 bytes), and link.raw is still a symbolic link
    // with the same target.
    io.SaveToFileRaw(link);
    EXPECT_FALSE(io.Aborting());
    EXPECT_TRUE(fs::is_symlink(link)) << "the link was replaced by a file";
    EXPECT_EQ(fs::read_symlink(link), "keep.raw");
    EXPECT_EQ(ReadFile(target).size(), 8u * 8 * 3);
    EXPECT_EQ(FolderContents(), (std::vector<std::string>{"keep.raw", "link.raw"}));

    // A link to nothing is refused and stays as it was; nothing appears where it points.
    const std::string dangling = Path("dangling.raw");
    fs::create_symlink("gone.raw", dangling);
    // A dangling link is refused with a message that names the link and its target. The link is
    // kept and gone.raw is not created, as the folder listing shows.
    EXPECT_THROW(io.SaveToFileRaw(dangling), EFCreateError);
    EXPECT_EQ(io.LastError(), "Cannot create file \"" + dangling +
                                  "\". It is a symbolic link to \"gone.raw\", which does not exist");
    EXPECT_TRUE(fs::is_symlink(dangling));
    EXPECT_EQ(FolderContents(), (std::vector<std::string>{"dangling.raw", "keep.raw", "link.raw"}));
}

TEST_F(FailedSave, StaleSaveTemporariesAreCleanedUp)
{
    // Writes a small file and, when old is set, moves its modification time 25 hours back.
    const auto make = [&](const std::string& name, bool old) {
        WriteFile(Path(name), Bytes("left by a killed save"));
        if (old)
            fs::last_write_time(Path(name), fs::file_time_type::clock::now() - std::chrono::hours(25));
    };
    make(".keep.raw.saving-0123abcd.tmp", true);   // stale: removed
    make(".other.png.saving-89ABCDEF.tmp", true);  // stale but held by a running save: kept
    make(".keep.raw.saving-fedcba98.tmp", false);  // recent: kept
    make(".keep.raw.saving-xyz.tmp", true);        // not a name saves use: kept
    make("notes.tmp", true);
    // The exclusive flock on this file must keep it from being removed even though it is old.
    const int held = ::open(Path(".other.png.saving-89ABCDEF.tmp").c_str(), O_RDONLY);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);

    TPXBitmap bitmap(8, 8, px24RGB);
    TRastrumIO io(&bitmap);
    // A save anywhere in the folder triggers the cleanup. The lock is released only after the save
    // has finished.
    io.SaveToFileRaw(Path("new.raw"));
    ::close(held);
    EXPECT_FALSE(io.Aborting());
    // Of the five planted files only .keep.raw.saving-0123abcd.tmp is gone. The list is in sorted
    // order, with dotted names first.
    EXPECT_EQ(FolderContents(),
              (std::vector<std::string>{".keep.raw.saving-fedcba98.tmp", ".keep.raw.saving-xyz.tmp",
                                        ".other.png.saving-89ABCDEF.tmp", "keep.raw", "new.raw", "notes.tmp"}));
}

// A file system of 64 KiB, mounted for the test when it may mount one.
class FullFileSystem : public RastrumIOTest {
protected:
    void SetUp() override
    {
        RastrumIOTest::SetUp();
        mount = dir / "small";
        fs::create_directories(mount);
        // A 64k tmpfs is mounted over the subfolder with its errors discarded. Any non-zero result
        // means no mount, and the test is skipped.
        const std::string cmd = "mount -t tmpfs -o size=64k rastrum-test " + mount.string() + " 2>/dev/null";
        mounted = std::system(cmd.c_str()) == 0;
        if (!mounted)
            GTEST_SKIP() << "cannot mount a small tmpfs here (needs root and mount rights); full-disk saves untested";
    }
    void TearDown() override
    {
        // The mount is removed before the base TearDown runs remove_all, so that the mount point
        // is an ordinary empty folder by then.
        if (mounted)
            (void)std::system(("umount " + mount.string()).c_str());
        RastrumIOTest::TearDown();
    }
    fs::path mount;
    bool mounted = false;
};

TEST_F(FullFileSystem, SaveSaysNoSpaceAndKeepsTheFile)
{
    const std::string target = (mount / "keep.raw").string();
    WriteFile(target, Bytes("kept"));
    TPXBitmap bitmap(512, 512, px24RGB);
    TRastrumIO io(&bitmap);
    // The save may report the full disk by throwing or only through Aborting. Either way Aborting
    // and LastError must hold the no-space message.
    bool thrown = false;
    try {
        io.SaveToFileRaw(target);
    } catch (const EStreamError& e) {
        thrown = true;
        EXPECT_EQ(std::string(e.what()), "Cannot write file \"" + target + "\". No space left on device");
    }
    EXPECT_TRUE(thrown || io.Aborting());
    EXPECT_TRUE(io.Aborting());
    EXPECT_EQ(io.LastError(), "Cannot write file \"" + target + "\". No space left on device");
    // keep.raw keeps its four bytes, and no temporary file is left on the small file system.
    EXPECT_EQ(ReadFile(target), Bytes("kept"));
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(mount))
        names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"keep.raw"});
}

}  // namespace

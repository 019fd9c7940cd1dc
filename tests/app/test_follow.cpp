// File > Follow: the raw file on show is reloaded when it changes, whole frames only, with the
// zoom and scroll position kept.
#include <gtest/gtest.h>

#include <QDeadlineTimer>
#include <QLabel>
#include <QSettings>
#include <QTemporaryDir>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <vector>

#include "app/apptest.h"
#include "app/ufollow.h"
#include "app/umain.h"
#include "app/zezizod.h"
#include "bitmap/pxbitmap.h"

namespace {

// Writes the bytes and moves the file's time on, so that a rewrite of the same size is a change
// even within the file system's time resolution.
void Rewrite(const std::string& name, const std::vector<uint8_t>& bytes, int step)
{
    std::ofstream(name, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    namespace fs = std::filesystem;
    fs::last_write_time(name, fs::file_time_type::clock::now() + std::chrono::seconds(step));
}

// A 64 x 48 gray frame of one value.
std::vector<uint8_t> Frame(uint8_t value) { return std::vector<uint8_t>(64 * 48, value); }

}  // namespace

TEST(FollowMode, ReloadsWholeFramesKeepingTheView)
{
    TestApp();
    QTemporaryDir dir;
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, dir.filePath(QStringLiteral("settings")));
    const std::string file = dir.filePath(QStringLiteral("sim.raw")).toStdString();
    Rewrite(file, Frame(10), 1);
    TZezIzodForms forms = PXCreateForms();
    TMainForm& main = *forms.MainForm;
    main.show();
    // 64 x 48, 8-bit gray (item 1), no header, B G R, interleaved, binary, row alignment 8.
    main.OpenRecent(TRecentFile{QString::fromStdString(file), true, 64, 48, 1, 0, 1, 0, 0, 8});
    TPXBitmap& bitmap = *main.RastrumView1->PXBitmap();
    ASSERT_EQ(bitmap.Scanline(0)[0], 10);
    main.RastrumView1->SetZoom(400);
    main.RastrumView1->SetScrollXY(30, 20);
    const int32_t scrollX = main.RastrumView1->ScrollX(), scrollY = main.RastrumView1->ScrollY();

    main.Follow1->setChecked(true);
    TRawFollower& follower = *main.Follower();
    ASSERT_TRUE(follower.Active());
    EXPECT_FALSE(follower.CheckNow());  // nothing changed yet

    // A rewrite: the new picture, the same view.
    Rewrite(file, Frame(20), 2);
    EXPECT_TRUE(follower.CheckNow());
    EXPECT_EQ(bitmap.Scanline(47)[63], 20);
    EXPECT_EQ(main.RastrumView1->Zoom(), 400);
    EXPECT_EQ(main.RastrumView1->ScrollX(), scrollX);
    EXPECT_EQ(main.RastrumView1->ScrollY(), scrollY);

    // Half a frame written: left alone until the frame is whole.
    std::vector<uint8_t> half = Frame(30);
    half.resize(half.size() / 2);
    Rewrite(file, half, 3);
    EXPECT_FALSE(follower.CheckNow());
    EXPECT_EQ(bitmap.Scanline(0)[0], 20);
    EXPECT_TRUE(main.lblImage->text().contains(QStringLiteral("waiting for a whole frame")));

    // Frames appended: the newest whole one is shown, a partial one after it is not.
    std::vector<uint8_t> frames = Frame(30);
    for (uint8_t v : {40, 50}) {
        const auto f = Frame(v);
        frames.insert(frames.end(), f.begin(), f.end());
    }
    frames.resize(frames.size() + 100, 99);
    Rewrite(file, frames, 4);
    EXPECT_TRUE(follower.CheckNow());
    EXPECT_EQ(bitmap.Scanline(0)[0], 50);

    // Without being asked: the watcher or the poll notices a change by itself.
    Rewrite(file, Frame(60), 5);
    QDeadlineTimer deadline(10000);
    while (bitmap.Scanline(0)[0] != 60 && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    EXPECT_EQ(bitmap.Scanline(0)[0], 60);

    main.Follow1->setChecked(false);
    EXPECT_FALSE(follower.Active());
}

TEST(LayoutFiles, OpenFileReadsDataBesideItsLayoutFile)
{
    TestApp();
    QTemporaryDir dir;
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, dir.filePath(QStringLiteral("settings")));
    const std::string file = dir.filePath(QStringLiteral("grab.dat")).toStdString();
    std::vector<uint8_t> bytes(5, 0xEE);  // a header
    for (int i = 0; i < 12; ++i)
        bytes.push_back(uint8_t(10 * i));
    Rewrite(file, bytes, 1);
    std::ofstream(file + ".layout") << "width = 4\nheight = 3\nformat = 8g\nheader = 5\n";
    TZezIzodForms forms = PXCreateForms();
    TMainForm& main = *forms.MainForm;
    main.LoadImageFile(file);
    TPXBitmap& bitmap = *main.RastrumView1->PXBitmap();
    ASSERT_EQ(bitmap.Width(), 4);
    ASSERT_EQ(bitmap.Height(), 3);
    EXPECT_EQ(bitmap.PixelFormat(), px8g);
    EXPECT_EQ(bitmap.Scanline(2)[3], 110);
    EXPECT_EQ(main.ShownFile(), QString::fromStdString(file));
}

// The workbench of the RAW dialog: live preview off the GUI thread, the finder's candidates,
// presets, the command line and layout files.
#include <gtest/gtest.h>

#include <QClipboard>
#include <QComboBox>
#include <QDeadlineTimer>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPixmap>
#include <QSettings>
#include <QTemporaryDir>

#include <condition_variable>
#include <fstream>
#include <mutex>

#include "app/apptest.h"
#include "app/uraw.h"
#include "app/urawbench.h"
#include "app/urawlayout.h"
#include "io/raw_scenes.h"

namespace {

// Runs the event loop until `done` holds (false after 10 s).
template <typename F>
bool Until(F done)
{
    // The event loop runs in 10 ms slices, so queued signals from the preview worker get delivered
    // between the checks of `done`.
    QDeadlineTimer deadline(10000);
    while (!done() && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    // `done` is checked once more, so a condition met during the last slice still counts as
    // success.
    return done();
}

std::string WriteScene(const QTemporaryDir& dir, const char* name, const std::vector<uint8_t>& bytes)
{
    const std::string path = dir.filePath(QString::fromLatin1(name)).toStdString();
    // The unnamed ofstream is destroyed at the end of this statement, which flushes and closes the
    // file before the path is returned.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return path;
}

}  // namespace

TEST(RawWorkbench, PreviewFollowsTheFieldsWithoutHoldingUpTyping)
{
    TestApp();
    QTemporaryDir dir;
    // A 400 x 300 scene in 24-bit RGB is 400 * 300 * 3 = 360,000 bytes, the size the text below
    // reports.
    const std::string file = WriteScene(dir, "cam.bin", SceneFile(skPhoto, px24RGB, 400, 300, hkNone, 8, 5));
    TfRAW f;
    TRawWorkbench& w = *f.Workbench;
    // The fields are set before the file is chosen, so the first preview already uses 400 x 300.
    f.ImageWidth->setText(QStringLiteral("400"));
    f.ImageHeight->setText(QStringLiteral("300"));
    w.SetFileName(QString::fromStdString(file));
    ASSERT_TRUE(Until([&] { return !w.Thumbnail->pixmap().isNull(); }));
    // The thumbnail is scaled to 240 wide and keeps the 4:3 shape: 300 * 240 / 400 = 180.
    EXPECT_EQ(w.Thumbnail->pixmap().size(), QSize(240, 180));
    EXPECT_EQ(w.SizeText->text(), QStringLiteral("needs all 360,000 bytes of the file"));

    // Hold the worker: typing goes on (a GUI thread that waited for the preview would hang here).
    std::mutex m;
    std::condition_variable cv;
    bool held = false, release = false;
    // The worker calls BeforeJob before each preview job. This one reports that it is held and
    // then blocks until `release`, which keeps the worker stuck inside a job.
    w.BeforeJob = [&] {
        std::unique_lock<std::mutex> lock(m);
        held = true;
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
    };
    // The count of finished previews is taken here so the check below can show that none finished
    // while the worker was held.
    const int before = w.PreviewsDone();
    // The height change queues a job, and the worker then blocks in BeforeJob.
    f.ImageHeight->setText(QStringLiteral("100"));
    {
        std::unique_lock<std::mutex> lock(m);
        // The wait has a 10 s limit, so a worker that never starts makes the test fail instead of
        // hang.
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return held; }));
    }
    for (const char* text : {"1", "12", "120", "1200"})
        f.ImageWidth->setText(QString::fromLatin1(text));  // every keystroke returns at once
    // The worker is still held, so no preview can have finished, yet each setText above has
    // already returned.
    EXPECT_EQ(w.PreviewsDone(), before);
    {
        // `release` is set under the mutex so the waiting predicate sees it. notify_all follows
        // after the lock is dropped.
        std::lock_guard<std::mutex> lock(m);
        release = true;
    }
    cv.notify_all();
    // The last layout typed wins: 1200 x 100.
    ASSERT_TRUE(Until([&] { return w.Thumbnail->pixmap().size() == QSize(240, 20); }));
    EXPECT_EQ(w.SizeText->text(), QStringLiteral("needs all 360,000 bytes of the file"));
    // 1200 x 99 still gives a 240 x 20 thumbnail (19.8 rounded), so the wait on the next line ends
    // at once. The wait after it is the one that waits for the new text.
    f.ImageHeight->setText(QStringLiteral("99"));
    ASSERT_TRUE(Until([&] { return w.Thumbnail->pixmap().size() == QSize(240, 20); }));
    ASSERT_TRUE(Until([&] { return w.SizeText->text().startsWith(QStringLiteral("needs 356,400 of")); }));
    // 1200 * 99 * 3 = 356,400 bytes, and 360,000 - 356,400 = 3,600 bytes are left over.
    EXPECT_EQ(w.SizeText->text(), QStringLiteral("needs 356,400 of 360,000 bytes: 3,600 left over, maybe a header or more frames"));
    // The hook is cleared because its lambda refers to `m`, `cv` and the flags, which are
    // destroyed when the test ends.
    w.BeforeJob = nullptr;
}

TEST(RawWorkbench, GuessListsCandidatesWithThumbnailsAndPickingOneFillsTheFields)
{
    TestApp();
    QTemporaryDir dir;
    // A 320 x 200 gradient at 16 bits gray gives the finder 128,000 bytes to split into candidate
    // layouts.
    const std::string file = WriteScene(dir, "dump.raw", SceneFile(skGradient, px16g, 320, 200, hkNone, 8, 2));
    TfRAW f;
    TRawWorkbench& w = *f.Workbench;
    w.SetFileName(QString::fromStdString(file));
    w.Guess();
    // The candidates arrive asynchronously, so the list is polled until the finder has offered
    // more than one.
    ASSERT_TRUE(Until([&] { return w.Candidates->count() > 1; }));
    EXPECT_FALSE(w.Candidates->item(0)->icon().isNull());
    EXPECT_TRUE(w.Candidates->item(0)->text().contains(QStringLiteral("--raw 320x200 --format 16g")));
    // Selecting a candidate row is enough to copy its layout into the dialog's fields.
    w.Candidates->setCurrentRow(0);
    EXPECT_EQ(f.ImageWidth->text(), QStringLiteral("320"));
    EXPECT_EQ(f.ImageHeight->text(), QStringLiteral("200"));
    EXPECT_EQ(f.PixelFormat->ItemIndex(), 2);  // 16 BPP gray
}

TEST(RawWorkbench, PresetsCommandLineAndLayoutFilesRoundTrip)
{
    TestApp();
    QTemporaryDir dir;
    // The presets go to an INI file in the temporary folder, so the user's own settings are not
    // read or changed.
    QSettings settings(dir.filePath(QStringLiteral("settings.ini")), QSettings::IniFormat);
    TfRAW f;
    TRawWorkbench& w = *f.Workbench;
    w.SetSettings(&settings);
    f.ImageWidth->setText(QStringLiteral("640"));
    f.ImageHeight->setText(QStringLiteral("480"));
    f.HeaderSize->setText(QStringLiteral("512"));
    f.PixelFormat->SetItemIndex(2);
    f.Layouts->ByteOrder->setCurrentIndex(1);  // the sensor and video fields travel too
    // QSettings uses '/' to separate groups in keys, yet the name comes back whole from
    // PresetNames below.
    w.SavePreset(QStringLiteral("Sensor A / 12-bit"));
    // Fields are changed after saving so that LoadPreset has visible values to restore.
    f.ImageWidth->setText(QStringLiteral("1"));
    f.Layouts->ByteOrder->setCurrentIndex(0);
    EXPECT_EQ(w.PresetNames(), QStringList{QStringLiteral("Sensor A / 12-bit")});
    EXPECT_TRUE(w.RenamePreset(QStringLiteral("Sensor A / 12-bit"), QStringLiteral("Bench")));
    // After the rename the old name no longer loads.
    EXPECT_FALSE(w.LoadPreset(QStringLiteral("Sensor A / 12-bit")));
    EXPECT_TRUE(w.LoadPreset(QStringLiteral("Bench")));
    EXPECT_EQ(f.ImageWidth->text(), QStringLiteral("640"));
    EXPECT_EQ(f.HeaderSize->text(), QStringLiteral("512"));
    EXPECT_EQ(f.Layouts->ByteOrder->currentIndex(), 1);

    // The dialog's colour order (B G R by default) is part of the command line.
    const QString data = dir.filePath(QStringLiteral("sensor.bin"));
    // A one-byte file is enough: the expected line depends only on the fields and the paths.
    std::ofstream(data.toStdString()) << "x";
    w.SetFileName(data);
    // CopyCommandLine both returns the line and puts it on the clipboard.
    const QString line = w.CopyCommandLine();
    EXPECT_EQ(QApplication::clipboard()->text(), line);
    // The temporary folder's name holds a space: the names are quoted.
    EXPECT_EQ(line, QStringLiteral("rastrum convert --raw 640x480 --format 16g --header 512 --order bgr --endian big '") + data +
                        "' '" + dir.filePath(QStringLiteral("sensor.png")) + "'");

    // The layout file beside the data comes back when the file is chosen again.
    EXPECT_TRUE(w.SaveLayoutFile().startsWith(QStringLiteral("Layout saved")));
    // The width is changed so the reload from the layout file can be seen.
    f.ImageWidth->setText(QStringLiteral("2"));
    w.SetFileName(data);
    EXPECT_EQ(f.ImageWidth->text(), QStringLiteral("640"));
    EXPECT_EQ(f.ImageHeight->text(), QStringLiteral("480"));

    w.DeletePreset(QStringLiteral("Bench"));
    // Deleting the only preset leaves the list empty.
    EXPECT_TRUE(w.PresetNames().isEmpty());
}

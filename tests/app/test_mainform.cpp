// The program end to end, driving the real main window offscreen: its layout and menu, Open RAW,
// Save RAW, Open File, Save File, Convert, drag and drop, the file dialogs over Qt, and the
// default exception handler.
#include <gtest/gtest.h>

#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QMessageBox>
#include <QMimeData>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <QUrl>

#include <filesystem>
#include <fstream>
#include <memory>
#include <unistd.h>

#include "app/pxfiledialog.h"
#include "app/zezizod.h"
#include "apptest.h"
#include "bitmap/pxbitmap.h"
#include "io/pxformatreg.h"
#include "io/pxioparams.h"
#include "io/rastrumio.h"
#include "platform/pxstreams.h"

namespace fs = std::filesystem;

namespace {

fs::path TempPath() { return fs::temp_directory_path() / ("zezizod-test-" + std::to_string(::getpid())); }

std::string TempDir()
{
    static const fs::path dir = [] {
        fs::create_directories(TempPath());
        return TempPath();
    }();
    return dir.string();
}

// The files a test run writes go when the run ends.
class TTempCleanup : public testing::Environment {
public:
    void TearDown() override
    {
        std::error_code ec;
        fs::remove_all(TempPath(), ec);
    }
};
[[maybe_unused]] testing::Environment* const tempCleanup = testing::AddGlobalTestEnvironment(new TTempCleanup);

// Runs the event loop until done() holds or the time is up; returns done().
bool WaitFor(const std::function<bool()>& done, int ms = 5000)
{
    for (int waited = 0; !done() && waited < ms; waited += 10)
        QTest::qWait(10);
    return done();
}

std::vector<uint8_t> ReadAll(const std::string& name)
{
    std::ifstream f(name, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

// A 1024 x 768 BGR file: four quadrants of plain colours (top left red, top right green,
// bottom left blue, bottom right white), and a marker pixel at (1, 1).
const TRGB kQuadrants[4] = {{0, 0, 255}, {0, 255, 0}, {255, 0, 0}, {255, 255, 255}};
std::string WriteQuadrantRaw(const std::string& file)
{
    std::vector<uint8_t> data(size_t(1024) * 768 * 3);
    for (int y = 0; y < 768; ++y)
        for (int x = 0; x < 1024; ++x) {
            const TRGB c = kQuadrants[(y >= 384 ? 2 : 0) + (x >= 512 ? 1 : 0)];
            uint8_t* p = &data[(size_t(y) * 1024 + size_t(x)) * 3];
            p[0] = c.b;
            p[1] = c.g;
            p[2] = c.r;
        }
    data[(1024 + 1) * 3 + 0] = 10;  // B
    data[(1024 + 1) * 3 + 1] = 20;  // G
    data[(1024 + 1) * 3 + 2] = 30;  // R
    const std::string name = TempDir() + "/" + file;
    std::ofstream(name, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
    return name;
}

// A small plug-in format for Open File and Save File: "ZZT1", width, height (one byte each),
// then 24-bit pixels. Its writer fails for images wider than 200 pixels.
constexpr int32_t kZztType = 9300;
void RegisterZzt()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    TPXFileFormatInfo f;
    f.FileType = kZztType;
    f.FullName = "Test Tiles";
    f.Extensions = "ZZT";
    f.ReadFunction = [](TStream& s, TPXBitmap& b, TIOParams& p, bool, TProgressRecord&) {
        uint8_t h[6];
        s.ReadBuffer(h, 6);
        b.Allocate(h[4], h[5], px24RGB);
        for (int32_t y = 0; y < h[5]; ++y)
            s.ReadBuffer(b.Scanline(y), size_t(h[4]) * 3);
        p.StoredWidth = h[4];
        p.StoredHeight = h[5];
    };
    f.WriteFunction = [](TStream& s, TPXBitmap& b, TIOParams&, TProgressRecord& progress) {
        if (b.Width() > 200 || b.Height() > 200) {
            *progress.AbortFlag = true;
            return;
        }
        const uint8_t h[6] = {'Z', 'Z', 'T', '1', uint8_t(b.Width()), uint8_t(b.Height())};
        s.WriteBuffer(h, 6);
        for (int32_t y = 0; y < b.Height(); ++y)
            s.WriteBuffer(b.Scanline(y), size_t(b.Width()) * 3);
    };
    f.TryFunction = [](TStream& s, int32_t) {
        char m[4] = {};
        return s.Read(m, 4) == 4 && std::string(m, 4) == "ZZT1";
    };
    RegisterFileFormat(f);
}

class MainFormTest : public testing::Test {
protected:
    void SetUp() override
    {
        TestApp();
        modal = std::make_unique<TModalAnswers>();
        RegisterZzt();
        forms = PXCreateForms();
        main = forms.MainForm.get();
        main->show();
        QApplication::processEvents();
        io = main->RastrumView1->IO();
        bitmap = main->RastrumView1->PXBitmap();
        io->FileDialogRunner = [this](TOpenRastrumDialog& d) {
            ++dialogRuns;
            lastFilter = d.Filter();
            if (fileAnswers.empty())
                return false;
            const auto [name, entry] = fileAnswers.front();
            fileAnswers.erase(fileAnswers.begin());
            if (entry > 0)
                d.SetFilterIndex(entry);
            if (name.empty())
                return false;
            d.SetFileName(name);
            return true;
        };
    }
    void TearDown() override
    {
        EXPECT_EQ(modal->Pending(), 0) << "a modal window that was expected did not open";
    }

    // The next file dialog answers name (empty: Cancel), choosing the filter entry when given.
    void FileAnswer(const std::string& name, int32_t entry = 0) { fileAnswers.push_back({name, entry}); }
    // The next modal form of class className is answered by pressing OK after `fill`.
    template <typename TForm>
    void FormAnswer(const char* className, std::function<void(TForm&)> fill, bool ok = true)
    {
        modal->Add(className, [fill, ok](QWidget* w) {
            auto& f = *static_cast<TForm*>(w);
            if (fill)
                fill(f);
            (ok ? f.Button1 : f.Button2)->click();
        });
    }
    void RawOk(std::function<void(TfRAW&)> fill = {}) { FormAnswer<TfRAW>("TfRAW", std::move(fill)); }
    void ConvertTo(int item, std::function<void(TfConvert&)> check = {})
    {
        FormAnswer<TfConvert>("TfConvert", [item, check](TfConvert& f) {
            if (check)
                check(f);
            f.DestPixelFormat->Button(item)->setChecked(true);
        });
    }
    void OpenQuadrants()
    {
        const std::string name = WriteQuadrantRaw("quadrants.vozevar");
        RawOk();
        FileAnswer(name);
        main->OpenRAW1Click();
        ASSERT_EQ(bitmap->Width(), 1024);
    }
    int EntryOf(const std::string& description) const
    {
        const auto entries = PXParseFilter(lastFilter);
        for (size_t i = 0; i < entries.size(); ++i)
            if (entries[i].Description.rfind(description, 0) == 0)
                return int(i + 1);
        return 0;
    }

    TZezIzodForms forms;
    TMainForm* main = nullptr;
    TRastrumIO* io = nullptr;
    TPXBitmap* bitmap = nullptr;
    std::unique_ptr<TModalAnswers> modal;
    std::vector<std::pair<std::string, int32_t>> fileAnswers;
    int dialogRuns = 0;
    std::string lastFilter;
};

TEST(LookupTables, AreInverseAndCoverTheEightFormats)
{
    const int expected[8] = {1, 3, 4, 6, 2, 5, 7, 8};
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(int(ItemIndexToPixelFormat[i]), expected[i]);
        EXPECT_EQ(PixelFormatToItemIndex[int(ItemIndexToPixelFormat[i])], i);
    }
    EXPECT_EQ(ItemIndexOfPixelFormat(pxNull), -1);
    EXPECT_EQ(ItemIndexOfPixelFormat(pxCIELab), -1);
    EXPECT_EQ(ItemIndexOfPixelFormat(px32RGB), -1);
}

TEST_F(MainFormTest, WindowLayoutMenuAndStartup)
{
    EXPECT_EQ(QApplication::applicationName(), "Zez Izod");
    EXPECT_TRUE(main->windowTitle().startsWith("Voze Var Demo - ")) << qPrintable(main->windowTitle());
    EXPECT_EQ(main->centralWidget()->size(), QSize(936, 597));
    EXPECT_EQ(main->pnlInfo->height(), 31);
    EXPECT_EQ(main->RastrumView1->geometry(), QRect(0, 0, 936, 597 - 31));
    EXPECT_EQ(main->Label1->pos(), QPoint(8, 8));
    EXPECT_TRUE(main->Label1->font().bold());
    EXPECT_TRUE(main->Label1->text().startsWith(
        "Note: This demo is for Raw Bitmap files, NOT for Raw images from digital cameras."));
    EXPECT_LE(main->Label1->geometry().right(), main->pnlInfo->width()) << "the note is not clipped";
    EXPECT_FALSE(main->ProgressBar1->isVisible());

    QStringList menus;
    for (QAction* a : main->menuBar()->actions())
        menus << a->text();
    EXPECT_EQ(menus, QStringList({"&File", "&Edit"}));
    QStringList items;
    for (QAction* a : main->File1->actions())
        items << (a->isSeparator() ? "-" : a->text());
    EXPECT_EQ(items, QStringList({"Open File...", "Open RAW...", "-", "Save File...", "Save RAW...", "-", "&Exit"}));
    EXPECT_EQ(main->Edit1->actions().size(), 1);
    EXPECT_EQ(main->ConvertPixelFormat1->text(), "Convert Pixel Format...");

    EXPECT_TRUE(io->NativePixelFormat()) << "FormCreate turns NativePixelFormat on";
    // The view's background is the button face of this application's palette.
    const QColor face = QApplication::palette().color(QPalette::Button);
    EXPECT_EQ(ColorToRGB(clBtnFace), TColor(face.red() | (face.green() << 8) | (face.blue() << 16)));
    EXPECT_EQ(main->RastrumView1->Background(), clBtnFace);
    QApplication::processEvents();
    EXPECT_EQ(main->RastrumView1->viewport()->grab().toImage().pixelColor(100, 100), face);
    EXPECT_FALSE(forms.fRAW->isVisible());
    EXPECT_FALSE(forms.fConvert->isVisible());
}

TEST_F(MainFormTest, OpenRawWithTheDefaultsShowsTheImage)
{
    // The load's progress shows in the bottom panel while it runs, and goes when it ends.
    int shownAt = -1;
    const auto progress = main->RastrumView1->OnProgress;
    main->RastrumView1->OnProgress = [&, progress](void* sender, int percent) {
        progress(sender, percent);
        if (percent < 100 && main->ProgressBar1->isVisible() && main->ProgressBar1->value() == percent)
            shownAt = percent;
    };
    OpenQuadrants();
    EXPECT_GE(shownAt, 0);
    EXPECT_FALSE(main->ProgressBar1->isVisible());
    EXPECT_EQ(bitmap->Height(), 768);
    EXPECT_EQ(bitmap->PixelFormat(), px24RGB);
    EXPECT_EQ(io->Params().FileType, 21);
    EXPECT_EQ(io->Params().RawColorOrder, rcoBGR);
    EXPECT_EQ(lastFilter, "Voze VAR|*.vozevar|All Files|*.*");
    const TRGB marker = bitmap->PixelRGB(1, 1);
    EXPECT_EQ((std::array<int, 3>{marker.r, marker.g, marker.b}), (std::array<int, 3>{30, 20, 10}));
    EXPECT_TRUE(main->windowTitle().startsWith("quadrants.vozevar - 1024 x 768, 24-bit RGB - Voze Var Demo"));

    // What the view shows: the top-left quadrant is red, whatever the zoom.
    QApplication::processEvents();
    const QImage shown = main->RastrumView1->grab().toImage();
    EXPECT_EQ(shown.pixelColor(8, 8), QColor(255, 0, 0));
}

TEST_F(MainFormTest, CancelInTheRawDialogChangesNothing)
{
    OpenQuadrants();
    FormAnswer<TfRAW>("TfRAW", [](TfRAW& f) { f.ImageWidth->setText("16"); }, false);
    main->OpenRAW1Click();
    EXPECT_EQ(dialogRuns, 1) << "no file dialog after Cancel";
    EXPECT_EQ(bitmap->Width(), 1024);
    EXPECT_EQ(bitmap->PixelRGB(1, 1).r, 30);
}

TEST_F(MainFormTest, CancelInTheFileDialogLeavesTheBitmapReallocated)
{
    OpenQuadrants();
    RawOk([](TfRAW& f) {
        f.ImageWidth->setText("100");
        f.ImageHeight->setText("50");
        f.PixelFormat->Button(1)->setChecked(true);  // 8-bit gray
        f.HeaderSize->setText("12");
        f.RowAlign->setText("32");
        f.DataFormat->Button(2)->setChecked(true);
        f.ColorPlanes->Button(1)->setChecked(true);
    });
    FileAnswer("");
    main->OpenRAW1Click();
    EXPECT_EQ(bitmap->Width(), 100);
    EXPECT_EQ(bitmap->Height(), 50);
    EXPECT_EQ(bitmap->PixelFormat(), px8g);
    EXPECT_EQ(io->Params().RawHeaderSize, 12);
    EXPECT_EQ(io->Params().RawRowAlign, 32);
    EXPECT_EQ(io->Params().RawDataFormat, rdfTextHex);
    EXPECT_EQ(io->Params().RawPlanes, rplPlanar);
}

TEST_F(MainFormTest, WidthOfLettersAllocatesAnEmptyBitmap)
{
    OpenQuadrants();
    RawOk([](TfRAW& f) {
        f.ImageWidth->setText("abc");
        f.HeaderSize->setText("x");
    });
    FileAnswer("");
    main->OpenRAW1Click();
    EXPECT_EQ(bitmap->Width(), 0);
    EXPECT_TRUE(bitmap->IsEmpty());
    EXPECT_EQ(io->Params().RawHeaderSize, 0);
    EXPECT_EQ(main->windowTitle().left(14), "Voze Var Demo ");
}

TEST_F(MainFormTest, SaveRawShowsTheCurrentLayoutDisabledAndWritesTheOneChosen)
{
    OpenQuadrants();
    RawOk([](TfRAW& f) {
        EXPECT_EQ(f.ImageWidth->text(), "1024");
        EXPECT_EQ(f.ImageHeight->text(), "768");
        EXPECT_EQ(f.PixelFormat->ItemIndex(), 5);
        EXPECT_FALSE(f.ImageWidth->isEnabled());
        EXPECT_FALSE(f.ImageHeight->isEnabled());
        EXPECT_FALSE(f.PixelFormat->isEnabled());
        f.ColorOrder->Button(0)->setChecked(true);  // R G B
        f.HeaderSize->setText("100");                 // the writer writes no header
    });
    const std::string out = TempDir() + "/saved";
    FileAnswer(out);
    main->SaveRAW1Click();
    EXPECT_EQ(lastFilter, "Voze VAR|*.vozevar");
    const auto bytes = ReadAll(out + ".vozevar");
    ASSERT_EQ(bytes.size(), size_t(1024) * 768 * 3);
    const size_t marker = (1024 + 1) * 3;
    EXPECT_EQ((std::array<int, 3>{bytes[marker], bytes[marker + 1], bytes[marker + 2]}),
              (std::array<int, 3>{30, 20, 10}));
    EXPECT_EQ(bytes[0], 255) << "red first";

    // A later Open RAW enables the three controls again and keeps the values shown.
    RawOk([](TfRAW& f) {
        EXPECT_TRUE(f.ImageWidth->isEnabled());
        EXPECT_TRUE(f.ImageHeight->isEnabled());
        EXPECT_TRUE(f.PixelFormat->isEnabled());
        EXPECT_EQ(f.ImageWidth->text(), "1024");
        EXPECT_EQ(f.ColorOrder->ItemIndex(), 0);
        f.HeaderSize->setText("0");
    });
    FileAnswer(out + ".vozevar");
    main->OpenRAW1Click();
    EXPECT_EQ(bitmap->PixelRGB(1, 1).r, 30) << "read back in the order it was written";
}

TEST_F(MainFormTest, ConvertToTheCurrentFormatKeepsThePixelsAndRefreshes)
{
    OpenQuadrants();
    int paints = 0;
    struct Counter : QObject {
        int* n;
        explicit Counter(int* c) : n(c) {}
        bool eventFilter(QObject*, QEvent* e) override
        {
            if (e->type() == QEvent::Paint)
                ++*n;
            return false;
        }
    } counter(&paints);
    QApplication::processEvents();
    main->RastrumView1->viewport()->installEventFilter(&counter);
    ConvertTo(5, [](TfConvert& f) {
        EXPECT_EQ(f.SourcePixelFormat->ItemIndex(), 5);
        EXPECT_FALSE(f.SourcePixelFormat->isEnabled());
        EXPECT_EQ(f.DestPixelFormat->ItemIndex(), 5);
    });
    main->ConvertPixelFormat1Click();
    QApplication::processEvents();
    main->RastrumView1->viewport()->removeEventFilter(&counter);
    EXPECT_EQ(bitmap->PixelFormat(), px24RGB);
    EXPECT_EQ(bitmap->PixelRGB(1, 1).r, 30);
    EXPECT_GT(paints, 0) << "the view was refreshed";
}

TEST_F(MainFormTest, ConvertToGrayAndBackShowsGray)
{
    OpenQuadrants();
    ConvertTo(1);
    main->ConvertPixelFormat1Click();
    EXPECT_EQ(bitmap->PixelFormat(), px8g);
    EXPECT_TRUE(main->windowTitle().contains("8-bit gray"));
    ConvertTo(5, [](TfConvert& f) { EXPECT_EQ(f.SourcePixelFormat->ItemIndex(), 1); });
    main->ConvertPixelFormat1Click();
    EXPECT_EQ(bitmap->PixelFormat(), px24RGB);
    for (const auto& [x, y] : {std::pair{10, 10}, std::pair{600, 10}, std::pair{10, 500}}) {
        const TRGB c = bitmap->PixelRGB(x, y);
        EXPECT_TRUE(c.r == c.g && c.g == c.b) << x << "," << y;
    }
    EXPECT_NE(bitmap->PixelRGB(10, 10).r, bitmap->PixelRGB(600, 10).r) << "red and green give different grays";
    QApplication::processEvents();
    const QColor shown = main->RastrumView1->grab().toImage().pixelColor(8, 8);
    EXPECT_TRUE(shown.red() == shown.green() && shown.green() == shown.blue());

    // Cancel converts nothing.
    FormAnswer<TfConvert>("TfConvert", [](TfConvert& f) { f.DestPixelFormat->Button(0)->setChecked(true); }, false);
    main->ConvertPixelFormat1Click();
    EXPECT_EQ(bitmap->PixelFormat(), px24RGB);
}

TEST_F(MainFormTest, OpenFileTheRegistryCannotReadKeepsTheImage)
{
    OpenQuadrants();
    const std::string junk = TempDir() + "/junk.xyz";
    std::ofstream(junk, std::ios::binary) << "this is not an image at all, just some words";
    FileAnswer(junk);
    EXPECT_NO_THROW(main->OpenFile1Click());
    EXPECT_EQ(bitmap->Width(), 1024);
    EXPECT_EQ(bitmap->PixelRGB(1, 1).r, 30);
    EXPECT_TRUE(main->lblImage->toolTip().contains("junk.xyz")) << qPrintable(main->lblImage->toolTip());
    EXPECT_EQ(lastFilter, BuildDialogFilter(false, pxsfImagesOnly));

    // A cancelled Open File leaves the image as well.
    FileAnswer("");
    main->OpenFile1Click();
    EXPECT_EQ(bitmap->Width(), 1024);
}

TEST_F(MainFormTest, SaveFileAndOpenFileRoundTrip)
{
    bitmap->Allocate(40, 30, px24RGB);
    for (int y = 0; y < 30; ++y)
        for (int x = 0; x < 40; ++x)
            bitmap->SetPixelRGB(x, y, TRGB{uint8_t(x * 6), uint8_t(y * 8), uint8_t(x + y)});
    // Typed without an extension, with the test format's entry chosen.
    FileAnswer("");
    main->SaveFile1Click();
    const int entry = EntryOf("Test Tiles");
    ASSERT_GT(entry, 0) << lastFilter;
    const std::string out = TempDir() + "/roundtrip";
    FileAnswer(out, entry);
    main->SaveFile1Click();
    ASSERT_TRUE(fs::exists(out + ".zzt"));

    bitmap->Allocate(1, 1, px8g);
    FileAnswer(out + ".zzt");
    main->OpenFile1Click();
    ASSERT_EQ(bitmap->Width(), 40);
    ASSERT_EQ(bitmap->PixelFormat(), px24RGB);
    for (int y = 0; y < 30; y += 7)
        for (int x = 0; x < 40; x += 9) {
            const TRGB c = bitmap->PixelRGB(x, y);
            EXPECT_EQ((std::array<int, 3>{c.r, c.g, c.b}), (std::array<int, 3>{x + y, y * 8, x * 6}));
        }
    EXPECT_TRUE(main->windowTitle().startsWith("roundtrip.zzt - 40 x 30"));
}

TEST_F(MainFormTest, AFailedSaveIsReportedAndKeepsTheOldFile)
{
    const std::string out = TempDir() + "/kept.zzt";
    std::ofstream(out, std::ios::binary) << "old contents";
    bitmap->Allocate(300, 10, px24RGB);  // the test writer refuses more than 200 pixels
    FileAnswer(out);
    EXPECT_THROW(main->SaveFile1Click(), EPXException);
    const auto bytes = ReadAll(out);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "old contents");
}

TEST_F(MainFormTest, DroppingAFileOnTheViewOpensIt)
{
    bitmap->Allocate(3, 2, px24RGB);
    bitmap->SetPixelRGB(2, 1, TRGB{1, 2, 3});
    const std::string out = TempDir() + "/dropped.zzt";
    io->SaveToFile(out, 0);
    ASSERT_FALSE(io->Aborting());
    ASSERT_TRUE(fs::exists(out));
    bitmap->Allocate(1, 1, px8g);

    QMimeData mime;
    mime.setUrls({QUrl::fromLocalFile(QString::fromStdString(out))});
    QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    EXPECT_TRUE(main->RastrumView1->AllowDrop());
    QApplication::sendEvent(main->RastrumView1->viewport(), &enter);
    EXPECT_TRUE(enter.isAccepted());
    QDropEvent drop(QPointF(10, 10), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(main->RastrumView1->viewport(), &drop);
    EXPECT_TRUE(drop.isAccepted());
    EXPECT_TRUE(WaitFor([&] { return bitmap->Width() == 3; }));
    EXPECT_EQ(bitmap->PixelRGB(2, 1).g, 2);
}

TEST_F(MainFormTest, AnExceptionFromACommandIsShownAndTheProgramGoesOn)
{
    const TPXFileDialogRunner runner = io->FileDialogRunner;
    io->FileDialogRunner = [](TOpenRastrumDialog&) -> bool { throw EPXException("Disk on fire"); };
    QString shown;
    modal->Add("QMessageBox", [&shown](QWidget* w) {
        auto* box = static_cast<QMessageBox*>(w);
        shown = box->text();
        box->button(QMessageBox::Ok)->click();
    });
    main->OpenFile1->trigger();
    EXPECT_EQ(shown, "Disk on fire.");
    EXPECT_TRUE(main->isVisible());

    // And from an event handler outside any command, through the application's notify.
    QString again;
    modal->Add("QMessageBox", [&again](QWidget* w) {
        auto* box = static_cast<QMessageBox*>(w);
        again = box->text();
        box->button(QMessageBox::Ok)->click();
    });
    QTimer::singleShot(0, main, [] { throw std::runtime_error("Timer trouble"); });
    EXPECT_TRUE(WaitFor([&] { return !again.isEmpty(); }));
    EXPECT_EQ(again, "Timer trouble.");

    // The program still works.
    io->FileDialogRunner = runner;
    OpenQuadrants();
}

// The Qt dialogs themselves: the registry's entries in Qt's syntax, the preview pane, the name
// returned, and the save dialog's extension.
TEST_F(MainFormTest, QtFileDialogsOfferTheFilterPreviewAndReturnTheName)
{
    bitmap->Allocate(64, 48, px24RGB);
    bitmap->Fill(128);
    const std::string sample = TempDir() + "/sample.zzt";
    io->SaveToFile(sample, 0);
    io->FileDialogRunner = PXRunQtFileDialog;

    QStringList offered;
    QString line2;
    bool sawPicture = false;
    modal->Add("QFileDialog", [&](QWidget* w) {
        auto* dlg = static_cast<QFileDialog*>(w);
        offered = dlg->nameFilters();
        auto* pane = dlg->findChild<TPXPreviewPane*>();
        ASSERT_NE(pane, nullptr);
        dlg->selectFile(QString::fromStdString(sample));
        EXPECT_TRUE(WaitFor([pane] { return !pane->InfoLine(1).isEmpty(); }));
        line2 = pane->InfoLine(1);
        sawPicture = pane->Picture()->pixmap().width() > 0;
        static_cast<QDialog*>(dlg)->accept();
    });
    const std::string chosen = io->ExecuteOpenDialog(TempDir(), "", pxsfImagesOnly);
    EXPECT_EQ(chosen, sample);
    EXPECT_EQ(offered, PXQtNameFilters(PXParseFilter(BuildDialogFilter(false, pxsfImagesOnly))));
    EXPECT_TRUE(offered.contains("All Files (*.*) (*)")) << "every file, with an extension or not";
    EXPECT_EQ(line2, "64 x 48 pixels, 16777216 Colors");
    EXPECT_TRUE(sawPicture);

    modal->Add("QFileDialog", [&](QWidget* w) {
        auto* dlg = static_cast<QFileDialog*>(w);
        for (const QString& f : dlg->nameFilters())
            if (f.startsWith("Test Tiles"))
                dlg->selectNameFilter(f);
        auto* edit = dlg->findChild<QLineEdit*>("fileNameEdit");
        ASSERT_NE(edit, nullptr);
        edit->setText("typed");
        QTest::qWait(300);  // the format follows within 125 ms
        EXPECT_EQ(io->Params().FileType, kZztType);
        static_cast<QDialog*>(dlg)->accept();
    });
    EXPECT_EQ(io->ExecuteSaveDialog(TempDir(), "", false, pxsfImagesOnly), TempDir() + "/typed.zzt");
}

}  // namespace

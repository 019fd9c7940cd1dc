// The program end to end, driving the real main window offscreen: its layout and menus, Open RAW,
// Save RAW, Open File, Save File (and the question before replacing a file), Convert, the
// messages of failed commands, zoom and the View menu, the status bar, Recent Files, files named
// at start, drag and drop, the file dialogs over Qt, and the default exception handler.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QMessageBox>
#include <QMimeData>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QSettings>
#include <QStatusBar>
#include <QTest>
#include <QUrl>

#include <filesystem>
#include <fstream>
#include <memory>
#include <unistd.h>

#include "app/pxfiledialog.h"
#include "app/urawlayout.h"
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

// A format this build knows by name and extension but cannot read (only write).
constexpr int32_t kWriteOnlyType = 9301;
void RegisterWriteOnly()
{
    TPXFileFormatInfo f;
    f.FileType = kWriteOnlyType;
    f.FullName = "Test Writer Only";
    f.Extensions = "ZZW";
    f.WriteFunction = [](TStream& s, TPXBitmap&, TIOParams&, TProgressRecord&) { s.WriteBuffer("ZZW1", 4); };
    RegisterFileFormat(f);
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
    RegisterWriteOnly();
}

class MainFormTest : public testing::Test {
protected:
    void SetUp() override
    {
        TestApp();
        // Settings (the Recent Files list) go to a folder of this run, empty for every test.
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, QString::fromStdString(TempDir() + "/settings"));
        fs::remove_all(TempDir() + "/settings");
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
    // The next message box is answered with `button` (Ok when none); its text goes to *text.
    void MessageAnswer(QString* text, QMessageBox::StandardButton button = QMessageBox::Ok, const char* name = nullptr)
    {
        modal->Add("QMessageBox", [text, button, name](QWidget* w) {
            auto* box = static_cast<QMessageBox*>(w);
            if (name) {
                EXPECT_EQ(box->objectName(), name);
            }
            if (text)
                *text = box->text();
            box->button(button)->click();
        });
    }
    // Sends a mouse move to the view's viewport, as the cursor passing over it does.
    void MoveMouse(QPoint at)
    {
        QWidget* vp = main->RastrumView1->viewport();
        QMouseEvent move(QEvent::MouseMove, QPointF(at), QPointF(vp->mapToGlobal(at)), Qt::NoButton, Qt::NoButton,
                         Qt::NoModifier);
        QApplication::sendEvent(vp, &move);
    }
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
    // The note says what the program is for, and sends nobody to another program.
    const QString note = main->Label1->toolTip();
    EXPECT_TRUE(note.startsWith("Note: This demo is for Raw Bitmap files, NOT for Raw images from digital cameras."));
    EXPECT_FALSE(note.contains("Camera Raw demo"));
    EXPECT_TRUE(note.contains("Open RAW..."));
    EXPECT_LE(main->Label1->geometry().right(), main->pnlInfo->width()) << "the note is not clipped";
    // Messages live in the status bar below the panel, with the room the note left them.
    EXPECT_TRUE(main->statusBar()->isAncestorOf(main->lblImage));
    EXPECT_FALSE(main->pnlInfo->isAncestorOf(main->lblImage));
    EXPECT_GE(main->lblImage->width(), 300);
    EXPECT_FALSE(main->ProgressBar1->isVisible());
    EXPECT_EQ(main->lblSize->text(), "No image");

    QStringList menus;
    for (QAction* a : main->menuBar()->actions())
        menus << a->text();
    EXPECT_EQ(menus, QStringList({"&File", "&Edit", "&View"}));
    QStringList items;
    for (QAction* a : main->File1->actions())
        items << (a->isSeparator() ? "-" : a->text());
    EXPECT_EQ(items, QStringList({"Open File...", "Open RAW...", "&Recent Files", "Follow", "-", "Save File...", "Save RAW...",
                                  "-", "&Exit"}));
    EXPECT_EQ(main->Edit1->actions().size(), 1);
    EXPECT_EQ(main->ConvertPixelFormat1->text(), "Convert Pixel Format...");
    items.clear();
    for (QAction* a : main->View1->actions())
        items << (a->isSeparator() ? "-" : a->text() + " " + a->shortcut().toString());
    EXPECT_EQ(items, QStringList({"Zoom &In Ctrl++", "Zoom &Out Ctrl+-", "&Actual Size (100 %) Ctrl+0",
                                  "&Fit to Window Ctrl+1", "-", "&Resampling Filter "}));
    EXPECT_EQ(main->FitToWindow1->shortcuts().value(1), QKeySequence(Qt::Key_F));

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
    EXPECT_EQ(lastFilter,
              "Raw data|*.raw;*.bin;*.dat;*.data;*.gray;*.rgb;*.yuv;*.pix|Voze VAR|*.vozevar|All Files|*.*");
    const TRGB marker = bitmap->PixelRGB(1, 1);
    EXPECT_EQ((std::array<int, 3>{marker.r, marker.g, marker.b}), (std::array<int, 3>{30, 20, 10}));
    EXPECT_TRUE(main->windowTitle().startsWith("quadrants.vozevar - 1024 x 768, 24-bit RGB - Voze Var Demo"));

    // What the view shows: the top-left quadrant is red, whatever the zoom (larger than the
    // window, the image fits it).
    QApplication::processEvents();
    EXPECT_LT(main->RastrumView1->Zoom(), 100);
    const QImage shown = main->RastrumView1->viewport()->grab().toImage();
    EXPECT_EQ(shown.pixelColor(main->RastrumView1->ImageLeft() + 8, main->RastrumView1->ImageTop() + 8),
              QColor(255, 0, 0));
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

// Letters cannot reach the width any more; a width the dialog refuses keeps it open, and Cancel
// then leaves the image as it was.
TEST_F(MainFormTest, AWidthTheDialogRefusesKeepsTheImage)
{
    OpenQuadrants();
    QString message;
    modal->Add("TfRAW", [](QWidget* w) {
        auto& f = *static_cast<TfRAW*>(w);
        f.ImageWidth->setText("abc");  // set directly, past the field's digit filter
        QTimer::singleShot(0, f.Button1, &QPushButton::click);
    });
    modal->Add("QMessageBox", [this, &message](QWidget* w) {
        message = static_cast<QMessageBox*>(w)->text();
        static_cast<QMessageBox*>(w)->button(QMessageBox::Ok)->click();
        QTimer::singleShot(0, forms.fRAW.get(), [this] { forms.fRAW->Button2->click(); });
    });
    main->OpenRAW1Click();
    EXPECT_EQ(message, "Image Width must be a whole number of at least 1.");
    EXPECT_EQ(dialogRuns, 1) << "no file dialog";
    EXPECT_EQ(bitmap->Width(), 1024);
    EXPECT_EQ(bitmap->PixelRGB(1, 1).r, 30);
    forms.fRAW->ImageWidth->setText("1024");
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
        // The writer writes no header, and the field says so.
        EXPECT_EQ(f.HeaderSize->text(), "0");
        EXPECT_FALSE(f.HeaderSize->isEnabled());
        EXPECT_EQ(f.Label4->text(), "bytes (no header is written)");
        f.ColorOrder->Button(0)->setChecked(true);  // R G B
    });
    forms.fRAW->HeaderSize->setText("100");  // typed for opening: kept for the next Open RAW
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
        EXPECT_EQ(f.HeaderSize->text(), "100");
        EXPECT_TRUE(f.HeaderSize->isEnabled());
        EXPECT_EQ(f.Label4->text(), "bytes");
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
    QString message;
    MessageAnswer(&message, QMessageBox::Ok, "ProblemMessage");
    EXPECT_NO_THROW(main->OpenFile1Click());
    EXPECT_EQ(bitmap->Width(), 1024);
    EXPECT_EQ(bitmap->PixelRGB(1, 1).r, 30);
    EXPECT_EQ(message, "\"junk.xyz\" is not an image in any format this program knows. Headerless pixel data opens "
                       "with Open RAW...");
    EXPECT_EQ(main->lblImage->text(), message) << "the status bar has the whole message";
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
    MessageAnswer(nullptr, QMessageBox::Yes, "ReplaceMessage");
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

// Saving over an existing file asks first, in both save commands; keeping the file writes
// nothing, replacing it writes the image; a new name is not asked about.
TEST_F(MainFormTest, SavingOverAFileAsksFirst)
{
    struct TCase {
        const char* name;
        const char* file;
        void (TMainForm::*command)();
        bool raw;
    } const cases[] = {{"Save File", "photo.zzt", &TMainForm::SaveFile1Click, false},
                       {"Save RAW", "photo.vozevar", &TMainForm::SaveRAW1Click, true}};
    bitmap->Allocate(40, 30, px24RGB);
    bitmap->Fill(0);
    for (const TCase& c : cases) {
        const std::string out = TempDir() + "/" + c.file;
        std::ofstream(out, std::ios::binary) << "the photo";
        for (const auto button : {QMessageBox::No, QMessageBox::Yes}) {
            if (c.raw)
                RawOk();
            FileAnswer(out);
            QString question;
            QString title;
            modal->Add("QMessageBox", [&](QWidget* w) {
                auto* box = static_cast<QMessageBox*>(w);
                EXPECT_EQ(box->objectName(), "ReplaceMessage");
                EXPECT_EQ(box->defaultButton(), box->button(QMessageBox::No)) << "Enter keeps the file";
                question = box->text();
                title = box->windowTitle();
                box->button(button)->click();
            });
            (main->*c.command)();
            EXPECT_EQ(title, c.name);
            EXPECT_TRUE(question.startsWith(QString("\"%1\" already exists in").arg(c.file))) << qPrintable(question);
            EXPECT_TRUE(question.endsWith("Do you want to replace it?"));
            const auto bytes = ReadAll(out);
            if (button == QMessageBox::No) {
                EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "the photo") << c.name;
                EXPECT_TRUE(main->lblImage->text().startsWith("Not saved"));
            } else {
                EXPECT_EQ(bytes.size(), c.raw ? size_t(40 * 30 * 3) : size_t(6 + 40 * 30 * 3)) << c.name;
            }
        }
        // A name that does not exist yet is written without a question.
        const std::string fresh = TempDir() + "/fresh-" + c.file;
        if (c.raw)
            RawOk();
        FileAnswer(fresh);
        (main->*c.command)();
        EXPECT_TRUE(fs::exists(fresh)) << c.name;
    }
}

// A failed open says what happened, keeps the picture shown when nothing was decoded, and the
// caption stays on the picture shown.
TEST_F(MainFormTest, FailedOpensSayWhatHappened)
{
    // A small PNG to damage: 40 x 30 of noise (data that does not compress, about 3.6 KB), with a
    // known pixel near the top.
    bitmap->Allocate(40, 30, px24RGB);
    uint32_t seed = 1;
    for (int y = 0; y < 30; ++y)
        for (int x = 0; x < 40; ++x) {
            seed = seed * 1103515245u + 12345u;
            bitmap->SetPixelRGB(x, y, TRGB{uint8_t(seed >> 8), uint8_t(seed >> 16), uint8_t(seed >> 24)});
        }
    bitmap->SetPixelRGB(5, 2, TRGB{30, 16, 99});
    const std::string png = TempDir() + "/whole.png";
    io->SaveToFile(png, 0);
    ASSERT_FALSE(io->Aborting());
    auto bytes = ReadAll(png);
    const std::string cut = TempDir() + "/cut.png";
    std::ofstream(cut, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size() * 6 / 10));
    const std::string text = TempDir() + "/text.png";
    std::ofstream(text, std::ios::binary) << "Dear reader, this is a letter and not a picture.\n";
    const std::string writeOnly = TempDir() + "/only.zzw";
    std::ofstream(writeOnly, std::ios::binary) << "ZZW1";

    struct TCase {
        std::string file;
        const char* message;
        bool keepsPicture;
    } const cases[] = {
        {text, "\"text.png\" is not an image: its contents are not Portable Network Graphics (PNG) data.", true},
        {writeOnly, "\"only.zzw\" is a Test Writer Only (ZZW) file, a format this build cannot read.", true},
        {TempDir() + "/missing.png", "\"missing.png\" cannot be opened: no such file.", true},
        {cut, "\"cut.png\" is damaged: the Portable Network Graphics (PNG) data ends or breaks before the image is "
              "complete. Showing the part that was read.", false},
    };
    for (const TCase& c : cases) {
        OpenQuadrants();
        const QString caption = main->windowTitle();
        QString message;
        MessageAnswer(&message, QMessageBox::Ok, "ProblemMessage");
        FileAnswer(c.file);
        main->OpenFile1Click();
        EXPECT_TRUE(message.startsWith(c.message)) << qPrintable(message);
        if (c.keepsPicture) {
            EXPECT_EQ(main->windowTitle(), caption) << c.file;
            EXPECT_EQ(bitmap->Width(), 1024);
            EXPECT_EQ(bitmap->PixelRGB(1, 1).r, 30);
        } else {
            // The rows before the damage are shown, and the caption names the file they are from.
            EXPECT_TRUE(main->windowTitle().startsWith("cut.png - 40 x 30")) << qPrintable(main->windowTitle());
            ASSERT_EQ(bitmap->Width(), 40);
            EXPECT_EQ(bitmap->PixelRGB(5, 2).r, 99);
            EXPECT_EQ(bitmap->PixelRGB(5, 2).g, 16);
            const TRGB last = bitmap->PixelRGB(39, 29);
            EXPECT_EQ(last.r + last.g + last.b, 0) << "rows after the damage stay empty";
        }
    }
}

// Open RAW on a file shorter than its layout says so, with the bytes needed and found; the image
// keeps what was read.
TEST_F(MainFormTest, OpenRawOfAShortFileWarnsWithTheByteCounts)
{
    const std::string name = TempDir() + "/short.raw";
    std::ofstream(name, std::ios::binary) << std::string(16 + 10 * 3 * 3, '\x40');  // header and three rows
    RawOk([](TfRAW& f) {
        f.ImageWidth->setText("10");
        f.ImageHeight->setText("8");
        f.HeaderSize->setText("16");
        f.PixelFormat->Button(5)->setChecked(true);
    });
    FileAnswer(name);
    QString message;
    MessageAnswer(&message);
    main->OpenRAW1Click();
    EXPECT_EQ(message, "\"short.raw\" is shorter than the layout: 10 x 8 24-bit RGB after a 16-byte header needs 240 "
                       "bytes of pixel data, the file holds 90. The rest of the image is left black.");
    EXPECT_EQ(bitmap->Width(), 10);
    EXPECT_EQ(bitmap->PixelRGB(9, 2).r, 0x40);
    EXPECT_EQ(bitmap->PixelRGB(9, 3).r, 0);
    forms.fRAW->HeaderSize->setText("0");

    // A file that holds the whole layout opens without a word.
    std::ofstream(name, std::ios::binary) << std::string(10 * 8 * 3, '\x40');
    RawOk();
    FileAnswer(name);
    main->OpenRAW1Click();
    EXPECT_EQ(main->lblImage->text(), "");
}

// The status bar: size and format, zoom, and the pixel under the cursor in the bitmap's own terms,
// at 100 % and at 37.5 %.
TEST_F(MainFormTest, StatusBarShowsThePixelUnderTheCursor)
{
    struct TCase {
        TPXPixelFormat format;
        std::function<void(TPXBitmap&)> set;  // the value at (40, 24)
        const char* value;
        const char* size;
    } const cases[] = {
        {px1g, [](TPXBitmap& b) { b.Scanline(24)[5] = 0x80; }, "bit 1", "64 x 48, 1-bit gray"},
        {px8g, [](TPXBitmap& b) { b.SetPixelByte(40, 24, 77); }, "gray 77", "64 x 48, 8-bit gray"},
        {px16g, [](TPXBitmap& b) { b.SetPixelWord(40, 24, 40000); }, "gray 40000", "64 x 48, 16-bit gray"},
        {px32f, [](TPXBitmap& b) { b.SetPixelFloat(40, 24, 0.375f); }, "gray 0.375", "64 x 48, 32-bit float gray"},
        {px8p,
         [](TPXBitmap& b) {
             b.SetPixelByte(40, 24, 3);
             b.SetPaletteColor(3, 0xFF0000);  // red: blue, green, red from the low byte
         },
         "index 3 (RGB 255, 0, 0)", "64 x 48, 8-bit palette"},
        {px24RGB, [](TPXBitmap& b) { b.SetPixelRGB(40, 24, TRGB{3, 2, 1}); }, "RGB 1, 2, 3", "64 x 48, 24-bit RGB"},
        {pxCMYK,
         [](TPXBitmap& b) {
             uint8_t* p = b.Scanline(24) + 40 * 4;
             p[0] = 255, p[1] = 155, p[2] = 55, p[3] = 0;  // stored inverted
         },
         "CMYK ink 0, 100, 200, 255", "64 x 48, CMYK"},
        {pxRGB48, [](TPXBitmap& b) { b.SetPixelRGB48(40, 24, TRGB48{1000, 2000, 65535}); }, "RGB 1000, 2000, 65535",
         "64 x 48, 48-bit RGB"},
    };
    TRastrumView* view = main->RastrumView1;
    for (const TCase& c : cases) {
        ASSERT_TRUE(bitmap->Allocate(64, 48, c.format));
        bitmap->Fill(0);
        c.set(*bitmap);
        view->Update();
        main->ShowImageInfo();
        EXPECT_EQ(main->lblSize->text(), c.size);
        for (const double zoom : {100.0, 37.5}) {
            view->SetZoom(zoom);
            QApplication::processEvents();
            EXPECT_EQ(main->lblZoom->text(), zoom == 100 ? "Zoom 100 %" : "Zoom 37.5 %");
            // (40, 24) in the image: 40 and 24 screen pixels in at 100 %, 15 and 9 at 37.5 %.
            const int dx = int(40 * zoom / 100), dy = int(24 * zoom / 100);
            MoveMouse(QPoint(view->ImageLeft() + dx, view->ImageTop() + dy));
            EXPECT_EQ(main->lblPixel->text(), QString("x 40, y 24: %1").arg(c.value)) << c.size << " at " << zoom;
            MoveMouse(QPoint(view->ImageLeft(), view->ImageTop()));
            EXPECT_TRUE(main->lblPixel->text().startsWith("x 0, y 0: ")) << qPrintable(main->lblPixel->text());
        }
        // Off the image (left of it, the picture being centred): no pixel.
        MoveMouse(QPoint(view->ImageLeft() - 3, view->ImageTop() + 2));
        EXPECT_EQ(main->lblPixel->text(), "");
    }
    // An alpha channel is shown after the colour.
    bitmap->Allocate(64, 48, px24RGB);
    bitmap->Fill(0);
    bitmap->AlphaChannel()->SetPixelByte(40, 24, 128);
    view->Update();
    view->SetZoom(100);
    MoveMouse(QPoint(view->ImageLeft() + 40, view->ImageTop() + 24));
    EXPECT_EQ(main->lblPixel->text(), "x 40, y 24: RGB 0, 0, 0, alpha 128");
}

// The View menu and its shortcuts; the zoom a new image gets.
TEST_F(MainFormTest, ViewMenuZoomsAndNewImagesFitTheWindow)
{
    ASSERT_TRUE(WaitForActive(main));
    TRastrumView* view = main->RastrumView1;
    // A first image larger than the window fits it; a small one is shown at 100 %.
    OpenQuadrants();
    const double fit = view->Zoom();
    EXPECT_LT(fit, 100);
    EXPECT_LE(1024 * fit / 100, view->viewport()->width());
    EXPECT_EQ(main->lblZoom->text(), "Zoom " + ZoomText(fit));
    const std::string small = TempDir() + "/small.zzt";
    bitmap->Allocate(40, 30, px24RGB);
    io->SaveToFile(small, 0);
    FileAnswer(small);
    main->OpenFile1Click();
    EXPECT_DOUBLE_EQ(view->Zoom(), 100);

    // Keys: Ctrl++ and Ctrl+- step, Ctrl+0 is 100 %, F fits (also a small image, enlarged).
    main->activateWindow();  // back from the dialogs
    ASSERT_TRUE(WaitForActive(main));
    QTest::keyClick(main, Qt::Key_Plus, Qt::ControlModifier);
    EXPECT_GT(view->Zoom(), 100);
    QTest::keyClick(main, Qt::Key_Minus, Qt::ControlModifier);
    QTest::keyClick(main, Qt::Key_Minus, Qt::ControlModifier);
    EXPECT_LT(view->Zoom(), 100);
    QTest::keyClick(main, Qt::Key_0, Qt::ControlModifier);
    EXPECT_DOUBLE_EQ(view->Zoom(), 100);
    QTest::keyClick(main, Qt::Key_F);
    EXPECT_GT(view->Zoom(), 1000);
    EXPECT_TRUE(main->FitToWindow1->isChecked());
    EXPECT_EQ(main->ZoomMode(), zmFit);
    QTest::keyClick(main, Qt::Key_0, Qt::ControlModifier);
    QTest::keyClick(main, Qt::Key_1, Qt::ControlModifier);
    EXPECT_GT(view->Zoom(), 1000);

    // A zoom the user chose is kept for the next image, also one chosen with the wheel.
    main->ActualSize1->trigger();
    main->ZoomOut1->trigger();
    const double chosen = view->Zoom();
    EXPECT_EQ(main->ZoomMode(), zmKeep);
    OpenQuadrants();
    EXPECT_DOUBLE_EQ(view->Zoom(), chosen);
    main->FitToWindow1->trigger();
    QWheelEvent wheel(QPointF(50, 50), QPointF(50, 50), QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
    QApplication::sendEvent(view->viewport(), &wheel);
    EXPECT_EQ(main->ZoomMode(), zmKeep);

    // The resampling filter of the view.
    for (QAction* a : main->ResamplingFilter1->actions())
        if (a->text() == "&Lanczos 3")
            a->trigger();
    EXPECT_EQ(view->ZoomFilter(), rfLanczos3);
    int checked = 0;
    for (QAction* a : main->ResamplingFilter1->actions())
        checked += a->isChecked() ? 1 : 0;
    EXPECT_EQ(checked, 1);
}

// Files named at start open; opened files go to Recent Files, raw ones with their layout, and
// open again from there without asking for it.
TEST_F(MainFormTest, StartupFilesAndRecentFiles)
{
    bitmap->Allocate(20, 10, px24RGB);
    bitmap->SetPixelRGB(3, 4, TRGB{9, 8, 7});
    const std::string first = TempDir() + "/first.zzt", second = TempDir() + "/second.zzt";
    io->SaveToFile(first, 0);
    io->SaveToFile(second, 0);
    bitmap->Allocate(1, 1, px8g);
    main->OpenStartupFiles({QString::fromStdString(first), QString::fromStdString(second)});
    EXPECT_EQ(bitmap->Width(), 20);
    EXPECT_EQ(bitmap->PixelRGB(3, 4).b, 9);
    EXPECT_TRUE(main->windowTitle().startsWith("first.zzt - 20 x 10"));
    QList<TRecentFile> recent = main->RecentFiles();
    ASSERT_EQ(recent.size(), 2);
    EXPECT_EQ(recent[0].File, QString::fromStdString(first));
    EXPECT_EQ(recent[1].File, QString::fromStdString(second));
    EXPECT_FALSE(recent[0].Raw);

    // A raw file remembers its layout.
    const std::string raw = WriteQuadrantRaw("recent.raw");
    RawOk([](TfRAW& f) { f.HeaderSize->setText("0"); });
    FileAnswer(raw);
    main->OpenRAW1Click();
    recent = main->RecentFiles();
    ASSERT_EQ(recent.size(), 3);
    EXPECT_TRUE(recent[0].Raw);
    EXPECT_EQ(recent[0].Width, 1024);
    EXPECT_EQ(recent[0].Height, 768);
    EXPECT_EQ(recent[0].FormatItem, 5);
    EXPECT_EQ(recent[0].ColorOrder, 1);
    QStringList captions;
    for (QAction* a : main->RecentFiles1->actions())
        captions << (a->isSeparator() ? "-" : a->text());
    EXPECT_EQ(captions, QStringList({"&1 recent.raw (raw 1024 x 768)", "&2 first.zzt", "&3 second.zzt", "-",
                                     "&Clear Recent Files"}));

    // The dialog now says something else; the recent entry opens with its own layout, no dialog.
    forms.fRAW->ImageWidth->setText("16");
    forms.fRAW->ColorOrder->SetItemIndex(0);
    bitmap->Allocate(1, 1, px8g);
    main->RecentFiles1->actions().at(0)->trigger();
    EXPECT_EQ(dialogRuns, 1);
    ASSERT_EQ(bitmap->Width(), 1024);
    EXPECT_EQ(bitmap->PixelRGB(1, 1).r, 30);
    EXPECT_EQ(forms.fRAW->ImageWidth->text(), "1024") << "the dialog shows the layout used";

    // A file that has gone is said so and taken off the list.
    fs::remove(second);
    QString message;
    MessageAnswer(&message);
    main->RecentFiles1->actions().at(2)->trigger();
    EXPECT_TRUE(message.endsWith("second.zzt\" no longer exists; it was taken off the Recent Files list."));
    EXPECT_EQ(main->RecentFiles().size(), 2);
    main->ClearRecentFiles();
    EXPECT_TRUE(main->RecentFiles().isEmpty());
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

TEST_F(MainFormTest, SensorVideoLayoutsOpenAndSaveRaw)
{
    // A 4 x 2 full-range I420 frame: white on the left half, pure luma 76 with red chroma on the
    // right (one chroma sample each).
    const std::vector<uint8_t> frame = {255, 255, 76, 76, 255, 255, 76, 76, 128, 85, 128, 255};
    const std::string name = TempDir() + "/frame.yuv";
    std::ofstream(name, std::ios::binary).write(reinterpret_cast<const char*>(frame.data()), std::streamsize(frame.size()));
    RawOk([](TfRAW& f) {
        f.ImageWidth->setText("4");
        f.ImageHeight->setText("2");
        f.PixelFormat->Button(5)->setChecked(true);  // 24-bit RGB
        f.Layouts->Yuv->setCurrentIndex(1);          // I420
        f.Layouts->Range->setCurrentIndex(1);        // full
    });
    FileAnswer(name);
    main->OpenRAW1Click();
    ASSERT_EQ(bitmap->PixelFormat(), px24RGB);
    EXPECT_EQ(io->Params().RawYuv, ryuvI420);
    EXPECT_EQ(bitmap->PixelRGB(0, 1).r, 255);
    EXPECT_EQ(bitmap->PixelRGB(0, 1).b, 255);
    EXPECT_GE(bitmap->PixelRGB(3, 0).r, 250);
    EXPECT_LE(bitmap->PixelRGB(3, 0).g, 2);
    // Saved with the same layout, the frame comes back byte for byte.
    RawOk();
    const std::string out = TempDir() + "/frame-out.vozevar";
    FileAnswer(out);
    main->SaveRAW1Click();
    EXPECT_EQ(ReadAll(out), frame);
}

}  // namespace

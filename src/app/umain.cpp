/*
 * Runs the main window: the view, a note panel and a status bar under File, Edit and View menus.
 * Every way of opening a picture (menu, drop, Recent Files, startup arguments) ends in
 * LoadImageFile or LoadRawFile; a raw open first passes the RAW dialog, which ApplyRawDialog turns
 * into an allocated bitmap and raw I/O parameters. A load that changes the picture goes through
 * ImageOpened, which retargets Follow, applies the zoom mode and records the file, with any raw
 * layout, in Recent Files kept in QSettings. ShowImageInfo then refreshes caption and status bar
 * and repeats any problem in a message box.
 */
#include "app/umain.h"

#include <QActionGroup>
#include <QApplication>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QFontDatabase>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QSettings>
#include <QStatusBar>
#include <QMenuBar>
#include <QMimeData>
#include <QProgressBar>
#include <QScreen>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>
#include <filesystem>
#include <new>

#include "app/pxapplication.h"
#include "app/uconvert.h"
#include "app/ufollow.h"
#include "app/uraw.h"
#include "app/urawlayout.h"
#include "app/urawbench.h"
#include "io/pxrawlayoutfile.h"
#include "bitmap/pxbitmap.h"
#include "io/pxformatreg.h"
#include "io/pxioparams.h"
#include "io/pxrawbitmap.h"
#include "io/pxrawlayout.h"
#include "io/rastrumio.h"

// Maps a radio item of the RAW and Convert dialogs (0 to 7, in the order those lists show) to a
// pixel format. PixelFormatToItemIndex below is its inverse, indexed by the format's integer value
// with slot 0 holding -1; the two tables must be changed together.
const TPXPixelFormat ItemIndexToPixelFormat[8] = {px1g, px8g, px16g, px32f, px8p, px24RGB, pxCMYK, pxRGB48};
const int32_t PixelFormatToItemIndex[9] = {-1, 0, 4, 1, 2, 5, 3, 6, 7};

int32_t ItemIndexOfPixelFormat(TPXPixelFormat format)
{
    const int f = int(format);
    // Values outside 1 to 8 have no table slot and no dialog item: they get -1 rather than a read
    // past the table.
    return (f >= 1 && f <= 8) ? PixelFormatToItemIndex[f] : -1;
}

// Short names used in the caption, the status bar and messages; any other value reads "no pixel
// format".
QString PixelFormatCaption(TPXPixelFormat format)
{
    switch (format) {
    case px1g: return QStringLiteral("1-bit gray");
    case px8p: return QStringLiteral("8-bit palette");
    case px8g: return QStringLiteral("8-bit gray");
    case px16g: return QStringLiteral("16-bit gray");
    case px24RGB: return QStringLiteral("24-bit RGB");
    case px32f: return QStringLiteral("32-bit float gray");
    case pxCMYK: return QStringLiteral("CMYK");
    case pxRGB48: return QStringLiteral("48-bit RGB");
    case pxCIELab: return QStringLiteral("CIE Lab");
    case px32RGB: return QStringLiteral("32-bit RGB");
    default: return QStringLiteral("no pixel format");
    }
}

// Formats the pixel at (x, y) for the status bar by reading the bitmap's own storage. The caller
// keeps x and y inside the bitmap; only the alpha lookup is bounds-checked here.
QString PixelValueText(TPXBitmap& bitmap, int32_t x, int32_t y)
{
    auto rgb = [](int r, int g, int b) { return QStringLiteral("%1, %2, %3").arg(r).arg(g).arg(b); };
    const uint8_t* p = bitmap.Scanline(y);
    QString text;
    switch (bitmap.PixelFormat()) {
    // One bit per pixel, eight to a byte, leftmost pixel in the high bit: x = 10 reads byte 1
    // shifted right by 5.
    case px1g: text = QStringLiteral("bit %1").arg((p[x >> 3] >> (7 - (x & 7))) & 1); break;
    case px8g: text = QStringLiteral("gray %1").arg(p[x]); break;
    case px16g: text = QStringLiteral("gray %1").arg(bitmap.PixelWord(x, y)); break;
    // Up to seven significant digits, about the precision a float holds.
    case px32f: text = QStringLiteral("gray %1").arg(double(bitmap.PixelFloat(x, y)), 0, 'g', 7); break;
    case px8p: {
        const TRGB c = bitmap.PaletteColor(p[x]);
        text = QStringLiteral("index %1 (RGB %2)").arg(p[x]).arg(rgb(c.r, c.g, c.b));
        break;
    }
    case px24RGB: {
        const uint8_t* q = p + size_t(x) * 3;  // stored blue, green, red
        text = QStringLiteral("RGB %1").arg(rgb(q[2], q[1], q[0]));
        break;
    }
    case pxCMYK: {
        // Stored inverted (255 = no ink): shown as the amount of ink.
        const uint8_t* q = p + size_t(x) * 4;
        text = QStringLiteral("CMYK ink %1, %2, %3, %4").arg(255 - q[0]).arg(255 - q[1]).arg(255 - q[2]).arg(255 - q[3]);
        break;
    }
    case pxRGB48: {
        const TRGB48 c = bitmap.PixelRGB48(x, y);
        text = QStringLiteral("RGB %1").arg(rgb(c.r, c.g, c.b));
        break;
    }
    case pxCIELab: {
        const uint8_t* q = p + size_t(x) * 3;
        // L is shown unsigned, a and b as signed bytes: a stored 200 shows as -56.
        text = QStringLiteral("Lab %1, %2, %3").arg(q[0]).arg(int(int8_t(q[1]))).arg(int(int8_t(q[2])));
        break;
    }
    case px32RGB: {
        const uint8_t* q = p + size_t(x) * 4;
        // Four bytes a pixel in the same blue, green, red order as 24-bit; the fourth byte is not
        // shown.
        text = QStringLiteral("RGB %1").arg(rgb(q[2], q[1], q[0]));
        break;
    }
    // Other formats give an empty text and skip the alpha suffix.
    default: return QString();
    }
    // The alpha channel is a separate bitmap and may be smaller than the image, so its own bounds
    // are checked.
    if (TPXBitmap* alpha = bitmap.AlphaChannelIfPresent(); alpha && x < alpha->Width() && y < alpha->Height())
        text += QStringLiteral(", alpha %1").arg(alpha->PixelByte(x, y));
    return text;
}

QString ZoomText(double percent) { return QString::number(percent, 'f', 2).remove(QRegularExpression(QStringLiteral("\\.?0+$"))) + QStringLiteral(" %"); }

namespace {

const char* const kCaption = "Voze Var Demo - www.rastrum.example";
const char* const kNote =
    "Note: This demo is for Raw Bitmap files, NOT for Raw images from digital cameras. "
    "Open RAW... reads headerless pixel data.";
// Filters are description|patterns pairs, patterns separated by semicolons, handed to the I/O
// component's file dialogs.
const char* const kRawOpenFilter =
    "Raw data|*.raw;*.bin;*.dat;*.data;*.gray;*.rgb;*.yuv;*.pix|Voze VAR|*.vozevar|All Files|*.*";
const char* const kRawSaveFilter = "Voze VAR|*.vozevar";
// Cap on the Recent Files list, applied both when it is read and when it is stored.
constexpr int kRecentMax = 8;

// Text of an edit as a decimal integer; 0 when it is not one.
int32_t IntOf(const QString& text)
{
    // Leading and trailing spaces are ignored, but any other character fails the whole parse:
    // "12px" and "0x10" both give 0.
    bool ok = false;
    const int v = text.trimmed().toInt(&ok, 10);
    return ok ? v : 0;
}

QString FileNameOnly(const std::string& name) { return QFileInfo(QString::fromStdString(name)).fileName(); }
QString FileNameOnly(const QString& name) { return QFileInfo(name).fileName(); }

// A local file named by a drag, or "" when the drag holds none.
QString DraggedFile(const QMimeData* mime)
{
    // The first URL that is a local regular file wins; folders and non-local URLs are skipped.
    if (!mime || !mime->hasUrls())
        return QString();
    for (const QUrl& url : mime->urls())
        if (url.isLocalFile() && QFileInfo(url.toLocalFile()).isFile())
            return url.toLocalFile();
    return QString();
}

// The name a format goes by in messages ("Portable Network Graphics (PNG)").
QString FormatName(int32_t fileType)
{
    const TPXFileFormatInfo* entry = FindFormatById(fileType);
    if (!entry || entry->FullName.empty())
        return QStringLiteral("format %1").arg(fileType);
    const QString name = QString::fromStdString(entry->FullName);
    const QString ext = QString::fromStdString(FirstExtension(entry)).toUpper();
    // The extension is appended only when the full name does not already contain it, compared
    // case-sensitively with the upper-cased extension.
    return ext.isEmpty() || name.contains(ext) ? name : QStringLiteral("%1 (%2)").arg(name, ext);
}

// The message of the exception being handled (call inside a catch block).
QString CurrentExceptionText()
{
    try {
        // Rethrowing lets the handlers below classify the active exception by type. bad_alloc
        // comes first because it derives from std::exception and would otherwise reach the next
        // handler.
        throw;
    } catch (const std::bad_alloc&) {
        return QStringLiteral("out of memory");
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("unknown error");
    }
}

// The filters the View menu offers, in its order.
struct TFilterItem {
    const char* caption;
    TResampleFilter filter;
};
// Each action stores its filter's integer value as its data, which SetViewFilter compares to
// re-check the menu.
const TFilterItem kFilters[] = {
    {"&None (sharp pixels)", rfNone}, {"&Fast Linear", rfFastLinear}, {"&Bilinear", rfBilinear},
    {"Bi&cubic", rfBicubic},          {"&Lanczos 3", rfLanczos3},     {"&Mitchell", rfMitchell},
    {"&Hermite", rfHermite},          {"B-&Spline", rfBSpline},       {"&Triangle", rfTriangle},
    {"B&ell", rfBell},
};

}  // namespace

// Construction order matters: the view comes first because BuildViewMenu reads its current filter,
// and the status bar labels must exist before FormCreate, whose ShowImageInfo writes to them.
TMainForm::TMainForm(QWidget* parent) : QMainWindow(parent)
{
    setObjectName(QStringLiteral("MainForm"));
    setWindowTitle(QString::fromLatin1(kCaption));

    auto* client = new QWidget(this);
    client->setObjectName(QStringLiteral("ClientArea"));
    auto* layout = new QVBoxLayout(client);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    RastrumView1 = new TRastrumView(client);
    RastrumView1->setObjectName(QStringLiteral("RastrumView1"));
    RastrumView1->SetBackground(clBtnFace);
    // Files dropped on the view open as "Open File..." would. Drag events reach the view or its
    // viewport, whichever accepts drops.
    RastrumView1->SetAllowDrop(true);
    // Both the view and its viewport are filtered: drag events go to whichever accepts drops, and
    // Leave comes from the viewport.
    RastrumView1->installEventFilter(this);
    RastrumView1->viewport()->installEventFilter(this);
    // The status bar follows the cursor without a button held.
    RastrumView1->viewport()->setMouseTracking(true);
    layout->addWidget(RastrumView1, 1);

    // The bottom panel holds only the note now; messages go to the status bar below it and, for
    // failures, to a message box, so the note can no longer hide them.
    pnlInfo = new QWidget(client);
    pnlInfo->setObjectName(QStringLiteral("pnlInfo"));
    pnlInfo->setFixedHeight(31);
    // Its resize events drive ElideNote, which keeps the note on one line.
    pnlInfo->installEventFilter(this);
    layout->addWidget(pnlInfo);

    noteText_ = QString::fromLatin1(kNote);
    Label1 = new QLabel(noteText_, pnlInfo);
    Label1->setObjectName(QStringLiteral("Label1"));
    // Tahoma when installed, otherwise the application font; the 12-pixel size is fixed and does
    // not follow any form scaling.
    QFont noteFont = QFontDatabase::families().contains(QStringLiteral("Tahoma")) ? QFont(QStringLiteral("Tahoma"))
                                                                                  : QApplication::font();
    noteFont.setPixelSize(12);
    noteFont.setBold(true);
    Label1->setFont(noteFont);
    Label1->setToolTip(noteText_);
    Label1->move(8, 8);
    Label1->adjustSize();

    QStatusBar* bar = statusBar();
    bar->setObjectName(QStringLiteral("StatusBar1"));
    bar->setSizeGripEnabled(true);
    lblImage = new QLabel(bar);
    lblImage->setObjectName(QStringLiteral("lblImage"));
    lblImage->setMinimumWidth(120);
    // Stretch 1 gives lblImage whatever width the permanent widgets on the right leave.
    bar->addWidget(lblImage, 1);
    lblPixel = new QLabel(bar);
    lblPixel->setObjectName(QStringLiteral("lblPixel"));
    bar->addPermanentWidget(lblPixel);
    lblSize = new QLabel(bar);
    lblSize->setObjectName(QStringLiteral("lblSize"));
    bar->addPermanentWidget(lblSize);
    lblZoom = new QLabel(bar);
    lblZoom->setObjectName(QStringLiteral("lblZoom"));
    // Sized up front for a wide zoom text, so the bar does not shift as the zoom changes.
    lblZoom->setMinimumWidth(lblZoom->fontMetrics().horizontalAdvance(QStringLiteral("Zoom 1234.56 %")) + 20);
    for (QLabel* l : {lblPixel, lblSize, lblZoom})
        l->setContentsMargins(10, 0, 10, 0);
    bar->addPermanentWidget(lblZoom);
    ProgressBar1 = new QProgressBar(bar);
    ProgressBar1->setObjectName(QStringLiteral("ProgressBar1"));
    ProgressBar1->setRange(0, 100);
    ProgressBar1->setMaximumWidth(200);
    bar->addPermanentWidget(ProgressBar1);
    // Shown by Progress only while a percentage from 0 to 99 is being reported.
    ProgressBar1->hide();

    setCentralWidget(client);
    BuildMenu();

    // The client area (view and panel) is 936 x 597; the menu bar and the status bar come on top
    // of it.
    resize(936, 597 + menuBar()->sizeHint().height() + bar->sizeHint().height());
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->availableGeometry();
        // Centred on the primary screen's available area; with no screen the window stays where
        // the platform puts it.
        move(area.left() + (area.width() - width()) / 2, area.top() + (area.height() - height()) / 2);
    }
    // Runs last, since the I/O callbacks and ShowImageInfo touch widgets created above.
    FormCreate();
}

TMainForm::~TMainForm() = default;

void TMainForm::SetForms(TfRAW* raw, TfConvert* convert)
{
    fRAW_ = raw;
    fConvert_ = convert;
}

void TMainForm::BuildMenu()
{
    // Wraps each handler in PXRunCommand before connecting it; Follow1 and the filter actions are
    // connected without it.
    auto command = [this](QAction* action, void (TMainForm::*handler)()) {
        connect(action, &QAction::triggered, this, [this, handler] { PXRunCommand([this, handler] { (this->*handler)(); }); });
    };
    File1 = menuBar()->addMenu(QStringLiteral("&File"));
    File1->setObjectName(QStringLiteral("File1"));
    OpenFile1 = File1->addAction(QStringLiteral("Open File..."));
    OpenFile1->setObjectName(QStringLiteral("OpenFile1"));
    OpenFile1->setShortcut(QKeySequence::Open);
    command(OpenFile1, &TMainForm::OpenFile1Click);
    OpenRAW1 = File1->addAction(QStringLiteral("Open RAW..."));
    OpenRAW1->setObjectName(QStringLiteral("OpenRAW1"));
    command(OpenRAW1, &TMainForm::OpenRAW1Click);
    RecentFiles1 = File1->addMenu(QStringLiteral("&Recent Files"));
    RecentFiles1->setObjectName(QStringLiteral("RecentFiles1"));
    Follow1 = File1->addAction(QStringLiteral("Follow"));
    Follow1->setObjectName(QStringLiteral("Follow1"));
    Follow1->setCheckable(true);
    Follow1->setStatusTip(QStringLiteral("Reload the raw file on show whenever it changes"));
    // toggled also fires for setChecked from code, so SetFollow's own setChecked comes back into
    // this lambda.
    connect(Follow1, &QAction::toggled, this, [this](bool on) { SetFollow(on); });
    N1 = File1->addSeparator();
    N1->setObjectName(QStringLiteral("N1"));
    SaveFile1 = File1->addAction(QStringLiteral("Save File..."));
    SaveFile1->setObjectName(QStringLiteral("SaveFile1"));
    SaveFile1->setShortcut(QKeySequence::Save);
    command(SaveFile1, &TMainForm::SaveFile1Click);
    SaveRAW1 = File1->addAction(QStringLiteral("Save RAW..."));
    SaveRAW1->setObjectName(QStringLiteral("SaveRAW1"));
    command(SaveRAW1, &TMainForm::SaveRAW1Click);
    N2 = File1->addSeparator();
    N2->setObjectName(QStringLiteral("N2"));
    Exit1 = File1->addAction(QStringLiteral("&Exit"));
    Exit1->setObjectName(QStringLiteral("Exit1"));
    command(Exit1, &TMainForm::Exit1Click);

    Edit1 = menuBar()->addMenu(QStringLiteral("&Edit"));
    Edit1->setObjectName(QStringLiteral("Edit1"));
    ConvertPixelFormat1 = Edit1->addAction(QStringLiteral("Convert Pixel Format..."));
    ConvertPixelFormat1->setObjectName(QStringLiteral("ConvertPixelFormat1"));
    command(ConvertPixelFormat1, &TMainForm::ConvertPixelFormat1Click);
    BuildViewMenu();
    // Needs RecentFiles1, created above; it reads the stored list through Settings.
    RebuildRecentMenu();
}

void TMainForm::BuildViewMenu()
{
    View1 = menuBar()->addMenu(QStringLiteral("&View"));
    View1->setObjectName(QStringLiteral("View1"));
    auto add = [this](QAction*& action, const char* name, const QString& caption, QList<QKeySequence> keys,
                      void (TMainForm::*handler)()) {
        action = View1->addAction(caption);
        action->setObjectName(QString::fromLatin1(name));
        action->setShortcuts(keys);
        connect(action, &QAction::triggered, this, [this, handler] { PXRunCommand([this, handler] { (this->*handler)(); }); });
    };
    // Two shortcuts for Zoom In: Ctrl+Plus, and Ctrl+= for keyboards where plus needs Shift on the
    // = key.
    add(ZoomIn1, "ZoomIn1", QStringLiteral("Zoom &In"),
        {QKeySequence(Qt::CTRL | Qt::Key_Plus), QKeySequence(Qt::CTRL | Qt::Key_Equal)}, &TMainForm::ZoomIn1Click);
    add(ZoomOut1, "ZoomOut1", QStringLiteral("Zoom &Out"), {QKeySequence(Qt::CTRL | Qt::Key_Minus)},
        &TMainForm::ZoomOut1Click);
    add(ActualSize1, "ActualSize1", QStringLiteral("&Actual Size (100 %)"), {QKeySequence(Qt::CTRL | Qt::Key_0)},
        &TMainForm::ActualSize1Click);
    add(FitToWindow1, "FitToWindow1", QStringLiteral("&Fit to Window"),
        {QKeySequence(Qt::CTRL | Qt::Key_1), QKeySequence(Qt::Key_F)}, &TMainForm::FitToWindow1Click);
    // Checkable so it shows when zmFit is on; the other zoom commands uncheck it.
    FitToWindow1->setCheckable(true);
    View1->addSeparator();
    ResamplingFilter1 = View1->addMenu(QStringLiteral("&Resampling Filter"));
    ResamplingFilter1->setObjectName(QStringLiteral("ResamplingFilter1"));
    // A QActionGroup is exclusive by default, so checking one filter unchecks the others.
    auto* group = new QActionGroup(ResamplingFilter1);
    for (const TFilterItem& item : kFilters) {
        QAction* a = ResamplingFilter1->addAction(QString::fromLatin1(item.caption));
        a->setCheckable(true);
        a->setData(int(item.filter));
        // The initial check follows whatever filter the view starts with.
        a->setChecked(item.filter == RastrumView1->ZoomFilter());
        group->addAction(a);
        const TResampleFilter f = item.filter;
        connect(a, &QAction::triggered, this, [this, f] { SetViewFilter(f); });
    }
}

void TMainForm::FormCreate()
{
    // First use of the view's I/O component: it is created and attached here.
    TRastrumIO* io = RastrumView1->IO();
    io->SetNativePixelFormat(true);
    // Progress from both the view and its bitmap goes to the status bar's progress bar.
    RastrumView1->OnProgress = [this](void*, int percent) { Progress(percent); };
    RastrumView1->PXBitmap()->OnProgress = [this](void*, int percent) { Progress(percent); };
    // A zoom the user chose with the wheel is kept for the next image.
    RastrumView1->OnZoomIn = [this](TRastrumView*, double&) { zoomMode_ = zmKeep; };
    RastrumView1->OnZoomOut = [this](TRastrumView*, double&) { zoomMode_ = zmKeep; };
    // After a zoom or scroll the same screen point lies over another pixel, so the pixel readout
    // is redone from the last mouse position.
    RastrumView1->OnViewChange = [this](TRastrumView*, int32_t) {
        ShowZoom();
        ShowPixelAt(lastMouse_);
    };
    RastrumView1->OnMouseMove = [this](TRastrumView*, TShiftState, int32_t x, int32_t y) {
        // Kept in viewport coordinates so that ShowPixelAt can be rerun without a mouse event.
        lastMouse_ = QPoint(x, y);
        ShowPixelAt(lastMouse_);
    };
    ShowImageInfo();
}

// ---------------------------------------------------------------------------------------------
void TMainForm::OpenFile1Click()
{
    TRastrumIO* io = RastrumView1->IO();
    // A cancelled dialog returns an empty name, which LoadImageFile ignores.
    LoadImageFile(io->ExecuteOpenDialog("", "", pxsfImagesOnly, -1, -1, "", "", "", 0, true));
}

void TMainForm::LoadImageFile(const std::string& name)
{
    if (name.empty())
        return;  // a cancelled dialog
    const QString shown = FileNameOnly(name);
    const QFileInfo info(QString::fromStdString(name));
    // exists() tells a folder from a missing path for the message.
    if (!info.isFile()) {
        ShowImageInfo(QStringLiteral("\"%1\" cannot be opened: %2.")
                          .arg(shown, info.exists() ? QStringLiteral("it is a folder") : QStringLiteral("no such file")));
        return;
    }
    // What the file is, told before anything is loaded, so that a file this program cannot read
    // leaves the picture (and the caption naming it) as they were.
    const int32_t byContent = FindFileFormat(name, 0);
    // The second lookup runs only when the first finds nothing; which of the two succeeded decides
    // the wording of a later failure below.
    const int32_t fileType = byContent != 0 ? byContent : FindFileFormat(name, 2);
    // Only files neither lookup recognises try a layout sidecar. A true result means the sidecar
    // was handled, either loaded or with its own message already shown, so nothing more is said
    // here.
    if (fileType == 0 && OpenWithLayoutFile(name))
        return;
    if (fileType == 0) {
        ShowImageInfo(QStringLiteral("\"%1\" is not an image in any format this program knows. "
                                     "Headerless pixel data opens with Open RAW...").arg(shown));
        return;
    }
    const TPXFileFormatInfo* entry = FindFormatById(fileType);
    // A format known to the registry but with no reader in this build is reported by name instead
    // of being attempted.
    if (!entry || !entry->ReadFunction) {
        ShowImageInfo(QStringLiteral("\"%1\" is a %2 file, a format this build cannot read.").arg(shown, FormatName(fileType)));
        return;
    }

    TRastrumIO* io = RastrumView1->IO();
    TPXBitmap* bitmap = RastrumView1->PXBitmap();
    // The reader marks the bitmap changed once it allocates the new picture; until then a
    // failure has left the old one in place.
    bitmap->SetModified(false);
    bool ok = false;
    QString reason;
    // Exceptions from the reader become reason text, so a partly decoded picture is still shown
    // and explained rather than lost.
    try {
        ok = io->LoadFromFileFormat(name, fileType);
    } catch (...) {
        reason = CurrentExceptionText();
    }
    // Hides the progress bar whatever the outcome.
    Progress(100);
    // Changed only when the reader marked the bitmap modified and left it non-empty; a reader that
    // failed before allocating leaves the old picture.
    const bool changed = bitmap->Modified() && !bitmap->IsEmpty();
    if (changed)
        ImageOpened(name, false);
    else
        RastrumView1->Update();
    // What the reader says: why it failed, or what it put up with in a file that still loaded.
    if (reason.isEmpty())
        reason = QString::fromStdString(io->LastError());
    if (ok && changed) {
        QStringList warnings;
        for (const std::string& w : io->Warnings())
            warnings << QString::fromStdString(w);
        // Success without warnings clears the status message; with warnings the file stays open
        // and the warnings are listed one per line.
        ShowImageInfo(warnings.isEmpty() ? QString()
                                         : QStringLiteral("\"%1\" was opened, but the file is not quite right:\n\n%2")
                                               .arg(shown, warnings.join(QLatin1Char('\n'))));
        return;
    }
    const QString format = FormatName(fileType);
    QString problem;
    // Three failures: nothing decoded from a file found only by the fallback lookup is "not an
    // image"; nothing decoded from a content match "could not be read"; a changed bitmap with a
    // failed read is a partial image that stays shown.
    if (!changed && byContent == 0)
        problem = QStringLiteral("\"%1\" is not an image: its contents are not %2 data.").arg(shown, format);
    else if (!changed)
        problem = QStringLiteral("\"%1\" could not be read as %2: nothing of the image was decoded.").arg(shown, format);
    else
        problem = QStringLiteral("\"%1\" is damaged: the %2 data ends or breaks before the image is complete. "
                                 "Showing the part that was read.").arg(shown, format);
    if (!reason.isEmpty())
        problem += QStringLiteral("\n\n%1").arg(TPXApplication::ExceptionText(reason));
    ShowImageInfo(problem);
}

void TMainForm::OpenRAW1Click()
{
    // On OK the bitmap has already been allocated at the dialog's layout and the raw parameters
    // set, by ApplyRawDialog.
    if (!ShowRawDialog(true))
        return;
    TRastrumIO* io = RastrumView1->IO();
    // A file chosen in the dialog's workbench needs no open dialog.
    const QString chosen = fRAW_->Workbench->FileName();
    const std::string name = !chosen.isEmpty()
                                 ? chosen.toStdString()
                                 : io->ExecuteOpenDialog("", "", pxsfImagesOnly, -1, -1, kRawOpenFilter, "", "", 0, true);
    if (name.empty()) {
        // The bitmap was already allocated at the chosen layout.
        shownFile_.clear();
        RastrumView1->Update();
        // The blank allocated bitmap is then shown as "Untitled" with its size and format.
        ShowImageInfo();
        return;
    }
    LoadRawFile(name);
}

void TMainForm::LoadRawFile(const std::string& name)
{
    TRastrumIO* io = RastrumView1->IO();
    TPXBitmap* bitmap = RastrumView1->PXBitmap();
    const TIOParams& params = io->Params();
    // Bytes the layout needs for one image, from the bitmap's size and format and the raw
    // parameters; a negative value skips the length checks below.
    const int64_t need = PXRawDataBytes(bitmap->Width(), bitmap->Height(), bitmap->PixelFormat(), params);
    std::error_code ec;
    // The size is taken before loading; if it cannot be read, ec is set and the checks that need
    // it are skipped.
    const auto size = std::filesystem::file_size(std::filesystem::path(name), ec);
    const bool ok = io->LoadFromFileRaw(name);
    Progress(100);
    // A raw load always counts as opened, even a failed or short one: the bitmap already has the
    // layout and shows what was read.
    ImageOpened(name, true);
    const QString shown = FileNameOnly(name);
    // Frames before the one read lie between the header and its data.
    const int64_t before = need >= 0 ? PXRawFrameStep(need, params) * int64_t(params.RawFrameIndex) : 0;
    // Example: a 2,500-byte file with a 100-byte header, frame 0 and a layout needing 3,000 bytes
    // has 2,400 bytes, so the first message reports 3,000 needed and 2,400 held.
    const int64_t have = ec ? -1 : int64_t(size) - params.RawHeaderSize - before;
    if (need >= 0 && have >= 0 && have < need) {
        ShowImageInfo(QStringLiteral("\"%1\" is shorter than the layout: %2 x %3 %4 after a %5-byte header needs %6 "
                                     "bytes of pixel data, the file holds %7. The rest of the image is left black.")
                          .arg(shown)
                          .arg(bitmap->Width())
                          .arg(bitmap->Height())
                          .arg(PixelFormatCaption(bitmap->PixelFormat()))
                          .arg(params.RawHeaderSize)
                          .arg(need)
                          .arg(std::max<int64_t>(have, 0)));
    } else if (need >= 0 && ec == std::error_code() && int64_t(size) < params.RawHeaderSize) {
        ShowImageInfo(QStringLiteral("\"%1\" holds %2 bytes, less than its %3-byte header: no pixel data was read.")
                          .arg(shown)
                          .arg(int64_t(size))
                          .arg(params.RawHeaderSize));
    } else if (!ok) {
        // Any other failed read, where the file is long enough by the checks above.
        ShowImageInfo(QStringLiteral("\"%1\" does not hold the whole layout: showing what was read.").arg(shown));
    } else {
        ShowImageInfo();
    }
}

bool TMainForm::ConfirmReplace(const std::string& name, const QString& command)
{
    const QFileInfo info(QString::fromStdString(name));
    // A name not yet in use needs no question.
    if (!info.exists())
        return true;
    QMessageBox box(QMessageBox::Warning, command,
                    QStringLiteral("\"%1\" already exists in \"%2\".\nDo you want to replace it?")
                        .arg(info.fileName(), QDir::toNativeSeparators(info.absolutePath())),
                    QMessageBox::Yes | QMessageBox::No, this);
    box.setObjectName(QStringLiteral("ReplaceMessage"));
    // No is the default, so Enter keeps the existing file.
    box.setDefaultButton(QMessageBox::No);
    box.button(QMessageBox::Yes)->setText(QStringLiteral("&Replace"));
    box.button(QMessageBox::No)->setText(QStringLiteral("&Keep the File"));
    if (box.exec() == QMessageBox::Yes)
        return true;
    // Refusing leaves a note in the status bar; the callers then return without saving.
    lblImage->setText(QStringLiteral("Not saved: \"%1\" was kept.").arg(info.fileName()));
    return false;
}

void TMainForm::SaveFile1Click()
{
    TRastrumIO* io = RastrumView1->IO();
    const std::string name = io->ExecuteSaveDialog("", "", false, pxsfImagesOnly, -1, -1, "", "", "", 0, true);
    // The dialog itself does not ask: the name it returns may still gain an extension.
    if (name.empty() || !ConfirmReplace(name, QStringLiteral("Save File")))
        return;
    io->SaveToFile(name, 0);
    // CheckSaved throws when the writer failed, so the saved-file status is set only on success.
    CheckSaved(name);
}

void TMainForm::SaveRAW1Click()
{
    // For saving, the dialog shows the bitmap's own size and format with those fields disabled;
    // the colour and data options still apply.
    if (!ShowRawDialog(false))
        return;
    TRastrumIO* io = RastrumView1->IO();
    const std::string name = io->ExecuteSaveDialog("", "", false, pxsfImagesOnly, -1, -1, kRawSaveFilter, "", "", 0, true);
    if (name.empty() || !ConfirmReplace(name, QStringLiteral("Save RAW")))
        return;
    io->SaveToFileRaw(name);
    CheckSaved(name);
}

// A writer that failed without raising leaves Aborting set: say so rather than let it pass for a
// saved file.
void TMainForm::CheckSaved(const std::string& name)
{
    // Hides the progress bar first, also when the save failed and the throw below follows.
    Progress(100);
    if (name.empty())
        return;
    TRastrumIO* io = RastrumView1->IO();
    if (io->Aborting())
        throw EPXException("The image could not be saved to \"" + name + "\"" +
                           (io->LastError().empty() ? std::string() : ": " + io->LastError()));
    // A successful save makes the saved file the one the caption names.
    shownFile_ = QString::fromStdString(name);
    ShowImageInfo();
    // Set after ShowImageInfo, which clears lblImage when there is no problem.
    lblImage->setText(QStringLiteral("Saved \"%1\".").arg(FileNameOnly(name)));
}

void TMainForm::Exit1Click() { close(); }

void TMainForm::ConvertPixelFormat1Click()
{
    TPXBitmap* bitmap = RastrumView1->PXBitmap();
    // Formats with no dialog item give -1 for both groups.
    const int32_t item = ItemIndexOfPixelFormat(bitmap->PixelFormat());
    fConvert_->SourcePixelFormat->SetItemIndex(item);
    fConvert_->DestPixelFormat->SetItemIndex(item);
    if (fConvert_->ShowModal() != mrOk)
        return;
    const int32_t dest = fConvert_->DestPixelFormat->ItemIndex();
    QString problem;
    // -1 or any index outside the table leaves the bitmap as it was.
    if (dest >= 0 && dest < 8) {
        const TPXPixelFormat target = ItemIndexToPixelFormat[dest];
        bitmap->SetPixelFormat(target);
        // SetPixelFormat converts in place; if a non-empty bitmap still has another format
        // afterwards, the conversion is taken to have run out of memory.
        if (bitmap->PixelFormat() != target && !bitmap->IsEmpty())
            problem = QStringLiteral("Not enough memory to convert the image to %1.").arg(PixelFormatCaption(target));
    }
    Progress(100);
    RastrumView1->Update();
    ShowImageInfo(problem);
}

bool TMainForm::ShowRawDialog(bool Loading)
{
    TfRAW& f = *fRAW_;
    TPXBitmap* bitmap = RastrumView1->PXBitmap();
    // Size, format and header are editable only when opening; saving writes the bitmap as it is.
    f.PixelFormat->setEnabled(Loading);
    f.ImageWidth->setEnabled(Loading);
    f.ImageHeight->setEnabled(Loading);
    // The writer writes no header: while saving the field says so, and afterwards it shows again
    // what the user had typed for opening.
    const QString typedHeader = f.HeaderSize->text();
    f.HeaderSize->setEnabled(Loading);
    if (!Loading) {
        // Fills the disabled fields with the bitmap's layout, so the dialog shows what will be
        // written.
        f.PixelFormat->SetItemIndex(ItemIndexOfPixelFormat(bitmap->PixelFormat()));
        f.ImageWidth->setText(QString::number(bitmap->Width()));
        f.ImageHeight->setText(QString::number(bitmap->Height()));
        f.HeaderSize->setText(QStringLiteral("0"));
        f.Label4->setText(QStringLiteral("bytes (no header is written)"));
    }
    const int result = f.ShowModal();
    if (!Loading) {
        // Restores only the header field; the size and format fields stay disabled until an Open
        // RAW or a raw Recent File enables them again.
        f.HeaderSize->setText(typedHeader);
        f.HeaderSize->setEnabled(true);
        f.Label4->setText(QStringLiteral("bytes"));
    }
    // ApplyRawDialog runs only on OK; its false result, from a failed allocation, also stops the
    // command.
    return result == mrOk && ApplyRawDialog(Loading);
}

bool TMainForm::ApplyRawDialog(bool Loading)
{
    TfRAW& f = *fRAW_;
    TPXBitmap* bitmap = RastrumView1->PXBitmap();
    TIOParams& params = RastrumView1->IO()->Params();
    if (Loading) {
        const int32_t item = f.PixelFormat->ItemIndex();
        // With no item selected the bitmap keeps its format.
        const TPXPixelFormat format = (item >= 0 && item < 8) ? ItemIndexToPixelFormat[item] : bitmap->PixelFormat();
        // Text that is not a whole number gives 0, and what Allocate does with that size decides
        // the outcome.
        const int32_t width = IntOf(f.ImageWidth->text()), height = IntOf(f.ImageHeight->text());
        if (!bitmap->Allocate(width, height, format)) {
            shownFile_.clear();
            RastrumView1->Update();
            ShowImageInfo(QStringLiteral("Not enough memory for a %1 x %2 %3 image.")
                              .arg(width)
                              .arg(height)
                              .arg(PixelFormatCaption(format)));
            return false;
        }
    }
    // Saving always uses a header size of 0, whatever the field held for opening.
    params.RawHeaderSize = Loading ? IntOf(f.HeaderSize->text()) : 0;
    // An item of -1 leaves a parameter as it was. The mappings (0 RGB, 1 BGR; 0 interleaved, 1
    // planar; 0 binary, 1 decimal text, any other hex) are the ones RawLayoutEntry stores in
    // reverse.
    if (const int i = f.ColorOrder->ItemIndex(); i >= 0)
        params.RawColorOrder = i == 0 ? rcoRGB : rcoBGR;
    if (const int i = f.ColorPlanes->ItemIndex(); i >= 0)
        params.RawPlanes = i == 0 ? rplInterleaved : rplPlanar;
    if (const int i = f.DataFormat->ItemIndex(); i >= 0)
        params.RawDataFormat = i == 0 ? rdfBinary : (i == 1 ? rdfTextDecimal : rdfTextHex);
    params.RawRowAlign = IntOf(f.RowAlign->text());
    // Applied after the fields above, so where it sets the same parameter its value wins.
    f.Layouts->ApplyTo(params);
    return true;
}

// ---------------------------------------------------------------------------------------------
// Zoom and the View menu.
void TMainForm::ZoomIn1Click()
{
    // zmKeep makes ApplyZoomMode leave the next opened image at this zoom.
    zoomMode_ = zmKeep;
    RastrumView1->ZoomIn();
    FitToWindow1->setChecked(false);
}

void TMainForm::ZoomOut1Click()
{
    zoomMode_ = zmKeep;
    RastrumView1->ZoomOut();
    FitToWindow1->setChecked(false);
}

void TMainForm::ActualSize1Click()
{
    zoomMode_ = zmKeep;
    RastrumView1->SetZoom(100);
    FitToWindow1->setChecked(false);
}

void TMainForm::FitToWindow1Click()
{
    // zmFit stays on for later images until another zoom command switches to zmKeep.
    zoomMode_ = zmFit;
    FitToWindow1->setChecked(true);
    ApplyZoomMode();
}

void TMainForm::SetViewFilter(TResampleFilter filter)
{
    RastrumView1->SetZoomFilter(filter);
    // Re-checks the menu from the filter itself, so the marks stay right when this is called from
    // outside the menu.
    for (QAction* a : ResamplingFilter1->actions())
        a->setChecked(a->data().toInt() == int(filter));
}

// zmKeep changes nothing and zmFit always fits; any other mode fits only an image larger than the
// viewport and shows the rest at 100 %. Example: a 1024 x 768 image in a 900 x 500 viewport is
// fitted, a 640 x 480 one is shown at 100 %.
void TMainForm::ApplyZoomMode()
{
    TPXBitmap* bitmap = RastrumView1->PXBitmap();
    // With no image there is nothing to fit, and the zoom label is not refreshed either.
    if (bitmap->IsEmpty() || zoomMode_ == zmKeep)
        return;
    const QSize room = RastrumView1->viewport()->size();
    if (zoomMode_ == zmFit)
        RastrumView1->Fit(true);
    else if (bitmap->Width() > room.width() || bitmap->Height() > room.height())
        RastrumView1->Fit(false);
    else
        RastrumView1->SetZoom(100);
    ShowZoom();
}

void TMainForm::ShowZoom() { lblZoom->setText(QStringLiteral("Zoom %1").arg(ZoomText(RastrumView1->Zoom()))); }

void TMainForm::ShowPixelAt(const QPoint& point)
{
    // point is in viewport coordinates. Points left of or above the image, and the (-1, -1) set on
    // Leave, fall out before conversion and clear the readout.
    TPXBitmap* bitmap = RastrumView1->PXBitmap();
    QString text;
    if (!bitmap->IsEmpty() && point.x() >= RastrumView1->ImageLeft() && point.y() >= RastrumView1->ImageTop() &&
        RastrumView1->viewport()->rect().contains(point)) {
        const int32_t x = RastrumView1->ScreenToBitmapX(point.x()), y = RastrumView1->ScreenToBitmapY(point.y());
        // This check after conversion catches the margin right of and below the image.
        if (x >= 0 && y >= 0 && x < bitmap->Width() && y < bitmap->Height())
            text = QStringLiteral("x %1, y %2: %3").arg(x).arg(y).arg(PixelValueText(*bitmap, x, y));
    }
    lblPixel->setText(text);
}

// ---------------------------------------------------------------------------------------------
// Opened files: the caption, the zoom and the Recent Files list.
bool TMainForm::OpenWithLayoutFile(const std::string& name)
{
    // Returns false only when no sidecar exists; true means the file was handled, including a
    // sidecar that failed to read or a layout too big to allocate, each already reported.
    const std::string sidecar = PXFindRawLayoutSidecar(name);
    if (sidecar.empty())
        return false;
    TPXRawLayout layout;
    try {
        // Only EPXException is caught here; any other exception leaves the command.
        layout = PXReadRawLayoutFile(sidecar);
    } catch (const EPXException& e) {
        ShowImageInfo(QString::fromStdString(e.what()));
        return true;
    }
    // The layout goes into the RAW dialog too, so that it shows what was used.
    fRAW_->Workbench->ShowLayout(layout);
    TPXBitmap* bitmap = RastrumView1->PXBitmap();
    if (!bitmap->Allocate(layout.Width, layout.Height, layout.PixelFormat)) {
        ShowImageInfo(QStringLiteral("Not enough memory for a %1 x %2 %3 image.")
                          .arg(layout.Width)
                          .arg(layout.Height)
                          .arg(PixelFormatCaption(layout.PixelFormat)));
        return true;
    }
    // Set only after the allocation succeeded, so a failed open leaves the raw parameters
    // untouched.
    layout.ApplyTo(RastrumView1->IO()->Params());
    LoadRawFile(name);
    return true;
}

void TMainForm::SetFollow(bool on)
{
    // Created on first use, as a child of the window, with the image label as its status output.
    if (!follower_)
        follower_ = new TRawFollower(RastrumView1, [this](const QString& text) { lblImage->setText(text); }, this);
    if (Follow1->isChecked() != on)
        Follow1->setChecked(on);  // comes back here through the action
    // Only raw files are followed; for any other picture, or none, the follower stops even with
    // the action checked. Start begins with Stop, so the nested call through toggled still leaves
    // a single watch.
    if (on && shownRaw_ && !shownFile_.isEmpty())
        follower_->Start(shownFile_);
    else
        follower_->Stop();
}

void TMainForm::ImageOpened(const std::string& name, bool raw)
{
    // shownFile_ and shownRaw_ are set before SetFollow, which reads them to move the follow to
    // the new file or stop it.
    shownFile_ = QString::fromStdString(name);
    shownRaw_ = raw;
    if (Follow1->isChecked())
        SetFollow(true);
    ApplyZoomMode();
    // Raw entries carry their layout so that OpenRecent can reopen them without the dialog.
    AddRecent(raw ? RawLayoutEntry(shownFile_) : TRecentFile{shownFile_});
}

// Stores the layout as dialog items, the reverse of ApplyRawDialog's mapping; a format with no
// item is stored as -1, which OpenRecent rejects.
TRecentFile TMainForm::RawLayoutEntry(const QString& file) const
{
    TRecentFile e;
    e.File = file;
    e.Raw = true;
    TPXBitmap* bitmap = RastrumView1->PXBitmap();
    const TIOParams& p = RastrumView1->IO()->Params();
    e.Width = bitmap->Width();
    e.Height = bitmap->Height();
    e.FormatItem = ItemIndexOfPixelFormat(bitmap->PixelFormat());
    e.HeaderSize = p.RawHeaderSize;
    e.ColorOrder = p.RawColorOrder == rcoRGB ? 0 : 1;
    e.Planes = p.RawPlanes == rplInterleaved ? 0 : 1;
    e.DataFormat = p.RawDataFormat == rdfBinary ? 0 : (p.RawDataFormat == rdfTextDecimal ? 1 : 2);
    e.RowAlign = p.RawRowAlign;
    return e;
}

QSettings& TMainForm::Settings() const
{
    // Created on first use; a path set with QSettings::setPath must be in place before that, and
    // the constructor already reaches here through RebuildRecentMenu.
    if (!settings_)
        settings_ = std::make_unique<QSettings>(QSettings::IniFormat, QSettings::UserScope, QStringLiteral("Zez Izod"),
                                                QStringLiteral("zezizod"));
    return *settings_;
}

QList<TRecentFile> TMainForm::RecentFiles() const
{
    QList<TRecentFile> list;
    QSettings& s = Settings();
    // Returns the stored count; at most kRecentMax entries are taken, and entries with no file are
    // skipped.
    const int n = s.beginReadArray(QStringLiteral("RecentFiles"));
    for (int i = 0; i < n && list.size() < kRecentMax; ++i) {
        s.setArrayIndex(i);
        TRecentFile e;
        e.File = s.value(QStringLiteral("File")).toString();
        e.Raw = s.value(QStringLiteral("Raw"), false).toBool();
        e.Width = s.value(QStringLiteral("Width"), 0).toInt();
        e.Height = s.value(QStringLiteral("Height"), 0).toInt();
        // Non-raw entries store only File and Raw, so their raw fields take these defaults.
        e.FormatItem = s.value(QStringLiteral("PixelFormat"), 5).toInt();
        e.HeaderSize = s.value(QStringLiteral("HeaderSize"), 0).toInt();
        e.ColorOrder = s.value(QStringLiteral("ColorOrder"), 1).toInt();
        e.Planes = s.value(QStringLiteral("ColorPlanes"), 0).toInt();
        e.DataFormat = s.value(QStringLiteral("DataFormat"), 0).toInt();
        e.RowAlign = s.value(QStringLiteral("RowAlign"), 8).toInt();
        if (!e.File.isEmpty())
            list << e;
    }
    s.endArray();
    return list;
}

void TMainForm::AddRecent(const TRecentFile& entry)
{
    QList<TRecentFile> list = RecentFiles();
    // Paths are made absolute so one file opened under different relative names gives one entry;
    // the old entry is dropped and the new one goes first.
    const QString file = QFileInfo(entry.File).absoluteFilePath();
    list.erase(std::remove_if(list.begin(), list.end(), [&](const TRecentFile& e) { return e.File == file; }), list.end());
    TRecentFile e = entry;
    e.File = file;
    list.prepend(e);
    StoreRecent(list);
}

void TMainForm::StoreRecent(QList<TRecentFile> list)
{
    while (list.size() > kRecentMax)
        list.removeLast();
    QSettings& s = Settings();
    // The old array is removed first, so entries beyond the new count do not survive.
    s.remove(QStringLiteral("RecentFiles"));
    s.beginWriteArray(QStringLiteral("RecentFiles"), int(list.size()));
    for (int i = 0; i < list.size(); ++i) {
        const TRecentFile& r = list.at(i);
        s.setArrayIndex(i);
        s.setValue(QStringLiteral("File"), r.File);
        s.setValue(QStringLiteral("Raw"), r.Raw);
        if (r.Raw) {
            s.setValue(QStringLiteral("Width"), r.Width);
            s.setValue(QStringLiteral("Height"), r.Height);
            s.setValue(QStringLiteral("PixelFormat"), r.FormatItem);
            s.setValue(QStringLiteral("HeaderSize"), r.HeaderSize);
            s.setValue(QStringLiteral("ColorOrder"), r.ColorOrder);
            s.setValue(QStringLiteral("ColorPlanes"), r.Planes);
            s.setValue(QStringLiteral("DataFormat"), r.DataFormat);
            s.setValue(QStringLiteral("RowAlign"), r.RowAlign);
        }
    }
    s.endArray();
    // Written out now rather than left for later.
    s.sync();
    RebuildRecentMenu();
}

void TMainForm::ClearRecentFiles()
{
    Settings().remove(QStringLiteral("RecentFiles"));
    Settings().sync();
    RebuildRecentMenu();
}

void TMainForm::RebuildRecentMenu()
{
    RecentFiles1->clear();
    const QList<TRecentFile> list = RecentFiles();
    int number = 0;
    for (const TRecentFile& e : list) {
        ++number;
        // &N gives entries 1 to 8 a mnemonic; an & in the file name is doubled so it shows instead
        // of becoming one.
        QString caption = QStringLiteral("&%1 %2").arg(number).arg(FileNameOnly(e.File).replace(QLatin1Char('&'), QStringLiteral("&&")));
        if (e.Raw)
            caption += QStringLiteral(" (raw %1 x %2)").arg(e.Width).arg(e.Height);
        QAction* a = RecentFiles1->addAction(caption);
        a->setToolTip(QDir::toNativeSeparators(e.File));
        a->setStatusTip(QDir::toNativeSeparators(e.File));
        // The entry is captured by value, so the action keeps its data after the list it came from
        // is gone.
        connect(a, &QAction::triggered, this, [this, e] { PXRunCommand([this, e] { OpenRecent(e); }); });
    }
    if (list.isEmpty()) {
        // A disabled placeholder keeps the submenu from being empty.
        RecentFiles1->addAction(QStringLiteral("(none)"))->setEnabled(false);
        return;
    }
    RecentFiles1->addSeparator();
    connect(RecentFiles1->addAction(QStringLiteral("&Clear Recent Files")), &QAction::triggered, this,
            [this] { ClearRecentFiles(); });
}

void TMainForm::OpenRecent(const TRecentFile& entry)
{
    // A vanished file is reported and taken off the list by exact path; StoreRecent rebuilds the
    // menu.
    if (!QFileInfo(entry.File).isFile()) {
        QList<TRecentFile> list = RecentFiles();
        ShowImageInfo(QStringLiteral("\"%1\" no longer exists; it was taken off the Recent Files list.")
                          .arg(QDir::toNativeSeparators(entry.File)));
        list.erase(std::remove_if(list.begin(), list.end(), [&](const TRecentFile& e) { return e.File == entry.File; }),
                   list.end());
        StoreRecent(list);
        return;
    }
    if (!entry.Raw) {
        LoadImageFile(entry.File.toStdString());
        return;
    }
    // The remembered layout goes into the RAW dialog as well, so that it shows what was used.
    TfRAW& f = *fRAW_;
    f.ImageWidth->setText(QString::number(entry.Width));
    f.ImageHeight->setText(QString::number(entry.Height));
    f.PixelFormat->SetItemIndex(entry.FormatItem);
    f.HeaderSize->setText(QString::number(entry.HeaderSize));
    f.ColorOrder->SetItemIndex(entry.ColorOrder);
    f.ColorPlanes->SetItemIndex(entry.Planes);
    f.DataFormat->SetItemIndex(entry.DataFormat);
    f.RowAlign->setText(QString::number(entry.RowAlign));
    // ValueProblem fills this with the offending field; only its message is used here.
    QLineEdit* field = nullptr;
    // A previous Save RAW leaves these three fields disabled; they are enabled again as an Open
    // RAW would leave them.
    f.PixelFormat->setEnabled(true);
    f.ImageWidth->setEnabled(true);
    f.ImageHeight->setEnabled(true);
    // A remembered item outside 0 to 7 has no pixel format and is rejected even when the fields
    // check out.
    if (const QString problem = f.ValueProblem(field); !problem.isEmpty() || entry.FormatItem < 0 || entry.FormatItem > 7) {
        ShowImageInfo(QStringLiteral("The layout remembered for \"%1\" is not usable: %2")
                          .arg(FileNameOnly(entry.File), problem.isEmpty() ? QStringLiteral("no pixel format.") : problem));
        return;
    }
    // Reads the fields just filled back through the dialog's own path, allocating the bitmap and
    // setting the raw parameters.
    if (ApplyRawDialog(true))
        LoadRawFile(entry.File.toStdString());
}

void TMainForm::OpenStartupFiles(const QStringList& files)
{
    QStringList names;
    for (const QString& f : files)
        if (f != QStringLiteral("--"))
            names << f;
    if (names.isEmpty())
        return;
    // The others first, so that the one shown ends up at the top of the list.
    for (qsizetype i = names.size() - 1; i >= 1; --i)
        if (QFileInfo(names.at(i)).isFile())
            AddRecent(TRecentFile{names.at(i)});
    LoadImageFile(QFileInfo(names.first()).absoluteFilePath().toStdString());
}

// ---------------------------------------------------------------------------------------------
QString TMainForm::ImageInfoText()
{
    TPXBitmap* bitmap = RastrumView1->PXBitmap();
    if (bitmap->IsEmpty())
        return QStringLiteral("No image");
    // "Untitled" covers a picture with no file, such as an allocated raw layout whose open was
    // cancelled.
    const QString name = shownFile_.isEmpty() ? QStringLiteral("Untitled") : FileNameOnly(shownFile_);
    return QStringLiteral("%1 - %2 x %3, %4")
        .arg(name)
        .arg(bitmap->Width())
        .arg(bitmap->Height())
        .arg(PixelFormatCaption(bitmap->PixelFormat()));
}

void TMainForm::ShowImageInfo(const QString& problem)
{
    // The caption names the picture shown; the status bar tells its size, format and zoom, and
    // what went wrong, if anything (also in a message box, where nothing is cut off).
    TPXBitmap* bitmap = RastrumView1->PXBitmap();
    const QString base = QString::fromLatin1(kCaption);
    setWindowTitle(bitmap->IsEmpty() ? base : ImageInfoText() + QStringLiteral(" - ") + base);
    lblSize->setText(bitmap->IsEmpty() ? QStringLiteral("No image")
                                       : QStringLiteral("%1 x %2, %3")
                                             .arg(bitmap->Width())
                                             .arg(bitmap->Height())
                                             .arg(PixelFormatCaption(bitmap->PixelFormat())));
    ShowZoom();
    ShowPixelAt(lastMouse_);
    // The status bar takes one line: paragraph breaks become spaces and line breaks "; ", while
    // the tooltip keeps the full text.
    lblImage->setText(QString(problem).replace(QStringLiteral("\n\n"), QStringLiteral(" ")).replace(QLatin1Char('\n'), QStringLiteral("; ")));
    lblImage->setToolTip(problem);
    // An empty problem ends here, having cleared the status message.
    if (problem.isEmpty())
        return;
    QMessageBox box(QMessageBox::Warning, QApplication::applicationName(), problem, QMessageBox::Ok, this);
    box.setObjectName(QStringLiteral("ProblemMessage"));
    // The box is modal, so the command waits for it to be closed.
    box.exec();
}

void TMainForm::ElideNote()
{
    // One line: what does not fit is elided, the whole text stays in the tooltip.
    const int room = std::max(0, pnlInfo->width() - Label1->x() - 8);
    // Elided from noteText_ each time, not from the label's current text, so widening the panel
    // brings the words back.
    Label1->setText(Label1->fontMetrics().elidedText(noteText_, Qt::ElideRight, room));
    Label1->adjustSize();
}

void TMainForm::Progress(int percent)
{
    // Calls from other threads are queued to the window's thread, where the widgets can be
    // touched.
    if (QThread::currentThread() != thread()) {
        QMetaObject::invokeMethod(this, [this, percent] { Progress(percent); }, Qt::QueuedConnection);
        return;
    }
    // Any value outside 0 to 99 hides the bar; callers send 100 when work ends.
    if (percent < 0 || percent >= 100) {
        ProgressBar1->hide();
        return;
    }
    ProgressBar1->setValue(percent);
    if (!ProgressBar1->isVisible())
        ProgressBar1->show();
    // Long work runs on this thread: let the window repaint now and then, without taking input
    // (which could start another command in the middle of this one).
    static QElapsedTimer clock;
    if (!clock.isValid())
        clock.start();
    // The clock is shared by all windows, lastPaint_ belongs to this one. Reports every 10 ms
    // repaint about every fifth call.
    const qint64 now = clock.elapsed();
    if (now - lastPaint_ >= 50) {
        lastPaint_ = now;
        QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
    }
}

bool TMainForm::eventFilter(QObject* watched, QEvent* event)
{
    // Returns false so that the panel still handles its own resize.
    if (watched == pnlInfo && event->type() == QEvent::Resize) {
        ElideNote();
        return false;
    }
    if (watched == RastrumView1->viewport() && event->type() == QEvent::Leave) {
        // Outside the viewport rect, so ShowPixelAt clears the readout; the event is not consumed.
        lastMouse_ = QPoint(-1, -1);
        ShowPixelAt(lastMouse_);
    }
    if (watched == RastrumView1 || watched == RastrumView1->viewport()) {
        if (event->type() == QEvent::DragEnter || event->type() == QEvent::DragMove) {
            auto* drag = static_cast<QDropEvent*>(event);
            // Only drags that carry a local file are accepted; others go on to the view.
            if (!DraggedFile(drag->mimeData()).isEmpty()) {
                drag->acceptProposedAction();
                return true;
            }
        } else if (event->type() == QEvent::Drop) {
            auto* drop = static_cast<QDropEvent*>(event);
            const QString file = DraggedFile(drop->mimeData());
            if (!file.isEmpty()) {
                drop->acceptProposedAction();
                // Load after the drop has finished, so the application the file came from is not
                // kept waiting.
                const std::string name = file.toStdString();
                // The zero-delay timer runs the load from the event loop once the drop has
                // returned; the name is captured by value.
                QTimer::singleShot(0, this, [this, name] { PXRunCommand([this, name] { LoadImageFile(name); }); });
                return true;
            }
        }
    }
    return QMainWindow::eventFilter(watched, event);
}

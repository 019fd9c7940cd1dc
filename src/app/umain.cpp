#include "app/umain.h"

#include <QApplication>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QFontDatabase>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QMimeData>
#include <QProgressBar>
#include <QScreen>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include "app/pxapplication.h"
#include "app/uconvert.h"
#include "app/uraw.h"
#include "bitmap/pxbitmap.h"
#include "io/pxformatreg.h"
#include "io/pxioparams.h"
#include "io/rastrumio.h"

const TPXPixelFormat ItemIndexToPixelFormat[8] = {px1g, px8g, px16g, px32f, px8p, px24RGB, pxCMYK, pxRGB48};
const int32_t PixelFormatToItemIndex[9] = {-1, 0, 4, 1, 2, 5, 3, 6, 7};

int32_t ItemIndexOfPixelFormat(TPXPixelFormat format)
{
    const int f = int(format);
    return (f >= 1 && f <= 8) ? PixelFormatToItemIndex[f] : -1;
}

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

namespace {

const char* const kCaption = "Voze Var Demo - www.rastrum.example";
const char* const kNote =
    "Note: This demo is for Raw Bitmap files, NOT for Raw images from digital cameras. "
    "Use the Camera Raw demo for those.";
const char* const kRawOpenFilter = "Voze VAR|*.vozevar|All Files|*.*";
const char* const kRawSaveFilter = "Voze VAR|*.vozevar";

// Text of an edit as a decimal integer; 0 when it is not one.
int32_t IntOf(const QString& text)
{
    bool ok = false;
    const int v = text.trimmed().toInt(&ok, 10);
    return ok ? v : 0;
}

QString FileNameOnly(const std::string& name) { return QFileInfo(QString::fromStdString(name)).fileName(); }

// A local file named by a drag, or "" when the drag holds none.
QString DraggedFile(const QMimeData* mime)
{
    if (!mime || !mime->hasUrls())
        return QString();
    for (const QUrl& url : mime->urls())
        if (url.isLocalFile() && QFileInfo(url.toLocalFile()).isFile())
            return url.toLocalFile();
    return QString();
}

}  // namespace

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
    RastrumView1->installEventFilter(this);
    RastrumView1->viewport()->installEventFilter(this);
    layout->addWidget(RastrumView1, 1);

    pnlInfo = new QWidget(client);
    pnlInfo->setObjectName(QStringLiteral("pnlInfo"));
    pnlInfo->setFixedHeight(31);
    pnlInfo->installEventFilter(this);
    layout->addWidget(pnlInfo);

    Label1 = new QLabel(QString::fromLatin1(kNote), pnlInfo);
    Label1->setObjectName(QStringLiteral("Label1"));
    QFont noteFont = QFontDatabase::families().contains(QStringLiteral("Tahoma")) ? QFont(QStringLiteral("Tahoma"))
                                                                                  : QApplication::font();
    noteFont.setPixelSize(12);
    noteFont.setBold(true);
    Label1->setFont(noteFont);
    Label1->move(8, 8);
    Label1->adjustSize();

    lblImage = new QLabel(pnlInfo);
    lblImage->setObjectName(QStringLiteral("lblImage"));
    lblImage->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    ProgressBar1 = new QProgressBar(pnlInfo);
    ProgressBar1->setObjectName(QStringLiteral("ProgressBar1"));
    ProgressBar1->setRange(0, 100);
    ProgressBar1->hide();

    setCentralWidget(client);
    BuildMenu();

    // The client area (view and panel) is 936 x 597; the menu bar comes on top of it.
    resize(936, 597 + menuBar()->sizeHint().height());
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->availableGeometry();
        move(area.left() + (area.width() - width()) / 2, area.top() + (area.height() - height()) / 2);
    }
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
}

void TMainForm::FormCreate()
{
    // First use of the view's I/O component: it is created and attached here.
    TRastrumIO* io = RastrumView1->IO();
    io->SetNativePixelFormat(true);
    RastrumView1->OnProgress = [this](void*, int percent) { Progress(percent); };
    RastrumView1->PXBitmap()->OnProgress = [this](void*, int percent) { Progress(percent); };
    ShowImageInfo();
}

// ---------------------------------------------------------------------------------------------
void TMainForm::OpenFile1Click()
{
    TRastrumIO* io = RastrumView1->IO();
    LoadImageFile(io->ExecuteOpenDialog("", "", pxsfImagesOnly, -1, -1, "", "", "", 0, true));
}

void TMainForm::LoadImageFile(const std::string& name)
{
    TRastrumIO* io = RastrumView1->IO();
    // The component loads nothing for an empty name (a cancelled dialog).
    const bool recognised = !name.empty() && FindFileFormat(name, 2) != 0;
    const bool ok = io->LoadFromFile(name);
    Progress(100);
    if (name.empty())
        return;
    if (!recognised)
        ShowImageInfo(QStringLiteral("\"%1\" is not in a format this program reads.").arg(FileNameOnly(name)));
    else if (!ok)
        ShowImageInfo(QStringLiteral("\"%1\" could not be read completely: showing what was read.").arg(FileNameOnly(name)));
    else
        ShowImageInfo();
}

void TMainForm::OpenRAW1Click()
{
    if (!ShowRawDialog(true))
        return;
    TRastrumIO* io = RastrumView1->IO();
    const std::string name =
        io->ExecuteOpenDialog("", "", pxsfImagesOnly, -1, -1, kRawOpenFilter, "", "", 0, true);
    if (name.empty()) {
        // The bitmap was already allocated at the chosen layout.
        RastrumView1->Update();
        ShowImageInfo();
        return;
    }
    const bool ok = io->LoadFromFileRaw(name);
    Progress(100);
    if (ok)
        ShowImageInfo();
    else
        ShowImageInfo(QStringLiteral("\"%1\" does not hold the whole layout: showing what was read.").arg(FileNameOnly(name)));
}

void TMainForm::SaveFile1Click()
{
    TRastrumIO* io = RastrumView1->IO();
    const std::string name = io->ExecuteSaveDialog("", "", false, pxsfImagesOnly, -1, -1, "", "", "", 0, true);
    io->SaveToFile(name, 0);
    CheckSaved(name);
}

void TMainForm::SaveRAW1Click()
{
    if (!ShowRawDialog(false))
        return;
    TRastrumIO* io = RastrumView1->IO();
    const std::string name = io->ExecuteSaveDialog("", "", false, pxsfImagesOnly, -1, -1, kRawSaveFilter, "", "", 0, true);
    if (name.empty())
        return;
    io->SaveToFileRaw(name);
    CheckSaved(name);
}

// A writer that failed without raising leaves Aborting set: say so rather than let it pass for a
// saved file.
void TMainForm::CheckSaved(const std::string& name)
{
    Progress(100);
    if (name.empty())
        return;
    if (RastrumView1->IO()->Aborting())
        throw EPXException("The image could not be saved to \"" + name + "\"");
    ShowImageInfo();
}

void TMainForm::Exit1Click() { close(); }

void TMainForm::ConvertPixelFormat1Click()
{
    TPXBitmap* bitmap = RastrumView1->PXBitmap();
    const int32_t item = ItemIndexOfPixelFormat(bitmap->PixelFormat());
    fConvert_->SourcePixelFormat->SetItemIndex(item);
    fConvert_->DestPixelFormat->SetItemIndex(item);
    if (fConvert_->ShowModal() != mrOk)
        return;
    const int32_t dest = fConvert_->DestPixelFormat->ItemIndex();
    QString problem;
    if (dest >= 0 && dest < 8) {
        const TPXPixelFormat target = ItemIndexToPixelFormat[dest];
        bitmap->SetPixelFormat(target);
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
    f.PixelFormat->setEnabled(Loading);
    f.ImageWidth->setEnabled(Loading);
    f.ImageHeight->setEnabled(Loading);
    if (!Loading) {
        f.PixelFormat->SetItemIndex(ItemIndexOfPixelFormat(bitmap->PixelFormat()));
        f.ImageWidth->setText(QString::number(bitmap->Width()));
        f.ImageHeight->setText(QString::number(bitmap->Height()));
    }
    if (f.ShowModal() != mrOk)
        return false;

    TIOParams& params = RastrumView1->IO()->Params();
    if (Loading) {
        const int32_t item = f.PixelFormat->ItemIndex();
        // With no item selected the bitmap keeps its format.
        const TPXPixelFormat format = (item >= 0 && item < 8) ? ItemIndexToPixelFormat[item] : bitmap->PixelFormat();
        bitmap->Allocate(IntOf(f.ImageWidth->text()), IntOf(f.ImageHeight->text()), format);
    }
    params.RawHeaderSize = IntOf(f.HeaderSize->text());
    if (const int i = f.ColorOrder->ItemIndex(); i >= 0)
        params.RawColorOrder = i == 0 ? rcoRGB : rcoBGR;
    if (const int i = f.ColorPlanes->ItemIndex(); i >= 0)
        params.RawPlanes = i == 0 ? rplInterleaved : rplPlanar;
    if (const int i = f.DataFormat->ItemIndex(); i >= 0)
        params.RawDataFormat = i == 0 ? rdfBinary : (i == 1 ? rdfTextDecimal : rdfTextHex);
    params.RawRowAlign = IntOf(f.RowAlign->text());
    return true;
}

// ---------------------------------------------------------------------------------------------
QString TMainForm::ImageInfoText()
{
    TPXBitmap* bitmap = RastrumView1->PXBitmap();
    if (bitmap->IsEmpty())
        return QStringLiteral("No image");
    const std::string& file = RastrumView1->IO()->Params().FileName;
    const QString name = file.empty() ? QStringLiteral("Untitled") : FileNameOnly(file);
    return QStringLiteral("%1 - %2 x %3, %4")
        .arg(name)
        .arg(bitmap->Width())
        .arg(bitmap->Height())
        .arg(PixelFormatCaption(bitmap->PixelFormat()));
}

void TMainForm::ShowImageInfo(const QString& problem)
{
    // The caption names the image; the panel's right end tells what went wrong, if anything.
    TPXBitmap* bitmap = RastrumView1->PXBitmap();
    const QString base = QString::fromLatin1(kCaption);
    setWindowTitle(bitmap->IsEmpty() ? base : ImageInfoText() + QStringLiteral(" - ") + base);
    infoText_ = problem;
    lblImage->setToolTip(infoText_);
    ElideInfo();
}

void TMainForm::ElideInfo()
{
    lblImage->setText(lblImage->fontMetrics().elidedText(infoText_, Qt::ElideMiddle, std::max(0, lblImage->width())));
}

void TMainForm::Progress(int percent)
{
    if (QThread::currentThread() != thread()) {
        QMetaObject::invokeMethod(this, [this, percent] { Progress(percent); }, Qt::QueuedConnection);
        return;
    }
    if (percent < 0 || percent >= 100) {
        ProgressBar1->hide();
        lblImage->show();
        return;
    }
    ProgressBar1->setValue(percent);
    if (!ProgressBar1->isVisible()) {
        lblImage->hide();
        ProgressBar1->show();
    }
    // Long work runs on this thread: let the window repaint now and then, without taking input
    // (which could start another command in the middle of this one).
    static QElapsedTimer clock;
    if (!clock.isValid())
        clock.start();
    const qint64 now = clock.elapsed();
    if (now - lastPaint_ >= 50) {
        lastPaint_ = now;
        QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
    }
}

bool TMainForm::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == pnlInfo && event->type() == QEvent::Resize) {
        // The note keeps the left; the image line (or the progress bar) takes what is left on the
        // right.
        const int right = pnlInfo->width() - 8;
        const int left = std::min(right, Label1->x() + Label1->width() + 16);
        const int barWidth = std::min(200, std::max(0, right - left));
        ProgressBar1->setGeometry(right - barWidth, 6, barWidth, 19);
        lblImage->setGeometry(left, 0, std::max(0, right - left), pnlInfo->height());
        ElideInfo();
        return false;
    }
    if (watched == RastrumView1 || watched == RastrumView1->viewport()) {
        if (event->type() == QEvent::DragEnter || event->type() == QEvent::DragMove) {
            auto* drag = static_cast<QDropEvent*>(event);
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
                QTimer::singleShot(0, this, [this, name] { PXRunCommand([this, name] { LoadImageFile(name); }); });
                return true;
            }
        }
    }
    return QMainWindow::eventFilter(watched, event);
}

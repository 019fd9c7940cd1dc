// Saves pictures of the program's windows, to check their layout by eye: the main window with an
// image loaded and the status bar telling the pixel under the cursor, the RAW properties and
// Convert Pixel Format dialogs, a failed open with its message, the question before a save
// replaces a file, and the open dialog with its preview pane. Under X11 (with a window manager)
// the pictures are taken from the screen, frames and all; elsewhere from the widgets.
#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QListWidget>
#include <QLineEdit>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPushButton>
#include <QScreen>
#include <QSettings>
#include <QPixmap>
#include <QTimer>
#include <QElapsedTimer>

#include <cstdio>
#include <fstream>
#include <memory>
#include <vector>

#include "app/pxapplication.h"
#include "app/uraw.h"
#include "app/urawbench.h"
#include "app/zezizod.h"
#include "bitmap/pxbitmap.h"
#include "io/pxformatreg.h"
#include "io/pxioparams.h"
#include "io/rastrumio.h"

namespace {

bool Save(QWidget& w, const QString& folder, const char* name)
{
    const QString file = folder + QLatin1Char('/') + QLatin1String(name);
    QPixmap picture;
    if (QGuiApplication::platformName() == QStringLiteral("xcb")) {
        // What the screen shows: the window with its frame, and any box over it.
        QApplication::processEvents();
        const QRect frame = w.frameGeometry().adjusted(-4, -4, 4, 4);
        if (QScreen* screen = w.screen())
            picture = screen->grabWindow(0, frame.x(), frame.y(), frame.width(), frame.height());
    }
    if (picture.isNull())
        picture = w.grab();
    const bool ok = picture.save(file);
    std::printf("%s %s (%d x %d)\n", ok ? "saved" : "FAILED", qPrintable(file), w.width(), w.height());
    return ok;
}

// Runs the event loop for a while, so the window manager places and draws the windows.
void Settle(int ms)
{
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms)
        QApplication::processEvents(QEventLoop::AllEvents, 20);
}

// Saves the next message box once it shows, then answers it with `button`. On the screen the
// picture is of the main window with the box over it.
void SaveNextMessage(QWidget* main, const QString& folder, const char* name, QMessageBox::StandardButton button,
                     bool& ok)
{
    auto* poll = new QTimer;
    auto ticks = std::make_shared<int>(0);
    QObject::connect(poll, &QTimer::timeout, [=, &ok] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box || ++*ticks < 10)
            return;
        poll->stop();
        poll->deleteLater();
        const bool screen = QGuiApplication::platformName() == QStringLiteral("xcb");
        ok = Save(screen ? *main : *box, folder, name) && ok;
        box->button(button)->click();
    });
    poll->start(50);
}

// A 1024 x 768 BGR test card: colour ramps with a grid, so scaling and colour order show.
std::string WriteTestCard(const QString& folder)
{
    const std::string name = (folder + QStringLiteral("/testcard.vozevar")).toStdString();
    std::vector<uint8_t> data(size_t(1024) * 768 * 3);
    for (int y = 0; y < 768; ++y)
        for (int x = 0; x < 1024; ++x) {
            uint8_t* p = &data[(size_t(y) * 1024 + size_t(x)) * 3];
            const bool grid = x % 128 == 0 || y % 128 == 0;
            p[0] = grid ? 255 : uint8_t(x / 4);        // blue
            p[1] = grid ? 255 : uint8_t(y / 3);        // green
            p[2] = grid ? 255 : uint8_t(255 - x / 4);  // red
        }
    std::ofstream(name, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
    return name;
}

}  // namespace

int main(int argc, char** argv)
{
    TPXApplication app(argc, argv);
    const QString folder = QDir(argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("screenshots")).absolutePath();
    QDir().mkpath(folder);
    // The Recent Files this run adds go beside the pictures, not into the user's list.
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, folder + QStringLiteral("/settings"));
    const std::string card = WriteTestCard(folder);

    TZezIzodForms forms = PXCreateForms();
    TMainForm& main = *forms.MainForm;
    main.show();
    Settle(500);
    TRastrumIO* io = main.RastrumView1->IO();
    // A file dialog that answers at once with the name set here.
    std::string answer;
    io->FileDialogRunner = [&answer](TOpenRastrumDialog& d) {
        d.SetFileName(answer);
        return !answer.empty();
    };
    bool ok = true;

    // The RAW dialog as Open RAW shows it, then the test card opened through it.
    forms.fRAW->show();
    Settle(300);
    ok = Save(*forms.fRAW, folder, "raw-dialog.png") && ok;
    // The workbench with the test card chosen: its preview in the layout typed, then the
    // finder's candidates.
    TRawWorkbench& bench = *forms.fRAW->Workbench;
    bench.SetFileName(QString::fromStdString(card));
    for (int i = 0; i < 100 && bench.Thumbnail->pixmap().isNull(); ++i)
        Settle(50);
    ok = Save(*forms.fRAW, folder, "raw-dialog-preview.png") && ok;
    forms.fRAW->ImageWidth->setText(QStringLiteral("1000"));
    Settle(400);
    ok = Save(*forms.fRAW, folder, "raw-dialog-wrong-width.png") && ok;
    bench.Guess();
    for (int i = 0; i < 200 && bench.Candidates->count() == 0; ++i)
        Settle(50);
    bench.Candidates->setCurrentRow(0);
    Settle(400);
    ok = Save(*forms.fRAW, folder, "raw-dialog-guess.png") && ok;
    bench.SetFileName(QString());
    forms.fRAW->hide();
    main.RastrumView1->PXBitmap()->Allocate(1024, 768, px24RGB);
    io->Params().RawColorOrder = rcoBGR;
    main.OpenRecent(TRecentFile{QString::fromStdString(card), true, 1024, 768, 5, 0, 1, 0, 0, 8});
    // The cursor over the image, as a user pointing at a pixel.
    const QPoint over(main.RastrumView1->ImageLeft() + 200, main.RastrumView1->ImageTop() + 150);
    QCursor::setPos(main.RastrumView1->viewport()->mapToGlobal(over));
    QMouseEvent move(QEvent::MouseMove, QPointF(over), QPointF(main.RastrumView1->viewport()->mapToGlobal(over)),
                     Qt::NoButton, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(main.RastrumView1->viewport(), &move);
    Settle(300);
    ok = Save(main, folder, "main-window.png") && ok;

    forms.fConvert->SourcePixelFormat->SetItemIndex(5);
    forms.fConvert->DestPixelFormat->SetItemIndex(1);
    forms.fConvert->show();
    Settle(300);
    ok = Save(*forms.fConvert, folder, "convert-dialog.png") && ok;
    forms.fConvert->hide();

    // A failed open: text under an image's name.
    const QString letter = folder + QStringLiteral("/letter.png");
    {
        std::ofstream(letter.toStdString(), std::ios::binary) << "Dear reader, this is a letter, not a picture.\n";
    }
    answer = letter.toStdString();
    SaveNextMessage(&main, folder, "failed-open.png", QMessageBox::Ok, ok);
    main.OpenFile1Click();

    // Saving over an existing file: the question (answered "keep the file").
    answer = letter.toStdString();
    SaveNextMessage(&main, folder, "save-prompt.png", QMessageBox::No, ok);
    main.SaveFile1Click();
    io->FileDialogRunner = {};
    Settle(200);

    // The open dialog with the test card selected (saved as PNG or BMP when this build writes one,
    // so the preview has something to read), once its preview has been read.
    std::string selected = card;
    for (const int32_t type : {8, 5}) {
        const TPXFileFormatInfo* format = FindFormatById(type);
        if (!format || !format->WriteFunction)
            continue;
        const std::string name = (folder + QStringLiteral("/testcard.") +
                                  QString::fromStdString(FirstExtension(format))).toStdString();
        io->SaveToFile(name, type);
        if (!io->Aborting()) {
            selected = name;
            break;
        }
    }
    bool dialogOk = false;
    QTimer poll;
    int ticks = 0;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        auto* dlg = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        if (!dlg)
            return;
        if (++ticks == 1) {
            dlg->resize(900, 520);
        } else if (ticks == 5) {
            // As if typed: the name field has the focus, so selecting from outside would not show.
            if (auto* edit = dlg->findChild<QLineEdit*>(QStringLiteral("fileNameEdit")))
                edit->setText(QFileInfo(QString::fromStdString(selected)).fileName());
        } else if (ticks == 20) {
            dialogOk = Save(*dlg, folder, "open-dialog.png");
            dlg->reject();
        }
    });
    poll.start(50);
    io->ExecuteOpenDialog(folder.toStdString(), "", pxsfImagesOnly, -1, -1, "", "", "", 0, true);
    poll.stop();
    return ok && dialogOk ? 0 : 1;
}

// Saves pictures of the program's windows, to check their layout by eye: the main window with an
// image loaded, the RAW properties and Convert Pixel Format dialogs, and the open dialog with its
// preview pane.
#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QLineEdit>
#include <QPixmap>
#include <QTimer>

#include <cstdio>
#include <fstream>
#include <vector>

#include "app/pxapplication.h"
#include "app/zezizod.h"
#include "bitmap/pxbitmap.h"
#include "io/pxformatreg.h"
#include "io/pxioparams.h"
#include "io/rastrumio.h"

namespace {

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

bool Save(QWidget& w, const QString& folder, const char* name)
{
    const QString file = folder + QLatin1Char('/') + QLatin1String(name);
    const bool ok = w.grab().save(file);
    std::printf("%s %s (%d x %d)\n", ok ? "saved" : "FAILED", qPrintable(file), w.width(), w.height());
    return ok;
}

}  // namespace

int main(int argc, char** argv)
{
    TPXApplication app(argc, argv);
    const QString folder = QDir(argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("screenshots")).absolutePath();
    QDir().mkpath(folder);
    const std::string card = WriteTestCard(folder);

    TZezIzodForms forms = PXCreateForms();
    TMainForm& main = *forms.MainForm;
    main.show();
    TRastrumIO* io = main.RastrumView1->IO();
    main.RastrumView1->PXBitmap()->Allocate(1024, 768, px24RGB);
    io->Params().RawColorOrder = rcoBGR;
    io->LoadFromFileRaw(card);
    main.ShowImageInfo();
    QApplication::processEvents();
    bool ok = Save(main, folder, "main-window.png");

    forms.fRAW->show();
    QApplication::processEvents();
    ok = Save(*forms.fRAW, folder, "raw-dialog.png") && ok;
    forms.fRAW->hide();
    forms.fConvert->SourcePixelFormat->SetItemIndex(5);
    forms.fConvert->DestPixelFormat->SetItemIndex(1);
    forms.fConvert->show();
    QApplication::processEvents();
    ok = Save(*forms.fConvert, folder, "convert-dialog.png") && ok;
    forms.fConvert->hide();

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

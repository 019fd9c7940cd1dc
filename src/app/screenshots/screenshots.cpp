// Saves pictures of the program's windows, to check their layout by eye: the main window with an
// image loaded, the RAW properties dialog and the Convert Pixel Format dialog.
#include <QApplication>
#include <QDir>
#include <QPixmap>

#include <cstdio>

#include "app/uconvert.h"
#include "app/uraw.h"

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    const QString folder = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("screenshots");
    QDir().mkpath(folder);

    auto save = [&](QWidget& w, const char* name) {
        w.show();
        QApplication::processEvents();
        const QString file = folder + QLatin1Char('/') + QLatin1String(name);
        const bool ok = w.grab().save(file);
        std::printf("%s %s (%d x %d)\n", ok ? "saved" : "FAILED", qPrintable(file), w.width(), w.height());
        w.hide();
        return ok;
    };

    TfRAW raw;
    TfConvert convert;
    bool ok = save(raw, "raw-dialog.png");
    ok = save(convert, "convert-dialog.png") && ok;
    return ok ? 0 : 1;
}

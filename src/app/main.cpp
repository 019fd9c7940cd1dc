// Zez Izod: entry point. Files named on the command line open once the window is up.
#include <QTimer>

#include "app/pxapplication.h"
#include "app/zezizod.h"

int main(int argc, char** argv)
{
    TPXApplication app(argc, argv);
    const TZezIzodForms forms = PXCreateForms();
    forms.MainForm->show();
    const QStringList files = QCoreApplication::arguments().mid(1);
    TMainForm* main = forms.MainForm.get();
    QTimer::singleShot(0, main, [main, files] { PXRunCommand([main, files] { main->OpenStartupFiles(files); }); });
    return app.exec();
}

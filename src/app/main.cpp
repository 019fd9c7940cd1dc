// Zez Izod: entry point.
#include "app/pxapplication.h"
#include "app/zezizod.h"

int main(int argc, char** argv)
{
    TPXApplication app(argc, argv);
    const TZezIzodForms forms = PXCreateForms();
    forms.MainForm->show();
    return app.exec();
}

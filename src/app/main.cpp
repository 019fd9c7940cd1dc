// Zez Izod: entry point.
#include <QApplication>
#include <QLabel>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QApplication::setApplicationName("Zez Izod");
    QLabel window("Zez Izod");
    window.resize(936, 597);
    window.show();
    return app.exec();
}

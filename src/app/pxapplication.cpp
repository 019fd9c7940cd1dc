#include "app/pxapplication.h"

#include <QMessageBox>
#include <QWidget>

#include <exception>
#include <new>

TPXApplication::TPXApplication(int& argc, char** argv) : QApplication(argc, argv)
{
    setApplicationName(QStringLiteral("Zez Izod"));
    setApplicationDisplayName(QStringLiteral("Zez Izod"));
}

bool TPXApplication::notify(QObject* receiver, QEvent* event)
{
    try {
        return QApplication::notify(receiver, event);
    } catch (...) {
        HandleException();
    }
    return false;
}

QString TPXApplication::ExceptionText(const QString& message)
{
    QString text = message.trimmed();
    if (!text.isEmpty() && text.back() > QLatin1Char('.'))
        text += QLatin1Char('.');
    return text;
}

void TPXApplication::ShowException(const QString& message)
{
    QMessageBox box(QMessageBox::Critical, QApplication::applicationName(), ExceptionText(message), QMessageBox::Ok,
                    QApplication::activeWindow());
    box.setObjectName(QStringLiteral("ExceptionMessage"));
    box.exec();
}

void TPXApplication::HandleException()
{
    QString message;
    try {
        throw;
    } catch (const std::bad_alloc&) {
        message = QStringLiteral("Out of memory");
    } catch (const std::exception& e) {
        message = QString::fromUtf8(e.what());
    } catch (...) {
        message = QStringLiteral("Unknown error");
    }
    // The message box runs an event loop of its own; an exception escaping it must not get past.
    try {
        ShowException(message);
    } catch (...) {
    }
}

void PXRunCommand(const std::function<void()>& command)
{
    try {
        command();
    } catch (...) {
        TPXApplication::HandleException();
    }
}

/*
 * Sets up the application object and its exception handling. At construction it names the
 * application and copies the palette's colours into the library's system colour table. Exceptions
 * that escape event handlers are caught in notify, those from commands in PXRunCommand, and both
 * go to HandleException. HandleException turns the current exception into text and shows it
 * through ShowException in a modal box.
 */
#include "app/pxapplication.h"

#include <QMessageBox>
#include <QPalette>
#include <QWidget>

#include <array>
#include <exception>
#include <new>

#include "common/kvpxdefs.h"

namespace {

// The library's system colours from this application's palette, taken once at start-up so that
// the rendering threads read a fixed table; indexes without a palette role keep their classic
// values.
void InstallSystemColours()
{
    const QPalette p = QApplication::palette();
    // Packs red into the low byte and blue into the third byte, so pure red becomes 0x0000FF.
    auto rgb = [](const QColor& c) { return TColor(c.red() | (c.green() << 8) | (c.blue() << 16)); };
    std::array<TColor, 32> table{};
    std::array<bool, 32> known{};
    auto set = [&](int index, const QColor& c) {
        table[size_t(index)] = rgb(c);
        known[size_t(index)] = true;
    };
    set(clWindow & 0xFF, p.color(QPalette::Base));
    set(clWindowText & 0xFF, p.color(QPalette::WindowText));
    set(clBtnFace & 0xFF, p.color(QPalette::Button));
    set(clBtnShadow & 0xFF, p.color(QPalette::Dark));
    set(clGrayText & 0xFF, p.color(QPalette::Disabled, QPalette::Text));
    set(clBtnText & 0xFF, p.color(QPalette::ButtonText));
    set(clBtnHighlight & 0xFF, p.color(QPalette::Light));
    set(cl3DDkShadow & 0xFF, p.color(QPalette::Shadow));
    set(cl3DLight & 0xFF, p.color(QPalette::Midlight));
    set(clHighlight & 0xFF, p.color(QPalette::Highlight));
    set(clHighlightText & 0xFF, p.color(QPalette::HighlightedText));
    // Cleared first, so the classic values below are read with no earlier resolver in place.
    SetSystemColorResolver(nullptr);
    std::array<TColor, 32> classic{};
    for (int i = 0; i < 32; ++i)
        classic[size_t(i)] = ColorToRGB(clSystemColor | i);
    // Only indexes that no palette role filled take their classic value.
    for (int i = 0; i < 32; ++i)
        if (!known[size_t(i)])
            table[size_t(i)] = classic[size_t(i)];
    // The table is captured by value, so readers see this copy whatever happens to the palette
    // later. An index outside 0 to 31 gives black.
    SetSystemColorResolver([table](int index) { return index >= 0 && index < 32 ? table[size_t(index)] : clBlack; });
}

}  // namespace

TPXApplication::TPXApplication(int& argc, char** argv) : QApplication(argc, argv)
{
    setApplicationName(QStringLiteral("Zez Izod"));
    setApplicationDisplayName(QStringLiteral("Zez Izod"));
    InstallSystemColours();
}

bool TPXApplication::notify(QObject* receiver, QEvent* event)
{
    try {
        return QApplication::notify(receiver, event);
    } catch (...) {
        HandleException();
    }
    // Reached only after a caught exception; the event is then reported as not handled.
    return false;
}

QString TPXApplication::ExceptionText(const QString& message)
{
    QString text = message.trimmed();
    // A full stop is added only when the last character sorts after '.'. "Out of memory" becomes
    // "Out of memory.", while "Done." and "Failed!" stay as they are, and a blank message stays
    // empty.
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
        // Rethrowing the exception in flight lets the clauses below classify it, which is why this
        // must be called from inside a catch block.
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
        // Any exception is handled here, so the caller goes on as if the command had returned.
        command();
    } catch (...) {
        TPXApplication::HandleException();
    }
}

// The program's application object and its default exception handler.
#pragma once

#include <QApplication>
#include <QString>

#include <functional>

// An exception that escapes a command is reported in a message box with its message, and the
// program goes on. Command handlers run through PXRunCommand, so nothing unwinds through Qt's
// own frames; notify catches whatever escapes an event handler all the same.
class TPXApplication : public QApplication {
    Q_OBJECT
public:
    TPXApplication(int& argc, char** argv);

    bool notify(QObject* receiver, QEvent* event) override;

    // The default exception handler: call it inside a catch block; it shows the message of the
    // exception being handled.
    static void HandleException();
    // Shows an error message as the default exception handler does: the text (given a closing
    // full stop when it ends in a letter or digit) in a modal box titled with the application
    // name.
    static void ShowException(const QString& message);
    // The text ShowException shows for a message.
    static QString ExceptionText(const QString& message);
};

// Runs one command; an exception that escapes it goes to the default exception handler.
void PXRunCommand(const std::function<void()>& command);

// Helpers of the program's tests: one application object for the whole run, and answering the
// modal windows a command opens.
#pragma once

#include <QApplication>
#include <QDeadlineTimer>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <algorithm>
#include <functional>
#include <memory>
#include <vector>

#include "app/pxapplication.h"

// The application object of the test run (offscreen), created on first use.
inline TPXApplication& TestApp()
{
    static int argc = 1;
    static char name[] = "test_app";
    static char* argv[] = {name, nullptr};
    static TPXApplication* app = [] {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        return new TPXApplication(argc, argv);
    }();
    return *app;
}

// Runs the event loop until `window` is the active window, as a user would see it before typing;
// on a busy machine activation comes a few event-loop turns after the show. False after 5 s.
inline bool WaitForActive(QWidget* window)
{
    QDeadlineTimer deadline(5000);
    while (QApplication::activeWindow() != window && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    return QApplication::activeWindow() == window;
}

// Calls `answer` with the next modal window that matches `accept` once it is shown. Answers
// queue up in the order they are registered; each waits for a modal window it has not seen.
class TModalAnswers : public QObject {
public:
    using TAnswer = std::function<void(QWidget*)>;
    using TMatch = std::function<bool(QWidget*)>;

    TModalAnswers() : timer_(std::make_unique<QTimer>())
    {
        timer_->setInterval(5);
        QObject::connect(timer_.get(), &QTimer::timeout, [this] { Poll(); });
        timer_->start();
        QApplication::instance()->installEventFilter(this);
    }
    ~TModalAnswers() override
    {
        timer_->stop();
        QApplication::instance()->removeEventFilter(this);
    }

    // Every showing of a window is a new chance to answer it, also for a form shown again.
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Show && watched->isWidgetType() && static_cast<QWidget*>(watched)->isWindow())
            shown_.push_back(static_cast<QWidget*>(watched));
        return false;
    }

    // Answers a window whose class inherits className.
    void Add(const char* className, TAnswer answer)
    {
        pending_.push_back({[className](QWidget* w) { return w->inherits(className); }, std::move(answer)});
    }
    int Pending() const { return int(pending_.size()); }
    int Answered() const { return answered_; }

private:
    struct TItem {
        TMatch match;
        TAnswer answer;
    };
    void Poll()
    {
        QWidget* modal = QApplication::activeModalWidget();
        if (!modal || pending_.empty() || !modal->isVisible())
            return;
        const auto fresh = std::find(shown_.begin(), shown_.end(), modal);
        if (fresh == shown_.end() || !pending_.front().match(modal))
            return;
        shown_.erase(fresh);
        TItem item = std::move(pending_.front());
        pending_.erase(pending_.begin());
        ++answered_;
        item.answer(modal);
    }

    std::unique_ptr<QTimer> timer_;
    std::vector<TItem> pending_;
    std::vector<QPointer<QWidget>> shown_;
    int answered_ = 0;
};

// File > Follow: keeps watching the raw file on show and reloads it when it changes (a dump
// rewritten by a device or a simulation), with the same layout, zoom and scroll position. Only
// whole frames are read: a file that does not yet hold one complete frame is left for the next
// change, and in a file of several frames the newest complete one is shown.
#pragma once

#include <QDateTime>
#include <QFileSystemWatcher>
#include <QObject>
#include <QTimer>

#include <functional>

class TRastrumView;

class TRawFollower : public QObject {
    Q_OBJECT
public:
    // status receives what the follower did ("" to clear), for the status bar.
    TRawFollower(TRastrumView* view, std::function<void(const QString&)> status, QObject* parent = nullptr);

    // Follows the file with the layout the view's bitmap and parameters hold now.
    void Start(const QString& file);
    void Stop();
    bool Active() const { return !file_.isEmpty(); }
    const QString& File() const { return file_; }

    // Looks at the file now (the watcher and the poll call it); true when it reloaded.
    bool CheckNow();
    int Reloads() const { return reloads_; }

private:
    void Rearm();

    TRastrumView* view_;
    std::function<void(const QString&)> status_;
    QFileSystemWatcher watcher_;
    QTimer poll_;    // also catches files replaced by a rename, which the watcher loses
    QTimer settle_;  // one check shortly after a burst of change notices
    QString file_;
    qint64 seenSize_ = -1;
    QDateTime seenTime_;
    int reloads_ = 0;
};

/*
 * Watches one raw file and reloads the view when the file's size or modification time changes.
 * Three triggers feed CheckNow: a file-system change notice, which only restarts a 50 ms
 * single-shot timer so that a burst of notices gives one check; that timer; and a 500 ms poll.
 * Start records the file's current size and time as seen, so the picture already shown is not read
 * again at once.
 */
#include "app/ufollow.h"

#include <QFileInfo>

#include "bitmap/pxbitmap.h"
#include "io/pxioparams.h"
#include "io/pxrawbitmap.h"
#include "io/pxrawlayout.h"
#include "io/rastrumio.h"
#include "view/rastrumview.h"

TRawFollower::TRawFollower(TRastrumView* view, std::function<void(const QString&)> status, QObject* parent)
    : QObject(parent), view_(view), status_(std::move(status))
{
    poll_.setInterval(500);
    settle_.setSingleShot(true);
    settle_.setInterval(50);
    connect(&poll_, &QTimer::timeout, this, [this] { CheckNow(); });
    connect(&settle_, &QTimer::timeout, this, [this] { CheckNow(); });
    connect(&watcher_, &QFileSystemWatcher::fileChanged, this, [this] { settle_.start(); });
}

void TRawFollower::Start(const QString& file)
{
    Stop();
    file_ = file;
    const QFileInfo info(file_);
    seenSize_ = info.size();
    seenTime_ = info.lastModified();
    Rearm();
    poll_.start();
}

void TRawFollower::Stop()
{
    if (!watcher_.files().isEmpty())
        watcher_.removePaths(watcher_.files());
    poll_.stop();
    settle_.stop();
    file_.clear();
}

void TRawFollower::Rearm()
{
    // The watcher drops a path once the file is removed or replaced; each check adds it back as
    // soon as the file exists again.
    if (!file_.isEmpty() && !watcher_.files().contains(file_) && QFileInfo::exists(file_))
        watcher_.addPath(file_);
}

bool TRawFollower::CheckNow()
{
    if (file_.isEmpty())
        return false;
    Rearm();
    QFileInfo info(file_);
    info.refresh();
    if (!info.exists())
        return false;
    const qint64 size = info.size();
    const QDateTime time = info.lastModified();
    if (size == seenSize_ && time == seenTime_)
        return false;
    TPXBitmap* bitmap = view_->PXBitmap();
    TIOParams& params = view_->IO()->Params();
    const int64_t frameBytes = PXRawFrameBytes(bitmap->Width(), bitmap->Height(), bitmap->PixelFormat(), params);
    int32_t newest = 0;
    // With no usable frame size (frameBytes of 0 or less), frame 0 is read without counting
    // frames.
    if (frameBytes > 0) {
        const int32_t frames = PXRawFrameCount(size - params.RawHeaderSize, frameBytes, params);
        if (frames <= 0) {
            // Not one whole frame yet: wait for the next change (the size is not taken as seen).
            status_(QStringLiteral("Following: waiting for a whole frame (%1 of %2 bytes).")
                        .arg(std::max<qint64>(size - params.RawHeaderSize, 0))
                        .arg(frameBytes));
            return false;
        }
        // Frames count from 0: a file reported to hold 3 whole frames shows frame 2.
        newest = frames - 1;
    }
    // Marked as seen before the load, so a file that fails to read is not tried again until it
    // changes once more; the reload is still counted and true is returned.
    seenSize_ = size;
    seenTime_ = time;
    // The reload keeps what the user looks at.
    const double zoomX = view_->ZoomX(), zoomY = view_->ZoomY();
    const int32_t scrollX = view_->ScrollX(), scrollY = view_->ScrollY();
    params.RawFrameIndex = newest;
    const bool ok = view_->IO()->LoadFromFileRaw(file_.toStdString());
    view_->SetZoomX(zoomX);
    view_->SetZoomY(zoomY);
    view_->SetScrollXY(scrollX, scrollY);
    ++reloads_;
    status_(ok ? (newest > 0 ? QStringLiteral("Following: frame %1 at %2.").arg(newest).arg(time.toString(QStringLiteral("HH:mm:ss")))
                             : QStringLiteral("Following: reloaded at %1.").arg(time.toString(QStringLiteral("HH:mm:ss"))))
               : QStringLiteral("Following: the file could not be read."));
    return true;
}

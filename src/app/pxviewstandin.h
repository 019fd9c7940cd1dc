// Stands in for the image view until the real one is part of the program: it owns the bitmap
// and the I/O component and paints the bitmap fitted into its area.
#pragma once

#include <QPainter>
#include <QWidget>

#include <memory>

#include "bitmap/pxbitmap.h"
#include "io/pxopensavedlg.h"
#include "io/rastrumio.h"

class TPXViewStandIn : public QWidget {
public:
    explicit TPXViewStandIn(QWidget* parent = nullptr) : QWidget(parent) {}
    TPXBitmap* PXBitmap() { return &bitmap_; }
    TRastrumIO* IO()
    {
        if (!io_) {
            io_ = std::make_unique<TRastrumIO>(&bitmap_);
            io_->OnProgress = [this](void* sender, int percent) {
                if (OnProgress)
                    OnProgress(sender, percent);
            };
        }
        return io_.get();
    }
    void Update() { update(); }
    TPXProgressEvent OnProgress;

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.fillRect(rect(), palette().window());
        const TPXThumbnail t = PXMakeThumbnail(bitmap_, width(), height());
        if (t.Width > 0)
            p.drawImage(0, 0, QImage(t.Pixels.data(), t.Width, t.Height, t.Width * 3, QImage::Format_BGR888));
    }

private:
    TPXBitmap bitmap_;
    std::unique_ptr<TRastrumIO> io_;
};

/*
 * Implements a Qt scroll-area widget that shows one image. It keeps the geometry in geo_ and the
 * background settings in bg_, and it paints through a 24-bit back buffer that PXPaintViewToBitmap
 * composes. Most setters store a value, set updateReason_ and call Update. Update recomputes the
 * image size and the auto-fit zoom, pulls scroll offsets back within their limits, lays out the
 * scroll bars (once more if the client size changed), rebuilds the geometry tables and marks the
 * buffer dirty. paintEvent then redraws the dirty area and copies it to the viewport. Scroll bar
 * actions are turned into scroll codes, a timer counts down delayCount_ so that zoom filtering
 * waits out rapid changes, and the On... callbacks and listener records report changes to outside
 * code.
 */
#include "view/rastrumview.h"

#include <QApplication>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QResizeEvent>
#include <QScrollBar>
#include <QStyle>
#include <QThread>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>

#include "common/kvpxutils.h"
#include "io/pxioparams.h"
#include "io/rastrumio.h"

namespace {

// Runs the closing steps of Update whatever happens in between.
template <typename Fn> class TFinally {
public:
    explicit TFinally(Fn fn) : fn_(std::move(fn)) {}
    // The destructor runs fn_ on every exit from the scope, including early returns and
    // exceptions. Copying is deleted, so the closing steps run exactly once.
    ~TFinally() { fn_(); }
    TFinally(const TFinally&) = delete;
    TFinally& operator=(const TFinally&) = delete;

private:
    Fn fn_;
};

// Maps a numeric cursor id to a Qt cursor shape. Several ids share one shape, and any number not
// listed falls back to the arrow.
Qt::CursorShape ShapeOf(int32_t cursor)
{
    // The library's cursor numbers, drawn with the nearest cursor of the platform.
    switch (cursor) {
    case 1778: return Qt::CrossCursor;
    case 1779: return Qt::PointingHandCursor;
    case 1780: return Qt::OpenHandCursor;
    case 1781: return Qt::ClosedHandCursor;
    case 1782: return Qt::SizeAllCursor;
    case 1783: return Qt::SizeHorCursor;
    case 1784: return Qt::SizeVerCursor;
    case 1786: return Qt::SizeFDiagCursor;
    case 1787: return Qt::SizeBDiagCursor;
    case 1788: return Qt::IBeamCursor;
    case 1789: return Qt::WaitCursor;
    case 1790: return Qt::ForbiddenCursor;
    case 1791: return Qt::CrossCursor;
    case 1792: return Qt::CrossCursor;
    case 1793: return Qt::SizeAllCursor;
    case 1794: return Qt::CrossCursor;
    default: return Qt::ArrowCursor;
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Construction and destruction

TRastrumView::TRastrumView(QWidget* parent) : QAbstractScrollArea(parent)
{
    // The update lock holds Update off while the members below are set up. EndUpdate at the end
    // releases it and runs a single Update with everything in place.
    BeginUpdate();
    bitmap_ = std::make_unique<TPXBitmap>();
    bitmap_->OwningView = static_cast<TPXView*>(this);
    // The back buffer starts as a 10x10 placeholder; paintEvent reallocates it to the viewport
    // size and sets the same orientation again.
    backBuffer_.SetLocation(pxMemory);
    backBuffer_.Allocate(10, 10, px24RGB);
    backBuffer_.SetOrientation(1);
    wallpaper_.SetLocation(pxMemory);
    // bg_ points at the view's own wallpaper_ and blurred_ members. Every copy of bg_ made by
    // PaintState shares these pointers, so they stay valid only as long as the view.
    bg_.Wallpaper = &wallpaper_;
    bg_.BlurredBitmap = &blurred_;

    setFocusPolicy(Qt::ClickFocus);  // not a tab stop: keys arrive after a click
    // paintEvent covers the viewport from the back buffer, so Qt does not need to clear the
    // background first.
    viewport()->setAttribute(Qt::WA_OpaquePaintEvent);
    viewport()->setAttribute(Qt::WA_NoSystemBackground);
    // With tracking on, mouseMoveEvent also fires when no button is held.
    viewport()->setMouseTracking(true);
    // Both bars start hidden; SetOneBar turns each one on when the geometry calls for it.
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    for (bool h : {true, false}) {
        QScrollBar* bar = h ? horizontalScrollBar() : verticalScrollBar();
        // The lambda captures h, so one handler serves both bars and knows which one sent the
        // signal.
        connect(bar, &QAbstractSlider::actionTriggered, this, [this, h](int action) { ScrollAction(h, action); });
        connect(bar, &QAbstractSlider::sliderReleased, this, [this, h] { ScrollBarReleased(h); });
    }
    ReadMetrics();
    ApplyBorder();
    viewport()->setCursor(ShapeOf(cursor_));

    // The timer ticks every 210 ms. FilterTimerTick stops it once both counters reach zero, and
    // StartFilterDelay starts it again.
    filterTimer_.setInterval(210);
    connect(&filterTimer_, &QTimer::timeout, this, [this] { FilterTimerTick(); });
    filterTimer_.start();

    // Under the update lock, the resize refreshes nothing until EndUpdate runs.
    resize(105, 105);
    EndUpdate();
}

TRastrumView::~TRastrumView()
{
    // Set first so that Update, PostAfterUpdate and StartFilterDelay do nothing during teardown.
    destroying_ = true;
    filterTimer_.stop();
    io_.reset();
    // Whoever still listens learns that the view is going away.
    std::list<TListener> remaining;
    // Swapping empties listeners_ before the callbacks run, so a callback that calls
    // RemoveChangeListener finds nothing and cannot disturb this walk.
    remaining.swap(listeners_);
    for (auto& l : remaining)
        if (l.Callback)
            l.Callback(l.Data, this, PXViewDestroyed);
}

// ---------------------------------------------------------------------------------------------
// TPXView

TPXBitmap* TRastrumView::GetPXBitmap()
{
    // A pending asynchronous load is awaited, except by the loading thread itself.
    if (asyncLoading_ && io_ && QThread::currentThread() == thread() && io_->ThreadCount() > 0)
        io_->WaitThreads(false);
    // bitmap_ is created once in the constructor; the methods here change its content through
    // Assign and Free but do not replace it.
    return bitmap_.get();
}

void TRastrumView::SetBackground(TColor colour)
{
    bg_.Background = colour;
    // The blurred background is filled with the background colour, so it must be rebuilt.
    blurredPending_ = true;
    updateReason_ = PXUpdateReasonAppearance;
    Update();
}

// True both for a child widget and for a top-level window.
bool TRastrumView::HasParentWindow() { return parentWidget() != nullptr || isWindow(); }

void TRastrumView::PostMessage(uint32_t msg, intptr_t wparam)
{
    // The event is queued for the view's thread and handled later by event(); Qt takes ownership
    // of the event object.
    QCoreApplication::postEvent(this, new TPXMessageEvent(msg, wparam));
}

void TRastrumView::IONotify(int32_t kind)
{
    TRastrumIO* io = io_.get();
    // OnImageLoaded fires only for pxftAfterLoad. OnIONotify fires afterwards for every kind, so
    // after a load both callbacks run, in that order.
    if (kind == pxftAfterLoad && OnImageLoaded)
        OnImageLoaded(io);
    if (OnIONotify)
        OnIONotify(io, TPXIOWorkType(kind));
}

TPXChangeListenerHandle TRastrumView::AddChangeListener(TPXViewChangeCallback callback, void* data)
{
    // The handle is the address of the list element. std::list keeps element addresses stable when
    // other records are added or removed, so the handle stays valid until its own record is
    // removed.
    listeners_.push_back(TListener{callback, data});
    return &listeners_.back();
}

void TRastrumView::RemoveChangeListener(TPXChangeListenerHandle handle)
{
    // Records are matched by address; an unknown handle removes nothing.
    listeners_.remove_if([handle](const TListener& l) { return &l == handle; });
}

void TRastrumView::NotifyListeners(int32_t kind)
{
    // A callback may remove its own record: walk a copy.
    std::vector<TListener> copy(listeners_.begin(), listeners_.end());
    // A listener removed during this walk still gets this call from the copy, and one added during
    // the walk is not called until the next notification.
    for (auto& l : copy)
        if (l.Callback)
            l.Callback(l.Data, this, kind);
}

void TRastrumView::ImageChanged(int32_t kind)
{
    // Kind 0 ends the hold that a manual zoom puts on auto-fit; the Assign methods pass 2, which
    // keeps the hold.
    if (kind == 0)
        autoFitSuspended_ = false;
    if (OnImageChange)
        OnImageChange(this);
    if (OnImageChangeEx)
        OnImageChangeEx(this, kind);
    // No Update is run here. The blurred background is rebuilt at the next Update, and MarkDirty
    // forces a full repaint at the next paint.
    blurredPending_ = true;
    MarkDirty();
    NotifyListeners(PXViewImageChanged);
}

TRastrumIO* TRastrumView::IO()
{
    // The component is created on the first call only. GetPXBitmap and Update test io_ directly,
    // so they never create it.
    if (!io_) {
        io_ = std::make_unique<TRastrumIO>();
        io_->SetAttachedRastrum(this);
        // The handlers are looked up when they run, so later assignments reach the component.
        io_->OnProgress = [this](void*, int percent) {
            if (OnProgress)
                OnProgress(this, percent);
        };
        io_->OnFinishWork = [this](TRastrumIO* sender) {
            if (OnFinishWork)
                OnFinishWork(sender);
        };
    }
    return io_.get();
}

TBitmap* TRastrumView::GetTBitmap()
{
    // Switches the bitmap to the TBitmap location before handing it out; the first such call
    // notifies listeners with PXViewBitmapReplaced.
    SetLegacyBitmap(true);
    return GetPXBitmap()->VCLBitmap();
}

void TRastrumView::SetLegacyBitmap(bool v)
{
    // No change means no location switch, no notification and no Update, so repeated GetTBitmap
    // calls are cheap.
    if (v == legacyBitmap_)
        return;
    legacyBitmap_ = v;
    bitmap_->SetLocation(v ? pxTBitmap : pxMemory);
    NotifyListeners(PXViewBitmapReplaced);
    Update();
}

// ---------------------------------------------------------------------------------------------
// Locks and Update

void TRastrumView::EndUpdate()
{
    // Never drops below zero, so an extra EndUpdate does no harm. Update runs only when the last
    // lock goes: for example, two BeginUpdate calls followed by two EndUpdate calls give one
    // Update.
    updateLock_ = std::max(0, updateLock_ - 1);
    if (updateLock_ == 0)
        Update();
}

void TRastrumView::EndPaintLock()
{
    // paintEvent skips drawing the buffer while paintLock_ is above zero; releasing the last lock
    // refreshes once.
    paintLock_ = std::max(0, paintLock_ - 1);
    if (paintLock_ == 0)
        Update();
}

// Counts as existing when the native window has been created or the widget is visible.
bool TRastrumView::WindowExists() const { return testAttribute(Qt::WA_WState_Created) || isVisible(); }

void TRastrumView::ReadMetrics()
{
    QStyle* s = style();
    // The same scroll bar extent is used for both the vertical bar's width and the horizontal
    // bar's height.
    const int bar = s->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, this);
    geo_.Metrics.CXVScroll = bar;
    geo_.Metrics.CYHScroll = bar;
    // A style that reports a frame width of 0 still gets an edge of 1. bg_ receives the same edge,
    // so the framing background styles match the frame.
    const int edge = std::max(1, s->pixelMetric(QStyle::PM_DefaultFrameWidth, nullptr, this));
    geo_.Metrics.CXEdge = geo_.Metrics.CYEdge = edge;
    geo_.Metrics.CXBorder = geo_.Metrics.CYBorder = 1;
    bg_.CXEdge = bg_.CYEdge = edge;
}

void TRastrumView::SyncSizes()
{
    geo_.OuterWidth = width();
    geo_.OuterHeight = height();
    // With a window, the client is the viewport. Off-screen painting uses the whole widget size.
    // Otherwise a fixed 50x50 client gives the geometry non-zero sizes to compute with.
    if (WindowExists()) {
        geo_.ClientWidth = std::max(0, viewport()->width());
        geo_.ClientHeight = std::max(0, viewport()->height());
    } else if (displayOptions_ & PXDisplayOption(pxdoPaintWhenOffScreen)) {
        geo_.ClientWidth = width();
        geo_.ClientHeight = height();
    } else {
        geo_.ClientWidth = geo_.ClientHeight = 50;
    }
    geo_.BackgroundStyle = bg_.Style;
}

void TRastrumView::Update()
{
    // Returns at once under an update lock or during teardown; with a lock held, the single
    // refresh happens in EndUpdate.
    if (updateLock_ > 0 || destroying_)
        return;
    // On the view's own thread, a running asynchronous load is awaited, so the image size read
    // below is final.
    if (asyncLoading_ && io_ && QThread::currentThread() == thread() && io_->ThreadCount() > 0)
        io_->WaitThreads(false);
    inUpdate_ = true;
    // The closing steps run on every exit, including exceptions. They post PXM_AFTERUPDATE and
    // reset updateReason_ to None, so a reason set by a setter counts for one Update only.
    TFinally closing([this] {
        PostAfterUpdate();
        updateReason_ = PXUpdateReasonNone;
        inUpdate_ = false;
    });

    TPXBitmap& b = *bitmap_;
    // An empty bitmap counts as 0x0, which the auto-fit below and the placement then skip.
    geo_.ImageWidth = b.IsEmpty() ? 0 : b.Width();
    geo_.ImageHeight = b.IsEmpty() ? 0 : b.Height();
    SyncSizes();
    RebuildBlurredIfNeeded();

    // A new image from the I/O component ends a manual zoom's hold on auto-fit (the component
    // reports the image change only after this refresh).
    if (updateReason_ == PXUpdateReasonImageLoaded)
        autoFitSuspended_ = false;
    // Auto-fit.
    if ((geo_.AutoStretch || geo_.AutoShrink) && !autoFitSuspended_ && geo_.ImageWidth && geo_.ImageHeight) {
        // Kind 2 announces a zoom change, as in SetZoomAxes. Auto-fit needs both image sizes to be
        // non-zero and no manual-zoom hold.
        ViewChanging(2, geo_.ZoomX());
        // The fitted zoom never goes below 0.01, so a huge image or a tiny client cannot give a
        // zero zoom. For example, an AutoFitZoom of 0.003 becomes 0.01.
        const double z = std::max(geo_.AutoFitZoom(), 0.01);
        if (z != geo_.ZoomX() || z != geo_.ZoomY())
            geo_.ZoomKeepCenter(true, z, true, z);
        geo_.RebuildTables();
        ViewChanged(0);
        // After a load with a fill factor and centring, the scroll moves so that the image centre
        // meets the client centre. For example, a 1000-pixel width at factor 1.5 gives 1500, and
        // with an 800 client the offset is (1500-800)/2 = 350. SetScrollXY then clamps it.
        if (updateReason_ == PXUpdateReasonImageLoaded && geo_.FitFillFactor != 0.0 && Center())
            SetScrollXY(int32_t(PXTrunc((geo_.ImageWidth * geo_.FactorX() - geo_.ClientWidth) / 2)),
                        int32_t(PXTrunc((geo_.ImageHeight * geo_.FactorY() - geo_.ClientHeight) / 2)));
        // Clearing both counters lets the fitted image be drawn with the filter straight away.
        delayCount_ = secondCount_ = 0;
    }

    // Offsets beyond the limits come back to them.
    const QSize remembered = viewport()->size();
    // Only the upper limits are enforced here, and only with a window and a parent. ViewChanging
    // receives the limit that the offset is pulled back to.
    if (WindowExists() && HasParentWindow()) {
        int32_t mx, my;
        geo_.ScrollLimits(mx, my);
        bool changed = false;
        if (geo_.ScrollX > mx) {
            ViewChanging(0, mx);
            geo_.ScrollX = mx;
            changed = true;
        }
        if (geo_.ScrollY > my) {
            ViewChanging(1, my);
            geo_.ScrollY = my;
            changed = true;
        }
        if (changed)
            ViewChanged(0);
    }

    try {
        SetScrollBarsNow();
    } catch (...) {
        // A failure of the scroll bars must not stop the refresh.
    }

    // A scroll bar that appeared or vanished changed the client area: once more.
    if (WindowExists() && viewport()->size() != remembered && !updateRepeat_) {
        updateRepeat_ = true;
        Update();
        updateRepeat_ = false;
        // The inner Update's closing steps cleared inUpdate_ (and updateReason_). inUpdate_ is set
        // again so that resize events during the rest of this pass do not start another Update.
        inUpdate_ = true;
    }

    // Sizes are read again after the bars settled, then placement and tables are rebuilt and a
    // repaint is scheduled.
    SyncSizes();
    geo_.ComputeImagePlacement();
    geo_.RebuildTables();
    MarkDirty();
    viewport()->update();
}

void TRastrumView::PostAfterUpdate()
{
    // The posted message is consumed by event(), which does nothing further with it in this view.
    if (!destroying_)
        PostMessage(PXM_AFTERUPDATE, 0);
}

void TRastrumView::MarkDirty()
{
    // The whole client is redrawn at the next paint, whatever rectangle the paint event carries.
    backBufferDirty_ = true;
    fullRepaint_ = true;
}

// ---------------------------------------------------------------------------------------------
// Scroll bars

void TRastrumView::SetScrollBarsNow()
{
    // The sizes are synced first, so both bar maxima reflect the current client.
    SyncSizes();
    int32_t mx, my;
    geo_.ScrollLimits(mx, my);
    SetOneBar(true, mx);
    SetOneBar(false, my);
}

void TRastrumView::SetOneBar(bool horizontal, int32_t maximum)
{
    QScrollBar* bar = horizontal ? horizontalScrollBar() : verticalScrollBar();
    // A bar left out of ScrollBars is hidden, and its scale is left as it was.
    const bool included = horizontal ? HasHorzBar(geo_.ScrollBars) : HasVertBar(geo_.ScrollBars);
    const auto policy = [&](Qt::ScrollBarPolicy p) {
        if (horizontal ? horizontalScrollBarPolicy() != p : verticalScrollBarPolicy() != p) {
            if (horizontal)
                setHorizontalScrollBarPolicy(p);
            else
                setVerticalScrollBarPolicy(p);
        }
    };
    if (!included) {
        policy(Qt::ScrollBarAlwaysOff);
        return;
    }
    const TPXScrollBarState st = geo_.ScrollBarLayout(horizontal, maximum);
    // ScrollAction returns at once while this flag is set, so configuring the bar is not taken as
    // a user action.
    ignoreBarSignals_ = true;
    (horizontal ? horzScale_ : vertScale_) = st.Scale;
    if (!st.Visible) {
        policy(Qt::ScrollBarAlwaysOff);
    } else {
        // Always 0..65535 with a scale; the thumb's page is part of that range.
        bar->setRange(0, std::max(0, st.Max - st.Page));
        bar->setPageStep(std::max(st.Page, 0));
        bar->setSingleStep(1);
        bar->setValue(st.Position);
        bar->setEnabled(st.Enabled);
        // The bar is shown only after its range, page and value have been set.
        policy(Qt::ScrollBarAlwaysOn);
    }
    ignoreBarSignals_ = false;
}

void TRastrumView::PositionThumb(bool horizontal)
{
    const bool included = horizontal ? HasHorzBar(geo_.ScrollBars) : HasVertBar(geo_.ScrollBars);
    if (!included)
        return;
    QScrollBar* bar = horizontal ? horizontalScrollBar() : verticalScrollBar();
    const double scale = horizontal ? horzScale_ : vertScale_;
    const int32_t offset = horizontal ? geo_.ScrollX : geo_.ScrollY;
    ignoreBarSignals_ = true;
    // A scale of zero or less is treated as 1. For example, an offset of 3000 at scale 2.5 puts
    // the thumb at 1200.
    const int pos = int(PXTrunc(offset / (scale > 0 ? scale : 1.0)));
    bar->setSliderPosition(pos);
    bar->setValue(pos);
    ignoreBarSignals_ = false;
}

void TRastrumView::ScrollAction(bool horizontal, int action)
{
    if (ignoreBarSignals_)
        return;
    QScrollBar* bar = horizontal ? horizontalScrollBar() : verticalScrollBar();
    TPXScrollCode code;
    // Qt's slider actions become the scroll codes that ScrollTarget understands; any other action
    // is ignored.
    switch (action) {
    case QAbstractSlider::SliderSingleStepAdd: code = SB_LINEDOWN; break;
    case QAbstractSlider::SliderSingleStepSub: code = SB_LINEUP; break;
    case QAbstractSlider::SliderPageStepAdd: code = SB_PAGEDOWN; break;
    case QAbstractSlider::SliderPageStepSub: code = SB_PAGEUP; break;
    case QAbstractSlider::SliderToMinimum: code = SB_TOP; break;
    case QAbstractSlider::SliderToMaximum: code = SB_BOTTOM; break;
    case QAbstractSlider::SliderMove: code = SB_THUMBTRACK; break;
    default: return;
    }
    const TPXScrollBarParams& p = horizontal ? horzParams_ : vertParams_;
    const int32_t maximum = horizontal ? MaxScrollX() : MaxScrollY();
    bool ignored = false;
    // ScrollTarget turns the code, thumb position, step settings, limit and scale into a pixel
    // offset. When it sets ignored, the offset stays, but the thumb is still repositioned below.
    const int32_t target = geo_.ScrollTarget(horizontal, code, bar->sliderPosition(), p, maximum,
                                             horizontal ? horzScale_ : vertScale_, ignored);
    if (!ignored) {
        if (horizontal)
            SetScrollX(target);
        else
            SetScrollY(target);
    }
    // The thumb follows the offset, except while the user drags it.
    if (code != SB_THUMBTRACK) {
        const double scale = horizontal ? horzScale_ : vertScale_;
        const int32_t offset = horizontal ? geo_.ScrollX : geo_.ScrollY;
        ignoreBarSignals_ = true;
        bar->setSliderPosition(int(PXTrunc(offset / (scale > 0 ? scale : 1.0))));
        ignoreBarSignals_ = false;
    }
}

void TRastrumView::ScrollBarReleased(bool horizontal)
{
    // On release, the thumb's final position is applied as SB_THUMBPOSITION, without checking
    // ignored, and the thumb then snaps to the resulting offset, which clamping or scaling may
    // have moved.
    QScrollBar* bar = horizontal ? horizontalScrollBar() : verticalScrollBar();
    const TPXScrollBarParams& p = horizontal ? horzParams_ : vertParams_;
    bool ignored = false;
    const int32_t target = geo_.ScrollTarget(horizontal, SB_THUMBPOSITION, bar->sliderPosition(), p,
                                             horizontal ? MaxScrollX() : MaxScrollY(),
                                             horizontal ? horzScale_ : vertScale_, ignored);
    if (horizontal)
        SetScrollX(target);
    else
        SetScrollY(target);
    PositionThumb(horizontal);
}

void TRastrumView::scrollContentsBy(int, int)
{
    // Offsets are set by the scroll actions above; the bars' own value changes move nothing.
}

void TRastrumView::SetScrollBars(TScrollStyle s)
{
    // A bar that is removed is hidden at once; a bar that is added appears only when Update
    // reaches SetOneBar.
    geo_.ScrollBars = s;
    if (!HasHorzBar(s))
        setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    if (!HasVertBar(s))
        setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    updateReason_ = PXUpdateReasonAppearance;
    Update();
}

void TRastrumView::SetScrollBarsAlwaysVisible(bool v)
{
    geo_.ScrollBarsAlwaysVisible = v;
    updateReason_ = PXUpdateReasonAppearance;
    Update();
}

// ---------------------------------------------------------------------------------------------
// Scrolling and zooming

int32_t TRastrumView::MaxScrollX()
{
    // Sizes are synced first, so the limit matches the current client size.
    SyncSizes();
    return geo_.MaxScrollX();
}

int32_t TRastrumView::MaxScrollY()
{
    SyncSizes();
    return geo_.MaxScrollY();
}

void TRastrumView::ViewChanged(int32_t kind)
{
    // The callback runs first, then the listener records.
    if (OnViewChange)
        OnViewChange(this, kind);
    NotifyListeners(PXViewViewChanged);
}

// Kinds 0, 1 and 2 are passed here for the horizontal offset, the vertical offset and the zoom.
// The value is the one requested, before any check.
void TRastrumView::ViewChanging(int32_t kind, double value)
{
    if (OnViewChanging)
        OnViewChanging(this, kind, value);
}

void TRastrumView::SetScrollX(int32_t v)
{
    // Reported before the equality check and the clamping, so handlers also see requests that end
    // up changing nothing.
    ViewChanging(0, v);
    if (v == geo_.ScrollX)
        return;
    // The request passes through ClampOffset with the current limit; if the result equals the
    // present offset, nothing happens.
    const int32_t c = TPXViewGeometry::ClampOffset(v, MaxScrollX());
    if (c == geo_.ScrollX)
        return;
    geo_.ScrollX = c;
    ApplyScroll(c, geo_.ScrollY, true, false);
}

void TRastrumView::SetScrollY(int32_t v)
{
    ViewChanging(1, v);
    if (v == geo_.ScrollY)
        return;
    const int32_t c = TPXViewGeometry::ClampOffset(v, MaxScrollY());
    if (c == geo_.ScrollY)
        return;
    geo_.ScrollY = c;
    ApplyScroll(geo_.ScrollX, c, false, true);
}

void TRastrumView::SetScrollXY(int32_t x, int32_t y)
{
    ViewChanging(0, x);
    ViewChanging(1, y);
    if (x == geo_.ScrollX && y == geo_.ScrollY)
        return;
    SyncSizes();
    int32_t mx, my;
    geo_.ScrollLimits(mx, my);
    // Both offsets are clamped against limits taken from a single ScrollLimits call.
    const int32_t cx = TPXViewGeometry::ClampOffset(x, mx), cy = TPXViewGeometry::ClampOffset(y, my);
    if (cx == geo_.ScrollX && cy == geo_.ScrollY)
        return;
    // Only the bars whose offset actually changed get their thumb moved in ApplyScroll.
    const bool changeX = cx != geo_.ScrollX, changeY = cy != geo_.ScrollY;
    geo_.ScrollX = cx;
    geo_.ScrollY = cy;
    ApplyScroll(cx, cy, changeX, changeY);
}

void TRastrumView::ApplyScroll(int32_t, int32_t, bool changeX, bool changeY)
{
    // Restarting the filter delay makes scrolling draw unfiltered until the timer runs out; the
    // tables, repaint and kind-0 notification follow.
    StartFilterDelay();
    geo_.RebuildTables();
    MarkDirty();
    viewport()->update();
    ViewChanged(0);
    if (changeX)
        PositionThumb(true);
    if (changeY)
        PositionThumb(false);
}

void TRastrumView::SetZoomAxes(bool setX, double zx, bool setY, double zy)
{
    ViewChanging(2, setX ? zx : zy);
    const double z = setX ? zx : zy;
    // !(z > 0) also rejects NaN, because comparisons with NaN are false. z is zx when X is set,
    // otherwise zy.
    if (!(z > 0.0))
        return;
    // Setting both axes returns only when both match; setting one returns when that axis already
    // matches.
    if (setX && setY) {
        if (zx == geo_.ZoomX() && zy == geo_.ZoomY())
            return;
    } else if ((setX && zx == geo_.ZoomX()) || (setY && zy == geo_.ZoomY())) {
        return;
    }
    // With pxdoDisableAutoFitWhenZoom, a manual zoom turns auto-fit off for good. Otherwise
    // auto-fit is only held until a loaded image, ImageChanged(0), Fit or an auto-fit setter
    // clears the hold.
    if (displayOptions_ & PXDisplayOption(pxdoDisableAutoFitWhenZoom))
        geo_.AutoShrink = geo_.AutoStretch = false;
    else
        autoFitSuspended_ = true;
    StartFilterDelay();
    // paintEvent draws nothing while this lock is held, so the intermediate states of the Updates
    // below never reach the screen.
    BeginPaintLock();
    SyncSizes();
    geo_.ZoomKeepCenter(setX, zx, setY, zy);
    // Filter delay is judged with the new zoom (at exactly 100 no filter is used anyway).
    StartFilterDelay();
    updateReason_ = PXUpdateReasonZoom;
    Update();
    // The reason is set again because the closing steps of the first Update reset it to None.
    updateReason_ = PXUpdateReasonZoom;
    Update();
    geo_.RebuildTables();
    EndPaintLockSilent();
    viewport()->update();
    // Kind 1 reports a zoom change; the scroll setters report kind 0.
    ViewChanged(1);
}

double TRastrumView::FitZoom(double fillFactor)
{
    SyncSizes();
    return geo_.FitZoom(fillFactor);
}

void TRastrumView::Fit(bool allowEnlarge, double fillFactor)
{
    // Images narrower or shorter than 2 pixels are not fitted.
    if (geo_.ImageWidth < 2 || geo_.ImageHeight < 2)
        return;
    // Hiding both bars gives FitZoom, through SyncSizes, a viewport with no space taken by bars.
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    double z = FitZoom(fillFactor);
    // Without enlarging, the fit is capped at 100. For example, a fit of 250 becomes 100, while a
    // fit of 40 stays 40.
    if (!allowEnlarge)
        z = std::min(z, 100.0);
    SetZoom(z);
    // The hold is cleared after the zoom, so a later Update may auto-fit again.
    autoFitSuspended_ = false;
}

void TRastrumView::ZoomIn(bool smart, int32_t x, int32_t y)
{
    const double fit = FitZoom(0);
    double nz;
    // Smart zoom-in jumps to the fit when below it, otherwise to 100. For example, zoom 30 with
    // fit 60 goes to 60, zoom 80 with fit 60 goes to 100, and zoom 150 does nothing.
    if (smart) {
        if (fit > ZoomX())
            nz = fit;
        else if (ZoomX() >= 100)
            return;
        else
            nz = 100;
    } else {
        nz = TPXViewGeometry::NextZoomLevel(true, ZoomX(), fit);
    }
    // OnZoomIn receives the new zoom before it is applied.
    if (OnZoomIn)
        OnZoomIn(this, nz);
    // (-1, -1) means no point, so the zoom keeps the centre; a real point goes to ZoomAt, which
    // keeps that point under the cursor.
    if (x == -1 && y == -1)
        SetZoom(nz);
    else if (nz != ZoomX() || nz != ZoomY())
        ZoomAt(x, y, false, nz);
}

void TRastrumView::ZoomOut(bool smart, int32_t x, int32_t y)
{
    const double fit = FitZoom(0);
    double nz;
    if (smart) {
        // Smart zoom-out at or below the fit goes to 100 only from above 100; above the fit it
        // drops to the fit. For example, zoom 200 with fit 300 gives 100, zoom 200 with fit 50
        // gives 50, and zoom 80 with fit 90 does nothing.
        if (fit >= ZoomX()) {
            if (ZoomX() > 100)
                nz = 100;
            else
                return;
        } else {
            nz = fit;
        }
    } else {
        nz = TPXViewGeometry::NextZoomLevel(false, ZoomX(), fit);
    }
    if (OnZoomOut)
        OnZoomOut(this, nz);
    if (x == -1 || y == -1)
        SetZoom(nz);
    else if (nz != ZoomX() && nz != ZoomY())
        ZoomAt(x, y, false, nz);
}

void TRastrumView::ZoomAt(int32_t x, int32_t y, bool centerPoint, double newZoom)
{
    // The paint lock makes the zoom and the scroll appear as one change.
    BeginPaintLock();
    ViewChanging(0, x);
    ViewChanging(1, y);
    // The bitmap point under (x, y) is read before the zoom changes the mapping.
    const int32_t bx = ScreenToBitmapX(x), by = ScreenToBitmapY(y);
    SetZoom(newZoom);
    // ZoomX serves both axes. For example, centring bx 400 at zoom 200 (f 2) with a 600 client
    // gives 800-300 = 500. Keeping bx 400 under x 100 gives 800-100+2 = 702.
    const double f = ZoomX() / 100.0;
    int64_t nx, ny;
    if (centerPoint) {
        nx = PXTrunc(bx * f - geo_.ClientWidth / 2);
        ny = PXTrunc(by * f - geo_.ClientHeight / 2);
    } else {
        nx = PXTrunc(bx * f - x + f);
        ny = PXTrunc(by * f - y + f);
    }
    // The 64-bit results are narrowed to the int32 range before SetScrollXY clamps them to the
    // scroll limits.
    SetScrollXY(ClampTo<int32_t>(nx), ClampTo<int32_t>(ny));
    EndPaintLock();
    // The tables are rebuilt once more after the lock is released.
    geo_.RebuildTables();
}

// These conversions use the geometry's tables as last rebuilt.
int32_t TRastrumView::ScreenToBitmapX(int32_t x) { return geo_.ScreenToBitmapX(x); }
int32_t TRastrumView::ScreenToBitmapY(int32_t y) { return geo_.ScreenToBitmapY(y); }
int32_t TRastrumView::BitmapToScreenX(int32_t x) { return geo_.BitmapToScreenX(x); }
int32_t TRastrumView::BitmapToScreenY(int32_t y) { return geo_.BitmapToScreenY(y); }

// ---------------------------------------------------------------------------------------------
// Settings

void TRastrumView::SetImageAlignHorz(TPXImageAlign a)
{
    geo_.AlignHorz = a;
    updateReason_ = PXUpdateReasonAlignment;
    Update();
}

void TRastrumView::SetImageAlignVert(TPXImageAlign a)
{
    geo_.AlignVert = a;
    updateReason_ = PXUpdateReasonAlignment;
    Update();
}

void TRastrumView::SetCenter(bool v)
{
    // False sets both axes to near, not to far.
    geo_.AlignHorz = geo_.AlignVert = v ? iaCenter : iaNear;
    updateReason_ = PXUpdateReasonAlignment;
    Update();
}

void TRastrumView::SetAutoShrink(bool v)
{
    // Returns only when the value is unchanged and no hold is active, so setting the same value
    // again clears a manual-zoom hold.
    if (v == geo_.AutoShrink && !autoFitSuspended_)
        return;
    geo_.AutoShrink = v;
    autoFitSuspended_ = false;
    // Only with pxdoDisableAutoFitWhenZoom does the change act at once: enabling runs Update, and
    // disabling while shrunk below 100 returns to 100. Otherwise the next Update applies it.
    if (displayOptions_ & PXDisplayOption(pxdoDisableAutoFitWhenZoom)) {
        if (v)
            Update();
        else if (ZoomX() < 100)
            SetZoom(100);
    }
}

void TRastrumView::SetAutoStretch(bool v)
{
    if (v == geo_.AutoStretch && !autoFitSuspended_)
        return;
    geo_.AutoStretch = v;
    autoFitSuspended_ = false;
    // As in SetAutoShrink, except that disabling returns to 100 only from above 100.
    if (displayOptions_ & PXDisplayOption(pxdoDisableAutoFitWhenZoom)) {
        if (v)
            Update();
        else if (ZoomX() > 100)
            SetZoom(100);
    }
}

void TRastrumView::SetAutoFit(bool v)
{
    // No Update is run; the next refresh applies the new auto-fit.
    geo_.AutoShrink = geo_.AutoStretch = v;
    autoFitSuspended_ = false;
}

void TRastrumView::ApplyBorder()
{
    // No border gives no frame; Ctl3D gives a sunken styled panel; otherwise a plain 1-pixel box.
    if (geo_.BorderStyle == bsNone) {
        setFrameStyle(QFrame::NoFrame);
    } else if (geo_.Ctl3D) {
        setFrameStyle(QFrame::StyledPanel | QFrame::Sunken);
    } else {
        setFrameStyle(QFrame::Box | QFrame::Plain);
        setLineWidth(1);
    }
}

void TRastrumView::SetBorderStyle(TBorderStyle b)
{
    geo_.BorderStyle = b;
    ApplyBorder();
    updateReason_ = PXUpdateReasonAppearance;
    Update();
}

void TRastrumView::SetCtl3D(bool v)
{
    geo_.Ctl3D = v;
    ApplyBorder();
    updateReason_ = PXUpdateReasonAppearance;
    Update();
}

void TRastrumView::SetBackgroundStyle(TPXBackgroundStyle s)
{
    if (s == bg_.Style)
        return;
    bg_.Style = s;
    // A new style marks the blurred image pending, because switching to pxbsBlurredImage needs it
    // built.
    blurredPending_ = true;
    updateReason_ = PXUpdateReasonAppearance;
    Update();
}

void TRastrumView::SetBackgroundColor2(TColor c)
{
    if (c == bg_.Color2)
        return;
    bg_.Color2 = c;
    updateReason_ = PXUpdateReasonAppearance;
    Update();
}

void TRastrumView::SetBackgroundOuter(TColor c)
{
    if (c == backgroundOuter_)
        return;
    backgroundOuter_ = c;
    updateReason_ = PXUpdateReasonAppearance;
    Update();
}

void TRastrumView::SetGradientDir(TPXGDIPlusGradient d)
{
    if (d == bg_.GradientDir)
        return;
    bg_.GradientDir = d;
    updateReason_ = PXUpdateReasonAppearance;
    Update();
}

void TRastrumView::SetGradientEndColor(TColor c)
{
    if (c == bg_.GradientEndColor)
        return;
    bg_.GradientEndColor = c;
    updateReason_ = PXUpdateReasonAppearance;
    Update();
}

void TRastrumView::SetWallpaper(TPXBitmap* picture)
{
    // The view's own wallpaper_ takes the picture's content through Assign; nullptr frees it, and
    // an empty wallpaper counts as none.
    if (picture)
        wallpaper_.Assign(picture);
    else
        wallpaper_.Free();
    updateReason_ = PXUpdateReasonAppearance;
    Update();
}

void TRastrumView::SetWallpaperStyle(TPXWallpaperStyle s)
{
    if (s == bg_.WallpaperStyle)
        return;
    bg_.WallpaperStyle = s;
    updateReason_ = PXUpdateReasonAppearance;
    Update();
}

void TRastrumView::SetChessboardStyle(int32_t size, TBrushStyle brush, TColor color2, TColor colour)
{
    // Sizes below 1 become 1; for example, 0 gives 1-pixel squares.
    bg_.ChessboardSize = std::max(size, 1);
    bg_.ChessboardBrushStyle = brush;
    // clNone leaves the current colour as it is.
    if (color2 != clNone)
        bg_.Color2 = color2;
    if (colour != clNone)
        bg_.Background = colour;
    updateReason_ = PXUpdateReasonAppearance;
    Update();
}

void TRastrumView::SetZoomFilter(TResampleFilter f)
{
    // Both are set; filterInUse_ is dropped to rfNone while a button is held and restored on
    // release.
    zoomFilter_ = filterInUse_ = f;
    Update();
}

void TRastrumView::SetEnableAlphaChannel(bool v)
{
    enableAlpha_ = v;
    updateReason_ = PXUpdateReasonAppearance;
    Update();
}

void TRastrumView::SetPXCursor(int32_t c)
{
    // The callback sees the new cursor id before it is applied.
    if (OnSetCursor)
        OnSetCursor(this, c);
    cursor_ = c;
    viewport()->setCursor(ShapeOf(c));
}

// ---------------------------------------------------------------------------------------------
// Delayed zoom filter

void TRastrumView::StartFilterDelay()
{
    // With a delay, a filter and a zoom other than 100, drawing stays unfiltered for 4 ticks,
    // about 840 ms. Each call resets the count, so rapid changes keep postponing the filter.
    if (delayZoomFilter_ && zoomFilter_ != rfNone && (geo_.ZoomX() != 100 || geo_.ZoomY() != 100))
        delayCount_ = 4;
    // secondCount_ is set on every call, whatever the delay setting.
    secondCount_ = 2;
    if (!filterTimer_.isActive() && !destroying_)
        filterTimer_.start();
}

void TRastrumView::FilterTimerTick()
{
    // With both counters at zero, the timer stops until StartFilterDelay starts it again.
    if (delayCount_ <= 0 && secondCount_ <= 0) {
        filterTimer_.stop();
        return;
    }
    if (delayCount_ > 0) {
        --delayCount_;
        // When the delay runs out, Update redraws the image with the filter.
        if (delayCount_ == 0)
            Update();
    }
    // secondCount_ only counts down here; its ticks keep the timer running.
    if (secondCount_ > 0)
        --secondCount_;
}

TResampleFilter TRastrumView::DrawingFilter() const
{
    // Unfiltered while the delay counts; at exactly 100 on both axes, no filter is used at all.
    if (delayCount_ > 0)
        return rfNone;
    if (geo_.ZoomX() == 100 && geo_.ZoomY() == 100)
        return rfNone;
    return filterInUse_;
}

// ---------------------------------------------------------------------------------------------
// Painting

void TRastrumView::RebuildBlurredIfNeeded()
{
    // Built only for the blurred style and only when pending; the flag is cleared before building.
    if (bg_.Style != pxbsBlurredImage || !blurredPending_)
        return;
    blurredPending_ = false;
    // The widget's outer size is used, at least 1x1, and the background colour fills the areas the
    // image does not cover.
    PXBuildBlurredBackground(*bitmap_, blurred_, std::max(1, width()), std::max(1, height()), bg_.Background,
                             enableAlpha_);
}

TPXViewPaintState TRastrumView::PaintState(TResampleFilter filter)
{
    // The snapshot carries pointers to geo_ and the image, not copies, and its copy of bg_ shares
    // the wallpaper and blurred pointers.
    TPXViewPaintState s;
    s.Geometry = &geo_;
    s.Image = bitmap_.get();
    s.Background = bg_;
    s.BackgroundOuter = backgroundOuter_;
    s.EnableAlphaChannel = enableAlpha_;
    s.Filter = filter;
    if (OnDrawBackground)
        s.OnDrawBackground = [this](TPXBitmap& canvas, const TPXRect& rect) {
            // Wraps the view's callback so the painter gets the Handled flag as a return value.
            bool handled = false;
            OnDrawBackground(this, canvas, rect, handled);
            return handled;
        };
    return s;
}

void TRastrumView::PaintToBitmap(TPXBitmap& dest, const TPXRect* updateRect, bool, bool drawBackground)
{
    // Rendering for another purpose shows the final, filtered picture at once.
    if (&dest != &backBuffer_ && delayCount_ > 0) {
        delayCount_ = secondCount_ = 0;
        Update();
    }
    // Only 24-bit RGB destinations are painted; any other format is left untouched.
    if (dest.PixelFormat() != px24RGB)
        return;
    SyncSizes();
    // The image size is read again, because painting can happen after a bitmap change with no
    // Update in between.
    geo_.ImageWidth = bitmap_->IsEmpty() ? 0 : bitmap_->Width();
    geo_.ImageHeight = bitmap_->IsEmpty() ? 0 : bitmap_->Height();
    geo_.ComputeImagePlacement();
    geo_.RebuildTables();
    RebuildBlurredIfNeeded();
    // Without an update rectangle, the whole destination is drawn.
    const TPXRect whole{0, 0, dest.Width(), dest.Height()};
    PXPaintViewToBitmap(dest, PaintState(DrawingFilter()), updateRect ? *updateRect : whole, drawBackground);
}

void TRastrumView::paintEvent(QPaintEvent* e)
{
    if (!WindowExists())
        return;
    const int cw = viewport()->width(), ch = viewport()->height();
    // A zero-sized client is skipped unless off-screen painting is on; even then, the buffer is
    // drawn only at a positive size.
    if ((cw <= 0 || ch <= 0) && !(displayOptions_ & PXDisplayOption(pxdoPaintWhenOffScreen)))
        return;
    QPainter painter(viewport());
    const QRect client(0, 0, cw, ch);
    // Under a paint lock, nothing is copied from the buffer, but OnPaint and the version text
    // still run.
    if (paintLock_ == 0 && cw > 0 && ch > 0) {
        // An empty rectangle, or one lying wholly before the origin, falls back to the whole
        // client; the result is then cut to the client.
        QRect r = fullRepaint_ ? client : e->rect();
        if (r.right() < 0 || r.bottom() < 0 || r.isEmpty())
            r = client;
        r = r.intersected(client);
        // A size change reallocates the buffer and forces it to be redrawn.
        if (backBuffer_.Width() != cw || backBuffer_.Height() != ch) {
            backBuffer_.Allocate(cw, ch, px24RGB);
            backBuffer_.SetOrientation(1);
            backBufferDirty_ = true;
        }
        if (backBufferDirty_) {
            // TPXRect's right and bottom are exclusive, so QRect's inclusive ends get +1. For
            // example, QRect(10, 20, 100, 50) has right 109, which becomes 110.
            const TPXRect upd{r.left(), r.top(), r.right() + 1, r.bottom() + 1};
            // Only r is redrawn into the buffer; the rest keeps its previous content, and only r
            // is copied to the screen.
            PaintToBitmap(backBuffer_, &upd, true, true);
            if (OnDrawBackBuffer)
                OnDrawBackBuffer(this);
            backBufferDirty_ = false;
        }
        uint8_t* top = backBuffer_.Scanline(0);
        const int64_t stride = backBuffer_.RowLen();
        // When row 1 follows row 0 by exactly one stride, the rows form one top-down block. QImage
        // then wraps that memory without copying and reads it as Format_BGR888.
        if (top && (ch == 1 || backBuffer_.Scanline(1) == top + stride)) {
            // The rows are one top-down block: painted straight from the back buffer.
            const QImage image(top, cw, ch, qsizetype(stride), QImage::Format_BGR888);
            painter.drawImage(r, image, r);
        } else {
            QImage image(cw, ch, QImage::Format_BGR888);
            // Otherwise the rows are copied one by one, cw*3 bytes each; a null row leaves that
            // line of the image as it was.
            for (int y = 0; y < ch; ++y)
                if (const uint8_t* row = backBuffer_.Scanline(y))
                    std::memcpy(image.scanLine(y), row, size_t(cw) * 3);
            painter.drawImage(r, image, r);
        }
        if (OnDrawCanvas)
            OnDrawCanvas(this, painter, client);
    }
    // Cleared even when the lock skipped drawing.
    fullRepaint_ = false;
    if (OnPaint)
        OnPaint(this);
    // The box is sized to the text and placed in the bottom-right corner. IO() creates the I/O
    // component if none exists yet.
    if (drawVersion_) {
        QFont font("Arial");
        font.setPixelSize(16);
        painter.setFont(font);
        const QString text =
            QStringLiteral(" Rastrum v%1 - 15/3/2024 ").arg(QString::fromStdString(IO()->RastrumVersion()));
        const QFontMetrics fm(font);
        const QRect box(cw - fm.horizontalAdvance(text), ch - fm.height(), fm.horizontalAdvance(text), fm.height());
        painter.fillRect(box, Qt::white);
        painter.setPen(Qt::black);
        painter.drawText(box, Qt::AlignRight | Qt::AlignVCenter, text);
    }
}

void TRastrumView::resizeEvent(QResizeEvent* e)
{
    QAbstractScrollArea::resizeEvent(e);
    // The blurred background is built at the widget's size, so a resize makes it pending.
    blurredPending_ = true;
    // A resize caused by Update itself, for example a bar appearing, does not start another
    // Update.
    if (!inUpdate_) {
        updateReason_ = PXUpdateReasonAppearance;
        Update();
    }
}

void TRastrumView::showEvent(QShowEvent* e)
{
    QAbstractScrollArea::showEvent(e);
    // Drops are enabled once, at the first show; before that, SetAllowDrop only stores the value.
    if (!firstHandleDone_) {
        // Once, after the first window creation.
        firstHandleDone_ = true;
        setAcceptDrops(allowDrop_);
    }
    Update();
}

void TRastrumView::SetAllowDrop(bool v)
{
    allowDrop_ = v;
    if (firstHandleDone_)
        setAcceptDrops(v);
}

void TRastrumView::Assign(TRastrumView* source)
{
    if (!source) {
        AssignNothing();
        return;
    }
    // Copies the background colour, the I/O settings (creating this view's component when the
    // source has one) and the image. GetPXBitmap waits for a pending load in the source.
    bg_.Background = source->bg_.Background;
    if (source->io_)
        IO()->Params().Assign(source->io_->Params());
    bitmap_->Assign(source->GetPXBitmap());
    // Update runs before ImageChanged, so the geometry already reflects the new image. Kind 2
    // keeps any manual-zoom hold.
    Update();
    ImageChanged(2);
}

void TRastrumView::Assign(TPXBitmap* source)
{
    if (!source) {
        AssignNothing();
        return;
    }
    // As above, but only the image is taken; the background and I/O settings stay.
    bitmap_->Assign(source);
    Update();
    ImageChanged(2);
}

void TRastrumView::AssignNothing()
{
    // The image becomes empty and the view shows its background colour.
    bitmap_->Free();
    Update();
    ImageChanged(2);
}

// ---------------------------------------------------------------------------------------------
// Messages

bool TRastrumView::event(QEvent* e)
{
    switch (uint32_t(e->type())) {
    case PXM_UPDATE:
        Update();
        return true;
    case PXM_AFTERUPDATE:
        return true;  // no automatic toolbars in this view
    case PXM_IONOTIFY:
        // WParam carries the notification kind for IONotify.
        IONotify(int32_t(static_cast<TPXMessageEvent*>(e)->WParam));
        return true;
    case PXM_PROGRESS:
        if (OnProgress)
            OnProgress(this, int32_t(static_cast<TPXMessageEvent*>(e)->WParam));
        return true;
    case PXM_FINISHWORK:
        if (OnFinishWork)
            OnFinishWork(io_.get());
        // The state returns to idle after the callback has run.
        ioState_ = PXIOStateIdle;
        return true;
    default:
        break;
    }
    return QAbstractScrollArea::event(e);
}

void TRastrumView::focusInEvent(QFocusEvent* e)
{
    QAbstractScrollArea::focusInEvent(e);
    // A focus change queues PXM_AFTERUPDATE and repaints the viewport.
    PostAfterUpdate();
    viewport()->update();
}

void TRastrumView::focusOutEvent(QFocusEvent* e)
{
    QAbstractScrollArea::focusOutEvent(e);
    PostAfterUpdate();
    viewport()->update();
}

void TRastrumView::changeEvent(QEvent* e)
{
    QAbstractScrollArea::changeEvent(e);
    if (e->type() == QEvent::EnabledChange && WindowExists())
        PostAfterUpdate();
    // A style change rereads the bar and edge sizes; the next Update uses them.
    if (e->type() == QEvent::StyleChange)
        ReadMetrics();
}

// ---------------------------------------------------------------------------------------------
// Mouse and keyboard

TShiftState TRastrumView::ShiftOf(Qt::KeyboardModifiers m, Qt::MouseButtons b)
{
    // Collects modifier and mouse button bits into one shift state.
    TShiftState s = 0;
    if (m & Qt::ShiftModifier)
        s |= ShiftBit(ssShift);
    if (m & Qt::AltModifier)
        s |= ShiftBit(ssAlt);
    if (m & Qt::ControlModifier)
        s |= ShiftBit(ssCtrl);
    if (b & Qt::LeftButton)
        s |= ShiftBit(ssLeft);
    if (b & Qt::RightButton)
        s |= ShiftBit(ssRight);
    if (b & Qt::MiddleButton)
        s |= ShiftBit(ssMiddle);
    return s;
}

void TRastrumView::DoMouseWheel(int32_t dir, int32_t x, int32_t y, TShiftState shift)
{
    const bool ctrl = shift & ShiftBit(ssCtrl), alt = shift & ShiftBit(ssAlt);
    // With Ctrl, the second record is used unless its action is none, in which case the plain
    // record applies.
    const TPXMouseWheelParams& p = (ctrl && wheelAlt_.Action != pxmwNone) ? wheelAlt_ : wheel_;
    if (p.Action == pxmwNone)
        return;
    if (p.InvertDirection)
        dir = -dir;
    bool horizontal = false;
    // When both records scroll vertically, Ctrl makes the scroll horizontal, and Alt flips the
    // direction again. For example, a plain wheel with Alt scrolls sideways.
    if (wheel_.Action == pxmwVScroll && wheelAlt_.Action == pxmwVScroll && ctrl)
        horizontal = true;
    if (alt)
        horizontal = !horizontal;
    switch (p.Action) {
    case pxmwVScroll: {
        SyncSizes();
        int32_t mx, my;
        geo_.ScrollLimits(mx, my);
        // The wheel also moves X when only horizontal scrolling is possible (my is 0 and mx is
        // above 0).
        const bool moveX = horizontal || (mx > 0 && my == 0);
        const double f = moveX ? geo_.FactorX() : geo_.FactorY();
        const int32_t c = moveX ? geo_.ClientWidth : geo_.ClientHeight;
        // The step is computed from the direction, the record's settings, the axis zoom factor and
        // the client extent on that axis.
        const int32_t delta = TPXViewGeometry::WheelScrollDelta(dir, p, f, c);
        if (moveX)
            SetScrollX(ClampTo<int32_t>(int64_t(geo_.ScrollX) + delta));
        else
            SetScrollY(ClampTo<int32_t>(int64_t(geo_.ScrollY) + delta));
        break;
    }
    case pxmwZoom:
    case pxmwZoomView: {
        // The callbacks receive the new zoom before it is applied; an unchanged zoom calls
        // neither.
        double nz = TPXViewGeometry::WheelZoom(ZoomX(), dir, p);
        if (nz > ZoomX() && OnZoomIn)
            OnZoomIn(this, nz);
        else if (nz < ZoomX() && OnZoomOut)
            OnZoomOut(this, nz);
        if (p.ZoomPosition == pxmwMouse)
            ZoomAt(x, y, false, nz);
        else
            SetZoom(nz);
        break;
    }
    default:
        break;  // one image: nothing to navigate to
    }
}

void TRastrumView::wheelEvent(QWheelEvent* e)
{
    const QPoint angle = e->angleDelta();
    const QPoint pos = e->position().toPoint();
    // A sideways wheel or swipe scrolls sideways; only the vertical wheel runs the wheel action.
    if (angle.y() == 0 && angle.x() != 0) {
        e->accept();
        // Trackpads report pixels; wheels report eighths of a degree (120 a notch, 60 pixels).
        const int dx = e->pixelDelta().x() != 0 ? e->pixelDelta().x() : angle.x() / 2;
        SetScrollX(ClampTo<int32_t>(int64_t(geo_.ScrollX) - dx));
        return;
    }
    const int delta = angle.y();
    const TShiftState shift = ShiftOf(e->modifiers(), e->buttons());
    bool handled = false;
    if (OnMouseWheel)
        OnMouseWheel(this, shift, delta, pos, handled);
    // Each later callback runs only if the earlier ones did not set handled; the Down event goes
    // with negative deltas and the Up event with positive ones.
    if (!handled && delta < 0 && OnMouseWheelDown)
        OnMouseWheelDown(this, shift, pos, handled);
    if (!handled && delta > 0 && OnMouseWheelUp)
        OnMouseWheelUp(this, shift, pos, handled);
    e->accept();
    if (handled)
        return;
    // Fine-grained wheels send fractions of a notch: one step per whole notch.
    wheelRemainder_ += delta;
    // Each whole notch of 120 gives one step, and a positive delta gives direction -1. For
    // example, three events of 40 add up to one step, and one event of 240 gives two steps.
    while (std::abs(wheelRemainder_) >= 120) {
        const int32_t dir = wheelRemainder_ > 0 ? -1 : 1;
        wheelRemainder_ += dir * 120;
        DoMouseWheel(dir, pos.x(), pos.y(), shift);
    }
}

void TRastrumView::ArrowKey(QKeyEvent* e)
{
    // Characters are no special keys: their codes (Unicode) overlap the virtual-key numbers
    // ('(' is 40, VK_DOWN), so only keys outside the character range are offered, whole.
    const int key = e->key();
    if (key < Qt::Key_Escape)
        return;
    uint32_t vk = uint32_t(key);
    // The arrow keys are passed on as virtual-key codes; any other key passes its Qt code
    // unchanged.
    switch (key) {
    case Qt::Key_Left: vk = VK_LEFT; break;
    case Qt::Key_Up: vk = VK_UP; break;
    case Qt::Key_Right: vk = VK_RIGHT; break;
    case Qt::Key_Down: vk = VK_DOWN; break;
    default: break;
    }
    const TShiftState shift = ShiftOf(e->modifiers());
    bool handled = false;
    if (OnSpecialKey)
        OnSpecialKey(this, vk, shift, handled);
    if (handled) {
        e->accept();
        return;
    }
    // Only the arrow keys go further; they are accepted even when keyboard moving is off.
    if (key != Qt::Key_Left && key != Qt::Key_Up && key != Qt::Key_Right && key != Qt::Key_Down)
        return;
    e->accept();
    // With Shift held, each press moves 10 pixels instead of 1.
    const int32_t step = (shift & ShiftBit(ssShift)) ? 10 : 1;
    if (!(selectionOptions_ & PXSelectionOption(pxsoAllowMoveByKeyboard)))
        return;
    // The offsets are widened to 64 bits, so the step cannot overflow before ClampTo; SetScrollXY
    // then applies the scroll limits.
    const int64_t x = geo_.ScrollX, y = geo_.ScrollY;
    switch (vk) {
    case VK_LEFT: SetScrollXY(ClampTo<int32_t>(x - step), geo_.ScrollY); break;
    case VK_UP: SetScrollXY(geo_.ScrollX, ClampTo<int32_t>(y - step)); break;
    case VK_RIGHT: SetScrollXY(ClampTo<int32_t>(x + step), geo_.ScrollY); break;
    default: SetScrollXY(geo_.ScrollX, ClampTo<int32_t>(y + step)); break;
    }
}

void TRastrumView::keyPressEvent(QKeyEvent* e)
{
    // The event starts out ignored, so it propagates to the parent unless ArrowKey accepts it.
    e->ignore();
    // The arrow keys are claimed before the key events run, as a control that wants them does.
    ArrowKey(e);
    uint32_t key = uint32_t(e->key());
    if (OnKeyDown)
        OnKeyDown(this, key, ShiftOf(e->modifiers()));
    // OnKeyPress runs only for keys that produce text.
    if (OnKeyPress && !e->text().isEmpty()) {
        QString text = e->text();
        OnKeyPress(this, text);
    }
    if (OnVirtualKey)
        OnVirtualKey(this, uint32_t(e->nativeVirtualKey() ? e->nativeVirtualKey() : quint32(e->key())),
                     uint32_t(e->nativeScanCode()), true);
}

void TRastrumView::keyReleaseEvent(QKeyEvent* e)
{
    uint32_t key = uint32_t(e->key());
    if (OnKeyUp)
        OnKeyUp(this, key, ShiftOf(e->modifiers()));
    if (OnVirtualKey)
        OnVirtualKey(this, uint32_t(e->nativeVirtualKey() ? e->nativeVirtualKey() : quint32(e->key())),
                     uint32_t(e->nativeScanCode()), false);
    // Key releases are always passed on to the parent.
    e->ignore();
}

void TRastrumView::mousePressEvent(QMouseEvent* e)
{
    const QPoint p = e->position().toPoint();
    // Any button other than right or middle counts as left.
    const TMouseButton button =
        e->button() == Qt::RightButton ? mbRight : (e->button() == Qt::MiddleButton ? mbMiddle : mbLeft);
    if (OnMouseDown)
        OnMouseDown(this, button, ShiftOf(e->modifiers(), e->buttons()), p.x(), p.y());
    // Focus is taken only when the top-level window is visible and the focus policy allows it.
    if (window()->isVisible() && focusPolicy() != Qt::NoFocus)
        setFocus(Qt::MouseFocusReason);
    // A right press while the left button is held is ignored from here on.
    if (e->button() == Qt::RightButton && leftHeld_)
        return;
    if (e->button() == Qt::LeftButton)
        leftHeld_ = true;
    pressPos_ = p;
    // The press position and the offsets at that moment are kept for later use.
    pressScrollX_ = geo_.ScrollX;
    pressScrollY_ = geo_.ScrollY;
    // Everything drawn while a button is held is unfiltered.
    if (delayZoomFilter_)
        filterInUse_ = rfNone;
}

void TRastrumView::mouseReleaseEvent(QMouseEvent* e)
{
    const QPoint p = e->position().toPoint();
    const TMouseButton button =
        e->button() == Qt::RightButton ? mbRight : (e->button() == Qt::MiddleButton ? mbMiddle : mbLeft);
    if (OnMouseUp)
        OnMouseUp(this, button, ShiftOf(e->modifiers(), e->buttons()), p.x(), p.y());
    // OnClick needs a left release inside the widget's rectangle.
    if (button == mbLeft && OnClick && rect().contains(p))
        OnClick(this);
    // Update runs only when the filter actually changes back.
    if (filterInUse_ != zoomFilter_) {
        filterInUse_ = zoomFilter_;
        Update();
    }
    if (e->button() == Qt::LeftButton) {
        leftHeld_ = false;
        // Listeners are told that the left button was released.
        NotifyListeners(8);
    }
}

void TRastrumView::mouseMoveEvent(QMouseEvent* e)
{
    const QPoint p = e->position().toPoint();
    if (OnMouseMove)
        OnMouseMove(this, ShiftOf(e->modifiers(), e->buttons()), p.x(), p.y());
}

void TRastrumView::mouseDoubleClickEvent(QMouseEvent* e)
{
    // A double click first runs as a normal press and then calls OnDblClick.
    mousePressEvent(e);
    if (OnDblClick)
        OnDblClick(this);
}

// TRastrumView: the scrolling, zooming image view. A Qt widget that owns one TPXBitmap and
// implements the core's TPXView, so the I/O component loads into it and refreshes it (directly,
// or through posted events from its worker threads). Geometry and rendering live in the
// toolkit-free units beside it (pxviewgeom, pxrender, pxresample, pxviewpaint).
#pragma once

#include <QAbstractScrollArea>
#include <QEvent>
#include <QImage>
#include <QTimer>

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>

#include "bitmap/pxbitmap.h"
#include "io/pxview.h"
#include "view/pxviewgeom.h"
#include "view/pxviewpaint.h"
#include "view/pxviewtypes.h"

// TRastrumView holds its TRastrumIO through std::unique_ptr, so this incomplete type is enough for
// the header. The destructor is declared out of line so it can be defined where TRastrumIO is
// complete.
class TRastrumIO;
class TRastrumView;

// Keyboard and mouse state of an event, as a bit set.
enum TShiftStateItem : uint8_t { ssShift = 0, ssAlt, ssCtrl, ssLeft, ssRight, ssMiddle, ssDouble };
using TShiftState = uint8_t;
// Turns a state item into its bit. For example, ssCtrl is 2, giving 1 << 2 = 4, and ssShift |
// ssCtrl as bits is 1 | 4 = 5. The highest item, ssDouble (6), gives 64, so every item fits the
// uint8_t set.
inline constexpr TShiftState ShiftBit(TShiftStateItem i) { return TShiftState(1u << i); }
// Unlike TShiftStateItem, these are plain values 0..2 naming one button, not bit positions to
// combine.
enum TMouseButton : uint8_t { mbLeft = 0, mbRight, mbMiddle };

// Virtual-key codes of the keys the view itself reacts to.
constexpr uint16_t VK_LEFT = 37, VK_UP = 38, VK_RIGHT = 39, VK_DOWN = 40;

// Each option is a bit position in TPXSelectionOptions. The seven positions 0..6 fit the 16-bit
// set with room to spare.
enum TPXSelectionOption : uint8_t {
    pxsoAnimated = 0, pxsoSizeable, pxsoMoveable, pxsoCanScroll, pxsoAllowMoveByKeyboard, pxsoCircleSizeable,
    pxsoPolygonSizeable
};
using TPXSelectionOptions = uint16_t;
// Maps an option to its bit. For example, pxsoCanScroll is 3, giving 8, and pxsoPolygonSizeable is
// 6, giving 64.
inline constexpr TPXSelectionOptions PXSelectionOption(TPXSelectionOption o) { return TPXSelectionOptions(1u << o); }

// Library cursor numbers (1778..1817); the default cursor of the view.
constexpr int32_t PXCursorFirst = 1778, PXCursorLast = 1817, PXCursorDefault = 1785;

// A message posted to the view: its type is the message number.
class TPXMessageEvent : public QEvent {
public:
    // The message number is cast directly to the event type, so a receiver tells posted messages
    // apart by comparing type() with the number. The single payload travels in WParam.
    TPXMessageEvent(uint32_t msg, intptr_t wparam) : QEvent(QEvent::Type(msg)), WParam(wparam) {}
    intptr_t WParam;
};

// QAbstractScrollArea is listed first because Q_OBJECT requires the QObject-derived base to come
// first. The TPXView interface follows as a second base.
class TRastrumView : public QAbstractScrollArea, public TPXView {
    Q_OBJECT
public:
    explicit TRastrumView(QWidget* parent = nullptr);
    ~TRastrumView() override;

    // --- TPXView ---------------------------------------------------------------------------
    TPXBitmap* GetPXBitmap() override;
    // The colour lives in bg_, the same struct that holds the other background settings (style,
    // second colour, gradient, wallpaper style).
    TColor Background() override { return bg_.Background; }
    void SetBackground(TColor colour) override;
    bool HasParentWindow() override;
    // Does nothing here: the view takes no separate step to create its window.
    void EnsureWindowCreated() override {}
    void PostMessage(uint32_t msg, intptr_t wparam) override;
    void IONotify(int32_t kind) override;
    // These four accessors only store or return a byte for the I/O component, with no check of the
    // value and no repaint.
    void SetIOState(uint8_t state) override { ioState_ = state; }
    uint8_t IOState() override { return ioState_; }
    uint8_t UpdateReason() override { return updateReason_; }
    void SetUpdateReason(uint8_t reason) override { updateReason_ = reason; }
    // Recomputes geometry, scroll bars and placement and schedules a repaint (QWidget::update
    // only schedules a repaint).
    void Update() override;
    void ImageChanged(int32_t kind) override;
    bool AsyncLoading() override { return asyncLoading_; }
    // Listeners are kept in listeners_, a std::list, whose elements keep their place when other
    // entries are added or removed.
    TPXChangeListenerHandle AddChangeListener(TPXViewChangeCallback callback, void* data) override;
    void RemoveChangeListener(TPXChangeListenerHandle handle) override;
    void NotifyListeners(int32_t kind);

    // --- owned objects ---------------------------------------------------------------------
    TPXBitmap* PXBitmap() { return GetPXBitmap(); }
    // The I/O component, created on first use and attached to this view.
    TRastrumIO* IO();
    // Lets callers test for the I/O component without the creation that IO() performs on first
    // use.
    bool HasIO() const { return io_ != nullptr; }
    TBitmap* GetTBitmap();
    bool LegacyBitmap() const { return legacyBitmap_; }
    void SetLegacyBitmap(bool v);
    // Returns the address of a member, so the pointer is never null and stays valid for the life
    // of the view.
    TPXBitmap* BackBuffer() { return &backBuffer_; }
    const TPXViewGeometry& Geometry() const { return geo_; }

    // --- locks -----------------------------------------------------------------------------
    void BeginUpdate() { ++updateLock_; }
    // Paired with BeginUpdate, which only increments updateLock_. Calls nest, so two BeginUpdate
    // calls need two EndUpdate calls.
    void EndUpdate();
    void BeginPaintLock() { ++paintLock_; }
    void EndPaintLock();
    // Lowers the paint lock by one, clamped at zero: 2 becomes 1, and 0 stays 0. Nothing else
    // happens, unlike the separate EndPaintLock.
    void EndPaintLockSilent() { paintLock_ = std::max(0, paintLock_ - 1); }
    int32_t PaintLock() const { return paintLock_; }

    // --- zoom and scrolling ----------------------------------------------------------------
    double Zoom() const { return geo_.ZoomX(); }
    // Sets both axes to the same value. Zoom() reads only the X axis, so after SetZoomX(1) and
    // SetZoomY(2), Zoom() returns 1.
    void SetZoom(double z) { SetZoomAxes(true, z, true, z); }
    double ZoomX() const { return geo_.ZoomX(); }
    // The 0 passed for the other axis is only a filler; its set flag is false.
    void SetZoomX(double z) { SetZoomAxes(true, z, false, 0); }
    double ZoomY() const { return geo_.ZoomY(); }
    void SetZoomY(double z) { SetZoomAxes(false, 0, true, z); }
    int32_t ScrollX() const { return geo_.ScrollX; }
    void SetScrollX(int32_t v);
    int32_t ScrollY() const { return geo_.ScrollY; }
    void SetScrollY(int32_t v);
    void SetScrollXY(int32_t x, int32_t y);
    int32_t MaxScrollX();
    int32_t MaxScrollY();
    int32_t ImageLeft() const { return geo_.ImageLeft; }
    int32_t ImageTop() const { return geo_.ImageTop; }
    double FitZoom(double fillFactor);
    void Fit(bool allowEnlarge = true, double fillFactor = 0.0);
    void ZoomIn(bool smart = false, int32_t x = -1, int32_t y = -1);
    void ZoomOut(bool smart = false, int32_t x = -1, int32_t y = -1);
    void ZoomAt(int32_t x, int32_t y, bool centerPoint, double newZoom);
    int32_t ScreenToBitmapX(int32_t x);
    int32_t ScreenToBitmapY(int32_t y);
    int32_t BitmapToScreenX(int32_t x);
    int32_t BitmapToScreenY(int32_t y);

    // --- layout settings -------------------------------------------------------------------
    TPXImageAlign ImageAlignHorz() const { return geo_.AlignHorz; }
    void SetImageAlignHorz(TPXImageAlign a);
    TPXImageAlign ImageAlignVert() const { return geo_.AlignVert; }
    void SetImageAlignVert(TPXImageAlign a);
    // True only when both alignments are iaCenter. A view aligned centre horizontally but top
    // vertically reports false.
    bool Center() const { return geo_.AlignHorz == iaCenter && geo_.AlignVert == iaCenter; }
    void SetCenter(bool v);
    bool AutoShrink() const { return geo_.AutoShrink; }
    void SetAutoShrink(bool v);
    bool AutoStretch() const { return geo_.AutoStretch; }
    void SetAutoStretch(bool v);
    // The legacy "AutoFit" property: both at once.
    void SetAutoFit(bool v);
    TPXFitAxis FitAxis() const { return geo_.FitAxis; }
    // Each of these three setters stores the value in its field, then calls Update, so layout and
    // scroll bars follow without a separate call.
    void SetFitAxis(TPXFitAxis a) { geo_.FitAxis = a; Update(); }
    double FitFillFactor() const { return geo_.FitFillFactor; }
    void SetFitFillFactor(double f) { geo_.FitFillFactor = f; Update(); }
    bool AutoFitSuspended() const { return autoFitSuspended_; }
    TPXDisplayOptions DisplayOptions() const { return displayOptions_; }
    void SetDisplayOptions(TPXDisplayOptions o) { displayOptions_ = o; Update(); }
    TScrollStyle ScrollBars() const { return geo_.ScrollBars; }
    void SetScrollBars(TScrollStyle s);
    bool ScrollBarsAlwaysVisible() const { return geo_.ScrollBarsAlwaysVisible; }
    void SetScrollBarsAlwaysVisible(bool v);
    // These return references to the members, so callers can change the parameters in place. No
    // update is triggered by doing so.
    TPXScrollBarParams& HorzScrollParams() { return horzParams_; }
    TPXScrollBarParams& VertScrollParams() { return vertParams_; }
    TPXMouseWheelParams& MouseWheelParams() { return wheel_; }
    // Copies p through Assign into the view's own member rather than keeping a reference to the
    // caller's object.
    void SetMouseWheelParams(const TPXMouseWheelParams& p) { wheel_.Assign(p); }
    TPXMouseWheelParams& MouseWheelParamsAlt() { return wheelAlt_; }
    void SetMouseWheelParamsAlt(const TPXMouseWheelParams& p) { wheelAlt_.Assign(p); }
    TBorderStyle BorderStyle() const { return geo_.BorderStyle; }
    void SetBorderStyle(TBorderStyle b);
    bool Ctl3D() const { return geo_.Ctl3D; }
    void SetCtl3D(bool v);

    // --- appearance ------------------------------------------------------------------------
    TPXBackgroundStyle BackgroundStyle() const { return bg_.Style; }
    void SetBackgroundStyle(TPXBackgroundStyle s);
    TColor BackgroundColor2() const { return bg_.Color2; }
    void SetBackgroundColor2(TColor c);
    TColor BackgroundOuter() const { return backgroundOuter_; }
    void SetBackgroundOuter(TColor c);
    TPXGDIPlusGradient GradientDir() const { return bg_.GradientDir; }
    void SetGradientDir(TPXGDIPlusGradient d);
    TColor GradientEndColor() const { return bg_.GradientEndColor; }
    void SetGradientEndColor(TColor c);
    // The wallpaper picture (empty: none). Setting nullptr empties it.
    TPXBitmap* Wallpaper() { return &wallpaper_; }
    void SetWallpaper(TPXBitmap* picture);
    TPXWallpaperStyle WallpaperStyle() const { return bg_.WallpaperStyle; }
    void SetWallpaperStyle(TPXWallpaperStyle s);
    // Both colours default to clNone when not given.
    void SetChessboardStyle(int32_t size, TBrushStyle brush, TColor color2 = clNone, TColor colour = clNone);
    TResampleFilter ZoomFilter() const { return zoomFilter_; }
    void SetZoomFilter(TResampleFilter f);
    // filterInUse_ is a separate field from zoomFilter_, so the two values can differ.
    TResampleFilter FilterInUse() const { return filterInUse_; }
    bool DelayZoomFilter() const { return delayZoomFilter_; }
    // Only stores the flag; nothing is repainted or recomputed.
    void SetDelayZoomFilter(bool v) { delayZoomFilter_ = v; }
    int32_t FilterDelayCount() const { return delayCount_; }
    bool EnableAlphaChannel() const { return enableAlpha_; }
    void SetEnableAlphaChannel(bool v);
    void SetAsyncLoading(bool v) { asyncLoading_ = v; }
    bool DrawVersion() const { return drawVersion_; }
    // Schedules a viewport repaint only, without the geometry and scroll-bar work that Update
    // does.
    void SetDrawVersion(bool v) { drawVersion_ = v; viewport()->update(); }
    int32_t PXCursor() const { return cursor_; }
    void SetPXCursor(int32_t c);
    bool AutoCursors() const { return autoCursors_; }
    void SetAutoCursors(bool v) { autoCursors_ = v; }
    TPXSelectionOptions SelectionOptions() const { return selectionOptions_; }
    // Replaces the whole bit set at once, with no repaint. The default has all seven bits set,
    // 0x7F = 127.
    void SetSelectionOptions(TPXSelectionOptions o) { selectionOptions_ = o; }

    // Copies the image of another view (with its background colour and I/O parameters) or of a
    // bitmap into PXBitmap; nullptr clears the image. Anything else raises "Invalid Source".
    void Assign(TRastrumView* source);
    void Assign(TPXBitmap* source);
    void AssignNothing();
    // Files dropped on the view are accepted when set (registered once the window exists).
    bool AllowDrop() const { return allowDrop_; }
    void SetAllowDrop(bool v);

    // Composes the view into dest (px24RGB, the client size). Ends a pending filter delay first.
    void PaintToBitmap(TPXBitmap& dest, const TPXRect* updateRect = nullptr, bool drawLayerBoxes = true,
                       bool drawBackground = true);

    // --- events ----------------------------------------------------------------------------
    std::function<void(TRastrumView* sender, int32_t change)> OnViewChange;
    std::function<void(TRastrumView* sender, int32_t change, double newValue)> OnViewChanging;
    // newZoom is passed by reference, so a handler can replace the zoom value before it is used
    // (OnZoomOut likewise).
    std::function<void(TRastrumView* sender, double& newZoom)> OnZoomIn;
    std::function<void(TRastrumView* sender, double& newZoom)> OnZoomOut;
    std::function<void(TRastrumView* sender)> OnImageChange;
    std::function<void(TRastrumView* sender, int32_t changeSource)> OnImageChangeEx;
    std::function<void(TRastrumIO* sender)> OnImageLoaded;
    std::function<void(TRastrumIO* sender, TPXIOWorkType event)> OnIONotify;
    std::function<void(void* sender, int32_t per)> OnProgress;
    std::function<void(TRastrumIO* sender)> OnFinishWork;
    std::function<void(TRastrumView* sender, TPXSmoothTask task)> OnFinishSmoothTask;
    std::function<void(TRastrumView* sender)> OnPaint;
    std::function<void(TRastrumView* sender)> OnDrawBackBuffer;
    // handled is an out parameter the handler can set; canvas and rect give the area to draw into.
    std::function<void(TRastrumView* sender, TPXBitmap& canvas, const TPXRect& rect, bool& handled)> OnDrawBackground;
    std::function<void(TRastrumView* sender, QPainter& canvas, const QRect& rect)> OnDrawCanvas;
    std::function<void(TRastrumView* sender, int32_t& cursor)> OnSetCursor;
    // Keys that are not characters: the arrow keys as VK_LEFT..VK_DOWN, the others as whole Qt key
    // codes (characters arrive through OnKeyPress).
    std::function<void(TRastrumView* sender, uint32_t charCode, TShiftState shift, bool& handled)> OnSpecialKey;
    std::function<void(TRastrumView* sender, uint32_t virtualKey, uint32_t keyData, bool keyDown)> OnVirtualKey;
    std::function<void(TRastrumView* sender, TMouseButton button, TShiftState shift, int32_t x, int32_t y)> OnMouseDown;
    std::function<void(TRastrumView* sender, TShiftState shift, int32_t x, int32_t y)> OnMouseMove;
    std::function<void(TRastrumView* sender, TMouseButton button, TShiftState shift, int32_t x, int32_t y)> OnMouseUp;
    std::function<void(TRastrumView* sender, TShiftState shift, int32_t wheelDelta, QPoint mousePos, bool& handled)>
        OnMouseWheel;
    std::function<void(TRastrumView* sender, TShiftState shift, QPoint mousePos, bool& handled)> OnMouseWheelDown;
    std::function<void(TRastrumView* sender, TShiftState shift, QPoint mousePos, bool& handled)> OnMouseWheelUp;
    std::function<void(TRastrumView* sender, QString& key)> OnKeyPress;
    std::function<void(TRastrumView* sender)> OnClick;
    std::function<void(TRastrumView* sender)> OnDblClick;
    // Whole Qt key codes.
    std::function<void(TRastrumView* sender, uint32_t& key, TShiftState shift)> OnKeyDown;
    std::function<void(TRastrumView* sender, uint32_t& key, TShiftState shift)> OnKeyUp;

    // The wheel action for one step (dir -1 away from the user, +1 towards), at client (x, y).
    void DoMouseWheel(int32_t dir, int32_t x, int32_t y, TShiftState shift);

protected:
    bool event(QEvent* e) override;
    void paintEvent(QPaintEvent* e) override;
    void resizeEvent(QResizeEvent* e) override;
    // QAbstractScrollArea calls this whenever a scroll bar value changes, including changes made
    // from code.
    void scrollContentsBy(int dx, int dy) override;
    void wheelEvent(QWheelEvent* e) override;
    void keyPressEvent(QKeyEvent* e) override;
    void keyReleaseEvent(QKeyEvent* e) override;
    void mousePressEvent(QMouseEvent* e) override;
    void mouseReleaseEvent(QMouseEvent* e) override;
    void mouseMoveEvent(QMouseEvent* e) override;
    void mouseDoubleClickEvent(QMouseEvent* e) override;
    void focusInEvent(QFocusEvent* e) override;
    void focusOutEvent(QFocusEvent* e) override;
    void changeEvent(QEvent* e) override;
    void showEvent(QShowEvent* e) override;

private:
    // Pairs a callback with the opaque pointer supplied when it was added.
    struct TListener {
        TPXViewChangeCallback Callback;
        void* Data;
    };

    bool WindowExists() const;
    void SyncSizes();
    void ReadMetrics();
    void SetZoomAxes(bool setX, double zx, bool setY, double zy);
    void ApplyScroll(int32_t x, int32_t y, bool changeX, bool changeY);
    void ViewChanged(int32_t kind);
    void ViewChanging(int32_t kind, double value);
    void StartFilterDelay();
    void FilterTimerTick();
    void SetScrollBarsNow();
    void SetOneBar(bool horizontal, int32_t maximum);
    void ScrollAction(bool horizontal, int action);
    void ScrollBarReleased(bool horizontal);
    void PositionThumb(bool horizontal);
    void MarkDirty();
    void ApplyBorder();
    void PostAfterUpdate();
    TResampleFilter DrawingFilter() const;
    TPXViewPaintState PaintState(TResampleFilter filter);
    void RebuildBlurredIfNeeded();
    void ArrowKey(QKeyEvent* e);
    // Static and stateless. The button set defaults to none so key events can pass only their
    // modifiers.
    static TShiftState ShiftOf(Qt::KeyboardModifiers m, Qt::MouseButtons b = Qt::NoButton);

    // Holds the zoom, scroll, alignment, fit and scroll-bar settings that the inline accessors
    // above read directly.
    TPXViewGeometry geo_;
    // Owns the image; GetPXBitmap hands out a raw pointer, so the image must not be deleted by
    // callers.
    std::unique_ptr<TPXBitmap> bitmap_;
    std::unique_ptr<TRastrumIO> io_;
    TPXBitmap backBuffer_;
    TPXBitmap wallpaper_;
    TPXBitmap blurred_;
    // Starts true, so the blurred copy is treated as stale until it is first built.
    bool blurredPending_ = true;
    // Both flags start true, so the first paint is treated as dirty and full.
    bool backBufferDirty_ = true;
    bool fullRepaint_ = true;
    TPXBackgroundParams bg_;
    TColor backgroundOuter_ = clNone;
    // The main wheel defaults to pxmwZoom and the alternate wheel to pxmwNone.
    TPXMouseWheelParams wheel_{pxmwZoom};
    TPXMouseWheelParams wheelAlt_{pxmwNone};
    TPXScrollBarParams horzParams_, vertParams_;
    // By default only pxdoMaintainAROnZoomSelect is set among the display options.
    TPXDisplayOptions displayOptions_ = PXDisplayOption(pxdoMaintainAROnZoomSelect);
    TPXSelectionOptions selectionOptions_ =
        PXSelectionOption(pxsoAnimated) | PXSelectionOption(pxsoSizeable) | PXSelectionOption(pxsoMoveable) |
        PXSelectionOption(pxsoCanScroll) | PXSelectionOption(pxsoAllowMoveByKeyboard) |
        PXSelectionOption(pxsoCircleSizeable) | PXSelectionOption(pxsoPolygonSizeable);
    // Both filters start as rfNone.
    TResampleFilter zoomFilter_ = rfNone;
    TResampleFilter filterInUse_ = rfNone;
    bool delayZoomFilter_ = false;
    int32_t delayCount_ = 0;
    int32_t secondCount_ = 0;
    bool enableAlpha_ = true;
    bool asyncLoading_ = false;
    bool legacyBitmap_ = false;
    bool drawVersion_ = false;
    bool allowDrop_ = false;
    bool firstHandleDone_ = false;
    // Starts at PXCursorDefault (1785), inside the library range 1778..1817.
    int32_t cursor_ = PXCursorDefault;
    bool autoCursors_ = true;
    bool autoFitSuspended_ = false;
    uint8_t updateReason_ = PXUpdateReasonNone;
    uint8_t ioState_ = PXIOStateIdle;
    // Both lock counters start at zero. BeginUpdate and BeginPaintLock increment them, and
    // EndPaintLockSilent never takes paintLock_ below zero.
    int32_t updateLock_ = 0;
    int32_t paintLock_ = 0;
    bool inUpdate_ = false;
    bool updateRepeat_ = false;
    bool destroying_ = false;
    bool ignoreBarSignals_ = false;
    double horzScale_ = 1.0, vertScale_ = 1.0;
    int32_t wheelRemainder_ = 0;
    bool leftHeld_ = false;
    QPoint pressPos_;
    int32_t pressScrollX_ = 0, pressScrollY_ = 0;
    // A std::list of TListener entries, in the order they were added.
    std::list<TListener> listeners_;
    // Held by value, so the timer is stopped and destroyed together with the view.
    QTimer filterTimer_;
};

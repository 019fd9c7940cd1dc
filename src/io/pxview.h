// TPXView: what the I/O component needs of a view, with no toolkit inside. The program's widget
// implements it; the core (and its tests) only ever see this interface.
#pragma once

#include <cstdint>

#include "common/kvpxdefs.h"

class TPXBitmap;
class TPXView;

// Messages the I/O component posts to its view from a background thread. The view handles them
// on its own (GUI) thread.
constexpr uint32_t PXM_UPDATE = 8024;       // refresh: Update
constexpr uint32_t PXM_AFTERUPDATE = 8025;  // posted by the view to itself after every Update
constexpr uint32_t PXM_IONOTIFY = 8026;     // IONotify(wparam)
constexpr uint32_t PXM_PROGRESS = 8046;     // OnProgress(view, wparam)
constexpr uint32_t PXM_FINISHWORK = 8047;   // OnFinishWork(I/O component); clears the I/O busy state

// Why the next Update runs.
constexpr uint8_t PXUpdateReasonNone = 0;
constexpr uint8_t PXUpdateReasonAlignment = 1;
constexpr uint8_t PXUpdateReasonZoom = 2;
constexpr uint8_t PXUpdateReasonSelection = 3;
constexpr uint8_t PXUpdateReasonAppearance = 4;
constexpr uint8_t PXUpdateReasonImageLoaded = 6;

// Kinds passed to change listeners.
constexpr int32_t PXViewBitmapReplaced = 0;
constexpr int32_t PXViewDestroyed = 1;
constexpr int32_t PXViewImageChanged = 2;
constexpr int32_t PXViewLayersChanged = 3;
constexpr int32_t PXViewViewChanged = 7;

// I/O state of a view: 0 idle, 1 loading, 2 saving, 3 and 4 acquiring.
constexpr uint8_t PXIOStateIdle = 0;
constexpr uint8_t PXIOStateLoading = 1;
constexpr uint8_t PXIOStateSaving = 2;

using TPXViewChangeCallback = void (*)(void* data, TPXView* view, int32_t kind);
using TPXChangeListenerHandle = void*;

class TPXView {
public:
    virtual ~TPXView() = default;

    // The bitmap shown (the current layer's), or nullptr. Waits for a pending asynchronous load
    // unless called from that load's own thread.
    virtual TPXBitmap* GetPXBitmap() = 0;

    virtual TColor Background() = 0;
    virtual void SetBackground(TColor colour) = 0;

    // True when the view sits in a window (messages and notifications reach it only then).
    virtual bool HasParentWindow() = 0;
    // Creates the native window when it does not exist yet. Called before the first message is
    // posted from a background thread; the implementation runs the creation on the GUI thread.
    virtual void EnsureWindowCreated() {}
    // Thread-safe: queues msg for the view's own thread.
    virtual void PostMessage(uint32_t msg, intptr_t wparam) = 0;

    // Start and finish notifications of the I/O component (kind: a TPXIOWorkType ordinal).
    virtual void IONotify(int32_t kind) = 0;
    virtual void SetIOState(uint8_t state) = 0;
    virtual uint8_t IOState() = 0;

    // Refresh after the image changed: UpdateReason, then Update, then ImageChanged(0).
    virtual uint8_t UpdateReason() = 0;
    virtual void SetUpdateReason(uint8_t reason) = 0;
    virtual void Update() = 0;
    virtual void ImageChanged(int32_t kind) = 0;
    // Bookkeeping of the view after a new image was loaded into its bitmap (layers and the like).
    virtual void NewImageLoaded() {}

    // Loads run on a background thread when the view asks for it.
    virtual bool AsyncLoading() { return false; }
    // A view that shows many images is not a target of the I/O component.
    virtual bool IsMultiImageView() { return false; }

    // Change listeners: callback(data, view, kind) for every PXView* kind above.
    virtual TPXChangeListenerHandle AddChangeListener(TPXViewChangeCallback callback, void* data) = 0;
    virtual void RemoveChangeListener(TPXChangeListenerHandle handle) = 0;
};

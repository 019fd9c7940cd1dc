// A view without a toolkit for the I/O component tests: it records every call and every posted
// message, and can hold back the first posted message until the test lets it through.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

#include "bitmap/pxbitmap.h"
#include "io/pxview.h"

class TFakeView : public TPXView {
public:
    // The bitmap pointer is only stored, never owned or freed; tests swap it through SetPXBitmap.
    explicit TFakeView(TPXBitmap* bitmap) : bitmap_(bitmap) {}

    TPXBitmap* GetPXBitmap() override { return bitmap_; }
    // Each listener still registered gets PXViewBitmapReplaced after the pointer changes; slots
    // cleared by RemoveChangeListener hold a null callback and are skipped.
    void SetPXBitmap(TPXBitmap* b)
    {
        bitmap_ = b;
        for (auto& [cb, data] : listeners_)
            if (cb)
                cb(data, this, PXViewBitmapReplaced);
    }
    TColor Background() override { return background_; }
    void SetBackground(TColor c) override { background_ = c; }
    bool HasParentWindow() override { return true; }

    // Runs on the posting thread. The message goes both to posted_, the full history, and to
    // queue_, which Dispatch drains.
    void PostMessage(uint32_t msg, intptr_t wparam) override
    {
        std::unique_lock<std::mutex> lock(mutex_);
        posted_.emplace_back(msg, wparam);
        queue_.emplace_back(msg, wparam);
        // Wakes WaitForMessages before any hold, so a test sees the message while the poster is
        // still blocked.
        changed_.notify_all();
        // The wait releases mutex_ while blocked, which lets ReleaseMessages take it; with no hold
        // active it returns at once.
        changed_.wait(lock, [this] { return !holdMessages_; });
    }

    void IONotify(int32_t kind) override { notifications.push_back(kind); }
    void SetIOState(uint8_t s) override { ioState_ = s; }
    uint8_t IOState() override { return ioState_; }
    uint8_t UpdateReason() override { return updateReason_; }
    void SetUpdateReason(uint8_t r) override { updateReason_ = r; }
    void Update() override
    {
        ++updates;
        lastUpdateReason = updateReason_;
    }
    void ImageChanged(int32_t) override { ++imageChanges; }
    TPXChangeListenerHandle AddChangeListener(TPXViewChangeCallback callback, void* data) override
    {
        listeners_.emplace_back(callback, data);
        // The handle is the listener's 1-based slot number cast to a pointer, so the first
        // listener gets 1 and no handle is null.
        return reinterpret_cast<TPXChangeListenerHandle>(listeners_.size());
    }
    void RemoveChangeListener(TPXChangeListenerHandle handle) override
    {
        const auto i = reinterpret_cast<size_t>(handle);
        // The slot is blanked, not erased, so later handles keep their index; handles out of range
        // change nothing but are still counted below.
        if (i >= 1 && i <= listeners_.size())
            listeners_[i - 1] = {nullptr, nullptr};
        ++removedListeners;
    }
    bool IsMultiImageView() override { return multiImage; }

    // Background threads block in PostMessage until ReleaseMessages.
    void HoldMessages()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        holdMessages_ = true;
    }
    void ReleaseMessages()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        holdMessages_ = false;
        changed_.notify_all();
    }
    // Waits until at least n messages were posted.
    void WaitForMessages(size_t n)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return posted_.size() >= n; });
    }
    std::vector<std::pair<uint32_t, intptr_t>> Posted()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return posted_;
    }
    // Handles the queued messages on the calling thread, as the view's own thread would.
    void Dispatch()
    {
        // The queue is swapped out under the lock and handled after it, so background threads can
        // keep posting meanwhile; their messages wait for the next Dispatch.
        std::deque<std::pair<uint32_t, intptr_t>> q;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            q.swap(queue_);
        }
        for (const auto& [msg, wparam] : q) {
            if (msg == PXM_UPDATE) {
                // The reason is set first so that Update copies it into lastUpdateReason; message
                // kinds other than these two are dropped.
                SetUpdateReason(PXUpdateReasonImageLoaded);
                Update();
            } else if (msg == PXM_IONOTIFY) {
                IONotify(int32_t(wparam));
            }
        }
    }

    // These public fields are written without mutex_, by whichever thread calls IONotify, Update
    // or ImageChanged.
    std::vector<int32_t> notifications;
    int updates = 0;
    int imageChanges = 0;
    int removedListeners = 0;
    uint8_t lastUpdateReason = 0;
    bool multiImage = false;

private:
    TPXBitmap* bitmap_;
    TColor background_ = 0;
    uint8_t ioState_ = 0;
    uint8_t updateReason_ = 0;
    std::vector<std::pair<TPXViewChangeCallback, void*>> listeners_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool holdMessages_ = false;
    std::vector<std::pair<uint32_t, intptr_t>> posted_;
    std::deque<std::pair<uint32_t, intptr_t>> queue_;
};

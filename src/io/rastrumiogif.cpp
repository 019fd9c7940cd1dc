// The I/O component's GIF load: the frames of an animation composed in turn on a canvas, as a
// player shows them, with a cache that makes stepping to the next frame cost one frame.
#include <algorithm>
#include <cstring>

#include "bitmap/pxbitmap.h"
#include "io/pxioparams.h"
#include "io/rastrumio.h"
#include "platform/pxstreams.h"

namespace {

// Disposal methods.
constexpr uint8_t kRestoreBackground = 2;
constexpr uint8_t kRestorePrevious = 3;
constexpr int64_t kMaxCanvasPixels = int64_t(1) << 28;

// A canvas of (blue, green, red) pixels with its own alpha plane, kept apart from any bitmap so
// that it can outlive the load in the cache.
struct Canvas {
    std::vector<TRGB> pixels;
    std::vector<uint8_t> alpha;
    int32_t width = 0, height = 0;

    TRGB* Row(int32_t y) { return pixels.data() + size_t(y) * size_t(width); }
    uint8_t* AlphaRow(int32_t y) { return alpha.data() + size_t(y) * size_t(width); }

    bool Allocate(int32_t w, int32_t h, TRGB background)
    {
        try {
            pixels.assign(size_t(w) * size_t(h), background);
            alpha.assign(size_t(w) * size_t(h), 0);
        } catch (const std::bad_alloc&) {
            pixels.clear();
            alpha.clear();
            width = height = 0;
            return false;
        }
        width = w;
        height = h;
        return true;
    }

    // Enlarges to at least w x h, the new area filled with the background.
    bool Grow(int32_t w, int32_t h, TRGB background)
    {
        if (w <= width && h <= height)
            return true;
        Canvas larger;
        if (!larger.Allocate(std::max(w, width), std::max(h, height), background))
            return false;
        for (int32_t y = 0; y < height; ++y) {
            std::copy_n(Row(y), width, larger.Row(y));
            std::copy_n(AlphaRow(y), width, larger.AlphaRow(y));
        }
        *this = std::move(larger);
        return true;
    }

    void Fill(int32_t left, int32_t top, int32_t right, int32_t bottom, TRGB colour)
    {
        left = std::max(left, 0);
        top = std::max(top, 0);
        right = std::min(right, width);
        bottom = std::min(bottom, height);
        for (int32_t y = top; y < bottom && left < right; ++y) {
            std::fill(Row(y) + left, Row(y) + right, colour);
            std::fill(AlphaRow(y) + left, AlphaRow(y) + right, uint8_t(0));
        }
    }
};

}  // namespace

struct TRastrumIO::TPXGifCache {
    std::string name;
    int64_t size = -1;
    int32_t index = -1;
    uint8_t prevDisposal = 0;
    int32_t prevLeft = 0, prevTop = 0, prevRight = 0, prevBottom = 0;
    TPXPixelFormat highest = pxNull;
    Canvas canvas;
    Canvas saved;  // the canvas before the last frame with disposal 3
    bool haveSaved = false;
};

void TRastrumIO::TPXGifCacheDeleter::operator()(TPXGifCache* cache) const
{
    delete cache;
}

void TRastrumIO::SetCacheGifFrames(bool v)
{
    cacheGifFrames_ = v;
    if (!v)
        gifCache_.reset();
}

void TRastrumIO::ComposeGIF(TStream& stream, TPXBitmap& bitmap, TIOParams& params, TProgressRecord& progress,
                            TPXGifFrameLoader load)
{
    const int64_t start = stream.Position();
    const int64_t streamSize = stream.Size();
    const int32_t requested = std::max(params.GifImageIndex, 0);
    const int32_t frames = requested + 1;

    // Each frame reports its own 0..100; the caller sees the frames counted together.
    TProgressRecord frameProgress = progress;
    int32_t current = 0;
    frameProgress.OnProgress = [&progress, &current, frames](void* sender, int percent) {
        if (progress.OnProgress)
            progress.OnProgress(sender, int((int64_t(current) * 100 + percent) / frames));
    };

    std::unique_ptr<TPXGifCache, TPXGifCacheDeleter> state;
    const bool fromCache = gifCache_ && !loadingName_.empty() && gifCache_->name == loadingName_ &&
                           gifCache_->size == streamSize &&
                           (gifCache_->index == requested || gifCache_->index + 1 == requested);
    int32_t first = 0;
    if (fromCache) {
        state = std::move(gifCache_);
        first = state->index + 1;
        if (state->index == requested) {
            // Same frame again: only its parameters are read.
            stream.SetPosition(start);
            TPXBitmap scratch;
            load(stream, scratch, params, frameProgress, true);
            first = requested + 1;
        }
    } else {
        state.reset(new TPXGifCache);
        state->name = loadingName_;
        state->size = streamSize;
    }
    gifCache_.reset();

    int32_t imageCount = 0;
    bool single = false;
    for (int32_t i = first; i <= requested && !progress.Aborted(); ++i) {
        current = i;
        params.GifImageIndex = i;
        stream.SetPosition(start);
        TPXBitmap frame;
        load(stream, frame, params, frameProgress, false);
        if (frame.IsEmpty())
            break;  // nothing decoded; the abort flag tells why
        imageCount = params.ImageCount;
        if (i == 0 && imageCount <= 1) {
            // A still image: the frame is the picture.
            bitmap.Assign(&frame);
            single = true;
            break;
        }
        const int32_t left = params.GifXPos, top = params.GifYPos;
        const int32_t right = left + frame.Width(), bottom = top + frame.Height();
        const TRGB background = params.GifBackground;
        Canvas& canvas = state->canvas;
        if (i == 0 || canvas.width == 0) {
            // The screen size comes from the file unchecked by any data; a screen of absurd
            // size fails here instead of taking the machine's memory.
            const int64_t area = int64_t(std::max(params.GifScreenWidth, right)) * std::max(params.GifScreenHeight, bottom);
            if (area > kMaxCanvasPixels && area > int64_t(right) * bottom) {
                progress.Fail("the logical screen of " + std::to_string(params.GifScreenWidth) + " x " +
                              std::to_string(params.GifScreenHeight) + " pixels is too large (probably corrupt)");
                break;
            }
            if (!canvas.Allocate(std::max(params.GifScreenWidth, right), std::max(params.GifScreenHeight, bottom),
                                 background)) {
                progress.Fail("out of memory for the canvas");
                break;
            }
        } else if (!canvas.Grow(right, bottom, background)) {
            progress.Fail("out of memory for the canvas");
            break;
        }
        // What the previous frame asked to leave behind it.
        if (i > 0 && state->prevDisposal == kRestorePrevious && state->haveSaved) {
            if (state->saved.width != canvas.width || state->saved.height != canvas.height)
                state->saved.Grow(canvas.width, canvas.height, background);
            canvas = state->saved;
        } else if (i > 0 && state->prevDisposal == kRestoreBackground) {
            canvas.Fill(state->prevLeft, state->prevTop, state->prevRight, state->prevBottom, background);
        }
        if (params.GifDisposal == kRestorePrevious)
            {
            try {
                state->saved = canvas;
                state->haveSaved = true;
            } catch (const std::bad_alloc&) {
                state->haveSaved = false;
            }
        }

        state->highest = std::max(state->highest, frame.PixelFormat());
        if (frame.PixelFormat() != px24RGB)
            frame.SetPixelFormat(px24RGB);
        TPXBitmap* frameAlpha = frame.AlphaChannelIfPresent();
        for (int32_t y = 0; y < frame.Height(); ++y) {
            const TRGB* src = reinterpret_cast<const TRGB*>(frame.Scanline(y));
            const uint8_t* a = frameAlpha ? frameAlpha->Scanline(y) : nullptr;
            TRGB* dst = canvas.Row(top + y) + left;
            uint8_t* da = canvas.AlphaRow(top + y) + left;
            for (int32_t x = 0; x < frame.Width(); ++x) {
                if (a && a[x] == 0)
                    continue;  // transparent: the canvas shows through
                dst[x] = src[x];
                da[x] = a ? std::max(da[x], a[x]) : uint8_t(255);
            }
        }
        state->index = i;
        state->prevDisposal = params.GifDisposal;
        state->prevLeft = left;
        state->prevTop = top;
        state->prevRight = right;
        state->prevBottom = bottom;
    }
    params.GifImageIndex = requested;
    if (single || state->canvas.width == 0 || state->index < 0)
        return;

    // The picture: the canvas in the highest pixel format met, its alpha when not all opaque.
    Canvas& canvas = state->canvas;
    if (!bitmap.Allocate(canvas.width, canvas.height, px24RGB)) {
        progress.Fail("out of memory for the canvas");
        return;
    }
    for (int32_t y = 0; y < canvas.height; ++y)
        std::memcpy(bitmap.Scanline(y), canvas.Row(y), size_t(canvas.width) * 3);
    if (std::any_of(canvas.alpha.begin(), canvas.alpha.end(), [](uint8_t v) { return v != 255; })) {
        if (TPXBitmap* a = bitmap.AlphaChannel())
            for (int32_t y = 0; y < canvas.height; ++y)
                std::memcpy(a->Scanline(y), canvas.AlphaRow(y), size_t(canvas.width));
    }
    if (state->highest != pxNull && state->highest != px24RGB)
        bitmap.SetPixelFormat(state->highest);
    params.Width = params.StoredWidth = canvas.width;
    params.Height = params.StoredHeight = canvas.height;
    params.GifDisposal = kRestoreBackground;
    params.GifXPos = 0;
    params.GifYPos = 0;
    if (cacheGifFrames_ && !loadingName_.empty() && state->index == requested)
        gifCache_ = std::move(state);
}

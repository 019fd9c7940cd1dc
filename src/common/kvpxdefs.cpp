/*
 * Implements the shared helpers the header declares: pixel format names, system colours, error
 * texts, warnings, progress and the alpha mask. System colours go through one process-wide
 * resolver kept behind a mutex. SetSystemColorResolver replaces it under the lock, and ColorToRGB
 * takes the same lock for each system colour, so later calls on any thread see the new resolver.
 * Without a resolver the classic values apply.
 */
#include "common/kvpxdefs.h"

#include <algorithm>
#include <cstdio>
#include <mutex>

const char* PixelFormatName(TPXPixelFormat f)
{
    // The entries follow the enum's ordinals, and IsValidPixelFormat keeps the index inside the
    // array.
    static const char* const names[PXPixelFormatCount] = {"pxNull", "px1g", "px8p", "px8g", "px16g", "px24RGB",
                                                          "px32f", "pxCMYK", "pxRGB48", "pxCIELab", "px32RGB"};
    return IsValidPixelFormat(f) ? names[f] : "unknown";
}

namespace {
std::mutex& ResolverMutex()
{
    static std::mutex m;
    return m;
}
TPXSystemColorResolver& Resolver()
{
    static TPXSystemColorResolver r;
    return r;
}

// The classic desktop colours, by system colour index, as platform colour values.
TColor ClassicSystemColor(int index)
{
    switch (index) {
    case 0: return 0xC8D0D4;   // scroll bar
    case 1: return 0x000000;   // desktop
    case 2: return 0x6A240A;   // active caption
    case 5: return 0xFFFFFF;   // window
    case 8: return 0x000000;   // window text
    case 13: return 0x6A240A;  // highlight
    case 14: return 0xFFFFFF;  // highlight text
    case 15: return 0xC8D0D4;  // button face
    case 16: return 0x808080;  // button shadow
    case 17: return 0x808080;  // gray text
    case 18: return 0x000000;  // button text
    case 20: return 0xFFFFFF;  // button highlight
    case 21: return 0x404040;  // dark 3D shadow
    case 22: return 0xC8D0D4;  // 3D light
    default: return 0xC8D0D4;
    }
}
}  // namespace

void SetSystemColorResolver(TPXSystemColorResolver resolver)
{
    std::lock_guard<std::mutex> lock(ResolverMutex());
    Resolver() = std::move(resolver);
}

TColor ColorToRGB(TColor color)
{
    // Only values whose top byte is 0xFF are system colours; clNone (0x1FFFFFFF) passes unchanged.
    // For example, 0xFF000008 gives index 8, which is 0x000000 without a resolver.
    if ((uint32_t(color) & 0xFF000000u) != 0xFF000000u)
        return color;
    const int index = color & 0xFF;
    // The lock is held while the resolver runs, so a resolver must not call ColorToRGB or
    // SetSystemColorResolver, which would lock the non-recursive mutex twice.
    std::lock_guard<std::mutex> lock(ResolverMutex());
    if (Resolver())
        return Resolver()(index) & 0xFFFFFF;
    return ClassicSystemColor(index);
}

std::string PXErrorText(int code, int argument)
{
    // snprintf cuts a longer text to fit the buffer instead of overrunning it.
    char buffer[96];
    switch (code) {
    case 0: return "Read Error";
    case 1: return "Write Error";
    case 2: return "Invalid Source";
    case 3: return "Invalid Destination";
    case 4: std::snprintf(buffer, sizeof buffer, "Index out of bounds (%d)", argument); return buffer;
    case 5: return "Bitmap is unavailable";
    case 6: return "Method only supported for image layers";
    case 7: return "File stream is corrupt";
    case 8: std::snprintf(buffer, sizeof buffer, "Error creating GDI+ object (#%d)", argument); return buffer;
    case 9: std::snprintf(buffer, sizeof buffer, "Unable to reposition table (%d)", argument); return buffer;
    case 10: return "Unsupported pixel format";
    default: std::snprintf(buffer, sizeof buffer, "Unexpected Error (#%d)", argument); return buffer;
    }
}

void RaisePXError(int code, int argument)
{
    throw EPXException(PXErrorText(code, argument));
}

void TProgressRecord::Warn(const std::string& text) const
{
    // A damaged file can repeat the same fault many times: each is said once, and a flood is cut.
    constexpr size_t kMaxWarnings = 20;
    // The cap is checked before the duplicate scan, so the scan never covers more than 20 entries.
    if (!Warnings || Warnings->size() >= kMaxWarnings)
        return;
    for (const auto& w : *Warnings)
        if (w == text)
            return;
    Warnings->push_back(text);
}

bool PXProgressStep(const TProgressRecord& progress, int percent, int& lastValue)
{
    if (percent != lastValue) {
        lastValue = percent;
        if (progress.OnProgress) {
            try {
                progress.OnProgress(progress.Sender, percent);
            } catch (...) {
                // A faulty progress handler must not break the load or save it watches.
            }
        }
    }
    // The abort flag is checked on every call, even when the percent is unchanged.
    return !progress.Aborted();
}

TPXMask::TPXMask(int32_t w, int32_t h, uint8_t fill) { Allocate(w, h, fill); }

bool TPXMask::Allocate(int32_t w, int32_t h, uint8_t fill)
{
    // The mask is reset first, so a failed call leaves it Empty().
    Width = Height = 0;
    Data.clear();
    if (w <= 0 || h <= 0)
        return false;
    try {
        // The size_t product keeps a large width times height from overflowing 32 bits.
        Data.assign(size_t(w) * size_t(h), fill);
    } catch (const std::bad_alloc&) {
        return false;
    }
    Width = w;
    Height = h;
    return true;
}

bool TPXMask::IsFull() const
{
    // An empty mask counts as full.
    return std::all_of(Data.begin(), Data.end(), [](uint8_t v) { return v == 255; });
}

// The table through which the I/O component calls the readers and writers of the library's own
// formats. Each format unit fills its entry from a static initialiser (the format library is
// linked whole, so every unit's initialiser runs); a format without an entry behaves as unknown.
#pragma once

#include <cstdint>

#include "common/kvpxdefs.h"

class TStream;
class TPXBitmap;
class TIOParams;

struct TPXFormatHandlers {
    // Reads one image from the stream's current position into bitmap and params. Bad data is
    // reported by setting the progress record's abort flag (what was decoded stays). With
    // paramsOnly the reader fills params alone and leaves the bitmap untouched.
    using LoadFn = void (*)(TStream& stream, TPXBitmap& bitmap, TIOParams& params, TProgressRecord& progress,
                            bool paramsOnly);
    // Writes the bitmap at the stream's current position. A failure (including a short write)
    // sets the abort flag or throws; it is never reported as success.
    using SaveFn = void (*)(TStream& stream, TPXBitmap& bitmap, TIOParams& params, TProgressRecord& progress);

    LoadFn Load = nullptr;
    SaveFn Save = nullptr;
    // Adds the bitmap as a page to the file whose content the stream holds (position 0), at the
    // page index the parameters name for the format. Formats without pages leave it null.
    SaveFn Insert = nullptr;
    // The reader fills LoadPixelFormat (and LoadAlpha, LoadPaletteLength) also with paramsOnly,
    // so that the parameters alone describe what a load gives.
    bool ParamsTellFormat = false;
};

// Installs the handlers of a file type; returns true so it can initialise a static.
bool PXSetFormatHandlers(int32_t fileType, const TPXFormatHandlers& handlers);
// The handlers of a file type, or nullptr when none are installed.
const TPXFormatHandlers* PXGetFormatHandlers(int32_t fileType);

// How the I/O parameters and the I/O component reach the format registry. The registry installs
// its functions here once (PXSetRegistryLink); until it does, every lookup answers "unknown", so
// content detection finds nothing and extensions name no format.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "common/kvpxdefs.h"

class TStream;
class TPXBitmap;
class TIOParams;

// Read and write routines of a plug-in format (one registered from outside the library).
using TPXPluginReadFn = std::function<void(TStream& stream, TPXBitmap& bitmap, TIOParams& params, bool preview,
                                           TProgressRecord& progress)>;
using TPXPluginWriteFn = std::function<void(TStream& stream, TPXBitmap& bitmap, TIOParams& params,
                                            TProgressRecord& progress)>;

struct TPXRegistryLink {
    // Format of a file: mode 0 by content, 1 by extension, 2 content then extension. 0 = none.
    std::function<int32_t(const std::string& fileName, int32_t mode)> FindFileFormat;
    // Format of the stream's content from its position (kept). 0 = none.
    std::function<int32_t(TStream& stream)> FindStreamFormat;
    // Format named by the extension of fileName, 0 = none.
    std::function<int32_t(const std::string& fileName, bool includeVideo, bool useRegistry)> FileTypeFromExtension;
    // True when the registry has an entry for the id.
    std::function<bool(int32_t fileType)> IsRegistered;
    // True when the entry is one of the library's own formats (its own load and save dispatch).
    std::function<bool(int32_t fileType)> IsInternal;
    // Display name and first extension (capitals) of an entry; false when there is none.
    std::function<bool(int32_t fileType, std::string& fullName, std::string& firstExtension)> FormatNames;
    // Routines of a plug-in entry; empty functions when it has none.
    std::function<TPXPluginReadFn(int32_t fileType)> PluginReader;
    std::function<TPXPluginWriteFn(int32_t fileType)> PluginWriter;
};

// Installs the registry's functions (members left empty keep answering "unknown").
void PXSetRegistryLink(const TPXRegistryLink& link);
// A copy of the installed functions (safe to call from any thread).
TPXRegistryLink PXGetRegistryLink();

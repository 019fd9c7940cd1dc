// The file-format registry: every format the library can read or write has an id (the FileType of
// TIOParams), a display name and its extensions. The registry answers which format a stream holds
// (content detection), which format an extension stands for, and what the file dialogs offer.
//
// The list is process-wide; it is built on first use by RegisterBuiltInFormats. A built-in format
// is listed only when this build can read or write it: its abilities come from the handler table
// (pxformatio.h) of the format units linked into the program, the raw bitmap being always both.
// Formats this library does not implement are not listed, but content detection still recognises
// them, so that an error can say what a file is (PXFileTypeName).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/kvpxdefs.h"

class TStream;
class TPXBitmap;
class TIOParams;

// Well-known file type ids.
enum : int32_t {
    pxftNone = 0, pxftTIFF = 1, pxftGIF = 2, pxftJPEG = 3, pxftPCX = 4, pxftBMP = 5, pxftICO = 6,
    pxftCUR = 7, pxftPNG = 8, pxftWMF = 9, pxftEMF = 10, pxftTGA = 11, pxftPXM = 12, pxftJP2 = 13,
    pxftJ2K = 14, pxftAVI = 15, pxftWBMP = 16, pxftPS = 17, pxftPDF = 18, pxftDCX = 19,
    pxftRAWCAMERA = 20, pxftRAW = 21, pxftWMV = 22, pxftMPEG = 23, pxftPSD = 24, pxftPXV = 25,
    pxftLYR = 26, pxftALL = 27, pxftDICOM = 28, pxftHDP = 29, pxftSVG = 31, pxftDDS = 32,
    pxftHEIF = 33, pxftWEBP = 34, pxftWIC = 99, pxftARCHIVE = 8292,
};

// Reads an image (stream, bitmap, parameters, preview flag, progress).
using TPXReadFunction = std::function<void(TStream&, TPXBitmap&, TIOParams&, bool, TProgressRecord&)>;
// Writes an image (stream, bitmap, parameters, progress).
using TPXWriteFunction = std::function<void(TStream&, TPXBitmap&, TIOParams&, TProgressRecord&)>;
// Content test of a plug-in (stream at the start of the data, the entry's file type).
using TPXTryFunction = std::function<bool(TStream&, int32_t)>;
// Number of images in the stream.
using TPXImageCountFunction = std::function<int32_t(TStream&)>;

// One registry entry.
struct TPXFileFormatInfo {
    int32_t FileType = 0;
    std::string FullName;
    std::string Extensions;        // "TIF;TIFF", upper case, no dots; empty for none
    bool InternalFormat = false;   // loaded and saved through the I/O component's own dispatch
    TPXReadFunction ReadFunction;  // for internal formats a no-op, present exactly when readable
    TPXWriteFunction WriteFunction;
    TPXTryFunction TryFunction;    // internal formats: always False (their tests are built in)
    TPXImageCountFunction ImageCountFunction;
};

// Which formats a file dialog lists.
enum TPXShowFormats : uint8_t {
    pxsfImagesAndVideos = 0,
    pxsfImagesOnly = 1,
    pxsfVideosOnly = 2,
    pxsfAllOnly = 3,
    pxsfLayerFormatsOnly = 4,
    pxsfLayerFormatsPriority = 5,
    pxsfMultiImagesAndVideos = 6,
    pxsfMultiImagesOnly = 7,
};

// (Re)builds the registry: the built-in formats in their fixed order, with abilities taken from
// the handler table as it stands now, followed by the plug-ins registered so far. Called on first
// use; calling it again (tests that install handlers) invalidates entries returned earlier.
void RegisterBuiltInFormats();
// Appends a plug-in entry (InternalFormat is forced False). An entry that can neither read nor
// write is ignored, like every such registration.
void RegisterFileFormat(const TPXFileFormatInfo& entry);
// Removes the plug-in entries (tests).
void UnregisterPlugInFormats();

// First entry with the id; null for 0 or an id not registered. For 99 the extensions are first
// rebuilt from the WICFileTypes setting.
const TPXFileFormatInfo* FindFormatById(int32_t fileType);
// First entry listing the extension (with or without its dot, any case); null when none.
const TPXFileFormatInfo* FindFormatByExtension(const std::string& extension);
// Number of extensions of the entry with the id, and one of them (index 0 is the first; empty out
// of range).
int32_t ExtensionCount(int32_t fileType);
std::string ExtensionByIndex(int32_t fileType, int32_t index);
// The entry's first extension in lower case ("" when none).
std::string FirstExtension(const TPXFileFormatInfo* entry);

// The id that a file name's extension stands for, by the fixed extension lists; 0 for none.
int32_t FileTypeFromExtension(const std::string& fileName, bool includeVideo = false, bool useRegistry = false);

// The format of the data at the stream's current position, by content; 0 when nothing matches.
// Reads only what the tests need (never the whole stream), never past its end, and leaves the
// position where it was. A stream that fails while being read gives 0.
int32_t FindStreamFormat(TStream& stream);

// The format of a file. mode 0: content only; 1: content and extension must agree; 2: the
// extension decides when the content is not recognised. 0 for an empty name, a folder or a name
// that does not exist.
int32_t FindFileFormat(const std::string& fileName, int32_t mode = 0);

// Whether a file with this name's extension can be read. Video extensions give videoDefault.
bool CanReadExtension(const std::string& fileName, bool videoDefault = false);

// The filter string of the file dialogs ("Name (*.a;*.b)|*.a;*.b|..."). defaultFileType selects a
// default entry (-1 for none); extendedFilters are extra description|patterns pairs.
std::string BuildDialogFilter(bool forSaving, TPXShowFormats showFormats, int32_t defaultFileType = -1,
                              bool designTime = false, const std::string& extendedFilters = std::string());

// A copy of every entry, in registration order (built-in formats first, then plug-ins).
std::vector<TPXFileFormatInfo> PXRegisteredFormats();

// Display name of a format id even when this build cannot read or write it ("Windows Icon" for 6),
// so that messages can say what a file is; "" for an id nobody knows.
std::string PXFileTypeName(int32_t fileType);

// Installs the registry's lookups into the link through which the I/O parameters and the I/O
// component reach it (pxregistrylink.h). Returns true so that it can initialise a static.
bool PXInstallRegistryLink();

/*
 * Keeps the registry of file formats and answers format questions from extensions and from
 * content. Built-in entries come from the BuiltIns table and are kept only when they can read or
 * write; plug-in entries are appended by RegisterFileFormat. Every lookup searches built-ins
 * before plug-ins, under one mutex. FindStreamFormat runs the built-in content tests over a
 * TPXDetectStream window and then the plug-ins' try functions, and FindFileFormat combines that
 * result with the extension according to a mode. BuildDialogFilter builds open and save filter
 * strings from the same entries, and PXInstallRegistryLink exposes these functions through a link.
 */
#include "io/pxformatreg.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "common/pxsettings.h"
#include "io/pxformatio.h"
#include "io/pxmessages.h"
#include "io/pxregistrylink.h"
#include "io/pxdetect.h"
#include "platform/pxstreams.h"

namespace {

// How a built-in format gets its abilities.
enum TBuiltInKind : uint8_t {
    bkHandlers,  // implemented by a format unit of this library: as its handlers say
    bkAlways,    // handled by the I/O component itself (raw bitmap)
    bkNever,     // not implemented here: detected by content, never read or written
};

// CanRead and CanWrite are upper bounds; Kind and the installed handlers narrow them in
// BuildBuiltIns.
struct TBuiltIn {
    int32_t Id;
    const char* Name;
    const char* Extensions;
    bool CanRead, CanWrite;  // what the format allows at all
    TBuiltInKind Kind;
};

// The built-in formats in registration order. Lookups return the first match, so this order also
// decides which entry an extension shared by two formats selects.
constexpr TBuiltIn BuiltIns[] = {
    {pxftTIFF, "TIFF Image", "TIF;TIFF;FAX;G3F;G3N", true, true, bkHandlers},
    {pxftGIF, "GIF Image", "GIF", true, true, bkHandlers},
    {pxftJPEG, "JPEG Image", "JPEG;JPG;JPE;JIF;JFIF", true, true, bkHandlers},
    {pxftPCX, "PaintBrush", "PCX", true, true, bkHandlers},
    {pxftBMP, "Windows Bitmap", "BMP;DIB;RLE", true, true, bkHandlers},
    {pxftRAW, "Raw Bitmap", "", true, true, bkAlways},
    {pxftICO, "Windows Icon", "ICO", true, true, bkNever},
    {pxftCUR, "Windows Cursor", "CUR", true, false, bkNever},
    {pxftPNG, "Portable Network Graphics", "PNG", true, true, bkHandlers},
    {pxftDICOM, "DICOM Medical Image", "DICOM;DCM;DIC;V2", true, true, bkNever},
    {pxftWMF, "Windows Metafile", "WMF", true, false, bkNever},
    {pxftEMF, "Enhanced Metafile", "EMF", true, false, bkNever},
    {pxftTGA, "Targa Image", "TARGA;TGA;VDA;ICB;VST", true, true, bkHandlers},
    {pxftPXM, "Portable Pixmap", "PXM;PBM;PGM;PPM", true, true, bkHandlers},
    {pxftWBMP, "Wireless Bitmap", "WBMP", true, true, bkNever},
    {pxftJP2, "JPEG2000", "JP2", true, true, bkNever},
    {pxftJ2K, "JPEG2000 Code Stream", "J2K;JPC;J2C", true, true, bkNever},
    {pxftPS, "PostScript", "PS;EPS", false, true, bkNever},
    {pxftPDF, "Adobe PDF", "PDF;PDFA;EPDF", true, true, bkNever},
    {pxftDCX, "Multipage PCX", "DCX", true, true, bkHandlers},
    {pxftRAWCAMERA, "Camera Raw Image",
     "CRW;CR2;CR3;DNG;NEF;RAW;RAF;X3F;ORF;SRF;MRW;DCR;BAY;PEF;SR2;ARW;KDC;MEF;3FR;K25;ERF;CAM;CS1;DC2;DCS;FFF;MDC;"
     "MOS;NRW;PTX;PXN;RDC;RW2;RWL;IIQ;SRW",
     true, false, bkNever},
    {pxftPSD, "Photoshop PSD", "PSD;PSB", true, true, bkNever},
    {pxftPXV, "Vector Objects File", "PXV", true, true, bkNever},
    {pxftALL, "Vector Advanced File", "ALL", true, true, bkNever},
    {pxftLYR, "Rastrum Layers", "RSN;RASTRUM;LYR", true, true, bkNever},
    {pxftSVG, "Scalable Vector Graphics", "SVG", false, true, bkNever},
    // Formats of the platform's imaging codecs, which this platform does not have.
    {pxftHDP, "Microsoft HD Photo", "HDP;WDP;JXR", true, true, bkNever},
    {pxftDDS, "DirectDraw Surface", "DDS", true, true, bkNever},
    {pxftHEIF, "High Efficiency Image File", "HEIC;HEIF;HEICS;AVCS;HEIFS;AVIF;AVIFS", true, false, bkNever},
    {pxftWEBP, "WebP", "WEBP", true, false, bkNever},
    {pxftWIC, "Other Windows Images", "", true, false, bkNever},
};

// Neither a PDF engine, an archive library nor video support exists in this build.
constexpr bool PDFEngineAvailable = false;
// Being false keeps pxftPXV and pxftALL out of save filters.
constexpr bool VectorObjectsInUse = false;

// Owns every entry. builtIns is rebuilt from the table, while plugIns persists until
// UnregisterPlugInFormats. The callers shown take mutex before using the members.
struct TRegistry {
    std::mutex mutex;
    std::vector<std::unique_ptr<TPXFileFormatInfo>> builtIns;
    std::vector<std::unique_ptr<TPXFileFormatInfo>> plugIns;

    // Built-ins come first, so a plug-in sharing an id or extension with a kept built-in entry is
    // never returned.
    template <typename F> const TPXFileFormatInfo* FirstWhere(F pred)
    {
        for (const auto& e : builtIns)
            if (pred(*e))
                return e.get();
        for (const auto& e : plugIns)
            if (pred(*e))
                return e.get();
        return nullptr;
    }
    template <typename F> void ForEach(F fn)
    {
        for (const auto& e : builtIns)
            fn(*e);
        for (const auto& e : plugIns)
            fn(*e);
    }
    TRegistry() { BuildBuiltIns(); }
    void BuildBuiltIns();
};

bool CanDoAnything(const TPXFileFormatInfo& e) { return e.ReadFunction || e.WriteFunction; }

// bkNever entries get neither function, and bkHandlers entries without Load or Save get none
// either, so CanDoAnything drops them. They are then absent from every registry lookup and visible
// only through BuiltInById. Example: pxftICO is detected by content but never registered.
void TRegistry::BuildBuiltIns()
{
    builtIns.clear();
    for (const auto& b : BuiltIns) {
        bool canRead = false, canWrite = false;
        if (b.Kind == bkAlways) {
            canRead = b.CanRead;
            canWrite = b.CanWrite;
        } else if (b.Kind == bkHandlers) {
            // Handlers installed after this runs are seen only once RegisterBuiltInFormats
            // rebuilds the list.
            if (const auto* h = PXGetFormatHandlers(b.Id)) {
                canRead = b.CanRead && h->Load;
                canWrite = b.CanWrite && h->Save;
            }
        }
        auto e = std::make_unique<TPXFileFormatInfo>();
        e->FileType = b.Id;
        e->FullName = b.Name;
        e->Extensions = b.Extensions;
        e->InternalFormat = true;
        // The I/O component dispatches internal formats itself: these routines only say what the
        // format can do.
        if (canRead)
            e->ReadFunction = [](TStream&, TPXBitmap&, TIOParams&, bool, TProgressRecord&) {};
        if (canWrite)
            e->WriteFunction = [](TStream&, TPXBitmap&, TIOParams&, TProgressRecord&) {};
        // Always answers no: built-in detection happens in PXDetectBuiltInFormat, and
        // FindStreamFormat collects try functions from plug-ins only.
        e->TryFunction = [](TStream&, int32_t) { return false; };
        if (CanDoAnything(*e))
            builtIns.push_back(std::move(e));
    }
}

TRegistry& Registry()
{
    static TRegistry registry;  // built on first use, freed with every entry when the process ends
    return registry;
}

// The cast to unsigned char is needed because tolower and toupper are undefined for negative char
// values.
std::string Lower(std::string s)
{
    for (auto& c : s)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string Upper(std::string s)
{
    for (auto& c : s)
        c = char(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// Empty input gives no parts; otherwise every separator splits, so "A;;B" gives A, an empty part
// and B, and a trailing separator yields an empty last part.
std::vector<std::string> Split(const std::string& s, char sep)
{
    std::vector<std::string> parts;
    if (s.empty())
        return parts;
    size_t from = 0;
    for (;;) {
        const size_t at = s.find(sep, from);
        parts.push_back(s.substr(from, at == std::string::npos ? std::string::npos : at - from));
        if (at == std::string::npos)
            break;
        from = at + 1;
    }
    return parts;
}

std::string Trim(const std::string& s)
{
    size_t a = 0, b = s.size();
    while (a < b && std::isspace(static_cast<unsigned char>(s[a])))
        ++a;
    while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1])))
        --b;
    return s.substr(a, b - a);
}

// The extension of a file name, lower case, without its dot.
std::string ExtensionOf(const std::string& fileName)
{
    std::string ext = PXExtractFileExt(fileName);
    if (!ext.empty() && ext[0] == '.')
        ext.erase(0, 1);
    return Lower(ext);
}

// Whether a pattern list ("*.JPG;*.JPEG") names the extension; "*.*" names every extension.
bool ListMatches(const std::string& list, const std::string& lowerExt)
{
    // Patterns are trimmed and lowered, so " *.JPG" matches jpg. An empty extension matches
    // nothing, not even "*.*".
    if (lowerExt.empty())
        return false;
    const std::string want = "*." + lowerExt;
    for (const auto& p : Split(list, ';')) {
        const std::string pattern = Lower(Trim(p));
        if (pattern == "*.*" || pattern == want)
            return true;
    }
    return false;
}

// Searches the table, not the registry, so it also finds entries that BuildBuiltIns dropped.
const TBuiltIn* BuiltInById(int32_t id)
{
    for (const auto& b : BuiltIns)
        if (b.Id == id)
            return &b;
    return nullptr;
}

// Joins at most count parts: count 2 over *.jpg, *.jpeg and *.jpe gives "*.jpg;*.jpeg".
std::string Join(const std::vector<std::string>& parts, size_t count)
{
    std::string s;
    for (size_t i = 0; i < parts.size() && i < count; ++i) {
        if (i)
            s += ';';
        s += parts[i];
    }
    return s;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
void RegisterBuiltInFormats()
{
    auto& r = Registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.BuildBuiltIns();
}

// Copies the entry, marks it external and upper-cases its extensions. An entry with neither
// function is ignored. Duplicates are appended, and the earlier one wins lookups.
void RegisterFileFormat(const TPXFileFormatInfo& entry)
{
    auto e = std::make_unique<TPXFileFormatInfo>(entry);
    e->InternalFormat = false;
    e->Extensions = Upper(e->Extensions);
    if (!CanDoAnything(*e))
        return;
    auto& r = Registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.plugIns.push_back(std::move(e));
}

void UnregisterPlugInFormats()
{
    auto& r = Registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.plugIns.clear();
}

// Returns a pointer into the registry; id 0 never matches.
const TPXFileFormatInfo* FindFormatById(int32_t fileType)
{
    if (fileType == 0)
        return nullptr;
    auto& r = Registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto* e = const_cast<TPXFileFormatInfo*>(r.FirstWhere([&](const TPXFileFormatInfo& f) { return f.FileType == fileType; }));
    if (e && fileType == pxftWIC) {
        // The platform-codec catch-all takes its extensions from the setting at each lookup.
        std::string exts;
        // Example: a setting of "*.abc;*.xyz" becomes "ABC;XYZ".
        for (char c : PXGlobalSettings().WICFileTypes)
            if (c != '*' && c != '.')
                exts += char(std::toupper(static_cast<unsigned char>(c)));
        e->Extensions = exts;
    }
    return e;
}

// Case and a leading dot are ignored. An extension named in the platform-codec setting goes to the
// pxftWIC entry, which can be absent and give nullptr even when another entry lists that
// extension.
const TPXFileFormatInfo* FindFormatByExtension(const std::string& extension)
{
    std::string ext = Lower(extension);
    if (!ext.empty() && ext[0] == '.')
        ext.erase(0, 1);
    if (ext.empty())
        return nullptr;
    // The appended ';' lets the last pattern match too: with setting "*.abc;*.xyz" and ext "xyz",
    // ".xyz;" is found in "*.abc;*.xyz;".
    const std::string wic = Lower(PXGlobalSettings().WICFileTypes) + ";";
    if (wic.find("." + ext + ";") != std::string::npos)
        return FindFormatById(pxftWIC);
    auto& r = Registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    return r.FirstWhere([&](const TPXFileFormatInfo& f) {
        for (const auto& x : Split(f.Extensions, ';'))
            if (Lower(x) == ext)
                return true;
        return false;
    });
}

// An entry with empty Extensions, such as Raw Bitmap, counts 0 because Split returns no parts.
int32_t ExtensionCount(int32_t fileType)
{
    const auto* e = FindFormatById(fileType);
    return e ? int32_t(Split(e->Extensions, ';').size()) : 0;
}

std::string ExtensionByIndex(int32_t fileType, int32_t index)
{
    const auto* e = FindFormatById(fileType);
    if (!e || index < 0)
        return std::string();
    const auto parts = Split(e->Extensions, ';');
    return size_t(index) < parts.size() ? parts[size_t(index)] : std::string();
}

std::string FirstExtension(const TPXFileFormatInfo* entry)
{
    if (!entry)
        return std::string();
    const auto parts = Split(entry->Extensions, ';');
    return parts.empty() ? std::string() : Lower(parts[0]);
}

// Checks run in order: the platform-codec setting, the fixed lists, the camera-raw extensions from
// the BuiltIns table, avi when includeVideo, and the registry last when useRegistry. The fixed
// lists answer without checking that the format is registered.
int32_t FileTypeFromExtension(const std::string& fileName, bool includeVideo, bool useRegistry)
{
    const std::string ext = ExtensionOf(fileName);
    if (ext.empty())
        return 0;
    // An id that only a plug-in may provide when the built-in entry is absent.
    auto plugInOr = [&](int32_t id) {
        // An external entry for the extension replaces the id only when no entry exists for that
        // id; otherwise, or when none is found, the id itself is returned.
        if (!FindFormatById(id))
            if (const auto* e = FindFormatByExtension(ext); e && !e->InternalFormat)
                return e->FileType;
        return id;
    };
    struct TList {
        const char* Patterns;
        int32_t Id;
    };
    static constexpr TList Lists[] = {
        {"*.JPEG;*.JPG;*.JPE;*.JIF;*.JFIF", pxftJPEG},
        {"*.JP2", pxftJP2},
        {"*.J2K;*.JPC;*.J2C", pxftJ2K},
        {"*.PCX", pxftPCX},
        {"*.DCX", pxftDCX},
        {"*.GIF", pxftGIF},
        {"*.TIFF;*.TIF;*.FAX;*.G3F;*.G3N", pxftTIFF},
        {"*.PNG", pxftPNG},
        {"*.BMP;*.DIB;*.RLE", pxftBMP},
        {"*.TARGA;*.TGA;*.VDA;*.ICB;*.VST", pxftTGA},
        {"*.PXM;*.PBM;*.PGM;*.PPM", pxftPXM},
        {"*.ICO", pxftICO},
        {"*.WBMP", pxftWBMP},
        {"*.PS;*.EPS", pxftPS},
        {"*.PDF;*.PDFA;*.EPDF", pxftPDF},  // no PDF engine here: the plain PDF id
        {"*.PSD;*.PSB", pxftPSD},
        {"*.HDP;*.WDP;*.JXR", pxftHDP},
        {"*.DDS", pxftDDS},
        {"*.HEIC;*.HEIF;*.HEICS;*.AVCS;*.HEIFS;*.AVIF;*.AVIFS", pxftHEIF},
        {"*.7Z;*.TAR;*.ZIP;*.ZIPX;*.BZIP2;*.BZ2;*.GZIP;*.CAB;*.RAR;*.EPUB;*.ISO;*.CHM;*.LZH", pxftARCHIVE},
        {"*.WEBP", pxftWEBP},
        {"*.DICOM;*.DCM;*.DIC;*.V2", pxftDICOM},
        {"*.ALL", pxftALL},
        {"*.RSN;*.RASTRUM;*.LYR", pxftLYR},
        {"*.CUR", pxftCUR},
        {"*.EMF", pxftEMF},
        {"*.WMF", pxftWMF},
        {"*.PXV", pxftPXV},
        {"*.SVG", pxftSVG},
    };
    if (ListMatches(PXGlobalSettings().WICFileTypes, ext))
        return pxftWIC;
    for (const auto& l : Lists)
        if (ListMatches(l.Patterns, ext))
            return l.Id == pxftHEIF || l.Id == pxftWEBP ? plugInOr(l.Id) : l.Id;
    std::string cameraRaw;
    // Turns "CRW;CR2;..." into "*.CRW;*.CR2;..." for ListMatches.
    for (const auto& x : Split(BuiltInById(pxftRAWCAMERA)->Extensions, ';'))
        cameraRaw += "*." + x + ";";
    if (ListMatches(cameraRaw, ext))
        return pxftRAWCAMERA;
    if (includeVideo && ext == "avi")
        return pxftAVI;
    if (useRegistry)
        if (const auto* e = FindFormatByExtension(ext))
            return e->FileType;
    return 0;
}

// ---------------------------------------------------------------------------------------------
int32_t FindStreamFormat(TStream& stream)
{
    int64_t start = 0;
    try {
        start = stream.Position();
    } catch (...) {
        return 0;
    }
    int32_t result = 0;
    try {
        const int64_t size = stream.Size();
        // The window runs from start to the end; a start at or past the size gives an empty
        // window, where every test fails.
        TPXDetectStream view(stream, start, size > start ? size - start : 0);
        result = PXDetectBuiltInFormat(view);
        if (result == 0) {
            // Plug-in content tests, in registration order, each from the start of the data.
            std::vector<std::pair<TPXTryFunction, int32_t>> tests;
            {
                // The try functions are copied under the lock and called after it is released, so
                // a test may query the registry without blocking on this non-recursive mutex.
                auto& r = Registry();
                std::lock_guard<std::mutex> lock(r.mutex);
                for (const auto& e : r.plugIns)
                    if (e->TryFunction)
                        tests.emplace_back(e->TryFunction, e->FileType);
            }
            for (const auto& [test, id] : tests) {
                // Each test starts at start, and the stream is put back after it, so one test's
                // reads cannot shift the next.
                stream.Seek(start, soBeginning);
                const bool yes = test(stream, id);
                stream.Seek(start, soBeginning);
                if (yes) {
                    result = id;
                    break;
                }
            }
        }
    } catch (...) {
        result = 0;
    }
    try {
        stream.Seek(start, soBeginning);
    } catch (...) {
    }
    return result;
}

// Mode 0 trusts content alone, mode 1 requires content and extension to agree, and mode 2 falls
// back to the extension when content gives 0. A path that is not a regular file gives 0, and a
// stream that fails to open counts as content 0.
int32_t FindFileFormat(const std::string& fileName, int32_t mode)
{
    if (fileName.empty())
        return 0;
    std::error_code ec;
    if (!std::filesystem::is_regular_file(std::filesystem::path(fileName), ec))
        return 0;
    int32_t content = 0;
    try {
        TPXWideFileStream stream(fileName, fmOpenRead);
        content = FindStreamFormat(stream);
    } catch (...) {
        content = 0;
    }
    const std::string ext = ExtensionOf(fileName);
    const TPXFileFormatInfo* entry = FindFormatByExtension(ext);
    // A camera-raw extension turns TIFF content into camera raw in every mode, and platform-codec
    // content only when mode is not 0.
    if (entry && entry->FileType == pxftRAWCAMERA) {
        if (content == pxftTIFF || (content == pxftWIC && mode != 0))
            return pxftRAWCAMERA;
    }
    // An external entry for the extension wins over the content result.
    if (entry && !entry->InternalFormat)
        return entry->FileType;
    if (mode == 1) {
        // Example: a.png detected as PNG stays PNG and detected as JPEG gives 0; with no entry for
        // the extension, only AVI content in an .avi file survives.
        if (entry) {
            // Icons and cursors are easily confused: the extension says which one it is.
            if (content == pxftICO || content == pxftCUR)
                content = entry->FileType;
            else if (content != entry->FileType)
                content = 0;
        } else if (!(content == pxftAVI && ext == "avi")) {
            content = 0;
        }
    } else if (mode == 2) {
        if (content == 0 && entry)
            content = entry->FileType;
    }
    return content;
}

// Video extensions return videoDefault and PDF extensions the engine flag, with no lookup.
// Otherwise the entry must have a ReadFunction; for svg, the entry with id 8214 is tried before
// the extension lookup.
bool CanReadExtension(const std::string& fileName, bool videoDefault)
{
    const std::string ext = ExtensionOf(fileName);
    if (ListMatches("*.AVI;*.MPEG;*.MPG;*.MP4;*.MKV;*.WMV", ext))
        return videoDefault;
    if (ListMatches("*.PDF;*.PDFA;*.EPDF", ext))
        return PDFEngineAvailable;
    const TPXFileFormatInfo* entry = nullptr;
    if (ext == "svg")
        entry = FindFormatById(8214);
    if (!entry)
        entry = FindFormatByExtension(ext);
    return entry && entry->ReadFunction;
}

// ---------------------------------------------------------------------------------------------
std::string BuildDialogFilter(bool forSaving, TPXShowFormats showFormats, int32_t defaultFileType, bool designTime,
                              const std::string& extendedFilters)
{
    // Produces '|'-separated description|patterns pairs, each format once: layer formats in the
    // layer modes, then a fixed id list in the image modes, then every registry entry. Saving
    // returns the default entry alone when it was offered; opening puts a combined entry and an
    // all-files entry first.
    const int sf = int(showFormats);
    const bool multiOnly = sf == pxsfMultiImagesAndVideos || sf == pxsfMultiImagesOnly;
    static const std::set<int32_t> MultiSave = {1, 2, 6, 15, 17, 18, 19, 28, 9222};
    static const std::set<int32_t> MultiOpen = {1, 2, 6, 15, 19, 22, 23, 28, 32, 33, 34, 99, 18, 8196, 9222, 8292};

    std::string filter, defaultEntry;
    std::vector<std::string> allPatterns, firstPatterns;
    std::set<int32_t> added;
    if (forSaving && !VectorObjectsInUse) {
        added.insert(pxftPXV);
        added.insert(pxftALL);
    }

    auto addEntry = [&](const TPXFileFormatInfo* e) {
        // Skipping entries without extensions also guarantees that patterns[0] exists below.
        if (!e || e->Extensions.empty() || added.count(e->FileType))
            return;
        const int32_t id = e->FileType;
        if (forSaving) {
            if (!e->WriteFunction || (multiOnly && !MultiSave.count(id)))
                return;
        } else {
            // All three ids count as PDF, offered for opening only with a PDF engine, which this
            // build lacks.
            const bool isPDF = id == pxftPDF || id == 8196 || id == 9222;
            if (isPDF ? !PDFEngineAvailable : !e->ReadFunction)
                return;
            // SVG is never offered for opening.
            if (id == pxftSVG || (multiOnly && !MultiOpen.count(id)))
                return;
        }
        std::vector<std::string> patterns;
        for (const auto& x : Split(e->Extensions, ';'))
            patterns.push_back("*." + Lower(x));
        // At design time only the first two patterns of each format enter the combined list.
        for (size_t i = 0; i < patterns.size(); ++i)
            if (!designTime || i < 2)
                allPatterns.push_back(patterns[i]);
        firstPatterns.push_back(patterns[0]);
        // shown limits the patterns in the visible description, while the filter part keeps all of
        // them. Example: TIFF gives "TIFF Image
        // (*.tif;*.tiff;*.fax)|*.tif;*.tiff;*.fax;*.g3f;*.g3n".
        size_t shown = patterns.size();
        switch (id) {
        case pxftTIFF: case pxftHEIF: shown = 3; break;
        case pxftJPEG: case pxftTGA: case pxftLYR: case pxftDICOM: case pxftHDP: shown = 2; break;
        case pxftBMP: shown = 1; break;
        case pxftRAWCAMERA: shown = 7; break;
        default: break;
        }
        const std::string text = e->FullName + " (" + Join(patterns, shown) + ")|" + Join(patterns, patterns.size());
        filter += "|" + text;
        if (id == defaultFileType)
            defaultEntry = text;
        added.insert(id);
    };

    if (sf == pxsfLayerFormatsOnly || sf == pxsfLayerFormatsPriority)
        for (int32_t id : {pxftLYR, pxftPSD, pxftSVG, pxftPDF})
            addEntry(FindFormatById(id));
    if (sf == pxsfImagesAndVideos || sf == pxsfImagesOnly || sf == pxsfAllOnly || sf == pxsfLayerFormatsPriority)
        for (int32_t id : {3, 8, 5, 1, 2, 28, 20, 26, 24, 31, 18, 17, 13, 14, 33, 34, 29, 9, 10, 6, 7})
            addEntry(FindFormatById(id));
    if (sf != pxsfVideosOnly && sf != pxsfLayerFormatsOnly) {
        std::vector<const TPXFileFormatInfo*> entries;
        {
            auto& r = Registry();
            std::lock_guard<std::mutex> lock(r.mutex);
            r.ForEach([&](const TPXFileFormatInfo& f) { entries.push_back(&f); });
        }
        for (const auto* e : entries)
            addEntry(e);
    }
    // Video entries are offered only by builds that can read or write video; this one cannot,
    // so the dialogs never offer them.

    if (!extendedFilters.empty()) {
        filter += "|" + extendedFilters;
        if (!defaultEntry.empty())
            defaultEntry += "|" + extendedFilters;
        // Extended filters are description|patterns pairs, so the odd-index parts hold the
        // patterns that join the combined list.
        const auto parts = Split(extendedFilters, '|');
        for (size_t i = 1; i < parts.size(); i += 2)
            for (const auto& p : Split(parts[i], ';'))
                if (!p.empty())
                    allPatterns.push_back(p);
    }

    if (forSaving)
        return !defaultEntry.empty() ? defaultEntry : (filter.empty() ? filter : filter.substr(1));

    const std::string all = Join(allPatterns, allPatterns.size());
    std::string combined;
    if (sf != pxsfAllOnly && !all.empty()) {
        if (sf == pxsfVideosOnly)
            combined = PXMessage(pxmsgAllVideoFiles) + " (" + all + ")|" + all + "|";
        else
            combined = PXMessage(pxmsgAllImageFiles) + " (" + Join(firstPatterns, 5) + "...)|" + all + "|";
    }
    const std::string allFiles = PXMessage(pxmsgAllFiles) + " (*.*)|*.*";
    // A default entry comes first, before the combined and all-files entries, and the full list is
    // left out.
    if (!defaultEntry.empty())
        return defaultEntry + "|" + combined + allFiles;
    return combined + allFiles + filter;
}

// Returns copies made under the lock, so callers hold no pointer into the registry.
std::vector<TPXFileFormatInfo> PXRegisteredFormats()
{
    auto& r = Registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    std::vector<TPXFileFormatInfo> all;
    r.ForEach([&](const TPXFileFormatInfo& e) { all.push_back(e); });
    return all;
}

std::string PXFileTypeName(int32_t fileType)
{
    // BuiltInById reads the table, so names exist also for formats that the registry dropped. The
    // video and archive ids have fixed names, and any other id gives an empty string.
    if (const auto* b = BuiltInById(fileType))
        return b->Name;
    switch (fileType) {
    case pxftAVI: return "AVI Video";
    case pxftWMV: return "Windows Media Video";
    case pxftMPEG: return "MPEG Video";
    case pxftARCHIVE: return "Zip Archive";
    default: return std::string();
    }
}

// Fills the link with lambdas that forward to this file's functions. PluginReader and PluginWriter
// return an empty function for internal entries, because the I/O component dispatches those
// itself.
bool PXInstallRegistryLink()
{
    TPXRegistryLink link;
    link.FindFileFormat = [](const std::string& fileName, int32_t mode) { return FindFileFormat(fileName, mode); };
    link.FindStreamFormat = [](TStream& stream) { return FindStreamFormat(stream); };
    link.FileTypeFromExtension = [](const std::string& fileName, bool includeVideo, bool useRegistry) {
        return FileTypeFromExtension(fileName, includeVideo, useRegistry);
    };
    link.IsRegistered = [](int32_t fileType) { return FindFormatById(fileType) != nullptr; };
    link.IsInternal = [](int32_t fileType) {
        const auto* e = FindFormatById(fileType);
        return e && e->InternalFormat;
    };
    link.FormatNames = [](int32_t fileType, std::string& fullName, std::string& firstExtension) {
        const auto* e = FindFormatById(fileType);
        if (!e)
            return false;
        fullName = e->FullName;
        firstExtension = Upper(FirstExtension(e));
        return true;
    };
    link.PluginReader = [](int32_t fileType) -> TPXPluginReadFn {
        const auto* e = FindFormatById(fileType);
        return e && !e->InternalFormat ? e->ReadFunction : TPXPluginReadFn();
    };
    link.PluginWriter = [](int32_t fileType) -> TPXPluginWriteFn {
        const auto* e = FindFormatById(fileType);
        return e && !e->InternalFormat ? e->WriteFunction : TPXPluginWriteFn();
    };
    PXSetRegistryLink(link);
    return true;
}

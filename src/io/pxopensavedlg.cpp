/*
 * Drives the open and save image dialogs without a toolkit. Filter strings are split into entries
 * and patterns, and the extension helpers map between entries and file extensions to choose the
 * first entry and to complete names typed without an extension. RunPlatformDialog prepares the
 * folder, entry and runner, calls the installed runner, and after a confirmed run records the
 * folder and entry in the TPXFileDialogMemory the dialog points to. The save dialog copies the
 * attached component's parameters and puts them back when the run fails or throws; otherwise it
 * works out the format from the final name. The preview helpers load a file with a private I/O
 * component and turn the result into a thumbnail and three text lines.
 */
#include "io/pxopensavedlg.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <mutex>

#include "bitmap/pxbitmap.h"
#include "common/pxsettings.h"
#include "io/pxioparams.h"
#include "io/pxmessages.h"
#include "io/rastrumio.h"
#include "platform/pxstreams.h"

namespace {

// Lowers ASCII letters only and calls no locale function, so bytes outside A to Z pass through
// unchanged.
char LowerChar(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

std::string Lower(std::string s)
{
    for (auto& c : s)
        c = LowerChar(c);
    return s;
}

// Keeps empty pieces, so n separators always give n+1 parts: "a||b" split on '|' gives "a", "",
// "b", and an empty string gives one empty part.
std::vector<std::string> Split(const std::string& s, char separator)
{
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        const size_t end = s.find(separator, start);
        parts.push_back(s.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return parts;
}

// Wildcard match, case ignored: "*" any run, "?" one character.
bool WildMatch(const char* name, const char* pattern)
{
    // Backtracking for stars: starPattern marks the pattern just after the last '*', and starName
    // marks the name position that star was tried from. On a mismatch the star takes one more name
    // character and matching resumes. Example: "ab.png" against "*.png". The star first matches
    // nothing, and '.' fails against 'a'. The star then takes 'a', and '.' fails against 'b'. It
    // takes 'b', and ".png" matches the rest.
    const char* starPattern = nullptr;
    const char* starName = nullptr;
    while (*name) {
        if (*pattern == '*') {
            starPattern = ++pattern;
            starName = name;
        } else if (*pattern == '?' || (*pattern && LowerChar(*pattern) == LowerChar(*name))) {
            ++pattern;
            ++name;
        } else if (starPattern) {
            pattern = starPattern;
            name = ++starName;
        } else {
            return false;
        }
    }
    // Once the name is used up, any trailing stars match the empty remainder, so "a*" matches "a".
    while (*pattern == '*')
        ++pattern;
    return *pattern == '\0';
}

// Both forms match every name, including names without a dot, which WildMatch would reject for
// "*.*".
bool IsCatchAll(const std::string& pattern) { return pattern == "*" || pattern == "*.*"; }

// Only the last path component is matched, and both slash kinds split it, so "C:\dir\a.png" and
// "/dir/a.png" both match against "a.png".
std::string BaseName(const std::string& fileName)
{
    const size_t slash = fileName.find_last_of("/\\");
    return slash == std::string::npos ? fileName : fileName.substr(slash + 1);
}

// Function-local statics are constructed on first call, and C++ makes that construction
// thread-safe. This mutex guards every read and write of the default runner.
std::mutex& RunnerMutex()
{
    static std::mutex m;
    return m;
}
TPXFileDialogRunner& DefaultRunner()
{
    static TPXFileDialogRunner runner;
    return runner;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
std::vector<TPXFilterEntry> PXParseFilter(const std::string& filter)
{
    // Parts are taken in pairs, description then patterns. An odd trailing description gets an
    // empty pattern list, and a pair with both halves empty is dropped. Example:
    // "PNG|*.png|All|*.*|" splits into five parts and gives two entries; the fifth part forms an
    // empty pair that is skipped.
    std::vector<TPXFilterEntry> entries;
    if (filter.empty())
        return entries;
    const auto parts = Split(filter, '|');
    for (size_t i = 0; i < parts.size(); i += 2) {
        TPXFilterEntry e;
        e.Description = parts[i];
        if (i + 1 < parts.size())
            e.Patterns = parts[i + 1];
        if (e.Description.empty() && e.Patterns.empty())
            continue;
        entries.push_back(std::move(e));
    }
    return entries;
}

std::vector<std::string> PXSplitPatterns(const std::string& patterns)
{
    std::vector<std::string> out;
    for (auto& p : Split(patterns, ';')) {
        // Trims spaces only, not tabs. A piece made only of spaces, or an empty one, has no
        // non-space character and is dropped, so "*.png; *.jpg;" gives "*.png" and "*.jpg".
        const size_t b = p.find_first_not_of(' ');
        const size_t e = p.find_last_not_of(' ');
        if (b != std::string::npos)
            out.push_back(p.substr(b, e - b + 1));
    }
    return out;
}

bool PXMatchesPattern(const std::string& fileName, const std::string& pattern)
{
    if (IsCatchAll(pattern))
        return true;
    return WildMatch(BaseName(fileName).c_str(), pattern.c_str());
}

int32_t PXFilterIndexOfExtension(const std::vector<TPXFilterEntry>& entries, const std::string& extension)
{
    // The extension is lowered and its dot stripped, then turned into "*.ext" and compared whole
    // with each lowered pattern, so "PNG" or ".png" finds an entry listing "*.PNG". An entry whose
    // only pattern is "*.*" never equals such a pattern. The result i + 1 is 1-based so that 0 can
    // mean none.
    std::string ext = Lower(extension);
    if (!ext.empty() && ext[0] == '.')
        ext.erase(0, 1);
    if (ext.empty())
        return 0;
    const std::string wanted = "*." + ext;
    for (size_t i = 0; i < entries.size(); ++i)
        for (const auto& p : PXSplitPatterns(entries[i].Patterns))
            if (Lower(p) == wanted)
                return int32_t(i + 1);
    return 0;
}

std::string PXFilterEntryExtension(const TPXFilterEntry& entry)
{
    // Takes the text from the first '.' in the pattern list up to the next ';'. When there is no
    // ';', find gives npos and the length npos - dot runs to the end. Example: "*.png;*.apng"
    // gives ".png". "*.*" gives ".*", which is rejected for its wildcard, and a lone "." fails the
    // length check.
    const size_t dot = entry.Patterns.find('.');
    if (dot == std::string::npos)
        return std::string();
    std::string ext = entry.Patterns.substr(dot, entry.Patterns.find(';', dot) - dot);
    if (ext.size() < 2 || ext.find_first_of("*?") != std::string::npos)
        return std::string();
    return ext;
}

// ---------------------------------------------------------------------------------------------
TPXThumbnail PXMakeThumbnail(TPXBitmap& bitmap, int32_t maxWidth, int32_t maxHeight)
{
    TPXThumbnail t;
    // An empty bitmap or a non-positive box gives a 0 x 0 thumbnail with no pixels.
    if (bitmap.IsEmpty() || maxWidth <= 0 || maxHeight <= 0)
        return t;
    const int64_t w = bitmap.Width(), h = bitmap.Height();
    // Fit by the tighter side; never enlarge.
    if (w <= maxWidth && h <= maxHeight) {
        t.Width = int32_t(w);
        t.Height = int32_t(h);
    } else if (w * maxHeight >= h * maxWidth) {
        t.Width = maxWidth;
        t.Height = int32_t(std::max<int64_t>(1, h * maxWidth / w));
    } else {
        t.Height = maxHeight;
        t.Width = int32_t(std::max<int64_t>(1, w * maxHeight / h));
    }
    t.Pixels.resize(size_t(t.Width) * size_t(t.Height) * 3);
    uint8_t* out = t.Pixels.data();
    for (int32_t y = 0; y < t.Height; ++y) {
        // Nearest-neighbour sampling: each output pixel takes the source pixel at its proportional
        // position, rounded down. Because x < t.Width, sx = x*w/t.Width stays below w, and
        // likewise sy stays below h.
        const auto sy = int32_t(int64_t(y) * h / t.Height);
        for (int32_t x = 0; x < t.Width; ++x) {
            const auto sx = int32_t(int64_t(x) * w / t.Width);
            const TRGB c = bitmap.PixelColor(sx, sy);
            *out++ = c.b;
            *out++ = c.g;
            *out++ = c.r;
        }
    }
    return t;
}

// Negative counts print as "0 bytes", and counts below 1024 print exactly. Larger counts are
// divided by 1024 until they fall under 1024 or TB is reached, so huge counts show as thousands of
// TB. Example: 1536 gives "1.5 KB". 5000000 gives 4882.8, then 4.77, printed "4.8 MB".
std::string PXByteCountText(int64_t bytes)
{
    if (bytes < 0)
        bytes = 0;
    char buf[64];
    if (bytes < 1024) {
        std::snprintf(buf, sizeof buf, "%lld bytes", static_cast<long long>(bytes));
        return buf;
    }
    static const char* const units[] = {"KB", "MB", "GB", "TB"};
    double v = double(bytes) / 1024.0;
    size_t u = 0;
    while (v >= 1024.0 && u + 1 < std::size(units)) {
        v /= 1024.0;
        ++u;
    }
    std::snprintf(buf, sizeof buf, "%.1f %s", v, units[u]);
    return buf;
}

std::string PXPowerOfTwoText(int32_t n)
{
    // Decimal digits, least significant first, doubled n times: exact for any count of bits.
    std::vector<uint8_t> digits{1};
    for (int32_t i = 0; i < std::max(0, n); ++i) {
        // Each pass doubles every digit, adds the carry from the digit below, and appends a new
        // top digit when a carry is left. Example: n=4 runs 1, 2, 4, 8, then {6,1}, which prints
        // "16". A negative n runs no passes and gives "1".
        int carry = 0;
        for (auto& d : digits) {
            const int v = d * 2 + carry;
            d = uint8_t(v % 10);
            carry = v / 10;
        }
        if (carry)
            digits.push_back(uint8_t(carry));
    }
    std::string s;
    for (auto it = digits.rbegin(); it != digits.rend(); ++it)
        s += char('0' + *it);
    return s;
}

std::array<std::string, 3> PXPreviewInfoLines(const TIOParams& params, int64_t fileSize, bool hasAlpha)
{
    std::array<std::string, 3> lines;
    // FileType 0 means no format, so all three lines stay empty.
    if (params.FileType == 0)
        return lines;
    lines[0] = params.FormatDescription();

    // Alpha is taken off only for 2- or 4-sample pixels, so grey+alpha counts one colour sample
    // and RGBA counts three.
    const bool alpha = hasAlpha && (params.SamplesPerPixel == 2 || params.SamplesPerPixel == 4);
    const int32_t spp = params.SamplesPerPixel - (alpha ? 1 : 0), bps = params.BitsPerSample;
    std::string colours;
    // Example: 3 samples of 8 bits gives 2^24, "16777216 Colors". 16- and 32-bit RGB get names
    // instead of a 2^48 or 2^96 count. Other bit counts are clamped to 0..1024 before the decimal
    // expansion.
    if (spp == 3 && bps == 16)
        colours = "48 bit " + PXMessage(pxmsgColors);
    else if (spp == 3 && bps == 32)
        colours = "RGB HDR";
    else
        colours = PXPowerOfTwoText(std::clamp(spp * bps, 0, 1024)) + " " + PXMessage(pxmsgColors);
    if (alpha)
        colours += " + alpha";
    std::string size;
    if (params.StoredWidth > 0 && params.StoredHeight > 0)
        size = std::to_string(params.StoredWidth) + " x " + std::to_string(params.StoredHeight) + " " +
               PXMessage(pxmsgPixels);
    lines[1] = size.empty() ? colours : size + ", " + colours;
    if (params.ImageCount > 1)
        lines[1] += ", " + std::to_string(params.ImageCount) + " " + PXMessage(pxmsgFrames);

    // Memory estimate: b is 1 bit per pixel for bilevel images and 24 otherwise. The row width
    // plus 31 bits is divided by 32 in floating point, then multiplied by 4 bytes and by the
    // height. Example: 24-bit 10x10 gives (240+31)/32*4*10 = 338.75, shown as "338 bytes".
    const int32_t b = (spp == 1 && bps == 1) ? 1 : 24;
    const double memory = ((double(b) * params.StoredWidth + 31.0) / 32.0) * 4.0 * params.StoredHeight;
    lines[2] = PXByteCountText(fileSize) + " (" + PXMessage(pxmsgFile) + "), " +
               PXByteCountText(int64_t(std::trunc(std::max(0.0, memory)))) + " (" + PXMessage(pxmsgMem) + ")";
    return lines;
}

TPXPreviewResult PXLoadPreview(const std::string& fileName, int32_t thumbWidth, int32_t thumbHeight,
                               const std::function<bool()>& cancel)
{
    TPXPreviewResult result;
    std::error_code ec;
    // An empty name, a folder, a missing file or a filesystem error gives the empty result; the
    // error_code overloads report failure through ec instead of throwing.
    if (fileName.empty() || !std::filesystem::is_regular_file(fileName, ec))
        return result;
    // When file_size fails, ec is left set and the size is reported as 0 further down.
    const auto size = std::filesystem::file_size(fileName, ec);
    try {
        TRastrumIO io;
        // The abort flag belongs to the loading thread: set it from the progress routine, which
        // runs there.
        io.OnProgress = [&](void*, int32_t) {
            if (cancel && cancel())
                io.SetAborting(true);
        };
        TPXBitmap* bitmap = io.Bitmap();
        io.LoadFromFile(fileName);
        // A cancelled load gives the empty result even if an image was read.
        if (cancel && cancel())
            return result;
        // The parameters name the format the file claimed to be even when nothing could be read
        // from it: describe only what was read.
        if (!bitmap || bitmap->IsEmpty())
            return result;
        // ec still holds the outcome of file_size here, so a failed size query shows as 0 bytes.
        result.Lines = PXPreviewInfoLines(io.Params(), ec ? 0 : int64_t(size), bitmap->HasAlphaChannel());
        result.Thumbnail = PXMakeThumbnail(*bitmap, thumbWidth, thumbHeight);
        result.Loaded = true;
    } catch (...) {
        // A file the preview cannot read shows nothing; the dialog goes on.
        result = TPXPreviewResult{};
    }
    return result;
}

// ---------------------------------------------------------------------------------------------
int32_t TPXFileDialogMemory::FilterIndexFor(bool forSaving, const std::string& filter) const
{
    // Keyed by direction and the exact filter text, so open and save dialogs, and different filter
    // lists, keep separate choices.
    const auto it = filterIndexes_.find({forSaving, filter});
    return it == filterIndexes_.end() ? 0 : it->second;
}

void TPXFileDialogMemory::Remember(bool forSaving, const std::string& filter, int32_t filterIndex,
                                   const std::string& fileName)
{
    // A non-positive index leaves any earlier choice in place. A bare name without a parent folder
    // leaves LastFolder as it was.
    if (filterIndex > 0)
        filterIndexes_[{forSaving, filter}] = filterIndex;
    const std::filesystem::path folder = std::filesystem::path(fileName).parent_path();
    if (!folder.empty())
        LastFolder = folder.string();
}

void PXSetDefaultFileDialogRunner(TPXFileDialogRunner runner)
{
    std::lock_guard<std::mutex> lock(RunnerMutex());
    DefaultRunner() = std::move(runner);
}

TPXFileDialogRunner PXDefaultFileDialogRunner()
{
    // Returns a copy taken under the lock, so a dialog keeps the runner it took even if another
    // thread installs a new one meanwhile.
    std::lock_guard<std::mutex> lock(RunnerMutex());
    return DefaultRunner();
}

// ---------------------------------------------------------------------------------------------
TOpenRastrumDialog::TOpenRastrumDialog(TRastrumIO* owner)
{
    // Without an owner, Memory stays null and the empty Runner makes each run use the default
    // runner.
    if (owner) {
        Runner = owner->FileDialogRunner;
        Memory = &owner->DialogMemory;
    }
}

void TOpenRastrumDialog::SetFilter(const std::string& filter)
{
    filter_ = filter;
    // An empty filter turns automatic building back on and rebuilds at once; a non-empty filter is
    // kept verbatim.
    autoSetFilter_ = filter.empty();
    if (autoSetFilter_)
        RebuildFilter();
}

void TOpenRastrumDialog::SetAutoSetFilter(bool v)
{
    autoSetFilter_ = v;
    // This setter and the two below rebuild so that an automatic filter follows the new option.
    // RebuildFilter does nothing to a filter that was set by hand.
    RebuildFilter();
}

void TOpenRastrumDialog::SetAutoSetFilterFileType(int32_t v)
{
    autoSetFilterFileType_ = v;
    RebuildFilter();
}

void TOpenRastrumDialog::SetShowFormats(TPXShowFormats v)
{
    showFormats_ = v;
    RebuildFilter();
}

void TOpenRastrumDialog::SetAlwaysAnimate(bool v)
{
    alwaysAnimate_ = v;
    // Turning AlwaysAnimate on forces ShowAllFrames on; turning it off leaves ShowAllFrames as it
    // was.
    if (v)
        ShowAllFrames = true;
}

void TOpenRastrumDialog::RebuildFilter()
{
    if (autoSetFilter_)
        filter_ = BuildDialogFilter(ForSaving(), showFormats_, autoSetFilterFileType_, false, extendedFilters_);
}

int32_t TOpenRastrumDialog::ChooseFirstEntry(const std::string& knownExtension) const
{
    // Later sources override earlier ones. The preset name's extension comes first.
    // FilterDefault's first extension follows, applied only when no name is preset or the name's
    // type equals FilterDefault; otherwise knownExtension is used. Memory is consulted only when
    // nothing matched and the preset index is not positive. Any index outside 1..entry count
    // becomes 1. Example: preset index 0, name "a.xyz" not listed, no default, and 3 remembered
    // out of 5 entries: the result is 3.
    const auto entries = FilterEntries();
    int32_t index = filterIndex_;
    bool chosen = false;
    auto choose = [&](const std::string& extension) {
        if (const int32_t i = PXFilterIndexOfExtension(entries, extension); i > 0) {
            index = i;
            chosen = true;
        }
    };
    if (!fileName_.empty())
        choose(PXExtractFileExt(fileName_));
    if (FilterDefault > 0) {
        if (fileName_.empty() || FileTypeFromExtension(fileName_, false, true) == FilterDefault)
            if (const TPXFileFormatInfo* format = FindFormatById(FilterDefault))
                choose(FirstExtension(format));
    } else if (!knownExtension.empty()) {
        choose(knownExtension);
    }
    // Nothing asked for an entry: the one chosen last time with the same list.
    if (!chosen && index <= 0 && Memory)
        index = Memory->FilterIndexFor(ForSaving(), filter_);
    if (index <= 0 || index > int32_t(entries.size()))
        index = 1;
    return index;
}

bool TOpenRastrumDialog::RunPlatformDialog(const std::string& knownExtension)
{
    // Rebuilt before the entry is chosen so that the index refers to the list the runner will
    // show.
    if (autoSetFilter_)
        RebuildFilter();
    filterIndex_ = ChooseFirstEntry(knownExtension);
    // The dialog's own runner comes first, then the global default. With neither, the run returns
    // false before any callback fires.
    const TPXFileDialogRunner runner = Runner ? Runner : PXDefaultFileDialogRunner();
    if (!runner)
        return false;

    // Without a folder of its own the dialog opens where the last one was left.
    const std::string initialDir = InitialDir;
    // The remembered folder replaces InitialDir only for the run. The caller's value, even an
    // empty one, is restored afterwards on both the normal and the exception path.
    if (InitialDir.empty() && Memory)
        InitialDir = Memory->LastFolder;
    // The destroy callback runs after the runner in both paths. An exception from the runner is
    // rethrown after that cleanup.
    if (OnCreateCustomControls)
        OnCreateCustomControls(this);
    bool ok = false;
    try {
        ok = runner(*this);
    } catch (...) {
        InitialDir = initialDir;
        if (OnDestroyCustomControls)
            OnDestroyCustomControls(this);
        throw;
    }
    InitialDir = initialDir;
    if (OnDestroyCustomControls)
        OnDestroyCustomControls(this);
    // A confirmed run that left no file name counts as cancelled. Only a successful run updates
    // the memory, using the entry the runner stored.
    ok = ok && !fileName_.empty();
    if (ok && Memory)
        Memory->Remember(ForSaving(), filter_, filterIndex_, fileName_);
    return ok;
}

bool TOpenRastrumDialog::Execute()
{
    // Reset so that a frame chosen in an earlier run does not carry over; open dialogs have no
    // known extension.
    SelectedFrame = 0;
    return RunPlatformDialog(std::string());
}

// ---------------------------------------------------------------------------------------------
TSaveRastrumDialog::TSaveRastrumDialog(TRastrumIO* owner) : TOpenRastrumDialog(owner)
{
    // The initial filter is built here for saving; in the base constructor, ForSaving would still
    // dispatch to the base version and answer false.
    RebuildFilter();
}

TSaveRastrumDialog::~TSaveRastrumDialog() = default;

int32_t TSaveRastrumDialog::TrackFormat(const std::string& typedName, int32_t filterIndex)
{
    // Prefixes "x" and adds a missing dot so that a bare extension such as "png" is looked up as
    // the name "x.png"; an empty extension or a lone dot gives 0.
    auto byExtension = [](const std::string& extension) -> int32_t {
        if (extension.empty() || extension == ".")
            return 0;
        return FileTypeFromExtension("x" + (extension[0] == '.' ? extension : "." + extension), false, true);
    };
    // Four sources are tried in order until one names a format: the typed name, the selected
    // entry, DefaultExt, then the extension of the parameters when the dialog opened. A result of
    // 0 leaves the attached parameters untouched.
    int32_t fileType = byExtension(PXExtractFileExt(typedName));
    if (fileType == 0) {
        const auto entries = FilterEntries();
        if (filterIndex >= 1 && filterIndex <= int32_t(entries.size()))
            fileType = byExtension(PXFilterEntryExtension(entries[size_t(filterIndex - 1)]));
    }
    if (fileType == 0)
        fileType = byExtension(DefaultExt);
    if (fileType == 0)
        fileType = byExtension(knownExtension_);
    if (fileType > 0 && AttachedRastrumIO)
        AttachedRastrumIO->Params().FileType = fileType;
    return fileType;
}

bool TSaveRastrumDialog::Execute()
{
    // A copy of the component's parameters: a cancelled dialog puts them back, undoing what the
    // format tracking changed while it was open.
    std::unique_ptr<TIOParams> saved;
    // Cleared on every run, so a dialog with no attached component does not reuse an earlier run's
    // extension.
    knownExtension_.clear();
    if (AttachedRastrumIO) {
        saved = std::make_unique<TIOParams>();
        saved->Assign(AttachedRastrumIO->Params());
        knownExtension_ = PXExtractFileExt(saved->FileName);
    }
    bool ok = false;
    try {
        ok = RunPlatformDialog(knownExtension_);
    } catch (...) {
        if (saved)
            AttachedRastrumIO->Params().Assign(*saved);
        throw;
    }
    if (!ok) {
        if (saved)
            AttachedRastrumIO->Params().Assign(*saved);
        return false;
    }
    // The format follows the final name. A name without an extension gets the selected entry's, so
    // "photo" with the entry "*.png;*.apng" becomes "photo.png"; an entry whose extension holds a
    // wildcard adds nothing.
    TrackFormat(fileName_, filterIndex_);
    if (PXExtractFileExt(fileName_).empty()) {
        const auto entries = FilterEntries();
        if (filterIndex_ >= 1 && filterIndex_ <= int32_t(entries.size()))
            fileName_ += PXFilterEntryExtension(entries[size_t(filterIndex_ - 1)]);
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
std::string TRastrumIO::ExecuteOpenDialog(const std::string& initialDir, const std::string& initialFileName,
                                          TPXShowFormats showFormats, int32_t autoSetFilterFileType,
                                          int32_t filterDefault, const std::string& filter,
                                          const std::string& title, const std::string& extendedFilters,
                                          int32_t filterIndex, bool alwaysAnimate)
{
    TOpenRastrumDialog dialog(this);
    dialog.ModernDialog = PXGlobalSettings().UseWindowsOpenSaveDialogs;
    dialog.InitialDir = initialDir;
    dialog.SetFileName(initialFileName);
    dialog.SetAlwaysAnimate(alwaysAnimate);
    dialog.Options |= ofEnableSizing;
    // A non-empty filter turns automatic building off, so the setters below no longer rebuild it.
    // Otherwise each setter rebuilds, and the last call, SetShowFormats, leaves the filter built
    // with every option applied.
    if (!filter.empty())
        dialog.SetFilter(filter);
    dialog.SetAutoSetFilterFileType(autoSetFilterFileType);
    dialog.FilterDefault = filterDefault;
    dialog.SetFilterIndex(filterIndex);
    dialog.AutoAdjustDPI = AutoAdjustDPI();
    dialog.FilteredAdjustDPI = FilteredAdjustDPI();
    dialog.SetExtendedFilters(extendedFilters);
    dialog.SetShowFormats(showFormats);
    if (!title.empty())
        dialog.Title = title;
    if (!dialog.Execute())
        return std::string();
    // A negative frame is stored as 0. A cancelled dialog returns "" before this point and leaves
    // the image index unchanged.
    Params().SetImageIndex(std::max(0, dialog.SelectedFrame));
    return dialog.FileName();
}

std::string TRastrumIO::ExecuteSaveDialog(const std::string& initialDir, const std::string& initialFileName,
                                          bool overwritePrompt, TPXShowFormats showFormats,
                                          int32_t autoSetFilterFileType, int32_t filterDefault,
                                          const std::string& filter, const std::string& title,
                                          const std::string& extendedFilters, int32_t filterIndex,
                                          bool alwaysAnimate)
{
    TSaveRastrumDialog dialog(this);
    dialog.ModernDialog = PXGlobalSettings().UseWindowsOpenSaveDialogs;
    dialog.InitialDir = initialDir;
    dialog.SetFileName(initialFileName);
    dialog.SetAlwaysAnimate(alwaysAnimate);
    dialog.Options |= ofEnableSizing;
    if (overwritePrompt)
        dialog.Options |= ofOverwritePrompt;
    if (!filter.empty())
        dialog.SetFilter(filter);
    dialog.SetAutoSetFilterFileType(autoSetFilterFileType);
    dialog.FilterDefault = filterDefault;
    dialog.SetFilterIndex(filterIndex);
    dialog.AutoAdjustDPI = AutoAdjustDPI();
    dialog.FilteredAdjustDPI = FilteredAdjustDPI();
    dialog.SetExtendedFilters(extendedFilters);
    // Attaching this component lets the save dialog track its format and put its parameters back
    // when the run is cancelled.
    dialog.AttachedRastrumIO = this;
    dialog.SetShowFormats(showFormats);
    if (!title.empty())
        dialog.Title = title;
    if (!dialog.Execute())
        return std::string();
    return dialog.FileName();
}

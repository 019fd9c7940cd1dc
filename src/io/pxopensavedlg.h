// The library's open and save image dialogs, without a toolkit: what the dialogs offer (the
// filter from the format registry), which entry they select first, what the save dialog makes of
// the name typed in it, what the preview pane tells about a file, and what they remember between
// runs. The platform step (showing the file dialog and waiting for the user) is a runner that the
// program installs; tests install one that answers at once.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/kvpxdefs.h"
#include "io/pxformatreg.h"

class TIOParams;
class TPXBitmap;
class TRastrumIO;
class TOpenRastrumDialog;

enum TPXCommonDialogView : uint8_t {
    pxdvDefault, pxdvSmallIcons, pxdvMediumIcons, pxdvLargeIcons, pxdvExtraLargeIcons, pxdvTiles, pxdvList,
    pxdvDetails,
};
enum TPXPreviewBorderStyle : uint8_t { pxpsDefault, pxpsCropped, pxpsCropShadow, pxpsSoftShadow };
enum TPXPreviewSize : uint8_t { pxspDefault, pxspTall, pxspLarge };

// Options of the platform's file dialogs (a set: one bit each).
enum TOpenOption : uint32_t {
    ofReadOnly = 1u << 0, ofOverwritePrompt = 1u << 1, ofHideReadOnly = 1u << 2, ofNoChangeDir = 1u << 3,
    ofShowHelp = 1u << 4, ofNoValidate = 1u << 5, ofAllowMultiSelect = 1u << 6, ofExtensionDifferent = 1u << 7,
    ofPathMustExist = 1u << 8, ofFileMustExist = 1u << 9, ofCreatePrompt = 1u << 10, ofShareAware = 1u << 11,
    ofNoReadOnlyReturn = 1u << 12, ofNoTestFileCreate = 1u << 13, ofNoNetworkButton = 1u << 14,
    ofNoLongNames = 1u << 15, ofOldStyleDialog = 1u << 16, ofNoDereferenceLinks = 1u << 17,
    ofEnableIncludeNotify = 1u << 18, ofEnableSizing = 1u << 19, ofDontAddToRecent = 1u << 20,
    ofForceShowHidden = 1u << 21,
};
using TOpenOptions = uint32_t;

// Options of the save dialog (a set).
enum TPXSaveDlgOpt : uint8_t { sdShowPreview = 1, sdShowAdvanced = 2 };
using TPXSaveDlgOpts = uint8_t;

// ---------------------------------------------------------------------------------------------
// Filters: "Description|patterns|Description|patterns...", patterns separated by ";".

struct TPXFilterEntry {
    std::string Description;
    std::string Patterns;
    friend bool operator==(const TPXFilterEntry&, const TPXFilterEntry&) = default;
};

// The entries of a filter string; a trailing description without patterns gets none.
std::vector<TPXFilterEntry> PXParseFilter(const std::string& filter);
// The patterns of an entry, empty ones dropped.
std::vector<std::string> PXSplitPatterns(const std::string& patterns);
// Whether a file name matches a pattern ("*" and "?" wildcards, case ignored; "*.*" matches every
// name, as the platform's dialogs read it).
bool PXMatchesPattern(const std::string& fileName, const std::string& pattern);
// The 1-based entry whose patterns list the extension (".png" or "png", any case), skipping
// catch-all entries; 0 when none does.
int32_t PXFilterIndexOfExtension(const std::vector<TPXFilterEntry>& entries, const std::string& extension);
// The extension an entry gives to a name typed without one: its first pattern from the first "."
// (".png"); "" when that holds a wildcard or the entry has no pattern.
std::string PXFilterEntryExtension(const TPXFilterEntry& entry);

// ---------------------------------------------------------------------------------------------
// The preview pane.

// A small picture of an image in 24-bit pixels (blue, green, red; rows top-down, no padding).
struct TPXThumbnail {
    int32_t Width = 0;
    int32_t Height = 0;
    std::vector<uint8_t> Pixels;
};
// The bitmap scaled down (never up) to fit maxWidth x maxHeight, keeping its aspect ratio, by
// sampling; any pixel format.
TPXThumbnail PXMakeThumbnail(TPXBitmap& bitmap, int32_t maxWidth, int32_t maxHeight);

// A byte count as the preview writes it: "512 bytes", "1.5 KB", "12.3 MB", "2.0 GB".
std::string PXByteCountText(int64_t bytes);
// 2 to the power n in decimal ("16777216" for 24).
std::string PXPowerOfTwoText(int32_t n);
// The three information lines under the preview: format, size and colours, file and memory size.
// All blank when the parameters hold no file type. With hasAlpha, the last sample of a 2- or
// 4-sample pixel is opacity: it adds no colours and is named instead.
std::array<std::string, 3> PXPreviewInfoLines(const TIOParams& params, int64_t fileSize, bool hasAlpha = false);

// What the preview pane shows of one file.
struct TPXPreviewResult {
    bool Loaded = false;  // an image was read (possibly partly)
    std::array<std::string, 3> Lines;
    TPXThumbnail Thumbnail;
};
// Loads a file for the preview pane and describes it. Runs on any thread: it uses an I/O
// component of its own. cancel, when given, is polled during the load; the load stops soon after
// it turns true. Never throws: a file from which no image was read (whatever its name claims)
// gives blank lines and no picture; a partly read one is described by what was read.
TPXPreviewResult PXLoadPreview(const std::string& fileName, int32_t thumbWidth, int32_t thumbHeight,
                               const std::function<bool()>& cancel = {});

// ---------------------------------------------------------------------------------------------
// What a dialog keeps between runs within one program run: the folder last used, and for each
// filter list the entry last chosen. Dialogs made by one I/O component share its memory.
class TPXFileDialogMemory {
public:
    std::string LastFolder;
    // The 1-based entry last chosen with this filter list, 0 when none.
    int32_t FilterIndexFor(bool forSaving, const std::string& filter) const;
    void Remember(bool forSaving, const std::string& filter, int32_t filterIndex, const std::string& fileName);

private:
    std::map<std::pair<bool, std::string>, int32_t> filterIndexes_;
};

// ---------------------------------------------------------------------------------------------
// The platform step: shows the dialog as configured (Filter, FilterIndex, InitialDir, FileName,
// Title, Options...), and on confirmation stores the chosen name with SetFileName and the chosen
// entry with SetFilterIndex, then returns true. A save runner calls TrackFormat every 125 ms
// while the dialog is open.
using TPXFileDialogRunner = std::function<bool(TOpenRastrumDialog& dialog)>;
// The runner dialogs use when none is given to them (installed by the program; none by default,
// and then a dialog returns false at once).
void PXSetDefaultFileDialogRunner(TPXFileDialogRunner runner);
TPXFileDialogRunner PXDefaultFileDialogRunner();

// ---------------------------------------------------------------------------------------------
class TPXCommonDialog {
public:
    virtual ~TPXCommonDialog() = default;

    bool Ctl3D = true;
    int32_t HelpContext = 0;
    bool ShowPlacesBar = true;
    TPXCommonDialogView FileView = pxdvDefault;
    bool ExtendedDialog = true;
    std::function<void(TPXCommonDialog*)> OnShow;
    std::function<void(TPXCommonDialog*)> OnClose;
};

class TOpenRastrumDialog : public TPXCommonDialog {
public:
    // Dialogs made by an I/O component take its runner and memory.
    explicit TOpenRastrumDialog(TRastrumIO* owner = nullptr);

    // Runs the dialog; true when the user confirmed a file name (then in FileName).
    virtual bool Execute();
    virtual bool ForSaving() const { return false; }

    std::string DefaultExt;
    std::string InitialDir;
    std::string Title;
    const std::string& FileName() const { return fileName_; }
    void SetFileName(const std::string& name) { fileName_ = name; }

    // The filter: set by hand it turns AutoSetFilter off (an empty one turns it back on).
    const std::string& Filter() const { return filter_; }
    void SetFilter(const std::string& filter);
    int32_t FilterIndex() const { return filterIndex_; }
    void SetFilterIndex(int32_t index) { filterIndex_ = index; }
    int32_t FilterDefault = -1;
    TOpenOptions Options = ofHideReadOnly | ofEnableSizing;

    bool AutoSetFilter() const { return autoSetFilter_; }
    void SetAutoSetFilter(bool v);
    int32_t AutoSetFilterFileType() const { return autoSetFilterFileType_; }
    void SetAutoSetFilterFileType(int32_t v);
    TPXShowFormats ShowFormats() const { return showFormats_; }
    void SetShowFormats(TPXShowFormats v);
    const std::string& ExtendedFilters() const { return extendedFilters_; }
    void SetExtendedFilters(const std::string& v) { extendedFilters_ = v; }
    bool AlwaysAnimate() const { return alwaysAnimate_; }
    void SetAlwaysAnimate(bool v);

    TPXPreviewBorderStyle PreviewBorderStyle = pxpsDefault;
    bool AutoAdjustDPI = false;
    bool FilteredAdjustDPI = false;
    bool GetExifThumbnail = false;
    TResampleFilter ZoomFilter = rfFastLinear;
    bool ShowAllFrames = true;
    TPXPreviewSize PreviewSize = pxspDefault;
    bool ModernDialog = false;
    // Whether the runner shows the preview pane (the classic form; the save dialog asks its
    // options).
    virtual bool ShowPreview() const { return !ModernDialog; }

    // The frame chosen in the preview (multi-frame files), 0 when none.
    int32_t SelectedFrame = 0;

    std::function<void(TOpenRastrumDialog*)> OnCreateCustomControls;
    std::function<void(TOpenRastrumDialog*)> OnDestroyCustomControls;
    std::function<void(TOpenRastrumDialog*, const std::string&)> OnPreviewFile;
    std::function<void(TOpenRastrumDialog*)> OnSelectionChange;
    std::function<void(TOpenRastrumDialog*)> OnFolderChange;
    std::function<void(TOpenRastrumDialog*)> OnTypeChange;
    std::function<bool(TOpenRastrumDialog*)> OnCanClose;

    // The entries of the current filter.
    std::vector<TPXFilterEntry> FilterEntries() const { return PXParseFilter(filter_); }

    // The platform step; empty: the default runner.
    TPXFileDialogRunner Runner;
    // What the dialog remembers between runs (the owner's, or none).
    TPXFileDialogMemory* Memory = nullptr;

protected:
    void RebuildFilter();
    // The filter entry to select first: the entry of the preset name's extension, of
    // FilterDefault, of knownExtension (save dialogs), the remembered one, else 1.
    int32_t ChooseFirstEntry(const std::string& knownExtension) const;
    // Runs the platform step with the folder, entry and runner prepared.
    bool RunPlatformDialog(const std::string& knownExtension);

    std::string fileName_;
    std::string filter_;
    int32_t filterIndex_ = 1;
    bool autoSetFilter_ = true;
    int32_t autoSetFilterFileType_ = -1;
    TPXShowFormats showFormats_ = pxsfImagesAndVideos;
    std::string extendedFilters_;
    bool alwaysAnimate_ = false;
};

class TSaveRastrumDialog : public TOpenRastrumDialog {
public:
    explicit TSaveRastrumDialog(TRastrumIO* owner = nullptr);
    ~TSaveRastrumDialog() override;

    bool Execute() override;
    bool ForSaving() const override { return true; }
    bool ShowPreview() const override { return !ModernDialog && (ExOptions & sdShowPreview) != 0; }
    bool AutoMultiOnly = true;
    TPXSaveDlgOpts ExOptions = sdShowPreview | sdShowAdvanced;
    TRastrumIO* AttachedRastrumIO = nullptr;

    // Works out the format of the name being typed (typedName) with the filter entry selected
    // (1-based), stores its id in the attached component's Params.FileType and returns it (0 when
    // nothing names a format). Called before the dialog opens and every 125 ms while it is open.
    int32_t TrackFormat(const std::string& typedName, int32_t filterIndex);
    // Whether the "Advanced" button would be enabled for the format last tracked: this library
    // has no parameters pages, so never.
    bool AdvancedEnabled() const { return false; }

private:
    std::string knownExtension_;  // of the attached parameters' FileName when the dialog opened
};

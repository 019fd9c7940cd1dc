// Process-wide settings of the library, created on first use.
#pragma once

#include <cstdint>
#include <string>

#include "common/kvpxdefs.h"

// Defaults that new I/O parameter records take for the per-format options.
struct TPXIODefaults {
    int32_t JPEG_Quality = 80;
    int32_t JPEG_DCTMethod = 0;     // 0 islow, 1 ifast, 2 float
    int32_t JPEG_Scale = 1;         // 1 full size
    bool JPEG_Progressive = false;
    bool JPEG_OptimalHuffman = false;
    int32_t JPEG_Smooth = 0;
    int32_t JPEG_ChromaSubsampling = 0;
    int32_t PNG_Compression = 5;
    int32_t PNG_Filter = 0;
    int32_t TIFF_Compression = 0;
    bool EnableAdjustOrientation = false;  // readers rotate images to their stored orientation
};

// The values of the settings with their defaults; TPXGlobalSettings adds the process-wide object.
struct TPXSettingsValues {
    // Gray weights in hundredths: gray = (r*R + g*G + b*B) div 100.
    int32_t GrayWeightRed = 21;
    int32_t GrayWeightGreen = 71;
    int32_t GrayWeightBlue = 8;

    // Resolution given to images whose files carry none.
    int32_t DefaultDpiX = 300;
    int32_t DefaultDpiY = 300;

    // Storage: bytes above which a bitmap goes to a temporary file (negative: from physical memory).
    int64_t MemoryToFileThreshold = -1;
    bool FileFallback = true;      // use a temporary file when memory cannot be had
    bool SegmentedMemory = true;   // try several blocks when one cannot be had
    std::string TempPath;          // folder of temporary files; empty: the system's

    // Colour management.
    bool UseCMYKProfile = true;
    std::string CMYKProfileFile;   // ICC file of the CMYK press profile; empty: formulas; "system": the system's
    bool ApplyColorProfileOnRendering = true;
    bool EnableCMS = false;        // apply embedded ICC profiles of loaded images

    // Quantizer.
    int32_t QuantizerMethod = -1;  // -1 automatic, 0 NeuQuant, 1 box splitting
    int32_t NeuQuantQuality = -1;  // -1 automatic sampling, else 0..100

    // I/O.
    bool AutoSetBitDepth = true;
    int32_t ThumbnailSize = 250;
    TPXIODefaults IODefaults;
    TPXImagingEngine JPEGEngine = pxenAuto;
    TPXImagingEngine PNGEngine = pxenAuto;
    TPXImagingEngine CameraRawEngine = pxenAuto;
    std::string WICFileTypes;      // filter-style list of extra platform-codec patterns
    // The desktop's own file dialog has no room for the preview pane: the library's dialog is the
    // default.
    bool UseWindowsOpenSaveDialogs = false;
    bool JpegAutoOrientation = false;
    bool ClearInteropOnColorManagement = false;
    int32_t AnnotationTag = 40101; // the library's own annotation TIFF tag
    int32_t DefaultPrinterDpi = 300;

    // Rendering and resampling.
    TResampleFilter DefaultResampleFilter = rfFastLinear;
    int64_t ResampleThreadThreshold = 65536;  // pixels below which one band does the work
    int32_t ResampleThreadLimit = 4;
    int32_t ScreenColorDepth = 32;
    bool RemoteSession = false;
};

class TPXGlobalSettings : public TPXSettingsValues {
public:
    // The one settings object of the process.
    static TPXGlobalSettings& Instance();

    TPXGlobalSettings(const TPXGlobalSettings&) = delete;
    TPXGlobalSettings& operator=(const TPXGlobalSettings&) = delete;

    // Number of processor cores, counted once (1 when unknown).
    int32_t ProcessorCores() const { return processorCores_; }

    // Resolved engine behind the JPEG and PNG bridges: only the native one exists here.
    TPXImagingEngine ResolvedJPEGEngine() const { return pxenNative; }
    TPXImagingEngine ResolvedPNGEngine() const { return pxenNative; }

    // Back to the documented defaults (tests use it to start from a known state).
    void ResetToDefaults();

private:
    TPXGlobalSettings();
    int32_t processorCores_ = 1;
};

inline TPXGlobalSettings& PXGlobalSettings() { return TPXGlobalSettings::Instance(); }

// Integer gray of a colour with the current weights.
inline int32_t GrayOf(int32_t r, int32_t g, int32_t b)
{
    const auto& s = PXGlobalSettings();
    return (r * s.GrayWeightRed + g * s.GrayWeightGreen + b * s.GrayWeightBlue) / 100;
}

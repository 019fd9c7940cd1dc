// Shared definitions of the library: pixel formats, colours, exceptions, progress.
#pragma once

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

// ---------------------------------------------------------------------------------------------
// Pixel formats. The ordinals are stored in files and index the tables below: never renumber.
enum TPXPixelFormat : uint8_t {
    pxNull = 0,
    px1g = 1,      // 1 bit, leftmost pixel in the MSB, 1 = white
    px8p = 2,      // palette index
    px8g = 3,      // 8-bit gray
    px16g = 4,     // 16-bit gray, little-endian
    px24RGB = 5,   // blue, green, red
    px32f = 6,     // IEEE single, 0.0 black .. 1.0 white
    pxCMYK = 7,    // c, m, y, k stored inverted (255 = no ink)
    pxRGB48 = 8,   // red, green, blue words, little-endian
    pxCIELab = 9,  // L*2.55, a, b as signed bytes
    px32RGB = 10,  // blue, green, red, alpha
};
constexpr int PXPixelFormatCount = 11;

constexpr int PXPixelFormatBits[PXPixelFormatCount] = {0, 1, 8, 8, 16, 24, 32, 32, 48, 24, 32};
constexpr int PXPixelFormatChannels[PXPixelFormatCount] = {0, 1, 1, 1, 1, 3, 1, 4, 3, 3, 4};

inline constexpr bool IsValidPixelFormat(int f) { return f >= 0 && f < PXPixelFormatCount; }
inline constexpr int PixelFormatBits(TPXPixelFormat f) { return IsValidPixelFormat(f) ? PXPixelFormatBits[f] : 0; }
inline constexpr int PixelFormatChannels(TPXPixelFormat f) { return IsValidPixelFormat(f) ? PXPixelFormatChannels[f] : 0; }
// Readable name of a pixel format ("px24RGB"), for messages and tools.
const char* PixelFormatName(TPXPixelFormat f);

// Where a bitmap keeps its pixels.
enum TPXLocation : uint8_t { pxMemory = 0, pxFile = 1, pxTBitmap = 2 };

// ---------------------------------------------------------------------------------------------
// Colours.
#pragma pack(push, 1)
// Three bytes in the order of a px24RGB pixel.
struct TRGB {
    uint8_t b = 0, g = 0, r = 0;
    friend bool operator==(const TRGB&, const TRGB&) = default;
};
// Three little-endian words in the order of a pxRGB48 pixel.
struct TRGB48 {
    uint16_t r = 0, g = 0, b = 0;
    friend bool operator==(const TRGB48&, const TRGB48&) = default;
};
#pragma pack(pop)
static_assert(sizeof(TRGB) == 3 && sizeof(TRGB48) == 6);

using TPXArrayOfTRGB = std::vector<TRGB>;

inline constexpr TRGB CreateRGB(uint8_t r, uint8_t g, uint8_t b) { return TRGB{b, g, r}; }
// A TRGB as a 32-bit integer: blue in bits 0-7, green 8-15, red 16-23.
inline constexpr int32_t TRGBToInt(TRGB c) { return int32_t(c.b) | (int32_t(c.g) << 8) | (int32_t(c.r) << 16); }
inline constexpr TRGB IntToTRGB(int32_t v) { return TRGB{uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16)}; }

// Platform colour value: red in bits 0-7, green 8-15, blue 16-23. Values with the top byte 0xFF
// name a system colour (its index in the low byte) and are resolved through ColorToRGB.
using TColor = int32_t;
constexpr TColor clNone = 0x1FFFFFFF;
constexpr TColor clDefault = 0x20000000;
constexpr TColor clBlack = 0x000000;
constexpr TColor clWhite = 0xFFFFFF;
constexpr TColor clRed = 0x0000FF;
constexpr TColor clLime = 0x00FF00;
constexpr TColor clBlue = 0xFF0000;
constexpr TColor clGray = 0x808080;
constexpr TColor clSilver = 0xC0C0C0;
constexpr TColor clSystemColor = TColor(0xFF000000u);
constexpr TColor clScrollBar = clSystemColor | 0;
constexpr TColor clBackground = clSystemColor | 1;
constexpr TColor clActiveCaption = clSystemColor | 2;
constexpr TColor clWindow = clSystemColor | 5;
constexpr TColor clWindowText = clSystemColor | 8;
constexpr TColor clBtnFace = clSystemColor | 15;
constexpr TColor clBtnShadow = clSystemColor | 16;
constexpr TColor clGrayText = clSystemColor | 17;
constexpr TColor clBtnText = clSystemColor | 18;
constexpr TColor clBtnHighlight = clSystemColor | 20;
constexpr TColor cl3DDkShadow = clSystemColor | 21;
constexpr TColor cl3DLight = clSystemColor | 22;
constexpr TColor clHighlight = clSystemColor | 13;
constexpr TColor clHighlightText = clSystemColor | 14;

// Resolves a system colour to its current value (other colours pass unchanged). The program
// installs a resolver that reads its widget palette; the default gives the classic values.
using TPXSystemColorResolver = std::function<TColor(int index)>;
void SetSystemColorResolver(TPXSystemColorResolver resolver);
TColor ColorToRGB(TColor color);

inline constexpr TRGB TColor2TRGB(TColor c) { return TRGB{uint8_t(c >> 16), uint8_t(c >> 8), uint8_t(c)}; }
inline constexpr TColor TRGB2TColor(TRGB c) { return TColor(c.r) | (TColor(c.g) << 8) | (TColor(c.b) << 16); }

// ---------------------------------------------------------------------------------------------
// Exceptions. Literal English messages; callers match on the text.
class EPXError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
class EPXException : public EPXError {
public:
    using EPXError::EPXError;
};
class EStreamError : public EPXError {
public:
    using EPXError::EPXError;
};
class EFOpenError : public EStreamError {
public:
    using EStreamError::EStreamError;
};
class EFCreateError : public EStreamError {
public:
    using EStreamError::EStreamError;
};
class EReadError : public EStreamError {
public:
    using EStreamError::EStreamError;
};
class EWriteError : public EStreamError {
public:
    using EStreamError::EStreamError;
};
class EInOutError : public EPXError {
public:
    using EPXError::EPXError;
};
class EOutOfMemory : public EPXError {
public:
    EOutOfMemory() : EPXError("Out of memory") {}
};
// A graphic that cannot be made or written (the PNG writer's "Error on creating PNG").
class EInvalidGraphic : public EPXError {
public:
    using EPXError::EPXError;
};
// The silent exception: ends an operation without a message; whoever catches it only stops.
class EAbort : public EPXError {
public:
    EAbort() : EPXError("Operation aborted") {}
};

// The library's error texts by code, with the number filled in where the text takes one.
std::string PXErrorText(int code, int argument = 0);
[[noreturn]] void RaisePXError(int code, int argument = 0);

// ---------------------------------------------------------------------------------------------
// Progress and abort, handed to every reader and writer.
using TPXProgressEvent = std::function<void(void* sender, int percent)>;

struct TProgressRecord {
    TPXProgressEvent OnProgress;
    void* Sender = nullptr;
    double Scale = 0.0;         // free for the reader or writer
    bool* AbortFlag = nullptr;  // the I/O component's Aborting
    // Where a reader or writer says why it failed and what it put up with; either may be null
    // (the caller does not listen).
    std::string* Reason = nullptr;
    std::vector<std::string>* Warnings = nullptr;

    bool Aborted() const { return AbortFlag && *AbortFlag; }
    void Abort() const { if (AbortFlag) *AbortFlag = true; }
    // Aborts with a reason; the first reason given is the one kept, later ones are consequences.
    void Fail(const std::string& why) const
    {
        Abort();
        if (Reason && Reason->empty())
            *Reason = why;
    }
    // Something was wrong with the data but the result is still usable.
    void Warn(const std::string& text) const;
};

// Reports percent when it differs from lastValue (remembered there); an exception from the event
// is swallowed. Returns false when the abort flag is set, so the caller stops.
bool PXProgressStep(const TProgressRecord& progress, int percent, int& lastValue);

// ---------------------------------------------------------------------------------------------
// Engines behind the JPEG and PNG bridges. Only the native engine exists on this platform.
enum TPXImagingEngine : uint8_t { pxenAuto = 0, pxenNative, pxenDLL, pxenWIC, pxenLegacy };

// Resampling filters shared by the view and image processing.
enum TResampleFilter : uint8_t {
    rfNone = 0, rfTriangle, rfHermite, rfBell, rfBSpline, rfLanczos3, rfMitchell, rfNearest,
    rfLinear, rfFastLinear, rfBilinear, rfBicubic, rfProjectBW, rfProjectWB, rfWICNearestNeighbor,
    rfWICLinear, rfWICCubic, rfWICFant, rfWICCubicHQ
};

// Kind of an I/O notification sent by the I/O component to its view.
enum TPXIOWorkType : uint8_t {
    pxftBeforeLoad = 0, pxftAfterLoad, pxftBeforeSave, pxftAfterSave, pxftBeforeAcquire,
    pxftAfterAcquire, pxftBeforeOther, pxftAfterOther, pxftAborted
};

// 8-bit plane of an image's size: 255 opaque, 0 transparent. Readers that find alpha return one.
struct TPXMask {
    int32_t Width = 0;
    int32_t Height = 0;
    std::vector<uint8_t> Data;  // Width bytes per row, row 0 at the top

    TPXMask() = default;
    TPXMask(int32_t w, int32_t h, uint8_t fill = 255);
    bool Allocate(int32_t w, int32_t h, uint8_t fill = 255);
    uint8_t* Row(int32_t y) { return Data.data() + size_t(y) * size_t(Width); }
    const uint8_t* Row(int32_t y) const { return Data.data() + size_t(y) * size_t(Width); }
    bool IsFull() const;  // every sample 255
    bool Empty() const { return Width <= 0 || Height <= 0; }
};

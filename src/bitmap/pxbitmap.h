// TPXBitmap: the image container of the library, and its relatives.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/kvpxdefs.h"
#include "platform/pxdib.h"
#include "platform/pxstreams.h"

class TIOParams;
class TPXBitmap;
class TPXFileBuffer;

// How rows of the file location are mapped: bit 0 read, bit 1 write.
using TPXAccess = uint8_t;
constexpr TPXAccess iaRead = 1;
constexpr TPXAccess iaWrite = 2;
constexpr TPXAccess iaReadWrite = iaRead | iaWrite;

// A rectangle with inclusive-exclusive edges as the platform's (left, top, right, bottom).
struct TPXRect {
    int32_t Left = 0, Top = 0, Right = 0, Bottom = 0;
    int32_t Width() const { return Right - Left; }
    int32_t Height() const { return Bottom - Top; }
};

// Supplies rows to a virtual bitmap.
class TPXVirtualBitmapProvider {
public:
    virtual ~TPXVirtualBitmapProvider() = default;
    // Pointer to row `row` of the virtual image (RowLen bytes), valid until the next call.
    virtual uint8_t* GetRow(int32_t row) = 0;
    // Pointer to `count` pixels of row `row` starting at column `col`; nullptr (the default)
    // makes the bitmap take them from GetRow.
    virtual uint8_t* GetPixels(int32_t row, int32_t col, int32_t count);
};
// Per-pixel source of a virtual bitmap: writes the px24RGB colour of (x, y).
using TPXVirtualPixelCallback = std::function<TRGB(int32_t x, int32_t y)>;

// The parameter record lives in the I/O library, which builds on this one: it installs how a
// record is created, copied and destroyed (from a static initialiser). Without hooks a bitmap has
// no parameters and Params() returns nullptr.
struct TPXParamsHooks {
    TIOParams* (*Create)() = nullptr;
    void (*Destroy)(TIOParams* params) = nullptr;
    void (*Copy)(TIOParams* destination, const TIOParams* source) = nullptr;
};
bool PXSetParamsHooks(const TPXParamsHooks& hooks);

// Abstract base shared with TPXDibbitmap.
class TPXBaseBitmap {
public:
    virtual ~TPXBaseBitmap() = default;
    virtual uint8_t* Scanline(int32_t row) = 0;
    virtual int32_t BitCount() = 0;
    virtual int32_t Height() = 0;
    virtual int32_t Width() = 0;
    virtual void SetWidth(int32_t value) = 0;
    virtual void SetHeight(int32_t value) = 0;
    virtual TPXPixelFormat PixelFormat() = 0;
    virtual int64_t RowLen() = 0;
    virtual TPXArrayOfTRGB& Palette() = 0;
    virtual TRGB PaletteColor(int32_t index) = 0;
    virtual void SetPaletteColor(int32_t index, int32_t colour) = 0;
    virtual int32_t PaletteLength() = 0;
    virtual int32_t PaletteUsed() = 0;
    virtual void SetPaletteUsed(int32_t value) = 0;
    virtual bool Allocate(int32_t width, int32_t height, TPXPixelFormat format) = 0;
    virtual bool AllocateFilled(int32_t width, int32_t height, TColor colour, int32_t alpha) = 0;
    virtual void Assign(TPXBaseBitmap* source) = 0;
    virtual void AssignImage(TPXBaseBitmap* source) = 0;
    virtual void CopyPaletteTo(TPXBaseBitmap* destination) = 0;
};

class TPXBitmap : public TPXBaseBitmap {
public:
    TPXBitmap();
    TPXBitmap(int32_t width, int32_t height, TPXPixelFormat format);
    TPXBitmap(int32_t width, int32_t height, TColor colour, int32_t alpha);
    explicit TPXBitmap(TPXBitmap* source);
    TPXBitmap(TPXBitmap* source, const TPXRect& rect);  // rect edges inclusive: right-left+1 wide
    TPXBitmap(const TPXBitmap&) = delete;
    TPXBitmap& operator=(const TPXBitmap&) = delete;
    ~TPXBitmap() override;

    // --- size, format, rows ---------------------------------------------------------------
    uint8_t* Scanline(int32_t row) override;
    int32_t BitCount() override;
    int32_t Height() override;
    int32_t Width() override;
    void SetWidth(int32_t value) override;
    void SetHeight(int32_t value) override;
    TPXPixelFormat PixelFormat() override;
    // Converts the pixels to another format (see pxconvert.h).
    void SetPixelFormat(TPXPixelFormat value);
    int64_t RowLen() override;
    int32_t ChannelCount();
    int32_t RowAlignment() const { return st_.rowAlignment; }
    void SetRowAlignment(int32_t bits);
    // 0: rows bottom-up in storage, 1: top-down. Only storage taken over from outside needs it.
    uint8_t Orientation() const { return st_.orientation; }
    void SetOrientation(uint8_t v) { st_.orientation = v; }
    bool Allocate(int32_t width, int32_t height, TPXPixelFormat format) override;
    bool AllocateFilled(int32_t width, int32_t height, TColor colour, int32_t alpha) override;
    void Free();
    bool IsEmpty() { return Width() <= 0 || Height() <= 0 || PixelFormat() == pxNull; }

    uint8_t* PixelPointer(int32_t row, int32_t column, int32_t count = 1);
    uint8_t* LockScanline(int32_t row);
    void UnlockScanline(int32_t row);

    // --- palette --------------------------------------------------------------------------
    TPXArrayOfTRGB& Palette() override { return st_.palette; }
    TRGB PaletteColor(int32_t index) override;
    void SetPaletteColor(int32_t index, int32_t colour) override;  // colour: little-endian TRGB
    int32_t PaletteLength() override { return int32_t(st_.palette.size()); }
    int32_t PaletteUsed() override { return st_.paletteUsed; }
    void SetPaletteUsed(int32_t value) override { st_.paletteUsed = value; }
    void CopyPaletteTo(TPXBaseBitmap* destination) override;

    // --- pixels ---------------------------------------------------------------------------
    uint8_t PixelByte(int32_t x, int32_t y);
    void SetPixelByte(int32_t x, int32_t y, uint8_t v);
    uint16_t PixelWord(int32_t x, int32_t y);
    void SetPixelWord(int32_t x, int32_t y, uint16_t v);
    float PixelFloat(int32_t x, int32_t y);
    void SetPixelFloat(int32_t x, int32_t y, float v);
    int32_t PixelCMYK(int32_t x, int32_t y);
    void SetPixelCMYK(int32_t x, int32_t y, int32_t v);
    TRGB PixelRGB(int32_t x, int32_t y);
    void SetPixelRGB(int32_t x, int32_t y, TRGB v);
    TRGB48 PixelRGB48(int32_t x, int32_t y);
    void SetPixelRGB48(int32_t x, int32_t y, TRGB48 v);
    uint8_t AlphaAt(int32_t x, int32_t y);
    void SetAlphaAt(int32_t x, int32_t y, uint8_t v);
    TRGB PixelColor(int32_t x, int32_t y);
    void SetPixelColor(int32_t x, int32_t y, TRGB colour);

    // --- fills and copies -----------------------------------------------------------------
    void Fill(double value);
    void FillWithColorAndAlpha(uint32_t value);
    // Edges inclusive, clipped to the bitmap.
    void FillRect(int32_t left, int32_t top, int32_t right, int32_t bottom, double value);
    void CopyRect(TPXBitmap* destination, int32_t destX, int32_t destY, int32_t srcX, int32_t srcY,
                  int32_t width, int32_t height, bool withAlpha = false);
    void Assign(TPXBaseBitmap* source) override;
    void Assign(TBitmap* source);  // CopyFromTBitmap
    void AssignImage(TPXBaseBitmap* source) override;
    bool IsAllZero();

    // --- alpha channel --------------------------------------------------------------------
    virtual TPXBitmap* AlphaChannel();
    virtual TPXBitmap* AlphaChannelIfPresent() { return st_.alphaChannel.get(); }
    bool HasAlphaChannel(bool dropFull = false);
    void RemoveAlphaChannel(bool merge = false, TColor background = clWhite);
    void MergeAlphaWithBackground(TColor background);
    void ReplaceAlphaChannel(TPXBitmap* bitmap);  // takes ownership
    std::unique_ptr<TPXBitmap> DetachAlphaChannel(bool create = false);
    void SyncAlphaChannel(bool smooth = false);
    void AlphaToMask(int32_t threshold);
    void AlphaFromLastByte(bool drop);
    void AlphaToLastByte(bool make32);
    bool IsAlphaChannel() const { return st_.isAlphaChannel; }

    // --- raw stream -----------------------------------------------------------------------
    int64_t SaveRawToStream(TStream& stream, bool preallocate = false);
    bool LoadRawFromStream(TStream& stream);
    int64_t RawStreamSize();

    // --- state ----------------------------------------------------------------------------
    void Changed();
    void PushState();
    void PopState();
    bool Full() const { return st_.full; }
    void SetFull(bool v) { st_.full = v; }
    bool Modified() const { return modified_; }
    void SetModified(bool v) { modified_ = v; }
    uint8_t DitherMode() const { return ditherMode_; }
    void SetDitherMode(uint8_t v) { ditherMode_ = v; }
    TPXAccess Access() const { return access_; }
    void SetAccess(TPXAccess v) { access_ = v; }
    std::function<void(TPXBitmap*)> OnChange;
    TPXProgressEvent OnProgress;

    // Rendering attributes (used by the view).
    double DisplayRangeMin = 0.0, DisplayRangeMax = 0.0;
    int32_t DisplayOffsets[4] = {0, 0, 0, 0};
    bool OffsetsActive = false;
    int32_t DisplayContrast = 0;
    const TPXArrayOfTRGB& ColorMap() const { return colorMap_; }
    void SetColorMap(const TPXArrayOfTRGB& map);  // empty or exactly 256 entries
    std::unique_ptr<TPXMask> ProcessingMask;
    std::vector<uint8_t> InputProfile;  // ICC bytes of the pixels' colour space, empty for sRGB

    // File last loaded into this bitmap by its own load operation.
    std::string FileName;
    int32_t FileType = 0;

    // --- storage (locations) --------------------------------------------------------------
    TPXLocation Location() const { return st_.location; }
    void SetLocation(TPXLocation value);
    int64_t FileThreshold() const { return fileThreshold_; }
    void SetFileThreshold(int64_t v) { fileThreshold_ = v; }
    uint8_t AllocationMode() const { return allocationMode_; }
    void SetAllocationMode(uint8_t v) { allocationMode_ = v; }
    bool IsSegmented() const { return !st_.segments.empty(); }
    // The temporary-file storage (nullptr before the bitmap first used the file location).
    TPXFileBuffer* FileBuffer() { return st_.fileBuffer.get(); }
    TBitmap* VCLBitmap();
    void AttachTBitmap(TBitmap* bitmap, bool freeOld = true);
    void AttachMemory(void* pointer, int32_t width, int32_t height, TPXPixelFormat format, uint8_t orientation,
                      bool freeOld = true);
    void CopyFromTBitmap(TBitmap* bitmap, bool split = false);
    void CopyToTBitmap(TBitmap* bitmap, bool merge = false);
    void UnmapAll();

    // --- virtual bitmaps ------------------------------------------------------------------
    bool IsVirtual() const { return virtual_; }
    void SetVirtualProvider(TPXVirtualBitmapProvider* provider, int32_t width, int32_t height, TPXPixelFormat format);
    void SetVirtualCallback(TPXVirtualPixelCallback callback, int32_t width, int32_t height);

    // --- parameters -----------------------------------------------------------------------
    bool HasParams() const { return params_ != nullptr; }
    // The bitmap's own parameter record, created on first use through the hooks below.
    TIOParams* Params();

    // Owning view, refreshed after the bitmap's own loads (not owned).
    void* OwningView = nullptr;

protected:
    // Everything that describes where and how the pixels are stored, so that a whole storage can
    // be moved between bitmaps (size changes, location changes, saved states) in one step.
    struct Storage {
        int32_t width = 0;
        int32_t height = 0;
        int32_t bitCount = 0;
        int32_t channelCount = 0;
        int64_t rowLen = 0;
        TPXPixelFormat pixelFormat = pxNull;
        int32_t rowAlignment = 32;
        uint8_t orientation = 0;
        TPXLocation location = pxFile;
        bool full = false;
        bool isAlphaChannel = false;
        int32_t paletteUsed = 256;
        TPXArrayOfTRGB palette;
        std::unique_ptr<TPXBitmap> alphaChannel;
        // memory location
        uint8_t* data = nullptr;  // 64-byte aligned start of the pixels
        void* block = nullptr;    // allocated block
        uint8_t blockMode = 0;    // allocation mode that served block
        bool externalMemory = false;
        std::vector<void*> segments;
        int32_t rowsPerSegment = 0;
        // file location
        std::unique_ptr<TPXFileBuffer> fileBuffer;
        uint8_t* mappedRow = nullptr;
        int32_t mappedRowNumber = -1;
        TPXAccess mappedAccess = 0;
        std::vector<uint8_t*> lockedRows;
        std::vector<int32_t> lockedRowNumbers;
        // platform bitmap location
        std::unique_ptr<TBitmap> ownVcl;
        TBitmap* vcl = nullptr;
        bool externalVCL = false;
        std::vector<uint8_t*> vclRows;
        Storage();
        ~Storage();
        Storage(Storage&&) noexcept;
        Storage& operator=(Storage&&) noexcept;
    };

    void InitDefaults();
    bool ObtainStorage();
    bool ObtainFileStorage(int64_t size);
    bool ObtainMemoryStorage(int64_t size);
    bool ObtainVCLStorage(int64_t size);
    void FreeStorage();
    void UnmapAllNoThrow();
    // Moves storage, size, format, palette and alpha channel into other (freed first); this
    // bitmap is left empty with default storage fields.
    void MoveStorageTo(TPXBitmap& other);
    // Copies min(row lengths) bytes of every common row from source, the source read-only.
    void CopyRowsFrom(TPXBitmap& source);
    void SyncFromVCL();
    void RebuildRowPointers();
    void SetFormatFields(TPXPixelFormat format);
    uint8_t* RowAddress(int32_t row);
    uint8_t* VirtualRow(int32_t row, int32_t column, int32_t count);
    void FillRows(int32_t left, int32_t top, int32_t right, int32_t bottom, const uint8_t* pixel, int32_t pixelBytes);
    void ResizeTo(int32_t width, int32_t height);
    void ResizeVCL(int32_t width, int32_t height);
    void FillValue(int32_t left, int32_t top, int32_t right, int32_t bottom, double value);
    void AssignFrom(TPXBitmap& source, bool imageOnly);
    void CopyAttributesTo(TPXBitmap& other) const;
    // px24RGB <-> px32RGB in place of SetPixelFormat: the alpha byte is dropped or made 255.
    void Convert24And32(TPXPixelFormat target);
    void TakeOverVCL();
    void ConvertVCLBacked(TPXPixelFormat value);

    Storage st_;
    bool modified_ = false;
    bool reallocate_ = true;
    uint8_t ditherMode_ = 1;
    uint8_t allocationMode_ = 2;
    int64_t fileThreshold_ = 0;
    TPXAccess access_ = iaReadWrite;
    TPXArrayOfTRGB colorMap_;

    // virtual bitmaps
    bool virtual_ = false;
    TPXVirtualBitmapProvider* provider_ = nullptr;
    TPXVirtualPixelCallback pixelCallback_;
    std::vector<uint8_t> scratchRow_;

    std::vector<std::unique_ptr<TPXBitmap>> savedStates_;
    struct ParamsDeleter {
        void operator()(TIOParams* p) const;
    };
    std::unique_ptr<TIOParams, ParamsDeleter> params_;
};

// Bitmap whose storage is a 1-bit or 24-bit DIB (bottom-up rows, 32-bit aligned).
class TPXDibbitmap : public TPXBaseBitmap {
public:
    TPXDibbitmap() = default;
    ~TPXDibbitmap() override = default;
    uint8_t* Scanline(int32_t row) override;
    int32_t BitCount() override { return bitCount_; }
    int32_t Height() override { return height_; }
    int32_t Width() override { return width_; }
    void SetWidth(int32_t) override;   // raises "Cannot resize TPXDibBitmap"
    void SetHeight(int32_t) override;  // raises "Cannot resize TPXDibBitmap"
    TPXPixelFormat PixelFormat() override;
    int64_t RowLen() override { return rowLen_; }
    TPXArrayOfTRGB& Palette() override { return noPalette_; }
    TRGB PaletteColor(int32_t) override { return TRGB{}; }
    void SetPaletteColor(int32_t, int32_t) override {}
    int32_t PaletteLength() override { return 0; }
    int32_t PaletteUsed() override { return 0; }
    void SetPaletteUsed(int32_t) override {}
    bool Allocate(int32_t width, int32_t height, TPXPixelFormat format) override;
    bool AllocateFilled(int32_t width, int32_t height, TColor colour, int32_t alpha) override;
    void Assign(TPXBaseBitmap* source) override;
    void AssignImage(TPXBaseBitmap* source) override { Assign(source); }
    void CopyPaletteTo(TPXBaseBitmap*) override {}
    uint8_t* Bits() { return bits_.data(); }

private:
    int32_t width_ = 0, height_ = 0, bitCount_ = 0;
    int64_t rowLen_ = 0;
    std::vector<uint8_t> bits_;
    TPXArrayOfTRGB noPalette_;
};

// Scratch bitmap with the same memory strategy (one block, else segments); rows 32-bit aligned.
class TPXWorkBitmap {
public:
    TPXWorkBitmap() = default;
    TPXWorkBitmap(int32_t width, int32_t bitCount, int32_t height);
    ~TPXWorkBitmap();
    TPXWorkBitmap(const TPXWorkBitmap&) = delete;
    TPXWorkBitmap& operator=(const TPXWorkBitmap&) = delete;
    // Raises EOutOfMemory when neither a block nor segments can be had.
    void Allocate(int32_t width, int32_t height, int32_t bitCount);
    uint8_t* Scanline(int32_t row);
    uint8_t* BytePointer(int32_t row, int32_t x) { return Scanline(row) + x; }
    float* FloatPointer(int32_t row, int32_t x) { return reinterpret_cast<float*>(Scanline(row) + 4 * int64_t(x)); }
    void Free();
    int32_t Width() const { return width_; }
    int32_t Height() const { return height_; }
    int32_t BitCount() const { return bitCount_; }
    int64_t RowLen() const { return rowLen_; }

private:
    int32_t width_ = 0, height_ = 0, bitCount_ = 0;
    int64_t rowLen_ = 0;
    void* block_ = nullptr;
    int32_t rowsPerSegment_ = 0;
    std::vector<void*> segments_;
};

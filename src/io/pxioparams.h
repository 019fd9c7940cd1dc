// TIOParams: the record that travels with an image through loading and saving. Readers fill it
// with what they learned from the file; writers take from it how the file is to be written.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/kvpxdefs.h"

class TStream;
class TPXBitmap;
class TRastrumIO;

// ---------------------------------------------------------------------------------------------
// Raw pixel file layout (values of the Raw* fields).
enum TPXRawColorOrder : uint8_t { rcoRGB = 0, rcoBGR = 1 };
enum TPXRawPlanes : uint8_t { rplInterleaved = 0, rplPlanar = 1 };
enum TPXRawDataFormat : uint8_t { rdfBinary = 0, rdfTextDecimal = 1, rdfTextHex = 2 };
// Layouts of camera-sensor and video dumps (binary data only; every default leaves them out).
enum TPXRawByteOrder : uint8_t { rboLittle = 0, rboBig = 1 };
enum TPXRawSampleAlign : uint8_t { rsaLow = 0, rsaHigh = 1 };
enum TPXRawPacking : uint8_t { rpkNone = 0, rpkPlain = 1, rpkMIPI = 2 };
enum TPXRawBayer : uint8_t { rbyNone = 0, rbyRGGB = 1, rbyBGGR = 2, rbyGRBG = 3, rbyGBRG = 4 };
enum TPXRawDemosaic : uint8_t { rdmEdgeAware = 0, rdmBilinear = 1 };
enum TPXRawYuv : uint8_t {
    ryuvNone = 0, ryuvI420 = 1, ryuvYV12 = 2, ryuv444 = 3, ryuvNV12 = 4, ryuvNV21 = 5, ryuvYUYV = 6, ryuvUYVY = 7
};
enum TPXRawYuvMatrix : uint8_t { rymBT601 = 0, rymBT709 = 1 };
enum TPXRawYuvRange : uint8_t { ryrLimited = 0, ryrFull = 1 };

// JPEG options.
enum TIOJPEGDctMethod : uint8_t { ioJPEG_ISLOW = 0, ioJPEG_IFAST = 1, ioJPEG_FLOAT = 2 };
enum TIOJPEGScale : uint8_t { ioJPEG_AUTOCALC = 0, ioJPEG_FULLSIZE = 1, ioJPEG_HALF = 2, ioJPEG_QUARTER = 3, ioJPEG_EIGHTH = 4 };

// Bits of ClearMetadata.
constexpr int32_t pxmdAnnotations = 1;
constexpr int32_t pxmdDicom = 2;
constexpr int32_t pxmdExif = 4;
constexpr int32_t pxmdICC = 8;
constexpr int32_t pxmdIPTC = 16;
constexpr int32_t pxmdJpegMarkers = 32;  // all markers but APP2; with pxmdICC all of them
constexpr int32_t pxmdXMP = 64;
constexpr int32_t pxmdTexts = 128;
constexpr int32_t pxmdAll = 255;

// A calendar date and time of day (local time), as the TGA extension area stores it.
struct TPXDateTime {
    int32_t Year = 0, Month = 0, Day = 0, Hour = 0, Minute = 0, Second = 0;
    static TPXDateTime Now();
    static TPXDateTime Today();  // Now with the time of day at 0
    friend bool operator==(const TPXDateTime&, const TPXDateTime&) = default;
};

// ---------------------------------------------------------------------------------------------
// JPEG marker segments (APPn and COM) as read from a file, or to be written.
struct TPXMarker {
    uint8_t Marker = 0;          // the code after 0xFF, e.g. 0xE1 for APP1
    std::vector<uint8_t> Data;   // the segment's payload without the length word
    friend bool operator==(const TPXMarker&, const TPXMarker&) = default;
};

class TPXMarkerList {
public:
    std::vector<TPXMarker> Markers;

    int32_t Count() const { return int32_t(Markers.size()); }
    void Clear() { Markers.clear(); }
    int32_t AddMarker(uint8_t marker, const void* data, int64_t length);
    void InsertMarker(int32_t index, uint8_t marker, const void* data, int64_t length);
    void DeleteMarker(int32_t index);
    // First marker with that code at or after start, -1 when none.
    int32_t IndexOf(uint8_t marker, int32_t start = 0) const;
    // Removes every marker with that code.
    void RemoveMarkers(uint8_t marker);
    // Stable order by marker code, an APP1 holding EXIF ahead of the other APP1 segments.
    void Sort();
    friend bool operator==(const TPXMarkerList&, const TPXMarkerList&) = default;
};

// IPTC records (information interchange model datasets).
struct TPXIPTCRecord {
    uint8_t Record = 2;
    uint8_t DataSet = 0;
    std::vector<uint8_t> Data;
    friend bool operator==(const TPXIPTCRecord&, const TPXIPTCRecord&) = default;
};

class TPXIPTCList {
public:
    std::vector<TPXIPTCRecord> Records;

    int32_t Count() const { return int32_t(Records.size()); }
    void Clear() { Records.clear(); }
    void Add(uint8_t record, uint8_t dataSet, const std::string& text);
    // Text of the first record with that number and dataset, empty when none.
    std::string StringItem(uint8_t record, uint8_t dataSet) const;
    // Parses a stream of 0x1C-tagged datasets; stops quietly at the first damaged one.
    void LoadFromIIM(const uint8_t* data, int64_t length);
    std::vector<uint8_t> SaveToIIM() const;
    friend bool operator==(const TPXIPTCList&, const TPXIPTCList&) = default;
};

// An embedded colour profile, kept as the file's bytes.
struct TPXICC {
    std::vector<uint8_t> Raw;
    bool Applied = false;  // the pixels were already converted through it

    bool IsEmpty() const { return Raw.empty(); }
    // Long enough for a profile header and declaring a size that fits what is held.
    bool IsValid() const;
    void Clear() { Raw.clear(); Applied = false; }
    friend bool operator==(const TPXICC&, const TPXICC&) = default;
};

// EXIF, GPS and interoperability fields: one field per tag, rationals as reals. Integer fields
// whose tag is missing hold -1 (or the stated default); missing strings are empty.
struct TPXExifFields {
    // Main IFD.
    std::string Make;                 // 271
    std::string Model;                // 272
    std::string Software;             // 305
    std::string DateTime;             // 306
    std::string Artist;               // 315
    std::string Copyright;            // 33432
    std::string ImageDescription;     // 270
    int32_t Orientation = 1;          // 274
    double XResolution = 0.0;         // 282, exact (real-valued) resolution in dots per inch
    double YResolution = 0.0;         // 283
    int32_t ResolutionUnit = 2;       // 296
    double WhitePoint[2] = {-1, -1};                 // 318
    double PrimaryChromaticities[6] = {-1, -1, -1, -1, -1, -1};  // 319
    double YCbCrCoefficients[3] = {-1, -1, -1};      // 529
    int32_t YCbCrPositioning = -1;                   // 531
    double ReferenceBlackWhite[6] = {-1, -1, -1, -1, -1, -1};    // 532
    int32_t Rating = -1;                             // 18246
    int32_t SubjectArea[4] = {-1, -1, -1, -1};       // 37396
    // UTF-16 "XP" tags 40091 to 40095, held as UTF-8.
    std::string XPTitle, XPComment, XPAuthor, XPKeywords, XPSubject;

    // EXIF IFD.
    double ExposureTime = -1;         // 33434
    double FNumber = -1;              // 33437
    int32_t ExposureProgram = -1;     // 34850
    int32_t ISOSpeedRatings[2] = {-1, -1};  // 34855
    std::string ExifVersion;          // 36864 (four characters, "0230")
    std::string DateTimeOriginal;     // 36867
    std::string DateTimeDigitized;    // 36868
    double CompressedBitsPerPixel = -1;  // 37122
    double ShutterSpeedValue = -1;    // 37377
    double ApertureValue = -1;        // 37378
    double BrightnessValue = -1000;   // 37379 (may be negative)
    double ExposureBiasValue = -1000; // 37380 (may be negative)
    double MaxApertureValue = -1;     // 37381
    double SubjectDistance = -1;      // 37382
    int32_t MeteringMode = -1;        // 37383
    int32_t LightSource = -1;         // 37384
    int32_t Flash = -1;               // 37385
    double FocalLength = -1;          // 37386
    std::string UserComment;          // 37510 (text after the 8-byte code, as UTF-8)
    std::string UserCommentCode;      // "ASCII", "UNICODE", "JIS" or empty
    std::string SubsecTime;           // 37520
    std::string SubsecTimeOriginal;   // 37521
    std::string SubsecTimeDigitized;  // 37522
    std::string FlashPixVersion;      // 40960
    int32_t ColorSpace = -1;          // 40961
    int32_t PixelXDimension = -1;     // 40962
    int32_t PixelYDimension = -1;     // 40963
    std::string RelatedSoundFile;     // 40964
    double FocalPlaneXResolution = -1;   // 41486
    double FocalPlaneYResolution = -1;   // 41487
    int32_t FocalPlaneResolutionUnit = -1;  // 41488
    int32_t SubjectLocation[2] = {-1, -1};  // 41492
    double ExposureIndex = -1;        // 41493
    int32_t SensingMethod = -1;       // 41495
    int32_t FileSource = -1;          // 41728
    int32_t SceneType = -1;           // 41729
    int32_t CustomRendered = -1;      // 41985
    int32_t ExposureMode = -1;        // 41986
    int32_t WhiteBalance = -1;        // 41987
    double DigitalZoomRatio = -1;     // 41988
    int32_t FocalLengthIn35mmFilm = -1;  // 41989
    int32_t SceneCaptureType = -1;    // 41990
    int32_t GainControl = -1;         // 41991
    int32_t Contrast = -1;            // 41992
    int32_t Saturation = -1;          // 41993
    int32_t Sharpness = -1;           // 41994
    int32_t SubjectDistanceRange = -1;   // 41996
    std::string ImageUniqueID;        // 42016
    std::string CameraOwnerName;      // 42032
    std::string BodySerialNumber;     // 42033
    std::string LensMake;             // 42035
    std::string LensModel;            // 42036
    std::string LensSerialNumber;     // 42037
    double Gamma = -1;                // 42240
    std::vector<uint8_t> MakerNote;   // 37500, kept whole
    bool MakerNoteLittleEndian = true;

    // Interoperability IFD.
    std::string InteropIndex;         // 1 ("R98", "R03")
    std::string InteropVersion;       // 2

    // GPS IFD (tags 0 to 26 and 29).
    uint8_t GPSVersionID[4] = {0, 0, 0, 0};  // 0
    std::string GPSLatitudeRef;       // 1
    double GPSLatitude[3] = {0, 0, 0};        // 2: degrees, minutes, seconds
    std::string GPSLongitudeRef;      // 3
    double GPSLongitude[3] = {0, 0, 0};       // 4
    int32_t GPSAltitudeRef = -1;      // 5
    double GPSAltitude = 0;           // 6
    double GPSTimeStamp[3] = {0, 0, 0};       // 7
    std::string GPSSatellites;        // 8
    std::string GPSStatus;            // 9
    std::string GPSMeasureMode;       // 10
    double GPSDOP = 0;                // 11
    std::string GPSSpeedRef;          // 12
    double GPSSpeed = 0;              // 13
    std::string GPSTrackRef;          // 14
    double GPSTrack = 0;              // 15
    std::string GPSImgDirectionRef;   // 16
    double GPSImgDirection = 0;       // 17
    std::string GPSMapDatum;          // 18
    std::string GPSDestLatitudeRef;   // 19
    double GPSDestLatitude[3] = {0, 0, 0};    // 20
    std::string GPSDestLongitudeRef;  // 21
    double GPSDestLongitude[3] = {0, 0, 0};   // 22
    std::string GPSDestBearingRef;    // 23
    double GPSDestBearing = 0;        // 24
    std::string GPSDestDistanceRef;   // 25
    double GPSDestDistance = 0;       // 26
    std::string GPSDateStamp;         // 29
    bool HasGPS = false;              // the file had a GPS IFD

    // The EXIF thumbnail as stored in the file (usually a JPEG stream), empty when none.
    std::vector<uint8_t> Thumbnail;

    friend bool operator==(const TPXExifFields&, const TPXExifFields&) = default;
};

// ---------------------------------------------------------------------------------------------
// Every value of the record. Kept apart from the owner so that Assign is one deep copy.
struct TIOParamsData {
    // --- general fields -------------------------------------------------------------------
    // Further named values; the XMP packet lives under the key "XMP".
    std::map<std::string, std::string> Dictionary;
    int32_t BitsPerSample = 8;
    std::string FileName;  // UTF-8
    int32_t SamplesPerPixel = 3;
    int32_t Width = 0;
    int32_t Height = 0;
    bool RequestedSizeEnabled = false;
    int32_t RequestedWidth = 0;
    int32_t RequestedHeight = 0;
    int32_t DpiX = 300;
    int32_t DpiY = 300;
    int32_t FileType = 0;
    int32_t ImageCount = 0;
    bool IsPreview = false;        // readers may deliver an embedded preview or a reduced decode
    bool ReadMetadata = true;      // readers also read the file's metadata
    bool ThumbnailRequested = false;  // set by SetRequestedSize: the size asked is thumbnail-sized
    bool HeaderlessBitmap = false;
    bool EnableAdjustOrientation = false;
    int32_t StoredWidth = 0;
    int32_t StoredHeight = 0;
    int32_t ImageIndex = 0;
    bool NativePixelFormat = false;
    // Filled by the readers of the library's own formats, also on a parameters-only read: the
    // pixel format a full load with these settings gives (pxNull when it would be refused),
    // whether the file carries an alpha channel or transparency that a load turns into one, and
    // the length of the loaded bitmap's palette. Results of a read, not persisted.
    TPXPixelFormat LoadPixelFormat = pxNull;
    bool LoadAlpha = false;
    int32_t LoadPaletteLength = 0;

    // --- raw pixel files ------------------------------------------------------------------
    uint8_t RawColorOrder = rcoRGB;
    uint8_t RawPlanes = rplInterleaved;
    int32_t RawRowAlign = 8;
    int32_t RawHeaderSize = 0;
    uint8_t RawDataFormat = rdfBinary;
    // Sensor and video layouts (io/pxrawlayout.h tells how each is laid out).
    uint8_t RawByteOrder = rboLittle;    // of 16-bit and float samples
    int32_t RawSampleBits = 0;           // significant bits of a sample (8, 10 to 16); 0: the pixel format's
    uint8_t RawSampleAlign = rsaLow;     // where those bits sit in a 16-bit container
    uint8_t RawPacking = rpkNone;        // RawSampleBits-bit samples packed without gaps
    int32_t RawRowStride = 0;            // bytes from one row to the next; 0: from RawRowAlign
    int32_t RawFrameIndex = 0;           // frame to read
    int64_t RawFrameStride = 0;          // bytes from one frame to the next; 0: the frame's size
    uint8_t RawBayer = rbyNone;          // colour filter mosaic, demosaicked on reading
    uint8_t RawDemosaic = rdmEdgeAware;
    int32_t RawBlackLevel = 0;           // in the file's sample units, taken off mosaic samples
    double RawGainRed = 1.0, RawGainGreen = 1.0, RawGainBlue = 1.0;  // white balance of mosaics
    uint8_t RawYuv = ryuvNone;
    uint8_t RawYuvMatrix = rymBT601;
    uint8_t RawYuvRange = ryrLimited;

    // --- TIFF -----------------------------------------------------------------------------
    uint8_t TiffCompression = 0;
    int32_t TiffImageIndex = 0;
    int32_t TiffSubIndex = -1;
    uint32_t TiffNewSubfileType = 0;
    uint8_t TiffPhotometric = 2;
    int32_t TiffPlanarConfig = 1;
    int32_t TiffXPos = 0;
    int32_t TiffYPos = 0;
    int32_t TiffTileToLoad = -1;
    std::string TiffDocumentName;
    std::string TiffImageDescription;
    std::string TiffPageName;
    int32_t TiffPageNumber = -1;
    int32_t TiffPageCount = -1;
    int32_t TiffOrientation = 1;
    bool TiffAutoOrientation = false;
    int32_t TiffJPEGQuality = 80;
    uint8_t TiffJPEGColorSpace = 2;
    int32_t TiffZipCompression = 1;
    int32_t TiffStripCount = 0;
    // Horizontal differencing of written pages: 0 as the compression decides (LZW pages), 1 never,
    // 2 also for Deflate pages. Only 8-bit colour pages (not palette, not grey) without alpha
    // take it.
    int32_t TiffPredictor = 0;
    int32_t TiffImageCount = 0;
    int32_t TiffFillOrder = 1;
    bool TiffLittleEndian = true;
    std::vector<uint8_t> TiffPhotoshopResources;   // tag 34377
    std::vector<uint8_t> TiffPhotoshopSourceData;  // tag 37724
    bool TiffBigTIFF = false;
    bool TiffNormalizeFloat = true;  // floating-point grey pages are scaled to 0..1 after reading

    // --- GIF ------------------------------------------------------------------------------
    std::string GifVersion = "GIF89a";
    int32_t GifImageIndex = 0;
    int32_t GifXPos = 0;
    int32_t GifYPos = 0;
    int32_t GifDelayTime = 0;
    bool GifTransparent = false;
    TRGB GifTransparentColor{};
    bool GifInterlaced = false;
    int32_t GifScreenWidth = 0;
    int32_t GifScreenHeight = 0;
    TRGB GifBackground{};
    int32_t GifAspectRatio = 0;
    std::vector<std::string> GifComments;
    uint8_t GifDisposal = 2;
    bool GifSingleFrame = false;
    int32_t GifImageCount = 0;

    // --- JPEG -----------------------------------------------------------------------------
    uint8_t JpegColorSpace = 2;  // 0 RGB, 1 grey, 2 YCbCr, 3 CMYK, 4 YCbCrK
    int32_t JpegQuality = 80;
    TIOJPEGDctMethod JpegDCTMethod = ioJPEG_ISLOW;
    uint8_t JpegChromaSubsampling = 1;
    bool JpegOptimalHuffman = false;
    int32_t JpegSmooth = 0;
    bool JpegProgressive = false;
    TIOJPEGScale JpegScale = ioJPEG_FULLSIZE;
    TPXMarkerList JpegMarkers;
    int32_t JpegScaleUsed = 1;
    int32_t JpegWarningCount = 0;
    int32_t JpegWarningCode = 0;
    bool JpegAutoOrientation = false;
    bool JpegPreferThumbnail = false;

    // --- JPEG 2000 (writing options only; the format itself is not built) ------------------
    uint8_t J2000ColorSpace = 1;  // 0 grey, 1 RGB, 2 YCbCr
    double J2000Rate = 1.0;
    int32_t J2000ScalableBy = 0;

    // --- PCX ------------------------------------------------------------------------------
    int32_t PcxVersion = 5;
    bool PcxCompression = true;

    // --- BMP ------------------------------------------------------------------------------
    uint8_t BmpHeaderKind = 1;
    uint8_t BmpCompression = 0;
    bool BmpUseAlpha = false;

    // --- PNG ------------------------------------------------------------------------------
    bool PngInterlaced = false;
    TRGB PngBackground{};
    uint8_t PngFilter = 0;
    int32_t PngCompression = 5;
    std::vector<std::string> PngTextKeys;
    std::vector<std::string> PngTextValues;

    // --- TGA ------------------------------------------------------------------------------
    int32_t TgaXPos = 0;
    int32_t TgaYPos = 0;
    bool TgaCompressed = true;
    std::string TgaImageId;
    std::string TgaAuthor;
    TPXDateTime TgaDate;
    std::string TgaJobName;
    TRGB TgaBackground{};
    double TgaAspectRatio = 1.0;
    double TgaGamma = 2.2;
    bool TgaGrayLevel = false;

    // --- portable pixmaps -----------------------------------------------------------------
    std::vector<std::string> PnmComments;

    // --- metadata -------------------------------------------------------------------------
    bool ExifHasData = false;   // the file carried EXIF data (an EXIF IFD)
    TPXExifFields Exif;
    TPXIPTCList IPTC;
    TPXICC InputICCProfile;
    std::vector<uint8_t> ImagingAnnotations;  // TIFF tag 32932, opaque
    std::vector<uint8_t> Annotations;         // the library's own annotation block, opaque

protected:
    std::vector<TRGB> colorMap_;
};

class TIOParams : public TIOParamsData {
public:
    // The owner is the I/O component or the bitmap the record belongs to, or none.
    TIOParams();
    explicit TIOParams(TRastrumIO* owner);
    explicit TIOParams(TPXBitmap* owner);
    TIOParams(const TIOParams&) = delete;
    TIOParams& operator=(const TIOParams&) = delete;
    ~TIOParams();

    TRastrumIO* OwnerIO() const { return ownerIO_; }
    TPXBitmap* OwnerBitmap() const { return ownerBitmap_; }
    // The owning I/O component tells the record how to reach its current bitmap (whose size
    // ResetToDefaults reads).
    void BindOwnerBitmapSource(std::function<TPXBitmap*()> source) { ownerBitmapSource_ = std::move(source); }

    // --- palette --------------------------------------------------------------------------
    // Palette of the image: ColorMapCount triples (blue, green, red), or nullptr.
    TRGB* ColorMap() { return colorMap_.empty() ? nullptr : colorMap_.data(); }
    const TRGB* ColorMap() const { return colorMap_.empty() ? nullptr : colorMap_.data(); }
    int32_t ColorMapCount() const { return int32_t(colorMap_.size()); }
    // Frees any palette and makes room for count triples, copied from data when given (zeros
    // otherwise). A count of 0 or less leaves no palette.
    void SetColorMap(int32_t count, const TRGB* data = nullptr);
    void FreeColorMap() { colorMap_.clear(); colorMap_.shrink_to_fit(); }

    // --- operations -----------------------------------------------------------------------
    void ResetToDefaults();
    // Copies every field, with deep copies of everything the source holds.
    void Assign(const TIOParams& source);
    // Copies only the fields that steer writing.
    void CopySaveOptions(const TIOParams& source, bool withPageLayout = false);
    // Clears metadata groups (pxmd* bits); 0 clears all.
    void ClearMetadata(int32_t groups = 0);
    void SetImageIndex(int32_t index);
    void SetImageCount(int32_t count);
    void SetEnableAdjustOrientation(bool value);
    void SetDpiX(int32_t value);
    void SetDpiY(int32_t value);
    void SetDpiX(double value);
    void SetDpiY(double value);
    void SetDefaultsForPixelFormat(TPXPixelFormat pixelFormat, int32_t fileType);
    bool SetRequestedSize(int32_t width, int32_t height, bool reducedQuality = false);
    std::string FormatDescription() const;

    // XMP packet (the dictionary entry "XMP").
    std::string XMP() const;
    void SetXMP(const std::string& packet);

    // The record's own persisted form (not an image format).
    void SaveToStream(TStream& stream) const;
    void LoadFromStream(TStream& stream);
    void SaveToFile(const std::string& fileName) const;
    void LoadFromFile(const std::string& fileName);

private:
    void ReadOwnerSize();

    TRastrumIO* ownerIO_ = nullptr;
    TPXBitmap* ownerBitmap_ = nullptr;
    std::function<TPXBitmap*()> ownerBitmapSource_;
};

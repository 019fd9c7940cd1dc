/*
 * Implements the I/O parameter record that readers and writers fill and consult, together with its
 * metadata containers: a list of JPEG marker segments, an IPTC list that converts to and from the
 * IIM byte form, and an ICC profile check. The constructors take default resolutions from the
 * global settings and then call ResetToDefaults, which pulls the width and height from the owning
 * bitmap or I/O component. Several setters write one value into the generic field and its
 * per-format mirrors, so those copies stay equal. Persistence sends every field through one
 * TransferParams template, driven by either ParamsWriter or ParamsReader, so saving and loading
 * share a single field order. Format version 2 appends the extra raw-layout fields.
 */
#include "io/pxioparams.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <ctime>
#include <memory>

#include "bitmap/pxbitmap.h"
#include "common/kvpxutils.h"
#include "common/pxsettings.h"
#include "io/pxregistrylink.h"
#include "platform/pxstreams.h"

// ---------------------------------------------------------------------------------------------
TPXDateTime TPXDateTime::Now()
{
    // localtime_r fills the calendar fields in local time. tm_year counts from 1900 and tm_mon
    // from 0, hence the offsets: tm_mon 0 becomes Month 1.
    const std::time_t t = std::time(nullptr);
    std::tm parts{};
    localtime_r(&t, &parts);
    TPXDateTime d;
    d.Year = parts.tm_year + 1900;
    d.Month = parts.tm_mon + 1;
    d.Day = parts.tm_mday;
    d.Hour = parts.tm_hour;
    d.Minute = parts.tm_min;
    d.Second = parts.tm_sec;
    return d;
}

TPXDateTime TPXDateTime::Today()
{
    // Keeps the date of Now and zeros the time of day; ResetToDefaults uses this for the TGA date.
    TPXDateTime d = Now();
    d.Hour = d.Minute = d.Second = 0;
    return d;
}

// ---------------------------------------------------------------------------------------------
int32_t TPXMarkerList::AddMarker(uint8_t marker, const void* data, int64_t length)
{
    // The new marker goes in at the end, so after the insert its index is the new Count() minus
    // one.
    InsertMarker(Count(), marker, data, length);
    return Count() - 1;
}

void TPXMarkerList::InsertMarker(int32_t index, uint8_t marker, const void* data, int64_t length)
{
    TPXMarker m;
    m.Marker = marker;
    // A null pointer or a length of zero or less still inserts the marker, with empty Data.
    if (data && length > 0) {
        const auto* p = static_cast<const uint8_t*>(data);
        m.Data.assign(p, p + length);
    }
    // An out-of-range index goes to the nearest end instead of failing: with two markers, -3
    // inserts at 0 and 99 appends at 2.
    index = std::clamp(index, 0, Count());
    Markers.insert(Markers.begin() + index, std::move(m));
}

void TPXMarkerList::DeleteMarker(int32_t index)
{
    // An index out of range is ignored without error.
    if (index >= 0 && index < Count())
        Markers.erase(Markers.begin() + index);
}

int32_t TPXMarkerList::IndexOf(uint8_t marker, int32_t start) const
{
    // A negative start counts as 0. Passing the previous hit plus one walks through every marker
    // with the same code, and -1 ends the walk.
    for (int32_t i = std::max(start, 0); i < Count(); ++i)
        if (Markers[size_t(i)].Marker == marker)
            return i;
    return -1;
}

void TPXMarkerList::RemoveMarkers(uint8_t marker)
{
    // Removes every marker with this code; the others keep their relative order.
    std::erase_if(Markers, [marker](const TPXMarker& m) { return m.Marker == marker; });
}

namespace {
// Matches only an APP1 (0xE1) segment whose data begins with the six signature bytes; a shorter or
// differently headed APP1 segment does not count.
bool IsExifSegment(const TPXMarker& m)
{
    static const uint8_t sig[6] = {'E', 'x', 'i', 'f', 0, 0};
    return m.Marker == 0xE1 && m.Data.size() >= 6 && std::memcmp(m.Data.data(), sig, 6) == 0;
}
}  // namespace

void TPXMarkerList::Sort()
{
    // The stable sort orders segments by marker code. Within the same code, Exif APP1 segments
    // move ahead of the other APP1 segments, and all other ties keep their original order.
    std::stable_sort(Markers.begin(), Markers.end(), [](const TPXMarker& a, const TPXMarker& b) {
        if (a.Marker != b.Marker)
            return a.Marker < b.Marker;
        return IsExifSegment(a) && !IsExifSegment(b);
    });
}

// ---------------------------------------------------------------------------------------------
void TPXIPTCList::Add(uint8_t record, uint8_t dataSet, const std::string& text)
{
    // Stores the text bytes as given, with no terminator; a repeated record/dataset pair adds a
    // second record.
    Records.push_back(TPXIPTCRecord{record, dataSet, std::vector<uint8_t>(text.begin(), text.end())});
}

std::string TPXIPTCList::StringItem(uint8_t record, uint8_t dataSet) const
{
    // Returns the first matching record only. An absent record and an empty one both give an empty
    // string.
    for (const auto& r : Records)
        if (r.Record == record && r.DataSet == dataSet)
            return std::string(r.Data.begin(), r.Data.end());
    return std::string();
}

void TPXIPTCList::LoadFromIIM(const uint8_t* data, int64_t length)
{
    // The list is cleared first, so after damaged input it holds exactly the datasets decoded
    // before the loop stopped.
    Records.clear();
    int64_t pos = 0;
    // Each dataset starts with a five-byte header: tag byte 0x1C, record, dataset and a big-endian
    // 16-bit size. Null data or fewer than five bytes left ends the loop.
    while (data && pos + 5 <= length) {
        // The first byte that is not the tag ends the parse without error, so trailing padding is
        // ignored.
        if (data[pos] != 0x1C)
            break;
        const uint8_t record = data[pos + 1];
        const uint8_t dataSet = data[pos + 2];
        int64_t size = ReadBE16(data + pos + 3);
        pos += 5;
        // When the size word has its top bit set, its low 15 bits give how many following bytes
        // hold the real length. For example, 0x8004 means a four-byte big-endian length follows.
        if (size & 0x8000) {
            // Extended dataset: the low bits give how many bytes hold the length.
            const int64_t lengthBytes = size & 0x7FFF;
            // At most four length bytes are accepted, which keeps the shifted size within 32 bits.
            // Length bytes that run past the end stop the parse.
            if (lengthBytes > 4 || pos + lengthBytes > length)
                break;
            size = 0;
            for (int64_t i = 0; i < lengthBytes; ++i)
                size = (size << 8) | data[pos + i];
            pos += lengthBytes;
        }
        // Checked against the bytes left rather than as pos + size, so a huge size cannot
        // overflow. A truncated dataset is dropped and the parse stops.
        if (size > length - pos)
            break;
        Records.push_back(TPXIPTCRecord{record, dataSet, std::vector<uint8_t>(data + pos, data + pos + size)});
        pos += size;
    }
}

// Writes the same layout that LoadFromIIM reads, so a list survives a round trip.
std::vector<uint8_t> TPXIPTCList::SaveToIIM() const
{
    std::vector<uint8_t> out;
    for (const auto& r : Records) {
        out.push_back(0x1C);
        out.push_back(r.Record);
        out.push_back(r.DataSet);
        const size_t n = r.Data.size();
        // Sizes below 0x8000 fit the plain 16-bit field. Larger ones use the extended form 0x80
        // 0x04 plus a four-byte length: 40000 bytes (0x9C40) is written as 80 04 00 00 9C 40.
        if (n < 0x8000) {
            out.push_back(uint8_t(n >> 8));
            out.push_back(uint8_t(n));
        } else {
            out.push_back(0x80);
            out.push_back(4);
            for (int shift = 24; shift >= 0; shift -= 8)
                out.push_back(uint8_t(uint32_t(n) >> shift));
        }
        out.insert(out.end(), r.Data.begin(), r.Data.end());
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
bool TPXICC::IsValid() const
{
    // A profile needs at least 132 bytes: the 128-byte header plus the four-byte tag count.
    if (Raw.size() < 132)
        return false;
    const uint32_t declared = ReadBE32(Raw.data());
    // The big-endian size in the first four bytes must be at least 132 and must not exceed the
    // buffer; extra bytes after it are accepted. The signature must sit at offset 36.
    return declared >= 132 && declared <= Raw.size() && std::memcmp(Raw.data() + 36, "acsp", 4) == 0;
}

// ---------------------------------------------------------------------------------------------
TIOParams::TIOParams()
{
    // The resolution is set before ResetToDefaults. For a bitmap-owned record, ResetToDefaults
    // leaves DpiX and DpiY alone, so these lines are its only source of defaults.
    DpiX = PXGlobalSettings().DefaultDpiX;
    DpiY = PXGlobalSettings().DefaultDpiY;
    ResetToDefaults();
}

TIOParams::TIOParams(TRastrumIO* owner) : ownerIO_(owner)
{
    DpiX = PXGlobalSettings().DefaultDpiX;
    DpiY = PXGlobalSettings().DefaultDpiY;
    ResetToDefaults();
}

TIOParams::TIOParams(TPXBitmap* owner) : ownerBitmap_(owner)
{
    // A record owned by a bitmap keeps its resolution over resets; it starts at the defaults.
    DpiX = PXGlobalSettings().DefaultDpiX;
    DpiY = PXGlobalSettings().DefaultDpiY;
    ResetToDefaults();
}

TIOParams::~TIOParams() = default;

// For a record owned by the I/O component, the bitmap comes from ownerBitmapSource_, which
// overrides ownerBitmap_. If that callback is unset or returns null, the size becomes 0 by 0.
void TIOParams::ReadOwnerSize()
{
    TPXBitmap* bitmap = ownerBitmap_;
    if (ownerIO_)
        bitmap = ownerBitmapSource_ ? ownerBitmapSource_() : nullptr;
    if (bitmap) {
        Width = bitmap->Width();
        Height = bitmap->Height();
    } else {
        Width = 0;
        Height = 0;
    }
}

void TIOParams::ResetToDefaults()
{
    const auto& settings = PXGlobalSettings();
    const auto& io = settings.IODefaults;

    // Dictionary is cleared here, so an XMP packet kept under its "XMP" key is lost on reset.
    Dictionary.clear();
    FreeColorMap();
    FileName.clear();
    FileType = 0;
    BitsPerSample = 8;
    SamplesPerPixel = 3;
    NativePixelFormat = false;

    // A record with no owner keeps its previous Width and Height through a reset; owned records
    // reread them from the owner.
    if (ownerIO_ || ownerBitmap_)
        ReadOwnerSize();
    // A record owned by a bitmap keeps its current resolution; all other records go back to the
    // settings' defaults.
    if (!ownerBitmap_) {
        DpiX = settings.DefaultDpiX;
        DpiY = settings.DefaultDpiY;
    }

    RequestedWidth = 0;
    RequestedHeight = 0;
    RequestedSizeEnabled = false;
    // The setters are used instead of plain assignments so the generic, TIFF and GIF copies of the
    // index and count, and the three orientation flags, are reset together.
    SetImageIndex(0);
    SetImageCount(0);
    IsPreview = false;
    ThumbnailRequested = false;
    ReadMetadata = true;
    HeaderlessBitmap = false;
    SetEnableAdjustOrientation(io.EnableAdjustOrientation);
    StoredWidth = 0;
    StoredHeight = 0;

    // TIFF
    TiffCompression = 0;
    TiffSubIndex = -1;
    TiffNewSubfileType = 0;
    TiffPhotometric = 2;
    TiffPlanarConfig = 1;
    TiffXPos = 0;
    TiffYPos = 0;
    TiffTileToLoad = -1;
    TiffDocumentName.clear();
    TiffImageDescription.clear();
    TiffPageName.clear();
    TiffPageNumber = -1;
    TiffPageCount = -1;
    TiffOrientation = 1;
    // TIFF's embedded-JPEG quality starts from the same settings value as JpegQuality.
    TiffJPEGQuality = io.JPEG_Quality;
    TiffJPEGColorSpace = 2;
    TiffZipCompression = 1;
    TiffStripCount = 0;
    TiffPredictor = 0;
    TiffFillOrder = 1;
    TiffLittleEndian = true;
    TiffPhotoshopResources.clear();
    TiffPhotoshopSourceData.clear();
    TiffBigTIFF = false;
    TiffNormalizeFloat = true;

    // GIF
    GifVersion = "GIF89a";
    GifXPos = 0;
    GifYPos = 0;
    GifDelayTime = 0;
    GifTransparent = false;
    GifTransparentColor = TRGB{};
    GifInterlaced = false;
    GifScreenWidth = 0;
    GifScreenHeight = 0;
    GifBackground = TRGB{};
    GifAspectRatio = 0;
    GifComments.clear();
    GifDisposal = 2;
    GifSingleFrame = false;

    // JPEG (the warning count and code belong to the last read and are left alone)
    JpegColorSpace = 2;
    JpegQuality = io.JPEG_Quality;
    // Settings values are clamped into the enum's range, so a stored 7 becomes method 2 and a
    // negative value becomes 0.
    JpegDCTMethod = TIOJPEGDctMethod(std::clamp(io.JPEG_DCTMethod, 0, 2));
    JpegChromaSubsampling = 1;
    JpegOptimalHuffman = false;
    JpegSmooth = 0;
    JpegProgressive = false;
    // The JPEG scale is clamped the same way into 0..4.
    JpegScale = TIOJPEGScale(std::clamp(io.JPEG_Scale, 0, 4));
    JpegMarkers.Clear();
    JpegScaleUsed = 1;
    JpegPreferThumbnail = false;

    J2000ColorSpace = 1;
    J2000Rate = 1.0;
    J2000ScalableBy = 0;

    PcxVersion = 5;
    PcxCompression = true;

    BmpHeaderKind = 1;
    BmpCompression = 0;
    BmpUseAlpha = false;

    PngInterlaced = false;
    PngBackground = TRGB{};
    PngFilter = 0;
    PngCompression = 5;
    PngTextKeys.clear();
    PngTextValues.clear();

    TgaXPos = 0;
    TgaYPos = 0;
    TgaCompressed = true;
    TgaImageId.clear();
    TgaAuthor.clear();
    TgaDate = TPXDateTime::Today();
    TgaJobName.clear();
    TgaBackground = TRGB{};
    TgaAspectRatio = 1.0;
    TgaGamma = 2.2;
    TgaGrayLevel = false;

    PnmComments.clear();

    ExifHasData = false;
    // All Exif fields return to their default-constructed values, including the resolutions that
    // the DPI setters mirror into them.
    Exif = TPXExifFields{};
    IPTC.Clear();
    InputICCProfile.Clear();
    ImagingAnnotations.clear();
    Annotations.clear();

    RawColorOrder = rcoRGB;
    RawPlanes = rplInterleaved;
    RawRowAlign = 8;
    RawHeaderSize = 0;
    RawDataFormat = rdfBinary;
    RawByteOrder = rboLittle;
    RawSampleBits = 0;
    RawSampleAlign = rsaLow;
    RawPacking = rpkNone;
    RawRowStride = 0;
    RawFrameIndex = 0;
    RawFrameStride = 0;
    RawBayer = rbyNone;
    RawDemosaic = rdmEdgeAware;
    RawBlackLevel = 0;
    RawGainRed = RawGainGreen = RawGainBlue = 1.0;
    RawYuv = ryuvNone;
    RawYuvMatrix = rymBT601;
    RawYuvRange = ryrLimited;
}

void TIOParams::Assign(const TIOParams& source)
{
    // Self-assignment returns early.
    if (&source == this)
        return;
    // Only the TIOParamsData part is copied; this record's owner pointers stay as they were.
    static_cast<TIOParamsData&>(*this) = static_cast<const TIOParamsData&>(source);
}

void TIOParams::CopySaveOptions(const TIOParams& source, bool withPageLayout)
{
    (void)withPageLayout;  // the page layout belongs to document formats this library does not write
    // Copies only encoding choices. The file name, dimensions, image index, metadata and read-side
    // fields of this record are kept.
    BitsPerSample = source.BitsPerSample;
    SamplesPerPixel = source.SamplesPerPixel;
    TiffCompression = source.TiffCompression;
    TiffPhotometric = source.TiffPhotometric;
    TiffPlanarConfig = source.TiffPlanarConfig;
    TiffOrientation = source.TiffOrientation;
    TiffAutoOrientation = source.TiffAutoOrientation;
    TiffJPEGQuality = source.TiffJPEGQuality;
    TiffJPEGColorSpace = source.TiffJPEGColorSpace;
    TiffFillOrder = source.TiffFillOrder;
    TiffZipCompression = source.TiffZipCompression;
    TiffStripCount = source.TiffStripCount;
    TiffPredictor = source.TiffPredictor;
    TiffNormalizeFloat = source.TiffNormalizeFloat;
    GifInterlaced = source.GifInterlaced;
    JpegColorSpace = source.JpegColorSpace;
    JpegQuality = source.JpegQuality;
    JpegDCTMethod = source.JpegDCTMethod;
    JpegChromaSubsampling = source.JpegChromaSubsampling;
    JpegOptimalHuffman = source.JpegOptimalHuffman;
    JpegSmooth = source.JpegSmooth;
    JpegProgressive = source.JpegProgressive;
    J2000ColorSpace = source.J2000ColorSpace;
    J2000Rate = source.J2000Rate;
    J2000ScalableBy = source.J2000ScalableBy;
    PcxVersion = source.PcxVersion;
    PcxCompression = source.PcxCompression;
    BmpHeaderKind = source.BmpHeaderKind;
    BmpCompression = source.BmpCompression;
    BmpUseAlpha = source.BmpUseAlpha;
    PngInterlaced = source.PngInterlaced;
    PngFilter = source.PngFilter;
    PngCompression = source.PngCompression;
    TgaCompressed = source.TgaCompressed;
    TgaGrayLevel = source.TgaGrayLevel;
}

void TIOParams::ClearMetadata(int32_t groups)
{
    // A group mask of 0 means every group.
    if (groups == 0)
        groups = pxmdAll;
    if (groups & pxmdAnnotations) {
        ImagingAnnotations.clear();
        Annotations.clear();
    }
    if (groups & pxmdExif) {
        Exif = TPXExifFields{};
        ExifHasData = false;
    }
    if (groups & pxmdICC)
        InputICCProfile.Clear();
    if (groups & pxmdIPTC)
        IPTC.Clear();
    // With ICC also selected, every JPEG marker goes. Otherwise only the APP2 (0xE2) segments,
    // which belong to the ICC group, are kept.
    if (groups & pxmdJpegMarkers) {
        if (groups & pxmdICC)
            JpegMarkers.Clear();
        else
            std::erase_if(JpegMarkers.Markers, [](const TPXMarker& m) { return m.Marker != 0xE2; });
    }
    // The XMP packet lives in Dictionary under the "XMP" key, the same key that XMP and SetXMP
    // use.
    if (groups & pxmdXMP)
        Dictionary.erase("XMP");
    if (groups & pxmdTexts) {
        GifComments.clear();
        PngTextKeys.clear();
        PngTextValues.clear();
        TiffDocumentName.clear();
        TiffImageDescription.clear();
        TiffPageName.clear();
        TgaImageId.clear();
        TgaAuthor.clear();
        TgaJobName.clear();
        PnmComments.clear();
    }
}

void TIOParams::SetImageIndex(int32_t index)
{
    // The generic index and its TIFF and GIF mirrors are always written together, so readers of
    // any of them agree.
    ImageIndex = index;
    TiffImageIndex = index;
    GifImageIndex = index;
}

void TIOParams::SetImageCount(int32_t count)
{
    // Same mirroring for the image count.
    ImageCount = count;
    TiffImageCount = count;
    GifImageCount = count;
}

void TIOParams::SetEnableAdjustOrientation(bool value)
{
    // The generic flag and the TIFF and JPEG auto-orientation flags move together.
    EnableAdjustOrientation = value;
    TiffAutoOrientation = value;
    JpegAutoOrientation = value;
}

void TIOParams::SetDpiX(int32_t value)
{
    // The integer resolution is mirrored into the Exif X resolution.
    DpiX = value;
    Exif.XResolution = value;
}

void TIOParams::SetDpiY(int32_t value)
{
    DpiY = value;
    Exif.YResolution = value;
}

void TIOParams::SetDpiX(double value)
{
    // A non-finite value gives 0. Others are clamped to the int32 range and truncated toward zero:
    // 299.7 gives 299 and 1e12 gives 2147483647. The Exif field keeps the unrounded double.
    DpiX = std::isfinite(value) ? int32_t(std::clamp(value, -2147483648.0, 2147483647.0)) : 0;
    Exif.XResolution = value;
}

void TIOParams::SetDpiY(double value)
{
    // Same conversion as SetDpiX(double), for the vertical resolution.
    DpiY = std::isfinite(value) ? int32_t(std::clamp(value, -2147483648.0, 2147483647.0)) : 0;
    Exif.YResolution = value;
}

void TIOParams::SetColorMap(int32_t count, const TRGB* data)
{
    // The previous map is always released first, so a count of zero or less leaves the record with
    // no map.
    FreeColorMap();
    if (count <= 0)
        return;
    // When data is given it must hold count entries. A null pointer instead gives count
    // zero-valued entries.
    if (data)
        colorMap_.assign(data, data + count);
    else
        colorMap_.assign(size_t(count), TRGB{});
}

void TIOParams::SetDefaultsForPixelFormat(TPXPixelFormat pixelFormat, int32_t fileType)
{
    // Columns: bits per sample, samples per pixel, JPEG colour space, JPEG 2000 colour space and
    // TIFF photometric. Rows must follow the pixel-format enum order exactly, with
    // PXPixelFormatCount rows; the pxNull row is never read.
    struct Row {
        int32_t bits, samples;
        uint8_t jpegSpace, j2000Space, photometric;
    };
    static const Row rows[PXPixelFormatCount] = {
        {0, 0, 0, 0, 0},  // pxNull: unchanged
        {1, 1, 1, 0, 1},  // px1g
        {8, 1, 2, 1, 3},  // px8p
        {8, 1, 1, 0, 1},  // px8g
        {16, 1, 1, 0, 1}, // px16g
        {8, 3, 2, 1, 2},  // px24RGB
        {32, 1, 1, 0, 1}, // px32f
        {8, 4, 3, 1, 5},  // pxCMYK
        {16, 3, 2, 1, 2}, // pxRGB48
        {8, 3, 2, 1, 7},  // pxCIELab
        {8, 4, 2, 1, 2},  // px32RGB
    };
    // For pxNull or an invalid format the fields are left unchanged, but the steps after this
    // block still run.
    if (pixelFormat != pxNull && IsValidPixelFormat(pixelFormat)) {
        const Row& r = rows[pixelFormat];
        BitsPerSample = r.bits;
        SamplesPerPixel = r.samples;
        JpegColorSpace = r.jpegSpace;
        J2000ColorSpace = r.j2000Space;
        TiffPhotometric = r.photometric;
        // A 32-bit RGB source turns on BMP alpha; other formats leave BmpUseAlpha as it was.
        if (pixelFormat == px32RGB)
            BmpUseAlpha = true;
    }
    // TIFF's embedded-JPEG colour space always follows JpegColorSpace, even when the pixel format
    // was not applied.
    TiffJPEGColorSpace = JpegColorSpace;
    // Example: pxRGB48 for GIF gives 16 bits, capped to 8, and 3 samples; px32RGB for PCX caps its
    // 4 samples to 3.
    if (fileType == 2 || fileType == 4) {  // GIF and PCX hold at most 8-bit samples, 3 channels
        if (BitsPerSample > 8)
            BitsPerSample = 8;
        if (SamplesPerPixel > 3)
            SamplesPerPixel = 3;
    }
}

bool TIOParams::SetRequestedSize(int32_t width, int32_t height, bool reducedQuality)
{
    const auto& io = PXGlobalSettings().IODefaults;
    // Both sides must be at least 1 for the request to count. The given width and height are still
    // stored when it does not.
    const bool hasSize = width >= 1 && height >= 1;
    RequestedSizeEnabled = hasSize;
    RequestedWidth = width;
    RequestedHeight = height;
    // A preview needs reducedQuality and both sides at most 120: 100×80 with reducedQuality sets
    // IsPreview and JpegPreferThumbnail, while 100×200 does not.
    IsPreview = hasSize && reducedQuality && width <= 120 && height <= 120;
    JpegPreferThumbnail = IsPreview;
    // A requested size lets the JPEG reader choose its scale. Without one, the scale goes back to
    // the settings default, and the DCT method is reset in both cases.
    JpegScale = hasSize ? ioJPEG_AUTOCALC : TIOJPEGScale(std::clamp(io.JPEG_Scale, 0, 4));
    JpegDCTMethod = TIOJPEGDctMethod(std::clamp(io.JPEG_DCTMethod, 0, 2));
    const int32_t thumb = PXGlobalSettings().ThumbnailSize;
    // The result is whether the request fits within the global thumbnail size, compared on each
    // side.
    ThumbnailRequested = hasSize && width <= thumb && height <= thumb;
    return ThumbnailRequested;
}

std::string TIOParams::FormatDescription() const
{
    std::string name, extension;
    const auto link = PXGetRegistryLink();
    // The name and extension come through the registry link. With no link installed, or an id the
    // link does not know, the description is empty.
    if (!link.FormatNames || !link.FormatNames(FileType, name, extension))
        return std::string();
    // The extension is upper-cased byte by byte, ASCII letters only.
    for (auto& c : extension)
        if (c >= 'a' && c <= 'z')
            c = char(c - 'a' + 'A');

    std::string detail;
    // Cases use the registry ids: 1 TIFF, 2 GIF, 3 JPEG, 4 PCX, 5 BMP, 8 PNG, 11 TGA, 13 and 14
    // JPEG 2000.
    switch (FileType) {
    case 1: {
        static const char* const names[] = {"Uncompressed", "Huffman", "Group 3 Fax", "Group 3 Fax 2D",
                                            "Group 4 Fax", "LZW", "Jpeg v5", "Jpeg", "PackBits RLE", "ZIP",
                                            "Deflate"};
        // The name table has 11 entries, so only compression values up to 10 get a detail.
        if (TiffCompression <= 10)
            detail = names[TiffCompression];
        break;
    }
    case 2:
        if (GifInterlaced)
            detail = "Interlaced";
        break;
    case 8:
        if (PngInterlaced)
            detail = "Interlaced";
        break;
    case 3:
        switch (JpegColorSpace) {
        case 1: detail = "Gray Scale"; break;
        case 2: detail = "YCbCr"; break;
        case 3: detail = "CMYK"; break;
        case 4: detail = "YCbCrK"; break;
        default: break;
        }
        break;
    case 4:
        if (!PcxCompression)
            detail = "Uncompressed";
        break;
    case 5: {
        static const char* const kinds[] = {"v1", "v3", "OS/2 v1", "OS/2 v2", "", "v4", "v5"};
        // Header kind 4 maps to an empty text, which leaves the detail empty.
        if (BmpHeaderKind <= 6)
            detail = kinds[BmpHeaderKind];
        break;
    }
    case 11:
        detail = TgaCompressed ? "Compressed" : "Uncompressed";
        break;
    case 13:
    case 14:
        switch (J2000ColorSpace) {
        case 0: detail = "Gray Scale"; break;
        case 1: detail = "RGB"; break;
        case 2: detail = "YCbCr"; break;
        default: break;
        }
        break;
    default: break;
    }
    // Example: a JPEG whose JpegColorSpace is 2 gives "name (EXT YCbCr)"; with no detail the
    // result is "name (EXT)".
    if (detail.empty())
        return name + " (" + extension + ")";
    return name + " (" + extension + " " + detail + ")";
}

std::string TIOParams::XMP() const
{
    const auto it = Dictionary.find("XMP");
    // An absent key gives an empty string, the same as an empty packet.
    return it == Dictionary.end() ? std::string() : it->second;
}

void TIOParams::SetXMP(const std::string& packet)
{
    // An empty packet removes the key, so the dictionary never stores an empty XMP entry.
    if (packet.empty())
        Dictionary.erase("XMP");
    else
        Dictionary["XMP"] = packet;
}

// ---------------------------------------------------------------------------------------------
// Persisted form: the magic text, a format version, then every field in a fixed order. One
// transfer routine lists the fields for both directions so the two can never disagree.
namespace {
// Written without its terminating zero; LoadFromStream compares the same number of bytes.
const char kParamsMagic[] = "PXIOPARAMSMAGIC";
// Version 2 adds the sensor and video raw layouts at the end; version 1 streams still load.
constexpr uint32_t kParamsVersion = 2;
const char kBadParamsStream[] =
    "Invalid TIOParams stream. Do not use TIOParams.LoadFromStream or LoadFromFile to load parameters from image files";

// Appends each value in little-endian form to an in-memory buffer. Its operators take non-const
// references only so that TransferParams can drive this writer and ParamsReader with the same
// calls; each overload must produce exactly the bytes the matching reader overload consumes.
class ParamsWriter {
public:
    std::vector<uint8_t> bytes;
    void Raw(const void* p, size_t n)
    {
        const auto* b = static_cast<const uint8_t*>(p);
        bytes.insert(bytes.end(), b, b + n);
    }
    void operator()(bool& v) { uint8_t b = v ? 1 : 0; Raw(&b, 1); }
    void operator()(uint8_t& v) { Raw(&v, 1); }
    void operator()(int32_t& v) { uint8_t b[4]; WriteLE32(b, uint32_t(v)); Raw(b, 4); }
    void operator()(uint32_t& v) { uint8_t b[4]; WriteLE32(b, v); Raw(b, 4); }
    // The 64-bit value is written as two 32-bit halves, low half first.
    void operator()(int64_t& v)
    {
        uint8_t b[8];
        WriteLE32(b, uint32_t(uint64_t(v)));
        WriteLE32(b + 4, uint32_t(uint64_t(v) >> 32));
        Raw(b, 8);
    }
    void operator()(double& v)
    {
        // The double's bit pattern is copied through an integer, so the exact value, NaN included,
        // is kept.
        uint64_t u;
        std::memcpy(&u, &v, 8);
        uint8_t b[8];
        WriteLE32(b, uint32_t(u));
        WriteLE32(b + 4, uint32_t(u >> 32));
        Raw(b, 8);
    }
    // Every count and length is a 32-bit value; sizes of 4 GiB or more would not fit it.
    void Size(size_t n) { uint32_t v = uint32_t(n); (*this)(v); }
    void operator()(std::string& s) { Size(s.size()); Raw(s.data(), s.size()); }
    void operator()(std::vector<uint8_t>& v) { Size(v.size()); Raw(v.data(), v.size()); }
    void operator()(std::vector<std::string>& v)
    {
        Size(v.size());
        for (auto& s : v)
            (*this)(s);
    }
    void operator()(TRGB& c) { Raw(&c, 3); }
    void operator()(std::vector<TRGB>& v) { Size(v.size()); Raw(v.data(), v.size() * 3); }
    void operator()(TPXDateTime& d)
    {
        (*this)(d.Year); (*this)(d.Month); (*this)(d.Day); (*this)(d.Hour); (*this)(d.Minute); (*this)(d.Second);
    }
    void operator()(std::map<std::string, std::string>& m)
    {
        Size(m.size());
        for (auto& [k, v] : m) {
            // Map keys are const, so a copy is handed to the non-const string operator.
            std::string key = k;
            (*this)(key);
            (*this)(v);
        }
    }
    void operator()(TPXMarkerList& l)
    {
        Size(l.Markers.size());
        for (auto& m : l.Markers) {
            (*this)(m.Marker);
            (*this)(m.Data);
        }
    }
    void operator()(TPXIPTCList& l)
    {
        Size(l.Records.size());
        for (auto& r : l.Records) {
            (*this)(r.Record);
            (*this)(r.DataSet);
            (*this)(r.Data);
        }
    }
    // Enums are stored as one byte; the reader casts that byte straight back.
    template <typename E> requires std::is_enum_v<E> void operator()(E& e)
    {
        uint8_t v = uint8_t(e);
        (*this)(v);
    }
    template <typename T, size_t N> void operator()(T (&a)[N])
    {
        for (auto& x : a)
            (*this)(x);
    }
};

// Reads the buffer produced by ParamsWriter. Any read that would pass the end throws EPXException
// with the bad-stream message.
class ParamsReader {
public:
    ParamsReader(const uint8_t* p, size_t n) : p_(p), n_(n) {}
    void Raw(void* out, size_t n)
    {
        // pos_ never exceeds n_, so n_ - pos_ cannot wrap around below zero.
        if (n > n_ - pos_)
            throw EPXException(kBadParamsStream);
        if (n == 0)
            return;  // an empty block: out may be the null data() of an empty vector
        std::memcpy(out, p_ + pos_, n);
        pos_ += n;
    }
    void operator()(bool& v) { uint8_t b; Raw(&b, 1); v = b != 0; }
    void operator()(uint8_t& v) { Raw(&v, 1); }
    void operator()(int32_t& v) { uint8_t b[4]; Raw(b, 4); v = int32_t(ReadLE32(b)); }
    void operator()(uint32_t& v) { uint8_t b[4]; Raw(b, 4); v = ReadLE32(b); }
    void operator()(int64_t& v)
    {
        uint8_t b[8];
        Raw(b, 8);
        v = int64_t(uint64_t(ReadLE32(b)) | (uint64_t(ReadLE32(b + 4)) << 32));
    }
    void operator()(double& v)
    {
        uint8_t b[8];
        Raw(b, 8);
        const uint64_t u = uint64_t(ReadLE32(b)) | (uint64_t(ReadLE32(b + 4)) << 32);
        std::memcpy(&v, &u, 8);
    }
    // A count of items of at least itemSize bytes each; refused when the rest cannot hold them.
    size_t Size(size_t itemSize)
    {
        uint32_t n;
        (*this)(n);
        // Refuses a count before anything is allocated when even the smallest encoding of that
        // many items cannot fit. For example, a million strings need at least 4,000,000 bytes, so
        // with 100 bytes left the read throws. The 64-bit product cannot overflow.
        if (itemSize > 0 && uint64_t(n) * itemSize > n_ - pos_)
            throw EPXException(kBadParamsStream);
        return n;
    }
    void operator()(std::string& s)
    {
        s.resize(Size(1));
        Raw(s.data(), s.size());
    }
    void operator()(std::vector<uint8_t>& v)
    {
        v.resize(Size(1));
        Raw(v.data(), v.size());
    }
    void operator()(std::vector<std::string>& v)
    {
        // Each string costs at least its four-byte length prefix.
        v.assign(Size(4), std::string());
        for (auto& s : v)
            (*this)(s);
    }
    void operator()(TRGB& c) { Raw(&c, 3); }
    void operator()(std::vector<TRGB>& v)
    {
        // Each colour is three bytes.
        v.resize(Size(3));
        Raw(v.data(), v.size() * 3);
    }
    void operator()(TPXDateTime& d)
    {
        (*this)(d.Year); (*this)(d.Month); (*this)(d.Day); (*this)(d.Hour); (*this)(d.Minute); (*this)(d.Second);
    }
    void operator()(std::map<std::string, std::string>& m)
    {
        m.clear();
        // Each map entry holds two length-prefixed strings, so at least 8 bytes.
        const size_t n = Size(8);
        for (size_t i = 0; i < n; ++i) {
            std::string k, v;
            (*this)(k);
            (*this)(v);
            // A key that appears twice keeps the later value.
            m[k] = v;
        }
    }
    void operator()(TPXMarkerList& l)
    {
        // Each marker takes at least one code byte plus a four-byte length.
        l.Markers.assign(Size(5), TPXMarker{});
        for (auto& m : l.Markers) {
            (*this)(m.Marker);
            (*this)(m.Data);
        }
    }
    void operator()(TPXIPTCList& l)
    {
        // Each IPTC record takes at least two code bytes plus a four-byte length.
        l.Records.assign(Size(6), TPXIPTCRecord{});
        for (auto& r : l.Records) {
            (*this)(r.Record);
            (*this)(r.DataSet);
            (*this)(r.Data);
        }
    }
    template <typename E> requires std::is_enum_v<E> void operator()(E& e)
    {
        uint8_t v;
        (*this)(v);
        e = E(v);
    }
    template <typename T, size_t N> void operator()(T (&a)[N])
    {
        for (auto& x : a)
            (*this)(x);
    }

private:
    const uint8_t* p_;
    size_t n_;
    size_t pos_ = 0;
};

// The field order here is part of the stored format. Reordering, inserting or removing a field
// makes streams written before the change unreadable.
template <typename Ar> void TransferExif(Ar& ar, TPXExifFields& e)
{
    ar(e.Make); ar(e.Model); ar(e.Software); ar(e.DateTime); ar(e.Artist); ar(e.Copyright);
    ar(e.ImageDescription); ar(e.Orientation); ar(e.XResolution); ar(e.YResolution); ar(e.ResolutionUnit);
    ar(e.WhitePoint); ar(e.PrimaryChromaticities); ar(e.YCbCrCoefficients); ar(e.YCbCrPositioning);
    ar(e.ReferenceBlackWhite); ar(e.Rating); ar(e.SubjectArea);
    ar(e.XPTitle); ar(e.XPComment); ar(e.XPAuthor); ar(e.XPKeywords); ar(e.XPSubject);
    ar(e.ExposureTime); ar(e.FNumber); ar(e.ExposureProgram); ar(e.ISOSpeedRatings); ar(e.ExifVersion);
    ar(e.DateTimeOriginal); ar(e.DateTimeDigitized); ar(e.CompressedBitsPerPixel); ar(e.ShutterSpeedValue);
    ar(e.ApertureValue); ar(e.BrightnessValue); ar(e.ExposureBiasValue); ar(e.MaxApertureValue);
    ar(e.SubjectDistance); ar(e.MeteringMode); ar(e.LightSource); ar(e.Flash); ar(e.FocalLength);
    ar(e.UserComment); ar(e.UserCommentCode); ar(e.SubsecTime); ar(e.SubsecTimeOriginal);
    ar(e.SubsecTimeDigitized); ar(e.FlashPixVersion); ar(e.ColorSpace); ar(e.PixelXDimension);
    ar(e.PixelYDimension); ar(e.RelatedSoundFile); ar(e.FocalPlaneXResolution); ar(e.FocalPlaneYResolution);
    ar(e.FocalPlaneResolutionUnit); ar(e.SubjectLocation); ar(e.ExposureIndex); ar(e.SensingMethod);
    ar(e.FileSource); ar(e.SceneType); ar(e.CustomRendered); ar(e.ExposureMode); ar(e.WhiteBalance);
    ar(e.DigitalZoomRatio); ar(e.FocalLengthIn35mmFilm); ar(e.SceneCaptureType); ar(e.GainControl);
    ar(e.Contrast); ar(e.Saturation); ar(e.Sharpness); ar(e.SubjectDistanceRange); ar(e.ImageUniqueID);
    ar(e.CameraOwnerName); ar(e.BodySerialNumber); ar(e.LensMake); ar(e.LensModel); ar(e.LensSerialNumber);
    ar(e.Gamma); ar(e.MakerNote); ar(e.MakerNoteLittleEndian); ar(e.InteropIndex); ar(e.InteropVersion);
    ar(e.GPSVersionID); ar(e.GPSLatitudeRef); ar(e.GPSLatitude); ar(e.GPSLongitudeRef); ar(e.GPSLongitude);
    ar(e.GPSAltitudeRef); ar(e.GPSAltitude); ar(e.GPSTimeStamp); ar(e.GPSSatellites); ar(e.GPSStatus);
    ar(e.GPSMeasureMode); ar(e.GPSDOP); ar(e.GPSSpeedRef); ar(e.GPSSpeed); ar(e.GPSTrackRef); ar(e.GPSTrack);
    ar(e.GPSImgDirectionRef); ar(e.GPSImgDirection); ar(e.GPSMapDatum); ar(e.GPSDestLatitudeRef);
    ar(e.GPSDestLatitude); ar(e.GPSDestLongitudeRef); ar(e.GPSDestLongitude); ar(e.GPSDestBearingRef);
    ar(e.GPSDestBearing); ar(e.GPSDestDistanceRef); ar(e.GPSDestDistance); ar(e.GPSDateStamp); ar(e.HasGPS);
    ar(e.Thumbnail);
}

// This list is the layout of the persisted record. New fields must go after the version check
// under a new version number, as the version 2 raw fields do.
template <typename Ar> void TransferParams(Ar& ar, TIOParamsData& p, std::vector<TRGB>& colorMap, uint32_t version)
{
    ar(p.Dictionary); ar(p.BitsPerSample); ar(p.FileName); ar(p.SamplesPerPixel); ar(p.Width); ar(p.Height);
    ar(p.RequestedSizeEnabled); ar(p.RequestedWidth); ar(p.RequestedHeight); ar(p.DpiX); ar(p.DpiY);
    ar(p.FileType); ar(p.ImageCount); ar(p.IsPreview); ar(p.ReadMetadata); ar(p.ThumbnailRequested);
    ar(p.HeaderlessBitmap); ar(p.EnableAdjustOrientation); ar(p.StoredWidth); ar(p.StoredHeight);
    ar(p.ImageIndex); ar(p.NativePixelFormat);
    ar(p.RawColorOrder); ar(p.RawPlanes); ar(p.RawRowAlign); ar(p.RawHeaderSize); ar(p.RawDataFormat);
    ar(p.TiffCompression); ar(p.TiffImageIndex); ar(p.TiffSubIndex); ar(p.TiffNewSubfileType);
    ar(p.TiffPhotometric); ar(p.TiffPlanarConfig); ar(p.TiffXPos); ar(p.TiffYPos); ar(p.TiffTileToLoad);
    ar(p.TiffDocumentName); ar(p.TiffImageDescription); ar(p.TiffPageName); ar(p.TiffPageNumber);
    ar(p.TiffPageCount); ar(p.TiffOrientation); ar(p.TiffAutoOrientation); ar(p.TiffJPEGQuality);
    ar(p.TiffJPEGColorSpace); ar(p.TiffZipCompression); ar(p.TiffStripCount); ar(p.TiffImageCount);
    ar(p.TiffFillOrder); ar(p.TiffLittleEndian); ar(p.TiffPhotoshopResources); ar(p.TiffPhotoshopSourceData);
    ar(p.TiffBigTIFF); ar(p.TiffNormalizeFloat);
    ar(p.GifVersion); ar(p.GifImageIndex); ar(p.GifXPos); ar(p.GifYPos); ar(p.GifDelayTime);
    ar(p.GifTransparent); ar(p.GifTransparentColor); ar(p.GifInterlaced); ar(p.GifScreenWidth);
    ar(p.GifScreenHeight); ar(p.GifBackground); ar(p.GifAspectRatio); ar(p.GifComments); ar(p.GifDisposal);
    ar(p.GifSingleFrame); ar(p.GifImageCount);
    ar(p.JpegColorSpace); ar(p.JpegQuality); ar(p.JpegDCTMethod); ar(p.JpegChromaSubsampling);
    ar(p.JpegOptimalHuffman); ar(p.JpegSmooth); ar(p.JpegProgressive); ar(p.JpegScale); ar(p.JpegMarkers);
    ar(p.JpegScaleUsed); ar(p.JpegWarningCount); ar(p.JpegWarningCode); ar(p.JpegAutoOrientation);
    ar(p.JpegPreferThumbnail);
    ar(p.J2000ColorSpace); ar(p.J2000Rate); ar(p.J2000ScalableBy);
    ar(p.PcxVersion); ar(p.PcxCompression);
    ar(p.BmpHeaderKind); ar(p.BmpCompression); ar(p.BmpUseAlpha);
    ar(p.PngInterlaced); ar(p.PngBackground); ar(p.PngFilter); ar(p.PngCompression); ar(p.PngTextKeys);
    ar(p.PngTextValues);
    ar(p.TgaXPos); ar(p.TgaYPos); ar(p.TgaCompressed); ar(p.TgaImageId); ar(p.TgaAuthor); ar(p.TgaDate);
    ar(p.TgaJobName); ar(p.TgaBackground); ar(p.TgaAspectRatio); ar(p.TgaGamma); ar(p.TgaGrayLevel);
    ar(p.PnmComments);
    ar(p.ExifHasData);
    TransferExif(ar, p.Exif);
    ar(p.IPTC);
    ar(p.InputICCProfile.Raw); ar(p.InputICCProfile.Applied);
    ar(p.ImagingAnnotations); ar(p.Annotations);
    ar(colorMap);
    // Version 1 streams end after the colour map. The later raw fields keep the values of a
    // freshly constructed TIOParamsData, which the loader starts from.
    if (version < 2)
        return;
    ar(p.RawByteOrder); ar(p.RawSampleBits); ar(p.RawSampleAlign); ar(p.RawPacking); ar(p.RawRowStride);
    ar(p.RawFrameIndex); ar(p.RawFrameStride); ar(p.RawBayer); ar(p.RawDemosaic); ar(p.RawBlackLevel);
    ar(p.RawGainRed); ar(p.RawGainGreen); ar(p.RawGainBlue); ar(p.RawYuv); ar(p.RawYuvMatrix); ar(p.RawYuvRange);
}
}  // namespace

void TIOParams::SaveToStream(TStream& stream) const
{
    // The transfer routine takes references; a copy keeps this save const-correct.
    TIOParamsData copy = *this;
    // The colour map is held outside TIOParamsData, so it is copied and transferred separately.
    std::vector<TRGB> colorMap = colorMap_;
    ParamsWriter w;
    w.Raw(kParamsMagic, sizeof kParamsMagic - 1);
    uint32_t version = kParamsVersion;
    w(version);
    TransferParams(w, copy, colorMap, version);
    // The whole record is encoded in memory first and then written in one call.
    stream.WriteBuffer(w.bytes.data(), int64_t(w.bytes.size()));
}

void TIOParams::LoadFromStream(TStream& stream)
{
    const int64_t magicLength = int64_t(sizeof kParamsMagic - 1);
    char magic[sizeof kParamsMagic] = {};
    // A short read or any mismatch in the magic text rejects the stream before anything else is
    // read.
    if (stream.Read(magic, magicLength) != magicLength || std::memcmp(magic, kParamsMagic, size_t(magicLength)) != 0)
        throw EPXException(kBadParamsStream);
    const int64_t rest = stream.Remaining();
    // At least the four-byte version must follow. The upper limit of 2 GiB caps the buffer
    // allocated on the next line.
    if (rest < 4 || rest > (int64_t(1) << 31))
        throw EPXException(kBadParamsStream);
    std::vector<uint8_t> bytes(static_cast<size_t>(rest));
    // Everything left in the stream is read, so data stored after the record is consumed too, and
    // trailing bytes are ignored.
    stream.ReadBuffer(bytes.data(), rest);
    ParamsReader r(bytes.data(), bytes.size());
    uint32_t version = 0;
    r(version);
    // Only versions 1 through kParamsVersion are accepted.
    if (version < 1 || version > kParamsVersion)
        throw EPXException(kBadParamsStream);
    // Decoded into a scratch copy first, so a damaged stream leaves the record unchanged.
    auto loaded = std::make_unique<TIOParamsData>();
    std::vector<TRGB> colorMap;
    TransferParams(r, *loaded, colorMap, version);
    // This record and its colour map are replaced only after the whole decode has succeeded. The
    // owner pointers are not part of the stream and stay as they were.
    static_cast<TIOParamsData&>(*this) = std::move(*loaded);
    colorMap_ = std::move(colorMap);
}

void TIOParams::SaveToFile(const std::string& fileName) const
{
    // fmCreate is used, so an existing file is overwritten.
    TPXWideFileStream file(fileName, fmCreate);
    SaveToStream(file);
}

void TIOParams::LoadFromFile(const std::string& fileName)
{
    // Opened for reading only. LoadFromStream then rejects image files or any other data without
    // the magic text.
    TPXWideFileStream file(fileName, fmOpenRead);
    LoadFromStream(file);
}

// Metadata of a located TIFF page (or an EXIF block) into the parameter record. Kept apart from
// the structure reader so that content detection does not depend on the parameter record.
#include <cstring>

#include "common/kvpxutils.h"
#include "common/pxsettings.h"
#include "io/pxioparams.h"
#include "io/pxtiffstruct.h"
#include "platform/pxstreams.h"

namespace {

int32_t ToInt32(int64_t v) { return ClampTo<int32_t>(v); }

// True only when pos and count are non-negative, the seek lands exactly at pos, and all count
// bytes arrive; a short read returns false with dest partly filled.
bool ReadAt(TStream& s, int64_t pos, void* dest, int64_t count)
{
    return pos >= 0 && count >= 0 && s.Seek(pos, soBeginning) == pos && s.Read(dest, count) == count;
}

// Like the other Set helpers below, this leaves the field untouched when the tag is absent, so
// values already in the record survive.
void SetString(const TPXTIFFIFDReader& ifd, uint16_t tag, std::string& field)
{
    if (ifd.HasTag(tag))
        field = ifd.ReadString(tag);
}

void SetWide(const TPXTIFFIFDReader& ifd, uint16_t tag, std::string& field)
{
    if (ifd.HasTag(tag))
        field = ifd.ReadWideString(tag);
}

// Passes the field's current value as the default for index 0, then narrows the result through
// ToInt32.
void SetInt(const TPXTIFFIFDReader& ifd, uint16_t tag, int32_t& field)
{
    if (ifd.HasTag(tag))
        field = ToInt32(ifd.ReadInteger(tag, 0, field));
}

// Reads element i at index i, passing each element's current value as its default.
template <size_t N> void SetInts(const TPXTIFFIFDReader& ifd, uint16_t tag, int32_t (&field)[N])
{
    if (ifd.HasTag(tag))
        for (size_t i = 0; i < N; ++i)
            field[i] = ToInt32(ifd.ReadInteger(tag, i, field[i]));
}

void SetReal(const TPXTIFFIFDReader& ifd, uint16_t tag, double& field)
{
    if (ifd.HasTag(tag))
        field = ifd.ReadReal(tag, 0, field);
}

template <size_t N> void SetReals(const TPXTIFFIFDReader& ifd, uint16_t tag, double (&field)[N])
{
    if (ifd.HasTag(tag))
        for (size_t i = 0; i < N; ++i)
            field[i] = ifd.ReadReal(tag, i, field[i]);
}

// The user comment starts with an 8-byte name of its character code.
void ReadUserComment(const TPXTIFFIFDReader& exif, TPXExifFields& f)
{
    if (!exif.HasTag(tagUserComment))
        return;
    // textOf keeps the bytes up to the first zero byte, or all n bytes when there is none.
    const std::vector<uint8_t> raw = exif.ReadBytes(tagUserComment);
    auto textOf = [](const uint8_t* p, size_t n) {
        size_t len = 0;
        while (len < n && p[len] != 0)
            ++len;
        return std::string(reinterpret_cast<const char*>(p), len);
    };
    // A block shorter than the 8-byte code name has no code: the code is cleared and the whole
    // block is read as text.
    if (raw.size() < 8) {
        f.UserCommentCode.clear();
        f.UserComment = textOf(raw.data(), raw.size());
        return;
    }
    // The code name ends at a zero byte and loses trailing spaces, so "UNICODE" padded with spaces
    // or zeros compares equal.
    std::string code = textOf(raw.data(), 8);
    while (!code.empty() && code.back() == ' ')
        code.pop_back();
    f.UserCommentCode = code;
    const uint8_t* body = raw.data() + 8;
    size_t n = raw.size() - 8;
    if (code == "UNICODE") {
        // UTF-16 in the byte order of the structure unless a byte-order mark says otherwise.
        bool le = exif.LittleEndian();
        // FF FE means little-endian and FE FF big-endian; the mark itself is skipped.
        if (n >= 2 && ((body[0] == 0xFF && body[1] == 0xFE) || (body[0] == 0xFE && body[1] == 0xFF))) {
            le = body[0] == 0xFF;
            body += 2;
            n -= 2;
        }
        std::u16string text;
        // Takes two bytes per unit, drops an odd trailing byte, and stops at the first zero unit.
        for (size_t i = 0; i + 1 < n; i += 2) {
            const char16_t c = char16_t(le ? ReadLE16(body + i) : ReadBE16(body + i));
            if (c == 0)
                break;
            text.push_back(c);
        }
        f.UserComment = PXUTF16ToUTF8(text);
    } else {
        // Any other code is taken as bytes up to the first zero, without conversion.
        f.UserComment = textOf(body, n);
    }
}

void ReadGPS(const TPXTIFFIFDReader& gps, TPXExifFields& f)
{
    // HasGPS is set as soon as the GPS directory is loaded, even when it holds none of the tags
    // below.
    f.HasGPS = true;
    if (gps.HasTag(0))
        for (size_t i = 0; i < 4; ++i)
            f.GPSVersionID[i] = uint8_t(gps.ReadInteger(0, i, f.GPSVersionID[i]));
    SetString(gps, 1, f.GPSLatitudeRef);
    SetReals(gps, 2, f.GPSLatitude);
    SetString(gps, 3, f.GPSLongitudeRef);
    SetReals(gps, 4, f.GPSLongitude);
    SetInt(gps, 5, f.GPSAltitudeRef);
    SetReal(gps, 6, f.GPSAltitude);
    SetReals(gps, 7, f.GPSTimeStamp);
    SetString(gps, 8, f.GPSSatellites);
    SetString(gps, 9, f.GPSStatus);
    SetString(gps, 10, f.GPSMeasureMode);
    SetReal(gps, 11, f.GPSDOP);
    SetString(gps, 12, f.GPSSpeedRef);
    SetReal(gps, 13, f.GPSSpeed);
    SetString(gps, 14, f.GPSTrackRef);
    SetReal(gps, 15, f.GPSTrack);
    SetString(gps, 16, f.GPSImgDirectionRef);
    SetReal(gps, 17, f.GPSImgDirection);
    SetString(gps, 18, f.GPSMapDatum);
    SetString(gps, 19, f.GPSDestLatitudeRef);
    SetReals(gps, 20, f.GPSDestLatitude);
    SetString(gps, 21, f.GPSDestLongitudeRef);
    SetReals(gps, 22, f.GPSDestLongitude);
    SetString(gps, 23, f.GPSDestBearingRef);
    SetReal(gps, 24, f.GPSDestBearing);
    SetString(gps, 25, f.GPSDestDistanceRef);
    SetReal(gps, 26, f.GPSDestDistance);
    SetString(gps, 29, f.GPSDateStamp);
}

// Fills only the fields whose tags are present; the user comment goes through ReadUserComment for
// its code name.
void ReadExif(const TPXTIFFIFDReader& x, TPXExifFields& f)
{
    SetReal(x, 33434, f.ExposureTime);
    SetReal(x, 33437, f.FNumber);
    SetInt(x, 34850, f.ExposureProgram);
    SetInts(x, 34855, f.ISOSpeedRatings);
    SetString(x, 36864, f.ExifVersion);
    SetString(x, 36867, f.DateTimeOriginal);
    SetString(x, 36868, f.DateTimeDigitized);
    SetReal(x, 37122, f.CompressedBitsPerPixel);
    SetReal(x, 37377, f.ShutterSpeedValue);
    SetReal(x, 37378, f.ApertureValue);
    SetReal(x, 37379, f.BrightnessValue);
    SetReal(x, 37380, f.ExposureBiasValue);
    SetReal(x, 37381, f.MaxApertureValue);
    SetReal(x, 37382, f.SubjectDistance);
    SetInt(x, 37383, f.MeteringMode);
    SetInt(x, 37384, f.LightSource);
    SetInt(x, 37385, f.Flash);
    SetReal(x, 37386, f.FocalLength);
    ReadUserComment(x, f);
    SetString(x, 37520, f.SubsecTime);
    SetString(x, 37521, f.SubsecTimeOriginal);
    SetString(x, 37522, f.SubsecTimeDigitized);
    SetString(x, 40960, f.FlashPixVersion);
    SetInt(x, 40961, f.ColorSpace);
    SetInt(x, 40962, f.PixelXDimension);
    SetInt(x, 40963, f.PixelYDimension);
    SetString(x, 40964, f.RelatedSoundFile);
    SetReal(x, 41486, f.FocalPlaneXResolution);
    SetReal(x, 41487, f.FocalPlaneYResolution);
    SetInt(x, 41488, f.FocalPlaneResolutionUnit);
    SetInts(x, 41492, f.SubjectLocation);
    SetReal(x, 41493, f.ExposureIndex);
    SetInt(x, 41495, f.SensingMethod);
    SetInt(x, 41728, f.FileSource);
    SetInt(x, 41729, f.SceneType);
    SetInt(x, 41985, f.CustomRendered);
    SetInt(x, 41986, f.ExposureMode);
    SetInt(x, 41987, f.WhiteBalance);
    SetReal(x, 41988, f.DigitalZoomRatio);
    SetInt(x, 41989, f.FocalLengthIn35mmFilm);
    SetInt(x, 41990, f.SceneCaptureType);
    SetInt(x, 41991, f.GainControl);
    SetInt(x, 41992, f.Contrast);
    SetInt(x, 41993, f.Saturation);
    SetInt(x, 41994, f.Sharpness);
    SetInt(x, 41996, f.SubjectDistanceRange);
    SetString(x, 42016, f.ImageUniqueID);
    SetString(x, 42032, f.CameraOwnerName);
    SetString(x, 42033, f.BodySerialNumber);
    SetString(x, 42035, f.LensMake);
    SetString(x, 42036, f.LensModel);
    SetString(x, 42037, f.LensSerialNumber);
    SetReal(x, 42240, f.Gamma);
    // The maker note is kept as raw bytes, together with the structure's byte order.
    if (x.HasTag(tagMakerNote)) {
        f.MakerNote = x.ReadBytes(tagMakerNote);
        f.MakerNoteLittleEndian = x.LittleEndian();
    }
}

}  // namespace

// Does nothing when the main directory is not loaded. Main tags are read first, then the Exif, GPS
// and Interop directories, each only when loaded. IPTC and XMP are read only when
// params.ReadMetadata is set.
void PXReadTIFFMetadata(const TPXTIFFPageIFDs& ifds, TIOParams& params)
{
    const TPXTIFFIFDReader& m = ifds.Main;
    TPXExifFields& f = params.Exif;
    if (!m.Loaded())
        return;
    SetString(m, tagMake, f.Make);
    SetString(m, tagModel, f.Model);
    SetString(m, tagSoftware, f.Software);
    SetString(m, tagDateTime, f.DateTime);
    SetString(m, tagArtist, f.Artist);
    SetString(m, tagCopyright, f.Copyright);
    if (m.HasTag(tagImageDescription)) {
        params.TiffImageDescription = m.ReadString(tagImageDescription);
        f.ImageDescription = params.TiffImageDescription;
    }
    // Unlike the Set helpers, this always writes Orientation, with 1 when the tag is absent.
    f.Orientation = ToInt32(m.ReadInteger(tagOrientation, 0, 1));
    SetReals(m, tagWhitePoint, f.WhitePoint);
    SetReals(m, tagPrimaryChromaticities, f.PrimaryChromaticities);
    SetReals(m, tagYCbCrCoefficients, f.YCbCrCoefficients);
    SetInt(m, tagYCbCrPositioning, f.YCbCrPositioning);
    SetReals(m, tagReferenceBlackWhite, f.ReferenceBlackWhite);
    SetInt(m, tagRating, f.Rating);
    SetInts(m, tagSubjectArea, f.SubjectArea);
    SetWide(m, tagXPTitle, f.XPTitle);
    SetWide(m, tagXPComment, f.XPComment);
    SetWide(m, tagXPAuthor, f.XPAuthor);
    SetWide(m, tagXPKeywords, f.XPKeywords);
    SetWide(m, tagXPSubject, f.XPSubject);
    if (m.HasTag(tagPhotoshop))
        params.TiffPhotoshopResources = m.ReadBytes(tagPhotoshop);
    if (m.HasTag(tagImageSourceData))
        params.TiffPhotoshopSourceData = m.ReadBytes(tagImageSourceData);
    if (m.HasTag(tagICCProfile)) {
        // The profile is cleared before its raw bytes are set.
        params.InputICCProfile.Clear();
        params.InputICCProfile.Raw = m.ReadBytes(tagICCProfile);
    }
    if (m.HasTag(tagImagingAnnotations))
        params.ImagingAnnotations = m.ReadBytes(tagImagingAnnotations);
    const int32_t annotationTag = PXGlobalSettings().AnnotationTag;
    // The tag number comes from global settings and is used only when it lies in 1..0xFFFF.
    if (annotationTag > 0 && annotationTag <= 0xFFFF && m.HasTag(uint16_t(annotationTag)))
        params.Annotations = m.ReadBytes(uint16_t(annotationTag));
    if (params.ReadMetadata) {
        if (m.HasTag(tagIPTC)) {
            const std::vector<uint8_t> iim = m.ReadBytes(tagIPTC);
            params.IPTC.Clear();
            params.IPTC.LoadFromIIM(iim.data(), int64_t(iim.size()));
        }
        const uint16_t xmpType = m.ValueType(tagXMP);
        // XMP is taken only when stored as byte or undefined values.
        if (xmpType == ttByte || xmpType == ttUndefined) {
            const std::vector<uint8_t> xmp = m.ReadBytes(tagXMP);
            params.SetXMP(std::string(xmp.begin(), xmp.end()));
        }
    }
    if (ifds.Exif.Loaded()) {
        // ExifHasData is set even when the Exif directory holds none of the tags that ReadExif
        // looks for.
        params.ExifHasData = true;
        ReadExif(ifds.Exif, f);
    }
    if (ifds.GPS.Loaded())
        ReadGPS(ifds.GPS, f);
    if (ifds.Interop.Loaded()) {
        SetString(ifds.Interop, 1, f.InteropIndex);
        SetString(ifds.Interop, 2, f.InteropVersion);
    }
}

void PXApplyTIFFResolution(const TPXTIFFIFDReader& main, TIOParams& params)
{
    const TPXTIFFResolution r = PXTIFFResolution(main);
    params.DpiX = r.DpiX;
    params.DpiY = r.DpiY;
    params.Exif.XResolution = r.X;
    params.Exif.YResolution = r.Y;
    // ResolutionUnit is 2 when the tag is absent.
    params.Exif.ResolutionUnit = ToInt32(main.ReadInteger(tagResolutionUnit, 0, 2));
}

// The stream's current position is the base that every offset in the block is relative to. Unlike
// PXApplyTIFFResolution, this does not set DpiX and DpiY; the caller gets the resolution through
// `resolution`. It returns false only when the main directory cannot be located, and thumbnail
// failures still return true.
bool PXReadEXIFBlock(TStream& stream, TIOParams& params, TPXTIFFResolution* resolution)
{
    const int64_t base = stream.Position();
    TPXTIFFPageIFDs ifds;
    int32_t count = 0;
    if (!PXLocateTIFFPage(stream, nullptr, 0, -1, base, ifds.Main, count, false))
        return false;
    PXLoadTIFFMetadataIFDs(ifds);
    PXReadTIFFMetadata(ifds, params);
    const TPXTIFFResolution r = PXTIFFResolution(ifds.Main);
    params.Exif.XResolution = r.X;
    params.Exif.YResolution = r.Y;
    params.Exif.ResolutionUnit = ToInt32(ifds.Main.ReadInteger(tagResolutionUnit, 0, 2));
    if (resolution)
        *resolution = r;

    // The thumbnail: a JPEG stream that the second IFD points to (offset 513, length 514).
    const uint64_t next = ifds.Main.NextIFD();
    // This skips an absent next directory (0) and one that points back at the main directory
    // itself.
    if (next >= 8 && next != ifds.Main.IFDOffset()) {
        TPXTIFFIFDReader thumb;
        thumb.Setup(stream, ifds.Main.LittleEndian(), ifds.Main.BigTIFF(), base);
        if (thumb.LoadIFD(next)) {
            const int64_t offset = thumb.ReadInteger(513, 0, 0), length = thumb.ReadInteger(514, 0, 0);
            const int64_t size = stream.Size();
            // CheckedAdd gives nullopt on overflow. The thumbnail is kept only when offset and
            // length are positive and its end lies within the stream; for example, base 12, offset
            // 400 and length 5000 need a stream of at least 5412 bytes.
            const auto at = offset > 0 ? CheckedAdd(base, offset) : std::nullopt;
            const auto end = at ? CheckedAdd(*at, length) : std::nullopt;
            if (length > 0 && end && *end <= size) {
                std::vector<uint8_t> data(static_cast<size_t>(length));
                // A short read leaves Exif.Thumbnail as it was.
                if (ReadAt(stream, *at, data.data(), length))
                    params.Exif.Thumbnail = std::move(data);
            }
        }
    }
    return true;
}

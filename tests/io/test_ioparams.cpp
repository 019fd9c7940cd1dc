// The I/O parameter record: defaults, deep copies, metadata groups, save defaults per pixel
// format and the record's own persisted form.
#include <gtest/gtest.h>

#include <unistd.h>

#include <memory>

#include "common/pxsettings.h"
#include "io/pxioparams.h"
#include "platform/pxstreams.h"

namespace {

// Each test starts and ends with default global settings. A new record takes its DpiX and DpiY
// from those settings, so a test that changes the default resolution would otherwise change what
// later tests see.
class IOParamsTest : public ::testing::Test {
protected:
    void SetUp() override { PXGlobalSettings().ResetToDefaults(); }
    void TearDown() override { PXGlobalSettings().ResetToDefaults(); }
};

// The persisted bytes of a record: equal bytes mean equal records, field for field.
std::vector<uint8_t> Persisted(const TIOParams& p)
{
    // The record's own persisted form serves as a field-by-field fingerprint. Two records compare
    // equal here exactly when SaveToStream writes the same bytes for both.
    TMemoryStream s;
    p.SaveToStream(s);
    return s.Bytes();
}

// A record with something in every kind of field: scalars, strings, lists, byte blocks, markers,
// IPTC, the ICC profile, EXIF and the palette.
void FillEverything(TIOParams& p)
{
    // The name holds a space and a non-ASCII letter, so comparing persisted bytes checks that
    // strings keep their exact bytes through a copy or a round trip.
    p.FileName = "/data/a b/Ärger.tif";
    p.FileType = 1;
    p.Width = 640;
    p.Height = 480;
    p.SetDpiX(72.5);
    p.SetDpiY(96);
    p.SetImageIndex(2);
    p.SetImageCount(5);
    p.RawRowAlign = 24;
    p.RawHeaderSize = 512;
    p.RawPlanes = rplPlanar;
    p.RawColorOrder = rcoBGR;
    p.RawDataFormat = rdfTextHex;
    p.TiffCompression = 5;
    p.TiffDocumentName = "doc";
    p.TiffPhotoshopResources = {1, 2, 3};
    // The empty middle entry checks that an empty string inside a list stays a separate entry of
    // its own.
    p.GifComments = {"one", "", "three"};
    p.GifTransparentColor = TRGB{1, 2, 3};
    p.JpegQuality = 93;
    p.JpegDCTMethod = ioJPEG_FLOAT;
    p.JpegScale = ioJPEG_QUARTER;
    // Lengths are passed explicitly because the data holds NUL bytes: "Exif\0\0MM" is 8 bytes.
    // APP1, APP2 and COM are the three markers whose survival the ClearMetadata cases count.
    p.JpegMarkers.AddMarker(0xE1, "Exif\0\0MM", 8);
    p.JpegMarkers.AddMarker(0xE2, "ICC_PROFILE", 11);
    p.JpegMarkers.AddMarker(0xFE, "comment", 7);
    p.PngTextKeys = {"Title"};
    p.PngTextValues = {"A title"};
    p.TgaDate = TPXDateTime{2021, 3, 4, 5, 6, 7};
    p.TgaGamma = 1.8;
    p.PnmComments = {"made here"};
    p.ExifHasData = true;
    p.Exif.Make = "Maker";
    p.Exif.ExposureTime = 0.004;
    // Only one element of the GPS latitude array is set, so a copy or round trip must carry the
    // whole array and not just its first element.
    p.Exif.GPSLatitude[1] = 30.5;
    p.Exif.MakerNote = {9, 8, 7};
    p.Exif.Thumbnail = {0xFF, 0xD8, 0xFF, 0xD9};
    p.IPTC.Add(2, 120, "caption");
    p.InputICCProfile.Raw.assign(200, 0x5A);
    p.SetXMP("<x:xmpmeta/>");
    p.ImagingAnnotations = {4, 5};
    p.Annotations = {6};
    // Entry i is (i, 2i, 3i), so entry 3 has g = 6. The deep-copy test checks that value after
    // overwriting the source's entry 3.
    std::vector<TRGB> palette(16);
    for (size_t i = 0; i < palette.size(); ++i)
        palette[i] = TRGB{uint8_t(i), uint8_t(2 * i), uint8_t(3 * i)};
    p.SetColorMap(16, palette.data());
}

// Construction takes DpiX and DpiY from the global defaults (150 and 200 here). ResetToDefaults
// restores the per-format settings but leaves the image size alone: Width stays 17. TgaDate
// defaults to today's date.
TEST_F(IOParamsTest, RecordsWithoutOwnerKeepTheirSizeAndTakeTheDefaultResolution)
{
    PXGlobalSettings().DefaultDpiX = 150;
    PXGlobalSettings().DefaultDpiY = 200;
    TIOParams p;
    EXPECT_EQ(p.Width, 0);
    EXPECT_EQ(p.Height, 0);
    EXPECT_EQ(p.DpiX, 150);
    EXPECT_EQ(p.DpiY, 200);
    p.Width = 17;
    p.ResetToDefaults();
    EXPECT_EQ(p.Width, 17);
    EXPECT_EQ(p.RawRowAlign, 8);
    EXPECT_EQ(p.RawHeaderSize, 0);
    EXPECT_EQ(p.GifVersion, "GIF89a");
    EXPECT_EQ(p.JpegQuality, 80);
    EXPECT_EQ(p.PngCompression, 5);
    EXPECT_EQ(p.TgaDate, TPXDateTime::Today());
}

// Each setter fans its one value out into every format's own copy. SetDpiX keeps the integer part
// in DpiX (72.9 becomes 72), while EXIF XResolution keeps the exact 72.9.
TEST_F(IOParamsTest, IndexesCountsAndOrientationReachEveryFormatCopy)
{
    TIOParams p;
    p.SetImageIndex(3);
    EXPECT_EQ(p.TiffImageIndex, 3);
    EXPECT_EQ(p.GifImageIndex, 3);
    p.SetImageCount(9);
    EXPECT_EQ(p.TiffImageCount, 9);
    EXPECT_EQ(p.GifImageCount, 9);
    p.SetEnableAdjustOrientation(true);
    EXPECT_TRUE(p.TiffAutoOrientation);
    EXPECT_TRUE(p.JpegAutoOrientation);
    p.SetDpiX(72.9);
    EXPECT_EQ(p.DpiX, 72);
    EXPECT_DOUBLE_EQ(p.Exif.XResolution, 72.9);
}

// The source lives on the heap so that reset() really frees it. The target's bytes must still
// match the snapshot afterwards, which proves nothing is shared: the palette, comment list, marker
// data and ICC bytes were all changed before the source was freed.
TEST_F(IOParamsTest, AssignMakesIndependentDeepCopies)
{
    auto source = std::make_unique<TIOParams>();
    FillEverything(*source);
    TIOParams target;
    target.Assign(*source);
    const auto expected = Persisted(*source);
    EXPECT_EQ(Persisted(target), expected);
    ASSERT_EQ(target.ColorMapCount(), 16);
    EXPECT_NE(target.ColorMap(), source->ColorMap());

    // Changing or freeing the source leaves the copy as it was.
    source->ColorMap()[3] = TRGB{99, 99, 99};
    source->GifComments[0] = "changed";
    source->JpegMarkers.Markers[0].Data[0] = 'X';
    source->InputICCProfile.Raw[0] = 0;
    source.reset();
    EXPECT_EQ(Persisted(target), expected);
    EXPECT_EQ(target.ColorMap()[3].g, 6);

    // An absent palette or profile in the source is absent in the target afterwards.
    TIOParams empty;
    // Assign replaces rather than merges, so a source without a palette or profile leaves the
    // target with a null colour map and an empty profile.
    target.Assign(empty);
    EXPECT_EQ(target.ColorMap(), nullptr);
    EXPECT_TRUE(target.InputICCProfile.IsEmpty());
}

// Only the save-side options are copied. The file name, the size and the EXIF data keep the
// target's defaults.
TEST_F(IOParamsTest, CopySaveOptionsTakesOnlyWritingFields)
{
    TIOParams source;
    source.JpegQuality = 55;
    source.TiffCompression = 8;
    source.PngCompression = 9;
    source.FileName = "x.png";
    source.Width = 123;
    source.Exif.Make = "m";
    TIOParams target;
    target.CopySaveOptions(source);
    EXPECT_EQ(target.JpegQuality, 55);
    EXPECT_EQ(target.TiffCompression, 8);
    EXPECT_EQ(target.PngCompression, 9);
    EXPECT_EQ(target.FileName, "");
    EXPECT_EQ(target.Width, 0);
    EXPECT_EQ(target.Exif.Make, "");
}

// Which groups each ClearMetadata bit removes.
struct ClearCase {
    // groups is the bit mask passed to ClearMetadata. Each bool is true when that group must be
    // empty afterwards, and markersLeft counts how many of the three JPEG markers from
    // FillEverything remain.
    int32_t groups;
    bool annotations, exif, icc, iptc, xmp, texts;
    int32_t markersLeft;  // of APP1, APP2, COM
};

class ClearMetadataGroups : public ::testing::TestWithParam<ClearCase> {};

TEST_P(ClearMetadataGroups, RemoveExactlyTheirGroup)
{
    const ClearCase c = GetParam();
    TIOParams p;
    FillEverything(p);
    p.ClearMetadata(c.groups);
    EXPECT_EQ(p.Annotations.empty() && p.ImagingAnnotations.empty(), c.annotations);
    EXPECT_EQ(p.Exif.Make.empty() && !p.ExifHasData && p.Exif.Thumbnail.empty(), c.exif);
    EXPECT_EQ(p.InputICCProfile.IsEmpty(), c.icc);
    EXPECT_EQ(p.IPTC.Count() == 0, c.iptc);
    EXPECT_EQ(p.XMP().empty(), c.xmp);
    EXPECT_EQ(p.GifComments.empty() && p.PngTextKeys.empty() && p.TiffDocumentName.empty() && p.PnmComments.empty(),
              c.texts);
    EXPECT_EQ(p.JpegMarkers.Count(), c.markersLeft);
    if (c.markersLeft == 1) {
        EXPECT_EQ(p.JpegMarkers.Markers[0].Marker, 0xE2);  // the ICC carrier stays
    }
    // Image data and layout are never metadata.
    EXPECT_EQ(p.ColorMapCount(), 16);
    EXPECT_EQ(p.RawHeaderSize, 512);
    EXPECT_EQ(p.FileName, "/data/a b/Ärger.tif");
}

// Bit 32 drops the APP1 and COM markers but keeps the APP2 marker that carries the ICC profile,
// leaving 1. 40 = 32 + 8 also clears the profile, and then APP2 goes too, leaving 0. Both 0 and
// 255 empty every group.
INSTANTIATE_TEST_SUITE_P(
    Bits, ClearMetadataGroups,
    ::testing::Values(ClearCase{1, true, false, false, false, false, false, 3},
                      ClearCase{4, false, true, false, false, false, false, 3},
                      ClearCase{8, false, false, true, false, false, false, 3},
                      ClearCase{16, false, false, false, true, false, false, 3},
                      ClearCase{32, false, false, false, false, false, false, 1},
                      ClearCase{40, false, false, true, false, false, false, 0},
                      ClearCase{64, false, false, false, false, true, false, 3},
                      ClearCase{128, false, false, false, false, false, true, 3},
                      ClearCase{0, true, true, true, true, true, true, 0},
                      ClearCase{255, true, true, true, true, true, true, 0}),
    [](const auto& info) { return "groups" + std::to_string(info.param.groups); });

// format and fileType are the inputs to SetDefaultsForPixelFormat; bits, samples, jpegSpace and
// photometric are the values expected after the call.
struct DefaultsCase {
    TPXPixelFormat format;
    int32_t fileType;
    int32_t bits, samples;
    uint8_t jpegSpace, photometric;
};

class SaveDefaults : public ::testing::TestWithParam<DefaultsCase> {};

// Preset values of 77 show which fields the call overwrites. The TIFF JPEG colour space must
// always follow JpegColorSpace, and BmpUseAlpha is set only for px32RGB.
TEST_P(SaveDefaults, FollowThePixelFormat)
{
    const DefaultsCase c = GetParam();
    TIOParams p;
    p.BitsPerSample = 77;
    p.SamplesPerPixel = 77;
    p.JpegColorSpace = 0;
    p.TiffPhotometric = 77;
    p.SetDefaultsForPixelFormat(c.format, c.fileType);
    EXPECT_EQ(p.BitsPerSample, c.bits);
    EXPECT_EQ(p.SamplesPerPixel, c.samples);
    EXPECT_EQ(p.JpegColorSpace, c.jpegSpace);
    EXPECT_EQ(p.TiffPhotometric, c.photometric);
    EXPECT_EQ(p.TiffJPEGColorSpace, p.JpegColorSpace);
    EXPECT_EQ(p.BmpUseAlpha, c.format == px32RGB);
}

// For file types 2 and 4, bits are capped at 8 and samples at 3: pxRGB48 gives 16 bits under type
// 5 but 8 under type 2, and pxCMYK's 4 samples become 3 under type 4. With pxNull the 77s survive
// under type 5, but type 2 still clamps them to 8 and 3.
INSTANTIATE_TEST_SUITE_P(
    Formats, SaveDefaults,
    ::testing::Values(DefaultsCase{px1g, 5, 1, 1, 1, 1}, DefaultsCase{px8p, 5, 8, 1, 2, 3},
                      DefaultsCase{px8g, 5, 8, 1, 1, 1}, DefaultsCase{px16g, 5, 16, 1, 1, 1},
                      DefaultsCase{px24RGB, 5, 8, 3, 2, 2}, DefaultsCase{px32f, 5, 32, 1, 1, 1},
                      DefaultsCase{pxCMYK, 5, 8, 4, 3, 5}, DefaultsCase{pxRGB48, 5, 16, 3, 2, 2},
                      DefaultsCase{pxCIELab, 5, 8, 3, 2, 7}, DefaultsCase{px32RGB, 5, 8, 4, 2, 2},
                      // GIF and PCX hold at most 8 bits and 3 samples.
                      DefaultsCase{pxRGB48, 2, 8, 3, 2, 2}, DefaultsCase{pxCMYK, 4, 8, 3, 3, 5},
                      DefaultsCase{px16g, 4, 8, 1, 1, 1},
                      // No pixel format: the fields stay as they were (then clamped for GIF).
                      DefaultsCase{pxNull, 5, 77, 77, 0, 77}, DefaultsCase{pxNull, 2, 8, 3, 0, 77}),
    [](const auto& info) {
        return std::string(PixelFormatName(info.param.format)) + "_type" + std::to_string(info.param.fileType);
    });

// The stream starts with the 15-byte magic text. Reloading into a fresh record must give identical
// bytes, and the markers, EXIF and TGA date must also compare equal directly.
TEST_F(IOParamsTest, PersistedFormRoundTripsEveryField)
{
    TIOParams source;
    FillEverything(source);
    TMemoryStream s;
    source.SaveToStream(s);
    ASSERT_GE(s.Size(), 15);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(s.Memory()), 15), "PXIOPARAMSMAGIC");
    s.SetPosition(0);
    TIOParams back;
    back.LoadFromStream(s);
    EXPECT_EQ(Persisted(back), Persisted(source));
    EXPECT_EQ(back.ColorMapCount(), 16);
    EXPECT_EQ(back.JpegMarkers, source.JpegMarkers);
    EXPECT_EQ(back.Exif, source.Exif);
    EXPECT_EQ(back.TgaDate, source.TgaDate);
}

// The target gets a non-default JpegQuality so a partial load would show in its bytes. Every
// refusal is followed by a check against that snapshot.
TEST_F(IOParamsTest, DamagedPersistedFormsAreRefusedAndChangeNothing)
{
    TIOParams source;
    FillEverything(source);
    const auto good = Persisted(source);
    TIOParams target;
    target.JpegQuality = 42;
    const auto before = Persisted(target);
    const std::string message =
        "Invalid TIOParams stream. Do not use TIOParams.LoadFromStream or LoadFromFile to load parameters from image files";

    // Not a parameter stream at all (an image file, say).
    TMemoryStream image(std::string("\x89PNG\r\n\x1a\n0000000000").data(), 18);
    try {
        target.LoadFromStream(image);
        FAIL() << "an image file was accepted";
    } catch (const EPXException& e) {
        EXPECT_EQ(std::string(e.what()), message);
    }
    EXPECT_EQ(Persisted(target), before);

    // Cut anywhere: refused, never read past the data.
    for (size_t cut = 0; cut < good.size(); cut += (cut < 64 ? 1 : 97)) {
        TMemoryStream s(good.data(), int64_t(cut));
        EXPECT_THROW(target.LoadFromStream(s), EPXException) << cut;
    }
    EXPECT_EQ(Persisted(target), before);

    // A count that promises more than the stream holds is refused before anything is allocated:
    // the dictionary's entry count follows the magic and the version.
    auto hostile = good;
    // Bytes 19 to 22 follow the 15-byte magic and a 4-byte version. Setting them to 0xFF makes the
    // entry count 0xFFFFFFFF, far beyond what the stream holds.
    for (size_t i = 19; i < 23; ++i)
        hostile[i] = 0xFF;
    TMemoryStream h(hostile.data(), int64_t(hostile.size()));
    EXPECT_THROW(target.LoadFromStream(h), EPXException);
    EXPECT_EQ(Persisted(target), before);
}

TEST_F(IOParamsTest, PersistedFormThroughAFile)
{
    // The process id in the name keeps concurrent runs apart. Once the file is deleted, loading it
    // must throw EFOpenError.
    const std::string name = ::testing::TempDir() + "rastrum-params-" + std::to_string(::getpid()) + ".bin";
    TIOParams source;
    FillEverything(source);
    source.SaveToFile(name);
    TIOParams back;
    back.LoadFromFile(name);
    EXPECT_EQ(Persisted(back), Persisted(source));
    PXDeleteFile(name);
    EXPECT_THROW(back.LoadFromFile(name), EFOpenError);
}

}  // namespace

// The JPEG bridge: decoding, encoding, markers and metadata, scaling, damaged data, and the I/O
// component's JPEG load and save.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>

#include <jpeglib.h>
#include <lcms2.h>

#include "bitmap/pxbitmap.h"
#include "bitmap/pxcolorspace.h"
#include "common/kvpxutils.h"
#include "common/pxsettings.h"
#include "formats/format_fixture.h"
#include "formats/jpegfilt.h"
#include "io/pxioparams.h"
#include "io/rastrumio.h"
#include "io/tiff_builder.h"
#include "platform/pxstreams.h"

namespace {

// Puts the global settings back to their defaults before and after each test, so a test that
// changes them, such as the one that switches EnableCMS, leaves nothing behind for the next test.
class JpegTest : public ::testing::Test {
protected:
    void SetUp() override { PXGlobalSettings().ResetToDefaults(); }
    void TearDown() override { PXGlobalSettings().ResetToDefaults(); }
};

// Encodes into a memory stream and returns its bytes. An abort is only recorded as a non-fatal
// expectation, so the caller still gets whatever the stream holds and carries on.
std::vector<uint8_t> Encode(TPXBitmap& b, TIOParams& p)
{
    TMemoryStream s;
    TestProgress pr;
    EncodeJPEG(s, b, p, pr.record);
    EXPECT_FALSE(pr.abort);
    return s.Bytes();
}

// Colour space 2 is the value the round-trip table names "ycbcr"; 1 is grey, 0 RGB, 3 CMYK and 4
// YCCK in the same table.
std::vector<uint8_t> SmoothJpeg(int32_t w, int32_t h, uint8_t colorSpace = 2, int32_t quality = 90)
{
    TPXBitmap b(w, h, px24RGB);
    FillSmooth(b);
    TIOParams p;
    p.JpegColorSpace = colorSpace;
    p.JpegQuality = quality;
    return Encode(b, p);
}

// The outcome of one decode. rows is DecodeJPEG's return value, aborted comes from the progress
// record, and error holds an EPXJpegException message, empty when nothing was thrown.
struct Decoded {
    int32_t rows = 0;
    bool aborted = false;
    std::string error;
};

// Decodes with no tables stream and a fresh engine on each call; -1 sets no row limit, where
// RowLimitAndRawComponents passes 5. Exceptions are caught, so a test can check the message and
// the abort flag together.
Decoded Decode(const std::vector<uint8_t>& data, TPXBitmap& b, TIOParams& p, bool native = false, bool paramsOnly = false)
{
    TPXMemoryViewStream s(data.data(), int64_t(data.size()));
    TestProgress pr;
    std::unique_ptr<TPXGenericJPEG> engine;
    Decoded d;
    try {
        d.rows = DecodeJPEG(s, nullptr, b, false, engine, native, -1, true, false, false, true, false, paramsOnly,
                            pr.record, p);
    } catch (const EPXJpegException& e) {
        d.error = e.what();
    }
    // Read after the try block, so the flag is filled in even when the decoder threw.
    d.aborted = pr.abort;
    return d;
}

// The segments of a JPEG stream up to the first scan: (marker code, payload).
std::vector<std::pair<int, std::vector<uint8_t>>> Segments(const std::vector<uint8_t>& j)
{
    // Walks the marker segments one by one. Each segment is FF, a code byte, then a big-endian
    // length that counts its own two bytes but not the marker. For an APP0 at p = 2 with length
    // 16, the payload is bytes 6 to 17 and the next marker starts at 20.
    std::vector<std::pair<int, std::vector<uint8_t>>> out;
    // Starts at 2 to step over the FF D8 start-of-image marker, which has no length field.
    size_t p = 2;
    // Stops at the first byte that is not FF, or when fewer than four bytes remain for a marker
    // and its length.
    while (p + 4 <= j.size() && j[p] == 0xFF) {
        const int code = j[p + 1];
        const size_t len = ReadBE16(&j[p + 2]);
        out.push_back({code, std::vector<uint8_t>(j.begin() + int64_t(p + 4), j.begin() + int64_t(p + 2 + len))});
        // The scan header (SOS) is kept, but the entropy-coded data after it holds no segments, so
        // the walk ends there.
        if (code == 0xDA)
            break;
        p += 2 + len;
    }
    return out;
}

// Produces filler bytes with just enough of an ICC header to be taken as a profile: the big-endian
// total size in the first four bytes and the "acsp" signature at offset 36. The remaining bytes
// follow i * 7 + 3, truncated to 8 bits.
std::vector<uint8_t> FakeProfile(size_t size)
{
    std::vector<uint8_t> icc(size);
    for (size_t i = 0; i < size; ++i)
        icc[i] = uint8_t(i * 7 + 3);
    WriteBE32(icc.data(), uint32_t(size));
    std::memcpy(icc.data() + 36, "acsp", 4);
    return icc;
}

// Builds an APP1 payload. Tag 274 is Orientation, 282 and 283 are X and Y resolution, and 296 is
// ResolutionUnit. The TIFF structure follows the six-byte "Exif\0\0" header that EXIF segments
// begin with.
std::vector<uint8_t> ExifBlock(uint32_t dpi, uint16_t unit, uint16_t orientation)
{
    TTiffBuilder t(true);
    const int ifd = t.AddIFD();
    t.Short(ifd, 274, {orientation});
    t.Rational(ifd, 282, {{dpi, 1}});
    t.Rational(ifd, 283, {{dpi, 1}});
    t.Short(ifd, 296, {unit});
    std::vector<uint8_t> seg = {'E', 'x', 'i', 'f', 0, 0};
    const auto tiff = t.Build();
    seg.insert(seg.end(), tiff.begin(), tiff.end());
    return seg;
}

// ---------------------------------------------------------------------------------------------
TEST_F(JpegTest, StartMarkerMustLieWithinTheFirst150Bytes)
{
    // Fills space bytes (0x20) ahead of a 16x16 JPEG. The files with 0 or 100 junk bytes load all
    // 16 rows. With 200 bytes the decoder aborts with zero rows and throws nothing.
    const auto jpeg = SmoothJpeg(16, 16);
    for (const auto& [junk, loads] : std::vector<std::pair<size_t, bool>>{{0, true}, {100, true}, {200, false}}) {
        std::vector<uint8_t> data(junk, 0x20);
        data.insert(data.end(), jpeg.begin(), jpeg.end());
        TPXBitmap b;
        TIOParams p;
        const Decoded d = Decode(data, b, p);
        EXPECT_EQ(!d.aborted, loads) << junk;
        EXPECT_TRUE(d.error.empty()) << "a missing start marker fails quietly";
        EXPECT_EQ(d.rows, loads ? 16 : 0) << junk;
    }
}

// A JFIF density of 1 by 1 carries no real resolution, so the EXIF value takes its place. With
// unit 2 (inch), 300 stays 300. With unit 3 (centimetre), 300 * 2.54 gives 762. A real density of
// 96 is kept.
TEST_F(JpegTest, ExifResolutionReplacesAOneByOneJfifDensity)
{
    TPXBitmap src(8, 8, px24RGB);
    FillSmooth(src);
    for (const auto& [jfif, unit, expected] : std::vector<std::tuple<int, uint16_t, int>>{
             {1, 2, 300}, {1, 3, 762}, {96, 2, 96}}) {
        TIOParams w;
        w.DpiX = w.DpiY = jfif;
        const auto exif = ExifBlock(300, unit, 1);
        w.JpegMarkers.AddMarker(0xE1, exif.data(), int64_t(exif.size()));
        const auto data = Encode(src, w);
        TPXBitmap b;
        TIOParams p;
        Decode(data, b, p);
        EXPECT_EQ(p.DpiX, expected) << jfif << " " << unit;
        EXPECT_EQ(p.DpiY, expected);
        // Either sign of the parsed EXIF resolution is accepted.
        EXPECT_TRUE(p.ExifHasData || p.Exif.XResolution > 0);
    }
}

// The CMYK source is written as YCCK (colour space 4) at quality 100. A native load gives CMYK
// back within 12 levels. A normal load gives RGB, and row 5 must match, byte for byte,
// CMYKToRGBRow applied to the native decode.
TEST_F(JpegTest, YcckLoadsAsCmykOrConvertedRgb)
{
    TPXBitmap src(32, 16, pxCMYK);
    FillSmooth(src);
    TIOParams w;
    w.JpegColorSpace = 4;
    w.JpegQuality = 100;
    const auto data = Encode(src, w);
    ASSERT_FALSE(data.empty());

    TPXBitmap native;
    TIOParams p;
    Decode(data, native, p, true);
    EXPECT_EQ(native.PixelFormat(), pxCMYK);
    EXPECT_EQ(p.JpegColorSpace, 4);
    EXPECT_EQ(p.SamplesPerPixel, 4);
    EXPECT_LE(MaxDifference(native, src), 12);

    TPXBitmap rgb;
    TIOParams q;
    Decode(data, rgb, q, false);
    ASSERT_EQ(rgb.PixelFormat(), px24RGB);
    std::vector<TRGB> expected(size_t(native.Width()));
    CMYKToRGBRow(reinterpret_cast<const TCMYK*>(native.Scanline(5)), expected.data(), native.Width());
    EXPECT_EQ(std::memcmp(rgb.Scanline(5), expected.data(), expected.size() * 3), 0)
        << "CMYK output goes through the row colour converter";
}

TEST_F(JpegTest, ScaleChoices)
{
    // A 2400x1600 source divides evenly by 2, 4 and 8, so each scaled size is exact.
    const auto data = SmoothJpeg(2400, 1600, 2, 50);
    struct Case {
        TIOJPEGScale scale;
        int32_t reqW, reqH, denom, w, h;
    };
    // In these cases auto-calculation picks the largest denominator whose result still reaches the
    // requested width. A request of 600 is met by 2400 / 4 = 600. A request of 700 is not met by
    // 600, so 1/2 gives 1200x800. A request of 0 by 0 keeps full size.
    for (const Case& c : {Case{ioJPEG_AUTOCALC, 300, 200, 8, 300, 200}, Case{ioJPEG_AUTOCALC, 600, 600, 4, 600, 400},
                          Case{ioJPEG_AUTOCALC, 700, 700, 2, 1200, 800},
                          Case{ioJPEG_AUTOCALC, 0, 0, 1, 2400, 1600}, Case{ioJPEG_HALF, 0, 0, 2, 1200, 800},
                          Case{ioJPEG_QUARTER, 0, 0, 4, 600, 400}, Case{ioJPEG_EIGHTH, 0, 0, 8, 300, 200}}) {
        TPXBitmap b;
        TIOParams p;
        p.JpegScale = c.scale;
        p.RequestedWidth = c.reqW;
        p.RequestedHeight = c.reqH;
        const Decoded d = Decode(data, b, p);
        EXPECT_FALSE(d.aborted);
        EXPECT_EQ(p.JpegScaleUsed, c.denom) << c.reqW;
        EXPECT_EQ(b.Width(), c.w);
        EXPECT_EQ(b.Height(), c.h);
        // StoredWidth keeps the size in the file, while Width and the bitmap carry the scaled
        // size.
        EXPECT_EQ(p.StoredWidth, 2400);
        EXPECT_EQ(p.Width, c.w);
    }
}

TEST_F(JpegTest, TruncatedFileKeepsItsRowsAndFails)
{
    TPXBitmap src(64, 256, px24RGB);
    FillSmooth(src);
    TIOParams w;
    const auto full = Encode(src, w);
    TPXBitmap whole;
    TIOParams pw;
    ASSERT_FALSE(Decode(full, whole, pw).aborted);

    // Half the bytes of a 64x256 image, so decoding must stop partway through the rows.
    const std::vector<uint8_t> cut(full.begin(), full.begin() + int64_t(full.size() / 2));
    TPXBitmap b;
    TIOParams p;
    const Decoded d = Decode(cut, b, p);
    EXPECT_TRUE(d.aborted);
    EXPECT_TRUE(d.error.empty());
    // The truncation keeps more than one 16-row band and fewer than all 256 rows. That is enough
    // to compare the leading rows below.
    EXPECT_GT(d.rows, 16);
    EXPECT_LT(d.rows, 256);
    // The last 16 rows reported are left out of the comparison. Every row before them must equal
    // the full decode exactly.
    for (int32_t y = 0; y < d.rows - 16; ++y)
        EXPECT_EQ(std::memcmp(b.Scanline(y), std::vector<uint8_t>(whole.Scanline(y), whole.Scanline(y) + 64 * 3).data(), 64 * 3), 0)
            << "row " << y;

    // The same through the I/O component: a failed load, no exception.
    TRastrumIO io;
    TPXMemoryViewStream s(cut.data(), int64_t(cut.size()));
    EXPECT_FALSE(io.LoadFromStream(s, 3));
    // The failed load still leaves the bitmap at the full height given by the frame header.
    EXPECT_EQ(io.Bitmap()->Height(), 256);
}

TEST_F(JpegTest, MissingEndMarkerAloneIsNoFailure)
{
    auto data = SmoothJpeg(40, 40);
    // The stream must end in FF D9 (EOI). Dropping those two bytes leaves every scan intact.
    ASSERT_EQ(data[data.size() - 1], 0xD9);
    data.resize(data.size() - 2);
    TPXBitmap b;
    TIOParams p;
    const Decoded d = Decode(data, b, p);
    EXPECT_FALSE(d.aborted);
    EXPECT_EQ(d.rows, 40);
}

TEST_F(JpegTest, LibraryErrorsRaiseTheDocumentedMessages)
{
    auto data = SmoothJpeg(16, 16);
    // A lossless frame header: a process libjpeg does not decode.
    auto lossless = data;
    // Finds the first FF C0 (baseline SOF0) after SOI and turns it into FF C3, the lossless SOF3.
    for (size_t i = 2; i + 1 < lossless.size(); ++i)
        if (lossless[i] == 0xFF && lossless[i + 1] == 0xC0) {
            lossless[i + 1] = 0xC3;
            break;
        }
    TPXBitmap b;
    TIOParams p;
    Decoded d = Decode(lossless, b, p);
    // The decoder reports it as an exception with this exact text and also sets the abort flag.
    EXPECT_EQ(d.error, "Unsupported JPEG process (#61)");
    EXPECT_TRUE(d.aborted);

    // A frame of zero height.
    auto empty = data;
    // In the SOF payload, byte 0 is the precision and bytes 1 and 2 are the height. Relative to
    // the FF at i, those are i + 5 and i + 6, so these writes give a frame of height 0.
    for (size_t i = 2; i + 8 < empty.size(); ++i)
        if (empty[i] == 0xFF && empty[i + 1] == 0xC0) {
            empty[i + 5] = 0;
            empty[i + 6] = 0;
            break;
        }
    d = Decode(empty, b, p);
    // Only the prefix of the message is fixed; the number after "#" is not checked.
    EXPECT_EQ(d.error.rfind("JPEG Corrupted (#", 0), 0u) << d.error;

    // The I/O component turns both into a failed load.
    TRastrumIO io;
    // The zero-height stream from above is loaded through the component, which must give a failed
    // load without an exception reaching the test.
    TPXMemoryViewStream s(empty.data(), int64_t(empty.size()));
    EXPECT_FALSE(io.LoadFromStream(s, 3));
}

TEST_F(JpegTest, GrayColourSpaceWritesOneComponentFromAColourBitmap)
{
    // Colour space 1 is asked for while the bitmap is px24RGB.
    const auto data = SmoothJpeg(24, 24, 1);
    bool sofSeen = false;
    for (const auto& [code, payload] : Segments(data))
        if (code == 0xC0) {
            sofSeen = true;
            // The SOF payload after the length is precision, height (2 bytes), width (2 bytes),
            // then the component count at index 5.
            EXPECT_EQ(payload[5], 1) << "components";
        }
    EXPECT_TRUE(sofSeen);
    TPXBitmap b;
    TIOParams p;
    // A native decode of a one-component stream gives an 8-bit grey bitmap.
    Decode(data, b, p, true);
    EXPECT_EQ(b.PixelFormat(), px8g);
    EXPECT_EQ(p.JpegColorSpace, 1);
    EXPECT_EQ(p.SamplesPerPixel, 1);
}

// A JPEG stream as libjpeg itself decodes it: the stored components and colour space, and the
// pixels (grey, or red, green, blue).
struct PeerDecoded {
    int components = 0;
    J_COLOR_SPACE space = JCS_UNKNOWN;
    int32_t width = 0, height = 0;
    std::vector<uint8_t> pixels;
};

// Decodes with stock libjpeg into grey or RGB rows, as a second opinion on what the encoder wrote.
// A header read that does not return JPEG_HEADER_OK gives a PeerDecoded with zero components and
// no pixels.
PeerDecoded DecodeWithLibjpeg(const std::vector<uint8_t>& data)
{
    PeerDecoded out;
    jpeg_decompress_struct d;
    jpeg_error_mgr err;
    // The standard error manager's error_exit ends the process on a fatal libjpeg error, so a
    // broken stream stops the whole test run here.
    d.err = jpeg_std_error(&err);
    jpeg_create_decompress(&d);
    jpeg_mem_src(&d, data.data(), static_cast<unsigned long>(data.size()));
    if (jpeg_read_header(&d, TRUE) != JPEG_HEADER_OK) {
        jpeg_destroy_decompress(&d);
        return out;
    }
    out.components = d.num_components;
    out.space = d.jpeg_color_space;
    // libjpeg converts YCbCr to RGB itself. The test cases only produce one or three components.
    d.out_color_space = d.num_components == 1 ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_start_decompress(&d);
    out.width = int32_t(d.output_width);
    out.height = int32_t(d.output_height);
    // output_components follows out_color_space: 1 for grey, 3 for RGB.
    const size_t stride = size_t(d.output_width) * size_t(d.output_components);
    out.pixels.resize(stride * d.output_height);
    // Reads one row per call, straight into its place in pixels.
    while (d.output_scanline < d.output_height) {
        JSAMPROW row = out.pixels.data() + stride * d.output_scanline;
        jpeg_read_scanlines(&d, &row, 1);
    }
    jpeg_finish_decompress(&d);
    jpeg_destroy_decompress(&d);
    return out;
}

// Saved through the component with the default settings, grey images keep one component, 16-bit
// and floating-point grey through their 8-bit levels, while colour stays colour; an alpha channel
// is flattened onto white in either case.
TEST_F(JpegTest, ComponentSaveKeepsGreyImagesGrey)
{
    struct Case {
        TPXPixelFormat format;
        bool alpha;
        int components;
        J_COLOR_SPACE space;
    } cases[] = {
        {px8g, false, 1, JCS_GRAYSCALE},   {px16g, false, 1, JCS_GRAYSCALE}, {px32f, false, 1, JCS_GRAYSCALE},
        {px16g, true, 1, JCS_GRAYSCALE},   {px1g, false, 1, JCS_GRAYSCALE},  {px24RGB, false, 3, JCS_YCbCr},
        {pxRGB48, false, 3, JCS_YCbCr},    {px8p, true, 3, JCS_YCbCr},
    };
    // A width of 64 keeps x * 4 at most 252, inside one byte.
    const int32_t w = 64, h = 16;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(PixelFormatName(c.format)) + (c.alpha ? " with alpha" : ""));
        TRastrumIO io;
        TPXBitmap& b = *io.Bitmap();
        ASSERT_TRUE(b.Allocate(w, h, c.format));
        // Grey level x * 4 across (the 1-bit image: black left half, white right half).
        for (int32_t y = 0; y < h; ++y) {
            uint8_t* row = b.Scanline(y);
            for (int32_t x = 0; x < w; ++x) {
                // The same 8-bit level v is stored in each format. 16-bit samples use v * 257,
                // which maps 255 to 65535. Float samples use v / 255, giving 0.0 to 1.0.
                const auto v = uint8_t(x * 4);
                switch (c.format) {
                case px1g:
                    if (x >= w / 2)
                        row[x / 8] |= uint8_t(0x80 >> (x % 8));
                    break;
                case px8g: row[x] = v; break;
                case px8p: row[x] = v; break;
                case px16g: WriteLE16(row + 2 * x, uint16_t(v * 257)); break;
                case px32f: {
                    const float f = float(v) / 255.0f;
                    std::memcpy(row + 4 * x, &f, 4);
                    break;
                }
                case px24RGB: row[3 * x] = row[3 * x + 1] = row[3 * x + 2] = v; break;
                case pxRGB48:
                    for (int k = 0; k < 3; ++k)
                        WriteLE16(row + 6 * x + 2 * k, uint16_t(v * 257));
                    break;
                default: break;
                }
            }
        }
        // A grey ramp palette makes index i look like level i. The case table still expects three
        // YCbCr components for this format.
        if (c.format == px8p)
            for (int32_t i = 0; i < 256; ++i)
                b.SetPaletteColor(i, TRGBToInt(CreateRGB(uint8_t(i), uint8_t(i), uint8_t(i))));
        // Column 0 is made fully transparent. Flattening onto white must then give 255 there,
        // which the check below expects.
        if (c.alpha) {
            TPXBitmap* a = b.AlphaChannel();
            ASSERT_NE(a, nullptr);
            for (int32_t y = 0; y < h; ++y)
                a->Scanline(y)[0] = 0;  // the first column transparent: white once flattened
            a->SetFull(false);
        }
        TMemoryStream s;
        // Saves through the component with no format-specific settings changed.
        io.SaveToStream(s, 3);
        ASSERT_FALSE(io.Aborting());
        EXPECT_EQ(b.PixelFormat(), c.format) << "the caller's bitmap is not converted";

        const PeerDecoded d = DecodeWithLibjpeg(s.Bytes());
        EXPECT_EQ(d.components, c.components);
        EXPECT_EQ(d.space, c.space);
        ASSERT_EQ(d.width, w);
        ASSERT_EQ(d.height, h);
        int worst = 0;
        for (int32_t y = 0; y < h; ++y)
            for (int32_t x = 0; x < w; ++x) {
                // The expected level: 0 or 255 for the 1-bit image, x * 4 otherwise, and 255 in
                // the transparent column.
                int want = c.format == px1g ? (x >= w / 2 ? 255 : 0) : x * 4;
                if (c.alpha && x == 0)
                    want = 255;
                // Rows are packed, so pixel (x, y) starts at (y * w + x) * components. Every
                // component is compared with the same grey level.
                const uint8_t* px = d.pixels.data() + (size_t(y) * size_t(w) + size_t(x)) * size_t(d.components);
                for (int k = 0; k < d.components; ++k)
                    worst = std::max(worst, std::abs(int(px[k]) - want));
            }
        // Sharp edges (the flattened column, the 1-bit step) ring a little at the default quality.
        EXPECT_LE(worst, c.alpha || c.format == px1g ? 40 : 6);
    }
}

TEST_F(JpegTest, LargeIccProfileIsCutIntoNumberedSegmentsAndReadBack)
{
    // 70000 bytes is more than two segments of at most 32000 profile bytes can hold, so three APP2
    // segments are expected.
    const auto icc = FakeProfile(70000);
    TPXBitmap src(8, 8, px24RGB);
    FillSmooth(src);
    TIOParams w;
    w.InputICCProfile.Raw = icc;
    // Any APP2 marker the caller set is dropped when a profile is written. Only the profile's
    // three segments remain.
    w.JpegMarkers.AddMarker(0xE2, "old", 3);  // replaced by the profile's segments
    const auto data = Encode(src, w);
    std::vector<std::vector<uint8_t>> app2;
    for (const auto& [code, payload] : Segments(data))
        if (code == 0xE2)
            app2.push_back(payload);
    ASSERT_EQ(app2.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(std::memcmp(app2[i].data(), "ICC_PROFILE\0", 12), 0);
        // Each segment header is "ICC_PROFILE\0", then a 1-based sequence number at byte 12 and
        // the total count at byte 13, so profile data starts at byte 14.
        EXPECT_EQ(app2[i][12], i + 1);
        EXPECT_EQ(app2[i][13], 3);
        EXPECT_LE(app2[i].size() - 14, 32000u);
    }
    TPXBitmap b;
    TIOParams p;
    Decode(data, b, p);
    EXPECT_EQ(p.InputICCProfile.Raw, icc);
    // The segments are joined back into the identical profile. It is attached to the bitmap, not
    // applied to the pixels.
    EXPECT_EQ(b.InputProfile, icc) << "not applied: the profile travels with the bitmap";
}

// A wide-gamut RGB profile (primaries of the common "1998" space, gamma 2.2), made here.
std::vector<uint8_t> WideGamutProfile()
{
    // The white point is computed for 6504 K, and the same 2.2 gamma curve serves all three
    // channels.
    cmsCIExyY white;
    cmsWhitePointFromTemp(&white, 6504);
    const cmsCIExyYTRIPLE primaries = {{0.64, 0.33, 1.0}, {0.21, 0.71, 1.0}, {0.15, 0.06, 1.0}};
    cmsToneCurve* gamma = cmsBuildGamma(nullptr, 2.2);
    cmsToneCurve* curves[3] = {gamma, gamma, gamma};
    cmsHPROFILE p = cmsCreateRGBProfile(&white, &primaries, curves);
    cmsUInt32Number size = 0;
    // The first call with a null buffer only reports the size; the second fills the buffer.
    cmsSaveProfileToMem(p, nullptr, &size);
    std::vector<uint8_t> bytes(size);
    cmsSaveProfileToMem(p, bytes.data(), &size);
    cmsCloseProfile(p);
    // The curve is freed only after the profile built from it has been saved and closed.
    cmsFreeToneCurve(gamma);
    return bytes;
}

// With colour management on, loading converts the pixels to sRGB: a save afterwards must not
// embed the source profile, which no longer describes them. Without it the profile travels on.
TEST_F(JpegTest, ProfileAppliedOnLoadingIsNotSavedAgain)
{
    TPXBitmap src(16, 16, px24RGB);
    FillSmooth(src);
    TIOParams w;
    w.InputICCProfile.Raw = WideGamutProfile();
    const auto original = Encode(src, w);
    // Counts APP2 segments up to the first scan. With only the profile written, the original file
    // has exactly one.
    const auto app2Count = [](const std::vector<uint8_t>& j) {
        int n = 0;
        for (const auto& [code, payload] : Segments(j))
            n += code == 0xE2;
        return n;
    };
    ASSERT_EQ(app2Count(original), 1);
    for (bool cms : {true, false}) {
        // The fixture resets EnableCMS after the test, so turning it off here does not carry over.
        PXGlobalSettings().EnableCMS = cms;
        TRastrumIO io;
        TPXMemoryViewStream in(original.data(), int64_t(original.size()));
        ASSERT_TRUE(io.LoadFromStream(in, 3));
        EXPECT_EQ(io.Params().InputICCProfile.Applied, cms);
        TMemoryStream out;
        io.SaveToStream(out, 3);
        EXPECT_EQ(app2Count(out.Bytes()), cms ? 0 : 1) << "colour management " << cms;
    }
}

TEST_F(JpegTest, MarkersAreKeptSortedAndMetadataParsed)
{
    TPXBitmap src(8, 8, px24RGB);
    FillSmooth(src);
    TIOParams w;
    w.JpegMarkers.AddMarker(0xFE, "a comment", 9);
    std::string xmp = std::string("http://ns.adobe.com/xap/1.0/") + '\0' + "<x:xmpmeta/>";
    w.JpegMarkers.AddMarker(0xE1, xmp.data(), int64_t(xmp.size()));
    const auto exif = ExifBlock(72, 2, 1);
    w.JpegMarkers.AddMarker(0xE1, exif.data(), int64_t(exif.size()));
    const auto data = Encode(src, w);
    std::vector<int> codes;
    // Keeps codes E1 to FE, that is APPn and COM without APP0. DQT, DHT, SOF and SOS lie below E0
    // and drop out.
    for (const auto& [code, payload] : Segments(data))
        if (code >= 0xE0 && code != 0xE0 && code <= 0xFE)
            codes.push_back(code);
    // The markers were added as COM, XMP APP1, EXIF APP1. They come out sorted by code, with COM
    // last.
    EXPECT_EQ(codes, (std::vector<int>{0xE1, 0xE1, 0xFE}));
    const auto segs = Segments(data);
    for (const auto& [code, payload] : segs)
        if (code == 0xE1) {
            // Only the first APP1 is checked, and it must be the EXIF block even though the XMP
            // block was added first.
            EXPECT_EQ(std::memcmp(payload.data(), "Exif", 4), 0) << "EXIF ahead of the other APP1";
            break;
        }

    TPXBitmap b;
    TIOParams p;
    Decode(data, b, p);
    // XMP() returns the packet without the namespace header and its terminating zero byte.
    EXPECT_EQ(p.XMP(), "<x:xmpmeta/>");
    EXPECT_EQ(p.JpegMarkers.Count(), 3) << "APP0 (JFIF) is not kept";
    // w leaves DpiX at its default, and 300 is read back from the JFIF header instead of the EXIF
    // 72.
    EXPECT_EQ(p.DpiX, 300) << "a real JFIF density wins over the EXIF resolution";
}

TEST_F(JpegTest, OrientationIsAppliedWhenAsked)
{
    TPXBitmap src(32, 16, px24RGB);
    FillSmooth(src);
    TIOParams w;
    // Orientation 6 means the stored image must be turned 90 degrees clockwise for display.
    const auto exif = ExifBlock(72, 2, 6);
    w.JpegMarkers.AddMarker(0xE1, exif.data(), int64_t(exif.size()));
    const auto data = Encode(src, w);

    TPXBitmap plain;
    TIOParams p;
    Decode(data, plain, p);
    EXPECT_EQ(plain.Width(), 32);
    EXPECT_EQ(p.Exif.Orientation, 6);

    TPXBitmap turned;
    TIOParams q;
    // With adjustment on, the 32x16 image comes back as 16x32, and the orientation reads 1, since
    // nothing is left to turn.
    q.SetEnableAdjustOrientation(true);
    Decode(data, turned, q);
    ASSERT_EQ(turned.Width(), 16);
    ASSERT_EQ(turned.Height(), 32);
    EXPECT_EQ(q.Exif.Orientation, 1);
    // Rotated clockwise: the source's bottom-left pixel is now top-left.
    EXPECT_EQ(std::memcmp(turned.Scanline(0), plain.Scanline(15), 3), 0);
    // The source's top-right pixel (row 0, column 31) ends up bottom-right (row 31, column 15).
    EXPECT_EQ(std::memcmp(turned.Scanline(31) + 15 * 3, plain.Scanline(0) + 31 * 3, 3), 0);
    // The kept EXIF block says so too, so a save does not turn the image twice.
    TPXBitmap again;
    // The turned bitmap is saved with q, whose EXIF now says 1. Reading it back with adjustment on
    // must leave the width at 16.
    TIOParams r;
    r.SetEnableAdjustOrientation(true);
    TMemoryStream s;
    TestProgress pr;
    EncodeJPEG(s, turned, q, pr.record);
    Decode(s.Bytes(), again, r);
    EXPECT_EQ(again.Width(), 16);
}

TEST_F(JpegTest, PreferThumbnailLoadsTheExifThumbnail)
{
    const auto thumb = SmoothJpeg(20, 10);
    // The second IFD points at the thumbnail appended after the structure.
    TTiffBuilder t2(true);
    // IFD0 carries only the orientation. The second IFD holds tag 513 (the thumbnail's offset) and
    // tag 514 (its length).
    const int a = t2.AddIFD();
    t2.Short(a, 274, {1});
    const int bIfd = t2.AddIFD();
    t2.Long(bIfd, 513, {0});
    t2.Long(bIfd, 514, {uint32_t(thumb.size())});
    // The first build only measures the structure. The thumbnail goes right after it, so its
    // offset from the TIFF header equals that size.
    std::vector<uint8_t> tiff = t2.Build();
    const uint32_t offset = uint32_t(tiff.size());
    // The offset is written low byte first into tag 513. The value has the same four bytes as the
    // placeholder, so the rebuilt structure keeps its size and the offset stays correct.
    t2.At(bIfd).Entries[0].Data = {uint8_t(offset), uint8_t(offset >> 8), uint8_t(offset >> 16), uint8_t(offset >> 24)};
    tiff = t2.Build();
    // The thumbnail bytes are appended after the TIFF structure, where tag 513 points.
    tiff.insert(tiff.end(), thumb.begin(), thumb.end());
    std::vector<uint8_t> seg = {'E', 'x', 'i', 'f', 0, 0};
    seg.insert(seg.end(), tiff.begin(), tiff.end());

    TPXBitmap src(200, 100, px24RGB);
    FillSmooth(src);
    TIOParams w;
    w.JpegMarkers.AddMarker(0xE1, seg.data(), int64_t(seg.size()));
    const auto data = Encode(src, w);

    TPXBitmap b;
    TIOParams p;
    p.JpegPreferThumbnail = true;
    Decode(data, b, p);
    EXPECT_EQ(b.Width(), 20);
    EXPECT_EQ(b.Height(), 10);
    // The bitmap is the 20x10 thumbnail, while Width still gives the main image's 200.
    EXPECT_EQ(p.Width, 200) << "the parameters describe the image itself";
}

TEST_F(JpegTest, RoundTripTable)
{
    struct Case {
        const char* name;
        TPXPixelFormat format;
        uint8_t colorSpace;
        bool progressive, optimal;
        TIOJPEGDctMethod dct;
        uint8_t subsampling;
        TPXPixelFormat readAs;
        int tolerance;
    };
    // Quality 100 in every case; the tolerances differ with subsampling, DCT method and colour
    // space.
    const Case cases[] = {
        {"ycbcr 4:2:0", px24RGB, 2, false, false, ioJPEG_ISLOW, 1, px24RGB, 24},
        {"ycbcr 4:4:4", px24RGB, 2, false, false, ioJPEG_ISLOW, 2, px24RGB, 8},
        {"ycbcr 4:2:2 float", px24RGB, 2, false, false, ioJPEG_FLOAT, 0, px24RGB, 20},
        {"progressive optimal", px24RGB, 2, true, true, ioJPEG_IFAST, 2, px24RGB, 10},
        {"rgb", px24RGB, 0, false, false, ioJPEG_ISLOW, 1, px24RGB, 8},
        {"gray", px8g, 1, false, false, ioJPEG_ISLOW, 1, px8g, 4},
        {"cmyk", pxCMYK, 3, false, false, ioJPEG_ISLOW, 1, pxCMYK, 6},
        {"ycck", pxCMYK, 4, true, false, ioJPEG_ISLOW, 1, pxCMYK, 12},
    };
    for (const Case& c : cases) {
        // 61 by 37 is not a multiple of 8 or 16, so the edge blocks are partly filled.
        TPXBitmap src(61, 37, c.format);
        FillSmooth(src);
        TIOParams w;
        w.JpegColorSpace = c.colorSpace;
        w.JpegQuality = 100;
        w.JpegProgressive = c.progressive;
        w.JpegOptimalHuffman = c.optimal;
        w.JpegDCTMethod = c.dct;
        w.JpegChromaSubsampling = c.subsampling;
        w.DpiX = 150;
        w.DpiY = 75;
        const auto data = Encode(src, w);
        TPXBitmap b;
        TIOParams p;
        const Decoded d = Decode(data, b, p, true);
        EXPECT_FALSE(d.aborted) << c.name;
        EXPECT_EQ(b.PixelFormat(), c.readAs) << c.name;
        EXPECT_EQ(p.JpegColorSpace, c.colorSpace) << c.name;
        EXPECT_EQ(p.JpegProgressive, c.progressive) << c.name;
        // Only grey and YCbCr streams carry the JFIF density of 150 by 75.
        if (c.colorSpace == 1 || c.colorSpace == 2) {
            // Only these carry a JFIF header, where the density lives.
            EXPECT_EQ(p.DpiX, 150);
            EXPECT_EQ(p.DpiY, 75);
        }
        EXPECT_LE(MaxDifference(b, src), c.tolerance) << c.name;
    }
}

TEST_F(JpegTest, ZeroSizedBitmapFailsQuietly)
{
    TPXBitmap b;
    TIOParams p;
    TMemoryStream s;
    TestProgress pr;
    // An empty bitmap makes the encoder abort without writing a single byte.
    EncodeJPEG(s, b, p, pr.record);
    EXPECT_TRUE(pr.abort);
    EXPECT_EQ(s.Size(), 0);
}

TEST_F(JpegTest, ComponentSavesThroughACopyAndFramesStreams)
{
    TRastrumIO io;
    TPXBitmap& b = *io.Bitmap();
    ASSERT_TRUE(b.Allocate(30, 20, px8p));
    for (int32_t i = 0; i < 256; ++i)
        b.SetPaletteColor(i, TRGBToInt(CreateRGB(uint8_t(i), uint8_t(255 - i), 40)));
    FillSmooth(b);
    io.Params().IPTC.Add(2, 5, "title");
    io.Params().SetXMP("<x/>");
    // With stream headers on, the JPEG is framed by a header block. The save starts at the
    // stream's current position, after "pre".
    io.SetStreamHeaders(true);
    TMemoryStream s;
    s.Write("pre", 3);
    io.SaveToStream(s, 3);
    EXPECT_FALSE(io.Aborting());
    EXPECT_EQ(b.PixelFormat(), px8p) << "the caller's bitmap is not converted";
    const auto bytes = s.Bytes();
    ASSERT_GT(bytes.size(), 15u);
    // At offset 3 sits "JFIF" padded with zeros to 8 bytes, then a little-endian 32-bit length.
    EXPECT_EQ(std::memcmp(bytes.data() + 3, "JFIF\0\0\0\0", 8), 0);
    // The length counts only the JPEG after the 15 header bytes (3 + 8 + 4). For a 1015-byte
    // stream it would read 1000.
    EXPECT_EQ(ReadLE32(bytes.data() + 11), bytes.size() - 15);
    EXPECT_EQ(bytes[15], 0xFF);
    EXPECT_EQ(bytes[16], 0xD8);

    s.Write("tail", 4);
    // Bytes are appended after the block to check the reader stops at the framed length; it then
    // starts at the header.
    s.SetPosition(3);
    TRastrumIO in;
    EXPECT_TRUE(in.LoadFromStream(s, 3));
    // The load stops at the end given by the header length and does not read "tail".
    EXPECT_EQ(s.Position(), int64_t(bytes.size())) << "the block's end";
    EXPECT_EQ(in.Bitmap()->Width(), 30);
    EXPECT_EQ(in.Params().IPTC.StringItem(2, 5), "title");
    EXPECT_EQ(in.Params().XMP(), "<x/>");
}

// A tables-only stream and abbreviated strips, as JPEG-compressed TIFF pages hold them.
struct Abbreviated {
    // A tables-only stream holding the quantisation and Huffman tables.
    std::vector<uint8_t> tables;
    // Strips written without those tables; each is a complete JPEG image of stripRows rows.
    std::vector<std::vector<uint8_t>> strips;
};

// Encodes src with libjpeg as one tables stream plus one abbreviated image per band of stripRows
// rows. The height must be a multiple of stripRows; 32 / 16 gives 2 strips.
Abbreviated MakeAbbreviated(TPXBitmap& src, int32_t stripRows)
{
    Abbreviated out;
    jpeg_compress_struct c;
    jpeg_error_mgr err;
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    c.image_width = JDIMENSION(src.Width());
    c.image_height = JDIMENSION(stripRows);
    c.input_components = 3;
    // Rows are handed over as they lie in the bitmap and read as blue, green, red.
    c.in_color_space = JCS_EXT_BGR;
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, 95, TRUE);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    // jpeg_mem_dest allocates the output with malloc, so the caller releases it with free.
    jpeg_mem_dest(&c, &buffer, &size);
    // Writes only the tables and marks them as sent.
    jpeg_write_tables(&c);
    out.tables.assign(buffer, buffer + size);
    free(buffer);
    for (int32_t top = 0; top < src.Height(); top += stripRows) {
        // Reset for each strip, so jpeg_mem_dest allocates a fresh buffer instead of reusing the
        // freed one.
        buffer = nullptr;
        size = 0;
        jpeg_mem_dest(&c, &buffer, &size);
        // Passing FALSE to jpeg_start_compress and suppressing the tables keeps them out of every
        // strip.
        jpeg_suppress_tables(&c, TRUE);
        jpeg_start_compress(&c, FALSE);
        for (int32_t y = top; y < top + stripRows; ++y) {
            JSAMPROW row = src.Scanline(y);
            jpeg_write_scanlines(&c, &row, 1);
        }
        jpeg_finish_compress(&c);
        out.strips.emplace_back(buffer, buffer + size);
        free(buffer);
    }
    jpeg_destroy_compress(&c);
    return out;
}

TEST_F(JpegTest, TablesStreamAndKeptEngineDecodeStrips)
{
    TPXBitmap src(48, 32, px24RGB);
    FillSmooth(src);
    const Abbreviated a = MakeAbbreviated(src, 16);
    ASSERT_EQ(a.strips.size(), 2u);
    TPXMemoryViewStream tables(a.tables.data(), int64_t(a.tables.size()));
    std::unique_ptr<TPXGenericJPEG> engine;
    // The tables stream goes only with the first strip. The engine kept from that decode must
    // supply them for the second.
    for (size_t i = 0; i < a.strips.size(); ++i) {
        TPXMemoryViewStream strip(a.strips[i].data(), int64_t(a.strips[i].size()));
        TPXBitmap b;
        TIOParams p;
        TestProgress pr;
        // The fourth argument true is what keeps the engine alive after the call.
        const int32_t rows = DecodeJPEG(strip, i == 0 ? &tables : nullptr, b, true, engine, false, -1, false, false,
                                        false, false, false, false, pr.record, p);
        EXPECT_EQ(rows, 16);
        EXPECT_FALSE(pr.abort);
        ASSERT_TRUE(engine) << "kept for the next strip";
        // The expected strip is a 48x16 view of src, with inclusive corners from row i * 16 to i *
        // 16 + 15.
        TPXBitmap expected(&src, TPXRect{0, int32_t(i) * 16, 47, int32_t(i) * 16 + 15});
        EXPECT_LE(MaxDifference(b, expected), 12) << "strip " << i;
    }
    // A strip read without the tables fails.
    TPXMemoryViewStream strip(a.strips[0].data(), int64_t(a.strips[0].size()));
    // Decoding a strip with a fresh engine and no tables must throw, not fail quietly.
    TPXBitmap b;
    TIOParams p;
    std::unique_ptr<TPXGenericJPEG> fresh;
    TestProgress pr;
    EXPECT_THROW(DecodeJPEG(strip, nullptr, b, false, fresh, false, -1, false, false, false, false, false, false,
                            pr.record, p),
                 EPXJpegException);
}

TEST_F(JpegTest, RowLimitAndRawComponents)
{
    const auto data = SmoothJpeg(16, 64);
    TPXMemoryViewStream s(data.data(), int64_t(data.size()));
    TPXBitmap b;
    TIOParams p;
    TestProgress pr;
    std::unique_ptr<TPXGenericJPEG> engine;
    // A limit of 5 rows returns exactly 5 rows.
    EXPECT_EQ(DecodeJPEG(s, nullptr, b, false, engine, false, 5, false, false, false, false, false, false, pr.record, p), 5);
    EXPECT_FALSE(pr.abort) << "stopping at maxRows is no failure";

    // Raw components: Y, Cb, Cr in file order; a gray picture has neutral chroma.
    TPXBitmap gray(16, 16, px24RGB);
    // A flat grey of 100 in every channel, encoded at quality 100.
    for (int32_t y = 0; y < 16; ++y)
        std::memset(gray.Scanline(y), 100, 48);
    TIOParams w;
    w.JpegQuality = 100;
    const auto g = Encode(gray, w);
    TPXMemoryViewStream gs(g.data(), int64_t(g.size()));
    TPXBitmap raw;
    TIOParams q;
    // The twelfth argument asks for the raw components; the engine left over from the row-limit
    // call is passed in again.
    DecodeJPEG(gs, nullptr, raw, false, engine, false, -1, false, false, false, false, true, false, pr.record, q);
    const uint8_t* px = raw.Scanline(8) + 3 * 8;
    EXPECT_NEAR(px[0], 100, 1);
    // Cb and Cr centre on 128 for a colourless pixel, and Y keeps the grey level 100.
    EXPECT_NEAR(px[1], 128, 1);
    EXPECT_NEAR(px[2], 128, 1);
}

}  // namespace

namespace {

// Only the field values are set, with no APP1 marker, so the save must build an EXIF segment from
// them.
TEST_F(JpegTest, ExifFieldsWithoutASegmentAreWrittenAsOne)
{
    TRastrumIO io;
    ASSERT_TRUE(io.Bitmap()->Allocate(8, 8, px24RGB));
    TIOParams& p = io.Params();
    p.ExifHasData = true;
    p.Exif.Make = "Maker";
    p.Exif.Model = "Model 7";
    p.Exif.ExposureTime = 1.0 / 250;
    p.Exif.FNumber = 2.8;
    p.Exif.ISOSpeedRatings[0] = 400;
    p.Exif.DateTimeOriginal = "2024:01:02 03:04:05";
    p.Exif.XResolution = p.Exif.YResolution = 240;
    p.Exif.HasGPS = true;
    p.Exif.GPSVersionID[0] = 2;
    p.Exif.GPSVersionID[1] = 2;
    p.Exif.GPSLatitudeRef = "N";
    p.Exif.GPSLatitude[0] = 48;
    p.Exif.GPSLatitude[1] = 30;
    TMemoryStream s;
    io.SaveToStream(s, 3);
    ASSERT_FALSE(io.Aborting());

    // An independent EXIF reader finds the same fields in the segment.
    ASSERT_EQ(std::system("/usr/bin/python3 -c 'import PIL' 2>/dev/null"), 0) << "Pillow is missing: scripts/setup-deps installs it";
    // File names are joined straight onto TempDir(). The test fails, rather than skips, when
    // Pillow is absent.
    const std::string dir = ::testing::TempDir();
    const std::string jpg = dir + "exif-peer.jpg", report = dir + "exif-peer.txt";
    {
        std::ofstream f(jpg, std::ios::binary);
        f.write(reinterpret_cast<const char*>(s.Memory()), std::streamsize(s.Size()));
    }
    // -W error turns any warning into a failure. The script reads the main IFD, the Exif sub-IFD
    // (0x8769) and the GPS IFD (0x8825): 271 Make, 272 Model, 282 XResolution, 33434 ExposureTime,
    // 33437 FNumber, 34855 ISO, 36867 DateTimeOriginal, and GPS tags 1 and 2.
    const std::string cmd =
        "/usr/bin/python3 -W error -c \"import sys; from PIL import Image; e = Image.open(sys.argv[1]).getexif(); "
        "x = e.get_ifd(0x8769); g = e.get_ifd(0x8825); "
        "print(e[271], e[272], float(e[282]), float(x[33434]), float(x[33437]), x[34855], x[36867], g[1], "
        "[float(v) for v in g[2]], sep='|')\" '" + jpg + "' > '" + report + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::ifstream r(report);
    std::string line;
    std::getline(r, line);
    // An exposure of 1/250 prints as 0.004. The unset third GPS latitude component reads back as
    // 0.0.
    EXPECT_EQ(line, "Maker|Model 7|240.0|0.004|2.8|400|2024:01:02 03:04:05|N|[48.0, 30.0, 0.0]");

    TRastrumIO in;
    // The load reads from the current position, so the stream goes back to its start.
    s.SetPosition(0);
    ASSERT_TRUE(in.LoadFromStream(s, 3));
    const TIOParams& q = in.Params();
    EXPECT_TRUE(q.ExifHasData);
    EXPECT_EQ(q.Exif.Make, "Maker");
    EXPECT_EQ(q.Exif.Model, "Model 7");
    EXPECT_DOUBLE_EQ(q.Exif.ExposureTime, 1.0 / 250);
    EXPECT_NEAR(q.Exif.FNumber, 2.8, 1e-6);
    EXPECT_EQ(q.Exif.ISOSpeedRatings[0], 400);
    EXPECT_EQ(q.Exif.DateTimeOriginal, "2024:01:02 03:04:05");
    EXPECT_DOUBLE_EQ(q.Exif.XResolution, 240);
    EXPECT_TRUE(q.Exif.HasGPS);
    EXPECT_EQ(q.Exif.GPSLatitudeRef, "N");
    EXPECT_DOUBLE_EQ(q.Exif.GPSLatitude[1], 30);

    // Cleared EXIF data takes the segment away on the next save.
    in.Params().ClearMetadata(pxmdExif);
    // After the EXIF data is cleared, the next save writes no EXIF segment, and reading it gives
    // no EXIF flag and an empty Make.
    TMemoryStream again;
    in.SaveToStream(again, 3);
    TRastrumIO last;
    again.SetPosition(0);
    ASSERT_TRUE(last.LoadFromStream(again, 3));
    EXPECT_FALSE(last.Params().ExifHasData);
    EXPECT_EQ(last.Params().Exif.Make, "");
}

}  // namespace

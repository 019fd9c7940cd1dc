// Raw layouts as text (the ".layout" files beside raw data) and as rastrum command lines.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "io/pxrawlayoutfile.h"

namespace {
// Builds a layout from the eight fields used most often; every other field of Params keeps its
// default.
TPXRawLayout Layout(int32_t w, int32_t h, TPXPixelFormat f, int32_t header, int32_t align, uint8_t order, uint8_t planes,
                    uint8_t data)
{
    TPXRawLayout l;
    l.Width = w;
    l.Height = h;
    l.PixelFormat = f;
    l.Params.RawHeaderSize = header;
    l.Params.RawRowAlign = align;
    l.Params.RawColorOrder = order;
    l.Params.RawPlanes = planes;
    l.Params.RawDataFormat = data;
    return l;
}
}  // namespace

TEST(RawLayoutFile, TextRoundTripsEveryField)
{
    // The cases reach the edges: a 1 x 1 image, a header at INT32_MAX, planar data, and decimal
    // and hex text.
    const TPXRawLayout cases[] = {
        Layout(640, 480, px24RGB, 0, 8, rcoRGB, rplInterleaved, rdfBinary),
        Layout(1, 1, px1g, 2147483647, 32, rcoBGR, rplInterleaved, rdfTextDecimal),
        Layout(7, 3, pxRGB48, 512, 16, rcoBGR, rplPlanar, rdfTextHex),
        Layout(100, 50, px32f, 12, 8, rcoRGB, rplInterleaved, rdfTextDecimal),
    };
    for (const auto& l : cases) {
        const std::string text = PXRawLayoutToText(l);
        // operator== compares every field, so any field lost or altered in the text fails here;
        // the text is printed when it does.
        EXPECT_TRUE(PXRawLayoutFromText(text) == l) << text;
    }
    // The sensor and video fields too.
    TPXRawLayout s = Layout(640, 480, pxRGB48, 0, 8, rcoRGB, rplInterleaved, rdfBinary);
    s.Params.RawByteOrder = rboBig;
    s.Params.RawSampleBits = 12;
    s.Params.RawSampleAlign = rsaHigh;
    s.Params.RawPacking = rpkMIPI;
    s.Params.RawRowStride = 1000;
    s.Params.RawFrameIndex = 3;
    // 2^40 does not fit in 32 bits, so this checks that the 64-bit frame stride survives the text.
    s.Params.RawFrameStride = int64_t(1) << 40;
    s.Params.RawBayer = rbyGBRG;
    s.Params.RawDemosaic = rdmBilinear;
    s.Params.RawBlackLevel = 64;
    // 2.1 and 0.1 have no exact binary form, and the exact comparison below requires the text to
    // bring back the same doubles.
    s.Params.RawGainRed = 2.1;
    s.Params.RawGainBlue = 0.1;
    s.Params.RawYuv = ryuvNV21;
    s.Params.RawYuvMatrix = rymBT709;
    s.Params.RawYuvRange = ryrFull;
    const TPXRawLayout back = PXRawLayoutFromText(PXRawLayoutToText(s));
    EXPECT_TRUE(back == s) << PXRawLayoutToText(s);
    EXPECT_EQ(back.Params.RawGainRed, 2.1);
    EXPECT_EQ(back.Params.RawFrameStride, int64_t(1) << 40);
    TIOParams p;
    // ApplyTo copies the layout's parameters into the reader's TIOParams.
    back.ApplyTo(p);
    EXPECT_EQ(p.RawYuv, ryuvNV21);
    EXPECT_EQ(p.RawBlackLevel, 64);
    // Only options that differ from their defaults appear; header, align, order, planes and data
    // are default here and left out. The gains print red, green and blue, with green at its
    // default of 1.
    EXPECT_EQ(PXRawLayoutOptions(s), "--raw 640x480 --format 48rgb --endian big --bits 12:high --packing mipi "
                                     "--stride 1000 --frame 3 --frame-stride 1099511627776 --bayer gbrg --demosaic "
                                     "bilinear --black 64 --gains 2.1,1,0.1 --yuv nv21 --matrix bt709 --range full");
}

TEST(RawLayoutFile, ReadsCommentsDefaultsAndAnyOrder)
{
    // Keys and values are case-insensitive, spaces around "=" are trimmed, and both "\r\n" and
    // "\n" end lines. "#" starts a comment, and blank lines and key order do not matter.
    const TPXRawLayout l = PXRawLayoutFromText("# dump of the frame grabber\n\n  FORMAT = px16G  # 12 bits used\n"
                                               "height=240\r\nwidth = 320\nheader = 64\nheader = 128\n");
    EXPECT_EQ(l.Width, 320);
    EXPECT_EQ(l.Height, 240);
    EXPECT_EQ(l.PixelFormat, px16g);
    EXPECT_EQ(l.Params.RawHeaderSize, 128);  // the last one counts
    // Keys not given take their defaults.
    EXPECT_EQ(l.Params.RawRowAlign, 8);
    EXPECT_EQ(l.Params.RawColorOrder, rcoRGB);
    EXPECT_EQ(l.Params.RawDataFormat, rdfBinary);
}

TEST(RawLayoutFile, BadTextNamesTheLineAndTheProblem)
{
    // Each text must throw EPXException whose message contains the fragment. Line numbers count
    // from 1, and a missing key has no line to name.
    const struct {
        const char* text;
        const char* message;
    } cases[] = {
        {"width = 10\nheight = 10\nformat = lab\n", "line 3: format must be one of"},
        {"width = 10\nheight = 0\nformat = 8g\n", "line 2: height must be"},
        {"width = 10\nheight = 10\nformat = 8g\nalign = 12\n", "line 4: align must be a multiple of 8"},
        {"width = 10\nheight = 10\nformat = 8g\nrowstride = 12\n", "line 4: unknown key \"rowstride\""},
        {"width 10\n", "line 1: expected \"key = value\""},
        {"width = 99999999999\n", "line 1: width must be"},
        {"width = 10\nformat = 8g\n", "height is missing"},
        {"width = 1\nheight = 1\nformat = 8g\ngains = 1,0,1\n", "line 4: gains must be three gains"},
        {"width = 1\nheight = 1\nformat = 8g\nbits = 9:middle\n", "line 4: bits must be"},
        {"width = 1\nheight = 1\nformat = 8g\nyuv = nv16\n", "line 4: yuv must be one of none, i420"},
    };
    for (const auto& c : cases) {
        try {
            PXRawLayoutFromText(c.text);
            // Reaching this line means the text was accepted.
            ADD_FAILURE() << c.text;
        } catch (const EPXException& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
}

TEST(RawLayoutFile, CommandLineLeavesDefaultsOutAndQuotesNames)
{
    // A layout with only default parameters gives just size and format.
    EXPECT_EQ(PXRawLayoutOptions(Layout(640, 480, px24RGB, 0, 8, rcoRGB, rplInterleaved, rdfBinary)),
              "--raw 640x480 --format 24rgb");
    EXPECT_EQ(PXRawLayoutOptions(Layout(7, 3, pxRGB48, 512, 32, rcoBGR, rplPlanar, rdfTextHex)),
              "--raw 7x3 --format 48rgb --header 512 --align 32 --order bgr --planar --data hex");
    // The path is single-quoted with each embedded quote written as '\'', and the output name
    // replaces the extension with .png.
    EXPECT_EQ(PXRawLayoutCommandLine(Layout(8, 8, px8g, 0, 8, rcoRGB, rplInterleaved, rdfBinary), "/tmp/my dump's.raw"),
              "rastrum convert --raw 8x8 --format 8g '/tmp/my dump'\\''s.raw' '/tmp/my dump'\\''s.png'");
    // A name without special characters is left unquoted.
    EXPECT_EQ(PXRawLayoutCommandLine(Layout(8, 8, px8g, 0, 8, rcoRGB, rplInterleaved, rdfBinary), "a.bin"),
              "rastrum convert --raw 8x8 --format 8g a.bin a.png");
}

TEST(RawLayoutFile, SidecarFilesAreFoundBesideTheData)
{
    namespace fs = std::filesystem;
    // gtest's random seed goes into the folder name, and any leftover folder is removed first.
    const fs::path dir = fs::temp_directory_path() / ("rastrum_layout_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    const std::string data = (dir / "dump.raw").string();
    // An empty string means no sidecar file exists.
    EXPECT_EQ(PXFindRawLayoutSidecar(data), "");
    // The short form (extension replaced) is found, the full form wins over it.
    const TPXRawLayout a = Layout(4, 2, px8g, 3, 8, rcoRGB, rplInterleaved, rdfBinary);
    const TPXRawLayout b = Layout(2, 2, px16g, 0, 32, rcoBGR, rplInterleaved, rdfBinary);
    PXWriteRawLayoutFile((dir / "dump.layout").string(), a);
    EXPECT_EQ(PXFindRawLayoutSidecar(data), (dir / "dump.layout").string());
    // The full form is the data name with ".layout" appended, as the next check shows.
    PXWriteRawLayoutFile(PXRawLayoutSidecarName(data), b);
    EXPECT_EQ(PXFindRawLayoutSidecar(data), data + ".layout");
    // Reading back b proves the full-form file is the one chosen.
    EXPECT_TRUE(PXReadRawLayoutFile(PXFindRawLayoutSidecar(data)) == b);
    EXPECT_THROW(PXReadRawLayoutFile((dir / "none.layout").string()), EPXException);
    fs::remove_all(dir);
}

// Reading the parameters alone: the pixel format, alpha and palette it announces are those a
// whole load gives, for every reader that can stop after the header, natively and not.
#include <gtest/gtest.h>

#include <cstring>

#include "bitmap/pxbitmap.h"
#include "common/pxsettings.h"
#include "io/pxformatreg.h"
#include "io/pxioparams.h"
#include "io/rastrumio.h"
#include "platform/pxstreams.h"

namespace {

struct ShapeCase {
    const char* name;
    int32_t fileType;
    TPXPixelFormat format;  // of the bitmap saved
    int32_t colours;        // palette entries of a px8p bitmap
    bool alpha;             // the saved bitmap carries an alpha channel
    bool bmpAlpha = false;  // BMP: write and read the alpha channel
};

const ShapeCase kCases[] = {
    {"png_1g", pxftPNG, px1g, 0, false},
    {"png_8g", pxftPNG, px8g, 0, false},
    {"png_16g", pxftPNG, px16g, 0, false},
    {"png_8p_256", pxftPNG, px8p, 256, false},
    {"png_8p_2", pxftPNG, px8p, 2, false},
    {"png_24rgb", pxftPNG, px24RGB, 0, false},
    {"png_24rgb_alpha", pxftPNG, px24RGB, 0, true},
    {"png_8g_alpha", pxftPNG, px8g, 0, true},
    {"png_48rgb", pxftPNG, pxRGB48, 0, false},
    {"bmp_1g", pxftBMP, px1g, 0, false},
    {"bmp_8p", pxftBMP, px8p, 256, false},
    {"bmp_8p_16", pxftBMP, px8p, 16, false},
    {"bmp_24rgb", pxftBMP, px24RGB, 0, false},
    {"bmp_24rgb_alpha", pxftBMP, px24RGB, 0, true, true},
    {"pnm_1g", pxftPXM, px1g, 0, false},
    {"pnm_8g", pxftPXM, px8g, 0, false},
    {"pnm_16g", pxftPXM, px16g, 0, false},
    {"pnm_48rgb", pxftPXM, pxRGB48, 0, false},
    {"jpeg_8g", pxftJPEG, px8g, 0, false},
    {"jpeg_24rgb", pxftJPEG, px24RGB, 0, false},
    {"jpeg_cmyk", pxftJPEG, pxCMYK, 0, false},
};

class LoadParams : public ::testing::TestWithParam<ShapeCase> {
protected:
    void SetUp() override { PXGlobalSettings().ResetToDefaults(); }
    void TearDown() override { PXGlobalSettings().ResetToDefaults(); }
};

// A 37 x 11 image of varied pixels (and varied alpha), saved in the case's format.
TMemoryStream Saved(const ShapeCase& c)
{
    TRastrumIO io;
    TPXBitmap& b = *io.Bitmap();
    EXPECT_TRUE(b.Allocate(37, 11, c.format));
    uint32_t seed = 12345;
    for (int32_t y = 0; y < b.Height(); ++y) {
        auto* row = static_cast<uint8_t*>(b.Scanline(y));
        for (int32_t i = 0; i < b.RowLen(); ++i) {
            seed = seed * 1103515245u + 12345u;
            row[i] = uint8_t(seed >> 16);
            if (c.colours > 0)
                row[i] = uint8_t(row[i] % c.colours);
        }
    }
    if (c.format == px8p) {
        b.Palette().assign(size_t(c.colours), TRGB{});
        for (int32_t i = 0; i < c.colours; ++i)
            b.Palette()[size_t(i)] = CreateRGB(uint8_t(i), uint8_t(255 - i), uint8_t(i * 3));
    }
    if (c.alpha) {
        TPXBitmap* a = b.AlphaChannel();
        for (int32_t y = 0; y < a->Height(); ++y)
            for (int32_t x = 0; x < a->Width(); ++x)
                static_cast<uint8_t*>(a->Scanline(y))[x] = uint8_t(x * 7 + y);
        a->SetFull(false);
    }
    io.Params().BmpUseAlpha = c.bmpAlpha;
    TMemoryStream s;
    io.SaveToStream(s, c.fileType);
    EXPECT_FALSE(io.Aborting());
    return s;
}

TEST_P(LoadParams, AnnouncesWhatALoadGives)
{
    const ShapeCase& c = GetParam();
    TMemoryStream file = Saved(c);
    for (const bool native : {false, true}) {
        SCOPED_TRACE(native ? "native" : "converted");
        TRastrumIO header;
        header.Params().NativePixelFormat = native;
        header.Params().BmpUseAlpha = c.bmpAlpha;
        TPXMemoryViewStream s1(file.Memory(), file.Size());
        ASSERT_TRUE(header.CanLoadParams(c.fileType));
        ASSERT_TRUE(header.LoadParamsFromStream(s1, c.fileType));
        EXPECT_TRUE(header.Bitmap()->IsEmpty());

        TRastrumIO whole;
        whole.Params().NativePixelFormat = native;
        whole.Params().BmpUseAlpha = c.bmpAlpha;
        TPXMemoryViewStream s2(file.Memory(), file.Size());
        ASSERT_TRUE(whole.LoadFromStream(s2, c.fileType));
        TPXBitmap& b = *whole.Bitmap();

        const TIOParams& p = header.Params();
        EXPECT_EQ(p.LoadPixelFormat, b.PixelFormat());
        EXPECT_EQ(p.LoadAlpha, b.AlphaChannelIfPresent() != nullptr);
        EXPECT_EQ(p.LoadPaletteLength, b.PixelFormat() == px8p ? b.PaletteLength() : 0);
        EXPECT_EQ(p.Width, b.Width());
        EXPECT_EQ(p.Height, b.Height());
        EXPECT_EQ(p.BitsPerSample, whole.Params().BitsPerSample);
        EXPECT_EQ(p.SamplesPerPixel, whole.Params().SamplesPerPixel);
        EXPECT_EQ(p.DpiX, whole.Params().DpiX);
        EXPECT_EQ(p.FileType, c.fileType);
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, LoadParams, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A header that promises far more pixels than the file holds is refused by a load; the
// parameters-only read says so instead of announcing an image.
TEST(LoadParamsRefusal, BombHeadersAnnounceNoPixelFormat)
{
    PXGlobalSettings().ResetToDefaults();
    // A binary PGM header of 60000 x 60000 with a few bytes of data.
    const std::string pgm = "P5\n60000 60000\n255\nabc";
    TRastrumIO io;
    TPXMemoryViewStream s(pgm.data(), int64_t(pgm.size()));
    ASSERT_TRUE(io.LoadParamsFromStream(s, pxftPXM));
    EXPECT_EQ(io.Params().Width, 60000);
    EXPECT_EQ(io.Params().LoadPixelFormat, pxNull);

    // Raw data has no header to read.
    EXPECT_FALSE(io.CanLoadParams(pxftRAW));
}

}  // namespace

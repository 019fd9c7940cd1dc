// Colour spaces: CMYK and Lab formulas, the CMYK profile path, and the row colour converter.
#include <lcms2.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "bitmap/pxcolorspace.h"
#include "bitmap_fixture.h"

namespace {

class ColorSpaceTest : public BitmapTest {
protected:
    void SetUp() override
    {
        BitmapTest::SetUp();
        // Results must not depend on the profiles of the machine.
        PXGlobalSettings().UseCMYKProfile = false;
    }
};

TEST_F(ColorSpaceTest, CMYKOfBlackAndWhite)
{
    EXPECT_EQ(RGBToCMYK(CreateRGB(0, 0, 0)), (TCMYK{255, 255, 255, 0}));
    EXPECT_EQ(RGBToCMYK(CreateRGB(255, 255, 255)), (TCMYK{255, 255, 255, 255}));
    EXPECT_EQ(CMYKToRGB(TCMYK{255, 255, 255, 0}), CreateRGB(0, 0, 0));
    EXPECT_EQ(CMYKToRGB(TCMYK{255, 255, 255, 255}), CreateRGB(255, 255, 255));
    EXPECT_EQ(RGBToCMYK(CreateRGB(200, 100, 50)), (TCMYK{255, 127, 63, 200}));
    EXPECT_FALSE(PXCMYKProfilesActive());
}

// The row loops use their own arithmetic; they must give the integer formula for every input.
TEST_F(ColorSpaceTest, FormulaRowsMatchTheIntegerFormulaEverywhere)
{
    std::vector<TRGB> rgb(256 * 256);
    std::vector<TCMYK> cmyk(rgb.size());
    for (int r = 0; r < 256; ++r) {
        for (int g = 0; g < 256; ++g)
            for (int b = 0; b < 256; ++b)
                rgb[size_t(g * 256 + b)] = CreateRGB(uint8_t(r), uint8_t(g), uint8_t(b));
        RGBToCMYKRow(rgb.data(), cmyk.data(), int32_t(rgb.size()));
        for (size_t i = 0; i < rgb.size(); ++i) {
            const TRGB c = rgb[i];
            const int k = std::max({c.r, c.g, c.b});
            const TCMYK e = k == 0 ? TCMYK{255, 255, 255, 0}
                                   : TCMYK{uint8_t(c.r * 255 / k), uint8_t(c.g * 255 / k), uint8_t(c.b * 255 / k), uint8_t(k)};
            ASSERT_EQ(cmyk[i], e) << int(c.r) << "," << int(c.g) << "," << int(c.b);
        }
    }
    std::vector<TCMYK> in(65536);
    std::vector<TRGB> out(in.size());
    for (int i = 0; i < 65536; ++i)
        in[size_t(i)] = TCMYK{uint8_t(i >> 8), uint8_t(i), uint8_t(255 - (i >> 8)), uint8_t(i & 255)};
    CMYKToRGBRow(in.data(), out.data(), 65536);
    for (size_t i = 0; i < in.size(); ++i) {
        const TCMYK c = in[i];
        ASSERT_EQ(out[i], CreateRGB(uint8_t(c.c * c.k / 255), uint8_t(c.m * c.k / 255), uint8_t(c.y * c.k / 255)));
    }
}

// The Lab rows take a faster cube root and recompute near-integer results; every colour must
// still come out as the single-pixel formula gives it.
TEST_F(ColorSpaceTest, LabRowsMatchTheFormulaForEveryColour)
{
    std::vector<TRGB> rgb(256 * 256);
    std::vector<TCIELab> lab(rgb.size());
    for (int r = 0; r < 256; ++r) {
        for (int g = 0; g < 256; ++g)
            for (int b = 0; b < 256; ++b)
                rgb[size_t(g * 256 + b)] = CreateRGB(uint8_t(r), uint8_t(g), uint8_t(b));
        RGBToLabRow(rgb.data(), lab.data(), int32_t(rgb.size()));
        for (size_t i = 0; i < rgb.size(); ++i)
            ASSERT_EQ(lab[i], RGBToLab(rgb[i])) << r << "," << int(rgb[i].g) << "," << int(rgb[i].b);
    }
}

TEST_F(ColorSpaceTest, LabOfBlackWhiteAndRowsAgree)
{
    EXPECT_EQ(RGBToLab(CreateRGB(0, 0, 0)), (TCIELab{0, 0, 0}));
    EXPECT_EQ(LabToRGB(TCIELab{0, 0, 0}), CreateRGB(0, 0, 0));
    EXPECT_EQ(RGBToLab(CreateRGB(255, 255, 255)), (TCIELab{254, 0, 0}));  // 100 * 2.55 truncates to 254
    EXPECT_EQ(RGBToLab(CreateRGB(200, 100, 50)), (TCIELab{136, 36, 45}));
    // The row versions (with their own arithmetic and memo) give what the single-pixel ones give.
    std::vector<TRGB> rgb(20000);
    uint32_t seed = 7;
    for (auto& c : rgb) {
        seed = seed * 1664525u + 1013904223u;
        c = IntToTRGB(int32_t((seed >> 8) & (seed & 0x100 ? 0xFFFFFF : 0x0F0F0F)));
    }
    std::vector<TCIELab> lab(rgb.size());
    RGBToLabRow(rgb.data(), lab.data(), int32_t(rgb.size()));
    std::vector<TRGB> back(rgb.size());
    LabToRGBRow(lab.data(), back.data(), int32_t(lab.size()));
    for (size_t i = 0; i < rgb.size(); ++i) {
        ASSERT_EQ(lab[i], RGBToLab(rgb[i]));
        ASSERT_EQ(back[i], LabToRGB(lab[i]));
    }
}

// A small CMYK output profile built with the colour-management library: inks darken RGB.
std::vector<uint8_t> MakeCMYKProfile()
{
    cmsHPROFILE srgb = cmsCreate_sRGBProfile();
    cmsHPROFILE lab = cmsCreateLab4Profile(nullptr);
    struct Cargo {
        cmsHTRANSFORM toLab, toRGB;
    } cargo{cmsCreateTransform(srgb, TYPE_RGB_16, lab, TYPE_Lab_16, INTENT_RELATIVE_COLORIMETRIC, 0),
            cmsCreateTransform(lab, TYPE_Lab_16, srgb, TYPE_RGB_16, INTENT_RELATIVE_COLORIMETRIC, 0)};
    auto aToB = [](const cmsUInt16Number in[], cmsUInt16Number out[], void* data) -> cmsInt32Number {
        auto* c = static_cast<Cargo*>(data);
        const double k = in[3] / 65535.0;
        cmsUInt16Number rgb[3];
        for (int i = 0; i < 3; ++i)
            rgb[i] = cmsUInt16Number((1.0 - in[i] / 65535.0) * (1.0 - k) * 65535.0 + 0.5);
        cmsDoTransform(c->toLab, rgb, out, 1);
        return 1;
    };
    auto bToA = [](const cmsUInt16Number in[], cmsUInt16Number out[], void* data) -> cmsInt32Number {
        auto* c = static_cast<Cargo*>(data);
        cmsUInt16Number rgb[3];
        cmsDoTransform(c->toRGB, in, rgb, 1);
        const int mx = std::max({rgb[0], rgb[1], rgb[2]});
        out[3] = cmsUInt16Number(65535 - mx);
        for (int i = 0; i < 3; ++i)
            out[i] = mx == 0 ? 0 : cmsUInt16Number(65535 - int64_t(rgb[i]) * 65535 / mx);
        return 1;
    };
    cmsHPROFILE p = cmsCreateProfilePlaceholder(nullptr);
    cmsSetProfileVersion(p, 4.3);
    cmsSetDeviceClass(p, cmsSigOutputClass);
    cmsSetColorSpace(p, cmsSigCmykData);
    cmsSetPCS(p, cmsSigLabData);
    cmsWriteTag(p, cmsSigMediaWhitePointTag, cmsD50_XYZ());
    cmsPipeline* a = cmsPipelineAlloc(nullptr, 4, 3);
    cmsStage* ca = cmsStageAllocCLut16bit(nullptr, 9, 4, 3, nullptr);
    cmsStageSampleCLut16bit(ca, aToB, &cargo, 0);
    // Stored as lutAtoB: curves, table, curves (identity curves here).
    cmsPipelineInsertStage(a, cmsAT_END, cmsStageAllocToneCurves(nullptr, 4, nullptr));
    cmsPipelineInsertStage(a, cmsAT_END, ca);
    cmsPipelineInsertStage(a, cmsAT_END, cmsStageAllocToneCurves(nullptr, 3, nullptr));
    cmsPipeline* b = cmsPipelineAlloc(nullptr, 3, 4);
    cmsStage* cb = cmsStageAllocCLut16bit(nullptr, 17, 3, 4, nullptr);
    cmsStageSampleCLut16bit(cb, bToA, &cargo, 0);
    cmsPipelineInsertStage(b, cmsAT_END, cmsStageAllocToneCurves(nullptr, 3, nullptr));
    cmsPipelineInsertStage(b, cmsAT_END, cb);
    cmsPipelineInsertStage(b, cmsAT_END, cmsStageAllocToneCurves(nullptr, 4, nullptr));
    for (auto tag : {cmsSigAToB0Tag, cmsSigAToB1Tag, cmsSigAToB2Tag})
        cmsWriteTag(p, tag, a);
    for (auto tag : {cmsSigBToA0Tag, cmsSigBToA1Tag, cmsSigBToA2Tag})
        cmsWriteTag(p, tag, b);
    cmsUInt32Number size = 0;
    cmsSaveProfileToMem(p, nullptr, &size);
    std::vector<uint8_t> bytes(size);
    cmsSaveProfileToMem(p, bytes.data(), &size);
    cmsPipelineFree(a);
    cmsPipelineFree(b);
    cmsCloseProfile(p);
    cmsDeleteTransform(cargo.toLab);
    cmsDeleteTransform(cargo.toRGB);
    cmsCloseProfile(lab);
    cmsCloseProfile(srgb);
    return bytes;
}

TEST_F(ColorSpaceTest, NamedCMYKProfileDrivesTheConversions)
{
    const auto bytes = MakeCMYKProfile();
    ASSERT_FALSE(bytes.empty());
    const std::string path = (tempDir / "press.icc").string();
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    PXGlobalSettings().CMYKProfileFile = path;
    PXGlobalSettings().UseCMYKProfile = true;
    ASSERT_TRUE(PXCMYKProfilesActive());
    // White needs no ink; the stored bytes are 255 minus the ink.
    const TCMYK white = RGBToCMYK(CreateRGB(255, 255, 255));
    EXPECT_GE(white.c, 250);
    EXPECT_GE(white.k, 250);
    EXPECT_LE(CMYKToRGB(TCMYK{255, 255, 255, 0}).g, 20);  // full black ink
    for (TRGB c : {CreateRGB(200, 100, 50), CreateRGB(30, 160, 220), CreateRGB(128, 128, 128)}) {
        const TRGB back = CMYKToRGB(RGBToCMYK(c));
        EXPECT_NEAR(back.r, c.r, 12);
        EXPECT_NEAR(back.g, c.g, 12);
        EXPECT_NEAR(back.b, c.b, 12);
    }
    // Turning the setting off brings the formulas back at once.
    PXGlobalSettings().UseCMYKProfile = false;
    EXPECT_FALSE(PXCMYKProfilesActive());
    EXPECT_EQ(RGBToCMYK(CreateRGB(200, 100, 50)), (TCMYK{255, 127, 63, 200}));
}

// A CMYK profile that a machine happens to have installed does not change the conversions unless
// the settings ask for the system's profile.
TEST_F(ColorSpaceTest, SystemCMYKProfileOnlyWhenAskedFor)
{
    const auto bytes = MakeCMYKProfile();
    std::filesystem::create_directories(tempDir / "icc" / "press");
    std::ofstream((tempDir / "icc" / "press" / "default_cmyk.icc").string(), std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    const char* old = std::getenv("XDG_DATA_HOME");
    const std::string saved = old ? old : "";
    ::setenv("XDG_DATA_HOME", tempDir.c_str(), 1);  // the user's own profile folder comes first

    PXGlobalSettings().UseCMYKProfile = true;  // the defaults otherwise
    EXPECT_FALSE(PXCMYKProfilesActive());
    EXPECT_EQ(RGBToCMYK(CreateRGB(200, 100, 50)), (TCMYK{255, 127, 63, 200}));
    PXGlobalSettings().CMYKProfileFile = (tempDir / "missing.icc").string();
    EXPECT_FALSE(PXCMYKProfilesActive()) << "a named profile that cannot be read falls back to the formulas";
    PXGlobalSettings().CMYKProfileFile = "system";
    EXPECT_TRUE(PXCMYKProfilesActive());
    EXPECT_NE(RGBToCMYK(CreateRGB(200, 100, 50)), (TCMYK{255, 127, 63, 200}));

    if (old)
        ::setenv("XDG_DATA_HOME", saved.c_str(), 1);
    else
        ::unsetenv("XDG_DATA_HOME");
}

TEST_F(ColorSpaceTest, RowConverterLayouts)
{
    const uint8_t rgb[6] = {200, 100, 50, 0, 0, 255};
    uint8_t bgr[6];
    ConvertColorRow(pxclRGB24, rgb, pxclBGR24, bgr, 2);
    EXPECT_EQ(0, std::memcmp(bgr, "\x32\x64\xC8\xFF\x00\x00", 6));

    // Full-range YCbCr: pure red and mid gray.
    const uint8_t redGray[6] = {0, 0, 255, 128, 128, 128};  // BGR
    uint8_t ycc[6];
    ConvertColorRow(pxclBGR24, redGray, pxclYCbCr24, ycc, 2);
    EXPECT_EQ(ycc[0], 76);
    EXPECT_EQ(ycc[1], 85);
    EXPECT_EQ(ycc[2], 255);
    EXPECT_EQ(ycc[3], 128);
    EXPECT_EQ(ycc[4], 128);
    EXPECT_EQ(ycc[5], 128);
    uint8_t back[6];
    ConvertColorRow(pxclYCbCr24, ycc, pxclBGR24, back, 2);
    EXPECT_EQ(back[2], 254);  // red loses one level through the 8-bit YCbCr
    EXPECT_LE(back[1], 1);
    EXPECT_EQ(back[3], 128);

    // 16-bit RGB in either byte order keeps the high byte.
    const uint8_t le[6] = {0x34, 0xC8, 0x00, 0x64, 0xFF, 0x32};
    const uint8_t be[6] = {0xC8, 0x34, 0x64, 0x00, 0x32, 0xFF};
    uint8_t a[3], b[3], swapped[6];
    ConvertColorRow(pxclRGB48LE, le, pxclBGR24, a, 1);
    ConvertColorRow(pxclRGB48BE, be, pxclBGR24, b, 1);
    EXPECT_EQ(0, std::memcmp(a, "\x32\x64\xC8", 3));
    EXPECT_EQ(0, std::memcmp(a, b, 3));
    ConvertColorRow(pxclRGB48LE, le, pxclRGB48BE, swapped, 1);
    EXPECT_EQ(0, std::memcmp(swapped, be, 6));

    // Gray by the global weights, and back; CMYK and Lab through the pixel routines.
    uint8_t gray[2];
    ConvertColorRow(pxclBGR24, bgr, pxclGray8, gray, 2);
    EXPECT_EQ(gray[0], 117);
    EXPECT_EQ(gray[1], 20);
    uint8_t cmyk[8], lab[6], bgra[8];
    ConvertColorRow(pxclRGB24, rgb, pxclCMYK32, cmyk, 2);
    EXPECT_EQ(0, std::memcmp(cmyk, "\xFF\x7F\x3F\xC8\x00\x00\xFF\xFF", 8));
    ConvertColorRow(pxclCMYK32, cmyk, pxclBGRA32, bgra, 2);
    // 127 * 200 / 255 and 63 * 200 / 255 lose a level each on the way.
    EXPECT_EQ(0, std::memcmp(bgra, "\x31\x63\xC8\xFF\xFF\x00\x00\xFF", 8));
    ConvertColorRow(pxclGray8, gray, pxclCIELab24, lab, 2);
    EXPECT_EQ((TCIELab{lab[0], int8_t(lab[1]), int8_t(lab[2])}), RGBToLab(CreateRGB(117, 117, 117)));
}

TEST_F(ColorSpaceTest, InputProfileAppliesOnlyWithColourManagement)
{
    cmsHPROFILE srgb = cmsCreate_sRGBProfile();
    cmsUInt32Number size = 0;
    cmsSaveProfileToMem(srgb, nullptr, &size);
    std::vector<uint8_t> icc(size);
    cmsSaveProfileToMem(srgb, icc.data(), &size);
    cmsCloseProfile(srgb);

    const uint8_t rgb[3] = {200, 100, 50};
    uint8_t out[3];
    TPXColorConverter off(pxclRGB24, pxclBGR24, &icc);
    EXPECT_FALSE(off.UsesProfile());
    PXGlobalSettings().EnableCMS = true;
    TPXColorConverter on(pxclRGB24, pxclBGR24, &icc);
    ASSERT_TRUE(on.UsesProfile());
    on.Convert(rgb, out, 1);
    // sRGB into sRGB: the colour stays (within the rounding of the transform).
    EXPECT_NEAR(out[2], 200, 1);
    EXPECT_NEAR(out[1], 100, 1);
    EXPECT_NEAR(out[0], 50, 1);
    // A profile of another colour space is not applied to RGB data.
    TPXColorConverter cmyk(pxclCMYK32, pxclBGR24, &icc);
    EXPECT_FALSE(cmyk.UsesProfile());
    const std::vector<uint8_t> junk(200, 7);
    TPXColorConverter bad(pxclRGB24, pxclBGR24, &junk);
    EXPECT_FALSE(bad.UsesProfile());
}

}  // namespace

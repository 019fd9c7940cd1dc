// Drawing bitmaps into 24-bit bitmaps without a display: every pixel format against a plain
// per-pixel reference, the display adjustments, alpha, the 1-bit reductions and the resampler.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "bitmap/pxcolorspace.h"
#include "common/kvpxutils.h"
#include "common/pxsettings.h"
#include "view/pxrender.h"
#include "view/pxresample.h"
#include "view/pxviewpaint.h"
#include "view/pxviewgeom.h"

namespace {

// Copies the three stored bytes of pixel x into a TRGB in memory order, so TRGB's field order must
// match the bitmap's byte order. There is no bounds check: callers keep x and y inside the bitmap.
TRGB At(TPXBitmap& b, int32_t x, int32_t y)
{
    TRGB c;
    std::memcpy(&c, b.Scanline(y) + 3 * x, 3);
    return c;
}

TRGB Gray(uint8_t g) { return TRGB{g, g, g}; }

// Every pixel gets the marker colour fill. The default 1, 2, 3 is a value no drawing produces by
// chance, so a later comparison against it shows that nothing was drawn there. A failed Allocate
// is only reported, and the fill loop still runs.
std::unique_ptr<TPXBitmap> Canvas(int32_t w, int32_t h, TRGB fill = TRGB{1, 2, 3})
{
    auto b = std::make_unique<TPXBitmap>();
    b->SetLocation(pxMemory);
    EXPECT_TRUE(b->Allocate(w, h, px24RGB));
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x)
            std::memcpy(b->Scanline(y) + 3 * x, &fill, 3);
    return b;
}

// A bitmap of the format whose every byte is random, with values of px32f kept in 0..1.
std::unique_ptr<TPXBitmap> RandomBitmap(TPXPixelFormat f, int32_t w, int32_t h, uint32_t seed)
{
    auto b = std::make_unique<TPXBitmap>();
    b->SetLocation(pxMemory);
    EXPECT_TRUE(b->Allocate(w, h, f));
    std::mt19937 rng(seed);
    for (int32_t y = 0; y < h; ++y) {
        uint8_t* r = b->Scanline(y);
        // RowLen covers the whole stored row, padding included, so no byte of the bitmap is left
        // unset.
        for (int64_t i = 0; i < b->RowLen(); ++i)
            r[i] = uint8_t(rng());
        // Random bytes read as floats can be NaN, infinite or far outside 0..1, so every px32f
        // sample is overwritten with a value in 0..1, in steps of 0.001.
        if (f == px32f)
            for (int32_t x = 0; x < w; ++x) {
                const float v = float(rng() % 1001) / 1000.0f;
                std::memcpy(r + 4 * x, &v, 4);
            }
    }
    // A full 256-entry palette means every random index byte names an entry. The three channels
    // use different formulas, so a swapped channel order shows up as a mismatch.
    if (f == px8p) {
        TPXArrayOfTRGB pal(256);
        for (int i = 0; i < 256; ++i)
            pal[size_t(i)] = CreateRGB(uint8_t(i * 3), uint8_t(255 - i), uint8_t(i * 7));
        b->Palette() = pal;
    }
    return b;
}

// What a pixel of each format displays, written out directly from the format's definition.
TRGB Reference(TPXBitmap& b, int32_t x, int32_t y)
{
    const uint8_t* r = b.Scanline(y);
    switch (b.PixelFormat()) {
    // Bits are taken most significant first, and a set bit is white. For example, x = 9 reads bit
    // 7 - 1 = 6 of byte 1.
    case px1g: return Gray((r[x / 8] >> (7 - x % 8)) & 1 ? 255 : 0);
    case px8p: return b.Palette()[r[x]];
    case px8g: return Gray(r[x]);
    // The 16-bit sample is read as a little-endian word, and only its high byte is shown.
    case px16g: return Gray(uint8_t((r[2 * x] | (r[2 * x + 1] << 8)) >> 8));
    case px24RGB: return TRGB{r[3 * x], r[3 * x + 1], r[3 * x + 2]};
    case px32f: {
        float v;
        std::memcpy(&v, r + 4 * x, 4);
        // The value is clamped to 0..1, then scaled and truncated: 0.5 gives 127.5, which becomes
        // 127.
        return Gray(v < 0 ? 0 : v > 1 ? 255 : uint8_t(int(v * 255.0)));
    }
    case pxCMYK: {
        const TCMYK c{r[4 * x], r[4 * x + 1], r[4 * x + 2], r[4 * x + 3]};
        return CMYKToRGB(c);
    }
    // Takes the high byte (the second one) of each of the three little-endian 16-bit samples.
    case pxRGB48: return CreateRGB(r[6 * x + 1], r[6 * x + 3], r[6 * x + 5]);
    case pxCIELab: {
        TCIELab c;
        std::memcpy(&c, r + 3 * x, 3);
        return LabToRGB(c);
    }
    // The fourth byte of a px32RGB pixel does not affect what is shown.
    case px32RGB: return TRGB{r[4 * x], r[4 * x + 1], r[4 * x + 2]};
    // Formats outside kFormats fall to an all-zero TRGB.
    default: return TRGB{};
    }
}

// Weights the source by a/256, with alpha 255 taken as exactly the source. The shift of a negative
// product rounds down: d=200, s=100, a=128 gives 200 + (-12800 >> 8) = 150, and d=10, s=0, a=1
// gives 10 + (-10 >> 8) = 9.
uint8_t BlendRef(uint8_t d, uint8_t s, int a)
{
    if (a >= 255)
        return s;
    return uint8_t(d + ((a * (int(s) - int(d))) >> 8));
}

// The formats the parameterised test runs over; Reference has a case for each of them.
const TPXPixelFormat kFormats[] = {px1g, px8p, px8g, px16g, px24RGB, px32f, pxCMYK, pxRGB48, pxCIELab, px32RGB};

}  // namespace

// Every format, every zoom (as destination sizes), opaque and through alpha, against the
// reference: destination column x shows source column Trunc(x * sw / dw).
class EveryFormat : public ::testing::TestWithParam<TPXPixelFormat> {};

TEST_P(EveryFormat, NearestNeighbourMatchesReference)
{
    const TPXPixelFormat f = GetParam();
    const int32_t sw = 41, sh = 23;
    // The seed depends on the format, so each format gets different data.
    auto src = RandomBitmap(f, sw, sh, 7u + f);
    // The opaque pass runs first. The alpha pass then reuses the same source, with an alpha
    // channel filled in.
    for (bool alpha : {false, true}) {
        if (alpha) {
            TPXBitmap* a = src->AlphaChannel();
            ASSERT_TRUE(a);
            std::mt19937 rng(3);
            for (int32_t y = 0; y < sh; ++y)
                for (int32_t x = 0; x < sw; ++x)
                    a->Scanline(y)[x] = uint8_t(rng() % 3 == 0 ? 255 : rng());
            a->SetFull(false);
        }
        // 1.0 is the identity. 0.25 and 0.375 shrink, 2.5 and 10 grow, and the fractional factors
        // give uneven runs of repeated columns.
        for (double zoom : {1.0, 0.25, 0.375, 2.5, 10.0}) {
            // Rounded to the nearest integer and never below 1. For example, 41 * 0.375 = 15.375
            // gives dw = 15.
            const int32_t dw = std::max(1, int32_t(std::lround(sw * zoom)));
            const int32_t dh = std::max(1, int32_t(std::lround(sh * zoom)));
            const TRGB bg{9, 99, 199};
            // A two-pixel border of bg on every side shows any pixel drawn outside the target
            // rectangle.
            auto dst = Canvas(dw + 4, dh + 4, bg);
            TPXStretchOptions o;
            o.UseAlpha = alpha;
            StretchTo24Bit(*src, dst.get(), 2, 2, dw, dh, 0, 0, sw, sh, nullptr, nullptr, true, o);
            int bad = 0;
            // The scan stops after three mismatches, which keeps the failure output short.
            for (int32_t y = 0; y < dh + 4 && bad < 3; ++y)
                for (int32_t x = 0; x < dw + 4 && bad < 3; ++x) {
                    TRGB want = bg;
                    if (x >= 2 && y >= 2 && x < dw + 2 && y < dh + 2) {
                        // Nearest neighbour, truncating. The product is done in 64 bits so it
                        // cannot overflow. With sw = 41, dw = 15 and x - 2 = 14, the source column
                        // is 574 / 15 = 38.
                        const int32_t sx = int32_t(int64_t(x - 2) * sw / dw), sy = int32_t(int64_t(y - 2) * sh / dh);
                        const TRGB s = Reference(*src, sx, sy);
                        if (alpha) {
                            const int a = src->AlphaChannel()->Scanline(sy)[sx];
                            // TRGB is built in stored order, which is blue, green, red, so each
                            // channel is blended with its match.
                            want = TRGB{BlendRef(bg.b, s.b, a), BlendRef(bg.g, s.g, a), BlendRef(bg.r, s.r, a)};
                        } else {
                            want = s;
                        }
                    }
                    const TRGB got = At(*dst, x, y);
                    if (!(got == want)) {
                        ++bad;
                        ADD_FAILURE() << PixelFormatName(f) << " zoom " << zoom << " alpha " << alpha << " at " << x
                                      << "," << y << ": " << int(got.r) << "," << int(got.g) << "," << int(got.b)
                                      << " want " << int(want.r) << "," << int(want.g) << "," << int(want.b);
                    }
                }
        }
    }
}

// Each instance is named by its format, so a failure names the format.
INSTANTIATE_TEST_SUITE_P(Render, EveryFormat, ::testing::ValuesIn(kFormats),
                         [](const auto& info) { return std::string(PixelFormatName(info.param)); });

TEST(Render, DestinationMustBe24Bit)
{
    auto src = RandomBitmap(px8g, 4, 4, 1);
    TPXBitmap gray(4, 4, px8g);
    // The inner catch checks the exact message and then rethrows, so EXPECT_THROW still sees the
    // EPXException.
    EXPECT_THROW(
        {
            try {
                StretchTo24Bit(*src, &gray, 0, 0, 4, 4, 0, 0, 4, 4, nullptr, nullptr, true, TPXStretchOptions{});
            } catch (const EPXException& e) {
                EXPECT_STREQ(e.what(), "Dest bitmap must be px24RGB");
                throw;
            }
        },
        EPXException);
}

TEST(Render, GrayWindowAndFloatRange)
{
    TPXBitmap g16(3, 1, px16g);
    g16.SetPixelWord(0, 0, 1500);
    g16.SetPixelWord(1, 0, 999);
    // With no display range set, 0xAB12 shows its high byte, 0xAB.
    g16.SetPixelWord(2, 0, 0xAB12);
    auto dst = Canvas(3, 1);
    StretchTo24Bit(g16, dst.get(), 0, 0, 3, 1, 0, 0, 3, 1, nullptr, nullptr, true, {});
    EXPECT_EQ(At(*dst, 2, 0), Gray(0xAB));  // the high byte by default
    // With the window 1000..2000: 1500 lies halfway and gives 128, which is rounded rather than
    // truncated from 127.5. 999 lies below the window and gives 0, and 0xAB12 lies above it and
    // gives 255.
    g16.DisplayRangeMin = 1000;
    g16.DisplayRangeMax = 2000;
    StretchTo24Bit(g16, dst.get(), 0, 0, 3, 1, 0, 0, 3, 1, nullptr, nullptr, true, {});
    EXPECT_EQ(At(*dst, 0, 0), Gray(128));
    EXPECT_EQ(At(*dst, 1, 0), Gray(0));
    EXPECT_EQ(At(*dst, 2, 0), Gray(255));

    TPXBitmap f(4, 1, px32f);
    f.SetPixelFloat(0, 0, -0.5f);
    f.SetPixelFloat(1, 0, 0.5f);
    // Floats clamp to 0..1 and truncate: -0.5 gives 0, 0.5 gives 127, 2.0 gives 255, and NaN gives
    // 0.
    f.SetPixelFloat(2, 0, 2.0f);
    f.SetPixelFloat(3, 0, std::nanf(""));
    auto d2 = Canvas(4, 1);
    StretchTo24Bit(f, d2.get(), 0, 0, 4, 1, 0, 0, 4, 1, nullptr, nullptr, true, {});
    EXPECT_EQ(At(*d2, 0, 0), Gray(0));
    EXPECT_EQ(At(*d2, 1, 0), Gray(127));
    EXPECT_EQ(At(*d2, 2, 0), Gray(255));
    EXPECT_EQ(At(*d2, 3, 0), Gray(0));
}

TEST(Render, ContrastOffsetsAndDisplayPalette)
{
    TPXBitmap b(2, 1, px24RGB);
    b.SetPixelRGB(0, 0, CreateRGB(100, 128, 200));
    b.SetPixelRGB(1, 0, CreateRGB(0, 255, 10));
    b.DisplayContrast = 10;  // factor 2
    b.DisplayOffsets[0] = 10;  // red
    auto d = Canvas(2, 1);
    StretchTo24Bit(b, d.get(), 0, 0, 2, 1, 0, 0, 2, 1, nullptr, nullptr, true, {});
    // clamp(2 * (v + off - 128) + 128)
    EXPECT_EQ(At(*d, 0, 0), CreateRGB(92, 128, 255));
    // The second pixel, with the same formula: red 2 * (0 + 10 - 128) + 128 = -108 clamps to 0;
    // green 2 * 127 + 128 = 382 clamps to 255; blue 2 * (10 - 128) + 128 = -108 clamps to 0.
    EXPECT_EQ(At(*d, 1, 0), CreateRGB(0, 255, 0));

    // A display palette replaces every colour by the entry of its gray level.
    TPXBitmap g(1, 1, px8g);
    g.SetPixelByte(0, 0, 77);
    TPXArrayOfTRGB map(256);
    for (int i = 0; i < 256; ++i)
        map[size_t(i)] = CreateRGB(uint8_t(i), 0, uint8_t(255 - i));
    g.SetColorMap(map);
    StretchTo24Bit(g, d.get(), 0, 0, 1, 1, 0, 0, 1, 1, nullptr, nullptr, true, {});
    // Gray 77 selects entry 77 of the map, which is (77, 0, 255 - 77 = 178).
    EXPECT_EQ(At(*d, 0, 0), CreateRGB(77, 0, 178));
}

TEST(Render, PaletteImageWithoutPaletteDrawsNothing)
{
    TPXBitmap p(2, 2, px8p);
    // With the palette emptied, the index bytes name no colour. The draw must neither throw nor
    // change the canvas.
    p.Palette().clear();
    auto d = Canvas(2, 2, TRGB{5, 6, 7});
    StretchTo24Bit(p, d.get(), 0, 0, 2, 2, 0, 0, 2, 2, nullptr, nullptr, true, {});
    EXPECT_EQ(At(*d, 1, 1), (TRGB{5, 6, 7}));
}

TEST(Render, MonochromeReductions)
{
    // Alternating columns of black and white, shown at half size.
    TPXBitmap m(16, 4, px1g);
    for (int32_t y = 0; y < 4; ++y)
        std::memset(m.Scanline(y), 0xAA, 2);  // 1 0 1 0 ...: white, black, ...
    // Scales the whole 16x4 source into an 8x2 canvas with the given filter, using a fresh canvas
    // each time.
    const auto draw = [&](TResampleFilter f) {
        auto d = Canvas(8, 2);
        TPXStretchOptions o;
        o.Filter = f;
        StretchTo24Bit(m, d.get(), 0, 0, 8, 2, 0, 0, 16, 4, nullptr, nullptr, true, o);
        return d;
    };
    // With rfNone, each destination pixel copies one source pixel, so only pure black or pure
    // white can appear.
    auto none = draw(rfNone);
    for (int32_t x = 0; x < 8; ++x) {
        const TRGB c = At(*none, x, 0);
        EXPECT_TRUE(c == Gray(0) || c == Gray(255));
    }
    // The triangle filter averages neighbouring columns, so at least one pixel of row 1 (columns
    // 1..7) must come out gray.
    auto tri = draw(rfTriangle);
    bool sawGray = false;
    for (int32_t x = 1; x < 8; ++x) {
        const TRGB c = At(*tri, x, 1);
        sawGray |= c.r > 0 && c.r < 255;
    }
    EXPECT_TRUE(sawGray);
    // rfProjectBW must keep the result bilevel at every pixel.
    auto proj = draw(rfProjectBW);
    for (int32_t x = 0; x < 8; ++x)
        for (int32_t y = 0; y < 2; ++y) {
            const TRGB c = At(*proj, x, y);
            EXPECT_TRUE(c == Gray(0) || c == Gray(255));
        }
    // Keeping black: every window of two columns holds a black pixel (column 0 only white).
    EXPECT_EQ(At(*proj, 3, 1), Gray(0));
}

TEST(Render, ShrinkMonochromeAveragesWindows)
{
    TPXBitmap m(4, 4, px1g);
    for (int32_t y = 0; y < 4; ++y)
        m.Scanline(y)[0] = 0xC0;  // two white columns, two black
    auto d = Canvas(2, 2);
    ShrinkMonochrome(m, 0, 0, 4, 4, *d);
    // Column 0 covers source columns 0..1 (white); column 1 covers 1..3: one white of three.
    EXPECT_EQ(At(*d, 0, 1), Gray(255));
    // 255 / 3 = 85, one white column of three.
    EXPECT_EQ(At(*d, 1, 1), Gray(85));
}

TEST(Resample, TriangleBetweenBlackAndWhite)
{
    TPXBitmap s(2, 1, px24RGB);
    s.SetPixelRGB(0, 0, CreateRGB(0, 0, 0));
    s.SetPixelRGB(1, 0, CreateRGB(255, 255, 255));
    TPXBitmap d(3, 1, px24RGB);
    // Two pixels grow to three. The ends keep the source values exactly, and the middle averages 0
    // and 255 to 127 (the mean is truncated).
    _ResampleEx(&s, &d, rfTriangle);
    EXPECT_EQ(d.PixelRGB(0, 0), Gray(0));
    EXPECT_EQ(d.PixelRGB(1, 0), Gray(127));
    EXPECT_EQ(d.PixelRGB(2, 0), Gray(255));
}

TEST(Resample, SinglePixelFillsAndEmptyLeavesDest)
{
    TPXBitmap one(1, 1, px24RGB);
    one.SetPixelRGB(0, 0, CreateRGB(10, 20, 30));
    TPXBitmap d(5, 3, px24RGB);
    // A 1x1 source fills the whole 5x3 destination with its colour, checked here at the far
    // corner.
    _ResampleEx(&one, &d, rfLanczos3);
    EXPECT_EQ(d.PixelRGB(4, 2), CreateRGB(10, 20, 30));
    TPXBitmap empty;
    d.SetPixelRGB(0, 0, CreateRGB(1, 1, 1));
    // A default-constructed, empty source must leave the destination untouched, so a marker pixel
    // is set before the call.
    _ResampleEx(&empty, &d, rfLanczos3);
    EXPECT_EQ(d.PixelRGB(0, 0), CreateRGB(1, 1, 1));
}

// Every kernel keeps a flat image flat, the gray paths keep their format, and the bands of the
// horizontal pass give the same result as one band.
TEST(Resample, KernelsFormatsAndBands)
{
    const TResampleFilter filters[] = {rfTriangle, rfHermite, rfBell,    rfBSpline,  rfLanczos3,  rfMitchell,
                                       rfNearest,  rfLinear,  rfFastLinear, rfBilinear, rfBicubic, rfProjectBW,
                                       rfProjectWB, rfWICFant};
    for (TResampleFilter f : filters) {
        // One shrinking size and one growing size. Only the centre pixel is checked, away from the
        // edges.
        for (auto [dw, dh] : {std::pair{7, 5}, {40, 33}}) {
            TPXBitmap flat(19, 13, px24RGB);
            flat.Fill(0);
            for (int32_t y = 0; y < 13; ++y)
                for (int32_t x = 0; x < 19; ++x)
                    flat.SetPixelRGB(x, y, CreateRGB(200, 100, 50));
            TPXBitmap d(dw, dh, px24RGB);
            _ResampleEx(&flat, &d, f);
            EXPECT_EQ(d.PixelRGB(dw / 2, dh / 2), CreateRGB(200, 100, 50)) << int(f);
        }
    }
    auto g16 = RandomBitmap(px16g, 30, 20, 5);
    TPXBitmap d16(11, 50, px16g);
    // The 16-bit gray path must write 16-bit gray, not convert the destination.
    _ResampleEx(g16.get(), &d16, rfMitchell);
    EXPECT_EQ(d16.PixelFormat(), px16g);
    auto cmyk = RandomBitmap(pxCMYK, 30, 20, 5);
    TPXBitmap dc(11, 50, pxCMYK);
    _ResampleEx(cmyk.get(), &dc, rfLanczos3);
    // A CMYK source leaves the destination px24RGB, even though it was allocated as pxCMYK.
    EXPECT_EQ(dc.PixelFormat(), px24RGB);

    auto big = RandomBitmap(px24RGB, 300, 257, 11);
    for (TResampleFilter f : {rfLanczos3, rfBicubic}) {
        std::vector<uint8_t> out[2];
        for (int bands : {1, 3}) {
            std::vector<uint8_t>& o = out[bands == 1 ? 0 : 1];
            // The output buffer holds 131 x 97 pixels of 3 bytes and is zeroed before each run.
            // Rows are packed at 131 * 3 bytes, as the Row callback below returns them.
            o.assign(size_t(131) * 3 * 97, 0);
            TPXResampleSource s;
            s.Width = 300;
            s.Height = 257;
            s.Row = [&](int32_t y) -> const uint8_t* { return big->Scanline(y); };
            TPXResampleDest d;
            d.Width = 131;
            d.Height = 97;
            d.Row = [&](int32_t y) { return o.data() + size_t(y) * 131 * 3; };
            // Runs the horizontal pass in one band, then in three bands. The two outputs must
            // agree byte for byte.
            PXResampleRows(s, d, f, bands);
        }
        EXPECT_EQ(out[0], out[1]);
    }
}

TEST(Resample, OneBitSourcesGiveGrayOrOneBit)
{
    TPXBitmap m(8, 1, px1g);
    // 0x0F: pixels 0..3 are black, pixels 4..7 white.
    m.Scanline(0)[0] = 0x0F;
    TPXBitmap d(4, 1, px24RGB);
    // With rfTriangle, the 1-bit source resamples into gray 24-bit: the left end stays black and
    // the right end white.
    _Resample1BitEx(&m, &d, rfTriangle);
    EXPECT_EQ(d.PixelFormat(), px24RGB);
    EXPECT_EQ(d.PixelRGB(0, 0), Gray(0));
    EXPECT_EQ(d.PixelRGB(3, 0), Gray(255));
    TPXBitmap p(4, 1, px24RGB);
    // A projection filter turns the destination into px1g.
    _Resample1BitEx(&m, &p, rfProjectWB);
    EXPECT_EQ(p.PixelFormat(), px1g);
}

// The composition of the view: zoom blocks, backgrounds and alpha.
namespace {

TPXViewGeometry Geometry(int32_t w, int32_t h, int32_t cw, int32_t ch, double zoom)
{
    TPXViewGeometry g;
    g.ImageWidth = w;
    g.ImageHeight = h;
    g.ClientWidth = cw;
    g.ClientHeight = ch;
    g.OuterWidth = cw + 2;
    g.OuterHeight = ch + 2;
    // Both axes get the same zoom. The zoom is stored before the placement and the tables are
    // computed from the geometry.
    g.StoreZoomX(zoom);
    g.StoreZoomY(zoom);
    g.ComputeImagePlacement();
    g.RebuildTables();
    return g;
}

// Paints the full client area of the geometry into a fresh canvas. The background is white, with
// black as its second colour. The outer colour defaults to clNone, and the alpha channel is used
// unless alpha is false.
std::unique_ptr<TPXBitmap> Compose(TPXBitmap& img, TPXViewGeometry& g, TPXBackgroundStyle style = pxbsSolid,
                                   TColor outer = clNone, bool alpha = true)
{
    auto back = Canvas(g.ClientWidth, g.ClientHeight);
    TPXViewPaintState s;
    s.Geometry = &g;
    s.Image = &img;
    s.Background.Style = style;
    s.Background.Background = clWhite;
    s.Background.Color2 = clBlack;
    s.BackgroundOuter = outer;
    s.EnableAlphaChannel = alpha;
    PXPaintViewToBitmap(*back, s, TPXRect{0, 0, g.ClientWidth, g.ClientHeight}, true);
    return back;
}

}  // namespace

TEST(ViewPaint, BlocksAtThreeHundredAndTwoFifty)
{
    auto img = RandomBitmap(px8g, 10, 10, 9);
    TPXViewGeometry g300 = Geometry(10, 10, 100, 100, 300);
    auto b = Compose(*img, g300);
    // At 300 % every image pixel becomes a 3x3 block, so pixel (x, y) of the 30x30 image area
    // shows source pixel (x / 3, y / 3).
    for (int32_t y = 0; y < 30; ++y)
        for (int32_t x = 0; x < 30; ++x)
            ASSERT_EQ(At(*b, g300.ImageLeft + x, g300.ImageTop + y), Gray(img->PixelByte(x / 3, y / 3)));

    // At 250 % the widths alternate 3, 2, 3, 2, ... as the column table says.
    TPXViewGeometry g250 = Geometry(10, 10, 100, 100, 250);
    auto c = Compose(*img, g250);
    std::vector<int32_t> widths;
    int32_t run = 1;
    // A run ends where either the colour or the column table's source column changes. The table
    // check splits runs even where neighbouring gray values happen to be equal. Ten columns at 250
    // % give 25 pixels, which is five pairs of 3 + 2.
    for (int32_t x = 1; x < 25; ++x) {
        if (At(*c, g250.ImageLeft + x, g250.ImageTop) == At(*c, g250.ImageLeft + x - 1, g250.ImageTop) &&
            g250.ColTable().Col(x) == g250.ColTable().Col(x - 1)) {
            ++run;
        } else {
            widths.push_back(run);
            run = 1;
        }
    }
    widths.push_back(run);
    const std::vector<int32_t> expected = {3, 2, 3, 2, 3, 2, 3, 2, 3, 2};
    EXPECT_EQ(widths, expected);
}

TEST(ViewPaint, ChessboardThroughAlphaAndOuterColour)
{
    TPXBitmap img(64, 64, px24RGB);
    for (int32_t y = 0; y < 64; ++y)
        for (int32_t x = 0; x < 64; ++x)
            img.SetPixelRGB(x, y, CreateRGB(0, 200, 0));
    TPXBitmap* a = img.AlphaChannel();
    for (int32_t y = 0; y < 64; ++y)
        for (int32_t x = 0; x < 64; ++x)
            a->Scanline(y)[x] = x < 32 ? 0 : 255;
    a->SetFull(false);
    TPXViewGeometry g = Geometry(64, 64, 128, 128, 100);
    // The 64-pixel image is centred in the 128-pixel client area: (128 - 64) / 2 = 32.
    ASSERT_EQ(g.ImageLeft, 32);

    auto b = Compose(img, g, pxbsChessboard);
    // The transparent half shows the squares (black and white, 16 pixels), the opaque half green.
    const TRGB s0 = At(*b, 32 + 1, 32 + 1), s1 = At(*b, 32 + 17, 32 + 1);
    EXPECT_NE(s0, s1);
    EXPECT_TRUE(s0 == Gray(0) || s0 == Gray(255));
    EXPECT_EQ(At(*b, 32 + 40, 32 + 10), CreateRGB(0, 200, 0));
    EXPECT_EQ(At(*b, 0, 0), Gray(0));  // top-left square: the second colour

    // Without the alpha channel the image is opaque.
    auto o = Compose(img, g, pxbsChessboard, clNone, false);
    EXPECT_EQ(At(*o, 32 + 1, 32 + 1), CreateRGB(0, 200, 0));

    // With an outer colour: red around the image, the chessboard only beneath its transparent part.
    auto r = Compose(img, g, pxbsChessboard, clRed);
    EXPECT_EQ(At(*r, 5, 5), CreateRGB(255, 0, 0));
    EXPECT_EQ(At(*r, 120, 120), CreateRGB(255, 0, 0));
    EXPECT_EQ(At(*r, 32 + 1, 32 + 1), At(*b, 32 + 1, 32 + 1));
    EXPECT_EQ(At(*r, 32 + 40, 32 + 10), CreateRGB(0, 200, 0));
}

TEST(ViewPaint, EveryBackgroundStylePaintsTheArea)
{
    TPXBitmap img(20, 10, px24RGB);
    img.Fill(0);
    // Steps through every style value from pxbsSolid to pxbsMetal as an int. This relies on the
    // enum values being contiguous.
    for (int s = pxbsSolid; s <= pxbsMetal; ++s) {
        TPXViewGeometry g = Geometry(20, 10, 80, 60, 100);
        auto b = Compose(img, g, TPXBackgroundStyle(s));
        // The corner of the client area is painted by the style (the canvas starts as 1, 2, 3).
        EXPECT_NE(At(*b, 0, 59), (TRGB{1, 2, 3})) << s;
        EXPECT_EQ(At(*b, g.ImageLeft + 5, g.ImageTop + 5), Gray(0)) << s;
    }
}

// Rectangles partly or wholly outside either bitmap, short tables and odd sizes draw what lies
// inside and nothing else.
TEST(Render, ClippingOfHostileRectangles)
{
    const TResampleFilter filters[] = {rfNone, rfLanczos3, rfProjectBW};
    struct Case {
        int32_t dx, dy, dw, dh, sx, sy, sw, sh;
    };
    // In order: a destination wider than the canvas on every side; a destination running far off
    // the bottom-right; a negative source origin; a source larger than the bitmap; a source wholly
    // outside it; a destination outside the clip; a 1x1 destination; a 1x1 source; and a
    // destination whose left edge is near the int32 minimum and whose right edge lands at 0.
    const Case cases[] = {
        {-50, -50, 200, 200, 0, 0, 16, 16},     {30, 30, 1000, 1000, 0, 0, 16, 16},
        {0, 0, 40, 40, -8, -8, 16, 16},         {0, 0, 40, 40, 8, 8, 160, 160},
        {0, 0, 40, 40, 100, 100, 4, 4},         {60, 60, 10, 10, 0, 0, 16, 16},
        {0, 0, 1, 1, 0, 0, 16, 16},             {0, 0, 40, 40, 15, 15, 1, 1},
        {-2147483000, 0, 2147483000, 5, 0, 0, 16, 16},
    };
    for (TPXPixelFormat f : {px1g, px24RGB, px16g, pxCMYK}) {
        auto src = RandomBitmap(f, 16, 16, 4);
        for (TResampleFilter filter : filters)
            for (const Case& c : cases) {
                auto d = Canvas(40, 40);
                TPXStretchOptions o;
                o.Filter = filter;
                const TPXRect clip{5, 5, 30, 30};
                o.ClipRect = &clip;
                // The canvas is 40x40 and the clip rectangle starts at 5, 5, so pixel (2, 2) lies
                // outside the clip in every case.
                StretchTo24Bit(*src, d.get(), c.dx, c.dy, c.dw, c.dh, c.sx, c.sy, c.sw, c.sh, nullptr, nullptr, true, o);
                // Outside the clip rectangle nothing changed.
                EXPECT_EQ(At(*d, 2, 2), (TRGB{1, 2, 3}));
                EXPECT_EQ(At(*d, 35, 35), (TRGB{1, 2, 3}));
            }
        // A short table: the columns it does not cover are dropped.
        std::vector<int32_t> cols = {0, 1, 2}, rows = {0, 1, 2, 3};
        auto d = Canvas(10, 10);
        // The tables give three source columns and four source rows for a 10x10 destination.
        // Destination columns from 3 and rows from 4 have no entry.
        StretchTo24Bit(*src, d.get(), 0, 0, 10, 10, 0, 0, 16, 16, &cols, &rows, false, {});
        // Column 5 lies beyond the three-entry column table, so it keeps the marker. Likewise row
        // 5 below.
        EXPECT_EQ(At(*d, 5, 1), (TRGB{1, 2, 3}));
        EXPECT_EQ(At(*d, 1, 5), (TRGB{1, 2, 3}));
    }
}

TEST(ViewPaint, WallpaperStyles)
{
    TPXBitmap wp(4, 4, px24RGB);
    for (int32_t y = 0; y < 4; ++y)
        for (int32_t x = 0; x < 4; ++x)
            wp.SetPixelRGB(x, y, CreateRGB(uint8_t(50 * x), uint8_t(50 * y), 9));
    TPXBitmap img(2, 2, px24RGB);
    img.Fill(0);
    for (TPXWallpaperStyle st : {pxwoNormal, pxwoStretch, pxwoTile}) {
        TPXViewGeometry g = Geometry(2, 2, 16, 16, 100);
        auto back = Canvas(16, 16);
        TPXViewPaintState s;
        s.Geometry = &g;
        s.Image = &img;
        s.Background.Wallpaper = &wp;
        s.Background.WallpaperStyle = st;
        // No background colour is set in the state, so whatever the wallpaper leaves uncovered
        // shows the default.
        PXPaintViewToBitmap(*back, s, TPXRect{0, 0, 16, 16}, true);
        // Pixel (1, 2) of the wallpaper: at (1, 2), or at (5, 9) when stretched four times.
        EXPECT_EQ(st == pxwoStretch ? At(*back, 5, 9) : At(*back, 1, 2), CreateRGB(50, 100, 9)) << int(st);
        // Pixel (13, 14): with Normal the 4x4 wallpaper does not reach it, so the default
        // clBtnFace shows. With Tile it wraps to (13 % 4, 14 % 4) = (1, 2). With Stretch at four
        // times it maps to (13 / 4, 14 / 4) = (3, 3), which is (150, 150, 9).
        const TRGB far = At(*back, 13, 14);
        if (st == pxwoNormal)
            EXPECT_EQ(far, TColor2TRGB(ColorToRGB(clBtnFace)));
        else if (st == pxwoTile)
            EXPECT_EQ(far, CreateRGB(50, 100, 9));
        else
            EXPECT_EQ(far, CreateRGB(150, 150, 9));  // stretched 4x: source pixel (3, 3)
    }
}

// The convolution against a plain transcription of its definition: contributors per destination
// index, weights Round(K * 256) (widened when shrinking), reflected edges, the weighted mean
// truncated toward zero and clamped; horizontal pass first.
namespace {

// One destination index: its source taps as (index, integer weight) pairs, and the sum of those
// weights.
struct Contrib {
    std::vector<std::pair<int, int>> taps;  // index, weight
    int sum = 0;
};

std::vector<Contrib> PlainContribs(int sw, int dw, TResampleFilter f)
{
    // With more than one pixel on both sides, the scale maps the first and last destination pixels
    // onto the first and last source pixels. For example, sw = 37 and dw = 13 give s = 12 / 36 =
    // 1/3, so destination j = 1 is centred on source 3.
    const double s = (sw == 1 || dw == 1) ? double(dw) / sw : double(dw - 1) / (sw - 1);
    const double r = PXFilterSupport(f);
    std::vector<Contrib> out(static_cast<size_t>(dw));
    for (int j = 0; j < dw; ++j) {
        const double c = j / s;
        // When shrinking, the support is widened by 1/s, and the kernel is evaluated at (c - k) *
        // s and scaled by s, so the weights still total about 256.
        const double reach = s >= 1 ? r : r / s;
        for (long k = long(std::floor(c - reach)); k <= long(std::ceil(c + reach)); ++k) {
            const double w = s >= 1 ? PXFilterKernel(f, c - k) * 256 : PXFilterKernel(f, (c - k) * s) * 256 * s;
            // std::nearbyint rounds to nearest in the default rounding mode, so an exact half goes
            // to the even integer.
            const int iw = int(std::nearbyint(w));
            // Zero weights are left out of both the taps and the sum.
            if (iw == 0)
                continue;
            // Reflects indices at both edges: with sw = 9, k = -2 becomes 2 and k = 10 becomes 2 *
            // 9 - 1 - 10 = 7. The clamp catches indices that land outside even after one
            // reflection, which happens when the reach exceeds the width.
            long idx = k < 0 ? -k : k;
            if (idx >= sw)
                idx = 2L * sw - 1 - idx;
            idx = std::clamp<long>(idx, 0, sw - 1);
            out[size_t(j)].taps.push_back({int(idx), iw});
            out[size_t(j)].sum += iw;
        }
    }
    return out;
}

// Integer division truncates toward zero. A zero sum divides by 256 instead. Negative lobes can
// make acc negative, and the clamp then gives 0.
int PlainMean(long acc, int sum)
{
    const long v = acc / (sum == 0 ? 256 : sum);
    return int(std::clamp<long>(v, 0, 255));
}

}  // namespace

TEST(Resample, ConvolutionMatchesItsDefinition)
{
    for (TResampleFilter f : {rfLanczos3, rfMitchell, rfTriangle, rfBell}) {
        // Three cases: a shrink in both axes, a growth in both axes, and an unchanged width with a
        // shrinking height, where s = 1.
        for (auto [sw, sh, dw, dh] : {std::array{37, 29, 13, 11}, std::array{9, 7, 31, 26}, std::array{20, 20, 20, 7}}) {
            auto src = RandomBitmap(px24RGB, sw, sh, 77u + unsigned(sw));
            TPXBitmap d(dw, dh, px24RGB);
            _ResampleEx(src.get(), &d, f);
            const auto ch = PlainContribs(sw, dw, f), cv = PlainContribs(sh, dh, f);
            // The horizontal pass writes clamped 0..255 values for every source row. The vertical
            // pass below reads these clamped values, not unclamped sums.
            std::vector<int> work(static_cast<size_t>(dw) * sh * 3);
            for (int y = 0; y < sh; ++y)
                for (int j = 0; j < dw; ++j)
                    for (int c = 0; c < 3; ++c) {
                        long acc = 0;
                        for (auto [k, w] : ch[size_t(j)].taps)
                            acc += long(w) * src->Scanline(y)[3 * k + c];
                        work[(size_t(y) * dw + j) * 3 + c] = PlainMean(acc, ch[size_t(j)].sum);
                    }
            int bad = 0;
            for (int i = 0; i < dh && bad < 3; ++i)
                for (int j = 0; j < dw && bad < 3; ++j)
                    for (int c = 0; c < 3; ++c) {
                        long acc = 0;
                        for (auto [k, w] : cv[size_t(i)].taps)
                            acc += long(w) * work[(size_t(k) * dw + j) * 3 + c];
                        const int want = PlainMean(acc, cv[size_t(i)].sum);
                        if (d.Scanline(i)[3 * j + c] != want && ++bad)
                            ADD_FAILURE() << int(f) << " " << sw << "->" << dw << " at " << j << "," << i << " c" << c
                                          << ": " << int(d.Scanline(i)[3 * j + c]) << " want " << want;
                    }
        }
    }
}

// The resampler's output, pinned: FNV-1a hashes of whole results over formats, filters, sizes
// shrinking and growing, and one and two bands, as the plain loops computed them. Vector paths
// of any width must give these bytes.
namespace {
// 64-bit FNV-1a over Width * BitCount / 8 bytes of each row. Row padding is left out, so it cannot
// change the hash.
uint64_t HashRows(TPXBitmap& b)
{
    uint64_t h = 1469598103934665603ull;
    const size_t bytes = size_t(b.Width()) * size_t(b.BitCount() / 8);
    for (int32_t y = 0; y < b.Height(); ++y)
        for (size_t i = 0; i < bytes; ++i)
            h = (h ^ b.Scanline(y)[i]) * 1099511628211ull;
    return h;
}

// Five formats, six filters and three sizes give 90 results. They are folded as all * 31 + hash,
// so a change in any result, or in their order, changes the total.
uint64_t ResampleHash()
{
    uint64_t all = 0;
    for (TPXPixelFormat f : {px8g, px24RGB, px32RGB, px16g, pxRGB48})
        for (TResampleFilter filter : {rfLanczos3, rfMitchell, rfTriangle, rfBicubic, rfBilinear, rfFastLinear})
            for (auto [sw, sh, dw, dh] : {std::array{203, 157, 67, 45}, std::array{64, 48, 150, 111}, std::array{300, 41, 299, 40}}) {
                auto src = RandomBitmap(f, sw, sh, 11u + unsigned(sw) + unsigned(f));
                TPXBitmap d(dw, dh, f);
                _ResampleEx(src.get(), &d, filter);
                all = all * 31 + HashRows(d);
            }
    return all;
}
}  // namespace

TEST(Resample, OutputIsPinned)
{
    // The same pinned value must come out under each vector limit, ending with 0.
    for (int32_t bits : {128, 256, 512, 0}) {
        PXSetResampleVectorLimit(bits);
        EXPECT_EQ(ResampleHash(), 0x799bfe74856dc35full) << bits << "-bit vectors";
    }
    PXSetResampleVectorLimit(0);
}

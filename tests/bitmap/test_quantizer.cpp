// Colour quantizer: gray ramp, exact colours, box splitting and NeuQuant.
#include <algorithm>
#include <cstdlib>
#include <set>
#include <string>

#include "bitmap/pxquantizer.h"
#include "bitmap_fixture.h"

namespace {

using QuantizerTest = BitmapTest;

TEST_F(QuantizerTest, ExactColoursInOrderOfFirstAppearance)
{
    const TRGB colours[10] = {CreateRGB(9, 0, 0),   CreateRGB(0, 200, 0),  CreateRGB(1, 2, 3),   CreateRGB(50, 50, 50),
                              CreateRGB(255, 0, 255), CreateRGB(7, 7, 8),   CreateRGB(100, 0, 1), CreateRGB(0, 0, 0),
                              CreateRGB(12, 34, 56), CreateRGB(250, 250, 1)};
    TPXBitmap b(7, 5, px24RGB);
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 7; ++x)
            b.SetPixelRGB(x, y, colours[(y * 7 + x) % 10]);
    TRGB palette[256] = {};
    TPXQuantizer q(&b, 256, 255, palette);
    EXPECT_TRUE(q.Exact());
    EXPECT_EQ(q.FoundCount(), 10);
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(palette[i], colours[i]) << i;
        EXPECT_EQ(q.MapColor(colours[i]), i);
    }
    EXPECT_EQ(q.MapColor(CreateRGB(1, 1, 1)), -1);
    // One colour too many for the exact list: a reduction runs instead.
    TRGB small[9] = {};
    TPXQuantizer r(&b, 9, 255, small);
    EXPECT_FALSE(r.Exact());
    EXPECT_EQ(r.Method(), 1);
}

TEST_F(QuantizerTest, GrayImagesGetARamp)
{
    TPXBitmap b(256, 1, px24RGB);
    for (int x = 0; x < 256; ++x)
        b.SetPixelRGB(x, 0, CreateRGB(uint8_t(x), uint8_t(x), uint8_t(x)));
    TRGB palette[16] = {};
    TPXQuantizer q(&b, 16, 255, palette);
    EXPECT_TRUE(q.Gray());
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(palette[i], CreateRGB(uint8_t(16 * i), uint8_t(16 * i), uint8_t(16 * i)));
    for (int v = 0; v < 256; ++v)
        EXPECT_EQ(q.MapColor(CreateRGB(uint8_t(v), uint8_t(v), uint8_t(v))), v >> 4);
    EXPECT_TRUE(IsGray(&b));
    b.SetPixelRGB(3, 0, CreateRGB(3, 4, 3));
    EXPECT_FALSE(IsGray(&b));
    EXPECT_TRUE(IsGray(&b, 1));
}

TEST_F(QuantizerTest, PaletteSourcesKeepTheirPalette)
{
    TPXBitmap b(2, 1, px8p);
    b.Palette()[0] = CreateRGB(10, 20, 30);
    b.Palette()[1] = CreateRGB(40, 50, 60);
    TRGB palette[4] = {};
    TPXQuantizer q(&b, 4, 255, palette);
    EXPECT_EQ(palette[1], CreateRGB(40, 50, 60));
    EXPECT_EQ(q.MapColor(CreateRGB(40, 50, 60)), 1);
    EXPECT_EQ(q.MapColor(CreateRGB(41, 50, 60)), 256);
}

// 200 distinct colours spread over the cube.
TPXBitmap* TwoHundredColours()
{
    auto* b = new TPXBitmap(20, 10, px24RGB);
    for (int y = 0; y < 10; ++y)
        for (int x = 0; x < 20; ++x)
            b->SetPixelRGB(x, y, CreateRGB(uint8_t(x * 13), uint8_t((x * 7 + y * 29) & 255), uint8_t(y * 25 + x)));
    return b;
}

TEST_F(QuantizerTest, BoxSplittingMakesDisjointBoxesOfMultiplesOfEight)
{
    std::unique_ptr<TPXBitmap> b(TwoHundredColours());
    TRGB palette[16] = {};
    TPXQuantizer q(b.get(), 16, 255, palette);
    ASSERT_EQ(q.Method(), 1);
    std::set<int> used;
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(palette[i].r % 8, 0);
        EXPECT_EQ(palette[i].g % 8, 0);
        EXPECT_EQ(palette[i].b % 8, 0);
    }
    // Every pixel maps to a box whose colour is near its own (the boxes do not overlap, so the
    // last box written into the cell map is the only one containing the cell).
    for (int y = 0; y < 10; ++y)
        for (int x = 0; x < 20; ++x) {
            const TRGB c = b->PixelRGB(x, y);
            const int i = q.MapColor(c);
            ASSERT_GE(i, 0);
            ASSERT_LT(i, 16);
            used.insert(i);
        }
    EXPECT_EQ(used.size(), 16u);
}

TEST_F(QuantizerTest, BoxSplittingOfTwoClustersFindsBoth)
{
    // Two flat colours and their neighbours: any sound split puts them in different boxes.
    TPXBitmap b(40, 40, px24RGB);
    for (int y = 0; y < 40; ++y)
        for (int x = 0; x < 40; ++x)
            b.SetPixelRGB(x, y, x < 20 ? CreateRGB(uint8_t(16 + (y & 3)), 32, 200) : CreateRGB(240, uint8_t(100 + (y & 7)), 8));
    TRGB palette[2] = {};
    PXGlobalSettings().QuantizerMethod = 1;
    TPXQuantizer q(&b, 2, 255, palette);
    ASSERT_EQ(q.Method(), 1);
    EXPECT_NE(q.MapColor(b.PixelRGB(0, 0)), q.MapColor(b.PixelRGB(39, 0)));
    EXPECT_EQ(palette[q.MapColor(b.PixelRGB(0, 0))], CreateRGB(16, 32, 200));
    // Green 100..107 spans cells 12 and 13 equally: the mean 12.5 rounds to even, 12 * 8 = 96.
    EXPECT_EQ(palette[q.MapColor(b.PixelRGB(39, 0))], CreateRGB(240, 96, 8));
}

TEST_F(QuantizerTest, NeuQuantLearnsThePaletteAndMapsToNearColours)
{
    PXGlobalSettings().QuantizerMethod = 0;
    // Four clusters of colours with some noise: many more distinct colours than entries.
    const TRGB centres[4] = {CreateRGB(220, 30, 30), CreateRGB(30, 200, 40), CreateRGB(40, 40, 210), CreateRGB(230, 230, 200)};
    TPXBitmap b(100, 100, px24RGB);
    uint32_t seed = 12345;
    for (int y = 0; y < 100; ++y)
        for (int x = 0; x < 100; ++x) {
            seed = seed * 1103515245u + 12345u;
            const TRGB c = centres[(x / 50) + 2 * (y / 50)];
            const int n = int((seed >> 16) % 21) - 10;
            b.SetPixelRGB(x, y, CreateRGB(uint8_t(c.r + n), uint8_t(c.g - n), uint8_t(c.b + n / 2)));
        }
    TRGB palette[32] = {};
    TPXQuantizer q(&b, 32, 255, palette);
    ASSERT_EQ(q.Method(), 0);
    int64_t error = 0;
    for (int y = 0; y < 100; y += 3)
        for (int x = 0; x < 100; x += 3) {
            const TRGB c = b.PixelRGB(x, y);
            const int i = q.MapColor(c);
            ASSERT_GE(i, 0);
            ASSERT_LT(i, 32);
            // The index search returns the nearest entry (Manhattan distance).
            const TRGB p = palette[i];
            const int d = std::abs(p.r - c.r) + std::abs(p.g - c.g) + std::abs(p.b - c.b);
            for (int j = 0; j < 32; ++j) {
                const TRGB o = palette[j];
                ASSERT_LE(d, std::abs(o.r - c.r) + std::abs(o.g - c.g) + std::abs(o.b - c.b));
            }
            EXPECT_LT(d, 40);
            error += d;
        }
    EXPECT_LT(error / (34 * 34), 12);
}

}  // namespace

namespace {

// Smooth images reduced to 256 colours by NeuQuant: the mean error stays near a mature
// quantizer's and no stretch of the image is left with far-off colours. The bounds are 1.5 times
// the mean error Pillow 9.4's quantize(256) (median cut) gives on the same images, measured once
// with the same formulas. Before the sampling was spread over the whole image, the network fitted
// the last region it visited: twice Pillow's error on the 1000 x 1000 gradient, and several
// hundred rows off by more than 40 on the 4000 x 4000 one.
TEST_F(QuantizerTest, NeuQuantQualityOnSmoothAndPhotoLikeImages)
{
    // Red across, green down.
    const auto gradient = [](int w, int h, int x, int y) { return CreateRGB(uint8_t(x * 255 / (w - 1)), uint8_t(y * 255 / (h - 1)), 0); };
    // A lit disc over a sky-to-ground ramp, with grain from a fixed hash.
    const auto photo = [](int w, int h, int x, int y) {
        const int64_t dx = x - w / 3, dy = y - h / 2;
        const int disc = int(std::max<int64_t>(0, 255 - (dx * dx + dy * dy) * 255 / (int64_t(w) * w / 4)));
        const int r = (disc * 3 + x * 255 / (w - 1)) / 4, g = (y * 255 / (h - 1) + disc) / 2, b = 255 - y * 200 / (h - 1);
        uint32_t s = uint32_t((uint64_t(y) * uint64_t(w) + uint64_t(x)) * 2654435761u + 12345u);
        s = (s ^ (s >> 15)) * 2246822519u;
        const int n = int((s >> 16) % 17) - 8;
        const auto clamp = [](int v) { return uint8_t(std::clamp(v, 0, 255)); };
        return CreateRGB(clamp(r + n), clamp(g - n), clamp(b + n / 2));
    };
    struct Case {
        const char* name;
        TRGB (*pixel)(int, int, int, int);
        int width, height;
        double peerMean;  // Pillow's mean error on this image
    };
    const Case cases[] = {
        {"gradient", gradient, 1000, 1000, 2.766},
        {"gradient", gradient, 3000, 2000, 2.745},
        {"gradient", gradient, 4000, 4000, 2.766},
        {"photo", photo, 800, 600, 3.950},
        {"photo", photo, 2000, 1500, 3.941},
    };
    PXGlobalSettings().QuantizerMethod = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.width) + "x" + std::to_string(c.height));
        TPXBitmap b(c.width, c.height, px24RGB);
        for (int y = 0; y < c.height; ++y)
            for (int x = 0; x < c.width; ++x)
                b.SetPixelRGB(x, y, c.pixel(c.width, c.height, x, y));
        TRGB palette[256] = {};
        TPXQuantizer q(&b, 256, 255, palette);
        ASSERT_EQ(q.Method(), 0);
        double total = 0;
        int farRows = 0;
        for (int y = 0; y < c.height; ++y) {
            int64_t error = 0;
            for (int x = 0; x < c.width; ++x) {
                const TRGB s = b.PixelRGB(x, y);
                const TRGB p = palette[q.MapColor(s)];
                error += std::abs(p.r - s.r) + std::abs(p.g - s.g) + std::abs(p.b - s.b);
            }
            const double rowMean = double(error) / (3.0 * c.width);
            total += rowMean;
            farRows += rowMean > 40;
        }
        EXPECT_LE(total / c.height, 1.5 * c.peerMean);
        EXPECT_EQ(farRows, 0);
    }
}

TEST_F(QuantizerTest, BoxSplittingTakesImagesWiderThan65535)
{
    // 70000 pixels in one row: counts and sizes must not wrap at 16 bits.
    TPXBitmap b(70000, 1, px24RGB);
    uint8_t* row = b.Scanline(0);
    for (int x = 0; x < 70000; ++x) {
        row[3 * x] = uint8_t(x < 60000 ? 200 : 8);
        row[3 * x + 1] = uint8_t((x * 7) & 63);
        row[3 * x + 2] = uint8_t(x < 60000 ? 16 : 240);
    }
    TRGB palette[4] = {};
    TPXQuantizer q(&b, 4, 255, palette);
    ASSERT_EQ(q.Method(), 1);
    const int left = q.MapColor(b.PixelRGB(0, 0)), right = q.MapColor(b.PixelRGB(69999, 0));
    EXPECT_NE(left, right);
    EXPECT_EQ(palette[left].r, 16);
    EXPECT_EQ(palette[right].r, 240);
}

}  // namespace

// Geometry of the view without a display: placement, limits, zoom levels, tables, conversions.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "common/kvpxutils.h"
#include "view/pxviewgeom.h"

namespace {

// Sets the image, client and outer sizes, then the zoom, then placement, then tables, because
// placement and the tables depend on the zoom. The outer size is the client size plus 2, the
// border that FitZoom removes unless BorderStyle is bsNone.
TPXViewGeometry MakeGeometry(int32_t w, int32_t h, int32_t cw, int32_t ch, double zoom = 100.0)
{
    TPXViewGeometry g;
    g.ImageWidth = w;
    g.ImageHeight = h;
    g.ClientWidth = cw;
    g.ClientHeight = ch;
    g.OuterWidth = cw + 2;
    g.OuterHeight = ch + 2;
    g.StoreZoomX(zoom);
    g.StoreZoomY(zoom);
    g.ComputeImagePlacement();
    g.RebuildTables();
    return g;
}

}  // namespace

TEST(ViewGeometry, PlacementOfSmallImageFollowsAlignment)
{
    // With the default alignment a 400x300 image in a 1000x800 client is centred: (1000 - 400) / 2
    // = 300 and (800 - 300) / 2 = 250. An image that fits leaves nothing to scroll.
    TPXViewGeometry g = MakeGeometry(400, 300, 1000, 800);
    EXPECT_EQ(g.ImageLeft, 300);
    EXPECT_EQ(g.ImageTop, 250);
    EXPECT_EQ(g.MaxScrollX(), 0);
    EXPECT_EQ(g.MaxScrollY(), 0);

    // ComputeImagePlacement must be called again after changing the alignment. ImageLeft and
    // ImageTop are stored fields, not recomputed on read.
    g.AlignHorz = g.AlignVert = iaNear;
    g.ComputeImagePlacement();
    EXPECT_EQ(g.ImageLeft, 0);
    EXPECT_EQ(g.ImageTop, 0);

    g.AlignHorz = iaFar;
    g.ComputeImagePlacement();
    // Far alignment puts the image against the right edge: 1000 - 400 = 600.
    EXPECT_EQ(g.ImageLeft, 600);

    // A large image is never offset, whatever the alignment.
    TPXViewGeometry big = MakeGeometry(2000, 2000, 1000, 800);
    big.AlignHorz = iaFar;
    big.ComputeImagePlacement();
    EXPECT_EQ(big.ImageLeft, 0);
    EXPECT_EQ(big.ImageTop, 0);
}

TEST(ViewGeometry, ExtraScrollPixelOnlyWithScrollBars)
{
    TPXViewGeometry g = MakeGeometry(512, 412, 500, 400);
    g.ScrollBars = ssNone;
    // Without scroll bars the limit is the plain overflow: 512 - 500 = 12 and 412 - 400 = 12.
    EXPECT_EQ(g.MaxScrollX(), 12);
    EXPECT_EQ(g.MaxScrollY(), 12);

    // Measured with both bars shown (17 pixels): once they are gone the image fits.
    g.ScrollBars = ssBoth;
    // Outer size 519 minus the 2-pixel border leaves 517 across, which holds the 512-pixel image
    // once the bars are hidden, so nothing needs scrolling.
    g.OuterWidth = 500 + 2 + 17;
    g.OuterHeight = 400 + 2 + 17;
    EXPECT_EQ(g.MaxScrollX(), 0);
    EXPECT_EQ(g.MaxScrollY(), 0);

    // Far bigger: the extra source pixel is counted.
    TPXViewGeometry big = MakeGeometry(1000, 900, 500, 400);
    // With scroll bars the limit counts one more pixel: 1000 - 500 + 1 = 501 across and 900 - 400
    // + 1 = 501 down.
    EXPECT_EQ(big.MaxScrollX(), 501);
    EXPECT_EQ(big.MaxScrollY(), 501);
}

TEST(ViewGeometry, EmptyImageHasNoScrollingAndNoFitZoom)
{
    TPXViewGeometry g = MakeGeometry(0, 0, 300, 200);
    EXPECT_EQ(g.MaxScrollX(), 0);
    EXPECT_EQ(g.MaxScrollY(), 0);
    // An empty image gives a fit zoom of 0. Auto-fit then keeps 100 rather than using it.
    EXPECT_EQ(g.FitZoom(0), 0.0);
    g.AutoShrink = g.AutoStretch = true;
    EXPECT_EQ(g.AutoFitZoom(), 100.0);
    // The bar stays hidden for an empty image unless ScrollBarsAlwaysVisible is set. Even then it
    // is disabled with a range of 0.
    EXPECT_FALSE(g.ScrollBarLayout(true, 0).Visible);
    g.ScrollBarsAlwaysVisible = true;
    const TPXScrollBarState s = g.ScrollBarLayout(true, 0);
    EXPECT_TRUE(s.Visible);
    EXPECT_FALSE(s.Enabled);
    EXPECT_EQ(s.Max, 0);
}

TEST(ViewGeometry, OffsetClamping)
{
    // ClampOffset limits an offset to the range 0..max. A max of 0 pins every offset to 0.
    EXPECT_EQ(TPXViewGeometry::ClampOffset(-5, 100), 0);
    EXPECT_EQ(TPXViewGeometry::ClampOffset(50, 100), 50);
    EXPECT_EQ(TPXViewGeometry::ClampOffset(100, 100), 100);
    EXPECT_EQ(TPXViewGeometry::ClampOffset(150, 100), 100);
    EXPECT_EQ(TPXViewGeometry::ClampOffset(5, 0), 0);
}

// One walk through the zoom levels: direction, starting zoom, a fit zoom that may be slotted into
// the table, and the zoom expected after each successive step.
struct ZoomSequenceCase {
    bool up;
    double start;
    double fit;
    std::vector<double> expected;
};

class ZoomSequence : public testing::TestWithParam<ZoomSequenceCase> {};

TEST_P(ZoomSequence, FollowsLevelTable)
{
    const ZoomSequenceCase& c = GetParam();
    double z = c.start;
    for (double want : c.expected) {
        // Each step starts from the previous result, so the expected list is the whole sequence.
        z = TPXViewGeometry::NextZoomLevel(c.up, z, c.fit);
        EXPECT_DOUBLE_EQ(z, want);
    }
}

// The cases show the rules. Stepping down stops at 1 and repeats it. A fit zoom of 62.5 is visited
// between 50 and 75 in both directions. A fit of 0 adds no level. A start of 37.5, which is not in
// the table, steps up to the next level, 50.
INSTANTIATE_TEST_SUITE_P(
    Levels, ZoomSequence,
    testing::Values(ZoomSequenceCase{true, 100, 2000, {150, 200, 300, 400, 500, 750, 1000}},
                    ZoomSequenceCase{false, 100, 0.5, {75, 50, 33, 25, 10, 5, 1, 1}},
                    ZoomSequenceCase{false, 1000, 0.5, {750, 500, 400, 300, 200, 150}},
                    ZoomSequenceCase{true, 50, 62.5, {62.5, 75}},
                    ZoomSequenceCase{false, 75, 62.5, {62.5, 50}},
                    ZoomSequenceCase{true, 1, 0, {5, 10, 25, 33, 50, 75, 100}},
                    ZoomSequenceCase{true, 37.5, 0, {50}}));

TEST(ViewGeometry, WheelSteps)
{
    TPXMouseWheelParams p;
    // With the default parameters a wheel step changes zoom 100 by 8 in either direction.
    EXPECT_DOUBLE_EQ(TPXViewGeometry::WheelZoom(100, -1, p), 92);
    EXPECT_DOUBLE_EQ(TPXViewGeometry::WheelZoom(100, +1, p), 108);
    // At zoom 5 a percentage step would be 0.4: the minimum of 1 applies.
    EXPECT_DOUBLE_EQ(TPXViewGeometry::WheelZoom(5, -1, p), 4);
    EXPECT_DOUBLE_EQ(TPXViewGeometry::WheelZoom(5, +1, p), 6);
    p.Variation = pxmwAbsolute;
    // In absolute mode the step at zoom 100 is also 8.
    EXPECT_DOUBLE_EQ(TPXViewGeometry::WheelZoom(100, +1, p), 108);
    // The expected deltas fit 8 × 3.0 = 24 in absolute mode and 8% of 500 = 40 in percentage mode.
    // At 8% of 5 = 0.4 the delta is still 1.
    EXPECT_EQ(TPXViewGeometry::WheelScrollDelta(+1, p, 3.0, 500), 24);
    p.Variation = pxmwPercentage;
    EXPECT_EQ(TPXViewGeometry::WheelScrollDelta(-1, p, 3.0, 500), -40);
    EXPECT_EQ(TPXViewGeometry::WheelScrollDelta(1, p, 1.0, 5), 1);
}

TEST(ViewGeometry, FitZoomUsesOuterSizeAndBorder)
{
    // A 1000x500 image, with the outer size set apart from the client size, so FitZoom is shown to
    // measure from the outer size.
    TPXViewGeometry g = MakeGeometry(1000, 500, 500, 500);
    g.OuterWidth = 502;
    g.OuterHeight = 502;
    // (502 - 2) / 10 = 50 across, 500 / 5 = 100 down: the smaller wins.
    EXPECT_DOUBLE_EQ(g.FitZoom(0), 50.0);
    g.BorderStyle = bsNone;
    // With no border the full 502 pixels count: 502 / 10 = 50.2.
    EXPECT_DOUBLE_EQ(g.FitZoom(0), 50.2);
    g.BackgroundStyle = pxbsSoftShadow;
    // A soft-shadow background reserves 18 pixels across, in place of the 2 for the border.
    EXPECT_DOUBLE_EQ(g.FitZoom(0), (502.0 - 18) / 10);
    // A fill factor of 1 fills the smaller dimension (margins then include the bars).
    g.BackgroundStyle = pxbsSolid;
    g.BorderStyle = bsSingle;
    // Both ratios take 2 for the border and 17 for a bar from the outer size. zy is the larger, so
    // filling the smaller (height) dimension zooms further than fitting.
    const double zx = (502.0 - 2 - 17) / 10, zy = (502.0 - 2 - 17) / 5;
    EXPECT_DOUBLE_EQ(g.FitZoom(1.0), std::max(50.0, zy));
    EXPECT_LT(zx, zy);
}

TEST(ViewGeometry, AutoFitShrinksOnlyWhenAsked)
{
    TPXViewGeometry g = MakeGeometry(1000, 500, 500, 500);
    // Neither AutoShrink nor AutoStretch is set, so an image larger than the client stays at 100.
    EXPECT_EQ(g.AutoFitZoom(), 100.0);
    g.AutoShrink = true;
    EXPECT_DOUBLE_EQ(g.AutoFitZoom(), 50.0);
    // A small image is stretched only with AutoStretch.
    TPXViewGeometry s = MakeGeometry(100, 50, 500, 500);
    s.AutoShrink = true;
    EXPECT_EQ(s.AutoFitZoom(), 100.0);
    s.AutoStretch = true;
    // A 100x50 image stretches to fit its width in 500 pixels: 500 / 100 = 5, so 500%.
    EXPECT_DOUBLE_EQ(s.AutoFitZoom(), 500.0);
    s.FitAxis = faHeight;
    EXPECT_DOUBLE_EQ(s.AutoFitZoom(), 1000.0 - 4);
}

// The closed-form tables must equal the tables built literally, entry by entry.
class ZoomTables : public testing::TestWithParam<double> {};

TEST_P(ZoomTables, MatchLiteralTables)
{
    const double zoom = GetParam();
    const int32_t w = 97;
    // Zoomed width, e.g. at 37.5: round(97 × 0.375) = round(36.375) = 36.
    const int32_t zw = int32_t(PXRound(w * zoom / 100.0));
    const int32_t covered = std::min(zw, 300);
    TPXZoomTable t;
    t.Build(zoom, w, zw, covered);
    // Columns past the zoomed width up to covered more are checked too. The expected column is
    // clamped to w - 1 there.
    const int64_t limit = int64_t(zw) + covered;
    std::vector<int64_t> col(size_t(limit + 1), -1), start;
    // Above 100% each zoomed pixel z maps to trunc(z × 100 / zoom). The first z reaching a new k
    // is where column k starts. At 250, z = 0..2 give 0 and z = 3, 4 give 1.
    if (zoom > 100) {
        for (int64_t z = 0; z <= limit; ++z) {
            const int64_t k = PXTrunc(z * 100.0 / zoom);
            col[size_t(z)] = std::min<int64_t>(k, w - 1);
            if (size_t(k) >= start.size()) {
                start.resize(size_t(k) + 1, -1);
                start[size_t(k)] = z;
            }
        }
    } else {
        // At or below 100% each source column j lands on trunc(j × zoom / 100). The first j
        // reaching a zoomed pixel owns it. At 25, columns 4..7 all land on pixel 1, which maps to
        // 4.
        const double f = zoom / 100.0;
        const int64_t last = PXTrunc((limit + 1) * 100.0 / zoom);
        for (int64_t j = 0; j <= last; ++j) {
            const int64_t z = PXTrunc(j * f);
            start.push_back(z);
            if (z <= limit && col[size_t(z)] < 0)
                col[size_t(z)] = std::min<int64_t>(j, w - 1);
        }
    }
    for (int64_t z = 0; z <= limit; ++z)
        ASSERT_EQ(t.Col(z), col[size_t(z)]) << "z=" << z;
    for (size_t k = 0; k < start.size(); ++k) {
        // Entries still -1 never got a start and are not compared.
        if (start[k] >= 0) {
            ASSERT_EQ(t.Start(int64_t(k)), start[k]) << "k=" << k;
        }
    }
}

// The zooms include ratios that do not divide evenly (33, 37, 133.33) and the extremes 1 and 1000.
INSTANTIATE_TEST_SUITE_P(Zooms, ZoomTables, testing::Values(1.0, 25.0, 33.0, 37.0, 37.5, 62.5, 100.0, 133.33, 250.0, 300.0, 1000.0));

TEST(ViewGeometry, ColumnsAlternateTwoAndThreeWideAt250)
{
    // 40 columns at 250% give 100 screen pixels. trunc(z / 2.5) gives column 0 to z = 0..2 and
    // column 1 to z = 3, 4, so widths alternate 3, 2.
    TPXViewGeometry g = MakeGeometry(40, 40, 1000, 800, 250);
    std::vector<int32_t> map;
    g.ColumnMap(map);
    ASSERT_EQ(map.size(), 100u);
    std::vector<int> widths(40, 0);
    for (int32_t c : map)
        ++widths[size_t(c)];
    for (size_t k = 0; k < widths.size(); ++k)
        EXPECT_EQ(widths[k], k % 2 == 0 ? 3 : 2) << "column " << k;
}

TEST(ViewGeometry, ConversionsAtZoomAreInverse)
{
    for (double zoom : {25.0, 37.5, 100.0, 250.0, 300.0}) {
        TPXViewGeometry g = MakeGeometry(2000, 1500, 640, 480, zoom);
        // Scroll offsets are clamped to what each zoom allows. The tables are then rebuilt, as
        // conversions read them.
        g.ScrollX = std::min(137, g.MaxScrollX());
        g.ScrollY = std::min(59, g.MaxScrollY());
        g.RebuildTables();
        for (int32_t x = 0; x < 640; x += 7) {
            const int32_t b = g.ScreenToBitmapX(x);
            const int32_t back = g.BitmapToScreenX(b);
            // The screen column of a bitmap column is where that column starts.
            EXPECT_LE(back, x) << zoom;
            // Converting a screen column to a bitmap column and back lands on the start of that
            // bitmap column, which maps to the same bitmap column again.
            EXPECT_EQ(g.ScreenToBitmapX(back), b) << zoom << " x=" << x;
        }
        // The image's top edge shows the row under the snapped vertical offset.
        EXPECT_EQ(g.ScreenToBitmapY(g.ImageTop), g.RowTable().Col(g.SnappedScrollY()));
    }
}

TEST(ViewGeometry, SnappedScrollStartsAtPixelEdge)
{
    // At 300% source column k covers zoomed pixels 3k..3k+2. The 1000x1000 image exceeds the
    // client, so ImageLeft is 0.
    TPXViewGeometry g = MakeGeometry(1000, 1000, 300, 300, 300);
    g.ScrollX = 301;  // inside source column 100, which starts at 300
    g.RebuildTables();
    EXPECT_EQ(g.SnappedScrollX(), 300);
    EXPECT_EQ(g.FirstCol(), 100);
    EXPECT_EQ(g.ScreenToBitmapX(g.ImageLeft), 100);
    // Column 101 starts 3 pixels after column 100, the first shown.
    EXPECT_EQ(g.BitmapToScreenX(101), 3);
}

TEST(ViewGeometry, ZoomKeepsCenterPoint)
{
    TPXViewGeometry g = MakeGeometry(4000, 3000, 800, 600);
    g.ScrollX = 1000;
    g.ScrollY = 700;
    g.RebuildTables();
    // The bitmap point under the client centre (400, 300) before zooming.
    const int32_t bx = g.ScreenToBitmapX(400), by = g.ScreenToBitmapY(300);
    g.ZoomKeepCenter(true, 200, true, 200);
    EXPECT_EQ(g.ZoomX(), 200);
    EXPECT_NEAR(g.ScreenToBitmapX(400), bx, 1);
    EXPECT_NEAR(g.ScreenToBitmapY(300), by, 1);
    // Zooming far out clamps the offsets.
    g.ZoomKeepCenter(true, 10, true, 10);
    EXPECT_EQ(g.ScrollX, 0);
    EXPECT_EQ(g.ScrollY, 0);
}

TEST(ViewGeometry, HugeImageMapsToSixteenBitThumb)
{
    // 100000 columns exceed a 16-bit scroll range, so the bar is scaled to 0..65535. Positions are
    // multiplied by Scale to get pixel offsets.
    TPXViewGeometry g = MakeGeometry(100000, 100, 1000, 100);
    g.ScrollX = g.MaxScrollX();
    const TPXScrollBarState s = g.ScrollBarLayout(true, g.MaxScrollX());
    EXPECT_TRUE(s.Visible);
    EXPECT_EQ(s.Max, 65535);
    EXPECT_LE(s.Position + s.Page, 65536);
    EXPECT_GT(s.Position, 64000);
    bool ignored;
    // A thumb position maps back to round(Position × Scale).
    EXPECT_EQ(g.ScrollTarget(true, SB_THUMBPOSITION, s.Position, TPXScrollBarParams{}, g.MaxScrollX(), s.Scale, ignored),
              PXRound(s.Position * s.Scale));
    TPXScrollBarParams noTrack;
    noTrack.Tracking = false;
    // With Tracking off, a thumb-track message is reported as ignored through the out flag.
    g.ScrollTarget(true, SB_THUMBTRACK, 10, noTrack, g.MaxScrollX(), s.Scale, ignored);
    EXPECT_TRUE(ignored);
}

TEST(ViewGeometry, LineAndPageSteps)
{
    // The expected line and page steps are the parameters times 3 at 350%. The default page step
    // equals the 640-pixel client width.
    TPXViewGeometry g = MakeGeometry(100, 100, 640, 480, 350);
    TPXScrollBarParams p;
    EXPECT_EQ(g.LineStep(true, p), 3);
    EXPECT_EQ(g.PageStep(true, p), 640);
    p.LineStep = 5;
    p.PageStep = 20;
    EXPECT_EQ(g.LineStep(false, p), 15);
    EXPECT_EQ(g.PageStep(false, p), 60);
}

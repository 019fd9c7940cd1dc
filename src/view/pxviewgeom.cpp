/*
 * Converts between screen, zoomed and bitmap coordinates for an image view, and also computes
 * placement in the client area, scroll limits, scroll-bar mapping, fit and step zoom levels, and
 * wheel steps. TPXZoomTable maps one axis from zoomed coordinate to source index (Col) and back
 * (Start) by truncating the zoom factor; TPXViewGeometry keeps one for columns and one for rows.
 * RebuildTables snaps the scroll offset, derives the visible source region and rebuilds the tables
 * until they agree with it. The screen and bitmap converters and ColumnMap/RowMap read that shared
 * state, and outside the covered span they fall back to linear arithmetic. ZoomKeepCenter shows
 * the order needed after a zoom change: placement, tables, scroll limits (which read the tables),
 * then tables again.
 */
#include "view/pxviewgeom.h"

#include <algorithm>
#include <cmath>

#include "common/kvpxutils.h"

namespace {

// Narrows 64-bit intermediate results through ClampTo<int32_t>, so coordinates below are computed
// in 64 bits or double first.
int32_t ClampInt32(int64_t v)
{
    return ClampTo<int32_t>(v);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// TPXZoomTable

void TPXZoomTable::Build(double zoom, int32_t extent, int32_t zoomedExtent, int32_t covered)
{
    // Only the parameters are stored, and Col and Start compute on demand. The table exists only
    // for a positive extent, a positive covered span and a positive zoom.
    zoom_ = zoom;
    factor_ = zoom / 100.0;
    extent_ = extent;
    covered_ = covered;
    limit_ = int64_t(zoomedExtent) + covered;
    exists_ = extent > 0 && covered > 0 && zoom > 0;
}

// Negative z counts as 0, and the result is clamped to 0..extent-1, or is 0 without an extent.
// Above 100% it truncates z*100/zoom: at 200%, z=5 gives 2.
int32_t TPXZoomTable::Col(int64_t z) const
{
    if (extent_ <= 0)
        return 0;
    if (z < 0)
        z = 0;
    int64_t j;
    if (zoom_ > 100.0) {
        j = PXTrunc(double(z) * 100.0 / zoom_);
    } else {
        // The smallest source index whose start is z. Starts grow by at most one per index, so
        // every zoomed coordinate has one; search from the closed-form guess.
        j = std::max<int64_t>(0, int64_t(std::ceil(double(z) / factor_)) - 2);
        // Example at 50%: z=3 gives the guess 4, whose start trunc(2.0)=2 is below 3. Index 5 also
        // starts at 2, so j climbs to 6, which starts at 3, and index 5 stops the downward loop.
        while (PXTrunc(double(j) * factor_) < z)
            ++j;
        while (j > 0 && PXTrunc(double(j - 1) * factor_) >= z)
            --j;
    }
    return int32_t(std::clamp<int64_t>(j, 0, extent_ - 1));
}

// Inverse of Col: the first zoomed coordinate of source index k. Above 100% it searches upward, so
// at 200% k=3 goes from the guess 4 through 5 (both map to 2) to 6.
int64_t TPXZoomTable::Start(int64_t k) const
{
    if (k < 0)
        k = 0;
    if (zoom_ <= 100.0)
        return PXTrunc(double(k) * factor_);
    int64_t z = std::max<int64_t>(0, int64_t(std::ceil(double(k) * zoom_ / 100.0)) - 2);
    while (PXTrunc(double(z) * 100.0 / zoom_) < k)
        ++z;
    while (z > 0 && PXTrunc(double(z - 1) * 100.0 / zoom_) >= k)
        --z;
    return z;
}

// ---------------------------------------------------------------------------------------------
// Zoom and placement

void TPXViewGeometry::StoreZoomX(double z)
{
    // Caches the factor and its inverse so the converters can multiply instead of divide.
    zoomX_ = z;
    fx_ = z / 100.0;
    ifx_ = 100.0 / z;
}

void TPXViewGeometry::StoreZoomY(double z)
{
    zoomY_ = z;
    fy_ = z / 100.0;
    ify_ = 100.0 / z;
}

// Zoomed sizes are rounded here but truncated in ScrollLimits, so the two can differ by one pixel.
int32_t TPXViewGeometry::ZoomedWidth() const { return ClampInt32(PXRound(ImageWidth * fx_)); }
int32_t TPXViewGeometry::ZoomedHeight() const { return ClampInt32(PXRound(ImageHeight * fy_)); }
int32_t TPXViewGeometry::DisplayedWidth() const { return std::min(ZoomedWidth(), std::max(ClientWidth, 0)); }
int32_t TPXViewGeometry::DisplayedHeight() const { return std::min(ZoomedHeight(), std::max(ClientHeight, 0)); }

void TPXViewGeometry::ComputeImagePlacement()
{
    // The image is offset only when it is narrower than the client. With client 800 and image 500,
    // iaCenter gives 150 and iaFar gives 300.
    const auto place = [](TPXImageAlign align, int32_t c, int32_t d, int32_t z) -> int32_t {
        switch (align) {
        case iaCenter:
            return d < c ? (c - d) / 2 : 0;
        case iaFar:
            return d < c ? std::min(c - z, c) : 0;
        default:
            return 0;
        }
    };
    const int32_t cw = std::max(ClientWidth, 0), ch = std::max(ClientHeight, 0);
    ImageLeft = place(AlignHorz, cw, DisplayedWidth(), ZoomedWidth());
    ImageTop = place(AlignVert, ch, DisplayedHeight(), ZoomedHeight());
}

// Clamps to 0..maximum, and a negative maximum counts as 0.
int32_t TPXViewGeometry::ClampOffset(int32_t value, int32_t maximum)
{
    if (value <= 0)
        return 0;
    if (value < maximum)
        return value;
    return std::max(maximum, 0);
}

void TPXViewGeometry::ScrollLimits(int32_t& maxX, int32_t& maxY)
{
    maxX = maxY = 0;
    const int32_t cw = std::max(ClientWidth, 0), ch = std::max(ClientHeight, 0);
    // Example: at 100%, 1000 pixels against an 800-pixel client overflow by more than 10. The size
    // is widened to 1001, giving a limit of 201.
    int64_t a = PXTrunc(ImageWidth * fx_);
    int64_t b = PXTrunc(ImageHeight * fy_);
    // The extra source pixel lets the last, partly visible pixel be scrolled fully into view.
    if (zoomX_ != zoomY_) {
        if (a > cw + 10)
            a = PXTrunc((ImageWidth + 1.0) * fx_);
        if (b > ch + 10)
            b = PXTrunc((ImageHeight + 1.0) * fy_);
    } else if (a > cw + 10 && b > ch + 10 && ScrollBars != ssNone) {
        a = PXTrunc((ImageWidth + 1.0) * fx_);
        b = PXTrunc((ImageHeight + 1.0) * fy_);
    }
    if (a < 1 || b < 1)
        return;
    int64_t mx = a - cw, my = b - ch;
    // A limit that would not move the first visible source pixel off index 0 is dropped.
    // ScreenToBitmapX reads the tables here, so they must be current.
    if (mx < 0 || (mx > 0 && ScreenToBitmapX(ClampInt32(mx)) == 0))
        mx = 0;
    if (my < 0 || (my > 0 && ScreenToBitmapY(ClampInt32(my)) == 0))
        my = 0;
    // The image fits the control once the scroll bars are gone.
    if (zoomX_ == zoomY_) {
        // With equal zooms both limits drop only when both sizes fit the outer size; otherwise
        // each axis decides alone.
        if (a <= OuterWidth && b <= OuterHeight)
            mx = my = 0;
    } else {
        if (a <= OuterWidth)
            mx = 0;
        if (b <= OuterHeight)
            my = 0;
    }
    maxX = ClampInt32(mx);
    maxY = ClampInt32(my);
}

void TPXViewGeometry::ZoomKeepCenter(bool setX, double zx, bool setY, double zy)
{
    // Keeps the source pixel under the client centre fixed. With an 800-pixel client, scroll 0 and
    // 100%, that pixel is 400; at 200% the new scroll is 800-400=400.
    const int32_t hx = std::max(ClientWidth, 0) / 2, hy = std::max(ClientHeight, 0) / 2;
    int64_t newX = ScrollX, newY = ScrollY;
    if (setX) {
        const int64_t bx = PXRound(double(hx + int64_t(ScrollX) - ImageLeft) * 100.0 / zoomX_);
        StoreZoomX(zx);
        newX = PXTrunc(double(bx) * zx / 100.0 - hx);
    }
    if (setY) {
        const int64_t by = PXRound(double(hy + int64_t(ScrollY) - ImageTop) * 100.0 / zoomY_);
        StoreZoomY(zy);
        newY = PXTrunc(double(by) * zy / 100.0 - hy);
    }
    // The limits depend on the new zoom, so they are applied only after placement and the first
    // rebuild.
    ScrollX = ClampInt32(std::max<int64_t>(newX, 0));
    ScrollY = ClampInt32(std::max<int64_t>(newY, 0));
    ComputeImagePlacement();
    RebuildTables();
    int32_t mx, my;
    ScrollLimits(mx, my);
    // Clamping moves the scroll and therefore the snapped region, hence the second rebuild.
    ScrollX = std::min(ScrollX, mx);
    ScrollY = std::min(ScrollY, my);
    RebuildTables();
}

// ---------------------------------------------------------------------------------------------
// Fit zoom and the level table

void TPXViewGeometry::MarginsForFit(bool alwaysVisibleRule, int32_t& left, int32_t& right, int32_t& top,
                                    int32_t& bottom) const
{
    // Margins are symmetric per axis. The always-visible rule takes half the outer-minus-client
    // difference; otherwise the background style picks the inset, and the plain style uses the
    // border width unless bars are always visible.
    int32_t hb = 0, vb = 0;
    if (alwaysVisibleRule) {
        hb = (OuterWidth - ClientWidth) / 2;
        vb = (OuterHeight - ClientHeight) / 2;
    } else {
        switch (BackgroundStyle) {
        case pxbsCropped:
            hb = Metrics.CXEdge;
            vb = Metrics.CYEdge;
            break;
        case pxbsCropShadow:
            hb = vb = 5;
            break;
        case pxbsSoftShadow:
            hb = vb = 9;
            break;
        default:
            if (BorderStyle != bsNone) {
                hb = Ctl3D ? Metrics.CXEdge : Metrics.CXBorder;
                vb = Ctl3D ? Metrics.CYEdge : Metrics.CYBorder;
            }
            if (ScrollBarsAlwaysVisible && HasHorzBar(ScrollBars))
                hb = (OuterWidth - ClientWidth) / 2;
            if (ScrollBarsAlwaysVisible && HasVertBar(ScrollBars))
                vb = (OuterHeight - ClientHeight) / 2;
            break;
        }
    }
    left = right = hb;  // the ruler margins are 0
    top = bottom = vb;
}

double TPXViewGeometry::FitZoom(double fillFactor) const
{
    if (ImageWidth <= 0 || ImageHeight <= 0)
        return 0.0;
    int32_t l, r, t, b;
    MarginsForFit(false, l, r, t, b);
    // Room for scroll bars is reserved only for a non-zero fill factor when the bars are not
    // always visible.
    if (fillFactor != 0.0 && !ScrollBarsAlwaysVisible) {
        if (HasHorzBar(ScrollBars))
            l += Metrics.CYHScroll;
        if (HasVertBar(ScrollBars))
            b += Metrics.CXVScroll;
    }
    // Gives the zoom percentage at which each axis fills; lo fits both. For 800x600 available and
    // a 1600x600 image, zx=50 and zy=100, so fill 0.5 gives 75, never below FitZoom(0).
    const double zx = double(OuterWidth - l - r) / (ImageWidth / 100.0);
    const double zy = double(OuterHeight - t - b) / (ImageHeight / 100.0);
    const double lo = std::min(zx, zy), hi = std::max(zx, zy);
    if (fillFactor > 0.0)
        return std::max(FitZoom(0.0), lo + (hi - lo) * fillFactor);
    return lo;
}

double TPXViewGeometry::AutoFitZoom() const
{
    // Stays 100 for an empty area or an image of one pixel or less on either side.
    double result = 100.0;
    int32_t l, r, t, b;
    MarginsForFit(true, l, r, t, b);
    const int32_t aw = ClientWidth - l - r, ah = ClientHeight - t - b;
    if (aw <= 0 || ah <= 0 || ImageWidth <= 1 || ImageHeight <= 1)
        return result;
    // Under faAuto, the axis that overflows relatively more decides. With area 800x600 and image
    // 1600x600 the ratios are 2 and 1, so width decides; the image is larger, so AutoShrink
    // applies the candidate.
    const bool widthDecides =
        FitAxis == faWidth || (FitAxis == faAuto && double(ImageWidth) / aw > double(ImageHeight) / ah);
    int32_t ml, mr, mt, mb;
    MarginsForFit(false, ml, mr, mt, mb);
    double candidate;
    if (FitAxis == faWidth)
        candidate = double(ClientWidth - ml - mr) / (ImageWidth / 100.0);
    else if (FitAxis == faHeight)
        candidate = double(ClientHeight - mt - mb) / (ImageHeight / 100.0);
    else
        candidate = FitZoom(FitFillFactor);
    const bool larger = widthDecides ? ImageWidth > aw : ImageHeight > ah;
    if ((larger && AutoShrink) || (!larger && AutoStretch))
        result = candidate;
    return result;
}

double TPXViewGeometry::NextZoomLevel(bool up, double zoom, double fit)
{
    // Below 150 the steps follow this table; up to 500 they go by 100, and beyond that by 250.
    // Going up, 150 gives 200, 420 gives 500, and 500 gives 750.
    static constexpr double levels[] = {1, 5, 10, 25, 33, 50, 75, 100, 150};
    double result = 0.0;
    if (up) {
        if (zoom < 150) {
            result = 150;
            for (double l : levels)
                if (l > zoom) {
                    result = l;
                    break;
                }
        } else if (zoom < 500) {
            result = double((PXTrunc(zoom) / 100) * 100 + 100);
        } else {
            result = double((PXTrunc(zoom) / 250) * 250 + 250);
        }
    } else {
        // Going down, zooms up to 200 use the table, so 200 gives 150 and 100 gives 75. Higher
        // zooms drop by a step: 350 gives 300 and 750 gives 500.
        if (zoom <= 200) {
            result = 1;
            for (double l : levels)
                if (l < zoom)
                    result = l;
        } else if (zoom <= 500) {
            result = double((PXTrunc(zoom - 1) / 100) * 100);
        } else {
            result = double((PXTrunc(zoom - 1) / 250) * 250);
        }
    }
    // Stepping across the fit zoom stops at it.
    if (fit > 0 && fit != zoom && PXTrunc(fit) != PXTrunc(zoom)) {
        const double a = double(PXTrunc(result)), b = double(PXTrunc(zoom));
        if (fit > std::min(a, b) && fit < std::max(a, b))
            result = fit;
    }
    return result;
}

// ---------------------------------------------------------------------------------------------
// Coordinate tables

int32_t TPXViewGeometry::Snap(const TPXZoomTable& t, int32_t scroll, int32_t zoomed) const
{
    // Above 100% this moves the scroll back to the first screen column of its source pixel: at
    // 200%, 5 becomes 4.
    if (scroll >= 0 && scroll < zoomed && TablesExist())
        return ClampInt32(t.Start(t.Col(scroll)));
    return scroll;
}

void TPXViewGeometry::ComputeRegion()
{
    const auto axis = [](int32_t s, int32_t w, int32_t zw, int32_t dw, double zoom, double f, int32_t& f0,
                         int32_t& n, int32_t& dws) {
        f0 = n = 0;
        dws = 0;
        if (zw <= 0 || w <= 0)
            return;
        f0 = ClampInt32(PXRound(double(s) * w / zw));
        n = ClampInt32(PXRound(double(dw) * w / zw));
        // Rounding can push the count one past the image end.
        if (int64_t(f0) + n > w)
            --n;
        if (zoom > 100.0) {
            dws = ClampInt32(PXTrunc(n * f));
            if (dws < dw && int64_t(f0) + n + 1 <= w) {
                ++n;
                dws = ClampInt32(PXTrunc(n * f));
            }
        } else {
            dws = dw;
        }
    };
    snapX_ = Snap(colTable_, ScrollX, ZoomedWidth());
    snapY_ = Snap(rowTable_, ScrollY, ZoomedHeight());
    axis(snapX_, ImageWidth, ZoomedWidth(), DisplayedWidth(), zoomX_, fx_, f0x_, nx_, dws_);
    axis(snapY_, ImageHeight, ZoomedHeight(), DisplayedHeight(), zoomY_, fy_, f0y_, ny_, dhs_);
}

void TPXViewGeometry::RebuildTables()
{
    // Snapping depends on whether tables exist, and the tables depend on the region. The loop
    // therefore repeats, at most three times, until building would change nothing, and a final
    // ComputeRegion matches the tables left.
    for (int pass = 0; pass < 3; ++pass) {
        ComputeRegion();
        // An empty region clears the tables and recomputes without them; if none existed, nothing
        // is left to settle.
        if (dws_ <= 0 || dhs_ <= 0 || ImageWidth <= 0 || ImageHeight <= 0) {
            if (!TablesExist())
                return;
            colTable_.Clear();
            rowTable_.Clear();
            continue;
        }
        const bool same = TablesExist() && colTable_.Zoom() == zoomX_ && rowTable_.Zoom() == zoomY_ &&
                          colTable_.Covered() == dws_ && rowTable_.Covered() == dhs_ &&
                          colTable_.Extent() == ImageWidth && rowTable_.Extent() == ImageHeight;
        if (same)
            return;
        colTable_.Build(zoomX_, ImageWidth, ZoomedWidth(), dws_);
        rowTable_.Build(zoomY_, ImageHeight, ZoomedHeight(), dhs_);
    }
    ComputeRegion();
}

void TPXViewGeometry::ColumnMap(std::vector<int32_t>& map) const
{
    // Holds the source column for each of the dws_ screen columns, counted from the snapped
    // origin; RowMap does the same along rows.
    map.resize(size_t(std::max(dws_, 0)));
    for (int32_t d = 0; d < dws_; ++d)
        map[size_t(d)] = colTable_.Col(int64_t(snapX_) + d);
}

void TPXViewGeometry::RowMap(std::vector<int32_t>& map) const
{
    map.resize(size_t(std::max(dhs_, 0)));
    for (int32_t d = 0; d < dhs_; ++d)
        map[size_t(d)] = rowTable_.Col(int64_t(snapY_) + d);
}

int32_t TPXViewGeometry::ScreenToBitmapX(int32_t x) const
{
    // Outside the covered span, or without tables, a linear estimate from f0x_ is used, so points
    // left of the image give negative indices.
    const int64_t d = int64_t(x) - ImageLeft;
    if (d >= 0 && d < dws_ && TablesExist())
        return colTable_.Col(snapX_ + d);
    return ClampInt32(PXTrunc(double(d) * 100.0 / zoomX_ + f0x_));
}

int32_t TPXViewGeometry::ScreenToBitmapY(int32_t y) const
{
    const int64_t d = int64_t(y) - ImageTop;
    if (d >= 0 && d < dhs_ && TablesExist())
        return rowTable_.Col(snapY_ + d);
    return ClampInt32(PXTrunc(double(d) * 100.0 / zoomY_ + f0y_));
}

int32_t TPXViewGeometry::BitmapToScreenX(int32_t b) const
{
    // d counts from the first visible source pixel. c corrects for a snapped origin lying past
    // f0x_; otherwise the scroll is converted to source units and the pixel is scaled linearly.
    const int64_t d = int64_t(b) - f0x_;
    if (TablesExist() && d >= 0 && d < PXTrunc(dws_ * 100.0 / zoomX_)) {
        const int64_t c = std::max<int64_t>(0, colTable_.Col(snapX_) - f0x_);
        return ClampInt32(colTable_.Start(d + c) + ImageLeft);
    }
    return ClampInt32(PXRound((double(PXRound(-double(snapX_) * 100.0 / zoomX_)) + b) * fx_ + ImageLeft));
}

int32_t TPXViewGeometry::BitmapToScreenY(int32_t b) const
{
    const int64_t d = int64_t(b) - f0y_;
    if (TablesExist() && d >= 0 && d < PXTrunc(dhs_ * 100.0 / zoomY_)) {
        const int64_t c = std::max<int64_t>(0, rowTable_.Col(snapY_) - f0y_);
        return ClampInt32(rowTable_.Start(d + c) + ImageTop);
    }
    return ClampInt32(PXRound((double(PXRound(-double(snapY_) * 100.0 / zoomY_)) + b) * fy_ + ImageTop));
}

// ---------------------------------------------------------------------------------------------
// Scroll bars and wheel

TPXScrollBarState TPXViewGeometry::ScrollBarLayout(bool horizontal, int32_t maximum) const
{
    TPXScrollBarState s;
    const int32_t c = std::max(horizontal ? ClientWidth : ClientHeight, 0);
    const int32_t offset = horizontal ? ScrollX : ScrollY;
    // With nothing to scroll, the bar is visible only when always shown.
    if (maximum < 1) {
        s.Visible = ScrollBarsAlwaysVisible;
        return s;
    }
    // Always 0..65535 with a scale, so any zoomed size fits 16-bit thumb positions.
    s.Scale = (double(c) + maximum) / 65535.0;
    // Example: an 800-pixel client with maximum 130270 gives scale 2 and page 400, and offset 1000
    // gives position 500.
    s.Max = 65535;
    s.Page = ClampInt32(PXTrunc(c / s.Scale));
    s.Position = ClampInt32(PXTrunc(offset / s.Scale));
    s.Visible = s.Enabled = true;
    return s;
}

int32_t TPXViewGeometry::LineStep(bool horizontal, const TPXScrollBarParams& p) const
{
    // The step scales with the truncated zoom factor, at least 1; at 350% with step 4 that is 12
    // pixels, and -1 counts as a step of 1.
    const int64_t f = std::max<int64_t>(PXTrunc(horizontal ? fx_ : fy_), 1);
    return ClampInt32(f * (p.LineStep == -1 ? 1 : p.LineStep));
}

int32_t TPXViewGeometry::PageStep(bool horizontal, const TPXScrollBarParams& p) const
{
    // -1 pages by the client size; any other value counts like a line step.
    if (p.PageStep == -1)
        return std::max(horizontal ? ClientWidth : ClientHeight, 0);
    const int64_t f = std::max<int64_t>(PXTrunc(horizontal ? fx_ : fy_), 1);
    return ClampInt32(f * p.PageStep);
}

int32_t TPXViewGeometry::ScrollTarget(bool horizontal, TPXScrollCode code, int32_t thumbPos,
                                      const TPXScrollBarParams& p, int32_t maximum, double scale,
                                      bool& ignored) const
{
    ignored = false;
    // Line and page moves can yield values below 0 or above maximum; only the int32 range is
    // enforced here.
    const int64_t offset = horizontal ? ScrollX : ScrollY;
    int64_t v = offset;
    switch (code) {
    case SB_LINEUP: v = offset - LineStep(horizontal, p); break;
    case SB_LINEDOWN: v = offset + LineStep(horizontal, p); break;
    case SB_PAGEUP: v = offset - PageStep(horizontal, p); break;
    case SB_PAGEDOWN: v = offset + PageStep(horizontal, p); break;
    case SB_TOP: v = 0; break;
    case SB_BOTTOM: v = maximum; break;
    case SB_ENDSCROLL: v = offset; break;
    case SB_THUMBTRACK:
        if (!p.Tracking) {
            ignored = true;
            return int32_t(offset);
        }
        [[fallthrough]];
    // Only the low 16 bits count, scaled back by the layout's scale: 500 at scale 2 gives 1000.
    case SB_THUMBPOSITION: v = PXRound((thumbPos & 0xFFFF) * scale); break;
    }
    return ClampInt32(v);
}

double TPXViewGeometry::WheelZoom(double zoom, int32_t dir, const TPXMouseWheelParams& p)
{
    // Relative mode adds a percentage of the current zoom, at least 1: at 200% with 10 that is 20,
    // and at 4% it becomes 1.
    if (p.Variation == pxmwAbsolute)
        return zoom + double(dir) * p.Value;
    return zoom + double(dir) * double(std::max<int64_t>(PXRound(zoom * p.Value / 100.0), 1));
}

int32_t TPXViewGeometry::WheelScrollDelta(int32_t dir, const TPXMouseWheelParams& p, double f, int32_t c)
{
    // Relative mode moves Value percent of c, at least 1: 25 of 800 is 200.
    if (p.Variation == pxmwAbsolute)
        return ClampInt32(int64_t(dir) * p.Value * std::max<int64_t>(PXTrunc(f), 1));
    return ClampInt32(int64_t(dir) * std::max<int64_t>(PXRound(double(c) * p.Value / 100.0), 1));
}

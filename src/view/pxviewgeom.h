// Geometry of the image view without any toolkit: zoom, placement, scroll limits, the fit zoom,
// the zoom level table, the coordinate tables with their snapping, the client/bitmap
// conversions and the scroll-bar arithmetic. The widget owns one TPXViewGeometry and feeds it
// its client and outer sizes; everything here is testable without a display.
#pragma once

#include <cstdint>
#include <vector>

#include "view/pxviewtypes.h"

// The column (or row) table of one axis: col(z) maps a zoomed coordinate to a source index and
// start(k) gives the first zoomed coordinate of source index k. Both are evaluated in closed
// form with exactly the arithmetic of a materialised table, so a huge zoom costs no memory.
class TPXZoomTable {
public:
    // zoom in percent, extent = source size W, zoomedExtent = ZW, covered = screen pixels covered.
    void Build(double zoom, int32_t extent, int32_t zoomedExtent, int32_t covered);
    void Clear() { exists_ = false; }
    bool Exists() const { return exists_; }
    // Source index of zoomed coordinate z (0 <= z <= Limit()).
    int32_t Col(int64_t z) const;
    // Smallest zoomed coordinate that shows source index k.
    int64_t Start(int64_t k) const;
    int64_t Limit() const { return limit_; }
    double Zoom() const { return zoom_; }
    int32_t Extent() const { return extent_; }
    int32_t Covered() const { return covered_; }

private:
    bool exists_ = false;
    double zoom_ = 100.0;
    double factor_ = 1.0;
    int32_t extent_ = 0;
    int32_t covered_ = 0;
    int64_t limit_ = 0;  // L = ZW + covered
};

// Result of laying out one scroll bar.
struct TPXScrollBarState {
    bool Visible = false;
    bool Enabled = false;
    int32_t Max = 0;       // range 0..Max of the thumb's document (65535 when scrolling is possible)
    int32_t Page = 0;      // thumb size in units
    int32_t Position = 0;  // thumb position in units
    double Scale = 1.0;    // zoomed pixels per unit
};

class TPXViewGeometry {
public:
    // --- inputs --------------------------------------------------------------------------------
    int32_t ImageWidth = 0, ImageHeight = 0;       // W, H: the image extent
    int32_t ClientWidth = 50, ClientHeight = 50;   // CW, CH: client area available to the image
    int32_t OuterWidth = 105, OuterHeight = 105;   // the control with border and scroll bars
    TScrollStyle ScrollBars = ssBoth;
    bool ScrollBarsAlwaysVisible = false;
    TBorderStyle BorderStyle = bsSingle;
    bool Ctl3D = false;
    TPXBackgroundStyle BackgroundStyle = pxbsSolid;
    TPXSystemMetrics Metrics;
    TPXImageAlign AlignHorz = iaCenter, AlignVert = iaCenter;
    TPXFitAxis FitAxis = faAuto;
    double FitFillFactor = 0.0;
    bool AutoShrink = false, AutoStretch = false;

    // --- zoom and offsets (raw storage; the view's setters add the events) ------------------------
    double ZoomX() const { return zoomX_; }
    double ZoomY() const { return zoomY_; }
    double FactorX() const { return fx_; }
    double FactorY() const { return fy_; }
    double InverseX() const { return ifx_; }
    double InverseY() const { return ify_; }
    void StoreZoomX(double z);
    void StoreZoomY(double z);
    int32_t ScrollX = 0, ScrollY = 0;

    // --- derived sizes and placement -----------------------------------------------------------------
    int32_t ZoomedWidth() const;    // ZW = Round(W * fx)
    int32_t ZoomedHeight() const;   // ZH
    int32_t DisplayedWidth() const;   // DW = min(ZW, CW)
    int32_t DisplayedHeight() const;  // DH
    int32_t ImageLeft = 0, ImageTop = 0;
    void ComputeImagePlacement();

    // Scroll maxima; both 0 for an empty image.
    void ScrollLimits(int32_t& maxX, int32_t& maxY);
    int32_t MaxScrollX() { int32_t x, y; ScrollLimits(x, y); return x; }
    int32_t MaxScrollY() { int32_t x, y; ScrollLimits(x, y); return y; }
    // A requested offset clamped the way the scroll setter does it.
    static int32_t ClampOffset(int32_t value, int32_t maximum);

    // Stores a zoom for one or both axes keeping the bitmap point under the client centre, and
    // computes the matching offsets (clamped to the limits of the new zoom).
    void ZoomKeepCenter(bool setX, double zx, bool setY, double zy);

    // Zoom at which the whole image fits; 0 for an empty image.
    double FitZoom(double fillFactor) const;
    // Zoom imposed by AutoShrink / AutoStretch (100 when neither applies).
    double AutoFitZoom() const;
    // The next zoom of the level table, stopping at the fit zoom when the step crosses it.
    static double NextZoomLevel(bool up, double zoom, double fit);

    // --- coordinate tables -------------------------------------------------------------------------
    // Recomputes the visible region and rebuilds the tables when zoom, covered size or image
    // size changed since they were built.
    void RebuildTables();
    bool TablesExist() const { return colTable_.Exists() && rowTable_.Exists(); }
    const TPXZoomTable& ColTable() const { return colTable_; }
    const TPXZoomTable& RowTable() const { return rowTable_; }
    // Visible region (valid after RebuildTables).
    int32_t SnappedScrollX() const { return snapX_; }
    int32_t SnappedScrollY() const { return snapY_; }
    int32_t FirstCol() const { return f0x_; }   // F0
    int32_t FirstRow() const { return f0y_; }   // F0y
    int32_t VisibleCols() const { return nx_; }  // n
    int32_t VisibleRows() const { return ny_; }  // ny
    int32_t CoveredWidth() const { return dws_; }   // DWs
    int32_t CoveredHeight() const { return dhs_; }  // DHs
    // Destination column d (0 <= d < DWs) shows source column ColumnMap()[d].
    void ColumnMap(std::vector<int32_t>& map) const;
    void RowMap(std::vector<int32_t>& map) const;

    int32_t ScreenToBitmapX(int32_t x) const;
    int32_t ScreenToBitmapY(int32_t y) const;
    int32_t BitmapToScreenX(int32_t b) const;
    int32_t BitmapToScreenY(int32_t b) const;

    // --- scroll bars -------------------------------------------------------------------------------
    TPXScrollBarState ScrollBarLayout(bool horizontal, int32_t maximum) const;
    int32_t LineStep(bool horizontal, const TPXScrollBarParams& p) const;
    int32_t PageStep(bool horizontal, const TPXScrollBarParams& p) const;
    // The offset that a scroll action asks for (before clamping); -1 with keep = true when the
    // action moves nothing (a thumb track without tracking).
    int32_t ScrollTarget(bool horizontal, TPXScrollCode code, int32_t thumbPos, const TPXScrollBarParams& p,
                         int32_t maximum, double scale, bool& ignored) const;

    // --- mouse wheel -------------------------------------------------------------------------------
    // New zoom for one wheel step (dir -1 away from the user, +1 towards).
    static double WheelZoom(double zoom, int32_t dir, const TPXMouseWheelParams& p);
    // Offset change for one wheel step on an axis of zoom factor f and client extent c.
    static int32_t WheelScrollDelta(int32_t dir, const TPXMouseWheelParams& p, double f, int32_t c);

private:
    void MarginsForFit(bool alwaysVisibleRule, int32_t& left, int32_t& right, int32_t& top, int32_t& bottom) const;
    void ComputeRegion();
    int32_t Snap(const TPXZoomTable& t, int32_t scroll, int32_t zoomed) const;

    double zoomX_ = 100.0, zoomY_ = 100.0;
    double fx_ = 1.0, fy_ = 1.0, ifx_ = 1.0, ify_ = 1.0;
    TPXZoomTable colTable_, rowTable_;
    int32_t snapX_ = 0, snapY_ = 0;
    int32_t f0x_ = 0, f0y_ = 0, nx_ = 0, ny_ = 0, dws_ = 0, dhs_ = 0;
};

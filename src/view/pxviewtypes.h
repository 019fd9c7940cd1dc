// Enumerations and small settings records of the image view, shared by its toolkit-free
// geometry and rendering and by the widget.
#pragma once

#include <cstdint>

#include "common/kvpxdefs.h"

enum TPXImageAlign : uint8_t { iaNear = 0, iaCenter, iaFar };
enum TPXFitAxis : uint8_t { faAuto = 0, faWidth, faHeight };
enum TScrollStyle : uint8_t { ssNone = 0, ssHorizontal, ssVertical, ssBoth };
enum TBorderStyle : uint8_t { bsNone = 0, bsSingle };

inline constexpr bool HasHorzBar(TScrollStyle s) { return s == ssHorizontal || s == ssBoth; }
inline constexpr bool HasVertBar(TScrollStyle s) { return s == ssVertical || s == ssBoth; }

enum TPXBackgroundStyle : uint8_t {
    pxbsSolid = 0, pxbsHorizontal, pxbsVertical, pxbsFDiagonal, pxbsBDiagonal, pxbsCross, pxbsDiagCross,
    pxbsChessboard, pxbsDiagonals, pxbsCropped, pxbsCropShadow, pxbsGradient, pxbsSoftShadow,
    pxbsPhotoLike, pxbsBlurredImage, pxbsPaper, pxbsMetal
};
enum TPXWallpaperStyle : uint8_t { pxwoNormal = 0, pxwoStretch, pxwoTile };
enum TPXGDIPlusGradient : uint8_t { gpgHorizontal = 0, gpgVertical, gpgForwardDiagonal, gpgBackwardDiagonal };
// Brush of the chessboard squares: solid, or one of the hatches drawn inside the squares.
enum TBrushStyle : uint8_t { bsSolid = 0, bsClear, bsHorizontal, bsVertical, bsFDiagonal, bsBDiagonal, bsCross, bsDiagCross };

enum TPXDisplayOption : uint8_t { pxdoDisableAutoFitWhenZoom = 0, pxdoMaintainAROnZoomSelect, pxdoPaintWhenOffScreen };
using TPXDisplayOptions = uint8_t;  // bit set of TPXDisplayOption
inline constexpr TPXDisplayOptions PXDisplayOption(TPXDisplayOption o) { return TPXDisplayOptions(1u << o); }

enum TPXMouseWheelParamsAction : uint8_t { pxmwNone = 0, pxmwVScroll, pxmwZoom, pxmwNavigate, pxmwZoomView };
enum TPXMouseWheelParamsVariation : uint8_t { pxmwAbsolute = 0, pxmwPercentage };
enum TPXMouseWheelParamsZoomPosition : uint8_t { pxmwCenter = 0, pxmwMouse };
enum TPXSmoothTask : uint8_t { pxstScroll = 0, pxstZoom };

// What the mouse wheel does; one record for the plain wheel and one for the wheel with Ctrl.
class TPXMouseWheelParams {
public:
    explicit TPXMouseWheelParams(TPXMouseWheelParamsAction defaultAction = pxmwZoom)
        : Action(defaultAction), defaultAction_(defaultAction) {}
    void Assign(const TPXMouseWheelParams& source)
    {
        InvertDirection = source.InvertDirection;
        Action = source.Action;
        Variation = source.Variation;
        Value = source.Value;
        ZoomPosition = source.ZoomPosition;
    }
    // The action is stored with the settings only when it differs from the one created with.
    bool ActionIsStored() const { return Action != defaultAction_; }

    bool InvertDirection = false;
    TPXMouseWheelParamsAction Action;
    TPXMouseWheelParamsVariation Variation = pxmwPercentage;
    int32_t Value = 8;
    TPXMouseWheelParamsZoomPosition ZoomPosition = pxmwCenter;

private:
    TPXMouseWheelParamsAction defaultAction_;
};

// Steps of one scroll bar; -1 means one source pixel (line) or the client extent (page).
struct TPXScrollBarParams {
    int32_t LineStep = -1;
    int32_t PageStep = -1;
    bool Tracking = true;
};

// Sizes that the window system supplies; the widget fills them from its style.
struct TPXSystemMetrics {
    int32_t CXVScroll = 17;  // width of a vertical scroll bar
    int32_t CYHScroll = 17;  // height of a horizontal scroll bar
    int32_t CXBorder = 1, CYBorder = 1;
    int32_t CXEdge = 2, CYEdge = 2;
};

// Codes of the scroll actions of a scroll bar.
enum TPXScrollCode : uint8_t {
    SB_LINEUP = 0, SB_LINEDOWN, SB_PAGEUP, SB_PAGEDOWN, SB_THUMBPOSITION, SB_THUMBTRACK, SB_TOP, SB_BOTTOM,
    SB_ENDSCROLL
};

// Composition of the view without a toolkit: the background styles, the wallpaper, the blurred
// background, and the drawing of the image layer into a 24-bit back buffer.
#pragma once

#include <cstdint>
#include <functional>

#include "bitmap/pxbitmap.h"
#include "common/kvpxdefs.h"
#include "view/pxviewgeom.h"
#include "view/pxviewtypes.h"

// Settings of the background painting (the view's background properties).
struct TPXBackgroundParams {
    TPXBackgroundStyle Style = pxbsSolid;
    TColor Background = clBtnFace;
    TColor Color2 = clNone;  // BackgroundColor2
    TPXGDIPlusGradient GradientDir = gpgVertical;
    TColor GradientEndColor = clBtnShadow;
    int32_t ChessboardSize = 16;
    TBrushStyle ChessboardBrushStyle = bsSolid;
    TPXWallpaperStyle WallpaperStyle = pxwoNormal;
    TPXBitmap* Wallpaper = nullptr;       // empty or nullptr: none
    TPXBitmap* BlurredBitmap = nullptr;   // for pxbsBlurredImage
    bool DesignBlank = false;
    bool ThemesEnabled = true;
    int32_t CXEdge = 2, CYEdge = 2;
};

// The second colour of the two-colour styles.
TRGB PXBackgroundSecondColor(TColor colour, TColor color2);

// Paints one background style over the area (left, top, width, height) of dest (px24RGB),
// limited to clip; imageRect is the image rectangle (right and bottom exclusive) that the
// framing styles draw around.
void PaintViewBackground(TPXBitmap& dest, const TPXBackgroundParams& params, TPXBackgroundStyle style,
                         TColor colour, const TPXRect& imageRect, const TPXRect& area, const TPXRect& clip);

// The blurred-image background: a bitmap of the given size filled with the background colour,
// the image drawn over it covering it with its proportions kept, at 75 % opacity, then blurred.
// An empty image leaves dest empty.
void PXBuildBlurredBackground(TPXBitmap& image, TPXBitmap& dest, int32_t width, int32_t height, TColor background,
                              bool useAlpha);

// Everything the composition of the single image layer needs of the view.
struct TPXViewPaintState {
    TPXViewGeometry* Geometry = nullptr;  // tables up to date
    TPXBitmap* Image = nullptr;
    TPXBackgroundParams Background;
    TColor BackgroundOuter = clNone;
    bool EnableAlphaChannel = true;
    TResampleFilter Filter = rfNone;  // the filter chosen for this drawing
    int32_t Transparency = 255;
    double Opacity = 1.0;
    // OnDrawBackground: returns true (Handled) to skip the painting of the background.
    std::function<bool(TPXBitmap& dest, const TPXRect& rect)> OnDrawBackground;
};

// Composes the view into dest (px24RGB of the client size), writing only inside update.
void PXPaintViewToBitmap(TPXBitmap& dest, const TPXViewPaintState& state, const TPXRect& update, bool drawBackground);

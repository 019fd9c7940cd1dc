/*
 * Paints the image view into a 24-bit bitmap: one of many background styles (solid, hatches,
 * chessboard, diagonals, sunken or framed crop, shadows, gradient, paper and metal textures,
 * blurred image, photo-like frame), an optional wallpaper over it, then the zoomed image through
 * the geometry's column and row maps. A small canvas wrapper clips writes to a rectangle already
 * limited to the bitmap. PXPaintViewToBitmap is the entry point: it decides whether the background
 * is needed, hands PaintViewBackground the update rectangle as its clip, and stretches the visible
 * source region. PXBuildBlurredBackground prepares the bitmap the blurred-image style draws;
 * without it that style falls back to a solid fill.
 */
#include "view/pxviewpaint.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "common/kvpxutils.h"
#include "view/pxrender.h"
#include "view/pxresample.h"

namespace {

TRGB Rgb(TColor c) { return TColor2TRGB(ColorToRGB(c)); }

// Only the top byte is tested: all eight bits set marks a system colour here.
bool IsSystemColor(TColor c) { return (uint32_t(c) & 0xFF000000u) == 0xFF000000u; }

// An empty intersection is pinned to zero width or height instead of going negative. Example:
// {0,0,10,10} with {20,0,30,10} gives Left 20, Right 10, so Right becomes 20 and Width() is 0, and
// loops over the result do nothing.
TPXRect Intersect(const TPXRect& a, const TPXRect& b)
{
    TPXRect r{std::max(a.Left, b.Left), std::max(a.Top, b.Top), std::min(a.Right, b.Right), std::min(a.Bottom, b.Bottom)};
    if (r.Right < r.Left)
        r.Right = r.Left;
    if (r.Bottom < r.Top)
        r.Bottom = r.Top;
    return r;
}

// Writes only inside the clip rectangle (already limited to the bitmap).
class TCanvas24 {
public:
    // Fill, Pixel and Scale test against clip_, but At does no check, so HatchFill, Texture and
    // Gradient intersect with Clip() before calling it.
    TCanvas24(TPXBitmap& b, const TPXRect& clip)
        : b_(b), clip_(Intersect(clip, TPXRect{0, 0, b.Width(), b.Height()}))
    {
    }
    const TPXRect& Clip() const { return clip_; }
    bool Inside(int32_t x, int32_t y) const
    {
        return x >= clip_.Left && x < clip_.Right && y >= clip_.Top && y < clip_.Bottom;
    }
    uint8_t* At(int32_t x, int32_t y) { return b_.Scanline(y) + size_t(x) * 3; }
    void Fill(const TPXRect& r, TRGB c)
    {
        const TPXRect a = Intersect(r, clip_);
        if (a.Width() <= 0 || a.Height() <= 0)
            return;
        for (int32_t y = a.Top; y < a.Bottom; ++y) {
            uint8_t* p = b_.Scanline(y);
            // Rows for which Scanline returns null are skipped.
            if (!p)
                continue;
            p += size_t(a.Left) * 3;
            // A grey colour has three equal bytes, so one memset fills the row. Otherwise the
            // first three bytes of TRGB are copied per pixel, the same b, g, r order that Texture
            // and Gradient write.
            if (c.b == c.g && c.g == c.r) {
                std::memset(p, c.b, size_t(a.Width()) * 3);
            } else {
                for (int32_t x = 0; x < a.Width(); ++x)
                    std::memcpy(p + 3 * x, &c, 3);
            }
        }
    }
    void Pixel(int32_t x, int32_t y, TRGB c)
    {
        if (Inside(x, y))
            std::memcpy(At(x, y), &c, 3);
    }
    // Frame one pixel wide on the edges of r (right and bottom exclusive).
    void Frame(const TPXRect& r, TRGB c)
    {
        // Four one-pixel fills; the corners are painted twice with the same colour. Example
        // r={0,0,4,3}: rows y=0 and y=2, columns x=0 and x=3.
        Fill(TPXRect{r.Left, r.Top, r.Right, r.Top + 1}, c);
        Fill(TPXRect{r.Left, r.Bottom - 1, r.Right, r.Bottom}, c);
        Fill(TPXRect{r.Left, r.Top, r.Left + 1, r.Bottom}, c);
        Fill(TPXRect{r.Right - 1, r.Top, r.Right, r.Bottom}, c);
    }
    // Integer Bresenham walk that includes both endpoints; err carries dx plus the negated dy, and
    // each step moves x, y or both. Points outside the clip are dropped by Pixel, but the walk
    // still covers the whole line.
    void Line(int32_t x0, int32_t y0, int32_t x1, int32_t y1, TRGB c)
    {
        const int32_t dx = std::abs(x1 - x0), sx = x0 < x1 ? 1 : -1;
        const int32_t dy = -std::abs(y1 - y0), sy = y0 < y1 ? 1 : -1;
        int32_t err = dx + dy;
        for (;;) {
            Pixel(x0, y0, c);
            if (x0 == x1 && y0 == y1)
                break;
            const int32_t e2 = 2 * err;
            if (e2 >= dy) {
                err += dy;
                x0 += sx;
            }
            if (e2 <= dx) {
                err += dx;
                y0 += sy;
            }
        }
    }
    // Multiplies each channel by f and truncates; the shadows pass factors below 1, which darken.
    void Scale(int32_t x, int32_t y, double f)
    {
        if (!Inside(x, y))
            return;
        uint8_t* p = At(x, y);
        for (int c = 0; c < 3; ++c)
            p[c] = uint8_t(PXTrunc(p[c] * f));
    }

private:
    TPXBitmap& b_;
    TPXRect clip_;
};

// Whether pixel (x, y) of an 8 x 8 hatch cell lies on a line.
bool OnHatch(TBrushStyle style, int32_t x, int32_t y)
{
    // The double modulo keeps hx and hy in 0..7 for negative coordinates too: x=-1 gives -1, then
    // 7, then 7. The pattern follows bitmap coordinates, not the filled area, so separate fills
    // line up.
    const int32_t hx = ((x % 8) + 8) % 8, hy = ((y % 8) + 8) % 8;
    switch (style) {
    case bsHorizontal: return hy == 7;
    case bsVertical: return hx == 7;
    case bsFDiagonal: return hx == hy;
    case bsBDiagonal: return hx + hy == 7;
    case bsCross: return hx == 7 || hy == 7;
    case bsDiagCross: return hx == hy || hx + hy == 7;
    // Any other brush style marks every pixel as a line pixel.
    default: return true;
    }
}

// pxbsDiagCross and every style not listed map to bsDiagCross.
TBrushStyle HatchOf(TPXBackgroundStyle s)
{
    switch (s) {
    case pxbsHorizontal: return bsHorizontal;
    case pxbsVertical: return bsVertical;
    case pxbsFDiagonal: return bsFDiagonal;
    case pxbsBDiagonal: return bsBDiagonal;
    case pxbsCross: return bsCross;
    default: return bsDiagCross;
    }
}

void HatchFill(TCanvas24& cv, const TPXRect& area, TBrushStyle style, TRGB line, TRGB gap)
{
    const TPXRect a = Intersect(area, cv.Clip());
    for (int32_t y = a.Top; y < a.Bottom; ++y)
        for (int32_t x = a.Left; x < a.Right; ++x)
            std::memcpy(cv.At(x, y), OnHatch(style, x, y) ? &line : &gap, 3);
}

// Squares start at the area's top-left corner, and the last row and column are cut at the area
// edge. With size 8 and a width of 20, squares start at 0, 8 and 16, and the last is 4 wide. Fill
// clips each square itself.
void Chessboard(TCanvas24& cv, const TPXRect& area, int32_t size, TBrushStyle brush, TRGB colour, TRGB second)
{
    // A size of 0 or less would never advance the loops, so it is raised to 1.
    size = std::max(size, 1);
    for (int32_t top = area.Top, row = 0; top < area.Bottom; top += size, ++row) {
        for (int32_t left = area.Left, col = 0; left < area.Right; left += size, ++col) {
            const TPXRect sq{left, top, std::min(left + size, area.Right), std::min(top + size, area.Bottom)};
            const bool secondSquare = ((row + col) % 2) == 0;  // the top-left square has the second colour
            // A solid brush alternates the two colours. Other brushes fill every square with
            // colour and hatch the even squares with second as the line colour; bsClear leaves
            // those squares plain.
            if (brush == bsSolid) {
                cv.Fill(sq, secondSquare ? second : colour);
            } else {
                cv.Fill(sq, colour);
                if (secondSquare && brush != bsClear)
                    HatchFill(cv, sq, brush, second, colour);
            }
        }
    }
}

// A small deterministic noise for the procedural textures.
uint32_t Hash(uint32_t x, uint32_t y)
{
    // Unsigned arithmetic wraps, and equal inputs always give equal output, so a texture looks the
    // same on every repaint.
    uint32_t h = x * 374761393u + y * 668265263u;
    h = (h ^ (h >> 13)) * 1274126177u;
    return h ^ (h >> 16);
}

void Texture(TCanvas24& cv, const TPXRect& area, TRGB base, bool metal)
{
    const TPXRect a = Intersect(area, cv.Clip());
    for (int32_t y = a.Top; y < a.Bottom; ++y) {
        // Brushed metal: streaks along rows, lighter towards the top; paper: fibres and grain.
        const double streak = metal ? ((Hash(0, uint32_t(y)) & 255) / 255.0 - 0.5) * 0.10 : 0.0;
        const double shade = metal ? 1.08 - 0.16 * double(y - area.Top) / std::max(1, area.Height()) : 1.0;
        for (int32_t x = a.Left; x < a.Right; ++x) {
            const uint32_t h = Hash(uint32_t(x - area.Left), uint32_t(y - area.Top));
            double f;
            if (metal) {
                f = shade + streak + ((h & 63) / 63.0 - 0.5) * 0.03;
            } else {
                const double grain = ((h & 255) / 255.0 - 0.5) * 0.05;
                const double fibre = (Hash(uint32_t(x - area.Left) / 7, uint32_t(y - area.Top) / 2) & 1023) < 12 ? -0.06 : 0.0;
                f = 1.0 + grain + fibre;
            }
            uint8_t* p = cv.At(x, y);
            p[0] = ClampByte(int(base.b * f));
            p[1] = ClampByte(int(base.g * f));
            p[2] = ClampByte(int(base.r * f));
        }
    }
}

void Gradient(TCanvas24& cv, const TPXRect& area, TPXGDIPlusGradient dir, TRGB c0, TRGB c1)
{
    const TPXRect a = Intersect(area, cv.Clip());
    // Dividing by the width minus one lets the last pixel reach exactly c1; max(1, ...) avoids a
    // division by zero for a one-pixel area. Example width 5: offsets 0..4 give u of 0, 0.25, 0.5,
    // 0.75 and 1. Positions come from area, not from the clip, so a partial repaint matches the
    // full one.
    const double w = std::max(1, area.Width() - 1), h = std::max(1, area.Height() - 1);
    for (int32_t y = a.Top; y < a.Bottom; ++y) {
        for (int32_t x = a.Left; x < a.Right; ++x) {
            const double u = (x - area.Left) / w, v = (y - area.Top) / h;
            double t;
            switch (dir) {
            case gpgHorizontal: t = u; break;
            case gpgForwardDiagonal: t = (u + v) / 2; break;
            case gpgBackwardDiagonal: t = ((1 - u) + v) / 2; break;
            // Vertical, and any other direction, uses v alone.
            default: t = v; break;
            }
            uint8_t* p = cv.At(x, y);
            p[0] = uint8_t(PXTrunc(c0.b + (c1.b - c0.b) * t));
            p[1] = uint8_t(PXTrunc(c0.g + (c1.g - c0.g) * t));
            p[2] = uint8_t(PXTrunc(c0.r + (c1.r - c0.r) * t));
        }
    }
}

// Scales the whole source onto w by h at (x, y), blends with its alpha and keeps the result inside
// clip.
void DrawBitmapAt(TPXBitmap& dest, TPXBitmap& src, int32_t x, int32_t y, int32_t w, int32_t h, const TPXRect& clip)
{
    TPXStretchOptions o;
    o.ClipRect = &clip;
    o.UseAlpha = true;
    StretchTo24Bit(src, &dest, x, y, w, h, 0, 0, src.Width(), src.Height(), nullptr, nullptr, true, o);
}

}  // namespace

// An explicit Color2 wins; button face gives white, any other system colour light grey, and any
// plain colour its inverse, e.g. red (255,0,0) gives (0,255,255).
TRGB PXBackgroundSecondColor(TColor colour, TColor color2)
{
    if (color2 != clNone)
        return Rgb(color2);
    if (colour == clBtnFace)
        return CreateRGB(255, 255, 255);
    if (IsSystemColor(colour))
        return CreateRGB(0xEE, 0xEE, 0xEE);
    const TRGB c = Rgb(colour);
    return CreateRGB(uint8_t(255 - c.r), uint8_t(255 - c.g), uint8_t(255 - c.b));
}

// area is what the style fills, imageRect places frames and shadows, clip limits every write.
// Nothing is painted unless dest is a non-empty 24-bit bitmap.
void PaintViewBackground(TPXBitmap& dest, const TPXBackgroundParams& p, TPXBackgroundStyle style, TColor colour,
                         const TPXRect& imageRect, const TPXRect& area0, const TPXRect& clip)
{
    if (dest.PixelFormat() != px24RGB || dest.Width() <= 0 || dest.Height() <= 0)
        return;
    TCanvas24 cv(dest, clip);
    const TPXRect area = area0;
    const TPXRect& ir = imageRect;
    // An image under two pixels in either direction gets no frame or shadow from the cropped and
    // shadow styles.
    const bool small = ir.Width() < 2 || ir.Height() < 2;
    // In design-blank mode the styles that outline the image become solid.
    if (p.DesignBlank && (style == pxbsCropped || style == pxbsCropShadow || style == pxbsSoftShadow))
        style = pxbsSolid;
    const TRGB c = Rgb(colour == clNone ? p.Background : colour);
    const TRGB second = PXBackgroundSecondColor(colour, p.Color2);
    switch (style) {
    case pxbsHorizontal:
    case pxbsVertical:
    case pxbsFDiagonal:
    case pxbsBDiagonal:
    case pxbsCross:
    case pxbsDiagCross:
        // With Color2 the lines take Color2 over the main colour; without it, the lines take the
        // main colour over the derived second colour.
        if (p.Color2 != clNone)
            HatchFill(cv, area, HatchOf(style), Rgb(p.Color2), c);
        else
            HatchFill(cv, area, HatchOf(style), c, second);
        break;
    case pxbsChessboard:
        Chessboard(cv, area, p.ChessboardSize, p.ChessboardBrushStyle, c, second);
        break;
    case pxbsDiagonals:
        cv.Fill(area, c);
        cv.Line(area.Left, area.Top, area.Right - 1, area.Bottom - 1, second);
        cv.Line(area.Right - 1, area.Top, area.Left, area.Bottom - 1, second);
        break;
    case pxbsCropped:
        // This style fills with button face and ignores the chosen colour. Themed, it draws a grey
        // one-pixel frame just outside the image; otherwise one-pixel lines on a rectangle CXEdge
        // and CYEdge outside it.
        cv.Fill(area, Rgb(clBtnFace));
        if (!small) {
            if (p.ThemesEnabled) {
                cv.Frame(TPXRect{ir.Left - 1, ir.Top - 1, ir.Right + 1, ir.Bottom + 1}, Rgb(clGray));
            } else {
                // Sunken edge: shadow on the top and left, highlight on the bottom and right.
                const TPXRect e{ir.Left - p.CXEdge, ir.Top - p.CYEdge, ir.Right + p.CXEdge, ir.Bottom + p.CYEdge};
                const TRGB dark = Rgb(clBtnShadow), light = Rgb(clBtnHighlight);
                cv.Fill(TPXRect{e.Left, e.Top, e.Right, e.Top + 1}, dark);
                cv.Fill(TPXRect{e.Left, e.Top, e.Left + 1, e.Bottom}, dark);
                cv.Fill(TPXRect{e.Left, e.Bottom - 1, e.Right, e.Bottom}, light);
                cv.Fill(TPXRect{e.Right - 1, e.Top, e.Right, e.Bottom}, light);
            }
        }
        break;
    case pxbsCropShadow:
        cv.Fill(area, c);
        if (!small) {
            // Pass i darkens column ir.Right+i and row ir.Bottom+i, both starting 6 pixels in from
            // the image's top and left so the shadow is offset. Pass 0 uses exp(-1.6), about 0.20,
            // the darkest next to the image; pass 5 uses about 0.87. The row stops one pixel short
            // of the column, so no pixel is scaled by two passes.
            for (int32_t i = 0; i < 6; ++i) {
                const double l = (6 - i) / 2.0;
                const double f = std::exp(-0.1 - l * l / 6.0);
                for (int32_t y = ir.Top + 6; y <= ir.Bottom + i; ++y)
                    cv.Scale(ir.Right + i, y, f);
                for (int32_t x = ir.Left + 6; x <= ir.Right - 1 + i; ++x)
                    cv.Scale(x, ir.Bottom + i, f);
            }
        }
        break;
    case pxbsGradient:
        Gradient(cv, area, p.GradientDir, c, Rgb(p.GradientEndColor));
        break;
    case pxbsSoftShadow:
        cv.Fill(area, c);
        if (!small) {
            // The mask has a 5-pixel margin for the blur to spread. Its opaque block covers the
            // image one pixel wider and taller towards the right and bottom; after the blur,
            // pixels outside the image are darkened by the mask value, while pixels inside are
            // left alone.
            const int32_t mw = ir.Width() + 11, mh = ir.Height() + 11;
            std::vector<uint8_t> mask(size_t(mw) * size_t(mh), 0);
            for (int32_t y = 5; y < ir.Height() + 7; ++y)
                std::memset(mask.data() + size_t(y) * size_t(mw) + 5, 255, size_t(ir.Width() + 2));
            PXGaussianBlur8(mask.data(), mw, mh, mw, 2.5);
            for (int32_t y = 0; y < mh; ++y) {
                const int32_t py = ir.Top - 5 + y;
                for (int32_t x = 0; x < mw; ++x) {
                    const int32_t px = ir.Left - 5 + x;
                    if (px >= ir.Left && px < ir.Right && py >= ir.Top && py < ir.Bottom)
                        continue;
                    const uint8_t m = mask[size_t(y) * size_t(mw) + size_t(x)];
                    if (m)
                        cv.Scale(px, py, 1.0 - m / 255.0);
                }
            }
        }
        break;
    case pxbsPhotoLike: {
        // Button face, black or no colour is replaced by grey. A black frame goes just outside the
        // image, and a chessboard fills the image rectangle so it shows through transparent parts.
        const TColor pc = (colour == clBtnFace || colour == clBlack || colour == clNone) ? TColor(0xB0B0B0) : colour;
        cv.Fill(area, Rgb(pc));
        if (ir.Width() > 1 || ir.Height() > 1)
            cv.Frame(TPXRect{ir.Left - 1, ir.Top - 1, ir.Right + 1, ir.Bottom + 1}, CreateRGB(0, 0, 0));
        Chessboard(cv, ir, p.ChessboardSize, p.ChessboardBrushStyle, Rgb(pc), PXBackgroundSecondColor(pc, p.Color2));
        break;
    }
    case pxbsBlurredImage:
        // Drawn at the origin at its own size and clipped to the canvas clip, not the area.
        if (p.BlurredBitmap && !p.BlurredBitmap->IsEmpty())
            DrawBitmapAt(dest, *p.BlurredBitmap, 0, 0, p.BlurredBitmap->Width(), p.BlurredBitmap->Height(), cv.Clip());
        else
            cv.Fill(area, c);
        break;
    case pxbsPaper:
        Texture(cv, area, c, false);
        break;
    case pxbsMetal:
        Texture(cv, area, c, true);
        break;
    default:
        cv.Fill(area, c);
        break;
    }
    // The wallpaper lies over any style and stays inside both the clip and the area: stretched to
    // the area, tiled from its top-left corner in wallpaper-sized steps, or drawn once at that
    // corner.
    if (p.Wallpaper && !p.Wallpaper->IsEmpty()) {
        TPXBitmap& wp = *p.Wallpaper;
        const TPXRect wclip = Intersect(cv.Clip(), area);
        switch (p.WallpaperStyle) {
        case pxwoStretch:
            DrawBitmapAt(dest, wp, area.Left, area.Top, area.Width(), area.Height(), wclip);
            break;
        case pxwoTile:
            for (int32_t y = area.Top; y < area.Bottom; y += wp.Height())
                for (int32_t x = area.Left; x < area.Right; x += wp.Width())
                    DrawBitmapAt(dest, wp, x, y, wp.Width(), wp.Height(), wclip);
            break;
        default:
            DrawBitmapAt(dest, wp, area.Left, area.Top, wp.Width(), wp.Height(), wclip);
            break;
        }
    }
}

void PXBuildBlurredBackground(TPXBitmap& image, TPXBitmap& dest, int32_t width, int32_t height, TColor background,
                              bool useAlpha)
{
    // dest is freed first, so an empty image, zero size or failed allocation leaves it empty.
    dest.Free();
    if (image.IsEmpty() || width <= 0 || height <= 0)
        return;
    dest.SetLocation(pxMemory);
    if (!dest.Allocate(width, height, px24RGB))
        return;
    const TRGB c = Rgb(background);
    TCanvas24 cv(dest, TPXRect{0, 0, width, height});
    cv.Fill(TPXRect{0, 0, width, height}, c);
    // Cover the whole bitmap, proportions kept, centred.
    const double f = std::max(double(width) / image.Width(), double(height) / image.Height());
    const int32_t w = int32_t(std::ceil(image.Width() * f)), h = int32_t(std::ceil(image.Height() * f));
    TPXStretchOptions o;
    o.Opacity = 0.75;
    o.UseAlpha = useAlpha;
    StretchTo24Bit(image, &dest, (width - w) / 2, (height - h) / 2, w, h, 0, 0, image.Width(), image.Height(), nullptr,
                   nullptr, true, o);
    PXGaussianBlur24(&dest, 8.0);
}

void PXPaintViewToBitmap(TPXBitmap& dest, const TPXViewPaintState& s, const TPXRect& update0, bool drawBackground)
{
    // Nothing is painted without a non-empty 24-bit destination and a geometry.
    if (dest.PixelFormat() != px24RGB || dest.Width() <= 0 || dest.Height() <= 0 || !s.Geometry)
        return;
    const TPXRect whole{0, 0, dest.Width(), dest.Height()};
    const TPXRect update = Intersect(update0, whole);
    if (update.Width() <= 0 || update.Height() <= 0)
        return;
    TPXViewGeometry& g = *s.Geometry;
    TPXBitmap* img = s.Image;
    const bool empty = !img || img->IsEmpty() || s.Background.DesignBlank;
    // Uses the placement and the covered size computed by the geometry, so both must be current
    // before painting.
    const TPXRect imageRect{g.ImageLeft, g.ImageTop, g.ImageLeft + g.CoveredWidth(), g.ImageTop + g.CoveredHeight()};
    TPXBitmap* alpha = empty ? nullptr : img->AlphaChannelIfPresent();
    // The background can show through only when an alpha channel exists, is not fully opaque and
    // alpha is enabled.
    const bool showsBeneath = alpha && !alpha->Full() && s.EnableAlphaChannel;

    // onlyImage paints the styled background just under the image. A handler returning true takes
    // over the painting. With no colour the configured style is used; with one, a solid fill of
    // that colour.
    const auto background = [&](bool onlyImage, TColor colour) {
        if (!onlyImage) {
            // Skipped when the opaque image covers everything.
            const bool covers = !empty && g.ImageLeft < 1 && g.ImageTop < 1 && g.CoveredWidth() >= dest.Width() &&
                                g.CoveredHeight() >= dest.Height() && !showsBeneath && s.Transparency >= 255 &&
                                s.Opacity >= 1.0;
            if (covers)
                return;
        }
        const TPXRect area = onlyImage ? imageRect : whole;
        const TPXRect clip = Intersect(update, area);
        if (clip.Width() <= 0 || clip.Height() <= 0)
            return;
        if (s.OnDrawBackground && s.OnDrawBackground(dest, whole))
            return;
        const TPXBackgroundStyle style = colour == clNone ? s.Background.Style : pxbsSolid;
        PaintViewBackground(dest, s.Background, style, colour == clNone ? s.Background.Background : colour, imageRect,
                            area, clip);
    };

    if (empty) {
        if (drawBackground)
            background(false, s.BackgroundOuter);
        return;
    }
    if (drawBackground) {
        background(false, s.BackgroundOuter);
        // A set outer colour paints the whole bitmap solid, so the styled background is painted
        // again under the image so its transparent parts show the style.
        if (s.BackgroundOuter != clNone && showsBeneath)
            background(true, clNone);
    }
    if (g.CoveredWidth() <= 0 || g.CoveredHeight() <= 0)
        return;
    // The maps give the source index of each destination column and row. The visible counts are
    // raised to at least 1, and row repeat is allowed only over a solid background.
    std::vector<int32_t> cols, rows;
    g.ColumnMap(cols);
    g.RowMap(rows);
    TPXStretchOptions o;
    o.Filter = s.Filter;
    o.Transparency = s.Transparency;
    o.Opacity = s.Opacity;
    o.UseAlpha = s.EnableAlphaChannel;
    o.RowRepeatAllowed = s.Background.Style == pxbsSolid;
    o.ClipRect = &update;
    StretchTo24Bit(*img, &dest, g.ImageLeft, g.ImageTop, g.CoveredWidth(), g.CoveredHeight(), g.FirstCol(),
                   g.FirstRow(), std::max(g.VisibleCols(), 1), std::max(g.VisibleRows(), 1), &cols, &rows, false, o);
}

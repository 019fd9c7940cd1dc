// A gallery of every pixel format, with and without alpha, at five zooms, nearest and Lanczos3,
// composed like the view composes its back buffer and saved as a PNG under the build folder to
// be looked at. The test checks that every tile was drawn.
#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>

#include <cmath>
#include <cstring>

#include "view/pxviewpaint.h"
#include "viewtest.h"

namespace {

// Builds a 48 x 48 24-bit test picture and then converts it to the asked format, so every format
// shows the same scene. With alpha, opacity falls off from the centre. For example, d = 0 gives
// 255 * 1.2 = 306, clamped to 255; d = 1 (24 px out) gives 51; a corner at d ≈ 1.41 comes out
// negative and is clamped to 0.
std::unique_ptr<TPXBitmap> Sample(TPXPixelFormat f, bool alpha)
{
    const int32_t n = 48;
    auto b = std::make_unique<TPXBitmap>(n, n, px24RGB);
    for (int32_t y = 0; y < n; ++y)
        for (int32_t x = 0; x < n; ++x) {
            // Hue sweep across, brightness down, a one-pixel grid every 8 pixels and a diagonal.
            const bool line = x % 8 == 0 || y % 8 == 0 || x == y;
            // Brightness runs from 255 at y = 0 down to 255 - 47 * 4 = 67 at the bottom row, so it
            // never leaves the uint8_t range.
            const uint8_t v = uint8_t(255 - y * 4);
            // Red rises with x until x * 10 reaches 255, and green falls with x. Both are scaled
            // by the row brightness. Blue is x * y wrapped to 8 bits, which gives a repeating
            // texture.
            TRGB c = CreateRGB(uint8_t(std::min(255, x * 10) * v / 255), uint8_t((255 - x * 5) * v / 255),
                               uint8_t((x * y) & 255));
            if (line)
                c = CreateRGB(255, 255, 255);
            b->SetPixelRGB(x, y, c);
        }
    // The conversion runs after the picture is drawn in 24-bit RGB, so each format shows its own
    // conversion of the same pixels.
    if (f != px24RGB)
        b->SetPixelFormat(f);
    if (alpha) {
        TPXBitmap* a = b->AlphaChannel();
        for (int32_t y = 0; y < n; ++y)
            for (int32_t x = 0; x < n; ++x) {
                const double d = std::hypot(x - n / 2.0, y - n / 2.0) / (n / 2.0);
                a->Scanline(y)[x] = uint8_t(std::clamp(255.0 * (1.2 - d), 0.0, 255.0));
            }
        a->SetFull(false);
    }
    return b;
}

}  // namespace

TEST(Gallery, EveryFormatAtEveryZoom)
{
    ViewTestApp();
    // Ten formats with two rows each (plain, then alpha) make the 20 rows; r / 2 picks the format.
    const TPXPixelFormat formats[] = {px1g, px8p, px8g, px16g, px24RGB, px32f, pxCMYK, pxRGB48, pxCIELab, px32RGB};
    const double zooms[] = {100, 25, 37.5, 250, 1000};
    const TResampleFilter filters[] = {rfNone, rfLanczos3};
    const int32_t tile = 100, label = 70;
    // Ten columns are five zooms times two filters: c % 5 picks the zoom and c / 5 the filter.
    const int32_t cols = 10, rows = 20;
    // The sheet is 70 + 10 * 100 = 1070 by 20 + 20 * 100 = 2020 pixels. The top 20 pixels hold the
    // column labels and the left 70 the row labels.
    QImage sheet(label + cols * tile, 20 + rows * tile, QImage::Format_RGB888);
    sheet.fill(Qt::white);
    QPainter p(&sheet);
    p.setFont(QFont("Sans", 7));
    int drawn = 0;
    for (int c = 0; c < cols; ++c)
        p.drawText(label + c * tile + 2, 12,
                   QString("%1% %2").arg(zooms[c % 5]).arg(filters[c / 5] == rfNone ? "near" : "lanc3"));
    for (int r = 0; r < rows; ++r) {
        const TPXPixelFormat f = formats[r / 2];
        const bool alpha = r % 2 == 1;
        auto img = Sample(f, alpha);
        p.setPen(Qt::black);
        p.drawText(2, 20 + r * tile + tile / 2, QString("%1%2").arg(PixelFormatName(f)).arg(alpha ? " +a" : ""));
        for (int c = 0; c < cols; ++c) {
            TPXViewGeometry g;
            g.ImageWidth = img->Width();
            g.ImageHeight = img->Height();
            // A 96-pixel client inside a 98-pixel outer area leaves a 2-pixel margin in each
            // 100-pixel tile, matching the +2 offset used in drawImage.
            g.ClientWidth = g.ClientHeight = tile - 4;
            g.OuterWidth = g.OuterHeight = tile - 2;
            // Placement and tables are built for the starting geometry first; ZoomKeepCenter then
            // zooms both axes around the centre.
            g.ComputeImagePlacement();
            g.RebuildTables();
            const double z = zooms[c % 5];
            g.ZoomKeepCenter(true, z, true, z);
            TPXBitmap back(tile - 4, tile - 4, px24RGB);
            TPXViewPaintState s;
            s.Geometry = &g;
            s.Image = img.get();
            s.Background.Style = pxbsChessboard;
            s.Background.ChessboardSize = 8;
            s.Background.Background = clSilver;
            // At 100 % nearest is always used, so both filter columns at that zoom show the
            // unfiltered copy.
            s.Filter = z == 100 ? rfNone : filters[c / 5];
            PXPaintViewToBitmap(back, s, TPXRect{0, 0, back.Width(), back.Height()}, true);
            // Each row is copied byte for byte into an image read in B, G, R byte order.
            QImage t(back.Width(), back.Height(), QImage::Format_BGR888);
            // A tile counts as drawn when at least one row of its back buffer differs from row 0.
            int differs = 0;
            for (int32_t y = 0; y < back.Height(); ++y) {
                std::memcpy(t.scanLine(y), back.Scanline(y), size_t(back.Width()) * 3);
                differs += std::memcmp(back.Scanline(y), back.Scanline(0), size_t(back.Width()) * 3) != 0;
            }
            drawn += differs > 0;
            p.drawImage(label + c * tile + 2, 20 + r * tile + 2, t);
        }
    }
    p.end();
    // 20 rows times 10 columns means all 200 tiles must count as drawn.
    EXPECT_EQ(drawn, rows * cols);
    EXPECT_TRUE(sheet.save(QString(RASTRUM_BUILD_DIR) + "/view_gallery.png"));
}

// Every background style around a half-transparent image, saved for looking at.
TEST(Gallery, EveryBackgroundStyle)
{
    ViewTestApp();
    auto img = Sample(px24RGB, true);
    const int32_t tw = 140, th = 110, per = 6;
    // The styles run from 0 to pxbsMetal, which gives 17 of them; names is indexed by the same
    // number.
    const int count = pxbsMetal + 1;
    // With six tiles per row, (17 + 5) / 6 = 3 rows, so the sheet is 840 by 330 pixels.
    QImage sheet(per * tw, ((count + per - 1) / per) * th, QImage::Format_RGB888);
    sheet.fill(Qt::white);
    QPainter p(&sheet);
    p.setFont(QFont("Sans", 7));
    const char* names[] = {"Solid",  "Horizontal", "Vertical", "FDiagonal", "BDiagonal",   "Cross",
                           "DiagCross", "Chessboard", "Diagonals", "Cropped", "CropShadow", "Gradient",
                           "SoftShadow", "PhotoLike", "BlurredImage", "Paper", "Metal"};
    for (int st = 0; st < count; ++st) {
        TPXViewGeometry g;
        g.ImageWidth = img->Width();
        g.ImageHeight = img->Height();
        g.ClientWidth = tw - 4;
        g.ClientHeight = th - 16;
        g.ComputeImagePlacement();
        g.RebuildTables();
        TPXBitmap back(g.ClientWidth, g.ClientHeight, px24RGB);
        TPXBitmap blurred;
        // The blurred bitmap is built at the back buffer's size and passed to every style through
        // BlurredBitmap.
        PXBuildBlurredBackground(*img, blurred, back.Width(), back.Height(), clBtnFace, true);
        TPXViewPaintState s;
        s.Geometry = &g;
        s.Image = img.get();
        s.Background.Style = TPXBackgroundStyle(st);
        // Only the gradient style gets a coloured base; every other style uses clBtnFace.
        s.Background.Background = st == pxbsGradient ? TColor(0x804020) : clBtnFace;
        s.Background.BlurredBitmap = &blurred;
        PXPaintViewToBitmap(back, s, TPXRect{0, 0, back.Width(), back.Height()}, true);
        QImage t(back.Width(), back.Height(), QImage::Format_BGR888);
        for (int32_t y = 0; y < back.Height(); ++y)
            std::memcpy(t.scanLine(y), back.Scanline(y), size_t(back.Width()) * 3);
        // Tiles are placed row by row; for example style 7 lands at x = 140, y = 110.
        const int x = (st % per) * tw, y = (st / per) * th;
        p.drawImage(x + 2, y + 14, t);
        p.setPen(Qt::black);
        p.drawText(x + 2, y + 11, names[st]);
    }
    p.end();
    EXPECT_TRUE(sheet.save(QString(RASTRUM_BUILD_DIR) + "/view_backgrounds.png"));
}

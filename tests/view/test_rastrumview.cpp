// The view widget under the offscreen platform: placement, scroll bars, zoom events, messages,
// the delayed filter, keys and the wheel.
#include <gtest/gtest.h>

#include <QImage>
#include <QScrollBar>
#include <QWheelEvent>

#include <atomic>
#include <thread>

#include "io/rastrumio.h"
#include "viewtest.h"

namespace {

void LoadPattern(TRastrumView& v, int32_t w, int32_t h)
{
    TPXBitmap* b = v.PXBitmap();
    ASSERT_TRUE(b->Allocate(w, h, px24RGB));
    FillPattern24(*b);
    v.SetUpdateReason(PXUpdateReasonImageLoaded);
    v.Update();
    v.ImageChanged(0);
}

TRGB BackPixel(TRastrumView& v, int32_t x, int32_t y)
{
    TPXBitmap* bb = v.BackBuffer();
    TRGB c;
    std::memcpy(&c, bb->Scanline(y) + 3 * x, 3);
    return c;
}

void Paint(TRastrumView& v) { (void)v.viewport()->grab(); }

}  // namespace

TEST(RastrumView, DefaultsOfANewView)
{
    ViewTestApp();
    TRastrumView v;
    EXPECT_EQ(v.Zoom(), 100.0);
    EXPECT_TRUE(v.Center());
    EXPECT_EQ(v.ScrollBars(), ssBoth);
    EXPECT_EQ(v.BorderStyle(), bsSingle);
    EXPECT_EQ(v.Background(), clBtnFace);
    EXPECT_EQ(v.BackgroundOuter(), clNone);
    EXPECT_EQ(v.ZoomFilter(), rfNone);
    EXPECT_FALSE(v.DelayZoomFilter());
    EXPECT_TRUE(v.EnableAlphaChannel());
    EXPECT_EQ(v.PXCursor(), 1785);
    EXPECT_EQ(v.MouseWheelParams().Action, pxmwZoom);
    EXPECT_EQ(v.MouseWheelParamsAlt().Action, pxmwNone);
    EXPECT_EQ(v.MouseWheelParams().Value, 8);
    EXPECT_EQ(v.DisplayOptions(), PXDisplayOption(pxdoMaintainAROnZoomSelect));
    EXPECT_EQ(v.width(), 105);
    EXPECT_EQ(v.height(), 105);
    EXPECT_EQ(v.focusPolicy(), Qt::ClickFocus);
    EXPECT_FALSE(v.HasIO());
    EXPECT_TRUE(v.PXBitmap() != nullptr);
    EXPECT_TRUE(v.PXBitmap()->IsEmpty());
}

TEST(RastrumView, SmallImageIsCentredWithoutBars)
{
    auto v = ShownView(1002, 802);  // one-pixel border: client 1000 x 800
    ASSERT_EQ(v->viewport()->width(), 1000);
    LoadPattern(*v, 400, 300);
    EXPECT_EQ(v->ImageLeft(), 300);
    EXPECT_EQ(v->ImageTop(), 250);
    EXPECT_FALSE(v->horizontalScrollBar()->isVisible());
    EXPECT_FALSE(v->verticalScrollBar()->isVisible());
    Paint(*v);
    // Copied row by row at zoom 100: the image's pixels sit at (ImageLeft, ImageTop).
    TPXBitmap* b = v->PXBitmap();
    for (auto [x, y] : {std::pair{0, 0}, {399, 0}, {0, 299}, {123, 77}, {399, 299}})
        EXPECT_EQ(BackPixel(*v, 300 + x, 250 + y), b->PixelRGB(x, y)) << x << "," << y;
    v->SetCenter(false);
    EXPECT_EQ(v->ImageLeft(), 0);
    v->SetImageAlignHorz(iaFar);
    EXPECT_EQ(v->ImageLeft(), 600);
}

TEST(RastrumView, LargeImageGetsScaledBarsAndScrolls)
{
    auto v = ShownView(402, 302);
    LoadPattern(*v, 100000, 50);
    v->SetZoom(100);
    QScrollBar* h = v->horizontalScrollBar();
    ASSERT_TRUE(h->isVisible());
    EXPECT_EQ(h->maximum() + h->pageStep(), 65535);
    const int32_t max = v->MaxScrollX();
    EXPECT_GT(max, 90000);
    int changes = 0;
    v->OnViewChange = [&](TRastrumView*, int32_t) { ++changes; };
    h->triggerAction(QAbstractSlider::SliderToMaximum);
    EXPECT_EQ(v->ScrollX(), max);
    EXPECT_LE(h->value(), 65535);
    EXPECT_EQ(changes, 1);
    // Past the end: nothing moves, no event.
    h->triggerAction(QAbstractSlider::SliderSingleStepAdd);
    EXPECT_EQ(v->ScrollX(), max);
    EXPECT_EQ(changes, 1);
    h->triggerAction(QAbstractSlider::SliderToMinimum);
    EXPECT_EQ(v->ScrollX(), 0);
    h->triggerAction(QAbstractSlider::SliderSingleStepAdd);
    EXPECT_EQ(v->ScrollX(), 1);
    h->triggerAction(QAbstractSlider::SliderPageStepAdd);
    EXPECT_EQ(v->ScrollX(), 1 + v->viewport()->width());
}

TEST(RastrumView, ZeroOrNegativeZoomIsIgnored)
{
    auto v = ShownView(300, 300);
    LoadPattern(*v, 50, 50);
    int changes = 0;
    v->OnViewChange = [&](TRastrumView*, int32_t) { ++changes; };
    v->SetZoom(0);
    v->SetZoom(-5);
    v->SetZoom(100);  // unchanged
    EXPECT_EQ(v->Zoom(), 100.0);
    EXPECT_EQ(changes, 0);
    v->SetZoom(200);
    EXPECT_EQ(v->Zoom(), 200.0);
    EXPECT_GE(changes, 1);
}

TEST(RastrumView, GrabShowsTheImage)
{
    auto v = ShownView(322, 242);
    LoadPattern(*v, 64, 48);
    v->SetZoom(300);
    const QImage shot = v->grab().toImage();
    ASSERT_FALSE(shot.isNull());
    shot.save(QString(RASTRUM_BUILD_DIR) + "/view_grab_300.png");
    // At 300 % each source pixel is a 3 x 3 block.
    const QRgb a = shot.pixel(1 + v->ImageLeft() + 30, 1 + v->ImageTop() + 30);
    const QRgb b = shot.pixel(1 + v->ImageLeft() + 32, 1 + v->ImageTop() + 32);
    EXPECT_EQ(a, b);
}

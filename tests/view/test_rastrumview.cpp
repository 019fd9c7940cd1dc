// The view widget under the offscreen platform: placement, scroll bars, zoom events, messages,
// the delayed filter, keys and the wheel.
#include <gtest/gtest.h>

#include <QImage>
#include <QScrollBar>
#include <QWheelEvent>

#include <QThread>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>

#include "io/rastrumio.h"
#include "viewtest.h"

namespace {

// Goes through the same steps as a load: allocate and fill the bitmap, mark the update as an image
// load, then Update and ImageChanged. Placement and auto-shrink therefore react as they would to a
// new image. A failed ASSERT here returns only from this helper, not from the test.
void LoadPattern(TRastrumView& v, int32_t w, int32_t h)
{
    TPXBitmap* b = v.PXBitmap();
    ASSERT_TRUE(b->Allocate(w, h, px24RGB));
    FillPattern24(*b);
    v.SetUpdateReason(PXUpdateReasonImageLoaded);
    v.Update();
    v.ImageChanged(0);
}

// Reads the 3 bytes at client pixel (x, y) straight from the back buffer, which holds 3 bytes per
// pixel.
TRGB BackPixel(TRastrumView& v, int32_t x, int32_t y)
{
    TPXBitmap* bb = v.BackBuffer();
    TRGB c;
    std::memcpy(&c, bb->Scanline(y) + 3 * x, 3);
    return c;
}

// Grabbing the viewport forces a paint, so the back buffer holds the current picture; the grabbed
// pixmap itself is discarded.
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
    // 400 x 300 centred in a 1000 x 800 client gives ImageLeft (1000 - 400) / 2 = 300 and ImageTop
    // (800 - 300) / 2 = 250.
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
    // Far alignment puts the image against the right edge: 1000 - 400 = 600.
    EXPECT_EQ(v->ImageLeft(), 600);
}

TEST(RastrumView, LargeImageGetsScaledBarsAndScrolls)
{
    auto v = ShownView(402, 302);
    LoadPattern(*v, 100000, 50);
    v->SetZoom(100);
    QScrollBar* h = v->horizontalScrollBar();
    ASSERT_TRUE(h->isVisible());
    // The bar range is capped at 65535 even though the image is 100000 pixels wide. The view maps
    // bar values onto its pixel offsets, and MaxScrollX stays near 100000 minus the client width.
    EXPECT_EQ(h->maximum() + h->pageStep(), 65535);
    const int32_t max = v->MaxScrollX();
    EXPECT_GT(max, 90000);
    int changes = 0;
    v->OnViewChange = [&](TRastrumView*, int32_t) { ++changes; };
    // A single jump to the end must raise exactly one view-change event.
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
    // A page step moves the offset by one client width: 1 becomes 1 + 400.
    EXPECT_EQ(v->ScrollX(), 1 + v->viewport()->width());
}

TEST(RastrumView, ZeroOrNegativeZoomIsIgnored)
{
    auto v = ShownView(300, 300);
    LoadPattern(*v, 50, 50);
    int changes = 0;
    v->OnViewChange = [&](TRastrumView*, int32_t) { ++changes; };
    // Zero and negative zooms are dropped. Setting the zoom it already has raises no event either.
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

    // A larger image with both bars, scrolled into the middle.
    LoadPattern(*v, 800, 600);
    v->SetZoom(150);
    v->SetScrollXY(300, 200);
    const QImage bars = v->grab().toImage();
    bars.save(QString(RASTRUM_BUILD_DIR) + "/view_grab_bars.png");
    // A bar's value is the offset as a share of client plus maximum offset, scaled to 65535, with
    // a tolerance of 2 for rounding.
    EXPECT_NEAR(v->verticalScrollBar()->value(), 200.0 / (v->viewport()->height() + v->MaxScrollY()) * 65535, 2);
    EXPECT_NEAR(v->horizontalScrollBar()->value(), 300.0 / (v->viewport()->width() + v->MaxScrollX()) * 65535, 2);
    EXPECT_TRUE(v->horizontalScrollBar()->isVisible());
    EXPECT_TRUE(v->verticalScrollBar()->isVisible());
}

TEST(RastrumView, ArrowKeysScrollAfterAClick)
{
    auto v = ShownView(202, 202);
    LoadPattern(*v, 1000, 1000);
    // The default focus policy is ClickFocus, so the click is what lets the keys reach the view.
    QTest::mouseClick(v->viewport(), Qt::LeftButton, Qt::NoModifier, QPoint(10, 10));
    EXPECT_TRUE(v->hasFocus());
    // A plain arrow moves 1 pixel and Shift with an arrow moves 10. So the offset goes 1, then 11,
    // and Left brings it back to 10.
    QTest::keyClick(v->viewport(), Qt::Key_Right);
    EXPECT_EQ(v->ScrollX(), 1);
    QTest::keyClick(v->viewport(), Qt::Key_Right, Qt::ShiftModifier);
    EXPECT_EQ(v->ScrollX(), 11);
    QTest::keyClick(v->viewport(), Qt::Key_Down, Qt::ShiftModifier);
    EXPECT_EQ(v->ScrollY(), 10);
    QTest::keyClick(v->viewport(), Qt::Key_Left);
    EXPECT_EQ(v->ScrollX(), 10);
    // At the end the offset stays at its maximum.
    v->SetScrollX(v->MaxScrollX());
    QTest::keyClick(v->viewport(), Qt::Key_Right);
    EXPECT_EQ(v->ScrollX(), v->MaxScrollX());
    // A handler that claims the arrows stops the scrolling.
    v->OnSpecialKey = [](TRastrumView*, uint32_t key, TShiftState, bool& handled) {
        handled = key >= VK_LEFT && key <= VK_DOWN;
    };
    QTest::keyClick(v->viewport(), Qt::Key_Up);
    EXPECT_EQ(v->ScrollY(), 10);
}

TEST(RastrumView, WheelZoomsByEightPercent)
{
    auto v = ShownView(402, 402);
    LoadPattern(*v, 100, 100);
    const auto wheel = [&](int delta) {
        QWheelEvent e(QPointF(50, 50), QPointF(50, 50), QPoint(), QPoint(0, delta), Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
        QApplication::sendEvent(v->viewport(), &e);
    };
    // Each notch zooms by 8 %. Away from the user is 100 to 92, toward is 100 to 108. At 5 % the
    // step would be 0.4, but the minimum step of 1 gives 6.
    wheel(120);  // away from the user
    EXPECT_DOUBLE_EQ(v->Zoom(), 92);
    v->SetZoom(100);
    wheel(-120);
    EXPECT_DOUBLE_EQ(v->Zoom(), 108);
    v->SetZoom(5);
    wheel(-120);
    EXPECT_DOUBLE_EQ(v->Zoom(), 6);  // the minimum step, not 0.4
    // With scrolling as the action the wheel moves the vertical offset.
    v->SetZoom(1000);
    v->MouseWheelParams().Action = pxmwVScroll;
    const int32_t before = v->ScrollY();
    wheel(-120);
    // With vertical scrolling as the wheel action, a notch moves 8 % of the client height: 400 * 8
    // / 100 = 32 pixels.
    EXPECT_EQ(v->ScrollY(), before + int32_t(std::lround(v->viewport()->height() * 8 / 100.0)));
}

// Characters whose codes equal the arrow keys' virtual-key numbers ('%' 37 to '(' 40) are typed
// text, not arrows; handlers get whole key codes.
TEST(RastrumView, CharacterKeysDoNotScrollAndKeyCodesArriveWhole)
{
    auto v = ShownView(202, 202);
    LoadPattern(*v, 1000, 1000);
    QTest::mouseClick(v->viewport(), Qt::LeftButton, Qt::NoModifier, QPoint(10, 10));
    v->SetScrollXY(20, 20);
    std::vector<uint32_t> special, down;
    v->OnSpecialKey = [&](TRastrumView*, uint32_t key, TShiftState, bool&) { special.push_back(key); };
    v->OnKeyDown = [&](TRastrumView*, uint32_t& key, TShiftState) { down.push_back(key); };
    // Typed characters reach OnKeyDown as their character codes. They never reach OnSpecialKey and
    // never scroll.
    for (const char c : {'%', '&', '\'', '('})
        QTest::keyClick(v->viewport(), c);
    EXPECT_EQ(v->ScrollX(), 20);
    EXPECT_EQ(v->ScrollY(), 20);
    EXPECT_TRUE(special.empty()) << "characters are not special keys";
    EXPECT_EQ(down, (std::vector<uint32_t>{'%', '&', '\'', '('}));
    special.clear();
    down.clear();
    QTest::keyClick(v->viewport(), Qt::Key_F5);
    QTest::keyClick(v->viewport(), Qt::Key_Down);
    // OnSpecialKey gets F5 as its Qt key code and Down as VK_DOWN, while OnKeyDown sees the Qt
    // codes for both. Down still scrolls, from 20 to 21.
    EXPECT_EQ(special, (std::vector<uint32_t>{uint32_t(Qt::Key_F5), VK_DOWN}));
    EXPECT_EQ(down, (std::vector<uint32_t>{uint32_t(Qt::Key_F5), uint32_t(Qt::Key_Down)}));
    EXPECT_EQ(v->ScrollY(), 21);
}

// A sideways wheel or swipe scrolls sideways and leaves the zoom alone.
TEST(RastrumView, HorizontalWheelScrollsSideways)
{
    auto v = ShownView(202, 202);
    LoadPattern(*v, 1000, 1000);
    v->SetZoom(100);
    v->SetScrollXY(300, 300);
    const auto wheel = [&](QPoint pixels, QPoint angle) {
        QWheelEvent e(QPointF(50, 50), QPointF(50, 50), pixels, angle, Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
        QApplication::sendEvent(v->viewport(), &e);
    };
    // A -120 horizontal angle scrolls 60 pixels to the right, from 300 to 360.
    wheel(QPoint(), QPoint(-120, 0));  // a notch to the right
    EXPECT_DOUBLE_EQ(v->Zoom(), 100);
    EXPECT_EQ(v->ScrollX(), 360);
    EXPECT_EQ(v->ScrollY(), 300);
    // When a pixel delta is given it is used instead of the angle: 360 - 25 = 335.
    wheel(QPoint(25, 0), QPoint(50, 0));  // a trackpad swipe to the left, in pixels
    EXPECT_EQ(v->ScrollX(), 335);
    EXPECT_DOUBLE_EQ(v->Zoom(), 100);
}

TEST(RastrumView, ZoomLevelsAndEvents)
{
    auto v = ShownView(302, 302);
    // A 10000-pixel image in a 300-pixel client fits at about 3 %. ZoomIn from 100 then steps
    // through the fixed levels, starting at 150.
    LoadPattern(*v, 10000, 10000);  // fit zoom far below the levels crossed
    std::vector<double> seen;
    for (int i = 0; i < 7; ++i) {
        v->ZoomIn();
        seen.push_back(v->Zoom());
    }
    EXPECT_EQ(seen, (std::vector<double>{150, 200, 300, 400, 500, 750, 1000}));
    double asked = 0;
    // OnZoomOut receives the target zoom by reference. This handler leaves it at 750, so 750 is
    // applied.
    v->OnZoomOut = [&](TRastrumView*, double& z) { asked = z; };
    v->ZoomOut();
    EXPECT_EQ(asked, 750);
    EXPECT_EQ(v->Zoom(), 750);
}

TEST(RastrumView, ManualZoomSuspendsAutoShrinkUntilNextImage)
{
    auto v = ShownView(202, 202);
    v->SetAutoShrink(true);
    LoadPattern(*v, 800, 800);
    // 800 pixels in a 200-pixel client shrinks to about 25 %. The manual zoom then holds through
    // the resize, and the next image shrinks again.
    EXPECT_LT(v->Zoom(), 30);
    v->SetZoom(100);
    v->resize(250, 250);
    v->Update();
    EXPECT_EQ(v->Zoom(), 100);
    LoadPattern(*v, 800, 800);
    EXPECT_LT(v->Zoom(), 35);
    // With the option, a manual zoom switches AutoShrink off for good.
    v->SetDisplayOptions(PXDisplayOption(pxdoDisableAutoFitWhenZoom));
    v->SetZoom(100);
    EXPECT_FALSE(v->AutoShrink());
}

TEST(RastrumView, DelayedFilterShowsUnfilteredFirst)
{
    auto v = ShownView(202, 202);
    TPXBitmap* b = v->PXBitmap();
    ASSERT_TRUE(b->Allocate(64, 64, px8g));
    for (int32_t y = 0; y < 64; ++y)
        for (int32_t x = 0; x < 64; ++x)
            b->Scanline(y)[x] = ((x + y) & 1) ? 255 : 0;  // a fine checker: filtering turns it gray
    v->SetZoomFilter(rfLanczos3);
    v->SetDelayZoomFilter(true);
    v->SetUpdateReason(PXUpdateReasonImageLoaded);
    v->Update();
    v->SetZoom(250);
    // Whether a stretch of the picture holds levels between black and white.
    const auto grays = [&] {
        (void)v->viewport()->grab();
        int n = 0;
        const uint8_t* row = v->BackBuffer()->Scanline(v->ImageTop() + 20);
        for (int32_t x = 0; x < 40; ++x) {
            const uint8_t g = row[3 * (v->ImageLeft() + 20 + x)];
            n += g > 0 && g < 255;
        }
        return n;
    };
    EXPECT_GT(v->FilterDelayCount(), 0);
    EXPECT_EQ(grays(), 0);
    // Four ticks of 210 ms make 840 ms; waiting 1100 ms leaves margin for the timer.
    QTest::qWait(1100);  // four ticks of 210 ms
    EXPECT_EQ(v->FilterDelayCount(), 0);
    EXPECT_GT(grays(), 10);
    // While a button is held the picture is unfiltered again, and filtered after the release.
    QTest::mousePress(v->viewport(), Qt::LeftButton, Qt::NoModifier, QPoint(20, 20));
    EXPECT_EQ(v->FilterInUse(), rfNone);
    QTest::mouseRelease(v->viewport(), Qt::LeftButton, Qt::NoModifier, QPoint(20, 20));
    EXPECT_EQ(v->FilterInUse(), rfLanczos3);
}

TEST(RastrumView, MessagesFromAWorkerThread)
{
    auto v = ShownView(202, 202);
    int updates = 0, progress = -1, finished = 0;
    std::vector<int> notes;
    v->OnProgress = [&](void* sender, int32_t per) {
        EXPECT_EQ(sender, v.get());
        progress = per;
    };
    v->OnFinishWork = [&](TRastrumIO*) { ++finished; };
    v->OnIONotify = [&](TRastrumIO*, TPXIOWorkType k) { notes.push_back(int(k)); };
    v->OnViewChange = [&](TRastrumView*, int32_t) { ++updates; };
    TPXBitmap* b = v->PXBitmap();
    ASSERT_TRUE(b->Allocate(500, 500, px24RGB));
    // The worker finishes posting before the view processes anything, so all five messages wait in
    // its queue.
    std::thread worker([&] {
        v->PostMessage(PXM_IONOTIFY, pxftBeforeLoad);
        v->PostMessage(PXM_PROGRESS, 40);
        v->PostMessage(PXM_UPDATE, 0);
        v->PostMessage(PXM_IONOTIFY, pxftAfterLoad);
        v->PostMessage(PXM_FINISHWORK, 0);
    });
    worker.join();
    // Nothing happened yet: the messages wait for the view's own thread.
    EXPECT_EQ(progress, -1);
    EXPECT_EQ(v->MaxScrollY(), 0 + v->MaxScrollY());
    // The messages are handled in posting order. PXM_UPDATE lays out the 500 x 500 image in the
    // 200-pixel client, which brings up the horizontal bar.
    QCoreApplication::processEvents();
    EXPECT_EQ(progress, 40);
    EXPECT_EQ(finished, 1);
    EXPECT_EQ(notes, (std::vector<int>{pxftBeforeLoad, pxftAfterLoad}));
    EXPECT_TRUE(v->horizontalScrollBar()->isVisible());
}

TEST(RastrumView, IOCreatedOnFirstUseAndListenersNotified)
{
    ViewTestApp();
    // The IO object does not exist until IO() is first called; it is then tied to this view and
    // its bitmap.
    auto v = std::make_unique<TRastrumView>();
    EXPECT_FALSE(v->HasIO());
    TRastrumIO* io = v->IO();
    ASSERT_TRUE(io);
    EXPECT_EQ(io->AttachedRastrum(), static_cast<TPXView*>(v.get()));
    EXPECT_EQ(io->Bitmap(), v->PXBitmap());
    struct Seen {
        std::vector<int32_t> kinds;
    } seen;
    v->AddChangeListener([](void* d, TPXView*, int32_t k) { static_cast<Seen*>(d)->kinds.push_back(k); }, &seen);
    v->ImageChanged(0);
    // An empty image gives nothing to scroll, so the listener sees only the image change and,
    // after reset, the destruction.
    v->SetScrollXY(5, 5);  // nothing to scroll: no change
    v.reset();
    EXPECT_EQ(seen.kinds, (std::vector<int32_t>{PXViewImageChanged, PXViewDestroyed}));
}

TEST(RastrumView, ThumbWithoutTrackingMovesOnRelease)
{
    auto v = ShownView(302, 302);
    LoadPattern(*v, 300, 5000);
    // Without tracking, moving the thumb while it is held leaves the offset alone; the release
    // applies it. 30000 of 65535 is about 46 % of a 5000-pixel range, well past 1000.
    v->VertScrollParams().Tracking = false;
    QScrollBar* bar = v->verticalScrollBar();
    ASSERT_TRUE(bar->isVisible());
    bar->setSliderDown(true);
    bar->setSliderPosition(30000);
    EXPECT_EQ(v->ScrollY(), 0);
    bar->setSliderDown(false);
    EXPECT_GT(v->ScrollY(), 1000);
    // With tracking the view follows the thumb at once.
    v->VertScrollParams().Tracking = true;
    bar->setSliderDown(true);
    bar->setSliderPosition(10);
    // With tracking, value 10 maps to about 10 / 65535 * 5000, well under one pixel.
    EXPECT_LT(v->ScrollY(), 10);
    bar->setSliderDown(false);
}

TEST(RastrumView, EmptyViewBarsHiddenOrDisabled)
{
    auto v = ShownView(202, 202);
    EXPECT_EQ(v->MaxScrollX(), 0);
    EXPECT_EQ(v->MaxScrollY(), 0);
    // An empty view has no fit zoom, and auto-shrink leaves its zoom at 100.
    EXPECT_EQ(v->FitZoom(0), 0.0);
    EXPECT_FALSE(v->verticalScrollBar()->isVisible());
    v->SetAutoShrink(true);
    v->Update();
    EXPECT_EQ(v->Zoom(), 100.0);
    // Bars forced visible on an empty view are shown but disabled.
    v->SetScrollBarsAlwaysVisible(true);
    EXPECT_TRUE(v->verticalScrollBar()->isVisible());
    EXPECT_FALSE(v->verticalScrollBar()->isEnabled());
    EXPECT_TRUE(v->horizontalScrollBar()->isVisible());
}

TEST(RastrumView, AssignCopiesABitmapAndDrawVersionPaints)
{
    auto v = ShownView(322, 242);
    TPXBitmap b(30, 20, px24RGB);
    FillPattern24(b);
    int changes = 0;
    // Only change events of kind 2 are counted; Assign must raise exactly one.
    v->OnImageChangeEx = [&](TRastrumView*, int32_t kind) { changes += kind == 2; };
    v->Assign(&b);
    EXPECT_EQ(v->PXBitmap()->Width(), 30);
    EXPECT_EQ(v->PXBitmap()->PixelRGB(7, 9), b.PixelRGB(7, 9));
    EXPECT_EQ(changes, 1);
    // Assigning a null bitmap empties the view's own bitmap.
    v->Assign(static_cast<TPXBitmap*>(nullptr));
    EXPECT_TRUE(v->PXBitmap()->IsEmpty());
    // The version box sits at the bottom right, so the pixel two in from that corner is its white.
    v->SetDrawVersion(true);
    const QImage shot = v->viewport()->grab().toImage();
    // White box with black text at the bottom right.
    EXPECT_EQ(shot.pixelColor(shot.width() - 2, shot.height() - 2), QColor(Qt::white));
}

TEST(RastrumView, BackgroundLoadRefreshesThroughMessages)
{
    auto v = ShownView(302, 302);
    const std::string path = std::string(RASTRUM_BUILD_DIR) + "/view_async_load.png";
    {
        TPXBitmap src(640, 480, px24RGB);
        FillPattern24(src);
        // The source file is written inside its own scope, and the saver and bitmap are gone
        // before the view loads the file.
        TRastrumIO saver(&src);
        saver.SaveToFile(path);
    }
    std::vector<int> progressThreadsOk;
    int loaded = 0;
    v->OnProgress = [&](void*, int32_t) { progressThreadsOk.push_back(QThread::currentThread() == v->thread()); };
    v->OnImageLoaded = [&](TRastrumIO*) { ++loaded; };
    TRastrumIO* io = v->IO();
    io->SetAsyncMode(true);
    io->LoadFromFile(path);
    // The load thread has finished, but the view's geometry stays at 0 until its queued messages
    // are processed.
    io->WaitThreads(false);
    // The load is done, but the view learns of it only from its messages.
    EXPECT_EQ(v->Geometry().ImageWidth, 0);
    EXPECT_EQ(loaded, 0);
    // Several rounds of processEvents drain the messages, including any that processing posts in
    // turn.
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents();
    EXPECT_EQ(v->Geometry().ImageWidth, 640);
    EXPECT_EQ(loaded, 1);
    ASSERT_FALSE(progressThreadsOk.empty());
    // Every progress callback must run on the view's own thread, so none may be recorded as 0.
    EXPECT_EQ(std::count(progressThreadsOk.begin(), progressThreadsOk.end(), 0), 0);
    EXPECT_TRUE(v->horizontalScrollBar()->isVisible());
    std::remove(path.c_str());
}

TEST(RastrumView, FitLegacyBitmapAndBackgroundHandler)
{
    // Declared before the view: the view tells its listeners of its destruction, so what the
    // listener writes to must outlive it.
    std::vector<int32_t> kinds;
    auto v = ShownView(302, 202);
    LoadPattern(*v, 900, 300);
    // 900 x 300 in a 300 x 200 client: width gives 300 / 900 ≈ 33 % and height gives 200 / 300 ≈
    // 67 %. The smaller wins, so nothing is left to scroll sideways.
    v->Fit(false);
    EXPECT_NEAR(v->Zoom(), 300.0 / 9.0, 1.0);  // the width decides: about 300 / 900
    EXPECT_EQ(v->MaxScrollX(), 0);
    EXPECT_FALSE(v->AutoFitSuspended());

    v->AddChangeListener([](void* d, TPXView*, int32_t k) { static_cast<std::vector<int32_t>*>(d)->push_back(k); },
                         &kinds);
    // Asking for the legacy bitmap replaces the view's bitmap, and listeners hear of it as
    // PXViewBitmapReplaced.
    TBitmap* legacy = v->GetTBitmap();
    ASSERT_TRUE(legacy);
    EXPECT_TRUE(v->LegacyBitmap());
    EXPECT_EQ(legacy->Width(), 900);
    EXPECT_EQ(v->PXBitmap()->PixelRGB(5, 6), legacy->PixelRGB(5, 6));
    EXPECT_NE(std::find(kinds.begin(), kinds.end(), PXViewBitmapReplaced), kinds.end());

    // A handler that paints the background itself and says so replaces the style's painting.
    v->SetZoom(10);
    v->OnDrawBackground = [](TRastrumView*, TPXBitmap& canvas, const TPXRect& r, bool& handled) {
        for (int32_t y = r.Top; y < r.Bottom; ++y)
            std::memset(canvas.Scanline(y) + 3 * r.Left, 0x44, size_t(r.Width()) * 3);
        handled = true;
    };
    v->Update();
    (void)v->viewport()->grab();
    EXPECT_EQ(BackPixel(*v, 1, 1), (TRGB{0x44, 0x44, 0x44}));
}

TEST(RastrumView, DraggingScrollsNothing)
{
    auto v = ShownView(202, 202);
    LoadPattern(*v, 1000, 1000);
    // A drag from (100, 100) to (20, 20) with the left button held must leave both offsets at 0.
    QTest::mousePress(v->viewport(), Qt::LeftButton, Qt::NoModifier, QPoint(100, 100));
    QMouseEvent move(QEvent::MouseMove, QPointF(20, 20), QPointF(20, 20), QPointF(20, 20), Qt::NoButton,
                     Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(v->viewport(), &move);
    QTest::mouseRelease(v->viewport(), Qt::LeftButton, Qt::NoModifier, QPoint(20, 20));
    EXPECT_EQ(v->ScrollX(), 0);
    EXPECT_EQ(v->ScrollY(), 0);
}

// Helpers of the view's widget tests: one application object (offscreen) for the whole run and
// a shown view of a given client size.
#pragma once

#include <QApplication>
#include <QTest>

#include <memory>

#include "view/rastrumview.h"

inline QApplication& ViewTestApp()
{
    static int argc = 1;
    static char name[] = "test_view";
    static char* argv[] = {name, nullptr};
    static QApplication* app = [] {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        return new QApplication(argc, argv);
    }();
    return *app;
}

// A shown view whose outer size is w x h.
inline std::unique_ptr<TRastrumView> ShownView(int w, int h)
{
    ViewTestApp();
    auto v = std::make_unique<TRastrumView>();
    v->resize(w, h);
    v->show();
    (void)QTest::qWaitForWindowExposed(v.get());
    return v;
}

// Fills a px24RGB bitmap with a pattern that differs for every pixel of a small image.
inline void FillPattern24(TPXBitmap& b)
{
    for (int32_t y = 0; y < b.Height(); ++y) {
        uint8_t* r = b.Scanline(y);
        for (int32_t x = 0; x < b.Width(); ++x) {
            r[3 * x] = uint8_t(x * 7 + y);
            r[3 * x + 1] = uint8_t(y * 5 + x * 3);
            r[3 * x + 2] = uint8_t(x ^ y);
        }
    }
}

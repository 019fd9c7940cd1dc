// The RAW properties and Convert Pixel Format dialogs: contents, defaults, layout at the running
// font, modal results from the keyboard and the buttons, tab order, values kept between uses.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>

#include "app/uconvert.h"
#include "app/uraw.h"
#include "app/urawlayout.h"
#include "io/pxioparams.h"
#include "app/urawbench.h"
#include "apptest.h"

namespace {

// Captions of the RAW dialog's pixel format group, in item order; index 5, the 24-bit RGB item, is
// the default checked below, and the Convert test copies this list and changes only item 4.
const QStringList kRawItems = {
    "1 BPP (Gray scale, 1 bit per pixel)",
    "8 BPP (Gray scale, 8 bits per pixel)",
    "16 BPP (Gray scale, 16 bit per pixel)",
    "32 BPP (Gray scale, 32 bit floating point)",
    "8 BPP (Color Palette, 8 bits per pixel - Palette not saved or loaded)",
    "24 BPP (Color RGB, 24 bits per pixel)",
    "32 BPP (Color CMYK, 32 bits per pixel)",
    "48 BPP (Color RGB, 48 bits per pixel)",
};

TEST(RawDialog, ControlsCaptionsAndDefaults)
{
    TestApp();
    TfRAW f;
    EXPECT_EQ(f.windowTitle(), "RAW properties");
    // Each row pairs a control with the text it must show at construction, covering edits, labels,
    // buttons and group boxes in one table.
    struct {
        QWidget* w;
        const char* text;
    } const texts[] = {
        {f.GroupBox1, " Size "},       {f.Label1, "Image Width"},   {f.ImageWidth, "1024"},
        {f.Label2, "Image Height"},    {f.ImageHeight, "768"},      {f.GroupBox2, " Header "},
        {f.Label3, "File Header Size"}, {f.HeaderSize, "0"},        {f.Label4, "bytes"},
        {f.GroupBox6, " Row Align "},  {f.Label5, "Row Align"},     {f.RowAlign, "8"},
        {f.Label6, "bits"},            {f.Button1, "OK"},           {f.Button2, "Cancel"},
        {f.PixelFormat, " Pixel Format "}, {f.ColorOrder, " Color Order "},
        {f.ColorPlanes, " Color Planes "}, {f.DataFormat, " Data Format "},
    };
    // The text is read by the control's type; a control of none of these types leaves shown empty,
    // so its row fails and the object name in the message says which control it was.
    for (const auto& t : texts) {
        QString shown;
        if (auto* e = qobject_cast<QLineEdit*>(t.w))
            shown = e->text();
        else if (auto* l = qobject_cast<QLabel*>(t.w))
            shown = l->text();
        else if (auto* b = qobject_cast<QPushButton*>(t.w))
            shown = b->text();
        else if (auto* g = qobject_cast<QGroupBox*>(t.w))
            shown = g->title();
        EXPECT_EQ(shown, QString::fromUtf8(t.text)) << qPrintable(t.w->objectName());
    }
    // The four radio groups are checked for their item captions in order, since the tests below
    // pick items by index.
    EXPECT_EQ(f.PixelFormat->Items(), kRawItems);
    EXPECT_EQ(f.ColorOrder->Items(), QStringList({"R G B", "B G R"}));
    EXPECT_EQ(f.ColorPlanes->Items(), QStringList({"Interleaved (RGB RGB ... or BGR BGR ...)",
                                                   "Planar (RRRR GGGG BBBB ... or BBBB GGGG RRRR ...)"}));
    EXPECT_EQ(f.DataFormat->Items(), QStringList({"Binary", "Text Decimal", "Text Hex"}));
    // Defaults as numbers: pixel format 5 is 24-bit RGB, colour order 1 is "B G R", planes 0 is
    // interleaved, data 0 is binary.
    EXPECT_EQ(f.PixelFormat->ItemIndex(), 5);
    EXPECT_EQ(f.ColorOrder->ItemIndex(), 1);
    EXPECT_EQ(f.ColorPlanes->ItemIndex(), 0);
    EXPECT_EQ(f.DataFormat->ItemIndex(), 0);
    // Three columns put the three data formats in one row, which the layout test checks by
    // position.
    EXPECT_EQ(f.DataFormat->Columns(), 3);
    EXPECT_TRUE(f.Button1->isDefault());
    EXPECT_FALSE(f.Button2->isDefault());
}

TEST(ConvertDialog, ControlsCaptionsAndDefaults)
{
    TestApp();
    TfConvert f;
    EXPECT_EQ(f.windowTitle(), "Convert Pixel Format");
    // The Convert list equals the RAW list except for the palette caption, which drops the note
    // about the palette not being saved.
    QStringList items = kRawItems;
    items[4] = "8 BPP (Color Palette, 8 bits per pixel)";
    EXPECT_EQ(f.SourcePixelFormat->Items(), items);
    EXPECT_EQ(f.DestPixelFormat->Items(), items);
    EXPECT_EQ(f.SourcePixelFormat->title(), " Pixel Format ");
    EXPECT_EQ(f.DestPixelFormat->title(), " Destination Pixel Format ");
    // The source group only shows the image's current format; being disabled, it takes no Tab
    // stop, as the radio group test relies on.
    EXPECT_FALSE(f.SourcePixelFormat->isEnabled());
    EXPECT_TRUE(f.DestPixelFormat->isEnabled());
    EXPECT_EQ(f.SourcePixelFormat->ItemIndex(), 4);
    EXPECT_EQ(f.DestPixelFormat->ItemIndex(), 4);
    EXPECT_EQ(f.Button1->text(), "OK");
    EXPECT_EQ(f.Button2->text(), "Cancel");
    EXPECT_TRUE(f.Button1->isDefault());
}

// Every control sits at its design place scaled for the font, inside its parent, clear of its
// siblings, and wide enough for its text.
void ExpectCleanLayout(TPXForm& form)
{
    // Showing and running the loop once lets pending show and layout events settle before any
    // geometry is read.
    form.show();
    QApplication::processEvents();
    const TPXFormScale& s = form.Scale();
    // The scale never shrinks a form, and the horizontal factor can only be at least the vertical
    // one, because widening acts across only.
    EXPECT_GE(s.FactorX(), s.FactorY());
    EXPECT_GE(s.FactorY(), 1.0);
    const QList<QWidget*> all = form.findChildren<QWidget*>();
    for (QWidget* w : all) {
        // Hidden controls and separate top-level windows are skipped, since a window's geometry is
        // not measured inside its parent.
        if (!w->isVisibleTo(&form) || w->isWindow())
            continue;
        const QRect r = w->geometry();
        // Geometry is relative to the parent, so the parent's own rectangle from the origin is the
        // space the control must fit in.
        EXPECT_TRUE(QRect(QPoint(0, 0), w->parentWidget()->size()).contains(r))
            << qPrintable(w->objectName() + "/" + w->metaObject()->className());
        // Labels and buttons must be as wide as their size hint at the running font, or their text
        // would be cut.
        if (qobject_cast<QLabel*>(w) || qobject_cast<QAbstractButton*>(w)) {
            EXPECT_GE(r.width(), w->sizeHint().width()) << qPrintable(w->objectName());
        }
        if (qobject_cast<QRadioButton*>(w)) {
            EXPECT_GE(r.height(), w->sizeHint().height()) << qPrintable(w->objectName());
        }
        // Only visible siblings sharing a parent are compared, because geometries of controls in
        // different parents are in different coordinates.
        for (QWidget* other : all) {
            if (other != w && other->parentWidget() == w->parentWidget() && other->isVisibleTo(&form)) {
                EXPECT_FALSE(r.intersects(other->geometry()))
                    << qPrintable(w->objectName() + " overlaps " + other->objectName() + " / " +
                                  other->metaObject()->className());
            }
        }
    }
    // Hiding again leaves the form as it was for the caller's later checks.
    form.hide();
}

TEST(RawDialog, LayoutIsScaledForTheFontAndNothingIsClipped)
{
    TestApp();
    TfRAW f;
    ExpectCleanLayout(f);
    const TPXFormScale& s = f.Scale();
    // The documented controls keep their places; the workbench widens the form on the right.
    EXPECT_EQ(f.size().height(), s.Y(645));
    EXPECT_GT(f.size().width(), s.X(395));
    EXPECT_GE(f.Workbench->geometry().left(), s.X(395));
    // Design coordinates go through the scale, so these hold at any font size.
    EXPECT_EQ(f.PixelFormat->geometry(), s.Rect(8, 142, 377, 185));
    EXPECT_EQ(f.ImageHeight->geometry(), s.Rect(291, 20, 64, 21));
    EXPECT_EQ(f.Button2->geometry(), s.Rect(309, 608, 75, 25));
    // The three data formats side by side in one row.
    const int y = f.DataFormat->Button(0)->y();
    EXPECT_EQ(f.DataFormat->Button(1)->y(), y);
    EXPECT_EQ(f.DataFormat->Button(2)->y(), y);
    EXPECT_LT(f.DataFormat->Button(0)->x(), f.DataFormat->Button(1)->x());
    EXPECT_LT(f.DataFormat->Button(1)->x(), f.DataFormat->Button(2)->x());
    // The pixel formats in one column, top to bottom.
    for (int i = 1; i < 8; ++i) {
        EXPECT_EQ(f.PixelFormat->Button(i)->x(), f.PixelFormat->Button(0)->x());
        EXPECT_GT(f.PixelFormat->Button(i)->y(), f.PixelFormat->Button(i - 1)->y());
    }
}

TEST(ConvertDialog, LayoutIsScaledForTheFontAndNothingIsClipped)
{
    TestApp();
    TfConvert f;
    ExpectCleanLayout(f);
    const TPXFormScale& s = f.Scale();
    EXPECT_EQ(f.size(), QSize(s.X(484), s.Y(247)));
    EXPECT_EQ(f.DestPixelFormat->geometry(), s.Rect(248, 10, 225, 185));
}

TEST(FormScale, DesignFontIsIdentityAndLargerFontsScaleByTextHeight)
{
    const TPXFormScale same(13, 13, 13);
    EXPECT_EQ(same.Rect(8, 142, 377, 185), QRect(8, 142, 377, 185));
    const TPXFormScale larger(15, 15, 13);  // MulDiv rounding, half away from zero
    EXPECT_EQ(larger.X(8), 9);              // 9.23
    EXPECT_EQ(larger.X(13), 15);
    EXPECT_EQ(larger.Y(395), 456);          // 455.77
    // Edges are scaled, so controls that touch at design size still touch.
    EXPECT_EQ(larger.Rect(0, 0, 75, 25).right() + 1, larger.Rect(75, 0, 75, 25).left());
    // The same 15/13 ratio in larger units, so the vertical check below still gives 456.
    TPXFormScale widened(15 * 64, 15 * 64, 13 * 64);
    // Widening raises only the horizontal factor until 377 design units reach at least 500 pixels;
    // rounding may overshoot by one, hence the 500 to 501 range.
    widened.WidenFor(500, 377);
    EXPECT_GE(widened.X(377), 500);
    EXPECT_LE(widened.X(377), 501);
    EXPECT_EQ(widened.Y(395), 456);  // only across
    widened.WidenFor(10, 377);       // never narrows
    EXPECT_GE(widened.X(377), 500);
}

// How a modal form is closed, and the result it reports.
struct TCloseCase {
    // Used by the instantiation as the test's name suffix.
    const char* name;
    std::function<void(TfRAW&)> close;
    // The value ShowModal must return: mrOk or mrCancel.
    int result;
};

class RawDialogModal : public ::testing::TestWithParam<TCloseCase> {};

TEST_P(RawDialogModal, ReportsItsModalResult)
{
    TestApp();
    TfRAW f;
    // The answer is registered before ShowModal because ShowModal returns only after the form
    // closes; the answer runs from the helper's timer inside the modal loop.
    TModalAnswers answers;
    answers.Add("TfRAW", [&](QWidget*) { GetParam().close(f); });
    EXPECT_EQ(f.ShowModal(), GetParam().result);
    // No answer left pending shows that the form really was shown modally and was answered.
    EXPECT_EQ(answers.Pending(), 0);
    EXPECT_FALSE(f.isVisible());
}

INSTANTIATE_TEST_SUITE_P(
    Closing, RawDialogModal,
    ::testing::Values(
        TCloseCase{"Enter", [](TfRAW& f) { QTest::keyClick(f.focusWidget(), Qt::Key_Return); }, mrOk},
        TCloseCase{"EnterInAnEdit",
                   [](TfRAW& f) {
                       // Keypad Enter inside a line edit must still reach the default OK button.
                       f.RowAlign->setFocus();
                       QTest::keyClick(f.RowAlign, Qt::Key_Enter);
                   },
                   mrOk},
        TCloseCase{"EnterOnCancel",
                   [](TfRAW& f) {
                       // A focused push button takes Return for itself, so Return on Cancel
                       // cancels even though OK is the default.
                       f.Button2->setFocus();
                       QTest::keyClick(f.Button2, Qt::Key_Return);
                   },
                   mrCancel},
        TCloseCase{"Escape", [](TfRAW& f) { QTest::keyClick(f.focusWidget(), Qt::Key_Escape); }, mrCancel},
        TCloseCase{"OkButton", [](TfRAW& f) { QTest::mouseClick(f.Button1, Qt::LeftButton); }, mrOk},
        TCloseCase{"CancelButton", [](TfRAW& f) { QTest::mouseClick(f.Button2, Qt::LeftButton); }, mrCancel},
        TCloseCase{"CloseBox", [](TfRAW& f) { f.close(); }, mrCancel}),
    [](const auto& info) { return std::string(info.param.name); });

// One form is shown twice; the second answer is queued only after the first showing ends, and it
// fires on the new Show event, because the helper answers only windows it has seen shown since.
TEST(ConvertDialog, EnterGivesOkAndEscapeCancel)
{
    TestApp();
    TfConvert f;
    TModalAnswers answers;
    answers.Add("TfConvert", [&](QWidget*) { QTest::keyClick(f.focusWidget(), Qt::Key_Return); });
    EXPECT_EQ(f.ShowModal(), mrOk);
    answers.Add("TfConvert", [&](QWidget*) { QTest::keyClick(f.focusWidget(), Qt::Key_Escape); });
    EXPECT_EQ(f.ShowModal(), mrCancel);
}

TEST(RawDialog, TabOrderFollowsTheGroupsThenButtonsThenRadioGroups)
{
    TestApp();
    TfRAW f;
    TModalAnswers answers;
    std::vector<QWidget*> visited;
    answers.Add("TfRAW", [&](QWidget* w) {
        // Keys go to the focus widget, which is settled only once the window is active.
        ASSERT_TRUE(WaitForActive(w));
        // The focus is recorded before each Tab, so the first entry is where focus starts.
        for (int i = 0; i < 10; ++i) {
            visited.push_back(QApplication::focusWidget());
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        }
        f.CloseModal(mrCancel);
    });
    f.ShowModal();
    // At least seven stops are needed before the indexed checks that follow.
    ASSERT_GE(visited.size(), 7u);
    EXPECT_EQ(visited[0], f.ImageWidth);
    EXPECT_EQ(visited[1], f.ImageHeight);
    EXPECT_EQ(visited[2], f.HeaderSize);
    EXPECT_EQ(visited[3], f.RowAlign);
    EXPECT_EQ(visited[4], f.Button1);
    EXPECT_EQ(visited[5], f.Button2);
    // Each radio group is one stop, entered at its checked button.
    ASSERT_EQ(visited.size(), 10u);
    // The stops match the defaults: pixel format 5, colour order 1, planes 0, data format 0.
    EXPECT_EQ(visited[6], f.PixelFormat->Button(5));
    EXPECT_EQ(visited[7], f.ColorOrder->Button(1));
    EXPECT_EQ(visited[8], f.ColorPlanes->Button(0));
    EXPECT_EQ(visited[9], f.DataFormat->Button(0));
}

// The arrow keys check the button they move to, wrapping round and passing over disabled ones;
// the group's Tab stop follows the checked button.
TEST(RadioGroup, ArrowKeysCheckAndTabEntersAtTheCheckedButton)
{
    TestApp();
    TfConvert f;
    TModalAnswers answers;
    std::vector<int> seen;
    answers.Add("TfConvert", [&](QWidget* w) {
        ASSERT_TRUE(WaitForActive(w));
        // Tab, Tab, Up, Enter: from OK over Cancel into the destination group (the disabled
        // source group takes no stop), one item up, and OK.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        // Focus enters the destination group at its checked button, item 4 by default.
        EXPECT_EQ(QApplication::focusWidget(), f.DestPixelFormat->Button(4));
        // Up both moves focus and checks the item above, so the index is read straight after the
        // key.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Up);
        seen.push_back(f.DestPixelFormat->ItemIndex());
        EXPECT_EQ(QApplication::focusWidget(), f.DestPixelFormat->Button(3));
        // Return gives OK even with focus on a radio button.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    });
    EXPECT_EQ(f.ShowModal(), mrOk);
    EXPECT_EQ(seen, std::vector<int>{3});
    EXPECT_EQ(f.DestPixelFormat->ItemIndex(), 3);

    // A standalone two-column group with no parent, for arrow keys in a grid.
    TPXRadioGroup g(" G ", {"a", "b", "c", "d"}, nullptr);
    g.SetColumns(2);
    g.show();
    g.SetItemIndex(3);
    // Only the checked button takes Tab; the rest take focus by click only, so a group is one Tab
    // stop.
    EXPECT_EQ(g.Button(3)->focusPolicy(), Qt::StrongFocus);
    EXPECT_EQ(g.Button(0)->focusPolicy(), Qt::ClickFocus) << "only the checked button takes Tab";
    g.Button(0)->setEnabled(false);
    struct TKey {
        Qt::Key key;
        int expected;
    } const keys[] = {{Qt::Key_Right, 1}, {Qt::Key_Left, 3}, {Qt::Key_Down, 1}, {Qt::Key_Down, 2}, {Qt::Key_Up, 1}};
    for (const TKey& k : keys) {
        // The key is sent to the checked button, which is where focus would be.
        QTest::keyClick(g.Button(g.ItemIndex()), k.key);
        EXPECT_EQ(g.ItemIndex(), k.expected) << "key " << k.key;
        EXPECT_EQ(g.Button(k.expected)->focusPolicy(), Qt::StrongFocus);
    }
    // Nothing checked: the first enabled button is the stop.
    g.SetItemIndex(-1);
    // Button 0 is disabled, so the first enabled one is button 1.
    EXPECT_EQ(g.Button(1)->focusPolicy(), Qt::StrongFocus);
}

// The numeric fields take digits only, and OK refuses values no layout can use, saying which
// field is wrong and keeping the dialog open.
TEST(RawDialog, NumericFieldsTakeDigitsAndOkChecksTheValues)
{
    TestApp();
    TfRAW f;
    f.show();
    f.ImageWidth->clear();
    f.ImageWidth->setFocus();
    // Letters, the minus sign and the space are refused, leaving "640".
    QTest::keyClicks(f.ImageWidth, "6a4-0 x");
    EXPECT_EQ(f.ImageWidth->text(), "640");
    f.HeaderSize->clear();
    // A minus is refused, so a header size can never be negative.
    QTest::keyClicks(f.HeaderSize, "-12");
    EXPECT_EQ(f.HeaderSize->text(), "12");
    f.hide();

    struct TCase {
        QLineEdit* field;
        const char* text;
        const char* message;
    } const cases[] = {
        {f.ImageWidth, "", "Image Width must be a whole number of at least 1."},
        {f.ImageHeight, "0", "Image Height must be a whole number of at least 1."},
        {f.HeaderSize, "", "File Header Size must be a whole number of at least 0."},
        {f.RowAlign, "4", "Row Align must be a whole number of at least 8."},
        {f.RowAlign, "12", "Row Align must be a multiple of 8 bits (8, 16, 32...)."},
    };
    for (const TCase& c : cases) {
        // Each case breaks one field and puts it back afterwards, so the next case meets only its
        // own bad value.
        const QString kept = c.field->text();
        c.field->setText(QString::fromLatin1(c.text));
        TModalAnswers answers;
        QString message;
        bool stillOpen = false;
        // Clicked from the event loop: the answer's timer does not fire inside its own slot.
        answers.Add("TfRAW", [&](QWidget*) { QTimer::singleShot(0, f.Button1, &QPushButton::click); });
        answers.Add("QMessageBox", [&](QWidget* w) {
            message = static_cast<QMessageBox*>(w)->text();
            // Read while the message box is up, to show that the RAW dialog stayed open behind it.
            stillOpen = f.isVisible();
            static_cast<QMessageBox*>(w)->button(QMessageBox::Ok)->click();
            // Closing the RAW dialog is queued after the message box closes, so ShowModal ends
            // with mrCancel rather than staying open.
            QTimer::singleShot(0, &f, [&f] { f.CloseModal(mrCancel); });
        });
        EXPECT_EQ(f.ShowModal(), mrCancel) << c.message;
        EXPECT_EQ(message, QString::fromLatin1(c.message));
        EXPECT_TRUE(stillOpen);
        c.field->setText(kept);
    }
    // Disabled fields (Save RAW shows the image's size) are not checked.
    f.ImageWidth->setText("");
    f.ImageWidth->setEnabled(false);
    TModalAnswers answers;
    answers.Add("TfRAW", [&](QWidget*) { f.Button1->click(); });
    EXPECT_EQ(f.ShowModal(), mrOk);
}

TEST(RawDialog, FocusStartsAtTheFirstEnabledControl)
{
    TestApp();
    TfRAW f;
    // With both size fields disabled, focus must go to the next control in Tab order.
    f.ImageWidth->setEnabled(false);
    f.ImageHeight->setEnabled(false);
    TModalAnswers answers;
    QWidget* focused = nullptr;
    answers.Add("TfRAW", [&](QWidget* w) {
        // EXPECT rather than ASSERT, so the answer still reaches CloseModal and ShowModal returns.
        EXPECT_TRUE(WaitForActive(w));
        focused = QApplication::focusWidget();
        f.CloseModal(mrCancel);
    });
    f.ShowModal();
    EXPECT_EQ(focused, f.HeaderSize);
}

TEST(RawDialog, ValuesTypedAreShownAgainNextTime)
{
    TestApp();
    TfRAW f;
    TModalAnswers answers;
    answers.Add("TfRAW", [&](QWidget*) {
        // Selecting first makes the typed digits replace the default 1024.
        f.ImageWidth->selectAll();
        QTest::keyClicks(f.ImageWidth, "640");
        // Set directly rather than typed; it must be kept either way.
        f.HeaderSize->setText("54");
        QTest::mouseClick(f.ColorPlanes->Button(1), Qt::LeftButton);
        QTest::mouseClick(f.DataFormat->Button(2), Qt::LeftButton);
        QTest::keyClick(f.ImageWidth, Qt::Key_Escape);  // even a cancelled dialog keeps them
    });
    EXPECT_EQ(f.ShowModal(), mrCancel);
    QString width, header;
    int planes = -1, data = -1;
    // The values are read inside the second showing, then compared after ShowModal returns.
    answers.Add("TfRAW", [&](QWidget*) {
        width = f.ImageWidth->text();
        header = f.HeaderSize->text();
        planes = f.ColorPlanes->ItemIndex();
        data = f.DataFormat->ItemIndex();
        f.CloseModal(mrOk);
    });
    EXPECT_EQ(f.ShowModal(), mrOk);
    EXPECT_EQ(width, "640");
    EXPECT_EQ(header, "54");
    EXPECT_EQ(planes, 1);
    EXPECT_EQ(data, 2);
}

TEST(RadioGroup, ItemIndexMinusOneClearsTheSelection)
{
    TestApp();
    TPXRadioGroup g(" G ", {"a", "b", "c"}, nullptr);
    // A new group starts with nothing checked.
    EXPECT_EQ(g.ItemIndex(), -1);
    g.SetItemIndex(2);
    EXPECT_EQ(g.ItemIndex(), 2);
    g.SetItemIndex(-1);
    EXPECT_EQ(g.ItemIndex(), -1);
    g.SetItemIndex(7);  // out of range: nothing selected
    EXPECT_EQ(g.ItemIndex(), -1);
    g.SetItemIndex(0);
    // A click checks its button alone; the one checked before is cleared.
    g.Button(1)->click();
    EXPECT_EQ(g.ItemIndex(), 1);
    EXPECT_FALSE(g.Button(0)->isChecked());
}

TEST(RawDialog, SensorVideoLayoutsSitInTheirOwnForm)
{
    TestApp();
    TfRAW f;
    const TPXFormScale& s = f.Scale();
    EXPECT_EQ(f.LayoutButton->text(), "Sensor/Video...");
    EXPECT_EQ(f.LayoutButton->geometry(), s.Rect(8, 608, 110, 25));
    ASSERT_NE(f.Layouts, nullptr);
    // The layouts form is held to the same layout rules as the dialogs.
    ExpectCleanLayout(*f.Layouts);
    // Untouched, the form asks for nothing beyond the documented layouts.
    EXPECT_TRUE(f.Layouts->IsDefault());
    // p starts from non-default values, so ApplyTo must overwrite them, not leave them.
    TIOParams p, defaults;
    p.RawByteOrder = rboBig;
    p.RawYuv = ryuvYUYV;
    f.Layouts->ApplyTo(p);
    EXPECT_EQ(p.RawByteOrder, defaults.RawByteOrder);
    EXPECT_EQ(p.RawYuv, defaults.RawYuv);
    EXPECT_EQ(p.RawGainRed, 1.0);
    // P010 is NV12 with 10 bits in the high bits of each word.
    f.Layouts->Yuv->setCurrentIndex(8);
    f.Layouts->ApplyTo(p);
    EXPECT_EQ(p.RawYuv, ryuvNV12);
    EXPECT_EQ(p.RawSampleBits, 10);
    EXPECT_EQ(p.RawSampleAlign, rsaHigh);
    // A mosaic needs an RGB pixel format: the RAW dialog says so before OK.
    f.Layouts->Yuv->setCurrentIndex(0);
    f.Layouts->Bayer->setCurrentIndex(1);
    f.PixelFormat->Button(1)->setChecked(true);  // 8-bit gray
    // ValueProblem gives the message and reports a field through this argument; an empty string
    // means no problem.
    QLineEdit* field = nullptr;
    EXPECT_TRUE(f.ValueProblem(field).contains("24-bit or 48-bit RGB")) << qPrintable(f.ValueProblem(field));
    f.PixelFormat->Button(5)->setChecked(true);
    EXPECT_EQ(f.ValueProblem(field), QString());
    // A zero gain is refused even when the pixel format suits the mosaic.
    f.Layouts->GainBlue->setText("0");
    EXPECT_FALSE(f.ValueProblem(field).isEmpty());
}

}  // namespace

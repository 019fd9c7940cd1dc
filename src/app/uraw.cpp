/*
 * Builds the RAW properties dialog: size, header and row-align edits, four radio groups, OK and
 * Cancel, a button that opens the sensor/video layout form, and the workbench panel on the right.
 * The OK button runs CheckValues, which shows the first problem ValueProblem finds and focuses its
 * field. ValueProblem checks the enabled edits in a fixed order, then row alignment, then asks the
 * layout form for its own problem. Only when the sensor/video layout is not the default does it
 * build a full parameter set from the dialog and check that set against the library.
 */
#include "app/uraw.h"

#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpressionValidator>

#include "app/umain.h"
#include "app/urawlayout.h"
#include "common/kvpxdefs.h"
#include "io/pxioparams.h"
#include "io/pxrawlayout.h"
#include "app/urawbench.h"

namespace {

// The workbench stands right of the documented controls.
constexpr int kWorkbenchWidth = 290;

// Built once on first call. Index i here must match ItemIndexToPixelFormat[i], so items cannot be
// reordered without changing that table.
const QStringList& RawPixelFormatItems()
{
    static const QStringList items = {
        QStringLiteral("1 BPP (Gray scale, 1 bit per pixel)"),
        QStringLiteral("8 BPP (Gray scale, 8 bits per pixel)"),
        QStringLiteral("16 BPP (Gray scale, 16 bit per pixel)"),
        QStringLiteral("32 BPP (Gray scale, 32 bit floating point)"),
        QStringLiteral("8 BPP (Color Palette, 8 bits per pixel - Palette not saved or loaded)"),
        QStringLiteral("24 BPP (Color RGB, 24 bits per pixel)"),
        QStringLiteral("32 BPP (Color CMYK, 32 bits per pixel)"),
        QStringLiteral("48 BPP (Color RGB, 48 bits per pixel)"),
    };
    return items;
}

}  // namespace

// The width is the documented part (395) plus the workbench (290), so 685 by 645 in all.
TfRAW::TfRAW(QWidget* parent) : TPXForm(QStringLiteral("RAW properties"), 395 + kWorkbenchWidth, 645, parent)
{
    setObjectName(QStringLiteral("fRAW"));
    // Gives each control an object name and returns it, so the call can also be used inline.
    auto name = [](QWidget* w, const char* n) {
        w->setObjectName(QString::fromLatin1(n));
        return w;
    };

    GroupBox1 = new QGroupBox(QStringLiteral(" Size "), this);
    name(GroupBox1, "GroupBox1");
    Label1 = new QLabel(QStringLiteral("Image Width"), GroupBox1);
    name(Label1, "Label1");
    Label2 = new QLabel(QStringLiteral("Image Height"), GroupBox1);
    name(Label2, "Label2");
    // The defaults, 1024 x 768 with no header and 8-bit row alignment, pass ValueProblem
    // unchanged.
    ImageWidth = new QLineEdit(QStringLiteral("1024"), GroupBox1);
    name(ImageWidth, "ImageWidth");
    ImageHeight = new QLineEdit(QStringLiteral("768"), GroupBox1);
    name(ImageHeight, "ImageHeight");

    GroupBox2 = new QGroupBox(QStringLiteral(" Header "), this);
    name(GroupBox2, "GroupBox2");
    Label3 = new QLabel(QStringLiteral("File Header Size"), GroupBox2);
    name(Label3, "Label3");
    HeaderSize = new QLineEdit(QStringLiteral("0"), GroupBox2);
    name(HeaderSize, "HeaderSize");
    Label4 = new QLabel(QStringLiteral("bytes"), GroupBox2);
    name(Label4, "Label4");

    GroupBox6 = new QGroupBox(QStringLiteral(" Row Align "), this);
    name(GroupBox6, "GroupBox6");
    Label5 = new QLabel(QStringLiteral("Row Align"), GroupBox6);
    name(Label5, "Label5");
    RowAlign = new QLineEdit(QStringLiteral("8"), GroupBox6);
    name(RowAlign, "RowAlign");
    Label6 = new QLabel(QStringLiteral("bits"), GroupBox6);
    name(Label6, "Label6");

    Button1 = new QPushButton(QStringLiteral("OK"), this);
    name(Button1, "Button1");
    // As the default button, OK also takes the Enter key, so Enter runs the same check.
    Button1->setDefault(true);
    Button2 = new QPushButton(QStringLiteral("Cancel"), this);
    name(Button2, "Button2");
    // OK closes the form only when every field it uses holds a usable number.
    connect(Button1, &QPushButton::clicked, this, [this] {
        if (CheckValues())
            CloseModal(mrOk);
    });
    connect(Button2, &QPushButton::clicked, this, [this] { CloseModal(mrCancel); });

    // Item 5 is 24 BPP RGB, the same default that TRecentFile::FormatItem holds.
    PixelFormat = new TPXRadioGroup(QStringLiteral(" Pixel Format "), RawPixelFormatItems(), this);
    name(PixelFormat, "PixelFormat");
    PixelFormat->SetItemIndex(5);
    ColorOrder = new TPXRadioGroup(QStringLiteral(" Color Order "),
                                   {QStringLiteral("R G B"), QStringLiteral("B G R")}, this);
    name(ColorOrder, "ColorOrder");
    // Item 1 is B G R, matching TRecentFile::ColorOrder's default of 1.
    ColorOrder->SetItemIndex(1);
    ColorPlanes = new TPXRadioGroup(QStringLiteral(" Color Planes "),
                                    {QStringLiteral("Interleaved (RGB RGB ... or BGR BGR ...)"),
                                     QStringLiteral("Planar (RRRR GGGG BBBB ... or BBBB GGGG RRRR ...)")},
                                    this);
    name(ColorPlanes, "ColorPlanes");
    ColorPlanes->SetItemIndex(0);
    DataFormat = new TPXRadioGroup(QStringLiteral(" Data Format "),
                                   {QStringLiteral("Binary"), QStringLiteral("Text Decimal"), QStringLiteral("Text Hex")},
                                   this);
    name(DataFormat, "DataFormat");
    DataFormat->SetColumns(3);
    DataFormat->SetItemIndex(0);

    // Below the documented controls, left of OK: the sensor and video layouts.
    LayoutButton = new QPushButton(QStringLiteral("Sensor/Video..."), this);
    name(LayoutButton, "LayoutButton");
    Layouts = new TfRawLayout(this);
    connect(LayoutButton, &QPushButton::clicked, this, [this] { Layouts->Edit(); });

    // The numeric fields take digits only (nine at most, so every value fits an int).
    auto* digits = new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]{0,9}")), this);
    for (QLineEdit* edit : {ImageWidth, ImageHeight, HeaderSize, RowAlign})
        edit->setValidator(digits);

    // Design coordinates; labels get the room up to the next control.
    Place(GroupBox1, 8, 8, 377, 58);
    Place(Label1, 16, 24, 109 - 16 - 4, 13);
    Place(ImageWidth, 109, 20, 64, 21);
    Place(Label2, 216, 24, 291 - 216 - 4, 13);
    Place(ImageHeight, 291, 20, 64, 21);
    Place(GroupBox2, 8, 72, 377, 60);
    Place(Label3, 16, 24, 109 - 16 - 4, 13);
    Place(HeaderSize, 109, 20, 64, 21);
    Place(Label4, 184, 24, 377 - 184 - 8, 13);
    // Row Align sits below Color Planes, which ends at 408 + 65 = 473.
    Place(GroupBox6, 8, 480, 377, 58);
    Place(Label5, 16, 24, 109 - 16 - 4, 13);
    Place(RowAlign, 109, 20, 64, 21);
    Place(Label6, 184, 24, 377 - 184 - 8, 13);
    Place(Button1, 226, 608, 75, 25);
    Place(Button2, 309, 608, 75, 25);
    Place(PixelFormat, 8, 142, 377, 185);
    Place(ColorOrder, 8, 336, 377, 64);
    Place(ColorPlanes, 8, 408, 377, 65);
    Place(DataFormat, 8, 544, 377, 53);
    Place(LayoutButton, 8, 608, 110, 25);

    Workbench = new TRawWorkbench(this);
    // The workbench starts at x 395 and is 282 wide, leaving 8 pixels before the 685-wide edge.
    Place(Workbench, 395, 4, kWorkbenchWidth - 8, 637);

    // Tab order: the edits in their groups, the buttons, then the four radio groups.
    SetTabOrderList({ImageWidth, ImageHeight, HeaderSize, RowAlign, Button1, Button2, PixelFormat, ColorOrder,
                     ColorPlanes, DataFormat, LayoutButton});
    Relayout();
}

namespace {
// The field's value, or -1 when it holds no number.
int FieldValue(const QLineEdit* edit)
{
    // Base 10 and trimmed, so " 12 " gives 12 and "abc" gives -1.
    bool ok = false;
    const int v = edit->text().trimmed().toInt(&ok, 10);
    return ok ? v : -1;
}
}  // namespace

// The first enabled field that breaks a rule wins, and disabled fields are skipped entirely. For
// example, Row Align "12" passes the minimum of 8, but 12 % 8 = 4 fails the next test. Row Align
// "0" fails the minimum first, with the "at least 8" message. field is left null for layout-form
// problems, which CheckValues uses to focus LayoutButton instead.
QString TfRAW::ValueProblem(QLineEdit*& field) const
{
    struct TRule {
        QLineEdit* edit;
        const char* name;
        int minimum;
    };
    const TRule rules[] = {{ImageWidth, "Image Width", 1}, {ImageHeight, "Image Height", 1},
                           {HeaderSize, "File Header Size", 0}, {RowAlign, "Row Align", 8}};
    for (const TRule& r : rules) {
        if (!r.edit->isEnabled())
            continue;
        const int v = FieldValue(r.edit);
        if (v < r.minimum) {
            field = r.edit;
            return QStringLiteral("%1 must be a whole number of at least %2.").arg(QLatin1String(r.name)).arg(r.minimum);
        }
    }
    if (RowAlign->isEnabled() && FieldValue(RowAlign) % 8 != 0) {
        field = RowAlign;
        return QStringLiteral("Row Align must be a multiple of 8 bits (8, 16, 32...).");
    }
    field = nullptr;
    // The sensor and video layouts must fit the pixel format and the rest of the layout.
    QWidget* layoutField = nullptr;
    // The layout form's own check comes first, and its text is returned unchanged.
    if (const QString problem = Layouts->ValueProblem(layoutField); !problem.isEmpty())
        return problem;
    // Builds parameters as the dialog would apply them. Row alignment is clamped to at least 8,
    // item 1 is planar, and data items 0/1/2 are binary/decimal/hex. With no pixel format selected
    // (item -1) it assumes px24RGB, and width is clamped to at least 1, so an empty or disabled
    // width still allows a check.
    if (!Layouts->IsDefault()) {
        TIOParams p;
        Layouts->ApplyTo(p);
        p.RawRowAlign = std::max(FieldValue(RowAlign), 8);
        p.RawPlanes = ColorPlanes->ItemIndex() == 1 ? rplPlanar : rplInterleaved;
        const int data = DataFormat->ItemIndex();
        p.RawDataFormat = data == 1 ? rdfTextDecimal : (data == 2 ? rdfTextHex : rdfBinary);
        const int item = PixelFormat->ItemIndex();
        const TPXPixelFormat format = item >= 0 && item < 8 ? ItemIndexToPixelFormat[item] : px24RGB;
        try {
            // A failure arrives as an EPXException. Its "Raw layout: " prefix is stripped and the
            // first letter raised, so "Raw layout: x" becomes "Sensor/Video: X.".
            PXCheckRawLayout(std::max(FieldValue(ImageWidth), 1), format, p);
        } catch (const EPXException& e) {
            QString text = QString::fromStdString(e.what());
            text.remove(QStringLiteral("Raw layout: "));
            text[0] = text[0].toUpper();
            return QStringLiteral("Sensor/Video: %1.").arg(text);
        }
    }
    return QString();
}

// The warning is modal and named "RawValueMessage". After it closes, the offending edit gets focus
// with its text selected, so typing replaces it.
bool TfRAW::CheckValues()
{
    QLineEdit* field = nullptr;
    const QString problem = ValueProblem(field);
    if (problem.isEmpty())
        return true;
    QMessageBox box(QMessageBox::Warning, windowTitle(), problem, QMessageBox::Ok, this);
    box.setObjectName(QStringLiteral("RawValueMessage"));
    box.exec();
    if (!field) {
        // A problem of the sensor and video layouts.
        LayoutButton->setFocus(Qt::OtherFocusReason);
        return false;
    }
    field->setFocus(Qt::OtherFocusReason);
    field->selectAll();
    return false;
}

/*
 * Builds the sensor and video layout form by hand, group by group, and moves its values to and
 * from a TIOParams record. ApplyTo turns combo indexes and typed text into record fields, and
 * LoadFrom does the reverse. IsDefault compares only the layout fields with a default-built
 * record. Edit takes a snapshot with ApplyTo before showing the form and loads it back unless the
 * form ends with OK, and OK closes only once ValueProblem finds nothing wrong with the typed
 * numbers.
 */
#include "app/urawlayout.h"

#include <algorithm>

#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpressionValidator>

#include "io/pxioparams.h"

namespace {
// Significant bits by item: 0 is "as the pixel format".
const int kBitsItems[] = {0, 8, 10, 12, 14, 16};
// The YUV item after the seven layouts: P010, NV12 with 10 bits aligned high.
constexpr int kP010Item = 8;

// Reads a gain box as a number. Text that does not parse, including an empty box, gives -1, so
// ValueProblem's check for a value above 0 rejects it.
double GainOf(const QLineEdit* e)
{
    bool ok = false;
    const double v = e->text().trimmed().toDouble(&ok);
    return ok ? v : -1.0;
}
}  // namespace

// Every control is parented to its group box and placed at fixed coordinates inside it; labels all
// get a 100 by 13 box, and combos and edits get a height of 21.
TfRawLayout::TfRawLayout(QWidget* parent) : TPXForm(QStringLiteral("Sensor and Video Layouts"), 345, 469, parent)
{
    setObjectName(QStringLiteral("fRawLayout"));
    auto name = [](QWidget* w, const char* n) {
        w->setObjectName(QString::fromLatin1(n));
        return w;
    };
    auto label = [&](const char* text, QWidget* group, int left, int top) {
        auto* l = new QLabel(QString::fromUtf8(text), group);
        Place(l, left, top, 100, 13);
        return l;
    };
    auto combo = [&](const char* n, QWidget* group, const QStringList& items, int left, int top, int width) {
        auto* c = new QComboBox(group);
        name(c, n);
        c->addItems(items);
        Place(c, left, top, width, 21);
        return c;
    };
    // One validator is shared by all numeric edits: digits only, up to nine, so a typed value is
    // at most 999999999 and fits the int that ApplyTo reads with toInt. An empty box passes the
    // validator but fails ValueProblem.
    auto* digits = new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]{0,9}")), this);
    auto edit = [&](const char* n, QWidget* group, const char* text, int left, int top, int width) {
        auto* e = new QLineEdit(QString::fromLatin1(text), group);
        name(e, n);
        e->setValidator(digits);
        Place(e, left, top, width, 21);
        return e;
    };

    GroupSamples = new QGroupBox(QStringLiteral(" Samples "), this);
    name(GroupSamples, "GroupSamples");
    Place(GroupSamples, 8, 8, 329, 100);
    label("Byte Order", GroupSamples, 12, 22);
    ByteOrder = combo("ByteOrder", GroupSamples, {QStringLiteral("Little endian"), QStringLiteral("Big endian")}, 120, 18, 200);
    label("Significant Bits", GroupSamples, 12, 47);
    SampleBits = combo("SampleBits", GroupSamples,
                       {QStringLiteral("All"), QStringLiteral("8"), QStringLiteral("10"), QStringLiteral("12"),
                        QStringLiteral("14"), QStringLiteral("16")},
                       120, 43, 90);
    SampleAlign = combo("SampleAlign", GroupSamples, {QStringLiteral("Low bits"), QStringLiteral("High bits")}, 220, 43, 100);
    label("Packing", GroupSamples, 12, 72);
    Packing = combo("Packing", GroupSamples,
                    {QStringLiteral("None"), QStringLiteral("Plain bit stream"), QStringLiteral("MIPI CSI-2")}, 120, 68, 200);

    GroupRows = new QGroupBox(QStringLiteral(" Rows and Frames "), this);
    name(GroupRows, "GroupRows");
    Place(GroupRows, 8, 114, 329, 100);
    label("Row Stride", GroupRows, 12, 22);
    RowStride = edit("RowStride", GroupRows, "0", 120, 18, 64);
    label("bytes, 0: Row Align", GroupRows, 192, 22);
    label("Frame", GroupRows, 12, 47);
    Frame = edit("Frame", GroupRows, "0", 120, 43, 64);
    label("from 0", GroupRows, 192, 47);
    label("Frame Stride", GroupRows, 12, 72);
    FrameStride = edit("FrameStride", GroupRows, "0", 120, 68, 64);
    label("bytes, 0: its size", GroupRows, 192, 72);

    GroupBayer = new QGroupBox(QStringLiteral(" Bayer Mosaic "), this);
    name(GroupBayer, "GroupBayer");
    Place(GroupBayer, 8, 220, 329, 100);
    label("Pattern", GroupBayer, 12, 22);
    Bayer = combo("Bayer", GroupBayer,
                  {QStringLiteral("None"), QStringLiteral("RGGB"), QStringLiteral("BGGR"), QStringLiteral("GRBG"),
                   QStringLiteral("GBRG")},
                  120, 18, 90);
    Demosaic = combo("Demosaic", GroupBayer, {QStringLiteral("Edge-aware"), QStringLiteral("Bilinear")}, 220, 18, 100);
    label("Black Level", GroupBayer, 12, 47);
    BlackLevel = edit("BlackLevel", GroupBayer, "0", 120, 43, 64);
    label("Gains R G B", GroupBayer, 12, 72);
    // Gains accept up to four whole digits and six decimals, e.g. 1.5 or 9999.999999, so the upper
    // bound of 1024 is left to ValueProblem.
    auto* decimal =
        new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]{0,4}([.][0-9]{0,6})?")), this);
    GainRed = edit("GainRed", GroupBayer, "1", 120, 68, 60);
    GainGreen = edit("GainGreen", GroupBayer, "1", 188, 68, 60);
    GainBlue = edit("GainBlue", GroupBayer, "1", 256, 68, 60);
    // Replaces the digits-only validator that the edit helper set on these three boxes.
    for (QLineEdit* e : {GainRed, GainGreen, GainBlue})
        e->setValidator(decimal);

    GroupYuv = new QGroupBox(QStringLiteral(" YUV "), this);
    name(GroupYuv, "GroupYuv");
    Place(GroupYuv, 8, 326, 329, 76);
    label("Layout", GroupYuv, 12, 22);
    Yuv = combo("Yuv", GroupYuv,
                {QStringLiteral("None"), QStringLiteral("I420 (Y, U, V planes)"), QStringLiteral("YV12 (Y, V, U planes)"),
                 QStringLiteral("4:4:4 (Y, U, V planes)"), QStringLiteral("NV12 (Y, then U V)"),
                 QStringLiteral("NV21 (Y, then V U)"), QStringLiteral("YUYV (4:2:2)"), QStringLiteral("UYVY (4:2:2)"),
                 QStringLiteral("P010 (NV12, 10 bits)")},
                120, 18, 200);
    label("Matrix", GroupYuv, 12, 47);
    Matrix = combo("Matrix", GroupYuv, {QStringLiteral("BT.601"), QStringLiteral("BT.709")}, 120, 43, 90);
    Range = combo("Range", GroupYuv, {QStringLiteral("Limited range"), QStringLiteral("Full range")}, 220, 43, 100);

    Button1 = new QPushButton(QStringLiteral("OK"), this);
    name(Button1, "Button1");
    Button1->setDefault(true);
    Place(Button1, 180, 436, 75, 25);
    Button2 = new QPushButton(QStringLiteral("Cancel"), this);
    name(Button2, "Button2");
    Place(Button2, 262, 436, 75, 25);
    // The form stays open while ValueProblem reports something: the message names the problem and
    // focus moves to the first offending field, with gains checked before the whole numbers.
    connect(Button1, &QPushButton::clicked, this, [this] {
        QWidget* field = nullptr;
        const QString problem = ValueProblem(field);
        if (problem.isEmpty()) {
            CloseModal(mrOk);
            return;
        }
        QMessageBox box(QMessageBox::Warning, windowTitle(), problem, QMessageBox::Ok, this);
        box.setObjectName(QStringLiteral("RawLayoutValueMessage"));
        box.exec();
        if (field)
            field->setFocus(Qt::OtherFocusReason);
    });
    connect(Button2, &QPushButton::clicked, this, [this] { CloseModal(mrCancel); });

    SetTabOrderList({ByteOrder, SampleBits, SampleAlign, Packing, RowStride, Frame, FrameStride, Bayer, Demosaic,
                     BlackLevel, GainRed, GainGreen, GainBlue, Yuv, Matrix, Range, Button1, Button2});
    Relayout();
}

void TfRawLayout::ApplyTo(TIOParams& p) const
{
    // Any index other than 1, including -1 for no selection, maps to little endian; the other
    // two-item combos below work the same way.
    p.RawByteOrder = ByteOrder->currentIndex() == 1 ? rboBig : rboLittle;
    const int bits = SampleBits->currentIndex();
    // The range check keeps an index of -1 from reading outside kBitsItems; that case gives 0, as
    // the pixel format.
    p.RawSampleBits = bits >= 0 && bits < 6 ? kBitsItems[bits] : 0;
    p.RawSampleAlign = SampleAlign->currentIndex() == 1 ? rsaHigh : rsaLow;
    // Clamping keeps the stored value within the three packing items even when the combo reports
    // -1.
    p.RawPacking = uint8_t(std::clamp(Packing->currentIndex(), 0, 2));
    // Text is read without a check, so an empty box gives 0 here, although ValueProblem rejects it
    // before OK.
    p.RawRowStride = RowStride->text().toInt();
    p.RawFrameIndex = Frame->text().toInt();
    p.RawFrameStride = FrameStride->text().toLongLong();
    p.RawBayer = uint8_t(std::clamp(Bayer->currentIndex(), 0, 4));
    p.RawDemosaic = Demosaic->currentIndex() == 1 ? rdmBilinear : rdmEdgeAware;
    p.RawBlackLevel = BlackLevel->text().toInt();
    p.RawGainRed = GainOf(GainRed);
    p.RawGainGreen = GainOf(GainGreen);
    p.RawGainBlue = GainOf(GainBlue);
    const int yuv = Yuv->currentIndex();
    // P010 is not a layout of its own in the record. It is stored as NV12 with the sample fields
    // overridden to 10 bits aligned high, whatever the Samples group shows; other items are
    // clamped into 0 to 7.
    p.RawYuv = yuv == kP010Item ? uint8_t(ryuvNV12) : uint8_t(std::clamp(yuv, 0, 7));
    if (yuv == kP010Item) {
        p.RawSampleBits = 10;
        p.RawSampleAlign = rsaHigh;
    }
    p.RawYuvMatrix = Matrix->currentIndex() == 1 ? rymBT709 : rymBT601;
    p.RawYuvRange = Range->currentIndex() == 1 ? ryrFull : ryrLimited;
}

void TfRawLayout::LoadFrom(const TIOParams& p)
{
    ByteOrder->setCurrentIndex(p.RawByteOrder == rboBig ? 1 : 0);
    // Picks the item whose bit count matches. A count not in kBitsItems, e.g. 9, leaves the "All"
    // item at index 0.
    int bits = 0;
    for (int i = 0; i < 6; ++i)
        if (kBitsItems[i] == p.RawSampleBits)
            bits = i;
    SampleBits->setCurrentIndex(bits);
    SampleAlign->setCurrentIndex(p.RawSampleAlign == rsaHigh ? 1 : 0);
    // Values past the last item fall back to the first, so an out-of-range record shows None
    // instead of keeping the previous selection.
    Packing->setCurrentIndex(p.RawPacking <= rpkMIPI ? p.RawPacking : 0);
    RowStride->setText(QString::number(p.RawRowStride));
    Frame->setText(QString::number(p.RawFrameIndex));
    FrameStride->setText(QString::number(p.RawFrameStride));
    Bayer->setCurrentIndex(p.RawBayer <= rbyGBRG ? p.RawBayer : 0);
    Demosaic->setCurrentIndex(p.RawDemosaic == rdmBilinear ? 1 : 0);
    BlackLevel->setText(QString::number(p.RawBlackLevel));
    GainRed->setText(QString::number(p.RawGainRed));
    GainGreen->setText(QString::number(p.RawGainGreen));
    GainBlue->setText(QString::number(p.RawGainBlue));
    // Only items up to UYVY are chosen here, so the P010 item is never selected, even for a record
    // ApplyTo wrote from it.
    Yuv->setCurrentIndex(p.RawYuv <= ryuvUYVY ? p.RawYuv : 0);
    Matrix->setCurrentIndex(p.RawYuvMatrix == rymBT709 ? 1 : 0);
    Range->setCurrentIndex(p.RawYuvRange == ryrFull ? 1 : 0);
}

bool TfRawLayout::IsDefault() const
{
    // Demosaic, black level, gains, matrix and range are left out of the comparison, so a black
    // level of 64 alone still counts as default.
    TIOParams p, defaults;
    ApplyTo(p);
    return p.RawByteOrder == defaults.RawByteOrder && p.RawSampleBits == defaults.RawSampleBits &&
           p.RawSampleAlign == defaults.RawSampleAlign && p.RawPacking == defaults.RawPacking &&
           p.RawRowStride == defaults.RawRowStride && p.RawFrameIndex == defaults.RawFrameIndex &&
           p.RawFrameStride == defaults.RawFrameStride && p.RawBayer == defaults.RawBayer && p.RawYuv == defaults.RawYuv;
}

QString TfRawLayout::ValueProblem(QWidget*& field) const
{
    for (QLineEdit* e : {GainRed, GainGreen, GainBlue}) {
        const double g = GainOf(e);
        // Also catches the -1 from GainOf. For example, 0, 1024.5 or an empty box fail, while 1024
        // passes.
        if (g <= 0 || g > 1024) {
            field = e;
            return QStringLiteral("Gains must be numbers above 0 and at most 1024.");
        }
    }
    for (QLineEdit* e : {RowStride, Frame, FrameStride, BlackLevel}) {
        bool ok = false;
        // Only whether the text parses matters: empty text fails, and the validators keep out
        // signs and other characters while typing.
        e->text().trimmed().toLongLong(&ok);
        if (!ok) {
            field = e;
            return QStringLiteral("Row stride, frame, frame stride and black level are whole numbers (0 or more).");
        }
    }
    field = nullptr;
    return QString();
}

int TfRawLayout::Edit()
{
    // The snapshot is restored on any result other than OK, not only on Cancel.
    TIOParams before;
    ApplyTo(before);
    const int result = ShowModal();
    if (result != mrOk)
        LoadFrom(before);
    return result;
}

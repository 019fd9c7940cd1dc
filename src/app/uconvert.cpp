/*
 * Builds the Convert Pixel Format dialog: two radio groups offering the same eight pixel formats,
 * the left one disabled so it only shows the image's current format, and OK and Cancel buttons
 * that end the modal loop with mrOk or mrCancel. The controls are registered at design coordinates
 * and scaled to the running font by Relayout.
 */
#include "app/uconvert.h"

#include <QPushButton>

namespace {

// Item order is the one ItemIndexToPixelFormat in the main window maps from, so an index read from
// either group means the same format there.
const QStringList& ConvertPixelFormatItems()
{
    static const QStringList items = {
        QStringLiteral("1 BPP (Gray scale, 1 bit per pixel)"),
        QStringLiteral("8 BPP (Gray scale, 8 bits per pixel)"),
        QStringLiteral("16 BPP (Gray scale, 16 bit per pixel)"),
        QStringLiteral("32 BPP (Gray scale, 32 bit floating point)"),
        QStringLiteral("8 BPP (Color Palette, 8 bits per pixel)"),
        QStringLiteral("24 BPP (Color RGB, 24 bits per pixel)"),
        QStringLiteral("32 BPP (Color CMYK, 32 bits per pixel)"),
        QStringLiteral("48 BPP (Color RGB, 48 bits per pixel)"),
    };
    return items;
}

}  // namespace

TfConvert::TfConvert(QWidget* parent) : TPXForm(QStringLiteral("Convert Pixel Format"), 484, 247, parent)
{
    setObjectName(QStringLiteral("fConvert"));
    Button1 = new QPushButton(QStringLiteral("OK"), this);
    Button1->setObjectName(QStringLiteral("Button1"));
    Button1->setDefault(true);
    Button2 = new QPushButton(QStringLiteral("Cancel"), this);
    Button2->setObjectName(QStringLiteral("Button2"));
    connect(Button1, &QPushButton::clicked, this, [this] { CloseModal(mrOk); });
    connect(Button2, &QPushButton::clicked, this, [this] { CloseModal(mrCancel); });

    SourcePixelFormat = new TPXRadioGroup(QStringLiteral(" Pixel Format "), ConvertPixelFormatItems(), this);
    SourcePixelFormat->setObjectName(QStringLiteral("SourcePixelFormat"));
    SourcePixelFormat->setEnabled(false);
    SourcePixelFormat->SetItemIndex(4);
    DestPixelFormat = new TPXRadioGroup(QStringLiteral(" Destination Pixel Format "), ConvertPixelFormatItems(), this);
    DestPixelFormat->setObjectName(QStringLiteral("DestPixelFormat"));
    DestPixelFormat->SetItemIndex(4);

    Place(Button1, 314, 209, 75, 25);
    Place(Button2, 397, 209, 75, 25);
    Place(SourcePixelFormat, 8, 10, 225, 185);
    Place(DestPixelFormat, 248, 10, 225, 185);

    SetTabOrderList({Button1, Button2, SourcePixelFormat, DestPixelFormat});
    // Place only registers the controls; nothing is positioned or scaled until this runs.
    Relayout();
}

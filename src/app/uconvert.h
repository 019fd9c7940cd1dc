// The "Convert Pixel Format" dialog: shows the current pixel format and picks the new one.
#pragma once

#include "app/pxforms.h"

class QPushButton;

// A plain form: the main window selects both groups before showing it and reads the destination
// afterwards.
class TfConvert : public TPXForm {
    Q_OBJECT
public:
    explicit TfConvert(QWidget* parent = nullptr);

    QPushButton* Button1;
    QPushButton* Button2;
    TPXRadioGroup* SourcePixelFormat;  // disabled: only shows the current format
    TPXRadioGroup* DestPixelFormat;
};

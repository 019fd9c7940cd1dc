// The "RAW properties" dialog: the layout of a raw pixel file for opening and saving.
#pragma once

#include "app/pxforms.h"

class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class TfRawLayout;
class TRawWorkbench;

// A plain form: the main window fills the controls before showing it and reads them afterwards.
// It is created once and kept, so what the user typed is still there the next time.
class TfRAW : public TPXForm {
    Q_OBJECT
public:
    explicit TfRAW(QWidget* parent = nullptr);

    // What is wrong with the values of the enabled fields ("" when nothing), and the field.
    QString ValueProblem(QLineEdit*& field) const;
    // Says what is wrong in a message box and focuses the field; true when all is well.
    bool CheckValues();

    QGroupBox* GroupBox1;
    QLabel* Label1;
    QLabel* Label2;
    QLineEdit* ImageWidth;
    QLineEdit* ImageHeight;
    QGroupBox* GroupBox2;
    QLabel* Label3;
    QLabel* Label4;
    QLineEdit* HeaderSize;
    QGroupBox* GroupBox6;
    QLabel* Label5;
    QLabel* Label6;
    QLineEdit* RowAlign;
    QPushButton* Button1;
    QPushButton* Button2;
    TPXRadioGroup* PixelFormat;
    TPXRadioGroup* ColorOrder;
    TPXRadioGroup* ColorPlanes;
    TPXRadioGroup* DataFormat;
    // The sensor and video layouts, in a form of their own opened by LayoutButton.
    QPushButton* LayoutButton;
    TfRawLayout* Layouts;
    // Beside them: the file, its live preview, the layout finder, presets and layout files.
    TRawWorkbench* Workbench;
};

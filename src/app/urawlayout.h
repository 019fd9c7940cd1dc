// The sensor and video layouts of the RAW dialog, in a form of their own that the "RAW
// properties" dialog opens from its "Sensor/Video..." button, so that the documented controls
// stay as they are: byte order, significant bits and packing of the samples, row stride and
// frames, Bayer mosaics and YUV frames. Kept between uses like the RAW dialog itself.
#pragma once

#include "app/pxforms.h"

class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class TIOParams;

class TfRawLayout : public TPXForm {
    Q_OBJECT
public:
    explicit TfRawLayout(QWidget* parent = nullptr);

    // Every sensor and video field of the record from the controls (the defaults when nothing
    // was chosen), and the controls from the record.
    void ApplyTo(TIOParams& params) const;
    void LoadFrom(const TIOParams& params);
    // True when the controls ask for none of these layouts.
    bool IsDefault() const;
    // What is wrong with the values typed ("" when nothing), and the field.
    QString ValueProblem(QWidget*& field) const;
    // Shows the form; Cancel brings back the values it had.
    int Edit();

    QGroupBox* GroupSamples;
    QComboBox* ByteOrder;
    QComboBox* SampleBits;
    QComboBox* SampleAlign;
    QComboBox* Packing;
    QGroupBox* GroupRows;
    QLineEdit* RowStride;
    QLineEdit* Frame;
    QLineEdit* FrameStride;
    QGroupBox* GroupBayer;
    QComboBox* Bayer;
    QComboBox* Demosaic;
    QLineEdit* BlackLevel;
    QLineEdit* GainRed;
    QLineEdit* GainGreen;
    QLineEdit* GainBlue;
    QGroupBox* GroupYuv;
    QComboBox* Yuv;
    QComboBox* Matrix;
    QComboBox* Range;
    QPushButton* Button1;
    QPushButton* Button2;
};

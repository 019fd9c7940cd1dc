// The program's forms: created once, in order, and kept until the program ends.
#pragma once

#include <memory>

#include "app/uconvert.h"
#include "app/umain.h"
#include "app/uraw.h"

struct TZezIzodForms {
    std::unique_ptr<TMainForm> MainForm;
    std::unique_ptr<TfRAW> fRAW;
    std::unique_ptr<TfConvert> fConvert;
};

// Creates the main window, then the RAW properties and Convert Pixel Format dialogs (hidden until
// shown modally), and makes Qt's file dialog the platform step of the library's dialogs.
TZezIzodForms PXCreateForms();

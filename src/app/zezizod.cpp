/*
 * Makes Qt's file dialog the default runner, then creates the main form and both dialogs and hands
 * the dialogs to the main form.
 */
#include "app/zezizod.h"

#include "app/pxfiledialog.h"

TZezIzodForms PXCreateForms()
{
    PXSetDefaultFileDialogRunner(PXRunQtFileDialog);
    TZezIzodForms forms;
    forms.MainForm = std::make_unique<TMainForm>();
    forms.fRAW = std::make_unique<TfRAW>();
    forms.fConvert = std::make_unique<TfConvert>();
    forms.MainForm->SetForms(forms.fRAW.get(), forms.fConvert.get());
    return forms;
}

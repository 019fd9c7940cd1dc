// The main window: one image view over an information panel, and the menu commands that open,
// save and convert images through the library.
#pragma once

#include <QMainWindow>

#include <cstdint>
#include <string>

#include "common/kvpxdefs.h"
#include "view/rastrumview.h"

class QAction;
class QDragEnterEvent;
class QDropEvent;
class QLabel;
class QMenu;
class QProgressBar;
class TfConvert;
class TfRAW;

// Radio-group item (0..7) to pixel format, and pixel format (ordinals 1..8) back to the item.
// Both dialogs list the formats in this order, which is not the enumeration's.
extern const TPXPixelFormat ItemIndexToPixelFormat[8];
extern const int32_t PixelFormatToItemIndex[9];  // entry 0 (pxNull) is unused: -1
// The item for any pixel format; -1 for those the lists do not hold (no format, pxCIELab,
// px32RGB), so that the dialogs preselect nothing and an unchanged Convert changes nothing.
int32_t ItemIndexOfPixelFormat(TPXPixelFormat format);
// A short name of a pixel format for the information panel ("24-bit RGB").
QString PixelFormatCaption(TPXPixelFormat format);

class TMainForm : public QMainWindow {
    Q_OBJECT
public:
    // The dialogs are created after the main window; the program hands them over with SetForms.
    explicit TMainForm(QWidget* parent = nullptr);
    ~TMainForm() override;
    void SetForms(TfRAW* raw, TfConvert* convert);

    TRastrumView* RastrumView1;
    QWidget* pnlInfo;
    QLabel* Label1;
    QLabel* lblImage;            // what went wrong with the last command, if anything
    QProgressBar* ProgressBar1;  // shown while a load, save or conversion runs

    QMenu* File1;
    QAction* OpenFile1;
    QAction* OpenRAW1;
    QAction* N1;
    QAction* SaveFile1;
    QAction* SaveRAW1;
    QAction* N2;
    QAction* Exit1;
    QMenu* Edit1;
    QAction* ConvertPixelFormat1;

    // Menu handlers. An exception escaping one goes to the default exception handler when the
    // menu runs it; called directly (tests), it passes to the caller.
    void OpenFile1Click();
    void OpenRAW1Click();
    void SaveFile1Click();
    void SaveRAW1Click();
    void Exit1Click();
    void ConvertPixelFormat1Click();

    // Shows the RAW properties dialog for loading (true) or saving (false) and moves its values
    // into the bitmap and the raw fields of the I/O parameters; false when cancelled.
    bool ShowRawDialog(bool Loading);
    // Loads a file as "Open File..." does once its dialog returned the name.
    void LoadImageFile(const std::string& name);

    // The current image: its file, size and pixel format ("a.raw - 1024 x 768, 24-bit RGB"),
    // shown before the caption.
    QString ImageInfoText();
    // Refreshes the caption, and the panel's message (empty: none).
    void ShowImageInfo(const QString& problem = QString());

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void FormCreate();
    void BuildMenu();
    void Progress(int percent);
    void ElideInfo();
    void CheckSaved(const std::string& name);

    TfRAW* fRAW_ = nullptr;
    TfConvert* fConvert_ = nullptr;
    qint64 lastPaint_ = 0;
    QString infoText_;
};

// The main window: one image view over an information panel and a status bar, and the menu
// commands that open, save, convert and zoom images through the library.
#pragma once

#include <QMainWindow>

#include <cstdint>
#include <memory>
#include <string>

#include "common/kvpxdefs.h"
#include "bitmap/pxbitmap.h"
#include "view/rastrumview.h"

class QAction;
class QDragEnterEvent;
class QDropEvent;
class QLabel;
class QMenu;
class QProgressBar;
class QSettings;
class TfConvert;
class TfRAW;
class TRawFollower;

// Radio-group item (0..7) to pixel format, and pixel format (ordinals 1..8) back to the item.
// Both dialogs list the formats in this order, which is not the enumeration's.
extern const TPXPixelFormat ItemIndexToPixelFormat[8];
extern const int32_t PixelFormatToItemIndex[9];  // entry 0 (pxNull) is unused: -1
// The item for any pixel format; -1 for those the lists do not hold (no format, pxCIELab,
// px32RGB), so that the dialogs preselect nothing and an unchanged Convert changes nothing.
int32_t ItemIndexOfPixelFormat(TPXPixelFormat format);
// A short name of a pixel format for the information panel ("24-bit RGB").
QString PixelFormatCaption(TPXPixelFormat format);
// The stored value of a pixel in the bitmap's own terms, for the status bar: "gray 40000",
// "index 3 (RGB 255, 0, 0)", "CMYK ink 0, 255, 255, 0", "RGB 1000, 2000, 3000"...; with an
// alpha channel ", alpha 128" follows. The coordinates must lie inside the bitmap.
QString PixelValueText(TPXBitmap& bitmap, int32_t x, int32_t y);
// A zoom factor in percent as the status bar and menus show it ("37.5 %", "100 %").
QString ZoomText(double percent);

// How the next image opened is zoomed: to fit the window when larger than it (until the user
// chooses a zoom), always to fit (Fit to Window chosen), or as the view stands (a zoom chosen).
enum TZoomMode : uint8_t { zmAuto, zmFit, zmKeep };

// One entry of the Recent Files list: the file, and for raw files the layout it was opened with.
struct TRecentFile {
    QString File;
    bool Raw = false;
    int32_t Width = 0, Height = 0, FormatItem = 5, HeaderSize = 0, ColorOrder = 1, Planes = 0, DataFormat = 0,
            RowAlign = 8;
};

class TMainForm : public QMainWindow {
    Q_OBJECT
public:
    // The dialogs are created after the main window; the program hands them over with SetForms.
    explicit TMainForm(QWidget* parent = nullptr);
    ~TMainForm() override;
    void SetForms(TfRAW* raw, TfConvert* convert);

    TRastrumView* RastrumView1;
    QWidget* pnlInfo;
    QLabel* Label1;              // the note on what the program is for
    QLabel* lblImage;            // status bar: what went wrong with the last command, if anything
    QLabel* lblPixel;            // status bar: the pixel under the cursor and its stored value
    QLabel* lblSize;             // status bar: image size and pixel format
    QLabel* lblZoom;             // status bar: zoom percentage
    QProgressBar* ProgressBar1;  // status bar: shown while a load, save or conversion runs

    QMenu* File1;
    QAction* OpenFile1;
    QAction* OpenRAW1;
    QAction* Follow1;  // checkable: keep reloading the raw file on show when it changes
    QAction* N1;
    QAction* SaveFile1;
    QAction* SaveRAW1;
    QAction* N2;
    QAction* Exit1;
    QMenu* RecentFiles1;
    QMenu* Edit1;
    QAction* ConvertPixelFormat1;
    QMenu* View1;
    QAction* ZoomIn1;
    QAction* ZoomOut1;
    QAction* ActualSize1;
    QAction* FitToWindow1;
    QMenu* ResamplingFilter1;

    // Menu handlers. An exception escaping one goes to the default exception handler when the
    // menu runs it; called directly (tests), it passes to the caller.
    void OpenFile1Click();
    void OpenRAW1Click();
    void SaveFile1Click();
    void SaveRAW1Click();
    void Exit1Click();
    void ConvertPixelFormat1Click();
    void ZoomIn1Click();
    void ZoomOut1Click();
    void ActualSize1Click();
    void FitToWindow1Click();
    void SetViewFilter(TResampleFilter filter);

    // Opens the files named when the program was started: the first is shown, the others join
    // the Recent Files list.
    void OpenStartupFiles(const QStringList& files);
    // The Recent Files list, newest first, and opening one of its entries (raw files with their
    // layout, without asking for it again).
    QList<TRecentFile> RecentFiles() const;
    void OpenRecent(const TRecentFile& entry);
    void ClearRecentFiles();
    TZoomMode ZoomMode() const { return zoomMode_; }

    // Shows the RAW properties dialog for loading (true) or saving (false) and moves its values
    // into the bitmap and the raw fields of the I/O parameters; false when cancelled.
    bool ShowRawDialog(bool Loading);
    // The second half of ShowRawDialog: the dialog's values into the bitmap (loading) and the raw
    // fields; false when the bitmap cannot be allocated (said in a message).
    bool ApplyRawDialog(bool Loading);
    // Loads a file as "Open File..." does once its dialog returned the name. Data that is no
    // image format opens as raw data when a layout file (NAME.layout) lies beside it.
    void LoadImageFile(const std::string& name);
    // Opens name with the layout of its layout file; false when it has none.
    bool OpenWithLayoutFile(const std::string& name);

    // The current image: its file, size and pixel format ("a.raw - 1024 x 768, 24-bit RGB"),
    // shown before the caption.
    QString ImageInfoText();
    // Refreshes the caption and the status bar; a problem is also shown in a message box.
    void ShowImageInfo(const QString& problem = QString());
    // The file whose picture is shown ("" when none was opened or the image is new).
    const QString& ShownFile() const { return shownFile_; }
    // File > Follow and what it watches.
    void SetFollow(bool on);
    TRawFollower* Follower() const { return follower_; }
    // Refreshes the pixel part of the status bar for the viewport point (outside: cleared).
    void ShowPixelAt(const QPoint& viewportPoint);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void FormCreate();
    void BuildMenu();
    void BuildViewMenu();
    void Progress(int percent);
    void ElideNote();
    void CheckSaved(const std::string& name);
    // Asks before a save replaces an existing file; true when the save may go ahead.
    bool ConfirmReplace(const std::string& name, const QString& command);
    // Loads raw data with the layout the bitmap and parameters hold, and says when the file is
    // shorter than the layout.
    void LoadRawFile(const std::string& name);
    // After a load that changed the picture: the file it shows, the zoom, the recent list.
    void ImageOpened(const std::string& name, bool raw);
    void ApplyZoomMode();
    void ShowZoom();
    void AddRecent(const TRecentFile& entry);
    void StoreRecent(QList<TRecentFile> list);
    void RebuildRecentMenu();
    TRecentFile RawLayoutEntry(const QString& file) const;
    QSettings& Settings() const;

    TfRAW* fRAW_ = nullptr;
    TfConvert* fConvert_ = nullptr;
    qint64 lastPaint_ = 0;
    QString noteText_;
    QString shownFile_;
    TZoomMode zoomMode_ = zmAuto;
    bool shownRaw_ = false;
    TRawFollower* follower_ = nullptr;
    QPoint lastMouse_{-1, -1};
    mutable std::unique_ptr<QSettings> settings_;
};

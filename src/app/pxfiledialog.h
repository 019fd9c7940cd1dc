// The library's open and save dialogs over Qt's file dialog: the registry's filter in Qt's
// syntax, the entry chosen first, the save dialog's format tracking, and in the classic form a
// preview pane beside the file list.
#pragma once

#include <QLabel>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QWidget>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "io/pxopensavedlg.h"

class QCheckBox;

// Qt's filter text of one entry: "Description (patterns)", the patterns separated by blanks and
// "*.*" written "*" (which is what it means in the dialogs: every file, with an extension or not).
// Descriptions already hold a readable pattern list, so the dialog hides the added one.
QString PXQtNameFilter(const TPXFilterEntry& entry);
QStringList PXQtNameFilters(const std::vector<TPXFilterEntry>& entries);

// The platform step of the library's dialogs (install with PXSetDefaultFileDialogRunner).
bool PXRunQtFileDialog(TOpenRastrumDialog& dialog);

// The preview pane: the selected file's picture and three information lines. Files are read on a
// worker thread, 125 ms after the selection settles; a newer selection cancels the older read.
class TPXPreviewPane : public QWidget {
    Q_OBJECT
public:
    explicit TPXPreviewPane(QWidget* parent = nullptr);
    ~TPXPreviewPane() override;

    // Shows the file (or clears the pane for an empty name or a folder).
    void SetFile(const QString& fileName);
    bool PreviewEnabled() const;
    QString InfoLine(int index) const;
    // True once the last selected file has been read and shown.
    bool Idle() const { return pending_.isEmpty() && running_ == 0; }
    const QLabel* Picture() const { return picture_; }

private:
    void StartRead();
    void ShowResult(const QString& fileName, const TPXPreviewResult& result);
    void Clear();

    QCheckBox* enabled_;
    QLabel* picture_;
    QLabel* lines_[3];
    QTimer settle_;
    QString pending_;
    QString shown_;
    int running_ = 0;
    std::shared_ptr<std::atomic<bool>> cancel_;
    std::vector<std::thread> workers_;
};

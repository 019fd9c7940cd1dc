// The raw workbench beside the RAW dialog's documented controls: the file the layout is for, a
// live thumbnail of it read with the layout being typed (computed off the GUI thread), the
// layout's bytes against the file's size, the layout finder ("Guess"), named presets, the
// rastrum command line of the layout and its layout file.
#pragma once

#include <QWidget>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "common/kvpxdefs.h"
#include "io/pxrawlayoutfile.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QSettings;
class TfRAW;

class TRawWorkbench : public QWidget {
    Q_OBJECT
public:
    explicit TRawWorkbench(TfRAW* dialog);
    ~TRawWorkbench() override;

    // The layout the dialog's controls state (enabled or not), and the controls from a layout.
    TPXRawLayout CurrentLayout() const;
    void ShowLayout(const TPXRawLayout& layout);

    // The file the layout is for ("" when none): typed, browsed, or set by the program.
    QString FileName() const;
    void SetFileName(const QString& name);

    // Starts a new preview of the current layout (the controls call it on every change). Returns
    // at once; the thumbnail arrives later.
    void RequestPreview();
    // Runs the finder on the file and lists its candidates with their thumbnails.
    void Guess();
    // Puts the rastrum command line of the layout on the clipboard and returns it.
    QString CopyCommandLine();
    // Writes NAME.layout beside the file; the file's name or an error.
    QString SaveLayoutFile();

    // Presets: named layouts kept in the settings.
    QStringList PresetNames() const;
    void SavePreset(const QString& name);
    bool LoadPreset(const QString& name);
    void DeletePreset(const QString& name);
    bool RenamePreset(const QString& from, const QString& to);
    // The settings presets are kept in (the program's own; tests give their own).
    void SetSettings(QSettings* settings);

    // Finished previews, counted (tests wait for them), and a hook run on the worker thread
    // before each job (tests hold the worker with it).
    int PreviewsDone() const { return previewsDone_; }
    std::function<void()> BeforeJob;

    QLineEdit* File;
    QPushButton* Browse;
    QLabel* Thumbnail;
    QLabel* SizeText;
    QPushButton* GuessButton;
    QListWidget* Candidates;
    QComboBox* Presets;
    QPushButton* PresetSave;
    QPushButton* PresetRename;
    QPushButton* PresetDelete;
    QPushButton* CopyCommand;
    QPushButton* SaveLayout;

private:
    struct Job;
    void WorkerLoop();
    void ShowResult(quint64 generation, const QImage& image, const QString& text);
    void ShowCandidates(quint64 generation, const QList<QPair<QString, QImage>>& items, const QStringList& layouts);
    void Post(std::function<void(std::unique_ptr<Job>&)> fill);
    QSettings& Settings() const;
    void RefreshPresets();

    TfRAW* dialog_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::unique_ptr<Job> pending_;
    bool quit_ = false;
    std::atomic<quint64> generation_{0};
    std::atomic<bool> stale_{false};
    std::thread worker_;
    int previewsDone_ = 0;
    QSettings* settings_ = nullptr;
    mutable std::unique_ptr<QSettings> ownSettings_;
    QStringList candidateLayouts_;
};

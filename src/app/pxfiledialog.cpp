/*
 * Runs the library's open and save dialogs on Qt's QFileDialog and supplies the preview pane shown
 * beside it. PXRunQtFileDialog copies the dialog record's options, filters, folder and name into a
 * QFileDialog and relays its signals to the record's callbacks. On acceptance it writes the chosen
 * name and 1-based filter index back to the record. TPXQtFileDialog lets OnCanClose veto an
 * accept. TPXPreviewPane waits for the selection to settle, reads the file on a worker thread, and
 * shows the result only if no newer selection has cancelled that read.
 */
#include "app/pxfiledialog.h"

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QImage>
#include <QLineEdit>
#include <QPixmap>
#include <QVBoxLayout>

#include "io/pxmessages.h"

QString PXQtNameFilter(const TPXFilterEntry& entry)
{
    QStringList patterns;
    // An entry with no patterns still gets "*", so its filter matches every file.
    for (const std::string& p : PXSplitPatterns(entry.Patterns))
        patterns << (p == "*.*" ? QStringLiteral("*") : QString::fromStdString(p));
    if (patterns.isEmpty())
        patterns << QStringLiteral("*");
    return QString::fromStdString(entry.Description) + QStringLiteral(" (") + patterns.join(QLatin1Char(' ')) +
           QLatin1Char(')');
}

QStringList PXQtNameFilters(const std::vector<TPXFilterEntry>& entries)
{
    QStringList filters;
    for (const auto& e : entries)
        filters << PXQtNameFilter(e);
    return filters;
}

namespace {

// Asks the dialog's OnCanClose before closing with a name.
class TPXQtFileDialog : public QFileDialog {
public:
    TPXQtFileDialog(QWidget* parent, TOpenRastrumDialog& owner) : QFileDialog(parent), owner_(owner) {}
    void accept() override
    {
        if (owner_.OnCanClose) {
            const QStringList files = selectedFiles();
            // The name is stored before OnCanClose runs, so the handler sees the name about to be
            // accepted.
            if (!files.isEmpty())
                owner_.SetFileName(files.first().toStdString());
            // A false answer returns without accepting, which keeps the dialog open.
            if (!owner_.OnCanClose(&owner_))
                return;
        }
        QFileDialog::accept();
    }

private:
    TOpenRastrumDialog& owner_;
};

}  // namespace

bool PXRunQtFileDialog(TOpenRastrumDialog& d)
{
    const bool save = d.ForSaving();
    TPXQtFileDialog dlg(QApplication::activeWindow(), d);
    dlg.setObjectName(QStringLiteral("RastrumFileDialog"));
    dlg.setAcceptMode(save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
    dlg.setFileMode(save ? QFileDialog::AnyFile : QFileDialog::ExistingFile);
    QFileDialog::Options options = QFileDialog::HideNameFilterDetails;
    if (!d.ModernDialog)
        options |= QFileDialog::DontUseNativeDialog;
    if (!(d.Options & ofOverwritePrompt))
        options |= QFileDialog::DontConfirmOverwrite;
    dlg.setOptions(options);
    if (!d.Title.empty())
        dlg.setWindowTitle(QString::fromStdString(d.Title));

    const QStringList filters = PXQtNameFilters(d.FilterEntries());
    dlg.setNameFilters(filters);
    // FilterIndex is 1-based; a value of 0 or past the last filter leaves Qt's default selection.
    if (d.FilterIndex() >= 1 && d.FilterIndex() <= filters.size())
        dlg.selectNameFilter(filters.at(d.FilterIndex() - 1));
    if (!d.InitialDir.empty())
        dlg.setDirectory(QString::fromStdString(d.InitialDir));
    if (!d.FileName().empty())
        dlg.selectFile(QString::fromStdString(d.FileName()));

    // With the pattern part hidden, the dialog may hand back an entry without it.
    QStringList shown;
    for (const auto& e : d.FilterEntries())
        shown << QString::fromStdString(e.Description);
    auto currentEntry = [&dlg, &filters, &shown] {
        const QString selected = dlg.selectedNameFilter();
        const int i = filters.indexOf(selected);
        // Tries the full filter text first, then the bare description. A text found in neither
        // list gives -1 + 1 = 0.
        return int32_t((i >= 0 ? i : shown.indexOf(selected)) + 1);
    };

    TPXPreviewPane* pane = nullptr;
    // The pane is added only to the non-native dialog, because only that one has a grid layout to
    // extend. It goes into a new column spanning every row.
    if (d.ShowPreview() && (options & QFileDialog::DontUseNativeDialog)) {
        if (auto* grid = qobject_cast<QGridLayout*>(dlg.layout())) {
            pane = new TPXPreviewPane(&dlg);
            grid->addWidget(pane, 0, grid->columnCount(), grid->rowCount(), 1);
        }
    }
    QObject::connect(&dlg, &QFileDialog::currentChanged, &dlg, [&d, pane](const QString& path) {
        if (pane)
            pane->SetFile(path);
        // The record follows the highlighted file before the selection and preview callbacks run,
        // so they can read it.
        d.SetFileName(path.toStdString());
        if (d.OnSelectionChange)
            d.OnSelectionChange(&d);
        if (d.OnPreviewFile)
            d.OnPreviewFile(&d, path.toStdString());
    });
    // A name typed or set in the name field is previewed as well, once it names a file.
    if (pane)
        if (auto* edit = dlg.findChild<QLineEdit*>(QStringLiteral("fileNameEdit")))
            QObject::connect(edit, &QLineEdit::textChanged, pane, [&dlg, pane](const QString& text) {
                // The typed text is resolved against the dialog's current folder; text that names
                // no existing file leaves the pane as it is.
                const QFileInfo typed(QDir(dlg.directory()).filePath(text));
                if (!text.isEmpty() && typed.isFile())
                    pane->SetFile(typed.absoluteFilePath());
            });
    QObject::connect(&dlg, &QFileDialog::directoryEntered, &dlg, [&d] {
        if (d.OnFolderChange)
            d.OnFolderChange(&d);
    });
    QObject::connect(&dlg, &QFileDialog::filterSelected, &dlg, [&d, &currentEntry] {
        // The index is recomputed from the dialog itself before OnTypeChange runs.
        d.SetFilterIndex(currentEntry());
        if (d.OnTypeChange)
            d.OnTypeChange(&d);
    });

    // The save dialog follows the format of the name being typed.
    QTimer tracker;
    auto* save_ = dynamic_cast<TSaveRastrumDialog*>(&d);
    if (save_) {
        auto track = [&dlg, save_, &currentEntry] {
            QString typed;
            if (auto* edit = dlg.findChild<QLineEdit*>(QStringLiteral("fileNameEdit")))
                typed = edit->text();
            else if (!dlg.selectedFiles().isEmpty())
                typed = dlg.selectedFiles().first();
            // Each tick passes the name field's text and the current filter entry to TrackFormat.
            save_->TrackFormat(typed.toStdString(), currentEntry());
        };
        // Called once before the dialog opens, so the format matches the initial name without
        // waiting 125 ms for the first tick.
        track();
        tracker.setInterval(125);
        QObject::connect(&tracker, &QTimer::timeout, &dlg, track);
        tracker.start();
    }

    if (d.OnShow)
        d.OnShow(&d);
    const int result = dlg.exec();
    tracker.stop();
    // OnClose runs whether the dialog was accepted or cancelled.
    if (d.OnClose)
        d.OnClose(&d);
    if (result != QDialog::Accepted)
        return false;
    const QStringList files = dlg.selectedFiles();
    if (files.isEmpty())
        return false;
    d.SetFileName(files.first().toStdString());
    // The filter index is read again here, because a filter can change without filterSelected
    // being emitted.
    d.SetFilterIndex(currentEntry());
    return true;
}

// ---------------------------------------------------------------------------------------------
TPXPreviewPane::TPXPreviewPane(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("PreviewPane"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(6, 0, 0, 0);
    const QString caption = QString::fromStdString(PXMessage(pxmsgPreview));
    enabled_ = new QCheckBox(caption, this);
    enabled_->setObjectName(QStringLiteral("PreviewCheck"));
    enabled_->setToolTip(caption);
    enabled_->setChecked(true);
    layout->addWidget(enabled_);

    // Room for the picture grows with the font, so the lines below fit.
    const int side = std::max(200, fontMetrics().averageCharWidth() * 30);
    picture_ = new QLabel(this);
    picture_->setObjectName(QStringLiteral("PreviewPicture"));
    picture_->setFixedSize(side, side);
    picture_->setAlignment(Qt::AlignCenter);
    picture_->setFrameShape(QFrame::StyledPanel);
    layout->addWidget(picture_);
    for (int i = 0; i < 3; ++i) {
        lines_[i] = new QLabel(this);
        lines_[i]->setObjectName(QStringLiteral("PreviewLine%1").arg(i + 1));
        lines_[i]->setFixedWidth(side);
        lines_[i]->setWordWrap(true);
        layout->addWidget(lines_[i]);
    }
    layout->addStretch(1);

    // The timer is restarted by each SetFile, so a run of quick selections starts only one read,
    // 125 ms after the last.
    settle_.setSingleShot(true);
    settle_.setInterval(125);
    connect(&settle_, &QTimer::timeout, this, [this] { StartRead(); });
    connect(enabled_, &QCheckBox::toggled, this, [this](bool on) {
        // Turning the preview back on reloads the file that was last settled on.
        if (on)
            SetFile(shown_);
        else
            Clear();
    });
}

TPXPreviewPane::~TPXPreviewPane()
{
    // Any read still running is cancelled, and the destructor then waits for every worker thread.
    if (cancel_)
        *cancel_ = true;
    for (auto& w : workers_)
        if (w.joinable())
            w.join();
}

bool TPXPreviewPane::PreviewEnabled() const { return enabled_->isChecked(); }

QString TPXPreviewPane::InfoLine(int index) const
{
    return index >= 0 && index < 3 ? lines_[index]->text() : QString();
}

void TPXPreviewPane::SetFile(const QString& fileName)
{
    // The read already under way is cancelled, so its result is never shown.
    if (cancel_)
        *cancel_ = true;
    // pending_ must not be empty while a change is waiting, because Idle treats an empty pending_
    // as settled. A blank name therefore becomes " ", which StartRead trims back to empty and
    // clears the pane.
    pending_ = fileName.isEmpty() ? QStringLiteral(" ") : fileName;  // " ": clear when it settles
    settle_.start();
}

void TPXPreviewPane::Clear()
{
    picture_->clear();
    for (QLabel* line : lines_)
        line->clear();
}

void TPXPreviewPane::StartRead()
{
    const QString file = pending_.trimmed().isEmpty() ? QString() : pending_;
    pending_.clear();
    shown_ = file;
    Clear();
    // The pane is cleared before the checks, so a folder, a missing file or a disabled preview all
    // leave it empty.
    if (!enabled_->isChecked() || file.isEmpty() || !QFileInfo(file).isFile())
        return;
    // Each read gets its own flag. SetFile sets only the newest flag, and the loader polls it
    // through the callback.
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    cancel_ = cancel;
    ++running_;
    // The read is sized to the picture box less 4 pixels in each direction.
    const int w = picture_->width() - 4, h = picture_->height() - 4;
    // Finished workers are joined when their result arrives; the rest when the pane goes.
    const size_t slot = workers_.size();
    workers_.emplace_back([this, file, cancel, w, h, slot] {
        TPXPreviewResult r = PXLoadPreview(file.toStdString(), w, h, [cancel] { return cancel->load(); });
        // The result goes back to the pane's thread by a queued call; running_, workers_ and the
        // labels are touched only there.
        QMetaObject::invokeMethod(
            this,
            [this, file, cancel, slot, r = std::move(r)] {
                if (workers_[slot].joinable())
                    workers_[slot].join();
                --running_;
                // A cancelled read still lowers running_ and is joined, but its result is dropped.
                if (!cancel->load())
                    ShowResult(file, r);
            },
            Qt::QueuedConnection);
    });
}

void TPXPreviewPane::ShowResult(const QString& fileName, const TPXPreviewResult& result)
{
    // A result for a file other than the one last settled on is ignored.
    if (fileName != shown_)
        return;
    for (int i = 0; i < 3; ++i)
        lines_[i]->setText(QString::fromStdString(result.Lines[size_t(i)]));
    const TPXThumbnail& t = result.Thumbnail;
    if (t.Width > 0 && t.Height > 0) {
        // Rows are packed 3 bytes per pixel in BGR order. The QImage only wraps the result's
        // buffer, so it is copied before the pixmap is made.
        const QImage image(t.Pixels.data(), t.Width, t.Height, t.Width * 3, QImage::Format_BGR888);
        picture_->setPixmap(QPixmap::fromImage(image.copy()));
    }
}

/*
 * Runs the panel beside the RAW dialog: file choice, a live thumbnail with a size note, the layout
 * finder, named presets, and buttons to copy a command line or write a layout file. It reads the
 * dialog's controls into a TPXRawLayout with CurrentLayout and writes one back with ShowLayout.
 * Preview and guess work run on one background thread. The GUI thread posts a Job stamped with an
 * increasing generation into a single pending slot under mutex_, and the worker takes the slot,
 * computes, and queues the result back. Results whose generation is no longer current are dropped.
 * Presets live in QSettings under RawPresets, keyed by percent-encoded names.
 */
#include "app/urawbench.h"

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QImage>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPixmap>
#include <QPushButton>
#include <QSettings>
#include <QVBoxLayout>

#include "app/umain.h"
#include "app/uraw.h"
#include "app/urawlayout.h"
#include "bitmap/pxbitmap.h"
#include "io/pxioparams.h"
#include "io/pxrawguess.h"
#include "io/pxrawpreview.h"
#include "platform/pxstreams.h"
#include "view/pxrender.h"

namespace {

// The thumbnail's longest side is 240 pixels and each candidate icon's is 64. The label is 4
// pixels larger to leave room for its frame.
constexpr int kThumbSide = 240;
constexpr int kCandidateSide = 64;

// Fills one row at a time through scanLine, which respects QImage's row padding; a 3-pixel BGR row
// is 9 bytes of a 12-byte line.
QImage ToImage(TPXBitmap& thumb)
{
    QImage image(thumb.Width(), thumb.Height(), QImage::Format_BGR888);
    for (int32_t y = 0; y < thumb.Height(); ++y)
        PXRowTo24(thumb, y, image.scanLine(y));
    return image;
}

QString LayoutCaption(const TPXRawLayout& l)
{
    return QString::fromStdString(PXRawLayoutOptions(l));
}

// Unlike the dialog's FieldValue, a missing or non-numeric value reads as 0 here, not -1.
int32_t Number(const QLineEdit* edit)
{
    bool ok = false;
    const int v = edit->text().trimmed().toInt(&ok);
    return ok ? v : 0;
}

}  // namespace

// What the worker is asked: a preview of one layout, or the finder's candidates.
struct TRawWorkbench::Job {
    // generation pairs the result with its request, and guess selects the finder over the preview.
    // file is copied on the GUI thread, and layout is used only for a preview.
    quint64 generation = 0;
    bool guess = false;
    std::string file;
    TPXRawLayout layout;
};

TRawWorkbench::TRawWorkbench(TfRAW* dialog) : QWidget(dialog), dialog_(dialog)
{
    setObjectName(QStringLiteral("Workbench"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);

    auto* fileBox = new QGroupBox(QStringLiteral(" File "), this);
    auto* fileRow = new QHBoxLayout(fileBox);
    File = new QLineEdit(fileBox);
    File->setObjectName(QStringLiteral("WorkbenchFile"));
    File->setPlaceholderText(QStringLiteral("the file to preview and open"));
    Browse = new QPushButton(QStringLiteral("Browse..."), fileBox);
    fileRow->addWidget(File);
    fileRow->addWidget(Browse);
    column->addWidget(fileBox);

    auto* previewBox = new QGroupBox(QStringLiteral(" Preview "), this);
    auto* previewColumn = new QVBoxLayout(previewBox);
    Thumbnail = new QLabel(previewBox);
    Thumbnail->setObjectName(QStringLiteral("Thumbnail"));
    Thumbnail->setFixedSize(kThumbSide + 4, kThumbSide + 4);
    Thumbnail->setAlignment(Qt::AlignCenter);
    Thumbnail->setFrameShape(QFrame::StyledPanel);
    SizeText = new QLabel(previewBox);
    SizeText->setObjectName(QStringLiteral("SizeText"));
    SizeText->setWordWrap(true);
    SizeText->setMinimumHeight(2 * fontMetrics().height());
    previewColumn->addWidget(Thumbnail, 0, Qt::AlignHCenter);
    previewColumn->addWidget(SizeText);
    column->addWidget(previewBox);

    auto* guessBox = new QGroupBox(QStringLiteral(" Layout Finder "), this);
    auto* guessColumn = new QVBoxLayout(guessBox);
    GuessButton = new QPushButton(QStringLiteral("Guess"), guessBox);
    GuessButton->setObjectName(QStringLiteral("GuessButton"));
    Candidates = new QListWidget(guessBox);
    Candidates->setObjectName(QStringLiteral("Candidates"));
    Candidates->setIconSize(QSize(kCandidateSide, kCandidateSide));
    Candidates->setWordWrap(true);
    guessColumn->addWidget(GuessButton);
    guessColumn->addWidget(Candidates, 1);
    // The finder box gets the stretch, so spare height goes to the candidate list.
    column->addWidget(guessBox, 1);

    auto* presetBox = new QGroupBox(QStringLiteral(" Presets "), this);
    auto* presetColumn = new QVBoxLayout(presetBox);
    Presets = new QComboBox(presetBox);
    Presets->setObjectName(QStringLiteral("Presets"));
    auto* presetRow = new QHBoxLayout;
    PresetSave = new QPushButton(QStringLiteral("Save..."), presetBox);
    PresetRename = new QPushButton(QStringLiteral("Rename..."), presetBox);
    PresetDelete = new QPushButton(QStringLiteral("Delete"), presetBox);
    presetRow->addWidget(PresetSave);
    presetRow->addWidget(PresetRename);
    presetRow->addWidget(PresetDelete);
    presetColumn->addWidget(Presets);
    presetColumn->addLayout(presetRow);
    column->addWidget(presetBox);

    auto* actions = new QHBoxLayout;
    CopyCommand = new QPushButton(QStringLiteral("Copy as command line"), this);
    CopyCommand->setObjectName(QStringLiteral("CopyCommand"));
    SaveLayout = new QPushButton(QStringLiteral("Save layout file"), this);
    SaveLayout->setObjectName(QStringLiteral("SaveLayout"));
    actions->addWidget(CopyCommand);
    actions->addWidget(SaveLayout);
    column->addLayout(actions);

    connect(Browse, &QPushButton::clicked, this, [this] {
        const QString name = QFileDialog::getOpenFileName(this, QStringLiteral("Raw file"), File->text());
        if (!name.isEmpty())
            SetFileName(name);
    });
    // Runs on Enter or focus loss, even when the text is unchanged, which clears the candidates
    // each time.
    connect(File, &QLineEdit::editingFinished, this, [this] { SetFileName(File->text()); });
    connect(GuessButton, &QPushButton::clicked, this, &TRawWorkbench::Guess);
    // List rows match candidateLayouts_ by index. The "No layout fits" row and row -1 from a clear
    // have no entry and are ignored. A layout text that fails to parse leaves the dialog as it
    // was.
    connect(Candidates, &QListWidget::currentRowChanged, this, [this](int row) {
        if (row >= 0 && row < candidateLayouts_.size()) {
            try {
                ShowLayout(PXRawLayoutFromText(candidateLayouts_[row].toStdString()));
            } catch (const EPXException&) {
            }
        }
    });
    connect(CopyCommand, &QPushButton::clicked, this, [this] { CopyCommandLine(); });
    // The outcome, success or error, appears in the size note.
    connect(SaveLayout, &QPushButton::clicked, this, [this] { SizeText->setText(SaveLayoutFile()); });
    connect(Presets, &QComboBox::textActivated, this, [this](const QString& name) { LoadPreset(name); });
    // The current preset name is offered first; blank names are ignored and the rest are trimmed.
    connect(PresetSave, &QPushButton::clicked, this, [this] {
        bool ok = false;
        const QString name = QInputDialog::getText(this, QStringLiteral("Save preset"), QStringLiteral("Name:"),
                                                   QLineEdit::Normal, Presets->currentText(), &ok);
        if (ok && !name.trimmed().isEmpty())
            SavePreset(name.trimmed());
    });
    // Needs a selected preset. RenamePreset quietly refuses an empty or taken name.
    connect(PresetRename, &QPushButton::clicked, this, [this] {
        const QString from = Presets->currentText();
        if (from.isEmpty())
            return;
        bool ok = false;
        const QString to = QInputDialog::getText(this, QStringLiteral("Rename preset"), QStringLiteral("New name:"),
                                                 QLineEdit::Normal, from, &ok);
        if (ok)
            RenamePreset(from, to.trimmed());
    });
    connect(PresetDelete, &QPushButton::clicked, this, [this] { DeletePreset(Presets->currentText()); });

    // Every control of the layout asks for a new preview.
    for (QLineEdit* e : {dialog_->ImageWidth, dialog_->ImageHeight, dialog_->HeaderSize, dialog_->RowAlign})
        connect(e, &QLineEdit::textChanged, this, [this] { RequestPreview(); });
    // toggled fires for the button turned off and for the one turned on, so one choice posts
    // twice; the second replaces the first if it is still pending.
    for (TPXRadioGroup* g : {dialog_->PixelFormat, dialog_->ColorOrder, dialog_->ColorPlanes, dialog_->DataFormat})
        for (QObject* child : g->children())
            if (auto* button = qobject_cast<QAbstractButton*>(child))
                connect(button, &QAbstractButton::toggled, this, [this] { RequestPreview(); });

    // The sensor and video form changes the layout when it closes.
    connect(dialog_->LayoutButton, &QPushButton::clicked, this, [this] { RequestPreview(); });

    // Started last, once every widget it reports to exists. It runs until the destructor sets
    // quit_.
    worker_ = std::thread([this] { WorkerLoop(); });
    // Until SetSettings is called, this reads the workbench's own settings store.
    RefreshPresets();
}

// Bumping the generation and raising stale_ stops a running preview at its next row. A running
// guess has no such check and finishes before join returns. Jobs still pending are dropped because
// quit_ is tested first.
TRawWorkbench::~TRawWorkbench()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        quit_ = true;
        ++generation_;
        stale_ = true;  // a preview under way stops at its next row
    }
    wake_.notify_all();
    worker_.join();
}

// Sensor/video fields are copied first, then the documented fields overwrite their part. No
// selected format gives pxNull, not the px24RGB that ValueProblem assumes.
TPXRawLayout TRawWorkbench::CurrentLayout() const
{
    TPXRawLayout l;
    // The sensor and video fields from their form, the documented ones from the dialog.
    TIOParams sensor;
    dialog_->Layouts->ApplyTo(sensor);
    PXCopyRawFields(sensor, l.Params);
    l.Width = Number(dialog_->ImageWidth);
    l.Height = Number(dialog_->ImageHeight);
    const int item = dialog_->PixelFormat->ItemIndex();
    l.PixelFormat = item >= 0 && item < 8 ? ItemIndexToPixelFormat[item] : pxNull;
    l.Params.RawHeaderSize = Number(dialog_->HeaderSize);
    l.Params.RawRowAlign = Number(dialog_->RowAlign);
    l.Params.RawColorOrder = dialog_->ColorOrder->ItemIndex() == 0 ? rcoRGB : rcoBGR;
    l.Params.RawPlanes = dialog_->ColorPlanes->ItemIndex() == 1 ? rplPlanar : rplInterleaved;
    const int data = dialog_->DataFormat->ItemIndex();
    l.Params.RawDataFormat = data == 1 ? rdfTextDecimal : data == 2 ? rdfTextHex : rdfBinary;
    return l;
}

// The layout form is loaded first. Every setText and SetItemIndex below already posts a preview of
// a half-updated dialog, and the final request reads the complete layout; it also covers a layout
// that changes nothing and so fires no signal. A format the lists lack gets item -1, so nothing is
// selected, and any order other than rcoRGB selects B G R.
void TRawWorkbench::ShowLayout(const TPXRawLayout& l)
{
    TIOParams sensor;
    PXCopyRawFields(l.Params, sensor);
    dialog_->Layouts->LoadFrom(sensor);
    dialog_->ImageWidth->setText(QString::number(l.Width));
    dialog_->ImageHeight->setText(QString::number(l.Height));
    dialog_->PixelFormat->SetItemIndex(ItemIndexOfPixelFormat(l.PixelFormat));
    dialog_->HeaderSize->setText(QString::number(l.Params.RawHeaderSize));
    dialog_->RowAlign->setText(QString::number(l.Params.RawRowAlign));
    dialog_->ColorOrder->SetItemIndex(l.Params.RawColorOrder == rcoRGB ? 0 : 1);
    dialog_->ColorPlanes->SetItemIndex(l.Params.RawPlanes == rplPlanar ? 1 : 0);
    dialog_->DataFormat->SetItemIndex(l.Params.RawDataFormat == rdfTextDecimal ? 1
                                      : l.Params.RawDataFormat == rdfTextHex   ? 2
                                                                               : 0);
    RequestPreview();
}

QString TRawWorkbench::FileName() const { return File->text().trimmed(); }

// The text is written only when it differs. Old candidates belong to the previous file and are
// cleared. A layout file found beside the data is shown instead, and ShowLayout then requests the
// preview; if that file cannot be read, its error is shown and no preview is requested.
void TRawWorkbench::SetFileName(const QString& name)
{
    if (File->text() != name)
        File->setText(name);
    Candidates->clear();
    candidateLayouts_.clear();
    // A layout file beside the data states its layout.
    const std::string sidecar = name.isEmpty() ? std::string() : PXFindRawLayoutSidecar(name.toStdString());
    if (!sidecar.empty()) {
        try {
            ShowLayout(PXReadRawLayoutFile(sidecar));
            return;
        } catch (const EPXException& e) {
            SizeText->setText(QString::fromStdString(e.what()));
            return;
        }
    }
    RequestPreview();
}

// Runs on the GUI thread. stale_ is raised first, so a preview already running stops early. The
// file name is read here because the worker must not touch widgets, and fill adds the job-specific
// fields before the job replaces the pending slot.
void TRawWorkbench::Post(std::function<void(std::unique_ptr<Job>&)> fill)
{
    stale_ = true;
    auto job = std::make_unique<Job>();
    job->generation = ++generation_;
    job->file = FileName().toStdString();
    fill(job);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        pending_ = std::move(job);  // a newer request replaces one not yet started
    }
    wake_.notify_all();
}

void TRawWorkbench::RequestPreview()
{
    if (FileName().isEmpty()) {
        Thumbnail->clear();
        SizeText->setText(QStringLiteral("Choose a file to see it with this layout."));
        return;
    }
    const TPXRawLayout layout = CurrentLayout();
    // The capture by reference is sound because Post calls fill before it returns.
    Post([&](std::unique_ptr<Job>& job) { job->layout = layout; });
}

// The list is emptied at once, so an older guess cannot be picked while the new one runs.
void TRawWorkbench::Guess()
{
    if (FileName().isEmpty())
        return;
    Candidates->clear();
    candidateLayouts_.clear();
    Post([](std::unique_ptr<Job>& job) { job->guess = true; });
}

// Each job opens its own read-only stream. stale_ is cleared in the same locked step that takes
// the job, and BeforeJob, when set, runs before the work.
void TRawWorkbench::WorkerLoop()
{
    for (;;) {
        std::unique_ptr<Job> job;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait(lock, [this] { return quit_ || pending_; });
            if (quit_)
                return;
            job = std::move(pending_);
            stale_ = false;
        }
        if (BeforeJob)
            BeforeJob();
        QImage image;
        QString text;
        QList<QPair<QString, QImage>> items;
        QStringList layouts;
        try {
            TPXWideFileStream stream(job->file, fmOpenRead);
            const int64_t size = stream.Size();
            // Up to 6 candidates, each with a 64-pixel icon, or a null one when its preview fails.
            // A confidence of 0.873 shows as "87 %", then the layout options, then the reasons on
            // a second line. layouts stays parallel to items, and continue skips the preview
            // delivery below.
            if (job->guess) {
                TPXRawGuessOptions options;
                options.MaxCandidates = 6;
                for (const TPXRawGuess& g : PXGuessRawLayouts(stream, job->file, options)) {
                    TPXRawLayout l;
                    l.Width = g.Width;
                    l.Height = g.Height;
                    l.PixelFormat = g.PixelFormat;
                    TIOParams p;
                    g.ApplyTo(p);
                    PXCopyRawFields(p, l.Params);
                    TPXBitmap thumb;
                    std::string problem;
                    QImage icon;
                    if (PXRawPreview(stream, l.Width, l.Height, l.PixelFormat, p, kCandidateSide, thumb, problem))
                        icon = ToImage(thumb);
                    items.append({QStringLiteral("%1 %  %2\n%3")
                                      .arg(qRound(100 * g.Confidence))
                                      .arg(LayoutCaption(l), QString::fromStdString(g.Reasons)),
                                  icon});
                    layouts.append(QString::fromStdString(PXRawLayoutToText(l)));
                }
                const quint64 generation = job->generation;
                QMetaObject::invokeMethod(this, [this, generation, items, layouts] { ShowCandidates(generation, items, layouts); },
                                          Qt::QueuedConnection);
                continue;
            }
            const TPXRawLayout& l = job->layout;
            TIOParams p;
            l.ApplyTo(p);
            // The size note compares the bytes the layout needs with the file's size.
            const int64_t need = PXRawNeededBytes(l.Width, l.Height, l.PixelFormat, p);
            text = QString::fromStdString(PXRawSizeText(need, size));
            // A newer request makes this one stale: it stops between rows.
            TPXBitmap thumb;
            std::string problem;
            // Passing &stale_ lets a newer request stop this preview between rows. When the
            // preview fails with a problem text, that text goes above the size note.
            if (PXRawPreview(stream, l.Width, l.Height, l.PixelFormat, p, kThumbSide, thumb, problem, &stale_))
                image = ToImage(thumb);
            else if (!problem.empty())
                text = QString::fromStdString(problem) + QStringLiteral("\n") + text;
        } catch (const std::exception& e) {
            // Any failure, including one during a guess, is sent as a preview result, so the
            // candidate list stays empty and the message appears in the size note.
            text = QString::fromStdString(e.what());
        }
        const quint64 generation = job->generation;
        QMetaObject::invokeMethod(this, [this, generation, image, text] { ShowResult(generation, image, text); },
                                  Qt::QueuedConnection);
    }
}

// previewsDone_ counts every result, stale or not. Only the current generation changes the
// display, and a null image clears the thumbnail.
void TRawWorkbench::ShowResult(quint64 generation, const QImage& image, const QString& text)
{
    ++previewsDone_;
    if (generation != generation_.load())
        return;  // a newer layout is on its way
    Thumbnail->setPixmap(image.isNull() ? QPixmap() : QPixmap::fromImage(image));
    SizeText->setText(text);
}

void TRawWorkbench::ShowCandidates(quint64 generation, const QList<QPair<QString, QImage>>& items,
                                   const QStringList& layouts)
{
    ++previewsDone_;
    if (generation != generation_.load())
        return;
    // A candidate without a preview gets an empty icon. With no candidates, a single placeholder
    // row is shown, and candidateLayouts_ stays empty for it.
    Candidates->clear();
    candidateLayouts_ = layouts;
    for (const auto& [caption, icon] : items)
        new QListWidgetItem(QIcon(QPixmap::fromImage(icon)), caption, Candidates);
    if (items.isEmpty())
        new QListWidgetItem(QStringLiteral("No layout fits this file."), Candidates);
}

// "FILE" stands in when no file is chosen. The line is both copied to the clipboard and returned.
QString TRawWorkbench::CopyCommandLine()
{
    const QString line =
        QString::fromStdString(PXRawLayoutCommandLine(CurrentLayout(), FileName().isEmpty() ? "FILE" : FileName().toStdString()));
    QApplication::clipboard()->setText(line);
    return line;
}

// Returns a message for the size note rather than raising an error. Writing needs a file, because
// the layout file's name is derived from it.
QString TRawWorkbench::SaveLayoutFile()
{
    if (FileName().isEmpty())
        return QStringLiteral("Choose the file first: its layout file is written beside it.");
    const std::string name = PXRawLayoutSidecarName(FileName().toStdString());
    try {
        PXWriteRawLayoutFile(name, CurrentLayout());
    } catch (const EPXException& e) {
        return QString::fromStdString(e.what());
    }
    return QStringLiteral("Layout saved as %1").arg(QString::fromStdString(name));
}

// ---------------------------------------------------------------------------------------------
QSettings& TRawWorkbench::Settings() const
{
    // A store given through SetSettings takes priority; otherwise the workbench's own INI store in
    // user scope is created on first use and kept.
    if (settings_)
        return *settings_;
    if (!ownSettings_)
        ownSettings_ = std::make_unique<QSettings>(QSettings::IniFormat, QSettings::UserScope, QStringLiteral("Zez Izod"),
                                                   QStringLiteral("zezizod"));
    return *ownSettings_;
}

// The pointer is not owned. The combo is refilled from the new store.
void TRawWorkbench::SetSettings(QSettings* settings)
{
    settings_ = settings;
    RefreshPresets();
}

// Names are stored percent-encoded as UTF-8 and decoded here, then sorted ignoring case.
QStringList TRawWorkbench::PresetNames() const
{
    QSettings& s = Settings();
    s.beginGroup(QStringLiteral("RawPresets"));
    QStringList names;
    for (const QString& key : s.childKeys())
        names << QString::fromUtf8(QByteArray::fromPercentEncoding(key.toUtf8()));
    s.endGroup();
    names.sort(Qt::CaseInsensitive);
    return names;
}

namespace {
// Encoding keeps '/' out of the key, so "a/b" becomes the single key "a%2Fb" instead of a subgroup
// "a". Encoding also turns a space into "%20".
QString PresetKey(const QString& name)
{
    return QStringLiteral("RawPresets/") + QString::fromLatin1(name.toUtf8().toPercentEncoding());
}
}  // namespace

// An existing preset of the same name is overwritten; the saved name is then selected.
void TRawWorkbench::SavePreset(const QString& name)
{
    Settings().setValue(PresetKey(name), QString::fromStdString(PXRawLayoutToText(CurrentLayout())));
    RefreshPresets();
    Presets->setCurrentText(name);
}

// A missing preset reads as empty text and returns false. A text that fails to parse is reported
// in the size note.
bool TRawWorkbench::LoadPreset(const QString& name)
{
    const QString text = Settings().value(PresetKey(name)).toString();
    if (text.isEmpty())
        return false;
    try {
        ShowLayout(PXRawLayoutFromText(text.toStdString()));
    } catch (const EPXException& e) {
        SizeText->setText(QString::fromStdString(e.what()));
        return false;
    }
    return true;
}

void TRawWorkbench::DeletePreset(const QString& name)
{
    Settings().remove(PresetKey(name));
    RefreshPresets();
}

// The old value is copied to the new key before the old key is removed. This fails when the source
// is missing, the new name is empty, or the name is already used. The name check is
// case-sensitive, and renaming a preset to its own name also fails.
bool TRawWorkbench::RenamePreset(const QString& from, const QString& to)
{
    const QString text = Settings().value(PresetKey(from)).toString();
    if (text.isEmpty() || to.isEmpty() || PresetNames().contains(to))
        return false;
    Settings().setValue(PresetKey(to), text);
    Settings().remove(PresetKey(from));
    RefreshPresets();
    Presets->setCurrentText(to);
    return true;
}

// The previous choice is selected again when its name is still listed. A deleted name leaves the
// selection where the refill put it.
void TRawWorkbench::RefreshPresets()
{
    const QString current = Presets->currentText();
    Presets->clear();
    Presets->addItems(PresetNames());
    Presets->setCurrentText(current);
}

// TRastrumIO: the component through which every image is loaded and saved. It works on one
// bitmap (an attached view's, one given to it, or its own), owns a TIOParams record, picks the
// format (by content on loading, by extension on saving), calls the format's reader or writer,
// reports progress, refreshes the view and can run each operation on a background thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/kvpxdefs.h"
#include "io/pxopensavedlg.h"
#include "io/pxview.h"

class TStream;
class TPXBitmap;
class TIOParams;
class TRastrumIO;

// One background load or save: runs the operation again on its own thread, where it then runs
// directly. Created, registered and joined by its TRastrumIO.
class TPXIOThread {
public:
    TPXIOThread(TRastrumIO& owner, std::function<void()> operation);
    TPXIOThread(const TPXIOThread&) = delete;
    TPXIOThread& operator=(const TPXIOThread&) = delete;
    std::thread::id Id() const { return thread_.get_id(); }

private:
    friend class TRastrumIO;
    void Body();
    TRastrumIO& owner_;
    std::function<void()> operation_;
    std::thread thread_;
};

// The reader and writer shapes the frames run.
using TPXIOReadFn = std::function<void(TStream& stream, TPXBitmap& bitmap, TIOParams& params, TProgressRecord& progress)>;
using TPXIOWriteFn = std::function<void(TStream& stream, TPXBitmap& bitmap, TIOParams& params, TProgressRecord& progress)>;

class TRastrumIO {
public:
    // Without a bitmap: the component creates and owns one.
    TRastrumIO();
    // Works on an outside bitmap (not owned).
    explicit TRastrumIO(TPXBitmap* bitmap);
    TRastrumIO(const TRastrumIO&) = delete;
    TRastrumIO& operator=(const TRastrumIO&) = delete;
    ~TRastrumIO();

    // --- attachment -----------------------------------------------------------------------
    TPXView* AttachedRastrum() const { return view_; }
    // Works on the view's bitmap from now on; nullptr goes back to an own bitmap. Raises
    // "PXBitmap invalid!" when the view has no bitmap. A multi-image view is ignored.
    void SetAttachedRastrum(TPXView* view);
    TPXBitmap* AttachedBitmap() const { return ownsBitmap_ ? nullptr : bitmap_; }
    // Works on the given bitmap (detaching the view); nullptr with a view attached does nothing,
    // without one goes back to an own bitmap.
    void SetAttachedBitmap(TPXBitmap* bitmap);
    // The bitmap loads fill and saves read.
    TPXBitmap* Bitmap() const { return bitmap_; }
    bool OwnsBitmap() const { return ownsBitmap_; }

    // The parameter record in use: the current bitmap's own when it carries one.
    TIOParams& Params();

    // --- properties -----------------------------------------------------------------------
    TColor Background();
    void SetBackground(TColor colour);
    bool StreamHeaders() const { return streamHeaders_; }
    void SetStreamHeaders(bool v) { streamHeaders_ = v; }
    bool AutoAdjustDPI() const { return autoAdjustDPI_; }
    void SetAutoAdjustDPI(bool v) { autoAdjustDPI_ = v; }
    bool FilteredAdjustDPI() const { return filteredAdjustDPI_; }
    void SetFilteredAdjustDPI(bool v) { filteredAdjustDPI_ = v; }
    bool WicFastLoading() const { return wicFastLoading_; }
    void SetWicFastLoading(bool v) { wicFastLoading_ = v; }  // no platform codecs here: no effect
    bool SimplifiedParamsDialogs() const { return simplifiedParamsDialogs_; }
    void SetSimplifiedParamsDialogs(bool v) { simplifiedParamsDialogs_ = v; }
    bool NativePixelFormat();
    void SetNativePixelFormat(bool v);
    std::string RastrumVersion() const;
    bool AsyncMode() const { return asyncMode_; }
    void SetAsyncMode(bool v) { asyncMode_ = v; }
    // Read: the outcome of the last operation (True = failed or aborted). Write: asks a running
    // operation to stop.
    bool Aborting() const { return aborting_; }
    void SetAborting(bool v) { aborting_ = v; }
    // 0 idle, 1 loading, 2 saving.
    uint8_t IOState() const { return ioState_; }
    // Why the last load or save failed, in words for the user ("" when it did not say), and what
    // the last load put up with in a damaged file that still loaded. Read them once the
    // operation has finished.
    const std::string& LastError() const { return lastError_; }
    const std::vector<std::string>& Warnings() const { return warnings_; }
    // Saves replace a file that nobody may write to (a file the user made read-only) only while
    // this is set; otherwise they fail with "Permission denied".
    bool OverwriteReadOnly() const { return overwriteReadOnly_; }
    void SetOverwriteReadOnly(bool v) { overwriteReadOnly_ = v; }

    TPXProgressEvent OnProgress;
    std::function<void(TRastrumIO* sender)> OnFinishWork;

    // Keeps the composed canvas of the last animated GIF loaded from a file, so that loading the
    // same or the next frame of that file starts from it instead of from frame 0. Default off.
    bool CacheGifFrames() const { return cacheGifFrames_; }
    void SetCacheGifFrames(bool v);

    // --- loading and saving ---------------------------------------------------------------
    // Format by content, the extension as fallback.
    bool LoadFromFile(const std::string& name);
    // Known file type (0: by content). "name::n" loads image n of a multi-image file.
    bool LoadFromFileFormat(const std::string& name, int32_t fileType);
    // From the stream's position; fileType 0: by content.
    bool LoadFromStream(TStream& stream, int32_t fileType = 0);
    // Reads only what the file says about its image (size, samples, resolution, metadata, and the
    // LoadPixelFormat a load would give) into Params, leaving the bitmap alone. False when the
    // file type has no reader that can stop there (raw data, plug-ins) or the header is bad.
    bool LoadParamsFromStream(TStream& stream, int32_t fileType);
    // Whether LoadParamsFromStream can read this file type.
    bool CanLoadParams(int32_t fileType);
    // fileType 0: by the name's extension. The file is written beside the target and renamed over
    // it only when the writer succeeded, so a failed save leaves an existing file as it was.
    void SaveToFile(const std::string& name, int32_t fileType = 0);
    // fileType 0: the parameters' FileType, JPEG when that is 0.
    void SaveToStream(TStream& stream, int32_t fileType = 0);
    // Adds the image as a page to an existing multi-page file (TIFF: at Params().TiffImageIndex,
    // at the end when that is beyond the last page); a file that does not exist yet is created
    // with the one page. The result replaces the file only once it is complete, so a failed
    // insertion leaves the file as it was. fileType 0: by the name's extension.
    void InsertToFile(const std::string& name, int32_t fileType = 0);

    // Raw pixel data in the layout of the parameters' Raw* fields, into the current bitmap as
    // the caller allocated it.
    bool LoadFromFileRaw(const std::string& name);
    bool LoadFromStreamRaw(TStream& stream);
    void SaveToFileRaw(const std::string& name);
    void SaveToStreamRaw(TStream& stream);

    // --- file dialogs (pxopensavedlg.cpp) --------------------------------------------------
    // Run the library's open or save dialog; the chosen file name, or "" when cancelled.
    std::string ExecuteOpenDialog(const std::string& initialDir = std::string(),
                                  const std::string& initialFileName = std::string(),
                                  TPXShowFormats showFormats = pxsfImagesAndVideos, int32_t autoSetFilterFileType = -1,
                                  int32_t filterDefault = -1, const std::string& filter = std::string(),
                                  const std::string& title = std::string(),
                                  const std::string& extendedFilters = std::string(), int32_t filterIndex = 0,
                                  bool alwaysAnimate = false);
    std::string ExecuteSaveDialog(const std::string& initialDir = std::string(),
                                  const std::string& initialFileName = std::string(), bool overwritePrompt = false,
                                  TPXShowFormats showFormats = pxsfImagesAndVideos, int32_t autoSetFilterFileType = -1,
                                  int32_t filterDefault = -1, const std::string& filter = std::string(),
                                  const std::string& title = std::string(),
                                  const std::string& extendedFilters = std::string(), int32_t filterIndex = 0,
                                  bool alwaysAnimate = false);
    // The platform step of the dialogs this component runs; empty: the program's default runner.
    TPXFileDialogRunner FileDialogRunner;
    // What those dialogs remember between runs (last folder, last filter entry).
    TPXFileDialogMemory DialogMemory;

    // Waits until no background operation runs; with abort, asks them to stop first.
    void WaitThreads(bool abort);
    // Number of background operations still running.
    int32_t ThreadCount();

    // The component's progress routine: forwards to OnProgress (posted to the view from a
    // background thread).
    void DoProgress(void* sender, int percent);

private:
    friend class TPXIOThread;

    // Frames.
    bool LoadFileFrame(const std::string& name, int32_t fileType, const TPXIOReadFn& reader, bool raw);
    bool LoadStreamFrame(TStream& stream, const std::string& name, int32_t fileType, const TPXIOReadFn& reader,
                         bool raw);
    void SaveFileFrame(const std::string& name, int32_t fileType, const TPXIOWriteFn& writer, bool keepExisting);
    void SaveStreamFrame(TStream& stream, int32_t fileType, const TPXIOWriteFn& writer);
    void GiveUpLoad();
    // What every load does to the parameters after the reader: name, type, resolution defaults.
    void FinishParams(TIOParams& params, const std::string& name, int32_t fileType, bool raw);

    // Readers and writers of a file type (stream forms include the block header).
    bool ReaderFor(int32_t fileType, bool forStream, TPXIOReadFn& reader, bool paramsOnly = false);
    bool WriterFor(int32_t fileType, bool forStream, TPXIOWriteFn& writer);
    bool IsKnownFileType(int32_t fileType);

    void CheckBitmapForLoad();
    void CheckBitmapForSave();
    TProgressRecord MakeProgress();
    // The outcome of an operation: cleared when it starts; a failure that escaped as an exception
    // is kept as the reason when the reader or writer gave none.
    void ClearOutcome();
    void NoteFailure(const std::exception_ptr& failure);
    void StartNotification(int32_t kind);
    void FinishNotification(int32_t kind);
    void SetIOState(uint8_t state);
    void RefreshView();
    void AdjustDPI();

    // Threads.
    bool InOwnThread();
    bool MustRunAsync();
    void StartThread(std::function<void()> operation);
    void ThreadFinished(TPXIOThread* thread);

    // GIF frames composed on a canvas (rastrumiogif.cpp).
    using TPXGifFrameLoader = void (*)(TStream& stream, TPXBitmap& bitmap, TIOParams& params, TProgressRecord& progress,
                                       bool paramsOnly);
    void ComposeGIF(TStream& stream, TPXBitmap& bitmap, TIOParams& params, TProgressRecord& progress,
                    TPXGifFrameLoader load);
    struct TPXGifCache;
    struct TPXGifCacheDeleter {
        void operator()(TPXGifCache* cache) const;
    };
    std::unique_ptr<TPXGifCache, TPXGifCacheDeleter> gifCache_;
    bool cacheGifFrames_ = false;
    std::string loadingName_;  // the file a load reads, empty for streams

    // Attachment.
    static void ViewChanged(void* data, TPXView* view, int32_t kind);
    void DropViewListener();
    void UseOwnBitmap();

    TPXBitmap* bitmap_ = nullptr;
    std::unique_ptr<TPXBitmap> ownBitmap_;
    bool ownsBitmap_ = true;
    TPXView* view_ = nullptr;
    TPXChangeListenerHandle listener_ = nullptr;
    std::unique_ptr<TIOParams> params_;

    bool aborting_ = false;
    std::string lastError_;
    std::vector<std::string> warnings_;
    bool overwriteReadOnly_ = false;
    std::atomic<bool> asyncMode_{false};
    std::atomic<uint8_t> ioState_{0};
    TColor background_ = 0;
    bool streamHeaders_ = false;
    bool autoAdjustDPI_ = false;
    bool filteredAdjustDPI_ = false;
    bool wicFastLoading_ = false;
    bool simplifiedParamsDialogs_ = true;

    std::mutex threadMutex_;
    std::condition_variable threadsDone_;
    std::map<TPXIOThread*, std::unique_ptr<TPXIOThread>> threads_;
    std::vector<std::unique_ptr<TPXIOThread>> finished_;  // ended, to be joined
};

/*
 * Loads and saves images for a bitmap that is either the component's own, one attached directly,
 * or the current bitmap of an attached view, and reports start, progress and finish to that view.
 * Public loads and saves pick a format id, get a reader or writer closure from ReaderFor or
 * WriterFor, and pass it to a load or save frame. The frame resets the abort flag and error text,
 * runs the closure, finishes the parameters, refreshes the view and always sends the finish
 * notification before rethrowing a failure. When the bitmap is not the component's own and async
 * mode is on, a file frame re-enters itself on a TPXIOThread. The component's threads are tracked
 * under threadMutex_, and InOwnThread decides whether view calls are made directly or posted as
 * messages.
 */
#include "io/rastrumio.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <exception>
#include <filesystem>
#include <vector>

#include "bitmap/pxbitmap.h"
#include "common/kvpxutils.h"
#include "common/pxsettings.h"
#include "io/pxformatio.h"
#include "io/pxioparams.h"
#include "io/pxrawbitmap.h"
#include "io/pxregistrylink.h"
#include "platform/pxstreams.h"

namespace {
// File type ids the component treats specially.
constexpr int32_t ftTIFF = 1;
constexpr int32_t ftGIF = 2;
constexpr int32_t ftJPEG = 3;
constexpr int32_t ftPCX = 4;
constexpr int32_t ftPNG = 8;
constexpr int32_t ftDCX = 19;
constexpr int32_t ftRaw = 21;
constexpr int32_t ftPDF = 18;
constexpr int32_t ftLayers = 26;
constexpr int32_t ftSVG = 31;

// Ids that the component loads and saves through its own dispatch (the library's formats).
bool IsBuiltInId(int32_t id)
{
    // Ids 30 and 35 through 98 fall through to false and count as plug-in ids in ReaderFor and
    // WriterFor.
    switch (id) {
    case 1: case 2: case 3: case 4: case 5: case 6: case 7: case 8: case 9: case 10: case 11: case 12:
    case 13: case 14: case 15: case 16: case 17: case 18: case 19: case 20: case 21: case 22: case 23:
    case 24: case 25: case 26: case 27: case 28: case 29: case 31: case 32: case 33: case 34: case 99:
    case 8292:
        return true;
    default:
        return false;
    }
}

std::string LowerCase(std::string s)
{
    // Only ASCII letters are folded, so bytes outside A–Z pass through unchanged.
    for (auto& c : s)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    return s;
}

// Names that would have to be downloaded: the library reads local files only.
bool LooksLikeURL(const std::string& name)
{
    const std::string low = LowerCase(name.substr(0, 8));
    return low.rfind("http://", 0) == 0 || low.rfind("https://", 0) == 0 || low.rfind("ftp://", 0) == 0;
}

// Names that point inside an archive file ("photos.zip/a.png"): archives are not extracted.
bool LooksLikeArchivePath(const std::string& name)
{
    static const char* const extensions[] = {".zip", ".zipx", ".7z", ".rar"};
    // Every prefix that ends before a '/' is tried: for "a/photos.zip/b.png" the prefixes "a" and
    // "a/photos.zip" are checked. Backslashes are not treated as separators.
    for (size_t slash = name.find('/'); slash != std::string::npos; slash = name.find('/', slash + 1)) {
        const std::string prefix = name.substr(0, slash);
        const std::string low = LowerCase(prefix);
        for (const char* ext : extensions) {
            const size_t n = std::strlen(ext);
            // The strict greater-than keeps a bare ".zip" from matching, and the extension test
            // runs before the file system is asked.
            if (low.size() > n && low.compare(low.size() - n, n, ext) == 0) {
                std::error_code ec;
                // Only an existing regular file counts, so a folder named "x.zip" does not make
                // the path an archive path. The error_code overload reports failure through ec
                // instead of throwing.
                if (std::filesystem::is_regular_file(prefix, ec))
                    return true;
            }
        }
    }
    return false;
}

// The 12-byte block that frames JPEG, PCX and TIFF images in streams: a 4-byte tag, four zero
// bytes and the image's length (32-bit little-endian).
const char* BlockTag(int32_t fileType)
{
    // Only these three types get a frame; every other type returns nullptr, and the reader and
    // writer then leave the stream unframed.
    switch (fileType) {
    case ftJPEG: return "JFIF";
    case ftPCX: return "PCX2";
    case ftTIFF: return "TIFF";
    default: return nullptr;
    }
}

TPXIOReadFn HandlerReader(TPXFormatHandlers::LoadFn load, bool paramsOnly)
{
    // The lambda binds paramsOnly so the handler's five-argument signature fits the four-argument
    // TPXIOReadFn.
    return [load, paramsOnly](TStream& s, TPXBitmap& b, TIOParams& p, TProgressRecord& pr) {
        load(s, b, p, pr, paramsOnly);
    };
}
}  // namespace

// ---------------------------------------------------------------------------------------------
TPXIOThread::TPXIOThread(TRastrumIO& owner, std::function<void()> operation)
    : owner_(owner), operation_(std::move(operation)), thread_([this] { Body(); })
{
}

// Runs on the new thread. The operation may be a frame that calls back into the component, and
// ThreadFinished hands this object to finished_ so another thread can join it.
void TPXIOThread::Body()
{
    {
        // The creator registers this thread under the lock; waiting for it here makes the
        // registration visible before the operation asks whether it runs on a component thread.
        std::lock_guard<std::mutex> lock(owner_.threadMutex_);
    }
    try {
        operation_();
    } catch (...) {
        // Nobody is there to catch it: the failure is the outcome of the operation.
        owner_.aborting_ = true;
    }
    // This is the last use of the owner from this thread. After it returns, a waiter may join and
    // destroy this object.
    owner_.ThreadFinished(this);
}

// ---------------------------------------------------------------------------------------------
TRastrumIO::TRastrumIO()
{
    // A fresh component starts on a bitmap of its own, so loads and saves work before anything is
    // attached.
    ownBitmap_ = std::make_unique<TPXBitmap>();
    bitmap_ = ownBitmap_.get();
    ownsBitmap_ = true;
    params_ = std::make_unique<TIOParams>(this);
    // The params read bitmap_ through this lambda whenever they need it, so they follow later
    // changes of bitmap_.
    params_->BindOwnerBitmapSource([this] { return bitmap_; });
    params_->ResetToDefaults();
}

// Delegates first so the own bitmap and the params exist, then switches to the given bitmap. A
// nullptr keeps the own bitmap.
TRastrumIO::TRastrumIO(TPXBitmap* bitmap) : TRastrumIO() { SetAttachedBitmap(bitmap); }

TRastrumIO::~TRastrumIO()
{
    // Running threads finish their work because abort is false. The listener is removed afterwards
    // so a view event cannot reach a component that is being destroyed.
    WaitThreads(false);
    DropViewListener();
}

void TRastrumIO::UseOwnBitmap()
{
    // An existing own bitmap is reused, so switching back keeps the image it last held.
    if (!ownBitmap_)
        ownBitmap_ = std::make_unique<TPXBitmap>();
    bitmap_ = ownBitmap_.get();
    ownsBitmap_ = true;
}

void TRastrumIO::DropViewListener()
{
    if (view_ && listener_)
        view_->RemoveChangeListener(listener_);
    listener_ = nullptr;
}

void TRastrumIO::ViewChanged(void* data, TPXView* view, int32_t kind)
{
    // data is the this pointer registered in SetAttachedRastrum.
    auto* self = static_cast<TRastrumIO*>(data);
    // Events from a view this component has since left are ignored.
    if (view != self->view_)
        return;
    if (kind == PXViewDestroyed) {
        // The view and its bitmap are going away: fall back to a bitmap of our own.
        self->listener_ = nullptr;  // the view frees its listeners itself
        self->view_ = nullptr;
        self->UseOwnBitmap();
    } else if (kind == PXViewBitmapReplaced && !self->ownsBitmap_) {
        if (TPXBitmap* b = view->GetPXBitmap())
            self->bitmap_ = b;
    }
}

void TRastrumIO::SetAttachedRastrum(TPXView* view)
{
    // Multi-image views are refused silently, and the current attachment stays in place.
    if (view && view->IsMultiImageView())
        return;
    if (!view) {
        DropViewListener();
        view_ = nullptr;
        UseOwnBitmap();
        return;
    }
    TPXBitmap* bitmap = view->GetPXBitmap();
    // Thrown before any state changes, so the previous attachment survives the failure.
    if (!bitmap)
        throw EPXException("PXBitmap invalid!");
    DropViewListener();
    // The own bitmap is freed. UseOwnBitmap creates a new one if the view later goes away.
    ownBitmap_.reset();
    ownsBitmap_ = false;
    bitmap_ = bitmap;
    view_ = view;
    listener_ = view_->AddChangeListener(&TRastrumIO::ViewChanged, this);
}

void TRastrumIO::SetAttachedBitmap(TPXBitmap* bitmap)
{
    DropViewListener();
    if (!bitmap) {
        // With a view attached, a nullptr keeps bitmap_ as it is. Without a view, the component
        // falls back to its own bitmap.
        if (view_)
            return;
        UseOwnBitmap();
        return;
    }
    view_ = nullptr;
    ownBitmap_.reset();
    ownsBitmap_ = false;
    bitmap_ = bitmap;
}

TIOParams& TRastrumIO::Params()
{
    // A bitmap that carries its own parameters takes precedence over the component's, so these
    // accessors and the frames all work on the bitmap's copy.
    if (bitmap_ && bitmap_->HasParams())
        return *bitmap_->Params();
    return *params_;
}

// With a view the colour is the view's, and SetBackground does nothing. The PNG and GIF readers
// rely on this pair.
TColor TRastrumIO::Background() { return view_ ? view_->Background() : background_; }

void TRastrumIO::SetBackground(TColor colour)
{
    if (!view_)
        background_ = colour;
}

bool TRastrumIO::NativePixelFormat() { return Params().NativePixelFormat; }
void TRastrumIO::SetNativePixelFormat(bool v) { Params().NativePixelFormat = v; }

std::string TRastrumIO::RastrumVersion() const { return "0.1.0"; }

// ---------------------------------------------------------------------------------------------
// Threads.
bool TRastrumIO::InOwnThread()
{
    // A thread is "own" only while it is registered in threads_. ThreadFinished removes it before
    // the thread ends.
    const auto me = std::this_thread::get_id();
    std::lock_guard<std::mutex> lock(threadMutex_);
    for (const auto& [key, thread] : threads_)
        if (thread->Id() == me)
            return true;
    return false;
}

// Async runs need a bitmap that is not the component's own, async mode on, and a caller that is
// not already a component thread. The last condition keeps the re-entered frame on its thread from
// spawning another one.
bool TRastrumIO::MustRunAsync() { return !ownsBitmap_ && asyncMode_ && !InOwnThread(); }

void TRastrumIO::StartThread(std::function<void()> operation)
{
    // Threads that have ended are swapped out under the lock and joined after it is released. A
    // thread that was just moved to finished_ may still hold the mutex on its way out of
    // ThreadFinished.
    std::vector<std::unique_ptr<TPXIOThread>> ended;
    {
        std::lock_guard<std::mutex> lock(threadMutex_);
        ended.swap(finished_);
        auto thread = std::make_unique<TPXIOThread>(*this, std::move(operation));
        TPXIOThread* key = thread.get();
        // The thread is already running, but Body blocks on threadMutex_ until this emplace is
        // done and the lock is released.
        threads_.emplace(key, std::move(thread));
    }
    for (auto& t : ended)
        if (t->thread_.joinable())
            t->thread_.join();
}

void TRastrumIO::ThreadFinished(TPXIOThread* thread)
{
    std::lock_guard<std::mutex> lock(threadMutex_);
    // extract moves ownership out of the map without destroying the thread object. A thread cannot
    // join itself, so another thread joins it later.
    auto node = threads_.extract(thread);
    if (!node.empty())
        finished_.push_back(std::move(node.mapped()));
    // Waiters in WaitThreads wake only when the last thread has gone.
    if (threads_.empty())
        threadsDone_.notify_all();
}

void TRastrumIO::WaitThreads(bool abort)
{
    if (InOwnThread())
        return;  // a component thread waiting for itself would never wake
    std::vector<std::unique_ptr<TPXIOThread>> ended;
    {
        std::unique_lock<std::mutex> lock(threadMutex_);
        for (;;) {
            // The flag is set again after each wake, because a frame that starts on a thread
            // resets aborting_ to false.
            if (abort)
                aborting_ = true;
            if (threads_.empty())
                break;
            threadsDone_.wait(lock);
        }
        // The joins run outside the lock for the same reason as in StartThread.
        ended.swap(finished_);
    }
    for (auto& t : ended)
        if (t->thread_.joinable())
            t->thread_.join();
}

int32_t TRastrumIO::ThreadCount()
{
    std::lock_guard<std::mutex> lock(threadMutex_);
    return int32_t(threads_.size());
}

// ---------------------------------------------------------------------------------------------
// Notifications and progress.
void TRastrumIO::SetIOState(uint8_t state)
{
    // The component's own copy is always updated. The view's copy changes only when this call is
    // not on a component thread.
    ioState_ = state;
    // The view's copy is only touched from the thread that owns the view.
    if (view_ && !InOwnThread())
        view_->SetIOState(state);
}

void TRastrumIO::StartNotification(int32_t kind)
{
    // The work kind maps to an I/O state: 0 gives 1 (loading), 2 gives 2 (saving), 4 gives 4 and 6
    // gives 3. Any other kind throws before any state or notification changes.
    switch (kind) {
    case 0: SetIOState(1); break;
    case 2: SetIOState(2); break;
    case 4: SetIOState(4); break;
    case 6: SetIOState(3); break;
    default: throw EPXException(PXErrorText(11, 11021));
    }
    if (view_ && view_->HasParentWindow()) {
        // From a component thread the notification is posted, and EnsureWindowCreated comes first
        // as the view interface requires. Other callers notify the view directly.
        if (InOwnThread()) {
            view_->EnsureWindowCreated();
            view_->PostMessage(PXM_IONOTIFY, kind);
        } else {
            view_->IONotify(kind);
        }
    }
}

void TRastrumIO::FinishNotification(int32_t kind)
{
    // Taken once, so every branch below agrees on which thread is running.
    const bool background = InOwnThread();
    if (view_ && view_->HasParentWindow()) {
        if (background) {
            view_->EnsureWindowCreated();
            view_->PostMessage(PXM_IONOTIFY, kind);
        } else {
            view_->IONotify(kind);
        }
    }
    // Progress always reaches 100, even when the work failed or was aborted.
    DoProgress(this, 100);
    if (OnFinishWork) {
        // From a background thread with a window, OnFinishWork is run by the view on its own
        // thread when PXM_FINISHWORK arrives. Otherwise it is called here.
        if (background && view_ && view_->HasParentWindow())
            view_->PostMessage(PXM_FINISHWORK, 0);
        else
            OnFinishWork(this);
    }
    // Reset last, so the state shows busy until every finish notification has gone out.
    SetIOState(0);
}

void TRastrumIO::DoProgress(void* sender, int percent)
{
    if (!OnProgress)
        return;
    // The posted form carries only the percent. The view answers it with OnProgress(view,
    // percent), so the sender given here is lost on that path.
    if (view_ && view_->HasParentWindow() && InOwnThread()) {
        view_->EnsureWindowCreated();
        view_->PostMessage(PXM_PROGRESS, percent);
    } else {
        OnProgress(sender, percent);
    }
}

TProgressRecord TRastrumIO::MakeProgress()
{
    TProgressRecord p;
    // Readers and writers report through this record. The abort flag, reason and warnings point
    // into the component, so what they set is what the frames read afterwards.
    p.OnProgress = [this](void* sender, int percent) { DoProgress(sender, percent); };
    p.Sender = this;
    p.Scale = 0.0;
    p.AbortFlag = &aborting_;
    p.Reason = &lastError_;
    p.Warnings = &warnings_;
    return p;
}

void TRastrumIO::ClearOutcome()
{
    lastError_.clear();
    warnings_.clear();
}

void TRastrumIO::NoteFailure(const std::exception_ptr& failure)
{
    // The first recorded reason wins. A reason a reader already stored through the progress record
    // is not overwritten by the exception text.
    if (!lastError_.empty())
        return;
    try {
        std::rethrow_exception(failure);
    } catch (const std::bad_alloc&) {
        lastError_ = "Out of memory";
    } catch (const std::exception& e) {
        lastError_ = e.what();
    } catch (...) {
    }
}

void TRastrumIO::RefreshView()
{
    if (!view_)
        return;
    // From a component thread the view must not be touched directly. The posted PXM_UPDATE makes
    // the view refresh itself.
    if (InOwnThread()) {
        // The view is refreshed by its own thread when the message arrives.
        view_->EnsureWindowCreated();
        view_->PostMessage(PXM_UPDATE, 0);
        return;
    }
    // The reason is set before Update so the view knows that a newly loaded image is being shown.
    view_->SetUpdateReason(PXUpdateReasonImageLoaded);
    view_->Update();
    view_->ImageChanged(0);
    view_->NewImageLoaded();
}

void TRastrumIO::GiveUpLoad()
{
    // Used when a load is refused before any frame runs. It still sends a finish notification, so
    // the view leaves any busy state.
    aborting_ = true;
    ClearOutcome();
    FinishNotification(8);
}

// ---------------------------------------------------------------------------------------------
// Checking the bitmap.
void TRastrumIO::CheckBitmapForLoad()
{
    if (view_) {
        // Outside the component's threads, pending loads finish first, so the bitmap taken from
        // the view is not one still being filled.
        if (!InOwnThread())
            WaitThreads(false);
        // The bitmap is fetched from the view again on every load and save, because its current
        // layer may have changed since the last call.
        if (TPXBitmap* b = view_->GetPXBitmap())
            bitmap_ = b;
        else
            throw EPXException("Active layer does not contain a bitmap");
        return;
    }
    if (!bitmap_)
        throw EPXException("Bitmap is not valid");
}

void TRastrumIO::CheckBitmapForSave()
{
    CheckBitmapForLoad();
    // An empty image is refused with a view too: saving it would replace a file with nothing.
    if ((bitmap_->Width() <= 0 || bitmap_->Height() <= 0 || bitmap_->RowLen() <= 0 ||
                   bitmap_->BitCount() <= 0))
        throw EPXException("Bitmap is not valid");
}

// ---------------------------------------------------------------------------------------------
// Dispatch.
bool TRastrumIO::IsKnownFileType(int32_t fileType)
{
    // Id 0 means no format was found and is never known.
    if (fileType == 0)
        return false;
    const auto link = PXGetRegistryLink();
    if (link.IsRegistered)
        return link.IsRegistered(fileType) || fileType == ftRaw;
    // Without a registry the formats whose units are linked in are the known ones.
    return fileType == ftRaw || PXGetFormatHandlers(fileType) != nullptr;
}

bool TRastrumIO::ReaderFor(int32_t fileType, bool forStream, TPXIOReadFn& reader, bool paramsOnly)
{
    if (paramsOnly) {
        // Only the library's own readers that tell the pixel format can stop after the header.
        const TPXFormatHandlers* h = fileType == ftRaw ? nullptr : PXGetFormatHandlers(fileType);
        if (!h || !h->Load || !h->ParamsTellFormat)
            return false;
    }
    if (fileType == ftRaw) {
        reader = [](TStream& s, TPXBitmap& b, TIOParams& p, TProgressRecord& pr) { ReadRawBitmap(s, b, p, pr); };
        return true;
    }
    const TPXFormatHandlers* handlers = PXGetFormatHandlers(fileType);
    if (handlers && handlers->Load && fileType == ftPNG) {
        // PNG exchanges the background colour with the component: ours goes in as the default,
        // the file's bKGD colour comes out.
        const TPXFormatHandlers::LoadFn load = handlers->Load;
        reader = [this, load, paramsOnly](TStream& s, TPXBitmap& b, TIOParams& p, TProgressRecord& pr) {
            // The component's background goes in as the default colour, and whatever the reader
            // leaves in PngBackground comes back out. With a view attached, SetBackground ignores
            // the result.
            p.PngBackground = TColor2TRGB(ColorToRGB(Background()));
            load(s, b, p, pr, paramsOnly);
            SetBackground(TRGB2TColor(p.PngBackground));
        };
    } else if (handlers && handlers->Load && fileType == ftGIF) {
        // GIF frames are composed in turn unless the frame is wanted alone; the component's
        // background follows the file's transparent or background colour.
        const TPXFormatHandlers::LoadFn load = handlers->Load;
        reader = [this, load](TStream& s, TPXBitmap& b, TIOParams& p, TProgressRecord& pr) {
            if (p.GifSingleFrame)
                load(s, b, p, pr, false);
            else
                ComposeGIF(s, b, p, pr, load);
            // With a transparent colour in the file, that colour becomes the background; otherwise
            // the file's background colour does.
            SetBackground(TRGB2TColor(p.GifTransparent ? p.GifTransparentColor : p.GifBackground));
        };
    } else if (handlers && handlers->Load) {
        reader = HandlerReader(handlers->Load, paramsOnly);
    } else {
        const auto link = PXGetRegistryLink();
        // Without IsInternal, only the built-in list decides. With it, an id must be neither
        // internal nor built-in to count as a plug-in.
        const bool plugin = link.IsInternal ? !link.IsInternal(fileType) && !IsBuiltInId(fileType) : !IsBuiltInId(fileType);
        if (!plugin || !link.PluginReader)
            return false;
        TPXPluginReadFn read = link.PluginReader(fileType);
        if (!read)
            return false;
        reader = [read](TStream& s, TPXBitmap& b, TIOParams& p, TProgressRecord& pr) {
            // Plug-in readers return here, so they are never wrapped in a block header even on
            // streams.
            read(s, b, p, p.IsPreview, pr);
        };
        return true;
    }
    const char* tag = BlockTag(fileType);
    // Stream loads of PCX and TIFF expect the block header when StreamHeaders is on; JPEG stream
    // loads always look for one.
    if (!forStream || !tag || (fileType != ftJPEG && !streamHeaders_))
        return true;
    TPXIOReadFn inner = std::move(reader);
    reader = [inner, tag, fileType](TStream& s, TPXBitmap& b, TIOParams& p, TProgressRecord& pr) {
        const int64_t start = s.Position();
        uint8_t head[12] = {};
        const int64_t got = s.Read(head, 12);
        // Only the tag and the first zero byte are checked, and the length is read from bytes 8 to
        // 11.
        if (got == 12 && std::memcmp(head, tag, 4) == 0 && head[4] == 0) {
            const int64_t length = ReadLE32(head + 8);
            if (fileType == ftPCX) {
                // A PCX image is measured from its end (the palette of 8-bit images): the reader
                // sees the framed bytes alone.
                std::vector<uint8_t> data(static_cast<size_t>(std::min(length, s.Size() - start - 12)));
                const int64_t read = std::max<int64_t>(s.Read(data.data(), int64_t(data.size())), 0);
                TPXMemoryViewStream framed(data.data(), read);
                inner(framed, b, p, pr);
            } else {
                inner(s, b, p, pr);
            }
            // The stream is left just past the framed image, whatever the inner reader consumed.
            // The position is clamped to the stream size for a short stream.
            s.Seek(std::min(start + 12 + length, s.Size()), soBeginning);
            return;
        }
        if (fileType == ftPCX) {
            // A PCX stream without the 12-byte block may start with a 4-byte "PCX\0" marker. The
            // image follows that marker.
            if (got >= 4 && std::memcmp(head, "PCX\0", 4) == 0) {
                s.Seek(start + 4, soBeginning);
                inner(s, b, p, pr);
                return;
            }
            s.Seek(start, soBeginning);
            // A PCX stream with neither header is refused. The position goes back to start and the
            // load is aborted without reading.
            pr.Abort();
            return;
        }
        // JPEG and TIFF without the block are read from the original position as a plain image.
        s.Seek(start, soBeginning);
        inner(s, b, p, pr);
    };
    return true;
}

bool TRastrumIO::WriterFor(int32_t fileType, bool forStream, TPXIOWriteFn& writer)
{
    if (fileType == ftRaw) {
        writer = [](TStream& s, TPXBitmap& b, TIOParams& p, TProgressRecord& pr) { WriteRawBitmap(s, b, p, pr); };
        return true;
    }
    const TPXFormatHandlers* handlers = PXGetFormatHandlers(fileType);
    if (handlers && handlers->Save) {
        writer = handlers->Save;
    } else {
        const auto link = PXGetRegistryLink();
        // Built-in and internal ids without a Save handler have no writer. Only plug-in ids go on
        // to the registry.
        if (IsBuiltInId(fileType) || (link.IsInternal && link.IsInternal(fileType)))
            return false;
        TPXPluginWriteFn write = link.PluginWriter ? link.PluginWriter(fileType) : TPXPluginWriteFn();
        if (!write)
            return false;
        // Plug-ins take px24RGB (or px1g); they get a converted copy, the bitmap stays as it is.
        writer = [write](TStream& s, TPXBitmap& b, TIOParams& p, TProgressRecord& pr) {
            const int64_t start = s.Position();
            // A bitmap in another pixel format is copied and converted to px24RGB. Only the copy
            // is written, and the caller's bitmap keeps its format.
            if (b.PixelFormat() == px1g || b.PixelFormat() == px24RGB) {
                write(s, b, p, pr);
            } else {
                TPXBitmap copy(&b);
                copy.SetPixelFormat(px24RGB);
                write(s, copy, p, pr);
            }
            if (s.Position() <= start)
                pr.Abort();  // an empty file is no image
        };
        return true;
    }
    const char* tag = BlockTag(fileType);
    // Unlike ReaderFor, JPEG gets the block on save only when streamHeaders_ is on.
    if (!forStream || !tag || !streamHeaders_)
        return true;
    TPXIOWriteFn inner = std::move(writer);
    writer = [inner, tag](TStream& s, TPXBitmap& b, TIOParams& p, TProgressRecord& pr) {
        const int64_t start = s.Position();
        uint8_t head[12] = {};
        // Twelve zero bytes reserve the header until the image's length is known.
        if (s.Write(head, 12) != 12) {
            pr.Abort();
            return;
        }
        inner(s, b, p, pr);
        const int64_t end = s.Position();
        // Example: start 100, end 5112 gives a length of 5112 − 100 − 12 = 5000. The header is
        // then rewritten with the tag, four zero bytes and 5000.
        const int64_t length = end - start - 12;
        if (length < 0 || length > int64_t(UINT32_MAX)) {
            pr.Abort();
            return;
        }
        std::memcpy(head, tag, 4);
        WriteLE32(head + 8, uint32_t(length));
        s.Seek(start, soBeginning);
        if (s.Write(head, 12) != 12)
            pr.Abort();
        // The stream is left after the image so a following write appends to it.
        s.Seek(end, soBeginning);
    };
    return true;
}

// ---------------------------------------------------------------------------------------------
// The load frame.
bool TRastrumIO::LoadStreamFrame(TStream& stream, const std::string& name, int32_t fileType,
                                 const TPXIOReadFn& reader, bool raw)
{
    // The flag and the outcome are reset here, so a load started on a thread does not inherit an
    // abort set by WaitThreads before the thread started.
    aborting_ = false;
    ClearOutcome();
    TProgressRecord progress = MakeProgress();
    // With no bitmap the frame returns false before StartNotification, so no finish notification
    // is sent either.
    if (!bitmap_)
        return false;
    StartNotification(0);
    std::exception_ptr failure;
    try {
        TIOParams& params = Params();
        params.ClearMetadata(0);
        params.LoadPixelFormat = pxNull;
        // The previous image's alpha channel is removed so it cannot survive into an image that
        // has none.
        bitmap_->RemoveAlphaChannel();
        loadingName_ = name;
        reader(stream, *bitmap_, params, progress);
        // The file name, type and DPI are set only after the reader returns, so an exception
        // leaves them as they were.
        FinishParams(params, name, fileType, raw);
        RefreshView();
    } catch (...) {
        aborting_ = true;
        failure = std::current_exception();
        NoteFailure(failure);
    }
    // The finish notification comes before the rethrow, so the view leaves its loading state on
    // failure too.
    FinishNotification(1);
    if (failure)
        std::rethrow_exception(failure);
    // A reader that aborts through the progress record's flag, which points at aborting_, makes
    // the load return false without throwing.
    return !aborting_;
}

void TRastrumIO::FinishParams(TIOParams& params, const std::string& name, int32_t fileType, bool raw)
{
    params.FileName = name;
    params.FileType = fileType;
    // Raw loads keep the DPI the reader set. Values below 2 are treated as missing; for example, a
    // file that reports 0 dpi gets the global default.
    if (!raw) {
        const auto& settings = PXGlobalSettings();
        if (params.DpiX < 2)
            params.DpiX = settings.DefaultDpiX;
        if (params.DpiY < 2)
            params.DpiY = settings.DefaultDpiY;
        if (autoAdjustDPI_)
            AdjustDPI();
    }
}

bool TRastrumIO::CanLoadParams(int32_t fileType)
{
    TPXIOReadFn reader;
    // The stream form of the reader is asked for, but any header-only read needs a library handler
    // that tells the pixel format.
    return IsKnownFileType(fileType) && ReaderFor(fileType, true, reader, true);
}

bool TRastrumIO::LoadParamsFromStream(TStream& stream, int32_t fileType)
{
    TPXIOReadFn reader;
    if (!IsKnownFileType(fileType) || !ReaderFor(fileType, true, reader, true)) {
        // A refusal sets the abort flag but keeps the previous error text and sends no
        // notifications.
        aborting_ = true;
        return false;
    }
    aborting_ = false;
    ClearOutcome();
    TProgressRecord progress = MakeProgress();
    // No progress callback is given and no start or finish notification is sent, so a header read
    // is invisible to the view.
    progress.OnProgress = nullptr;
    TIOParams& params = Params();
    params.ClearMetadata(0);
    params.LoadPixelFormat = pxNull;
    TPXBitmap untouched;  // a parameters-only read allocates nothing
    reader(stream, untouched, params, progress);
    // An empty name is recorded, and the DPI defaults and AdjustDPI apply as for a full load.
    FinishParams(params, std::string(), fileType, false);
    return !aborting_;
}

bool TRastrumIO::LoadFileFrame(const std::string& name, int32_t fileType, const TPXIOReadFn& reader, bool raw)
{
    CheckBitmapForLoad();
    if (MustRunAsync()) {
        // Everything is captured by value because the caller's arguments may be gone when the
        // thread runs. On the thread MustRunAsync is false, so the frame loads directly. The true
        // returned here means only that the thread started.
        StartThread([this, name, fileType, reader, raw] { LoadFileFrame(name, fileType, reader, raw); });
        return true;
    }
    aborting_ = true;
    ClearOutcome();
    // If opening the file throws, aborting_ stays true and no notification is sent.
    TPXWideFileStream file(name, fmOpenRead);
    return LoadStreamFrame(file, name, fileType, reader, raw);
}

// ---------------------------------------------------------------------------------------------
// The save frames.
void TRastrumIO::SaveStreamFrame(TStream& stream, int32_t fileType, const TPXIOWriteFn& writer)
{
    // The flag stays set until the writer runs, so a failure in the parameter setup ends as an
    // aborted save.
    aborting_ = true;
    ClearOutcome();
    TProgressRecord progress = MakeProgress();
    StartNotification(2);
    std::exception_ptr failure;
    try {
        TIOParams& params = Params();
        if (fileType != ftRaw && PXGlobalSettings().AutoSetBitDepth)
            params.SetDefaultsForPixelFormat(bitmap_->PixelFormat(), fileType);
        aborting_ = false;
        writer(stream, *bitmap_, params, progress);
        // A writer that aborted without giving a reason gets the file stream's error text, when
        // the stream is a file.
        if (aborting_ && lastError_.empty())
            if (auto* file = dynamic_cast<TPXWideFileStream*>(&stream))
                lastError_ = file->ErrorText();
        // A stream save has no file name, so the name left from an earlier load or save is
        // cleared.
        params.FileName.clear();
        params.FileType = fileType;
    } catch (...) {
        aborting_ = true;
        failure = std::current_exception();
        NoteFailure(failure);
    }
    FinishNotification(3);
    if (failure)
        std::rethrow_exception(failure);
}

void TRastrumIO::SaveFileFrame(const std::string& name, int32_t fileType, const TPXIOWriteFn& writer,
                               bool keepExisting)
{
    // PDF, layer and SVG saves skip the bitmap check, so they can run even when the bitmap is
    // empty.
    if (fileType != ftPDF && fileType != ftLayers && fileType != ftSVG)
        CheckBitmapForSave();
    if (MustRunAsync()) {
        StartThread([this, name, fileType, writer, keepExisting] { SaveFileFrame(name, fileType, writer, keepExisting); });
        return;
    }
    aborting_ = true;
    ClearOutcome();
    TProgressRecord progress = MakeProgress();
    StartNotification(2);
    std::exception_ptr failure;
    try {
        TIOParams& params = Params();
        if (fileType != ftRaw && PXGlobalSettings().AutoSetBitDepth)
            params.SetDefaultsForPixelFormat(bitmap_->PixelFormat(), fileType);

        // The image goes to a new file that takes the target's place only once the writer has
        // succeeded, so a failed, aborted or killed save never destroys what was there.
        TPXReplacingFileStream file(name, overwriteReadOnly_);
        // A failure of the file itself (a full disk, an I/O error) is what the user must hear,
        // not the writer's view of it.
        const auto writeFailure = [&] {
            const std::string why = file.ErrorText();
            return why.empty() ? std::string() : "Cannot write file \"" + name + "\". " + why;
        };
        try {
            // With keepExisting, the old file's bytes are copied into the new file and the
            // position is rewound. The writer then sees the old content and can add to it.
            if (keepExisting && PXFileExists(name)) {
                // Formats that add a page to an existing file work on a copy of it.
                TPXWideFileStream existing(name, fmOpenRead);
                file.CopyFrom(existing, existing.Size());
                file.SetPosition(0);
            }
            aborting_ = false;
            writer(file, *bitmap_, params, progress);
        } catch (const EAbort&) {
            // Aborts pass through unchanged. Other failures are replaced by EWriteError only when
            // the file itself has an error to report.
            throw;
        } catch (const std::exception&) {
            const std::string why = writeFailure();
            if (why.empty())
                throw;
            throw EWriteError(why);
        }
        // An aborted save is never committed, so the target stays as it was. The file's error
        // text, if any, replaces the writer's reason.
        if (aborting_) {
            const std::string why = writeFailure();
            if (!why.empty())
                lastError_ = why;
        } else {
            std::string reason;
            // Commit moves the new file into place. If that fails, the save becomes an
            // EFCreateError with the reason Commit gave.
            if (!file.Commit(&reason)) {
                aborting_ = true;
                throw EFCreateError("Cannot create file \"" + name + "\". " + reason);
            }
        }
        // The name and type are recorded even when the writer aborted, because only an exception
        // skips these lines.
        params.FileName = name;
        params.FileType = fileType;
    } catch (...) {
        aborting_ = true;
        failure = std::current_exception();
        NoteFailure(failure);
    }
    FinishNotification(3);
    if (failure)
        std::rethrow_exception(failure);
}

// ---------------------------------------------------------------------------------------------
// Public loads and saves.
bool TRastrumIO::LoadFromFile(const std::string& name)
{
    int32_t fileType = 0;
    const auto link = PXGetRegistryLink();
    // Remote names skip detection by name, and LoadFromFileFormat then refuses them.
    if (!name.empty() && link.FindFileFormat && !LooksLikeURL(name))
        fileType = link.FindFileFormat(name, 2);
    return LoadFromFileFormat(name, fileType);
}

bool TRastrumIO::LoadFromFileFormat(const std::string& fullName, int32_t fileType)
{
    // A "::n" suffix picks an image inside the file. For "scan.tif::3" the index becomes 3 and the
    // name "scan.tif"; for "scan.tif::x" the index becomes 0. The index is set even if the load is
    // refused afterwards.
    std::string name = fullName;
    const size_t sep = name.find("::");
    if (sep != std::string::npos) {
        const std::string index = name.substr(sep + 2);
        int32_t value = 0;
        const auto r = std::from_chars(index.data(), index.data() + index.size(), value);
        Params().SetImageIndex(r.ec == std::errc() && r.ptr == index.data() + index.size() ? value : 0);
        name = name.substr(0, sep);
    }
    // Remote and archived names are neither downloaded nor extracted: they are unknown formats.
    if (name.empty() || LooksLikeURL(name) || LooksLikeArchivePath(name)) {
        GiveUpLoad();
        return false;
    }
    if (fileType == 0) {
        const auto link = PXGetRegistryLink();
        // Detection with the flag value 0 runs only when the caller gave no type and the name had
        // none detected before.
        if (link.FindFileFormat)
            fileType = link.FindFileFormat(name, 0);
    }
    if (fileType == 0 || !IsKnownFileType(fileType)) {
        GiveUpLoad();
        return false;
    }
    TPXIOReadFn reader;
    if (!ReaderFor(fileType, false, reader)) {
        // A registered format without a reader here behaves as an unknown one.
        aborting_ = true;
        // For plug-in ids the params are reset, so no stale metadata or file name outlives the
        // failed load. Library and raw ids keep theirs.
        if (fileType != ftRaw && !IsBuiltInId(fileType)) {
            Params().ClearMetadata(0);
            Params().FileName.clear();
            Params().FileType = 0;
        }
        FinishNotification(8);
        return false;
    }
    // From a component thread the load runs inline, even when the view asks for background
    // loading.
    const bool asyncView = view_ && view_->AsyncLoading() && !InOwnThread();
    if (!asyncView)
        return LoadFileFrame(name, fileType, reader, fileType == ftRaw);
    // The view wants its loads off the GUI thread: whatever runs is stopped first.
    WaitThreads(true);
    const bool savedMode = asyncMode_;
    // Async mode is forced only for this call and restored on both the return and the exception
    // path. The previous mode stays in force for later calls.
    asyncMode_ = true;
    try {
        const bool r = LoadFileFrame(name, fileType, reader, fileType == ftRaw);
        asyncMode_ = savedMode;
        return r;
    } catch (...) {
        asyncMode_ = savedMode;
        throw;
    }
}

bool TRastrumIO::LoadFromStream(TStream& stream, int32_t fileType)
{
    if (fileType == 0) {
        const auto link = PXGetRegistryLink();
        if (link.FindStreamFormat) {
            // Format detection may move the stream, so the position is restored before reading.
            const int64_t pos = stream.Position();
            fileType = link.FindStreamFormat(stream);
            stream.SetPosition(pos);
        }
    }
    if (!IsKnownFileType(fileType)) {
        // An unknown type is refused before the bitmap check and without any notification.
        aborting_ = true;
        ClearOutcome();
        return false;
    }
    CheckBitmapForLoad();
    TPXIOReadFn reader;
    if (!ReaderFor(fileType, true, reader)) {
        GiveUpLoad();
        return false;
    }
    return LoadStreamFrame(stream, std::string(), fileType, reader, fileType == ftRaw);
}

void TRastrumIO::SaveToFile(const std::string& name, int32_t fileType)
{
    if (name.empty())
        return;
    // A missing type is taken from the extension, then from the last loaded or saved type, and
    // finally defaults to JPEG.
    if (fileType < 1) {
        const auto link = PXGetRegistryLink();
        fileType = link.FileTypeFromExtension ? link.FileTypeFromExtension(name, false, true) : 0;
        if (fileType == 0)
            fileType = Params().FileType;
        if (fileType == 0)
            fileType = ftJPEG;
    }
    TPXIOWriteFn writer;
    if (!WriterFor(fileType, false, writer)) {
        if (fileType != ftPDF && fileType != ftLayers && fileType != ftSVG)
            CheckBitmapForSave();
        aborting_ = true;  // no writer for this format: nothing is written
        return;
    }
    // DCX saves keep the existing file's content, so the image is added to it.
    SaveFileFrame(name, fileType, writer, fileType == ftDCX);
}

void TRastrumIO::InsertToFile(const std::string& name, int32_t fileType)
{
    if (name.empty())
        return;
    if (fileType < 1) {
        const auto link = PXGetRegistryLink();
        fileType = link.FileTypeFromExtension ? link.FileTypeFromExtension(name, false, true) : 0;
    }
    const TPXFormatHandlers* handlers = PXGetFormatHandlers(fileType);
    if (!handlers || !handlers->Insert || !handlers->Save) {
        CheckBitmapForSave();
        aborting_ = true;  // the format has no pages to add to
        return;
    }
    const TPXFormatHandlers::SaveFn insert = handlers->Insert, save = handlers->Save;
    // The frame copies an existing file into the new one; an empty copy means there was none.
    TPXIOWriteFn writer = [insert, save](TStream& s, TPXBitmap& b, TIOParams& p, TProgressRecord& pr) {
        // The frame has already copied any existing file, so a non-empty stream means the page is
        // inserted. An empty stream gets a normal save.
        if (s.Size() > 0)
            insert(s, b, p, pr);
        else
            save(s, b, p, pr);
    };
    SaveFileFrame(name, fileType, writer, true);
}

void TRastrumIO::SaveToStream(TStream& stream, int32_t fileType)
{
    if (fileType == 0)
        fileType = Params().FileType;
    if (fileType == 0)
        fileType = ftJPEG;
    // The same formats as in SaveFileFrame skip the bitmap check.
    if (fileType != ftPDF && fileType != ftLayers && fileType != ftSVG)
        CheckBitmapForSave();
    TPXIOWriteFn writer;
    if (!WriterFor(fileType, true, writer)) {
        aborting_ = true;
        return;
    }
    SaveStreamFrame(stream, fileType, writer);
}

bool TRastrumIO::LoadFromFileRaw(const std::string& name)
{
    TPXIOReadFn reader;
    // The raw reader and writer always exist, so the boolean results of ReaderFor and WriterFor
    // are not checked in these four methods.
    ReaderFor(ftRaw, false, reader);
    return LoadFileFrame(name, ftRaw, reader, true);
}

bool TRastrumIO::LoadFromStreamRaw(TStream& stream)
{
    CheckBitmapForLoad();
    TPXIOReadFn reader;
    ReaderFor(ftRaw, true, reader);
    return LoadStreamFrame(stream, std::string(), ftRaw, reader, true);
}

void TRastrumIO::SaveToFileRaw(const std::string& name)
{
    // The check runs before the empty-name test, so an invalid bitmap throws even when no name is
    // given.
    CheckBitmapForSave();
    if (name.empty())
        return;
    TPXIOWriteFn writer;
    WriterFor(ftRaw, false, writer);
    SaveFileFrame(name, ftRaw, writer, false);
}

void TRastrumIO::SaveToStreamRaw(TStream& stream)
{
    CheckBitmapForSave();
    TPXIOWriteFn writer;
    WriterFor(ftRaw, true, writer);
    SaveStreamFrame(stream, ftRaw, writer);
}

// ---------------------------------------------------------------------------------------------
// Square pixels after a load: the axis with the lower resolution is stretched to the other's.
void TRastrumIO::AdjustDPI()
{
    TIOParams& p = Params();
    // Nothing changes when both resolutions are equal or when any resolution or dimension is zero
    // or negative.
    if (p.DpiX == p.DpiY || p.DpiX <= 0 || p.DpiY <= 0 || bitmap_->Width() <= 0 || bitmap_->Height() <= 0 ||
        p.Width <= 0 || p.Height <= 0)
        return;
    int64_t newWidth = p.Width, newHeight = p.Height;
    // The shorter side is rescaled. Example: Width 300, Height 100, DpiX 300, DpiY 100 gives
    // newHeight = trunc(100 / 100 × 300) = 300 and DpiY 300. Width 100, Height 200, DpiX 100, DpiY
    // 200 gives newWidth = trunc(100 / 100 × 200) = 200.
    if (p.Height < p.Width) {
        newHeight = PXTrunc(double(p.Height) / p.DpiY * p.DpiX);
        p.DpiY = p.DpiX;
    } else {
        newWidth = PXTrunc(double(p.Width) / p.DpiX * p.DpiY);
        p.DpiX = p.DpiY;
    }
    // The DPI has already changed here. A result that does not fit in int32 returns with Width and
    // Height unchanged.
    if (newWidth <= 0 || newHeight <= 0 || newWidth > INT32_MAX || newHeight > INT32_MAX)
        return;
    p.Width = int32_t(newWidth);
    p.Height = int32_t(newHeight);

    // Pixel replication in the bitmap's own format (and the same for its alpha channel).
    const auto replicate = [](TPXBitmap& src, int32_t w, int32_t h) -> std::unique_ptr<TPXBitmap> {
        auto dst = std::make_unique<TPXBitmap>();
        if (!dst->Allocate(w, h, src.PixelFormat()))
            return nullptr;
        src.CopyPaletteTo(dst.get());
        const int32_t sw = src.Width(), sh = src.Height();
        const int32_t bits = src.BitCount();
        const int32_t bytes = bits / 8;
        std::vector<int32_t> columns(static_cast<size_t>(w));
        for (int32_t x = 0; x < w; ++x)
            columns[size_t(x)] = int32_t(int64_t(x) * sw / w);
        for (int32_t y = 0; y < h; ++y) {
            const uint8_t* s = src.Scanline(int32_t(int64_t(y) * sh / h));
            std::vector<uint8_t> row(s, s + src.RowLen());
            uint8_t* d = dst->Scanline(y);
            // One-bit rows are packed with the most significant bit first. Source column 10 is
            // byte 1 with mask 0x20 (0x80 >> 2). The destination row is cleared first, so only the
            // set bits need writing.
            if (bits == 1) {
                std::memset(d, 0, size_t(dst->RowLen()));
                for (int32_t x = 0; x < w; ++x) {
                    const int32_t sx = columns[size_t(x)];
                    if (row[size_t(sx >> 3)] & (0x80 >> (sx & 7)))
                        d[x >> 3] |= uint8_t(0x80 >> (x & 7));
                }
            } else {
                // Other formats are copied whole pixels at a time, bits / 8 bytes each.
                for (int32_t x = 0; x < w; ++x)
                    std::memcpy(d + int64_t(x) * bytes, row.data() + int64_t(columns[size_t(x)]) * bytes, size_t(bytes));
            }
        }
        return dst;
    };
    auto resized = replicate(*bitmap_, p.Width, p.Height);
    // If the allocation fails, the bitmap stays as it was while the params already hold the new
    // size and DPI.
    if (!resized)
        return;
    if (TPXBitmap* alpha = bitmap_->AlphaChannelIfPresent()) {
        // The alpha channel is scaled with the same mapping. If that fails, the resized image
        // keeps no alpha.
        if (auto a = replicate(*alpha, p.Width, p.Height))
            resized->ReplaceAlphaChannel(a.release());
    }
    bitmap_->Assign(resized.get());
}

// Loading images for the command-line tool: raw layouts from the options, everything else by
// content through the format registry, from files or standard input.
#include <cstdio>
#include <filesystem>
#include <memory>
#include <new>

#include "bitmap/pxbitmap.h"
#include "cli.h"
#include "common/kvpxutils.h"
#include "io/pxformatreg.h"
#include "io/pxioparams.h"
#include "io/pxrawbitmap.h"
#include "io/pxrawlayout.h"
#include "io/pxrawlayoutfile.h"
#include "io/rastrumio.h"
#include "platform/pxstreams.h"
#include "platform/pxsystem.h"

namespace cli {

namespace {
// A layout file's layout as load options.
void ApplyLayout(LoadOptions& o, const TPXRawLayout& layout)
{
    // Setting raw here means a layout file alone is enough for raw input; the geometry and storage
    // fields are copied unconditionally.
    o.raw = true;
    o.width = layout.Width;
    o.height = layout.Height;
    o.format = layout.PixelFormat;
    o.header = layout.Params.RawHeaderSize;
    o.align = layout.Params.RawRowAlign;
    o.order = layout.Params.RawColorOrder;
    o.planar = layout.Params.RawPlanes == rplPlanar;
    o.data = layout.Params.RawDataFormat;
    // The sensor and video fields as if given as options; those at their defaults stay unsaid.
    const TIOParamsData& p = layout.Params;
    // A default-constructed record serves as the reference for which layout fields differ from the
    // defaults.
    const TIOParamsData defaults;
    RawLayoutOptions& l = o.layout;
    // Assigns an option only when the layout's value differs from the default, so a field at its
    // default leaves the option as it was, for example unset.
    auto set = [](auto& option, auto value, auto usual) {
        if (value != usual)
            option = value;
    };
    set(l.endian, p.RawByteOrder, defaults.RawByteOrder);
    set(l.bits, p.RawSampleBits, defaults.RawSampleBits);
    set(l.sampleAlign, p.RawSampleAlign, defaults.RawSampleAlign);
    set(l.packing, p.RawPacking, defaults.RawPacking);
    set(l.stride, p.RawRowStride, defaults.RawRowStride);
    set(l.frame, p.RawFrameIndex, defaults.RawFrameIndex);
    set(l.frameStride, p.RawFrameStride, defaults.RawFrameStride);
    set(l.bayer, p.RawBayer, defaults.RawBayer);
    set(l.demosaic, p.RawDemosaic, defaults.RawDemosaic);
    set(l.black, p.RawBlackLevel, defaults.RawBlackLevel);
    set(l.yuv, p.RawYuv, defaults.RawYuv);
    set(l.matrix, p.RawYuvMatrix, defaults.RawYuvMatrix);
    set(l.range, p.RawYuvRange, defaults.RawYuvRange);
    // The three gains count as one option: if any of them is not 1.0, all three are copied.
    if (p.RawGainRed != 1.0 || p.RawGainGreen != 1.0 || p.RawGainBlue != 1.0)
        l.gains = std::array<double, 3>{p.RawGainRed, p.RawGainGreen, p.RawGainBlue};
}
}  // namespace

void AddLoadOptions(std::vector<OptionDef>& specs, LoadOptions& o, bool withNative)
{
    // Every handler captures the options by reference, so o must outlive the argument scan that
    // calls them.
    specs.push_back({"--raw", true, [&o](const std::string& v) {
                         // ParseSize splits WIDTHxHEIGHT; giving --raw both switches to raw input
                         // and sets the size.
                         const auto [w, h] = ParseSize("--raw", v);
                         o.raw = true;
                         o.width = w;
                         o.height = h;
                     }});
    specs.push_back({"--format", true, [&o](const std::string& v) { o.format = ParsePixelFormat("--format", v, true); }});
    specs.push_back({"--header", true,
                     [&o](const std::string& v) { o.header = int32_t(ParseInteger("--header", v, 0, INT32_MAX)); }});
    specs.push_back({"--align", true, [&o](const std::string& v) {
                         // Alignment is in bits, from 8 to 1<<20, and must be whole bytes: 32
                         // passes, 12 is rejected.
                         const auto a = ParseInteger("--align", v, 8, 1 << 20);
                         if (a % 8 != 0)
                             throw UsageError("--align must be a multiple of 8 bits (got " + v + ")");
                         o.align = int32_t(a);
                     }});
    specs.push_back({"--order", true, [&o](const std::string& v) {
                         o.order = ParseChoice<uint8_t>("--order", v, {{"rgb", rcoRGB}, {"bgr", rcoBGR}});
                     }});
    specs.push_back({"--planar", false, [&o](const std::string&) { o.planar = true; }});
    specs.push_back({"--data", true, [&o](const std::string& v) {
                         o.data = ParseChoice<uint8_t>("--data", v,
                                                       {{"binary", rdfBinary}, {"decimal", rdfTextDecimal}, {"hex", rdfTextHex}});
                     }});
    specs.push_back({"--layout", true, [&o](const std::string& v) {
                         try {
                             // The layout file is read while options are scanned, so options given
                             // after --layout overwrite what it set. A library error from the file
                             // becomes a Failure.
                             ApplyLayout(o, PXReadRawLayoutFile(v));
                         } catch (const EPXException& e) {
                             throw Failure(e.what());
                         }
                     }});
    specs.push_back({"--index", true,
                     [&o](const std::string& v) { o.index = int32_t(ParseInteger("--index", v, 0, INT32_MAX)); }});
    specs.push_back({"--single-frame", false, [&o](const std::string&) { o.singleFrame = true; }});
    specs.push_back({"--auto-orient", false, [&o](const std::string&) { o.autoOrient = true; }});
    specs.push_back({"--alpha", false, [&o](const std::string&) { o.alpha = true; }});
    // Only commands that pass withNative offer --native.
    if (withNative)
        specs.push_back({"--native", false, [&o](const std::string&) { o.native = true; }});
    // The sensor and video layout options are shared with other commands and write into o.layout.
    AddRawLayoutOptions(specs, o.layout, false);
}

void CheckLoadOptions(const LoadOptions& o)
{
    if (o.raw) {
        // The pixel format must come from --format or from the layout options; --format wins when
        // both are present.
        if (!o.format && !LayoutPixelFormat(o.layout))
            throw UsageError("--raw needs --format to say the pixel format");
        // A scratch record with the same defaults LoadRaw uses (8-bit alignment, binary data), so
        // the layout is checked as it will be loaded.
        TIOParams p;
        p.RawRowAlign = o.align.value_or(8);
        p.RawPlanes = o.planar ? rplPlanar : rplInterleaved;
        p.RawDataFormat = o.data.value_or(rdfBinary);
        CheckRawLayout(o.width, o.format ? *o.format : *LayoutPixelFormat(o.layout), p, o.layout);
        // Presence is what is tested, so even --index 0 is rejected for raw input.
        if (o.index)
            throw UsageError("--index does not apply to --raw input (a raw file holds one image)");
        if (o.singleFrame)
            throw UsageError("--single-frame does not apply to --raw input (a raw file holds one image)");
        if (o.autoOrient || o.alpha)
            throw UsageError(std::string(o.autoOrient ? "--auto-orient" : "--alpha") +
                             " does not apply to --raw input (raw data has no orientation or alpha)");
        return;
    }
    // Without --raw, the first raw-only option found, in this fixed order, is named in the error.
    // The optional fields are tested for presence, so "--header 0" still counts as given.
    const char* stray = o.format ? "--format" : o.header ? "--header" : o.align ? "--align" : o.order ? "--order"
                      : o.planar ? "--planar" : o.data ? "--data"
                      : !o.layout.given.empty() ? o.layout.given.front().c_str() : nullptr;
    if (stray)
        throw UsageError(std::string(stray) + " describes raw input and needs --raw WIDTHxHEIGHT");
}

TPXProgressEvent ProgressDisplay(const std::string& label)
{
    // An empty event turns progress off: when quiet, when file progress is disabled, or when
    // standard error is not a terminal, so redirected logs get no carriage returns.
    if (GlobalFlags().quiet || !GlobalFlags().fileProgress || !PXIsTerminal(2))
        return {};
    // The last shown percentage is kept in shared storage, so every copy of the returned callback
    // skips repeats together.
    auto last = std::make_shared<int>(-1);
    return [label, last](void*, int percent) {
        if (percent == *last)
            return;
        *last = percent;
        // At 100 or more the line is blanked: the label plus room for the percentage is
        // overwritten with spaces and the cursor is returned to the start of the line.
        if (percent >= 100)
            std::fprintf(stderr, "\r%*s\r", int(label.size()) + 6, "");
        else
            std::fprintf(stderr, "\r%s %3d%%", label.c_str(), percent < 0 ? 0 : percent);
        std::fflush(stderr);
    };
}

std::string WithoutFileName(const std::string& text)
{
    // Drops everything up to and including the first `". `, which ends a quoted file name, so
    // `Cannot open "a.png". Access denied` becomes "Access denied". Text without that sequence is
    // returned whole.
    const size_t p = text.find("\". ");
    return p == std::string::npos ? text : text.substr(p + 3);
}

namespace {

std::string FormatLabel(int32_t fileType)
{
    // The name comes from PXFileTypeName first, then from the registry's full name, and falls back
    // to text such as "format 12" for an id known to neither.
    std::string name = PXFileTypeName(fileType);
    if (name.empty())
        if (const auto* e = FindFormatById(fileType))
            name = e->FullName;
    return name.empty() ? "format " + std::to_string(fileType) : name;
}

// All of standard input, read once and kept, so that a command may load it more than once.
std::unique_ptr<TStream> StandardInputStream(const std::string& label)
{
    // Kept for the life of the process, so the bytes read from standard input survive between
    // calls.
    static std::unique_ptr<TMemoryStream> data;
    if (!data) {
        auto stream = std::make_unique<TMemoryStream>();
        // Reads in 1 MiB chunks. A short read marks either the end of input or an error, and
        // ferror tells them apart.
        std::vector<uint8_t> chunk(size_t(1) << 20);
        for (;;) {
            const size_t n = std::fread(chunk.data(), 1, chunk.size(), stdin);
            // A write that stores fewer bytes than it was given is taken as running out of memory.
            if (n > 0 && stream->Write(chunk.data(), int64_t(n)) != int64_t(n))
                throw Failure(label + ": out of memory while reading");
            if (n < chunk.size()) {
                if (std::ferror(stdin))
                    throw Failure(label + ": read error");
                break;
            }
        }
        // Only a complete read is kept; if reading throws, data stays unset.
        data = std::move(stream);
    }
    // Each call gets a new view stream over the same kept bytes, so format detection and each
    // later read get a stream object of their own.
    return std::make_unique<TPXMemoryViewStream>(data->Memory(), data->Size());
}

int32_t LoadRaw(TRastrumIO& io, TStream& stream, const std::string& label, const LoadOptions& o)
{
    TIOParams& p = io.Params();
    // Options not given fall back to header 0, 8-bit row alignment, RGB order, interleaved planes
    // and binary data, the same defaults CheckLoadOptions checked with.
    p.RawHeaderSize = o.header.value_or(0);
    p.RawRowAlign = o.align.value_or(8);
    p.RawColorOrder = o.order.value_or(rcoRGB);
    p.RawPlanes = o.planar ? rplPlanar : rplInterleaved;
    p.RawDataFormat = o.data.value_or(rdfBinary);
    ApplyRawLayout(p, o.layout);
    // CheckLoadOptions has already ensured that one of the two is present.
    const TPXPixelFormat format = o.format ? *o.format : *LayoutPixelFormat(o.layout);

    // need is the byte count of one frame of this layout; a negative result skips both the frame
    // skip and the size check.
    const int64_t need = PXRawDataBytes(o.width, o.height, format, p);
    const int64_t skipped = need >= 0 ? PXRawFrameStep(need, p) * int64_t(p.RawFrameIndex) : 0;
    // These are the bytes left for the chosen frame after the header and the frames before it.
    // With 700 bytes at position 0, a 10-byte header, frame 2 and a 300-byte step, have = 700 - 10
    // - 600 = 90, below a need of 300.
    const int64_t have = stream.Size() - stream.Position() - p.RawHeaderSize - skipped;
    // Short data is only a warning; the load still goes ahead.
    if (need >= 0 && have < need)
        PrintWarning(label + ": the file holds " + std::to_string(have < 0 ? 0 : have) + " bytes of pixel data" +
                     (p.RawFrameIndex > 0 ? " for frame " + std::to_string(p.RawFrameIndex) : std::string()) +
                     ", the layout needs " + std::to_string(need) + "; the rest of the image is left zero");

    TPXBitmap& bitmap = *io.Bitmap();
    // The bitmap gets its size and format here, before the raw read, which is passed only the
    // stream.
    if (!bitmap.Allocate(o.width, o.height, format))
        throw Failure(label + ": cannot allocate a " + std::to_string(o.width) + "x" + std::to_string(o.height) + " " +
                      PixelFormatName(format) + " image");
    if (!io.LoadFromStreamRaw(stream))
        throw Failure(label + ": cannot read the raw data");
    return pxftRAW;
}
}  // namespace

namespace {
// The per-file load options into the parameter record before a read.
void ApplyLoadOptions(TIOParams& p, const LoadOptions& o)
{
    p.NativePixelFormat = o.native;
    // Without --index, the index is 0.
    p.SetImageIndex(o.index.value_or(0));
    // These two options only switch features on. When they are absent, the record keeps whatever
    // it already holds.
    if (o.autoOrient)
        p.SetEnableAdjustOrientation(true);
    if (o.alpha)
        p.BmpUseAlpha = true;
}

// Opens the input ("-": standard input) and, unless it is raw, finds its format. Raises Failure.
std::unique_ptr<TStream> OpenInput(const std::string& name, const std::string& label, const LoadOptions& o,
                                   int32_t& fileType)
{
    std::unique_ptr<TStream> stream;
    // 0 stands for "no format found" and is also what raw input leaves.
    fileType = 0;
    if (name == "-") {
        stream = StandardInputStream(label);
        // Standard input has no name, so its format is found from the content alone.
        if (!o.raw)
            fileType = FindStreamFormat(*stream);
    } else {
        // The error code keeps is_directory from throwing; when it cannot tell, the open below
        // reports the problem instead.
        std::error_code ec;
        if (std::filesystem::is_directory(name, ec))
            throw Failure(label + ": is a directory");
        try {
            stream = std::make_unique<TPXWideFileStream>(name, fmOpenRead);
        } catch (const EStreamError& e) {
            // The library's text loses its quoted file name, because the label already names the
            // file.
            throw Failure(label + ": " + WithoutFileName(e.what()));
        }
        if (!o.raw)
            fileType = FindFileFormat(name, 2);
    }
    if (o.raw)
        return stream;
    if (fileType == 0)
        throw Failure(label + ": unrecognised image format (headerless pixel data needs --raw)");
    // A format may be recognised yet have no reader in this build; that case gets its own message
    // naming the format.
    const TPXFileFormatInfo* entry = FindFormatById(fileType);
    if (!entry || !entry->ReadFunction)
        throw Failure(label + ": " + FormatLabel(fileType) + " files cannot be read by this build");
    return stream;
}

void CheckIndex(TRastrumIO& io, const std::string& label, const LoadOptions& o)
{
    const int32_t count = io.Params().ImageCount;
    // Checked only when --index was given and the file reports a count. With 3 images, --index 3
    // fails with "(the file holds 3 images)"; a single image reads "1 image)".
    if (o.index && count > 0 && *o.index >= count)
        throw Failure(label + ": --index " + std::to_string(*o.index) + " is out of range (the file holds " +
                      std::to_string(count) + " image" + (count == 1 ? ")" : "s)"));
}

// Library errors become a Failure naming the file.
template <typename F>
int32_t Guarded(const std::string& label, F&& body)
{
    try {
        return body();
    } catch (const Failure&) {
        // A Failure already names the file, so it passes through unchanged instead of getting a
        // second label.
        throw;
    } catch (const std::bad_alloc&) {
        throw Failure(label + ": out of memory");
    } catch (const std::exception& e) {
        throw Failure(label + ": " + WithoutFileName(e.what()));
    }
}
}  // namespace

LoadOptions WithSidecarLayout(const std::string& name, const LoadOptions& o)
{
    // Explicit --raw settings win over any sidecar, and standard input has no name to find one by.
    if (o.raw || name == "-")
        return o;
    const std::string sidecar = PXFindRawLayoutSidecar(name);
    // The sidecar applies only when the file itself is not a recognised format, so a recognised
    // image beside a layout file loads as itself.
    if (sidecar.empty() || FindFileFormat(name, 2) != 0)
        return o;
    // The caller's options stay as given; the layout goes into a copy.
    LoadOptions withLayout = o;
    try {
        ApplyLayout(withLayout, PXReadRawLayoutFile(sidecar));
    } catch (const EPXException& e) {
        throw Failure(InputLabel(name) + ": " + e.what());
    }
    return withLayout;
}

int32_t LoadImage(TRastrumIO& io, const std::string& name, const LoadOptions& given)
{
    const LoadOptions o = WithSidecarLayout(name, given);
    const std::string label = InputLabel(name);
    // Progress shows under "reading LABEL" on standard error, when ProgressDisplay enables it.
    io.OnProgress = ProgressDisplay("reading " + label);
    return Guarded(label, [&] {
        int32_t fileType = 0;
        const std::unique_ptr<TStream> stream = OpenInput(name, label, o, fileType);
        // Raw input skips the format readers and the load options below.
        if (o.raw)
            return LoadRaw(io, *stream, label, o);
        TIOParams& p = io.Params();
        ApplyLoadOptions(p, o);
        // Single-frame GIF reading is set only for full loads, not for header reads.
        p.GifSingleFrame = o.singleFrame;
        // A read that succeeds but leaves an empty bitmap still counts as a failed load.
        const bool loaded = io.LoadFromStream(*stream, fileType) && !io.Bitmap()->IsEmpty();
        // Reader warnings are printed whether or not the load succeeded.
        for (const auto& w : io.Warnings())
            PrintWarning(label + ": " + w);
        if (!loaded) {
            throw Failure(label + ": " + (io.LastError().empty()
                                              ? "damaged or unsupported " + FormatLabel(fileType) + " file"
                                              : WithoutFileName(io.LastError())));
        }
        // The index can only be checked after reading, once the image count is known.
        CheckIndex(io, label, o);
        return fileType;
    });
}

int32_t ReadImageParams(TRastrumIO& io, const std::string& name, const LoadOptions& given)
{
    const LoadOptions o = WithSidecarLayout(name, given);
    const std::string label = InputLabel(name);
    return Guarded(label, [&] {
        int32_t fileType = 0;
        const std::unique_ptr<TStream> stream = OpenInput(name, label, o, fileType);
        // Returns 0 when the input is raw or its reader cannot stop at the header; the caller must
        // then do a full load, as RunInfo does.
        if (o.raw || !io.CanLoadParams(fileType))
            return 0;
        TIOParams& p = io.Params();
        ApplyLoadOptions(p, o);
        // A header read that yields no pixel format fails in the same way as a failed read.
        if (!io.LoadParamsFromStream(*stream, fileType) || p.LoadPixelFormat == pxNull)
            throw Failure(label + ": " + (io.LastError().empty()
                                              ? "damaged or unsupported " + FormatLabel(fileType) + " file"
                                              : WithoutFileName(io.LastError())));
        CheckIndex(io, label, o);
        return fileType;
    });
}

// ---------------------------------------------------------------------------------------------
void CheckBinaryStandardOutput()
{
    // Image bytes are refused only when standard output is a terminal, so pipes and files pass.
    if (PXIsTerminal(1))
        throw UsageError("refusing to write binary image data to a terminal (redirect standard output)");
}

}  // namespace cli

#include "formats/jpegfilt.h"

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <string>

#include <jpeglib.h>
#include <jerror.h>

#include "bitmap/pxbitmap.h"
#include "bitmap/pxcolorspace.h"
#include "common/kvpxutils.h"
#include "common/pxsettings.h"
#include "formats/tiffwrite.h"
#include "io/pxformatio.h"
#include "io/pxformatreg.h"
#include "io/pxioparams.h"
#include "io/pxtiffstruct.h"
#include "platform/pxstreams.h"

namespace {

constexpr size_t kBufferSize = 65536;
// More warnings than this is no longer a damaged file worth decoding but noise (or a fuzzer).
constexpr int32_t kMaxWarnings = 10000;
// A progressive file with this many scans is refused: each scan costs a pass over the image.
constexpr int kMaxScans = 1000;

// Marker-segment signatures.
constexpr uint8_t kExifSig[6] = {'E', 'x', 'i', 'f', 0, 0};
constexpr char kXmpSig[] = "http://ns.adobe.com/xap/1.0/";  // followed by a zero byte
constexpr size_t kXmpSigLen = sizeof(kXmpSig);              // with the zero
constexpr char kIccSig[] = "ICC_PROFILE";                   // followed by a zero byte
constexpr size_t kIccPrefixLen = 14;                        // name, zero, number, count
constexpr char kPhotoshopSig[] = "Photoshop 3.0";           // followed by a zero byte
constexpr size_t kPhotoshopSigLen = sizeof(kPhotoshopSig);
// Our own annotation block in an APP1 segment.
constexpr char kAnnotationSig[] = "RastrumAnnotations";
constexpr size_t kAnnotationSigLen = sizeof(kAnnotationSig);
constexpr size_t kMaxMarkerData = 65533;  // a segment's length word counts itself
constexpr size_t kIccChunk = 32000;

bool StartsWith(const std::vector<uint8_t>& data, const void* sig, size_t n)
{
    return data.size() >= n && std::memcmp(data.data(), sig, n) == 0;
}
bool StartsWith(const uint8_t* data, size_t length, const void* sig, size_t n)
{
    return length >= n && std::memcmp(data, sig, n) == 0;
}

// ---------------------------------------------------------------------------------------------
// libjpeg's managers. Each struct starts with libjpeg's own, which is what libjpeg sees.
struct ErrorManager {
    jpeg_error_mgr pub;
    std::jmp_buf jump;
    bool* abortFlag = nullptr;
    int32_t warnings = 0;
    int32_t lastMessage = 0;
    int32_t errorCode = 0;
    bool hitMarker = false;  // the entropy decoder needed data and met a marker
    char errorText[JMSG_LENGTH_MAX] = {};
};

struct SourceManager {
    jpeg_source_mgr pub;
    TStream* stream = nullptr;
    uint8_t* buffer = nullptr;
    bool startOfFile = true;
    bool eofHit = false;       // a fake end-of-image marker was supplied
    bool endedInScan = false;  // ... while the arithmetic decoder was inside a scan
    ErrorManager* err = nullptr;
};

struct DestManager {
    jpeg_destination_mgr pub;
    TStream* stream = nullptr;
    uint8_t* buffer = nullptr;
    ErrorManager* err = nullptr;
};

// Callbacks run inside libjpeg: they never throw and never return into a failed state.
void ErrorExit(j_common_ptr cinfo)
{
    auto* e = reinterpret_cast<ErrorManager*>(cinfo->err);
    e->errorCode = cinfo->err->msg_code;
    cinfo->err->format_message(cinfo, e->errorText);
    if (e->abortFlag)
        *e->abortFlag = true;
    std::longjmp(e->jump, 1);
}

void EmitMessage(j_common_ptr cinfo, int level)
{
    auto* e = reinterpret_cast<ErrorManager*>(cinfo->err);
    if (level != -1)
        return;  // trace messages
    ++cinfo->err->num_warnings;
    ++e->warnings;
    e->lastMessage = cinfo->err->msg_code;
    if (cinfo->err->msg_code == JWRN_HIT_MARKER)
        e->hitMarker = true;
    if (e->warnings > kMaxWarnings)
        ErrorExit(cinfo);
}

void OutputMessage(j_common_ptr) {}

void ResetErrorMgr(j_common_ptr cinfo)
{
    auto* e = reinterpret_cast<ErrorManager*>(cinfo->err);
    cinfo->err->num_warnings = 0;
    cinfo->err->msg_code = 0;
    e->warnings = 0;
    e->lastMessage = 0;
}

void InitSource(j_decompress_ptr) {}

boolean FillInputBuffer(j_decompress_ptr cinfo)
{
    auto* s = reinterpret_cast<SourceManager*>(cinfo->src);
    int64_t got = 0;
    try {
        got = s->stream->Read(s->buffer, int64_t(kBufferSize));
    } catch (...) {
        got = 0;  // a failing stream ends the data like its end would
    }
    if (got <= 0) {
        if (s->startOfFile && s->err && s->err->abortFlag)
            *s->err->abortFlag = true;
        // A fake end-of-image marker lets libjpeg finish what it has. The Huffman decoder says
        // when it misses data (a warning). The arithmetic one reads a marker as zeros without a
        // word, and legitimately meets the real end marker inside the last blocks, so an end met
        // before the scan's last row of blocks is what is noted here as missing data.
        s->buffer[0] = 0xFF;
        s->buffer[1] = JPEG_EOI;
        got = 2;
        s->eofHit = true;
        if (cinfo->arith_code && cinfo->input_iMCU_row + 1 < cinfo->total_iMCU_rows)
            s->endedInScan = true;
    }
    s->pub.next_input_byte = s->buffer;
    s->pub.bytes_in_buffer = size_t(got);
    s->startOfFile = false;
    return TRUE;
}

void SkipInputData(j_decompress_ptr cinfo, long count)
{
    auto* s = reinterpret_cast<SourceManager*>(cinfo->src);
    if (count <= 0)
        return;
    size_t n = size_t(count);
    while (n > s->pub.bytes_in_buffer) {
        n -= s->pub.bytes_in_buffer;
        FillInputBuffer(cinfo);  // never fails; at the end it yields fake markers
    }
    s->pub.next_input_byte += n;
    s->pub.bytes_in_buffer -= n;
}

void TermSource(j_decompress_ptr) {}

void WriteOut(DestManager* d, size_t count)
{
    int64_t written = 0;
    try {
        written = d->stream->Write(d->buffer, int64_t(count));
    } catch (...) {
        written = -1;
    }
    if (written != int64_t(count) && d->err && d->err->abortFlag)
        *d->err->abortFlag = true;  // a short write: the file is incomplete
}

void InitDestination(j_compress_ptr cinfo)
{
    auto* d = reinterpret_cast<DestManager*>(cinfo->dest);
    d->pub.next_output_byte = d->buffer;
    d->pub.free_in_buffer = kBufferSize;
}

boolean EmptyOutputBuffer(j_compress_ptr cinfo)
{
    auto* d = reinterpret_cast<DestManager*>(cinfo->dest);
    WriteOut(d, kBufferSize);
    d->pub.next_output_byte = d->buffer;
    d->pub.free_in_buffer = kBufferSize;
    return TRUE;
}

void TermDestination(j_compress_ptr cinfo)
{
    auto* d = reinterpret_cast<DestManager*>(cinfo->dest);
    const size_t count = kBufferSize - d->pub.free_in_buffer;
    if (count > 0)
        WriteOut(d, count);
    d->pub.next_output_byte = d->buffer;
    d->pub.free_in_buffer = kBufferSize;
}

void ProgressMonitor(j_common_ptr cinfo)
{
    if (cinfo->is_decompressor) {
        auto* d = reinterpret_cast<j_decompress_ptr>(cinfo);
        if (d->input_scan_number > kMaxScans) {
            cinfo->err->msg_code = JERR_NOTIMPL;
            auto* e = reinterpret_cast<ErrorManager*>(cinfo->err);
            e->errorCode = JERR_NOTIMPL;
            std::snprintf(e->errorText, sizeof e->errorText, "more than %d scans", kMaxScans);
            if (e->abortFlag)
                *e->abortFlag = true;
            std::longjmp(e->jump, 1);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// The engine over the program's libjpeg. Every wrapper that calls into libjpeg sets the jump
// target first and holds nothing that needs destroying.
class TPXNativeJPEG final : public TPXGenericJPEG {
public:
    TPXNativeJPEG() : buffer_(new uint8_t[kBufferSize])
    {
        std::memset(&d_, 0, sizeof d_);
        std::memset(&c_, 0, sizeof c_);
        src_.buffer = buffer_.get();
        dst_.buffer = buffer_.get();
        src_.err = &err_;
        dst_.err = &err_;
        progress_.progress_monitor = ProgressMonitor;
    }
    ~TPXNativeJPEG() override
    {
        DestroyDecompress();
        DestroyCompress();
    }

    void BindErrors(bool* abortFlag)
    {
        jpeg_std_error(&err_.pub);
        err_.pub.error_exit = ErrorExit;
        err_.pub.emit_message = EmitMessage;
        err_.pub.output_message = OutputMessage;
        err_.pub.reset_error_mgr = ResetErrorMgr;
        err_.abortFlag = abortFlag;
        err_.warnings = 0;
        err_.lastMessage = 0;
        err_.errorCode = 0;
        err_.hitMarker = false;
        err_.errorText[0] = 0;
    }

    // --- decompressor ---------------------------------------------------------------------
    bool CreateDecompress(bool* abortFlag) override
    {
        DestroyDecompress();
        BindErrors(abortFlag);
        d_.err = &err_.pub;
        if (setjmp(err_.jump))
            return false;
        jpeg_create_decompress(&d_);
        d_.progress = &progress_;
        dCreated_ = true;
        return true;
    }
    void SetAbortFlag(bool* abortFlag) override { err_.abortFlag = abortFlag; }
    void DestroyDecompress() override
    {
        if (dCreated_) {
            DetachSource();
            jpeg_destroy_decompress(&d_);
            dCreated_ = false;
        }
    }
    void AttachSource(TStream* stream) override
    {
        src_.pub.init_source = InitSource;
        src_.pub.fill_input_buffer = FillInputBuffer;
        src_.pub.skip_input_data = SkipInputData;
        src_.pub.resync_to_restart = jpeg_resync_to_restart;
        src_.pub.term_source = TermSource;
        src_.pub.next_input_byte = nullptr;
        src_.pub.bytes_in_buffer = 0;
        src_.stream = stream;
        src_.startOfFile = true;
        src_.eofHit = false;
        src_.endedInScan = false;
        err_.hitMarker = false;
        d_.src = &src_.pub;
    }
    void DetachSource() override
    {
        if (!src_.stream)
            return;
        // Give back what was read ahead, so the stream stands right after the image.
        if (!src_.eofHit && src_.pub.bytes_in_buffer > 0) {
            try {
                src_.stream->Seek(-int64_t(src_.pub.bytes_in_buffer), soCurrent);
            } catch (...) {
            }
        }
        src_.pub.bytes_in_buffer = 0;
        src_.stream = nullptr;
    }
    int ReadHeader(bool requireImage) override
    {
        if (setjmp(err_.jump))
            return -1;
        const int r = jpeg_read_header(&d_, requireImage ? TRUE : FALSE);
        return r == JPEG_HEADER_TABLES_ONLY ? 2 : 1;
    }
    void SaveMarkers(int code, unsigned maxLength) override
    {
        if (setjmp(err_.jump))
            return;
        jpeg_save_markers(&d_, code, maxLength);
    }
    bool StartDecompress() override
    {
        if (setjmp(err_.jump))
            return false;
        return jpeg_start_decompress(&d_) != FALSE;
    }
    int32_t OutputWidth() override { return int32_t(d_.output_width); }
    int32_t OutputHeight() override { return int32_t(d_.output_height); }
    int32_t OutputScanline() override { return int32_t(d_.output_scanline); }
    int ReadScanline(uint8_t* row) override
    {
        if (setjmp(err_.jump))
            return -1;
        JSAMPROW rows[1] = {row};
        return int(jpeg_read_scanlines(&d_, rows, 1));
    }
    bool FinishDecompress() override
    {
        if (d_.output_scanline < d_.output_height) {
            // Stopped early on purpose (maxRows): abandon the image, keep the tables.
            jpeg_abort_decompress(&d_);
            return true;
        }
        if (setjmp(err_.jump))
            return false;
        jpeg_finish_decompress(&d_);
        return true;
    }
    int OutColorSpace() override { return int(d_.out_color_space); }
    void SetOutColorSpace(int space) override { d_.out_color_space = J_COLOR_SPACE(space); }
    int JpegColorSpace() override { return int(d_.jpeg_color_space); }
    void SetDCTMethod(int method) override { d_.dct_method = J_DCT_METHOD(method); }
    int DensityUnit() override { return d_.density_unit; }
    int XDensity() override { return d_.X_density; }
    int YDensity() override { return d_.Y_density; }
    bool Progressive() override { return d_.progressive_mode != FALSE; }
    int32_t ImageWidth() override { return int32_t(d_.image_width); }
    int32_t ImageHeight() override { return int32_t(d_.image_height); }
    void SetScale(unsigned numerator, unsigned denominator) override
    {
        d_.scale_num = numerator;
        d_.scale_denom = denominator;
    }
    void FirstMarker() override { cursor_ = d_.marker_list; }
    bool HasMarker() override { return cursor_ != nullptr; }
    int MarkerCode() override { return cursor_ ? cursor_->marker : 0; }
    const uint8_t* MarkerData() override { return cursor_ ? cursor_->data : nullptr; }
    uint32_t MarkerLength() override { return cursor_ ? cursor_->data_length : 0; }
    void NextMarker() override
    {
        if (cursor_)
            cursor_ = cursor_->next;
    }
    int32_t WarningCount() override { return err_.warnings; }
    int32_t LastMessageCode() override { return err_.lastMessage; }
    bool DataMissing() override
    {
        if (!src_.eofHit)
            return false;
        if (err_.hitMarker || src_.endedInScan)
            return true;
        if (!HasMultipleScans())
            return false;
        // Between scans: a progressive image is complete when every coefficient of every
        // component has been refined to its last bit; of other multi-scan images nothing tells.
        if (!d_.progressive_mode || !d_.coef_bits)
            return true;
        for (int c = 0; c < d_.num_components; ++c)
            for (int k = 0; k < DCTSIZE2; ++k)
                if (d_.coef_bits[c][k] != 0)
                    return true;
        return false;
    }
    int32_t LastErrorCode() override { return err_.errorCode; }
    std::string LastErrorText() override { return err_.errorText; }
    bool HasMultipleScans() override
    {
        if (setjmp(err_.jump))
            return false;
        return jpeg_has_multiple_scans(&d_) != FALSE;
    }

    // --- compressor -----------------------------------------------------------------------
    bool CreateCompress(bool* abortFlag) override
    {
        DestroyCompress();
        BindErrors(abortFlag);
        c_.err = &err_.pub;
        if (setjmp(err_.jump))
            return false;
        jpeg_create_compress(&c_);
        cCreated_ = true;
        return true;
    }
    void DestroyCompress() override
    {
        if (cCreated_) {
            jpeg_destroy_compress(&c_);
            cCreated_ = false;
        }
    }
    void AttachDestination(TStream* stream) override
    {
        dst_.pub.init_destination = InitDestination;
        dst_.pub.empty_output_buffer = EmptyOutputBuffer;
        dst_.pub.term_destination = TermDestination;
        dst_.stream = stream;
        c_.dest = &dst_.pub;
    }
    void SetImageWidth(int32_t width) override { c_.image_width = JDIMENSION(width); }
    void SetImageHeight(int32_t height) override { c_.image_height = JDIMENSION(height); }
    void SetInputComponents(int count) override { c_.input_components = count; }
    void SetInColorSpace(int space) override { c_.in_color_space = J_COLOR_SPACE(space); }
    bool SetDefaults() override
    {
        if (setjmp(err_.jump))
            return false;
        jpeg_set_defaults(&c_);
        return true;
    }
    bool SetColorSpace(int space) override
    {
        if (setjmp(err_.jump))
            return false;
        jpeg_set_colorspace(&c_, J_COLOR_SPACE(space));
        return true;
    }
    void SetDensityUnit(int unit) override { c_.density_unit = UINT8(unit); }
    void SetXDensity(int density) override { c_.X_density = UINT16(density); }
    void SetYDensity(int density) override { c_.Y_density = UINT16(density); }
    void SetCompressDCTMethod(int method) override { c_.dct_method = J_DCT_METHOD(method); }
    void SetOptimizeCoding(bool optimize) override { c_.optimize_coding = optimize ? TRUE : FALSE; }
    void SetSmoothingFactor(int factor) override { c_.smoothing_factor = factor; }
    bool SetQuality(int quality, bool forceBaseline) override
    {
        if (setjmp(err_.jump))
            return false;
        jpeg_set_quality(&c_, quality, forceBaseline ? TRUE : FALSE);
        return true;
    }
    void SetSamplingFactors(int component, int horizontal, int vertical) override
    {
        if (c_.comp_info && component >= 0 && component < c_.num_components) {
            c_.comp_info[component].h_samp_factor = horizontal;
            c_.comp_info[component].v_samp_factor = vertical;
        }
    }
    void SetWriteAdobeMarker(bool write) override { c_.write_Adobe_marker = write ? TRUE : FALSE; }
    bool SimpleProgression() override
    {
        if (setjmp(err_.jump))
            return false;
        jpeg_simple_progression(&c_);
        return true;
    }
    bool StartCompress(bool writeAllTables) override
    {
        if (setjmp(err_.jump))
            return false;
        jpeg_start_compress(&c_, writeAllTables ? TRUE : FALSE);
        return true;
    }
    bool WriteMarker(int code, const uint8_t* data, uint32_t length) override
    {
        if (setjmp(err_.jump))
            return false;
        jpeg_write_marker(&c_, code, data, length);
        return true;
    }
    int32_t NextScanline() override { return int32_t(c_.next_scanline); }
    int WriteScanline(const uint8_t* row) override
    {
        if (setjmp(err_.jump))
            return -1;
        JSAMPROW rows[1] = {const_cast<uint8_t*>(row)};
        return int(jpeg_write_scanlines(&c_, rows, 1));
    }
    bool FinishCompress() override
    {
        if (setjmp(err_.jump))
            return false;
        jpeg_finish_compress(&c_);
        return true;
    }

private:
    jpeg_decompress_struct d_;
    jpeg_compress_struct c_;
    bool dCreated_ = false;
    bool cCreated_ = false;
    ErrorManager err_;
    SourceManager src_;
    DestManager dst_;
    jpeg_progress_mgr progress_{};
    std::unique_ptr<uint8_t[]> buffer_;
    jpeg_saved_marker_ptr cursor_ = nullptr;
};

// Turns the failure of a libjpeg call into the documented outcome: the abort flag (set by the
// error manager) and, except for "too few scanlines", an exception.
void RaiseJpegError(TPXGenericJPEG& engine, const TProgressRecord& progress, const std::string& where = std::string())
{
    const int32_t code = engine.LastErrorCode();
    const std::string why = engine.LastErrorText();
    // The documented exception text is a number; the user also hears libjpeg's reason.
    progress.Fail("damaged JPEG file: " + (why.empty() ? "libjpeg error " + std::to_string(code) : why) + where);
    if (code == JERR_TOO_LITTLE_DATA)
        return;
    char text[64];
    if (code == JERR_SOF_UNSUPPORTED)
        std::snprintf(text, sizeof text, "%s (#%d)", "Unsupported JPEG process", 61);
    else
        std::snprintf(text, sizeof text, "JPEG Corrupted (#%d)", code + 1);
    throw EPXJpegException(text);
}

// ---------------------------------------------------------------------------------------------
// The IPTC block of a Photoshop APP13 segment: the data of image resource 0x0404.
bool FindIPTCResource(const uint8_t* data, size_t length, size_t& at, size_t& size)
{
    if (!StartsWith(data, length, kPhotoshopSig, kPhotoshopSigLen))
        return false;
    size_t p = kPhotoshopSigLen;
    while (p + 12 <= length) {
        if (std::memcmp(data + p, "8BIM", 4) != 0)
            return false;
        const uint16_t id = ReadBE16(data + p + 4);
        size_t q = p + 6;
        const size_t nameLen = data[q];
        q += (nameLen + 2) & ~size_t(1);  // the Pascal name with its length byte, padded to even
        if (q + 4 > length)
            return false;
        const size_t dataLen = ReadBE32(data + q);
        q += 4;
        if (dataLen > length - q)
            return false;
        if (id == 0x0404) {
            at = q;
            size = dataLen;
            return true;
        }
        p = q + dataLen + (dataLen & 1);
    }
    return false;
}

// A Photoshop APP13 payload: the resources of `old` (when it is one) without its IPTC block,
// plus the new IPTC block when iim is not empty. Empty when nothing remains.
std::vector<uint8_t> BuildPhotoshopSegment(const std::vector<uint8_t>* old, const std::vector<uint8_t>& iim)
{
    std::vector<uint8_t> out(kPhotoshopSig, kPhotoshopSig + kPhotoshopSigLen);
    bool any = false;
    if (old && StartsWith(*old, kPhotoshopSig, kPhotoshopSigLen)) {
        const uint8_t* data = old->data();
        const size_t length = old->size();
        size_t p = kPhotoshopSigLen;
        while (p + 12 <= length && std::memcmp(data + p, "8BIM", 4) == 0) {
            const uint16_t id = ReadBE16(data + p + 4);
            size_t q = p + 6 + ((size_t(data[p + 6]) + 2) & ~size_t(1));
            if (q + 4 > length)
                break;
            const size_t dataLen = ReadBE32(data + q);
            q += 4;
            if (dataLen > length - q)
                break;
            const size_t end = std::min(length, q + dataLen + (dataLen & 1));
            if (id != 0x0404) {
                out.insert(out.end(), data + p, data + end);
                any = true;
            }
            p = end;
        }
    }
    if (!iim.empty()) {
        const uint8_t head[4] = {'8', 'B', 'I', 'M'};
        out.insert(out.end(), head, head + 4);
        out.push_back(0x04);
        out.push_back(0x04);
        out.push_back(0);  // empty name, padded
        out.push_back(0);
        uint8_t len[4];
        WriteBE32(len, uint32_t(iim.size()));
        out.insert(out.end(), len, len + 4);
        out.insert(out.end(), iim.begin(), iim.end());
        if (iim.size() & 1)
            out.push_back(0);
        any = true;
    }
    if (!any)
        out.clear();
    return out;
}

// Sets the orientation tag (274) of the first IFD of an APP1 "Exif" payload, in place. False
// when the block has no such tag that can be changed.
bool PatchExifOrientation(std::vector<uint8_t>& seg, int32_t orientation)
{
    if (!StartsWith(seg, kExifSig, 6) || seg.size() < 6 + 8)
        return false;
    uint8_t* t = seg.data() + 6;
    const size_t n = seg.size() - 6;
    const bool le = t[0] == 'I' && t[1] == 'I';
    if (!le && !(t[0] == 'M' && t[1] == 'M'))
        return false;
    auto get16 = [le](const uint8_t* p) { return le ? ReadLE16(p) : ReadBE16(p); };
    auto get32 = [le](const uint8_t* p) { return le ? ReadLE32(p) : ReadBE32(p); };
    const uint64_t ifd = get32(t + 4);
    if (ifd < 8 || ifd + 2 > n)
        return false;
    const uint32_t count = get16(t + ifd);
    for (uint32_t i = 0; i < count; ++i) {
        const uint64_t e = ifd + 2 + uint64_t(i) * 12;
        if (e + 12 > n)
            return false;
        if (get16(t + e) == 274 && get16(t + e + 2) == ttShort) {
            const uint16_t v = uint16_t(orientation);
            if (le)
                WriteLE16(t + e + 8, v);
            else
                WriteBE16(t + e + 8, v);
            return true;
        }
    }
    return false;
}

// ---------------------------------------------------------------------------------------------
// Rotates or mirrors a bitmap of whole-byte pixels into its stored orientation (EXIF 2..8).
void ApplyOrientation(TPXBitmap& bitmap, int32_t orientation)
{
    if (orientation < 2 || orientation > 8 || bitmap.IsEmpty() || bitmap.BitCount() % 8 != 0)
        return;
    const int32_t w = bitmap.Width(), h = bitmap.Height();
    const int32_t bpp = bitmap.BitCount() / 8;
    const bool transpose = orientation >= 5;
    const int32_t ow = transpose ? h : w, oh = transpose ? w : h;
    TPXBitmap out;
    if (!out.Allocate(ow, oh, bitmap.PixelFormat()))
        return;
    bitmap.CopyPaletteTo(&out);
    if (!transpose) {
        std::vector<uint8_t> row(size_t(w) * size_t(bpp));
        for (int32_t dy = 0; dy < oh; ++dy) {
            const int32_t sy = (orientation == 3 || orientation == 4) ? h - 1 - dy : dy;
            std::memcpy(row.data(), bitmap.Scanline(sy), row.size());
            uint8_t* d = out.Scanline(dy);
            if (orientation == 4) {
                std::memcpy(d, row.data(), row.size());
            } else {
                for (int32_t x = 0; x < w; ++x)
                    std::memcpy(d + size_t(x) * bpp, row.data() + size_t(w - 1 - x) * bpp, size_t(bpp));
            }
        }
    } else {
        // Each source row becomes a column of the result.
        std::vector<uint8_t> row(size_t(w) * size_t(bpp));
        for (int32_t sy = 0; sy < h; ++sy) {
            std::memcpy(row.data(), bitmap.Scanline(sy), row.size());
            for (int32_t sx = 0; sx < w; ++sx) {
                int32_t dx = 0, dy = 0;
                switch (orientation) {
                case 5: dx = sy; dy = sx; break;
                case 6: dx = h - 1 - sy; dy = sx; break;
                case 7: dx = h - 1 - sy; dy = w - 1 - sx; break;
                default: dx = sy; dy = w - 1 - sx; break;  // 8
                }
                std::memcpy(out.Scanline(dy) + size_t(dx) * bpp, row.data() + size_t(sx) * bpp, size_t(bpp));
            }
        }
    }
    bitmap.Assign(&out);
}

// ---------------------------------------------------------------------------------------------
// What one decode is asked to do.
struct DecodeArgs {
    TStream* tablesStream = nullptr;
    bool keepEngine = false;
    bool nativeFormat = false;
    int32_t maxRows = -1;
    bool readICC = true;
    bool applyCMS = false;
    bool invertCMYK = false;
    bool readMetadata = true;
    bool rawComponents = false;
    bool paramsOnly = false;
    // A desired size that replaces the parameters' requested size (0: none), and a scale that
    // replaces JpegScale.
    int32_t desiredWidth = 0, desiredHeight = 0;
    bool forceAutoScale = false;
};

// The bitmap format of a decode to this output colour space: the file's own for grey and CMYK
// when asked for, 24-bit otherwise.
TPXPixelFormat PixelFormatFor(int outSpace, bool nativeFormat)
{
    if (nativeFormat && outSpace == JCS_GRAYSCALE)
        return px8g;
    if (nativeFormat && outSpace == JCS_CMYK)
        return pxCMYK;
    return px24RGB;
}

int32_t ScaleDenominator(TIOJPEGScale scale, int32_t width, int32_t height, int32_t desiredW, int32_t desiredH)
{
    switch (scale) {
    case ioJPEG_FULLSIZE: return 1;
    case ioJPEG_HALF: return 2;
    case ioJPEG_QUARTER: return 4;
    case ioJPEG_EIGHTH: return 8;
    case ioJPEG_AUTOCALC:
    default:
        break;
    }
    if (desiredW <= 0 || desiredH <= 0 || width <= 0 || height <= 0)
        return 1;
    // Fit the desired box to the image's aspect, then the coarsest scale still at least as big.
    const double s = std::min(double(desiredW) / width, double(desiredH) / height);
    const int64_t fw = std::max<int64_t>(1, PXRound(width * s));
    const int64_t fh = std::max<int64_t>(1, PXRound(height * s));
    for (int32_t d : {8, 4, 2})
        if (width / d >= fw && height / d >= fh)
            return d;
    return 1;
}

// Reads the metadata that the saved markers carry into params (step by step as documented).
// Returns whether an EXIF block was found.
bool ReadMarkers(TPXGenericJPEG& engine, const DecodeArgs& a, TIOParams& params, bool jfif1x1)
{
    params.JpegMarkers.Clear();
    bool seenApp0 = false, seenIPTC = false, seenExif = false, seenXmp = false, seenAnnotations = false;
    const bool meta = a.readMetadata && params.ReadMetadata;
    for (engine.FirstMarker(); engine.HasMarker(); engine.NextMarker()) {
        const int code = engine.MarkerCode();
        const uint8_t* data = engine.MarkerData();
        const uint32_t length = engine.MarkerLength();
        if (code == JPEG_APP0 && !seenApp0) {
            seenApp0 = true;  // the JFIF header: libjpeg writes its own
            continue;
        }
        params.JpegMarkers.AddMarker(uint8_t(code), data, length);
        if (!meta || !data)
            continue;
        if (code == JPEG_APP0 + 13 && !seenIPTC) {
            size_t at = 0, size = 0;
            if (FindIPTCResource(data, length, at, size)) {
                seenIPTC = true;
                params.IPTC.Clear();
                params.IPTC.LoadFromIIM(data + at, int64_t(size));
            }
        } else if (code == JPEG_APP0 + 1) {
            if (!seenExif && StartsWith(data, length, kExifSig, 6)) {
                seenExif = true;
                TPXMemoryViewStream block(data + 6, int64_t(length) - 6);
                TPXTIFFResolution res;
                if (PXReadEXIFBlock(block, params, &res)) {
                    if (jfif1x1) {
                        params.DpiX = res.DpiX;
                        params.DpiY = res.DpiY;
                    }
                } else {
                    seenExif = false;
                }
            } else if (!seenXmp && StartsWith(data, length, kXmpSig, kXmpSigLen)) {
                seenXmp = true;
                params.SetXMP(std::string(reinterpret_cast<const char*>(data) + kXmpSigLen, length - kXmpSigLen));
            } else if (!seenAnnotations && StartsWith(data, length, kAnnotationSig, kAnnotationSigLen)) {
                seenAnnotations = true;
                params.Annotations.assign(data + kAnnotationSigLen, data + length);
            }
        }
    }
    return seenExif;
}

// The ICC profile of the APP2 segments, in order of appearance.
void ReadICCFromMarkers(TPXGenericJPEG& engine, TIOParams& params)
{
    std::vector<uint8_t> profile;
    bool found = false;
    for (engine.FirstMarker(); engine.HasMarker(); engine.NextMarker()) {
        const uint8_t* data = engine.MarkerData();
        const uint32_t length = engine.MarkerLength();
        if (engine.MarkerCode() != JPEG_APP0 + 2 || !data || length <= kIccPrefixLen ||
            std::memcmp(data, kIccSig, sizeof kIccSig) != 0)
            continue;
        found = true;
        profile.insert(profile.end(), data + kIccPrefixLen, data + length);
    }
    if (found) {
        params.InputICCProfile.Clear();
        params.InputICCProfile.Raw = std::move(profile);
    }
}

int32_t DecodeCore(TStream& stream, TPXBitmap& bitmap, std::unique_ptr<TPXGenericJPEG>& engine, const DecodeArgs& a,
                   TProgressRecord& progress, TIOParams& params)
{
    // The engine goes away at the end unless the caller keeps it.
    struct EngineGuard {
        std::unique_ptr<TPXGenericJPEG>& engine;
        bool keep;
        ~EngineGuard()
        {
            if (!keep)
                engine.reset();
            else if (engine)
                engine->DetachSource();
        }
    } guard{engine, a.keepEngine};

    params.JpegWarningCount = 0;
    params.JpegWarningCode = 0;

    // The start marker within the first 150 bytes.
    const int64_t start = stream.Position();
    const int64_t fileSize = stream.Size();
    uint8_t head[152];
    const int64_t got = stream.Read(head, sizeof head);
    int64_t soi = -1;
    for (int64_t i = 0; i + 2 < got && i < 150; ++i) {
        if (head[i] == 0xFF && head[i + 1] == 0xD8 && head[i + 2] == 0xFF) {
            soi = i;
            break;
        }
    }
    stream.Seek(start + std::max<int64_t>(soi, 0), soBeginning);
    if (soi < 0) {
        progress.Fail("not a JPEG file: no start-of-image marker in its first 150 bytes");
        return 0;
    }

    if (!engine) {
        engine = PXCreateNativeJPEG();
        if (!engine->CreateDecompress(progress.AbortFlag))
            RaiseJpegError(*engine, progress);
        if (a.tablesStream) {
            engine->AttachSource(a.tablesStream);
            if (engine->ReadHeader(false) < 0)
                RaiseJpegError(*engine, progress);
            engine->DetachSource();
        }
    } else {
        engine->SetAbortFlag(progress.AbortFlag);
    }
    TPXGenericJPEG& e = *engine;
    e.AttachSource(&stream);
    e.SaveMarkers(JPEG_COM, 0xFFFF);
    for (int m = 0; m < 16; ++m)
        e.SaveMarkers(JPEG_APP0 + m, 0xFFFF);
    const int header = e.ReadHeader(true);
    if (header < 0)
        RaiseJpegError(e, progress);
    if (header != 1 || progress.Aborted()) {
        progress.Fail(header == 2 ? "damaged JPEG file: it holds tables but no image"
                                  : "damaged JPEG file: the data ends before the image");
        return 0;
    }

    // Resolution of the JFIF header.
    const int unit = e.DensityUnit();
    if (unit == 2) {
        params.DpiX = int32_t(PXTrunc(e.XDensity() * 2.54));
        params.DpiY = int32_t(PXTrunc(e.YDensity() * 2.54));
    } else {
        params.DpiX = e.XDensity();
        params.DpiY = e.YDensity();
    }
    const bool jfif1x1 = e.XDensity() == 1 && e.YDensity() == 1;

    if (a.readICC)
        ReadICCFromMarkers(e, params);
    const bool exif = ReadMarkers(e, a, params, jfif1x1);
    const bool orient = exif && params.JpegAutoOrientation && !a.paramsOnly;

    params.SetImageCount(1);
    params.BitsPerSample = 8;
    int outSpace = e.JpegColorSpace();
    switch (e.JpegColorSpace()) {
    case JCS_GRAYSCALE:
        params.JpegColorSpace = 1;
        params.SamplesPerPixel = 1;
        outSpace = a.nativeFormat ? JCS_GRAYSCALE : JCS_EXT_BGR;
        break;
    case JCS_RGB:
        params.JpegColorSpace = 0;
        params.SamplesPerPixel = 3;
        outSpace = JCS_EXT_BGR;  // libjpeg swaps to the bitmap's order
        break;
    case JCS_YCbCr:
        params.JpegColorSpace = 2;
        params.SamplesPerPixel = 3;
        outSpace = a.rawComponents ? JCS_YCbCr : JCS_EXT_BGR;
        break;
    case JCS_CMYK:
        params.JpegColorSpace = 3;
        params.SamplesPerPixel = 4;
        outSpace = JCS_CMYK;
        break;
    case JCS_YCCK:
        params.JpegColorSpace = 4;
        params.SamplesPerPixel = 4;
        outSpace = JCS_CMYK;
        break;
    default:
        // Component counts other than 1, 3 and 4 have no pixel format here.
        progress.Fail("unsupported JPEG file: its colour space has no pixel format here (1, 3 or 4 components are read)");
        return 0;
    }
    e.SetOutColorSpace(outSpace);
    e.SetDCTMethod(int(params.JpegDCTMethod) <= 2 ? int(params.JpegDCTMethod) : JDCT_ISLOW);
    params.JpegProgressive = e.Progressive();
    params.StoredWidth = e.ImageWidth();
    params.StoredHeight = e.ImageHeight();

    int32_t desiredW = a.desiredWidth, desiredH = a.desiredHeight;
    if (desiredW <= 0 || desiredH <= 0) {
        desiredW = params.RequestedWidth;
        desiredH = params.RequestedHeight;
    }
    const int32_t denom = ScaleDenominator(a.forceAutoScale ? ioJPEG_AUTOCALC : params.JpegScale, e.ImageWidth(),
                                           e.ImageHeight(), desiredW, desiredH);
    e.SetScale(1, unsigned(denom));
    params.JpegScaleUsed = denom;

    // A sequential scan needs at least a bit per 8 x 8 block of the first component, so an image
    // far larger than its data can hold is refused before anything is allocated.
    // (Arithmetic coding of a flat image can go far below that, hence the generous margin.)
    const int64_t pixels = int64_t(e.ImageWidth()) * e.ImageHeight();
    const int64_t room = CheckedMul(stream.Remaining() + 16384, 2048).value_or(INT64_MAX);
    const TPXPixelFormat format = PixelFormatFor(outSpace, a.nativeFormat);
    params.LoadPixelFormat = pixels > room ? pxNull : format;
    params.LoadAlpha = false;
    params.LoadPaletteLength = 0;
    if (a.paramsOnly) {
        params.Width = e.ImageWidth();
        params.Height = e.ImageHeight();
        return 0;
    }
    if (pixels > room) {
        progress.Fail("damaged JPEG file: " + std::to_string(e.ImageWidth()) + " x " + std::to_string(e.ImageHeight()) +
                      " pixels cannot come from " + std::to_string(stream.Remaining()) + " bytes");
        return 0;
    }

    if (!e.StartDecompress())
        RaiseJpegError(e, progress);
    if (progress.Aborted())
        return 0;
    const int32_t width = e.OutputWidth(), height = e.OutputHeight();
    params.Width = width;
    params.Height = height;

    const int space = e.OutColorSpace();
    if (!bitmap.Allocate(width, height, format)) {
        progress.Fail("no memory for a " + std::to_string(width) + " x " + std::to_string(height) + " image");
        return 0;
    }

    // Colour management: RGB (and CMYK) output with a valid embedded profile goes through a
    // buffer and the row colour converter, which applies the profile.
    const bool cmykToRGB = space == JCS_CMYK && format == px24RGB;
    const bool profileWanted = a.applyCMS && PXGlobalSettings().EnableCMS && format == px24RGB &&
                               (space == JCS_EXT_BGR || cmykToRGB) && params.InputICCProfile.IsValid();
    std::unique_ptr<TPXColorConverter> converter;
    if (cmykToRGB || profileWanted)
        converter = std::make_unique<TPXColorConverter>(cmykToRGB ? pxclCMYK32 : pxclBGR24, pxclBGR24,
                                                        profileWanted ? &params.InputICCProfile.Raw : nullptr);
    const bool cms = converter && converter->UsesProfile();
    if (!cmykToRGB && !cms)
        converter.reset();

    const int32_t rows = a.maxRows < 0 ? height : std::min(a.maxRows, height);
    std::vector<uint8_t> rowBuffer;
    if (converter)
        rowBuffer.resize(size_t(width) * (cmykToRGB ? 4 : 3));
    const bool multiScan = e.HasMultipleScans();
    progress.Scale = rows > 0 ? 100.0 / rows : 0.0;
    int last = -1;
    int32_t done = 0;
    bool truncated = false;
    for (int32_t y = 0; y < rows; ++y) {
        uint8_t* row = bitmap.Scanline(y);
        int r;
        if (converter) {
            r = e.ReadScanline(rowBuffer.data());
            if (r == 1) {
                if (cmykToRGB && a.invertCMYK)
                    for (auto& v : rowBuffer)
                        v = uint8_t(255 - v);
                converter->Convert(rowBuffer.data(), row, width);
            }
        } else {
            r = e.ReadScanline(row);
        }
        if (r < 0)
            RaiseJpegError(e, progress, ", in row " + std::to_string(y + 1) + " of " + std::to_string(rows));
        if (r == 0) {
            // fewer rows than the header promised
            progress.Fail("damaged JPEG file: the image data stops after row " + std::to_string(y) + " of " +
                          std::to_string(height));
            break;
        }
        done = y + 1;
        if (!truncated && e.DataMissing()) {
            // The file ends inside the image data: what follows would be made up. An image of
            // several scans already holds every row at the quality of the scans that arrived.
            truncated = true;
            if (!multiScan) {
                progress.Fail("damaged JPEG file: the image data ends early, in row " + std::to_string(done) + " of " +
                              std::to_string(height) + " (the file has " + std::to_string(fileSize) + " bytes)");
                break;
            }
        }
        if (!PXProgressStep(progress, int(PXRound(done * progress.Scale)), last))
            break;
    }
    if (truncated)
        progress.Fail("damaged JPEG file: the file ends before the last scan (" + std::to_string(fileSize) +
                      " bytes); every row holds only the scans that came");

    if (cms) {
        params.InputICCProfile.Applied = true;
        params.JpegMarkers.RemoveMarkers(JPEG_APP0 + 2);
        if (PXGlobalSettings().ClearInteropOnColorManagement) {
            params.Exif.InteropIndex.clear();
            params.Exif.InteropVersion.clear();
        }
    } else if (!params.InputICCProfile.IsEmpty()) {
        bitmap.InputProfile = params.InputICCProfile.Raw;
    }

    if (!progress.Aborted()) {
        if (!e.FinishDecompress())
            RaiseJpegError(e, progress);
    }
    params.JpegWarningCount = e.WarningCount();
    params.JpegWarningCode = e.LastMessageCode();
    if (orient) {
        ApplyOrientation(bitmap, params.Exif.Orientation);
        if (params.Exif.Orientation >= 2 && params.Exif.Orientation <= 8) {
            params.Width = bitmap.Width();
            params.Height = bitmap.Height();
            for (auto& m : params.JpegMarkers.Markers)
                if (m.Marker == JPEG_APP0 + 1)
                    PatchExifOrientation(m.Data, 1);
        }
        params.Exif.Orientation = 1;
    }
    return done;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
std::unique_ptr<TPXGenericJPEG> PXCreateNativeJPEG() { return std::make_unique<TPXNativeJPEG>(); }

void PXApplyOrientation(TPXBitmap& bitmap, int32_t orientation) { ApplyOrientation(bitmap, orientation); }

int32_t DecodeJPEG(TStream& stream, TStream* tablesStream, TPXBitmap& bitmap, bool keepEngine,
                   std::unique_ptr<TPXGenericJPEG>& engine, bool nativeFormat, int32_t maxRows, bool readICC,
                   bool applyCMS, bool invertCMYK, bool readMetadata, bool rawComponents, bool paramsOnly,
                   TProgressRecord& progress, TIOParams& params)
{
    DecodeArgs a;
    a.tablesStream = tablesStream;
    a.keepEngine = keepEngine;
    a.nativeFormat = nativeFormat;
    a.maxRows = maxRows;
    a.readICC = readICC;
    a.applyCMS = applyCMS;
    a.invertCMYK = invertCMYK;
    a.readMetadata = readMetadata;
    a.rawComponents = rawComponents;
    a.paramsOnly = paramsOnly;

    if (params.JpegPreferThumbnail && !paramsOnly) {
        const int64_t start = stream.Position();
        DecodeArgs probe = a;
        probe.paramsOnly = true;
        probe.keepEngine = false;
        probe.readMetadata = true;
        std::unique_ptr<TPXGenericJPEG> none;
        DecodeCore(stream, bitmap, none, probe, progress, params);
        if (!params.Exif.Thumbnail.empty() && !progress.Aborted()) {
            // The thumbnail is itself a JPEG stream: it becomes the bitmap.
            const std::vector<uint8_t> thumb = params.Exif.Thumbnail;
            TPXMemoryViewStream ts(thumb.data(), int64_t(thumb.size()));
            TIOParams tp;
            bool thumbAbort = false;
            TProgressRecord tpr = progress;
            tpr.AbortFlag = &thumbAbort;
            DecodeArgs t;
            t.nativeFormat = nativeFormat;
            t.readMetadata = false;
            std::unique_ptr<TPXGenericJPEG> te;
            int32_t rows = 0;
            try {
                rows = DecodeCore(ts, bitmap, te, t, tpr, tp);
            } catch (const EPXJpegException&) {
                thumbAbort = true;
            }
            if (!thumbAbort) {
                stream.Seek(start, soBeginning);
                return rows;
            }
        }
        stream.Seek(start, soBeginning);
        if (progress.Aborted())
            return 0;
        if (params.JpegScale == ioJPEG_FULLSIZE) {
            DecodeArgs small = a;
            small.desiredWidth = 300;
            small.desiredHeight = 300;
            small.forceAutoScale = true;
            const int32_t rows = DecodeCore(stream, bitmap, engine, small, progress, params);
            params.Width = params.StoredWidth;
            params.Height = params.StoredHeight;
            return rows;
        }
    }
    return DecodeCore(stream, bitmap, engine, a, progress, params);
}

// ---------------------------------------------------------------------------------------------
std::vector<std::vector<uint8_t>> PXSplitICCProfile(const std::vector<uint8_t>& profile)
{
    std::vector<std::vector<uint8_t>> out;
    const size_t count = (profile.size() + kIccChunk - 1) / kIccChunk;
    if (count == 0 || count > 255)
        return out;
    for (size_t i = 0; i < count; ++i) {
        const size_t from = i * kIccChunk, n = std::min(kIccChunk, profile.size() - from);
        std::vector<uint8_t> seg(kIccSig, kIccSig + sizeof kIccSig);
        seg.push_back(uint8_t(i + 1));
        seg.push_back(uint8_t(count));
        seg.insert(seg.end(), profile.begin() + int64_t(from), profile.begin() + int64_t(from + n));
        out.push_back(std::move(seg));
    }
    return out;
}

namespace {
// An APP1 "Exif" payload for images whose EXIF data did not come with a segment of their own (a
// TIFF page saved as JPEG, fields set by the program): the TIFF writer's metadata block. A maker
// note that would not let the block fit in one segment is left out; empty when even then it
// does not fit.
std::vector<uint8_t> ExifSegment(TIOParams& params)
{
    const auto build = [&params] {
        std::vector<uint8_t> seg(kExifSig, kExifSig + 6);
        const std::vector<uint8_t> block = PXBuildTIFFMetadataBlock(params);
        if (block.empty())
            return std::vector<uint8_t>();
        seg.insert(seg.end(), block.begin(), block.end());
        return seg;
    };
    std::vector<uint8_t> seg = build();
    if (seg.size() > kMaxMarkerData && !params.Exif.MakerNote.empty()) {
        std::vector<uint8_t> note;
        note.swap(params.Exif.MakerNote);
        seg = build();
        note.swap(params.Exif.MakerNote);
    }
    if (seg.size() > kMaxMarkerData)
        seg.clear();
    return seg;
}
}  // namespace

void PXRebuildJpegMarkers(TIOParams& params)
{
    auto& list = params.JpegMarkers.Markers;

    // IPTC: the Photoshop segment keeps its other resources.
    {
        const std::vector<uint8_t> iim = params.IPTC.SaveToIIM();
        std::vector<uint8_t> old;
        bool had = false;
        for (auto it = list.begin(); it != list.end();) {
            if (it->Marker == JPEG_APP0 + 13 && StartsWith(it->Data, kPhotoshopSig, kPhotoshopSigLen)) {
                if (!had) {
                    old = it->Data;
                    had = true;
                }
                it = list.erase(it);
            } else {
                ++it;
            }
        }
        std::vector<uint8_t> seg = BuildPhotoshopSegment(had ? &old : nullptr, params.IPTC.Count() > 0 ? iim : std::vector<uint8_t>());
        if (!seg.empty() && seg.size() <= kMaxMarkerData)
            params.JpegMarkers.AddMarker(JPEG_APP0 + 13, seg.data(), int64_t(seg.size()));
    }

    // EXIF: a block read from the file carries every field (maker notes included), so it is kept
    // with its orientation brought up to date; a record with EXIF fields but no block gets one
    // built from them. A record whose EXIF data was cleared loses the block.
    const bool carriesExif = params.ExifHasData || !(params.Exif == TPXExifFields{});
    bool haveExif = false;
    for (auto it = list.begin(); it != list.end();) {
        if (it->Marker == JPEG_APP0 + 1 && StartsWith(it->Data, kExifSig, 6)) {
            if (carriesExif && !haveExif) {
                PatchExifOrientation(it->Data, params.Exif.Orientation);
                haveExif = true;
                ++it;
            } else {
                it = list.erase(it);
            }
        } else {
            ++it;
        }
    }
    if (carriesExif && !haveExif) {
        params.ExifHasData = true;
        const std::vector<uint8_t> seg = ExifSegment(params);
        if (!seg.empty())
            params.JpegMarkers.AddMarker(JPEG_APP0 + 1, seg.data(), int64_t(seg.size()));
    }

    // XMP and annotations: replaced by what the record holds.
    std::erase_if(list, [](const TPXMarker& m) {
        return m.Marker == JPEG_APP0 + 1 &&
               (StartsWith(m.Data, kXmpSig, kXmpSigLen) || StartsWith(m.Data, kAnnotationSig, kAnnotationSigLen));
    });
    const std::string xmp = params.XMP();
    if (!xmp.empty() && xmp.size() + kXmpSigLen <= kMaxMarkerData) {
        std::vector<uint8_t> seg(kXmpSig, kXmpSig + kXmpSigLen);
        seg.insert(seg.end(), xmp.begin(), xmp.end());
        params.JpegMarkers.AddMarker(JPEG_APP0 + 1, seg.data(), int64_t(seg.size()));
    }
    if (!params.Annotations.empty() && params.Annotations.size() + kAnnotationSigLen <= kMaxMarkerData) {
        std::vector<uint8_t> seg(kAnnotationSig, kAnnotationSig + kAnnotationSigLen);
        seg.insert(seg.end(), params.Annotations.begin(), params.Annotations.end());
        params.JpegMarkers.AddMarker(JPEG_APP0 + 1, seg.data(), int64_t(seg.size()));
    }
}

namespace {
// A copy of bitmap in format f with the alpha channel kept (a conversion alone drops it); null
// when the conversion failed.
std::unique_ptr<TPXBitmap> CopyWithAlpha(TPXBitmap& bitmap, TPXPixelFormat f)
{
    auto copy = std::make_unique<TPXBitmap>(&bitmap);
    if (copy->PixelFormat() != f) {
        std::unique_ptr<TPXBitmap> alpha = copy->DetachAlphaChannel();
        copy->SetPixelFormat(f);
        if (alpha)
            copy->ReplaceAlphaChannel(alpha.release());
    }
    if (copy->PixelFormat() != f)
        return nullptr;
    return copy;
}
}  // namespace

void EncodeJPEG(TStream& stream, TPXBitmap& bitmap, TIOParams& params, TProgressRecord& progress)
{
    const int32_t width = bitmap.Width(), height = bitmap.Height();
    if (width <= 0 || height <= 0 || bitmap.PixelFormat() == pxNull) {
        progress.Abort();
        return;
    }
    const auto& settings = PXGlobalSettings();
    const int cs = params.JpegColorSpace;
    const bool cmykOut = cs == 3 || cs == 4;

    // The rows handed to libjpeg: a px24RGB image (flattened onto white when it has alpha), or
    // straight from a grey or CMYK bitmap when the output needs nothing else.
    TPXBitmap* source = &bitmap;
    std::unique_ptr<TPXBitmap> copy;
    const TPXPixelFormat pf = bitmap.PixelFormat();
    const bool direct = !bitmap.HasAlphaChannel() && ((pf == px8g && cs == 1) || (pf == pxCMYK && cmykOut));
    if (!direct && (pf != px24RGB || bitmap.HasAlphaChannel())) {
        copy = CopyWithAlpha(bitmap, px24RGB);
        if (!copy) {
            progress.Abort();
            return;
        }
        if (copy->HasAlphaChannel())
            copy->MergeAlphaWithBackground(clWhite);
        source = copy.get();
    }
    const TPXPixelFormat spf = source->PixelFormat();

    std::unique_ptr<TPXGenericJPEG> engine = PXCreateNativeJPEG();
    TPXGenericJPEG& e = *engine;
    if (!e.CreateCompress(progress.AbortFlag))
        RaiseJpegError(e, progress);
    e.AttachDestination(&stream);
    e.SetImageWidth(width);
    e.SetImageHeight(height);

    int inSpace = JCS_EXT_BGR, components = 3, jpegSpace = JCS_RGB;
    switch (cs) {
    case 1: jpegSpace = JCS_GRAYSCALE; break;
    case 2: jpegSpace = JCS_YCbCr; break;
    case 3: inSpace = JCS_CMYK; components = 4; jpegSpace = JCS_CMYK; break;
    case 4: inSpace = JCS_CMYK; components = 4; jpegSpace = JCS_YCCK; break;
    default: break;
    }
    if (spf == px8g) {
        inSpace = JCS_GRAYSCALE;
        components = 1;
    }
    e.SetInputComponents(components);
    e.SetInColorSpace(inSpace);
    if (!e.SetDefaults() || !e.SetColorSpace(jpegSpace))
        RaiseJpegError(e, progress);
    e.SetDensityUnit(1);
    const int32_t dpiX = params.DpiX > 0 ? params.DpiX : settings.DefaultDpiX;
    const int32_t dpiY = params.DpiY > 0 ? params.DpiY : settings.DefaultDpiY;
    e.SetXDensity(std::clamp(dpiX, 1, 65535));
    e.SetYDensity(std::clamp(dpiY, 1, 65535));
    e.SetCompressDCTMethod(int(params.JpegDCTMethod) <= 2 ? int(params.JpegDCTMethod) : JDCT_ISLOW);
    e.SetOptimizeCoding(params.JpegOptimalHuffman);
    e.SetSmoothingFactor(std::clamp(params.JpegSmooth, 0, 100));
    if (!e.SetQuality(std::clamp(params.JpegQuality, 1, 100), true))
        RaiseJpegError(e, progress);
    if (jpegSpace == JCS_YCbCr) {
        switch (params.JpegChromaSubsampling) {
        case 0: e.SetSamplingFactors(0, 2, 1); break;
        case 1: e.SetSamplingFactors(0, 2, 2); break;
        case 2: e.SetSamplingFactors(0, 1, 1); break;
        default: break;
        }
        e.SetSamplingFactors(1, 1, 1);
        e.SetSamplingFactors(2, 1, 1);
    }
    if (cmykOut)
        e.SetWriteAdobeMarker(true);
    if (params.JpegProgressive && !e.SimpleProgression())
        RaiseJpegError(e, progress);
    if (!e.StartCompress(true))
        RaiseJpegError(e, progress);

    // The profile travels in APP2 segments cut to size; the other markers follow in code order.
    // A profile the pixels were already converted through on loading no longer describes them.
    if (params.InputICCProfile.IsValid() && !params.InputICCProfile.Applied) {
        params.JpegMarkers.RemoveMarkers(JPEG_APP0 + 2);
        for (const auto& seg : PXSplitICCProfile(params.InputICCProfile.Raw))
            params.JpegMarkers.AddMarker(JPEG_APP0 + 2, seg.data(), int64_t(seg.size()));
    }
    params.JpegMarkers.Sort();
    for (const auto& m : params.JpegMarkers.Markers) {
        if (m.Marker == JPEG_APP0 + 14 || m.Data.size() > kMaxMarkerData)
            continue;  // libjpeg writes the Adobe segment itself; oversized ones cannot be written
        if (!e.WriteMarker(m.Marker, m.Data.data(), uint32_t(m.Data.size())))
            RaiseJpegError(e, progress);
    }

    std::vector<uint8_t> buffer;
    const bool toCMYK = cmykOut && spf == px24RGB;
    if (toCMYK)
        buffer.resize(size_t(width) * 4);
    progress.Scale = 100.0 / height;
    int last = -1;
    for (int32_t y = 0; y < height; ++y) {
        const uint8_t* row = source->Scanline(y);
        if (toCMYK) {
            RGBToCMYKRow(reinterpret_cast<const TRGB*>(row), reinterpret_cast<TCMYK*>(buffer.data()), width);
            row = buffer.data();
        }
        const int r = e.WriteScanline(row);
        if (r < 0)
            RaiseJpegError(e, progress);
        if (!PXProgressStep(progress, int(PXRound((y + 1) * progress.Scale)), last))
            break;
    }
    if (!progress.Aborted() && !e.FinishCompress())
        RaiseJpegError(e, progress);
}

// ---------------------------------------------------------------------------------------------
// The I/O component's JPEG load and save.
namespace {

void LoadJPEGHandler(TStream& stream, TPXBitmap& bitmap, TIOParams& params, TProgressRecord& progress,
                     bool paramsOnly)
{
    std::unique_ptr<TPXGenericJPEG> engine;
    try {
        DecodeJPEG(stream, nullptr, bitmap, false, engine, params.NativePixelFormat, -1, true,
                   PXGlobalSettings().EnableCMS, false, true, false, paramsOnly, progress, params);
    } catch (const EPXJpegException&) {
        // A damaged file is a failed load; the rows decoded so far stay.
        progress.Abort();
    }
}

void SaveJPEGHandler(TStream& stream, TPXBitmap& bitmap, TIOParams& params, TProgressRecord& progress)
{
    // JPEG holds 8-bit grey, colour or CMYK. Grey images stay grey, one component: px8g as it is,
    // 16-bit and floating-point grey from an 8-bit grey copy. Other formats are written from a
    // px24RGB copy (CMYK only when the parameters ask for CMYK and do not follow the bitmap). The
    // caller's bitmap is left as it is; with AutoSetBitDepth the parameters follow the copy.
    TPXBitmap* source = &bitmap;
    std::unique_ptr<TPXBitmap> copy;
    const TPXPixelFormat pf = bitmap.PixelFormat();
    const bool autoSet = PXGlobalSettings().AutoSetBitDepth;
    const bool cmykKept = pf == pxCMYK && (params.JpegColorSpace == 3 || params.JpegColorSpace == 4) && !autoSet;
    TPXPixelFormat as = pxNull;
    if (pf == px16g || pf == px32f)
        as = px8g;
    else if (pf != px1g && pf != px8g && pf != px24RGB && !cmykKept)
        as = px24RGB;
    if (as != pxNull) {
        copy = CopyWithAlpha(bitmap, as);  // the writer flattens the copy onto white with it
        if (!copy) {
            progress.Abort();
            return;
        }
        source = copy.get();
        if (autoSet)
            params.SetDefaultsForPixelFormat(as, pxftJPEG);
    }
    PXRebuildJpegMarkers(params);
    EncodeJPEG(stream, *source, params, progress);
}

[[maybe_unused]] const bool jpegRegistered =
    PXSetFormatHandlers(pxftJPEG, TPXFormatHandlers{&LoadJPEGHandler, &SaveJPEGHandler, nullptr, true});

}  // namespace

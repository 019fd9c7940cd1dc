#include "formats/pngfilt.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <png.h>
#include <zlib.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "bitmap/pxbitmap.h"
#include "bitmap/pxconvert.h"
#include "bitmap/pxquantizer.h"
#include "bitmap/pxtwocolor.h"
#include "common/kvpxutils.h"
#include "common/pxsettings.h"
#include "io/pxformatio.h"
#include "io/pxformatreg.h"
#include "io/pxioparams.h"
#include "platform/pxstreams.h"

namespace {

// Deflate cannot expand data by more than about 1032:1; an image that promises far more pixel
// bytes than its data could ever hold is refused before anything is allocated.
constexpr int64_t kMaxInflateRatio = 1100;

// ---------------------------------------------------------------------------------------------
// The error record (reading) and output record (writing) that libpng carries for us.
struct ErrorRecord {
    std::jmp_buf jump;
    bool* abortFlag = nullptr;
    bool ignorable = false;
    bool writing = false;
    const TProgressRecord* progress = nullptr;  // reading: where warnings go
    std::string message;                        // reading: what libpng last failed on
};

struct ReadRecord {
    TStream* stream = nullptr;
};

struct OutputRecord {
    TStream* stream = nullptr;
    bool* abortFlag = nullptr;
};

// libpng callbacks: they never throw and the error handler never returns.
void ErrorHandler(png_structp png, png_const_charp message)
{
    auto* e = static_cast<ErrorRecord*>(png_get_error_ptr(png));
    if (!e->writing) {
        e->message = message ? message : "";
        if (message && std::strcmp(message, "Extra compressed data") == 0) {
            e->ignorable = true;
        } else {
            e->ignorable = false;
            if (e->abortFlag)
                *e->abortFlag = true;
        }
    }
    std::longjmp(e->jump, 1);
}

// Problems of a chunk that reading steps over (an ancillary chunk with a bad CRC, a benign error)
// reach the user as warnings: libpng names the chunk first ("tEXt: CRC error"). Its other
// warnings are about how it is called, not about the file.
void WarningHandler(png_structp png, png_const_charp message)
{
    auto* e = static_cast<ErrorRecord*>(png_get_error_ptr(png));
    if (!e || e->writing || !e->progress || !message)
        return;
    const std::string text = message;
    if (text.size() < 7 || text.compare(4, 2, ": ") != 0 ||
        !std::all_of(text.begin(), text.begin() + 4, [](char c) { return std::isalpha(uint8_t(c)) != 0; }))
        return;
    std::string warning = "PNG " + text.substr(0, 4) + " chunk: " + text.substr(6);
    if (text.compare(6, std::string::npos, "CRC error") == 0)
        warning += "; the chunk was skipped";
    e->progress->Warn(warning);
}

void ReadHandler(png_structp png, png_bytep data, size_t length)
{
    auto* r = static_cast<ReadRecord*>(png_get_io_ptr(png));
    int64_t got = 0;
    try {
        got = r->stream->Read(data, int64_t(length));
    } catch (...) {
        got = -1;
    }
    if (got != int64_t(length))
        png_error(png, got < 0 ? "the file cannot be read" : "the file ends early");  // nothing more can come
}

void WriteHandler(png_structp png, png_bytep data, size_t length)
{
    auto* o = static_cast<OutputRecord*>(png_get_io_ptr(png));
    int64_t written = 0;
    try {
        written = o->stream->Write(data, int64_t(length));
    } catch (...) {
        written = -1;
    }
    if (written != int64_t(length) && o->abortFlag)
        *o->abortFlag = true;
}

void FlushHandler(png_structp) {}

// libpng takes a chunk's whole length in one block before it reads the data, so a small damaged
// file could make it ask for gigabytes. Blocks beyond what the file could ever need are refused:
// libpng then skips an ancillary chunk or fails the image.
struct MemoryLimit {
    int64_t limit = 0;
};

png_voidp LimitedMalloc(png_structp png, png_alloc_size_t size)
{
    const auto* m = static_cast<const MemoryLimit*>(png_get_mem_ptr(png));
    if (m && m->limit > 0 && size > uint64_t(m->limit))
        return nullptr;
    return std::malloc(size);
}

void LimitedFree(png_structp, png_voidp p) { std::free(p); }

// ---------------------------------------------------------------------------------------------
// The reading engine: the libpng read structure and its info structure, created and destroyed
// together. Calls that libpng may fail run behind a jump target and report false.
class TPXNativePngR {
public:
    TPXNativePngR() = default;
    TPXNativePngR(const TPXNativePngR&) = delete;
    TPXNativePngR& operator=(const TPXNativePngR&) = delete;
    ~TPXNativePngR() { Destroy(); }

    void Destroy()
    {
        if (png_)
            png_destroy_read_struct(&png_, info_ ? &info_ : nullptr, nullptr);
        png_ = nullptr;
        info_ = nullptr;
    }
    // memoryLimit: the largest single block libpng may take (see LimitedMalloc).
    bool Create(ErrorRecord* err, int64_t memoryLimit)
    {
        err_ = err;
        memory_.limit = memoryLimit;
        png_ = png_create_read_struct_2(PNG_LIBPNG_VER_STRING, err, ErrorHandler, WarningHandler, &memory_,
                                        LimitedMalloc, LimitedFree);
        if (!png_)
            return false;
        info_ = png_create_info_struct(png_);
        if (!info_) {
            Destroy();
            return false;
        }
        return true;
    }
    void SetReadFn(ReadRecord* record) { png_set_read_fn(png_, record, ReadHandler); }

    // Runs a libpng call behind the jump target; false when libpng raised an error.
    template <typename F> bool Guard(F&& call)
    {
        if (setjmp(err_->jump))
            return false;
        call();
        return true;
    }
    // A row read: an ignorable error leaves the row as it was and reading goes on.
    bool ReadRow(uint8_t* row)
    {
        if (setjmp(err_->jump))
            return err_->ignorable;
        png_read_row(png_, row, nullptr);
        return true;
    }

    png_structp Png() const { return png_; }
    png_infop Info() const { return info_; }

private:
    png_structp png_ = nullptr;
    png_infop info_ = nullptr;
    ErrorRecord* err_ = nullptr;
    MemoryLimit memory_;
};

class TPXNativePngW {
public:
    TPXNativePngW() = default;
    TPXNativePngW(const TPXNativePngW&) = delete;
    TPXNativePngW& operator=(const TPXNativePngW&) = delete;
    ~TPXNativePngW() { Destroy(); }

    void Destroy()
    {
        if (png_)
            png_destroy_write_struct(&png_, info_ ? &info_ : nullptr);
        png_ = nullptr;
        info_ = nullptr;
    }
    bool Create(ErrorRecord* err)
    {
        err_ = err;
        png_ = png_create_write_struct(PNG_LIBPNG_VER_STRING, err, ErrorHandler, WarningHandler);
        if (!png_)
            return false;
        info_ = png_create_info_struct(png_);
        if (!info_) {
            Destroy();
            return false;
        }
        return true;
    }
    template <typename F> bool Guard(F&& call)
    {
        if (setjmp(err_->jump))
            return false;
        call();
        return true;
    }
    png_structp Png() const { return png_; }
    png_infop Info() const { return info_; }

private:
    png_structp png_ = nullptr;
    png_infop info_ = nullptr;
    ErrorRecord* err_ = nullptr;
};

uint8_t High(uint16_t v) { return uint8_t(v >> 8); }

}  // namespace

// ---------------------------------------------------------------------------------------------
void DecodePNG(TStream& stream, TPXBitmap& bitmap, TIOParams& params, bool paramsOnly, TProgressRecord& progress)
{
    ErrorRecord err;
    err.abortFlag = progress.AbortFlag;
    err.progress = &progress;
    ReadRecord input;
    input.stream = &stream;
    TPXNativePngR engine;
    // Rows and inflated chunks may exceed the file (deflate packs up to about 1032:1), a chunk's
    // own data never does.
    const int64_t memoryLimit =
        std::clamp<int64_t>(CheckedMul(stream.Remaining(), kMaxInflateRatio).value_or(INT64_MAX), 64 << 20, int64_t(1) << 31);
    if (!engine.Create(&err, memoryLimit)) {
        progress.Fail("cannot start the PNG decoder (out of memory)");
        return;
    }
    png_structp png = engine.Png();
    png_infop info = engine.Info();
    engine.SetReadFn(&input);
    // Benign problems of ancillary chunks are warnings, as the documented reader treats them.
    png_set_benign_errors(png, 1);
    png_set_chunk_malloc_max(png, png_alloc_size_t(std::clamp<int64_t>(stream.Remaining(), 8 << 20, 256 << 20)));
    // Image data is taken in 1 KB pieces rather than 8 KB: when the file ends early, the rows
    // inflated from the pieces before the end are kept, which for small images are most of them.
    png_set_compression_buffer_size(png, 1024);

    bool rowsDone = false;
    int64_t rowAt = -1;  // the row being read when it went wrong, and its pass
    int passAt = 0, passes = 1;
    png_uint_32 width = 0, height = 0;
    // Whatever goes wrong from here on: the outcome depends on whether every row was read.
    auto fail = [&]() {
        if (rowsDone) {
            if (progress.AbortFlag)
                *progress.AbortFlag = false;
        } else {
            std::string where;
            if (rowAt >= 0)
                where = ", in row " + std::to_string(rowAt + 1) + " of " + std::to_string(height) +
                        (passes > 1 ? " of pass " + std::to_string(passAt + 1) + " of " + std::to_string(passes) : "");
            progress.Fail("damaged PNG file: " + (err.message.empty() ? std::string("libpng refused it") : err.message) +
                          where);
        }
    };

    int depth = 0, colorType = 0, interlace = 0, compression = 0, filter = 0;
    if (!engine.Guard([&] {
            png_read_info(png, info);
            png_get_IHDR(png, info, &width, &height, &depth, &colorType, &interlace, &compression, &filter);
        })) {
        fail();
        return;
    }

    // Texts met before the image data.
    params.PngTextKeys.clear();
    params.PngTextValues.clear();
    {
        png_textp texts = nullptr;
        int count = 0;
        png_get_text(png, info, &texts, &count);
        for (int i = 0; i < count && texts; ++i) {
            params.PngTextKeys.emplace_back(texts[i].key ? texts[i].key : "");
            // iTXt chunks (UTF-8) keep their length in itxt_length; text_length is 0 for them.
            const bool itxt = texts[i].compression >= PNG_ITXT_COMPRESSION_NONE;
            const size_t length = itxt ? texts[i].itxt_length : texts[i].text_length;
            params.PngTextValues.emplace_back(texts[i].text ? std::string(texts[i].text, length) : std::string());
        }
    }

    // Palette (ColorMap) before the background, which may name one of its entries.
    params.FreeColorMap();
    if (colorType == PNG_COLOR_TYPE_PALETTE) {
        png_colorp plte = nullptr;
        int count = 0;
        if (png_get_PLTE(png, info, &plte, &count) == PNG_INFO_PLTE && plte && count > 0) {
            params.SetColorMap(count);
            for (int i = 0; i < count; ++i)
                params.ColorMap()[i] = CreateRGB(plte[i].red, plte[i].green, plte[i].blue);
        }
    }

    {
        png_color_16p bg = nullptr;
        if (png_get_bKGD(png, info, &bg) == PNG_INFO_bKGD && bg) {
            if (colorType == PNG_COLOR_TYPE_PALETTE) {
                if (bg->index < params.ColorMapCount())
                    params.PngBackground = params.ColorMap()[bg->index];
            } else if ((colorType & PNG_COLOR_MASK_COLOR) == 0) {
                uint32_t g = bg->gray;
                if (depth == 16)
                    g >>= 8;
                else if (depth < 8)
                    g = g * 255 / ((1u << depth) - 1);  // low-depth levels to the 8-bit scale
                params.PngBackground = CreateRGB(uint8_t(g), uint8_t(g), uint8_t(g));
            } else if (depth == 16) {
                params.PngBackground = CreateRGB(High(bg->red), High(bg->green), High(bg->blue));
            } else {
                params.PngBackground = CreateRGB(uint8_t(bg->red), uint8_t(bg->green), uint8_t(bg->blue));
            }
        }
    }

    // Transformations: the file's own format where the bitmap has one, else 24-bit BGR.
    const bool native = params.NativePixelFormat && (depth == 8 || depth == 16) &&
                        (colorType == PNG_COLOR_TYPE_GRAY || colorType == PNG_COLOR_TYPE_PALETTE);
    if (!engine.Guard([&] {
            if (!native) {
                if (colorType == PNG_COLOR_TYPE_PALETTE && depth >= 2)
                    png_set_expand(png);
                if (colorType == PNG_COLOR_TYPE_GRAY && (depth == 2 || depth == 4))
                    png_set_expand(png);
                if (depth == 16)
                    png_set_strip_16(png);
                if (depth < 8 && depth > 1)
                    png_set_packing(png);
                if ((colorType == PNG_COLOR_TYPE_GRAY || colorType == PNG_COLOR_TYPE_GRAY_ALPHA) && depth > 1)
                    png_set_gray_to_rgb(png);
                if (depth > 1)
                    png_set_bgr(png);
                if (depth > 1)
                    png_set_tRNS_to_alpha(png);
            } else if (depth == 16) {
                png_set_swap(png);
            }
            passes = png_set_interlace_handling(png);
            png_read_update_info(png, info);
        })) {
        fail();
        return;
    }

    params.SetImageCount(1);
    params.Width = params.StoredWidth = int32_t(width);
    params.Height = params.StoredHeight = int32_t(height);
    params.BitsPerSample = depth;
    switch (colorType) {
    case PNG_COLOR_TYPE_GRAY: params.SamplesPerPixel = 1; break;
    case PNG_COLOR_TYPE_RGB: params.SamplesPerPixel = 3; break;
    case PNG_COLOR_TYPE_PALETTE: params.SamplesPerPixel = 1; params.BitsPerSample = 8; break;
    case PNG_COLOR_TYPE_GRAY_ALPHA: params.SamplesPerPixel = 2; break;
    case PNG_COLOR_TYPE_RGB_ALPHA: params.SamplesPerPixel = 4; break;
    default: break;
    }
    const auto& settings = PXGlobalSettings();
    const png_uint_32 ppmX = png_get_x_pixels_per_meter(png, info);
    const png_uint_32 ppmY = png_get_y_pixels_per_meter(png, info);
    params.DpiX = ClampTo<int32_t>(PXRound(ppmX / 100.0 * 2.54));
    params.DpiY = ClampTo<int32_t>(PXRound(ppmY / 100.0 * 2.54));
    if (params.DpiX == 0)
        params.DpiX = settings.DefaultDpiX;
    if (params.DpiY == 0)
        params.DpiY = settings.DefaultDpiY;
    params.PngInterlaced = interlace != PNG_INTERLACE_NONE;

    // Pixel format.
    TPXPixelFormat format = px24RGB;
    if (depth == 1 && colorType != PNG_COLOR_TYPE_PALETTE)
        format = px1g;
    else if (native && colorType == PNG_COLOR_TYPE_PALETTE)
        format = px8p;
    else if (native && depth == 8)
        format = px8g;
    else if (native && depth == 16)
        format = px16g;

    const int channels = png_get_channels(png, info);
    const bool fourChannels = channels == 4;
    const bool onePalette = depth == 1 && colorType == PNG_COLOR_TYPE_PALETTE;
    // 1-bit images get no transformation, so their transparency is turned into alpha here.
    uint8_t bitAlpha[2] = {255, 255};
    bool oneBitAlpha = false;
    if (depth == 1) {
        png_bytep trans = nullptr;
        int count = 0;
        png_color_16p colour = nullptr;
        if (png_get_tRNS(png, info, &trans, &count, &colour) == PNG_INFO_tRNS) {
            if (colorType == PNG_COLOR_TYPE_PALETTE && trans && count > 0) {
                bitAlpha[0] = trans[0];
                bitAlpha[1] = count > 1 ? trans[1] : 255;
                oneBitAlpha = true;
            } else if (colorType == PNG_COLOR_TYPE_GRAY && colour && colour->gray <= 1) {
                bitAlpha[colour->gray] = 0;
                oneBitAlpha = true;
            }
        }
    }
    const size_t rowBytes = png_get_rowbytes(png, info);
    const int64_t need = CheckedMul(int64_t(rowBytes), int64_t(height)).value_or(INT64_MAX);
    const int64_t room = CheckedMul(stream.Remaining() + (int64_t(1) << 16), kMaxInflateRatio).value_or(INT64_MAX);
    params.LoadPixelFormat = need > room ? pxNull : format;
    bool paletteAlpha = false;
    if (format == px8p) {
        png_bytep trans = nullptr;
        int count = 0;
        paletteAlpha = png_get_tRNS(png, info, &trans, &count, nullptr) == PNG_INFO_tRNS && trans && count > 0;
    }
    params.LoadAlpha = fourChannels || oneBitAlpha || paletteAlpha;
    params.LoadPaletteLength = format == px8p ? 1 << params.BitsPerSample : 0;
    if (paramsOnly)
        return;
    if (need > room) {
        // Far more pixels than the data could hold: probably corrupt.
        progress.Fail("damaged PNG file: " + std::to_string(width) + " x " + std::to_string(height) +
                      " pixels cannot come from " + std::to_string(stream.Remaining()) + " bytes");
        return;
    }
    if (!bitmap.Allocate(int32_t(width), int32_t(height), format)) {
        progress.Fail("no memory for a " + std::to_string(width) + " x " + std::to_string(height) + " image");
        return;
    }
    if (format == px8p) {
        auto& pal = bitmap.Palette();
        pal.assign(size_t(1) << params.BitsPerSample, TRGB{});
        for (int32_t i = 0; i < params.ColorMapCount() && i < int32_t(pal.size()); ++i)
            pal[size_t(i)] = params.ColorMap()[i];
    }

    TPXBitmap* alpha = nullptr;
    std::vector<uint8_t> buffer;
    size_t bufferRow = 0;
    try {
        if (fourChannels) {
            alpha = bitmap.AlphaChannel();
            if (!alpha || alpha->IsEmpty()) {
                progress.Fail("no memory for the image's alpha channel");
                return;
            }
            alpha->SetFull(false);
            bufferRow = size_t(width) * 4;
        } else if (onePalette) {
            bufferRow = (size_t(width) + 7) / 8;
        }
        if (oneBitAlpha) {
            alpha = bitmap.AlphaChannel();
            if (!alpha || alpha->IsEmpty()) {
                progress.Fail("no memory for the image's alpha channel");
                return;
            }
            alpha->SetFull(false);
        }
        bufferRow = std::max(bufferRow, rowBytes);
        if (fourChannels || onePalette)
            buffer.resize(bufferRow * (passes > 1 ? size_t(height) : 1));
    } catch (const std::bad_alloc&) {
        progress.Fail("no memory for the image's rows");
        return;
    }

    TRGB entry0{}, entry1{};
    if (params.ColorMapCount() > 0)
        entry0 = params.ColorMap()[0];
    if (params.ColorMapCount() > 1)
        entry1 = params.ColorMap()[1];  // a one-entry palette leaves set bits black

    progress.Scale = 100.0 / (double(height) * passes);
    int last = -1;
    int64_t counter = 0;
    bool failed = false;
    for (int pass = 0; pass < passes && !failed; ++pass) {
        for (png_uint_32 y = 0; y < height; ++y) {
            uint8_t* row = bitmap.Scanline(int32_t(y));
            rowAt = int64_t(y);
            passAt = pass;
            if (fourChannels || onePalette) {
                uint8_t* b = buffer.data() + (passes > 1 ? bufferRow * y : 0);
                if (!engine.ReadRow(b)) {
                    failed = true;
                    break;
                }
                if (fourChannels) {
                    uint8_t* a = alpha->Scanline(int32_t(y));
                    for (png_uint_32 x = 0; x < width; ++x, b += 4, row += 3) {
                        row[0] = b[0];
                        row[1] = b[1];
                        row[2] = b[2];
                        a[x] = b[3];
                    }
                } else {
                    uint8_t* a = oneBitAlpha ? alpha->Scanline(int32_t(y)) : nullptr;
                    for (png_uint_32 x = 0; x < width; ++x, row += 3) {
                        const bool set = (b[x >> 3] & (0x80 >> (x & 7))) != 0;
                        const TRGB c = set ? entry1 : entry0;
                        row[0] = c.b;
                        row[1] = c.g;
                        row[2] = c.r;
                        if (a)
                            a[x] = bitAlpha[set ? 1 : 0];
                    }
                }
            } else if (!engine.ReadRow(row)) {
                failed = true;
                break;
            } else if (oneBitAlpha) {
                uint8_t* a = alpha->Scanline(int32_t(y));
                for (png_uint_32 x = 0; x < width; ++x)
                    a[x] = bitAlpha[(row[x >> 3] & (0x80 >> (x & 7))) ? 1 : 0];
            }
            ++counter;
            if (!PXProgressStep(progress, int(PXRound(double(counter) * progress.Scale)), last))
                break;
        }
        if (progress.Aborted())
            break;
    }
    if (failed) {
        fail();
        return;
    }
    rowAt = -1;
    if (!progress.Aborted()) {
        rowsDone = true;
        if (!engine.Guard([&] { png_read_end(png, nullptr); }))
            fail();
    }

    // A native palette image with transparency: alpha per index.
    if (format == px8p) {
        png_bytep trans = nullptr;
        int count = 0;
        png_color_16p colour = nullptr;
        if (png_get_tRNS(png, info, &trans, &count, &colour) == PNG_INFO_tRNS && trans && count > 0) {
            TPXBitmap* a = bitmap.AlphaChannel();
            if (a && !a->IsEmpty()) {
                a->SetFull(false);
                uint8_t table[256];
                for (int i = 0; i < 256; ++i)
                    table[i] = i < count ? trans[i] : 255;
                for (png_uint_32 y = 0; y < height; ++y) {
                    const uint8_t* src = bitmap.Scanline(int32_t(y));
                    uint8_t* dst = a->Scanline(int32_t(y));
                    for (png_uint_32 x = 0; x < width; ++x)
                        dst[x] = table[src[x]];
                }
            }
        }
    }
}

// ---------------------------------------------------------------------------------------------
int32_t PXPngSubstituteIndex(const TRGB* palette, int32_t count)
{
    if (!palette || count < 2)
        return 0;
    const TRGB c0 = palette[0];
    int32_t best = 0;
    int64_t bestDistance = 100000;
    for (int32_t i = 1; i < count; ++i) {
        const int64_t dr = int64_t(palette[i].r) - c0.r, dg = int64_t(palette[i].g) - c0.g,
                      db = int64_t(palette[i].b) - c0.b;
        const int64_t d = dr * dr + dg * dg + db * db;
        if (d < bestDistance) {
            bestDistance = d;
            best = i;
        }
    }
    return best;
}

namespace {

// Outputs of the writer.
enum class PngOut { Gray1, Gray, Palette, PaletteAlpha, RGB, RGBA };

// A working copy in another pixel format; the source stays as it is.
std::unique_ptr<TPXBitmap> ConvertedCopy(TPXBitmap& source, TPXPixelFormat format)
{
    auto copy = std::make_unique<TPXBitmap>(&source);
    copy->RemoveAlphaChannel();
    copy->SetPixelFormat(format);
    if (copy->PixelFormat() != format)
        throw EInvalidGraphic("Error on creating PNG");
    return copy;
}

// A 1-bit image of the bitmap: an image of exactly two colours keeps its pixels apart (the
// brighter colour on the set bits, written white), any other goes through the conversion to px1g.
std::unique_ptr<TPXBitmap> OneBitCopy(TPXBitmap& source)
{
    TPXOneBitImage one;
    if (!PXReduceToOneBit(source, one) || !one.Bitmap)
        throw EInvalidGraphic("Error on creating PNG");
    if (one.Owned)
        return std::move(one.Owned);
    return std::make_unique<TPXBitmap>(one.Bitmap);
}

// True when the text has bytes beyond ASCII and all of it is well-formed UTF-8.
bool PngIsUtf8BeyondAscii(const std::string& text)
{
    bool beyond = false;
    for (size_t i = 0; i < text.size();) {
        const auto c = uint8_t(text[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        beyond = true;
        const size_t more = (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : (c & 0xF8) == 0xF0 ? 3 : 0;
        if (more == 0 || c == 0xC0 || c == 0xC1 || c > 0xF4 || i + more >= text.size())
            return false;
        for (size_t k = 1; k <= more; ++k)
            if ((uint8_t(text[i + k]) & 0xC0) != 0x80)
                return false;
        i += more + 1;
    }
    return beyond;
}

}  // namespace

namespace {
std::atomic<int32_t> parallelThreads{0};
std::atomic<int64_t> parallelPixels{4000000};

// ---------------------------------------------------------------------------------------------
// Image data of large images compressed on all cores. The rows are filtered exactly as libpng
// filters them (same heuristic, same ties), cut into bands of rows, and each band deflated on
// its own (no shared dictionary) and ended on a byte boundary by a full flush; the pieces,
// behind one zlib header and before the Adler-32 of the whole, form one valid zlib stream.

// libpng's choice among the filters in its mask: the sum of the filtered bytes read as signed
// magnitudes, smallest wins, earlier filters win ties; a filter alone in the mask is used as is.
class PngRowFilter {
public:
    PngRowFilter(unsigned mask, size_t rowBytes, size_t bpp)
        : mask_(mask), rowBytes_(rowBytes), bpp_(bpp), try_(rowBytes + 1), best_(rowBytes + 1)
    {
    }
    // The filtered row (filter type byte, then the bytes) of cur below prev.
    const uint8_t* Filter(const uint8_t* cur, const uint8_t* prev, uint8_t* none)
    {
        unsigned todo = mask_;
        size_t mins = SIZE_MAX - 256;
        const uint8_t* best = nullptr;
        if (SIZE_MAX / 128 <= rowBytes_) {
            todo &= 0u - todo;
        } else if ((todo & PNG_FILTER_NONE) != 0 && todo != PNG_FILTER_NONE) {
            mins = CostOf(cur, rowBytes_);
        }
        const unsigned order[4] = {PNG_FILTER_SUB, PNG_FILTER_UP, PNG_FILTER_AVG, PNG_FILTER_PAETH};
        for (int f = 0; f < 4; ++f) {
            const unsigned bit = order[f];
            if (todo == bit) {
                Apply(f + 1, cur, prev, SIZE_MAX);
                std::swap(try_, best_);
                best = best_.data();
            } else if ((todo & bit) != 0) {
                const size_t sum = Apply(f + 1, cur, prev, mins);
                if (sum < mins) {
                    mins = sum;
                    std::swap(try_, best_);
                    best = best_.data();
                }
            }
        }
        if (best)
            return best;
        none[0] = 0;
        std::memcpy(none + 1, cur, rowBytes_);
        return none;
    }

private:
    static size_t Cost(uint8_t v) { return v < 128 ? v : 256u - v; }

    static size_t CostOf(const uint8_t* v, size_t n)
    {
        size_t sum = 0, i = 0;
#if defined(__SSE2__)
        __m128i acc = _mm_setzero_si128();
        for (; i + 16 <= n; i += 16)
            acc = _mm_add_epi64(acc, VectorCost(_mm_loadu_si128(reinterpret_cast<const __m128i*>(v + i))));
        sum = Total(acc);
#endif
        for (; i < n; ++i)
            sum += Cost(v[i]);
        return sum;
    }

#if defined(__SSE2__)
    // The signed magnitudes of 16 bytes (the smaller of v and -v, unsigned), summed in two halves.
    static __m128i VectorCost(__m128i v)
    {
        const __m128i zero = _mm_setzero_si128();
        return _mm_sad_epu8(_mm_min_epu8(v, _mm_sub_epi8(zero, v)), zero);
    }
    static size_t Total(__m128i acc)
    {
        uint64_t halves[2];
        _mm_storeu_si128(reinterpret_cast<__m128i*>(halves), acc);
        return size_t(halves[0] + halves[1]);
    }

    // The Paeth predictor of 16 bytes, from the byte to the left (a), above (b) and above left (c).
    static __m128i VectorPaeth(__m128i a, __m128i b, __m128i c)
    {
        const __m128i zero = _mm_setzero_si128();
        const auto half = [&](__m128i a8, __m128i b8, __m128i c8, bool high) {
            const __m128i a16 = high ? _mm_unpackhi_epi8(a8, zero) : _mm_unpacklo_epi8(a8, zero);
            const __m128i b16 = high ? _mm_unpackhi_epi8(b8, zero) : _mm_unpacklo_epi8(b8, zero);
            const __m128i c16 = high ? _mm_unpackhi_epi8(c8, zero) : _mm_unpacklo_epi8(c8, zero);
            const __m128i bc = _mm_sub_epi16(b16, c16), ac = _mm_sub_epi16(a16, c16);
            const __m128i abc = _mm_add_epi16(bc, ac);
            const __m128i pa = _mm_max_epi16(bc, _mm_sub_epi16(zero, bc));
            const __m128i pb = _mm_max_epi16(ac, _mm_sub_epi16(zero, ac));
            const __m128i pc = _mm_max_epi16(abc, _mm_sub_epi16(zero, abc));
            // a when pa <= pb and pa <= pc, else b when pb <= pc, else c.
            const __m128i notA = _mm_or_si128(_mm_cmpgt_epi16(pa, pb), _mm_cmpgt_epi16(pa, pc));
            const __m128i notB = _mm_cmpgt_epi16(pb, pc);
            const __m128i bOrC = _mm_or_si128(_mm_andnot_si128(notB, b16), _mm_and_si128(notB, c16));
            return _mm_or_si128(_mm_andnot_si128(notA, a16), _mm_and_si128(notA, bOrC));
        };
        return _mm_packus_epi16(half(a, b, c, false), half(a, b, c, true));
    }

    // Bytes from i on of filter type t (2 to 4 need i >= bpp), 16 at a time while 16 remain;
    // returns where it stopped, with the sum, early once the sum passes limit.
    static size_t VectorApply(int t, const uint8_t* r, const uint8_t* p, uint8_t* d, size_t i, size_t n, size_t bpp,
                              size_t& sum, size_t limit)
    {
        const auto load = [](const uint8_t* q) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(q)); };
        const __m128i one = _mm_set1_epi8(1);
        __m128i acc = _mm_setzero_si128();
        const size_t base = sum;
        for (unsigned step = 1; i + 16 <= n; i += 16, ++step) {
            const __m128i x = load(r + i);
            __m128i pred;
            switch (t) {
            case 1: pred = load(r + i - bpp); break;
            case 2: pred = load(p + i); break;
            case 3: {
                const __m128i a = load(r + i - bpp), b = load(p + i);  // rounded down, as (a + b) / 2
                pred = _mm_sub_epi8(_mm_avg_epu8(a, b), _mm_and_si128(_mm_xor_si128(a, b), one));
                break;
            }
            default: pred = VectorPaeth(load(r + i - bpp), load(p + i), load(p + i - bpp)); break;
            }
            const __m128i f = _mm_sub_epi8(x, pred);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(d + i), f);
            acc = _mm_add_epi64(acc, VectorCost(f));
            if (step % 4 == 0 && limit != SIZE_MAX && base + Total(acc) > limit)
                break;
        }
        sum = base + Total(acc);
        return i;
    }
#endif

    // Filter type t into try_; the running sum, stopping once it passes limit (where it stops
    // does not matter: only a sum below limit can win).
    size_t Apply(int t, const uint8_t* r, const uint8_t* p, size_t limit)
    {
        uint8_t* d = try_.data() + 1;
        try_[0] = uint8_t(t);
        size_t sum = 0, i = 0;
        const size_t n = rowBytes_, bpp = bpp_;
        if (t != 2) {  // the first pixel has nothing to its left
            for (; i < bpp; ++i)
                sum += Cost(d[i] = uint8_t(r[i] - (t == 1 ? 0 : t == 3 ? p[i] / 2 : p[i])));
        }
#if defined(__SSE2__)
        i = VectorApply(t, r, p, d, i, n, bpp, sum, limit);
#endif
        for (; i < n && sum <= limit; ++i) {
            int pred;
            if (t == 1) {
                pred = r[i - bpp];
            } else if (t == 2) {
                pred = p[i];
            } else if (t == 3) {
                pred = (p[i] + r[i - bpp]) / 2;
            } else {
                const int a = r[i - bpp], b = p[i], c = p[i - bpp];
                const int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(b - c + a - c);
                pred = (pa <= pb && pa <= pc) ? a : (pb <= pc) ? b : c;
            }
            sum += Cost(d[i] = uint8_t(r[i] - pred));
        }
        return sum;
    }

    unsigned mask_;
    size_t rowBytes_, bpp_;
    std::vector<uint8_t> try_, best_;
};

struct DeflatedBand {
    std::vector<uint8_t> bytes;
    uLong adler = 1;
    uLong length = 0;
    bool ok = false;
};

// Rows first..last-1 (row bytes as libpng receives them from makeRow) filtered and deflated as a
// raw stream; the last band finishes the stream, the others end with a full flush. Gives up
// (not ok) once stop is set.
template <typename MakeRow>
void DeflateBand(int32_t first, int32_t last, bool final, size_t rowBytes, size_t bpp, unsigned mask, int level,
                 int strategy, const MakeRow& makeRow, const std::atomic<bool>& stop, DeflatedBand& out)
{
    z_stream zs{};
    if (deflateInit2(&zs, level, Z_DEFLATED, -15, 8, strategy) != Z_OK)
        return;
    bool ok = true;
    try {
        PngRowFilter filter(mask, rowBytes, bpp);
        std::vector<uint8_t> prevBuf(rowBytes, 0), curBuf(rowBytes), none(rowBytes + 1), keep(rowBytes);
        const uint8_t* prev = prevBuf.data();
        if (first > 0)
            prev = makeRow(first - 1, prevBuf.data());
        out.bytes.resize(deflateBound(&zs, uLong((rowBytes + 1) * size_t(last - first))) + 1024);
        zs.next_out = out.bytes.data();
        zs.avail_out = uInt(out.bytes.size());
        for (int32_t y = first; y < last && ok; ++y) {
            const uint8_t* cur = makeRow(y, curBuf.data());
            const uint8_t* row = filter.Filter(cur, prev, none.data());
            out.adler = adler32(out.adler, row, uInt(rowBytes + 1));
            out.length += uLong(rowBytes + 1);
            zs.next_in = const_cast<Bytef*>(row);
            zs.avail_in = uInt(rowBytes + 1);
            ok = deflate(&zs, Z_NO_FLUSH) == Z_OK && zs.avail_in == 0 && !stop.load(std::memory_order_relaxed);
            // The row just filtered is the next one's previous row; a row handed out in place
            // (the bitmap's own) needs no copy.
            if (cur == curBuf.data()) {
                std::swap(curBuf, keep);
                prev = keep.data();
            } else {
                prev = cur;
            }
        }
        if (ok) {
            const int flush = final ? Z_FINISH : Z_FULL_FLUSH;
            const int r = deflate(&zs, flush);
            ok = final ? r == Z_STREAM_END : (r == Z_OK && zs.avail_out > 0);
        }
        out.bytes.resize(out.bytes.size() - zs.avail_out);
    } catch (...) {  // out of memory: the band fails, and with it the save
        ok = false;
    }
    deflateEnd(&zs);
    out.ok = ok;
}

// The zlib header libpng's stream would have: 32 KiB window, deflate, the level's flag.
std::array<uint8_t, 2> ZlibHeader(int level)
{
    const unsigned flags = level < 2 ? 0 : level < 6 ? 1 : level == 6 ? 2 : 3;
    unsigned header = (0x78u << 8) | (flags << 6);
    header += 31 - header % 31;
    return {uint8_t(header >> 8), uint8_t(header)};
}

// Bands handed out in order to a pool of workers and to the calling thread, which writes each
// finished band as soon as those before it are out. At most `window` bands are taken and not
// yet written, which bounds the memory; the output depends on the band bounds only, never on
// which thread compressed what.
class BandQueue {
public:
    BandQueue(int32_t bands, int32_t window) : done_(size_t(bands), 0), bands_(bands), window_(window) {}
    BandQueue(const BandQueue&) = delete;
    BandQueue& operator=(const BandQueue&) = delete;
    ~BandQueue() { Stop(); }

    // Starts up to `count` workers running compress(band); fewer when the system refuses threads.
    template <typename F> void Start(int32_t count, F compress)
    {
        workers_.reserve(size_t(std::max(count, 0)));
        for (int32_t i = 0; i < count; ++i) {
            try {
                workers_.emplace_back([this, compress] {
                    for (int32_t b; (b = Take()) >= 0;)
                        Finish(b, compress);
                });
            } catch (...) {
                break;  // the calling thread compresses what the missing workers would have
            }
        }
    }

    // Waits until band b is compressed, compressing bands itself meanwhile when there are any
    // left to take.
    template <typename F> void WaitFor(int32_t b, F compress)
    {
        std::unique_lock lock(mutex_);
        while (!done_[size_t(b)]) {
            if (CanTake()) {
                const int32_t mine = next_++;
                lock.unlock();
                Finish(mine, compress);
                lock.lock();
            } else {
                finished_.wait(lock);
            }
        }
    }

    // Band b is out: its slot in the window is free.
    void Written()
    {
        {
            std::lock_guard lock(mutex_);
            ++written_;
        }
        room_.notify_all();
    }

    // Stops the workers (a band under way gives up at its next row) and waits for them.
    void Stop()
    {
        stop.store(true, std::memory_order_relaxed);
        {
            std::lock_guard lock(mutex_);
            stopped_ = true;
        }
        room_.notify_all();
        for (auto& t : workers_)
            t.join();
        workers_.clear();
    }

    std::atomic<bool> stop{false};  // read by the compressors between rows

private:
    bool CanTake() const { return next_ < bands_ && next_ < written_ + window_; }

    // The next band to compress, -1 when there is none left or the queue stopped.
    int32_t Take()
    {
        std::unique_lock lock(mutex_);
        while (!stopped_ && next_ < bands_ && !CanTake())
            room_.wait(lock);
        if (stopped_ || !CanTake())
            return -1;
        return next_++;
    }

    template <typename F> void Finish(int32_t b, F& compress)
    {
        compress(b);
        {
            std::lock_guard lock(mutex_);
            done_[size_t(b)] = 1;
        }
        finished_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable room_, finished_;
    std::vector<uint8_t> done_;
    std::vector<std::thread> workers_;
    int32_t bands_, window_;
    int32_t next_ = 0, written_ = 0;
    bool stopped_ = false;
};

// Bands of rows compressed on `threads` threads (the calling one included) and written in order
// as IDAT chunks, then IEND. Bands of at most 1 MiB of filtered data, and at least eight per
// thread, keep the cores evenly busy to the end and cost the ratio little, though each band
// starts without a dictionary.
template <typename MakeRow>
void WriteParallelImageData(TPXNativePngW& engine, png_structp png, int32_t height, size_t rowBytes, size_t bpp,
                            unsigned mask, int level, int32_t threads, const MakeRow& makeRow,
                            TProgressRecord& progress)
{
    const int strategy = mask != PNG_FILTER_NONE ? Z_FILTERED : Z_DEFAULT_STRATEGY;
    const int64_t perThread = (int64_t(height) + 8 * threads - 1) / (8 * int64_t(threads));
    const int32_t bandRows =
        int32_t(std::clamp<int64_t>(std::min((int64_t(1) << 20) / int64_t(rowBytes + 1), perThread), 1, height));
    const int32_t bands = (height + bandRows - 1) / bandRows;
    std::vector<DeflatedBand> results(static_cast<size_t>(bands));
    BandQueue queue(bands, 3 * threads);
    const auto compress = [&](int32_t band) {
        const int32_t y0 = band * bandRows, y1 = std::min(height, y0 + bandRows);
        DeflateBand(y0, y1, band == bands - 1, rowBytes, bpp, mask, level, strategy, makeRow, queue.stop,
                    results[size_t(band)]);
    };
    queue.Start(threads - 1, compress);

    uLong adler = 1;
    int last = -1;
    for (int32_t band = 0; band < bands; ++band) {
        queue.WaitFor(band, compress);
        DeflatedBand& r = results[size_t(band)];
        if (!r.ok)
            throw EInvalidGraphic("Error on creating PNG");  // the queue stops its workers
        adler = adler32_combine(adler, r.adler, z_off_t(r.length));
        if (band == 0) {
            const auto head = ZlibHeader(level);
            r.bytes.insert(r.bytes.begin(), head.begin(), head.end());
        }
        if (band == bands - 1) {
            const uint8_t tail[4] = {uint8_t(adler >> 24), uint8_t(adler >> 16), uint8_t(adler >> 8), uint8_t(adler)};
            r.bytes.insert(r.bytes.end(), tail, tail + 4);
        }
        if (!engine.Guard([&] { png_write_chunk(png, reinterpret_cast<png_const_bytep>("IDAT"), r.bytes.data(), r.bytes.size()); }))
            throw EInvalidGraphic("Error on creating PNG");
        std::vector<uint8_t>().swap(r.bytes);
        queue.Written();
        const int64_t done = std::min<int64_t>(int64_t(band + 1) * bandRows, height);
        if (!PXProgressStep(progress, int(PXRound(double(done) * 100.0 / height)), last))
            return;  // aborted (a failed write too): the file stays without its end, as a stopped row loop leaves it
    }
    queue.Stop();
    if (!engine.Guard([&] { png_write_chunk(png, reinterpret_cast<png_const_bytep>("IEND"), nullptr, 0); }))
        throw EInvalidGraphic("Error on creating PNG");
}
}  // namespace

void PXSetPngParallelism(int32_t threads, int64_t minPixels)
{
    parallelThreads.store(threads, std::memory_order_relaxed);
    parallelPixels.store(minPixels, std::memory_order_relaxed);
}

void EncodePNG(TStream& stream, TPXBitmap& bitmap, TIOParams& params, const TPXMask* alphaMask,
               TProgressRecord& progress)
{
    const int32_t width = bitmap.Width(), height = bitmap.Height();
    if (width <= 0 || height <= 0 || bitmap.PixelFormat() == pxNull)
        throw EInvalidGraphic("Error on creating PNG");

    ErrorRecord err;
    err.writing = true;
    OutputRecord output;
    output.stream = &stream;
    output.abortFlag = progress.AbortFlag;
    TPXNativePngW engine;
    if (!engine.Create(&err))
        throw EInvalidGraphic("Error on creating PNG");
    png_structp png = engine.Png();
    png_infop info = engine.Info();
    png_set_write_fn(png, &output, WriteHandler, FlushHandler);
    png_set_benign_errors(png, 1);  // an unusable text keyword is dropped, not fatal

    // The sample layout asked for.
    if (params.BitsPerSample > 8)
        params.BitsPerSample = 16;
    if (params.SamplesPerPixel == 1 && params.BitsPerSample != 1 && params.BitsPerSample != 8 &&
        params.BitsPerSample != 16)
        params.BitsPerSample = 8;
    const int32_t bps = params.BitsPerSample;

    // The working bitmap.
    TPXBitmap* work = &bitmap;
    std::unique_ptr<TPXBitmap> copy;
    const TPXPixelFormat pf = bitmap.PixelFormat();
    if (bps == 1) {
        if (pf != px1g) {
            copy = OneBitCopy(bitmap);
            work = copy.get();
        }
    } else if (pf == px1g || pf == px32RGB || pf == px32f || pf == pxCMYK || pf == pxRGB48 || pf == pxCIELab) {
        // Formats the row builder has no rule for go through px24RGB (16-bit gray keeps its own).
        copy = ConvertedCopy(bitmap, px24RGB);
        work = copy.get();
    }
    const TPXPixelFormat wf = work->PixelFormat();

    const bool withAlpha = alphaMask && !alphaMask->Empty() && !alphaMask->IsFull() &&
                           alphaMask->Width >= width && alphaMask->Height >= height;

    // Output type, palette and depth.
    PngOut out = PngOut::RGB;
    int depth = 8;
    std::vector<TRGB> palette;       // PLTE entries
    std::unique_ptr<TPXQuantizer> quantizer;
    bool grayFromPalette = false;    // px8p with an all-gray palette written as gray levels
    if (params.SamplesPerPixel == 1) {
        if (wf == px1g) {
            out = PngOut::Gray1;
            depth = 1;
        } else if (withAlpha) {
            out = PngOut::PaletteAlpha;
            depth = 8;
            palette.assign(256, TRGB{});
            if (wf == px8p) {
                for (int32_t i = 0; i < 256 && i < work->PaletteLength(); ++i)
                    palette[size_t(i)] = work->Palette()[size_t(i)];
            } else if (wf == px8g || wf == px16g) {
                for (int32_t i = 1; i < 256; ++i)
                    palette[size_t(i)] = CreateRGB(uint8_t(i), uint8_t(i), uint8_t(i));
                palette[0] = params.PngBackground;
            } else {
                const int32_t n = std::min<int32_t>(255, 1 << std::min(bps, 8));
                quantizer = std::make_unique<TPXQuantizer>(work, n, 255, palette.data() + 1);
                palette[0] = params.PngBackground;
            }
        } else {
            palette.assign(256, TRGB{});
            quantizer = std::make_unique<TPXQuantizer>(work, 256, 255, palette.data());
            if (quantizer->Gray()) {
                out = PngOut::Gray;
                depth = bps == 16 ? 16 : 8;
                grayFromPalette = wf == px8p;
                palette.clear();
            } else {
                out = PngOut::Palette;
                depth = 8;
            }
        }
    } else {
        out = withAlpha ? PngOut::RGBA : PngOut::RGB;
        if (wf != px24RGB) {
            copy = ConvertedCopy(*work, px24RGB);
            work = copy.get();
        }
    }
    const TPXPixelFormat sf = work->PixelFormat();

    int colorType = PNG_COLOR_TYPE_RGB;
    switch (out) {
    case PngOut::Gray1:
    case PngOut::Gray: colorType = PNG_COLOR_TYPE_GRAY; break;
    case PngOut::Palette:
    case PngOut::PaletteAlpha: colorType = PNG_COLOR_TYPE_PALETTE; break;
    case PngOut::RGB: colorType = PNG_COLOR_TYPE_RGB; break;
    case PngOut::RGBA: colorType = PNG_COLOR_TYPE_RGB_ALPHA; break;
    }

    // Gray levels of a gray palette, by index.
    uint8_t paletteGray[256] = {};
    if (grayFromPalette)
        for (int32_t i = 0; i < 256 && i < work->PaletteLength(); ++i)
            paletteGray[i] = work->Palette()[size_t(i)].g;
    const int32_t substitute =
        (out == PngOut::PaletteAlpha && sf == px8p) ? PXPngSubstituteIndex(palette.data(), 256) : 0;

    std::vector<png_color> plte;
    for (const TRGB& c : palette)
        plte.push_back(png_color{c.r, c.g, c.b});
    std::vector<std::string> keys, values;
    const size_t texts = std::min(params.PngTextKeys.size(), params.PngTextValues.size());
    std::vector<png_text> textList(texts);
    for (size_t i = 0; i < texts; ++i) {
        const std::string& value = params.PngTextValues[i];
        textList[i].key = const_cast<char*>(params.PngTextKeys[i].c_str());
        textList[i].text = const_cast<char*>(value.c_str());
        // tEXt holds Latin-1: text beyond ASCII that reads as UTF-8 goes into an iTXt chunk, which
        // holds UTF-8. Other bytes (Latin-1 read from a tEXt chunk) stay in tEXt as they came.
        if (PngIsUtf8BeyondAscii(value)) {
            textList[i].compression = PNG_ITXT_COMPRESSION_NONE;
            textList[i].itxt_length = value.size();
            textList[i].lang = const_cast<char*>("");
            textList[i].lang_key = const_cast<char*>("");
        } else {
            textList[i].compression = PNG_TEXT_COMPRESSION_NONE;
            textList[i].text_length = value.size();
        }
    }

    png_color_16 background{};
    if (out == PngOut::Palette) {
        background.index = png_byte(std::clamp(quantizer->MapColor(params.PngBackground), 0, 255));
    } else if (out == PngOut::PaletteAlpha) {
        background.index = 0;
    } else if (out == PngOut::RGB || out == PngOut::RGBA) {
        background.red = params.PngBackground.r;
        background.green = params.PngBackground.g;
        background.blue = params.PngBackground.b;
    }

    int passes = 1;
    const int interlace = params.PngInterlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE;
    const int32_t dpiX = params.DpiX, dpiY = params.DpiY;
    const int filterMask = [&] {
        switch (params.PngFilter) {
        case 0: return PNG_FILTER_NONE;
        case 1: return PNG_FILTER_SUB;
        case 2: return PNG_FILTER_PAETH;
        case 3: return PNG_FILTER_UP;
        case 4: return PNG_FILTER_AVG;
        case 5: return PNG_ALL_FILTERS;
        default: return -1;
        }
    }();
    const int level = params.PngCompression;
    if (!engine.Guard([&] {
            png_set_IHDR(png, info, png_uint_32(width), png_uint_32(height), depth, colorType, interlace,
                         PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
            if (!plte.empty())
                png_set_PLTE(png, info, plte.data(), int(plte.size()));
            if (out == PngOut::PaletteAlpha) {
                png_byte zero = 0;
                png_set_tRNS(png, info, &zero, 1, nullptr);
            }
            png_set_pHYs(png, info, png_uint_32(std::max<int64_t>(0, PXRound(dpiX * 100.0 / 2.54))),
                         png_uint_32(std::max<int64_t>(0, PXRound(dpiY * 100.0 / 2.54))), PNG_RESOLUTION_METER);
            if (filterMask >= 0)
                png_set_filter(png, PNG_FILTER_TYPE_BASE, filterMask);
            if (out != PngOut::Gray1)
                png_set_bKGD(png, info, &background);
            png_set_compression_level(png, level);
            png_set_bgr(png);
            if (!textList.empty())
                png_set_text(png, info, textList.data(), int(textList.size()));
            png_write_info(png, info);
            passes = png_set_interlace_handling(png);
        }))
        throw EInvalidGraphic("Error on creating PNG");

    // Large non-interlaced colour images: the image data compressed on several threads.
    const int32_t chosen = parallelThreads.load(std::memory_order_relaxed);
    const int32_t threads = chosen > 0 ? chosen : PXGlobalSettings().ProcessorCores();
    // Rows of a bitmap held in a file or built on demand move under concurrent reads.
    const bool rowsStay = work->Location() != pxFile && !work->IsVirtual();
    if (passes == 1 && (out == PngOut::RGB || out == PngOut::RGBA) && threads > 1 && rowsStay &&
        int64_t(width) * height >= parallelPixels.load(std::memory_order_relaxed)) {
        // libpng's mask: the one set, else all filters for 8-bit colour; those that need a row
        // before or a pixel to the left are dropped for a single row or column.
        unsigned mask = filterMask >= 0 ? unsigned(filterMask) : unsigned(PNG_ALL_FILTERS);
        if (height == 1)
            mask &= ~unsigned(PNG_FILTER_UP | PNG_FILTER_AVG | PNG_FILTER_PAETH);
        if (width == 1)
            mask &= ~unsigned(PNG_FILTER_SUB | PNG_FILTER_AVG | PNG_FILTER_PAETH);
        if ((mask & unsigned(PNG_ALL_FILTERS)) == 0)
            mask = PNG_FILTER_NONE;
        const size_t bpp = out == PngOut::RGBA ? 4 : 3;
        const size_t rowBytes = size_t(width) * bpp;
        const auto makeRow = [&](int32_t y, uint8_t* buf) -> const uint8_t* {
            const uint8_t* src = work->Scanline(y);
            if (out == PngOut::RGB) {
                SwapRedBlue24(src, buf, width);
            } else {
                const uint8_t* a = alphaMask->Row(y);
                for (int32_t x = 0; x < width; ++x, src += 3) {
                    buf[4 * x] = src[2];
                    buf[4 * x + 1] = src[1];
                    buf[4 * x + 2] = src[0];
                    buf[4 * x + 3] = a[x];
                }
            }
            return buf;
        };
        WriteParallelImageData(engine, png, height, rowBytes, bpp, mask, level, threads, makeRow, progress);
        return;
    }

    // One row buffer, reused for every row.
    size_t rowSize = 0;
    switch (out) {
    case PngOut::Gray1: rowSize = (size_t(width) + 7) / 8; break;
    case PngOut::Gray:
    case PngOut::Palette:
    case PngOut::PaletteAlpha: rowSize = size_t(width) * size_t(std::max(1, depth / 8)); break;
    case PngOut::RGB: rowSize = size_t(width) * 3; break;
    case PngOut::RGBA: rowSize = size_t(width) * 4; break;
    }
    std::vector<uint8_t> buffer(rowSize);

    progress.Scale = 100.0 / (double(height) * passes);
    int last = -1;
    int64_t counter = 0;
    for (int pass = 0; pass < passes; ++pass) {
        for (int32_t y = 0; y < height; ++y) {
            const uint8_t* src = work->Scanline(y);
            const uint8_t* a = withAlpha ? alphaMask->Row(y) : nullptr;
            const uint8_t* row = buffer.data();
            uint8_t* b = buffer.data();
            switch (out) {
            case PngOut::Gray1:
            case PngOut::RGB:
                row = src;
                break;
            case PngOut::Gray:
                if (depth == 8) {
                    for (int32_t x = 0; x < width; ++x) {
                        switch (sf) {
                        case px8p: b[x] = grayFromPalette ? paletteGray[src[x]] : src[x]; break;
                        case px8g: b[x] = src[x]; break;
                        case px16g: b[x] = src[2 * x + 1]; break;
                        default: {
                            const auto* p = reinterpret_cast<const TRGB*>(src) + x;
                            b[x] = uint8_t(std::clamp(quantizer->MapColor(*p), 0, 255));
                        }
                        }
                    }
                } else {
                    for (int32_t x = 0; x < width; ++x) {
                        uint8_t hi = 0, lo = 0;
                        switch (sf) {
                        case px16g: hi = src[2 * x + 1]; lo = src[2 * x]; break;  // the whole sample
                        case px8p: hi = grayFromPalette ? paletteGray[src[x]] : src[x]; break;
                        case px8g: hi = src[x]; break;
                        default: {
                            const auto* p = reinterpret_cast<const TRGB*>(src) + x;
                            hi = uint8_t(std::clamp(quantizer->MapColor(*p), 0, 255));
                        }
                        }
                        b[2 * x] = hi;
                        b[2 * x + 1] = lo;
                    }
                }
                break;
            case PngOut::Palette:
                if (sf == px8p) {
                    row = src;
                } else {
                    for (int32_t x = 0; x < width; ++x) {
                        if (sf == px8g)
                            b[x] = uint8_t(std::clamp(quantizer->MapColor(CreateRGB(src[x], src[x], src[x])), 0, 255));
                        else if (sf == px16g)
                            b[x] = uint8_t(std::clamp(quantizer->MapColor(CreateRGB(src[2 * x + 1], src[2 * x + 1], src[2 * x + 1])), 0, 255));
                        else
                            b[x] = uint8_t(std::clamp(quantizer->MapColor(reinterpret_cast<const TRGB*>(src)[x]), 0, 255));
                    }
                }
                break;
            case PngOut::PaletteAlpha:
                for (int32_t x = 0; x < width; ++x) {
                    if (a[x] < 225) {
                        b[x] = 0;
                        continue;
                    }
                    switch (sf) {
                    case px8p: b[x] = src[x] == 0 ? uint8_t(substitute) : src[x]; break;
                    case px8g: b[x] = src[x] == 0 ? 1 : src[x]; break;
                    case px16g: b[x] = src[2 * x + 1] == 0 ? 1 : src[2 * x + 1]; break;
                    default: {
                        const int32_t i = std::clamp(quantizer->MapColor(reinterpret_cast<const TRGB*>(src)[x]), 0, 254);
                        b[x] = uint8_t(i + 1);
                    }
                    }
                }
                break;
            case PngOut::RGBA:
                for (int32_t x = 0; x < width; ++x, b += 4, src += 3) {
                    b[0] = src[0];
                    b[1] = src[1];
                    b[2] = src[2];
                    b[3] = a[x];
                }
                break;
            }
            if (!engine.Guard([&] { png_write_row(png, row); }))
                throw EInvalidGraphic("Error on creating PNG");
            ++counter;
            if (!PXProgressStep(progress, int(PXRound(double(counter) * progress.Scale)), last))
                break;
        }
        if (progress.Aborted())
            break;
    }
    if (!progress.Aborted() && !engine.Guard([&] { png_write_end(png, nullptr); }))
        throw EInvalidGraphic("Error on creating PNG");
}

// ---------------------------------------------------------------------------------------------
// The I/O component's PNG load and save.
namespace {

void LoadPNGHandler(TStream& stream, TPXBitmap& bitmap, TIOParams& params, TProgressRecord& progress,
                    bool paramsOnly)
{
    DecodePNG(stream, bitmap, params, paramsOnly, progress);
}

void SavePNGHandler(TStream& stream, TPXBitmap& bitmap, TIOParams& params, TProgressRecord& progress)
{
    std::unique_ptr<TPXMask> mask;
    if (TPXBitmap* a = bitmap.AlphaChannelIfPresent()) {
        mask = std::make_unique<TPXMask>();
        if (mask->Allocate(a->Width(), a->Height())) {
            for (int32_t y = 0; y < a->Height(); ++y)
                std::memcpy(mask->Row(y), a->Scanline(y), size_t(a->Width()));
        }
    }
    EncodePNG(stream, bitmap, params, mask.get(), progress);
}

[[maybe_unused]] const bool pngRegistered =
    PXSetFormatHandlers(pxftPNG, TPXFormatHandlers{&LoadPNGHandler, &SavePNGHandler, nullptr, true});

}  // namespace

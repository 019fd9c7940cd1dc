/*
 * Builds thumbnails of raw pixel data and describes how a file's size compares with a layout.
 * PXRawPreview first checks the layout on a copy of the parameters. It then either loads the whole
 * image with ReadRawBitmap and samples it with PXSampleThumbnail, or reads one image row at a
 * time. In the row-by-row case, each thumbnail row gets a TPieceStream over that row's bytes in
 * every plane, which ReadRawBitmap reads as a one-row image. Both paths choose pixels through
 * PXRawThumbnailSource. PXRawNeededBytes and PXRawSizeText produce the size account.
 */
#include "io/pxrawpreview.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "bitmap/pxbitmap.h"
#include "io/pxioparams.h"
#include "io/pxrawbitmap.h"
#include "io/pxrawlayout.h"
#include "platform/pxstreams.h"

namespace {

// A read-only stream made of pieces of another: the bytes of one image row in every plane, laid
// out as the reader expects a one-row image. Pieces past the end of the file are cut short, as
// the full load would find them.
class TPieceStream : public TStream {
public:
    // A byte range of the source stream: its offset from the source's start and its length.
    struct Piece {
        int64_t offset, length;
    };
    // Clips each piece to the source's size, so a piece starting at or past the end gets length 0,
    // and one crossing the end keeps only the bytes present. For example, with a 1000-byte source,
    // piece {900, 200} becomes {900, 100}. size_ is the sum of the clipped lengths.
    TPieceStream(TStream& source, std::vector<Piece> pieces) : source_(source), pieces_(std::move(pieces))
    {
        const int64_t size = source_.Size();
        for (Piece& p : pieces_) {
            p.length = std::clamp<int64_t>(size - p.offset, 0, p.length);
            // A short piece ends the data: what follows it is not in the file either.
            size_ += p.length;
        }
    }
    // Treats the pieces as laid end to end; base is where the current piece starts in that logical
    // stream. For example, with pieces of 100 and 50 bytes, pos_ 90 and count 20, it reads 10
    // bytes at the first piece's offset + 90, then 10 at the second piece's offset. The loop stops
    // once count bytes are done or the source returns fewer than asked.
    int64_t Read(void* buffer, int64_t count) override
    {
        auto* out = static_cast<uint8_t*>(buffer);
        int64_t done = 0;
        int64_t base = 0;
        for (const Piece& p : pieces_) {
            if (done >= count)
                break;
            const int64_t at = pos_ + done;
            if (at < base + p.length) {
                const int64_t inPiece = at - base;
                const int64_t n = std::min(count - done, p.length - inPiece);
                const int64_t got = source_.ReadAt(out + done, n, p.offset + inPiece);
                // A negative return from ReadAt counts as nothing read, and the short-read check
                // below then ends the loop.
                done += std::max<int64_t>(got, 0);
                if (got < n)
                    break;
            }
            base += p.length;
        }
        pos_ += done;
        return done;
    }
    int64_t Write(const void*, int64_t) override { return 0; }
    int64_t Seek(int64_t offset, TSeekOrigin origin) override
    {
        const int64_t from = origin == soBeginning ? 0 : origin == soCurrent ? pos_ : size_;
        // Seeking before the start or past the end lands on that end.
        pos_ = std::clamp<int64_t>(from + offset, 0, size_);
        return pos_;
    }
    int64_t Size() override { return size_; }
    void SetSize(int64_t) override { throw EStreamError("Stream is read-only"); }

private:
    TStream& source_;
    std::vector<Piece> pieces_;
    int64_t size_ = 0;
    int64_t pos_ = 0;
};

// px1g would give 0 here, so CopyPixel handles it on its own.
int32_t BytesPerPixel(TPXPixelFormat f) { return PixelFormatBits(f) / 8; }

// Takes the pixel format from `from` only, so both bitmaps must share it. 1-bit pixels are packed
// most significant bit first: pixel 10 is bit 7 - 2 = 5 of byte 1. Only the destination bit is
// changed, leaving the neighbours in that byte as they were. Other formats copy the pixel's whole
// bytes.
void CopyPixel(TPXBitmap& from, int32_t fx, int32_t fy, TPXBitmap& to, int32_t tx, int32_t ty)
{
    const TPXPixelFormat f = from.PixelFormat();
    if (f == px1g) {
        const uint8_t* s = from.Scanline(fy);
        uint8_t* d = to.Scanline(ty);
        const bool bit = (s[fx >> 3] >> (7 - (fx & 7))) & 1;
        const auto mask = uint8_t(0x80 >> (tx & 7));
        d[tx >> 3] = bit ? uint8_t(d[tx >> 3] | mask) : uint8_t(d[tx >> 3] & ~mask);
        return;
    }
    const int32_t b = BytesPerPixel(f);
    std::memcpy(to.Scanline(ty) + int64_t(tx) * b, from.Scanline(fy) + int64_t(fx) * b, size_t(b));
}

// Row `row` of the thumbnail from one loaded image row (row 0 of `line`).
void SampleRow(TPXBitmap& line, int32_t lineRow, TPXBitmap& thumb, int32_t row)
{
    const int32_t tw = thumb.Width();
    for (int32_t x = 0; x < tw; ++x)
        CopyPixel(line, PXRawThumbnailSource(x, tw, line.Width()), lineRow, thumb, x, row);
}

}  // namespace

// Images that already fit keep their size, and so do empty sizes, with negatives turned into 0.
// Otherwise both sides scale by maxSide / longest, rounded to nearest and at least 1. For example,
// 640x480 with maxSide 128 gives 128 and (480*128 + 320) / 640 = 96.
void PXRawThumbnailSize(int32_t width, int32_t height, int32_t maxSide, int32_t& thumbWidth, int32_t& thumbHeight)
{
    const int32_t longest = std::max(width, height);
    if (longest <= maxSide || longest <= 0) {
        thumbWidth = std::max(width, 0);
        thumbHeight = std::max(height, 0);
        return;
    }
    thumbWidth = int32_t(std::max<int64_t>(1, (int64_t(width) * maxSide + longest / 2) / longest));
    thumbHeight = int32_t(std::max<int64_t>(1, (int64_t(height) * maxSide + longest / 2) / longest));
}

// Picks the centre of the span of full pixels that thumbnail pixel i covers, floor((2i+1) * full /
// (2 * thumb)), capped at full - 1. For example, with thumb 4 and full 10, i = 0 gives 10/8 = 1
// and i = 3 gives 70/8 = 8.
int32_t PXRawThumbnailSource(int32_t i, int32_t thumbSize, int32_t fullSize)
{
    if (thumbSize <= 0)
        return 0;
    return int32_t(std::min<int64_t>(fullSize - 1, (2 * int64_t(i) + 1) * fullSize / (2 * int64_t(thumbSize))));
}

// The thumbnail takes the image's pixel format; the function returns false only when that
// allocation fails.
bool PXSampleThumbnail(TPXBitmap& image, TPXBitmap& thumb, int32_t thumbWidth, int32_t thumbHeight)
{
    if (!thumb.Allocate(thumbWidth, thumbHeight, image.PixelFormat()))
        return false;
    for (int32_t y = 0; y < thumbHeight; ++y)
        SampleRow(image, PXRawThumbnailSource(y, thumbHeight, image.Height()), thumb, y);
    return true;
}

// Computes header + step * frame index + frame, with a negative header or index counted as 0. The
// sum is done in long double so that a total beyond int64 gives -1. For example, header 512 with a
// frame of 921,600 bytes at index 0 gives 922,112.
int64_t PXRawNeededBytes(int32_t width, int32_t height, TPXPixelFormat format, const TIOParams& params)
{
    const int64_t frame = PXRawFrameBytes(width, height, format, params);
    if (frame < 0)
        return -1;
    const int64_t step = PXRawFrameStep(frame, params);
    const int64_t before = int64_t(std::max(params.RawHeaderSize, 0));
    const long double total = (long double)before + (long double)step * std::max(params.RawFrameIndex, 0) + frame;
    return total > (long double)INT64_MAX ? -1 : int64_t(total);
}

std::string PXRawSizeText(int64_t needed, int64_t fileBytes)
{
    // Inserts a comma before every third digit counted from the right, so 921600 becomes
    // "921,600".
    auto grouped = [](int64_t v) {
        std::string digits = std::to_string(v < 0 ? -v : v), out;
        for (size_t i = 0; i < digits.size(); ++i) {
            if (i && (digits.size() - i) % 3 == 0)
                out += ',';
            out += digits[i];
        }
        return (v < 0 ? "-" : "") + out;
    };
    if (needed < 0)
        return "the layout's size cannot be told before reading (text data)";
    if (needed == fileBytes)
        return "needs all " + grouped(fileBytes) + " bytes of the file";
    std::string text = "needs " + grouped(needed) + " of " + grouped(fileBytes) + " bytes: ";
    if (needed < fileBytes) {
        const int64_t rest = fileBytes - needed;
        text += grouped(rest) + " left over";
        // When the leftover is a whole multiple of the layout (under 1000 times), the file may
        // hold more images. For example, 1,843,200 left over with 921,600 needed gives "as many as
        // 3 images". The needed > 0 test keeps the modulo and division away from zero.
        if (needed > 0 && rest % (needed) == 0 && rest / needed < 1000)
            text += ", as many as " + grouped(rest / needed + 1) + " images of this layout";
        else
            text += ", maybe a header or more frames";
        return text;
    }
    return text + grouped(needed - fileBytes) + " missing, the rest of the picture stays black";
}

bool PXRawPreview(TStream& stream, int32_t width, int32_t height, TPXPixelFormat format, const TIOParams& params,
                  int32_t maxSide, TPXBitmap& thumb, std::string& problem, const std::atomic<bool>* cancel,
                  int64_t wholeLimit)
{
    problem.clear();
    if (width <= 0 || height <= 0 || PixelFormatBits(format) == 0 || format == pxCIELab || format == px32RGB) {
        problem = "no picture: the size or the pixel format cannot be read";
        return false;
    }
    // Works on a copy with image index 0, so the caller's params are never changed.
    // PXCheckRawLayout's exception text becomes `problem`.
    TIOParams p;
    p.Assign(params);
    p.SetImageIndex(0);
    try {
        PXCheckRawLayout(width, format, p);
    } catch (const EPXException& e) {
        problem = e.what();
        return false;
    }
    int32_t tw = 0, th = 0;
    PXRawThumbnailSize(width, height, maxSide, tw, th);
    TProgressRecord progress;
    const auto planes = PXRawFramePlanes(width, height, format, p);
    // Only layouts that PXRawFramePlanes splits into planes, and that have no Bayer mosaic, are
    // read row by row.
    const bool rowsStandAlone = planes && p.RawBayer == rbyNone;
    if (!rowsStandAlone) {
        // Loaded whole, then sampled.
        const int64_t bytes = int64_t(width) * height * std::max(1, PixelFormatBits(format) / 8);
        if (bytes > wholeLimit) {
            problem = "too large to preview in this layout";
            return false;
        }
        TPXBitmap image;
        if (!image.Allocate(width, height, format)) {
            problem = "not enough memory for the preview";
            return false;
        }
        stream.SetPosition(0);
        ReadRawBitmap(stream, image, p, progress);
        // On this path the cancel flag is looked at only after the whole read has finished.
        if (cancel && cancel->load())
            return false;
        return PXSampleThumbnail(image, thumb, tw, th);
    }
    if (!thumb.Allocate(tw, th, format)) {
        problem = "not enough memory for the preview";
        return false;
    }
    // Where the frame starts; every plane one after another from there.
    const int64_t frameBytes = PXRawFrameBytes(width, height, format, p);
    const int64_t step = PXRawFrameStep(frameBytes, p);
    // Computed in long double. Starts above INT64_MAX / 2 are refused, which leaves room for the
    // plane sizes and row offsets added to start below.
    const long double start = (long double)std::max(p.RawHeaderSize, 0) + (long double)step * std::max(p.RawFrameIndex, 0);
    if (start > (long double)(INT64_MAX / 2)) {
        problem = "the frame lies beyond any file";
        return false;
    }
    std::vector<int64_t> planeStart;
    int64_t at = int64_t(start);
    // Each plane is rows * rowBytes long and follows the previous one directly.
    for (const TPXRawPlane& plane : *planes) {
        planeStart.push_back(at);
        at += plane.rows * plane.rowBytes;
    }
    // One image row: its row in every plane (chroma planes of half height hold every other row).
    TIOParams one;
    one.Assign(p);
    // Header, frame index and frame stride are zeroed because each row stream already begins at
    // that row's bytes, so the reader sees a one-row frame at offset 0.
    one.RawHeaderSize = 0;
    one.RawFrameIndex = 0;
    one.RawFrameStride = 0;
    TPXBitmap line;
    if (!line.Allocate(width, 1, format)) {
        problem = "not enough memory for the preview";
        return false;
    }
    for (int32_t y = 0; y < th; ++y) {
        if (cancel && cancel->load())
            return false;
        const int32_t row = PXRawThumbnailSource(y, th, height);
        std::vector<TPieceStream::Piece> pieces;
        for (size_t k = 0; k < planes->size(); ++k) {
            const TPXRawPlane& plane = (*planes)[k];
            // Planes with fewer rows than the image scale the row: image row 101 of 480 in a
            // 240-row plane reads plane row 101 * 240 / 480 = 50.
            const int64_t planeRow = plane.rows == height ? row : int64_t(row) * plane.rows / height;
            pieces.push_back({planeStart[k] + planeRow * plane.rowBytes, plane.rowBytes});
        }
        TPieceStream rowStream(stream, std::move(pieces));
        // Rows the file does not reach keep the contents of a fresh allocation, as in a full load.
        std::memset(line.Scanline(0), 0, size_t(line.RowLen()));
        ReadRawBitmap(rowStream, line, one, progress);
        SampleRow(line, 0, thumb, y);
    }
    // Rows cut short by the file's end still count as success, since they stay zero.
    return true;
}

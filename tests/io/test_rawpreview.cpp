// The preview of a raw layout: the thumbnail equals the full load sampled down, for every kind of
// layout, and the account of the file's size in words.
#include <gtest/gtest.h>

#include <cstring>

#include "bitmap/pxbitmap.h"
#include "io/pxioparams.h"
#include "io/pxrawbitmap.h"
#include "io/pxrawpreview.h"
#include "io/raw_fixture.h"
#include "platform/pxstreams.h"

namespace {

// One layout to preview. setup configures the reader parameters for the case.
struct TPreviewCase {
    const char* name;
    int32_t w, h;
    TPXPixelFormat format;
    void (*setup)(TIOParams&);
    int32_t extraBytes;  // after the data (negative: cut from it)
};

void Plain(TIOParams&) {}
void Padded(TIOParams& p) { p.RawRowAlign = 32; p.RawHeaderSize = 100; }
void Planar(TIOParams& p) { p.RawPlanes = rplPlanar; p.RawColorOrder = rcoRGB; }
void BigEndian(TIOParams& p) { p.RawByteOrder = rboBig; }
void Mipi12(TIOParams& p) { p.RawSampleBits = 12; p.RawPacking = rpkMIPI; }
void Strided(TIOParams& p) { p.RawRowStride = 1000; }
// Frame index 1 makes the reader skip the 7-byte header and one whole frame.
void SecondFrame(TIOParams& p) { p.RawFrameIndex = 1; p.RawHeaderSize = 7; }
void Nv12(TIOParams& p) { p.RawYuv = ryuvNV12; }
void I420(TIOParams& p) { p.RawYuv = ryuvI420; p.RawYuvMatrix = rymBT709; }
void Bayer(TIOParams& p) { p.RawBayer = rbyGRBG; }
void Decimal(TIOParams& p) { p.RawDataFormat = rdfTextDecimal; }

}  // namespace

TEST(RawPreview, ThumbnailEqualsTheFullLoadSampledDown)
{
    const TPreviewCase cases[] = {
        {"gray 8", 700, 500, px8g, Plain, 0},         {"24-bit padded, header", 333, 517, px24RGB, Padded, 0},
        {"48-bit planar RGB", 300, 200, pxRGB48, Planar, 0}, {"1-bit", 1001, 301, px1g, Plain, 0},
        {"16-bit big-endian", 640, 480, px16g, BigEndian, 0}, {"12-bit MIPI", 402, 300, px16g, Mipi12, 0},
        {"row stride", 300, 300, px24RGB, Strided, 0},  {"second frame", 256, 300, px8g, SecondFrame, 0},
        {"NV12", 322, 242, px24RGB, Nv12, 0},           {"I420 BT.709", 301, 257, px24RGB, I420, 0},
        {"Bayer", 300, 200, px24RGB, Bayer, 0},         {"decimal text", 300, 301, px16g, Decimal, 0},
        {"short file", 500, 400, px32f, Plain, -30001},  {"small image", 40, 30, pxCMYK, Plain, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A file of the layout: written by the raw writer from a patterned bitmap.
        TPXBitmap source(c.w, c.h, c.format);
        // Seeding the pattern from the size gives each case different pixels.
        FillPattern(source, uint32_t(c.w * 7 + c.h));
        TIOParams p;
        c.setup(p);
        TMemoryStream file;
        // Header bytes of 0xEE come once before the frames; a negative header size counts as none.
        const std::vector<uint8_t> header(size_t(std::max(p.RawHeaderSize, 0)), 0xEE);
        file.Write(header.data(), int64_t(header.size()));
        TProgressRecord progress;
        const int32_t frames = p.RawFrameIndex + 1;
        // Frames 0 through RawFrameIndex are written, all from the same bitmap, so the selected
        // frame exists.
        for (int32_t f = 0; f < frames; ++f)
            ASSERT_TRUE(WriteRawBitmap(file, source, p, progress));
        // The short-file case cuts 30001 bytes from the end. The preview must match whatever the
        // full read makes of the truncated data.
        if (c.extraBytes < 0)
            file.SetSize(file.Size() + c.extraBytes);

        TPXBitmap full(c.w, c.h, c.format);
        // Writing left the position at the end, so it is reset before the full read.
        file.SetPosition(0);
        ReadRawBitmap(file, full, p, progress);
        TPXBitmap expected;
        int32_t tw = 0, th = 0;
        // The expected thumbnail is the full image sampled down to fit within 128 pixels on its
        // longer side.
        PXRawThumbnailSize(c.w, c.h, 128, tw, th);
        ASSERT_TRUE(PXSampleThumbnail(full, expected, tw, th));

        TPXBitmap thumb;
        std::string problem;
        ASSERT_TRUE(PXRawPreview(file, c.w, c.h, c.format, p, 128, thumb, problem)) << problem;
        ASSERT_EQ(thumb.Width(), tw);
        ASSERT_EQ(thumb.Height(), th);
        EXPECT_LE(std::max(tw, th), 128);
        // Only the pixel bytes of each row are compared, so scanline padding is ignored.
        const int64_t bytes = PixelBytes(thumb);
        for (int32_t y = 0; y < th; ++y)
            ASSERT_EQ(std::memcmp(thumb.Scanline(y), expected.Scanline(y), size_t(bytes)), 0) << "row " << y;
    }
}

TEST(RawPreview, RefusesWhatCannotBeShown)
{
    TMemoryStream file;
    const std::vector<uint8_t> bytes(1000, 7);
    file.Write(bytes.data(), 1000);
    TIOParams p;
    TPXBitmap thumb;
    std::string problem;
    // A zero width is refused, and problem explains why.
    EXPECT_FALSE(PXRawPreview(file, 0, 10, px8g, p, 64, thumb, problem));
    EXPECT_FALSE(problem.empty());
    // The preview does not produce pxCIELab.
    EXPECT_FALSE(PXRawPreview(file, 10, 10, pxCIELab, p, 64, thumb, problem));
    p.RawYuv = ryuvNV12;  // YUV into gray: refused with the reader's reason
    EXPECT_FALSE(PXRawPreview(file, 10, 10, px8g, p, 64, thumb, problem));
    EXPECT_FALSE(problem.empty());
    // Text data too large to load whole.
    TIOParams text;
    text.RawDataFormat = rdfTextDecimal;
    // 100000 x 100000 decimal text is more than the 1 << 20 limit passed as the last argument
    // allows.
    EXPECT_FALSE(PXRawPreview(file, 100000, 100000, px8g, text, 64, thumb, problem, nullptr, 1 << 20));
    EXPECT_NE(problem.find("too large"), std::string::npos);
    // A cancelled preview stops.
    std::atomic<bool> cancel{true};
    // The cancel flag is already set before the call, so the preview returns false.
    EXPECT_FALSE(PXRawPreview(file, 10, 10, px8g, TIOParams(), 64, thumb, problem, &cancel));
}

TEST(RawPreview, SizeInWords)
{
    EXPECT_EQ(PXRawSizeText(921600, 922112), "needs 921,600 of 922,112 bytes: 512 left over, maybe a header or more frames");
    EXPECT_EQ(PXRawSizeText(921600, 921600), "needs all 921,600 bytes of the file");
    EXPECT_EQ(PXRawSizeText(1000, 900), "needs 1,000 of 900 bytes: 100 missing, the rest of the picture stays black");
    // 3000 bytes hold three 1000-byte images.
    EXPECT_EQ(PXRawSizeText(1000, 3000), "needs 1,000 of 3,000 bytes: 2,000 left over, as many as 3 images of this layout");
    // A needed size of -1 stands for text data, whose byte count cannot be known from the layout.
    EXPECT_NE(PXRawSizeText(-1, 10).find("text"), std::string::npos);
    TIOParams p;
    p.RawHeaderSize = 10;
    p.RawFrameIndex = 2;
    // A 4 x 3 px16g frame is 24 bytes. Frame index 2 needs three frames after the 10-byte header,
    // which gives 82.
    EXPECT_EQ(PXRawNeededBytes(4, 3, px16g, p), 10 + 3 * 24);
    p.RawDataFormat = rdfTextHex;
    // Text data has no fixed size, so the needed byte count is -1.
    EXPECT_EQ(PXRawNeededBytes(4, 3, px16g, p), -1);
}

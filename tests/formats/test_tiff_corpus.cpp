// Every TIFF file of the shared corpus against the independent decoder's results (reference.tsv:
// path, status, mode, size, md5 of the 8-bit RGB or RGBA pixels, target mode).
//
// Every file must load or fail without a crash or a hang. Where the reference decoded a file and
// the two systems mean the same thing, the pixels must match exactly; 16-bit grey is compared in
// the reference's terms (it clips samples above 255 where we scale, so our native 16-bit samples
// are clipped the same way before hashing). The other differences are listed with their reason.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "bmppnm_fixture.h"
#include "corpus_reference.h"
#include "formats/tiffilt.h"

namespace {

bool IsTiff(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    char head[4] = {};
    in.read(head, 4);
    return (head[0] == 'I' && head[1] == 'I' && (head[2] == 42 || head[2] == 43) && head[3] == 0) ||
           (head[0] == 'M' && head[1] == 'M' && head[2] == 0 && (head[3] == 42 || head[3] == 43));
}

// Files whose pixels differ from the reference decoder on purpose, and why.
const std::map<std::string, std::string> kKnownDifferences = {
    // Samples wider than 8 bits are scaled here (high bits); the reference clips them at 255,
    // and its signed and 32-bit modes cannot be clipped the same way from our 16-bit samples.
    {"go-image/testdata/video-001-gray-16bit.tiff", "16-bit grey scaled"},
    {"image-tiff/images/gradient-1c-32b.tiff", "32-bit integer grey scaled to 16 bits"},
    {"image-tiff/images/seq/seq-1c-i32-99fddec2.tiff", "signed 32-bit grey scaled"},
    {"pillow/16_bit_binary_pgm.tiff", "32-bit integer grey scaled"},
    {"image-tiff/images/seq/seq-4c-16b-rgba-5181991f.tiff", "16-bit RGBA: high byte, premultiplied alpha divided out"},
    {"pillow/tiff_16bit_RGBa.tiff", "16-bit RGBA: high byte, premultiplied alpha divided out"},
    {"pillow/tiff_strip_planar_16bit_RGBa.tiff", "16-bit RGBA: high byte, premultiplied alpha divided out"},
    {"pillow/tiff_tiled_planar_16bit_RGBa.tiff", "16-bit RGBA: high byte, premultiplied alpha divided out"},
    // Floating-point grey is scaled to 0..1 and shown over the grey range; the reference clips
    // the raw values.
    {"image-tiff/images/gradient-1c-32b-float.tiff", "float grey normalised"},
    {"image-tiff/images/predictor-3-gray-f32.tif", "float grey normalised"},
    {"image-tiff/images/seq/seq-1c-32f-390fe673.tiff", "float grey normalised"},
    {"image-tiff/images/seq/seq-1c-32f-deflate-fpredict-390fe673.tiff", "float grey normalised"},
    {"pillow/10ct_32bit_128.tiff", "float grey normalised"},
    // CIELab goes through the colour converter; the reference copies L, a and b into R, G, B.
    {"pillow/hopper.Lab.tif", "CIELab converted to RGB"},
    {"pillow/lab.tif", "CIELab converted to RGB"},
    {"pillow/lab-green.tif", "CIELab converted to RGB"},
    {"pillow/lab-red.tif", "CIELab converted to RGB"},
    // CMYK goes through the library's converter; the reference uses a naive formula.
    {"image-tiff/images/seq/seq-4c-8b-cmyk-352ac1da.tiff", "CMYK through the colour converter"},
    {"pillow/tiff_strip_cmyk_jpeg.tif", "CMYK through the colour converter"},
    {"pillow/tiff_strip_cmyk_16l_jpeg.tif", "CMYK through the colour converter"},
    {"pillow/tiff_tiled_cmyk_jpeg.tif", "CMYK through the colour converter"},
    {"image-tiff/images/cmyk-3c-8b.tiff", "CMYK through the colour converter"},
    {"image-tiff/images/cmyk-3c-16b.tiff", "CMYK through the colour converter"},
    // Old-style JPEG with studio-range YCbCr (ReferenceBlackWhite 16..235): the reference widens
    // the range, the JPEG codec here decodes it as full-range JFIF (up to 29 levels apart).
    {"libtiff/ojpeg_single_strip_no_rowsperstrip.tiff", "studio-range YCbCr kept"},
    {"libtiff/ojpeg_zackthecat_subsamp22_single_strip.tiff", "studio-range YCbCr kept"},
    {"libtiff/ojpeg_chewey_subsamp21_multi_strip.tiff", "old-style JPEG chroma upsampling"},
    // Compressions this reader does not have: the load fails cleanly.
    {"image-tiff/geotiff/usda_naip_256_webp_z3.tif", "WebP compression not read"},
    {"libtiff/webp_lossless_rgba_alpha_fully_opaque.tif", "WebP compression not read"},
    {"pillow/hopper_webp.tif", "WebP compression not read"},
    {"pillow/hopper_lzma.tif", "LZMA compression not read"},
    {"image-tiff/images/int16_zstd.tif", "Zstandard compression not read"},
    // Old-style JPEG: the reference upsamples chroma its own way (at most a few hundredths of the
    // pixels differ, by up to 44 levels at colour edges).
    {"pillow/old-style-jpeg-compression.tif", "old-style JPEG chroma upsampling"},
    {"pillow/old-style-jpeg-compression-no-samplesperpixel.tif", "old-style JPEG chroma upsampling"},
};

// Reference modes whose samples are 16-bit grey, compared after clipping at 255.
bool ClippedGrey(const CorpusRow& r) { return r.mode == "I;16" || r.mode == "I;16B" || r.mode == "I;16S" || r.mode == "I"; }

struct Outcome {
    bool ok = false;
    std::string md5, size;
};

Outcome Load(const std::string& file, const CorpusRow& r)
{
    std::ifstream in(file, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    TMemoryStream s(bytes.data(), int64_t(bytes.size()));
    TPXBitmap bitmap;
    TPXMask mask;
    TIOParams params;
    params.NativePixelFormat = ClippedGrey(r);
    params.SetEnableAdjustOrientation(true);  // the reference turns pages upright too
    TestProgress progress;
    int32_t count = 0;
    DecodeTIFF(bitmap, s, count, nullptr, false, false, false, true, &mask, false, progress.record, params);
    Outcome o;
    o.ok = !progress.abort;
    o.size = std::to_string(bitmap.Width()) + "x" + std::to_string(bitmap.Height());
    if (bitmap.IsEmpty())
        return o;
    if (bitmap.PixelFormat() == px16g) {
        // In the reference's terms: the sample clipped at 255 (signed samples back to signed).
        const bool isSigned = r.mode == "I" && params.BitsPerSample == 16;
        const int shift = params.BitsPerSample < 16 ? 16 - params.BitsPerSample : 0;
        TPXBitmap clipped(bitmap.Width(), bitmap.Height(), px8g);
        for (int32_t y = 0; y < bitmap.Height(); ++y)
            for (int32_t x = 0; x < bitmap.Width(); ++x) {
                const int v = (int(bitmap.PixelWord(x, y)) >> shift) - (isSigned ? 32768 : 0);
                clipped.Scanline(y)[x] = uint8_t(std::clamp(v, 0, 255));
            }
        o.md5 = ColorsMd5(clipped, false);
        return o;
    }
    if (!mask.Empty() && !mask.IsFull()) {
        TPXBitmap* a = bitmap.AlphaChannel();
        for (int32_t y = 0; y < mask.Height; ++y)
            std::memcpy(a->Scanline(y), mask.Row(y), size_t(mask.Width));
    }
    o.md5 = ColorsMd5(bitmap, r.target == "RGBA");
    return o;
}

TEST(TiffCorpus, MatchesTheReferenceDecoder)
{
    const std::string dir = CorpusDir();
    const auto rows = ReadCorpusReference(dir);
    if (rows.empty())
        GTEST_SKIP() << "corpus not found at " << dir;
    int compared = 0, loaded = 0, files = 0;
    for (const CorpusRow& r : rows) {
        const std::string file = dir + "/" + r.path;
        if (!IsTiff(file))
            continue;
        ++files;
        const Outcome o = Load(file, r);
        loaded += o.ok;
        if (r.status != "ok" || kKnownDifferences.count(r.path))
            continue;
        EXPECT_TRUE(o.ok) << r.path;
        EXPECT_EQ(o.size, r.size) << r.path;
        EXPECT_EQ(o.md5, r.md5) << r.path << " (" << r.mode << ")";
        ++compared;
    }
    EXPECT_GT(files, 400);
    EXPECT_GT(compared, 180);
    EXPECT_GT(loaded, 250);
}

}  // namespace

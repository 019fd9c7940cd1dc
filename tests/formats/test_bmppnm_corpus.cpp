// Real BMP and portable pixmap files against an independent decoder's results: every file loads
// without a crash, and the files it decoded give the same pixels here, except where the two
// decoders mean different things (listed below with the reason).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "formats/bmpfilt.h"
#include "formats/pnmfilt.h"
#include "bmppnm_fixture.h"
#include "corpus_reference.h"

namespace {

using Row = CorpusRow;

std::string Lower(std::string s)
{
    for (auto& ch : s)
        ch = char(std::tolower(static_cast<unsigned char>(ch)));
    return s;
}

enum Kind { kNone, kBmp, kPnm };

Kind KindOf(const Row& r)
{
    // What the reference decoder found wins over the name (a ".pbm" may hold a PNG).
    if (r.format == "BMP" || r.format == "DIB")
        return kBmp;
    if (r.format == "PPM")
        return kPnm;
    if (!r.format.empty())
        return kNone;
    const std::string ext = Lower(std::filesystem::path(r.path).extension().string());
    if (ext == ".bmp" || ext == ".dib")
        return kBmp;
    if (ext == ".pbm" || ext == ".pgm" || ext == ".ppm" || ext == ".pnm")
        return kPnm;
    return kNone;
}

// Files whose pixels differ from the reference decoder on purpose.
const std::map<std::string, std::string> kKnownDifferences = {
    // The reference decoder clips 16-bit samples to 255; they are scaled here.
    {"libjpeg-turbo/monkey16.pgm", "16-bit gray scaled, not clipped"},
    {"pillow/16_bit_binary.pgm", "16-bit gray scaled, not clipped"},
    {"pillow/hopper_16bit.pgm", "16-bit gray scaled, not clipped"},
    {"pillow/hopper_16bit_plain.pgm", "16-bit gray scaled, not clipped"},
    {"image-tiff/images/random-fp16.pgm", "16-bit gray scaled, not clipped"},
    // 16-bit PPM samples give their high byte here; the reference rounds v * 255 / 65535. The
    // result equals that decoder's reading of the same picture as a 16-bit TIFF.
    {"libtiff/rgb-3c-16b.ppm", "16-bit samples: high byte"},
    // 5- and 6-bit channels are shifted up without filling the low bits.
    {"bmpsuite/g/rgb16.bmp", "5-bit channels not bit-replicated"},
    {"bmpsuite/g/rgb16-565.bmp", "5/6-bit channels not bit-replicated"},
    {"bmpsuite/g/rgb16-565pal.bmp", "5/6-bit channels not bit-replicated"},
    // A 1-bit file with a one-entry palette is read as plain px1g bits.
    {"bmpsuite/q/pal1p1.bmp", "one-entry palette: bits taken as black and white"},
    // Pixels an RLE move skips are index 0 here.
    {"bmpsuite/q/pal4rletrns.bmp", "skipped RLE pixels"},
    {"bmpsuite/q/pal8rletrns.bmp", "skipped RLE pixels"},
    // Alpha bytes that are all 0 mean no alpha (the writer left them empty).
    {"pillow/rgb32bf-abgr.bmp", "all-zero alpha dropped"},
};

// Where the reference decoder is wrong, the right result is known from the same picture stored
// another way: the RLE4 file must give the pixels of its uncompressed twin.
const std::map<std::string, std::string> kSameAs = {
    {"bmpsuite/g/pal4rle.bmp", "bmpsuite/g/pal4.bmp"},
};

struct Outcome {
    bool ok = false;
    std::string md5;
    std::string size;
};

Outcome Load(const std::string& file, Kind kind, bool withAlpha)
{
    std::ifstream in(file, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    TMemoryStream s(bytes.data(), int64_t(bytes.size()));
    TPXBitmap bitmap;
    TIOParams params;
    TestProgress progress;
    if (kind == kBmp) {
        TPXMask mask;
        const bool headerless = bytes.size() < 2 || bytes[0] != 'B' || bytes[1] != 'M';
        params.BmpUseAlpha = true;
        DecodeBMP(s, bitmap, 0, false, &mask, headerless, false, progress.record, params);
        if (!mask.Empty()) {
            TPXBitmap* a = bitmap.AlphaChannel();
            for (int32_t y = 0; y < mask.Height; ++y)
                std::memcpy(a->Scanline(y), mask.Row(y), size_t(mask.Width));
        }
    } else {
        DecodePNM(s, bitmap, params, false, progress.record);
    }
    Outcome o;
    o.ok = !progress.abort;
    o.size = std::to_string(bitmap.Width()) + "x" + std::to_string(bitmap.Height());
    if (!bitmap.IsEmpty())
        o.md5 = ColorsMd5(bitmap, withAlpha);
    return o;
}

TEST(BmpPnmCorpus, MatchesTheReferenceDecoder)
{
    const std::string dir = CorpusDir();
    const auto rows = ReadCorpusReference(dir);
    if (rows.empty())
        GTEST_SKIP() << "corpus not found at " << dir;
    int compared = 0, loaded = 0;
    std::map<std::string, std::string> md5Of;
    for (const Row& r : rows)
        md5Of[r.path] = r.md5;
    for (const Row& r : rows) {
        const Kind kind = KindOf(r);
        if (kind == kNone)
            continue;
        const Outcome o = Load(dir + "/" + r.path, kind, r.target == "RGBA");
        loaded += o.ok;
        // Bad files only have to fail cleanly or load what they hold.
        if (r.status != "ok" || r.path.find("/b/") != std::string::npos || kKnownDifferences.count(r.path))
            continue;
        std::string want = r.md5;
        if (kSameAs.count(r.path))
            want = md5Of[kSameAs.at(r.path)];
        EXPECT_TRUE(o.ok) << r.path;
        EXPECT_EQ(o.size, r.size) << r.path;
        EXPECT_EQ(o.md5, want) << r.path;
        ++compared;
    }
    EXPECT_GE(compared, 70);
    EXPECT_GT(loaded, 90);
}

}  // namespace

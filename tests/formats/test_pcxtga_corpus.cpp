// Real PCX, DCX and TGA files against an independent decoder's results: every file loads without
// a crash, and the files it decoded give the same pixels here, except where the two decoders mean
// different things (listed below with the reason).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "corpus_reference.h"
#include "pcxtga_fixture.h"

namespace {

using Row = CorpusRow;

enum Kind { kNone, kPcx, kDcx, kTga };

Kind KindOf(const Row& r)
{
    std::string ext = std::filesystem::path(r.path).extension().string();
    for (auto& ch : ext)
        ch = char(std::tolower(static_cast<unsigned char>(ch)));
    if (r.format == "PCX" || ext == ".pcx")
        return kPcx;
    if (r.format == "DCX" || ext == ".dcx")
        return kDcx;
    if (r.format == "TGA" || ext == ".tga")
        return kTga;
    return kNone;
}

// Files whose pixels differ from the reference decoder on purpose.
const std::map<std::string, std::string> kKnownDifferences = {
    // 5-bit channels are shifted up by three bits, not scaled to 0..255.
    {"pillow/rgba16.tga", "5-bit channels shifted, not scaled"},
    {"pillow/p_16.tga", "5-bit colour map entries shifted, not scaled"},
    // The reference decoder takes the planes of a 16-colour planar line as ceil(width / 8) bytes
    // apart; they are bytes-per-line apart, which the header gives as 2 here.
    {"pillow/p_4_planes.pcx", "planes of a line taken bytes-per-line apart"},
};

// Where the reference decoder is wrong (for the reason above), the right result is known from the
// same picture stored another way.
const std::map<std::string, std::string> kSameAs = {
    {"pcx-rs/tiny.pcx", "pcx-rs/tiny.png"},
};

struct Outcome {
    bool ok = false;
    std::string md5, size;
};

Outcome Load(const std::string& file, Kind kind, bool withAlpha)
{
    std::ifstream in(file, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    TMemoryStream s(bytes.data(), int64_t(bytes.size()));
    TestProgress progress;
    TPXBitmap bitmap;
    TIOParams params;
    if (kind == kPcx) {
        DecodePCX(s, bitmap, params, false, progress.record, int64_t(bytes.size()));
    } else if (kind == kDcx) {
        DecodeDCX(s, bitmap, params, false, progress.record);
    } else {
        TPXMask mask;
        DecodeTGA(s, bitmap, params, false, &mask, false, progress.record);
        if (!mask.Empty()) {
            TPXBitmap* a = bitmap.AlphaChannel();
            for (int32_t y = 0; y < mask.Height; ++y)
                std::memcpy(a->Scanline(y), mask.Row(y), size_t(mask.Width));
        }
    }
    Outcome o;
    o.ok = !progress.abort;
    o.size = std::to_string(bitmap.Width()) + "x" + std::to_string(bitmap.Height());
    if (!bitmap.IsEmpty())
        o.md5 = ColorsMd5(bitmap, withAlpha);
    return o;
}

TEST(PcxTgaCorpus, MatchesTheReferenceDecoder)
{
    const std::string dir = CorpusDir();
    const auto rows = ReadCorpusReference(dir);
    if (rows.empty())
        GTEST_SKIP() << "corpus not found at " << dir;
    int compared = 0, loaded = 0, seen = 0;
    std::map<std::string, std::string> md5Of;
    for (const Row& r : rows)
        md5Of[r.path] = r.md5;
    for (const Row& r : rows) {
        const Kind kind = KindOf(r);
        if (kind == kNone)
            continue;
        ++seen;
        const Outcome o = Load(dir + "/" + r.path, kind, r.target == "RGBA");
        loaded += o.ok;
        // Bad files only have to fail cleanly or load what they hold.
        if (r.status != "ok" || kKnownDifferences.count(r.path))
            continue;
        EXPECT_TRUE(o.ok) << r.path;
        EXPECT_EQ(o.size, r.size) << r.path;
        EXPECT_EQ(o.md5, kSameAs.count(r.path) ? md5Of[kSameAs.at(r.path)] : r.md5) << r.path;
        ++compared;
    }
    EXPECT_GE(seen, 45);
    EXPECT_GE(compared, 35);
    EXPECT_GE(loaded, compared);
}

}  // namespace

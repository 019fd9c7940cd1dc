// Real GIF files against an independent decoder's results: every file loads without a crash,
// frame 0 of the files it decoded gives the same pixels here (palette data, no tolerance), except
// where the two decoders mean different things (listed with the reason). Our own files are read
// back by that decoder and by giflib's tools.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>

#include "bmppnm_fixture.h"
#include "corpus_reference.h"
#include "formats/giffilter.h"
#include "io/pxioparams.h"
#include "io/rastrumio.h"

namespace {

using Row = CorpusRow;

bool IsGif(const Row& r)
{
    if (r.format == "GIF")
        return true;
    if (!r.format.empty())
        return false;
    std::string ext = std::filesystem::path(r.path).extension().string();
    for (auto& ch : ext)
        ch = char(std::tolower(static_cast<unsigned char>(ch)));
    return ext == ".gif";
}

// Files whose frame 0 differs from the reference decoder on purpose.
const std::map<std::string, std::string> kKnownDifferences = {
    // A still image whose one frame does not cover the logical screen is that frame alone here;
    // only animations are composed on the screen.
    {"pillow/first_frame_transparency.gif", "one frame, smaller than the screen: the frame alone"},
    // Pixels that no frame covered are the background colour with alpha 0 here, black with
    // alpha 0 there: the same picture.
    {"pillow/transparent_dispose.gif", "colour under fully transparent pixels"},
    // LZW code size 11 (roots past 8 bits) is no GIF; refused as giflib refuses it.
    {"pillow/issue_2811.gif", "code size 11 refused"},
};

}  // namespace

TEST(GifCorpus, MatchesTheReferenceDecoder)
{
    const std::string dir = CorpusDir();
    const auto rows = ReadCorpusReference(dir);
    if (rows.empty())
        GTEST_SKIP() << "corpus not found at " << dir;
    int compared = 0, gifs = 0;
    std::string report;
    for (const Row& r : rows) {
        if (!IsGif(r))
            continue;
        ++gifs;
        TRastrumIO io;
        io.Params().GifImageIndex = 0;
        const bool ok = io.LoadFromFileFormat(dir + "/" + r.path, pxftGIF);
        TPXBitmap& b = *io.Bitmap();
        if (r.status != "ok")
            continue;  // a damaged file only has to fail cleanly or keep what it holds
        const std::string size = std::to_string(b.Width()) + "x" + std::to_string(b.Height());
        const std::string md5 = b.IsEmpty() ? "" : ColorsMd5(b, r.target == "RGBA");
        const bool same = ok && size == r.size && md5 == r.md5;
        if (kKnownDifferences.count(r.path))
            continue;
        ++compared;
        if (!same)
            report += r.path + ": " + (ok ? "" : "load failed, ") + size + " vs " + r.size + ", frames " + r.frames +
                      "\n";
    }
    EXPECT_GT(gifs, 50);
    EXPECT_EQ(report, "");
    EXPECT_GT(compared, 40);
}

// ---------------------------------------------------------------------------------------------
// Our files read by the independent decoder and by giflib's tools: the same indices, and no
// complaint. The peers come with the test dependencies; without them the test is skipped.
namespace {

bool Have(const std::string& command) { return std::system(("command -v " + command + " >/dev/null 2>&1").c_str()) == 0; }

std::vector<uint8_t> Slurp(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

}  // namespace

TEST(GifPeers, OurFilesReadBackTheSameEverywhere)
{
    if (!Have("giftext") || !Have("gif2rgb") || !Have("gifbuild") || std::system("/usr/bin/python3 -c 'import PIL' 2>/dev/null") != 0)
        GTEST_SKIP() << "giflib-tools or python3-pil missing (scripts/setup-deps installs them)";
    const auto dir = std::filesystem::temp_directory_path() / ("rastrum-gif-peers-" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(dir);
    struct Case {
        const char* name;
        int bits;
        bool interlaced, alpha;
    };
    const Case cases[] = {{"noise8", 8, false, false}, {"interlaced5", 5, true, false}, {"alpha8", 8, false, true},
                          {"mono1", 1, false, false}, {"wide2", 2, true, true}};
    std::mt19937 rng(11);
    for (const Case& c : cases) {
        const int32_t w = 301, h = 97;
        TPXBitmap b(w, h, px8p);
        auto& pal = b.Palette();
        pal.resize(size_t(1) << c.bits);
        for (size_t i = 0; i < pal.size(); ++i)
            pal[i] = CreateRGB(uint8_t(rng()), uint8_t(rng()), uint8_t(i));
        if (c.bits == 1)  // two colours are written darker first; keep that order
            pal = {TRGB{0, 0, 0}, TRGB{255, 255, 255}};
        const int usable = (1 << c.bits) - (c.alpha ? 1 : 0);
        for (int32_t y = 0; y < h; ++y)
            for (int32_t x = 0; x < w; ++x)
                b.Scanline(y)[x] = uint8_t((x / 7 + y / 3) % 5 == 0 ? rng() % usable : (x + y) % usable);
        if (c.alpha) {
            TPXBitmap* a = b.AlphaChannel();
            for (int32_t y = 0; y < h; ++y)
                for (int32_t x = 0; x < w; ++x)
                    a->Scanline(y)[x] = (x * y) % 11 == 0 ? 0 : 255;
        }
        TIOParams p;
        p.BitsPerSample = c.bits;
        p.GifInterlaced = c.interlaced;
        if (c.bits != 2)  // one file without comments
            p.GifComments = {std::string(300, 'k'), "second"};
        TMemoryStream s;
        TestProgress progress;
        EncodeGIF(s, b, p, progress.record);
        ASSERT_FALSE(progress.abort) << c.name;
        const std::string file = (dir / (std::string(c.name) + ".gif")).string();
        {
            std::ofstream f(file, std::ios::binary);
            f.write(reinterpret_cast<const char*>(s.Bytes().data()), std::streamsize(s.Size()));
        }
        // The indices every reader must give: transparent pixels carry the last entry.
        std::vector<uint8_t> expected;
        for (int32_t y = 0; y < h; ++y)
            for (int32_t x = 0; x < w; ++x)
                expected.push_back(c.alpha && b.AlphaChannelIfPresent()->Scanline(y)[x] != 255 ? uint8_t((1 << c.bits) - 1)
                                                                                                : b.Scanline(y)[x]);

        {
            TPXMemoryViewStream in(s.Bytes().data(), s.Size());
            TPXBitmap back;
            TIOParams bp;
            bp.NativePixelFormat = true;
            TestProgress bprog;
            int32_t count = 0;
            DecodeGIF(in, back, count, true, nullptr, false, bprog.record, bp);
            ASSERT_FALSE(bprog.abort) << c.name;
            std::vector<uint8_t> ours;
            for (int32_t y = 0; y < h; ++y)
                for (int32_t x = 0; x < w; ++x)
                    ours.push_back(back.PixelFormat() == px1g ? uint8_t((back.Scanline(y)[x >> 3] >> (7 - (x & 7))) & 1)
                                                              : back.Scanline(y)[x]);
            EXPECT_EQ(ours, expected) << c.name << ": our reader";
            EXPECT_EQ(bp.GifComments, p.GifComments) << c.name;
        }
        const std::string idx = file + ".idx", err = file + ".err", rgb = file + ".rgb";
        // Warnings are errors: Pillow must read the file without a complaint.
        const std::string py = "/usr/bin/python3 -W error -c \"import sys\nfrom PIL import Image\n"
                               "with Image.open(sys.argv[1]) as im:\n"
                               "    im.load()\n"
                               "    assert im.mode == 'P', im.mode\n"
                               "    assert im.info.get('comment', b'k').startswith(b'" + std::string(c.bits == 2 ? 1 : 300, 'k') + "'), 'comment'\n"
                               "    with open(sys.argv[2], 'wb') as out:\n"
                               "        out.write(im.tobytes())\n\" ";
        EXPECT_EQ(std::system((py + file + " " + idx + " 2>" + err).c_str()), 0) << c.name << ": Pillow";
        EXPECT_EQ(Slurp(idx), expected) << c.name << ": Pillow";
        EXPECT_TRUE(Slurp(err).empty()) << c.name << ": Pillow said " << std::string(Slurp(err).begin(), Slurp(err).end());
        EXPECT_EQ(std::system(("giftext " + file + " >/dev/null 2>" + err).c_str()), 0) << c.name << ": giftext";
        EXPECT_TRUE(Slurp(err).empty()) << c.name << ": giftext said " << std::string(Slurp(err).begin(), Slurp(err).end());
        // gifbuild's dump reads the whole file with DGifSlurp.
        EXPECT_EQ(std::system(("gifbuild -d " + file + " >/dev/null 2>" + err).c_str()), 0) << c.name << ": gifbuild";
        EXPECT_TRUE(Slurp(err).empty()) << c.name << ": gifbuild said " << std::string(Slurp(err).begin(), Slurp(err).end());
        EXPECT_EQ(std::system(("gif2rgb -1 -o " + rgb + " " + file + " 2>" + err).c_str()), 0) << c.name << ": gif2rgb";
        EXPECT_TRUE(Slurp(err).empty()) << c.name << ": gif2rgb said " << std::string(Slurp(err).begin(), Slurp(err).end());
        std::vector<uint8_t> colours;
        for (uint8_t i : expected) {
            const TRGB col = pal[i];
            colours.insert(colours.end(), {col.r, col.g, col.b});
        }
        const auto got = Slurp(rgb);
        if (!c.alpha)  // gif2rgb paints transparent pixels its own way
            EXPECT_EQ(got, colours) << c.name << ": gif2rgb";
        else
            EXPECT_EQ(got.size(), colours.size()) << c.name << ": gif2rgb";
    }
    std::filesystem::remove_all(dir);
}

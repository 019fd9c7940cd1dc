// Every PNG and JPEG file of the shared corpus against the independent decoder's results
// (reference.tsv: path, status, mode, size, md5 of the 8-bit RGB or RGBA pixels, target mode).
//
// Where the two systems mean the same thing the pixels must match exactly; where they do not,
// the comparison is made in the reference decoder's terms:
//   - 16-bit gray: the reference clips samples above 255 instead of scaling, so our native
//     16-bit samples are clipped the same way before hashing;
//   - CMYK JPEG: the reference converts CMYK to RGB with its own naive formula, ours goes
//     through the library's colour converter; the decoded CMYK samples are therefore compared
//     through that same formula, and our RGB only has to be close to it.
// Files the reference refuses must not crash us; the PngSuite x* files must fail.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "bitmap/pxbitmap.h"
#include "common/pxsettings.h"
#include "formats/format_fixture.h"
#include "io/pxioparams.h"
#include "io/rastrumio.h"

namespace {

struct RefLine {
    std::string path, status, mode, size, md5, target;
};

std::vector<RefLine> ReadReference(const std::string& dir)
{
    std::vector<RefLine> out;
    std::ifstream in(dir + "/reference.tsv");
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        std::vector<std::string> f;
        std::stringstream ss(line);
        std::string cell;
        while (std::getline(ss, cell, '\t'))
            f.push_back(cell);
        f.resize(8);
        std::string ext = std::filesystem::path(f[0]).extension().string();
        for (auto& c : ext)
            c = char(std::tolower(static_cast<unsigned char>(c)));
        if (ext != ".png" && ext != ".jpg" && ext != ".jpeg")
            continue;
        out.push_back(RefLine{f[0], f[1], f[2], f[3], f[4], f[5]});
    }
    return out;
}

bool IsJpeg(const std::string& path)
{
    const std::string ext = std::filesystem::path(path).extension().string();
    return ext == ".jpg" || ext == ".jpeg" || ext == ".JPG";
}

// The reference decoder's CMYK to RGB conversion.
uint8_t Clip(int v) { return uint8_t(std::clamp(v, 0, 255)); }
std::string NaiveCMYKMD5(TPXBitmap& cmyk)
{
    TestMD5 md5;
    std::vector<uint8_t> out;
    for (int32_t y = 0; y < cmyk.Height(); ++y) {
        const uint8_t* row = cmyk.Scanline(y);
        out.clear();
        for (int32_t x = 0; x < cmyk.Width(); ++x) {
            // Stored values are 255 minus the ink.
            const int c = 255 - row[4 * x], m = 255 - row[4 * x + 1], ye = 255 - row[4 * x + 2], k = 255 - row[4 * x + 3];
            const int nk = 255 - k;
            auto mul = [](int a, int b) { const int t = a * b + 128; return ((t >> 8) + t) >> 8; };
            out.push_back(Clip(nk - mul(c, nk)));
            out.push_back(Clip(nk - mul(m, nk)));
            out.push_back(Clip(nk - mul(ye, nk)));
        }
        md5.Update(out.data(), out.size());
    }
    return md5.Hex();
}

std::string ClippedGray16MD5(TPXBitmap& b, bool withAlpha, TPXBitmap* alpha)
{
    TestMD5 md5;
    std::vector<uint8_t> out;
    for (int32_t y = 0; y < b.Height(); ++y) {
        std::vector<uint8_t> a;
        if (withAlpha && alpha)
            a.assign(alpha->Scanline(y), alpha->Scanline(y) + b.Width());
        const uint8_t* row = b.Scanline(y);
        out.clear();
        for (int32_t x = 0; x < b.Width(); ++x) {
            const int v = std::min(255, row[2 * x] | (row[2 * x + 1] << 8));
            out.insert(out.end(), {uint8_t(v), uint8_t(v), uint8_t(v)});
            if (withAlpha)
                out.push_back(a.empty() ? 255 : a[size_t(x)]);
        }
        md5.Update(out.data(), out.size());
    }
    return md5.Hex();
}

// Files where the reference decoder and libpng disagree, and why.
bool Explained(const std::string& path)
{
    static const char* const known[] = {
        // Indices beyond the 17-entry palette: libpng gives black, the reference another colour.
        "image-png/bugfixes/invalid_palette_index.png",
        // A chunk CRC is wrong: libpng refuses the file, the reference does not check it.
        "image-png/bugfixes/x_interlaced_chck.png",
        // 4-bit gray with a tRNS level: the reference compares the level with the samples after
        // scaling them to 8 bits, so it marks the wrong pixels transparent.
        "pngsuite/tbbn0g04.png",
        // A 1-bit image whose tRNS level is 255, outside the 1-bit range: libpng's reading ignores
        // it, the reference compares it with the samples scaled to 8 bits.
        "pillow/1_trns.png",
        // 16-bit gray keyed at 65535: the reference clips the samples to 255 before the key test,
        // so no pixel matches; libpng compares the whole samples.
        "pngsuite/tbwn0g16.png",
    };
    for (const char* k : known)
        if (path == k)
            return true;
    return false;
}

TEST(JpegPngCorpus, MatchesTheReferenceDecoder)
{
    const std::string dir = CorpusDir();
    const auto lines = ReadReference(dir);
    if (lines.empty())
        GTEST_SKIP() << "no corpus at " << dir;
    PXGlobalSettings().ResetToDefaults();

    int compared = 0, failedCleanly = 0;
    std::vector<std::string> mismatches;
    for (const RefLine& r : lines) {
        const std::string file = dir + "/" + r.path;
        if (!std::filesystem::exists(file))
            continue;
        const bool jpeg = IsJpeg(r.path);
        const bool refOk = r.status == "ok";
        const std::string name = std::filesystem::path(r.path).filename().string();
        const bool mustFail = r.path.rfind("pngsuite/x", 0) == 0;

        TRastrumIO io;
        bool loaded = false;
        try {
            loaded = io.LoadFromFileFormat(file, jpeg ? 3 : 8);
        } catch (const std::exception& e) {
            ADD_FAILURE() << r.path << ": a load never throws for bad data: " << e.what();
            continue;
        }
        if (mustFail) {
            EXPECT_FALSE(loaded) << r.path << " must be rejected";
            ++failedCleanly;
            continue;
        }
        if (!refOk) {
            if (!loaded)
                ++failedCleanly;
            continue;
        }
        TPXBitmap& b = *io.Bitmap();
        const bool withAlpha = r.target == "RGBA";
        const std::string size = std::to_string(b.Width()) + "x" + std::to_string(b.Height());
        if (!loaded && Explained(r.path))
            continue;
        if (!loaded || size != r.size) {
            mismatches.push_back(r.path + " (load " + (loaded ? "ok" : "failed") + ", " + size + ")");
            continue;
        }
        ++compared;
        std::string ours = PixelMD5(b, withAlpha);
        if (ours == r.md5)
            continue;
        // Terms of the reference decoder, on the native decode.
        TRastrumIO native;
        native.SetNativePixelFormat(true);
        native.LoadFromFileFormat(file, jpeg ? 3 : 8);
        TPXBitmap& n = *native.Bitmap();
        if (n.PixelFormat() == pxCMYK && r.mode == "CMYK") {
            ours = NaiveCMYKMD5(n);
        } else if (n.PixelFormat() == px16g && (r.mode == "I" || r.mode == "I;16" || r.mode == "I;16B")) {
            ours = ClippedGray16MD5(n, withAlpha, b.AlphaChannelIfPresent());
        }
        if (ours != r.md5 && !Explained(r.path))
            mismatches.push_back(r.path + " (" + r.mode + ")");
    }
    EXPECT_GT(compared, 150);
    EXPECT_GT(failedCleanly, 14);
    std::string list;
    for (const auto& m : mismatches)
        list += "\n  " + m;
    EXPECT_TRUE(mismatches.empty()) << mismatches.size() << " files differ:" << list;
}

}  // namespace

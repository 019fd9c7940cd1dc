// Files our PCX and TGA writers make, read by other projects' decoders (Pillow, ImageMagick,
// netpbm; scripts/setup-deps installs them): the same pixels as our own reading of the file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include "pcxtga_fixture.h"

namespace {

enum Peer { kPillow, kMagick, kNetpbm };
const char* const kPeerNames[] = {"Pillow", "ImageMagick", "netpbm"};

struct PeerCase {
    const char* name;
    bool tga;
    int32_t bits, samples;
    bool rle, gray, alpha;
    // Peers that cannot read this kind of file (their limitation, not the file's), and peers
    // that show it with black and white swapped.
    std::vector<Peer> unreadBy, invertedBy = {};
};

std::string Quote(const std::string& s) { return "'" + s + "'"; }

std::vector<uint8_t> ReadAll(const std::string& name)
{
    std::ifstream f(name, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// RGBA bytes, rows from the top, as the peer decodes the file; empty when it failed.
std::vector<uint8_t> PeerPixels(Peer peer, const std::string& file, bool tga, const std::string& out)
{
    std::string cmd;
    switch (peer) {
    case kPillow:
        cmd = "/usr/bin/python3 -c \"import sys; from PIL import Image; "
              "open(sys.argv[2], 'wb').write(Image.open(sys.argv[1]).convert('RGBA').tobytes())\" " +
              Quote(file) + " " + Quote(out);
        break;
    case kMagick:
        cmd = "/usr/bin/convert " + Quote(file) + " -depth 8 rgba:" + Quote(out);
        break;
    case kNetpbm:
        cmd = std::string(tga ? "tgatoppm " : "pcxtoppm ") + Quote(file) + " > " + Quote(out + ".ppm");
        break;
    }
    std::filesystem::remove(out);
    if (std::system((cmd + " 2>/dev/null").c_str()) != 0)
        return {};
    if (peer != kNetpbm)
        return ReadAll(out);
    // A binary PPM with maxval 255: add opaque alpha.
    const auto ppm = ReadAll(out + ".ppm");
    size_t pos = 0;
    int fields = 0;
    while (pos < ppm.size() && fields < 4) {
        while (pos < ppm.size() && std::isspace(ppm[pos]))
            ++pos;
        while (pos < ppm.size() && !std::isspace(ppm[pos]))
            ++pos;
        ++fields;
    }
    std::vector<uint8_t> rgba;
    for (size_t i = pos + 1; i + 2 < ppm.size(); i += 3)
        rgba.insert(rgba.end(), {ppm[i], ppm[i + 1], ppm[i + 2], 255});
    return rgba;
}

bool ToolPresent(Peer peer)
{
    switch (peer) {
    case kPillow: return std::system("/usr/bin/python3 -c 'import PIL' 2>/dev/null") == 0;
    case kMagick: return std::filesystem::exists("/usr/bin/convert");
    case kNetpbm: return std::system("command -v tgatoppm >/dev/null && command -v pcxtoppm >/dev/null") == 0;
    }
    return false;
}

class PeersRead : public testing::TestWithParam<PeerCase> {
protected:
    void SetUp() override
    {
        std::random_device rd;
        dir_ = std::filesystem::temp_directory_path() / ("rastrum-peers-" + std::to_string(rd()));
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override
    {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    std::filesystem::path dir_;
};

TEST_P(PeersRead, TheSamePixelsAsOurs)
{
    const auto& c = GetParam();
    TPXBitmap b;
    ASSERT_TRUE(b.Allocate(37, 11, px24RGB));
    const int colours = c.bits == 1 ? 2 : c.bits == 4 ? 16 : c.bits == 8 ? 256 : 2000;
    for (int32_t y = 0; y < b.Height(); ++y)
        for (int32_t x = 0; x < b.Width(); ++x) {
            // One bit: long stretches of set bits, bytes that read as run counts when taken for codes.
            const int k = c.bits == 1 ? int((x + y) % 11 < 8) : (x + 37 * y) % colours;
            b.Scanline(y)[3 * x] = uint8_t(k * 37);
            b.Scanline(y)[3 * x + 1] = uint8_t(k * 11 + 3);
            b.Scanline(y)[3 * x + 2] = uint8_t(255 - k);
        }
    if (c.bits == 1 || c.gray) {
        b.SetPixelFormat(c.gray ? px8g : px1g);
        b.SetPixelFormat(px24RGB);
    }
    TPXMask mask;
    if (c.alpha) {
        mask.Allocate(37, 11, 255);
        for (int32_t y = 0; y < 11; ++y)
            mask.Row(y)[y] = uint8_t(y * 20);
    }
    TIOParams p;
    p.BitsPerSample = c.bits;
    p.SamplesPerPixel = c.samples;
    p.TgaCompressed = p.PcxCompression = c.rle;
    p.TgaGrayLevel = c.gray;
    TMemoryStream s;
    TestProgress progress;
    if (c.tga)
        EncodeTGA(s, b, p, c.alpha ? &mask : nullptr, progress.record);
    else
        EncodePCX(s, b, p, progress.record);
    ASSERT_FALSE(progress.abort);
    Decoded ours;
    if (c.tga)
        DecodeTgaBytes(s.Bytes(), ours);
    else
        DecodePcxBytes(s.Bytes(), ours);
    ASSERT_TRUE(ours.ok);
    std::vector<uint8_t> want;
    for (int32_t y = 0; y < 11; ++y)
        for (int32_t x = 0; x < 37; ++x) {
            const TRGB px = ours.bitmap.PixelColor(x, y);
            want.insert(want.end(), {px.r, px.g, px.b, ours.mask.Empty() ? uint8_t(255) : ours.mask.Row(y)[x]});
        }

    const std::string file = (dir_ / (std::string(c.name) + (c.tga ? ".tga" : ".pcx"))).string();
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(s.Memory()), std::streamsize(s.Size()));
    for (Peer peer : {kPillow, kMagick, kNetpbm}) {
        ASSERT_TRUE(ToolPresent(peer)) << kPeerNames[peer] << " is missing: scripts/setup-deps installs it";
        const bool unread = std::find(c.unreadBy.begin(), c.unreadBy.end(), peer) != c.unreadBy.end();
        const auto got = PeerPixels(peer, file, c.tga, (dir_ / "peer.out").string());
        if (unread) {
            EXPECT_TRUE(got.empty()) << kPeerNames[peer] << " now reads it: take it off the list";
            continue;
        }
        if (std::find(c.invertedBy.begin(), c.invertedBy.end(), peer) != c.invertedBy.end()) {
            ASSERT_EQ(got.size(), want.size()) << kPeerNames[peer];
            for (size_t i = 0; i < want.size(); ++i)
                ASSERT_EQ(got[i], i % 4 == 3 ? want[i] : 255 - want[i]) << kPeerNames[peer] << " byte " << i;
        } else if (peer == kNetpbm) {  // no alpha in a PPM
            ASSERT_EQ(got.size(), want.size()) << kPeerNames[peer];
            for (size_t i = 0; i < want.size(); i += 4)
                ASSERT_TRUE(std::equal(want.begin() + i, want.begin() + i + 3, got.begin() + i))
                    << kPeerNames[peer] << " pixel " << i / 4;
        } else {
            EXPECT_EQ(got, want) << kPeerNames[peer];
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Written, PeersRead,
    testing::Values(
        // Pillow and netpbm read run-length encoded PCX files only (Pillow decodes every file as
        // if it were, and fails on uncompressed data), and Pillow has no 4-bit one-plane PCX.
        // ImageMagick swaps black and white of every 1-bit PCX, also of the 1-bit files of the
        // conformance corpus that Pillow and netpbm read as we do.
        PeerCase{"Pcx1", false, 1, 1, true, false, false, {}, {kMagick}},
        PeerCase{"Pcx1Raw", false, 1, 1, false, false, false, {kPillow, kNetpbm}, {kMagick}},
        PeerCase{"Pcx4", false, 4, 1, true, false, false, {kPillow}},
        PeerCase{"Pcx8", false, 8, 1, true, false, false, {}},
        PeerCase{"Pcx8Raw", false, 8, 1, false, false, false, {kPillow, kNetpbm}},
        PeerCase{"Pcx24", false, 8, 3, true, false, false, {}},
        PeerCase{"Pcx24Raw", false, 8, 3, false, false, false, {kPillow, kNetpbm}},
        // ImageMagick and netpbm read no 1-bit TGA; none of the three reads 4-bit TGA pixels.
        PeerCase{"Tga1", true, 1, 1, false, false, false, {kMagick, kNetpbm}},
        PeerCase{"Tga4", true, 4, 1, false, false, false, {kPillow, kMagick, kNetpbm}},
        PeerCase{"Tga8", true, 8, 1, false, false, false, {}},
        PeerCase{"Tga8RLE", true, 8, 1, true, false, false, {}},
        PeerCase{"Tga8Gray", true, 8, 1, true, true, false, {}},
        PeerCase{"Tga24", true, 8, 3, false, false, false, {}},
        PeerCase{"Tga24RLE", true, 8, 3, true, false, false, {}},
        PeerCase{"Tga32", true, 8, 3, false, false, true, {}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

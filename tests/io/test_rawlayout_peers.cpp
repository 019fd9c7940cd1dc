// Sensor and video layouts read by independent decoders on the same bytes: ffmpeg's rawvideo for
// YUV frames and Bayer mosaics, ImageMagick for big-endian samples, and a numpy transcription of
// the CSI-2 packings. Each peer is a test-only package that scripts/setup-deps installs; without
// it the test skips and says so.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

#include "common/kvpxutils.h"
#include "io/pxrawbitmap.h"
#include "io/pxrawlayout.h"
#include "raw_fixture.h"

namespace {
namespace fs = std::filesystem;

// Runs the command with all output discarded and reports whether it exited with status zero. Each
// peer is probed this way, so a missing tool skips its test instead of failing it.
bool Have(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// Each test gets a fresh temporary folder. The peers are run inside it through Run and exchange
// files with the test by plain relative names such as in.yuv and out.rgb.
class RawPeers : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::random_device rd;
        // Two random_device draws in the folder name make it unlikely that concurrent runs share a
        // folder.
        dir_ = fs::temp_directory_path() / ("rastrum-rawpeers-" + std::to_string(rd()) + "-" + std::to_string(rd()));
        fs::create_directories(dir_);
    }
    void TearDown() override
    {
        std::error_code ec;
        // The error_code overload keeps TearDown from throwing when removal fails.
        fs::remove_all(dir_, ec);
    }
    std::string Path(const std::string& name) const { return (dir_ / name).string(); }
    void Save(const std::string& name, const std::vector<uint8_t>& data) const
    {
        // The temporary ofstream is destroyed at the end of this statement, so the bytes are
        // flushed and the file closed before a later Run starts the peer on it.
        std::ofstream(Path(name), std::ios::binary).write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
    }
    std::vector<uint8_t> Load(const std::string& name) const
    {
        std::ifstream in(Path(name), std::ios::binary);
        // A missing or unreadable file gives an empty vector, which the callers' size assertions
        // then reject.
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
    }
    // Runs a shell command in the test's folder; true on success.
    bool Run(const std::string& command) const
    {
        // The folder path is wrapped in single quotes so the shell takes it as one word; the
        // command itself runs unquoted after the cd.
        return std::system(("cd '" + dir_.string() + "' && " + command).c_str()) == 0;
    }
    fs::path dir_;
};

// Decodes the bytes into b with the given parameters. b must already be allocated at the wanted
// size and pixel format, and the abort flag stays false so the read runs to its end.
void ReadInto(TPXBitmap& b, TIOParams& p, const std::vector<uint8_t>& data)
{
    TMemoryStream s(data.data(), int64_t(data.size()));
    bool abortFlag = false;
    TProgressRecord progress;
    progress.AbortFlag = &abortFlag;
    ReadRawBitmap(s, b, p, progress);
}

// Builds deterministic pseudo-random bytes from a linear congruential sequence, so the same seed
// always gives the same bytes. Each byte is the top eight bits of the state, and the seed is
// multiplied first so that neighbouring seeds start far apart.
std::vector<uint8_t> Random(size_t n, uint32_t seed)
{
    std::vector<uint8_t> v(n);
    uint32_t x = seed * 2654435761u + 1;
    for (auto& b : v) {
        x = x * 1664525u + 1013904223u;
        b = uint8_t(x >> 24);
    }
    return v;
}

// Our pixel (x, y) as red, green, blue at 8 or 16 bits.
std::array<int, 3> Pixel(TPXBitmap& b, int32_t x, int32_t y)
{
    const uint8_t* p = b.Scanline(y);
    // pxRGB48 scanlines hold three little-endian 16-bit words per pixel in red, green, blue order.
    // The 24-bit format stores blue, green, red, so its bytes are read back to front.
    if (b.PixelFormat() == pxRGB48)
        return {ReadLE16(p + 6 * x), ReadLE16(p + 6 * x + 2), ReadLE16(p + 6 * x + 4)};
    return {p[3 * x + 2], p[3 * x + 1], p[3 * x]};
}

// The peer's rgb24 or rgb48le pixel.
std::array<int, 3> PeerPixel(const std::vector<uint8_t>& rgb, int32_t width, int32_t x, int32_t y, bool wide)
{
    // i counts samples, not bytes; in the 16-bit case each sample takes two bytes, hence the
    // offset 2 * i.
    const size_t i = size_t(y * width + x) * 3;
    if (wide)
        return {ReadLE16(&rgb[2 * i]), ReadLE16(&rgb[2 * i + 2]), ReadLE16(&rgb[2 * i + 4])};
    return {rgb[i], rgb[i + 1], rgb[i + 2]};
}

// ---------------------------------------------------------------------------------------------
// YUV: ffmpeg upsamples subsampled chroma by interpolation where ours repeats each sample over
// its block, so chroma is drawn in patches and pixels are compared where the chroma around them
// is one patch (there both methods give that chroma); 4:4:4 is compared everywhere.
TEST_F(RawPeers, YuvFramesAgreeWithFfmpeg)
{
    if (!Have("ffmpeg -version"))
        GTEST_SKIP() << "ffmpeg is not installed (scripts/setup-deps installs it)";
    // Pairs one of our YUV layouts with the ffmpeg pix_fmt that names the same bytes. align and
    // order matter only when bits is above 8.
    struct Case {
        uint8_t layout;
        const char* pixFmt;
        int32_t bits;
        uint8_t align, order;
    };
    // The position in this list matters: index 0 (I420) and index 3 (NV12) run every matrix and
    // range, and every other entry runs one pair chosen by i % 4.
    const Case cases[] = {
        {ryuvI420, "yuv420p", 8, rsaLow, rboLittle},   {ryuvYV12, "yuv420p", 8, rsaLow, rboLittle},
        {ryuv444, "yuv444p", 8, rsaLow, rboLittle},    {ryuvNV12, "nv12", 8, rsaLow, rboLittle},
        {ryuvNV21, "nv21", 8, rsaLow, rboLittle},      {ryuvYUYV, "yuyv422", 8, rsaLow, rboLittle},
        {ryuvUYVY, "uyvy422", 8, rsaLow, rboLittle},   {ryuvNV12, "p010le", 10, rsaHigh, rboLittle},
        {ryuvI420, "yuv420p10be", 10, rsaLow, rboBig},
    };
    const int32_t w = 67, h = 37;  // odd sizes: chroma planes round up
    // Counted over all cases and checked once at the end, so it reports how much the flatness rule
    // left to compare.
    int compared = 0;
    // matrix * 2 + range picks one of four pairs, and a case other than I420 or NV12 runs only the
    // pair equal to i % 4. For YUYV (i = 5) that is the pair giving 1.
    for (size_t i = 0; i < std::size(cases); ++i)
        for (uint8_t matrix : {rymBT601, rymBT709})
            for (uint8_t range : {ryrLimited, ryrFull}) {
                // Every matrix and range on I420 and NV12, one pair each on the other layouts.
                if (i != 0 && i != 3 && (matrix * 2 + range) != int(i % 4))
                    continue;
                const Case& c = cases[i];
                SCOPED_TRACE(std::string(c.pixFmt) + (matrix ? " bt709" : " bt601") + (range ? " full" : " limited"));
                TIOParams p;
                p.RawYuv = c.layout;
                p.RawYuvMatrix = matrix;
                p.RawYuvRange = range;
                // Only the 10-bit cases set sample bits, alignment and byte order; the 8-bit cases
                // keep the reader's defaults.
                if (c.bits > 8) {
                    p.RawSampleBits = c.bits;
                    p.RawSampleAlign = c.align;
                    p.RawByteOrder = c.order;
                }
                // 10-bit samples are compared at 8-bit output: ffmpeg's 16-bit output of limited
                // range stops at 65283 (255 x 256 + 3), not at 65535.
                const bool tenBits = c.bits > 8;
                // Samples: luma at random, chroma constant over patches of 4 x 4 chroma samples.
                // The frame is made by filling each sample of the layout from the bitmap writer's
                // own geometry: write a bitmap, then overwrite the samples.
                const auto planes = PXRawFramePlanes(w, h, px24RGB, p);
                // Plane 0 is the luma plane, or the whole packed row for YUYV and UYVY; planes 1
                // and 2 give the chroma row widths in bytes.
                ASSERT_TRUE(planes);
                // The frame is sized by the library's own byte count, so its geometry matches what
                // the reader expects. Bytes that no sample loop touches stay zero.
                std::vector<uint8_t> frame(size_t(PXRawFrameBytes(w, h, px24RGB, p)));
                // The seed depends on layout, matrix and range, so each run gets different but
                // reproducible luma. The same bytes also supply the two low bits of the 10-bit
                // samples.
                const std::vector<uint8_t> noise = Random(frame.size(), uint32_t(c.layout * 7 + matrix * 3 + range));
                // Chroma sizes round up. With w = 67 and h = 37, 4:2:0 gives cw = 34 and ch = 19,
                // and the packed 4:2:2 layouts keep ch = 37.
                const int32_t cw = c.layout == ryuv444 ? w : (w + 1) / 2;
                const int32_t ch = (c.layout == ryuv444 || c.layout == ryuvYUYV || c.layout == ryuvUYVY) ? h : (h + 1) / 2;
                // which 0 is U and which 1 is V, as the offsets below place them. Because of cx /
                // 4 and cy / 4 the value is constant over 4 x 4 blocks of chroma samples, and the
                // hash keeps it in 16..240. The matrix term gives BT.601 and BT.709 different
                // patches.
                const auto chroma = [&](int32_t cx, int32_t cy, int which) {
                    const uint32_t patch = uint32_t((cy / 4) * 97 + (cx / 4) * 13 + which * 71 + matrix);
                    return 16 + int((patch * 2654435761u) >> 24) % 225;
                };
                // In the 10-bit case, value8 * 4 plus two noise bits makes a sample whose top
                // eight bits are value8; for example, 200 becomes 800..803. High alignment shifts
                // it left by 6 into the top of the 16-bit word, and c.order picks which byte of
                // the word comes first.
                const auto put = [&](size_t at, int value8) {
                    if (!tenBits) {
                        frame[at] = uint8_t(value8);
                        return;
                    }
                    const uint16_t v10 = uint16_t(value8 * 4 + (noise[at] & 3));
                    const uint16_t word = c.align == rsaHigh ? uint16_t(v10 << 6) : v10;
                    frame[at] = uint8_t(c.order == rboBig ? word >> 8 : word);
                    frame[at + 1] = uint8_t(c.order == rboBig ? word : word >> 8);
                };
                // s is the number of bytes per sample.
                const size_t s = tenBits ? 2 : 1;
                const int64_t yRow = (*planes)[0].rowBytes;
                const bool packed = c.layout == ryuvYUYV || c.layout == ryuvUYVY;
                // Packed rows carry 2 * cw luma samples. For w = 67 that is 68, which includes the
                // padding column of the last pair.
                for (int32_t y = 0; y < h; ++y)
                    for (int32_t x = 0; x < (packed ? 2 * cw : w); ++x) {
                        // Packed luma sits at even bytes for YUYV and odd bytes for UYVY; planar
                        // luma is contiguous.
                        const size_t at = size_t(y * yRow) + (packed ? size_t(2 * x + (c.layout == ryuvUYVY)) : size_t(x)) * s;
                        // Luma is kept in 16..235.
                        put(at, 16 + noise[at] % 220);
                    }
                for (int32_t cy = 0; cy < ch; ++cy)
                    for (int32_t cx = 0; cx < cw; ++cx)
                        for (int which = 0; which < 2; ++which) {
                            size_t at;
                            if (packed) {
                                // Each four-sample group holds U at byte 1 and V at byte 3 for
                                // YUYV, and U at 0 and V at 2 for UYVY.
                                at = size_t(cy * yRow) + size_t(4 * cx + (c.layout == ryuvUYVY ? 0 : 1) + 2 * which) * s;
                            } else if (c.layout == ryuvNV12 || c.layout == ryuvNV21) {
                                const bool vFirst = c.layout == ryuvNV21;
                                // The interleaved chroma plane follows h luma rows. The XOR puts V
                                // first for NV21.
                                at = size_t(h * yRow + cy * (*planes)[1].rowBytes) + size_t(2 * cx + (which ^ int(vFirst))) * s;
                            } else {
                                const bool swapped = c.layout == ryuvYV12;
                                // The U and V planes follow the luma plane, each ch rows of plane
                                // 1's row width. YV12 swaps them, so U lands in the second plane.
                                const int plane = 1 + (which ^ int(swapped));
                                at = size_t(h * yRow + (plane - 1) * ch * (*planes)[1].rowBytes + cy * (*planes)[plane].rowBytes) +
                                     size_t(cx) * s;
                            }
                            put(at, chroma(cx, cy, which));
                        }
                // ffmpeg reads YV12 as yuv420p with the planes in U, V order: hand it that.
                std::vector<uint8_t> peerFrame = frame;
                // Both chroma planes have the same size, so swapping them gives ffmpeg the U, V
                // order of yuv420p. Our reader still gets the unswapped frame.
                if (c.layout == ryuvYV12) {
                    const size_t plane = size_t(ch * (*planes)[1].rowBytes), start = size_t(h * yRow);
                    std::swap_ranges(peerFrame.begin() + long(start), peerFrame.begin() + long(start + plane),
                                     peerFrame.begin() + long(start + plane));
                }
                Save("in.yuv", peerFrame);
                // The matrix and range are passed to ffmpeg explicitly so it converts with the
                // same ones as p: pc means full range and tv means limited.
                const std::string vf = std::string("scale=in_color_matrix=") + (matrix ? "bt709" : "bt601") +
                                       ":in_range=" + (range ? "pc" : "tv") + ":flags=accurate_rnd+bitexact+full_chroma_int";
                ASSERT_TRUE(Run("ffmpeg -v error -y -f rawvideo -pix_fmt " + std::string(c.pixFmt) + " -s " +
                                std::to_string(w) + "x" + std::to_string(h) + " -i in.yuv -vf " + vf +
                                " -f rawvideo -pix_fmt rgb24 out.rgb"));
                const std::vector<uint8_t> peer = Load("out.rgb");
                // Exactly three bytes per pixel confirms that ffmpeg read the frame at the
                // intended size.
                ASSERT_EQ(peer.size(), size_t(w * h * 3));

                TPXBitmap b;
                ASSERT_TRUE(b.Allocate(w, h, px24RGB));
                ReadInto(b, p, frame);
                // One step of difference allows for the two converters rounding differently.
                const int tolerance = 1;
                int worst = 0;
                for (int32_t y = 0; y < h; ++y)
                    for (int32_t x = 0; x < w; ++x) {
                        // Maps the pixel to its chroma sample. Horizontal halving applies except
                        // in 4:4:4, and vertical halving only where the chroma has fewer rows than
                        // the luma.
                        const int32_t cx = c.layout == ryuv444 ? x : x / 2;
                        const int32_t cy = ch == h ? y : y / 2;
                        bool flat = true;
                        // A pixel counts as flat when every chroma sample within two samples of
                        // its own, clamped at the frame edge, has the same U and V as its own.
                        // Pixels that are not flat are skipped for subsampled layouts, because
                        // ffmpeg's interpolation mixes neighbouring patches there.
                        for (int dy = -2; dy <= 2; ++dy)
                            for (int dx = -2; dx <= 2; ++dx) {
                                const int32_t nx = std::clamp(cx + dx, 0, cw - 1), ny = std::clamp(cy + dy, 0, ch - 1);
                                flat = flat && chroma(nx, ny, 0) == chroma(cx, cy, 0) && chroma(nx, ny, 1) == chroma(cx, cy, 1);
                            }
                        if (!flat && c.layout != ryuv444)
                            continue;
                        const auto ours = Pixel(b, x, y);
                        const auto theirs = PeerPixel(peer, w, x, y, false);
                        for (int k = 0; k < 3; ++k)
                            worst = std::max(worst, std::abs(ours[size_t(k)] - theirs[size_t(k)]));
                        ++compared;
                    }
                // worst is reset for each case, so the tolerance applies case by case.
                EXPECT_LE(worst, tolerance);
            }
    EXPECT_GT(compared, 2000);
}

// Bayer: ffmpeg interpolates bilinearly; its edge rows and columns are its own, so the comparison
// leaves a border of two pixels.
TEST_F(RawPeers, BayerMosaicsAgreeWithFfmpegBilinear)
{
    if (!Have("ffmpeg -version"))
        GTEST_SKIP() << "ffmpeg is not installed (scripts/setup-deps installs it)";
    // Even sizes give whole 2 x 2 Bayer cells.
    const int32_t w = 64, h = 48;
    // Pairs each of our pattern constants with the ffmpeg name for the same mosaic.
    const std::pair<uint8_t, const char*> patterns[] = {
        {rbyRGGB, "rggb"}, {rbyBGGR, "bggr"}, {rbyGRBG, "grbg"}, {rbyGBRG, "gbrg"}};
    for (const auto& [pattern, name] : patterns)
        for (bool wide : {false, true}) {
            SCOPED_TRACE(std::string(name) + (wide ? " 16be" : " 8"));
            // Smooth data: bilinear filters agree there up to their rounding.
            std::vector<uint8_t> mosaic;
            for (int32_t y = 0; y < h; ++y)
                for (int32_t x = 0; x < w; ++x) {
                    // The pattern value shifts the phase, so each pattern gets different data. An
                    // amplitude of 90 around 128 keeps v within 38..218.
                    const int v = 128 + int(90 * std::sin(x * 0.21 + y * 0.13 + pattern));
                    if (wide) {
                        // The 16-bit sample keeps v as its high byte and a varying low byte, and
                        // it is written high byte first to match bayer_*16be.
                        const int v16 = v * 256 + (x * 37 + y) % 256;
                        mosaic.push_back(uint8_t(v16 >> 8));
                        mosaic.push_back(uint8_t(v16));
                    } else {
                        mosaic.push_back(uint8_t(v));
                    }
                }
            Save("in.raw", mosaic);
            // One filter thread: with several, ffmpeg cuts the frame into slices two rows high and
            // copies samples instead of interpolating them.
            ASSERT_TRUE(Run("ffmpeg -v error -y -filter_threads 1 -f rawvideo -pix_fmt bayer_" + std::string(name) + (wide ? "16be" : "8") +
                            " -s " + std::to_string(w) + "x" + std::to_string(h) +
                            " -i in.raw -f rawvideo -pix_fmt " + (wide ? "rgb48le" : "rgb24") + " out.rgb"));
            const std::vector<uint8_t> peer = Load("out.rgb");
            // The output is rgb48le in the wide case, so each pixel takes six bytes instead of
            // three.
            ASSERT_EQ(peer.size(), size_t(w * h * 3 * (wide ? 2 : 1)));
            TIOParams p;
            p.RawBayer = pattern;
            p.RawDemosaic = rdmBilinear;
            // Only the 16-bit mosaic needs big-endian reading; the 8-bit one keeps the default.
            if (wide)
                p.RawByteOrder = rboBig;
            TPXBitmap b;
            ASSERT_TRUE(b.Allocate(w, h, wide ? pxRGB48 : px24RGB));
            ReadInto(b, p, mosaic);
            int worst = 0;
            // Two pixels are left out on every side, where ffmpeg's edge handling is its own.
            for (int32_t y = 2; y < h - 2; ++y)
                for (int32_t x = 2; x < w - 2; ++x) {
                    const auto ours = Pixel(b, x, y);
                    const auto theirs = PeerPixel(peer, w, x, y, wide);
                    for (int k = 0; k < 3; ++k)
                        worst = std::max(worst, std::abs(ours[size_t(k)] - theirs[size_t(k)]));
                }
            // The wide tolerance is in 16-bit units.
            EXPECT_LE(worst, wide ? 2 : 1);
        }
}

// Big-endian 16-bit grey and RGB as ImageMagick reads them with -endian MSB.
TEST_F(RawPeers, BigEndianSamplesAgreeWithImageMagick)
{
    // ImageMagick's convert is the peer here.
    if (!Have("convert -version"))
        GTEST_SKIP() << "ImageMagick is not installed (scripts/setup-deps installs it)";
    const int32_t w = 13, h = 7;
    // px16g has one channel and pxRGB48 has three, so the rows are 26 and 78 bytes long.
    for (TPXPixelFormat format : {px16g, pxRGB48}) {
        const int32_t channels = PixelFormatChannels(format);
        // Every byte pattern is a valid 16-bit sample, so random data exercises the whole range.
        const std::vector<uint8_t> data = Random(size_t(w * h * channels * 2), uint32_t(format));
        Save("in.raw", data);
        const std::string kind = format == px16g ? "gray" : "rgb";
        // convert reads the words most significant byte first and writes them least significant
        // byte first, so out.raw holds the same samples in little-endian form.
        ASSERT_TRUE(Run("convert -size " + std::to_string(w) + "x" + std::to_string(h) + " -depth 16 -endian MSB " + kind +
                        ":in.raw -endian LSB " + kind + ":out.raw"));
        const std::vector<uint8_t> peer = Load("out.raw");
        ASSERT_EQ(peer.size(), data.size());
        TIOParams p;
        p.RawByteOrder = rboBig;
        p.RawColorOrder = rcoBGR;  // red, green, blue words in the file
        TPXBitmap b;
        ASSERT_TRUE(b.Allocate(w, h, format));
        ReadInto(b, p, data);
        // Our rows must equal the peer's byte for byte. This relies on both 16-bit formats holding
        // little-endian words, with pxRGB48 in red, green, blue order.
        for (int32_t y = 0; y < h; ++y)
            EXPECT_EQ(0, std::memcmp(b.Scanline(y), peer.data() + size_t(y * w * channels * 2), size_t(w * channels * 2)))
                << "row " << y;
    }
}

// The CSI-2 packings transcribed to numpy from their description (not from any program): random
// samples at several counts, packed by the script; our unpacking must give the samples back and
// our packing the script's bytes.
constexpr const char* kPacker = R"(
import sys
import numpy as np
bits, packing, count, seed = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
rng = np.random.default_rng(seed)
s = rng.integers(0, 1 << bits, count, dtype=np.uint32)
low = bits - 8
out = bytearray()
if packing == 'mipi':
    # Groups of 4 (RAW10, RAW14) or 2 (RAW12) pixels: each pixel's 8 most significant bits in
    # one byte, then the remaining low bits of the group's pixels, first pixel in the least
    # significant bits; a short last group is laid out the same way.
    group = 2 if bits == 12 else 4
    for g in range(0, count, group):
        px = s[g:g + group]
        out += bytes((px >> low).astype(np.uint8))
        acc = 0
        for i, v in enumerate(px):
            acc |= int(v & ((1 << low) - 1)) << (i * low)
        nbytes = (len(px) * low + 7) // 8
        out += acc.to_bytes(nbytes, 'little')
else:
    # One bit stream, most significant bit of the first sample first.
    bitstr = ''.join(format(int(v), '0%db' % bits) for v in s)
    bitstr += '0' * (-len(bitstr) % 8)
    out += bytes(int(bitstr[i:i + 8], 2) for i in range(0, len(bitstr), 8))
open('samples.bin', 'wb').write(s.astype('<u2').tobytes())
open('packed.bin', 'wb').write(bytes(out))
)";

TEST_F(RawPeers, PackingsAgreeWithANumpyTranscriptionOfCsi2)
{
    // The check needs both this python3 and a successful import of numpy.
    if (!Have("/usr/bin/python3 -c 'import numpy'"))
        GTEST_SKIP() << "python3-numpy is not installed (scripts/setup-deps installs it)";
    // The script is written once and rerun for every combination.
    std::ofstream(Path("pack.py")) << kPacker;
    for (int32_t bits : {10, 12, 14})
        for (const char* packing : {"mipi", "plain"})
            for (int32_t count : {1, 2, 3, 5, 7, 64, 1001}) {
                SCOPED_TRACE(std::to_string(bits) + " " + packing + " " + std::to_string(count));
                // The arguments are bits, packing, count and seed. Using count * bits as the seed
                // makes each combination's samples different but reproducible.
                ASSERT_TRUE(Run("/usr/bin/python3 pack.py " + std::to_string(bits) + " " + packing + " " +
                                std::to_string(count) + " " + std::to_string(count * bits)));
                const std::vector<uint8_t> samplesBytes = Load("samples.bin"), packed = Load("packed.bin");
                // Both packings take ceil(count * bits / 8) bytes. For 10-bit MIPI with count 5, a
                // group of four takes 4 + 1 bytes and the last single pixel 1 + 1, giving 7 =
                // ceil(50 / 8).
                ASSERT_EQ(packed.size(), size_t((count * bits + 7) / 8));
                std::vector<uint16_t> samples(static_cast<size_t>(count)), back(static_cast<size_t>(count));
                // samples.bin holds each sample as a little-endian 16-bit word.
                for (size_t i = 0; i < samples.size(); ++i)
                    samples[i] = ReadLE16(&samplesBytes[2 * i]);
                const uint8_t mode = std::string(packing) == "mipi" ? rpkMIPI : rpkPlain;
                // Unpacking must recover the script's samples, and packing them again must give
                // its exact bytes, padding bits included.
                PXUnpackSamples(packed.data(), back.data(), count, bits, mode, false);
                EXPECT_EQ(back, samples);
                std::vector<uint8_t> ours(packed.size());
                PXPackSamples(samples.data(), ours.data(), count, bits, mode, false);
                EXPECT_EQ(ours, packed);
            }
}

}  // namespace

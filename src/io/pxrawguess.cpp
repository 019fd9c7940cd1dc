#include "io/pxrawguess.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <numbers>
#include <set>
#include <tuple>

#include "io/pxioparams.h"
#include "io/pxrawbitmap.h"
#include "platform/pxstreams.h"

// How the finder decides. Every candidate layout (width, height, pixel format, header, row
// padding) whose bytes fill the file exactly, or leave a short tail, gets a cost; lower is likelier.
// - Candidates come from the file size (every way of splitting it into rows of a pixel format,
//   after no header, common header sizes, and the header that a detected row period implies)
//   and from the row periods found in the data.
// - The row period: neighbouring rows of a picture are alike, so the mean squared difference
//   between bytes a row apart drops sharply at the row length. One autocorrelation (by FFT) of a
//   block from the middle of the file gives that difference for every lag at once.
// - Each surviving candidate decodes a few dozen rows from the middle of the file: a right
//   layout gives small differences between neighbouring samples, horizontally and vertically,
//   against the picture's contrast; a wrong width breaks the vertical ones, a wrong sample size
//   the horizontal ones.
// - The sample size: in little-endian 16-bit data the high bytes vary smoothly and the low bytes
//   hardly at all; in 8-bit data bytes of both parities look alike.
// - The header: bytes unlike the rows after them. A layout whose first row is unlike the second
//   has started too early; one whose header ends in bytes that continue the rows, too late.
// - Priors: hints in the file name, common sensor and video sizes, plausible aspect ratios, no
//   header and no tail.

namespace {

constexpr int64_t kMinRowBytes = 8;
constexpr int32_t kMinSide = 4;
constexpr int32_t kMaxSide = 1 << 20;
constexpr size_t kEvaluated = 96;  // candidates that get the full decoding test

struct Block {
    int64_t offset = 0;
    std::vector<uint8_t> bytes;
    bool Holds(int64_t pos, int64_t len) const { return pos >= offset && pos + len <= offset + int64_t(bytes.size()); }
    const uint8_t* At(int64_t pos) const { return bytes.data() + (pos - offset); }
};

Block ReadBlock(TStream& s, int64_t offset, int64_t len)
{
    Block b;
    b.offset = offset;
    b.bytes.resize(size_t(len));
    int64_t got = s.ReadAt(b.bytes.data(), len, offset);
    b.bytes.resize(size_t(std::max<int64_t>(got, 0)));
    return b;
}

// ---------------------------------------------------------------------------------------------
// Mean squared difference of bytes k apart, for every k below maxLag, by FFT autocorrelation.
// In-place radix-2 transform of re/im (size a power of two). Plain arithmetic: the library's
// complex multiply checks for infinities on every product and is several times slower.
void FFT(std::vector<double>& re, std::vector<double>& im, bool inverse)
{
    const size_t n = re.size();
    for (size_t i = 1, j = 0; i < n; ++i) {
        size_t bit = n >> 1;
        for (; j & bit; bit >>= 1)
            j ^= bit;
        j ^= bit;
        if (i < j) {
            std::swap(re[i], re[j]);
            std::swap(im[i], im[j]);
        }
    }
    std::vector<double> cosTable(n / 2), sinTable(n / 2);
    for (size_t i = 0; i < n / 2; ++i) {
        const double ang = 2 * std::numbers::pi * double(i) / double(n) * (inverse ? 1 : -1);
        cosTable[i] = std::cos(ang);
        sinTable[i] = std::sin(ang);
    }
    for (size_t len = 2; len <= n; len <<= 1) {
        const size_t half = len / 2, step = n / len;
        for (size_t i = 0; i < n; i += len)
            for (size_t j = 0; j < half; ++j) {
                const double wr = cosTable[j * step], wi = sinTable[j * step];
                const size_t a = i + j, b = a + half;
                const double vr = re[b] * wr - im[b] * wi, vi = re[b] * wi + im[b] * wr;
                re[b] = re[a] - vr;
                im[b] = im[a] - vi;
                re[a] += vr;
                im[a] += vi;
            }
    }
}

std::vector<double> LagDifferences(const uint8_t* data, size_t n, size_t maxLag)
{
    std::vector<double> msd(maxLag + 1, 0.0);
    if (n < 4 || maxLag < 1)
        return msd;
    double mean = 0;
    for (size_t i = 0; i < n; ++i)
        mean += data[i];
    mean /= double(n);
    const size_t size = std::bit_ceil(2 * n);
    std::vector<double> re(size, 0.0), im(size, 0.0);
    for (size_t i = 0; i < n; ++i)
        re[i] = double(data[i]) - mean;
    FFT(re, im, false);
    for (size_t i = 0; i < size; ++i) {
        re[i] = re[i] * re[i] + im[i] * im[i];
        im[i] = 0;
    }
    FFT(re, im, true);
    // Sums of squares of the first and last n-k values, from prefix sums.
    std::vector<double> prefix(n + 1, 0.0);
    for (size_t i = 0; i < n; ++i) {
        const double d = double(data[i]) - mean;
        prefix[i + 1] = prefix[i] + d * d;
    }
    for (size_t k = 1; k <= maxLag && k < n; ++k) {
        const double r = re[k] / double(size);
        const double head = prefix[n - k], tail = prefix[n] - prefix[k];
        msd[k] = std::max(0.0, (head + tail - 2 * r) / double(n - k));
    }
    return msd;
}

// How much lower the difference at lag k is than around it: about 1 for an unremarkable lag,
// near 0 at a row period.
// Samples bytes `unit` apart, beginning at `phase`: for wider samples, their smooth high bytes
// show the row period where the noisy low bytes would hide it.
struct PeriodTable {
    int64_t unit = 1;
    std::vector<double> msd, prefix;

    void Build(const uint8_t* data, size_t n, int64_t unitBytes, int64_t phase)
    {
        unit = unitBytes;
        std::vector<uint8_t> picked;
        if (unit > 1) {
            for (size_t i = size_t(phase); i < n; i += size_t(unit))
                picked.push_back(data[i]);
            data = picked.data();
            n = picked.size();
        }
        msd = LagDifferences(data, n, n / 3);
        prefix.assign(msd.size() + 1, 0.0);
        for (size_t k = 0; k < msd.size(); ++k)
            prefix[k + 1] = prefix[k] + msd[k];
    }
    bool Covers(int64_t bytes) const { return bytes % unit == 0 && size_t(bytes / unit) + 2 < msd.size(); }
    double Strength(int64_t bytes) const
    {
        if (!Covers(bytes))
            return 1.0;
        const auto k = size_t(bytes / unit);
        if (k < 2)
            return 1.0;
        const size_t r = 6 + k / 16;
        const size_t lo = k > r ? k - r : 1, hi = std::min(msd.size() - 1, k + r);
        const size_t inLo = k > 3 ? k - 3 : 1, inHi = std::min(msd.size() - 1, k + 3);
        const double sum = (prefix[hi + 1] - prefix[lo]) - (prefix[inHi + 1] - prefix[inLo]);
        const double count = double(hi + 1 - lo) - double(inHi + 1 - inLo);
        const double around = count > 0 ? sum / count : 0;
        return around > 0 ? msd[k] / around : 1.0;
    }
};

// ---------------------------------------------------------------------------------------------
struct Format {
    TPXPixelFormat format;
    int32_t bytes;         // per pixel
    int32_t sampleBytes;   // per sample
    int32_t channels;
    double prior;
};
constexpr Format kFormats[] = {
    {px8g, 1, 1, 1, 0.0},   {px24RGB, 3, 1, 3, 0.05}, {px16g, 2, 2, 1, 0.1},
    {pxRGB48, 6, 2, 3, 0.25}, {px32f, 4, 4, 1, 0.3},
};

struct CommonSize {
    int32_t w, h;
};
constexpr CommonSize kCommonSizes[] = {
    {160, 120},   {176, 144},   {320, 240},   {352, 240},   {352, 288},   {640, 480},   {640, 512},
    {720, 480},   {720, 576},   {768, 576},   {800, 600},   {1024, 768},  {1280, 720},  {1280, 960},
    {1280, 1024}, {1360, 768},  {1366, 768},  {1440, 1080}, {1600, 1200}, {1920, 1080}, {1920, 1200},
    {2048, 1080}, {2048, 1536}, {2560, 1440}, {2560, 1600}, {2592, 1944}, {3264, 2448}, {3840, 2160},
    {4000, 3000}, {4096, 2160}, {4096, 3072}, {4608, 3456}, {5472, 3648}, {6000, 4000}, {7680, 4320},
    {128, 128},   {256, 256},   {512, 512},   {1024, 1024}, {2048, 2048}, {4096, 4096}, {8192, 8192},
};

bool IsCommonSize(int32_t w, int32_t h)
{
    for (const auto& c : kCommonSizes)
        if ((c.w == w && c.h == h) || (c.w == h && c.h == w))
            return true;
    return false;
}

struct Candidate {
    TPXRawGuess g;
    const Format* f = nullptr;
    double prior = 0;
    double period = 0.7;   // strength of the row period (1: none)
    std::string priorWhy;
};

// Samples of the data: the whole file when small, else its start, middle and end.
struct Sample {
    int64_t size = 0;
    Block head, mid, tail;
    const Block* BlockFor(int64_t pos, int64_t len) const
    {
        for (const Block* b : {&mid, &head, &tail})
            if (b->Holds(pos, len))
                return b;
        return nullptr;
    }
};

// Roughness of bytes m apart in each phase of the offset modulo 4: the mean difference against
// the mean difference of unrelated bytes (about 1 for noise, small for smooth data).
struct PhaseRoughness {
    std::array<double, 4> lag2{}, lag4{}, lag6{};
    std::array<bool, 4> flat2{}, flat4{}, flat6{};

    void Measure(const Block& b)
    {
        const size_t n = b.bytes.size();
        if (n < 64)
            return;
        const uint8_t* p = b.bytes.data();
        const size_t half = n / 2;
        for (int m : {2, 4, 6}) {
            std::array<double, 4> near{}, far{}, count{};
            for (size_t i = size_t(m); i < n; ++i) {
                const size_t ph = size_t((b.offset + int64_t(i)) & 3);
                near[ph] += std::abs(int(p[i]) - int(p[i - size_t(m)]));
                far[ph] += std::abs(int(p[i]) - int(p[(i + half) % n]));
                count[ph] += 1;
            }
            for (size_t ph = 0; ph < 4; ++ph) {
                const bool flat = far[ph] == 0;
                const double r = flat ? 0.0 : near[ph] / far[ph];
                (m == 2 ? lag2 : m == 4 ? lag4 : lag6)[ph] = r;
                (m == 2 ? flat2 : m == 4 ? flat4 : flat6)[ph] = flat;
            }
        }
    }
    // Evidence that samples of `bytes` bytes start at offsets ≡ start (mod bytes): the low byte
    // rough, the high byte smooth. About 0 for data of single bytes.
    double SampleEvidence(int32_t bytes, int64_t start) const
    {
        if (bytes == 2) {
            // Lag 2 compares a sample with the one before; lag 6 with the same channel of the
            // pixel before when three samples make a pixel.
            const auto lo = size_t(start & 1), hi = lo ^ 1;
            double e = -1;
            for (const auto* lag : {&lag2, &lag6}) {
                const auto* flat = lag == &lag2 ? &flat2 : &flat6;
                if ((*flat)[hi] && (*flat)[hi + 2] && !((*flat)[lo] && (*flat)[lo + 2]))
                    return 1.0;
                e = std::max(e, ((*lag)[lo] + (*lag)[lo + 2]) / 2 - ((*lag)[hi] + (*lag)[hi + 2]) / 2);
            }
            return e;
        }
        if (bytes == 4) {
            const auto lo = size_t(start & 3), hi = size_t((start + 3) & 3);
            if (flat4[hi] && !flat4[lo])
                return 1.0;
            return lag4[lo] - lag4[hi];
        }
        return 0.0;
    }
};

double SampleValue(const uint8_t* p, const Format& f, int32_t channel, bool& bad)
{
    switch (f.format) {
    case px8g: return p[0] / 255.0;
    case px24RGB: return p[channel] / 255.0;
    case px16g: return (p[0] | (p[1] << 8)) / 65535.0;
    case pxRGB48: return (p[2 * channel] | (p[2 * channel + 1] << 8)) / 65535.0;
    case px32f: {
        float v;
        std::memcpy(&v, p, 4);
        if (!std::isfinite(v) || std::fabs(v) > 1e6f || (v != 0 && std::fabs(v) < 1e-30f)) {
            bad = true;
            return 0;
        }
        return v;
    }
    default: return 0;
    }
}

struct Roughness {
    bool ok = false;
    double rough = 1, vertical = 1, badFraction = 0;
};

// Decodes up to 32 rows of the candidate from the middle sample and measures how alike
// neighbouring samples are.
Roughness Measure(const Sample& s, const Candidate& c)
{
    Roughness out;
    const TPXRawGuess& g = c.g;
    const Format& f = *c.f;
    const int64_t L = g.RowBytes;
    const int32_t px = std::min<int32_t>(g.Width, 384);
    const int32_t x0 = (g.Width - px) / 2;
    const int64_t rowLen = int64_t(px) * f.bytes;
    // Rows of the middle block (the head block for small images).
    std::vector<const uint8_t*> rows;
    for (const Block* b : {&s.mid, &s.head}) {
        rows.clear();
        const int64_t first = std::max<int64_t>(0, (b->offset - g.HeaderSize + L - 1) / L);
        for (int64_t r = first; r < g.Height && rows.size() < 32; ++r) {
            const int64_t pos = g.HeaderSize + r * L + int64_t(x0) * f.bytes;
            if (!b->Holds(pos, rowLen))
                break;
            rows.push_back(b->At(pos));
        }
        if (rows.size() >= 2)
            break;
    }
    if (rows.size() < 2)
        return out;
    const size_t R = rows.size();
    const int32_t C = f.channels;
    std::vector<double> v(R * size_t(px) * size_t(C));
    size_t bad = 0;
    for (size_t y = 0; y < R; ++y)
        for (int32_t x = 0; x < px; ++x)
            for (int32_t ch = 0; ch < C; ++ch) {
                bool b = false;
                v[(y * size_t(px) + size_t(x)) * size_t(C) + size_t(ch)] = SampleValue(rows[y] + x * f.bytes, f, ch, b);
                bad += b;
            }
    auto at = [&](size_t y, size_t x, int32_t ch) { return v[(y * size_t(px) + x) * size_t(C) + size_t(ch)]; };
    double dh = 0, dv = 0, far = 0;
    double nh = 0, nv = 0, nf = 0;
    for (size_t y = 0; y < R; ++y)
        for (size_t x = 0; x < size_t(px); ++x)
            for (int32_t ch = 0; ch < C; ++ch) {
                const double a = at(y, x, ch);
                if (x + 1 < size_t(px)) {
                    dh += std::fabs(at(y, x + 1, ch) - a);
                    nh += 1;
                }
                if (y + 1 < R) {
                    dv += std::fabs(at(y + 1, x, ch) - a);
                    nv += 1;
                }
            }
    // The contrast of the data: unrelated pixels of the whole sample, so that it does not depend
    // on which rows this layout happens to show (a page of text is mostly blank lines).
    {
        const Block& b = s.mid;
        const int64_t first = ((b.offset - g.HeaderSize) % f.bytes + f.bytes) % f.bytes;
        const int64_t pixels = (int64_t(b.bytes.size()) - f.bytes - first) / f.bytes;
        uint32_t state = 2463534242u;
        bool ignored = false;
        for (int i = 0; pixels > 1 && i < 4096; ++i) {
            state = state * 1664525u + 1013904223u;
            const int64_t pa = first + int64_t(state >> 8) % pixels * f.bytes;
            state = state * 1664525u + 1013904223u;
            const int64_t pb = first + int64_t(state >> 8) % pixels * f.bytes;
            for (int32_t ch = 0; ch < C; ++ch) {
                const double va = SampleValue(b.bytes.data() + pa, f, ch, ignored);
                const double vb = SampleValue(b.bytes.data() + pb, f, ch, ignored);
                far += std::fabs(va - vb);
                nf += 1;
            }
        }
    }
    dh = nh > 0 ? dh / nh : 0;
    dv = nv > 0 ? dv / nv : 0;
    far = nf > 0 ? far / nf : 0;
    out.ok = true;
    out.badFraction = double(bad) / double(v.size());
    if (far <= 0) {
        out.rough = dh + dv > 0 ? 1 : 0;
        out.vertical = dv > 0 ? 1 : 0;
    } else {
        out.rough = std::min(2.0, (dh + dv) / (2 * far));
        out.vertical = std::min(2.0, dv / far);
    }
    return out;
}

// Mean difference between the bytes of two ranges against the data's own spread of bytes.
double ByteDifference(const uint8_t* a, const uint8_t* b, int64_t n)
{
    double d = 0;
    for (int64_t i = 0; i < n; ++i)
        d += std::abs(int(a[i]) - int(b[i]));
    return n > 0 ? d / double(n) : 0;
}

// Whether the bytes of `a` are unlike those of the reference rows b and c (same columns): much
// further from b than b is from c, or of another level or texture altogether.
bool Unlike(const uint8_t* a, const uint8_t* b, const uint8_t* c, int64_t n, int32_t stride)
{
    // Only the high byte of each sample: low bytes of wide samples are too noisy to tell.
    std::vector<uint8_t> pa, pb, pc;
    for (int64_t i = stride - 1; i < n; i += stride) {
        pa.push_back(a[i]);
        pb.push_back(b[i]);
        pc.push_back(c[i]);
    }
    n = int64_t(pa.size());
    if (n < 4)
        return false;
    a = pa.data();
    b = pb.data();
    c = pc.data();
    const double ab = ByteDifference(a, b, n), bc = ByteDifference(b, c, n);
    if (ab > 2.5 * bc + 6)
        return true;
    auto stats = [n](const uint8_t* p, double& mean, double& spread, double& rough) {
        mean = 0;
        for (int64_t i = 0; i < n; ++i)
            mean += p[i];
        mean /= double(n);
        spread = 0;
        rough = 0;
        for (int64_t i = 0; i < n; ++i) {
            spread += std::fabs(p[i] - mean);
            if (i)
                rough += std::abs(int(p[i]) - int(p[i - 1]));
        }
        spread /= double(n);
        rough /= double(std::max<int64_t>(1, n - 1));
    };
    double ma, sa, ra, mb, sb, rb, mc, sc, rc;
    stats(a, ma, sa, ra);
    stats(b, mb, sb, rb);
    stats(c, mc, sc, rc);
    const double level = std::fabs(ma - (mb + mc) / 2) / ((sb + sc) / 2 + 4);
    const double texture = std::fabs(ra - (rb + rc) / 2) / ((rb + rc) / 2 + 4);
    return level + texture > 1.0;
}

// Header evidence: the start of the first row should be like the rows after it; the bytes just
// before the data should not be (else the header swallowed rows).
double HeaderCost(const Sample& s, const Candidate& c, std::string& why)
{
    const TPXRawGuess& g = c.g;
    const int64_t L = g.RowBytes;
    const int32_t stride = c.f->sampleBytes;
    const int64_t n = std::min<int64_t>(L, 48 * stride);
    double cost = 0;
    if (g.Height >= 3 && s.head.Holds(g.HeaderSize, 2 * L + n)) {
        const uint8_t* r0 = s.head.At(g.HeaderSize);
        // A blank first row in front of rows that are not: a border of the picture, or the
        // padding of a header; weak evidence either way.
        const int64_t m = std::min<int64_t>(L, 4096);
        const bool blank = std::all_of(r0, r0 + m, [&](uint8_t v) { return v == r0[0]; });
        const uint8_t* r2 = r0 + 2 * L;
        if (blank) {
            if (!std::all_of(r2, r2 + m, [&](uint8_t v) { return v == r2[0]; })) {
                cost += 0.4;
                why += "; the first row is blank";
            }
        } else if (Unlike(r0, r0 + L, r0 + 2 * L, n, stride)) {
            cost += 1.2;
            why += "; the first row is unlike the next";
        }
    }
    if (g.HeaderSize > 0 && g.Height >= 3) {
        const int64_t k = std::min<int64_t>(n, g.HeaderSize / stride * stride);
        if (k > 0 && s.head.Holds(g.HeaderSize - k, 2 * L + k)) {
            const uint8_t* before = s.head.At(g.HeaderSize - k);
            if (!Unlike(before, before + L, before + 2 * L, k, stride)) {
                cost += 0.8;
                why += "; the header ends like a row of data";
            } else {
                cost -= 0.2;
                why += "; a header of " + std::to_string(g.HeaderSize) + " bytes unlike the data";
            }
        }
    }
    return cost;
}

// Evidence (0..1) that pixels hold three samples of sampleBytes bytes, the first at offsets
// congruent to start: samples a pixel apart alike rather than neighbouring bytes (colour), or
// neighbouring samples equal inside a pixel and different across pixels (gray held as RGB). Only
// the high byte of each sample counts.
double ChannelEvidence(const Block& b, int32_t sampleBytes, int64_t start)
{
    const auto n = int64_t(b.bytes.size());
    const int64_t s = sampleBytes, pixel = 3 * s;
    if (n < 16 * pixel)
        return 0;
    const uint8_t* p = b.bytes.data();
    double nearSum = 0, pixelSum = 0, count = 0;
    std::array<double, 3> phase{}, phaseCount{};
    const int64_t end = std::min<int64_t>(n, pixel + (int64_t(1) << 18));
    int64_t rel = ((b.offset + pixel - start) % pixel + pixel) % pixel;
    for (int64_t i = pixel; i < end; ++i, rel = rel + 1 == pixel ? 0 : rel + 1) {
        if (rel % s != s - 1)
            continue;
        const double d = std::abs(int(p[i]) - int(p[i - s]));
        nearSum += d;
        pixelSum += std::abs(int(p[i]) - int(p[i - pixel]));
        count += 1;
        phase[size_t(rel / s)] += d;
        phaseCount[size_t(rel / s)] += 1;
    }
    if (count == 0 || nearSum == 0)
        return 0;
    const double colour = std::clamp(2.0 * (nearSum - pixelSum) / nearSum, 0.0, 1.0);
    double lo = std::numeric_limits<double>::max(), hi = 0;
    for (size_t j = 0; j < 3; ++j) {
        const double m = phaseCount[j] > 0 ? phase[j] / phaseCount[j] : 0;
        lo = std::min(lo, m);
        hi = std::max(hi, m);
    }
    // Only differences that matter against the picture's contrast count (a smooth gradient's rare
    // carries do not).
    double far = 0, farCount = 0;
    for (int64_t i = s - 1; i + end / 2 < end; i += s) {
        far += std::abs(int(p[i]) - int(p[i + end / 2]));
        farCount += 1;
    }
    far = farCount > 0 ? far / farCount : 0;
    const double gray = hi > 0.05 * far && hi > 0 ? std::clamp(((hi - lo) / hi - 0.3) / 0.4, 0.0, 1.0) : 0.0;
    return std::max(colour, gray);
}

// Padding evidence: bytes after the pixels of every row should be the same in every row; a
// packed layout whose rows all end in the same bytes may be missing its padding.
double PaddingCost(const Sample& s, const TPXRawGuess& g, int32_t pixelBytes, std::string& why)
{
    const int64_t used = int64_t(g.Width) * pixelBytes;
    const int64_t pad = g.RowBytes - used;
    const int64_t tailBytes = pad > 0 ? pad : std::min<int64_t>(3, g.RowBytes);
    int rows = 0;
    bool same = true, dataVaries = false;
    const uint8_t* firstTail = nullptr;
    const uint8_t* firstData = nullptr;
    for (const Block* b : {&s.mid, &s.head}) {
        const int64_t first = std::max<int64_t>(0, (b->offset - g.HeaderSize + g.RowBytes - 1) / g.RowBytes);
        for (int64_t r = first; r < g.Height && rows < 32; ++r) {
            const int64_t pos = g.HeaderSize + r * g.RowBytes;
            if (!b->Holds(pos, g.RowBytes))
                break;
            const uint8_t* row = b->At(pos);
            const uint8_t* tail = row + g.RowBytes - tailBytes;
            if (!firstTail) {
                firstTail = tail;
                firstData = row;
            } else {
                same = same && std::memcmp(tail, firstTail, size_t(tailBytes)) == 0;
                dataVaries = dataVaries || std::memcmp(row, firstData, size_t(std::min<int64_t>(used, 64))) != 0;
            }
            ++rows;
        }
        if (rows >= 4)
            break;
    }
    if (rows < 4)
        return 0;
    bool zero = firstTail != nullptr;
    for (int64_t i = 0; zero && i < tailBytes; ++i)
        zero = firstTail[i] == 0;
    if (pad > 0) {
        if (same && zero) {
            why += "; the padding is zero in every row";
            return -0.3;
        }
        return same ? 0.2 : 1.0;
    }
    if (same && zero && dataVaries && g.RowBytes > 8) {
        why += "; every row ends in the same bytes";
        return 0.4;
    }
    return 0;
}

std::vector<int64_t> Divisors(int64_t n)
{
    std::vector<int64_t> small, large;
    for (int64_t d = 1; d * d <= n; ++d)
        if (n % d == 0) {
            small.push_back(d);
            if (d != n / d)
                large.push_back(n / d);
        }
    small.insert(small.end(), large.rbegin(), large.rend());
    return small;
}

double Clamp01(double x) { return std::clamp(x, 0.0, 1.0); }

}  // namespace

// ---------------------------------------------------------------------------------------------
TPXRawNameHints PXRawNameHints(const std::string& fileName)
{
    TPXRawNameHints hints;
    std::string name = fileName;
    const size_t slash = name.find_last_of("/\\");
    if (slash != std::string::npos)
        name = name.substr(slash + 1);
    std::string low = name;
    for (auto& ch : low)
        if (ch >= 'A' && ch <= 'Z')
            ch = char(ch - 'A' + 'a');
    // Numbers with where they stand.
    struct Num {
        size_t begin, end;
        int64_t value;
    };
    std::vector<Num> nums;
    for (size_t i = 0; i < low.size();) {
        if (low[i] >= '0' && low[i] <= '9') {
            size_t j = i;
            int64_t v = 0;
            while (j < low.size() && low[j] >= '0' && low[j] <= '9') {
                if (v < int64_t(1) << 40)
                    v = v * 10 + (low[j] - '0');
                ++j;
            }
            nums.push_back({i, j, v});
            i = j;
        } else {
            ++i;
        }
    }
    // "640x480" first, then numbers merely side by side ("_640_480_").
    for (int pass = 0; pass < 2; ++pass)
        for (size_t k = 0; k + 1 < nums.size(); ++k) {
            const Num& a = nums[k];
            const Num& b = nums[k + 1];
            const std::string sep = low.substr(a.end, b.begin - a.end);
            const bool times = sep == "x" || sep == "*" || sep == "\xc3\x97";  // the multiplication sign in UTF-8
            const bool pair = pass == 0 ? times : (sep == "_" || sep == "-" || sep == " " || sep == ".");
            if (pair && a.value >= kMinSide && b.value >= kMinSide && a.value <= kMaxSide && b.value <= kMaxSide)
                hints.Sizes.emplace_back(int32_t(a.value), int32_t(b.value));
        }
    auto has = [&](const char* word) { return low.find(word) != std::string::npos; };
    bool rgb = has("rgb") || has("bgr");
    bool deep = has("16bit") || has("16-bit") || has("16b") || has("12bit") || has("12-bit") || has("10bit") ||
                has("10-bit") || has("14bit") || has("48");
    if (has("float") || has("f32") || has("32f"))
        hints.Formats.push_back(px32f);
    if (rgb)
        hints.Formats.push_back(deep ? pxRGB48 : px24RGB);
    else if (deep)
        hints.Formats.push_back(px16g);
    if (!rgb && (has("gray") || has("grey") || has("mono") || has("y8") || has("8bit") || has("8-bit") || has("luma")))
        hints.Formats.push_back(px8g);
    return hints;
}

void TPXRawGuess::ApplyTo(TIOParams& params) const
{
    params.RawHeaderSize = HeaderSize;
    params.RawRowAlign = RowAlign;
    params.RawPlanes = rplInterleaved;
    params.RawDataFormat = rdfBinary;
}

std::vector<TPXRawGuess> PXGuessRawLayouts(TStream& stream, const std::string& fileName,
                                           const TPXRawGuessOptions& options)
{
    Sample s;
    s.size = stream.Size();
    if (s.size <= 0)
        return {};
    const int64_t sb = std::max<int64_t>(options.SampleBytes, 4096);
    if (s.size <= 3 * sb) {
        s.head = ReadBlock(stream, 0, s.size);
        s.mid = s.head;
    } else {
        s.head = ReadBlock(stream, 0, sb);
        s.mid = ReadBlock(stream, s.size / 2 - sb / 2, sb);
        s.tail = ReadBlock(stream, s.size - sb / 4, sb / 4);
    }

    PhaseRoughness phases;
    phases.Measure(s.mid);
    // Row periods from the middle block, over single bytes, and over the high bytes of wider
    // samples when the data has them.
    std::vector<PeriodTable> tables(1);
    {
        const size_t n = std::min<size_t>(s.mid.bytes.size(), size_t(1) << 18);
        const uint8_t* data = s.mid.bytes.data() + (s.mid.bytes.size() - n) / 2;
        const int64_t base = s.mid.offset + int64_t((s.mid.bytes.size() - n) / 2);
        tables[0].Build(data, n, 1, 0);
        for (int64_t unit : {2, 4}) {
            double best = 0.25;
            int64_t bestPhase = -1;
            for (int64_t start = 0; start < unit; ++start) {
                const double e = phases.SampleEvidence(int32_t(unit), start);
                if (e > best) {
                    best = e;
                    bestPhase = start;
                }
            }
            if (bestPhase >= 0) {
                PeriodTable t;
                // The high byte of samples that start at bestPhase.
                const int64_t phase = ((bestPhase + unit - 1 - base) % unit + unit) % unit;
                t.Build(data, n, unit, phase);
                tables.push_back(std::move(t));
            }
        }
    }
    auto periodStrength = [&](int64_t bytes) {
        double st = 1.0;
        for (const PeriodTable& t : tables)
            st = std::min(st, t.Strength(bytes));
        return st;
    };
    auto covered = [&](int64_t bytes) {
        for (const PeriodTable& t : tables)
            if (t.Covers(bytes))
                return true;
        return false;
    };
    // The strongest row periods: local minima well below their surroundings.
    std::vector<std::pair<double, int64_t>> strongest;
    for (const PeriodTable& t : tables) {
        std::vector<std::pair<double, int64_t>> found;
        for (size_t k = size_t(std::max<int64_t>(kMinRowBytes / t.unit, 4)); k + 3 < t.msd.size(); ++k) {
            bool minimum = true;
            for (size_t j = k - 3; j <= k + 3 && minimum; ++j)
                minimum = j == k || t.msd[j] >= t.msd[k];
            if (!minimum)
                continue;
            const double st = t.Strength(int64_t(k) * t.unit);
            if (st < 0.8)
                found.emplace_back(st, int64_t(k) * t.unit);
        }
        std::sort(found.begin(), found.end());
        if (found.size() > 8)
            found.resize(8);
        strongest.insert(strongest.end(), found.begin(), found.end());
    }
    std::sort(strongest.begin(), strongest.end());
    const PeriodTable& periods = tables[0];

    // Header sizes to try: none, the common ones, and those a row period implies.
    std::set<int64_t> headers = {0};
    for (int64_t h : {32, 64, 128, 256, 512, 1024, 2048, 4096, 8192, 16384, 32768, 65536})
        if (h < s.size / 2)
            headers.insert(h);
    for (const auto& [st, L] : strongest)
        for (int64_t k = 0; k < 3; ++k) {
            const int64_t h = s.size % L + k * L;
            if (h < s.size / 2)
                headers.insert(h);
        }

    // How much the data looks like a picture at all (0 for noise): neighbouring bytes alike.
    const double structure = [&] {
        const size_t m = periods.msd.size();
        if (m < 64)
            return 0.0;
        double far = 0;
        for (size_t k = m / 2; k < m; ++k)
            far += periods.msd[k];
        far /= double(m - m / 2);
        double nearest = far;
        for (size_t k = 1; k <= 8; ++k)
            nearest = std::min(nearest, periods.msd[k]);
        if (!strongest.empty() && size_t(strongest.front().second) < m)
            nearest = std::min(nearest, periods.msd[size_t(strongest.front().second)]);
        return far > 0 ? std::clamp((0.9 - nearest / far) / 0.4, 0.0, 1.0) : 0.0;
    }();
    std::map<std::pair<int32_t, int64_t>, double> channelCache;
    auto channelEvidence = [&](int32_t sampleBytes, int64_t start) {
        const int64_t key = start % (3 * sampleBytes);
        const auto it = channelCache.find({sampleBytes, key});
        if (it != channelCache.end())
            return it->second;
        const double e = ChannelEvidence(s.mid, sampleBytes, key);
        channelCache[{sampleBytes, key}] = e;
        return e;
    };
    const TPXRawNameHints hints = PXRawNameHints(fileName);
    std::vector<Candidate> all;
    std::set<std::tuple<int32_t, int32_t, int, int64_t, int64_t>> seen;
    auto add = [&](const Format& f, int32_t w, int32_t h, int32_t align, int64_t header, int64_t rowBytes) {
        if (w < kMinSide || h < kMinSide || w > kMaxSide || h > kMaxSide || header > INT32_MAX)
            return;
        const int64_t trailing = s.size - header - int64_t(h) * rowBytes;
        if (trailing < 0)
            return;
        if (!seen.insert({w, h, int(f.format), header, rowBytes}).second)
            return;
        Candidate c;
        c.f = &f;
        c.g.Width = w;
        c.g.Height = h;
        c.g.PixelFormat = f.format;
        c.g.HeaderSize = int32_t(header);
        c.g.RowAlign = align;
        c.g.RowBytes = rowBytes;
        c.g.Trailing = trailing;
        all.push_back(std::move(c));
    };
    // Widths that give this row length, packed or padded to 16 or 32 bits.
    auto addRow = [&](const Format& f, int64_t L, int64_t header) {
        const int64_t rows = (s.size - header) / L;
        if (rows < kMinSide || rows > kMaxSide)
            return;
        if (L % f.bytes == 0)
            add(f, int32_t(std::min<int64_t>(L / f.bytes, kMaxSide + 1)), int32_t(rows), 8, header, L);
        for (int64_t w = (L - 1) / f.bytes; w > 0 && w * f.bytes > L - 4; --w)
            for (int32_t align : {16, 32})
                if (PXRawRowLength(w, f.bytes * 8, align) == L && PXRawRowLength(w, f.bytes * 8, 8) != L) {
                    add(f, int32_t(w), int32_t(rows), align, header, L);
                    break;
                }
    };
    for (int64_t header : headers) {
        const int64_t data = s.size - header;
        if (data < kMinRowBytes * kMinSide)
            continue;
        for (int64_t L : Divisors(data))
            if (L >= kMinRowBytes && data / L >= kMinSide)
                for (const Format& f : kFormats)
                    addRow(f, L, header);
    }
    // A row period that does not divide the file: the rest is a header or a tail.
    for (const auto& [st, L] : strongest)
        for (const Format& f : kFormats)
            addRow(f, L, 0);
    for (const auto& [w, h] : hints.Sizes)
        for (const Format& f : kFormats)
            for (int32_t align : {8, 32}) {
                const int64_t L = PXRawRowLength(w, f.bytes * 8, align);
                const int64_t data = L * h;
                if (L > 0 && data <= s.size && s.size - data < int64_t(1) << 20) {
                    add(f, w, h, align, s.size - data, L);
                    add(f, w, h, align, 0, L);
                }
            }
    if (all.empty())
        return {};

    // Priors and the cheap period score.
    for (Candidate& c : all) {
        TPXRawGuess& g = c.g;
        std::string why;
        double p = c.f->prior;
        const double aspect = std::fabs(std::log(double(g.Width) / double(g.Height)));
        p += 0.1 * aspect + 0.5 * std::max(0.0, aspect - std::log(4.0));
        if (g.HeaderSize > 0)
            p += 0.3 + 0.03 * std::log2(1.0 + double(g.HeaderSize) / 512.0) + 2.0 * double(g.HeaderSize) / double(s.size);
        if (g.Trailing > 0) {
            p += 0.8 + 3.0 * double(g.Trailing) / double(s.size);
            why += "; " + std::to_string(g.Trailing) + " bytes left at the end";
        }
        if (IsCommonSize(g.Width, g.Height)) {
            p -= 0.5;
            why += "; a common image size";
        }
        for (const auto& [w, h] : hints.Sizes)
            if (w == g.Width && h == g.Height) {
                p -= 2.0;
                why += "; the file name says " + std::to_string(w) + "x" + std::to_string(h);
                break;
            }
        for (TPXPixelFormat hf : hints.Formats)
            if (hf == g.PixelFormat) {
                p -= 0.6;
                why += "; the file name names the pixel format";
                break;
            }
        // Colour: three samples to a pixel.
        const double colour = channelEvidence(c.f->sampleBytes, g.HeaderSize);
        if (c.f->channels == 3) {
            p += 1.2 * structure * (1.0 - colour);
            if (colour > 0.5)
                why += "; bytes repeat every pixel of three samples";
        } else if (c.f->sampleBytes <= 2) {
            p += 1.2 * structure * colour;
        }
        // Sample size: the low byte rough, the high byte smooth.
        const double e = phases.SampleEvidence(c.f->sampleBytes == 1 ? 2 : c.f->sampleBytes, g.HeaderSize);
        if (c.f->sampleBytes == 1) {
            p += 1.5 * structure * std::max(0.0, e - 0.25);
        } else {
            p += 1.5 * structure * std::max(0.0, 0.25 - e);
            if (e > 0.25)
                why += "; high bytes smooth, low bytes not: " + std::to_string(c.f->sampleBytes * 8) + "-bit samples";
        }
        if (covered(g.RowBytes))
            c.period = std::min(1.2, periodStrength(g.RowBytes));
        c.prior = p;
        c.priorWhy = why;
        g.Cost = p + 3.0 * c.period;
    }
    std::sort(all.begin(), all.end(), [](const Candidate& a, const Candidate& b) { return a.g.Cost < b.g.Cost; });
    if (all.size() > kEvaluated)
        all.resize(kEvaluated);

    // The decoding test.
    for (Candidate& c : all) {
        TPXRawGuess& g = c.g;
        std::string why;
        const Roughness r = Measure(s, c);
        double cost = c.prior;
        if (r.ok) {
            cost += 3.0 * r.rough + 4.0 * r.badFraction + 1.5 * c.period;
            char text[96];
            std::snprintf(text, sizeof text, "neighbouring samples %.0f %% alike", 100.0 * Clamp01(1.0 - r.rough));
            why = text;
        } else {
            cost += 3.0 * c.period;
        }
        if (c.period < 0.5)
            why += "; rows alike every " + std::to_string(g.RowBytes) + " bytes";
        if (g.RowAlign > 8)
            why += "; rows padded to " + std::to_string(g.RowAlign) + " bits";
        cost += HeaderCost(s, c, why);
        cost += PaddingCost(s, g, c.f->bytes, why);
        g.Cost = cost;
        g.Reasons = why + c.priorWhy;
        if (g.Reasons.rfind("; ", 0) == 0)
            g.Reasons.erase(0, 2);
    }
    std::sort(all.begin(), all.end(), [](const Candidate& a, const Candidate& b) {
        if (a.g.Cost != b.g.Cost)
            return a.g.Cost < b.g.Cost;
        return a.g.Width < b.g.Width;
    });
    double total = 0;
    const double best = all.front().g.Cost;
    for (Candidate& c : all) {
        c.g.Confidence = std::exp(-(c.g.Cost - best) / 0.25);
        total += c.g.Confidence;
    }
    std::vector<TPXRawGuess> out;
    for (size_t i = 0; i < all.size() && out.size() < options.MaxCandidates; ++i) {
        all[i].g.Confidence /= total;
        out.push_back(all[i].g);
    }
    return out;
}

/*
 * Builds a palette of at most 256 colours for a bitmap and maps colours to its indices. The
 * constructor picks a path: an 8-bit source's own palette, an even gray ramp for gray images, the
 * exact list of colours when there are no more than requested, or else a NeuQuant network or
 * variance-driven box splitting. Each path leaves behind the state MapColor needs: the exact hash,
 * the gray flag, the NeuQuant index with its colour cache, the box cell table or the copied
 * palette. MapColor tests that state in its own fixed order. The source is read with iaRead
 * access, and the caller's access mode is restored afterwards.
 */
#include "bitmap/pxquantizer.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "bitmap/pxbitmap.h"
#include "common/kvpxutils.h"
#include "common/pxsettings.h"
#include "platform/pxsystem.h"

// The distance loop of the NeuQuant winner search is vectorised, with an AVX2 clone chosen at
// load time on x86-64.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__)
#define PX_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define PX_VECTOR_CLONES
#endif

namespace {
// Distances of a sample to every neuron, plain and biased, and the frequency and bias decay;
// returns the smallest plain and biased distances.
PX_VECTOR_CLONES void NeuronDistances(int32_t n, const int32_t* __restrict nb, const int32_t* __restrict ng,
                                      const int32_t* __restrict nr, int32_t* __restrict fr, int32_t* __restrict bi,
                                      int32_t* __restrict dist, int32_t* __restrict biasDist, int32_t b, int32_t g,
                                      int32_t r, int32_t& minDist, int32_t& minBiasDist)
{
    // bi is compared with distances after a shift of 12. Each frequency loses 1/1024 of itself and
    // the bias gains that amount times 1024; frequency 4096 loses 4 while the bias gains 4096.
    // Frequencies below 1024 do not decay.
    int32_t md = INT32_MAX, mb = INT32_MAX;
    for (int32_t i = 0; i < n; ++i) {
        const int32_t d = std::abs(nb[i] - b) + std::abs(ng[i] - g) + std::abs(nr[i] - r);
        const int32_t bd = d - (bi[i] >> 12);
        dist[i] = d;
        biasDist[i] = bd;
        md = std::min(md, d);
        mb = std::min(mb, bd);
        const int32_t betafreq = fr[i] >> 10;
        fr[i] -= betafreq;
        bi[i] += betafreq << 10;
    }
    minDist = md;
    minBiasDist = mb;
}

// Manhattan distances of a colour to every neuron of the sorted network (16-bit channel arrays),
// and the smallest of them. Everything stays within 16 bits (channels 0..255), so that each vector
// holds as many neurons as it can.
inline int16_t Abs16(int16_t v) { return v < 0 ? int16_t(-v) : v; }

PX_VECTOR_CLONES int32_t ColourDistances(int32_t n, const int16_t* __restrict nb, const int16_t* __restrict ng,
                                         const int16_t* __restrict nr, int16_t b, int16_t g, int16_t r,
                                         int16_t* __restrict dist)
{
    // Starts above the largest possible distance, 3 × 255 = 765.
    int16_t best = INT16_MAX;
    for (int32_t i = 0; i < n; ++i) {
        const auto d = int16_t(Abs16(int16_t(nb[i] - b)) + Abs16(int16_t(ng[i] - g)) + Abs16(int16_t(nr[i] - r)));
        dist[i] = d;
        best = std::min(best, d);
    }
    return best;
}

// Key packs a colour into 24 bits, and callers add 1 so that a key is never zero and zero can mark
// an empty slot. HashKey multiplies and drops the low 8 bits, and callers mask the result to their
// table size. Cell takes the top 5 bits of each channel, red highest, giving 0..32767, the same
// layout as BoxSplit's histogram.
inline uint32_t Key(TRGB c) { return uint32_t(c.b) | (uint32_t(c.g) << 8) | (uint32_t(c.r) << 16); }
inline uint32_t HashKey(uint32_t k) { return (k * 2654435761u) >> 8; }
inline int32_t Cell(TRGB c) { return ((c.r >> 3) << 10) + ((c.g >> 3) << 5) + (c.b >> 3); }

// One value per 24-bit colour, 0 until set. The colours lie in cubes of 4 x 4 x 4 (128 bytes), so
// that the near colours of neighbouring pixels share cache lines; the block comes zeroed from the
// system allocator, in huge pages where the system has them (far fewer misses of the page tables).
struct ColourTable {
    // 2^24 slots of 16 bits, which is 32 MiB.
    static constexpr size_t kBytes = (size_t(1) << 24) * sizeof(uint16_t);
    uint16_t* slots = nullptr;

    ColourTable() = default;
    ColourTable(const ColourTable&) = delete;
    ColourTable& operator=(const ColourTable&) = delete;
    ~ColourTable() { PXSystemFree(slots, kBytes); }

    bool Allocate()
    {
        if (!slots)
            slots = static_cast<uint16_t*>(PXSystemAlloc(kBytes));
        return slots != nullptr;
    }
    // The top 6 bits of each channel pick one of 2^18 cubes of 64 slots, and the low 2 bits pick
    // the slot within it. Example: r 5, g 9, b 2 gives cube (1 << 12) | (2 << 6) = 4224 and slot
    // 4224 × 64 + 16 + 4 + 2 = 270358.
    static uint32_t Slot(TRGB c)
    {
        const uint32_t cube = (uint32_t(c.r >> 2) << 12) | (uint32_t(c.g >> 2) << 6) | uint32_t(c.b >> 2);
        return (cube << 6) | (uint32_t(c.r & 3) << 4) | (uint32_t(c.g & 3) << 2) | uint32_t(c.b & 3);
    }
};
}  // namespace

// A null bitmap counts as gray, and so does any format other than 8-bit paletted and 24, 32 and
// 48-bit RGB. A pixel passes when red is within tolerance of blue and blue is within tolerance of
// green, so red and green may differ by twice the tolerance: with tolerance 1, r 10, b 11, g 12
// passes.
bool IsGray(TPXBitmap* bitmap, int32_t tolerance)
{
    if (!bitmap)
        return true;
    auto same = [tolerance](int a, int b) { return std::abs(a - b) <= tolerance; };
    const TPXPixelFormat f = bitmap->PixelFormat();
    if (f == px8p) {
        for (const TRGB& c : bitmap->Palette())
            if (!same(c.r, c.b) || !same(c.b, c.g))
                return false;
        return true;
    }
    if (f != px24RGB && f != pxRGB48 && f != px32RGB)
        return true;
    const int32_t w = bitmap->Width(), h = bitmap->Height();
    // Access is read-only for the scan and restored at the end. Rows that cannot be had are
    // skipped.
    const TPXAccess saved = bitmap->Access();
    bitmap->SetAccess(iaRead);
    bool gray = true;
    for (int32_t y = 0; y < h && gray; ++y) {
        const uint8_t* s = bitmap->Scanline(y);
        if (!s)
            continue;
        for (int32_t x = 0; x < w && gray; ++x) {
            if (f == pxRGB48) {
                // A 48-bit pixel holds red, green and blue as little-endian 16-bit values. The 24
                // and 32-bit forms hold blue, green and red in their first three bytes.
                const int r = ReadLE16(s + 6 * x), g = ReadLE16(s + 6 * x + 2), b = ReadLE16(s + 6 * x + 4);
                gray = same(r, b) && same(b, g);
            } else {
                const uint8_t* p = s + (f == px32RGB ? 4 : 3) * int64_t(x);
                gray = same(p[2], p[0]) && same(p[0], p[1]);
            }
        }
    }
    try {
        bitmap->UnmapAll();
    } catch (...) {
        // Read-only rows write nothing back.
    }
    bitmap->SetAccess(saved);
    return gray;
}

// ---------------------------------------------------------------------------------------------
// NeuQuant: Kohonen self-organising map over the colour cube, after Anthony Dekker (1994).
struct TPXQuantizer::NeuQuant {
    // Channels are learnt with 4 fraction bits (0..4095). Frequencies carry 16 fraction bits,
    // alpha 10, the radius 6 and the neighbour falloff 8.
    static constexpr int kNetBiasShift = 4;
    static constexpr int kCycles = 100;
    static constexpr int kIntBiasShift = 16;
    static constexpr int kIntBias = 1 << kIntBiasShift;
    static constexpr int kGammaShift = 10;
    static constexpr int kBetaShift = 10;
    static constexpr int kBeta = kIntBias >> kBetaShift;                       // 64
    static constexpr int kBetaGamma = kIntBias << (kGammaShift - kBetaShift);  // 65536
    static constexpr int kRadiusBiasShift = 6;
    static constexpr int kRadiusDec = 30;
    static constexpr int kAlphaBiasShift = 10;
    static constexpr int kInitAlpha = 1 << kAlphaBiasShift;  // 1024
    static constexpr int kRadBiasShift = 8;
    static constexpr int kRadBias = 1 << kRadBiasShift;
    static constexpr int kAlphaRadBias = 1 << (kAlphaBiasShift + kRadBiasShift);  // 262144

    int32_t netSize = 0;
    std::vector<std::array<int32_t, 4>> network;  // blue, green, red, index before sorting
    // radPower[q] is the learning rate for a neuron q places from the winner, for q from 0 to rad
    // - 1.
    std::vector<int32_t> freq, bias, radPower;
    std::vector<int32_t> chB, chG, chR, work;
    // netIndex[g] is where Search starts for green g.
    int32_t netIndex[256] = {};
    int64_t pixels = 0;
    int32_t sampleFactor = 1;
    // Search results by colour: a table of every colour for large images (filled on demand), a
    // direct-mapped memo otherwise; colours repeat a lot in real images.
    ColourTable table;
    std::vector<uint32_t> cacheKey;
    std::vector<int16_t> cacheValue;

    // Neurons start evenly along the gray diagonal. For n 256, neuron 128 gets 128 × 4096 / 256 =
    // 2048, which is gray 128 once the fraction bits go. Each neuron starts with an equal share of
    // frequency, 65536 / n.
    explicit NeuQuant(int32_t n) : netSize(n), network(size_t(n)), freq(size_t(n)), bias(size_t(n)),
                                   radPower(size_t(std::max(1, n >> 3))), chB(size_t(n)), chG(size_t(n)),
                                   chR(size_t(n)), work(size_t(2 * n))
    {
        for (int32_t i = 0; i < n; ++i) {
            const int32_t v = (i << (kNetBiasShift + 8)) / n;
            network[size_t(i)] = {v, v, v, 0};
            freq[size_t(i)] = kIntBias / n;
            bias[size_t(i)] = 0;
            SyncNeuron(i);
        }
    }

    // Winner search with the frequency-biased distance; updates frequencies and biases. The
    // distances are computed for all neurons first (a loop the compiler vectorises over the
    // channel arrays), then the first minimum of each is taken, as a single pass would.
    int32_t Contest(int32_t b, int32_t g, int32_t r)
    {
        // Ties the shifts of 12 and 10 written into NeuronDistances to these constants.
        static_assert(kIntBiasShift - kNetBiasShift == 12 && kBetaShift == 10 && kGammaShift == 10);
        int32_t* dist = work.data();
        int32_t* biasDist = work.data() + netSize;
        int32_t minDist = 0, minBiasDist = 0;
        NeuronDistances(netSize, chB.data(), chG.data(), chR.data(), freq.data(), bias.data(), dist, biasDist, b, g,
                        r, minDist, minBiasDist);
        // The first neuron at each minimum, as a single pass with strict comparisons finds.
        int32_t bestpos = 0, bestbiaspos = 0;
        // These scans always stop, because both minima come from the same arrays.
        while (dist[bestpos] != minDist)
            ++bestpos;
        while (biasDist[bestbiaspos] != minBiasDist)
            ++bestbiaspos;
        // Only the plainly nearest neuron gains frequency and loses bias, which raises its biased
        // distance next time. The biased winner is the one returned and moved.
        freq[size_t(bestpos)] += kBeta;
        bias[size_t(bestpos)] -= kBetaGamma;
        return bestbiaspos;
    }

    // The channel arrays mirror the network while it learns.
    void SyncNeuron(int32_t i)
    {
        const auto& n = network[size_t(i)];
        chB[size_t(i)] = n[0];
        chG[size_t(i)] = n[1];
        chR[size_t(i)] = n[2];
    }

    // Moves the neuron towards the sample by alpha / 1024 of the gap. At the start alpha is 1024,
    // so the neuron lands on the sample.
    void AlterSingle(int32_t alpha, int32_t i, int32_t b, int32_t g, int32_t r)
    {
        auto& n = network[size_t(i)];
        n[0] -= int32_t(int64_t(alpha) * (n[0] - b) / kInitAlpha);
        n[1] -= int32_t(int64_t(alpha) * (n[1] - g) / kInitAlpha);
        n[2] -= int32_t(int64_t(alpha) * (n[2] - r) / kInitAlpha);
        SyncNeuron(i);
    }

    void AlterNeighbours(int32_t rad, int32_t i, int32_t b, int32_t g, int32_t r)
    {
        // The bounds are exclusive, so neurons up to rad - 1 places away on each side move. q is
        // that distance, and both sides step outward together at rate radPower[q].
        const int32_t lo = std::max(i - rad, -1), hi = std::min(i + rad, netSize);
        int32_t j = i + 1, k = i - 1;
        size_t q = 0;
        while (j < hi || k > lo) {
            const int64_t a = radPower[++q];
            if (j < hi) {
                auto& p = network[size_t(j)];
                p[0] -= int32_t(a * (p[0] - b) / kAlphaRadBias);
                p[1] -= int32_t(a * (p[1] - g) / kAlphaRadBias);
                p[2] -= int32_t(a * (p[2] - r) / kAlphaRadBias);
                SyncNeuron(j++);
            }
            if (k > lo) {
                auto& p = network[size_t(k)];
                p[0] -= int32_t(a * (p[0] - b) / kAlphaRadBias);
                p[1] -= int32_t(a * (p[1] - g) / kAlphaRadBias);
                p[2] -= int32_t(a * (p[2] - r) / kAlphaRadBias);
                SyncNeuron(k--);
            }
        }
    }

    // The rate falls off with the square of the distance, and AlterNeighbours divides it by
    // 262144. Example: rad 32, alpha 1024 and q 16 give 1024 × (768 × 256 / 1024) = 196608, a move
    // of three quarters of the gap.
    void SetRadPower(int32_t rad, int32_t alpha)
    {
        for (int32_t i = 0; i < rad; ++i)
            radPower[size_t(i)] = alpha * (((rad * rad - i * i) * kRadBias) / (rad * rad));
    }

    void Learn(TPXBitmap* source)
    {
        const int32_t width = source->Width();
        // With sample factor f, pixels / f samples are taken. After every hundredth of them, alpha
        // shrinks by 1 / (30 + (f - 1) / 3) and the radius by 1 / 30. The radius starts at n / 8
        // neurons, 32 for n 256, and a radius of one or less turns the neighbour update off.
        const int32_t alphaDec = 30 + (sampleFactor - 1) / 3;
        const int64_t samples = pixels / sampleFactor;
        const int64_t delta = std::max<int64_t>(1, samples / kCycles);
        int32_t alpha = kInitAlpha;
        int32_t radius = (netSize >> 3) << kRadiusBiasShift;
        int32_t rad = radius >> kRadiusBiasShift;
        if (rad <= 1)
            rad = 0;
        SetRadPower(rad, alpha);
        // Samples follow a two-dimensional low-discrepancy sequence (additive steps of the
        // inverse powers of the plastic number, in 32-bit fixed point) so that every run of
        // samples, and with it every learning phase, is spread evenly over the whole image. A
        // step through the pixels in reading order sweeps the image in slow passes instead, and
        // the network ends up fitted to the region it visited last.
        const int32_t height = source->Height();
        constexpr uint32_t kStepX = 3242174889u;  // 2^32 / 1.3247...
        constexpr uint32_t kStepY = 2447445414u;  // 2^32 / 1.3247...^2
        uint32_t u = 0x80000000u, v = 0x80000000u;
        // x is u × width / 2^32, so it always lies in 0..width-1, and y is found the same way. The
        // first sample is the pixel at the centre.
        for (int64_t i = 0; i < samples;) {
            const int32_t x = int32_t((uint64_t(u) * uint64_t(width)) >> 32);
            const int32_t y = int32_t((uint64_t(v) * uint64_t(height)) >> 32);
            u += kStepX;
            v += kStepY;
            const uint8_t* row = source->Scanline(y);
            // A row that cannot be had counts as black. Pixels are read as three bytes, and the
            // constructor calls this only for 24-bit sources.
            TRGB c{};
            if (row)
                std::memcpy(&c, row + 3 * int64_t(x), 3);
            const int32_t b = c.b << kNetBiasShift, g = c.g << kNetBiasShift, r = c.r << kNetBiasShift;
            const int32_t j = Contest(b, g, r);
            AlterSingle(alpha, j, b, g, r);
            if (rad)
                AlterNeighbours(rad, j, b, g, r);
            ++i;
            if (i % delta == 0) {
                alpha -= alpha / alphaDec;
                radius -= radius / kRadiusDec;
                rad = radius >> kRadiusBiasShift;
                if (rad <= 1)
                    rad = 0;
                SetRadPower(rad, alpha);
            }
        }
    }

    // Rounds each channel from 4 fraction bits to 0..255: 2048 gives (2048 + 8) >> 4 = 128. The
    // neuron's position goes into n[3], so it survives the sort in BuildIndex and Search can
    // return palette indices.
    void Unbias()
    {
        for (int32_t i = 0; i < netSize; ++i) {
            auto& n = network[size_t(i)];
            for (int j = 0; j < 3; ++j)
                n[size_t(j)] = std::min((n[size_t(j)] + (1 << (kNetBiasShift - 1))) >> kNetBiasShift, 255);
            n[3] = i;
        }
    }

    // Sorts the network by green and builds the green index.
    void BuildIndex()
    {
        // A selection sort on green, then netIndex[g] gets the middle of the run of neurons with
        // green g. Greens with no neuron point at the run above them, and greens above the highest
        // point at the last neuron. Example: greens 10, 10, 20 give 0 for greens 0..9, (0 + 2) >>
        // 1 = 1 for green 10, and 2 from green 11 up.
        int32_t previous = 0, start = 0;
        const int32_t maxPos = netSize - 1;
        for (int32_t i = 0; i < netSize; ++i) {
            int32_t smallPos = i, smallVal = network[size_t(i)][1];
            for (int32_t j = i + 1; j < netSize; ++j)
                if (network[size_t(j)][1] < smallVal) {
                    smallPos = j;
                    smallVal = network[size_t(j)][1];
                }
            if (i != smallPos)
                std::swap(network[size_t(i)], network[size_t(smallPos)]);
            if (smallVal != previous) {
                netIndex[previous] = (start + i) >> 1;
                for (int32_t j = previous + 1; j < smallVal; ++j)
                    netIndex[j] = i;
                previous = smallVal;
                start = i;
            }
        }
        netIndex[previous] = (start + maxPos) >> 1;
        for (int32_t j = previous + 1; j < 256; ++j)
            netIndex[j] = maxPos;
        // 16-bit copies that ColourDistances reads.
        for (auto* v : {&sortedB, &sortedG, &sortedR})
            v->resize(size_t(netSize));
        for (int32_t i = 0; i < netSize; ++i) {
            sortedB[size_t(i)] = int16_t(network[size_t(i)][0]);
            sortedG[size_t(i)] = int16_t(network[size_t(i)][1]);
            sortedR[size_t(i)] = int16_t(network[size_t(i)][2]);
        }
        distances.resize(size_t(netSize));
        // Images of at least 2^22 pixels get the full colour table when it can be allocated.
        // Smaller images, or a failed allocation, use a 65536-entry memo.
        if (pixels < (int64_t(1) << 22) || !table.Allocate()) {
            cacheKey.assign(size_t(1) << 16, 0);
            cacheValue.assign(size_t(1) << 16, 0);
        }
    }

    // Nearest neuron (Manhattan distance). Searching outward from the green index, alternately
    // up and down, and keeping the first neuron strictly nearer than the best so far finds the
    // first neuron at the smallest distance in that order (the neurons it skips are never nearer).
    // All distances are computed at once (a vectorised loop), then that order picks among the
    // neurons at the smallest one.
    std::vector<int16_t> sortedB, sortedG, sortedR, distances;
    int32_t Search(TRGB c)
    {
        const int32_t best = ColourDistances(netSize, sortedB.data(), sortedG.data(), sortedR.data(), c.b, c.g, c.r,
                                             distances.data());
        // Every distance is already known, so the outward walk only settles ties. It always
        // reaches a neuron at the best distance, and -1 comes back only when there are no neurons.
        int32_t i = netIndex[c.g], j = i - 1;
        while (i < netSize || j >= 0) {
            if (i < netSize) {
                if (distances[size_t(i)] == best)
                    return network[size_t(i)][3];
                ++i;
            }
            if (j >= 0) {
                if (distances[size_t(j)] == best)
                    return network[size_t(j)][3];
                --j;
            }
        }
        return -1;
    }

    int32_t Map(TRGB c)
    {
        // Table entries hold the index plus 1, so 0 means not searched yet.
        if (table.slots) {
            uint16_t& v = table.slots[ColourTable::Slot(c)];
            if (v == 0)
                v = uint16_t(Search(c) + 1);
            return int32_t(v) - 1;
        }
        // The memo is direct-mapped: a colour whose slot holds another key is searched again and
        // replaces that key. The +1 keeps black's key apart from the zeroed empty slots.
        const uint32_t key = Key(c) + 1;
        const size_t slot = HashKey(key) & 0xFFFF;
        if (cacheKey[slot] == key)
            return cacheValue[slot];
        const int32_t v = Search(c);
        cacheKey[slot] = key;
        cacheValue[slot] = int16_t(v);
        return v;
    }
};

// ---------------------------------------------------------------------------------------------
// Variance-driven box splitting on a 5-bit-per-channel histogram. Counts are 64-bit, so images of
// any size are counted exactly.
struct TPXQuantizer::BoxSplit {
    static constexpr double kFailedCut = 17523.6;
    // hist holds the box's count per 5-bit bin of each channel, and mean is in bins. score is the
    // sum of squared deviations from the mean over all three channels, divided by the image's
    // pixel count.
    struct Box {
        double score = 0.0;
        double mean[3] = {};
        int64_t count = 0;
        int64_t hist[3][32] = {};
        int32_t lo[3] = {};
        int32_t hi[3] = {};  // exclusive
    };

    // One count per 5-bit cell in Cell's layout. cellToBox gives each cell its palette index.
    std::vector<int64_t> histogram = std::vector<int64_t>(32768, 0);
    std::vector<Box> boxes;
    std::vector<uint8_t> cellToBox = std::vector<uint8_t>(32768, 0);
    int64_t pixels = 0;
    int32_t made = 0;

    // Uses Σk²h − mean² × count, which equals Σ(k − mean)²h for each channel. Empty boxes score
    // zero and are never chosen.
    void Stats(Box& b) const
    {
        if (b.count == 0) {
            b.score = 0.0;
            return;
        }
        const double c = double(b.count);
        double spread = 0.0;
        for (int ch = 0; ch < 3; ++ch) {
            double s1 = 0.0, s2 = 0.0;
            for (int32_t k = b.lo[ch]; k < b.hi[ch]; ++k) {
                s1 += double(k) * double(b.hist[ch][k]);
                s2 += double(k) * double(k) * double(b.hist[ch][k]);
            }
            b.mean[ch] = s1 / c;
            spread += s2 - b.mean[ch] * b.mean[ch] * c;
        }
        b.score = spread / double(pixels);
    }

    // Tightens each channel's range to its non-empty bins. A channel with no counts gets lo 32 and
    // hi 1, an empty range.
    static void Shrink(Box& b)
    {
        for (int ch = 0; ch < 3; ++ch) {
            int32_t lo = 32, hi = 1;
            for (int32_t k = 0; k < 32; ++k)
                if (b.hist[ch][k] != 0) {
                    if (lo == 32)
                        lo = k;
                    hi = k + 1;
                }
            b.lo[ch] = lo;
            b.hi[ch] = hi;
        }
    }

    // Only cuts from the midpoint of lower and the mean to the midpoint of upper and the mean are
    // tried; lower 0, upper 32 and mean 10 give 5..21. A cut after bin k scores left / right ×
    // (mean − partial first moment)², the highest score wins, and a cut that leaves either side
    // empty is refused.
    bool Cut(const Box& B, int ch, Box& first, Box& second) const
    {
        const int32_t lower = B.lo[ch], upper = B.hi[ch];
        if (lower + 1 >= upper)
            return false;
        const double mu = B.mean[ch];
        const int64_t c = B.count;
        const auto start = int32_t(PXRound((lower + mu) * 0.5));
        const auto end = int32_t(PXRound((upper + mu) * 0.5));
        int64_t left = 0;
        // left starts with the counts below the first candidate.
        for (int32_t k = lower; k < start && k < 32; ++k)
            left += B.hist[ch][k];
        double best = -1.0, moment = 0.0;
        int32_t cut = -1;
        int64_t leftCount = 0;
        for (int32_t k = std::max(start, 0); k <= end && k < upper; ++k) {
            left += B.hist[ch][k];
            // Putting everything on the left would divide by zero, so the scan stops there.
            if (left == c)
                break;
            moment += double(B.hist[ch][k]) * k / double(c);
            const double d = mu - moment;
            const double value = double(left) / double(c - left) * d * d;
            if (value > best) {
                best = value;
                cut = k;
                leftCount = left;
            }
        }
        if (cut < 0 || leftCount == 0 || c - leftCount == 0)
            return false;
        first = B;
        first.hi[ch] = cut + 1;
        first.count = leftCount;
        second = B;
        second.lo[ch] = cut + 1;
        second.count = c - leftCount;
        // The first half's per-channel counts are recounted from the 3-D histogram within its new
        // bounds. The second half's counts are the parent's minus the first's.
        std::memset(first.hist, 0, sizeof first.hist);
        for (int32_t r = first.lo[0]; r < first.hi[0]; ++r)
            for (int32_t g = first.lo[1]; g < first.hi[1]; ++g) {
                const int64_t* cell = histogram.data() + (r << 10) + (g << 5);
                for (int32_t b = first.lo[2]; b < first.hi[2]; ++b) {
                    const int64_t n = cell[b];
                    if (n == 0)
                        continue;
                    first.hist[0][r] += n;
                    first.hist[1][g] += n;
                    first.hist[2][b] += n;
                }
            }
        for (int i = 0; i < 3; ++i)
            for (int k = 0; k < 32; ++k)
                second.hist[i][k] = B.hist[i][k] - first.hist[i][k];
        Shrink(first);
        Shrink(second);
        Stats(first);
        Stats(second);
        return true;
    }

    // Tries a cut on every channel and keeps the one whose halves have the smallest total score.
    // kFailedCut marks a channel that could not be cut, so that channel is never chosen. The first
    // half replaces the box, and the second goes to index made, which Run then counts.
    bool Split(int32_t index)
    {
        const Box& B = boxes[size_t(index)];
        if (B.score == 0.0 || B.count == 0)
            return false;
        Box parts[3][2];
        double score[3];
        for (int ch = 0; ch < 3; ++ch)
            score[ch] = Cut(B, ch, parts[ch][0], parts[ch][1]) ? parts[ch][0].score + parts[ch][1].score : kFailedCut;
        int chosen = -1;
        for (int ch = 0; ch < 3; ++ch)
            if (score[ch] < kFailedCut && (chosen < 0 || score[ch] < score[chosen]))
                chosen = ch;
        if (chosen < 0)
            return false;
        boxes[size_t(index)] = parts[chosen][0];
        boxes[size_t(made)] = parts[chosen][1];
        return true;
    }

    // Each pixel's blue, green and red bytes give its histogram cell. Box 0 starts as the whole
    // cube. The box with the highest score is split until n boxes exist or no box scores above
    // zero, and a box that cannot be split gets score 0 so it is not picked again.
    void Run(TPXBitmap* source, int32_t n, TRGB* palette)
    {
        const int32_t w = source->Width(), h = source->Height();
        for (int32_t y = 0; y < h; ++y) {
            const uint8_t* s = source->Scanline(y);
            if (!s)
                continue;
            for (int32_t x = 0; x < w; ++x)
                ++histogram[size_t(((s[3 * x + 2] >> 3) << 10) + ((s[3 * x + 1] >> 3) << 5) + (s[3 * x] >> 3))];
        }
        pixels = int64_t(w) * h;
        boxes.assign(size_t(n), Box{});
        Box& b0 = boxes[0];
        for (int32_t cell = 0; cell < 32768; ++cell) {
            const int64_t v = histogram[size_t(cell)];
            b0.hist[0][cell >> 10] += v;
            b0.hist[1][(cell >> 5) & 31] += v;
            b0.hist[2][cell & 31] += v;
        }
        for (int ch = 0; ch < 3; ++ch) {
            b0.lo[ch] = 0;
            b0.hi[ch] = 32;
        }
        b0.count = pixels;
        Stats(b0);
        made = 1;
        while (made < n) {
            int32_t chosen = -1;
            double top = 0.0;
            for (int32_t i = 0; i < made; ++i)
                if (boxes[size_t(i)].score > top) {
                    top = boxes[size_t(i)].score;
                    chosen = i;
                }
            if (chosen < 0)
                break;
            if (Split(chosen))
                ++made;
            else
                boxes[size_t(chosen)].score = 0.0;
        }
        // Palette entries are the mean bin times 8, so a mean of 10.4 gives 80. Every cell inside
        // a box's bounds maps to that box, and cells outside every box keep index 0.
        for (int32_t i = 0; i < made; ++i) {
            const Box& b = boxes[size_t(i)];
            palette[i] = CreateRGB(uint8_t(PXRound(b.mean[0]) * 8), uint8_t(PXRound(b.mean[1]) * 8),
                                   uint8_t(PXRound(b.mean[2]) * 8));
            for (int32_t r = b.lo[0]; r < b.hi[0]; ++r)
                for (int32_t g = b.lo[1]; g < b.hi[1]; ++g)
                    for (int32_t bb = b.lo[2]; bb < b.hi[2]; ++bb)
                        cellToBox[size_t((r << 10) + (g << 5) + bb)] = uint8_t(i);
        }
    }
};

// ---------------------------------------------------------------------------------------------
TPXQuantizer::TPXQuantizer(TPXBitmap* source, int32_t n, int32_t /*ignored*/, TRGB* palette)
{
    // n is clamped to 1..256 and found_ starts equal to it. Without a source or a palette nothing
    // more is set.
    requested_ = std::clamp(n, 1, 256);
    found_ = requested_;
    if (!source || !palette)
        return;
    // An exact gray test decides the path. An 8-bit source copies up to n of its own colours. A
    // gray source in any other format gets the ramp trunc(256 / n × i), which for n 4 is 0, 64,
    // 128, 192. Other non-24-bit formats leave the palette untouched.
    gray_ = IsGray(source, 0);
    const TPXPixelFormat f = source->PixelFormat();
    if (gray_ || f != px24RGB) {
        if (f == px8p) {
            paletteSource_ = true;
            sourcePalette_ = source->Palette();
            const size_t count = std::min(sourcePalette_.size(), size_t(requested_));
            std::copy_n(sourcePalette_.begin(), count, palette);
        } else if (gray_) {
            for (int32_t i = 0; i < requested_; ++i) {
                const auto v = uint8_t(std::trunc(256.0 / requested_ * i));
                palette[i] = TRGB{v, v, v};
            }
        }
        return;
    }
    if (source->Width() <= 0 || source->Height() <= 0)
        return;
    const TPXAccess saved = source->Access();
    source->SetAccess(iaRead);
    try {
        // The exact colour list is used when the image has no more than n colours, and found_ then
        // holds their count.
        FindExactColours(source);
        if (!exact_.empty()) {
            found_ = int32_t(exact_.size());
            std::copy(exact_.begin(), exact_.end(), palette);
        } else {
            // The settings choose method 0 (NeuQuant) or 1 (box splitting). Any other value picks
            // box splitting below 128 colours and NeuQuant otherwise.
            int32_t method = PXGlobalSettings().QuantizerMethod;
            if (method != 0 && method != 1)
                method = requested_ < 128 ? 1 : 0;
            method_ = method;
            if (method == 0) {
                neuQuant_ = std::make_unique<NeuQuant>(requested_);
                auto& nq = *neuQuant_;
                nq.pixels = int64_t(source->Width()) * source->Height();
                const int32_t quality = PXGlobalSettings().NeuQuantQuality;
                // Automatic sampling uses every pixel below 2000 pixels and grows with size up to
                // 30; 100,000 pixels give round(1,274,000 / 148,000 + 2) = 11. A quality setting
                // maps 100 to 1, 50 to 15 and 0 to 30.
                if (quality == -1) {
                    nq.sampleFactor = nq.pixels < 2000
                                          ? 1
                                          : int32_t(std::clamp<int64_t>(
                                                PXRound((13.0 * double(nq.pixels) - 26000.0) / 148000.0 + 2.0), 1, 30));
                } else {
                    const int32_t q = std::clamp(quality, 0, 100);
                    nq.sampleFactor = int32_t((100 - q) / 100.0 * 29.0) + 1;
                }
                nq.Learn(source);
                nq.Unbias();
                // The palette is read before BuildIndex sorts the network. n[3] keeps each
                // neuron's place, so Search still returns these indices.
                for (int32_t i = 0; i < requested_; ++i) {
                    const auto& p = nq.network[size_t(i)];
                    palette[i] = TRGB{uint8_t(p[0]), uint8_t(p[1]), uint8_t(p[2])};
                }
                nq.BuildIndex();
            } else {
                boxSplit_ = std::make_unique<BoxSplit>();
                boxSplit_->Run(source, requested_, palette);
            }
        }
    } catch (...) {
        // On any failure, the caller's access mode is restored and the exception passes on.
        source->SetAccess(saved);
        throw;
    }
    // Read-only rows have nothing to write back, so unmap errors are dropped.
    try {
        source->UnmapAll();
    } catch (...) {
        // Read-only rows write nothing back.
    }
    source->SetAccess(saved);
}

TPXQuantizer::~TPXQuantizer() = default;

void TPXQuantizer::FindExactColours(TPXBitmap* source)
{
    // Open addressing with linear probing over 1024 slots. It holds at most 256 colours, so the
    // table is never more than a quarter full. A pixel equal to the one before it is skipped at
    // once. Meeting colour n + 1 clears the tables and leaves exact_ empty, which the constructor
    // takes to mean there are too many colours.
    const int32_t w = source->Width(), h = source->Height();
    const size_t size = 1024;  // power of two, more than four times the largest n
    exactKeys_.assign(size, 0);
    exactIndex_.assign(size, 0);
    std::vector<TRGB> list;
    list.reserve(size_t(requested_));
    // 0 is never a key, so the first pixel is always looked up.
    uint32_t lastKey = 0;
    for (int32_t y = 0; y < h; ++y) {
        const uint8_t* s = source->Scanline(y);
        if (!s)
            continue;
        for (int32_t x = 0; x < w; ++x) {
            TRGB c;
            std::memcpy(&c, s + 3 * x, 3);
            const uint32_t key = Key(c) + 1;
            if (key == lastKey)
                continue;
            lastKey = key;
            size_t slot = HashKey(key) & (size - 1);
            while (exactKeys_[slot] != 0 && exactKeys_[slot] != key)
                slot = (slot + 1) & (size - 1);
            if (exactKeys_[slot] == key)
                continue;
            if (int32_t(list.size()) == requested_) {
                exactKeys_.clear();
                exactIndex_.clear();
                return;
            }
            exactKeys_[slot] = key;
            exactIndex_[slot] = int16_t(list.size());
            list.push_back(c);
        }
    }
    exact_ = std::move(list);
}

// Tries the exact list, the gray ramp, NeuQuant, the box cells and then the source palette, so
// gray_ is checked before the source palette. A miss in the exact list gives -1, a miss in the
// source palette gives that palette's size, and 0 comes back when no path is set.
int32_t TPXQuantizer::MapColor(TRGB colour)
{
    if (!exact_.empty()) {
        const uint32_t key = Key(colour) + 1;
        const size_t mask = exactKeys_.size() - 1;
        for (size_t slot = HashKey(key) & mask; exactKeys_[slot] != 0; slot = (slot + 1) & mask)
            if (exactKeys_[slot] == key)
                return exactIndex_[slot];
        return -1;
    }
    // The inverse of the ramp, reading red only: red 200 with n 4 gives 200 × 4 / 256 = 3, whose
    // ramp entry is 192.
    if (gray_)
        return colour.r * requested_ / 256;
    if (neuQuant_)
        return neuQuant_->Map(colour);
    if (boxSplit_)
        return boxSplit_->cellToBox[size_t(Cell(colour))];
    if (paletteSource_) {
        for (size_t i = 0; i < sourcePalette_.size(); ++i)
            if (sourcePalette_[i] == colour)
                return int32_t(i);
        return int32_t(sourcePalette_.size());
    }
    return 0;
}

void TPXQuantizer::MapRow(const TRGB* colours, uint8_t* indices, int32_t count)
{
    // With the colour table, the slots of colours a little ahead are fetched early: the table is
    // far larger than the caches and neighbouring pixels rarely share a slot.
    const uint16_t* slots = neuQuant_ && exact_.empty() && !gray_ ? neuQuant_->table.slots : nullptr;
    constexpr int32_t ahead = 16;
    // Runs of one colour are common; map each run once.
    TRGB last{};
    int32_t lastIndex = 0;
    for (int32_t x = 0; x < count; ++x) {
        // slots is null on every path except the NeuQuant table, so only that path prefetches.
        if (slots && x + ahead < count)
            __builtin_prefetch(slots + ColourTable::Slot(colours[x + ahead]));
        const TRGB c = colours[x];
        // x == 0 forces the first lookup, because last starts as a zero colour that has not been
        // mapped.
        if (x == 0 || !(c == last)) {
            last = c;
            lastIndex = MapColor(c);
        }
        indices[x] = uint8_t(lastIndex);
    }
}

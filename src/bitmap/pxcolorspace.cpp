/*
 * Converts pixels between blue-green-red TRGB bytes and CMYK, CIE L*a*b*, YCbCr, 16-bit RGB, gray
 * and BGRA, one pixel at a time, by row, and through a row converter. CMYK conversions call
 * CurrentTransforms first, which builds or reuses a pair of lcms transforms under a mutex, keyed
 * by the CMYK settings; when there is no pair, the formula row loops run instead. RGB to Lab rows
 * use a vectorised approximation and hand pixels that land near an integer to the exact RGBToLab;
 * Lab to RGB rows go through a per-thread memo. TPXColorConverter either applies an input ICC
 * profile into a blue-green-red buffer, or takes a direct path or a two-stage path through that
 * buffer: ToBGR, then FromBGR into the target layout.
 */
#include "bitmap/pxcolorspace.h"
#include "bitmap/pxrowshuffle.h"

#include <lcms2.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>

#include "common/kvpxutils.h"
#include "common/pxsettings.h"
#include "platform/pxcolorprofiles.h"

// ---------------------------------------------------------------------------------------------
// CMYK by formula. The row loops are vectorised, with an AVX2 clone chosen at load time on x86-64.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__)
#define PX_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define PX_VECTOR_CLONES
#endif

// The key byte is the largest channel and each ink byte is that channel scaled by 255 / k; for
// example (r, g, b) = (100, 50, 200) gives k = 200, c = 127, m = 63, y = 255. Black (k = 0)
// returns early, which keeps the division from seeing zero.
TCMYK RGBToCMYKFormula(TRGB rgb)
{
    const int k = std::max({rgb.r, rgb.g, rgb.b});
    if (k == 0)
        return TCMYK{255, 255, 255, 0};
    return TCMYK{uint8_t(rgb.r * 255 / k), uint8_t(rgb.g * 255 / k), uint8_t(rgb.b * 255 / k), uint8_t(k)};
}

// Inverse of the formula above, truncating: c = 127 with k = 200 gives r = 25400 / 255 = 99, so a
// round trip can lose one level.
TRGB CMYKToRGBFormula(TCMYK c)
{
    return CreateRGB(uint8_t(c.c * c.k / 255), uint8_t(c.m * c.k / 255), uint8_t(c.y * c.k / 255));
}

// Source bytes are blue, green, red per pixel and destination bytes are c, m, y, k. The stack
// buffer of maxima holds one chunk of 256 pixels, so rows of any length need no allocation.
PX_VECTOR_CLONES void RGBToCMYKFormulaRow(const TRGB* src, TCMYK* dst, int32_t count)
{
    constexpr int32_t chunk = 256;
    uint8_t key[chunk];
    for (int32_t done = 0; done < count; done += chunk) {
        const int32_t n = std::min(chunk, count - done);
        const auto* __restrict s = reinterpret_cast<const uint8_t*>(src + done);
        auto* __restrict d = reinterpret_cast<uint8_t*>(dst + done);
        // The maximum first, in a loop of its own: with it in the loop below, the compiler
        // branches on which channel is largest and that loop no longer vectorises.
        for (int32_t i = 0; i < n; ++i)
            key[i] = std::max(std::max(s[3 * i], s[3 * i + 1]), s[3 * i + 2]);
        for (int32_t i = 0; i < n; ++i) {
            const int b = s[3 * i], g = s[3 * i + 1], r = s[3 * i + 2], k = key[i];
            // v * 255 / k as v times 255 / k in single precision, plus 1/1000: the product is
            // within 5e-5 of the quotient, which is an integer or at least 1/255 below the next
            // one, so truncation gives the integer result. 0xFF for black comes from the sign
            // of k - 1.
            const float scale = 255.0f / float(k + ((k - 1) >> 31 & 1));
            const auto black = uint8_t((k - 1) >> 31);
            d[4 * i] = uint8_t(int(float(r) * scale + 0.001f)) | black;
            d[4 * i + 1] = uint8_t(int(float(g) * scale + 0.001f)) | black;
            d[4 * i + 2] = uint8_t(int(float(b) * scale + 0.001f)) | black;
            d[4 * i + 3] = uint8_t(k);
        }
    }
}

// The product of two bytes is at most 65025 and fits in 16 bits, so the multiply and the division
// by 255 stay in 16-bit lanes. Blue is written from y and red from c, matching CMYKToRGBFormula.
PX_VECTOR_CLONES void CMYKToRGBFormulaRow(const TCMYK* src, TRGB* dst, int32_t count)
{
    const auto* __restrict s = reinterpret_cast<const uint8_t*>(src);
    auto* __restrict d = reinterpret_cast<uint8_t*>(dst);
    for (int32_t i = 0; i < count; ++i) {
        const uint16_t k = s[4 * i + 3];
        d[3 * i] = uint8_t(uint16_t(s[4 * i + 2] * k) / 255);
        d[3 * i + 1] = uint8_t(uint16_t(s[4 * i + 1] * k) / 255);
        d[3 * i + 2] = uint8_t(uint16_t(s[4 * i] * k) / 255);
    }
}

// ---------------------------------------------------------------------------------------------
// CMYK through colour profiles (sRGB built in, the CMYK profile from the settings or the system).
namespace {

// Owns the two lcms transforms and deletes them once; copies are deleted so that no second owner
// can free them again. Held through a shared_ptr to const, a row being converted keeps its pair
// alive even after the cache has replaced it.
struct CMYKTransforms {
    cmsHTRANSFORM toCMYK = nullptr;
    cmsHTRANSFORM toRGB = nullptr;
    CMYKTransforms() = default;
    CMYKTransforms(const CMYKTransforms&) = delete;
    CMYKTransforms& operator=(const CMYKTransforms&) = delete;
    ~CMYKTransforms()
    {
        if (toCMYK)
            cmsDeleteTransform(toCMYK);
        if (toRGB)
            cmsDeleteTransform(toRGB);
    }
};

// The cache key is the pair (use, file); built tells a stored key from a fresh cache. transforms
// stays null when profiles are off or could not be opened, and that outcome is cached like a
// success.
struct TransformCache {
    std::mutex lock;
    bool built = false;
    bool use = false;
    std::string file;
    std::shared_ptr<const CMYKTransforms> transforms;
};

// The CMYKProfileFile value that asks for the first CMYK profile among the system's.
constexpr const char* kSystemCMYKProfile = "system";

// A function-local static, so it is initialised once, on the first call, even when several threads
// call at the same time.
TransformCache& Cache()
{
    static TransformCache cache;
    return cache;
}

// Returns null when the file cannot be opened, and also when it opens but is not a CMYK profile;
// in that case the profile is closed first.
cmsHPROFILE OpenCMYKProfile(const std::string& path)
{
    cmsHPROFILE p = cmsOpenProfileFromFile(path.c_str(), "r");
    if (p && cmsGetColorSpace(p) != cmsSigCmykData) {
        cmsCloseProfile(p);
        p = nullptr;
    }
    return p;
}

// The extension is lower-cased first, so ".ICC" and ".Icm" also count.
bool IsProfileName(const std::filesystem::path& p)
{
    std::string ext = p.extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return ext == ".icc" || ext == ".icm";
}

// The first CMYK profile in the system's profile folders, by sorted path.
cmsHPROFILE FindSystemCMYKProfile()
{
    namespace fs = std::filesystem;
    // Folders are searched in the order the platform lists them, and the first CMYK profile found
    // ends the whole search.
    for (const std::string& folder : PXColorProfileFolders()) {
        std::error_code ec;
        // The error_code overloads keep the search from throwing; a missing or unreadable folder
        // is skipped.
        if (!fs::is_directory(folder, ec))
            continue;
        std::vector<fs::path> files;
        // Iteration stops at the first error it reports, keeping whatever files were collected up
        // to that point.
        for (auto it = fs::recursive_directory_iterator(folder, fs::directory_options::skip_permission_denied, ec);
             !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
            // A directory at depth 4 or deeper (the folder's own entries are depth 0) is still
            // listed but not entered, which bounds the walk.
            if (it.depth() > 3)
                it.disable_recursion_pending();
            if (it->is_regular_file(ec) && IsProfileName(it->path()))
                files.push_back(it->path());
        }
        // Sorting makes the choice independent of the order in which the file system returns
        // entries.
        std::sort(files.begin(), files.end());
        for (const auto& f : files)
            if (cmsHPROFILE p = OpenCMYKProfile(f.string()))
                return p;
    }
    return nullptr;
}

// Called on every CMYK conversion. The mutex covers both the key check and any rebuild, so one
// thread builds while the others wait for the same result. The caller gets its own shared_ptr
// copy.
std::shared_ptr<const CMYKTransforms> CurrentTransforms()
{
    const auto& s = PXGlobalSettings();
    auto& c = Cache();
    std::lock_guard<std::mutex> guard(c.lock);
    if (c.built && c.use == s.UseCMYKProfile && c.file == s.CMYKProfileFile)
        return c.transforms;
    // The new key is stored before the profile is tried, so a failure returns null for every later
    // call until UseCMYKProfile or CMYKProfileFile changes; nothing is retried in between.
    c.built = true;
    c.use = s.UseCMYKProfile;
    c.file = s.CMYKProfileFile;
    c.transforms.reset();
    if (!c.use || c.file.empty())
        return nullptr;
    // The named profile, or a profile of the system's only when the setting says "system": never
    // one found by chance, so that conversions do not depend on what happens to be installed.
    cmsHPROFILE cmyk = c.file == kSystemCMYKProfile ? FindSystemCMYKProfile() : OpenCMYKProfile(c.file);
    if (!cmyk)
        return nullptr;
    // The built-in sRGB profile is the RGB side of both transforms.
    cmsHPROFILE srgb = cmsCreate_sRGBProfile();
    auto t = std::make_shared<CMYKTransforms>();
    // When the sRGB profile cannot be created, both transform pointers stay null and the check
    // below discards t.
    if (srgb) {
        // No one-pixel cache: the transforms are shared by threads.
        t->toCMYK = cmsCreateTransform(srgb, TYPE_RGB_16, cmyk, TYPE_CMYK_16, INTENT_PERCEPTUAL, cmsFLAGS_NOCACHE);
        t->toRGB = cmsCreateTransform(cmyk, TYPE_CMYK_16, srgb, TYPE_RGB_16, INTENT_PERCEPTUAL, cmsFLAGS_NOCACHE);
        // Both profiles are closed once the transforms exist, and on every path where they were
        // opened.
        cmsCloseProfile(srgb);
    }
    cmsCloseProfile(cmyk);
    // Only a complete pair is cached; with one transform missing, the cache holds null and
    // conversions use the formulas.
    if (t->toCMYK && t->toRGB)
        c.transforms = std::move(t);
    return c.transforms;
}

// Pixels per lcms call. It also sets the size of the stack buffers below (512 × 7 words, about 7
// KiB) and the largest size of a converter's buffer.
constexpr int32_t kChunk = 512;

}  // namespace

// Has the same side effect as any conversion: it may build or rebuild the transforms.
bool PXCMYKProfilesActive() { return CurrentTransforms() != nullptr; }

void RGBToCMYKRow(const TRGB* src, TCMYK* dst, int32_t count)
{
    // Holding t for the whole row keeps the transforms alive while another thread switches the
    // settings.
    const auto t = CurrentTransforms();
    if (!t) {
        RGBToCMYKFormulaRow(src, dst, count);
        return;
    }
    uint16_t in[kChunk * 3], out[kChunk * 4];
    for (int32_t done = 0; done < count; done += kChunk) {
        const int32_t n = std::min(kChunk, count - done);
        for (int32_t i = 0; i < n; ++i) {
            const TRGB& p = src[done + i];
            // Multiplying by 257 spreads 0..255 over the full 16-bit range: 255 × 257 = 65535.
            in[3 * i] = uint16_t(p.r * 257);
            in[3 * i + 1] = uint16_t(p.g * 257);
            in[3 * i + 2] = uint16_t(p.b * 257);
        }
        cmsDoTransform(t->toCMYK, in, out, cmsUInt32Number(n));
        for (int32_t i = 0; i < n; ++i)
            dst[done + i] = TCMYK{uint8_t((out[4 * i] >> 8) ^ 255), uint8_t((out[4 * i + 1] >> 8) ^ 255),
                                  uint8_t((out[4 * i + 2] >> 8) ^ 255), uint8_t((out[4 * i + 3] >> 8) ^ 255)};
    }
}

void CMYKToRGBRow(const TCMYK* src, TRGB* dst, int32_t count)
{
    const auto t = CurrentTransforms();
    if (!t) {
        CMYKToRGBFormulaRow(src, dst, count);
        return;
    }
    uint16_t in[kChunk * 4], out[kChunk * 3];
    for (int32_t done = 0; done < count; done += kChunk) {
        const int32_t n = std::min(kChunk, count - done);
        for (int32_t i = 0; i < n; ++i) {
            const TCMYK& p = src[done + i];
            // The reverse mapping: stored 255 (no ink) becomes 16-bit ink 0, and stored 0 becomes
            // 65535.
            in[4 * i] = uint16_t(65535 - p.c * 257);
            in[4 * i + 1] = uint16_t(65535 - p.m * 257);
            in[4 * i + 2] = uint16_t(65535 - p.y * 257);
            in[4 * i + 3] = uint16_t(65535 - p.k * 257);
        }
        cmsDoTransform(t->toRGB, in, out, cmsUInt32Number(n));
        for (int32_t i = 0; i < n; ++i)
            dst[done + i] = CreateRGB(uint8_t(out[3 * i] >> 8), uint8_t(out[3 * i + 1] >> 8), uint8_t(out[3 * i + 2] >> 8));
    }
}

// Goes through the row function, so a single pixel follows the same settings and path as rows;
// each call also takes the cache mutex.
TCMYK RGBToCMYK(TRGB rgb)
{
    TCMYK c;
    RGBToCMYKRow(&rgb, &c, 1);
    return c;
}

TRGB CMYKToRGB(TCMYK cmyk)
{
    TRGB c;
    CMYKToRGBRow(&cmyk, &c, 1);
    return c;
}

// ---------------------------------------------------------------------------------------------
// CIE L*a*b* (sRGB, D65).
namespace {
// The sRGB decoding curve: linear below 0.04045, otherwise a power of 2.4.
double SRGBToLinear(double c) { return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); }
// The CIE f function: cube root above 0.008856, a straight line below it, so that dark colours
// avoid the steep part of the root.
double LabF(double t) { return t > 0.008856 ? std::cbrt(t) : 7.787 * t + 16.0 / 116.0; }

// The linear value of every channel byte (the same expression as per pixel, computed once).
const double* LinearTable()
{
    // Built once, on first use, under the thread-safe initialisation of local statics; every byte
    // value 0..255 has its own entry.
    static const auto table = [] {
        std::vector<double> t(256);
        for (int i = 0; i < 256; ++i)
            t[size_t(i)] = SRGBToLinear(i / 255.0);
        return t;
    }();
    return table.data();
}

TCIELab LabFromLinear(double R, double G, double B)
{
    // Y needs no division because D65 white has Y = 1; X and Z are divided by the white point's X
    // and Z.
    const double Y = 0.212671 * R + 0.71516 * G + 0.072169 * B;
    const double X = (0.412453 * R + 0.35758 * G + 0.180423 * B) / 0.95047;
    const double Z = (0.019334 * R + 0.119193 * G + 0.950227 * B) / 1.088883;
    const double fy = LabF(Y);
    // Below 0.008856, L is linear in Y, matching the dark branch of LabF.
    const double L = Y > 0.008856 ? 116.0 * fy - 16.0 : 903.3 * Y;
    const double a = 500.0 * (LabF(X) - fy);
    const double b = 200.0 * (fy - LabF(Z));
    // L is scaled to 0..255 and truncated, not rounded: white gives Y = 1, L = 100 and a stored
    // byte of 255. a and b are truncated toward zero.
    return TCIELab{uint8_t(int64_t(L * 2.55)), int8_t(int64_t(a)), int8_t(int64_t(b))};
}
}  // namespace

TCIELab RGBToLab(TRGB rgb)
{
    const double* lin = LinearTable();
    // TRGB's r, g and b fields each index the linear table directly.
    return LabFromLinear(lin[rgb.r], lin[rgb.g], lin[rgb.b]);
}

TRGB LabToRGB(TCIELab lab)
{
    // 0.39215686275 is 100 / 255, which undoes the ×2.55 scaling of the stored L.
    const double fy = (lab.l * 0.39215686275 + 16.0) / 116.0;
    const double fx = fy + lab.a / 500.0;
    const double fz = fy - lab.b / 200.0;
    // Inverse of LabF: cube when the result is above 0.008856, otherwise the linear branch run
    // backwards (0.13793103448 being 16 / 116).
    auto inv = [](double f) {
        const double f3 = f * f * f;
        return f3 > 0.008856 ? f3 : (f - 0.13793103448) / 7.787;
    };
    const double X = inv(fx) * 0.95047, Y = inv(fy), Z = inv(fz) * 1.08883;
    // XYZ to linear sRGB. For l = 255 and a = b = 0, fy = 1 and X, Y, Z are the white point, so R,
    // G and B all come out close to 1, which gives 255.
    const double R = 3.2406 * X - 1.5372 * Y - 0.4986 * Z;
    const double G = -0.9689 * X + 1.8758 * Y + 0.0415 * Z;
    const double B = 0.0557 * X - 0.204 * Y + 1.057 * Z;
    auto gamma = [](double c) {
        // sRGB encoding (0.41666666667 is 1 / 2.4); the result is rounded, then clamped, because
        // out-of-gamut Lab values give channels below 0 or above 1.
        const double v = c <= 0.0031308 ? 12.92 * c : 1.055 * std::pow(c, 0.41666666667) - 0.055;
        return uint8_t(std::clamp<int64_t>(PXRound(v * 255.0), 0, 255));
    };
    return CreateRGB(gamma(R), gamma(G), gamma(B));
}

namespace {
// Direct-mapped memo for per-pixel colour functions: neighbouring pixels of real images repeat
// colours, and a hit costs a compare instead of three cube roots or powers.
template <typename In, typename Out, int Bits> class ColourMemo {
public:
    // 2^Bits slots, each key 0, so every slot starts out empty. Both vectors are allocated once
    // and never grow.
    ColourMemo() : keys_(size_t(1) << Bits, 0), values_(size_t(1) << Bits) {}
    // compute must depend only on its input, because its result is returned again for every later
    // hit on the same key.
    template <typename F> Out Get(const In& in, F compute)
    {
        uint32_t key = 0;
        // In must fit in four bytes; a three-byte TCIELab leaves the top byte of the key 0.
        std::memcpy(&key, &in, sizeof(In));
        key += 1;  // 0 marks an empty slot
        // Multiplicative hash in 32-bit arithmetic, which wraps; the top Bits bits of the product
        // pick the slot. With Bits = 14 the shift is 18 and slots run 0..16383. A colliding colour
        // simply overwrites the slot.
        const size_t slot = ((key * 2654435761u) >> (32 - Bits));
        if (keys_[slot] == key)
            return values_[slot];
        const Out v = compute(in);
        keys_[slot] = key;
        values_[slot] = v;
        return v;
    }

private:
    std::vector<uint32_t> keys_;
    std::vector<Out> values_;
};
}  // namespace

namespace {
// Rows go through the Lab formulas with a cube root of a few units in the last place instead of
// the library's: a float estimate from the exponent bits, then three Halley steps. Lanes of
// doubles, so that the loop vectorises. A result that lands within kLabTie of an integer, where
// that small difference could change the truncated byte, is recomputed by RGBToLab.
constexpr double kLabTie = 1e-7;
// Pixels per LabChunk call; it also sizes the stack arrays in RGBToLabRow.
constexpr int32_t kLabChunk = 256;

// One Halley step toward the y with y³ = t; each step roughly triples the number of correct
// digits.
inline double HalleyCbrt(double y, double t)
{
    const double y3 = y * y * y;
    return y * (y3 + 2.0 * t) / (2.0 * y3 + t);
}

// Cube root of t >= 0 for the bright branch of the Lab function (t > 0.008856); for smaller t the
// value is finite and unused.
inline double CbrtNear(double t)
{
    // The estimate is read from the bits of t in single precision, while the Halley steps refine
    // it against the double t.
    const float tf = float(t);
    uint32_t i;
    std::memcpy(&i, &tf, 4);
    i = i / 3 + 709921077u;
    float yf;
    std::memcpy(&yf, &i, 4);
    return HalleyCbrt(HalleyCbrt(HalleyCbrt(double(yf), t), t), t);
}

// c ? x : y through the bits, so that the compiler neither branches nor has to prove that the
// arithmetic it would skip cannot trap; the loop then vectorises.
inline double Pick(bool c, double x, double y)
{
    // m is all ones when c is true and zero otherwise, so the mask keeps exactly one operand's
    // bits. Both x and y are always computed, which is why CbrtNear runs even for small t.
    uint64_t xb, yb;
    std::memcpy(&xb, &x, 8);
    std::memcpy(&yb, &y, 8);
    const uint64_t m = uint64_t(0) - uint64_t(c);
    const uint64_t r = (xb & m) | (yb & ~m);
    double v;
    std::memcpy(&v, &r, 8);
    return v;
}

// Same branches and threshold as LabF, without a branch.
inline double LabFNear(double t) { return Pick(t > 0.008856, CbrtNear(t), 7.787 * t + 16.0 / 116.0); }

// 1 when v is within kLabTie of an integer (an int, so that the tests of a pixel combine without
// branches).
inline int NearInteger(double v)
{
    // int32_t(v) truncates toward zero, so f is the distance to the integer the final truncation
    // would give. For v = 12.99999995, f is above 1 - 1e-7; for v = -3.00000005, f is below 1e-7;
    // both are flagged.
    const double f = std::fabs(v - double(int32_t(v)));
    return int(f < kLabTie) | int(f > 1.0 - kLabTie);
}

// L * 2.55, a and b of n pixels, and whether each must be recomputed.
PX_VECTOR_CLONES void LabChunk(const uint8_t* __restrict s, const double* __restrict lin, double* __restrict lOut,
                               double* __restrict aOut, double* __restrict bOut, uint8_t* __restrict tie, int32_t n)
{
    for (int32_t i = 0; i < n; ++i) {
        // Source bytes are blue, green, red, so R is read at offset 2.
        const double R = lin[s[3 * i + 2]], G = lin[s[3 * i + 1]], B = lin[s[3 * i]];
        const double Y = 0.212671 * R + 0.71516 * G + 0.072169 * B;
        const double X = (0.412453 * R + 0.35758 * G + 0.180423 * B) / 0.95047;
        const double Z = (0.019334 * R + 0.119193 * G + 0.950227 * B) / 1.088883;
        const double fy = LabFNear(Y);
        const double bright = 116.0 * fy - 16.0, dark = 903.3 * Y;
        const double L = Pick(Y > 0.008856, bright, dark) * 2.55;
        const double a = 500.0 * (LabFNear(X) - fy);
        const double b = 200.0 * (fy - LabFNear(Z));
        lOut[i] = L;
        aOut[i] = a;
        bOut[i] = b;
        // Lanes that took no cube root are exact already.
        const int rooted = int(X > 0.008856) | int(Y > 0.008856) | int(Z > 0.008856);
        // A pixel is flagged only when some cube root was taken and at least one of its three
        // results sits at a truncation edge.
        tie[i] = uint8_t(rooted & (NearInteger(L) | NearInteger(a) | NearInteger(b)));
    }
}
}  // namespace

void RGBToLabRow(const TRGB* src, TCIELab* dst, int32_t count)
{
    const double* lin = LinearTable();
    double l[kLabChunk], a[kLabChunk], b[kLabChunk];
    uint8_t tie[kLabChunk];
    for (int32_t done = 0; done < count; done += kLabChunk) {
        const int32_t n = std::min(kLabChunk, count - done);
        LabChunk(reinterpret_cast<const uint8_t*>(src + done), lin, l, a, b, tie, n);
        // Flagged pixels are redone with the exact RGBToLab; the others are truncated the way
        // LabFromLinear truncates.
        for (int32_t i = 0; i < n; ++i)
            dst[done + i] = tie[i] ? RGBToLab(src[done + i])
                                   : TCIELab{uint8_t(int32_t(l[i])), int8_t(int32_t(a[i])), int8_t(int32_t(b[i]))};
    }
}

void LabToRGBRow(const TCIELab* src, TRGB* dst, int32_t count)
{
    // Short rows skip the memo, which would otherwise allocate its 16384 slots on this thread's
    // first use.
    if (count < 64) {
        for (int32_t i = 0; i < count; ++i)
            dst[i] = LabToRGB(src[i]);
        return;
    }
    // thread_local gives each thread its own table, so no locking is needed, and entries stay
    // valid across rows because LabToRGB depends only on its input.
    thread_local ColourMemo<TCIELab, TRGB, 14> memo;
    for (int32_t i = 0; i < count; ++i)
        dst[i] = memo.Get(src[i], LabToRGB);
}

// ---------------------------------------------------------------------------------------------
// The row colour converter.
namespace {

// Full-range YCbCr in 16-bit fixed point, rounded as JFIF decoders and encoders do.
struct YCbCrTables {
    // Decoding tables, indexed by a Cb or Cr byte: crR and cbB hold the already-rounded offsets,
    // while crG and cbG stay in fixed point so that green is rounded once, after their sum.
    int32_t crR[256], cbB[256], crG[256], cbG[256];
    // Encoding tables, indexed by a channel byte, in fixed point. The rounding half is folded into
    // bY and bCbCr, so each output byte needs only a sum and a shift.
    int32_t rY[256], gY[256], bY[256], rCb[256], gCb[256], bCbCr[256], gCr[256], bCr[256];
    YCbCrTables()
    {
        constexpr int shift = 16;
        constexpr int32_t half = 1 << (shift - 1);
        auto fix = [](double v) { return int32_t(v * (1 << shift) + 0.5); };
        for (int i = 0; i < 256; ++i) {
            const int x = i - 128;
            // The +half before the shift rounds; for Cr = 128, x = 0 and red gets no offset, so Y
            // = 100 with Cb = Cr = 128 decodes to gray 100.
            crR[i] = (fix(1.40200) * x + half) >> shift;
            cbB[i] = (fix(1.77200) * x + half) >> shift;
            crG[i] = -fix(0.71414) * x;
            cbG[i] = -fix(0.34414) * x + half;
            rY[i] = fix(0.29900) * i;
            gY[i] = fix(0.58700) * i;
            bY[i] = fix(0.11400) * i + half;
            rCb[i] = -fix(0.16874) * i;
            gCb[i] = -fix(0.33126) * i;
            // Blue into Cb and red into Cr share the factor one half, with the offset of 128.
            bCbCr[i] = fix(0.5) * i + (128 << shift) + half - 1;
            gCr[i] = -fix(0.41869) * i;
            bCr[i] = -fix(0.08131) * i;
        }
    }
};

// Built once, on first use.
const YCbCrTables& YCC()
{
    static const YCbCrTables tables;
    return tables;
}

inline uint8_t Clamp255(int32_t v) { return uint8_t(v < 0 ? 0 : (v > 255 ? 255 : v)); }

// Converts n pixels of layout from into TRGB bytes (blue, green, red). 16-bit layouts keep only
// the high byte of each word.
void ToBGR(TPXColorLayout from, const uint8_t* s, TRGB* d, int32_t n)
{
    auto* o = reinterpret_cast<uint8_t*>(d);
    switch (from) {
    case pxclBGR24: std::memcpy(o, s, size_t(n) * 3); break;
    // RGB and BGR differ only in the order of the outer two bytes.
    case pxclRGB24: PXSwapOuterBytes24(s, o, n); break;
    case pxclCMYK32: CMYKToRGBRow(reinterpret_cast<const TCMYK*>(s), d, n); break;
    case pxclCIELab24: LabToRGBRow(reinterpret_cast<const TCIELab*>(s), d, n); break;
    case pxclYCbCr24: {
        const YCbCrTables& t = YCC();
        for (int32_t i = 0; i < n; ++i) {
            const int y = s[3 * i], cb = s[3 * i + 1], cr = s[3 * i + 2];
            // Y plus the rounded offsets, clamped because YCbCr inputs can land outside 0..255.
            o[3 * i + 2] = Clamp255(y + t.crR[cr]);
            o[3 * i + 1] = Clamp255(y + ((t.cbG[cb] + t.crG[cr]) >> 16));
            o[3 * i] = Clamp255(y + t.cbB[cb]);
        }
        break;
    }
    case pxclRGB48LE:
        for (int32_t i = 0; i < n; ++i) {
            // Little-endian words: the high bytes of red, green and blue sit at offsets 1, 3 and
            // 5; red's goes to byte 2.
            o[3 * i] = s[6 * i + 5];
            o[3 * i + 1] = s[6 * i + 3];
            o[3 * i + 2] = s[6 * i + 1];
        }
        break;
    case pxclRGB48BE:
        for (int32_t i = 0; i < n; ++i) {
            // Big-endian words: the high bytes sit at offsets 0, 2 and 4.
            o[3 * i] = s[6 * i + 4];
            o[3 * i + 1] = s[6 * i + 2];
            o[3 * i + 2] = s[6 * i];
        }
        break;
    case pxclGray8:
        for (int32_t i = 0; i < n; ++i)
            o[3 * i] = o[3 * i + 1] = o[3 * i + 2] = s[i];
        break;
    case pxclBGRA32:
        for (int32_t i = 0; i < n; ++i) {
            // Alpha is dropped.
            o[3 * i] = s[4 * i];
            o[3 * i + 1] = s[4 * i + 1];
            o[3 * i + 2] = s[4 * i + 2];
        }
        break;
    }
}

// The reverse of ToBGR, from TRGB bytes into layout to.
void FromBGR(TPXColorLayout to, const TRGB* src, uint8_t* d, int32_t n)
{
    const auto* s = reinterpret_cast<const uint8_t*>(src);
    switch (to) {
    case pxclBGR24: std::memcpy(d, s, size_t(n) * 3); break;
    case pxclRGB24:
        for (int32_t i = 0; i < n; ++i) {
            d[3 * i] = s[3 * i + 2];
            d[3 * i + 1] = s[3 * i + 1];
            d[3 * i + 2] = s[3 * i];
        }
        break;
    case pxclCMYK32: RGBToCMYKRow(src, reinterpret_cast<TCMYK*>(d), n); break;
    case pxclCIELab24: RGBToLabRow(src, reinterpret_cast<TCIELab*>(d), n); break;
    case pxclYCbCr24: {
        const YCbCrTables& t = YCC();
        for (int32_t i = 0; i < n; ++i) {
            const int b = s[3 * i], g = s[3 * i + 1], r = s[3 * i + 2];
            // Each output byte is a single shift, since the rounding half and the 128 offset are
            // already in the tables.
            d[3 * i] = uint8_t((t.rY[r] + t.gY[g] + t.bY[b]) >> 16);
            d[3 * i + 1] = uint8_t((t.rCb[r] + t.gCb[g] + t.bCbCr[b]) >> 16);
            // Red into Cr uses the same table as blue into Cb.
            d[3 * i + 2] = uint8_t((t.bCbCr[r] + t.gCr[g] + t.bCr[b]) >> 16);
        }
        break;
    }
    case pxclRGB48LE:
        for (int32_t i = 0; i < n; ++i) {
            // Writing the byte into both halves of a word gives v × 257, so 0xAB becomes 0xABAB.
            d[6 * i] = d[6 * i + 1] = s[3 * i + 2];
            d[6 * i + 2] = d[6 * i + 3] = s[3 * i + 1];
            d[6 * i + 4] = d[6 * i + 5] = s[3 * i];
        }
        break;
    case pxclRGB48BE:
        // v * 257 has the same byte twice: both byte orders look alike.
        FromBGR(pxclRGB48LE, src, d, n);
        break;
    case pxclGray8: {
        const auto& st = PXGlobalSettings();
        // Weights come from the global settings; the sum is divided by 100 and truncated, so
        // weights summing to 100 map white to 255.
        const int64_t wr = st.GrayWeightRed, wg = st.GrayWeightGreen, wb = st.GrayWeightBlue;
        for (int32_t i = 0; i < n; ++i)
            d[i] = uint8_t((s[3 * i + 2] * wr + s[3 * i + 1] * wg + s[3 * i] * wb) / 100);
        break;
    }
    case pxclBGRA32:
        for (int32_t i = 0; i < n; ++i) {
            d[4 * i] = s[3 * i];
            d[4 * i + 1] = s[3 * i + 1];
            d[4 * i + 2] = s[3 * i + 2];
            // Alpha is opaque.
            d[4 * i + 3] = 255;
        }
        break;
    }
}

bool IsRGB48(TPXColorLayout l) { return l == pxclRGB48LE || l == pxclRGB48BE; }

}  // namespace

// The default covers the four three-byte layouts: BGR24, RGB24, CIELab24 and YCbCr24.
int32_t PXColorLayoutBytes(TPXColorLayout layout)
{
    switch (layout) {
    case pxclCMYK32:
    case pxclBGRA32: return 4;
    case pxclRGB48LE:
    case pxclRGB48BE: return 6;
    case pxclGray8: return 1;
    default: return 3;
    }
}

// Owns one lcms transform from the input profile to sRGB blue-green-red bytes.
struct TPXColorConverter::Profile {
    cmsHTRANSFORM transform = nullptr;
    ~Profile()
    {
        if (transform)
            cmsDeleteTransform(transform);
    }
};

// The converter's profile is set only when every step below succeeds; any failure leaves the
// built-in paths in use, and UsesProfile reports false.
TPXColorConverter::TPXColorConverter(TPXColorLayout from, TPXColorLayout to, const std::vector<uint8_t>* inputProfile)
    : from_(from), to_(to)
{
    // A null or empty profile, or EnableCMS off, means no profile at all.
    if (!inputProfile || inputProfile->empty() || !PXGlobalSettings().EnableCMS)
        return;
    cmsHPROFILE in = cmsOpenProfileFromMem(inputProfile->data(), cmsUInt32Number(inputProfile->size()));
    if (!in)
        return;
    // lcms 16-bit types read words in native byte order, and the _SE types read them swapped, so
    // endianness decides which one matches each layout.
    const bool little = std::endian::native == std::endian::little;
    cmsUInt32Number format = 0;
    // A format is chosen only where the profile's colour space matches the source layout; every
    // other pairing (for example a Lab or YCbCr source, or a gray source under an RGB profile)
    // leaves format at 0 and no profile is applied.
    switch (cmsGetColorSpace(in)) {
    case cmsSigRgbData:
        if (from == pxclRGB24)
            format = TYPE_RGB_8;
        else if (from == pxclBGR24)
            format = TYPE_BGR_8;
        else if (from == pxclBGRA32)
            format = TYPE_BGRA_8;
        else if (from == pxclRGB48LE)
            format = little ? TYPE_RGB_16 : TYPE_RGB_16_SE;
        else if (from == pxclRGB48BE)
            format = little ? TYPE_RGB_16_SE : TYPE_RGB_16;
        break;
    case cmsSigGrayData:
        if (from == pxclGray8)
            format = TYPE_GRAY_8;
        break;
    case cmsSigCmykData:
        // The library's CMYK bytes are 255 minus the ink.
        if (from == pxclCMYK32)
            format = TYPE_CMYK_8_REV;
        break;
    default: break;
    }
    if (format != 0) {
        if (cmsHPROFILE srgb = cmsCreate_sRGBProfile()) {
            auto p = std::make_unique<Profile>();
            // The output is TYPE_BGR_8 so that results land straight in the TRGB buffer; a BGRA
            // source loses its alpha.
            p->transform = cmsCreateTransform(in, format, srgb, TYPE_BGR_8, INTENT_PERCEPTUAL, cmsFLAGS_NOCACHE);
            cmsCloseProfile(srgb);
            if (p->transform)
                profile_ = std::move(p);
        }
    }
    // The input profile is closed on every path once it has been opened; the transform no longer
    // needs it.
    cmsCloseProfile(in);
}

// Defined here, where Profile is complete, which unique_ptr<Profile> requires in order to delete
// it.
TPXColorConverter::~TPXColorConverter() = default;

bool TPXColorConverter::UsesProfile() const { return profile_ != nullptr; }

void TPXColorConverter::Convert(const void* src, void* dst, int32_t count)
{
    // A count of zero or below writes nothing.
    if (count <= 0)
        return;
    const auto* s = static_cast<const uint8_t*>(src);
    auto* d = static_cast<uint8_t*>(dst);
    if (!profile_) {
        if (from_ == to_) {
            // Same layout: a plain byte copy.
            std::memcpy(d, s, size_t(count) * size_t(PXColorLayoutBytes(from_)));
            return;
        }
        if (IsRGB48(from_) && IsRGB48(to_)) {
            // Between the two 48-bit layouts only the byte order of each word changes: count × 3
            // words, each with its bytes swapped.
            for (int32_t i = 0; i < count * 3; ++i) {
                d[2 * i] = s[2 * i + 1];
                d[2 * i + 1] = s[2 * i];
            }
            return;
        }
        if (to_ == pxclBGR24) {
            ToBGR(from_, s, reinterpret_cast<TRGB*>(d), count);
            return;
        }
        if (from_ == pxclBGR24) {
            FromBGR(to_, reinterpret_cast<const TRGB*>(s), d, count);
            return;
        }
    }
    // buffer_ only grows, to at most kChunk pixels. Because it is shared by all calls, one
    // converter must not run Convert on two threads at once.
    if (buffer_.size() < size_t(std::min(count, kChunk)))
        buffer_.resize(size_t(std::min(count, kChunk)));
    const int32_t inBytes = PXColorLayoutBytes(from_), outBytes = PXColorLayoutBytes(to_);
    for (int32_t done = 0; done < count; done += kChunk) {
        const int32_t n = std::min(kChunk, count - done);
        // 64-bit offsets keep done × bytes per pixel from overflowing int32 on very long rows. A
        // profile always sends its output through FromBGR, even when the target is BGR24.
        if (profile_)
            cmsDoTransform(profile_->transform, s + int64_t(done) * inBytes, buffer_.data(), cmsUInt32Number(n));
        else
            ToBGR(from_, s + int64_t(done) * inBytes, buffer_.data(), n);
        FromBGR(to_, buffer_.data(), d + int64_t(done) * outBytes, n);
    }
}

void ConvertColorRow(TPXColorLayout from, const void* src, TPXColorLayout to, void* dst, int32_t count)
{
    // No profile is passed, so this always takes the built-in paths.
    TPXColorConverter converter(from, to);
    converter.Convert(src, dst, count);
}

/*
 * Draws a source bitmap of any supported pixel format into a px24RGB destination, either sampled
 * through per-axis tables of source indexes or resampled with a filter. StretchTo24Bit builds one
 * map per axis with BuildAxis, then either draws directly (DirectPath) or resamples the visible
 * source part into a temporary bitmap and draws that 1:1 (FilteredPath, which ends in DirectPath).
 * TRowMapper turns source rows into blue, green, red bytes, with the display window, contrast,
 * offsets, mask and display palette applied through lookup tables built once. PXMakeRowTo24 offers
 * the same conversion without those adjustments. The source stays in read access while a drawing
 * runs.
 */
#include "view/pxrender.h"

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>
#include <cmath>
#include <cstring>

#include "bitmap/pxcolorspace.h"
#include "common/kvpxutils.h"
#include "common/pxsettings.h"
#include "view/pxresample.h"

namespace {

// Restores the source's access mode however the drawing ends.
class TAccessGuard {
public:
    // Saves the current access mode and switches to read access; the destructor puts the saved
    // mode back, and copying is deleted so it is put back exactly once.
    explicit TAccessGuard(TPXBitmap& b) : b_(b), old_(b.Access()) { b_.SetAccess(iaRead); }
    ~TAccessGuard() { b_.SetAccess(old_); }
    TAccessGuard(const TAccessGuard&) = delete;
    TAccessGuard& operator=(const TAccessGuard&) = delete;

private:
    TPXBitmap& b_;
    TPXAccess old_;
};

// Equal limits (both 0, for instance) mean that no window is set.
bool HasWindow(TPXBitmap& b) { return b.DisplayRangeMax != b.DisplayRangeMin; }
bool HasContrastOrOffsets(TPXBitmap& b)
{
    return b.DisplayContrast != 0 || b.DisplayOffsets[0] != 0 || b.DisplayOffsets[1] != 0 || b.DisplayOffsets[2] != 0;
}

uint8_t Window(double v, double lo, double hi)
{
    // Values at or below lo give 0, and so does NaN, since the test fails for it.
    if (!(v > lo))
        return 0;
    if (v > hi)
        return 255;
    // Linear and rounded: with lo 0 and hi 1000, a value of 500 gives floor(127.5 + 0.5) = 128.
    return ClampByte(int(std::floor((v - lo) / (hi - lo) * 255.0 + 0.5)));
}

// Maps rows of one source bitmap to px24RGB, with or without its display adjustments. Read-only
// after construction, so several threads may share one.
class TRowMapper {
public:
    // Everything is worked out here, so Map can be const and shared across threads. Adjustment
    // tables are built only when adjustments is true.
    TRowMapper(TPXBitmap& src, bool adjustments) : src_(src), fmt_(src.PixelFormat())
    {
        // CMYK with an embedded profile is shown through it (the converter applies profiles only
        // while colour management is enabled in the settings).
        if (fmt_ == pxCMYK && PXGlobalSettings().ApplyColorProfileOnRendering && !src.InputProfile.empty()) {
            auto conv = std::make_shared<TPXColorConverter>(pxclCMYK32, pxclBGR24, &src.InputProfile);
            // A converter that cannot use the profile is dropped, and Gather falls back to
            // CMYKToRGBRow.
            if (conv->UsesProfile())
                cmykProfile_ = std::move(conv);
        }
        if (fmt_ == px8p) {
            palette_ = src.Palette();
            // Padding to 256 entries keeps every byte value a valid index in Gather, even when the
            // palette is short.
            palette_.resize(256);
            // Taken from the palette before the padding, which always makes palette_ non-empty.
            emptyPalette_ = src.Palette().empty();
        }
        // Without adjustments, the mask and the display palette are skipped too, so only the
        // format conversion happens.
        if (!adjustments)
            return;
        const bool window = HasWindow(src), contrast = HasContrastOrOffsets(src);
        const double lo = src.DisplayRangeMin, hi = src.DisplayRangeMax;
        switch (fmt_) {
        case px8g:
            if (window) {
                adjust_ = true;
                for (int v = 0; v < 256; ++v)
                    lut_[0][size_t(v)] = Window(v, lo, hi);
            }
            break;
        case px16g:
            if (window) {
                adjust_ = true;
                // 16-bit grey indexes a 65536-entry table, so the window sees the full value, not
                // only its high byte.
                lut16_[0].resize(65536);
                for (int v = 0; v < 65536; ++v)
                    lut16_[0][size_t(v)] = Window(v, lo, hi);
            }
            break;
        case px32f:
            // Float pixels get no table; Gather applies the window to each value. Contrast and
            // offsets are ignored for this format.
            adjust_ = window;
            break;
        case px24RGB:
        case px32RGB:
            if (window || contrast) {
                adjust_ = true;
                // A 16.16 fixed-point factor: contrast 10 gives 131072 (×2), and contrast -25
                // gives 32768 (×0.5).
                const int64_t a = ContrastFactor8(src.DisplayContrast);
                // Channel order of the tables: blue, green, red (the order of the pixel bytes).
                for (int c = 0; c < 3; ++c) {
                    // DisplayOffsets are in red, green, blue order, so the blue table (c = 0)
                    // takes offsets[2].
                    const int32_t off = src.DisplayOffsets[2 - c];
                    for (int v = 0; v < 256; ++v) {
                        int64_t t = v;
                        if (contrast) {
                            // Example with factor ×2, v 200 and offset 0: 131072 × 72 / 65536 +
                            // 128 = 272, clamped to 255. With contrast 0 and only an offset of 20,
                            // v 100 becomes 120.
                            const int64_t m = a * (int64_t(v) + off - 128);
                            t = int64_t(ClampByte(int(m / 65536 + 128)));
                        }
                        lut_[size_t(c)][size_t(v)] =
                            (window && fmt_ == px24RGB) ? Window(double(t), lo, hi) : uint8_t(t);
                    }
                }
            }
            break;
        case pxRGB48:
            if (window || contrast) {
                adjust_ = true;
                // The same contrast curve as ContrastFactor8, kept in floating point because it
                // works on 16-bit values.
                const double f = src.DisplayContrast < 0 ? 1.0 - std::sqrt(-double(src.DisplayContrast)) / 10.0
                                                         : double(src.DisplayContrast) / 10.0 + 1.0;
                // Stored red, green, blue. The contrast works on the 16-bit value; a window then
                // maps the 16-bit result to 0..255 (its limits are in 16-bit units).
                for (int c = 0; c < 3; ++c) {
                    lut16_[size_t(c)].resize(65536);
                    const int32_t off = src.DisplayOffsets[c];
                    for (int v = 0; v < 65536; ++v) {
                        int64_t t = v;
                        if (contrast)
                            t = std::clamp<int64_t>(PXTrunc((double(v) + off - 32768.0) * f + 32768.0), 0, 65535);
                        // With no window, the top byte of the adjusted value is used, e.g. 0x8000
                        // gives 128.
                        lut16_[size_t(c)][size_t(v)] = window ? Window(double(t), lo, hi) : uint8_t(t >> 8);
                    }
                }
            }
            break;
        default:
            break;  // 1-bit, palette, CMYK and Lab take no adjustment but the display palette
        }
        // A selection mask that is neither empty nor full limits the adjustments to its pixels.
        if (adjust_ && fmt_ != px32RGB && src.ProcessingMask && !src.ProcessingMask->Empty() &&
            src.ProcessingMask->Width == src.Width() && src.ProcessingMask->Height == src.Height() &&
            !src.ProcessingMask->IsFull() &&
            std::any_of(src.ProcessingMask->Data.begin(), src.ProcessingMask->Data.end(), [](uint8_t v) { return v; }))
            mask_ = src.ProcessingMask.get();
        // Only a colour map of exactly 256 entries is used, indexed by each pixel's weighted grey
        // value; CMYK sources never use it.
        if (fmt_ != pxCMYK && src.ColorMap().size() == 256)
            displayPalette_ = &src.ColorMap();
    }

    // Nothing is drawn for a palette image without a palette.
    bool WritesNothing() const { return emptyPalette_; }

    // n pixels of source row `row` (its bytes in srow) at the columns cols[0..n) as blue, green,
    // red into out.
    void Map(const uint8_t* srow, int32_t row, const int32_t* cols, int32_t n, uint8_t* out) const
    {
        if (!adjust_) {
            Gather(srow, cols, n, out, false);
        } else if (!mask_) {
            Gather(srow, cols, n, out, true);
        } else {
            // Scratch space kept per thread, so threads sharing one mapper never write to the same
            // buffer.
            thread_local std::vector<uint8_t> adjusted;
            adjusted.resize(size_t(n) * 3);
            // Both versions are gathered for the whole run; the adjusted pixel then replaces the
            // plain one wherever the mask byte is non-zero.
            Gather(srow, cols, n, out, false);
            Gather(srow, cols, n, adjusted.data(), true);
            const uint8_t* m = mask_->Row(row);
            for (int32_t i = 0; i < n; ++i)
                if (m[cols[i]])
                    std::memcpy(out + 3 * i, adjusted.data() + 3 * i, 3);
        }
        if (displayPalette_) {
            const auto& s = PXGlobalSettings();
            const TRGB* p = displayPalette_->data();
            for (int32_t i = 0; i < n; ++i) {
                uint8_t* o = out + 3 * i;
                // Weighted grey from the settings' weights divided by 100: with weights 30, 59 and
                // 11, red 200, green 100 and blue 50 give (6000 + 5900 + 550) / 100 = 124, so
                // palette entry 124 is used.
                const int g = (o[2] * s.GrayWeightRed + o[1] * s.GrayWeightGreen + o[0] * s.GrayWeightBlue) / 100;
                // The clamp keeps the index inside the 256 entries, whatever the weights add up
                // to.
                const TRGB c = p[std::clamp(g, 0, 255)];
                o[0] = c.b;
                o[1] = c.g;
                o[2] = c.r;
            }
        }
    }

private:
    static int64_t ContrastFactor8(int32_t c)
    {
        return c < 0 ? PXTrunc((1.0 - std::sqrt(-double(c)) / 10.0) * 65536.0) : PXTrunc((c / 10.0 + 1.0) * 65536.0);
    }

    void Gather(const uint8_t* s, const int32_t* cols, int32_t n, uint8_t* out, bool adj) const
    {
        switch (fmt_) {
        case px1g:
            for (int32_t i = 0; i < n; ++i) {
                const int32_t x = cols[i];
                // Bits are read most significant first: column 10 is bit 0x20 of byte 1. A set bit
                // shows white.
                const uint8_t v = (s[x >> 3] & (0x80 >> (x & 7))) ? 255 : 0;
                out[3 * i] = out[3 * i + 1] = out[3 * i + 2] = v;
            }
            break;
        case px8p: {
            const TRGB* p = palette_.data();
            for (int32_t i = 0; i < n; ++i)
                std::memcpy(out + 3 * i, p + s[cols[i]], 3);
            break;
        }
        case px8g:
            if (adj) {
                const uint8_t* l = lut_[0].data();
                for (int32_t i = 0; i < n; ++i)
                    out[3 * i] = out[3 * i + 1] = out[3 * i + 2] = l[s[cols[i]]];
            } else {
                for (int32_t i = 0; i < n; ++i)
                    out[3 * i] = out[3 * i + 1] = out[3 * i + 2] = s[cols[i]];
            }
            break;
        case px16g:
            if (adj) {
                const uint8_t* l = lut16_[0].data();
                for (int32_t i = 0; i < n; ++i)
                    out[3 * i] = out[3 * i + 1] = out[3 * i + 2] = l[ReadLE16(s + 2 * cols[i])];
            } else {
                for (int32_t i = 0; i < n; ++i)
                    out[3 * i] = out[3 * i + 1] = out[3 * i + 2] = s[2 * cols[i] + 1];
            }
            break;
        case px24RGB:
            for (int32_t i = 0; i < n; ++i) {
                const uint8_t* p = s + 3 * cols[i];
                out[3 * i] = p[0];
                out[3 * i + 1] = p[1];
                out[3 * i + 2] = p[2];
            }
            // The bytes are copied in their stored order first, and then each goes through its
            // channel's table.
            if (adj)
                ApplyLut8(out, n);
            break;
        case px32RGB:
            // The fourth byte of each 32-bit pixel is skipped.
            for (int32_t i = 0; i < n; ++i) {
                const uint8_t* p = s + 4 * cols[i];
                out[3 * i] = p[0];
                out[3 * i + 1] = p[1];
                out[3 * i + 2] = p[2];
            }
            if (adj)
                ApplyLut8(out, n);
            break;
        case px32f:
            for (int32_t i = 0; i < n; ++i) {
                float v;
                std::memcpy(&v, s + 4 * cols[i], 4);
                uint8_t g;
                if (adj)
                    g = Window(double(v), src_.DisplayRangeMin, src_.DisplayRangeMax);
                else if (!(v >= 0.0f))
                    g = 0;  // below 0 or not a number
                else if (v > 1.0f)
                    g = 255;
                else
                    g = uint8_t(PXTrunc(double(v) * 255.0));
                out[3 * i] = out[3 * i + 1] = out[3 * i + 2] = g;
            }
            break;
        case pxCMYK: {
            thread_local std::vector<TCMYK> tmp;
            // The selected pixels are packed into a contiguous row, because the converters take
            // whole rows.
            tmp.resize(size_t(n));
            for (int32_t i = 0; i < n; ++i)
                std::memcpy(&tmp[size_t(i)], s + 4 * cols[i], 4);
            if (cmykProfile_) {
                // Converter calls are serialized here, so threads sharing one mapper take turns at
                // the profile.
                const std::lock_guard<std::mutex> lock(*cmykMutex_);
                cmykProfile_->Convert(tmp.data(), out, n);
            } else {
                CMYKToRGBRow(tmp.data(), reinterpret_cast<TRGB*>(out), n);
            }
            break;
        }
        case pxRGB48:
            if (adj) {
                for (int32_t i = 0; i < n; ++i) {
                    const uint8_t* p = s + 6 * cols[i];
                    // Samples are stored red, green, blue, each a little-endian 16-bit value; the
                    // output is written in reverse order, so blue comes first.
                    out[3 * i + 2] = lut16_[0][ReadLE16(p)];
                    out[3 * i + 1] = lut16_[1][ReadLE16(p + 2)];
                    out[3 * i] = lut16_[2][ReadLE16(p + 4)];
                }
            } else {
                for (int32_t i = 0; i < n; ++i) {
                    const uint8_t* p = s + 6 * cols[i];
                    // Without adjustments, the high byte of each sample is taken.
                    out[3 * i + 2] = p[1];
                    out[3 * i + 1] = p[3];
                    out[3 * i] = p[5];
                }
            }
            break;
        case pxCIELab: {
            thread_local std::vector<TCIELab> lab;
            lab.resize(size_t(n));
            for (int32_t i = 0; i < n; ++i)
                std::memcpy(&lab[size_t(i)], s + 3 * cols[i], 3);
            LabToRGBRow(lab.data(), reinterpret_cast<TRGB*>(out), n);
            break;
        }
        default:
            // Formats not listed here draw black.
            std::memset(out, 0, size_t(n) * 3);
            break;
        }
    }

    void ApplyLut8(uint8_t* out, int32_t n) const
    {
        const uint8_t *b = lut_[0].data(), *g = lut_[1].data(), *r = lut_[2].data();
        for (int32_t i = 0; i < n; ++i) {
            out[3 * i] = b[out[3 * i]];
            out[3 * i + 1] = g[out[3 * i + 1]];
            out[3 * i + 2] = r[out[3 * i + 2]];
        }
    }

    TPXBitmap& src_;
    TPXPixelFormat fmt_;
    bool adjust_ = false;
    bool emptyPalette_ = false;
    TPXArrayOfTRGB palette_;
    std::array<std::array<uint8_t, 256>, 3> lut_{};
    // Only the formats that use 16-bit tables size these, to 65536 entries each; the others leave
    // them empty.
    std::array<std::vector<uint8_t>, 3> lut16_;
    const TPXMask* mask_ = nullptr;
    const TPXArrayOfTRGB* displayPalette_ = nullptr;
    std::shared_ptr<TPXColorConverter> cmykProfile_;
    // Shared through a pointer, so the mapper keeps one lock for its converter.
    std::shared_ptr<std::mutex> cmykMutex_ = std::make_shared<std::mutex>();
};

// The written part of one axis: destination indexes [first, first + count) and the source index
// of each.
struct TAxis {
    // Destination index of Map[0]; Map[k] is the source index drawn at First + k.
    int32_t First = 0;
    std::vector<int32_t> Map;
    int32_t Count() const { return int32_t(Map.size()); }
};

// Destination range [lo, hi) of an axis, its source indexes from the table (or the scale), with
// the entries that fall outside the source dropped at both ends.
void BuildAxis(int64_t lo, int64_t hi, int32_t dst, int32_t dstSize, int32_t src, int32_t srcSize,
               int32_t sourceExtent, const std::vector<int32_t>* table, TAxis& axis)
{
    axis.Map.clear();
    // Until a valid entry is found, First moves past the entries that are dropped.
    axis.First = int32_t(std::max<int64_t>(lo, 0));
    if (hi <= lo)
        return;
    axis.Map.reserve(size_t(hi - lo));
    for (int64_t x = lo; x < hi; ++x) {
        // i is the offset inside the destination rectangle. It indexes the table, or it is scaled:
        // with dst 10, dstSize 200, src 0 and srcSize 100, x 50 gives i 40 and source index 20.
        const int64_t i = x - dst;
        int64_t s;
        // An empty table counts as no table. Indexes past the table's end give -1 and are dropped.
        if (table && !table->empty())
            s = i < int64_t(table->size()) ? (*table)[size_t(i)] : -1;
        else
            s = PXTrunc(double(i) * srcSize / dstSize + src);
        // Out-of-range entries before the first valid one move First forward; the first one after
        // a valid entry ends the axis.
        if (s < 0 || s >= sourceExtent) {
            if (axis.Map.empty()) {
                axis.First = int32_t(x + 1);
                continue;
            }
            break;  // past the source: the rest is dropped
        }
        axis.Map.push_back(int32_t(s));
    }
}

bool Contiguous(const std::vector<int32_t>& m)
{
    // True when the last index minus the first equals the count minus one. For a map that rises by
    // 0 or 1 per step, such as 5, 6, 7, this means a 1:1 run that can be copied in one block.
    return !m.empty() && int64_t(m.back()) - m.front() == int64_t(m.size()) - 1;
}

inline void BlendPixel(uint8_t* d, const uint8_t* s, int32_t f)
{
    if (f <= 0)
        return;
    if (f >= 255) {  // an opaque pixel shows its own colour exactly
        d[0] = s[0];
        d[1] = s[1];
        d[2] = s[2];
        return;
    }
    for (int c = 0; c < 3; ++c)
        d[c] = uint8_t(d[c] + ((f * (int32_t(s[c]) - int32_t(d[c]))) >> 8));
}

struct TDirectJob {
    TPXBitmap* Source;
    TPXBitmap* Dest;
    const TAxis* Cols;
    const TAxis* Rows;
    const TPXStretchOptions* Options;
    bool UseAlpha;  // alpha channel present, not full, and asked for
};

void DirectPath(const TDirectJob& job)
{
    TPXBitmap& src = *job.Source;
    TPXBitmap& dst = *job.Dest;
    const TAxis& cols = *job.Cols;
    const TAxis& rows = *job.Rows;
    const TPXStretchOptions& o = *job.Options;
    const int32_t n = cols.Count();
    if (n <= 0 || rows.Count() <= 0)
        return;
    const TRowMapper mapper(src, true);
    if (mapper.WritesNothing())
        return;
    // Only with full transparency, full opacity and no alpha channel can mapped pixels be written
    // straight over the destination.
    const bool opaque = o.Transparency >= 255 && o.Opacity >= 1.0 && !job.UseAlpha;
    TPXBitmap* alpha = job.UseAlpha ? src.AlphaChannelIfPresent() : nullptr;
    // Without alpha the weight is the layer's transparency times its opacity.
    const int32_t constantWeight = int32_t(PXTrunc(o.Opacity * std::min(o.Transparency, 255)));
    // The fastest case: the source bytes are already the destination's format with no adjustments,
    // so each row is one memcpy.
    const bool rowCopy = opaque && src.PixelFormat() == px24RGB && o.BlendOperation == 0 &&
                         !PXHasDisplayAdjustments(src) && Contiguous(cols.Map);
    // Rows of an in-memory, non-virtual destination stay valid, so the row above can be read back.
    // For other destinations, the last written row is kept in previous.
    const bool destRowsStay = dst.Location() == pxMemory && !dst.IsVirtual();
    std::vector<uint8_t> mapped(opaque ? 0 : size_t(n) * 3), previous(o.RowRepeatAllowed && !destRowsStay ? size_t(n) * 3 : 0);
    std::vector<uint8_t> alphaRow(alpha ? size_t(n) : 0);
    const int32_t* cm = cols.Map.data();
    int32_t lastSource = -1;
    int32_t lastDest = -1;
    for (int32_t i = 0; i < rows.Count(); ++i) {
        const int32_t y = rows.First + i, sr = rows.Map[size_t(i)];
        uint8_t* drow = dst.Scanline(y);
        if (!drow)
            continue;
        uint8_t* d = drow + size_t(cols.First) * 3;
        // With RowRepeatAllowed, a row drawn from the same source row as the destination row just
        // above copies that row instead of mapping and blending again.
        if (o.RowRepeatAllowed && sr == lastSource && lastDest == y - 1) {
            const uint8_t* above = destRowsStay ? dst.Scanline(y - 1) + size_t(cols.First) * 3 : previous.data();
            std::memcpy(d, above, size_t(n) * 3);
            lastDest = y;
            continue;
        }
        if (alpha) {
            // Rows and columns outside the alpha channel count as opaque (255).
            const uint8_t* a = sr < alpha->Height() ? alpha->Scanline(sr) : nullptr;
            const int32_t aw = alpha->Width();
            for (int32_t k = 0; k < n; ++k)
                alphaRow[size_t(k)] = (a && cm[k] < aw) ? a[cm[k]] : 255;
        }
        const uint8_t* srow = src.Scanline(sr);
        // A source row that cannot be fetched is skipped without updating lastSource, so the next
        // row cannot repeat from it.
        if (!srow)
            continue;
        if (rowCopy) {
            std::memcpy(d, srow + size_t(cm[0]) * 3, size_t(n) * 3);
        } else if (opaque) {
            mapper.Map(srow, sr, cm, n, d);
        } else {
            mapper.Map(srow, sr, cm, n, mapped.data());
            const uint8_t* s = mapped.data();
            if (alpha) {
                for (int32_t k = 0; k < n; ++k) {
                    // Per pixel, the weight is opacity × min(transparency, alpha): opacity 1,
                    // transparency 255 and alpha 64 give 64.
                    const int32_t f = int32_t(PXTrunc(o.Opacity * std::min<int32_t>(o.Transparency, alphaRow[size_t(k)])));
                    BlendPixel(d + 3 * k, s + 3 * k, f);
                }
            } else {
                for (int32_t k = 0; k < n; ++k)
                    BlendPixel(d + 3 * k, s + 3 * k, constantWeight);
            }
        }
        if (o.RowRepeatAllowed) {
            if (!destRowsStay)
                std::memcpy(previous.data(), d, size_t(n) * 3);
            lastSource = sr;
            lastDest = y;
        }
    }
}

bool AlphaDrawn(TPXBitmap& src, bool useAlpha)
{
    if (!useAlpha)
        return false;
    TPXBitmap* a = src.AlphaChannelIfPresent();
    // Alpha is used only when it is asked for and the channel exists, is not marked full and has
    // pixels.
    return a && !a->Full() && a->Width() > 0 && a->Height() > 0;
}

// Resamples the visible source part at the destination size and draws it 1:1.
void FilteredPath(TPXBitmap& src, TPXBitmap& dst, const TAxis& cols, const TAxis& rows, const TPXStretchOptions& o)
{
    const int32_t dw = cols.Count(), dh = rows.Count();
    // The smallest and largest source indexes of each axis bound the source rectangle sw × sh that
    // is resampled to dw × dh.
    const int32_t c0 = *std::min_element(cols.Map.begin(), cols.Map.end());
    const int32_t c1 = *std::max_element(cols.Map.begin(), cols.Map.end());
    const int32_t r0 = *std::min_element(rows.Map.begin(), rows.Map.end());
    const int32_t r1 = *std::max_element(rows.Map.begin(), rows.Map.end());
    const int32_t sw = c1 - c0 + 1, sh = r1 - r0 + 1;
    const TPXPixelFormat fmt = src.PixelFormat();
    const bool useAlpha = AlphaDrawn(src, o.UseAlpha);
    // Row fetching is marked thread-safe only for sources held in memory and not virtual.
    const bool memoryRows = src.Location() != pxFile && !src.IsVirtual();
    TPXBitmap result;
    result.SetLocation(pxMemory);
    bool copyDisplay = false;

    if (fmt == px1g) {
        // A 1-bit image shown at the same or a smaller width is averaged, not convolved.
        if (dw <= sw && !useAlpha && o.Filter != rfProjectBW && o.Filter != rfProjectWB) {
            if (!result.Allocate(dw, dh, px24RGB))
                return;
            ShrinkMonochrome(src, c0, r0, sw, sh, result);
        } else {
            TPXResampleSource s;
            s.Width = sw;
            s.Height = sh;
            s.Channels = 1;
            s.ThreadSafe = memoryRows;
            // Expands the selected bits to bytes of 0 or 255 in a per-thread buffer.
            s.Row = [&src, c0, r0, sw](int32_t y) -> const uint8_t* {
                thread_local std::vector<uint8_t> buffer;
                buffer.resize(size_t(sw));
                const uint8_t* r = src.Scanline(r0 + y);
                if (!r)
                    return nullptr;
                for (int32_t x = 0; x < sw; ++x) {
                    const int32_t b = c0 + x;
                    buffer[size_t(x)] = (r[b >> 3] & (0x80 >> (b & 7))) ? 255 : 0;
                }
                return buffer.data();
            };
            if (!result.Allocate(dw, dh, px24RGB))
                return;
            PXResample1BitRows(s, &result, o.Filter);
        }
        copyDisplay = true;
    } else {
        // The mask uses the source's geometry and cannot follow into the resampled result. So with
        // a mask and adjustments, pixels are mapped, with the mask applied, before resampling.
        const bool masked = src.ProcessingMask != nullptr && PXHasDisplayAdjustments(src);
        // These formats are resampled in their own format; their display settings are copied to
        // the result and applied by DirectPath at the end.
        const bool native = (fmt == px8g || fmt == px16g || fmt == px24RGB) && !masked;
        TPXResampleSource s;
        s.Width = sw;
        s.Height = sh;
        s.ThreadSafe = memoryRows;
        if (native) {
            const int32_t bpp = PixelFormatBits(fmt) / 8;
            s.Channels = fmt == px24RGB ? 3 : 1;
            s.BytesPerSample = fmt == px16g ? 2 : 1;
            s.Row = [&src, c0, r0, bpp](int32_t y) -> const uint8_t* {
                const uint8_t* r = src.Scanline(r0 + y);
                return r ? r + size_t(c0) * size_t(bpp) : nullptr;
            };
            if (!result.Allocate(dw, dh, fmt))
                return;
            copyDisplay = true;
        } else {
            // Other formats are resampled as the colours they display.
            auto mapper = std::make_shared<TRowMapper>(src, true);
            // Source columns c0 .. c0 + sw - 1, in order.
            std::vector<int32_t> identity(static_cast<size_t>(sw));
            for (int32_t x = 0; x < sw; ++x)
                identity[size_t(x)] = c0 + x;
            // The mapper and the column list are held by shared pointers captured in s.Row, so
            // they stay alive as long as that function is kept.
            auto cols24 = std::make_shared<std::vector<int32_t>>(std::move(identity));
            // A palette image without a palette draws nothing at all.
            if (mapper->WritesNothing())
                return;
            s.Channels = 3;
            s.Row = [&src, mapper, cols24, r0, sw](int32_t y) -> const uint8_t* {
                thread_local std::vector<uint8_t> buffer;
                buffer.resize(size_t(sw) * 3);
                const uint8_t* r = src.Scanline(r0 + y);
                if (!r)
                    return nullptr;
                mapper->Map(r, r0 + y, cols24->data(), sw, buffer.data());
                return buffer.data();
            };
            if (!result.Allocate(dw, dh, px24RGB))
                return;
        }
        TPXResampleDest d;
        d.Width = dw;
        d.Height = dh;
        d.Row = [&result](int32_t y) { return result.Scanline(y); };
        PXResampleRows(s, d, o.Filter);
        if (fmt == px8p)
            copyDisplay = false;
    }
    // Display settings go with the raw resampled pixels. For formats mapped before resampling they
    // stay off, so the adjustments are not applied twice.
    if (copyDisplay) {
        result.DisplayRangeMin = src.DisplayRangeMin;
        result.DisplayRangeMax = src.DisplayRangeMax;
        std::copy(std::begin(src.DisplayOffsets), std::end(src.DisplayOffsets), std::begin(result.DisplayOffsets));
        result.OffsetsActive = src.OffsetsActive;
        result.DisplayContrast = src.DisplayContrast;
        if (!src.ColorMap().empty())
            result.SetColorMap(src.ColorMap());
    }
    if (useAlpha) {
        TPXBitmap* a = src.AlphaChannelIfPresent();
        TPXBitmap* ra = result.AlphaChannel();
        if (a && ra && ra->Width() == dw && ra->Height() == dh) {
            TPXResampleSource s;
            s.Width = sw;
            s.Height = sh;
            s.Channels = 1;
            s.ThreadSafe = a->Location() != pxFile && !a->IsVirtual();
            s.Row = [a, c0, r0](int32_t y) -> const uint8_t* {
                const uint8_t* r = a->Scanline(r0 + y);
                return r ? r + c0 : nullptr;
            };
            TPXResampleDest d;
            d.Width = dw;
            d.Height = dh;
            d.Row = [ra](int32_t y) { return ra->Scanline(y); };
            // Alpha is never resampled with a projection filter; rfFastLinear is used in their
            // place.
            PXResampleRows(s, d, o.Filter == rfProjectBW || o.Filter == rfProjectWB ? rfFastLinear : o.Filter);
            ra->SetFull(a->Full());
        }
    }
    // The result is drawn 1:1: identity maps placed at the destination positions that the visible
    // part started at.
    TAxis rc, rr;
    rc.First = cols.First;
    rr.First = rows.First;
    rc.Map.resize(size_t(result.Width()));
    rr.Map.resize(size_t(result.Height()));
    for (int32_t x = 0; x < result.Width(); ++x)
        rc.Map[size_t(x)] = x;
    for (int32_t y = 0; y < result.Height(); ++y)
        rr.Map[size_t(y)] = y;
    // Only what the clip rectangle allows is written.
    if (o.ClipRect) {
        const auto trim = [](TAxis& a, int32_t lo, int32_t hi) {
            const int32_t first = std::max(a.First, lo);
            const int32_t last = std::min(a.First + a.Count(), hi);
            if (last <= first) {
                a.Map.clear();
                return;
            }
            a.Map = std::vector<int32_t>(a.Map.begin() + (first - a.First), a.Map.begin() + (last - a.First));
            a.First = first;
        };
        trim(rc, o.ClipRect->Left, o.ClipRect->Right);
        trim(rr, o.ClipRect->Top, o.ClipRect->Bottom);
    }
    TPXStretchOptions plain = o;
    plain.Filter = rfNone;
    // The 1:1 pass uses no filter, and alpha only if the result actually got an alpha channel.
    const TDirectJob job{&result, &dst, &rc, &rr, &plain, useAlpha && result.AlphaChannelIfPresent() != nullptr};
    DirectPath(job);
}

}  // namespace

bool PXHasDisplayAdjustments(TPXBitmap& b)
{
    // Any colour map counts here, although TRowMapper uses only one of 256 entries.
    return HasWindow(b) || HasContrastOrOffsets(b) || !b.ColorMap().empty();
}

TPXRowTo24 PXMakeRowTo24(TPXBitmap& bitmap)
{
    // No adjustments: only the format conversion, for every column of the row.
    auto mapper = std::make_shared<const TRowMapper>(bitmap, false);
    const int32_t w = std::max(bitmap.Width(), 0);
    auto cols = std::make_shared<std::vector<int32_t>>(static_cast<size_t>(w));
    for (int32_t i = 0; i < w; ++i)
        (*cols)[size_t(i)] = i;
    // The bitmap is captured by address, so it must outlive the returned function.
    TPXBitmap* b = &bitmap;
    return [b, mapper, cols, w](int32_t row, uint8_t* out) {
        const uint8_t* s = w > 0 ? b->Scanline(row) : nullptr;
        // Missing rows and palette images without a palette come out black.
        if (!s || mapper->WritesNothing()) {
            std::memset(out, 0, size_t(w) * 3);
            return;
        }
        mapper->Map(s, row, cols->data(), w, out);
    };
}

// Builds a new mapper and column list on every call; for many rows, keep the result of
// PXMakeRowTo24 instead.
void PXRowTo24(TPXBitmap& bitmap, int32_t row, uint8_t* out) { PXMakeRowTo24(bitmap)(row, out); }

void ShrinkMonochrome(TPXBitmap& source, int32_t srcX, int32_t srcY, int32_t srcWidth, int32_t srcHeight,
                      TPXBitmap& dest)
{
    const int32_t dw = dest.Width(), dh = dest.Height();
    // Does nothing unless the source is 1-bit, the destination px24RGB and all sizes positive.
    if (source.PixelFormat() != px1g || dest.PixelFormat() != px24RGB || dw <= 0 || dh <= 0 || srcWidth <= 0 ||
        srcHeight <= 0)
        return;
    const double gx = double(srcWidth) / dw, gy = double(srcHeight) / dh;
    const auto clampX = [&](int64_t v) { return int32_t(std::clamp<int64_t>(v, 0, srcWidth - 1)); };
    const auto clampY = [&](int64_t v) { return int32_t(std::clamp<int64_t>(v, 0, srcHeight - 1)); };
    std::vector<int32_t> xa(static_cast<size_t>(dw)), xb(static_cast<size_t>(dw));
    for (int32_t j = 0; j < dw; ++j) {
        // Each destination column averages source columns around j × gx, clamped to the source: a
        // scale of 400 to 100 gives gx 4, and column 10 covers columns 38..42.
        xa[size_t(j)] = clampX(PXTrunc(j * gx - gx / 2));
        xb[size_t(j)] = clampX(PXTrunc(j * gx + gx / 2));
    }
    // Ones per column over the rows of the current window.
    std::vector<int32_t> ones(static_cast<size_t>(srcWidth));
    for (int32_t j = 0; j < dh; ++j) {
        const int32_t ya = clampY(PXTrunc(j * gy - gy / 2));
        // The lower edge uses gy truncated, so with gy 2.5 row j covers trunc(2.5j - 1.25) ..
        // trunc(2.5j + 1).
        const int32_t yb = clampY(PXTrunc(j * gy + double(PXTrunc(gy)) / 2));
        std::fill(ones.begin(), ones.end(), 0);
        for (int32_t y = ya; y <= yb; ++y) {
            const uint8_t* r = source.Scanline(srcY + y);
            if (!r)
                continue;
            for (int32_t x = 0; x < srcWidth; ++x) {
                const int32_t b = srcX + x;
                // The per-column counts are gathered once per destination row and then summed over
                // each column window. Set bits count as white.
                ones[size_t(x)] += (r[b >> 3] >> (7 - (b & 7))) & 1;
            }
        }
        uint8_t* o = dest.Scanline(j);
        if (!o)
            continue;
        const int32_t rowsIn = yb - ya + 1;
        for (int32_t k = 0; k < dw; ++k) {
            int64_t white = 0;
            for (int32_t x = xa[size_t(k)]; x <= xb[size_t(k)]; ++x)
                white += ones[size_t(x)];
            const int64_t count = int64_t(xb[size_t(k)] - xa[size_t(k)] + 1) * rowsIn;
            // The fraction of set bits scaled to 0..255: 10 ones among 20 bits give 127.
            const uint8_t v = uint8_t(white * 255 / count);
            o[3 * k] = o[3 * k + 1] = o[3 * k + 2] = v;
        }
    }
}

TPXBitmap* StretchTo24Bit(TPXBitmap& source, TPXBitmap* dest, int32_t dstX, int32_t dstY, int32_t dstWidth,
                          int32_t dstHeight, int32_t srcX, int32_t srcY, int32_t srcWidth, int32_t srcHeight,
                          std::vector<int32_t>* columnTable, std::vector<int32_t>* rowTable, bool freeTables,
                          const TPXStretchOptions& options)
{
    if (!dest || dest->PixelFormat() != px24RGB)
        throw EPXException("Dest bitmap must be px24RGB");
    if (dstWidth <= 0 || dstHeight <= 0 || srcWidth <= 0 || srcHeight <= 0)
        return dest;
    const int32_t sw = source.Width(), sh = source.Height();
    if (sw <= 0 || sh <= 0 || source.PixelFormat() == pxNull)
        return dest;
    TAccessGuard guard(source);
    try {
        // Hand back built tables when asked to.
        const auto handBack = [&](std::vector<int32_t>* table, int32_t dstSize, int32_t src, int32_t srcSize,
                                  int32_t extent) {
            // Fills only an empty table the caller passed, and only when freeTables is false.
            // Every entry comes from the scale, clamped to the source: dstSize 4, srcSize 2 and
            // src 0 give 0, 0, 1, 1.
            if (!table || !table->empty() || freeTables)
                return;
            table->resize(size_t(dstSize));
            for (int32_t i = 0; i < dstSize; ++i)
                (*table)[size_t(i)] =
                    int32_t(std::clamp<int64_t>(PXTrunc(double(i) * srcSize / dstSize + src), 0, extent - 1));
        };
        // Filtering is skipped when no scaling happens, even if a filter is set.
        const bool filtered = options.Filter != rfNone && !(srcWidth == dstWidth && srcHeight == dstHeight);
        int64_t xlo = std::max<int64_t>(dstX, 0), xhi = std::min<int64_t>(int64_t(dstX) + dstWidth, dest->Width());
        int64_t ylo = std::max<int64_t>(dstY, 0), yhi = std::min<int64_t>(int64_t(dstY) + dstHeight, dest->Height());
        // Unfiltered drawing clips here; filtered drawing clips only after resampling, in
        // FilteredPath.
        if (!filtered && options.ClipRect) {
            xlo = std::max<int64_t>(xlo, options.ClipRect->Left);
            xhi = std::min<int64_t>(xhi, options.ClipRect->Right);
            ylo = std::max<int64_t>(ylo, options.ClipRect->Top);
            yhi = std::min<int64_t>(yhi, options.ClipRect->Bottom);
        }
        TAxis cols, rows;
        BuildAxis(xlo, xhi, dstX, dstWidth, srcX, srcWidth, sw, columnTable, cols);
        BuildAxis(ylo, yhi, dstY, dstHeight, srcY, srcHeight, sh, rowTable, rows);
        // When nothing of the source lands inside the destination, nothing is drawn, but the
        // tables are still handed back.
        if (cols.Count() > 0 && rows.Count() > 0) {
            if (filtered) {
                FilteredPath(source, *dest, cols, rows, options);
            } else {
                const TDirectJob job{&source, dest, &cols, &rows, &options, AlphaDrawn(source, options.UseAlpha)};
                DirectPath(job);
            }
        }
        handBack(columnTable, dstWidth, srcX, srcWidth, sw);
        handBack(rowTable, dstHeight, srcY, srcHeight, sh);
    } catch (const std::exception&) {
        // A failed drawing leaves what was drawn; the caller paints on.
    }
    return dest;
}

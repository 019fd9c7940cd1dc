// What a save could not keep: the image in memory against what the written file holds, as the
// library's readers describe that file. Reading the output back, rather than predicting each
// writer's choices, keeps the report true whatever the writers and their options decide.
#include <algorithm>
#include <bitset>
#include <functional>
#include <memory>
#include <optional>

#include "bitmap/pxbitmap.h"
#include "cli.h"
#include "formats/tiffilt.h"
#include "io/pxformatreg.h"
#include "io/pxioparams.h"
#include "io/rastrumio.h"
#include "platform/pxstreams.h"

namespace cli {

namespace {
// What a file holds, as far as a save can lose it.
struct Holdings {
    int32_t bits = 8;          // per sample: 1, 8, 16, or 32 for floating point
    bool grey = false;         // one grey channel (1-bit pages included)
    bool palette = false;      // colour indices into a palette of paletteSize entries
    int64_t paletteSize = 0;
    bool cmyk = false, lab = false;
    bool alpha = false;        // a transparency of some kind
    bool partialAlpha = false; // more than on/off transparency
};

Holdings OfFormat(TPXPixelFormat f, int32_t bitsPerSample, int32_t samples, int64_t paletteSize, bool alpha)
{
    Holdings h;
    h.alpha = alpha;
    switch (f) {
    case px1g: h.bits = 1; h.grey = true; break;
    case px8g: h.grey = true; break;
    case px16g: h.bits = 16; h.grey = true; break;
    case px32f: h.bits = 32; h.grey = true; break;
    case pxRGB48: h.bits = 16; break;
    case pxCMYK: h.cmyk = true; break;
    case pxCIELab: h.lab = true; break;
    case px8p: h.palette = true; break;
    default:
        // Readers that expand what they read (8-bit grey maps, palette files) into px24RGB tell
        // the file's layout through the sample fields.
        if (samples == 1 && bitsPerSample <= 8) {
            h.palette = paletteSize > 0;
            h.grey = !h.palette;
            h.bits = bitsPerSample == 1 ? 1 : 8;
        } else if (bitsPerSample > 8) {
            h.bits = 16;
        }
        break;
    }
    if (h.palette)
        h.paletteSize = paletteSize > 0 ? paletteSize : 256;
    // A palette file's transparency is one index: on or off.
    h.partialAlpha = alpha && !h.palette;
    return h;
}

Holdings OfTIFFPage(const TPXTIFFPageInfo& page)
{
    Holdings h;
    int32_t colourSamples = 3;
    h.bits = page.BitsPerSample >= 32 ? 32 : (page.BitsPerSample > 8 ? 16 : (page.BitsPerSample == 1 ? 1 : 8));
    switch (page.Photometric) {
    case tpWhiteIsZero:
    case tpBlackIsZero:
    case tpTransparencyMask:
        h.grey = true;
        colourSamples = 1;
        break;
    case tpPalette:
        h.palette = true;
        h.paletteSize = int64_t(1) << std::min(page.BitsPerSample, 16);
        h.bits = 8;
        colourSamples = 1;
        break;
    case tpCMYK:
        h.cmyk = true;
        colourSamples = 4;
        break;
    case tpCIELab: h.lab = true; break;
    default: break;
    }
    h.alpha = h.partialAlpha = page.SamplesPerPixel > colourSamples;
    return h;
}

// The bitmap's contents, looked at only as far as a comparison needs them.
class ImageFacts {
public:
    explicit ImageFacts(TPXBitmap& b) : b_(b) {}

    Holdings Format()
    {
        if (!format_) {
            const TPXPixelFormat f = b_.PixelFormat();
            format_ = OfFormat(f, 8, f == px24RGB || f == px32RGB ? 3 : 1, f == px8p ? b_.PaletteLength() : 0, false);
            ScanAlpha();
            format_->alpha = alpha_;
            format_->partialAlpha = partialAlpha_;
        }
        return *format_;
    }
    // Takes every look that a comparison with a file of at most `limit` palette entries needs,
    // so that the bitmap can go before that file is read.
    void Settle(int64_t limit)
    {
        Format();
        Count(limit);
    }

    // No pixel has colour.
    bool Grey()
    {
        Count();
        return grey_;
    }
    // Distinct colours, counted up to limit + 1.
    int64_t Colours(int64_t limit)
    {
        Count(limit);
        return colours_;
    }
    // Only black and white pixels.
    bool BlackAndWhite()
    {
        Count();
        return blackWhite_;
    }

private:
    void ScanAlpha()
    {
        const auto look = [this](uint8_t a) {
            if (a != 255)
                alpha_ = true;
            if (a != 0 && a != 255)
                partialAlpha_ = true;
        };
        const int32_t w = b_.Width(), h = b_.Height();
        if (b_.PixelFormat() == px32RGB) {
            for (int32_t y = 0; y < h && !partialAlpha_; ++y) {
                const uint8_t* row = b_.Scanline(y);
                for (int32_t x = 0; x < w; ++x)
                    look(row[4 * x + 3]);
            }
        } else if (TPXBitmap* a = b_.AlphaChannelIfPresent()) {  // its full flag may be stale
            for (int32_t y = 0; y < a->Height() && !partialAlpha_; ++y) {
                const uint8_t* row = a->Scanline(y);
                for (int32_t x = 0; x < a->Width(); ++x)
                    look(row[x]);
            }
        }
    }

    // Colours of the formats whose pixels a quick look can tell; the others count as grey when
    // their format is, else as colourful with more colours than any palette.
    void Count(int64_t limit = 256)
    {
        if (counted_ && limit <= limit_)
            return;
        counted_ = true;
        limit_ = limit;
        const TPXPixelFormat f = b_.PixelFormat();
        const int32_t w = b_.Width(), h = b_.Height();
        const auto colourOf = [](uint8_t b, uint8_t g, uint8_t r) { return uint32_t(b) | uint32_t(g) << 8 | uint32_t(r) << 16; };
        const auto seeColour = [this](uint32_t c) {
            const uint8_t b = uint8_t(c), g = uint8_t(c >> 8), r = uint8_t(c >> 16);
            if (r != g || g != b)
                grey_ = false;
            if (c != 0 && c != 0xFFFFFF)
                blackWhite_ = false;
        };
        grey_ = true;
        blackWhite_ = true;
        colours_ = 0;
        if (f == px8p || f == px8g) {
            bool used[256] = {};
            for (int32_t y = 0; y < h; ++y) {
                const uint8_t* row = b_.Scanline(y);
                for (int32_t x = 0; x < w; ++x)
                    used[row[x]] = true;
            }
            std::unique_ptr<std::bitset<size_t(1) << 24>> seen = std::make_unique<std::bitset<size_t(1) << 24>>();
            const auto& palette = b_.Palette();
            for (int i = 0; i < 256; ++i) {
                if (!used[i])
                    continue;
                uint32_t c = colourOf(uint8_t(i), uint8_t(i), uint8_t(i));
                if (f == px8p)
                    c = size_t(i) < palette.size() ? colourOf(palette[size_t(i)].b, palette[size_t(i)].g, palette[size_t(i)].r) : 0;
                seeColour(c);
                if (!seen->test(c)) {
                    seen->set(c);
                    ++colours_;
                }
            }
        } else if (f == px24RGB || f == px32RGB) {
            const int step = f == px24RGB ? 3 : 4;
            std::unique_ptr<std::bitset<size_t(1) << 24>> seen = std::make_unique<std::bitset<size_t(1) << 24>>();
            for (int32_t y = 0; y < h; ++y) {
                const uint8_t* row = b_.Scanline(y);
                for (int32_t x = 0; x < w; ++x) {
                    const uint8_t* p = row + int64_t(x) * step;
                    const uint32_t c = colourOf(p[0], p[1], p[2]);
                    seeColour(c);
                    if (colours_ <= limit && !seen->test(c)) {
                        seen->set(c);
                        ++colours_;
                    }
                    if (colours_ > limit && !grey_)
                        return;  // enough is known (not black and white either)
                }
            }
        } else {
            grey_ = f == px1g || f == px16g || f == px32f;
            blackWhite_ = f == px1g;
            colours_ = f == px1g ? 2 : limit + 1;
        }
    }

    TPXBitmap& b_;
    std::optional<Holdings> format_;
    bool alpha_ = false, partialAlpha_ = false;
    bool counted_ = false, grey_ = true, blackWhite_ = true;
    int64_t limit_ = 0, colours_ = 0;
};

std::vector<std::string> Compare(ImageFacts& image, const Holdings& out)
{
    const Holdings in = image.Format();
    std::vector<std::string> lost;
    if (out.bits == 1 && in.bits != 1) {
        if (!image.BlackAndWhite())
            lost.emplace_back("reduced to black and white");
    } else if (in.bits == 32 && out.bits < 32) {
        lost.push_back("floating-point samples reduced to " + std::to_string(out.bits) + " bits");
    } else if (in.bits == 16 && out.bits < 16) {
        lost.emplace_back("16-bit samples reduced to 8 bits");
    }
    if (out.bits != 1) {
        if (out.grey && !in.grey && !image.Grey()) {
            lost.emplace_back("colours reduced to grey");
        } else if (out.palette && !(in.grey && in.bits == 8 && out.paletteSize >= 256) && !(in.grey && in.bits > 8) &&
                   image.Colours(out.paletteSize) > out.paletteSize) {
            lost.push_back("colours reduced to a palette of " + std::to_string(out.paletteSize));
        } else if (in.cmyk && !out.cmyk && !out.grey && !out.palette) {
            lost.emplace_back("CMYK converted to RGB");
        } else if (in.lab && !out.lab && !out.grey && !out.palette) {
            lost.emplace_back("CIELab converted to RGB");
        }
    }
    if (in.alpha && !out.alpha)
        lost.emplace_back("alpha channel dropped");
    else if (in.partialAlpha && !out.partialAlpha)
        lost.emplace_back("alpha reduced to on/off transparency");
    return lost;
}

// What the file that `written` holds (from its start) stores of the page at `page`, as its
// reader describes it; nothing when it cannot be read back.
std::optional<Holdings> Read(TStream& written, int32_t fileType, int32_t page, const std::function<void()>& beforeWholeRead)
{
    try {
        if (fileType == pxftTIFF) {
            written.SetPosition(0);
            const std::vector<TPXTIFFPageInfo> pages = PXDescribeTIFFPages(written);
            if (pages.empty())
                return std::nullopt;
            return OfTIFFPage(pages[size_t(std::clamp<int64_t>(page, 0, int64_t(pages.size()) - 1))]);
        }
        TRastrumIO probe;
        probe.SetNativePixelFormat(true);
        TIOParams& p = probe.Params();
        const auto prepare = [&](int32_t index) {
            written.SetPosition(0);
            p.NativePixelFormat = true;
            p.SetImageIndex(index);
        };
        if (probe.CanLoadParams(fileType)) {
            prepare(0);
            if (!probe.LoadParamsFromStream(written, fileType) || p.LoadPixelFormat == pxNull)
                return std::nullopt;
            return OfFormat(p.LoadPixelFormat, p.BitsPerSample, p.SamplesPerPixel,
                            p.LoadPixelFormat == px8p ? p.LoadPaletteLength : p.ColorMapCount(), p.LoadAlpha);
        }
        // Formats whose readers cannot stop after the header are read whole (a page added to a
        // multi-page file: the first read tells the page count).
        beforeWholeRead();
        prepare(0);
        if (!probe.LoadFromStream(written, fileType))
            return std::nullopt;
        if (page > 0 && p.ImageCount > 1) {
            prepare(std::min(page, p.ImageCount - 1));
            if (!probe.LoadFromStream(written, fileType))
                return std::nullopt;
        }
        TPXBitmap& b = *probe.Bitmap();
        Holdings h = OfFormat(b.PixelFormat(), p.BitsPerSample, p.SamplesPerPixel,
                              b.PixelFormat() == px8p ? b.PaletteLength() : p.ColorMapCount(), false);
        ImageFacts loaded(b);
        const Holdings a = loaded.Format();
        h.alpha = a.alpha;
        h.partialAlpha = a.partialAlpha && !h.palette;
        return h;
    } catch (const EPXError&) {
        return std::nullopt;
    }
}
}  // namespace

// The save itself succeeded: a report that cannot be made (memory, a file that cannot be read
// again) is left out rather than turned into a failure.
std::vector<std::string> SaveReductions(TPXBitmap& bitmap, TStream& written, int32_t fileType, int32_t page)
{
    try {
        // A file read whole would sit in memory beside the image: the image's pixels are looked
        // at first and then freed (palettes of such files have at most 256 entries).
        ImageFacts image(bitmap);
        const std::optional<Holdings> out = Read(written, fileType, page, [&] {
            image.Settle(256);
            bitmap.Free();
        });
        if (!out)
            return {};
        return Compare(image, *out);
    } catch (const std::exception&) {
        return {};
    }
}

std::vector<std::string> SaveReductions(TPXBitmap& bitmap, const std::string& name, int32_t fileType, int32_t page)
{
    try {
        TPXWideFileStream written(name, fmOpenRead);
        return SaveReductions(bitmap, written, fileType, page);
    } catch (const std::exception&) {
        return {};
    }
}

std::vector<std::string> RawReductions(TPXBitmap& bitmap)
{
    try {
        ImageFacts image(bitmap);
        Holdings out = image.Format();  // raw data holds the pixels as they are, without alpha
        out.alpha = out.partialAlpha = false;
        return Compare(image, out);
    } catch (const std::exception&) {
        return {};
    }
}

void ReportReductions(const std::string& label, const std::string& formatName, const std::vector<std::string>& lost)
{
    if (lost.empty())
        return;
    std::string text;
    for (const auto& l : lost)
        text += (text.empty() ? "" : ", ") + l;
    PrintWarning(label + ": " + text + " (" + formatName + " output)");
}

}  // namespace cli

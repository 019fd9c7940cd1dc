// `rastrum compare A B`: whether two images hold the same pixels, and by how much they differ.
// Pixels are compared as the dump writes their samples; two images stored differently (gray and
// RGB, 8 and 16 bits, with and without alpha) are brought to the richer of the two first.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <tuple>

#include "bitmap/pxbitmap.h"
#include "cli.h"
#include "cliconvert.h"
#include "io/rastrumio.h"

namespace cli {

namespace {
enum class Model { Gray, RGB, CMYK };

// Matches tuple-type prefixes; any tuple type that does not start with RGB or CMYK is taken as
// gray.
Model ModelOf(const SampleLayout& l)
{
    const std::string t = l.tupleType;
    return t.rfind("RGB", 0) == 0 ? Model::RGB : t.rfind("CMYK", 0) == 0 ? Model::CMYK : Model::Gray;
}

// Alpha is recognised by the substring "_ALPHA", as in "RGB_ALPHA".
bool HasAlpha(const SampleLayout& l) { return std::strstr(l.tupleType, "_ALPHA") != nullptr; }

int ColourChannels(Model m) { return m == Model::Gray ? 1 : m == Model::RGB ? 3 : 4; }

// The form both images are compared in.
struct Common {
    // Filled by Compare: a shared model when both match, else RGB; alpha when either image has it;
    // the larger maxval.
    Model model = Model::Gray;
    bool alpha = false;
    uint32_t maxval = 255;
    int Channels() const { return ColourChannels(model) + (alpha ? 1 : 0); }
    // The order of the names matches the order in which RowReader stores samples per pixel.
    std::vector<std::string> Names() const
    {
        std::vector<std::string> n = model == Model::Gray  ? std::vector<std::string>{"gray"}
                                     : model == Model::RGB ? std::vector<std::string>{"red", "green", "blue"}
                                                           : std::vector<std::string>{"cyan", "magenta", "yellow", "black"};
        if (alpha)
            n.push_back("alpha");
        return n;
    }
};

// One row of a bitmap's samples in the common form: gray repeated into RGB, values scaled to the
// common maximum (exact: 1 and 255 divide 65535), a missing alpha fully opaque.
class RowReader {
public:
    RowReader(TPXBitmap& bitmap, const Common& common) : bitmap_(bitmap), common_(common), layout_(SampleLayoutOf(bitmap))
    {
        // Two bytes per sample when maxval is above 255, otherwise one.
        raw_.resize(size_t(bitmap.Width()) * size_t(layout_.depth) * (layout_.maxval > 255 ? 2 : 1));
        values_.resize(size_t(bitmap.Width()) * size_t(common.Channels()));
    }
    const std::vector<uint32_t>& Row(int32_t y)
    {
        SampleRow(bitmap_, y, raw_.data());
        const bool wide = layout_.maxval > 255;
        // Integer factor up to the common maximum. For example, an 8-bit image compared with a
        // 16-bit one gets 65535/255 = 257, so 128 becomes 32896 and 255 becomes 65535.
        const uint32_t scale = common_.maxval / uint32_t(layout_.maxval);
        const int colours = ColourChannels(ModelOf(layout_));
        const bool alpha = HasAlpha(layout_);
        const int out = common_.Channels(), outColours = ColourChannels(common_.model);
        const uint8_t* s = raw_.data();
        uint32_t* d = values_.data();
        const auto next = [&] {
            // Wide samples come high byte first.
            uint32_t v = wide ? (uint32_t(s[0]) << 8) | s[1] : s[0];
            s += wide ? 2 : 1;
            return v * scale;
        };
        for (int32_t x = 0; x < bitmap_.Width(); ++x, d += out) {
            for (int k = 0; k < colours; ++k)
                d[k] = next();
            for (int k = colours; k < outColours; ++k)
                d[k] = d[0];  // gray into RGB
            // A stored alpha is always read so the source pointer stays in step, even when it is
            // then not kept.
            const uint32_t a = alpha ? next() : common_.maxval;
            if (common_.alpha)
                d[outColours] = a;
        }
        // The buffer is reused, so each call overwrites the row the previous call returned.
        return values_;
    }

private:
    TPXBitmap& bitmap_;
    const Common& common_;
    SampleLayout layout_;
    std::vector<uint8_t> raw_;
    std::vector<uint32_t> values_;
};

Object Describe(const std::string& name, TPXBitmap& b)
{
    return Object{{"file", InputLabel(name)},
                  {"width", b.Width()},
                  {"height", b.Height()},
                  {"pixel_format", PixelFormatName(b.PixelFormat())},
                  {"alpha", SampleLayoutOf(b).depth > 0 && HasAlpha(SampleLayoutOf(b))}};
}

void Load(TRastrumIO& io, const std::string& name, const LoadOptions& load)
{
    LoadImage(io, name, load);
    TPXBitmap& b = *io.Bitmap();
    // A depth of 0 means the format has no sample layout, so such images are refused before any
    // comparison.
    if (SampleLayoutOf(b).depth == 0)
        throw Failure(InputLabel(name) + ": " + PixelFormatName(b.PixelFormat()) + " pixels cannot be compared");
}

// The difference image: per pixel the absolute difference of each colour channel, a difference
// of alpha raising every channel to at least it; gray stays gray, CMYK shows its largest ink
// difference as gray; 16 bits when the images have them, and bilevel differences as 255.
std::unique_ptr<TRastrumIO> DifferenceImage(int32_t width, int32_t height, const Common& c)
{
    auto io = std::make_unique<TRastrumIO>();
    const bool gray = c.model != Model::RGB;
    const bool wide = c.maxval > 255;
    // Gray and CMYK both give a gray image, and a common maximum above 255 gives 16 bits.
    const TPXPixelFormat f = gray ? (wide ? px16g : px8g) : (wide ? pxRGB48 : px24RGB);
    if (!io->Bitmap()->Allocate(width, height, f))
        throw Failure("out of memory for the difference image");
    return io;
}

// Example for RGB: a = (10,20,30,alpha 255) and b = (12,20,25,alpha 200) give an alpha difference
// of 55, so the pixel becomes (55,55,55).
void PutDifference(TPXBitmap& diff, const Common& c, int32_t x, uint8_t* row, const uint32_t* a, const uint32_t* b)
{
    const int colours = ColourChannels(c.model);
    const auto absDiff = [](uint32_t u, uint32_t v) { return u > v ? u - v : v - u; };
    const uint32_t alphaDiff = c.alpha ? absDiff(a[colours], b[colours]) : 0;
    uint32_t values[3] = {};
    if (c.model == Model::RGB) {
        for (int k = 0; k < 3; ++k)
            values[k] = std::max(absDiff(a[k], b[k]), alphaDiff);
    } else {
        for (int k = 0; k < colours; ++k)
            values[0] = std::max(values[0], absDiff(a[k], b[k]));
        values[0] = std::max(values[0], alphaDiff);
    }
    if (c.maxval == 1)
        values[0] *= 255;
    switch (diff.PixelFormat()) {
    case px8g: row[x] = uint8_t(values[0]); break;
    case px16g:
        // 16-bit samples are written low byte first.
        row[2 * x] = uint8_t(values[0]);
        row[2 * x + 1] = uint8_t(values[0] >> 8);
        break;
    case px24RGB:  // stored blue, green, red
        row[3 * x] = uint8_t(values[2]);
        row[3 * x + 1] = uint8_t(values[1]);
        row[3 * x + 2] = uint8_t(values[0]);
        break;
    // pxRGB48: values 0, 1 and 2 are written in that order, two bytes each, low byte first.
    default:
        for (int k = 0; k < 3; ++k) {
            row[6 * x + 2 * k] = uint8_t(values[k]);
            row[6 * x + 2 * k + 1] = uint8_t(values[k] >> 8);
        }
        break;
    }
}

int Compare(const std::vector<std::string>& args)
{
    LoadOptions load;
    bool json = false, help = false;
    std::string diffName;
    std::vector<OptionDef> specs;
    AddLoadOptions(specs, load, true);
    specs.push_back({"--json", false, [&](const std::string&) { json = true; }});
    specs.push_back({"--diff", true, [&](const std::string& v) {
                         if (v.empty())
                             throw UsageError("--diff needs an output file name");
                         diffName = v;
                     }});
    AddHelpOptions(specs, help);
    const auto operands = ScanArguments(args, specs);
    if (help) {
        std::fputs(HelpText().c_str(), stdout);
        return exitOk;
    }
    if (operands.size() != 2)
        throw UsageError("compare takes two image files (got " + std::to_string(operands.size()) + ")");
    // Standard input can be read only once.
    if (operands[0] == "-" && operands[1] == "-")
        throw UsageError("only one of the images can be standard input");
    CheckLoadOptions(load);
    ConvertPlan diffPlan;
    int32_t diffType = 0;
    if (!diffName.empty()) {
        // The difference image's type is resolved from its name before loading, so a bad name
        // fails early.
        diffType = PlanOutputType(diffPlan, diffName);
        if (diffName == "-")
            CheckBinaryStandardOutput();
    }

    TRastrumIO ioA, ioB;
    Load(ioA, operands[0], load);
    Load(ioB, operands[1], load);
    TPXBitmap& a = *ioA.Bitmap();
    TPXBitmap& b = *ioB.Bitmap();
    // Key order matters for the output; "identical" is inserted at position 2 once the comparison
    // is done.
    Object report{{"a", Describe(operands[0], a)}, {"b", Describe(operands[1], b)}};
    const bool sameSize = a.Width() == b.Width() && a.Height() == b.Height();
    report.emplace_back("same_size", sameSize);
    report.emplace_back("same_pixel_format", a.PixelFormat() == b.PixelFormat());

    bool identical = false;
    if (sameSize) {
        // CMYK beside another model is compared as RGB.
        SampleLayout la = SampleLayoutOf(a), lb = SampleLayoutOf(b);
        // Runs in both directions: a CMYK image compared with a non-CMYK one is converted in place
        // to 24-bit RGB. A format that did not change means the conversion failed.
        for (auto [bitmap, layout, other] : {std::tuple{&a, &la, &lb}, std::tuple{&b, &lb, &la}}) {
            if (ModelOf(*layout) == Model::CMYK && ModelOf(*other) != Model::CMYK) {
                bitmap->SetPixelFormat(px24RGB);
                if (bitmap->PixelFormat() != px24RGB)
                    throw Failure("out of memory");
            }
        }
        // Layouts are read again because the conversion may have changed them.
        la = SampleLayoutOf(a);
        lb = SampleLayoutOf(b);
        Common common;
        // Different models meet in RGB, as with gray against RGB; two CMYK images stay CMYK.
        common.model = ModelOf(la) == ModelOf(lb) ? ModelOf(la) : Model::RGB;
        common.alpha = HasAlpha(la) || HasAlpha(lb);
        common.maxval = uint32_t(std::max(la.maxval, lb.maxval));

        std::unique_ptr<TRastrumIO> diff;
        if (!diffName.empty())
            diff = DifferenceImage(a.Width(), a.Height(), common);
        const int channels = common.Channels();
        std::vector<uint32_t> maxDiff(static_cast<size_t>(channels));
        std::vector<double> sumDiff(static_cast<size_t>(channels));
        double squares = 0.0;
        int64_t differing = 0;
        // Sentinels; the box is reported only when at least one pixel differs.
        int32_t left = INT32_MAX, top = INT32_MAX, right = -1, bottom = -1;
        RowReader readA(a, common), readB(b, common);
        for (int32_t y = 0; y < a.Height(); ++y) {
            const auto& ra = readA.Row(y);
            const auto& rb = readB.Row(y);
            uint8_t* diffRow = diff ? diff->Bitmap()->Scanline(y) : nullptr;
            for (int32_t x = 0; x < a.Width(); ++x) {
                const uint32_t* pa = ra.data() + size_t(x) * size_t(channels);
                const uint32_t* pb = rb.data() + size_t(x) * size_t(channels);
                bool differs = false;
                for (int k = 0; k < channels; ++k) {
                    const uint32_t d = pa[k] > pb[k] ? pa[k] - pb[k] : pb[k] - pa[k];
                    if (!d)
                        continue;
                    differs = true;
                    maxDiff[size_t(k)] = std::max(maxDiff[size_t(k)], d);
                    sumDiff[size_t(k)] += d;
                    squares += double(d) * double(d);
                }
                if (differs) {
                    ++differing;
                    left = std::min(left, x);
                    right = std::max(right, x);
                    top = std::min(top, y);
                    bottom = std::max(bottom, y);
                }
                if (diffRow)
                    PutDifference(*diff->Bitmap(), common, x, diffRow, pa, pb);
            }
        }
        identical = differing == 0;
        // Means are taken over all pixels, not only the differing ones.
        const double pixels = double(a.Width()) * double(a.Height());
        // JSON lists the channels; the text form names each line after its channel.
        Array channelList;
        Object channelLines;
        const auto names = common.Names();
        for (int k = 0; k < channels; ++k) {
            const Object figures{{"max_abs_diff", int64_t(maxDiff[size_t(k)])},
                                 {"mean_abs_diff", sumDiff[size_t(k)] / pixels}};
            Object listed{{"name", names[size_t(k)]}};
            listed.insert(listed.end(), figures.begin(), figures.end());
            channelList.push_back(listed);
            channelLines.emplace_back(names[size_t(k)], figures);
        }
        // The mean squared error is averaged over every sample. For example, maxval 255 and an
        // error of 1 give a PSNR of 10·log10(65025) ≈ 48.1.
        const double mse = squares / (pixels * channels);
        report.emplace_back("compared_as", Object{{"channels", Array(names.begin(), names.end())},
                                                  {"max_value", int64_t(common.maxval)}});
        if (json)
            report.emplace_back("channels", channelList);
        else
            report.emplace_back("channels", channelLines);
        // Identical images have no finite PSNR: null in JSON, "inf" in text.
        report.emplace_back("psnr", identical ? Value() : Value(10.0 * std::log10(double(common.maxval) *
                                                                                    double(common.maxval) / mse)));
        report.emplace_back("differing_pixels", differing);
        report.emplace_back("bounding_box", identical ? Value() : Value(Object{{"x", left},
                                                                              {"y", top},
                                                                              {"width", right - left + 1},
                                                                              {"height", bottom - top + 1}}));
        if (diff)
            SaveConverted(*diff, "difference image", diffName, diffType, diffPlan);
    } else if (!diffName.empty()) {
        PrintWarning("no difference image: the images differ in size");
    }
    // Stays false when the sizes differ.
    report.insert(report.begin() + 2, {"identical", identical});

    if (json) {
        std::fputs((ToJSON(report) + "\n").c_str(), stdout);
    } else {
        std::string text = ToText(report, "");
        // Replaces the first "psnr: -" line of the text form with "inf".
        if (sameSize && identical) {
            const std::string from = "psnr: -\n";
            if (const size_t at = text.find(from); at != std::string::npos)
                text.replace(at, from.size(), "psnr: inf\n");
        }
        std::fputs(text.c_str(), stdout);
    }
    // A failed flush means stdout could not be written, which is reported as an error.
    if (std::fflush(stdout) != 0)
        throw Failure("<stdout>: write error");
    // Images of different sizes also end with the failure status.
    return identical ? exitOk : exitFailure;
}
}  // namespace

int RunCompare(const std::vector<std::string>& args)
{
    // 2 for every error, so that 1 always means "the images differ".
    try {
        return Compare(args);
    } catch (const UsageError&) {
        // Usage errors go on to the caller, which handles them itself.
        throw;
    } catch (const Failure& e) {
        PrintError(e.what());
    } catch (const std::bad_alloc&) {
        PrintError("out of memory");
    } catch (const std::exception& e) {
        PrintError(e.what());
    }
    return exitUsage;
}

}  // namespace cli

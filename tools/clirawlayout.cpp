// The raw layout options of sensor and video dumps (--endian, --bits, --packing, --stride,
// --frame, --bayer, --yuv and the rest), for reading with --raw and, prefixed --out-, for writing
// with --out-raw.
#include <cmath>
#include <cstdlib>
#include <functional>

#include "cli.h"
#include "io/pxioparams.h"
#include "io/pxrawlayout.h"

namespace cli {

// Registers one option per layout field in specs, each taking a value; for output the names get
// the --out- prefix and the list stops before --frame, --frame-stride and --demosaic. Each handler
// parses its value and stores it in the matching optional of o, so anything left unset stays empty
// for ApplyRawLayout to default.
void AddRawLayoutOptions(std::vector<OptionDef>& specs, RawLayoutOptions& o, bool output)
{
    const std::string pre = output ? "--out-" : "--";
    // The handlers keep o by reference, so o must outlive specs; the full option name is copied
    // into each handler for error messages and for o.given.
    const auto add = [&](const std::string& name, std::function<void(const std::string&, const std::string&)> apply) {
        const std::string option = pre + name;
        specs.push_back({option, true, [&o, option, apply](const std::string& v) {
                             apply(option, v);
                             // The name is recorded only after apply returns, so a value that
                             // throws is never listed; an option given twice is listed twice.
                             o.given.push_back(option);
                         }});
    };
    add("endian", [&o](const std::string& n, const std::string& v) {
        o.endian = ParseChoice<uint8_t>(n, v, {{"little", rboLittle}, {"big", rboBig}});
    });
    add("bits", [&o](const std::string& n, const std::string& v) {
        // "12:high" gives bits 12 and high alignment; "10" has no colon, so substr(0, npos) takes
        // the whole string and alignment falls back to low.
        const size_t colon = v.find(':');
        o.bits = int32_t(ParseInteger(n, v.substr(0, colon), 8, 16));
        o.sampleAlign = colon == std::string::npos
                            ? uint8_t(rsaLow)
                            : ParseChoice<uint8_t>(n, v.substr(colon + 1), {{"low", rsaLow}, {"high", rsaHigh}});
    });
    add("packing", [&o](const std::string& n, const std::string& v) {
        o.packing = ParseChoice<uint8_t>(n, v, {{"plain", rpkPlain}, {"mipi", rpkMIPI}});
    });
    add("stride", [&o](const std::string& n, const std::string& v) { o.stride = int32_t(ParseInteger(n, v, 1, INT32_MAX)); });
    add("bayer", [&o](const std::string& n, const std::string& v) {
        o.bayer = ParseChoice<uint8_t>(n, v, {{"rggb", rbyRGGB}, {"bggr", rbyBGGR}, {"grbg", rbyGRBG}, {"gbrg", rbyGBRG}});
    });
    add("yuv", [&o](const std::string& n, const std::string& v) {
        o.yuv = ParseChoice<uint8_t>(n, v,
                                     {{"i420", ryuvI420}, {"yv12", ryuvYV12}, {"444", ryuv444}, {"nv12", ryuvNV12},
                                      {"nv21", ryuvNV21}, {"yuyv", ryuvYUYV}, {"uyvy", ryuvUYVY}, {"p010", 100}});
        // The value 100 from "p010" is rewritten at once and never stays in o.yuv; it also
        // overwrites bits and sampleAlign, so a --bits given earlier is replaced while one given
        // later wins.
        if (*o.yuv == 100) {
            // P010: NV12 with 10-bit samples in the high bits of little-endian words.
            o.yuv = ryuvNV12;
            o.bits = 10;
            o.sampleAlign = rsaHigh;
        }
    });
    add("matrix", [&o](const std::string& n, const std::string& v) {
        o.matrix = ParseChoice<uint8_t>(n, v, {{"bt601", rymBT601}, {"bt709", rymBT709}});
    });
    add("range", [&o](const std::string& n, const std::string& v) {
        o.range = ParseChoice<uint8_t>(n, v, {{"limited", ryrLimited}, {"full", ryrFull}});
    });
    add("black", [&o](const std::string& n, const std::string& v) { o.black = int32_t(ParseInteger(n, v, 0, 65535)); });
    add("gains", [&o](const std::string& n, const std::string& v) {
        std::array<double, 3> g{};
        size_t start = 0;
        // Exactly three parts: the first two must end at a comma and the last must not contain
        // one. "2,1" fails at k = 1 and "2,1,1,1" fails at k = 2; "2,,1" fails on the empty part.
        for (int k = 0; k < 3; ++k) {
            const size_t comma = v.find(',', start);
            if ((k < 2) != (comma != std::string::npos))
                throw UsageError("invalid value '" + v + "' for " + n + " (expected R,G,B, e.g. 2.0,1,1.5)");
            const std::string part = v.substr(start, k < 2 ? comma - start : std::string::npos);
            char* end = nullptr;
            g[size_t(k)] = std::strtod(part.c_str(), &end);
            // The end check rejects trailing text such as "1.5x"; each gain must lie in (0, 1024].
            if (part.empty() || *end != '\0' || !std::isfinite(g[size_t(k)]) || g[size_t(k)] <= 0 || g[size_t(k)] > 1024)
                throw UsageError("invalid value '" + v + "' for " + n + " (gains above 0 and at most 1024)");
            // At k = 2 comma is npos and start wraps around, but the loop ends before start is
            // read again.
            start = comma + 1;
        }
        o.gains = g;
    });
    if (output)
        return;
    add("frame", [&o](const std::string& n, const std::string& v) { o.frame = int32_t(ParseInteger(n, v, 0, INT32_MAX)); });
    add("frame-stride", [&o](const std::string& n, const std::string& v) { o.frameStride = ParseInteger(n, v, 1, INT64_MAX); });
    add("demosaic", [&o](const std::string& n, const std::string& v) {
        o.demosaic = ParseChoice<uint8_t>(n, v, {{"edge", rdmEdgeAware}, {"bilinear", rdmBilinear}});
    });
}

// Every raw field of p is overwritten, so raw settings already in p are never kept; unset options
// get bits 0, stride 0, gains 1,1,1 and no Bayer or YUV layout.
void ApplyRawLayout(TIOParams& p, const RawLayoutOptions& o)
{
    // Only what is given: everything else at the defaults that change nothing.
    p.RawByteOrder = o.endian.value_or(rboLittle);
    p.RawSampleBits = o.bits.value_or(0);
    p.RawSampleAlign = o.sampleAlign.value_or(rsaLow);
    p.RawPacking = o.packing.value_or(rpkNone);
    p.RawRowStride = o.stride.value_or(0);
    p.RawFrameIndex = o.frame.value_or(0);
    p.RawFrameStride = o.frameStride.value_or(0);
    p.RawBayer = o.bayer.value_or(rbyNone);
    p.RawDemosaic = o.demosaic.value_or(rdmEdgeAware);
    p.RawBlackLevel = o.black.value_or(0);
    const std::array<double, 3> gains = o.gains.value_or(std::array<double, 3>{1.0, 1.0, 1.0});
    p.RawGainRed = gains[0];
    p.RawGainGreen = gains[1];
    p.RawGainBlue = gains[2];
    p.RawYuv = o.yuv.value_or(ryuvNone);
    p.RawYuvMatrix = o.matrix.value_or(rymBT601);
    p.RawYuvRange = o.range.value_or(ryrLimited);
}

std::optional<TPXPixelFormat> LayoutPixelFormat(const RawLayoutOptions& o)
{
    if (!o.bayer && !o.yuv)
        return std::nullopt;
    // Only a Bayer or YUV layout fixes the format; an unset bit depth counts as 8, so --bayer
    // alone gives px24RGB and --bayer with --bits 10 gives pxRGB48.
    return o.bits.value_or(8) > 8 ? pxRGB48 : px24RGB;
}

void CheckRawLayout(int32_t width, TPXPixelFormat format, const TIOParams& base, const RawLayoutOptions& o)
{
    // The check runs on a copy, so base is left as it was.
    TIOParams p;
    p.Assign(base);
    ApplyRawLayout(p, o);
    try {
        PXCheckRawLayout(width, format, p);
    } catch (const EPXException& e) {
        const std::string text = e.what();
        const std::string prefix = "Raw layout: ";
        // rfind(prefix, 0) == 0 is a starts-with test; the library's "Raw layout: " prefix is
        // stripped so the usage error reads as a plain message.
        throw UsageError(text.rfind(prefix, 0) == 0 ? text.substr(prefix.size()) : text);
    }
}

}  // namespace cli

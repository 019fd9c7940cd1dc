/*
 * Turns a raw layout (width, height, pixel format and the Raw* fields of TIOParamsData) into "key
 * = value" text and back, and also into command-line options. A single table built by Keys()
 * drives all three. Each Key pairs a getter and a setter with a default text and an error phrase,
 * and Choice builds the keys that map words to byte-sized fields. Parsing runs each line's key
 * through that table's setter and then checks that the required keys appeared. The file helpers
 * add a size limit, prefix errors with the file name and look for a layout file next to the data.
 */
#include "io/pxrawlayoutfile.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <vector>

#include "io/pxrawbitmap.h"

namespace {

// Pairs a short name with a pixel format; both name lookups scan the table in order and take the
// first match.
struct FormatName {
    const char* shortName;
    TPXPixelFormat format;
};
constexpr FormatName kFormatNames[] = {{"1g", px1g},       {"8p", px8p},   {"8g", px8g},     {"16g", px16g},
                                       {"24rgb", px24RGB}, {"32f", px32f}, {"cmyk", pxCMYK}, {"48rgb", pxRGB48}};

// Changes ASCII letters only and does not depend on the locale; other bytes pass through
// unchanged.
std::string Lower(std::string s)
{
    for (auto& c : s)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    return s;
}

// Strips spaces, tabs and carriage returns, so lines of files with CRLF endings parse like LF
// ones; a blank or all-space string gives "".
std::string Trim(const std::string& s)
{
    const size_t a = s.find_first_not_of(" \t\r");
    if (a == std::string::npos)
        return {};
    const size_t b = s.find_last_not_of(" \t\r");
    return s.substr(a, b - a + 1);
}

// Accepts plain digits only, with no sign or spaces. The 18-digit limit keeps v * 10 + digit below
// INT64_MAX (at most 999,999,999,999,999,999), so the loop cannot overflow. `out` is untouched on
// failure.
bool ParseInt64(const std::string& text, int64_t min, int64_t max, int64_t& out)
{
    if (text.empty() || text.size() > 18)
        return false;
    int64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + (c - '0');
    }
    if (v < min || v > max)
        return false;
    out = v;
    return true;
}

// Caps the upper bound at INT32_MAX, so the narrowing to int32_t is exact.
bool ParseInt(const std::string& text, int64_t min, int64_t max, int32_t& out)
{
    int64_t v = 0;
    if (!ParseInt64(text, min, std::min<int64_t>(max, INT32_MAX), v))
        return false;
    out = int32_t(v);
    return true;
}

// One key of the text form: how to read it, how to write it, and its value when left out (""
// for the required keys). The same table gives the command-line options.
struct Key {
    // The key's word in the text form; PXRawLayoutOptions also uses it as the option name.
    const char* name;
    // An empty text marks a required key; PXRawLayoutOptions also compares against it to drop
    // options left at their default.
    const char* defaultText;
    std::function<std::string(const TPXRawLayout&)> get;
    std::function<bool(TPXRawLayout&, const std::string&)> set;  // false: a bad value
    // The phrase that follows "must be" in the parse error.
    const char* expected;
};

// A key whose values are words standing for the values of one byte-sized field.
Key Choice(const char* name, const char* defaultText, uint8_t TIOParamsData::*field,
           std::vector<std::pair<std::string, uint8_t>> words)
{
    // Lists the words joined by ", ", e.g. "one of little, big" for the endian key.
    std::string expected;
    for (const auto& [w, v] : words)
        expected += (expected.empty() ? "" : ", ") + w;
    static std::vector<std::string> texts;  // the messages live as long as the table
    texts.push_back("one of " + expected);
    return {name, defaultText,
            [field, words](const TPXRawLayout& l) {
                for (const auto& [w, v] : words)
                    if (l.Params.*field == v)
                        return w;
                return std::to_string(int(l.Params.*field));
            },
            [field, words](TPXRawLayout& l, const std::string& text) {
                for (const auto& [w, v] : words)
                    if (text == w) {
                        l.Params.*field = v;
                        return true;
                    }
                return false;
            },
            texts.back().c_str()};
}

// Tries 1 to 17 significant digits and keeps the first that strtod reads back to the same double:
// 1.5 gives "2" at one digit, which fails, then "1.5". A gain of exactly 1 therefore prints "1",
// which matches the "1,1,1" default.
std::string FormatGain(double g)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.17g", g);
    // The shortest text that reads back as the same value.
    for (int digits = 1; digits <= 17; ++digits) {
        char shorter[32];
        std::snprintf(shorter, sizeof shorter, "%.*g", digits, g);
        if (std::strtod(shorter, nullptr) == g)
            return shorter;
    }
    return buf;
}

// The whole text must be a number (strtod's end must reach the terminator), finite, above 0 and at
// most 1024. `out` changes only on success.
bool ParseGain(const std::string& text, double& out)
{
    if (text.empty())
        return false;
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    if (*end != '\0' || !std::isfinite(v) || v <= 0 || v > 1024)
        return false;
    out = v;
    return true;
}

// Built on the first call and kept for the program's life. The order of the entries fixes the
// order of the lines in the text and of the options. Width, height and format have no default and
// are therefore required.
const std::vector<Key>& Keys()
{
    static const std::vector<Key> keys = {
        {"width", "", [](const TPXRawLayout& l) { return std::to_string(l.Width); },
         [](TPXRawLayout& l, const std::string& v) { return ParseInt(v, 1, INT32_MAX, l.Width); }, "a whole number of 1 or more"},
        {"height", "", [](const TPXRawLayout& l) { return std::to_string(l.Height); },
         [](TPXRawLayout& l, const std::string& v) { return ParseInt(v, 1, INT32_MAX, l.Height); }, "a whole number of 1 or more"},
        {"format", "", [](const TPXRawLayout& l) { return std::string(PXRawFormatShortName(l.PixelFormat)); },
         [](TPXRawLayout& l, const std::string& v) {
             l.PixelFormat = PXRawFormatFromName(v);
             return l.PixelFormat != pxNull;
         },
         "one of 1g, 8p, 8g, 16g, 24rgb, 32f, cmyk, 48rgb"},
        {"header", "0", [](const TPXRawLayout& l) { return std::to_string(l.Params.RawHeaderSize); },
         [](TPXRawLayout& l, const std::string& v) { return ParseInt(v, 0, INT32_MAX, l.Params.RawHeaderSize); },
         "a whole number of bytes"},
        {"align", "8", [](const TPXRawLayout& l) { return std::to_string(l.Params.RawRowAlign); },
         [](TPXRawLayout& l, const std::string& v) {
             // The value counts bits, from 8 to 2^20 and divisible by 8, so "12" is refused.
             int32_t a = 0;
             if (!ParseInt(v, 8, 1 << 20, a) || a % 8 != 0)
                 return false;
             l.Params.RawRowAlign = a;
             return true;
         },
         "a multiple of 8 bits"},
        {"order", "rgb", [](const TPXRawLayout& l) { return std::string(l.Params.RawColorOrder == rcoBGR ? "bgr" : "rgb"); },
         [](TPXRawLayout& l, const std::string& v) {
             if (v != "rgb" && v != "bgr")
                 return false;
             l.Params.RawColorOrder = v == "rgb" ? rcoRGB : rcoBGR;
             return true;
         },
         "rgb or bgr"},
        {"planes", "interleaved",
         [](const TPXRawLayout& l) { return std::string(l.Params.RawPlanes == rplPlanar ? "planar" : "interleaved"); },
         [](TPXRawLayout& l, const std::string& v) {
             if (v != "planar" && v != "interleaved")
                 return false;
             l.Params.RawPlanes = v == "planar" ? rplPlanar : rplInterleaved;
             return true;
         },
         "interleaved or planar"},
        {"data", "binary",
         [](const TPXRawLayout& l) {
             // Any value other than the two text formats prints as "binary".
             return std::string(l.Params.RawDataFormat == rdfTextDecimal ? "decimal"
                                : l.Params.RawDataFormat == rdfTextHex   ? "hex"
                                                                         : "binary");
         },
         [](TPXRawLayout& l, const std::string& v) {
             if (v != "binary" && v != "decimal" && v != "hex")
                 return false;
             l.Params.RawDataFormat = v == "binary" ? rdfBinary : v == "decimal" ? rdfTextDecimal : rdfTextHex;
             return true;
         },
         "binary, decimal or hex"},
        // Camera-sensor and video layouts; the defaults leave them out.
        Choice("endian", "little", &TIOParamsData::RawByteOrder, {{"little", rboLittle}, {"big", rboBig}}),
        {"bits", "0",
         [](const TPXRawLayout& l) {
             // ":low" is never printed because low is what the setter assumes without a colon, so
             // "12" and "12:low" read the same.
             return std::to_string(l.Params.RawSampleBits) + (l.Params.RawSampleAlign == rsaHigh ? ":high" : "");
         },
         [](TPXRawLayout& l, const std::string& v) {
             // Splits at the first colon. "10:high" gives 10 bits aligned high, and a lone ":high"
             // fails because the empty number does not parse. Bits 1 to 7 are refused, while 0
             // stands for the pixel format's own size.
             const size_t colon = v.find(':');
             int32_t bits = 0;
             if (!ParseInt(v.substr(0, colon), 0, 16, bits) || (bits != 0 && bits < 8))
                 return false;
             const std::string where = colon == std::string::npos ? "low" : v.substr(colon + 1);
             if (where != "low" && where != "high")
                 return false;
             l.Params.RawSampleBits = bits;
             l.Params.RawSampleAlign = where == "high" ? rsaHigh : rsaLow;
             return true;
         },
         "0 (the pixel format's) or 8 to 16, optionally followed by :low or :high"},
        Choice("packing", "none", &TIOParamsData::RawPacking, {{"none", rpkNone}, {"plain", rpkPlain}, {"mipi", rpkMIPI}}),
        {"stride", "0", [](const TPXRawLayout& l) { return std::to_string(l.Params.RawRowStride); },
         [](TPXRawLayout& l, const std::string& v) { return ParseInt(v, 0, INT32_MAX, l.Params.RawRowStride); },
         "a whole number of bytes (0: from the alignment)"},
        {"frame", "0", [](const TPXRawLayout& l) { return std::to_string(l.Params.RawFrameIndex); },
         [](TPXRawLayout& l, const std::string& v) { return ParseInt(v, 0, INT32_MAX, l.Params.RawFrameIndex); },
         "a whole number"},
        {"frame-stride", "0", [](const TPXRawLayout& l) { return std::to_string(l.Params.RawFrameStride); },
         [](TPXRawLayout& l, const std::string& v) {
             // Capped at INT64_MAX / 2.
             int64_t x = 0;
             if (!ParseInt64(v, 0, INT64_MAX / 2, x))
                 return false;
             l.Params.RawFrameStride = x;
             return true;
         },
         "a whole number of bytes (0: the frame's size)"},
        Choice("bayer", "none", &TIOParamsData::RawBayer,
               {{"none", rbyNone}, {"rggb", rbyRGGB}, {"bggr", rbyBGGR}, {"grbg", rbyGRBG}, {"gbrg", rbyGBRG}}),
        Choice("demosaic", "edge", &TIOParamsData::RawDemosaic, {{"edge", rdmEdgeAware}, {"bilinear", rdmBilinear}}),
        {"black", "0", [](const TPXRawLayout& l) { return std::to_string(l.Params.RawBlackLevel); },
         [](TPXRawLayout& l, const std::string& v) { return ParseInt(v, 0, 65535, l.Params.RawBlackLevel); },
         "a whole number from 0 to 65535"},
        {"gains", "1,1,1",
         [](const TPXRawLayout& l) {
             // Each gain uses its shortest exact text, so the text reads back to the same doubles.
             return FormatGain(l.Params.RawGainRed) + "," + FormatGain(l.Params.RawGainGreen) + "," +
                    FormatGain(l.Params.RawGainBlue);
         },
         [](TPXRawLayout& l, const std::string& v) {
             // Needs exactly three parts. Parts 0 and 1 must end at a comma and part 2 must have
             // none after it, so "1,1" fails at the second part and "1,1,1,1" at the third. Parts
             // are trimmed, so "1.5, 1, 2" works. The fields change only after all three parse.
             double g[3];
             size_t start = 0;
             for (int k = 0; k < 3; ++k) {
                 const size_t comma = v.find(',', start);
                 if ((k < 2) != (comma != std::string::npos))
                     return false;
                 const std::string part = Trim(v.substr(start, k < 2 ? comma - start : std::string::npos));
                 if (!ParseGain(part, g[k]))
                     return false;
                 start = comma + 1;
             }
             l.Params.RawGainRed = g[0];
             l.Params.RawGainGreen = g[1];
             l.Params.RawGainBlue = g[2];
             return true;
         },
         "three gains above 0 and at most 1024, as R,G,B"},
        Choice("yuv", "none", &TIOParamsData::RawYuv,
               {{"none", ryuvNone}, {"i420", ryuvI420}, {"yv12", ryuvYV12}, {"444", ryuv444}, {"nv12", ryuvNV12},
                {"nv21", ryuvNV21}, {"yuyv", ryuvYUYV}, {"uyvy", ryuvUYVY}}),
        Choice("matrix", "bt601", &TIOParamsData::RawYuvMatrix, {{"bt601", rymBT601}, {"bt709", rymBT709}}),
        Choice("range", "limited", &TIOParamsData::RawYuvRange, {{"limited", ryrLimited}, {"full", ryrFull}}),
    };
    return keys;
}

// A file name as one shell word.
std::string ShellWord(const std::string& s)
{
    // Returns the name bare when every character is in the list. Otherwise it wraps the name in
    // single quotes and turns each quote into '\'' (it's becomes 'it'\''s); an empty name becomes
    // ''.
    const bool plain = !s.empty() && s.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                                         "0123456789_-./+,:@%") == std::string::npos;
    if (plain)
        return s;
    std::string out = "'";
    for (char c : s)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

}  // namespace

// Copies the 21 Raw* fields and leaves every other field of `to` as it was. A new Raw field needs
// a line here and a key in Keys() to reach the text form.
void PXCopyRawFields(const TIOParamsData& from, TIOParamsData& to)
{
    to.RawHeaderSize = from.RawHeaderSize;
    to.RawRowAlign = from.RawRowAlign;
    to.RawColorOrder = from.RawColorOrder;
    to.RawPlanes = from.RawPlanes;
    to.RawDataFormat = from.RawDataFormat;
    to.RawByteOrder = from.RawByteOrder;
    to.RawSampleBits = from.RawSampleBits;
    to.RawSampleAlign = from.RawSampleAlign;
    to.RawPacking = from.RawPacking;
    to.RawRowStride = from.RawRowStride;
    to.RawFrameIndex = from.RawFrameIndex;
    to.RawFrameStride = from.RawFrameStride;
    to.RawBayer = from.RawBayer;
    to.RawDemosaic = from.RawDemosaic;
    to.RawBlackLevel = from.RawBlackLevel;
    to.RawGainRed = from.RawGainRed;
    to.RawGainGreen = from.RawGainGreen;
    to.RawGainBlue = from.RawGainBlue;
    to.RawYuv = from.RawYuv;
    to.RawYuvMatrix = from.RawYuvMatrix;
    to.RawYuvRange = from.RawYuvRange;
}

// Only the raw fields reach `params`; its other settings stay.
void TPXRawLayout::ApplyTo(TIOParams& params) const { PXCopyRawFields(Params, params); }

TPXRawLayout TPXRawLayout::From(int32_t width, int32_t height, TPXPixelFormat format, const TIOParamsData& params)
{
    TPXRawLayout l;
    l.Width = width;
    l.Height = height;
    l.PixelFormat = format;
    PXCopyRawFields(params, l.Params);
    return l;
}

// Two layouts are equal when their text forms match line for line, and the shortest round-trip
// gain text makes that exact for the gains.
bool operator==(const TPXRawLayout& a, const TPXRawLayout& b) { return PXRawLayoutToText(a) == PXRawLayoutToText(b); }

// Gives "none" for formats outside the eight entries of kFormatNames.
const char* PXRawFormatShortName(TPXPixelFormat format)
{
    for (const auto& f : kFormatNames)
        if (f.format == format)
            return f.shortName;
    return "none";
}

// Accepts the short name or the format's full PixelFormatName in any case, with surrounding blanks
// ignored; pxNull when neither matches.
TPXPixelFormat PXRawFormatFromName(const std::string& name)
{
    const std::string low = Lower(Trim(name));
    for (const auto& f : kFormatNames)
        if (low == f.shortName || low == Lower(PixelFormatName(f.format)))
            return f.format;
    return pxNull;
}

// Writes every key, defaults included, after a "#" line, so the text records the whole layout and
// PXRawLayoutFromText reads it back.
std::string PXRawLayoutToText(const TPXRawLayout& layout)
{
    std::string out = "# raw layout\n";
    for (const Key& k : Keys())
        out += std::string(k.name) + " = " + k.get(layout) + "\n";
    return out;
}

// Keys that are left out keep the values a fresh TPXRawLayout starts with. A key given twice keeps
// its last value. Line numbers in errors count blank and comment lines too.
TPXRawLayout PXRawLayoutFromText(const std::string& text)
{
    TPXRawLayout layout;
    std::vector<bool> given(Keys().size(), false);
    std::istringstream in(text);
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        // A '#' anywhere starts a comment, so no value can contain one.
        const size_t hash = line.find('#');
        if (hash != std::string::npos)
            line.resize(hash);
        line = Trim(line);
        if (line.empty())
            continue;
        const std::string where = "Raw layout, line " + std::to_string(number) + ": ";
        // Splits at the first '=', so the value may itself contain '='.
        const size_t eq = line.find('=');
        if (eq == std::string::npos)
            throw EPXException(where + "expected \"key = value\"");
        const std::string key = Lower(Trim(line.substr(0, eq)));
        // Values are lowercased as well as keys, so "BT709" or "RGGB" are accepted.
        const std::string value = Lower(Trim(line.substr(eq + 1)));
        size_t i = 0;
        while (i < Keys().size() && key != Keys()[i].name)
            ++i;
        if (i == Keys().size())
            throw EPXException(where + "unknown key \"" + key + "\"");
        if (!Keys()[i].set(layout, value))
            throw EPXException(where + key + " must be " + Keys()[i].expected + " (got \"" + value + "\")");
        given[i] = true;
    }
    // Checked after the whole text has been read, so a missing width is reported even when it is
    // the only fault.
    for (size_t i = 0; i < Keys().size(); ++i)
        if (!given[i] && !*Keys()[i].defaultText)
            throw EPXException(std::string("Raw layout: ") + Keys()[i].name + " is missing");
    return layout;
}

// Reads in 4096-byte chunks and stops once the text passes 64 KiB. Parse errors come back prefixed
// with the file name.
TPXRawLayout PXReadRawLayoutFile(const std::string& fileName)
{
    std::ifstream in(std::filesystem::path(fileName), std::ios::binary);
    if (!in)
        throw EPXException("Cannot open layout file \"" + fileName + "\"");
    std::string text;
    char buffer[4096];
    // A layout is a few lines; anything much longer is not one.
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
        // The gcount test keeps the last, partial chunk, for which read() reports failure.
        text.append(buffer, size_t(in.gcount()));
        if (text.size() > 64 * 1024)
            throw EPXException("Layout file \"" + fileName + "\" is too long to be a layout");
    }
    try {
        return PXRawLayoutFromText(text);
    } catch (const EPXException& e) {
        throw EPXException(fileName + ": " + e.what());
    }
}

void PXWriteRawLayoutFile(const std::string& fileName, const TPXRawLayout& layout)
{
    const std::string text = PXRawLayoutToText(layout);
    // Truncates an existing file. The flush makes a failed write raise here rather than be lost
    // when the stream closes.
    std::ofstream out(std::filesystem::path(fileName), std::ios::binary | std::ios::trunc);
    if (!out || !out.write(text.data(), std::streamsize(text.size())) || !out.flush())
        throw EPXException("Cannot write layout file \"" + fileName + "\"");
}

// Appends to the whole name: "shot.raw" gives "shot.raw.layout".
std::string PXRawLayoutSidecarName(const std::string& dataFile) { return dataFile + ".layout"; }

// Tries "shot.raw.layout" first, then "shot.layout" (only the last extension is replaced). Through
// the error_code overloads a filesystem error counts as not found. Gives "" when neither is a
// regular file.
std::string PXFindRawLayoutSidecar(const std::string& dataFile)
{
    std::error_code ec;
    const std::string first = PXRawLayoutSidecarName(dataFile);
    if (std::filesystem::is_regular_file(std::filesystem::path(first), ec))
        return first;
    std::filesystem::path p = std::filesystem::path(dataFile);
    if (p.has_extension()) {
        p.replace_extension(".layout");
        if (std::filesystem::is_regular_file(p, ec))
            return p.string();
    }
    return {};
}

// Starts with "--raw WxH" and then adds options in table order, skipping any key whose printed
// value equals its default. The format has no default text, so it always appears: 640x480 16g with
// 12 bits gives "--raw 640x480 --format 16g --bits 12".
std::string PXRawLayoutOptions(const TPXRawLayout& layout)
{
    std::string out = "--raw " + std::to_string(layout.Width) + "x" + std::to_string(layout.Height);
    for (const Key& k : Keys()) {
        const std::string name = k.name;
        if (name == "width" || name == "height")
            continue;
        const std::string value = k.get(layout);
        if (*k.defaultText && value == k.defaultText)
            continue;
        // Planar is the only value of this key that differs from its default, so the key becomes a
        // bare flag.
        if (name == "planes")
            out += " --planar";

        else
            out += " --" + name + " " + value;
    }
    return out;
}

// The output is the data file with its extension replaced by .png (appended when there is none).
// Both names are quoted for the shell, so "my shot.raw" becomes 'my shot.raw' 'my shot.png'.
std::string PXRawLayoutCommandLine(const TPXRawLayout& layout, const std::string& dataFile)
{
    std::filesystem::path out = std::filesystem::path(dataFile);
    out.replace_extension(".png");
    return "rastrum convert " + PXRawLayoutOptions(layout) + " " + ShellWord(dataFile) + " " + ShellWord(out.string());
}

// Option scanning, value parsing, messages and report rendering of the command-line tool.
#include <charconv>
#include <cmath>
#include <cstdio>
#include <map>
#include <mutex>

#include "cli.h"

namespace cli {

// One flag record for the whole process, created on first use.
Globals& GlobalFlags()
{
    static Globals globals;
    return globals;
}

namespace {
// The status line currently drawn on stderr, and the mutex that keeps messages and status redraws
// from interleaving between threads.
struct StatusLine {
    std::mutex lock;
    std::string text;
};
StatusLine& Status()
{
    static StatusLine status;
    return status;
}
}  // namespace

// Standard output is flushed first, so that earlier output appears before the message where both
// go to one terminal.
void PrintError(const std::string& text)
{
    StatusLine& s = Status();
    std::lock_guard<std::mutex> hold(s.lock);
    std::fflush(stdout);
    // "\r\033[K" returns to the start of the line and erases it, so the message replaces the
    // status text. The status is redrawn after, without a newline.
    if (!s.text.empty())
        std::fputs("\r\033[K", stderr);
    std::fprintf(stderr, "rastrum: %s\n", text.c_str());
    if (!s.text.empty())
        std::fputs(s.text.c_str(), stderr);
    std::fflush(stderr);
}

// The status is written without a newline, so the next call's "\r\033[K" overwrites it in place.
void SetStatusLine(const std::string& text)
{
    StatusLine& s = Status();
    std::lock_guard<std::mutex> hold(s.lock);
    // Clearing a status that was never shown writes nothing, so no escape codes reach stderr.
    if (text.empty() && s.text.empty())
        return;
    std::fprintf(stderr, "\r\033[K%s", text.c_str());
    std::fflush(stderr);
    s.text = text;
}

void PrintWarning(const std::string& text) { PrintError("warning: " + text); }

std::string InputLabel(const std::string& name) { return name == "-" ? "<stdin>" : name; }
std::string OutputLabel(const std::string& name) { return name == "-" ? "<stdout>" : name; }

// Only ASCII A–Z are changed. Other bytes, including UTF-8, pass through unchanged whatever the
// locale.
std::string Lower(std::string s)
{
    for (auto& c : s)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    return s;
}

// ---------------------------------------------------------------------------------------------
void AddHelpOptions(std::vector<OptionDef>& specs, bool& help)
{
    // The lambdas hold a reference to help, so the flag must outlive ScanArguments.
    for (const char* name : {"--help", "-h"})
        specs.push_back({name, false, [&help](const std::string&) { help = true; }});
}

std::vector<std::string> ScanArguments(const std::vector<std::string>& args, const std::vector<OptionDef>& specs)
{
    std::map<std::string, const OptionDef*> byName;
    // A later spec with the same name replaces an earlier one. The general options below are added
    // with emplace, so a command's own "--quiet" or "-q" takes precedence.
    for (const auto& s : specs)
        byName[s.name] = &s;
    // The general options are understood after the command too.
    const OptionDef quiet{"--quiet", false, [](const std::string&) { GlobalFlags().quiet = true; }};
    const OptionDef quietShort{"-q", false, quiet.apply};
    byName.emplace(quiet.name, &quiet);
    byName.emplace(quietShort.name, &quietShort);

    std::vector<std::string> operands;
    bool optionsEnded = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // Once "--" was seen, every argument is an operand. So are "-" and the empty string. For
        // "a -- -b" the operands are "a" and "-b".
        if (optionsEnded || arg == "-" || arg.empty() || arg[0] != '-') {
            operands.push_back(arg);
            continue;
        }
        if (arg == "--") {
            optionsEnded = true;
            continue;
        }
        std::string name = arg;
        std::optional<std::string> inlineValue;
        // Only long options split at '='. "-w=5" is looked up whole and fails as unknown.
        if (arg.rfind("--", 0) == 0) {
            const size_t eq = arg.find('=');
            if (eq != std::string::npos) {
                name = arg.substr(0, eq);
                inlineValue = arg.substr(eq + 1);
            }
        }
        const auto it = byName.find(name);
        if (it == byName.end())
            throw UsageError("unknown option '" + name + "'");
        const OptionDef& option = *it->second;
        if (!option.takesValue) {
            if (inlineValue)
                throw UsageError("option '" + name + "' takes no value");
            option.apply(std::string());
            continue;
        }
        if (inlineValue) {
            option.apply(*inlineValue);
            continue;
        }
        if (i + 1 >= args.size())
            throw UsageError("option '" + name + "' needs a value");
        // The next argument is taken as the value even when it starts with '-', so "--header -1"
        // passes "-1".
        option.apply(args[++i]);
    }
    return operands;
}

int64_t ParseInteger(const std::string& option, const std::string& text, int64_t min, int64_t max)
{
    int64_t value = 0;
    const char* first = text.data();
    const char* last = text.data() + text.size();
    // from_chars accepts a leading '-' but not '+', spaces or a base prefix. Requiring r.ptr to
    // reach the end rejects "12px" and "0x10". A value beyond int64 sets an error code and reads
    // as an invalid number.
    const auto r = std::from_chars(first, last, value);
    if (text.empty() || r.ec != std::errc() || r.ptr != last)
        throw UsageError("invalid number '" + text + "' for " + option);
    if (value < min || value > max)
        throw UsageError(option + " must be between " + std::to_string(min) + " and " + std::to_string(max) +
                         " (got " + text + ")");
    return value;
}

std::pair<int32_t, int32_t> ParseSize(const std::string& option, const std::string& text)
{
    // The first 'x' or 'X' splits the text. "640x480" gives 640 and 480; "10x20x30" fails because
    // "20x30" is not a number.
    const size_t x = text.find_first_of("xX");
    if (x == std::string::npos)
        throw UsageError("invalid size '" + text + "' for " + option + " (expected WIDTHxHEIGHT)");
    const auto w = ParseInteger(option + " width", text.substr(0, x), 1, INT32_MAX);
    const auto h = ParseInteger(option + " height", text.substr(x + 1), 1, INT32_MAX);
    return {int32_t(w), int32_t(h)};
}

namespace {
struct FormatName {
    const char* shortName;
    TPXPixelFormat format;
    bool raw;  // raw files can hold it
};
// Table order sets both match order and the order of the names listed in error messages.
constexpr FormatName FormatNames[] = {
    {"1g", px1g, true},      {"8p", px8p, true},       {"8g", px8g, true},     {"16g", px16g, true},
    {"24rgb", px24RGB, true}, {"32f", px32f, true},    {"cmyk", pxCMYK, true}, {"48rgb", pxRGB48, true},
    {"lab", pxCIELab, false}, {"32rgb", px32RGB, false},
};
}  // namespace

TPXPixelFormat ParsePixelFormat(const std::string& option, const std::string& text, bool rawOnly)
{
    const std::string low = Lower(text);
    std::string list;
    // A format matches by its short name or by the library's name, lowercased. Under rawOnly the
    // others are skipped, and the list names only the allowed ones.
    for (const auto& f : FormatNames) {
        if (rawOnly && !f.raw)
            continue;
        if (low == f.shortName || low == Lower(PixelFormatName(f.format)))
            return f.format;
        list += list.empty() ? "" : ", ";
        list += f.shortName;
    }
    // Reached only without a match. A name that would match a non-raw format gets its own message
    // rather than "invalid".
    for (const auto& f : FormatNames)
        if (rawOnly && !f.raw && (low == f.shortName || low == Lower(PixelFormatName(f.format))))
            throw UsageError("raw files cannot hold " + std::string(PixelFormatName(f.format)) + " pixels (" + option +
                             " takes one of: " + list + ")");
    throw UsageError("invalid pixel format '" + text + "' for " + option + " (expected one of: " + list + ")");
}

const char* ShortPixelFormatName(TPXPixelFormat format)
{
    for (const auto& f : FormatNames)
        if (f.format == format)
            return f.shortName;
    // Formats not in the table get "none".
    return "none";
}

// ---------------------------------------------------------------------------------------------
// Rendering.
namespace {
void AppendJSONString(std::string& out, const std::string& s)
{
    out += '"';
    // The index advances by the bytes each branch consumes: one for ASCII and escapes, n for a
    // whole UTF-8 sequence.
    for (size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
            ++i;
        } else if (c == '\n') {
            out += "\\n";
            ++i;
        } else if (c == '\t') {
            out += "\\t";
            ++i;
        } else if (c == '\r') {
            out += "\\r";
            ++i;
        } else if (c < 0x20 || c == 0x7F) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
            ++i;
        } else if (c < 0x80) {
            out += char(c);
            ++i;
        } else {
            // Keep well-formed UTF-8; anything else (file names are bytes) becomes U+FFFD so
            // that the document stays valid JSON.
            size_t n = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c <= 0xDF ? 2 : 0;
            bool ok = n > 0 && c < 0xF5 && i + n <= s.size();
            // Every following byte must be a continuation byte, 10xxxxxx.
            for (size_t k = 1; ok && k < n; ++k)
                ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
            if (ok && n == 3) {
                const auto c1 = static_cast<unsigned char>(s[i + 1]);
                // E0 followed by less than A0 is an overlong form. ED followed by A0 or more
                // encodes a surrogate. Both are rejected.
                ok = !(c == 0xE0 && c1 < 0xA0) && !(c == 0xED && c1 >= 0xA0);
            }
            if (ok && n == 4) {
                const auto c1 = static_cast<unsigned char>(s[i + 1]);
                // F0 followed by less than 90 is overlong. F4 followed by 90 or more lies beyond
                // U+10FFFF.
                ok = !(c == 0xF0 && c1 < 0x90) && !(c == 0xF4 && c1 >= 0x90);
            }
            if (ok) {
                out.append(s, i, n);
                i += n;
            } else {
                // Only the bad lead byte is replaced, so the bytes after it are examined again on
                // their own.
                out += "\xEF\xBF\xBD";
                ++i;
            }
        }
    }
    out += '"';
}

std::string FormatDouble(double d)
{
    // JSON has no NaN or infinity, so they become null.
    if (!std::isfinite(d))
        return "null";
    char buf[32];
    // to_chars without a precision gives the shortest text that reads back to the same double. 32
    // bytes hold any such form.
    const auto r = std::to_chars(buf, buf + sizeof buf, d);
    return std::string(buf, r.ptr);
}

void AppendJSON(std::string& out, const Value& value)
{
    std::visit(
        [&](const auto& x) {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, std::nullptr_t>) {
                out += "null";
            } else if constexpr (std::is_same_v<T, bool>) {
                out += x ? "true" : "false";
            } else if constexpr (std::is_same_v<T, int64_t>) {
                out += std::to_string(x);
            } else if constexpr (std::is_same_v<T, double>) {
                out += FormatDouble(x);
            } else if constexpr (std::is_same_v<T, std::string>) {
                AppendJSONString(out, x);
            } else if constexpr (std::is_same_v<T, Array>) {
                out += '[';
                for (size_t i = 0; i < x.size(); ++i) {
                    if (i)
                        out += ',';
                    AppendJSON(out, x[i]);
                }
                out += ']';
            } else {
                out += '{';
                // Keys are written in stored order and duplicates are kept, as Object is a vector
                // of pairs.
                for (size_t i = 0; i < x.size(); ++i) {
                    if (i)
                        out += ',';
                    AppendJSONString(out, x[i].first);
                    out += ':';
                    AppendJSON(out, x[i].second);
                }
                out += '}';
            }
        },
        value.v);
}

// Text form of a scalar or a list; strings as they are (control characters shown escaped so a
// value stays on its line).
std::string PlainText(const Value& value)
{
    if (const auto* s = std::get_if<std::string>(&value.v)) {
        std::string out;
        // Newline and carriage return are shown escaped. Other control bytes, tab included, become
        // a space. Bytes at or above 0x80 pass unchanged.
        for (const char c : *s) {
            if (c == '\n')
                out += "\\n";
            else if (c == '\r')
                out += "\\r";
            else if (static_cast<unsigned char>(c) < 0x20)
                out += ' ';
            else
                out += c;
        }
        return out;
    }
    if (const auto* a = std::get_if<Array>(&value.v)) {
        std::string out;
        for (size_t i = 0; i < a->size(); ++i)
            out += (i ? ", " : "") + PlainText((*a)[i]);
        return out;
    }
    if (const auto* d = std::get_if<double>(&value.v))
        return FormatDouble(*d);
    // A null value shows as "-".
    if (std::holds_alternative<std::nullptr_t>(value.v))
        return "-";
    // Remaining kinds (bool, integer, object) are rendered as JSON: "true", "42", "{...}".
    std::string json;
    AppendJSON(json, value);
    return json;
}

void AppendText(std::string& out, const Object& object, const std::string& indent, const std::string& prefix)
{
    for (const auto& [key, value] : object) {
        // Nested objects are flattened with dotted keys: {"size": {"w": 3}} gives "size.w: 3". An
        // empty nested object produces no line.
        if (const auto* o = std::get_if<Object>(&value.v)) {
            AppendText(out, *o, indent, prefix + key + ".");
            continue;
        }
        out += indent + prefix + key + ": " + PlainText(value) + "\n";
    }
}
}  // namespace

std::string ToJSON(const Value& value)
{
    std::string out;
    AppendJSON(out, value);
    return out;
}

std::string ToText(const Object& object, const std::string& indent)
{
    std::string out;
    AppendText(out, object, indent, std::string());
    return out;
}

}  // namespace cli

// Shared pieces of the rastrum command-line tool: exit codes, errors, option scanning, loading
// and saving through TRastrumIO, and a small JSON-capable value type for reports.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "common/kvpxdefs.h"

class TRastrumIO;
class TPXBitmap;
class TIOParams;
class TMemoryStream;
class TStream;

namespace cli {

// Exit statuses: 0 done, 1 a file could not be read, recognised or written, 2 a bad command line.
enum ExitCode : int { exitOk = 0, exitFailure = 1, exitUsage = 2 };

// A bad command line. The message says what is wrong, without the program name.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A file that could not be read or written. The message starts with the file's name.
class Failure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Options that hold for the whole run.
struct Globals {
    bool quiet = false;         // no progress display
    bool fileProgress = true;   // per-file progress (a batch shows its own instead)
};
Globals& GlobalFlags();

// Prints "rastrum: <text>" as one line on standard error. Safe from several threads; a status
// line shown with SetStatusLine is cleared first and drawn again after.
void PrintError(const std::string& text);
void PrintWarning(const std::string& text);
// The line kept at the bottom of a terminal (empty: none). Only shown where stderr is a terminal.
void SetStatusLine(const std::string& text);
// A library message without the file name it starts with: "Cannot open file "x". No such file
// or directory" -> "No such file or directory" (the tool names the file itself).
std::string WithoutFileName(const std::string& text);

// The name a message uses for a file operand ("-" is standard input or output).
std::string InputLabel(const std::string& name);
std::string OutputLabel(const std::string& name);

// ---------------------------------------------------------------------------------------------
// Option scanning. Options are "--name value", "--name=value" or a short flag ("-q"); they may
// stand before, between or after the operands; "--" ends them; "-" alone is an operand.
struct OptionDef {
    std::string name;      // "--raw", "-q"
    bool takesValue = false;
    std::function<void(const std::string& value)> apply;  // may throw UsageError
};

// Adds --help and -h, which set help.
void AddHelpOptions(std::vector<OptionDef>& specs, bool& help);

// Applies the options in order and returns the operands. Unknown options, missing values and
// values given to flags raise UsageError.
std::vector<std::string> ScanArguments(const std::vector<std::string>& args, const std::vector<OptionDef>& specs);

// Strict value parsers: the whole text must match, or UsageError names the option.
int64_t ParseInteger(const std::string& option, const std::string& text, int64_t min, int64_t max);
// "WIDTHxHEIGHT", both 1 or more.
std::pair<int32_t, int32_t> ParseSize(const std::string& option, const std::string& text);
template <typename T>
T ParseChoice(const std::string& option, const std::string& text, const std::vector<std::pair<const char*, T>>& choices);
std::string Lower(std::string s);

// Pixel format names: the short names of the tool (8g, 24rgb, ...) and the library's (px24RGB).
// rawOnly limits them to the formats raw files can hold.
TPXPixelFormat ParsePixelFormat(const std::string& option, const std::string& text, bool rawOnly);
const char* ShortPixelFormatName(TPXPixelFormat format);

// ---------------------------------------------------------------------------------------------
// Raw layouts of sensor and video dumps: --endian, --bits N[:low|:high], --packing, --stride,
// --bayer, --yuv, --matrix, --range, --black, --gains and, for reading only, --frame,
// --frame-stride and --demosaic; with output, the same names after --out-.
struct RawLayoutOptions {
    std::optional<uint8_t> endian, sampleAlign, packing, bayer, demosaic, yuv, matrix, range;
    std::optional<int32_t> bits, stride, frame, black;
    std::optional<int64_t> frameStride;
    std::optional<std::array<double, 3>> gains;
    std::vector<std::string> given;  // the options as named on the command line
};
void AddRawLayoutOptions(std::vector<OptionDef>& specs, RawLayoutOptions& options, bool output);
// Sets every sensor and video field of the record: the options given, defaults for the rest.
void ApplyRawLayout(TIOParams& params, const RawLayoutOptions& options);
// The pixel format a Bayer mosaic or YUV frame is read into when --format is not given.
std::optional<TPXPixelFormat> LayoutPixelFormat(const RawLayoutOptions& options);
// Raises UsageError when the layout cannot hold this pixel format at this width.
void CheckRawLayout(int32_t width, TPXPixelFormat format, const TIOParams& base, const RawLayoutOptions& options);

// ---------------------------------------------------------------------------------------------
// Loading.
struct LoadOptions {
    bool raw = false;  // --raw given
    int32_t width = 0, height = 0;
    std::optional<TPXPixelFormat> format;
    std::optional<int32_t> header, align, index;
    std::optional<uint8_t> order, data;
    bool planar = false;
    bool native = false;
    bool singleFrame = false;  // an animation's frame alone, not composed over the earlier ones
    bool autoOrient = false;   // turn images upright by their EXIF or TIFF orientation
    bool alpha = false;        // keep the alpha channel of 32-bit BMP files
    RawLayoutOptions layout;
};

// Adds --raw, --format, --header, --align, --order, --planar, --data, --layout, --index,
// --single-frame, --auto-orient, --alpha and, with withNative, --native.
void AddLoadOptions(std::vector<OptionDef>& specs, LoadOptions& options, bool withNative);
// Cross-checks after scanning (layout options without --raw and the like).
void CheckLoadOptions(const LoadOptions& options);

// The options with the layout of a sidecar file ("NAME.layout" beside the data) applied when no
// layout was given and the file's content is not a recognised format; else the options as given.
LoadOptions WithSidecarLayout(const std::string& name, const LoadOptions& options);

// Loads a file ("-": standard input) into the component's bitmap: as raw data with --raw (or a
// sidecar layout), else by content (the extension as fallback). Returns the file type loaded.
// Raises Failure with a one-line reason naming the file.
int32_t LoadImage(TRastrumIO& io, const std::string& name, const LoadOptions& options);
// Reads only the file's parameters into the component's, the pixel format a load would give
// among them. Returns the file type, or 0 when this input must be loaded whole to be described
// (raw data, formats whose readers cannot stop after the header). Raises Failure as LoadImage.
int32_t ReadImageParams(TRastrumIO& io, const std::string& name, const LoadOptions& options);

// Progress on standard error while it is a terminal (and not --quiet); an empty event otherwise.
TPXProgressEvent ProgressDisplay(const std::string& label);

// ---------------------------------------------------------------------------------------------
// Output.
// Refuses binary output to a terminal (UsageError).
void CheckBinaryStandardOutput();

// What a save could not keep of the bitmap, as short phrases ("alpha channel dropped"): the file
// that `written` holds from its start is read back (page `page` of a multi-page file) and
// compared with the bitmap. Empty when nothing was lost or the file could not be read back.
// For a file that must be read whole the bitmap is freed first (its last use after a save).
std::vector<std::string> SaveReductions(TPXBitmap& bitmap, TStream& written, int32_t fileType, int32_t page);
std::vector<std::string> SaveReductions(TPXBitmap& bitmap, const std::string& name, int32_t fileType, int32_t page);
// The same for raw output, which holds the pixels as they are but no alpha channel.
std::vector<std::string> RawReductions(TPXBitmap& bitmap);
// One warning line on standard error naming the output and what it lost; nothing when nothing was.
void ReportReductions(const std::string& label, const std::string& formatName, const std::vector<std::string>& lost);

// The decoded pixels as a binary PAM (P7) file, written through put.
void WritePAM(TPXBitmap& bitmap, const std::function<void(const uint8_t* data, size_t size)>& put);

// The samples a bitmap dumps as: channels per pixel, their largest value and the PAM tuple type
// (depth 0: a pixel format that has no such form).
struct SampleLayout {
    int depth = 0;
    int maxval = 255;
    const char* tupleType = "";
};
SampleLayout SampleLayoutOf(TPXBitmap& bitmap);
// One row of samples as the dump writes them (big-endian when maxval > 255) into row, which
// holds width x depth samples.
void SampleRow(TPXBitmap& bitmap, int32_t y, uint8_t* row);

// The tool's writer defaults, set on a parameter record before the writer options apply.
void SetToolWriterDefaults(TIOParams& p);

// ---------------------------------------------------------------------------------------------
// Report values: rendered as indented "key: value" lines or as JSON.
struct Value;
using Object = std::vector<std::pair<std::string, Value>>;
using Array = std::vector<Value>;
struct Value {
    std::variant<std::nullptr_t, bool, int64_t, double, std::string, Array, Object> v;
    Value() : v(nullptr) {}
    Value(std::nullptr_t) : v(nullptr) {}
    Value(bool b) : v(b) {}
    Value(int32_t i) : v(int64_t(i)) {}
    Value(int64_t i) : v(i) {}
    Value(double d) : v(d) {}
    Value(const char* s) : v(std::string(s)) {}
    Value(std::string s) : v(std::move(s)) {}
    Value(Array a) : v(std::move(a)) {}
    Value(Object o) : v(std::move(o)) {}
};
std::string ToJSON(const Value& value);
// "key: value" lines, nested objects as "parent.key", each line prefixed by indent.
std::string ToText(const Object& object, const std::string& indent);

// ---------------------------------------------------------------------------------------------
// Commands. Each takes the arguments after its name and returns the exit code.
int RunInfo(const std::vector<std::string>& args);
int RunConvert(const std::vector<std::string>& args);
int RunDump(const std::vector<std::string>& args);
int RunFormats(const std::vector<std::string>& args);
int RunStats(const std::vector<std::string>& args);
int RunCompare(const std::vector<std::string>& args);
int RunGuess(const std::vector<std::string>& args);
// The manual page, and its part on the writer options of the formats this build can write.
std::string HelpText();
std::string WriterOptionsHelp();

}  // namespace cli

template <typename T>
T cli::ParseChoice(const std::string& option, const std::string& text, const std::vector<std::pair<const char*, T>>& choices)
{
    const std::string low = Lower(text);
    std::string list;
    for (const auto& [name, value] : choices) {
        if (low == name)
            return value;
        list += list.empty() ? "" : ", ";
        list += name;
    }
    throw UsageError("invalid value '" + text + "' for " + option + " (expected one of: " + list + ")");
}

#include "formats/pnmfilt.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bitmap/pxbitmap.h"
#include "bitmap/pxconvert.h"
#include "common/kvpxutils.h"
#include "common/pxsettings.h"
#include "io/pxformatio.h"
#include "io/pxformatreg.h"
#include "io/pxioparams.h"
#include "platform/pxstreams.h"

// Decisions where the format leaves room:
// - Header fields are separated by blanks, line breaks and comments only; a field holding
//   anything but decimal digits (a sign, punctuation) fails the load with the field's name, as
//   does a width, height or maximum of 0 or a maximum above 65535.
// - Pixel data that ends early fails the load; the rows read stay and the rest are black.
// - Samples above the maximum, text or binary, count as the maximum, so scaling never leaves the
//   target range. A maximum below 1 is refused (nothing can be scaled by it).
// - Writing: a bitmap that the variant chosen by BitsPerSample and SamplesPerPixel cannot take
//   row by row (not px1g for P4, not px8g or px24RGB for P5, not px16g for the 16-bit P5) is
//   written from a converted copy.
//   Parameters that choose no variant at all fail the save instead of leaving an empty file.
// - Comment lines are written with any line break inside them turned into a blank, so that a
//   comment can never end the header early.

namespace {

constexpr int64_t kBombThreshold = int64_t(64) << 20;
constexpr size_t kMaxWord = 64;

bool IsBlank(int c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

bool IsWordChar(int c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::string Trim(const std::string& s)
{
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
    size_t a = 0, b = s.size();
    while (a < b && blank(s[a]))
        ++a;
    while (b > a && blank(s[b - 1]))
        --b;
    return s.substr(a, b - a);
}

// Header and text-sample words.
class Words {
public:
    explicit Words(TPXBufferedReader& in) : in_(in) {}

    // The next word, or false at the end of the stream. Comments met on the way go to comments
    // when it is given, and are dropped otherwise. Text samples are words of letters and digits;
    // anything else between them is skipped.
    bool Next(std::string& word, std::vector<std::string>* comments)
    {
        int64_t start = 0;
        return Take(word, start, comments, IsWordChar);
    }

    // The next header field: only blanks, line breaks and comments separate fields, so anything
    // else (a sign, punctuation) belongs to the field and makes it no number. start is the
    // field's byte offset. False at the end of the stream.
    bool Field(std::string& word, int64_t& start, std::vector<std::string>* comments)
    {
        return Take(word, start, comments, [](int c) { return !IsBlank(c) && c != '#'; });
    }

    // A decimal word's value; -1 for anything else (including values past 2^31 - 1).
    int64_t Number(const std::string& word)
    {
        if (word.empty() || overlong_) {
            overlong_ = false;
            return -1;
        }
        int64_t v = 0;
        for (char ch : word) {
            if (ch < '0' || ch > '9')
                return -1;
            v = v * 10 + (ch - '0');
            if (v > INT32_MAX)
                return -1;
        }
        return v;
    }

    // Text samples: the next number, -1 for a word that is not one; false at the end.
    bool NextNumber(int64_t& value)
    {
        std::string w;
        if (!Next(w, nullptr))
            return false;
        value = Number(w);
        return true;
    }

    // The header ended on a comment sign; the pixel data starts right after it all the same.
    void DropPendingComment() { pendingComment_ = false; }

private:
    // A run of characters for which part holds; what lies before it and is no part is skipped,
    // comments included.
    template <typename Part> bool Take(std::string& word, int64_t& start, std::vector<std::string>* comments, Part part)
    {
        word.clear();
        int c;
        for (;;) {
            if (pendingComment_) {
                pendingComment_ = false;
                c = '#';
            } else {
                c = in_.Get();
            }
            if (c < 0)
                return false;
            if (c == '#')
                ReadComment(comments);
            else if (part(c))
                break;
        }
        start = in_.Position() - 1;
        word.push_back(char(c));
        for (;;) {
            c = in_.Get();  // the character that ends the word goes with it
            if (c < 0 || !part(c)) {
                pendingComment_ = c == '#';
                return true;
            }
            if (word.size() < kMaxWord)
                word.push_back(char(c));
            else
                overlong_ = true;
        }
    }

    void ReadComment(std::vector<std::string>* comments)
    {
        std::string text;
        for (;;) {
            const int c = in_.Peek();
            if (c < 0 || c == '\r' || c == '\n')
                break;
            in_.Get();
            if (text.size() < 65536)
                text.push_back(char(c));
        }
        if (comments)
            comments->push_back(Trim(text));
    }

    TPXBufferedReader& in_;
    bool pendingComment_ = false;
    bool overlong_ = false;
};

// round(v / max * top) for every v up to max; values above max take the top.
template <typename T> std::vector<T> ScaleTable(int64_t max, int64_t top, int64_t size)
{
    std::vector<T> t(static_cast<size_t>(size));
    for (int64_t v = 0; v < size; ++v)
        t[size_t(v)] = T(v >= max ? top : PXRound(double(v) / double(max) * double(top)));
    return t;
}

struct Progress {
    TProgressRecord& record;
    double scale = 0.0;
    int last = -1;
    void Step(int64_t done) { PXProgressStep(record, int(PXRound(double(done) * scale)), last); }
};


// PAM (P7): keyword lines up to ENDHDR, then binary rows of DEPTH samples, most significant byte
// first when MAXVAL is above 255. Every keyword but TUPLTYPE must appear exactly once; an unknown
// keyword, a missing one, a tuple type this reader does not know or a depth that does not match it
// fails the load by name. A missing TUPLTYPE is taken from the depth (1 gray, 2 gray and alpha,
// 3 RGB, 4 RGB and alpha).
void DecodePAM(TPXBufferedReader& in, TStream& stream, TPXBitmap& bitmap, TIOParams& params, bool paramsOnly,
               TProgressRecord& progress)
{
    const auto fail = [&](const std::string& why) { progress.Fail("damaged PAM file: " + why); };
    constexpr size_t kMaxLine = 4096;
    constexpr int kMaxLines = 4096;
    int64_t values[4] = {-1, -1, -1, -1};  // WIDTH, HEIGHT, DEPTH, MAXVAL
    static const char* const kKeys[] = {"WIDTH", "HEIGHT", "DEPTH", "MAXVAL"};
    std::string tupleType;
    bool ended = false;
    for (int lines = 0; lines < kMaxLines && !ended; ++lines) {
        std::string line;
        int c;
        while ((c = in.Get()) >= 0 && c != '\n') {
            if (line.size() >= kMaxLine) {
                fail("a header line is longer than " + std::to_string(kMaxLine) + " bytes");
                return;
            }
            line.push_back(char(c));
        }
        if (c < 0 && line.empty()) {
            fail("the header ends before ENDHDR");
            return;
        }
        line = Trim(line);
        if (line.empty())
            continue;
        if (line[0] == '#') {
            params.PnmComments.push_back(Trim(line.substr(1)));
            continue;
        }
        const size_t space = line.find_first_of(" \t");
        const std::string key = line.substr(0, space);
        const std::string value = space == std::string::npos ? std::string() : Trim(line.substr(space));
        if (key == "ENDHDR") {
            if (c < 0) {
                fail("the header ends before ENDHDR");
                return;
            }
            ended = true;
            continue;
        }
        if (key == "TUPLTYPE") {
            if (!tupleType.empty()) {
                fail("TUPLTYPE is given twice");
                return;
            }
            tupleType = value;
            continue;
        }
        int k = 0;
        while (k < 4 && key != kKeys[k])
            ++k;
        if (k == 4) {
            fail("unknown header keyword \"" + key.substr(0, 64) + "\"");
            return;
        }
        if (values[k] >= 0) {
            fail(std::string(kKeys[k]) + " is given twice");
            return;
        }
        int64_t v = value.empty() || value.size() > 10 ? -1 : 0;
        for (char ch : value)
            v = (v < 0 || ch < '0' || ch > '9') ? -1 : v * 10 + (ch - '0');
        if (v <= 0 || v > INT32_MAX || (k == 3 && v > 65535)) {
            fail(std::string(kKeys[k]) + " is \"" + value.substr(0, 64) + "\"" + (k == 3 ? " (1 to 65535 allowed)" : ""));
            return;
        }
        values[k] = v;
    }
    if (!ended) {
        fail("no ENDHDR in the first " + std::to_string(kMaxLines) + " header lines");
        return;
    }
    for (int k = 0; k < 4; ++k)
        if (values[k] < 0) {
            fail(std::string("the header has no ") + kKeys[k]);
            return;
        }
    const int64_t width = values[0], height = values[1], depth = values[2], max = values[3];
    if (tupleType.empty()) {
        static const char* const kByDepth[] = {"", "GRAYSCALE", "GRAYSCALE_ALPHA", "RGB", "RGB_ALPHA"};
        if (depth > 4) {
            fail("no TUPLTYPE, and a depth of " + std::to_string(depth));
            return;
        }
        tupleType = kByDepth[depth];
    }
    struct Tuple {
        const char* name;
        int64_t depth;
        bool color, alpha, bilevel;
    };
    static const Tuple kTuples[] = {{"BLACKANDWHITE", 1, false, false, true},
                                    {"BLACKANDWHITE_ALPHA", 2, false, true, true},
                                    {"GRAYSCALE", 1, false, false, false},
                                    {"GRAYSCALE_ALPHA", 2, false, true, false},
                                    {"RGB", 3, true, false, false},
                                    {"RGB_ALPHA", 4, true, true, false}};
    const Tuple* tuple = nullptr;
    for (const Tuple& t : kTuples)
        if (tupleType == t.name)
            tuple = &t;
    if (!tuple) {
        fail("unsupported tuple type \"" + tupleType.substr(0, 64) + "\"");
        return;
    }
    if (depth != tuple->depth) {
        fail("DEPTH is " + std::to_string(depth) + " for " + tuple->name + " (" + std::to_string(tuple->depth) +
             " expected)");
        return;
    }
    if (tuple->bilevel && max != 1) {
        fail("MAXVAL is " + std::to_string(max) + " for " + tuple->name + " (1 expected)");
        return;
    }

    const bool wide = max > 255;
    const bool native = params.NativePixelFormat;
    TPXPixelFormat format = px24RGB;
    if (tuple->bilevel)
        format = px1g;
    else if (!tuple->color && native)
        format = wide ? px16g : px8g;
    else if (tuple->color && wide && native)
        format = pxRGB48;
    params.FreeColorMap();
    params.Width = params.StoredWidth = int32_t(width);
    params.Height = params.StoredHeight = int32_t(height);
    const auto& settings = PXGlobalSettings();
    params.DpiX = settings.DefaultDpiX;
    params.DpiY = settings.DefaultDpiY;
    params.SetImageCount(1);
    params.BitsPerSample = tuple->bilevel ? 1 : (wide ? 16 : 8);
    params.SamplesPerPixel = tuple->color ? 3 : 1;
    if (paramsOnly)
        return;

    const int32_t w = int32_t(width), h = int32_t(height);
    const int64_t sampleBytes = wide ? 2 : 1;
    const auto fileRow = CheckedMul(width * depth, sampleBytes);
    const auto needed = fileRow ? CheckedMul(*fileRow, height) : std::nullopt;
    const auto bitmapBytes = CheckedMul(PXRowLength(width, PixelFormatBits(format), 32), height);
    const int64_t remaining = std::max<int64_t>(stream.Size() - in.Position(), 0);
    if (!needed || !bitmapBytes || (*bitmapBytes > kBombThreshold && remaining < *needed / 4)) {
        fail(std::to_string(width) + " x " + std::to_string(height) + " pixels in a file of " +
             std::to_string(stream.Size()) + " bytes");
        return;
    }
    if (!bitmap.Allocate(w, h, format)) {
        fail("no memory for " + std::to_string(width) + " x " + std::to_string(height) + " pixels");
        return;
    }
    TPXBitmap* alpha = tuple->alpha ? bitmap.AlphaChannel() : nullptr;
    if (tuple->alpha && !alpha) {
        fail("no memory for the alpha channel");
        return;
    }
    // Samples above MAXVAL count as MAXVAL.
    const int64_t top = wide ? 65536 : 256;
    const auto to8 = ScaleTable<uint8_t>(max, 255, top);
    const auto to16 = wide ? ScaleTable<uint16_t>(max, 65535, top) : std::vector<uint16_t>();
    in.Sync();
    std::vector<uint8_t> row(static_cast<size_t>(*fileRow));
    Progress prog{progress, 100.0 / double(h)};
    int32_t done = 0;
    bool truncated = false;
    for (; done < h && !truncated; ++done) {
        const int64_t got = std::max<int64_t>(stream.Read(row.data(), *fileRow), 0);
        if (got < *fileRow) {
            std::memset(row.data() + got, 0, size_t(*fileRow - got));
            truncated = true;
        }
        uint8_t* dst = bitmap.Scanline(done);
        uint8_t* a = alpha ? alpha->Scanline(done) : nullptr;
        if (format == px1g)
            std::memset(dst, 0, size_t(bitmap.RowLen()));
        const uint8_t* s = row.data();
        const auto sample = [&]() -> uint32_t {
            const uint32_t v = wide ? ReadBE16(s) : *s;
            s += sampleBytes;
            return v;
        };
        for (int32_t x = 0; x < w; ++x) {
            switch (format) {
            case px1g:
                if (sample() != 0)
                    dst[x >> 3] |= uint8_t(0x80 >> (x & 7));
                break;
            case px8g: dst[x] = to8[sample()]; break;
            case px16g: WriteLE16(dst + 2 * int64_t(x), to16[sample()]); break;
            case pxRGB48:
                for (int k = 0; k < 3; ++k)
                    WriteLE16(dst + 6 * int64_t(x) + 2 * k, to16[sample()]);
                break;
            default: {
                uint8_t* p = dst + 3 * int64_t(x);
                if (tuple->color) {
                    p[2] = to8[sample()];
                    p[1] = to8[sample()];
                    p[0] = to8[sample()];
                } else {
                    p[0] = p[1] = p[2] = to8[sample()];
                }
                break;
            }
            }
            if (a)
                a[x] = tuple->bilevel ? (sample() != 0 ? 255 : 0) : to8[sample()];
        }
        prog.Step(done + 1);
    }
    if (truncated) {
        for (int32_t y = done; y < h; ++y) {
            std::memset(bitmap.Scanline(y), 0, size_t(bitmap.RowLen()));
            if (alpha)
                std::memset(alpha->Scanline(y), 0, size_t(alpha->RowLen()));
        }
        fail("the pixel data ends in row " + std::to_string(done) + " of " + std::to_string(h));
    }
}

}  // namespace

void DecodePNM(TStream& stream, TPXBitmap& bitmap, TIOParams& params, bool paramsOnly, TProgressRecord& progress)
{
    params.PnmComments.clear();
    TPXBufferedReader in(stream, 65536);
    Words words(in);
    const int64_t streamSize = stream.Size();

    // The header: magic number, width, height and (but for bitmaps) the maximum value, each a
    // field of its own. The first field that is not what it must be fails the load by name.
    static const char* const kFieldNames[] = {"magic number", "width", "height", "maximum value"};
    const auto fail = [&](const std::string& why) { progress.Fail("damaged PNM file: " + why); };
    std::string word;
    int64_t fields[4] = {0, -1, -1, -1};
    int kind = 0;
    for (int f = 0; f < 4; ++f) {
        if (f == 3 && (kind == 1 || kind == 4)) {
            fields[3] = 1;
            break;
        }
        int64_t at = 0;
        if (!words.Field(word, at, &params.PnmComments)) {
            fail(std::string("the header ends before the ") + kFieldNames[f]);
            return;
        }
        const std::string where = " at byte " + std::to_string(at);
        if (f == 0 && word == "P7") {
            words.DropPendingComment();
            DecodePAM(in, stream, bitmap, params, paramsOnly, progress);
            return;
        }
        if (f == 0) {
            if (word.size() != 2 || word[0] != 'P' || word[1] < '1' || word[1] > '6') {
                fail("the magic number is \"" + word + "\", not P1 to P7");
                return;
            }
            kind = word[1] - '0';
            continue;
        }
        const int64_t v = words.Number(word);
        if (v < 0) {
            const bool digits = !word.empty() && word.find_first_not_of("0123456789") == std::string::npos;
            fail(std::string("the ") + kFieldNames[f] + where + " is \"" + word + "\", " +
                 (digits ? "too large" : "not a decimal number"));
            return;
        }
        if (v == 0 || (f == 3 && v > 65535)) {
            fail(std::string("the ") + kFieldNames[f] + where + " is " + std::to_string(v) + (f == 3 ? " (1 to 65535 allowed)" : ""));
            return;
        }
        fields[f] = v;
    }
    const int64_t width = fields[1], height = fields[2], max = fields[3];
    words.DropPendingComment();
    params.FreeColorMap();
    params.Width = params.StoredWidth = int32_t(width);
    params.Height = params.StoredHeight = int32_t(height);
    const auto& settings = PXGlobalSettings();
    params.DpiX = settings.DefaultDpiX;
    params.DpiY = settings.DefaultDpiY;
    params.SetImageCount(1);

    const bool wide = max > 255;
    const bool native = params.NativePixelFormat;
    TPXPixelFormat format = px24RGB;
    switch (kind) {
    case 1:
    case 4: params.BitsPerSample = 1; params.SamplesPerPixel = 1; format = px1g; break;
    case 2: params.BitsPerSample = 8; params.SamplesPerPixel = 1; break;
    case 3: params.BitsPerSample = 8; params.SamplesPerPixel = 3; break;
    case 5:
        params.BitsPerSample = wide ? 16 : 8;
        params.SamplesPerPixel = 1;
        format = wide && native ? px16g : px24RGB;
        break;
    case 6:
        params.BitsPerSample = wide ? 16 : 8;
        params.SamplesPerPixel = 3;
        format = wide && native ? pxRGB48 : px24RGB;
        break;
    default: break;
    }
    const int32_t w = int32_t(width), h = int32_t(height);
    const int64_t samples = (kind == 3 || kind == 6) ? 3 : 1;
    const int64_t sampleBytes = wide ? 2 : 1;
    const int64_t fileRow = kind == 4 ? (width + 7) / 8 : width * samples * sampleBytes;
    const int64_t remaining = std::max<int64_t>(streamSize - in.Position(), 0);
    const auto needed = kind <= 3 ? CheckedMul(width * samples, height) : CheckedMul(fileRow, height);
    const auto bitmapBytes = CheckedMul(PXRowLength(width, PixelFormatBits(format), 32), height);
    // Far more pixels than the file could hold: a corrupt header.
    const bool corrupt = !needed || !bitmapBytes || (*bitmapBytes > kBombThreshold && remaining < *needed / 4);
    params.LoadPixelFormat = corrupt ? pxNull : format;
    params.LoadAlpha = false;
    params.LoadPaletteLength = 0;
    if (paramsOnly)
        return;
    if (corrupt) {
        fail(std::to_string(width) + " x " + std::to_string(height) + " pixels in a file of " +
             std::to_string(streamSize) + " bytes");
        return;
    }
    if (!bitmap.Allocate(w, h, format)) {
        fail("no memory for " + std::to_string(width) + " x " + std::to_string(height) + " pixels");
        return;
    }
    Progress prog{progress, 100.0 / double(h)};
    int32_t done = 0;
    bool truncated = false;

    if (kind <= 3) {
        // Text samples.
        if (kind == 1) {
            for (int32_t y = 0; y < h; ++y)
                std::memset(bitmap.Scanline(y), 0, size_t(bitmap.RowLen()));
            for (; done < h && !truncated; ++done) {
                uint8_t* row = bitmap.Scanline(done);
                for (int32_t x = 0; x < w;) {
                    const int c = in.Get();
                    if (c < 0) {
                        truncated = true;
                        break;
                    }
                    if (c == '0')
                        row[x >> 3] |= uint8_t(0x80 >> (x & 7));
                    else if (c == '1')
                        row[x >> 3] &= uint8_t(~(0x80 >> (x & 7)));
                    else
                        continue;
                    ++x;
                }
                if (!truncated && done + 1 < h)
                    prog.Step(done + 1);
            }
        } else {
            const auto table = ScaleTable<uint8_t>(max, 255, max + 1);
            const auto level = [&](int64_t v) { return table[size_t(std::clamp<int64_t>(v, 0, max))]; };
            for (; done < h && !truncated; ++done) {
                uint8_t* row = bitmap.Scanline(done);
                for (int32_t x = 0; x < w && !truncated; ++x) {
                    uint8_t* p = row + 3 * int64_t(x);
                    int64_t v[3] = {0, 0, 0};
                    for (int64_t s = 0; s < samples; ++s) {
                        if (!words.NextNumber(v[s])) {
                            truncated = true;
                            v[s] = 0;
                        }
                    }
                    if (kind == 2) {
                        p[0] = p[1] = p[2] = level(v[0]);
                    } else {
                        p[0] = level(v[2]);
                        p[1] = level(v[1]);
                        p[2] = level(v[0]);
                    }
                    if (truncated)
                        std::memset(p + 3, 0, size_t(3 * int64_t(w - x - 1)));
                }
                prog.Step(done + 1);
            }
        }
    } else {
        // Binary rows, read straight from the stream behind the header.
        in.Sync();
        std::vector<uint8_t> row;
        std::vector<uint8_t> table8;
        std::vector<uint16_t> table16;
        if (kind == 5 && (max < 255 || wide) && !(wide && native))
            table8 = ScaleTable<uint8_t>(max, 255, wide ? 65536 : 256);
        if (kind == 5 && wide && native)
            table16 = ScaleTable<uint16_t>(max, 65535, 65536);
        const bool direct = (kind == 4 || (kind == 6 && !wide)) && bitmap.RowLen() >= fileRow;
        if (!direct)
            row.resize(size_t(fileRow));
        for (; done < h; ++done) {
            uint8_t* dst = bitmap.Scanline(done);
            uint8_t* src = direct ? dst : row.data();
            const int64_t got = std::max<int64_t>(stream.Read(src, fileRow), 0);
            if (got < fileRow) {
                std::memset(src + got, 0, size_t(fileRow - got));
                truncated = true;
            }
            switch (kind) {
            case 4: break;
            case 5:
                for (int32_t x = 0; x < w; ++x) {
                    uint8_t* p = dst + 3 * int64_t(x);
                    if (!wide) {
                        const uint8_t g = table8.empty() ? src[x] : table8[src[x]];
                        p[0] = p[1] = p[2] = g;
                    } else if (native) {
                        WriteLE16(dst + 2 * int64_t(x), table16[ReadBE16(src + 2 * int64_t(x))]);
                    } else {
                        const uint8_t g = table8[ReadBE16(src + 2 * int64_t(x))];
                        p[0] = p[1] = p[2] = g;
                    }
                }
                break;
            case 6:
                if (!wide) {
                    SwapRedBlue24(dst, dst, w);
                } else if (native) {
                    for (int64_t x = 0; x < w; ++x)
                        for (int s = 0; s < 3; ++s)
                            WriteLE16(dst + 6 * x + 2 * s, ReadBE16(src + 6 * x + 2 * s));
                } else {
                    for (int64_t x = 0; x < w; ++x) {
                        dst[3 * x] = src[6 * x + 4];
                        dst[3 * x + 1] = src[6 * x + 2];
                        dst[3 * x + 2] = src[6 * x];
                    }
                }
                break;
            default: break;
            }
            prog.Step(done + 1);
            if (truncated) {
                ++done;
                break;
            }
        }
        if (kind == 4) {
            // PBM has 1 = black; px1g has 1 = white. Only the pixels' own bits are turned: the
            // unused bits of the last byte and the row padding stay 0, so a raw save of the
            // bitmap writes no stray ones.
            const int64_t n = (int64_t(w) + 7) / 8;
            const auto lastMask = uint8_t(w % 8 ? 0xFF << (8 - w % 8) : 0xFF);
            for (int32_t y = 0; y < done; ++y) {
                uint8_t* d = bitmap.Scanline(y);
                for (int64_t k = 0; k < n; ++k)
                    d[k] = uint8_t(~d[k]);
                d[n - 1] &= lastMask;
            }
        }
    }
    if (truncated) {
        for (int32_t y = done; y < h; ++y)
            std::memset(bitmap.Scanline(y), 0, size_t(bitmap.RowLen()));
        fail("the pixel data ends in row " + std::to_string(done) + " of " + std::to_string(h));
    }
}

// ---------------------------------------------------------------------------------------------
namespace {
std::string HeaderText(const char* magic, const std::vector<std::string>& comments, int32_t w, int32_t h,
                       const char* max)
{
    std::string s = magic;
    s += ' ';
    for (std::string c : comments) {
        std::replace(c.begin(), c.end(), '\r', ' ');
        std::replace(c.begin(), c.end(), '\n', ' ');
        s += "\n# " + c + "\n";
    }
    s += std::to_string(w) + " " + std::to_string(h);
    if (max)
        s += std::string(" ") + max;
    s += '\n';
    return s;
}

// A copy of the source in the given format, or nothing when it cannot be made.
std::unique_ptr<TPXBitmap> ConvertedCopy(TPXBitmap& source, TPXPixelFormat format)
{
    auto copy = std::make_unique<TPXBitmap>(&source);
    copy->RemoveAlphaChannel();
    copy->SetPixelFormat(format);
    if (copy->PixelFormat() != format || copy->Width() != source.Width() || copy->Height() != source.Height())
        return nullptr;
    return copy;
}
}  // namespace

void EncodePNM(TStream& stream, TPXBitmap& bitmap, TIOParams& params, TProgressRecord& progress)
{
    const int32_t w = bitmap.Width(), h = bitmap.Height();
    const TPXPixelFormat f = bitmap.PixelFormat();
    const int32_t bps = params.BitsPerSample, spp = params.SamplesPerPixel;
    if (w <= 0 || h <= 0) {
        progress.Abort();
        return;
    }
    // Formats other than these three are written from their px24RGB form.
    const TPXPixelFormat as = (f == px1g || f == px24RGB || f == pxRGB48) ? f : px24RGB;
    enum { kP4, kP5, kP5Wide, kP6Wide24, kP6Wide48, kP6 } variant;
    if ((bps == 1 && spp == 1) || as == px1g)
        variant = kP4;
    else if (bps == 8 && spp == 1)
        variant = kP5;
    else if (bps == 16 && spp == 1)
        variant = kP5Wide;
    else if (bps == 16 && spp == 3 && as == px24RGB)
        variant = kP6Wide24;
    else if (as == pxRGB48)
        variant = kP6Wide48;
    else
        variant = kP6;  // 8 bits and 3 samples, or a px24RGB image
    // The rows each variant reads: px1g for P4, px8g (as it is) or px24RGB (by the grey weights)
    // for P5, px16g for the 16-bit P5, px24RGB for the 8-bit P6.
    TPXBitmap* src = &bitmap;
    std::unique_ptr<TPXBitmap> copy;
    TPXPixelFormat need = f;
    switch (variant) {
    case kP4: need = px1g; break;
    case kP5: need = f == px8g ? px8g : px24RGB; break;
    case kP5Wide: need = px16g; break;
    case kP6: need = px24RGB; break;
    default: break;
    }
    if (f != need) {
        copy = ConvertedCopy(bitmap, need);
        if (!copy) {
            progress.Abort();
            return;
        }
        src = copy.get();
    }

    const char* magic = variant == kP4 ? "P4" : ((variant == kP5 || variant == kP5Wide) ? "P5" : "P6");
    const bool wide = variant == kP5Wide || variant == kP6Wide24 || variant == kP6Wide48;
    const char* max = variant == kP4 ? nullptr : (wide ? "65535" : "255");
    const std::string header = HeaderText(magic, params.PnmComments, w, h, max);
    if (stream.Write(header.data(), int64_t(header.size())) != int64_t(header.size()))
        progress.Abort();

    int64_t rowBytes = 0;
    switch (variant) {
    case kP4: rowBytes = (int64_t(w) + 7) / 8; break;
    case kP5: rowBytes = w; break;
    case kP5Wide: rowBytes = int64_t(w) * 2; break;
    case kP6: rowBytes = int64_t(w) * 3; break;
    default: rowBytes = int64_t(w) * 6; break;
    }
    // Rows are gathered into large writes: one system call per row would cost more than the rows.
    const int64_t capacity = std::max<int64_t>(int64_t(1) << 20, rowBytes);
    std::vector<uint8_t> buffer(static_cast<size_t>(capacity));
    int64_t used = 0;
    const auto flush = [&] {
        if (used > 0 && stream.Write(buffer.data(), used) != used)
            progress.Abort();
        used = 0;
    };
    const auto& settings = PXGlobalSettings();
    const int32_t wr = settings.GrayWeightRed, wg = settings.GrayWeightGreen, wb = settings.GrayWeightBlue;
    Progress prog{progress, 100.0 / double(h)};
    for (int32_t y = 0; y < h; ++y) {
        if (used + rowBytes > capacity)
            flush();
        const uint8_t* s = src->Scanline(y);
        uint8_t* d = buffer.data() + used;
        switch (variant) {
        case kP4:
            for (int64_t k = 0; k < rowBytes; ++k)
                d[k] = uint8_t(~s[k]);
            // The bits past the width are padding: written as 0, as readers expect.
            if (w % 8)
                d[rowBytes - 1] &= uint8_t(0xFF << (8 - w % 8));
            break;
        case kP5:
            if (src->PixelFormat() == px8g)
                std::memcpy(d, s, size_t(w));
            else
                for (int32_t x = 0; x < w; ++x, s += 3)
                    d[x] = uint8_t((s[2] * wr + s[1] * wg + s[0] * wb) / 100);
            break;
        case kP5Wide:
            for (int32_t x = 0; x < w; ++x, s += 2, d += 2)
                WriteBE16(d, ReadLE16(s));
            break;
        case kP6: SwapRedBlue24(s, d, w); break;
        case kP6Wide24:
            for (int32_t x = 0; x < w; ++x, s += 3, d += 6) {
                WriteBE16(d, uint16_t(s[2] * 257));
                WriteBE16(d + 2, uint16_t(s[1] * 257));
                WriteBE16(d + 4, uint16_t(s[0] * 257));
            }
            break;
        case kP6Wide48:
            for (int32_t x = 0; x < w; ++x, s += 6, d += 6) {
                WriteBE16(d, ReadLE16(s));
                WriteBE16(d + 2, ReadLE16(s + 2));
                WriteBE16(d + 4, ReadLE16(s + 4));
            }
            break;
        default: break;
        }
        used += rowBytes;
        prog.Step(y + 1);
    }
    flush();
}


// ---------------------------------------------------------------------------------------------
// The I/O component's entry points.
namespace {
void LoadPNM(TStream& stream, TPXBitmap& bitmap, TIOParams& params, TProgressRecord& progress, bool paramsOnly)
{
    if (!paramsOnly)
        bitmap.RemoveAlphaChannel();
    DecodePNM(stream, bitmap, params, paramsOnly, progress);
}

// Grey images keep their depth (P5 of 8 or 16 bits; floating-point grey as 16 bits); images of
// other formats go out as their px24RGB form, and the parameters then follow that form.
void SavePNM(TStream& stream, TPXBitmap& bitmap, TIOParams& params, TProgressRecord& progress)
{
    const TPXPixelFormat f = bitmap.PixelFormat();
    if (f == px1g || f == px8g || f == px16g || f == px24RGB || f == pxRGB48) {
        EncodePNM(stream, bitmap, params, progress);
        return;
    }
    const TPXPixelFormat as = f == px32f ? px16g : px24RGB;
    auto copy = ConvertedCopy(bitmap, as);
    if (!copy) {
        progress.Abort();
        return;
    }
    if (PXGlobalSettings().AutoSetBitDepth)
        params.SetDefaultsForPixelFormat(as, pxftPXM);
    EncodePNM(stream, *copy, params, progress);
}

[[maybe_unused]] const bool pnmHandlers = PXSetFormatHandlers(pxftPXM, TPXFormatHandlers{&LoadPNM, &SavePNM, nullptr, true});
}  // namespace

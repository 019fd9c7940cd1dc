// `rastrum stats`: per-channel value ranges, moments, clipping counts and histograms of the loaded
// bitmap, in its own sample values (a 16-bit image is measured in 0..65535, not scaled to 8 bits).
#include <cmath>
#include <cstring>
#include <fstream>

#include "bitmap/pxbitmap.h"
#include "cli.h"
#include "io/pxformatreg.h"
#include "io/pxioparams.h"
#include "io/rastrumio.h"

namespace cli {

namespace {
// One counted channel: its name, its largest sample value and a histogram indexed by sample value.
struct Channel {
    std::string name;
    uint32_t top = 255;                // the largest value a sample can hold
    std::vector<uint64_t> histogram;   // top + 1 bins
};

// The channels of a pixel format and a reader that adds one row's samples to their histograms.
// Floating-point pixels have no finite set of values to count and are refused.
std::vector<Channel> ChannelsOf(TPXPixelFormat f)
{
    // All channels of one format share the same top; the histogram has top + 1 zeroed bins.
    const auto make = [](std::initializer_list<const char*> names, uint32_t top) {
        std::vector<Channel> c;
        for (const char* n : names)
            c.push_back({n, top, std::vector<uint64_t>(size_t(top) + 1)});
        return c;
    };
    switch (f) {
    case px1g: return make({"gray"}, 1);
    case px8g: return make({"gray"}, 255);
    case px16g: return make({"gray"}, 65535);
    case px8p: return make({"index"}, 255);
    case px24RGB: return make({"red", "green", "blue"}, 255);
    case pxRGB48: return make({"red", "green", "blue"}, 65535);
    case px32RGB: return make({"red", "green", "blue", "alpha"}, 255);
    case pxCMYK: return make({"cyan", "magenta", "yellow", "black"}, 255);
    case pxCIELab: return make({"L", "a", "b"}, 255);
    // px32f and any other format not listed get no channels, which RunStats reports as a failure.
    default: return {};
    }
}

void CountRow(TPXPixelFormat f, const uint8_t* s, int32_t width, std::vector<Channel>& c)
{
    // Reads a little-endian 16-bit sample, the value used as the histogram index for px16g and
    // pxRGB48.
    const auto le16 = [](const uint8_t* p) { return size_t(p[0]) | (size_t(p[1]) << 8); };
    for (int32_t x = 0; x < width; ++x) {
        switch (f) {
        // Pixels are taken most significant bit first: x = 10 reads byte 1 shifted right by 7 - 2
        // = 5.
        case px1g: ++c[0].histogram[(s[x >> 3] >> (7 - (x & 7))) & 1]; break;
        case px8g:
        case px8p: ++c[0].histogram[s[x]]; break;
        case px16g: ++c[0].histogram[le16(s + 2 * size_t(x))]; break;
        case px24RGB: {
            // Blue comes first in memory, so p[2] is counted as red; px32RGB below does the same,
            // with alpha in the fourth byte.
            const uint8_t* p = s + 3 * size_t(x);  // stored blue, green, red
            ++c[0].histogram[p[2]];
            ++c[1].histogram[p[1]];
            ++c[2].histogram[p[0]];
            break;
        }
        case pxRGB48:
            // The three 16-bit samples are counted in memory order with no swap: the one at offset
            // 0 goes to red.
            for (size_t k = 0; k < 3; ++k)
                ++c[k].histogram[le16(s + 6 * size_t(x) + 2 * k)];
            break;
        case px32RGB: {
            const uint8_t* p = s + 4 * size_t(x);
            ++c[0].histogram[p[2]];
            ++c[1].histogram[p[1]];
            ++c[2].histogram[p[0]];
            ++c[3].histogram[p[3]];
            break;
        }
        case pxCMYK:
            // Stored as 255 - ink, the way the bitmap keeps it; reported as ink, as dump writes it.
            for (size_t k = 0; k < 4; ++k)
                ++c[k].histogram[255 - s[4 * size_t(x) + k]];
            break;
        case pxCIELab:
            for (size_t k = 0; k < 3; ++k)
                ++c[k].histogram[s[3 * size_t(x) + k]];
            break;
        default: break;
        }
    }
}

// Min and max are the first and last non-empty bins, and both stay -1 when there are no pixels;
// mean and stddev are then 0. at_zero and at_max count samples clipped at either end of 0..top.
Object Summary(const Channel& c)
{
    uint64_t n = 0;
    double sum = 0.0;
    int64_t lo = -1, hi = -1;
    for (size_t v = 0; v < c.histogram.size(); ++v) {
        if (!c.histogram[v])
            continue;
        if (lo < 0)
            lo = int64_t(v);
        hi = int64_t(v);
        n += c.histogram[v];
        sum += double(c.histogram[v]) * double(v);
    }
    const double mean = n ? sum / double(n) : 0.0;
    // Summing squared distances from the already known mean avoids subtracting two large sums.
    double squares = 0.0;  // a second pass about the mean keeps the variance exact enough
    for (size_t v = 0; v < c.histogram.size(); ++v)
        if (c.histogram[v])
            squares += double(c.histogram[v]) * (double(v) - mean) * (double(v) - mean);
    return Object{{"name", c.name},
                  {"min", lo},
                  {"max", hi},
                  {"mean", mean},
                  {"stddev", n ? std::sqrt(squares / double(n)) : 0.0},
                  {"at_zero", int64_t(c.histogram[0])},
                  {"at_max", int64_t(c.histogram[c.top])},
                  {"max_value", int64_t(c.top)}};
}

// Writes one row per value from 0 to the largest top among the channels. A channel with a smaller
// top, such as a separate 8-bit alpha beside a 16-bit grey image, leaves its cell empty above 255.
void WriteHistogramCSV(const std::string& name, const std::vector<Channel>& channels)
{
    std::ofstream out(name, std::ios::binary | std::ios::trunc);
    if (!out)
        throw Failure(OutputLabel(name) + ": cannot be written");
    uint32_t top = 0;
    out << "value";
    for (const Channel& c : channels) {
        out << ',' << c.name;
        top = std::max(top, c.top);
    }
    out << '\n';
    for (uint32_t v = 0; v <= top; ++v) {
        out << v;
        for (const Channel& c : channels) {
            out << ',';
            if (v <= c.top)
                out << c.histogram[v];
        }
        out << '\n';
    }
    // Flushing before the last state check makes buffered write failures show up as a write error.
    out.flush();
    if (!out)
        throw Failure(OutputLabel(name) + ": write error");
}

// The histograms drawn as a PNG: one band of 256 columns per channel, bars scaled to the tallest
// bin; 16-bit channels are gathered into 256 columns of 256 values.
void WriteHistogramPNG(const std::string& name, const std::vector<Channel>& channels)
{
    // Each channel gets a band 128 rows high and 256 columns wide in one grey bitmap.
    constexpr int32_t kBand = 128, kColumns = 256;
    const int32_t bands = int32_t(channels.size());
    TRastrumIO io;
    TPXBitmap& bitmap = *io.Bitmap();
    if (!bitmap.Allocate(kColumns, kBand * bands, px8g))
        throw Failure(OutputLabel(name) + ": out of memory");
    for (int32_t b = 0; b < bands; ++b) {
        const Channel& c = channels[size_t(b)];
        // Values per column, rounded up: 256 → 1, 65536 → 256; a 1-bit channel has per = 1 and
        // fills only columns 0 and 1.
        const size_t per = (size_t(c.top) + 1 + kColumns - 1) / kColumns;
        std::vector<uint64_t> columns(kColumns);
        for (size_t v = 0; v < c.histogram.size(); ++v)
            columns[std::min<size_t>(v / per, kColumns - 1)] += c.histogram[v];
        // Starting at 1 keeps the division defined when every bin is empty, so an empty channel
        // draws nothing.
        uint64_t tallest = 1;
        for (uint64_t n : columns)
            tallest = std::max(tallest, n);
        for (int32_t y = 0; y < kBand; ++y) {
            uint8_t* row = bitmap.Scanline(b * kBand + y);
            // Row 0 needs a column above 127/128 of the tallest and the bottom row needs only
            // above 0, so any non-empty column shows at least one black pixel and the tallest
            // fills the whole band.
            const double level = double(kBand - 1 - y) / double(kBand);
            for (int32_t x = 0; x < kColumns; ++x)
                row[x] = double(columns[size_t(x)]) / double(tallest) > level ? 0 : 255;
        }
    }
    SetToolWriterDefaults(io.Params());
    io.SaveToFile(name, pxftPNG);
    // A failed save is detected through Aborting rather than by a return value.
    if (io.Aborting())
        throw Failure(OutputLabel(name) + ": cannot be written");
}
}  // namespace

// Parses options, loads one image, counts every row into per-channel histograms, prints a summary
// as text or JSON, and then optionally writes the histograms as CSV or PNG.
int RunStats(const std::vector<std::string>& args)
{
    LoadOptions load;
    bool json = false, help = false;
    std::string histogram;
    std::vector<OptionDef> specs;
    AddLoadOptions(specs, load, true);
    specs.push_back({"--json", false, [&](const std::string&) { json = true; }});
    specs.push_back({"--histogram", true, [&](const std::string& v) { histogram = v; }});
    AddHelpOptions(specs, help);
    const auto operands = ScanArguments(args, specs);
    // Help is answered before operands are checked, so it works with any number of files.
    if (help) {
        std::fputs(HelpText().c_str(), stdout);
        return exitOk;
    }
    if (operands.size() != 1)
        throw UsageError("stats takes one input file (got " + std::to_string(operands.size()) + ")");
    // The extension is taken from the last dot and lower-cased; with no dot the kind is empty and
    // a given --histogram is rejected, as is a dot in a directory name followed by a name without
    // one.
    const std::string kind = Lower(histogram.substr(histogram.find_last_of('.') == std::string::npos
                                                        ? histogram.size()
                                                        : histogram.find_last_of('.')));
    if (!histogram.empty() && kind != ".csv" && kind != ".png")
        throw UsageError("--histogram writes a .csv or a .png file, not '" + histogram + "'");
    CheckLoadOptions(load);

    TRastrumIO io;
    LoadImage(io, operands[0], load);
    TPXBitmap& bitmap = *io.Bitmap();
    const TPXPixelFormat f = bitmap.PixelFormat();
    std::vector<Channel> channels = ChannelsOf(f);
    if (channels.empty())
        throw Failure(InputLabel(operands[0]) + ": no statistics for " + PixelFormatName(f) + " pixels");
    // px32RGB already counts alpha as its fourth channel, so a separate alpha plane is only used
    // for other formats; it is always the last channel.
    TPXBitmap* alpha = f == px32RGB ? nullptr : bitmap.AlphaChannelIfPresent();
    if (alpha)
        channels.push_back({"alpha", 255, std::vector<uint64_t>(256)});
    const int32_t w = bitmap.Width(), h = bitmap.Height();
    for (int32_t y = 0; y < h; ++y) {
        CountRow(f, bitmap.Scanline(y), w, channels);
        if (alpha) {
            const uint8_t* a = alpha->Scanline(y);
            for (int32_t x = 0; x < w; ++x)
                ++channels.back().histogram[a[x]];
        }
    }

    Array list;
    for (const Channel& c : channels)
        list.emplace_back(Summary(c));
    const Object report{{"file", InputLabel(operands[0])},
                        {"width", w},
                        {"height", h},
                        {"pixel_format", ShortPixelFormatName(f)},
                        {"channels", list}};
    if (json) {
        std::fputs((ToJSON(Value(report)) + "\n").c_str(), stdout);
    } else {
        std::string text = InputLabel(operands[0]) + ": " + std::to_string(w) + " x " + std::to_string(h) + " " +
                           ShortPixelFormatName(f) + "\n";
        for (const Channel& c : channels) {
            Object s = Summary(c);
            s.erase(s.begin());
            text += "  " + c.name + ":\n" + ToText(s, "    ");
        }
        std::fputs(text.c_str(), stdout);
    }
    // The histogram is written after the report is printed, so a write failure still leaves the
    // report on stdout.
    if (!histogram.empty()) {
        if (kind == ".csv")
            WriteHistogramCSV(histogram, channels);
        else
            WriteHistogramPNG(histogram, channels);
    }
    return exitOk;
}

}  // namespace cli

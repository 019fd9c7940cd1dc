// `rastrum dump`: the decoded pixels as a binary PAM, so that any other tool can compare them.
#include <cmath>
#include <cstring>

#include "bitmap/pxbitmap.h"
#include "bitmap/pxcolorspace.h"
#include "cli.h"
#include "io/rastrumio.h"

namespace cli {

namespace {
// Maps a pixel format, and whether a separate alpha plane exists, to the PAM depth, MAXVAL and
// tuple type that SampleRow fills. An alpha plane adds one channel. Because one MAXVAL serves
// every sample, px1g with alpha moves from MAXVAL 1 to 255. Any format not listed gets the empty
// layout, which WritePAM refuses when its depth is 0.
SampleLayout LayoutOf(TPXPixelFormat f, bool alpha)
{
    switch (f) {
    case px1g: return alpha ? SampleLayout{2, 255, "GRAYSCALE_ALPHA"} : SampleLayout{1, 1, "BLACKANDWHITE"};
    case px8g: return alpha ? SampleLayout{2, 255, "GRAYSCALE_ALPHA"} : SampleLayout{1, 255, "GRAYSCALE"};
    case px16g:
    // px32f shares the 16-bit grey layout because SampleRow turns each float into a 0..65535 value
    // through FloatSample.
    case px32f: return alpha ? SampleLayout{2, 65535, "GRAYSCALE_ALPHA"} : SampleLayout{1, 65535, "GRAYSCALE"};
    case px8p:
    case px24RGB:
    // px8p and pxCIELab are written as RGB: SampleRow looks palette indexes up, and sends Lab
    // values through LabToRGB.
    case pxCIELab: return alpha ? SampleLayout{4, 255, "RGB_ALPHA"} : SampleLayout{3, 255, "RGB"};
    case pxRGB48: return alpha ? SampleLayout{4, 65535, "RGB_ALPHA"} : SampleLayout{3, 65535, "RGB"};
    case pxCMYK: return alpha ? SampleLayout{5, 255, "CMYK_ALPHA"} : SampleLayout{4, 255, "CMYK"};
    // The alpha flag is ignored here because AlphaPlane never reports a separate plane for
    // px32RGB, so the depth stays 4 either way.
    case px32RGB: return SampleLayout{4, 255, "RGB_ALPHA"};  // its fourth byte is the alpha
    default: return SampleLayout{};
    }
}

// The separate alpha bitmap that SampleRow appends as the last sample, or nullptr. px32RGB is
// excluded so that its inline fourth byte is not followed by a second alpha sample.
TPXBitmap* AlphaPlane(TPXBitmap& bitmap)
{
    return bitmap.PixelFormat() == px32RGB ? nullptr : bitmap.AlphaChannelIfPresent();
}

// Writes v as two bytes, most significant first, as PAM requires, and moves the cursor past them:
// 0x1234 gives 0x12 then 0x34. Only the low 16 bits of v are kept.
inline void Put16(uint8_t*& d, uint32_t v)
{
    d[0] = uint8_t(v >> 8);
    d[1] = uint8_t(v);
    d += 2;
}

// trunc(min(max(v, 0), 1) * 65535); NaN counts as 0.
inline uint32_t FloatSample(float v)
{
    // Every comparison with NaN is false, so NaN falls through to 0. Examples: 0.5 gives 32767.5,
    // truncated to 32767; 2.0 clamps to 65535; -1.0 gives 0.
    const double c = v > 0.0f ? (v < 1.0f ? double(v) : 1.0) : 0.0;
    return uint32_t(c * 65535.0);
}
}  // namespace

SampleLayout SampleLayoutOf(TPXBitmap& bitmap) { return LayoutOf(bitmap.PixelFormat(), AlphaPlane(bitmap) != nullptr); }

// Converts scanline y into PAM samples at row. Row must hold width × depth × sample bytes, as
// WritePAM allocates it. The sample width is taken from the same layout WritePAM writes in the
// header, so the two always agree.
void SampleRow(TPXBitmap& bitmap, int32_t y, uint8_t* row)
{
    const TPXPixelFormat f = bitmap.PixelFormat();
    TPXBitmap* alphaPlane = AlphaPlane(bitmap);
    // Alpha samples follow this width too: one byte for 8-bit layouts, two for 16-bit ones.
    const size_t sampleBytes = SampleLayoutOf(bitmap).maxval > 255 ? 2 : 1;
    const TPXArrayOfTRGB& palette = bitmap.Palette();
    const int32_t width = bitmap.Width();
    const uint8_t* s = bitmap.Scanline(y);
    const uint8_t* a = alphaPlane ? alphaPlane->Scanline(y) : nullptr;
    uint8_t* d = row;
    for (int32_t x = 0; x < width; ++x) {
        switch (f) {
        // Bits are packed most significant first. For x = 10 the bit is in byte 1, shifted right
        // by 7 − 2 = 5. With alpha the MAXVAL is 255, so white must become 255 instead of 1.
        case px1g: {
            const bool white = (s[x >> 3] >> (7 - (x & 7))) & 1;
            *d++ = a ? (white ? 255 : 0) : (white ? 1 : 0);
            break;
        }
        case px8g: *d++ = s[x]; break;
        // px16g words are stored little-endian; they are reassembled here and re-emitted most
        // significant byte first.
        case px16g: Put16(d, uint32_t(s[2 * x]) | (uint32_t(s[2 * x + 1]) << 8)); break;
        case px32f: {
            float v;
            std::memcpy(&v, s + 4 * size_t(x), 4);
            Put16(d, FloatSample(v));
            break;
        }
        case px8p: {
            const uint8_t i = s[x];
            // An index past the end of the palette yields a default TRGB instead of reading
            // outside the palette.
            const TRGB c = i < palette.size() ? palette[i] : TRGB{};
            *d++ = c.r;
            *d++ = c.g;
            *d++ = c.b;
            break;
        }
        // Stored bytes are blue, green, red; they are written in red, green, blue order.
        case px24RGB: {
            const uint8_t* p = s + 3 * size_t(x);
            *d++ = p[2];
            *d++ = p[1];
            *d++ = p[0];
            break;
        }
        case pxCIELab: {
            TCIELab lab;
            // The 3 stored bytes are copied into a TCIELab, because the scanline need not be
            // aligned for that type.
            std::memcpy(&lab, s + 3 * size_t(x), 3);
            const TRGB c = LabToRGB(lab);
            *d++ = c.r;
            *d++ = c.g;
            *d++ = c.b;
            break;
        }
        // Each of the three channels is a little-endian word. They are written in stored order,
        // unlike px24RGB, whose bytes are reversed.
        case pxRGB48: {
            const uint8_t* p = s + 6 * size_t(x);
            for (int k = 0; k < 3; ++k)
                Put16(d, uint32_t(p[2 * k]) | (uint32_t(p[2 * k + 1]) << 8));
            break;
        }
        case pxCMYK: {
            const uint8_t* p = s + 4 * size_t(x);
            for (int k = 0; k < 4; ++k)
                *d++ = uint8_t(255 - p[k]);
            break;
        }
        case px32RGB: {
            // Bytes are blue, green, red, alpha; the output is red, green, blue, then alpha.
            const uint8_t* p = s + 4 * size_t(x);
            *d++ = p[2];
            *d++ = p[1];
            *d++ = p[0];
            *d++ = p[3];
            break;
        }
        default: break;
        }
        // The alpha plane holds one byte per pixel. In 16-bit layouts it is scaled by 257, so 255
        // becomes 65535 and 128 becomes 32896, both exact multiples.
        if (a) {
            if (sampleBytes == 2)
                Put16(d, uint32_t(a[x]) * 257u);
            else
                *d++ = a[x];
        }
    }
}

// Streams a PAM to put: the header first in one call, then one call per row of height rows,
// reusing one row buffer filled by SampleRow.
void WritePAM(TPXBitmap& bitmap, const std::function<void(const uint8_t* data, size_t size)>& put)
{
    const SampleLayout layout = SampleLayoutOf(bitmap);
    if (layout.depth == 0)
        throw std::runtime_error(std::string("cannot dump ") + PixelFormatName(bitmap.PixelFormat()) + " pixels");
    const int32_t width = bitmap.Width(), height = bitmap.Height();
    const std::string header = "P7\nWIDTH " + std::to_string(width) + "\nHEIGHT " + std::to_string(height) + "\nDEPTH " +
                               std::to_string(layout.depth) + "\nMAXVAL " + std::to_string(layout.maxval) +
                               "\nTUPLTYPE " + layout.tupleType + "\nENDHDR\n";
    put(reinterpret_cast<const uint8_t*>(header.data()), header.size());
    const size_t sampleBytes = layout.maxval > 255 ? 2 : 1;
    // One row of samples, for example 640 × 3 × 2 = 3840 bytes for a 640-pixel-wide pxRGB48 image.
    std::vector<uint8_t> row(size_t(width) * size_t(layout.depth) * sampleBytes);
    for (int32_t y = 0; y < height; ++y) {
        SampleRow(bitmap, y, row.data());
        put(row.data(), row.size());
    }
}

// Parses the options, loads exactly one image, optionally converts it with --to, and writes it to
// standard output as a PAM. It returns exitOk and raises UsageError or Failure on error.
int RunDump(const std::vector<std::string>& args)
{
    LoadOptions load;
    std::optional<TPXPixelFormat> to;
    bool help = false;
    std::vector<OptionDef> specs;
    AddLoadOptions(specs, load, true);
    specs.push_back({"--to", true, [&](const std::string& v) { to = ParsePixelFormat("--to", v, false); }});
    AddHelpOptions(specs, help);
    // All arguments are scanned before help is checked, so an unknown option is still reported
    // when --help is given.
    const auto operands = ScanArguments(args, specs);
    if (help) {
        std::fputs(HelpText().c_str(), stdout);
        return exitOk;
    }
    if (operands.size() != 1)
        throw UsageError("dump takes one input file (got " + std::to_string(operands.size()) + ")");
    CheckLoadOptions(load);
    CheckBinaryStandardOutput();

    TRastrumIO io;
    LoadImage(io, operands[0], load);
    TPXBitmap& bitmap = *io.Bitmap();
    // SetPixelFormat reports no result, so success is checked by reading the format back. If it is
    // unchanged, the command fails.
    if (to) {
        bitmap.SetPixelFormat(*to);
        if (bitmap.PixelFormat() != *to)
            throw Failure(InputLabel(operands[0]) + ": cannot convert to " + PixelFormatName(*to) + " (out of memory)");
    }
    // Output is collected into about 1 MiB chunks so that rows do not each cost an fwrite.
    std::vector<uint8_t> buffer;
    buffer.reserve(1 << 20);
    const auto flush = [&] {
        // An empty buffer skips fwrite. A short write count becomes a Failure. The buffer is
        // cleared after each write, so a later flush never repeats data.
        if (!buffer.empty() && std::fwrite(buffer.data(), 1, buffer.size(), stdout) != buffer.size())
            throw Failure("<stdout>: write error");
        buffer.clear();
    };
    WritePAM(bitmap, [&](const uint8_t* data, size_t size) {
        buffer.insert(buffer.end(), data, data + size);
        // Flushing happens once the buffer reaches 1 MiB. A single row larger than that is still
        // written in one call.
        if (buffer.size() >= (1u << 20))
            flush();
    });
    flush();
    // The stdio buffer is flushed explicitly, so that a write error still held in that buffer is
    // reported before success is returned.
    if (std::fflush(stdout) != 0)
        throw Failure("<stdout>: write error");
    return exitOk;
}

}  // namespace cli

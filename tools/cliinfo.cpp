// `rastrum info` and `rastrum formats`: what a file holds, and what this build reads and writes.
#include <cstdio>

#include "bitmap/pxbitmap.h"
#include "formats/giffilter.h"
#include "platform/pxstreams.h"
#include "cli.h"
#include "formats/tiffilt.h"
#include "io/pxformatreg.h"
#include "io/pxioparams.h"
#include "io/rastrumio.h"
#include "platform/pxstreams.h"

namespace cli {

namespace {
// Formats a colour as lowercase "#rrggbb". For r=255, g=0, b=16 the result is "#ff0010": seven
// characters plus the terminator, which is what the eight-byte buffer holds.
std::string HexColour(TRGB c)
{
    char buf[8];
    std::snprintf(buf, sizeof buf, "#%02x%02x%02x", c.r, c.g, c.b);
    return buf;
}

// Writes the fields as "YYYY-MM-DD hh:mm:ss" with zero padding, so year 7, month 3, day 9 reads
// "0007-03-09". The buffer leaves room for fields wider than their padded widths.
std::string DateText(const TPXDateTime& d)
{
    char buf[48];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", d.Year, d.Month, d.Day, d.Hour, d.Minute, d.Second);
    return buf;
}

// Copies each string into a report array in the same order; an empty list gives an empty array.
Array Strings(const std::vector<std::string>& list)
{
    Array a;
    for (const auto& s : list)
        a.emplace_back(s);
    return a;
}

const char* TiffCompressionName(int32_t c)
{
    static const char* const names[] = {"none", "huffman", "g3", "g3-2d", "g4", "lzw", "ojpeg", "jpeg",
                                        "packbits", "zip", "deflate", "other"};
    // Codes 0 to 11 index the table directly. Anything negative or above 11 falls to "other", the
    // word the table's last slot also holds, so the lookup never reads outside the array.
    return c >= 0 && c <= 11 ? names[c] : "other";
}

// Every frame of a GIF file as its descriptor and control block give it.
Array GifFrames(const std::string& name)
{
    Array list;
    // Standard input cannot be opened again by name, so "-" yields no frame list at all.
    if (name == "-")
        return list;
    std::vector<TPXGifFrameInfo> frames;
    try {
        TPXWideFileStream file(name, fmOpenRead);
        // Opens the file a second time by its path, separately from the stream the load used, and
        // scans it for frame records.
        GIFScanFrames(file, frames);
    } catch (const EPXError&) {
        // The file was loaded a moment ago; a frame list that cannot be read is left empty.
    }
    // Each frame becomes one object; disposal and transparent index are widened to int32_t so they
    // enter the report as numbers.
    for (const auto& f : frames) {
        list.emplace_back(Object{{"left", f.Left},
                                 {"top", f.Top},
                                 {"width", f.Width},
                                 {"height", f.Height},
                                 {"delay", f.Delay},
                                 {"disposal", int32_t(f.Disposal)},
                                 {"transparent", f.Transparent},
                                 {"transparent_index", int32_t(f.TransparentIndex)},
                                 {"interlaced", f.Interlaced}});
    }
    return list;
}

// The parameters of the file's own format that a reader fills in.
Object FormatParameters(const TIOParams& p, int32_t fileType)
{
    // Each known file type reports its own set of fields. Any other type, including one with no
    // case here, gets an empty object.
    switch (fileType) {
    case pxftRAW: {
        static const char* const bayers[] = {"none", "rggb", "bggr", "grbg", "gbrg"};
        static const char* const yuvs[] = {"none", "i420", "yv12", "444", "nv12", "nv21", "yuyv", "uyvy"};
        static const char* const packings[] = {"none", "plain", "mipi"};
        // An enum value past the last table entry (rpkMIPI, rbyGBRG, ryuvUYVY) is shown as entry
        // 0, "none", so an out-of-range value never indexes past a table.
        Object o = {{"header_size", p.RawHeaderSize},
                    {"row_align", p.RawRowAlign},
                    {"color_order", p.RawColorOrder == rcoBGR ? "bgr" : "rgb"},
                    {"planar", p.RawPlanes == rplPlanar},
                    {"data", p.RawDataFormat == rdfTextDecimal ? "decimal" : p.RawDataFormat == rdfTextHex ? "hex" : "binary"},
                    {"byte_order", p.RawByteOrder == rboBig ? "big" : "little"},
                    {"sample_bits", p.RawSampleBits},
                    {"sample_align", p.RawSampleAlign == rsaHigh ? "high" : "low"},
                    {"packing", packings[p.RawPacking <= rpkMIPI ? p.RawPacking : 0]},
                    {"row_stride", p.RawRowStride},
                    {"frame", p.RawFrameIndex},
                    {"frame_stride", p.RawFrameStride},
                    {"bayer", bayers[p.RawBayer <= rbyGBRG ? p.RawBayer : 0]},
                    {"yuv", yuvs[p.RawYuv <= ryuvUYVY ? p.RawYuv : 0]}};
        // Demosaic, black level and gains are added after the common fields, and only when a Bayer
        // pattern is set.
        if (p.RawBayer != rbyNone) {
            o.emplace_back("demosaic", p.RawDemosaic == rdmBilinear ? "bilinear" : "edge");
            o.emplace_back("black_level", p.RawBlackLevel);
            o.emplace_back("gains", Array{p.RawGainRed, p.RawGainGreen, p.RawGainBlue});
        }
        // Likewise the YUV matrix and range are added only when a YUV layout is set; a record with
        // both Bayer and YUV set gets both groups.
        if (p.RawYuv != ryuvNone) {
            o.emplace_back("matrix", p.RawYuvMatrix == rymBT709 ? "bt709" : "bt601");
            o.emplace_back("range", p.RawYuvRange == ryrFull ? "full" : "limited");
        }
        return o;
    }
    case pxftTIFF: {
        // Compression goes through the same name table as the per-page list, so an out-of-range
        // code appears as "other" in both places.
        return {{"compression", TiffCompressionName(p.TiffCompression)},
                {"photometric", int32_t(p.TiffPhotometric)},
                {"planar_config", p.TiffPlanarConfig},
                {"fill_order", p.TiffFillOrder},
                {"orientation", p.TiffOrientation},
                {"pages", p.TiffImageCount},
                {"little_endian", p.TiffLittleEndian},
                {"big_tiff", p.TiffBigTIFF},
                {"document_name", p.TiffDocumentName},
                {"image_description", p.TiffImageDescription},
                {"page_name", p.TiffPageName}};
    }
    case pxftGIF:
        // The colours are rendered as hex text and the comment blocks as an array of strings.
        return {{"version", p.GifVersion},
                {"interlaced", p.GifInterlaced},
                {"frames", p.GifImageCount},
                {"screen_width", p.GifScreenWidth},
                {"screen_height", p.GifScreenHeight},
                {"transparent", p.GifTransparent},
                {"transparent_color", HexColour(p.GifTransparentColor)},
                {"background", HexColour(p.GifBackground)},
                {"delay", p.GifDelayTime},
                {"disposal", int32_t(p.GifDisposal)},
                {"comments", Strings(p.GifComments)}};
    case pxftJPEG: {
        static const char* const spaces[] = {"rgb", "gray", "ycbcr", "cmyk", "ycbcrk"};
        // Values 0 to 4 name the colour space and a larger value reads "unknown"; "markers" counts
        // the stored markers rather than listing them.
        return {{"color_space", p.JpegColorSpace <= 4 ? spaces[p.JpegColorSpace] : "unknown"},
                {"progressive", p.JpegProgressive},
                {"scale_used", p.JpegScaleUsed},
                {"markers", p.JpegMarkers.Count()},
                {"warnings", p.JpegWarningCount},
                {"exif", p.ExifHasData}};
    }
    case pxftPCX:
        return {{"version", p.PcxVersion}, {"compressed", p.PcxCompression}};
    // DCX shares the PCX version and compression fields and adds which page was read and how many
    // there are.
    case pxftDCX:
        return {{"version", p.PcxVersion}, {"compressed", p.PcxCompression}, {"page", p.ImageIndex},
                {"pages", p.ImageCount}};
    case pxftBMP: {
        static const char* const kinds[] = {"other", "v3", "os2-v1", "os2-v2", "v3-rgba", "v4", "v5"};
        // Header kinds above 6 read "other". Compression is reported as "rle" only for the value 1
        // and as "none" for every other value.
        return {{"header", p.BmpHeaderKind <= 6 ? kinds[p.BmpHeaderKind] : "other"},
                {"compression", p.BmpCompression == 1 ? "rle" : "none"},
                {"use_alpha", p.BmpUseAlpha}};
    }
    case pxftPNG: {
        Object text;
        // Keys and values are paired by position up to the shorter list, so three keys with two
        // values give two entries.
        for (size_t i = 0; i < p.PngTextKeys.size() && i < p.PngTextValues.size(); ++i)
            text.emplace_back(p.PngTextKeys[i], p.PngTextValues[i]);
        return {{"interlaced", p.PngInterlaced}, {"background", HexColour(p.PngBackground)}, {"text", text}};
    }
    case pxftTGA:
        return {{"compressed", p.TgaCompressed}, {"gray", p.TgaGrayLevel},   {"image_id", p.TgaImageId},
                {"author", p.TgaAuthor},          {"job_name", p.TgaJobName}, {"x_pos", p.TgaXPos},
                {"y_pos", p.TgaYPos},             {"aspect_ratio", p.TgaAspectRatio}, {"gamma", p.TgaGamma},
                {"date", DateText(p.TgaDate)},    {"background", HexColour(p.TgaBackground)}};
    case pxftPXM:
        return {{"comments", Strings(p.PnmComments)}};
    default:
        return {};
    }
}

// Every page of a TIFF file: size, compression, photometric, samples and tiles.
Array TiffPages(const std::string& name)
{
    Array pages;
    // As with GIF frames, standard input has no path to reopen, so "-" gives an empty page list.
    if (name == "-")
        return pages;
    try {
        // Reopens the file by path and lists what PXDescribeTIFFPages returns for each page, in
        // that order.
        TPXWideFileStream file(name, fmOpenRead);
        for (const TPXTIFFPageInfo& p : PXDescribeTIFFPages(file))
            pages.emplace_back(Object{{"width", p.Width},
                                      {"height", p.Height},
                                      {"compression", TiffCompressionName(p.Compression)},
                                      {"photometric", int32_t(p.Photometric)},
                                      {"bits_per_sample", p.BitsPerSample},
                                      {"samples_per_pixel", p.SamplesPerPixel},
                                      {"planar_config", p.PlanarConfig},
                                      {"tile_width", p.TileWidth},
                                      {"tile_height", p.TileHeight}});
    } catch (const EPXError&) {
        // The file was loaded a moment ago; a page list that cannot be read is left empty.
    }
    return pages;
}

// What the report says of the image itself, from a loaded bitmap or from the parameters alone.
struct ImageFacts {
    // Size in pixels; zero until one of the two builders below fills it.
    int32_t width = 0, height = 0;
    // format is the pixel format of the load with the given options; nativeFormat is the one found
    // by the native pass in RunInfo.
    TPXPixelFormat format = pxNull, nativeFormat = pxNull;
    int32_t channels = 0, bitCount = 0;
    // True when an alpha channel exists or the format is px32RGB, which is counted as carrying
    // alpha either way.
    bool alpha = false;
    // The bitmap's palette length for px8p images; otherwise the colour map count from the
    // parameters.
    int32_t paletteColors = 0;
};

ImageFacts FactsOfBitmap(TPXBitmap& b, const TIOParams& p, TPXPixelFormat nativeFormat)
{
    // Takes size, format, channel and bit counts from the decoded bitmap itself rather than from
    // the parameters.
    return {b.Width(),
            b.Height(),
            b.PixelFormat(),
            nativeFormat,
            b.ChannelCount(),
            b.BitCount(),
            b.AlphaChannelIfPresent() != nullptr || b.PixelFormat() == px32RGB,
            b.PixelFormat() == px8p ? int32_t(b.PaletteLength()) : p.ColorMapCount()};
}

ImageFacts FactsOfParams(const TIOParams& p, TPXPixelFormat nativeFormat)
{
    // Used when only the header was read: every fact comes from the parameters, with channels and
    // bits derived from the load pixel format because no bitmap exists.
    const TPXPixelFormat f = p.LoadPixelFormat;
    return {p.Width,
            p.Height,
            f,
            nativeFormat,
            PixelFormatChannels(f),
            PixelFormatBits(f),
            p.LoadAlpha || f == px32RGB,
            f == px8p ? p.LoadPaletteLength : p.ColorMapCount()};
}

// path: the file operand itself, for what is read again (TIFF pages, GIF frames).
Object Describe(const std::string& name, const std::string& path, const TIOParams& p, int32_t fileType,
                const ImageFacts& facts)
{
    // The registry's full name is preferred; a file type with no registry entry falls back to
    // PXFileTypeName.
    const TPXFileFormatInfo* entry = FindFormatById(fileType);
    std::string formatName = entry ? entry->FullName : PXFileTypeName(fileType);
    // Raw input has no format description of its own, so its description repeats the format name.
    const std::string description = fileType == pxftRAW ? formatName : p.FormatDescription();
    // Raw loads leave the sample fields alone: the pixel format tells them.
    const bool raw = fileType == pxftRAW;
    const int32_t channels = facts.channels;
    // For raw input, bits per sample come from the pixel format: a 24-bit format with 3 channels
    // gives 24 / 3 = 8. A channel count of 0 gives 0 instead of a division by zero.
    const int32_t bits = raw ? (channels > 0 ? facts.bitCount / channels : 0) : p.BitsPerSample;
    // The "file" entry must stay first, because RunInfo's text output removes the first entry and
    // prints the name as the heading instead.
    Object o = {
        {"file", name},
        {"format_id", fileType},
        {"format", formatName},
        {"description", description},
        {"width", facts.width},
        {"height", facts.height},
        {"bits_per_sample", bits},
        {"samples_per_pixel", raw ? channels : p.SamplesPerPixel},
        {"pixel_format", PixelFormatName(facts.format)},
        {"native_pixel_format", PixelFormatName(facts.nativeFormat)},
        {"alpha", facts.alpha},
        {"palette_colors", facts.paletteColors},
    };
    if (raw) {
        // Raw layouts carry no resolution, so the DPI fields are reported as null instead of
        // numbers.
        o.emplace_back("dpi_x", nullptr);
        o.emplace_back("dpi_y", nullptr);
        // Binary data holds whole frames of the layout (0 when it is shorter than one).
        o.emplace_back("image_count", p.RawDataFormat == rdfBinary ? p.ImageCount : 1);
    } else {
        o.emplace_back("dpi_x", p.DpiX);
        o.emplace_back("dpi_y", p.DpiY);
        o.emplace_back("image_count", p.ImageCount);
    }
    // Format-specific fields go in a nested "params" object after the common ones.
    o.emplace_back("params", FormatParameters(p, fileType));
    // TIFF pages and GIF frames are read again from the operand path, so for standard input both
    // lists come back empty.
    if (fileType == pxftTIFF)
        o.emplace_back("pages", TiffPages(path));
    if (fileType == pxftGIF)
        o.emplace_back("frames", GifFrames(path));
    return o;
}
}  // namespace

int RunInfo(const std::vector<std::string>& args)
{
    LoadOptions load;
    bool json = false, help = false;
    std::vector<OptionDef> specs;
    // The --native option is left out of this command's options (false), because info runs its own
    // native pass below.
    AddLoadOptions(specs, load, false);
    specs.push_back({"--json", false, [&](const std::string&) { json = true; }});
    AddHelpOptions(specs, help);
    // Operands are what remains once the options are taken out; each one gets its own report.
    const auto operands = ScanArguments(args, specs);
    if (help) {
        std::fputs(HelpText().c_str(), stdout);
        return exitOk;
    }
    if (operands.empty())
        throw UsageError("info needs at least one file");
    // Option combinations are checked once, before any file is opened, so a usage error stops the
    // command before any output.
    CheckLoadOptions(load);

    int status = exitOk;
    for (const auto& name : operands) {
        try {
            Object report;
            {
                // The header is enough for the report; a format whose reader cannot stop there is
                // loaded, natively first, and that bitmap dropped before the second load so that
                // two large images are never held at once.
                LoadOptions native = load;
                native.native = true;
                // Stays pxNull unless one of the branches below sets it. For raw input it is set
                // from the second load instead.
                TPXPixelFormat nativeFormat = pxNull;
                bool headerOnly = false;
                {
                    TRastrumIO nativeIO;
                    // A nonzero file type means the reader stopped after the header. The native
                    // pixel format then comes from the parameters, and neither pass decodes
                    // pixels.
                    if (ReadImageParams(nativeIO, name, native) != 0) {
                        nativeFormat = nativeIO.Params().LoadPixelFormat;
                        headerOnly = true;
                    } else if (!load.raw) {
                        LoadImage(nativeIO, name, native);
                        nativeFormat = nativeIO.Bitmap()->PixelFormat();
                    }
                }
                // The inner block has ended, so nativeIO and any bitmap it held are gone before
                // this second read with the user's own options.
                TRastrumIO io;
                if (headerOnly) {
                    // Reads the header again, this time with the caller's options, so the reported
                    // format reflects them.
                    const int32_t fileType = ReadImageParams(io, name, load);
                    report = Describe(InputLabel(name), name, io.Params(), fileType,
                                      FactsOfParams(io.Params(), nativeFormat));
                } else {
                    const int32_t fileType = LoadImage(io, name, load);
                    // Raw input skipped the native load, so the pixel format of this one load is
                    // reported as native as well.
                    if (load.raw)
                        nativeFormat = io.Bitmap()->PixelFormat();
                    report = Describe(InputLabel(name), name, io.Params(), fileType,
                                      FactsOfBitmap(*io.Bitmap(), io.Params(), nativeFormat));
                }
            }
            std::string text;
            if (json) {
                // JSON output is one object per file, each on its own line.
                text = ToJSON(Value(report)) + "\n";
            } else {
                report.erase(report.begin());  // the file is the heading
                text = InputLabel(name) + ":\n" + ToText(report, "  ");
            }
            std::fputs(text.c_str(), stdout);
            // Flushing after each file gets its report out before the next, possibly slow, file is
            // read.
            std::fflush(stdout);
        } catch (const Failure& e) {
            PrintError(e.what());
            status = exitFailure;
        }
    }
    return status;
}

int RunFormats(const std::vector<std::string>& args)
{
    bool json = false, help = false;
    // This command takes only --json and the help flags, declared inline rather than through the
    // shared load options.
    std::vector<OptionDef> specs = {
        {"--json", false, [&](const std::string&) { json = true; }},
        {"--help", false, [&](const std::string&) { help = true; }},
        {"-h", false, [&](const std::string&) { help = true; }},
    };
    const auto operands = ScanArguments(args, specs);
    if (help) {
        std::fputs(HelpText().c_str(), stdout);
        return exitOk;
    }
    // Any operand is a usage error, since the list covers the whole build.
    if (!operands.empty())
        throw UsageError("formats takes no operands");
    std::string out;
    // One JSON object or text line per registered format, in the order the registry returns them.
    for (const auto& e : PXRegisteredFormats()) {
        // A format counts as readable or writable only when its registry entry carries the
        // matching function.
        const bool read = bool(e.ReadFunction), write = bool(e.WriteFunction);
        Array extensions;
        std::string extText;
        // Extensions are lowercased and gathered twice: as an array for JSON and as a comma-joined
        // string for text, e.g. "tif,tiff".
        for (int32_t i = 0, n = ExtensionCount(e.FileType); i < n; ++i) {
            const std::string ext = Lower(ExtensionByIndex(e.FileType, i));
            extensions.emplace_back(ext);
            extText += (extText.empty() ? "" : ",") + ext;
        }
        if (json) {
            out += ToJSON(Value(Object{{"id", e.FileType},
                                       {"name", e.FullName},
                                       {"extensions", extensions},
                                       {"read", read},
                                       {"write", write}})) +
                   "\n";
        } else {
            char line[256];
            // The id is right-aligned in five places, followed by the r/w flags and the name
            // padded to 28, so a format with id 3 that reads but does not write starts "    3  r-
            // ". The raw line names its options instead of extensions.
            std::snprintf(line, sizeof line, "%5d  %c%c  %-28s %s\n", e.FileType, read ? 'r' : '-', write ? 'w' : '-',
                          e.FullName.c_str(),
                          e.FileType == pxftRAW ? "(--raw, --out-raw)" : extText.c_str());
            out += line;
        }
    }
    // All lines are gathered first and written with one call at the end.
    std::fputs(out.c_str(), stdout);
    return exitOk;
}

}  // namespace cli

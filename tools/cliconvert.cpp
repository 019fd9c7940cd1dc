// `rastrum convert IN OUT`: load, optionally change the pixel format, save by extension or as raw.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <tuple>

#include "bitmap/pxbitmap.h"
#include "bitmap/pxquantizer.h"
#include "cli.h"
#include "cliconvert.h"
#include "common/pxsettings.h"
#include "io/pxformatreg.h"
#include "io/pxioparams.h"
#include "io/rastrumio.h"
#include "platform/pxstreams.h"

namespace cli {

// Writer options: each applies to the formats listed and stores its value into the parameter
// record. An option given for an output format it does not apply to is a usage error, so a
// mistyped intent never passes silently.
struct WriterOption {
    const char* name;
    const char* value;  // shown in the help; nullptr for a flag
    const char* help;
    // The output file types this option may be given for; PlanOutputType rejects the option for
    // any other output type, and WriterOptionsHelp names only those of them this build can write.
    std::vector<int32_t> fileTypes;
    // Called with the output file type, the option's own name for error messages and the text
    // given after it; flags set their field through Flag, so their text is never looked at.
    void (*apply)(TIOParams& p, int32_t fileType, const std::string& option, const std::string& value);
};

namespace {

// Always true: a flag's presence on the command line is its whole value, whatever text arrives
// with it.
bool Flag(const std::string&) { return true; }

// Bits of a palette of n entries.
int32_t PaletteBits(int64_t n)
{
    // Starts at 1 so that n of 1 or 2 still gives one bit; the loop then grows the count until
    // 2^bits reaches n, e.g. n = 5 gives 3 (8 ≥ 5), n = 200 gives 8 and n = 256 gives 8.
    int32_t bits = 1;
    while ((int64_t(1) << bits) < n)
        ++bits;
    return bits;
}

// "#rrggbb", "rrggbb" or "r,g,b" (0..255 each).
TRGB ParseColour(const std::string& option, const std::string& text)
{
    // A leading '#' is dropped only for the hex test; the comma form below still parses the full
    // text.
    std::string hex = !text.empty() && text[0] == '#' ? text.substr(1) : text;
    // Exactly six hex digits, e.g. "#ff8000" or "FF8000"; any other length or character falls
    // through to the r,g,b form.
    if (hex.size() == 6 && hex.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos) {
        const auto v = uint32_t(std::stoul(hex, nullptr, 16));
        // The top byte of the parsed value is red, the middle one green and the low one blue.
        return CreateRGB(uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v));
    }
    // c1 is the first comma and c2 the second; with no comma at all c2 stays npos, so both "no
    // comma" and "one comma" reach the usage error below.
    const size_t c1 = text.find(','), c2 = c1 == std::string::npos ? c1 : text.find(',', c1 + 1);
    if (c2 == std::string::npos)
        throw UsageError("invalid colour '" + text + "' for " + option + " (expected #rrggbb or r,g,b)");
    // For "255,128,0", c1 = 3 and c2 = 7, giving the parts "255", "128" and "0", each parsed
    // within 0..255.
    return CreateRGB(uint8_t(ParseInteger(option, text.substr(0, c1), 0, 255)),
                     uint8_t(ParseInteger(option, text.substr(c1 + 1, c2 - c1 - 1), 0, 255)),
                     uint8_t(ParseInteger(option, text.substr(c2 + 1), 0, 255)));
}

// Reduces the bitmap to a palette of at most n colours (its alpha channel kept), so that a GIF
// palette of any size, not only a power of two, holds the image.
void ReduceColours(TPXBitmap& bitmap, int32_t n)
{
    // The working bitmap is built from the caller's and then loses its alpha and becomes 24-bit
    // RGB, so the quantizer sees plain RGB triples.
    TPXBitmap rgb(&bitmap);
    rgb.RemoveAlphaChannel();
    rgb.SetPixelFormat(px24RGB);
    // SetPixelFormat shows failure only through the resulting format, so a format that did not
    // change is reported as lack of memory.
    if (rgb.PixelFormat() != px24RGB)
        throw Failure("out of memory");
    // Zeroed, and only its first n entries are copied into the bitmap's palette below.
    TRGB palette[256] = {};
    // The quantizer builds an n-colour palette from rgb into the array and is kept alive to map
    // every row below.
    TPXQuantizer quantizer(&rgb, n, 0, palette);
    // The alpha channel is taken off before the bitmap is reallocated as 8-bit indexed and put
    // back afterwards, so the transparency survives the change of pixel format.
    std::unique_ptr<TPXBitmap> alpha = bitmap.DetachAlphaChannel();
    // Same width and height as before, one palette index byte per pixel.
    if (!bitmap.Allocate(rgb.Width(), rgb.Height(), px8p))
        throw Failure("out of memory");
    bitmap.Palette().assign(palette, palette + n);
    // Each 24-bit row of rgb is mapped to palette indices written into the matching row of the
    // bitmap.
    for (int32_t y = 0; y < rgb.Height(); ++y)
        quantizer.MapRow(reinterpret_cast<const TRGB*>(rgb.Scanline(y)), bitmap.Scanline(y), rgb.Width());
    if (alpha)
        bitmap.ReplaceAlphaChannel(alpha.release());
}

const std::vector<WriterOption>& WriterOptions()
{
    // Built once on first use and never changed afterwards, so the pointers to its entries that
    // RunConvert stores in plan.writerOptions stay valid for the whole run.
    static const std::vector<WriterOption> options = {
        {"--quality", "1..100", "JPEG quality (TIFF: of JPEG-compressed pages)", {pxftJPEG, pxftTIFF},
         [](TIOParams& p, int32_t ft, const std::string& o, const std::string& v) {
             // Parsed within 1..100; TIFF output stores it as the quality of its JPEG-compressed
             // pages, JPEG output as its own quality.
             const auto q = int32_t(ParseInteger(o, v, 1, 100));
             (ft == pxftTIFF ? p.TiffJPEGQuality : p.JpegQuality) = q;
         }},
        {"--compression", "VALUE",
         "PNG: deflate level 0..9; BMP, TGA, PCX: none|rle; TIFF: none|lzw|packbits|deflate|jpeg|ccitt-rle|g3|g3-2d|g4",
         {pxftPNG, pxftBMP, pxftTGA, pxftPCX, pxftDCX, pxftTIFF},
         [](TIOParams& p, int32_t ft, const std::string& o, const std::string& v) {
             // Only the file types listed for this option reach the lambda, so the default branch
             // handles TIFF alone.
             switch (ft) {
             case pxftPNG: p.PngCompression = int32_t(ParseInteger(o, v, 0, 9)); break;
             case pxftBMP: p.BmpCompression = ParseChoice<uint8_t>(o, v, {{"none", 0}, {"rle", 1}}); break;
             // TGA shares TgaCompressed with --rle and --no-rle, and PCX and DCX share
             // PcxCompression with them; as options are applied in the order given, the last of
             // these wins.
             case pxftTGA: p.TgaCompressed = ParseChoice<bool>(o, v, {{"none", false}, {"rle", true}}); break;
             case pxftPCX:
             case pxftDCX: p.PcxCompression = ParseChoice<bool>(o, v, {{"none", false}, {"rle", true}}); break;
             default:
                 p.TiffCompression = ParseChoice<uint8_t>(o, v, {{"none", 0}, {"lzw", 5}, {"packbits", 8},
                                                                 {"deflate", 9}, {"jpeg", 7}, {"ccitt-rle", 1},
                                                                 {"g3", 2}, {"g3-2d", 3}, {"g4", 4}});
                 break;
             }
         }},
        {"--predictor", "none|horizontal", "TIFF horizontal differencing (LZW pages have it unless none)",
         {pxftTIFF},
         [](TIOParams& p, int32_t, const std::string& o, const std::string& v) {
             // TIFF predictor codes: 1 for no prediction, 2 for horizontal differencing.
             p.TiffPredictor = ParseChoice<int32_t>(o, v, {{"none", 1}, {"horizontal", 2}});
         }},
        {"--strips", "N", "TIFF strips per page (default: about 512 KiB of rows each)", {pxftTIFF},
         [](TIOParams& p, int32_t, const std::string& o, const std::string& v) {
             // Any count from 1 up to INT32_MAX is accepted here.
             p.TiffStripCount = int32_t(ParseInteger(o, v, 1, INT32_MAX));
         }},
        {"--progressive", nullptr, "progressive JPEG", {pxftJPEG},
         [](TIOParams& p, int32_t, const std::string&, const std::string& v) { p.JpegProgressive = Flag(v); }},
        {"--optimize", nullptr, "optimised Huffman tables", {pxftJPEG},
         [](TIOParams& p, int32_t, const std::string&, const std::string& v) { p.JpegOptimalHuffman = Flag(v); }},
        {"--subsampling", "4:2:0|4:2:2|4:4:4", "chroma subsampling of YCbCr JPEG", {pxftJPEG},
         [](TIOParams& p, int32_t, const std::string& o, const std::string& v) {
             // The stored codes do not follow the order of the names: 4:2:0 is 1, 4:2:2 is 0 and
             // 4:4:4 is 2.
             p.JpegChromaSubsampling = ParseChoice<uint8_t>(o, v, {{"4:2:0", 1}, {"4:2:2", 0}, {"4:4:4", 2}});
         }},
        {"--dct", "islow|ifast|float", "JPEG DCT method", {pxftJPEG},
         [](TIOParams& p, int32_t, const std::string& o, const std::string& v) {
             p.JpegDCTMethod = ParseChoice<TIOJPEGDctMethod>(
                 o, v, {{"islow", ioJPEG_ISLOW}, {"ifast", ioJPEG_IFAST}, {"float", ioJPEG_FLOAT}});
         }},
        {"--smooth", "0..100", "JPEG smoothing factor", {pxftJPEG},
         [](TIOParams& p, int32_t, const std::string& o, const std::string& v) {
             p.JpegSmooth = int32_t(ParseInteger(o, v, 0, 100));
         }},
        {"--interlace", nullptr, "Adam7 (PNG) or interlaced (GIF) rows", {pxftPNG, pxftGIF},
         [](TIOParams& p, int32_t ft, const std::string&, const std::string& v) {
             (ft == pxftPNG ? p.PngInterlaced : p.GifInterlaced) = Flag(v);
         }},
        {"--png-filter", "none|sub|up|average|paeth|all|auto", "PNG row filters", {pxftPNG},
         [](TIOParams& p, int32_t, const std::string& o, const std::string& v) {
             // "auto" stores 6, the value SetToolWriterDefaults already puts in PngFilter, so
             // naming it only restates the tool's default.
             p.PngFilter = ParseChoice<uint8_t>(
                 o, v, {{"none", 0}, {"sub", 1}, {"paeth", 2}, {"up", 3}, {"average", 4}, {"all", 5}, {"auto", 6}});
         }},
        {"--colors", "2..256",
         "GIF palette size: the image is reduced to N colours (one entry fewer when it has alpha, "
         "whose last entry is the transparent one)",
         {pxftGIF},
         [](TIOParams& p, int32_t, const std::string& o, const std::string& v) {
             // Only the bit count is stored here, e.g. 200 gives 8 and 5 gives 3; the reduction to
             // exactly N colours is done in SaveConverted, which parses the value again.
             p.BitsPerSample = PaletteBits(ParseInteger(o, v, 2, 256));
         }},
        {"--transparent", "COLOUR", "GIF transparent colour, #rrggbb or r,g,b (without an alpha channel)", {pxftGIF},
         [](TIOParams& p, int32_t, const std::string& o, const std::string& v) {
             p.GifTransparentColor = ParseColour(o, v);
             // Giving a colour also switches transparency on, so no separate flag exists for it.
             p.GifTransparent = true;
         }},
        {"--bmp-alpha", nullptr, "write 32-bit BMP pixels with the alpha channel", {pxftBMP},
         [](TIOParams& p, int32_t, const std::string&, const std::string& v) { p.BmpUseAlpha = Flag(v); }},
        {"--comment", "TEXT", "comment (repeatable): PNM comment lines, GIF comments, PNG \"Comment\" text",
         {pxftPXM, pxftGIF, pxftPNG},
         [](TIOParams& p, int32_t ft, const std::string&, const std::string& v) {
             // Each --comment appends one entry; ClearListOptions empties the list once
             // beforehand, so repeated values build a fresh list in the order given.
             if (ft == pxftPXM)
                 p.PnmComments.push_back(v);
             else if (ft == pxftGIF)
                 p.GifComments.push_back(v);
             else {
                 // PNG text is held as parallel key and value lists, so both are pushed together
                 // to keep them the same length.
                 p.PngTextKeys.push_back("Comment");
                 p.PngTextValues.push_back(v);
             }
         }},
        {"--rle", nullptr, "run-length encoded pixels", {pxftTGA, pxftPCX, pxftDCX},
         [](TIOParams& p, int32_t ft, const std::string&, const std::string& v) {
             (ft == pxftTGA ? p.TgaCompressed : p.PcxCompression) = Flag(v);
         }},
        {"--no-rle", nullptr, "uncompressed pixels", {pxftTGA, pxftPCX, pxftDCX},
         [](TIOParams& p, int32_t ft, const std::string&, const std::string& v) {
             (ft == pxftTGA ? p.TgaCompressed : p.PcxCompression) = !Flag(v);
         }},
        {"--grey", nullptr, "8-bit gray levels without a colour map (the image is made gray)", {pxftTGA},
         [](TIOParams& p, int32_t, const std::string&, const std::string& v) { p.TgaGrayLevel = Flag(v); }},
        {"--append", nullptr, "add the image as the last page of OUT (kept when it exists)", {pxftDCX, pxftTIFF},
         [](TIOParams& p, int32_t ft, const std::string&, const std::string&) {
             // INT32_MAX lies past any real page, which the help text states is taken as
             // appending; TIFF keeps its own page index while DCX goes through SetImageIndex.
             if (ft == pxftTIFF)
                 p.TiffImageIndex = INT32_MAX;
             else
                 p.SetImageIndex(INT32_MAX);
         }},
        {"--insert", "N", "add the image as page N of OUT, from 0 (past the last page: appended)", {pxftDCX, pxftTIFF},
         [](TIOParams& p, int32_t ft, const std::string& o, const std::string& v) {
             // Pages count from 0; any index past the last page appends, as --append does.
             const auto index = int32_t(ParseInteger(o, v, 0, INT32_MAX));
             if (ft == pxftTIFF)
                 p.TiffImageIndex = index;
             else
                 p.SetImageIndex(index);
         }},
        {"--dpi", "N|XxY", "resolution in dots per inch", {pxftBMP, pxftJPEG, pxftPNG, pxftTIFF, pxftPCX, pxftDCX},
         [](TIOParams& p, int32_t, const std::string& o, const std::string& v) {
             int32_t x, y;
             // "300x200" or "300X200" goes to ParseSize for separate values, while a plain "300"
             // sets both axes to 300.
             if (v.find_first_of("xX") != std::string::npos) {
                 std::tie(x, y) = ParseSize(o, v);
             } else {
                 x = y = int32_t(ParseInteger(o, v, 1, INT32_MAX));
             }
             p.SetDpiX(x);
             p.SetDpiY(y);
         }},
    };
    return options;
}

std::string FormatShortName(int32_t fileType)
{
    // The listed types have fixed short names; any other type falls back to its first extension,
    // lowercased, and when that is empty to PXFileTypeName.
    switch (fileType) {
    case pxftRAW: return "raw";
    case pxftTIFF: return "tiff";
    case pxftGIF: return "gif";
    case pxftJPEG: return "jpeg";
    case pxftPCX: return "pcx";
    case pxftBMP: return "bmp";
    case pxftPNG: return "png";
    case pxftTGA: return "tga";
    case pxftPXM: return "pnm";
    case pxftDCX: return "dcx";
    default: break;
    }
    std::string ext = Lower(ExtensionByIndex(fileType, 0));
    return ext.empty() ? PXFileTypeName(fileType) : ext;
}

// Starts each list-valued option afresh before its values are added again.
void ClearListOptions(TIOParams& p, const std::vector<GivenWriterOption>& given, int32_t fileType)
{
    // Only the presence of --comment matters: the first one found clears the output type's list
    // and the function returns, since one clearing is enough.
    for (const auto& g : given) {
        if (std::string(g.option->name) != "--comment")
            continue;
        if (fileType == pxftPXM)
            p.PnmComments.clear();
        else if (fileType == pxftGIF)
            p.GifComments.clear();
        else if (fileType == pxftPNG) {
            p.PngTextKeys.clear();
            p.PngTextValues.clear();
        }
        return;
    }
}

void ApplyWriterOptions(TIOParams& p, const std::vector<GivenWriterOption>& given, int32_t fileType)
{
    // Clearing must come before the appends below, or entries already in p would be kept ahead of
    // the given ones.
    ClearListOptions(p, given, fileType);
    // Options are applied in command-line order, so when two of them set the same field the later
    // one wins.
    for (const auto& g : given)
        g.option->apply(p, fileType, g.option->name, g.value);
}

bool Given(const std::vector<GivenWriterOption>& given, const char* name)
{
    // True when the named option appears at least once among the given ones, compared by exact
    // name.
    return std::any_of(given.begin(), given.end(), [name](const auto& g) { return std::strcmp(g.option->name, name) == 0; });
}

// The output's file type: raw, the --out-type named, or the extension of the name.
// File types whose writers fill a stream strictly forward, or cope with one that cannot seek.
bool WritesForward(int32_t fileType)
{
    // SaveConverted streams these four to standard output through TPrefixCopyStream; every other
    // type is first written whole into memory.
    return fileType == pxftPNG || fileType == pxftJPEG || fileType == pxftPXM || fileType == pxftBMP;
}

int32_t OutputFileType(const std::string& out, bool raw, const std::string& type)
{
    // --out-raw overrides both the name and --out-type; RunConvert rejects giving it together with
    // --out-type.
    if (raw)
        return pxftRAW;
    int32_t id = 0;
    if (!type.empty()) {
        // A leading dot is accepted, so ".png" and "png" name the same type.
        const std::string ext = type[0] == '.' ? type.substr(1) : type;
        // The extension table is tried first; failing that, the text is tested as the extension of
        // the dummy name "x.<type>".
        if (const auto* e = FindFormatByExtension(ext))
            id = e->FileType;
        else
            id = FileTypeFromExtension("x." + ext, false, false);
        if (id == 0)
            throw UsageError("unknown output type '" + type + "' (see 'rastrum formats')");
    } else if (out == "-") {
        // Standard output has no name to take an extension from.
        throw UsageError("writing to standard output needs --out-type TYPE or --out-raw");
    } else {
        id = FileTypeFromExtension(out, false, true);
        if (id == 0)
            throw UsageError("cannot tell the output format from the name '" + out +
                             "' (use --out-type TYPE or --out-raw)");
    }
    const TPXFileFormatInfo* entry = FindFormatById(id);
    // A type that is known but has no writer in this build is refused here, before any input is
    // read.
    if (!entry || !entry->WriteFunction) {
        std::string name = PXFileTypeName(id);
        // "x.raw" names a camera raw file by extension; headerless pixel data is --out-raw.
        throw Failure(OutputLabel(out) + ": " + (name.empty() ? "format " + std::to_string(id) : name) +
                      " files cannot be written by this build" +
                      (id == pxftRAWCAMERA ? " (use --out-raw for headerless pixel data)" : ""));
    }
    return id;
}

// Null, CIELab and 32-bit RGB pixels are refused, both for --to in RunConvert and for the loaded
// bitmap in SaveConverted.
bool RawCanHold(TPXPixelFormat f) { return f != pxNull && f != pxCIELab && f != px32RGB; }

// The raw writer copies whole bitmap rows, padding included, and some readers leave bits there
// (a PBM reader inverts whole rows): clear everything past the last pixel so that raw output
// depends on the pixels alone.
void ClearRowPadding(TPXBitmap& bitmap)
{
    // Bits of one row's pixels: bits / 8 whole bytes are kept, and the spare bits sit at the top
    // of the next byte.
    const int64_t bits = int64_t(bitmap.Width()) * bitmap.BitCount();
    const int64_t used = bits / 8;
    const int spare = int(bits % 8);
    const int64_t rowLen = bitmap.RowLen();
    for (int32_t y = 0; y < bitmap.Height(); ++y) {
        uint8_t* row = bitmap.Scanline(y);
        int64_t from = used;
        if (spare != 0 && from < rowLen)
            row[from++] &= uint8_t(0xFF << (8 - spare));
        // Everything after the partial byte up to the row length is zeroed; for rows of whole
        // bytes this starts right after the last pixel.
        if (from < rowLen)
            std::memset(row + from, 0, size_t(rowLen - from));
    }
}

// Passes everything on to a forward-only stream and keeps a copy of the first bytes: the
// header that tells afterwards what the output holds.
class TPrefixCopyStream : public TStream {
public:
    // keep is the most bytes copied; the target is held by reference, so it must outlive this
    // stream.
    TPrefixCopyStream(TStream& target, size_t keep) : target_(target), keep_(keep) {}
    // Reading is not offered and always reports zero bytes.
    int64_t Read(void*, int64_t) override { return 0; }
    int64_t Write(const void* buffer, int64_t count) override
    {
        // Only the bytes the target accepted are copied, so the kept prefix matches what was
        // actually sent.
        const int64_t n = target_.Write(buffer, count);
        if (n > 0 && kept_.size() < keep_) {
            const auto* bytes = static_cast<const uint8_t*>(buffer);
            // Copies no more than the room left, so the copy stops at exactly keep bytes, 1 MiB as
            // SaveConverted uses it.
            kept_.insert(kept_.end(), bytes, bytes + std::min<int64_t>(n, int64_t(keep_ - kept_.size())));
        }
        return n;
    }
    // Seeking is handed to the target and its result returned as it is.
    int64_t Seek(int64_t offset, TSeekOrigin origin) override { return target_.Seek(offset, origin); }
    int64_t Size() override { return target_.Size(); }
    void SetSize(int64_t size) override { target_.SetSize(size); }
    // Always reports itself sequential, whatever the target is.
    bool Sequential() override { return true; }
    const std::vector<uint8_t>& Kept() const { return kept_; }

private:
    TStream& target_;
    size_t keep_;
    std::vector<uint8_t> kept_;
};
}  // namespace

// The writer options for the help page: name, value, formats and text, for the formats this
// build can write.
std::string WriterOptionsHelp()
{
    std::string out;
    for (const auto& o : WriterOptions()) {
        std::string formats;
        // Only formats this build can write are named, each short name once; an option none of
        // whose formats can be written is left out of the help.
        for (const int32_t ft : o.fileTypes) {
            const auto* e = FindFormatById(ft);
            if (!e || !e->WriteFunction)
                continue;
            const std::string name = FormatShortName(ft);
            if (formats.find(name) == std::string::npos)
                formats += (formats.empty() ? "" : ", ") + name;
        }
        if (formats.empty())
            continue;
        // Each entry is the indented name and its value hint when it takes one, then on the next
        // line the help text with its formats in brackets.
        std::string head = std::string("       ") + o.name + (o.value ? std::string(" ") + o.value : std::string());
        out += head + "\n              " + o.help + " [" + formats + "]\n";
    }
    // With no writable format taking any writer option, a placeholder line stands in for the list.
    if (out.empty())
        out = "       (no image format that takes writer options is built in)\n";
    return out;
}

int32_t PlanOutputType(const ConvertPlan& plan, const std::string& out)
{
    // Throws a usage error before loading when the type is unknown or cannot be written by this
    // build.
    const int32_t fileType = OutputFileType(out, plan.outRaw, plan.outType);
    // Every writer option is checked against the output format before any work is done.
    TIOParams scratch;
    // Each given option must list the output type, e.g. --quality with a PNG output fails, naming
    // jpeg and tiff as the formats it applies to.
    for (const auto& g : plan.writerOptions) {
        const auto& types = g.option->fileTypes;
        if (std::find(types.begin(), types.end(), fileType) == types.end()) {
            std::string list;
            for (const int32_t ft : types) {
                const std::string n = FormatShortName(ft);
                if (list.find(n) == std::string::npos)
                    list += (list.empty() ? "" : ", ") + n;
            }
            throw UsageError(std::string(g.option->name) + " does not apply to " + FormatShortName(fileType) +
                             " output (it applies to " + list + ")");
        }
    }
    // Applying the options to a throwaway record parses their values now, so a bad --quality or
    // --dpi is reported before the input is loaded; the real record is filled again in
    // SaveConverted.
    ApplyWriterOptions(scratch, plan.writerOptions, fileType);
    return fileType;
}

// Changes the global PXGlobalSettings().AutoSetBitDepth, turning it off only for non-raw output
// given --grey or --colors; RunConvert calls this before the image is loaded.
void PrepareRun(const ConvertPlan& plan)
{
    // Gray levels and a chosen palette size fix the bits the writer uses, whatever the pixel
    // format would suggest. Both depend on the options alone.
    if (!plan.outRaw && (Given(plan.writerOptions, "--grey") || Given(plan.writerOptions, "--colors")))
        PXGlobalSettings().AutoSetBitDepth = false;
}

void SetToolWriterDefaults(TIOParams& p)
{
    // The tool's PNGs take libpng's own filter choice per row at level 6, as other command-line
    // tools write them; unfiltered rows of smooth 16-bit images deflate about a hundred times
    // worse. The library and the program keep their documented defaults.
    p.PngFilter = 6;
    // Level 6 of the 0..9 deflate range that --compression takes for PNG.
    p.PngCompression = 6;
}

void SaveConverted(TRastrumIO& io, const std::string& in, const std::string& out, int32_t fileType,
                   const ConvertPlan& plan)
{
    // The bitmap belongs to io and is changed in place by every conversion below.
    TPXBitmap& bitmap = *io.Bitmap();
    if (plan.to) {
        // --to is applied before any writer-specific change; a format that did not change means
        // the conversion ran out of memory.
        bitmap.SetPixelFormat(*plan.to);
        if (bitmap.PixelFormat() != *plan.to)
            throw Failure(InputLabel(in) + ": cannot convert to " + PixelFormatName(*plan.to) + " (out of memory)");
    }
    const auto& writerOptions = plan.writerOptions;

    TIOParams& p = io.Params();
    if (plan.outRaw) {
        if (!RawCanHold(bitmap.PixelFormat()))
            throw Failure(InputLabel(in) + ": raw files cannot hold " + PixelFormatName(bitmap.PixelFormat()) +
                          " pixels (add --to)");
        // Runs after --to, so the padding is cleared in the pixel format that is actually written.
        ClearRowPadding(bitmap);
        // The output layout is the options' alone, never the input's.
        p.RawHeaderSize = 0;
        // Rows aligned to 8 bits, RGB order, interleaved binary samples, unless an option says
        // otherwise; ApplyRawLayout then applies the layout options given.
        p.RawRowAlign = plan.outAlign.value_or(8);
        p.RawColorOrder = plan.outOrder.value_or(rcoRGB);
        p.RawPlanes = plan.outPlanar ? rplPlanar : rplInterleaved;
        p.RawDataFormat = plan.outData.value_or(rdfBinary);
        ApplyRawLayout(p, plan.outLayout);
    } else {
        // Tool defaults first, then the user's options over them.
        SetToolWriterDefaults(p);
        ApplyWriterOptions(p, writerOptions, fileType);
        if (Given(writerOptions, "--grey") && p.TgaGrayLevel) {
            // Gray levels are written from 8-bit gray pixels, one sample of 8 bits whatever the
            // pixel format would ask for.
            bitmap.SetPixelFormat(px8g);
            if (bitmap.PixelFormat() != px8g)
                throw Failure(InputLabel(in) + ": cannot convert to gray (out of memory)");
            // The written sample layout is then one 8-bit sample per pixel.
            p.BitsPerSample = 8;
            p.SamplesPerPixel = 1;
        }
        // Each --colors given is handled in order, reducing the bitmap when the requested palette
        // is smaller than its room.
        for (const auto& g : writerOptions) {
            if (std::string(g.option->name) != "--colors")
                continue;
            // The palette size is the user's, not the one the pixel format would suggest.
            const auto n = int32_t(ParseInteger(g.option->name, g.value, 2, 256));
            // room is the palette the bit count allows, less one entry for transparency when the
            // bitmap has alpha: n = 200 without alpha gives 256 and a reduction to 200, while n =
            // 256 with alpha (room 255) or n = 8 without alpha (room 8) is not reduced here.
            const int32_t room = (1 << PaletteBits(n)) - (bitmap.AlphaChannelIfPresent() ? 1 : 0);
            if (n < room) {
                try {
                    ReduceColours(bitmap, n);
                } catch (const Failure& e) {
                    // The failure is wrapped so that its message names the input.
                    throw Failure(InputLabel(in) + ": " + e.what());
                }
            }
        }
    }
    // A DCX output is a new file unless a page is to be added to the one there.
    const bool newPages = fileType == pxftDCX && !Given(writerOptions, "--append") && !Given(writerOptions, "--insert");
    // A TIFF page to add goes into a copy of the file that replaces it only when complete.
    const bool tiffInsert = fileType == pxftTIFF && (Given(writerOptions, "--append") || Given(writerOptions, "--insert"));
    // Adding a page needs an existing file, which standard output cannot be.
    if (tiffInsert && out == "-")
        throw UsageError("--append and --insert add a page to a file, not to standard output");

    // The page that the output's reduction report reads back: an added page where it went.
    const int32_t writtenPage = tiffInsert ? p.TiffImageIndex : (fileType == pxftDCX && !newPages ? p.ImageIndex : 0);
    std::vector<std::string> lost;

    const std::string label = OutputLabel(out);
    // Progress is shown under the output's label while the writer runs.
    io.OnProgress = ProgressDisplay("writing " + label);
    try {
        if (out == "-") {
            // Writers that only go forward are streamed through a fixed buffer, so that the
            // output never needs a second image's memory (a writer that fails part way has then
            // sent what it wrote); the others, which go back to patch what they wrote, fill
            // memory first.
            TPXStandardOutputStream output;
            if (plan.outRaw) {
                // Raw output goes straight to standard output with no copy kept.
                io.SaveToStreamRaw(output);
                if (!io.Aborting())
                    lost = RawReductions(bitmap);
            } else if (WritesForward(fileType)) {
                // These formats put what they hold at the start of the file.
                TPrefixCopyStream copy(output, size_t(1) << 20);
                io.SaveToStream(copy, fileType);
                if (!io.Aborting()) {
                    // A read view over the kept bytes, standing in for the output that cannot be
                    // read again.
                    TPXMemoryViewStream head(copy.Kept().data(), int64_t(copy.Kept().size()));
                    lost = SaveReductions(bitmap, head, fileType, 0);
                }
            } else {
                // Formats that patch earlier bytes are written whole into memory and copied to
                // standard output only when the writer succeeded, so a failed writer sends
                // nothing.
                TMemoryStream memory;
                io.SaveToStream(memory, fileType);
                if (!io.Aborting()) {
                    output.WriteBuffer(memory.Memory(), memory.Size());
                    lost = SaveReductions(bitmap, memory, fileType, 0);
                }
            }
            // Checked after every branch; the writer's own error text is added when there is one.
            if (io.Aborting())
                throw Failure(label + ": the " + FormatShortName(fileType) + " writer failed" +
                              (io.LastError().empty() ? "" : ": " + io.LastError()));
            // Both the stream's drain and the C stdout flush must succeed, since buffered bytes
            // can still fail to go out.
            if (!output.Drain() || std::fflush(stdout) != 0)
                throw Failure(label + ": write error");
        } else if (newPages) {
            TMemoryStream memory;
            // The DCX file is built in memory first, so a failing writer leaves any existing
            // output untouched.
            io.SaveToStream(memory, fileType);
            if (io.Aborting())
                throw Failure(label + ": the dcx writer failed; nothing was written");
            TPXReplacingFileStream file(out);
            file.WriteBuffer(memory.Memory(), memory.Size());
            std::string reason;
            // The replacing stream takes the place of the output only on Commit, which gives the
            // reason when it cannot.
            if (!file.Commit(&reason))
                throw Failure(label + ": " + reason);
            lost = SaveReductions(bitmap, memory, fileType, 0);
        } else {
            // --force lets an existing read-only output be overwritten.
            io.SetOverwriteReadOnly(plan.force);
            if (plan.outRaw) {
                io.SaveToFileRaw(out);
            } else if (tiffInsert) {
                // The TIFF page is added to the existing file by InsertToFile rather than
                // replacing it.
                io.InsertToFile(out, fileType);
            } else {
                io.SaveToFile(out, fileType);
            }
            if (io.Aborting())
                throw Failure(label + ": " + (io.LastError().empty()
                                                  ? "the " + FormatShortName(fileType) + " writer failed"
                                                  : WithoutFileName(io.LastError())) +
                              "; nothing was written");
            if (plan.outRaw) {
                lost = RawReductions(bitmap);
            } else {
                // Reads back the page just written from the output file.
                lost = SaveReductions(bitmap, out, fileType, writtenPage);
            }
        }
    } catch (const Failure&) {
        // Failures already carry their label and are passed on unchanged, ahead of the generic
        // handlers below.
        throw;
    } catch (const std::bad_alloc&) {
        // Caught before the generic handler so that lack of memory gets its own message.
        throw Failure(label + ": out of memory");
    } catch (const std::exception& e) {
        // Other errors get the output label, with the file name taken out of their text.
        throw Failure(label + ": " + WithoutFileName(e.what()));
    }
    // Raw output is reported as "raw" rather than by a file type name.
    ReportReductions(label, plan.outRaw ? "raw" : FormatShortName(fileType), lost);
}

int RunConvert(const std::vector<std::string>& args)
{
    ConvertPlan plan;
    bool help = false;

    std::vector<OptionDef> specs;
    AddLoadOptions(specs, plan.load, true);
    // Only parsed here; SaveConverted converts the loaded bitmap before writing.
    specs.push_back({"--to", true, [&](const std::string& v) { plan.to = ParsePixelFormat("--to", v, false); }});
    specs.push_back({"--out-raw", false, [&](const std::string&) { plan.outRaw = true; }});
    specs.push_back({"--out-type", true, [&](const std::string& v) {
                         if (v.empty())
                             throw UsageError("--out-type needs a format name such as png");
                         plan.outType = v;
                     }});
    specs.push_back({"--out-align", true, [&](const std::string& v) {
                         // 8 to 2^20 bits in whole bytes: 12 is refused by the check below, 16 is
                         // accepted.
                         const auto a = ParseInteger("--out-align", v, 8, 1 << 20);
                         if (a % 8 != 0)
                             throw UsageError("--out-align must be a multiple of 8 bits (got " + v + ")");
                         plan.outAlign = int32_t(a);
                     }});
    specs.push_back({"--out-order", true, [&](const std::string& v) {
                         plan.outOrder = ParseChoice<uint8_t>("--out-order", v, {{"rgb", rcoRGB}, {"bgr", rcoBGR}});
                     }});
    specs.push_back({"--out-planar", false, [&](const std::string&) { plan.outPlanar = true; }});
    specs.push_back({"--force", false, [&](const std::string&) { plan.force = true; }});
    specs.push_back({"--out-data", true, [&](const std::string& v) {
                         plan.outData = ParseChoice<uint8_t>(
                             "--out-data", v, {{"binary", rdfBinary}, {"decimal", rdfTextDecimal}, {"hex", rdfTextHex}});
                     }});
    AddRawLayoutOptions(specs, plan.outLayout, true);
    specs.push_back({"--out-dir", true, [&](const std::string& v) {
                         if (v.empty())
                             throw UsageError("--out-dir needs a folder name");
                         plan.outDir = v;
                     }});
    specs.push_back({"--name", true, [&](const std::string& v) {
                         if (v.empty())
                             throw UsageError("--name needs a template such as {stem}.png");
                         plan.nameTemplate = v;
                     }});
    specs.push_back({"--from-stdin", false, [&](const std::string&) { plan.fromStdin = true; }});
    specs.push_back({"--overwrite", false, [&](const std::string&) { plan.overwrite = true; }});
    // -j and --jobs share one parser, accepting 1..1024.
    const auto jobs = [&](const std::string& v) { plan.jobs = int32_t(ParseInteger("-j", v, 1, 1024)); };
    specs.push_back({"-j", true, jobs});
    specs.push_back({"--jobs", true, jobs});
    // Each writer option becomes a command-line option of its own name, taking a value when the
    // table gives a value hint; its handler records the option and its text in order for
    // PlanOutputType and SaveConverted.
    for (const auto& o : WriterOptions()) {
        const WriterOption* option = &o;
        specs.push_back({o.name, o.value != nullptr,
                         [&plan, option](const std::string& v) { plan.writerOptions.push_back({option, v}); }});
    }
    AddHelpOptions(specs, help);

    const auto operands = ScanArguments(args, specs);
    // With help asked for, the text is printed and none of the checks below run.
    if (help) {
        std::fputs(HelpText().c_str(), stdout);
        return exitOk;
    }
    CheckLoadOptions(plan.load);
    // The raw layout options only make sense with --out-raw, and --out-raw excludes --out-type.
    if (plan.outRaw && !plan.outType.empty())
        throw UsageError("--out-raw and --out-type exclude each other");
    if (!plan.outRaw && (plan.outAlign || plan.outOrder || plan.outData || plan.outPlanar))
        throw UsageError(std::string(plan.outAlign ? "--out-align" : plan.outOrder ? "--out-order" : plan.outData ? "--out-data"
                                                                                                    : "--out-planar") +
                         " describes raw output and needs --out-raw");
    if (!plan.outRaw && !plan.outLayout.given.empty())
        throw UsageError(plan.outLayout.given.front() + " describes raw output and needs --out-raw");
    // A --to format raw cannot hold is refused before loading, by the same rule SaveConverted
    // applies to the loaded format.
    if (plan.outRaw && plan.to && !RawCanHold(*plan.to))
        throw UsageError(std::string("raw files cannot hold ") + PixelFormatName(*plan.to) + " pixels");
    // plan.Batch() sends the run to the batch path with all operands.
    if (plan.Batch())
        return RunBatchConvert(plan, operands);

    // A single conversion needs exactly one input and one output.
    if (operands.size() != 2)
        throw UsageError("convert takes an input and an output file (got " + std::to_string(operands.size()) +
                         " operand" + (operands.size() == 1 ? ")" : "s; several inputs need --out-dir)"));
    const std::string& in = operands[0];
    const std::string& out = operands[1];
    // The output type and every writer option are checked before the input is read.
    const int32_t fileType = PlanOutputType(plan, out);
    if (out == "-")
        CheckBinaryStandardOutput();

    // The global bit-depth setting is set before the image is loaded and saved.
    PrepareRun(plan);
    TRastrumIO io;
    LoadImage(io, in, plan.load);
    SaveConverted(io, in, out, fileType, plan);
    return exitOk;
}

}  // namespace cli

/*
 * Reads one page of a TIFF file into a bitmap, an optional alpha mask and the I/O parameters, and
 * registers the TIFF loader with the format table. DecodeTIFF locates the page's directory, reads
 * its metadata and tags into a TTIFFReaderContext, then calls Decode, which picks a target pixel
 * format, allocates the bitmap and walks the strips or tiles. Each block passes through the
 * context's pipeline: ReadBlockBytes, Decompress, UndoPredictor, Normalise into a sample kind, and
 * ConvertRow into the bitmap's scanline; JPEG blocks and old-style JPEG pages go through the JPEG
 * decoder instead. Damage is reported through the progress record and the rows decoded so far
 * stay, while Refuse leaves a reason in Failure for DecodeTIFF to report. After decoding, float
 * pages may be rescaled and converted, and bitmap and mask are turned upright by the orientation
 * tag.
 */
#include "formats/tiffilt.h"

#include <zlib.h>
#ifdef RASTRUM_HAVE_LIBDEFLATE
#include <libdeflate.h>
#endif

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <vector>

#include "bitmap/pxbitmap.h"
#include "bitmap/pxcolorspace.h"
#include "bitmap/pxconvert.h"
#include "common/kvpxutils.h"
#include "common/pxsettings.h"
#include "formats/jpegfilt.h"
#include "formats/pxccitt.h"
#include "formats/pxlzw.h"
#include "formats/pxpackbits.h"
#include "formats/tiffwrite.h"
#include "io/pxformatio.h"
#include "io/pxformatreg.h"
#include "io/pxioparams.h"
#include "io/pxtiffstruct.h"
#include "platform/pxstreams.h"

namespace {
// TIFF tag numbers read in this file; tags used below but not in this list (image width and
// length, photometric, orientation, software and others) are declared outside this file.
enum : uint16_t {
    tagBitsPerSample = 258, tagCompression = 259, tagFillOrder = 266, tagDocumentName = 269,
    tagStripOffsets = 273, tagSamplesPerPixel = 277, tagRowsPerStrip = 278, tagStripByteCounts = 279,
    tagPlanarConfig = 284, tagPageName = 285, tagXPosition = 286, tagYPosition = 287, tagT4Options = 292,
    tagT6Options = 293, tagPageNumber = 297, tagTransferFunction = 301, tagPredictor = 317, tagColorMapTag = 320,
    tagTileWidth = 322, tagTileLength = 323, tagTileOffsets = 324, tagTileByteCounts = 325, tagExtraSamples = 338,
    tagSampleFormat = 339, tagJPEGTables = 347, tagJPEGProc = 512, tagJPEGIFOffset = 513, tagJPEGIFLength = 514,
    tagJPEGRestartInterval = 515, tagJPEGLosslessPredictors = 517, tagJPEGPointTransforms = 518,
    tagJPEGQTables = 519, tagJPEGDCTables = 520, tagJPEGACTables = 521, tagYCbCrSubSampling = 530,
};

// Maps the TIFF Compression tag to the library's codes; code 3 becomes two-dimensional G3 when bit
// 0 of T4Options is set, and any code not listed becomes tcOther, which Decompress treats as a
// damaged block.
uint8_t MapCompression(int64_t tag, int64_t t4Options)
{
    switch (tag) {
    case 1: return tcNone;
    case 2: return tcHuffman;
    case 3: return (t4Options & 1) ? tcG3_2D : tcG3;
    case 4: return tcG4;
    case 5: return tcLZW;
    case 6: return tcOldJPEG;
    case 7: return tcJPEG;
    case 32773: return tcPackBits;
    case 32946: return tcDeflate;
    case 8: return tcAdobeDeflate;
    default: return tcOther;
    }
}

// Maps the PhotometricInterpretation tag; any value not listed, including 0 and 7, falls to
// tpWhiteIsZero.
uint8_t MapPhotometric(int64_t tag)
{
    switch (tag) {
    case 1: return tpBlackIsZero;
    case 2: return tpRGB;
    case 3: return tpPalette;
    case 4: return tpTransparencyMask;
    case 5: return tpCMYK;
    case 6: return tpYCbCr;
    case 8: return tpCIELab;
    default: return tpWhiteIsZero;
    }
}

// Saturates a 64-bit tag value into int32 range so a huge or negative value from a damaged file
// cannot wrap: 5000000000 becomes 2147483647.
int32_t Clamp32(int64_t v)
{
    return int32_t(std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}

// Reverses the bit order of one byte by swapping nibbles, then bit pairs, then single bits; 0x01
// becomes 0x80 and 0xB0 becomes 0x0D.
uint8_t ReverseBits(uint8_t b)
{
    b = uint8_t((b >> 4) | (b << 4));
    b = uint8_t(((b & 0xCC) >> 2) | ((b & 0x33) << 2));
    return uint8_t(((b & 0xAA) >> 1) | ((b & 0x55) << 1));
}

// Reverses the bits of each of n bytes in place, for FillOrder 2 data stored least significant bit
// first.
void ReverseBitsInPlace(uint8_t* p, size_t n)
{
    // Table of every byte reversed, built once on the first call; the language initialises a
    // function-local static only once, also across threads.
    static const auto table = [] {
        std::array<uint8_t, 256> t{};
        for (int i = 0; i < 256; ++i)
            t[size_t(i)] = ReverseBits(uint8_t(i));
        return t;
    }();
    for (size_t i = 0; i < n; ++i)
        p[i] = table[p[i]];
}

// Converts an IEEE 754 half-precision value (sign bit, 5-bit exponent, 10-bit mantissa) to float.
float HalfToFloat(uint16_t h)
{
    const uint32_t sign = uint32_t(h >> 15) << 31;
    const int32_t exp = (h >> 10) & 31;
    const uint32_t mant = h & 1023;
    float v;
    // A zero exponent means zero or a subnormal, mant × 2^-24, so mant 1 gives about 5.96e-8; the
    // all-ones exponent gives infinity or NaN; otherwise the hidden bit 1024 is added and scaled
    // by exp - 25, so 0x3C00 (exp 15, mant 0) gives 1024 × 2^-10 = 1.0.
    if (exp == 0)
        v = std::ldexp(float(mant), -24);
    else if (exp == 31)
        v = mant ? std::numeric_limits<float>::quiet_NaN() : std::numeric_limits<float>::infinity();
    else
        v = std::ldexp(float(mant | 1024), exp - 25);
    // The sign is applied last, so negative zero and negative infinity come out signed.
    return sign ? -v : v;
}

// Kinds of normalised sample rows.
enum SampleKind : uint8_t { skNone, skBits1, skU8, skU16, skF32 };
}  // namespace

// ---------------------------------------------------------------------------------------------
// The state of one page being read: its tags, where its data is, and the row buffers of the
// pipeline (decompress, undo the predictor, normalise the samples, convert into the bitmap).
class TTIFFReaderContext {
public:
    // The context holds references only: stream, bitmap, params and progress must outlive it, and
    // nothing is read until ReadTags.
    TTIFFReaderContext(TStream& stream, TPXBitmap& bitmap, TIOParams& params, TProgressRecord& progress)
        : stream_(stream), bitmap_(bitmap), params_(params), progress_(progress)
    {
    }

    // Tags of the located page into the context (and the page description).
    void ReadTags(const TPXTIFFIFDReader& main);
    // Copies the page description into a TPXTIFFPageInfo without decoding; PXDescribeTIFFPages
    // uses it for each page.
    TPXTIFFPageInfo Describe() const;
    // Publishes the values read by ReadTags into params_, so it must run after ReadTags.
    void FillParams();
    // The whole pixel decode; false when the page cannot be decoded at all.
    bool Decode(bool ignoreAlpha, TPXMask* alphaMask);

    // Page description.
    int32_t Width = 0, Height = 0;
    // BitsPerSample is the first entry of the tag; BitsDiffer records that a later entry within
    // SamplesPerPixel differs, which Decode refuses.
    int32_t SamplesPerPixel = 1, BitsPerSample = 1;
    bool BitsDiffer = false;
    // Rows per strip, forced into 1..Height by ReadTags.
    int64_t RowsPerStrip = 0;
    // -1 when the page has no tile tags.
    int32_t TileWidth = -1, TileLength = -1;
    // PhotometricTag keeps the raw value for messages; Photometric is its mapped code, which
    // ReadTags may override for one-sample pages.
    int64_t PhotometricTag = 2;
    uint8_t Photometric = tpRGB;
    int32_t PlanarConfig = 1, Orientation = 1;
    // CompressionTag keeps the raw value; Compression is the mapped code the pipeline switches on.
    int64_t CompressionTag = 1;
    uint8_t Compression = tcNone;
    // SampleFormat 1 is unsigned, 2 signed and 3 floating point; Predictor 2 is horizontal
    // differencing and 3 the floating-point predictor.
    int32_t SampleFormat = 1, Predictor = 1;
    int64_t T4Options = 0, T6Options = 0;
    int32_t FillOrder = 1;
    std::string Software;
    // Chroma subsampling, horizontal then vertical; never below 1 after ReadTags, 2 when absent.
    int32_t YCbCrSubH = 2, YCbCrSubV = 2;
    // Old-style JPEG fields: the interchange-format offset and length and the per-component table
    // offsets from which DecodeOldJPEG rebuilds a stream.
    int64_t JPEGProc = 0, JPEGIFOffset = 0, JPEGIFLength = 0, JPEGRestartInterval = 0;
    std::vector<int64_t> JPEGQTables, JPEGDCTables, JPEGACTables;
    // Palette of 2^BitsPerSample entries, empty when the tag is missing or too short.
    std::vector<TRGB> ColorMap;
    std::vector<uint16_t> TransferFunction;
    // Up to ten ExtraSamples values; further entries are dropped. Type 1 marks associated
    // (premultiplied) alpha, type 2 unassociated alpha.
    int32_t ExtraCount = 0;
    int32_t ExtraTypes[10] = {};
    // Offsets and byte counts as read; a count list shorter than the offsets makes the block
    // without a count read to the end of the stream.
    std::vector<int64_t> StripOffsets, StripByteCounts, TileOffsets, TileByteCounts;
    std::vector<uint8_t> JPEGTables;
    bool LittleEndian = true, BigTIFF = false;
    // Added to every file offset; nonzero when the TIFF starts at a position inside the stream.
    int64_t Base = 0;
    // Index of one tile to decode on its own, or -1 for the whole page; it must be set before
    // ReadTags, which then gives Width and Height the tile's size.
    int32_t TileToLoad = -1;
    // Alpha destination while Decode runs: null unless a mask was asked for and the page has
    // samples taken as alpha.
    TPXMask* Mask = nullptr;
    std::string Failure;  // why Decode failed

private:
    // One strip, tile or plane slice: its file offset and byte count, its top-left corner in the
    // bitmap, the width of its rows and how many rows it holds.
    struct Block {
        int64_t offset = 0, count = 0;
        int32_t x0 = 0, y0 = 0, width = 0, rows = 0;
    };

    // Picks the bitmap format from the page layout and params_.NativePixelFormat.
    TPXPixelFormat TargetFormat() const;
    bool Convertible() const;
    // Bytes of one packed row of width pixels with samples samples each.
    int64_t RowBytes(int32_t width, int32_t samples) const;
    // Reads a block's bytes (cut at the end of the stream); false when nothing can be read.
    bool ReadBlockBytes(const Block& b, int64_t minimum, std::vector<uint8_t>& data);
    // Decompresses a block into rows of rowBytes; returns the rows complete, sets damaged when
    // the data ended early or was corrupt.
    int32_t Decompress(const Block& b, int64_t rowBytes, std::vector<uint8_t>& out, bool& damaged);
    // Undoes the predictor of one row in place and puts wide samples into the machine's byte
    // order.
    void UndoPredictor(uint8_t* row, int32_t width, int32_t samples);
    // Sample rows in the machine's order and a kind the converters take.
    const void* Normalise(const uint8_t* row, int32_t width, int32_t samples);
    // Writes one normalised row into the bitmap and, when active, the alpha mask.
    void ConvertRow(const void* samples, int32_t x0, int32_t count, int32_t y);
    // Expands one row of subsampled YCbCr data units into up to v bitmap rows.
    void ConvertYCbCrUnits(const uint8_t* units, int32_t x0, int32_t count, int32_t y0, int32_t rows);
    // Walks all strips or tiles of the page through the pipeline.
    bool DecodeBlocks(bool tiled);
    // Decodes one strip or tile of new-style JPEG into its place on the page.
    bool DecodeJPEGBlock(const Block& b);
    // Rebuilds and decodes a whole old-style JPEG page.
    bool DecodeOldJPEG();
    // Reports progress as a percentage; false tells the caller to stop.
    bool Progress(int64_t done, int64_t total);
    // Records why the page cannot be read; returns false for the caller to pass on.
    bool Refuse(const std::string& why)
    {
        // Only the first reason is kept, so a later, more general refusal cannot hide the specific
        // one.
        if (Failure.empty())
            Failure = why;
        return false;
    }

    TStream& stream_;
    TPXBitmap& bitmap_;
    TIOParams& params_;
    TProgressRecord& progress_;
    // Chosen by TargetFormat in Decode; ConvertRow and DecodeJPEGBlock write rows of this format.
    TPXPixelFormat target_ = px24RGB;
    // Set by every Normalise call and read by the ConvertRow that follows, so the two are always
    // called in pairs.
    SampleKind kind_ = skNone;
    // norm_ holds Normalise's output; rowOut_ is scratch for UndoPredictor's float path and for
    // ConvertRow's CMYK, Lab and YCbCr paths, each use finishing before the next begins.
    std::vector<uint8_t> norm_, rowOut_;
    // Colour converter for 8-bit three-sample RGB or for CMYK going to 24-bit, possibly with the
    // input ICC profile; null otherwise.
    std::unique_ptr<TPXColorConverter> converter_;
    // Whether the converter uses a profile; Decode then marks the profile applied so DecodeTIFF
    // does not attach it to the bitmap again.
    bool cms_ = false;
    // Last percentage, handed to PXProgressStep with each step.
    int lastPercent_ = -1;
};

// Reads every tag the pipeline needs, each with its default when absent, and clamps sizes and
// counts into int32 range.
void TTIFFReaderContext::ReadTags(const TPXTIFFIFDReader& m)
{
    LittleEndian = m.LittleEndian();
    BigTIFF = m.BigTIFF();
    Base = m.Base();
    // The -1 defaults keep a page without tile tags striped.
    TileWidth = Clamp32(m.ReadInteger(tagTileWidth, 0, -1));
    TileLength = Clamp32(m.ReadInteger(tagTileLength, 0, -1));
    Width = Clamp32(m.ReadInteger(tagImageWidth, 0, 0));
    Height = Clamp32(m.ReadInteger(tagImageLength, 0, 0));
    SamplesPerPixel = Clamp32(m.ReadInteger(tagSamplesPerPixel, 0, 1));
    const auto bits = m.ReadIntegers(tagBitsPerSample);
    BitsPerSample = bits.empty() ? 1 : Clamp32(bits[0]);
    // Only the first SamplesPerPixel entries are compared: bits 8,8,8 are uniform, 8,8,16 set
    // BitsDiffer.
    for (size_t i = 1; i < bits.size() && i < size_t(std::max(SamplesPerPixel, 1)); ++i)
        BitsDiffer = BitsDiffer || bits[i] != bits[0];
    RowsPerStrip = m.ReadInteger(tagRowsPerStrip, 0, Height);
    // Zero, negative, 0xFFFFFFFF or more than the page's height all mean one strip of Height rows.
    if (RowsPerStrip <= 0 || RowsPerStrip == 0xFFFFFFFF || RowsPerStrip > Height)
        RowsPerStrip = Height;
    SampleFormat = Clamp32(m.ReadInteger(tagSampleFormat, 0, 1));
    PhotometricTag = m.ReadInteger(tagPhotometric, 0, 2);
    Photometric = MapPhotometric(PhotometricTag);
    // One sample without a photometric tag is grey (scientific writers leave the tag out); the
    // RGB default is kept for bilevel pages, which have their own rule below.
    if (!m.HasTag(tagPhotometric) && SamplesPerPixel == 1 && BitsPerSample > 1)
        Photometric = tpBlackIsZero;
    PlanarConfig = Clamp32(m.ReadInteger(tagPlanarConfig, 0, 1));
    Orientation = Clamp32(m.ReadInteger(tagOrientation, 0, 1));
    CompressionTag = m.ReadInteger(tagCompression, 0, 1);
    Predictor = Clamp32(m.ReadInteger(tagPredictor, 0, 1));
    T4Options = m.ReadInteger(tagT4Options, 0, 0);
    T6Options = m.ReadInteger(tagT6Options, 0, 0);
    Compression = MapCompression(CompressionTag, T4Options);
    FillOrder = Clamp32(m.ReadInteger(tagFillOrder, 0, 1));
    // Any fill order other than 1 or 2 is read as 1, most significant bit first.
    if (FillOrder != 1 && FillOrder != 2)
        FillOrder = 1;
    Software = m.ReadString(tagSoftware);
    JPEGProc = m.ReadInteger(tagJPEGProc, 0, 0);
    JPEGIFOffset = m.ReadInteger(tagJPEGIFOffset, 0, 0);
    JPEGIFLength = m.ReadInteger(tagJPEGIFLength, 0, 0);
    JPEGRestartInterval = m.ReadInteger(tagJPEGRestartInterval, 0, 0);
    JPEGQTables = m.ReadIntegers(tagJPEGQTables);
    JPEGDCTables = m.ReadIntegers(tagJPEGDCTables);
    JPEGACTables = m.ReadIntegers(tagJPEGACTables);
    const auto extra = m.ReadIntegers(tagExtraSamples);
    ExtraCount = int32_t(std::min<size_t>(extra.size(), 10));
    for (int32_t i = 0; i < ExtraCount; ++i)
        ExtraTypes[i] = Clamp32(extra[size_t(i)]);
    // The two values of YCbCrSubSampling; 0 or negative falls back to 2.
    YCbCrSubH = Clamp32(m.ReadInteger(tagYCbCrSubSampling, 0, 2));
    YCbCrSubV = Clamp32(m.ReadInteger(tagYCbCrSubSampling, 1, 2));
    if (YCbCrSubH <= 0)
        YCbCrSubH = 2;
    if (YCbCrSubV <= 0)
        YCbCrSubV = 2;
    StripOffsets = m.ReadIntegers(tagStripOffsets);
    StripByteCounts = m.ReadIntegers(tagStripByteCounts);
    TileOffsets = m.ReadIntegers(tagTileOffsets);
    TileByteCounts = m.ReadIntegers(tagTileByteCounts);
    JPEGTables = m.ReadBytes(tagJPEGTables);

    // The colour map: three tables of 2^bits 16-bit values. Values that all fit in a byte are
    // taken as they are (some writers store 8-bit maps), others by their high byte.
    ColorMap.clear();
    // Depths above 16 get no map, so the table size 2^bits stays at most 65536 entries.
    if (m.HasTag(tagColorMapTag) && BitsPerSample >= 1 && BitsPerSample <= 16) {
        const auto v = m.ReadIntegers(tagColorMapTag);
        const size_t n = size_t(1) << BitsPerSample;
        // A map shorter than three full tables is ignored, and a palette page then fails
        // Convertible.
        if (v.size() >= 3 * n) {
            // For 2-bit pixels n is 4 and the tag needs 12 values; if all 12 are below 256 they
            // are used as they are, otherwise each keeps its high byte, so 0xFF00 becomes 0xFF.
            const bool small = std::all_of(v.begin(), v.begin() + std::ptrdiff_t(3 * n), [](int64_t x) { return x < 256; });
            ColorMap.resize(n);
            for (size_t i = 0; i < n; ++i) {
                auto c = [&](size_t k) { return uint8_t(small ? v[k] : (v[k] >> 8)); };
                // The tag holds all reds, then all greens, then all blues; the third table (index
                // 2n+i) fills TRGB's first member, the blue-green-red order ConvertRow also
                // writes.
                ColorMap[i] = TRGB{c(2 * n + i), c(n + i), c(i)};
            }
        }
    }
    const auto tf = m.ReadIntegers(tagTransferFunction);
    TransferFunction.assign(tf.begin(), tf.end());

    // One-sample bilevel pages that claim RGB: fax software means white-is-zero, other writers
    // black-is-zero.
    if (SamplesPerPixel == 1 && BitsPerSample == 1 && Photometric == tpRGB) {
        // Compression codes 1 to 4 (none, Huffman, G3, G4) count as fax; a bilevel page with
        // PackBits or LZW gets black-is-zero.
        if (CompressionTag >= 1 && CompressionTag <= 4) {
            Photometric = tpWhiteIsZero;
        } else {
            Photometric = tpBlackIsZero;
        }
    }
    // The page is described as the one tile; DecodeTIFF keeps the full size in StoredWidth and
    // StoredHeight for DecodeBlocks.
    if (TileToLoad >= 0 && TileWidth > 0 && TileLength > 0) {
        Width = TileWidth;
        Height = TileLength;
    }
}

TPXTIFFPageInfo TTIFFReaderContext::Describe() const
{
    TPXTIFFPageInfo p;
    p.Width = Width;
    p.Height = Height;
    p.Compression = Compression;
    p.Photometric = Photometric;
    p.BitsPerSample = BitsPerSample;
    p.SamplesPerPixel = SamplesPerPixel;
    // Untiled pages report a tile size of 0 instead of -1.
    p.TileWidth = TileWidth > 0 ? TileWidth : 0;
    p.TileHeight = TileLength > 0 ? TileLength : 0;
    p.PlanarConfig = PlanarConfig;
    return p;
}

// Stored size is set equal to the page size here; DecodeTIFF overwrites it with the full image
// when a single tile is loaded.
void TTIFFReaderContext::FillParams()
{
    TIOParams& p = params_;
    p.TiffCompression = Compression;
    p.TiffPhotometric = Photometric;
    p.TiffPlanarConfig = PlanarConfig;
    p.TiffFillOrder = FillOrder;
    p.TiffOrientation = Orientation;
    p.TiffLittleEndian = LittleEndian;
    p.TiffBigTIFF = BigTIFF;
    p.BitsPerSample = BitsPerSample;
    p.SamplesPerPixel = SamplesPerPixel;
    p.Width = Width;
    p.Height = Height;
    p.StoredWidth = Width;
    p.StoredHeight = Height;
    // Counts tiles when the page has tile offsets, else strips; planar pages count every plane's
    // blocks.
    const int64_t strips = !TileOffsets.empty() ? int64_t(TileOffsets.size()) : int64_t(StripOffsets.size());
    p.TiffStripCount = Clamp32(strips);
    // The palette is set or cleared so a map from an earlier load does not stay in params.
    if (!ColorMap.empty())
        p.SetColorMap(int32_t(ColorMap.size()), ColorMap.data());
    else
        p.FreeColorMap();
}

// Without NativePixelFormat nearly everything becomes px24RGB, but bilevel pages stay px1g and
// float grey pages px32f, which DecodeTIFF converts later. The checks run in order, so a 1-bit
// palette page reaches the palette case.
TPXPixelFormat TTIFFReaderContext::TargetFormat() const
{
    const bool native = params_.NativePixelFormat;
    const int32_t spp = SamplesPerPixel, bits = BitsPerSample;
    const bool grey = Photometric == tpWhiteIsZero || Photometric == tpBlackIsZero;
    const bool isFloat = SampleFormat == 3 && (bits == 16 || bits == 32 || bits == 64);
    if (bits == 1 && spp == 1 && Photometric != tpPalette)
        return px1g;
    if (Photometric == tpPalette && bits <= 8 && spp <= 2)
        return native ? px8p : px24RGB;
    if (grey && isFloat)
        return px32f;
    if (grey && bits <= 8)
        return native ? px8g : px24RGB;
    // Grey of 9 to 16 or of 32 bits; Normalise reduces 32-bit integers to 16 bits, so px16g holds
    // them.
    if (grey && (bits <= 16 || bits == 32))
        return native ? px16g : px24RGB;
    if (Photometric == tpCMYK && ((bits == 8 && spp >= 4) || (bits == 16 && spp >= 4)))
        return native ? pxCMYK : px24RGB;
    // Only RGB with exactly three samples keeps 16-bit or float depth; four-sample RGB falls to
    // px24RGB.
    if (Photometric == tpRGB && spp == 3 && (bits == 16 || isFloat))
        return native ? pxRGB48 : px24RGB;
    return px24RGB;
}

// Whether the pipeline below has a conversion for the page's layout.
bool TTIFFReaderContext::Convertible() const
{
    // Only layouts that Normalise and ConvertRow handle pass; Decode leaves the others as an empty
    // image of the page's size.
    const int32_t spp = SamplesPerPixel, bits = BitsPerSample;
    const bool isFloat = SampleFormat == 3;
    if (spp < 1 || bits < 1)
        return false;
    // Integer samples of 17 to 31 or more than 32 bits, and float samples other than 16, 32 or 64
    // bits, have no Normalise path.
    if (isFloat ? (bits != 16 && bits != 32 && bits != 64) : (bits > 16 && bits != 32))
        return false;
    switch (Photometric) {
    case tpWhiteIsZero:
    case tpBlackIsZero:
        return true;
    case tpPalette:
        return bits <= 8 && !ColorMap.empty() && !isFloat;
    case tpRGB:
        // A single 16-bit RGB sample is read by ConvertRow as a packed 5-5-5 pixel.
        return spp >= 3 || (spp == 1 && bits == 16 && !isFloat);
    case tpCMYK:
        return spp >= 4 && !isFloat;
    case tpCIELab:
        return spp >= 3 && bits == 8;
    case tpYCbCr:
        return spp == 3 && bits == 8 && (Compression == tcJPEG || YCbCrSubV >= 1);
    default:
        return false;
    }
}

// Rounded up to a whole byte: 100 pixels of 3 one-bit samples take (300 + 7) / 8 = 38 bytes.
int64_t TTIFFReaderContext::RowBytes(int32_t width, int32_t samples) const
{
    return (int64_t(width) * samples * BitsPerSample + 7) / 8;
}

bool TTIFFReaderContext::Progress(int64_t done, int64_t total)
{
    // done × 100 / total, or 100 when total is 0; callers stop decoding when it returns false.
    return PXProgressStep(progress_, int(total > 0 ? done * 100 / total : 100), lastPercent_);
}

// Reads a block's bytes from Base + offset into data.
bool TTIFFReaderContext::ReadBlockBytes(const Block& b, int64_t minimum, std::vector<uint8_t>& data)
{
    const int64_t size = stream_.Size();
    const auto at = CheckedAdd(Base, b.offset);
    // A negative offset, an overflowing Base + offset or a start at or past the stream's end gives
    // nothing to read.
    if (b.offset < 0 || !at || *at >= size)
        return false;
    // A count of 0 means the rest of the stream; minimum raises the length for uncompressed blocks
    // whose count is too small, and the stream's end caps both: count 100, minimum 300 and 250
    // bytes left read 250.
    int64_t length = b.count > 0 ? b.count : size - *at;
    length = std::max(length, minimum);
    length = std::min(length, size - *at);
    data.resize(size_t(length));
    const int64_t got = stream_.ReadAt(data.data(), length, *at);
    // A short read shrinks the buffer to what arrived, so later stages see the true length.
    data.resize(size_t(std::max<int64_t>(got, 0)));
    return !data.empty();
}

#ifdef RASTRUM_HAVE_LIBDEFLATE
namespace {
// One zlib stream into out; false unless it decoded cleanly (its check value included) and fit.
bool InflateWhole(const std::vector<uint8_t>& in, std::vector<uint8_t>& out, size_t& produced)
{
    // Deleter that hands the decompressor back to libdeflate.
    struct Free {
        void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
    };
    // One decompressor per thread, allocated on first use and reused for later blocks; if
    // allocation fails, every call returns false and the zlib path runs.
    thread_local std::unique_ptr<libdeflate_decompressor, Free> decompressor(libdeflate_alloc_decompressor());
    if (!decompressor)
        return false;
    size_t used = 0, written = 0;
    // Decodes straight into out, whose size is the limit; produced is left untouched on failure,
    // so the zlib path starts from 0.
    if (libdeflate_zlib_decompress_ex(decompressor.get(), in.data(), in.size(), out.data(), out.size(), &used,
                                      &written) != LIBDEFLATE_SUCCESS)
        return false;
    produced = written;
    return true;
}
}  // namespace
#endif

// Fills out with up to b.rows rows of rowBytes and returns the whole rows produced; any shortfall
// sets damaged, but the rows before it stay usable.
int32_t TTIFFReaderContext::Decompress(const Block& b, int64_t rowBytes, std::vector<uint8_t>& out, bool& damaged)
{
    const auto total = CheckedMul(rowBytes, b.rows);
    // An overflowing size, a non-positive row width or a block above 2^40 bytes is refused before
    // anything is read.
    if (!total || rowBytes <= 0 || *total > (int64_t(1) << 40)) {
        damaged = true;
        return 0;
    }
    std::vector<uint8_t> in;
    // Uncompressed blocks are read at their computed length whatever their byte count says.
    if (!ReadBlockBytes(b, Compression == tcNone ? *total : 0, in)) {
        damaged = true;
        return 0;
    }
    size_t produced = 0;
    // A block cannot decode to more than its data can expand to, so no more than that is
    // allocated: a forged tile or strip size then fails as a short block instead of asking for
    // terabytes. The ratios are each coding's largest: PackBits 2 bytes to 128, a 9-bit LZW code
    // to a 4096-byte string, Deflate about 1032 to 1, and CCITT at least one bit per row.
    int64_t want = *total;
    // A 1000-byte LZW block can give at most 4096000 bytes; if rows × rowBytes asks for 10^9, want
    // drops to 4096000 rounded up to whole rows.
    const int64_t inBytes = int64_t(in.size());
    std::optional<int64_t> bound;
    switch (Compression) {
    case tcNone: bound = inBytes; break;
    case tcPackBits: bound = CheckedMul(inBytes, 64); break;
    case tcLZW: bound = CheckedMul(inBytes, 4096); break;
    case tcDeflate:
    case tcAdobeDeflate:
        if (const auto d = CheckedMul(inBytes, 1032))
            bound = *d + 1024;
        break;
    case tcHuffman:
    case tcG3:
    case tcG3_2D:
    // Each CCITT row takes at least one bit, so the data holds at most 8 × bytes + 1 rows.
    case tcG4: bound = CheckedMul(inBytes * 8 + 1, rowBytes); break;
    default: break;
    }
    // want only shrinks, and it is rounded up to a whole row so the row count below stays exact.
    if (bound && *bound < want)
        want = (*bound + rowBytes - 1) / rowBytes * rowBytes;
    // A failed allocation of a large but plausible block is reported as damage instead of passing
    // the exception on.
    try {
        out.resize(size_t(want));
    } catch (const std::bad_alloc&) {
        damaged = true;
        return 0;
    }
    switch (Compression) {
    case tcNone:
        // Copies as much as both buffers hold; bit order is reversed only for samples of at most 8
        // bits.
        produced = std::min(in.size(), out.size());
        std::memcpy(out.data(), in.data(), produced);
        if (FillOrder == 2 && BitsPerSample <= 8)
            ReverseBitsInPlace(out.data(), produced);
        break;
    case tcHuffman:
    case tcG3:
    case tcG3_2D:
    case tcG4: {
        const TPXCCITTMode mode = Compression == tcHuffman ? ccittModifiedHuffman
                                  : Compression == tcG4    ? ccittT6
                                                           : ccittT4;
        // The decoder gets the block's width, coding and fill order and writes packed rows of
        // rowBytes.
        TPXCCITTDecoder dec(b.width, mode, Compression == tcG3_2D, FillOrder == 2);
        dec.Begin(in.data(), in.size());
        // Rows beyond what out can hold after the bound above are not decoded, and the block
        // counts as damaged.
        const int32_t rowsHeld = int32_t(std::min<int64_t>(b.rows, int64_t(out.size()) / rowBytes));
        if (rowsHeld < b.rows)
            damaged = true;
        for (int32_t r = 0; r < rowsHeld; ++r) {
            const bool ok = dec.DecodeRow(out.data() + size_t(r) * size_t(rowBytes));
            // The rows before the failing row are returned, so the strip is kept up to the damage.
            if (!ok) {
                damaged = true;
                return r;
            }
            produced += size_t(rowBytes);
        }
        break;
    }
    case tcLZW: {
        // A first byte of 0 and an odd second byte select the older variant; anything else goes to
        // the TIFF decoder.
        if (in.size() >= 2 && in[0] == 0 && (in[1] & 1)) {
            // Old-style LZW, codes least significant bit first: the GIF form with 8-bit roots.
            const TPXLzwResult r = GIFLZWDecodeBuffer(in.data(), in.size(), 8, out.data(), out.size());
            produced = size_t(std::max<int64_t>(r.Written, 0));
            if (r.Status == lzwCorrupt || r.Status == lzwBadCodeSize)
                damaged = true;
            break;
        }
        // A truncated stream only yields fewer rows; corrupt codes also set damaged.
        const TPXTiffLzwResult r = TIFFLZWDecodeBuffer(in.data(), in.size(), out.data(), out.size());
        produced = r.Written;
        if (r.Status == tlzwCorrupt)
            damaged = true;
        break;
    }
    case tcPackBits:
        // Output is limited to out's size; data that runs short shows up as fewer rows below.
        produced = PXPackBitsDecode(in.data(), in.size(), out.data(), out.size());
        if (FillOrder == 2 && BitsPerSample <= 8)
            ReverseBitsInPlace(out.data(), produced);
        break;
    case tcDeflate:
    case tcAdobeDeflate: {
#ifdef RASTRUM_HAVE_LIBDEFLATE
        // The whole block in one call. Anything short of a clean stream (damage, a wrong check
        // value, more data than the block holds) goes through zlib below, which keeps the rows
        // before the damage exactly as it always has.
        if (InflateWhole(in, out, produced))
            break;
#endif
        // zlib path, used without libdeflate and whenever the one-call decode failed; it starts
        // again from the first byte of out.
        z_stream z{};
        if (inflateInit(&z) != Z_OK) {
            damaged = true;
            return 0;
        }
        size_t inPos = 0;
        int rc = Z_OK;
        // zlib counts in 32-bit units: large blocks go in slices.
        while (rc == Z_OK && produced < out.size()) {
            // Each pass feeds at most 2^30 bytes of input and output, within zlib's 32-bit
            // counters.
            const size_t inChunk = std::min<size_t>(in.size() - inPos, 1u << 30);
            const size_t outChunk = std::min<size_t>(out.size() - produced, 1u << 30);
            z.next_in = in.data() + inPos;
            z.avail_in = uInt(inChunk);
            z.next_out = out.data() + produced;
            z.avail_out = uInt(outChunk);
            rc = inflate(&z, Z_NO_FLUSH);
            // Positions advance by what inflate consumed and wrote, so the next slice resumes
            // where it stopped.
            inPos += inChunk - z.avail_in;
            produced += outChunk - z.avail_out;
            // Z_BUF_ERROR with all input used means a truncated stream and ends the loop; with
            // input left the slice was only full, so the loop goes on.
            if (rc == Z_BUF_ERROR && inPos >= in.size())
                break;
            if (rc == Z_BUF_ERROR)
                rc = Z_OK;
        }
        // A clean end or a truncated stream is not marked here; truncation still shows as too few
        // rows below.
        if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR)
            damaged = true;
        inflateEnd(&z);
        break;
    }
    default:
        damaged = true;
        return 0;
    }
    // Only whole rows count: 1000 bytes of 300-byte rows give 3 rows.
    const int32_t rows = int32_t(std::min<int64_t>(int64_t(produced) / rowBytes, b.rows));
    if (rows < b.rows)
        damaged = true;
    return rows;
}

namespace {
// Horizontal differencing undone for pixels of S byte samples: the running sums stay in registers
// (a byte loop through memory waits on its own stores).
template <int S> void AccumulateBytes(uint8_t* row, int64_t pixels)
{
    // Previous pixel's value of each channel; with S = 3, bytes 10,20,30,1,2,3 become
    // 10,20,30,11,22,33.
    uint8_t acc[S];
#pragma GCC unroll 4
    for (int k = 0; k < S; ++k)
        acc[k] = row[k];
    // Starts at pixel 1 because the first pixel is stored as it is.
    for (int64_t x = 1; x < pixels; ++x) {
        uint8_t* p = row + x * S;
#pragma GCC unroll 4
        for (int k = 0; k < S; ++k) {
            acc[k] = uint8_t(acc[k] + p[k]);
            p[k] = acc[k];
        }
    }
}
}  // namespace

// Runs only for LZW and Deflate; besides undoing the predictor it brings 16, 32 and 64-bit samples
// of big-endian files into machine order, which Normalise relies on for these compressions.
void TTIFFReaderContext::UndoPredictor(uint8_t* row, int32_t width, int32_t samples)
{
    if (Compression != tcLZW && Compression != tcDeflate && Compression != tcAdobeDeflate)
        return;
    const int64_t count = int64_t(width) * samples;
    const int32_t bits = BitsPerSample;
    const bool swap = !LittleEndian;  // the machine is little-endian
    if (Predictor == 3 && SampleFormat == 3 && (bits == 16 || bits == 32 || bits == 64)) {
        // Floating point: differences of bytes, the bytes grouped by significance (most
        // significant plane first), then the values put together in the machine's order.
        const int32_t bpv = bits / 8;
        const int64_t n = count * bpv;
        // Byte differences with a stride of samples, over every byte of the row.
        for (int64_t i = samples; i < n; ++i)
            row[i] = uint8_t(row[i] + row[i - samples]);
        // rowOut_ is borrowed as scratch; ConvertRow reuses it only after this row is rebuilt.
        std::vector<uint8_t>& tmp = rowOut_;
        tmp.assign(row, row + n);
        // With 32-bit values and count 2 the row holds both values' high bytes, then both next
        // bytes, and so on; byte k of value v (low byte first) comes from plane bpv-1-k.
        for (int64_t v = 0; v < count; ++v)
            for (int32_t k = 0; k < bpv; ++k)
                row[v * bpv + k] = tmp[size_t((bpv - 1 - k) * count + v)];
        return;
    }
    // Samples of 16 bits and more are put in the machine's order first.
    if (swap && (bits == 16 || bits == 32 || bits == 64)) {
        const int32_t bpv = bits / 8;
        for (int64_t v = 0; v < count; ++v)
            std::reverse(row + v * bpv, row + v * bpv + bpv);
    }
    // Predictor 1 and unknown values leave the row as the byte swap left it.
    if (Predictor != 2)
        return;
    // 8-bit pixels of one to four samples use the register-held sums; wider pixels use the plain
    // loop with a stride of samples.
    if (bits == 8) {
        switch (samples) {
        case 1: AccumulateBytes<1>(row, count); break;
        // count is in samples, so it is divided into pixels for the templates.
        case 2: AccumulateBytes<2>(row, count / 2); break;
        case 3: AccumulateBytes<3>(row, count / 3); break;
        case 4: AccumulateBytes<4>(row, count / 4); break;
        default:
            for (int64_t i = samples; i < count; ++i)
                row[i] = uint8_t(row[i] + row[i - samples]);
        }
    } else if (bits == 16) {
        // Sums wrap modulo 2^16 as the differencing did; memcpy avoids unaligned access.
        for (int64_t i = samples; i < count; ++i) {
            uint16_t a, b;
            std::memcpy(&a, row + 2 * i, 2);
            std::memcpy(&b, row + 2 * (i - samples), 2);
            a = uint16_t(a + b);
            std::memcpy(row + 2 * i, &a, 2);
        }
    } else if (bits == 32) {
        for (int64_t i = samples; i < count; ++i) {
            uint32_t a, b;
            std::memcpy(&a, row + 4 * i, 4);
            std::memcpy(&b, row + 4 * (i - samples), 4);
            a += b;
            std::memcpy(row + 4 * i, &a, 4);
        }
    } else if (bits == 64) {
        for (int64_t i = samples; i < count; ++i) {
            uint64_t a, b;
            std::memcpy(&a, row + 8 * i, 8);
            std::memcpy(&b, row + 8 * (i - samples), 8);
            a += b;
            std::memcpy(row + 8 * i, &a, 8);
        }
    }
}

// Produces a row ConvertRow reads: the input itself for bilevel and 8-bit rows, or 8-bit, 16-bit
// or float values in norm_; kind_ says which. The pointer stays valid only until the next call.
const void* TTIFFReaderContext::Normalise(const uint8_t* row, int32_t width, int32_t samples)
{
    const int32_t bits = BitsPerSample;
    const int64_t count = int64_t(width) * samples;
    const bool predicted = Compression == tcLZW || Compression == tcDeflate || Compression == tcAdobeDeflate;
    // Wider samples of compressions without a predictor stage are still in the file's order.
    const bool swap = !LittleEndian && !predicted;
    auto word16 = [&](const uint8_t* p) {
        return swap ? uint16_t((p[0] << 8) | p[1]) : uint16_t(p[0] | (p[1] << 8));
    };
    auto word32 = [&](const uint8_t* p) {
        uint32_t v;
        std::memcpy(&v, p, 4);
        // When swapping, the file's big-endian bytes are read by ReadBE32; otherwise the bytes are
        // taken in machine order.
        return swap ? ReadBE32(p) : v;
    };
    // Float samples of every width become 32-bit floats: halves are widened, doubles narrowed.
    if (SampleFormat == 3) {
        kind_ = skF32;
        norm_.resize(size_t(count) * 4);
        float* d = reinterpret_cast<float*>(norm_.data());
        for (int64_t i = 0; i < count; ++i) {
            if (bits == 32) {
                const uint32_t u = word32(row + 4 * i);
                std::memcpy(d + i, &u, 4);
            } else if (bits == 16) {
                d[i] = HalfToFloat(word16(row + 2 * i));
            } else {
                uint64_t u;
                std::memcpy(&u, row + 8 * i, 8);
                // In a big-endian double the high word comes first.
                if (swap)
                    u = (uint64_t(ReadBE32(row + 8 * i)) << 32) | ReadBE32(row + 8 * i + 4);
                double v;
                std::memcpy(&v, &u, 8);
                d[i] = float(v);
            }
        }
        return d;
    }
    // Bilevel rows stay packed one bit per pixel for ConvertRow's byte copy.
    if (bits == 1 && samples == 1 && Photometric != tpPalette) {
        kind_ = skBits1;
        return row;
    }
    if (bits == 8) {
        kind_ = skU8;
        return row;
    }
    if (bits < 8) {
        // One byte per sample, scaled to the 8-bit range (palette indices stay as they are).
        kind_ = skU8;
        norm_.resize(size_t(count));
        const uint32_t max = (1u << bits) - 1;
        const bool scale = Photometric != tpPalette;
        int64_t bit = 0;
        for (int64_t i = 0; i < count; ++i, bit += bits) {
            uint32_t v = 0;
            // Samples are read most significant bit first across byte boundaries, so a 4-bit row
            // holds two samples per byte, high nibble first.
            for (int32_t k = 0; k < bits; ++k) {
                const int64_t at = bit + k;
                v = (v << 1) | ((row[at >> 3] >> (7 - (at & 7))) & 1);
            }
            // A 4-bit value 9 with max 15 becomes (9 × 255 + 7) / 15 = 153; a palette index 9
            // stays 9.
            norm_[size_t(i)] = uint8_t(scale ? (v * 255 + max / 2) / max : v);
        }
        return norm_.data();
    }
    // Wider integer samples become 16-bit words.
    kind_ = skU16;
    norm_.resize(size_t(count) * 2);
    uint16_t* d = reinterpret_cast<uint16_t*>(norm_.data());
    if (bits == 16) {
        for (int64_t i = 0; i < count; ++i) {
            uint16_t v = word16(row + 2 * i);
            // Signed samples are offset by half the range, so -32768 maps to 0 and 0 to 32768.
            if (SampleFormat == 2)
                v = uint16_t(v + 32768);
            d[i] = v;
        }
    } else if (bits == 32) {
        for (int64_t i = 0; i < count; ++i) {
            uint32_t v = word32(row + 4 * i);
            if (SampleFormat == 2)
                v += 0x80000000u;
            // 32-bit integers keep their top 16 bits.
            d[i] = uint16_t(v >> 16);
        }
    } else {
        // 9 to 15 bits: the value in the high bits of the word.
        int64_t bit = 0;
        for (int64_t i = 0; i < count; ++i, bit += bits) {
            uint32_t v = 0;
            for (int32_t k = 0; k < bits; ++k) {
                const int64_t at = bit + k;
                v = (v << 1) | ((row[at >> 3] >> (7 - (at & 7))) & 1);
            }
            // A 12-bit value 100 is stored as 1600, shifted left by 4.
            d[i] = uint16_t(v << (16 - bits));
        }
    }
    return d;
}

// Writes count pixels of a normalised row into bitmap row y from column x0, and their alpha into
// the mask at the same place when Mask is active; rows outside the bitmap are skipped.
void TTIFFReaderContext::ConvertRow(const void* samples, int32_t x0, int32_t count, int32_t y)
{
    if (count <= 0 || y < 0 || y >= bitmap_.Height())
        return;
    const int32_t spp = SamplesPerPixel;
    uint8_t* out = bitmap_.Scanline(y);
    // The alpha pointer is already offset to x0; null when no mask is being filled.
    uint8_t* alpha = Mask && !Mask->Empty() && y < Mask->Height ? Mask->Row(y) + x0 : nullptr;
    const bool wiz = Photometric == tpWhiteIsZero;
    // ExtraSamples type 1 marks premultiplied colour.
    const bool associated = ExtraCount > 0 && ExtraTypes[0] == 1;

    // Bilevel rows are copied as packed bytes, inverted for white-is-zero, so a set bit in the
    // bitmap is white either way.
    if (kind_ == skBits1) {
        const uint8_t* s = static_cast<const uint8_t*>(samples);
        uint8_t* d = out + x0 / 8;
        const int32_t bytes = (count + 7) / 8;
        if (wiz) {
            int32_t i = 0;
            // Eight bytes at a time through a 64-bit word, then the remainder byte by byte.
            for (; i + 8 <= bytes; i += 8) {
                uint64_t v;
                std::memcpy(&v, s + i, 8);
                v = ~v;
                std::memcpy(d + i, &v, 8);
            }
            for (; i < bytes; ++i)
                d[i] = uint8_t(~s[i]);
        } else {
            std::memcpy(d, s, size_t(bytes));
        }
        // Bits past the last pixel are cleared: for count 10 the second byte keeps only its top 2
        // bits (mask 0xC0).
        if (count % 8)
            d[bytes - 1] &= uint8_t(0xFF << (8 - count % 8));
        return;
    }
    switch (Photometric) {
    case tpWhiteIsZero:
    case tpBlackIsZero:
        if (kind_ == skU8) {
            const uint8_t* s = static_cast<const uint8_t*>(samples);
            // s[x * spp] picks each pixel's first sample; a second sample becomes alpha below.
            if (target_ == px8g) {
                uint8_t* d = out + x0;
                for (int32_t x = 0; x < count; ++x)
                    d[x] = wiz ? uint8_t(255 - s[x * spp]) : s[x * spp];
            } else {
                uint8_t* d = out + size_t(x0) * 3;
                for (int32_t x = 0; x < count; ++x) {
                    uint8_t v = s[x * spp];
                    if (wiz)
                        v = uint8_t(255 - v);
                    d[3 * x] = d[3 * x + 1] = d[3 * x + 2] = v;
                }
            }
            if (alpha && spp >= 2)
                for (int32_t x = 0; x < count; ++x)
                    alpha[x] = s[x * spp + 1];
        } else if (kind_ == skU16) {
            const uint16_t* s = static_cast<const uint16_t*>(samples);
            if (target_ == px16g) {
                uint16_t* d = reinterpret_cast<uint16_t*>(out) + x0;
                for (int32_t x = 0; x < count; ++x)
                    d[x] = wiz ? uint16_t(65535 - s[x * spp]) : s[x * spp];
            } else {
                // A camera's 12-bit data written in 16-bit words by one known program.
                const int shift = Software.rfind("Look@Molli v1.1", 0) == 0 ? 4 : 8;
                uint8_t* d = out + size_t(x0) * 3;
                for (int32_t x = 0; x < count; ++x) {
                    uint32_t v = s[x * spp];
                    if (wiz)
                        v = 65535 - v;
                    const uint8_t g = uint8_t(std::min<uint32_t>(v >> shift, 255));
                    d[3 * x] = d[3 * x + 1] = d[3 * x + 2] = g;
                }
            }
            if (alpha && spp >= 2)
                for (int32_t x = 0; x < count; ++x)
                    alpha[x] = uint8_t(s[x * spp + 1] >> 8);
        } else if (kind_ == skF32) {
            const float* s = static_cast<const float*>(samples);
            float* d = reinterpret_cast<float*>(out) + x0;
            for (int32_t x = 0; x < count; ++x) {
                float v = s[x * spp];
                // NaN becomes 0 and infinities 1 or 0, so the stored values are finite.
                if (std::isnan(v))
                    v = 0;
                else if (std::isinf(v))
                    v = v > 0 ? 1.0f : 0.0f;
                d[x] = wiz ? 1.0f - v : v;
            }
        }
        break;
    case tpPalette: {
        const uint8_t* s = static_cast<const uint8_t*>(samples);
        const int32_t n = int32_t(ColorMap.size());
        if (target_ == px8p) {
            uint8_t* d = out + x0;
            for (int32_t x = 0; x < count; ++x)
                d[x] = s[x * spp];
        } else {
            TRGB* d = reinterpret_cast<TRGB*>(out) + x0;
            for (int32_t x = 0; x < count; ++x) {
                const int32_t i = s[x * spp];
                // Indices beyond the palette become black.
                d[x] = i < n ? ColorMap[size_t(i)] : TRGB{0, 0, 0};
            }
        }
        if (alpha && spp >= 2) {
            // A declared extra sample is alpha as it stands; without one the second sample
            // counts as transparency, as older writers stored it.
            const bool declared = ExtraCount > 0 && (ExtraTypes[0] == 1 || ExtraTypes[0] == 2);
            for (int32_t x = 0; x < count; ++x)
                alpha[x] = declared ? s[x * spp + 1] : uint8_t(255 - s[x * spp + 1]);
        }
        break;
    }
    case tpRGB:
        // One 16-bit sample is split into three 5-bit fields, each times 8: bits 0-4 fill the
        // first byte, bits 10-14 the third, so 0x7FFF gives 248, 248, 248.
        if (spp == 1 && kind_ == skU16) {
            const uint16_t* s = static_cast<const uint16_t*>(samples);
            TRGB* d = reinterpret_cast<TRGB*>(out) + x0;
            for (int32_t x = 0; x < count; ++x) {
                const uint16_t v = s[x];
                d[x] = TRGB{uint8_t((v & 31) * 8), uint8_t(((v >> 5) & 31) * 8), uint8_t(((v >> 10) & 31) * 8)};
            }
        } else if (kind_ == skU8) {
            const uint8_t* s = static_cast<const uint8_t*>(samples);
            uint8_t* d = out + size_t(x0) * 3;
            // Three-sample rows go through the converter, which may apply the ICC profile; other
            // layouts are reordered by hand.
            if (spp == 3 && converter_) {
                converter_->Convert(s, d, count);
            } else {
                for (int32_t x = 0; x < count; ++x) {
                    const uint8_t* p = s + x * spp;
                    if (alpha && spp >= 4 && associated) {
                        // Premultiplied colours are divided by their alpha again.
                        const uint32_t a = std::max<uint32_t>(p[3], 1);
                        // 64 with alpha 128 gives 64 × 255 / 128 = 127; alpha 0 is taken as 1 to
                        // avoid dividing by zero, and results are capped at 255.
                        d[3 * x] = uint8_t(std::min<uint32_t>(p[2] * 255u / a, 255));
                        d[3 * x + 1] = uint8_t(std::min<uint32_t>(p[1] * 255u / a, 255));
                        d[3 * x + 2] = uint8_t(std::min<uint32_t>(p[0] * 255u / a, 255));
                    } else {
                        d[3 * x] = p[2];
                        d[3 * x + 1] = p[1];
                        d[3 * x + 2] = p[0];
                    }
                }
            }
            if (alpha && spp >= 4)
                for (int32_t x = 0; x < count; ++x)
                    alpha[x] = s[x * spp + 3];
        } else if (kind_ == skU16) {
            const uint16_t* s = static_cast<const uint16_t*>(samples);
            if (target_ == pxRGB48) {
                uint8_t* d = out + size_t(x0) * 6;
                for (int32_t x = 0; x < count; ++x)
                    for (int c = 0; c < 3; ++c) {
                        const uint16_t v = s[x * spp + c];
                        d[6 * x + 2 * c] = uint8_t(v);
                        d[6 * x + 2 * c + 1] = uint8_t(v >> 8);
                    }
            } else {
                uint8_t* d = out + size_t(x0) * 3;
                for (int32_t x = 0; x < count; ++x) {
                    const uint16_t* p = s + x * spp;
                    // Colour and alpha are both 16-bit here, so colour × 255 / alpha is already an
                    // 8-bit value.
                    if (alpha && spp >= 4 && associated) {
                        const uint32_t a = std::max<uint32_t>(p[3], 1);
                        d[3 * x] = uint8_t(std::min<uint32_t>(p[2] * 255u / a, 255));
                        d[3 * x + 1] = uint8_t(std::min<uint32_t>(p[1] * 255u / a, 255));
                        d[3 * x + 2] = uint8_t(std::min<uint32_t>(p[0] * 255u / a, 255));
                    } else {
                        // Otherwise each sample's high byte, in blue-green-red order.
                        d[3 * x] = uint8_t(p[2] >> 8);
                        d[3 * x + 1] = uint8_t(p[1] >> 8);
                        d[3 * x + 2] = uint8_t(p[0] >> 8);
                    }
                }
            }
            if (alpha && spp >= 4)
                for (int32_t x = 0; x < count; ++x)
                    alpha[x] = uint8_t(s[x * spp + 3] >> 8);
        } else if (kind_ == skF32) {
            // Linear light to display values; values above 1 are clamped before scaling.
            const float* s = static_cast<const float*>(samples);
            constexpr double kGamma = 0.4547069271758437;
            // Non-positive values give 0 (NaN too, since !(v > 0) holds for it); others are capped
            // at 1 and raised to kGamma.
            auto level = [](float v) {
                if (!(v > 0))
                    return 0.0;
                return std::pow(std::min(double(v), 1.0), kGamma);
            };
            if (target_ == pxRGB48) {
                uint8_t* d = out + size_t(x0) * 6;
                for (int32_t x = 0; x < count; ++x)
                    for (int c = 0; c < 3; ++c) {
                        // Stored low byte first.
                        const uint16_t v = uint16_t(level(s[x * spp + c]) * 65535.0);
                        d[6 * x + 2 * c] = uint8_t(v);
                        d[6 * x + 2 * c + 1] = uint8_t(v >> 8);
                    }
            } else {
                uint8_t* d = out + size_t(x0) * 3;
                for (int32_t x = 0; x < count; ++x)
                    for (int c = 0; c < 3; ++c)
                        d[3 * x + 2 - c] = uint8_t(std::clamp<int64_t>(PXRound(level(s[x * spp + c]) * 255.0), 0, 255));
            }
            if (alpha && spp >= 4)
                for (int32_t x = 0; x < count; ++x)
                    alpha[x] = uint8_t(std::clamp<int64_t>(PXRound(std::clamp(double(s[x * spp + 3]), 0.0, 1.0) * 255.0), 0, 255));
        }
        break;
    case tpCMYK: {
        // TIFF stores ink amounts; the library's CMYK pixels store 255 minus the ink.
        std::vector<uint8_t>& cmyk = rowOut_;
        // Ink is inverted per channel, so ink 0 becomes 255; 16-bit samples use their high byte.
        cmyk.resize(size_t(count) * 4);
        const uint8_t* s8 = static_cast<const uint8_t*>(samples);
        const uint16_t* s16 = static_cast<const uint16_t*>(samples);
        for (int32_t x = 0; x < count; ++x)
            for (int c = 0; c < 4; ++c)
                cmyk[size_t(4 * x + c)] =
                    uint8_t(255 - (kind_ == skU8 ? s8[x * spp + c] : uint8_t(s16[x * spp + c] >> 8)));
        // Native CMYK copies the inverted row; otherwise the converter, with the profile if any,
        // or the plain row conversion gives blue-green-red.
        if (target_ == pxCMYK)
            std::memcpy(out + size_t(x0) * 4, cmyk.data(), cmyk.size());
        else if (converter_)
            converter_->Convert(cmyk.data(), out + size_t(x0) * 3, count);
        else
            ConvertColorRow(pxclCMYK32, cmyk.data(), pxclBGR24, out + size_t(x0) * 3, count);
        // Only a fifth sample, and only with ExtraSamples present, becomes alpha.
        if (alpha && spp >= 5 && ExtraCount > 0)
            for (int32_t x = 0; x < count; ++x)
                alpha[x] = kind_ == skU8 ? s8[x * spp + 4] : uint8_t(s16[x * spp + 4] >> 8);
        break;
    }
    case tpCIELab:
    case tpYCbCr: {
        // Three samples of a colour space the row converter reads, gathered from pixels that
        // may carry more.
        const uint8_t* s = static_cast<const uint8_t*>(samples);
        std::vector<uint8_t>& three = rowOut_;
        three.resize(size_t(count) * 3);
        // Only the first three samples of each pixel are kept.
        for (int32_t x = 0; x < count; ++x)
            std::memcpy(&three[size_t(3 * x)], s + x * spp, 3);
        ConvertColorRow(Photometric == tpCIELab ? pxclCIELab24 : pxclYCbCr24, three.data(), pxclBGR24,
                        out + size_t(x0) * 3, count);
        break;
    }
    default:
        break;
    }
}

// Subsampled YCbCr: each data unit holds h x v luma samples, then Cb and Cr, and covers v rows.
void TTIFFReaderContext::ConvertYCbCrUnits(const uint8_t* units, int32_t x0, int32_t count, int32_t y0, int32_t rows)
{
    // With h = v = 2 each unit is 6 bytes: four luma values in two rows of two, then Cb and Cr;
    // row r uses luma r × 2 and r × 2 + 1, and both pixels share the unit's chroma.
    const int32_t h = YCbCrSubH, v = YCbCrSubV;
    // Units across the block, rounded up; pixels past count in the last unit are skipped.
    const int32_t unitsPerRow = (count + h - 1) / h;
    std::vector<uint8_t> ycc(size_t(count) * 3);
    // A unit row covers at most v bitmap rows, fewer at the bottom of a block or of the bitmap.
    for (int32_t r = 0; r < rows && r < v; ++r) {
        const int32_t y = y0 + r;
        if (y >= bitmap_.Height())
            break;
        for (int32_t u = 0; u < unitsPerRow; ++u) {
            const uint8_t* p = units + size_t(u) * size_t(h * v + 2);
            for (int32_t i = 0; i < h; ++i) {
                const int32_t x = u * h + i;
                if (x >= count)
                    break;
                ycc[size_t(3 * x)] = p[r * h + i];
                ycc[size_t(3 * x + 1)] = p[h * v];
                ycc[size_t(3 * x + 2)] = p[h * v + 1];
            }
        }
        ConvertColorRow(pxclYCbCr24, ycc.data(), pxclBGR24, bitmap_.Scanline(y) + size_t(x0) * 3, count);
    }
}

// Decodes the block's JPEG stream into a temporary bitmap, with JPEGTables as a separate tables
// stream, then copies its rows to the block's corner.
bool TTIFFReaderContext::DecodeJPEGBlock(const Block& b)
{
    std::vector<uint8_t> data;
    if (!ReadBlockBytes(b, 0, data))
        return false;
    TPXMemoryViewStream s(data.data(), int64_t(data.size()));
    std::unique_ptr<TPXMemoryViewStream> tables;
    if (!JPEGTables.empty())
        tables = std::make_unique<TPXMemoryViewStream>(JPEGTables.data(), int64_t(JPEGTables.size()));
    // The inner decode has a record and an abort flag of its own: the page's size, resolution
    // and count stay as the TIFF tags give them.
    TPXBitmap tmp;
    TIOParams tp;
    bool failed = false;
    TProgressRecord pr;
    pr.AbortFlag = &failed;
    std::unique_ptr<TPXGenericJPEG> engine;
    // RGB pages hold their components as they are: a stream the codec takes for YCbCr is not
    // converted, its components come back in file order (red first) and are put into
    // blue-green-red order here.
    const bool raw = Photometric == tpRGB;
    try {
        DecodeJPEG(s, tables.get(), tmp, false, engine, target_ != px24RGB, -1, false, false, true, false, raw, false,
                   pr, tp);
    } catch (const EPXException&) {
        failed = true;
    }
    if (tmp.IsEmpty())
        return false;
    // Only when the decoder reports colour space 2 and 24-bit output are red and blue swapped in
    // place; other results are taken as they come.
    if (raw && tp.JpegColorSpace == 2 && tmp.PixelFormat() == px24RGB)
        for (int32_t r = 0; r < tmp.Height(); ++r)
            SwapRedBlue24(tmp.Scanline(r), tmp.Scanline(r), tmp.Width());
    // Converted to the page's format so rows can be copied byte for byte.
    if (tmp.PixelFormat() != target_)
        tmp.SetPixelFormat(target_);
    const int32_t bpp = tmp.BitCount() / 8;
    // Columns past the right edge are cut: a 256-wide tile at x0 = 768 on a 1000-wide page copies
    // 232 pixels.
    const int32_t count = std::min(tmp.Width(), Width - b.x0);
    for (int32_t r = 0; r < tmp.Height() && r < b.rows && b.y0 + r < Height; ++r)
        std::memcpy(bitmap_.Scanline(b.y0 + r) + size_t(b.x0) * size_t(bpp), tmp.Scanline(r), size_t(count) * size_t(bpp));
    // Success needs a clean decode and every row of the block that lies on the page.
    return !failed && tmp.Height() >= std::min(b.rows, Height - b.y0);
}

// Old-style JPEG (compression 6): the JPEG stream is rebuilt from the interchange format and the
// strips, or from the table tags and the strips, or found by its start marker; then decoded as a
// whole. Strips after the first start a new entropy-coded segment, so restart markers go between
// them, with a restart interval of one strip's MCUs.
bool TTIFFReaderContext::DecodeOldJPEG()
{
    const int64_t size = stream_.Size();
    std::vector<uint8_t> data;
    // Appends length bytes from Base + offset, cut at the stream's end; false for an invalid
    // position or when nothing was read.
    auto append = [&](int64_t offset, int64_t length) {
        const auto at = CheckedAdd(Base, offset);
        if (!at || *at < 0 || *at >= size || length <= 0)
            return false;
        length = std::min(length, size - *at);
        const size_t old = data.size();
        data.resize(old + size_t(length));
        const int64_t got = stream_.ReadAt(data.data() + old, length, *at);
        data.resize(old + size_t(std::max<int64_t>(got, 0)));
        return got > 0;
    };
    // Appends a 16-bit value high byte first, the order of JPEG marker codes and lengths.
    auto put16 = [&](uint32_t v) {
        data.push_back(uint8_t(v >> 8));
        data.push_back(uint8_t(v));
    };
    // Three or more samples decode as three components with subsampling clamped to 1..4; otherwise
    // one component without subsampling.
    const bool colour = SamplesPerPixel >= 3;
    const int32_t components = colour ? 3 : 1;
    const int32_t h = colour ? std::clamp(YCbCrSubH, 1, 4) : 1, v = colour ? std::clamp(YCbCrSubV, 1, 4) : 1;
    // A page stored as tiles (one tile in practice) is read the same way from its tiles.
    const std::vector<int64_t>& offsets = StripOffsets.empty() ? TileOffsets : StripOffsets;
    const std::vector<int64_t>& counts = StripOffsets.empty() ? TileByteCounts : StripByteCounts;
    const size_t strips = offsets.size();
    // MCUs per strip, each 8h wide and 8v high: width 100, h = v = 2 and 16 rows per strip give 7
    // × 1 = 7.
    const int64_t mcus = (int64_t(Width) + 8 * h - 1) / (8 * h) * ((RowsPerStrip + 8 * v - 1) / (8 * v));
    // Restart markers only with several strips and a count that fits the 16-bit restart interval.
    const bool restarts = strips > 1 && mcus > 0 && mcus < 65536;
    auto appendStrips = [&]() {
        for (size_t i = 0; i < strips; ++i) {
            if (i > 0 && restarts) {
                // Markers cycle 0xD0 to 0xD7: strip 1 gets 0xD0, strip 8 gets 0xD7, strip 9 0xD0
                // again.
                data.push_back(0xFF);
                data.push_back(uint8_t(0xD0 + ((i - 1) & 7)));
            }
            const int64_t count = i < counts.size() ? counts[i] : 0;
            if (!append(offsets[i], count))
                break;
            // An end marker closing a strip is removed so the strips join into one scan; one end
            // marker is added after all strips.
            if (data.size() >= 2 && data[data.size() - 2] == 0xFF && data[data.size() - 1] == 0xD9)
                data.resize(data.size() - 2);
        }
        data.push_back(0xFF);
        data.push_back(0xD9);
    };
    const int64_t firstStrip = strips ? offsets[0] : 0;
    // The interchange format is used only when it ends before the first strip; one that reaches
    // into the strips goes to the search branch below.
    if (JPEGIFOffset > 0 && JPEGIFLength > 0 && !counts.empty() && JPEGIFOffset + JPEGIFLength <= firstStrip) {
        // Tables and frame header apart from the strips: they go in front of the strips, with a
        // restart interval before the scan header when the file has none.
        append(JPEGIFOffset, JPEGIFLength);
        if (data.size() >= 2 && data[data.size() - 2] == 0xFF && data[data.size() - 1] == 0xD9)
            data.resize(data.size() - 2);
        // Walks the marker segments after the 2-byte start marker by their big-endian lengths,
        // stopping at the scan header and noting any restart-interval segment.
        size_t pos = 2, sos = 0;
        bool hasDRI = false;
        while (pos + 4 <= data.size() && data[pos] == 0xFF) {
            if (data[pos + 1] == 0xDA) {
                sos = pos;
                break;
            }
            hasDRI = hasDRI || data[pos + 1] == 0xDD;
            pos += 2 + ((size_t(data[pos + 2]) << 8) | data[pos + 3]);
        }
        if (restarts && !hasDRI) {
            // Before the scan header, which may also open the first strip instead.
            const uint8_t dri[6] = {0xFF, 0xDD, 0, 4, uint8_t(mcus >> 8), uint8_t(mcus)};
            // With no scan header found, the interval goes at the end, just before the strips.
            data.insert(sos ? data.begin() + std::ptrdiff_t(sos) : data.end(), dri, dri + 6);
        }
        appendStrips();
    } else if (JPEGIFOffset <= 0 && JPEGQTables.size() >= size_t(components) &&
               JPEGDCTables.size() >= size_t(components) && JPEGACTables.size() >= size_t(components)) {
        // No interchange format: a stream is assembled from the table tags.
        data = {0xFF, 0xD8};
        for (int32_t c = 0; c < components; ++c) {
            put16(0xFFDB);
            put16(67);
            data.push_back(uint8_t(c));
            if (!append(JPEGQTables[size_t(c)], 64))
                return false;
        }
        for (int32_t c = 0; c < components; ++c)
            for (int cls = 0; cls < 2; ++cls) {
                const int64_t at = (cls ? JPEGACTables : JPEGDCTables)[size_t(c)];
                std::vector<uint8_t> counts(16);
                const auto pos = CheckedAdd(Base, at);
                // A Huffman table begins with 16 code counts; their sum is the number of values
                // after them, at most 256.
                if (!pos || stream_.ReadAt(counts.data(), 16, *pos) != 16)
                    return false;
                int64_t n = 0;
                for (uint8_t k : counts)
                    n += k;
                if (n > 256)
                    return false;
                put16(0xFFC4);
                // Length 2 + 1 + 16 + n; the high nibble is 0 for DC and 1 for AC, the low nibble
                // the component.
                put16(uint32_t(2 + 1 + 16 + n));
                data.push_back(uint8_t((cls << 4) | c));
                if (!append(at, 16 + n))
                    return false;
            }
        if (restarts) {
            put16(0xFFDD);
            put16(4);
            put16(uint32_t(mcus));
        }
        // Frame header with 8-bit precision, the page's height and width, then per component a
        // 1-based id, sampling factors (only the first component subsampled) and its quantization
        // table.
        put16(0xFFC0);
        put16(uint32_t(8 + 3 * components));
        data.push_back(8);
        put16(uint32_t(Height));
        put16(uint32_t(Width));
        data.push_back(uint8_t(components));
        for (int32_t c = 0; c < components; ++c) {
            data.push_back(uint8_t(c + 1));
            data.push_back(uint8_t(c == 0 ? (h << 4) | v : 0x11));
            data.push_back(uint8_t(c));
        }
        // Scan header: each component uses DC and AC tables of its own index; spectral selection 0
        // to 63, no successive approximation.
        put16(0xFFDA);
        put16(uint32_t(6 + 2 * components));
        data.push_back(uint8_t(components));
        for (int32_t c = 0; c < components; ++c) {
            data.push_back(uint8_t(c + 1));
            data.push_back(uint8_t((c << 4) | c));
        }
        data.push_back(0);
        data.push_back(63);
        data.push_back(0);
        appendStrips();
    } else {
        // Find the start marker at the interchange format or the first strip.
        const int64_t from = JPEGIFOffset > 0 ? JPEGIFOffset : firstStrip;
        if (!append(from, size))
            return false;
        size_t start = 0;
        while (start + 1 < data.size() && !(data[start] == 0xFF && data[start + 1] == 0xD8))
            ++start;
        if (start + 1 >= data.size())
            return false;
        data.erase(data.begin(), data.begin() + std::ptrdiff_t(start));
    }
    TPXMemoryViewStream s(data.data(), int64_t(data.size()));
    TIOParams tp;
    bool failed = false;
    // A copy of the page's progress record, so progress is reported while failure lands in a local
    // flag.
    TProgressRecord pr = progress_;
    pr.AbortFlag = &failed;
    std::unique_ptr<TPXGenericJPEG> engine;
    try {
        // Decodes straight into the page bitmap, so its size comes from the stream's frame header.
        DecodeJPEG(s, nullptr, bitmap_, false, engine, params_.NativePixelFormat, -1, false, false, true, false, false,
                   false, pr, tp);
    } catch (const EPXException&) {
        failed = true;
    }
    // Nothing decoded refuses the page; a partial decode keeps its rows and reports damage.
    if (bitmap_.IsEmpty())
        return Refuse("damaged TIFF file: its old-style JPEG data cannot be decoded");
    if (failed)
        progress_.Fail("damaged TIFF file: its old-style JPEG data ends early or is corrupt");
    return true;
}

bool TTIFFReaderContext::DecodeBlocks(bool tiled)
{
    // Planar pages keep each sample in its own blocks: perPlane blocks per plane, planes one after
    // another in the offset list.
    const bool planar = PlanarConfig == 2 && SamplesPerPixel > 1;
    const int32_t planes = planar ? SamplesPerPixel : 1;
    const int32_t blockSpp = planar ? 1 : SamplesPerPixel;
    // Planes are joined by whole bytes, so samples narrower than 8 bits and JPEG planes are
    // refused.
    if (planar && (BitsPerSample % 8 != 0 || Compression == tcJPEG))
        return Refuse("unsupported TIFF page: separate planes of " + std::to_string(BitsPerSample) + "-bit or JPEG samples");
    // A page with tile sizes but no tile offsets is read from its strip offsets laid out as tiles.
    const bool useTiles = tiled && !TileOffsets.empty();
    const std::vector<int64_t>& offsets = useTiles ? TileOffsets : StripOffsets;
    const std::vector<int64_t>& counts = useTiles ? TileByteCounts : StripByteCounts;
    // The full page: Width and Height are the tile's when one tile is wanted.
    const int32_t pageWidth = TileToLoad >= 0 && tiled ? int32_t(params_.StoredWidth) : Width;
    const int32_t blockW = tiled ? TileWidth : pageWidth;
    const int32_t blockH = tiled ? TileLength : int32_t(std::max<int64_t>(RowsPerStrip, 1));
    const int64_t across = tiled ? (int64_t(pageWidth) + blockW - 1) / blockW : 1;
    const int64_t fullHeight = TileToLoad >= 0 && tiled ? int64_t(params_.StoredHeight) : Height;
    const int64_t down = (fullHeight + blockH - 1) / blockH;
    // A 1000 × 600 page with 256 × 256 tiles has across 4, down 3, 12 tiles per plane; tile 5 has
    // its corner at (256, 256).
    const int64_t perPlane = across * down;
    // Subsampled YCbCr not in JPEG goes through data units instead of rows.
    const bool subsampled = Photometric == tpYCbCr && Compression != tcJPEG && (YCbCrSubH != 1 || YCbCrSubV != 1);
    if (subsampled && (planar || BitsPerSample != 8 || YCbCrSubH > 4 || YCbCrSubV > 4))
        return Refuse("unsupported TIFF page: YCbCr subsampling " + std::to_string(YCbCrSubH) + " x " +
                      std::to_string(YCbCrSubV) + " of this layout");
    const int32_t bytesPerSample = std::max(BitsPerSample / 8, 1);
    const bool ccitt = Compression == tcHuffman || Compression == tcG3 || Compression == tcG3_2D || Compression == tcG4;

    // Range of block indices; a single tile narrows it to that one, drawn at the bitmap's corner.
    int64_t first = 0, last = perPlane;
    if (TileToLoad >= 0 && tiled) {
        if (TileToLoad >= perPlane)
            return Refuse("TIFF page has " + std::to_string(perPlane) + " tiles; tile " + std::to_string(TileToLoad) +
                          " does not exist");
        first = TileToLoad;
        last = first + 1;
    }
    std::vector<std::vector<uint8_t>> bufs(static_cast<size_t>(planes));
    std::vector<uint8_t> joined;
    bool damaged = false;
    int64_t damagedAt = 0;
    // Stops after the first damaged block; damagedAt names it in the message.
    for (int64_t i = first; i < last && !damaged; ++i) {
        damagedAt = i;
        Block b;
        b.width = blockW;
        if (TileToLoad >= 0 && tiled) {
            b.x0 = 0;
            b.y0 = 0;
        } else {
            b.x0 = int32_t((i % across) * blockW);
            b.y0 = int32_t((i / across) * blockH);
        }
        // The last strip holds only the remaining rows; tiles keep their full height, and rows
        // below the page are skipped later.
        b.rows = tiled ? blockH : int32_t(std::min<int64_t>(blockH, Height - b.y0));
        // Pixels of the block on the page: the last tile in a row is cut at the right edge.
        const int32_t count = std::min(blockW, Width - b.x0);
        if (Compression == tcJPEG) {
            if (size_t(i) >= offsets.size()) {
                damaged = true;
                break;
            }
            b.offset = offsets[size_t(i)];
            b.count = size_t(i) < counts.size() ? counts[size_t(i)] : 0;
            if (!DecodeJPEGBlock(b))
                damaged = true;
        } else if (subsampled) {
            const int32_t h = YCbCrSubH, v = YCbCrSubV;
            // blockW 100 with h = v = 2 gives 50 units of 6 bytes, 300 bytes per unit row, and a
            // 16-row strip holds 8 unit rows.
            const int64_t unitRow = (int64_t(blockW) + h - 1) / h * (h * v + 2);
            const int32_t unitRows = (b.rows + v - 1) / v;
            if (size_t(i) >= offsets.size()) {
                damaged = true;
                break;
            }
            b.offset = offsets[size_t(i)];
            b.count = size_t(i) < counts.size() ? counts[size_t(i)] : 0;
            Block ub = b;
            ub.rows = unitRows;
            const int32_t got = Decompress(ub, unitRow, bufs[0], damaged);
            for (int32_t u = 0; u < got; ++u) {
                // Each unit row is copied, its predictor undone as one row of single bytes, and
                // spread over up to v bitmap rows.
                std::vector<uint8_t> row(bufs[0].begin() + std::ptrdiff_t(u * unitRow),
                                         bufs[0].begin() + std::ptrdiff_t((u + 1) * unitRow));
                UndoPredictor(row.data(), int32_t(unitRow), 1);
                ConvertYCbCrUnits(row.data(), b.x0, count, b.y0 + u * v, std::min(v, b.rows - u * v));
            }
        } else if (ccitt && !planar) {
            // Bilevel rows go straight from the decoder into the bitmap, one at a time: fax pages
            // are often one strip, and a buffer of the whole page would only be copied again.
            if (size_t(i) >= offsets.size()) {
                damaged = true;
                break;
            }
            b.offset = offsets[size_t(i)];
            b.count = size_t(i) < counts.size() ? counts[size_t(i)] : 0;
            std::vector<uint8_t> in;
            if (!ReadBlockBytes(b, 0, in)) {
                damaged = true;
                break;
            }
            const TPXCCITTMode mode = Compression == tcHuffman ? ccittModifiedHuffman
                                      : Compression == tcG4    ? ccittT6
                                                               : ccittT4;
            TPXCCITTDecoder dec(blockW, mode, Compression == tcG3_2D, FillOrder == 2);
            dec.Begin(in.data(), in.size());
            // One packed bilevel row, reused for every row of the block.
            std::vector<uint8_t> row(size_t(RowBytes(blockW, 1)));
            for (int32_t r = 0; r < b.rows && b.y0 + r < Height; ++r) {
                if (!dec.DecodeRow(row.data())) {
                    damaged = true;
                    break;
                }
                ConvertRow(Normalise(row.data(), blockW, 1), b.x0, count, b.y0 + r);
                // Strips report progress per row; an abort returns true and keeps the rows decoded
                // so far.
                if (!tiled && !Progress(b.y0 + r + 1, Height))
                    return true;
            }
        } else {
            // Each plane's block is decompressed whole, and only rows that every plane delivered
            // are converted.
            const int64_t rowBytes = RowBytes(blockW, blockSpp);
            int32_t rows = b.rows;
            for (int32_t p = 0; p < planes; ++p) {
                const int64_t idx = p * perPlane + i;
                if (idx >= int64_t(offsets.size())) {
                    damaged = true;
                    rows = 0;
                    break;
                }
                Block pb = b;
                pb.offset = offsets[size_t(idx)];
                pb.count = idx < int64_t(counts.size()) ? counts[size_t(idx)] : 0;
                // The smallest row count over the planes wins.
                rows = std::min(rows, Decompress(pb, rowBytes, bufs[size_t(p)], damaged));
            }
            const int64_t pixelBytes = int64_t(bytesPerSample) * SamplesPerPixel;
            // joined holds one interleaved row of all planes.
            if (planar)
                joined.resize(size_t(int64_t(blockW) * pixelBytes));
            for (int32_t r = 0; r < rows; ++r) {
                const int32_t y = b.y0 + r;
                if (y >= Height)
                    break;
                const uint8_t* row;
                if (planar) {
                    for (int32_t p = 0; p < planes; ++p) {
                        uint8_t* src = bufs[size_t(p)].data() + size_t(r) * size_t(rowBytes);
                        // The predictor is undone per plane, one sample per pixel.
                        UndoPredictor(src, blockW, 1);
                        for (int32_t x = 0; x < blockW; ++x)
                            std::memcpy(&joined[size_t(x * pixelBytes + p * bytesPerSample)], src + size_t(x) * size_t(bytesPerSample),
                                        size_t(bytesPerSample));
                    }
                    row = joined.data();
                } else {
                    uint8_t* src = bufs[0].data() + size_t(r) * size_t(rowBytes);
                    UndoPredictor(src, blockW, blockSpp);
                    row = src;
                }
                ConvertRow(Normalise(row, blockW, SamplesPerPixel), b.x0, count, y);
                if (!tiled && !Progress(y + 1, Height))
                    return true;
            }
        }
        // Tiled pages report progress per block.
        if (tiled && !Progress(i - first + 1, last - first))
            return true;
    }
    // Damage is reported but true is still returned, so the decoded rows stay in the bitmap.
    if (damaged)
        progress_.Fail(std::string("damaged TIFF file: ") + (tiled ? "tile " : "strip ") + std::to_string(damagedAt) +
                       " is missing, cut short or corrupt");
    return true;
}

bool TTIFFReaderContext::Decode(bool ignoreAlpha, TPXMask* alphaMask)
{
    if (BitsDiffer)
        return Refuse("unsupported TIFF page: its samples have different bit depths");
    if (Width <= 0 || Height <= 0)
        return Refuse("damaged TIFF file: the page's width or height is 0");
    // Old-style JPEG is compression 6, or a JPEGInterchangeFormat tag on a page that is not LZW or
    // new-style JPEG; with JPEGProc 2 or above the page takes the block path.
    const bool oldJPEG = Compression == tcOldJPEG || (JPEGIFOffset > 0 && Compression != tcLZW && Compression != tcJPEG);
    if (oldJPEG && JPEGProc < 2)
        return DecodeOldJPEG();

    const int32_t spp = SamplesPerPixel;
    const bool extra = ExtraCount > 0;
    // A mask is made for four or more samples with extras, two 8-bit samples, a declared alpha
    // extra, or four-sample RGB even without an ExtraSamples tag.
    const bool wantsMask = (spp == 4 && extra && ExtraTypes[0] == 2) || (spp >= 4 && extra) ||
                           (spp == 2 && BitsPerSample == 8) || (spp >= 2 && extra && (ExtraTypes[0] == 1 || ExtraTypes[0] == 2)) ||
                           (spp == 4 && Photometric == tpRGB);
    Mask = nullptr;
    if (!ignoreAlpha && alphaMask && wantsMask) {
        // The mask starts at 255, so pixels no alpha sample reaches stay opaque.
        if (!alphaMask->Allocate(Width, Height, 255))
            return Refuse("not enough memory for the alpha of a " + std::to_string(Width) + " x " + std::to_string(Height) +
                          " TIFF page");
        Mask = alphaMask;
    }
    target_ = TargetFormat();
    if (!bitmap_.Allocate(Width, Height, target_))
        return Refuse("not enough memory for a " + std::to_string(Width) + " x " + std::to_string(Height) + " TIFF page");
    // Native palette pages get 256 entries: the map's colours first, black after.
    if (target_ == px8p) {
        auto& pal = bitmap_.Palette();
        pal.assign(256, TRGB{0, 0, 0});
        std::copy_n(ColorMap.begin(), std::min<size_t>(ColorMap.size(), 256), pal.begin());
    }
    if (!Convertible()) {
        // The page is there but holds a layout without a conversion: an empty image of its
        // size, and the load reports the failure.
        progress_.Fail("unsupported TIFF page: photometric " + std::to_string(PhotometricTag) + " with " +
                       std::to_string(SamplesPerPixel) + " samples of " + std::to_string(BitsPerSample) + " bits" +
                       (SampleFormat == 3 ? " (floating point)" : ""));
        // true keeps the blank bitmap; the failure is already in the progress record.
        return true;
    }
    const auto& settings = PXGlobalSettings();
    // The ICC profile goes to the converter only with colour management enabled and a valid
    // profile.
    const std::vector<uint8_t>* profile =
        settings.EnableCMS && params_.InputICCProfile.IsValid() ? &params_.InputICCProfile.Raw : nullptr;
    // Converters only for 8-bit three-sample RGB and for CMYK going to 24-bit; JPEG pages convert
    // inside their own decoder.
    if (Photometric == tpRGB && BitsPerSample == 8 && spp == 3 && Compression != tcJPEG)
        converter_ = std::make_unique<TPXColorConverter>(pxclRGB24, pxclBGR24, profile);
    else if (Photometric == tpCMYK && target_ == px24RGB && Compression != tcJPEG)
        converter_ = std::make_unique<TPXColorConverter>(pxclCMYK32, pxclBGR24, profile);
    cms_ = converter_ && converter_->UsesProfile();

    // Either tile size marks the page tiled; one without the other is refused.
    const bool tiled = TileWidth >= 1 || TileLength >= 1;
    if (tiled && (TileWidth < 1 || TileLength < 1))
        return Refuse("damaged TIFF file: a tile width or length is 0");
    if (!tiled && StripOffsets.empty())
        return Refuse("damaged TIFF file: the page has neither strips nor tiles");
    // The bitmap is switched to write access for the decode and restored afterwards, also when an
    // exception passes through.
    const TPXAccess access = bitmap_.Access();
    bitmap_.SetAccess(iaWrite);
    bool ok = false;
    try {
        ok = DecodeBlocks(tiled);
    } catch (...) {
        bitmap_.SetAccess(access);
        throw;
    }
    bitmap_.SetAccess(access);
    if (cms_)
        params_.InputICCProfile.Applied = true;
    return ok;
}

// ---------------------------------------------------------------------------------------------
namespace {
// Scales the values of a float bitmap to 0..1 when they are not within it already.
void NormaliseFloat(TPXBitmap& bitmap)
{
    // Values from -1 to 3 map to (v + 1) / 4, so 1 becomes 0.5; values already in 0..1 or a flat
    // image are left as they are.
    float lo = std::numeric_limits<float>::max(), hi = std::numeric_limits<float>::lowest();
    const int32_t w = bitmap.Width(), h = bitmap.Height();
    for (int32_t y = 0; y < h; ++y) {
        const float* r = reinterpret_cast<const float*>(bitmap.Scanline(y));
        for (int32_t x = 0; x < w; ++x) {
            lo = std::min(lo, r[x]);
            hi = std::max(hi, r[x]);
        }
    }
    // !(hi > lo) also covers an empty bitmap, where lo stays at the float maximum.
    if ((lo >= 0 && hi <= 1) || !(hi > lo))
        return;
    const float range = hi - lo;
    for (int32_t y = 0; y < h; ++y) {
        float* r = reinterpret_cast<float*>(bitmap.Scanline(y));
        for (int32_t x = 0; x < w; ++x)
            r[x] = (r[x] - lo) / range;
    }
}

// Turns bitmap and mask upright by the TIFF orientation.
void Orient(TPXBitmap& bitmap, TPXMask* mask, int32_t orientation)
{
    // Only orientations 2 to 8 turn the image; 1 and invalid values leave it.
    if (orientation < 2 || orientation > 8)
        return;
    // Bilevel bitmaps are turned through 8-bit grey and converted back.
    const bool bilevel = bitmap.PixelFormat() == px1g;
    if (bilevel)
        bitmap.SetPixelFormat(px8g);
    PXApplyOrientation(bitmap, orientation);
    if (bilevel)
        bitmap.SetPixelFormat(px1g);
    if (mask && !mask->Empty()) {
        // The mask is copied into a grey bitmap, turned the same way, and copied back at the
        // turned bitmap's size.
        TPXBitmap m(mask->Width, mask->Height, px8g);
        for (int32_t y = 0; y < mask->Height; ++y)
            std::memcpy(m.Scanline(y), mask->Row(y), size_t(mask->Width));
        PXApplyOrientation(m, orientation);
        mask->Allocate(m.Width(), m.Height());
        for (int32_t y = 0; y < mask->Height; ++y)
            std::memcpy(mask->Row(y), m.Scanline(y), size_t(mask->Width));
    }
}
}  // namespace

// Loads the page chosen by TiffImageIndex and TiffSubIndex; imageCount and the page counts in
// params are set even when that page is missing, and errors go through progress.
void DecodeTIFF(TPXBitmap& bitmap, TStream& stream, int32_t& imageCount, const TPXTIFFHeaderInfo* headerInfo,
                bool exifMode, bool thumbnailMode, bool ignoreAlpha, bool relativeOffsets, TPXMask* alphaMask,
                bool paramsOnly, TProgressRecord& progress, TIOParams& params)
{
    (void)exifMode;  // the metadata IFDs always share the main IFD's base
    imageCount = 0;
    // With relative offsets every offset counts from the stream's current position, for a TIFF
    // that starts inside a larger stream.
    const int64_t base = relativeOffsets ? stream.Position() : 0;
    TPXTIFFPageIFDs ifds;
    int32_t count = 0;
    const bool found = PXLocateTIFFPage(stream, headerInfo, params.TiffImageIndex, params.TiffSubIndex, base,
                                        ifds.Main, count, true);
    imageCount = count;
    params.ImageCount = count;
    params.TiffImageCount = count;
    if (!found) {
        // A count above zero means the file was readable but the index is out of range.
        if (count > 0)
            progress.Fail("the TIFF file has " + std::to_string(count) + (count == 1 ? " page" : " pages") + "; page " +
                          std::to_string(params.TiffImageIndex) + (params.TiffSubIndex >= 0 ? " (sub-page " +
                          std::to_string(params.TiffSubIndex) + ")" : std::string()) + " does not exist");
        else
            progress.Fail("not a TIFF file, or a damaged one: no readable header and first directory");
        return;
    }
    PXLoadTIFFMetadataIFDs(ifds);
    PXReadTIFFMetadata(ifds, params);
    PXApplyTIFFResolution(ifds.Main, params);

    TTIFFReaderContext ctx(stream, bitmap, params, progress);
    const TPXTIFFIFDReader& m = ifds.Main;
    // Set before ReadTags, which needs it to shrink the page to the tile.
    ctx.TileToLoad = params.TiffTileToLoad;
    ctx.ReadTags(m);
    ctx.FillParams();
    // The full image size is kept in params so DecodeBlocks can lay out the tile grid.
    if (ctx.TileToLoad >= 0 && ctx.TileWidth > 0 && ctx.TileLength > 0) {
        params.StoredWidth = Clamp32(m.ReadInteger(tagImageWidth, 0, 0));
        params.StoredHeight = Clamp32(m.ReadInteger(tagImageLength, 0, 0));
    }
    params.TiffNewSubfileType = uint32_t(m.ReadInteger(tagNewSubfileType, 0, 0));
    params.TiffDocumentName = m.ReadString(tagDocumentName);
    params.TiffImageDescription = m.ReadString(tagImageDescription);
    params.TiffPageName = m.ReadString(tagPageName);
    params.TiffPageNumber = Clamp32(m.ReadInteger(tagPageNumber, 0, 0));
    params.TiffPageCount = Clamp32(m.ReadInteger(tagPageNumber, 1, 0));
    // With ResolutionUnit 3 the positions are multiplied by 2.54; both are clamped to ±2e9 and
    // truncated to integers.
    const double unit = m.ReadInteger(tagResolutionUnit, 0, 2) == 3 ? 2.54 : 1.0;
    params.TiffXPos = Clamp32(int64_t(std::trunc(std::clamp(m.ReadReal(tagXPosition, 0, 0) * unit, -2e9, 2e9))));
    params.TiffYPos = Clamp32(int64_t(std::trunc(std::clamp(m.ReadReal(tagYPosition, 0, 0) * unit, -2e9, 2e9))));

    // A thumbnail with a zero size passes here; Decode refuses it later.
    if ((ctx.Width <= 0 || ctx.Height <= 0) && !thumbnailMode) {
        progress.Fail("damaged TIFF file: the page's width or height is 0");
        return;
    }
    // paramsOnly stops once tags and metadata are in params.
    if (paramsOnly)
        return;
    // Thumbnails must be at most 1024 pixels on each side.
    if (thumbnailMode && (ctx.Width >= 1025 || ctx.Height >= 1025)) {
        progress.Fail("TIFF thumbnail of " + std::to_string(ctx.Width) + " x " + std::to_string(ctx.Height) +
                      " pixels: thumbnails are smaller than 1025 pixels");
        return;
    }
    if (!ctx.Decode(ignoreAlpha, alphaMask)) {
        progress.Fail(ctx.Failure.empty() ? "damaged TIFF file: the page cannot be decoded" : ctx.Failure);
        return;
    }
    // Float grey pages are optionally rescaled into 0..1, then converted to 24-bit unless native
    // formats are wanted.
    if (bitmap.PixelFormat() == px32f) {
        if (params.TiffNormalizeFloat)
            NormaliseFloat(bitmap);
        if (!params.NativePixelFormat)
            bitmap.SetPixelFormat(px24RGB);
    }
    // After turning, the orientation in params is reset to 1 and the size updated, so params
    // describe the upright image.
    if (params.TiffAutoOrientation && ctx.Orientation >= 2 && ctx.Orientation <= 8) {
        Orient(bitmap, ctx.Mask, ctx.Orientation);
        params.Width = bitmap.Width();
        params.Height = bitmap.Height();
        params.TiffOrientation = 1;
        params.Exif.Orientation = 1;
    }
    // A profile that the decode did not apply is attached to the bitmap.
    if (!params.InputICCProfile.IsEmpty() && !params.InputICCProfile.Applied)
        bitmap.InputProfile = params.InputICCProfile.Raw;
}

// Describes each page from the stream's position without decoding pixels; the first locate gives
// page 0 and the count, later pages are located by index, and the loop stops at the first that
// cannot be located.
std::vector<TPXTIFFPageInfo> PXDescribeTIFFPages(TStream& stream)
{
    std::vector<TPXTIFFPageInfo> pages;
    const int64_t base = stream.Position();
    TPXTIFFIFDReader page;
    int32_t count = 0;
    if (!PXLocateTIFFPage(stream, nullptr, 0, -1, base, page, count, true))
        return pages;
    TPXBitmap unused;
    TIOParams params;
    TProgressRecord progress;
    for (int32_t i = 0; i < count; ++i) {
        int32_t n = 0;
        if (i > 0 && !PXLocateTIFFPage(stream, nullptr, i, -1, base, page, n, false))
            break;
        // A fresh context per page, so no tag from the previous page carries over.
        TTIFFReaderContext ctx(stream, unused, params, progress);
        ctx.ReadTags(page);
        pages.push_back(ctx.Describe());
    }
    return pages;
}

// ---------------------------------------------------------------------------------------------
// The I/O component's entry points (the writer's are in tiffwrite.cpp).
namespace {
// Loader entry: relative offsets and no thumbnail mode; paramsOnly ignores alpha and passes no
// mask.
void LoadTIFF(TStream& stream, TPXBitmap& bitmap, TIOParams& params, TProgressRecord& progress, bool paramsOnly)
{
    int32_t count = 0;
    if (paramsOnly) {
        DecodeTIFF(bitmap, stream, count, nullptr, false, false, true, true, nullptr, true, progress, params);
        return;
    }
    TPXMask mask;
    DecodeTIFF(bitmap, stream, count, nullptr, false, false, false, true, &mask, false, progress, params);
    // The mask reaches the bitmap's alpha channel only when it holds some transparency and matches
    // the bitmap's size; with no alpha channel it is dropped.
    if (!mask.Empty() && !mask.IsFull() && mask.Width == bitmap.Width() && mask.Height == bitmap.Height()) {
        if (TPXBitmap* a = bitmap.AlphaChannel()) {
            for (int32_t y = 0; y < mask.Height; ++y)
                std::memcpy(a->Scanline(y), mask.Row(y), size_t(mask.Width));
        }
    }
}

// Registers the load, save and insert handlers during static initialisation; the variable exists
// only for that effect.
[[maybe_unused]] const bool tiffHandlers =
    PXSetFormatHandlers(pxftTIFF, TPXFormatHandlers{&LoadTIFF, &PXSaveTIFFHandler, &PXInsertTIFFHandler});
}  // namespace

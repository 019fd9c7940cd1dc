/*
 * Reads and writes GIF files. DecodeGIF walks the block stream, skips frames until the one named
 * by params.GifImageIndex, decodes its LZW data into one index per pixel, and turns those indices
 * into a 1-bit, 8-bit palette or 24-bit bitmap, with a mask built from the transparent index.
 * GIFScanFrames lists each frame's placement and control values without decoding pixels. EncodeGIF
 * writes one frame: it picks where the row indices come from (a 1-bit reduction, a palette remap
 * or a quantizer), then writes the header, comments, graphic control and descriptor, and streams
 * the LZW codes in sub-blocks. LoadGIF and SaveGIF are registered as the GIF handlers, and LoadGIF
 * copies the mask into the bitmap's alpha channel.
 */
#include "formats/giffilter.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "bitmap/pxbitmap.h"
#include "bitmap/pxquantizer.h"
#include "bitmap/pxtwocolor.h"
#include "common/kvpxutils.h"
#include "common/pxsettings.h"
#include "formats/pxlzw.h"
#include "io/pxformatio.h"
#include "io/pxformatreg.h"
#include "io/pxioparams.h"
#include "platform/pxstreams.h"

namespace {

// Block introducers and extension labels of the GIF format: an extension (0x21) is followed by a
// label byte, an image (0x2C) by a descriptor, and 0x3B ends the file.
constexpr uint8_t kExtension = 0x21;
constexpr uint8_t kImage = 0x2C;
constexpr uint8_t kTrailer = 0x3B;
constexpr uint8_t kGraphicControl = 0xF9;
constexpr uint8_t kComment = 0xFE;

// One code byte can stand for at most a few thousand pixels (a 12-bit code names a string of up
// to 4096 bytes), so a frame that claims more pixels than its data could ever produce is refused
// before its buffer is allocated; the slack keeps tiny frames of one colour loadable.
constexpr int64_t kMaxPixelsPerCodeByte = 2800;
// Worked limit: a frame whose sub-blocks hold 100 bytes may claim at most 100 * 2800 + 1048576 =
// 1328576 pixels, so a 2000 x 2000 frame (4000000) is refused.
constexpr int64_t kPixelSlack = 1 << 20;

// A short read counts as failure, so callers never use a partly filled buffer.
bool ReadExact(TStream& stream, void* buffer, int64_t count)
{
    return stream.Read(buffer, count) == count;
}

// Reads a colour table of `entries` red, green, blue triples into (blue, green, red) order.
bool ReadColorTable(TStream& stream, int32_t entries, std::vector<TRGB>& table)
{
    // The file stores red, green, blue; CreateRGB puts each triple in the order TRGB expects.
    std::vector<uint8_t> raw(size_t(entries) * 3);
    if (!ReadExact(stream, raw.data(), int64_t(raw.size())))
        return false;
    table.resize(size_t(entries));
    for (int32_t i = 0; i < entries; ++i)
        table[size_t(i)] = CreateRGB(raw[size_t(i) * 3], raw[size_t(i) * 3 + 1], raw[size_t(i) * 3 + 2]);
    return true;
}

// Only an exact two-entry black-then-white table lets a 1-bit frame become a px1g bitmap, where
// bit 1 is white.
bool IsBlackThenWhite(const std::vector<TRGB>& table)
{
    return table.size() == 2 && table[0] == TRGB{0, 0, 0} && table[1] == TRGB{255, 255, 255};
}

}  // namespace

// Picks the entry with the smallest sum of absolute channel differences; on a tie the lower index
// wins, and a count of 0 gives 0.
int32_t GIFNearestEntry(const TRGB* palette, int32_t count, TRGB colour)
{
    int32_t best = 0;
    int bestDistance = 1 << 30;
    for (int32_t i = 0; i < count; ++i) {
        const TRGB& p = palette[i];
        const int d = std::abs(int(p.r) - colour.r) + std::abs(int(p.g) - colour.g) + std::abs(int(p.b) - colour.b);
        if (d < bestDistance) {
            bestDistance = d;
            best = i;
        }
    }
    return best;
}

// Reads the header and tables first, then loops over blocks until the trailer, a short read or an
// abort. The loop goes on past the chosen frame only to count the frames that follow, so
// imageCount can exceed the chosen index.
void DecodeGIF(TStream& stream, TPXBitmap& bitmap, int32_t& imageCount, bool ignoreTransparency, TPXMask* alphaMask,
               bool paramsOnly, TProgressRecord& progress, TIOParams& params)
{
    int lastProgress = -1;
    imageCount = 0;
    if (alphaMask)
        *alphaMask = TPXMask();
    PXProgressStep(progress, 0, lastProgress);

    uint8_t header[13];
    if (!ReadExact(stream, header, 13) || std::memcmp(header, "GIF", 3) != 0) {
        progress.Fail("not a GIF file");
        return;
    }
    // The version is kept as its six bytes (for example "GIF89a") so EncodeGIF can write it back.
    params.GifVersion.assign(reinterpret_cast<const char*>(header), 6);
    params.GifScreenWidth = ReadLE16(header + 6);
    params.GifScreenHeight = ReadLE16(header + 8);
    params.GifAspectRatio = header[12];
    params.DpiX = PXGlobalSettings().DefaultDpiX;
    params.DpiY = PXGlobalSettings().DefaultDpiY;
    params.SamplesPerPixel = 1;
    params.GifBackground = TRGB{};
    params.GifComments.clear();

    std::vector<TRGB> globalTable;
    if (header[10] & 0x80) {
        if (!ReadColorTable(stream, 1 << ((header[10] & 7) + 1), globalTable)) {
            progress.Fail("the global colour table is cut short");
            return;
        }
        // A background index beyond the table leaves the background black rather than reading past
        // the table.
        if (header[11] < globalTable.size())
            params.GifBackground = globalTable[header[11]];
    }
    // A file with nothing after its header and tables is refused before any frame is sought.
    if (stream.Remaining() <= 0) {
        progress.Fail("the file ends after its header");
        return;
    }

    const int32_t wanted = params.GifImageIndex;
    uint8_t control[4] = {0, 0, 0, 0};
    bool haveControl = false;
    bool decodedFrame = false;
    bool failed = false;
    std::string why;
    // Only the first reason is kept, so a later, less specific failure cannot hide the cause.
    auto fail = [&](const std::string& reason) {
        failed = true;
        if (why.empty())
            why = reason;
    };
    int32_t frame = 0;
    std::vector<uint8_t> blocks;

    while (!progress.Aborted()) {
        uint8_t introducer = 0;
        if (stream.Read(&introducer, 1) != 1 || introducer == kTrailer)
            break;
        if (introducer == kExtension) {
            uint8_t label = 0;
            if (stream.Read(&label, 1) != 1)
                break;
            blocks.clear();
            const bool complete = GIFReadSubBlocks(stream, blocks);
            // A graphic control block counts only while the wanted frame is the next image. When
            // there are several, the last one before the image wins.
            if (label == kGraphicControl && frame == wanted && blocks.size() >= 4) {
                std::memcpy(control, blocks.data(), 4);
                haveControl = true;
            } else if (label == kComment && !blocks.empty() && blocks[0] != 0) {
                // One extension is one comment, however its writer cut it into sub-blocks.
                params.GifComments.emplace_back(blocks.begin(), blocks.end());
            }
            // An extension whose sub-blocks run past the end stops the walk; what was already read
            // stays.
            if (!complete)
                break;
            continue;
        }
        if (introducer != kImage)
            continue;  // stray bytes between blocks are passed over, as other readers do

        uint8_t desc[9];
        if (!ReadExact(stream, desc, 9)) {
            // Damage after the chosen frame only ends the count; it does not fail the load.
            if (frame <= wanted)
                fail("an image descriptor is cut short");
            break;
        }
        std::vector<TRGB> localTable;
        if ((desc[8] & 0x80) && !ReadColorTable(stream, 1 << ((desc[8] & 7) + 1), localTable)) {
            if (frame <= wanted)
                fail("a local colour table is cut short");
            break;
        }
        // Frames before (or after) the wanted one are read through without decoding, and each one
        // still raises the frame count.
        if (frame != wanted) {
            uint8_t codeSize = 0;
            blocks.clear();
            ++frame;
            if (stream.Read(&codeSize, 1) != 1 || !GIFReadSubBlocks(stream, blocks))
                break;
            continue;
        }

        // The chosen frame.
        if (!PXProgressStep(progress, 30, lastProgress))
            break;
        // A local table replaces the global one, and the table's size flag gives the index depth.
        // Example: a size field of 3 means 16 entries and 4 bits.
        const std::vector<TRGB>* table = !localTable.empty() ? &localTable : &globalTable;
        std::vector<TRGB> grayRamp;
        int32_t bits = !localTable.empty() ? (desc[8] & 7) + 1 : (header[10] & 7) + 1;
        if (table->empty()) {
            // No table at all: indices read as gray levels.
            grayRamp.resize(256);
            for (int32_t i = 0; i < 256; ++i)
                grayRamp[size_t(i)] = TRGB{uint8_t(i), uint8_t(i), uint8_t(i)};
            table = &grayRamp;
            bits = 8;
        }
        const int32_t width = ReadLE16(desc + 4);
        const int32_t height = ReadLE16(desc + 6);
        params.GifXPos = ReadLE16(desc);
        params.GifYPos = ReadLE16(desc + 2);
        params.Width = params.StoredWidth = width;
        params.Height = params.StoredHeight = height;
        // The control block's bytes are flags, delay (little-endian, bytes 1 and 2) and the
        // transparent index (byte 3).
        params.GifDelayTime = haveControl ? ReadLE16(control + 1) : 0;
        params.GifTransparent = haveControl && (control[0] & 1) != 0;
        params.GifDisposal = haveControl ? uint8_t((control[0] >> 2) & 7) : 0;
        const uint8_t transparentIndex = haveControl ? control[3] : 0;
        // A transparent index beyond the table reports black as the transparent colour.
        params.GifTransparentColor = transparentIndex < table->size() ? (*table)[transparentIndex] : TRGB{};
        params.GifInterlaced = (desc[8] & 0x40) != 0;
        params.BitsPerSample = bits;
        params.SetColorMap(int32_t(table->size()), table->data());
        ++frame;

        uint8_t codeSize = 0;
        blocks.clear();
        // The start of the image data is kept so a bad code size can leave the stream there.
        const int64_t dataStart = stream.Position();
        if (stream.Read(&codeSize, 1) != 1) {
            fail("the image data is missing");
            break;
        }
        const bool complete = GIFReadSubBlocks(stream, blocks);
        // With paramsOnly the data is read only to step over it, and the loop goes on counting
        // frames.
        if (paramsOnly) {
            decodedFrame = true;
            if (!complete)
                break;
            continue;
        }
        // Minimum code sizes outside 1..9 are refused before decoding.
        if (codeSize < 1 || codeSize > 9) {
            stream.SetPosition(dataStart);
            fail("LZW minimum code size " + std::to_string(codeSize) + " is out of range");
            break;
        }
        const int64_t pixels = int64_t(width) * height;
        if (pixels > int64_t(blocks.size()) * kMaxPixelsPerCodeByte + kPixelSlack) {
            fail("a frame of " + std::to_string(width) + " x " + std::to_string(height) +
                 " pixels is far larger than its data could hold (probably corrupt)");
            break;
        }
        // A huge width times height can still fail to allocate; that becomes a failure, not an
        // exception.
        std::vector<uint8_t> indices;
        try {
            indices.resize(size_t(pixels));
        } catch (const std::bad_alloc&) {
            fail("out of memory for the frame");
            break;
        }
        const TPXLzwResult lzw = GIFLZWDecodeFrame(blocks.data(), blocks.size(), codeSize, indices.data(), width,
                                                   height, params.GifInterlaced);
        // Truncated or corrupt: what was decoded stays, the rest is index 0.
        if (lzw.Written < pixels)
            fail(std::string(lzw.Status == lzwCorrupt ? "a corrupt LZW code" : "the image data ends") + " after " +
                 std::to_string(lzw.Written) + " of " + std::to_string(pixels) + " pixels");
        // An abort at this point is recorded as a failure, but the decoded pixels are still
        // written out.
        if (!PXProgressStep(progress, 70, lastProgress))
            fail("aborted");

        // Pixels.
        const bool bilevel = bits == 1 && IsBlackThenWhite(*table);
        // Bilevel black-and-white frames become px1g. Other frames become px8p when
        // NativePixelFormat is set, and px24RGB otherwise.
        const TPXPixelFormat format = bilevel ? px1g : (params.NativePixelFormat ? px8p : px24RGB);
        if (!bitmap.Allocate(width, height, format)) {
            fail("out of memory for the frame");
            break;
        }
        if (format == px8p) {
            auto& pal = bitmap.Palette();
            // The palette has 1 << bits entries; entries the table does not fill stay black.
            pal.assign(size_t(1) << bits, TRGB{});
            std::copy_n(table->begin(), std::min(table->size(), pal.size()), pal.begin());
        }
        TRGB lut[256];
        // The lookup covers all 256 byte values, so an index past the table gives black instead of
        // an out-of-range read.
        for (size_t i = 0; i < 256; ++i)
            lut[i] = i < table->size() ? (*table)[i] : TRGB{};
        for (int32_t y = 0; y < height; ++y) {
            const uint8_t* src = indices.data() + size_t(y) * size_t(width);
            uint8_t* row = bitmap.Scanline(y);
            if (format == px1g) {
                // Bits are packed most significant first, and only the low bit of each index is
                // used.
                std::memset(row, 0, size_t((width + 7) / 8));
                for (int32_t x = 0; x < width; ++x)
                    if (src[x] & 1)
                        row[x >> 3] |= uint8_t(0x80 >> (x & 7));
            } else if (format == px8p) {
                std::memcpy(row, src, size_t(width));
            } else {
                TRGB* out = reinterpret_cast<TRGB*>(row);
                for (int32_t x = 0; x < width; ++x)
                    out[x] = lut[src[x]];
            }
        }
        // The mask starts opaque (255); pixels equal to the transparent index become 0.
        if (!ignoreTransparency && params.GifTransparent && alphaMask) {
            if (alphaMask->Allocate(width, height, 255)) {
                bool any = false;
                for (int32_t y = 0; y < height; ++y) {
                    const uint8_t* src = indices.data() + size_t(y) * size_t(width);
                    uint8_t* a = alphaMask->Row(y);
                    for (int32_t x = 0; x < width; ++x)
                        if (src[x] == transparentIndex) {
                            a[x] = 0;
                            any = true;
                        }
                }
                // A mask with no transparent pixel is emptied, so callers can test for real
                // transparency.
                if (!any)
                    *alphaMask = TPXMask();
            }
        }
        decodedFrame = true;
        // After a damaged or cut-off frame nothing later can be found, so the walk ends.
        if (failed || !complete)
            break;
    }

    // Frames after a damaged one cannot be found; the count stops there.
    imageCount = frame;
    // Not finding the wanted frame is a failure only when the full decode was asked for.
    if (!failed && !decodedFrame && !paramsOnly)
        fail("frame " + std::to_string(wanted) + " not found: the file holds " + std::to_string(frame));
    if (failed)
        progress.Fail(why);
    if (!progress.Aborted())
        PXProgressStep(progress, 100, lastProgress);
}

// Returns false only when the header is unreadable or lacks the GIF signature. Any later short
// read ends the scan with true and keeps the frames listed so far.
bool GIFScanFrames(TStream& stream, std::vector<TPXGifFrameInfo>& frames)
{
    frames.clear();
    uint8_t header[13];
    if (!ReadExact(stream, header, 13) || std::memcmp(header, "GIF", 3) != 0)
        return false;
    if ((header[10] & 0x80) && stream.Seek(int64_t(3) << ((header[10] & 7) + 1), soCurrent) > stream.Size())
        return true;
    // Holds the values of the last graphic control block until the next image takes them; it is
    // then reset so the values do not carry over to later frames.
    TPXGifFrameInfo next;
    std::vector<uint8_t> blocks;
    for (;;) {
        uint8_t introducer = 0;
        if (stream.Read(&introducer, 1) != 1 || introducer == kTrailer)
            return true;
        if (introducer == kExtension) {
            uint8_t label = 0;
            blocks.clear();
            if (stream.Read(&label, 1) != 1)
                return true;
            const bool complete = GIFReadSubBlocks(stream, blocks);
            if (label == kGraphicControl && blocks.size() >= 4) {
                next.Disposal = uint8_t((blocks[0] >> 2) & 7);
                next.Transparent = (blocks[0] & 1) != 0;
                next.Delay = ReadLE16(blocks.data() + 1);
                next.TransparentIndex = blocks[3];
            }
            if (!complete)
                return true;
            continue;
        }
        if (introducer != kImage)
            continue;
        uint8_t desc[9];
        if (!ReadExact(stream, desc, 9))
            return true;
        next.Left = ReadLE16(desc);
        next.Top = ReadLE16(desc + 2);
        next.Width = ReadLE16(desc + 4);
        next.Height = ReadLE16(desc + 6);
        next.Interlaced = (desc[8] & 0x40) != 0;
        next.LocalTable = (desc[8] & 0x80) != 0;
        frames.push_back(next);
        next = TPXGifFrameInfo();
        if (desc[8] & 0x80)
            stream.Seek(int64_t(3) << ((desc[8] & 7) + 1), soCurrent);
        uint8_t codeSize = 0;
        blocks.clear();
        if (stream.Read(&codeSize, 1) != 1 || !GIFReadSubBlocks(stream, blocks))
            return true;
    }
}

// ---------------------------------------------------------------------------------------------
// Writing.
namespace {

// Where the palette indices of each row come from.
struct IndexSource {
    // Points to the bitmap itself, to the 1-bit copy, or to ownedCopy.
    TPXBitmap* bitmap = nullptr;           // the rows to read
    std::unique_ptr<TPXBitmap> ownedCopy;  // when a conversion was needed
    // The 1-bit reduction; its Bitmap becomes the row source when the oneBitRows path is taken.
    TPXOneBitImage oneBit;
    std::unique_ptr<TPXQuantizer> quantizer;
    bool oneBitRows = false;
    bool paletteRows = false;
    // Used only when paletteRows is set.
    uint8_t paletteMap[256] = {};  // px8p source index -> written index

    // Set only for px8p sources written with all 256 colours, where every index maps to itself.
    bool identity = false;         // paletteMap changes nothing: rows are used as they stand

    // The indices of row y: the bitmap's own row when it needs no change, else filled into out.
    const uint8_t* Row(int32_t y, int32_t width, uint8_t* out)
    {
        const uint8_t* row = bitmap->Scanline(y);
        if (identity)
            return row;
        if (oneBitRows) {
            for (int32_t x = 0; x < width; ++x)
                out[x] = (row[x >> 3] >> (7 - (x & 7))) & 1;
        } else if (paletteRows) {
            for (int32_t x = 0; x < width; ++x)
                out[x] = paletteMap[row[x]];
        } else {
            quantizer->MapRow(reinterpret_cast<const TRGB*>(row), out, width);
        }
        return out;
    }
};

// Writes the low 16 bits, low byte first, as GIF fields expect; larger values are cut.
void PutLE16(std::vector<uint8_t>& out, int32_t v)
{
    out.push_back(uint8_t(v));
    out.push_back(uint8_t(v >> 8));
}

}  // namespace

// Checks that the image fits a GIF screen, works out bits and palette, builds the whole header in
// memory, then writes the LZW stream. On a short write the Fail message is set, but bytes already
// written stay in the stream.
void EncodeGIF(TStream& stream, TPXBitmap& bitmap, TIOParams& params, TProgressRecord& progress)
{
    int lastProgress = -1;
    PXProgressStep(progress, 0, lastProgress);
    const int32_t width = bitmap.Width(), height = bitmap.Height();
    // The screen must hold the frame at its position. Example: width 100 at GifXPos 20 gives a
    // screen width of 120.
    const int32_t screenWidth = std::max(width, params.GifXPos + width);
    const int32_t screenHeight = std::max(height, params.GifYPos + height);
    if (width <= 0 || height <= 0 || bitmap.PixelFormat() == pxNull || params.GifXPos < 0 || params.GifYPos < 0 ||
        screenWidth > 65535 || screenHeight > 65535) {
        progress.Fail(width <= 0 || height <= 0 || bitmap.PixelFormat() == pxNull
                          ? "the image is empty"
                          : "the image does not fit a GIF screen (65535 pixels a side, from a position of 0 or more)");
        return;
    }
    // The depth comes from params, limited to 1..8 bits, and the palette has 1 << bits entries.
    int32_t bits = std::clamp(params.BitsPerSample, 1, 8);
    TPXBitmap* alpha = bitmap.AlphaChannelIfPresent();
    // A 1-bit image with transparency needs a third entry; one of its two colours is not given up.
    if (alpha && bits == 1)
        bits = 2;

    IndexSource src;
    std::vector<TRGB> palette(size_t(1) << bits, TRGB{});
    const int32_t entries = int32_t(palette.size());
    // With alpha the last entry is kept for transparency. Example: bits 2 gives 4 entries, 3
    // colours, and transparent index 3.
    const int32_t colours = alpha ? entries - 1 : entries;
    int32_t transparentIndex = -1;
    int32_t backgroundIndex = 0;

    const TPXPixelFormat f = bitmap.PixelFormat();
    // The 1-bit path needs at least two colour entries; a 1-bit request with alpha has 3 here.
    const bool oneBit = params.BitsPerSample <= 1 || f == px1g;
    if (oneBit && colours >= 2) {
        if (!PXReduceToOneBit(bitmap, src.oneBit)) {
            progress.Fail("out of memory for the 1-bit copy");
            return;
        }
        src.bitmap = src.oneBit.Bitmap;
        src.oneBitRows = true;
        palette[0] = src.oneBit.Palette[0];
        palette[1] = src.oneBit.Palette[1];
    } else {
        src.bitmap = &bitmap;
        // Formats other than px8p and px24RGB go through a 24-bit copy without alpha. The copy's
        // format and size are checked, which is how a failed conversion is detected.
        if (f != px8p && f != px24RGB) {
            src.ownedCopy = std::make_unique<TPXBitmap>(&bitmap);
            src.ownedCopy->RemoveAlphaChannel();
            src.ownedCopy->SetPixelFormat(px24RGB);
            if (src.ownedCopy->PixelFormat() != px24RGB || src.ownedCopy->Width() != width ||
                src.ownedCopy->Height() != height) {
                progress.Fail("out of memory for the 24-bit copy");
                return;
            }
            src.bitmap = src.ownedCopy.get();
        }
        src.quantizer = std::make_unique<TPXQuantizer>(src.bitmap, colours, 0, palette.data());
        if (src.bitmap->PixelFormat() == px8p) {
            // Indices are copied; entries that do not fit the written table go to the nearest
            // colour that does.
            src.paletteRows = true;
            const auto& sourcePalette = src.bitmap->Palette();
            for (int32_t i = 0; i < 256; ++i) {
                const TRGB c = size_t(i) < sourcePalette.size() ? sourcePalette[size_t(i)] : TRGB{};
                // Indices below colours stay as they are; higher ones go to the nearest of the
                // kept entries. Example: with 16 colours, source index 200 maps to whichever of
                // entries 0..15 is closest.
                src.paletteMap[i] = uint8_t(i < colours ? i : GIFNearestEntry(palette.data(), colours, c));
            }
            src.identity = colours == 256;
        }
    }
    // Entries that carry colours of the image (a short source palette leaves the rest unused).
    int32_t used = colours;
    if (src.paletteRows)
        used = std::clamp(int32_t(src.bitmap->Palette().size()), 1, colours);
    // For quantized images the quantizer's own mapping is used when it gives a valid entry;
    // otherwise, and for palette sources, the nearest used entry is taken.
    auto indexOf = [&](TRGB colour) {
        if (src.quantizer && !src.paletteRows) {
            const int32_t q = src.quantizer->MapColor(colour);
            if (q >= 0 && q < colours)
                return q;
        }
        return GIFNearestEntry(palette.data(), used, colour);
    };
    backgroundIndex = indexOf(params.GifBackground);
    // Alpha always forces transparency on, using the reserved last entry.
    if (alpha) {
        transparentIndex = entries - 1;
        params.GifTransparent = true;
    } else {
        transparentIndex = indexOf(params.GifTransparentColor);
    }

    if (!PXProgressStep(progress, 30, lastProgress))
        return;

    std::vector<uint8_t> head;
    std::string version = params.GifVersion;
    // Any version string that is not six bytes starting with GIF is replaced by GIF89a.
    if (version.size() != 6 || version.compare(0, 3, "GIF") != 0)
        version = "GIF89a";
    head.insert(head.end(), version.begin(), version.end());
    PutLE16(head, screenWidth);
    PutLE16(head, screenHeight);
    // Packed field: 0x80 marks a global table, bits 4..6 hold the colour resolution and bits 0..2
    // the table size, both bits - 1. Example: 4 bits gives 0xB3.
    head.push_back(uint8_t(0x80 | (bits - 1) | ((bits - 1) << 4)));
    head.push_back(uint8_t(backgroundIndex));
    head.push_back(0);
    for (const TRGB& c : palette) {
        head.push_back(c.r);
        head.push_back(c.g);
        head.push_back(c.b);
    }
    // Comments: each one whole, as its own extension cut into sub-blocks of 255 bytes, so that
    // a reader joining an extension's sub-blocks gets it back as it was. They go before the
    // frame, where readers that stop after the first image still see them. Without comments no
    // extension is written: an empty one throws giflib's DGifSlurp out of step.
    for (const std::string& comment : params.GifComments) {
        // Empty comments are skipped.
        if (comment.empty())
            continue;
        head.insert(head.end(), {kExtension, kComment});
        for (size_t at = 0; at < comment.size(); at += 255) {
            const size_t n = std::min<size_t>(255, comment.size() - at);
            head.push_back(uint8_t(n));
            head.insert(head.end(), comment.begin() + std::ptrdiff_t(at), comment.begin() + std::ptrdiff_t(at + n));
        }
        head.push_back(0);
    }
    // A graphic control block is always written, holding the disposal, the transparent flag, the
    // delay and the transparent index.
    head.insert(head.end(), {kExtension, kGraphicControl, 4});
    head.push_back(uint8_t(((params.GifDisposal & 7) << 2) | (params.GifTransparent ? 1 : 0)));
    PutLE16(head, std::clamp(params.GifDelayTime, 0, 65535));
    head.push_back(uint8_t(transparentIndex));
    head.push_back(0);
    head.push_back(kImage);
    PutLE16(head, params.GifXPos);
    PutLE16(head, params.GifYPos);
    PutLE16(head, width);
    PutLE16(head, height);
    head.push_back(params.GifInterlaced ? 0x40 : 0);
    // The LZW minimum code size is at least 2, even for 1-bit images.
    const int minCodeSize = std::max(bits, 2);
    head.push_back(uint8_t(minCodeSize));
    bool ok = stream.Write(head.data(), int64_t(head.size())) == int64_t(head.size());

    PXProgressStep(progress, 70, lastProgress);
    TPXGifLzwEncoder encoder(minCodeSize);
    std::vector<uint8_t> row(static_cast<size_t>(width));
    constexpr size_t kBlock = 254;
    // Codes are flushed once about 65 KB build up, so the whole stream never has to sit in memory.
    constexpr size_t kFlushAt = kBlock * 256;
    for (int32_t i = 0; i < height && ok; ++i) {
        // For interlaced output, row i of the stream is taken from the image row GIFInterlacedRow
        // gives.
        const int32_t y = params.GifInterlaced ? GIFInterlacedRow(i, height) : i;
        const uint8_t* indices = src.Row(y, width, row.data());
        // Any pixel whose alpha is not fully opaque (255) is written with the transparent index.
        if (alpha) {
            if (indices != row.data())
                std::copy_n(indices, width, row.begin());
            const uint8_t* a = alpha->Scanline(y);
            for (int32_t x = 0; x < width; ++x)
                if (a[x] != 255)
                    row[size_t(x)] = uint8_t(transparentIndex);
            indices = row.data();
        }
        encoder.Encode(indices, size_t(width));
        if (encoder.Output().size() >= kFlushAt) {
            // Whole sub-blocks go out; the tail waits for more codes.
            auto& out = encoder.Output();
            const size_t whole = out.size() / kBlock * kBlock;
            ok = GIFWriteSubBlocks(stream, out.data(), whole, false, kBlock);
            // The bytes that fill no whole 254-byte block stay at the front of the buffer for the
            // next flush.
            out.erase(out.begin(), out.begin() + std::ptrdiff_t(whole));
        }
        // An abort returns here without writing the rest of the data or the trailer.
        if (progress.Aborted())
            return;
    }
    // The encoder is finished, then the rest of its output and the trailer byte are written.
    encoder.Finish();
    ok = ok && GIFWriteSubBlocks(stream, encoder.Output().data(), encoder.Output().size(), true, kBlock);
    ok = ok && stream.Write(&kTrailer, 1) == 1;
    if (!ok) {
        progress.Fail("a write came up short");
        return;
    }
    PXProgressStep(progress, 100, lastProgress);
}

// ---------------------------------------------------------------------------------------------
// The I/O component's entry points: one frame alone, its transparency as the alpha channel.
namespace {

// Always asks for the mask. It is copied into the alpha channel only when it is non-empty, matches
// the bitmap's size, and the bitmap has an alpha channel.
void LoadGIF(TStream& stream, TPXBitmap& bitmap, TIOParams& params, TProgressRecord& progress, bool paramsOnly)
{
    TPXMask mask;
    int32_t count = 0;
    DecodeGIF(stream, bitmap, count, false, &mask, paramsOnly, progress, params);
    // The frame count is stored even when decoding failed, so the frames seen before the damage
    // are still reported.
    params.SetImageCount(count);
    if (!paramsOnly && !mask.Empty() && mask.Width == bitmap.Width() && mask.Height == bitmap.Height()) {
        if (TPXBitmap* a = bitmap.AlphaChannel()) {
            for (int32_t y = 0; y < mask.Height; ++y)
                std::memcpy(a->Scanline(y), mask.Row(y), size_t(mask.Width));
        }
    }
}

void SaveGIF(TStream& stream, TPXBitmap& bitmap, TIOParams& params, TProgressRecord& progress)
{
    EncodeGIF(stream, bitmap, params, progress);
}

// The handlers are registered during static initialization of this file; the bool exists only to
// run the call.
[[maybe_unused]] const bool gifHandlers = PXSetFormatHandlers(pxftGIF, TPXFormatHandlers{&LoadGIF, &SaveGIF});
}  // namespace

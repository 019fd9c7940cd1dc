// The TIFF writer. A page is laid out as: the descriptive tags' out-of-line values, the strips,
// the layout tags' out-of-line values, then the directory at an even offset. The header (new
// file) or the chain link (insertion) is patched last, so a write that fails part-way leaves a
// file whose directory chain does not reach the unfinished page.
#include "formats/tiffwrite.h"

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "bitmap/pxbitmap.h"
#include "bitmap/pxcolorspace.h"
#include "bitmap/pxconvert.h"
#include "bitmap/pxquantizer.h"
#include "bitmap/pxtwocolor.h"
#include "common/kvpxutils.h"
#include "common/pxsettings.h"
#include "formats/jpegfilt.h"
#include "formats/pxccitt.h"
#include "formats/pxlzw.h"
#include "formats/pxpackbits.h"
#include "io/pxioparams.h"
#include "io/pxtiffstruct.h"
#include "platform/pxstreams.h"

namespace {
// UTF-16LE code units of UTF-8 text, with a terminating zero unit. Bytes that are no valid UTF-8
// become U+FFFD.
std::vector<uint8_t> UTF16LE(const std::string& utf8)
{
    // Each 16-bit unit is appended low byte first.
    std::vector<uint8_t> b;
    auto unit = [&b](uint32_t u) {
        b.push_back(uint8_t(u));
        b.push_back(uint8_t(u >> 8));
    };
    for (size_t i = 0; i < utf8.size();) {
        const auto c = uint8_t(utf8[i]);
        // Starts as U+FFFD with a length of one byte. A lead byte that fits no form, or whose
        // sequence would run past the end of the text, is replaced and only that one byte is
        // consumed.
        uint32_t cp = 0xFFFD;
        int len = 1;
        // Takes the low six payload bits of the byte k places after the lead byte.
        auto cont = [&](size_t k) { return uint32_t(uint8_t(utf8[i + k]) & 0x3Fu); };
        if (c < 0x80) {
            cp = c;
        } else if ((c >> 5) == 6 && i + 1 < utf8.size()) {
            // Two-byte form, for example 0xC3 0xA9: ((0x03 << 6) | 0x29) gives U+00E9.
            cp = ((c & 0x1Fu) << 6) | cont(1);
            len = 2;
        } else if ((c >> 4) == 14 && i + 2 < utf8.size()) {
            cp = ((c & 0x0Fu) << 12) | (cont(1) << 6) | cont(2);
            len = 3;
        } else if ((c >> 3) == 30 && i + 3 < utf8.size()) {
            cp = ((c & 0x07u) << 18) | (cont(1) << 12) | (cont(2) << 6) | cont(3);
            len = 4;
        }
        // Advances by the whole sequence, so the continuation bytes are not read again as lead
        // bytes.
        i += size_t(len);
        // Code points beyond the basic plane become a surrogate pair. For example U+1F600 minus
        // 0x10000 is 0xF600; 0xF600 >> 10 = 0x3D gives 0xD83D, and 0xF600 & 0x3FF = 0x200 gives
        // 0xDE00.
        if (cp >= 0x10000 && cp <= 0x10FFFF) {
            cp -= 0x10000;
            unit(0xD800 + (cp >> 10));
            unit(0xDC00 + (cp & 0x3FF));
        } else {
            // A four-byte form can decode to a value above 0x10FFFF; such values are replaced.
            unit(cp > 0xFFFF ? 0xFFFD : cp);
        }
    }
    // The zero unit adds two zero bytes at the end. The UserComment writer strips them again.
    unit(0);
    return b;
}
}  // namespace

// ---------------------------------------------------------------------------------------------
// Directory writer.

void TPXTIFFIFDWriter::Fraction(double value, uint32_t& numerator, uint32_t& denominator)
{
    // The defaults give 0/1 for zero, negative and NaN input, because !(value > 0) is true for NaN
    // as well.
    numerator = 0;
    denominator = 1;
    if (!(value > 0))
        return;
    // Values at or above the 32-bit range become UINT32_MAX/1.
    if (value >= double(UINT32_MAX)) {
        numerator = UINT32_MAX;
        return;
    }
    // Continued fraction convergents h/k until they come within 5e-9 or leave 32 bits.
    uint64_t h0 = 0, h1 = 1, k0 = 1, k1 = 0;
    double x = value;
    // The 64 steps are only a bound; the breaks below end the loop much sooner for real input.
    for (int i = 0; i < 64; ++i) {
        const double a = std::floor(x);
        if (a > double(UINT32_MAX))
            break;
        const uint64_t ai = uint64_t(a);
        // The next convergent is worked out in 64 bits, so the 32-bit limit can be tested before
        // it is accepted.
        const uint64_t h2 = ai * h1 + h0, k2 = ai * k1 + k0;
        if (h2 > UINT32_MAX || k2 > UINT32_MAX)
            break;
        h0 = h1;
        h1 = h2;
        k0 = k1;
        k1 = k2;
        if (std::fabs(double(h1) / double(k1) - value) < 5e-9)
            break;
        const double frac = x - a;
        // A fractional part this small means x was an integer, so the expansion is complete.
        if (frac < 1e-15)
            break;
        x = 1.0 / frac;
    }
    // Falls back to the rounded value over 1 when no convergent was accepted.
    if (k1 == 0) {
        numerator = uint32_t(std::min<double>(std::round(value), UINT32_MAX));
        return;
    }
    numerator = uint32_t(h1);
    denominator = uint32_t(k1);
}

uint32_t TPXTIFFIFDWriter::Offset()
{
    // Offsets are relative to base_, the stream position of the TIFF header. An embedded TIFF
    // therefore counts its offsets from its own start.
    const int64_t off = stream_.Position() - base_;
    if (off < 0 || off > int64_t(UINT32_MAX)) {
        ok_ = false;  // classic TIFF offsets hold 32 bits
        return 0;
    }
    return uint32_t(off);
}

// Keeps out-of-line values and directories on even offsets by writing one zero byte when the
// offset is odd. Once ok_ is false, nothing more is written and false is returned.
bool TPXTIFFIFDWriter::Align()
{
    if (ok_ && (Offset() & 1)) {
        const uint8_t zero = 0;
        if (stream_.Write(&zero, 1) != 1)
            ok_ = false;
    }
    return ok_;
}

// Values of up to four bytes go left-justified into the entry itself, with zero padding. Larger
// values are written at once at the current stream position and the entry holds their offset.
// Because of this, the stream position when a tag is added decides where its data lands.
void TPXTIFFIFDWriter::Add(uint16_t tag, uint16_t type, uint32_t count, const uint8_t* data, int64_t bytes)
{
    Entry e{tag, type, count, {0, 0, 0, 0}};
    if (bytes <= 4) {
        if (bytes > 0)
            std::memcpy(e.value, data, size_t(bytes));
    } else {
        if (!Align())
            return;
        const uint32_t off = Offset();
        // Offset() may have just cleared ok_ for an offset past 32 bits; a short write also fails
        // the writer for good.
        if (!ok_ || stream_.Write(data, bytes) != bytes) {
            ok_ = false;
            return;
        }
        WriteLE32(e.value, off);
    }
    // A tag given twice keeps its last value.
    auto it = std::find_if(entries_.begin(), entries_.end(), [tag](const Entry& x) { return x.tag == tag; });
    if (it != entries_.end())
        *it = e;
    else
        entries_.push_back(e);
}

void TPXTIFFIFDWriter::AddLong(uint16_t tag, uint32_t value)
{
    // The buffer is four bytes, so the value always fits inline.
    uint8_t b[4];
    WriteLE32(b, value);
    Add(tag, ttLong, 1, b, 4);
}

void TPXTIFFIFDWriter::AddShort(uint16_t tag, uint16_t value)
{
    // The buffer is zeroed, so the two unused bytes of the inline field are zero.
    uint8_t b[4] = {};
    WriteLE16(b, value);
    Add(tag, ttShort, 1, b, 2);
}

// An empty text adds no tag at all.
void TPXTIFFIFDWriter::AddString(uint16_t tag, const std::string& text)
{
    if (text.empty())
        return;
    // The terminating zero is always written: an inline text of four characters would lose it.
    std::string s = text.substr(0, std::min(text.find('\0'), text.size()));
    // The text is cut at its first NUL. Text that is empty after the cut, or too long for a 32-bit
    // count, is dropped.
    if (s.empty() || s.size() >= UINT32_MAX)
        return;
    // The count includes the zero byte. "ABC" gives count 4 and stays inline; "ABCD" gives 5
    // bytes, stored out of line.
    Add(tag, ttASCII, uint32_t(s.size() + 1), reinterpret_cast<const uint8_t*>(s.c_str()), int64_t(s.size() + 1));
}

void TPXTIFFIFDWriter::AddRationals(uint16_t tag, const std::vector<double>& values)
{
    if (values.empty())
        return;
    // Eight bytes per value: the numerator, then the denominator, both little-endian.
    std::vector<uint8_t> b(values.size() * 8);
    for (size_t i = 0; i < values.size(); ++i) {
        uint32_t n, d;
        Fraction(values[i], n, d);
        WriteLE32(b.data() + i * 8, n);
        WriteLE32(b.data() + i * 8 + 4, d);
    }
    Add(tag, ttRational, uint32_t(values.size()), b.data(), int64_t(b.size()));
}

void TPXTIFFIFDWriter::AddRational(uint16_t tag, double value) { AddRationals(tag, {value}); }

// The magnitude goes through Fraction. Both parts are then limited to the signed 32-bit range, and
// the sign is put on the numerator. For example -0.5 gives 1/2, written as 0xFFFFFFFF and 2.
void TPXTIFFIFDWriter::AddSRational(uint16_t tag, double value)
{
    uint32_t n, d;
    Fraction(std::fabs(value), n, d);
    n = std::min<uint32_t>(n, INT32_MAX);
    d = std::min<uint32_t>(d, INT32_MAX);
    uint8_t b[8];
    WriteLE32(b, value < 0 ? uint32_t(-int32_t(n)) : n);
    WriteLE32(b + 4, d);
    Add(tag, ttSRational, 1, b, 8);
}

void TPXTIFFIFDWriter::AddShorts(uint16_t tag, const std::vector<uint16_t>& values)
{
    if (values.empty())
        return;
    // SHORT arrays of up to two values stay inline; longer arrays go out of line through Add.
    std::vector<uint8_t> b(values.size() * 2);
    for (size_t i = 0; i < values.size(); ++i)
        WriteLE16(b.data() + i * 2, values[i]);
    Add(tag, ttShort, uint32_t(values.size()), b.data(), int64_t(b.size()));
}

void TPXTIFFIFDWriter::AddLongs(uint16_t tag, const std::vector<uint32_t>& values)
{
    if (values.empty())
        return;
    std::vector<uint8_t> b(values.size() * 4);
    for (size_t i = 0; i < values.size(); ++i)
        WriteLE32(b.data() + i * 4, values[i]);
    Add(tag, ttLong, uint32_t(values.size()), b.data(), int64_t(b.size()));
}

// A count of zero, a negative count or a count past 32 bits adds nothing. Callers can therefore
// hand in empty buffers unchecked.
void TPXTIFFIFDWriter::AddBytes(uint16_t tag, uint16_t type, const uint8_t* data, int64_t count)
{
    if (count <= 0 || count > int64_t(UINT32_MAX))
        return;
    Add(tag, type, uint32_t(count), data, count);
}

// The text is stored as BYTE values of UTF-16LE, terminator included, so the count is in bytes
// rather than characters.
void TPXTIFFIFDWriter::AddWideString(uint16_t tag, const std::string& utf8)
{
    if (utf8.empty())
        return;
    const std::vector<uint8_t> b = UTF16LE(utf8);
    AddBytes(tag, ttByte, b.data(), int64_t(b.size()));
}

bool TPXTIFFIFDWriter::Has(uint16_t tag) const
{
    return std::any_of(entries_.begin(), entries_.end(), [tag](const Entry& e) { return e.tag == tag; });
}

// Aligns, then sorts the entries by ascending tag as TIFF directories require. The layout is a
// 2-byte count, 12 bytes per entry and a 4-byte next-directory link.
uint32_t TPXTIFFIFDWriter::Write(uint32_t nextIFD)
{
    if (!Align())
        return 0;
    std::stable_sort(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) { return a.tag < b.tag; });
    const uint32_t off = Offset();
    // The entry count field holds 16 bits.
    if (!ok_ || entries_.size() > 0xFFFF) {
        ok_ = false;
        return 0;
    }
    std::vector<uint8_t> b(2 + entries_.size() * 12 + 4);
    WriteLE16(b.data(), uint16_t(entries_.size()));
    for (size_t i = 0; i < entries_.size(); ++i) {
        uint8_t* e = b.data() + 2 + i * 12;
        WriteLE16(e, entries_[i].tag);
        WriteLE16(e + 2, entries_[i].type);
        WriteLE32(e + 4, entries_[i].count);
        std::memcpy(e + 8, entries_[i].value, 4);
    }
    WriteLE32(b.data() + b.size() - 4, nextIFD);
    // Records where the next-directory link sits (relative to base_), so the chain can be extended
    // later.
    nextField_ = int64_t(off) + int64_t(b.size()) - 4;
    if (stream_.Write(b.data(), int64_t(b.size())) != int64_t(b.size())) {
        ok_ = false;
        return 0;
    }
    // Returns the directory's offset, or 0 on any failure; callers use 0 as the failure mark.
    return off;
}

TTIFFWriterContext::TTIFFWriterContext() = default;
TTIFFWriterContext::~TTIFFWriterContext() = default;

namespace {

// About 512 KiB of bitmap rows per strip when no strip count is requested.
constexpr int64_t kStripTarget = 524288;

// Step turns a row count into a percentage through scale (100 divided by the height) and passes
// the last reported value to PXProgressStep. The strip loop stops when Step returns false.
struct Progress {
    TProgressRecord& record;
    double scale = 0.0;
    int last = -1;
    bool Step(int64_t done) { return PXProgressStep(record, int(PXTrunc(double(done) * scale)), last); }
};

// How one row of the working bitmap becomes a row of file samples.
enum TRowKind : uint8_t {
    rkBilevel,   // px1g bytes (inverted for CCITT)
    rkIndex,     // px24RGB through the quantizer: palette indices or grey levels
    rkRGB,       // px24RGB as red, green, blue (alpha)
    rkRGBToCMYK, // px24RGB through the colour converter to CMYK, ink bytes (alpha)
    rkRGBToLab,  // px24RGB through the colour converter to CIELab
    rkCopy,      // px8p, px8g, px16g, px32f, pxRGB48: the bytes as they are
    rkCMYK,      // pxCMYK bytes inverted to ink (alpha)
};

// The decided layout with the bitmap the rows come from.
struct TLayout {
    // Either the caller's bitmap or Owned, the converted copy made while the layout was being
    // decided.
    TPXBitmap* Work = nullptr;
    std::unique_ptr<TPXBitmap> Owned;
    TPXBitmap* AlphaSource = nullptr;  // px8g plane of the work bitmap's size, when alpha is written
    TRowKind Kind = rkCopy;
    // Colour samples plus one when alpha is written, as given in SamplesPerPixel and
    // BitsPerSample.
    int32_t TotalSamples = 1;           // with alpha
    // The TIFF SampleFormat value: 1 for unsigned integers, 3 for px32f floats.
    int32_t SampleFormat = 1;
    // Bytes of one file row, rounded up to whole bytes. For example 10 pixels of one 1-bit sample
    // take (10 + 7) / 8 = 2 bytes.
    int64_t RowBytes = 0;
};

// Stops at the first pixel below 255. A fully opaque alpha channel counts as no alpha, so no extra
// sample is written.
bool AlphaIsOpaque(TPXBitmap& alpha)
{
    const int32_t w = alpha.Width(), h = alpha.Height();
    for (int32_t y = 0; y < h; ++y) {
        const uint8_t* r = alpha.Scanline(y);
        for (int32_t x = 0; x < w; ++x)
            if (r[x] != 255)
                return false;
    }
    return true;
}

// A px24RGB copy of the bitmap with its alpha channel kept beside it.
std::unique_ptr<TPXBitmap> RGBCopy(TPXBitmap& source)
{
    // A px32RGB copy turns its fourth byte into the alpha channel and must end as px24RGB, or
    // there is no copy.
    auto copy = std::make_unique<TPXBitmap>(&source);
    if (copy->PixelFormat() == px32RGB) {
        copy->AlphaFromLastByte(true);
        return copy->PixelFormat() == px24RGB ? std::move(copy) : nullptr;
    }
    // For other formats the alpha channel is detached before the format change and put back
    // afterwards, so the conversion leaves it alone.
    std::unique_ptr<TPXBitmap> alpha = copy->DetachAlphaChannel();
    copy->SetPixelFormat(px24RGB);
    // A changed width, like a wrong format, means the conversion failed.
    if (copy->PixelFormat() != px24RGB || copy->Width() != source.Width())
        return nullptr;
    if (alpha)
        copy->ReplaceAlphaChannel(alpha.release());
    return copy;
}

// The layout-choice steps, adjusting the request in params and filling the context. False when
// a working copy could not be made.
bool DecideLayout(TPXBitmap& bitmap, TIOParams& p, TTIFFWriterContext& c, TLayout& L)
{
    // Works on the caller's bitmap until a step needs a converted copy.
    L.Work = &bitmap;
    TPXPixelFormat pf = bitmap.PixelFormat();
    // Only these eight formats are read directly. Any other format is written from a px24RGB copy.
    if (pf != px1g && pf != px8p && pf != px8g && pf != px16g && pf != px24RGB && pf != px32f && pf != pxCMYK &&
        pf != pxRGB48) {
        L.Owned = RGBCopy(bitmap);
        if (!L.Owned)
            return false;
        L.Work = L.Owned.get();
        pf = px24RGB;
    }
    // Alpha counts only when it matches the working bitmap's size and holds at least one pixel
    // below 255.
    TPXBitmap* alpha = L.Work->AlphaChannelIfPresent();
    const bool hasAlpha = alpha && alpha->Width() == L.Work->Width() && alpha->Height() == L.Work->Height() &&
                          !AlphaIsOpaque(*alpha);

    // The request as held in params. comp uses the TiffCompression values and photo uses the
    // TiffPhotometric values of the enums above.
    int32_t bits = p.BitsPerSample, samples = p.SamplesPerPixel, photo = p.TiffPhotometric;
    int32_t comp = p.TiffCompression;
    c.JPEGQuality = std::clamp(p.TiffJPEGQuality, 1, 100);
    c.JPEGColorSpace = p.TiffJPEGColorSpace;

    if (pf == px1g || pf == px24RGB) {
        // 1.
        if (comp == 7) {
            // A JPEG request is 8 bits of one or three samples; any other sample count becomes
            // three.
            bits = 8;
            if (samples != 1 && samples != 3)
                samples = 3;
        }
        // 2.
        if (samples == 1 && bits == 1)
            photo = 1;
        // 3.
        if (pf == px24RGB && samples < 3 && bits == 8) {
            // An 8-bit colour request of fewer than three samples becomes a palette page. With
            // real alpha it becomes uncompressed RGBA instead, because alpha is never written for
            // palette rows.
            if (!hasAlpha) {
                photo = 3;
                samples = 1;
            } else {
                photo = 2;
                samples = 4;
                comp = 0;
            }
        }
        // 4.
        const bool bilevel = samples == 1 && bits == 1 && (photo == 0 || photo == 1);
        // A px1g bitmap that is not to be written bilevel is widened to RGB. A colour bitmap asked
        // for bilevel is reduced to one bit.
        if (!bilevel && pf == px1g) {
            L.Owned = RGBCopy(*L.Work);
            if (!L.Owned)
                return false;
            L.Work = L.Owned.get();
            pf = px24RGB;
        } else if (bilevel && pf != px1g) {
            TPXOneBitImage one;
            if (!PXReduceToOneBit(*L.Work, one))
                return false;
            // Takes over the reduced bitmap when the reduction made one; otherwise a new bitmap is
            // built from one.Bitmap.
            L.Owned = one.Owned ? std::move(one.Owned) : std::make_unique<TPXBitmap>(one.Bitmap);
            L.Work = L.Owned.get();
            pf = px1g;
        }
        // 5.
        if (pf == px24RGB) {
            // These requests take the multi-sample path: several samples, bits above 8 other than
            // 16, or under 2 bits without a palette. One or four samples become three 8-bit
            // samples. For example one 1-bit sample with photometric RGB becomes 3 x 8 bits here,
            // and step 7 turns it into RGB.
            if (samples > 1 || (bits > 8 && bits != 16) || (bits < 2 && photo != 3)) {
                if (samples == 1 || samples == 4) {
                    samples = 3;
                    bits = 8;
                    photo = 1;
                }
            } else {
                // Otherwise the bitmap is quantized to 2^bits colours, capped at 256. For example
                // 4 bits gives 16 colours, and 8 or 16 bits give 256.
                const int32_t n = bits >= 8 ? 256 : (1 << bits);
                c.Palette.assign(256, TRGB{});
                c.Quantizer = std::make_unique<TPXQuantizer>(L.Work, n, 0, c.Palette.data());
                c.Palette.resize(size_t(n));
                // A grey result becomes a grey-level page.
                if (c.Quantizer->Gray()) {
                    photo = 1;
                    c.GreyQuantizer = true;
                } else {
                    // A palette result holds at most 8 bits per index and keeps only LZW, PackBits
                    // or Deflate; any other compression becomes none.
                    photo = 3;
                    if (bits == 16)
                        bits = 8;
                    if (comp != 5 && comp != 8 && comp != 9)
                        comp = 0;
                }
            }
        }
        // 6.
        if (photo == 3 && samples >= 2)
            photo = 2;
        // 7.
        if (pf == px24RGB) {
            // Deep multi-sample colour is lowered to 8-bit RGB.
            if (bits > 8 && samples > 1) {
                samples = 3;
                bits = 8;
                photo = 2;
            }
            // Three grey samples make no sense, so they are written as RGB.
            if ((photo == 0 || photo == 1) && samples == 3 && bits == 8)
                photo = 2;
            // YCbCr is kept only for JPEG data.
            if (photo == 6 && comp != 7)
                photo = 2;
            // RGB holds three colour samples; alpha, when written, is added later as a separate
            // extra sample.
            if (photo == 2 && samples >= 4)
                samples = 3;
        }
        // A one-sample 1-bit page cannot be RGB; it becomes black-is-zero.
        if (photo == 2 && samples == 1 && bits == 1)
            photo = 1;
    } else {
        // Bitmaps whose samples are written as they are keep the layout of their format.
        switch (pf) {
        case px8p: photo = 3; bits = 8; samples = 1; break;
        case px8g: photo = 1; bits = 8; samples = 1; break;
        case px16g: photo = 1; bits = 16; samples = 1; break;
        case px32f: photo = 1; bits = 32; samples = 1; break;
        case pxCMYK: photo = 5; bits = 8; samples = 4; break;
        default: photo = 2; bits = 16; samples = 3; break;  // pxRGB48
        }
        // JPEG takes 8-bit grey or colour; a palette page is written losslessly.
        if ((comp == 6 || comp == 7) && pf != px8g)
            comp = 0;
        // Palette pages keep LZW, PackBits, Deflate or Adobe Deflate and are otherwise
        // uncompressed.
        if (pf == px8p && comp != 5 && comp != 8 && comp != 9 && comp != 10)
            comp = 0;
    }
    // 8.
    switch (photo) {
    // White-is-zero folds into black-is-zero; transparency mask and YCbCr fold into RGB; CMYK
    // always has four samples.
    case 0:
    case 1: photo = 1; break;
    case 4:
    case 6: photo = 2; break;
    case 5: samples = 4; break;
    default: break;
    }
    // CIELab is written only from 8-bit RGB rows.
    if (photo == 7 && (pf != px24RGB || bits != 8))
        photo = 2;
    // RGB converted to CMYK is always 8 bits per ink.
    if (photo == 5 && pf == px24RGB)
        bits = 8;
    // 9.
    c.Predictor = 1;
    c.T4Options = 0;
    // CCITT coding takes only 1-bit bitmaps; any other bitmap is stored uncompressed.
    const bool ccitt = comp >= 1 && comp <= 4;
    if (ccitt && pf != px1g)
        comp = 0;
    // Maps the request to TIFF compression values: 1 none, 2 modified Huffman, 3 T.4 (option bit 1
    // for 2-D coding), 4 T.6, 5 LZW, 6 and 7 JPEG, 32773 PackBits and 32946 Deflate. LZW starts
    // with the horizontal predictor.
    switch (comp) {
    case 0: c.Compression = 1; break;
    case 1: c.Compression = 2; break;
    case 2: c.Compression = 3; break;
    case 3: c.Compression = 3; c.T4Options = 1; break;
    case 4: c.Compression = 4; break;
    case 5: c.Compression = 5; c.Predictor = 2; break;
    case 6:
    case 7: {
        c.Compression = uint16_t(comp);
        bits = 8;
        // A CMYK JPEG stream holds inverted (Adobe) samples that other TIFF readers take as ink:
        // CMYK and YCCK requests are written as RGB.
        // Old-style JPEG colour pages are taken as YCbCr by other readers whatever their
        // photometric says, so RGB data would come out in wrong colours there: they are YCbCr.
        switch (c.JPEGColorSpace) {
        // Colour space 1 gives a one-sample grey JPEG and 2 gives YCbCr; the other spaces follow
        // the comment above.
        case 1: photo = 1; samples = 1; break;
        case 2: photo = 6; samples = 3; break;
        default:
            photo = comp == 6 ? 6 : 2;
            samples = 3;
            c.JPEGColorSpace = comp == 6 ? 2 : 0;
            break;
        }
        break;
    }
    case 8: c.Compression = 32773; break;
    case 9:
    // Deflate uses the predictor only when it is asked for explicitly.
    case 10: c.Compression = 32946; c.Predictor = p.TiffPredictor == 2 ? 2 : 1; break;
    // Any other value, tcOther among them, is stored uncompressed.
    default: c.Compression = 1; break;
    }
    // CCITT pages are stored white-is-zero, so the bitmap's bits go out inverted.
    if (c.Compression >= 2 && c.Compression <= 4) {
        photo = 0;
        c.InvertBits = true;
    }
    // Only 1 and 2 are kept; the tag is written for CCITT pages alone.
    c.FillOrder = p.TiffFillOrder == 2 ? 2 : 1;
    // 10.
    if (p.TiffPredictor == 1)
        c.Predictor = 1;
    // The predictor stays only on 8-bit rows of one or three samples that are neither palette nor
    // black-is-zero and carry no alpha. For example LZW on 8-bit RGB keeps it, while LZW on a grey
    // page drops it.
    if (!(bits == 8 && (samples == 1 || samples == 3) && photo != 3 && photo != 1 && !hasAlpha))
        c.Predictor = 1;

    c.Photometric = photo;
    // px1g rows are always one bit, whatever the request said.
    c.BitsPerSample = pf == px1g ? 1 : bits;
    c.SamplesPerPixel = samples;
    c.Params = &p;

    // Row kinds and what they need.
    if (pf == px1g) {
        // Bilevel rows are a single sample.
        L.Kind = rkBilevel;
        c.SamplesPerPixel = 1;
    } else if (pf == px24RGB) {
        if (c.Compression == 6 || c.Compression == 7)
            L.Kind = rkRGB;  // the JPEG writer takes the bitmap itself
        else if (photo == 5)
            L.Kind = rkRGBToCMYK;
        else if (photo == 7)
            L.Kind = rkRGBToLab, c.SamplesPerPixel = 3;
        else if (c.Quantizer && (photo == 1 || photo == 3) && samples == 1)
            L.Kind = rkIndex;
        else {
            // Any remaining colour case is written as 8-bit RGB.
            L.Kind = rkRGB;
            c.SamplesPerPixel = 3;
            c.BitsPerSample = 8;
            if (photo != 2)
                c.Photometric = 2;
        }
    } else if (pf == pxCMYK) {
        L.Kind = rkCMYK;
    } else {
        L.Kind = rkCopy;
        if (pf == px32f)
            L.SampleFormat = 3;
    }
    // Index rows are 1 to 8 bits or exactly 16 bits; other widths fall back to 8.
    if (L.Kind == rkIndex && c.BitsPerSample > 8 && c.BitsPerSample != 16)
        c.BitsPerSample = 8;
    // The quantizer is kept only for index rows, which call it for every row.
    if (L.Kind != rkIndex) {
        c.Quantizer.reset();
        c.GreyQuantizer = false;
    }
    // A px8p page copies up to 256 palette entries; the remaining entries stay black.
    if (pf == px8p) {
        c.Palette.assign(256, TRGB{});
        const int32_t n = std::min(L.Work->PaletteLength(), 256);
        for (int32_t i = 0; i < n; ++i)
            c.Palette[size_t(i)] = L.Work->PaletteColor(i);
    } else if (!(L.Kind == rkIndex && c.Photometric == 3)) {
        c.Palette.clear();
    }

    // Alpha: unassociated extra sample after 8-bit RGB or CMYK colours, for the compressions
    // that keep it.
    const bool alphaKind = L.Kind == rkRGB || L.Kind == rkRGBToCMYK || L.Kind == rkCMYK;
    // Alpha goes out only with RGB or CMYK rows and with no compression, LZW or PackBits.
    c.Alpha = hasAlpha && alphaKind && (c.Compression == 1 || c.Compression == 5 || c.Compression == 32773);
    L.AlphaSource = c.Alpha ? L.Work->AlphaChannelIfPresent() : nullptr;
    // Alpha and the predictor never go together.
    if (c.Alpha && c.Predictor == 2)
        c.Predictor = 1;
    L.TotalSamples = c.SamplesPerPixel + (c.Alpha ? 1 : 0);
    // For example 100 RGB pixels with alpha at 8 bits take (100 * 4 * 8 + 7) / 8 = 400 bytes, and
    // 10 pixels at 4 bits take 5 bytes.
    L.RowBytes = (int64_t(L.Work->Width()) * L.TotalSamples * c.BitsPerSample + 7) / 8;

    // The adjusted request, as the steps leave it.
    p.BitsPerSample = c.BitsPerSample;
    p.SamplesPerPixel = c.SamplesPerPixel;
    return true;
}

// Packs one value per byte into samples of `bits` bits, most significant first.
void PackBits(const uint8_t* values, int32_t count, int32_t bits, uint8_t* out)
{
    // acc holds the bits not yet written and n counts them. A byte goes out as soon as eight bits
    // are waiting, and the last partial byte is padded with zeros on the right. For example 4-bit
    // values 1, 2, 3 give 0x12, then 0x30. Bits already written may shift out of the 32-bit
    // accumulator, which unsigned arithmetic allows.
    uint32_t acc = 0;
    int32_t n = 0;
    for (int32_t i = 0; i < count; ++i) {
        acc = (acc << bits) | (values[i] & ((1u << bits) - 1));
        n += bits;
        while (n >= 8) {
            n -= 8;
            *out++ = uint8_t(acc >> n);
        }
    }
    if (n > 0)
        *out = uint8_t(acc << (8 - n));
}

// Turns rows of the working bitmap into rows of file samples.
class TRowConverter {
public:
    TRowConverter(TTIFFWriterContext& c, TLayout& L) : c_(c), L_(L)
    {
        const int32_t w = L.Work->Width();
        // Eight spare bytes past the row.
        row_.assign(size_t(L.RowBytes) + 8, 0);
        if (L.Kind == rkIndex)
            indices_.resize(size_t(w));
        if (L.Kind == rkRGBToCMYK)
            cmyk_.resize(size_t(w));
    }

    // The file row of bitmap row y (valid until the next call).
    const uint8_t* Row(int32_t y)
    {
        // The returned buffer is reused, so each row must be consumed before the next call.
        const int32_t w = L_.Work->Width();
        const uint8_t* s = L_.Work->Scanline(y);
        const uint8_t* a = L_.AlphaSource ? L_.AlphaSource->Scanline(y) : nullptr;
        uint8_t* d = row_.data();
        switch (L_.Kind) {
        case rkBilevel: {
            // The bitmap's packed 1-bit bytes, inverted for CCITT coding.
            const int64_t n = (int64_t(w) + 7) / 8;
            if (c_.InvertBits)
                for (int64_t i = 0; i < n; ++i)
                    d[i] = uint8_t(~s[i]);
            else
                std::memcpy(d, s, size_t(n));
            // Zeroes the unused bits of the last byte. For example with w = 10 the mask is 0xC0,
            // keeping the two real pixels.
            if (w & 7)
                d[n - 1] &= uint8_t(0xFF00 >> (w & 7));
            break;
        }
        case rkIndex: {
            // The quantizer gives one index or grey level per pixel.
            c_.Quantizer->MapRow(reinterpret_cast<const TRGB*>(s), indices_.data(), w);
            if (c_.BitsPerSample == 8) {
                std::memcpy(d, indices_.data(), size_t(w));
            } else if (c_.BitsPerSample == 16) {
                // 16-bit levels scale 0..255 by 257 to 0..65535, little-endian to match the "II"
                // header.
                for (int32_t x = 0; x < w; ++x)
                    WriteLE16(d + 2 * x, uint16_t(indices_[size_t(x)] * 257));
            } else {
                PackBits(indices_.data(), w, c_.BitsPerSample, d);
            }
            break;
        }
        case rkRGB: {
            if (!a) {
                // The bitmap's three bytes come out in reversed order, with alpha interleaved as
                // the fourth sample when present.
                SwapRedBlue24(s, d, w);
            } else {
                for (int32_t x = 0; x < w; ++x, s += 3, d += 4) {
                    d[0] = s[2];
                    d[1] = s[1];
                    d[2] = s[0];
                    d[3] = a[x];
                }
            }
            break;
        }
        case rkRGBToCMYK: {
            // Converts the colours to CMYK, then complements each byte as the ink value, adding
            // alpha as a fifth sample.
            RGBToCMYKRow(reinterpret_cast<const TRGB*>(s), cmyk_.data(), w);
            const uint8_t* k = reinterpret_cast<const uint8_t*>(cmyk_.data());
            const int step = a ? 5 : 4;
            for (int32_t x = 0; x < w; ++x, k += 4, d += step) {
                d[0] = uint8_t(~k[0]);
                d[1] = uint8_t(~k[1]);
                d[2] = uint8_t(~k[2]);
                d[3] = uint8_t(~k[3]);
                if (a)
                    d[4] = a[x];
            }
            break;
        }
        case rkRGBToLab:
            // The converter writes its Lab values directly into the row buffer.
            RGBToLabRow(reinterpret_cast<const TRGB*>(s), reinterpret_cast<TCIELab*>(d), w);
            break;
        case rkCMYK: {
            const int step = a ? 5 : 4;
            for (int32_t x = 0; x < w; ++x, s += 4, d += step) {
                d[0] = uint8_t(~s[0]);
                d[1] = uint8_t(~s[1]);
                d[2] = uint8_t(~s[2]);
                d[3] = uint8_t(~s[3]);
                if (a)
                    d[4] = a[x];
            }
            break;
        }
        case rkCopy:
            // These formats are stored byte for byte.
            std::memcpy(d, s, size_t(L_.RowBytes));
            break;
        }
        // Runs from the end of the row backwards, so each subtraction still sees the unchanged
        // left neighbour. For example RGB 10,20,30 then 12,25,31 becomes 10,20,30 then 2,5,1.
        if (c_.Predictor == 2) {
            // Each sample minus the same sample of the pixel to its left (8-bit samples only).
            uint8_t* r = row_.data();
            const int64_t step = L_.TotalSamples;
            for (int64_t i = L_.RowBytes - 1; i >= step; --i)
                r[i] = uint8_t(r[i] - r[i - step]);
        }
        return row_.data();
    }

private:
    TTIFFWriterContext& c_;
    TLayout& L_;
    std::vector<uint8_t> row_, indices_;
    std::vector<TCMYK> cmyk_;
};

// Bytes on their way to the stream, written in blocks of about 1 MiB.
class TSink {
public:
    // The extra reserve gives room for the bytes of the row that crosses the block size before
    // Pump flushes.
    TSink(TStream& s) : s_(s) { buf_.reserve(kBlock + 65536); }
    std::vector<uint8_t>& Buffer() { return buf_; }
    void Pump()
    {
        if (buf_.size() >= kBlock)
            Flush();
    }
    // Total still counts bytes whose write failed; after a failure ok_ stays false and nothing
    // more is written.
    void Flush()
    {
        if (!buf_.empty() && ok_ && s_.Write(buf_.data(), int64_t(buf_.size())) != int64_t(buf_.size()))
            ok_ = false;
        written_ += int64_t(buf_.size());
        buf_.clear();
    }
    // Bytes handed to the sink so far.
    int64_t Total() const { return written_ + int64_t(buf_.size()); }
    bool Ok() const { return ok_; }

private:
    static constexpr size_t kBlock = size_t(1) << 20;
    TStream& s_;
    std::vector<uint8_t> buf_;
    int64_t written_ = 0;
    bool ok_ = true;
};

// One strip's coder over the compressions that go row by row.
class TStripCoder {
public:
    // Deflate effort 0 maps to level 1, 2 maps to level 9, and anything else uses zlib's default.
    TStripCoder(TTIFFWriterContext& c, int32_t width, int32_t zipEffort) : c_(c)
    {
        if (c.Compression == 32946) {
            std::memset(&z_, 0, sizeof z_);
            const int level = zipEffort == 0 ? 1 : (zipEffort == 2 ? 9 : Z_DEFAULT_COMPRESSION);
            // zInit_ records whether deflateEnd is owed by the destructor.
            zOk_ = zInit_ = deflateInit(&z_, level) == Z_OK;
        }
        if (c.Compression >= 2 && c.Compression <= 4) {
            const TPXCCITTMode mode = c.Compression == 2 ? ccittModifiedHuffman : c.Compression == 3 ? ccittT4 : ccittT6;
            ccitt_ = std::make_unique<TPXCCITTEncoder>(width, mode, (c.T4Options & 1) != 0, c.FillOrder == 2);
        }
    }
    ~TStripCoder()
    {
        if (zInit_)
            deflateEnd(&z_);
    }
    TStripCoder(const TStripCoder&) = delete;
    TStripCoder& operator=(const TStripCoder&) = delete;

    // Only the zlib coder can fail here.
    bool Ok() const { return c_.Compression != 32946 || zOk_; }

    void Begin(std::vector<uint8_t>& out)
    {
        switch (c_.Compression) {
        case 5: lzw_.Begin(out); break;
        // Each strip is reset so that it is an independent zlib stream that can be decoded on its
        // own.
        case 32946: zOk_ = zOk_ && deflateReset(&z_) == Z_OK; break;
        case 2:
        case 3:
        case 4: ccitt_->BeginStrip(); break;
        default: break;
        }
    }
    void Row(const uint8_t* row, int64_t n, std::vector<uint8_t>& out)
    {
        switch (c_.Compression) {
        case 5: lzw_.Encode(row, n, out); break;
        case 32773: PXPackBitsEncode(row, n, out); break;
        case 32946: Deflate(row, n, Z_NO_FLUSH, out); break;
        case 2:
        case 3:
        case 4: ccitt_->EncodeRow(row, out); break;
        // Uncompressed rows are appended as they are.
        default: out.insert(out.end(), row, row + n); break;
        }
    }
    void End(std::vector<uint8_t>& out)
    {
        switch (c_.Compression) {
        case 5: lzw_.End(out); break;
        // Z_FINISH flushes what is left and ends the strip's zlib stream.
        case 32946: Deflate(nullptr, 0, Z_FINISH, out); break;
        case 2:
        case 3:
        case 4: ccitt_->EndStrip(out); break;
        default: break;
        }
    }

private:
    // Grows out by a chunk per pass and trims it to what deflate produced. For example a 3000-byte
    // row gets max(2524, 16384) = 16384 bytes of room. Rows keep going until all input is taken
    // with output room to spare; the finish keeps going until the stream end is reached.
    void Deflate(const uint8_t* data, int64_t n, int flush, std::vector<uint8_t>& out)
    {
        if (!zOk_)
            return;
        z_.next_in = const_cast<Bytef*>(data);
        z_.avail_in = uInt(n);
        for (;;) {
            const size_t base = out.size();
            const size_t room = std::max<size_t>(size_t(n) / 2 + 1024, 16384);
            out.resize(base + room);
            z_.next_out = out.data() + base;
            z_.avail_out = uInt(room);
            const int r = deflate(&z_, flush);
            out.resize(base + (room - z_.avail_out));
            if (r == Z_STREAM_ERROR) {
                zOk_ = false;
                return;
            }
            if (flush == Z_FINISH ? r == Z_STREAM_END : (z_.avail_in == 0 && z_.avail_out != 0))
                return;
        }
    }

    TTIFFWriterContext& c_;
    TPXTIFFLZWEncoder lzw_;
    z_stream z_{};
    bool zOk_ = true, zInit_ = false;
    std::unique_ptr<TPXCCITTEncoder> ccitt_;
};

// ---------------------------------------------------------------------------------------------
// Tags.

template <size_t N> std::vector<double> Reals(const double (&v)[N]) { return std::vector<double>(v, v + N); }
// True for every one of the N values at or above min; the tag writers use it to tell set arrays
// from unset ones.
template <size_t N> bool AllAtLeast(const double (&v)[N], double min)
{
    return std::all_of(v, v + N, [min](double x) { return x >= min; });
}

void ExifFields(TPXTIFFIFDWriter& w, const TPXExifFields& f)
{
    // Unset values follow sentinels: negative for rationals, -1000 or less for signed rationals,
    // out of range for shorts and longs. Such values are skipped.
    auto real = [&w](uint16_t tag, double v) {
        if (v >= 0)
            w.AddRational(tag, v);
    };
    auto sreal = [&w](uint16_t tag, double v) {
        if (v > -1000)
            w.AddSRational(tag, v);
    };
    auto shortv = [&w](uint16_t tag, int32_t v) {
        if (v >= 0 && v <= 0xFFFF)
            w.AddShort(tag, uint16_t(v));
    };
    auto longv = [&w](uint16_t tag, int32_t v) {
        if (v >= 0)
            w.AddLong(tag, uint32_t(v));
    };
    auto undef = [&w](uint16_t tag, const std::string& v) {
        w.AddBytes(tag, ttUndefined, reinterpret_cast<const uint8_t*>(v.data()), int64_t(v.size()));
    };
    real(33434, f.ExposureTime);
    real(33437, f.FNumber);
    shortv(34850, f.ExposureProgram);
    // Two ISO values go as a SHORT pair when both are set; one value goes alone.
    if (f.ISOSpeedRatings[0] >= 0) {
        if (f.ISOSpeedRatings[1] >= 0)
            w.AddShorts(34855, {uint16_t(f.ISOSpeedRatings[0]), uint16_t(f.ISOSpeedRatings[1])});
        else
            shortv(34855, f.ISOSpeedRatings[0]);
    }
    // Version "0230" is written when the record has none, and any version is cut to four bytes.
    undef(36864, f.ExifVersion.empty() ? std::string("0230") : f.ExifVersion.substr(0, 4));
    w.AddString(36867, f.DateTimeOriginal);
    w.AddString(36868, f.DateTimeDigitized);
    real(37122, f.CompressedBitsPerPixel);
    // A negative shutter speed counts as unset, so it is never written.
    sreal(37377, f.ShutterSpeedValue < 0 ? -1000 : f.ShutterSpeedValue);
    real(37378, f.ApertureValue);
    sreal(37379, f.BrightnessValue);
    sreal(37380, f.ExposureBiasValue);
    real(37381, f.MaxApertureValue);
    real(37382, f.SubjectDistance);
    shortv(37383, f.MeteringMode);
    shortv(37384, f.LightSource);
    shortv(37385, f.Flash);
    real(37386, f.FocalLength);
    if (!f.MakerNote.empty())
        w.AddBytes(tagMakerNote, ttUndefined, f.MakerNote.data(), int64_t(f.MakerNote.size()));
    if (!f.UserComment.empty()) {
        // An 8-byte name of the character code, then the text (UTF-16LE for "UNICODE").
        std::vector<uint8_t> body;
        const bool unicode = f.UserCommentCode == "UNICODE";
        const char* name = unicode ? "UNICODE" : "ASCII";
        body.assign(name, name + std::strlen(name));
        // The code name is padded to eight bytes with zeros.
        body.resize(8, 0);
        if (unicode) {
            std::vector<uint8_t> u = UTF16LE(f.UserComment);
            // Drops the two-byte zero terminator that UTF16LE appended.
            body.insert(body.end(), u.begin(), u.end() - 2);
        } else {
            body.insert(body.end(), f.UserComment.begin(), f.UserComment.end());
        }
        w.AddBytes(tagUserComment, ttUndefined, body.data(), int64_t(body.size()));
    }
    w.AddString(37520, f.SubsecTime);
    w.AddString(37521, f.SubsecTimeOriginal);
    w.AddString(37522, f.SubsecTimeDigitized);
    // An empty FlashPix version adds nothing, because AddBytes skips zero counts.
    undef(40960, f.FlashPixVersion);
    shortv(40961, f.ColorSpace);
    longv(40962, f.PixelXDimension);
    longv(40963, f.PixelYDimension);
    w.AddString(40964, f.RelatedSoundFile);
    real(41486, f.FocalPlaneXResolution);
    real(41487, f.FocalPlaneYResolution);
    shortv(41488, f.FocalPlaneResolutionUnit);
    if (f.SubjectLocation[0] >= 0 && f.SubjectLocation[1] >= 0)
        w.AddShorts(41492, {uint16_t(f.SubjectLocation[0]), uint16_t(f.SubjectLocation[1])});
    real(41493, f.ExposureIndex);
    shortv(41495, f.SensingMethod);
    // FileSource and SceneType are single UNDEFINED bytes, written only in the range 0..255.
    if (f.FileSource >= 0 && f.FileSource <= 255) {
        const uint8_t b = uint8_t(f.FileSource);
        w.AddBytes(41728, ttUndefined, &b, 1);
    }
    if (f.SceneType >= 0 && f.SceneType <= 255) {
        const uint8_t b = uint8_t(f.SceneType);
        w.AddBytes(41729, ttUndefined, &b, 1);
    }
    shortv(41985, f.CustomRendered);
    shortv(41986, f.ExposureMode);
    shortv(41987, f.WhiteBalance);
    real(41988, f.DigitalZoomRatio);
    shortv(41989, f.FocalLengthIn35mmFilm);
    shortv(41990, f.SceneCaptureType);
    shortv(41991, f.GainControl);
    shortv(41992, f.Contrast);
    shortv(41993, f.Saturation);
    shortv(41994, f.Sharpness);
    shortv(41996, f.SubjectDistanceRange);
    w.AddString(42016, f.ImageUniqueID);
    w.AddString(42032, f.CameraOwnerName);
    w.AddString(42033, f.BodySerialNumber);
    w.AddString(42035, f.LensMake);
    w.AddString(42036, f.LensModel);
    w.AddString(42037, f.LensSerialNumber);
    real(42240, f.Gamma);
}

// The record keeps 0 for a GPS value that was never set: a value goes out only when it is not 0
// or its reference field is given, so that no altitude, speed or time is invented.
void GPSFields(TPXTIFFIFDWriter& w, const TPXExifFields& f)
{
    const auto real = [&w](uint16_t tag, double v, bool referenced) {
        if (v != 0 || referenced)
            w.AddRational(tag, v);
    };
    const auto reals = [&w](uint16_t tag, const double (&v)[3], bool referenced) {
        if (v[0] != 0 || v[1] != 0 || v[2] != 0 || referenced)
            w.AddRationals(tag, Reals(v));
    };
    // The version's four bytes are always written.
    w.AddBytes(0, ttByte, f.GPSVersionID, 4);
    w.AddString(1, f.GPSLatitudeRef);
    reals(2, f.GPSLatitude, !f.GPSLatitudeRef.empty());
    w.AddString(3, f.GPSLongitudeRef);
    reals(4, f.GPSLongitude, !f.GPSLongitudeRef.empty());
    // The altitude reference is written as one byte in the range 0..255, and it also makes an
    // altitude of 0 count as set.
    if (f.GPSAltitudeRef >= 0 && f.GPSAltitudeRef <= 255) {
        const uint8_t b = uint8_t(f.GPSAltitudeRef);
        w.AddBytes(5, ttByte, &b, 1);
    }
    real(6, f.GPSAltitude, f.GPSAltitudeRef >= 0);
    // The time stamp counts as set when a date stamp is present.
    reals(7, f.GPSTimeStamp, !f.GPSDateStamp.empty());
    w.AddString(8, f.GPSSatellites);
    w.AddString(9, f.GPSStatus);
    w.AddString(10, f.GPSMeasureMode);
    // Dilution of precision has no reference field, so only a nonzero value goes out.
    real(11, f.GPSDOP, false);
    w.AddString(12, f.GPSSpeedRef);
    real(13, f.GPSSpeed, !f.GPSSpeedRef.empty());
    w.AddString(14, f.GPSTrackRef);
    real(15, f.GPSTrack, !f.GPSTrackRef.empty());
    w.AddString(16, f.GPSImgDirectionRef);
    real(17, f.GPSImgDirection, !f.GPSImgDirectionRef.empty());
    w.AddString(18, f.GPSMapDatum);
    w.AddString(19, f.GPSDestLatitudeRef);
    reals(20, f.GPSDestLatitude, !f.GPSDestLatitudeRef.empty());
    w.AddString(21, f.GPSDestLongitudeRef);
    reals(22, f.GPSDestLongitude, !f.GPSDestLongitudeRef.empty());
    w.AddString(23, f.GPSDestBearingRef);
    real(24, f.GPSDestBearing, !f.GPSDestBearingRef.empty());
    w.AddString(25, f.GPSDestDistanceRef);
    real(26, f.GPSDestDistance, !f.GPSDestDistanceRef.empty());
    w.AddString(29, f.GPSDateStamp);
}

// The descriptive tags: written before the pixels. With EXIF data, the main IFD's EXIF fields
// and the EXIF and GPS directories (written here, pointed to from the page).
void DescriptiveTags(TPXTIFFIFDWriter& w, TStream& stream, int64_t base, TIOParams& p)
{
    // With EXIF data the main directory's fields come from the EXIF record; without it, from
    // params.
    const TPXExifFields& f = p.Exif;
    if (p.ExifHasData) {
        w.AddString(tagImageDescription, f.ImageDescription);
        // The resolution comes from the EXIF record when positive, else from the DPI in params.
        w.AddRational(tagXResolution, f.XResolution > 0 ? f.XResolution : double(p.DpiX));
        w.AddRational(tagYResolution, f.YResolution > 0 ? f.YResolution : double(p.DpiY));
        if (f.Orientation >= 1 && f.Orientation <= 8)
            w.AddShort(tagOrientation, uint16_t(f.Orientation));
        // Resolution unit 2 means inches.
        w.AddShort(tagResolutionUnit, 2);
        w.AddString(tagSoftware, f.Software);
        if (f.Rating >= 0 && f.Rating <= 0xFFFF)
            w.AddShort(tagRating, uint16_t(f.Rating));
        w.AddWideString(tagXPTitle, f.XPTitle);
        w.AddWideString(tagXPComment, f.XPComment);
        w.AddWideString(tagXPAuthor, f.XPAuthor);
        w.AddWideString(tagXPKeywords, f.XPKeywords);
        w.AddWideString(tagXPSubject, f.XPSubject);
        w.AddString(tagArtist, f.Artist);
        w.AddString(tagMake, f.Make);
        w.AddString(tagModel, f.Model);
        w.AddString(tagDateTime, f.DateTime);
        if (AllAtLeast(f.WhitePoint, 0))
            w.AddRationals(tagWhitePoint, Reals(f.WhitePoint));
        if (f.YCbCrPositioning >= 1 && f.YCbCrPositioning <= 2)
            w.AddShort(tagYCbCrPositioning, uint16_t(f.YCbCrPositioning));
        if (AllAtLeast(f.PrimaryChromaticities, 0))
            w.AddRationals(tagPrimaryChromaticities, Reals(f.PrimaryChromaticities));
        if (AllAtLeast(f.YCbCrCoefficients, 0))
            w.AddRationals(tagYCbCrCoefficients, Reals(f.YCbCrCoefficients));
        if (AllAtLeast(f.ReferenceBlackWhite, 0))
            w.AddRationals(tagReferenceBlackWhite, Reals(f.ReferenceBlackWhite));
        w.AddString(tagCopyright, f.Copyright);

        // The EXIF directory is written at once, at the current stream position, with the same
        // base as the page. It therefore lands ahead of the strips.
        TPXTIFFIFDWriter exif(stream, base);
        ExifFields(exif, f);
        // An EXIF writer without entries writes no directory and adds no pointer.
        const uint32_t exifOffset = exif.Count() > 0 ? exif.Write(0) : 0;
        if (!exif.Ok()) {
            w.AddLong(tagExifIFD, 0);  // marks the failure through the stream state below
            return;
        }
        if (exifOffset)
            w.AddLong(tagExifIFD, exifOffset);
        if (f.HasGPS) {
            TPXTIFFIFDWriter gps(stream, base);
            GPSFields(gps, f);
            // A failed GPS directory only drops its pointer; the page is still written.
            const uint32_t gpsOffset = gps.Write(0);
            if (gps.Ok() && gpsOffset)
                w.AddLong(tagGPSIFD, gpsOffset);
        }
    } else {
        // Without EXIF data the resolution is at least 1 DPI.
        w.AddString(tagImageDescription, p.TiffImageDescription);
        w.AddRational(tagXResolution, double(std::max(p.DpiX, 1)));
        w.AddRational(tagYResolution, double(std::max(p.DpiY, 1)));
        w.AddShort(tagResolutionUnit, 2);
    }
}

void MetadataTags(TPXTIFFIFDWriter& w, TIOParams& p)
{
    if (p.IPTC.Count() > 0) {
        std::vector<uint8_t> iim = p.IPTC.SaveToIIM();
        // Padded to a multiple of four. For example 10 bytes of datasets become 12 bytes, or three
        // LONG values.
        iim.resize((iim.size() + 3) & ~size_t(3), 0);
        // IPTC goes as LONG values, as most readers expect; the bytes are those of the datasets.
        std::vector<uint32_t> longs(iim.size() / 4);
        for (size_t i = 0; i < longs.size(); ++i)
            longs[i] = ReadLE32(iim.data() + i * 4);
        w.AddLongs(tagIPTC, longs);
    }
    const std::string xmp = p.XMP();
    // An empty XMP packet or empty buffers below add no tags.
    w.AddBytes(tagXMP, ttByte, reinterpret_cast<const uint8_t*>(xmp.data()), int64_t(xmp.size()));
    w.AddBytes(tagImagingAnnotations, ttUndefined, p.ImagingAnnotations.data(), int64_t(p.ImagingAnnotations.size()));
    // The annotation tag number comes from the global settings and must fall in 1..65535.
    const int32_t annotationTag = PXGlobalSettings().AnnotationTag;
    if (annotationTag > 0 && annotationTag <= 0xFFFF)
        w.AddBytes(uint16_t(annotationTag), ttUndefined, p.Annotations.data(), int64_t(p.Annotations.size()));
    if (!p.InputICCProfile.IsEmpty())
        w.AddBytes(tagICCProfile, ttUndefined, p.InputICCProfile.Raw.data(), int64_t(p.InputICCProfile.Raw.size()));
    w.AddBytes(tagPhotoshop, ttUndefined, p.TiffPhotoshopResources.data(), int64_t(p.TiffPhotoshopResources.size()));
    w.AddBytes(tagImageSourceData, ttUndefined, p.TiffPhotoshopSourceData.data(),
               int64_t(p.TiffPhotoshopSourceData.size()));
}

// Insert mode: where the new directory goes in the chain.
struct TInsertPlace {
    int64_t LinkField = 0;   // offset of the 4-byte field to point at the new directory
    uint32_t OldTarget = 0;  // what that field held (the new directory's next)
    int32_t Pages = 0;       // directories in the chain
};

bool LocateInsertPlace(TStream& s, int32_t index, TInsertPlace& place)
{
    // Only little-endian classic TIFF ("II", 42) is accepted, the form this writer produces.
    const int64_t size = s.Size();
    uint8_t head[8];
    if (size < 8 || s.Seek(0, soBeginning) != 0 || s.Read(head, 8) != 8)
        return false;
    if (head[0] != 0x49 || head[1] != 0x49 || ReadLE16(head + 2) != 42)
        return false;
    // field is the position of the link that currently points at target, starting with the
    // header's first-directory field at byte 4.
    int64_t field = 4;
    uint32_t target = ReadLE32(head + 4);
    int32_t count = 0;
    std::vector<uint32_t> seen;
    bool placed = false;
    while (target != 0) {
        // A damaged chain (outside the file, looping, directory cut short) is refused rather than
        // guessed at: linking into it could lose pages.
        if (target < 8 || int64_t(target) + 2 > size || std::find(seen.begin(), seen.end(), target) != seen.end())
            return false;
        seen.push_back(target);
        // The link into page index is the one the new directory takes over, so the new page comes
        // before it. Index 0 takes the header field; a negative index or one past the end never
        // matches and the page is appended.
        if (!placed && count == index) {
            place.LinkField = field;
            place.OldTarget = target;
            placed = true;
        }
        uint8_t cnt[2];
        if (s.Seek(target, soBeginning) != int64_t(target) || s.Read(cnt, 2) != 2)
            return false;
        // The next-directory link follows the 2-byte count and the 12-byte entries.
        const int64_t next = int64_t(target) + 2 + int64_t(ReadLE16(cnt)) * 12;
        uint8_t nb[4];
        if (next + 4 > size || s.Seek(next, soBeginning) != next || s.Read(nb, 4) != 4)
            return false;
        ++count;
        field = next;
        target = ReadLE32(nb);
        // Stops after 65535 directories.
        if (count > 65535)
            return false;
    }
    if (!placed) {
        // Appending: the last directory's link, which held 0, gets the new directory.
        place.LinkField = field;
        place.OldTarget = 0;
    }
    place.Pages = count;
    return true;
}

bool WriteLE32At(TStream& s, int64_t pos, uint32_t v)
{
    uint8_t b[4];
    WriteLE32(b, v);
    return s.Seek(pos, soBeginning) == pos && s.Write(b, 4) == 4;
}

// Old-style JPEG: the offset of the start-of-scan marker inside a JPEG stream, or -1.
int64_t FindStartOfScan(const std::vector<uint8_t>& j)
{
    // Starts after the two-byte start-of-image marker and steps over each segment by its
    // big-endian length. For example FF E0 00 10 at position 2 moves the search to 2 + 2 + 16 =
    // 20. A byte that is no marker ends the search with -1.
    size_t i = 2;
    while (i + 4 <= j.size()) {
        if (j[i] != 0xFF)
            return -1;
        const uint8_t m = j[i + 1];
        if (m == 0xDA)
            return int64_t(i);
        // A fill byte 0xFF before a marker is skipped one byte at a time.
        if (m == 0xFF) {
            ++i;
            continue;
        }
        i += 2 + size_t((j[i + 2] << 8) | j[i + 3]);
    }
    return -1;
}

// Writes the pixels of the page as JPEG (compression 6 or 7); fills offsets and counts.
bool WriteJPEGData(TStream& stream, int64_t base, TTIFFWriterContext& c, TLayout& L, TPXTIFFIFDWriter& w,
                   TProgressRecord& progress)
{
    // Fresh parameters keep the page's metadata out of the JPEG stream; only quality, colour
    // space, subsampling and DPI are carried over.
    TIOParams jp;
    jp.JpegQuality = c.JPEGQuality;
    jp.JpegColorSpace = uint8_t(c.JPEGColorSpace);
    jp.JpegChromaSubsampling = 1;  // 2 x 2, the YCbCr subsampling TIFF assumes
    jp.JpegProgressive = false;
    jp.DpiX = c.Params->DpiX;
    jp.DpiY = c.Params->DpiY;
    jp.ClearMetadata(0);
    jp.JpegMarkers.Clear();
    TMemoryStream mem;
    // The whole page is encoded into memory first, so its length is known before it is written.
    EncodeJPEG(mem, *L.Work, jp, progress);
    if (progress.Aborted())
        return false;
    std::vector<uint8_t> data = mem.Bytes();
    // The stream goes at the next even offset, and its offset and length must fit in 32 bits.
    if (!w.Align())
        return false;
    const uint32_t off = w.Offset();
    if (!w.Ok() || stream.Write(data.data(), int64_t(data.size())) != int64_t(data.size()) ||
        int64_t(off) + int64_t(data.size()) > int64_t(UINT32_MAX))
        return false;
    (void)base;
    // New-style JPEG: one strip holding the whole stream, with rows per strip equal to the height.
    if (c.Compression == 7) {
        w.AddLong(278, uint32_t(L.Work->Height()));
        w.AddLong(273, off);
        w.AddLong(279, uint32_t(data.size()));
        if (c.Photometric == 6)
            w.AddShorts(530, {2, 2});
        return true;
    }
    // Old-style JPEG: tags 513 and 514 cover the whole stream, tag 512 gives procedure 1, and the
    // strip starts at the start-of-scan marker.
    const int64_t sos = FindStartOfScan(data);
    if (sos < 0)
        return false;
    w.AddLong(513, off);
    w.AddLong(514, uint32_t(data.size()));
    w.AddLong(278, uint32_t(L.Work->Height()));
    w.AddLong(273, off + uint32_t(sos));
    w.AddLong(279, uint32_t(int64_t(data.size()) - sos));
    w.AddShort(512, 1);
    if (c.Photometric == 6)
        w.AddShorts(530, {2, 2});  // subsampling belongs to YCbCr pages alone
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

namespace {
// The writer; metadataTags off leaves out the IPTC, XMP, profile, annotation and Photoshop tags
// (the EXIF block of another format, which carries those in its own segments).
int32_t Encode(TStream& stream, bool insert, TPXBitmap* bitmap, TProgressRecord& progress, TIOParams& params,
               bool metadataTags)
{
    // An empty bitmap, or a width or height over 0xFFFFFFF, is refused before anything is written.
    if (bitmap && (bitmap->IsEmpty() || bitmap->Width() > 0xFFFFFFF || bitmap->Height() > 0xFFFFFFF)) {
        progress.Abort();
        return 0;
    }
    TInsertPlace place;
    int64_t base = 0;
    // Insert mode appends everything at the end of the file, with offsets from 0, and patches one
    // existing link at the end.
    if (insert) {
        if (!LocateInsertPlace(stream, params.TiffImageIndex, place)) {
            progress.Abort();
            return 0;
        }
        stream.Seek(0, soEnd);
    } else {
        // A new file starts at the stream's position, which becomes the base of every offset. Its
        // header's first-directory offset is zero until the end.
        base = stream.Position();
        const uint8_t head[8] = {0x49, 0x49, 42, 0, 0, 0, 0, 0};
        if (stream.Write(head, 8) != 8) {
            progress.Abort();
            return 0;
        }
    }

    TTIFFWriterContext c;
    c.Params = &params;
    TLayout L;
    // A null bitmap writes a directory of tags only.
    if (bitmap && !DecideLayout(*bitmap, params, c, L)) {
        progress.Abort();
        return 0;
    }

    TPXTIFFIFDWriter w(stream, base);
    // Descriptive tags go first, so their out-of-line values and any EXIF or GPS directories come
    // before the strips.
    DescriptiveTags(w, stream, base, params);
    if (bitmap) {
        TPXBitmap& work = *L.Work;
        const int32_t width = work.Width(), height = work.Height();
        w.AddLong(256, uint32_t(width));
        w.AddLong(257, uint32_t(height));
        // One bit depth per sample, alpha included.
        w.AddShorts(258, std::vector<uint16_t>(size_t(L.TotalSamples), uint16_t(c.BitsPerSample)));
        // SampleFormat is written only for float samples.
        if (L.SampleFormat != 1)
            w.AddShorts(339, std::vector<uint16_t>(size_t(L.TotalSamples), uint16_t(L.SampleFormat)));
        w.AddShort(259, c.Compression);
        // The internal Lab value 7 is stored as TIFF photometric 8 (CIELab).
        w.AddShort(262, uint16_t(c.Photometric == 7 ? 8 : c.Photometric));
        w.AddString(269, params.TiffDocumentName);
        // CCITT pages also get fill order, planar configuration 1 and tag 327 set to 0.
        if (c.Compression >= 2 && c.Compression <= 4) {
            w.AddShort(266, uint16_t(c.FillOrder));
            w.AddShort(284, 1);
            w.AddShort(327, 0);
        }
        // A failure while writing the descriptive values stops the page before any pixels are
        // written.
        if (!w.Ok()) {
            progress.Abort();
            return 0;
        }

        // The height is at least 1 here, because empty bitmaps were refused.
        Progress prog{progress, 100.0 / height};
        if (c.Compression == 6 || c.Compression == 7) {
            if (!WriteJPEGData(stream, base, c, L, w, progress)) {
                progress.Abort();
                return 0;
            }
        } else {
            // Strip layout: one strip for Deflate; otherwise about 512 KiB of bitmap rows each.
            int64_t strips = 1;
            // The strip count follows bitmap row bytes. For example 3000-byte rows at height 1000
            // give 3000000 / 524288 = 5 strips, so 200 rows each. A request of 3 strips at height
            // 1000 gives 333 rows per strip and four strips, the last holding one row.
            if (c.Compression != 32946)
                strips = params.TiffStripCount > 0 ? params.TiffStripCount
                                                   : std::max<int64_t>(1, work.RowLen() * height / kStripTarget);
            const int32_t rowsPerStrip = int32_t(std::max<int64_t>(1, height / std::min<int64_t>(strips, height)));
            const int64_t stripCount = (int64_t(height) + rowsPerStrip - 1) / rowsPerStrip;
            std::vector<uint32_t> offsets, counts;
            offsets.reserve(size_t(stripCount));
            counts.reserve(size_t(stripCount));

            if (!w.Align()) {
                progress.Abort();
                return 0;
            }
            // The first strip's offset relative to the base; strip offsets are this plus the
            // sink's byte count.
            const int64_t dataStart = stream.Position() - base;
            TRowConverter conv(c, L);
            TStripCoder coder(c, width, params.TiffZipCompression);
            TSink sink(stream);
            if (!coder.Ok()) {
                progress.Abort();
                return 0;
            }
            // Read access is set only for the loop, and the saved access is restored afterwards,
            // even when the loop stops early.
            const TPXAccess savedAccess = work.Access();
            work.SetAccess(iaRead);
            int64_t stripStart = 0;
            bool stopped = false;
            for (int32_t y = 0; y < height; ++y) {
                if (!prog.Step(y)) {
                    stopped = true;
                    break;
                }
                // A strip starts on every multiple of rowsPerStrip.
                if (y % rowsPerStrip == 0) {
                    stripStart = sink.Total();
                    coder.Begin(sink.Buffer());
                }
                coder.Row(conv.Row(y), L.RowBytes, sink.Buffer());
                // A strip ends after its last row or the page's last row; its offset and byte
                // count must fit in 32 bits.
                if ((y + 1) % rowsPerStrip == 0 || y + 1 == height) {
                    coder.End(sink.Buffer());
                    const int64_t off = dataStart + stripStart;
                    const int64_t len = sink.Total() - stripStart;
                    if (off + len > int64_t(UINT32_MAX)) {
                        stopped = true;
                        break;
                    }
                    offsets.push_back(uint32_t(off));
                    counts.push_back(uint32_t(len));
                }
                // Pump runs after each row, so output is written in blocks of about 1 MiB.
                sink.Pump();
                if (!sink.Ok() || !coder.Ok()) {
                    stopped = true;
                    break;
                }
            }
            work.SetAccess(savedAccess);
            sink.Flush();
            // A stop, a failed write, a coder failure or an abort ends the page before its
            // directory is written.
            if (stopped || !sink.Ok() || !coder.Ok() || progress.Aborted()) {
                progress.Abort();
                return 0;
            }
            w.AddLong(278, uint32_t(rowsPerStrip));
            // A single strip's offset and count stay inline; several strips go as out-of-line LONG
            // arrays.
            if (offsets.size() == 1) {
                w.AddLong(273, offsets[0]);
                w.AddLong(279, counts[0]);
            } else {
                w.AddLongs(273, offsets);
                w.AddLongs(279, counts);
            }
        }
        // Reports the last step after the pixels are written, by strips or by JPEG.
        prog.Step(height);

        // Layout tags, after the pixels.
        w.AddShort(277, uint16_t(L.TotalSamples));
        if (c.Alpha)
            w.AddShort(338, 2);  // unassociated: the colours are written as they are
        if (c.Predictor == 2)
            w.AddShort(317, 2);
        w.AddString(285, params.TiffPageName);
        // The page position is stored in inches: pixels divided by DPI. For example 300 pixels at
        // 150 DPI gives 2.
        if (params.TiffXPos != 0)
            w.AddRational(286, double(params.TiffXPos) / std::max(params.DpiX, 1));
        if (params.TiffYPos != 0)
            w.AddRational(287, double(params.TiffYPos) / std::max(params.DpiY, 1));
        if (c.Compression == 3)
            w.AddLong(292, c.T4Options);
        if (c.Compression == 4)
            w.AddLong(293, 0);
        // NewSubfileType is written for every page.
        w.AddLong(254, params.TiffNewSubfileType);
        // The page number pair goes out when either value is set; each is clamped to 0..65535.
        if (params.TiffPageNumber >= 0 || params.TiffPageCount >= 0)
            w.AddShorts(297, {uint16_t(std::clamp(params.TiffPageNumber, 0, 0xFFFF)),
                              uint16_t(std::clamp(params.TiffPageCount, 0, 0xFFFF))});
        MetadataTags(w, params);
        // ColorMap holds 2^bits entries per channel: all reds, then greens, then blues, each
        // scaled by 257. For example 4 bits gives 16 entries and 48 shorts, and entries past the
        // palette stay 0.
        if (!c.Palette.empty() && c.Photometric == 3) {
            const size_t n = size_t(1) << c.BitsPerSample;
            std::vector<uint16_t> map(n * 3, 0);
            for (size_t i = 0; i < n && i < c.Palette.size(); ++i) {
                map[i] = uint16_t(c.Palette[i].r * 257);
                map[n + i] = uint16_t(c.Palette[i].g * 257);
                map[2 * n + i] = uint16_t(c.Palette[i].b * 257);
            }
            w.AddShorts(320, map);
        }
    } else if (metadataTags) {
        MetadataTags(w, params);
    }

    // In insert mode the new directory links on to the page it is put before; in a new file it
    // ends the chain.
    const uint32_t ifd = w.Write(insert ? place.OldTarget : 0);
    if (!w.Ok() || ifd == 0) {
        progress.Abort();
        return 0;
    }
    // After the link is patched, the stream is put back at the end of the page, where the caller
    // expects it.
    const int64_t end = stream.Position();
    bool ok;
    if (insert)
        ok = WriteLE32At(stream, place.LinkField, ifd);
    else
        ok = WriteLE32At(stream, base + 4, ifd);
    stream.Seek(end, soBeginning);
    if (!ok) {
        progress.Abort();
        return 0;
    }
    // Returns the number of pages now in the chain, or 0 on failure.
    return insert ? place.Pages + 1 : 1;
}

}  // namespace

int32_t EncodeTIFF(TStream& stream, bool insert, TPXBitmap* bitmap, TProgressRecord& progress, TIOParams& params)
{
    return Encode(stream, insert, bitmap, progress, params, true);
}

// Writes a header and one directory of descriptive, EXIF and GPS tags without pixels into memory.
// An abort gives an empty result.
std::vector<uint8_t> PXBuildTIFFMetadataBlock(TIOParams& params)
{
    TMemoryStream mem;
    bool abort = false;
    TProgressRecord progress;
    progress.AbortFlag = &abort;
    Encode(mem, false, nullptr, progress, params, false);
    if (abort)
        return {};
    return mem.Bytes();
}

// ---------------------------------------------------------------------------------------------
// The I/O component's entry points.
void PXSaveTIFFHandler(TStream& stream, TPXBitmap& bitmap, TIOParams& params, TProgressRecord& progress)
{
    EncodeTIFF(stream, false, &bitmap, progress, params);
}

void PXInsertTIFFHandler(TStream& stream, TPXBitmap& bitmap, TIOParams& params, TProgressRecord& progress)
{
    stream.SetPosition(0);
    EncodeTIFF(stream, true, &bitmap, progress, params);
}

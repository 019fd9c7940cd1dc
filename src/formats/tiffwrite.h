// The TIFF writer: one bitmap as one page of a little-endian classic TIFF, in a new file or
// inserted into an existing one, with every compression the reader knows, or only the tags of a
// page (the EXIF blocks of other formats).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/kvpxdefs.h"

class TStream;
class TPXBitmap;
class TIOParams;
class TPXQuantizer;

// Directory entries collected while a page is written, written sorted by tag. Values that do
// not fit in an entry go to the stream at once, at an even offset, and the entry keeps their
// offset (relative to the TIFF header at `base`).
class TPXTIFFIFDWriter {
public:
    TPXTIFFIFDWriter(TStream& stream, int64_t base) : stream_(stream), base_(base) {}

    void AddLong(uint16_t tag, uint32_t value);
    void AddShort(uint16_t tag, uint16_t value);
    // Nothing for an empty text; up to 3 characters inline, else out of line, zero-terminated.
    void AddString(uint16_t tag, const std::string& text);
    // The fraction nearest to value (continued fractions, within 5e-9), as two 4-byte integers.
    void AddRational(uint16_t tag, double value);
    void AddRationals(uint16_t tag, const std::vector<double>& values);
    void AddSRational(uint16_t tag, double value);
    void AddShorts(uint16_t tag, const std::vector<uint16_t>& values);
    void AddLongs(uint16_t tag, const std::vector<uint32_t>& values);
    // BYTE, UNDEFINED or SBYTE data (type given), nothing when empty.
    void AddBytes(uint16_t tag, uint16_t type, const uint8_t* data, int64_t count);
    // UTF-16LE text as BYTE values with a terminating zero unit (the XP tags).
    void AddWideString(uint16_t tag, const std::string& utf8);
    bool Has(uint16_t tag) const;
    int32_t Count() const { return int32_t(entries_.size()); }

    // Writes the directory at the next even offset: entry count, the sorted entries and the
    // next-IFD offset. Returns its offset (relative to base); 0 when the stream refused.
    uint32_t Write(uint32_t nextIFD);
    // Offset (relative to base) where the next-IFD field of the written directory sits.
    int64_t NextFieldPosition() const { return nextField_; }

    // False after a short write or an offset beyond 4 GiB.
    bool Ok() const { return ok_; }
    // Pads the stream to an even offset; false after a failure.
    bool Align();
    // Offset of the stream's position from base, checked to fit 32 bits.
    uint32_t Offset();

    // Rational approximation used by AddRational: numerator and denominator of 32 bits.
    static void Fraction(double value, uint32_t& numerator, uint32_t& denominator);

private:
    struct Entry {
        uint16_t tag, type;
        uint32_t count;
        uint8_t value[4];
    };
    void Add(uint16_t tag, uint16_t type, uint32_t count, const uint8_t* data, int64_t bytes);

    TStream& stream_;
    int64_t base_;
    std::vector<Entry> entries_;
    int64_t nextField_ = 0;
    bool ok_ = true;
};

// Per-call state of the writer: the stored layout decided from the request and the bitmap.
struct TTIFFWriterContext {
    uint16_t Compression = 1;     // tag 259
    uint32_t T4Options = 0;
    int32_t FillOrder = 1;
    // 0 white-is-zero, 1 black-is-zero, 2 RGB, 3 palette, 5 CMYK, 6 YCbCr, 7 CIELab.
    int32_t Photometric = 1;
    int32_t Predictor = 1;
    std::unique_ptr<TPXQuantizer> Quantizer;
    std::vector<TRGB> Palette;    // entries the quantizer (or a px8p bitmap) gives
    int32_t BitsPerSample = 8;
    int32_t SamplesPerPixel = 1;  // samples of the colour, without alpha
    int32_t JPEGQuality = 80;
    int32_t JPEGColorSpace = 2;
    TIOParams* Params = nullptr;
    bool Alpha = false;
    bool GreyQuantizer = false;   // quantizer indices are grey levels, not palette entries
    bool InvertBits = false;      // 1-bit rows inverted (CCITT: 1 = black)

    TTIFFWriterContext();
    ~TTIFFWriterContext();
};

// Writes bitmap as one TIFF page; returns the number of pages in the file afterwards (1 for a
// new file). insert off: a new file at the stream's position. insert on: the stream holds a
// little-endian TIFF (from position 0) and the page goes in at params.TiffImageIndex (at the end
// when the index is at or beyond the page count). A null bitmap writes only the tags. Failures
// (a short write, a file that is not little-endian TIFF, an abort) set the abort flag; the
// header or the directory chain is then left as it was.
int32_t EncodeTIFF(TStream& stream, bool insert, TPXBitmap* bitmap, TProgressRecord& progress, TIOParams& params);

// A TIFF structure holding only the descriptive tags of params, with the EXIF and GPS sub-IFDs
// when params.ExifHasData: the EXIF block of other formats, which keep IPTC, XMP, profiles and
// annotations in segments of their own. Empty when it could not be built.
std::vector<uint8_t> PXBuildTIFFMetadataBlock(TIOParams& params);

// The I/O component's TIFF save (a new file at the stream's position) and page insertion (into
// the TIFF the stream holds), registered with the reader.
void PXSaveTIFFHandler(TStream& stream, TPXBitmap& bitmap, TIOParams& params, TProgressRecord& progress);
void PXInsertTIFFHandler(TStream& stream, TPXBitmap& bitmap, TIOParams& params, TProgressRecord& progress);

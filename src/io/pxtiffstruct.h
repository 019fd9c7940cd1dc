// The structure shared by TIFF files and the EXIF blocks of other formats: the header, the chain
// of image file directories (IFDs), the typed values of their tags, and the metadata IFDs (EXIF,
// GPS, interoperability). The TIFF reader locates and describes pages with it, the JPEG reader
// parses its EXIF block with it (EXIF mode), and content detection recognises TIFF files with it.
//
// Everything here treats the stream as hostile: every entry's count, type and offset is checked
// against the stream before anything is read, and an entry that would overflow or point outside
// the data behaves as if the tag were absent.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class TStream;
class TIOParams;

// Field types of a directory entry.
enum TPXTIFFFieldType : uint16_t {
    ttByte = 1, ttASCII = 2, ttShort = 3, ttLong = 4, ttRational = 5, ttSByte = 6, ttUndefined = 7,
    ttSShort = 8, ttSLong = 9, ttSRational = 10, ttFloat = 11, ttDouble = 12, ttIFD = 13,
    ttLong8 = 16, ttSLong8 = 17, ttIFD8 = 18,
};
// Bytes of one value of the type; 0 for a type this reader does not know.
int PXTIFFTypeSize(uint16_t type);

// A parsed file header: byte order and where the first IFD is.
struct TPXTIFFHeaderInfo {
    bool LittleEndian = true;
    bool BigTIFF = false;
    uint64_t FirstIFD = 0;  // relative to the base
};

// Reads the header at stream position base. Fails (false) for an unknown byte-order mark, a magic
// other than 42 or 43, a BigTIFF header whose offset size is not 8 or whose reserved word is not
// 0, a first IFD offset of 0, or one that is not inside the stream. Leaves the stream position
// wherever the read ended.
bool PXReadTIFFHeader(TStream& stream, int64_t base, TPXTIFFHeaderInfo& info);

// One directory entry, in the machine's byte order. The value field keeps the raw bytes as they
// stand in the file, so inline values of any type decode the same way as values stored elsewhere.
struct TPXTIFFEntry {
    uint16_t Tag = 0;
    uint16_t Type = 0;
    uint64_t Count = 0;
    uint64_t Offset = 0;        // value field read as an offset (meaningful when not inline)
    uint8_t Field[8] = {};      // raw value field (4 bytes classic, 8 BigTIFF)
    uint64_t DataSize = 0;      // Count * type size
    bool Inline = false;        // the values sit in the value field
    bool Valid = false;         // type known, size computable, data inside the stream
};

// The entries of one IFD and typed access to their values. Lookups seek the stream (they do not
// restore its position); the stream must outlive the reader.
class TPXTIFFIFDReader {
public:
    TPXTIFFIFDReader() = default;

    // Binds the reader to a stream, byte order, layout and base (the stream position that offsets
    // are relative to, 0 for absolute offsets). Clears any loaded entries.
    void Setup(TStream& stream, bool littleEndian, bool bigTIFF, int64_t base);
    // Reads the IFD whose entry count sits at base + offset: its entries and its next-IFD
    // offset. False when not even the entry count can be read. A directory cut short by the end
    // of the stream keeps the entries that are whole; its next offset is then 0.
    bool LoadIFD(uint64_t offset);
    // Forgets the loaded entries (the binding stays).
    void Clear();

    bool Loaded() const { return loaded_; }
    TStream* Stream() const { return stream_; }
    bool LittleEndian() const { return littleEndian_; }
    bool BigTIFF() const { return bigTIFF_; }
    int OffsetSize() const { return bigTIFF_ ? 8 : 4; }
    int64_t Base() const { return base_; }
    uint64_t IFDOffset() const { return ifdOffset_; }
    uint64_t NextIFD() const { return nextIFD_; }

    int32_t EntryCount() const { return int32_t(entries_.size()); }
    const TPXTIFFEntry& Entry(int32_t index) const { return entries_[size_t(index)]; }

    // Index of the first valid entry with the tag, or -1.
    int32_t FindTag(uint16_t tag) const;
    bool HasTag(uint16_t tag) const { return FindTag(tag) >= 0; }
    // Number of values, type and value offset of a tag (0 when absent).
    uint64_t ValueCount(uint16_t tag) const;
    uint16_t ValueType(uint16_t tag) const;
    uint64_t ValueOffset(uint16_t tag) const;

    // Value `index` of the tag as an integer. A RATIONAL gives numerator div denominator, reals
    // are truncated; an absent tag, an index out of range or a type that is no number gives
    // defaultValue.
    int64_t ReadInteger(uint16_t tag, uint64_t index, int64_t defaultValue) const;
    // Value `index` as a real number; rationals give numerator / denominator (a denominator of 0
    // counts as 1).
    double ReadReal(uint16_t tag, uint64_t index, double defaultValue) const;
    // All values as integers or reals (empty when the tag is absent).
    std::vector<int64_t> ReadIntegers(uint16_t tag) const;
    std::vector<double> ReadReals(uint16_t tag) const;
    // The value as text: the bytes up to the first zero (ASCII, BYTE or UNDEFINED entries).
    std::string ReadString(uint16_t tag) const;
    // The value as UTF-16 text, returned as UTF-8: BYTE/UNDEFINED entries hold little-endian code
    // units, SHORT entries units in the file's byte order. Stops at the first zero unit.
    std::string ReadWideString(uint16_t tag) const;
    // The value's bytes exactly as stored in the file.
    std::vector<uint8_t> ReadBytes(uint16_t tag) const;

private:
    const TPXTIFFEntry* Find(uint16_t tag) const;
    // Reads `count` bytes of the entry's data starting at byte `from`; false when it cannot.
    bool ReadData(const TPXTIFFEntry& e, uint64_t from, uint64_t count, uint8_t* dest) const;
    bool ReadAll(const TPXTIFFEntry& e, std::vector<uint8_t>& data) const;
    bool ValueAsInteger(const TPXTIFFEntry& e, const uint8_t* p, int64_t& out) const;
    bool ValueAsReal(const TPXTIFFEntry& e, const uint8_t* p, double& out) const;
    uint16_t Get16(const uint8_t* p) const;
    uint32_t Get32(const uint8_t* p) const;
    uint64_t Get64(const uint8_t* p) const;

    TStream* stream_ = nullptr;
    bool littleEndian_ = true;
    bool bigTIFF_ = false;
    int64_t base_ = 0;
    int64_t streamSize_ = 0;
    bool loaded_ = false;
    uint64_t ifdOffset_ = 0;
    uint64_t nextIFD_ = 0;
    std::vector<TPXTIFFEntry> entries_;
};

// Frequently used tag numbers.
enum : uint16_t {
    tagNewSubfileType = 254, tagImageWidth = 256, tagImageLength = 257, tagPhotometric = 262,
    tagImageDescription = 270, tagMake = 271, tagModel = 272, tagOrientation = 274,
    tagXResolution = 282, tagYResolution = 283, tagResolutionUnit = 296, tagSoftware = 305,
    tagDateTime = 306, tagArtist = 315, tagWhitePoint = 318, tagPrimaryChromaticities = 319,
    tagSubIFDs = 330, tagYCbCrCoefficients = 529, tagYCbCrPositioning = 531,
    tagReferenceBlackWhite = 532, tagXMP = 700, tagRating = 18246, tagImagingAnnotations = 32932,
    tagCopyright = 33432, tagIPTC = 33723, tagPhotoshop = 34377, tagExifIFD = 34665,
    tagICCProfile = 34675, tagGPSIFD = 34853, tagSubjectArea = 37396, tagImageSourceData = 37724,
    tagXPTitle = 40091, tagXPComment = 40092, tagXPAuthor = 40093, tagXPKeywords = 40094,
    tagXPSubject = 40095, tagInteropIFD = 40965, tagMakerNote = 37500, tagUserComment = 37510,
    tagDNGVersion = 50706, tagTIFFEPStandardID = 37398,
};

// Finds page `pageIndex` (counting only IFDs that have entries) and loads it into `page`.
// headerInfo: an already parsed header (the structure sits inside another container), or null to
// read the header at base. subIndex >= 0 selects that SubIFD (value subIndex of tag 330) of the
// page instead of the page itself. imageCount receives the number of IFDs with entries; with
// countAll false the walk stops at the wanted page (the count is then a lower bound).
// The chain walk ends at a loop, at an offset below base + 8 or outside the stream, and at the end
// of the stream, so it always terminates. False for a bad header or when the wanted IFD is
// missing.
bool PXLocateTIFFPage(TStream& stream, const TPXTIFFHeaderInfo* headerInfo, int32_t pageIndex, int32_t subIndex,
                      int64_t base, TPXTIFFIFDReader& page, int32_t& imageCount, bool countAll = true);

// The four directories of a page being read.
struct TPXTIFFPageIFDs {
    TPXTIFFIFDReader Main, Exif, GPS, Interop;
};

// Loads the EXIF (34665) and GPS (34853) IFDs of the main IFD and the interoperability IFD
// (40965) of the EXIF IFD. All of them use the main IFD's base: the offsets of an embedded
// structure are relative to its header, in a TIFF file as in an EXIF block. A pointer that cannot
// be followed leaves that reader unloaded.
void PXLoadTIFFMetadataIFDs(TPXTIFFPageIFDs& ifds);

// Resolution of the main IFD: tags 282 and 283 as reals (default: the global default resolution),
// times 2.54 when the unit (296, default 2) is 3. Returns the unrounded values; the rounded ones
// are what DPI fields take (0 or a value no field can hold falls back to the global default).
struct TPXTIFFResolution {
    double X = 0, Y = 0;        // exact, dots per inch
    int32_t DpiX = 0, DpiY = 0; // rounded, with the fallback applied
};
TPXTIFFResolution PXTIFFResolution(const TPXTIFFIFDReader& main);

// UTF-8 from UTF-16 code units (unpaired surrogates become U+FFFD).
std::string PXUTF16ToUTF8(const std::u16string& text);

// Reads the metadata tags of a located page into params: the texts and colour tags of the main
// IFD, its XP (UTF-16) texts, Photoshop blocks, ICC profile, annotations, IPTC and XMP (these two
// only with the record's ReadMetadata flag), the EXIF, GPS and interoperability fields, and the
// orientation. Sets ExifHasData when the page has an EXIF IFD. Absent tags leave their fields as
// they are (their defaults after ClearMetadata).
void PXReadTIFFMetadata(const TPXTIFFPageIFDs& ifds, TIOParams& params);

// Applies the resolution of the main IFD: DpiX/DpiY rounded, the exact values and the unit into
// the EXIF resolution fields.
void PXApplyTIFFResolution(const TPXTIFFIFDReader& main, TIOParams& params);

// EXIF mode: parses the TIFF structure that starts at the stream's current position (the payload
// of an APP1 "Exif" segment after its 6-byte name) and reads its metadata into params, with the
// orientation, the exact resolution and the thumbnail of the second IFD. DpiX/DpiY are left to the
// caller, who gets the resolution in `resolution`. False when the block holds no readable
// structure.
bool PXReadEXIFBlock(TStream& stream, TIOParams& params, TPXTIFFResolution* resolution = nullptr);

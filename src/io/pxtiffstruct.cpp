/*
 * Reads TIFF and BigTIFF structure from a stream: the header, the chain of image file directories,
 * and typed tag values. PXReadTIFFHeader yields the byte order, the layout and the first IFD
 * offset. PXLocateTIFFPage walks the chain from that offset and loads the wanted directory into a
 * TPXTIFFIFDReader. LoadIFD checks each entry's size and position against the stream once, so the
 * later value reads only check ranges within the entry. PXLoadTIFFMetadataIFDs follows pointer
 * tags into further readers that share the main reader's stream, byte order and base. Setup must
 * come before LoadIFD, and every read moves the shared stream's position.
 */
#include "io/pxtiffstruct.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <unordered_set>

#include "common/kvpxutils.h"
#include "common/pxsettings.h"
#include "platform/pxstreams.h"

namespace {

// Reads exactly count bytes at pos; false when the stream has fewer.
bool ReadAt(TStream& s, int64_t pos, void* dest, int64_t count)
{
    // A negative position is how AbsPos reports an offset that does not fit, so that sentinel is
    // turned into a failed read here.
    if (pos < 0 || count < 0)
        return false;
    // Seek reports the position it reached; any other value means the stream cannot be positioned
    // there.
    if (s.Seek(pos, soBeginning) != pos)
        return false;
    return s.Read(dest, count) == count;
}

uint16_t Order16(const uint8_t* p, bool le) { return le ? ReadLE16(p) : ReadBE16(p); }
uint32_t Order32(const uint8_t* p, bool le) { return le ? ReadLE32(p) : ReadBE32(p); }
uint64_t Order64(const uint8_t* p, bool le)
{
    // Builds the value from two 32-bit halves; in little-endian order the low word comes first.
    // For example, bytes 01 00 00 00 02 00 00 00 give a=1 and b=2, so the result is
    // 0x0000000200000001.
    const uint64_t a = Order32(p, le), b = Order32(p + 4, le);
    return le ? (a | (b << 32)) : ((a << 32) | b);
}

// base + offset as a stream position, or -1 when it does not fit.
int64_t AbsPos(int64_t base, uint64_t offset)
{
    // An offset above the int64 maximum would turn negative in the cast, so it is rejected first.
    if (offset > uint64_t(std::numeric_limits<int64_t>::max()))
        return -1;
    // An overflowing sum, or a negative result from a negative base, gives -1 so callers need only
    // test for a negative value.
    const auto r = CheckedAdd(base, int64_t(offset));
    return r && *r >= 0 ? *r : -1;
}

int64_t ClampToInt64(double v)
{
    // 9.2e18 lies just below the int64 limits, so anything outside that band saturates instead of
    // going through an out-of-range cast.
    if (v >= 9.2e18)
        return std::numeric_limits<int64_t>::max();
    if (v <= -9.2e18)
        return std::numeric_limits<int64_t>::min();
    return int64_t(v);
}

}  // namespace

int PXTIFFTypeSize(uint16_t type)
{
    switch (type) {
    case ttByte: case ttASCII: case ttSByte: case ttUndefined: return 1;
    case ttShort: case ttSShort: return 2;
    case ttLong: case ttSLong: case ttFloat: case ttIFD: return 4;
    case ttRational: case ttSRational: case ttDouble: case ttLong8: case ttSLong8: case ttIFD8: return 8;
    default: return 0;
    }
}

bool PXReadTIFFHeader(TStream& stream, int64_t base, TPXTIFFHeaderInfo& info)
{
    const int64_t size = stream.Size();
    uint8_t h[16] = {};
    // A classic header needs 8 bytes; h has room for the 16 bytes of a BigTIFF header.
    if (base < 0 || size - base < 8 || !ReadAt(stream, base, h, 8))
        return false;
    bool le;
    if (h[0] == 'I' && h[1] == 'I')
        le = true;
    else if (h[0] == 'M' && h[1] == 'M')
        le = false;
    else
        return false;
    const uint16_t magic = Order16(h + 2, le);
    uint64_t first;
    bool big;
    // Classic layout keeps a 4-byte first-IFD offset at byte 4.
    if (magic == 42) {
        big = false;
        first = Order32(h + 4, le);
    } else if (magic == 43) {
        // BigTIFF requires 16 bytes: the offset size at byte 4 must be 8, the word at byte 6 must
        // be 0, and the 8-byte offset sits at byte 8.
        big = true;
        if (size - base < 16 || !ReadAt(stream, base + 8, h + 8, 8))
            return false;
        if (Order16(h + 4, le) != 8 || Order16(h + 6, le) != 0)
            return false;
        first = Order64(h + 8, le);
    } else {
        return false;
    }
    const int64_t pos = AbsPos(base, first);
    // An offset of 0 means the file has no directory at all.
    if (first == 0 || pos < 0 || pos >= size)
        return false;
    info.LittleEndian = le;
    info.BigTIFF = big;
    info.FirstIFD = first;
    return true;
}

// ---------------------------------------------------------------------------------------------
void TPXTIFFIFDReader::Setup(TStream& stream, bool littleEndian, bool bigTIFF, int64_t base)
{
    stream_ = &stream;
    littleEndian_ = littleEndian;
    bigTIFF_ = bigTIFF;
    base_ = base;
    streamSize_ = stream.Size();
    // Clearing here keeps entries loaded from a previous binding from being read against the new
    // stream.
    Clear();
}

void TPXTIFFIFDReader::Clear()
{
    entries_.clear();
    loaded_ = false;
    ifdOffset_ = 0;
    nextIFD_ = 0;
}

uint16_t TPXTIFFIFDReader::Get16(const uint8_t* p) const { return Order16(p, littleEndian_); }
uint32_t TPXTIFFIFDReader::Get32(const uint8_t* p) const { return Order32(p, littleEndian_); }
uint64_t TPXTIFFIFDReader::Get64(const uint8_t* p) const { return Order64(p, littleEndian_); }

bool TPXTIFFIFDReader::LoadIFD(uint64_t offset)
{
    // Clearing first means that every failing return leaves the reader empty and not loaded.
    Clear();
    if (!stream_)
        return false;
    ifdOffset_ = offset;
    const int64_t pos = AbsPos(base_, offset);
    const int countBytes = bigTIFF_ ? 8 : 2;
    uint8_t buf[8];
    if (pos < 0 || pos >= streamSize_ || !ReadAt(*stream_, pos, buf, countBytes))
        return false;
    const uint64_t count = bigTIFF_ ? Get64(buf) : Get16(buf);
    const int entrySize = bigTIFF_ ? 20 : 12;
    const int offSize = OffsetSize();
    const int64_t entriesPos = pos + countBytes;
    // room is the number of whole entries left in the stream, and whole caps the claimed count at
    // that number. For example, a classic IFD with entriesPos 70 in a 100-byte stream has room
    // (30)/12 = 2, so a count of 5 keeps 2 entries. This also bounds the buffer below.
    const int64_t room = streamSize_ > entriesPos ? (streamSize_ - entriesPos) / entrySize : 0;
    const uint64_t whole = count < uint64_t(room) ? count : uint64_t(room);

    std::vector<uint8_t> raw(size_t(whole) * size_t(entrySize));
    if (whole > 0 && !ReadAt(*stream_, entriesPos, raw.data(), int64_t(raw.size())))
        return false;
    entries_.resize(size_t(whole));
    for (size_t i = 0; i < whole; ++i) {
        const uint8_t* p = raw.data() + i * size_t(entrySize);
        TPXTIFFEntry& e = entries_[i];
        e.Tag = Get16(p);
        e.Type = Get16(p + 2);
        e.Count = bigTIFF_ ? Get64(p + 4) : Get32(p + 4);
        const uint8_t* field = p + (bigTIFF_ ? 12 : 8);
        // The raw field bytes are kept so that inline values can later be decoded per value with
        // the file's byte order, like data read from elsewhere.
        std::memcpy(e.Field, field, size_t(offSize));
        e.Offset = bigTIFF_ ? Get64(field) : Get32(field);
        const int typeSize = PXTIFFTypeSize(e.Type);
        e.Valid = false;
        // An unknown type or an oversized count leaves the entry invalid, and Find then treats its
        // tag as absent.
        if (typeSize == 0 || e.Count > uint64_t(std::numeric_limits<int64_t>::max()))
            continue;
        const auto dataSize = CheckedMul(int64_t(e.Count), typeSize);
        if (!dataSize)
            continue;
        e.DataSize = uint64_t(*dataSize);
        // Data is inline when it fits in the 4-byte (classic) or 8-byte (BigTIFF) field. For
        // example, 2 SHORTs (4 bytes) in classic are inline, while 3 SHORTs (6 bytes) sit at
        // Offset.
        e.Inline = *dataSize <= offSize;
        if (e.Inline) {
            e.Valid = true;
        } else {
            const int64_t at = AbsPos(base_, e.Offset);
            const auto end = at < 0 ? std::nullopt : CheckedAdd(at, *dataSize);
            // Valid only when the whole range base+Offset .. +DataSize ends inside the stream;
            // ReadData relies on this and does not check it again.
            e.Valid = end && *end <= streamSize_;
        }
    }
    // The next-IFD offset follows the last entry, so it is read only when no entry was cut off;
    // otherwise nextIFD_ stays 0 from Clear, which ends a chain walk.
    if (whole == count) {
        uint8_t next[8];
        const int64_t nextPos = entriesPos + int64_t(whole) * entrySize;
        if (nextPos + offSize <= streamSize_ && ReadAt(*stream_, nextPos, next, offSize))
            nextIFD_ = bigTIFF_ ? Get64(next) : Get32(next);
    }
    // A directory with zero entries still counts as loaded.
    loaded_ = true;
    return true;
}

const TPXTIFFEntry* TPXTIFFIFDReader::Find(uint16_t tag) const
{
    const int32_t i = FindTag(tag);
    return i < 0 ? nullptr : &entries_[size_t(i)];
}

int32_t TPXTIFFIFDReader::FindTag(uint16_t tag) const
{
    // Only the first valid entry with the tag is used; an invalid duplicate is skipped and later
    // duplicates are ignored.
    for (size_t i = 0; i < entries_.size(); ++i)
        if (entries_[i].Tag == tag && entries_[i].Valid)
            return int32_t(i);
    return -1;
}

uint64_t TPXTIFFIFDReader::ValueCount(uint16_t tag) const
{
    const auto* e = Find(tag);
    // Find returns only valid entries, so an invalid entry reports 0 here just like an absent tag.
    return e ? e->Count : 0;
}

uint16_t TPXTIFFIFDReader::ValueType(uint16_t tag) const
{
    const auto* e = Find(tag);
    return e ? e->Type : 0;
}

uint64_t TPXTIFFIFDReader::ValueOffset(uint16_t tag) const
{
    const auto* e = Find(tag);
    return e ? e->Offset : 0;
}

bool TPXTIFFIFDReader::ReadData(const TPXTIFFEntry& e, uint64_t from, uint64_t count, uint8_t* dest) const
{
    // The range test is written as count > DataSize - from so that from + count cannot overflow.
    if (!e.Valid || from > e.DataSize || count > e.DataSize - from)
        return false;
    if (count == 0)
        return true;
    if (e.Inline) {
        std::memcpy(dest, e.Field + from, size_t(count));
        return true;
    }
    // Valid guarantees base + Offset + DataSize lies inside the stream.
    return ReadAt(*stream_, base_ + int64_t(e.Offset) + int64_t(from), dest, int64_t(count));
}

bool TPXTIFFIFDReader::ReadAll(const TPXTIFFEntry& e, std::vector<uint8_t>& data) const
{
    data.clear();
    if (!e.Valid)
        return false;
    // DataSize is at most 8 for inline data, and otherwise ends inside the stream because the
    // entry is valid, so this allocation is bounded by the stream size.
    data.resize(size_t(e.DataSize));
    if (!ReadData(e, 0, e.DataSize, data.data())) {
        data.clear();
        return false;
    }
    return true;
}

// p points at one value of the entry's type, with its bytes in file order.
bool TPXTIFFIFDReader::ValueAsInteger(const TPXTIFFEntry& e, const uint8_t* p, int64_t& out) const
{
    switch (e.Type) {
    case ttByte: case ttUndefined: out = p[0]; return true;
    case ttSByte: out = int8_t(p[0]); return true;
    case ttShort: out = Get16(p); return true;
    case ttSShort: out = int16_t(Get16(p)); return true;
    case ttLong: case ttIFD: out = Get32(p); return true;
    case ttSLong: out = int32_t(Get32(p)); return true;
    case ttLong8: case ttIFD8: {
        const uint64_t v = Get64(p);
        // LONG8 values above the int64 maximum saturate rather than wrap to negative.
        out = v > uint64_t(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max() : int64_t(v);
        return true;
    }
    case ttSLong8: out = int64_t(Get64(p)); return true;
    case ttRational: {
        const uint32_t num = Get32(p), den = Get32(p + 4);
        // This is integer division, with a zero denominator read as 1; for example 7/2 gives 3 and
        // 300/0 gives 300.
        out = int64_t(num / (den == 0 ? 1 : den));
        return true;
    }
    case ttSRational: {
        // Widening to int64 keeps INT32_MIN / -1 from overflowing; the division truncates toward
        // zero, so -7/2 gives -3.
        const int64_t num = int32_t(Get32(p)), den = int32_t(Get32(p + 4));
        out = num / (den == 0 ? 1 : den);
        return true;
    }
    case ttFloat: case ttDouble: {
        double d;
        // NaN and infinity fail, so callers fall back to their default value.
        if (!ValueAsReal(e, p, d) || !std::isfinite(d))
            return false;
        out = ClampToInt64(d);
        return true;
    }
    // ASCII and unknown types are not numbers and fail.
    default: return false;
    }
}

bool TPXTIFFIFDReader::ValueAsReal(const TPXTIFFEntry& e, const uint8_t* p, double& out) const
{
    switch (e.Type) {
    case ttRational: {
        const uint32_t num = Get32(p), den = Get32(p + 4);
        out = double(num) / double(den == 0 ? 1 : den);
        return true;
    }
    case ttSRational: {
        const int32_t num = int32_t(Get32(p)), den = int32_t(Get32(p + 4));
        out = double(num) / double(den == 0 ? 1 : den);
        return true;
    }
    case ttFloat: {
        const uint32_t bits = Get32(p);
        float f;
        // The host-order bit pattern is copied into a float, which assumes the host uses IEEE 754
        // floats, as the file format does.
        std::memcpy(&f, &bits, 4);
        out = f;
        return true;
    }
    case ttDouble: {
        const uint64_t bits = Get64(p);
        std::memcpy(&out, &bits, 8);
        return true;
    }
    // Integer types go through ValueAsInteger. That function calls back here only for FLOAT and
    // DOUBLE, which are handled above, so the two cannot recurse without end.
    default: {
        int64_t v;
        if (!ValueAsInteger(e, p, v))
            return false;
        out = double(v);
        return true;
    }
    }
}

int64_t TPXTIFFIFDReader::ReadInteger(uint16_t tag, uint64_t index, int64_t defaultValue) const
{
    const auto* e = Find(tag);
    // index < Count together with the checked product Count*size means index*size below cannot
    // overflow and stays inside DataSize.
    if (!e || index >= e->Count)
        return defaultValue;
    // size is never 0 here, because a valid entry has a known type.
    const int size = PXTIFFTypeSize(e->Type);
    uint8_t buf[8];
    int64_t v;
    if (!ReadData(*e, index * uint64_t(size), uint64_t(size), buf) || !ValueAsInteger(*e, buf, v))
        return defaultValue;
    return v;
}

double TPXTIFFIFDReader::ReadReal(uint16_t tag, uint64_t index, double defaultValue) const
{
    const auto* e = Find(tag);
    if (!e || index >= e->Count)
        return defaultValue;
    const int size = PXTIFFTypeSize(e->Type);
    uint8_t buf[8];
    double v;
    if (!ReadData(*e, index * uint64_t(size), uint64_t(size), buf) || !ValueAsReal(*e, buf, v))
        return defaultValue;
    return v;
}

std::vector<int64_t> TPXTIFFIFDReader::ReadIntegers(uint16_t tag) const
{
    std::vector<int64_t> out;
    const auto* e = Find(tag);
    std::vector<uint8_t> data;
    if (!e || !ReadAll(*e, data))
        return out;
    const size_t size = size_t(PXTIFFTypeSize(e->Type));
    out.reserve(size_t(e->Count));
    for (size_t i = 0; i < e->Count; ++i) {
        int64_t v;
        // A single value that cannot be converted, for example in an ASCII entry, empties the
        // whole result.
        if (!ValueAsInteger(*e, data.data() + i * size, v))
            return {};
        out.push_back(v);
    }
    return out;
}

std::vector<double> TPXTIFFIFDReader::ReadReals(uint16_t tag) const
{
    std::vector<double> out;
    const auto* e = Find(tag);
    std::vector<uint8_t> data;
    if (!e || !ReadAll(*e, data))
        return out;
    const size_t size = size_t(PXTIFFTypeSize(e->Type));
    out.reserve(size_t(e->Count));
    for (size_t i = 0; i < e->Count; ++i) {
        double v;
        if (!ValueAsReal(*e, data.data() + i * size, v))
            return {};
        out.push_back(v);
    }
    return out;
}

std::string TPXTIFFIFDReader::ReadString(uint16_t tag) const
{
    const auto* e = Find(tag);
    // Only single-byte types are accepted: ASCII, BYTE, UNDEFINED and SBYTE.
    if (!e || (e->Type != ttASCII && e->Type != ttByte && e->Type != ttUndefined && e->Type != ttSByte))
        return {};
    std::vector<uint8_t> data;
    if (!ReadAll(*e, data))
        return {};
    size_t n = 0;
    // Without a zero byte, the whole value becomes the string.
    while (n < data.size() && data[n] != 0)
        ++n;
    return std::string(reinterpret_cast<const char*>(data.data()), n);
}

std::string TPXTIFFIFDReader::ReadWideString(uint16_t tag) const
{
    const auto* e = Find(tag);
    if (!e)
        return {};
    std::vector<uint8_t> data;
    if (!ReadAll(*e, data))
        return {};
    std::u16string text;
    if (e->Type == ttShort || e->Type == ttSShort) {
        // A trailing odd byte cannot form a code unit and is ignored.
        for (size_t i = 0; i + 1 < data.size(); i += 2) {
            const char16_t c = char16_t(Get16(data.data() + i));
            if (c == 0)
                break;
            text.push_back(c);
        }
    } else if (e->Type == ttByte || e->Type == ttUndefined || e->Type == ttSByte) {
        for (size_t i = 0; i + 1 < data.size(); i += 2) {
            // Byte-typed entries are always decoded as little-endian, whatever the file's byte
            // order.
            const char16_t c = char16_t(ReadLE16(data.data() + i));
            if (c == 0)
                break;
            text.push_back(c);
        }
    } else {
        return {};
    }
    return PXUTF16ToUTF8(text);
}

std::vector<uint8_t> TPXTIFFIFDReader::ReadBytes(uint16_t tag) const
{
    std::vector<uint8_t> data;
    // ReadAll empties data on failure, so an unreadable tag yields an empty vector just like an
    // absent one.
    if (const auto* e = Find(tag))
        ReadAll(*e, data);
    return data;
}

// ---------------------------------------------------------------------------------------------
bool PXLocateTIFFPage(TStream& stream, const TPXTIFFHeaderInfo* headerInfo, int32_t pageIndex, int32_t subIndex,
                      int64_t base, TPXTIFFIFDReader& page, int32_t& imageCount, bool countAll)
{
    // Both outputs are reset first so that they are defined on every failing return.
    imageCount = 0;
    page.Clear();
    TPXTIFFHeaderInfo header;
    if (headerInfo)
        header = *headerInfo;
    else if (!PXReadTIFFHeader(stream, base, header))
        return false;
    if (pageIndex < 0 || header.FirstIFD == 0)
        return false;

    // Setup comes before the walk so that the wanted directory can be loaded straight into page.
    page.Setup(stream, header.LittleEndian, header.BigTIFF, base);
    const int64_t size = stream.Size();
    const int countBytes = header.BigTIFF ? 8 : 2;
    const int entrySize = header.BigTIFF ? 20 : 12;
    const int offSize = header.BigTIFF ? 8 : 4;
    auto get = [&](const uint8_t* p, int n) -> uint64_t {
        if (n == 2)
            return Order16(p, header.LittleEndian);
        return n == 4 ? Order32(p, header.LittleEndian) : Order64(p, header.LittleEndian);
    };

    // Offsets already seen end the walk, so a chain that loops back ends instead of repeating.
    std::unordered_set<uint64_t> visited;
    bool kept = false;
    int32_t index = 0;
    uint64_t offset = header.FirstIFD;
    for (;;) {
        visited.insert(offset);
        const int64_t pos = AbsPos(base, offset);
        uint8_t buf[8];
        if (pos < 0 || pos >= size || !ReadAt(stream, pos, buf, countBytes))
            break;
        const uint64_t count = get(buf, countBytes);
        uint64_t next = 0;
        // The next-IFD offset of an empty directory follows its count directly.
        if (count == 0) {
            // An empty directory holds no image: follow it without counting it.
            if (!ReadAt(stream, pos + countBytes, buf, offSize))
                break;
            next = get(buf, offSize);
        } else {
            if (index == pageIndex) {
                // The wanted page's next offset comes from the reader, which gives 0 for a
                // truncated directory; that ends the walk at the next < 8 test.
                if (!page.LoadIFD(offset))
                    break;
                kept = true;
                next = page.NextIFD();
            }
            ++index;
            if (kept && !countAll)
                break;
            if (index - 1 != pageIndex) {
                // Other directories are skipped by arithmetic. A classic IFD at pos 8 with 10
                // entries has its next offset at 8+2+120 = 130. Counts above the stream size are
                // clamped to keep the product in range; such a position lands past the end and
                // ends the walk.
                const auto skip = CheckedMul(int64_t(count > uint64_t(size) ? uint64_t(size) : count), entrySize);
                const auto nextPos = skip ? CheckedAdd(pos + countBytes, *skip) : std::nullopt;
                if (!nextPos || *nextPos >= size || !ReadAt(stream, *nextPos, buf, offSize))
                    break;
                next = get(buf, offSize);
            }
            // This stops before index could overflow int32.
            if (index == std::numeric_limits<int32_t>::max())
                break;
        }
        const int64_t nextPos = AbsPos(base, next);
        // Offsets below 8 point into the header, and 0 marks the end of the chain.
        if (next < 8 || nextPos < 0 || nextPos >= size || visited.count(next))
            break;
        offset = next;
    }
    imageCount = index;
    if (!kept) {
        page.Clear();
        return false;
    }

    // Without a SubIFDs tag, subIndex is ignored and the page itself is returned.
    if (subIndex >= 0 && page.HasTag(tagSubIFDs)) {
        if (uint64_t(subIndex) >= page.ValueCount(tagSubIFDs))
            return false;
        const int64_t sub = page.ReadInteger(tagSubIFDs, uint64_t(subIndex), 0);
        // The SubIFD offset uses the same base; a SubIFD with no entries counts as missing.
        if (sub <= 0 || !page.LoadIFD(uint64_t(sub)) || page.EntryCount() == 0) {
            page.Clear();
            return false;
        }
    }
    return true;
}

void PXLoadTIFFMetadataIFDs(TPXTIFFPageIFDs& ifds)
{
    const TPXTIFFIFDReader& main = ifds.Main;
    // All three readers are cleared even when main is unloaded, so no directory of a previous page
    // survives.
    ifds.Exif.Clear();
    ifds.GPS.Clear();
    ifds.Interop.Clear();
    if (!main.Loaded() || !main.Stream())
        return;
    auto follow = [](const TPXTIFFIFDReader& from, uint16_t tag, TPXTIFFIFDReader& into) {
        // An absent tag gives the default 0, and 0 or a negative offset is not followed.
        const int64_t off = from.ReadInteger(tag, 0, 0);
        if (off <= 0)
            return;
        into.Setup(*from.Stream(), from.LittleEndian(), from.BigTIFF(), from.Base());
        if (!into.LoadIFD(uint64_t(off)))
            into.Clear();
    };
    follow(main, tagExifIFD, ifds.Exif);
    follow(main, tagGPSIFD, ifds.GPS);
    // The interoperability pointer is looked up only in the EXIF IFD.
    if (ifds.Exif.Loaded())
        follow(ifds.Exif, tagInteropIFD, ifds.Interop);
}

TPXTIFFResolution PXTIFFResolution(const TPXTIFFIFDReader& main)
{
    const auto& settings = PXGlobalSettings();
    // Unit 3 is centimetres, so multiplying by 2.54 gives dots per inch; for example, 118.11 per
    // cm becomes about 300.
    const double factor = main.ReadInteger(tagResolutionUnit, 0, 2) == 3 ? 2.54 : 1.0;
    TPXTIFFResolution r;
    r.X = main.ReadReal(tagXResolution, 0, settings.DefaultDpiX) * factor;
    r.Y = main.ReadReal(tagYResolution, 0, settings.DefaultDpiY) * factor;
    // A resolution that rounds to nothing usable (0, negative, not a number, beyond any field)
    // takes the global default, and so does the exact value that goes with it.
    auto fix = [](double& exact, int32_t& dpi, int32_t fallback) {
        // The upper bound keeps the rounded value within int32.
        const bool usable = std::isfinite(exact) && exact < 2147483647.0;
        const int64_t rounded = usable ? PXRound(exact) : 0;
        if (rounded <= 0) {
            dpi = fallback;
            exact = fallback;
        } else {
            dpi = int32_t(rounded);
        }
    };
    fix(r.X, r.DpiX, settings.DefaultDpiX);
    fix(r.Y, r.DpiY, settings.DefaultDpiY);
    return r;
}

std::string PXUTF16ToUTF8(const std::u16string& text)
{
    std::string out;
    // Every code unit gives at least one byte, so the text's length is a lower bound on the output
    // size.
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        uint32_t c = text[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            // A high surrogate followed by a low one combines into one code point. For example,
            // D83D DE00 gives 0x10000 + (0x3D<<10) + 0x200 = 0x1F600, encoded as F0 9F 98 80.
            c = 0x10000 + ((c - 0xD800) << 10) + (uint32_t(text[i + 1]) - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;
        }
        if (c < 0x80) {
            out.push_back(char(c));
        } else if (c < 0x800) {
            out.push_back(char(0xC0 | (c >> 6)));
            out.push_back(char(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out.push_back(char(0xE0 | (c >> 12)));
            out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(char(0x80 | (c & 0x3F)));
        } else {
            out.push_back(char(0xF0 | (c >> 18)));
            out.push_back(char(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(char(0x80 | (c & 0x3F)));
        }
    }
    return out;
}


/*
 * Recognises an image format from a stream's content. A TPXDetectStream wraps the outer stream as
 * a bounded window that begins at a given position, and it caches the first PrefixSize bytes so
 * the many small header reads of the tests are served from memory. PXDetectBuiltInFormat runs the
 * signature tests in a fixed order and returns the id of the first one that matches, or 0. Every
 * test reads through Peek, which positions the window itself, so the tests need no shared position
 * and need no reset between them. Some tests parse TIFF structure with the IFD reader, and the TGA
 * test calls the portable-pixmap test.
 */
#include "io/pxdetect.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "common/kvpxutils.h"
#include "io/pxformatreg.h"
#include "io/pxtiffstruct.h"

// A negative size becomes an empty window. The prefix is read once here; if the seek to start
// fails or the read comes up short, the prefix keeps only the bytes actually obtained, and Read
// fetches the rest from the outer stream.
TPXDetectStream::TPXDetectStream(TStream& outer, int64_t start, int64_t size)
    : outer_(outer), start_(start), size_(size < 0 ? 0 : size)
{
    const int64_t want = std::min(size_, PrefixSize);
    prefix_.resize(size_t(want));
    int64_t got = 0;
    if (want > 0 && outer_.Seek(start_, soBeginning) == start_)
        got = outer_.Read(prefix_.data(), want);
    // got may be negative or below want; shrinking to it keeps prefix_.size() equal to the number
    // of valid cached bytes, which Read relies on.
    prefix_.resize(size_t(got > 0 ? got : 0));
}

// Serves the cached part first, then reads the remainder from the outer stream at start_ plus the
// window position. Example: with a 4096-byte prefix, pos_ 4000 and count 200, 96 bytes come from
// memory and 104 from the outer stream at start_+4096.
int64_t TPXDetectStream::Read(void* buffer, int64_t count)
{
    if (count <= 0 || pos_ >= size_)
        return 0;
    // Clamping here keeps reads from ever passing start_+size_.
    count = std::min(count, size_ - pos_);
    auto* out = static_cast<uint8_t*>(buffer);
    int64_t done = 0;
    const int64_t cached = int64_t(prefix_.size());
    if (pos_ < cached) {
        done = std::min(count, cached - pos_);
        std::memcpy(out, prefix_.data() + pos_, size_t(done));
    }
    if (done < count) {
        const int64_t at = start_ + pos_ + done;
        // If the seek or read fails, done keeps only the cached part; the short count reaches the
        // caller, and Peek then reports false.
        if (outer_.Seek(at, soBeginning) == at) {
            const int64_t got = outer_.Read(out + done, count - done);
            if (got > 0)
                done += got;
        }
    }
    pos_ += done;
    return done;
}

// Positions below 0 are clamped to 0. Positions past size_ are kept, and Read returns 0 there.
// When CheckedAdd yields no sum, the position becomes 0 for a negative offset and size_ otherwise.
int64_t TPXDetectStream::Seek(int64_t offset, TSeekOrigin origin)
{
    const int64_t from = origin == soBeginning ? 0 : (origin == soCurrent ? pos_ : size_);
    const auto p = CheckedAdd(from, offset);
    pos_ = !p ? (offset < 0 ? 0 : size_) : (*p < 0 ? 0 : *p);
    return pos_;
}

// The bounds test compares count with size_ - offset instead of adding the two, so offset+count is
// never computed. Peek moves the window position as a side effect.
bool TPXDetectStream::Peek(int64_t offset, void* buffer, int64_t count)
{
    if (offset < 0 || count < 0 || offset > size_ || count > size_ - offset)
        return false;
    Seek(offset, soBeginning);
    return Read(buffer, count) == count;
}

// ---------------------------------------------------------------------------------------------
namespace {

// The bytes as text: up to the first zero byte.
std::string Text(const uint8_t* p, size_t n)
{
    size_t len = 0;
    while (len < n && p[len] != 0)
        ++len;
    return std::string(reinterpret_cast<const char*>(p), len);
}

// n must be at most 8, the buffer size. Text stops at the first zero byte, so a match needs a zero
// right after want: TextIs(s, 5, "JFIF") accepts JFIF followed by 0 and rejects JFIFX.
bool TextIs(TPXDetectStream& s, size_t n, const char* want)
{
    uint8_t b[8];
    return s.Peek(0, b, int64_t(n)) && Text(b, n) == want;
}

// rfind from position 0 can only find a match at the very start.
bool StartsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// The marker follows a 128-byte preamble, so the window needs at least 132 bytes.
bool IsDICOM(TPXDetectStream& s)
{
    uint8_t b[4];
    return s.Peek(128, b, 4) && std::memcmp(b, "DICM", 4) == 0;
}

// Requires little-endian order, an IFD at the offset held in bytes 4 to 7, and all five listed
// tags in that IFD; a single missing tag rejects.
bool IsHDPhoto(TPXDetectStream& s)
{
    uint8_t h[8];
    if (s.Size() <= 8 || !s.Peek(0, h, 8) || h[0] != 'I' || h[1] != 'I')
        return false;
    TPXTIFFIFDReader ifd;
    ifd.Setup(s, true, false, 0);
    if (!ifd.LoadIFD(ReadLE32(h + 4)))
        return false;
    for (uint16_t tag : {48256, 48257, 48129, 48320, 48321})
        if (!ifd.HasTag(tag))
            return false;
    return true;
}

// Loads the first page of a TIFF structure at the start of the window.
bool LoadFirstTIFFPage(TPXDetectStream& s, TPXTIFFIFDReader& ifd)
{
    TPXTIFFHeaderInfo header;
    int32_t count = 0;
    return PXReadTIFFHeader(s, 0, header) && PXLocateTIFFPage(s, &header, 0, -1, 0, ifd, count, false);
}

// A directory is camera raw when tagDNGVersion holds exactly 4 bytes, or tagPhotometric is one
// short with either listed value, or tagSubIFDs and tagTIFFEPStandardID are both present and width
// and height each lie in 0..199. In that last case a missing dimension reads as -1 and rejects.
bool IsCameraRawDirectory(const TPXTIFFIFDReader& ifd)
{
    if (ifd.ValueType(tagDNGVersion) == ttByte && ifd.ValueCount(tagDNGVersion) == 4)
        return true;
    if (ifd.ValueType(tagPhotometric) == ttShort && ifd.ValueCount(tagPhotometric) == 1) {
        const int64_t v = ifd.ReadInteger(tagPhotometric, 0, 0);
        if (v == 32803 || v == 34892)
            return true;
    }
    if (ifd.HasTag(tagSubIFDs) && ifd.HasTag(tagTIFFEPStandardID)) {
        const int64_t w = ifd.ReadInteger(tagImageWidth, 0, -1), h = ifd.ReadInteger(tagImageLength, 0, -1);
        return w >= 0 && w < 200 && h >= 0 && h < 200;
    }
    return false;
}

// Returns 0, pxftRAWCAMERA or pxftTIFF. A first page without width or length, a camera-raw
// directory or the DICOM marker all give 0, so those files fall through to later tests. Only after
// that do the first 16 bytes choose between camera raw and plain TIFF.
int32_t TIFFTest(TPXDetectStream& s)
{
    TPXTIFFIFDReader ifd;
    if (s.Size() <= 20 || !LoadFirstTIFFPage(s, ifd))
        return 0;
    if (!ifd.HasTag(tagImageWidth) || !ifd.HasTag(tagImageLength) || IsCameraRawDirectory(ifd) || IsDICOM(s))
        return 0;
    return PXHasCameraRawSignature(s) ? pxftRAWCAMERA : pxftTIFF;
}

// type is 1 for icons and 2 for cursors, as PXDetectBuiltInFormat passes it. The header needs a
// zero first word, that type and at least one entry.
bool IsIconOrCursor(TPXDetectStream& s, uint16_t type)
{
    uint8_t h[6];
    if (s.Size() < 23 || !s.Peek(0, h, 6))
        return false;
    const uint16_t count = ReadLE16(h + 4);
    if (ReadLE16(h) != 0 || ReadLE16(h + 2) != type || count == 0)
        return false;
    // count is at most 65535, so the buffer stays near 1 MiB; Peek fails when the window cannot
    // hold every entry.
    std::vector<uint8_t> dir(size_t(count) * 16);
    if (!s.Peek(6, dir.data(), int64_t(dir.size())))
        return false;
    for (size_t i = 0; i < count; ++i) {
        const uint8_t* e = dir.data() + i * 16;
        // The image data cannot start before the end of its own directory entry.
        const uint32_t after = uint32_t(6 + (i + 1) * 16);
        // Example: for entry 0, after is 22, so a data offset of 21 in bytes 12..15 rejects. Byte
        // 3 must also be 0, and bytes 8..11 must be non-zero.
        if (e[3] != 0 || ReadLE32(e + 8) == 0 || ReadLE32(e + 12) < after)
            return false;
    }
    return true;
}

bool IsTGA(TPXDetectStream& s)
{
    uint8_t h[18];
    if (!s.Peek(0, h, 18))
        return false;
    const uint8_t type = h[2];
    // Image type must be 1..3 or 9..11, and byte 1 must be below 2.
    if (!((type >= 1 && type <= 3) || (type >= 9 && type <= 11)) || h[1] >= 2)
        return false;
    if (ReadLE16(h + 12) == 0 || ReadLE16(h + 14) == 0)
        return false;
    const uint8_t depth = h[16];
    if (depth != 1 && depth != 4 && depth != 8 && depth != 16 && depth != 24 && depth != 32)
        return false;
    // A TGA header has no magic, so a portable pixmap must never be taken for one.
    return !PXIsPortablePixmap(s);
}

// A big-endian length of 12, followed by two fixed words.
bool IsJPEG2000File(TPXDetectStream& s)
{
    uint8_t b[12];
    return s.Peek(0, b, 12) && ReadBE32(b) == 12 && ReadBE32(b + 4) == 0x6A502020 && ReadBE32(b + 8) == 0x0D0A870A;
}

bool IsJPEG2000CodeStream(TPXDetectStream& s)
{
    uint8_t b[4];
    return s.Peek(0, b, 4) && ReadBE16(b) == 0xFF4F && ReadBE16(b + 2) == 0xFF51;
}

bool IsAVI(TPXDetectStream& s)
{
    uint8_t b[12];
    return s.Peek(0, b, 12) && std::memcmp(b, "RIFF", 4) == 0 && std::memcmp(b + 8, "AVI ", 4) == 0;
}

// After the fixed little-endian magic comes the page table starting at byte 4.
bool IsDCX(TPXDetectStream& s)
{
    uint8_t b[4];
    if (!s.Peek(0, b, 4) || ReadLE32(b) != 987654321u)
        return false;
    // The page table: up to 1024 offsets, ended by 0, each inside the file.
    for (int64_t i = 1; i <= 1024; ++i) {
        if (!s.Peek(i * 4, b, 4))
            return false;
        const uint32_t offset = ReadLE32(b);
        if (offset == 0)
            break;
        // Example: in a 5000-byte window an offset of 5000 rejects and 4999 passes. If the window
        // ends before the 0 terminator, Peek fails and the test rejects; 1024 non-zero offsets
        // with no terminator are accepted.
        if (int64_t(offset) >= s.Size())
            return false;
    }
    return true;
}

bool IsWMF(TPXDetectStream& s)
{
    uint8_t b[18];
    if (!s.Peek(0, b, 4))
        return false;
    // When the first word equals the listed value, the header is looked for after 22 lead-in
    // bytes; otherwise it is looked for at 0. The header then needs 1 at +0, 9 at +2 and 0 at +16.
    const int64_t at = ReadLE32(b) == 0x9AC6CDD7u ? 22 : 0;
    return s.Peek(at, b, 18) && ReadLE16(b) == 1 && ReadLE16(b + 2) == 9 && ReadLE16(b + 16) == 0;
}

bool IsEMF(TPXDetectStream& s)
{
    uint8_t b[4];
    if (!s.Peek(0, b, 4) || ReadLE32(b) != 1)
        return false;
    return s.Peek(40, b, 4) && std::memcmp(b, " EMF", 4) == 0;
}

bool IsPSD(TPXDetectStream& s)
{
    uint8_t b[26];
    if (!s.Peek(0, b, 26) || std::memcmp(b, "8BPS", 4) != 0)
        return false;
    const uint16_t version = ReadBE16(b + 4), channels = ReadBE16(b + 12), depth = ReadBE16(b + 22),
                   mode = ReadBE16(b + 24);
    // Version must be 1 or 2, channels 1..24, depth 1..16 or 32, and mode at most 9.
    return (version == 1 || version == 2) && channels >= 1 && channels <= 24 &&
           ((depth >= 1 && depth <= 16) || depth == 32) && mode <= 9;
}

// at is 0 for a standalone file and the stored offset inside a vector advanced file. The fourth
// byte must lie above '0' and at or below 'W'.
bool IsVectorObjects(TPXDetectStream& s, int64_t at)
{
    uint8_t b[4];
    return s.Peek(at, b, 4) && std::memcmp(b, "PXV", 3) == 0 && b[3] > '0' && b[3] <= 'W';
}

bool IsLayers(TPXDetectStream& s, int64_t at)
{
    uint8_t b[17];
    // The 13-byte signature must be followed by a little-endian count that is positive as a signed
    // value.
    return s.Peek(at, b, 17) && std::memcmp(b, "RASTRUMLAYERS", 13) == 0 && int32_t(ReadLE32(b + 13)) > 0;
}

// The first word is the offset of the vector-objects part and must lie in 0..Size. Example: n 2000
// in a 5000-byte window checks for layers at 4 and for PXV at 2000.
bool IsVectorAdvanced(TPXDetectStream& s)
{
    uint8_t b[4];
    if (!s.Peek(0, b, 4))
        return false;
    const int32_t n = int32_t(ReadLE32(b));
    return n >= 0 && n <= s.Size() && IsLayers(s, 4) && IsVectorObjects(s, n);
}

// A JPEG start (FF D8 FF) at one of the first 150 positions.
bool HasJPEGStart(TPXDetectStream& s)
{
    uint8_t b[152];
    const int64_t n = std::min<int64_t>(s.Size(), 152);
    if (n < 3 || !s.Peek(0, b, n))
        return false;
    // Example: a 100-byte window scans starts 0..97; a larger one scans starts 0..149, using bytes
    // up to 151.
    for (int64_t i = 0; i + 2 < n && i < 150; ++i)
        if (b[i] == 0xFF && b[i + 1] == 0xD8 && b[i + 2] == 0xFF)
            return true;
    return false;
}

// The byte-order mark and version of a TIFF or BigTIFF file.
bool HasTIFFSignature(TPXDetectStream& s)
{
    uint8_t b[4];
    if (s.Size() < 4 || !s.Peek(0, b, 4))
        return false;
    return (b[0] == 'I' && b[1] == 'I' && (b[2] == 42 || b[2] == 43) && b[3] == 0) ||
           (b[0] == 'M' && b[1] == 'M' && b[2] == 0 && (b[3] == 42 || b[3] == 43));
}

bool IsBMP(TPXDetectStream& s)
{
    uint8_t b[2];
    return s.Size() > 14 && s.Peek(0, b, 2) && ReadLE16(b) == 0x4D42;
}

}  // namespace

// The text tests only see bytes before the first zero, while the b[] tests read raw bytes at fixed
// places. Example: "II*\0..." gives the 3-character text "II*", so the check of characters 2..3 is
// skipped but the b[8] and b[6] tests still run.
bool PXHasCameraRawSignature(TPXDetectStream& s)
{
    uint8_t b[16];
    if (s.Size() <= 16 || !s.Peek(0, b, 16))
        return false;
    const std::string text = Text(b, 16);
    const bool tiffOrder = StartsWith(text, "MM") || StartsWith(text, "II");
    if (tiffOrder && text.size() >= 4) {
        const std::string c34 = text.substr(2, 2);
        if (c34 == "RO" || c34 == "OR" || c34 == "RS")
            return true;
    }
    if (StartsWith(text, "FUJIFILM"))
        return true;
    // Wants MRM at positions 1..3, after any first byte.
    if (text.size() >= 4 && text.compare(1, 3, "MRM") == 0)
        return true;
    if (tiffOrder && b[8] == 'C' && b[9] == 'R')
        return true;
    return tiffOrder && b[6] == 'H' && std::memcmp(b + 11, "CDR", 3) == 0;
}

// Applies the same directory rule that TIFFTest uses to reject, on its own.
bool PXIsTIFFCameraRaw(TPXDetectStream& s)
{
    TPXTIFFIFDReader ifd;
    return LoadFirstTIFFPage(s, ifd) && IsCameraRawDirectory(ifd);
}

bool PXIsPortablePixmap(TPXDetectStream& s)
{
    // Headers are short; a file whose first 16 KiB hold no complete header is not taken for one.
    constexpr int64_t MaxHeader = 16384;
    constexpr int MaxWords = 501;
    uint8_t magic[2];
    if (s.Size() <= 2 || !s.Peek(0, magic, 2) || magic[0] != 'P' || magic[1] < '1' || magic[1] > '7')
        return false;
    const int64_t limit = std::min(s.Size(), MaxHeader);
    std::vector<uint8_t> header(static_cast<size_t>(limit));
    if (!s.Peek(0, header.data(), limit))
        return false;
    // For P7 only the keywords are checked; no number is parsed.
    if (magic[1] == '7') {
        // PAM: "P7" on a line of its own, then keyword lines up to ENDHDR.
        const std::string text(reinterpret_cast<const char*>(header.data()), header.size());
        return (text.compare(0, 3, "P7\n") == 0 || text.compare(0, 4, "P7\r\n") == 0) &&
               text.find("WIDTH") != std::string::npos && text.find("\nENDHDR") != std::string::npos;
    }

    size_t pos = 0;
    auto isSpace = [](uint8_t c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
    // The next word, or false at the end of the header window. A word that starts with '#'
    // begins a comment, which runs to the end of its line.
    auto nextWord = [&](std::string& word, bool& comment) {
        while (pos < header.size() && isSpace(header[pos]))
            ++pos;
        if (pos >= header.size())
            return false;
        // A comment that runs to the window end without a line break returns false, so the header
        // counts as incomplete.
        comment = header[pos] == '#';
        if (comment) {
            while (pos < header.size() && header[pos] != '\n' && header[pos] != '\r')
                ++pos;
            return pos < header.size();
        }
        const size_t from = pos;
        // A word also ends at '#', so "640#x" yields 640, and the next call starts a comment.
        while (pos < header.size() && !isSpace(header[pos]) && header[pos] != '#')
            ++pos;
        word.assign(reinterpret_cast<const char*>(header.data()) + from, pos - from);
        return true;
    };
    // Gives -1 for empty text, non-digits, more than 10 digits or a value above 0x7FFFFFFF; ten
    // digits fit easily in int64_t.
    auto number = [](const std::string& w) -> int64_t {
        if (w.empty() || w.size() > 10)
            return -1;
        int64_t v = 0;
        for (char c : w) {
            if (c < '0' || c > '9')
                return -1;
            v = v * 10 + (c - '0');
        }
        return v <= 0x7FFFFFFF ? v : -1;
    };

    std::string values[3];
    int found = 0;
    // MaxWords counts comments too, so a long run of comments before the dimensions rejects.
    // Example: "P6\n# scan\n640 480\n255" gives P6, 640 and 480 after skipping one comment.
    for (int words = 0; words < MaxWords && found < 3; ++words) {
        std::string word;
        bool comment = false;
        if (!nextWord(word, comment))
            return false;
        if (!comment)
            values[found++] = word;
    }
    // The first word must be exactly the two-character magic already checked, so "P6x" rejects.
    if (found < 3 || values[0].size() != 2 || values[0][0] != 'P' || values[0][1] != char(magic[1]))
        return false;
    return number(values[1]) > 0 && number(values[2]) > 0;
}

// The first matching test wins, so a window that passes two tests gets the earlier id. HD Photo is
// tried before the TIFF structure test, and both are tried before the weaker signatures further
// down.
int32_t PXDetectBuiltInFormat(TPXDetectStream& s)
{
    const int64_t size = s.Size();
    if (size > 12 && TextIs(s, 5, "JFIF"))
        return pxftJPEG;  // stream block header
    uint8_t b[4];
    if (size > 13 && s.Peek(0, b, 3) && std::memcmp(b, "GIF", 3) == 0)
        return pxftGIF;
    if (size > 12 && TextIs(s, 5, "PCX2"))
        return pxftPCX;
    if (size > 4 && TextIs(s, 4, "PCX"))
        return pxftPCX;
    // The PCX fallback needs first byte 10 and a second byte of at most 5, in a window of more
    // than 128 bytes.
    if (size > 128 && s.Peek(0, b, 2) && b[0] == 10 && b[1] <= 5)
        return pxftPCX;
    if (size > 12 && TextIs(s, 5, "TIFF"))
        return pxftTIFF;
    if (IsHDPhoto(s))
        return pxftHDP;
    if (const int32_t tiff = TIFFTest(s))
        return tiff;
    if (size > 8 && s.Peek(0, b, 4) && b[0] == 137 && b[1] == 80 && b[2] == 78 && b[3] == 71)
        return pxftPNG;
    if (IsDICOM(s))
        return pxftDICOM;
    if (IsIconOrCursor(s, 1))
        return pxftICO;
    if (IsIconOrCursor(s, 2))
        return pxftCUR;
    if (IsTGA(s))
        return pxftTGA;
    if (PXIsPortablePixmap(s))
        return pxftPXM;
    if (IsJPEG2000File(s))
        return pxftJP2;
    if (IsJPEG2000CodeStream(s))
        return pxftJ2K;
    if (IsAVI(s))
        return pxftAVI;
    if (IsDCX(s))
        return pxftDCX;
    if (IsWMF(s))
        return pxftWMF;
    if (IsEMF(s))
        return pxftEMF;
    if (IsPSD(s))
        return pxftPSD;
    if (IsVectorObjects(s, 0))
        return pxftPXV;
    if (IsLayers(s, 0))
        return pxftLYR;
    if (IsVectorAdvanced(s))
        return pxftALL;
    // A file that starts as a TIFF but whose structure did not pass is a damaged TIFF, also when
    // a JPEG start marker shows in its first bytes (compressed TIFF data can hold one): its own
    // reader says what is wrong instead of the JPEG decoder making an image of the wrong data.
    if (!PXHasCameraRawSignature(s) && HasJPEGStart(s))
        return HasTIFFSignature(s) ? pxftTIFF : pxftJPEG;
    if (IsBMP(s))
        return pxftBMP;
    // The camera-raw library test, the platform codecs' tests, PDF and archives need engines this
    // platform does not have: they never match.
    return 0;
}

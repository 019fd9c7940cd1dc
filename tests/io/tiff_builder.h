// Builds small TIFF structures in memory for tests: classic or BigTIFF, either byte order, any
// number of IFDs whose entries may point at other IFDs, and next-IFD links that can be bent into
// loops or dead ends.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

class TTiffBuilder {
public:
    struct Entry {
        uint16_t Tag = 0;
        uint16_t Type = 0;
        uint64_t Count = 0;
        std::vector<uint8_t> Data;  // values already in the file's byte order
        int IFDRef = -1;            // >= 0: a LONG/LONG8 value that is the offset of that IFD
        bool RawField = false;      // Data is the value field itself, with Count as given
    };
    struct IFD {
        std::vector<Entry> Entries;
        int Next = -2;              // -2: the following IFD (or none); -1: 0; >= 0: that IFD
        uint64_t NextRaw = 0;       // used when Next == -3
    };

    TTiffBuilder(bool littleEndian = true, bool bigTIFF = false) : le_(littleEndian), big_(bigTIFF) {}

    int AddIFD() { ifds_.emplace_back(); return int(ifds_.size()) - 1; }
    IFD& At(int i) { return ifds_[size_t(i)]; }
    // Bytes written before the header (an embedded structure); offsets stay relative to the header.
    void SetPrefix(std::vector<uint8_t> prefix) { prefix_ = std::move(prefix); }

    void Short(int ifd, uint16_t tag, std::vector<uint16_t> values) { Typed(ifd, tag, 3, values, 2); }
    void SShort(int ifd, uint16_t tag, std::vector<int16_t> values) { Typed(ifd, tag, 8, values, 2); }
    void Long(int ifd, uint16_t tag, std::vector<uint32_t> values) { Typed(ifd, tag, 4, values, 4); }
    void SLong(int ifd, uint16_t tag, std::vector<int32_t> values) { Typed(ifd, tag, 9, values, 4); }
    void Long8(int ifd, uint16_t tag, std::vector<uint64_t> values) { Typed(ifd, tag, 16, values, 8); }
    void Rational(int ifd, uint16_t tag, std::vector<std::pair<uint32_t, uint32_t>> values)
    {
        Entry e{tag, 5, values.size(), {}, -1, false};
        for (auto [n, d] : values) { Put(e.Data, n, 4); Put(e.Data, d, 4); }
        At(ifd).Entries.push_back(e);
    }
    void SRational(int ifd, uint16_t tag, std::vector<std::pair<int32_t, int32_t>> values)
    {
        Entry e{tag, 10, values.size(), {}, -1, false};
        for (auto [n, d] : values) { Put(e.Data, uint32_t(n), 4); Put(e.Data, uint32_t(d), 4); }
        At(ifd).Entries.push_back(e);
    }
    void Float(int ifd, uint16_t tag, float v)
    {
        uint32_t bits;
        std::memcpy(&bits, &v, 4);
        Entry e{tag, 11, 1, {}, -1, false};
        Put(e.Data, bits, 4);
        At(ifd).Entries.push_back(e);
    }
    void Double(int ifd, uint16_t tag, double v)
    {
        uint64_t bits;
        std::memcpy(&bits, &v, 8);
        Entry e{tag, 12, 1, {}, -1, false};
        Put(e.Data, bits, 8);
        At(ifd).Entries.push_back(e);
    }
    void Ascii(int ifd, uint16_t tag, const std::string& text)
    {
        Entry e{tag, 2, text.size() + 1, std::vector<uint8_t>(text.begin(), text.end()), -1, false};
        e.Data.push_back(0);
        At(ifd).Entries.push_back(e);
    }
    void Bytes(int ifd, uint16_t tag, uint16_t type, std::vector<uint8_t> bytes)
    {
        Entry e{tag, type, bytes.size(), std::move(bytes), -1, false};
        At(ifd).Entries.push_back(e);
    }
    // An entry pointing at another IFD (EXIF, GPS, interoperability, SubIFDs).
    void Pointer(int ifd, uint16_t tag, int target)
    {
        Entry e{tag, uint16_t(big_ ? 16 : 4), 1, {}, target, false};
        At(ifd).Entries.push_back(e);
    }
    // An entry whose count and value field are written as given (for damaged entries).
    void Raw(int ifd, uint16_t tag, uint16_t type, uint64_t count, uint64_t field)
    {
        Entry e{tag, type, count, {}, -1, true};
        Put(e.Data, field, big_ ? 8 : 4);
        At(ifd).Entries.push_back(e);
    }

    std::vector<uint8_t> Build() const
    {
        const size_t hdr = big_ ? 16 : 8, cnt = big_ ? 8 : 2, ent = big_ ? 20 : 12, off = big_ ? 8 : 4;
        // Layout: header, then each IFD followed by the values that do not fit in its entries.
        std::vector<uint64_t> at(ifds_.size());
        uint64_t pos = hdr;
        for (size_t i = 0; i < ifds_.size(); ++i) {
            at[i] = pos;
            pos += cnt + ifds_[i].Entries.size() * ent + off;
            for (const auto& e : ifds_[i].Entries)
                if (!e.RawField && e.IFDRef < 0 && e.Data.size() > off)
                    pos += (e.Data.size() + 1) & ~size_t(1);
        }
        std::vector<uint8_t> out;
        out.push_back(le_ ? 'I' : 'M');
        out.push_back(le_ ? 'I' : 'M');
        Put(out, big_ ? 43 : 42, 2);
        if (big_) {
            Put(out, 8, 2);
            Put(out, 0, 2);
            Put(out, ifds_.empty() ? 0 : at[0], 8);
        } else {
            Put(out, ifds_.empty() ? 0 : at[0], 4);
        }
        for (size_t i = 0; i < ifds_.size(); ++i) {
            const IFD& d = ifds_[i];
            std::vector<uint8_t> extra;
            uint64_t extraAt = at[i] + cnt + d.Entries.size() * ent + off;
            Put(out, d.Entries.size(), int(cnt));
            for (const auto& e : d.Entries) {
                Put(out, e.Tag, 2);
                Put(out, e.Type, 2);
                Put(out, e.Count, int(off));
                if (e.RawField) {
                    out.insert(out.end(), e.Data.begin(), e.Data.end());
                } else if (e.IFDRef >= 0) {
                    Put(out, at[size_t(e.IFDRef)], int(off));
                } else if (e.Data.size() <= off) {
                    std::vector<uint8_t> field(e.Data);
                    field.resize(off, 0);
                    out.insert(out.end(), field.begin(), field.end());
                } else {
                    Put(out, extraAt + extra.size(), int(off));
                    extra.insert(extra.end(), e.Data.begin(), e.Data.end());
                    if (extra.size() & 1)
                        extra.push_back(0);
                }
            }
            uint64_t next = 0;
            if (d.Next == -2)
                next = i + 1 < ifds_.size() ? at[i + 1] : 0;
            else if (d.Next >= 0)
                next = at[size_t(d.Next)];
            else if (d.Next == -3)
                next = d.NextRaw;
            Put(out, next, int(off));
            out.insert(out.end(), extra.begin(), extra.end());
        }
        std::vector<uint8_t> all(prefix_);
        all.insert(all.end(), out.begin(), out.end());
        return all;
    }

    // Offset of an IFD in the built structure (relative to the header).
    uint64_t OffsetOf(int index) const
    {
        const size_t hdr = big_ ? 16 : 8, cnt = big_ ? 8 : 2, ent = big_ ? 20 : 12, off = big_ ? 8 : 4;
        uint64_t pos = hdr;
        for (int i = 0; i < index; ++i) {
            pos += cnt + ifds_[size_t(i)].Entries.size() * ent + off;
            for (const auto& e : ifds_[size_t(i)].Entries)
                if (!e.RawField && e.IFDRef < 0 && e.Data.size() > off)
                    pos += (e.Data.size() + 1) & ~size_t(1);
        }
        return pos;
    }

private:
    template <typename T> void Typed(int ifd, uint16_t tag, uint16_t type, const std::vector<T>& values, int size)
    {
        Entry e{tag, type, values.size(), {}, -1, false};
        for (T v : values)
            Put(e.Data, uint64_t(v), size);
        At(ifd).Entries.push_back(e);
    }
    void Put(std::vector<uint8_t>& out, uint64_t v, int size) const
    {
        for (int i = 0; i < size; ++i) {
            const int shift = le_ ? 8 * i : 8 * (size - 1 - i);
            out.push_back(uint8_t(v >> shift));
        }
    }

    bool le_, big_;
    std::vector<IFD> ifds_;
    std::vector<uint8_t> prefix_;
};

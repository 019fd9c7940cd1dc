// Hand-made GIF files for the tests: a screen with a global table and frames with their own
// position, disposal, transparency, local table and interlacing.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "formats/pxlzw.h"

// Indices hold the pixels in display order; Frame reorders them itself when interlaced is set.
struct GifFrameSpec {
    int32_t left = 0, top = 0, width = 0, height = 0;
    std::vector<uint8_t> indices;  // width x height, row-major
    int disposal = 0;
    int transparent = -1;             // index, or -1 for none
    std::vector<uint8_t> localTable;  // r, g, b triples; empty: the global table
    bool interlaced = false;
    int delay = 0;
    // When false, disposal, transparent and delay are not written anywhere.
    bool control = true;  // write a graphic control extension
};

// The constructor writes the header and screen. Frame, RawFrame and Comment then append blocks in
// call order, and Done adds the trailer, so call Done once, last.
class GifBuilder {
public:
    GifBuilder(int32_t screenWidth, int32_t screenHeight, std::vector<uint8_t> globalTable, uint8_t background = 0)
    {
        Put("GIF89a");
        Put16(screenWidth);
        Put16(screenHeight);
        const int n = TableCode(globalTable);
        // Global-table flag 0x80 plus n in both the colour-resolution and table-size fields,
        // meaning 2^(n+1) entries.
        bytes.push_back(globalTable.empty() ? 0 : uint8_t(0x80 | n | (n << 4)));
        bytes.push_back(background);
        bytes.push_back(0);
        bytes.insert(bytes.end(), globalTable.begin(), globalTable.end());
        // A GIF's LZW minimum code size is at least 2, so a two-colour table (n = 0) still codes
        // with 2.
        codeSize = globalTable.empty() ? 8 : std::max(2, n + 1);
    }

    GifBuilder& Frame(const GifFrameSpec& f)
    {
        if (f.control) {
            bytes.insert(bytes.end(), {0x21, 0xF9, 4});
            // Disposal goes in bits 2 to 4, and the transparency flag in bit 0.
            bytes.push_back(uint8_t((f.disposal << 2) | (f.transparent >= 0 ? 1 : 0)));
            Put16(f.delay);
            bytes.push_back(uint8_t(f.transparent >= 0 ? f.transparent : 0));
            bytes.push_back(0);
        }
        bytes.push_back(0x2C);
        Put16(f.left);
        Put16(f.top);
        Put16(f.width);
        Put16(f.height);
        const int n = TableCode(f.localTable);
        bytes.push_back(uint8_t((f.localTable.empty() ? 0 : 0x80 | n) | (f.interlaced ? 0x40 : 0)));
        bytes.insert(bytes.end(), f.localTable.begin(), f.localTable.end());
        // A local table sets the frame's own code size; otherwise the one chosen for the global
        // table applies.
        const int size = f.localTable.empty() ? codeSize : std::max(2, n + 1);
        std::vector<uint8_t> ordered;
        for (int32_t i = 0; i < f.height; ++i) {
            // Stream row i carries image row GIFInterlacedRow(i, height); indices must hold width
            // * height entries.
            const int32_t y = f.interlaced ? GIFInterlacedRow(i, f.height) : i;
            ordered.insert(ordered.end(), f.indices.begin() + y * f.width, f.indices.begin() + (y + 1) * f.width);
        }
        TPXGifLzwEncoder enc(size);
        enc.Encode(ordered.data(), ordered.size());
        enc.Finish();
        return Data(uint8_t(size), enc.Output());
    }

    // An image descriptor followed by the given code size and code bytes, as they stand.
    GifBuilder& RawFrame(int32_t width, int32_t height, uint8_t size, const std::vector<uint8_t>& codes)
    {
        // No control extension, position 0, 0, no local table and no interlacing; the codes are
        // written unchecked.
        bytes.push_back(0x2C);
        Put16(0);
        Put16(0);
        Put16(width);
        Put16(height);
        bytes.push_back(0);
        return Data(size, codes);
    }

    GifBuilder& Comment(const std::vector<std::string>& subBlocks)
    {
        bytes.insert(bytes.end(), {0x21, 0xFE});
        for (const auto& s : subBlocks) {
            // Each string must fit in 255 bytes, because its length is one byte.
            bytes.push_back(uint8_t(s.size()));
            bytes.insert(bytes.end(), s.begin(), s.end());
        }
        bytes.push_back(0);
        return *this;
    }

    std::vector<uint8_t> Done()
    {
        bytes.push_back(0x3B);
        return bytes;
    }

    std::vector<uint8_t> bytes;

private:
    GifBuilder& Data(uint8_t size, const std::vector<uint8_t>& codes)
    {
        bytes.push_back(size);
        // Splits the codes into sub-blocks of at most 255 bytes, each after its length byte: 600
        // bytes give 255, 255 and 90, then a zero terminator.
        for (size_t at = 0; at < codes.size(); at += 255) {
            const size_t n = std::min<size_t>(255, codes.size() - at);
            bytes.push_back(uint8_t(n));
            bytes.insert(bytes.end(), codes.begin() + std::ptrdiff_t(at), codes.begin() + std::ptrdiff_t(at + n));
        }
        bytes.push_back(0);
        return *this;
    }
    static int TableCode(const std::vector<uint8_t>& table)
    {
        int n = 0;
        // Finds the smallest n whose 2^(n+1) entries of 3 bytes hold the table: 12 bytes (4
        // colours) give n = 1, and an empty table gives 0.
        while ((3u << (n + 1)) < table.size())
            ++n;
        return n;
    }
    void Put(const std::string& s) { bytes.insert(bytes.end(), s.begin(), s.end()); }
    void Put16(int32_t v)
    {
        bytes.push_back(uint8_t(v));
        bytes.push_back(uint8_t(v >> 8));
    }
    int codeSize = 8;
};

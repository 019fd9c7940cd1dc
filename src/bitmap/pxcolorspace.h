// Colour-space conversions between TRGB and the stored forms of pxCMYK and pxCIELab pixels, and
// the row colour converter that readers and writers use between file layouts and bitmap rows.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "common/kvpxdefs.h"

#pragma pack(push, 1)
// A pxCMYK pixel as stored: each byte is 255 minus the ink.
struct TCMYK {
    uint8_t c = 255, m = 255, y = 255, k = 255;
    friend bool operator==(const TCMYK&, const TCMYK&) = default;
};
// A pxCIELab pixel as stored: L * 2.55, then a and b as signed bytes.
struct TCIELab {
    uint8_t l = 0;
    int8_t a = 0, b = 0;
    friend bool operator==(const TCIELab&, const TCIELab&) = default;
};
#pragma pack(pop)
static_assert(sizeof(TCMYK) == 4 && sizeof(TCIELab) == 3);

// Single pixels. CMYK goes through the colour profiles when UseCMYKProfile is on, CMYKProfileFile
// names a readable CMYK profile (or says "system": the first among the system's) and the profiles
// can be had; otherwise, and by default, through the formulas.
TCMYK RGBToCMYK(TRGB rgb);
TRGB CMYKToRGB(TCMYK cmyk);
TCIELab RGBToLab(TRGB rgb);
TRGB LabToRGB(TCIELab lab);

// Rows of count pixels (px24RGB <-> pxCMYK, px24RGB <-> pxCIELab).
void RGBToCMYKRow(const TRGB* src, TCMYK* dst, int32_t count);
void CMYKToRGBRow(const TCMYK* src, TRGB* dst, int32_t count);
void RGBToLabRow(const TRGB* src, TCIELab* dst, int32_t count);
void LabToRGBRow(const TCIELab* src, TRGB* dst, int32_t count);

// The formulas alone, whatever the settings.
TCMYK RGBToCMYKFormula(TRGB rgb);
TRGB CMYKToRGBFormula(TCMYK cmyk);
void RGBToCMYKFormulaRow(const TRGB* src, TCMYK* dst, int32_t count);
void CMYKToRGBFormulaRow(const TCMYK* src, TRGB* dst, int32_t count);

// True when CMYK conversions currently go through colour profiles (the settings allow it and a
// CMYK profile was found). Transforms are built on first use and rebuilt when the settings change.
bool PXCMYKProfilesActive();

// ---------------------------------------------------------------------------------------------
// The row colour converter.
//
//   TPXColorConverter conv(pxclRGB24, pxclBGR24);       // file RGB into a px24RGB row
//   conv.Convert(fileRow, bitmap.Scanline(y), width);
//
// or, once: ConvertColorRow(pxclCMYK32, src, pxclBGR24, dst, width).
//
// Any layout converts into any other (through blue-green-red bytes where no direct path exists).
// With an input ICC profile and the global EnableCMS on, source pixels whose colour space matches
// the profile (RGB, gray or CMYK) are first transformed from that profile to sRGB.
enum TPXColorLayout : uint8_t {
    pxclBGR24 = 0,    // blue, green, red: TRGB, a px24RGB pixel
    pxclRGB24,        // red, green, blue
    pxclCMYK32,       // c, m, y, k as the library stores them: 255 = no ink (a pxCMYK pixel)
    pxclCIELab24,     // L * 2.55, a, b as signed bytes (a pxCIELab pixel)
    pxclYCbCr24,      // Y, Cb, Cr, full range as in JFIF
    pxclRGB48LE,      // red, green, blue, 16-bit little-endian words (a pxRGB48 pixel)
    pxclRGB48BE,      // red, green, blue, 16-bit big-endian words
    pxclGray8,        // one byte gray; from colour by the global gray weights
    pxclBGRA32,       // blue, green, red, alpha (a px32RGB pixel); alpha written as 255
};

// Bytes of one pixel of a layout.
int32_t PXColorLayoutBytes(TPXColorLayout layout);

class TPXColorConverter {
public:
    TPXColorConverter(TPXColorLayout from, TPXColorLayout to, const std::vector<uint8_t>* inputProfile = nullptr);
    ~TPXColorConverter();
    TPXColorConverter(const TPXColorConverter&) = delete;
    TPXColorConverter& operator=(const TPXColorConverter&) = delete;

    // Converts count pixels; src and dst must not overlap.
    void Convert(const void* src, void* dst, int32_t count);
    // True when an input profile is applied.
    bool UsesProfile() const;

    struct Profile;

private:
    TPXColorLayout from_, to_;
    std::unique_ptr<Profile> profile_;
    std::vector<TRGB> buffer_;
};

void ConvertColorRow(TPXColorLayout from, const void* src, TPXColorLayout to, void* dst, int32_t count);

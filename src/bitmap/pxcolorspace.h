// Colour-space conversions between TRGB and the stored forms of pxCMYK and pxCIELab pixels.
#pragma once

#include <cstdint>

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

// Single pixels. CMYK goes through the colour profiles when the settings ask for them and they
// can be had, otherwise through the documented formulas.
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

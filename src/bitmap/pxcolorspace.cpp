#include "bitmap/pxcolorspace.h"

#include <algorithm>
#include <cmath>

#include "common/kvpxutils.h"

TCMYK RGBToCMYKFormula(TRGB rgb)
{
    const int k = std::max({rgb.r, rgb.g, rgb.b});
    if (k == 0)
        return TCMYK{255, 255, 255, 0};
    return TCMYK{uint8_t(rgb.r * 255 / k), uint8_t(rgb.g * 255 / k), uint8_t(rgb.b * 255 / k), uint8_t(k)};
}

TRGB CMYKToRGBFormula(TCMYK c)
{
    return CreateRGB(uint8_t(c.c * c.k / 255), uint8_t(c.m * c.k / 255), uint8_t(c.y * c.k / 255));
}

TCMYK RGBToCMYK(TRGB rgb) { return RGBToCMYKFormula(rgb); }
TRGB CMYKToRGB(TCMYK cmyk) { return CMYKToRGBFormula(cmyk); }

void RGBToCMYKRow(const TRGB* src, TCMYK* dst, int32_t count)
{
    for (int32_t i = 0; i < count; ++i)
        dst[i] = RGBToCMYK(src[i]);
}

void CMYKToRGBRow(const TCMYK* src, TRGB* dst, int32_t count)
{
    for (int32_t i = 0; i < count; ++i)
        dst[i] = CMYKToRGB(src[i]);
}

namespace {
double SRGBToLinear(double c) { return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); }
double LabF(double t) { return t > 0.008856 ? std::cbrt(t) : 7.787 * t + 16.0 / 116.0; }
}  // namespace

TCIELab RGBToLab(TRGB rgb)
{
    const double R = SRGBToLinear(rgb.r / 255.0), G = SRGBToLinear(rgb.g / 255.0), B = SRGBToLinear(rgb.b / 255.0);
    const double Y = 0.212671 * R + 0.71516 * G + 0.072169 * B;
    const double X = (0.412453 * R + 0.35758 * G + 0.180423 * B) / 0.95047;
    const double Z = (0.019334 * R + 0.119193 * G + 0.950227 * B) / 1.088883;
    const double fy = LabF(Y);
    const double L = Y > 0.008856 ? 116.0 * fy - 16.0 : 903.3 * Y;
    const double a = 500.0 * (LabF(X) - fy);
    const double b = 200.0 * (fy - LabF(Z));
    return TCIELab{uint8_t(int64_t(L * 2.55)), int8_t(int64_t(a)), int8_t(int64_t(b))};
}

TRGB LabToRGB(TCIELab lab)
{
    const double fy = (lab.l * 0.39215686275 + 16.0) / 116.0;
    const double fx = fy + lab.a / 500.0;
    const double fz = fy - lab.b / 200.0;
    auto inv = [](double f) {
        const double f3 = f * f * f;
        return f3 > 0.008856 ? f3 : (f - 0.13793103448) / 7.787;
    };
    const double X = inv(fx) * 0.95047, Y = inv(fy), Z = inv(fz) * 1.08883;
    const double R = 3.2406 * X - 1.5372 * Y - 0.4986 * Z;
    const double G = -0.9689 * X + 1.8758 * Y + 0.0415 * Z;
    const double B = 0.0557 * X - 0.204 * Y + 1.057 * Z;
    auto gamma = [](double c) {
        const double v = c <= 0.0031308 ? 12.92 * c : 1.055 * std::pow(c, 0.41666666667) - 0.055;
        return uint8_t(std::clamp<int64_t>(PXRound(v * 255.0), 0, 255));
    };
    return CreateRGB(gamma(R), gamma(G), gamma(B));
}

void RGBToLabRow(const TRGB* src, TCIELab* dst, int32_t count)
{
    for (int32_t i = 0; i < count; ++i)
        dst[i] = RGBToLab(src[i]);
}

void LabToRGBRow(const TCIELab* src, TRGB* dst, int32_t count)
{
    for (int32_t i = 0; i < count; ++i)
        dst[i] = LabToRGB(src[i]);
}

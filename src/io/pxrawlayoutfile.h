// A whole raw layout (size, pixel format and the raw fields of TIOParams) as one value, its
// small text form (the ".layout" files kept beside raw data), and the rastrum command line that
// reads data of that layout.
//
// The text form, one "key = value" per line; "#" starts a comment; blank lines are ignored;
// keys are lower case and may come in any order; a key given twice keeps the last value:
//
//     # raw layout
//     width = 640
//     height = 480
//     format = 24rgb        1g 8p 8g 16g 24rgb 32f cmyk 48rgb (or px24RGB ...)
//     header = 0            bytes before the pixel data
//     align = 8             row alignment in bits, a multiple of 8
//     order = rgb           rgb or bgr
//     planes = interleaved  interleaved or planar
//     data = binary         binary, decimal or hex
//     endian = little       of 16-bit and float samples: little or big
//     bits = 0              significant bits of a sample, 8 to 16 (0: the pixel format's),
//                           ":high" after it when they sit in the high bits of a 16-bit word
//     packing = none        none, plain (one bit stream) or mipi (CSI-2 groups)
//     stride = 0            bytes from one row to the next (0: from align)
//     frame = 0             the frame to read
//     frame-stride = 0      bytes from one frame to the next (0: the frame's size)
//     bayer = none          none, rggb, bggr, grbg or gbrg
//     demosaic = edge       edge or bilinear
//     black = 0             black level of mosaic samples
//     gains = 1,1,1         white balance of mosaics, red, green, blue
//     yuv = none            none, i420, yv12, 444, nv12, nv21, yuyv or uyvy
//     matrix = bt601        bt601 or bt709
//     range = limited       limited or full
//
// width, height and format are required; the others default to the values shown. Each key is
// the name of the matching rastrum option (--header, --endian...; width and height make --raw).
#pragma once

#include <cstdint>
#include <string>

#include "common/kvpxdefs.h"
#include "io/pxioparams.h"

struct TPXRawLayout {
    int32_t Width = 0;
    int32_t Height = 0;
    TPXPixelFormat PixelFormat = pxNull;
    // The raw fields (RawHeaderSize, RawRowAlign, RawColorOrder, RawPlanes, RawDataFormat and
    // whatever raw fields the record grows) travel in a parameter record of their own.
    TIOParamsData Params;

    // The raw fields into params (nothing else of params changes).
    void ApplyTo(TIOParams& params) const;
    static TPXRawLayout From(int32_t width, int32_t height, TPXPixelFormat format, const TIOParamsData& params);
    friend bool operator==(const TPXRawLayout& a, const TPXRawLayout& b);
};

// Copies the raw-layout fields of a parameter record, and only those.
void PXCopyRawFields(const TIOParamsData& from, TIOParamsData& to);

// The short name of a raw pixel format ("24rgb"), and back (short names and the library's own,
// any case); pxNull for a name that raw files cannot hold.
const char* PXRawFormatShortName(TPXPixelFormat format);
TPXPixelFormat PXRawFormatFromName(const std::string& name);

// The text form above.
std::string PXRawLayoutToText(const TPXRawLayout& layout);
// Raises EPXException naming the line for unknown keys, bad values and missing required keys.
TPXRawLayout PXRawLayoutFromText(const std::string& text);

// Reads and writes a layout file; raise EPXException (file errors name the file).
TPXRawLayout PXReadRawLayoutFile(const std::string& fileName);
void PXWriteRawLayoutFile(const std::string& fileName, const TPXRawLayout& layout);

// The layout file that belongs to a data file: "NAME.layout" beside it (dump.raw ->
// dump.raw.layout).
std::string PXRawLayoutSidecarName(const std::string& dataFile);
// The sidecar of dataFile when there is one: "NAME.layout", or failing that the data file's name
// with its extension replaced (dump.raw -> dump.layout). "" when neither exists.
std::string PXFindRawLayoutSidecar(const std::string& dataFile);

// The rastrum options that read data of this layout, defaults left out:
// "--raw 640x480 --format 24rgb --header 512 --order bgr".
std::string PXRawLayoutOptions(const TPXRawLayout& layout);
// A whole command that converts the file to PNG, arguments quoted for a POSIX shell where needed:
// "rastrum convert --raw 640x480 --format 24rgb 'my dump.raw' 'my dump.png'".
std::string PXRawLayoutCommandLine(const TPXRawLayout& layout, const std::string& dataFile);

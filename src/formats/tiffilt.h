// TIFF files (file type 1): classic and BigTIFF in either byte order, one page per call, strips
// and tiles, contiguous and separate planes, uncompressed, CCITT, LZW, PackBits, Deflate and JPEG
// data, and the pixel layouts of scanners, cameras, fax archives and scientific instruments.
#pragma once

#include <cstdint>
#include <vector>

#include "common/kvpxdefs.h"

class TStream;
class TPXBitmap;
class TIOParams;
struct TPXTIFFHeaderInfo;

// TiffCompression values (the tag's value is mapped to these).
enum : uint8_t {
    tcNone = 0, tcHuffman = 1, tcG3 = 2, tcG3_2D = 3, tcG4 = 4, tcLZW = 5, tcOldJPEG = 6, tcJPEG = 7,
    tcPackBits = 8, tcDeflate = 9, tcAdobeDeflate = 10, tcOther = 11,
};

// TiffPhotometric values.
enum : uint8_t {
    tpWhiteIsZero = 0, tpBlackIsZero = 1, tpRGB = 2, tpPalette = 3, tpTransparencyMask = 4, tpCMYK = 5,
    tpYCbCr = 6, tpCIELab = 7,
};

// Reads page params.TiffImageIndex (and SubIFD params.TiffSubIndex when 0 or more) of the TIFF
// structure at the stream's position into bitmap and params.
//   imageCount:      receives the number of pages of the main chain.
//   headerInfo:      an already parsed header (TIFF data inside another container), or null.
//   exifMode:        the structure is an EXIF block of another format.
//   thumbnailMode:   refuse pages of 1025 pixels or more in either direction.
//   ignoreAlpha:     build no alpha mask; otherwise alphaMask (may be null) receives the alpha of
//                    pages that have one, at the bitmap's size.
//   relativeOffsets: offsets count from the stream's position at the call, else from 0.
//   paramsOnly:      fill params only; the bitmap is left alone.
// Bad data sets the progress record's abort flag; the rows decoded before the fault stay.
void DecodeTIFF(TPXBitmap& bitmap, TStream& stream, int32_t& imageCount, const TPXTIFFHeaderInfo* headerInfo,
                bool exifMode, bool thumbnailMode, bool ignoreAlpha, bool relativeOffsets, TPXMask* alphaMask,
                bool paramsOnly, TProgressRecord& progress, TIOParams& params);

// What a page holds, as the rastrum tool's info lists it.
struct TPXTIFFPageInfo {
    int32_t Width = 0, Height = 0;
    uint8_t Compression = tcNone;  // mapped as TiffCompression
    uint8_t Photometric = tpRGB;   // mapped as TiffPhotometric
    int32_t BitsPerSample = 1, SamplesPerPixel = 1;
    int32_t TileWidth = 0, TileHeight = 0;  // 0: stored in strips
    int32_t PlanarConfig = 1;
};

// Describes every page of the main chain of the TIFF file at the stream's position (offsets
// relative to it). Empty for data that is no TIFF.
std::vector<TPXTIFFPageInfo> PXDescribeTIFFPages(TStream& stream);

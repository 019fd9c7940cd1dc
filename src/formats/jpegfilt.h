// The JPEG bridge: reads and writes JPEG files (and JPEG streams inside TIFF pages) through the
// system libjpeg (API version 62). The codec does the compression; this unit moves rows between
// libjpeg and TPXBitmap, maps colour spaces to pixel formats and parameters, keeps the marker
// segments and their metadata (ICC, EXIF, XMP, IPTC) and contains libjpeg's failures.
//
// libjpeg reports fatal errors by calling error_exit, which must not return. Our engine jumps out
// of libjpeg with longjmp to a setjmp placed in a small wrapper around each libjpeg call; no C++
// object with a destructor lives in those wrappers, and no C++ exception ever crosses a libjpeg
// frame (the source and destination callbacks catch whatever the stream throws). The bridge turns
// a failed call into the documented exception or into the abort flag afterwards, in plain C++.
#pragma once

#include <cstdint>
#include <string>
#include <memory>
#include <vector>

#include "common/kvpxdefs.h"

class TStream;
class TPXBitmap;
class TIOParams;

// libjpeg failures: "JPEG Corrupted (#n)" or "Unsupported JPEG process (#61)".
class EPXJpegException : public EPXException {
public:
    using EPXException::EPXException;
};

// The operations the bridge needs from a JPEG codec, one per libjpeg call. Calls that libjpeg may
// fail return false (or -1); the failing message code is then LastErrorCode().
class TPXGenericJPEG {
public:
    virtual ~TPXGenericJPEG() = default;

    // --- decompressor ---------------------------------------------------------------------
    // Creates the decompressor with its error manager bound to abortFlag (may be null).
    virtual bool CreateDecompress(bool* abortFlag) = 0;
    virtual void DestroyDecompress() = 0;
    // Rebinds the error manager to another abort flag (an engine kept across calls).
    virtual void SetAbortFlag(bool* abortFlag) = 0;
    // Reads from the stream through a 64 KiB buffer. Detaching puts the stream back right after
    // the bytes libjpeg consumed.
    virtual void AttachSource(TStream* stream) = 0;
    virtual void DetachSource() = 0;
    // jpeg_read_header: 1 image header read, 2 tables only, -1 error.
    virtual int ReadHeader(bool requireImage) = 0;
    virtual void SaveMarkers(int code, unsigned maxLength) = 0;
    virtual bool StartDecompress() = 0;
    virtual int32_t OutputWidth() = 0;
    virtual int32_t OutputHeight() = 0;
    virtual int32_t OutputScanline() = 0;
    // Reads one row into row: 1 read, 0 none, -1 error.
    virtual int ReadScanline(uint8_t* row) = 0;
    virtual bool FinishDecompress() = 0;
    virtual int OutColorSpace() = 0;
    virtual void SetOutColorSpace(int space) = 0;
    virtual int JpegColorSpace() = 0;
    virtual void SetDCTMethod(int method) = 0;
    virtual int DensityUnit() = 0;
    virtual int XDensity() = 0;
    virtual int YDensity() = 0;
    virtual bool Progressive() = 0;
    // The image comes in more than one scan (valid between the header and the end).
    virtual bool HasMultipleScans() = 0;
    virtual int32_t ImageWidth() = 0;
    virtual int32_t ImageHeight() = 0;
    virtual void SetScale(unsigned numerator, unsigned denominator) = 0;
    // Saved markers: a cursor over the list read with the header.
    virtual void FirstMarker() = 0;
    virtual bool HasMarker() = 0;
    virtual int MarkerCode() = 0;
    virtual const uint8_t* MarkerData() = 0;
    virtual uint32_t MarkerLength() = 0;
    virtual void NextMarker() = 0;
    virtual int32_t WarningCount() = 0;
    virtual int32_t LastMessageCode() = 0;
    // The stream ran out before the end-of-image marker and image data is missing: the entropy
    // decoder (Huffman or arithmetic) was inside a scan, or the image has more than one scan (a
    // later scan may never have come).
    virtual bool DataMissing() = 0;
    virtual int32_t LastErrorCode() = 0;
    // libjpeg's own words for the last failure ("" when none).
    virtual std::string LastErrorText() = 0;

    // --- compressor -----------------------------------------------------------------------
    virtual bool CreateCompress(bool* abortFlag) = 0;
    virtual void DestroyCompress() = 0;
    virtual void AttachDestination(TStream* stream) = 0;
    virtual void SetImageWidth(int32_t width) = 0;
    virtual void SetImageHeight(int32_t height) = 0;
    virtual void SetInputComponents(int count) = 0;
    virtual void SetInColorSpace(int space) = 0;
    virtual bool SetDefaults() = 0;
    virtual bool SetColorSpace(int space) = 0;
    virtual void SetDensityUnit(int unit) = 0;
    virtual void SetXDensity(int density) = 0;
    virtual void SetYDensity(int density) = 0;
    virtual void SetCompressDCTMethod(int method) = 0;
    virtual void SetOptimizeCoding(bool optimize) = 0;
    virtual void SetSmoothingFactor(int factor) = 0;
    virtual bool SetQuality(int quality, bool forceBaseline) = 0;
    virtual void SetSamplingFactors(int component, int horizontal, int vertical) = 0;
    virtual void SetWriteAdobeMarker(bool write) = 0;
    virtual bool SimpleProgression() = 0;
    virtual bool StartCompress(bool writeAllTables) = 0;
    virtual bool WriteMarker(int code, const uint8_t* data, uint32_t length) = 0;
    virtual int32_t NextScanline() = 0;
    // Writes one row: 1 written, 0 none (suspended), -1 error.
    virtual int WriteScanline(const uint8_t* row) = 0;
    virtual bool FinishCompress() = 0;
};

// The engine over the libjpeg linked into the program.
std::unique_ptr<TPXGenericJPEG> PXCreateNativeJPEG();

// Reads one JPEG from the stream's position into bitmap and params; returns the rows decoded.
//   tablesStream: a stream that holds only tables (JPEG in TIFF), read before the image.
//   keepEngine:   leave the engine (with its tables) in `engine` for the next call; otherwise
//                 it is freed. A non-null `engine` on entry is used instead of a new one.
//   nativeFormat: grey output stays px8g and CMYK output pxCMYK; otherwise px24RGB.
//   maxRows:      stop after that many rows (-1: all).
//   readICC:      collect the APP2 ICC profile into params; applyCMS: convert through it.
//   invertCMYK:   invert CMYK samples before converting them (TIFF data).
//   readMetadata: parse EXIF, XMP, IPTC and annotations from the markers.
//   rawComponents: no YCbCr -> RGB conversion (the three components in file order).
//   paramsOnly:   fill params only; the bitmap is left alone.
// Bad data sets the progress record's abort flag (rows decoded stay in the bitmap); libjpeg
// errors also raise EPXJpegException.
int32_t DecodeJPEG(TStream& stream, TStream* tablesStream, TPXBitmap& bitmap, bool keepEngine,
                   std::unique_ptr<TPXGenericJPEG>& engine, bool nativeFormat, int32_t maxRows, bool readICC,
                   bool applyCMS, bool invertCMYK, bool readMetadata, bool rawComponents, bool paramsOnly,
                   TProgressRecord& progress, TIOParams& params);

// Writes the bitmap as a JPEG at the stream's position, as params ask. A zero-sized bitmap or a
// short write sets the abort flag; libjpeg errors raise EPXJpegException.
void EncodeJPEG(TStream& stream, TPXBitmap& bitmap, TIOParams& params, TProgressRecord& progress);

// Rebuilds the marker list from the metadata of params before a save: IPTC as APP13, EXIF as an
// APP1 "Exif" block (kept from the file, orientation brought up to date), XMP and annotations as
// APP1, replacing the segments that carried them before.
void PXRebuildJpegMarkers(TIOParams& params);

// Turns a bitmap of whole-byte pixels upright by an EXIF/TIFF orientation (2..8): 2 mirrors
// left-right, 3 turns half round, 4 mirrors top-bottom, 5 transposes, 6 turns clockwise, 7
// transposes the other way, 8 turns counter-clockwise. Other values and other bitmaps are left.
void PXApplyOrientation(TPXBitmap& bitmap, int32_t orientation);

// ICC profile cut into APP2 payloads of at most 32000 data bytes each, with the 14-byte
// "ICC_PROFILE" prefix (name, zero, 1-based number, count).
std::vector<std::vector<uint8_t>> PXSplitICCProfile(const std::vector<uint8_t>& profile);

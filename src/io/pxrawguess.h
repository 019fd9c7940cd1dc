// The layout finder: ranks the layouts (size, pixel format, header, row padding) that raw pixel
// data may have, from the file alone: its size, hints in its name and the data itself.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/kvpxdefs.h"

class TStream;
class TIOParams;

// One candidate layout of a raw file, binary data read with the raw reader.
struct TPXRawGuess {
    int32_t Width = 0;
    int32_t Height = 0;
    TPXPixelFormat PixelFormat = pxNull;
    int32_t HeaderSize = 0;
    int32_t RowAlign = 8;           // bits
    int64_t RowBytes = 0;           // one file row, padding included
    int64_t Trailing = 0;           // bytes after the pixel data
    double Cost = 0;                // lower is likelier
    double Confidence = 0;          // 0..1; the candidates of one search share 1
    std::string Reasons;            // the evidence, in words ("rows alike every 1920 bytes; ...")

    // Writes the layout into the raw fields (header, alignment, binary interleaved data); the
    // fields the finder does not decide keep their values.
    void ApplyTo(TIOParams& params) const;
};

// Options of a search.
struct TPXRawGuessOptions {
    size_t MaxCandidates = 10;
    // Bytes sampled from the data at most (the start, the middle and the end of the file).
    int64_t SampleBytes = int64_t(1) << 20;
};

// The candidates for the data in the stream (read from its start; the position afterwards is
// unspecified), best first. fileName only gives hints ("1920x1080", "_640_480_", "16bit"); it
// may be empty. An empty list when no layout fits (an empty stream).
std::vector<TPXRawGuess> PXGuessRawLayouts(TStream& stream, const std::string& fileName,
                                           const TPXRawGuessOptions& options = {});

// The size and format hints in a file name: every "WIDTHxHEIGHT" or "_W_H_" pair of numbers, and
// the pixel format that words such as "16bit", "gray" or "rgb48" name (pxNull when none).
struct TPXRawNameHints {
    std::vector<std::pair<int32_t, int32_t>> Sizes;
    std::vector<TPXPixelFormat> Formats;
};
TPXRawNameHints PXRawNameHints(const std::string& fileName);

// PackBits run-length coding (TIFF compression 32773): a control byte n of 0..127 copies the next
// n + 1 bytes, 129..255 repeats the next byte 257 - n times, 128 is skipped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// Decodes src into dst until dst is full or src runs out. Returns the bytes written; *consumed
// (when given) receives the source bytes used. A run or literal cut short by the end of src
// writes what it has.
size_t PXPackBitsDecode(const uint8_t* src, size_t srcSize, uint8_t* dst, size_t dstSize, size_t* consumed = nullptr);

// Appends the PackBits coding of `count` bytes to `out`. Runs of 4 to 128 equal bytes become
// (1 - length, byte); everything else is gathered into literal groups of at most 128 bytes,
// written as (count - 1, bytes). Shorter runs stay in the literals: a run of 2 or 3 costs as much
// as the literal bytes and would split a literal group.
void PXPackBitsEncode(const uint8_t* data, int64_t count, std::vector<uint8_t>& out);

// PackBits run-length coding (TIFF compression 32773): a control byte n of 0..127 copies the next
// n + 1 bytes, 129..255 repeats the next byte 257 - n times, 128 is skipped.
#pragma once

#include <cstddef>
#include <cstdint>

// Decodes src into dst until dst is full or src runs out. Returns the bytes written; *consumed
// (when given) receives the source bytes used. A run or literal cut short by the end of src
// writes what it has.
size_t PXPackBitsDecode(const uint8_t* src, size_t srcSize, uint8_t* dst, size_t dstSize, size_t* consumed = nullptr);

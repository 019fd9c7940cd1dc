// Byte rearrangements of whole rows that readers and writers of uncompressed pixel data run over
// every pixel: the red/blue exchange of 24-bit pixels and the interleaving of plane rows into
// pixels and back. Each has wide-vector forms (AVX-512 or AVX2, then 128-bit) chosen at run time
// and a plain loop; every form gives the same bytes.
#pragma once

#include <cstdint>

// Copies `pixels` 3-byte pixels from s to d exchanging the first and third byte of each. s and d
// may be the same row; they must not otherwise overlap.
void PXSwapOuterBytes24(const uint8_t* s, uint8_t* d, int64_t pixels);

// Pixel i of d takes sample i of each plane row in turn: 3 planes of bytes (24-bit pixels),
// 4 planes of bytes (32-bit pixels), 3 planes of 2-byte samples (48-bit pixels; the two bytes of a
// sample are copied as they stand). The planes must not overlap d.
// bypassCache: d is a row of an image far larger than the processor's caches, which the caller
// will not read back soon; where the processor allows (AVX-512, d on a 64-byte boundary) its
// bytes go to memory without first being read into the caches. The bytes are the same.
void PXInterleavePlanes24(uint8_t* d, const uint8_t* a, const uint8_t* b, const uint8_t* c, int64_t pixels,
                          bool bypassCache = false);
void PXInterleavePlanes32(uint8_t* d, const uint8_t* a, const uint8_t* b, const uint8_t* c, const uint8_t* e,
                          int64_t pixels);
void PXInterleavePlanes48(uint8_t* d, const uint8_t* a, const uint8_t* b, const uint8_t* c, int64_t pixels);

// The inverse of PXInterleavePlanes24: byte k of pixel i of s goes to byte i of plane row k (a, b,
// c). The planes must not overlap s.
void PXDeinterleavePlanes24(const uint8_t* s, uint8_t* a, uint8_t* b, uint8_t* c, int64_t pixels);

// Copies bytes from s to d (not overlapping), bypassing the caches where the processor allows
// (AVX-512), for rows of images far larger than the caches.
void PXCopyBypassCache(uint8_t* d, const uint8_t* s, int64_t bytes);
// Images of this many bytes or more are taken as far larger than the caches.
constexpr int64_t kPXBypassCacheBytes = int64_t(32) << 20;

// Caps the vector width the kernels above, and the run-length coders of the format units, may
// use, in bits: 0 for the widest the processor has, 512, 256, 128, or 1 for the plain loops only.
// For tests and benchmarks.
void PXSetRowShuffleVectorLimit(int32_t bits);
// Whether the cap allows vectors of `bits` bits.
bool PXVectorsAllowed(int32_t bits);

#pragma once
// The two checksums of save-state files.
//
// CRC-32 is the reflected CRC of zlib, PNG and Ethernet (polynomial 0xEDB88320, preset
// and final complement), continued from a previous result: crc32Update(b, n,
// crc32Update(a, m, 0)) is the CRC of a followed by b.
//
// FNV-1a-64 starts at kFnv1a64Start (which is also the hash of no bytes), XORs each
// byte in and multiplies by 0x100000001B3 modulo 2^64.

#include <cstddef>
#include <cstdint>

// Returns crc unchanged when data is null or length is 0. Uses carry-less multiplication
// when the CPU has it, else the table form below; both give the same result.
uint32_t crc32Update(const void* data, size_t length, uint32_t crc);

namespace crc32_detail {
// The table form (slicing by 16), for CPUs without carry-less multiplication and as the
// twin the fast form is tested against.
uint32_t crc32UpdatePortable(const void* data, size_t length, uint32_t crc);
// `length` at least 64 and a multiple of 16; `reg` and the result are the CRC register
// itself (not complemented). Only on CPUs with PCLMULQDQ and SSE4.1.
uint32_t crc32FoldPclmul(const uint8_t* p, size_t length, uint32_t reg);
}  // namespace crc32_detail

inline constexpr uint64_t kFnv1a64Start = 0xCBF29CE484222325ull;
uint64_t fnv1a64(const void* data, size_t length, uint64_t hash = kFnv1a64Start);

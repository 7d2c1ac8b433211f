/*
 * Computes the CRC-32 and the FNV-1a-64 of a byte range, each continued from a value the caller
 * passes in. For the CRC, crc32Update folds the 16-byte blocks of longer input by carry-less
 * multiplication where the CPU allows it, then hands the remainder to the table form, which does
 * the whole job otherwise. The tables are built at compile time, so no setup call is needed.
 */
#include "savestate/checksums.h"

#include <array>
#include <cstring>

namespace {

// Slicing by 16: table k advances a byte through k further zero bytes, so sixteen
// lookups fold sixteen input bytes at once with the same result as the byte-wise form.
using CrcTables = std::array<std::array<uint32_t, 256>, 16>;

constexpr CrcTables makeCrcTables() {
    CrcTables t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        // Entry 128 shows the rule: seven shifts bring its one bit down to bit 0, and the eighth
        // drops it and leaves 0xEDB88320.
        for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
        t[0][i] = c;
    }
    for (size_t k = 1; k < 16; ++k)
        for (uint32_t i = 0; i < 256; ++i) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
    return t;
}

constexpr CrcTables kCrc = makeCrcTables();

inline uint32_t load32le(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

bool hasCarrylessMultiply() {
    static const bool has = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
    return has;
}

}  // namespace

uint32_t crc32_detail::crc32UpdatePortable(const void* data, size_t length, uint32_t crc) {
    if (!data || length == 0) return crc;
    const auto* p = static_cast<const uint8_t*>(data);
    uint32_t c = ~crc;
    while (length >= 16) {
        // The register is 32 bits wide, so it mixes into the first four bytes only. Byte 0 has
        // fifteen bytes after it and takes table 15; byte 15 takes table 0.
        const uint32_t a = load32le(p) ^ c;
        const uint32_t b = load32le(p + 4);
        const uint32_t d = load32le(p + 8);
        const uint32_t e = load32le(p + 12);
        c = kCrc[15][a & 0xFF] ^ kCrc[14][(a >> 8) & 0xFF] ^ kCrc[13][(a >> 16) & 0xFF] ^ kCrc[12][a >> 24] ^
            kCrc[11][b & 0xFF] ^ kCrc[10][(b >> 8) & 0xFF] ^ kCrc[9][(b >> 16) & 0xFF] ^ kCrc[8][b >> 24] ^
            kCrc[7][d & 0xFF] ^ kCrc[6][(d >> 8) & 0xFF] ^ kCrc[5][(d >> 16) & 0xFF] ^ kCrc[4][d >> 24] ^
            kCrc[3][e & 0xFF] ^ kCrc[2][(e >> 8) & 0xFF] ^ kCrc[1][(e >> 16) & 0xFF] ^ kCrc[0][e >> 24];
        p += 16;
        length -= 16;
    }
    while (length--) c = (c >> 8) ^ kCrc[0][(c ^ *p++) & 0xFF];
    return ~c;
}

uint32_t crc32Update(const void* data, size_t length, uint32_t crc) {
    if (!data || length == 0) return crc;
    const auto* p = static_cast<const uint8_t*>(data);
    if (length >= 64 && hasCarrylessMultiply()) {
        // The folding works on the register itself; the tail of under 16 bytes goes
        // through the tables.
        const size_t folded = length & ~size_t(15);
        // Of 100 bytes, 96 are folded and 4 are left. The complements convert between a finished
        // CRC and the raw register.
        crc = ~crc32_detail::crc32FoldPclmul(p, folded, ~crc);
        p += folded;
        length -= folded;
    }
    return crc32_detail::crc32UpdatePortable(p, length, crc);
}

uint64_t fnv1a64(const void* data, size_t length, uint64_t hash) {
    if (!data) return hash;
    const auto* p = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < length; ++i) {
        hash ^= p[i];
        hash *= 0x100000001B3ull;
    }
    return hash;
}

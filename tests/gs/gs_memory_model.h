#pragma once
// Test-only model of GS local-memory placement, written straight from the hardware's
// block, column and page arrangement tables. It shares no code with gs/gs_memory.cpp
// and computes addresses another way round: the absolute block of a buffer (base plus
// pages before it plus the block's number in the page), then the pixel's bit inside
// that block.

#include <cstdint>
#include <vector>

namespace gsmodel {

inline constexpr uint32_t kMemBytes = 4u << 20;

// Block numbers of a page, [block row][block column], typed from the arrangement tables.
inline constexpr uint8_t kCT32[4][8] = {{0, 1, 4, 5, 16, 17, 20, 21},
                                 {2, 3, 6, 7, 18, 19, 22, 23},
                                 {8, 9, 12, 13, 24, 25, 28, 29},
                                 {10, 11, 14, 15, 26, 27, 30, 31}};
inline constexpr uint8_t kZ32[4][8] = {{24, 25, 28, 29, 8, 9, 12, 13},
                                {26, 27, 30, 31, 10, 11, 14, 15},
                                {16, 17, 20, 21, 0, 1, 4, 5},
                                {18, 19, 22, 23, 2, 3, 6, 7}};
inline constexpr uint8_t kCT16[8][4] = {{0, 2, 8, 10},   {1, 3, 9, 11},   {4, 6, 12, 14},  {5, 7, 13, 15},
                                 {16, 18, 24, 26}, {17, 19, 25, 27}, {20, 22, 28, 30}, {21, 23, 29, 31}};
inline constexpr uint8_t kCT16S[8][4] = {{0, 2, 16, 18}, {1, 3, 17, 19}, {8, 10, 24, 26}, {9, 11, 25, 27},
                                  {4, 6, 20, 22}, {5, 7, 21, 23}, {12, 14, 28, 30}, {13, 15, 29, 31}};
inline constexpr uint8_t kZ16[8][4] = {{24, 26, 16, 18}, {25, 27, 17, 19}, {28, 30, 20, 22}, {29, 31, 21, 23},
                                {8, 10, 0, 2},    {9, 11, 1, 3},    {12, 14, 4, 6},   {13, 15, 5, 7}};
inline constexpr uint8_t kZ16S[8][4] = {{24, 26, 8, 10}, {25, 27, 9, 11}, {16, 18, 0, 2},  {17, 19, 1, 3},
                                 {28, 30, 12, 14}, {29, 31, 13, 15}, {20, 22, 4, 6}, {21, 23, 5, 7}};

// Word offsets inside a 32-bit block, [y][x].
inline constexpr uint8_t kWord32[8][8] = {{0, 1, 4, 5, 8, 9, 12, 13},     {2, 3, 6, 7, 10, 11, 14, 15},
                                   {16, 17, 20, 21, 24, 25, 28, 29}, {18, 19, 22, 23, 26, 27, 30, 31},
                                   {32, 33, 36, 37, 40, 41, 44, 45}, {34, 35, 38, 39, 42, 43, 46, 47},
                                   {48, 49, 52, 53, 56, 57, 60, 61}, {50, 51, 54, 55, 58, 59, 62, 63}};

inline uint32_t half16(uint32_t x, uint32_t y) { return 2u * kWord32[y][x & 7] + ((x >> 3) & 1); }

// A PSMT8/PSMT4 column is four rows; rows 2-3 of an even column (0-1 of an odd one)
// take the words of the other half of the column.
inline uint32_t columnWord(uint32_t x, uint32_t y) {
    const uint32_t column = y / 4;
    const bool swap = (((y / 2) % 2) != 0) != ((column % 2) != 0);
    const uint32_t xs = swap ? ((x % 8) + 4) % 8 : x % 8;
    return 16 * column + kWord32[y % 2][xs];
}
inline uint32_t byte8(uint32_t x, uint32_t y) { return 4 * columnWord(x, y) + (y / 2) % 2 + 2 * ((x / 8) % 2); }
inline uint32_t nibble4(uint32_t x, uint32_t y) { return 8 * columnWord(x, y) + (y / 2) % 2 + 2 * ((x / 8) % 4); }

enum class Kind { Word, Word24, Half, Byte, Nibble, HighByte, HighLo, HighHi };

struct Format {
    uint8_t psm;
    const char* name;
    Kind kind;
    uint32_t pageW, pageH, blockW, blockH;
    uint32_t unitBits;                 // bits of one address unit
    const uint8_t* arrangement;        // [blockRow * (pageW / blockW) + blockColumn]
    uint32_t (*inBlock)(uint32_t x, uint32_t y);
};

inline uint32_t inWord(uint32_t x, uint32_t y) { return kWord32[y][x]; }

inline const Format kFormats[13] = {
    {0x00, "PSMCT32", Kind::Word, 64, 32, 8, 8, 32, &kCT32[0][0], inWord},
    {0x01, "PSMCT24", Kind::Word24, 64, 32, 8, 8, 32, &kCT32[0][0], inWord},
    {0x02, "PSMCT16", Kind::Half, 64, 64, 16, 8, 16, &kCT16[0][0], half16},
    {0x0A, "PSMCT16S", Kind::Half, 64, 64, 16, 8, 16, &kCT16S[0][0], half16},
    {0x13, "PSMT8", Kind::Byte, 128, 64, 16, 16, 8, &kCT32[0][0], byte8},
    {0x14, "PSMT4", Kind::Nibble, 128, 128, 32, 16, 4, &kCT16[0][0], nibble4},
    {0x1B, "PSMT8H", Kind::HighByte, 64, 32, 8, 8, 32, &kCT32[0][0], inWord},
    {0x24, "PSMT4HL", Kind::HighLo, 64, 32, 8, 8, 32, &kCT32[0][0], inWord},
    {0x2C, "PSMT4HH", Kind::HighHi, 64, 32, 8, 8, 32, &kCT32[0][0], inWord},
    {0x30, "PSMZ32", Kind::Word, 64, 32, 8, 8, 32, &kZ32[0][0], inWord},
    {0x31, "PSMZ24", Kind::Word24, 64, 32, 8, 8, 32, &kZ32[0][0], inWord},
    {0x32, "PSMZ16", Kind::Half, 64, 64, 16, 8, 16, &kZ16[0][0], half16},
    {0x3A, "PSMZ16S", Kind::Half, 64, 64, 16, 8, 16, &kZ16S[0][0], half16},
};

inline const Format* find(uint8_t psm) {
    for (const Format& f : kFormats)
        if (f.psm == (psm & 63)) return &f;
    return nullptr;
}

struct Place {
    uint32_t byte;     // byte address mod 4 MiB of the unit (byte 3 for the high formats)
    uint32_t shift;    // bit position of the value inside the little-endian unit at byte
    uint32_t bits;     // width of the value
};

inline Place place(const Format& f, uint32_t base, uint32_t width, uint32_t x, uint32_t y) {
    const uint64_t across = (f.psm == 0x13 || f.psm == 0x14) ? width / 2 : (width & ((1u << 26) - 1));
    const uint64_t pageIndex = x / f.pageW + across * (y / f.pageH);
    const uint32_t px = x % f.pageW, py = y % f.pageH;
    const uint32_t blocksAcross = f.pageW / f.blockW;
    const uint32_t blockInPage = f.arrangement[(py / f.blockH) * blocksAcross + px / f.blockW];
    const uint64_t absBlock = uint64_t(base) + pageIndex * 32 + blockInPage;
    const uint64_t bit = absBlock * 2048 + uint64_t(f.inBlock(px % f.blockW, py % f.blockH)) * f.unitBits;
    Place p{};
    p.byte = static_cast<uint32_t>((bit / 8) % kMemBytes);
    switch (f.kind) {
    case Kind::Word: p.shift = 0; p.bits = 32; break;
    case Kind::Word24: p.shift = 0; p.bits = 24; break;
    case Kind::Half: p.shift = 0; p.bits = 16; break;
    case Kind::Byte: p.shift = 0; p.bits = 8; break;
    case Kind::Nibble: p.shift = (bit % 8) ? 4 : 0; p.bits = 4; break;
    case Kind::HighByte: p.byte += 3; p.shift = 0; p.bits = 8; break;
    case Kind::HighLo: p.byte += 3; p.shift = 0; p.bits = 4; break;
    case Kind::HighHi: p.byte += 3; p.shift = 4; p.bits = 4; break;
    }
    return p;
}

inline uint32_t readAt(const uint8_t* mem, const Place& p) {
    uint64_t v = 0;
    const uint32_t bytes = (p.shift + p.bits + 7) / 8;
    for (uint32_t i = 0; i < bytes; ++i) v |= uint64_t(mem[(p.byte + i) % kMemBytes]) << (8 * i);
    return static_cast<uint32_t>((v >> p.shift) & ((uint64_t(1) << p.bits) - 1));
}

inline void writeAt(uint8_t* mem, const Place& p, uint32_t value) {
    const uint32_t bytes = (p.shift + p.bits + 7) / 8;
    uint64_t v = 0;
    for (uint32_t i = 0; i < bytes; ++i) v |= uint64_t(mem[(p.byte + i) % kMemBytes]) << (8 * i);
    const uint64_t mask = ((uint64_t(1) << p.bits) - 1) << p.shift;
    v = (v & ~mask) | ((uint64_t(value) << p.shift) & mask);
    for (uint32_t i = 0; i < bytes; ++i) mem[(p.byte + i) % kMemBytes] = static_cast<uint8_t>(v >> (8 * i));
}

inline uint32_t read(const uint8_t* mem, uint8_t psm, uint32_t base, uint32_t width, uint32_t x, uint32_t y) {
    const Format* f = find(psm);
    return f ? readAt(mem, place(*f, base, width, x, y)) : 0;
}
inline void write(uint8_t* mem, uint8_t psm, uint32_t base, uint32_t width, uint32_t x, uint32_t y,
                  uint32_t value) {
    if (const Format* f = find(psm)) writeAt(mem, place(*f, base, width, x, y), value);
}

// Small deterministic generator for test data.
struct Rng {
    uint64_t s;
    explicit Rng(uint64_t seed) : s(seed * 0x9E3779B97F4A7C15ull + 1) {}
    uint32_t next() {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return static_cast<uint32_t>(s >> 16);
    }
    void fill(std::vector<uint8_t>& v) {
        for (auto& b : v) b = static_cast<uint8_t>(next());
    }
};

}  // namespace gsmodel

/*
 * Maps a pixel of a GS format to its place in swizzled memory and moves raw bits to and from it. A
 * constexpr table describes each PSM code, and eight swizzle arrays, shared by the whole program,
 * are filled at run time from small block-number tables and in-block formulas. An address is the
 * page number times the units per page plus one array entry; the readers, writers, row lookups and
 * cached texel fetch build on that sum. The arrays hold zeros until gsEnsureSwizzleTables or
 * gsBuildSwizzleTables has run, so one of them has to come before the first pixel access. The
 * format code is masked to six bits at the public entry points that take one.
 */
#include "gs/gs_memory.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

// An entry counts units from the start of the base block's page, not from the base block itself:
// gsSwizzleCT32[1][0][8] is (1 + 1) * 64 = 128, as the pixel lies in block 1 and the base adds one
// more.
uint16_t gsSwizzleCT32[32][32][64];
uint16_t gsSwizzleZ32[32][32][64];
uint16_t gsSwizzleCT16[32][64][64];
uint16_t gsSwizzleCT16S[32][64][64];
uint16_t gsSwizzleZ16[32][64][64];
uint16_t gsSwizzleZ16S[32][64][64];
uint16_t gsSwizzleT8[32][64][128];
uint16_t gsSwizzleT4[32][128][128];

namespace {

// Block numbers at each block position of a page, rows of blocks from the top.
constexpr uint8_t kBlocksCT32[32] = {0,  1,  4,  5,  16, 17, 20, 21, 2,  3,  6,  7,  18, 19, 22, 23,
                                     8,  9,  12, 13, 24, 25, 28, 29, 10, 11, 14, 15, 26, 27, 30, 31};
constexpr uint8_t kBlocksCT16[32] = {0,  2,  8,  10, 1,  3,  9,  11, 4,  6,  12, 14, 5,  7,  13, 15,
                                     16, 18, 24, 26, 17, 19, 25, 27, 20, 22, 28, 30, 21, 23, 29, 31};
constexpr uint8_t kBlocksCT16S[32] = {0,  2,  16, 18, 1,  3,  17, 19, 8,  10, 24, 26, 9,  11, 25, 27,
                                      4,  6,  20, 22, 5,  7,  21, 23, 12, 14, 28, 30, 13, 15, 29, 31};

// The depth arrangements are the colour ones with every block number XOR 24.
struct BlockTable {
    // A struct around the array, because a function cannot return a bare array by value.
    uint8_t n[32];
};
constexpr BlockTable depthBlocks(const uint8_t (&colour)[32]) {
    BlockTable t{};
    // XOR with 24 flips bits 3 and 4, so the result is still a permutation of 0-31: block 0
    // becomes 24, 8 becomes 16 and 31 becomes 7.
    for (int i = 0; i < 32; ++i) t.n[i] = static_cast<uint8_t>(colour[i] ^ 24);
    return t;
}
constexpr BlockTable kBlocksZ32 = depthBlocks(kBlocksCT32);
constexpr BlockTable kBlocksZ16 = depthBlocks(kBlocksCT16);
constexpr BlockTable kBlocksZ16S = depthBlocks(kBlocksCT16S);

// A format's facts; the blocks of a page follow from the page and block sizes.
constexpr GSPsmInfo psmInfo(uint8_t bits, uint8_t transferBits, uint8_t unitBits, uint8_t blockShift,
                            uint16_t pageW, uint16_t pageH, uint16_t blockW, uint16_t blockH, GSArrangement a,
                            const uint8_t* blocks) {
    // blocks is stored as a pointer, so it has to name an array of static storage duration.
    // blockShift has to agree with the unit so that a block stays 256 bytes: 6 for words (64 * 4),
    // 7 for halfwords, 8 for bytes, 9 for nibbles.
    GSPsmInfo i;
    i.supported = true;
    i.bitsPerPixel = bits;
    i.transferBits = transferBits;
    i.unitBits = unitBits;
    i.blockShift = blockShift;
    i.pageWidth = pageW;
    i.pageHeight = pageH;
    i.blockWidth = blockW;
    i.blockHeight = blockH;
    // Across times down has to give 32, the length of a block table: PSMCT32 gives 64 / 8 = 8 by
    // 32 / 8 = 4, PSMT4 gives 128 / 32 = 4 by 128 / 16 = 8.
    i.blocksAcross = static_cast<uint8_t>(pageW / blockW);
    i.blocksDown = static_cast<uint8_t>(pageH / blockH);
    i.arrangement = a;
    i.blockNumbers = blocks;
    return i;
}
// Pixels in 32-bit words and in halfwords.
constexpr GSPsmInfo info32(uint8_t bits, uint8_t transferBits, GSArrangement a, const uint8_t* blocks) {
    // The 24-bit and high-bit formats also come through here: a pixel of theirs occupies part of a
    // 32-bit word, so unit, page and block sizes are those of PSMCT32 whatever bits says.
    return psmInfo(bits, transferBits, 32, 6, 64, 32, 8, 8, a, blocks);
}
constexpr GSPsmInfo info16(GSArrangement a, const uint8_t* blocks) {
    return psmInfo(16, 16, 16, 7, 64, 64, 16, 8, a, blocks);
}

struct PsmInfoTable {
    GSPsmInfo e[64];
};
constexpr PsmInfoTable buildPsmInfo() {
    // Codes not assigned below keep the member defaults of GSPsmInfo: supported false, no block
    // table, but non-zero sizes.
    PsmInfoTable t{};
    t.e[GSPsm::PSMCT32] = info32(32, 32, GSArrangement::CT32, kBlocksCT32);
    t.e[GSPsm::PSMCT24] = info32(32, 24, GSArrangement::CT32, kBlocksCT32);
    t.e[GSPsm::PSMCT16] = info16(GSArrangement::CT16, kBlocksCT16);
    t.e[GSPsm::PSMCT16S] = info16(GSArrangement::CT16S, kBlocksCT16S);
    // The block table can be shared because a 128x64 page of 16x16 blocks is also 8 blocks across
    // and 4 down; PSMT4 matches the 4 by 8 grid of PSMCT16 in the same way.
    t.e[GSPsm::PSMT8] = psmInfo(8, 8, 8, 8, 128, 64, 16, 16, GSArrangement::T8, kBlocksCT32);
    t.e[GSPsm::PSMT4] = psmInfo(4, 4, 4, 9, 128, 128, 32, 16, GSArrangement::T4, kBlocksCT16);
    // The high-bit texture formats live in PSMCT32 words.
    t.e[GSPsm::PSMT8H] = info32(8, 8, GSArrangement::CT32, kBlocksCT32);
    t.e[GSPsm::PSMT4HL] = info32(4, 4, GSArrangement::CT32, kBlocksCT32);
    t.e[GSPsm::PSMT4HH] = info32(4, 4, GSArrangement::CT32, kBlocksCT32);
    t.e[GSPsm::PSMZ32] = info32(32, 32, GSArrangement::Z32, kBlocksZ32.n);
    t.e[GSPsm::PSMZ24] = info32(32, 24, GSArrangement::Z32, kBlocksZ32.n);
    t.e[GSPsm::PSMZ16] = info16(GSArrangement::Z16, kBlocksZ16.n);
    t.e[GSPsm::PSMZ16S] = info16(GSArrangement::Z16S, kBlocksZ16S.n);
    return t;
}
constexpr PsmInfoTable kPsmInfo = buildPsmInfo();

// Word offset of a pixel in an 8x8 block. Two rows form a column of 16 words, inside which the
// bits interleave: bit 0 of x, bit 0 of y, then bits 1 and 2 of x. For x = 5, y = 3 this is 16 + 2
// + 1 + 0 + 8 = 27.
uint32_t offset32(uint32_t x, uint32_t y) {
    return 16 * (y >> 1) + 2 * (y & 1) + (x & 1) + 4 * ((x >> 1) & 1) + 8 * ((x >> 2) & 1);
}
// A 16-pixel row is two 8-pixel halves sharing the same words: the left half takes the low
// halfword and the right half the high one. Pixel (9, 0) is in word 1, high half, so 2 * 1 + 1 =
// 3.
uint32_t offset16(uint32_t x, uint32_t y) { return 2 * offset32(x & 7, y) + ((x >> 3) & 1); }

// Inside a PSMT8/PSMT4 column every other pair of rows is shifted by half a column.
uint32_t columnWordT8T4(uint32_t x, uint32_t y) {
    // A column here is four rows high. The shift s falls on its lower pair of rows in even columns
    // and on its upper pair in odd ones, and flipping bit 2 of x swaps the two halves. For x = 0,
    // row 2 gives word 8, row 4 word 24 and row 6 word 16.
    const uint32_t c = y >> 2;
    const uint32_t s = ((y >> 1) & 1) ^ (c & 1);
    const uint32_t xs = (x & 7) ^ (4 * s);
    return 16 * c + 2 * (y & 1) + (xs & 1) + 4 * ((xs >> 1) & 1) + 8 * ((xs >> 2) & 1);
}
// Four pixels share each word: bit 1 of y and bit 3 of x choose the byte. Pixel (8, 0) is byte 2
// of word 0, and pixel (0, 2) is byte 1 of word 8, which is offset 33.
uint32_t offset8(uint32_t x, uint32_t y) {
    return 4 * columnWordT8T4(x, y) + ((y >> 1) & 1) + 2 * ((x >> 3) & 1);
}
// As offset8, but bits 3 and 4 of x choose among four nibble pairs, so eight pixels share a word.
// The last pixel of a block, (31, 15), gives 8 * 63 + 1 + 6 = 511.
uint32_t offset4(uint32_t x, uint32_t y) {
    return 8 * columnWordT8T4(x, y) + ((y >> 1) & 1) + 2 * ((x >> 3) & 3);
}

template <size_t Rows, size_t Cols, typename BlockOf, typename InBlock>
void fillTable(uint16_t (&table)[32][Rows][Cols], uint32_t blockSize, BlockOf blockOf, InBlock inBlock) {
    // Adding b before the multiplication lets an entry run on into the next page: with b = 31,
    // block 1 gives 32 * 64 = 2048, the first word of that page. The largest value is (31 + 31) *
    // 512 + 511 = 32255 for PSMT4, so 16 bits are enough.
    for (uint32_t b = 0; b < 32; ++b)
        for (uint32_t y = 0; y < Rows; ++y)
            for (uint32_t x = 0; x < Cols; ++x)
                table[b][y][x] = static_cast<uint16_t>((blockOf(x, y) + b) * blockSize + inBlock(x, y));
}

void buildTables() {
    // y & 0x18 is the block row already multiplied by 8, the number of blocks across, so y = 8
    // selects index 8, which holds block 2.
    auto ct32Block = [](uint32_t x, uint32_t y) { return uint32_t(kBlocksCT32[(y & 0x18) + ((x >> 3) & 7)]); };
    auto z32Block = [](uint32_t x, uint32_t y) { return uint32_t(kBlocksZ32.n[(y & 0x18) + ((x >> 3) & 7)]); };
    auto in32 = [](uint32_t x, uint32_t y) { return offset32(x & 7, y & 7); };
    fillTable(gsSwizzleCT32, 64, ct32Block, in32);
    fillTable(gsSwizzleZ32, 64, z32Block, in32);

    auto block16 = [](const uint8_t* arrangement) {
        // The pointer is captured by value; the arrays behind it are namespace constants, so it
        // stays valid in the returned lambda.
        return [arrangement](uint32_t x, uint32_t y) {
            return uint32_t(arrangement[((y >> 3) & 7) * 4 + ((x >> 4) & 3)]);
        };
    };
    auto in16 = [](uint32_t x, uint32_t y) { return offset16(x & 15, y & 7); };
    fillTable(gsSwizzleCT16, 128, block16(kBlocksCT16), in16);
    fillTable(gsSwizzleCT16S, 128, block16(kBlocksCT16S), in16);
    fillTable(gsSwizzleZ16, 128, block16(kBlocksZ16.n), in16);
    fillTable(gsSwizzleZ16S, 128, block16(kBlocksZ16S.n), in16);

    // Block size 256 counts bytes here and 512 below counts nibbles; both are one 256-byte block.
    // The index multiplier is the number of blocks across: 8 for PSMT8, 4 for PSMT4.
    fillTable(gsSwizzleT8, 256,
              [](uint32_t x, uint32_t y) { return uint32_t(kBlocksCT32[((y >> 4) & 3) * 8 + ((x >> 4) & 7)]); },
              [](uint32_t x, uint32_t y) { return offset8(x & 15, y & 15); });
    fillTable(gsSwizzleT4, 512,
              [](uint32_t x, uint32_t y) { return uint32_t(kBlocksCT16[((y >> 4) & 7) * 4 + ((x >> 5) & 3)]); },
              [](uint32_t x, uint32_t y) { return offset4(x & 31, y & 15); });
}

// Only gsEnsureSwizzleTables uses this flag. A direct gsBuildSwizzleTables call leaves it unset,
// so the next ensure fills the arrays again with the same values.
std::once_flag gTablesOnce;

// ---- addressing per arrangement -------------------------------------------------

enum class Layout { CT32, Z32, CT16, CT16S, Z16, Z16S, T8, T4 };

template <Layout L>
inline uint32_t unitAddress(uint32_t base, uint32_t w, uint32_t x, uint32_t y) {
    // base counts blocks: the low five bits pick the set of table entries and the rest is the
    // starting page. For PSMCT32 with base 33, w 10 and pixel (70, 40), the page is 1 + 10 * 1 + 1
    // = 12 and the entry is (2 + 1) * 64 + 12 = 204, so the word is 12 * 2048 + 204 = 24780.
    const uint32_t b = base & 31;
    const uint32_t basePage = base >> 5;
    if constexpr (L == Layout::CT32 || L == Layout::Z32) {
        // w counts 64 pixels, which is one page across here. The mask does not change the address,
        // since the bits it drops are also shifted out of 32 bits by the multiplication by 2048.
        const uint32_t page = (x >> 6) + (w & 0x3FFFFFFu) * (y >> 5) + basePage;
        const auto& t = L == Layout::CT32 ? gsSwizzleCT32 : gsSwizzleZ32;
        return page * 2048u + t[b][y & 31][x & 63];
    } else if constexpr (L == Layout::T8) {
        // These pages are 128 pixels wide, hence two width units each. An odd width is rounded
        // down: 5 steps two pages per page row, just as 4 does.
        const uint32_t page = (x >> 7) + (w >> 1) * (y >> 6) + basePage;
        return page * 8192u + gsSwizzleT8[b][y & 63][x & 127];
    } else if constexpr (L == Layout::T4) {
        const uint32_t page = (x >> 7) + (w >> 1) * (y >> 7) + basePage;
        return page * 16384u + gsSwizzleT4[b][y & 127][x & 127];
    } else {
        const uint32_t page = (x >> 6) + (w & 0x3FFFFFFu) * (y >> 6) + basePage;
        const auto& t = L == Layout::CT16 ? gsSwizzleCT16 : L == Layout::CT16S ? gsSwizzleCT16S
                        : L == Layout::Z16 ? gsSwizzleZ16 : gsSwizzleZ16S;
        return page * 4096u + t[b][y & 63][x & 63];
    }
}

// Masking after the shift wraps the address at 4 MiB. The result stays a multiple of 4 (of 2 in
// halfByte), so a load or store cannot straddle the end of memory.
inline uint32_t wordByte(uint32_t word) { return (word << 2) & kGSMemoryMask; }
inline uint32_t halfByte(uint32_t half) { return (half << 1) & kGSMemoryMask; }

inline uint32_t load32(const uint8_t* m, uint32_t a) {
    uint32_t v;
    // memcpy makes the access valid at any alignment and keeps the host's byte order. That order
    // has to be little-endian to agree with write24 and highByte, which place the low byte first
    // and the top byte at offset 3.
    std::memcpy(&v, m + a, 4);
    return v;
}
inline void store32(uint8_t* m, uint32_t a, uint32_t v) { std::memcpy(m + a, &v, 4); }
inline uint32_t load16(const uint8_t* m, uint32_t a) {
    uint16_t v;
    std::memcpy(&v, m + a, 2);
    return v;
}
inline void store16(uint8_t* m, uint32_t a, uint32_t v) {
    const uint16_t h = static_cast<uint16_t>(v);
    std::memcpy(m + a, &h, 2);
}

// ---- readers and writers --------------------------------------------------------

template <Layout L>
uint32_t read32(const uint8_t* m, uint32_t base, uint32_t w, uint32_t x, uint32_t y) {
    return load32(m, wordByte(unitAddress<L>(base, w, x, y)));
}
template <Layout L>
void write32(uint8_t* m, uint32_t base, uint32_t w, uint32_t x, uint32_t y, uint32_t v) {
    store32(m, wordByte(unitAddress<L>(base, w, x, y)), v);
}
template <Layout L>
uint32_t read24(const uint8_t* m, uint32_t base, uint32_t w, uint32_t x, uint32_t y) {
    return load32(m, wordByte(unitAddress<L>(base, w, x, y))) & 0xFFFFFFu;
}
template <Layout L>
void write24(uint8_t* m, uint32_t base, uint32_t w, uint32_t x, uint32_t y, uint32_t v) {
    // Three single-byte stores leave byte 3 of the word alone, because PSMT8H, PSMT4HL and PSMT4HH
    // pixels can be kept there beside the 24-bit ones.
    uint8_t* p = m + wordByte(unitAddress<L>(base, w, x, y));
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
}
template <Layout L>
uint32_t read16(const uint8_t* m, uint32_t base, uint32_t w, uint32_t x, uint32_t y) {
    return load16(m, halfByte(unitAddress<L>(base, w, x, y)));
}
template <Layout L>
void write16(uint8_t* m, uint32_t base, uint32_t w, uint32_t x, uint32_t y, uint32_t v) {
    store16(m, halfByte(unitAddress<L>(base, w, x, y)), v);
}
uint32_t readT8(const uint8_t* m, uint32_t base, uint32_t w, uint32_t x, uint32_t y) {
    return m[unitAddress<Layout::T8>(base, w, x, y) & kGSMemoryMask];
}
void writeT8(uint8_t* m, uint32_t base, uint32_t w, uint32_t x, uint32_t y, uint32_t v) {
    m[unitAddress<Layout::T8>(base, w, x, y) & kGSMemoryMask] = static_cast<uint8_t>(v);
}
uint32_t readT4(const uint8_t* m, uint32_t base, uint32_t w, uint32_t x, uint32_t y) {
    const uint32_t n = unitAddress<Layout::T4>(base, w, x, y);
    // The address counts nibbles and the even one is the low half: n = 5 is the high nibble of
    // byte 2.
    return (m[(n >> 1) & kGSMemoryMask] >> ((n & 1) * 4)) & 0xFu;
}
void writeT4(uint8_t* m, uint32_t base, uint32_t w, uint32_t x, uint32_t y, uint32_t v) {
    const uint32_t n = unitAddress<Layout::T4>(base, w, x, y);
    // Two pixels share the byte, so a write reads it, replaces one half and keeps the other.
    // Writing neighbouring pixels from two threads without a lock could lose one of them.
    uint8_t& byte = m[(n >> 1) & kGSMemoryMask];
    byte = (n & 1) ? static_cast<uint8_t>((byte & 0x0F) | ((v & 0xF) << 4))
                   : static_cast<uint8_t>((byte & 0xF0) | (v & 0xF));
}
// The high-bit texture formats live in byte 3 of a PSMCT32 word.
inline uint32_t highByte(uint32_t base, uint32_t w, uint32_t x, uint32_t y) {
    return wordByte(unitAddress<Layout::CT32>(base, w, x, y)) + 3;
}
// Uses the whole top byte, so it overlaps both PSMT4HL (its low nibble) and PSMT4HH (its high
// nibble) at the same coordinates.
uint32_t readT8H(const uint8_t* m, uint32_t base, uint32_t w, uint32_t x, uint32_t y) {
    return m[highByte(base, w, x, y)];
}
void writeT8H(uint8_t* m, uint32_t base, uint32_t w, uint32_t x, uint32_t y, uint32_t v) {
    m[highByte(base, w, x, y)] = static_cast<uint8_t>(v);
}
uint32_t readT4HL(const uint8_t* m, uint32_t base, uint32_t w, uint32_t x, uint32_t y) {
    return m[highByte(base, w, x, y)] & 0xFu;
}
void writeT4HL(uint8_t* m, uint32_t base, uint32_t w, uint32_t x, uint32_t y, uint32_t v) {
    uint8_t& byte = m[highByte(base, w, x, y)];
    // Keeps the upper nibble, which belongs to the PSMT4HH pixel at the same coordinates;
    // writeT4HH does the reverse.
    byte = static_cast<uint8_t>((byte & 0xF0) | (v & 0xF));
}
uint32_t readT4HH(const uint8_t* m, uint32_t base, uint32_t w, uint32_t x, uint32_t y) {
    return m[highByte(base, w, x, y)] >> 4;
}
void writeT4HH(uint8_t* m, uint32_t base, uint32_t w, uint32_t x, uint32_t y, uint32_t v) {
    uint8_t& byte = m[highByte(base, w, x, y)];
    byte = static_cast<uint8_t>((byte & 0x0F) | ((v & 0xF) << 4));
}
// Fillers for unsupported codes, so a caller can call through the tables without testing for null.
uint32_t readNothing(const uint8_t*, uint32_t, uint32_t, uint32_t, uint32_t) { return 0; }
void writeNothing(uint8_t*, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {}

struct AccessEntry {
    uint8_t psm;
    GSPixelReader reader;
    GSPixelWriter writer;
};
// Feeds gsFillPixelAccessTables. gsReadPixel lists the same pairs of code and reader in its
// switch, so a format added here has to be added there, and in gsPixelByteAddress and gsLocateRow.
constexpr AccessEntry kAccess[] = {
    {GSPsm::PSMCT32, read32<Layout::CT32>, write32<Layout::CT32>},
    {GSPsm::PSMCT24, read24<Layout::CT32>, write24<Layout::CT32>},
    {GSPsm::PSMCT16, read16<Layout::CT16>, write16<Layout::CT16>},
    {GSPsm::PSMCT16S, read16<Layout::CT16S>, write16<Layout::CT16S>},
    {GSPsm::PSMT8, readT8, writeT8},
    {GSPsm::PSMT4, readT4, writeT4},
    {GSPsm::PSMT8H, readT8H, writeT8H},
    {GSPsm::PSMT4HL, readT4HL, writeT4HL},
    {GSPsm::PSMT4HH, readT4HH, writeT4HH},
    {GSPsm::PSMZ32, read32<Layout::Z32>, write32<Layout::Z32>},
    {GSPsm::PSMZ24, read24<Layout::Z32>, write24<Layout::Z32>},
    {GSPsm::PSMZ16, read16<Layout::Z16>, write16<Layout::Z16>},
    {GSPsm::PSMZ16S, read16<Layout::Z16S>, write16<Layout::Z16S>},
};

}  // namespace

bool gsIsSupportedPsm(uint8_t psm) { return kPsmInfo.e[psm & 63].supported; }

// The reference is to a constant of the program and stays valid throughout. An unsupported code
// gets a default descriptor, so test supported before following blockNumbers.
const GSPsmInfo& gsPsmInfo(uint8_t psm) { return kPsmInfo.e[psm & 63]; }

void gsBuildSwizzleTables() { buildTables(); }

void gsEnsureSwizzleTables() {
    try {
        // Threads that arrive during the build wait for it to finish, so on return the arrays are
        // complete for every caller.
        std::call_once(gTablesOnce, buildTables);
    } catch (...) {
        // Without the tables no pixel can be placed; the guard itself failing is fatal.
        std::abort();
    }
}

GSRowLocation gsLocateRow(uint8_t psm, uint32_t base, uint32_t width, uint32_t x, uint32_t y) {
    // Repeats the page arithmetic of unitAddress without the column lookup, so the two have to
    // change together. For PSMT8 with base 0, width 10 and pixel (130, 70), pageBase is (1 + 5 *
    // 1) * 8192 = 49152 and the row is gsSwizzleT8[0][6]. The result holds for the page that
    // contains x; a span crossing a page edge needs another call.
    GSRowLocation r;
    const uint32_t b = base & 31;
    const uint32_t basePage = base >> 5;
    const uint32_t w26 = width & 0x3FFFFFFu;
    switch (psm & 63) {
    case GSPsm::PSMCT32: case GSPsm::PSMCT24: case GSPsm::PSMT8H: case GSPsm::PSMT4HL: case GSPsm::PSMT4HH:
        r.pageBase = ((x >> 6) + w26 * (y >> 5) + basePage) * 2048u;
        r.row = gsSwizzleCT32[b][y & 31];
        r.rowLength = 64;
        break;
    case GSPsm::PSMZ32: case GSPsm::PSMZ24:
        r.pageBase = ((x >> 6) + w26 * (y >> 5) + basePage) * 2048u;
        r.row = gsSwizzleZ32[b][y & 31];
        r.rowLength = 64;
        break;
    case GSPsm::PSMCT16: case GSPsm::PSMCT16S: case GSPsm::PSMZ16: case GSPsm::PSMZ16S: {
        const uint8_t p = psm & 63;
        const auto& t = p == GSPsm::PSMCT16 ? gsSwizzleCT16 : p == GSPsm::PSMCT16S ? gsSwizzleCT16S
                        : p == GSPsm::PSMZ16 ? gsSwizzleZ16 : gsSwizzleZ16S;
        r.pageBase = ((x >> 6) + w26 * (y >> 6) + basePage) * 4096u;
        r.row = t[b][y & 63];
        r.rowLength = 64;
        break;
    }
    case GSPsm::PSMT8:
        r.pageBase = ((x >> 7) + (width >> 1) * (y >> 6) + basePage) * 8192u;
        r.row = gsSwizzleT8[b][y & 63];
        r.rowLength = 128;
        break;
    case GSPsm::PSMT4:
        r.pageBase = ((x >> 7) + (width >> 1) * (y >> 7) + basePage) * 16384u;
        r.row = gsSwizzleT4[b][y & 127];
        r.rowLength = 128;
        break;
    default:
        // The defaults stay: a null row and a rowLength of 0, which callers have to test before
        // taking x modulo the length.
        break;
    }
    return r;
}

// Just the table row: the page part of base (base >> 5) and the page row of y are dropped, so the
// caller adds them.
const uint16_t* gsSwizzleRowCT32(uint32_t base, uint32_t y) { return gsSwizzleCT32[base & 31][y & 31]; }
const uint16_t* gsSwizzleRowZ32(uint32_t base, uint32_t y) { return gsSwizzleZ32[base & 31][y & 31]; }

void gsFillPixelAccessTables(GSPixelReader readers[64], GSPixelWriter writers[64]) {
    // Fill first, then overwrite: the other order would erase the supported formats.
    for (int i = 0; i < 64; ++i) {
        readers[i] = readNothing;
        writers[i] = writeNothing;
    }
    for (const AccessEntry& e : kAccess) {
        readers[e.psm] = e.reader;
        writers[e.psm] = e.writer;
    }
}

uint32_t gsReadPixel(const uint8_t* m, uint8_t psm, uint32_t base, uint32_t w, uint32_t x, uint32_t y) {
    // Direct calls by format, giving the same result as the function pointer in the reader table.
    switch (psm & 63) {
    case GSPsm::PSMCT32: return read32<Layout::CT32>(m, base, w, x, y);
    case GSPsm::PSMCT24: return read24<Layout::CT32>(m, base, w, x, y);
    case GSPsm::PSMCT16: return read16<Layout::CT16>(m, base, w, x, y);
    case GSPsm::PSMCT16S: return read16<Layout::CT16S>(m, base, w, x, y);
    case GSPsm::PSMT8: return readT8(m, base, w, x, y);
    case GSPsm::PSMT4: return readT4(m, base, w, x, y);
    case GSPsm::PSMT8H: return readT8H(m, base, w, x, y);
    case GSPsm::PSMT4HL: return readT4HL(m, base, w, x, y);
    case GSPsm::PSMT4HH: return readT4HH(m, base, w, x, y);
    case GSPsm::PSMZ32: return read32<Layout::Z32>(m, base, w, x, y);
    case GSPsm::PSMZ24: return read24<Layout::Z32>(m, base, w, x, y);
    case GSPsm::PSMZ16: return read16<Layout::Z16>(m, base, w, x, y);
    case GSPsm::PSMZ16S: return read16<Layout::Z16S>(m, base, w, x, y);
    default: return 0;
    }
}

bool gsPixelByteAddress(uint8_t psm, uint32_t base, uint32_t w, uint32_t x, uint32_t y, uint32_t& byteAddress,
                        bool& highNibble) {
    // Set before the switch so that formats without nibbles report false. byteAddress, in
    // contrast, is left untouched when the function returns false.
    highNibble = false;
    switch (psm & 63) {
    case GSPsm::PSMCT32: case GSPsm::PSMCT24:
        byteAddress = wordByte(unitAddress<Layout::CT32>(base, w, x, y));
        return true;
    case GSPsm::PSMT8H: case GSPsm::PSMT4HL: case GSPsm::PSMT4HH:
        byteAddress = highByte(base, w, x, y);
        // The nibble is fixed by the format here, while for PSMT4 it depends on the pixel.
        highNibble = (psm & 63) == GSPsm::PSMT4HH;
        return true;
    case GSPsm::PSMZ32: case GSPsm::PSMZ24:
        byteAddress = wordByte(unitAddress<Layout::Z32>(base, w, x, y));
        return true;
    case GSPsm::PSMCT16: byteAddress = halfByte(unitAddress<Layout::CT16>(base, w, x, y)); return true;
    case GSPsm::PSMCT16S: byteAddress = halfByte(unitAddress<Layout::CT16S>(base, w, x, y)); return true;
    case GSPsm::PSMZ16: byteAddress = halfByte(unitAddress<Layout::Z16>(base, w, x, y)); return true;
    case GSPsm::PSMZ16S: byteAddress = halfByte(unitAddress<Layout::Z16S>(base, w, x, y)); return true;
    case GSPsm::PSMT8: byteAddress = unitAddress<Layout::T8>(base, w, x, y) & kGSMemoryMask; return true;
    case GSPsm::PSMT4: {
        const uint32_t n = unitAddress<Layout::T4>(base, w, x, y);
        byteAddress = (n >> 1) & kGSMemoryMask;
        highNibble = (n & 1) != 0;
        return true;
    }
    default:
        return false;
    }
}

uint32_t gsFetchTexel(GSPageCache* cache, const uint8_t* memory, uint8_t psm, uint32_t base, uint32_t width,
                      uint32_t x, uint32_t y) {
    uint32_t a = 0;
    bool high = false;
    if (!gsPixelByteAddress(psm, base, width, x, y, a, high)) return 0;
    const uint8_t* src = memory;
    if (cache) {
        // Splits the address into page and offset: 8200 becomes page 8192 and offset 8. The empty
        // tag is not a multiple of 8192, so it matches no page and forces a copy.
        const uint32_t page = a & ~(kGSPageBytes - 1);
        if (cache->tag != page) {
            std::memcpy(cache->data, memory + page, kGSPageBytes);
            cache->tag = page;
        }
        src = cache->data;
        // From here a is relative to the cached copy; without a cache it stays an address in the
        // whole memory. Words and halfwords are aligned, so a load does not run past the copied
        // page.
        a &= kGSPageBytes - 1;
    }
    switch (psm & 63) {
    case GSPsm::PSMCT32: case GSPsm::PSMZ32: return load32(src, a);
    case GSPsm::PSMCT24: case GSPsm::PSMZ24: return load32(src, a) & 0xFFFFFFu;
    case GSPsm::PSMCT16: case GSPsm::PSMCT16S: case GSPsm::PSMZ16: case GSPsm::PSMZ16S: return load16(src, a);
    case GSPsm::PSMT8: case GSPsm::PSMT8H: return src[a];
    // One test serves all three formats, as high is already the pixel's own nibble for PSMT4, true
    // for PSMT4HH and false for PSMT4HL.
    case GSPsm::PSMT4: case GSPsm::PSMT4HL: case GSPsm::PSMT4HH: return high ? src[a] >> 4 : src[a] & 0xFu;
    default: return 0;
    }
}

const GSRowTables& gsRowTables() {
    // A function-local static is initialised once even when threads race, and later calls return
    // the same object. The swizzle arrays are filled first, so whoever holds these row pointers
    // can read through them at once.
    static const GSRowTables tables = [] {
        gsEnsureSwizzleTables();
        GSRowTables t{};
        for (uint32_t b = 0; b < 32; ++b)
            for (uint32_t y = 0; y < 64; ++y) t.t8Rows[b][y] = gsLocateRow(GSPsm::PSMT8, b, 1, 0, y).row;
        for (uint32_t y = 0; y < 32; ++y) {
            // Base offset 0 only, so these rows fit buffers that start on a page boundary (base a
            // multiple of 32).
            t.ct32Rows[y] = gsSwizzleRowCT32(0, y);
            t.z32Rows[y] = gsSwizzleRowZ32(0, y);
        }
        return t;
    }();
    return tables;
}

/*
 * Checks the pixel addressing of GS memory by comparing it with an independent model of the
 * layout. A test fills memory with seeded random bytes, computes a pixel's place with the model,
 * and expects the row lookup, the reader and writer tables, the switch-based read and the texel
 * fetch to agree with it. Hand-written addresses and sample rows check the model and the code
 * separately, so a mistake shared by both would still show. The swizzle tables must be built
 * before a row is located, which the fixture does once for its suite and the format descriptor
 * test does for itself.
 */
#include "gs/gs_memory.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/gs/gs_memory_model.h"

namespace {

class GSMemoryTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { gsEnsureSwizzleTables(); }
    std::vector<uint8_t> mem = std::vector<uint8_t>(kGSMemorySize);
    // The access tables have 64 entries because a format code counts in its low six bits, so an
    // index taken from a raw code byte must be masked with 63 first.
    GSPixelReader readers[64];
    GSPixelWriter writers[64];
    void SetUp() override { gsFillPixelAccessTables(readers, writers); }
};

// Gives log2 of the bytes in one address unit: 1 for halfwords, 0 for bytes, 2 for words. The
// default also covers the 24-bit format and those that live in the top byte of a word, since they
// are addressed by word. PSMT4 units are smaller than a byte, so it returns 0 and sets the flag to
// make the caller halve the unit instead.
uint32_t unitBytesShift(uint8_t psm, bool& nibble) {
    nibble = false;
    switch (psm & 63) {
    case GSPsm::PSMCT16: case GSPsm::PSMCT16S: case GSPsm::PSMZ16: case GSPsm::PSMZ16S: return 1;
    case GSPsm::PSMT8: return 0;
    case GSPsm::PSMT4: nibble = true; return 0;
    default: return 2;
    }
}

// Byte address (and nibble) that gsLocateRow gives for a pixel.
gsmodel::Place locatedPlace(uint8_t psm, uint32_t base, uint32_t width, uint32_t x, uint32_t y) {
    const GSRowLocation loc = gsLocateRow(psm, base, width, x, y);
    // The row table covers rowLength pixels and repeats, while pageBase carries the page that x
    // and y fall in. The format must be a supported one: the others give a null row and a length
    // of 0, which would break both the modulo and the lookup.
    const uint32_t unit = loc.pageBase + loc.row[x % loc.rowLength];
    bool nibble = false;
    const uint32_t shift = unitBytesShift(psm, nibble);
    gsmodel::Place p{};
    if (nibble) {
        // Two units share a byte, and the odd one is the high nibble. PSMT4 pixel (0, 2) is unit
        // 65, giving byte 32 and shift 4.
        p.byte = (unit >> 1) & kGSMemoryMask;
        p.shift = (unit & 1) * 4;
    } else {
        // The mask wraps a buffer that runs off the end. For PSMCT32 at base 16352, pixel (64, 0)
        // is word 16352 * 64 + 2048 = 1048576, or byte 4194304, which becomes 0.
        p.byte = (unit << shift) & kGSMemoryMask;
    }
    return p;
}

struct Geometry {
    uint32_t base;
    uint32_t width;
};
// Page-aligned, inside a page (spilling into the next), last block of a page, odd and
// wide widths, and a buffer at the last page that wraps to page 0.
constexpr Geometry kGeometries[] = {{0, 1}, {1, 2}, {17, 3}, {31, 2}, {32 * 7 + 5, 10}, {16352, 1}, {16383, 4}};

TEST_F(GSMemoryTest, EveryPixelOfEveryFormatSitsWhereTheModelPutsIt) {
    gsmodel::Rng rng(1);
    rng.fill(mem);
    for (const gsmodel::Format& f : gsmodel::kFormats) {
        for (const Geometry& g : kGeometries) {
            SCOPED_TRACE(testing::Message() << f.name << " base " << g.base << " width " << g.width);
            // Two pages across and two down: covers the page-to-page steps and the base
            // offset's spill into the following page.
            for (uint32_t y = 0; y < 2 * f.pageH; ++y) {
                for (uint32_t x = 0; x < 2 * f.pageW; ++x) {
                    const gsmodel::Place want = gsmodel::place(f, g.base, g.width, x, y);
                    const gsmodel::Place got = locatedPlace(f.psm, g.base, g.width, x, y);
                    // For formats held in the top byte of a word the model names that byte, offset
                    // 3, while the row lookup gives the start of the word, so 3 is taken off
                    // before comparing.
                    const uint32_t wantUnitByte = (f.kind == gsmodel::Kind::HighByte || f.kind == gsmodel::Kind::HighLo ||
                                                   f.kind == gsmodel::Kind::HighHi)
                                                      ? want.byte - 3
                                                      : want.byte;
                    // The shift is compared for plain nibble formats alone, because locatedPlace
                    // leaves it at 0 for the other kinds.
                    if (got.byte != (wantUnitByte & kGSMemoryMask) ||
                        (f.kind == gsmodel::Kind::Nibble && got.shift != want.shift)) {
                        FAIL() << "located at " << got.byte << " want " << wantUnitByte << " pixel " << x << "," << y;
                    }
                    const uint32_t expect = gsmodel::readAt(mem.data(), want);
                    const uint32_t viaTable = readers[f.psm](mem.data(), g.base, g.width, x, y);
                    const uint32_t viaSwitch = gsReadPixel(mem.data(), f.psm, g.base, g.width, x, y);
                    // A null cache makes the fetch comparable with the direct reads, since no
                    // earlier page copy can stand between it and memory.
                    const uint32_t viaFetch = gsFetchTexel(nullptr, mem.data(), f.psm, g.base, g.width, x, y);
                    if (viaTable != expect || viaSwitch != expect || viaFetch != expect)
                        FAIL() << "read " << viaTable << "/" << viaSwitch << "/" << viaFetch << " want " << expect
                               << " pixel " << x << "," << y;
                }
            }
        }
    }
}

// Both buffers start equal and receive the same writes in the same order, one through the writer
// table and one through the model. Order matters because x runs past narrow buffers: with PSMCT32,
// base 0 and width 1, pixel (64, 0) and pixel (0, 32) are both byte 8192, and the later write has
// to win in both copies.
TEST_F(GSMemoryTest, WritersStoreOnlyTheirBitsAtTheModelsPlace) {
    for (const gsmodel::Format& f : gsmodel::kFormats) {
        for (const Geometry& g : kGeometries) {
            SCOPED_TRACE(testing::Message() << f.name << " base " << g.base << " width " << g.width);
            gsmodel::Rng rng(f.psm * 100 + g.base);
            rng.fill(mem);
            std::vector<uint8_t> expect = mem;
            for (uint32_t y = 0; y < 2 * f.pageH; ++y) {
                for (uint32_t x = 0; x < f.pageW + f.pageW / 2; ++x) {
                    // Narrow formats also get a full 32-bit value, so a writer that fails to drop
                    // the excess bits damages its neighbours.
                    const uint32_t v = rng.next();
                    writers[f.psm](mem.data(), g.base, g.width, x, y, v);
                    gsmodel::writeAt(expect.data(), gsmodel::place(f, g.base, g.width, x, y), v);
                }
            }
            // Comparing the whole memory also catches bytes changed outside the pixels that were
            // written.
            ASSERT_TRUE(mem == expect);
        }
    }
}

TEST_F(GSMemoryTest, ModelMatchesTheSampleRowsOfTheLayout) {
    // Rows quoted by the layout tables; guards the model's own transcription.
    const uint32_t row16[16] = {0, 2, 8, 10, 16, 18, 24, 26, 1, 3, 9, 11, 17, 19, 25, 27};
    const uint32_t row8y0[16] = {0, 4, 16, 20, 32, 36, 48, 52, 2, 6, 18, 22, 34, 38, 50, 54};
    const uint32_t row8y2[16] = {33, 37, 49, 53, 1, 5, 17, 21, 35, 39, 51, 55, 3, 7, 19, 23};
    const uint32_t row4y0[32] = {0, 8,  32, 40, 64, 72, 96,  104, 2, 10, 34, 42, 66, 74, 98,  106,
                                 4, 12, 36, 44, 68, 76, 100, 108, 6, 14, 38, 46, 70, 78, 102, 110};
    const uint32_t row4y2[32] = {65, 73, 97, 105, 1, 9,  33, 41, 67, 75, 99, 107, 3, 11, 35, 43,
                                 69, 77, 101, 109, 5, 13, 37, 45, 71, 79, 103, 111, 7, 15, 39, 47};
    for (uint32_t x = 0; x < 16; ++x) {
        EXPECT_EQ(gsmodel::half16(x, 0), row16[x]);
        EXPECT_EQ(gsmodel::byte8(x, 0), row8y0[x]);
        EXPECT_EQ(gsmodel::byte8(x, 2), row8y2[x]);
    }
    for (uint32_t x = 0; x < 32; ++x) {
        EXPECT_EQ(gsmodel::nibble4(x, 0), row4y0[x]);
        EXPECT_EQ(gsmodel::nibble4(x, 2), row4y2[x]);
    }
    // Each in-block map is a permutation of its block.
    for (const gsmodel::Format& f : gsmodel::kFormats) {
        // The block has as many slots as pixels, so offsets that are all in range and never repeat
        // must fill it exactly.
        std::vector<bool> seen(f.blockW * f.blockH, false);
        for (uint32_t y = 0; y < f.blockH; ++y)
            for (uint32_t x = 0; x < f.blockW; ++x) {
                const uint32_t o = f.inBlock(x, y);
                // This has to stop the test, because the offset indexes the vector on the next
                // line.
                ASSERT_LT(o, seen.size());
                EXPECT_FALSE(seen[o]);
                seen[o] = true;
            }
    }
}

struct AddressCase {
    uint8_t psm;
    uint32_t base, width, x, y;
    uint32_t byte;
    uint32_t nibbleShift;
};
// Expected bytes are worked out by hand. PSMCT32 at base 31, x 8 is 31 * 256 + 256 = 8192, the
// start of the next page. PSMT8 pages are 128 pixels wide, so width 1 (64 pixels) rounds down to
// zero pages per row and y 64 lands back on byte 0, while width 2 moves it to 8192. Width 0 does
// the same for PSMCT32 at y 32.
TEST_F(GSMemoryTest, KnownAddresses) {
    const AddressCase cases[] = {
        {GSPsm::PSMCT32, 0, 1, 0, 0, 0, 0},        {GSPsm::PSMCT32, 0, 1, 1, 0, 4, 0},
        {GSPsm::PSMCT32, 0, 1, 2, 0, 16, 0},       {GSPsm::PSMCT32, 0, 1, 0, 1, 8, 0},
        {GSPsm::PSMCT32, 0, 1, 8, 0, 256, 0},      {GSPsm::PSMCT32, 0, 1, 0, 8, 512, 0},
        {GSPsm::PSMCT32, 0, 1, 64, 0, 8192, 0},    {GSPsm::PSMCT32, 1, 1, 0, 0, 256, 0},
        {GSPsm::PSMCT32, 31, 1, 8, 0, 8192, 0},    {GSPsm::PSMZ32, 0, 1, 0, 0, 1536 * 4, 0},
        {GSPsm::PSMCT16, 0, 1, 1, 0, 4, 0},        {GSPsm::PSMCT16, 0, 1, 8, 0, 2, 0},
        {GSPsm::PSMCT16, 0, 1, 16, 0, 512, 0},     {GSPsm::PSMT8, 0, 1, 1, 0, 4, 0},
        {GSPsm::PSMT8, 0, 1, 8, 0, 2, 0},          {GSPsm::PSMT8, 0, 1, 0, 2, 33, 0},
        {GSPsm::PSMT4, 0, 1, 1, 0, 4, 0},          {GSPsm::PSMT4, 0, 1, 8, 0, 1, 0},
        {GSPsm::PSMT4, 0, 1, 0, 2, 32, 4},         {GSPsm::PSMCT32, 16352, 1, 64, 0, 0, 0},
        {GSPsm::PSMT8, 0, 1, 0, 64, 0, 0},         {GSPsm::PSMT8, 0, 2, 0, 64, 8192, 0},
        {GSPsm::PSMCT32, 0, 0, 0, 32, 0, 0},       {0x40, 0, 1, 1, 0, 4, 0},
    };
    for (const AddressCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "psm " << int(c.psm) << " base " << c.base << " x " << c.x << " y " << c.y);
        uint32_t a = 0;
        bool high = false;
        ASSERT_TRUE(gsPixelByteAddress(c.psm, c.base, c.width, c.x, c.y, a, high));
        EXPECT_EQ(a, c.byte);
        EXPECT_EQ(high ? 4u : 0u, c.nibbleShift);
        const gsmodel::Place located = locatedPlace(c.psm, c.base, c.width, c.x, c.y);
        EXPECT_EQ(located.byte, c.byte);
    }
}

TEST_F(GSMemoryTest, SharedWordsKeepEachOthersBits) {
    writers[GSPsm::PSMCT32](mem.data(), 0, 1, 3, 5, 0xAABBCCDD);
    // The 24-bit write must drop its own top byte 0x99 and keep the 0xAA already there.
    writers[GSPsm::PSMCT24](mem.data(), 0, 1, 3, 5, 0x99112233);
    EXPECT_EQ(readers[GSPsm::PSMCT32](mem.data(), 0, 1, 3, 5), 0xAA112233u);
    // The low byte of the value, 0x34, goes to bits 24 to 31.
    writers[GSPsm::PSMT8H](mem.data(), 0, 1, 3, 5, 0x1234);
    EXPECT_EQ(readers[GSPsm::PSMCT32](mem.data(), 0, 1, 3, 5), 0x34112233u);
    // Of 0xF9 the low nibble 9 is stored, in bits 28 to 31, turning 0x34 into 0x94. The HL write
    // below then replaces the 4 in bits 24 to 27 with 7.
    writers[GSPsm::PSMT4HH](mem.data(), 0, 1, 3, 5, 0xF9);
    EXPECT_EQ(readers[GSPsm::PSMCT32](mem.data(), 0, 1, 3, 5), 0x94112233u);
    writers[GSPsm::PSMT4HL](mem.data(), 0, 1, 3, 5, 0x7);
    EXPECT_EQ(readers[GSPsm::PSMCT32](mem.data(), 0, 1, 3, 5), 0x97112233u);
    EXPECT_EQ(readers[GSPsm::PSMT4HL](mem.data(), 0, 1, 3, 5), 0x7u);
    EXPECT_EQ(readers[GSPsm::PSMT4HH](mem.data(), 0, 1, 3, 5), 0x9u);
    EXPECT_EQ(readers[GSPsm::PSMCT24](mem.data(), 0, 1, 3, 5), 0x112233u);
}

TEST_F(GSMemoryTest, UnsupportedCodesReadZeroWriteNothingAndLocateNothing) {
    gsmodel::Rng rng(7);
    rng.fill(mem);
    const std::vector<uint8_t> before = mem;
    GSPageCache cache;
    for (uint32_t psm = 0; psm < 256; ++psm) {
        if (gsIsSupportedPsm(static_cast<uint8_t>(psm))) continue;
        EXPECT_EQ(readers[psm & 63](mem.data(), 0, 1, 1, 1), 0u);
        writers[psm & 63](mem.data(), 0, 1, 1, 1, 0xFFFFFFFF);
        EXPECT_EQ(gsReadPixel(mem.data(), static_cast<uint8_t>(psm), 0, 1, 1, 1), 0u);
        EXPECT_EQ(gsFetchTexel(&cache, mem.data(), static_cast<uint8_t>(psm), 0, 1, 1, 1), 0u);
        const GSRowLocation loc = gsLocateRow(static_cast<uint8_t>(psm), 0, 1, 1, 1);
        EXPECT_EQ(loc.row, nullptr);
        EXPECT_EQ(loc.pageBase, 0u);
        EXPECT_EQ(loc.rowLength, 0u);
    }
    // The same cache went through all the fetches above, so a still-empty tag shows that an
    // unsupported code does not load a page.
    EXPECT_EQ(cache.tag, GSPageCache::kEmpty);
    EXPECT_TRUE(mem == before);
    // Only the low six bits count: 0x40 + code names the same format.
    EXPECT_EQ(gsLocateRow(0x40 | GSPsm::PSMT4, 5, 2, 9, 9).row, gsLocateRow(GSPsm::PSMT4, 5, 2, 9, 9).row);
}

TEST_F(GSMemoryTest, PageCacheStaysStaleUntilEmptied) {
    // The hardware's texture page buffer is not snooped: a write to the cached page is
    // invisible through it until TEXFLUSH (or reset) empties it.
    GSPageCache cache;
    writers[GSPsm::PSMT8](mem.data(), 0, 2, 3, 3, 0x11);
    EXPECT_EQ(gsFetchTexel(&cache, mem.data(), GSPsm::PSMT8, 0, 2, 3, 3), 0x11u);
    // The tag is the byte address of the cached page, so page 0 is tagged 0.
    EXPECT_EQ(cache.tag, 0u);
    writers[GSPsm::PSMT8](mem.data(), 0, 2, 3, 3, 0x22);
    EXPECT_EQ(gsFetchTexel(&cache, mem.data(), GSPsm::PSMT8, 0, 2, 3, 3), 0x11u);
    cache.clear();
    EXPECT_EQ(gsFetchTexel(&cache, mem.data(), GSPsm::PSMT8, 0, 2, 3, 3), 0x22u);
    // A fetch from another page refreshes the copy.
    writers[GSPsm::PSMCT32](mem.data(), 64, 1, 0, 0, 0xCAFEF00D);
    EXPECT_EQ(gsFetchTexel(&cache, mem.data(), GSPsm::PSMCT32, 64, 1, 0, 0), 0xCAFEF00Du);
    // Bases count 256-byte blocks, 32 to a page, so base 64 is page 2.
    EXPECT_EQ(cache.tag, 2u * kGSPageBytes);
}

// Memory is not written after the fill, so a cached page cannot be stale and must agree with the
// reader. The cache is kept from one format to the next, and the large coordinates and bases make
// many addresses wrap.
TEST_F(GSMemoryTest, FetchThroughCacheMatchesReaderForEveryFormat) {
    gsmodel::Rng rng(3);
    rng.fill(mem);
    GSPageCache cache;
    for (const gsmodel::Format& f : gsmodel::kFormats)
        for (uint32_t i = 0; i < 4000; ++i) {
            const uint32_t x = rng.next() % 1024, y = rng.next() % 1024, base = rng.next() % 16384;
            const uint32_t width = 1 + rng.next() % 16;
            ASSERT_EQ(gsFetchTexel(&cache, mem.data(), f.psm, base, width, x, y),
                      readers[f.psm](mem.data(), base, width, x, y));
        }
}

// These compare pointers rather than contents: the row tables must refer to the swizzle tables
// themselves, not to copies.
TEST_F(GSMemoryTest, RowTablesPointIntoTheSwizzleTables) {
    const GSRowTables& t = gsRowTables();
    for (uint32_t b = 0; b < 32; ++b)
        for (uint32_t y = 0; y < 64; ++y) EXPECT_EQ(t.t8Rows[b][y], gsLocateRow(GSPsm::PSMT8, b, 1, 0, y).row);
    for (uint32_t y = 0; y < 32; ++y) {
        EXPECT_EQ(t.ct32Rows[y], gsSwizzleCT32[0][y]);
        EXPECT_EQ(t.z32Rows[y], gsSwizzleZ32[0][y]);
    }
    // Block and row are taken modulo 32, so (33, 37) means block 1, row 5.
    EXPECT_EQ(gsSwizzleRowCT32(33, 37), gsSwizzleCT32[1][5]);
    EXPECT_EQ(gsSwizzleRowZ32(2, 31), gsSwizzleZ32[2][31]);
}

// Entries are not wrapped to a page. The largest is the last block offset plus the last unit of a
// page: 31 * 64 + 2047 = 4031 words for CT32, and 31 * 512 + 16383 = 32255 nibbles for T4, which
// still fits 16 bits.
TEST_F(GSMemoryTest, LargestTableEntriesReachIntoTheNextPage) {
    auto maxOf = [](const uint16_t* t, size_t n) {
        uint16_t m = 0;
        for (size_t i = 0; i < n; ++i) m = t[i] > m ? t[i] : m;
        return m;
    };
    EXPECT_EQ(maxOf(&gsSwizzleCT32[0][0][0], sizeof(gsSwizzleCT32) / 2), 4031);
    EXPECT_EQ(maxOf(&gsSwizzleZ16S[0][0][0], sizeof(gsSwizzleZ16S) / 2), 8063);
    EXPECT_EQ(maxOf(&gsSwizzleT8[0][0][0], sizeof(gsSwizzleT8) / 2), 16127);
    EXPECT_EQ(maxOf(&gsSwizzleT4[0][0][0], sizeof(gsSwizzleT4) / 2), 32255);
}

}  // namespace

// The one format descriptor against the independent model: geometry, address unit,
// block numbers (so that a unit address >> blockShift is the pixel's block), and the
// bit counts of the format table.
TEST(GSPsmInfo, EveryFormatMatchesTheModel) {
    // Storage and transfer sizes can differ: codes 0x01 and 0x31 take 32 bits per pixel in memory
    // but move 24.
    struct Bits {
        uint8_t psm, bitsPerPixel, transferBits;
    } bits[] = {{0x00, 32, 32}, {0x01, 32, 24}, {0x02, 16, 16}, {0x0A, 16, 16}, {0x13, 8, 8},
                {0x14, 4, 4},   {0x1B, 8, 8},   {0x24, 4, 4},   {0x2C, 4, 4},   {0x30, 32, 32},
                {0x31, 32, 24}, {0x32, 16, 16}, {0x3A, 16, 16}};
    gsEnsureSwizzleTables();
    for (const Bits& b : bits) {
        const gsmodel::Format& f = *gsmodel::find(b.psm);
        const GSPsmInfo& i = gsPsmInfo(b.psm | 0x40);   // only six bits count
        SCOPED_TRACE(f.name);
        EXPECT_TRUE(i.supported);
        EXPECT_EQ(i.bitsPerPixel, b.bitsPerPixel);
        EXPECT_EQ(i.transferBits, b.transferBits);
        EXPECT_EQ(i.unitBits, f.unitBits);
        EXPECT_EQ(i.pageWidth, f.pageW);
        EXPECT_EQ(i.pageHeight, f.pageH);
        EXPECT_EQ(i.blockWidth, f.blockW);
        EXPECT_EQ(i.blockHeight, f.blockH);
        EXPECT_EQ(i.blocksAcross, f.pageW / f.blockW);
        EXPECT_EQ(i.blocksDown, f.pageH / f.blockH);
        // A block is 2048 bits, so 32-bit units give 64 per block and a shift of 6, and 4-bit
        // units give 512 and a shift of 9.
        EXPECT_EQ(uint32_t(1) << i.blockShift, 2048 / f.unitBits);
        ASSERT_NE(i.blockNumbers, nullptr);
        for (uint32_t k = 0; k < 32; ++k) EXPECT_EQ(i.blockNumbers[k], f.arrangement[k]) << "position " << k;
        // Two pages across, from a base that is not on a page: the block of every pixel.
        const uint32_t base = 3 * 32 + 5;
        for (uint32_t y = 0; y < f.pageH * 2u; y += 3)
            for (uint32_t x = 0; x < f.pageW * 2u; x += 5) {
                const GSRowLocation loc = gsLocateRow(b.psm, base, 4, x, y);
                const uint32_t unit = loc.pageBase + loc.row[x % loc.rowLength];
                const uint32_t bit = gsmodel::place(f, base, 4, x, y).byte * 8;
                // Both sides are block numbers wrapped to memory. For PSMCT32 pixel (0, 0) at base
                // 101, unit 6464 >> 6 is 101, and byte 25856 * 8 / 2048 is 101 too. The 3-byte
                // offset of the high-byte formats cannot change the block.
                ASSERT_EQ((unit >> i.blockShift) & (kGSBlockCount - 1), (bit / 2048) % kGSBlockCount) << x << "," << y;
            }
    }
    for (uint32_t psm = 0; psm < 64; ++psm)
        if (!gsmodel::find(uint8_t(psm))) {
            // Unsupported codes still get a descriptor, with 32 bits per pixel but nothing to
            // transfer.
            EXPECT_FALSE(gsPsmInfo(uint8_t(psm)).supported) << psm;
            EXPECT_EQ(gsPsmInfo(uint8_t(psm)).transferBits, 0) << psm;
            EXPECT_EQ(gsPsmInfo(uint8_t(psm)).bitsPerPixel, 32) << psm;
        }
}

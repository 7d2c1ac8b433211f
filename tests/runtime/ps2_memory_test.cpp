// The guest address map, accesses by width, the TLB, the register store and the code
// regions of PS2Memory.

#include "runtime/ps2_memory.h"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/vif_recorder.h"

namespace {

// The enumerator's value plus one becomes the top four bits of each pattern word, so no memory is
// tagged 0. Zero marks addresses that nothing backs and is never used to fill anything.
enum class Src { Rdram, Scratch, Vu0Code, Vu0Data, Vu1Code, Vu1Data, Zero };

// Every memory holds a pattern that tells the memory and the offset apart.
uint32_t patternWord(Src src, uint32_t offset) { return (static_cast<uint32_t>(src) + 1) << 28 | (offset & 0x0FFFFFFF); }

class MemoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so no test goes on with
        // memories that were not allocated.
        ASSERT_TRUE(mem.initialize());
        fill(mem.getRDRAM(), mem.rdramSize(), Src::Rdram);
        fill(mem.getScratchpad(), PS2Memory::kScratchpadSize, Src::Scratch);
        fill(mem.getVU0Code(), PS2Memory::kVu0MemSize, Src::Vu0Code);
        fill(mem.getVU0Data(), PS2Memory::kVu0MemSize, Src::Vu0Data);
        fill(mem.getVU1Code(), PS2Memory::kVu1MemSize, Src::Vu1Code);
        fill(mem.getVU1Data(), PS2Memory::kVu1MemSize, Src::Vu1Data);
    }
    // Needs a size that is a multiple of 4, since it writes whole words. Scratchpad offset 0x10,
    // for example, holds 0x20000010.
    static void fill(uint8_t* p, uint32_t size, Src src) {
        for (uint32_t off = 0; off < size; off += 4) {
            const uint32_t w = patternWord(src, off);
            std::memcpy(p + off, &w, 4);
        }
    }
    PS2Memory mem;
};

struct MapCase {
    uint32_t vaddr;
    Src src;
    // Byte offset within src, not a guest address. Rows for Zero leave it at 0.
    uint32_t offset;
};

TEST_F(MemoryTest, EveryWindowOfTheMapReadsItsMemory) {
    // Most edges are tested on both sides. 0x3FFFFFFC wraps to the last word of the 32 MiB RAM,
    // but 0x02000000, the first address past that RAM, reads zero. 0x91008010 reaches VU1 code
    // through the 0x80000000 segment.
    const MapCase cases[] = {
        {0x00100000, Src::Rdram, 0x100000},     {0x20100000, Src::Rdram, 0x100000},
        {0x30100000, Src::Rdram, 0x100000},     {0x80100000, Src::Rdram, 0x100000},
        {0xA0100000, Src::Rdram, 0x100000},     {0x3FFFFFFC, Src::Rdram, 0x1FFFFFC},
        {0x21FFFFFC, Src::Rdram, 0x1FFFFFC},    {0x01FFFFFC, Src::Rdram, 0x1FFFFFC},
        {0x02000000, Src::Zero, 0},             {0x70000010, Src::Scratch, 0x10},
        {0xF0000010, Src::Scratch, 0x10},       {0x70003FFC, Src::Scratch, 0x3FFC},
        {0x70004000, Src::Zero, 0},             {0xBFC00000, Src::Zero, 0},
        {0x1FC00000, Src::Zero, 0},             {0x11000000, Src::Vu0Code, 0},
        {0x11000FFC, Src::Vu0Code, 0xFFC},      {0x11001000, Src::Zero, 0},
        {0x11004000, Src::Vu0Data, 0},          {0x11004FFC, Src::Vu0Data, 0xFFC},
        {0x11005000, Src::Zero, 0},             {0x11008000, Src::Vu1Code, 0},
        {0x1100C000, Src::Vu1Data, 0},          {0x1100FFFC, Src::Vu1Data, 0x3FFC},
        {0x91008010, Src::Vu1Code, 0x10},       {0xB2000000, Src::Zero, 0},
        {0x13000000, Src::Zero, 0},
    };
    for (const MapCase& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << "vaddr 0x" << c.vaddr);
        const uint32_t expected = c.src == Src::Zero ? 0 : patternWord(c.src, c.offset);
        // The outputs start with values no row expects, so a read that reports success without
        // storing anything is caught.
        uint32_t v32 = 0xDEADBEEF;
        ASSERT_TRUE(mem.read32(c.vaddr, v32));
        EXPECT_EQ(v32, expected);
        uint16_t v16 = 0xBEEF;
        // Guest words are little-endian: the halfword at +2 is the upper half, and the byte at +3
        // holds the tag that names the memory.
        ASSERT_TRUE(mem.read16(c.vaddr + 2, v16));
        EXPECT_EQ(v16, expected >> 16);
        uint8_t v8 = 0xEE;
        ASSERT_TRUE(mem.read8(c.vaddr + 3, v8));
        EXPECT_EQ(v8, expected >> 24);
    }
}

TEST_F(MemoryTest, WritesLandWhereReadsComeFrom) {
    const MapCase cases[] = {
        {0x20100040, Src::Rdram, 0x100040}, {0xF0000100, Src::Scratch, 0x100}, {0x11004FF0, Src::Vu0Data, 0xFF0},
        {0x1100FFF0, Src::Vu1Data, 0x3FF0}, {0x81FFFFF0, Src::Rdram, 0x1FFFFF0},
    };
    for (const MapCase& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << "vaddr 0x" << c.vaddr);
        uint8_t q[16];
        for (int i = 0; i < 16; ++i) q[i] = static_cast<uint8_t>(0xA0 + i);
        ASSERT_TRUE(mem.write128(c.vaddr, q));
        uint8_t back[16];
        ASSERT_TRUE(mem.read128(c.vaddr, back));
        EXPECT_EQ(0, std::memcmp(q, back, 16));
        // Replaces just the first eight bytes. The quadword's bytes 8-15 are still there for the
        // narrower writes below.
        ASSERT_TRUE(mem.write64(c.vaddr, 0x1122334455667788ull));
        uint64_t v64 = 0;
        ASSERT_TRUE(mem.read64(c.vaddr, v64));
        EXPECT_EQ(v64, 0x1122334455667788ull);
        ASSERT_TRUE(mem.write16(c.vaddr + 8, 0xCAFE));
        ASSERT_TRUE(mem.write8(c.vaddr + 10, 0x5A));
        uint32_t v32 = 0;
        ASSERT_TRUE(mem.read32(c.vaddr + 8, v32));
        // Bytes 8 to 10 now read FE CA 5A, which is 0x5ACAFE in little-endian order. The mask
        // drops byte 11, which still holds 0xAB from the quadword.
        EXPECT_EQ(v32 & 0x00FFFFFF, 0x5ACAFEu);
    }
}

TEST_F(MemoryTest, UnbackedAddressesSucceedAndKeepNothing) {
    // 0xB2000000 is the uncached alias of 0x12000000. The GS registers answer at the direct
    // address, but through this alias a write succeeds and leaves nothing to read back.
    for (uint32_t vaddr : {0xBFC00000u, 0x1FC00100u, 0x02000000u, 0x11002000u, 0x70004000u, 0xB2000000u}) {
        SCOPED_TRACE(testing::Message() << std::hex << "vaddr 0x" << vaddr);
        EXPECT_TRUE(mem.write32(vaddr, 0x12345678));
        uint32_t v = 1;
        EXPECT_TRUE(mem.read32(vaddr, v));
        EXPECT_EQ(v, 0u);
        // Starts with nonzero bytes, so the zero checked afterwards must have been written by
        // read128.
        uint8_t q[16] = {1, 2, 3};
        EXPECT_TRUE(mem.write128(vaddr, q));
        EXPECT_TRUE(mem.read128(vaddr, q));
        EXPECT_EQ(q[0], 0);
    }
}

TEST_F(MemoryTest, MisalignedAccessesFailAndChangeNothing) {
    const uint32_t before = patternWord(Src::Rdram, 0x1000);
    uint16_t v16;
    uint32_t v32;
    uint64_t v64;
    uint8_t q[16] = {};
    EXPECT_FALSE(mem.read16(0x1001, v16));
    EXPECT_FALSE(mem.read32(0x1002, v32));
    // The alignment needed is that of the access width: 0x1004 is valid for 32 bits but not for
    // 64, and 0x1008 is not valid for 128.
    EXPECT_FALSE(mem.read64(0x1004, v64));
    EXPECT_FALSE(mem.read128(0x1008, q));
    EXPECT_FALSE(mem.write16(0x1001, 0xFFFF));
    EXPECT_FALSE(mem.write32(0x1001, 0xFFFFFFFF));
    EXPECT_FALSE(mem.write64(0x1004, ~0ull));
    EXPECT_FALSE(mem.write128(0x1004, q));
    // The GS register window applies the same alignment rule as RAM.
    EXPECT_FALSE(mem.write32(0x12000002, 1));
    uint32_t now;
    ASSERT_TRUE(mem.read32(0x1000, now));
    EXPECT_EQ(now, before);
    // Both 0x1000 and 0x1004 were targets of refused writes, so each word is compared with its
    // fill pattern to rule out a partial store.
    ASSERT_TRUE(mem.read32(0x1004, now));
    EXPECT_EQ(now, patternWord(Src::Rdram, 0x1004));
}

TEST_F(MemoryTest, TlbMapsTheUpperSegments) {
    uint32_t v = 7;
    // Unlike an unbacked physical address, which reads as zero, an address in the mapped segments
    // without a matching entry makes the access fail.
    EXPECT_FALSE(mem.read32(0xC0000000, v));
    EXPECT_FALSE(mem.write32(0xC0000000, 1));
    EXPECT_EQ(mem.probeTlb(0xC0000000), -1);
    EXPECT_THROW(mem.translateOrThrow(0xC0000000), std::runtime_error);

    // Passes stray bits on purpose, because the entry keeps only what a page needs: the address
    // loses its low 12 bits or more, the frame number keeps 20 bits and the mask is cut to
    // 0x01FFE000.
    ASSERT_TRUE(mem.writeTlbEntry(5, 0xC0000123, 0xFFF00100, 0xFFFFFFFF, 1));
    uint32_t va, pfn, mask;
    uint8_t valid;
    ASSERT_TRUE(mem.readTlbEntry(5, va, pfn, mask, valid));
    EXPECT_EQ(va, 0xC0000000u);
    EXPECT_EQ(pfn, 0x00100u);
    EXPECT_EQ(mask, 0x01FFE000u);
    EXPECT_EQ(valid, 1);
    // Back to a 4 KiB page.
    ASSERT_TRUE(mem.writeTlbEntry(5, 0xC0000000, 0x100, 0, 1));
    // With mask 0 the entry covers 0xC0000000 to 0xC0000FFF, so the next page misses. Frame 0x100
    // shifted left by 12 is 0x100000, and the offset 0xABC is added to it.
    EXPECT_EQ(mem.probeTlb(0xC0000ABC), 5);
    EXPECT_EQ(mem.probeTlb(0xC0001000), -1);
    ASSERT_TRUE(mem.read32(0xC0000ABC, v));
    EXPECT_EQ(v, patternWord(Src::Rdram, 0x100ABC));
    EXPECT_EQ(mem.translateOrThrow(0xC0000010), 0x100010u);

    // Valid indices run from 0 to 47. One past the end is refused both for writing and for
    // reading.
    EXPECT_FALSE(mem.writeTlbEntry(48, 0, 0, 0, 1));
    EXPECT_FALSE(mem.readTlbEntry(48, va, pfn, mask, valid));
    // An invalid entry does not map.
    ASSERT_TRUE(mem.writeTlbEntry(5, 0xC0000000, 0x100, 0, 0));
    EXPECT_FALSE(mem.read32(0xC0000ABC, v));
}

TEST_F(MemoryTest, TranslationTellsScratchpadOffsetsApart) {
    // A scratchpad address comes back as an offset and a RAM address as a physical address, so the
    // number alone is ambiguous and callers need the flag. 0x70004000, just past the 16 KiB, comes
    // back unchanged with the flag false.
    struct Case {
        uint32_t vaddr;
        uint32_t out;
        bool scratch;
    } cases[] = {
        {0x70000000, 0, true},         {0x70003FFF, 0x3FFF, true},     {0xF0000010, 0x10, true},
        {0x70004000, 0x70004000, false}, {0x20100000, 0x100000, false}, {0x9FC00000, 0x1FC00000, false},
        {0x10000000, 0x10000000, false},
    };
    for (const Case& c : cases) {
        // Starts as the opposite of the expected answer, so translateOrThrow has to write the flag
        // in both cases.
        bool sp = !c.scratch;
        EXPECT_EQ(mem.translateOrThrow(c.vaddr, &sp), c.out) << std::hex << c.vaddr;
        EXPECT_EQ(sp, c.scratch) << std::hex << c.vaddr;
        EXPECT_EQ(isScratchpadAddress(c.vaddr), c.scratch) << std::hex << c.vaddr;
    }
    EXPECT_FALSE(isScratchpadAddress(0xF0004000));
    EXPECT_TRUE(isScratchpadAddress(0x80000000u | 0x70001000u));
}

TEST_F(MemoryTest, VuMicroWritesBumpTheirGeneration) {
    // The tests compare against a starting count because only the step matters: one more for each
    // write that lands in micro code memory.
    const uint64_t g0 = mem.vu0MicroGeneration(), g1 = mem.vu1MicroGeneration();
    ASSERT_TRUE(mem.write32(0x11008000, 1));
    EXPECT_EQ(mem.vu1MicroGeneration(), g1 + 1);
    // 0x1100FFFC is VU1 data memory. The write is stored, but the code generation stays as it was.
    ASSERT_TRUE(mem.write32(0x1100FFFC, 0xABCD));
    EXPECT_EQ(mem.vu1MicroGeneration(), g1 + 1);
    uint32_t v;
    ASSERT_TRUE(mem.read32(0x1100FFFC, v));
    EXPECT_EQ(v, 0xABCDu);
    ASSERT_TRUE(mem.write8(0x11000001, 1));
    EXPECT_EQ(mem.vu0MicroGeneration(), g0 + 1);
    ASSERT_TRUE(mem.write32(0x11001000, 1));  // past VU0 micro memory: unbacked
    EXPECT_EQ(mem.vu0MicroGeneration(), g0 + 1);
}

TEST_F(MemoryTest, RegisterWindowAccessesByWidth) {
    // 8- and 16-bit writes merge into the stored word and the whole word's side effects
    // apply: INTC_STAT clears the bits of the merged value.
    mem.writeRegisterRaw(0x1000F000, 0x12345678);
    // Byte 1 of 0x12345678 is 0x56, so the merged word is 0x12348078. INTC_STAT then clears those
    // bits from the stored value and 0x5600 remains.
    ASSERT_TRUE(mem.write8(0x1000F001, 0x80));
    EXPECT_EQ(mem.readRegisterRaw(0x1000F000), 0x12345678u & ~0x12348078u);
    mem.writeRegisterRaw(0x1000F010, 0x12345678);
    // The same merge at 0x1000F010 is simply stored, because this register has no clear-on-write
    // rule.
    ASSERT_TRUE(mem.write8(0x1000F011, 0x80));
    EXPECT_EQ(mem.readRegisterRaw(0x1000F010), 0x12348078u);
    ASSERT_TRUE(mem.write16(0x1000F012, 0xBEEF));
    EXPECT_EQ(mem.readRegisterRaw(0x1000F010), 0xBEEF8078u);
    uint8_t b;
    uint16_t h;
    ASSERT_TRUE(mem.read8(0x1000F013, b));
    EXPECT_EQ(b, 0xBE);
    ASSERT_TRUE(mem.read16(0x1000F012, h));
    EXPECT_EQ(h, 0xBEEF);

    // A direct 64-bit read of the window is raw; through KSEG1 it takes the read path,
    // which clears STR of a CHCR.
    mem.writeRegisterRaw(0x1000C000, 0x101);
    mem.writeRegisterRaw(0x1000C004, 0x22);
    uint64_t v64;
    ASSERT_TRUE(mem.read64(0x1000C000, v64));
    EXPECT_EQ(v64, 0x0000002200000101ull);
    EXPECT_EQ(mem.readRegisterRaw(0x1000C000), 0x101u);
    // STR is bit 8, so the low word goes from 0x101 to 0x001. The read both returns the cleared
    // value and stores it, which the raw check on the next line shows.
    ASSERT_TRUE(mem.read64(0xB000C000, v64));
    EXPECT_EQ(v64, 0x0000002200000001ull);
    EXPECT_EQ(mem.readRegisterRaw(0x1000C000), 0x001u);

    uint8_t q[16];
    std::memset(q, 0xFF, 16);
    // Stores a nonzero register first, so the zeros show that a 128-bit read of this window does
    // not fetch register contents.
    mem.writeRegisterRaw(0x10003000, 5);
    ASSERT_TRUE(mem.read128(0x10003000, q));
    for (uint8_t x : q) EXPECT_EQ(x, 0);

    for (int i = 0; i < 16; ++i) q[i] = static_cast<uint8_t>(i + 1);
    // A quadword write is split into four register words in little-endian order, so bytes 1 to 4
    // become 0x04030201 in the first one.
    ASSERT_TRUE(mem.write128(0x10006000, q));
    EXPECT_EQ(mem.readRegisterRaw(0x10006000), 0x04030201u);
    EXPECT_EQ(mem.readRegisterRaw(0x1000600C), 0x100F0E0Du);
    ASSERT_TRUE(mem.write64(0x10006010, 0x1111111122222222ull));
    EXPECT_EQ(mem.readRegisterRaw(0x10006010), 0x22222222u);
    EXPECT_EQ(mem.readRegisterRaw(0x10006014), 0x11111111u);
}

TEST_F(MemoryTest, QuadwordWritesToTheVifFifosRunTheDecoders) {
    lqtest::VifRecorder recorder;
    mem.setVifDecoder(&recorder);
    const std::vector<lqtest::VifRecorder::Input>& seen = recorder.inputs;
    uint8_t q[16];
    for (int i = 0; i < 16; ++i) q[i] = static_cast<uint8_t>(0x40 + i);
    ASSERT_TRUE(mem.write128(0x10005000, q));
    // The alias 0xB0004000 still reaches the FIFO at 0x10004000, and the recorder sees it as unit
    // 0.
    ASSERT_TRUE(mem.write128(0xB0004000, q));
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].unit, 1);
    EXPECT_EQ(seen[0].bytes, std::vector<uint8_t>(q, q + 16));
    EXPECT_EQ(seen[1].unit, 0);
    // The quadword goes to the decoder and leaves no entry in the register store.
    EXPECT_FALSE(mem.hasRegister(0x10005000));
}

TEST_F(MemoryTest, GsPrivilegedWindowOn32And64BitAccessesOnly) {
    ASSERT_TRUE(mem.write64(0x12000000, 0x0123456789ABCDEFull));  // PMODE
    uint32_t v32;
    ASSERT_TRUE(mem.read32(0x12000004, v32));
    EXPECT_EQ(v32, 0x01234567u);
    // A 32-bit write at offset +4 replaces the upper half of the 64-bit register and leaves the
    // lower half, here still 0, alone.
    ASSERT_TRUE(mem.write32(0x120000E4, 0xAABBCCDD));  // BGCOLOR high half
    EXPECT_EQ(mem.gsRegisters()[GSPrivRegs::BGCOLOR], 0xAABBCCDD00000000ull);
    ASSERT_TRUE(mem.write64(0x12001080, 0x55));  // SIGLBLID
    EXPECT_EQ(mem.gsRegisters()[GSPrivRegs::SIGLBLID], 0x55u);
    // Offsets without a slot read 0 and drop writes.
    ASSERT_TRUE(mem.write64(0x12000008, 0x77));
    ASSERT_TRUE(mem.write64(0x12001020, 0x77));
    uint64_t v64 = 1;
    ASSERT_TRUE(mem.read64(0x12000008, v64));
    EXPECT_EQ(v64, 0u);
    ASSERT_TRUE(mem.read64(0x12001020, v64));
    EXPECT_EQ(v64, 0u);
    // Bytes and halfwords never reach the registers.
    ASSERT_TRUE(mem.write8(0x12000000, 0xFF));
    ASSERT_TRUE(mem.write16(0x12000002, 0xFFFF));
    EXPECT_EQ(mem.gsRegisters()[GSPrivRegs::PMODE], 0x0123456789ABCDEFull);
    uint8_t b = 1;
    ASSERT_TRUE(mem.read8(0x12000000, b));
    EXPECT_EQ(b, 0);
    // The register store is not touched by bus writes.
    EXPECT_FALSE(mem.hasRegister(0x12000000));

    // CSR: SIGNAL and FINISH clear where 1 is written, bits 2-63 take the value.
    mem.gsRegisters().storeCsr(0x2003);
    // Writing 0x2003 over 0x2003 clears bits 0 and 1, because 1 was written to them, while bit 13
    // takes the written 1.
    ASSERT_TRUE(mem.write32(0x12001000, 0x2003));
    EXPECT_EQ(mem.gsRegisters().loadCsr(), 0x2000u);
    mem.gsRegisters().storeCsr(0x2003);
    // Writing 0 keeps bits 0 and 1 but stores zeros in bits 2 and up, so 0x2003 becomes 0x3.
    ASSERT_TRUE(mem.write32(0x12001000, 0));
    EXPECT_EQ(mem.gsRegisters().loadCsr(), 0x3u);
    ASSERT_TRUE(mem.write32(0x12001004, 0x99));
    EXPECT_EQ(mem.gsRegisters().loadCsr(), 0x0000009900000003ull);
    // Bits 0 and 1 are both set beforehand. Only bit 0 is written as 1 and cleared, bit 1
    // survives, and the upper bits are replaced, dropping the 0x99.
    ASSERT_TRUE(mem.write64(0x12001000, 0xF000000000000001ull));
    EXPECT_EQ(mem.gsRegisters().loadCsr(), 0xF000000000000002ull);
    ASSERT_TRUE(mem.read32(0x12001004, v32));
    EXPECT_EQ(v32, 0xF0000000u);
}

TEST_F(MemoryTest, ThrowingFormsCarryTheirMessages) {
    // Returns the exception's text, or "no exception" when the call comes back normally, so a
    // missing throw shows up as an ordinary string mismatch.
    auto message = [](auto&& fn) {
        try {
            fn();
        } catch (const std::runtime_error& e) {
            return std::string(e.what());
        }
        return std::string("no exception");
    };
    uint8_t q[16] = {};
    EXPECT_EQ(message([&] { mem.write32OrThrow(0x100002, 1); }), "Unaligned 32-bit write at address: 0x100002");
    EXPECT_EQ(message([&] { mem.write128OrThrow(0x100008, q); }), "Unaligned 128-bit write at address: 0x100008");
    // Byte accesses have no alignment to fail, so the missing TLB entry is their only cause of an
    // exception here.
    EXPECT_EQ(message([&] { mem.read8OrThrow(0xC0001234); }), "TLB miss for address: 0xc0001234");
    EXPECT_EQ(message([&] { mem.write8OrThrow(0xC0001234, 1); }), "TLB miss for address: 0xc0001234");
    EXPECT_EQ(message([&] { mem.write32OrThrow(0xC0001234, 1); }), "TLB miss for address: 0xc0001234");
    EXPECT_EQ(message([&] { mem.translateOrThrow(0xE0000000); }), "TLB miss for address: 0xe0000000");
    EXPECT_TRUE(mem.write32OrThrow(0x100000, 0xFEEDFACE));
    EXPECT_EQ(mem.read8OrThrow(0x80100003), 0xFE);
}

TEST_F(MemoryTest, RegisterStoreKeepsWindowWordsDenseAndTheRestInTheMap) {
    // Covers the first and last word of the register window, an address inside it that is not
    // word-aligned, and two outside it. XOR with a constant gives each address its own value, so a
    // mix-up between entries would show.
    for (uint32_t a : {0x10000000u, 0x1000FFFCu, 0x10000002u, 0x12000010u, 0x20000000u}) {
        EXPECT_FALSE(mem.hasRegister(a));
        EXPECT_EQ(mem.readRegisterRaw(a), 0u);
        mem.writeRegisterRaw(a, a ^ 0x5A5A5A5A);
        EXPECT_TRUE(mem.hasRegister(a));
        EXPECT_EQ(mem.readRegisterRaw(a), a ^ 0x5A5A5A5A);
    }
    // The writes to 0x10000000 and 0x10000002 must not make the neighbouring word look written.
    EXPECT_FALSE(mem.hasRegister(0x10000004));
}

TEST_F(MemoryTest, CodeRegions) {
    testing::internal::CaptureStderr();
    // An empty region is refused, and so is the next one, whose length of 0x2000001 bytes is one
    // more than 32 MiB.
    mem.registerCodeRegion(0x100000, 0x100000);
    mem.registerCodeRegion(0x100000, 0x2100001);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Ignoring invalid code region: start=0x100000 end=0x100000\n"), std::string::npos) << err;
    EXPECT_NE(err.find("Ignoring oversized code region: start=0x100000 end=0x2100001\n"), std::string::npos) << err;
    EXPECT_TRUE(mem.codeRegions().empty());

    mem.registerCodeRegion(0x100000, 0x100011);
    // Registering the same range again must not add a second region.
    mem.registerCodeRegion(0x100000, 0x100011);
    ASSERT_EQ(mem.codeRegions().size(), 1u);
    // The region is 0x11 = 17 bytes long: four whole words and one byte, rounded up to five bits.
    EXPECT_EQ(mem.codeRegions()[0].bitCount, 5u);  // the final partial word counts
    EXPECT_TRUE(mem.isInCodeRegion(0x100010));
    EXPECT_FALSE(mem.isInCodeRegion(0x100011));
    EXPECT_FALSE(mem.isInCodeRegion(0xFFFFC));

    ASSERT_TRUE(mem.write32(0x100004, 1));
    // Offset 0x10 is word 4 and the write's second word would be word 5, outside the region.
    // Together with offset 4, which is word 1, this gives 0b10010.
    ASSERT_TRUE(mem.write64(0x100010, 1));  // only its first word is inside
    ASSERT_TRUE(mem.write8(0x100000, 1));   // byte writes do not mark
    EXPECT_EQ(mem.codeRegions()[0].writtenBits[0], 0b10010);
    mem.markCodeWritten(0xFFFFFFF0, 0x20);  // wraps in 32 bits: marks nothing
    // The 12 bytes run from 0xFFFF8 up to 0x100004, starting before the region, so only word 0 is
    // marked.
    mem.markCodeWritten(0xFFFF8, 12);
    EXPECT_EQ(mem.codeRegions()[0].writtenBits[0], 0b10011);
}

TEST(MemoryLifecycle, InitializeResetsEverythingAndPublishesTheScratchpad) {
    PS2Memory mem;
    EXPECT_EQ(mem.getRDRAM(), nullptr);
    ASSERT_TRUE(mem.initialize());
    EXPECT_EQ(scratchpadHostPointer(), mem.getScratchpad());
    EXPECT_EQ(mem.gsRegisters()[GSPrivRegs::DISPFB1], 0x1400u);
    EXPECT_EQ(mem.gsRegisters()[GSPrivRegs::DISPFB2], 0x1400u);
    EXPECT_EQ(mem.gsRegisters()[GSPrivRegs::DISPLAY1], 0x1BF27F00000000ull);
    EXPECT_EQ(mem.gsRegisters()[GSPrivRegs::DISPLAY2], 0x1BF27F00000000ull);
    // Changes RAM, a register, the code regions, the CSR and the TLB, so each reset check after
    // the second initialize has something to undo.
    ASSERT_TRUE(mem.write32(0x100, 5));
    mem.writeRegisterRaw(0x10003000, 1);
    mem.registerCodeRegion(0x100000, 0x100100);
    mem.gsRegisters().storeCsr(3);
    ASSERT_TRUE(mem.writeTlbEntry(0, 0xC0000000, 0, 0, 1));

    // initialize may be called again on a live object and starts from a clean state without a
    // release in between.
    ASSERT_TRUE(mem.initialize());
    uint32_t v = 1;
    ASSERT_TRUE(mem.read32(0x100, v));
    EXPECT_EQ(v, 0u);
    EXPECT_FALSE(mem.hasRegister(0x10003000));
    EXPECT_TRUE(mem.codeRegions().empty());
    EXPECT_EQ(mem.gsRegisters().loadCsr(), 0u);
    EXPECT_EQ(mem.probeTlb(0xC0000000), -1);

    mem.release();
    // The pointer is reachable outside the object, so release must withdraw it or other code would
    // keep using freed memory.
    EXPECT_EQ(scratchpadHostPointer(), nullptr);
    EXPECT_EQ(mem.getRDRAM(), nullptr);
    EXPECT_TRUE(mem.read32(0x100, v));  // nothing backs it any more
    EXPECT_EQ(v, 0u);
}

TEST(MemoryLifecycle, UnusableRdramSizesAreRefused) {
    PS2Memory mem;
    // Three separate reasons to refuse: no memory at all, 16 bytes more than 32 MiB, and a size in
    // range that is an odd number of bytes.
    for (uint32_t size : {0u, 0x2000010u, 0x1001u}) {
        testing::internal::CaptureStderr();
        EXPECT_FALSE(mem.initialize(size));
        EXPECT_NE(testing::internal::GetCapturedStderr().find("Error initializing PS2 memory: "), std::string::npos);
        EXPECT_EQ(mem.getRDRAM(), nullptr);
    }
}

}  // namespace

/*
 * Pins down how IopMemory answers guest and host accesses: loads and stores of each width through
 * the segment aliases, block copies, the heap, the SPU2 window and its DMA, code marks and save
 * states. The tests set state through the public stores or fields, then read it back by another
 * route, so that two paths must agree on one address. Order matters in places: a code watch is
 * taken after the marks are set, and a DMA channel is started by its control register last. The
 * state tests first save one piece, then load it into other instances, either whole or with chosen
 * bytes changed.
 */
#include "iop/machine/iop_memory.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "spu2/spu2.h"

using qorv::iop::detail::IopMemory;

namespace {

// gtest builds a new fixture object for each test, so registers, heap blocks and marks never pass
// from one test to the next. Inside a test they persist until reset().
struct IopMemoryTest : ::testing::Test {
    std::unique_ptr<IopMemory> mem = std::make_unique<IopMemory>();
};

TEST_F(IopMemoryTest, InterruptRegistersAreLiveInEverySegment) {
    mem->iStat = 0x55;
    // All three addresses are physical 0x1F801070 once the segment bits are dropped, so each load
    // must see the value put straight into the field.
    for (uint32_t a : {0xBF801070u, 0x9F801070u, 0x1F801070u}) EXPECT_EQ(mem->read32(a), 0x55u) << std::hex << a;
    // A store to this register is ANDed in: 0x55 & 0xFFFFFFFE = 0x54. Bits written as 1 keep their
    // state and cannot set anything.
    mem->write32(0x1F801070, 0xFFFFFFFE);
    EXPECT_EQ(mem->iStat, 0x54u);
    mem->write32(0x1F801078, 2);
    EXPECT_EQ(mem->iCtrl, 0u);
    // A byte write acknowledges only the bits of its own byte written as 0.
    mem->iStat = 0x0101;
    mem->write8(0x1F801070, 0x00);
    EXPECT_EQ(mem->iStat, 0x0100u);
    EXPECT_EQ(mem->read8(0x1F801071), 0x01u);
}

TEST_F(IopMemoryTest, MapHasNoRamMirrorAndASparseStore) {
    mem->write32(0x00400000, 0xCAFEF00D);
    // With a mirrored 2 MB RAM this store would land on address 0, which is read below and must
    // still be 0. An address that was never stored, 0x00600000, reads as 0 too.
    EXPECT_EQ(mem->read32(0x00400000), 0xCAFEF00Du);
    EXPECT_EQ(mem->read32(0x00600000), 0u);
    EXPECT_EQ(mem->read32(0x00000000), 0u);
    mem->write32(0x1D000010, 7);
    // Stored through one segment and read through another: the sparse store must find the entry by
    // its physical address.
    EXPECT_EQ(mem->read32(0xBD000010), 7u);
    mem->write32(0x1F800100, 0x11223344);
    EXPECT_EQ(mem->read8(0x1F800101), 0x33u);
    mem->write16(0x1F900400, 0xBEEF);
    EXPECT_EQ(mem->spu2().readRegister(0x1F900400), 0xBEEFu);
    // A word store to the SPU2 becomes two halfwords, the low one at the lower address. The byte
    // store that follows replaces only the high half of 0x5678, which gives 0xAA78.
    mem->write32(0x1F900404, 0x12345678);
    EXPECT_EQ(mem->spu2().readRegister(0x1F900404), 0x5678u);
    EXPECT_EQ(mem->spu2().readRegister(0x1F900406), 0x1234u);
    mem->write8(0x1F900405, 0xAA);
    EXPECT_EQ(mem->read16(0x1F900404), 0xAA78u);
}

TEST_F(IopMemoryTest, UnalignedWordReadsFourBytesLittleEndian) {
    const uint8_t bytes[] = {0x10, 0x11, 0x12, 0x13, 0x14, 0x15};
    ASSERT_TRUE(mem->writeBlock(0x1000, bytes, sizeof bytes));
    // Bytes 0x11 to 0x14 lie at 0x1001 to 0x1004, and the lowest address holds the lowest byte.
    // The memory itself accepts the odd address.
    EXPECT_EQ(mem->read32(0x1001), 0x14131211u);
    EXPECT_EQ(mem->read16(0x1001), 0x1211u);
    mem->write32(0x2001, 0xA1B2C3D4);
    EXPECT_EQ(mem->read8(0x2001), 0xD4u);
    EXPECT_EQ(mem->read8(0x2004), 0xA1u);
}

// The host word reader takes the array only for aligned RAM; every other address reads
// exactly what a guest load through the map reads.
TEST_F(IopMemoryTest, HostWordReaderAgreesWithTheMapEverywhere) {
    const uint8_t bytes[] = {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17};
    ASSERT_TRUE(mem->writeBlock(0x1000, bytes, sizeof bytes));
    // Fills just the last four RAM bytes, so a word read two bytes before the end takes 0x12 and
    // 0x13 from RAM and two zeros from beyond it: 0x00001312.
    ASSERT_TRUE(mem->writeBlock(IopMemory::kRamSize - 4, bytes, 4));
    mem->write32(0x1F800100, 0x11223344);
    mem->write32(0x1D000010, 7);
    mem->iStat = 0x55;
    const struct {
        uint32_t address;
        uint32_t expected;
    } cases[] = {
        {0x00001000, 0x13121110}, {0x80001004, 0x17161514}, {0xA0001000, 0x13121110},
        {0x00001001, 0x14131211}, {0x80001003, 0x16151413}, {IopMemory::kRamSize - 4, 0x13121110},
        // The last RAM bytes and what follows: the unmapped part reads as 0.
        {IopMemory::kRamSize - 2, 0x00001312}, {IopMemory::kRamSize, 0},
        {0x1F800100, 0x11223344}, {0xBF800100, 0x11223344}, {0xBD000010, 7}, {0xBF801070, 0x55},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(qorv::iop::detail::readIopWord(*mem, c.address), c.expected) << std::hex << c.address;
        // Compares with read32 as well as with the table, so the two readers cannot drift apart on
        // these addresses.
        EXPECT_EQ(qorv::iop::detail::readIopWord(*mem, c.address), mem->read32(c.address)) << std::hex << c.address;
    }
}

// Every store path clears the marks of the code words it writes and logs them as stale
// (an unaligned word goes byte by byte: one range per word); a store beside them, on the same 256 bytes, logs nothing.
TEST_F(IopMemoryTest, CodeCheckOnEveryStorePath) {
    struct Case {
        const char* name;
        void (*store)(IopMemory&);
        // Half-open and word-aligned. For the block case, bytes 0x400E to 0x4016 touch the words
        // from 0x400C up to 0x4018; the zero case starts below the code, yet only the marked part
        // is reported.
        uint32_t begin, end;  // the stale words
        // Number of log entries expected. The unaligned word touches 0x4010 and 0x4014, hence two
        // entries for four byte stores.
        size_t ranges = 1;
    } cases[] = {
        {"byte", [](IopMemory& m) { m.write8(0x80004012, 1); }, 0x4010, 0x4014},
        {"half", [](IopMemory& m) { m.write16(0x4012, 1); }, 0x4010, 0x4014},
        {"word", [](IopMemory& m) { m.write32(0xA0004010, 1); }, 0x4010, 0x4014},
        {"unaligned word", [](IopMemory& m) { m.write32(0x4011, 1); }, 0x4010, 0x4018, 2},
        {"block", [](IopMemory& m) { uint8_t b[9] = {}; m.writeBlock(0x400E, b, 9); }, 0x400C, 0x4018},
        {"zero", [](IopMemory& m) { m.zeroBlock(0x3F00, 0x200); }, 0x4000, 0x4100},
        {"fast path", [](IopMemory& m) { m.ramWrite32(0x4010, 1); }, 0x4010, 0x4014},
    };
    for (const auto& c : cases) {
        mem->reset();
        mem->markCode(0x4000, 0x4100);
        mem->markCode(0x8000, 0x8100);
        // Must be taken after reset(), since a reset makes an older watch stale as a whole and
        // catchUp would then return false.
        IopMemory::CodeWatch watch = mem->currentCodeWatch();
        mem->write8(0x5000, 1);   // no code there
        mem->write32(0x4100, 1);  // the word after the code
        std::vector<IopMemory::CodeRange> seen;
        auto look = [&](uint32_t b, uint32_t e) { seen.push_back({b, e}); };
        // True means that the log still covers everything since the watch was last brought up to
        // date. The two stores above missed the marked words, so nothing may be handed over.
        EXPECT_TRUE(mem->catchUp(watch, look)) << c.name;
        EXPECT_TRUE(seen.empty()) << c.name;
        c.store(*mem);
        EXPECT_TRUE(mem->catchUp(watch, look)) << c.name;
        ASSERT_FALSE(seen.empty()) << c.name;
        EXPECT_EQ(seen.front().begin, c.begin) << c.name;
        EXPECT_EQ(seen.back().end, c.end) << c.name;
        EXPECT_EQ(seen.size(), c.ranges) << c.name;
        for (uint32_t a : {c.begin, c.end - 4}) EXPECT_FALSE(mem->isCode(a)) << c.name << std::hex << " " << a;
        // The neighbours are checked only where they were marked at first: the zero case covers
        // the whole range from 0x4000 to 0x4100 and has none.
        if (c.begin > 0x4000) {
            EXPECT_TRUE(mem->isCode(c.begin - 4)) << c.name;
        }
        if (c.end < 0x4100) {
            EXPECT_TRUE(mem->isCode(c.end)) << c.name;
        }
        EXPECT_TRUE(mem->isCode(0x8000)) << c.name << ": other code stays";
        // Each case includes byte 0x4012, so this also shows that every path, ramWrite32 included,
        // updates the written map.
        EXPECT_TRUE(mem->isWritten(0x4012, 1)) << c.name;
    }
}

// A holder that fell further behind than the log keeps, or across a reset or restore,
// is told that everything went stale.
TEST_F(IopMemoryTest, AHolderFarBehindTakesEverythingAsStale) {
    IopMemory::CodeWatch watch = mem->currentCodeWatch();
    size_t handed = 0;
    auto look = [&](uint32_t, uint32_t) { ++handed; };
    for (uint32_t i = 0; i < IopMemory::kStaleLog; ++i) {
        // A store clears the mark, so each pass marks its word again. The step of 8 leaves a gap
        // between the stale words, so that no two of them are adjacent.
        mem->markCode(0x4000 + 8 * i, 0x4004 + 8 * i);
        mem->write8(0x4000 + 8 * i, 1);
    }
    EXPECT_TRUE(mem->catchUp(watch, look));
    EXPECT_EQ(handed, IopMemory::kStaleLog);
    // One pass more than the log holds (note the <=), so the oldest entry is lost and the watch
    // can no longer be served range by range.
    for (uint32_t i = 0; i <= IopMemory::kStaleLog; ++i) {
        mem->markCode(0x4000 + 8 * i, 0x4004 + 8 * i);
        mem->write8(0x4000 + 8 * i, 1);
    }
    handed = 0;
    EXPECT_FALSE(mem->catchUp(watch, look));
    EXPECT_EQ(handed, 0u);
    // The failed call has still brought the watch up to date, so the holder drops everything once
    // and then carries on normally.
    EXPECT_TRUE(mem->catchUp(watch, look));
    mem->markCode(0x4000, 0x4100);
    mem->reset();
    EXPECT_FALSE(mem->catchUp(watch, look));
    EXPECT_FALSE(mem->isCode(0x4000));
    // A restore, with no store since the last look.
    EXPECT_TRUE(mem->catchUp(watch, look));
    mem->markCode(0x4000, 0x4100);
    std::vector<uint8_t> piece;
    mem->saveState(piece);
    size_t pos = 0;
    ASSERT_TRUE(mem->loadState(piece.data(), piece.size(), pos));
    EXPECT_FALSE(mem->catchUp(watch, look));
    EXPECT_FALSE(mem->isCode(0x4000));
    // Refused calls hand over no ranges at all; the count has stayed 0 since it was cleared above.
    EXPECT_EQ(handed, 0u);
}

TEST_F(IopMemoryTest, Spu2DmaStartRunsTheTransferAndLeavesACompletion) {
    for (uint32_t i = 0; i < 64; ++i) mem->write8(0x1000 + i, static_cast<uint8_t>(0x40 + i));
    // The address counts halfwords: 0x100 is byte 0x200 of sound RAM, and the 64 bytes moved
    // advance it by 32 to 0x120.
    mem->write16(0x1F9001AA, 0x0100);  // core 0 transfer address
    mem->write32(0x1F8010C0, 0x1000);
    mem->write32(0x1F8010C4, 0x00010010);
    // Bit 24 starts the transfer inside this store, so the address and block registers must
    // already be set. 0x00010010 means one block of 16 words, 64 bytes. Afterwards the bit reads
    // as 0.
    mem->write32(0x1F8010C8, 0x01000201);
    EXPECT_EQ(std::memcmp(mem->spu2().soundRam() + 0x200, mem->ram() + 0x1000, 64), 0);
    EXPECT_EQ(mem->spu2().core(0).transferAddress, 0x120u);
    EXPECT_EQ(mem->spu2().ramWriteBytes(), 64u);
    EXPECT_EQ(mem->read32(0x1F8010C8), 0x00000201u);
    EXPECT_TRUE(mem->dmaIrqPending);
    EXPECT_EQ(mem->dmaIrqNumber, 36u);
    EXPECT_EQ(mem->dmaIrqDelay, 64u);
    // A block register of 0 counts as one word; channel 7 feeds core 1's stream ring
    // once its auto-DMA bit is on, and completes on interrupt 40.
    mem->write16(0x1F9005B0, 2);
    mem->write32(0x1F801504, 0);
    mem->write32(0x1F801508, 0x01000201);
    EXPECT_EQ(mem->spu2().autoDmaBytes(), 4u);
    EXPECT_EQ(mem->spu2().core(1).status & 0x80, 0x80);
    // The first completion was never taken, and the second overwrites its number and delay: there
    // is one set of these fields, not a queue.
    EXPECT_EQ(mem->dmaIrqNumber, 40u);
    EXPECT_EQ(mem->dmaIrqDelay, 768u);
}

TEST_F(IopMemoryTest, Spu2WindowTakesHalvesWordsAndBytes) {
    mem->write32(0xBF900180, 0x00AB1234);  // core 0 pitch-modulation mask, both halves
    EXPECT_EQ(mem->spu2().core(0).pitchModMask, 0xAB1234u);
    EXPECT_EQ(mem->read32(0x1F900180), 0x00AB1234u);
    // Only the high byte changes; the 0xFF below it is what the register held before, so a plain
    // halfword store would lose it.
    mem->write8(0x1F900199, 0x5A);  // the high byte of mixControl, read-modify-write
    EXPECT_EQ(mem->spu2().core(0).mixControl, 0x5AFFu);
    EXPECT_EQ(mem->read8(0x1F900199), 0x5Au);
    // Lands on 0x1A2, the upper half of a voice mask that starts at voice 16. Bit 2 of 0x1234 is
    // set, hence voice 18.
    mem->write16(0x1F9001A3, 0x1234);  // an odd address is the halfword below it
    EXPECT_EQ(mem->spu2().core(0).voices[18].active, 1);
    mem->write16(0x1F900004, 0x0800);
    mem->reset();
    EXPECT_EQ(mem->spu2().core(0).voices[0].pitch, 0u);
    EXPECT_EQ(mem->spu2().core(0).voices[18].active, 0);
}

TEST_F(IopMemoryTest, HeapIsAlignedFirstFit) {
    // Size 0 still takes 0x10 bytes, as the next address shows, and alignment 0 is accepted. The
    // third block skips from 0x120020 to the next multiple of 0x100.
    EXPECT_EQ(mem->allocate(0, 0), 0x120000u);
    EXPECT_EQ(mem->allocate(0, 0), 0x120010u);
    EXPECT_EQ(mem->allocate(0x20, 0x100), 0x120100u);
    mem->reset();
    // The arena runs from 0x120000 to 0x1F0000, 0xD0000 bytes. One byte more fails with 0, and so
    // does an alignment whose next multiple, 0x200000, lies past the end.
    EXPECT_EQ(mem->allocate(0xD0001, 4), 0u);
    EXPECT_EQ(mem->allocate(1, 0x200000), 0u);
    EXPECT_EQ(mem->allocate(0xD0000, 4), 0x120000u);
    mem->reset();
    EXPECT_EQ(mem->allocate(0x10, 4), 0x120000u);
    EXPECT_EQ(mem->allocate(0x10, 6), 0x120010u);
    EXPECT_EQ(mem->allocate(0x10, 6), 0x120020u);  // 8-aligned
    mem->reset();
    // A third argument asks for a fixed address. It is refused below the arena, past its end or on
    // overlap: 0x12FFF8 + 0x10 runs 8 bytes into the block at 0x130000, while 0x12FFF0 just
    // touches it and fits.
    EXPECT_EQ(mem->allocate(0x10, 4, 0x11FFF0u), 0u);
    EXPECT_EQ(mem->allocate(0x100, 4, 0x130000u), 0x130000u);
    EXPECT_EQ(mem->allocate(0x10, 4, 0x1300F0u), 0u);
    EXPECT_EQ(mem->allocate(0x10, 4, 0x12FFF8u), 0u);
    EXPECT_EQ(mem->allocate(0x10, 4, 0x12FFF0u), 0x12FFF0u);
    EXPECT_EQ(mem->allocate(0x10, 4, 0x1EFFF0u), 0x1EFFF0u);
    EXPECT_EQ(mem->allocate(0x20, 4, 0x1EFFF0u), 0u);
    EXPECT_EQ(mem->heapTop(), 0x1F0000u);
    // First fit goes into the gap below the fixed block.
    EXPECT_EQ(mem->allocate(0x20, 0x10), 0x120000u);
}

TEST_F(IopMemoryTest, FreeClearsWrittenMapAndKeepsBytes) {
    const uint32_t a = mem->allocate(0x10, 16);
    ASSERT_EQ(a, 0x120000u);
    // Allocation alone marks the block as written; nothing has been stored in it yet.
    EXPECT_TRUE(mem->isWritten(a, 0x10));
    EXPECT_EQ(mem->largestFreeBlock(), 0xCFFF0u);
    EXPECT_EQ(mem->totalFree(), 0xCFFF0u);
    mem->write32(a, 0x1234);
    // Only the start address of a block frees it, but the segment bits on the next call are
    // ignored.
    EXPECT_FALSE(mem->free(a + 4));
    EXPECT_TRUE(mem->free(a | 0x80000000u));
    EXPECT_FALSE(mem->isWritten(a, 1));
    EXPECT_EQ(mem->read32(a), 0x1234u);
    EXPECT_EQ(mem->heapTop(), 0x120000u);
    EXPECT_EQ(mem->largestFreeBlock(), 0xD0000u);
}

TEST_F(IopMemoryTest, BlockOperationsStayInsideRam) {
    uint8_t buf[16] = {};
    EXPECT_TRUE(mem->readBlock(0x1FFFF0, buf, 16));
    // The range must end at or before 0x200000; this one ends a byte past it. A length of 0 is
    // accepted even at the end address itself.
    EXPECT_FALSE(mem->readBlock(0x1FFFF1, buf, 16));
    EXPECT_TRUE(mem->readBlock(0x200000, buf, 0));
    EXPECT_FALSE(mem->writeBlock(0x1F800000, buf, 4));
    EXPECT_FALSE(mem->zeroBlock(0x100, 0x200000));
    EXPECT_FALSE(mem->writeBlock(0, nullptr, 4));
    EXPECT_FALSE(mem->isWritten(0x1FFFFF, 2));
    mem->writeBlock(0x300, "abc", 4);
    EXPECT_EQ(mem->readString(0x80000300, 64), "abc");
    EXPECT_EQ(mem->readString(0x300, 2), "ab");
}

TEST_F(IopMemoryTest, SparseStoreIsCappedAtWhatAPieceCanHold) {
    // Every address is new, so the last ten stores find no room and are dropped, which leaves the
    // count at the cap.
    for (uint32_t i = 0; i < IopMemory::kMaxOtherRegisters + 10; ++i) mem->write32(0x04000000 + i * 4, i + 1);
    EXPECT_EQ(mem->otherRegisterCount(), IopMemory::kMaxOtherRegisters);
    std::vector<uint8_t> piece;
    mem->saveState(piece);
    size_t pos = 0;
    EXPECT_TRUE(mem->loadState(piece.data(), piece.size(), pos));
    EXPECT_EQ(pos, piece.size());
    // A known address still takes new values.
    mem->write32(0x04000000, 99);
    EXPECT_EQ(mem->read32(0x04000000), 99u);
}

TEST_F(IopMemoryTest, StateRoundTripsAndBadPiecesChangeNothing) {
    mem->writeBlock(0x1000, "hello", 6);
    mem->allocate(0x40, 16);
    mem->write32(0x1F801080, 0x77);
    mem->write32(0x00500000, 0x88);
    mem->iStat = 5;
    mem->iMask = 6;
    mem->write32(0x1F8010C8, 0x01000000);
    mem->write8(0x1F800010, 9);
    std::vector<uint8_t> piece;
    mem->saveState(piece);

    IopMemory other;
    other.markCode(0, 0x100);
    const uint64_t g = other.codeGeneration();
    size_t pos = 0;
    ASSERT_TRUE(other.loadState(piece.data(), piece.size(), pos));
    EXPECT_EQ(pos, piece.size());
    EXPECT_EQ(other.readString(0x1000, 16), "hello");
    EXPECT_TRUE(other.isWritten(0x1000, 6));
    EXPECT_FALSE(other.isWritten(0x2000, 1));
    EXPECT_EQ(other.read32(0x1F801080), 0x77u);
    EXPECT_EQ(other.read32(0x00500000), 0x88u);
    EXPECT_EQ(other.iStat, 5u);
    EXPECT_EQ(other.iMask, 6u);
    EXPECT_TRUE(other.dmaIrqPending);
    EXPECT_EQ(other.dmaIrqNumber, 36u);
    EXPECT_EQ(other.read8(0x1F800010), 9u);
    ASSERT_EQ(other.blocks().size(), 1u);
    EXPECT_EQ(other.heapTop(), 0x120040u);
    // A load counts as a single change of code generation, and it drops the marks the instance had
    // before.
    EXPECT_EQ(other.codeGeneration(), g + 1);
    EXPECT_FALSE(other.isCode(0));

    IopMemory fresh;
    // Takes a copy of the piece and loads it into the shared `fresh`. Refusal means three things:
    // false, an unmoved position and no "hello" in RAM. As `fresh` is reused, leftovers of an
    // earlier bad piece would show up later.
    auto refused = [&](std::vector<uint8_t> bad) {
        size_t p = 0;
        const bool ok = fresh.loadState(bad.data(), bad.size(), p);
        return !ok && p == 0 && fresh.readString(0x1000, 16).empty();
    };
    auto v2 = piece;
    v2[0] = 2;
    EXPECT_TRUE(refused(v2));
    // Offset of the sparse count: 33 bytes of header, then the two register stores.
    const size_t nAt = 33 + 0x3000 + 0x1000;
    auto many = piece;
    many[nAt] = 0x01;
    many[nAt + 1] = 0x00;
    many[nAt + 2] = 0x01;
    many[nAt + 3] = 0x00;  // 0x10001
    EXPECT_TRUE(refused(many));
    auto cut = piece;
    cut.resize(cut.size() - 1);
    EXPECT_TRUE(refused(cut));
    // A heap block outside the arena would let a later free write past RAM.
    const size_t mAt = nAt + 4 + 8 * 1;
    auto wild = piece;
    // Sets the second word of the only heap entry to 0x7FFFFFFF, low byte first.
    wild[mAt + 4 + 4] = 0xFF;
    wild[mAt + 4 + 5] = 0xFF;
    wild[mAt + 4 + 6] = 0xFF;
    wild[mAt + 4 + 7] = 0x7F;
    EXPECT_TRUE(refused(wild));
    // The SPU2 block sits behind its length and must be read to exactly its last byte.
    const size_t spuAt = mAt + 4 + 8 * 1;
    // The top byte is widened first, because a byte promotes to int and shifting it by 24 could
    // reach the sign bit.
    const uint32_t spuLen = piece[spuAt] | piece[spuAt + 1] << 8 | piece[spuAt + 2] << 16 | uint32_t{piece[spuAt + 3]} << 24;
    ASSERT_GT(spuLen, 0x200000u);
    EXPECT_EQ(std::memcmp(piece.data() + spuAt + 4, "2UPS", 4), 0);
    auto setLength = [&](std::vector<uint8_t>& v, uint32_t n) {
        for (int i = 0; i < 4; ++i) v[spuAt + i] = static_cast<uint8_t>(n >> (8 * i));
    };
    auto longer = piece;  // one stray byte inside the stated length
    // The stray byte goes in right behind the SPU2 block and the length grows with it, so what
    // follows stays in step and only the unread byte can cause the refusal.
    longer.insert(longer.begin() + static_cast<std::ptrdiff_t>(spuAt + 4 + spuLen), uint8_t{0});
    setLength(longer, spuLen + 1);
    EXPECT_TRUE(refused(longer));
    auto shorter = piece;  // the length cuts the block's last field
    setLength(shorter, spuLen - 1);
    EXPECT_TRUE(refused(shorter));
    auto badMagic = piece;
    badMagic[spuAt + 4] = 'X';
    EXPECT_TRUE(refused(badMagic));
    EXPECT_EQ(fresh.spu2().soundRam()[0x10], 0);
}

TEST_F(IopMemoryTest, TheSpu2TravelsInsideTheMemoryPiece) {
    mem->spu2().soundRam()[0x10] = 0x5A;
    mem->write16(0x1F900000 + 0x19A, 0x8040);  // core 0 attributes
    std::vector<uint8_t> piece;
    mem->saveState(piece);
    IopMemory other;
    size_t pos = 0;
    ASSERT_TRUE(other.loadState(piece.data(), piece.size(), pos));
    EXPECT_EQ(pos, piece.size());
    EXPECT_EQ(other.spu2().soundRam()[0x10], 0x5A);
    // Compared with the source's own decoded field, while the shadow must return the raw halfword
    // that was written.
    EXPECT_EQ(other.spu2().core(0).attributes, mem->spu2().core(0).attributes);
    EXPECT_EQ(other.spu2().shadow(0x19A), 0x8040);
}

}  // namespace

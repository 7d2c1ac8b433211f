// System, memory and hardware call handlers: display mode and GS interrupt mask, the
// vertical-blank flag words, SetupThread / SetupHeap, memory copy and search through
// the length-checked guest-pointer rule, the TLB reset, syscall mirrors, the cache flush.
#include "tests/kernel/guest_script.h"

using namespace kcalltest;

// Thread 1 is made current before each test, because several of these calls act on the calling
// thread's record or registers.
class SyscallsSystemTest : public KernelCallFixture {
protected:
    void SetUp() override {
        KernelCallFixture::SetUp();
        bootCurrent();
    }
    GSPrivRegs& gs() { return rt_->memory().gsRegisters(); }
};

TEST_F(SyscallsSystemTest, SetGsCrtWritesSmode2AndTurnsOnACircuitOnlyWhenNoneIs) {
    // The two low bits of PMODE switch the display circuits. 0x64 has neither set, so the call
    // adds bit 0 and gives 0x65; 0x2 already has one on and is left alone. SMODE2 is built from
    // the first and third arguments: 1 and 1 give 3, 0 and 0 give 0.
    gs()[GSPrivRegs::PMODE] = 0x64;
    EXPECT_EQ(result(2, 1, 2, 1), 0);
    EXPECT_EQ(gs()[GSPrivRegs::SMODE2], 3u);
    EXPECT_EQ(gs()[GSPrivRegs::PMODE], 0x65u);
    gs()[GSPrivRegs::PMODE] = 0x2;
    EXPECT_EQ(result(2, 0, 2, 0), 0);
    EXPECT_EQ(gs()[GSPrivRegs::SMODE2], 0u);
    EXPECT_EQ(gs()[GSPrivRegs::PMODE], 0x2u);
}

TEST_F(SyscallsSystemTest, GsPutImrAnswersTheOldMaskInV0AndV1) {
    // Wider than 32 bits on purpose: v0 must carry the whole old mask and v1 its upper word, 1.
    gs()[GSPrivRegs::IMR] = 0x123456789ull;
    cur().gpr[r5900::kRegA0].lo = 0xFF00;
    cur().pc += 4;
    syscallAt(*rt_, rdram(), cur(), cur().pc, 113);
    EXPECT_EQ(cur().gpr[r5900::kRegV0].lo, 0x123456789ull);
    EXPECT_EQ(cur().gpr[r5900::kRegV1].lo, 0x1u);
    // The read form sets both registers too, so v1 drops to 0 with the new mask.
    EXPECT_FALSE(call(-112));
    EXPECT_EQ(cur().gpr[r5900::kRegV0].lo, 0xFF00u);
    EXPECT_EQ(cur().gpr[r5900::kRegV0].hi, 0u);
    EXPECT_EQ(cur().gpr[r5900::kRegV1].lo, 0u);
}

TEST_F(SyscallsSystemTest, SetVSyncFlagChecksBothWordsBeforeStoringEither) {
    // Marker values, so that a store made before the second address is checked would be visible.
    put32(rdram(), 0x100000, 0xAAAA);
    put32(rdram(), 0x100008, 0xBBBB);
    EXPECT_EQ(result(115, 0x100000, 0x100004), -1) << "the counter must be a multiple of 8";
    EXPECT_EQ(get32(rdram(), 0x100000), 0xAAAAu) << "nothing was stored";
    EXPECT_EQ(result(115, 0x100002, 0), -1);
    EXPECT_EQ(result(115, 0x1FFFFFC, 0x1FFFFFC), -1) << "the counter runs past RDRAM";
    EXPECT_EQ(result(115, 0x100000, 0x100008), 0);
    EXPECT_EQ(get32(rdram(), 0x100000), 0u) << "the words are cleared for the next vertical blank";
    EXPECT_EQ(get32(rdram(), 0x100008), 0u);
    EXPECT_EQ(result(115, 0x70000000, 0), 0) << "a flag word in the scratchpad passes the check";
}

TEST_F(SyscallsSystemTest, SetupThreadPlacesTheMainStack) {
    // The result is the stack top rounded down to 16 bytes. A stack of 0xFFFFFFFF puts the block
    // at the end of RDRAM: 0x2000000 - 0x8008 = 0x1FF7FF8, rounded to 0x1FF7FF0. A stack of 0 uses
    // the caller's sp instead. Otherwise the top is base plus size, 0x300000 + 0x1008 rounded to
    // 0x301000. The recorded size stays unrounded, but a negative one counts as 0.
    struct Case {
        uint32_t stack;
        int32_t size;
        uint32_t result, base;
        int32_t recordedSize;
    } cases[] = {
        {0xFFFFFFFFu, 0x8000, 0x1FF8000, 0x1FF8000, 0x8000},
        {0xFFFFFFFFu, 0, 0x2000000, 0x2000000, 0},
        {0xFFFFFFFFu, 0x8008, 0x1FF7FF0, 0x1FF7FF0, 0x8008},
        {0, 0x1000, 0x1EFFFF0, 0, 0x1000},
        {0x300000, 0x1008, 0x301000, 0x300000, 0x1008},
        {0x300008, -5, 0x300000, 0x300008, 0},
    };
    for (const Case& c : cases) {
        // The row with a zero stack rounds this value to 0x1EFFFF0; it is set again for every row
        // so that rows stay independent.
        cur().gpr[r5900::kRegSp].lo = 0x1EFFFF8;
        EXPECT_EQ(result(60, 0x5000, c.stack, static_cast<uint32_t>(c.size)), static_cast<int32_t>(c.result))
            << std::hex << c.stack << " " << c.size;
        const EeThread& t1 = *s().findThread(1);
        EXPECT_EQ(t1.stack, c.base);
        EXPECT_EQ(t1.stackSize, c.recordedSize);
        EXPECT_EQ(t1.gp, 0x5000u);
        EXPECT_EQ(cur().gpr[r5900::kRegGp].lo, 0x5000u);
    }
}

TEST_F(SyscallsSystemTest, SetupHeapRoundsTheStartAndCapsTheEnd) {
    // The start is rounded up to 16 bytes before the size is added: 0x670001 becomes 0x670010 and
    // ends at 0x670110. The end is capped at 0x1FF8000, and a size of 0 or 0xFFFFFFFF asks for
    // everything up to that cap.
    struct Case {
        uint32_t a0, a1, start, end;
    } cases[] = {
        {0x670000, 0xFFFFFFFFu, 0x670000, 0x1FF8000},
        {0x670001, 0x100, 0x670010, 0x670110},
        {0x670000, 0x2000000, 0x670000, 0x1FF8000},
        {0x670000, 0, 0x670000, 0x1FF8000},
        {0x1FF9000, 0x100, 0x1FF9000, 0x1FF8000},
    };
    for (const Case& c : cases) {
        const int32_t r = result(61, c.a0, c.a1);
        if (c.start < 0x1FF8000) {
            EXPECT_EQ(r, static_cast<int32_t>(c.start)) << std::hex << c.a0;
            EXPECT_EQ(static_cast<uint32_t>(result(62)), c.end) << std::hex << c.a0 << " " << c.a1;
        }
    }
    EXPECT_EQ(result(127), 0x2000000);
}

TEST_F(SyscallsSystemTest, CopyMemoryBlockCopiesOnlyWholeRangesInsideGuestMemory) {
    for (int i = 0; i < 16; ++i) rdram()[0x100000 + i] = static_cast<uint8_t>(i + 1);
    // The destination folds to 0x100004, which overlaps the source by four bytes. A plain forward
    // byte copy would repeat the first four and leave 4 at 0x10000B instead of 8.
    EXPECT_EQ(result(90, 0x80100004, 0x100000, 8), 0);
    EXPECT_EQ(rdram()[0x100004], 1);
    EXPECT_EQ(rdram()[0x10000B], 8) << "overlapping ranges copy as if through a buffer";
    EXPECT_EQ(result(90, 0x70000000, 0x100000, 4), 0);
    EXPECT_EQ(rt_->memory().getScratchpad()[3], 4);

    rdram()[0x1FFFFFF] = 0x77;
    // Half of this range would fit, yet nothing may be copied. The call answers 0 for refused
    // ranges as well, so only the memory contents tell the difference.
    EXPECT_EQ(result(90, 0x1FFFFF0, 0x100000, 0x20), 0);
    EXPECT_EQ(rdram()[0x1FFFFF0], 0) << "a destination running past RDRAM copies nothing";
    EXPECT_EQ(rdram()[0x1FFFFFF], 0x77);
    // The same rule at the end of the 16 KB scratchpad: the range would end at 0x70004010.
    EXPECT_EQ(result(90, 0x70003FF0, 0x100000, 0x20), 0);
    EXPECT_EQ(rt_->memory().getScratchpad()[0x3FF0], 0);
    EXPECT_EQ(result(90, 0x100000, 0x1FFFFF8, 0x10), 0);
    EXPECT_EQ(rdram()[0x100000], 1) << "a source running past RDRAM copies nothing";
}

TEST_F(SyscallsSystemTest, GetSyscallEntryReadsTheMirrorThroughTheCheckedRule) {
    EXPECT_EQ(result(116, 64, 0x240000), 0);
    EXPECT_EQ(result(91, 64), 0x240000);
    EXPECT_EQ(get32(rdram(), 0x11F80 + 64 * 4), 0x240000u);
    EXPECT_EQ(result(91, 0x20000000), 0) << "wraps to an address outside guest memory";
    EXPECT_EQ(result(116, 64, 0), 0);
    EXPECT_EQ(result(91, 64), 0);
}

TEST_F(SyscallsSystemTest, InitTlbEmptiesEveryEntryAndResetsTheListedRegisters) {
    // Entry 5 and the registers below start out nonzero, so each one that reads as reset was
    // really changed.
    ASSERT_TRUE(rt_->memory().writeTlbEntry(5, 0x10000000, 0x123, 0x6000, 1));
    R5900Context& ctx = cur();
    ctx.index = 9;
    ctx.random = 3;
    ctx.wired = 4;
    ctx.entryHi = ctx.entryLo0 = ctx.entryLo1 = ctx.context = ctx.pageMask = 0x1234;
    ctx.badVAddr = 0x5555;
    EXPECT_EQ(result(130), 0);
    uint32_t va, pfn, mask;
    uint8_t valid;
    ASSERT_TRUE(rt_->memory().readTlbEntry(5, va, pfn, mask, valid));
    EXPECT_EQ(va | pfn | mask | valid, 0u);
    EXPECT_EQ(ctx.index, 0u);
    // Random goes back to 47, the index of the last of the 48 TLB entries.
    EXPECT_EQ(ctx.random, 47u);
    EXPECT_EQ(ctx.entryHi | ctx.entryLo0 | ctx.entryLo1 | ctx.context | ctx.pageMask, 0u);
    EXPECT_EQ(ctx.wired, 4u) << "wired is not in the list";
    EXPECT_EQ(ctx.badVAddr, 0x5555u);
}

TEST_F(SyscallsSystemTest, FindAddressScansAlignedWordsAndFoldsKernelSegments) {
    // The start 0x100001 is rounded up to 0x100004, so this match lies just outside the scan.
    put32(rdram(), 0x100000, 0x00123456);  // before the first scanned word
    put32(rdram(), 0x10000C, 0x80123456);
    EXPECT_EQ(result(131, 0x100001, 0x100010, 0x00123456), 0x10000C);
    EXPECT_EQ(result(131, 0x100001, 0x10000C, 0x00123456), 0) << "the limit word is not scanned";
    EXPECT_EQ(result(131, 0x100010, 0x100010, 0), 0);
    EXPECT_EQ(result(131, 0x1FFFFF0, 0x2000100, 0x12345678), 0) << "stops at the end of RDRAM";
    // The last word of RDRAM is still scanned. Stored word and sought value both fold to 0x10, so
    // they match although their segments differ.
    put32(rdram(), 0x1FFFFFC, 0xA0000010);
    EXPECT_EQ(result(131, 0x1FFFFF0, 0x2000100, 0x80000010), 0x1FFFFFC);
}

namespace {
// Four slots, one for each word of the 0x10 bytes between codeStart and codeEnd. The descriptor
// points at this array, and namespace scope keeps it valid after the test body ends.
GuestFunction gOverlayTable[4] = {};
}

TEST_F(SyscallsSystemTest, FlushCacheActivatesTheOverlayFoundInMemory) {
    OverlayDescriptor d;
    d.name = "kcalls.prg";
    d.loadAddress = 0x1C00000;
    d.codeStart = 0x1C00080;
    d.codeEnd = 0x1C00090;
    d.slotCount = 4;
    d.table = gOverlayTable;
    registerOverlay(d);
    // The overlay is recognised by a tag at its load address and a name 0x20 bytes further on. The
    // name in memory is upper case and the registered one lower case, so the comparison must
    // ignore case.
    std::memcpy(rdram() + 0x1C00000, "MWo3", 4);
    std::memcpy(rdram() + 0x1C00020, "KCALLS.PRG", 10);
    EXPECT_EQ(result(-104, 0), 0);
    ASSERT_NE(rt_->activeOverlay, nullptr);
    EXPECT_EQ(rt_->activeOverlay->name, "kcalls.prg");
    std::memset(rdram() + 0x1C00000, 0, 64);  // later runs find no header here
}

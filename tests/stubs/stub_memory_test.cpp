// The stub address rule and the shared routines over it.
#include <gtest/gtest.h>

#include "stubs/stub_memory.h"
#include "tests/stubs/stub_fixture.h"

namespace {

using namespace ps2_stubs;
using stub_test::StubTest;

// The offset counts from the start of the region itself, so scratchpad rows have the scratchpad
// base added before the comparison. regionLeft includes the addressed byte, so the last byte of a
// region gives 1.
struct RuleCase {
    uint32_t address;
    bool scratchpad;
    uint32_t offset;
    uint32_t regionLeft;
};

TEST(StubAddressRule, FoldsEveryAddressIntoOneRegion) {
    // The rows sit on the edges of the rule. 0x70003FFF is the last scratchpad byte, and one
    // further is already RDRAM offset 0. 0x02000010 wraps to 0x10, but 0x5FFFFFFF gives offset 0,
    // where keeping just its low 25 bits would give 0x1FFFFFF.
    const RuleCase cases[] = {
        {0x70003FFF, true, 0x3FFF, 1},         {0x70004000, false, 0, 0x2000000},
        {0xF0000010, true, 0x10, 0x3FF0},      {0xA0100000, false, 0x100000, 0x1F00000},
        {0x20100000, false, 0x100000, 0x1F00000}, {0x12000000, false, 0, 0x2000000},
        {0x02000010, false, 0x10, 0x1FFFFF0},  {0x70003FF0, true, 0x3FF0, 0x10},
        {0x01FFFFF0, false, 0x1FFFFF0, 0x10},  {0xC0000000, false, 0, 0x2000000},
        {0x5FFFFFFF, false, 0, 0x2000000},     {0xBFFFFFFF, false, 0x1FFFFFF, 1},
        {0x3FFFFFFF, false, 0x1FFFFFF, 1},     {0x1FC00000, false, 0x1C00000, 0x400000},
    };
    for (const RuleCase& c : cases) {
        const StubAddress s = stubAddress(c.address);
        EXPECT_EQ(s.scratchpad, c.scratchpad) << std::hex << c.address;
        EXPECT_EQ(s.canonical, c.scratchpad ? kStubScratchpadBase + c.offset : c.offset) << std::hex << c.address;
        EXPECT_EQ(guestRegionBytesLeft(c.address), c.regionLeft) << std::hex << c.address;
    }
}

TEST_F(StubTest, HostPointersStayInsideTheirRegion) {
    EXPECT_EQ(stubHostPointer(rdram_, 0x80100000), rdram_ + 0x100000);
    EXPECT_EQ(stubHostPointer(rdram_, 0xF0000010), scratchpad_ + 0x10);
    // 16 bytes remain here, so a size of 0x10 fits exactly and 0x11 gives null.
    EXPECT_EQ(stubHostPointer(rdram_, 0x01FFFFF0, 0x10), rdram_ + 0x1FFFFF0);
    EXPECT_EQ(stubHostPointer(rdram_, 0x01FFFFF0, 0x11), nullptr);
    EXPECT_EQ(stubHostPointer(rdram_, 0x70003FF0, 0x11), nullptr);
    EXPECT_EQ(stubHostPointer(static_cast<uint8_t*>(nullptr), 0x100000), nullptr);
    unpublishScratchpad();
    EXPECT_EQ(stubHostPointer(rdram_, 0x70000000), nullptr);
    // This address is past the scratchpad and folds to RDRAM, so it still translates when the
    // scratchpad is gone.
    EXPECT_EQ(stubHostPointer(rdram_, 0x70004000), rdram_);
}

TEST_F(StubTest, WordReadsWrapByteByByteAtRegionEnds) {
    rdram_[0x1FFFFFE] = 0x11;
    rdram_[0x1FFFFFF] = 0x22;
    rdram_[0] = 0x33;
    rdram_[1] = 0x44;
    uint32_t v = 0;
    // Two bytes come from the end of RDRAM and two from its start; in little-endian order 11 22 33
    // 44 reads as 0x44332211.
    ASSERT_TRUE(readGuestWordDirect(rdram_, 0x01FFFFFE, v));
    EXPECT_EQ(v, 0x44332211u);
    // Both bytes after these come from RDRAM offset 0, so 0x33 appears twice and the 0x44 at
    // offset 1 is not read.
    scratchpad_[0x3FFE] = 0x55;
    scratchpad_[0x3FFF] = 0x66;
    ASSERT_TRUE(readGuestWordDirect(rdram_, 0x70003FFE, v));
    // 0x70004000 and 0x70004001 fold to RDRAM offset 0.
    EXPECT_EQ(v, 0x33336655u);
    // The word would run past 0xFFFFFFFF, so the read fails instead of wrapping to address 0.
    EXPECT_FALSE(readGuestWordDirect(rdram_, 0xFFFFFFFE, v));
    EXPECT_FALSE(readGuestWordDirect(nullptr, 0x100, v));
    unpublishScratchpad();
    EXPECT_FALSE(readGuestWordDirect(rdram_, 0x70000000, v));
    // With no runtime there is no bus to fall back on, so this read fails too.
    EXPECT_FALSE(readGuestWord(rdram_, nullptr, 0x70000000, v));
}

TEST_F(StubTest, WordReadFallsBackToTheBus) {
    // A separate runtime, because the fallback needs one whose own memory has been initialized.
    PS2Runtime rt;
    ASSERT_TRUE(rt.memory().initialize());
    uint32_t v = 0;
    // Our own RDRAM is the stub view; a null one sends the read to the runtime's bus.
    rt.memory().getRDRAM()[0x100] = 0x78;
    rt.memory().getRDRAM()[0x101] = 0x56;
    ASSERT_TRUE(readGuestWord(nullptr, &rt, 0x100, v));
    EXPECT_EQ(v, 0x5678u);
}

TEST_F(StubTest, ByteWritesWrapAndStopPastTheAddressSpace) {
    const uint8_t bytes[4] = {1, 2, 3, 4};
    ASSERT_TRUE(writeGuestBytes(rdram_, nullptr, 0x01FFFFFE, bytes, 4));
    EXPECT_EQ(rdram_[0x1FFFFFE], 1);
    EXPECT_EQ(rdram_[0x1FFFFFF], 2);
    EXPECT_EQ(rdram_[0], 3);
    EXPECT_EQ(rdram_[1], 4);

    // Clears what the first write left at offsets 0 and 1, so the next checks see only the new
    // bytes.
    std::memset(rdram_, 0, 4);
    // Both bytes below the end fold to offset 0 (the second wins); then the address
    // space ends.
    EXPECT_FALSE(writeGuestBytes(rdram_, nullptr, 0xFFFFFFFE, bytes, 4));
    // A failed write is not undone: the bytes before the end of the address space stay written.
    EXPECT_EQ(rdram_[0], 2);
    EXPECT_EQ(rdram_[1], 0);

    EXPECT_TRUE(writeGuestBytes(rdram_, nullptr, 0x100, nullptr, 4));
    ASSERT_TRUE(writeGuestBytes(rdram_, nullptr, 0x70003FFF, bytes, 2));
    EXPECT_EQ(scratchpad_[0x3FFF], 1);
    EXPECT_EQ(rdram_[0], 2);

    unpublishScratchpad();
    EXPECT_FALSE(writeGuestBytes(rdram_, nullptr, 0x70000000, bytes, 4));
}

TEST_F(StubTest, ByteWritesRetryThroughTheBus) {
    PS2Runtime rt;
    ASSERT_TRUE(rt.memory().initialize());
    const uint8_t bytes[3] = {7, 8, 9};
    // A null view translates nothing: every byte goes through the bus.
    ASSERT_TRUE(writeGuestBytes(nullptr, &rt, 0x00100000, bytes, 3));
    EXPECT_EQ(rt.memory().getRDRAM()[0x100000], 7);
    EXPECT_EQ(rt.memory().getRDRAM()[0x100002], 9);
}

TEST_F(StubTest, HostPointerBackToAGuestAddress) {
    EXPECT_EQ(hostPtrToPs2Addr(rdram_, rdram_ + 0x1234), 0x1234u);
    EXPECT_EQ(hostPtrToPs2Addr(rdram_, nullptr), 0u);
    testing::internal::CaptureStderr();
    EXPECT_EQ(hostPtrToPs2Addr(rdram_, scratchpad_ + 4), 0u);
    // One past the last byte already counts as outside. Failure returns 0, which is also the
    // address of the first RDRAM byte, so the warning is what tells them apart.
    EXPECT_EQ(hostPtrToPs2Addr(rdram_, rdram_ + kStubRdramSize), 0u);
    const std::string err = testing::internal::GetCapturedStderr();
    // The message contains host pointers that differ between runs, so only its fixed parts are
    // matched.
    EXPECT_NE(err.find("Warning: hostPtrToPs2Addr failed - host pointer "), std::string::npos);
    EXPECT_NE(err.find(" is outside rdram range ["), std::string::npos);
}

}  // namespace

// Guest heap and the top-down invocation-stack area.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "runtime/ps2_runtime.h"

namespace {

// Checks the guest heap's exact block layout after each call, and the separate area above
// 0x1FF8000 that is handed out from the top down. Block copies the runtime's own block records
// into a form that compares and prints, so a failed check shows the list in hex. Each test builds
// its own runtime, and the expected addresses follow from the calls before them, so the order of
// calls within a test matters.
struct Block {
    uint32_t address, size;
    bool free;
    bool operator==(const Block& o) const { return address == o.address && size == o.size && free == o.free; }
};
std::ostream& operator<<(std::ostream& os, const Block& b) {
    return os << "{0x" << std::hex << b.address << ", 0x" << b.size << (b.free ? ", free}" : ", used}") << std::dec;
}

std::vector<Block> blocks(PS2Runtime& rt) {
    std::vector<Block> out;
    for (const GuestHeapBlock& b : rt.heap().blocks) out.push_back({b.address, b.size, b.free != 0});
    return out;
}

}  // namespace

TEST(GuestHeap, FirstFitSplitsAlignsAndCoalesces) {
    auto rt = std::make_unique<PS2Runtime>();
    EXPECT_EQ(rt->guestHeapStart(), 0x100000u);
    EXPECT_EQ(rt->guestHeapEnd(), 0x100000u) << "before set-up the range is empty at the configured base";

    // The first request sets up the heap. 100 bytes round up to 0x70, and the rest, 0x1EF8000 -
    // 0x70 = 0x1EF7F90, stays one free block.
    EXPECT_EQ(rt->guestMalloc(100, 0), 0x100000u);
    EXPECT_EQ(blocks(*rt), (std::vector<Block>{{0x100000, 0x70, false}, {0x100070, 0x1EF7F90, true}}));
    EXPECT_EQ(rt->guestHeapEnd(), 0x1FF8000u);

    // The free block starts at 0x100070, and the next multiple of 0x100 is 0x100100. The 0x90
    // bytes skipped stay listed as free.
    EXPECT_EQ(rt->guestMalloc(0x20, 0x100), 0x100100u);
    EXPECT_EQ(blocks(*rt), (std::vector<Block>{{0x100000, 0x70, false},
                                               {0x100070, 0x90, true},
                                               {0x100100, 0x20, false},
                                               {0x100120, 0x1EF7EE0, true}}));

    rt->guestFree(0x12345670);  // never handed out
    rt->guestFree(0x100000);
    EXPECT_EQ(blocks(*rt), (std::vector<Block>{{0x100000, 0x100, true},
                                               {0x100100, 0x20, false},
                                               {0x100120, 0x1EF7EE0, true}}))
        << "the freed block merges with the alignment gap behind it";
    rt->guestFree(0x80100100);  // the segment bits are dropped
    EXPECT_EQ(blocks(*rt), (std::vector<Block>{{0x100000, 0x1EF8000, true}}));
    rt->guestFree(0x100100);  // double free
    EXPECT_EQ(blocks(*rt).size(), 1u);
}

TEST(GuestHeap, RequestRulesAndCallocZeroes) {
    auto rt = std::make_unique<PS2Runtime>();
    ASSERT_TRUE(rt->memory().initialize());
    EXPECT_EQ(rt->guestMalloc(0, 16), 0u);
    // Rounding this size up to a multiple of 16 would wrap to 0 in 32 bits, so it must fail
    // instead of shrinking.
    EXPECT_EQ(rt->guestMalloc(0xFFFFFFF1u, 16), 0u);
    EXPECT_EQ(rt->guestMalloc(0x2000000, 16), 0u) << "larger than the heap";
    const uint32_t a = rt->guestMalloc(16, 16);
    const uint32_t b = rt->guestMalloc(16, 24);
    EXPECT_EQ(b, a + 16) << "alignment 24 is not a power of two: 16 is used";
    // The only multiple of 0x80000000 below the heap's end is 0, the failure value.
    EXPECT_EQ(rt->guestMalloc(16, 0x80000000u) % 0x80000000u, 0u);

    EXPECT_EQ(rt->guestCalloc(0x10000, 0x10001, 16), 0u) << "the product does not fit in 32 bits";
    EXPECT_EQ(rt->guestCalloc(0, 4, 16), 0u);
    uint8_t* rdram = rt->memory().getRDRAM();
    // The 0xCD fill makes sure that the zeroes found below come from guestCalloc. The byte just
    // past the 0x40 * 4 = 0x100 requested must keep its fill.
    std::memset(rdram + 0x200000, 0xCD, 0x100000);
    rt->setGuestHeapBase(0x200000, 0);
    const uint32_t c = rt->guestCalloc(0x40, 4, 16);
    ASSERT_EQ(c, 0x200000u);
    for (uint32_t i = 0; i < 0x100; ++i) ASSERT_EQ(rdram[c + i], 0) << i;
    EXPECT_EQ(rdram[c + 0x100], 0xCD);
}

TEST(GuestHeap, SetGuestHeapBaseFoldsRoundsAndRebuilds) {
    struct Case {
        uint32_t base, end;
        uint32_t start, heapEnd;
    } cases[] = {
        {0x670000, 0x1FF8000, 0x670000, 0x1FF8000},
        {0x81000000, 0, 0x1000000, 0x1FF8000},
        {0x670001, 0x800000, 0x670010, 0x800000},
        {0x1FFFFFF, 0, 0, 0},  // capped at the limit: nothing is left for a heap
        {0, 0x300000, 0x100000, 0x300000},
    };
    for (const Case& c : cases) {
        auto rt = std::make_unique<PS2Runtime>();
        // Puts an allocation in the old heap, so that the rebase has something to discard.
        rt->guestMalloc(0x100, 16);
        rt->setGuestHeapBase(c.base, c.end);
        EXPECT_EQ(rt->guestHeapStart(), c.start) << std::hex << c.base;
        EXPECT_EQ(rt->guestHeapEnd(), c.heapEnd) << std::hex << c.base;
        EXPECT_EQ(rt->heap().highWater, c.start);
        EXPECT_EQ(rt->guestMalloc(16, 16), c.start) << "earlier allocations are forgotten; 0 when empty";
    }
}

TEST(GuestHeap, TopAreaHandsOutThreeInvocationStacks) {
    auto rt = std::make_unique<PS2Runtime>();
    // Each block is 0x2800 bytes, and the result lies 0x10 below its upper end: 0x2000000 - 0x10,
    // then 0x1FFD800 - 0x10, then 0x1FFB000 - 0x10. A fourth block would start at 0x1FF6000.
    EXPECT_EQ(rt->allocateGuestTop(10240, 16), 0x1FFFFF0u);
    EXPECT_EQ(rt->allocateGuestTop(10240, 16), 0x1FFD7F0u);
    EXPECT_EQ(rt->allocateGuestTop(10240, 16), 0x1FFAFF0u);
    EXPECT_EQ(rt->allocateGuestTop(10240, 16), 0u) << "it would go below 0x1FF8000";
    EXPECT_EQ(rt->heap().top, 0x1FF8800u);
    EXPECT_EQ(rt->allocateGuestTop(0, 16), 0u);
    EXPECT_EQ(rt->allocateGuestTop(0xFFFFFFF8u, 16), 0u);
    EXPECT_EQ(rt->allocateGuestTop(0x400, 0x1000), 0x1FF87F0u) << "block 0x1FF8000 aligned down";
}

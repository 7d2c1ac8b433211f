// The address-folding rules of the memory map at the edges of each segment and window.
#include "runtime/memory_map.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "runtime/guest_memory_access.h"

namespace {

struct FoldCase {
    uint32_t address;
    uint32_t folded;
};

// For the two kernel segments the top three bits are dropped: 0x9FFFFFFC becomes 0x1FFFFFFC. The
// mask must not be applied to other addresses, or 0x30000010 would turn into 0x10000010.
TEST(MemoryMapTest, KernelSegmentsFoldOntoThePhysicalMapAndNothingElseDoes) {
    const FoldCase cases[] = {
        {0x00100000u, 0x00100000u}, {0x7FFFFFFFu, 0x7FFFFFFFu},  // user segment stays
        {0x80000000u, 0x00000000u}, {0x9FFFFFFCu, 0x1FFFFFFCu},  // KSEG0
        {0xA0100000u, 0x00100000u}, {0xBFFFFFFFu, 0x1FFFFFFFu},  // KSEG1
        {0xC0000000u, 0xC0000000u}, {0xFFFFFFFFu, 0xFFFFFFFFu},  // mapped: the TLB's
        {0x30000010u, 0x30000010u},                              // a mirror is not a kernel segment
    };
    for (const FoldCase& c : cases) EXPECT_EQ(memory_map::foldKernelSegment(c.address), c.folded) << std::hex << c.address;
}

// Each window is 0x4000 bytes long, so 0x70003FFF is its last address and 0x70004000 is already
// outside. The same holds with bit 31 set.
TEST(MemoryMapTest, TheScratchpadWindowAndItsBit31AliasAndNoMore) {
    const struct {
        uint32_t address;
        bool inside;
    } cases[] = {
        {0x6FFFFFFFu, false}, {0x70000000u, true}, {0x70003FFFu, true}, {0x70004000u, false},
        {0xEFFFFFFFu, false}, {0xF0000000u, true}, {0xF0003FFFu, true}, {0xF0004000u, false},
        {0x30000000u, false}, {0x00000000u, false},
    };
    for (const auto& c : cases) EXPECT_EQ(memory_map::inScratchpad(c.address), c.inside) << std::hex << c.address;
}

TEST(MemoryMapTest, GeneratedCodeIndexesRdramModulo32MiBOutsideTheWindows) {
    // The index keeps the low 25 bits: 0x02000004 is 4 bytes past 32 MiB and wraps to 4.
    EXPECT_EQ(memory_map::rdramIndex(0x01FFFFFFu), 0x01FFFFFFu);
    EXPECT_EQ(memory_map::rdramIndex(0x02000004u), 4u);
    EXPECT_EQ(memory_map::rdramIndex(memory_map::foldKernelSegment(0x81234560u)), 0x01234560u);
    // The window edges the slow path takes, one byte either side.
    const struct {
        uint32_t address;
        bool slow;
    } cases[] = {
        {0x0FFFFFFFu, false}, {0x10000000u, true},  {0x1000FFFFu, true},  {0x10010000u, false},
        {0x11003FFFu, false}, {0x11004000u, true},  {0x1100BFFFu, true},  {0x1100C000u, false},
        {0x11FFFFFFu, false}, {0x12000000u, true},  {0x12001FFFu, true},  {0x12002000u, false},
        {0x1FBFFFFFu, false}, {0x1FC00000u, true},  {0x1FFFFFFFu, true},  {0x6FFFFFFFu, false},
        {0x70000000u, true},  {0x70003FFFu, true},  {0x70004000u, false}, {0x92000000u, true},
        {0xBFC00000u, true},  {0xC0000000u, true},
    };
    // Kernel addresses are judged by where they fold: 0x92000000 lands on 0x12000000 and
    // 0xBFC00000 on 0x1FC00000, both inside a window. 0xC0000000 does not fold and is slow because
    // it needs the TLB.
    for (const auto& c : cases) EXPECT_EQ(isSlowPathAddress(c.address), c.slow) << std::hex << c.address;
}

}  // namespace

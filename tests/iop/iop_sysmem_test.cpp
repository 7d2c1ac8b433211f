/*
 * Checks two guest allocators, the system one and the heap library, that hand out blocks from one
 * arena in the emulated memory. Each test puts arguments into registers, calls a numbered function
 * and compares both the answer and the memory's own block list. Addresses are written out, so the
 * expected values depend on the order of the allocations before them.
 */
#include "iop/machine/iop_sysmem.h"

#include <gtest/gtest.h>

#include "fake_iop_host.h"
#include "iop/machine/iop_memory.h"

using namespace qorv::iop;
using namespace qorv::iop::detail;

namespace {

// Both handlers are built on the same mem, so a block taken through one can be queried through the
// other.
struct SysmemTest : ::testing::Test {
    test::FakeIopHost host;
    IopMemory mem;
    SysmemHle sysmem{host, mem};
    HeaplibHle heaplib{mem};
    IopCpuState cpu;
    uint32_t sys(uint16_t fn, uint32_t a0 = 0, uint32_t a1 = 0, uint32_t a2 = 0) {
        cpu.gpr[4] = a0, cpu.gpr[5] = a1, cpu.gpr[6] = a2;
        EXPECT_TRUE(sysmem.handle(fn, cpu)) << fn;
        return cpu.gpr[2];
    }
    uint32_t heap(uint16_t fn, uint32_t a0 = 0, uint32_t a1 = 0) {
        cpu.gpr[4] = a0, cpu.gpr[5] = a1;
        EXPECT_TRUE(heaplib.handle(fn, cpu)) << fn;
        return cpu.gpr[2];
    }
};

TEST_F(SysmemTest, AllocateFixedOrFirstFitAndFree) {
    const uint32_t a = sys(4, 0, 0x20);
    EXPECT_EQ(a, IopMemory::kHeapBegin);
    EXPECT_EQ(sys(4, 2, 0x10, a + 0x10), 0u) << "a fixed address inside a block";
    // The top address bits are dropped, so 0x80140000 names the same RAM as 0x140000.
    EXPECT_EQ(sys(4, 2, 0x10, 0x80140000), 0x140000u) << "a fixed address, folded";
    EXPECT_EQ(sys(4, 0, 1), a + 0x20) << "the first fitting 16-aligned address";
    // Any address inside a block finds it, here its last byte, whereas freeing accepts just the
    // start.
    EXPECT_EQ(sys(10, a + 0x1F), 0x20u);
    EXPECT_EQ(sys(10, 0x150000), 0xFFFFFFFFu);
    EXPECT_EQ(sys(9, a + 0x1F), a);
    EXPECT_EQ(sys(9, 0x150000), 0u);
    EXPECT_EQ(sys(5, a + 4), 0xFFFFFFFFu) << "not a block start";
    EXPECT_EQ(mem.blocks().size(), 3u);
    EXPECT_EQ(sys(5, a), 0u);
    EXPECT_EQ(mem.blocks().size(), 2u);
    EXPECT_EQ(sys(6), 0x200000u);
    EXPECT_EQ(sys(7), mem.largestFreeBlock());
    EXPECT_EQ(sys(8), mem.totalFree());
    EXPECT_EQ(sys(15), 0u);
    // A marker that the refused calls below must leave in the result register.
    cpu.gpr[2] = 5;
    for (uint16_t fn : {3, 11, 12, 13, 16}) EXPECT_FALSE(sysmem.handle(fn, cpu)) << fn;
    EXPECT_EQ(cpu.gpr[2], 5u);
}

TEST_F(SysmemTest, KprintfLogsAtMost512BytesUnformatted) {
    std::string longText(600, 'k');
    mem.writeBlock(0x100, longText.c_str(), longText.size() + 1);
    EXPECT_EQ(sys(14, 0x100), 512u);
    EXPECT_EQ(host.logs.back().text, "[IOP Kprintf] " + std::string(512, 'k'));
    EXPECT_EQ(host.logs.back().level, kIopLogInfo);
}

TEST_F(SysmemTest, HeaplibSharesTheArena) {
    EXPECT_EQ(heap(4), 0x120000u);
    // Creating a heap takes a 16-byte block of its own, which is why the second one lies 0x10
    // higher and the first allocation lands at 0x120020.
    EXPECT_EQ(heap(4), 0x120010u);
    const size_t blocks = mem.blocks().size();
    EXPECT_EQ(heap(5, 0), 0u);
    EXPECT_EQ(mem.blocks().size(), blocks) << "freeing heap 0 frees nothing";
    const uint32_t p = heap(6, 0x120000, 0x40);
    EXPECT_EQ(p, 0x120020u);
    EXPECT_EQ(sys(10, p), 0x40u) << "visible to sysmem";
    EXPECT_EQ(heap(15, p + 8), 0x40u);
    EXPECT_EQ(heap(5, 0x120000), 0u);
    EXPECT_EQ(sys(10, 0x120000), 0xFFFFFFFFu) << "the heap's own block is freed";
    EXPECT_EQ(heap(15, p), 0x40u) << "freeing a heap keeps its allocations";
    // The heap argument is 0 and the original heap is gone, yet the free succeeds: the block is
    // found by its address alone. The second attempt finds nothing.
    EXPECT_EQ(heap(7, 0, p), 0u);
    EXPECT_EQ(heap(7, 0, p), 0xFFFFFFFFu);
    EXPECT_EQ(heap(8), mem.largestFreeBlock());
    EXPECT_EQ(heap(11), 0u);
    for (uint16_t fn : {3, 9, 10, 12, 13, 14, 16}) EXPECT_FALSE(heaplib.handle(fn, cpu)) << fn;
}

}  // namespace

// SIF transfers between EE memory and IOP RAM: SifSetDma's all-or-nothing check, the
// chunked copies with their region rules, sceSifGetOtherData and the range check.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include <sys/resource.h>

#include "iop/sif/sif_shared.h"
#include "iop/sif/sif_transfer.h"
#include "kernel/sif_syscalls.h"
#include "runtime/ps2_runtime.h"

namespace {

// The runtime owns both memories, so the rdram pointer is valid only as long as rt. Each test
// starts with new IOP RAM, which the checks for untouched zero words depend on.
class SifTransferTest : public ::testing::Test {
protected:
    void SetUp() override {
        rt = std::make_unique<PS2Runtime>();
        ASSERT_TRUE(rt->memory().initialize());
        rdram = rt->memory().getRDRAM();
    }
    void args(std::initializer_list<uint32_t> regs) {
        int i = 0;
        for (uint32_t v : regs) ctx.gpr[r5900::kRegA0 + i++] = GuestQuad{static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(v))), 0};
    }
    // A descriptor is four words, 16 bytes, so the second entry of a list at 0x200000 belongs at
    // 0x200010.
    void descriptor(uint32_t at, uint32_t src, uint32_t dst, uint32_t size) {
        const uint32_t words[4] = {src, dst, size, 0};
        std::memcpy(rdram + at, words, sizeof words);
    }
    int64_t v0() const { return static_cast<int64_t>(ctx.gpr[r5900::kRegV0].lo); }
    uint32_t iopWord(uint32_t a) {
        uint32_t v = 0;
        // A failed read is reported here but does not end the test; the caller then gets the
        // initial 0.
        EXPECT_TRUE(rt->readIopMemory(a, &v, 4));
        return v;
    }

    std::unique_ptr<PS2Runtime> rt;
    uint8_t* rdram = nullptr;
    R5900Context ctx;
};

// The good descriptor comes first in each list, so a transfer that checked and copied entry by
// entry would already have moved 0x5C bytes to 0x1000 before meeting the bad one. The bad ranges
// are just over their limits: 32 MiB plus one byte, 0x1FFFF0 + 0x20 = 0x200010 beyond 2 MiB, and a
// source that wraps past zero.
TEST_F(SifTransferTest, OneBadDescriptorRefusesTheWholeList) {
    std::memset(rdram + 0x100000, 0x5C, 64);
    struct Case {
        const char* what;
        uint32_t src, dst, size;
    } cases[] = {{"larger than 32 MiB", 0x100000, 0x2000, 0x2000001},
                 {"past the end of IOP RAM", 0x100000, 0x1FFFF0, 0x20},
                 {"runs past 0xFFFFFFFF", 0xFFFFFFF0u, 0x2000, 0x20}};
    for (const Case& c : cases) {
        descriptor(0x200000, 0x100000, 0x1000, 16);
        descriptor(0x200010, c.src, c.dst, c.size);
        args({0x200000, 2});
        ps2_syscalls::SifSetDma(rdram, ctx, *rt);
        EXPECT_EQ(v0(), 0) << c.what;
        EXPECT_EQ(iopWord(0x1000), 0u) << c.what << ": the good descriptor before it moved nothing either";
    }
    descriptor(0x200000, 0x100000, 0x1000, 0xFFFFFFFCu);  // -4: skipped
    args({0x200000, 1});
    ps2_syscalls::SifSetDma(rdram, ctx, *rt);
    // A size that is negative as a signed word is passed over, not refused, so the result is
    // nonzero although nothing was copied.
    EXPECT_NE(v0(), 0) << "all skipped still completes";
    EXPECT_EQ(iopWord(0x1000), 0u);
    // A 16-byte descriptor at 0x1FFFFF8 would end 8 bytes past RDRAM.
    args({0x1FFFFF8u, 1});  // the descriptor itself does not fit
    ps2_syscalls::SifSetDma(rdram, ctx, *rt);
    EXPECT_EQ(v0(), 0);
}

// 0x81FFFFF8 is the KSEG0 view of 0x1FFFFF8, so eight bytes (0xA0 to 0xA7) are left before the end
// and the other eight come from address 0. The second descriptor shows that 0x70000100 selects
// scratchpad offset 0x100 and not RDRAM.
TEST_F(SifTransferTest, CopiesWrapAtTheEndOfRdramAndReachTheScratchpad) {
    for (int i = 0; i < 8; ++i) rdram[0x1FFFFF8 + i] = static_cast<uint8_t>(0xA0 + i);
    for (int i = 0; i < 8; ++i) rdram[i] = static_cast<uint8_t>(0xB0 + i);
    descriptor(0x200000, 0x81FFFFF8u, 0x4000, 16);
    uint8_t* spr = rt->memory().getScratchpad();
    for (int i = 0; i < 16; ++i) spr[0x100 + i] = static_cast<uint8_t>(0xC0 + i);
    descriptor(0x200010, 0x70000100u, 0x5000, 16);
    args({0x200000, 2});
    ps2_syscalls::SifSetDma(rdram, ctx, *rt);
    ASSERT_NE(v0(), 0);
    uint8_t out[16];
    ASSERT_TRUE(rt->readIopMemory(0x4000, out, 16));
    EXPECT_EQ(out[7], 0xA7);
    EXPECT_EQ(out[8], 0xB0) << "the source wraps to the start of RDRAM";
    ASSERT_TRUE(rt->readIopMemory(0x5000, out, 16));
    EXPECT_EQ(std::memcmp(out, spr + 0x100, 16), 0);
}

// The arguments are the record, the IOP source, the EE destination and the size. The last three
// are written back into the record at +16, +20 and +24. The 0xEE fill tells a record that was left
// alone from one that was written.
TEST_F(SifTransferTest, GetOtherDataCopiesFromIopRamAndFillsTheRecord) {
    const uint32_t words[4] = {1, 2, 3, 4};
    ASSERT_TRUE(rt->writeIopMemory(0x8000, words, 16));
    std::memset(rdram + 0x300000, 0xEE, 32);
    args({0x300000, 0x8000, 0x310000, 16});
    ps2_stubs::sceSifGetOtherData(rdram, ctx, *rt);
    EXPECT_EQ(v0(), 0);
    EXPECT_EQ(std::memcmp(rdram + 0x310000, words, 16), 0);
    uint32_t rec[3];
    std::memcpy(rec, rdram + 0x300010, 12);
    EXPECT_EQ(rec[0], 0x8000u);
    EXPECT_EQ(rec[1], 0x310000u);
    EXPECT_EQ(rec[2], 16u);

    std::memset(rdram + 0x300000, 0xEE, 32);
    args({0x300000, 0x8000, 0x310000, 0});
    ps2_stubs::sceSifGetOtherData(rdram, ctx, *rt);
    EXPECT_EQ(v0(), 0);
    EXPECT_EQ(rdram[0x300010], 0xEE) << "size 0 leaves the record alone";

    // Capturing starts right before the oversized call, so the comparison covers exactly what that
    // call prints.
    testing::internal::CaptureStderr();
    args({0x300000, 0x8000, 0x310000, 0x2000001});
    ps2_stubs::sceSifGetOtherData(rdram, ctx, *rt);
    EXPECT_EQ(v0(), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "sceSifGetOtherData rejected oversized transfer size=0x2000001\n");

    args({0x300000, 0x1FFFF0, 0x310000, 0x20});
    ps2_stubs::sceSifGetOtherData(rdram, ctx, *rt);
    EXPECT_EQ(v0(), -1) << "past the end of IOP RAM";
}

// A size the IOP range refuses takes no host buffer first: zeroing a 32 MiB buffer would
// touch its 8192 pages, a fault each on this thread.
TEST_F(SifTransferTest, GetOtherDataRefusesARangePastIopRamBeforeTakingABuffer) {
    // A size of exactly 32 MiB passes the limit that 0x2000001 exceeds, so it is the IOP range
    // that has to refuse this call.
    args({0x300000, 0x100000, 0x310000, 0x2000000});
    rusage before{}, after{};
    // RUSAGE_THREAD counts this thread's faults only, so other threads of the runtime do not
    // disturb the difference. The bound of 1024 leaves room for incidental faults and is still far
    // below 8192.
    ASSERT_EQ(getrusage(RUSAGE_THREAD, &before), 0);
    ps2_stubs::sceSifGetOtherData(rdram, ctx, *rt);
    ASSERT_EQ(getrusage(RUSAGE_THREAD, &after), 0);
    EXPECT_EQ(v0(), -1);
    EXPECT_LT(after.ru_minflt - before.ru_minflt, 1024);
}

// A size of 0 is mapped at any address, and one byte at 0xFFFFFFFF still fits, while two bytes
// would run past the 32-bit address space. The last range ends at 0x70000000, right where the
// scratchpad begins, and is accepted although it is far larger than RDRAM.
TEST(GuestRangeMapped, FollowsTheStubAddressRule) {
    PS2Runtime rt;
    ASSERT_TRUE(rt.memory().initialize());
    const uint8_t* rdram = rt.memory().getRDRAM();
    using ps2_stubs::guestRangeMapped;
    EXPECT_FALSE(guestRangeMapped(nullptr, 0, 4));
    EXPECT_TRUE(guestRangeMapped(rdram, 0xFFFFFFFFu, 0));
    EXPECT_TRUE(guestRangeMapped(rdram, 0xFFFFFFFFu, 1));
    EXPECT_FALSE(guestRangeMapped(rdram, 0xFFFFFFFFu, 2));
    EXPECT_TRUE(guestRangeMapped(rdram, 0x1FFFFF0u, 0x20)) << "RDRAM wraps";
    EXPECT_TRUE(guestRangeMapped(rdram, 0x70003FF0u, 0x20)) << "scratchpad, then the folding segment";
    EXPECT_TRUE(guestRangeMapped(rdram, 0x40000000u, 0x30000000u));
}

}  // namespace

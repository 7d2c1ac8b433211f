// The SIF's EE kernel calls: registers, DMA status and transfers into IOP memory, and
// the OSD word normaliser.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "kernel/sif_syscalls.h"
#include "runtime/ps2_runtime.h"

using namespace ps2_syscalls;

namespace {

// The handlers are called directly on a bare context, with no scheduler or guest code. The SIF
// registers live outside the runtime object, so a new runtime does not clear them; they are reset
// before and after each test.
class SifSyscallsTest : public ::testing::Test {
protected:
    void SetUp() override {
        rt_ = std::make_unique<PS2Runtime>();
        ASSERT_TRUE(rt_->memory().initialize());
        ctx_.reset();
        resetSifRegisters();
    }
    void TearDown() override { resetSifRegisters(); }
    void args(uint32_t a0, uint32_t a1 = 0) {
        ctx_.gpr[r5900::kRegA0].lo = a0;
        ctx_.gpr[r5900::kRegA1].lo = a1;
    }
    int64_t v0() const { return static_cast<int64_t>(ctx_.gpr[r5900::kRegV0].lo); }
    uint8_t* rdram() { return rt_->memory().getRDRAM(); }
    // A transfer descriptor is four words, 16 bytes, so consecutive descriptors in a list sit 0x10
    // apart.
    void descriptor(uint32_t at, uint32_t src, uint32_t dst, uint32_t size) {
        const uint32_t words[4] = {src, dst, size, 0};
        std::memcpy(rdram() + at, words, sizeof words);
    }

    std::unique_ptr<PS2Runtime> rt_;
    R5900Context ctx_;
};

TEST_F(SifSyscallsTest, RegistersAnswerTheirPreviousValue) {
    args(3);
    SifGetReg(rdram(), ctx_, *rt_);
    EXPECT_EQ(v0(), 0) << "never written";
    args(3, 0x80000001u);
    SifSetReg(rdram(), ctx_, *rt_);
    EXPECT_EQ(v0(), 0);
    args(3, 7);
    SifSetReg(rdram(), ctx_, *rt_);
    // Setting a register answers the value it replaces, so the word written by the first call
    // shows up only here, as 0xFFFFFFFF80000001.
    EXPECT_EQ(v0(), static_cast<int32_t>(0x80000001u)) << "sign-extended";
    EXPECT_EQ(ctx_.gpr[r5900::kRegV0].hi, 0u);
    args(3);
    SifGetReg(rdram(), ctx_, *rt_);
    EXPECT_EQ(v0(), 7);
    args(4);
    SifGetReg(rdram(), ctx_, *rt_);
    EXPECT_EQ(v0(), 0x20000) << "seeded by every reset";
}

TEST_F(SifSyscallsTest, DmaStatReportsCompletion) {
    SifDmaStat(rdram(), ctx_, *rt_);
    EXPECT_EQ(ctx_.gpr[r5900::kRegV0].lo, ~uint64_t{0});
    EXPECT_EQ(ctx_.gpr[r5900::kRegV0].hi, 0u);
}

TEST_F(SifSyscallsTest, SetDmaCopiesEveryTransferIntoIopMemory) {
    for (int i = 0; i < 32; ++i) rdram()[0x100000 + i] = static_cast<uint8_t>(0x40 + i);
    descriptor(0x200000, 0x100000, 0x1000, 16);
    // The source is a kernel-segment address that folds to 0x100010, the second half of the
    // pattern written above.
    descriptor(0x200010, 0x80100010, 0x2000, 16);
    // 0x1FFFFF8 + 16 is 0x2000008, 8 bytes beyond the end of RDRAM. The bad entry is skipped
    // whole, and the call still answers a nonzero id.
    descriptor(0x200020, 0x1FFFFF8, 0x3000, 16);  // source past RDRAM: moves nothing
    args(0x200000, 3);
    SifSetDma(rdram(), ctx_, *rt_);
    const int64_t first = v0();
    EXPECT_NE(first, 0);
    uint8_t out[16];
    ASSERT_TRUE(rt_->readIopMemory(0x1000, out, 16));
    EXPECT_EQ(std::memcmp(out, rdram() + 0x100000, 16), 0);
    ASSERT_TRUE(rt_->readIopMemory(0x2000, out, 16));
    EXPECT_EQ(std::memcmp(out, rdram() + 0x100010, 16), 0);
    ASSERT_TRUE(rt_->readIopMemory(0x3000, out, 16));
    // The buffer still held 0x50 from the previous read, so a zero here really comes from IOP
    // memory.
    EXPECT_EQ(out[0], 0);
    args(0x200000, 1);
    SifSetDma(rdram(), ctx_, *rt_);
    // An id belongs to a call, not to a transfer: the three-descriptor call used up just one.
    EXPECT_EQ(v0(), first + 1) << "ids count up";

    // A refused request answers 0, which stays distinct from the nonzero id of an accepted one. A
    // null descriptor list below is refused the same way.
    for (uint32_t count : {0u, 33u}) {
        args(0x200000, count);
        SifSetDma(rdram(), ctx_, *rt_);
        EXPECT_EQ(v0(), 0) << count;
    }
    args(0, 1);
    SifSetDma(rdram(), ctx_, *rt_);
    EXPECT_EQ(v0(), 0);
}

TEST(NormalizeOsdConfigParam, ClearsTheInvalidFieldAndCapsTheVersion) {
    // Two fields change. Bits 1-2 are cleared when they hold 3, so 6 becomes 0 while 2 stays. Bits
    // 13-15 become 1 when they hold more than 2: 0xA000 holds 5 and turns into 0x2000, while
    // 0x4000 holds 2 and stays. All ones meets both rules, giving 0xFFFF3FF9.
    struct Case {
        uint32_t in, out;
    } cases[] = {{0x00000006, 0x00000000}, {0x00000002, 0x00000002}, {0x0000A000, 0x00002000},
                 {0x00004000, 0x00004000}, {0xFFFF1FF9, 0xFFFF1FF9}, {0xFFFFFFFF, 0xFFFF3FF9}};
    for (const Case& c : cases) EXPECT_EQ(normalizeOsdConfigParam(c.in), c.out) << std::hex << c.in;
}

}  // namespace

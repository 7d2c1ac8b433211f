// VU0 macro mode from the EE: the register copy into VU0 and the VCALLMS hand-over.
#include "runtime/vu0_macro.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>

#include "tests/runtime/guest_interface_fixture.h"
#include "tools/vu_encoder.h"
#include "vu/vector_unit.h"

namespace {
using namespace gci_test;

TEST(Vu0Sync, CopiesTheContextIntoVu0) {
    R5900Context ctx;
    ctx.reset();
    // Gives every lane its own value, so a swapped register or lane is noticed: vf[31][2] is 31 *
    // 4 + 2 = 126. It also puts 0, 1, 2, 3 into vf0, which must still arrive as the constant 0, 0,
    // 0, 1.
    for (int n = 0; n < 32; ++n)
        for (int l = 0; l < 4; ++l) ctx.vf[n][l] = static_cast<float>(n * 4 + l);
    ctx.vi[0] = 9;
    // Bit 15 is set, so VU0 must receive it sign-extended as -1; 0x7FFF in the next register has
    // it clear and stays as it is.
    ctx.vi[1] = 0xFFFF;
    ctx.vi[2] = 0x7FFF;
    ctx.acc[2] = 2.5f;
    ctx.q = 3.0f;
    ctx.p = 4.0f;
    ctx.i = 5.0f;
    // Only the low 23 bits, 0x123456, survive; combined with the exponent of 1.0 (0x3F800000) they
    // give 0x3F923456.
    ctx.r[0] = std::bit_cast<float>(0xC0123456u);
    ctx.vuPc = 0x128;
    ctx.macFlag = 0x12;
    ctx.clipFlag = 0xABCDEF;
    ctx.statusFlag = 0x12345678;
    ctx.vuTop = 0x3F0;
    // Bit 3 is VU0's T-bit enable and bit 2 its D-bit enable, so T is expected on and D off.
    ctx.fbrst = 0x8;

    VectorUnit vu0(0);
    // Both stop flags are raised beforehand, so the zeros expected below can only come from the
    // sync.
    vu0.regs().stoppedByD = 1;
    vu0.regs().stoppedByT = 1;
    syncVu0FromContext(ctx, vu0);
    const VuRegisters& v = vu0.regs();
    EXPECT_EQ(v.vf[0][0], 0u);
    EXPECT_EQ(v.vf[0][3], kVuOne);
    EXPECT_EQ(vuFloatOf(v.vf[31][2]), 126.0f);
    EXPECT_EQ(v.vi[0], 0u);
    EXPECT_EQ(static_cast<int32_t>(v.vi[1]), -1);
    EXPECT_EQ(v.vi[2], 0x7FFFu);
    EXPECT_EQ(vuFloatOf(v.acc[2]), 2.5f);
    EXPECT_EQ(vuFloatOf(v.q), 3.0f);
    EXPECT_EQ(vuFloatOf(v.p), 4.0f);
    EXPECT_EQ(vuFloatOf(v.i), 5.0f);
    EXPECT_EQ(v.r, 0x3F923456u);  // mantissa kept, value in [1, 2)
    EXPECT_EQ(v.tpc, 0x128u);
    EXPECT_EQ(v.macFlag, 0x12u);
    EXPECT_EQ(v.clipFlag, 0xABCDEFu);
    EXPECT_EQ(v.statusFlag, 0x5678u);
    EXPECT_EQ(v.itop, 0x3F0u);  // the context's word is VU0's ITOP
    EXPECT_EQ(v.dBitEnable, 0);
    EXPECT_EQ(v.tBitEnable, 1);
    EXPECT_EQ(v.stoppedByD, 0);
    EXPECT_EQ(v.stoppedByT, 0);
}

class Vu0Call : public GuestInterfaceTest {};

TEST_F(Vu0Call, AnAddressOutsideMicroMemoryResetsTheFlagsAndRunsNothing) {
    // 0x1000 is the first address past VU0's 4 KB of micro memory. The two high values would fall
    // back into range if the address were masked instead of rejected.
    for (uint32_t address : {0x1000u, 0xFFFFFFF8u, 0xFFFFFFFFu}) {
        ctx_.q = 7.0f;
        ctx_.r[1] = 3.0f;
        ctx_.statusFlag = ctx_.macFlag = ctx_.clipFlag = ctx_.clipFlagCopy = 5;
        ctx_.vpuStat = 0xFF06;
        ctx_.vpuStatAux = 9;
        const uint64_t starts = rt_->vu0().startCount();
        PS2Runtime::vu0CallMicroProgramFromGuest(*rt_, rdram_, &ctx_, address);
        EXPECT_EQ(rt_->vu0().startCount(), starts) << std::hex << address;
        EXPECT_EQ(ctx_.q, 1.0f);
        for (float lane : ctx_.r) EXPECT_EQ(lane, 1.0f);
        // ORing the flags lets one comparison demand that all of them are zero.
        EXPECT_EQ(ctx_.statusFlag | ctx_.macFlag | ctx_.clipFlag | ctx_.clipFlagCopy, 0u);
        EXPECT_EQ(ctx_.vpuStat | ctx_.vpuStatAux, 0u);
    }
    PS2Runtime::vu0CallMicroProgram(*rt_, rdram_, nullptr, 0x1000);  // no context: nothing to reset
}

TEST_F(Vu0Call, AnInRangeCallRunsVu0AndCopiesItsStateBack) {
    ctx_.vuTop = 0x40;
    ctx_.vi[3] = 0xFFFE;
    ctx_.vf[0][0] = 9.0f;
    ctx_.clipFlag = 0x111;
    ctx_.clipFlagCopy = 0;
    ctx_.vpuStat = 0xAB06;
    ctx_.vpuStatAux = 3;
    ctx_.statusFlag = 0x12340000;
    // 1.25, already in [1, 2), so normalizing R leaves its bits alone. Only lane 0 is set here,
    // but all four lanes must hold the value afterwards.
    ctx_.r[0] = std::bit_cast<float>(0x3FA00000u);
    const uint64_t starts = rt_->vu0().startCount();
    PS2Runtime::vu0CallMicroProgramFromGuest(*rt_, rdram_, &ctx_, 0xFFF);  // rounds down to 0xFF8
    EXPECT_EQ(rt_->vu0().startCount(), starts + 1);
    EXPECT_EQ(rt_->vu0().regs().itop, 0x40u);
    EXPECT_EQ(rt_->vu0().regs().top, 0u);
    EXPECT_EQ(ctx_.vuTop, 0x40u);
    EXPECT_EQ(ctx_.vuPc, rt_->vu0().regs().tpc);
    EXPECT_EQ(ctx_.tpc, rt_->vu0().regs().tpc);
    // Comes back as the 16-bit value, not as the sign-extended 0xFFFFFFFE.
    EXPECT_EQ(ctx_.vi[3], 0xFFFEu);
    EXPECT_EQ(ctx_.vf[0][0], 0.0f);
    EXPECT_EQ(ctx_.vf[0][3], 1.0f);
    // The copy started at 0, so 0x111 shows that it follows the clip flag.
    EXPECT_EQ(ctx_.clipFlagCopy, 0x111u);
    EXPECT_EQ(ctx_.vpuStat, 0xAB00u);  // bits 8-15 kept, no stop bits
    EXPECT_EQ(ctx_.vpuStatAux, 0u);
    EXPECT_EQ(ctx_.statusFlag >> 16, 0x1234u);  // only the low half is VU0's
    for (float lane : ctx_.r) EXPECT_EQ(std::bit_cast<uint32_t>(lane), 0x3FA00000u);
}

// XTOP and XITOP inside the called program read what the call handed over: TOP 0 (VU0
// has no double buffer) and the context's ITOP word.
TEST_F(Vu0Call, TheProgramReadsTopZeroAndTheContextsItop) {
    using namespace vuenc;
    uint8_t* micro = rt_->memory().getVU0Code();
    // Each pair is stored lower word first. The E bit ends the program only after one more pair
    // has run, hence the closing pair of NOPs.
    const uint32_t words[] = {lowerExt(0x68, 0, 1, 0), kUNop,                // XTOP vi1
                              lowerExt(0x69, 0, 2, 0), kUNop | (1u << 30),  // XITOP vi2, E bit
                              kLNop, kUNop};
    std::memcpy(micro + 0x100, words, sizeof(words));
    ctx_.vuTop = 0x155;
    // Differs from both expected results, so a program that never ran cannot pass.
    ctx_.vi[1] = ctx_.vi[2] = 0x77;
    PS2Runtime::vu0CallMicroProgram(*rt_, rdram_, &ctx_, 0x100);
    EXPECT_EQ(ctx_.vi[1], 0u);
    EXPECT_EQ(ctx_.vi[2], 0x155u);
    EXPECT_EQ(ctx_.vuTop, 0x155u);
}

TEST(Vu0CallWithoutMemory, ResetsTheFlags) {
    lqtest::EnvGuard env;
    // Memory is left uninitialized here. Address 0 would be in range, so it is the absent memory
    // that leads to the flag reset, and the start count of 0 confirms that nothing ran.
    auto rt = std::make_unique<PS2Runtime>();
    R5900Context ctx;
    ctx.reset();
    ctx.macFlag = 4;
    PS2Runtime::vu0CallMicroProgram(*rt, nullptr, &ctx, 0);
    EXPECT_EQ(ctx.macFlag, 0u);
    EXPECT_EQ(rt->vu0().startCount(), 0u);
}

}  // namespace

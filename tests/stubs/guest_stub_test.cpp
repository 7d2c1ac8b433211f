// The stub convention: argument slots, result kinds, the binding wrapper and the
// unimplemented-stub reporter.
#include <gtest/gtest.h>

#include <bit>
#include <stdexcept>

#include "runtime/guest_calls.h"
#include "runtime/guest_stub.h"
#include "stubs/sce/reporter_stubs.h"
#include "stubs/stub_memory.h"
#include "stubs/unimplemented_stub.h"
#include "tests/stubs/stub_fixture.h"
#include "tests/support/bound_guest_slot.h"

namespace {

using namespace ps2_stubs;
using stub_test::StubTest;

// Checks the calling convention between guest code and host stubs from both ends. Arguments are
// planted in registers and guest stack memory and read back through the arg helpers, and the
// setResult helpers are checked in the result registers. A small stub then runs through
// stubWrapper and callGuestFunction, which joins the two. The last tests cover the reporter for
// unimplemented stubs, whose counts per name outlast a single call.
TEST_F(StubTest, IntegerSlotsComeFromRegistersThenFromSpPlus16) {
    for (int r = 0; r < 8; ++r) ctx_.gpr[r5900::kRegA0 + r] = GuestQuad{0xDEAD000000000000ull | (0x100u + r), 7};
    ctx_.gpr[r5900::kRegSp].lo = 0xFFFFFFFF80200000ull;  // KSEG0, sign-extended
    const uint32_t stack[3] = {0xAAAA0001, 0xAAAA0002, 0xAAAA0003};
    std::memcpy(rdram_ + 0x200000, stack, sizeof stack);  // the home area: never an argument
    // Slot 8 is the first one on the stack, at sp + 16, and slots are 4 bytes apart, so slot 10
    // lies at sp + 24.
    std::memcpy(rdram_ + 0x200010, stack, sizeof stack);
    // Makes the first home word differ from the first stack argument, so a read from sp itself
    // would give 0xAAAA00EE and fail.
    rdram_[0x200000] = 0xEE;
    for (int slot = 0; slot < 8; ++slot) EXPECT_EQ(argSlotU32(rdram_, ctx_, slot), 0x100u + slot);
    EXPECT_EQ(argSlotU32(rdram_, ctx_, 8), 0xAAAA0001u);
    EXPECT_EQ(argSlotU32(rdram_, ctx_, 10), 0xAAAA0003u);
    // The 64-bit reader keeps the upper half that argSlotU32 drops.
    EXPECT_EQ(argS64(ctx_, 1), static_cast<int64_t>(0xDEAD000000000101ull));
    // A stack the rule cannot reach gives 0.
    ctx_.gpr[r5900::kRegSp].lo = 0x70001000;
    // The stack pointer is now in the scratchpad's address range, which nothing backs once it is
    // withdrawn.
    unpublishScratchpad();
    EXPECT_EQ(argSlotU32(rdram_, ctx_, 8), 0u);
    EXPECT_EQ(argQuad(ctx_, 2).hi, 7u);
}

TEST_F(StubTest, FloatArgumentsFromF12ThenFromSp) {
    for (int i = 0; i < 8; ++i) ctx_.fpr[12 + i] = 1.5f + static_cast<float>(i);
    ctx_.gpr[r5900::kRegSp].lo = 0x300000;
    const float ninth = -2.25f;
    // The ninth float sits at sp itself, not at sp + 16 as for integers.
    std::memcpy(rdram_ + 0x300000, &ninth, 4);
    EXPECT_EQ(argFloat(rdram_, ctx_, 0), 1.5f);
    EXPECT_EQ(argFloat(rdram_, ctx_, 7), 8.5f);
    EXPECT_EQ(argFloat(rdram_, ctx_, 8), -2.25f);
    // A double travels as its raw 64 bits in an integer register.
    ctx_.gpr[r5900::kRegA0].lo = std::bit_cast<uint64_t>(3.75);
    EXPECT_EQ(argDouble(ctx_, 0), 3.75);
}

TEST_F(StubTest, ResultKinds) {
    // A nonzero upper half shows which result kinds clear it: the 32-bit one does, the double
    // leaves it.
    ctx_.gpr[r5900::kRegV0] = GuestQuad{1, 0x1234};
    setResultU32(ctx_, 0x80000000u);
    // 32-bit results are sign-extended, unsigned ones too, as the R5900 holds its words.
    EXPECT_EQ(ctx_.gpr[r5900::kRegV0].lo, 0xFFFFFFFF80000000ull);
    EXPECT_EQ(ctx_.gpr[r5900::kRegV0].hi, 0u);
    ctx_.gpr[r5900::kRegV0].hi = 0x1234;
    setResultDouble(ctx_, -1.0);
    EXPECT_EQ(ctx_.gpr[r5900::kRegV0].lo, std::bit_cast<uint64_t>(-1.0));
    EXPECT_EQ(ctx_.gpr[r5900::kRegV0].hi, 0x1234u);
    setResultFloat(ctx_, 0.5f);
    EXPECT_EQ(ctx_.fpr[0], 0.5f);
}

// A stub that records where it was entered and answers a0 + a1.
uint32_t gSeenPc = 0;
void addStub(uint8_t*, R5900Context& ctx, PS2Runtime&) {
    gSeenPc = ctx.pc;
    setResultU32(ctx, argU32(ctx, 0) + argU32(ctx, 1));
}

TEST_F(StubTest, TheWrapperReturnsToTheCallerThroughRa) {
    PS2Runtime rt;
    constexpr uint32_t kStubPc = 0x100100, kCallPc = 0x100200;
    // Binds the wrapped stub to the guest address that the call below targets.
    lqtest::BoundGuestSlot slot(kStubPc, &stubWrapper<&addStub>);
    ctx_.gpr[r5900::kRegA0].lo = 40;
    ctx_.gpr[r5900::kRegA1].lo = 2;
    // A JAL returns past its delay slot, hence call address plus 8.
    ctx_.gpr[r5900::kRegRa].lo = kCallPc + 8;
    rt.sliceBudget = 1000;
    EXPECT_TRUE(callGuestFunction(rt, rdram_, ctx_, kStubPc, kCallPc, kCallPc + 8, 1, "JAL"));
    // The wrapper moves pc to ra before the body runs, so the stub sees the return address and not
    // its own 0x100100.
    EXPECT_EQ(gSeenPc, kCallPc + 8);
    EXPECT_EQ(ctx_.pc, kCallPc + 8);
    EXPECT_EQ(ctx_.gpr[r5900::kRegV0].lo, 42u);
}

TEST_F(StubTest, ReporterThrowsEightTimesThenAnswersMinusOne) {
    // The count starts at zero here only while no other test reports this name.
    const char* name = "reporterTestStubA";
    ctx_.pc = 0x123458;
    ctx_.gpr[r5900::kRegRa].lo = 0xFFFFFFFF80123458ull;
    ctx_.gpr[r5900::kRegA0].lo = 0xABC;
    ctx_.gpr[r5900::kRegV0] = GuestQuad{0x77, 0x99};
    for (int call = 1; call <= 8; ++call) {
        testing::internal::CaptureStderr();
        try {
            reportUnimplementedStub(name, rdram_, ctx_, *runtime_);
            ADD_FAILURE() << "call " << call << " did not throw";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Unimplemented PS2 stub called: reporterTestStubA");
        }
        // gtest allows one stderr capture at a time, so it has to end in every round, thrown or
        // not.
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err,
                  "Warning: Unimplemented PS2 stub called. name=reporterTestStubA PC=0x123458, RA=0x80123458, "
                  "Stub# guess (from $v0)=0x77\n  Args: $a0=0xabc, $a1=0x0, $a2=0x0, $a3=0x0\n");
        // A throwing call leaves v0 as it was.
        EXPECT_EQ(ctx_.gpr[r5900::kRegV0].lo, 0x77u);
    }
    testing::internal::CaptureStderr();
    // The ninth call returns normally: it prints the notice once and sets v0 to -1 with the upper
    // half cleared.
    reportUnimplementedStub(name, rdram_, ctx_, *runtime_);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Warning: Further calls to PS2 stub 'reporterTestStubA' are suppressed after 8 warnings\n");
    EXPECT_EQ(ctx_.gpr[r5900::kRegV0].lo, ~0ull);
    EXPECT_EQ(ctx_.gpr[r5900::kRegV0].hi, 0u);
    testing::internal::CaptureStderr();
    // Overwritten so that the -1 checked below must come from this silent tenth call.
    ctx_.gpr[r5900::kRegV0].lo = 5;
    reportUnimplementedStub(name, rdram_, ctx_, *runtime_);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(ctx_.gpr[r5900::kRegV0].lo, ~0ull);
    // Another name has its own count.
    testing::internal::CaptureStderr();
    EXPECT_THROW(reportUnimplementedStub("reporterTestStubB", rdram_, ctx_, *runtime_), std::runtime_error);
    testing::internal::GetCapturedStderr();
}

TEST_F(StubTest, ReporterNamesANullNameUnknownAndReporterStubsTheirOwnName) {
    // One capture spans both calls, so the two names are searched for in the same text.
    testing::internal::CaptureStderr();
    try {
        reportUnimplementedStub(nullptr, rdram_, ctx_, *runtime_);
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Unimplemented PS2 stub called: unknown");
    }
    try {
        sceTtyInit(rdram_, ctx_, *runtime_);
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Unimplemented PS2 stub called: sceTtyInit");
    }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("name=unknown PC=0x"), std::string::npos);
    EXPECT_NE(err.find("name=sceTtyInit PC=0x"), std::string::npos);
}

}  // namespace

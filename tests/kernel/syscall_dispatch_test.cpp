// Syscall dispatch: the table (negative numbers included), overrides as nested frames,
// the unimplemented-call report with its hit counts, and the scheduler's start on an
// early kernel call.
#include <set>

#include "iop/sif_syscalls.h"
#include "stubs/return_zero_stub.h"
#include "tests/kernel/guest_script.h"

using namespace kcalltest;
using schedtest::journal;

namespace {
constexpr uint32_t kOverride = 0x240000;
constexpr uint32_t kUnbound = 0x240800;
constexpr uint32_t kParams = 0x100000;

// SetSyscall's guest handler for CreateSema: calls the kernel's own CreateSema with the
// caller's a0 and answers its id + 1000.
void createSemaOverride(uint8_t* rdram, R5900Context& ctx, PS2Runtime& rt) {
    if (ctx.pc == kOverride + 4) {
        ctx.gpr[r5900::kRegV0].lo += 1000;
        ctx.pc = guestGpr32(ctx, r5900::kRegRa);
        return;
    }
    journal().add("override a0=" + std::to_string(guestGpr32(ctx, r5900::kRegA0)));
    syscallAt(rt, rdram, ctx, kOverride + 4, 64);
    ctx.gpr[r5900::kRegV0].lo += 1000;
    ctx.pc = guestGpr32(ctx, r5900::kRegRa);
}
}  // namespace

class SyscallDispatchTest : public ScriptFixture {};

TEST(SyscallTable, HoldsExactlyTheListedNumbers) {
    const int32_t listed[] = {1,   97,  98,  120, -120, 133, 2,   4,   35,  16,  17,  18,  19,  20,  -26, 21,
                              -27, 22,  -28, 23,  -29,  24,  252, -30, -253, 25, 254, -31, -255, 32, 33,  34,
                              36,  37,  -38, 41,  -42,  43,  -44, 45,  -46, 47,  -47, 48,  -49, 50,  51,  -52,
                              53,  -54, 55,  -56, 57,   -58, 60,  61,  62,  64,  65,  -73, 66,  -67, 68,  69,
                              -70, 71,  -72, 74,  75,   80,  81,  82,  -83, 84,  -85, 86,  87,  -88, 89,  -90,
                              90,  91,  92,  -92, 93,   -93, 94,  -94, 95,  -95, 100, -104, 110, 111, 112, -112,
                              113, -113, 115, 116, 118, -118, 119, -119, 121, -121, 122, -122, 124, -124, 127, 130,
                              131};
    std::set<int32_t> held(std::begin(listed), std::end(listed));
    for (int32_t n = -300; n <= 300; ++n)
        EXPECT_EQ(ps2_syscalls::syscallHandler(n) != nullptr, held.count(n) == 1) << "call " << n;
    EXPECT_NE(ps2_syscalls::syscallHandler(90), ps2_syscalls::syscallHandler(-90));
    EXPECT_EQ(ps2_syscalls::syscallHandler(90), &ps2_syscalls::CopyMemoryBlock);
    EXPECT_EQ(ps2_syscalls::syscallHandler(-90), &ps2_syscalls::iReferEventFlagStatus);
    EXPECT_EQ(ps2_syscalls::syscallHandler(-120), &ps2_stubs::returnZeroStub);
    EXPECT_EQ(ps2_syscalls::syscallHandler(119), &ps2_syscalls::SifSetDma);
}

TEST_F(SyscallDispatchTest, Call124LeavesV0AndMinus120ClearsIt) {
    bootCurrent();
    for (int32_t n : {124, -124}) {
        cur().gpr[r5900::kRegV0] = GuestQuad{0x1122334455667788ull, 0x99AABBCCDDEEFF00ull};
        EXPECT_FALSE(call(n));
        EXPECT_EQ(cur().gpr[r5900::kRegV0].lo, 0x1122334455667788ull) << n;
        EXPECT_EQ(cur().gpr[r5900::kRegV0].hi, 0x99AABBCCDDEEFF00ull) << n;
    }
    cur().gpr[r5900::kRegV0] = GuestQuad{5, 6};
    EXPECT_FALSE(call(-120));
    EXPECT_EQ(cur().gpr[r5900::kRegV0].lo, 0u);
    EXPECT_EQ(cur().gpr[r5900::kRegV0].hi, 0u);
}

TEST_F(SyscallDispatchTest, ErrorResultsAreSignExtendedWithAZeroUpperHalf) {
    bootCurrent();
    cur().gpr[r5900::kRegV0] = GuestQuad{0, 0xFFFF};
    EXPECT_EQ(result(69, 4242), -408);
    EXPECT_EQ(cur().gpr[r5900::kRegV0].lo, 0xFFFFFFFFFFFFFE68ull);
    EXPECT_EQ(cur().gpr[r5900::kRegV0].hi, 0u);
}

TEST_F(SyscallDispatchTest, UnknownNumbersAreReportedWithThrottledHitCounts) {
    bootCurrent();
    R5900Context& ctx = cur();
    setArgs(ctx, 0xA0, 0xA1, 0xA2, 0xA3);
    ctx.gpr[r5900::kRegV0].lo = 0x55;
    ctx.gpr[r5900::kRegV1].lo = 0x1234;
    ctx.gpr[r5900::kRegRa].lo = 0x200080;
    testing::internal::CaptureStderr();
    ctx.pc = 0x200010;
    handleGuestSyscall(*rt_, rdram(), ctx, 0x7AB);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err,
              "[Syscall TODO] encoded=0x7ab v1=0x1234 v0=0x55 a0=0xa0 a1=0xa1 a2=0xa2 a3=0xa3 pc=0x200010\n"
              "Warning: Unimplemented PS2 syscall called. PC=0x200010, RA=0x200080, Encoded=0x7ab, v0=0x55, "
              "v1=0x1234, Chosen=0x7ab\n"
              "  Args: $a0=0xa0, $a1=0xa1, $a2=0xa2, $a3=0xa3\n"
              "  -> Unknown syscallId=0x7ab hits=1\n");
    EXPECT_EQ(ctx.gpr[r5900::kRegV0].lo, 0u);
    EXPECT_EQ(ctx.pc, 0x200010u) << "the guest continues after its SYSCALL";

    testing::internal::CaptureStderr();
    for (int i = 2; i <= 4999; ++i) handleGuestSyscall(*rt_, rdram(), ctx, 0x7AB);
    err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("hits="), std::string::npos);
    testing::internal::CaptureStderr();
    handleGuestSyscall(*rt_, rdram(), ctx, 0x7AB);
    err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("  -> Unknown syscallId=0x7ab hits=5000\n"), std::string::npos) << err;

    // A negative number the table does not list is unknown like any other; from v1 the
    // encoded number is 0.
    testing::internal::CaptureStderr();
    ctx.gpr[r5900::kRegV1].lo = static_cast<uint64_t>(-97);
    handleGuestSyscall(*rt_, rdram(), ctx, 0);
    err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("encoded=0x0 v1=0xffffff9f"), std::string::npos) << err;
    EXPECT_NE(err.find("Chosen=0xffffff9f"), std::string::npos) << err;
}

TEST_F(SyscallDispatchTest, OverrideRunsAsANestedFrameAndReachesTheBuiltInForItsOwnNumber) {
    bind(kOverride, createSemaOverride, 2);
    const uint32_t boot = script(0, {
        sys(116, 64, kOverride), sys(91, 64), note("entry"),
        sys(64, kParams), note("overridden"),
        sys(116, 64, 0), sys(64, kParams), note("built-in"),
        sys(116, 64, kUnbound), sys(64, kParams), note("unbound"),
        sys(116, 64, 0), stopRun(),
    });
    startAt(boot);
    runLoop();
    EXPECT_EQ(journal().joined(), "entry=" + std::to_string(kOverride) + " override a0=" + std::to_string(kParams) +
                                      " overridden=1001 built-in=2 unbound=-1");
    EXPECT_EQ(s().semaphores().size(), 2u) << "the unbound override did not run the built-in";
    EXPECT_EQ(get32(rdram(), 0x11F80 + 4 * 64), 0u) << "the mirror word follows the override";
}

TEST_F(SyscallDispatchTest, EarlyKernelCallStartsTheScheduler) {
    R5900Context& boot = rt_->bootContext();
    boot.reset();
    boot.pc = 0x200000;
    boot.gpr[r5900::kRegGp].lo = 0x4000;
    ASSERT_FALSE(s().started());
    syscallAt(*rt_, rdram(), boot, 0x200004, 47);  // GetThreadId
    EXPECT_TRUE(s().started());
    EXPECT_EQ(v0of(boot), 1);
    ASSERT_NE(s().currentThread(), nullptr);
    EXPECT_EQ(s().currentThreadId(), 1);
    EXPECT_EQ(s().currentThread()->status, EeThreadStatus::RUN);
    EXPECT_EQ(s().findThread(1)->gp, 0x4000u);
}

// Syscall dispatch: the table (negative numbers included), overrides as nested frames,
// the unimplemented-call report with its hit counts, and the scheduler's start on an
// early kernel call.
#include <set>

#include "kernel/sif_syscalls.h"
#include "runtime/return_zero_stub.h"
#include "tests/kernel/guest_script.h"

using namespace kcalltest;
using schedtest::journal;

namespace {
// The override is bound at this address and at the word after it, its resume point.
constexpr uint32_t kOverride = 0x240000;
// Nothing is bound here, so an override pointing at this address has no function to run.
constexpr uint32_t kUnbound = 0x240800;
constexpr uint32_t kParams = 0x100000;

// SetSyscall's guest handler for CreateSema: calls the kernel's own CreateSema with the
// caller's a0 and answers its id + 1000.
void createSemaOverride(uint8_t* rdram, R5900Context& ctx, PS2Runtime& rt) {
    // Entry for a resumed call. If the nested kernel call switches threads, this function is
    // entered again with pc at its resume point and the kernel's result already in v0. Only the
    // tail is left to do; falling through would make the call a second time.
    if (ctx.pc == kOverride + 4) {
        ctx.gpr[r5900::kRegV0].lo += 1000;
        ctx.pc = guestGpr32(ctx, r5900::kRegRa);
        return;
    }
    // Logged on first entry only, so the journal shows one line per override call even if the
    // function is resumed.
    journal().add("override a0=" + std::to_string(guestGpr32(ctx, r5900::kRegA0)));
    // The number is the one this function overrides. Dispatch reaches the built-in handler from
    // inside the override, otherwise this line would recurse without end. The a0 register is
    // passed on untouched, so the kernel sees the caller's parameter block.
    syscallAt(rt, rdram, ctx, kOverride + 4, 64);
    ctx.gpr[r5900::kRegV0].lo += 1000;
    // Returning means setting pc to the guest's ra, as generated code does; the C++ return alone
    // would leave pc at the resume point.
    ctx.pc = guestGpr32(ctx, r5900::kRegRa);
}
}  // namespace

class SyscallDispatchTest : public ScriptFixture {};

TEST(SyscallTable, EachNumberHasItsHandler) {
    // Negative numbers are entries of their own and are not derived from the positive ones. 90
    // copies memory while -90 reads an event flag's status, and the partner of 20 is -26, not -20.
    // Where both forms behave alike the two rows share a handler; where they differ the negative
    // row names a separate function with an i prefix.
    const struct {
        int32_t number;
        GuestFunction handler;
    } table[] = {
        {1, &ps2_stubs::returnZeroStub},
        {97, &ps2_stubs::returnZeroStub},
        {98, &ps2_stubs::returnZeroStub},
        {120, &ps2_stubs::returnZeroStub},
        {-120, &ps2_stubs::returnZeroStub},
        {133, &ps2_stubs::returnZeroStub},
        {2, &ps2_syscalls::SetGsCrt},
        {4, &ps2_syscalls::ExitThread},
        {35, &ps2_syscalls::ExitThread},
        {16, &ps2_syscalls::AddIntcHandler},
        {17, &ps2_syscalls::RemoveIntcHandler},
        {18, &ps2_syscalls::AddDmacHandler},
        {19, &ps2_syscalls::RemoveDmacHandler},
        {20, &ps2_syscalls::EnableIntc},
        {-26, &ps2_syscalls::EnableIntc},
        {21, &ps2_syscalls::DisableIntc},
        {-27, &ps2_syscalls::DisableIntc},
        {22, &ps2_syscalls::EnableDmac},
        {-28, &ps2_syscalls::EnableDmac},
        {23, &ps2_syscalls::DisableDmac},
        {-29, &ps2_syscalls::DisableDmac},
        {24, &ps2_syscalls::SetAlarm},
        {252, &ps2_syscalls::SetAlarm},
        {-30, &ps2_syscalls::SetAlarm},
        {-253, &ps2_syscalls::SetAlarm},
        {25, &ps2_syscalls::ReleaseAlarm},
        {254, &ps2_syscalls::ReleaseAlarm},
        {-31, &ps2_syscalls::ReleaseAlarm},
        {-255, &ps2_syscalls::ReleaseAlarm},
        {32, &ps2_syscalls::CreateThread},
        {33, &ps2_syscalls::DeleteThread},
        {34, &ps2_syscalls::StartThread},
        {36, &ps2_syscalls::ExitDeleteThread},
        {37, &ps2_syscalls::TerminateThread},
        {-38, &ps2_syscalls::TerminateThread},
        {41, &ps2_syscalls::ChangeThreadPriority},
        {-42, &ps2_syscalls::iChangeThreadPriority},
        {43, &ps2_syscalls::RotateThreadReadyQueue},
        {-44, &ps2_syscalls::iRotateThreadReadyQueue},
        {45, &ps2_syscalls::ReleaseWaitThread},
        {-46, &ps2_syscalls::iReleaseWaitThread},
        {47, &ps2_syscalls::GetThreadId},
        {-47, &ps2_syscalls::GetThreadId},
        {48, &ps2_syscalls::ReferThreadStatus},
        {-49, &ps2_syscalls::iReferThreadStatus},
        {50, &ps2_syscalls::SleepThread},
        {51, &ps2_syscalls::WakeupThread},
        {-52, &ps2_syscalls::iWakeupThread},
        {53, &ps2_syscalls::CancelWakeupThread},
        {-54, &ps2_syscalls::iCancelWakeupThread},
        {55, &ps2_syscalls::SuspendThread},
        {-56, &ps2_syscalls::SuspendThread},
        {57, &ps2_syscalls::ResumeThread},
        {-58, &ps2_syscalls::ResumeThread},
        {60, &ps2_syscalls::SetupThread},
        {61, &ps2_syscalls::SetupHeap},
        {62, &ps2_syscalls::EndOfHeap},
        {64, &ps2_syscalls::CreateSema},
        {65, &ps2_syscalls::DeleteSema},
        {-73, &ps2_syscalls::iDeleteSema},
        {66, &ps2_syscalls::SignalSema},
        {-67, &ps2_syscalls::iSignalSema},
        {68, &ps2_syscalls::WaitSema},
        {69, &ps2_syscalls::PollSema},
        {-70, &ps2_syscalls::PollSema},
        {71, &ps2_syscalls::ReferSemaStatus},
        {-72, &ps2_syscalls::ReferSemaStatus},
        {74, &ps2_syscalls::SetOsdConfigParam},
        {75, &ps2_syscalls::GetOsdConfigParam},
        {80, &ps2_syscalls::CreateEventFlag},
        {81, &ps2_syscalls::DeleteEventFlag},
        {82, &ps2_syscalls::SetEventFlag},
        {-83, &ps2_syscalls::iSetEventFlag},
        {84, &ps2_syscalls::ClearEventFlag},
        {-85, &ps2_syscalls::ClearEventFlag},
        {86, &ps2_syscalls::WaitEventFlag},
        {87, &ps2_syscalls::PollEventFlag},
        {-88, &ps2_syscalls::PollEventFlag},
        {89, &ps2_syscalls::ReferEventFlagStatus},
        {-90, &ps2_syscalls::iReferEventFlagStatus},
        {90, &ps2_syscalls::CopyMemoryBlock},
        {91, &ps2_syscalls::GetSyscallEntry},
        {92, &ps2_syscalls::EnableIntcHandler},
        {-92, &ps2_syscalls::EnableIntcHandler},
        {93, &ps2_syscalls::DisableIntcHandler},
        {-93, &ps2_syscalls::DisableIntcHandler},
        {94, &ps2_syscalls::EnableDmacHandler},
        {-94, &ps2_syscalls::EnableDmacHandler},
        {95, &ps2_syscalls::DisableDmacHandler},
        {-95, &ps2_syscalls::DisableDmacHandler},
        {100, &ps2_syscalls::FlushCache},
        {-104, &ps2_syscalls::FlushCache},
        {110, &ps2_syscalls::SetOsdConfigParam2},
        {111, &ps2_syscalls::GetOsdConfigParam2},
        {112, &ps2_syscalls::GsGetIMR},
        {-112, &ps2_syscalls::GsGetIMR},
        {113, &ps2_syscalls::GsPutIMR},
        {-113, &ps2_syscalls::GsPutIMR},
        {115, &ps2_syscalls::SetVSyncFlag},
        {116, &ps2_syscalls::SetSyscall},
        {118, &ps2_syscalls::SifDmaStat},
        {-118, &ps2_syscalls::SifDmaStat},
        {119, &ps2_syscalls::SifSetDma},
        {-119, &ps2_syscalls::SifSetDma},
        {121, &ps2_syscalls::SifSetReg},
        {-121, &ps2_syscalls::SifSetReg},
        {122, &ps2_syscalls::SifGetReg},
        {-122, &ps2_syscalls::SifGetReg},
        {127, &ps2_syscalls::GetMemorySize},
        {130, &ps2_syscalls::InitTlb},
        {131, &ps2_syscalls::FindAddress},
    };
    // Collects the numbers that have a handler, so the sweep at the end can require a null for the
    // rest.
    std::set<int32_t> held;
    for (const auto& row : table) {
        EXPECT_EQ(ps2_syscalls::syscallHandler(row.number), row.handler) << "call " << row.number;
        held.insert(row.number);
    }
    // 124 and -124 share a handler that touches no register (a behaviour test below).
    const GuestFunction empty = ps2_syscalls::syscallHandler(124);
    // This handler is looked up instead of named, so it is pinned by identity: non-null, the same
    // for both signs, and different from every handler in the rows above.
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(ps2_syscalls::syscallHandler(-124), empty);
    for (const auto& row : table) EXPECT_NE(row.handler, empty) << "call " << row.number;
    held.insert(124), held.insert(-124);
    // Closes the table in both directions: a number between -300 and 300 that gains a handler
    // without a row here fails the test. It also catches a sign being dropped, since 97 is listed
    // and -97 must stay null.
    for (int32_t n = -300; n <= 300; ++n) {
        if (held.count(n) == 0) {
            EXPECT_EQ(ps2_syscalls::syscallHandler(n), nullptr) << "call " << n;
        }
    }
}

TEST_F(SyscallDispatchTest, Call124LeavesV0AndMinus120ClearsIt) {
    bootCurrent();
    for (int32_t n : {124, -124}) {
        // Both halves of the 128-bit register get distinct patterns, so a handler that wrote only
        // one half, or swapped them, would be noticed.
        cur().gpr[r5900::kRegV0] = GuestQuad{0x1122334455667788ull, 0x99AABBCCDDEEFF00ull};
        EXPECT_FALSE(call(n));
        EXPECT_EQ(cur().gpr[r5900::kRegV0].lo, 0x1122334455667788ull) << n;
        EXPECT_EQ(cur().gpr[r5900::kRegV0].hi, 0x99AABBCCDDEEFF00ull) << n;
    }
    // Nonzero in both halves, so that clearing the low half alone would not pass.
    cur().gpr[r5900::kRegV0] = GuestQuad{5, 6};
    EXPECT_FALSE(call(-120));
    EXPECT_EQ(cur().gpr[r5900::kRegV0].lo, 0u);
    EXPECT_EQ(cur().gpr[r5900::kRegV0].hi, 0u);
}

TEST_F(SyscallDispatchTest, ErrorResultsAreSignExtendedWithAZeroUpperHalf) {
    bootCurrent();
    // Seeds the upper half with a stale value; a handler that stored only the low 64 bits would
    // leave 0xFFFF behind.
    cur().gpr[r5900::kRegV0] = GuestQuad{0, 0xFFFF};
    EXPECT_EQ(result(69, 4242), -408);
    // 408 is 0x198, so -408 extended to 64 bits ends in FE68 with ones above it.
    EXPECT_EQ(cur().gpr[r5900::kRegV0].lo, 0xFFFFFFFFFFFFFE68ull);
    EXPECT_EQ(cur().gpr[r5900::kRegV0].hi, 0u);
}

TEST_F(SyscallDispatchTest, UnknownNumbersAreReportedWithThrottledHitCounts) {
    bootCurrent();
    R5900Context& ctx = cur();
    // Each register gets a different value, so the exact text below also proves that no two
    // registers are swapped in the report.
    setArgs(ctx, 0xA0, 0xA1, 0xA2, 0xA3);
    ctx.gpr[r5900::kRegV0].lo = 0x55;
    ctx.gpr[r5900::kRegV1].lo = 0x1234;
    ctx.gpr[r5900::kRegRa].lo = 0x200080;
    testing::internal::CaptureStderr();
    ctx.pc = 0x200010;
    // The encoded number is nonzero, so it is chosen over the 0x1234 in v1, which is only
    // reported.
    handleGuestSyscall(*rt_, rdram(), ctx, 0x7AB);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err,
              "[Syscall TODO] encoded=0x7ab v1=0x1234 v0=0x55 a0=0xa0 a1=0xa1 a2=0xa2 a3=0xa3 pc=0x200010\n"
              "Warning: Unimplemented PS2 syscall called. PC=0x200010, RA=0x200080, Encoded=0x7ab, v0=0x55, "
              "v1=0x1234, Chosen=0x7ab\n"
              "  Args: $a0=0xa0, $a1=0xa1, $a2=0xa2, $a3=0xa3\n"
              "  -> Unknown syscallId=0x7ab hits=1\n");
    // An unknown call still answers: v0 goes from 0x55 to 0, so the guest does not read its old
    // register as a result.
    EXPECT_EQ(ctx.gpr[r5900::kRegV0].lo, 0u);
    EXPECT_EQ(ctx.pc, 0x200010u) << "the guest continues after its SYSCALL";

    testing::internal::CaptureStderr();
    // One call came before and this loop makes 4998 more, which puts the call after it at exactly
    // 5000. Hits 2 to 4999 must not print a count. Adding or removing a call with this number in
    // this test shifts the milestone.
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
    // With an encoded number of 0 the choice falls to v1. The report prints its low 32 bits, and
    // -97 appears there as 0xffffff9f. Since 97 does have a handler, this also shows that the sign
    // counts in the lookup.
    ctx.gpr[r5900::kRegV1].lo = static_cast<uint64_t>(-97);
    handleGuestSyscall(*rt_, rdram(), ctx, 0);
    err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("encoded=0x0 v1=0xffffff9f"), std::string::npos) << err;
    EXPECT_NE(err.find("Chosen=0xffffff9f"), std::string::npos) << err;
}

TEST_F(SyscallDispatchTest, OverrideRunsAsANestedFrameAndReachesTheBuiltInForItsOwnNumber) {
    // Two words cover the entry and the resume point at kOverride + 4.
    bind(kOverride, createSemaOverride, 2);
    // The script walks through the states of one override slot. With the function installed, the
    // kernel creates id 1 and the caller sees 1001. Setting the entry to 0 restores the built-in,
    // which answers id 2. The unbound address gives -1 and creates nothing. Each create call is
    // followed by its own note because the next call overwrites v0.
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
    // Ids 1 and 2 from the first two create calls are the only semaphores; a fallback to the
    // built-in for the unbound entry would have made a third.
    EXPECT_EQ(s().semaphores().size(), 2u) << "the unbound override did not run the built-in";
    // Call 64 has its mirror word at 0x11F80 + 0x100 = 0x12080. It is zero because the script's
    // last SetSyscall set the entry back to 0.
    EXPECT_EQ(get32(rdram(), 0x11F80 + 4 * 64), 0u) << "the mirror word follows the override";
}

TEST_F(SyscallDispatchTest, EarlyKernelCallStartsTheScheduler) {
    // Uses the runtime's own boot context in place of a script or startAt, since the point is that
    // nobody has started the scheduler yet.
    R5900Context& boot = rt_->bootContext();
    boot.reset();
    boot.pc = 0x200000;
    boot.gpr[r5900::kRegGp].lo = 0x4000;
    ASSERT_FALSE(s().started());
    // The resume address is the word after the SYSCALL at 0x200000. The call must first turn the
    // running boot code into thread 1 and only then be answered, or there would be no current
    // thread to name.
    syscallAt(*rt_, rdram(), boot, 0x200004, 47);  // GetThreadId
    EXPECT_TRUE(s().started());
    // The answer lands in the caller's own context, so the boot code carries on with it after
    // becoming a thread.
    EXPECT_EQ(v0of(boot), 1);
    ASSERT_NE(s().currentThread(), nullptr);
    EXPECT_EQ(s().currentThreadId(), 1);
    EXPECT_EQ(s().currentThread()->status, EeThreadStatus::RUN);
    // Thread 1 takes its gp from the boot context's register.
    EXPECT_EQ(s().findThread(1)->gp, 0x4000u);
}

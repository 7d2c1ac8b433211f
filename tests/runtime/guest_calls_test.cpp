// Guest calls through hand-written guest functions that obey the generated-code
// contract: calls through the cache, resume points, falling off the end, kernel calls,
// exceptions, the time-slice charge and the missing-target report.
#include "runtime/guest_calls.h"

#include <gtest/gtest.h>

#include <string>

#include "kernel/ee_scheduler.h"
#include "runtime/guest_exceptions.h"
#include "tests/runtime/guest_interface_fixture.h"

namespace {
using namespace gci_test;
using r5900::kRegA0;
using r5900::kRegRa;
using r5900::kRegV0;
using r5900::kRegV1;

// Kinds handed to callGuestFunction. Only kJal and kJalr lead to a host call; the other values
// tested, even unnamed ones such as 4 and 99, are handled as jumps.
constexpr int32_t kJ = 0, kJal = 1, kJr = 2, kJalr = 3;

// The resume point is the call site plus 8, because a MIPS jump-and-link returns past its delay
// slot: 0x200010 + 8 = 0x200018.
constexpr uint32_t kCaller = 0x200000, kCallerCallSite = 0x200010, kCallerResume = 0x200018, kCallerEnd = 0x200020;
constexpr uint32_t kDoubler = 0x200100;
constexpr uint32_t kHostRoutine = 0x200200;
constexpr uint32_t kReturnsZero = 0x200300;
constexpr uint32_t kLeavesElsewhere = 0x200400, kElsewhere = 0x200500;
constexpr uint32_t kKernelCaller = 0x200600, kAfterSyscall = 0x200608;
constexpr uint32_t kOverflower = 0x200700;
constexpr uint32_t kLoop = 0x200800, kLoopHead = 0x200804, kLoopEnd = 0x200820;
constexpr uint32_t kStopper = 0x200900;
// SetUp binds no function here, which is what makes it a missing target.
constexpr uint32_t kMissing = 0x240000;

// Counts entries into doubler, hostRoutine, returnsZero and leavesElsewhere; the other guest
// functions do not touch it. A count of 0 after a call to one of these four therefore proves that
// the target was not entered.
int gHostCalls = 0;
// Read by caller at the moment of its call, so a test can redirect that call without another guest
// function. SetUp puts doubler back.
uint32_t gCallTarget = kDoubler;

// Refers to the low 64 bits of the register only; a write through it leaves the rest of the
// register as it was.
uint64_t& gpr(R5900Context& ctx, int r) { return ctx.gpr[r].lo; }

// caller: a0 = 5; jal target; (resume) v0 += 1; falls off its end.
void caller(uint8_t* rdram, R5900Context& ctx, PS2Runtime& rt) {
    switch (ctx.pc) {
    default:
        gpr(ctx, kRegA0) = 5;
        gpr(ctx, kRegRa) = kCallerResume;
        // On false the host frame must return at once and leave pc alone: pc already says where
        // execution goes on, and the dispatch loop enters there. The rest of caller then runs
        // later through the kCallerResume case.
        if (!callGuestFunction(rt, rdram, ctx, gCallTarget, kCallerCallSite, kCallerResume, kJal, "JAL")) return;
        [[fallthrough]];
    // Reached in two ways, by falling through after a callee that returned and by a dispatch with
    // pc at the resume point. Both must find the same guest state, so nothing may be carried over
    // in a host local.
    case kCallerResume:
        gpr(ctx, kRegV0) += 1;
        ctx.pc = kCallerEnd;
        return;
    }
}

// v0 = a0 * 2; jr ra.
void doubler(uint8_t*, R5900Context& ctx, PS2Runtime&) {
    ++gHostCalls;
    gpr(ctx, kRegV0) = gpr(ctx, kRegA0) * 2;
    ctx.pc = static_cast<uint32_t>(gpr(ctx, kRegRa));
}

// A bound host routine: results in v0, pc left alone.
void hostRoutine(uint8_t*, R5900Context& ctx, PS2Runtime&) {
    ++gHostCalls;
    gpr(ctx, kRegV0) = 77;
}

// Asks the run to stop, then returns to ra.
void stopper(uint8_t*, R5900Context& ctx, PS2Runtime& rt) {
    rt.requestStop();
    ctx.pc = static_cast<uint32_t>(gpr(ctx, kRegRa));
}
void returnsZero(uint8_t*, R5900Context& ctx, PS2Runtime&) {
    ++gHostCalls;
    // A pc of 0 differs from the expected return address, so the call answers false and the caller
    // unwinds.
    ctx.pc = 0;
}

void leavesElsewhere(uint8_t*, R5900Context& ctx, PS2Runtime&) {
    ++gHostCalls;
    ctx.pc = kElsewhere;
}

// li v1, 0x3C; syscall; v0 += 100; jr ra.
void kernelCaller(uint8_t* rdram, R5900Context& ctx, PS2Runtime& rt) {
    switch (ctx.pc) {
    default:
        gpr(ctx, kRegV1) = 0x3C;
        // Set before the kernel call, because the handler may leave by an exception. The context
        // then already names the instruction after the syscall, and the thread can resume there
        // without making the call twice.
        ctx.pc = kAfterSyscall;
        // A code field of 0 makes the handler take the call number from v1, here 0x3C.
        handleGuestSyscall(rt, rdram, ctx, 0);
        [[fallthrough]];
    case kAfterSyscall:
        gpr(ctx, kRegV0) += 100;
        ctx.pc = static_cast<uint32_t>(gpr(ctx, kRegRa));
        return;
    }
}

// add v0, a0, a0 with a0 = 0x7FFFFFFF overflows: the exception is recorded, v0 is not
// written, and the code goes on to its next instruction and returns.
void overflower(uint8_t*, R5900Context& ctx, PS2Runtime& rt) {
    // raiseGuestException copies pc into epc, so pc has to name the faulting instruction first.
    ctx.pc = kOverflower + 4;
    // Doubles in 64 bits so that the overflow shows: 0x7FFFFFFF * 2 is 4294967294, which narrows
    // to -2 in 32 bits, and the two differ.
    const int64_t sum = static_cast<int64_t>(static_cast<int32_t>(gpr(ctx, kRegA0))) * 2;
    if (sum != static_cast<int32_t>(sum)) raiseGuestException(rt, ctx, guest_exc::kOverflow);
    else gpr(ctx, kRegV0) = static_cast<uint64_t>(sum);
    // Also replaces the vector that raising the exception stored in pc, so the caller sees an
    // ordinary return.
    ctx.pc = static_cast<uint32_t>(gpr(ctx, kRegRa));
}

// for (t0 = 0; t0 != 10; ++t0) v0 += 3; with the 32-cycle back-edge charge at the head.
void loop(uint8_t*, R5900Context& ctx, PS2Runtime& rt) {
    switch (ctx.pc) {
    default:
        gpr(ctx, 8) = 0;
        [[fallthrough]];
    // A resumed loop enters here and skips the reset of t0; starting at the default case would
    // count from 0 again.
    case kLoopHead:
        while (gpr(ctx, 8) != 10) {
            gpr(ctx, kRegV0) += 3;
            ++gpr(ctx, 8);
            // The iteration's work is complete and pc names the loop head before the charge is
            // made. If the charge ends the slice, the plain return neither loses an iteration nor
            // repeats one.
            ctx.pc = kLoopHead;
            if (chargeLoopBackEdge(rt)) return;
        }
        ctx.pc = kLoopEnd;
        return;
    }
}

// Gives each test the same bound functions, a zero call count and a fresh budget. Tests enter
// guest code in two ways: dispatch goes by pc, as the dispatch loop would, while call goes through
// callGuestFunction with its cache, its charge and its return rules.
class GuestCalls : public GuestInterfaceTest {
protected:
    void SetUp() override {
        GuestInterfaceTest::SetUp();
        gHostCalls = 0;
        gCallTarget = kDoubler;
        // Every entry and resume point has its own slot, as in the generated tables.
        bind(kCaller, caller);
        bind(kCallerResume, caller);
        bind(kAfterSyscall, kernelCaller);
        bind(kLoopHead, loop);
        bind(kDoubler, doubler);
        bind(kHostRoutine, hostRoutine);
        bind(kReturnsZero, returnsZero);
        bind(kLeavesElsewhere, leavesElsewhere);
        bind(kKernelCaller, kernelCaller);
        bind(kOverflower, overflower);
        bind(kLoop, loop);
        bind(kStopper, stopper);
        // Lets calls be charged inline unless a test picks a smaller budget or requests a yield.
        giveBudget();
    }
    // What the dispatch loop does: look up pc, call.
    void dispatch() { lookupRecompiledFunction(*rt_, ctx_.pc)(rdram_, ctx_, *rt_); }
    // ret serves both as ra and as the address that counts as a return, so a callee ending in jr
    // ra gives true. The source 0xF00 matters only where a test reads it back from the
    // missing-target report.
    bool call(uint32_t target, int32_t kind = kJal, uint32_t ret = 0x1000) {
        gpr(ctx_, kRegRa) = ret;
        return callGuestFunction(*rt_, rdram_, ctx_, target, 0xF00, ret, kind, "JAL");
    }
};

TEST_F(GuestCalls, CallerCallsCalleeThroughTheCacheAndFallsOffItsEnd) {
    ctx_.pc = kCaller;
    dispatch();
    // 5 doubled by the callee is 10, and the resume part adds 1.
    EXPECT_EQ(gpr(ctx_, kRegV0), 11u);
    EXPECT_EQ(ctx_.pc, kCallerEnd);
    // The cache slot comes from the word address modulo 2048: 0x200100 >> 2 is 0x80040, and
    // masking with 0x7FF gives slot 0x40. The full pc is stored too, since targets 0x2000 bytes
    // apart share a slot.
    EXPECT_EQ(rt_->callTargetCache[(kDoubler >> 2) & 0x7FF].pc, kDoubler);
    EXPECT_EQ(rt_->callTargetCache[(kDoubler >> 2) & 0x7FF].function, &doubler);
    // One guest call costs 8 cycles; entering caller through dispatch adds nothing.
    EXPECT_EQ(rt_->sliceExecuted, 8u);
    ctx_.pc = kCaller;
    dispatch();
    EXPECT_EQ(gHostCalls, 2);
}

TEST_F(GuestCalls, EntryAtAResumePointContinuesThereAndAnyOtherPcStartsAtTheEntry) {
    ctx_.pc = kCallerResume;
    gpr(ctx_, kRegV0) = 40;
    caller(rdram_, ctx_, *rt_);
    EXPECT_EQ(gpr(ctx_, kRegV0), 41u);
    EXPECT_EQ(gHostCalls, 0);

    // No case label matches this value, so the switch takes its default and runs the function from
    // the start, including the call.
    ctx_.pc = 0x12345678;
    caller(rdram_, ctx_, *rt_);
    EXPECT_EQ(gpr(ctx_, kRegV0), 11u);
    EXPECT_EQ(gHostCalls, 1);
}

TEST_F(GuestCalls, ReturnRulesOfTheCallee) {
    const struct {
        uint32_t target;
        bool result;
        uint32_t pcAfter;
    } cases[] = {
        {kDoubler, true, 0x1000},       // jr ra
        {kHostRoutine, true, 0x1000},   // pc left alone: a return
        {kReturnsZero, false, 0},       // pc 0
        {kLeavesElsewhere, false, kElsewhere},
    };
    // Cold (resolved through the tables) and then warm (the inline cache hit): both
    // paths must apply the same rules.
    for (const auto& c : cases) {
        // Makes earlier cache entries stale, so the first pass has to resolve the target through
        // the tables and the second finds it cached.
        bumpTableGeneration();
        for (const char* path : {"cold", "warm"}) {
            gHostCalls = 0;
            // Refilled for each pass so that 8-cycle charges cannot add up and send a later call
            // to the scheduler.
            giveBudget();
            EXPECT_EQ(call(c.target), c.result) << std::hex << c.target << " " << path;
            EXPECT_EQ(ctx_.pc, c.pcAfter) << std::hex << c.target << " " << path;
            EXPECT_EQ(gHostCalls, 1);
        }
    }
}

TEST_F(GuestCalls, JumpsNeverMakeAHostCall) {
    for (int32_t kind : {kJ, kJr, 4, 99}) {
        // False here means only that no host call was made: pc already holds the target, and the
        // caller returns so that the dispatcher can enter it.
        EXPECT_FALSE(call(kDoubler, kind));
        EXPECT_EQ(ctx_.pc, kDoubler);
    }
    EXPECT_EQ(gHostCalls, 0);
    EXPECT_TRUE(call(kDoubler, kJalr));
}

TEST_F(GuestCalls, CallChargesEightCyclesInlineOnlyWhileBudgetExceedsEight) {
    // 9 is above the cost of 8, so the charge is a plain subtraction that leaves 1 and the hook
    // hears nothing.
    giveBudget(9);
    EXPECT_TRUE(call(kDoubler));
    EXPECT_TRUE(record().charges.empty());
    EXPECT_EQ(rt_->sliceBudget, 1u);
    EXPECT_EQ(rt_->sliceExecuted, 8u);

    // A budget equal to the cost is not enough for the inline path. The hook receives the 8
    // cycles, and as it answers false the call still goes ahead.
    giveBudget(8);
    EXPECT_TRUE(call(kDoubler));
    ASSERT_EQ(record().charges.size(), 1u);
    EXPECT_EQ(record().charges[0], 8u);

    giveBudget();
    // A pending yield request overrides even an ample budget, which is why a second charge is
    // recorded.
    rt_->sliceYieldRequest = 1;
    EXPECT_TRUE(call(kDoubler));
    EXPECT_EQ(record().charges.size(), 2u);
}

TEST_F(GuestCalls, AChargeThatEndsTheSliceLeavesPcAtTheCalleeWithoutCallingIt) {
    // With no budget the charge goes to the hook, whose true answer ends the slice. This happens
    // before the callee is entered, so none of its effects may be visible yet.
    giveBudget(0);
    record().chargeAnswer = true;
    EXPECT_FALSE(call(kDoubler, kJal, 0x4444));
    EXPECT_EQ(ctx_.pc, kDoubler);
    // ra must survive the yield, since it is the only way back once the host frames have unwound.
    EXPECT_EQ(gpr(ctx_, kRegRa), 0x4444u);
    EXPECT_EQ(gHostCalls, 0);
    // The dispatcher later enters the callee itself, which returns to ra.
    record().chargeAnswer = false;
    giveBudget();
    dispatch();
    EXPECT_EQ(ctx_.pc, 0x4444u);
}

TEST_F(GuestCalls, AReplacementIsUsedAlthoughTheOldFunctionWasCached) {
    EXPECT_TRUE(call(kHostRoutine));
    EXPECT_EQ(gpr(ctx_, kRegV0), 77u);
    // Rebinding must make the cached pointer stale. A leftover entry would run hostRoutine again
    // and give 77 instead of 21 * 2 = 42.
    bind(kHostRoutine, doubler);
    gpr(ctx_, kRegA0) = 21;
    EXPECT_TRUE(call(kHostRoutine));
    EXPECT_EQ(gpr(ctx_, kRegV0), 42u);
}

TEST_F(GuestCalls, StopRequestedDuringTheCallUnwinds) {
    rt_->requestStop();
    EXPECT_FALSE(call(kDoubler));
    // The stop does not keep the callee from running; it is honoured after the callee has
    // returned, by answering false.
    EXPECT_EQ(gHostCalls, 1);
    // A callee that stops the run, called cold and then warm: although it returns to
    // ra, its caller must unwind.
    rt_->clearStopRequest();
    bumpTableGeneration();
    for (const char* path : {"cold", "warm"}) {
        // Clears what the previous stop left behind, both the flag and the yield request, so that
        // a false answer can come only from the stop made inside this call.
        rt_->clearStopRequest();
        rt_->sliceYieldRequest = 0;
        giveBudget();
        EXPECT_FALSE(call(kStopper)) << path;
        EXPECT_TRUE(rt_->stopRequested()) << path;
    }
}

TEST_F(GuestCalls, KernelCallFromACalleeIsDispatchedAndTheCalleeContinues) {
    record().onSyscall = [](int32_t, uint8_t*, R5900Context& ctx, PS2Runtime&) { ctx.gpr[kRegV0].lo = 5; };
    EXPECT_TRUE(call(kKernelCaller));
    ASSERT_EQ(record().syscalls.size(), 1u);
    EXPECT_EQ(record().syscalls[0], 60);
    // The handler's result 5 is still in v0 when the callee goes on and adds 100.
    EXPECT_EQ(gpr(ctx_, kRegV0), 105u);
}

TEST_F(GuestCalls, DispatcherTransferFromAKernelCallPassesThroughAndResumesAfterTheSyscall) {
    record().onSyscall = [](int32_t, uint8_t*, R5900Context&, PS2Runtime&) { throw EeDispatcherTransfer{}; };
    gCallTarget = kKernelCaller;
    ctx_.pc = kCaller;
    // The exception has to cross kernelCaller, callGuestFunction and caller unchanged. A catch
    // anywhere on that path would let guest code continue in a context that the scheduler means to
    // switch.
    EXPECT_THROW(dispatch(), EeDispatcherTransfer);
    EXPECT_EQ(ctx_.pc, kAfterSyscall);
    // The thread is resumed at its pc; the unwound caller is resumed through ra.
    record().onSyscall = nullptr;
    gpr(ctx_, kRegV0) = 0;
    // Enters kernelCaller at kAfterSyscall: v0 becomes 100 and pc takes the ra that caller set
    // before its call. The next dispatch enters caller at its resume point and adds 1, giving 101.
    dispatch();
    EXPECT_EQ(ctx_.pc, kCallerResume);
    dispatch();
    EXPECT_EQ(gpr(ctx_, kRegV0), 101u);
    EXPECT_EQ(ctx_.pc, kCallerEnd);
}

TEST_F(GuestCalls, OverflowIsRecordedAndExecutionContinues) {
    gpr(ctx_, kRegA0) = 0x7FFFFFFF;
    // A marker value; it must still be there after the call, because an overflowing add writes no
    // result.
    gpr(ctx_, kRegV0) = 9;
    EXPECT_TRUE(call(kOverflower));
    EXPECT_EQ(gpr(ctx_, kRegV0), 9u);
    // The exception code sits in bits 2 to 6 of cause, and 12 is arithmetic overflow.
    EXPECT_EQ((ctx_.cause >> 2) & 0x1F, 12u);
    EXPECT_EQ(ctx_.epc, kOverflower + 4);
    // EXL stays set because the function simply returns and no ERET runs to clear it.
    EXPECT_TRUE(ctx_.status & r5900::kStatusEXL);
}

TEST_F(GuestCalls, LoopYieldsAtItsBackEdgeAndResumesAtTheLoopHead) {
    // Budget for three inline back-edges; the fourth asks the scheduler, which ends the slice.
    giveBudget(32 * 3 + 1);
    record().chargeAnswer = true;
    ctx_.pc = kLoop;
    dispatch();
    EXPECT_EQ(ctx_.pc, kLoopHead);
    // Four iterations of 3 are done by the time the loop yields, but only the three inline
    // charges, 96 cycles, are in sliceExecuted; the fourth was handed to the hook.
    EXPECT_EQ(gpr(ctx_, kRegV0), 12u);
    EXPECT_EQ(rt_->sliceExecuted, 96u);
    ASSERT_EQ(record().charges.size(), 1u);
    EXPECT_EQ(record().charges[0], 32u);

    record().chargeAnswer = false;
    giveBudget();
    // Resumes with t0 at 4, so six more iterations add 18 to the 12 already in v0.
    dispatch();
    EXPECT_EQ(ctx_.pc, kLoopEnd);
    EXPECT_EQ(gpr(ctx_, kRegV0), 30u);
}

// Runs without the fixture, so it has to reset the shared record, install the charge hook and take
// the hook out again itself.
TEST(TimeSliceCharge, FastPathAndFallbacks) {
    lqtest::EnvGuard env;
    auto rt = std::make_unique<PS2Runtime>();
    record() = KernelRecord{};
    setCycleChargeHook(recordCharge);
    rt->sliceBudget = 10;
    EXPECT_FALSE(chargeTimeSlice(*rt, 0));  // charges 1
    EXPECT_EQ(rt->sliceBudget, 9u);
    EXPECT_EQ(rt->sliceExecuted, 1u);
    // The budget is 9 at this point, and the inline path needs a cost strictly below the budget.
    EXPECT_FALSE(chargeTimeSlice(*rt, 9));  // not below the budget: the scheduler
    ASSERT_EQ(record().charges.size(), 1u);
    EXPECT_EQ(record().charges[0], 9u);
    record().chargeAnswer = true;
    // The slow path hands back the hook's answer as it is; true means that the slice has ended.
    EXPECT_TRUE(chargeTimeSliceSlow(*rt, 5));

    // The same strict comparison with a fixed cost of 32: 33 leaves 1 inline, while 32 goes to the
    // hook.
    rt->sliceBudget = 33;
    EXPECT_FALSE(chargeLoopBackEdge(*rt));
    EXPECT_EQ(rt->sliceBudget, 1u);
    rt->sliceBudget = 32;
    EXPECT_TRUE(chargeLoopBackEdge(*rt));
    EXPECT_EQ(record().charges.back(), 32u);
    setCycleChargeHook(nullptr);
}

// --- missing targets ---------------------------------------------------------------------

TEST_F(GuestCalls, MissingCallIsReportedOnceAndResolvedByThePolicy) {
    // Only the first of the four missing calls prints a line; a different target, kind or policy
    // later on does not bring another. The capture spans all four so that the count covers them
    // together.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(call(kMissing, kJal, 0x1000));
    EXPECT_EQ(ctx_.pc, kMissing);
    EXPECT_FALSE(call(kMissing + 4, kJalr, 0x1000));
    EXPECT_FALSE(call(0x200002, kJ));  // unaligned: never found
    EXPECT_EQ(ctx_.pc, 0x200002u);
    // Under policy 3 the missing callee counts as one that returned at once: the answer is true
    // and pc is the return address. Under the default policy the answer was false with pc left at
    // the target.
    rt_->missingCallPolicy = 3;
    EXPECT_TRUE(call(kMissing, kJal, 0x1000));
    EXPECT_EQ(ctx_.pc, 0x1000u);
    const std::string err = testing::internal::GetCapturedStderr();
    size_t count = 0;
    for (size_t at = err.find("[guest-branch:missing-target]"); at != std::string::npos;
         at = err.find("[guest-branch:missing-target]", at + 1))
        ++count;
    EXPECT_EQ(count, 1u) << err;
    EXPECT_NE(err.find("kind=DirectCall op=JAL source=0xf00 target=0x240000"), std::string::npos) << err;
    EXPECT_FALSE(rt_->stopRequested());
}

TEST_F(GuestCalls, PolicyZeroStopsTheRun) {
    rt_->missingCallPolicy = 0;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(call(kMissing));
    // Ends the capture and drops the text, as only the effect on the run matters here.
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(rt_->stopRequested());
    // The yield request that comes with the stop keeps later charges off the inline path.
    EXPECT_EQ(rt_->sliceYieldRequest, 1u);
}

TEST_F(GuestCalls, ReportLineShowsRegistersAndTheWordsTheyPointAt) {
    ctx_.pc = 0x200010;
    // Pairs of register number and value, in MIPS numbering: 31 is ra, 29 sp, 28 gp, 4 to 7 a0 to
    // a3, 16 and 17 s0 and s1, 2 and 3 v0 and v1.
    const uint32_t regs[][2] = {{31, 0x200018}, {29, 0x1FF0000}, {28, 0x300000}, {4, 0x1000}, {5, 1}, {6, 2},
                                {7, 3},         {16, 0x2000},    {17, 0x11},     {2, 0x22},  {3, 0x33}};
    for (const auto& r : regs) ctx_.gpr[r[0]].lo = r[1];
    // Two pointers are followed. The first word at a0 (0x1000) holds 0x3000, printed as the vtable
    // block, and the second word at s0 (0x2000) holds 0x4000, printed as the record block. Each
    // block has its own values, so a mixed-up read would show in the line.
    const uint32_t words[][2] = {{0x1000, 0x3000}, {0x1004, 0xA1}, {0x1008, 0xA2}, {0x100C, 0xA3},
                                 {0x3000, 0xB0},   {0x3004, 0xB1}, {0x3008, 0xB2}, {0x300C, 0xB3},
                                 {0x2000, 0xC0},   {0x2004, 0x4000}, {0x2008, 0xC2}, {0x200C, 0xC3},
                                 {0x4000, 0xD0},   {0x4004, 0xD1}, {0x4008, 0xD2}, {0x400C, 0xD3}};
    for (const auto& w : words) setRdramWord(w[0], w[1]);
    // A null op name is printed as <unknown>.
    EXPECT_EQ(formatMissingBranchTarget(*rt_, rdram_, ctx_, 0x240000, 0x200010, kJal, nullptr),
              "[guest-branch:missing-target] kind=DirectCall op=<unknown> source=0x200010 target=0x240000 "
              "pc=0x200010 ra=0x200018 sp=0x1ff0000 gp=0x300000 a0=0x1000 a1=0x1 a2=0x2 a3=0x3 s0=0x2000 s1=0x11 "
              "v0=0x22 v1=0x33 a0Readable=yes a0[0]=0x3000 a0[4]=0xa1 a0[8]=0xa2 a0[c]=0xa3 s0Readable=yes "
              "s0[0]=0xc0 s0[4]=0x4000 s0[8]=0xc2 s0[c]=0xc3 recordReadable=yes record[0]=0xd0 record[4]=0xd1 "
              "record[8]=0xd2 record[c]=0xd3 vtableReadable=yes vtbl[0]=0xb0 vtbl[4]=0xb1 vtbl[8]=0xb2 "
              "vtbl[c]=0xb3 codeRegion=no policy=1 trace=(empty)");
}

TEST_F(GuestCalls, ReportReadsNoWordThatWouldPassTheEndOfRdram) {
    // A marker at address 0: if a0 + 4 were allowed to wrap, the line would show a0[4]=0xdead.
    setRdramWord(0, 0xDEAD);
    setRdramWord(0x1FFFFF8, 0x77);
    ctx_.gpr[4].lo = 0xFFFFFFFC;  // a0 + 4 wraps to 0 in 32 bits
    ctx_.gpr[16].lo = 0x1FFFFF8;  // two words readable, two past the end
    const std::string line = formatMissingBranchTarget(*rt_, rdram_, ctx_, 0x240000, 0, kJr, "JR");
    EXPECT_NE(line.find("a0Readable=no a0[0]=0x0 a0[4]=0x0 a0[8]=0x0 a0[c]=0x0"), std::string::npos) << line;
    // RDRAM ends at 0x2000000, so the words at 0x1FFFFF8 and 0x1FFFFFC can be read and the next
    // two cannot. Words that fit are still printed, but Readable is yes only if all four fit.
    EXPECT_NE(line.find("s0Readable=no s0[0]=0x77 s0[4]=0x0 s0[8]=0x0 s0[c]=0x0 recordReadable=no"), std::string::npos)
        << line;
    EXPECT_NE(line.find("vtableReadable=no vtbl[0]=0x0"), std::string::npos) << line;
    EXPECT_NE(line.find("kind=IndirectJump op=JR"), std::string::npos);
}

}  // namespace

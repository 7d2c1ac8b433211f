// Interrupt delivery and handlers.
#include "kernel/syscall_dispatch.h"
#include "runtime/guest_exceptions.h"
#include "tests/kernel/scheduler_fixture.h"

using namespace schedtest;

namespace {

// Turns raised causes into queued guest calls and checks which handlers get one, in what order and
// on which thread. The first three tests never run the dispatch loop: they register handlers,
// raise a cause and inspect the pending frames. The next two run it with small guest functions
// whose entries in the shared journal, joined into one string, give the order of execution. A
// guest function can be entered again after a yield, so the longer ones store a resume address in
// pc before giving up control. The last test calls ensureRunning directly, with no loop.
constexpr uint32_t kBoot = 0x200000;
constexpr uint32_t kHandlerA = 0x200100;
constexpr uint32_t kHandlerB = 0x200200;
constexpr uint32_t kHandlerC = 0x200300;
constexpr uint32_t kUnbound = 0x200400;
constexpr uint32_t kLow = 0x200500;
constexpr uint32_t kHigh = 0x200600;
constexpr uint32_t kSignaling = 0x200700;
constexpr uint32_t kIntcStat = 0x1000F000;

// Jumps to ra. A handler frame starts with ra 0, so this is how a handler ends its frame.
void returns(uint8_t*, R5900Context& ctx, PS2Runtime&) { ctx.pc = guestGpr32(ctx, r5900::kRegRa); }

// Copies the entry addresses in queue order and leaves the queue as it is, so a test can compare
// the whole order at once.
std::vector<uint32_t> pendingPcs(EeScheduler& s) {
    std::vector<uint32_t> pcs;
    for (const EeInvocationFrame& f : s.pendingInterrupts()) pcs.push_back(f.context.pc);
    return pcs;
}

}  // namespace

// Binds three trivial handlers, because a handler address without a function is skipped when its
// cause is raised. kUnbound is left out for just that case. The boot address gets no function
// here; tests that run the loop bind one themselves.
class InterruptsTest : public SchedulerFixture {
protected:
    void SetUp() override {
        SchedulerFixture::SetUp();
        bind(kHandlerA, returns);
        bind(kHandlerB, returns);
        bind(kHandlerC, returns);
        startAt(kBoot);
    }
};

TEST_F(InterruptsTest, PrependedHandlerRunsBeforeAppendedOnesInRegistrationOrder) {
    // The flag after the address chooses append (true) or prepend (false). The last three values
    // are the handler's argument, gp and sp; the first two have bit 31 set to expose a missing
    // sign extension.
    const uint32_t a = s().addHandler(EeHandlerKind::INTC, 2, kHandlerA, true, 0x80001234, 0x80400000, 0x70000);
    const uint32_t b = s().addHandler(EeHandlerKind::INTC, 2, kHandlerB, true, 0, 0, 0);
    const uint32_t c = s().addHandler(EeHandlerKind::INTC, 2, kHandlerC, false, 0, 0, 0);
    EXPECT_EQ((std::vector<uint32_t>{a, b, c}), (std::vector<uint32_t>{1, 2, 3}));
    // Position comes from a signed order value, not from the id: an appended handler gets a large
    // positive one (1001 here) and a prepended one goes below zero, so id 3 with -1 sorts ahead of
    // id 1.
    EXPECT_EQ(s().handlers(EeHandlerKind::INTC).at(1).order, 1001);
    EXPECT_EQ(s().handlers(EeHandlerKind::INTC).at(3).order, -1);

    s().raiseInterrupt(EeHandlerKind::INTC, 2);
    EXPECT_EQ(pendingPcs(s()), (std::vector<uint32_t>{kHandlerC, kHandlerA, kHandlerB}));
    const EeInvocationFrame& fa = s().pendingInterrupts()[1];
    EXPECT_EQ(fa.kind, kFrameInterruptHandler);
    EXPECT_EQ(fa.context.gpr[r5900::kRegA0].lo, 2u);
    EXPECT_EQ(fa.context.gpr[r5900::kRegA1].lo, 0xFFFFFFFF80001234ull) << "argument sign-extended";
    EXPECT_EQ(fa.context.gpr[r5900::kRegGp].lo, 0xFFFFFFFF80400000ull);
    EXPECT_EQ(guestGpr32(fa.context, r5900::kRegSp), 0u) << "the registering sp is not used; a stack comes at delivery";
    EXPECT_EQ(guestGpr32(fa.context, r5900::kRegRa), 0u);
    EXPECT_EQ(fa.context.status, 0x10001u);
    // Sequence numbers follow the run order, so the prepended handler's frame has the lower one
    // although it was registered last.
    EXPECT_LT(s().pendingInterrupts()[0].sequence, fa.sequence);
    EXPECT_TRUE(s().eventPending());
    // Raising a cause also asks the running slice to yield; without that, guest code in a long
    // loop would not let the queued handlers in.
    EXPECT_EQ(rt_->sliceYieldRequest, 1u);
}

TEST_F(InterruptsTest, MasksDisabledHandlersRemovalAndMissingFunctions) {
    s().addHandler(EeHandlerKind::INTC, 2, kHandlerA, true, 0, 0, 0);
    const int32_t b = static_cast<int32_t>(s().addHandler(EeHandlerKind::INTC, 2, kHandlerB, true, 0, 0, 0));
    s().addHandler(EeHandlerKind::INTC, 2, kUnbound, true, 0, 0, 0);

    // A masked cause is recorded in INTC_STAT but queues nothing, and is not delivered later.
    EXPECT_EQ(s().setInterruptEnabled(EeHandlerKind::INTC, 2, false), 0);
    s().raiseInterrupt(EeHandlerKind::INTC, 2);
    // INTC_STAT holds one bit per cause, so cause 2 shows as 1 << 2 = 4 even while the mask blocks
    // delivery.
    EXPECT_NE(rt_->memory().readIoRegister(kIntcStat) & (1u << 2), 0u);
    EXPECT_TRUE(s().pendingInterrupts().empty());
    s().setInterruptEnabled(EeHandlerKind::INTC, 2, true);
    EXPECT_TRUE(s().pendingInterrupts().empty());
    // Cause 40 lies outside the 32-bit mask. The call still answers 0, and the full mask
    // afterwards shows both that no other bit was hit and that cause 2 was enabled again.
    EXPECT_EQ(s().setInterruptEnabled(EeHandlerKind::INTC, 40, false), 0);
    EXPECT_EQ(s().interruptMask(EeHandlerKind::INTC), 0xFFFFFFFFu);

    // A disabled handler is skipped, the others of the cause still run; one without a
    // generated function is skipped silently.
    EXPECT_EQ(s().setHandlerEnabled(EeHandlerKind::INTC, b, false), 0);
    s().raiseInterrupt(EeHandlerKind::INTC, 2);
    // Of the three handlers on cause 2, B is disabled and kUnbound has no function, which leaves A
    // alone.
    EXPECT_EQ(pendingPcs(s()), (std::vector<uint32_t>{kHandlerA}));

    // Removal needs the matching cause; it answers 0 either way.
    EXPECT_EQ(s().removeHandler(EeHandlerKind::INTC, 3, 1), 0);
    EXPECT_EQ(s().handlers(EeHandlerKind::INTC).count(1), 1u);
    EXPECT_EQ(s().removeHandler(EeHandlerKind::INTC, 2, 1), 0);
    EXPECT_EQ(s().handlers(EeHandlerKind::INTC).count(1), 0u);
    EXPECT_EQ(s().removeHandler(EeHandlerKind::INTC, 2, 99), 0);

    // Ids are not reused until the counter wraps.
    EXPECT_EQ(s().addHandler(EeHandlerKind::INTC, 5, kHandlerA, false, 0, 0, 0), 4u);
}

TEST_F(InterruptsTest, DmaCompletionQueuesTheChannelHandlerWithoutTouchingIntcStatus) {
    s().addHandler(EeHandlerKind::DMAC, 2, kHandlerA, true, 7, 0, 0);
    // Registered on the same number, 2, but for the other controller. It must stay out of the
    // queue, which shows that handlers are matched by kind as well as by cause.
    s().addHandler(EeHandlerKind::INTC, 2, kHandlerB, true, 0, 0, 0);
    const uint32_t statBefore = rt_->memory().readIoRegister(kIntcStat);
    ps2_syscalls::raiseDmacInterrupt(rdram(), *rt_, 2);
    EXPECT_EQ(rt_->memory().readIoRegister(kIntcStat), statBefore);
    ASSERT_EQ(pendingPcs(s()), (std::vector<uint32_t>{kHandlerA}));
    EXPECT_EQ(s().pendingInterrupts()[0].context.gpr[r5900::kRegA0].lo, 2u);
    EXPECT_EQ(s().pendingInterrupts()[0].context.gpr[r5900::kRegA1].lo, 7u);
}

namespace {
void sleeps(uint8_t*, R5900Context& ctx, PS2Runtime&) { sleepHere(ctx, kBoot + 4); }
void lowSpinner(uint8_t*, R5900Context& ctx, PS2Runtime& rt) {
    // The function is entered again after each interruption; the empty-journal test keeps it to a
    // single "L".
    if (journal().entries.empty()) journal().add("L");
    spinUntilReturn(rt, ctx, kLow + 4);
}
void highRuns(uint8_t*, R5900Context& ctx, PS2Runtime&) {
    journal().add("H");
    sleepHere(ctx, kHigh + 4);
}
// Signals the semaphore the priority-10 thread waits on, then keeps running.
void signalingHandler(uint8_t*, R5900Context& ctx, PS2Runtime& rt) {
    if (ctx.pc == kSignaling + 8) {
        journal().add("h-finish on " + std::to_string(sched().currentThreadId()));
        rt.requestStop();
        ctx.pc = guestGpr32(ctx, r5900::kRegRa);
        return;
    }
    // Work is done only on entry at kSignaling and at the +8 resume point handled above; any other
    // pc just returns.
    if (ctx.pc != kSignaling) return;
    journal().add("h-start on " + std::to_string(sched().currentThreadId()));
    ctx.pc = kSignaling + 4;
    sched().completeWait(*sched().findThread(3), 0, false);
    // Thread 3 is ready now and outranks thread 2, but inside a handler this call returns instead
    // of switching. The switch comes at a later charge in the spin below, which is why
    // "h-after-signal" is logged before "H".
    sched().preemptIfNeeded(false);
    journal().add("h-after-signal");
    spinUntilReturn(rt, ctx, kSignaling + 8);
}
}  // namespace

TEST_F(InterruptsTest, HandlerReadyingHigherPriorityYieldsAtItsNextChargeAndFinishesLater) {
    bind(kBoot, sleeps);
    bind(kLow, lowSpinner);
    bind(kHigh, highRuns);
    bind(kSignaling, signalingHandler);
    startAt(kBoot);
    s().addHandler(EeHandlerKind::INTC, 2, kSignaling, true, 0, 0, 0);
    addThread(2, kLow, 20);
    EeThread& high = addThread(3, kHigh, 10);
    // The thread is put to sleep by hand: it leaves the ready queue first, so that it is not
    // queued while marked as waiting. No semaphore is created, since the handler ends the wait
    // directly through completeWait.
    s().removeFromReadyQueue(high);
    high.status = EeThreadStatus::WAIT;
    high.wait.kind = EeWaitKind::SEMA;
    high.wait.target = int32_t{1};
    runLoop();
    // The handler starts and finishes on thread 2 although thread 3 ran in between: its frame
    // stays with the interrupted thread and resumes when that thread is scheduled again.
    EXPECT_EQ(journal().joined(), "L h-start on 2 h-after-signal H h-finish on 2");
}

namespace {
constexpr uint32_t kRotating = 0x200800;
void spinsAtTen(uint8_t*, R5900Context& ctx, PS2Runtime& rt) { spinUntilReturn(rt, ctx, kLow + 4); }
// The round-robin idiom of a vertical-blank handler: rotate the interrupted thread's
// own priority, then ask who is running.
void rotatingHandler(uint8_t* rdram, R5900Context& ctx, PS2Runtime& rt) {
    // Priority 10 is that of thread 2, the interrupted thread, so the rotation acts on the queue
    // it belongs to.
    ctx.gpr[r5900::kRegA0].lo = 10;
    ctx.pc = kRotating + 4;
    ctx.gpr[r5900::kRegV1].lo = static_cast<uint64_t>(int64_t{-44});
    // Code 0 makes the dispatcher take the number from v1, here -44; the second call passes 47 as
    // the code itself. As in generated code, pc is moved past the call before each one.
    handleGuestSyscall(rt, rdram, ctx, 0);
    ctx.pc = kRotating + 8;
    handleGuestSyscall(rt, rdram, ctx, 47);
    journal().add("id=" + std::to_string(static_cast<int32_t>(ctx.gpr[r5900::kRegV0].lo)));
    rt.requestStop();
    ctx.pc = guestGpr32(ctx, r5900::kRegRa);
}
}  // namespace

TEST_F(InterruptsTest, RotationInsideAHandlerKeepsTheInterruptedThreadCurrent) {
    bind(kBoot, sleeps);
    bind(kLow, spinsAtTen);
    bind(kRotating, rotatingHandler);
    startAt(kBoot);
    s().addHandler(EeHandlerKind::INTC, 2, kRotating, true, 0, 0, 0);
    addThread(2, kLow, 10);
    runLoop();
    EXPECT_EQ(journal().joined(), "id=2") << "the handler still runs on the interrupted thread";
    const EeThread& boot = *s().findThread(1);
    EXPECT_EQ(boot.status, EeThreadStatus::WAIT) << "the sleeping thread is not taken over";
    EXPECT_EQ(boot.wait.kind, EeWaitKind::SLEEP);
    EXPECT_NE(s().currentThreadId(), 1);
}

TEST_F(InterruptsTest, KernelCallWithNoThreadCurrentTakesThreadOneOnlyWhenReady) {
    R5900Context boot;
    boot.reset();
    boot.pc = kBoot;
    s().start(rdram(), boot);
    EeThread& one = *s().findThread(1);
    // Dequeued before its status changes, so the ready queue does not hold a waiting thread.
    s().removeFromReadyQueue(one);
    one.status = EeThreadStatus::WAIT;
    one.wait.kind = EeWaitKind::SLEEP;
    R5900Context caller = makeKernelDefaultContext();
    s().ensureRunning(rdram(), caller);
    EXPECT_EQ(s().currentThreadId(), 0);
    EXPECT_EQ(one.status, EeThreadStatus::WAIT);

    one.status = EeThreadStatus::DORMANT;
    one.wait = EeWaitRequest{};
    s().ensureRunning(rdram(), caller);
    EXPECT_EQ(s().currentThreadId(), 0) << "a dormant thread 1 is not revived either";

    // Only now is thread 1 ready, and the same ensureRunning call that twice left the current id
    // at 0 makes it the running thread.
    s().makeReady(one, false);
    s().ensureRunning(rdram(), caller);
    EXPECT_EQ(s().currentThreadId(), 1);
    EXPECT_EQ(one.status, EeThreadStatus::RUN);
    EXPECT_TRUE(s().readyQueues()[0].empty());
}

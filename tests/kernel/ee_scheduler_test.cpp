// Guest threads, ready queues and the dispatch loop.
#include "kernel/ee_scheduler.h"

#include "tests/kernel/scheduler_fixture.h"

using namespace schedtest;

namespace {

constexpr uint32_t kBoot = 0x200000;
constexpr uint32_t kHigh = 0x200100;
constexpr uint32_t kSpinA = 0x200200;
constexpr uint32_t kSpinB = 0x200300;
constexpr uint32_t kLow = 0x200400;
constexpr uint32_t kWoken = 0x200500;
constexpr uint32_t kReturns = 0x200600;
constexpr uint32_t kHandler = 0x200700;
// Left without a bound function, so dispatching a thread to it has to end in the missing-target
// report.
constexpr uint32_t kUnbound = 0x200800;
constexpr uint32_t kStopper = 0x23F000;

// Returns through ra, which is 0 for a thread's entry: the thread ends.
void returnsAtOnce(uint8_t*, R5900Context& ctx, PS2Runtime&) { ctx.pc = guestGpr32(ctx, r5900::kRegRa); }

// The address passed to sleepHere is where the thread would go on once woken; the idle-loop test
// looks for it in the mirrored context.
void sleepsAtOnce(uint8_t*, R5900Context& ctx, PS2Runtime&) { sleepHere(ctx, kBoot + 4); }

// Interrupt handler: stops the run at the vertical blank given in a1.
void stopAtVsync(uint8_t*, R5900Context& ctx, PS2Runtime& rt) {
    // Compares with >= so that the run still ends if the count is already past the wanted blank
    // when this handler runs.
    if (sched().vsyncCount() >= guestGpr32(ctx, r5900::kRegA1)) rt.requestStop();
    ctx.pc = guestGpr32(ctx, r5900::kRegRa);
}

void journalSwitch() {
    const std::string name = "t" + std::to_string(sched().currentThreadId());
    // Adds a name only when the running thread differs from the last one journaled, so several
    // entries in a row by one thread count as a single turn.
    if (journal().entries.empty() || journal().entries.back() != name) journal().add(name);
}

void highThenSleep(uint8_t*, R5900Context& ctx, PS2Runtime&) {
    journalSwitch();
    sleepHere(ctx, kHigh + 4);
}

void spinner(uint8_t*, R5900Context& ctx, PS2Runtime& rt) {
    journalSwitch();
    const uint32_t head = ctx.pc;
    // Spins on its own first address until the runtime wants control back, which is how a slice
    // end gets a thread that never blocks off the processor.
    spinUntilReturn(rt, ctx, head);
    // Seven entries are thread 4's single turn plus three turns each for threads 2 and 3. The
    // check follows the spin, so the last turn also runs to its slice end.
    if (journal().entries.size() >= 7) rt.requestStop();
}

}  // namespace

class EeSchedulerTest : public SchedulerFixture {
protected:
    // Registers on INTC cause 2, the vertical blank start. The wanted count travels as the
    // handler's argument and arrives in a1, so no global is needed.
    void stopAt(uint64_t vsync) {
        bind(kStopper, stopAtVsync);
        s().addHandler(EeHandlerKind::INTC, 2, kStopper, true, static_cast<uint32_t>(vsync), 0, 0);
    }
};

// Thread 1 returns at once and never journals. Thread 4 sleeps after one turn, which leaves the
// two spinners of priority 10 to alternate.
TEST_F(EeSchedulerTest, HigherPriorityFirstThenEqualPrioritiesTakeTurnsAtSliceEnds) {
    bind(kBoot, returnsAtOnce);
    bind(kHigh, highThenSleep);
    bind(kSpinA, spinner);
    bind(kSpinB, spinner);
    startAt(kBoot);
    addThread(2, kSpinA, 10);
    addThread(3, kSpinB, 10);
    addThread(4, kHigh, 5);
    runLoop();
    EXPECT_EQ(journal().joined(), "t4 t2 t3 t2 t3 t2 t3") << "priority 5 first, then turns at slice ends";
    EXPECT_EQ(s().findThread(1)->status, EeThreadStatus::DORMANT);
    EXPECT_EQ(s().findThread(4)->status, EeThreadStatus::WAIT);
}

namespace {
void lowWakesHigh(uint8_t*, R5900Context& ctx, PS2Runtime& rt) {
    switch (ctx.pc) {
    case kLow + 4:
        journal().add("L2");
        rt.requestStop();
        ctx.pc = 0;
        return;
    default:
        journal().add("L1");
        // Set before anything can switch threads: the saved context must point past the call, or
        // the thread would start over with L1 when it gets the processor back.
        ctx.pc = kLow + 4;  // after the SYSCALL
        sched().completeWait(*sched().findThread(3), 7, false);
        // Has to leave this function without returning, since thread 3 at priority 10 is now ready
        // above this thread's 20. The next line puts a mark in the journal if it does return.
        sched().preemptIfNeeded(false);
        journal().add("not preempted");
        return;
    }
}
// Has the same priority as the preempted thread. If that thread were put behind it in the queue, X
// would appear and the run would stop before L2.
void sameAsLow(uint8_t*, R5900Context& ctx, PS2Runtime& rt) {
    journal().add("X");
    rt.requestStop();
    ctx.pc = 0;
}
void highReportsV0(uint8_t*, R5900Context& ctx, PS2Runtime&) {
    // The result given to completeWait, 7 here, must be in v0 when the waiting thread runs again.
    journal().add("H v0=" + std::to_string(static_cast<int64_t>(ctx.gpr[r5900::kRegV0].lo)));
    sleepHere(ctx, kWoken + 4);
}
}  // namespace

TEST_F(EeSchedulerTest, KernelCallThatReadiesHigherPriorityPreemptsAndKeepsTheCallerFirstInLine) {
    bind(kBoot, returnsAtOnce);
    bind(kLow, lowWakesHigh);
    bind(kWoken, highReportsV0);
    startAt(kBoot);
    bind(kReturns, sameAsLow);
    addThread(2, kLow, 20);
    addThread(4, kReturns, 20);
    EeThread& high = addThread(3, kWoken, 10);
    // addThread leaves the thread ready, so it is taken out of its queue before being turned into
    // a sleeper by hand. Otherwise a waiting thread would still be listed as ready.
    s().removeFromReadyQueue(high);
    high.status = EeThreadStatus::WAIT;
    high.wait.kind = EeWaitKind::SLEEP;
    runLoop();
    EXPECT_EQ(journal().joined(), "L1 H v0=7 L2") << "the preempted thread keeps its turn before its equal";
}

namespace {
void countsAndReturns(uint8_t*, R5900Context& ctx, PS2Runtime&) {
    journal().add("T2");
    ctx.pc = guestGpr32(ctx, r5900::kRegRa);
}
// At the first vertical blank: restart thread 2 the way StartThread does.
void restartThread2(uint8_t*, R5900Context& ctx, PS2Runtime&) {
    EeThread* t = sched().findThread(2);
    // Asks for both the first blank and a DORMANT thread, so the restart happens once and the
    // journal holds two T2 entries.
    if (sched().vsyncCount() == 1 && t && t->status == EeThreadStatus::DORMANT) {
        // The old context stopped at address 0 when the thread returned, so a restart needs a
        // fresh one aimed at the entry again.
        t->context = makeKernelDefaultContext();
        t->context.pc = t->entry;
        sched().makeReady(*t, false);
    }
    ctx.pc = guestGpr32(ctx, r5900::kRegRa);
}
}  // namespace

// Thread 1 sleeps, so the loop goes on to the blanks: the restart comes at the first and the stop
// at the third, which leaves time for the second T2.
TEST_F(EeSchedulerTest, ReturnedThreadIsDormantAndRestartsAndMissingFunctionIsReported) {
    bind(kBoot, sleepsAtOnce);
    bind(kReturns, countsAndReturns);
    bind(kHandler, restartThread2);
    startAt(kBoot);
    stopAt(3);
    s().addHandler(EeHandlerKind::INTC, 2, kHandler, false, 0, 0, 0);
    addThread(2, kReturns, 10);
    addThread(3, kUnbound, 10);
    testing::internal::CaptureStderr();
    runLoop();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(journal().joined(), "T2 T2");
    EXPECT_EQ(s().findThread(2)->status, EeThreadStatus::DORMANT);
    // A thread whose entry has no function is ended like one that returned; the run itself goes
    // on.
    EXPECT_EQ(s().findThread(3)->status, EeThreadStatus::DORMANT);
    EXPECT_NE(err.find("[guest-branch:missing-target]"), std::string::npos) << err;
    EXPECT_NE(err.find("EE scheduler"), std::string::npos) << err;
    EXPECT_NE(err.find("target=0x200800"), std::string::npos) << err;
}

namespace {
// Blocks the first time (on whatever thread it was given), stops the second time.
void handlerThatBlocksOnce(uint8_t*, R5900Context& ctx, PS2Runtime& rt) {
    if (ctx.pc == kHandler + 4) {  // never woken in this test
        journal().add("resumed");
        ctx.pc = 0;
        return;
    }
    journal().add("h" + std::to_string(sched().currentThreadId()));
    // The first entry sleeps and must not come back to the lines below, or the run would stop at
    // the first blank and h-2 would never be journaled.
    if (journal().entries.size() == 1) sleepHere(ctx, kHandler + 4);
    rt.requestStop();
    ctx.pc = guestGpr32(ctx, r5900::kRegRa);
}
}  // namespace

// The first blank runs its handler on pseudo-thread -1, which stays blocked, so the next blank
// needs another one and takes -2.
TEST_F(EeSchedulerTest, IdleLoopMirrorsThreadOneAndRunsInterruptsOnPseudoThreads) {
    bind(kBoot, sleepsAtOnce);
    bind(kHandler, handlerThatBlocksOnce);
    startAt(kBoot);
    s().addHandler(EeHandlerKind::INTC, 2, kHandler, true, 0, 0, 0);
    runLoop();
    EXPECT_EQ(journal().joined(), "h-1 h-2");
    EXPECT_EQ(rt_->bootContext().pc, kBoot + 4) << "thread 1's context is mirrored when the loop goes idle";
    ASSERT_NE(s().findThread(-1), nullptr);
    EXPECT_EQ(s().findThread(-1)->status, EeThreadStatus::WAIT) << "the blocked handler keeps its pseudo-thread";
    EXPECT_EQ(s().findThread(-1)->frames.size(), 1u);
    // Pseudo-threads have negative ids and must not show up in the snapshot, although -1 still
    // exists in the table.
    for (const EeThreadSnapshot& row : s().copySnapshot().threads) EXPECT_GE(row.id, 0);
}

namespace {
uint32_t gOwnedStack = 0;
void exitsWithDelete(uint8_t*, R5900Context& ctx, PS2Runtime&) {
    journal().add("exit" + std::to_string(sched().currentThreadId()));
    ctx.pc = ctx.pc + 4;
    sched().exitCurrentThread(true);
}
}  // namespace

TEST_F(EeSchedulerTest, ExitDeleteKeepsThreadOneAndReturnsOwnedStacksToTheHeap) {
    bind(kBoot, exitsWithDelete);
    bind(kReturns, exitsWithDelete);
    startAt(kBoot);
    stopAt(1);
    // Allocated just before the other stack so that the two blocks lie side by side. Freed
    // together they make 0x2000 bytes, and the last allocation gets this address only if both came
    // back and merged.
    gOwnedStack = rt_->guestMalloc(0x1000, 16);
    ASSERT_NE(gOwnedStack, 0u);
    const uint32_t bootStack = rt_->guestMalloc(0x1000, 16);
    s().findThread(1)->stack = bootStack;
    s().findThread(1)->ownsStack = true;
    EeThread& t = addThread(2, kReturns, 0);
    t.stack = gOwnedStack;
    t.stackSize = 0x1000;
    t.ownsStack = true;
    runLoop();
    EXPECT_EQ(journal().joined(), "exit1 exit2");
    // Deleting thread 1 leaves its record in place as DORMANT, while thread 2's record disappears.
    ASSERT_NE(s().findThread(1), nullptr);
    EXPECT_EQ(s().findThread(1)->status, EeThreadStatus::DORMANT);
    EXPECT_FALSE(s().findThread(1)->ownsStack) << "the kept record no longer names the freed stack";
    EXPECT_EQ(s().findThread(1)->stack, 0u);
    EXPECT_EQ(s().findThread(2), nullptr);
    EXPECT_EQ(rt_->guestMalloc(0x2000, 16), gOwnedStack) << "both stacks went back to the heap and merged";
}

TEST_F(EeSchedulerTest, WaitThatEndsWhileSuspendedLeavesSuspendWithTheResultInV0) {
    startAt(kBoot);
    s().ensureRunning(rdram(), rt_->bootContext());
    ASSERT_EQ(s().currentThreadId(), 1);
    EXPECT_EQ(s().findThread(1)->status, EeThreadStatus::RUN);

    EeThread& t = addThread(2, kReturns, 10);
    s().removeFromReadyQueue(t);
    // Sets up a thread that is both waiting and suspended. Ending the wait removes only one of the
    // two reasons, so it must become SUSPEND and stay out of the ready queues.
    t.status = EeThreadStatus::WAITSUSP;
    t.suspendCount = 1;
    t.wait.kind = EeWaitKind::SLEEP;
    // A leftover in the upper half of the register, there to show that the result replaces the
    // whole of v0. The low half gets -5 sign-extended to 64 bits.
    t.context.gpr[r5900::kRegV0].hi = 0x1234;
    s().completeWait(t, -5, false);
    EXPECT_EQ(t.status, EeThreadStatus::SUSPEND);
    EXPECT_EQ(t.wait.kind, EeWaitKind::NONE);
    EXPECT_EQ(t.context.gpr[r5900::kRegV0].lo, 0xFFFFFFFFFFFFFFFBull);
    EXPECT_EQ(t.context.gpr[r5900::kRegV0].hi, 0u);
    // Lower numbers are more urgent and 127 is the last queue, so this asks whether any thread at
    // all is ready.
    EXPECT_FALSE(s().hasReadyThreadAtOrAbove(127));

    // ResumeThread to count 0.
    t.suspendCount = 0;
    s().makeReady(t, false);
    EXPECT_TRUE(s().hasReadyThreadAtOrAbove(10));
    EXPECT_FALSE(s().hasReadyThreadAtOrAbove(9));
    EXPECT_EQ(s().popReadyThread(), &t);
}

TEST_F(EeSchedulerTest, ReadyQueuesAreFifoWithFrontInsertionForPreemptedThreads) {
    startAt(kBoot);
    // Takes thread 1 out first, so that only the three threads of priority 30 are left to be
    // popped.
    EXPECT_EQ(s().popReadyThread()->id, 1);
    addThread(2, kReturns, 30);
    addThread(3, kReturns, 30);
    EeThread& front = addThread(4, kReturns, 30);
    s().removeFromReadyQueue(front);
    // With true the thread goes to the head of its queue: 2, 3, 4 becomes 4, 2, 3.
    s().makeReady(front, true);
    std::vector<int32_t> order;
    while (EeThread* t = s().popReadyThread()) order.push_back(t->id);
    EXPECT_EQ(order, (std::vector<int32_t>{4, 2, 3}));
}

TEST_F(EeSchedulerTest, EnsureRunningStartsTheSchedulerOnTheFirstKernelCall) {
    R5900Context caller;
    caller.reset();
    caller.pc = 0x200040;
    caller.gpr[r5900::kRegGp].lo = 0x180000;
    // The caller's context becomes thread 1: its pc turns into the entry and its gp register into
    // the thread's gp.
    s().ensureRunning(rdram(), caller);
    ASSERT_TRUE(s().started());
    ASSERT_EQ(s().currentThreadId(), 1);
    const EeThread& boot = *s().findThread(1);
    EXPECT_EQ(boot.status, EeThreadStatus::RUN);
    EXPECT_EQ(boot.entry, 0x200040u);
    EXPECT_EQ(boot.gp, 0x180000u);
    EXPECT_EQ(s().sliceEnd(), s().eeCycle() + EeScheduler::kSliceCycles);
    // Compares addresses: from now on the running context is the one stored in the thread, not the
    // caller's own copy.
    EXPECT_EQ(s().currentGuestContext(), &s().findThread(1)->context);
}

namespace {
uint32_t gStreamReads = 0;
void countStreamRead(uint8_t*, R5900Context&, PS2Runtime&, const uint32_t values[4]) { gStreamReads += values[0]; }
void stopsTheRun(uint8_t*, R5900Context& ctx, PS2Runtime& rt) {
    rt.requestStop();
    ctx.pc = guestGpr32(ctx, r5900::kRegRa);
}
}  // namespace

TEST_F(SchedulerFixture, CdStreamResumeWithoutAReaderIsReportedOnce) {
    // Threads woken from a CD-stream wait with a successful result; a lower thread then
    // stops the run.
    auto arrange = [&](std::initializer_list<int32_t> woken) {
        bind(kReturns, returnsAtOnce);
        bind(kStopper, stopsTheRun);
        startAt(kReturns);
        for (int32_t id : woken) {
            EeThread& t = addThread(id, kReturns, 10);
            // Kind 2 marks a CD-stream record, which is handed to the reader when the thread next
            // runs. The reader here adds up values[0], so one record counts as 1.
            t.pendingResume.kind = 2;
            t.pendingResume.values[0] = 1;
        }
        // Priority 20 comes after the woken threads' 10, so their records are dealt with before
        // the run stops.
        addThread(9, kStopper, 20);
    };
    arrange({2, 3});
    s().setCdStreamReader(nullptr);  // the runtime registers the disc layer's reader
    testing::internal::CaptureStderr();
    runLoop();
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string line = "no CD stream reader is registered";
    ASSERT_NE(err.find(line), std::string::npos) << err;
    // Searches again from one character past the first hit. Two threads had a record, yet the line
    // may appear only once.
    EXPECT_EQ(err.find(line, err.find(line) + 1), std::string::npos) << "reported once: " << err;

    // With a reader, the record reaches it.
    SetUp();
    // The fixture has been set up anew, so functions and threads have to be arranged again.
    arrange({2});
    gStreamReads = 0;
    s().setCdStreamReader(countStreamRead);
    runLoop();
    EXPECT_EQ(gStreamReads, 1u);
}

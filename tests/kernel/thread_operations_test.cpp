// Thread operations: ids, start (gp and sp inheritance), suspension with the WAITSUSP
// transitions, priorities, ready-queue rotation, sleep and wakeup, and the owned stack
// of a terminated thread.
#include "tests/kernel/guest_script.h"

using namespace kcalltest;

namespace {
constexpr uint32_t kEntry = 0x230000;
void idle(uint8_t*, R5900Context& ctx, PS2Runtime&) { ctx.pc = guestGpr32(ctx, r5900::kRegRa); }

// With the defaults the thread has no stack and no gp of its own, and StartThread then falls back
// on the caller's sp and gp.
EeThreadParams params(int32_t priority, uint32_t stack = 0, int32_t stackSize = 0, uint32_t gp = 0) {
    EeThreadParams p;
    p.entry = kEntry;
    p.stack = stack;
    p.stackSize = stackSize;
    p.gp = gp;
    p.initialPriority = priority;
    return p;
}
}  // namespace

class ThreadOperationsTest : public KernelCallFixture {
protected:
    void SetUp() override {
        KernelCallFixture::SetUp();
        bind(kEntry, idle);
        bootCurrent();
    }
    // Dereferences the lookup without a check, so the id must belong to an existing thread; a
    // deleted one needs findThread itself.
    EeThread& t(int32_t id) { return *s().findThread(id); }
};

TEST_F(ThreadOperationsTest, IdsRunOutAfter254AndComeBackInCounterOrder) {
    // The caller holds id 1, so 254 new threads take ids 2 to 255 and the next creation finds none
    // free.
    for (int i = 0; i < 254; ++i) ASSERT_EQ(s().createThread(params(10)), i + 2);
    EXPECT_EQ(s().createThread(params(10)), -1);
    uint32_t stack = 0;
    ASSERT_EQ(s().deleteThread(100, stack), 0);
    // 100 is the single free id at this point, so the search has to come round to it. Taking it
    // fills the table again.
    EXPECT_EQ(s().createThread(params(10)), 100);
    // No id is free here, yet the answer is -403 and not -1: the priority is checked before an id
    // is looked for.
    EXPECT_EQ(s().createThread(params(-1)), -403);
    EXPECT_EQ(s().createThread(params(128)), -403);
    int32_t old = 0;
    EXPECT_EQ(s().changePriority(2, 0, false, old), -403) << "priority 0 is the kernel's";
    EXPECT_EQ(s().changePriority(2, 128, false, old), -403);
}

TEST_F(ThreadOperationsTest, StartSetsTheStackTopOrInheritsTheCallersSpAndGp) {
    R5900Context& caller = cur();
    caller.gpr[r5900::kRegSp].lo = 0x1F00000;
    caller.gpr[r5900::kRegGp].lo = 0x3C0000;
    // 0x100000 + 0x1008 = 0x101008, which is rounded down to a multiple of 16, so the thread
    // starts with sp 0x101000. The size is deliberately not a multiple of 16 to make the rounding
    // visible.
    const int32_t own = s().createThread(params(10, 0x100000, 0x1008, 0x123450));
    const int32_t inherit = s().createThread(params(10));
    ASSERT_EQ(s().startThread(own, 0xFFFFFFF0u, caller, false), 0);
    ASSERT_EQ(s().startThread(inherit, 5, caller, false), 0);
    const R5900Context& a = t(own).context;
    EXPECT_EQ(a.gpr[r5900::kRegSp].lo, 0x101000u);
    EXPECT_EQ(a.gpr[r5900::kRegGp].lo, 0x123450u);
    EXPECT_EQ(a.gpr[r5900::kRegA0].lo, 0xFFFFFFFFFFFFFFF0ull) << "the argument is sign-extended";
    EXPECT_EQ(a.gpr[r5900::kRegRa].lo, 0u);
    EXPECT_EQ(a.pc, kEntry);
    EXPECT_EQ(a.status, 0x10001u);
    const R5900Context& b = t(inherit).context;
    EXPECT_EQ(b.gpr[r5900::kRegSp].lo, 0x1F00000u);
    EXPECT_EQ(b.gpr[r5900::kRegGp].lo, 0x3C0000u);
    EXPECT_EQ(s().startThread(own, 0, caller, false), -414);
    EXPECT_EQ(s().startThread(999, 0, caller, false), -407);
    // The two failed starts in between must not queue anything, so just the two started threads
    // are at priority 10.
    EXPECT_EQ(s().readyQueues()[10].size(), 2u);
}

TEST_F(ThreadOperationsTest, SuspensionIsCountedAndAWaitEndingWhileSuspendedLeavesItSuspended) {
    const int32_t id = s().createThread(params(10));
    ASSERT_EQ(s().startThread(id, 0, cur(), false), 0);
    // Two suspensions need two resumes: the first suspension takes the thread out of its ready
    // queue, and the thread goes back only when the count reaches 0. A further resume answers
    // -415.
    EXPECT_EQ(s().suspendThread(id, false), 0);
    EXPECT_EQ(s().suspendThread(id, false), 0);
    EXPECT_EQ(t(id).status, EeThreadStatus::SUSPEND);
    EXPECT_TRUE(s().readyQueues()[10].empty());
    EXPECT_EQ(s().resumeThread(id, false), 0);
    EXPECT_EQ(t(id).status, EeThreadStatus::SUSPEND) << "one resume of two";
    EXPECT_EQ(s().resumeThread(id, false), 0);
    EXPECT_EQ(t(id).status, EeThreadStatus::READY);
    EXPECT_EQ(s().resumeThread(id, false), -415);

    // A semaphore waiter that is suspended and then signalled.
    const int32_t sema = s().createSemaphore(0, 0, 0, 0);
    EeThread& w = t(id);
    // Builds by hand what a blocking WaitSema leaves behind. Both sides must agree: the thread is
    // out of the ready queue with the semaphore as its target, and its id is in the semaphore's
    // waiter list, where the signal looks for it.
    s().removeFromReadyQueue(w);
    w.status = EeThreadStatus::WAIT;
    w.wait.kind = EeWaitKind::SEMA;
    w.wait.target = sema;
    s().findSemaphore(sema)->waiters.push_back(id);
    EXPECT_EQ(s().suspendThread(id, false), 0);
    EXPECT_EQ(w.status, EeThreadStatus::WAITSUSP);
    EXPECT_EQ(s().signalSemaphore(sema, false), sema);
    // The signal ends the wait but not the suspension, so WAITSUSP becomes SUSPEND and the resume
    // below makes the thread ready.
    EXPECT_EQ(w.status, EeThreadStatus::SUSPEND);
    EXPECT_EQ(v0of(w.context), sema) << "the wait's result is already in v0";
    EXPECT_EQ(s().resumeThread(id, false), 0);
    EXPECT_EQ(w.status, EeThreadStatus::READY);

    // WAITSUSP back to WAIT when the count returns to 0 before the wait ends.
    s().removeFromReadyQueue(w);
    w.status = EeThreadStatus::WAIT;
    w.wait.kind = EeWaitKind::SLEEP;
    ASSERT_EQ(s().suspendThread(id, false), 0);
    EXPECT_EQ(w.status, EeThreadStatus::WAITSUSP);
    ASSERT_EQ(s().resumeThread(id, false), 0);
    EXPECT_EQ(w.status, EeThreadStatus::WAIT);
}

TEST_F(ThreadOperationsTest, SuspendingTheCallerSwitchesAwayFromIt) {
    EXPECT_TRUE(call(55, 0)) << "SuspendThread(0) suspends the caller and switches";
    EXPECT_EQ(t(1).status, EeThreadStatus::SUSPEND);
    // Id 0 means that no thread is current until the scheduler picks one. For that reason the
    // result is read from thread 1's saved context and not through cur().
    EXPECT_EQ(s().currentThreadId(), 0);
    EXPECT_EQ(v0of(t(1).context), 0);
}

TEST_F(ThreadOperationsTest, WakeupIsCountedForAThreadThatDoesNotSleep) {
    const int32_t id = s().createThread(params(10));
    ASSERT_EQ(s().startThread(id, 0, cur(), false), 0);
    // The thread is ready, not sleeping, so each wakeup adds to its count: 51 makes it 1 and the
    // interrupt form makes it 2. CancelWakeupThread returns that 2 and sets the count to 0.
    EXPECT_EQ(result(51, id), 0);
    EXPECT_EQ(t(id).wakeupCount, 1);
    EXPECT_EQ(result(-52, id), 0);
    EXPECT_EQ(result(53, id), 2) << "CancelWakeupThread answers the pending count";
    EXPECT_EQ(t(id).wakeupCount, 0);
    // The caller's own pending wakeup makes its next sleep return at once.
    t(1).wakeupCount = 1;
    // The first sleep uses up the one pending wakeup and returns 0 without a switch; the second
    // finds the count at 0 and blocks.
    EXPECT_FALSE(call(50));
    EXPECT_EQ(v0of(cur()), 0);
    EXPECT_TRUE(call(50)) << "no wakeup pending: it sleeps";
    EXPECT_EQ(t(1).wait.kind, EeWaitKind::SLEEP);
}

TEST_F(ThreadOperationsTest, RotateMovesTheCallerBehindItsEqualAndChargesGuestTime) {
    EeThread other;
    other.id = 2;
    other.context = makeKernelDefaultContext();
    other.context.pc = kEntry;
    // The object has been moved into the thread table, so the reference to the stored thread must
    // be used from here on, not other.
    EeThread& placed = s().threads().emplace(2, std::move(other)).first->second;
    s().makeReady(placed, false);
    const uint64_t before = s().eeCycle();
    EXPECT_TRUE(call(43, 0)) << "the caller yields to the other priority-0 thread";
    // The charge lets guest time advance even when threads do nothing but yield to each other. The
    // bound is a minimum of 4096 cycles.
    EXPECT_GE(s().eeCycle(), before + 4096);
    // The caller joins the queue behind thread 2, so the next pick is thread 2.
    EXPECT_EQ(s().readyQueues()[0], (std::deque<int32_t>{2, 1}));
    EXPECT_EQ(s().currentThreadId(), 0);
}

TEST_F(ThreadOperationsTest, RotateOfAnotherPriorityTurnsItsQueueAndChecksTheRange) {
    const int32_t a = s().createThread(params(30)), b = s().createThread(params(30));
    s().startThread(a, 0, cur(), false);
    s().startThread(b, 0, cur(), false);
    EXPECT_EQ(result(43, 30), 0);
    // The queue held a, b in start order; one rotation moves its head to the back. The caller is
    // at another priority and keeps running.
    EXPECT_EQ(s().readyQueues()[30], (std::deque<int32_t>{b, a}));
    EXPECT_EQ(result(-44, 128), -403);
    EXPECT_EQ(result(43, static_cast<uint32_t>(-1)), -403);
}

TEST_F(ThreadOperationsTest, ReleaseWaitTakesTheThreadOutOfTheSemaphoreQueue) {
    const int32_t sema = s().createSemaphore(0, 0, 0, 0);
    const int32_t id = s().createThread(params(10));
    EeThread& w = t(id);
    // The thread was never started, so it is in no ready queue and can be put straight into the
    // wait.
    w.status = EeThreadStatus::WAIT;
    w.wait.kind = EeWaitKind::SEMA;
    w.wait.target = sema;
    w.wait.continuation = [](R5900Context&) { FAIL() << "a released wait's continuation never runs"; };
    s().findSemaphore(sema)->waiters.push_back(id);
    EXPECT_EQ(result(45, id), 0);
    EXPECT_TRUE(s().findSemaphore(sema)->waiters.empty());
    // A released waiter finds -418 in v0 in place of the semaphore id, while the thread that
    // called ReleaseWaitThread gets 0.
    EXPECT_EQ(v0of(w.context), -418);
    EXPECT_EQ(w.status, EeThreadStatus::READY);
    EXPECT_FALSE(w.pendingContinuation);
    EXPECT_EQ(result(-46, id), -416) << "not waiting any more";
}

TEST_F(ThreadOperationsTest, TerminatedThreadTakesANewHeapStackWhenRestarted) {
    rt_->setGuestHeapBase(0x800000, 0x900000);
    put32(rdram(), 0x100000, 0);
    // Word 2, the stack, is 0 and word 3 asks for 0x1000 bytes, so the block comes from the guest
    // heap and the thread owns it.
    const uint32_t record[9] = {0, kEntry, 0, 0x1000, 0, 20, 0, 0, 0};
    std::memcpy(rdram() + 0x100000, record, sizeof record);
    const int32_t id = result(32, 0x100000);
    ASSERT_GT(id, 1);
    ASSERT_EQ(result(34, id, 0), 0);
    const uint32_t first = t(id).stack;
    EXPECT_NE(first, 0u);
    EXPECT_TRUE(t(id).ownsStack);
    EXPECT_EQ(first % 16, 0u);
    EXPECT_EQ(result(37, id), 0);
    EXPECT_EQ(t(id).stack, 0u) << "the freed block is no longer the thread's";
    // Someone else takes the freed block.
    const uint32_t reused = rt_->guestMalloc(0x1000, 16);
    EXPECT_EQ(reused, first);
    ASSERT_EQ(result(34, id, 0), 0);
    EXPECT_NE(t(id).stack, reused) << "restarted, it runs on a block of its own";
    EXPECT_TRUE(t(id).ownsStack);
    // The stack pointer is set again from the new block: its end, rounded down to 16 bytes.
    EXPECT_EQ(t(id).context.gpr[r5900::kRegSp].lo, (t(id).stack + 0x1000u) & ~0xFu);
}

TEST_F(ThreadOperationsTest, WakeupOfAVsyncWaiterByALowerThreadMovesGuestTimeOn) {
    int32_t old = 0;
    ASSERT_EQ(s().changePriority(1, 20, false, old), 0);
    const int32_t id = s().createThread(params(10));
    EeThread& w = t(id);
    w.status = EeThreadStatus::WAIT;
    w.wait.kind = EeWaitKind::VSYNC;
    w.wait.target = EeVsyncWaitTarget{0, -1};
    const uint64_t before = s().eeCycle();
    // The step stops at the next event if that comes sooner, so the exact check below needs the
    // event to be further away than 0x20000 cycles.
    ASSERT_GT(s().nextEventCycle(), before + 0x20000) << "the first vertical blank is far away";
    EXPECT_EQ(result(51, id), 0);
    EXPECT_EQ(s().eeCycle(), before + 0x20000) << "a step of at most 0x20000 towards the next event";
    EXPECT_EQ(w.wakeupCount, 0) << "the wakeup is not counted";
    EXPECT_EQ(w.status, EeThreadStatus::WAIT);

    // With a thread of the caller's priority ready, the step is 4096.
    const int32_t peer = s().createThread(params(20));
    ASSERT_EQ(s().startThread(peer, 0, cur(), false), 0);
    const uint64_t mid = s().eeCycle();
    EXPECT_EQ(result(51, id), 0);
    EXPECT_EQ(s().eeCycle(), mid + 4096);

    // From interrupt context it is an ordinary counted wakeup.
    EXPECT_EQ(result(-52, id), 0);
    EXPECT_EQ(w.wakeupCount, 1);
}

TEST_F(ThreadOperationsTest, ExternalWakesReleaseMatchingWaitersInIdOrder) {
    // Threads 3 and 4 wait on the pair {1, 0x55}, one as EXTERNAL and one as MPEG, and thread 5
    // waits on {1, 0x56}. The wake compares the pair and takes both kinds, handing 7 to each in
    // v0.
    for (int32_t id : {5, 3, 4}) {
        EeThread th;
        th.id = id;
        th.initialPriority = th.currentPriority = 10;
        th.status = EeThreadStatus::WAIT;
        th.wait.kind = id == 4 ? EeWaitKind::MPEG : EeWaitKind::EXTERNAL;
        th.wait.target = EeExternalWaitTarget{1, id == 5 ? 0x56u : 0x55u};
        s().threads().emplace(id, std::move(th));
    }
    s().wakeExternalWaiters(1, 0x55, 7);
    EXPECT_EQ(s().readyQueues()[10], (std::deque<int32_t>{3, 4}));
    EXPECT_EQ(v0of(t(3).context), 7);
    EXPECT_EQ(v0of(t(4).context), 7);
    EXPECT_EQ(t(5).status, EeThreadStatus::WAIT) << "another value";
}

TEST_F(ThreadOperationsTest, PriorityChangeMovesAReadyThreadAndRequeuesTheRunningOne) {
    const int32_t a = s().createThread(params(30)), b = s().createThread(params(30));
    s().startThread(a, 0, cur(), false);
    s().startThread(b, 0, cur(), false);
    int32_t old = 0;
    // A lower number is a higher priority. Thread a leaves queue 30 for queue 40 at once, so it
    // cannot be found in two queues.
    ASSERT_EQ(s().changePriority(a, 40, false, old), 0);
    EXPECT_EQ(old, 30);
    EXPECT_EQ(s().readyQueues()[30], (std::deque<int32_t>{b}));
    EXPECT_EQ(s().readyQueues()[40], (std::deque<int32_t>{a}));
    EXPECT_EQ(t(a).initialPriority, 30) << "the initial priority never changes";

    // The caller moves from 0 to 20 and still beats b at 30. Going to 35 puts it below b, so that
    // call switches.
    EXPECT_FALSE(call(41, 0, 20)) << "nothing above 20 is ready: the caller keeps running";
    EXPECT_EQ(t(1).currentPriority, 20);
    EXPECT_TRUE(call(41, 0, 35)) << "thread b (30) is now above the caller";
    EXPECT_EQ(t(1).status, EeThreadStatus::READY);
    EXPECT_EQ(s().readyQueues()[35].front(), 1) << "requeued at the front of its new queue";
}

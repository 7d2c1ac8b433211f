// Guest time, timed events and the vertical blank.
#include <chrono>
#include <cstring>

#include "tests/kernel/scheduler_fixture.h"
#include "kernel/kernel_env.h"

using namespace schedtest;

namespace {

constexpr uint32_t kBoot = 0x200000;
constexpr uint32_t kCallback = 0x200200;
constexpr uint32_t kStartHandler = 0x200300;
constexpr uint32_t kEndHandler = 0x200400;
// Interrupt cause n is bit n of this register, which the tests check for causes 2, 3 and 9.
constexpr uint32_t kIntcStat = 0x1000F000;
constexpr uint32_t kTimer0Mode = 0x10000010;
constexpr uint32_t kTimer0Comp = 0x10000020;
// Count enable and compare-interrupt enable; both are needed for a timer to run and raise its
// interrupt at the compare value.
constexpr uint32_t kTimerCue = 1u << 7, kTimerCmpe = 1u << 8;

// Event deadlines are compared with this value, so both must be nanoseconds of the steady clock.
int64_t steadyNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Returns the first event of that kind, or null. The pointer refers into the scheduler's own list,
// so use it before the list changes again.
const EeTimedEvent* findEvent(EeScheduler& s, uint8_t kind) {
    for (const EeTimedEvent& e : s.timedEventsLocked())
        if (e.kind == kind) return &e;
    return nullptr;
}

}  // namespace

class GuestTimeTest : public SchedulerFixture {};

TEST_F(GuestTimeTest, VsyncRateAndPeriodFromEnvironment) {
    struct Case {
        const char* text;
        int rate;
        // The period is 294912000 cycles divided by the rate, so 50 gives 5898240. Numbers outside
        // 30 to 120 are clamped, as 25 and 200 show, while text that is not a plain positive
        // number, or that overflows, falls back to 60.
        uint64_t period;
    } cases[] = {{"50", 50, 5898240}, {"25", 30, 9830400}, {"200", 120, 2457600}, {"60x", 60, 4915200},
                 {"", 60, 4915200},   {"-5", 60, 4915200}, {"abc", 60, 4915200}, {"99999999999999999999", 60, 4915200}};
    for (const Case& c : cases) {
        env_.set(kernel_env::kVsyncHz.name, c.text);
        EXPECT_EQ(vsyncRateFromEnvironment(), c.rate) << c.text;
        // Starting again after the variable is set is what brings the new rate into the scheduler.
        startAt(kBoot);
        EXPECT_EQ(s().vsyncRate(), c.rate) << c.text;
        EXPECT_EQ(s().vsyncPeriod(), c.period) << c.text;
        const EeTimedEvent* first = findEvent(s(), kEventVsyncStart);
        ASSERT_NE(first, nullptr);
        EXPECT_EQ(first->cycle, c.period) << "the first vertical blank is one period in";
    }
}

TEST_F(GuestTimeTest, BudgetIsTheLeastOfTimerHorizonNextEventAndSliceEnd) {
    startAt(kBoot);
    s().ensureRunning(rdram(), rt_->bootContext());
    EXPECT_FALSE(s().chargeCycles(8));
    EXPECT_EQ(rt_->sliceBudget, 8192u - 8u) << "no timer counts: the horizon is 8192";

    // Charges steps of at most 3000 cycles and trims the last one, so that exactly 100 cycles of
    // the slice remain. No step may ask the guest to return.
    while (s().sliceEnd() - s().eeCycle() > 100)
        ASSERT_FALSE(s().chargeCycles(static_cast<uint32_t>(std::min<uint64_t>(3000, s().sliceEnd() - s().eeCycle() - 100))));
    // The first check restates the rule, and the second pins which term won: 100 cycles to the
    // slice end.
    EXPECT_EQ(rt_->sliceBudget, std::min<uint64_t>(8192 - s().sliceClock().pending, s().sliceEnd() - s().eeCycle()));
    EXPECT_EQ(rt_->sliceBudget, 100u) << "the slice end is nearest";

    // A counting timer shortens the horizon once the write is noticed (the memory
    // system folds pending cycles before the access and forces a recompute after).
    s().onTimerNotify(false);
    EXPECT_EQ(s().sliceClock().pending, 0u);
    rt_->memory().writeIoRegister(kTimer0Comp, 100);
    rt_->memory().writeIoRegister(kTimer0Mode, kTimerCue | kTimerCmpe);
    s().onTimerNotify(true);
    // A budget of 0 sends the next charge, however small, through the recomputation that takes the
    // new timer into account.
    EXPECT_EQ(rt_->sliceBudget, 0u);
    EXPECT_FALSE(s().chargeCycles(1));
    EXPECT_GT(rt_->sliceBudget, 0u);
    // A count of 100 at half the clock is 200 cycles, so the horizon falls from 8192 to at most
    // that. The charge of 400 below is sure to pass it.
    EXPECT_LE(rt_->sliceBudget, 200u) << "timer 0 counts at half the EE clock to 100";

    // Past the compare: the timer's interrupt makes the guest return and raises cause 9.
    EXPECT_TRUE(s().chargeCycles(400));
    s().serviceEvents();
    EXPECT_NE(rt_->memory().readIoRegister(kIntcStat) & (1u << 9), 0u);
}

TEST_F(GuestTimeTest, SliceEndWithEqualPriorityReadyRequestsRequeueWithoutYieldWord) {
    startAt(kBoot);
    s().ensureRunning(rdram(), rt_->bootContext());
    EeThread t;
    t.id = 2;
    t.currentPriority = 0;
    // The thread is moved into the table first and made ready through the stored element, because
    // the local t is left moved-from.
    s().makeReady(s().threads().emplace(2, std::move(t)).first->second, false);
    bool returned = false;
    // The limit of 100 rounds, 409600 cycles in all, keeps a slice that never ends from hanging
    // the test.
    for (int i = 0; i < 100 && !returned; ++i) returned = s().chargeCycles(4096);
    EXPECT_TRUE(returned);
    EXPECT_TRUE(s().requeueRequested());
    // The slice end is reported through the requeue request alone; the yield word stays clear.
    EXPECT_EQ(rt_->sliceYieldRequest, 0u);
    // The charge only records the request. The switch happens here: thread 1 leaves the current
    // slot and queues behind thread 2.
    s().serviceEvents();
    EXPECT_EQ(s().currentThread(), nullptr);
    EXPECT_EQ(s().findThread(1)->status, EeThreadStatus::READY);
    EXPECT_EQ(s().popReadyThread()->id, 2) << "the thread whose slice ran out goes to the back";
}

TEST_F(GuestTimeTest, VsyncStartSchedulesItsEndAndTheNextStart) {
    startAt(kBoot);
    const uint64_t period = s().vsyncPeriod();
    // Lands exactly on the event's cycle, which already counts as due.
    s().advanceTime(period);
    s().processDueEvents();
    EXPECT_EQ(s().vsyncCount(), 1u);
    const EeTimedEvent* end = findEvent(s(), kEventVsyncEnd);
    const EeTimedEvent* next = findEvent(s(), kEventVsyncStart);
    ASSERT_NE(end, nullptr);
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(end->cycle, period + 0x24000);
    // The end event carries the number of the vertical blank it belongs to.
    EXPECT_EQ(end->value, 1u);
    // The next start is a multiple of the period and does not depend on when the end event is
    // served.
    EXPECT_EQ(next->cycle, 2 * period);
    EXPECT_EQ(s().nextEventCycle(), period + 0x24000);
    const GSPrivRegs& gs = rt_->memory().gsRegisters();
    EXPECT_EQ(gs[GSPrivRegs::VBLANK_COUNT], 1u);
    EXPECT_EQ(gs.loadCsr() & 0x2000, 0x2000u) << "FIELD is the parity of the count";
    EXPECT_NE(rt_->memory().readIoRegister(kIntcStat) & (1u << 2), 0u);

    s().advanceTime(0x24000);
    s().processDueEvents();
    EXPECT_NE(rt_->memory().readIoRegister(kIntcStat) & (1u << 3), 0u);
    // Time stands at period + 0x24000 here, so only the remainder is added to land on 2 * period.
    s().advanceTime(2 * period - s().eeCycle());
    s().processDueEvents();
    EXPECT_EQ(s().vsyncCount(), 2u);
    EXPECT_EQ(gs.loadCsr() & 0x2000, 0u);
}

TEST_F(GuestTimeTest, SetVSyncFlagIsServedOnceAtTheNextVerticalBlank) {
    startAt(kBoot);
    std::memset(rdram() + 0x2000, 0xAA, 0x20);
    // Registering clears both words at once, which the 0xAA fill makes visible. Address 0x80002000
    // reaches RDRAM offset 0x2000, so the segment bits are dropped.
    s().setVSyncFlagAddresses(0x80002000, 0x2010);
    uint32_t flag = 0xFFFFFFFF;
    uint64_t counter = ~0ull;
    std::memcpy(&flag, rdram() + 0x2000, 4);
    std::memcpy(&counter, rdram() + 0x2010, 8);
    EXPECT_EQ(flag, 0u);
    EXPECT_EQ(counter, 0u);

    s().advanceTime(s().vsyncPeriod());
    s().processDueEvents();
    std::memcpy(&flag, rdram() + 0x2000, 4);
    std::memcpy(&counter, rdram() + 0x2010, 8);
    EXPECT_EQ(flag, 1u);
    EXPECT_EQ(counter, 1u);

    // Refilled because the registration was used up by the first blank; a second write would
    // overwrite the pattern.
    std::memset(rdram() + 0x2000, 0xAA, 0x20);
    s().advanceTime(2 * s().vsyncPeriod() - s().eeCycle());
    s().processDueEvents();
    EXPECT_EQ(s().vsyncCount(), 2u);
    std::memcpy(&flag, rdram() + 0x2000, 4);
    EXPECT_EQ(flag, 0xAAAAAAAAu) << "a second vertical blank writes nothing";

    // Addresses whose offset leaves RDRAM are skipped.
    s().setVSyncFlagAddresses(0x01FFFFFE, 0x01FFFFFC);
    s().advanceTime(3 * s().vsyncPeriod() - s().eeCycle());
    s().processDueEvents();
    EXPECT_EQ(s().vsyncCount(), 3u);

    // Words in the scratchpad (which the kernel call accepts) are written there.
    uint8_t* spr = rt_->memory().getScratchpad();
    std::memset(spr + 0x100, 0xAA, 0x10);
    s().setVSyncFlagAddresses(0x70000100, 0x70000108);
    s().advanceTime(4 * s().vsyncPeriod() - s().eeCycle());
    s().processDueEvents();
    std::memcpy(&flag, spr + 0x100, 4);
    std::memcpy(&counter, spr + 0x108, 8);
    EXPECT_EQ(flag, 1u);
    // The counter is the total number of vertical blanks since the start, not since the
    // registration.
    EXPECT_EQ(counter, 4u);
}

TEST_F(GuestTimeTest, IdleWaitJumpsGuestTimeToTheNextTimerEvent) {
    startAt(kBoot);
    rt_->memory().writeIoRegister(kTimer0Comp, 1000);
    rt_->memory().writeIoRegister(kTimer0Mode, kTimerCue | kTimerCmpe);
    const uint64_t toTimer = rt_->memory().cyclesToNextTimerEvent();
    // The timer has to come before the vertical blank, or the idle jump would stop at the blank
    // instead.
    ASSERT_LT(toTimer, s().vsyncPeriod());
    s().waitForWork();
    // The jump lands exactly on the timer event and leaves it pending; serviceEvents then raises
    // cause 9.
    EXPECT_EQ(s().eeCycle(), toTimer);
    EXPECT_TRUE(s().eventPending());
    s().serviceEvents();
    EXPECT_NE(rt_->memory().readIoRegister(kIntcStat) & (1u << 9), 0u);
    EXPECT_EQ(s().vsyncCount(), 0u);
}

namespace {
// Entered twice: at kBoot it starts the wait, and at kBoot + 4 it records that the thread runs
// again. The continuation passed to waitVSync runs when the wait is completed, which the journal
// shows to be before the thread itself resumes.
void waiterThread(uint8_t*, R5900Context& ctx, PS2Runtime&) {
    if (ctx.pc == kBoot + 4) {
        journal().add("resumed");
        sleepHere(ctx, kBoot + 8);
    }
    // The resume address is set before the wait, so that the woken thread enters the branch above
    // and does not wait again.
    ctx.pc = kBoot + 4;
    sched().waitVSync(sched().vsyncCount(), -1, [](R5900Context& c) {
        journal().add("cont v0=" + std::to_string(static_cast<int64_t>(c.gpr[r5900::kRegV0].lo)));
    });
}
void vsyncCallback(uint8_t*, R5900Context& ctx, PS2Runtime&) {
    journal().add("cb a0=" + std::to_string(guestGpr32(ctx, r5900::kRegA0)));
    // Jumping to the return address is how a guest routine hands control back to its caller.
    ctx.pc = guestGpr32(ctx, r5900::kRegRa);
}
void startHandler(uint8_t*, R5900Context& ctx, PS2Runtime& rt) {
    const uint64_t n = sched().vsyncCount();
    // FIELD is bit 13. Comparing it with the count's parity proves that the register was updated
    // before the cause 2 handler ran.
    const uint64_t field = (rt.memory().gsRegisters().loadCsr() >> 13) & 1;
    journal().add(field == (n & 1) ? "h2" : "h2-badfield");
    ctx.pc = guestGpr32(ctx, r5900::kRegRa);
}
void endHandler(uint8_t*, R5900Context& ctx, PS2Runtime& rt) {
    journal().add("h3");
    // Stops at the end of the second blank, so the journal holds one blank with a waiter and one
    // without.
    if (sched().vsyncCount() >= 2) rt.requestStop();
    ctx.pc = guestGpr32(ctx, r5900::kRegRa);
}
}  // namespace

TEST_F(GuestTimeTest, VsyncStartWakesWaitersThenRunsTheCallbackThenCauseTwo) {
    bind(kBoot, waiterThread);
    bind(kCallback, vsyncCallback);
    bind(kStartHandler, startHandler);
    bind(kEndHandler, endHandler);
    startAt(kBoot);
    s().setVSyncCallback(kCallback, 0);
    s().addHandler(EeHandlerKind::INTC, 2, kStartHandler, true, 0, 0, 0);
    s().addHandler(EeHandlerKind::INTC, 3, kEndHandler, true, 0, 0, 0);
    runLoop();
    // In the first blank the continuation, callback and cause 2 handler all run before the waiter
    // resumes, and cause 3 follows 0x24000 cycles later. The second blank has no waiter, so only
    // the callback and the two handlers appear.
    EXPECT_EQ(journal().joined(), "cont v0=0 cb a0=1 h2 resumed h3 cb a0=2 h2 h3");
}

class GuestTimePacedTest : public SchedulerFixture {
protected:
    // With turbo off, vertical blanks are held back to their wall-clock deadlines.
    bool turbo() const override { return false; }
};

TEST_F(GuestTimePacedTest, VsyncWaitsForItsWallDeadline) {
    startAt(kBoot);
    const int64_t base = steadyNs();
    s().advanceTime(s().vsyncPeriod());
    s().processDueEvents();
    EXPECT_EQ(s().vsyncCount(), 1u);
    // One period is 16666666 ns. The 1 ms allowance covers base being taken slightly after startAt
    // has set the deadline.
    EXPECT_GE(steadyNs() - base, 1000000000 / 60 - 1000000) << "the guest reached the cycle early and stalled";
}

TEST_F(GuestTimePacedTest, GuestMoreThanOnePeriodLateReAnchorsInsteadOfCatchingUp) {
    startAt(kBoot);
    std::this_thread::sleep_for(std::chrono::milliseconds(60));  // three periods late
    s().advanceTime(s().vsyncPeriod());
    s().processDueEvents();
    const int64_t fired = steadyNs();
    ASSERT_EQ(s().vsyncCount(), 1u);
    std::lock_guard<std::mutex> lock(s().schedulerMutex());
    const EeTimedEvent* next = findEvent(s(), kEventVsyncStart);
    ASSERT_NE(next, nullptr);
    // Catching up would have put vsync 2 at start + 2 periods, already in the past.
    EXPECT_GE(next->deadline, fired - 5000000);
}

TEST_F(GuestTimePacedTest, ResyncRecomputesDeadlinesFromNow) {
    startAt(kBoot);
    // One period of 4915200 cycles in nanoseconds, rounded up: 16666667.
    const int64_t ahead = (4915200LL * 1000000000LL + 294912000LL - 1) / 294912000LL;  // ceil
    for (double speed : {1.0, 2.0}) {
        s().setSpeedFactor(speed);
        // The times before and after bracket the moment at which the resync reads the clock, so
        // the deadline must lie between the two plus the period. At speed 2.0 the period is
        // 8333333 ns, and the extra nanosecond absorbs rounding.
        const int64_t before = steadyNs();
        std::lock_guard<std::mutex> lock(s().schedulerMutex());
        s().resyncDeadlines();
        const int64_t after = steadyNs();
        const EeTimedEvent* first = findEvent(s(), kEventVsyncStart);
        ASSERT_NE(first, nullptr);
        const int64_t expected = static_cast<int64_t>(static_cast<double>(ahead) / speed);
        EXPECT_GE(first->deadline, before + expected - 1) << speed;
        EXPECT_LE(first->deadline, after + expected + 1) << speed;
    }
}

TEST_F(GuestTimeTest, WaitForVsyncChange) {
    startAt(kBoot);
    EXPECT_FALSE(s().waitForVsyncChange(0, 0)) << "no vertical blank yet";
    s().advanceTime(s().vsyncPeriod());
    s().processDueEvents();
    // The count is now 1 and differs from the 0 last seen, so even a zero timeout succeeds.
    EXPECT_TRUE(s().waitForVsyncChange(0, 0));
    s().requestStop();
    // The last seen count equals the current one, so only the stop can end this wait early.
    EXPECT_FALSE(s().waitForVsyncChange(1, 600000)) << "returns at once when stopped";
}

TEST_F(GuestTimeTest, StopEndsTheCatchUpOfVerticalBlanksLongPast) {
    startAt(kBoot);
    // Guest time far past the pending vertical blank: each blank fired schedules the next
    // one still in the past.
    s().advanceTime(50 * s().vsyncPeriod());
    // The stop is set before any event is processed, so not even the first of the 50 overdue
    // blanks may fire.
    s().requestStop();
    s().processDueEvents();
    EXPECT_EQ(s().vsyncCount(), 0u) << "a stop is honoured before the next blank fires";
}

TEST_F(GuestTimeTest, StopEndsTheIdleJumpToAFarEvent) {
    startAt(kBoot);
    {
        std::lock_guard<std::mutex> lock(s().schedulerMutex());
        // Removes the scheduled vertical blank, which would otherwise end the jump long before the
        // far event.
        s().timedEventsLocked().clear();
    }
    s().scheduleEvent(s().eeCycle() + (uint64_t{1} << 62), 0, kEventAlarm, 99);
    const uint64_t before = s().eeCycle();
    // The stop comes from another host thread while the game thread jumps (or before it
    // starts: both must end the jump).
    std::thread host([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        s().requestStop();
    });
    // With no thread to run and no nearer event, only the stop from the other thread can end this
    // call early.
    s().waitForWork();
    host.join();
    // A difference of the full 2^62 would mean that the jump ignored the stop and went all the
    // way.
    EXPECT_LT(s().eeCycle() - before, uint64_t{1} << 62) << "the jump stopped short of the event";
}

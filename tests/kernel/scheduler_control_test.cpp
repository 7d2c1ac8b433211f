// Host-side control of the scheduler and the published snapshot.
#include <cmath>
#include <future>

#include "tests/kernel/scheduler_fixture.h"

using namespace schedtest;

namespace {

// Controls a running dispatch loop from other host threads and checks the snapshot that the
// scheduler publishes for them. The loop runs on the test's own thread, called the game thread
// here, while a second thread pauses it, installs a safe-point task, resumes it or stops it.
// gSpins tells that thread whether guest code is making progress. The host thread has to end with
// requestStop, because the spinning guest never finishes and runLoop would not return to the join.
constexpr uint32_t kBoot = 0x200000;
constexpr uint32_t kReturns = 0x200100;
constexpr uint32_t kWatcher = 0x200200;

std::atomic<uint64_t> gSpins{0};

// The resume address is stored before every charge, because a nonzero answer means returning to
// the dispatcher at once. The counter goes up once per pass.
void spinner(uint8_t*, R5900Context& ctx, PS2Runtime& rt) {
    for (;;) {
        ctx.pc = kBoot + 4;
        gSpins.fetch_add(1);
        if (chargeLoopBackEdge(rt)) return;
    }
}

// Busy-waits (yielding) for a condition that the game thread makes true.
template <class F>
void waitFor(F done) {
    while (!done()) std::this_thread::yield();
}

}  // namespace

class SchedulerControlTest : public SchedulerFixture {};

TEST_F(SchedulerControlTest, SpeedFactorIsClampedAndOnlyAChangeResyncs) {
    s().setSpeedFactor(1.0);
    EXPECT_FALSE(s().resyncPending()) << "1.0 is the construction value";
    struct Case {
        double in, out;
    } cases[] = {{0.0, 1.0}, {-2.0, 1.0}, {NAN, 1.0}, {100.0, 16.0}, {0.1, 0.25}, {3.0, 3.0}, {16.0, 16.0}};
    for (const Case& c : cases) {
        s().setSpeedFactor(c.in);
        EXPECT_EQ(s().speedFactor(), c.out) << c.in;
    }
    EXPECT_TRUE(s().resyncPending());
}

TEST_F(SchedulerControlTest, PauseStopsGuestCodeAndSafePointTaskRunsOnTheGameThreadWhilePaused) {
    bind(kBoot, spinner);
    startAt(kBoot);
    // The counter is global and keeps its value between tests, so it is cleared before the host
    // thread starts to watch it.
    gSpins = 0;
    const std::thread::id gameThread = std::this_thread::get_id();
    struct Seen {
        std::thread::id thread;
        bool inGuestCall = true;
        uint64_t spins = 0;
    };
    std::promise<Seen> ran;
    std::thread host([&] {
        waitFor([] { return gSpins.load() > 1000; });
        // Paused before the task is installed, so the count that the task records is already the
        // final one for this pause.
        s().setPaused(true);
        s().setSafePointTask([&] {
            // Also makes the task run once: a second run would call set_value on a promise that is
            // already satisfied, which throws.
            s().setSafePointTask(nullptr);  // the task may replace itself: no lock is held
            ran.set_value(Seen{std::this_thread::get_id(), s().isInGuestCall(), gSpins.load()});
        });
        s().wake();
        const Seen seen = ran.get_future().get();
        EXPECT_EQ(seen.thread, gameThread);
        EXPECT_FALSE(seen.inGuestCall);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(gSpins.load(), seen.spins) << "no guest code runs while paused";
        s().setPaused(false);
        // Progress beyond the recorded count proves that the guest resumed. Stopping without this
        // wait could end the run before that was seen.
        waitFor([&] { return gSpins.load() > seen.spins; });
        s().requestStop();
    });
    runLoop();
    host.join();
}

TEST_F(SchedulerControlTest, StopWakesAPausedLoopAndAVsyncWaiter) {
    bind(kBoot, spinner);
    startAt(kBoot);
    gSpins = 0;
    std::promise<void> paused;
    std::thread host([&] {
        waitFor([] { return gSpins.load() > 0; });
        s().setPaused(true);
        s().setSafePointTask([&] {
            s().setSafePointTask(nullptr);
            paused.set_value();
        });
        s().wake();
        paused.get_future().wait();
        // Paused: no vertical blank comes; only the stop can end this wait.
        std::thread waiter([&] { EXPECT_FALSE(s().waitForVsyncChange(s().vsyncCount(), 600000)); });
        // Gives the waiter time to enter its wait, so the stop has to wake it and is not merely
        // noticed on entry.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // No wake call follows: requestStop alone must release both the paused loop and the
        // waiter.
        s().requestStop();
        waiter.join();
    });
    runLoop();
    host.join();
    EXPECT_TRUE(s().stopRequested());
    EXPECT_FALSE(s().dispatchLoopRunning());
}

namespace {
uint64_t generation() { return sched().copySnapshot().generation; }
std::string gGenerationNote;
void firstThread(uint8_t*, R5900Context& ctx, PS2Runtime&) {
    const uint64_t g0 = generation();
    sched().publishSnapshot(false);
    const uint64_t g1 = generation();
    sched().publishSnapshot(false);
    sched().publishSnapshot(false);
    const uint64_t g2 = generation();
    // The first unforced publish may or may not rebuild, depending on whether this blank already
    // had one, hence a difference of 0 or 1. The next two fall in the same blank and must leave
    // the generation alone.
    gGenerationNote = (g1 - g0 <= 1 && g2 == g1) ? "one rebuild" : "rebuilt each time";
    sleepHere(ctx, kBoot + 4);
}
void returnsAtOnce(uint8_t*, R5900Context& ctx, PS2Runtime&) { ctx.pc = guestGpr32(ctx, r5900::kRegRa); }
void watcher(uint8_t*, R5900Context& ctx, PS2Runtime& rt) {
    const EeSchedulerSnapshot snap = sched().copySnapshot();
    // Reads the snapshot and not the live thread table, so it shows what was last published.
    for (const EeThreadSnapshot& row : snap.threads)
        if (row.id == 2) journal().add("t2 status=" + std::to_string(row.status));
    journal().add("tick=" + std::to_string(sched().vsyncCount()));
    journal().add("current=" + std::to_string(snap.currentThread));
    rt.requestStop();
    ctx.pc = 0;
}
}  // namespace

TEST_F(SchedulerControlTest, UnforcedPublishesRebuildOncePerVblankAndAThreadEndPublishesAtOnce) {
    bind(kBoot, firstThread);
    bind(kReturns, returnsAtOnce);
    bind(kWatcher, watcher);
    startAt(kBoot);
    addThread(2, kReturns, 5);
    addThread(3, kWatcher, 6);
    runLoop();
    EXPECT_EQ(gGenerationNote, "one rebuild");
    // Thread 2's end is visible while the tick is still 0, so it did not wait for a blank. The
    // current thread reads 0 although thread 3 is running: the snapshot dates from the moment
    // between the two.
    EXPECT_EQ(journal().joined(), "t2 status=5 tick=0 current=0");
    const EeSchedulerSnapshot end = s().copySnapshot();
    ASSERT_EQ(end.threads.size(), 3u);
    EXPECT_EQ(end.threads[0].id, 1);
    EXPECT_EQ(end.threads[0].waitKind, static_cast<uint8_t>(EeWaitKind::SLEEP));
    EXPECT_EQ(end.threads[0].pc, kBoot + 4);
    EXPECT_EQ(end.threads[1].entry, kReturns);
    EXPECT_EQ(end.threads[2].currentPriority, 6);
}

TEST_F(SchedulerControlTest, HostThreadReadsTheVsyncRateWhileTheGameThreadSetsIt) {
    std::vector<uint8_t> saved;
    startAt(kBoot);
    s().saveState(saved);
    std::atomic<bool> done{false};
    std::thread host([&] {
        // Read at least once, so the check holds even when the game thread is done first.
        int seen = 0;
        do {
            // Collects the bits of every value read, so one wrong reading is not lost among the
            // right ones: a single 50 would turn 60 into 62.
            seen |= s().vsyncRate();
        } while (!done.load());
        EXPECT_EQ(seen, 60);
    });
    // start and restore both set the rate on the game thread.
    for (int i = 0; i < 200; ++i) {
        startAt(kBoot);
        // Restoring takes the position by reference, so every pass starts from a fresh 0 to read
        // the saved bytes from their beginning.
        size_t pos = 0;
        ASSERT_TRUE(s().restoreState(saved.data(), saved.size(), pos));
    }
    done = true;
    host.join();
}

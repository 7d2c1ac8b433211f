// The pause hold between the game thread and the host loop.
#include "runtime/pause_hold.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "runtime/ps2_runtime.h"

TEST(PauseHold, NoParticipantRunningIsNotWaitedFor) {
    auto rt = std::make_unique<PS2Runtime>();
    {
        // The scope is built with nothing running, so it has to return without setting a request,
        // as no thread is there to answer one.
        HostPauseScope hold(*rt);
        EXPECT_EQ(rt->pauseHold.hostHoldRequest.load(), 0) << "a participant that is not running is not asked";
        EXPECT_EQ(rt->pauseHold.audioHoldRequest.load(), 0);
    }
}

TEST(PauseHold, HostLoopAcknowledgesAtItsNextPassAndContinuesAfterTheHold) {
    auto rt = std::make_unique<PS2Runtime>();
    std::atomic<bool> quit{false};
    std::atomic<int> passes{0};
    std::atomic<bool> sawAck{false};
    std::thread hostLoop([&] {
        // Built on the loop's own thread. The test waits for the running flag before holding,
        // since a scope created earlier would find no participant and ask nobody.
        HostLoopPauseHandle handle(*rt);
        while (!quit.load()) {
            handle.honourHold(&quit);
            passes.fetch_add(1);
            std::this_thread::yield();
        }
    });
    while (rt->pauseHold.hostLoopRunning.load() == 0) std::this_thread::yield();
    {
        HostPauseScope hold(*rt);
        EXPECT_EQ(rt->pauseHold.hostHoldRequest.load(), 1);
        sawAck = rt->pauseHold.hostHoldAcknowledged.load() != 0;
        // The acknowledgement comes from inside honourHold, before the pass is counted, so the
        // counter is already still when it is read here.
        const int during = passes.load();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(passes.load(), during) << "the host loop holds while the scope lives";
    }
    EXPECT_TRUE(sawAck.load());
    // Waiting for the count to move on proves the release. If the loop stayed held, the test would
    // hang here instead of failing.
    const int after = passes.load();
    while (passes.load() == after) std::this_thread::yield();
    // The thread uses the runtime and these locals by reference, so it must be joined before they
    // go. Leaving its function destroys the handle, which clears the running flag.
    quit = true;
    hostLoop.join();
    EXPECT_EQ(rt->pauseHold.hostLoopRunning.load(), 0);
    EXPECT_EQ(rt->pauseHold.hostHoldAcknowledged.load(), 0);
}

TEST(PauseHold, StopEndsTheWaitForAParticipantThatNeverAnswers) {
    auto rt = std::make_unique<PS2Runtime>();
    HostLoopPauseHandle blocked(*rt);  // running, but never honours the hold
    // The stop is requested before the scope is built, because the handle lives on this same
    // thread and nobody could request it during the wait.
    rt->requestStop();
    {
        HostPauseScope hold(*rt);
        EXPECT_EQ(rt->pauseHold.hostHoldAcknowledged.load(), 0);
    }
    EXPECT_EQ(rt->pauseHold.hostHoldRequest.load(), 0);
}

TEST(PauseHold, SleepUntilReachesTheTimePoint) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(1500);
    sleepUntilSteady(until);
    EXPECT_GE(std::chrono::steady_clock::now(), until);
}

TEST(PauseHold, DeadlineEndsTheWaitForParticipantsThatNeverAnswer) {
    auto rt = std::make_unique<PS2Runtime>();
    // Both running, neither honouring the hold, no stop: only the deadline ends the wait.
    HostLoopPauseHandle blocked(*rt);
    // No audio thread exists here, so the flag is set by hand to pose as one that never answers.
    rt->pauseHold.audioRunning.store(1);
    const auto began = std::chrono::steady_clock::now();
    {
        HostPauseScope hold(*rt);
        // The deadline is a lower bound only, since a busy machine may wake the thread later.
        EXPECT_GE(std::chrono::steady_clock::now() - began, HostPauseScope::kHoldDeadline);
        EXPECT_EQ(rt->pauseHold.hostHoldRequest.load(), 1);
        EXPECT_EQ(rt->pauseHold.audioHoldRequest.load(), 1) << "the audio thread is asked after the host loop";
    }
    EXPECT_EQ(rt->pauseHold.hostHoldRequest.load(), 0);
    EXPECT_EQ(rt->pauseHold.audioHoldRequest.load(), 0);
    rt->pauseHold.audioRunning.store(0);
}

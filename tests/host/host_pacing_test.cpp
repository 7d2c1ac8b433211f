// Host loop pacing: the vertical-blank wait time-out, the headless pacing choice and the
// clock deadline's restart rule, plus a headless clock-paced run of a few frames.
#include "host/host_pacing.h"

#include <gtest/gtest.h>

#include <chrono>

#include "runtime/ps2_runtime.h"
#include "tests/support/test_support.h"

TEST(HostPacing, VsyncWaitTimeout) {
    const struct { int64_t rate, ms; } cases[] = {{60, 50}, {30, 76}, {0, 2010}, {1, 2010}, {-5, 2010}, {120, 50}, {25, 90}};
    for (const auto& c : cases) EXPECT_EQ(vsyncWaitTimeoutMs(c.rate), c.ms) << c.rate;
}

TEST(HostPacing, HeadlessModeFollowsCapRateAndTurbo) {
    using M = HeadlessPacingMode;
    const struct { bool turbo, sched; int cap; int64_t rate; M mode; } cases[] = {
        {false, true, 60, 60, M::Vsync},   {false, true, 75, 60, M::Clock},    {true, true, 60, 60, M::Sleep1ms},
        {true, true, 75, 60, M::Sleep1ms}, {false, true, 0, 60, M::Sleep1ms},  {false, false, 60, 60, M::Clock},
        {false, true, 50, 50, M::Vsync},
    };
    for (const auto& c : cases)
        EXPECT_EQ(chooseHeadlessPacing(c.turbo, c.sched, c.cap, c.rate), c.mode) << c.cap << " " << c.rate;
}

TEST(HostPacing, DeadlineAdvancesOnItsGridAndRestartsWhenFarBehind) {
    const int64_t period = 1000000000ll / 75;
    EXPECT_EQ(period, 13333333);
    EXPECT_EQ(nextHeadlessDeadline(false, 0, 500, period), 500 + period);
    // Late by less than two periods: stay on the grid (catch up).
    EXPECT_EQ(nextHeadlessDeadline(true, 1000, 1000 + 2 * period, period), 1000 + period);
    // More than two periods behind: restart from now instead of catching up.
    EXPECT_EQ(nextHeadlessDeadline(true, 1000, 1000 + 2 * period + 1, period), 1000 + 2 * period + 1 + period);
}

TEST(HostPacing, ClockPacedFramesKeepThePeriod) {
    PS2Runtime rt;
    HeadlessPacer pacer;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 10; ++i) paceHeadless(rt, pacer, false, 100, 60, 0, 50);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    // Ten 10 ms periods; the first deadline is one period after the first call.
    // Only the lower bound is the pacer's; a loaded machine can only add to the time.
    EXPECT_GE(ms, 99.0);
}

TEST(HostPacing, ClockPacingStopsSpinningForAHoldOrStop) {
    PS2Runtime rt;
    HeadlessPacer pacer;
    rt.pauseHold.hostHoldRequest.store(1);
    auto start = std::chrono::steady_clock::now();
    paceHeadless(rt, pacer, false, 1, 60, 0, 50);  // a one-second period
    // Returning long before the period is over is the point; the bound leaves a loaded
    // machine half the period.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
    rt.pauseHold.hostHoldRequest.store(0);
    rt.requestStop();
    start = std::chrono::steady_clock::now();
    paceHeadless(rt, pacer, false, 1, 60, 0, 50);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
}

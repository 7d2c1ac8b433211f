// The timer library's allocation table, error codes and count arithmetic (also past
// the point where a 64-bit product would overflow), vblank wake times and the timer
// piece.
#include "iop/machine/iop_timers.h"

#include <gtest/gtest.h>

#include "iop/machine/iop_memory.h"
#include "iop/machine/iop_thread_manager.h"

using namespace qorv::iop::detail;

namespace {

// The timers of one test share a single handler, so allocations add up from call to call. The
// answer is returned as signed because the error codes are compared that way.
struct TimrmanTest : ::testing::Test {
    TimrmanHle timers;
    IopCpuState cpu;
    int32_t call(uint16_t f, uint32_t a0 = 0, uint32_t a1 = 0, uint32_t a2 = 0, uint32_t a3 = 0, uint64_t now = 0) {
        cpu.gpr[4] = a0;
        cpu.gpr[5] = a1;
        cpu.gpr[6] = a2;
        cpu.gpr[7] = a3;
        EXPECT_TRUE(timers.handle(f, cpu, now));
        return static_cast<int32_t>(cpu.gpr[2]);
    }
};

// One allocation request and its answer, which is either a timer id or an error code.
struct AllocCase {
    uint32_t source, width, prescale;
    int32_t want;
};
class TimerAllocTest : public TimrmanTest, public ::testing::WithParamInterface<std::vector<AllocCase>> {};

TEST_P(TimerAllocTest, AllocationTriesTheTimersInItsOrder) {
    // The entries of a list depend on each other, since a timer handed out by one is no longer
    // free for the next.
    for (const AllocCase& c : GetParam()) EXPECT_EQ(call(4, c.source, c.width, c.prescale), c.want);
}

// In an id the top digit is the timer's index plus one, so 0x3BF80112 is timer 2. Plain 16-bit
// requests get timers 2, 0 and 1 in that order and then fail. In the second list timers 5 and 4 go
// to the prescale of 256, which leaves timer 3 for source 4.
INSTANTIATE_TEST_SUITE_P(
    Allocations, TimerAllocTest,
    ::testing::Values(
        std::vector<AllocCase>{{1, 16, 1, 0x3BF80112}, {1, 16, 1, 0x1BF80110}, {1, 16, 1, 0x2BF80111},
                               {1, 16, 1, kTimerErrNoTimer}},
        std::vector<AllocCase>{{1, 16, 16, kTimerErrNoTimer}, {1, 32, 256, 0x6BF8014A}, {1, 32, 256, 0x5BF80149},
                               {1, 32, 256, kTimerErrNoTimer}, {4, 32, 1, 0x4BF80148}},
        std::vector<AllocCase>{{2, 16, 1, 0x1BF80110}, {8, 16, 1, 0x2BF80111}, {8, 16, 1, kTimerErrNoTimer}}));

TEST_F(TimrmanTest, SetupAndStartRefuseWhatTheTimerCannotDo) {
    const uint32_t id = static_cast<uint32_t>(call(4, 1, 16, 8));
    // The arguments after the id are source, mode and prescale; each of the four calls breaks one
    // of them, and the timer stays not set up, as the refused start shows.
    EXPECT_EQ(call(22, id, 1, 2, 1), kTimerErrMode);
    EXPECT_EQ(call(22, id, 2, 1, 1), kTimerErrSource);
    EXPECT_EQ(call(22, id, 1, 1, 9), kTimerErrPrescale);
    EXPECT_EQ(call(22, id, 1, 1, 0), kTimerErrPrescale);
    EXPECT_EQ(call(23, id), kTimerErrNotSetUp);
    EXPECT_EQ(call(24, id), kTimerErrRunState);
    EXPECT_EQ(call(22, id, 1, 3, 8), 0);
    EXPECT_EQ(call(23, id), 0);
    EXPECT_EQ(call(23, id), kTimerErrRunning);
    // The compare value can no longer be changed once the timer runs.
    EXPECT_EQ(call(20, id, 5, 0x1000, 0), kTimerErrRunState);
    EXPECT_EQ(static_cast<uint32_t>(call(8, id)), 0x80000003u);
    // The first two have a top digit that belongs to no timer, and the third joins timer 2's top
    // digit to timer 0's low part. The last is well formed, but timer 3 was never allocated.
    for (uint32_t bad : {0x0BF80112u, 0x7BF80112u, 0x3BF80110u, 0x4BF80148u}) EXPECT_EQ(call(10, bad), kTimerErrBadId);
    EXPECT_EQ(call(16, id), 6);
    // Just four bits of the mode are kept. They are packed by timer number, so the 0xF of timer 3
    // shows up as 0xF000 in the combined value.
    call(13, 3, 0x1F);
    EXPECT_EQ(call(14, 3), 0xF);
    EXPECT_EQ(timers.holdModes(), 0xF000u);
    EXPECT_FALSE(timers.handle(19, cpu, 0));
    EXPECT_FALSE(timers.handle(25, cpu, 0));
}

// The elapsed time is in IOP clock cycles, and want is the count after prescaling and wrapping.
struct CountCase {
    size_t timer;
    uint32_t prescale;
    uint64_t elapsed;
    uint32_t want;
};
class TimerCountTest : public TimrmanTest, public ::testing::WithParamInterface<CountCase> {};

TEST_P(TimerCountTest, CountsFollowTheClockAndWrapAtTheWidth) {
    const CountCase& c = GetParam();
    const uint32_t width = c.timer >= 3 ? 32 : 16;
    uint32_t id = 0;
    // A timer cannot be asked for by number, so this keeps allocating until the wanted one has
    // come up. The other answers, errors among them, are ignored.
    for (size_t i = 0; i <= c.timer; ++i) {
        const int32_t got = call(4, 1, width, c.prescale);
        if (got == static_cast<int32_t>(TimrmanHle::timerId(c.timer))) id = static_cast<uint32_t>(got);
    }
    ASSERT_NE(id, 0u);
    ASSERT_EQ(call(22, id, 1, 1, c.prescale), 0);
    // A start other than 0 makes sure the count is taken from the start time and not from the
    // absolute clock.
    const uint64_t start = 1000;
    ASSERT_EQ(call(23, id, 0, 0, 0, start), 0);
    EXPECT_EQ(static_cast<uint32_t>(call(10, id, 0, 0, 0, start + c.elapsed)), c.want);
}

// Four hours of a 32-bit timer at the IOP clock: the elapsed cycles times the rate pass
// 2^64, the count is still the elapsed cycles modulo 2^32.
constexpr uint64_t kFourHours = 4ull * 3600 * 36864000;
// With a prescale of 8, 36864000 cycles are 4608000 ticks, which wrap at 16 bits to 20480. Adding
// 15 cycles to a full wrap gives 1, because the incomplete second tick is dropped.
INSTANTIATE_TEST_SUITE_P(Counts, TimerCountTest,
                         ::testing::Values(CountCase{2, 8, 36864000, 4608000 % 0x10000},
                                           CountCase{2, 8, 8 * 0x10000, 0}, CountCase{2, 8, 8 * 0x10000 + 15, 1},
                                           CountCase{4, 1, kFourHours, static_cast<uint32_t>(kFourHours)},
                                           CountCase{5, 256, kFourHours, static_cast<uint32_t>(kFourHours / 256)}));

TEST_F(TimrmanTest, ReleaseReturnsATimerToItsDefaults) {
    const uint32_t id = static_cast<uint32_t>(call(4, 1, 16, 8));
    call(22, id, 1, 1, 8);
    EXPECT_EQ(call(6, id), 0);
    // This request gets timer 2, the first in the 16-bit order.
    EXPECT_EQ(timers.timer(2).useCount, 0);
    EXPECT_EQ(timers.timer(2).prescale, 1u);
    EXPECT_FALSE(timers.timer(2).isSetUp);
    EXPECT_EQ(call(6, id), kTimerErrBadId);
}

TEST_F(TimrmanTest, ThePieceRoundTripsAndRefusesBadOnes) {
    const uint32_t id = static_cast<uint32_t>(call(4, 1, 32, 256));
    call(22, id, 1, 1, 256);
    // The compare value has to be set before the start on the next line, as a running timer
    // refuses it.
    call(20, id, 77, 0x2000, 5);
    call(23, id, 0, 0, 0, 4000);
    call(13, 1, 9);
    std::vector<uint8_t> piece;
    timers.writeState(piece);
    EXPECT_EQ(piece.size(), 8u + 6 * 84);
    TimrmanHle other;
    size_t pos = 0;
    ASSERT_TRUE(other.readState(piece.data(), piece.size(), pos));
    EXPECT_EQ(pos, piece.size());
    // The compare value of 77 ticks at 256 cycles each is reached 19712 cycles after the start at
    // 4000.
    EXPECT_EQ(other.nextEventTime(~uint64_t{0}), 4000u + 77 * 256);
    EXPECT_EQ(other.holdModes(), 0x90u);
    auto bad = piece;
    bad[0] = 2;
    TimrmanHle fresh;
    pos = 0;
    EXPECT_FALSE(fresh.readState(bad.data(), bad.size(), pos));
    bad = piece;
    bad.pop_back();
    EXPECT_FALSE(fresh.readState(bad.data(), bad.size(), pos));
    // Timer 5 is the one in use in the piece, so a partly loaded state would show up here.
    EXPECT_EQ(fresh.timer(5).useCount, 0);
    EXPECT_EQ(pos, 0u);
}

// The wait function called, the time of the call and the expected absolute wake time, all in IOP
// cycles.
struct VblankCase {
    uint16_t function;
    uint64_t now, wake;
};
class VblankTest : public ::testing::TestWithParam<VblankCase> {};

// The wait blocks the manager's current thread, so a thread has to be created, started and picked
// before the vblank call. Stack size and priority go to offsets 12 and 16 of the creation block,
// and the first thread gets id 1.
TEST_P(VblankTest, WaitsEndStrictlyAfterNow) {
    IopMemory memory;
    ThreadManager threads(memory);
    VblankHle vblank(threads);
    memory.write32(0x1000 + 12, 0x100);
    memory.write32(0x1000 + 16, 10);
    IopCpuState caller;
    caller.gpr[4] = 0x1000;
    threads.handleThbase(4, caller, 0);
    caller.gpr[4] = 1;
    threads.handleThbase(6, caller, 0);
    IopThread* t = threads.pickNextThread(0);
    ASSERT_TRUE(vblank.handle(GetParam().function, t->cpu, GetParam().now));
    EXPECT_EQ(t->state, kThreadDelayed);
    EXPECT_EQ(t->wakeTime, GetParam().wake);
    EXPECT_TRUE(t->cpu.yieldRequested);
}

// A frame lasts 615014 cycles, and functions 4 and 6 wait for its next multiple; asked exactly at
// 615014, the answer is 1230028. Functions 5 and 7 wait for the point 38438 cycles into a frame,
// so a call at 38437 wakes one cycle later, but one at 38438 wakes at 38438 + 615014 = 653452.
INSTANTIATE_TEST_SUITE_P(Waits, VblankTest,
                         ::testing::Values(VblankCase{4, 615014, 1230028}, VblankCase{6, 0, 615014},
                                           VblankCase{5, 0, 38438}, VblankCase{7, 38438, 653452},
                                           VblankCase{5, 38437, 38438}));

}  // namespace

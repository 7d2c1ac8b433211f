// Alarms: 18,875 guest cycles a unit, one firing per alarm, release before firing, and
// an alarm handler that wakes the thread that set it through a kernel call.
#include "tests/kernel/guest_script.h"

using namespace kcalltest;
using schedtest::journal;
using schedtest::sched;

namespace {
constexpr uint32_t kHandler = 0x220000;
// Never passed to bind here, so setting an alarm with this handler has to fail with -1.
constexpr uint32_t kUnbound = 0x220800;
constexpr uint32_t kAlarmId = 0x100100;

// Written by the script just before its first alarm is set and read by the handler to measure the
// wait. The later alarms do not renew it.
uint64_t gSetCycle = 0;

// The alarm handler: a0 = id, a1 = time, a2 = argument; wakes thread 1 from interrupt
// context and returns.
void alarmHandler(uint8_t* rdram, R5900Context& ctx, PS2Runtime& rt) {
    // The kernel call below names this address as the point to continue from. An entry here only
    // has to return; without the check the journal line and the wakeup would be repeated.
    if (ctx.pc == kHandler + 4) {
        ctx.pc = guestGpr32(ctx, r5900::kRegRa);
        return;
    }
    const uint64_t waited = sched().eeCycle() - gSetCycle;
    journal().add("alarm id=" + std::to_string(guestGpr32(ctx, r5900::kRegA0)) +
                  " time=" + std::to_string(guestGpr32(ctx, r5900::kRegA1)) +
                  " arg=" + std::to_string(guestGpr32(ctx, r5900::kRegA2)) +
                  (waited >= 18875 ? " late-enough" : " early"));
    // Overwrites a0, which held the alarm id, so the journal line has to be built before this.
    setArgs(ctx, 1);
    syscallAt(rt, rdram, ctx, kHandler + 4, -52);  // iWakeupThread(1)
    ctx.pc = guestGpr32(ctx, r5900::kRegRa);
}

// Takes the scheduler's mutex itself, so a caller must not hold it. Returns 0 when no alarm event
// carries the id.
uint64_t alarmEventCycle(EeScheduler& s, int32_t id) {
    std::lock_guard<std::mutex> lock(s.schedulerMutex());
    for (const EeTimedEvent& e : s.timedEventsLocked())
        if (e.kind == kEventAlarm && e.payload == static_cast<uint32_t>(id)) return e.cycle;
    return 0;
}
}  // namespace

class AlarmsTest : public ScriptFixture {};

TEST_F(AlarmsTest, AlarmIsDueAfterWholeCyclesPerUnit) {
    bind(kHandler, alarmHandler, 2);
    bootCurrent();
    // Read before the call, because the due cycle counts from the moment of setting: 18,875 cycles
    // for one unit, 56,625 for three.
    const uint64_t now = s().eeCycle();
    const int32_t zero = result(24, 0, kHandler, 0);
    ASSERT_GT(zero, 0);
    EXPECT_EQ(alarmEventCycle(s(), zero), now + 18875) << "time 0 counts as one unit";
    const int32_t three = result(-30, 3, kHandler, 0);
    EXPECT_EQ(alarmEventCycle(s(), three), s().eeCycle() + 3 * 18875);
    EXPECT_EQ(result(24, 1, kUnbound, 0), -1) << "a handler without a generated function";
    EXPECT_EQ(result(252, 1, 0, 0), -1);

    EXPECT_EQ(result(25, three), 0);
    EXPECT_EQ(alarmEventCycle(s(), three), 0u) << "its timed event goes with it";
    EXPECT_EQ(result(-31, three), -1) << "released twice";
    EXPECT_EQ(result(254, 12345), -1);
}

TEST_F(AlarmsTest, AlarmFiresOnceAndItsHandlerWakesTheSetter) {
    bind(kHandler, alarmHandler, 2);
    // The first step returns 24, the call to make, after noting the cycle. Each call 50 then
    // blocks until the handler's wakeup. The alarm with argument 88 must leave no journal line.
    const uint32_t boot = script(0, {
        [](uint8_t*, R5900Context& ctx) {
            gSetCycle = sched().eeCycle();
            setArgs(ctx, 0, kHandler, 77);
            return 24;
        },
        keep(kAlarmId), sys(50), note("woken"),
        // A released alarm never runs its handler: set, release, then wait for a tick.
        sys(24, 1, kHandler, 88), keep(kAlarmId + 4), sysWith(25, kAlarmId + 4), note("released"),
        sys(24, 40, kHandler, 99), keep(kAlarmId + 8), sys(50), note("second"), stopRun(),
    });
    startAt(boot);
    runLoop();
    // The scheduler picks the ids, so the expected text is built from the values the script kept
    // in guest memory.
    const std::string first = std::to_string(get32(rdram(), kAlarmId));
    const std::string third = std::to_string(get32(rdram(), kAlarmId + 8));
    EXPECT_EQ(journal().joined(), "alarm id=" + first + " time=0 arg=77 late-enough woken=0 released=0 alarm id=" +
                                      third + " time=40 arg=99 late-enough second=0");
    EXPECT_TRUE(s().alarms().empty()) << "a fired alarm is gone";
}

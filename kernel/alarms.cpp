// One-shot alarms of the guest kernel.
//
// An alarm is a timed event (kind 5) in the scheduler's event list. One unit of alarm
// time is 64 microseconds of guest time: 294,912,000 Hz x 0.000064 s = 18,874.368
// cycles, taken up to the next whole cycle. When it fires, the handler runs once as a
// queued interrupt-type frame (see fireAlarm).
#include <algorithm>
#include <chrono>

#include "kernel/ee_scheduler.h"
#include "kernel/kernel_errors.h"
#include "kernel/kernel_object_ids.h"
#include "runtime/function_tables.h"
#include "runtime/ps2_runtime.h"

namespace {
constexpr int64_t kNanosecondsPerAlarmUnit = 64000;
constexpr uint32_t kAlarmFailed = 0xFFFFFFFFu;
using namespace ee_errors;

int64_t steadyNowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
}  // namespace

uint32_t EeScheduler::setAlarm(uint16_t time, uint32_t handler, uint32_t argument, uint32_t gp, uint32_t sp) {
    if (handler == 0 || !tryLookupRecompiledFunction(runtime_, handler)) return kAlarmFailed;
    const int32_t id = ee_kernel_detail::allocateObjectId(nextAlarmId_, alarms_);
    if (id < 0) return kAlarmFailed;
    EeAlarm alarm;
    alarm.id = id;
    alarm.time = time;
    alarm.handler = handler;
    alarm.argument = argument;
    alarm.gp = gp;
    alarm.sp = sp;
    alarms_.emplace(id, alarm);

    // Due relative to guest time as it is now, including what the running code charged.
    advanceTime(0);
    const uint64_t units = std::max<uint64_t>(time, 1);
    scheduleEvent(eeCycle_ + units * kCyclesPerAlarmUnit,
                  steadyNowNs() + static_cast<int64_t>(units) * kNanosecondsPerAlarmUnit, kEventAlarm,
                  static_cast<uint32_t>(id));
    publishSnapshot(false);
    return static_cast<uint32_t>(id);
}

int32_t EeScheduler::releaseAlarm(int32_t id) {
    auto it = alarms_.find(id);
    if (it == alarms_.end()) return kErrNoAlarm;
    alarms_.erase(it);
    {
        std::lock_guard<std::mutex> lock(schedMutex_);
        const uint32_t payload = static_cast<uint32_t>(id);
        timedEvents_.erase(std::remove_if(timedEvents_.begin(), timedEvents_.end(),
                                          [payload](const EeTimedEvent& e) {
                                              return e.kind == kEventAlarm && e.payload == payload;
                                          }),
                           timedEvents_.end());
        updateNextEvent();
    }
    zeroBudget();
    publishSnapshot(false);
    return 0;
}

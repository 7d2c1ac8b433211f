#pragma once
// The IOP's six hardware timers ("timrman") and the vertical-blank waits ("vblank").
//
// No timer register ticks: a timer's count is worked out from the IOP time at which it
// was last set, and its compare and overflow events are absolute IOP times. The run loop
// bounds its slices by nextEventTime and calls fireDueEvents when that time is reached;
// the handlers IOP code registered then run as nested IOP calls, and their result is the
// next compare value (0 stops the timer). The hardware addresses only name the timers.
//
// GameThread only; no lock.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "iop/machine/iop_cpu_state.h"

namespace qorv::iop::detail {

class IopGuestExecutor;
class ThreadManager;

struct HardTimer {
    uint32_t hwAddress = 0;
    uint8_t sources = 0;  // accepted clock sources: 1 IOP clock, 2 13.5 MHz, 4 15,734 Hz, 8 IOP-rate
    uint8_t width = 16;
    uint16_t maxPrescale = 1;
    uint8_t interruptNumber = 0;
    uint8_t useCount = 0;  // 0 = free
    uint32_t source = 1;
    uint32_t prescale = 1;
    uint32_t setupMode = 0;
    uint32_t mode = 0;  // 0 = stopped
    uint32_t count = 0;  // at baseTime
    uint32_t compare = 0;
    uint64_t baseTime = 0;
    uint64_t nextCompareTime = ~uint64_t{0};
    uint64_t nextOverflowTime = ~uint64_t{0};
    bool isSetUp = false;
    bool running = false;
    uint32_t compareHandler = 0, compareArg = 0, compareGp = 0;
    uint32_t overflowHandler = 0, overflowArg = 0, overflowGp = 0;
};

// IOP kernel result codes of the timer library.
enum IopTimerError : int32_t {
    kTimerErrNoTimer = -150,
    kTimerErrBadId = -151,
    kTimerErrSource = -152,
    kTimerErrPrescale = -153,
    kTimerErrRunning = -154,
    kTimerErrNotSetUp = -155,
    kTimerErrRunState = -156,  // running (handlers) or not running (stop)
    kTimerErrMode = -405,
};

struct PendingTimerState;

class TimrmanHle {
public:
    static constexpr size_t kTimers = 6;
    static constexpr uint64_t kIopClock = 36864000;
    static constexpr uint64_t kNever = ~uint64_t{0};
    static constexpr uint32_t kHandlerBudget = 100000;

    TimrmanHle();
    ~TimrmanHle();

    bool handle(uint16_t function, IopCpuState& cpu, uint64_t now);
    uint64_t nextEventTime(uint64_t limit) const;
    void fireDueEvents(uint64_t now, IopGuestExecutor& executor);
    void reset();

    // The id of timer `index` and the timer an id names (null when invalid or free).
    static uint32_t timerId(size_t index);
    HardTimer* findTimer(uint32_t id);
    const HardTimer& timer(size_t index) const { return timers_[index]; }
    uint32_t currentCount(const HardTimer& timer, uint64_t now) const;
    uint64_t ticksToCycles(const HardTimer& timer, uint64_t ticks) const;
    uint32_t holdModes() const { return holdModes_; }

    void writeState(std::vector<uint8_t>& out) const;
    std::unique_ptr<PendingTimerState> parseState(const uint8_t* data, size_t size, size_t& position) const;
    void commitState(std::unique_ptr<PendingTimerState> state);
    bool readState(const uint8_t* data, size_t size, size_t& position);

private:
    void reschedule(HardTimer& timer, uint64_t now);
    void stop(HardTimer& timer, uint64_t now);

    std::array<HardTimer, kTimers> timers_{};
    uint32_t holdModes_ = 0;  // eight 4-bit fields
    bool firing_ = false;
};

struct PendingTimerState {
    std::array<HardTimer, TimrmanHle::kTimers> timers{};
    uint32_t holdModes = 0;
};

// Vertical-blank waits: the calling thread is delayed to the next blank start (4, 6) or
// to the next point 38,438 cycles into a period (5, 7) of 615,014 IOP cycles.
class VblankHle {
public:
    static constexpr uint64_t kPeriod = 615014;
    static constexpr uint64_t kEndOffset = 38438;

    explicit VblankHle(ThreadManager& threads) : threads_(threads) {}
    bool handle(uint16_t function, IopCpuState& cpu, uint64_t now);

private:
    ThreadManager& threads_;
};

}  // namespace qorv::iop::detail

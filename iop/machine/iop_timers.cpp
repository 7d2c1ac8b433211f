// IOP hardware timers by arithmetic on the IOP time, and the vertical-blank waits.
#include "iop/machine/iop_timers.h"

#include <algorithm>

#include "platform/byte_stream.h"
#include "iop/machine/iop_emulator.h"
#include "iop/machine/iop_thread_manager.h"
#include "iop/machine/state_piece.h"

namespace qorv::iop::detail {

namespace {
constexpr uint32_t kStateVersion = 1;

// Fixed properties of one timer. `sources` is a bit mask tested by accepts(), `width` is the
// counter size in bits, and `maxPrescale` is the largest divider a request may ask for.
struct TimerDefault {
    uint32_t hwAddress;
    uint8_t sources, width;
    uint16_t maxPrescale;
    uint8_t interruptNumber;
};
// Rows follow the timer index used by timers_ and packed into ids by timerId, so moving a row
// changes which id names which hardware address.
constexpr TimerDefault kDefaults[TimrmanHle::kTimers] = {
    {0xBF801100, 0x0B, 16, 1, 4},   {0xBF801110, 0x0D, 16, 1, 5},   {0xBF801120, 0x01, 16, 8, 6},
    {0xBF801480, 0x05, 32, 1, 14},  {0xBF801490, 0x01, 32, 256, 15}, {0xBF8014A0, 0x01, 32, 256, 16},
};
// Allocation prefers the timers fewest drivers need.
constexpr size_t kAllocationOrder[TimrmanHle::kTimers] = {2, 5, 4, 3, 0, 1};

// Fields not set here keep their HardTimer initializers, so the result is a free, stopped timer
// with no event pending.
HardTimer defaultTimer(size_t index) {
    HardTimer t;
    const TimerDefault& d = kDefaults[index];
    t.hwAddress = d.hwAddress;
    t.sources = d.sources;
    t.width = d.width;
    t.maxPrescale = d.maxPrescale;
    t.interruptNumber = d.interruptNumber;
    return t;
}

// Returned as 64 bits because a 32-bit timer needs 2^32 itself, one more than uint32_t can hold.
uint64_t range(const HardTimer& t) { return t.width == 16 ? 0x10000 : 0x100000000; }
// Wraps a value to the counter's width: 0x12345 becomes 0x2345 on a 16-bit timer.
uint32_t cut(const HardTimer& t, uint64_t v) { return static_cast<uint32_t>(v % range(t)); }
// Just an exact 2 or 4 in the low byte picks a slower clock; other values, 1 and 8 included, count
// at the IOP rate.
uint64_t clockRate(uint32_t source) {
    switch (source & 0xFF) {
        case 2: return 13500000;
        case 4: return 15734;
        default: return TimrmanHle::kIopClock;
    }
}
// One shared bit is enough, and source 0 matches no timer.
bool accepts(const HardTimer& t, uint32_t source) { return (t.sources & (source & 0xFF)) != 0; }
// A zero divider counts as 1, which keeps currentCount from dividing by zero.
uint64_t prescaleOf(const HardTimer& t) { return t.prescale ? t.prescale : 1; }
}  // namespace

TimrmanHle::TimrmanHle() { reset(); }
TimrmanHle::~TimrmanHle() = default;

void TimrmanHle::reset() {
    for (size_t i = 0; i < kTimers; ++i) timers_[i] = defaultTimer(i);
    holdModes_ = 0;
    firing_ = false;
}

// The top four bits hold index + 1 and the rest the address shifted right by four: index 0 gives
// 0x1BF80110, index 5 gives 0x6BF8014A.
uint32_t TimrmanHle::timerId(size_t index) {
    return (kDefaults[index].hwAddress >> 4) | static_cast<uint32_t>((index + 1) << 28);
}

// The range check limits the top four bits to 1 through 6, so the array index stays within
// timers_. The id of a free timer is refused until that timer is allocated again.
HardTimer* TimrmanHle::findTimer(uint32_t id) {
    if (id <= 0x0FFFFFFF || id >= 0x70000000) return nullptr;
    HardTimer& t = timers_[(id >> 28) - 1];
    if (t.useCount == 0 || (id & 0x0FFFFFFF) != t.hwAddress >> 4) return nullptr;
    return &t;
}

// A 128-bit product: a running timer's elapsed cycles times the clock rate passes 64
// bits after about four hours of IOP time.
uint32_t TimrmanHle::currentCount(const HardTimer& t, uint64_t now) const {
    // A `now` at or before the base adds nothing; the unsigned subtraction below would wrap to a
    // huge elapsed time.
    if (!t.running || now <= t.baseTime) return cut(t, t.count);
    // Rounds down to whole ticks. With source 2 and no prescale, 36,864 cycles make 13,500 ticks.
    const unsigned __int128 ticks =
        static_cast<unsigned __int128>(now - t.baseTime) * clockRate(t.source) / (prescaleOf(t) * kIopClock);
    return cut(t, static_cast<uint64_t>((t.count + ticks) % range(t)));
}

// Zero ticks stands for a full turn of the counter, because an event at the current count is next
// reached after a whole wrap.
uint64_t TimrmanHle::ticksToCycles(const HardTimer& t, uint64_t ticks) const {
    const unsigned __int128 scaled = static_cast<unsigned __int128>(ticks ? ticks : range(t)) * prescaleOf(t);
    const uint64_t rate = clockRate(t.source);
    unsigned __int128 cycles = scaled;
    // Rounds up so that currentCount has reached the tick by the time the event is due. One tick
    // at 15,734 Hz is 2,342.95 cycles and becomes 2,343.
    if (rate != kIopClock) cycles = (scaled * kIopClock + rate - 1) / rate;
    return std::max<uint64_t>(static_cast<uint64_t>(cycles), 1);
}

// Brings the count up to `now` and works out both event times again. Callers that set a new count
// must set baseTime to `now` first, or currentCount would add the ticks since the old base to it.
// Events without a handler stay at kNever and so don't shorten the run loop's slices.
void TimrmanHle::reschedule(HardTimer& t, uint64_t now) {
    t.nextCompareTime = t.nextOverflowTime = kNever;
    if (!t.running) return;
    t.count = currentCount(t, now);
    t.baseTime = now;
    // The distance is taken modulo the range: on a 16-bit timer with count 0xFFF0 and compare 0x10
    // it is 32 ticks. An equal compare gives 0, which ticksToCycles turns into a full wrap.
    if (t.compareHandler) t.nextCompareTime = now + ticksToCycles(t, (uint64_t{t.compare} + range(t) - t.count) % range(t));
    if (t.overflowHandler) t.nextOverflowTime = now + ticksToCycles(t, range(t) - t.count);
}

// The count must be taken while `running` is still set, since currentCount ignores elapsed time on
// a stopped timer. Clearing `mode` also hides the timer from function 5.
void TimrmanHle::stop(HardTimer& t, uint64_t now) {
    t.count = currentCount(t, now);
    t.baseTime = now;
    t.running = false;
    t.mode = 0;
    t.nextCompareTime = t.nextOverflowTime = kNever;
}

// `running` needs no test here, as stop() and the defaults leave both event times at kNever.
uint64_t TimrmanHle::nextEventTime(uint64_t limit) const {
    for (const HardTimer& t : timers_) limit = std::min({limit, t.nextCompareTime, t.nextOverflowTime});
    return limit;
}

// Serves one library call with arguments in registers 4 to 7 and the result in register 2. False
// means the function isn't handled and the registers are untouched. The first switch covers calls
// that take no timer id; the second needs a valid id in a0.
bool TimrmanHle::handle(uint16_t function, IopCpuState& cpu, uint64_t now) {
    if (function < 3 || function > 24 || function == 19) return false;
    const uint32_t a0 = cpu.gpr[4], a1 = cpu.gpr[5], a2 = cpu.gpr[6], a3 = cpu.gpr[7];
    uint32_t& v0 = cpu.gpr[2];
    auto result = [&](int32_t r) {
        v0 = static_cast<uint32_t>(r);
        return true;
    };
    switch (function) {
        case 3:
        case 15:
        case 18: return result(0);
        case 4:
            for (size_t i : kAllocationOrder) {
                HardTimer& t = timers_[i];
                // The width must match exactly, while the prescale limit may exceed the request.
                // Asking for source 1, 32 bits and prescale 1 skips timer 2 for its width and
                // takes timer 5.
                if (t.useCount || !accepts(t, a0) || t.width != a1 || t.maxPrescale < a2) continue;
                t.useCount = 1;
                t.source = a0;
                t.prescale = a2 ? a2 : 1;
                t.baseTime = now;
                return result(static_cast<int32_t>(timerId(i)));
            }
            return result(kTimerErrNoTimer);
        case 5:
            for (size_t i = 0; i < kTimers; ++i) {
                HardTimer& t = timers_[i];
                // Shares a timer that is already in use with a non-zero mode whose bits under mask
                // a3 equal a2. Each match adds a user, so function 6 must be called once more
                // before the timer is freed.
                if (!t.useCount || !t.mode || !accepts(t, a0) || t.width != a1 || (a3 & t.mode) != a2) continue;
                ++t.useCount;
                return result(static_cast<int32_t>(timerId(i)));
            }
            return result(kTimerErrNoTimer);
        case 13:
            // The low three bits of a0 pick the field: a0 = 2 and a1 = 5 replace bits 8 to 11 with
            // 5.
            holdModes_ = (holdModes_ & ~(0xFu << (4 * (a0 & 7)))) | (a1 & 0xF) << (4 * (a0 & 7));
            return result(0);
        case 14: return result(static_cast<int32_t>((holdModes_ >> (4 * (a0 & 7))) & 0xF));
        default: break;
    }
    HardTimer* t = findTimer(a0);
    if (!t) return result(kTimerErrBadId);
    switch (function) {
        case 6:
            // findTimer refuses free timers, so the use count can't drop below zero here. The last
            // release restores the defaults, which also drops the handlers and any pending events.
            if (--t->useCount == 0) *t = defaultTimer(static_cast<size_t>(t - timers_.data()));
            return result(0);
        case 7:
            if (a1) {
                t->mode = a1;
                // `running` has to be set before reschedule, which otherwise leaves both events at
                // kNever.
                t->running = true;
                t->count = cut(*t, t->count);
                t->baseTime = now;
                reschedule(*t, now);
            } else {
                stop(*t, now);
            }
            return result(0);
        case 8:
        case 17: return result(static_cast<int32_t>(t->mode));
        case 9:
            t->count = cut(*t, a1);
            t->baseTime = now;
            reschedule(*t, now);
            return result(0);
        case 10: return result(static_cast<int32_t>(currentCount(*t, now)));
        case 11:
            t->compare = cut(*t, a1);
            reschedule(*t, now);
            return result(0);
        case 12: return result(static_cast<int32_t>(t->compare));
        case 16: return result(t->interruptNumber);
        case 20:
            // Handlers change only while the timer is stopped, so no event times need updating;
            // the next start picks them up. Register 28, the caller's global pointer, is kept so
            // that the handler runs with it.
            if (t->running) return result(kTimerErrRunState);
            t->compare = cut(*t, a1);
            t->compareHandler = a2;
            t->compareArg = a3;
            t->compareGp = cpu.gpr[28];
            return result(0);
        case 21:
            if (t->running) return result(kTimerErrRunState);
            t->overflowHandler = a1;
            t->overflowArg = a2;
            t->overflowGp = cpu.gpr[28];
            return result(0);
        case 22:
            if (t->running) return result(kTimerErrRunning);
            // Every check comes before the first store, so a refused setup leaves the earlier one
            // in force.
            if (a2 != 0 && a2 != 1 && a2 != 3 && a2 != 5 && a2 != 7) return result(kTimerErrMode);
            if (!accepts(*t, a1)) return result(kTimerErrSource);
            if (a3 == 0 || a3 > t->maxPrescale) return result(kTimerErrPrescale);
            t->source = a1;
            t->setupMode = a2;
            t->prescale = a3;
            t->isSetUp = true;
            return result(0);
        case 23:
            if (t->running) return result(kTimerErrRunning);
            if (!t->isSetUp) return result(kTimerErrNotSetUp);
            t->count = 0;
            t->baseTime = now;
            t->running = true;
            // The top bit keeps `mode` non-zero even when the setup mode is 0, because a zero mode
            // means stopped.
            t->mode = t->setupMode | 0x80000000u;
            reschedule(*t, now);
            return result(0);
        case 24:
            if (!t->running) return result(kTimerErrRunState);
            stop(*t, now);
            return result(0);
        default: return false;
    }
}

void TimrmanHle::fireDueEvents(uint64_t now, IopGuestExecutor& executor) {
    // A handler runs guest code that may lead back here; the nested call then returns at once. The
    // guard clears the flag on every way out.
    if (firing_) return;
    firing_ = true;
    struct Guard {
        bool& flag;
        ~Guard() { flag = false; }
    } guard{firing_};
    for (HardTimer& t : timers_) {
        if (!t.running) continue;
        bool compareEvent;
        // Each timer fires at most one event per call, and compare goes first when both are due.
        if (now >= t.nextCompareTime)
            compareEvent = true;
        else if (now >= t.nextOverflowTime)
            compareEvent = false;
        else
            continue;
        // Cleared before the handler runs, so nextEventTime doesn't keep reporting an event that
        // is already being served.
        t.nextCompareTime = t.nextOverflowTime = kNever;
        const uint32_t handler = compareEvent ? t.compareHandler : t.overflowHandler;
        uint32_t r = 0;
        if (handler)
            r = executor.callWithBudget(handler, compareEvent ? t.compareArg : t.overflowArg, 0, 0, 0,
                                        compareEvent ? t.compareGp : t.overflowGp, kHandlerBudget);
        if (!t.running) continue;  // the handler stopped it
        if (r == 0) {
            stop(t, now);
            continue;
        }
        // Only a compare handler's result becomes the new compare value; from an overflow handler
        // it just keeps the timer going.
        if (compareEvent) t.compare = cut(t, r);
        // The counter restarts after every event.
        t.count = 0;
        t.baseTime = now;
        // A result of 0x10000 on a 16-bit timer is cut to 0, so the next compare comes after
        // 65,536 ticks.
        if (t.compareHandler) t.nextCompareTime = now + ticksToCycles(t, t.compare % range(t));
        if (t.overflowHandler) t.nextOverflowTime = now + ticksToCycles(t, 0);
    }
}

// The order and widths here must match parseState field by field, and a change of layout needs a
// new kStateVersion. `firing_` is left out, as commitState clears it.
void TimrmanHle::writeState(std::vector<uint8_t>& out) const {
    ByteWriter w(out);
    w.u32(kStateVersion);
    w.u32(holdModes_);
    for (const HardTimer& t : timers_) {
        w.u32(t.hwAddress);
        w.u8(t.sources);
        w.u8(t.width);
        w.u16(t.maxPrescale);
        w.u8(t.interruptNumber);
        w.u8(t.useCount);
        for (uint32_t v : {t.source, t.prescale, t.setupMode, t.mode, t.count, t.compare}) w.u32(v);
        w.u64(t.baseTime);
        w.u64(t.nextCompareTime);
        w.u64(t.nextOverflowTime);
        w.u8(t.isSetUp ? 1 : 0);
        w.u8(t.running ? 1 : 0);
        for (uint32_t v : {t.compareHandler, t.compareArg, t.compareGp, t.overflowHandler, t.overflowArg, t.overflowGp})
            w.u32(v);
    }
}

// Reads into a separate object and moves `position` only on success, so a truncated or foreign
// block leaves both the live timers and the caller's position as they were.
std::unique_ptr<PendingTimerState> TimrmanHle::parseState(const uint8_t* data, size_t size, size_t& position) const {
    if (!data || position > size) return nullptr;
    ByteReader r(data, size, position);
    auto s = std::make_unique<PendingTimerState>();
    uint32_t version;
    if (!r.u32(version) || version != kStateVersion || !r.u32(s->holdModes)) return nullptr;
    for (HardTimer& t : s->timers) {
        uint8_t setUp, running;
        if (!r.u32(t.hwAddress) || !r.u8(t.sources) || !r.u8(t.width) || !r.u16(t.maxPrescale) ||
            !r.u8(t.interruptNumber) || !r.u8(t.useCount) || !r.u32(t.source) || !r.u32(t.prescale) ||
            !r.u32(t.setupMode) || !r.u32(t.mode) || !r.u32(t.count) || !r.u32(t.compare) || !r.u64(t.baseTime) ||
            !r.u64(t.nextCompareTime) || !r.u64(t.nextOverflowTime) || !r.u8(setUp) || !r.u8(running) ||
            !r.u32(t.compareHandler) || !r.u32(t.compareArg) || !r.u32(t.compareGp) || !r.u32(t.overflowHandler) ||
            !r.u32(t.overflowArg) || !r.u32(t.overflowGp))
            return nullptr;
        t.isSetUp = setUp != 0;
        t.running = running != 0;
    }
    position = r.position();
    return s;
}

void TimrmanHle::commitState(std::unique_ptr<PendingTimerState> s) {
    if (!s) return;
    timers_ = s->timers;
    holdModes_ = s->holdModes;
    firing_ = false;
}

bool TimrmanHle::readState(const uint8_t* data, size_t size, size_t& position) {
    return readStatePiece(*this, data, size, position);
}

bool VblankHle::handle(uint16_t function, IopCpuState& cpu, uint64_t now) {
    uint64_t wake;
    switch (function) {
        case 4:
        // Strictly after `now`: a call exactly at 615,014 waits until 1,230,028.
        case 6: wake = (now / kPeriod + 1) * kPeriod; break;
        case 5:
        case 7:
            wake = now - now % kPeriod + kEndOffset;
            // Past this period's point, the wait goes to the next one: at 40,000 the point 38,438
            // is over, so the thread wakes at 653,452.
            if (wake <= now) wake += kPeriod;
            break;
        case 8:
        case 9: cpu.gpr[2] = 0; return true;
        default: return false;
    }
    threads_.delayCurrentThread(wake, cpu);
    cpu.gpr[2] = 0;
    return true;
}

}  // namespace qorv::iop::detail

// The four EE timers. They advance only when the scheduler folds elapsed guest cycles in
// (advanceTimers), so a timer register is current only after that fold, which the
// per-thread timer-access notifier asks the scheduler for before every access.

#include "runtime/ps2_memory.h"

namespace {

// Guest cycles are turned into 16-bit timer counts by integer arithmetic that carries the
// remainder in each timer's phase, so no time is lost between calls. advanceTimers moves the
// counting timers and returns a bit per timer that raised an interrupt, while
// cyclesToNextTimerEvent predicts when that next happens. The two must apply the same compare,
// overflow and flag conditions. Both skip timers whose bit is clear in countingTimerMask, which
// timerWrite keeps equal to the CUE bits.
constexpr uint64_t kCyclesPerSecond = PS2Memory::kEeClockHz;
// Timer ticks per second of guest time, by MODE.CLKS.
constexpr uint64_t kRates[4] = {147456000ull, 9216000ull, 576000ull, 15734ull};

// EQUF and OVFF are latches: while one is set, its event raises nothing more until the guest
// clears it by writing 1 to MODE.
constexpr uint32_t ZRET = 1u << 6, CUE = 1u << 7, CMPE = 1u << 8, OVFE = 1u << 9, EQUF = 1u << 10, OVFF = 1u << 11;

constexpr uint32_t GIF_STAT = 0x10003020;

struct NotifierSlot {
    PS2Memory::TimerAccessNotifier callback = nullptr;
    void* context = nullptr;
    PS2Memory* owner = nullptr;
};
// Each thread holds one notifier. The owner check in notifyTimerAccess keeps it from firing for a
// different PS2Memory used on the same thread.
thread_local NotifierSlot t_notifier;

}  // namespace

void PS2Memory::setTimerAccessNotifier(PS2Memory* memory, void* context, TimerAccessNotifier callback) {
    t_notifier = NotifierSlot{callback, context, memory};
}

void PS2Memory::notifyTimerAccess(bool afterWrite) {
    if (t_notifier.callback && t_notifier.owner == this) t_notifier.callback(t_notifier.context, afterWrite);
}

uint32_t PS2Memory::timerRead(uint32_t timer, uint32_t reg) {
    const EeTimer& t = timers_[timer];
    switch (reg) {
    case 0: return t.count & 0xFFFF;
    case 1: return t.mode & 0xFFF;
    case 2: return t.comp & 0xFFFF;
    default: return t.hold & 0xFFFF;
    }
}

void PS2Memory::timerWrite(uint32_t timer, uint32_t reg, uint32_t value) {
    EeTimer& t = timers_[timer];
    switch (reg) {
    case 0:
        t.count = value & 0xFFFF;
        // A newly written count starts on a whole tick, so the old fraction is dropped.
        t.phase = 0;
        break;
    case 1: {
        // EQUF and OVFF clear where 1 is written; bits 0-9 take the value.
        const uint32_t next = (t.mode & ~value & 0x0C00u) | (value & 0x03FFu);
        // The fraction was accumulated at the old clock rate, so it is dropped when CLKS or CUE
        // changes. Other MODE writes, such as clearing a flag, keep it.
        if ((next ^ t.mode) & (3u | CUE)) t.phase = 0;
        t.mode = next;
        if (next & CUE) extra_.countingTimerMask |= static_cast<uint8_t>(1u << timer);
        else extra_.countingTimerMask &= static_cast<uint8_t>(~(1u << timer));
        break;
    }
    case 2: t.comp = value & 0xFFFF; break;
    default: t.hold = value & 0xFFFF; break;
    }
}

void PS2Memory::resetTimers() {
    timers_ = {};
    extra_.gifFifoClearPending = 0;
    extra_.countingTimerMask = 0;
}

uint32_t PS2Memory::advanceTimers(uint64_t cycles) {
    if (cycles == 0) return 0;
    // A pending FIFO clear is applied at the first nonzero advance, even when no timer is
    // counting, by zeroing GIF_STAT bits 24-28.
    if (extra_.gifFifoClearPending) {
        if (hasRegister(GIF_STAT)) writeRegisterRaw(GIF_STAT, readRegisterRaw(GIF_STAT) & 0xE0FFFFFFu);
        extra_.gifFifoClearPending = 0;
    } else if (extra_.countingTimerMask == 0) {
        return 0;
    }
    uint32_t raised = 0;
    for (uint32_t i = 0; i < 4; ++i) {
        if (!(extra_.countingTimerMask & (1u << i))) continue;
        EeTimer& t = timers_[i];
        if (!(t.mode & CUE)) continue;
        const uint64_t rate = kRates[t.mode & 3];
        uint64_t ticks;
        // Whole seconds are split off so that the product with rate stays within 64 bits for long
        // spans.
        if (cycles >= kCyclesPerSecond) {
            const uint64_t whole = cycles / kCyclesPerSecond;
            const uint64_t acc = (cycles - whole * kCyclesPerSecond) * rate + t.phase;
            ticks = whole * rate + acc / kCyclesPerSecond;
            t.phase = acc % kCyclesPerSecond;
        } else {
            const uint64_t acc = cycles * rate + t.phase;
            if (acc < kCyclesPerSecond) {
                t.phase = acc;
                continue;
            }
            ticks = acc / kCyclesPerSecond;
            t.phase = acc % kCyclesPerSecond;
        }
        if (ticks == 0) continue;
        const uint64_t count = t.count & 0xFFFF;
        const uint64_t comp = t.comp & 0xFFFF;
        uint64_t toCompare = (comp - count) & 0xFFFF;
        // Equal values mean the match has already happened, so the next one is a full wrap away.
        if (toCompare == 0) toCompare = 0x10000;
        const uint64_t toOverflow = 0x10000 - count;
        bool overflowed;
        if (t.mode & ZRET) {
            // With ZRET the count restarts at the compare, so it overflows only if the wrap comes
            // no later. From count 0xFFF0 with comp 0x10, toOverflow is 0x10 and toCompare 0x20;
            // 0x25 ticks overflow, match, and leave count 5. A comp of 0 wraps at 0x10000 instead,
            // avoiding a division by zero.
            overflowed = ticks >= toOverflow && toOverflow <= toCompare;
            if (ticks >= toCompare)
                t.count = static_cast<uint32_t>(comp ? (ticks - toCompare) % comp : (ticks - toCompare) & 0xFFFF);
            else
                t.count = static_cast<uint32_t>((count + ticks) & 0xFFFF);
        } else {
            overflowed = ticks >= toOverflow;
            t.count = static_cast<uint32_t>((count + ticks) & 0xFFFF);
        }
        // Several matches within one advance raise a single interrupt, and compare and overflow
        // share the timer's bit.
        if (ticks >= toCompare && (t.mode & CMPE) && !(t.mode & EQUF)) {
            t.mode |= EQUF;
            raised |= 1u << i;
        }
        if (overflowed && (t.mode & OVFE) && !(t.mode & OVFF)) {
            t.mode |= OVFF;
            raised |= 1u << i;
        }
    }
    return raised;
}

uint64_t PS2Memory::cyclesToNextTimerEvent() const {
    constexpr uint64_t kNone = ~0ull;
    if (extra_.countingTimerMask == 0) return kNone;
    uint64_t best = kNone;
    for (uint32_t i = 0; i < 4; ++i) {
        if (!(extra_.countingTimerMask & (1u << i))) continue;
        const EeTimer& t = timers_[i];
        if (!(t.mode & CUE)) continue;
        const uint64_t count = t.count & 0xFFFF;
        const uint64_t comp = t.comp & 0xFFFF;
        uint64_t toCompare = (comp - count) & 0xFFFF;
        if (toCompare == 0) toCompare = 0x10000;
        const uint64_t toOverflow = 0x10000 - count;
        uint64_t ticks = kNone;
        // Only events that could still raise an interrupt count, so a latched flag removes its
        // event from the forecast.
        if ((t.mode & CMPE) && !(t.mode & EQUF)) ticks = toCompare;
        if ((!(t.mode & ZRET) || toOverflow <= toCompare) && (t.mode & OVFE) && !(t.mode & OVFF))
            ticks = ticks < toOverflow ? ticks : toOverflow;
        if (ticks == kNone) continue;
        // The division below rounds up. With 10 cycles per second, rate 3, phase 4 and 2 ticks
        // wanted, it gives 6: six cycles accumulate 22, past the 20 needed, while five reach only
        // 19.
        const uint64_t rate = kRates[t.mode & 3];
        // The least cycle count after which the phase has reached `ticks` whole ticks.
        uint64_t cycles = (ticks * kCyclesPerSecond - t.phase - 1 + rate) / rate;
        if (cycles < 1) cycles = 1;
        if (cycles < best) best = cycles;
    }
    return best;
}

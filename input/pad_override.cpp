/*
 * Stores the scripted pad state behind its own mutex and the guest-input block as a lone atomic
 * flag. The two are independent: setting or clearing one leaves the other as it was.
 */
#include "input/pad_override.h"

#include <atomic>
#include <mutex>

namespace {

struct PadOverride {
    std::mutex mutex;
    PadOverrideState state;
};

PadOverride& padOverride() {
    static PadOverride o;
    return o;
}

std::atomic<bool> guestInputBlocked{false};

}  // namespace

void PadSetOverride(uint16_t buttonsActiveLow, uint8_t lx, uint8_t ly, uint8_t rx, uint8_t ry) {
    PadOverride& o = padOverride();
    // All fields change under one lock, so PadGetOverride never copies buttons from one call with
    // sticks from another.
    std::lock_guard<std::mutex> lock(o.mutex);
    o.state.active = true;
    o.state.buttons = buttonsActiveLow;
    o.state.lx = lx;
    o.state.ly = ly;
    o.state.rx = rx;
    o.state.ry = ry;
}

PadOverrideState PadGetOverride() {
    PadOverride& o = padOverride();
    std::lock_guard<std::mutex> lock(o.mutex);
    return o.state;
}

void PadResetOverride() {
    PadOverride& o = padOverride();
    std::lock_guard<std::mutex> lock(o.mutex);
    // The default state is inactive, with no button pressed (0xFFFF, active low) and the sticks
    // centred at 128.
    o.state = PadOverrideState{};
}

void PadSetGuestInputBlocked(bool blocked) { guestInputBlocked.store(blocked, std::memory_order_relaxed); }
bool PadGuestInputBlocked() { return guestInputBlocked.load(std::memory_order_relaxed); }

#pragma once
// The host-input override and the guest-input block: the automated-test harness drives
// the guest's pads with a scripted state, and the quick-settings menu hides host input
// from the guest while it is open. Both are read by the pad reply builder.

#include <cstdint>

struct PadOverrideState {
    bool active = false;
    uint16_t buttons = 0xFFFF;  // active low, as the guest reads it
    uint8_t lx = 128, ly = 128, rx = 128, ry = 128;
};

// Stores the override under the override mutex and turns it on for good: from then
// on every port's reply is built from it instead of host input.
void PadSetOverride(uint16_t buttonsActiveLow, uint8_t lx, uint8_t ly, uint8_t rx, uint8_t ry);
PadOverrideState PadGetOverride();
// Turns the override off again. Nothing in a run does; tests start from a clean state.
void PadResetOverride();

// While set, the guest's pad reads report a neutral pad and the mouse camera is off.
void PadSetGuestInputBlocked(bool blocked);
bool PadGuestInputBlocked();

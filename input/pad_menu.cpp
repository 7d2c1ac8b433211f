/*
 * Turns one frame of host input into at most one binding, trying keys, then mouse buttons, then
 * the wheel. The first match returns at once, and `out` is written only when the result is true.
 */
#include "input/pad_menu.h"

#include <cmath>

namespace {
PadBinding key(int code) { return PadBinding{kPadBindKey, code}; }
}  // namespace

bool PadCaptureHostInput(const PadHostInputFrame& frame, PadBinding& out, bool& escapePressed) {
    escapePressed = false;
    if (!frame.windowReady || !frame.focused) return false;
    // Escape gets its own pass over the whole list, so it wins even behind a bindable key: with 65
    // and 256 pressed, nothing is captured.
    for (int code : frame.keysPressed) {
        if (code == 256) {
            escapePressed = true;
            return false;
        }
    }
    for (int code : frame.keysPressed) {
        if (code < 1 || code > 511 || (code >= 290 && code <= 301)) continue;
        if (PadBindingName(key(code)).empty()) continue;
        out = key(code);
        return true;
    }
    for (int b = 0; b < 5; ++b) {
        if (frame.mousePressed[b]) {
            out = PadBinding{kPadBindMouse, b};
            return true;
        }
    }
    // The finite test keeps an infinite wheel value from counting as a movement.
    if (std::isfinite(frame.wheel) && frame.wheel > 0.05f) {
        out = PadBinding{kPadBindWheelUp, 0};
        return true;
    }
    if (std::isfinite(frame.wheel) && frame.wheel < -0.05f) {
        out = PadBinding{kPadBindWheelDown, 0};
        return true;
    }
    return false;
}

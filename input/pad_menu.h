#pragma once
// The pad layer's side of the quick-settings menu: the remapper's capture of a host
// input and the pad's menu navigation edges (bindings and their names:
// input/pad_bindings.h).
//
// The capture works on a snapshot of this frame's host input that the host shell fills
// from its window (the pad layer itself does not own the window).

#include <cstdint>
#include <string>
#include <vector>

#include "input/pad_bindings.h"

// What the host window reported this frame, for the capture.
struct PadHostInputFrame {
    bool windowReady = false;
    bool focused = false;
    std::vector<int> keysPressed;  // key codes pressed this frame, ascending
    bool mousePressed[5] = {};     // left, right, middle, side, extra
    float wheel = 0.0f;            // wheel movement of this frame
};

// The first pressed host input of the frame: a named key (1..511 except Escape and the
// function keys), else one of the five mouse buttons, else the wheel beyond 0.05.
// Escape captures nothing and is reported through `escapePressed`. Nothing is captured
// without a ready, focused window.
bool PadCaptureHostInput(const PadHostInputFrame& frame, PadBinding& out, bool& escapePressed);

// The pad's menu edges of this frame, from the pad on port 0 of the last poll. Directions
// fire when pressed (or the left stick is pushed past a quarter), again after 350 ms and
// then every 110 ms; the buttons fire once per press. `menu` fires on guide, SELECT with
// R3, or L3 with R3. Main thread, once per frame after padHostPoll.
struct PadMenuInput {
    uint8_t up = 0, down = 0, left = 0, right = 0;
    uint8_t cross = 0, circle = 0, l1 = 0, r1 = 0;
    uint8_t menu = 0;
};
PadMenuInput PadMenuNavigation();
// The menu-toggle edge of the last poll (guide, or SELECT with R3), cleared by the call.
bool PadTakeMenuToggle();

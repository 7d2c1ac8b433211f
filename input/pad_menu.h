#pragma once
// The pad layer's side of the quick-settings menu: host-input bindings and their key
// names, the remapper's capture of a host input, the per-input binding texts, and the
// pad's menu navigation edges.
//
// The capture works on a snapshot of this frame's host input that the host shell fills
// from its window (the pad layer itself does not own the window).

#include <cstdint>
#include <string>
#include <vector>

// One host input bound to a pad input. Kinds: 0 keyboard key (code 1..511), 1 mouse
// button (code 0..7), 2 wheel up and 3 wheel down (code 0).
struct PadBinding {
    uint8_t kind = 0;
    int32_t code = 0;
    bool operator==(const PadBinding&) const = default;
};

inline constexpr int kPadInputCount = 24;

// "Space", "Enter", "WheelUp", "MouseLeft", letters and digits as themselves; empty for
// codes without a name (the function keys among them).
std::string PadBindingName(const PadBinding& binding);
// Accepts every name PadBindingName prints plus the usual aliases (case, blanks, '_'
// and '-' ignored). False for an empty or unknown name.
bool PadParseBindingName(const std::string& text, PadBinding& out);
// The preset's default list for an input (preset 1 the keyboard-and-mouse layout, any
// other the classic one); empty for inputs of 24 and above.
std::vector<PadBinding> PadDefaultBindings(int preset, int input);

// The input's effective bindings (custom list, else the preset default) as names joined
// with ", "; empty for inputs outside 0..23.
std::string PadBindingText(int input);
// An empty or unparsable text puts the input back on its preset; otherwise the parsed
// list becomes its custom binding. Inputs outside 0..23 are ignored.
void PadSetBindingText(int input, const std::string& text);
// Drops one input's custom binding (back to the preset); outside 0..23 ignored.
void PadResetBinding(int input);
bool PadBindingIsCustom(int input);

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

// The pad's menu edges of this frame (with the pad layer's auto-repeat).
struct PadMenuInput {
    uint8_t up = 0, down = 0, left = 0, right = 0;
    uint8_t cross = 0, circle = 0, l1 = 0, r1 = 0;
    uint8_t menu = 0;
};
// Without host pads wired into the pad layer there are no edges: all flags are 0.
PadMenuInput PadMenuNavigation();
// The pad's pending menu-toggle request (guide button, Select+R3); none without pads.
bool PadTakeMenuToggle();

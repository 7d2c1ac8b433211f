#pragma once
// The 24 remappable pad inputs and the host inputs bound to them: their names as the
// settings file writes them, the parsers that read them back, and the two presets'
// default lists. Key codes are the window layer's (GLFW's, equal to raylib's).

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

inline constexpr uint8_t kPadBindKey = 0;
inline constexpr uint8_t kPadBindMouse = 1;
inline constexpr uint8_t kPadBindWheelUp = 2;
inline constexpr uint8_t kPadBindWheelDown = 3;

// Pad inputs: 0-15 the buttons (up, down, left, right, square, cross, circle, triangle,
// l1, r1, l2, r2, start, select, l3, r3), 16-23 the stick directions (ls_up, ls_down,
// ls_left, ls_right, rs_up, rs_down, rs_left, rs_right).
inline constexpr int kPadInputCount = 24;

// The settings key of an input ("up" ... "rs_right"); empty for 24 and above.
std::string PadInputName(int input);
// A settings key or remapper identifier: the names and their aliases ("x", "moveup",
// "camleft", ...), normalised first.
bool PadParseInputName(const std::string& text, int& input);

// Drops whitespace, '_' and '-', lower-cases the rest.
std::string PadNormalizeKeyName(const std::string& text);

// "Space", "Enter", "WheelUp", "MouseLeft", letters and digits as themselves; empty for
// codes without a name (the function keys among them).
std::string PadBindingName(const PadBinding& binding);
// Accepts every name PadBindingName prints plus the usual aliases and the function keys
// "f1".."f12". False for an empty or unknown name.
bool PadParseBindingName(const std::string& text, PadBinding& out);
// Splits at every ',', drops pieces that do not parse and repeats; first-seen order.
std::vector<PadBinding> PadParseBindingList(const std::string& text);
// The preset's default list for an input (preset 1 the keyboard-and-mouse layout, any
// other the classic one); empty for inputs of 24 and above.
std::vector<PadBinding> PadDefaultBindings(int preset, int input);

/*
 * Translates between the settings file's text and the numeric pad inputs and host bindings, and
 * supplies the default lists of the two presets. The parsers first pass their text through
 * PadNormalizeKeyName and then search constant tables, so the alias and key spellings in those
 * tables must already be normalised. A binding list is cut at its commas and handed piece by piece
 * to the single-binding parser. Printing goes through separate tables that hold one spelling per
 * code. No mutable state is kept, so the functions need no lock and no call order.
 */
#include "input/pad_binding_names.h"

#include <array>
#include <cctype>

namespace {

struct InputName {
    const char* name;
    // Slots left out of an initialiser are null, and the lookup skips them.
    const char* aliases[2];
};

// The position is the pad input number, so the order must agree with the cases of
// PadDefaultBindings: row 4 is "square" and case 4 holds its defaults. With fewer rows than
// kPadInputCount the array would still compile but end in null names, which cannot be turned into
// a std::string.
constexpr std::array<InputName, kPadInputCount> kInputs = {{
    {"up", {"dpadup"}},
    {"down", {"dpaddown"}},
    {"left", {"dpadleft"}},
    {"right", {"dpadright"}},
    {"square", {}},
    {"cross", {"x"}},
    {"circle", {"o"}},
    {"triangle", {}},
    {"l1", {}},
    {"r1", {}},
    {"l2", {}},
    {"r2", {}},
    {"start", {}},
    {"select", {}},
    {"l3", {}},
    {"r3", {}},
    {"ls_up", {"leftstickup", "moveup"}},
    {"ls_down", {"leftstickdown", "movedown"}},
    {"ls_left", {"leftstickleft", "moveleft"}},
    {"ls_right", {"leftstickright", "moveright"}},
    {"rs_up", {"rightstickup", "camup"}},
    {"rs_down", {"rightstickdown", "camdown"}},
    {"rs_left", {"rightstickleft", "camleft"}},
    {"rs_right", {"rightstickright", "camright"}},
}};

// Used in both directions: the printing table is searched by code, the parsing table by name,
// where several names may share one code.
struct KeyName {
    const char* name;
    int code;
};

// Printed names of the keys other than letters, digits and the keypad digits.
constexpr KeyName kPrintedKeys[] = {
    {"Space", 32},        {"Apostrophe", 39}, {"Comma", 44},      {"Minus", 45},       {"Period", 46},
    {"Slash", 47},        {"Semicolon", 59},  {"Equal", 61},      {"LeftBracket", 91}, {"Backslash", 92},
    {"RightBracket", 93}, {"Grave", 96},      {"Escape", 256},    {"Enter", 257},      {"Tab", 258},
    {"Backspace", 259},   {"Insert", 260},    {"Delete", 261},    {"Right", 262},      {"Left", 263},
    {"Down", 264},        {"Up", 265},        {"PageUp", 266},    {"PageDown", 267},   {"Home", 268},
    {"End", 269},         {"KPEnter", 335},   {"LeftShift", 340}, {"LeftCtrl", 341},   {"LeftAlt", 342},
    {"RightShift", 344},  {"RightCtrl", 345}, {"RightAlt", 346},
};

// The parser's key-name table (normalised names), in its order.
constexpr KeyName kParsedKeys[] = {
    {"space", 32},        {"spacebar", 32},    {"enter", 257},       {"return", 257},     {"tab", 258},
    {"backspace", 259},   {"bs", 259},         {"escape", 256},      {"esc", 256},        {"up", 265},
    {"arrowup", 265},     {"down", 264},       {"arrowdown", 264},   {"left", 263},       {"arrowleft", 263},
    {"right", 262},       {"arrowright", 262}, {"leftshift", 340},   {"lshift", 340},     {"rightshift", 344},
    {"rshift", 344},      {"leftctrl", 341},   {"leftcontrol", 341}, {"lctrl", 341},      {"rightctrl", 345},
    {"rightcontrol", 345}, {"rctrl", 345},     {"leftalt", 342},     {"lalt", 342},       {"rightalt", 346},
    {"ralt", 346},        {"insert", 260},     {"delete", 261},      {"del", 261},        {"home", 268},
    {"end", 269},         {"pageup", 266},     {"pgup", 266},        {"pagedown", 267},   {"pgdn", 267},
    {"minus", 45},        {"equal", 61},       {"comma", 44},        {"period", 46},      {"slash", 47},
    {"semicolon", 59},    {"apostrophe", 39},  {"grave", 96},        {"leftbracket", 91}, {"rightbracket", 93},
    {"backslash", 92},    {"kp0", 320},        {"kp1", 321},         {"kp2", 322},        {"kp3", 323},
    {"kp4", 324},         {"kp5", 325},        {"kp6", 326},         {"kp7", 327},        {"kp8", 328},
    {"kp9", 329},         {"kpenter", 335},    {"f1", 290},          {"f2", 291},         {"f3", 292},
    {"f4", 293},          {"f5", 294},         {"f6", 295},          {"f7", 296},         {"f8", 297},
    {"f9", 298},          {"f10", 299},        {"f11", 300},         {"f12", 301},
};
// Has to be changed together with the table whenever an alias is added or removed.
static_assert(std::size(kParsedKeys) == 74);

struct MouseName {
    const char* name;
    PadBinding binding;
};

// The names are compared as they stand, so they must be lower-case without separators. The
// numbered aliases count from 1 while the codes count from 0: "mouse1" is button 0, and "mb4" and
// "mouse4" are both button 3.
constexpr MouseName kMouseNames[] = {
    {"mouseleft", {kPadBindMouse, 0}},   {"lmb", {kPadBindMouse, 0}},         {"mouse1", {kPadBindMouse, 0}},
    {"mouseright", {kPadBindMouse, 1}},  {"rmb", {kPadBindMouse, 1}},         {"mouse2", {kPadBindMouse, 1}},
    {"mousemiddle", {kPadBindMouse, 2}}, {"mmb", {kPadBindMouse, 2}},         {"mouse3", {kPadBindMouse, 2}},
    {"mouseside", {kPadBindMouse, 3}},   {"mb4", {kPadBindMouse, 3}},         {"mouse4", {kPadBindMouse, 3}},
    {"mouseextra", {kPadBindMouse, 4}},  {"mb5", {kPadBindMouse, 4}},         {"mouse5", {kPadBindMouse, 4}},
    {"wheelup", {kPadBindWheelUp, 0}},   {"mousewheelup", {kPadBindWheelUp, 0}}, {"scrollup", {kPadBindWheelUp, 0}},
    {"wheeldown", {kPadBindWheelDown, 0}}, {"mousewheeldown", {kPadBindWheelDown, 0}},
    {"scrolldown", {kPadBindWheelDown, 0}},
};

// Indexed by button code. Buttons 5 to 7 have no entry, so PadBindingName returns an empty string
// for them.
constexpr const char* kMousePrinted[5] = {"MouseLeft", "MouseRight", "MouseMiddle", "MouseSide", "MouseExtra"};

PadBinding key(int code) { return PadBinding{kPadBindKey, code}; }
PadBinding mouse(int code) { return PadBinding{kPadBindMouse, code}; }

}  // namespace

std::string PadInputName(int input) {
    if (input < 0 || input >= kPadInputCount) return {};
    return kInputs[static_cast<size_t>(input)].name;
}

// The first matching row wins, and `input` is written only on a match.
bool PadParseInputName(const std::string& text, int& input) {
    const std::string n = PadNormalizeKeyName(text);
    if (n.empty()) return false;
    for (int i = 0; i < kPadInputCount; ++i) {
        const InputName& e = kInputs[static_cast<size_t>(i)];
        // The table name is normalised as well because names such as "ls_up" contain an
        // underscore: "LS-Up" and "ls_up" both become "lsup". The aliases hold no separators and
        // are compared directly.
        bool match = PadNormalizeKeyName(e.name) == n;
        for (const char* alias : e.aliases) match = match || (alias && n == alias);
        if (match) {
            input = i;
            return true;
        }
    }
    return false;
}

std::string PadNormalizeKeyName(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        // The character functions are undefined for negative values other than EOF, which a signed
        // char above 127 would produce.
        const unsigned char u = static_cast<unsigned char>(c);
        // "Page Up", "page_up" and "page-up" all end as "pageup"; text made only of these
        // characters ends empty, which the parsers reject.
        if (std::isspace(u) || c == '_' || c == '-') continue;
        out.push_back(static_cast<char>(std::tolower(u)));
    }
    return out;
}

// The wheel and mouse kinds are settled first; whatever remains is treated as a keyboard code.
std::string PadBindingName(const PadBinding& b) {
    if (b.kind == kPadBindWheelUp) return "WheelUp";
    if (b.kind == kPadBindWheelDown) return "WheelDown";
    if (b.kind == kPadBindMouse) return (b.code >= 0 && b.code < 5) ? kMousePrinted[b.code] : std::string();
    const int c = b.code;
    // For digits and capital letters the key code equals the ASCII character, so code 81 prints as
    // "Q".
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z')) return std::string(1, static_cast<char>(c));
    // The keypad digits are consecutive: 323 prints as "KP3".
    if (c >= 320 && c <= 329) return "KP" + std::to_string(c - 320);
    for (const KeyName& k : kPrintedKeys)
        if (k.code == c) return k.name;
    return {};
}

// Tries mouse and wheel names, then single letters and digits, then the key table. The sets do not
// overlap, so their order decides no result. `out` is left alone when nothing matches.
bool PadParseBindingName(const std::string& text, PadBinding& out) {
    const std::string n = PadNormalizeKeyName(text);
    if (n.empty()) return false;
    for (const MouseName& m : kMouseNames) {
        if (n == m.name) {
            out = m.binding;
            return true;
        }
    }
    if (n.size() == 1 && n[0] >= 'a' && n[0] <= 'z') {
        // Normalising has lowered the letter, while key codes use the capital: 'q' gives 113 - 97
        // + 65 = 81.
        out = key(n[0] - 'a' + 'A');
        return true;
    }
    if (n.size() == 1 && n[0] >= '0' && n[0] <= '9') {
        // The main-row digit is its own ASCII code, so "7" gives 55; the keypad key needs its
        // prefix, and "kp7" gives 327.
        out = key(n[0]);
        return true;
    }
    for (const KeyName& k : kParsedKeys) {
        if (n == k.name) {
            out = key(k.code);
            return true;
        }
    }
    return false;
}

// "Q, q,,foo,E" gives Q and E: the second piece is a repeat, the third is empty and the fourth is
// unknown.
std::vector<PadBinding> PadParseBindingList(const std::string& text) {
    std::vector<PadBinding> out;
    size_t start = 0;
    // The equality lets an empty piece after a trailing comma through, for which substr at the end
    // of the text is still valid. The last piece sets `start` to size + 1, which ends the loop.
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
        if (comma == std::string::npos) comma = text.size();
        PadBinding b;
        if (PadParseBindingName(text.substr(start, comma - start), b)) {
            bool seen = false;
            // Kind and code are compared rather than spelling, so "enter,return" yields one
            // binding.
            for (const PadBinding& o : out) seen = seen || o == b;
            if (!seen) out.push_back(b);
        }
        start = comma + 1;
    }
    return out;
}

std::vector<PadBinding> PadDefaultBindings(int preset, int input) {
    using L = std::vector<PadBinding>;
    const bool kbm = preset == 1;
    const PadBinding wheelUp{kPadBindWheelUp, 0}, wheelDown{kPadBindWheelDown, 0};
    switch (input) {
    // Codes 265 to 262 are the Up, Down, Left and Right arrow keys, matching inputs 0 to 3.
    case 0: return L{key(265)};
    case 1: return L{key(264)};
    case 2: return L{key(263)};
    case 3: return L{key(262)};
    // In preset 1 the four face buttons keep their classic letters Z, X, C and V as the last entry
    // of the list.
    case 4: return kbm ? L{key('E'), mouse(3), key('Z')} : L{key('Z')};
    case 5: return kbm ? L{mouse(0), key(32), key('X')} : L{key('X'), key(32)};
    case 6: return kbm ? L{key('F'), key(259), key('C')} : L{key('C')};
    case 7: return kbm ? L{key('Q'), mouse(2), key('V')} : L{key('V')};
    // The classic letters Q and E are absent from preset 1 here because that preset gives them to
    // triangle and square. Code 340 is left shift.
    case 8: return kbm ? L{wheelUp, key(340)} : L{key('Q')};
    case 9: return kbm ? L{wheelDown, key('R')} : L{key('E')};
    case 10: return L{key('1')};
    case 11: return L{key('3')};
    // Inputs 12 to 15 use Enter (257), Tab (258), right shift (344) and the left and right Ctrl
    // keys (341, 345).
    case 12: return kbm ? L{key(257), key('M')} : L{key(257)};
    case 13: return kbm ? L{key(258), key(344)} : L{key(344)};
    case 14: return L{key(341)};
    case 15: return L{key(345)};
    // The sticks are the same in both presets: W, S, A, D for the left one and I, K, J, L for the
    // right one, in up, down, left, right order.
    case 16: return L{key('W')};
    case 17: return L{key('S')};
    case 18: return L{key('A')};
    case 19: return L{key('D')};
    case 20: return L{key('I')};
    case 21: return L{key('K')};
    case 22: return L{key('J')};
    case 23: return L{key('L')};
    default: return {};
    }
}

#include "input/pad_menu.h"

#include <array>
#include <cctype>
#include <map>
#include <utility>

#include "input/pad_bindings.h"

namespace {

struct KeyName {
    const char* name;
    int code;
};

// The printed names of the named keys (letters and digits are handled apart).
constexpr KeyName kPrintedKeys[] = {
    {"Space", 32},      {"Apostrophe", 39}, {"Comma", 44},      {"Minus", 45},        {"Period", 46},
    {"Slash", 47},      {"Semicolon", 59},  {"Equal", 61},      {"LeftBracket", 91},  {"Backslash", 92},
    {"RightBracket", 93}, {"Grave", 96},    {"Escape", 256},    {"Enter", 257},       {"Tab", 258},
    {"Backspace", 259}, {"Insert", 260},    {"Delete", 261},    {"Right", 262},       {"Left", 263},
    {"Down", 264},      {"Up", 265},        {"PageUp", 266},    {"PageDown", 267},    {"Home", 268},
    {"End", 269},       {"KPEnter", 335},   {"LeftShift", 340}, {"LeftCtrl", 341},    {"LeftAlt", 342},
    {"RightShift", 344}, {"RightCtrl", 345}, {"RightAlt", 346},
};

// Parse aliases on top of the printed names (all already normalised).
constexpr KeyName kAliases[] = {
    {"spacebar", 32}, {"return", 257},     {"bs", 259},         {"esc", 256},      {"arrowup", 265},
    {"arrowdown", 264}, {"arrowleft", 263}, {"arrowright", 262}, {"lshift", 340},   {"rshift", 344},
    {"leftcontrol", 341}, {"lctrl", 341},  {"rightcontrol", 345}, {"rctrl", 345},  {"lalt", 342},
    {"ralt", 346},    {"del", 261},        {"pgup", 266},       {"pgdn", 267},
};

constexpr const char* kMouseNames[5] = {"MouseLeft", "MouseRight", "MouseMiddle", "MouseSide", "MouseExtra"};

std::string normalise(const std::string& text) {
    std::string out;
    for (char c : text) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (std::isspace(u) || c == '_' || c == '-') continue;
        out.push_back(static_cast<char>(std::tolower(u)));
    }
    return out;
}

std::vector<PadBinding> parseList(const std::string& text) {
    std::vector<PadBinding> out;
    size_t start = 0;
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
        if (comma == std::string::npos) comma = text.size();
        PadBinding b;
        if (PadParseBindingName(text.substr(start, comma - start), b)) {
            bool seen = false;
            for (const PadBinding& o : out) seen = seen || o == b;
            if (!seen) out.push_back(b);
        }
        start = comma + 1;
    }
    return out;
}

std::string joinNames(const std::vector<PadBinding>& list, const char* separator) {
    std::string out;
    for (const PadBinding& b : list) {
        const std::string name = PadBindingName(b);
        if (name.empty()) continue;
        if (!out.empty()) out += separator;
        out += name;
    }
    return out;
}

PadBinding key(int code) { return PadBinding{0, code}; }
PadBinding mouse(int code) { return PadBinding{1, code}; }

}  // namespace

std::string PadBindingName(const PadBinding& b) {
    if (b.kind == 2) return "WheelUp";
    if (b.kind == 3) return "WheelDown";
    if (b.kind == 1) return (b.code >= 0 && b.code < 5) ? kMouseNames[b.code] : std::string();
    const int c = b.code;
    if ((c >= 48 && c <= 57) || (c >= 65 && c <= 90)) return std::string(1, static_cast<char>(c));
    if (c >= 320 && c <= 329) return "KP" + std::to_string(c - 320);
    for (const KeyName& k : kPrintedKeys)
        if (k.code == c) return k.name;
    return {};
}

bool PadParseBindingName(const std::string& text, PadBinding& out) {
    const std::string n = normalise(text);
    if (n.empty()) return false;
    static const std::map<std::string, PadBinding> mouseWheel = {
        {"mouseleft", mouse(0)},   {"lmb", mouse(0)},   {"mouse1", mouse(0)},   {"mouseright", mouse(1)},
        {"rmb", mouse(1)},         {"mouse2", mouse(1)}, {"mousemiddle", mouse(2)}, {"mmb", mouse(2)},
        {"mouse3", mouse(2)},      {"mouseside", mouse(3)}, {"mb4", mouse(3)},    {"mouse4", mouse(3)},
        {"mouseextra", mouse(4)},  {"mb5", mouse(4)},   {"mouse5", mouse(4)},   {"wheelup", {2, 0}},
        {"mousewheelup", {2, 0}},  {"scrollup", {2, 0}}, {"wheeldown", {3, 0}}, {"mousewheeldown", {3, 0}},
        {"scrolldown", {3, 0}},
    };
    if (auto it = mouseWheel.find(n); it != mouseWheel.end()) {
        out = it->second;
        return true;
    }
    if (n.size() == 1 && n[0] >= 'a' && n[0] <= 'z') {
        out = key(n[0] - 'a' + 65);
        return true;
    }
    if (n.size() == 1 && n[0] >= '0' && n[0] <= '9') {
        out = key(n[0]);
        return true;
    }
    for (const KeyName& k : kPrintedKeys) {
        if (normalise(k.name) == n) {
            out = key(k.code);
            return true;
        }
    }
    for (const KeyName& k : kAliases) {
        if (k.name == n) {
            out = key(k.code);
            return true;
        }
    }
    if (n.size() == 3 && n.compare(0, 2, "kp") == 0 && n[2] >= '0' && n[2] <= '9') {
        out = key(320 + (n[2] - '0'));
        return true;
    }
    if (n.size() >= 2 && n[0] == 'f') {
        const std::string digits = n.substr(1);
        if (digits.size() <= 2 && std::isdigit(static_cast<unsigned char>(digits[0])) &&
            (digits.size() == 1 || std::isdigit(static_cast<unsigned char>(digits[1])))) {
            const int f = std::stoi(digits);
            if (f >= 1 && f <= 12) {
                out = key(289 + f);
                return true;
            }
        }
    }
    return false;
}

std::vector<PadBinding> PadDefaultBindings(int preset, int input) {
    using L = std::vector<PadBinding>;
    const bool kbm = preset == 1;
    switch (input) {
    case 0: return L{key(265)};
    case 1: return L{key(264)};
    case 2: return L{key(263)};
    case 3: return L{key(262)};
    case 4: return kbm ? L{key('E'), mouse(3), key('Z')} : L{key('Z')};
    case 5: return kbm ? L{mouse(0), key(32), key('X')} : L{key('X'), key(32)};
    case 6: return kbm ? L{key('F'), key(259), key('C')} : L{key('C')};
    case 7: return kbm ? L{key('Q'), mouse(2), key('V')} : L{key('V')};
    case 8: return kbm ? L{PadBinding{2, 0}, key(340)} : L{key('Q')};
    case 9: return kbm ? L{PadBinding{3, 0}, key('R')} : L{key('E')};
    case 10: return L{key('1')};
    case 11: return L{key('3')};
    case 12: return kbm ? L{key(257), key('M')} : L{key(257)};
    case 13: return kbm ? L{key(258), key(344)} : L{key(344)};
    case 14: return L{key(341)};
    case 15: return L{key(345)};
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

bool PadBindingIsCustom(int input) {
    const std::string name = PadInputName(input);
    if (name.empty()) return false;
    return serializePadBindings().count(name) != 0;
}

std::string PadBindingText(int input) {
    const std::string name = PadInputName(input);
    if (name.empty()) return {};
    const auto custom = serializePadBindings();
    if (auto it = custom.find(name); it != custom.end()) return joinNames(parseList(it->second), ", ");
    return joinNames(PadDefaultBindings(PadGetControlPreset(), input), ", ");
}

// The binding tables live in pad_bindings; they are edited here through their settings
// map so that the two views can never disagree.
void PadSetBindingText(int input, const std::string& text) {
    const std::string name = PadInputName(input);
    if (name.empty()) return;
    const std::vector<PadBinding> list = parseList(text);
    auto map = serializePadBindings();
    if (list.empty()) map.erase(name);
    else map[name] = joinNames(list, ",");
    PadLoadBindings(map);
}

void PadResetBinding(int input) { PadSetBindingText(input, std::string()); }

bool PadCaptureHostInput(const PadHostInputFrame& frame, PadBinding& out, bool& escapePressed) {
    escapePressed = false;
    if (!frame.windowReady || !frame.focused) return false;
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
            out = mouse(b);
            return true;
        }
    }
    if (frame.wheel > 0.05f) {
        out = PadBinding{2, 0};
        return true;
    }
    if (frame.wheel < -0.05f) {
        out = PadBinding{3, 0};
        return true;
    }
    return false;
}

PadMenuInput PadMenuNavigation() { return {}; }
bool PadTakeMenuToggle() { return false; }

#include "input/pad_bindings.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <mutex>
#include <vector>

namespace {

constexpr std::array<const char*, 24> kInputNames = {
    "up", "down", "left", "right", "square", "cross", "circle", "triangle",
    "l1", "r1", "l2", "r2", "start", "select", "l3", "r3",
    "ls_up", "ls_down", "ls_left", "ls_right", "rs_up", "rs_down", "rs_left", "rs_right"};

struct PadSettings {
    std::mutex mutex;
    float deadzone = 0.12f;
    bool rumble = true;
    bool mouseCamera = false;
    float mouseSensitivity = 1.0f;
    bool mouseInvertY = false;
    int preset = 0;
    std::array<std::vector<std::string>, 24> custom;
    std::array<bool, 24> customised{};
};

PadSettings& settings() {
    static PadSettings s;
    return s;
}

std::vector<std::string> splitBindings(const std::string& text) {
    std::vector<std::string> out;
    std::string cur;
    auto flush = [&] {
        size_t b = cur.find_first_not_of(" \t");
        size_t e = cur.find_last_not_of(" \t");
        if (b != std::string::npos) out.push_back(cur.substr(b, e - b + 1));
        cur.clear();
    };
    for (char c : text) {
        if (c == ',') flush();
        else cur.push_back(c);
    }
    flush();
    return out;
}

}  // namespace

void PadSetDeadzone(float deadzone) {
    if (std::isnan(deadzone)) deadzone = 0.12f;
    std::lock_guard<std::mutex> lock(settings().mutex);
    settings().deadzone = std::clamp(deadzone, 0.0f, 0.5f);
}
float PadGetDeadzone() {
    std::lock_guard<std::mutex> lock(settings().mutex);
    return settings().deadzone;
}
void PadSetRumbleEnabled(bool enabled) {
    std::lock_guard<std::mutex> lock(settings().mutex);
    settings().rumble = enabled;
}
bool PadGetRumbleEnabled() {
    std::lock_guard<std::mutex> lock(settings().mutex);
    return settings().rumble;
}
void PadStopAllRumble() {}
void PadSetMouseCamera(bool enabled, float sensitivity, bool invertY) {
    if (std::isnan(sensitivity)) sensitivity = 1.0f;
    std::lock_guard<std::mutex> lock(settings().mutex);
    settings().mouseCamera = enabled;
    settings().mouseSensitivity = std::clamp(sensitivity, 0.1f, 5.0f);
    settings().mouseInvertY = invertY;
}
bool PadGetMouseCamera() {
    std::lock_guard<std::mutex> lock(settings().mutex);
    return settings().mouseCamera;
}
float PadGetMouseSensitivity() {
    std::lock_guard<std::mutex> lock(settings().mutex);
    return settings().mouseSensitivity;
}
bool PadGetMouseInvertY() {
    std::lock_guard<std::mutex> lock(settings().mutex);
    return settings().mouseInvertY;
}
void PadSetMouseCameraEnabled(bool enabled) {
    std::lock_guard<std::mutex> lock(settings().mutex);
    settings().mouseCamera = enabled;
}
void PadSetControlPreset(int preset) {
    std::lock_guard<std::mutex> lock(settings().mutex);
    settings().preset = preset;
}
int PadGetControlPreset() {
    std::lock_guard<std::mutex> lock(settings().mutex);
    return settings().preset;
}

std::string PadInputName(int input) {
    if (input < 0 || input >= static_cast<int>(kInputNames.size())) return {};
    return kInputNames[static_cast<size_t>(input)];
}

void PadLoadBindings(const std::map<std::string, std::string>& bindings) {
    std::lock_guard<std::mutex> lock(settings().mutex);
    PadSettings& s = settings();
    for (size_t i = 0; i < s.custom.size(); ++i) {
        s.custom[i].clear();
        s.customised[i] = false;
    }
    for (const auto& [key, text] : bindings) {
        auto it = std::find_if(kInputNames.begin(), kInputNames.end(), [&](const char* n) { return key == n; });
        if (it == kInputNames.end()) continue;
        std::vector<std::string> list = splitBindings(text);
        if (list.empty()) continue;
        const size_t index = static_cast<size_t>(it - kInputNames.begin());
        s.custom[index] = std::move(list);
        s.customised[index] = true;
    }
}

std::map<std::string, std::string> serializePadBindings() {
    std::lock_guard<std::mutex> lock(settings().mutex);
    std::map<std::string, std::string> out;
    const PadSettings& s = settings();
    for (size_t i = 0; i < s.custom.size(); ++i) {
        if (!s.customised[i] || s.custom[i].empty()) continue;
        std::string joined;
        for (const std::string& b : s.custom[i]) {
            if (!joined.empty()) joined += ",";
            joined += b;
        }
        out[kInputNames[i]] = joined;
    }
    return out;
}

void PadResetAllBindings() {
    std::lock_guard<std::mutex> lock(settings().mutex);
    for (auto& c : settings().custom) c.clear();
    settings().customised.fill(false);
}

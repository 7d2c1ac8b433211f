/*
 * Holds the process-wide pad settings: dead zone and mouse camera behind one mutex, the per-input
 * custom lists behind another, and the control preset in an atomic. A lookup returns the custom
 * list when the input's flag is set and otherwise asks PadDefaultBindings, so a preset change
 * reaches uncustomised inputs at the next lookup. Loading and saving go through maps from input
 * names to comma-separated binding names. No function here holds both mutexes at once.
 */
#include "input/pad_bindings.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>

namespace {

struct PadSettings {
    std::mutex mutex;
    float deadzone = 0.12f;
    bool mouseCamera = false;
    float mouseSensitivity = 1.0f;
    bool mouseInvertY = false;
};

// Built on first use, so callers do not depend on the initialisation order of other globals.
PadSettings& settings() {
    static PadSettings s;
    return s;
}

// The flag is 1 exactly when the list of the same index is not empty; every writer changes both
// under the mutex.
struct BindingTables {
    std::mutex mutex;
    std::array<uint8_t, kPadInputCount> custom{};
    std::array<std::vector<PadBinding>, kPadInputCount> lists;
};

BindingTables& tables() {
    static BindingTables t;
    return t;
}

// Relaxed access is enough because no other data is published through this value.
std::atomic<uint8_t> controlPreset{0};

std::string joinNames(const std::vector<PadBinding>& list, const char* separator) {
    std::string out;
    for (const PadBinding& b : list) {
        const std::string name = PadBindingName(b);
        if (name.empty()) continue;
        // Testing the output rather than the position keeps a skipped unnamed binding from leaving
        // a stray separator.
        if (!out.empty()) out += separator;
        out += name;
    }
    return out;
}

bool validInput(int input) { return input >= 0 && input < kPadInputCount; }

}  // namespace

void PadSetDeadzone(float deadzone) {
    // std::clamp would pass a NaN through, so it is replaced first. An infinity also becomes the
    // default, not the nearest limit.
    if (!std::isfinite(deadzone)) deadzone = 0.12f;
    std::lock_guard<std::mutex> lock(settings().mutex);
    settings().deadzone = std::clamp(deadzone, 0.0f, 0.5f);
}
float PadGetDeadzone() {
    std::lock_guard<std::mutex> lock(settings().mutex);
    return settings().deadzone;
}
// The three values change under one lock, but each getter locks separately, so two getter calls
// may see different updates.
void PadSetMouseCamera(bool enabled, float sensitivity, bool invertY) {
    if (!std::isfinite(sensitivity)) sensitivity = 1.0f;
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
void PadSetControlPreset(int preset) { controlPreset.store(static_cast<uint8_t>(preset), std::memory_order_relaxed); }
int PadGetControlPreset() { return controlPreset.load(std::memory_order_relaxed); }

std::array<std::vector<PadBinding>, kPadInputCount> PadEffectiveBindings() {
    // Read once before the loop so that all the default lists in the result come from the same
    // preset.
    const int preset = PadGetControlPreset();
    std::array<std::vector<PadBinding>, kPadInputCount> out;
    BindingTables& t = tables();
    std::lock_guard<std::mutex> lock(t.mutex);
    for (int i = 0; i < kPadInputCount; ++i) {
        const size_t u = static_cast<size_t>(i);
        out[u] = t.custom[u] ? t.lists[u] : PadDefaultBindings(preset, i);
    }
    return out;
}

std::string PadBindingText(int input) {
    if (!validInput(input)) return {};
    const int preset = PadGetControlPreset();
    // The list is copied under the lock and turned into text after its release.
    std::vector<PadBinding> list;
    {
        BindingTables& t = tables();
        std::lock_guard<std::mutex> lock(t.mutex);
        const size_t u = static_cast<size_t>(input);
        list = t.custom[u] ? t.lists[u] : PadDefaultBindings(preset, input);
    }
    return joinNames(list, ", ");
}

void PadSetBindingText(int input, const std::string& text) {
    if (!validInput(input)) return;
    // Parsed before locking, which keeps the critical section to the flag and the move.
    std::vector<PadBinding> list = PadParseBindingList(text);
    BindingTables& t = tables();
    std::lock_guard<std::mutex> lock(t.mutex);
    const size_t u = static_cast<size_t>(input);
    // The flag must be derived before the move below takes the list's contents.
    t.custom[u] = list.empty() ? 0 : 1;
    t.lists[u] = std::move(list);
}

void PadResetBinding(int input) {
    if (!validInput(input)) return;
    BindingTables& t = tables();
    std::lock_guard<std::mutex> lock(t.mutex);
    t.custom[static_cast<size_t>(input)] = 0;
    t.lists[static_cast<size_t>(input)].clear();
}

void PadResetAllBindings() {
    BindingTables& t = tables();
    std::lock_guard<std::mutex> lock(t.mutex);
    t.custom.fill(0);
    for (auto& l : t.lists) l.clear();
}

bool PadBindingIsCustom(int input) {
    if (!validInput(input)) return false;
    BindingTables& t = tables();
    std::lock_guard<std::mutex> lock(t.mutex);
    return t.custom[static_cast<size_t>(input)] != 0;
}

void PadLoadBindings(const std::map<std::string, std::string>& entries) {
    BindingTables& t = tables();
    std::lock_guard<std::mutex> lock(t.mutex);
    // Clearing first puts inputs that are missing from `entries` back on their preset.
    t.custom.fill(0);
    for (auto& l : t.lists) l.clear();
    // The map iterates in sorted order, so "cross" comes before its alias "x", and a usable value
    // under "x" replaces the earlier one.
    for (const auto& [key, value] : entries) {
        int input = 0;
        if (!PadParseInputName(key, input)) continue;
        std::vector<PadBinding> list = PadParseBindingList(value);
        // A value that yields nothing is skipped before any write, so it does not erase a list
        // loaded from an earlier key of the same input.
        if (list.empty()) continue;
        t.custom[static_cast<size_t>(input)] = 1;
        t.lists[static_cast<size_t>(input)] = std::move(list);
    }
}

std::map<std::string, std::string> serializePadBindings() {
    std::map<std::string, std::string> out;
    BindingTables& t = tables();
    std::lock_guard<std::mutex> lock(t.mutex);
    for (int i = 0; i < kPadInputCount; ++i) {
        const size_t u = static_cast<size_t>(i);
        if (!t.custom[u]) continue;
        // Stored without the space that PadBindingText shows; both forms parse alike because
        // normalising drops whitespace.
        std::string joined = joinNames(t.lists[u], ",");
        if (!joined.empty()) out[PadInputName(i)] = std::move(joined);
    }
    return out;
}

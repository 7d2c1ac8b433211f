/*
 * Turns environment variables into option values for the host. A reader fetches its variable anew
 * on each call, compares or parses the text, and falls back to a default when it is unset or not
 * recognised, so a typing mistake gives no error. No state is kept between calls. The aspect code
 * from readAspectOption is meant for windowSizeFromEnvironment, which derives a starting window
 * size from it.
 */
#include "host/option_readers.h"

#include <cstdlib>

#include "app/settings_file.h"

namespace {

// The variable's text, empty when unset (the readers treat both alike).
std::string envValue(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

std::string withoutSpaces(const std::string& text) {
    std::string out;
    for (char c : text)
        if (!isSpaceChar(c)) out.push_back(c);
    return out;
}

}  // namespace

// Text that matches nothing gives 0, the code for which windowSizeFromEnvironment leaves the
// caller's size alone.
int readAspectOption() {
    const std::string v = toLowerCopy(envValue("LUMBREL_ASPECT"));
    if (v == "16:10" || v == "16x10") return 1;
    if (v == "16:9" || v == "16x9" || v == "wide") return 2;
    if (v == "21:9" || v == "21x9" || v == "ultrawide" || v == "3440x1440" || v == "3440:1440") return 3;
    if (v == "auto" || v == "fill") return 4;
    return 0;
}

bool readHudAspectOption() {
    const std::string v = toLowerCopy(envValue("LUMBREL_HUD_ASPECT"));
    return !(v == "stretch" || v == "fill" || v == "0" || v == "off" || v == "false");
}

HostDisplayFilterMode readDisplayFilterOption() {
    // Lower-cased as a whole but not trimmed: " nearest" is not a filter name.
    const std::string v = toLowerCopy(envValue("LUMBREL_DISPLAY_FILTER"));
    if (v == "nearest" || v == "point" || v == "0") return HostDisplayFilterMode::nearest;
    if (v == "bilinear" || v == "linear" || v == "1") return HostDisplayFilterMode::bilinear;
    return HostDisplayFilterMode::sharp;
}

// Spaces are removed everywhere, not just at the ends, so " a uto " still gives 2. The length
// limit applies to what remains.
int parseFrameInterpMode(const std::string& text) {
    const std::string v = toLowerCopy(withoutSpaces(text));
    if (v.size() > 31) return 0;
    if (v == "auto") return 2;
    if (v == "60" || v == "on" || v == "1" || v == "true") return 1;
    return 0;
}

int readFrameInterpOption() { return parseFrameInterpMode(envValue("LUMBREL_FRAME_INTERP")); }

int readSharpnessOption() {
    int v = 0;
    return parseIntChecked(envValue("LUMBREL_SHARPNESS"), 0, 100, v) ? v : 28;
}

bool readDitherOption() { return parseBool(envValue("LUMBREL_DITHER"), true); }

float readGammaOption() {
    float v = 0.0f;
    return parseFloatChecked(envValue("LUMBREL_GAMMA"), 0.8f, 1.3f, v) ? v : 1.0f;
}

int readPostFxOption() {
    const std::string v = toLowerCopy(withoutSpaces(envValue("LUMBREL_POST_FX")));
    if (v.size() > 31) return 0;
    if (v == "crt" || v == "scanlines") return 1;
    if (v == "vibrant") return 2;
    return 0;
}

bool readPauseUnfocusedOption() { return parseBool(envValue("LUMBREL_PAUSE_UNFOCUSED"), false); }

int readFastForwardSpeedOption() {
    int v = 0;
    // Only an accepted 3 gives 3; a value out of range or unreadable gives 2.
    return parseIntChecked(envValue("LUMBREL_FAST_FORWARD_SPEED"), 2, 3, v) && v == 3 ? 3 : 2;
}

int readVolumeOption() {
    int v = 0;
    return parseIntChecked(envValue("LUMBREL_VOLUME"), 0, 100, v) ? v : 100;
}

bool readMuteOption() { return parseBool(envValue("LUMBREL_MUTE"), false); }

bool readMuteUnfocusedOption() { return parseBool(envValue("LUMBREL_MUTE_UNFOCUSED"), false); }

int readControlPresetOption() {
    const std::string v = toLowerCopy(envValue("LUMBREL_CONTROL_PRESET"));
    return (v == "kbm" || v == "modern" || v == "modern_kbm") ? 1 : 0;
}

int readGsBackendOption() {
    const std::string v = toLowerCopy(envValue("LUMBREL_GS_BACKEND"));
    if (v == "cpu" || v == "sw" || v == "software" || v == "0") return 2;
    if (v == "vulkan" || v == "vk") return 1;
    return 0;
}

// On by default: only these four words turn it off.
bool readVkMipmapsOption() {
    const std::string v = toLowerCopy(envValue("LUMBREL_VK_MIPMAPS"));
    return !(v == "0" || v == "off" || v == "false" || v == "no");
}

// Looks at the first character alone, so "10" enables it and "true" does not.
bool interpStatsEnabled() {
    const char* v = std::getenv("LUMBREL_PROFILE");
    return v != nullptr && v[0] == '1';
}

// A size that parses wins over the aspect mode. Otherwise the mode picks a preset, for example
// 1720x720 for code 3, and a mode without a preset leaves both references unchanged.
void windowSizeFromEnvironment(int aspectMode, int& width, int& height) {
    int w = 0, h = 0;
    const char* text = std::getenv("LUMBREL_WINDOW_SIZE");
    if (text != nullptr && text[0] != '\0' && parseWindowSize(text, w, h)) {
        width = w;
        height = h;
        return;
    }
    switch (aspectMode) {
        case 1: width = 1280; height = 800; break;
        case 2:
        case 4: width = 1280; height = 720; break;
        case 3: width = 1720; height = 720; break;
        default: break;  // 4:3 keeps the caller's size
    }
}

/*
 * Maps the text of each display, sound and control variable to a small code, flag or number. The
 * word options compare a lower-cased copy with the accepted spellings, and a word that matches
 * none falls through to the default, so a typing error acts like an unset variable. The numeric
 * readers hand the whole option entry, range included, to the shared environment helpers.
 */
#include "system/option_readers.h"

#include <cstdlib>

#include "app/settings_file.h"
#include "system/option_env.h"

namespace {

// Blanks inside the text go as well as those around it, so "6 0" reads as "60".
std::string withoutSpaces(const std::string& text) {
    std::string out;
    for (char c : text)
        if (!isSpaceChar(c)) out.push_back(c);
    return out;
}

}  // namespace

int readAspectOption() {
    const std::string v = toLowerCopy(envText(host_env::kAspect));
    if (v == "16:10" || v == "16x10") return 1;
    if (v == "16:9" || v == "16x9" || v == "wide") return 2;
    if (v == "21:9" || v == "21x9" || v == "ultrawide" || v == "3440x1440" || v == "3440:1440") return 3;
    if (v == "auto" || v == "fill") return 4;
    return 0;
}

// Tests for the words that turn the 4:3 HUD off, so an unknown word leaves it on.
bool readHudAspectOption() {
    const std::string v = toLowerCopy(envText(host_env::kHudAspect));
    return !(v == "stretch" || v == "fill" || v == "0" || v == "off" || v == "false");
}

HostDisplayFilterMode readDisplayFilterOption() {
    // Lower-cased as a whole but not trimmed: " nearest" is not a filter name.
    const std::string v = toLowerCopy(envText(host_env::kDisplayFilter));
    if (v == "nearest" || v == "point" || v == "0") return HostDisplayFilterMode::nearest;
    if (v == "bilinear" || v == "linear" || v == "1") return HostDisplayFilterMode::bilinear;
    return HostDisplayFilterMode::sharp;
}

int parseFrameInterpMode(const std::string& text) {
    const std::string v = toLowerCopy(withoutSpaces(text));
    // Measured after the blanks are gone: "on" behind forty spaces still gives 1.
    if (v.size() > 31) return 0;
    if (v == "auto") return 2;
    if (v == "60" || v == "on" || v == "1" || v == "true") return 1;
    return 0;
}

int readFrameInterpOption() { return parseFrameInterpMode(envText(host_env::kFrameInterp)); }

int readSharpnessOption() {
    return static_cast<int>(envInteger(host_env::kSharpness));
}

bool readDitherOption() { return envOn(host_env::kDither); }

float readGammaOption() {
    return envNumber(host_env::kGamma);
}

int readPostFxOption() {
    const std::string v = toLowerCopy(withoutSpaces(envText(host_env::kPostFx)));
    if (v.size() > 31) return 0;
    if (v == "crt" || v == "scanlines") return 1;
    if (v == "vibrant") return 2;
    return 0;
}

bool readPauseUnfocusedOption() { return envOn(host_env::kPauseUnfocused); }

int readFastForwardSpeedOption() {
    return static_cast<int>(envInteger(host_env::kFastForwardSpeed));
}

int readVolumeOption() {
    return static_cast<int>(envInteger(host_env::kVolume));
}

bool readMuteOption() { return envOn(host_env::kMute); }

bool readMuteUnfocusedOption() { return envOn(host_env::kMuteUnfocused); }

// Blanks are kept here, so " kbm" matches nothing and gives 0.
int readControlPresetOption() {
    const std::string v = toLowerCopy(envText(host_env::kControlPreset));
    return (v == "kbm" || v == "modern" || v == "modern_kbm") ? 1 : 0;
}

int readGsBackendOption() {
    const std::string v = toLowerCopy(envText(host_env::kGsBackend));
    if (v == "cpu" || v == "sw" || v == "software" || v == "0") return 2;
    if (v == "vulkan" || v == "vk") return 1;
    return 0;
}

bool readVkMipmapsOption() {
    const std::string v = toLowerCopy(envText(host_env::kVkMipmaps));
    return !(v == "0" || v == "off" || v == "false" || v == "no");
}

bool interpStatsEnabled() {
    return envOn(host_env::kInterpStats);
}

void windowSizeFromEnvironment(int aspectMode, int& width, int& height) {
    // The size is parsed into locals so that text parseWindowSize rejects leaves the caller's
    // width and height alone. A valid size wins over the aspect: "1000x500" with mode 3 gives 1000
    // by 500, not 1720 by 720.
    int w = 0, h = 0;
    const char* text = envRaw(host_env::kWindowSize);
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

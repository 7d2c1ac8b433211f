/*
 * Checks a parsed settings record against fixed word lists, numeric ranges and round-trip rules.
 * The checks run in order and stop at the first failure, whose condition text becomes the result.
 * The fuzz target aborts unless that result is empty.
 */
#pragma once
// What the settings reader promises its consumers about every field, whatever the file
// held: checked by the fuzz target and by the generated-corpus test.

#include <cmath>
#include <initializer_list>
#include <string>

#include "app/settings_file.h"

namespace settings_invariants {

inline bool oneOf(const std::string& v, std::initializer_list<const char*> words) {
    for (const char* w : words)
        if (v == w) return true;
    return false;
}

// The first broken promise, or an empty text when the record is sound.
inline std::string firstViolation(const HostSettings& s) {
// A bare if with no else, so an else written after a use would bind to it. Commas inside a
// condition must sit within parentheses, as in the oneOf calls.
#define LQ_REQUIRE(cond) \
    if (!(cond)) return #cond
    LQ_REQUIRE(oneOf(s.aspect, {"4:3", "16:10", "16:9", "21:9", "auto"}));
    LQ_REQUIRE(oneOf(s.hud_aspect, {"4:3", "stretch"}));
    LQ_REQUIRE(s.gs_scale >= 1 && s.gs_scale <= 4);
    LQ_REQUIRE(s.msaa == 1 || s.msaa == 2 || s.msaa == 4);
    LQ_REQUIRE(s.aniso == 1 || s.aniso == 2 || s.aniso == 4 || s.aniso == 8 || s.aniso == 16);
    LQ_REQUIRE(oneOf(s.filter, {"sharp", "bilinear", "nearest"}));
    // 0 passes on its own, while 1 to 14 fail.
    LQ_REQUIRE(s.fps == 0 || (s.fps >= 15 && s.fps <= 1000));
    LQ_REQUIRE(s.vsync_hz >= 30 && s.vsync_hz <= 120);
    LQ_REQUIRE(oneOf(s.frame_interp, {"off", "60", "auto"}));
    LQ_REQUIRE(s.sharpness >= 0 && s.sharpness <= 100);
    LQ_REQUIRE(std::isfinite(s.gamma) && s.gamma >= 0.8f && s.gamma <= 1.3f);
    LQ_REQUIRE(oneOf(s.post_fx, {"off", "crt", "vibrant"}));
    LQ_REQUIRE(s.fast_forward_speed == 2 || s.fast_forward_speed == 3);
    LQ_REQUIRE(s.volume >= 0 && s.volume <= 100);
    LQ_REQUIRE(std::isfinite(s.mouse_sensitivity) && s.mouse_sensitivity >= 0.1f && s.mouse_sensitivity <= 5.0f);
    LQ_REQUIRE(std::isfinite(s.deadzone) && s.deadzone >= 0.0f && s.deadzone <= 0.5f);
    LQ_REQUIRE(oneOf(s.control_preset, {"classic", "kbm"}));
    if (!s.window_size.empty()) {
        int w = 0, h = 0;
        // Parsing comes first, so formatting sees only parsed numbers; text that parses but
        // formats back differently fails.
        LQ_REQUIRE(parseWindowSize(s.window_size, w, h) && formatWindowSize(w, h) == s.window_size);
    }
    for (const auto& [key, value] : s.controls) {
        LQ_REQUIRE(!key.empty() && !value.empty());
        // Values may keep capitals; keys may not.
        LQ_REQUIRE(key == toLowerCopy(key) && key == trimCopy(key) && value == trimCopy(value));
    }
#undef LQ_REQUIRE
    return {};
}

}  // namespace settings_invariants

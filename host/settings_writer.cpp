/*
 * Turns a settings record into sectioned key=value text and puts that text in place of the old
 * settings file. Formatting touches no file and repairs out-of-range numbers on the way, so a bad
 * value in memory does not reach the disk as it is. Writing then goes through a temporary file
 * beside the target, and the target is replaced only once the temporary is complete. Failures come
 * back as false, with a message only for the write and rename steps under verbose logging.
 */
#include "host/settings_writer.h"

#include <cmath>
#include <iostream>
#include <system_error>

#include "app/app_env.h"
#include "platform/platform.h"

namespace {

int clampInt(int v, int lo, int hi) { return v < lo ? lo : (v > hi ? hi : v); }

// NaN needs its own answer because both comparisons below are false for it and it would be
// returned unchanged.
float clampFloat(float v, float lo, float hi, float ifNaN) {
    if (std::isnan(v)) return ifNaN;
    return v < lo ? lo : (v > hi ? hi : v);
}

const char* bool01(bool v) { return v ? "1" : "0"; }

// Key and value are neither quoted nor escaped, so each must fit on a single line.
void line(std::string& out, const char* key, const std::string& value) {
    out += key;
    out += '=';
    out += value;
    out += '\n';
}

}  // namespace

// Two kinds of repair are used. Ranges are clamped, so a gs_scale of 9 is written as 4; values
// from a fixed set fall back to one choice, so an msaa of 3 is written as 4. The aspect,
// hud_aspect and filter words are written as given.
std::string formatSettingsFile(const HostSettings& s) {
    std::string out;
    out += "# lumbrel-recomp persistent settings (CLI flags override these values)\n";
    out += "[display]\n";
    line(out, "aspect", s.aspect);
    line(out, "hud_aspect", s.hud_aspect);
    line(out, "gs_scale", std::to_string(clampInt(s.gs_scale, 1, 4)));
    line(out, "msaa", std::to_string((s.msaa == 1 || s.msaa == 2 || s.msaa == 4) ? s.msaa : 4));
    line(out, "mipmaps", bool01(s.mipmaps));
    const bool anisoOk = s.aniso == 1 || s.aniso == 2 || s.aniso == 4 || s.aniso == 8 || s.aniso == 16;
    line(out, "aniso", std::to_string(anisoOk ? s.aniso : 16));
    line(out, "filter", s.filter);
    // Case and outer spaces are forgiven: " AUTO " is written as "auto", while an unknown word
    // becomes "off".
    const std::string interp = toLowerCopy(trimCopy(s.frame_interp));
    line(out, "frame_interp", (interp == "60" || interp == "auto") ? interp : "off");
    line(out, "sharpness", std::to_string(clampInt(s.sharpness, 0, 100)));
    line(out, "dither", bool01(s.dither));
    // Infinities are caught before the clamp and give 1.0 like NaN, not the nearer limit.
    line(out, "gamma", formatFixed2(std::isfinite(s.gamma) ? clampFloat(s.gamma, 0.8f, 1.3f, 1.0f) : 1.0f));
    const std::string postFx = toLowerCopy(trimCopy(s.post_fx));
    line(out, "post_fx", (postFx == "crt" || postFx == "vibrant") ? postFx : "off");
    line(out, "pause_unfocused", bool01(s.pause_unfocused));
    line(out, "fast_forward_speed", s.fast_forward_speed == 3 ? "3" : "2");
    // Zero is accepted apart from the range. A value outside both is replaced, not clamped: 10
    // becomes 60, not 15.
    const bool fpsOk = s.fps == 0 || (s.fps >= 15 && s.fps <= 1000);
    line(out, "fps", std::to_string(fpsOk ? s.fps : 60));
    line(out, "vsync", bool01(s.vsync));
    line(out, "vsync_hz", std::to_string(clampInt(s.vsync_hz, 30, 120)));
    line(out, "fullscreen", bool01(s.fullscreen));
    int w = 0, h = 0;
    // The parse serves only as a check; w and h are discarded and the original text is written. An
    // empty or unparsable size leaves the key out.
    if (!s.window_size.empty() && parseWindowSize(s.window_size, w, h)) line(out, "window_size", s.window_size);
    if (!s.texture_pack.empty()) line(out, "texture_pack", s.texture_pack);

    out += "\n[audio]\n";
    line(out, "volume", std::to_string(clampInt(s.volume, 0, 100)));
    line(out, "muted", bool01(s.muted));
    line(out, "mute_unfocused", bool01(s.mute_unfocused));

    out += "\n[input]\n";
    // Exact comparison: the file only ever holds the canonical lower-case word.
    line(out, "control_preset", s.control_preset == "kbm" ? "kbm" : "classic");
    line(out, "rumble", bool01(s.rumble));
    line(out, "mouse_camera", bool01(s.mouse_camera));
    // NaN falls to the lower limit here, and an infinity is clamped to the limit on its side.
    line(out, "mouse_sensitivity", formatFixed2(clampFloat(s.mouse_sensitivity, 0.1f, 5.0f, 0.1f)));
    line(out, "mouse_invert_y", bool01(s.mouse_invert_y));
    line(out, "deadzone", formatFixed2(clampFloat(s.deadzone, 0.0f, 0.5f, 0.0f)));

    if (!s.controls.empty()) {
        out += "\n[controls]\n";
        for (const auto& [key, value] : s.controls) {
            // A pair lacking either half is skipped, so no line without a key or a value is
            // written.
            if (key.empty() || value.empty()) continue;
            line(out, key.c_str(), value);
        }
    }
    return out;
}

bool writeSettingsFile(const std::filesystem::path& path, const HostSettings& settings) {
    try {
        const std::filesystem::path folder = path.parent_path();
        // A bare file name has an empty parent, and then there is no folder to create. A folder
        // that already exists is no error.
        if (!folder.empty()) {
            std::error_code ec;
            std::filesystem::create_directories(folder, ec);
            if (ec) return false;
        }
        const std::string text = formatSettingsFile(settings);
        std::filesystem::path temporary = path;
        // Appended to the full name, so "a.ini" gives "a.ini.tmp" in the same folder, which lets
        // the later rename stay within one directory.
        temporary += ".tmp";
        std::string error;
        if (!platform::writeFileDurably(temporary, text.data(), text.size(), &error)) {
            if (envOn(app_env::kVerboseLogs)) std::cerr << "[settings] " << error << '\n';
            return false;
        }
        // One atomic rename over the old file. When it fails the old file stays as it was
        // and the complete temporary is kept beside it, so neither version is lost.
        if (!platform::atomicReplaceFile(temporary, path, &error)) {
            if (envOn(app_env::kVerboseLogs)) std::cerr << "[settings] " << error << '\n';
            return false;
        }
        return true;
    } catch (const std::filesystem::filesystem_error&) {
        // Path operations can throw this type, which is reported like any other failed save. Other
        // exceptions, such as running out of memory, still reach the caller.
        return false;
    }
}


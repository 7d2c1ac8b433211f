/*
 * Turns settings text into a HostSettings record and publishes such a record as environment
 * variables. loadSettingsFile reads a bounded number of bytes and passes them to
 * parseSettingsText, which cuts them into lines; SettingsParser then routes each key=value pair to
 * the controls map or to applySetting. A value that fails its check leaves its field alone, so the
 * default or an earlier line survives. applySettingsToEnvironment exports the finished record, and
 * a variable that already holds text wins over it. The parsing and formatting helpers keep no
 * state and do not depend on the locale.
 */
#include "app/settings_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string_view>
#include <system_error>

#include "app/app_env.h"
#include "app/env_reader.h"
#include "platform/platform.h"

namespace {

// A fixed set rather than std::isspace, whose answer can change with the C locale.
constexpr std::string_view kSpaceChars = " \t\n\v\f\r";

// Compares exactly, so callers lower-case the word first and the accepted lists must be written in
// lower case.
bool wordIn(const std::string& word, std::initializer_list<const char*> accepted) {
    for (const char* a : accepted)
        if (word == a) return true;
    return false;
}

// Sets `field` to the lower-cased value when it is one of the accepted words.
void acceptWord(const std::string& value, std::string& field, std::initializer_list<const char*> accepted) {
    std::string lower = toLowerCopy(value);
    if (wordIn(lower, accepted)) field = lower;
}

// Refuses a number outside the range instead of clamping it: gs_scale=5 leaves the field
// unchanged.
void acceptInt(const std::string& value, long minimum, long maximum, int& field) {
    int v = 0;
    if (parseIntChecked(value, minimum, maximum, v)) field = v;
}

// Unlike acceptInt, a finite number outside the range is clamped and stored: gamma=2.0 becomes
// 1.3. Only text that is not a usable number leaves the field alone.
void acceptFloat(const std::string& value, float minimum, float maximum, float& field) {
    float v = 0.0f;
    if (parseFloatChecked(value, minimum, maximum, v)) field = v;
}

// Applies one key=value line outside [controls]; unknown keys are ignored.
void applySetting(const std::string& key, const std::string& value, HostSettings& s) {
    if (key == "aspect") return acceptWord(value, s.aspect, {"4:3", "16:10", "16:9", "21:9", "auto"});
    if (key == "hud_aspect") return acceptWord(value, s.hud_aspect, {"4:3", "stretch"});
    if (key == "gs_scale") return acceptInt(value, 1, 4, s.gs_scale);
    // The range check admits 1 to 4 and the extra test takes out 3, leaving 1, 2 and 4.
    if (key == "msaa") {
        int v = 0;
        if (parseIntChecked(value, 1, 4, v) && v != 3) s.msaa = v;
        return;
    }
    // Only the powers of two from 1 to 16 pass; 6, for example, is in range but ignored.
    if (key == "aniso") {
        int v = 0;
        if (parseIntChecked(value, 1, 16, v) && (v == 1 || v == 2 || v == 4 || v == 8 || v == 16)) s.aniso = v;
        return;
    }
    if (key == "filter") return acceptWord(value, s.filter, {"sharp", "bilinear", "nearest"});
    // Accepts 0 or 15 to 1000; 1 to 14 are ignored, not raised to 15.
    if (key == "fps") {
        int v = 0;
        if (parseIntChecked(value, 0, 1000, v) && (v == 0 || v >= 15)) s.fps = v;
        return;
    }
    if (key == "vsync_hz") return acceptInt(value, 30, 120, s.vsync_hz);
    // Stored in one canonical spelling: both "1280:720" and "1280 X 720" become "1280x720".
    if (key == "window_size") {
        int w = 0, h = 0;
        if (parseWindowSize(value, w, h)) s.window_size = formatWindowSize(w, h);
        return;
    }
    if (key == "texture_pack") {
        s.texture_pack = value;  // never empty here: empty values are dropped earlier
        return;
    }
    // Takes the mode names and some on/off spellings, which map to "60" and "off". Other text,
    // including "yes" and "no", leaves the field unchanged.
    if (key == "frame_interp") {
        std::string lower = toLowerCopy(value);
        if (lower == "off" || lower == "60" || lower == "auto")
            s.frame_interp = lower;
        else if (lower == "0" || lower == "false")
            s.frame_interp = "off";
        else if (lower == "1" || lower == "true" || lower == "on")
            s.frame_interp = "60";
        return;
    }
    if (key == "sharpness") return acceptInt(value, 0, 100, s.sharpness);
    if (key == "gamma") return acceptFloat(value, 0.8f, 1.3f, s.gamma);
    if (key == "post_fx") return acceptWord(value, s.post_fx, {"off", "crt", "vibrant"});
    if (key == "fast_forward_speed") return acceptInt(value, 2, 3, s.fast_forward_speed);
    if (key == "volume") return acceptInt(value, 0, 100, s.volume);
    if (key == "mouse_sensitivity") return acceptFloat(value, 0.1f, 5.0f, s.mouse_sensitivity);
    if (key == "deadzone") return acceptFloat(value, 0.0f, 0.5f, s.deadzone);
    if (key == "control_preset") return acceptWord(value, s.control_preset, {"classic", "kbm"});

    struct BoolKey {
        const char* key;
        bool HostSettings::*field;
    };
    // Adding a flag takes one row here; the array size must be raised with it.
    static constexpr std::array<BoolKey, 10> kBoolKeys = {{
        {"mipmaps", &HostSettings::mipmaps},
        {"vsync", &HostSettings::vsync},
        {"fullscreen", &HostSettings::fullscreen},
        {"dither", &HostSettings::dither},
        {"pause_unfocused", &HostSettings::pause_unfocused},
        {"muted", &HostSettings::muted},
        {"mute_unfocused", &HostSettings::mute_unfocused},
        {"rumble", &HostSettings::rumble},
        {"mouse_camera", &HostSettings::mouse_camera},
        {"mouse_invert_y", &HostSettings::mouse_invert_y},
    }};
    for (const BoolKey& b : kBoolKeys) {
        if (key == b.key) {
            // The current value is passed as the fallback, so an unrecognised word changes
            // nothing.
            s.*b.field = parseBool(value, s.*b.field);
            return;
        }
    }
}

// Line-by-line state of one read.
struct SettingsParser {
    // Refers to the caller's record, so each accepted line takes effect at once and a later
    // duplicate key overrides an earlier one.
    HostSettings& settings;
    bool haveSection = false;
    std::string section;

    void line(std::string text) {
        // Trimming also removes the '\r' that a CRLF file leaves at the end of each line.
        text = trimCopy(std::move(text));
        if (text.empty() || text[0] == '#' || text[0] == ';') return;
        if (text[0] == '[') {
            size_t close = text.find(']');
            // A header without ']' is ignored and the current section stays.
            if (close == std::string::npos) return;
            // Text after ']' is dropped: "[ Controls ] x" gives "controls".
            section = toLowerCopy(trimCopy(text.substr(1, close - 1)));
            haveSection = true;
            return;
        }
        // Splits at the first '=', so a value may itself contain '='. There are no trailing
        // comments: "volume=50 ; low" fails the number check and is ignored.
        size_t eq = text.find('=');
        if (eq == std::string::npos) return;
        std::string key = toLowerCopy(trimCopy(text.substr(0, eq)));
        std::string value = trimCopy(text.substr(eq + 1));
        // Because empty values are dropped, "texture_pack=" cannot clear a path that is already
        // set.
        if (key.empty() || value.empty()) return;
        // Only [controls] is treated differently. Other section names are not checked, so "volume"
        // works under [display] or before the first header.
        if (haveSection && section == "controls") {
            // The key is lower-cased but the value keeps its case, and neither is checked here.
            settings.controls[key] = value;
            return;
        }
        applySetting(key, value, settings);
    }
};

// Lets a value set in the environment before the start override the one from the file.
void exportUnlessSet(const char* name, const std::string& value) {
    if (envText(name)) return;
    platform::setEnv(name, value);
}

// Spells a flag in a form that parseBool reads back.
const char* bool01(bool v) { return v ? "1" : "0"; }

}  // namespace

// --- text helpers ---------------------------------------------------------------------------

bool isSpaceChar(char c) { return kSpaceChars.find(c) != std::string_view::npos; }

std::string trimCopy(std::string text) {
    size_t first = text.find_first_not_of(kSpaceChars);
    // All-blank text must leave here: substr with npos as its start would throw std::out_of_range.
    if (first == std::string::npos) return {};
    size_t last = text.find_last_not_of(kSpaceChars);
    return text.substr(first, last - first + 1);
}

std::string toLowerCopy(std::string text) {
    // Only A to Z change, so the bytes of non-ASCII UTF-8 characters pass through intact.
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

bool parseBool(std::string text, bool fallback) {
    std::string v = toLowerCopy(trimCopy(std::move(text)));
    if (v == "1" || v == "true" || v == "yes" || v == "on") return true;
    if (v == "0" || v == "false" || v == "no" || v == "off") return false;
    return fallback;
}

// Writes `out` only on success, so a caller's value survives any failure.
bool parseIntChecked(std::string text, long minimum, long maximum, int& out) {
    std::string t = trimCopy(std::move(text));
    if (t.empty()) return false;
    const char* first = t.data();
    const char* last = t.data() + t.size();
    // strtol-style: one optional sign; from_chars itself takes only '-'.
    if (*first == '+') {
        // Once '+' is skipped, from_chars would still accept a '-', so "+-5" has to be refused
        // here, as is a lone "+".
        ++first;
        if (first == last || *first == '-' || *first == '+') return false;
    }
    // Parsed in a wider type so the range is checked before narrowing. A number too large even for
    // long long comes back as an error in ec.
    long long v = 0;
    auto [ptr, ec] = std::from_chars(first, last, v, 10);
    // Requiring ptr to reach the end refuses trailing text such as "12abc".
    if (ec != std::errc() || ptr != last) return false;
    if (v < minimum || v > maximum) return false;
    // The cast keeps the value only if the caller's bounds fit in an int.
    out = static_cast<int>(v);
    return true;
}

bool parseFloatText(const std::string& text, float& out) {
    const char* first = text.data();
    const char* last = text.data() + text.size();
    if (first == last) return false;
    bool negative = false;
    // The sign is taken by hand because from_chars refuses '+' and because a hexadecimal prefix
    // can follow a sign: "-0x1.8p0" gives -1.5.
    if (*first == '+' || *first == '-') {
        negative = *first == '-';
        ++first;
    }
    if (first == last || *first == '+' || *first == '-') return false;
    std::chars_format format = std::chars_format::general;
    // Hexadecimal numbers ("0x1.8p0") are valid C number texts too.
    if (last - first > 2 && first[0] == '0' && (first[1] == 'x' || first[1] == 'X')) {
        // from_chars does not accept the "0x" prefix even in hex format, so it is stepped over.
        first += 2;
        format = std::chars_format::hex;
        // Without this, from_chars would accept the minus in "0x-1".
        if (*first == '+' || *first == '-') return false;
    }
    float v = 0.0f;
    auto [ptr, ec] = std::from_chars(first, last, v, format);
    if (ec != std::errc() || ptr != last) return false;
    // from_chars also reads "inf" and "nan"; neither may reach a setting, and a NaN would slip
    // through the clamps in parseFloatChecked.
    if (!std::isfinite(v)) return false;
    out = negative ? -v : v;
    return true;
}

// Works like parseFloatText but never compares the end pointer, so "1.5abc" gives 1.5. `out` is
// written only on success.
bool parseFloatPrefix(const char* text, float& out) {
    if (!text) return false;
    const char* first = text;
    while (*first && isSpaceChar(*first)) ++first;
    const char* last = first + std::strlen(first);
    bool negative = false;
    if (first != last && (*first == '+' || *first == '-')) {
        negative = *first == '-';
        ++first;
    }
    if (first == last || *first == '+' || *first == '-') return false;
    float v = 0.0f;
    // Starting as invalid_argument makes the decimal attempt below run whenever the hexadecimal
    // one is skipped.
    std::from_chars_result r{first, std::errc::invalid_argument};
    if (last - first > 2 && first[0] == '0' && (first[1] == 'x' || first[1] == 'X') && first[2] != '+' &&
        first[2] != '-')
        r = std::from_chars(first + 2, last, v, std::chars_format::hex);
    // "0x" without hexadecimal digits after it reads as the number 0 followed by text.
    if (r.ec == std::errc::invalid_argument) r = std::from_chars(first, last, v, std::chars_format::general);
    if (r.ec != std::errc() || !std::isfinite(v)) return false;
    out = negative ? -v : v;
    return true;
}

// Clamping applies only to numbers a float can hold: "1e99" is out of range for the conversion and
// fails instead of becoming the maximum.
bool parseFloatChecked(std::string text, float minimum, float maximum, float& out) {
    std::string t = trimCopy(std::move(text));
    float v = 0.0f;
    if (t.empty() || !parseFloatText(t, v)) return false;
    if (v < minimum) v = minimum;
    if (v > maximum) v = maximum;
    out = v;
    return true;
}

bool parseWindowSize(std::string text, int& width, int& height) {
    std::string t = toLowerCopy(trimCopy(std::move(text)));
    size_t sep = t.find('x');
    // ':' is tried only when there is no 'x'. In "1920X1080", lower-casing makes the separator
    // findable at index 4, giving 1920 and 1080.
    if (sep == std::string::npos) sep = t.find(':');
    if (sep == std::string::npos || sep == 0 || sep + 1 >= t.size()) return false;
    std::string rest = t.substr(sep + 1);
    // A second separator of either kind is refused, as in "1280x720:60".
    if (rest.find('x') != std::string::npos || rest.find(':') != std::string::npos) return false;
    int w = 0, h = 0;
    if (!parseIntChecked(t.substr(0, sep), 640, 7680, w)) return false;
    if (!parseIntChecked(rest, 480, 4320, h)) return false;
    // Both outputs are set only after both numbers pass, so a caller never gets half a size.
    width = w;
    height = h;
    return true;
}

std::string formatWindowSize(int width, int height) { return std::to_string(width) + "x" + std::to_string(height); }

std::string formatFixed2(float value) {
    // Ample for a finite float: the largest has 39 digits before the point.
    char buf[64];
    auto [ptr, ec] = std::to_chars(buf, buf + sizeof(buf), static_cast<double>(value), std::chars_format::fixed, 2);
    if (ec != std::errc()) return "0.00";
    return std::string(buf, ptr);
}

// --- file -------------------------------------------------------------------------------------

std::filesystem::path resolveSettingsPath() {
    // An explicit path is returned without checking that it exists; there is no fallback to the
    // other locations.
    if (std::filesystem::path explicitPath = envPath(app_env::kSettingsPath); !explicitPath.empty()) return explicitPath;
    std::filesystem::path base = platform::localAppDataFolder();
    if (!base.empty()) return base / "lumbrel-recomp" / "settings.ini";
    return std::filesystem::path("settings.ini");
}

void parseSettingsText(const std::string& text, HostSettings& settings) {
    SettingsParser parser{settings, false, {}};
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        // An overlong line is skipped whole, and reading resumes after its newline.
        if (end - pos <= kMaxSettingsLineBytes) parser.line(text.substr(pos, end - pos));
        // When the last line has no newline this goes past the size, which ends the loop.
        pos = end + 1;
    }
}

bool loadSettingsFile(const std::filesystem::path& path, HostSettings& settings) {
    // A pipe or a device named as the settings file must neither block the start-up nor
    // be read as one, and a folder is no file either.
    const int fd = platform::openRegularFileForReading(path);
    if (fd < 0) return false;
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        ::close(fd);
        return false;
    }

    std::string text;
    // The reported size only saves reallocations. The loop below decides how much is read, since
    // the file can change meanwhile.
    text.reserve(static_cast<size_t>(std::min<off_t>(st.st_size, static_cast<off_t>(kMaxSettingsFileBytes))));
    char buf[16384];
    bool cut = false;
    for (;;) {
        const size_t room = kMaxSettingsFileBytes - text.size();
        // Asks for one byte beyond the room left to tell a full file from an oversized one. At
        // exactly the limit room is 0: a read of one byte returning 0 means the file fits,
        // returning 1 means it was cut.
        const ssize_t n = ::read(fd, buf, std::min(sizeof(buf), room + 1));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // end of file or read error: keep what was read
        if (static_cast<size_t>(n) > room) {
            text.append(buf, room);
            cut = true;
            break;
        }
        text.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    if (cut) {
        // Drop the partial last line rather than read half a value.
        const size_t lastNewline = text.rfind('\n');
        text.resize(lastNewline == std::string::npos ? 0 : lastNewline + 1);
        std::cerr << "[settings] " << path.string() << " is larger than " << kMaxSettingsFileBytes
                  << " bytes; the rest of it is ignored\n";
    }

    // Parsing works on a copy, so the caller's record changes only once the whole text is
    // processed. Keys absent from the file keep the caller's values.
    HostSettings parsed = settings;
    parseSettingsText(text, parsed);
    settings = std::move(parsed);
    return true;
}

bool settingsFileReadAtStartup() {
    return !envOn(app_env::kHeadless) || !envText(app_env::kSettingsPath).empty();
}

bool applySettingsToEnvironment(const std::filesystem::path& path) {
    // Starts from the defaults, so settings the file does not mention are exported too, with their
    // default values.
    HostSettings s;
    if (!loadSettingsFile(path, s)) return false;
    applySettingsToEnvironment(s);
    return true;
}

// The record may come straight from a caller without passing the parser, so some numbers are
// limited again here. The controls map is not exported.
void applySettingsToEnvironment(const HostSettings& s) {

    auto clampInt = [](int v, int lo, int hi) { return v < lo ? lo : (v > hi ? hi : v); };
    float gamma = s.gamma;
    // Written as a negated comparison so that a NaN also becomes 0.8.
    if (!(gamma >= 0.8f)) gamma = 0.8f;
    if (gamma > 1.3f) gamma = 1.3f;

    exportUnlessSet("LUMBREL_ASPECT", s.aspect);
    exportUnlessSet("LUMBREL_HUD_ASPECT", s.hud_aspect);
    exportUnlessSet("LUMBREL_GS_SCALE", std::to_string(s.gs_scale));
    exportUnlessSet("LUMBREL_GS_MSAA", std::to_string(s.msaa));
    exportUnlessSet("LUMBREL_VK_MIPMAPS", bool01(s.mipmaps));
    exportUnlessSet("LUMBREL_VK_ANISO", std::to_string(s.aniso));
    exportUnlessSet("LUMBREL_DISPLAY_FILTER", s.filter);
    exportUnlessSet("LUMBREL_FRAME_INTERP", s.frame_interp);
    exportUnlessSet("LUMBREL_SHARPNESS", std::to_string(clampInt(s.sharpness, 0, 100)));
    exportUnlessSet("LUMBREL_DITHER", bool01(s.dither));
    exportUnlessSet("LUMBREL_GAMMA", formatFixed2(gamma));
    exportUnlessSet("LUMBREL_POST_FX", s.post_fx);
    exportUnlessSet("LUMBREL_PAUSE_UNFOCUSED", bool01(s.pause_unfocused));
    // Any value other than 3 is exported as 2.
    exportUnlessSet("LUMBREL_FAST_FORWARD_SPEED", s.fast_forward_speed == 3 ? "3" : "2");
    exportUnlessSet("LUMBREL_MAX_FPS", std::to_string(s.fps));
    exportUnlessSet("LUMBREL_VSYNC", bool01(s.vsync));
    exportUnlessSet("LUMBREL_VSYNC_HZ", std::to_string(s.vsync_hz));
    exportUnlessSet("LUMBREL_FULLSCREEN", bool01(s.fullscreen));
    // With no size chosen the variable stays unset instead of being set to empty text; the texture
    // pack is handled likewise.
    if (!s.window_size.empty()) exportUnlessSet("LUMBREL_WINDOW_SIZE", s.window_size);
    if (!s.texture_pack.empty()) exportUnlessSet("LUMBREL_TEXTURE_PACK", s.texture_pack);
    exportUnlessSet("LUMBREL_VOLUME", std::to_string(clampInt(s.volume, 0, 100)));
    exportUnlessSet("LUMBREL_MUTE", bool01(s.muted));
    exportUnlessSet("LUMBREL_MUTE_UNFOCUSED", bool01(s.mute_unfocused));
    exportUnlessSet("LUMBREL_CONTROL_PRESET", s.control_preset);
    exportUnlessSet("LUMBREL_RUMBLE", bool01(s.rumble));
    exportUnlessSet("LUMBREL_MOUSE_CAMERA", bool01(s.mouse_camera));
    exportUnlessSet("LUMBREL_MOUSE_SENSITIVITY", formatFixed2(s.mouse_sensitivity));
    exportUnlessSet("LUMBREL_MOUSE_INVERT_Y", bool01(s.mouse_invert_y));
    exportUnlessSet("LUMBREL_DEADZONE", formatFixed2(s.deadzone));
}

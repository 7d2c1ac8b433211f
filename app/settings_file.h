#pragma once
// The persistent settings file (settings.ini): its record, its reader and the start-up
// export into the environment, plus the text helpers shared by the command line, this
// reader and the option readers. Numbers are read and written with '.' as the decimal
// separator whatever the user's locale.

#include <filesystem>
#include <map>
#include <string>

// One field per key of the file, holding the value used when the file does not set it.
struct HostSettings {
    // [display]
    std::string aspect = "4:3";
    std::string hud_aspect = "4:3";
    int gs_scale = 2;
    int msaa = 4;
    bool mipmaps = true;
    int aniso = 16;
    std::string filter = "sharp";
    int fps = 60;
    bool vsync = true;
    int vsync_hz = 60;
    bool fullscreen = false;
    std::string window_size;
    std::string texture_pack;
    std::string frame_interp = "off";
    int sharpness = 28;
    bool dither = true;
    float gamma = 1.0f;
    std::string post_fx = "off";
    bool pause_unfocused = false;
    int fast_forward_speed = 2;
    // [audio]
    int volume = 100;
    bool muted = false;
    bool mute_unfocused = false;
    // [input]
    bool rumble = true;
    bool mouse_camera = false;
    float mouse_sensitivity = 1.0f;
    bool mouse_invert_y = false;
    float deadzone = 0.12f;
    std::string control_preset = "classic";
    // [controls]: lower-cased pad-input name -> comma-joined host input names.
    std::map<std::string, std::string> controls;
};

// LUMBREL_SETTINGS_PATH when set and non-empty; else "lumbrel-recomp/settings.ini" in
// the per-user data folder; else "settings.ini" in the working folder. Creates nothing.
std::filesystem::path resolveSettingsPath();

// Reads the file into `settings`. True when the file could be opened (even if every line
// was ignored); false leaves `settings` untouched. Bad lines and values are skipped one
// by one; an oversized file or line is cut short, never a reason to fail the start-up.
bool loadSettingsFile(const std::filesystem::path& path, HostSettings& settings);

// Same as loadSettingsFile, over text already in memory.
void parseSettingsText(const std::string& text, HostSettings& settings);

// Reads the file and exports every setting to its environment variable unless that
// variable already holds a non-empty value. Exports nothing when the file cannot be
// opened. Returns whether the file was read.
bool applySettingsToEnvironment(const std::filesystem::path& path);
// The same export from a record already read.
void applySettingsToEnvironment(const HostSettings& settings);

// Whether this start reads the settings file at all: not in a headless run, unless
// LUMBREL_SETTINGS_PATH names a file.
bool settingsFileReadAtStartup();

// Largest settings file read; anything past it is ignored.
inline constexpr size_t kMaxSettingsFileBytes = 1u << 20;
// Longest line taken into account; a longer line is skipped as a whole.
inline constexpr size_t kMaxSettingsLineBytes = 64u << 10;

// --- shared text helpers ------------------------------------------------------------------
// White space everywhere here is space, tab, line feed, vertical tab, form feed, carriage return.
bool isSpaceChar(char c);
std::string trimCopy(std::string text);
// ASCII lower-casing, byte by byte.
std::string toLowerCopy(std::string text);
// "1", "true", "yes", "on" -> true; "0", "false", "no", "off" -> false (after trimming and
// lower-casing); anything else -> `fallback`.
bool parseBool(std::string text, bool fallback);
// Trimmed base-10 integer that must be wholly consumed and lie in minimum..maximum.
bool parseIntChecked(std::string text, long minimum, long maximum, int& out);
// Trimmed finite single-precision number, wholly consumed; stored clamped into
// minimum..maximum (the range never makes it fail).
bool parseFloatChecked(std::string text, float minimum, float maximum, float& out);
// The same conversion without trimming or clamping: the whole text must be a finite number.
bool parseFloatText(const std::string& text, float& out);
// The number at the start of the text as the C library's strtof reads it, but with '.'
// whatever the locale: leading white space skipped, trailing text ignored. False when no
// number starts the text, it is out of range, or it is not finite.
bool parseFloatPrefix(const char* text, float& out);
// "WxH" (or "W:H"), trimmed and case-insensitive; width 640..7680, height 480..4320.
bool parseWindowSize(std::string text, int& width, int& height);
std::string formatWindowSize(int width, int height);
// Fixed notation with two decimals and '.' as separator ("1.00").
std::string formatFixed2(float value);

/*
 * Turns command-line arguments into environment variables, driven by two tables: options that take
 * a value and switches that do not. parseCommandLine walks the arguments from left to right and
 * tries the value options first, then the switches, then a single positional path. The kind of a
 * value option picks its checker, and the variable is written only after the checker accepts the
 * text. The first error prints one message and ends the walk. Writes happen as the walk goes, so
 * of two options that share a variable the later one decides.
 */
#include "app/cli.h"

#include <charconv>
#include <cstring>
#include <iostream>
#include <locale>
#include <sstream>
#include <string_view>
#include <vector>

#include "app/settings_file.h"
#include "platform/platform.h"

namespace {

// Selects the check in parseCommandLine and which of the ValueOption fields are used. Directory
// and File are handled alike and differ only in the noun of their error messages.
enum class ValueKind { Integer, Word, Size, Number, Directory, File };

// One spelling of a word option. `accepted` is compared with the lower-cased argument, so it must
// itself be in lower case. `written` is what goes into the environment, which lets several
// spellings share one value: "on", "1" and "true" of --frame-interp all write "60".
struct WordChoice {
    const char* accepted;
    const char* written;
};

// One row of the value table. Rows are initialised by position, so the order of the members is the
// order of the table's columns, and a new member belongs at the end with a default.
struct ValueOption {
    std::vector<const char*> names;  // the option and its aliases
    ValueKind kind;
    const char* variable;
    // The text in parentheses after "Missing value for <option>" and, for integers,
    // words and sizes, after the rejected value.
    const char* missingExpected;
    // Null for numbers and paths: exportFloatOption builds its range text from the bounds, and
    // paths have no value check that could fail.
    const char* invalidExpected;
    // Must be set in every Integer row, because checkInteger calls it without a null test.
    bool (*acceptInteger)(long) = nullptr;
    std::vector<WordChoice> words = {};
    // The bounds are read for Number rows only. An Integer row keeps its range in acceptInteger.
    float minimum = 0.0f;
    float maximum = 0.0f;
};

// An option without a value, matched by its whole text. A pair such as --vsync and --no-vsync
// shares one variable and writes "1" or "0".
struct SwitchOption {
    const char* name;
    const char* variable;
    const char* written;
};

// Zero is let through beside the range because it means uncapped, so 0 and 15 pass while 14 is
// refused.
bool fpsAccepted(long v) { return v == 0 || (v >= 15 && v <= 1000); }
bool msaaAccepted(long v) { return v == 1 || v == 2 || v == 4; }
bool vsyncHzAccepted(long v) { return v >= 30 && v <= 120; }
bool gsScaleAccepted(long v) { return v >= 1 && v <= 4; }
bool percentAccepted(long v) { return v >= 0 && v <= 100; }
bool fastForwardAccepted(long v) { return v == 2 || v == 3; }
bool anisoAccepted(long v) { return v == 1 || v == 2 || v == 4 || v == 8 || v == 16; }

// Builds the choices of an option whose words are written just as they are accepted. Only the
// pointers are copied, so the words must outlive the table, as string literals do.
std::vector<WordChoice> same(std::initializer_list<const char*> words) {
    std::vector<WordChoice> out;
    for (const char* w : words) out.push_back({w, w});
    return out;
}

// The table is built on the first call and lives until the program ends, so the row pointers that
// matchValueOption returns stay valid. Each row's range text is separate from its check, so a
// changed limit has to be changed in both.
const std::vector<ValueOption>& valueOptions() {
    static const std::vector<ValueOption> options = {
        {{"--fps", "--max-fps"}, ValueKind::Integer, "LUMBREL_MAX_FPS", "0 or 15..1000", "0 or 15..1000", fpsAccepted},
        {{"--filter"}, ValueKind::Word, "LUMBREL_DISPLAY_FILTER", "sharp, bilinear, or nearest",
         "sharp, bilinear, or nearest", nullptr, same({"sharp", "bilinear", "nearest"})},
        {{"--msaa"}, ValueKind::Integer, "LUMBREL_GS_MSAA", "1, 2, or 4", "1, 2, or 4", msaaAccepted},
        {{"--aspect"}, ValueKind::Word, "LUMBREL_ASPECT", "4:3, 16:10, 16:9, 21:9, or auto",
         "4:3, 16:10, 16:9, 21:9, or auto", nullptr, same({"4:3", "16:10", "16:9", "21:9", "auto"})},
        {{"--resolution", "--window-size", "--res"}, ValueKind::Size, "LUMBREL_WINDOW_SIZE",
         "WxH, e.g. 3440x1440 or 1920x1080",
         "WxH with width 640..7680 and height 480..4320, e.g. 3440x1440 or 1920x1080"},
        {{"--vsync-hz"}, ValueKind::Integer, "LUMBREL_VSYNC_HZ", "30..120", "30..120", vsyncHzAccepted},
        {{"--gs"}, ValueKind::Word, "LUMBREL_GS_BACKEND", "auto, vulkan, or cpu", "auto, vulkan, or cpu", nullptr,
         same({"auto", "vulkan", "cpu"})},
        {{"--gs-scale"}, ValueKind::Integer, "LUMBREL_GS_SCALE", "1..4", "1..4", gsScaleAccepted},
        {{"--hud-aspect"}, ValueKind::Word, "LUMBREL_HUD_ASPECT", "4:3 or stretch", "4:3 or stretch", nullptr,
         same({"4:3", "stretch"})},
        {{"--frame-interp"}, ValueKind::Word, "LUMBREL_FRAME_INTERP", "off, 60, on, or auto", "off, 60, on, or auto",
         nullptr,
         {{"off", "off"},
          {"0", "off"},
          {"false", "off"},
          {"60", "60"},
          {"on", "60"},
          {"1", "60"},
          {"true", "60"},
          {"auto", "auto"}}},
        {{"--sharpness"}, ValueKind::Integer, "LUMBREL_SHARPNESS", "0..100", "0..100", percentAccepted},
        {{"--gamma"}, ValueKind::Number, "LUMBREL_GAMMA", "0.80..1.30", nullptr, nullptr, {}, 0.8f, 1.3f},
        {{"--post-fx"}, ValueKind::Word, "LUMBREL_POST_FX", "off, crt, or vibrant", "off, crt, or vibrant", nullptr,
         same({"off", "crt", "vibrant"})},
        {{"--fast-forward-speed"}, ValueKind::Integer, "LUMBREL_FAST_FORWARD_SPEED", "2 or 3", "2 or 3",
         fastForwardAccepted},
        {{"--aniso"}, ValueKind::Integer, "LUMBREL_VK_ANISO", "1, 2, 4, 8, or 16", "1, 2, 4, 8, or 16",
         anisoAccepted},
        {{"--volume"}, ValueKind::Integer, "LUMBREL_VOLUME", "0..100", "0..100", percentAccepted},
        {{"--control-preset"}, ValueKind::Word, "LUMBREL_CONTROL_PRESET", "classic or kbm", "classic or kbm",
         nullptr, same({"classic", "kbm"})},
        {{"--mouse-sensitivity"}, ValueKind::Number, "LUMBREL_MOUSE_SENSITIVITY", "0.1..5.0", nullptr, nullptr, {},
         0.1f, 5.0f},
        {{"--deadzone"}, ValueKind::Number, "LUMBREL_DEADZONE", "0.0..0.5", nullptr, nullptr, {}, 0.0f, 0.5f},
        {{"--texture-pack"}, ValueKind::Directory, "LUMBREL_TEXTURE_PACK", nullptr, nullptr},
        {{"--dump-textures"}, ValueKind::Directory, "LUMBREL_DUMP_TEXTURES", nullptr, nullptr},
        {{"--mc0"}, ValueKind::Directory, "LUMBREL_MC0_DIR", nullptr, nullptr},
        {{"--iso"}, ValueKind::File, "LUMBREL_ISO_PATH", nullptr, nullptr},
    };
    return options;
}

// --turbo, --no-save-settings and --debug-ui have no opposite: the command line can set their
// variables to "1" but cannot set them to "0".
constexpr SwitchOption kSwitches[] = {
    {"--vsync", "LUMBREL_VSYNC", "1"},
    {"--no-vsync", "LUMBREL_VSYNC", "0"},
    {"--fullscreen", "LUMBREL_FULLSCREEN", "1"},
    {"--no-fullscreen", "LUMBREL_FULLSCREEN", "0"},
    {"--dither", "LUMBREL_DITHER", "1"},
    {"--no-dither", "LUMBREL_DITHER", "0"},
    {"--pause-unfocused", "LUMBREL_PAUSE_UNFOCUSED", "1"},
    {"--no-pause-unfocused", "LUMBREL_PAUSE_UNFOCUSED", "0"},
    {"--mipmaps", "LUMBREL_VK_MIPMAPS", "1"},
    {"--no-mipmaps", "LUMBREL_VK_MIPMAPS", "0"},
    {"--mute", "LUMBREL_MUTE", "1"},
    {"--no-mute", "LUMBREL_MUTE", "0"},
    {"--mute-unfocused", "LUMBREL_MUTE_UNFOCUSED", "1"},
    {"--no-mute-unfocused", "LUMBREL_MUTE_UNFOCUSED", "0"},
    {"--rumble", "LUMBREL_RUMBLE", "1"},
    {"--no-rumble", "LUMBREL_RUMBLE", "0"},
    {"--mouse-camera", "LUMBREL_MOUSE_CAMERA", "1"},
    {"--no-mouse-camera", "LUMBREL_MOUSE_CAMERA", "0"},
    {"--mouse-invert-y", "LUMBREL_MOUSE_INVERT_Y", "1"},
    {"--no-mouse-invert-y", "LUMBREL_MOUSE_INVERT_Y", "0"},
    {"--turbo", "LUMBREL_TURBO", "1"},
    {"--no-save-settings", "LUMBREL_NO_SAVE_SETTINGS", "1"},
    {"--debug-ui", "QORV_DEBUG_UI", "1"},
};

void fail(const std::string& message) { std::cerr << message << '\n' << std::flush; }

// For --msaa 3 this prints "[cli] Invalid value for --msaa: '3' (expected 1, 2, or 4)".
void invalidValue(const std::string& option, const std::string& value, const char* expected) {
    fail("[cli] Invalid value for " + option + ": '" + value + "' (expected " + expected + ")");
}

// The bounds as the standard stream prints a float: six significant digits, no
// trailing zeros ("0.8", "5", "0"), with '.' whatever the user's locale.
std::string formatBound(float v) {
    // A new stream starts with the global locale, so the classic one must be set before the number
    // is written. Otherwise a locale with a decimal comma could give "0,8".
    std::ostringstream s;
    s.imbue(std::locale::classic());
    s << v;
    return s.str();
}

// Accepts only a plain decimal number that fills the whole text and passes the row's own range
// test.
bool checkInteger(const ValueOption& opt, const std::string& name, const std::string& value) {
    // std::from_chars reads a minus sign, so without this test "-0" would pass as 0 for options
    // that allow zero.
    bool ok = !value.empty() && value[0] != '+' && value[0] != '-';
    for (char c : value)
        if (isSpaceChar(c)) ok = false;
    long v = 0;
    if (ok) {
        // The three tests run in order. An overflowing number sets ec and leaves v at 0, so ec
        // must be tested before the range. For "60fps" reading stops at the 'f', short of the end,
        // and the value is refused.
        auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), v, 10);
        ok = ec == std::errc() && ptr == value.data() + value.size() && opt.acceptInteger(v);
    }
    if (!ok) {
        invalidValue(name, value, opt.invalidExpected);
        return false;
    }
    // The text is stored as typed and not as the parsed number: "060" passes as 60 and is written
    // as "060".
    platform::setEnv(opt.variable, value);
    return true;
}

// Compares without regard to letter case and writes the row's own spelling, so "Bilinear" is
// stored as "bilinear". Blanks are not trimmed here.
bool checkWord(const ValueOption& opt, const std::string& name, const std::string& value) {
    std::string lower = toLowerCopy(value);
    for (const WordChoice& w : opt.words) {
        if (lower == w.accepted) {
            platform::setEnv(opt.variable, w.written);
            return true;
        }
    }
    invalidValue(name, value, opt.invalidExpected);
    return false;
}

bool checkSize(const ValueOption& opt, const std::string& name, const std::string& value) {
    int w = 0, h = 0;
    // The limits on width and height are not tested here. They rest with parseWindowSize, while
    // the table row only words them for the message.
    if (!parseWindowSize(value, w, h)) {
        invalidValue(name, value, opt.invalidExpected);
        return false;
    }
    // The size is written again from the parsed numbers, so the variable holds the formatter's
    // spelling and not the user's.
    platform::setEnv(opt.variable, formatWindowSize(w, h));
    return true;
}

// Returns the option matched by `arg` and whether it came in the joined form.
const ValueOption* matchValueOption(std::string_view arg, std::string& name, bool& joined) {
    for (const ValueOption& opt : valueOptions()) {
        for (const char* n : opt.names) {
            std::string_view nv(n);
            if (arg == nv) {
                // The alias that matched is handed back, so messages repeat the spelling the user
                // typed, and its length tells the caller where a joined value starts.
                name = n;
                joined = false;
                return &opt;
            }
            // The character after the name must be '=', so "--gs-scale=2" does not match "--gs",
            // and the order of the rows does not matter. The length test comes first because it
            // keeps the index inside the text.
            if (arg.size() > nv.size() && arg.substr(0, nv.size()) == nv && arg[nv.size()] == '=') {
                name = n;
                joined = true;
                return &opt;
            }
        }
    }
    return nullptr;
}

}  // namespace

// Checks in two stages, each with its own message: first that the text is a number at all, then
// that it lies in range. A null text counts as empty and is refused.
bool exportFloatOption(const char* text, float minimum, float maximum, const char* variable,
                       const std::string& optionName) {
    std::string value = text ? text : "";
    // Closes the quote opened in either message below. For --gamma it reads "' (expected
    // 0.8..1.3)".
    std::string tail = "' (expected " + formatBound(minimum) + ".." + formatBound(maximum) + ")";
    float parsed = 0.0f;
    // The checked parse already proved the trimmed text is one finite number, so its
    // unclamped value is what converting the raw text again would give.
    float clamped = 0.0f;
    // parseFloatChecked clamps, so a gamma of 2.0 would come back as 1.3 and look valid. The
    // second parse keeps the value as typed for the range test.
    if (value.empty() || !parseFloatChecked(value, minimum, maximum, clamped) ||
        !parseFloatText(trimCopy(value), parsed)) {
        fail("[cli] Invalid value for " + optionName + ": '" + value + tail);
        return false;
    }
    const float slack = 0.000001f;
    const float low = minimum - slack;
    const float high = maximum + slack;
    // Written as a negated "inside" test so that a NaN, for which both comparisons are false,
    // would be refused too.
    if (!(parsed >= low && parsed <= high)) {
        fail("[cli] Out-of-range value for " + optionName + ": '" + value + tail);
        return false;
    }
    // The text goes out unclamped, so a value inside the slack can still lie just beyond the bound
    // for whoever reads the variable.
    platform::setEnv(variable, value);
    return true;
}

bool parseCommandLine(int argc, char** argv, std::string& positional, bool& help) {
    positional.clear();
    help = false;
    bool havePositional = false;

    for (int i = 1; i < argc; ++i) {
        // Null entries are skipped and are not errors.
        if (argv == nullptr || argv[i] == nullptr) continue;
        std::string arg = argv[i];
        // Taken as a positional, an empty text would look to resolveBootElfPath as if no path had
        // been given, and the default file would be searched for instead.
        if (arg.empty()) {
            fail("[cli] Empty argument is not a valid option or ELF path");
            return false;
        }
        // Reached only when the walk arrives at it as an argument of its own: in "--iso --help"
        // the second word is consumed as the file path.
        if (arg == "--help" || arg == "-h") {
            help = true;
            return true;
        }

        std::string name;
        bool joined = false;
        if (const ValueOption* opt = matchValueOption(arg, name, joined)) {
            // Path values are refused here when empty, because no checker follows for them.
            const bool isPath = opt->kind == ValueKind::Directory || opt->kind == ValueKind::File;
            const char* pathWord = opt->kind == ValueKind::File ? "file" : "directory";
            std::string value;
            if (joined) {
                // Skips the name and the '='. For "--fps=60" the name has 5 characters and the
                // value starts at index 6. Any further '=' belongs to the value.
                value = arg.substr(name.size() + 1);
                if (isPath && value.empty()) {
                    fail(std::string("[cli] Empty ") + pathWord + " path for " + name + "=");
                    return false;
                }
            } else {
                // The next argument is taken whatever it looks like. In "--fps --vsync" the value
                // is "--vsync", which checkInteger then refuses, but a path option would accept
                // it.
                const char* next = (i + 1 < argc) ? argv[i + 1] : nullptr;
                // An empty value is reported as missing only for paths. For the other kinds it
                // goes on to the checker.
                if (next == nullptr || (isPath && next[0] == '\0')) {
                    // Path rows have a null missingExpected, which must not be appended to a
                    // string, so they take their own branch.
                    if (isPath)
                        fail(std::string("[cli] Missing ") + pathWord + " path for " + name);
                    else
                        fail("[cli] Missing value for " + name + " (expected " + opt->missingExpected + ")");
                    return false;
                }
                value = next;
                // Steps over the value so that the loop does not read it as an argument.
                ++i;
            }

            // Stays true for the path kinds, which are stored without testing that the file or
            // folder exists.
            bool ok = true;
            switch (opt->kind) {
                case ValueKind::Integer: ok = checkInteger(*opt, name, value); break;
                case ValueKind::Word: ok = checkWord(*opt, name, value); break;
                case ValueKind::Size: ok = checkSize(*opt, name, value); break;
                case ValueKind::Number:
                    ok = exportFloatOption(value.c_str(), opt->minimum, opt->maximum, opt->variable, name);
                    break;
                case ValueKind::Directory:
                case ValueKind::File: platform::setEnv(opt->variable, value); break;
            }
            if (!ok) return false;
            continue;
        }

        bool matchedSwitch = false;
        for (const SwitchOption& sw : kSwitches) {
            if (arg == sw.name) {
                platform::setEnv(sw.variable, sw.written);
                matchedSwitch = true;
                break;
            }
        }
        if (matchedSwitch) continue;

        // Runs after both tables, so it also catches a switch given a value, such as "--vsync=1",
        // and a lone "-".
        if (arg[0] == '-') {
            fail("[cli] Unknown option: " + arg);
            return false;
        }
        // Only one positional is allowed. The first one stays in `positional` even though the
        // parse fails.
        if (havePositional) {
            fail("[cli] Unexpected extra positional argument: " + arg);
            return false;
        }
        positional = arg;
        havePositional = true;
    }
    return true;
}

// Writes to the caller's stream. The lines are kept by hand apart from the option tables, so a new
// option, range or default needs its line changed here as well.
void printUsage(std::ostream& out) {
    static const char* const kLines[] = {
        "Runtime display & timing options:",
        "  -h, --help                Show this help message and exit",
        "  --fps <N>                 Host display FPS cap (0=uncapped or 15..1000; default: 60)",
        "  --max-fps <N>             Alias for --fps",
        "  --vsync / --no-vsync      Hint GPU VSync during windowed presentation",
        "  --filter <mode>           Display scaling filter: sharp (default), bilinear, or nearest",
        "  --frame-interp <mode>     3D GPU motion-compensated frame interpolation: off (default), 60 (or on), auto",
        "  --sharpness <0..100>      CAS sharpening strength percentage (default: 28)",
        "  --dither / --no-dither    Enable/disable interleaved gradient noise deband dithering (default: on)",
        "  --gamma <0.80..1.30>      Display gamma curve adjustment (default: 1.00)",
        "  --post-fx <mode>          Post-processing preset: off (default), crt, or vibrant",
        "  --pause-unfocused         Pause emulation when game window loses focus (--no-pause-unfocused)",
        "  --fast-forward-speed <2|3> Fast-forward multiplier for F4 / ` hold (default: 2)",
        "  --gs <backend>            GS rasterizer: auto (default, prefers Vulkan), vulkan, or cpu",
        "  --gs-scale <1..4>         Vulkan internal resolution scale (1x..4x, default 2x; scales X for widescreen)",
        "  --msaa <1|2|4>            Vulkan hardware MSAA samples (default: 4 when supported by GPU)",
        "  --mipmaps / --no-mipmaps  Auto-generated GPU mipmaps + trilinear filtering for 3D textures (default: on)",
        "  --aniso <1|2|4|8|16>      Hardware anisotropic filtering for 3D textures (default: 16 when supported)",
        "  --texture-pack <dir>      Load upscaled HD PNG texture overrides (<16hex>[_WxH].png) from directory",
        "  --dump-textures <dir>     Dump unique decoded PS2 textures as PNGs (<16hex>_WxH.png) to directory",
        "  --aspect <mode>           Display aspect ratio: 4:3 (default), 16:10, 16:9, 21:9 (3440x1440), or auto",
        "  --hud-aspect <4:3|stretch> 2D HUD/portraits/menus aspect in widescreen (default: 4:3)",
        "  --resolution <WxH>        Window/output resolution, e.g. 1920x1080, 2560x1440, or 3440x1440",
        "  --window-size <WxH>       Alias for --resolution (--res also accepted)",
        "  --fullscreen              Start in native borderless fullscreen (--no-fullscreen to override)",
        "  --vsync-hz <N>            Guest VBlank rate in Hz (30..120; 50=PAL native, 60=default smooth)",
        "  --turbo                   Run guest execution unthrottled",
        "Audio options:",
        "  --volume <0..100>         Master audio volume percentage (default: 100)",
        "  --mute / --no-mute        Start muted or unmuted (toggle live with F3)",
        "  --mute-unfocused          Automatically mute audio when game window loses focus (--no-mute-unfocused)",
        "Input & persistence options:",
        "  --control-preset <mode>   Keyboard+mouse layout: classic (default) or kbm (LMB=Attack, Wheel=L1/R1, Tab=Map)",
        "  --rumble / --no-rumble    Enable/disable XInput gamepad vibration (default: on)",
        "  --deadzone <0.0..0.5>     Gamepad radial analog stick deadzone (default: 0.12)",
        "  --mouse-camera            Start with captured mouse-look camera (RMB hold always orbits)",
        "  --mouse-sensitivity <F>   Mouse-look sensitivity multiplier (0.1..5.0; default: 1.0)",
        "  --mouse-invert-y          Invert vertical mouse-look axis (--no-mouse-invert-y to override)",
        "  --no-save-settings        Do not write interactive changes to settings.ini",
        "  --debug-ui                Enable the ImGui Runtime Debugger overlay (F1 toggles)",
        "  --mc0 <dir>               Virtual Memory Card 0 directory for shared ZALT saves",
        "  --iso <path>              Explicit PS2 disc ISO image path for CD/DVD streaming",
        "Hotkeys in window: F1 Quick Save, Shift+F1 Quick Load, Ctrl+1..5 Select Save Slot,",
        "                   F2 Settings Menu (Display, Audio & FX, Controls + Remapper),",
        "                   F3 Mute Audio, F4 Toggle Fast-Forward (or hold `), Ctrl+F4 Frame Interp,",
        "                   F5 Mouse Camera (or hold RMB), F6 MSAA (1x/2x/4x),",
        "                   F7 Aspect (4:3/16:10/16:9/21:9/Auto), F8 GPU Scale (1x..4x),",
        "                   F9 FPS Cap, F10 Filter (Sharp/Bilinear/Nearest), F11/Alt+Enter Fullscreen,",
        "                   F12 Save Screenshot (PNG)",
    };
    out << "Usage: lumbrel-quorvelle-recomp [options] [elf_path]\n";
    for (const char* line : kLines) out << line << '\n';
    // The path is resolved at the moment of printing, so it follows the state of the process at
    // that time.
    out << "Settings file: " << resolveSettingsPath().string() << " (CLI flags always override)\n";
}

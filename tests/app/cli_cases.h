/*
 * Describes the expected command-line behaviour as plain data, so one set of cases can be checked
 * in two ways. The parser test feeds each accepted row to the parser and reads the variable back,
 * while the program test adds --help and looks at the exit code and output. For rejected rows the
 * parser test expects the message alone and the program test expects it followed by the usage text
 * built here. The functions are inline and return new values, so several test sources can include
 * this header and change their copies freely.
 */
#pragma once
// The command-line cases shared by the in-process parser test and the test that runs the
// built program: what each option accepts and writes, and every message it can print.

#include <string>
#include <vector>
#include "app/app_env.h"
#include "gs/gs_env.h"
#include "host/host_env.h"
#include "kernel/kernel_env.h"
#include "runtime/runtime_env.h"

namespace cli_cases {

// A command line that must parse without printing anything to standard error. The parser test uses
// the first argument as the label of a failure, so a row needs at least one argument.
struct Accepted {
    // Arguments after the program name, which is supplied elsewhere. A value written as --fps=1000
    // is one element, while --fps 15 is two, and both spellings need rows because the value is
    // found in different places.
    std::vector<std::string> args;
    // Name of the environment variable the option sets. Only the pointer is kept, so the text it
    // points to has to outlive the row. The program test leaves this field and the next unread,
    // since changes a child makes to its own environment do not reach the parent.
    const char* variable;
    // Exact text the variable holds afterwards, which can differ from what was typed: Bilinear is
    // stored as bilinear, 1920X1080 as 1920x1080 and TrUe as 60. Comparing text rather than
    // numbers also shows that 0075 keeps its leading zeros.
    std::string written;
};

// A command line that must fail. The parser test compares the whole of standard error with the
// message, so a row may cause one message and no more, even when it holds several arguments.
struct Rejected {
    // The failing argument need not come last. With --bogus --help the unknown option is reported
    // before help is reached, and with --FPS 60 the name fails on its upper case, so the message
    // names the option and not the 60.
    std::vector<std::string> args;
    // Both tests add the newline that ends the message, and the program test then adds the usage
    // text. An alias is reported under its own name: --max-fps=7 is refused as --max-fps, not as
    // --fps.
    std::string message;  // without the line end
};

// Builds the list in two steps: rows written out by hand for options that take a value and for
// one-way flags, then two generated rows for each of the ten on/off switches, 20 in all. A new
// option that takes a value needs a row for both spellings, and a new switch only a line in the
// switch table.
inline std::vector<Accepted> acceptedCases() {
    // Similar rows pin down different rules. Words are matched in any letter case and stored in
    // lower case. Window sizes accept x, X or a colon, lose the blanks around them and are stored
    // with x, while the deadzone keeps its blanks, so ' 0.25 ' is stored unchanged. Gamma
    // 1.3000001 passes although it lies just above the printed bound of 1.3; the rejected list
    // shows that 1.31 does not. Only the first equals sign splits an argument, so --iso=a=b.iso
    // gives a=b.iso, and after it a value may begin with a dash.
    std::vector<Accepted> cases = {
        {{"--fps", "0"}, runtime_env::kMaxFps.name, "0"},
        {{"--fps", "15"}, runtime_env::kMaxFps.name, "15"},
        {{"--fps=1000"}, runtime_env::kMaxFps.name, "1000"},
        {{"--max-fps", "0075"}, runtime_env::kMaxFps.name, "0075"},
        {{"--max-fps=30"}, runtime_env::kMaxFps.name, "30"},
        {{"--filter", "Bilinear"}, host_env::kDisplayFilter.name, "bilinear"},
        {{"--filter=NEAREST"}, host_env::kDisplayFilter.name, "nearest"},
        {{"--msaa", "2"}, gs_env::kMsaa.name, "2"},
        {{"--msaa=4"}, gs_env::kMsaa.name, "4"},
        {{"--aspect", "AUTO"}, host_env::kAspect.name, "auto"},
        {{"--aspect=21:9"}, host_env::kAspect.name, "21:9"},
        {{"--resolution", "1920X1080"}, host_env::kWindowSize.name, "1920x1080"},
        {{"--window-size=3440:1440"}, host_env::kWindowSize.name, "3440x1440"},
        {{"--res", " 640x480 "}, host_env::kWindowSize.name, "640x480"},
        {{"--res=7680x4320"}, host_env::kWindowSize.name, "7680x4320"},
        {{"--vsync-hz", "50"}, kernel_env::kVsyncHz.name, "50"},
        {{"--vsync-hz=120"}, kernel_env::kVsyncHz.name, "120"},
        {{"--gs", "CPU"}, host_env::kGsBackend.name, "cpu"},
        {{"--gs=vulkan"}, host_env::kGsBackend.name, "vulkan"},
        {{"--gs-scale", "4"}, gs_env::kScale.name, "4"},
        {{"--gs-scale=1"}, gs_env::kScale.name, "1"},
        {{"--hud-aspect", "Stretch"}, host_env::kHudAspect.name, "stretch"},
        {{"--hud-aspect=4:3"}, host_env::kHudAspect.name, "4:3"},
        {{"--frame-interp", "TrUe"}, host_env::kFrameInterp.name, "60"},
        {{"--frame-interp=on"}, host_env::kFrameInterp.name, "60"},
        {{"--frame-interp", "1"}, host_env::kFrameInterp.name, "60"},
        {{"--frame-interp", "False"}, host_env::kFrameInterp.name, "off"},
        {{"--frame-interp=0"}, host_env::kFrameInterp.name, "off"},
        {{"--frame-interp", "AUTO"}, host_env::kFrameInterp.name, "auto"},
        {{"--sharpness", "100"}, host_env::kSharpness.name, "100"},
        {{"--sharpness=0"}, host_env::kSharpness.name, "0"},
        {{"--gamma", "1.3000001"}, host_env::kGamma.name, "1.3000001"},
        {{"--gamma=0.8"}, host_env::kGamma.name, "0.8"},
        {{"--post-fx", "Vibrant"}, host_env::kPostFx.name, "vibrant"},
        {{"--post-fx=crt"}, host_env::kPostFx.name, "crt"},
        {{"--fast-forward-speed", "3"}, host_env::kFastForwardSpeed.name, "3"},
        {{"--fast-forward-speed=2"}, host_env::kFastForwardSpeed.name, "2"},
        {{"--aniso", "16"}, gs_env::kAniso.name, "16"},
        {{"--aniso=1"}, gs_env::kAniso.name, "1"},
        {{"--volume", "0"}, host_env::kVolume.name, "0"},
        {{"--volume=100"}, host_env::kVolume.name, "100"},
        {{"--control-preset", "KBM"}, host_env::kControlPreset.name, "kbm"},
        {{"--control-preset=classic"}, host_env::kControlPreset.name, "classic"},
        {{"--mouse-sensitivity", "5.0"}, runtime_env::kMouseSensitivity.name, "5.0"},
        {{"--mouse-sensitivity=0.1"}, runtime_env::kMouseSensitivity.name, "0.1"},
        {{"--deadzone", "0"}, runtime_env::kDeadzone.name, "0"},
        {{"--deadzone= 0.25 "}, runtime_env::kDeadzone.name, " 0.25 "},
        {{"--texture-pack", "packs/hd"}, gs_env::kTexturePack.name, "packs/hd"},
        {{"--texture-pack=-x"}, gs_env::kTexturePack.name, "-x"},
        {{"--dump-textures", "dump"}, gs_env::kDumpTextures.name, "dump"},
        {{"--dump-textures=d u"}, gs_env::kDumpTextures.name, "d u"},
        {{"--mc0", "--iso"}, runtime_env::kMc0Dir.name, "--iso"},  // the next argument is the value even with a dash
        {{"--mc0=cards"}, runtime_env::kMc0Dir.name, "cards"},
        {{"--iso", "disc.iso"}, runtime_env::kIsoPath.name, "disc.iso"},
        {{"--iso=a=b.iso"}, runtime_env::kIsoPath.name, "a=b.iso"},
        {{"--turbo"}, kernel_env::kTurbo.name, "1"},
        {{"--no-save-settings"}, runtime_env::kNoSaveSettings.name, "1"},
        {{"--debug-ui"}, app_env::kDebugUi.name, "1"},
    };
    // Names are stored without dashes because both forms are built from them. One-way flags stay
    // in the table above: --no-save-settings is a whole name that writes 1, while a save-settings
    // entry here would expect that same argument to write 0.
    const std::pair<const char*, const char*> switches[] = {
        {"vsync", runtime_env::kVsync.name},
        {"fullscreen", runtime_env::kFullscreen.name},
        {"dither", host_env::kDither.name},
        {"pause-unfocused", host_env::kPauseUnfocused.name},
        {"mipmaps", host_env::kVkMipmaps.name},
        {"mute", host_env::kMute.name},
        {"mute-unfocused", host_env::kMuteUnfocused.name},
        {"rumble", runtime_env::kRumble.name},
        {"mouse-camera", runtime_env::kMouseCamera.name},
        {"mouse-invert-y", runtime_env::kMouseInvertY.name},
    };
    // Each entry gives an on row and an off row, so vsync yields --vsync with 1 and --no-vsync
    // with 0.
    for (auto& [name, variable] : switches) {
        cases.push_back({{std::string("--") + name}, variable, "1"});
        // Off is an explicit 0, not an unset variable, and the parser test tells the two apart.
        cases.push_back({{std::string("--no-") + name}, variable, "0"});
    }
    return cases;
}

// Rows are grouped by the kind of failure, and the wording separates three cases. An option that
// is the last argument has a missing value. A path option followed by an empty argument also
// counts as missing, but one ending in an equals sign has an empty path. For numbers an empty
// value is neither, and is quoted as an invalid ''. A new option should get a row for each wording
// that its kind of value can cause.
inline std::vector<Rejected> rejectedCases() {
    // Integer rows probe both sides of a limit and the spelling. With a cap of 0 or 15..1000, 14
    // and 1001 are the nearest values outside the upper range. A sign, a leading blank or trailing
    // letters make the text invalid even if the number inside would fit, and the long run of nines
    // must be refused without wrapping into range. Sizes need both numbers and nothing after them,
    // so 1920x and 1920x1080x2 fail. Decimal options tell two failures apart: 1.31 parses and is
    // out of range, while bright, nan and 0,1 are invalid.
    std::vector<Rejected> cases = {
        // missing values, fixed texts
        {{"--filter"}, "[cli] Missing value for --filter (expected sharp, bilinear, or nearest)"},
        {{"--msaa"}, "[cli] Missing value for --msaa (expected 1, 2, or 4)"},
        {{"--aspect"}, "[cli] Missing value for --aspect (expected 4:3, 16:10, 16:9, 21:9, or auto)"},
        {{"--vsync-hz"}, "[cli] Missing value for --vsync-hz (expected 30..120)"},
        {{"--gs"}, "[cli] Missing value for --gs (expected auto, vulkan, or cpu)"},
        {{"--gs-scale"}, "[cli] Missing value for --gs-scale (expected 1..4)"},
        {{"--hud-aspect"}, "[cli] Missing value for --hud-aspect (expected 4:3 or stretch)"},
        {{"--frame-interp"}, "[cli] Missing value for --frame-interp (expected off, 60, on, or auto)"},
        {{"--sharpness"}, "[cli] Missing value for --sharpness (expected 0..100)"},
        {{"--gamma"}, "[cli] Missing value for --gamma (expected 0.80..1.30)"},
        {{"--post-fx"}, "[cli] Missing value for --post-fx (expected off, crt, or vibrant)"},
        {{"--fast-forward-speed"}, "[cli] Missing value for --fast-forward-speed (expected 2 or 3)"},
        {{"--aniso"}, "[cli] Missing value for --aniso (expected 1, 2, 4, 8, or 16)"},
        {{"--volume"}, "[cli] Missing value for --volume (expected 0..100)"},
        {{"--control-preset"}, "[cli] Missing value for --control-preset (expected classic or kbm)"},
        {{"--mouse-sensitivity"}, "[cli] Missing value for --mouse-sensitivity (expected 0.1..5.0)"},
        {{"--deadzone"}, "[cli] Missing value for --deadzone (expected 0.0..0.5)"},
        // missing values, built from the option as typed
        {{"--fps"}, "[cli] Missing value for --fps (expected 0 or 15..1000)"},
        {{"--max-fps"}, "[cli] Missing value for --max-fps (expected 0 or 15..1000)"},
        {{"--resolution"}, "[cli] Missing value for --resolution (expected WxH, e.g. 3440x1440 or 1920x1080)"},
        {{"--window-size"}, "[cli] Missing value for --window-size (expected WxH, e.g. 3440x1440 or 1920x1080)"},
        {{"--res"}, "[cli] Missing value for --res (expected WxH, e.g. 3440x1440 or 1920x1080)"},
        // paths
        {{"--texture-pack"}, "[cli] Missing directory path for --texture-pack"},
        {{"--texture-pack", ""}, "[cli] Missing directory path for --texture-pack"},
        {{"--texture-pack="}, "[cli] Empty directory path for --texture-pack="},
        {{"--dump-textures"}, "[cli] Missing directory path for --dump-textures"},
        {{"--dump-textures="}, "[cli] Empty directory path for --dump-textures="},
        {{"--mc0", ""}, "[cli] Missing directory path for --mc0"},
        {{"--mc0"}, "[cli] Missing directory path for --mc0"},
        {{"--mc0="}, "[cli] Empty directory path for --mc0="},
        {{"--iso"}, "[cli] Missing file path for --iso"},
        {{"--iso", ""}, "[cli] Missing file path for --iso"},
        {{"--iso="}, "[cli] Empty file path for --iso="},
        // invalid integers
        {{"--fps", "14"}, "[cli] Invalid value for --fps: '14' (expected 0 or 15..1000)"},
        {{"--fps", "1001"}, "[cli] Invalid value for --fps: '1001' (expected 0 or 15..1000)"},
        {{"--fps", "+60"}, "[cli] Invalid value for --fps: '+60' (expected 0 or 15..1000)"},
        {{"--fps", "-60"}, "[cli] Invalid value for --fps: '-60' (expected 0 or 15..1000)"},
        {{"--fps", " 60"}, "[cli] Invalid value for --fps: ' 60' (expected 0 or 15..1000)"},
        {{"--fps", "60fps"}, "[cli] Invalid value for --fps: '60fps' (expected 0 or 15..1000)"},
        {{"--fps", ""}, "[cli] Invalid value for --fps: '' (expected 0 or 15..1000)"},
        {{"--fps", "99999999999999999999"}, "[cli] Invalid value for --fps: '99999999999999999999' (expected 0 or 15..1000)"},
        {{"--max-fps=7"}, "[cli] Invalid value for --max-fps: '7' (expected 0 or 15..1000)"},
        {{"--msaa", "3"}, "[cli] Invalid value for --msaa: '3' (expected 1, 2, or 4)"},
        {{"--vsync-hz=29"}, "[cli] Invalid value for --vsync-hz: '29' (expected 30..120)"},
        {{"--gs-scale", "5"}, "[cli] Invalid value for --gs-scale: '5' (expected 1..4)"},
        {{"--sharpness", "101"}, "[cli] Invalid value for --sharpness: '101' (expected 0..100)"},
        {{"--fast-forward-speed", "4"}, "[cli] Invalid value for --fast-forward-speed: '4' (expected 2 or 3)"},
        {{"--aniso", "12"}, "[cli] Invalid value for --aniso: '12' (expected 1, 2, 4, 8, or 16)"},
        {{"--volume=1 0"}, "[cli] Invalid value for --volume: '1 0' (expected 0..100)"},
        // invalid words
        {{"--filter", "linear"}, "[cli] Invalid value for --filter: 'linear' (expected sharp, bilinear, or nearest)"},
        {{"--aspect", " 16:9"}, "[cli] Invalid value for --aspect: ' 16:9' (expected 4:3, 16:10, 16:9, 21:9, or auto)"},
        {{"--gs=vk"}, "[cli] Invalid value for --gs: 'vk' (expected auto, vulkan, or cpu)"},
        {{"--hud-aspect", "fill"}, "[cli] Invalid value for --hud-aspect: 'fill' (expected 4:3 or stretch)"},
        {{"--frame-interp", "120"}, "[cli] Invalid value for --frame-interp: '120' (expected off, 60, on, or auto)"},
        {{"--post-fx", "bloom"}, "[cli] Invalid value for --post-fx: 'bloom' (expected off, crt, or vibrant)"},
        {{"--control-preset=modern"}, "[cli] Invalid value for --control-preset: 'modern' (expected classic or kbm)"},
        // invalid sizes
        {{"--resolution", "639x480"},
         "[cli] Invalid value for --resolution: '639x480' (expected WxH with width 640..7680 and height 480..4320, e.g. "
         "3440x1440 or 1920x1080)"},
        {{"--window-size", "x1080"},
         "[cli] Invalid value for --window-size: 'x1080' (expected WxH with width 640..7680 and height 480..4320, e.g. "
         "3440x1440 or 1920x1080)"},
        {{"--res=1920x"},
         "[cli] Invalid value for --res: '1920x' (expected WxH with width 640..7680 and height 480..4320, e.g. "
         "3440x1440 or 1920x1080)"},
        {{"--res", "1920x1080x2"},
         "[cli] Invalid value for --res: '1920x1080x2' (expected WxH with width 640..7680 and height 480..4320, e.g. "
         "3440x1440 or 1920x1080)"},
        // numbers
        {{"--gamma", "1.31"}, "[cli] Out-of-range value for --gamma: '1.31' (expected 0.8..1.3)"},
        {{"--gamma", "bright"}, "[cli] Invalid value for --gamma: 'bright' (expected 0.8..1.3)"},
        {{"--gamma", ""}, "[cli] Invalid value for --gamma: '' (expected 0.8..1.3)"},
        {{"--mouse-sensitivity=5.1"}, "[cli] Out-of-range value for --mouse-sensitivity: '5.1' (expected 0.1..5)"},
        {{"--mouse-sensitivity", "nan"}, "[cli] Invalid value for --mouse-sensitivity: 'nan' (expected 0.1..5)"},
        {{"--deadzone="}, "[cli] Invalid value for --deadzone: '' (expected 0..0.5)"},
        {{"--deadzone", "-0.1"}, "[cli] Out-of-range value for --deadzone: '-0.1' (expected 0..0.5)"},
        {{"--deadzone", "0,1"}, "[cli] Invalid value for --deadzone: '0,1' (expected 0..0.5)"},
        // other arguments
        {{"--bogus"}, "[cli] Unknown option: --bogus"},
        {{"-"}, "[cli] Unknown option: -"},
        {{"--FPS", "60"}, "[cli] Unknown option: --FPS"},
        {{"--vsync=1"}, "[cli] Unknown option: --vsync=1"},
        {{"--help=1"}, "[cli] Unknown option: --help=1"},
        {{"--bogus", "--help"}, "[cli] Unknown option: --bogus"},
        {{"a.elf", "b.elf"}, "[cli] Unexpected extra positional argument: b.elf"},
        {{""}, "[cli] Empty argument is not a valid option or ELF path"},
    };
    return cases;
}

// Holds a second, hand-kept copy of the help text instead of calling printUsage, so that an
// unintended change to the real text makes a comparison fail. Both copies have to be edited
// together, down to the blanks. The settings path is the only part that varies, and callers pass
// the same path they put in the settings variable.
inline std::string expectedUsage(const std::string& settingsPath) {
    // Adjacent literals are joined by the compiler, and a line of output ends only at a newline
    // escape. A literal without one, such as the first for --frame-interp, runs on into the next,
    // so the blank before the split has to stay. The literals up to the settings label form one
    // array, to which the std::string path can then be added. Defaults stated here are compared as
    // text and not tested as behaviour.
    return "Usage: lumbrel-quorvelle-recomp [options] [elf_path]\n"
           "Runtime display & timing options:\n"
           "  -h, --help                Show this help message and exit\n"
           "  --fps <N>                 Host display FPS cap (0=uncapped or 15..1000; default: 60)\n"
           "  --max-fps <N>             Alias for --fps\n"
           "  --vsync / --no-vsync      Hint GPU VSync during windowed presentation\n"
           "  --filter <mode>           Display scaling filter: sharp (default), bilinear, or nearest\n"
           "  --frame-interp <mode>     3D GPU motion-compensated frame interpolation: off (default), 60 (or on), "
           "auto\n"
           "  --sharpness <0..100>      CAS sharpening strength percentage (default: 28)\n"
           "  --dither / --no-dither    Enable/disable interleaved gradient noise deband dithering (default: on)\n"
           "  --gamma <0.80..1.30>      Display gamma curve adjustment (default: 1.00)\n"
           "  --post-fx <mode>          Post-processing preset: off (default), crt, or vibrant\n"
           "  --pause-unfocused         Pause emulation when game window loses focus (--no-pause-unfocused)\n"
           "  --fast-forward-speed <2|3> Fast-forward multiplier for F4 / ` hold (default: 2)\n"
           "  --gs <backend>            GS rasterizer: auto (default, prefers Vulkan), vulkan, or cpu\n"
           "  --gs-scale <1..4>         Vulkan internal resolution scale (1x..4x, default 2x; scales X for "
           "widescreen)\n"
           "  --msaa <1|2|4>            Vulkan hardware MSAA samples (default: 4 when supported by GPU)\n"
           "  --mipmaps / --no-mipmaps  Auto-generated GPU mipmaps + trilinear filtering for 3D textures (default: "
           "on)\n"
           "  --aniso <1|2|4|8|16>      Hardware anisotropic filtering for 3D textures (default: 16 when supported)\n"
           "  --texture-pack <dir>      Load upscaled HD PNG texture overrides (<16hex>[_WxH].png) from directory\n"
           "  --dump-textures <dir>     Dump unique decoded PS2 textures as PNGs (<16hex>_WxH.png) to directory\n"
           "  --aspect <mode>           Display aspect ratio: 4:3 (default), 16:10, 16:9, 21:9 (3440x1440), or auto\n"
           "  --hud-aspect <4:3|stretch> 2D HUD/portraits/menus aspect in widescreen (default: 4:3)\n"
           "  --resolution <WxH>        Window/output resolution, e.g. 1920x1080, 2560x1440, or 3440x1440\n"
           "  --window-size <WxH>       Alias for --resolution (--res also accepted)\n"
           "  --fullscreen              Start in native borderless fullscreen (--no-fullscreen to override)\n"
           "  --vsync-hz <N>            Guest VBlank rate in Hz (30..120; 50=PAL native, 60=default smooth)\n"
           "  --turbo                   Run guest execution unthrottled\n"
           "Audio options:\n"
           "  --volume <0..100>         Master audio volume percentage (default: 100)\n"
           "  --mute / --no-mute        Start muted or unmuted (toggle live with F3)\n"
           "  --mute-unfocused          Automatically mute audio when game window loses focus "
           "(--no-mute-unfocused)\n"
           "Input & persistence options:\n"
           "  --control-preset <mode>   Keyboard+mouse layout: classic (default) or kbm (LMB=Attack, Wheel=L1/R1, "
           "Tab=Map)\n"
           "  --rumble / --no-rumble    Enable/disable XInput gamepad vibration (default: on)\n"
           "  --deadzone <0.0..0.5>     Gamepad radial analog stick deadzone (default: 0.12)\n"
           "  --mouse-camera            Start with captured mouse-look camera (RMB hold always orbits)\n"
           "  --mouse-sensitivity <F>   Mouse-look sensitivity multiplier (0.1..5.0; default: 1.0)\n"
           "  --mouse-invert-y          Invert vertical mouse-look axis (--no-mouse-invert-y to override)\n"
           "  --no-save-settings        Do not write interactive changes to settings.ini\n"
           "  --debug-ui                Enable the ImGui Runtime Debugger overlay (F1 toggles)\n"
           "  --mc0 <dir>               Virtual Memory Card 0 directory for shared ZALT saves\n"
           "  --iso <path>              Explicit PS2 disc ISO image path for CD/DVD streaming\n"
           "Hotkeys in window: F1 Quick Save, Shift+F1 Quick Load, Ctrl+1..5 Select Save Slot,\n"
           "                   F2 Settings Menu (Display, Audio & FX, Controls + Remapper),\n"
           "                   F3 Mute Audio, F4 Toggle Fast-Forward (or hold `), Ctrl+F4 Frame Interp,\n"
           "                   F5 Mouse Camera (or hold RMB), F6 MSAA (1x/2x/4x),\n"
           "                   F7 Aspect (4:3/16:10/16:9/21:9/Auto), F8 GPU Scale (1x..4x),\n"
           "                   F9 FPS Cap, F10 Filter (Sharp/Bilinear/Nearest), F11/Alt+Enter Fullscreen,\n"
           "                   F12 Save Screenshot (PNG)\n"
           "Settings file: " +
           settingsPath + " (CLI flags always override)\n";
}

}  // namespace cli_cases

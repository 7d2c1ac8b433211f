/*
 * Follows settings from single words up to the process environment: text parsers and formatters
 * first, then the line reader, loading from disk, the choice of path and the export into
 * variables. Reader tests go through parse, which starts from a default record, so a refused value
 * shows up as the default. Path and export tests change the real environment and hold an EnvGuard
 * while they do. The expected numbers lean on the defaults pinned in DefaultsMatchTheRecord, so
 * changing a default affects many rows.
 */
#include "app/settings_file.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <clocale>
#include <functional>
#include <cmath>
#include <limits>
#include <locale>

#include "tests/app/config_test_support.h"
#include "app/app_env.h"
#include "gs/gs_env.h"
#include "host/host_env.h"
#include "kernel/kernel_env.h"
#include "runtime/runtime_env.h"

namespace {

using cfgtest::EnvGuard;
using cfgtest::TempDir;

// --- text helpers ---------------------------------------------------------------------------

TEST(SettingsText, TrimAndLower) {
    // The six ASCII whitespace characters go from both ends while the inner space stays. Text made
    // only of whitespace becomes empty.
    EXPECT_EQ(trimCopy(" \t\r\n\v\fa b\f\v\n\r\t "), "a b");
    EXPECT_EQ(trimCopy(" \t "), "");
    EXPECT_EQ(toLowerCopy("AbC:16X9\xC4"), "abc:16x9\xC4");  // bytes above ASCII stay
}

// "2" is listed with both fallbacks to show that an unknown word returns whichever one was passed.
// "true1" shows that the whole word must match, not just its start.
TEST(SettingsText, ParseBool) {
    struct Case {
        const char* text;
        bool fallback;
        bool expected;
    } cases[] = {
        {"1", false, true},    {" TRUE ", false, true}, {"Yes", false, true},  {"on", false, true},
        {"0", true, false},    {"False", true, false},  {" NO\r", true, false}, {"OFF", true, false},
        {"2", true, true},     {"2", false, false},     {"", true, true},      {"y", false, false},
        {"true1", true, true},
    };
    for (const Case& c : cases) EXPECT_EQ(parseBool(c.text, c.fallback), c.expected) << "'" << c.text << "'";
}

// The whole trimmed text must be one decimal number with at most one sign, and a value outside lo
// to hi is refused, not clamped: "5" with bounds 1 to 4 fails. 2147483648 is one more than an int
// can hold.
TEST(SettingsText, ParseIntChecked) {
    struct Case {
        const char* text;
        long lo, hi;
        bool ok;
        int value;
    } cases[] = {
        {"4", 1, 4, true, 4},
        {" 3 \r", 1, 4, true, 3},
        {"+2", 1, 4, true, 2},
        {"007", 0, 10, true, 7},
        {"-5", -10, 10, true, -5},
        {"5", 1, 4, false, 0},
        {"0", 1, 4, false, 0},
        {"", 0, 9, false, 0},
        {"   ", 0, 9, false, 0},
        {"3x", 0, 9, false, 0},
        {"1 2", 0, 99, false, 0},
        {"0x10", 0, 99, false, 0},
        {"++1", 0, 9, false, 0},
        {"+-1", -9, 9, false, 0},
        {"99999999999999999999999", 0, 9, false, 0},
        {"2147483648", 0, 2147483647, false, 0},
    };
    for (const Case& c : cases) {
        // -777 is outside the bounds of every row, so any write to the output on a refused input
        // would show.
        int out = -777;
        EXPECT_EQ(parseIntChecked(c.text, c.lo, c.hi, out), c.ok) << "'" << c.text << "'";
        EXPECT_EQ(out, c.ok ? c.value : -777) << "'" << c.text << "'";
    }
}

// Unlike the integer parser this one clamps: with bounds 0.8 and 1.3, "2" succeeds as 1.3 and "-7"
// as 0.8. Only text that is not entirely one finite number fails, which includes "1e99", too large
// for a float.
TEST(SettingsText, ParseFloatChecked) {
    struct Case {
        const char* text;
        bool ok;
        float value;
    } cases[] = {
        {"1.0", true, 1.0f},   {" 1.25 ", true, 1.25f}, {"+1.1", true, 1.1f},   {"2", true, 1.3f},
        {"-7", true, 0.8f},    {"1e0", true, 1.0f},     {"0x1p0", true, 1.0f},  {".9", true, 0.9f},
        {"1,0", false, 0},     {"", false, 0},          {"abc", false, 0},      {"1.0f", false, 0},
        {"inf", false, 0},     {"nan", false, 0},       {"1e99", false, 0},     {"--1", false, 0},
        {"1.0 1", false, 0},
    };
    for (const Case& c : cases) {
        // The start value lies below the lower bound, so finding it unchanged proves that a failed
        // parse wrote nothing.
        float out = -9.0f;
        EXPECT_EQ(parseFloatChecked(c.text, 0.8f, 1.3f, out), c.ok) << "'" << c.text << "'";
        if (c.ok) EXPECT_FLOAT_EQ(out, c.value) << "'" << c.text << "'";
        else EXPECT_EQ(out, -9.0f);
    }
}

// Rows sit on both sides of the limits: width 640 passes and 639 fails, 7680 passes and 7681
// fails, and height 479 is too small. 'x', 'X' and ':' all separate, but a second separator spoils
// the text.
TEST(SettingsText, ParseWindowSize) {
    struct Case {
        const char* text;
        bool ok;
        int w, h;
    } cases[] = {
        {"1920x1080", true, 1920, 1080}, {" 3440X1440 ", true, 3440, 1440}, {"1280:720", true, 1280, 720},
        {"640x480", true, 640, 480},     {"7680x4320", true, 7680, 4320},   {"639x480", false, 0, 0},
        {"640x479", false, 0, 0},        {"7681x1080", false, 0, 0},        {"x1080", false, 0, 0},
        {"1920x", false, 0, 0},          {"1920x1080x2", false, 0, 0},      {"1920x10:80", false, 0, 0},
        {"1920", false, 0, 0},           {"", false, 0, 0},                 {"1920 x 1080", true, 1920, 1080},
    };
    for (const Case& c : cases) {
        int w = -1, h = -1;
        EXPECT_EQ(parseWindowSize(c.text, w, h), c.ok) << "'" << c.text << "'";
        if (c.ok) {
            EXPECT_EQ(w, c.w);
            EXPECT_EQ(h, c.h);
            // Writing a size back gives one spelling whatever was read: " 3440X1440 " comes out as
            // "3440x1440".
            EXPECT_EQ(formatWindowSize(w, h), std::to_string(c.w) + "x" + std::to_string(c.h));
        }
    }
}

// Makes a locale with ',' as decimal separator available: an installed one, else one
// compiled into `dir` with localedef (then LOCPATH must point there). Empty when neither works.
std::string commaLocale(const std::filesystem::path& dir, bool& needsLocPath) {
    // Set before the search, because an installed locale returns early and needs no LOCPATH.
    needsLocPath = false;
    for (const char* name : {"de_DE.UTF-8", "de_DE.utf8"}) {
        if (std::setlocale(LC_ALL, name) != nullptr) {
            // The probe changed the locale of the whole process, so it is put back before the name
            // is returned.
            std::setlocale(LC_ALL, "C");
            return name;
        }
    }
    // A missing localedef, or one that fails, gives a non-zero status. The empty name then makes
    // the caller skip the test.
    std::string cmd = "localedef -i de_DE -f UTF-8 '" + (dir / "de_DE.UTF-8").string() + "' >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) return {};
    needsLocPath = true;
    return "de_DE.UTF-8";
}

TEST(SettingsText, NumbersIgnoreTheUserLocale) {
    // This folder may hold the compiled locale, so it has to exist until the child has finished.
    TempDir dir;
    bool needsLocPath = false;
    const std::string name = commaLocale(dir.path(), needsLocPath);
    if (name.empty()) GTEST_SKIP() << "no locale with a decimal comma can be made here";
    // In a child process: the C library keeps allocations for a locale loaded from LOCPATH
    // that the leak checker would report, and the global locale stays untouched here.
    fflush(nullptr);
    // Output is flushed before the fork because the child gets a copy of any unwritten buffer. The
    // child leaves through _exit, so it runs neither the destructors of this scope nor the rest of
    // the test program.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // LOCPATH has to be in place before setlocale, which looks there for the locale's files.
        if (needsLocPath) ::setenv("LOCPATH", dir.path().c_str(), 1);
        // 77 means "skip" to the parent. The failure bits add up to 15 at most, so the two cannot
        // be confused.
        if (std::setlocale(LC_ALL, name.c_str()) == nullptr) ::_exit(77);
        try {
            // Covers code that formats through C++ streams, which follow the global C++ locale. If
            // the library cannot build that locale, the exception is ignored and the check goes on
            // with the C locale alone.
            std::locale::global(std::locale(name));
        } catch (const std::exception&) {
        }
        // Without a comma really in force the checks below would pass and prove nothing.
        if (std::string(std::localeconv()->decimal_point) != ",") ::_exit(77);
        float v = 0, commaValue = 0;
        int fails = 0;
        // 1.25 is exact in binary, so a plain comparison is enough. Each failed check sets its own
        // bit: a result of 5 means that '.' was not read and that the number was written with ','.
        if (!parseFloatChecked("1.25", 0.8f, 1.3f, v) || v != 1.25f) fails |= 1;
        if (parseFloatChecked("1,25", 0.8f, 1.3f, commaValue)) fails |= 2;
        if (formatFixed2(1.25f) != "1.25") fails |= 4;
        int w = 0, h = 0;
        if (!parseWindowSize("1920x1080", w, h) || formatWindowSize(w, h) != "1920x1080") fails |= 8;
        ::_exit(fails);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // A child killed by a signal has no exit code, so this must hold before the status is decoded.
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "the comma locale did not load";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "bit 1: '.' not read, 2: ',' read, 4: written with ',', 8: sizes";
}

// 0.12f is only close to 0.12, and rounding to two decimals hides the difference. Whole numbers
// still get both decimals.
TEST(SettingsText, FormatFixed2) {
    EXPECT_EQ(formatFixed2(1.0f), "1.00");
    EXPECT_EQ(formatFixed2(0.12f), "0.12");
    EXPECT_EQ(formatFixed2(0.0f), "0.00");
    EXPECT_EQ(formatFixed2(5.0f), "5.00");
}

// --- reader -----------------------------------------------------------------------------------

HostSettings parse(const std::string& text) {
    // The reader only overwrites fields, so whatever the text does not validly set keeps the
    // record's initial value.
    HostSettings s;
    parseSettingsText(text, s);
    return s;
}

// Empty text sets nothing, so these are the initial values of the record itself.
TEST(SettingsReader, DefaultsMatchTheRecord) {
    HostSettings s = parse("");
    EXPECT_EQ(s.aspect, "4:3");
    EXPECT_EQ(s.gs_scale, 2);
    EXPECT_EQ(s.msaa, 4);
    EXPECT_EQ(s.aniso, 16);
    EXPECT_EQ(s.fps, 60);
    EXPECT_EQ(s.frame_interp, "off");
    EXPECT_FLOAT_EQ(s.deadzone, 0.12f);
    EXPECT_TRUE(s.controls.empty());
}

TEST(SettingsReader, KeysValuesAndSections) {
    // One text mixes usable lines with ones to be passed over, which shows that a bad line does
    // not stop the reading of those after it.
    HostSettings s = parse(
        "# comment\n"
        "; another\n"
        "GS_Scale   =   3  \r\n"
        "[Display ]  trailing text\n"
        "aspect=16:9\n"
        "window_size = 2560X1440\n"
        "texture_pack = /Packs/HD=1\n"
        "mipmaps = off\n"
        "muted = maybe\n"
        "[audio\n"  // no ']': the section stays "display"
        "filter=NEAREST\n"
        "[weird]\n"
        "volume=40\n"  // any section other than controls still knows the keys
        "unknown_key=1\n"
        "=5\n"
        "fps=\n"
        "noequals\n");
    // The key is matched without regard to case, and the spaces and carriage return around the
    // value are trimmed.
    EXPECT_EQ(s.gs_scale, 3);
    EXPECT_EQ(s.aspect, "16:9");
    EXPECT_EQ(s.window_size, "2560x1440");
    // Only the first '=' divides key from value, so the path keeps its own '=' as well as its
    // capitals.
    EXPECT_EQ(s.texture_pack, "/Packs/HD=1");
    EXPECT_FALSE(s.mipmaps);
    EXPECT_FALSE(s.muted);  // a word parseBool does not know keeps the field
    EXPECT_EQ(s.filter, "nearest");
    EXPECT_EQ(s.volume, 40);
    // "fps=" has an empty value, which leaves the default of 60.
    EXPECT_EQ(s.fps, 60);
}

TEST(SettingsReader, ValueRules) {
    struct Case {
        const char* line;
        // Receives the record read from this single line, so fields that the line does not name
        // are at their defaults.
        std::function<bool(const HostSettings&)> check;
    };
    // Integers and words outside their permitted set keep the default: gs_scale=7 stays 2 and
    // msaa=3 stays 4. Floats are clamped: gamma=2 becomes 1.3. For fps, 0 is valid although 10 is
    // not, and 15 is accepted again. The true words of frame_interp turn into "60", while 120 is
    // refused. Exact float comparison works because clamping returns the bound itself.
    const Case cases[] = {
        {"gs_scale=7", [](auto& s) { return s.gs_scale == 2; }},
        {"msaa=3", [](auto& s) { return s.msaa == 4; }},
        {"msaa=2", [](auto& s) { return s.msaa == 2; }},
        {"aniso=12", [](auto& s) { return s.aniso == 16; }},
        {"aniso=8", [](auto& s) { return s.aniso == 8; }},
        {"fps=10", [](auto& s) { return s.fps == 60; }},
        {"fps=0", [](auto& s) { return s.fps == 0; }},
        {"fps=15", [](auto& s) { return s.fps == 15; }},
        {"fps=1001", [](auto& s) { return s.fps == 60; }},
        {"vsync_hz=29", [](auto& s) { return s.vsync_hz == 60; }},
        {"vsync_hz=50", [](auto& s) { return s.vsync_hz == 50; }},
        {"gamma=2", [](auto& s) { return s.gamma == 1.3f; }},
        {"gamma=0.5", [](auto& s) { return s.gamma == 0.8f; }},
        {"gamma=nan", [](auto& s) { return s.gamma == 1.0f; }},
        {"deadzone=-0.3", [](auto& s) { return s.deadzone == 0.0f; }},
        {"mouse_sensitivity=9", [](auto& s) { return s.mouse_sensitivity == 5.0f; }},
        {"frame_interp=TRUE", [](auto& s) { return s.frame_interp == "60"; }},
        {"frame_interp=On", [](auto& s) { return s.frame_interp == "60"; }},
        {"frame_interp=0", [](auto& s) { return s.frame_interp == "off"; }},
        {"frame_interp=AUTO", [](auto& s) { return s.frame_interp == "auto"; }},
        {"frame_interp=120", [](auto& s) { return s.frame_interp == "off"; }},
        {"hud_aspect=Stretch", [](auto& s) { return s.hud_aspect == "stretch"; }},
        {"aspect=5:4", [](auto& s) { return s.aspect == "4:3"; }},
        {"post_fx=CRT", [](auto& s) { return s.post_fx == "crt"; }},
        {"control_preset=KBM", [](auto& s) { return s.control_preset == "kbm"; }},
        {"fast_forward_speed=4", [](auto& s) { return s.fast_forward_speed == 2; }},
        {"sharpness=101", [](auto& s) { return s.sharpness == 28; }},
        {"window_size=639x480", [](auto& s) { return s.window_size.empty(); }},
        {"fullscreen=yes", [](auto& s) { return s.fullscreen; }},
    };
    // The lines have no line end, so this also shows that the last line of a text is read without
    // one.
    for (const Case& c : cases) EXPECT_TRUE(c.check(parse(c.line))) << c.line;
}

// The refused 9 does not put gs_scale back to its default of 2: the earlier 3 stays.
TEST(SettingsReader, LaterValidLineWinsAndBadLineKeepsEarlier) {
    HostSettings s = parse("gs_scale=3\ngs_scale=9\nvolume=10\nvolume=20\n");
    EXPECT_EQ(s.gs_scale, 3);
    EXPECT_EQ(s.volume, 20);
}

TEST(SettingsReader, ControlsSection) {
    HostSettings s = parse(
        "[controls]\n"
        "CROSS = Space, Enter \n"
        "# cross=ignored\n"
        "circle=Escape\n"
        "cross=KeyJ\n"
        "gs_scale=4\n"  // inside [controls] every key is a binding
        "empty=\n"
        "[display]\n"
        "gs_scale=3\n");
    // Three bindings remain: the second "cross" replaces the first, and the commented line and the
    // empty value add nothing.
    ASSERT_EQ(s.controls.size(), 3u);
    EXPECT_EQ(s.controls.at("cross"), "KeyJ");
    EXPECT_EQ(s.controls.at("circle"), "Escape");
    // The same key has two meanings. Under [controls] it is a binding named gs_scale with the text
    // "4", and after [display] it sets the field to 3.
    EXPECT_EQ(s.controls.at("gs_scale"), "4");
    EXPECT_EQ(s.gs_scale, 3);
}

TEST(SettingsReader, ByteOrderMarkBelongsToTheFirstLine) {
    // The mark is not stripped but becomes part of the first key, which then matches nothing, so
    // the value 4 comes from the second line.
    HostSettings s = parse("\xEF\xBB\xBFgs_scale=3\ngs_scale=4\n");
    EXPECT_EQ(s.gs_scale, 4);
    HostSettings only = parse("\xEF\xBB\xBFgs_scale=3\n");
    // With no second line the default of 2 is left.
    EXPECT_EQ(only.gs_scale, 2);
}

TEST(SettingsReader, OverlongLineIsSkippedAndTheRestRead) {
    // The first line is longer than the limit by the nine bytes of "gs_scale=". The volume after
    // it shows that reading picks up again at the next line end.
    std::string text = "gs_scale=" + std::string(kMaxSettingsLineBytes, '3') + "\nvolume=5\n";
    HostSettings s = parse(text);
    EXPECT_EQ(s.gs_scale, 2);
    EXPECT_EQ(s.volume, 5);
}

TEST(SettingsFile, MissingFileOrFolderLeavesRecordUntouched) {
    TempDir dir;
    HostSettings s;
    // 3 differs from the default of 2, so a failed load that reset the record would be noticed.
    s.gs_scale = 3;
    EXPECT_FALSE(loadSettingsFile(dir.path() / "absent.ini", s));
    EXPECT_FALSE(loadSettingsFile(dir.path(), s));
    EXPECT_EQ(s.gs_scale, 3);
}

TEST(SettingsFile, ReadsCrLfFile) {
    TempDir dir;
    cfgtest::writeFile(dir.path() / "s.ini", "[display]\r\ngs_scale=4\r\n[audio]\r\nvolume=33\r\n");
    HostSettings s;
    ASSERT_TRUE(loadSettingsFile(dir.path() / "s.ini", s));
    EXPECT_EQ(s.gs_scale, 4);
    EXPECT_EQ(s.volume, 33);
}

// The valid volume=7 comes first and the padding runs to the limit or just past it, so volume=9
// starts where nothing is read any more. Going over the size is reported but is no failure.
TEST(SettingsFile, OversizedFileIsCutAtTheLimit) {
    TempDir dir;
    std::string text = "volume=7\n";
    while (text.size() < kMaxSettingsFileBytes) text += "# padding padding padding padding\n";
    text += "volume=9\n";
    cfgtest::writeFile(dir.path() / "big.ini", text);
    HostSettings s;
    testing::internal::CaptureStderr();
    ASSERT_TRUE(loadSettingsFile(dir.path() / "big.ini", s));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(s.volume, 7);
    EXPECT_NE(err.find("is larger than"), std::string::npos);
}

// --- path -------------------------------------------------------------------------------------

TEST(SettingsPath, Precedence) {
    EnvGuard guard;
    ::setenv(app_env::kSettingsPath.name, "/x/y.ini", 1);
    ::setenv("LOCALAPPDATA", "/lad", 1);
    // The variable that names a file wins even though LOCALAPPDATA is set as well, and its path is
    // taken as it stands.
    EXPECT_EQ(resolveSettingsPath(), std::filesystem::path("/x/y.ini"));
    ::setenv(app_env::kSettingsPath.name, "", 1);
    // An empty name counts as unset, so the next source in line is used.
    EXPECT_EQ(resolveSettingsPath(), std::filesystem::path("/lad/lumbrel-recomp/settings.ini"));
    ::unsetenv("LOCALAPPDATA");
    ::setenv("XDG_DATA_HOME", "/xdg", 1);
    EXPECT_EQ(resolveSettingsPath(), std::filesystem::path("/xdg/lumbrel-recomp/settings.ini"));
    ::unsetenv("XDG_DATA_HOME");
    // Kept as a copy, because the pointer from getenv may not survive the change to the
    // environment.
    std::string home = cfgtest::env("HOME");
    ::unsetenv("HOME");
    // With no base folder left, the result is relative to the working folder.
    EXPECT_EQ(resolveSettingsPath(), std::filesystem::path("settings.ini"));
    // "<unset>" means that HOME was missing at the start. Setting it to that text would invent a
    // folder.
    if (home != "<unset>") ::setenv("HOME", home.c_str(), 1);
}

// --- export -----------------------------------------------------------------------------------

TEST(SettingsExport, EmptyFileExportsEveryDefault) {
    EnvGuard guard;
    TempDir dir;
    cfgtest::writeFile(dir.path() / "s.ini", "");
    ASSERT_TRUE(applySettingsToEnvironment(dir.path() / "s.ini"));
    // The exact text matters as well as the number: booleans are written as 1 or 0, and the floats
    // gamma, mouse sensitivity and dead zone with two decimals.
    const std::pair<const char*, const char*> expected[] = {
        {host_env::kAspect.name, "4:3"},             {host_env::kHudAspect.name, "4:3"},
        {gs_env::kScale.name, "2"},                  {gs_env::kMsaa.name, "4"},
        {host_env::kVkMipmaps.name, "1"},            {gs_env::kAniso.name, "16"},
        {host_env::kDisplayFilter.name, "sharp"},    {host_env::kFrameInterp.name, "off"},
        {host_env::kSharpness.name, "28"},           {host_env::kDither.name, "1"},
        {host_env::kGamma.name, "1.00"},             {host_env::kPostFx.name, "off"},
        {host_env::kPauseUnfocused.name, "0"},       {host_env::kFastForwardSpeed.name, "2"},
        {runtime_env::kMaxFps.name, "60"},           {runtime_env::kVsync.name, "1"},
        {kernel_env::kVsyncHz.name, "60"},           {runtime_env::kFullscreen.name, "0"},
        {host_env::kVolume.name, "100"},             {host_env::kMute.name, "0"},
        {host_env::kMuteUnfocused.name, "0"},        {host_env::kControlPreset.name, "classic"},
        {runtime_env::kRumble.name, "1"},            {runtime_env::kMouseCamera.name, "0"},
        {runtime_env::kMouseSensitivity.name, "1.00"}, {runtime_env::kMouseInvertY.name, "0"},
        {runtime_env::kDeadzone.name, "0.12"},
    };
    for (auto& [name, value] : expected) EXPECT_EQ(cfgtest::env(name), value) << name;
    // Window size and texture pack have no value in an empty file, and they are left unset instead
    // of being exported as empty strings.
    EXPECT_EQ(cfgtest::env(host_env::kWindowSize.name), "<unset>");
    EXPECT_EQ(cfgtest::env(gs_env::kTexturePack.name), "<unset>");
}

// A missing file differs from an empty one: it returns false and leaves the variables alone, while
// an empty file exports the defaults.
TEST(SettingsExport, NoFileExportsNothing) {
    EnvGuard guard;
    TempDir dir;
    EXPECT_FALSE(applySettingsToEnvironment(dir.path() / "absent.ini"));
    EXPECT_EQ(cfgtest::env(gs_env::kScale.name), "<unset>");
    EXPECT_EQ(cfgtest::env(host_env::kAspect.name), "<unset>");
}

TEST(SettingsExport, UserEnvironmentWinsUnlessEmpty) {
    EnvGuard guard;
    TempDir dir;
    // Several values need clamping or rewriting, so the checks below show that the export takes
    // them from the parsed record and does not copy the file's text.
    cfgtest::writeFile(dir.path() / "s.ini",
                       "gs_scale=3\naspect=16:9\ngamma=2\ndeadzone=-1\nwindow_size=1920:1080\ntexture_pack=Pack\n"
                       "fast_forward_speed=3\n[controls]\ncross=Space\n");
    ::setenv(gs_env::kScale.name, "1", 1);
    ::setenv(host_env::kAspect.name, "", 1);
    ASSERT_TRUE(applySettingsToEnvironment(dir.path() / "s.ini"));
    // The scale was already set to 1 and stays, although the file says 3. The aspect was set but
    // empty, so the file's 16:9 takes its place.
    EXPECT_EQ(cfgtest::env(gs_env::kScale.name), "1");
    EXPECT_EQ(cfgtest::env(host_env::kAspect.name), "16:9");
    // gamma=2 is clamped to 1.3 and then written as "1.30". In the same way the dead zone of -1
    // ends up as "0.00".
    EXPECT_EQ(cfgtest::env(host_env::kGamma.name), "1.30");
    EXPECT_EQ(cfgtest::env(runtime_env::kDeadzone.name), "0.00");
    // The file's "1920:1080" is exported with 'x' as the separator.
    EXPECT_EQ(cfgtest::env(host_env::kWindowSize.name), "1920x1080");
    EXPECT_EQ(cfgtest::env(gs_env::kTexturePack.name), "Pack");
    EXPECT_EQ(cfgtest::env(host_env::kFastForwardSpeed.name), "3");
}

}  // namespace

/*
 * Checks the settings writer from both ends: the exact text formatSettingsFile makes from a
 * HostSettings, and what writeSettingsFile leaves on disk when it succeeds or fails. Format tests
 * read single values out of the text with valueOf, while the full default record is compared byte
 * for byte. Disk tests work in a temporary folder and rely on the writer filling a sibling file
 * ending in .tmp, then renaming it over the target. The last test drives the switch that disables
 * saving through environment variables.
 */
#include "host/settings_writer.h"
#include "runtime/ps2_runtime.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tests/support/test_support.h"
#include "app/app_env.h"
#include "runtime/runtime_env.h"

namespace fs = std::filesystem;

namespace {

// The exact default text, so section order, blank lines and number formats are part of the check.
// A changed default or a new key has to be changed here too.
const char* const kDefaultFile =
    "# lumbrel-recomp persistent settings (CLI flags override these values)\n"
    "[display]\n"
    "aspect=4:3\n"
    "hud_aspect=4:3\n"
    "gs_scale=2\n"
    "msaa=4\n"
    "mipmaps=1\n"
    "aniso=16\n"
    "filter=sharp\n"
    "frame_interp=off\n"
    "sharpness=28\n"
    "dither=1\n"
    "gamma=1.00\n"
    "post_fx=off\n"
    "pause_unfocused=0\n"
    "fast_forward_speed=2\n"
    "fps=60\n"
    "vsync=1\n"
    "vsync_hz=60\n"
    "fullscreen=0\n"
    "\n"
    "[audio]\n"
    "volume=100\n"
    "muted=0\n"
    "mute_unfocused=0\n"
    "\n"
    "[input]\n"
    "control_preset=classic\n"
    "rumble=1\n"
    "mouse_camera=0\n"
    "mouse_sensitivity=1.00\n"
    "mouse_invert_y=0\n"
    "deadzone=0.12\n";

// Matches the key between a newline and "=", so "aspect" does not hit "hud_aspect=" and "vsync"
// does not hit "vsync_hz=". A key on the very first line is not found. The 2 added to the key
// length skips the newline and the "=".
std::string valueOf(const std::string& text, const std::string& key) {
    size_t at = text.find("\n" + key + "=");
    if (at == std::string::npos) return "<absent>";
    size_t start = at + key.size() + 2;
    return text.substr(start, text.find('\n', start) - start);
}

TEST(SettingsWriter, DefaultRecordLayout) { EXPECT_EQ(formatSettingsFile(HostSettings{}), kDefaultFile); }

// Out-of-range input takes one of two routes. Some values are clamped to the nearest bound, as
// gs_scale 9 to 4, vsync_hz 200 to 120 and gamma 2.0 to 1.30. Others fall back to the default, as
// msaa 3 to 4, aniso 3 to 16, fps 5 to 60 and fast_forward_speed 7 to 2.
TEST(SettingsWriter, ValuesAreNormalised) {
    HostSettings s;
    s.msaa = 3;
    s.aniso = 3;
    s.gs_scale = 9;
    s.fps = 5;
    s.vsync_hz = 200;
    // Spaces, tabs and capitals are tolerated in this value and in post_fx, but not in
    // control_preset, where "KBM" ends as classic.
    s.frame_interp = " AUTO ";
    s.post_fx = "Vibrant\t";
    s.control_preset = "KBM";
    s.gamma = 2.0f;
    s.mouse_sensitivity = 0.05f;
    s.deadzone = 0.7f;
    s.sharpness = -4;
    s.volume = 140;
    s.fast_forward_speed = 7;
    std::string text = formatSettingsFile(s);
    const std::pair<const char*, const char*> expected[] = {
        {"msaa", "4"},          {"aniso", "16"},      {"gs_scale", "4"},          {"fps", "60"},
        {"vsync_hz", "120"},    {"frame_interp", "auto"}, {"post_fx", "vibrant"}, {"control_preset", "classic"},
        {"gamma", "1.30"},      {"mouse_sensitivity", "0.10"}, {"deadzone", "0.50"}, {"sharpness", "0"},
        {"volume", "100"},      {"fast_forward_speed", "2"},
    };
    for (auto& [key, value] : expected) EXPECT_EQ(valueOf(text, key), value) << key;

    // Zero is a valid fps and is kept, unlike the 5 above.
    s.fps = 0;
    s.frame_interp = "on";
    // NaN fails every ordered comparison, so a plain clamp could let it through. Gamma returns to
    // its default, while the other two land on their lower bounds: deadzone gives 0.00, not its
    // default 0.12.
    s.gamma = std::numeric_limits<float>::quiet_NaN();
    s.mouse_sensitivity = std::numeric_limits<float>::quiet_NaN();
    s.deadzone = std::numeric_limits<float>::quiet_NaN();
    text = formatSettingsFile(s);
    EXPECT_EQ(valueOf(text, "fps"), "0");
    EXPECT_EQ(valueOf(text, "frame_interp"), "off");
    EXPECT_EQ(valueOf(text, "gamma"), "1.00");
    EXPECT_EQ(valueOf(text, "mouse_sensitivity"), "0.10");
    EXPECT_EQ(valueOf(text, "deadzone"), "0.00");
    // Infinity counts as not a number to clamp: the result is 1.00, not the upper bound 1.30.
    s.gamma = std::numeric_limits<float>::infinity();
    EXPECT_EQ(valueOf(formatSettingsFile(s), "gamma"), "1.00");
}

TEST(SettingsWriter, OptionalLinesAndControls) {
    HostSettings s;
    // A size that is not accepted drops the whole line; no default size is written in its place.
    s.window_size = "639x480";
    std::string text = formatSettingsFile(s);
    EXPECT_EQ(text.find("window_size="), std::string::npos);
    EXPECT_EQ(text.find("[controls]"), std::string::npos);
    EXPECT_EQ(text.find('\r'), std::string::npos);

    s.window_size = "1920x1080";
    s.texture_pack = "/packs/HD";
    s.controls = {{"square", "KeyQ"}, {"cross", "Space,Enter"}, {"", "x"}, {"circle", ""}};
    text = formatSettingsFile(s);
    EXPECT_NE(text.find("fullscreen=0\nwindow_size=1920x1080\ntexture_pack=/packs/HD\n\n[audio]\n"), std::string::npos);
    // Byte-wise key order; empty keys or values are left out.
    EXPECT_NE(text.find("deadzone=0.12\n\n[controls]\ncross=Space,Enter\nsquare=KeyQ\n"), std::string::npos);
    // The tail is 12 characters long, newline included, so this also shows that nothing follows
    // the last control.
    EXPECT_EQ(text.substr(text.size() - 12), "square=KeyQ\n");
}

TEST(SettingsWriter, ReaderReadsBackWhatWasWritten) {
    lqtest::TempDir dir;
    // Each field set here differs from the default record, so one that the reader skips comes back
    // as its default and changes the text compared below.
    HostSettings s;
    s.aspect = "21:9";
    s.hud_aspect = "stretch";
    s.gs_scale = 3;
    s.msaa = 2;
    s.mipmaps = false;
    s.aniso = 8;
    s.filter = "nearest";
    s.fps = 144;
    s.vsync = false;
    s.vsync_hz = 50;
    s.fullscreen = true;
    s.window_size = "2560x1080";
    s.texture_pack = "packs/a b";
    s.frame_interp = "60";
    s.sharpness = 70;
    s.dither = false;
    s.gamma = 1.15f;
    s.post_fx = "crt";
    s.pause_unfocused = true;
    s.fast_forward_speed = 3;
    s.volume = 35;
    s.muted = true;
    s.mute_unfocused = true;
    s.rumble = false;
    s.mouse_camera = true;
    s.mouse_sensitivity = 2.5f;
    s.mouse_invert_y = true;
    s.deadzone = 0.25f;
    s.control_preset = "kbm";
    s.controls = {{"cross", "Space"}, {"r1", "MouseWheelDown,KeyE"}};
    // Neither parent folder exists yet; the writer has to create both.
    const fs::path path = dir.path() / "nested" / "deeper" / "settings.ini";
    ASSERT_TRUE(writeSettingsFile(path, s));
    EXPECT_FALSE(fs::exists(path.string() + ".tmp"));

    HostSettings back;
    ASSERT_TRUE(loadSettingsFile(path, back));
    // Comparing the formatted text covers every written key at once.
    EXPECT_EQ(formatSettingsFile(back), formatSettingsFile(s));
    EXPECT_EQ(back.controls, s.controls);
    EXPECT_FLOAT_EQ(back.gamma, 1.15f);
}

TEST(SettingsWriter, ReplacesTheOldFile) {
    lqtest::TempDir dir;
    const fs::path path = dir.path() / "settings.ini";
    lqtest::writeFile(path, "old contents\n");
    HostSettings s;
    s.volume = 12;
    ASSERT_TRUE(writeSettingsFile(path, s));
    EXPECT_EQ(valueOf(lqtest::readFile(path), "volume"), "12");
}

TEST(SettingsWriter, FailedRenameKeepsOldAndNew) {
    // A target the rename cannot replace (a non-empty folder) stands for any failed move.
    lqtest::TempDir dir;
    const fs::path path = dir.path() / "settings.ini";
    // The target path itself becomes a folder here.
    fs::create_directories(path);
    lqtest::writeFile(path / "keep.txt", "old");
    HostSettings s;
    s.volume = 42;
    EXPECT_FALSE(writeSettingsFile(path, s));
    EXPECT_EQ(lqtest::readFile(path / "keep.txt"), "old");
    const fs::path temporary = path.string() + ".tmp";
    // After a failed rename the complete new settings stay in the .tmp file, so neither the old
    // nor the new data is lost.
    ASSERT_TRUE(fs::is_regular_file(temporary));
    EXPECT_EQ(lqtest::readFile(temporary), formatSettingsFile(s));
}

TEST(SettingsWriter, UnwritableTemporaryLeavesOldFile) {
    lqtest::TempDir dir;
    const fs::path path = dir.path() / "settings.ini";
    lqtest::writeFile(path, "volume=7\n");
    fs::create_directories(path.string() + ".tmp");  // cannot be opened as a file
    EXPECT_FALSE(writeSettingsFile(path, HostSettings{}));
    EXPECT_EQ(lqtest::readFile(path), "volume=7\n");
}

// A regular file stands where a parent folder is needed, so creating the folders fails and the
// writer must return false.
TEST(SettingsWriter, FolderThatCannotBeCreated) {
    lqtest::TempDir dir;
    lqtest::writeFile(dir.path() / "file", "x");
    EXPECT_FALSE(writeSettingsFile(dir.path() / "file" / "sub" / "settings.ini", HostSettings{}));
    EXPECT_EQ(lqtest::readFile(dir.path() / "file"), "x");
}

TEST(SettingsWriter, RelativePathWithoutFolder) {
    lqtest::TempDir dir;
    // The working directory belongs to the whole process. The result is kept in a bool so that the
    // old directory is back before anything is checked.
    fs::path previous = fs::current_path();
    fs::current_path(dir.path());
    bool ok = writeSettingsFile("settings.ini", HostSettings{});
    fs::current_path(previous);
    EXPECT_TRUE(ok);
    EXPECT_EQ(lqtest::readFile(dir.path() / "settings.ini"), kDefaultFile);
}

TEST(SettingsWriter, SavingDisabledByHeadlessOrNoSave) {
    lqtest::EnvGuard guard;
    struct Case {
        const char* headless;
        const char* noSave;
        bool suppressed;
    } cases[] = {
        {nullptr, nullptr, false}, {nullptr, "0", false}, {nullptr, "", false}, {nullptr, "1", true},
        {nullptr, "yes", true},    {"1", nullptr, true},  {"0", nullptr, false},
    };
    for (const Case& c : cases) {
        // Both variables are set or cleared in every case; otherwise the "yes" of one row would
        // still suppress saving in a later one.
        if (c.headless) ::setenv(app_env::kHeadless.name, c.headless, 1);
        else ::unsetenv(app_env::kHeadless.name);
        if (c.noSave) ::setenv(runtime_env::kNoSaveSettings.name, c.noSave, 1);
        else ::unsetenv(runtime_env::kNoSaveSettings.name);
        EXPECT_EQ(settingsSaveDisabled(), c.suppressed)
            << (c.headless ? c.headless : "-") << " " << (c.noSave ? c.noSave : "-");
    }
}

}  // namespace

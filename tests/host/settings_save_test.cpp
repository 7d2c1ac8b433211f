/*
 * Checks what a save of the host settings puts on disk. Each test changes the live state, held
 * partly in a PS2Runtime and partly in the process-wide pad settings, then calls saveHostSettings
 * and reads the file back with loadSettingsFile. Window sizes are also tested through
 * collectHostSettings, which takes the size as arguments and needs no window. The settings path is
 * set in the environment before the runtime is built, and it points into a temporary folder.
 */
#include <gtest/gtest.h>

#include <memory>

#include "system/host_loop_settings.h"
#include "host/settings_writer.h"
#include "input/pad_bindings.h"
#include "runtime/ps2_runtime.h"
#include "tests/host/host_test_support.h"
#include "tests/support/test_support.h"
#include "app/app_env.h"
#include "runtime/runtime_env.h"

namespace fs = std::filesystem;

namespace {

// Members are destroyed in reverse order, so the runtime goes first, then the folder, and the
// environment guard last.
struct SettingsSave : testing::Test {
    lqtest::EnvGuard guard;
    lqtest::TempDir tmp;
    fs::path path;
    std::unique_ptr<PS2Runtime> runtime;

    void SetUp() override {
        // The "user" folder does not exist yet, so a save has to create it along with the file.
        path = tmp.path() / "user" / "settings.ini";
        ::setenv(app_env::kSettingsPath.name, path.c_str(), 1);
        runtime = std::make_unique<PS2Runtime>();
        // Either headless mode or a missing window could change what a save does, so both are set
        // as in a normal windowed run.
        runtime->hostSettings().headless = false;
        runtime->hostSettings().windowReady = true;
        PadSetControlPreset(0);
        PadSetRumbleEnabled(true);
        PadSetMouseCamera(false, 1.0f, false);
        PadResetAllBindings();
    }
    void TearDown() override { PadResetAllBindings(); }
    HostLoopSettings& loop() { return runtime->hostSettings(); }

    // A failed load is recorded but does not stop the test; the caller then compares against
    // default values.
    HostSettings saved() {
        HostSettings s;
        EXPECT_TRUE(loadSettingsFile(path, s));
        return s;
    }
};

// Every value set here is meant to differ from its default, so that a field the save forgets shows
// up. Modes kept as numbers are written as words: aspect 3 becomes "21:9", interpolation 2 "auto",
// post effect 1 "crt" and control preset 1 "kbm".
TEST_F(SettingsSave, GathersTheRunningSystem) {
    runtime->setAspectMode(3);
    runtime->setHudAspectCorrection(false);
    runtime->setTextureMipmaps(false);
    runtime->setStickDeadzone(0.3f);
    loop().fastForwardSpeed = 3;
    runtime->hostSettings().fpsCap = 0;
    runtime->hostSettings().vsync = false;
    runtime->hostSettings().guestVsyncRate = 50;
    loop().filter = HostDisplayFilterMode::nearest;
    loop().frameInterpMode = 2;
    loop().sharpness = 150;
    loop().dither = false;
    loop().gamma = 1.2f;
    loop().postFx = 1;
    loop().pauseUnfocused = true;
    loop().volume = 30;
    loop().muted = true;
    loop().muteUnfocused = true;
    loop().rememberedWindowSize = "1600x900";  // no window here: the remembered size is saved
    PadSetControlPreset(1);
    PadSetRumbleEnabled(false);
    PadSetMouseCamera(true, 2.0f, true);
    PadLoadBindings({{"cross", "Space"}});

    ASSERT_TRUE(saveHostSettings(*runtime));
    HostSettings s = saved();
    EXPECT_EQ(s.aspect, "21:9");
    EXPECT_EQ(s.hud_aspect, "stretch");
    EXPECT_FALSE(s.mipmaps);
    EXPECT_FLOAT_EQ(s.deadzone, 0.3f);
    EXPECT_EQ(s.fast_forward_speed, 3);
    EXPECT_EQ(s.fps, 0);
    EXPECT_FALSE(s.vsync);
    EXPECT_EQ(s.vsync_hz, 50);
    EXPECT_EQ(s.filter, "nearest");
    EXPECT_EQ(s.frame_interp, "auto");
    // The loop held 150; the value is limited to 100 on its way through the file.
    EXPECT_EQ(s.sharpness, 100);
    EXPECT_FALSE(s.dither);
    EXPECT_FLOAT_EQ(s.gamma, 1.2f);
    EXPECT_EQ(s.post_fx, "crt");
    EXPECT_TRUE(s.pause_unfocused);
    EXPECT_EQ(s.volume, 30);
    EXPECT_TRUE(s.muted);
    EXPECT_TRUE(s.mute_unfocused);
    EXPECT_EQ(s.window_size, "1600x900");
    EXPECT_EQ(loop().rememberedWindowSize, "1600x900");
    EXPECT_EQ(s.control_preset, "kbm");
    EXPECT_FALSE(s.rumble);
    EXPECT_TRUE(s.mouse_camera);
    EXPECT_FLOAT_EQ(s.mouse_sensitivity, 2.0f);
    EXPECT_TRUE(s.mouse_invert_y);
    EXPECT_EQ(s.controls.count("cross"), 1u);
}

// This runtime has no Vulkan backend to ask for scale, MSAA, anisotropy or texture pack. These
// four must be carried over from the existing file, or one run on the CPU would erase them. The
// volume goes the other way: the live 80 replaces the 5 in the file.
TEST_F(SettingsSave, BackendValuesSurviveARunWithoutVulkan) {
    lqtest::writeFile(path, "[display]\ngs_scale=3\nmsaa=2\naniso=4\ntexture_pack=packs/hd\nvolume=5\n");
    loop().volume = 80;
    ASSERT_TRUE(saveHostSettings(*runtime));
    HostSettings s = saved();
    EXPECT_EQ(s.gs_scale, 3);
    EXPECT_EQ(s.msaa, 2);
    EXPECT_EQ(s.aniso, 4);
    EXPECT_EQ(s.texture_pack, "packs/hd");
    EXPECT_EQ(s.volume, 80);  // everything else comes from the running system
}

// A usable windowed size is both returned and stored in the loop. The later calls depend on that:
// fullscreen, a size that is too small and a size of 0 x 0 all fall back on the 1600x900 stored by
// the first call.
TEST_F(SettingsSave, WindowedSizeIsRememberedFullscreenKeepsTheLastOne) {
    const HostSettings base;
    loop().rememberedWindowSize = "1280x720";
    EXPECT_EQ(collectHostSettings(*runtime, base, 1600, 900).window_size, "1600x900");
    EXPECT_EQ(loop().rememberedWindowSize, "1600x900");

    runtime->hostSettings().fullscreen = true;
    const HostSettings full = collectHostSettings(*runtime, base, 3840, 2160);
    EXPECT_EQ(full.window_size, "1600x900");
    EXPECT_TRUE(full.fullscreen);

    runtime->hostSettings().fullscreen = false;
    EXPECT_EQ(collectHostSettings(*runtime, base, 320, 200).window_size, "1600x900");  // too small
    EXPECT_EQ(collectHostSettings(*runtime, base, 0, 0).window_size, "1600x900");      // no window
}

// A window the user resized is saved at its new size, whatever the loop last set.
TEST_F(SettingsSave, ResizedWindowIsSavedAtItsRealSize) {
    if (!hosttest::haveDisplay()) GTEST_SKIP() << "no DISPLAY";
    HOSTTEST_LSAN_OFF();
    hostlayer::SetTraceLogLevel(hostlayer::LOG_ERROR);
    hostlayer::SetConfigFlags(hostlayer::FLAG_WINDOW_RESIZABLE);
    hostlayer::InitWindow(800, 600, "settings save test");
    if (!hostlayer::IsWindowReady()) {
        HOSTTEST_LSAN_ON();
        GTEST_SKIP() << "no GL 3.3 window on this display";
    }
    loop().rememberedWindowSize = "800x600";
    hostlayer::SetWindowSize(1024, 700);  // as the window frame would
    // The result is kept and checked only after the window is closed and the leak check is on
    // again, because a failing ASSERT returns at once. The local name hides the method, hence
    // this->saved() below.
    const bool saved = saveHostSettings(*runtime);
    hostlayer::CloseWindow();
    HOSTTEST_LSAN_ON();
    ASSERT_TRUE(saved);
    EXPECT_EQ(this->saved().window_size, "1024x700");
}

// A null entry leaves the variable unset. "1" and "yes" switch saving off, while "0" and an empty
// text count as not set. Headless mode stops the save whether it comes from the environment or
// from the loop.
TEST_F(SettingsSave, HeadlessAndNoSaveWriteNothing) {
    struct Case {
        const char* headlessEnv;
        const char* noSave;
        bool headlessLoop;
        bool writes;
    } cases[] = {
        {nullptr, "1", false, false}, {nullptr, "yes", false, false}, {"1", nullptr, false, false},
        {nullptr, nullptr, true, false}, {nullptr, "0", false, true},   {"0", "", false, true},
    };
    for (const Case& c : cases) {
        std::error_code ec;
        // The whole folder is removed before each case, so a file from an earlier one cannot pass
        // for a new save, and a refused save can be shown not to create even the folder.
        fs::remove_all(path.parent_path(), ec);
        if (c.headlessEnv) ::setenv(app_env::kHeadless.name, c.headlessEnv, 1);
        else ::unsetenv(app_env::kHeadless.name);
        if (c.noSave) ::setenv(runtime_env::kNoSaveSettings.name, c.noSave, 1);
        else ::unsetenv(runtime_env::kNoSaveSettings.name);
        runtime->hostSettings().headless = c.headlessLoop;
        EXPECT_EQ(saveHostSettings(*runtime), c.writes);
        EXPECT_EQ(fs::exists(path), c.writes);
        EXPECT_EQ(fs::exists(path.parent_path()), c.writes);
    }
}

}  // namespace

// The quick-settings items: cycles, messages with and without " (Saved)", the
// resolution list and labels, the Vulkan-only items on the CPU rasteriser, the slot
// actions, and a real save through the settings writer.
#include "host/settings_menu_items.h"

#include <gtest/gtest.h>

#include "system/host_loop_settings.h"
#include "host/osd_messages.h"
#include "host/present/gl_interop.h"
#include "host/settings_writer.h"
#include "host/window_status.h"
#include "input/pad_bindings.h"
#include "input/pad_override.h"
#include "runtime/ps2_runtime.h"
#include "tests/support/test_support.h"
#include "app/app_env.h"
#include "runtime/runtime_env.h"

namespace {

// A window and monitor that only record what the items do to them.
class FakeHost : public SettingsMenuHost {
public:
    bool windowReady() override { return ready; }
    bool windowFocused() override { return focused; }
    // The rectangle is filled in even when monitorKnown is false, so a caller has to go by the
    // return value.
    bool currentMonitor(int& x, int& y, int& w, int& h) override {
        x = mx;
        y = my;
        w = mw;
        h = mh;
        return monitorKnown;
    }
    void windowSize(int& w, int& h) override {
        w = ww;
        h = wh;
    }
    bool borderlessFullscreen() override { return borderless; }
    // Entering keeps the window size and takes the monitor size; leaving puts the kept size back.
    // The position is not touched, so a test sees a position only if the item sets one.
    void toggleBorderlessFullscreen() override {
        if (!borderless) {
            keptW = ww;
            keptH = wh;
            ww = mw;
            wh = mh;
        } else {
            ww = keptW;
            wh = keptH;
        }
        borderless = !borderless;
    }
    void setWindowSize(int w, int h) override {
        ww = w;
        wh = h;
    }
    void setWindowPosition(int x, int y) override {
        posX = x;
        posY = y;
    }
    void setVsyncFlag(bool on) override { vsyncFlag = on; }
    // Answers true when vsync is off and the cap equals the rate, for example a cap of 60 at a
    // guest rate of 60. The FPS cap test expects this answer to arrive in paced.
    bool configureSwapInterval(int cap, int rate, bool vsync) override {
        ++swapCalls;
        return !vsync && cap == rate;
    }
    void updateWindowTitle(PS2Runtime&, int, int, bool, bool, int) override { ++titles; }
    void applyDisplayFilter(HostDisplayFilterMode f) override { filter = static_cast<int>(f); }
    void raiseSharedImageSetup() override { ++setups; }
    void invalidateFlow() override { ++invalidations; }
    void releaseFlowResources() override { ++releases; }
    // Runs the real level calculation on the current settings and keeps the result, so mute and
    // volume can be checked without audio output.
    void applyMasterVolume(PS2Runtime& rt, bool f) override {
        appliedLevel = masterVolumeLevel(rt.hostSettings(), rt.paused(), f);
    }
    // By default a save just counts and returns saveResult; with realSave set, the base class does
    // the actual writing.
    bool saveSettings(PS2Runtime& rt) override {
        ++saves;
        return realSave ? SettingsMenuHost::saveSettings(rt) : saveResult;
    }

    bool ready = true, focused = true, monitorKnown = true, borderless = false;
    int mx = 0, my = 0, mw = 1920, mh = 1080, ww = 1280, wh = 720, keptW = 0, keptH = 0;
    // The -1 values cannot come from a normal call in these tests, so they show that a position or
    // filter was not set yet.
    int posX = -1, posY = -1, swapCalls = 0, titles = 0, filter = -1, setups = 0, invalidations = 0, releases = 0;
    int saves = 0;
    bool vsyncFlag = true, saveResult = true, realSave = false;
    float appliedLevel = -1.0f;
};

// Binds a real overlay and runtime to the recording host. Tests change an item by its number and
// compare the message, the stored setting and the calls that reached the host.
class MenuItemsTest : public ::testing::Test {
protected:
    void SetUp() override {
        SettingsMenuBindings b;
        b.runtime = &rt;
        b.osd = &osd;
        b.host = &host;
        // The overlay gets the addresses of these two flags, so the tests can set them beforehand
        // and read what an item wrote.
        b.pacedOnVsync = &paced;
        b.focusPaused = &focusPaused;
        b.sharpeningAvailable = true;
        overlay.bind(b);
    }
    // The message state is cleared first, so the returned text belongs to this change and is empty
    // when the item said nothing.
    std::string change(int item, int d) {
        osd = {};
        overlay.changeItem(item, d);
        return osd.text;
    }
    std::string value(int item) {
        std::string label, v;
        bool action = false;
        overlay.describeItem(item, label, v, action);
        return v;
    }
    // Binds a copy of the current bindings with one flag changed, so the other pointers stay as
    // they were.
    void withoutSharpening() {
        SettingsMenuBindings b = overlay.bindings();
        b.sharpeningAvailable = false;
        overlay.bind(b);
    }

    PS2Runtime rt;
    // A reference into rt, which is why rt has to be declared before it.
    HostLoopSettings& settings = rt.hostSettings();
    OsdMessageState osd;
    FakeHost host;
    bool paced = false;
    bool focusPaused = false;
    // Declared last, so it is destroyed before the objects its bindings point to.
    SettingsOverlay overlay;
};

TEST_F(MenuItemsTest, AspectWrapsBothWaysAndRedoesTheOutput) {
    rt.setAspectMode(0);
    // Modes run from 0 to 4: one step down from 0 wraps to 4, which is Auto, and one step up from
    // there returns to 0, which is 4:3.
    EXPECT_EQ(change(0, -1), "Aspect: Auto (Saved)");
    EXPECT_EQ(rt.aspectMode(), 4);
    EXPECT_EQ(change(0, +1), "Aspect: 4:3 (Saved)");
    EXPECT_EQ(host.setups, 2);
    EXPECT_EQ(host.invalidations, 2);
    EXPECT_EQ(host.titles, 2);
    EXPECT_EQ(host.saves, 2);
    host.saveResult = false;  // a failed save still changes the setting
    EXPECT_EQ(change(0, +1), "Aspect: 16:10");
    EXPECT_EQ(value(0), "16:10");
}

TEST_F(MenuItemsTest, DisplayFilterCycles) {
    settings.filter = HostDisplayFilterMode::sharp;
    EXPECT_EQ(change(8, -1), "Filter: Nearest (Saved)");
    // Sharp is 0 and Nearest is 2, so stepping down from Sharp wraps to the end of the cycle.
    EXPECT_EQ(host.filter, 2);
    EXPECT_EQ(change(8, +1), "Filter: Sharp (Saved)");
    withoutSharpening();
    // Without sharpening the Sharp mode has to be skipped in both directions, so the value 0 may
    // not turn up.
    for (int d : {+1, -1, +1, -1}) {
        change(8, d);
        EXPECT_NE(static_cast<int>(settings.filter), 0);
    }
    settings.filter = HostDisplayFilterMode::bilinear;
    // Stepping down from Bilinear would reach Sharp; as that is unavailable, the step goes on to
    // Nearest.
    EXPECT_EQ(change(8, -1), "Filter: Nearest (Saved)");
    EXPECT_EQ(change(8, -1), "Filter: Bilinear (Saved)");
}

TEST_F(MenuItemsTest, FpsCapSteps) {
    // A cap of 75 is not a listed step and behaves like 60: up gives 90, down gives 0, which means
    // uncapped. From 144 a step up wraps to 0.
    const struct {
        int from, d, to;
        const char* message;
    } cases[] = {
        {75, +1, 90, "FPS Cap: 90 (Saved)"},   {75, -1, 0, "FPS Cap: Uncapped (Saved)"},
        {144, +1, 0, "FPS Cap: Uncapped (Saved)"}, {0, +1, 60, "FPS Cap: 60 (Saved)"},
        {60, -1, 0, "FPS Cap: Uncapped (Saved)"},
    };
    for (const auto& c : cases) {
        rt.hostSettings().fpsCap = c.from;
        EXPECT_EQ(change(11, c.d), c.message) << c.from;
        EXPECT_EQ(rt.hostSettings().fpsCap, c.to);
    }
    // The last case left the cap at 0.
    EXPECT_EQ(value(11), "Uncapped");
    rt.hostSettings().fpsCap = 144;
    EXPECT_EQ(value(11), "144 FPS");
    // With vsync off and the cap at the guest rate the loop paces on the guest.
    rt.hostSettings().vsync = false;
    rt.hostSettings().guestVsyncRate = 60;
    rt.hostSettings().fpsCap = 0;
    // The cap goes from 0 to 60 and now equals the guest rate, so the swap-interval call answers
    // true and the item stores that in paced.
    change(11, +1);
    EXPECT_TRUE(paced);
}

TEST_F(MenuItemsTest, StepsWithLimits) {
    // Gamma stops at its limits, 0.80 and 1.30, instead of wrapping; a change at the limit still
    // reports and saves.
    settings.gamma = 1.30f;
    EXPECT_EQ(change(18, +1), "Display Gamma: 1.30 (Saved)");
    settings.gamma = 0.83f;
    EXPECT_EQ(change(18, -1), "Display Gamma: 0.80 (Saved)");
    EXPECT_EQ(value(18), "0.80");
    // The step is 4, so 98 would become 102 and is held at 100.
    settings.sharpness = 98;
    EXPECT_EQ(change(16, +1), "CAS Sharpness: 100% (Saved)");
    // Post-FX is a cycle, unlike the limited values around it: down from 0 wraps to the last
    // entry.
    settings.postFx = 0;
    EXPECT_EQ(change(19, -1), "Post-FX: Vibrant (Saved)");
    rt.setStickDeadzone(0.39f);
    EXPECT_EQ(change(26, +1), "Deadzone: 40% (Saved)");
    EXPECT_EQ(value(26), "40%");
}

TEST_F(MenuItemsTest, VolumeChangeUnmutes) {
    settings.volume = 50;
    settings.muted = true;
    // The stored level stays visible while muted, so the user can see what unmuting brings back.
    EXPECT_EQ(value(12), "Muted (50%)");
    EXPECT_EQ(change(12, +1), "Volume: 55% (Saved)");
    EXPECT_FALSE(settings.muted);
    EXPECT_FALSE(settings.muted);
    EXPECT_FLOAT_EQ(host.appliedLevel, 0.55f);
    // The step is 5, so 2 would fall below zero and is held at 0.
    settings.volume = 2;
    EXPECT_EQ(change(12, -1), "Volume: 0% (Saved)");
    EXPECT_EQ(change(13, +1), "Mute Unfocused: On (Saved)");
    EXPECT_TRUE(settings.muteUnfocused);
}

TEST_F(MenuItemsTest, VulkanItemsDoNothingOnTheCpuRasteriser) {
    for (int item : {4, 5, 7}) {
        EXPECT_EQ(change(item, +1), "") << item;
        EXPECT_EQ(value(item), "CPU (N/A)");
    }
    // Checked before item 6 is touched, because that one does save.
    EXPECT_EQ(host.saves, 0);
    // The mipmap flag flips and saves even on the CPU rasteriser, although its value text still
    // reads CPU (N/A). The start value is read first, so the test does not depend on the default.
    const bool mip = rt.textureMipmaps();
    EXPECT_EQ(change(6, +1), std::string("3D Mipmaps: ") + (mip ? "Off" : "On") + " (Saved)");
    EXPECT_EQ(rt.textureMipmaps(), !mip);
    EXPECT_EQ(value(6), "CPU (N/A)");
}

TEST_F(MenuItemsTest, SlotChoiceAndActions) {
    overlay.selectedSlot = 1;
    // The five slots wrap, and the choice carries no (Saved) suffix because it is not written to
    // the settings.
    EXPECT_EQ(change(20, -1), "Save State Slot: 5");  // never saved
    EXPECT_EQ(change(20, +1), "Save State Slot: 1");
    EXPECT_EQ(host.saves, 0);
    EXPECT_EQ(value(21), "Save Slot 1 >");

    // Opening the menu blocks the pad for the guest; the load action below has to lift that block
    // when it closes the menu.
    overlay.openMenu(1, false);
    EXPECT_TRUE(PadGuestInputBlocked());
    overlay.selectedSlot = 3;
    change(22, +1);
    // Operation 2 is a load. The item just leaves the request and its path with the runtime.
    EXPECT_EQ(rt.saveStateRequest.operation, 2);
    EXPECT_NE(rt.saveStateRequest.path.find("slot3.ps2state"), std::string::npos);
    EXPECT_FALSE(overlay.menuOpen);
    EXPECT_FALSE(PadGuestInputBlocked());
    std::string label, v;
    bool action = false;
    overlay.describeItem(22, label, v, action);
    EXPECT_EQ(label, "Quick Load State [Shift+F1]");
    EXPECT_TRUE(action);
    // There is no item 30. label and v still hold the texts of item 22, so this also shows that
    // they are cleared.
    overlay.describeItem(30, label, v, action);
    EXPECT_EQ(label, "");
    EXPECT_EQ(v, "");
}

TEST_F(MenuItemsTest, FrameInterpVsyncPauseAndSpeed) {
    settings.frameInterpMode = 0;
    EXPECT_EQ(change(9, +1), "Frame Interp: 60 FPS (3D) (Saved)");
    EXPECT_EQ(change(9, +1), "Frame Interp: Auto (VRR) (Saved)");
    // The flow resources are kept while interpolation is in use and released on the step to Off.
    EXPECT_EQ(host.releases, 0);
    EXPECT_EQ(change(9, +1), "Frame Interp: Off (Saved)");
    EXPECT_EQ(host.releases, 1);

    rt.hostSettings().vsync = true;
    EXPECT_EQ(change(10, +1), "VSync: Off (VRR/FreeSync) (Saved)");
    EXPECT_FALSE(host.vsyncFlag);
    EXPECT_EQ(value(10), "Off (VRR / FreeSync)");

    settings.pauseUnfocused = true;
    // This is a pause caused by lost focus. Turning the option off has to end it and clear the
    // flag, or the game would stay paused with nothing left to resume it.
    focusPaused = true;
    rt.setPaused(true);
    EXPECT_EQ(change(14, +1), "Pause Unfocused: Off (Saved)");
    EXPECT_FALSE(rt.paused());
    EXPECT_FALSE(focusPaused);

    // Fast-forward is already running, so the new speed has to reach both the stored setting and
    // the running game.
    rt.setFastForward(true, 2);
    EXPECT_EQ(change(15, +1), "Fast-Forward Speed: 3x (Saved)");
    EXPECT_EQ(settings.fastForwardSpeed, 3);
    EXPECT_EQ(rt.fastForwardSpeed(), 3);
    EXPECT_TRUE(rt.fastForward());
    rt.setFastForward(false, 2);
}

TEST_F(MenuItemsTest, PadLayerItems) {
    // The pad layer keeps its state outside the fixture, so this test reads or sets a known state
    // first and restores rumble, mouse camera and preset afterwards.
    const bool rumble = PadGetRumbleEnabled();
    EXPECT_EQ(change(25, +1), std::string("Rumble: ") + (rumble ? "Off" : "On") + " (Saved)");
    change(25, +1);
    PadSetMouseCamera(false, 1.0f, false);
    EXPECT_EQ(change(27, +1), "Mouse Camera: Captured (F5/Esc to release) (Saved)");
    EXPECT_EQ(value(27), "Captured");
    EXPECT_EQ(change(28, -1), "Mouse Sens: 0.8x (Saved)");
    EXPECT_EQ(change(29, +1), "Mouse Invert Y: On (Saved)");
    PadSetMouseCamera(false, 1.0f, false);
    const int preset = PadGetControlPreset();
    change(23, +1);
    // There are two presets, 0 and 1, so one step in either direction gives the other.
    EXPECT_EQ(PadGetControlPreset(), 1 - preset);
    PadSetControlPreset(preset);
    change(24, +1);
    EXPECT_TRUE(overlay.remapperOpen);
    EXPECT_EQ(osd.text, "");  // opening the remapper shows nothing
}

TEST(WindowSizes, ChoicesForMonitors) {
    // A monitor of 0x0 means its size is unknown: the full list comes back and nothing is marked
    // native.
    const auto all = windowSizeChoices(0, 0);
    EXPECT_EQ(all.size(), 17u);
    for (const auto& c : all) EXPECT_FALSE(c.native);
    const auto m = windowSizeChoices(1366, 768);
    ASSERT_FALSE(m.empty());
    // Sizes are ordered by height, then width, so 1024x768 precedes 1366x768. Larger sizes are
    // left out, and the monitor size itself closes the list as the native entry.
    const std::vector<std::pair<int, int>> expected = {{800, 600}, {1280, 720}, {1024, 768}, {1366, 768}};
    ASSERT_EQ(m.size(), expected.size());
    for (size_t i = 0; i < m.size(); ++i) {
        EXPECT_EQ(m[i].width, expected[i].first);
        EXPECT_EQ(m[i].height, expected[i].second);
        EXPECT_EQ(m[i].native, i == 3);
    }
    // 1720x720 is not wider than 1920: it stays, sorted by height then width.
    const auto fhd = windowSizeChoices(1920, 1080);
    EXPECT_EQ(fhd[1].width, 1280);
    EXPECT_EQ(fhd[2].width, 1720);
    EXPECT_TRUE(fhd.back().native);
}

TEST(WindowSizes, ResolutionLabels) {
    // The ratio match has some tolerance: 1366/768 is about 1.779 against 1.778 for 16:9. A size
    // near no known ratio gets no ratio text, and 0x0 has to pass without a division by zero.
    const struct {
        int w, h;
        bool native;
        const char* label;
    } cases[] = {
        {1920, 1080, false, "1920x1080 (16:9)"}, {1366, 768, true, "1366x768 (16:9 Native)"},
        {1000, 700, false, "1000x700"},           {1000, 700, true, "1000x700 (Native)"},
        {3840, 1080, false, "3840x1080 (32:9)"},  {2560, 1080, false, "2560x1080 (21:9)"},
        {1280, 800, false, "1280x800 (16:10)"},   {1024, 768, false, "1024x768 (4:3)"},
        {0, 0, false, "0x0"},
    };
    for (const auto& c : cases) EXPECT_EQ(formatResolutionLabel(c.w, c.h, c.native), c.label);
}

TEST_F(MenuItemsTest, ResolutionStepsIntoAndOutOfFullscreen) {
    EXPECT_EQ(change(2, +1), "Resolution: 1720x720 (21:9) (Saved)");
    EXPECT_EQ(host.ww, 1720);
    // The new window is centred on the monitor: (1920 - 1720) / 2 = 100 and (1080 - 720) / 2 =
    // 180.
    EXPECT_EQ(host.posX, 100);
    EXPECT_EQ(host.posY, 180);
    EXPECT_EQ(settings.rememberedWindowSize, "1720x720");

    // 1440x1080 comes just before the native size, so one step up means fullscreen. The size
    // remembered is that of the window, not that of the monitor.
    host.ww = 1440;
    host.wh = 1080;
    EXPECT_EQ(change(2, +1), "Resolution: 1920x1080 (16:9 Native) [Fullscreen] (Saved)");
    EXPECT_TRUE(host.borderless);
    EXPECT_TRUE(rt.hostSettings().fullscreen);
    EXPECT_EQ(settings.rememberedWindowSize, "1440x1080");
    EXPECT_EQ(value(2), "1920x1080 (16:9 Native)");

    EXPECT_EQ(change(2, +1), "Resolution: 800x600 (4:3) (Saved)");  // wraps, leaves fullscreen
    EXPECT_FALSE(host.borderless);
    EXPECT_EQ(host.ww, 800);
    // Centred again after leaving fullscreen: (1920 - 800) / 2 = 560 and (1080 - 600) / 2 = 240.
    EXPECT_EQ(host.posX, 560);
    EXPECT_EQ(host.posY, 240);

    host.ww = 1000;  // not a choice: the closest area (1024x768) is the current one
    // The area is 700000; 1024x768 has 786432, which is closer than 480000 for 800x600 or 921600
    // for 1280x720.
    host.wh = 700;
    EXPECT_EQ(change(2, +1), "Resolution: 1280x800 (16:10) (Saved)");
}

TEST_F(MenuItemsTest, DisplayModeRemembersTheWindow) {
    host.ww = 1280;
    host.wh = 720;
    EXPECT_EQ(change(3, +1), "Display: Borderless Fullscreen (Saved)");
    EXPECT_EQ(settings.rememberedWindowSize, "1280x720");
    host.ww = 1;  // whatever the fullscreen window reports, the remembered size comes back
    EXPECT_EQ(change(3, +1), "Display: Windowed (Saved)");
    EXPECT_EQ(host.ww, 1280);
    EXPECT_EQ(host.wh, 720);
    EXPECT_EQ(host.posX, 320);
    EXPECT_EQ(host.posY, 180);
    EXPECT_FALSE(rt.hostSettings().fullscreen);
}

TEST_F(MenuItemsTest, SavesThroughTheSettingsWriter) {
    lqtest::TempDir tmp;
    lqtest::EnvGuard env;
    // Points the writer at a file in the temporary folder, so the real settings stay untouched.
    env.set(app_env::kSettingsPath.name, (tmp / "settings.ini").string());
    host.realSave = true;
    rt.hostSettings().headless = false;
    settings.sharpness = 28;
    EXPECT_EQ(change(16, +1), "CAS Sharpness: 32% (Saved)");
    EXPECT_NE(lqtest::readFile(tmp / "settings.ini").find("sharpness=32\n"), std::string::npos);

    // With saving switched off the setting still moves on to 36, but the suffix is missing and the
    // file keeps 32.
    env.set(runtime_env::kNoSaveSettings.name, "1");
    EXPECT_EQ(change(16, +1), "CAS Sharpness: 36%");
    EXPECT_NE(lqtest::readFile(tmp / "settings.ini").find("sharpness=32\n"), std::string::npos);
}

}  // namespace

// The items that change what the output looks like mark the shared image for a fresh
// take; the others leave it alone. (Scale, MSAA and anisotropy need the Vulkan backend
// and change nothing here.)
TEST_F(MenuItemsTest, OnlyItemsThatChangeTheOutputAskForAFreshSharedImage) {
    struct Case {
        int item;
        bool raises;
    };
    const Case cases[] = {{0, true},   {1, true},   {2, true},   {3, true},   {6, true},   {9, true},
                          {8, false},  {10, false}, {11, false}, {12, false}, {16, false}, {19, false}};
    for (const Case& c : cases) {
        // Reset per case, because the host and its counters are shared by the whole loop.
        host.setups = 0;
        change(c.item, +1);
        EXPECT_EQ(host.setups, c.raises ? 1 : 0) << "item " << c.item;
    }
}

// The default host passes the mark to the shared-image state it was given.
TEST(MenuHostSharedImage, TheMarkReachesTheSharedImageState) {
    // The base class itself is under test. Without a shared-image state it just remembers the
    // request in its own flag; once glInterop is set, the mark goes to needsSetup.
    SettingsMenuHost host;
    host.raiseSharedImageSetup();
    EXPECT_TRUE(host.sharedImageSetupRequested);
    ps2_present::GlInteropState gl;
    host.glInterop = &gl;
    host.raiseSharedImageSetup();
    EXPECT_TRUE(gl.needsSetup);
}

// The hot keys: what each key does, the keys that the open menu or the debugger block,
// the unfocused window, and real key presses sent to a window by xdotool under Xvfb.
#include "host/hot_keys.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <set>

#include "system/host_loop_settings.h"
#include "host/osd_messages.h"
#include "host/settings_menu_items.h"
#include "host/settings_writer.h"
#include "host/window_status.h"
#include "input/pad_bindings.h"
#include "runtime/ps2_runtime.h"
#include "tests/host/host_test_support.h"
#include "tests/host/quiet_menu_host.h"
#include "tests/support/test_support.h"

namespace {

namespace hl = hostlayer;

class FakeKeys : public HotKeyInput {
public:
    bool pressed(int key) const override { return pressedKeys.count(key) != 0; }
    bool down(int key) const override { return downKeys.count(key) != 0 || pressedKeys.count(key) != 0; }
    std::set<int> pressedKeys;
    std::set<int> downKeys;
};

// Records saves; everything else of the window is inert.
using QuietHost = hosttest::QuietMenuHost;

class HotKeysTest : public ::testing::Test {
protected:
    void SetUp() override {
        SettingsMenuBindings b;
        b.runtime = &rt;
        b.osd = &osd;
        b.host = &host;
        overlay.bind(b);
        rt.setAspectMode(0);
    }
    // One iteration with these keys pressed (and `held` held).
    void frame(std::set<int> pressed, std::set<int> held = {}, bool focused = true, bool padToggle = false) {
        keys.pressedKeys = std::move(pressed);
        keys.downKeys = std::move(held);
        osd = {};
        readHotKeys(overlay, state, keys, focused, padToggle);
    }

    PS2Runtime rt;
    HostLoopSettings& settings = rt.hostSettings();
    OsdMessageState osd;
    QuietHost host;
    SettingsOverlay overlay;
    HotKeyState state;
    FakeKeys keys;
};

TEST_F(HotKeysTest, QuickSaveLoadAndSlotChoice) {
    frame({hl::KEY_THREE, hl::KEY_FIVE}, {hl::KEY_LEFT_CONTROL});
    EXPECT_EQ(overlay.selectedSlot, 3);
    EXPECT_EQ(osd.text, "Save State Slot: 3");
    frame({hl::KEY_F1});
    EXPECT_EQ(rt.saveStateRequest.operation, 1);
    EXPECT_NE(rt.saveStateRequest.path.find("slot3.ps2state"), std::string::npos);
    EXPECT_EQ(osd.text, "");  // the save-state layer reports the outcome
    frame({hl::KEY_F1}, {hl::KEY_RIGHT_SHIFT});
    EXPECT_EQ(rt.saveStateRequest.operation, 2);
    frame({hl::KEY_TWO});  // digits without Ctrl do nothing
    EXPECT_EQ(overlay.selectedSlot, 3);
}

TEST_F(HotKeysTest, FastForwardToggleAndGraveHold) {
    frame({hl::KEY_F4}, {hl::KEY_GRAVE});
    EXPECT_TRUE(state.fastForwardToggle);
    EXPECT_TRUE(state.graveHeld);
    EXPECT_EQ(osd.text, "Fast-Forward: 2x [F4]");
    settings.fastForwardSpeed = 3;
    frame({hl::KEY_F4}, {hl::KEY_GRAVE});
    EXPECT_FALSE(state.fastForwardToggle);
    EXPECT_TRUE(state.graveHeld);  // still fast while held
    EXPECT_EQ(osd.text, "Fast-Forward: Off");
    frame({});
    EXPECT_FALSE(state.graveHeld);
    frame({hl::KEY_F4}, {hl::KEY_LEFT_CONTROL});  // Ctrl+F4 is frame interpolation
    EXPECT_FALSE(state.fastForwardToggle);
    EXPECT_EQ(osd.text, "Frame Interp: 60 FPS (3D) (Saved)");
}

TEST_F(HotKeysTest, MenuOpenBlocksAllButTheAlwaysKeys) {
    frame({hl::KEY_F2});
    ASSERT_TRUE(overlay.menuOpen);
    const int saves = host.saves;
    frame({hl::KEY_F1, hl::KEY_TWO, hl::KEY_F4, hl::KEY_F5, hl::KEY_F6, hl::KEY_F7, hl::KEY_F8, hl::KEY_F9,
           hl::KEY_F10},
          {hl::KEY_LEFT_CONTROL, hl::KEY_GRAVE});
    EXPECT_EQ(rt.saveStateRequest.operation, 0);
    EXPECT_EQ(overlay.selectedSlot, 1);
    EXPECT_FALSE(state.fastForwardToggle);
    EXPECT_FALSE(state.graveHeld);
    EXPECT_EQ(rt.aspectMode(), 0);
    EXPECT_EQ(host.saves, saves);

    frame({hl::KEY_F3, hl::KEY_F12});
    EXPECT_TRUE(settings.muted);
    EXPECT_TRUE(host.appliedMuted);
    EXPECT_EQ(osd.text, "Audio: Muted [F3] (Saved)");
    EXPECT_TRUE(state.screenshotRequested);
    frame({hl::KEY_ENTER}, {hl::KEY_LEFT_ALT});
    EXPECT_EQ(osd.text, "Display: Borderless Fullscreen (Saved)");
    frame({hl::KEY_F11});
    EXPECT_EQ(osd.text, "Display: Windowed (Saved)");
    EXPECT_FALSE(state.screenshotRequested);  // only in the frame of the press

    overlay.remapperOpen = true;
    frame({hl::KEY_ESCAPE});
    EXPECT_TRUE(overlay.menuOpen);
    EXPECT_FALSE(overlay.remapperOpen);
    frame({hl::KEY_ESCAPE});
    EXPECT_FALSE(overlay.menuOpen);
    frame({}, {}, true, true);  // the pad's menu toggle
    EXPECT_TRUE(overlay.menuOpen);
}

TEST_F(HotKeysTest, DebuggerBlocksLikeTheMenu) {
    rt.debugHooksActive = true;
    frame({hl::KEY_F1, hl::KEY_F7});
    EXPECT_EQ(rt.saveStateRequest.operation, 0);
    EXPECT_EQ(rt.aspectMode(), 0);
    rt.debugHooksActive = false;
    frame({hl::KEY_F7});
    EXPECT_EQ(rt.aspectMode(), 1);
    EXPECT_EQ(osd.text, "Aspect: 16:10 (Saved)");
}

TEST_F(HotKeysTest, UnfocusedOrCapturingReadsNothing) {
    frame({hl::KEY_F3, hl::KEY_F4, hl::KEY_F12}, {hl::KEY_GRAVE}, false);
    EXPECT_FALSE(settings.muted);
    EXPECT_FALSE(state.fastForwardToggle);
    EXPECT_FALSE(state.graveHeld);
    EXPECT_FALSE(state.screenshotRequested);
    overlay.capturing = true;
    frame({hl::KEY_F3}, {hl::KEY_GRAVE});
    EXPECT_FALSE(settings.muted);
    EXPECT_FALSE(state.graveHeld);
}

TEST_F(HotKeysTest, MuteWithoutSavingAndEscapeReleasesTheMouseCamera) {
    host.saveResult = false;
    frame({hl::KEY_F3});
    EXPECT_EQ(osd.text, "Audio: Muted [F3]");
    settings.volume = 70;
    frame({hl::KEY_F3});
    EXPECT_EQ(osd.text, "Audio: Unmuted (70%)");

    PadSetMouseCameraEnabled(true);
    frame({hl::KEY_ESCAPE});
    EXPECT_FALSE(PadGetMouseCamera());
    EXPECT_EQ(osd.text, "Mouse Camera: Released (RMB Hold active)");
    frame({hl::KEY_ESCAPE});
    EXPECT_EQ(osd.text, "");
}

// Real key events: xdotool types into a window of this process under Xvfb, and the
// hot keys read them through the window's keyboard.
// Keys go to the focused window, so this test has an X server of its own: windows of
// tests running beside it on the shared display would take the focus.
class HotKeysWindowTest : public hosttest::WindowTest {
protected:
    void SetUp() override {
        if (!server_.startAsDisplay()) GTEST_SKIP() << "cannot start a private Xvfb";
        hosttest::WindowTest::SetUp();
    }
    // TearDown closes the window before this member stops its server.
    lqtest::PrivateXvfb server_;
};

TEST_F(HotKeysWindowTest, KeysSentByXdotoolReachTheHotKeys) {
    const std::string xdotool = lqtest::onPath("xdotool");
    if (xdotool.find('/') == std::string::npos) GTEST_SKIP() << "xdotool is not installed";
    PS2Runtime rt;
    HostLoopSettings& settings = rt.hostSettings();
    OsdMessageState osd;
    QuietHost host;
    SettingsOverlay overlay;
    SettingsMenuBindings b;
    b.runtime = &rt;
    b.osd = &osd;
    b.host = &host;
    overlay.bind(b);
    HotKeyState state;
    HotKeyInput keys;

    auto pump = [&](int frames, auto until) {
        for (int i = 0; i < frames && !until(); ++i) {
            hl::BeginDrawing();
            hl::ClearBackground(hl::BLACK);
            hl::EndDrawing();
            readHotKeys(overlay, state, keys, hl::IsWindowFocused(), false);
        }
        return until();
    };
    // A title of this process alone: other tests may have windows on the same display.
    const std::string title = "hot keys test " + std::to_string(getpid());
    hl::SetWindowTitle(title.c_str());
    const lqtest::ProcessResult found =
        lqtest::runProcess(xdotool, {"search", "--sync", "--name", "^" + title + "$", "windowfocus", "--sync"}, {},
                           {}, 10);
    ASSERT_EQ(found.exitCode, 0) << found.err;
    ASSERT_TRUE(pump(200, [] { return hl::IsWindowFocused(); })) << "the window never got the focus";

    lqtest::runProcess(xdotool, {"key", "F3"});
    EXPECT_TRUE(pump(200, [&] { return settings.muted; }));
    EXPECT_EQ(osd.text, "Audio: Muted [F3] (Saved)");

    lqtest::runProcess(xdotool, {"key", "ctrl+4"});
    EXPECT_TRUE(pump(200, [&] { return overlay.selectedSlot == 4; }));

    lqtest::runProcess(xdotool, {"keydown", "grave"});
    EXPECT_TRUE(pump(200, [&] { return state.graveHeld; }));
    lqtest::runProcess(xdotool, {"keyup", "grave"});
    EXPECT_TRUE(pump(200, [&] { return !state.graveHeld; }));

    lqtest::runProcess(xdotool, {"key", "F2"});
    EXPECT_TRUE(pump(200, [&] { return overlay.menuOpen; }));
    lqtest::runProcess(xdotool, {"key", "Escape"});
    EXPECT_TRUE(pump(200, [&] { return !overlay.menuOpen; }));
    EXPECT_FALSE(hl::WindowShouldClose());  // Escape never closes the window
}

}  // namespace

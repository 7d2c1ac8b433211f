// The quick-settings panel: its geometry and hit areas (pure), its drawing in a real
// window, and key presses and clicks sent by xdotool to a window under a private Xvfb.

#include "host/settings_panel_draw.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>

#include "system/host_loop_settings.h"
#include "host/settings_menu.h"
#include "host/settings_menu_items.h"
#include "input/pad_bindings.h"
#include "input/pad_override.h"
#include "runtime/ps2_runtime.h"
#include "tests/host/host_test_support.h"
#include "tests/support/test_support.h"
#include "app/app_env.h"
#include "runtime/runtime_env.h"
#include "gs/gs_env.h"
#include "host/host_env.h"

namespace hl = hostlayer;

namespace {

struct ListItems : SettingsMenuItemSource {
    int changes = 0;
    void describeItem(int item, std::string& label, std::string& value, bool& isAction) const override {
        label = "Setting number " + std::to_string(item);
        value = item % 2 ? "On" : "Off";
        isAction = item == 21 || item == 22 || item == 24;
    }
    void changeItem(int, int) override { ++changes; }
};

// Services without a disk behind them: saving and deleting report failure, and refreshSlots copies
// disk into the menu. A test therefore fills disk before it switches to the slot page.
struct NullServices : SettingsMenuServices {
    SaveSlotSummaries disk{};
    bool saveSettings() override { return false; }
    void showMessage(const std::string&, bool) override {}
    void refreshSlots(SaveSlotSummaries& s) override { s = disk; }
    void postSlotRequest(int, int) override {}
    bool deleteSlot(int) override { return false; }
};

// Shared edges count as inside, so an area may reach right up to the border of its panel.
bool inside(hl::Rectangle inner, hl::Rectangle outer) {
    return inner.x >= outer.x && inner.y >= outer.y && inner.x + inner.width <= outer.x + outer.width &&
           inner.y + inner.height <= outer.y + outer.height;
}
// The comparisons are strict, so areas that only touch do not overlap. Spans 0..10 and 10..20 are
// apart, because 10 < 10 fails.
bool overlaps(hl::Rectangle a, hl::Rectangle b) {
    return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
}

// Screenshots stay for a person to look at under $LQ_TEST_TMP; without it they go to a
// temporary folder that the test removes again.
bool keepShots() {
    // An empty value counts as unset. shotFolder() tests the same condition, and the two must
    // agree: otherwise the tests would delete a folder meant to be kept, or leave one behind in
    // the temporary directory.
    const char* t = std::getenv("LQ_TEST_TMP");
    return t && *t;
}

// The process id keeps test processes that run side by side out of each other's folder. Calls
// within one process return the same path, and a folder that was removed in between is created
// again.
std::filesystem::path shotFolder() {
    const char* t = std::getenv("LQ_TEST_TMP");
    std::filesystem::path base = (t && *t) ? std::filesystem::path(t) : std::filesystem::temp_directory_path();
    base /= "settings-panel-" + std::to_string(getpid());
    std::filesystem::create_directories(base);
    return base;
}

}  // namespace

// The zoom depends on the height alone: 1199 still gives 1.0, 1201 gives 1.5 and 1801 gives 2.0.
// The virtual size is the real size divided by the zoom and rounded to the nearest whole number,
// as in 2560 / 1.5 = 1706.7, which becomes 1707, and 641 / 2 = 320.5, which becomes 321. A height
// of 0 gives 1, so the virtual height stays positive.
TEST(SettingsPanelLayout, UiZoomBySreenHeight) {
    const struct {
        int w, h;
        float zoom;
        int vw, vh;
    } cases[] = {{1920, 1080, 1.0f, 1920, 1080}, {2560, 1440, 1.5f, 1707, 960}, {3840, 2160, 2.0f, 1920, 1080},
                 {1000, 1199, 1.0f, 1000, 1199}, {1001, 1201, 1.5f, 667, 801},  {641, 1801, 2.0f, 321, 901},
                 {640, 0, 1.0f, 640, 1}};
    for (const auto& c : cases) {
        const UiZoom z = computeUiZoom(c.w, c.h);
        EXPECT_EQ(z.zoom, c.zoom) << c.h;
        EXPECT_EQ(z.width, c.vw) << c.h;
        EXPECT_EQ(z.height, c.vh) << c.h;
    }
    // Mouse positions are divided by the same zoom: 300 / 1.5 = 200 and 150 / 1.5 = 100.
    const hl::Vector2 v = toVirtual(computeUiZoom(2560, 1440), {300.0f, 150.0f});
    EXPECT_FLOAT_EQ(v.x, 200.0f);
    EXPECT_FLOAT_EQ(v.y, 100.0f);
}

TEST(SettingsPanelLayout, PanelSizes) {
    // Controls page (7 items) at RH 26: 7 x 26 + 32 + 96.
    PanelLayout l = computePanelLayout(1000, 650, 2, false, 7);
    EXPECT_EQ(l.RH, 26);
    EXPECT_EQ(l.PH, 310);
    EXPECT_EQ(l.PW, 660);
    // The panel is centred across the screen: (1000 - 660) / 2 = 170.
    EXPECT_EQ(l.PX, 170);
    l = computePanelLayout(500, 400, 0, false, 12);  // small screen: clamped widths, top-anchored
    EXPECT_EQ(l.RH, 23);
    EXPECT_EQ(l.FS, 14);
    EXPECT_EQ(l.PW, 472);
    EXPECT_EQ(l.PY, 4);
    l = computePanelLayout(460, 800, 0, false, 12);
    EXPECT_EQ(l.PW, 440);
    l = computePanelLayout(560, 800, 0, true, 0);
    EXPECT_EQ(l.PW, 540);
    // The item count passed in is 0, so the 13 rows of the remapper, like the 11 of page 3 below,
    // come from the layout itself and not from the caller.
    EXPECT_EQ(l.N, 13);
    EXPECT_EQ(l.HH, 26);
    EXPECT_EQ(computePanelLayout(1280, 720, 3, false, 0).N, 11);
}

// A click must have one target at most, so areas that are live together may not overlap, and each
// must lie within the panel that is drawn. The heights run from a small window to full HD, because
// row heights and widths shrink on small screens.
TEST(SettingsPanelLayout, HitAreasStayInsideThePanelAndApart) {
    for (int H : {480, 600, 720, 1080}) {
        const int W = H * 16 / 9;
        const PanelLayout r = computePanelLayout(W, H, 2, true, 0);
        // kRemapBack is itself the index of the last cell, hence the <= in both loops. The inner
        // loop starts at i + 1, so each pair is compared once and no cell is compared with itself.
        for (int i = 0; i <= kRemapBack; ++i) {
            EXPECT_TRUE(inside(remapCellRect(r, i), panelRect(r))) << H << " cell " << i;
            for (int j = i + 1; j <= kRemapBack; ++j)
                EXPECT_FALSE(overlaps(remapCellRect(r, i), remapCellRect(r, j))) << H << " " << i << "/" << j;
        }
        const PanelLayout p = computePanelLayout(W, H, 0, false, 12);
        for (int t = 0; t < 4; ++t) {
            EXPECT_TRUE(inside(tabRect(p, t), panelRect(p)));
            EXPECT_FALSE(overlaps(tabRect(p, t), closeBoxRect(p)));
            EXPECT_FALSE(overlaps(tabRect(p, t), itemRowRect(p, 0)));
        }
        // Row 11 is the last of the 12 items passed to this layout, which makes it the row that
        // would run out at the bottom first.
        EXPECT_TRUE(inside(itemRowRect(p, 11), panelRect(p)));
        const PanelLayout s = computePanelLayout(W, H, 3, false, 0);
        const SlotBrowserLayout b = computeSlotBrowserLayout(s);
        // Slots are numbered from 1, and slotRowRect takes that number rather than an index from
        // 0.
        for (int slot = 1; slot <= 5; ++slot) {
            EXPECT_TRUE(inside(slotRowRect(s, b, slot), panelRect(s))) << H << " slot " << slot;
            EXPECT_FALSE(overlaps(slotRowRect(s, b, slot), b.details));
            if (slot < 5) {
                EXPECT_FALSE(overlaps(slotRowRect(s, b, slot), slotRowRect(s, b, slot + 1)));
            }
        }
        // The three buttons belong to the details area, which was just checked against the slot
        // rows, so a button inside it cannot lie over a row.
        for (int a = 0; a < 3; ++a) EXPECT_TRUE(inside(slotButtonRect(b, a), b.details)) << H << " button " << a;
    }
}

TEST(SettingsPanelLayout, ThumbnailFit) {
    // The texture has an aspect of 2. Filling the width of 300 would need a height of 150, more
    // than the 120 there is, so the height decides. The 60 left over in width are split evenly: x
    // = 10 + 30 = 40.
    hl::Rectangle r = fitThumbnail(10, 20, 300, 120, 240, 120);  // height-bound: 240 x 120, centred
    EXPECT_FLOAT_EQ(r.width, 240);
    EXPECT_FLOAT_EQ(r.height, 120);
    EXPECT_FLOAT_EQ(r.x, 40);
    EXPECT_FLOAT_EQ(r.y, 20);
    // With a texture size of 0 x 0 there is no ratio to compute, so the fallback aspect gives 200
    // / 2 = 100 in height, centred at (300 - 100) / 2 = 100.
    r = fitThumbnail(0, 0, 200, 300, 0, 0);  // no texture: aspect 2
    EXPECT_FLOAT_EQ(r.width, 200);
    EXPECT_FLOAT_EQ(r.height, 100);
    EXPECT_FLOAT_EQ(r.y, 100);
}

// The value starts at 100 and is 40 wide, so its middle is 120. Clicks left of the middle step
// back, with a margin of 12 before the text: 88 still counts and 87.5 no longer does. A click on
// the middle, or further left than the margin, steps forward.
TEST(SettingsPanelLayout, ValueClickSides) {
    EXPECT_EQ(valueClickDirection(88, 100, 40), -1);
    EXPECT_EQ(valueClickDirection(87.5f, 100, 40), +1);
    EXPECT_EQ(valueClickDirection(119.9f, 100, 40), -1);
    EXPECT_EQ(valueClickDirection(120, 100, 40), +1);
    // The arrows mark a value that can be stepped either way; an action's text is returned
    // unchanged.
    EXPECT_EQ(itemValueText("On", false), "< On >");
    EXPECT_EQ(itemValueText("Load Slot 1 >", true), "Load Slot 1 >");
}

TEST(SettingsPanelLayout, FooterLine) {
    PanelFooterInfo f;
    EXPECT_EQ(formatPanelFooterLine(f), "CPU Software GS | Auto-Saved");
    f.guidedFlow = true;  // no interpolation: no guide mark
    f.settingsSaved = false;
    EXPECT_EQ(formatPanelFooterLine(f), "CPU Software GS | Save Off");
    // Starting again from the defaults drops the two fields changed above, so settingsSaved is
    // true again and the line ends in "Auto-Saved".
    f = PanelFooterInfo{};
    f.vulkan = true;
    f.renderScale = 2;
    f.msaaSamples = 4;
    f.anisotropy = 16;
    f.zeroCopy = true;
    f.frameInterpMode = 2;
    f.guidedFlow = true;
    f.texturePack = true;
    f.packHits = 12;
    f.packSize = 340;
    f.deviceKind = 2;
    f.dualSense = true;
    // The HD part is packHits over packSize. Device kind 2 prints as "(BT)", and without a device
    // name the pad is called "Gamepad".
    EXPECT_EQ(formatPanelFooterLine(f),
              "Vulkan 2x 4xMSAA 16xAF | Zero-Copy GL | Interp:Auto+DepthGuide | HD:12/340 | Gamepad (BT) | Sony HID"
              " | Auto-Saved");
    f.deviceKind = 1;
    f.deviceName = "Pad X";
    f.frameInterpMode = 1;
    f.guidedFlow = false;
    // Kind 1 prints as "(USB)", the device name replaces "Gamepad", and interpolation mode 1
    // prints as 60 without the guide mark. Only this stretch of the line is compared, since the
    // rest has not changed.
    EXPECT_NE(formatPanelFooterLine(f).find("| Interp:60 | HD:12/340 | Pad X (USB) |"), std::string::npos);
}

TEST(SettingsPanelLayout, FooterFollowsTheSaveSwitch) {
    lqtest::EnvGuard env;
    // Headless is unset first so that the result hangs on the no-save switch alone, whatever the
    // shell had set.
    env.unset(app_env::kHeadless.name);
    env.set(runtime_env::kNoSaveSettings.name, "1");
    EXPECT_FALSE(defaultPanelFooterInfo().settingsSaved);
    env.set(runtime_env::kNoSaveSettings.name, "0");
    EXPECT_TRUE(defaultPanelFooterInfo().settingsSaved);
}

// The running footer reads this runtime's backend: the CPU rasteriser never claims the
// shared image; the Vulkan backend shows its figures and the path of this iteration.
TEST(SettingsPanelLayout, RunningFooterTellsThePathOfThePicture) {
    lqtest::EnvGuard env;
    // The backend is chosen through the environment, so it has to be set before the runtime below
    // is built. The scope around each runtime destroys it before the variable is changed for the
    // next one.
    env.set(host_env::kGsBackend.name, "cpu");
    {
        PS2Runtime rt;
        ASSERT_TRUE(rt.memory().initialize());
        ASSERT_TRUE(rt.syncCoreSubsystems());
        rt.hostSettings().frameInterpMode = 1;
        // The call offers the shared image, yet zeroCopy must stay false on this backend. The
        // interpolation mode shows that the footer reads the runtime's live settings.
        const PanelFooterInfo f = runningPanelFooterInfo(rt, true, false);
        EXPECT_FALSE(f.vulkan);
        EXPECT_FALSE(f.zeroCopy);
        EXPECT_EQ(f.frameInterpMode, 1);
    }
    env.set(host_env::kGsBackend.name, "vulkan");
    env.set(gs_env::kScale.name, "3");
    env.set(gs_env::kMsaa.name, "1");
    HOSTTEST_LSAN_OFF();
    {
        PS2Runtime rt;
        ASSERT_TRUE(rt.memory().initialize());
        // On a machine where the Vulkan backend does not come up, these checks are left out and
        // the test does not fail.
        if (rt.syncCoreSubsystems()) {
            // rfind with position 0 can match only at the very start, so a result of 0 means that
            // the line begins with this text. The anisotropy figure is not set by this test, so
            // the later checks pick the line up again after it, at "AF".
            EXPECT_EQ(formatPanelFooterLine(runningPanelFooterInfo(rt, true, false)).rfind("Vulkan 3x 1xMSAA ", 0), 0u);
            EXPECT_NE(formatPanelFooterLine(runningPanelFooterInfo(rt, true, false)).find("AF | Zero-Copy GL"),
                      std::string::npos);
            // Same runtime, other argument: the path shown follows what the caller passes for this
            // iteration, not a property fixed when the backend started.
            EXPECT_NE(formatPanelFooterLine(runningPanelFooterInfo(rt, false, false)).find("AF | CPU Present"),
                      std::string::npos);
        }
    }
    HOSTTEST_LSAN_ON();
}

// --- in a window ---------------------------------------------------------------------

class SettingsPanelWindowTest : public ::testing::Test {
protected:
    // At a height of 640 the UI zoom is 1.0, so layout rectangles, screenshot pixels and click
    // positions share one coordinate system. With a taller window that raised the zoom, the pixel
    // checks and the xdotool clicks would have to be scaled.
    static constexpr int kW = 900;
    static constexpr int kH = 640;
    // GTEST_SKIP returns from this helper only, so the caller's SetUp runs on; GoogleTest then
    // leaves out the test body but still calls TearDown.
    void open() {
        hl::SetTraceLogLevel(hl::LOG_ERROR);
        hl::SetConfigFlags(0);
        HOSTTEST_LSAN_OFF();
        lsanOff_ = true;
        hl::InitWindow(kW, kH, "settings panel test");
        if (!hl::IsWindowReady()) GTEST_SKIP() << "no GL 3.3 window on this display";
        // raylib closes the window on Escape by default. Without an exit key, Escape stays an
        // ordinary key.
        hl::SetExitKey(hl::KEY_NULL);
    }
    void SetUp() override {
        if (!hosttest::haveDisplay()) GTEST_SKIP() << "no DISPLAY";
        open();
        PadResetAllBindings();
    }
    // This also runs after a skipped SetUp, so the window and the leak check are only put back if
    // they were touched. Key bindings and the input block outlive the fixture, and the next test
    // would otherwise inherit them.
    void TearDown() override {
        if (hl::IsWindowReady()) hl::CloseWindow();
        if (lsanOff_) HOSTTEST_LSAN_ON();
        PadResetAllBindings();
        PadSetGuestInputBlocked(false);
    }
    // One frame of the menu as the host loop runs it; the picture before the swap.
    hl::Image frame(bool update) {
        hl::BeginDrawing();
        hl::ClearBackground(hl::BLACK);
        // Input is read before EndDrawing, which polls the next events. The zoom and mouse
        // position found here also serve the drawing below, so the update and the picture agree.
        const SettingsMenuInput in = readSettingsMenuInput(PadMenuNavigation());
        // Without update the menu state stays as the test set it, and neither mouse nor keys can
        // disturb the picture.
        if (update) updateSettingsMenu(menu, items, services, in, defaultTextMeasure());
        PanelFooterInfo footer;
        footer.settingsSaved = false;
        drawSettingsPanel(menu, items, in.zoom, in.mouse, footer);
        if (!overlay.menuOpen) drawStatusBadge(in.zoom.width, true, false, 2);
        hl::Image shot = hl::LoadImageFromScreen();
        hl::EndDrawing();
        return shot;
    }
    // The screenshot has four bytes per pixel, in the order red, green, blue, alpha. Nothing is
    // checked here, so x and y must lie within the image.
    static const uint8_t* px(const hl::Image& img, int x, int y) {
        return static_cast<const uint8_t*>(img.data) + (static_cast<size_t>(y) * img.width + x) * 4;
    }
    // Looks for light text: red and green must both exceed 150 in one pixel. Blue is left out of
    // the test, so the blue fill of a selected row does not pass as text.
    static bool brightIn(const hl::Image& img, hl::Rectangle r) {
        for (int y = static_cast<int>(r.y); y < static_cast<int>(r.y + r.height); ++y)
            for (int x = static_cast<int>(r.x); x < static_cast<int>(r.x + r.width); ++x)
                if (px(img, x, y)[0] > 150 && px(img, x, y)[1] > 150) return true;
        return false;
    }

    bool lsanOff_ = false;
    // overlay stays declared before menu, because members are initialised in this order and menu
    // is built from it. The tests steer the menu by changing overlay.
    SettingsOverlay overlay;
    SettingsMenuState menu{overlay};
    ListItems items;
    NullServices services;
};

TEST_F(SettingsPanelWindowTest, DrawsEveryPageWithItsColours) {
    const std::filesystem::path folder = shotFolder();
    services.disk[1].exists = true;
    services.disk[1].loadable = true;
    services.disk[1].fileSize = 3 << 20;
    services.disk[1].createdAt = 1700000000;
    services.disk[1].description = "Chapter 2";
    services.disk[3].exists = true;  // unreadable
    PadSetBindingText(5, "K");
    const char* names[] = {"display", "audio", "controls", "states", "remapper"};
    // The fifth round is no page of its own but page 2 with the remapper open.
    for (int page = 0; page < 5; ++page) {
        overlay.openMenu(page == 4 ? 2 : page, page == 4);
        // Page 3 is selected through the menu with the services at hand, so that the slots
        // prepared in disk can reach it.
        if (page == 3) selectSettingsPage(menu, services, 3);
        overlay.selection = 1;
        overlay.remapSelection = 5;
        hl::Image shot = frame(false);
        ASSERT_NE(shot.data, nullptr);
        ASSERT_EQ(shot.width, kW);
        const PanelLayout l = computePanelLayout(kW, kH, overlay.page, overlay.remapperOpen,
                                                 settingsPageItemCount(overlay.page));
        // Dimmed backdrop outside, panel fill inside, title text in the title bar.
        const uint8_t* out = px(shot, 2, 2);
        EXPECT_LE(out[0], 2);
        EXPECT_GE(out[2], 4);
        EXPECT_LE(out[2], 8);
        const uint8_t* in = px(shot, l.PX + 4, l.PY + l.PH - 4);
        EXPECT_NEAR(in[0], 9, 2);
        EXPECT_NEAR(in[2], 30, 2);
        EXPECT_TRUE(brightIn(shot, hl::Rectangle{float(l.PX + 16), float(l.PY + 8), 200, 22})) << names[page];
        if (page < 3) {
            // The selected row is filled in its own colour; the row above it keeps the panel's.
            const hl::Rectangle sel = itemRowRect(l, 1);
            const uint8_t* s = px(shot, static_cast<int>(sel.x) + 3, static_cast<int>(sel.y) + 3);
            // The panel's own fill has a blue of about 30, so a value above 90 can only come from
            // the selection.
            EXPECT_GT(s[2], 90) << names[page];
            EXPECT_TRUE(brightIn(shot, sel));
        }
        if (page == 4) {
            const hl::Rectangle cell = remapCellRect(l, 5);
            EXPECT_GT(px(shot, static_cast<int>(cell.x) + 3, static_cast<int>(cell.y) + 3)[2], 90);
        }
        const std::string file = (folder / (std::string("panel-") + names[page] + ".png")).string();
        EXPECT_TRUE(hl::ExportImage(shot, file.c_str()));
        hl::UnloadImage(shot);
    }
    if (keepShots()) std::cout << "[ settings panel screenshots in " << folder.string() << " ]\n";
    else std::filesystem::remove_all(folder);
}

// The overlay is left as constructed, with the menu closed. The badge text must appear near the
// right edge, while the middle, where the panel would be, stays dark.
TEST_F(SettingsPanelWindowTest, ClosedMenuShowsOnlyTheBadge) {
    hl::Image shot = frame(false);
    const int w = hl::MeasureText("PAUSED", 16);
    EXPECT_TRUE(brightIn(shot, hl::Rectangle{float(kW - w - 22), 20, float(w), 16}));
    EXPECT_FALSE(brightIn(shot, hl::Rectangle{100, 100, 600, 400}));
    hl::UnloadImage(shot);
}

// Real input: xdotool sends keys and clicks to this window on an X server of our own.
class SettingsPanelXdotoolTest : public SettingsPanelWindowTest {
protected:
    // DISPLAY is switched before open(), because the window connects to whichever server it names
    // at that moment. The base SetUp is not called, since it would check for the outer display and
    // open the window there.
    void SetUp() override {
        if (!server_.start("1024x768x24")) GTEST_SKIP() << "cannot start a private Xvfb";
        const char* old = std::getenv("DISPLAY");
        saved_ = old ? old : "";
        hadDisplay_ = old != nullptr;
        ::setenv("DISPLAY", server_.displayName().c_str(), 1);
        open();
        PadResetAllBindings();
    }
    void TearDown() override {
        // The window is closed first, while its server is still running: server_ is a member and
        // lives until the fixture is destroyed.
        SettingsPanelWindowTest::TearDown();
        if (hadDisplay_) ::setenv("DISPLAY", saved_.c_str(), 1);
        else ::unsetenv("DISPLAY");
    }
    // Keys and clicks reach the window some time after xdotool sends them, so frames are run until
    // the condition holds or the limit is used up. The final call counts a change made by the last
    // frame.
    template <typename F>
    bool pump(int frames, F until) {
        for (int i = 0; i < frames && !until(); ++i) {
            hl::Image shot = frame(true);
            hl::UnloadImage(shot);
        }
        return until();
    }
    lqtest::PrivateXvfb server_;
    std::string saved_;
    bool hadDisplay_ = false;
};

TEST_F(SettingsPanelXdotoolTest, KeysAndClicksDriveTheMenu) {
    const std::string xdotool = lqtest::onPath("xdotool");
    if (xdotool.find('/') == std::string::npos) GTEST_SKIP() << "xdotool is not installed";
    // The process id makes the title unique, and the search below anchors it with ^ and $, so no
    // other window can match.
    const std::string title = "settings panel " + std::to_string(getpid());
    hl::SetWindowTitle(title.c_str());
    const lqtest::ProcessResult found =
        lqtest::runProcess(xdotool, {"search", "--sync", "--name", "^" + title + "$", "windowfocus", "--sync"}, {}, {}, 10);
    ASSERT_EQ(found.exitCode, 0) << found.err;
    std::string window = found.out.substr(0, found.out.find('\n'));
    // Keys go to the window that has the focus. Sent any earlier they would be lost, and every
    // later step would fail for that reason.
    ASSERT_TRUE(pump(200, [] { return hl::IsWindowFocused(); }));

    overlay.openMenu(0, false);
    lqtest::runProcess(xdotool, {"key", "Down"});
    // Each key is waited for before the next is sent, so a failure points to a single step.
    EXPECT_TRUE(pump(200, [&] { return overlay.selection == 1; }));
    lqtest::runProcess(xdotool, {"key", "e"});
    EXPECT_TRUE(pump(200, [&] { return overlay.page == 1; }));

    // Into the remapper and a capture of "J" for Cross.
    overlay.page = 2;
    overlay.remapperOpen = true;
    overlay.remapSelection = 5;
    lqtest::runProcess(xdotool, {"key", "Return"});
    EXPECT_TRUE(pump(200, [&] { return overlay.capturing; }));
    lqtest::runProcess(xdotool, {"key", "j"});
    EXPECT_TRUE(pump(200, [&] { return !overlay.capturing; }));
    // The binding names the key, not the character typed: a small "j" is stored as "J".
    EXPECT_EQ(PadBindingText(5), "J");
    {
        hl::Image shot = frame(true);
        const std::filesystem::path folder = shotFolder();
        EXPECT_TRUE(hl::ExportImage(shot, (folder / "xdotool-remapper.png").string().c_str()));
        hl::UnloadImage(shot);
        if (!keepShots()) std::filesystem::remove_all(folder);
    }

    // A click on a tab, then on the close box.
    overlay.remapperOpen = false;
    // The layout has to be computed for the page on show, here page 2, or the click would aim at
    // the wrong place.
    PanelLayout l = computePanelLayout(kW, kH, 2, false, settingsPageItemCount(2));
    hl::Rectangle tab = tabRect(l, 0);
    lqtest::runProcess(xdotool, {"mousemove", "--window", window, std::to_string(int(tab.x) + 10),
                                 std::to_string(int(tab.y) + 5), "click", "1"});
    EXPECT_TRUE(pump(200, [&] { return overlay.page == 0; }));
    // Page 0 has its own number of items and so may have another panel height; the close box is
    // therefore looked up again after the switch.
    l = computePanelLayout(kW, kH, 0, false, settingsPageItemCount(0));
    const hl::Rectangle close = closeBoxRect(l);
    lqtest::runProcess(xdotool, {"mousemove", "--window", window, std::to_string(int(close.x) + 10),
                                 std::to_string(int(close.y) + 10), "click", "1"});
    EXPECT_TRUE(pump(200, [&] { return !overlay.menuOpen; }));
    // Closing the menu must hand the pad back to the guest, or the game would go on ignoring
    // input.
    EXPECT_FALSE(PadGuestInputBlocked());
}

/*
 * Drives the GUI backend through a scripted host and checks what reaches ImGui's IO state, then
 * draws once in a real window. A test sets fields on the fake host and runs a frame; beginGuiFrame
 * carries them into ImGui, the test's body looks at the result or submits widgets, and endGuiFrame
 * closes the frame. The backend and ImGui's context are global, so each setup is paired with a
 * shutdown before the next one. Font tests do that by hand, since they need different host values
 * at setup time.
 */
#include "host/debugger/gui_backend.h"

#include <gtest/gtest.h>
#include <imgui.h>

#include <cfloat>
#include <filesystem>
#include <string>

#include "host/layer/host_layer.h"
#include "tests/host/fake_gui_host.h"
#include "tests/host/host_test_support.h"
#include "tests/support/test_support.h"

namespace {

using guitest::FakeGuiHost;

// The host is a member, so it outlives the backend that SetUp hands it to and TearDown shuts down.
class GuiBackendTest : public ::testing::Test {
protected:
    void SetUp() override { setupGuiBackend(true, host); }
    void TearDown() override { shutdownGuiBackend(); }
    // One GUI frame; `body` runs between begin and end.
    template <typename F>
    void frame(F body) {
        // The body runs after begin, so it sees this frame's input and may submit widgets. The
        // fake host moves on only once the frame has ended.
        beginGuiFrame();
        body(ImGui::GetIO());
        endGuiFrame();
        host.nextFrame();
    }
    void frame() {
        frame([](ImGuiIO&) {});
    }
    FakeGuiHost host;
};

TEST_F(GuiBackendTest, MapsThe105KeysOfTheTable) {
    const auto& map = guiMappedKeys();
    int count = 0;
    // The sum is a count only because a mapped entry is 1 and an unmapped one 0.
    for (uint8_t m : map) count += m;
    EXPECT_EQ(count, 105);
    // Many of these codes sit at the edge of a run: 269 is mapped and 270 is not, likewise 284 and
    // 285, 301 and 302, 336 and 337. Code 97 is a lowercase letter, and letter keys use the
    // uppercase codes up to 90.
    for (int k : {32, 39, 57, 90, 256, 269, 280, 284, 290, 301, 320, 336, 340, 348}) EXPECT_TRUE(map[k]) << k;
    for (int k : {0, 33, 58, 60, 97, 255, 270, 285, 302, 319, 337, 339}) EXPECT_FALSE(map[k]) << k;
}

TEST_F(GuiBackendTest, AKeyHeldOverManyFramesIsPressedOnceAndReleasedOnce) {
    int downs = 0, ups = 0;
    auto count = [&](ImGuiIO&) {
        // Repeat is off, so holding the key for 30 frames must add 1 in total rather than one per
        // repeat.
        downs += ImGui::IsKeyPressed(hostlayer::KEY_F5, false);
        ups += ImGui::IsKeyReleased(hostlayer::KEY_F5);
    };
    host.press(hostlayer::KEY_F5);
    for (int i = 0; i < 30; ++i) frame(count);
    host.release(hostlayer::KEY_F5);
    // More than one frame after the release, so a release reported twice would be counted.
    for (int i = 0; i < 3; ++i) frame(count);
    EXPECT_EQ(downs, 1);
    EXPECT_EQ(ups, 1);

    // An unmapped code never reaches KeysDown.
    host.press(302);
    frame([](ImGuiIO& io) { EXPECT_FALSE(io.KeysDown[302]); });
}

// One right-hand and one left-hand key are held; Shift and Alt stay false, which shows that the
// modifiers do not leak into each other.
TEST_F(GuiBackendTest, ModifiersFollowEitherSide) {
    host.press(hostlayer::KEY_RIGHT_CONTROL);
    host.press(hostlayer::KEY_LEFT_SUPER);
    frame([](ImGuiIO& io) {
        EXPECT_TRUE(io.KeyCtrl);
        EXPECT_TRUE(io.KeySuper);
        EXPECT_FALSE(io.KeyShift);
        EXPECT_FALSE(io.KeyAlt);
    });
}

TEST_F(GuiBackendTest, TextArrivesOnlyWhileTheGuiWantsTheKeyboard) {
    char buffer[32] = {};
    auto window = [&](bool withInput, bool focus) {
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(300, 200));
        ImGui::Begin("typing");
        if (withInput) {
            // Focus goes to the next widget submitted, so this must come before InputText.
            if (focus) ImGui::SetKeyboardFocusHere();
            ImGui::InputText("field", buffer, sizeof(buffer));
        }
        ImGui::End();
    };
    host.chars = {'a', 'b'};
    frame([&](ImGuiIO& io) {
        EXPECT_FALSE(io.WantCaptureKeyboard);
        window(false, false);
    });
    EXPECT_EQ(host.chars.size(), 2u);  // left for whoever else reads the queue
    // Left in the queue, these would be typed into the field once it has focus and spoil the
    // comparison with "xy".
    host.chars.clear();
    frame([&](ImGuiIO&) { window(true, true); });
    bool wants = false;
    // ImGui works out WantCaptureKeyboard at the start of a frame from earlier ones, so focus
    // takes effect late. The comma expression reads the flag first and then submits the window; at
    // most 4 frames are tried.
    for (int i = 0; i < 4 && !wants; ++i) frame([&](ImGuiIO& io) { wants = io.WantCaptureKeyboard, window(true, false); });
    ASSERT_TRUE(wants);
    host.chars = {'x', 'y'};
    frame([&](ImGuiIO&) { window(true, false); });
    frame([&](ImGuiIO&) { window(true, false); });
    EXPECT_STREQ(buffer, "xy");
}

TEST_F(GuiBackendTest, DisplayTimeAndMouseFollowTheWindow) {
    // ImGui needs a positive time step, so a host frame time of 0, and of -1 further down, is
    // replaced by 0.001.
    host.time = 0.0f;
    host.mx = 33, host.my = 44, host.wy = 1.5f;
    host.mousePressedSet = {hostlayer::MOUSE_BUTTON_BACK};
    frame([](ImGuiIO& io) {
        EXPECT_FLOAT_EQ(io.DeltaTime, 0.001f);
        EXPECT_EQ(io.DisplaySize.x, 800.0f);
        EXPECT_EQ(io.DisplayFramebufferScale.x, 1.0f);
        EXPECT_EQ(io.MousePos.x, 33.0f);
        EXPECT_EQ(io.MousePos.y, 44.0f);
        // The back button lands in slot 4; slot 3 is checked to catch a swap with its neighbour.
        EXPECT_TRUE(io.MouseDown[4]);
        EXPECT_FALSE(io.MouseDown[3]);
        EXPECT_EQ(io.MouseWheel, 1.5f);
    });
    host.time = -1.0f;
    host.wy = 0;
    host.mouseReleasedSet = {hostlayer::MOUSE_BUTTON_BACK};
    frame([](ImGuiIO& io) {
        EXPECT_FLOAT_EQ(io.DeltaTime, 0.001f);
        EXPECT_FALSE(io.MouseDown[4]);
    });
    // An unfocused window reports no mouse: -FLT_MAX is the position ImGui treats as invalid.
    host.focused = false;
    frame([](ImGuiIO& io) {
        EXPECT_EQ(io.MousePos.x, -FLT_MAX);
        EXPECT_EQ(io.MousePos.y, -FLT_MAX);
        EXPECT_FALSE(ImGui::IsMousePosValid());
    });
}

TEST_F(GuiBackendTest, GamepadFeedsNavInputsWithTheSideButtonsSwapped) {
    host.pad = true;
    host.padDown = {hostlayer::GAMEPAD_BUTTON_RIGHT_FACE_RIGHT, hostlayer::GAMEPAD_BUTTON_LEFT_FACE_DOWN,
                    hostlayer::GAMEPAD_BUTTON_LEFT_TRIGGER_2};
    // Both pushes are too small to count and read as 0 below. The later -0.5 and 0.75 arrive as
    // 0.5 and 0.75, so a push past the dead zone is passed on by its size without rescaling.
    host.axes[0] = -0.2f;
    host.axes[1] = 0.2f;
    // Copied out while the frame is open, because ImGui may clear NavInputs when the frame ends.
    float nav[ImGuiNavInput_COUNT] = {};
    // Without gamepad navigation enabled nothing is fed.
    frame([&](ImGuiIO& io) { std::copy(io.NavInputs, io.NavInputs + ImGuiNavInput_COUNT, nav); });
    EXPECT_EQ(nav[ImGuiNavInput_Menu], 0.0f);

    ImGui::GetIO().ConfigFlags |= ImGuiConfigFlags_NavEnableGamepad;
    frame([&](ImGuiIO& io) { std::copy(io.NavInputs, io.NavInputs + ImGuiNavInput_COUNT, nav); });
    // The right face button feeds Menu and, in the second half, the left one feeds Cancel. Each
    // time the other input must stay 0.
    EXPECT_EQ(nav[ImGuiNavInput_Menu], 1.0f);
    EXPECT_EQ(nav[ImGuiNavInput_Cancel], 0.0f);
    EXPECT_EQ(nav[ImGuiNavInput_DpadDown], 1.0f);
    EXPECT_EQ(nav[ImGuiNavInput_FocusPrev], 1.0f);
    EXPECT_EQ(nav[ImGuiNavInput_LStickLeft], 0.0f);
    EXPECT_EQ(nav[ImGuiNavInput_LStickRight], 0.0f);
    EXPECT_EQ(nav[ImGuiNavInput_LStickDown], 0.0f);

    host.padDown = {hostlayer::GAMEPAD_BUTTON_RIGHT_FACE_LEFT};
    host.axes[0] = -0.5f;
    host.axes[1] = 0.75f;
    frame([&](ImGuiIO& io) { std::copy(io.NavInputs, io.NavInputs + ImGuiNavInput_COUNT, nav); });
    EXPECT_EQ(nav[ImGuiNavInput_Cancel], 1.0f);
    EXPECT_EQ(nav[ImGuiNavInput_Menu], 0.0f);
    // A negative axis value feeds the left input as a positive amount, and the opposite direction
    // stays 0.
    EXPECT_EQ(nav[ImGuiNavInput_LStickLeft], 0.5f);
    EXPECT_EQ(nav[ImGuiNavInput_LStickRight], 0.0f);
    EXPECT_EQ(nav[ImGuiNavInput_LStickDown], 0.75f);
    EXPECT_EQ(nav[ImGuiNavInput_LStickUp], 0.0f);
}

TEST_F(GuiBackendTest, CursorShapesReachTheHostOnChange) {
    frame();
    EXPECT_EQ(host.cursorCalls, 1);  // the first frame always applies one
    EXPECT_EQ(host.cursor, hostlayer::MOUSE_CURSOR_ARROW);
    frame();
    EXPECT_EQ(host.cursorCalls, 1);
    // The shape is requested inside the body, so an empty frame follows to let the backend pass it
    // to the host before the check.
    frame([](ImGuiIO&) { ImGui::SetMouseCursor(ImGuiMouseCursor_TextInput); });
    frame();
    EXPECT_EQ(host.cursor, hostlayer::MOUSE_CURSOR_IBEAM);
    frame([](ImGuiIO&) { ImGui::SetMouseCursor(ImGuiMouseCursor_None); });
    frame();
    EXPECT_FALSE(host.cursorShown);
    // COUNT is one past the last shape and falls back to the default cursor.
    EXPECT_EQ(guiHostCursor(ImGuiMouseCursor_COUNT), hostlayer::MOUSE_CURSOR_DEFAULT);
    EXPECT_EQ(guiHostCursor(ImGuiMouseCursor_NotAllowed), hostlayer::MOUSE_CURSOR_NOT_ALLOWED);
}

TEST(GuiBackendSetupTest, FontFollowsTheDpiScaleUnlessHighDpi) {
    FakeGuiHost host;
    host.dpi = 1.5f;
    setupGuiBackend(false, host);
    EXPECT_STREQ(ImGui::GetIO().BackendPlatformName, "imgui_impl_raylib");
    EXPECT_EQ(ImGui::GetIO().Fonts->Fonts[0]->FontSize, 20.0f);  // ceil(13 x 1.5)
    EXPECT_EQ(ImGui::GetIO().Fonts->ConfigData[0].RasterizerMultiply, 1.5f);
    EXPECT_TRUE(ImGui::GetIO().Fonts->IsBuilt());
    shutdownGuiBackend();
    EXPECT_FALSE(guiBackendActive());
    // The DPI scale is still 1.5 here, so the size of 13 shows that the high-DPI flag overrides
    // it.
    host.highDpi = true;
    setupGuiBackend(true, host);
    EXPECT_EQ(ImGui::GetIO().Fonts->Fonts[0]->FontSize, 13.0f);
    shutdownGuiBackend();
}

// The icon font merges into the default font: one font, the icon glyphs among its own.
// A missing file or one that is no font leaves the default font as it was.
TEST(GuiBackendSetupTest, TheIconFontMergesIntoTheDefaultFont) {
    const std::filesystem::path installed = GuiHost::installedIconFont();
    if (installed.empty()) GTEST_SKIP() << "no icon font package installed";
    lqtest::TempDir dir;
    lqtest::writeFile(dir / "not-a-font.ttf", std::string(64, 'x'));
    const struct Case {
        std::filesystem::path font;
        bool merged;
    } cases[] = {{installed, true}, {dir / "missing.ttf", false}, {dir / "not-a-font.ttf", false}, {{}, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.font.string());
        FakeGuiHost host;
        host.dpi = 1.5f;
        host.iconFont = c.font;
        setupGuiBackend(true, host);
        ImFontAtlas& atlas = *ImGui::GetIO().Fonts;
        EXPECT_TRUE(atlas.IsBuilt());
        // Merging adds a source to the existing font instead of a second font. The assertion also
        // guards the Fonts[0] accesses below.
        ASSERT_EQ(atlas.Fonts.Size, 1);
        EXPECT_EQ(atlas.Fonts[0]->FontSize, 20.0f);
        EXPECT_NE(atlas.Fonts[0]->FindGlyphNoFallback('A'), nullptr);
        // ConfigData has one entry per source: the default font, plus the icons when merged.
        // Stopping on a mismatch keeps ConfigData[1] in range.
        ASSERT_EQ(atlas.ConfigData.Size, c.merged ? 2 : 1);
        // The lookup without fallback returns null for an absent glyph, where the ordinary one
        // would hand back a substitute.
        EXPECT_EQ(atlas.Fonts[0]->FindGlyphNoFallback(0xF000) != nullptr, c.merged) << "U+F000, the first icon";
        if (c.merged) {
            const ImFontConfig& icons = atlas.ConfigData[1];
            EXPECT_TRUE(icons.MergeMode);
            EXPECT_EQ(icons.SizePixels, 16.5f);  // 11 x 1.5
            // Glyph ranges are inclusive first and last pairs, so this one covers U+F000.
            EXPECT_EQ(icons.GlyphRanges[0], 0xE005);
            EXPECT_EQ(icons.GlyphRanges[1], 0xF8FF);
            EXPECT_EQ(icons.OversampleH, 2);
            EXPECT_EQ(icons.OversampleV, 1);
            EXPECT_EQ(icons.RasterizerMultiply, 1.5f);
        }
        shutdownGuiBackend();
    }
}

// The draw path in a real window: a filled GUI window shows up in its place, clipped
// by its scissor rectangle.
class GuiBackendWindowTest : public hosttest::WindowTest {};

TEST_F(GuiBackendWindowTest, DrawsAWindowInsideItsClipRectangle) {
    setupGuiBackend(true);
    ASSERT_TRUE(guiBackendActive());
    hostlayer::Image shot;
    // Several frames give the window time to settle. Each earlier shot is freed and only the last
    // is examined.
    for (int i = 0; i < 3; ++i) {
        if (shot.data) hostlayer::UnloadImage(shot);
        shot = frame([] {
            beginGuiFrame();
            ImGui::SetNextWindowPos(ImVec2(20, 30));
            ImGui::SetNextWindowSize(ImVec2(120, 80));
            ImGui::PushStyleColor(ImGuiCol_WindowBg, ImVec4(0, 1, 0, 1));
            ImGui::Begin("green", nullptr, ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoDecoration);
            ImGui::Text("debugger");
            ImGui::End();
            ImGui::PopStyleColor();
            endGuiFrame();
        });
    }
    // Shut down before the assertions, so a fatal failure cannot leave the backend up for later
    // tests.
    shutdownGuiBackend();
    ASSERT_NE(shot.data, nullptr);
    // The window spans x 20 to 140 and y 30 to 110, so (100, 100) is inside, (200, 150) is beyond
    // both far edges and (10, 100) is left of it.
    const uint8_t* inside = px(shot, 100, 100);
    EXPECT_GT(inside[1], 200);
    EXPECT_LT(inside[0], 60);
    const uint8_t* outside = px(shot, 200, 150);
    EXPECT_EQ(outside[1], 0);
    const uint8_t* left = px(shot, 10, 100);
    EXPECT_EQ(left[1], 0);
    // The text is drawn with the atlas: some pixel of its line is not plain green.
    bool text = false;
    // The background has no red, so a red value above 120 within the first text line must come
    // from a glyph.
    for (int x = 25; x < 135 && !text; ++x)
        for (int y = 32; y < 50 && !text; ++y) text = px(shot, x, y)[0] > 120;
    EXPECT_TRUE(text);
    hostlayer::UnloadImage(shot);
}

}  // namespace

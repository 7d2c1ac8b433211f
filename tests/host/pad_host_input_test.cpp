// Host pad input end to end: the pad's menu toggle opening and closing the settings
// menu through the hot-key step, and a real window under a private Xvfb where xdotool
// presses keys, moves the mouse, turns the wheel and takes the focus away while the
// guest's reply is read through scePadRead.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "host/host_loop_hooks.h"
#include "host/hot_keys.h"
#include "host/layer/host_layer.h"
#include "host/osd_messages.h"
#include "host/settings_menu_items.h"
#include "input/pad_bindings.h"
#include "input/pad_buttons.h"
#include "input/pad_host_poll.h"
#include "input/pad_layer_reset.h"
#include "input/pad_override.h"
#include "input/pad_ports.h"
#include "input/pad_rumble.h"
#include "tests/support/pad_rumble_log.h"
#include "runtime/ps2_runtime.h"
#include "runtime/r5900_context.h"
#include "stubs/sce/pad_stubs.h"
#include "tests/host/host_test_support.h"
#include "tests/host/quiet_menu_host.h"
#include "tests/input/fake_host_pads.h"
#include "tests/support/test_support.h"

namespace {

namespace hl = hostlayer;
namespace pb = pad_button;

// A silent keyboard, so that only the pad can change the menu.
class NoKeys : public HotKeyInput {
public:
    bool pressed(int) const override { return false; }
    bool down(int) const override { return false; }
};

class PadMenuToggleTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The pad layer's state outlives a test, so it is reset here and again in TearDown;
        // otherwise a button held in one test could reach the next.
        PadResetLayerAndRumbleLogForTest();
        // The overlay is given pointers to fixture members. They are declared before it and so are
        // destroyed after it.
        SettingsMenuBindings b;
        b.runtime = &rt;
        b.osd = &osd;
        b.host = &host;
        overlay.bind(b);
    }
    void TearDown() override { PadResetLayerAndRumbleLogForTest(); }
    // One host-loop iteration's input steps, in the loop's order.
    void frame() {
        // The poll comes first because both menu queries report what it gathered.
        padHostPoll();
        const PadMenuInput nav = PadMenuNavigation();
        // Taken into a variable before the `||` below, which would otherwise skip the call when
        // nav.menu is set and leave the toggle pending for a later frame.
        const bool toggle = PadTakeMenuToggle();
        readHotKeys(overlay, state, keys, true, nav.menu || toggle);
    }
    PS2Runtime rt;
    OsdMessageState osd;
    hosttest::QuietMenuHost host;
    SettingsOverlay overlay;
    HotKeyState state;
    NoKeys keys;
    pad_fakes::FakeWindow window;
    pad_fakes::FakeHid hid;
};

TEST_F(PadMenuToggleTest, GuideOpensAndClosesTheMenu) {
    DualSenseSlotState pad;
    pad.connected = 1;
    pad.kind = dualsense::kKindDualSense;
    hid.slots[0] = pad;
    // A frame with the button up comes first, so that the press below is a change and not the
    // starting state.
    frame();
    EXPECT_FALSE(overlay.menuOpen);
    hid.slots[0].ps = 1;
    // The count is even on purpose: if every held frame toggled, four toggles would leave the menu
    // closed.
    for (int i = 0; i < 4; ++i) frame();  // held: one toggle
    EXPECT_TRUE(overlay.menuOpen);
    EXPECT_TRUE(PadGuestInputBlocked());
    // The release needs a frame of its own before the next combination can count as a new press.
    hid.slots[0].ps = 0;
    frame();
    // Button bits are active low: 0xFFFF means nothing is pressed, and clearing two bits presses
    // Select and R3 together, the other way to toggle the menu.
    hid.slots[0].buttons = static_cast<uint16_t>(0xFFFF & ~(pb::kSelect | pb::kR3));
    frame();
    // Still held: a second toggle here would open the menu again.
    frame();
    EXPECT_FALSE(overlay.menuOpen);
    EXPECT_FALSE(PadGuestInputBlocked());
}

// ---------------------------------------------------------------- a real window

// A plain second X window to hand the focus to (Xvfb has no window manager).
class SecondXWindow {
public:
    // Xlib is loaded at run time, so the test needs neither its headers nor a link against it. Any
    // failure returns early with display_ null, which makes id() return 0.
    SecondXWindow() {
        x11_ = dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
        if (!x11_) return;
        // The casts spell out Xlib's signatures with plain types: a display pointer is void* and a
        // window id is unsigned long.
        auto open = reinterpret_cast<void* (*)(const char*)>(dlsym(x11_, "XOpenDisplay"));
        auto root = reinterpret_cast<unsigned long (*)(void*)>(dlsym(x11_, "XDefaultRootWindow"));
        auto create = reinterpret_cast<unsigned long (*)(void*, unsigned long, int, int, unsigned, unsigned, unsigned,
                                                         unsigned long, unsigned long)>(
            dlsym(x11_, "XCreateSimpleWindow"));
        auto map = reinterpret_cast<int (*)(void*, unsigned long)>(dlsym(x11_, "XMapWindow"));
        sync_ = reinterpret_cast<int (*)(void*, int)>(dlsym(x11_, "XSync"));
        close_ = reinterpret_cast<int (*)(void*)>(dlsym(x11_, "XCloseDisplay"));
        if (!open || !root || !create || !map || !sync_ || !close_) return;
        // A null name makes Xlib connect to the display named by the DISPLAY variable.
        display_ = open(nullptr);
        if (!display_) return;
        window_ = create(display_, root(display_), 400, 300, 50, 50, 0, 0, 0);
        map(display_, window_);
        // Xlib buffers requests. XSync sends them and waits for the server, so the window exists
        // before xdotool, a separate client, is given its id.
        sync_(display_, 0);
    }
    ~SecondXWindow() {
        // The display is closed before the library is unloaded, because close_ points into that
        // library. Closing the connection also destroys the window.
        if (display_) close_(display_);
        if (x11_) dlclose(x11_);
    }
    unsigned long id() const { return display_ ? window_ : 0; }

private:
    void* x11_ = nullptr;
    void* display_ = nullptr;
    unsigned long window_ = 0;
    int (*sync_)(void*, int) = nullptr;
    int (*close_)(void*) = nullptr;
};

// Time stands still while this clock is installed, so a timed pulse cannot run out between frames.
int64_t frozenClock() { return 500000; }

// Guest addresses, used as offsets into rdram_; both lie well inside its 0x2000000 bytes.
constexpr uint32_t kBuf = 0x00100000;
constexpr uint32_t kDma = 0x00100100;

class PadHostWindowTest : public ::testing::Test {
protected:
    static constexpr int kW = 320, kH = 240;
    void SetUp() override {
        PadResetLayerAndRumbleLogForTest();
        xdotool_ = lqtest::onPath("xdotool");
        // onPath gives a path containing a slash only when it finds the tool.
        if (xdotool_.find('/') == std::string::npos) GTEST_SKIP() << "xdotool is not installed";
        // The server must be up before InitWindow, which opens its window on that display.
        if (!server_.startAsDisplay()) GTEST_SKIP() << "cannot start a private Xvfb";
        hl::SetTraceLogLevel(hl::LOG_ERROR);
        HOSTTEST_LSAN_OFF();
        // Recorded so that TearDown, which googletest also runs after a skip in SetUp, turns leak
        // checking back on only if it was turned off.
        lsanOff_ = true;
        hl::InitWindow(kW, kH, title_.c_str());
        if (!hl::IsWindowReady()) GTEST_SKIP() << "no GL 3.3 window on this display";
        hl::SetExitKey(hl::KEY_NULL);
        rdram_.assign(0x2000000, 0);
        // The port is opened before its mode is set, in the order a guest program would use.
        call(ps2_stubs::scePadPortOpen, {0, 0, kDma});
        call(ps2_stubs::scePadSetMainMode, {0, 0, 1, 3});  // analog
    }
    void TearDown() override {
        PadResetLayerAndRumbleLogForTest();
        // The window closes here, while server_, a member destroyed after TearDown, is still
        // running.
        if (hl::IsWindowReady()) hl::CloseWindow();
        if (lsanOff_) HOSTTEST_LSAN_ON();
    }
    void call(void (*stub)(uint8_t*, R5900Context&, PS2Runtime&), std::initializer_list<uint32_t> args) {
        int slot = 0;
        // Guest calls take their arguments in consecutive registers from a0, so the list order is
        // the stub's parameter order.
        for (uint32_t a : args) ctx_.gpr[r5900::kRegA0 + slot++].lo = a;
        stub(rdram_.data(), ctx_, runtime_);
    }
    // One frame of the host loop's input steps, then the guest's read of port 0.
    const uint8_t* frame() {
        // The empty drawing frame comes before the polls, so that they see the window events it
        // brought in.
        hl::BeginDrawing();
        hl::EndDrawing();
        hostPollPads();
        hostMouseCameraUpdate();
        call(ps2_stubs::scePadRead, {0, 0, kBuf});
        // Points into guest memory, so the next frame overwrites the reply; use it before calling
        // frame() again.
        return rdram_.data() + kBuf;
    }
    template <typename F>
    bool pump(F until) {
        // Key events arrive from another process at an unknown time, so the condition is tried on
        // up to 300 frames instead of being expected on the next one.
        for (int i = 0; i < 300; ++i)
            if (until(frame())) return true;
        return false;
    }
    lqtest::ProcessResult xdo(std::vector<std::string> args) { return lqtest::runProcess(xdotool_, args, {}, {}, 10); }
    // Bytes 2 and 3 are the low and high half of the button word. A cleared bit means pressed.
    static uint16_t buttons(const uint8_t* r) { return static_cast<uint16_t>(r[2] | (r[3] << 8)); }

    std::string xdotool_;
    std::string title_ = "pad host input " + std::to_string(getpid());
    lqtest::PrivateXvfb server_;
    bool lsanOff_ = false;
    PS2Runtime runtime_;
    R5900Context ctx_{};
    std::vector<uint8_t> rdram_;
};

TEST_F(PadHostWindowTest, KeysMouseWheelAndFocusReachTheGuest) {
    const lqtest::ProcessResult found =
        xdo({"search", "--sync", "--name", "^" + title_ + "$", "windowfocus", "--sync"});
    ASSERT_EQ(found.exitCode, 0) << found.err;
    const std::string window = found.out.substr(0, found.out.find('\n'));
    ASSERT_TRUE(pump([](const uint8_t*) { return hl::IsWindowFocused(); }));
    const uint8_t* r = frame();
    ASSERT_EQ(r[1], kPadModeAnalog);
    EXPECT_EQ(buttons(r), 0xFFFF);

    // X is bound to cross; W and D push the left stick (the diagonal is limited to length 1).
    xdo({"keydown", "x"});
    EXPECT_TRUE(pump([](const uint8_t* p) { return (buttons(p) & pb::kCross) == 0; }));
    xdo({"keyup", "x"});
    EXPECT_TRUE(pump([](const uint8_t* p) { return buttons(p) == 0xFFFF; }));
    xdo({"keydown", "w"});
    // Bytes 6 and 7 are the left stick's x and y. Centre is 128 and up is 0.
    EXPECT_TRUE(pump([](const uint8_t* p) { return p[7] == 0 && p[6] == 128; }));
    xdo({"keydown", "d"});
    // Each axis gets about 0.707 of full travel, roughly 90 steps: 128 + 90 = 218 to the right,
    // and about the same distance upwards gives 37.
    EXPECT_TRUE(pump([](const uint8_t* p) { return p[6] == 218 && p[7] == 37; }));
    xdo({"keyup", "w", "keyup", "d"});
    EXPECT_TRUE(pump([](const uint8_t* p) { return p[6] == 128 && p[7] == 128; }));

    // The wheel bound to L1: a notch is a pulse (the clock stands still, so it lasts).
    PadSetClockForTest(frozenClock);
    PadSetBindingText(8, "WheelUp");
    // X reports a wheel notch upwards as a click of button 4.
    xdo({"mousemove", "--window", window, "40", "40", "click", "4"});  // the wheel goes to the window under the pointer
    EXPECT_TRUE(pump([](const uint8_t* p) { return (buttons(p) & pb::kL1) == 0; }));
    // With the real clock back, the pulse can expire and L1 is released.
    PadSetClockForTest(nullptr);
    EXPECT_TRUE(pump([](const uint8_t* p) { return (buttons(p) & pb::kL1) != 0; }));

    // The mouse camera steers the right stick: right means rx above 128.
    PadSetMouseCamera(true, 1.0f, false);
    frame();
    frame();
    bool steered = false;
    // A mouse movement deflects the stick only briefly, so the nudge is repeated up to 20 times
    // and every frame after it is checked. Byte 5 must stay at 128 because the movement is purely
    // horizontal.
    for (int i = 0; i < 20 && !steered; ++i) {
        xdo({"mousemove_relative", "--", "12", "0"});
        for (int f = 0; f < 10 && !steered; ++f) {
            const uint8_t* p = frame();
            steered = p[4] > 128 && p[5] == 128;
        }
    }
    EXPECT_TRUE(steered);
    PadSetMouseCamera(false, 1.0f, false);

    // Focus taken by another window: the pad goes neutral and rumble stops.
    {
        // padPortsLocked expects this mutex to be held. The block ends before the next frame, so
        // no frame runs under the lock.
        std::lock_guard<std::mutex> lock(padPortMutex());
        PadPortState& p = padPortsLocked()[0];
        // Rumble has to be running for its stop to be seen.
        p.largeMotor = 200;
        PadApplyRumble(0, p, false);
    }
    // Empties the log, so that its first entry afterwards is the stop command caused by losing
    // focus.
    PadTakeRumbleLog();
    // The key stays down through the focus change, so a neutral reply can only come from the lost
    // focus and not from a release.
    xdo({"keydown", "x"});
    EXPECT_TRUE(pump([](const uint8_t* p) { return (buttons(p) & pb::kCross) == 0; }));
    SecondXWindow other;
    ASSERT_NE(other.id(), 0u);
    const std::string id = std::to_string(other.id());
    // X refuses to focus a window that is not viewable, so mapping is waited for first.
    xdo({"windowmap", "--sync", id});
    ASSERT_EQ(xdo({"windowfocus", "--sync", id}).exitCode, 0);
    EXPECT_TRUE(pump([](const uint8_t* p) { return !hl::IsWindowFocused() && buttons(p) == 0xFFFF; }));
    const std::vector<PadRumbleCommand> log = PadTakeRumbleLog();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log[0].port, 0);
    EXPECT_EQ(log[0].large, 0);
    xdo({"keyup", "x"});
}

}  // namespace

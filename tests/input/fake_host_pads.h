/*
 * Replaces the sources of host polling with public fields that a test sets before it polls. The
 * window and HID fakes are objects reached through virtual calls; the XInput table and the clock
 * take plain functions, so their values sit in function-local statics that each new fake resets.
 * The destructors install null and do not restore an earlier fake, so keep one of each kind alive
 * at a time. Nothing here locks, so set the fields and poll on the same thread.
 */
#pragma once
// Stand-ins for what host polling reads: a window (keys, mouse, window-layer gamepads),
// the HID backend's slots, an XInput table and a clock. Each fake installs itself on
// construction and takes itself out again on destruction.

#include <array>
#include <cstdint>
#include <string>

#include "input/dualsense_hid.h"
#include "input/pad_host_poll.h"

namespace pad_fakes {

struct FakeGamepad {
    bool available = false;
    const char* name = nullptr;
    std::array<bool, 18> buttons{};
    // Axes 4 and 5 start at -1 and the others at 0, so filling the array with zeros does not give
    // the default state.
    std::array<float, 6> axes{0, 0, 0, 0, -1, -1};
};

class FakeWindow : public PadHostWindow {
public:
    FakeWindow() { PadSetHostWindow(this); }
    ~FakeWindow() override { PadSetHostWindow(nullptr); }
    bool ready = true, focused = true;
    std::array<bool, 512> keys{};
    std::array<bool, 8> mouse{};
    std::array<FakeGamepad, 4> pads{};
    float dx = 0, dy = 0, wheel = 0;
    bool cursorDisabled = false;
    int disableCalls = 0, enableCalls = 0;

    bool windowReady() override { return ready; }
    bool windowFocused() override { return focused; }
    bool keyDown(int k) override { return k >= 0 && k < 512 && keys[static_cast<size_t>(k)]; }
    bool mouseButtonDown(int b) override { return b >= 0 && b < 8 && mouse[static_cast<size_t>(b)]; }
    // Unlike the key and mouse calls, the pad calls do not check their indexes: i must be 0 to 3,
    // b 0 to 17 and a 0 to 5.
    bool gamepadAvailable(int i) override { return pads[static_cast<size_t>(i)].available; }
    const char* gamepadName(int i) override { return pads[static_cast<size_t>(i)].name; }
    bool gamepadButtonDown(int i, int b) override { return pads[static_cast<size_t>(i)].buttons[static_cast<size_t>(b)]; }
    float gamepadAxis(int i, int a) override { return pads[static_cast<size_t>(i)].axes[static_cast<size_t>(a)]; }
    void mouseDelta(float& x, float& y) override {
        // Reading does not clear the movement: every call gets the same dx and dy until the test
        // changes them. The wheel works the same way.
        x = dx;
        y = dy;
    }
    float mouseWheel() override { return wheel; }
    void disableCursor() override {
        cursorDisabled = true;
        // Shows repeated calls, which the flag alone cannot.
        ++disableCalls;
    }
    void enableCursor() override {
        cursorDisabled = false;
        ++enableCalls;
    }
};

class FakeHid : public PadHidPads {
public:
    FakeHid() { PadSetHidPadsForTest(this); }
    ~FakeHid() override { PadSetHidPadsForTest(nullptr); }
    std::array<DualSenseSlotState, 2> slots{};
    int starts = 0;
    void start() override { ++starts; }
    bool readSlot(int slot, DualSenseSlotState& out) override {
        // Copied even when the slot is not connected, so the caller's record is overwritten
        // although the result is false.
        out = slots[static_cast<size_t>(slot)];
        return out.connected != 0;
    }
    bool anyConnected() override { return slots[0].connected || slots[1].connected; }
    // Rumble and flashes as "set s/l small large", "clear", "flash r g b ms".
    std::string log;
    void setRumble(int slot, uint8_t s, uint8_t l) override {
        // setRumble(0, 10, 200) adds "set0 10 200; ", whether or not a slot is connected.
        log += "set" + std::to_string(slot) + " " + std::to_string(s) + " " + std::to_string(l) + "; ";
    }
    void clearRumble() override { log += "clear; "; }
    void flashLightbar(uint8_t r, uint8_t g, uint8_t b, uint32_t ms) override {
        if (!anyConnected()) return;  // as the backend does
        log += "flash " + std::to_string(r) + " " + std::to_string(g) + " " + std::to_string(b) + " " +
               std::to_string(ms) + "; ";
    }
};

// The XInput table calls plain functions: their state lives in one static record.
struct XInputFakeState {
    std::array<bool, 4> connected{};
    std::array<bool, 4> wireless{};
    std::array<XInputGamepad, 4> pads{};
    std::array<int, 4> setStateCalls{};
    std::array<XInputVibration, 4> lastVibration{};
    uint32_t setStateResult = 0;
};
inline XInputFakeState& xinputFake() {
    static XInputFakeState s;
    return s;
}
inline uint32_t fakeGetState(uint32_t user, XInputState* st) {
    if (user > 3 || !xinputFake().connected[user]) return 1167;  // not connected
    // Only the gamepad part is written; the other fields of the record keep what the caller had
    // there.
    st->gamepad = xinputFake().pads[user];
    st->gamepad.buttons = static_cast<uint16_t>(st->gamepad.buttons & ~kXInputGuide);  // the plain call hides guide
    return 0;
}
inline uint32_t fakeGetStateEx(uint32_t user, XInputState* st) {
    if (user > 3 || !xinputFake().connected[user]) return 1167;
    st->gamepad = xinputFake().pads[user];
    return 0;
}
inline uint32_t fakeSetState(uint32_t user, XInputVibration* v) {
    if (user > 3) return 1;
    // Recorded for users that are not connected too, and when setStateResult is an error, so the
    // count shows attempts, not successes.
    ++xinputFake().setStateCalls[user];
    xinputFake().lastVibration[user] = *v;
    return xinputFake().setStateResult;
}
inline uint32_t fakeGetCapabilities(uint32_t user, uint32_t flags, XInputCapabilities* caps) {
    // Asking with flags other than the gamepad one gives the same code as a missing pad.
    if (user > 3 || !xinputFake().connected[user] || flags != kXInputFlagGamepad) return 1167;
    caps->flags = xinputFake().wireless[user] ? kXInputCapsWireless : 0;
    return 0;
}

class FakeXInput {
public:
    explicit FakeXInput(bool extended = true) {
        // The static record outlives each fake; without this reset, pads connected by an earlier
        // test would still be there.
        xinputFake() = XInputFakeState{};
        XInputApi api;
        api.getState = fakeGetState;
        // With `extended` false only fakeGetState is left, which strips the guide button, so a
        // test can run without it.
        api.getStateEx = extended ? fakeGetStateEx : nullptr;
        api.setState = fakeSetState;
        api.getCapabilities = fakeGetCapabilities;
        PadSetXInputApiForTest(&api);
    }
    ~FakeXInput() { PadSetXInputApiForTest(nullptr); }
    XInputFakeState& state() { return xinputFake(); }
};

inline int64_t& fakeNow() {
    static int64_t now = 0;
    return now;
}
inline int64_t fakeClock() { return fakeNow(); }
class FakeClock {
public:
    explicit FakeClock(int64_t start = 100000) {
        // Set before the clock is installed, so its first reading is `start` and not the time an
        // earlier test left behind.
        fakeNow() = start;
        PadSetClockForTest(fakeClock);
    }
    ~FakeClock() { PadSetClockForTest(nullptr); }
    void advance(int64_t ms) { fakeNow() += ms; }
    int64_t now() const { return fakeNow(); }
};

}  // namespace pad_fakes

// Host pad polling against fake sources: the radial dead zone, the XInput, HID and
// window-layer pads and their order, the skip of a pad seen twice, the commit's change
// detection and port reset, the menu toggle and navigation, focus loss and the names.
#include "input/pad_host_poll.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <mutex>
#include <string>

#include "input/pad_bindings.h"
#include "input/pad_buttons.h"
#include "input/pad_layer_reset.h"
#include "input/pad_ports.h"
#include "input/pad_rumble.h"
#include "tests/support/pad_rumble_log.h"
#include "tests/input/fake_host_pads.h"

namespace {

using namespace pad_fakes;
namespace pb = pad_button;

// Drives the host pad poll with scripted inputs and checks what it leaves behind. The poll tests
// set fields on the fakes, call padHostPoll and read the result from the copied snapshot, the
// ports, the menu calls or the rumble log. A change to a fake reaches the snapshot only through a
// poll, so the order of edits, polls and reads is part of each scenario. That state lives outside
// the fixture, which is why the fixture resets it on both sides of a test. The stick and name
// tests call their functions directly and need no polling.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

struct StickCase {
    // The inputs are axis values from -1 to 1, with negative y meaning up. The expected bytes run
    // from 0 to 255, with 128 as the centre.
    float x, y, deadZone;
    int bx, by;
};
class PadStickTest : public ::testing::TestWithParam<StickCase> {};
// Both axes go in together because the dead zone and the limit work on the length of the vector.
// For (1, -1) the length is about 1.41, so each axis shrinks to about 0.71 and the bytes become
// 218 and 37 instead of 255 and 0.
TEST_P(PadStickTest, RadialDeadZone) {
    const StickCase c = GetParam();
    const auto b = PadStickToBytes(c.x, c.y, c.deadZone);
    EXPECT_EQ(b[0], c.bx);
    EXPECT_EQ(b[1], c.by);
}
// Past the dead zone the remaining travel is stretched to the full range. With x 0.75 and a zone
// of 0.5, (0.75 - 0.5) / (1 - 0.5) gives 0.5, byte 191. With x 0.56 and a zone of 0.12, 0.44 /
// 0.88 gives the same 0.5. A length exactly on the edge, 0.5 against 0.5, still reads as centre.
INSTANTIATE_TEST_SUITE_P(Cases, PadStickTest,
                         ::testing::Values(StickCase{1, 0, 0.12f, 255, 128}, StickCase{1, -1, 0.12f, 218, 37},
                                           StickCase{0.1f, 0.05f, 0.12f, 128, 128},
                                           StickCase{0.5f, 0, 0.5f, 128, 128}, StickCase{1, 0, 0.5f, 255, 128},
                                           StickCase{0, -1, 0.5f, 128, 0}, StickCase{0.75f, 0, 0.5f, 191, 128},
                                           // NaN as the dead zone behaves as 0.12, values above 0.5 as 0.5
                                           StickCase{0.56f, 0, kNaN, 191, 128}, StickCase{0.56f, 0, 0.12f, 191, 128},
                                           StickCase{0.75f, 0, 0.9f, 191, 128}, StickCase{kNaN, 0, 0.12f, 128, 128},
                                           StickCase{0, 0, 0.0f, 128, 128}, StickCase{-0.5f, 0, 0.0f, 64, 128}));

class PadHostPollTest : public ::testing::Test {
protected:
    // The fakes held as members already exist when this runs, while a FakeXInput or FakeClock
    // local to a test body is created after it. A clock installed before the reset would be
    // replaced by the steady clock.
    void SetUp() override { PadResetLayerAndRumbleLogForTest(); }
    void TearDown() override { PadResetLayerAndRumbleLogForTest(); }
    // Copies the snapshot afresh on each call, so two calls describe the same moment only when no
    // poll lies between them.
    static PadHostDevice device(int port) { return PadCopyHostSnapshot().devices[static_cast<size_t>(port)]; }
    // Button bits are active low as on the PS2: a cleared bit is a pressed button, and 0xFFFF
    // means nothing is held.
    static bool down(const PadHostDevice& d, uint16_t bit) { return (d.buttons & bit) == 0; }
    // Returns a copy made while the lock is held, so a test can compare it later without holding
    // the port mutex.
    static PadPortState port(int i) {
        std::lock_guard<std::mutex> lock(padPortMutex());
        return padPortsLocked()[static_cast<size_t>(i)];
    }
    // Replaces the whole port state, so any field the test did not fill in goes back to its
    // default as well.
    static void setPort(int i, const PadPortState& s) {
        std::lock_guard<std::mutex> lock(padPortMutex());
        padPortsLocked()[static_cast<size_t>(i)] = s;
    }
    // Taking the log also empties it, so each call shows only the commands sent since the previous
    // one. An entry reads port:small/large, as in "0:0/0 " for a stop on port 0.
    static std::string rumbleLog() {
        std::string out;
        for (const PadRumbleCommand& c : PadTakeRumbleLog())
            out += std::to_string(c.port) + ":" + std::to_string(c.small) + "/" + std::to_string(c.large) + " ";
        return out;
    }
    // Sets just the identity fields. Buttons, sticks and triggers keep the defaults of
    // DualSenseSlotState, and the tests build on those as an untouched pad.
    static DualSenseSlotState hidPad(uint8_t kind, uint8_t connection, const char* name) {
        DualSenseSlotState s;
        s.connected = 1;
        s.kind = kind;
        s.connection = connection;
        s.name = name;
        return s;
    }
    FakeWindow window;
    FakeHid hid;
};

TEST_F(PadHostPollTest, LocalSnapshotReadsKeysAndMouse) {
    // Key 511 and mouse button 7 are high indexes, there to show that the copy reaches that far
    // and not just the common keys.
    window.keys[88] = true;
    window.keys[511] = true;
    window.mouse[7] = true;
    padHostPoll();
    PadHostSnapshot s = PadCopyHostSnapshot();
    EXPECT_EQ(s.valid, 1);
    EXPECT_EQ(s.windowReady, 1);
    EXPECT_EQ(s.focused, 1);
    EXPECT_EQ(s.keys[88], 1);
    EXPECT_EQ(s.keys[511], 1);
    EXPECT_EQ(s.keys[87], 0);
    EXPECT_EQ(s.mouseButtons[7], 1);
    EXPECT_EQ(hid.starts, 1);

    window.focused = false;
    padHostPoll();
    s = PadCopyHostSnapshot();
    EXPECT_EQ(s.focused, 0);
    EXPECT_EQ(s.keys[88], 1);  // read while the window exists, focused or not

    window.ready = false;
    // The window reports focus here, yet the snapshot must say unfocused: focus counts only
    // together with a ready window.
    window.focused = true;
    hid.slots[0] = hidPad(dualsense::kKindDualSense, dualsense::kConnectionUsb, "DualSense Wireless Controller");
    padHostPoll();
    s = PadCopyHostSnapshot();
    EXPECT_EQ(s.valid, 1);
    EXPECT_EQ(s.windowReady, 0);
    EXPECT_EQ(s.focused, 0);
    EXPECT_EQ(s.keys[88], 0);
    // Three polls have run but only two starts are counted, so the backend is not started again on
    // every poll.
    EXPECT_EQ(hid.starts, 2);
    EXPECT_EQ(s.devices[0].dualSenseSlot, 0);  // HID pads are read without a window
}

// The slots are filled in reverse order to show that the port follows the slot number, not the
// order of arrival. Slot 1 carries distinct values in its fields, so a mix-up between them would
// show.
TEST_F(PadHostPollTest, HidSlotsBecomeDevices) {
    DualSenseSlotState a = hidPad(dualsense::kKindDualShock4, dualsense::kConnectionBluetooth, "DUALSHOCK 4");
    a.buttons = static_cast<uint16_t>(0xFFFF & ~pb::kCross);
    a.lx = 255;
    // The value is 12 steps from the centre 128, about 0.09, which is less than the 0.12 dead
    // zone. Beside lx at full deflection the vector is about 1.004 long, so y survives and both
    // axes are scaled down slightly, to 254 and 139.
    a.ly = 140;  // inside the dead zone on its own
    a.rx = 0;
    a.ry = 128;
    a.l2 = 77;
    a.r2 = 200;
    a.ps = 1;
    hid.slots[1] = a;
    hid.slots[0] = hidPad(dualsense::kKindDualSenseEdge, dualsense::kConnectionUsb, "DualSense Edge");
    padHostPoll();
    const PadHostDevice d0 = device(0), d1 = device(1);
    EXPECT_EQ(d0.family, kPadFamilyDualSenseEdge);
    EXPECT_EQ(d0.connection, 1);
    EXPECT_EQ(d0.dualSenseSlot, 0);
    EXPECT_EQ(d1.family, kPadFamilyDualShock);
    EXPECT_EQ(d1.connection, 2);
    EXPECT_EQ(d1.name, "DUALSHOCK 4");
    EXPECT_EQ(d1.dualSenseSlot, 1);
    EXPECT_EQ(d1.xinputUser, -1);
    EXPECT_EQ(d1.raylibIndex, -1);
    EXPECT_TRUE(down(d1, pb::kCross));
    EXPECT_EQ(d1.lx, 254);  // the vector is limited to length 1
    EXPECT_EQ(d1.ly, 139);  // inside the dead zone alone, not beside the x deflection
    EXPECT_EQ(d1.rx, 0);
    EXPECT_EQ(d1.ry, 128);
    EXPECT_EQ(d1.l2, 77);
    EXPECT_EQ(d1.r2, 200);
    EXPECT_EQ(d1.analogTriggers, 1);
    EXPECT_EQ(d1.guide, 1);
    EXPECT_TRUE(PadDualSenseConnected());
    const PadHostDeviceDescription info = PadHostDeviceInfo(1);
    EXPECT_EQ(info.family, kPadFamilyDualShock);
    EXPECT_EQ(info.connection, 2);
    EXPECT_EQ(info.name, "DUALSHOCK 4");
}

// The pair is the XInput bit and the PS2 bit it should press. A ps2 value of 0, used with 0x0400,
// means that the bit must leave all PS2 buttons released.
struct XButtonCase {
    uint16_t xinput;
    uint16_t ps2;
};
class PadXInputButtonTest : public PadHostPollTest, public ::testing::WithParamInterface<XButtonCase> {};
TEST_P(PadXInputButtonTest, MapsOneButton) {
    FakeXInput x;
    x.state().connected[0] = true;
    x.state().pads[0].buttons = GetParam().xinput;
    padHostPoll();
    // Compares the whole word, so a mapping that pressed a second button as well would fail too.
    EXPECT_EQ(device(0).buttons, static_cast<uint16_t>(0xFFFF & ~GetParam().ps2));
}
INSTANTIATE_TEST_SUITE_P(
    Buttons, PadXInputButtonTest,
    ::testing::Values(XButtonCase{0x0001, pb::kUp}, XButtonCase{0x0002, pb::kDown}, XButtonCase{0x0004, pb::kLeft},
                      XButtonCase{0x0008, pb::kRight}, XButtonCase{0x0010, pb::kStart},
                      XButtonCase{0x0020, pb::kSelect}, XButtonCase{0x0040, pb::kL3}, XButtonCase{0x0080, pb::kR3},
                      XButtonCase{0x0100, pb::kL1}, XButtonCase{0x0200, pb::kR1}, XButtonCase{0x1000, pb::kCross},
                      XButtonCase{0x2000, pb::kCircle}, XButtonCase{0x4000, pb::kSquare},
                      XButtonCase{0x8000, pb::kTriangle}, XButtonCase{0x0400, 0}));

TEST_F(PadHostPollTest, XInputPadSticksTriggersAndName) {
    FakeXInput x;
    auto& st = x.state();
    st.connected[1] = true;
    st.pads[1].thumbLX = 32767;
    // XInput counts up as positive while the PS2 byte for up is 0. The full diagonal is also
    // limited to length 1, which gives 218 and 37.
    st.pads[1].thumbLY = 32767;  // up: Y turns over
    st.pads[1].thumbRX = 32767;
    st.pads[1].thumbRY = 0;
    // 63 and 64 lie on either side of the point where a trigger also counts as the digital L2 or
    // R2 button. The analog bytes pass through unchanged either way.
    st.pads[1].leftTrigger = 63;
    st.pads[1].rightTrigger = 64;
    st.pads[1].buttons = kXInputGuide;
    padHostPoll();
    PadHostDevice d = device(0);
    EXPECT_EQ(d.connected, 1);
    EXPECT_EQ(d.family, kPadFamilyXbox);
    EXPECT_EQ(d.connection, 1);
    EXPECT_EQ(d.name, "Xbox Controller");
    EXPECT_EQ(d.xinputUser, 1);
    EXPECT_EQ(d.lx, 218);
    EXPECT_EQ(d.ly, 37);
    EXPECT_EQ(d.rx, 255);
    EXPECT_EQ(d.ry, 128);
    EXPECT_FALSE(down(d, pb::kL2));
    EXPECT_TRUE(down(d, pb::kR2));
    EXPECT_EQ(d.l2, 63);
    EXPECT_EQ(d.r2, 64);
    EXPECT_EQ(d.analogTriggers, 1);
    EXPECT_EQ(d.guide, 1);
    // The first connection stops both motors once.
    EXPECT_EQ(st.setStateCalls[1], 1);
    EXPECT_EQ(st.lastVibration[1].leftMotorSpeed, 0);
    EXPECT_EQ(st.lastVibration[1].rightMotorSpeed, 0);
    // Turning wireless changes the connection and the name but is no new connection, so the count
    // of motor calls must still be 1 after the next poll.
    st.wireless[1] = true;
    st.pads[1].leftTrigger = 64;
    st.pads[1].rightTrigger = 63;
    st.pads[1].thumbLX = 1000;  // inside the dead zone
    st.pads[1].thumbLY = -1000;
    padHostPoll();
    d = device(0);
    EXPECT_EQ(d.connection, 2);
    EXPECT_EQ(d.name, "Wireless Xbox Controller");
    EXPECT_TRUE(down(d, pb::kL2));
    EXPECT_FALSE(down(d, pb::kR2));
    EXPECT_EQ(d.lx, 128);
    EXPECT_EQ(d.ly, 128);
    EXPECT_EQ(st.setStateCalls[1], 1);
    // Gone and back: a first connection again.
    st.connected[1] = false;
    // Set by hand to stand for a motor left running when the pad vanished. The poll must clear the
    // flag, or it would still claim a running motor after the pad returns.
    padXInputMotorRunning(1).store(true);
    padHostPoll();
    EXPECT_EQ(device(0).connected, 0);
    EXPECT_FALSE(padXInputMotorRunning(1).load());
    st.connected[1] = true;
    padHostPoll();
    EXPECT_EQ(st.setStateCalls[1], 2);
}

TEST_F(PadHostPollTest, XInputWithoutTheExtendedCallHasNoGuideAndNeedsAWindow) {
    FakeXInput x(false);
    x.state().connected[0] = true;
    x.state().pads[0].buttons = kXInputGuide;
    padHostPoll();
    EXPECT_EQ(device(0).guide, 0);
    EXPECT_EQ(device(0).xinputUser, 0);
    // Unlike the HID pads, which are read without a window, the XInput pad disappears from the
    // snapshot once the window is not ready.
    window.ready = false;
    padHostPoll();
    EXPECT_EQ(device(0).connected, 0);
}

// Ports fill in the order HID, XInput, window layer, and there are two of them. Each step below
// removes or adds a source and checks which pads move up.
TEST_F(PadHostPollTest, OrderAndTheSkipOfAPadSeenTwice) {
    FakeXInput x;
    hid.slots[0] = hidPad(dualsense::kKindDualSense, dualsense::kConnectionUsb, "DualSense Wireless Controller");
    x.state().connected[2] = true;
    x.state().connected[3] = true;  // a third pad: no port, but it still counts for the skip
    // The last two axes are the triggers, and -1 is their released position. At 0 they would read
    // as half pressed once the pad counts as having analog triggers.
    window.pads[0] = FakeGamepad{true, "Xbox 360 Controller", {}, {0, 0, 0, 0, -1, -1}};
    padHostPoll();
    EXPECT_EQ(device(0).dualSenseSlot, 0);
    EXPECT_EQ(device(1).xinputUser, 2);
    // User 3 got no port, yet its motors were stopped once, so pads beyond the second are still
    // processed as connected.
    EXPECT_EQ(x.state().setStateCalls[3], 1);

    // HID and XInput pads gone: the window-layer pad takes port 0.
    hid.slots[0] = DualSenseSlotState{};
    x.state().connected = {};
    // The name counts as a PlayStation name, but no HID pad is present now, so the pad is kept.
    // Its family stays generic because the name tells no model.
    window.pads[1] = FakeGamepad{true, "Wireless Controller", {}, {0, 0, 0, 0, -1, -1}};
    padHostPoll();
    EXPECT_EQ(device(0).raylibIndex, 0);
    EXPECT_EQ(device(0).family, kPadFamilyXbox);
    EXPECT_EQ(device(1).raylibIndex, 1);
    EXPECT_EQ(device(1).family, kPadFamilyGeneric);

    // An Xbox pad through XInput and the window layer appears once; a PlayStation name
    // beside a HID pad is skipped; an unnamed pad is "Generic Gamepad".
    x.state().connected[0] = true;
    hid.slots[1] = hidPad(dualsense::kKindDualShock4, dualsense::kConnectionUsb, "Wireless Controller");
    window.pads[2] = FakeGamepad{true, nullptr, {}, {0, 0, 0, 0, -1, -1}};
    padHostPoll();
    EXPECT_EQ(device(0).dualSenseSlot, 1);
    EXPECT_EQ(device(1).xinputUser, 0);
    // Only the HID pad is left beside the window layer. That hides the PlayStation name in window
    // slot 1 but not the Xbox name in slot 0.
    x.state().connected[0] = false;
    padHostPoll();
    EXPECT_EQ(device(1).raylibIndex, 0);  // no XInput pad counted: the Xbox name is kept
    hid.slots[1] = DualSenseSlotState{};
    window.pads[0].available = false;
    padHostPoll();
    EXPECT_EQ(device(0).raylibIndex, 1);
    EXPECT_EQ(device(1).raylibIndex, 2);
    EXPECT_EQ(device(1).name, "Generic Gamepad");
}

TEST_F(PadHostPollTest, AFamilyNameWithoutHidComesThroughTheWindowLayer) {
    window.pads[0] = FakeGamepad{true, "Generic PS4 pad", {}, {0, 0, 0, 0, -1, -1}};
    padHostPoll();
    EXPECT_EQ(device(0).family, kPadFamilyDualShock);
    EXPECT_EQ(device(0).connection, 0);
}

TEST_F(PadHostPollTest, WindowLayerButtonsAndTriggers) {
    FakeGamepad& g = window.pads[0];
    // Both trigger axes at 0 look like an axis that was never reported, so the poll has to rely on
    // the trigger buttons until a real value arrives.
    g = FakeGamepad{true, "Pad", {}, {0.5f, 0, 0, -1, 0, 0}};
    g.buttons[10] = true;  // the second left trigger as a button
    g.buttons[14] = true;
    padHostPoll();
    PadHostDevice d = device(0);
    EXPECT_TRUE(down(d, pb::kL2));
    EXPECT_FALSE(down(d, pb::kR2));
    EXPECT_EQ(d.analogTriggers, 0);  // triggers never touched
    EXPECT_EQ(d.l2, 0);
    EXPECT_EQ(d.guide, 1);
    EXPECT_EQ(d.lx, PadStickToBytes(0.5f, 0, 0.12f)[0]);
    // The window layer's y axis already points down, so -1 becomes byte 0 without the turn that
    // the XInput stick needs.
    EXPECT_EQ(d.ry, 0);

    g.buttons = {};
    g.axes[4] = -1;  // reported: from now on the axes count
    // The axis runs from -1 to 1 and maps to 0 to 255: (0.5 + 1) / 2 is 0.75, and 0.75 * 255 gives
    // 191.
    g.axes[5] = 0.5f;
    padHostPoll();
    d = device(0);
    EXPECT_EQ(d.analogTriggers, 1);
    EXPECT_FALSE(down(d, pb::kL2));
    EXPECT_TRUE(down(d, pb::kR2));
    EXPECT_EQ(d.l2, 0);
    EXPECT_EQ(d.r2, 191);

    // Each raylib button 1..17 (except the triggers and guide) presses one PS2 button.
    const std::pair<int, uint16_t> table[] = {
        {1, pb::kUp}, {2, pb::kRight}, {3, pb::kDown}, {4, pb::kLeft}, {5, pb::kTriangle}, {6, pb::kCircle},
        {7, pb::kCross}, {8, pb::kSquare}, {9, pb::kL1}, {11, pb::kR1}, {13, pb::kSelect}, {15, pb::kStart},
        {16, pb::kL3}, {17, pb::kR3}};
    // Releases the right trigger first. It would otherwise hold R2 down and break the comparison
    // of the full button word in the loop.
    g.axes[5] = -1;
    for (const auto& [button, bit] : table) {
        g.buttons = {};
        g.buttons[static_cast<size_t>(button)] = true;
        padHostPoll();
        EXPECT_EQ(device(0).buttons, static_cast<uint16_t>(0xFFFF & ~bit)) << button;
    }
    // A pad that goes away forgets that its triggers were seen.
    g.available = false;
    padHostPoll();
    g.available = true;
    g.buttons = {};
    // Zero on both axes again looks untouched. Had the earlier sighting been kept, these zeros
    // would count as analog triggers pressed half way.
    g.axes[4] = 0;
    g.axes[5] = 0;
    padHostPoll();
    EXPECT_EQ(device(0).analogTriggers, 0);
}

TEST_F(PadHostPollTest, PortOnePadMovesToPortZeroAndBothPortsReset) {
    hid.slots[0] = hidPad(dualsense::kKindDualSense, dualsense::kConnectionUsb, "A");
    hid.slots[1] = hidPad(dualsense::kKindDualSense, dualsense::kConnectionUsb, "B");
    padHostPoll();
    PadPortState used;
    used.lastButtons = 0x1234;
    used.lastLx = 1;
    used.lastRy = 2;
    used.lastL2 = 3;
    used.lastTriggersAnalog = 1;
    used.smallMotor = 255;
    used.largeMotor = 9;
    // The sent values are 16 bits wide: multiplying by 257 spreads a byte over the full range, so
    // 9 becomes 2313 and 255 becomes 65535.
    used.lastSentLarge = 9 * 257;
    used.lastSentSmall = 255 * 257;
    used.rumbleSent = 1;
    used.open = 1;
    setPort(0, used);
    setPort(1, used);

    // Name and connection changes are not a new pad.
    hid.slots[1].name = "B2";
    hid.slots[1].connection = dualsense::kConnectionBluetooth;
    padHostPoll();
    EXPECT_EQ(port(1), used);

    // Pad B slides from port 1 to port 0, so both ports now see a different device: port 0 has B
    // instead of A and port 1 has none. Both must forget what belonged to the old pad.
    hid.slots[0] = DualSenseSlotState{};
    padHostPoll();
    EXPECT_EQ(device(0).dualSenseSlot, 1);
    EXPECT_EQ(device(1).connected, 0);
    for (int i = 0; i < 2; ++i) {
        const PadPortState p = port(i);
        EXPECT_EQ(p.lastButtons, 0xFFFF);
        EXPECT_EQ(p.lastLx, 128);
        EXPECT_EQ(p.lastRy, 128);
        EXPECT_EQ(p.lastL2, 0);
        EXPECT_EQ(p.lastTriggersAnalog, 0);
        EXPECT_EQ(p.smallMotor, 0);
        EXPECT_EQ(p.largeMotor, 0);
        EXPECT_EQ(p.lastSentLarge, 0);
        EXPECT_EQ(p.lastSentSmall, 0);
        EXPECT_EQ(p.rumbleSent, 0);
        // The open flag is the exception to the reset, because it belongs to the port and not to
        // the pad plugged into it.
        EXPECT_EQ(p.open, 1);
    }
    EXPECT_EQ(rumbleLog(), "");  // no motor command
}

TEST_F(PadHostPollTest, UnpluggingPortOneLeavesPortZeroAlone) {
    FakeXInput x;
    x.state().connected[0] = true;
    x.state().connected[1] = true;
    padHostPoll();
    PadPortState used;
    used.lastButtons = 0x00FF;
    used.rumbleSent = 1;
    used.lastSentSmall = 257;
    setPort(0, used);
    setPort(1, used);
    x.state().connected[1] = false;
    padHostPoll();
    // Port 0 still holds the same XInput user, so its last input and rumble state must survive the
    // change on the other port.
    EXPECT_EQ(port(0), used);
    EXPECT_EQ(port(1).lastButtons, 0xFFFF);
    EXPECT_EQ(port(1).rumbleSent, 0);
    // The first poll compares nothing.
    PadResetLayerAndRumbleLogForTest();
    // Written after the reset, so there is no earlier snapshot to compare with. A pad found by
    // that first poll must not count as a change, or this state would be wiped.
    setPort(0, used);
    padHostPoll();
    EXPECT_EQ(port(0), used);
}

TEST_F(PadHostPollTest, FocusLossStopsRumbleOnce) {
    // Establishes a focused snapshot first, because the stop depends on the change from focused to
    // unfocused between two polls.
    padHostPoll();
    PadPortState running;
    running.smallMotor = 255;
    running.largeMotor = 100;
    running.rumbleSent = 1;
    running.lastSentSmall = 255 * 257;
    running.lastSentLarge = 100 * 257;
    setPort(0, running);
    padHostPoll();
    EXPECT_EQ(rumbleLog(), "");
    window.focused = false;
    padHostPoll();
    // Only port 0 gets a command, since port 1 had no motor running.
    EXPECT_EQ(rumbleLog(), "0:0/0 ");
    EXPECT_EQ(port(0).smallMotor, 0);
    setPort(0, running);
    padHostPoll();  // still unfocused: the poll stops only on the change
    EXPECT_EQ(rumbleLog(), "");
}

TEST_F(PadHostPollTest, MenuToggleOncePerPress) {
    hid.slots[0] = hidPad(dualsense::kKindDualSense, dualsense::kConnectionUsb, "A");
    padHostPoll();
    EXPECT_FALSE(PadTakeMenuToggle());
    hid.slots[0].ps = 1;
    int toggles = 0;
    // The button stays down for all five polls. Just the first sees it go from released to
    // pressed, so one toggle is counted.
    for (int i = 0; i < 5; ++i) {
        padHostPoll();
        toggles += PadTakeMenuToggle();
    }
    EXPECT_EQ(toggles, 1);
    hid.slots[0].ps = 0;
    padHostPoll();
    EXPECT_FALSE(PadTakeMenuToggle());
    hid.slots[0].ps = 1;
    padHostPoll();
    EXPECT_TRUE(PadTakeMenuToggle());
    EXPECT_FALSE(PadTakeMenuToggle());  // taken

    // SELECT with R3 toggles; L3 with R3 does not.
    hid.slots[0].ps = 0;
    // This poll must see the buttons released; without it the next combination would not be a new
    // press.
    padHostPoll();
    hid.slots[0].buttons = static_cast<uint16_t>(0xFFFF & ~(pb::kSelect | pb::kR3));
    padHostPoll();
    EXPECT_TRUE(PadTakeMenuToggle());
    hid.slots[0].buttons = 0xFFFF;
    padHostPoll();
    hid.slots[0].buttons = static_cast<uint16_t>(0xFFFF & ~(pb::kL3 | pb::kR3));
    padHostPoll();
    EXPECT_FALSE(PadTakeMenuToggle());

    // An edge is overwritten by the next poll when not taken, and needs focus.
    hid.slots[0].buttons = 0xFFFF;
    padHostPoll();
    hid.slots[0].ps = 1;
    window.focused = false;
    padHostPoll();
    EXPECT_FALSE(PadTakeMenuToggle());
    window.focused = true;
    padHostPoll();
    // The guide button is still held. Should the first focused poll raise an edge, this second one
    // overwrites it before anything takes it.
    padHostPoll();
    EXPECT_FALSE(PadTakeMenuToggle());
}

TEST_F(PadHostPollTest, MenuNavigationRepeats) {
    FakeClock clock;
    hid.slots[0] = hidPad(dualsense::kKindDualSense, dualsense::kConnectionUsb, "A");
    hid.slots[0].buttons = static_cast<uint16_t>(0xFFFF & ~pb::kDown);
    padHostPoll();
    std::string fired;
    // The first press fires at once, the first repeat comes after 350 ms and later ones every 110
    // ms: 350, 460, 570, 680. The values just before and after these points show that nothing
    // fires early or twice.
    const int64_t at[] = {0, 1, 349, 350, 351, 459, 460, 569, 570, 680};
    int64_t last = 0;
    for (int64_t t : at) {
        clock.advance(t - last);
        last = t;
        // Navigation works on the last snapshot and the clock, so the held direction repeats here
        // without any further poll.
        if (PadMenuNavigation().down) fired += std::to_string(t) + " ";
    }
    EXPECT_EQ(fired, "0 350 460 570 680 ");

    // Buttons fire once per press; the stick at ly 30 is UP.
    hid.slots[0].buttons = static_cast<uint16_t>(0xFFFF & ~pb::kCross);
    hid.slots[0].ly = 30;
    padHostPoll();
    PadMenuInput m = PadMenuNavigation();
    EXPECT_TRUE(m.up);
    EXPECT_TRUE(m.cross);
    EXPECT_FALSE(m.down);
    clock.advance(1000);
    m = PadMenuNavigation();
    EXPECT_FALSE(m.cross);
    EXPECT_TRUE(m.up);  // a direction repeats
    // The menu flag: guide, SELECT with R3, L3 with R3.
    for (uint16_t combo : {uint16_t(pb::kSelect | pb::kR3), uint16_t(pb::kL3 | pb::kR3)}) {
        hid.slots[0].buttons = 0xFFFF;
        padHostPoll();
        // The call is needed for its side effect: navigation finds presses by comparing with its
        // own previous call, so it must see the release before the next combination.
        PadMenuNavigation();
        hid.slots[0].buttons = static_cast<uint16_t>(0xFFFF & ~combo);
        padHostPoll();
        EXPECT_TRUE(PadMenuNavigation().menu) << combo;
        EXPECT_FALSE(PadMenuNavigation().menu) << combo;
    }
    hid.slots[0].buttons = 0xFFFF;
    padHostPoll();
    PadMenuNavigation();
    hid.slots[0].ps = 1;
    padHostPoll();
    EXPECT_TRUE(PadMenuNavigation().menu);
    hid.slots[0].ps = 0;
    // Unfocused: nothing is held.
    window.focused = false;
    hid.slots[0].buttons = static_cast<uint16_t>(0xFFFF & ~pb::kCircle);
    padHostPoll();
    EXPECT_FALSE(PadMenuNavigation().circle);
    window.focused = true;
    padHostPoll();
    // Circle was down all along, but the unfocused call recorded it as released, so it counts as a
    // new press when focus returns.
    EXPECT_TRUE(PadMenuNavigation().circle);
}

TEST_F(PadHostPollTest, APadLeavingPortZeroResetsTheRepeat) {
    FakeClock clock;
    const uint16_t downHeld = static_cast<uint16_t>(0xFFFF & ~pb::kDown);
    hid.slots[0] = hidPad(dualsense::kKindDualSense, dualsense::kConnectionUsb, "A");
    hid.slots[1] = hidPad(dualsense::kKindDualSense, dualsense::kConnectionUsb, "B");
    hid.slots[0].buttons = downHeld;
    hid.slots[1].buttons = downHeld;
    padHostPoll();
    EXPECT_TRUE(PadMenuNavigation().down);
    clock.advance(10);
    EXPECT_FALSE(PadMenuNavigation().down);
    hid.slots[0] = DualSenseSlotState{};  // B moves to port 0, still holding down
    padHostPoll();
    clock.advance(10);
    // Only 20 ms have passed since the first press, far short of the 350 ms delay. Down can fire
    // here only because the repeat state was cleared when pad A left.
    EXPECT_TRUE(PadMenuNavigation().down);
}

TEST_F(PadHostPollTest, DeviceInfoAndDualSenseConnected) {
    // Before any poll the description is empty. Ports outside 0 and 1, tried below with 2 and -1,
    // give the same empty result.
    EXPECT_EQ(PadHostDeviceInfo(0).family, 0);
    EXPECT_FALSE(PadDualSenseConnected());
    FakeXInput x;
    x.state().connected[0] = true;
    padHostPoll();
    PadHostDeviceDescription info = PadHostDeviceInfo(0);
    EXPECT_EQ(info.family, kPadFamilyXbox);
    EXPECT_EQ(info.connection, 1);
    EXPECT_EQ(info.name, "Xbox Controller");
    EXPECT_EQ(PadHostDeviceInfo(1).name, "");
    EXPECT_EQ(PadHostDeviceInfo(2).family, 0);
    EXPECT_EQ(PadHostDeviceInfo(-1).family, 0);
    EXPECT_FALSE(PadDualSenseConnected());
    // The snapshot's HID device counts even when the backend no longer reports it.
    hid.slots[0] = hidPad(dualsense::kKindDualSense, dualsense::kConnectionUsb, "A");
    padHostPoll();
    // Deliberately not followed by a poll, so the backend and the snapshot now disagree.
    hid.slots[0] = DualSenseSlotState{};
    EXPECT_TRUE(PadDualSenseConnected());
}

struct NameCase {
    const char* name;
    PadDeviceFamily family;
    bool playStation, xbox;
};
class PadNameTest : public ::testing::TestWithParam<NameCase> {};
TEST_P(PadNameTest, Tests) {
    const NameCase c = GetParam();
    // The match ignores case, and the more specific name has to win: "DualSense Edge" also
    // contains "DualSense". The PlayStation test is wider than the families, so "Wireless
    // Controller" passes it while its family stays generic.
    EXPECT_EQ(PadDeviceFamilyFromName(c.name), c.family);
    EXPECT_EQ(PadIsPlayStationName(c.name), c.playStation);
    EXPECT_EQ(PadIsXboxName(c.name), c.xbox);
}
INSTANTIATE_TEST_SUITE_P(
    Names, PadNameTest,
    ::testing::Values(NameCase{"DualSense Edge Wireless Controller", kPadFamilyDualSenseEdge, true, false},
                      NameCase{"DUALSENSE", kPadFamilyDualSense, true, false},
                      NameCase{"PS5 Controller", kPadFamilyDualSense, true, false},
                      NameCase{"DualShock 4", kPadFamilyDualShock, true, false},
                      NameCase{"ps4 pad", kPadFamilyDualShock, true, false},
                      NameCase{"Xbox Series X", kPadFamilyXbox, false, true},
                      NameCase{"XInput Gamepad (GLFW)", kPadFamilyXbox, false, true},
                      NameCase{"Sony PLAYSTATION(R)3 Controller", kPadFamilyGeneric, true, false},
                      NameCase{"Wireless Controller", kPadFamilyGeneric, true, false},
                      NameCase{"Logitech", kPadFamilyGeneric, false, false},
                      NameCase{"", kPadFamilyGeneric, false, false}));

}  // namespace

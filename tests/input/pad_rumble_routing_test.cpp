// Rumble routed to the host pad on each port: HID pads with the 8-bit values, XInput
// pads with 16-bit ones and their motor-running flags, window-layer pads nothing; the
// stops, the switch and the light-bar flash.
#include <gtest/gtest.h>

#include <mutex>
#include <string>

#include "input/pad_host_poll.h"
#include "input/pad_layer_reset.h"
#include "input/pad_ports.h"
#include "input/pad_rumble.h"
#include "tests/input/fake_host_pads.h"

namespace {

using namespace pad_fakes;

class PadRumbleRoutingTest : public ::testing::Test {
protected:
    void SetUp() override { PadResetLayerForTest(); }
    void TearDown() override { PadResetLayerForTest(); }
    // What the game's motor command does (scePadSetActDirect's rule).
    static void drive(int port, uint8_t small, uint8_t large) {
        std::lock_guard<std::mutex> lock(padPortMutex());
        auto& records = padPortsLocked();
        records[static_cast<size_t>(port)].smallMotor = small;
        records[static_cast<size_t>(port)].largeMotor = large;
        PadApplyRumble(port, records[static_cast<size_t>(port)], false);
    }
    std::string takeHid() {
        std::string out = hid.log;
        hid.log.clear();
        return out;
    }
    FakeWindow window;
    FakeHid hid;
    FakeXInput xinput;
};

TEST_F(PadRumbleRoutingTest, EachPortReachesItsPad) {
    DualSenseSlotState pad;
    pad.connected = 1;
    pad.kind = dualsense::kKindDualSense;
    hid.slots[1] = pad;
    xinput.state().connected[2] = true;
    padHostPoll();
    ASSERT_EQ(PadCopyHostSnapshot().devices[0].dualSenseSlot, 1);
    ASSERT_EQ(PadCopyHostSnapshot().devices[1].xinputUser, 2);
    const int setStates = xinput.state().setStateCalls[2];

    drive(0, 255, 200);
    EXPECT_EQ(takeHid(), "set1 255 200; ");
    drive(1, 255, 1);
    EXPECT_EQ(xinput.state().setStateCalls[2], setStates + 1);
    EXPECT_EQ(xinput.state().lastVibration[2].leftMotorSpeed, 257);      // large
    EXPECT_EQ(xinput.state().lastVibration[2].rightMotorSpeed, 65535);   // small
    EXPECT_TRUE(padXInputMotorRunning(2).load());
    EXPECT_EQ(takeHid(), "");
    drive(1, 0, 0);
    EXPECT_EQ(xinput.state().lastVibration[2].leftMotorSpeed, 0);
    EXPECT_FALSE(padXInputMotorRunning(2).load());
    // A failed command leaves the flag clear.
    xinput.state().setStateResult = 1;
    drive(1, 9, 9);
    EXPECT_FALSE(padXInputMotorRunning(2).load());
}

TEST_F(PadRumbleRoutingTest, WindowLayerPadsAndEmptyPortsGetNothing) {
    window.pads[0] = FakeGamepad{true, "Pad", {}, {0, 0, 0, 0, -1, -1}};
    padHostPoll();
    drive(0, 255, 255);
    drive(1, 255, 255);
    EXPECT_EQ(takeHid(), "");
    EXPECT_EQ(xinput.state().setStateCalls, (std::array<int, 4>{}));
    std::lock_guard<std::mutex> lock(padPortMutex());
    EXPECT_EQ(padPortsLocked()[0].rumbleSent, 1);  // the record still changes
}

TEST_F(PadRumbleRoutingTest, StopAllClearsHidAndRunningXInputUsers) {
    xinput.state().connected[0] = true;
    xinput.state().connected[1] = true;
    padHostPoll();
    drive(0, 10, 10);
    const auto before = xinput.state().setStateCalls;
    PadStopAllRumble();
    EXPECT_EQ(takeHid(), "clear; ");
    // User 0: the port's zero command and the running flag's stop; user 1 never ran.
    EXPECT_EQ(xinput.state().setStateCalls[0], before[0] + 1);
    EXPECT_EQ(xinput.state().lastVibration[0].leftMotorSpeed, 0);
    EXPECT_EQ(xinput.state().setStateCalls[1], before[1]);
    padXInputMotorRunning(3).store(true);  // a user without a port
    PadStopAllRumble();
    EXPECT_EQ(xinput.state().setStateCalls[3], 1);
    EXPECT_FALSE(padXInputMotorRunning(3).load());
}

TEST_F(PadRumbleRoutingTest, SwitchStopsAndResendsAtOnce) {
    DualSenseSlotState pad;
    pad.connected = 1;
    hid.slots[0] = pad;
    padHostPoll();
    drive(0, 255, 100);
    takeHid();
    PadSetRumbleEnabled(false);
    EXPECT_EQ(takeHid(), "set0 0 0; ");  // both ports forced; port 1 has no pad
    drive(0, 255, 120);
    EXPECT_EQ(takeHid(), "");
    PadSetRumbleEnabled(true);
    EXPECT_EQ(takeHid(), "set0 255 120; ");
}

TEST_F(PadRumbleRoutingTest, FlashNeedsAConnectedPad) {
    PadFlashLightbar(16, 208, 64, 650);
    EXPECT_EQ(takeHid(), "");
    DualSenseSlotState pad;
    pad.connected = 1;
    hid.slots[0] = pad;
    PadFlashLightbar(224, 32, 32, 650);
    EXPECT_EQ(takeHid(), "flash 224 32 32 650; ");
}

}  // namespace

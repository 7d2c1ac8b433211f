// Pausing the game stops every motor: the ports' last values and the HID pads.
#include <gtest/gtest.h>

#include <mutex>

#include "input/pad_layer_reset.h"
#include "input/pad_ports.h"
#include "input/pad_rumble.h"
#include "tests/support/pad_rumble_log.h"
#include "runtime/ps2_runtime.h"
#include "tests/input/fake_host_pads.h"

TEST(PauseRumble, PausingStopsTheMotors) {
    PadResetLayerAndRumbleLogForTest();
    pad_fakes::FakeHid hid;
    {
        // std::mutex is not recursive, so the block drops the lock before setPaused runs on this
        // same thread.
        std::lock_guard<std::mutex> lock(padPortMutex());
        PadPortState& p = padPortsLocked()[1];
        p.smallMotor = 255;
        p.largeMotor = 30;
        PadApplyRumble(1, p, false);
    }
    // Taking the log here throws away whatever the setup put in it, so the single entry checked
    // below can come only from setPaused. Port 1 held 255 and 30 before that, which makes both
    // zeros a real change.
    PadTakeRumbleLog();
    PS2Runtime rt;
    rt.setPaused(true);
    const auto log = PadTakeRumbleLog();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].port, 1);
    EXPECT_EQ(log[0].small, 0);
    EXPECT_EQ(log[0].large, 0);
    EXPECT_EQ(hid.log, "clear; ");
    rt.setPaused(false);
    EXPECT_EQ(hid.log, "clear; ");  // resuming restarts nothing
    PadResetLayerAndRumbleLogForTest();
}

// The motors' bookkeeping: an unchanged value or 0/0 on a port that never rumbled sends
// nothing, the switch stops and restarts, a stop zeroes what was last sent.
#include <gtest/gtest.h>

#include <mutex>

#include "input/pad_layer_reset.h"
#include "input/pad_ports.h"
#include "input/pad_rumble.h"
#include "tests/support/pad_rumble_log.h"

namespace {

class PadRumbleTest : public ::testing::Test {
protected:
    void SetUp() override { PadResetLayerAndRumbleLogForTest(); }
    void TearDown() override { PadResetLayerAndRumbleLogForTest(); }
    static void drive(int port, uint8_t small, uint8_t large) {
        std::lock_guard<std::mutex> lock(padPortMutex());
        PadPortState& p = padPortsLocked()[static_cast<size_t>(port)];
        p.smallMotor = small;
        p.largeMotor = large;
        PadApplyRumble(port, p, false);
    }
    static PadPortState port(int i) {
        std::lock_guard<std::mutex> lock(padPortMutex());
        return padPortsLocked()[static_cast<size_t>(i)];
    }
    static std::string log() {
        std::string out;
        for (const PadRumbleCommand& c : PadTakeRumbleLog())
            out += std::to_string(c.port) + ":" + std::to_string(c.small) + "/" + std::to_string(c.large) + " ";
        return out;
    }
};

TEST_F(PadRumbleTest, SendsOnlyChanges) {
    drive(0, 0, 0);
    EXPECT_EQ(log(), "");
    drive(0, 255, 200);
    drive(0, 255, 200);
    EXPECT_EQ(log(), "0:255/200 ");
    EXPECT_EQ(port(0).lastSentLarge, 200 * 257);
    EXPECT_EQ(port(0).lastSentSmall, 65535);
    drive(0, 0, 0);
    drive(0, 0, 0);
    EXPECT_EQ(log(), "0:0/0 ");
}

TEST_F(PadRumbleTest, SwitchStopsAndRestarts) {
    drive(1, 10, 20);
    log();
    PadSetRumbleEnabled(false);
    EXPECT_FALSE(PadGetRumbleEnabled());
    // Port 0 never rumbled, yet switching off is forced: both ports get 0/0 at once.
    EXPECT_EQ(log(), "0:0/0 1:0/0 ");
    drive(1, 30, 40);
    EXPECT_EQ(log(), "");
    PadSetRumbleEnabled(true);
    EXPECT_EQ(log(), "1:30/40 ");
}

TEST_F(PadRumbleTest, StopAllZeroesMotorsAndSendsWhereNeeded) {
    drive(0, 5, 6);
    log();
    PadStopAllRumble();
    EXPECT_EQ(log(), "0:0/0 ");
    const PadPortState p = port(0);
    EXPECT_EQ(p.smallMotor, 0);
    EXPECT_EQ(p.largeMotor, 0);
    EXPECT_EQ(p.lastSentLarge, 0);
    EXPECT_EQ(p.lastSentSmall, 0);
    PadStopAllRumble();
    EXPECT_EQ(log(), "");
    // After the stop the same values send again.
    drive(0, 5, 6);
    EXPECT_EQ(log(), "0:5/6 ");
}

TEST_F(PadRumbleTest, PortsOtherThanZeroAndOneAreIgnored) {
    std::lock_guard<std::mutex> lock(padPortMutex());
    PadSendRumble(2, 1, 1);
    PadSendRumble(-1, 1, 1);
}

}  // namespace

// The pad reply: source priority, SELECT+R3, key sticks, digital mode, the pressure
// bytes and their mask, analog triggers, the mouse camera and the last-read fields.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cmath>
#include <mutex>
#include <thread>

#include "input/pad_bindings.h"
#include "input/pad_buttons.h"
#include "input/pad_layer_reset.h"
#include "input/pad_override.h"
#include "input/pad_ports.h"
#include "input/pad_reply.h"
#include "input/pad_rumble.h"
#include "tests/support/pad_rumble_log.h"

namespace {

using Reply = std::array<uint8_t, 32>;

// Drives the pad layer as the game would: a test opens a port, publishes a host snapshot or an
// override, reads the 32-byte reply and checks its bytes. Port records, the snapshot, the override
// and the mouse camera are global to the process, so the layer is reset on both sides of each
// test. Port records are touched only under padPortMutex.
class PadReplyTest : public ::testing::Test {
protected:
    void SetUp() override { PadResetLayerAndRumbleLogForTest(); }
    void TearDown() override { PadResetLayerAndRumbleLogForTest(); }

    // Writes just these four fields, so a test can reopen a port in another mode while its
    // counters and last-read values stay as they were.
    static void openPort(int port, bool analog, bool pressure, uint16_t mask = 0xFFFF) {
        std::lock_guard<std::mutex> lock(padPortMutex());
        PadPortState& p = padPortsLocked()[static_cast<size_t>(port)];
        p.open = 1;
        p.analog = analog;
        p.pressure = pressure;
        p.buttonInfoMask = mask;
    }
    // The buffer starts as 0xEE, so a reply byte that was never written can't pass for a zero or a
    // centred stick. The last argument differs by port, which lets a test check the recorded
    // address: port 1 gives 0x1001.
    static Reply read(int port) {
        Reply r;
        r.fill(0xEE);
        EXPECT_TRUE(padReadReply(port, 0, r.data(), 0x1000 + static_cast<uint32_t>(port)));
        return r;
    }
    // The button word is low byte first and active low: a pressed button is a 0 bit, so 0xFFFF
    // means nothing is pressed.
    static uint16_t buttons(const Reply& r) { return static_cast<uint16_t>(r[2] | (r[3] << 8)); }
    // A focused window with a pad on each port.
    static PadHostSnapshot focusedWithPads() {
        // Fields not set here keep their defaults, and the tests count on those being neutral:
        // buttons released, sticks at 128, no keys held.
        PadHostSnapshot s;
        s.windowReady = 1;
        s.focused = 1;
        for (PadHostDevice& d : s.devices) d.connected = 1;
        return s;
    }
};

TEST_F(PadReplyTest, RefusesBadPortsAndClosedPorts) {
    Reply r{};
    EXPECT_FALSE(padReadReply(0, 0, r.data(), 0));  // closed
    openPort(0, false, false);
    // The port is open from here on, so each refusal comes from the one argument that is wrong.
    EXPECT_FALSE(padReadReply(0, 0, nullptr, 0));
    EXPECT_FALSE(padReadReply(0, 1, r.data(), 0));
    EXPECT_FALSE(padReadReply(2, 0, r.data(), 0));
    EXPECT_FALSE(padReadReply(-1, 0, r.data(), 0));
    // A refused read must leave the caller's buffer alone, so it still holds its zeros.
    EXPECT_EQ(r, Reply{});
}

TEST_F(PadReplyTest, SourcesInPriorityOrder) {
    openPort(0, true, false);
    openPort(1, true, false);
    // Never committed: neutral.
    EXPECT_EQ(buttons(read(0)), 0xFFFF);
    PadHostSnapshot s = focusedWithPads();
    s.devices[0].buttons = static_cast<uint16_t>(~pad_button::kCross);
    s.devices[0].lx = 10;
    s.devices[1].buttons = static_cast<uint16_t>(~pad_button::kStart);
    s.devices[1].ry = 250;
    PadPublishHostSnapshot(s);
    Reply r0 = read(0), r1 = read(1);
    EXPECT_EQ(buttons(r0), static_cast<uint16_t>(~pad_button::kCross));
    // Sticks are stored right before left: bytes 4 to 7 are rx, ry, lx, ly. So lx = 10 shows up in
    // byte 6, and port 1's ry = 250 in byte 5.
    EXPECT_EQ(r0[6], 10);
    EXPECT_EQ(buttons(r1), static_cast<uint16_t>(~pad_button::kStart));
    EXPECT_EQ(r1[5], 250);

    // Blocked: neutral on both ports.
    PadSetGuestInputBlocked(true);
    for (int port : {0, 1}) {
        const Reply r = read(port);
        EXPECT_EQ(buttons(r), 0xFFFF);
        EXPECT_EQ(r[4], 128);
        EXPECT_EQ(r[5], 128);
        EXPECT_EQ(r[6], 128);
        EXPECT_EQ(r[7], 128);
    }
    // The override wins even over the block, on both ports.
    PadSetOverride(static_cast<uint16_t>(~pad_button::kTriangle), 1, 2, 3, 4);
    for (int port : {0, 1}) {
        const Reply r = read(port);
        EXPECT_EQ(buttons(r), static_cast<uint16_t>(~pad_button::kTriangle));
        EXPECT_EQ(r[4], 3);
        EXPECT_EQ(r[5], 4);
        EXPECT_EQ(r[6], 1);
        EXPECT_EQ(r[7], 2);
    }
    // Lifting the block doesn't end the override: port 0 still reports triangle, not the cross its
    // pad is holding.
    PadSetGuestInputBlocked(false);
    EXPECT_EQ(buttons(read(0)), static_cast<uint16_t>(~pad_button::kTriangle));
    std::lock_guard<std::mutex> lock(padPortMutex());
    EXPECT_EQ(padPortsLocked()[0].readFromOverride, 1);
}

TEST_F(PadReplyTest, UnfocusedWindowIsNeutralOnBothPorts) {
    openPort(0, true, false);
    openPort(1, true, false);
    PadHostSnapshot s = focusedWithPads();
    // Focus is the only thing missing. Every button on both pads is down and a bound key is held,
    // so a neutral reply shows that focus gates pads and keyboard alike.
    s.focused = 0;
    s.devices[0].buttons = 0;
    s.devices[1].buttons = 0;
    s.keys['X'] = 1;
    PadPublishHostSnapshot(s);
    EXPECT_EQ(buttons(read(0)), 0xFFFF);
    EXPECT_EQ(buttons(read(1)), 0xFFFF);
}

TEST_F(PadReplyTest, SelectWithR3ReportsR3Released) {
    openPort(0, false, false);
    PadHostSnapshot s = focusedWithPads();
    s.devices[0].buttons = static_cast<uint16_t>(~(pad_button::kSelect | pad_button::kR3));
    PadPublishHostSnapshot(s);
    EXPECT_EQ(buttons(read(0)), static_cast<uint16_t>(~pad_button::kSelect));
    // R3 alone must get through. It is hidden only while SELECT is held with it.
    s.devices[0].buttons = static_cast<uint16_t>(~pad_button::kR3);
    PadPublishHostSnapshot(s);
    EXPECT_EQ(buttons(read(0)), static_cast<uint16_t>(~pad_button::kR3));
}

TEST_F(PadReplyTest, KeysPressButtonsOnPortZeroOnly) {
    openPort(0, false, false);
    openPort(1, false, false);
    PadHostSnapshot s = focusedWithPads();
    s.keys['X'] = 1;       // cross (classic)
    s.keys[265] = 1;       // Up
    PadPublishHostSnapshot(s);
    EXPECT_EQ(buttons(read(0)), static_cast<uint16_t>(~(pad_button::kCross | pad_button::kUp)));
    // Port 1 is open and has a pad too, so its neutral reply means the keys never reached it.
    EXPECT_EQ(buttons(read(1)), 0xFFFF);
}

TEST_F(PadReplyTest, KeyboardSticksAreNormalised) {
    openPort(0, true, false);
    PadHostSnapshot s = focusedWithPads();
    s.devices[0].lx = 40;
    s.devices[0].rx = 200;
    s.keys['W'] = 1;
    s.keys['D'] = 1;
    s.keys['J'] = 1;
    PadPublishHostSnapshot(s);
    Reply r = read(0);
    // W and D together make a diagonal of length 1, about 0.7071 on each axis, which gives 218 for
    // right and 37 for up. Without normalising, the corner would be 255 and 0. The keys also
    // replace the pad's own lx of 40.
    EXPECT_EQ(r[6], 218);  // lx
    EXPECT_EQ(r[7], 37);   // ly
    EXPECT_EQ(r[4], 0);    // rx: full left
    EXPECT_EQ(r[5], 128);  // ry
    // Opposite keys cancel: the pad's stick stays.
    s.keys['A'] = 1;
    s.keys['S'] = 1;
    PadPublishHostSnapshot(s);
    r = read(0);
    EXPECT_EQ(r[6], 40);
    EXPECT_EQ(r[7], 128);
}

TEST_F(PadReplyTest, DigitalModeIgnoresKeySticksAndCamera) {
    openPort(0, false, false);
    PadHostSnapshot s = focusedWithPads();
    s.devices[0].lx = 40;
    s.keys['D'] = 1;
    PadPublishHostSnapshot(s);
    // The camera value packs ry into bits 8 to 15 and rx into the low byte, under a valid flag.
    // Here that is ry 100 and rx 20, neither of which may appear in digital mode.
    PadPublishMouseCameraValue(kPadMouseCameraValid | (100u << 8) | 20u);
    const Reply r = read(0);
    EXPECT_EQ(r[1], kPadModeDigital);
    // The pad's own stick is still reported in digital mode; only the held D key is ignored.
    EXPECT_EQ(r[6], 40);
    EXPECT_EQ(r[4], 128);
    EXPECT_EQ(r[5], 128);
}

TEST_F(PadReplyTest, MouseCameraOnlyWhenRightStickCentred) {
    openPort(0, true, false);
    PadHostSnapshot s = focusedWithPads();
    PadPublishHostSnapshot(s);
    PadPublishMouseCameraValue(kPadMouseCameraValid | (100u << 8) | 20u);
    Reply r = read(0);
    EXPECT_EQ(r[4], 20);
    EXPECT_EQ(r[5], 100);
    // Withdrawing the camera value centres the stick on the next read, so nothing of the old 20
    // and 100 may linger.
    PadPublishMouseCameraValue(kPadMouseCameraNone);
    r = read(0);
    EXPECT_EQ(r[4], 128);
    EXPECT_EQ(r[5], 128);
    // Either stick axis off centre keeps the pad's stick.
    PadPublishMouseCameraValue(kPadMouseCameraValid | (100u << 8) | 20u);
    // One step off centre on a single axis is enough for the pad to win, and then both axes come
    // from the pad. The values are never mixed with the camera's.
    for (const auto& [rx, ry] : {std::pair<uint8_t, uint8_t>{129, 128}, {128, 127}, {0, 255}}) {
        s.devices[0].rx = rx;
        s.devices[0].ry = ry;
        PadPublishHostSnapshot(s);
        r = read(0);
        // The casts to int make a failure print numbers; a uint8_t would be streamed as a
        // character.
        EXPECT_EQ(r[4], rx) << int(rx) << "," << int(ry);
        EXPECT_EQ(r[5], ry) << int(rx) << "," << int(ry);
    }
}

TEST_F(PadReplyTest, ModeIds) {
    // Pressure without analog still counts as digital, so the pressure id needs both flags.
    openPort(0, false, true);
    EXPECT_EQ(read(0)[1], kPadModeDigital);
    openPort(0, true, false);
    EXPECT_EQ(read(0)[1], kPadModeAnalog);
    openPort(0, true, true);
    const Reply r = read(0);
    EXPECT_EQ(r[1], kPadModePressure);
    EXPECT_EQ(r[0], 0);
    // The tail has to be written as zeros, since read() left 0xEE there.
    for (int i = 20; i < 32; ++i) EXPECT_EQ(r[static_cast<size_t>(i)], 0) << i;
}

// Pairs a bit number in the button word with the reply byte that carries that button's pressure.
struct PressureCase {
    uint16_t bit;
    int byte;
};

class PadPressureTest : public PadReplyTest, public ::testing::WithParamInterface<PressureCase> {};

TEST_P(PadPressureTest, ButtonFillsItsOwnByteUnderItsMask) {
    const PressureCase c = GetParam();
    PadHostSnapshot s = focusedWithPads();
    s.devices[0].buttons = static_cast<uint16_t>(~(1u << c.bit));
    PadPublishHostSnapshot(s);
    // The mask works the other way round from the buttons: a set bit enables a pressure byte. For
    // bit 5 the buttons are 0xFFDF, the mask is 0x0020, and only byte 8 becomes 0xFF.
    openPort(0, true, true, static_cast<uint16_t>(1u << c.bit));
    Reply r = read(0);
    for (int i = 8; i < 20; ++i) EXPECT_EQ(r[static_cast<size_t>(i)], i == c.byte ? 0xFF : 0) << i;
    // The inverse mask enables every button but the pressed one, so no byte may be filled.
    openPort(0, true, true, static_cast<uint16_t>(~(1u << c.bit)));
    r = read(0);
    for (int i = 8; i < 20; ++i) EXPECT_EQ(r[static_cast<size_t>(i)], 0) << i;
    // No pressure mode: no pressure bytes.
    openPort(0, true, false);
    r = read(0);
    for (int i = 8; i < 20; ++i) EXPECT_EQ(r[static_cast<size_t>(i)], 0) << i;
}

// Covers bits 4 to 15 and bytes 8 to 19 once each. The byte order doesn't follow the bit order, so
// the pairs have to be listed one by one.
INSTANTIATE_TEST_SUITE_P(Bytes, PadPressureTest,
                         ::testing::Values(PressureCase{5, 8}, PressureCase{7, 9}, PressureCase{4, 10},
                                           PressureCase{6, 11}, PressureCase{12, 12}, PressureCase{13, 13},
                                           PressureCase{14, 14}, PressureCase{15, 15}, PressureCase{10, 16},
                                           PressureCase{11, 17}, PressureCase{8, 18}, PressureCase{9, 19}));

TEST_F(PadReplyTest, AnalogTriggerCarriesItsValue) {
    openPort(0, true, true);
    PadHostSnapshot s = focusedWithPads();
    s.devices[0].analogTriggers = 1;
    s.devices[0].l2 = 40;
    s.devices[0].r2 = 0;
    s.devices[0].buttons = static_cast<uint16_t>(~pad_button::kR2);
    PadPublishHostSnapshot(s);
    Reply r = read(0);
    EXPECT_EQ(r[18], 40);
    EXPECT_EQ(r[19], 0xFF);  // zero trigger value: the digital bit decides
    // An analog value of 40 fills the pressure byte but doesn't press L2 in the button word.
    EXPECT_NE(buttons(r) & pad_button::kL2, 0);
    // Override triggers stay digital.
    PadSetOverride(static_cast<uint16_t>(~pad_button::kL2), 128, 128, 128, 128);
    r = read(0);
    // The pad's snapshot still says 40, but the override has no trigger values, so its pressed L2
    // gives a full 0xFF and the recorded lastL2 is 0.
    EXPECT_EQ(r[18], 0xFF);
    std::lock_guard<std::mutex> lock(padPortMutex());
    EXPECT_EQ(padPortsLocked()[0].lastL2, 0);
}

TEST_F(PadReplyTest, LastReadFields) {
    openPort(1, true, false);
    PadHostSnapshot s = focusedWithPads();
    s.devices[1].buttons = 0x1234;
    s.devices[1].rx = 1;
    s.devices[1].ry = 2;
    s.devices[1].lx = 3;
    s.devices[1].ly = 4;
    s.devices[1].analogTriggers = 1;
    s.devices[1].l2 = 7;
    s.devices[1].r2 = 9;
    PadPublishHostSnapshot(s);
    // This first reply is dropped on purpose: a second read shows that readCount adds up while
    // readOnce stays 1.
    read(1);
    const Reply r = read(1);
    std::lock_guard<std::mutex> lock(padPortMutex());
    const PadPortState& p = padPortsLocked()[1];
    EXPECT_EQ(p.lastButtons, 0x1234);
    EXPECT_EQ(p.lastRx, 1);
    EXPECT_EQ(p.lastRy, 2);
    EXPECT_EQ(p.lastLx, 3);
    EXPECT_EQ(p.lastLy, 4);
    // Trigger values are recorded even though this port isn't in pressure mode and its reply has
    // no place for them.
    EXPECT_EQ(p.lastL2, 7);
    EXPECT_EQ(p.lastR2, 9);
    EXPECT_EQ(p.lastTriggersAnalog, 1);
    EXPECT_EQ(p.lastReply, r);
    EXPECT_EQ(p.readOnce, 1);
    EXPECT_EQ(p.readFromOverride, 0);
    EXPECT_EQ(p.readCount, 2u);
    EXPECT_EQ(p.lastBufferAddress, 0x1001u);
}

TEST_F(PadReplyTest, DebugSnapshotCopiesOverrideAndPorts) {
    // Taken before any port is opened, so it shows the defaults after a reset: no override,
    // buttons released, a full mask and centred sticks.
    const PadDebugState fresh = PadDebugSnapshot();
    EXPECT_EQ(fresh.overrideOn, 0);
    EXPECT_EQ(fresh.overrideButtons, 0xFFFF);
    EXPECT_EQ(fresh.ports[1].buttonInfoMask, 0xFFFF);
    EXPECT_EQ(fresh.ports[1].lastButtons, 0xFFFF);
    EXPECT_EQ(fresh.ports[1].lastLy, 128);
    openPort(1, true, true, 0x00F0);
    PadSetOverride(0x7FFF, 1, 2, 3, 4);
    const Reply r = read(1);
    const PadDebugState d = PadDebugSnapshot();
    EXPECT_EQ(d.overrideOn, 1);
    EXPECT_EQ(d.overrideButtons, 0x7FFF);
    EXPECT_EQ(d.overrideLx, 1);
    EXPECT_EQ(d.overrideRy, 4);
    EXPECT_EQ(d.ports[1].open, 1);
    EXPECT_EQ(d.ports[1].pressure, 1);
    EXPECT_EQ(d.ports[1].readFromOverride, 1);
    EXPECT_EQ(d.ports[1].buttonInfoMask, 0x00F0);
    // No host snapshot was published, so these buttons can only have come from the override.
    EXPECT_EQ(d.ports[1].lastButtons, 0x7FFF);
    EXPECT_EQ(d.ports[1].readCount, 1u);
    EXPECT_EQ(d.ports[1].lastBufferAddress, 0x1001u);
    EXPECT_EQ(d.ports[1].lastReply, r);
    EXPECT_EQ(d.ports[0].open, 0);
}

TEST(PadAxis, ToByte) {
    EXPECT_EQ(PadAxisToByte(-1.0f), 0);
    EXPECT_EQ(PadAxisToByte(0.0f), 128);
    EXPECT_EQ(PadAxisToByte(1.0f), 255);
    EXPECT_EQ(PadAxisToByte(5.0f), 255);
    EXPECT_EQ(PadAxisToByte(-5.0f), 0);
    // The expected bytes fit (v + 1) * 127.5 rounded to nearest: 0.7071 gives 217.66, so 218, and
    // -0.7071 gives 37.34, so 37.
    EXPECT_EQ(PadAxisToByte(0.70710678f), 218);
    EXPECT_EQ(PadAxisToByte(-0.70710678f), 37);
    // NaN needs a rule of its own, because converting it to an integer is undefined; it counts as
    // centred.
    EXPECT_EQ(PadAxisToByte(std::nanf("")), 128);
}

TEST_F(PadReplyTest, MouseAndWheelBindingsNeedFocus) {
    std::array<std::vector<PadBinding>, kPadInputCount> b{};
    b[5] = {PadBinding{kPadBindMouse, 0}};
    b[8] = {PadBinding{kPadBindWheelUp, 0}};
    b[9] = {PadBinding{kPadBindKey, 600}, PadBinding{kPadBindMouse, 9}};
    PadHostSnapshot s;
    s.mouseButtons[0] = 1;
    // The mouse button is already down, so the missing focus alone makes this inactive.
    EXPECT_FALSE(PadBindingActive(5, b, s, 0));
    s.focused = 1;
    EXPECT_TRUE(PadBindingActive(5, b, s, 0));
    PadPublishWheelPulses(1000, 0);
    // The pulse's end time is inclusive: published as 1000, it is active at 1000 and over at 1001.
    EXPECT_TRUE(PadBindingActive(8, b, s, 1000));
    EXPECT_FALSE(PadBindingActive(8, b, s, 1001));
    EXPECT_FALSE(PadBindingActive(9, b, s, 0));
    EXPECT_FALSE(PadBindingActive(24, b, s, 0));
}

// The game thread reads both ports and drives the motors while the main thread
// publishes snapshots and bindings and flips the block, the preset and rumble.
TEST_F(PadReplyTest, GameAndMainThreadsShareThePadLayer) {
    openPort(0, true, true);
    openPort(1, true, false);
    std::atomic<bool> stop{false};
    std::thread game([&] {
        Reply r{};
        for (int i = 0; i < 2000; ++i) {
            // EXPECT, not ASSERT: a failed ASSERT would return from the lambda before stop is set,
            // and the main loop would never end.
            EXPECT_TRUE(padReadReply(0, 0, r.data(), 0x100));
            EXPECT_TRUE(padReadReply(1, 0, r.data(), 0x200));
            // Held for the motor fields and the rumble call together, and released at the end of
            // each pass, before the next reads.
            std::lock_guard<std::mutex> lock(padPortMutex());
            PadPortState& p = padPortsLocked()[static_cast<size_t>(i & 1)];
            p.smallMotor = static_cast<uint8_t>(i & 0xFF);
            p.largeMotor = static_cast<uint8_t>((i >> 3) & 0xFF);
            PadApplyRumble(i & 1, p, false);
        }
        stop = true;
    });
    int n = 0;
    while (!stop) {
        PadHostSnapshot s = focusedWithPads();
        s.keys['W'] = static_cast<uint8_t>(n & 1);
        s.devices[0].lx = static_cast<uint8_t>(n);
        PadPublishHostSnapshot(s);
        PadSetBindingText(5, (n & 1) ? "Space, MouseLeft" : "X");
        // Each setting follows its own bit of n, so the block, preset, rumble and camera run
        // through their combinations.
        PadSetGuestInputBlocked((n & 4) != 0);
        PadSetControlPreset(n & 1);
        PadSetRumbleEnabled((n & 8) == 0);
        PadPublishMouseCameraValue((n & 2) ? (kPadMouseCameraValid | 0x1020u) : kPadMouseCameraNone);
        PadPublishWheelPulses(n, n);
        if ((n & 31) == 0) PadStopAllRumble();
        // Empties the log on each pass; this loop has no fixed length, so the log could otherwise
        // keep growing.
        PadTakeRumbleLog();
        ++n;
    }
    // Join before taking the lock: the game thread needs that mutex to finish, so the other order
    // could deadlock.
    game.join();
    std::lock_guard<std::mutex> lock(padPortMutex());
    // The counts are exact, so no read may be lost or refused while the settings change.
    EXPECT_EQ(padPortsLocked()[0].readCount, 2000u);
    EXPECT_EQ(padPortsLocked()[1].readCount, 2000u);
}

}  // namespace

// The mouse camera and the wheel pulses against a fake window: capture, the neutral
// capture frame, scaling, smoothing and the cut, invert Y, hold-to-look, the wheel's
// 85 ms pulses as bindings see them, the menu and focus rules.
#include "input/pad_mouse_camera.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>

#include "input/pad_bindings.h"
#include "input/pad_layer_reset.h"
#include "input/pad_override.h"
#include "input/pad_ports.h"
#include "input/pad_reply.h"
#include "input/pad_rumble.h"
#include "tests/support/pad_rumble_log.h"
#include "tests/input/fake_host_pads.h"

namespace {

using namespace pad_fakes;

class PadMouseCameraTest : public ::testing::Test {
protected:
    void SetUp() override {
        PadResetLayerAndRumbleLogForTest();
        PadSetClockForTest(fakeClock);  // the reset put the steady clock back
    }
    void TearDown() override { PadResetLayerAndRumbleLogForTest(); }
    uint32_t frame(float dx, float dy) {
        window.dx = dx;
        window.dy = dy;
        PadMouseCameraUpdate();
        return PadMouseCameraValue();
    }
    FakeWindow window;
    FakeClock clock;
};

TEST_F(PadMouseCameraTest, CapturedCameraScalesSmoothsAndCuts) {
    PadSetMouseCamera(true, 1.0f, false);
    EXPECT_EQ(frame(500, 0), kPadMouseCameraNone);  // the capture frame stays neutral
    EXPECT_TRUE(window.cursorDisabled);
    EXPECT_EQ(frame(10, 0), kPadMouseCameraValid | (128u << 8) | 165u);  // 0.45 -> 0.2925
    // Decay by 0.35 per frame: 0.102, 0.036, then 0.0125 falls under the cut.
    EXPECT_EQ(frame(0, 0), kPadMouseCameraValid | (128u << 8) | PadAxisToByte(0.2925f * 0.35f));
    EXPECT_EQ(frame(0, 0) & kPadMouseCameraValid, kPadMouseCameraValid);
    EXPECT_EQ(frame(0, 0), kPadMouseCameraNone);
    EXPECT_EQ(frame(0, 0), kPadMouseCameraNone);
    // Full deflection is clamped; sensitivity 2 doubles the scale.
    PadSetMouseCamera(true, 2.0f, false);
    EXPECT_EQ(frame(0, -1000), kPadMouseCameraValid | (PadAxisToByte(-0.65f) << 8) | 128u);
    PadSetMouseCamera(true, 1.0f, true);  // invert Y: moving down drives the stick up
    PadResetMouseCameraForTest();
    window.cursorDisabled = false;
    frame(0, 0);
    const uint32_t v = frame(0, 10);
    EXPECT_LT((v >> 8) & 0xFF, 128u);
    EXPECT_EQ(v & 0xFF, 128u);
    // Switching the camera off releases the cursor on the next frame.
    PadSetMouseCameraEnabled(false);
    EXPECT_EQ(frame(10, 10), kPadMouseCameraNone);
    EXPECT_FALSE(window.cursorDisabled);
}

TEST_F(PadMouseCameraTest, HoldToLookWithoutCapture) {
    EXPECT_EQ(frame(10, 0), kPadMouseCameraNone);
    window.mouse[1] = true;
    EXPECT_EQ(frame(10, 0), kPadMouseCameraValid | (128u << 8) | 165u);  // no capture frame here
    EXPECT_EQ(window.disableCalls, 0);
    window.mouse[1] = false;
    EXPECT_EQ(frame(10, 0), kPadMouseCameraNone);
    window.mouse[1] = true;
    EXPECT_EQ(frame(10, 0), kPadMouseCameraValid | (128u << 8) | 165u);  // smoothing started over
}

TEST_F(PadMouseCameraTest, MenuOpenOrUnfocusedReleasesEverything) {
    PadSetMouseCamera(true, 1.0f, false);
    frame(0, 0);
    EXPECT_NE(frame(10, 0), kPadMouseCameraNone);
    PadSetGuestInputBlocked(true);
    window.wheel = 1;
    window.mouse[1] = true;
    EXPECT_EQ(frame(10, 0), kPadMouseCameraNone);
    EXPECT_FALSE(window.cursorDisabled);
    EXPECT_EQ(PadWheelUpEndMs(), 0);
    PadSetGuestInputBlocked(false);
    window.wheel = 0;
    EXPECT_EQ(frame(10, 0), kPadMouseCameraNone);  // captured again: a capture frame
    EXPECT_NE(frame(10, 0), kPadMouseCameraNone);

    // Unfocused: rumble stops on every frame, the pulses end, the cursor is released.
    {
        std::lock_guard<std::mutex> lock(padPortMutex());
        PadPortState& p = padPortsLocked()[0];
        p.smallMotor = 255;
        p.rumbleSent = 1;
        p.lastSentSmall = 255 * 257;
    }
    window.focused = false;
    PadPublishWheelPulses(5, 6);
    EXPECT_EQ(frame(10, 0), kPadMouseCameraNone);
    EXPECT_FALSE(window.cursorDisabled);
    EXPECT_EQ(PadWheelUpEndMs(), 0);
    EXPECT_EQ(PadWheelDownEndMs(), 0);
    const auto log = PadTakeRumbleLog();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].small, 0);
    {
        std::lock_guard<std::mutex> lock(padPortMutex());
        EXPECT_EQ(padPortsLocked()[0].smallMotor, 0);
        padPortsLocked()[0].smallMotor = 7;  // what the game asks for while unfocused
    }
    frame(0, 0);
    std::lock_guard<std::mutex> lock(padPortMutex());
    EXPECT_EQ(padPortsLocked()[0].smallMotor, 0);
}

TEST_F(PadMouseCameraTest, NoWindowMeansNoCameraInput) {
    PadPublishMouseCameraValue(kPadMouseCameraValid | 0x1234);
    window.ready = false;
    EXPECT_EQ(frame(10, 0), kPadMouseCameraNone);
    PadSetHostWindow(nullptr);
    PadPublishMouseCameraValue(kPadMouseCameraValid | 0x1234);
    PadMouseCameraUpdate();
    EXPECT_EQ(PadMouseCameraValue(), kPadMouseCameraNone);
    PadSetHostWindow(&window);
}

TEST_F(PadMouseCameraTest, WheelNotchesArePulsesOf85Ms) {
    std::array<std::vector<PadBinding>, kPadInputCount> bindings{};
    bindings[8] = {PadBinding{kPadBindWheelUp, 0}};
    bindings[9] = {PadBinding{kPadBindWheelDown, 0}};
    PadHostSnapshot snap;
    snap.valid = snap.windowReady = snap.focused = 1;
    const int64_t t0 = clock.now();
    window.wheel = 0.04f;  // too small
    PadMouseCameraUpdate();
    EXPECT_FALSE(PadBindingActive(8, bindings, snap, t0));
    window.wheel = 1.0f;
    PadMouseCameraUpdate();
    window.wheel = 0.0f;
    clock.advance(50);
    PadMouseCameraUpdate();  // a frame without movement keeps the pulse
    EXPECT_TRUE(PadBindingActive(8, bindings, snap, t0 + 85));
    EXPECT_FALSE(PadBindingActive(8, bindings, snap, t0 + 86));
    EXPECT_FALSE(PadBindingActive(9, bindings, snap, t0));
    window.wheel = -0.5f;
    PadMouseCameraUpdate();
    EXPECT_TRUE(PadBindingActive(9, bindings, snap, t0 + 50 + 85));
    EXPECT_TRUE(PadBindingActive(8, bindings, snap, t0 + 85));  // the other pulse runs on
    window.wheel = std::numeric_limits<float>::quiet_NaN();
    clock.advance(1000);
    PadMouseCameraUpdate();
    EXPECT_FALSE(PadBindingActive(9, bindings, snap, clock.now()));
}

}  // namespace

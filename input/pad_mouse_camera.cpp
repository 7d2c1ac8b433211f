/*
 * Runs once per frame to turn wheel movement into timed pulses and mouse movement into a smoothed
 * right-stick value, both published through the host snapshot's atomics. Focus, the guest-input
 * block and the mouse-camera setting decide whether the cursor is captured, and the capture state
 * then decides whether movement is read. Capture and smoothing persist between calls in one
 * unlocked static, so calls must stay on one thread.
 */
#include "input/pad_mouse_camera.h"

#include <algorithm>
#include <cmath>

#include "input/pad_bindings.h"
#include "input/pad_host_poll.h"
#include "input/pad_host_snapshot.h"
#include "input/pad_override.h"
#include "input/pad_reply.h"
#include "input/pad_rumble.h"

namespace {

struct CameraState {
    bool captured = false;
    float smoothedX = 0.0f;
    float smoothedY = 0.0f;
};
CameraState camera;

constexpr int64_t kWheelPulseMs = 85;
constexpr float kSensitivityScale = 0.045f;
// The two weights add up to 1, so a steady input settles at its own value and the result stays
// within -1..1.
constexpr float kSmoothingNew = 0.65f;
constexpr float kSmoothingOld = 0.35f;
constexpr float kCut = 0.015f;

}  // namespace

void PadMouseCameraUpdate() {
    PadHostWindow* w = PadGetHostWindow();
    if (!w || !w->windowReady()) {
        PadPublishMouseCameraValue(kPadMouseCameraNone);
        return;
    }
    const bool focused = w->windowFocused();
    const bool blocked = PadGuestInputBlocked();
    const bool on = PadGetMouseCamera();
    bool wanted = false;
    if (!focused) {
        PadStopAllRumble();
        PadPublishWheelPulses(0, 0);
    } else if (!blocked) {
        const float wheel = w->mouseWheel();
        if (std::isfinite(wheel)) {
            int64_t up = PadWheelUpEndMs(), down = PadWheelDownEndMs();
            // A movement restarts only its own direction: a wheel-up at 1000 ms ends at 1085, and
            // the down time is kept.
            if (wheel > 0.05f) up = padNowMs() + kWheelPulseMs;
            else if (wheel < -0.05f) down = padNowMs() + kWheelPulseMs;
            PadPublishWheelPulses(up, down);
        }
        wanted = on;
    }

    bool capturedNow = false;
    // The cursor calls run only when the wanted state changes; losing focus or opening the block
    // makes it false and so frees the cursor.
    if (wanted != camera.captured) {
        if (wanted) {
            w->disableCursor();
            capturedNow = true;
        } else {
            w->enableCursor();
        }
        camera.captured = wanted;
    }

    const bool holdToLook = focused && !blocked && !on && w->mouseButtonDown(1);
    // On the capture frame the cursor jumps to the centre: that jump is not camera motion.
    if ((camera.captured && !capturedNow) || holdToLook) {
        float dx = 0.0f, dy = 0.0f;
        w->mouseDelta(dx, dy);
        // With sensitivity 1, a 10 pixel move gives 0.45, and from rest the smoothed value becomes
        // 0.65 * 0.45 = 0.2925.
        const float s = PadGetMouseSensitivity() * kSensitivityScale;
        const float x = std::clamp(dx * s, -1.0f, 1.0f);
        const float y = std::clamp((PadGetMouseInvertY() ? -dy : dy) * s, -1.0f, 1.0f);
        camera.smoothedX = kSmoothingNew * x + kSmoothingOld * camera.smoothedX;
        camera.smoothedY = kSmoothingNew * y + kSmoothingOld * camera.smoothedY;
        // Smoothing alone would only approach zero; the cut ends the tail. From 0.2925 with the
        // mouse still, the values are 0.102, 0.036, then 0.0125, which becomes 0.
        if (std::fabs(camera.smoothedX) < kCut) camera.smoothedX = 0.0f;
        if (std::fabs(camera.smoothedY) < kCut) camera.smoothedY = 0.0f;
        const uint32_t rx = PadAxisToByte(camera.smoothedX);
        const uint32_t ry = PadAxisToByte(camera.smoothedY);
        // X byte 200 with Y at rest packs to 0x80C8, or 0x180C8 with the valid bit. Both bytes at
        // 128 give 0x8080, the same as no camera input.
        uint32_t value = ry * 256u + rx;
        if (rx != 128 || ry != 128) value |= kPadMouseCameraValid;
        PadPublishMouseCameraValue(value);
    } else {
        // Dropped so that the next look starts from rest instead of carrying on the old motion.
        camera.smoothedX = 0.0f;
        camera.smoothedY = 0.0f;
        PadPublishMouseCameraValue(kPadMouseCameraNone);
    }
}

void PadResetMouseCameraForTest() { camera = CameraState{}; }

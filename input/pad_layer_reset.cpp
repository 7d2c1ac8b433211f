/*
 * Resets each part of the pad layer in turn through that part's own function, apart from the ports
 * and the frame counter, which it clears directly.
 */
#include "input/pad_layer_reset.h"

#include <mutex>

#include "input/pad_bindings.h"
#include "input/pad_host_poll.h"
#include "input/pad_host_snapshot.h"
#include "input/pad_mouse_camera.h"
#include "input/pad_override.h"
#include "input/pad_ports.h"
#include "input/pad_rumble.h"

void PadResetLayerForTest() {
    PadSetRumbleEnabled(true);
    {
        std::lock_guard<std::mutex> lock(padPortMutex());
        // Filled here because PadResetPorts would also run the rumble stop.
        padPortsLocked().fill(PadPortState{});
        padFrameCounter().store(0);
    }
    PadResetOverride();
    PadSetGuestInputBlocked(false);
    PadResetHostInput();
    PadResetHostPollForTest();
    PadResetMouseCameraForTest();
    PadSetClockForTest(nullptr);
    PadSetDeadzone(0.12f);
    PadSetControlPreset(0);
    PadResetAllBindings();
}

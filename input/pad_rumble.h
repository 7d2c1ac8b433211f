#pragma once
// The game's vibration motors: the global rumble switch and the per-port bookkeeping
// that hands a motor value on only when it differs from what was last handed on, to the
// host pad on the port (a HID pad, else an XInput pad; window-layer pads have no
// motors). Lock order: pad port, then host input (taken and released), then the HID
// backend's command mutex.

#include <cstdint>

struct PadPortState;

// Re-evaluates one port's motors (s, l = the game's values, or 0 and 0 while the switch
// is off). Without force an unchanged value, or 0/0 on a port that never rumbled, sends
// nothing. The caller holds the pad-port mutex.
void PadApplyRumble(int port, PadPortState& record, bool force);
// Zeroes every port's motors, sends 0/0 where something non-zero was last sent, then
// stops the HID and XInput motors. The caller holds the pad-port mutex.
void PadStopAllRumbleLocked();
// PadStopAllRumbleLocked under the pad-port mutex.
void PadStopAllRumble();
// Stores the switch, then re-applies both ports (forced while switching off).
void PadSetRumbleEnabled(bool enabled);
bool PadGetRumbleEnabled();

// Hands a port's motor values to the host pad on that port; ports other than 0 and 1
// are ignored. The caller holds the pad-port mutex.
void PadSendRumble(int port, uint8_t small, uint8_t large);
// Vibration of an XInput user (left = large motor, right = small, 16-bit); sets the
// user's motor-running flag to "succeeded and not zero". Users above 3 are ignored.
void XInputSendRumble(int user, uint16_t leftSpeed, uint16_t rightSpeed);
// A colour flash on the HID pads' light bars; nothing without a connected HID pad.
void PadFlashLightbar(uint8_t red, uint8_t green, uint8_t blue, uint32_t durationMs);
// The last flash asked for (all 0 before the first), for tests and the debugger.
struct PadLightbarFlash {
    uint8_t red = 0, green = 0, blue = 0;
    uint32_t durationMs = 0;
};
PadLightbarFlash PadLastLightbarFlash();

// Test seam: every command PadSendRumble is asked to send is also handed to this
// observer, under the pad-port mutex; nullptr removes it.
using PadRumbleObserver = void (*)(int port, uint8_t small, uint8_t large);
void PadSetRumbleObserverForTest(PadRumbleObserver observer);

#pragma once
// Host pad polling: once per host frame the main thread reads the window's keyboard and
// mouse, the Sony pads of the HID backend, the XInput pads and the window layer's other
// game pads, assigns the first two pads found to PS2 ports 0 and 1 and commits the
// result as the host snapshot (input/pad_host_snapshot.h). The same pass raises the
// host-menu toggle edge, resets ports whose pad changed and stops rumble on focus loss.
//
// The pad layer does not own the window: the host installs a `PadHostWindow` over its
// window layer. Without one the window counts as not ready (no keys, no mouse, no
// window-layer pads, no XInput), while HID pads are still read.
//
// Main thread only, except `PadTakeMenuToggle` and the snapshot readers, which lock.

#include <array>
#include <atomic>
#include <cstdint>
#include <string>

#include "input/pad_host_snapshot.h"
#include "input/pad_menu.h"

struct DualSenseSlotState;

// The window layer as host polling and the mouse camera read it. Key codes, mouse
// buttons, gamepad buttons (1..17) and axes (0..5, triggers resting at -1) use the
// window layer's raylib-shaped numbering.
class PadHostWindow {
public:
    virtual ~PadHostWindow() = default;
    virtual bool windowReady() = 0;
    virtual bool windowFocused() = 0;
    virtual bool keyDown(int key) = 0;
    virtual bool mouseButtonDown(int button) = 0;
    virtual bool gamepadAvailable(int gamepad) = 0;
    virtual const char* gamepadName(int gamepad) = 0;  // may be null
    virtual bool gamepadButtonDown(int gamepad, int button) = 0;
    virtual float gamepadAxis(int gamepad, int axis) = 0;
    // Mouse movement of this frame in pixels, and the larger of the two wheel axes.
    virtual void mouseDelta(float& dx, float& dy) = 0;
    virtual float mouseWheel() = 0;
    // Hides the cursor, locks it to the window and centres it; and back.
    virtual void disableCursor() = 0;
    virtual void enableCursor() = 0;
};
// Installs the window the poll and the mouse camera read (null: no window).
void PadSetHostWindow(PadHostWindow* window);
PadHostWindow* PadGetHostWindow();

// The HID backend as polling and rumble see it; the default is `DualSenseHid::instance()`.
class PadHidPads {
public:
    virtual ~PadHidPads() = default;
    virtual void start() = 0;
    virtual bool readSlot(int slot, DualSenseSlotState& out) = 0;
    virtual bool anyConnected() = 0;
    virtual void setRumble(int slot, uint8_t smallMotor, uint8_t largeMotor) = 0;
    virtual void clearRumble() = 0;
    virtual void flashLightbar(uint8_t red, uint8_t green, uint8_t blue, uint32_t durationMs) = 0;
};
class DualSenseHid;
// The pad layer's view of one backend.
class DualSenseHidPads : public PadHidPads {
public:
    explicit DualSenseHidPads(DualSenseHid& hid) : hid_(hid) {}
    void start() override;
    bool readSlot(int slot, DualSenseSlotState& out) override;
    bool anyConnected() override;
    void setRumble(int slot, uint8_t smallMotor, uint8_t largeMotor) override;
    void clearRumble() override;
    void flashLightbar(uint8_t red, uint8_t green, uint8_t blue, uint32_t durationMs) override;

private:
    DualSenseHid& hid_;
};
// The backend in use (a test's, else the process's).
PadHidPads& padHidPads();
// Stops and joins the process's HID reader thread (the pads get their farewell report);
// the next poll with a window starts it again.
void PadStopHidBackend();
// Replaces the HID backend for tests; null puts the real one back.
void PadSetHidPadsForTest(PadHidPads* pads);

// The XInput records and entry points (each possibly null). Results: 0 success, any
// other value no pad or failure.
struct XInputGamepad {
    uint16_t buttons = 0;
    uint8_t leftTrigger = 0, rightTrigger = 0;
    int16_t thumbLX = 0, thumbLY = 0, thumbRX = 0, thumbRY = 0;
};
struct XInputState {
    uint32_t packetNumber = 0;
    XInputGamepad gamepad;
};
struct XInputVibration {
    uint16_t leftMotorSpeed = 0;   // the large, low-frequency motor
    uint16_t rightMotorSpeed = 0;  // the small, high-frequency motor
};
struct XInputCapabilities {
    uint8_t type = 0, subType = 0;
    uint16_t flags = 0;  // 0x0002: wireless
    XInputGamepad gamepad;
    XInputVibration vibration;
};
inline constexpr uint32_t kXInputFlagGamepad = 0x00000001;
inline constexpr uint16_t kXInputCapsWireless = 0x0002;
inline constexpr uint16_t kXInputGuide = 0x0400;
struct XInputApi {
    uint32_t (*getState)(uint32_t user, XInputState* state) = nullptr;
    uint32_t (*getStateEx)(uint32_t user, XInputState* state) = nullptr;  // also reports the guide bit
    uint32_t (*setState)(uint32_t user, XInputVibration* vibration) = nullptr;
    uint32_t (*getCapabilities)(uint32_t user, uint32_t flags, XInputCapabilities* caps) = nullptr;
};
// The system's XInput, loaded once per process. There is no XInput library on this
// platform: the table stays empty and that source of pads is simply absent.
XInputApi loadXInputApi();
// The table polling and rumble use: a test's table when one is set, else loadXInputApi.
XInputApi padXInputApi();
void PadSetXInputApiForTest(const XInputApi* api);
inline constexpr int kXInputUsers = 4;
// Set when the last nonzero vibration command of the user succeeded; exchanged by the
// rumble stop on any thread.
std::atomic<bool>& padXInputMotorRunning(int user);

// Steady-clock milliseconds for menu repeats and wheel pulses; tests install their own
// (null puts the steady clock back).
using PadClock = int64_t (*)();
void PadSetClockForTest(PadClock clock);
int64_t padNowMs();

void padHostPoll();
// Clears the held states and repeat timers of PadMenuNavigation.
void PadResetMenuRepeat();

struct PadHostDeviceDescription {
    uint8_t family = kPadFamilyNone;
    uint8_t connection = 0;
    std::string name;
};
// The pad on port 0 or 1 as the last committed snapshot has it; zeros and an empty name
// for other ports, before the first poll and without a pad.
PadHostDeviceDescription PadHostDeviceInfo(int port);
// A HID pad is connected, or a snapshot device sits on a HID slot.
bool PadDualSenseConnected();

// Name tests on the lower-cased name.
PadDeviceFamily PadDeviceFamilyFromName(const std::string& name);
bool PadIsPlayStationName(const std::string& name);
bool PadIsXboxName(const std::string& name);

// A stick (x, y in -1..1, y positive down) through the radial dead zone, rescaled to full
// travel: two bytes, 128 at rest.
std::array<uint8_t, 2> PadStickToBytes(float x, float y, float deadZone);

// The changed ports' last input becomes neutral and their motor bookkeeping zero, with
// no motor command. Takes the pad-port mutex.
void PadResetDisconnectedPorts(const std::array<bool, 2>& changed);

// Back to the start: no previous poll, no XInput users, no held menu states, no capture.
void PadResetHostPollForTest();

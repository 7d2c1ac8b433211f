/*
 * Takes motor values from a port record to the physical pad. PadApplyRumble filters out repeats
 * and PadSendRumble picks the device from the host snapshot. The records need the pad-port mutex,
 * while the switch and the observer are atomics. A running flag for each XInput user lets the stop
 * path reach motors of pads that no longer sit on a port. Light bar flashes are separate and have
 * their own mutex.
 */
#include "input/pad_rumble.h"

#include <atomic>
#include <mutex>

#include "input/pad_host_poll.h"
#include "input/pad_host_snapshot.h"
#include "input/pad_ports.h"

namespace {

std::atomic<bool> rumbleEnabled{true};

// Stored with release and loaded with acquire, so whatever was prepared before setting the
// observer is visible when it is called.
std::atomic<PadRumbleObserver> rumbleObserver{nullptr};

}  // namespace

void XInputSendRumble(int user, uint16_t leftSpeed, uint16_t rightSpeed) {
    if (user < 0 || user >= kXInputUsers) return;
    const XInputApi api = padXInputApi();
    // Without the XInput function nothing is sent and the running flag keeps its value.
    if (!api.setState) return;
    XInputVibration v;
    v.leftMotorSpeed = leftSpeed;
    v.rightMotorSpeed = rightSpeed;
    const bool ok = api.setState(static_cast<uint32_t>(user), &v) == 0;
    padXInputMotorRunning(user).store(ok && (leftSpeed != 0 || rightSpeed != 0), std::memory_order_relaxed);
}

void PadSendRumble(int port, uint8_t small, uint8_t large) {
    if (port != 0 && port != 1) return;
    // Called before the device lookup, so the observer also sees commands for a port with no pad.
    if (const PadRumbleObserver observe = rumbleObserver.load(std::memory_order_acquire)) observe(port, small, large);
    // Both stay -1 when the snapshot is not valid or no pad is connected, and then no device is
    // addressed.
    int32_t slot = -1, user = -1;
    {
        // Released before the HID command mutex is taken.
        std::lock_guard<std::mutex> lock(padHostInputMutex());
        const PadHostSnapshot& s = padHostSnapshotLocked();
        const PadHostDevice& d = s.devices[static_cast<size_t>(port)];
        if (s.valid && d.connected) {
            slot = d.dualSenseSlot;
            user = d.xinputUser;
        }
    }
    // HID pads take the 8-bit values, XInput pads 16-bit ones; window-layer pads have no motors.
    if (slot >= 0) padHidPads().setRumble(slot, small, large);
    else if (user >= 0) XInputSendRumble(user, static_cast<uint16_t>(large * 257u), static_cast<uint16_t>(small * 257u));
}

namespace {
std::mutex& lightbarFlashMutex() {
    static std::mutex m;
    return m;
}
PadLightbarFlash& lastLightbarFlash() {
    static PadLightbarFlash f;
    return f;
}
}  // namespace

void PadFlashLightbar(uint8_t red, uint8_t green, uint8_t blue, uint32_t durationMs) {
    {
        // The lock ends before the HID call, so it is not held while the backend works.
        std::lock_guard<std::mutex> lock(lightbarFlashMutex());
        lastLightbarFlash() = {red, green, blue, durationMs};
    }
    padHidPads().flashLightbar(red, green, blue, durationMs);
}

PadLightbarFlash PadLastLightbarFlash() {
    std::lock_guard<std::mutex> lock(lightbarFlashMutex());
    return lastLightbarFlash();
}

void PadSetRumbleObserverForTest(PadRumbleObserver observer) { rumbleObserver.store(observer, std::memory_order_release); }

void PadApplyRumble(int port, PadPortState& record, bool force) {
    const bool on = rumbleEnabled.load(std::memory_order_relaxed);
    const uint8_t s = on ? record.smallMotor : 0;
    const uint8_t l = on ? record.largeMotor : 0;
    // Multiplying by 257 spreads 8 bits over 16 exactly: 0x80 becomes 0x8080 and 0xFF becomes
    // 0xFFFF.
    const uint16_t sentLarge = static_cast<uint16_t>(l * 257u);
    const uint16_t sentSmall = static_cast<uint16_t>(s * 257u);
    if (!force) {
        // After large = 128 was sent, another 128 stops here, while 0/0 differs from the stored
        // value and goes out to end the vibration.
        if (record.rumbleSent && record.lastSentLarge == sentLarge && record.lastSentSmall == sentSmall) return;
        if (!record.rumbleSent && s == 0 && l == 0) return;
    }
    // These fields hold what was asked for, not what a device accepted, as PadSendRumble returns
    // no result.
    record.lastSentLarge = sentLarge;
    record.lastSentSmall = sentSmall;
    record.rumbleSent = 1;
    PadSendRumble(port, s, l);
}

void PadStopAllRumbleLocked() {
    auto& ports = padPortsLocked();
    for (int i = 0; i < kPadPortCount; ++i) {
        PadPortState& p = ports[static_cast<size_t>(i)];
        p.smallMotor = 0;
        p.largeMotor = 0;
        // rumbleSent stays set; with the sent values at 0, a following 0/0 counts as unchanged.
        if (p.rumbleSent && (p.lastSentLarge != 0 || p.lastSentSmall != 0)) {
            p.lastSentLarge = 0;
            p.lastSentSmall = 0;
            PadSendRumble(i, 0, 0);
        }
    }
    padHidPads().clearRumble();
    const XInputApi api = padXInputApi();
    for (int user = 0; user < kXInputUsers; ++user) {
        // The exchange clears the flag and tells whether the motor was running, so idle users get
        // no call.
        if (!padXInputMotorRunning(user).exchange(false)) continue;
        if (!api.setState) continue;
        XInputVibration stop;
        api.setState(static_cast<uint32_t>(user), &stop);
    }
}

void PadStopAllRumble() {
    std::lock_guard<std::mutex> lock(padPortMutex());
    PadStopAllRumbleLocked();
}

void PadSetRumbleEnabled(bool enabled) {
    // Must come before the loop, because PadApplyRumble reads the switch. Switching on sends the
    // motor values still kept in the records.
    rumbleEnabled.store(enabled, std::memory_order_relaxed);
    std::lock_guard<std::mutex> lock(padPortMutex());
    auto& ports = padPortsLocked();
    for (int i = 0; i < kPadPortCount; ++i) PadApplyRumble(i, ports[static_cast<size_t>(i)], !enabled);
}

bool PadGetRumbleEnabled() { return rumbleEnabled.load(std::memory_order_relaxed); }

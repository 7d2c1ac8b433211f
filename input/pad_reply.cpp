/*
 * Answers one pad read in three stages: it copies the port's mode bits, gathers buttons and sticks
 * into a WorkingInput, then lays the values out as reply bytes and notes them in the port record.
 * Buttons are active low at every stage, so a held button is a 0 bit. The WorkingInput starts as
 * an idle pad, and a source that has nothing to say simply leaves it that way. Sources run in a
 * fixed order because a later one builds on what an earlier one wrote.
 */
#include "input/pad_reply.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>

#include "input/pad_bindings.h"
#include "input/pad_buttons.h"
#include "input/pad_host_poll.h"
#include "input/pad_override.h"
#include "input/pad_ports.h"

namespace {

// What one read hands the guest before it becomes the reply bytes.
struct WorkingInput {
    uint16_t buttons = 0xFFFF;
    uint8_t rx = 128, ry = 128, lx = 128, ly = 128;
    uint8_t l2 = 0, r2 = 0;
    // Set to 1 only by a host pad with analog triggers; while it is 0 the pressure bytes ignore l2
    // and r2.
    uint16_t triggersAnalog = 0;
};

// Reply button bit of pad inputs 0..15.
constexpr std::array<uint8_t, 16> kInputButtonBit = {4, 6, 7, 5, 15, 14, 13, 12, 10, 11, 8, 9, 3, 0, 1, 2};

// The button bit of each pressure byte 8..19.
constexpr std::array<uint8_t, 12> kPressureBits = {5, 7, 4, 6, 12, 13, 14, 15, 10, 11, 8, 9};

// Numbering goes on after the 16 buttons, because the same number indexes the bindings array.
enum : int {
    kLsUp = 16, kLsDown, kLsLeft, kLsRight, kRsUp, kRsDown, kRsLeft, kRsRight,
};


// A stick from two pairs of direction inputs; false (stick untouched) when neither
// direction of either axis is held.
bool keyStick(const std::array<std::vector<PadBinding>, kPadInputCount>& b, const PadHostSnapshot& s, int64_t now,
              int up, int down, int left, int right, uint8_t& outX, uint8_t& outY) {
    // Opposite directions cancel: left and right held together give x = 0, and with no vertical
    // key the stick then counts as untouched.
    float x = (PadBindingActive(right, b, s, now) ? 1.0f : 0.0f) - (PadBindingActive(left, b, s, now) ? 1.0f : 0.0f);
    float y = (PadBindingActive(down, b, s, now) ? 1.0f : 0.0f) - (PadBindingActive(up, b, s, now) ? 1.0f : 0.0f);
    if (x == 0.0f && y == 0.0f) return false;
    // A diagonal has length 1.414, so right and down shrink to 0.707 each and both bytes become
    // 218 instead of 255.
    const float len = std::sqrt(x * x + y * y);
    if (len > 1.0f) {
        x /= len;
        y /= len;
    }
    outX = PadAxisToByte(x);
    outY = PadAxisToByte(y);
    return true;
}

// Layers the sources over the idle values. A connected host pad replaces them; on port 0 the
// bindings can then only press buttons, by clearing bits, and overwrite a stick.
void mergeHostInput(int32_t port, bool analog, WorkingInput& in) {
    const PadHostSnapshot snap = PadCopyHostSnapshot();
    if (!snap.valid) return;
    const bool active = snap.windowReady && snap.focused;
    // padReadReply has already limited port to 0 and 1, so it can index the devices directly.
    const PadHostDevice& dev = snap.devices[static_cast<size_t>(port)];
    if (active && dev.connected) {
        in.buttons = dev.buttons;
        // SELECT with R3 opens the host menu: the game sees R3 released.
        if ((in.buttons & pad_button::kSelect) == 0 && (in.buttons & pad_button::kR3) == 0)
            in.buttons = static_cast<uint16_t>(in.buttons | pad_button::kR3);
        in.lx = dev.lx;
        in.ly = dev.ly;
        in.rx = dev.rx;
        in.ry = dev.ry;
        if (dev.analogTriggers) {
            in.l2 = dev.l2;
            in.r2 = dev.r2;
            in.triggersAnalog = 1;
        }
    }
    if (port != 0) return;
    if (active) {
        const int64_t now = padNowMs();
        const auto bindings = PadEffectiveBindings();
        for (int i = 0; i < 16; ++i)
            if (PadBindingActive(i, bindings, snap, now))
                in.buttons = static_cast<uint16_t>(in.buttons & ~(1u << kInputButtonBit[static_cast<size_t>(i)]));
        if (analog) {
            // The result can be ignored: without a held direction the stick keeps the host pad's
            // position.
            keyStick(bindings, snap, now, kLsUp, kLsDown, kLsLeft, kLsRight, in.lx, in.ly);
            keyStick(bindings, snap, now, kRsUp, kRsDown, kRsLeft, kRsRight, in.rx, in.ry);
        }
    }
    // The camera value is never valid while the window is unfocused.
    const uint32_t camera = PadMouseCameraValue();
    // The camera gets the right stick only if both axes are still exactly centred, so a pad or key
    // that moved it wins. X is the low byte and Y the next: low bits 0xC040 give rx 0x40 and ry
    // 0xC0.
    if (analog && (camera & kPadMouseCameraValid) && in.rx == 128 && in.ry == 128) {
        in.rx = static_cast<uint8_t>(camera & 0xFF);
        in.ry = static_cast<uint8_t>((camera >> 8) & 0xFF);
    }
}

}  // namespace

uint8_t PadAxisToByte(float v) {
    // NaN would pass through the clamp, and lround has no specified result for it, so it becomes
    // the centre.
    if (std::isnan(v)) v = 0.0f;
    v = std::clamp(v, -1.0f, 1.0f);
    // The clamp keeps the rounded value within 0 to 255, so the cast cannot wrap; 0.5 gives 191.25
    // and thus 191.
    return static_cast<uint8_t>(std::lround(127.5f * v + 127.5f));
}

bool PadBindingActive(int input, const std::array<std::vector<PadBinding>, kPadInputCount>& bindings,
                      const PadHostSnapshot& snapshot, int64_t nowMs) {
    // An input number outside the table counts as not held instead of indexing past its end.
    if (input < 0 || input >= kPadInputCount) return false;
    for (const PadBinding& b : bindings[static_cast<size_t>(input)]) {
        switch (b.kind) {
        case kPadBindKey:
            // Keys are not tested for focus here, unlike the mouse; mergeHostInput asks only while
            // the window is focused.
            if (b.code >= 1 && b.code <= 511 && snapshot.keys[static_cast<size_t>(b.code)]) return true;
            break;
        case kPadBindMouse:
            if (snapshot.focused && b.code >= 0 && b.code <= 7 && snapshot.mouseButtons[static_cast<size_t>(b.code)])
                return true;
            break;
        case kPadBindWheelUp:
            if (snapshot.focused && nowMs <= PadWheelUpEndMs()) return true;
            break;
        case kPadBindWheelDown:
            if (snapshot.focused && nowMs <= PadWheelDownEndMs()) return true;
            break;
        default: break;
        }
    }
    return false;
}

bool padReadReply(int32_t port, int32_t slot, uint8_t* hostBuffer, uint32_t guestAddress) {
    if (!hostBuffer || !padPortValid(port, slot)) return false;
    bool analog = false, pressure = false;
    uint16_t infoMask = 0;
    {
        std::lock_guard<std::mutex> lock(padPortMutex());
        // This reference is good only while the lock is held, so the three values the layout needs
        // are copied out.
        const PadPortState& p = padPortsLocked()[static_cast<size_t>(port)];
        if (!p.open) return false;
        analog = p.analog != 0;
        pressure = p.pressure != 0;
        infoMask = p.buttonInfoMask;
    }

    WorkingInput in;
    const PadOverrideState o = PadGetOverride();
    const bool fromOverride = o.active;
    // An active override replaces host input altogether. Its triggers stay at 0, so pressure bytes
    // then follow the button bits alone.
    if (fromOverride) {
        in.buttons = o.buttons;
        in.rx = o.rx;
        in.ry = o.ry;
        in.lx = o.lx;
        in.ly = o.ly;
    } else if (!PadGuestInputBlocked()) {
        mergeHostInput(port, analog, in);
    }

    // Byte 0 and bytes 20 to 31 are never set and stay 0; bytes 8 to 19 stay 0 outside pressure
    // mode or where the mask leaves a button out.
    std::array<uint8_t, kPadReplySize> reply{};
    reply[1] = analog ? (pressure ? kPadModePressure : kPadModeAnalog) : kPadModeDigital;
    reply[2] = static_cast<uint8_t>(in.buttons & 0xFF);
    reply[3] = static_cast<uint8_t>(in.buttons >> 8);
    reply[4] = in.rx;
    reply[5] = in.ry;
    reply[6] = in.lx;
    reply[7] = in.ly;
    if (pressure) {
        for (size_t i = 0; i < kPressureBits.size(); ++i) {
            // Entry 0 is bit 5, so with that button held its bit is clear and reply[8] becomes
            // 0xFF; released, it becomes 0.
            const unsigned bit = kPressureBits[i];
            if (!(infoMask & (1u << bit))) continue;
            uint8_t value = (in.buttons & (1u << bit)) ? 0 : 0xFF;
            // A lightly pulled trigger reports its pressure before its digital bit is set.
            if (in.triggersAnalog && bit == 8 && in.l2) value = in.l2;
            // An analog value of 0 is not taken over, so a trigger whose button bit says held
            // keeps 0xFF.
            if (in.triggersAnalog && bit == 9 && in.r2) value = in.r2;
            reply[8 + i] = value;
        }
    }
    std::memcpy(hostBuffer, reply.data(), reply.size());

    // The record may have changed since the first lock. Only the fields about the last read are
    // written, so a mode or motor value set in between survives.
    std::lock_guard<std::mutex> lock(padPortMutex());
    PadPortState& p = padPortsLocked()[static_cast<size_t>(port)];
    p.lastButtons = in.buttons;
    p.lastRx = in.rx;
    p.lastRy = in.ry;
    p.lastLx = in.lx;
    p.lastLy = in.ly;
    p.lastL2 = in.l2;
    p.lastR2 = in.r2;
    p.lastTriggersAnalog = in.triggersAnalog;
    p.lastReply = reply;
    p.readFromOverride = fromOverride ? 1 : 0;
    p.readOnce = 1;
    p.lastBufferAddress = guestAddress;
    p.readCount += 1;
    return true;
}

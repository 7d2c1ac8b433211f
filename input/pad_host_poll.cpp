/*
 * Gathers keyboard, mouse and gamepad state into one snapshot per poll and derives the menu
 * controls from it. padHostPoll fills at most two devices, taking HID pads first, then XInput
 * users, then window-layer gamepads, and publishes the result under the host-input mutex. After
 * releasing that mutex it resets ports whose pad changed and stops rumble when focus is lost.
 * PadTakeMenuToggle consumes an edge computed by the poll, while PadMenuNavigation works on a
 * snapshot copy with its own repeat timers. Test overrides can replace the HID backend, the XInput
 * table and the clock.
 */
#include "input/pad_host_poll.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>

#include "input/dualsense_hid.h"
#include "input/pad_bindings.h"
#include "input/pad_buttons.h"
#include "input/pad_ports.h"
#include "input/pad_reply.h"
#include "input/pad_rumble.h"

namespace {

// Not owned here; null stands for no window, which the poll treats as not ready.
PadHostWindow* hostWindow = nullptr;

std::atomic<PadHidPads*> hidOverride{nullptr};
PadHidPads& hidPads() { return padHidPads(); }

// The override is a whole table of function pointers plus a flag, so it is guarded by a mutex
// where the other overrides need just an atomic pointer.
std::mutex xinputOverrideMutex;
bool xinputOverridden = false;
XInputApi xinputOverride;

std::atomic<PadClock> clockOverride{nullptr};

// Atomic because padXInputMotorRunning hands out references to these flags.
std::array<std::atomic<bool>, kXInputUsers> xinputMotorRunning{};

// Main-thread poll state.
struct PollState {
    // Last poll's connection state, needed to recognise a pad that has just appeared.
    std::array<bool, kXInputUsers> xinputConnected{};
    // Stays set once a trigger axis has moved, until that gamepad is no longer available.
    std::array<bool, 4> triggerSeen{};
    bool previousFocused = false;
};
PollState pollState;

// Under the host-input mutex.
bool menuComboHeld = false;
bool menuToggleEdge = false;

// Under the menu-navigation mutex.
struct NavigationState {
    // Indices 0 to 8 are up, down, left, right, cross, circle, L1, R1 and menu; only the first
    // four have a repeat timer.
    std::array<bool, 9> held{};
    std::array<int64_t, 4> nextRepeat{};
};
std::mutex navigationMutex;
NavigationState navigation;

std::string lowerCase(const std::string& s) {
    std::string out = s;
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}
bool contains(const std::string& hay, const char* needle) { return hay.find(needle) != std::string::npos; }

bool pressed(uint16_t buttons, uint16_t bit) { return (buttons & bit) == 0; }
// Pressing clears the bit: cross on an idle pad turns 0xFFFF into 0xBFFF.
void press(uint16_t& buttons, uint16_t bit) { buttons = static_cast<uint16_t>(buttons & ~bit); }

float byteToStick(uint8_t b) {
    if (b == 128) return 0.0f;
    // The low side has one step more than the high side: byte 0 gives -128/127, about -1.008, and
    // is clamped to -1, while 255 gives exactly 1.
    return std::clamp((static_cast<float>(b) - 128.0f) / 127.0f, -1.0f, 1.0f);
}

// Both axes of a stick are converted together because the dead zone applies to the stick's
// distance from the centre, not to each axis.
void setSticks(PadHostDevice& d, float lx, float ly, float rx, float ry, float deadZone) {
    const auto l = PadStickToBytes(lx, ly, deadZone);
    const auto r = PadStickToBytes(rx, ry, deadZone);
    d.lx = l[0];
    d.ly = l[1];
    d.rx = r[0];
    d.ry = r[1];
}

uint8_t familyFromHidKind(uint8_t kind) {
    switch (kind) {
    case dualsense::kKindDualShock4: return kPadFamilyDualShock;
    case dualsense::kKindDualSense: return kPadFamilyDualSense;
    case dualsense::kKindDualSenseEdge: return kPadFamilyDualSenseEdge;
    default: return kPadFamilyNone;
    }
}

// Pairs of XInput button mask and PS2 bit. L2 and R2 are missing because XInput reports the
// triggers as analog values, which the poll compares with a threshold.
constexpr std::array<std::pair<uint16_t, uint16_t>, 14> kXInputButtons = {{
    {0x0001, pad_button::kUp}, {0x0002, pad_button::kDown}, {0x0004, pad_button::kLeft},
    {0x0008, pad_button::kRight}, {0x0010, pad_button::kStart}, {0x0020, pad_button::kSelect},
    {0x0040, pad_button::kL3}, {0x0080, pad_button::kR3}, {0x0100, pad_button::kL1},
    {0x0200, pad_button::kR1}, {0x1000, pad_button::kCross}, {0x2000, pad_button::kCircle},
    {0x4000, pad_button::kSquare}, {0x8000, pad_button::kTriangle},
}};

// Window-layer gamepad buttons 1..17 (index) to PS2 bits; 0 where the button maps to
// nothing here (10 and 12 are the second triggers, 14 the guide button).
constexpr std::array<uint16_t, 18> kGamepadButtons = {
    0,
    pad_button::kUp, pad_button::kRight, pad_button::kDown, pad_button::kLeft,
    pad_button::kTriangle, pad_button::kCircle, pad_button::kCross, pad_button::kSquare,
    pad_button::kL1, 0, pad_button::kR1, 0,
    pad_button::kSelect, 0, pad_button::kStart, pad_button::kL3, pad_button::kR3,
};

// -32768 divided by 32767 falls slightly below -1, hence the clamp.
float stickFromThumb(int16_t v) { return std::clamp(static_cast<float>(v) / 32767.0f, -1.0f, 1.0f); }

uint8_t triggerByte(float axis) {
    // Maps -1..1 to 0..255: a resting -1 gives 0, and 0 gives 127.5, which rounds to 128.
    return static_cast<uint8_t>(std::lround(255.0f * std::clamp(axis * 0.5f + 0.5f, 0.0f, 1.0f)));
}

// Two empty places are equal whatever else they hold. For connected pads only the family and the
// source indices count, so button or stick changes are not a new assignment.
bool sameAssignment(const PadHostDevice& a, const PadHostDevice& b) {
    if (a.connected != b.connected) return false;
    if (!a.connected) return true;
    return a.family == b.family && a.dualSenseSlot == b.dualSenseSlot && a.xinputUser == b.xinputUser &&
           a.raylibIndex == b.raylibIndex;
}

}  // namespace

void PadSetHostWindow(PadHostWindow* window) { hostWindow = window; }
PadHostWindow* PadGetHostWindow() { return hostWindow; }
void PadSetHidPadsForTest(PadHidPads* pads) { hidOverride.store(pads, std::memory_order_release); }

// The release store in PadSetHidPadsForTest pairs with this acquire load, so an override is seen
// fully built. The override must outlive its use, as only its pointer is kept.
PadHidPads& padHidPads() {
    static DualSenseHidPads real(DualSenseHid::instance());
    PadHidPads* o = hidOverride.load(std::memory_order_acquire);
    return o ? *o : real;
}

void PadStopHidBackend() { DualSenseHid::instance().stop(); }

void DualSenseHidPads::start() { hid_.start(); }
bool DualSenseHidPads::readSlot(int slot, DualSenseSlotState& out) { return hid_.readSlot(slot, out); }
bool DualSenseHidPads::anyConnected() { return hid_.anyConnected(); }
void DualSenseHidPads::setRumble(int slot, uint8_t smallMotor, uint8_t largeMotor) {
    hid_.setRumble(slot, smallMotor, largeMotor);
}
void DualSenseHidPads::clearRumble() { hid_.clearRumble(); }
void DualSenseHidPads::flashLightbar(uint8_t red, uint8_t green, uint8_t blue, uint32_t durationMs) {
    hid_.flashLightbar(red, green, blue, durationMs);
}

XInputApi loadXInputApi() {
    // Loaded once per process; no XInput library exists on this platform, so the table
    // stays empty.
    static const XInputApi api{};
    return api;
}

// Returns a copy, so callers invoke the functions without holding the mutex.
XInputApi padXInputApi() {
    {
        std::lock_guard<std::mutex> lock(xinputOverrideMutex);
        if (xinputOverridden) return xinputOverride;
    }
    return loadXInputApi();
}

void PadSetXInputApiForTest(const XInputApi* api) {
    std::lock_guard<std::mutex> lock(xinputOverrideMutex);
    xinputOverridden = api != nullptr;
    xinputOverride = api ? *api : XInputApi{};
}

std::atomic<bool>& padXInputMotorRunning(int user) {
    // An index outside the range uses the nearest valid user's flag instead of reading past the
    // array.
    return xinputMotorRunning[static_cast<size_t>(std::clamp(user, 0, kXInputUsers - 1))];
}

void PadSetClockForTest(PadClock clock) { clockOverride.store(clock, std::memory_order_relaxed); }

int64_t padNowMs() {
    // The steady clock does not jump when the wall clock is changed, so the menu repeat deadlines
    // stay meaningful.
    if (const PadClock c = clockOverride.load(std::memory_order_relaxed)) return c();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Removes a round dead zone and stretches the rest to the full range while keeping the direction.
// With a dead zone of 0.12 and x = 0.56, y = 0, the scaled length is (0.56 - 0.12) / 0.88 = 0.5,
// so x becomes 0.5. Non-finite axes give a centred stick.
std::array<uint8_t, 2> PadStickToBytes(float x, float y, float deadZone) {
    if (!std::isfinite(x) || !std::isfinite(y)) return {128, 128};
    const float d = std::isfinite(deadZone) ? std::clamp(deadZone, 0.0f, 0.5f) : 0.12f;
    const float m = std::sqrt(x * x + y * y);
    // The second test prevents a division by zero for a centred stick when the dead zone is 0.
    if (m <= d || m <= 0.000001f) return {128, 128};
    // The upper limit brings corners back onto the unit circle: (1, 1) has length 1.414 and comes
    // out as about (0.707, 0.707).
    const float f = std::clamp((m - d) / std::max(1.0f - d, 0.0001f), 0.0f, 1.0f);
    return {PadAxisToByte(x / m * f), PadAxisToByte(y / m * f)};
}

PadDeviceFamily PadDeviceFamilyFromName(const std::string& name) {
    const std::string n = lowerCase(name);
    // The Edge has to be tested first, since its name also contains "dualsense".
    if (contains(n, "dualsense edge")) return kPadFamilyDualSenseEdge;
    if (contains(n, "dualsense") || contains(n, "ps5")) return kPadFamilyDualSense;
    if (contains(n, "dualshock") || contains(n, "ps4")) return kPadFamilyDualShock;
    if (PadIsXboxName(name)) return kPadFamilyXbox;
    return kPadFamilyGeneric;
}

bool PadIsPlayStationName(const std::string& name) {
    const std::string n = lowerCase(name);
    for (const char* s : {"dualshock", "dualsense", "ps4", "ps5", "playstation", "sony", "wireless controller"})
        if (contains(n, s)) return true;
    return false;
}

bool PadIsXboxName(const std::string& name) {
    const std::string n = lowerCase(name);
    return contains(n, "xbox") || contains(n, "xinput");
}

// Puts changed ports back to an idle pad so that input held on the previous one does not linger.
// Takes the port mutex itself, so it must not be called with that mutex held.
void PadResetDisconnectedPorts(const std::array<bool, 2>& changed) {
    if (!changed[0] && !changed[1]) return;
    std::lock_guard<std::mutex> lock(padPortMutex());
    auto& ports = padPortsLocked();
    for (size_t i = 0; i < 2; ++i) {
        if (!changed[i]) continue;
        PadPortState& p = ports[i];
        // All bits set means no button is pressed, and 128 is a centred stick.
        p.lastButtons = 0xFFFF;
        p.lastLx = p.lastLy = p.lastRx = p.lastRy = 128;
        p.lastL2 = p.lastR2 = 0;
        p.lastTriggersAnalog = 0;
        // The pad under the port is another one: the game's next motor value must reach it.
        p.smallMotor = p.largeMotor = 0;
        p.lastSentLarge = p.lastSentSmall = 0;
        p.rumbleSent = 0;
    }
}

// The snapshot is built in `local` without the host-input mutex, so readers see either the
// previous one or the finished new one, and slow device calls do not block them.
void padHostPoll() {
    PadHostWindow* w = hostWindow;
    PadHostSnapshot local;
    local.valid = 1;
    local.windowReady = w && w->windowReady();
    // Focus implies a ready window, and a ready window implies a non-null `w`; the later calls
    // through `w` rely on this.
    local.focused = local.windowReady && w->windowFocused();
    PadHidPads& hid = hidPads();
    if (local.windowReady) {
        // Runs in each poll with a ready window, so the backend has to accept repeated calls.
        hid.start();
        for (int k = 1; k < 512; ++k) local.keys[static_cast<size_t>(k)] = w->keyDown(k) ? 1 : 0;
        for (int b = 0; b < 8; ++b) local.mouseButtons[static_cast<size_t>(b)] = w->mouseButtonDown(b) ? 1 : 0;
    }

    const float deadZone = PadGetDeadzone();
    // Shared by the three sources below: the order in which they fill places decides which pad
    // becomes port 0 and which port 1.
    size_t filled = 0;
    int hidCount = 0, xinputCount = 0;

    for (int slot = 0; slot < DualSenseHid::kSlots; ++slot) {
        DualSenseSlotState st;
        if (!hid.readSlot(slot, st)) continue;
        // Counted before the check for a free place, so a HID pad that gets no port still
        // suppresses its window-layer duplicate.
        ++hidCount;
        if (filled >= 2) continue;
        PadHostDevice& d = local.devices[filled++];
        d.connected = 1;
        d.family = familyFromHidKind(st.kind);
        // 2 means wireless and 1 any other connection; window-layer gamepads get 0 because their
        // connection is not determined.
        d.connection = st.connection == dualsense::kConnectionBluetooth ? 2 : 1;
        d.name = st.name;
        d.dualSenseSlot = slot;
        d.buttons = st.buttons;
        setSticks(d, byteToStick(st.lx), byteToStick(st.ly), byteToStick(st.rx), byteToStick(st.ry), deadZone);
        d.l2 = st.l2;
        d.r2 = st.r2;
        d.analogTriggers = 1;
        d.guide = st.ps ? 1 : 0;
    }

    const XInputApi x = padXInputApi();
    // The extended call is preferred because it reports the guide button, which the plain one
    // leaves out.
    const auto getState = x.getStateEx ? x.getStateEx : x.getState;
    if (local.windowReady && getState) {
        for (uint32_t user = 0; user < kXInputUsers; ++user) {
            XInputState s{};
            // Any non-zero result counts as disconnected; clearing the flag makes a return of this
            // user count as a new connection.
            if (getState(user, &s) != 0) {
                pollState.xinputConnected[user] = false;
                xinputMotorRunning[user].store(false, std::memory_order_relaxed);
                continue;
            }
            // A pad that has just appeared gets its motors set to 0, so both the pad and the
            // running flag start from a stopped state. This happens even when no port is free.
            if (!pollState.xinputConnected[user]) {
                pollState.xinputConnected[user] = true;
                if (x.setState) {
                    XInputVibration v{};
                    x.setState(user, &v);
                }
                xinputMotorRunning[user].store(false, std::memory_order_relaxed);
            }
            ++xinputCount;
            if (filled >= 2) continue;
            PadHostDevice& d = local.devices[filled++];
            d.connected = 1;
            d.family = kPadFamilyXbox;
            d.connection = 1;
            d.name = "Xbox Controller";
            XInputCapabilities caps{};
            // If the capabilities are unavailable or the query fails, the wired values set above
            // stay.
            if (x.getCapabilities && x.getCapabilities(user, kXInputFlagGamepad, &caps) == 0 &&
                (caps.flags & kXInputCapsWireless)) {
                d.connection = 2;
                d.name = "Wireless Xbox Controller";
            }
            d.xinputUser = static_cast<int32_t>(user);
            const XInputGamepad& g = s.gamepad;
            for (const auto& [bit, ps2] : kXInputButtons)
                if (g.buttons & bit) press(d.buttons, ps2);
            // The analog value is kept as well: 63 is reported only as pressure, while 64 also
            // presses the button.
            if (g.leftTrigger >= 64) press(d.buttons, pad_button::kL2);
            if (g.rightTrigger >= 64) press(d.buttons, pad_button::kR2);
            d.l2 = g.leftTrigger;
            d.r2 = g.rightTrigger;
            d.analogTriggers = 1;
            d.guide = (g.buttons & kXInputGuide) ? 1 : 0;
            // XInput's Y axis grows upwards while the pad's grows downwards, so it is negated: a
            // stick pushed fully up, 32767, becomes -1.
            setSticks(d, stickFromThumb(g.thumbLX), std::clamp(-(static_cast<float>(g.thumbLY) / 32767.0f), -1.0f, 1.0f),
                      stickFromThumb(g.thumbRX), std::clamp(-(static_cast<float>(g.thumbRY) / 32767.0f), -1.0f, 1.0f),
                      deadZone);
        }
    }

    if (local.windowReady) {
        for (int i = 0; i < 4; ++i) {
            const size_t u = static_cast<size_t>(i);
            if (!w->gamepadAvailable(i)) {
                // A gamepad that appears later at this index must prove its trigger axes again.
                pollState.triggerSeen[u] = false;
                continue;
            }
            // Placed after the availability check so that the trigger flag of a missing gamepad is
            // cleared even when both places are taken.
            if (filled >= 2) continue;
            const char* raw = w->gamepadName(i);
            const std::string name = raw && *raw ? raw : "Generic Gamepad";
            // The same physical pad seen through HID or XInput as well.
            if ((hidCount > 0 && PadIsPlayStationName(name)) || (xinputCount > 0 && PadIsXboxName(name))) continue;
            PadHostDevice& d = local.devices[filled++];
            d.connected = 1;
            d.family = PadDeviceFamilyFromName(name);
            d.connection = 0;
            d.name = name;
            d.raylibIndex = i;
            setSticks(d, w->gamepadAxis(i, 0), w->gamepadAxis(i, 1), w->gamepadAxis(i, 2), w->gamepadAxis(i, 3),
                      deadZone);
            const float a4 = w->gamepadAxis(i, 4), a5 = w->gamepadAxis(i, 5);
            // Trigger axes read 0 until the pad first reports them, then rest at -1.
            if (std::fabs(a4) > 0.1f || std::fabs(a5) > 0.1f) pollState.triggerSeen[u] = true;
            // Without this flag an unreported axis at 0 would look half pulled: 0 is above -0.5
            // and would press L2, and triggerByte would give 128.
            const bool seen = pollState.triggerSeen[u];
            for (int b = 1; b < 18; ++b) {
                const uint16_t bit = kGamepadButtons[static_cast<size_t>(b)];
                if (bit && w->gamepadButtonDown(i, b)) press(d.buttons, bit);
            }
            // Either the digital button or the axis counts. The axis limit of -0.5 corresponds to
            // byte 64, the same threshold as for XInput.
            if (w->gamepadButtonDown(i, 10) || (seen && a4 > -0.5f)) press(d.buttons, pad_button::kL2);
            if (w->gamepadButtonDown(i, 12) || (seen && a5 > -0.5f)) press(d.buttons, pad_button::kR2);
            if (seen) {
                d.l2 = triggerByte(a4);
                d.r2 = triggerByte(a5);
                d.analogTriggers = 1;
            }
            d.guide = w->gamepadButtonDown(i, 14) ? 1 : 0;
        }
    }

    std::array<bool, 2> changed{};
    bool port0Lost = false;
    {
        std::lock_guard<std::mutex> lock(padHostInputMutex());
        PadHostSnapshot& global = padHostSnapshotLocked();
        // The first poll has nothing to compare with and reports no change.
        if (global.valid) {
            for (size_t p = 0; p < 2; ++p) changed[p] = !sameAssignment(global.devices[p], local.devices[p]);
            // True when port 0 loses or swaps its pad, but not when a pad arrives at an empty
            // port.
            port0Lost = changed[0] && global.devices[0].connected;
        }
        global = local;
        bool held = false;
        // Either device can raise the combo. It counts as released while the window lacks focus,
        // so a combo still held when focus returns makes a new edge.
        if (local.valid && local.windowReady && local.focused) {
            for (const PadHostDevice& d : local.devices) {
                if (!d.connected) continue;
                if (d.guide || (pressed(d.buttons, pad_button::kSelect) && pressed(d.buttons, pad_button::kR3)))
                    held = true;
            }
        }
        // The edge is recomputed by each poll, so it is gone after the next one even if nobody
        // took it. PadTakeMenuToggle therefore has to run between two polls.
        menuToggleEdge = held && !menuComboHeld;
        menuComboHeld = held;
    }
    // Called after the block above has released the host-input mutex, which keeps that mutex and
    // the port mutex from being nested.
    PadResetDisconnectedPorts(changed);
    if (port0Lost) PadResetMenuRepeat();
    // Acts only on the poll in which focus goes away, not on each unfocused one.
    if (!local.focused && pollState.previousFocused) {
        std::lock_guard<std::mutex> lock(padPortMutex());
        PadStopAllRumbleLocked();
    }
    pollState.previousFocused = local.focused;
}

bool PadTakeMenuToggle() {
    std::lock_guard<std::mutex> lock(padHostInputMutex());
    const bool edge = menuToggleEdge;
    // Cleared on reading, so one press is reported to a single caller.
    menuToggleEdge = false;
    return edge;
}

void PadResetMenuRepeat() {
    std::lock_guard<std::mutex> lock(navigationMutex);
    // Forgetting the held state means that a direction still held fires again at once as a new
    // press.
    navigation = NavigationState{};
}

PadMenuInput PadMenuNavigation() {
    // Copied before the navigation mutex is taken, so the snapshot access is not nested inside it.
    const PadHostSnapshot s = PadCopyHostSnapshot();
    std::array<bool, 9> held{};
    const PadHostDevice& d = s.devices[0];
    if (s.valid && s.windowReady && s.focused && d.connected) {
        const uint16_t b = d.buttons;
        // The stick counts as a direction from about half way: below 64 or above 192 around the
        // centre of 128.
        held[0] = pressed(b, pad_button::kUp) || d.ly < 64;
        held[1] = pressed(b, pad_button::kDown) || d.ly > 192;
        held[2] = pressed(b, pad_button::kLeft) || d.lx < 64;
        held[3] = pressed(b, pad_button::kRight) || d.lx > 192;
        held[4] = pressed(b, pad_button::kCross);
        held[5] = pressed(b, pad_button::kCircle);
        held[6] = pressed(b, pad_button::kL1);
        held[7] = pressed(b, pad_button::kR1);
        // Besides the guide button and Select+R3, which also drive the poll's toggle, L3+R3 counts
        // here.
        held[8] = d.guide || (pressed(b, pad_button::kSelect) && pressed(b, pad_button::kR3)) ||
                  (pressed(b, pad_button::kL3) && pressed(b, pad_button::kR3));
    }
    const int64_t now = padNowMs();
    std::array<uint8_t, 9> fire{};
    {
        std::lock_guard<std::mutex> lock(navigationMutex);
        for (size_t i = 0; i < 9; ++i) {
            if (!held[i]) continue;
            // A new press fires at once. Only directions repeat: one held from time 0 fires again
            // at 350 ms and then every 110 ms, at 460 and 570, provided the function is called at
            // those times.
            if (!navigation.held[i]) {
                fire[i] = 1;
                if (i < 4) navigation.nextRepeat[i] = now + 350;
            } else if (i < 4 && now >= navigation.nextRepeat[i]) {
                fire[i] = 1;
                // Counted from the present rather than from the missed deadline, so a late call
                // fires once instead of catching up in a burst.
                navigation.nextRepeat[i] = now + 110;
            }
        }
        // Stored after the loop, which needs the previous state. Without focus or a pad everything
        // is stored as released.
        navigation.held = held;
    }
    PadMenuInput out;
    out.up = fire[0];
    out.down = fire[1];
    out.left = fire[2];
    out.right = fire[3];
    out.cross = fire[4];
    out.circle = fire[5];
    out.l1 = fire[6];
    out.r1 = fire[7];
    out.menu = fire[8];
    return out;
}

PadHostDeviceDescription PadHostDeviceInfo(int port) {
    // Checked before the port is used as an index; an invalid port, like an empty one, gives a
    // default description.
    if (port != 0 && port != 1) return {};
    const PadHostSnapshot s = PadCopyHostSnapshot();
    const PadHostDevice& d = s.devices[static_cast<size_t>(port)];
    if (!s.valid || !d.connected) return {};
    return PadHostDeviceDescription{d.family, d.connection, d.name};
}

bool PadDualSenseConnected() {
    // The backend is asked first, so a pad can be reported before a poll has put it into the
    // snapshot.
    if (hidPads().anyConnected()) return true;
    const PadHostSnapshot s = PadCopyHostSnapshot();
    for (const PadHostDevice& d : s.devices)
        if (d.connected && d.dualSenseSlot >= 0) return true;
    return false;
}

// Clears the poll, motor, combo and repeat state but leaves the published snapshot, so the next
// poll still compares its devices with the old ones.
void PadResetHostPollForTest() {
    pollState = PollState{};
    for (auto& f : xinputMotorRunning) f.store(false, std::memory_order_relaxed);
    {
        std::lock_guard<std::mutex> lock(padHostInputMutex());
        menuComboHeld = false;
        menuToggleEdge = false;
    }
    PadResetMenuRepeat();
}

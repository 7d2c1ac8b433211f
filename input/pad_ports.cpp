/*
 * Owns the state of the PS2 pad ports, one mutex for all of them and an atomic frame counter that
 * needs no lock. Other code takes padPortMutex first and then works on the array through
 * padPortsLocked, which does no locking itself. PadDebugSnapshot copies the state out, so its
 * result can be read without any lock.
 */
#include "input/pad_ports.h"

#include "input/pad_override.h"
#include "input/pad_rumble.h"

namespace {

struct PadPorts {
    std::mutex mutex;
    std::array<PadPortState, kPadPortCount> ports{};
    std::atomic<uint32_t> frameCounter{0};
};

// Built on first use, so the mutex exists even for a caller that runs during static
// initialisation.
PadPorts& padPorts() {
    static PadPorts p;
    return p;
}

}  // namespace

const char* PadStateText(uint32_t state) {
    switch (state) {
    case kPadStateDisconnected: return "DISCONNECTED";
    case kPadStateFindPad: return "FINDPAD";
    case kPadStateExecCmd: return "EXECCMD";
    case kPadStateStable: return "STABLE";
    default: return "UNKNOWN";
    }
}

std::mutex& padPortMutex() { return padPorts().mutex; }
// The reference is good only while the caller holds padPortMutex; using it after unlocking races
// with other threads.
std::array<PadPortState, kPadPortCount>& padPortsLocked() { return padPorts().ports; }
std::atomic<uint32_t>& padFrameCounter() { return padPorts().frameCounter; }

// Takes no lock, so the caller must already hold padPortMutex. The frame counter is left running.
void PadResetPorts() {
    PadStopAllRumbleLocked();
    padPorts().ports.fill(PadPortState{});
}

PadDebugState PadDebugSnapshot() {
    PadDebugState out;
    // Copied before the port lock is taken, so the override mutex and the port mutex are never
    // held together here. The override may therefore be slightly older than the port data.
    const PadOverrideState o = PadGetOverride();
    out.overrideOn = o.active ? 1 : 0;
    out.overrideButtons = o.buttons;
    out.overrideRx = o.rx;
    out.overrideRy = o.ry;
    out.overrideLx = o.lx;
    out.overrideLy = o.ly;
    // Held across the whole loop, so the ports are copied as of one moment.
    std::lock_guard<std::mutex> lock(padPortMutex());
    for (int i = 0; i < kPadPortCount; ++i) {
        const PadPortState& p = padPorts().ports[static_cast<size_t>(i)];
        PadDebugPort& d = out.ports[static_cast<size_t>(i)];
        d.open = p.open;
        d.analog = p.analog;
        d.pressure = p.pressure;
        d.readFromOverride = p.readFromOverride;
        d.reserved = p.reserved;
        d.readOnce = p.readOnce;
        d.buttonInfoMask = p.buttonInfoMask;
        d.lastButtons = p.lastButtons;
        d.dmaAddress = p.dmaAddress;
        d.requestState = p.requestState;
        d.readCount = p.readCount;
        d.lastBufferAddress = p.lastBufferAddress;
        d.lastRx = p.lastRx;
        d.lastRy = p.lastRy;
        d.lastLx = p.lastLx;
        d.lastLy = p.lastLy;
        d.lastReply = p.lastReply;
    }
    return out;
}

/*
 * Turns the pad records into a flat byte block and back. The data carries no field names or
 * lengths, so the writer and the reader must go through the same fields in the same order. Loading
 * parses into local records first and touches the live ones only in the commit step, once the
 * whole block has been read.
 */
#include "input/pad_state_block.h"

#include <array>
#include <memory>
#include <mutex>

#include "platform/byte_stream.h"
#include "input/pad_ports.h"
#include "input/pad_rumble.h"

namespace {

constexpr uint32_t kVersion = 1;
constexpr uint32_t kPorts = 2;

// The fields add up to 72 bytes: 4 flags, 2 for the mask, 20 for five words, 2 for buttons, 4 for
// sticks, 32 for the reply, 6 for actAlign and 2 for motors.
void writePort(ByteWriter& w, const PadPortState& p) {
    w.u8(p.open ? 1 : 0);
    w.u8(p.analog ? 1 : 0);
    w.u8(p.pressure ? 1 : 0);
    w.u8(p.readOnce ? 1 : 0);
    w.u16(p.buttonInfoMask);
    w.u32(p.dmaAddress);
    w.u32(p.requestState);
    w.u32(p.pendingState);
    w.u32(p.readCount);
    w.u32(p.lastBufferAddress);
    w.u16(p.lastButtons);
    w.u8(p.lastRx);
    w.u8(p.lastRy);
    w.u8(p.lastLx);
    w.u8(p.lastLy);
    w.bytes(p.lastReply.data(), p.lastReply.size());
    w.bytes(p.actAlign.data(), p.actAlign.size());
    w.u8(p.smallMotor);
    w.u8(p.largeMotor);
}

bool readFlag(ByteReader& r, uint8_t& out) {
    uint8_t v = 0;
    if (!r.u8(v)) return false;
    out = v ? 1 : 0;
    return true;
}

bool readPort(ByteReader& r, PadPortState& p) {
    uint8_t motors[2];
    // The chain runs left to right and stops at the first short read, leaving p partly filled; the
    // caller therefore passes a scratch record.
    return readFlag(r, p.open) && readFlag(r, p.analog) && readFlag(r, p.pressure) && readFlag(r, p.readOnce) &&
           r.u16(p.buttonInfoMask) && r.u32(p.dmaAddress) && r.u32(p.requestState) && r.u32(p.pendingState) &&
           r.u32(p.readCount) && r.u32(p.lastBufferAddress) && r.u16(p.lastButtons) && r.u8(p.lastRx) &&
           r.u8(p.lastRy) && r.u8(p.lastLx) && r.u8(p.lastLy) && r.bytes(p.lastReply.data(), p.lastReply.size()) &&
           r.bytes(p.actAlign.data(), p.actAlign.size()) &&
           // The saved motor values must be present but are not taken.
           r.bytes(motors, sizeof motors);
}

}  // namespace

void PadSaveState(std::vector<uint8_t>& out) {
    ByteWriter w(out);
    w.bytes("PAD1", 4);
    w.u32(kVersion);
    std::lock_guard<std::mutex> lock(padPortMutex());
    w.u32(padFrameCounter().load());
    w.u32(kPorts);
    for (const PadPortState& p : padPortsLocked()) writePort(w, p);
}

bool PadLoadState(const uint8_t* data, size_t size, size_t& cursor, StateCommits* later) {
    ByteReader r(data, size, cursor);
    uint32_t version = 0, frameCounter = 0, ports = 0;
    if (!r.tag("PAD1") || !r.u32(version) || version != kVersion || !r.u32(frameCounter) || !r.u32(ports) ||
        ports != kPorts)
        return false;
    // Fields the block does not hold, such as lastL2 and rumbleSent, keep these defaults after a
    // load.
    std::array<PadPortState, kPadPortCount> loaded{};
    for (PadPortState& p : loaded)
        if (!readPort(r, p)) return false;

    // Shared ownership keeps the parsed records alive for as long as the commit function exists,
    // even past this call.
    auto pending = std::make_shared<std::array<PadPortState, kPadPortCount>>(loaded);
    commitStatePiece(later, [pending, frameCounter] {
        std::lock_guard<std::mutex> lock(padPortMutex());
        // Has to run before the records are replaced, since the old ones tell which ports last
        // sent a non-zero value.
        PadStopAllRumbleLocked();
        padPortsLocked() = *pending;
        padFrameCounter().store(frameCounter);
    });
    cursor = r.position();
    return true;
}

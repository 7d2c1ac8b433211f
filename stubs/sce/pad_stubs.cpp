/*
 * Answers each pad call from a port record that the call looks up with the port in a0 and the slot
 * in a1. Apart from the buffer read, the frame counter and the state text, the stubs hold
 * padPortMutex from lookup to result, since the record pointer is only good under that lock. Calls
 * that change settings need an open port and leave a one-shot pending state for scePadGetState.
 * Motor levels pass through the alignment bytes set earlier, so scePadSetActAlign has to come
 * before scePadSetActDirect for the mapping to hold.
 */
#include "stubs/sce/pad_stubs.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "input/pad_ports.h"
#include "input/pad_reply.h"
#include "input/pad_rumble.h"
#include "runtime/guest_memory_access.h"
#include "runtime/guest_stub.h"

namespace ps2_stubs {

namespace {

uint8_t* guestRange(uint8_t* rdram, uint32_t address, uint32_t length) {
    return rdram ? guestToHostPointer(rdram, address, length) : nullptr;
}

// The port record of a valid port and slot (a0, a1), else null. Caller holds the mutex.
PadPortState* validPort(const R5900Context& ctx) {
    const int32_t port = argS32(ctx, 0), slot = argS32(ctx, 1);
    return padPortValid(port, slot) ? &padPortsLocked()[static_cast<size_t>(port)] : nullptr;
}
// Null means either a bad port number or a closed port, so callers cannot tell the two apart.
PadPortState* openPort(const R5900Context& ctx) {
    PadPortState* p = validPort(ctx);
    return (p && p->open) ? p : nullptr;
}

// A configuration command completes at once; the next scePadGetState sees EXECCMD once.
void commandDone(PadPortState& p) {
    p.requestState = 0;
    p.pendingState = kPadStateExecCmd;
}

}  // namespace

void scePadInit(uint8_t*, R5900Context& ctx, PS2Runtime&) {
    std::lock_guard<std::mutex> lock(padPortMutex());
    PadResetPorts();
    setResultS32(ctx, 1);
}

// A DMA address of 0 is accepted and means no buffer; any other address must map for the whole
// reply size. Both checks come before the first write, so a failed open leaves the record as it
// was.
void scePadPortOpen(uint8_t* rdram, R5900Context& ctx, PS2Runtime&) {
    std::lock_guard<std::mutex> lock(padPortMutex());
    PadPortState* p = validPort(ctx);
    const uint32_t dma = argU32(ctx, 2);
    uint8_t* buffer = dma ? guestRange(rdram, dma, kPadReplySize) : nullptr;
    if (!p || (dma && !buffer)) return setResultS32(ctx, 0);
    p->open = 1;
    p->analog = 0;
    p->pressure = 0;
    p->buttonInfoMask = 0xFFFF;
    p->dmaAddress = dma;
    p->requestState = 0;
    p->pendingState = 0;
    if (buffer) std::memset(buffer, 0, kPadReplySize);
    setResultS32(ctx, 1);
}

// Needs only a valid port, so closing one that is already closed also succeeds. The DMA address,
// button mask and alignment bytes stay in the record.
void scePadPortClose(uint8_t*, R5900Context& ctx, PS2Runtime&) {
    std::lock_guard<std::mutex> lock(padPortMutex());
    PadPortState* p = validPort(ctx);
    if (!p) return setResultS32(ctx, 0);
    p->open = 0;
    p->pressure = 0;
    p->requestState = 0;
    p->pendingState = 0;
    p->smallMotor = 0;
    p->largeMotor = 0;
    // Runs after both motor levels are zeroed, because the rumble is applied from the record; the
    // other order would leave the old levels running.
    PadApplyRumble(argS32(ctx, 0), *p, false);
    setResultS32(ctx, 1);
}

// Passes port and slot on as plain numbers and does not take the mutex here. An unmapped buffer
// gives 0 without asking for a reply.
void scePadRead(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime) {
    const uint32_t address = argU32(ctx, 2);
    uint8_t* buffer = guestRange(rdram, address, kPadReplySize);
    const bool written = buffer && padReadReply(argS32(ctx, 0), argS32(ctx, 1), buffer, address);
    setResultS32(ctx, written ? 1 : 0);
}

void scePadGetState(uint8_t*, R5900Context& ctx, PS2Runtime&) {
    std::lock_guard<std::mutex> lock(padPortMutex());
    PadPortState* p = openPort(ctx);
    if (!p) return setResultS32(ctx, kPadStateDisconnected);
    // The pending state is handed out once and then cleared. After scePadSetMainMode the first
    // query gives kPadStateExecCmd and the second kPadStateStable; several commands before one
    // query still show up as a single busy answer.
    if (p->pendingState) {
        const uint32_t pending = p->pendingState;
        p->pendingState = 0;
        return setResultU32(ctx, pending);
    }
    setResultS32(ctx, kPadStateStable);
}

void scePadGetReqState(uint8_t*, R5900Context& ctx, PS2Runtime&) {
    std::lock_guard<std::mutex> lock(padPortMutex());
    PadPortState* p = validPort(ctx);
    setResultU32(ctx, p ? p->requestState : 0);
}

// A nonzero a2 stores 1, which stays until a later command, open or close clears it. The result is
// 1 even when the port is not open.
void scePadSetReqState(uint8_t*, R5900Context& ctx, PS2Runtime&) {
    std::lock_guard<std::mutex> lock(padPortMutex());
    if (PadPortState* p = openPort(ctx)) {
        p->pendingState = kPadStateExecCmd;
        p->requestState = argU32(ctx, 2) ? 1 : 0;
    }
    setResultS32(ctx, 1);
}

void scePadInfoAct(uint8_t*, R5900Context& ctx, PS2Runtime&) {
    std::lock_guard<std::mutex> lock(padPortMutex());
    const int32_t actuator = argS32(ctx, 2);
    int32_t result = 0;
    // A negative index asks for the number of actuators, which is 2; indexes 0 and 1 exist and
    // give 1, and higher ones give 0.
    if (openPort(ctx)) result = actuator < 0 ? 2 : (actuator <= 1 ? 1 : 0);
    setResultS32(ctx, result);
}

void scePadInfoMode(uint8_t*, R5900Context& ctx, PS2Runtime&) {
    std::lock_guard<std::mutex> lock(padPortMutex());
    const PadPortState* p = openPort(ctx);
    const int32_t term = argS32(ctx, 2), offset = argS32(ctx, 3);
    int32_t result = 0;
    if (p) {
        // Term 3 is the index into the table that term 4 reads, and the two must agree with term
        // 1: in analog mode term 3 gives 1, and term 4 with offset 1 gives 7, the same id as term
        // 1. Offset -1 gives the table length.
        switch (term) {
        case 1: result = p->analog ? 7 : 4; break;  // current mode id (high nibble of the reply id)
        case 2: result = 7; break;
        case 3: result = p->analog ? 1 : 0; break;
        case 4: result = offset == -1 ? 2 : offset == 0 ? 4 : offset == 1 ? 7 : 0; break;  // mode table
        default: break;
        }
    }
    setResultS32(ctx, result);
}

void scePadSetMainMode(uint8_t*, R5900Context& ctx, PS2Runtime&) {
    std::lock_guard<std::mutex> lock(padPortMutex());
    PadPortState* p = openPort(ctx);
    if (!p) return setResultS32(ctx, 0);
    p->analog = argU32(ctx, 2) ? 1 : 0;
    commandDone(*p);
    setResultS32(ctx, 1);
}

void scePadInfoPressMode(uint8_t*, R5900Context& ctx, PS2Runtime&) {
    std::lock_guard<std::mutex> lock(padPortMutex());
    setResultS32(ctx, openPort(ctx) ? 1 : 0);
}

void scePadEnterPressMode(uint8_t*, R5900Context& ctx, PS2Runtime&) {
    std::lock_guard<std::mutex> lock(padPortMutex());
    PadPortState* p = openPort(ctx);
    if (!p) return setResultS32(ctx, 0);
    p->pressure = 1;
    commandDone(*p);
    setResultS32(ctx, 1);
}

void scePadExitPressMode(uint8_t*, R5900Context& ctx, PS2Runtime&) {
    std::lock_guard<std::mutex> lock(padPortMutex());
    PadPortState* p = openPort(ctx);
    if (!p) return setResultS32(ctx, 0);
    p->pressure = 0;
    commandDone(*p);
    setResultS32(ctx, 1);
}

// A closed port still reports its stored mask; only an invalid one falls back to 0xFFFF, which is
// also what opening a port sets.
void scePadGetButtonMask(uint8_t*, R5900Context& ctx, PS2Runtime&) {
    std::lock_guard<std::mutex> lock(padPortMutex());
    const PadPortState* p = validPort(ctx);
    const uint16_t mask = p ? p->buttonInfoMask : 0xFFFF;
    ctx.gpr[r5900::kRegV0] = GuestQuad{mask, 0};
}

void scePadSetButtonInfo(uint8_t*, R5900Context& ctx, PS2Runtime&) {
    std::lock_guard<std::mutex> lock(padPortMutex());
    if (PadPortState* p = openPort(ctx)) {
        // Only the low 16 bits of a2 are kept.
        p->buttonInfoMask = static_cast<uint16_t>(argU32(ctx, 2));
        commandDone(*p);
    }
    setResultS32(ctx, 1);
}

void scePadSetActAlign(uint8_t* rdram, R5900Context& ctx, PS2Runtime&) {
    std::lock_guard<std::mutex> lock(padPortMutex());
    PadPortState* p = openPort(ctx);
    const uint8_t* align = guestRange(rdram, argU32(ctx, 2), 6);
    if (!p || !align) return setResultS32(ctx, 0);
    std::memcpy(p->actAlign.data(), align, 6);
    commandDone(*p);
    setResultS32(ctx, 1);
}

// Unlike the other setters this does not call commandDone, so frequent motor updates never make
// scePadGetState report a busy pad.
void scePadSetActDirect(uint8_t* rdram, R5900Context& ctx, PS2Runtime&) {
    std::lock_guard<std::mutex> lock(padPortMutex());
    PadPortState* p = openPort(ctx);
    const uint8_t* direct = guestRange(rdram, argU32(ctx, 2), 6);
    if (!p || !direct) return setResultS32(ctx, 0);
    // actAlign byte i names the motor that direct byte i drives: 0 the small one (an
    // on/off motor, so 1 means full speed), 1 the large one; later bytes win.
    uint8_t small = 0, large = 0;
    // With alignment 0, 1 and direct bytes 1, 128 the small motor gets 255 and the large one 128.
    // Alignment values other than 0 and 1 are skipped, and a motor that no byte names is set to 0.
    for (size_t i = 0; i < 6; ++i) {
        const uint8_t d = direct[i];
        if (p->actAlign[i] == 0) small = d == 1 ? 255 : d;
        else if (p->actAlign[i] == 1) large = d;
    }
    p->smallMotor = small;
    p->largeMotor = large;
    PadApplyRumble(argS32(ctx, 0), *p, false);
    setResultS32(ctx, 1);
}

// An invalid port gets its own a2 back. A closed port still gives the address from its last open.
void scePadGetDmaStr(uint8_t*, R5900Context& ctx, PS2Runtime&) {
    std::lock_guard<std::mutex> lock(padPortMutex());
    const PadPortState* p = validPort(ctx);
    setResultU32(ctx, p ? p->dmaAddress : argU32(ctx, 2));
}

// Returns the value before the increment. The atomic add stands in for the mutex, and every call
// moves the counter, whichever port is asked about.
void scePadGetFrameCount(uint8_t*, R5900Context& ctx, PS2Runtime&) {
    setResultU32(ctx, padFrameCounter().fetch_add(1));
}

void scePadStateIntToStr(uint8_t* rdram, R5900Context& ctx, PS2Runtime&) {
    uint8_t* buffer = guestRange(rdram, argU32(ctx, 1), 32);
    if (!buffer) return setResultS32(ctx, -1);
    const char* text = PadStateText(argU32(ctx, 0));
    // Clearing all 32 bytes and copying at most 31 keeps the text terminated even when it has to
    // be cut.
    std::memset(buffer, 0, 32);
    std::memcpy(buffer, text, std::min<size_t>(std::strlen(text), 31));
    setResultS32(ctx, 0);
}

void scePadReturns512(uint8_t*, R5900Context& ctx, PS2Runtime&) { setResultS32(ctx, 512); }

}  // namespace ps2_stubs

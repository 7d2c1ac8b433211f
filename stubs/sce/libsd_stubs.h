#pragma once
// The EE side of the game's sound library. Its remote-call entry forwards a command to
// the IOP sound server (SID 0x80000701) when one exists, and otherwise, and always for
// the two block-transfer commands, answers from a small local model of the library's
// transfer state: per channel the last voice transfer (0x80D0, polled by 0x80F0) and an
// auto-DMA block transfer (0x80E0 start/stop) whose position advances by 1024 bytes of
// its area per status query (0x8100), the way the guest's polling loop expects a
// streaming buffer to move.
//
// The model is process-wide behind its own mutex (the libsd mutex); its piece of the
// kernel save chunk is 83 bytes.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/state_limits.h"
#include "runtime/r5900_context.h"

class PS2Runtime;

namespace ps2_stubs {

inline constexpr uint32_t kLibsdSid = 0x80000701u;
inline constexpr size_t kLibsdStatePieceBytes = 83;

struct LibsdTransfer {
    uint32_t fifth = 0;  // the fifth to seventh arguments of the last 0x80D0
    uint32_t sixth = 0;
    uint32_t seventh = 0;
    uint16_t mode = 0;
    uint8_t done = 0;
};

struct LibsdBlockTransfer {
    uint32_t base = 0;    // 24 bits
    uint32_t size = 0;
    uint32_t start = 0;   // 24 bits
    uint32_t offset = 0;  // position within the area
    uint32_t polls = 0;   // status queries, counted up to 32
    uint16_t mode = 0;
    uint8_t active = 0;
    uint8_t halfFlag = 0;
};

struct LibsdState {
    uint8_t initialised = 0;
    LibsdTransfer transfers[2];
    LibsdBlockTransfer blockTransfers[2];
};

// sceSdRemote: a1 command, a2 channel (bit 0), a3 mode, t0-t2 the fifth to seventh
// arguments (each taken from sp + 16, + 20, + 24 when the register is 0).
void libsdRemote(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);
// sceSdRemoteInit: resets the model and marks it used; v0 = 0.
void libsdRemoteInit(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);
// Not implemented: reported as unimplemented stubs.
void sceSdCallBack(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);
void sceSdTransToIOP(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);

// Start-up: both voice transfers done, no block transfer, not initialised.
void libsdReset();
LibsdState libsdSnapshot();

// The kernel save chunk's piece: version 1, the initialised flag, two voice transfers
// (three u32, u16 mode, done byte), two block transfers (five u32, u16 mode, active and
// half-flag bytes), little-endian.
void libsdSaveState(std::vector<uint8_t>& out);
// All or nothing: a short piece, another version or any flag byte above 1 fails with
// the model and `position` unchanged; success advances `position` by 83.
bool libsdLoadState(const uint8_t* data, uint64_t length, uint64_t& position, StateCommits* later = nullptr);

}  // namespace ps2_stubs

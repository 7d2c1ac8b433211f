/*
 * Answers the guest's sound library calls, either by forwarding them to an IOP service or from a
 * small local model of voice and block transfers. libsdRemote decodes the arguments, tries the
 * service for everything except the two block commands, and falls back to the model when the call
 * is not handled. The model is one process-wide state behind one mutex, with a voice and a block
 * record per channel. No real time passes in it: voice transfers finish at once, and a block
 * transfer moves on only when its status is polled.
 */
#include "stubs/sce/libsd_stubs.h"

#include <cstring>
#include <memory>
#include <mutex>

#include "iop/iop_types.h"
#include "iop/sif/sif_rpc.h"
#include "platform/byte_stream.h"
#include "runtime/guest_memory_access.h"
#include "runtime/guest_stub.h"
#include "runtime/ps2_runtime.h"
#include "stubs/unimplemented_stub.h"

namespace ps2_stubs {

namespace {

constexpr uint32_t kCmdVoiceTransfer = 0x80D0;
constexpr uint32_t kCmdBlockTransfer = 0x80E0;
constexpr uint32_t kCmdVoiceTransferStatus = 0x80F0;
constexpr uint32_t kCmdBlockTransferStatus = 0x8100;
constexpr uint32_t kRemoteBufferBytes = 64;
constexpr uint32_t kStateVersion = 1;
constexpr uint32_t kBlockStepBytes = 1024;
constexpr uint32_t kMaxCountedPolls = 32;

// Guards the state returned by libsdStateLocked. It is not recursive, so code already holding it
// must not call libsdReset, libsdSnapshot or the save and load functions.
std::mutex& libsdMutex() {
    static std::mutex m;
    return m;
}
// Hands out a reference to the shared state; the caller must hold libsdMutex for as long as it
// uses it.
LibsdState& libsdStateLocked() {
    static LibsdState s;
    return s;
}

// Marks every voice transfer done, so a status query made before any transfer reports 1 and a
// guest waiting on it does not hang.
void resetLocked(LibsdState& s) {
    s = LibsdState{};
    for (LibsdTransfer& t : s.transfers) t.done = 1;
}

// Where the block transfer stands: the 24-bit address, with bit 24 telling the guest its
// double buffer has moved into the second half.
uint32_t blockPosition(const LibsdBlockTransfer& b) {
    // With base 0x1000, size 0x800, offset 0x400 and halfFlag set, the result is 0x1001400; at
    // offset 0x3FF it is 0x13FF. The size test matters because half of 1 is 0, which would put
    // every offset in the second half.
    uint32_t position = (b.base + b.offset) & 0xFFFFFFu;
    if (b.halfFlag && b.size > 1 && b.offset >= b.size / 2) position += 0x1000000u;
    return position;
}

struct RemoteArgs {
    uint32_t command, channelWord, mode, fifth, sixth, seventh;
};

// The IOP server's answer in `result`; false when no buffer could be had or no service
// handled the call (the local model answers then).
bool callRemote(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime, const RemoteArgs& a, uint32_t& result) {
    // Both buffers live only for this call and are freed whether or not the service handled it.
    // `result` is written only when it did, from the first four reply bytes, lowest first.
    const uint32_t send = runtime.guestMalloc(kRemoteBufferBytes, 64);
    const uint32_t receive = send ? runtime.guestMalloc(kRemoteBufferBytes, 64) : 0;
    if (!send || !receive) {
        runtime.guestFree(send);
        return false;
    }
    uint8_t* sendPtr = rdram ? guestToHostPointer(rdram, send, kRemoteBufferBytes) : nullptr;
    uint8_t* receivePtr = rdram ? guestToHostPointer(rdram, receive, kRemoteBufferBytes) : nullptr;
    bool handled = false;
    if (sendPtr && receivePtr) {
        // Six argument words and two zero words; the server reads no further.
        std::vector<uint8_t> words;
        ByteWriter w(words);
        for (uint32_t v : {a.command, a.channelWord, a.mode, a.fifth, a.sixth, a.seventh, 0u, 0u}) w.u32(v);
        std::memcpy(sendPtr, words.data(), words.size());
        std::memset(receivePtr, 0, kRemoteBufferBytes);
        qorv::iop::IopRpcRequest request;
        request.sid = kLibsdSid;
        request.function = a.command;
        request.mode = 0;
        request.sendAddr = send;
        request.sendSize = kRemoteBufferBytes;
        request.recvAddr = receive;
        request.recvSize = kRemoteBufferBytes;
        const qorv::iop::IopRpcReply reply = runtime.callIopServiceBySid(rdram, &ctx, request);
        handled = reply.handled;
        if (handled) result = uint32_t{receivePtr[0]} | (uint32_t{receivePtr[1]} << 8) |
                              (uint32_t{receivePtr[2]} << 16) | (uint32_t{receivePtr[3]} << 24);
    }
    runtime.guestFree(send);
    runtime.guestFree(receive);
    return handled;
}

}  // namespace

void libsdRemote(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime) {
    const uint32_t command = argU32(ctx, 1);
    const uint32_t channelWord = argU32(ctx, 2);
    const uint32_t mode = argU32(ctx, 3);
    // The guest passes the tail of its arguments in registers or, when those are 0, on
    // its stack; both callers' forms reach here.
    auto arg = [&](int reg, int stackSlot) {
        const uint32_t v = argU32(ctx, reg);
        return v != 0 ? v : argStackU32(rdram, ctx, stackSlot);
    };
    const uint32_t fifth = arg(4, 8), sixth = arg(5, 9), seventh = arg(6, 10);

    // Block commands always stay local, so starting, polling and stopping see the same record. A
    // call answered by the service returns here without touching the local state, and the mutex is
    // not yet held while the service runs.
    if (command != kCmdBlockTransfer && command != kCmdBlockTransferStatus &&
        isIopRpcServerAvailable(&runtime, kLibsdSid)) {
        uint32_t result = 0;
        if (callRemote(rdram, ctx, runtime, RemoteArgs{command, channelWord, mode, fifth, sixth, seventh}, result))
            return setResultU32(ctx, result);
    }

    std::lock_guard<std::mutex> lock(libsdMutex());
    LibsdState& s = libsdStateLocked();
    s.initialised = 1;
    // Only bit 0 of the channel word picks the record, so 2 lands on channel 0 and 3 on channel 1.
    const uint32_t channel = channelWord & 1;
    LibsdTransfer& t = s.transfers[channel];
    LibsdBlockTransfer& b = s.blockTransfers[channel];
    switch (command) {
    case kCmdVoiceTransfer:
        t.fifth = fifth;
        t.sixth = sixth;
        t.seventh = seventh;
        t.mode = static_cast<uint16_t>(mode);
        t.done = 1;
        return setResultU32(ctx, (mode & 8) ? 0 : seventh);
    case kCmdBlockTransfer:
        // Low mode bits equal to 2 stop the transfer: the last position is worked out before the
        // record is cleared, because the guest gets it as the result.
        if ((mode & 3) == 2) {
            const uint32_t position = blockPosition(b);
            b = LibsdBlockTransfer{};
            return setResultU32(ctx, position);
        }
        // A zero address or size is refused before any field changes, so a running transfer on the
        // channel survives. It also keeps size non-zero for the modulo in the status command.
        if (fifth == 0 || sixth == 0) return setResultS32(ctx, -1);
        b.mode = static_cast<uint16_t>(mode);
        b.size = sixth;
        b.base = fifth & 0xFFFFFFu;
        b.active = 1;
        // The seventh argument may start playback inside the buffer; 0 means start at the base.
        b.start = (seventh != 0 ? seventh : fifth) & 0xFFFFFFu;
        b.halfFlag = (mode >> 4) & 1;
        b.polls = 0;
        {
            // The subtraction wraps at 24 bits, so a start below the base becomes a large distance
            // and normally falls outside the buffer, giving offset 0. With base 0x1000 and size
            // 0x800, start 0x1200 gives offset 0x200, while start 0x0F00 gives 0xFFFF00 and so 0.
            const uint32_t into = (b.start - b.base) & 0xFFFFFFu;
            b.offset = into < b.size ? into : 0;
        }
        return setResultS32(ctx, 0);
    case kCmdVoiceTransferStatus:
        return setResultS32(ctx, t.done ? 1 : 0);
    case kCmdBlockTransferStatus:
        if (b.active && b.size > 0) {
            // Each poll stands for 1024 bytes played, wrapping at the buffer's end: with size 4096
            // the offsets run 1024, 2048, 3072, 0. The sum is 64-bit so that a large offset cannot
            // overflow before the modulo.
            b.offset = static_cast<uint32_t>((uint64_t{b.offset} + kBlockStepBytes) % b.size);
            // The count stops at 32 and does not affect the position.
            if (b.polls < kMaxCountedPolls) ++b.polls;
        }
        return setResultU32(ctx, blockPosition(b));
    default:
        return setResultS32(ctx, 0);
    }
}

// Drops all transfers on both channels, then sets initialised again because the reset has just
// replaced the whole state.
void libsdRemoteInit(uint8_t*, R5900Context& ctx, PS2Runtime&) {
    {
        std::lock_guard<std::mutex> lock(libsdMutex());
        LibsdState& s = libsdStateLocked();
        resetLocked(s);
        s.initialised = 1;
    }
    setResultS32(ctx, 0);
}

void sceSdCallBack(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime) {
    reportUnimplementedStub("sceSdCallBack", rdram, ctx, runtime);
}

void sceSdTransToIOP(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime) {
    reportUnimplementedStub("sceSdTransToIOP", rdram, ctx, runtime);
}

void libsdReset() {
    std::lock_guard<std::mutex> lock(libsdMutex());
    resetLocked(libsdStateLocked());
}

// Returns a copy made under the lock, so the caller can read it without holding the mutex.
LibsdState libsdSnapshot() {
    std::lock_guard<std::mutex> lock(libsdMutex());
    return libsdStateLocked();
}

// Writes 15 bytes per voice record and 24 per block record, after the version and the initialised
// flag. libsdLoadState reads the same fields in the same order, so a change here needs the same
// change there and a new kStateVersion.
void libsdSaveState(std::vector<uint8_t>& out) {
    std::lock_guard<std::mutex> lock(libsdMutex());
    const LibsdState& s = libsdStateLocked();
    ByteWriter w(out);
    w.u32(kStateVersion);
    w.u8(s.initialised ? 1 : 0);
    for (const LibsdTransfer& t : s.transfers) {
        w.u32(t.fifth);
        w.u32(t.sixth);
        w.u32(t.seventh);
        w.u16(t.mode);
        w.u8(t.done ? 1 : 0);
    }
    for (const LibsdBlockTransfer& b : s.blockTransfers) {
        w.u32(b.base);
        w.u32(b.size);
        w.u32(b.start);
        w.u32(b.offset);
        w.u32(b.polls);
        w.u16(b.mode);
        w.u8(b.active ? 1 : 0);
        w.u8(b.halfFlag ? 1 : 0);
    }
}

// Parses into a local state first, so a short or malformed piece returns false with both the live
// state and `position` unchanged.
bool libsdLoadState(const uint8_t* data, uint64_t length, uint64_t& position, StateCommits* later) {
    if (position > length || (!data && length != 0)) return false;
    ByteReader r(data, static_cast<size_t>(length), static_cast<size_t>(position));
    uint32_t version = 0;
    LibsdState s;
    // Every flag byte is a boolean: a 2 anywhere means the piece is not ours.
    auto flag = [&](uint8_t& v) { return r.u8(v) && v <= 1; };
    if (!r.u32(version) || version != kStateVersion || !flag(s.initialised)) return false;
    for (LibsdTransfer& t : s.transfers)
        if (!r.u32(t.fifth) || !r.u32(t.sixth) || !r.u32(t.seventh) || !r.u16(t.mode) || !flag(t.done)) return false;
    for (LibsdBlockTransfer& b : s.blockTransfers)
        if (!r.u32(b.base) || !r.u32(b.size) || !r.u32(b.start) || !r.u32(b.offset) || !r.u32(b.polls) ||
            !r.u16(b.mode) || !flag(b.active) || !flag(b.halfFlag))
            return false;
    // The parsed state is held by a shared pointer because the commit may run after this function
    // has returned; the lock is taken inside the commit for the same reason.
    auto pending = std::make_shared<LibsdState>(s);
    commitStatePiece(later, [pending] {
        std::lock_guard<std::mutex> lock(libsdMutex());
        libsdStateLocked() = *pending;
    });
    position = r.position();
    return true;
}

}  // namespace ps2_stubs

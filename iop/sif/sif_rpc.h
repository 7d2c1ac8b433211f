#pragma once
// The guest's SIF RPC library on the EE side: initialisation, bind, server registration,
// queues, removal, the busy check and the call itself, over the guest's own client,
// server and queue records. The IOP runs in this process, so a bind succeeds only when
// the IOP side can serve the SID, and a call is finished (or has entered its nested guest
// server / end function) before the stub returns.
//
// Locks: sifRpcCallMutex (held across a whole call, released by the unwinding
// EeDispatcherTransfer when a nested guest call is entered) before sifRpcMapMutex (maps,
// counters, the history ring; short sections only, never across the IOP call or guest
// code). The debugger reads the maps and the ring under sifRpcMapMutex from the main
// thread.
//
// Guest records (little-endian words):
//   client (40 bytes): 0 word 0, 4 client id, 8 semaphore (-1 none), 12 mode,
//     16 function, 20 server buffer, 24 server cbuffer, 28 end function,
//     32 end parameter, 36 bound server record (0 = not bound)
//   server (68 bytes): 0 SID, 4 function, 8 buffer, 12 send size, 16 cfunction,
//     20 cbuffer, 28 client, 32 client word 0, 36 function number, 40 receive address,
//     44 receive size, 48 reply mode, 56 link, 64 queue
//   queue (24 bytes): 0 thread id, 8 first server, 20 next queue

#include <array>
#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "iop/iop_types.h"
#include "runtime/r5900_context.h"

class PS2Runtime;

namespace ps2_stubs {

struct SifRpcServerEntry {
    uint32_t sid = 0;
    uint32_t serverAddr = 0;
};

struct SifRpcClientEntry {
    bool busy = false;
    uint32_t lastFunction = 0;
    uint32_t sid = 0;
};

// Flags of a "CallRpc" history entry.
enum : uint32_t {
    kSifRpcFlagNoWait = 1u << 0,
    kSifRpcFlagHandled = 1u << 1,
    kSifRpcFlagEndFunc = 1u << 2,  // entered, or skipped because the reply asked for it
    kSifRpcFlagRejected = 1u << 3,
    kSifRpcFlagGuestCall = 1u << 4,
    kSifRpcFlagUnserved = 1u << 6,
    kSifRpcFlagEchoed = 1u << 7,
    kSifRpcFlagZeroed = 1u << 8,
};

struct SifRpcHistoryEntry {
    uint64_t sequence = 0;  // 0 = empty slot
    const char* label = "";
    uint32_t pc = 0, ra = 0, thread = 0;
    uint32_t sid = 0, function = 0, client = 0, server = 0;
    uint32_t sendAddr = 0, sendSize = 0, recvAddr = 0, recvSize = 0;
    uint32_t source = 0, mode = 0, endFunc = 0, endParam = 0, semaphore = 0;
    uint32_t flags = 0;
    uint32_t sendCaptured = 0, recvCaptured = 0;
    std::array<uint8_t, 16> sendHead{}, recvHead{};
    int32_t status = 0;
};

inline constexpr size_t kSifRpcHistorySlots = 256;

// The process-wide RPC state, all under sifRpcMapMutex.
struct SifRpcState {
    std::unordered_map<uint32_t, SifRpcServerEntry> servers;  // by SID
    std::unordered_map<uint32_t, SifRpcClientEntry> clients;  // by client record address
    bool initialised = false;
    uint32_t nextClientId = 1;
    uint32_t queueHead = 0;
    std::array<SifRpcHistoryEntry, kSifRpcHistorySlots> history{};
    uint64_t nextSeq = 0;
    // (The scratch counters live in sif_shared.h: the IOP host adapter shares them.)
};

std::recursive_mutex& sifRpcCallMutex();
std::mutex& sifRpcMapMutex();
// Only with sifRpcMapMutex held.
SifRpcState& sifRpcStateLocked();

// Appends to the 256-slot ring: sequence = ++nextSeq, slot = sequence & 0xFF.
void sifRpcHistoryPush(SifRpcHistoryEntry entry);
// Empty ring, sequence 0 (sifRpcMapMutex held).
void sifRpcHistoryClearLocked(SifRpcState& state);

// 1 while a call of that client is in progress (also across its nested guest calls).
uint32_t sifRpcClientBusy(uint32_t clientAddr);
// The IOP core serves the SID: a bound service or an IOP server with a function.
bool isIopRpcServerAvailable(PS2Runtime* runtime, uint32_t sid);

// EE-to-EE copy and zero fill by the stub address rule, at most 1 MiB (longer requests
// are cut with a warning, at most 8 of each kind per process); they stop at the first
// byte that does not translate. Copied in runs of the address rule, not byte by byte.
void sifRpcCopyReceive(uint8_t* rdram, uint32_t destination, uint32_t source, uint32_t length);
void sifRpcZeroReceive(uint8_t* rdram, uint32_t destination, uint32_t length);

// Everything the completion step of a call needs, carried into the completion callback
// of a nested guest server call.
struct SifRpcCompletion {
    qorv::iop::IopRpcReply reply;
    uint32_t dataSource = 0;
    uint32_t recvAddr = 0, recvSize = 0;
    uint8_t* rdram = nullptr;
    uint32_t sendAddr = 0, sendSize = 0;
    uint32_t clientAddr = 0;
    PS2Runtime* runtime = nullptr;
    uint32_t serverAddr = 0, sid = 0, function = 0, mode = 0;
    uint32_t endFunc = 0, endParam = 0, semaphore = 0;
    bool guestCallPending = false;
};

// The completion step; `callee` is the finished nested server call's context, or null.
// May enter the end function as a nested invocation (does not return then).
void sifRpcCompleteCall(const SifRpcCompletion& completion, const R5900Context* callee, R5900Context& caller);

// Guest stubs (v0: the 32-bit result sign-extended, high 64 bits zero).
void sceSifInitRpc(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);
void sceSifBindRpc(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);
void sceSifRegisterRpc(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);
void sceSifSetRpcQueue(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);
void sceSifRemoveRpc(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);
void sceSifRemoveRpcQueue(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);
void sceSifCheckStatRpc(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);
void sceSifCallRpc(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);

}  // namespace ps2_stubs

namespace ps2_syscalls {

// The workers behind the stubs above.
void SifInitRpc(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);
void SifBindRpc(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);
void SifRegisterRpc(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);
void SifSetRpcQueue(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);
void SifRemoveRpc(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);
void SifRemoveRpcQueue(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);
// a0 client, a1 function, a2 mode (bit 0 no-wait), a3 send buffer; the rest either in
// t0-t3 + the word at sp+0 (register layout) or in the words at sp+16..sp+32 (stack
// layout), chosen by the IOP services or by plausibility.
void SifCallRpc(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);

}  // namespace ps2_syscalls

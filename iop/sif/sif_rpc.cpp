// SIF RPC on the EE side: clients, servers, queues and the call.
#include "iop/sif/sif_rpc.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "app/app_env.h"
#include "iop/iop_core.h"
#include "iop/ps2_iop_host_adapter.h"
#include "iop/sif/sif_shared.h"
#include "runtime/ee_guest_kernel.h"
#include "runtime/function_tables.h"
#include "runtime/guest_stub.h"
#include "runtime/memory_map.h"
#include "runtime/ps2_runtime.h"
#include "runtime/stub_address.h"

namespace ps2_stubs {

namespace {

// The three record sizes are the spans handed to guestToHostPointer, so a record is looked up
// whole before any of its words is read or written. Fixed offsets such as 36 in a client or 64 in
// a server then need no check of their own.
constexpr uint32_t kClientBytes = 40;
constexpr uint32_t kServerBytes = 68;
constexpr uint32_t kQueueBytes = 24;
// Bounds the walks over links that live in guest memory. A chain the guest has bent into a ring
// would otherwise keep the loop running with sifRpcMapMutex held.
constexpr uint32_t kMaxChainSteps = 1024;
constexpr uint32_t kMaxRpcSize = 0x2000000u;
// An end function missing from the function table is looked up a second time this far lower:
// 0x210000 is retried as 0x200000.
constexpr uint32_t kEndFuncRetryOffset = 0x10000u;

SifRpcState gState;

// memcpy keeps the read valid for a record at any alignment. The caller must have translated the
// record first, as there is no null or range check here.
uint32_t rd(const uint8_t* record, uint32_t offset) {
    uint32_t v;
    std::memcpy(&v, record + offset, 4);
    return v;
}
void wr(uint8_t* record, uint32_t offset, uint32_t v) { std::memcpy(record + offset, &v, 4); }

// Address 0 means "no record" and gives null, so it is not taken as the first bytes of RDRAM. The
// same holds for the server and queue lookups below.
uint8_t* client(uint8_t* rdram, uint32_t a) { return a ? guestToHostPointer(rdram, a, kClientBytes) : nullptr; }
uint8_t* server(uint8_t* rdram, uint32_t a) { return a ? guestToHostPointer(rdram, a, kServerBytes) : nullptr; }
uint8_t* queue(uint8_t* rdram, uint32_t a) { return a ? guestToHostPointer(rdram, a, kQueueBytes) : nullptr; }

EeGuestKernel* scheduler(PS2Runtime* runtime) { return runtimeEeKernel(runtime); }

// The caller's identity for a history entry.
void stampCaller(SifRpcHistoryEntry& e, const R5900Context* ctx, PS2Runtime* runtime) {
    if (ctx) {
        e.pc = ctx->pc;
        e.ra = guestGpr32(*ctx, r5900::kRegRa);
    }
    if (EeGuestKernel* s = scheduler(runtime)) e.thread = static_cast<uint32_t>(s->currentThreadId());
}

// min(size, 16) bytes, stopping at the first byte that does not translate.
uint32_t captureHead(const uint8_t* rdram, uint32_t address, uint32_t size, std::array<uint8_t, 16>& out) {
    // A return of 0 leaves `out` untouched; the caller stores the count beside the bytes, so a
    // short capture can be told from real zeros.
    if (!rdram || address == 0 || size == 0) return 0;
    const uint32_t n = std::min<uint32_t>(size, 16);
    uint32_t i = 0;
    for (; i < n; ++i) {
        // Translating byte by byte keeps the part before an edge: with 5 valid bytes left in a
        // 40-byte buffer, 5 are captured and 5 is returned.
        const uint8_t* p = stubHostPointer(rdram, address + i);
        if (!p) break;
        out[i] = *p;
    }
    return i;
}

// Call with sifRpcMapMutex held. The increment comes first, so real entries start at 1 and 0 stays
// free to mark an empty slot. Slot 0 is first filled by sequence 256, and sequence 257 then
// replaces sequence 1.
void pushLocked(SifRpcState& state, SifRpcHistoryEntry entry) {
    entry.sequence = ++state.nextSeq;
    state.history[entry.sequence & (kSifRpcHistorySlots - 1)] = entry;
}

// The word at sp + offset of the caller (0 when it does not translate).
uint32_t stackWord(const uint8_t* rdram, const R5900Context& ctx, uint32_t offset) {
    const uint32_t sp = guestGpr32(ctx, r5900::kRegSp);
    const uint8_t* p = stubHostPointer(rdram, sp + offset, 4);
    return p ? rd(p, 0) : 0;
}

// Zero passes because it stands for "none". Otherwise the top three address bits are dropped and
// one unsigned comparison checks both ends: 0x80100000 becomes 0x100000 and passes, while 0x8000
// wraps to 0xFFFF8000 after the subtraction and fails.
bool plausibleAddress(uint32_t a) { return a == 0 || ((a & 0x1FFFFFFFu) - 0x10000u) < (memory_map::kRdramSize - 0x10000u); }

// The end parameter is left out of the test because it is a free value for the guest, so no word
// there can speak against a layout.
bool plausible(const qorv::iop::SifRpcCallLayout::Words& w) {
    return w.sendSize <= kMaxRpcSize && w.recvSize <= kMaxRpcSize && plausibleAddress(w.recvAddr) &&
           plausibleAddress(w.endFunc);
}

// Stricter than plausibleAddress: zero is a valid "none" there, but here it means there is no
// function to enter.
bool liveEndFunction(uint32_t a) { return a != 0 && plausibleAddress(a); }

// Copies `length` bytes in runs over which both addresses stay contiguous in host memory.
void copyRuns(uint8_t* rdram, uint32_t destination, uint32_t source, uint32_t length) {
    uint32_t done = 0;
    while (done < length) {
        const StubAddress s = stubAddress(source + done);
        const StubAddress d = stubAddress(destination + done);
        // The piece ends where the first of the two runs ends. With 0x100 bytes left in the source
        // run, 0x40 in the destination run and 0x200 to copy, this pass takes 0x40 and the next
        // one translates both addresses afresh.
        const uint32_t n = std::min({s.run, d.run, length - done});
        const uint8_t* from = stubHostPointer(rdram, s, n);
        uint8_t* to = stubHostPointer(rdram, d, n);
        if (!from || !to) {
            // A byte-wise tail: the copy ends at the first byte that does not translate.
            for (uint32_t i = 0; i < n; ++i) {
                const uint8_t* f = stubHostPointer(rdram, source + done + i);
                uint8_t* t = stubHostPointer(rdram, destination + done + i);
                if (!f || !t) return;
                *t = *f;
            }
            done += n;
            continue;
        }
        // Copying A B C D forward with `to` one byte past `from` and n = 3 gives A A A A. memmove
        // would preserve the source and give A A B C, so this case has to stay out of the branch
        // below.
        if (to > from && to < from + n) {
            // Overlap ahead of the source: a forward copy repeats bytes, as the guest's
            // own byte loop would.
            for (uint32_t i = 0; i < n; ++i) to[i] = from[i];
        } else {
            // Reached when the ranges are apart or the destination lies at or below the source;
            // there memmove gives the same bytes as a forward loop.
            std::memmove(to, from, n);
        }
        done += n;
    }
}

bool verboseFlag(const char*) {
    // The setting is looked up on the first call and kept, so both log lines in applyFallbacks
    // follow one switch for the life of the process.
    static const bool on = envOn(app_env::kVerboseLogs);
    return on;
}

void signalIfValid(PS2Runtime* runtime, uint32_t semaphore) {
    EeGuestKernel* s = scheduler(runtime);
    // The number may come from a call's end parameter, which can be any guest word. A pointer such
    // as 0x345678 falls outside 1 to 0xFFFF and is dropped here.
    if (!s || semaphore < 1 || semaphore > 0xFFFF) return;
    s->signalSemaphore(static_cast<int32_t>(semaphore), true);
}

// Last step of a call that was not rejected. It runs after the receive buffer has been filled, so
// recvHead shows what the guest will read. Both captures are done before the lock is taken, which
// keeps the locked section short.
void recordCall(const SifRpcCompletion& c, uint32_t source, uint32_t flags, const R5900Context* ctx) {
    SifRpcHistoryEntry e;
    e.label = "CallRpc";
    stampCaller(e, ctx, c.runtime);
    e.sid = c.sid;
    e.function = c.function;
    e.client = c.clientAddr;
    e.server = c.serverAddr;
    e.sendAddr = c.sendAddr;
    e.sendSize = c.sendSize;
    e.recvAddr = c.recvAddr;
    e.recvSize = c.recvSize;
    e.source = source;
    e.mode = c.mode;
    e.endFunc = c.endFunc;
    e.endParam = c.endParam;
    e.semaphore = c.semaphore;
    e.flags = flags;
    e.sendCaptured = captureHead(c.rdram, c.sendAddr, c.sendSize, e.sendHead);
    e.recvCaptured = captureHead(c.rdram, c.recvAddr, c.recvSize, e.recvHead);
    std::lock_guard<std::mutex> lock(sifRpcMapMutex());
    // Busy is cleared in the same locked section that adds the history entry, so a reader holding
    // the mutex cannot see the finished call listed while its client still counts as busy.
    gState.clients[c.clientAddr].busy = false;
    pushLocked(gState, e);
}

}  // namespace

// Recursive, so a call made on a host thread that already holds the lock goes through instead of
// blocking on itself.
std::recursive_mutex& sifRpcCallMutex() {
    static std::recursive_mutex m;
    return m;
}

// Not recursive: release it before calling sifRpcHistoryPush, sifRpcClientBusy or recordCall,
// which take it themselves. Code already inside the lock uses pushLocked instead.
std::mutex& sifRpcMapMutex() {
    static std::mutex m;
    return m;
}

SifRpcState& sifRpcStateLocked() { return gState; }

void sifRpcHistoryPush(SifRpcHistoryEntry entry) {
    std::lock_guard<std::mutex> lock(sifRpcMapMutex());
    pushLocked(gState, entry);
}

void sifRpcHistoryClearLocked(SifRpcState& state) {
    state.history.fill(SifRpcHistoryEntry{});
    state.nextSeq = 0;
}

uint32_t sifRpcClientBusy(uint32_t clientAddr) {
    std::lock_guard<std::mutex> lock(sifRpcMapMutex());
    auto it = gState.clients.find(clientAddr);
    // A client address that was never bound or called has no map entry and reads as idle.
    return it != gState.clients.end() && it->second.busy ? 1 : 0;
}

bool isIopRpcServerAvailable(PS2Runtime* runtime, uint32_t sid) {
    return runtime && runtime->iopCore() && runtime->iopCore()->hasRpcServer(sid);
}

void sifRpcCopyReceive(uint8_t* rdram, uint32_t destination, uint32_t source, uint32_t length) {
    if (!rdram || length == 0) return;
    if (length > kSifCopyCap) {
        sifRpcNoteCopyClamp(length, destination, source);
        length = kSifCopyCap;
    }
    copyRuns(rdram, destination, source, length);
}

void sifRpcZeroReceive(uint8_t* rdram, uint32_t destination, uint32_t length) {
    sifRpcZeroGuest(rdram, destination, length);
}

// Finishes a call in a fixed order: pick the address of the result, fill the receive buffer, set
// v0 to 0, then enter the end function or record the call. SifCallRpc comes here directly when no
// guest server function is entered; otherwise the nested frame's completion does, with `callee`
// set.
void sifRpcCompleteCall(const SifRpcCompletion& c, const R5900Context* callee, R5900Context& caller) {
    // A guest server function that ran counts as having served the call, even when the reply
    // itself was not marked handled.
    const bool served = callee ? true : c.reply.handled;
    uint32_t source = c.reply.resultAddr;
    if (callee) {
        // The guest server returns the address of its result in v0. If it returns 0, the source
        // prepared in SifCallRpc is used, normally the server's own buffer.
        source = guestGpr32(*callee, r5900::kRegV0);
        if (source == 0) source = c.dataSource;
    }
    uint32_t flags = c.mode & kSifRpcFlagNoWait;
    if (c.reply.handled) flags |= kSifRpcFlagHandled;
    if (callee) flags |= kSifRpcFlagGuestCall;
    if (c.recvAddr != 0 && c.recvSize != 0) {
        if (served) {
            // A source equal to the receive address means the answer is already in place, as with
            // the replies made by applyFallbacks.
            if (source != 0 && source != c.recvAddr) sifRpcCopyReceive(c.rdram, c.recvAddr, source, c.recvSize);
        } else if (c.sendAddr != 0 && c.sendSize != 0 && c.sendAddr != c.recvAddr) {
            // With nobody to serve the call, the guest gets its own send data back. The shorter
            // size wins: 16 bytes sent with a 64-byte receive buffer changes the first 16 bytes
            // and leaves the other 48 as they were.
            sifRpcCopyReceive(c.rdram, c.recvAddr, c.sendAddr, std::min(c.recvSize, c.sendSize));
            flags |= kSifRpcFlagEchoed;
            source = c.sendAddr;
        } else {
            sifRpcZeroReceive(c.rdram, c.recvAddr, c.recvSize);
            flags |= kSifRpcFlagZeroed;
        }
    }
    if (!served) flags |= kSifRpcFlagUnserved;
    // Set before the end function's frame copies the caller's context and before enterInvocation,
    // after which nothing here runs. Moved below, the call's result would be lost on that path.
    setResultS32(caller, 0);

    if (c.endFunc != 0 && c.reply.skipEndFunc != 1 && c.runtime) {
        uint32_t target = c.endFunc;
        // The lower address is taken only if the original is not in the table and the lower one
        // is, so a target that resolves directly is never shifted.
        if (!tryLookupRecompiledFunction(*c.runtime, target) && target >= kEndFuncRetryOffset &&
            tryLookupRecompiledFunction(*c.runtime, target - kEndFuncRetryOffset))
            target -= kEndFuncRetryOffset;
        EeGuestKernel* s = scheduler(c.runtime);
        // The lookup is repeated because `target` may have changed or may still be unknown. A
        // current guest thread is needed too, since the function runs as an invocation on it.
        if (s && s->hasCurrentThread() && tryLookupRecompiledFunction(*c.runtime, target)) {
            EeInvocationFrame frame;
            frame.kind = kFrameSifRpc;
            frame.tag = c.clientAddr;
            frame.context = caller;
            frame.context.pc = target;
            // The parameter is sign-extended to 64 bits as a 32-bit MIPS value is kept: 0x80001000
            // becomes 0xFFFFFFFF80001000.
            frame.context.gpr[r5900::kRegA0] = GuestQuad{static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(c.endParam))), 0};
            // The end function gets a stack of its own, so its frames do not overwrite the
            // caller's.
            frame.context.gpr[r5900::kRegSp] = GuestQuad{s->acquireInvocationStack(), 0};
            frame.context.gpr[r5900::kRegRa] = GuestQuad{0, 0};
            // `c` is a reference to an object that may be gone once this function unwinds, so the
            // callback carries a copy by value.
            const SifRpcCompletion copy = c;
            frame.completion = [copy, source, flags](const R5900Context&, R5900Context& under) {
                // Recording waits until the end function has finished, which keeps the client
                // busy, as seen by sceSifCheckStatRpc, while that function runs.
                recordCall(copy, source, flags | kSifRpcFlagEndFunc, &under);
            };
            s->enterInvocation(std::move(frame));
        }
        // Reached when the end function could not be entered, for want of a current thread or a
        // table entry. The semaphore is signalled in its place.
        signalIfValid(c.runtime, c.semaphore);
        recordCall(c, source, flags, &caller);
        return;
    }
    if (c.endFunc != 0 && c.reply.skipEndFunc == 1) flags |= kSifRpcFlagEndFunc;
    // No signal here: with no end function, or one the reply asked to skip, SifCallRpc has already
    // raised the signals the reply wanted.
    recordCall(c, source, flags, &caller);
}

// This stub and its neighbours only pass on to the ps2_syscalls workers, so a change in behaviour
// belongs there. The busy check is the exception and answers directly from the client map.
void sceSifInitRpc(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime) {
    ps2_syscalls::SifInitRpc(rdram, ctx, runtime);
}
void sceSifBindRpc(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime) {
    ps2_syscalls::SifBindRpc(rdram, ctx, runtime);
}
void sceSifRegisterRpc(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime) {
    ps2_syscalls::SifRegisterRpc(rdram, ctx, runtime);
}
void sceSifSetRpcQueue(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime) {
    ps2_syscalls::SifSetRpcQueue(rdram, ctx, runtime);
}
void sceSifRemoveRpc(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime) {
    ps2_syscalls::SifRemoveRpc(rdram, ctx, runtime);
}
void sceSifRemoveRpcQueue(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime) {
    ps2_syscalls::SifRemoveRpcQueue(rdram, ctx, runtime);
}
void sceSifCheckStatRpc(uint8_t*, R5900Context& ctx, PS2Runtime&) {
    setResultU32(ctx, sifRpcClientBusy(argU32(ctx, 0)));
}
void sceSifCallRpc(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime) {
    ps2_syscalls::SifCallRpc(rdram, ctx, runtime);
}

}  // namespace ps2_stubs

namespace ps2_syscalls {

using namespace ps2_stubs;

void SifInitRpc(uint8_t*, R5900Context& ctx, PS2Runtime& runtime) {
    SifRpcHistoryEntry e;
    e.label = "InitRpc";
    stampCaller(e, &ctx, &runtime);
    {
        std::lock_guard<std::mutex> lock(sifRpcMapMutex());
        // Only the first call resets anything. A later one adds a history entry and leaves bound
        // clients and registered servers as they are.
        if (!gState.initialised) {
            gState.servers.clear();
            gState.clients.clear();
            gState.nextClientId = 1;
            // The scratch counters restart together with the server map, because map entries made
            // by SifBindRpc point into the 128-byte slots.
            sifRpcScratch64Counter = 0;
            sifRpcScratch128Counter = 0;
            gState.queueHead = 0;
            // The ring is cleared before the push below, so the first InitRpc entry gets sequence
            // 1 and is not wiped.
            sifRpcHistoryClearLocked(gState);
            gState.initialised = true;
        }
        pushLocked(gState, e);
    }
    setResultS32(ctx, 0);
}

namespace {

// A call refused for a record outside guest memory: recorded as rejected, v0 = -1.
void rejectCall(SifRpcHistoryEntry& e, R5900Context& ctx) {
    e.flags = kSifRpcFlagRejected;
    e.status = -1;
    // Takes sifRpcMapMutex, so both callers reject before entering their own locked sections.
    sifRpcHistoryPush(e);
    setResultS32(ctx, -1);
}

}  // namespace

// Resets the client record, then looks for a server: first among the registered ones, then on the
// IOP side. v0 is 0 whether or not one was found; the guest tells the difference by word 36, which
// stays 0 while unbound.
void SifBindRpc(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime) {
    const uint32_t clientAddr = argU32(ctx, 0), sid = argU32(ctx, 1), mode = argU32(ctx, 2);
    SifRpcHistoryEntry e;
    e.label = "BindRpc";
    stampCaller(e, &ctx, &runtime);
    e.sid = sid;
    e.client = clientAddr;
    e.mode = mode;
    uint8_t* c = client(rdram, clientAddr);
    if (!c) {
        return rejectCall(e, ctx);
    }
    // Clears words 16 to 36, so binding a used client again drops its old server, and a bind that
    // finds nothing leaves it unbound.
    std::memset(c + 16, 0, kClientBytes - 16);
    wr(c, 0, 0);
    // No semaphore yet. While this stays -1, SifCallRpc takes the end parameter as the semaphore
    // number.
    wr(c, 8, 0xFFFFFFFFu);
    wr(c, 12, mode);
    uint32_t serverAddr = 0;
    bool known = false;
    {
        std::lock_guard<std::mutex> lock(sifRpcMapMutex());
        wr(c, 4, gState.nextClientId++);
        if (auto it = gState.servers.find(sid); it != gState.servers.end()) {
            known = true;
            serverAddr = it->second.serverAddr;
        }
        // The SID is stored even if no server is found, so SifRegisterRpc can complete this client
        // later.
        gState.clients[clientAddr] = SifRpcClientEntry{false, 0, sid};
    }
    if (!known) {
        // Unbound until the IOP side can serve the SID: the guest retries the bind.
        if (isIopRpcServerAvailable(&runtime, sid)) {
            std::lock_guard<std::mutex> lock(sifRpcMapMutex());
            // Slots are handed out in turn and wrap, so the oldest is reused once all have been
            // given: counter 3 gives the base plus 384. A slot of 128 bytes has room for the
            // 68-byte server record.
            serverAddr = kSifRpcScratch128Base + 128 * (sifRpcScratch128Counter++ & (kSifRpcScratch128Slots - 1));
            sifRpcZeroGuest(rdram, serverAddr, 128);
            // The function word stays 0 in this made-up record, so SifCallRpc does not try to
            // enter a guest server through it. The map entry lets later binds of the same SID
            // share the record.
            if (uint8_t* s = server(rdram, serverAddr)) wr(s, 0, sid);
            gState.servers[sid] = SifRpcServerEntry{sid, serverAddr};
            known = true;
        }
    }
    if (known) {
        wr(c, 36, serverAddr);
        const uint8_t* s = server(rdram, serverAddr);
        // The buffer addresses are copied so the guest can read them from its client record; a
        // record that does not translate gives 0 for both.
        wr(c, 20, s ? rd(s, 8) : 0);
        wr(c, 24, s ? rd(s, 20) : 0);
    }
    e.server = known ? serverAddr : 0;
    sifRpcHistoryPush(e);
    setResultS32(ctx, 0);
}

// Fills the guest's server record, links it to its queue and makes it the server for the SID,
// replacing an earlier one in the map. Clients that already asked for this SID are then pointed at
// it.
void SifRegisterRpc(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime) {
    const uint32_t serverAddr = argU32(ctx, 0), sid = argU32(ctx, 1), function = argU32(ctx, 2),
                   buffer = argU32(ctx, 3);
    const uint32_t cfunction = argStackU32(rdram, ctx, 8), cbuffer = argStackU32(rdram, ctx, 9),
                   queueAddr = argStackU32(rdram, ctx, 10);
    SifRpcHistoryEntry e;
    e.label = "RegisterRpc";
    stampCaller(e, &ctx, &runtime);
    e.sid = sid;
    e.server = serverAddr;
    e.sendAddr = buffer;
    e.recvAddr = cbuffer;
    e.source = queueAddr;
    e.endFunc = cfunction;
    uint8_t* s = server(rdram, serverAddr);
    if (!s) {
        return rejectCall(e, ctx);
    }
    std::memset(s, 0, kServerBytes);
    wr(s, 0, sid);
    wr(s, 4, function);
    wr(s, 8, buffer);
    wr(s, 16, cfunction);
    wr(s, 20, cbuffer);
    wr(s, 64, queueAddr);
    {
        std::lock_guard<std::mutex> lock(sifRpcMapMutex());
        // A queue address of 0 or one that does not translate skips the linking; the server is
        // still registered and can be called by SID.
        if (uint8_t* q = queue(rdram, queueAddr)) {
            uint32_t link = rd(q, 8);
            if (link == 0) {
                wr(q, 8, serverAddr);
            } else {
                // Appended at the first free link unless it is already in the chain.
                for (uint32_t step = 0; step < kMaxChainSteps && link != serverAddr; ++step) {
                    uint8_t* at = server(rdram, link);
                    if (!at) break;
                    const uint32_t next = rd(at, 56);
                    if (next == 0) {
                        wr(at, 56, serverAddr);
                        break;
                    }
                    link = next;
                }
            }
        }
        gState.servers[sid] = SifRpcServerEntry{sid, serverAddr};
        // This completes binds made before the server existed and moves clients bound to an
        // earlier record for the SID. The map key is the client record's guest address, so the
        // record can be found again from it.
        for (const auto& [addr, entry] : gState.clients) {
            if (entry.sid != sid) continue;
            if (uint8_t* c = client(rdram, addr)) {
                wr(c, 36, serverAddr);
                wr(c, 20, buffer);
                wr(c, 24, cbuffer);
            }
        }
        pushLocked(gState, e);
    }
    setResultS32(ctx, 0);
}

void SifSetRpcQueue(uint8_t* rdram, R5900Context& ctx, PS2Runtime&) {
    const uint32_t queueAddr = argU32(ctx, 0), threadId = argU32(ctx, 1);
    uint8_t* q = queue(rdram, queueAddr);
    if (!q) return setResultS32(ctx, -1);
    // Clears the server chain (word 8) and the next-queue link (word 20), so a new queue starts
    // empty and ends the list.
    std::memset(q, 0, kQueueBytes);
    wr(q, 0, threadId);
    {
        std::lock_guard<std::mutex> lock(sifRpcMapMutex());
        if (gState.queueHead == 0) {
            gState.queueHead = queueAddr;
        } else {
            uint32_t at = gState.queueHead;
            // Walks to the last queue and appends there. Setting A and then B leaves queueHead at
            // A and A's word 20 pointing to B. Meeting queueAddr on the way ends the walk, so a
            // queue is not linked to itself.
            for (uint32_t step = 0; step < kMaxChainSteps && at != queueAddr; ++step) {
                uint8_t* r = queue(rdram, at);
                if (!r) break;
                const uint32_t next = rd(r, 20);
                if (next == 0) {
                    wr(r, 20, queueAddr);
                    break;
                }
                at = next;
            }
        }
    }
    setResultS32(ctx, 0);
}

// Unlinks a server from its queue's chain and returns its address, or 0 if either record does not
// translate or the server is not in the chain. The SID map is not touched.
void SifRemoveRpc(uint8_t* rdram, R5900Context& ctx, PS2Runtime&) {
    const uint32_t serverAddr = argU32(ctx, 0), queueAddr = argU32(ctx, 1);
    uint32_t result = 0;
    {
        std::lock_guard<std::mutex> lock(sifRpcMapMutex());
        uint8_t* q = queue(rdram, queueAddr);
        uint8_t* s = server(rdram, serverAddr);
        if (q && s) {
            if (rd(q, 8) == serverAddr) {
                wr(q, 8, rd(s, 56));
                result = serverAddr;
            } else {
                uint32_t at = rd(q, 8);
                for (uint32_t step = 0; step < kMaxChainSteps && at != 0; ++step) {
                    uint8_t* r = server(rdram, at);
                    if (!r) break;
                    if (rd(r, 56) == serverAddr) {
                        // With the chain A, B, C, removing B makes A's link point to C.
                        wr(r, 56, rd(s, 56));
                        result = serverAddr;
                        break;
                    }
                    at = rd(r, 56);
                }
            }
            // The link is cleared last because both branches above need it to find the successor,
            // and only if the server was really unlinked.
            if (result) wr(s, 56, 0);
        }
    }
    setResultU32(ctx, result);
}

void SifRemoveRpcQueue(uint8_t* rdram, R5900Context& ctx, PS2Runtime&) {
    const uint32_t queueAddr = argU32(ctx, 0);
    uint32_t result = 0;
    // Address 0 has to be turned away here: it would match an empty list's head, or the zero link
    // of the last queue, and count as removed.
    if (queueAddr != 0) {
        std::lock_guard<std::mutex> lock(sifRpcMapMutex());
        uint8_t* q = queue(rdram, queueAddr);
        if (gState.queueHead == queueAddr) {
            // The successor comes from the removed queue's own record. If that does not translate,
            // the list ends at this point.
            gState.queueHead = q ? rd(q, 20) : 0;
            result = queueAddr;
        } else {
            uint32_t at = gState.queueHead;
            for (uint32_t step = 0; step < kMaxChainSteps && at != 0; ++step) {
                uint8_t* r = queue(rdram, at);
                if (!r) break;
                if (rd(r, 20) == queueAddr) {
                    wr(r, 20, q ? rd(q, 20) : 0);
                    result = queueAddr;
                    break;
                }
                at = rd(r, 20);
            }
        }
    }
    setResultU32(ctx, result);
}

namespace {

// The CD retry-count request and the sound-load acknowledgement, answered here when no
// one on the IOP side handled them.
void applyFallbacks(uint8_t* rdram, const qorv::iop::IopRpcRequest& rq, qorv::iop::IopRpcReply& reply) {
    // An answer from the IOP services takes precedence; these two cases fill in only when the
    // reply is unhandled.
    if (reply.handled) return;
    // The test on 0x810 bytes covers the last word read below, at 0x80C. SID 0 is accepted too,
    // which is what SifCallRpc uses for a client missing from the map.
    if ((rq.sid == 0x80000001u || rq.sid == 0) && rq.function == 0x17 && rq.sendAddr != 0 && rq.sendSize >= 0x810 &&
        rq.recvAddr != 0 && rq.recvSize >= 4) {
        const uint8_t* send = guestToHostPointer(rdram, rq.sendAddr, 0x810);
        uint8_t* recv = guestToHostPointer(rdram, rq.recvAddr, 4);
        if (send && recv && rd(send, 0x80C) == 0x4382u) {
            wr(recv, 0, 0);
            // Marking the reply handled keeps the completion step from echoing or zeroing the
            // buffer, and naming the receive buffer as the result makes it skip the copy.
            reply.handled = true;
            reply.resultAddr = rq.recvAddr;
            if (verboseFlag("cd"))
                std::fprintf(stderr, "[lumbrel:cd-trycnt] retries=%u rpc=0x%x recv=0x%x\n", send[0x40C], rq.function,
                             rq.recvAddr);
            return;
        }
    }
    // The acknowledgement is the word at offset 12 of the send data, hence the 16-byte minimum. If
    // it holds 0x123400, that value is written to the first word of the receive buffer.
    if (rq.sid == 0x12346u && (rq.function == 0x9210u || rq.function == 0x9310u) && rq.sendAddr != 0 &&
        rq.sendSize >= 16 && rq.recvAddr != 0 && rq.recvSize >= 4) {
        const uint8_t* send = guestToHostPointer(rdram, rq.sendAddr, 16);
        uint8_t* recv = guestToHostPointer(rdram, rq.recvAddr, 4);
        if (send && recv) {
            const uint32_t word = rd(send, 12);
            wr(recv, 0, word);
            reply.handled = true;
            reply.resultAddr = rq.recvAddr;
            if (verboseFlag("snd"))
                std::fprintf(stderr, "[lumbrel:snd-load-ack] rpc=0x%x completion=0x%x recv=0x%x\n", rq.function, word,
                             rq.recvAddr);
        }
    }
}

}  // namespace

// Settles the argument layout, writes the call into the client and server records, and asks the
// IOP services for a reply. If that names a guest function, or a registered server has one, it is
// entered as a nested invocation; otherwise the call completes at once.
void SifCallRpc(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime) {
    std::lock_guard<std::recursive_mutex> callLock(sifRpcCallMutex());
    const uint32_t clientAddr = argU32(ctx, 0), function = argU32(ctx, 1), mode = argU32(ctx, 2),
                   sendAddr = argU32(ctx, 3);
    qorv::iop::SifRpcCallLayout layout;
    layout.function = function;
    layout.registers = {argU32(ctx, 4), argU32(ctx, 5), argU32(ctx, 6), argU32(ctx, 7), stackWord(rdram, ctx, 0)};
    layout.stack = {stackWord(rdram, ctx, 16), stackWord(rdram, ctx, 20), stackWord(rdram, ctx, 24),
                    stackWord(rdram, ctx, 28), stackWord(rdram, ctx, 32)};
    layout.registersPlausible = plausible(layout.registers);
    layout.stackPlausible = plausible(layout.stack);
    {
        std::lock_guard<std::mutex> lock(sifRpcMapMutex());
        auto it = gState.clients.find(clientAddr);
        layout.sid = it != gState.clients.end() ? it->second.sid : 0;
    }
    bool useStack = false;
    // The services may settle the layout: 2 picks the stack words, 0 leaves it to the plausibility
    // test, and any other value keeps the registers.
    const int32_t offer = runtime.offerIopServiceRpc(layout);
    if (offer == 2) {
        useStack = true;
    } else if (offer == 0) {
        // Registers are preferred. A register send size of 0x70000000 against a plausible stack
        // layout switches to the stack, unless the registers hold a usable end function and the
        // stack has none.
        useStack = !layout.registersPlausible && layout.stackPlausible &&
                   !(liveEndFunction(layout.registers.endFunc) && !liveEndFunction(layout.stack.endFunc));
    }
    const qorv::iop::SifRpcCallLayout::Words& w = useStack ? layout.stack : layout.registers;

    SifRpcCompletion c;
    c.rdram = rdram;
    c.runtime = &runtime;
    c.clientAddr = clientAddr;
    c.sid = layout.sid;
    c.function = function;
    c.mode = mode;
    c.sendAddr = sendAddr;
    c.sendSize = w.sendSize;
    c.recvAddr = w.recvAddr;
    c.recvSize = w.recvSize;
    c.endFunc = w.endFunc;
    c.endParam = w.endParam;

    uint8_t* cl = client(rdram, clientAddr);
    if (!cl) {
        SifRpcHistoryEntry e;
        e.label = "CallRpc";
        stampCaller(e, &ctx, &runtime);
        e.sid = c.sid;
        e.function = function;
        e.client = clientAddr;
        e.sendAddr = sendAddr;
        e.sendSize = c.sendSize;
        e.recvAddr = c.recvAddr;
        e.recvSize = c.recvSize;
        e.mode = mode;
        e.endFunc = c.endFunc;
        e.endParam = c.endParam;
        e.flags = (mode & 1) | kSifRpcFlagRejected;
        e.status = -1;
        sifRpcHistoryPush(e);
        return setResultS32(ctx, -1);
    }
    wr(cl, 16, function);
    wr(cl, 28, c.endFunc);
    wr(cl, 32, c.endParam);
    wr(cl, 12, mode);
    {
        std::lock_guard<std::mutex> lock(sifRpcMapMutex());
        SifRpcClientEntry& entry = gState.clients[clientAddr];
        // Set before any service or guest code runs and cleared in recordCall, so polling the
        // client during the call reads 1.
        entry.busy = true;
        entry.lastFunction = function;
        if (entry.sid != 0) {
            auto it = gState.servers.find(entry.sid);
            // The server is looked up again for each call, so one registered since the bind is
            // used without binding again.
            if (it != gState.servers.end() && it->second.serverAddr != 0) wr(cl, 36, it->second.serverAddr);
        }
    }
    c.serverAddr = rd(cl, 36);
    uint8_t* sv = server(rdram, c.serverAddr);
    if (sv) {
        wr(sv, 28, clientAddr);
        wr(sv, 32, rd(cl, 0));
        wr(sv, 36, function);
        wr(sv, 12, c.sendSize);
        wr(sv, 40, c.recvAddr);
        wr(sv, 44, c.recvSize);
        // Reply mode is 0 only for a no-wait call without an end function. Mode 1 with an end
        // function gives 1, and so does mode 0.
        wr(sv, 48, ((mode & 1) && c.endFunc == 0) ? 0 : 1);
        wr(sv, 52, 0);
        const uint32_t buffer = rd(sv, 8);
        // The data must be in the server's buffer before the services or the guest server function
        // run, since both are given that buffer's address.
        if (buffer != 0 && sendAddr != 0 && c.sendSize != 0) sifRpcCopyReceive(rdram, buffer, sendAddr, c.sendSize);
    }
    const uint32_t clientSema = rd(cl, 8);
    // Both -1 and 0 count as no client semaphore. With word 8 at -1 and an end parameter of 5,
    // semaphore 5 is used; values out of range are dropped in signalIfValid.
    c.semaphore = (clientSema == 0xFFFFFFFFu || clientSema == 0) ? c.endParam : clientSema;

    qorv::iop::IopRpcRequest request;
    request.clientAddr = clientAddr;
    request.serverAddr = c.serverAddr;
    // The record may have moved out of reach during the copy; read it again.
    sv = server(rdram, c.serverAddr);
    request.serverFunc = sv ? rd(sv, 4) : 0;
    request.serverBuffer = sv ? rd(sv, 8) : 0;
    request.sid = c.sid;
    request.function = function;
    request.mode = mode;
    request.sendAddr = sendAddr;
    request.sendSize = c.sendSize;
    request.recvAddr = c.recvAddr;
    request.recvSize = c.recvSize;
    request.endFunc = c.endFunc;
    request.endParam = c.endParam;
    // sifRpcMapMutex is not held here, so the service can use functions that take it and the
    // debugger is not blocked meanwhile.
    qorv::iop::IopRpcReply reply = runtime.callIopServiceBySid(rdram, &ctx, request);
    applyFallbacks(rdram, request, reply);
    // Copied after applyFallbacks, so the completion step sees its handled flag and result
    // address.
    c.reply = reply;

    if (reply.signalIfNoWait && (mode & 1)) signalIfValid(&runtime, c.semaphore);
    if (reply.signalAlways) signalIfValid(&runtime, c.semaphore);

    uint32_t target = reply.guestFunc;
    uint32_t args[4] = {reply.guestArgs[0], reply.guestArgs[1], reply.guestArgs[2], reply.guestArgs[3]};
    c.dataSource = reply.fallbackResultAddr;
    // A function named by the reply comes first. The server's registered function is used if the
    // reply names none and has not set `served` to 1.
    if (target == 0 && sv && rd(sv, 4) != 0 && reply.served != 1) {
        target = rd(sv, 4);
        const uint32_t buffer = rd(sv, 8);
        // A guest server function receives the function number, its buffer and the send size, in
        // that order.
        args[0] = function;
        args[1] = buffer;
        args[2] = c.sendSize;
        args[3] = reply.guestArgs[3];
        // Used if the guest function returns 0. Without a server buffer the receive address stands
        // in, and the completion step then copies nothing.
        c.dataSource = buffer != 0 ? buffer : c.recvAddr;
    }
    EeGuestKernel* sched = scheduler(&runtime);
    c.guestCallPending = target != 0 && sched && sched->hasCurrentThread() && tryLookupRecompiledFunction(runtime, target);
    // If the function cannot be entered, the call completes now with no callee, so whether it
    // counts as served rests on the reply's handled flag.
    if (!c.guestCallPending) {
        sifRpcCompleteCall(c, nullptr, ctx);
        return;
    }
    EeInvocationFrame frame;
    frame.kind = kFrameSifRpc;
    frame.tag = clientAddr;
    // Starting from the caller's context carries over the registers not set below.
    frame.context = ctx;
    frame.context.pc = target;
    for (int i = 0; i < 4; ++i)
        frame.context.gpr[r5900::kRegA0 + i] =
            GuestQuad{static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(args[i]))), 0};
    frame.context.gpr[r5900::kRegSp] = GuestQuad{sched->acquireInvocationStack(), 0};
    frame.context.gpr[r5900::kRegRa] = GuestQuad{0, 0};
    // The completion data is captured by value because this stack frame is gone by the time the
    // server function finishes.
    frame.completion = [c](const R5900Context& finished, R5900Context& under) {
        sifRpcCompleteCall(c, &finished, under);
    };
    // Entering unwinds this function and so releases callLock; the server function can then make
    // RPC calls of its own.
    sched->enterInvocation(std::move(frame));
}

}  // namespace ps2_syscalls

/*
 * Keeps the guest's SIF command tables in one shared record and turns guest library calls into
 * edits of it. The table stubs take their arguments from guest registers, touch the record in a
 * short locked scope and write the result once the lock is gone. Delivery to the guest takes
 * another path: dispatchSifCommand finds the handler, copies the packet into guest memory and
 * queues a call that frees the copy on completion. Save and restore handle the same fields in the
 * same order, so a layout change must be made in both.
 */
#include "iop/sif/sif_command.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>
#include <utility>

#include "iop/ps2_iop_host_adapter.h"
#include "iop/sif/sif_shared.h"
#include "platform/byte_stream.h"
#include "runtime/ee_guest_kernel.h"
#include "runtime/function_tables.h"
#include "runtime/guest_memory_access.h"
#include "runtime/guest_stub.h"
#include "runtime/ps2_runtime.h"
#include "runtime/stub_address.h"

namespace ps2_stubs {

namespace {

constexpr uint32_t kMinPacket = 16;
constexpr uint32_t kMaxPacket = 112;
constexpr uint32_t kPieceVersion = 1;
constexpr uint32_t kMaxSavedEntries = 4096;

struct SifCommandState {
    std::unordered_map<uint32_t, SifCmdHandlerEntry> handlers;
    std::unordered_map<uint32_t, uint32_t> registers;
    std::unordered_map<uint32_t, uint32_t> softRegisters;
    uint32_t cmdBuffer = 0;
    uint32_t sysCmdBuffer = 0;
    bool initialised = false;
};

// Built on first use, so the start-up reset below works whatever order static objects are
// constructed in. Takes no lock itself: callers hold sifCommandMutex while they use the reference.
SifCommandState& state() {
    static SifCommandState s;
    return s;
}

std::mutex gDmaIdMutex;
uint32_t gDmaNextId = 1;

// The start-up reset.
[[maybe_unused]] const bool gInitialised = [] {
    std::lock_guard<std::mutex> lock(sifCommandMutex());
    sifCommandTableReset();
    return true;
}();

// Uses find, not operator[], so that reading an unknown key adds no entry that would count towards
// the save limit.
uint32_t lookupOr0(const std::unordered_map<uint32_t, uint32_t>& map, uint32_t key) {
    auto it = map.find(key);
    return it == map.end() ? 0 : it->second;
}

uint32_t exchange(std::unordered_map<uint32_t, uint32_t>& map, uint32_t key, uint32_t value) {
    // A missing slot is created as 0, so the first write to a key answers 0, just as lookupOr0
    // would.
    uint32_t& slot = map[key];
    const uint32_t previous = slot;
    slot = value;
    return previous;
}

// Copies `n` bytes between guest ranges by the stub address rule, as a byte-by-byte
// forward copy would; stops at the first byte that does not translate.
void copyGuestForward(uint8_t* rdram, uint32_t dst, uint32_t src, uint32_t n) {
    uint32_t done = 0;
    while (done < n) {
        // Both addresses are translated afresh for each chunk. Runs of 0x100 and 0x40 with 0x90
        // bytes left give a chunk of 0x40, after which the loop translates again.
        const StubAddress d = stubAddress(dst + done), s = stubAddress(src + done);
        const uint32_t chunk = std::min({d.run, s.run, n - done});
        uint8_t* dp = stubHostPointer(rdram, d, chunk);
        const uint8_t* sp = stubHostPointer(rdram, s, chunk);
        if (!dp || !sp) return;
        // With the destination inside the source chunk, memmove would preserve the source where a
        // forward copy does not: for bytes A B C D at sp and dp = sp + 1, the loop writes A four
        // times. In other layouts no source byte is overwritten before it is read, so memmove
        // gives the same bytes.
        if (dp > sp && dp < sp + chunk) {
            for (uint32_t i = 0; i < chunk; ++i) dp[i] = sp[i];  // the overlap repeats the pattern
        } else {
            std::memmove(dp, sp, chunk);
        }
        done += chunk;
    }
}

}  // namespace

std::mutex& sifCommandMutex() {
    static std::mutex m;
    return m;
}

void sifCommandTableReset() {
    SifCommandState& s = state();
    s.handlers.clear();
    s.registers.clear();
    s.softRegisters.clear();
    s.cmdBuffer = 0;
    s.sysCmdBuffer = 0;
    s.initialised = false;
    // Seeded after the clears. The three zero entries read like missing ones but are real entries,
    // so a save taken right after a reset holds four registers.
    s.registers[4] = 0x20000;
    s.registers[0x80000000u] = 0;
    s.registers[0x80000001u] = 0;
    s.registers[0x80000002u] = 0;
}

void sifCommandTableResetLocked() {
    // std::mutex is not recursive: a caller that already holds it must call sifCommandTableReset
    // instead.
    std::lock_guard<std::mutex> lock(sifCommandMutex());
    sifCommandTableReset();
}

void sceSifAddCmdHandler(uint8_t*, R5900Context& ctx, PS2Runtime&) {
    {
        std::lock_guard<std::mutex> lock(sifCommandMutex());
        // Replaces any earlier entry for the id. A handler address of 0 is stored too, and
        // dispatchSifCommand treats it as no handler.
        state().handlers[argU32(ctx, 0)] = SifCmdHandlerEntry{argU32(ctx, 1), argU32(ctx, 2)};
    }
    setResultS32(ctx, 0);
}

void sceSifRemoveCmdHandler(uint8_t*, R5900Context& ctx, PS2Runtime&) {
    {
        std::lock_guard<std::mutex> lock(sifCommandMutex());
        // An unknown id is no error. A call that is already queued carries its own copy of the
        // handler address, so removal does not withdraw it.
        state().handlers.erase(argU32(ctx, 0));
    }
    setResultS32(ctx, 0);
}

void sceSifInitCmd(uint8_t*, R5900Context& ctx, PS2Runtime&) {
    {
        std::lock_guard<std::mutex> lock(sifCommandMutex());
        // Sets only the flag; handlers and registers written earlier are kept.
        state().initialised = true;
    }
    setResultS32(ctx, 0);
}

void sceSifExitCmd(uint8_t*, R5900Context& ctx, PS2Runtime&) {
    sifCommandTableResetLocked();
    setResultS32(ctx, 0);
}

void sceSifSetCmdBuffer(uint8_t*, R5900Context& ctx, PS2Runtime&) {
    uint32_t previous;
    {
        std::lock_guard<std::mutex> lock(sifCommandMutex());
        // Read and replaced under one lock, so two callers cannot both be given the same previous
        // value.
        previous = std::exchange(state().cmdBuffer, argU32(ctx, 0));
    }
    setResultU32(ctx, previous);
}

void sceSifSetSysCmdBuffer(uint8_t*, R5900Context& ctx, PS2Runtime&) {
    uint32_t previous;
    {
        std::lock_guard<std::mutex> lock(sifCommandMutex());
        previous = std::exchange(state().sysCmdBuffer, argU32(ctx, 0));
    }
    setResultU32(ctx, previous);
}

void sceSifGetCmdBuffer(uint8_t*, R5900Context& ctx, PS2Runtime&) {
    uint32_t v;
    {
        std::lock_guard<std::mutex> lock(sifCommandMutex());
        v = state().cmdBuffer;
    }
    setResultU32(ctx, v);
}

void sceSifGetSreg(uint8_t*, R5900Context& ctx, PS2Runtime&) {
    uint32_t v;
    {
        std::lock_guard<std::mutex> lock(sifCommandMutex());
        v = lookupOr0(state().softRegisters, argU32(ctx, 0));
    }
    setResultU32(ctx, v);
}

void sceSifSetSreg(uint8_t*, R5900Context& ctx, PS2Runtime&) {
    uint32_t previous;
    {
        std::lock_guard<std::mutex> lock(sifCommandMutex());
        previous = exchange(state().softRegisters, argU32(ctx, 0), argU32(ctx, 1));
    }
    setResultU32(ctx, previous);
}

uint32_t sifGetRegister(uint32_t reg) {
    std::lock_guard<std::mutex> lock(sifCommandMutex());
    return lookupOr0(state().registers, reg);
}

uint32_t sifSetRegister(uint32_t reg, uint32_t value) {
    std::lock_guard<std::mutex> lock(sifCommandMutex());
    return exchange(state().registers, reg, value);
}

void sceSifSendCmd(uint8_t* rdram, R5900Context& ctx, PS2Runtime&) {
    const uint32_t src = argU32(ctx, 3);
    const uint32_t dst = rdram ? argStackU32(rdram, ctx, 8) : 0;
    const uint32_t size = rdram ? argStackU32(rdram, ctx, 9) : 0;
    if (size != 0 && src != 0 && dst != 0) {
        uint32_t n = size;
        // The note gets the size the guest asked for, so it must come before n is cut.
        if (n > kSifCopyCap) {
            sifRpcNoteCopyClamp(n, dst, src);
            n = kSifCopyCap;
        }
        copyGuestForward(rdram, dst, src, n);
    }
    setResultS32(ctx, 1);
}

// Copies the entry out, so the caller can go on without the lock. On false, `entry` is left as it
// was.
bool sifCmdHandlerFor(uint32_t commandId, SifCmdHandlerEntry& entry) {
    std::lock_guard<std::mutex> lock(sifCommandMutex());
    auto it = state().handlers.find(commandId);
    if (it == state().handlers.end()) return false;
    entry = it->second;
    return true;
}

bool dispatchSifCommand(uint8_t* rdram, PS2Runtime* runtime, uint32_t commandId, const void* packet,
                        uint64_t packetSize) {
    // The size is compared in 64 bits before it is narrowed; 0x100000010 narrowed first would pass
    // as 16.
    if (!rdram || !runtime || !packet || packetSize < kMinPacket || packetSize > kMaxPacket) return false;
    const uint32_t size = static_cast<uint32_t>(packetSize);
    SifCmdHandlerEntry entry;
    if (!sifCmdHandlerFor(commandId, entry) || entry.handler == 0) return false;
    if (!tryLookupRecompiledFunction(*runtime, entry.handler)) return false;
    EeGuestKernel* scheduler = runtimeEeKernel(runtime);
    if (!scheduler) return false;
    // Allocated only after the checks that need no memory. From here on each failing path has to
    // free the block before it answers false.
    const uint32_t block = runtime->guestMalloc(size, 16);
    if (block == 0) return false;
    uint8_t* host = guestToHostPointer(rdram, block, size);
    if (!host) {
        runtime->guestFree(block);
        return false;
    }
    std::memcpy(host, packet, size);
    try {
        EeInvocationFrame frame;
        frame.kind = kFrameSifCommand;
        frame.tag = commandId;
        frame.context = runtime->bootContext();
        frame.context.pc = entry.handler;
        // 32-bit values go into the 64-bit registers sign-extended, as the R5900 keeps them:
        // 0x80001000 becomes 0xFFFFFFFF80001000.
        frame.context.gpr[r5900::kRegA0] = GuestQuad{static_cast<uint64_t>(static_cast<int64_t>(int32_t(block))), 0};
        frame.context.gpr[r5900::kRegA1] =
            GuestQuad{static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(entry.data))), 0};
        frame.context.gpr[r5900::kRegA2] = GuestQuad{0, 0};
        frame.context.gpr[r5900::kRegA3] = GuestQuad{0, 0};
        frame.context.gpr[r5900::kRegSp] = GuestQuad{0, 0};
        frame.context.gpr[r5900::kRegRa] = GuestQuad{0, 0};
        // Captures by value because this function has returned by the time the handler finishes.
        // The runtime must still exist then.
        frame.completion = [runtime, block](const R5900Context&, R5900Context&) { runtime->guestFree(block); };
        scheduler->queueInterruptInvocation(std::move(frame));
    } catch (const std::exception&) {
        runtime->guestFree(block);
        return false;
    }
    return true;
}

uint32_t takeSifDmaId() {
    std::lock_guard<std::mutex> lock(gDmaIdMutex);
    const uint32_t id = gDmaNextId++;
    // After id 0xFFFFFFFF the counter wraps to 0 and is moved on to 1, so that is the next id.
    if (gDmaNextId == 0) gDmaNextId = 1;
    return id;
}

bool sifStateSave(std::vector<uint8_t>& out, std::string* error) {
    // Built apart from `out`, so a refused save leaves the caller's buffer as it was.
    std::vector<uint8_t> piece;
    ByteWriter w(piece);
    w.u32(kPieceVersion);
    {
        std::lock_guard<std::mutex> lock(gDmaIdMutex);
        w.u32(gDmaNextId);
    }
    std::lock_guard<std::mutex> lock(sifCommandMutex());
    const SifCommandState& s = state();
    // The tables have no bound of their own (the guest picks every key), so a state
    // beyond the reader's limit is refused rather than cut: each entry is guest-visible.
    if (!stateCountsFit(error,
                        {{"SIF registers", s.registers.size()},
                         {"SIF soft registers", s.softRegisters.size()},
                         {"SIF command handlers", s.handlers.size()}},
                        kMaxSavedEntries))
        return false;
    // Hash map order is not fixed, so equal states may give different bytes; the reader stores by
    // key and does not depend on the order.
    for (const auto* map : {&s.registers, &s.softRegisters}) {
        w.u32(static_cast<uint32_t>(map->size()));
        for (const auto& [reg, value] : *map) {
            w.u32(reg);
            w.u32(value);
        }
    }
    w.u32(static_cast<uint32_t>(s.handlers.size()));
    for (const auto& [id, e] : s.handlers) {
        w.u32(id);
        w.u32(e.handler);
        w.u32(e.data);
    }
    w.u32(s.cmdBuffer);
    w.u32(s.sysCmdBuffer);
    w.u8(s.initialised ? 1 : 0);
    // Right after a reset the piece is 15 words and a flag byte, 61 bytes: version, id, three
    // counts, four register pairs and two buffer addresses.
    out.insert(out.end(), piece.begin(), piece.end());
    return true;
}

bool sifStateRestore(const uint8_t* data, size_t size, size_t& position, StateCommits* later) {
    if (!data || position > size) return false;
    ByteReader r(data, size, position);
    uint32_t version, dmaId, n;
    if (!r.u32(version) || version != kPieceVersion || !r.u32(dmaId)) return false;
    SifCommandState parsed;
    for (auto* map : {&parsed.registers, &parsed.softRegisters}) {
        // The count is checked before it drives the loop. If a key occurs twice, the later value
        // wins.
        if (!r.u32(n) || n > kMaxSavedEntries) return false;
        for (uint32_t i = 0; i < n; ++i) {
            uint32_t reg, value;
            if (!r.u32(reg) || !r.u32(value)) return false;
            (*map)[reg] = value;
        }
    }
    if (!r.u32(n) || n > kMaxSavedEntries) return false;
    for (uint32_t i = 0; i < n; ++i) {
        uint32_t id, handler, value;
        if (!r.u32(id) || !r.u32(handler) || !r.u32(value)) return false;
        parsed.handlers[id] = SifCmdHandlerEntry{handler, value};
    }
    uint8_t flag;
    if (!r.u32(parsed.cmdBuffer) || !r.u32(parsed.sysCmdBuffer) || !r.u8(flag) || flag > 1) return false;
    parsed.initialised = flag != 0;
    // Shared, so that the closure stays copyable while it waits. Running it moves the tables out,
    // so it is good for one run.
    auto pending = std::make_shared<SifCommandState>(std::move(parsed));
    commitStatePiece(later, [pending, dmaId] {
        {
            std::lock_guard<std::mutex> lock(gDmaIdMutex);
            // A stored 0 becomes 1, which keeps 0 from being handed out as an id.
            gDmaNextId = dmaId == 0 ? 1 : dmaId;
        }
        std::lock_guard<std::mutex> lock(sifCommandMutex());
        state() = std::move(*pending);
    });
    position = r.position();
    return true;
}

}  // namespace ps2_stubs

/*
 * Turns guest DMA calls into writes of the controller's registers. A send resolves its handle to a
 * channel base, programs the channel, lets PS2Memory run the transfer and raises the DMAC
 * interrupts that result. Because the work is finished by then, it leaves a poll count for the
 * channel, which dmaSyncChannel uses up so that a polling guest sees busy once and then idle. The
 * environment and the poll counts live in one process-wide state, each behind its own mutex; the
 * two locks are taken in turn, not nested.
 */
#include "stubs/sce/dma_stubs.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "kernel/syscall_dispatch.h"
#include "runtime/guest_stub.h"
#include "runtime/memory_map.h"
#include "runtime/ps2_memory.h"
#include "runtime/ps2_runtime.h"
#include "stubs/stub_memory.h"

namespace ps2_stubs {
namespace {

// Must stay in ascending order for the binary search; the position is also the channel index used
// by guest handles, the D_CTRL tables and the interrupt cause.
constexpr std::array<uint32_t, 10> kChannelBases = {0x10008000, 0x10009000, 0x1000A000, 0x1000B000, 0x1000B400,
                                                    0x1000C000, 0x1000C400, 0x1000C800, 0x1000D000, 0x1000D400};
constexpr uint32_t kChcr = 0x00, kMadr = 0x10, kQwc = 0x20, kTadr = 0x30;
constexpr uint32_t kDCtrl = 0x1000E000, kDPcr = 0x1000E020, kDSqwc = 0x1000E030, kDRbor = 0x1000E040,
                   kDRbsr = 0x1000E050, kDStadr = 0x1000E060;
constexpr uint32_t kStr = 1u << 8, kTte = 1u << 6;

// D_CTRL field values by channel index.
constexpr std::array<uint8_t, 10> kStallSource = {0, 0, 0, 3, 0, 1, 0, 0, 2, 0};
// 0 selects no channel, and is what a channel that cannot take the role maps to.
constexpr std::array<uint8_t, 10> kStallDrain = {0, 1, 2, 0, 0, 0, 3, 0, 0, 0};
constexpr std::array<uint8_t, 10> kMfifoDrain = {0, 2, 3, 0, 0, 0, 0, 0, 0, 0};

struct DmaStubState {
    std::mutex environmentMutex;
    DmaEnvironment environment;
    std::mutex pollMutex;
    // Channel base to the number of polls that will still answer busy; an entry is erased when it
    // reaches zero.
    std::map<uint32_t, uint32_t> pollCounts;
};
DmaStubState& state() {
    static DmaStubState s;
    return s;
}

DmaEnvironment parseEnvironment(const uint8_t* p) {
    DmaEnvironment e;
    // A copy, so the guest pointer needs no alignment; it relies on the record having no padding
    // and on a little-endian host.
    std::memcpy(&e, p, sizeof e);
    return e;
}

void putU32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
uint32_t getU32(const uint8_t* p) { return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24; }

}  // namespace

bool isDmaChannelBase(uint32_t value) {
    return std::binary_search(kChannelBases.begin(), kChannelBases.end(), value);
}

// Tries the cheapest readings first. Handle 2 gives 0x1000A000, as does 0x1000A020; small indexes
// are settled before guest memory is read, so they are not taken for addresses.
uint32_t dmaResolveChannel(const uint8_t* rdram, uint32_t h) {
    if (isDmaChannelBase(h)) return h;
    if (h < kChannelBases.size()) return kChannelBases[h];
    if (isDmaChannelBase(h & 0xFFFFFF00u)) return h & 0xFFFFFF00u;
    if (!rdram) return 0;
    if (!stubHostPointer(rdram, h)) return 0;
    uint32_t word = 0;
    if (readGuestWordDirect(rdram, h, word) && isDmaChannelBase(word)) return word;
    // The bound keeps h + 4 from wrapping round to address 0.
    if (h <= 0xFFFFFFFBu && readGuestWordDirect(rdram, h + 4, word) && isDmaChannelBase(word)) return word;
    return 0;
}

void sceDmaGetChan(uint8_t* rdram, R5900Context& ctx, PS2Runtime&) {
    setResultU32(ctx, dmaResolveChannel(rdram, argU32(ctx, 0)));
}

void sceDmaReset(uint8_t*, R5900Context& ctx, PS2Runtime& runtime) {
    PS2Memory& m = runtime.memory();
    for (uint32_t reg : {kDCtrl, kDPcr, kDSqwc, kDRbsr, kDRbor, kDStadr}) m.writeIoRegister(reg, 0);
    // Bit 0 enables the controller again after all the fields were zeroed.
    m.writeIoRegister(kDCtrl, 1);
    {
        std::lock_guard<std::mutex> lock(state().environmentMutex);
        state().environment = DmaEnvironment{};
    }
    setResultS32(ctx, 0);
}

void sceDmaPutEnv(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime) {
    const uint8_t* p = guestToHostPointer(rdram, argU32(ctx, 0), sizeof(DmaEnvironment));
    if (!p) return setResultS32(ctx, -1);
    // Validation and use share this one copy. All four checks come before the first register
    // write, so a rejected record changes nothing, and they also bound the table indexes below.
    const DmaEnvironment e = parseEnvironment(p);
    if (e.stallSource >= 10) return setResultS32(ctx, -1);
    if (e.stallDrain >= 10) return setResultS32(ctx, -2);
    if (e.mfifoDrain >= 10) return setResultS32(ctx, -3);
    if (e.releaseCycle >= 7) return setResultS32(ctx, -4);

    PS2Memory& m = runtime.memory();
    uint32_t ctrl = m.readIoRegister(kDCtrl);
    // Stall source goes to bits 4-5 and drain to bits 6-7: source 8 and drain 2 give 0x20 | 0x80 =
    // 0xA0.
    ctrl = (ctrl & ~0xF0u) | uint32_t{kStallSource[e.stallSource]} << 4 | uint32_t{kStallDrain[e.stallDrain]} << 6;
    ctrl = (ctrl & ~0xCu) | uint32_t{kMfifoDrain[e.mfifoDrain]} << 2;
    // Bit 1 switches cycle release on and bits 8-10 hold the cycle code, so releaseCycle 3 gives
    // 0x202. With 0 only the enable bit is cleared and the old code stays.
    if (e.releaseCycle == 0) ctrl &= ~0x2u;
    else ctrl = (ctrl & ~0x700u) | uint32_t{e.releaseCycle - 1u} << 8 | 0x2u;
    m.writeIoRegister(kDCtrl, ctrl);
    m.writeIoRegister(kDPcr, e.pcr);
    m.writeIoRegister(kDSqwc, e.sqwc);
    m.writeIoRegister(kDRbsr, e.ringBufferSize);
    m.writeIoRegister(kDRbor, e.ringBufferAddress);
    {
        std::lock_guard<std::mutex> lock(state().environmentMutex);
        state().environment = e;
    }
    setResultS32(ctx, 0);
}

void sceDmaGetEnv(uint8_t* rdram, R5900Context& ctx, PS2Runtime&) {
    if (uint8_t* p = guestToHostPointer(rdram, argU32(ctx, 0), sizeof(DmaEnvironment))) {
        std::lock_guard<std::mutex> lock(state().environmentMutex);
        std::memcpy(p, &state().environment, sizeof(DmaEnvironment));
    }
    // v0 is the pointer passed in, even when it did not translate and nothing was copied.
    setResultU32(ctx, argU32(ctx, 0));
}

int32_t dmaStartTransfer(uint8_t* rdram, R5900Context& ctx, PS2Runtime* runtime, bool normalMode) {
    if (!runtime) return -1;
    const uint32_t base = dmaResolveChannel(rdram, argU32(ctx, 0));
    if (base == 0) return -1;
    const uint32_t a1 = argU32(ctx, 1), a2 = argU32(ctx, 2);
    const uint32_t low = a1 & 0x7FFFFFFFu;
    // Bit 31 marks a scratchpad address, which keeps its full form; the unsigned subtraction
    // checks both ends of the range at once. Others are cut to 29 bits: 0x20100000 becomes
    // 0x00100000.
    const uint32_t p = (a1 & 0x80000000u) && low - memory_map::kScratchpadBase < memory_map::kScratchpadSize ? low : a1 & 0x1FFFFFFFu;

    PS2Memory& m = runtime->memory();
    // CHCR is rewritten whole below, so the guest's tag-transfer setting must be read first to
    // survive.
    const uint32_t keptTte = m.readIoRegister(base + kChcr) & kTte;
    // Start, interrupt on tag, chain mode, from memory; the normal-mode value differs only in the
    // mode bits.
    uint32_t qwc = 0, madr = 0, chcr = 0x185;
    if (normalMode) {
        // Up to 0xFFFF the count is taken as quadwords. Anything larger is taken as bytes, rounded
        // up and capped: 0x20000 becomes 0x2000.
        qwc = a2 == 0 ? 0 : a2 <= 0xFFFF ? a2 : std::min<uint32_t>((a2 + 15u) >> 4, 0xFFFF);
        madr = p;
        chcr = 0x181;
    }
    m.writeIoRegister(base + kQwc, qwc);
    m.writeIoRegister(base + kMadr, madr);
    m.writeIoRegister(base + kTadr, p);
    m.writeIoRegister(base + kChcr, chcr | keptTte);

    m.processPendingTransfers();
    std::vector<uint32_t> causes = m.takeDmaCompletions();
    // No completion was reported but the channel has stopped: for channels 0-2 the interrupt is
    // still raised, with the channel index as cause.
    if (causes.empty() && (m.readIoRegister(base + kChcr) & kStr) == 0) {
        const auto* it = std::find(kChannelBases.begin(), kChannelBases.end(), base);
        const uint32_t index = static_cast<uint32_t>(it - kChannelBases.begin());
        if (index <= 2) causes.push_back(index);
    }
    {
        std::lock_guard<std::mutex> lock(state().pollMutex);
        // Set before the interrupts are raised, so a handler that polls this channel finds it; the
        // lock is released by then too.
        state().pollCounts[base] = 1;
    }
    for (uint32_t cause : causes) ps2_syscalls::raiseDmacInterrupt(rdram, *runtime, cause);
    return 0;
}

void sceDmaSend(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime) {
    setResultS32(ctx, dmaStartTransfer(rdram, ctx, &runtime, false));
}
void sceDmaSendN(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime) {
    setResultS32(ctx, dmaStartTransfer(rdram, ctx, &runtime, true));
}

int32_t dmaSyncChannel(uint8_t* rdram, R5900Context& ctx, PS2Runtime* runtime) {
    if (!runtime) return -1;
    const uint32_t base = dmaResolveChannel(rdram, argU32(ctx, 0));
    if (base == 0) return -1;
    const bool poll = argU32(ctx, 1) != 0;
    {
        std::lock_guard<std::mutex> lock(state().pollMutex);
        auto it = state().pollCounts.find(base);
        if (it != state().pollCounts.end() && it->second > 0) {
            // A blocking wait drops the count and reports done; only polls see the one busy
            // answer.
            if (!poll) {
                state().pollCounts.erase(it);
                return 0;
            }
            if (--it->second == 0) state().pollCounts.erase(it);
            return 1;
        }
    }
    // With no count left, a poll reads the real start bit, while a blocking wait returns 0 without
    // looping.
    return poll && (runtime->memory().readIoRegister(base + kChcr) & kStr) ? 1 : 0;
}

void sceDmaSync(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime) {
    setResultS32(ctx, dmaSyncChannel(rdram, ctx, &runtime));
}

void dmaStubStateSave(std::vector<uint8_t>& out) {
    putU32(out, 1);
    DmaEnvironment e;
    {
        std::lock_guard<std::mutex> lock(state().environmentMutex);
        e = state().environment;
    }
    out.insert(out.end(), {e.stallSource, e.stallDrain, e.mfifoDrain, e.releaseCycle});
    for (uint32_t v : {e.pcr, e.sqwc, e.ringBufferSize, e.ringBufferAddress}) putU32(out, v);
    std::lock_guard<std::mutex> lock(state().pollMutex);
    putU32(out, static_cast<uint32_t>(state().pollCounts.size()));
    for (const auto& [base, count] : state().pollCounts) {
        putU32(out, base);
        putU32(out, count);
    }
}

bool dmaStubStateRestore(const uint8_t* data, uint64_t length, uint64_t& cursor, StateCommits* later) {
    // cursor is checked against length first, so the subtraction cannot wrap. 28 is the fixed
    // part: version, environment and pair count.
    if (!data || cursor > length || length - cursor < 28) return false;
    const uint8_t* p = data + cursor;
    if (getU32(p) != 1) return false;
    const uint32_t n = getU32(p + 24);
    if (n > 256 || length - cursor - 28 < uint64_t{n} * 8) return false;
    DmaEnvironment e;
    e.stallSource = p[4];
    e.stallDrain = p[5];
    e.mfifoDrain = p[6];
    e.releaseCycle = p[7];
    e.pcr = getU32(p + 8);
    e.sqwc = getU32(p + 12);
    e.ringBufferSize = getU32(p + 16);
    e.ringBufferAddress = getU32(p + 20);
    std::map<uint32_t, uint32_t> counts;
    for (uint32_t i = 0; i < n; ++i) counts[getU32(p + 28 + 8 * i)] = getU32(p + 32 + 8 * i);
    auto pending = std::make_shared<std::map<uint32_t, uint32_t>>(std::move(counts));
    // All checks and parsing are done by now, so the commit itself has nothing to reject. It moves
    // the map out of the shared pointer and is therefore good for one run.
    commitStatePiece(later, [e, pending] {
        {
            std::lock_guard<std::mutex> lock(state().environmentMutex);
            state().environment = e;
        }
        std::lock_guard<std::mutex> lock(state().pollMutex);
        state().pollCounts = std::move(*pending);
    });
    cursor += 28 + uint64_t{n} * 8;
    return true;
}

void dmaStubStateClear() {
    {
        std::lock_guard<std::mutex> lock(state().environmentMutex);
        state().environment = DmaEnvironment{};
    }
    std::lock_guard<std::mutex> lock(state().pollMutex);
    state().pollCounts.clear();
}

}  // namespace ps2_stubs

// sceCdRead and the drive-control stubs.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "io/cdvd.h"
#include "io/cdvd_stream.h"
#include "io/cdvd_stubs.h"
#include "runtime/guest_memory_access.h"
#include "runtime/guest_stub.h"

namespace {

// Recovered and unresolved requests are counted separately against this cap.
constexpr uint32_t kCdReadMessageCap = 32;

// The destination of a read: an RDRAM offset, never past the end of RDRAM.
struct ReadTarget {
    uint32_t offset;
    uint64_t length;
};
// Cuts the length at the end of RDRAM: a buffer 2048 bytes before the end with count 2 gives 2048
// bytes, not 4096. The product is taken in 64 bits so a large count cannot wrap.
ReadTarget readTarget(uint32_t buffer, uint32_t count) {
    const uint32_t offset = buffer & kGuestRdramMask;
    const uint64_t length = std::min<uint64_t>(static_cast<uint64_t>(count) * kCdSectorBytes, kGuestRdramSize - offset);
    return {offset, length};
}

bool readInto(uint8_t* rdram, uint32_t lbn, uint32_t count, uint32_t buffer) {
    const ReadTarget t = readTarget(buffer, count);
    uint8_t* dst = guestToHostPointer(rdram, t.offset, static_cast<uint32_t>(t.length));
    if (!dst) {
        cdvdState().lastError = -1;
        return false;
    }
    // The count goes along uncut for the range check, while t.length limits the bytes written.
    return cdvdReadSectors(lbn, count, dst, t.length);
}

}  // namespace

namespace ps2_stubs {

void sceCdRead(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime) {
    CdvdLock lock(cdvdStateMutex());
    CdvdState& s = cdvdState();
    const uint32_t a0 = argU32(ctx, 0), a1 = argU32(ctx, 1), a2 = argU32(ctx, 2);
    // A read of no sectors succeeds without touching guest memory and only moves the position.
    if (a1 == 0) {
        s.streamingLbn = a0;
        return setResultS32(ctx, 1);
    }
    if (readInto(rdram, a0, a1, a2)) {
        // The position becomes the sector after the read: 16 sectors from 100 leave 116.
        s.streamingLbn = a0 + a1;
        return setResultS32(ctx, 1);
    }
    // Other orders are tried only when a0 is no known sector. A read that failed at a resolvable
    // LBN goes straight to the zero fill below.
    if (!cdvdLbnResolvable(a0)) {
        // Some call sites pass the three arguments in another order. A taken candidate
        // may put sectors somewhere the guest did not mean, so every recovery is logged.
        const uint32_t candidates[5][3] = {{a2, a1, a0}, {a0, a2, a1}, {a1, a0, a2}, {a1, a2, a0}, {a2, a0, a1}};
        // The first row that works is taken, so the order of the rows decides between several
        // possible readings.
        for (const auto& c : candidates) {
            const uint32_t lbn = c[0], count = c[1], buffer = c[2];
            // 0x4000 sectors are 32 MiB. A larger value, such as the address 0x100000, is not
            // accepted as a count.
            if (count > 0x4000 || !cdvdLbnResolvable(lbn)) continue;
            // A zero count needs no read and, as in the normal order, only moves the position.
            if (count != 0 && !readInto(rdram, lbn, count, buffer)) continue;
            if (s.recoveryMessages < kCdReadMessageCap) {
                ++s.recoveryMessages;
                std::fprintf(stderr,
                             "[sceCdRead] argument order recovered pc=0x%x a0=0x%x a1=0x%x a2=0x%x as lbn=0x%x "
                             "sectors=%u buffer=0x%x\n",
                             ctx.pc, a0, a1, a2, lbn, count, buffer);
            }
            s.streamingLbn = lbn + count;
            return setResultS32(ctx, 1);
        }
    }
    // On failure the destination, taken in the normal argument order, is cleared so the guest does
    // not find old data there.
    const ReadTarget t = readTarget(a2, a1);
    if (uint8_t* dst = guestToHostPointer(rdram, t.offset, static_cast<uint32_t>(t.length)))
        std::memset(dst, 0, t.length);
    if (s.unresolvedRequestMessages < kCdReadMessageCap) {
        ++s.unresolvedRequestMessages;
        std::fprintf(stderr, "[sceCdRead] unresolved request pc=0x%x ra=0x%x a0=0x%x a1=0x%x a2=0x%x\n", ctx.pc,
                     static_cast<uint32_t>(ctx.gpr[r5900::kRegRa].lo), a0, a1, a2);
    }
    setResultS32(ctx, 0);
}

void sceCdInit(uint8_t*, R5900Context& ctx, PS2Runtime&) {
    CdvdLock lock(cdvdStateMutex());
    CdvdState& s = cdvdState();
    cdvdResetStreamFields(s);
    s.initialized = true;
    s.lastError = 0;
    setResultS32(ctx, 1);
}

void sceCdMmode(uint8_t*, R5900Context& ctx, PS2Runtime&) {
    CdvdLock lock(cdvdStateMutex());
    cdvdState().mode = argU32(ctx, 0);
    setResultS32(ctx, 1);
}

// The answer is constant, so no lock is needed.
void sceCdDiskReady(uint8_t*, R5900Context& ctx, PS2Runtime&) { setResultS32(ctx, 2); }

// Reading the error does not clear it; it stays until something sets lastError again.
void sceCdGetError(uint8_t*, R5900Context& ctx, PS2Runtime&) {
    CdvdLock lock(cdvdStateMutex());
    setResultS32(ctx, cdvdState().lastError);
}

// Depends only on the initialized flag. Reads are finished when sceCdRead returns, so there is no
// busy state to report.
void sceCdStatus(uint8_t*, R5900Context& ctx, PS2Runtime&) {
    CdvdLock lock(cdvdStateMutex());
    setResultS32(ctx, cdvdState().initialized ? 6 : 0);
}

}  // namespace ps2_stubs

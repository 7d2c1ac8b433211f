/*
 * Clears, checks and copies guest memory in runs: a pass translates the current address, clips the
 * translated run to the bytes still wanted and moves on by that amount, so one call can cross from
 * one kind of memory into another. guestRangeMapped changes nothing, which lets a caller such as
 * sceSifGetOtherData ask it before it writes; the copies themselves keep what they moved before a
 * failing byte. Zeroing and copying draw their clamp warnings from separate atomic budgets.
 */
#include "iop/sif/sif_shared.h"

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "runtime/stub_address.h"

namespace ps2_stubs {

uint32_t sifRpcScratch64Counter = 0;
uint32_t sifRpcScratch128Counter = 0;

namespace {
constexpr uint32_t kMaxClampWarnings = 8;
std::atomic<uint32_t> gZeroClampWarnings{0};
std::atomic<uint32_t> gCopyClampWarnings{0};

// Claims one of the eight warnings of a budget; false once they are used up.
bool takeWarning(std::atomic<uint32_t>& used) {
    uint32_t n = used.load(std::memory_order_relaxed);
    // A failed exchange loads the current count into n, so the limit is tested again before the
    // next try. The counter therefore stops at 8: when two threads race for the last warning, one
    // gets it and the other sees 8 and returns false.
    while (n < kMaxClampWarnings)
        if (used.compare_exchange_weak(n, n + 1, std::memory_order_relaxed)) return true;
    return false;
}
}  // namespace

void sifRpcZeroGuest(uint8_t* rdram, uint32_t address, uint32_t count) {
    if (!rdram || count == 0) return;
    if (count > kSifCopyCap) {
        if (takeWarning(gZeroClampWarnings))
            std::fprintf(stderr, "[SifCallRpc] clamping zero size from %u to %u bytes (dst=0x%x)\n", count, kSifCopyCap,
                         address);
        count = kSifCopyCap;
    }
    uint32_t done = 0;
    while (done < count) {
        const StubAddress s = stubAddress(address + done);
        const uint32_t n = std::min(s.run, count - done);
        uint8_t* p = stubHostPointer(rdram, s, n);
        if (!p) return;  // the scratchpad is not published
        std::memset(p, 0, n);
        done += n;
    }
}

bool guestRangeMapped(const uint8_t* rdram, uint32_t address, uint32_t length) {
    if (!rdram) return false;
    if (length == 0) return true;
    // The sum is widened to 64 bits because a 32-bit one would wrap and look small. Address
    // 0xFFFFFFFF with length 1 ends at 0xFFFFFFFF and goes on; length 2 ends at 0x100000000 and is
    // refused.
    if (uint64_t{address} + length - 1 > 0xFFFFFFFFull) return false;
    uint32_t done = 0;
    while (done < length) {
        const StubAddress s = stubAddress(address + done);
        if (s.folds) {
            // Every address of the folding segments lands on RDRAM offset 0.
            const uint64_t n = std::min<uint64_t>(foldSpan(address + done), length - done);
            done += static_cast<uint32_t>(n);
            continue;
        }
        const uint32_t n = std::min(s.run, length - done);
        if (!stubHostPointer(const_cast<uint8_t*>(rdram), s, n)) return false;
        done += n;
    }
    return true;
}

bool sifReadGuestRange(const uint8_t* rdram, uint32_t address, uint8_t* out, uint32_t length) {
    uint32_t done = 0;
    while (done < length) {
        const StubAddress s = stubAddress(address + done);
        if (s.folds) {
            // A folded span stands for a single host byte, so one byte is translated and the
            // output is filled with it for as much of the span as the request covers.
            const uint8_t* p = stubHostPointer(const_cast<uint8_t*>(rdram), s, 1);
            if (!p) return false;
            const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(foldSpan(address + done), length - done));
            std::memset(out + done, *p, n);
            done += n;
            continue;
        }
        const uint32_t n = std::min(s.run, length - done);
        const uint8_t* p = stubHostPointer(const_cast<uint8_t*>(rdram), s, n);
        if (!p) return false;
        std::memcpy(out + done, p, n);
        done += n;
    }
    return true;
}

bool sifWriteGuestRange(uint8_t* rdram, uint32_t address, const uint8_t* in, uint32_t length) {
    uint32_t done = 0;
    while (done < length) {
        const StubAddress s = stubAddress(address + done);
        if (s.folds) {
            // Every byte lands on offset 0: the last one stays.
            uint8_t* p = stubHostPointer(rdram, s, 1);
            if (!p) return false;
            const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(foldSpan(address + done), length - done));
            *p = in[done + n - 1];
            done += n;
            continue;
        }
        const uint32_t n = std::min(s.run, length - done);
        uint8_t* p = stubHostPointer(rdram, s, n);
        if (!p) return false;
        std::memcpy(p, in + done, n);
        done += n;
    }
    return true;
}

void sifRpcNoteCopyClamp(uint64_t requested, uint32_t destination, uint32_t source) {
    if (!takeWarning(gCopyClampWarnings)) return;
    std::fprintf(stderr, "[SifCallRpc] clamping copy size from %" PRIu64 " to %u bytes (dst=0x%x src=0x%x)\n", requested,
                 kSifCopyCap, destination, source);
}

}  // namespace ps2_stubs

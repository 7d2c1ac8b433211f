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

void sifRpcNoteCopyClamp(uint64_t requested, uint32_t destination, uint32_t source) {
    if (!takeWarning(gCopyClampWarnings)) return;
    std::fprintf(stderr, "[SifCallRpc] clamping copy size from %" PRIu64 " to %u bytes (dst=0x%x src=0x%x)\n", requested,
                 kSifCopyCap, destination, source);
}

}  // namespace ps2_stubs

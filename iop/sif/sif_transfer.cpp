/*
 * Serves guest calls by reading arguments from the context, acting on IOP memory through the
 * runtime and leaving the answer in the result register. A transfer goes from IOP memory into a
 * host buffer and from there to guest memory, with an IOP tick on either side; a failure after the
 * first tick answers -1 and skips the second.
 */
#include "iop/sif/sif_transfer.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <vector>

#include "iop/iop_types.h"
#include "iop/sif/sif_shared.h"
#include "runtime/guest_memory_access.h"
#include "runtime/guest_stub.h"
#include "runtime/ps2_runtime.h"

namespace ps2_stubs {

namespace {
constexpr uint32_t kMaxTransferBytes = 0x2000000u;
constexpr uint32_t kMaxOversizeWarnings = 32;
std::atomic<uint32_t> gOversizeWarnings{0};
}  // namespace

void sceSifGetOtherData(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime) {
    const uint32_t record = argU32(ctx, 0), source = argU32(ctx, 1), destination = argU32(ctx, 2);
    const int32_t signedSize = argS32(ctx, 3);
    if (signedSize <= 0) return setResultS32(ctx, 0);
    const uint32_t size = static_cast<uint32_t>(signedSize);
    if (size > kMaxTransferBytes) {
        // fetch_add returns the count before the increment, so the calls that see 0 to 31 print.
        // Later ones are refused just the same, but silently.
        if (gOversizeWarnings.fetch_add(1, std::memory_order_relaxed) < kMaxOversizeWarnings)
            std::fprintf(stderr, "sceSifGetOtherData rejected oversized transfer size=0x%x\n", size);
        return setResultS32(ctx, -1);
    }
    const qorv::iop::SifTransferNotice before{1, 0, source, destination, size};
    runtime.tickIop(rdram, before);
    // The ranges are checked before the buffer is made: a size they refuse can be 32 MiB.
    if (!runtime.isIopRangeValid(source, size) || !guestRangeMapped(rdram, destination, size))
        return setResultS32(ctx, -1);
    std::vector<uint8_t> buffer(size);
    // The whole source is read into the buffer first, so a failed IOP read leaves the EE
    // destination untouched.
    if (!runtime.readIopMemory(source, buffer.data(), size) ||
        !sifWriteGuestRange(rdram, destination, buffer.data(), size))
        return setResultS32(ctx, -1);
    // The record does not decide the result: if its 12 bytes have no host pointer, the three words
    // are skipped and the call still answers 0.
    if (uint8_t* r = guestToHostPointer(rdram, record + 16, 12)) {
        std::memcpy(r, &source, 4);
        std::memcpy(r + 4, &destination, 4);
        std::memcpy(r + 8, &size, 4);
    }
    runtime.tickIop(rdram, qorv::iop::SifTransferNotice{1, 1, source, destination, size});
    setResultS32(ctx, 0);
}

void sceSifAllocIopHeap(uint8_t*, R5900Context& ctx, PS2Runtime& runtime) {
    setResultU32(ctx, runtime.allocIopMemory(argU32(ctx, 0), 64));
}

void sceSifAllocSysMemory(uint8_t*, R5900Context& ctx, PS2Runtime& runtime) {
    setResultU32(ctx, runtime.allocIopMemory(argU32(ctx, 1), 64));
}

void sceSifFreeIopHeap(uint8_t*, R5900Context& ctx, PS2Runtime& runtime) {
    setResultS32(ctx, runtime.freeIopMemory(argU32(ctx, 0)) ? 0 : -1);
}

void sceSifResetIop(uint8_t*, R5900Context& ctx, PS2Runtime& runtime) {
    runtime.resetIop();
    setResultS32(ctx, 1);
}

void sifEchoA0(uint8_t*, R5900Context& ctx, PS2Runtime&) { setResultU32(ctx, argU32(ctx, 0)); }
void sifEchoA1(uint8_t*, R5900Context& ctx, PS2Runtime&) { setResultU32(ctx, argU32(ctx, 1)); }

}  // namespace ps2_stubs

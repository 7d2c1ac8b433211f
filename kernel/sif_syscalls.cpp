// The SIF's EE kernel calls. Transfers are not timed: SifSetDma copies everything at
// once (the IOP core ticked before and after each copy), so SifDmaStat always reports
// completion.
#include "kernel/sif_syscalls.h"

#include <cstring>
#include <vector>

#include "iop/iop_types.h"
#include "iop/sif/sif_command.h"
#include "iop/sif/sif_shared.h"
#include "kernel/syscall_dispatch.h"
#include "runtime/guest_memory_access.h"
#include "runtime/ps2_runtime.h"

namespace ps2_syscalls {

namespace {

// Serves the SIF kernel calls by reading the guest's a0 and a1 and leaving a sign-extended answer
// in v0. The DMA call works in two passes: it turns the guest descriptors into a local list of
// checked transfers, then copies each one through a host buffer into IOP memory. The interrupt and
// a fresh transfer id come only after the last copy has succeeded. The register calls and the
// reset hold no state here and pass straight to the ps2_stubs SIF layer.
constexpr uint32_t kDescriptorBytes = 16;
constexpr uint32_t kMaxDescriptors = 32;
constexpr uint32_t kSifDmaCause = 5;
constexpr uint32_t kMaxTransferBytes = 0x2000000u;

// Widening through int64_t makes -1 fill the low 64 bits with ones; the upper half of the quad is
// cleared.
void setResult(R5900Context& ctx, int32_t value) {
    ctx.gpr[r5900::kRegV0] = GuestQuad{static_cast<uint64_t>(static_cast<int64_t>(value)), 0};
}

// Copies bytes instead of casting the pointer, because the descriptor address is not checked for
// alignment.
uint32_t readU32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

}  // namespace

void SifDmaStat(uint8_t*, R5900Context& ctx, PS2Runtime&) { setResult(ctx, -1); }

void SifSetDma(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime) {
    const uint32_t array = guestGpr32(ctx, r5900::kRegA0);
    const uint32_t count = guestGpr32(ctx, r5900::kRegA1);
    // The count is unsigned, so a negative guest value such as -1 arrives as 0xFFFFFFFF and fails
    // the upper bound. That bound also keeps the fixed transfers array from overflowing.
    if (array == 0 || count < 1 || count > kMaxDescriptors) {
        setResult(ctx, 0);
        return;
    }
    // Every descriptor is checked before anything moves: one bad transfer refuses the
    // whole list.
    struct Transfer {
        uint32_t source, destination, size;
    };
    Transfer transfers[kMaxDescriptors];
    uint32_t listed = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* d = guestToHostPointer(rdram, array + i * kDescriptorBytes, kDescriptorBytes);
        if (!d) return setResult(ctx, 0);
        const uint32_t source = readU32(d), destination = readU32(d + 4);
        const int32_t size = static_cast<int32_t>(readU32(d + 8));
        // Read as signed, a size of 0x80000000 or more is negative and is skipped, not refused,
        // and its addresses go unchecked. A list made up only of skipped entries still raises the
        // interrupt and gets an id.
        if (size <= 0) continue;
        if (static_cast<uint32_t>(size) > kMaxTransferBytes || !ps2_stubs::guestRangeMapped(rdram, source, size) ||
            !runtime.isIopRangeValid(destination, static_cast<uint32_t>(size)))
            return setResult(ctx, 0);
        transfers[listed++] = {source, destination, static_cast<uint32_t>(size)};
    }
    std::vector<uint8_t> buffer;
    for (uint32_t i = 0; i < listed; ++i) {
        const Transfer& t = transfers[i];
        runtime.tickIop(rdram, qorv::iop::SifTransferNotice{0, 0, t.source, t.destination, t.size});
        buffer.assign(t.size, 0);
        if (!ps2_stubs::sifReadGuestRange(rdram, t.source, buffer.data(), t.size) ||
            !runtime.writeIopMemory(t.destination, buffer.data(), t.size))
            return setResult(ctx, 0);
        runtime.tickIop(rdram, qorv::iop::SifTransferNotice{0, 1, t.source, t.destination, t.size});
    }
    // Raised after the last copy, so the queued handlers find all the data in place.
    raiseDmacInterrupt(rdram, runtime, kSifDmaCause);
    setResult(ctx, static_cast<int32_t>(ps2_stubs::takeSifDmaId()));
}

void SifSetReg(uint8_t*, R5900Context& ctx, PS2Runtime&) {
    const uint32_t previous = ps2_stubs::sifSetRegister(guestGpr32(ctx, r5900::kRegA0), guestGpr32(ctx, r5900::kRegA1));
    setResult(ctx, static_cast<int32_t>(previous));
}

void SifGetReg(uint8_t*, R5900Context& ctx, PS2Runtime&) {
    setResult(ctx, static_cast<int32_t>(ps2_stubs::sifGetRegister(guestGpr32(ctx, r5900::kRegA0))));
}

void resetSifRegisters() { ps2_stubs::sifCommandTableResetLocked(); }

// Both rules apply in turn: 0xA006 has bits 1 and 2 set, giving 0xA000, and its version field of 5
// is then replaced by 1, giving 0x2000. A word with only one of the two low bits, or with version
// 2 (0x4000), passes unchanged.
uint32_t sanitizeOsdConfigParam(uint32_t word) {
    if ((word & 0x6u) == 0x6u) word &= ~0x6u;
    if (((word >> 13) & 0x7u) > 2) word = (word & ~0xE000u) | (1u << 13);
    return word;
}

}  // namespace ps2_syscalls

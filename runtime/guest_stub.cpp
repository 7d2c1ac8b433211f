/*
 * Fetches stub arguments from registers or the guest stack, giving 0 for a stack word that does
 * not translate.
 */
#include "runtime/guest_stub.h"

#include <cstring>

#include "runtime/stub_address.h"

namespace ps2_stubs {

// `slot` must be 8 or more: slot 8 reads sp + 16, slot 11 reads sp + 28.
uint32_t argStackU32(const uint8_t* rdram, const R5900Context& ctx, int slot) {
    const uint32_t sp = static_cast<uint32_t>(ctx.gpr[r5900::kRegSp].lo);
    uint32_t v = 0;
    return readGuestWordDirect(rdram, sp + 16u + 4u * static_cast<uint32_t>(slot - 8), v) ? v : 0;
}

uint32_t argSlotU32(const uint8_t* rdram, const R5900Context& ctx, int slot) {
    return slot < 8 ? argU32(ctx, slot) : argStackU32(rdram, ctx, slot);
}

float argFloat(const uint8_t* rdram, const R5900Context& ctx, int n) {
    if (n < 8) return ctx.fpr[12 + n];
    // Stack floats start at sp itself, without the 16-byte skip of integer slots: n = 9 reads sp +
    // 4.
    const uint32_t sp = static_cast<uint32_t>(ctx.gpr[r5900::kRegSp].lo);
    uint32_t v = 0;
    if (!readGuestWordDirect(rdram, sp + 4u * static_cast<uint32_t>(n - 8), v)) return 0.0f;
    return std::bit_cast<float>(v);
}

}  // namespace ps2_stubs

/*
 * Hands guest allocation calls to the runtime's guest heap and turns single bytes into wide
 * characters. Each function unpacks its arguments from register slots and keeps no state here; the
 * _r forms start at slot 1.
 */
#include "stubs/libc/heap_functions.h"

#include "runtime/guest_stub.h"
#include "runtime/ps2_runtime.h"
#include "stubs/stub_memory.h"

namespace ps2_stubs {
namespace {
constexpr uint32_t kHeapAlignment = 16;
}

void malloc(uint8_t*, R5900Context& ctx, PS2Runtime& runtime) {
    setResultU32(ctx, runtime.guestMalloc(argU32(ctx, 0), kHeapAlignment));
}

void free(uint8_t*, R5900Context& ctx, PS2Runtime& runtime) {
    // Address 0 is dropped here, so freeing null never reaches the guest heap.
    if (const uint32_t a = argU32(ctx, 0)) runtime.guestFree(a);
}

void _malloc_r(uint8_t*, R5900Context& ctx, PS2Runtime& runtime) {
    setResultU32(ctx, runtime.guestMalloc(argU32(ctx, 1), kHeapAlignment));
}

void _calloc_r(uint8_t*, R5900Context& ctx, PS2Runtime& runtime) {
    setResultU32(ctx, runtime.guestCalloc(argU32(ctx, 1), argU32(ctx, 2), kHeapAlignment));
}

void _free_r(uint8_t*, R5900Context& ctx, PS2Runtime& runtime) {
    if (const uint32_t a = argU32(ctx, 1)) runtime.guestFree(a);
}

void _mbtowc_r(uint8_t* rdram, R5900Context& ctx, PS2Runtime&) {
    const uint32_t dst = argU32(ctx, 1);
    const uint32_t src = argU32(ctx, 2);
    // The count is tested signed: 0xFFFFFFFF counts as -1 and answers 0 before the source is read.
    if (argS32(ctx, 3) <= 0 || src == 0) {
        setResultS32(ctx, 0);
        return;
    }
    const uint8_t* p = stubHostPointer(rdram, src, 1);
    if (!p) {
        setResultS32(ctx, -1);
        return;
    }
    const uint8_t b = *p;
    if (dst != 0) {
        // Lowest byte first: 0xE9 is stored as E9 00 00 00.
        const uint8_t word[4] = {b, 0, 0, 0};
        writeGuestBytes(rdram, nullptr, dst, word, 4);
    }
    setResultS32(ctx, b != 0 ? 1 : 0);
}

}  // namespace ps2_stubs

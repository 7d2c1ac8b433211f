/*
 * Does 64-bit division, the reduction of an angle by pi/2 and a few trigonometric and rounding
 * functions with host arithmetic, and puts the results in guest registers. Only rem_pio2f also
 * writes guest memory.
 */
#include "stubs/libc/math_functions.h"

#include <bit>
#include <cmath>
#include <limits>

#include "runtime/guest_stub.h"
#include "stubs/stub_memory.h"

namespace ps2_stubs {
namespace {

void storeFloat(uint8_t* rdram, uint32_t address, float v) {
    const uint32_t bits = std::bit_cast<uint32_t>(v);
    // Split by shifts, so the guest sees little-endian words on any host: 1.0f (0x3F800000) goes
    // out as 00 00 80 3F.
    const uint8_t bytes[4] = {static_cast<uint8_t>(bits), static_cast<uint8_t>(bits >> 8),
                              static_cast<uint8_t>(bits >> 16), static_cast<uint8_t>(bits >> 24)};
    writeGuestBytes(rdram, nullptr, address, bytes, 4);
}

}  // namespace

void __divdi3(uint8_t*, R5900Context& ctx, PS2Runtime&) {
    const int64_t a = argS64(ctx, 0);
    const int64_t b = argS64(ctx, 1);
    uint64_t q = 0;
    // Both special cases must come before the division: a zero divisor and -2^63 / -1 are
    // undefined in C++ and trap on x86.
    if (b == 0) q = 0;
    else if (a == std::numeric_limits<int64_t>::min() && b == -1) q = 0x8000000000000000ull;
    else q = static_cast<uint64_t>(a / b);
    // -7 / 2 gives q = -3: v0 holds 0xFFFFFFFFFFFFFFFD and v1 holds 0xFFFFFFFF.
    ctx.gpr[r5900::kRegV0] = GuestQuad{q, 0};
    ctx.gpr[r5900::kRegV1] = GuestQuad{q >> 32, 0};
}

RemPio2fResult remPio2f(float x) {
    // For x = 3 the product is about 1.91, so k = 2 and the remainder is about 3 - 3.14159 =
    // -0.14159.
    const float k = std::nearbyintf(x * kTwoOverPiF);
    // Truncation as the x86 conversion does it: NaN and out-of-range give 0x80000000.
    const int32_t n = (k >= -2147483648.0f && k < 2147483648.0f) ? static_cast<int32_t>(k)
                                                                  : std::numeric_limits<int32_t>::min();
    // The single rounding matters when x lies near a multiple of pi/2, where the subtraction
    // cancels the leading digits.
    return {n, std::fma(-static_cast<float>(n), kPiOverTwoF, x)};
}

void rem_pio2f(uint8_t* rdram, R5900Context& ctx, PS2Runtime&) {
    const RemPio2fResult r = remPio2f(ctx.fpr[12]);
    if (rdram) {
        const uint32_t y = argU32(ctx, 0);
        storeFloat(rdram, y, r.remainder);
        storeFloat(rdram, y + 4, 0.0f);
    }
    setResultS32(ctx, r.n);
}

void kernel_cosf(uint8_t*, R5900Context& ctx, PS2Runtime&) { setResultFloat(ctx, std::cos(ctx.fpr[12] + ctx.fpr[13])); }

void kernel_sinf(uint8_t*, R5900Context& ctx, PS2Runtime&) {
    const float x = argU32(ctx, 0) != 0 ? ctx.fpr[12] + ctx.fpr[13] : ctx.fpr[12];
    setResultFloat(ctx, std::sin(x));
}

void atan(uint8_t*, R5900Context& ctx, PS2Runtime&) { setResultDouble(ctx, std::atan(argDouble(ctx, 0))); }
void cos(uint8_t*, R5900Context& ctx, PS2Runtime&) { setResultDouble(ctx, std::cos(argDouble(ctx, 0))); }
void sin(uint8_t*, R5900Context& ctx, PS2Runtime&) { setResultDouble(ctx, std::sin(argDouble(ctx, 0))); }
void floor(uint8_t*, R5900Context& ctx, PS2Runtime&) { setResultDouble(ctx, std::floor(argDouble(ctx, 0))); }

void fabs(uint8_t*, R5900Context& ctx, PS2Runtime&) { setResultU64(ctx, argU64(ctx, 0) & ~(1ull << 63)); }

}  // namespace ps2_stubs

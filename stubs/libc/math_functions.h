#pragma once
// Guest maths replacements: the 64-bit division helper, the float kernels of the
// guest's single-precision trigonometry and a few double functions.
//
// Doubles travel as bit patterns in the low 64 bits of a0 (argument) and v0 (result);
// the high half of v0 is left as it was. Floats come in f12, f13 and go out in f0.

#include <cstdint>

#include "runtime/r5900_context.h"

class PS2Runtime;

namespace ps2_stubs {

inline constexpr float kTwoOverPiF = 0.63661975f;  // 2/pi rounded to float
inline constexpr float kPiOverTwoF = 1.5707964f;   // pi/2 rounded to float

// a0 / a1 as signed 64-bit, truncating: v0 = q, v1 = q >> 32 as an unsigned 32-bit
// value (high halves 0). A zero divisor gives v0 = v1 = 0; -2^63 / -1 gives -2^63.
void __divdi3(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);
// f12 x, a0 the guest address of two floats: n = nearest integer of x * 2/pi (v0);
// [a0] = x - n * pi/2 with one rounding (fused), [a0 + 4] = 0. An x whose n does not fit
// 32 bits gives n = 0x80000000, the x86 conversion's out-of-range answer.
void rem_pio2f(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);
void kernel_cosf(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);  // f0 = cosf(f12 + f13)
// f0 = sinf(f12 + f13) when a0 != 0, else sinf(f12).
void kernel_sinf(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);
void atan(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);
void cos(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);
void sin(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);
void fabs(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);   // the sign bit cleared
void floor(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);  // toward minus infinity

// The reduction's two results, for callers that want them on the host.
struct RemPio2fResult {
    int32_t n;
    float remainder;
};
RemPio2fResult remPio2f(float x);

}  // namespace ps2_stubs

#pragma once
// PS2 single-precision arithmetic for the EE FPU and VU0 macro mode.
//
// The EE has no infinities, NaNs or denormals: exponent 255 is an ordinary exponent
// (so the largest magnitude is 0x7FFFFFFF, about 6.8e38), a denormal operand counts as
// zero, an overflowing result clamps to the largest magnitude and a result below the
// smallest normal becomes a signed zero. Generated code computes with host floats and
// comes here only when an operand or the result leaves the range where host and PS2
// agree. Every function is pure and never touches the host rounding mode or FCR31.

#include <array>
#include <bit>
#include <cstdint>

#include "runtime/r5900_context.h"

namespace ps2_float_detail {
inline uint32_t bitsOf(float f) { return std::bit_cast<uint32_t>(f); }
inline float floatOf(uint32_t u) { return std::bit_cast<float>(u); }
inline uint32_t exponentOf(uint32_t u) { return (u >> 23) & 0xFF; }
// Exponent 1..254: the same value on host and PS2.
inline bool isOrdinary(float f) {
    const uint32_t e = exponentOf(bitsOf(f));
    return e != 0 && e != 255;
}
}  // namespace ps2_float_detail

// The PS2 value of a single, exactly, as a double (exponent 0 is a signed zero,
// exponent 255 is (1 + m / 2^23) * 2^128).
double ps2FloatToDouble(uint32_t bits);

// A double result as PS2 single bits: magnitudes from 2^129 give the signed maximum,
// below 2^-126 a signed zero, [2^128, 2^129) the exponent-255 encoding.
uint32_t clampToPs2Float(double x);

float ps2FloatAddSlow(float a, float b);
float ps2FloatSubSlow(float a, float b);
float ps2FloatMulSlow(float a, float b);
// A divisor with exponent 0 gives the signed maximum (0 / 0 too).
float ps2FloatDivSlow(float a, float b);
// Root of the magnitude: a negative operand gives the root of its absolute value.
float ps2FloatSqrtAbs(float x);

// Fast forms: one host operation and one exponent test; an ordinary host result is
// returned as it is, even when an operand was denormal.
inline float ps2FloatAdd(float a, float b) {
    const float r = a + b;
    return ps2_float_detail::isOrdinary(r) ? r : ps2FloatAddSlow(a, b);
}
inline float ps2FloatSub(float a, float b) {
    const float r = a - b;
    return ps2_float_detail::isOrdinary(r) ? r : ps2FloatSubSlow(a, b);
}
inline float ps2FloatMul(float a, float b) {
    const float r = a * b;
    return ps2_float_detail::isOrdinary(r) ? r : ps2FloatMulSlow(a, b);
}
inline float ps2FloatDiv(float a, float b) {
    using namespace ps2_float_detail;
    if (isOrdinary(a) && isOrdinary(b)) {
        const float r = a / b;
        if (isOrdinary(r)) return r;
    }
    return ps2FloatDivSlow(a, b);
}
float ps2FloatSqrt(float x);

using Ps2Vec4 = std::array<float, 4>;

// VU0 vector add: lane-wise host sums with exponent-0 lanes reduced to signed zero,
// unless a lane reaches exponent 255, in which case every lane goes the slow way.
Ps2Vec4 vu0VectorArith(const Ps2Vec4& a, const Ps2Vec4& b);
// Each lane through the slow form of op: 0 add, 1 sub, anything else mul.
Ps2Vec4 vu0VectorArithLane(const Ps2Vec4& a, const Ps2Vec4& b, int op);

// QFSRV: the low 128 bits of the 256-bit value rs:rt (rs in the upper half) shifted
// right by `sa` bits.
GuestQuad qfsrv(const GuestQuad* rs, const GuestQuad* rt, uint32_t sa);

inline int64_t packHiLo64(int32_t hi, int32_t lo) {
    return static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(hi)) << 32) |
                                static_cast<uint64_t>(static_cast<uint32_t>(lo)));
}
inline int64_t signExtend32(int32_t v) { return static_cast<int64_t>(v); }

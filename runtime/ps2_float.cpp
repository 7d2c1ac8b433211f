/*
 * Computes PS2 single-precision results on a host whose floats treat exponents 0 and 255
 * differently. The slow forms try the host operation first; if an operand or the result is
 * special, they widen the operands with ps2FloatToDouble, compute in double and narrow with
 * clampToPs2Float. Square root and the VU0 vector forms rest on the same helpers. The quadword
 * funnel shift at the end is plain integer work.
 */
#include "runtime/ps2_float.h"

#include <cmath>

using namespace ps2_float_detail;

namespace {
constexpr uint32_t kSignBit = 0x80000000u;
constexpr uint32_t kMaxMagnitude = 0x7FFFFFFFu;

// Any bit besides the sign set while the exponent is 0 or 255: a value that the host
// reads differently from the PS2 (denormal, infinity or NaN).
bool isSpecialOperand(uint32_t u) {
    const uint32_t e = exponentOf(u);
    // Plain zeros are excluded, since host and PS2 agree on them.
    return (u & ~kSignBit) != 0 && (e == 0 || e == 255);
}

enum class Op { Add, Sub, Mul, Div };

double applyOp(Op op, double a, double b) {
    switch (op) {
    case Op::Add: return a + b;
    case Op::Sub: return a - b;
    case Op::Mul: return a * b;
    case Op::Div: return a / b;
    }
    return 0.0;
}

float hostOp(Op op, float a, float b) {
    switch (op) {
    case Op::Add: return a + b;
    case Op::Sub: return a - b;
    case Op::Mul: return a * b;
    case Op::Div: return a / b;
    }
    return 0.0f;
}

// Double has more than twice the bits of a single, so computing in double and
// rounding once to single gives the correctly rounded PS2 result.
float slowArith(Op op, float a, float b) {
    const uint32_t ua = bitsOf(a);
    const uint32_t ub = bitsOf(b);
    const float r = hostOp(op, a, b);
    // An infinite or NaN result counts as special as well, so an overflow of two ordinary operands
    // is also recomputed in double.
    if (!isSpecialOperand(ua) && !isSpecialOperand(ub) && !isSpecialOperand(bitsOf(r))) return r;
    return floatOf(clampToPs2Float(applyOp(op, ps2FloatToDouble(ua), ps2FloatToDouble(ub))));
}
}  // namespace

double ps2FloatToDouble(uint32_t bits) {
    const uint32_t e = exponentOf(bits);
    if (e == 0) return (bits & kSignBit) ? -0.0 : 0.0;
    if (e == 255) {
        // Same mantissa one exponent lower, doubled: exact in double.
        const float lower = floatOf((bits & ~(0xFFu << 23)) | (254u << 23));
        // For 0x7FFFFFFF the lowered value is 0x7F7FFFFF, or (2 - 2^-23) * 2^127, and doubling
        // gives (2 - 2^-23) * 2^128. A direct cast would give a NaN.
        return static_cast<double>(lower) * 2.0;
    }
    return static_cast<double>(floatOf(bits));
}

uint32_t clampToPs2Float(double x) {
    const uint32_t sign = std::signbit(x) ? kSignBit : 0u;
    const double m = std::fabs(x);
    if (m >= 0x1p129) return sign | kMaxMagnitude;
    if (m < 0x1p-126) return sign;
    if (m < 0x1p128) {
        // A rounding up to 2^128 yields the host infinity bits: exponent 255, mantissa
        // 0, which is 2^128 on the PS2.
        return bitsOf(static_cast<float>(x));
    }
    // A NaN fails all three comparisons above and so arrives here.
    if (std::isnan(m)) return sign | kMaxMagnitude;
    // Here m lies in [2^128, 2^129), too large for a host float, so half of it is converted and
    // the exponent raised by one. For 2^128 the half is 0x7F000000 and the result 0x7F800000. If
    // rounding carries the half up to 2^128, its exponent is already 255 and the result is the
    // signed maximum.
    const uint32_t g = bitsOf(static_cast<float>(x * 0.5));
    if (exponentOf(g) != 255) return g + 0x800000u;
    return sign | kMaxMagnitude;
}

float ps2FloatAddSlow(float a, float b) { return slowArith(Op::Add, a, b); }
float ps2FloatSubSlow(float a, float b) { return slowArith(Op::Sub, a, b); }
float ps2FloatMulSlow(float a, float b) { return slowArith(Op::Mul, a, b); }

float ps2FloatDivSlow(float a, float b) {
    const uint32_t ub = bitsOf(b);
    // A denormal divisor counts as zero here too. The sign is the XOR of both signs, so -1.0 / 0.0
    // gives 0xFFFFFFFF.
    if (exponentOf(ub) == 0) return floatOf(((bitsOf(a) ^ ub) & kSignBit) | kMaxMagnitude);
    return slowArith(Op::Div, a, b);
}

float ps2FloatSqrtAbs(float x) {
    const uint32_t u = bitsOf(x);
    // Negative zero and denormals return positive zero.
    if (exponentOf(u) == 0) return 0.0f;
    return floatOf(clampToPs2Float(std::sqrt(std::fabs(ps2FloatToDouble(u)))));
}

float ps2FloatSqrt(float x) {
    if (isOrdinary(x)) {
        // A negative operand makes the host root a NaN, which isn't ordinary, so -4.0 falls
        // through to ps2FloatSqrtAbs and gives 2.0.
        const float r = std::sqrt(x);
        if (isOrdinary(r)) return r;
    }
    return ps2FloatSqrtAbs(x);
}

Ps2Vec4 vu0VectorArith(const Ps2Vec4& a, const Ps2Vec4& b) {
    Ps2Vec4 r;
    bool overflow = false;
    for (int i = 0; i < 4; ++i) {
        r[i] = a[i] + b[i];
        overflow |= exponentOf(bitsOf(r[i])) == 255;
    }
    // The lanes summed so far are dropped and all four are redone; the 0 selects add.
    if (overflow) return vu0VectorArithLane(a, b, 0);
    for (float& lane : r) {
        const uint32_t u = bitsOf(lane);
        if (exponentOf(u) == 0) lane = floatOf(u & kSignBit);
    }
    return r;
}

Ps2Vec4 vu0VectorArithLane(const Ps2Vec4& a, const Ps2Vec4& b, int op) {
    Ps2Vec4 r;
    for (int i = 0; i < 4; ++i) {
        if (op == 0) r[i] = ps2FloatAddSlow(a[i], b[i]);
        else if (op == 1) r[i] = ps2FloatSubSlow(a[i], b[i]);
        else r[i] = ps2FloatMulSlow(a[i], b[i]);
    }
    return r;
}

GuestQuad qfsrv(const GuestQuad* rs, const GuestQuad* rt, uint32_t sa) {
    using u128 = unsigned __int128;
    const u128 hi = (static_cast<u128>(rs->hi) << 64) | rs->lo;
    const u128 lo = (static_cast<u128>(rt->hi) << 64) | rt->lo;
    u128 out;
    // Handled apart because hi << 128 would be undefined. Shifts of 256 and more are caught for
    // the same reason.
    if (sa == 0) out = lo;
    else if (sa >= 256) out = 0;
    else if (sa >= 128) out = sa == 128 ? hi : hi >> (sa - 128);
    else out = (lo >> sa) | (hi << (128 - sa));
    return GuestQuad{static_cast<uint64_t>(out), static_cast<uint64_t>(out >> 64)};
}

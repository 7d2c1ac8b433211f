// PS2 float helpers against the hardware rules, case by case and against an
// independent long-double model of the same rules on random operands.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <random>

#include "runtime/ps2_float.h"

namespace {

// bit_cast keeps all 32 bits, so patterns the host reads as infinity or NaN can still be passed as
// operands. Results are compared as integers for the same reason: a NaN never equals itself as a
// float, and -0 equals +0.
float F(uint32_t u) { return std::bit_cast<float>(u); }
uint32_t U(float f) { return std::bit_cast<uint32_t>(f); }

// Exponent field 255 with a full mantissa. refValue decodes it as (2 - 2^-23) * 2^128, just under
// 2^129, where the host sees a NaN.
constexpr uint32_t kMax = 0x7FFFFFFF;
constexpr uint32_t kNegMax = 0xFFFFFFFF;
// Valid for e from -126 to 128. pow2(1) is 128 << 23 = 0x40000000, and pow2(128) has exponent
// field 255, still a number under these rules. At -127 the field would be 0, which refValue reads
// as zero.
uint32_t pow2(int e) { return static_cast<uint32_t>(e + 127) << 23; }

// ---------------------------------------------------------------------------------------
// Reference model, written from the rules with other arithmetic: values decoded with
// ldexpl, results rounded to 24 bits by hand in long double (64-bit mantissa, which is
// enough for a single correct rounding of +, -, *, / and sqrt of singles).
long double refValue(uint32_t u) {
    const int e = (u >> 23) & 0xFF;
    const long double s = (u >> 31) ? -1.0L : 1.0L;
    // A zero exponent field means zero whatever the mantissa holds. Multiplying by the sign keeps
    // -0 apart from +0, which matters for the sign of sums and products.
    if (e == 0) return s * 0.0L;
    // Exponent 255 gets no case of its own and decodes like the others: 0x7FC00000 becomes 1.5 *
    // 2^128.
    return s * std::ldexp(1.0L + static_cast<long double>(u & 0x7FFFFF) / 8388608.0L, e - 127);
}

// Turns an exact or nearly exact value into a PS2 single: clamp, flush, then round to 24 bits. For
// 3.0, frexp gives k = 2, so e = 1 and scaled = 3 * 2^22 = 12582912. The biased exponent is 128
// and the mantissa 0x400000, which makes 0x40400000.
uint32_t refRound(long double x) {
    const uint32_t sign = std::signbit(x) ? 0x80000000u : 0u;
    const long double m = std::fabs(x);
    if (m >= std::ldexp(1.0L, 129)) return sign | kMax;
    // The flush looks at the value before rounding, so one just below 2^-126 becomes a signed zero
    // even if 24-bit rounding would have lifted it to 2^-126.
    if (m < std::ldexp(1.0L, -126)) return sign;
    int k = 0;
    std::frexp(m, &k);  // m = f * 2^k, f in [0.5, 1)
    int e = k - 1;
    long double scaled = std::ldexp(m, 23 - e);  // in [2^23, 2^24), exact
    // nearbyint follows the current rounding mode. The model relies on the default, round to
    // nearest, being in force.
    long double r = std::nearbyint(scaled);      // ties to even
    // Rounding up can reach 2^24, one bit too wide. Without this step the subtraction below would
    // leave 0x800000, and the OR would land it in the lowest exponent bit.
    if (r >= 16777216.0L) {
        r = 8388608.0L;
        ++e;
    }
    const int biased = e + 127;
    // Values of 2^129 and above have already returned, so e is at most 128 before rounding. Only
    // the carry above can bring the biased exponent to 256.
    if (biased > 255) return sign | kMax;
    return sign | (static_cast<uint32_t>(biased) << 23) | (static_cast<uint32_t>(r) - 0x800000u);
}

// Zero fails this test as well, since its exponent field is 0. A host result of zero therefore
// sends refFast on to refSlow.
bool refOrdinary(uint32_t u) {
    const uint32_t e = (u >> 23) & 0xFF;
    return e != 0 && e != 255;
}
// Denormals and exponent 255, the patterns that host and PS2 read differently. Signed zeros are
// left out because both sides agree on them, so a zero is neither ordinary nor special.
bool refSpecial(uint32_t u) {
    const uint32_t e = (u >> 23) & 0xFF;
    return (u & 0x7FFFFFFF) != 0 && (e == 0 || e == 255);
}

enum class Op { Add, Sub, Mul, Div };
float hostOp(Op op, float a, float b) {
    switch (op) {
    case Op::Add: return a + b;
    case Op::Sub: return a - b;
    case Op::Mul: return a * b;
    default: return a / b;
    }
}
// A product of two 24-bit significands needs at most 48 bits, so it is exact here. Other results
// may be rounded once in long double and then again in refRound.
long double exactOp(Op op, long double a, long double b) {
    switch (op) {
    case Op::Add: return a + b;
    case Op::Sub: return a - b;
    case Op::Mul: return a * b;
    default: return a / b;
    }
}

uint32_t refSlow(Op op, uint32_t a, uint32_t b) {
    // This must come before the host operation is trusted. A zero or denormal divisor gives the
    // largest magnitude with the XOR of the signs, whatever the dividend: 0 / -0 yields
    // 0xFFFFFFFF, where the host gives a NaN.
    if (op == Op::Div && ((b >> 23) & 0xFF) == 0) return ((a ^ b) & 0x80000000u) | kMax;
    const uint32_t r = U(hostOp(op, F(a), F(b)));
    // The host result stands only if neither the operands nor the result are special. 2^-70 *
    // 2^-70 is 2^-140, a denormal on the host, so it goes on to refRound and becomes zero.
    if (!refSpecial(a) && !refSpecial(b) && !refSpecial(r)) return r;
    return refRound(exactOp(op, refValue(a), refValue(b)));
}

uint32_t refFast(Op op, uint32_t a, uint32_t b) {
    const uint32_t r = U(hostOp(op, F(a), F(b)));
    // Division must check its operands too, because a denormal divisor can give an ordinary
    // quotient: 2^-126 / 2^-130 is 16 on the host, but the rule wants the largest value. The other
    // operations look only at the result, so 0x00400000 + 0x00800000 stays 0x00C00000 here, while
    // refSlow drops the denormal and returns 0x00800000.
    const bool fast = op == Op::Div ? refOrdinary(a) && refOrdinary(b) && refOrdinary(r) : refOrdinary(r);
    return fast ? r : refSlow(op, a, b);
}

uint32_t refSqrt(uint32_t x) {
    const uint32_t r = U(std::sqrt(F(x)));
    // The operand is checked as well, since the host root of a denormal is an ordinary number. A
    // negative operand gives a NaN on the host and so falls through to the magnitude below.
    if (refOrdinary(x) && refOrdinary(r)) return r;
    // Returns +0 for both signs, unlike the IEEE root, which keeps -0.
    if (((x >> 23) & 0xFF) == 0) return 0;
    return refRound(std::sqrt(std::fabs(refValue(x))));
}

uint32_t callFast(Op op, uint32_t a, uint32_t b) {
    switch (op) {
    case Op::Add: return U(ps2FloatAdd(F(a), F(b)));
    case Op::Sub: return U(ps2FloatSub(F(a), F(b)));
    case Op::Mul: return U(ps2FloatMul(F(a), F(b)));
    default: return U(ps2FloatDiv(F(a), F(b)));
    }
}

// Operands crowd the edges of the range, where the PS2 and the host disagree.
uint32_t randomOperand(std::mt19937& rng) {
    // Exponents 63 and 64 are 2^-64 and 2^-63, whose products fall around the lower limit 2^-126.
    // 190 and 191 are 2^63 and 2^64, whose products reach 2^128. Repeated entries are drawn more
    // often.
    static const uint32_t kExponents[] = {0, 0, 1, 2, 3, 63, 64, 126, 127, 128, 190, 191, 252, 253, 254, 254, 255, 255};
    // The upper bound is inclusive, so pick can return the table's length, one past its last
    // index. The next lines use that value to ask for a wholly random exponent, about one draw in
    // 19.
    std::uniform_int_distribution<uint32_t> pick(0, sizeof(kExponents) / sizeof(kExponents[0]));
    const uint32_t which = pick(rng);
    const uint32_t e = which < sizeof(kExponents) / sizeof(kExponents[0]) ? kExponents[which] : (rng() & 0xFF);
    uint32_t m = rng() & 0x7FFFFF;
    switch (rng() % 4) {
    case 0: m = 0; break;
    // Leaves 0x7FFFFC to 0x7FFFFF, mantissas so full that rounding often carries into the
    // exponent.
    case 1: m = 0x7FFFFF - (m & 3); break;
    default: break;
    }
    return ((rng() & 1u) << 31) | (e << 23) | m;
}

// ---------------------------------------------------------------------------------------

struct BinaryCase {
    const char* what;
    Op op;
    uint32_t a, b, expected;
};

TEST(Ps2Float, BinaryOperationsFollowTheHardwareRules) {
    // All values are bit patterns. In "exponent 255 minus 2^128" the operands are 1.5 * 2^128 and
    // 2^128, so 2^127 is expected, where the host would subtract infinity from a NaN.
    const BinaryCase cases[] = {
        {"twice the largest IEEE single", Op::Add, 0x7F7FFFFF, 0x7F7FFFFF, kMax},
        {"exponent 255 plus one stays 2^128", Op::Add, 0x7F800000, 0x3F800000, 0x7F800000},
        {"denormal operand counts as zero", Op::Add, 0x00000001, 0x3F800000, 0x3F800000},
        {"fast path keeps an ordinary host sum of a denormal", Op::Add, 0x00400000, 0x00800000, 0x00C00000},
        {"denormal sum becomes zero", Op::Add, 0x00000003, 0x80000001, 0x00000000},
        {"negative denormal sum becomes -0", Op::Add, 0x80000003, 0x80000001, 0x80000000},
        {"denormals of both signs sum to +0", Op::Add, 0x80000003, 0x00000001, 0x00000000},
        {"largest minus largest", Op::Sub, kMax, kMax, 0x00000000},
        {"exponent 255 minus 2^128", Op::Sub, 0x7FC00000, 0x7F800000, pow2(127)},
        {"huge product clamps", Op::Mul, pow2(100), pow2(100), kMax},
        {"huge negative product clamps", Op::Mul, pow2(100) | 0x80000000u, pow2(100), kNegMax},
        {"tiny product is +0", Op::Mul, pow2(-70), pow2(-70), 0x00000000},
        {"tiny negative product is -0", Op::Mul, pow2(-70) | 0x80000000u, pow2(-70), 0x80000000},
        {"exponent 255 halved", Op::Mul, 0x7F800000, 0x3F000000, pow2(127)},
        {"exponent 255 times a denormal", Op::Mul, 0x7FFFFFFF, 0x00000001, 0x00000000},
        {"one over zero", Op::Div, 0x3F800000, 0x00000000, kMax},
        {"minus one over zero", Op::Div, 0xBF800000, 0x00000000, kNegMax},
        {"zero over minus zero", Op::Div, 0x00000000, 0x80000000, kNegMax},
        {"over a denormal", Op::Div, 0x3F800000, 0x00000001, kMax},
        {"exponent 255 over two", Op::Div, 0x7F800000, 0x40000000, pow2(127)},
        {"huge quotient clamps", Op::Div, kMax, 0x3F000000, kMax},
        {"zero over one", Op::Div, 0x80000000, 0x3F800000, 0x80000000},
    };
    for (const BinaryCase& c : cases) {
        EXPECT_EQ(callFast(c.op, c.a, c.b), c.expected) << c.what;
    }
}

TEST(Ps2Float, SquareRootTakesTheMagnitude) {
    const struct {
        uint32_t x, expected;
    } cases[] = {
        {0xC0800000, 0x40000000},  // sqrt(-4) = 2
        {0x80000000, 0x00000000},  // sqrt(-0) = +0
        {0x00000005, 0x00000000},  // denormal: zero
        {0x7F800000, pow2(64)},    // sqrt(2^128)
        {0x40800000, 0x40000000},
    };
    for (const auto& c : cases) EXPECT_EQ(U(ps2FloatSqrt(F(c.x))), c.expected) << std::hex << c.x;
}

TEST(Ps2Float, ClampCoversEveryRangeOfTheRule) {
    // Singles just under 2^128 lie 2^104 apart, so 2^128 - 2^103 is halfway and goes to the even
    // neighbour, 2^128. With exponent 255 the gap is 2^105, which makes 2^129 - 2^105 the largest
    // value itself and 2^129 - 2^104 a tie that rounds past the range and clamps.
    const struct {
        double x;
        uint32_t expected;
    } cases[] = {
        {0x1p129, kMax},
        {-0x1p130, kNegMax},
        {0x1p-127, 0x00000000},
        {-0x1p-127, 0x80000000},
        {0x1p-126, 0x00800000},
        {0x1p128, 0x7F800000},
        {0x1p128 - 0x1p103, 0x7F800000},  // tie below 2^128 rounds up to exponent 255
        {0x1p128 - 0x1p104, 0x7F7FFFFF},
        {0x1.8p128, 0x7FC00000},
        {0x1p129 - 0x1p104, kMax},  // its half rounds to 2^128
        {-(0x1p129 - 0x1p105), kNegMax},
        {1.0, 0x3F800000},
    };
    for (const auto& c : cases) EXPECT_EQ(clampToPs2Float(c.x), c.expected) << c.x;
}

TEST(Ps2Float, RandomOperandsMatchTheReferenceModel) {
    // The fixed seed makes a failure repeat on the next run with the same standard library.
    std::mt19937 rng(20261226);
    const Op ops[] = {Op::Add, Op::Sub, Op::Mul, Op::Div};
    int failures = 0;
    // Each operation gets 100000 rounds. The failure limit keeps a broken helper from flooding the
    // log, though one round can add two failures, one for the operation and one for the root.
    for (int n = 0; n < 400000 && failures < 10; ++n) {
        const Op op = ops[n % 4];
        const uint32_t a = randomOperand(rng);
        const uint32_t b = randomOperand(rng);
        const uint32_t got = callFast(op, a, b);
        const uint32_t want = refFast(op, a, b);
        if (got != want) {
            ++failures;
            ADD_FAILURE() << "op " << static_cast<int>(op) << std::hex << " a=0x" << a << " b=0x" << b << " got 0x"
                          << got << " want 0x" << want;
        }
        const uint32_t gotSqrt = U(ps2FloatSqrt(F(a)));
        if (gotSqrt != refSqrt(a)) {
            ++failures;
            ADD_FAILURE() << "sqrt" << std::hex << " x=0x" << a << " got 0x" << gotSqrt << " want 0x" << refSqrt(a);
        }
    }
}

// The slow forms need refSlow as their model, not refFast: the two disagree where a denormal
// operand still gives an ordinary host result. ASSERT ends the test at the first mismatch.
TEST(Ps2Float, SlowFormsAgreeWithTheReferenceOnOrdinaryOperandsToo) {
    std::mt19937 rng(7);
    for (int n = 0; n < 100000; ++n) {
        const uint32_t a = randomOperand(rng), b = randomOperand(rng);
        ASSERT_EQ(U(ps2FloatAddSlow(F(a), F(b))), refSlow(Op::Add, a, b)) << std::hex << a << " " << b;
        ASSERT_EQ(U(ps2FloatSubSlow(F(a), F(b))), refSlow(Op::Sub, a, b)) << std::hex << a << " " << b;
        ASSERT_EQ(U(ps2FloatMulSlow(F(a), F(b))), refSlow(Op::Mul, a, b)) << std::hex << a << " " << b;
        ASSERT_EQ(U(ps2FloatDivSlow(F(a), F(b))), refSlow(Op::Div, a, b)) << std::hex << a << " " << b;
    }
}

// ---------------------------------------------------------------------------------------

Ps2Vec4 vec(uint32_t x, uint32_t y, uint32_t z, uint32_t w) { return {F(x), F(y), F(z), F(w)}; }

TEST(Vu0VectorArith, OneOverflowingLaneSendsAllLanesThroughTheSlowAdd) {
    // Lane 0 adds the largest IEEE single to itself and overflows on the host. Lane 3 would be the
    // denormal 2 there, but its operands count as +0 and -0, which sum to +0.
    const Ps2Vec4 a = vec(0x7F7FFFFF, 0x3F800000, 0x40000000, 0x00000003);
    const Ps2Vec4 b = vec(0x7F7FFFFF, 0x40000000, 0xC0400000, 0x80000001);
    const Ps2Vec4 r = vu0VectorArith(a, b);
    EXPECT_EQ(U(r[0]), kMax);
    EXPECT_EQ(U(r[1]), 0x40400000u);  // 1 + 2, the host sum
    EXPECT_EQ(U(r[2]), 0xBF800000u);  // 2 - 3
    EXPECT_EQ(U(r[3]), 0x00000000u);  // denormals count as zero
}

TEST(Vu0VectorArith, WithoutOverflowDenormalLanesBecomeSignedZero) {
    // Here a lane is judged by its host sum. In lane 1, -3 + 1 denormal units gives -2, which
    // becomes -0, while the scalar add turns the same operands into +0.
    const Ps2Vec4 r = vu0VectorArith(vec(0x00000003, 0x80000003, 0x00400000, 0x3F800000),
                                     vec(0x80000001, 0x00000001, 0x00800000, 0x3F800000));
    EXPECT_EQ(U(r[0]), 0x00000000u);
    EXPECT_EQ(U(r[1]), 0x80000000u);
    EXPECT_EQ(U(r[2]), 0x00C00000u);  // an ordinary host sum is kept
    EXPECT_EQ(U(r[3]), 0x40000000u);
}

TEST(Vu0VectorArith, LaneFormChoosesTheOperation) {
    // With 2 and 3 in lane 0, selectors 0, 1 and 2 give 5, -1 and 6. Selector 7 is read from lane
    // 3, where only a product of 2^100 and 2^100 overflows, so the clamped result shows that it
    // multiplies.
    const Ps2Vec4 a = vec(0x40000000, 0x40000000, 0x40000000, pow2(100));
    const Ps2Vec4 b = vec(0x40400000, 0x40400000, 0x40400000, pow2(100));
    EXPECT_EQ(U(vu0VectorArithLane(a, b, 0)[0]), 0x40A00000u);
    EXPECT_EQ(U(vu0VectorArithLane(a, b, 1)[0]), 0xBF800000u);
    EXPECT_EQ(U(vu0VectorArithLane(a, b, 2)[0]), 0x40C00000u);
    EXPECT_EQ(U(vu0VectorArithLane(a, b, 7)[3]), kMax);
}

// ---------------------------------------------------------------------------------------

// Bit by bit over the 256-bit value rs:rt.
GuestQuad refQfsrv(const GuestQuad& rs, const GuestQuad& rt, uint32_t sa) {
    auto bit = [&](uint32_t i) -> uint64_t {
        // i + sa passes 255 once sa exceeds 128. Those bits read as zero, so a shift of 256 or
        // more clears the whole result.
        if (i >= 256) return 0;
        // rt supplies bits 0-127 and rs bits 128-255. The low seven bits of i then choose the half
        // and the position within it.
        const GuestQuad& q = i >= 128 ? rs : rt;
        const uint32_t j = i & 127;
        return ((j >= 64 ? q.hi : q.lo) >> (j & 63)) & 1;
    };
    GuestQuad out{0, 0};
    for (uint32_t i = 0; i < 128; ++i) {
        const uint64_t b = bit(i + sa);
        if (i >= 64) out.hi |= b << (i - 64);
        else out.lo |= b << i;
    }
    return out;
}

TEST(Qfsrv, ShiftsTheConcatenation) {
    // The low byte of rs is bits 128-135 of the pair. Shifted down by 8 it fills bits 120-127, the
    // top byte of the result's high half.
    const GuestQuad rs{0xFF, 0}, rt{0, 0};
    const GuestQuad r = qfsrv(&rs, &rt, 8);
    EXPECT_EQ(r.hi, 0xFF00000000000000ull);
    EXPECT_EQ(r.lo, 0u);

    std::mt19937_64 rng(3);
    for (int n = 0; n < 2000; ++n) {
        const GuestQuad a{rng(), rng()}, b{rng(), rng()};
        // The first 300 rounds try each shift from 0 to 299 once, past the full 256-bit width. The
        // remaining rounds draw from the same range at random.
        const uint32_t sa = n < 300 ? static_cast<uint32_t>(n) : static_cast<uint32_t>(rng() % 300);
        const GuestQuad got = qfsrv(&a, &b, sa);
        const GuestQuad want = refQfsrv(a, b, sa);
        ASSERT_EQ(got.lo, want.lo) << "sa " << sa;
        ASSERT_EQ(got.hi, want.hi) << "sa " << sa;
    }
}

TEST(MultimediaHelpers, PackAndSignExtend) {
    // A low half of -1 must not spread its sign into the high half, which would turn the 1 above
    // it into all ones.
    EXPECT_EQ(static_cast<uint64_t>(packHiLo64(1, -1)), 0x00000001FFFFFFFFull);
    EXPECT_EQ(static_cast<uint64_t>(packHiLo64(-1, 2)), 0xFFFFFFFF00000002ull);
    EXPECT_EQ(static_cast<uint64_t>(signExtend32(static_cast<int32_t>(0x80000000u))), 0xFFFFFFFF80000000ull);
    EXPECT_EQ(signExtend32(5), 5);
}

}  // namespace

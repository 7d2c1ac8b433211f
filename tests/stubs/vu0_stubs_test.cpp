// VU0 vector and matrix stubs against a double-precision reference (within 4 ulp of
// the sum of the magnitudes of the terms), the float-to-int saturation, the guards, and the
// matrix products' operand order with overlapping output.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <random>

#include "stubs/sce/vu0_stubs.h"
#include "tests/stubs/stub_fixture.h"

namespace {

using namespace ps2_stubs;
using stub_test::StubTest;

// Guest addresses 4 KiB apart, so a 64-byte matrix at one never reaches the next; the helpers also
// use them directly as offsets into rdram_.
constexpr uint32_t kOut = 0x1000, kA = 0x2000, kB = 0x3000, kC = 0x4000;

class Vu0Stubs : public StubTest {
protected:
    // Writes only as many floats as the list holds, so a single value leaves the bytes after it as
    // they were.
    void putF(uint32_t at, std::initializer_list<float> v) {
        for (float f : v) {
            std::memcpy(rdram_ + at, &f, 4);
            at += 4;
        }
    }
    float f(uint32_t at) const {
        float v;
        std::memcpy(&v, rdram_ + at, 4);
        return v;
    }
    int32_t i(uint32_t at) const {
        int32_t v;
        std::memcpy(&v, rdram_ + at, 4);
        return v;
    }
    // Within 4 ulp of `scale` (the sum of the magnitudes of the terms summed).
    static void near(float got, double want, double scale) {
        // A float has 23 fraction bits, so a scale of 8 (exponent 3) gives an ulp of 2^-20. The
        // scale is not the result itself, because terms that cancel leave a small sum with the
        // rounding error of the large ones. The 1e-30 floor keeps ilogb away from zero.
        const double ulp = std::ldexp(1.0, std::ilogb(std::max(scale, 1e-30)) - 23);
        EXPECT_LE(std::fabs(got - want), 4 * ulp) << got << " vs " << want;
    }
    void randomMatrix(uint32_t at, std::mt19937& gen, double m[16]) {
        std::uniform_real_distribution<float> d(-4.0f, 4.0f);
        for (int k = 0; k < 16; ++k) {
            // The double copy is taken from the rounded float, so the reference starts from
            // exactly the values the stub reads.
            const float v = d(gen);
            std::memcpy(rdram_ + at + 4 * k, &v, 4);
            m[k] = v;
        }
    }
};

TEST_F(Vu0Stubs, FloatToIntSaturatesOutOfRangeAndNan) {
    // FTOI4 scales by 16 and drops the fraction: 1.5 gives 24, 0.03 gives 0.48 and so 0. The
    // scaled 1e10 does not fit in 32 bits.
    putF(kA, {1.5f, -1.5f, 0.03f, 1e10f});
    call(sceVu0FTOI4Vector, {kOut, kA});
    EXPECT_EQ(i(kOut), 24);
    EXPECT_EQ(i(kOut + 4), -24);
    EXPECT_EQ(i(kOut + 8), 0);
    EXPECT_EQ(static_cast<uint32_t>(i(kOut + 12)), 0x80000000u);
    // 2147483520 is the largest float below 2^31 and still converts exactly; NaN and -3e9 both end
    // at 0x80000000.
    putF(kA, {std::nanf(""), -3e9f, 2147483520.0f, -2147483648.0f});
    call(sceVu0FTOI0Vector, {kOut, kA});
    EXPECT_EQ(static_cast<uint32_t>(i(kOut)), 0x80000000u);
    EXPECT_EQ(static_cast<uint32_t>(i(kOut + 4)), 0x80000000u);
    EXPECT_EQ(i(kOut + 8), 2147483520);
    EXPECT_EQ(i(kOut + 12), INT32_MIN);
    // 2^31 is the first positive float out of range, and it too becomes INT32_MIN rather than
    // INT32_MAX.
    EXPECT_EQ(vu0FloatToInt(2147483648.0f), INT32_MIN);
    EXPECT_EQ(vu0FloatToInt(-7.9f), -7);
    // ITOF4 is the reverse scaling, a division by 16: 16 gives 1.0 and -8 gives -0.5.
    const int32_t ints[4] = {16, -8, 3, 0};
    std::memcpy(rdram_ + kA, ints, 16);
    call(sceVu0ITOF4Vector, {kOut, kA});
    EXPECT_EQ(f(kOut), 1.0f);
    EXPECT_EQ(f(kOut + 4), -0.5f);
}

TEST_F(Vu0Stubs, VectorGuardsAndEdgeValues) {
    // A length of 1e-7 falls under the guard, which zeroes all four outputs, w included.
    putF(kA, {0, 0, 1e-7f, 5});
    call(sceVu0Normalize, {kOut, kA});
    for (int k = 0; k < 4; ++k) EXPECT_EQ(f(kOut + 4 * k), 0.0f);
    // The length is 5 from x, y and z alone; the 9 in w neither enters it nor reaches the output.
    putF(kA, {3, 0, 4, 9});
    call(sceVu0Normalize, {kOut, kA});
    EXPECT_FLOAT_EQ(f(kOut), 0.6f);
    EXPECT_FLOAT_EQ(f(kOut + 8), 0.8f);
    EXPECT_EQ(f(kOut + 12), 0.0f);

    putF(kA, {1, 2, 3, 4});
    // The divisor travels in f12. Zero gives a zero vector, while the XYZ form still copies w,
    // here 4.
    ctx_.fpr[12] = 0.0f;
    call(sceVu0DivVector, {kOut, kA});
    for (int k = 0; k < 4; ++k) EXPECT_EQ(f(kOut + 4 * k), 0.0f);
    call(sceVu0DivVectorXYZ, {kOut, kA});
    EXPECT_EQ(f(kOut + 12), 4.0f);
    // The bounds are crossed on purpose (f12 above f13): inputs 1 to 4 must all come out as f13's
    // value.
    ctx_.fpr[12] = 2.0f;
    ctx_.fpr[13] = 1.0f;
    call(sceVu0ClampVector, {kOut, kA});
    for (int k = 0; k < 4; ++k) EXPECT_EQ(f(kOut + 4 * k), 1.0f);
    // At angle 0 the cosine is stored first and the sine second.
    ctx_.fpr[12] = 0.0f;
    call(sceVu0SinCos, {kOut});
    EXPECT_EQ(f(kOut), 1.0f);
    EXPECT_EQ(f(kOut + 4), 0.0f);

    // The dot product is 4 + 10 + 18 = 32; the w values would add 10000 if they were counted.
    putF(kA, {1, 2, 3, 100});
    putF(kB, {4, 5, 6, 100});
    const GuestQuad v0 = call(sceVu0InnerProduct, {kA, kB});
    EXPECT_EQ(ctx_.fpr[0], 32.0f);
    // The result is also returned in v0, as the float's bits sign-extended to 64 bits.
    EXPECT_EQ(v0.lo, static_cast<uint64_t>(static_cast<int64_t>(std::bit_cast<int32_t>(32.0f))));
    call(sceVu0OuterProduct, {kOut, kA, kB});
    EXPECT_EQ(f(kOut), -3.0f);
    EXPECT_EQ(f(kOut + 4), 6.0f);
    EXPECT_EQ(f(kOut + 8), -3.0f);
}

TEST_F(Vu0Stubs, ClipFlags) {
    // x too high sets 1 and y too low sets 8, hence 9.
    putF(kA, {5000, -5000, 0, 1});
    EXPECT_EQ(call(sceVu0ClipScreen, {kA}).lo, 9u);
    // Exactly 0 and exactly 4096 still count as inside.
    putF(kB, {0, 4096, 0, 1});
    EXPECT_EQ(call(sceVu0ClipScreen, {kB}).lo, 0u);
    putF(kB, {-5000, 0, 0, 1});
    putF(kC, {0, 5000, 0, 1});
    // The flags of the three vertices are ORed: 9, then 2 for x too low, then 4 for y too high.
    EXPECT_EQ(call(sceVu0ClipScreen3, {kA, kB, kC}).lo, 15u);
    putF(kC, {std::nanf(""), 0, 0, 1});
    EXPECT_EQ(call(sceVu0ClipScreen, {kC}).lo, 2u);
    ctx_.gpr[r5900::kRegT0].lo = 0;
    EXPECT_EQ(call(sceVu0ClipAll, {kA, kB, kC, kA}).lo, 1u);
}

// MulMatrix is m(a2) x m(a1); with a0 = a1 the old operands are used.
TEST_F(Vu0Stubs, MatrixProductsAgainstADoubleReference) {
    std::mt19937 gen(5);
    for (int round = 0; round < 50; ++round) {
        double m1[16], m2[16];
        randomMatrix(kA, gen, m1);
        randomMatrix(kB, gen, m2);
        // The output is also the a1 operand, so a stub that stored elements before reading all its
        // inputs would spoil the later ones; m1 still holds the old values.
        call(sceVu0MulMatrix, {kA, kA, kB});
        for (int r = 0; r < 4; ++r)
            for (int c = 0; c < 4; ++c) {
                double want = 0, scale = 0;
                for (int k = 0; k < 4; ++k) {
                    want += m2[4 * r + k] * m1[4 * k + c];
                    scale += std::fabs(m2[4 * r + k] * m1[4 * k + c]);
                }
                near(f(kA + 16 * r + 4 * c), want, scale);
            }
        // ApplyMatrix: row vector times matrix.
        double m[16];
        randomMatrix(kB, gen, m);
        // These four values are exact in binary, so the double copy in v equals what the guest
        // reads.
        putF(kC, {1.5f, -2.0f, 0.25f, 1.0f});
        const double v[4] = {1.5, -2.0, 0.25, 1.0};
        call(sceVu0ApplyMatrix, {kOut, kB, kC});
        for (int j = 0; j < 4; ++j) {
            double want = 0, scale = 0;
            for (int k = 0; k < 4; ++k) {
                want += v[k] * m[4 * k + j];
                scale += std::fabs(v[k] * m[4 * k + j]);
            }
            near(f(kOut + 4 * j), want, scale);
        }
    }
}

TEST_F(Vu0Stubs, RotationsAndProjection) {
    call(sceVu0UnitMatrix, {kA});
    ctx_.fpr[12] = static_cast<float>(M_PI / 2);
    call(sceVu0RotMatrixZ, {kA, kA});
    // The float nearest pi/2 has a cosine that is tiny but not zero, so the expected value comes
    // from the same float call and can be compared exactly.
    const float c = std::cos(static_cast<float>(M_PI / 2));
    EXPECT_EQ(f(kA), c);
    EXPECT_EQ(f(kA + 4), 1.0f);
    EXPECT_EQ(f(kA + 16), -1.0f);
    EXPECT_EQ(f(kA + 20), c);
    EXPECT_EQ(f(kA + 40), 1.0f);

    // RotTransPers: w' = 0 gives zeros; mode 0 with w' = 2 and z' = 3 gives z 1, w 2.
    call(sceVu0UnitMatrix, {kB});
    // With the unit matrix in kB the transformed vector is the input itself, which makes w' the
    // fourth value here.
    putF(kC, {4, 6, 3, 0});
    call(sceVu0RotTransPers, {kOut, kB, kC, 1});
    for (int k = 0; k < 4; ++k) EXPECT_EQ(i(kOut + 4 * k), 0);
    // 4 / 2 and 6 / 2 in steps of a sixteenth give 32 and 48; z is 1.5 cut to 1.
    putF(kC, {4, 6, 3, 2});
    call(sceVu0RotTransPers, {kOut, kB, kC, 0});
    EXPECT_EQ(i(kOut), 32);
    EXPECT_EQ(i(kOut + 4), 48);
    EXPECT_EQ(i(kOut + 8), 1);
    EXPECT_EQ(i(kOut + 12), 2);
    putF(kC, {1e30f, 0, 0, 1});
    call(sceVu0RotTransPers, {kOut, kB, kC, 1});
    EXPECT_EQ(static_cast<uint32_t>(i(kOut)), 0x80000000u);

    // ViewScreenMatrix with the ninth float equal to f19: P and Q stay 0.
    for (int k = 0; k < 8; ++k) ctx_.fpr[12 + k] = static_cast<float>(k + 2);
    ctx_.gpr[r5900::kRegSp].lo = kC;
    putF(kC, {9.0f});
    call(sceVu0ViewScreenMatrix, {kOut});
    EXPECT_EQ(f(kOut), 2.0f * 3.0f);
    EXPECT_EQ(f(kOut + 20), 2.0f * 4.0f);
    EXPECT_EQ(f(kOut + 32), 5.0f);
    EXPECT_EQ(f(kOut + 40), 0.0f);  // Q
    EXPECT_EQ(f(kOut + 56), 0.0f);  // P
    EXPECT_EQ(f(kOut + 44), 1.0f);
}

TEST_F(Vu0Stubs, UntranslatableOperandsWriteNothing) {
    // kOut itself is valid and only a source is not; any byte that loses the 0x7E fill shows a
    // store made before the operands were checked.
    std::memset(rdram_ + kOut, 0x7E, 64);
    call(sceVu0CopyMatrix, {kOut, 0x1FFFFFF0});
    call(sceVu0AddVector, {kOut, kA, 0x1FFFFFF8});
    for (int k = 0; k < 64; ++k) ASSERT_EQ(rdram_[kOut + k], 0x7E);
}

}  // namespace

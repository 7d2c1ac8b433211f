/*
 * Checks that blending gives ((A - B) * C >> 7) + D for each colour channel, clamped to 0..255,
 * with the source alpha passed through in the top byte. Hand-picked cases pin the operand selects
 * and the rounding of the one-pixel function. Random inputs then hold the eight-lane scalar form
 * to a formula written out in the test, and that scalar result becomes the reference for the AVX2
 * form and for the plain eight-wide call.
 */
#include <gtest/gtest.h>

#include "gs/cpu/alpha_blend.h"
#include "tests/gs/gs_memory_model.h"

namespace {

// Select codes for A, B and D; 2 and 3 both mean zero.
enum : uint8_t { Cs = 0, Cd = 1, Zero = 2, Three = 3 };
// Select codes for C, where 2 and 3 both mean the fixed value.
enum : uint8_t { As = 0, Ad = 1, Fix = 2 };

struct BlendCase {
    const char* name;
    uint8_t cs, as;
    uint32_t dst;
    uint8_t a, b, c, d, fix;
    uint8_t red;     // expected red
};

// Red carries the case; green and blue take 0 so the packing is checked as well.
TEST(AlphaBlend, OperandSelectsAndClamping) {
    const BlendCase cases[] = {
        {"lerp with As 0x80 gives Cs", 200, 0x80, 0x10, Cs, Cd, As, Cd, 0, 200},
        {"lerp with As 0 gives D", 200, 0, 0x10, Cs, Cd, As, Cd, 0, 0x10},
        {"A = B gives D", 77, 0x55, 0x22, Cd, Cd, As, Cd, 0, 0x22},
        {"-1 >> 7 is -1: 0 not 1", 0, 1, 0x01, Cs, Cd, As, Cd, 0, 0},
        {"overflow clamps to 255", 255, 0, 200, Cs, Zero, Fix, Cd, 255, 255},
        {"underflow clamps to 0", 200, 0, 0, Zero, Cs, Fix, Zero, 128, 0},
        {"select 3 acts as 2", 255, 0, 200, Cs, Three, Three, Cd, 255, 255},
        {"C = Ad takes the top byte", 255, 0, 0x40000000, Cs, Zero, Ad, Zero, 0, 127},
        {"D = Cs", 90, 0, 0, Zero, Zero, As, Cs, 0, 90},
    };
    // Two cases traced: (0 - 1) * 1 >> 7 is -1, and -1 + 1 gives 0, where division toward zero
    // would give 1. With C = Ad, 255 * 0x40 = 16320 and 16320 >> 7 gives 127.
    for (const BlendCase& k : cases) {
        const uint32_t w = gsBlendPixel(k.cs, 0, 0, k.as, k.dst, k.a, k.b, k.c, k.d, k.fix);
        EXPECT_EQ(w & 0xFF, k.red) << k.name;
        EXPECT_EQ(w >> 24, k.as) << k.name << ": the output alpha is the source alpha";
    }
}

TEST(AlphaBlend, OutputAlphaIsSourceAlphaWhateverC) {
    for (uint8_t c : {As, Ad, Fix}) {
        const uint32_t w = gsBlendPixel(10, 20, 30, 0x33, 0xFF405060, Cs, Cd, c, Cd, 0x40);
        EXPECT_EQ(w >> 24, 0x33u);
    }
}

// The AVX2 form against the scalar twin and against the formula written out here.
TEST(AlphaBlend, EightWideMatchesScalarOnRandomInputs) {
    gsmodel::Rng rng(7);
    for (int iter = 0; iter < 4000; ++iter) {
        int32_t r[8], g[8], b[8], a[8];
        uint32_t d[8];
        for (int i = 0; i < 8; ++i) {
            r[i] = int32_t(rng.next() & 0xFF);
            g[i] = int32_t(rng.next() & 0xFF);
            b[i] = int32_t(rng.next() & 0xFF);
            a[i] = int32_t(rng.next() & 0xFF);
            d[i] = rng.next();
        }
        const uint8_t sa = rng.next() & 3, sb = rng.next() & 3, sc = rng.next() & 3, sd = rng.next() & 3;
        const uint8_t fix = rng.next() & 0xFF;
        const auto scalar = blendPixels8Scalar(r, g, b, a, d, sa, sb, sc, sd, fix);
        for (int i = 0; i < 8; ++i) {
            const int32_t cs[3] = {r[i], g[i], b[i]};
            const int32_t cd[3] = {int32_t(d[i] & 0xFF), int32_t((d[i] >> 8) & 0xFF), int32_t((d[i] >> 16) & 0xFF)};
            const int32_t c = sc == 0 ? a[i] : sc == 1 ? int32_t(d[i] >> 24) : fix;
            uint32_t want = uint32_t(a[i]) << 24;
            for (int k = 0; k < 3; ++k) {
                auto pick = [&](uint8_t s) { return s == 0 ? cs[k] : s == 1 ? cd[k] : 0; };
                const int32_t prod = (pick(sa) - pick(sb)) * c;
                // Floor division by 128 without shifting a negative number: -128 gives -1 and -129
                // gives -2.
                const int32_t fl = prod >= 0 ? prod / 128 : -((-prod + 127) / 128);
                want |= uint32_t(std::clamp(pick(sd) + fl, 0, 255)) << (8 * k);
            }
            ASSERT_EQ(scalar[i], want) << "iteration " << iter << " lane " << i;
        }
        // Skipped on a processor without AVX2, where the vector form can't run.
        if (gsCpuHasAvx2()) {
            const auto vec = blendPixels8Avx2(r, g, b, a, d, sa, sb, sc, sd, fix);
            ASSERT_EQ(vec, scalar) << "iteration " << iter;
        }
        ASSERT_EQ(blendPixels8(r, g, b, a, d, sa, sb, sc, sd, fix), scalar);
    }
}

}  // namespace

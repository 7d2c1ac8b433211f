// The merge row: the plain twin against the exact formula, the vector twin against
// the plain one.
#include "gs/cpu/display_merge_rows.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "tests/gs/gs_memory_model.h"

namespace {

// d + k (s - d) / 255 truncated toward zero, computed in plain signed arithmetic.
uint8_t exact(int d, int s, int k) { return uint8_t(d + (k * (s - d)) / 255); }

TEST(DisplayMergeRows, PlainTwinIsTheExactFormulaForEveryChannelPair) {
    // Circuit 1 pixels carry alpha a, giving k = min(2a, 255): walk every (s, d) pair
    // in the red channel for a spread of factors, with and without MMOD.
    for (int a : {0, 1, 0x40, 0x7F, 0x80, 0xFF}) {
        std::vector<uint8_t> src(256 * 256 * 4), out(256 * 256 * 4), fixedOut;
        for (int s = 0; s < 256; ++s)
            for (int d = 0; d < 256; ++d) {
                const size_t i = (size_t(s) * 256 + d) * 4;
                src[i] = uint8_t(s), src[i + 1] = uint8_t(d), src[i + 2] = 0, src[i + 3] = uint8_t(a);
                out[i] = uint8_t(d), out[i + 1] = uint8_t(s), out[i + 2] = 7, out[i + 3] = 0x5A;
            }
        fixedOut = out;
        mergeCircuitRowScalar(out.data(), src.data(), 256 * 256, false, 0);
        mergeCircuitRowScalar(fixedOut.data(), src.data(), 256 * 256, true, uint32_t(a));
        const int k = std::min(2 * a, 255);
        for (int s = 0; s < 256; ++s)
            for (int d = 0; d < 256; ++d) {
                const size_t i = (size_t(s) * 256 + d) * 4;
                ASSERT_EQ(out[i], exact(d, s, k)) << s << " " << d << " " << a;
                ASSERT_EQ(out[i + 1], exact(s, d, k));
                ASSERT_EQ(out[i + 2], exact(7, 0, k));
                ASSERT_EQ(out[i + 3], 0x5A);  // alpha untouched
                ASSERT_EQ(fixedOut[i], exact(d, s, a));
            }
    }
}

TEST(DisplayMergeRows, VectorTwinMatchesThePlainOne) {
    gsmodel::Rng rng(99);
    for (uint32_t pixels : {0u, 1u, 3u, 4u, 5u, 639u, 640u}) {
        for (int mode = 0; mode < 4; ++mode) {
            std::vector<uint8_t> src(size_t(pixels) * 4 + 16), out(src.size());
            for (auto& b : src) b = uint8_t(rng.next());
            for (auto& b : out) b = uint8_t(rng.next());
            std::vector<uint8_t> plain = out, vec = out;
            const bool mmod = mode & 1;
            const uint32_t alp = mode & 2 ? 0x80 : 0xFF;
            mergeCircuitRowScalar(plain.data(), src.data(), pixels, mmod, alp);
            mergeCircuitRowSse2(vec.data(), src.data(), pixels, mmod, alp);
            EXPECT_EQ(plain, vec) << pixels << " " << mode;
        }
    }
}

}  // namespace

/*
 * Checks the per-pixel helpers of the triangle drawers in isolation: clipping a row's span against
 * an edge, wrapping and sampling texels, combining texel with vertex colour, and converting depth,
 * channels and fog. The span clip is compared with a brute-force walk over the columns, while the
 * other helpers are held to values worked out by hand. The sampling tests share a builder whose
 * texels encode their own column and row, so a wrong fetch shows in the result.
 */
#include <gtest/gtest.h>

#include <vector>

#include "gs/cpu/triangle_pixel.h"
#include "tests/gs/gs_memory_model.h"

namespace {

// Edge values and steps on a 1/16 grid: every candidate's value is exact in single
// precision, so the clip must equal the pixel-by-pixel rule exactly.
TEST(ClipSpanToEdge, MatchesPixelByPixelRule) {
    gsmodel::Rng rng(3);
    for (int iter = 0; iter < 20000; ++iter) {
        const int baseX = int(rng.next() % 64);
        // The right end can start up to 5 columns before the left one, so spans that are already
        // empty are covered too; they must stay empty.
        int left = baseX + int(rng.next() % 40), right = left + int(rng.next() % 70) - 5;
        const float step = float(int(rng.next() % 129) - 64) / 16.0f;
        const float e = float(int(rng.next() % 4001) - 2000) / 16.0f;
        // Steps are multiples of 1/16, so only a step of exactly 0 takes the zero reciprocal here.
        const float inv = std::fabs(step) <= 1e-5f ? 0.0f : 1.0f / step;
        const bool tie = rng.next() & 1;
        const int l0 = left, r0 = right;
        int l = left, r = right;
        clipSpanToEdge(l, r, baseX, e, step, inv, tie);
        std::vector<int> inside;
        for (int x = l0; x <= r0; ++x) {
            const float v = e + step * float(x - baseX);
            // With a zero step every column counts as inside, even when e is negative: the clip
            // must then leave the span as it was.
            if (step == 0.0f || v > 0 || (tie && v == 0)) inside.push_back(x);
        }
        if (step == 0.0f) {
            EXPECT_EQ(l, l0);
            EXPECT_EQ(r, r0);
            continue;
        }
        if (inside.empty()) {
            // An empty result only has to be reported as l > r; the exact ends are free.
            ASSERT_GT(l, r) << "iteration " << iter;
        } else {
            ASSERT_EQ(l, inside.front()) << "iteration " << iter;
            ASSERT_EQ(r, inside.back()) << "iteration " << iter;
        }
    }
}

// The value is x - 5 in the first call and 5 - x in the second, so both are zero at column 5. A
// rising edge may move only the left end, a falling one only the right.
TEST(ClipSpanToEdge, TieCountsOnlyWhenFlagged) {
    for (bool tie : {false, true}) {
        int l = 0, r = 20;
        clipSpanToEdge(l, r, 0, -5.0f, 1.0f, 1.0f, tie);   // zero at column 5
        EXPECT_EQ(l, tie ? 5 : 6);
        EXPECT_EQ(r, 20);
        l = 0, r = 20;
        clipSpanToEdge(l, r, 0, 5.0f, -1.0f, -1.0f, tie);
        EXPECT_EQ(r, tie ? 5 : 4);
        EXPECT_EQ(l, 0);
    }
}

// The step is below the 1e-5 limit, so the reciprocal passed is 0 and cannot locate the crossing.
// The value is (x - 30.5) * 1e-6, first positive at column 31.
TEST(ClipSpanToEdge, TinyStepWithoutReciprocalStillClips) {
    int l = 0, r = 100;
    clipSpanToEdge(l, r, 0, -30.5f * 1e-6f, 1e-6f, 0.0f, false);
    EXPECT_EQ(l, 31);
    EXPECT_EQ(r, 100);
}

// Modes 2 and 3 use mn and mx: as lower and upper limit in mode 2, as AND mask and OR bits in mode
// 3.
struct WrapCase {
    int coord, size;
    uint8_t mode;
    uint16_t mn, mx;
    int want;
};

// With mode 2 limits reversed (10 and 5) the upper one wins, giving 5. Mode 3 gives (0x123 &
// 0x3F0) | 0x005 = 0x125.
TEST(TexelWrap, FourModes) {
    const WrapCase cases[] = {
        {-1, 64, 0, 0, 0, 63},     {70, 64, 0, 0, 0, 6},       {-3, 64, 1, 0, 0, 0},
        {64, 64, 1, 0, 0, 63},     {3, 64, 2, 10, 20, 10},     {25, 64, 2, 10, 20, 20},
        {3, 64, 2, 10, 5, 5},      {0x123, 1024, 3, 0x3F0, 0x005, 0x125}, {7, 64, 4, 0, 0, 7},
    };
    for (const WrapCase& c : cases)
        EXPECT_EQ(wrapTexelCoord(c.coord, c.size, c.mode, c.mn, c.mx), c.want)
            << c.coord << " mode " << int(c.mode);
}

// The setup points into the caller's vector, which must outlive it and not be resized meanwhile.
// Sizes must be powers of two for the masks to hold, and at most 16 so that column * 16 stays
// within its byte.
GSTriangleSetup texSetup(std::vector<uint32_t>& texels, int w, int h, bool bilinear, uint8_t wms = 0,
                         uint8_t wmt = 0) {
    GSTriangleSetup s;
    texels.resize(size_t(w) * h);
    for (int j = 0; j < h; ++j)
        for (int i = 0; i < w; ++i) texels[size_t(j) * w + i] = uint32_t(i * 16) | uint32_t(j * 16) << 8 | 0x80000000u;
    s.texels = texels.data();
    s.texW = w;
    s.texH = h;
    s.texWMask = w - 1;
    s.texHMask = h - 1;
    s.bilinear = bilinear;
    s.wms = wms;
    s.wmt = wmt;
    s.repeatPow2 = wms == 0 && wmt == 0;
    return s;
}

TEST(SampleTexture, NearestAndBilinearRules) {
    std::vector<uint32_t> t;
    GSTriangleSetup s = texSetup(t, 8, 8, false);
    EXPECT_EQ(sampleTexture(s, -0.5f, 0.2f), t[0]) << "u = -0.5 truncates to column 0";
    EXPECT_EQ(sampleTexture(s, 3.9f, 2.1f), t[2 * 8 + 3]);
    s = texSetup(t, 8, 8, true);
    EXPECT_EQ(sampleTexture(s, 3.5f, 5.5f), t[5 * 8 + 3]) << "texel centre is that texel";
    // Half way between columns 3 and 4: red 48 and 64 average to 56.
    EXPECT_EQ(sampleTexture(s, 4.0f, 5.5f) & 0xFF, 56u);
    // REPEAT at the right edge blends column 7 with column 0.
    EXPECT_EQ(sampleTexture(s, 8.0f, 0.5f) & 0xFF, (112u + 0u) / 2);
    // CLAMP repeats the edge texel.
    s = texSetup(t, 8, 8, true, 1, 1);
    // Both taps land on column 7, whose red is 7 * 16 = 112; wrapping would have given 56 as
    // above.
    EXPECT_EQ(sampleTexture(s, 8.0f, 0.5f) & 0xFF, 112u);
    EXPECT_EQ(sampleTexture(s, -3.0f, -3.0f), t[0]);
}

// Mode 2 raises u to 500 and mode 3 turns v into (1 & 0x3FF) | 0x200 = 513, both far outside 8x8.
// They must be limited to 7; masking would pick column 4 and row 1 instead.
TEST(SampleTexture, RegionBoundsPastTheTextureStayInside) {
    std::vector<uint32_t> t;
    GSTriangleSetup s = texSetup(t, 8, 8, false, 2, 3);
    s.minu = 500;
    s.maxu = 900;
    s.minv = 0x3FF;
    s.maxv = 0x200;
    EXPECT_EQ(sampleTexture(s, 1.0f, 1.0f), t[7 * 8 + 7]);
}

struct TfxCase {
    uint8_t tcc, tfx;
    uint8_t cv, av, ct, at;
    uint8_t wantC, wantA;
};

TEST(TextureFunction, Table) {
    const TfxCase cases[] = {
        {1, 0, 0x80, 0x80, 123, 45, 123, 45},   // MODULATE with 0x80 leaves the texel
        {1, 0, 0xFF, 0x80, 100, 45, 199, 45},   // (100 x 255) >> 7
        {1, 0, 0xFF, 0x80, 200, 45, 255, 45},   // limited to 255
        {0, 0, 0x80, 0x33, 123, 45, 123, 0x33}, // TCC 0: vertex alpha
        {1, 1, 0x10, 0x10, 123, 45, 123, 45},   // DECAL
        {0, 1, 0x10, 0x10, 123, 45, 123, 0x10},
        {1, 2, 0x80, 200, 100, 100, 255, 255},  // HIGHLIGHT adds the alphas
        {1, 2, 0x80, 20, 100, 100, 120, 120},
        {1, 3, 0x80, 20, 100, 100, 120, 100},   // HIGHLIGHT2 takes the texel alpha
        {0, 3, 0x80, 20, 100, 100, 120, 20},
    };
    for (const TfxCase& c : cases) {
        // One value feeds all three colour inputs, so the first and third bytes must come out
        // equal.
        const uint32_t w = applyTextureFunction(c.tcc, c.tfx, c.cv, c.cv, c.cv, c.av, c.ct, c.ct, c.ct, c.at);
        EXPECT_EQ(w & 0xFF, c.wantC) << "tfx " << int(c.tfx) << " tcc " << int(c.tcc);
        EXPECT_EQ((w >> 16) & 0xFF, c.wantC);
        EXPECT_EQ(w >> 24, c.wantA) << "tfx " << int(c.tfx) << " tcc " << int(c.tcc);
    }
}

// Depth 10.5 goes up to 11, where rounding half to even would give 10. Channel 300 saturates at
// 255 but 1e10, beyond the int32 range, must give 0. Fog at full weight yields (255 * 255) >> 8 =
// 254, not 255.
TEST(PixelConversions, DepthAndChannelLimits) {
    EXPECT_EQ(gsDepthFromDouble(10.5), 11u);
    EXPECT_EQ(gsDepthFromDouble(-3.2), 0u);
    EXPECT_EQ(gsDepthFromDouble(std::nan("")), 0u);
    EXPECT_EQ(gsChannelFromFloat(300.0f), 255u);
    EXPECT_EQ(gsChannelFromFloat(-1.0f), 0u);
    EXPECT_EQ(gsChannelFromFloat(1e10f), 0u);
    EXPECT_EQ(gsChannelFromFloat(std::nanf("")), 0u);
    EXPECT_EQ(gsFogChannel(255, 255, 0), 254u);
    EXPECT_EQ(gsFogChannel(0, 0, 255), 254u);
}

}  // namespace

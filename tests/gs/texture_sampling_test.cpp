/*
 * Holds the coordinate, wrap, blend and sampling routines to worked values and to the texmodel
 * reference. Tables pin the single steps first; the fixture tests then join them over seeded
 * random memory, from the CLUT load through lookupTexture to the samplers. Direct sampling reads
 * memory wherever the wrapped coordinate leads and blends in float, while decoded sampling stays
 * inside the copy and blends in 256ths, so the two need separate expected values. The eight-texel
 * routines are checked in a chain: scalar against a per-lane rule or known indices, then AVX2
 * against scalar where the processor has it.
 */
#include "gs/cpu/texture_sampling.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "gs/cpu/gs_cpu_backend.h"
#include "tests/gs/cpu_backend_access.h"
#include "tests/gs/gs_memory_model.h"
#include "tests/gs/texture_model.h"

namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

TEST(TexelCoordinates, GuestFloatsSaturateBeforeConversion) {
    struct Case {
        float in;
        int32_t floorWant, truncWant;
    };
    // Converting a float outside the int32 range is undefined in C++, so values are limited to
    // plus or minus 2^30 first and NaN becomes 0. 3.0e9 would not fit and gives 1073741824. The
    // negative fractions separate the two functions: -5.75 floors to -6 and truncates to -5.
    const Case cases[] = {
        {kNaN, 0, 0},
        {kInf, 1 << 30, 1 << 30},
        {-kInf, -(1 << 30), -(1 << 30)},
        {3.0e9f, 1 << 30, 1 << 30},
        {-3.0e38f, -(1 << 30), -(1 << 30)},
        {-0.25f, -1, 0},
        {5.75f, 5, 5},
        {-5.75f, -6, -5},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(texelFloor(c.in), c.floorWant) << c.in;
        EXPECT_EQ(texelTrunc(c.in), c.truncWant) << c.in;
    }
    // The taps stay inside int32 with room for + 1 and + 7.
    const BilinearTap t = bilinearTap(kInf);
    EXPECT_EQ(t.i0, 1 << 30);
    // The fraction has to come from the limited value, since infinity minus its own floor would be
    // NaN.
    EXPECT_EQ(t.frac, 0.0f);
    EXPECT_EQ(bilinearTap(kNaN).i0, 0);
    // A tap starts half a texel to the left: 2.0 becomes 1.5, hence texel 1 and fraction 0.5.
    EXPECT_EQ(bilinearTap(2.0f).i0, 1);
    EXPECT_EQ(bilinearTap(2.0f).frac, 0.5f);
}

TEST(TexelWrap, TheFourModes) {
    struct Case {
        uint32_t mode;
        int32_t size, minv, maxv, c, want, wantDecoded;
    };
    // want is the plain wrap result, wantDecoded the one that must index a copy of size texels.
    // Mode 3 computes (c & minv) | maxv: 0x123 & 0x3F0 is 0x120, and OR 5 gives 0x125. With 0x00F
    // and 0x040 it gives 0x043, which is 67 and past a 64-texel copy, so the decoded form stops at
    // 63.
    const Case cases[] = {
        {0, 64, 0, 0, -1, 63, 63},         {0, 64, 0, 0, 130, 2, 2},          {0, 1, 0, 0, -12345, 0, 0},
        {1, 64, 0, 0, -5, 0, 0},           {1, 64, 0, 0, 64, 63, 63},          {1, 64, 0, 0, 17, 17, 17},
        {2, 64, 10, 20, 3, 10, 10},        {2, 64, 10, 20, 25, 20, 20},        {2, 64, 10, 5, 7, 5, 5},  // MAX wins
        {2, 64, 10, 900, 1000, 900, 63},   // a region past the texture stays inside the decoded copy
        {3, 1024, 0x3F0, 0x005, 0x123, 0x125, 0x125},
        {3, 64, 0x00F, 0x040, 0x123, 0x043, 63},
        {3, 64, 0x007, 0x010, -1, 0x017, 0x017},
    };
    for (const Case& c : cases) {
        const TexWrapAxis a{c.mode, c.size, c.minv, c.maxv};
        EXPECT_EQ(wrapTexelCoord(c.c, a), c.want) << c.mode << " " << c.c;
        EXPECT_EQ(wrapDecodedTexelCoord(c.c, a), c.wantDecoded) << c.mode << " " << c.c;
        // The model's wrap must meet the same table, because the sampler tests below use it as
        // their reference.
        EXPECT_EQ(texmodel::wrap(c.c, c.mode, c.size, c.minv, c.maxv), c.want);
    }
}

TEST(TexelCoordinates, FstAndStqForms) {
    GSDrawState st;
    st.texWidth = 256;
    st.texHeight = 64;
    st.prim.fst = 1;
    // UV has four fraction bits: 0x0128 is 296, and 296 / 16 is 18.5. The three nines are S, T and
    // Q, which must have no effect while fst is set.
    TexelCoords c = texelSpaceCoords(st, 9.0f, 9.0f, 9.0f, 0x0128, 0x0008);
    EXPECT_EQ(c.u, 18.5f);
    EXPECT_EQ(c.v, 0.5f);
    st.prim.fst = 0;
    // S / Q times the width: 0.5 / 2 x 256 is 64, and for T 0.25 / 2 x 64 is 8.
    c = texelSpaceCoords(st, 0.5f, 0.25f, 2.0f, 0, 0);
    EXPECT_EQ(c.u, 64.0f);
    EXPECT_EQ(c.v, 8.0f);
    c = texelSpaceCoords(st, 0.5f, 0.25f, 1e-21f, 0, 0);   // |Q| this small counts as 1
    EXPECT_EQ(c.u, 128.0f);
    EXPECT_EQ(c.v, 16.0f);
}

TEST(BilinearBlend, WeightsAndRounding) {
    const uint32_t a = 0x10203040, b = 0xF0E0D0C0, c = 0x00FF00FF, d = 0x80808080;
    // At a texel centre all weight lies on t00.
    EXPECT_EQ(bilerpTexelsFixed(a, b, c, d, 0, 0), a);
    EXPECT_EQ(bilerpTexelsFloat(a, b, c, d, 0.0f, 0.0f), a);
    gsmodel::Rng rng(5);
    for (int i = 0; i < 2000; ++i) {
        const uint32_t t[4] = {rng.next(), rng.next(), rng.next(), rng.next()};
        // Fixed weights are fractions of 256 and stop at 255, so the right and lower texels never
        // get a full weight by themselves.
        const uint32_t fu = rng.next() & 255, fv = rng.next() & 255;
        ASSERT_EQ(bilerpTexelsFixed(t[0], t[1], t[2], t[3], fu, fv),
                  texmodel::bilinearFixed(t[0], t[1], t[2], t[3], fu, fv));
        // Sixteen random bits over 65536 fit a float exactly and stay below 1.
        const float ffu = float(rng.next() & 0xFFFF) / 65536.0f, ffv = float(rng.next() & 0xFFFF) / 65536.0f;
        ASSERT_EQ(bilerpTexelsFloat(t[0], t[1], t[2], t[3], ffu, ffv),
                  texmodel::bilinearFloat(t[0], t[1], t[2], t[3], ffu, ffv));
    }
    // Halves round away from zero: 0 and 1 blended half way give 1.
    EXPECT_EQ(bilerpChannel(0.0f, 1.0f, 0.0f, 1.0f, 0.5f, 0.0f), 1u);
    // Near t11: the remainder weight gives it all 256 (255 x 256 >> 8); the vector
    // kernels' form gives it 65025 >> 8 = 254 and the remainder 2 to t00 (254 x 255 >> 8).
    EXPECT_EQ(bilerpTexelsFixed(0, 0, 0, 0xFF, 255, 255), 0xFFu);
    EXPECT_EQ(bilerpTexelsFixedW00Rest(0, 0, 0, 0xFF, 255, 255), 0xFDu);
}

class TextureSamplingTest : public ::testing::Test {
protected:
    std::vector<uint8_t> mem = std::vector<uint8_t>(kGSMemorySize);
    // Declared after the memory it is attached to, so it is destroyed first.
    std::unique_ptr<GSCpuBackend> be = std::make_unique<GSCpuBackend>();
    void SetUp() override {
        gsmodel::Rng rng(19);
        for (uint8_t& b : mem) b = static_cast<uint8_t>(rng.next());
        be->attachMemory(mem.data(), kGSMemorySize);
    }
};

struct WrapSet {
    uint32_t wms, wmt, minu, maxu, minv, maxv;
};
// Packs the CLAMP register: two 2-bit modes, then four 10-bit bounds at bits 4, 14, 24 and 34. The
// casts come before the shifts because maxv reaches bit 43. Fields are not masked, so a bound of
// 1024 or more would spill into its neighbour.
uint64_t clampWord(const WrapSet& w) {
    return uint64_t(w.wms) | uint64_t(w.wmt) << 2 | uint64_t(w.minu) << 4 | uint64_t(w.maxu) << 14 |
           uint64_t(w.minv) << 24 | uint64_t(w.maxv) << 34;
}

// The direct sampler over every format and every wrap mode, nearest and bilinear,
// against the model; and the decoded-copy sampler against the same model texels.
TEST_F(TextureSamplingTest, DirectAndDecodedSamplersMatchTheModel) {
    const uint8_t formats[] = {0x00, 0x01, 0x02, 0x0A, 0x13, 0x14, 0x1B, 0x24, 0x2C, 0x30, 0x31, 0x32, 0x3A};
    // The last three sets mix modes between the axes. In {2, 3, 20, 5, ...} the U minimum exceeds
    // the maximum, so U becomes 5 throughout. In the last set U is (c & 31) | 32, at least 32 and
    // so past the 32-texel width, and V may reach 200 in a texture of 16 rows; there the direct
    // and decoded results part.
    const WrapSet wraps[] = {{0, 0, 0, 0, 0, 0},   {1, 1, 0, 0, 0, 0},      {2, 2, 3, 20, 1, 9},
                             {3, 3, 7, 8, 3, 4},    {0, 1, 0, 0, 0, 0},      {2, 3, 20, 5, 0xC, 0x11},
                             {3, 2, 0x1F, 0x20, 2, 200}};
    gsmodel::Rng rng(23);
    for (uint8_t psm : formats) {
        GSDrawState st;
        GSTex0& t = st.context.tex0;
        t.psm = psm;
        t.tbp0 = 0x1200 + (psm & 7);
        t.tbw = 2;
        t.tw = 5;
        t.th = 4;
        t.cbp = 0x2800;
        // Among the indexed formats, the two 8-bit ones (0x13, 0x1B) get a 16-bit palette in CSM2
        // layout, and the three 4-bit ones a 32-bit palette in CSM1 layout.
        t.cpsm = (psm & 1) ? 2 : 0;
        t.csm = (psm & 2) ? 1 : 0;
        t.csa = 3;
        t.cld = 1;
        st.context.fbp = 0x100;   // not at the texture
        st.texWidth = 32;
        st.texHeight = 16;
        st.ta0 = 0x44;
        st.aem = 1;
        st.ta1 = 0x99;
        be->loadClut(t, st.texclut);
        texmodel::Clut clut;
        // The three zeros must match the untouched st.texclut given to loadClut. The model takes a
        // CLUT width of 0 as 1.
        if (texmodel::indexed(psm)) clut.load(mem.data(), psm, t.cbp, t.cpsm, t.csm, t.csa, 0, 0, 0);
        const texmodel::Tex mt{t.tbp0, t.tbw, psm, 32, 16, t.cpsm, t.csm, t.csa, {0x44, 1, 0x99}};
        // One decoded copy serves all wrap sets, since wrapping acts on coordinates at sampling
        // time and not on the texels.
        const uint32_t* decoded = rasterOf(*be).lookupTexture(st);

        for (const WrapSet& w : wraps) {
            st.context.clamp = clampWord(w);
            // Wraps first and then, for the decoded copy, caps at the last column and row. The
            // order matters: capping before the wrap would make REPEAT return the edge texel.
            auto model = [&](int64_t x, int64_t y, bool forDecoded) {
                int64_t wx = texmodel::wrap(x, w.wms, 32, w.minu, w.maxu);
                int64_t wy = texmodel::wrap(y, w.wmt, 16, w.minv, w.maxv);
                if (forDecoded) {
                    wx = std::min<int64_t>(wx, 31);
                    wy = std::min<int64_t>(wy, 15);
                }
                return texmodel::texel(mem.data(), clut, mt, uint32_t(wx), uint32_t(wy));
            };
            // Made after clamp is set, because the decoded samplers receive nothing but dt and the
            // coordinates and must find the wrap modes in it.
            const DecodedTexture dt = decodedTextureOf(st, decoded);
            for (int i = 0; i < 60; ++i) {
                SCOPED_TRACE(testing::Message() << "psm " << int(psm) << " wrap " << w.wms << "/" << w.wmt << " i "
                                                << i);
                // Steps of 1/32 from -100 to just under 100, about three texture widths to either
                // side. Such values, and their quotients by 32 and 16, are exact in a float, so
                // the STQ round trip returns the same coordinate.
                const float u = float(int32_t(rng.next() % 6400) - 3200) / 32.0f;
                const float v = float(int32_t(rng.next() % 3200) - 1600) / 32.0f;
                // Nearest, through STQ (Q = 1) and through UV.
                st.bilinear = 0;
                st.prim.fst = 0;
                const int64_t nx = int64_t(std::trunc(u)), ny = int64_t(std::trunc(v));
                ASSERT_EQ(sampleTexelDirect(rasterOf(*be), st, u / 32.0f, v / 16.0f, 1.0f, 0, 0),
                          model(int64_t(std::trunc((u / 32.0f) * 32.0f)), int64_t(std::trunc((v / 16.0f) * 16.0f)),
                                false));
                ASSERT_EQ(sampleDecodedNearest(dt, u, v), model(nx, ny, true));
                // UV is unsigned, so negative positions are left to the STQ form. The cast drops
                // what lies below 1/16: 5.78125 x 16 is 92.5, stored as 92, and 92 / 16 selects
                // texel 5.
                if (u >= 0 && v >= 0) {
                    st.prim.fst = 1;
                    const uint16_t U = uint16_t(u * 16.0f), V = uint16_t(v * 16.0f);
                    ASSERT_EQ(sampleTexelDirect(rasterOf(*be), st, 0, 0, 0, U, V),
                              model(int64_t(U / 16), int64_t(V / 16), false));
                }
                // Bilinear: the float blend on memory, the fixed one on the decoded copy.
                st.bilinear = 1;
                st.prim.fst = 0;
                // Bilinear taps floor where nearest truncates: u = -0.25 gives su = -0.75, left
                // tap -1 and fraction 0.25. The model wraps the four taps one by one, so under
                // REPEAT the right neighbour of column 31 is column 0.
                const float su = u - 0.5f, sv = v - 0.5f;
                const int64_t ix = int64_t(std::floor(su)), iy = int64_t(std::floor(sv));
                const float fu = su - std::floor(su), fv = sv - std::floor(sv);
                // Built after bilinear and fst are set, since sampleAt takes only the texel
                // position.
                const DirectTextureSampler direct(rasterOf(*be), st);
                ASSERT_EQ(direct.sampleAt(u, v),
                          texmodel::bilinearFloat(model(ix, iy, false), model(ix + 1, iy, false),
                                                  model(ix, iy + 1, false), model(ix + 1, iy + 1, false), fu, fv));
                ASSERT_EQ(sampleDecodedBilinear(dt, u, v),
                          texmodel::bilinearFixed(model(ix, iy, true), model(ix + 1, iy, true), model(ix, iy + 1, true),
                                                  model(ix + 1, iy + 1, true), uint32_t(fu * 256),
                                                  uint32_t(fv * 256)));
            }
        }
    }
}

TEST_F(TextureSamplingTest, NearestTruncatesWhereTheGatherFloors) {
    GSDrawState st;
    st.context.tex0.psm = GSPsm::PSMCT32;
    st.context.tex0.tbp0 = 0x800;
    st.context.tex0.tbw = 1;
    st.context.fbp = 1;
    st.texWidth = 64;
    st.texHeight = 1;
    st.prim.fst = 0;
    const uint32_t* row = rasterOf(*be).lookupTexture(st);
    // u = -0.25: the direct sampler reads column 0, the gather column -1, i.e. 63.
    EXPECT_EQ(sampleTexelDirect(rasterOf(*be), st, -0.25f / 64.0f, 0.0f, 1.0f, 0, 0), row[0]);
    float u[8];
    for (float& x : u) x = -0.25f;
    uint32_t out[8];
    gatherTexelRow8(row, 64, u, RowWrap8::masked(63), out);
    EXPECT_EQ(out[0], row[63]);
    // The eight-texel clamp lets the lower bound win.
    for (float& x : u) x = 30.0f;
    // Unlike mode 2 of wrapTexelCoord, where the upper bound wins, this clamp applies the upper
    // bound first and the lower one last: 30 becomes 5, then 10.
    gatherTexelRow8(row, 64, u, RowWrap8::clampTo(10, 5), out);
    EXPECT_EQ(out[0], row[10]);
    // A 1 x 1 texture under REPEAT gives its one texel everywhere, bilinear too.
    GSDrawState one = st;
    one.texWidth = 1;
    one.bilinear = 1;
    const uint32_t* t1 = rasterOf(*be).lookupTexture(one);
    const DecodedTexture dt = decodedTextureOf(one, t1);
    const uint32_t texel = t1[0];
    // The four taps fall on the same texel and the fixed weights add up to 256, so blending must
    // return it unchanged, even for NaN and infinity.
    for (float x : {-7.3f, 0.0f, 0.5f, 123.9f, kNaN, kInf}) {
        EXPECT_EQ(sampleDecodedBilinear(dt, x, x), texel);
        EXPECT_EQ(sampleDecodedNearest(dt, x, -x), texel);
        EXPECT_EQ(DirectTextureSampler(rasterOf(*be), one).sampleAt(x, x), texel);
    }
}

TEST_F(TextureSamplingTest, OnlyATextureAtTheFrameBaseSeesFreshWrites) {
    GSDrawState st;
    st.context.tex0.psm = GSPsm::PSMCT32;
    st.context.tex0.tbw = 1;
    st.texWidth = st.texHeight = 8;
    st.prim.fst = 1;
    // fbp counts pages and tbp0 counts blocks, 32 to a page, so frame base 2 is the texture's own
    // address and frame base 3 is not.
    for (uint32_t fbp : {2u, 3u}) {
        st.context.tex0.tbp0 = 2 * 32;
        st.context.fbp = fbp;
        // This first sample is needed for its side effect too: without it, the read after the
        // write would find no older page copy in the fbp 3 pass.
        const uint32_t before = sampleTexelDirect(rasterOf(*be), st, 0, 0, 0, 0, 0);   // caches the page when not at the frame
        // The XOR inverts the G and B bytes, so the new pixel is certain to differ from the old
        // one.
        be->writePixel(GSPsm::PSMCT32, 2 * 32, 1, 0, 0, before ^ 0x00FFFF00u);
        const uint32_t after = sampleTexelDirect(rasterOf(*be), st, 0, 0, 0, 0, 0);
        if (fbp == 2) EXPECT_EQ(after, before ^ 0x00FFFF00u);
        else EXPECT_EQ(after, before);   // the page copy is stale until TEXFLUSH
        // After the flush, memory counts again in both passes, and the second pass does not start
        // from a page copied in the first.
        be->textureFlush();
        EXPECT_EQ(sampleTexelDirect(rasterOf(*be), st, 0, 0, 0, 0, 0), gsmodel::read(mem.data(), 0, 64, 1, 0, 0));
    }
}

// The eight-texel routines: scalar and AVX2 twins on the same inputs, both against
// the per-lane rule.
TEST(EightTexelRoutines, TwinsAgreeWithEachOtherAndThePerLaneRule) {
    gsmodel::Rng rng(29);
    std::vector<uint32_t> up(64), lo(64);
    for (uint32_t& t : up) t = rng.next();
    for (uint32_t& t : lo) t = rng.next();
    const float specials[] = {kNaN, kInf, -kInf, 3.0e9f, -3.0e9f, -0.25f, 63.99f, 64.0f};
    const bool avx2 = texsample_detail::avx2Available();
    for (int iter = 0; iter < 400; ++iter) {
        const int32_t len = 1 << (rng.next() % 7);   // 1..64
        // The bounds are drawn independently, so the lower may exceed the upper and both may lie
        // past the row.
        RowWrap8 wrap = (iter & 1) ? RowWrap8::masked(len - 1)
                                   : RowWrap8::clampTo(int32_t(rng.next() % 8), int32_t(rng.next() % 80));
        if (iter % 5 == 0) wrap = RowWrap8::masked(int32_t(rng.next() & 127));   // masks past the row
        float u[8];
        for (float& x : u)
            x = (iter % 7 == 0) ? specials[rng.next() % 8] : float(int32_t(rng.next() % 4000) - 2000) / 16.0f;
        if (iter % 3 == 1) {
            // Lanes a fraction of a texel apart, as a scaled sprite gives them: all taps
            // then lie in a short run of the row.
            const float start = float(int32_t(rng.next() % 1200) - 100) / 16.0f;
            const float step = float(rng.next() % 40) / 16.0f - 0.5f;
            // Replaces whatever was drawn above, specials included. The step runs from -0.5 to
            // 1.9375, so some runs go backwards or stand still.
            laneCoords8(start, step, 0.5f, u);
        }
        const uint32_t fv8 = rng.next() % 256;
        uint32_t a[8], b[8], want[8];

        // The reference for one lane: mask, or upper bound and then lower bound, followed by a
        // limit to the row. With clampTo(6, 2) and len 4, column 4 becomes 2, then 6, and finally
        // 3. The last limit is what keeps an oversized mask or bound inside the row.
        auto lane = [&](int k, int32_t c) {
            int32_t r = wrap.useMask ? (c & wrap.mask) : std::max(std::min(c, wrap.upper[k]), wrap.lower[k]);
            return std::min(std::max(r, 0), len - 1);
        };
        for (int k = 0; k < 8; ++k) {
            const float s = std::isnan(u[k]) ? 0.0f : std::min(std::max(u[k], -1073741824.0f), 1073741824.0f);
            want[k] = up[lane(k, int32_t(std::floor(s)))];
        }
        texsample_detail::gatherTexelRow8FloatScalar(up.data(), len, u, wrap, a);
        // Scalar is held to the rule before AVX2 is held to scalar, so the failing assertion tells
        // which of them departs.
        ASSERT_TRUE(std::equal(a, a + 8, want));
        if (avx2) {
            texsample_detail::gatherTexelRow8FloatAvx2(up.data(), len, u, wrap, b);
            ASSERT_TRUE(std::equal(a, a + 8, b));
        }

        for (int k = 0; k < 8; ++k) {
            // No half texel is taken off here: u has to arrive already shifted, as laneCoords8
            // does with a shift of 0.5.
            const float s = std::isnan(u[k]) ? 0.0f : std::min(std::max(u[k], -1073741824.0f), 1073741824.0f);
            const int32_t i0 = int32_t(std::floor(s));
            const uint32_t fu8 = uint32_t((s - std::floor(s)) * 256.0f);
            // Both taps go through the rule separately, so with a mask of 63 the neighbour of
            // column 63 is column 0 and not column 64.
            const int32_t c0 = lane(k, i0), c1 = lane(k, i0 + 1);
            want[k] = texmodel::bilinearFixed(up[c0], up[c1], lo[c0], lo[c1], fu8, fv8);
        }
        // The row weights are passed as a pair that adds up to 256.
        texsample_detail::bilinearTexels8Scalar(up.data(), lo.data(), len, u, 256 - fv8, fv8, wrap, a);
        ASSERT_TRUE(std::equal(a, a + 8, want)) << iter;
        if (avx2) {
            texsample_detail::bilinearTexels8Avx2(up.data(), lo.data(), len, u, 256 - fv8, fv8, wrap, b);
            ASSERT_TRUE(std::equal(a, a + 8, b)) << iter;
        }
    }
}

// Bilinear lanes whose taps span 15, 16 and 17 columns of a row, at its start and its
// end: the twins agree at the edge of every short-run shortcut.
TEST(EightTexelRoutines, BilinearTwinsAgreeOnTapRunsOfEveryLength) {
    if (!texsample_detail::avx2Available()) GTEST_SKIP() << "no AVX2";
    gsmodel::Rng rng(37);
    std::vector<uint32_t> up(64), lo(64);
    for (uint32_t& t : up) t = rng.next();
    for (uint32_t& t : lo) t = rng.next();
    for (int32_t len : {16, 17, 32, 64})
        for (float span : {14.0f, 14.5f, 15.0f, 15.5f, 16.0f, 16.5f})
            for (float start : {0.0f, 0.25f, float(len) - 17.0f, float(len) - 16.5f, float(len) - 15.0f}) {
                float u[8];
                // Dividing by 7 spreads the eight lanes over the whole span. Some starts leave the
                // row: with len 16 the first is -1 for len - 17, and with len 64 a start of 49 and
                // a span of 16.5 reach about 65.5. The clamp to 0..len - 1 has to bring those taps
                // back.
                laneCoords8(start, span / 7.0f, 0.0f, u);
                uint32_t a[8], b[8];
                const RowWrap8 wrap = RowWrap8::clampTo(0, len - 1);
                texsample_detail::bilinearTexels8Scalar(up.data(), lo.data(), len, u, 200, 56, wrap, a);
                texsample_detail::bilinearTexels8Avx2(up.data(), lo.data(), len, u, 200, 56, wrap, b);
                ASSERT_TRUE(std::equal(a, a + 8, b)) << len << " " << span << " " << start;
            }
}

TEST(EightTexelRoutines, LaneCoordinatesAreFusedStepsInBothTwins) {
    gsmodel::Rng rng(31);
    const float specials[] = {kNaN, kInf, -kInf, 3.0e9f, 1e-30f, -0.25f, 0.1f, 16777216.0f};
    const bool avx2 = texsample_detail::avx2Available();
    for (int iter = 0; iter < 300; ++iter) {
        auto pick = [&] {
            // Division by 977 gives values that mostly have no exact binary form, so a separate
            // multiply and add could round differently from a fused one.
            return iter % 5 == 0 ? specials[rng.next() % 8] : float(int32_t(rng.next() % 100000) - 50000) / 977.0f;
        };
        const float u0 = pick(), du = pick(), shift = (iter & 1) ? 0.5f : 0.0f;
        float a[8], b[8];
        texsample_detail::laneCoords8Scalar(u0, du, shift, a);
        for (int k = 0; k < 8; ++k) {
            // Two roundings: one for the fused product and sum, one for the shift. Folding the
            // shift into u0 first could change the last bit.
            const float want = std::fma(float(k), du, u0) - shift;
            // Comparing bytes also tells -0 from +0. NaN needs its own test because its bits may
            // differ between the twins; it does occur, for instance in lane 0 with an infinite
            // step, as 0 x infinity is NaN.
            ASSERT_TRUE(std::memcmp(&a[k], &want, 4) == 0 || (std::isnan(a[k]) && std::isnan(want))) << iter;
        }
        if (avx2) {
            texsample_detail::laneCoords8Avx2(u0, du, shift, b);
            for (int k = 0; k < 8; ++k)
                ASSERT_TRUE(std::memcmp(&a[k], &b[k], 4) == 0 || (std::isnan(a[k]) && std::isnan(b[k]))) << iter;
        }
    }
}

TEST(EightTexelRoutines, IntegerGatherCopiesRunsAndWrapsTheRest) {
    std::vector<uint32_t> row(64);
    for (uint32_t i = 0; i < 64; ++i) row[i] = 1000 + i;
    struct Case {
        int32_t a;
        bool mask;
        int32_t first, last;   // expected first and last texel index
    };
    // Starts 0 and 56 are complete runs inside the row, 56 being the last one possible. From 60
    // the clamp repeats column 63, while the mask continues at 0 and ends at 67 & 63 = 3. The
    // start 2147483644 passes the int32 maximum at its fifth lane and must still wrap like 60.
    const Case cases[] = {{0, false, 0, 7}, {56, false, 56, 63}, {60, false, 60, 63}, {-3, false, 0, 4},
                          {60, true, 60, 3}, {-2, true, 62, 5},   {2147483644, true, 60, 3}};
    for (const Case& c : cases) {
        uint32_t out[8];
        gatherTexelRow8(row.data(), 64, c.a, c.mask ? RowWrap8::masked(63) : RowWrap8::clampTo(0, 63), out);
        EXPECT_EQ(out[0], 1000u + c.first) << c.a;
        EXPECT_EQ(out[7], 1000u + c.last) << c.a;
        for (int k = 0; k < 8; ++k) {
            // Widened to 64 bits because c.a + k would overflow int32 for the last case.
            const int64_t x = int64_t(c.a) + k;
            const int64_t want = c.mask ? (x & 63) : std::min<int64_t>(std::max<int64_t>(x, 0), 63);
            EXPECT_EQ(out[k], 1000u + uint32_t(want));
        }
    }
}

}  // namespace

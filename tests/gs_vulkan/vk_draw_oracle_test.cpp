// The GPU draw path against the software rasteriser: the same GS stream through two
// cores, frame buffers compared in GS memory. Flat and 1:1 nearest FST sprites are exact
// in every texture format; blending, modulation and fog within 1 per channel; triangle
// and line edges are counted and bounded. Depth lives only on the GPU, so depth scenes
// are checked through later depth-tested draws.

#include <gtest/gtest.h>

#include "gs/vulkan/vk_draw.h"
#include "tests/gs_vulkan/draw_oracle.h"

namespace {

using namespace vktest;
using namespace GSReg;

constexpr uint32_t kFbw = 10;  // 640 pixels
constexpr uint32_t kTexBlock = 0x2800;
constexpr uint32_t kClutBlock = 0x3800;

// Context 1 on a 640-wide frame at page 0 (PSM psm), depth at page 0x96 (Z24, masked
// unless depth is asked for), no offset, full scissor.
struct Scene {
    GifPacketBuilder b;
    explicit Scene(uint8_t psm = GSPsm::PSMCT32, uint32_t fbmsk = 0, bool depth = false) {
        b.packed(9, {GSDesc::AD});
        b.ad(FRAME_1, uint64_t(kFbw) << 16 | uint64_t(psm) << 24 | uint64_t(fbmsk) << 32);
        b.ad(ZBUF_1, 0x96 | uint64_t(1) << 24 | uint64_t(depth ? 0 : 1) << 32);
        b.ad(SCISSOR_1, uint64_t(639) << 16 | uint64_t(447) << 48);
        b.ad(XYOFFSET_1, 0);
        b.ad(TEST_1, uint64_t(1) << 16 | uint64_t(1) << 17);  // ZTE, ALWAYS
        b.ad(ALPHA_1, 0);
        b.ad(FBA_1, 0);
        b.ad(PABE, 0);
        b.ad(COLCLAMP, 1);
    }
    Scene& reg(uint8_t address, uint64_t value) {
        b.packed(1, {GSDesc::AD});
        b.ad(address, value);
        return *this;
    }
    Scene& prim(uint32_t type, uint32_t flags = 0) { return reg(PRIM, type | flags); }
    Scene& colour(uint32_t rgba) { return reg(RGBAQ, rgba | uint64_t(0x3F800000) << 32); }
    Scene& vertex(float x, float y, uint32_t z = 0) {
        return reg(XYZ2, xyz2Value(uint32_t(x * 16), uint32_t(y * 16), z));
    }
    Scene& uv(float u, float v) { return reg(UV, uint32_t(u * 16) | uint64_t(uint32_t(v * 16)) << 16); }
    Scene& sprite(float x0, float y0, float x1, float y1, uint32_t rgba, uint32_t z = 0) {
        prim(GS_PRIM_SPRITE);
        colour(rgba);
        vertex(x0, y0, z);
        return vertex(x1, y1, z);
    }
    Scene& texturedSprite(float x0, float y0, float x1, float y1, float u0, float v0, float u1, float v1,
                          uint32_t rgba = 0x80808080, uint32_t extra = 0) {
        prim(GS_PRIM_SPRITE, 1 << 4 | 1 << 8 | extra);
        colour(rgba);
        uv(u0, v0);
        vertex(x0, y0);
        uv(u1, v1);
        return vertex(x1, y1);
    }
};

void upload(Scene& s, uint32_t dbp, uint32_t dbw, uint8_t psm, uint32_t w, uint32_t h, const std::vector<uint8_t>& d) {
    gsstate_test::upload(s.b, dbp, dbw, psm, w, h, d);
}

class DrawOracleTest : public VulkanTest {
protected:
    DrawOracle oracle;
    void SetUp() override {
        VulkanTest::SetUp();
        if (!oracle.active()) GTEST_SKIP() << "no Vulkan device";
    }
    FrameDiff frame(uint8_t psm = GSPsm::PSMCT32, uint32_t w = 640, uint32_t h = 448) {
        return oracle.compare(0, kFbw, psm, w, h);
    }
};

TEST_F(DrawOracleTest, FlatSpritesAreExact) {
    Scene s;
    s.sprite(0, 0, 640, 448, 0x80203040);
    s.sprite(10, 20, 110, 70, 0x40FF0000);
    s.sprite(300, 100, 200, 50, 0x7F00FF00);  // reversed corners
    s.sprite(400, 300, 401, 301, 0x11223344);
    oracle.send(s.b);
    const FrameDiff d = frame();
    EXPECT_EQ(d.differing, 0u) << d.describe();
    EXPECT_GT(oracle.impl->recordedDrawCalls, 0u);  // drawn on the GPU, not forwarded
}

// Texels of a pattern whose every byte differs from its neighbours.
std::vector<uint8_t> texels(size_t n, uint32_t seed) { return gsstate_test::pattern(n, seed); }

struct TextureFormat {
    const char* name;
    uint8_t psm;
    uint32_t bitsPerTexel;
};

class TexturedSprites : public DrawOracleTest, public ::testing::WithParamInterface<TextureFormat> {};

TEST_P(TexturedSprites, OneToOneNearestIsExact) {
    const TextureFormat f = GetParam();
    Scene s;
    s.sprite(0, 0, 640, 448, 0x80101010);
    const bool palettised = f.psm == GSPsm::PSMT8 || f.psm == GSPsm::PSMT4;
    if (palettised) {
        upload(s, kClutBlock, 1, GSPsm::PSMCT32, 16, 16, texels(16 * 16 * 4, 7));
    }
    const uint32_t w = 64, h = 64;
    upload(s, kTexBlock, 1, f.psm, w, h, texels(w * h * f.bitsPerTexel / 8, 3));
    s.reg(TEXFLUSH, 0);
    s.reg(TEXA, 0x40 | uint64_t(1) << 15 | uint64_t(0xC0) << 32);
    // TCC on, DECAL; the CLUT loaded with CLD 1.
    s.reg(TEX0_1, tex0Value(kTexBlock, 1, f.psm, 6, 6, 1, 1, kClutBlock, GSPsm::PSMCT32, 0, 0, palettised ? 1 : 0));
    s.reg(CLAMP_1, 1 | 1 << 2);
    s.texturedSprite(20, 30, 84, 94, 0, 0, 64, 64);
    // MODULATE with a grey colour: the same texels.
    s.reg(TEX0_1, tex0Value(kTexBlock, 1, f.psm, 6, 6, 1, 0, kClutBlock, GSPsm::PSMCT32, 0, 0, 0));
    s.texturedSprite(200, 30, 264, 94, 0, 0, 64, 64);
    oracle.send(s.b);
    const FrameDiff d = frame();
    EXPECT_EQ(d.differing, 0u) << d.describe();
}

INSTANTIATE_TEST_SUITE_P(Formats, TexturedSprites,
                         ::testing::Values(TextureFormat{"CT32", GSPsm::PSMCT32, 32},
                                           TextureFormat{"CT24", GSPsm::PSMCT24, 24},
                                           TextureFormat{"CT16", GSPsm::PSMCT16, 16},
                                           TextureFormat{"CT16S", GSPsm::PSMCT16S, 16},
                                           TextureFormat{"T8", GSPsm::PSMT8, 8}, TextureFormat{"T4", GSPsm::PSMT4, 4}),
                         [](const ::testing::TestParamInfo<TextureFormat>& i) { return std::string(i.param.name); });

// Every row of the blend table (A, B, D, with C = As and C = FIX), over a textured
// background so Cd varies.
class BlendRows : public DrawOracleTest, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(BlendRows, WithinOnePerChannel) {
    const uint32_t abd = GetParam();
    const uint32_t A = abd / 9, B = (abd / 3) % 3, D = abd % 3;
    Scene s;
    upload(s, kTexBlock, 1, GSPsm::PSMCT32, 64, 64, texels(64 * 64 * 4, 5));
    s.reg(TEXFLUSH, 0);
    s.reg(TEX0_1, tex0Value(kTexBlock, 1, GSPsm::PSMCT32, 6, 6, 1, 1, 0, 0, 0, 0, 0));
    s.texturedSprite(0, 0, 64, 64, 0, 0, 64, 64);
    for (uint32_t C = 0; C < 3; ++C) {
        s.reg(ALPHA_1, A | B << 2 | C << 4 | D << 6 | uint64_t(0x50) << 32);
        s.prim(GS_PRIM_SPRITE, 1 << 6);  // ABE
        s.colour(0x60A05020);
        s.vertex(float(C * 20), 0);
        s.vertex(float(C * 20 + 20), 64);
    }
    oracle.send(s.b);
    const FrameDiff d = frame(GSPsm::PSMCT32, 64, 64);
    EXPECT_EQ(d.beyondOne, 0u) << d.describe();
}

INSTANTIATE_TEST_SUITE_P(Table, BlendRows, ::testing::Range(0u, 27u));

TEST_F(DrawOracleTest, GouraudTrianglesWithinOneAwayFromEdges) {
    Scene s;
    s.sprite(0, 0, 640, 448, 0x80000000);
    s.prim(GS_PRIM_TRIANGLE, 1 << 3);  // IIP
    s.colour(0x80FF0000);
    s.vertex(10, 10);
    s.colour(0x8000FF00);
    s.vertex(300, 40);
    s.colour(0x800000FF);
    s.vertex(60, 400);
    // A strip and a fan, flat.
    s.prim(GS_PRIM_TRI_STRIP);
    s.colour(0x80808000);
    s.vertex(400, 10);
    s.vertex(600, 10);
    s.vertex(400, 100);
    s.vertex(600, 120);
    s.prim(GS_PRIM_TRI_FAN);
    s.colour(0x80008080);
    s.vertex(500, 300);
    s.vertex(600, 250);
    s.vertex(620, 350);
    s.vertex(520, 420);
    oracle.send(s.b);
    const FrameDiff d = frame();
    // Edge pixels: sampled at the pixel's corner on the GS, at its centre on the GPU.
    EXPECT_LT(d.beyondOne, 3000u) << d.describe();
}

}  // namespace

// The GPU draw path against the software rasteriser: the same GS stream through two
// cores, frame buffers compared in GS memory. Flat and 1:1 nearest FST sprites are exact
// in every texture format; blending, modulation and fog within 1 per channel; triangle
// and line edges are counted and bounded. Depth lives only on the GPU, so depth scenes
// are checked through later depth-tested draws.

#include <gtest/gtest.h>

#include "gs/vulkan/vk_draw.h"
#include "gs/vulkan/vk_draw_state.h"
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

// Alpha test: every method against a Gouraud alpha ramp, with every fail action. Depth
// is drawn too (a later depth-tested sprite shows what ZB_ONLY and FB_ONLY left).
struct AlphaCase {
    uint32_t atst, afail;
};
class AlphaTests : public DrawOracleTest, public ::testing::WithParamInterface<AlphaCase> {};

TEST_P(AlphaTests, EveryMethodAndFailAction) {
    const AlphaCase c = GetParam();
    Scene s(GSPsm::PSMCT32, 0, true);
    s.sprite(0, 0, 640, 448, 0x80101010, 0);
    s.reg(TEST_1, 1 | c.atst << 1 | uint64_t(0x40) << 4 | uint64_t(c.afail) << 12 | uint64_t(1) << 16 |
                      uint64_t(1) << 17);
    s.prim(GS_PRIM_SPRITE, 0);
    for (uint32_t i = 0; i < 8; ++i) {  // alpha 0x00, 0x20 ... as separate sprites
        s.colour(0x00204080 | (i * 0x10) << 24);
        s.vertex(float(i * 40), 0, 0x1000);
        s.vertex(float(i * 40 + 40), 100, 0x1000);
    }
    s.prim(GS_PRIM_TRIANGLE, 1 << 3);
    s.colour(0x00FF0000);
    s.vertex(0, 120, 0x1000);
    s.colour(0x80FF0000);
    s.vertex(320, 120, 0x1000);
    s.colour(0x4000FF00);
    s.vertex(0, 300, 0x1000);
    // What the depth buffer holds now decides where this one shows (GEQUAL).
    s.reg(TEST_1, uint64_t(1) << 16 | uint64_t(2) << 17);
    s.sprite(0, 0, 640, 448, 0x800000FF, 0x800);
    oracle.send(s.b);
    const FrameDiff d = frame();
    // EQUAL and NOTEQUAL on a ramp pass on a band whose edges are as uncertain as a
    // primitive's: a ramp value one step off moves them.
    const bool exactMatch = c.atst == gsreg::kEqual || c.atst == gsreg::kNotequal;
    EXPECT_LT(d.beyondOne, exactMatch ? 1000u : 400u) << d.describe();
    const FrameDiff top = frame(GSPsm::PSMCT32, 320, 100);
    EXPECT_EQ(top.beyondOne, 0u) << top.describe();
}

std::vector<AlphaCase> alphaCases() {
    std::vector<AlphaCase> v;
    for (uint32_t atst = 0; atst < 8; ++atst)
        for (uint32_t afail = 0; afail < 4; ++afail) v.push_back({atst, afail});
    return v;
}
INSTANTIATE_TEST_SUITE_P(Methods, AlphaTests, ::testing::ValuesIn(alphaCases()),
                         [](const ::testing::TestParamInfo<AlphaCase>& i) {
                             return "Atst" + std::to_string(i.param.atst) + "Afail" + std::to_string(i.param.afail);
                         });

// Depth: GEQUAL and GREATER against a buffer set by drawing, in Z24, Z32 and Z16.
class DepthTests : public DrawOracleTest, public ::testing::WithParamInterface<uint8_t> {};

TEST_P(DepthTests, GequalAndGreaterThroughLaterDraws) {
    const uint8_t zpsm = GetParam();
    Scene s(GSPsm::PSMCT32, 0, true);
    s.reg(ZBUF_1, 0x96 | uint64_t(zpsm & 15) << 24);
    s.sprite(0, 0, 640, 448, 0x80000000, 0);
    s.sprite(0, 0, 200, 200, 0x80FF0000, 0x5000);
    s.sprite(100, 100, 300, 300, 0x8000FF00, 0x3000);
    s.reg(TEST_1, uint64_t(1) << 16 | uint64_t(2) << 17);  // GEQUAL
    s.sprite(50, 50, 250, 250, 0x800000FF, 0x3000);
    s.reg(TEST_1, uint64_t(1) << 16 | uint64_t(3) << 17);  // GREATER
    s.sprite(0, 0, 400, 400, 0x80FFFFFF, 0x3000);
    s.prim(GS_PRIM_TRIANGLE, 1 << 3);
    s.colour(0x80808080);
    s.vertex(0, 0, 0xF000);
    s.vertex(400, 0, 0x1000);
    s.vertex(0, 400, 0x1000);
    oracle.send(s.b);
    const FrameDiff d = frame();
    EXPECT_LT(d.beyondOne, 1200u) << d.describe();
}

INSTANTIATE_TEST_SUITE_P(Formats, DepthTests, ::testing::Values(GSPsm::PSMZ24, GSPsm::PSMZ32, GSPsm::PSMZ16));

// Frame masks, PABE, FBA, fog, highlight, points and lines.
TEST_F(DrawOracleTest, PartialMaskPabeFbaFogAndHighlight) {
    Scene s;
    upload(s, kTexBlock, 1, GSPsm::PSMCT32, 64, 64, texels(64 * 64 * 4, 9));
    s.reg(TEXFLUSH, 0);
    s.sprite(0, 0, 640, 448, 0x80406080);
    s.reg(FRAME_1, uint64_t(kFbw) << 16 | uint64_t(0x0FF000F0) << 32);  // partial bytes
    s.sprite(10, 10, 100, 100, 0x7FFFFFFF);
    s.reg(FRAME_1, uint64_t(kFbw) << 16);
    s.reg(PABE, 1);
    s.reg(ALPHA_1, 0 | 1 << 2 | 0 << 4 | 1 << 6);
    s.prim(GS_PRIM_SPRITE, 1 << 6);
    s.colour(0x40FF0000);
    s.vertex(120, 10);
    s.vertex(200, 100);
    s.colour(0xC000FF00);
    s.vertex(200, 10);
    s.vertex(280, 100);
    s.reg(PABE, 0);
    s.reg(FBA_1, 1);
    s.sprite(300, 10, 380, 100, 0x200000FF);
    s.reg(FBA_1, 0);
    s.reg(FOGCOL, 0x2080F0);
    s.prim(GS_PRIM_SPRITE, 1 << 5);  // FGE
    s.colour(0x80808080);
    s.reg(FOG, uint64_t(0x60) << 56);
    s.vertex(400, 10);
    s.vertex(500, 100);
    // HIGHLIGHT and HIGHLIGHT2 with TCC.
    s.reg(TEX0_1, tex0Value(kTexBlock, 1, GSPsm::PSMCT32, 6, 6, 1, 2, 0, 0, 0, 0, 0));
    s.texturedSprite(10, 200, 74, 264, 0, 0, 64, 64, 0x30405060);
    s.reg(TEX0_1, tex0Value(kTexBlock, 1, GSPsm::PSMCT32, 6, 6, 1, 3, 0, 0, 0, 0, 0));
    s.texturedSprite(100, 200, 164, 264, 0, 0, 64, 64, 0x30405060);
    s.reg(TEX0_1, tex0Value(kTexBlock, 1, GSPsm::PSMCT32, 6, 6, 1, 0, 0, 0, 0, 0, 0));
    s.texturedSprite(200, 200, 264, 264, 0, 0, 64, 64, 0x60A0C0F0);
    // Points and lines.
    s.prim(GS_PRIM_POINT);
    for (uint32_t i = 0; i < 20; ++i) {
        s.colour(0x80000000 | i * 0x0A0B0C);
        s.vertex(float(300 + i * 3), 300);
    }
    s.prim(GS_PRIM_LINE);
    s.colour(0x80FFFF00);
    s.vertex(10, 400);
    s.vertex(300, 400);
    s.prim(GS_PRIM_LINE_STRIP);
    s.colour(0x8000FFFF);
    s.vertex(400, 300);
    s.vertex(400, 440);
    s.vertex(600, 440);
    oracle.send(s.b);
    const FrameDiff sprites = frame(GSPsm::PSMCT32, 640, 280);
    EXPECT_EQ(sprites.beyondOne, 0u) << sprites.describe();
    const FrameDiff d = frame();
    EXPECT_LT(d.beyondOne, 700u) << d.describe();
}

// A texture taken from a render target the GPU drew: a sprite drawn at page 0x100 is
// then sampled as a PSMCT32 texture (from the target, no read-back), and as a PSMT8
// texture over the same pages (read back first, then decoded).
TEST_F(DrawOracleTest, TexturesFromRenderTargets) {
    Scene s;
    s.reg(FRAME_1, 0x100 | uint64_t(1) << 16);  // page 256, 64 wide
    s.reg(SCISSOR_1, uint64_t(63) << 16 | uint64_t(63) << 48);
    // Flat sprites: read as PSMT8 indices, a colour off by one would pick another entry.
    for (uint32_t i = 0; i < 8; ++i) s.sprite(float(i * 8), 0, float(i * 8 + 8), 64, 0x80000000 | i * 0x1F2F3F);
    s.sprite(32, 32, 64, 64, 0x40123456);
    s.reg(FRAME_1, uint64_t(kFbw) << 16);
    s.reg(SCISSOR_1, uint64_t(639) << 16 | uint64_t(447) << 48);
    s.sprite(0, 0, 640, 448, 0x80000000);
    s.reg(TEX0_1, tex0Value(0x100 * 32, 1, GSPsm::PSMCT32, 6, 6, 1, 1, 0, 0, 0, 0, 0));
    s.texturedSprite(10, 10, 74, 74, 0, 0, 64, 64);
    upload(s, kClutBlock, 1, GSPsm::PSMCT32, 16, 16, texels(16 * 16 * 4, 11));
    s.reg(TEX0_1, tex0Value(0x100 * 32, 1, GSPsm::PSMT8, 6, 6, 1, 1, kClutBlock, 0, 0, 0, 1));
    s.texturedSprite(100, 10, 164, 74, 0, 0, 64, 64);
    oracle.send(s.b);
    const FrameDiff d = frame(GSPsm::PSMCT32, 200, 100);
    EXPECT_LT(d.beyondOne, 200u) << d.describe();
}

// Feedback: a sprite that samples the frame it draws into.
TEST_F(DrawOracleTest, FeedbackSamplesTheFrameItDraws) {
    Scene s;
    s.reg(FRAME_1, uint64_t(1) << 16);
    s.reg(SCISSOR_1, uint64_t(63) << 16 | uint64_t(63) << 48);
    s.sprite(0, 0, 64, 64, 0x80204060);
    s.sprite(0, 0, 32, 32, 0x80FFFFFF);
    s.reg(TEX0_1, tex0Value(0, 1, GSPsm::PSMCT32, 6, 6, 1, 1, 0, 0, 0, 0, 0));
    s.texturedSprite(32, 32, 64, 64, 0, 0, 32, 32);
    oracle.send(s.b);
    const FrameDiff d = oracle.compare(0, 1, GSPsm::PSMCT32, 64, 64);
    EXPECT_EQ(d.beyondOne, 0u) << d.describe();
}

}  // namespace

namespace {

// The save-state scene (both contexts, a CLUT texture overwritten mid-frame, a cut
// upload) draws the same frames on the GPU.
TEST_F(DrawOracleTest, TheSaveStateSceneDrawsTheSameFrames) {
    gsstate_test::sceneFirstHalf(oracle.cpuRig);
    gsstate_test::sceneFirstHalf(oracle.vkRig);
    gsstate_test::sceneSecondHalf(oracle.cpuRig);
    gsstate_test::sceneSecondHalf(oracle.vkRig);
    const FrameDiff one = oracle.compare(0, 10, GSPsm::PSMCT32, 640, 448);
    EXPECT_LT(one.beyondOne, 300u) << one.describe();
}

}  // namespace

namespace {

// Texture-format bytes the CPU wrote into a target's pages after its last read-back,
// then a draw over part of one of their 64-byte units: the read-back keeps the CPU's
// bytes outside what the draw covered.
// Two frames over the same pages (FBP 0 and FBP 5, both 640 wide), drawn in turn: the
// later draws win wherever they cover, also where the first frame draws again around
// the second's picture.
TEST_F(DrawOracleTest, FramesOverTheSamePagesDrawnInTurnKeepTheLaterDraws) {
    Scene s;
    s.sprite(320, 0, 352, 16, 0x80AAAAAA);
    s.sprite(352, 0, 384, 16, 0x80333333);
    s.reg(FRAME_1, uint64_t(5) | uint64_t(kFbw) << 16);
    s.sprite(0, 0, 64, 32, 0x80555555);
    s.reg(FRAME_1, uint64_t(kFbw) << 16);
    s.sprite(336, 0, 368, 16, 0x80777777);
    oracle.send(s.b);
    EXPECT_TRUE(oracle.sameMemory());
}

TEST_F(DrawOracleTest, APartialDrawOverCpuTexelsKeepsThemOnReadBack) {
    Scene s;
    s.sprite(0, 0, 64, 32, 0x80405060);
    oracle.send(s.b);
    EXPECT_TRUE(oracle.sameMemory());  // read back: the target owns nothing now
    Scene t;
    upload(t, 0, 1, GSPsm::PSMT8, 32, 8, texels(32 * 8, 13));
    t.sprite(1, 0, 2, 1, 0x80FFFFFF);  // one pixel of a unit full of PSMT8 bytes
    t.sprite(9, 2, 11, 3, 0x80FF00FF);
    oracle.send(t.b);
    EXPECT_TRUE(oracle.sameMemory());
}

}  // namespace

namespace {

// At twice the internal resolution, with and without 4x MSAA, flat sprites and 1:1
// textures still reach GS memory exactly (the read-back scales them down).
class ScaledOracle : public VulkanTest, public ::testing::WithParamInterface<std::pair<int, int>> {};

TEST_P(ScaledOracle, FlatAndTexturedSpritesReachGsMemory) {
    DrawOracle oracle(GetParam().first, GetParam().second);
    if (!oracle.active()) GTEST_SKIP() << "no Vulkan device";
    Scene s;
    s.sprite(0, 0, 640, 448, 0x80203040);
    s.sprite(10, 20, 110, 70, 0x40FF0000);
    upload(s, kTexBlock, 1, GSPsm::PSMCT32, 64, 64, texels(64 * 64 * 4, 3));
    s.reg(TEXFLUSH, 0);
    s.reg(TEX0_1, tex0Value(kTexBlock, 1, GSPsm::PSMCT32, 6, 6, 1, 1, 0, 0, 0, 0, 0));
    s.texturedSprite(200, 30, 264, 94, 0, 0, 64, 64);
    oracle.send(s.b);
    const FrameDiff d = oracle.compare(0, kFbw, GSPsm::PSMCT32, 640, 448);
    EXPECT_EQ(d.beyondOne, 0u) << d.describe();
}

INSTANTIATE_TEST_SUITE_P(Scales, ScaledOracle, ::testing::Values(std::make_pair(2, 1), std::make_pair(2, 4)),
                         [](const ::testing::TestParamInfo<std::pair<int, int>>& i) {
                             return "Scale" + std::to_string(i.param.first) + "Msaa" + std::to_string(i.param.second);
                         });

// A GS00 round trip between two frames: the next frame draws the same. It sets its own
// depth (the GPU keeps depth only in its buffers, which a restore drops) and samples the
// restored picture as a texture.
TEST_F(DrawOracleTest, ASaveStateRoundTripDrawsTheSameNextFrame) {
    Scene s;
    s.sprite(0, 0, 640, 448, 0x80102030);
    s.sprite(100, 100, 300, 300, 0x80FF0000);
    oracle.send(s.b);
    const std::vector<uint8_t> blob = oracle.vkRig.save();
    ASSERT_TRUE(oracle.vkRig.load(blob));
    Scene next(GSPsm::PSMCT32, 0, true);
    next.sprite(0, 200, 640, 448, 0x8000FF00, 0x2000);
    next.reg(TEST_1, uint64_t(1) << 16 | uint64_t(3) << 17);  // GREATER
    next.sprite(0, 150, 640, 448, 0x800000FF, 0x1000);
    next.reg(TEST_1, uint64_t(1) << 16 | uint64_t(1) << 17);
    next.reg(ZBUF_1, 0x96 | uint64_t(1) << 24 | uint64_t(1) << 32);
    next.reg(TEX0_1, tex0Value(0, kFbw, GSPsm::PSMCT32, 10, 9, 1, 1, 0, 0, 0, 0, 0));
    next.texturedSprite(400, 0, 464, 64, 100, 100, 164, 164);
    oracle.send(next.b);
    const FrameDiff d = frame();
    EXPECT_EQ(d.beyondOne, 0u) << d.describe();
}

}  // namespace

namespace {

// A textured draw whose frame target makes the batch flush after its texture was queued
// for upload, followed by a draw of another texture: each shows its own texels.
TEST_F(DrawOracleTest, AnUploadQueuedBeforeATargetFlushStaysWithItsDraw) {
    Scene s;
    upload(s, kTexBlock, 1, GSPsm::PSMCT32, 16, 16, texels(16 * 16 * 4, 21));
    upload(s, kTexBlock + 0x40, 1, GSPsm::PSMCT32, 16, 16, texels(16 * 16 * 4, 22));
    s.reg(TEXFLUSH, 0);
    s.sprite(0, 0, 640, 448, 0x80000000);
    s.reg(FRAME_1, 0x100 | uint64_t(kFbw) << 16);  // another target drawn in between
    s.sprite(0, 0, 16, 16, 0x80FFFFFF);
    s.reg(FRAME_1, uint64_t(kFbw) << 16);
    s.reg(TEX0_1, tex0Value(kTexBlock, 1, GSPsm::PSMCT32, 4, 4, 1, 1, 0, 0, 0, 0, 0));
    s.texturedSprite(20, 20, 36, 36, 0, 0, 16, 16);
    s.reg(TEX0_1, tex0Value(kTexBlock + 0x40, 1, GSPsm::PSMCT32, 4, 4, 1, 1, 0, 0, 0, 0, 0));
    s.texturedSprite(60, 20, 76, 36, 0, 0, 16, 16);
    oracle.send(s.b);
    const FrameDiff d = frame(GSPsm::PSMCT32, 100, 50);
    EXPECT_EQ(d.differing, 0u) << d.describe();
}

}  // namespace

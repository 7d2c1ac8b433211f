// The embedded shaders drawn on the device against models written from their rules: the
// GS pixel shader over a table of push-constant blocks, colours and texels; the GS blend
// table through dual-source blending; the layer coverage and depth-to-layer shaders.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "tests/gs_vulkan/pixel_model.h"
#include "tests/gs_vulkan/shader_rig.h"
#include "tests/gs_vulkan/vulkan_test_support.h"

namespace {

using namespace vktest;
using namespace pixelflag;
// Target, texture and layer share this size, so pixel (x, y) and texel (x, y) have the same index
// y * W + x in each buffer. Several tests compare by that index alone.
constexpr uint32_t W = ShaderRig::kWidth, H = ShaderRig::kHeight;

// Red goes in the lowest byte and alpha in the highest. Each argument wraps to a byte, which the
// gradients use: x * 7 + y * 5 reaches 456 and comes out as 200.
uint32_t rgba(uint32_t r, uint32_t g, uint32_t b, uint32_t a) {
    return (r & 255) | (g & 255) << 8 | (b & 255) << 16 | (a & 255) << 24;
}

// Every alpha byte once over the 64 x 4 texels.
std::vector<uint32_t> gradientTexels() {
    // Alpha is x * 4 + y, with y from 0 to 3, so a given alpha byte picks out one texel: 0x80 is
    // found at column 32 of row 0 and nowhere else.
    std::vector<uint32_t> t(W * H);
    for (uint32_t y = 0; y < H; ++y)
        for (uint32_t x = 0; x < W; ++x) t[y * W + x] = rgba(x * 4 + y, 255 - x * 3, x * 7 + y * 5, x * 4 + y);
    return t;
}

// Every fourth texel black, for TEXA.AEM.
std::vector<uint32_t> partlyBlackTexels() {
    std::vector<uint32_t> t = gradientTexels();
    // Clears colour but keeps alpha, so a black texel differs from its neighbours in what TEXA
    // looks at, not in having lost its alpha.
    for (size_t i = 0; i < t.size(); i += 4) t[i] &= 0xFF000000u;
    return t;
}

std::vector<uint32_t> destinationPixels() {
    // Destination alpha is x * 4, which lies below 0x80 in the left half and at or above it in the
    // right, so blends by destination alpha see factors on both sides of one.
    std::vector<uint32_t> d(W * H);
    for (uint32_t y = 0; y < H; ++y)
        for (uint32_t x = 0; x < W; ++x) d[y * W + x] = rgba(x * 3 + 7, 200 - x, y * 60 + x, x * 4);
    return d;
}

// How a draw gives its texture coordinates: in texels, as s, t and q to be divided, or with a q so
// small that the division must be skipped.
enum class Coords { Fst, Stq, TinyQ };

// The per-vertex inputs of a test quad, equal at all four corners. q is read for Stq alone; the
// other kinds set their own.
struct Draw {
    uint32_t colour = rgba(0x40, 0x80, 0xC0, 0x80);
    float fog = 1.0f;
    Coords coords = Coords::Fst;
    float q = 2.0f;
};

// Builds the quad over the whole target, with bit 0 of the index choosing the right edge and bit 1
// the bottom. It must stay in step with inputsAt, which works out the same values at a pixel's
// centre.
std::array<RigVertex, 4> corners(const Draw& d) {
    std::array<RigVertex, 4> v{};
    for (int i = 0; i < 4; ++i) {
        const float x = (i & 1) ? float(W) : 0.0f, y = (i & 2) ? float(H) : 0.0f;
        const float u = x / W, vv = y / H;
        // The three values after the colour are s, t and q, and the switch below overwrites them.
        v[i] = {x, y, 0.5f, d.colour, 0, 0, 1, d.fog};
        switch (d.coords) {
        case Coords::Fst: v[i].s = x, v[i].t = y, v[i].q = 1; break;
        // Coordinates are multiplied by q here so that the shader's division brings back u and v.
        // A shader that forgot to divide would sample at twice the position with the default q of
        // 2.
        case Coords::Stq: v[i].s = u * d.q, v[i].t = vv * d.q, v[i].q = d.q; break;
        // s and t aren't scaled by q, so the right texel is found just when this q counts as one;
        // a real division would give values around 1e21.
        case Coords::TinyQ: v[i].s = u, v[i].t = vv, v[i].q = 1e-21f; break;
        }
    }
    return v;
}

ModelInputs inputsAt(const Draw& d, uint32_t x, uint32_t y) {
    ModelInputs in{};
    in.colour = unpackRgba(d.colour);
    in.fog = d.fog;
    in.fragX = x + 0.5f;
    in.fragY = y + 0.5f;
    const float u = in.fragX / W, v = in.fragY / H;
    switch (d.coords) {
    case Coords::Fst: in.s = in.fragX, in.t = in.fragY, in.q = 1; break;
    case Coords::Stq: in.s = u * d.q, in.t = v * d.q, in.q = d.q; break;
    case Coords::TinyQ: in.s = u, in.t = v, in.q = 1e-21f; break;
    }
    return in;
}

uint32_t toBytes(const Rgba& c) {
    uint32_t out = 0;
    for (int i = 0; i < 4; ++i)
        out |= uint32_t(std::lround(std::clamp(c[i], 0.0f, 1.0f) * 255.0f)) << (8 * i);
    return out;
}

// Every channel within one step of 255.
::testing::AssertionResult near(uint32_t got, uint32_t want, uint32_t x, uint32_t y) {
    for (int i = 0; i < 4; ++i) {
        // The bytes are taken as signed ints, as the difference of two unsigned values would wrap
        // instead of going negative.
        const int g = int((got >> (8 * i)) & 255), w = int((want >> (8 * i)) & 255);
        if (std::abs(g - w) > 1)
            return ::testing::AssertionFailure() << "pixel (" << x << ", " << y << ") channel " << i << ": got 0x"
                                                 << std::hex << got << ", want 0x" << want;
    }
    return ::testing::AssertionSuccess();
}

// One backend and rig for the whole program's shader tests.
class ShaderTest : public ::testing::Test {
protected:
    // GoogleTest runs this once for each suite. PixelShader inherits it, so that suite builds and
    // tears down its own pair through the same static pointers.
    static void SetUpTestSuite() {
        // Validation has to be asked for before the backend creates its instance, since layers are
        // chosen at that moment.
        enableValidation();
        backend_ = makeBackend({}, 2, 1).release();
        if (backend_->isActive()) {
            // Must be set before the rig is built: ensureLayerPipelines makes nothing while
            // frameInterp is off, and the coverage and depth-to-layer draws need its pipelines.
            backend_->impl()->frameInterp = true;
            rig_ = new ShaderRig(*backend_->impl());
        }
    }
    static void TearDownTestSuite() {
        // The rig goes first because it works on the backend's Impl. The pointers are nulled so
        // that the next suite starts clean.
        delete rig_;
        rig_ = nullptr;
        delete backend_;
        backend_ = nullptr;
    }
    void SetUp() override {
        enableValidation();
        // This check must come before the next: with an inactive backend rig_ was never made and
        // is null. A failure here also skips the test body.
        ASSERT_TRUE(backend_->isActive());
        ASSERT_TRUE(rig_->ready());
    }
    // Any validation message fails the test even when its pixels came out right.
    void TearDown() override {
        const std::string log = validationLog();
        EXPECT_TRUE(log.empty()) << "validation layer reported:\n" << log;
    }
    static GSVulkanBackend* backend_;
    static ShaderRig* rig_;
};
GSVulkanBackend* ShaderTest::backend_ = nullptr;
ShaderRig* ShaderTest::rig_ = nullptr;

// One row of the shader table: the push constants, the quad, and whether a quarter of the texels
// are black.
struct PixelCase {
    const char* name;
    DrawPushConstants pc;
    Draw draw;
    bool blackTexels = false;
};

// Makes GoogleTest print a row by name instead of dumping the bytes of its push constants.
void PrintTo(const PixelCase& c, std::ostream* os) { *os << c.name; }

// The base block that the other builders extend. The default alphaBlend of 1 is the ALWAYS alpha
// test with A, B, C and D at zero and ABE off.
DrawPushConstants block(uint32_t flags, uint32_t alphaBlend = 1) {
    DrawPushConstants pc;
    pc.flags = flags;
    pc.alphaBlend = alphaBlend;
    // Fst coordinates are in texels, so this scale turns 3.5 into 3.5 / 64.
    pc.texScale[0] = 1.0f / W;
    pc.texScale[1] = 1.0f / H;
    // The size sits above the four lowest bits, which stay zero here and are where the region
    // builders put the U and V wrap modes, two bits each.
    pc.texWord = W << 4 | H << 16 | 1u << 28;
    return pc;
}

DrawPushConstants stq(DrawPushConstants pc) {
    // After the division by q the coordinates already run from 0 to 1, so scaling them again would
    // squeeze the texture into one texel.
    pc.texScale[0] = pc.texScale[1] = 1.0f;
    return pc;
}

// DECAL with TCC passes the texel's colour and alpha straight through, so a case built on it shows
// the effect of the feature under test with little else mixed in.
constexpr uint32_t kDecalTcc = kTextured | kFst | kTcc | 1u << kTfxShift;

DrawPushConstants regionClamp() {
    DrawPushConstants pc = block(kDecalTcc);
    // Wrap mode 2 on both axes is region clamp. The limits are packed as minimum and maximum <<
    // 16, so column 3 reads texel 8, column 40 reads 20, and rows stay within 1 to 2.
    pc.texWord |= 2 | 2 << 2;
    pc.regionU = 8 | 20 << 16;
    pc.regionV = 1 | 2 << 16;
    return pc;
}

DrawPushConstants regionRepeat(uint32_t extraFlags) {
    DrawPushConstants pc = block(kDecalTcc | extraFlags);
    // Wrap mode 3 is region repeat, with the mask in the low half and the fixed bits in the high
    // half: column 50 becomes (50 & 0x0F) | 0x20 = 34, and row 0 becomes (0 & 1) | 2 = 2.
    pc.texWord |= 3 | 3 << 2;
    pc.regionU = 0x0F | 0x20 << 16;
    pc.regionV = 0x01 | 0x02 << 16;
    return pc;
}

// The method is in the low bits and the reference 0x80 in bits 8 and up. The gradient has alphas
// below, at and above 0x80, so each comparison is tried on all three sides.
DrawPushConstants alphaTest(uint32_t method) { return block(kDecalTcc | kAlphaTest, method | 0x80 << 8); }

DrawPushConstants fog() {
    DrawPushConstants pc = block(kFog);
    pc.fogColour[0] = 1.0f, pc.fogColour[1] = 0.5f, pc.fogColour[2] = 0.0f;
    return pc;
}

// Mode 7: A = Cs, B = Cd, C as given, D = Cd, ABE.
DrawPushConstants shaderBlend(uint32_t c, uint32_t mask, uint32_t extraFlags = 0) {
    // The result is (Cs - Cd) * C + Cd, a mix from destination to source. C is 0 for source alpha,
    // 1 for destination alpha and 2 for FIX, and blendFix matters just for the last.
    DrawPushConstants pc = block(kDecalTcc | 7u << kBlendModeShift | extraFlags,
                                 1 | 0u << 16 | 1u << 18 | 1u << 20 | c << 24 | 1u << 22);
    pc.frameMask = mask;
    pc.blendFix = 0.75f;
    return pc;
}

DrawPushConstants texa(bool aem) {
    // TA0 is 0x55, a value well away from 0 and 255, so a replaced alpha is easy to tell from one
    // cleared by AEM on a black texel.
    return block(kDecalTcc | kTexa | (aem ? kAem : 0) | 0x55u << kTa0Shift);
}

class PixelShader : public ShaderTest, public ::testing::WithParamInterface<PixelCase> {};

TEST_P(PixelShader, MatchesTheModel) {
    const PixelCase& c = GetParam();
    const std::vector<uint32_t> texels = c.blackTexels ? partlyBlackTexels() : gradientTexels();
    const std::vector<uint32_t> dest = destinationPixels();
    // The default key has blending off and writes all channels, so the shader's own output lands
    // in the target and can be compared with the model.
    const std::vector<uint32_t> got = rig_->drawGs(PipelineKey{}, c.pc, 0, corners(c.draw), dest, texels);
    // Guards the indexing below: a draw that returned no pixels must end the test here.
    ASSERT_EQ(got.size(), size_t(W * H));
    const ModelTexture tex{&texels, W, H, false, false};
    for (uint32_t y = 0; y < H; ++y)
        for (uint32_t x = 0; x < W; ++x) {
            Rgba want;
            const uint32_t d = dest[y * W + x];
            // The model returns false where the pixel is discarded. The destination must then be
            // untouched bit for bit, while a written pixel may differ by a rounding step.
            if (modelPixel(c.pc, inputsAt(c.draw, x, y), tex, unpackRgba(d), want))
                ASSERT_TRUE(near(got[y * W + x], toBytes(want), x, y));
            else
                ASSERT_EQ(got[y * W + x], d) << "discarded pixel (" << x << ", " << y << ")";
        }
}

// This helper and the two after it change one field of the default quad, so a table row shows just
// what it varies.
Draw colour(uint32_t v) {
    Draw d;
    d.colour = v;
    return d;
}
Draw coords(Coords k) {
    Draw d;
    d.coords = k;
    return d;
}
Draw fogged(float f) {
    Draw d;
    d.fog = f;
    return d;
}

// The rows cover the texture functions with and without TCC, wrapping, TEXA, the eight alpha
// tests, fog and blending in the shader. The mask 0xF00FF00F covers half of each byte, which a
// pipeline's write mask can't express because it works on whole channels.
INSTANTIATE_TEST_SUITE_P(
    Table, PixelShader,
    ::testing::Values(
        PixelCase{"Untextured", block(0), colour(rgba(0x10, 0x80, 0xF0, 0x33))},
        PixelCase{"FstDecal", block(kDecalTcc), {}},
        PixelCase{"StqDecal", stq(block(kTextured | kTcc | 1u << kTfxShift)), coords(Coords::Stq)},
        PixelCase{"StqTinyQIsOne", stq(block(kTextured | kTcc | 1u << kTfxShift)), coords(Coords::TinyQ)},
        PixelCase{"ModulateTcc", block(kTextured | kFst | kTcc), {}},
        PixelCase{"Modulate", block(kTextured | kFst), {}},
        PixelCase{"Decal", block(kTextured | kFst | 1u << kTfxShift), {}},
        PixelCase{"HighlightTcc", block(kTextured | kFst | kTcc | 2u << kTfxShift), colour(rgba(0x40, 0x20, 0x80, 0x30))},
        PixelCase{"Highlight", block(kTextured | kFst | 2u << kTfxShift), colour(rgba(0x40, 0x20, 0x80, 0x30))},
        PixelCase{"Highlight2Tcc", block(kTextured | kFst | kTcc | 3u << kTfxShift), colour(rgba(0x40, 0x20, 0x80, 0x30))},
        PixelCase{"Highlight2", block(kTextured | kFst | 3u << kTfxShift), colour(rgba(0x40, 0x20, 0x80, 0x30))},
        PixelCase{"RegionClamp", regionClamp(), {}},
        PixelCase{"RegionRepeat", regionRepeat(0), {}},
        PixelCase{"RegionRepeatWrapLimits", regionRepeat(kWrapLimitU | kWrapLimitV), {}},
        PixelCase{"Ta0", texa(false), {}, true},
        PixelCase{"Ta0Aem", texa(true), {}, true},
        PixelCase{"AlphaNever", alphaTest(0), {}}, PixelCase{"AlphaAlways", alphaTest(1), {}},
        PixelCase{"AlphaLess", alphaTest(2), {}}, PixelCase{"AlphaLequal", alphaTest(3), {}},
        PixelCase{"AlphaEqual", alphaTest(4), {}}, PixelCase{"AlphaGequal", alphaTest(5), {}},
        PixelCase{"AlphaGreater", alphaTest(6), {}}, PixelCase{"AlphaNotequal", alphaTest(7), {}},
        PixelCase{"Fog", fog(), fogged(0.25f)},
        PixelCase{"Fba", block(kDecalTcc | kFba), {}},
        PixelCase{"Psmct24Alpha", block(kDecalTcc | kFramePsmct24), {}},
        PixelCase{"ShaderBlendSourceAlpha", shaderBlend(0, 0), {}},
        PixelCase{"ShaderBlendDestAlpha", shaderBlend(1, 0), {}},
        PixelCase{"ShaderBlendFix", shaderBlend(2, 0), {}},
        PixelCase{"ShaderBlendDestAlphaPsmct24", shaderBlend(1, 0, kFramePsmct24), {}},
        PixelCase{"ShaderBlendPartialMasks", shaderBlend(0, 0xF00FF00Fu), {}},
        PixelCase{"ShaderBlendMaskOnly", block(kDecalTcc | 7u << kBlendModeShift), {}},
        PixelCase{"ShaderBlendPabe", shaderBlend(0, 0x0000FF00u, kPabe), {}},
        PixelCase{"Mode2ScalesColour", block(kDecalTcc | 2u << kBlendModeShift, 1 | 2u << 24), {}},
        PixelCase{"Mode3ScalesColour", block(kDecalTcc | 3u << kBlendModeShift, 1), {}},
        PixelCase{"Mode3Pabe", block(kDecalTcc | kPabe | 3u << kBlendModeShift, 1), {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ShaderTest, RegionRepeatMasksAndFixesTheColumn) {
    const std::vector<uint32_t> texels = gradientTexels();
    DrawPushConstants pc = regionRepeat(0);
    // Both wrap modes are cleared and U alone is set again, so row 0 stays row 0 and the expected
    // index is simply the column.
    pc.texWord = (pc.texWord & ~0xFu) | 3;  // U only
    const std::vector<uint32_t> got = rig_->drawGs(PipelineKey{}, pc, 0, corners({}), destinationPixels(), texels);
    ASSERT_EQ(got.size(), size_t(W * H));
    // Column 37 is 0x25, which the mask and fixed bits leave at 37. Column 50 is 0x32 and maps to
    // 34. Both are written out by hand, so the model isn't relied on.
    EXPECT_EQ(got[37], texels[37]);
    EXPECT_EQ(got[50], texels[34]);
}

TEST_F(ShaderTest, AlphaEqualPassesOnly0x80) {
    const std::vector<uint32_t> texels = gradientTexels(), dest = destinationPixels();
    const std::vector<uint32_t> got = rig_->drawGs(PipelineKey{}, alphaTest(4), 0, corners({}), dest, texels);
    ASSERT_EQ(got.size(), size_t(W * H));
    // One texel in the gradient has alpha 0x80, so pixel 32 alone may change and the other 255
    // must keep the destination exactly.
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], (texels[i] >> 24) == 0x80 ? texels[i] : dest[i]) << i;
}

// One row of the GS blend table: A, B, D (0 Cs, 1 Cd, 2 zero), the pipeline's factors and
// operation and the shader's mode, and the PABE variant where the row has one.
struct BlendRow {
    // The equation is (A - B) * C + D, with C supplied by the test. When a row has a PABE variant,
    // the pabe fields replace the factors and the mode, and the operation becomes ADD.
    uint32_t a, b, d;
    uint8_t src, dst, op;
    bool enable;
    uint32_t mode;
    bool pabeVariant = false;  // the factors below with PABE
    uint8_t pabeSrc = 0, pabeDst = 0;
    uint32_t pabeMode = 0;
    bool pabeFixOne = false;  // C becomes FIX with the constant 1.0
    bool pabeAllowed = true;  // rows that PABE sends to the pixel stage instead
};

constexpr uint8_t ONE = VK_BLEND_FACTOR_ONE, ZERO = VK_BLEND_FACTOR_ZERO, S1C = VK_BLEND_FACTOR_SRC1_COLOR,
                  S1A = VK_BLEND_FACTOR_SRC1_ALPHA, INV_S1A = VK_BLEND_FACTOR_ONE_MINUS_SRC1_ALPHA;
constexpr uint8_t ADD = VK_BLEND_OP_ADD, SUB = VK_BLEND_OP_SUBTRACT, RSUB = VK_BLEND_OP_REVERSE_SUBTRACT;

// Each row splits the equation between shader and blender. For A=0, B=1, D=1, (Cs - Cd) * C + Cd
// is regrouped as Cs * C + Cd * (1 - C), hence SRC1_ALPHA and its complement. For A=2, B=0, D=1,
// mode 2 has already scaled the colour by C, so a reverse subtract with both factors ONE gives Cd
// - Cs * C.
const BlendRow kBlendTable[] = {
    {0, 0, 0, ONE, ZERO, ADD, false, 0},
    {0, 0, 1, ZERO, ONE, ADD, true, 0, true, INV_S1A, S1A, 1, true},
    {0, 0, 2, ZERO, ZERO, ADD, true, 0, true, S1C, ZERO, 5},
    {0, 1, 1, S1A, INV_S1A, ADD, true, 0},
    {0, 1, 2, S1C, S1A, SUB, true, 6},
    {0, 2, 0, ONE, ZERO, ADD, true, 3},
    {0, 2, 1, ONE, S1A, ADD, true, 2},
    {0, 2, 2, ONE, ZERO, ADD, true, 2},
    {1, 0, 0, INV_S1A, S1A, ADD, true, 1},
    {1, 0, 2, S1A, S1A, RSUB, true, 0, false, 0, 0, 0, false, false},
    {1, 2, 0, ONE, S1A, ADD, true, 1},
    {1, 2, 2, S1C, S1A, ADD, true, 5},
    {2, 0, 0, INV_S1A, ZERO, ADD, true, 1},
    {2, 0, 1, ONE, ONE, RSUB, true, 2, false, 0, 0, 0, false, false},
    {2, 0, 2, ZERO, ZERO, ADD, true, 0, true, S1C, ZERO, 5},
    {2, 1, 0, ONE, S1A, SUB, true, 1},
    {2, 1, 1, S1C, S1A, ADD, true, 4},
    {2, 1, 2, ZERO, ZERO, ADD, true, 0, true, S1C, ZERO, 5},
};

TEST_F(ShaderTest, EveryBlendRowGivesTheGsResultThroughDualSourceBlending) {
    const std::vector<uint32_t> dest = destinationPixels(), texels = gradientTexels();
    // FIX counts 128 as one, so this is 0.625.
    const float F = 0x50 / 128.0f;
    for (const BlendRow& row : kBlendTable) {
        // One alpha lies on each side of 0x80, the point where PABE switches between no blending
        // and blending.
        for (const uint32_t alpha : {0x40u, 0xA0u}) {
            for (const bool pabe : {false, true}) {
                if (pabe && !row.pabeAllowed) continue;
                SCOPED_TRACE(::testing::Message() << "A=" << row.a << " B=" << row.b << " D=" << row.d << " alpha=0x"
                                                  << std::hex << alpha << " pabe=" << pabe);
                // A PABE row without a variant keeps its usual factors and relies on the shader
                // seeing the kPabe flag.
                const bool alt = pabe && row.pabeVariant;
                PipelineKey key;
                // The variant turns blending on even if the plain row leaves it off, since its
                // factors would otherwise be ignored.
                key.blendEnable = row.enable || alt;
                key.srcColorFactor = alt ? row.pabeSrc : row.src;
                key.dstColorFactor = alt ? row.pabeDst : row.dst;
                key.colorBlendOp = alt ? ADD : row.op;
                const uint32_t mode = alt ? row.pabeMode : row.mode;
                DrawPushConstants pc =
                    block((pabe ? kPabe : 0) | mode << kBlendModeShift,
                          1 | row.a << 16 | row.b << 18 | row.d << 20 | 2u << 24 | 1u << 22);
                // Row A=0, B=0, D=1 needs a C of exactly one: its variant mixes Cs * (1 - C) + Cd
                // * C, which must give pure Cd at alpha 0xA0. With 0.625 some source would leak
                // in. The expected value below may still use F, because A - B is zero there.
                pc.blendFix = (alt && row.pabeFixOne) ? 1.0f : F;
                const uint32_t cs = rgba(0x60, 0x30, 0xA0, alpha);
                const std::vector<uint32_t> got = rig_->drawGs(key, pc, 0, corners(colour(cs)), dest, texels);
                ASSERT_EQ(got.size(), size_t(W * H));
                const Rgba s = unpackRgba(cs);
                for (uint32_t i = 0; i < W * H; ++i) {
                    const Rgba d = unpackRgba(dest[i]);
                    Rgba want{};
                    for (int ch = 0; ch < 3; ++ch) {
                        auto pick = [&](uint32_t sel) { return sel == 0 ? s[ch] : sel == 1 ? d[ch] : 0.0f; };
                        // PABE with a source alpha below 0x80 means the pixel isn't blended and
                        // the source colour is stored as it is.
                        want[ch] = (pabe && alpha < 0x80) ? s[ch]
                                                          : std::clamp((pick(row.a) - pick(row.b)) * F + pick(row.d),
                                                                       0.0f, 1.0f);
                    }
                    // The blend equation applies to colour; the source alpha is stored unblended.
                    want[3] = s[3];
                    ASSERT_TRUE(near(got[i], toBytes(want), i % W, i / W));
                }
            }
        }
    }
}

TEST_F(ShaderTest, LayerCoverageMarksGreenWhereTheAlphaCounts) {
    const std::vector<uint32_t> texels = gradientTexels();
    // Four different channel values, so a write to a channel that should have been kept shows up.
    const std::vector<uint32_t> layer(W * H, rgba(0x11, 0x22, 0x33, 0x44));
    for (const bool abe : {false, true}) {
        SCOPED_TRACE(abe);
        // DECAL with TCC: the texel's alpha; an alpha test GEQUAL 2 on top.
        DrawPushConstants pc = block(kDecalTcc | kAlphaTest, 5 | 2u << 8 | (abe ? 1u << 22 : 0));
        const std::vector<uint32_t> got = rig_->drawCoverage(pc, corners({}), layer, texels);
        ASSERT_EQ(got.size(), size_t(W * H));
        for (uint32_t i = 0; i < W * H; ++i) {
            const uint32_t a = texels[i] >> 24;
            // Alphas 0 and 1 fail the test either way. Alphas 2 and 3 count as covered without ABE
            // but not with it, because a blended pixel that faint adds nearly nothing; they are
            // what tells the two passes of the loop apart.
            const bool covered = a >= 2 && !(abe && a < 4);
            // Coverage sets green to 0xFF and must leave red, blue and alpha as the layer had
            // them.
            EXPECT_EQ(got[i], covered ? rgba(0x11, 0xFF, 0x33, 0x44) : layer[i]) << i << " alpha " << a;
        }
    }
}

// The expected red encoding of a depth: 65% of a curve that rises steeply near zero plus 35% of
// the depth itself. It keeps 0 at 0 and 1 at 1, and 0.5 gives about 0.815, so small depths get
// more of the byte's range.
float layerRed(float depth) {
    const float d = std::clamp(depth, 0.0f, 1.0f);
    return std::clamp(0.65f * 64.0f * d / (1.0f + 63.0f * d) + 0.35f * d, 0.0f, 1.0f);
}

TEST_F(ShaderTest, DepthCopyBetweenMultisampledTargetsCopiesTheSelectedTexel) {
    const std::vector<uint32_t> layer(W * H, rgba(0x11, 0x22, 0x33, 0x44));
    DepthCopyConstants identity;
    identity.maxX = W - 1, identity.maxY = H - 1;
    DepthCopyConstants shifted = identity;
    // Pixel 10 reads column floor((10.5 - 2) * 0.5 + 5) = 9, and pixel 63 would read 35 but is
    // held at 30. Rows aren't tested here, as the source depth changes along X alone.
    shifted.srcX0 = 5, shifted.scaleX = 0.5f, shifted.dstX0 = 2, shifted.maxX = 30;
    for (const DepthCopyConstants& c : {identity, shifted}) {
        const std::vector<uint32_t> got = rig_->drawDepthCopy(c, layer);
        ASSERT_EQ(got.size(), size_t(W * H));
        for (uint32_t y = 0; y < H; ++y)
            for (uint32_t x = 0; x < W; ++x) {
                // Floor comes before the clamp, so the result is a whole column between 0 and
                // maxX.
                const float sx = std::clamp(std::floor((x + 0.5f - c.dstX0) * c.scaleX + c.srcX0), 0.0f, c.maxX);
                // The source's depth at the texel centre; its samples differ by far less
                // than one step of the encoding in this range.
                const float d = 0.25f + 0.5f * (sx + 0.5f) / W;
                // The copied depth is seen through its layer encoding. Green keeps the layer's
                // 0x22, and blue is one because the depths start above 0.25.
                const Rgba want{layerRed(d), 0x22 / 255.0f, 1.0f, 1.0f};
                ASSERT_TRUE(near(got[y * W + x], toBytes(want), x, y));
            }
    }
}

TEST_F(ShaderTest, DepthToLayerEncodesTheSelectedTexel) {
    std::vector<float> depths(W * H);
    // The first two depths lie on the low side of the 0.000001 threshold that decides blue, one at
    // zero and one just above it; the rest climb evenly to exactly 1.
    for (uint32_t i = 0; i < W * H; ++i) depths[i] = i == 0 ? 0.0f : i == 1 ? 0.0000005f : float(i) / (W * H - 1);
    const std::vector<uint32_t> layer(W * H, rgba(0x11, 0x22, 0x33, 0x44));
    struct Selection {
        DepthCopyConstants c;
        const char* name;
    };
    DepthCopyConstants identity;
    identity.maxX = W - 1, identity.maxY = H - 1;
    DepthCopyConstants shifted = identity;  // half scale, offset, clamped at the far edge
    // Columns run from 2 to 34, so maxX isn't reached. Rows show the clamp: with dstY0 at zero,
    // row 0 reads 0.5 * 2 + 1 = 2, and row 1 would read 4 but is held at 3.
    shifted.srcX0 = 3, shifted.srcY0 = 1, shifted.scaleX = 0.5f, shifted.scaleY = 2.0f, shifted.dstX0 = 1;
    shifted.maxX = 40;
    for (const Selection& sel : {Selection{identity, "identity"}, Selection{shifted, "shifted"}}) {
        SCOPED_TRACE(sel.name);
        const std::vector<uint32_t> got = rig_->drawDepthToLayer(sel.c, depths, layer);
        ASSERT_EQ(got.size(), size_t(W * H));
        for (uint32_t y = 0; y < H; ++y)
            for (uint32_t x = 0; x < W; ++x) {
                const DepthCopyConstants& c = sel.c;
                // The lower clamp to zero matters for the index below, where a negative column or
                // row would turn into a huge size_t.
                const int sx = int(std::clamp(std::floor((x + 0.5f - c.dstX0) * c.scaleX + c.srcX0), 0.0f, c.maxX));
                const int sy = int(std::clamp(std::floor((y + 0.5f - c.dstY0) * c.scaleY + c.srcY0), 0.0f, c.maxY));
                const float d = std::clamp(depths[size_t(sy) * W + size_t(sx)], 0.0f, 1.0f);
                // Red carries the encoded depth and blue marks that there is any depth, so
                // 0.0000005 gives blue zero. Green must survive from the layer, because that
                // channel holds the coverage.
                const Rgba want{layerRed(d), 0x22 / 255.0f, d > 0.000001f ? 1.0f : 0.0f, 1.0f};
                ASSERT_TRUE(near(got[y * W + x], toBytes(want), x, y));
            }
    }
}

}  // namespace

// State mapping of the draw path as tables: the alpha test with its fail actions, the
// blend mapping, depth compare numbers, draw classes and the batching comparison.

#include <gtest/gtest.h>

#include <iterator>

#include "gs/gs_memory.h"
#include "gs/vulkan/vk_draw_state.h"

namespace {

// Packs an alpha-test word: bit 0 switches the test on, the method starts at bit 1, the reference
// at bit 4 and the fail action at bit 12. The arguments are not masked, so a reference above 0xFF
// would run into the fail action. The depth-test bits from 16 up stay zero.
uint64_t testWord(uint32_t atst, uint32_t aref, uint32_t afail) {
    return 1 | atst << 1 | uint64_t(aref) << 4 | uint64_t(afail) << 12;
}

// One row of the alpha-test table. aMin and aMax bound, inclusively, the alpha the draw can
// produce; that range decides whether the test can be settled before drawing or has to run per
// pixel.
struct AlphaPlanCase {
    const char* name;
    uint64_t test;
    uint32_t aMin, aMax;
    bool zmsk;
    uint32_t fbmsk;
    uint8_t psm;
    // Zero means the draw records nothing. Only this many of the plans below are compared, so
    // unused ones can stay empty braces.
    uint32_t passes;
    PassPlan first, second;
};

class AlphaPlans : public ::testing::TestWithParam<AlphaPlanCase> {};

// Runs the planner on one row and compares the plan pass by pass. The op is checked even where
// testAlpha is false, so a row must name the method the planner leaves there: kLess for a LESS
// that always passes, kAlways for a draw whose test always fails.
TEST_P(AlphaPlans, Commands) {
    const AlphaPlanCase& c = GetParam();
    // Alpha never reaches the frame if the format has no alpha byte or the frame mask covers all
    // of it, as 0xFF000000 >> 24 == 0xFF does.
    const bool unwritten = (c.psm & 63) == GSPsm::PSMCT24 || (c.fbmsk >> 24) == 0xFF;
    const AlphaPlan plan = planAlphaTest(c.test, c.aMin, c.aMax, c.zmsk, c.fbmsk, unwritten, c.psm);
    // Has to stop the test on a mismatch: the loop runs to plan.passes and indexes a two-entry
    // array, so a larger count would read past its end.
    ASSERT_EQ(plan.passes, c.passes);
    const PassPlan* expected[2] = {&c.first, &c.second};
    for (uint32_t k = 0; k < plan.passes; ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(plan.pass[k].op, expected[k]->op);
        EXPECT_EQ(plan.pass[k].testAlpha, expected[k]->testAlpha);
        EXPECT_EQ(plan.pass[k].noColour, expected[k]->noColour);
        EXPECT_EQ(plan.pass[k].noAlpha, expected[k]->noAlpha);
        EXPECT_EQ(plan.pass[k].noDepthWrite, expected[k]->noDepthWrite);
    }
}

using namespace gsreg;
// Values in a PassPlan brace run op, testAlpha, noColour, noAlpha, noDepthWrite. In the two-pass
// rows the second op is the complement of the first, so each pixel is taken by exactly one pass:
// with LESS 0x40, alpha 0x3F goes to the first and 0x40 to the second, which writes only what the
// fail action allows.
INSTANTIATE_TEST_SUITE_P(
    Table, AlphaPlans,
    ::testing::Values(
        // LESS 0x80 against alpha 0x40: always passes, one command without the test.
        AlphaPlanCase{"LessAlwaysPasses", testWord(kLess, 0x80, kKeep), 0x40, 0x40, false, 0, 0, 1,
                      {kLess, false, false, false, false}, {}},
        // GEQUAL 0x80 against 0x40 always fails: KEEP records nothing, FB_ONLY one
        // command without the test and without depth writes.
        AlphaPlanCase{"GequalFailsKeep", testWord(kGequal, 0x80, kKeep), 0x40, 0x40, false, 0, 0, 0, {}, {}},
        AlphaPlanCase{"GequalFailsFbOnly", testWord(kGequal, 0x80, kFbOnly), 0x40, 0x40, false, 0, 0, 1,
                      {kAlways, false, false, false, true}, {}},
        // GREATER 0x40 over a ramp 0..0x80 with ZB_ONLY: the test, then LEQUAL writing
        // depth only.
        AlphaPlanCase{"GreaterOpenZbOnly", testWord(kGreater, 0x40, kZbOnly), 0, 0x80, false, 0, 0, 2,
                      {kGreater, true, false, false, false}, {kLequal, true, true, true, false}},
        // KEEP with an open outcome: one pass that tests.
        AlphaPlanCase{"OpenKeep", testWord(kLess, 0x40, kKeep), 0, 0x80, false, 0, 0, 1,
                      {kLess, true, false, false, false}, {}},
        // FB_ONLY with ZMSK: failing writes what passing writes.
        AlphaPlanCase{"OpenFbOnlyMasked", testWord(kLess, 0x40, kFbOnly), 0, 0x80, true, 0, 0, 1,
                      {kLess, true, false, false, false}, {}},
        // RGB_ONLY on PSMCT32 keeps alpha and depth; on PSMCT16 it acts as FB_ONLY.
        AlphaPlanCase{"OpenRgbOnly32", testWord(kLess, 0x40, kRgbOnly), 0, 0x80, false, 0, 0, 2,
                      {kLess, true, false, false, false}, {kGequal, true, false, true, true}},
        AlphaPlanCase{"OpenRgbOnly16", testWord(kLess, 0x40, kRgbOnly), 0, 0x80, false, 0, GSPsm::PSMCT16, 2,
                      {kLess, true, false, false, false}, {kGequal, true, false, false, true}},
        AlphaPlanCase{"FailsRgbOnly", testWord(kNever, 0, kRgbOnly), 0, 0x80, false, 0, 0, 1,
                      {kAlways, false, false, true, true}, {}},
        // ATE off: always passes.
        AlphaPlanCase{"Off", 0, 0, 0x80, false, 0, 0, 1, {kAlways, false, false, false, false}, {}}),
    [](const ::testing::TestParamInfo<AlphaPlanCase>& i) { return std::string(i.param.name); });

// Checks the complements in both directions. The boundary value matters: alpha 0x40 against 0x40
// fails LESS and must pass GEQUAL, or a two-pass draw would lose those pixels or draw them twice.
TEST(AlphaTest, InvertedMethods) {
    const uint32_t pairs[4][2] = {{kNever, kAlways}, {kLess, kGequal}, {kLequal, kGreater}, {kEqual, kNotequal}};
    for (const auto& p : pairs) {
        EXPECT_EQ(invertAlphaTest(p[0]), p[1]);
        EXPECT_EQ(invertAlphaTest(p[1]), p[0]);
    }
}

// Packs the blend (A - B) * C + D. For A, B and D, 0 is Cs, 1 is Cd and 2 is zero; for C, 0 is As,
// 1 is Ad and 2 is FIX. The default fix of 0x80 stands for a factor of 1.0.
uint64_t alphaWord(uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t fix = 0x80) {
    return a | b << 2 | c << 4 | d << 6 | uint64_t(fix) << 32;
}

// (Cs - Cd) * As + Cd rearranges to Cs * As + Cd * (1 - As), which fixed-function blending can do.
// The factor comes from the shader's second output, separate from the alpha written to the frame.
TEST(BlendMapping, CsCdAsCdIsSourceOverAndTwentyFourBitAdIsConstant) {
    const BlendMapping m = mapBlendState(alphaWord(0, 1, 0, 1), true, false, GSPsm::PSMCT32, 0, false, false, false);
    EXPECT_EQ(m.blendEnable, 1);
    EXPECT_EQ(m.srcFactor, VK_BLEND_FACTOR_SRC1_ALPHA);
    EXPECT_EQ(m.dstFactor, VK_BLEND_FACTOR_ONE_MINUS_SRC1_ALPHA);
    EXPECT_EQ(m.blendOp, VK_BLEND_OP_ADD);
    EXPECT_EQ(m.mode, 0u);
    EXPECT_EQ(m.writeMask, 15u);
    // C = Ad on a 24-bit frame reads the constant 1.0.
    const BlendMapping t = mapBlendState(alphaWord(0, 1, 1, 1), true, false, GSPsm::PSMCT24, 0, false, false, false);
    // Selector C moves from Ad (1) to the constant (2), so the destination need not be read. The
    // alpha byte also joins the frame mask although the mask passed in was 0, which leaves write
    // mask 7.
    EXPECT_TRUE(t.constantOverride);
    EXPECT_EQ(t.c, 2u);
    EXPECT_EQ(t.writeMask, 7u);
    EXPECT_EQ(t.frameMask, 0xFF000000u);
    EXPECT_EQ(t.mode, 0u);
    EXPECT_FALSE(t.needsDestination);
}

TEST(BlendMapping, PabeRows) {
    // A = B, D = Cd under PABE: C becomes the constant and the pipeline keeps Cs where
    // the source alpha is below 0x80.
    const BlendMapping keep = mapBlendState(alphaWord(0, 0, 0, 1), true, true, GSPsm::PSMCT32, 0, false, false, false);
    // The row itself yields Cd, since A - B is zero. With these factors a second-output alpha of 1
    // gives Cd and 0 gives Cs, so one pipeline covers both sides of the PABE threshold.
    EXPECT_EQ(keep.srcFactor, VK_BLEND_FACTOR_ONE_MINUS_SRC1_ALPHA);
    EXPECT_EQ(keep.dstFactor, VK_BLEND_FACTOR_SRC1_ALPHA);
    EXPECT_EQ(keep.mode, 1u);
    EXPECT_TRUE(keep.constantOverride);
    // (0 - Cs) * As + 0 is never above zero, so it clamps to black where blending applies, while
    // PABE keeps Cs elsewhere. Scaling the source by the second colour output can express both
    // results.
    const BlendMapping zero = mapBlendState(alphaWord(2, 0, 0, 2), true, true, GSPsm::PSMCT32, 0, false, false, false);
    EXPECT_EQ(zero.srcFactor, VK_BLEND_FACTOR_SRC1_COLOR);
    EXPECT_EQ(zero.mode, 5u);
    // (0, Cs, Cd) and (Cd, Cs, 0) under PABE go to the pixel stage.
    EXPECT_EQ(mapBlendState(alphaWord(2, 0, 0, 1), true, true, 0, 0, false, false, false).mode, 7u);
    EXPECT_EQ(mapBlendState(alphaWord(1, 0, 0, 2), true, true, 0, 0, false, false, false).mode, 7u);
    // The same row as the first mode 7 case above, with PABE off: that flag alone decides whether
    // it needs the pixel stage.
    EXPECT_EQ(mapBlendState(alphaWord(2, 0, 0, 1), true, false, 0, 0, false, false, false).mode, 2u);
}

TEST(BlendMapping, PartialMaskGivesModeSeven) {
    // 0xF000 protects half of the green byte. A Vulkan write mask only switches whole channels, so
    // the kept bits have to be merged from the destination even with blending off.
    const BlendMapping m = mapBlendState(0, false, false, GSPsm::PSMCT32, 0x0000F000, false, false, false);
    EXPECT_EQ(m.blendEnable, 0);
    EXPECT_EQ(m.mode, 7u);
    EXPECT_TRUE(m.needsDestination);
    // Whole bytes masked are the write mask's business.
    const BlendMapping w = mapBlendState(0, false, false, GSPsm::PSMCT32, 0x0000FF00, false, false, false);
    EXPECT_EQ(w.mode, 0u);
    // Green is bit 1 of the write mask: 15 - 2 = 13, or 0xD.
    EXPECT_EQ(w.writeMask, 0xDu);
}

// In (Cs - Cd) * C + Cd the destination factor is 1 - C, which turns negative once C exceeds 1.0.
// FIX 0x81 is 129/128 and goes to the shader; 0x80 is exactly 1.0 and stays in fixed function. For
// C = As the last argument says whether the factor can exceed one.
TEST(BlendMapping, FactorAboveOneOnALimitedRowBlendsInTheShader) {
    EXPECT_EQ(mapBlendState(alphaWord(0, 1, 0, 1), true, false, 0, 0, false, false, true).mode, 7u);
    EXPECT_EQ(mapBlendState(alphaWord(0, 1, 2, 1, 0x81), true, false, 0, 0, false, false, false).mode, 7u);
    EXPECT_EQ(mapBlendState(alphaWord(0, 1, 2, 1, 0x80), true, false, 0, 0, false, false, false).mode, 0u);
}

// A larger Z is nearer on the GS, so the compares carry over without being reversed.
TEST(DepthState, CompareNumbers) {
    EXPECT_EQ(depthCompareOf(kZNever), VK_COMPARE_OP_NEVER);
    EXPECT_EQ(depthCompareOf(kZAlways), VK_COMPARE_OP_ALWAYS);
    EXPECT_EQ(depthCompareOf(kZGequal), VK_COMPARE_OP_GREATER_OR_EQUAL);
    EXPECT_EQ(depthCompareOf(kZGreater), VK_COMPARE_OP_GREATER);
}

// One command is changed step by step, so each expectation depends on the assignments before it
// and the steps can't be reordered freely.
TEST(DrawClass, Table) {
    DrawCommand c;
    c.colourWriteMask = 15;
    c.depthTest = 1;
    c.depthCompare = VK_COMPARE_OP_ALWAYS;
    c.depthWrite = 1;
    EXPECT_EQ(drawClassOf(c, false, true, true), drawclass::kFill | drawclass::kDepthFill);
    c.depthWrite = 0;
    EXPECT_EQ(drawClassOf(c, false, true, true), drawclass::kFill);
    // Same command as the line before; clearing the third argument alone turns a fill into a
    // layer.
    EXPECT_EQ(drawClassOf(c, false, false, true), drawclass::kLayer);
    c.depthCompare = VK_COMPARE_OP_GREATER_OR_EQUAL;
    // A compare that reads stored depth outranks the fill class, even though this command writes
    // no depth.
    EXPECT_EQ(drawClassOf(c, false, true, true), drawclass::kDepthUsed);
    c.depthCompare = VK_COMPARE_OP_ALWAYS;
    // Mask 8 writes alpha only, which counts as neither a fill nor a layer.
    c.colourWriteMask = 8;
    EXPECT_EQ(drawClassOf(c, false, false, false), 0);
    c.colourWriteMask = 0;
    c.depthWrite = 1;
    EXPECT_EQ(drawClassOf(c, false, false, false), drawclass::kDepthFill);
    c.colourWriteMask = 15;
    c.depthWrite = 0;
    c.blendEnable = 1;
    // Blending makes the result depend on what is already in the frame, so full colour writes no
    // longer count as a fill.
    EXPECT_EQ(drawClassOf(c, false, true, true), 0);
}

// The first group sets fields that must not split a batch; the later ones start again from a copy
// of a, so each shows a single difference.
TEST(SameDrawState, ComparedFieldsAndIgnoredOnes) {
    GSDrawState a;
    a.prim.type = GS_PRIM_SPRITE;
    GSDrawState b = a;
    b.dthe = 1;
    b.colclamp = 1;
    b.context.tex1 = 0x60;
    b.context.miptbp1 = 5;
    b.context.tex0.tbp0 = 0x100;  // TME clear: the texture does not count
    EXPECT_TRUE(sameDrawState(a, b));
    // With texturing on in both, the tbp0 left over from above starts to count. a keeps TME set
    // for the copies that follow.
    b.prim.tme = a.prim.tme = 1;
    EXPECT_FALSE(sameDrawState(a, b));
    b = a;
    b.fogcol[1] = 1;
    EXPECT_FALSE(sameDrawState(a, b));
    b = a;
    b.context.scay1 = 3;
    EXPECT_FALSE(sameDrawState(a, b));
}

// Every compared field alone tells two states apart, with values in the field's top
// bits (a comparison narrowed to fewer bits misses them); texture fields only with TME.
TEST(SameDrawState, EachComparedFieldAloneDiffers) {
    using Change = void (*)(GSDrawState&);
    // A failure reports only the index into this array. Each entry must move its field away from
    // the default, and a high bit is the useful choice: fbp 0x100 compared in eight bits would
    // read as 0 and look equal.
    const Change changes[] = {
        [](GSDrawState& s) { s.context.fbp = 0x100; },      [](GSDrawState& s) { s.context.fbw = 0x20; },
        [](GSDrawState& s) { s.context.psm = 0x30; },       [](GSDrawState& s) { s.context.fbmsk = 0x80000000u; },
        [](GSDrawState& s) { s.context.scax0 = 0x400; },    [](GSDrawState& s) { s.context.scax1 = 0x400; },
        [](GSDrawState& s) { s.context.scay0 = 0x400; },    [](GSDrawState& s) { s.context.scay1 = 0x400; },
        [](GSDrawState& s) { s.context.zbp = 0x100; },      [](GSDrawState& s) { s.context.zpsm = 0x31; },
        [](GSDrawState& s) { s.context.zmsk = 1; },         [](GSDrawState& s) { s.context.ofx = 0x8000; },
        [](GSDrawState& s) { s.context.ofy = 0x8000; },     [](GSDrawState& s) { s.context.test = uint64_t(1) << 18; },
        [](GSDrawState& s) { s.context.alpha = uint64_t(0x80) << 32; },
        [](GSDrawState& s) { s.context.fba = 1; },          [](GSDrawState& s) { s.prim.type = GS_PRIM_TRIANGLE; },
        [](GSDrawState& s) { s.prim.iip = 1; },             [](GSDrawState& s) { s.prim.fge = 1; },
        [](GSDrawState& s) { s.prim.abe = 1; },             [](GSDrawState& s) { s.prim.fst = 1; },
        [](GSDrawState& s) { s.pabe = 1; },                 [](GSDrawState& s) { s.fogcol[0] = 0x80; },
        [](GSDrawState& s) { s.fogcol[2] = 0x80; },
        // texture fields (TME set on both)
        [](GSDrawState& s) { s.context.tex0.tbp0 = 0x2000; }, [](GSDrawState& s) { s.context.tex0.tbw = 0x20; },
        [](GSDrawState& s) { s.context.tex0.psm = 0x13; },    [](GSDrawState& s) { s.context.tex0.tw = 8; },
        [](GSDrawState& s) { s.context.tex0.th = 8; },        [](GSDrawState& s) { s.context.tex0.tcc = 1; },
        [](GSDrawState& s) { s.context.tex0.tfx = 2; },       [](GSDrawState& s) { s.context.tex0.cbp = 0x2000; },
        [](GSDrawState& s) { s.context.tex0.cpsm = 8; },      [](GSDrawState& s) { s.context.tex0.csm = 1; },
        [](GSDrawState& s) { s.context.tex0.csa = 0x10; },    [](GSDrawState& s) { s.context.tex0.cld = 4; },
        [](GSDrawState& s) { s.context.clamp = uint64_t(1) << 43; },
        [](GSDrawState& s) { s.ta0 = 0x80; },                 [](GSDrawState& s) { s.aem = 1; },
        [](GSDrawState& s) { s.ta1 = 0x80; },                 [](GSDrawState& s) { s.texclut.cbw = 0x20; },
        [](GSDrawState& s) { s.texclut.cou = 0x20; },         [](GSDrawState& s) { s.texclut.cov = 0x200; },
        [](GSDrawState& s) { s.texWidth = 0x400; },           [](GSDrawState& s) { s.texHeight = 0x400; },
        [](GSDrawState& s) { s.bilinear = 1; },
    };
    GSDrawState a;
    a.prim.type = GS_PRIM_SPRITE;
    // Without TME on the shared base, the texture entries would be ignored and compare equal.
    a.prim.tme = 1;
    for (size_t i = 0; i < std::size(changes); ++i) {
        GSDrawState b = a;
        changes[i](b);
        EXPECT_FALSE(sameDrawState(a, b)) << "change " << i;
        // Swapping the operands catches a comparison that takes a condition or a field from one
        // side only.
        EXPECT_FALSE(sameDrawState(b, a)) << "change " << i;
    }
}

}  // namespace

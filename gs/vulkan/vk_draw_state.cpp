// GS blend, alpha-test, depth and batching state as GPU state.

#include "gs/vulkan/vk_draw_state.h"

#include "gs/gs_memory.h"

// Turns GS register values into GPU pipeline state; nothing is stored between calls, so a result
// depends on the arguments alone. planAlphaTest asks alphaTestOutcome whether the alpha range
// settles the test, and where it does not, it can split a primitive into a pass and a second one
// with the inverted method. The colour and alpha limits of a PassPlan match the noColour and
// noAlpha arguments of mapBlendState, which chooses fixed-function factors or the pixel stage's
// own blend. drawStateKey and drawClassOf read an already filled DrawCommand, while sameDrawState
// compares raw GS state.
uint32_t invertAlphaTest(uint32_t atst) {
    static constexpr uint8_t kInverse[8] = {gsreg::kAlways, gsreg::kNever,   gsreg::kGequal, gsreg::kGreater,
                                            gsreg::kNotequal, gsreg::kLess, gsreg::kLequal, gsreg::kEqual};
    return kInverse[atst & 7];
}

// Only matters once F exceeds 1.0. With FIX 0xFF, F is about 1.99, so Cs F + Cd (1 - F) needs a
// negative destination factor. Cd (1 - F) is absent because a factor clamped to 0 already gives
// its result.
bool blendAlphaLimited(uint32_t a, uint32_t b, uint32_t d) {
    return (a == 0 && b == 1 && d == 1) || (a == 0 && b == 1 && d == 2) || (a == 1 && (b == 0 || b == 2) && (d == 0 || d == 2)) ||
           (a == 2 && b == 1 && d == 0);
}

namespace {

struct Row {
    uint8_t src, dst, op, mode;
};
constexpr uint8_t kOne = VK_BLEND_FACTOR_ONE, kZero = VK_BLEND_FACTOR_ZERO, kS1c = VK_BLEND_FACTOR_SRC1_COLOR,
                  kS1a = VK_BLEND_FACTOR_SRC1_ALPHA, kInvS1a = VK_BLEND_FACTOR_ONE_MINUS_SRC1_ALPHA;
// The core Vulkan factor and operation numbers fit in a byte; the extension blend operations would
// not.
constexpr uint8_t kAdd = VK_BLEND_OP_ADD, kSub = VK_BLEND_OP_SUBTRACT, kRevSub = VK_BLEND_OP_REVERSE_SUBTRACT;

// Rows with A != B by (A, B, D); the pixel stage supplies colour 0 and the second colour
// so that src x colour 0 (op) dst x Cd gives the GS result. mode 0xFF: not expressible.
Row fixedRow(uint32_t a, uint32_t b, uint32_t d) {
    // A, B and D are digits in base 3, so each must be at most 2: (0, 1, 1) is case 4. The A != B
    // rows left out are caught earlier by mapBlendState, either as shader blends or by its A = 2,
    // D = 2 branch.
    switch (a * 9 + b * 3 + d) {
    case 0 * 9 + 1 * 3 + 1: return {kS1a, kInvS1a, kAdd, 0};   // Cs F + Cd (1 - F)
    case 0 * 9 + 1 * 3 + 2: return {kS1c, kS1a, kSub, 6};      // (Cs - Cd) F
    case 0 * 9 + 2 * 3 + 0: return {kOne, kZero, kAdd, 3};     // Cs (1 + F)
    case 0 * 9 + 2 * 3 + 1: return {kOne, kS1a, kAdd, 2};      // Cs F + Cd
    case 0 * 9 + 2 * 3 + 2: return {kOne, kZero, kAdd, 2};     // Cs F
    case 1 * 9 + 0 * 3 + 0: return {kInvS1a, kS1a, kAdd, 1};   // Cd F + Cs (1 - F)
    case 1 * 9 + 0 * 3 + 2: return {kS1a, kS1a, kRevSub, 0};   // (Cd - Cs) F
    case 1 * 9 + 2 * 3 + 0: return {kOne, kS1a, kAdd, 1};      // Cs + Cd F
    case 1 * 9 + 2 * 3 + 2: return {kS1c, kS1a, kAdd, 5};      // Cd F
    case 2 * 9 + 0 * 3 + 0: return {kInvS1a, kZero, kAdd, 1};  // Cs (1 - F)
    case 2 * 9 + 0 * 3 + 1: return {kOne, kOne, kRevSub, 2};   // Cd - Cs F
    case 2 * 9 + 1 * 3 + 0: return {kOne, kS1a, kSub, 1};      // Cs - Cd F
    case 2 * 9 + 1 * 3 + 1: return {kS1c, kS1a, kAdd, 4};      // Cd (1 - F)
    default: return {0, 0, 0, 0xFF};
    }
}

}  // namespace

BlendMapping mapBlendState(uint64_t alpha, bool abe, bool pabe, uint8_t framePsm, uint32_t fbmsk, bool noColour,
                           bool noAlpha, bool alphaAboveOne) {
    BlendMapping m;
    const bool ct24 = (framePsm & 63) == GSPsm::PSMCT24;
    // A set bit protects the frame bit. The pass limits are folded in here so that the partial
    // check and the write mask see the same mask.
    uint32_t g = fbmsk;
    if (ct24) g |= 0xFF000000u;
    if (noColour) g |= 0x00FFFFFFu;
    if (noAlpha) g |= 0xFF000000u;
    m.frameMask = g;
    bool partial = false;
    for (uint32_t i = 0; i < 4; ++i) {
        const uint32_t byte = (g >> (8 * i)) & 0xFF;
        // A channel write mask can only keep or write a whole byte. FBMSK 0x000000F0 protects half
        // of red, so the pixel stage must merge it with the destination.
        if (byte != 0 && byte != 0xFF) partial = true;
    }
    m.writeMask = 0;
    // With noColour the write mask stays 0, alpha included, whatever noAlpha says.
    if (!noColour) {
        for (uint32_t i = 0; i < 3; ++i)
            if (((g >> (8 * i)) & 0xFF) != 0xFF) m.writeMask |= 1u << i;
        if ((g >> 24) != 0xFF && !noAlpha && !ct24) m.writeMask |= 8;
    }
    // Selector 3 acts as 2, which also keeps fixedRow's base-3 index unambiguous.
    auto limit = [](uint32_t v) { return v > 2 ? 2u : v; };
    m.a = limit(alpha & 3);
    m.b = limit((alpha >> 2) & 3);
    m.c = limit((alpha >> 4) & 3);
    m.d = limit((alpha >> 6) & 3);
    const uint32_t fix = (alpha >> 32) & 0xFF;
    // A 24-bit frame has no destination alpha: the GS reads it as 0x80.
    if (ct24 && m.c == 1) {
        m.c = 2;
        m.constantOverride = true;
    }
    // 0x80 stands for 1.0, so FIX 0x80 is still in range and 0x81 is not. An overridden factor
    // ignores FIX. Ad needs no check, as each A != B row using it goes to the pixel stage anyway.
    const bool factorAboveOne = (m.c == 2 && fix > 0x80 && !m.constantOverride) || (m.c == 0 && alphaAboveOne);

    auto fixedOff = [&m]() {
        m.blendEnable = 0;
        m.srcFactor = kOne;
        m.dstFactor = kZero;
        m.blendOp = kAdd;
    };
    // Without blending the source replaces the destination, but a partly masked byte still needs
    // the destination copy. When nothing is written, even that is skipped.
    if (!abe || m.writeMask == 0) {
        fixedOff();
        if (partial && m.writeMask != 0) {
            m.mode = 7;
            m.needsDestination = true;
        }
        return m;
    }
    const uint32_t a = m.a, b = m.b, d = m.d;
    // The first three rows need a factor of 1 + F on one side and, in two of them, a subtraction.
    // The two PABE rows use reverse subtract, which cannot let Cs through with a positive sign
    // where blending is off for a pixel.
    const bool shaderBlends = (a == 1 && b == 0 && d == 1) || (a == 1 && b == 2 && d == 1) ||
                              (a == 0 && b == 1 && d == 0) || (m.c == 1 && a != b) ||
                              (factorAboveOne && blendAlphaLimited(a, b, d)) ||
                              (pabe && ((a == 2 && b == 0 && d == 1) || (a == 1 && b == 0 && d == 2))) || partial;
    if (shaderBlends) {
        // Mode 7 outputs the finished colour, so fixed-function blending has to be off or it would
        // be applied twice.
        fixedOff();
        m.mode = 7;
        m.needsDestination = true;
        return m;
    }
    m.blendEnable = 1;
    m.blendOp = kAdd;
    // A == B makes the product zero whatever F is, leaving D alone: Cs, Cd or 0.
    if (a == b) {
        if (d == 0) {
            fixedOff();
            m.mode = 0;
        } else if (d == 1) {
            // Keeping Cd is no longer uniform under PABE. With F forced to 1.0 the factors give
            // Cd, and a second alpha of 0 gives Cs for a pixel that must not blend.
            if (pabe) {
                m.srcFactor = kInvS1a;
                m.dstFactor = kS1a;
                m.mode = 1;
                m.c = 2;
                m.constantOverride = true;
            } else {
                m.srcFactor = kZero;
                m.dstFactor = kOne;
                m.mode = 0;
            }
        } else {
            m.srcFactor = pabe ? kS1c : kZero;
            m.dstFactor = kZero;
            m.mode = pabe ? 5 : 0;
        }
        return m;
    }
    if (a == 2 && d == 2) {  // 0 - Cs or 0 - Cd plus 0: nothing, or Cs where PABE keeps it
        m.srcFactor = pabe ? kS1c : kZero;
        m.dstFactor = kZero;
        m.mode = pabe ? 5 : 0;
        return m;
    }
    const Row row = fixedRow(a, b, d);
    m.srcFactor = row.src;
    m.dstFactor = row.dst;
    m.blendOp = row.op;
    m.mode = row.mode;
    return m;
}

AlphaOutcome alphaTestOutcome(bool ate, uint32_t atst, uint32_t aref, uint32_t aMin, uint32_t aMax) {
    AlphaOutcome o;
    // A real range is widened by one step at each end, within 0 to 255; a single value stays
    // exact. For 0x10 to 0x40 the limits are 0x0F and 0x41, so GEQUAL 0x10 stays undecided
    // although aMin meets it.
    const uint32_t lo = (aMin > 0 && aMin < aMax) ? aMin - 1 : aMin;
    const uint32_t hi = (aMin < aMax && aMax < 255) ? aMax + 1 : aMax;
    // These cases follow from the method and reference alone, so decidedByRange stays false.
    if (!ate || atst == gsreg::kAlways || (atst == gsreg::kGequal && aref == 0)) {
        o.alwaysPasses = true;
        return o;
    }
    if (atst == gsreg::kNever || (atst == gsreg::kLess && aref == 0)) {
        o.alwaysFails = true;
        return o;
    }
    bool pass = false, fail = false;
    // Pass and fail each need the whole range to agree; if neither holds, the test has to run per
    // pixel. EQUAL can pass only for a single-value range.
    switch (atst) {
    case gsreg::kLess: pass = hi < aref; fail = lo >= aref; break;
    case gsreg::kLequal: pass = hi <= aref; fail = lo > aref; break;
    case gsreg::kEqual: pass = lo == aref && hi == aref; fail = hi < aref || lo > aref; break;
    case gsreg::kGequal: pass = lo >= aref; fail = hi < aref; break;
    case gsreg::kGreater: pass = lo > aref; fail = hi <= aref; break;
    case gsreg::kNotequal: pass = hi < aref || lo > aref; fail = lo == aref && hi == aref; break;
    default: break;
    }
    o.alwaysPasses = pass;
    // Both flags can be set only if aMin is above aMax; passing then wins, so the two outcomes
    // stay exclusive.
    o.alwaysFails = fail && !pass;
    o.decidedByRange = pass || fail;
    return o;
}

AlphaPlan planAlphaTest(uint64_t test, uint32_t aMin, uint32_t aMax, bool zmsk, uint32_t fbmsk,
                        bool alphaUnwritten, uint8_t framePsm) {
    using namespace gsreg;
    const bool on = ate(test) != 0;
    // A disabled test becomes ALWAYS, so the outcome below is a pass whatever ATST holds.
    const uint32_t op = on ? atst(test) : kAlways;
    uint32_t fail = afail(test);
    // RGB_ONLY keeps the stored alpha only where the frame has a byte of its own
    // (PSMCT32); on every other format the colour write carries the whole pixel. It
    // never writes depth.
    if (fail == kRgbOnly && (framePsm & 63) != 0) fail = kFbOnly;
    const AlphaOutcome o = alphaTestOutcome(on, op, aref(test), aMin, aMax);
    AlphaPlan plan;
    plan.decidedByRange = o.decidedByRange;
    const bool open = !o.alwaysPasses && !o.alwaysFails;
    const bool harmless = o.alwaysPasses ||
                          (open && (fail == kKeep || (fail == kFbOnly && zmsk) ||
                                    (fail == kZbOnly && fbmsk == 0xFFFFFFFFu) ||
                                    (fail == kRgbOnly && alphaUnwritten && zmsk)));
    // Builds the pass for failing pixels from AFAIL, after the RGB_ONLY replacement above. KEEP
    // would come out unrestricted, but it never gets here: the returns before both uses take it.
    auto restricted = [fail](uint32_t method, bool testAlpha) {
        PassPlan p;
        p.op = method;
        p.testAlpha = testAlpha;
        p.noColour = fail == kZbOnly;
        p.noAlpha = fail == kZbOnly || fail == kRgbOnly;
        p.noDepthWrite = fail == kFbOnly || fail == kRgbOnly;
        return p;
    };
    // Zero passes means the primitive writes nothing; decidedByRange is still reported.
    if (o.alwaysFails && fail == kKeep) return plan;
    if (harmless) {
        plan.passes = 1;
        plan.pass[0].op = op;
        plan.pass[0].testAlpha = on && !o.alwaysPasses;
        return plan;
    }
    // Every pixel fails, so one untested pass with AFAIL's write limits is enough.
    if (o.alwaysFails) {
        plan.passes = 1;
        plan.pass[0] = restricted(kAlways, false);
        return plan;
    }
    // The two methods are complementary, so each pixel lands in exactly one pass. GEQUAL with
    // RGB_ONLY on PSMCT32 gives a full GEQUAL pass, then a LESS pass without alpha or depth
    // writes.
    plan.passes = 2;
    plan.pass[0].op = op;
    plan.pass[0].testAlpha = true;
    plan.pass[1] = restricted(invertAlphaTest(op), true);
    return plan;
}

uint8_t depthCompareOf(uint32_t ztst) {
    switch (ztst & 3) {
    case gsreg::kZNever: return VK_COMPARE_OP_NEVER;
    case gsreg::kZAlways: return VK_COMPARE_OP_ALWAYS;
    case gsreg::kZGequal: return VK_COMPARE_OP_GREATER_OR_EQUAL;
    default: return VK_COMPARE_OP_GREATER;
    }
}

// Each field has its own bit range, and the cast comes before the shift because many shifts reach
// 32 or more. A value outgrowing its mask would make different commands share a key.
uint64_t drawStateKey(const DrawCommand& c) {
    return uint64_t(c.colourWriteMask & 15) | uint64_t(c.blendEnable & 1) << 4 | uint64_t(c.srcFactor) << 8 |
           uint64_t(c.dstFactor) << 16 | uint64_t(c.blendOp) << 24 | uint64_t(c.depthTest & 1) << 32 |
           uint64_t(c.depthWrite & 1) << 33 | uint64_t(c.depthCompare & 7) << 36 | uint64_t(c.lines & 1) << 40 |
           uint64_t(c.sampleIndex & 3) << 41;
}

uint8_t drawClassOf(const DrawCommand& c, bool testsAlpha, bool large, bool spriteQuad) {
    // A test that always passes counts as no test, but a depth write is still looked at
    // separately.
    const bool trivialDepth = !c.depthTest || c.depthCompare == VK_COMPARE_OP_ALWAYS;
    const bool rgb = (c.colourWriteMask & 7) == 7;
    const bool noRgb = (c.colourWriteMask & 7) == 0;
    const bool blended = c.blendEnable || c.needsDestination;
    const bool fill = !c.textured && !blended && !testsAlpha && trivialDepth && rgb && large && spriteQuad;
    // A draw without RGB writes counts as a depth fill at any size. This is checked before
    // kDepthUsed, which would otherwise claim each of these draws.
    const bool depthFill = c.depthWrite && trivialDepth && (large || noRgb);
    if (depthFill && fill) return drawclass::kFill | drawclass::kDepthFill;
    if (depthFill) return drawclass::kDepthFill;
    if (fill) return drawclass::kFill;
    if (!trivialDepth || c.depthWrite) return drawclass::kDepthUsed;
    // From here on the draw neither tests nor writes depth. Class 0 keeps draws without full or
    // partial RGB output, large copies of a target and large untextured blends out of the layer
    // class.
    if (noRgb || (c.textureFromTarget && large)) return 0;
    if (!c.textured && blended && large) return 0;
    return drawclass::kLayer;
}

bool sameDrawState(const GSDrawState& a, const GSDrawState& b) {
    // Every primitive of a batch asks this: the differences are gathered without a
    // branch per field, and the texture fields only count with texturing on.
    const GSDrawContext &x = a.context, &y = b.context;
    const GSPrim &p = a.prim, &q = b.prim;
    // The XOR is zero only for equal values, so ORing the results leaves zero only if all fields
    // match.
    auto d = [](auto u, auto v) { return uint64_t(u) ^ uint64_t(v); };
    const uint64_t frame = d(x.fbp, y.fbp) | d(x.fbw, y.fbw) | d(x.psm, y.psm) | d(x.fbmsk, y.fbmsk) |
                           d(x.scax0, y.scax0) | d(x.scax1, y.scax1) | d(x.scay0, y.scay0) | d(x.scay1, y.scay1) |
                           d(x.zbp, y.zbp) | d(x.zpsm, y.zpsm) | d(x.zmsk, y.zmsk) | d(x.ofx, y.ofx) |
                           d(x.ofy, y.ofy) | d(x.test, y.test) | d(x.alpha, y.alpha) | d(x.fba, y.fba);
    // Fields count even when their feature is off: a new fog colour splits the batch with fge at
    // 0.
    const uint64_t prim = d(p.type, q.type) | d(p.iip, q.iip) | d(p.tme, q.tme) | d(p.fge, q.fge) |
                          d(p.abe, q.abe) | d(p.fst, q.fst) | d(a.pabe, b.pabe) | d(a.fogcol[0], b.fogcol[0]) |
                          d(a.fogcol[1], b.fogcol[1]) | d(a.fogcol[2], b.fogcol[2]);
    if ((frame | prim) != 0) return false;
    // The tme flags are known to be equal by now, so testing one side is enough.
    if (!p.tme) return true;
    const GSTex0 &s = x.tex0, &t = y.tex0;
    const uint64_t tex = d(s.tbp0, t.tbp0) | d(s.tbw, t.tbw) | d(s.psm, t.psm) | d(s.tw, t.tw) | d(s.th, t.th) |
                         d(s.tcc, t.tcc) | d(s.tfx, t.tfx) | d(s.cbp, t.cbp) | d(s.cpsm, t.cpsm) | d(s.csm, t.csm) |
                         d(s.csa, t.csa) | d(s.cld, t.cld) | d(x.clamp, y.clamp) | d(a.ta0, b.ta0) |
                         d(a.aem, b.aem) | d(a.ta1, b.ta1) | d(a.texclut.cbw, b.texclut.cbw) |
                         d(a.texclut.cou, b.texclut.cou) | d(a.texclut.cov, b.texclut.cov) |
                         d(a.texWidth, b.texWidth) | d(a.texHeight, b.texHeight) | d(a.bilinear, b.bilinear);
    return tex == 0;
}

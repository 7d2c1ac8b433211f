#pragma once
// GS drawing state to GPU state: the blend mapping onto dual-source fixed-function
// blending (or the pixel stage's own blend against a destination copy), the alpha test
// with its fail action as up to two passes, depth state, the draw class the frame flush
// and the interpolation layer read, the sampler key and the batching comparison.
// Pure functions of register values; the draw path (vk_draw.h) applies them.

#include <cstdint>

#include "gs/gs_raster_backend.h"
#include "gs/vulkan/vk_gpu_records.h"

namespace gsreg {
// TEST
inline uint32_t ate(uint64_t t) { return t & 1; }
inline uint32_t atst(uint64_t t) { return (t >> 1) & 7; }
inline uint32_t aref(uint64_t t) { return (t >> 4) & 0xFF; }
inline uint32_t afail(uint64_t t) { return (t >> 12) & 3; }
inline uint32_t zte(uint64_t t) { return (t >> 16) & 1; }
inline uint32_t ztst(uint64_t t) { return (t >> 17) & 3; }
// CLAMP
inline uint32_t wms(uint64_t c) { return c & 3; }
inline uint32_t wmt(uint64_t c) { return (c >> 2) & 3; }
inline uint32_t minu(uint64_t c) { return (c >> 4) & 0x3FF; }
inline uint32_t maxu(uint64_t c) { return (c >> 14) & 0x3FF; }
inline uint32_t minv(uint64_t c) { return (c >> 24) & 0x3FF; }
inline uint32_t maxv(uint64_t c) { return (c >> 34) & 0x3FF; }
inline constexpr uint32_t kRepeat = 0, kClamp = 1, kRegionClamp = 2, kRegionRepeat = 3;
// ATST, AFAIL and ZTST values
inline constexpr uint32_t kNever = 0, kAlways = 1, kLess = 2, kLequal = 3, kEqual = 4, kGequal = 5, kGreater = 6,
                          kNotequal = 7;
inline constexpr uint32_t kKeep = 0, kFbOnly = 1, kZbOnly = 2, kRgbOnly = 3;
inline constexpr uint32_t kZNever = 0, kZAlways = 1, kZGequal = 2, kZGreater = 3;
}  // namespace gsreg

inline bool isZFormat(uint8_t psm) {
    psm &= 63;
    return psm == 0x30 || psm == 0x31 || psm == 0x32 || psm == 0x3A;
}

// NEVER <-> ALWAYS, LESS <-> GEQUAL, LEQUAL <-> GREATER, EQUAL <-> NOTEQUAL.
uint32_t invertAlphaTest(uint32_t atst);

// Blend selectors (0 Cs/As, 1 Cd/Ad, 2 zero/FIX) a, b, d of the rows whose result the
// fixed-function factors cannot scale past 1.0 without clamping differently.
bool blendAlphaLimited(uint32_t a, uint32_t b, uint32_t d);

struct BlendMapping {
    uint32_t writeMask = 15;
    uint8_t blendEnable = 0;
    uint8_t srcFactor = 1, dstFactor = 0, blendOp = 0;  // Vulkan numbering
    uint32_t mode = 0;                                   // pixel-stage blend mode 0-7
    bool needsDestination = false;
    bool constantOverride = false;  // F is 1.0 where the GS would read Ad
    uint32_t frameMask = 0;         // effective frame mask
    uint32_t a = 0, b = 0, c = 0, d = 0;
};
BlendMapping mapBlendState(uint64_t alpha, bool abe, bool pabe, uint8_t framePsm, uint32_t fbmsk, bool noColour,
                           bool noAlpha, bool alphaAboveOne);

// Whether the alpha range decides the test; the outcomes of the GS alpha test for
// fragments whose alpha lies in [aMin, aMax].
struct AlphaOutcome {
    bool alwaysPasses = false, alwaysFails = false;
    bool decidedByRange = false;  // decided by the range rather than the method alone
};
AlphaOutcome alphaTestOutcome(bool ate, uint32_t atst, uint32_t aref, uint32_t aMin, uint32_t aMax);

// One pass of a primitive: the alpha-test method and the write restrictions.
struct PassPlan {
    uint32_t op = gsreg::kAlways;
    bool testAlpha = false, noColour = false, noAlpha = false, noDepthWrite = false;
};
struct AlphaPlan {
    uint32_t passes = 0;  // 0, 1 or 2
    PassPlan pass[2];
    bool decidedByRange = false;
};
// alphaUnwritten: the frame is PSMCT24 or FBMSK's top byte is 0xFF.
AlphaPlan planAlphaTest(uint64_t test, uint32_t aMin, uint32_t aMax, bool zmsk, uint32_t fbmsk,
                        bool alphaUnwritten, uint8_t framePsm);

// Vulkan compare number of a GS depth method.
uint8_t depthCompareOf(uint32_t ztst);

// The 64-bit state key commands are merged by.
uint64_t drawStateKey(const DrawCommand& c);

namespace drawclass {
inline constexpr uint8_t kDepthUsed = 1, kFill = 2, kDepthFill = 4, kLayer = 8;
}
// large: the primitive covers most of its frame; spriteQuad: a sprite or merged
// triangle pair with at least 6 vertices.
uint8_t drawClassOf(const DrawCommand& c, bool testsAlpha, bool large, bool spriteQuad);

// Equality of two draw states for batching (TEX1, MIPTBP, DIMX, DTHE, COLCLAMP and
// SCANMSK do not take part).
bool sameDrawState(const GSDrawState& a, const GSDrawState& b);

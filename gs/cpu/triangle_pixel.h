#pragma once
// Per-pixel helpers of the triangle pipeline, shared by the scalar rows, the generic
// worker and the sprite spans.

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "gs/cpu/texel_coords.h"
#include "gs/cpu/texture_sampling.h"
#include "gs/cpu/triangle_setup.h"

// Narrows [left, right] of one row to the pixels inside one edge, whose value at
// column baseX is edgeAtBase and which changes by stepX per column (invStepX is
// 1/stepX, or 0 when stepX is tiny). A value of exactly 0 is inside when tieInside.
// An empty result has left > right. stepX of 0 (or not a number) changes nothing.
void clipSpanToEdge(int& left, int& right, int baseX, float edgeAtBase, float stepX, float invStepX,
                    bool tieInside);

// Truncation toward zero that gives INT32_MIN for a value that is not a number or lies
// beyond the 32-bit range, as the processor's conversion does.
inline int32_t gsTruncToInt(float v) {
    if (!(v > -2147483904.0f && v < 2147483648.0f)) return INT32_MIN;
    return static_cast<int32_t>(v);
}
inline int32_t gsTruncToInt(double v) {
    if (!(v > -2147483649.0 && v < 2147483648.0)) return INT32_MIN;
    return static_cast<int32_t>(v);
}

// An interpolated colour or fog value as a channel: truncated, limited to 0..255.
inline uint32_t gsChannelFromFloat(float v) {
    const int32_t i = gsTruncToInt(v);
    return static_cast<uint32_t>(std::clamp(i, 0, 255));
}

// The vertex colour of a pixel: the interpolated channels when Gouraud shading is on,
// else the flat colour of the triangle's last vertex.
inline void gsVertexColour(const GSTriangleSetup& s, bool gouraud, float r, float g, float b, float a,
                           uint32_t& cr, uint32_t& cg, uint32_t& cb, uint32_t& ca) {
    if (gouraud) {
        cr = gsChannelFromFloat(r);
        cg = gsChannelFromFloat(g);
        cb = gsChannelFromFloat(b);
        ca = gsChannelFromFloat(a);
    } else {
        cr = s.flatR;
        cg = s.flatG;
        cb = s.flatB;
        ca = s.flatA;
    }
}

// The depth of a pixel: max(z, 0) + 0.5 truncated. Depths past the 64-bit range keep
// the largest value below it (only the low 24 or 32 bits are ever used).
inline uint64_t gsDepthFromDouble(double z) {
    const double v = (z > 0.0 ? z : 0.0) + 0.5;
    if (!(v < 18446744073709549568.0)) return 0xFFFFFFFFFFFFF800ull;
    return static_cast<uint64_t>(v);
}

// One axis of the CLAMP wrap modes (mode & 3: REPEAT, CLAMP, REGION_CLAMP,
// REGION_REPEAT) in the form the triangle setup holds them: the one wrap rule of
// texture_sampling.h. The region modes can leave the texture; callers keep the result
// inside it.
inline int wrapTexelCoord(int coord, int size, uint8_t mode, uint16_t min, uint16_t max) {
    return wrapTexelCoord(coord, TexWrapAxis{uint32_t(mode & 3), size, int32_t(min), int32_t(max)});
}

namespace gs_tri_detail {
// A wrapped coordinate kept inside the decoded texture: region bounds are 10-bit and
// can lie past its edge, where the nearest texel inside answers.
inline int wrapInside(int c, int size, int mask, bool pow2Repeat, uint8_t mode, uint16_t mn, uint16_t mx) {
    if (pow2Repeat) return c & mask;
    return wrapDecodedTexelCoord(c, TexWrapAxis{uint32_t(mode & 3), size, int32_t(mn), int32_t(mx)});
}
}  // namespace gs_tri_detail

// One texel of the setup's decoded texture at (u, v) in texels: nearest truncates,
// bilinear blends the four texels around (u - 0.5, v - 0.5) with 8-bit weights that
// add up to exactly 256.
inline uint32_t sampleTexture(const GSTriangleSetup& s, float u, float v) {
    using namespace gs_tri_detail;
    const bool rp = s.repeatPow2 != 0;
    if (!s.bilinear) {
        const int i = wrapInside(texelTrunc(u), s.texW, s.texWMask, rp, s.wms, s.minu, s.maxu);
        const int j = wrapInside(texelTrunc(v), s.texH, s.texHMask, rp, s.wmt, s.minv, s.maxv);
        return s.texels[size_t(j) * size_t(s.texW) + size_t(i)];
    }
    const BilinearTap tu = bilinearTap(u), tv = bilinearTap(v);
    const int i0 = tu.i0, j0 = tv.i0;
    const int fu = int(fraction8(tu.frac)), fv = int(fraction8(tv.frac));
    const uint32_t w00 = uint32_t((256 - fv) * (256 - fu)) >> 8;
    const uint32_t w01 = uint32_t((256 - fu) * fv) >> 8;
    const uint32_t w10 = uint32_t((256 - fv) * fu) >> 8;
    const uint32_t w11 = 256 - w00 - w01 - w10;
    const int ia = wrapInside(i0, s.texW, s.texWMask, rp, s.wms, s.minu, s.maxu);
    const int ib = wrapInside(i0 + 1, s.texW, s.texWMask, rp, s.wms, s.minu, s.maxu);
    const int ja = wrapInside(j0, s.texH, s.texHMask, rp, s.wmt, s.minv, s.maxv);
    const int jb = wrapInside(j0 + 1, s.texH, s.texHMask, rp, s.wmt, s.minv, s.maxv);
    const size_t pitch = size_t(s.texW);
    const uint32_t t00 = s.texels[size_t(ja) * pitch + size_t(ia)];
    const uint32_t t01 = s.texels[size_t(jb) * pitch + size_t(ia)];
    const uint32_t t10 = s.texels[size_t(ja) * pitch + size_t(ib)];
    const uint32_t t11 = s.texels[size_t(jb) * pitch + size_t(ib)];
    // R with B and G with A in the two 16-bit halves of a word: the weights sum to
    // 256, so no half can overflow into the other.
    const uint32_t rb = ((t00 & 0x00FF00FFu) * w00 + (t01 & 0x00FF00FFu) * w01 + (t10 & 0x00FF00FFu) * w10 +
                         (t11 & 0x00FF00FFu) * w11) >> 8;
    const uint32_t ga = (((t00 >> 8) & 0x00FF00FFu) * w00 + ((t01 >> 8) & 0x00FF00FFu) * w01 +
                         ((t10 >> 8) & 0x00FF00FFu) * w10 + ((t11 >> 8) & 0x00FF00FFu) * w11) >> 8;
    return (rb & 0x00FF00FFu) | ((ga & 0x00FF00FFu) << 8);
}

// The GS texture function (TEX0.TFX with TCC) of a vertex colour and a texel; TFX
// above 3 acts as DECAL. The result is packed R | G << 8 | B << 16 | A << 24.
inline uint32_t applyTextureFunction(uint8_t tcc, uint8_t tfx, uint8_t rv, uint8_t gv, uint8_t bv, uint8_t av,
                                     uint8_t rt, uint8_t gt, uint8_t bt, uint8_t at) {
    uint32_t r, g, b, a;
    switch (tfx) {
    case 0:
        r = std::min(255u, (uint32_t(rt) * rv) >> 7);
        g = std::min(255u, (uint32_t(gt) * gv) >> 7);
        b = std::min(255u, (uint32_t(bt) * bv) >> 7);
        a = tcc ? std::min(255u, (uint32_t(at) * av) >> 7) : av;
        break;
    case 2:
    case 3:
        r = std::min(255u, ((uint32_t(rt) * rv) >> 7) + av);
        g = std::min(255u, ((uint32_t(gt) * gv) >> 7) + av);
        b = std::min(255u, ((uint32_t(bt) * bv) >> 7) + av);
        a = tcc ? (tfx == 2 ? std::min(255u, uint32_t(at) + av) : uint32_t(at)) : av;
        break;
    default:
        r = rt;
        g = gt;
        b = bt;
        a = tcc ? at : av;
        break;
    }
    return r | (g << 8) | (b << 16) | (a << 24);
}

// Fog of one channel: ((C·F) >> 8) + ((FOGCOL·(255 − F)) >> 8), floored separately.
inline uint32_t gsFogChannel(uint32_t c, uint32_t f, uint32_t fogc) {
    return ((c * f) >> 8) + ((fogc * (255u - f)) >> 8);
}

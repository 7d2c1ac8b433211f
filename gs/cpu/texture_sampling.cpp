/*
 * Samples textures in two ways: from decoded texels, or straight from GS memory through
 * DirectTextureSampler, which wraps, fetches and converts each texel on demand. Coordinates first
 * become texel units, then pass the wrap rules taken from the CLAMP register, and up to four
 * texels are blended with float or 8-bit fixed weights. The eight-texel routines at the end work
 * on rows the caller has already chosen and switch between scalar and AVX2 forms at run time.
 */
#include "gs/cpu/texture_sampling.h"

#include <cstring>

#include "gs/cpu/gs_cpu_raster.h"

namespace {

// The CLAMP bounds are 10-bit fields, so a value lies between 0 and 1023.
inline int32_t clampBits(uint64_t clamp, uint32_t shift) { return static_cast<int32_t>((clamp >> shift) & 0x3FF); }

}  // namespace

// Takes the mode from bits 0-1 and the two bounds from bits 4-13 and 14-23; V uses bits 2-3, 24-33
// and 34-43. The size is kept at 1 or more so that wrapping has a texel to land on.
TexWrapAxis texWrapU(const GSDrawState& state) {
    const uint64_t c = state.context.clamp;
    return {static_cast<uint32_t>(c & 3), std::max<int32_t>(state.texWidth, 1), clampBits(c, 4), clampBits(c, 14)};
}

TexWrapAxis texWrapV(const GSDrawState& state) {
    const uint64_t c = state.context.clamp;
    return {static_cast<uint32_t>((c >> 2) & 3), std::max<int32_t>(state.texHeight, 1), clampBits(c, 24),
            clampBits(c, 34)};
}

// With FST set, u and v are fixed point with four fraction bits, so 24 means texel 1.5. Otherwise
// s and t are divided by q and scaled by the texture size.
TexelCoords texelSpaceCoords(const GSDrawState& state, float s, float t, float q, uint16_t u, uint16_t v) {
    if (state.prim.fst) return {float(u) * 0.0625f, float(v) * 0.0625f};
    // A q near zero, or NaN, which fails the comparison, is replaced by 1 so that the division
    // stays finite.
    const float qq = std::fabs(q) > 1e-20f ? q : 1.0f;
    const float r = 1.0f / qq;
    return {(s * r) * float(state.texWidth), (t * r) * float(state.texHeight)};
}

uint32_t bilerpChannel(float c00, float c10, float c01, float c11, float fu, float fv) {
    const float top = std::fma(c10 - c00, fu, c00);
    const float bottom = std::fma(c11 - c01, fu, c01);
    const float c = std::round(std::fma(bottom - top, fv, top));
    // Written as a negated test so that NaN also returns 0; converting NaN or a negative value to
    // unsigned would be undefined.
    if (!(c > 0.0f)) return 0;
    return c >= 255.0f ? 255u : static_cast<uint32_t>(c);
}

uint32_t bilerpTexelsFloat(uint32_t t00, uint32_t t10, uint32_t t01, uint32_t t11, float fu, float fv) {
    uint32_t out = 0;
    for (uint32_t shift = 0; shift < 32; shift += 8) {
        auto ch = [shift](uint32_t t) { return float((t >> shift) & 0xFF); };
        out |= bilerpChannel(ch(t00), ch(t10), ch(t01), ch(t11), fu, fv) << shift;
    }
    return out;
}

namespace {

// Expects weights that add up to 256. Four channels of 255 then give 255 * 256 >> 8 = 255, and the
// fraction is dropped, not rounded.
inline uint32_t blendWeighted(uint32_t t00, uint32_t t10, uint32_t t01, uint32_t t11, uint32_t w00, uint32_t w10,
                              uint32_t w01, uint32_t w11) {
    uint32_t out = 0;
    for (uint32_t shift = 0; shift < 32; shift += 8) {
        const uint32_t sum = w00 * ((t00 >> shift) & 0xFF) + w10 * ((t10 >> shift) & 0xFF) +
                             w01 * ((t01 >> shift) & 0xFF) + w11 * ((t11 >> shift) & 0xFF);
        out |= std::min<uint32_t>(sum >> 8, 255) << shift;
    }
    return out;
}

}  // namespace

// Three weights are truncated and w11 takes what is missing from 256, so a flat area keeps its
// colour. With both fractions 1, w00 is 65025 >> 8 = 254, w10 and w01 are 0 and w11 is 2.
uint32_t bilerpTexelsFixed(uint32_t t00, uint32_t t10, uint32_t t01, uint32_t t11, uint32_t fu8, uint32_t fv8) {
    fu8 = std::min<uint32_t>(fu8, 255);
    fv8 = std::min<uint32_t>(fv8, 255);
    const uint32_t w00 = ((256 - fu8) * (256 - fv8)) >> 8;
    const uint32_t w10 = (fu8 * (256 - fv8)) >> 8;
    const uint32_t w01 = ((256 - fu8) * fv8) >> 8;
    return blendWeighted(t00, t10, t01, t11, w00, w10, w01, 256 - w00 - w10 - w01);
}

// Here the truncation remainder goes to w00 instead: with both fractions 1 the other weights are 0
// and w00 is 256. The two variants can therefore differ slightly for the same input.
uint32_t bilerpTexelsFixedW00Rest(uint32_t t00, uint32_t t10, uint32_t t01, uint32_t t11, uint32_t fu8,
                                  uint32_t fv8) {
    fu8 = std::min<uint32_t>(fu8, 255);
    fv8 = std::min<uint32_t>(fv8, 255);
    const uint32_t w11 = (fu8 * fv8) >> 8;
    const uint32_t w10 = (fu8 * (256 - fv8)) >> 8;
    const uint32_t w01 = ((256 - fu8) * fv8) >> 8;
    return blendWeighted(t00, t10, t01, t11, 256 - w10 - w01 - w11, w10, w01, w11);
}

// Keeps only the pointer, so the result is usable as long as the texels it was given.
DecodedTexture decodedTextureOf(const GSDrawState& state, const uint32_t* texels) {
    DecodedTexture t;
    t.texels = texels;
    t.u = texWrapU(state);
    t.v = texWrapV(state);
    return t;
}

uint32_t sampleDecodedBilinear(const DecodedTexture& t, float u, float v) {
    const BilinearTap tu = bilinearTap(u), tv = bilinearTap(v);
    // The second tap is wrapped on its own, since i0 + 1 can pass an edge that i0 is still inside.
    const int32_t c0 = wrapDecodedTexelCoord(tu.i0, t.u), c1 = wrapDecodedTexelCoord(tu.i0 + 1, t.u);
    const int32_t r0 = wrapDecodedTexelCoord(tv.i0, t.v), r1 = wrapDecodedTexelCoord(tv.i0 + 1, t.v);
    // The row pitch is the U size, which matches the decoders' pitch of one texture width.
    const uint32_t* row0 = t.texels + size_t(r0) * t.u.size;
    const uint32_t* row1 = t.texels + size_t(r1) * t.u.size;
    return bilerpTexelsFixed(row0[c0], row0[c1], row1[c0], row1[c1], fraction8(tu.frac), fraction8(tv.frac));
}

// ---- direct sampling -------------------------------------------------------------

DirectTextureSampler::DirectTextureSampler(GSCpuRaster& be, const GSDrawState& st)
    : backend(be), state(st), wrapU(texWrapU(st)), wrapV(texWrapV(st)),
      texa{st.ta0, st.aem != 0, st.ta1} {
    // A texture at the frame buffer's base is being drawn over: read the memory, not
    // the page copy, so the draw sees its own pixels.
    const bool atFrame = st.context.tex0.tbp0 == st.context.fbp * 32;
    // FBP counts pages and TBP0 counts blocks, hence the 32: frame page 3 matches texture base 96.
    // Only the bases are compared.
    cache = atFrame ? nullptr : &be.pageCache;
}

// The per-texel counterpart of the decoders: the same format cases, but the palette colour is
// looked up in the CLUT for each texel.
uint32_t DirectTextureSampler::fetchWrappedTexel(int32_t u, int32_t v) const {
    const uint32_t x = static_cast<uint32_t>(wrapTexelCoord(u, wrapU));
    const uint32_t y = static_cast<uint32_t>(wrapTexelCoord(v, wrapV));
    const GSTex0& tex0 = state.context.tex0;
    const uint8_t psm = tex0.psm & 63;
    const uint32_t tbw = tex0.tbw ? tex0.tbw : 1u;
    // Without memory the raw value is 0, which still goes through the conversion below, so an
    // indexed format returns the colour of entry 0.
    const uint32_t raw = backend.vram ? gsFetchTexel(cache, backend.vram, psm, tex0.tbp0, tbw, x, y) : 0;
    switch (psm) {
    case GSPsm::PSMCT32: case GSPsm::PSMZ32: return raw;
    case GSPsm::PSMCT24: return applyTexa(texa, 1, raw & 0xFFFFFFu);
    case GSPsm::PSMZ24: return raw & 0xFFFFFFu;
    case GSPsm::PSMCT16: case GSPsm::PSMCT16S: return applyTexa(texa, 2, expand16(raw));
    // Depth texels take alpha from bit 15 alone and bypass TEXA.
    case GSPsm::PSMZ16: case GSPsm::PSMZ16S: return (expand16(raw) & 0xFFFFFFu) | ((raw & 0x8000u) ? 0x80000000u : 0u);
    case GSPsm::PSMT8: case GSPsm::PSMT4: case GSPsm::PSMT8H: case GSPsm::PSMT4HL: case GSPsm::PSMT4HH:
        return clutColorOf(backend.clut, raw, tex0.cpsm, tex0.csm, tex0.csa, psm, texa);
    default: return kUnsupportedTexel;
    }
}

uint32_t DirectTextureSampler::sampleAt(float u, float v) const {
    if (!state.bilinear) return fetchWrappedTexel(texelTrunc(u), texelTrunc(v));
    const BilinearTap tu = bilinearTap(u), tv = bilinearTap(v);
    // This path blends in float and rounds, while sampleDecodedBilinear uses truncated 8-bit
    // weights, so the two may differ in the low bits.
    return bilerpTexelsFloat(fetchWrappedTexel(tu.i0, tv.i0), fetchWrappedTexel(tu.i0 + 1, tv.i0),
                             fetchWrappedTexel(tu.i0, tv.i0 + 1), fetchWrappedTexel(tu.i0 + 1, tv.i0 + 1), tu.frac,
                             tv.frac);
}

uint32_t DirectTextureSampler::sample(float s, float t, float q, uint16_t u, uint16_t v) const {
    const TexelCoords c = texelSpaceCoords(state, s, t, q, u, v);
    return sampleAt(c.u, c.v);
}

// Builds a sampler for a single texel; for many texels of one draw, keeping a DirectTextureSampler
// avoids working out the wrap rules each time.
uint32_t sampleTexelDirect(GSCpuRaster& backend, const GSDrawState& state, float s, float t, float q, uint16_t u,
                           uint16_t v) {
    return DirectTextureSampler(backend, state).sample(s, t, q, u, v);
}

// ---- eight-texel routines --------------------------------------------------------

RowWrap8 RowWrap8::clampTo(int32_t lower, int32_t upper) {
    // The bounds are stored once per lane, so that all eight can be compared at once.
    RowWrap8 w;
    for (int k = 0; k < 8; ++k) {
        w.lower[k] = lower;
        w.upper[k] = upper;
    }
    return w;
}

// Wraps by AND, which repeats only if the mask is a power of two minus one: with 63, coordinate 64
// becomes 0 and -1 becomes 63.
RowWrap8 RowWrap8::masked(int32_t mask) {
    RowWrap8 w;
    w.useMask = true;
    w.mask = mask;
    return w;
}

namespace {

inline int32_t wrapLane(int32_t c, const RowWrap8& w, int k, int32_t rowLength) {
    // The upper bound is applied first, so the lower one wins if they cross.
    const int32_t r = w.useMask ? (c & w.mask) : std::max(std::min(c, w.upper[k]), w.lower[k]);
    // Whatever the wrap says, the index ends inside the row, so the reads stay in bounds provided
    // rowLength is at least 1.
    return std::min(std::max(r, 0), rowLength - 1);
}

}  // namespace

namespace texsample_detail {

void gatherTexelRow8FloatScalar(const uint32_t* row, int32_t rowLength, const float u[8], const RowWrap8& wrap,
                                uint32_t out[8]) {
    for (int k = 0; k < 8; ++k) out[k] = row[wrapLane(texelFloor(u[k]), wrap, k, rowLength)];
}

void bilinearTexels8Scalar(const uint32_t* upperRow, const uint32_t* lowerRow, int32_t rowLength, const float u[8],
                           uint32_t upperWeight, uint32_t lowerWeight, const RowWrap8& wrap, uint32_t out[8]) {
    for (int k = 0; k < 8; ++k) {
        // Saturating comes before the conversion, because a float outside the int32_t range has no
        // defined integer value.
        const float s = saturateTexelCoord(u[k]);
        const float f = std::floor(s);
        const int32_t iu = static_cast<int32_t>(f);
        const uint32_t fu8 = fraction8(s - f);
        const int32_t c0 = wrapLane(iu, wrap, k, rowLength), c1 = wrapLane(iu + 1, wrap, k, rowLength);
        const uint32_t w00 = ((256 - fu8) * upperWeight) >> 8;
        const uint32_t w10 = (fu8 * upperWeight) >> 8;
        const uint32_t w01 = ((256 - fu8) * lowerWeight) >> 8;
        // The rest goes to w11, as in bilerpTexelsFixed. With row weights 192 and 64 and fu8 128
        // the four weights are 96, 96, 32 and 32.
        const uint32_t w11 = 256 - w00 - w10 - w01;
        out[k] = blendWeighted(upperRow[c0], upperRow[c1], lowerRow[c0], lowerRow[c1], w00, w10, w01, w11);
    }
}

void laneCoords8Scalar(float u0, float du, float shift, float out[8]) {
    // Each lane is computed from u0 with one rounding before the shift, so errors do not build up
    // along the row. For u0 10, du 0.5 and shift 0.5, lane 3 is 11.
    for (int k = 0; k < 8; ++k) out[k] = std::fma(float(k), du, u0) - shift;
}

bool avx2Available() {
    // Both features are required, since they are separate processor flags. The answer is kept
    // after the first call.
    static const bool yes = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    return yes;
}

}  // namespace texsample_detail

void gatherTexelRow8(const uint32_t* row, int32_t rowLength, const float u[8], const RowWrap8& wrap,
                     uint32_t out[8]) {
    if (texsample_detail::avx2Available())
        texsample_detail::gatherTexelRow8FloatAvx2(row, rowLength, u, wrap, out);
    else
        texsample_detail::gatherTexelRow8FloatScalar(row, rowLength, u, wrap, out);
}

void gatherTexelRow8(const uint32_t* row, int32_t rowLength, int32_t a, const RowWrap8& wrap, uint32_t out[8]) {
    // The common case needs no wrap at all: eight texels in a row.
    int32_t c[8];
    bool run = true;
    for (int k = 0; k < 8; ++k) {
        // The sum is formed unsigned because a + k could overflow int32_t, which is undefined for
        // signed values.
        c[k] = wrapLane(int32_t(uint32_t(a) + uint32_t(k)), wrap, k, rowLength);
        run = run && c[k] == c[0] + k;
    }
    // Eight consecutive columns are copied in one go. With mask 63 and a 60 the columns are 60-63
    // and then 0-3, so the run breaks at lane 4 and each texel is read singly.
    if (run) {
        std::memcpy(out, row + c[0], 8 * sizeof(uint32_t));
        return;
    }
    for (int k = 0; k < 8; ++k) out[k] = row[c[k]];
}

void laneCoords8(float u0, float du, float shift, float out[8]) {
    if (texsample_detail::avx2Available())
        texsample_detail::laneCoords8Avx2(u0, du, shift, out);
    else
        texsample_detail::laneCoords8Scalar(u0, du, shift, out);
}

void bilinearTexels8(const uint32_t* upperRow, const uint32_t* lowerRow, int32_t rowLength, const float u[8],
                     uint32_t upperWeight, uint32_t lowerWeight, const RowWrap8& wrap, uint32_t out[8]) {
    // The weights must add up to 256 or the channel sums could pass 255.
    upperWeight = std::min<uint32_t>(upperWeight, 256);
    // The lower row gives way: 200 and 100 become 200 and 56, and an upper weight of 300 becomes
    // 256 with nothing left for the lower row. Both forms receive the limited weights.
    lowerWeight = std::min<uint32_t>(lowerWeight, 256 - upperWeight);
    if (texsample_detail::avx2Available())
        texsample_detail::bilinearTexels8Avx2(upperRow, lowerRow, rowLength, u, upperWeight, lowerWeight, wrap, out);
    else
        texsample_detail::bilinearTexels8Scalar(upperRow, lowerRow, rowLength, u, upperWeight, lowerWeight, wrap,
                                                out);
}

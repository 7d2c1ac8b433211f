#pragma once
// Texture sampling of the software rasteriser: texel-space coordinates, the four CLAMP
// wrap modes, nearest and bilinear filtering (float and fixed-point forms), the direct
// sampler that reads GS local memory and the eight-texel routines over a decoded copy.
// Every sampler returns an RGBA8 texel with TEXA applied; TFX/TCC come after it.
//
// Float coordinates become texel indices only through gs/cpu/texel_coords.h.

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "gs/cpu/clut.h"
#include "gs/cpu/texel_coords.h"
#include "gs/gs_raster_backend.h"

struct GSCpuRaster;
struct GSPageCache;

// ---- wrap modes -------------------------------------------------------------------

enum TexWrapMode : uint32_t {
    kTexWrapRepeat = 0,
    kTexWrapClamp = 1,
    kTexWrapRegionClamp = 2,
    kTexWrapRegionRepeat = 3,
};

// One axis of CLAMP: the mode (WMS or WMT), the texture size on that axis (a power of
// two, 1..1024) and the two 10-bit bounds (MINU/MAXU or MINV/MAXV).
struct TexWrapAxis {
    uint32_t mode = kTexWrapRepeat;
    int32_t size = 1;
    int32_t minv = 0;
    int32_t maxv = 0;
};

TexWrapAxis texWrapU(const GSDrawState& state);
TexWrapAxis texWrapV(const GSDrawState& state);

// The wrap of the GS: REPEAT c & (n-1); CLAMP to [0, n-1]; REGION_CLAMP max(c, MIN)
// then min(., MAX) (MAX wins when MIN > MAX); REGION_REPEAT (c & MIN) | MAX. The
// REGION results may lie past the texture size: memory reads follow them there.
inline int32_t wrapTexelCoord(int32_t c, const TexWrapAxis& a) {
    switch (a.mode) {
    case kTexWrapRepeat: return c & (a.size - 1);
    case kTexWrapClamp: return c < 0 ? 0 : (c > a.size - 1 ? a.size - 1 : c);
    case kTexWrapRegionClamp: return std::min(std::max(c, a.minv), a.maxv);
    default: return (c & a.minv) | a.maxv;
    }
}
// The same, kept inside the size x size texels of a decoded copy (a REGION bound past
// the texture size would otherwise index past the texel array).
inline int32_t wrapDecodedTexelCoord(int32_t c, const TexWrapAxis& a) {
    const int32_t w = wrapTexelCoord(c, a);
    return a.mode >= kTexWrapRegionClamp ? std::min(w, a.size - 1) : w;
}

// ---- texel-space coordinates ------------------------------------------------------

struct TexelCoords {
    float u = 0.0f, v = 0.0f;
};
// FST set: U and V (10.4) / 16. FST clear: S/Q x width, T/Q x height, with Q taken
// as 1 when |Q| <= 1e-20.
TexelCoords texelSpaceCoords(const GSDrawState& state, float s, float t, float q, uint16_t u, uint16_t v);

// ---- bilinear blends --------------------------------------------------------------

// One 8-bit channel of the float blend: fused lerps along u, then along v, rounded
// half away from zero and limited to 0..255.
uint32_t bilerpChannel(float c00, float c10, float c01, float c11, float fu, float fv);
// The float blend of four RGBA8 texels, channel by channel.
uint32_t bilerpTexelsFloat(uint32_t t00, uint32_t t10, uint32_t t01, uint32_t t11, float fu, float fv);

// The fixed-point blend of the decoded-texture samplers (fu8, fv8 in 0..255): w00,
// w10, w01 from the products >> 8 and w11 the remainder, so the weights add up to 256.
uint32_t bilerpTexelsFixed(uint32_t t00, uint32_t t10, uint32_t t01, uint32_t t11, uint32_t fu8, uint32_t fv8);
// The vector triangle kernels' variant: w11 from its product, w00 the remainder.
uint32_t bilerpTexelsFixedW00Rest(uint32_t t00, uint32_t t10, uint32_t t01, uint32_t t11, uint32_t fu8,
                                  uint32_t fv8);

// ---- decoded textures -------------------------------------------------------------

// A decoded copy (row pitch = width) with the draw's wrap.
struct DecodedTexture {
    const uint32_t* texels = nullptr;
    TexWrapAxis u, v;   // u.size = width, v.size = height
};
DecodedTexture decodedTextureOf(const GSDrawState& state, const uint32_t* texels);

inline uint32_t decodedTexelAt(const DecodedTexture& t, int32_t iu, int32_t iv) {
    return t.texels[wrapDecodedTexelCoord(iv, t.v) * t.u.size + wrapDecodedTexelCoord(iu, t.u)];
}
// Nearest: (trunc(u), trunc(v)), wrapped.
inline uint32_t sampleDecodedNearest(const DecodedTexture& t, float u, float v) {
    return decodedTexelAt(t, texelTrunc(u), texelTrunc(v));
}
// Bilinear with the fixed-point blend.
uint32_t sampleDecodedBilinear(const DecodedTexture& t, float u, float v);

// ---- direct sampling from GS memory -------------------------------------------------

// The per-draw state of the direct sampler. Reads go through the backend's one-page
// copy, except for a texture that starts at the frame buffer's base (TBP0 = FBP x 32),
// which reads memory itself and so sees what the draw has written so far. A caller
// that samples from several threads at once sets `cache` to null first (the page copy
// is not shared safely).
struct DirectTextureSampler {
    DirectTextureSampler(GSCpuRaster& backend, const GSDrawState& state);

    // Wraps (u, v), reads the texel and converts it to RGBA8 (TEXA, CLUT applied).
    uint32_t fetchWrappedTexel(int32_t u, int32_t v) const;
    // Nearest or bilinear (float blend) at texel-space (u, v).
    uint32_t sampleAt(float u, float v) const;
    uint32_t sample(float s, float t, float q, uint16_t u, uint16_t v) const;

    GSCpuRaster& backend;
    const GSDrawState& state;
    TexWrapAxis wrapU, wrapV;
    GSPageCache* cache = nullptr;
    TexaValues texa;
};

// One texel of the context's texture read from GS memory; (s, t, q) or (u, v) as
// PRIM.FST selects. Caller holds the backend lock.
uint32_t sampleTexelDirect(GSCpuRaster& backend, const GSDrawState& state, float s, float t, float q, uint16_t u,
                           uint16_t v);

// ---- eight-texel routines over a decoded row ------------------------------------

// The U wrap of the eight-texel routines: a per-lane clamp u' = max(min(u, upper),
// lower), or a mask u' = u & mask. The result is then kept inside the row.
struct RowWrap8 {
    bool useMask = false;
    int32_t mask = 0;
    int32_t lower[8] = {};
    int32_t upper[8] = {};

    static RowWrap8 clampTo(int32_t lower, int32_t upper);
    static RowWrap8 masked(int32_t mask);
};

// Eight texels of one row at floor(u[k]), each wrapped.
void gatherTexelRow8(const uint32_t* row, int32_t rowLength, const float u[8], const RowWrap8& wrap,
                     uint32_t out[8]);
// Eight texels at a, a+1, ..., a+7, copied as one run when no wrap is needed.
void gatherTexelRow8(const uint32_t* row, int32_t rowLength, int32_t a, const RowWrap8& wrap, uint32_t out[8]);
// Eight bilinear texels from two wrapped rows (upper = row iv, lower = row iv + 1).
// u[k] is already shifted by -0.5; upperWeight = 256 - fv8, lowerWeight = fv8.
void bilinearTexels8(const uint32_t* upperRow, const uint32_t* lowerRow, int32_t rowLength, const float u[8],
                     uint32_t upperWeight, uint32_t lowerWeight, const RowWrap8& wrap, uint32_t out[8]);

// The coordinates of eight columns from u0 in steps of du: out[k] = fma(k, du, u0) -
// shift, the product fused with the sum and the shift subtracted after. Where the
// processor has FMA the eight lanes are one vector operation stored at once (so the
// eight-texel routines that load them next see one store, not eight).
void laneCoords8(float u0, float du, float shift, float out[8]);

// The twins behind the four routines above (the AVX2 one is chosen at run time when
// the processor has it); exposed so tests can compare them.
namespace texsample_detail {
void gatherTexelRow8FloatScalar(const uint32_t*, int32_t, const float[8], const RowWrap8&, uint32_t[8]);
void bilinearTexels8Scalar(const uint32_t*, const uint32_t*, int32_t, const float[8], uint32_t, uint32_t,
                           const RowWrap8&, uint32_t[8]);
void laneCoords8Scalar(float, float, float, float[8]);
void laneCoords8Avx2(float, float, float, float[8]);
bool avx2Available();
void gatherTexelRow8FloatAvx2(const uint32_t*, int32_t, const float[8], const RowWrap8&, uint32_t[8]);
void bilinearTexels8Avx2(const uint32_t*, const uint32_t*, int32_t, const float[8], uint32_t, uint32_t,
                         const RowWrap8&, uint32_t[8]);
}  // namespace texsample_detail

#pragma once
// The one rule that turns a float texel coordinate into an integer, for every sampler
// of the rasteriser (sprites and triangles, scalar and vector, decoded copies and GS
// memory), with its eight-lane twin beside it.
//
// Guest S/T/Q and UV are outside input: a coordinate can be NaN, infinite or far past
// the int32 range (S/Q with a tiny Q), and converting such a float to an integer is
// undefined in C++ (and INT32_MIN on the processor, which CLAMP would turn into column
// 0). So NaN counts as 0 and everything else saturates at +-2^30 first: a huge
// positive coordinate reads the last column under CLAMP, and floor - 1, i0 + 1 and
// c + 7 cannot overflow.
//
// The helpers are static: files built with and without AVX2 each keep their own
// copies, so the linker can never hand one built for AVX2 to code that runs without.

#include <algorithm>
#include <cmath>
#include <cstdint>

#if defined(__AVX2__)
#include <immintrin.h>
#endif

static constexpr float kTexelCoordLimit = 1073741824.0f;   // 2^30

static inline float saturateTexelCoord(float c) {
    if (!(c == c)) return 0.0f;   // NaN
    return std::min(std::max(c, -kTexelCoordLimit), kTexelCoordLimit);
}
// floor and trunc of a saturated coordinate, exact in int32.
static inline int32_t texelFloor(float c) { return static_cast<int32_t>(std::floor(saturateTexelCoord(c))); }
static inline int32_t texelTrunc(float c) { return static_cast<int32_t>(saturateTexelCoord(c)); }

// The bilinear footprint on one axis: i0 = floor(c - 0.5) and the fraction
// (c - 0.5) - i0 in [0, 1); the taps are i0 and i0 + 1.
struct BilinearTap {
    int32_t i0 = 0;
    float frac = 0.0f;
};
static inline BilinearTap bilinearTap(float c) {
    const float s = saturateTexelCoord(c - 0.5f);
    const float f = std::floor(s);
    return {static_cast<int32_t>(f), s - f};
}
// trunc(frac x 256) of a fraction in [0, 1): 0..255.
static inline uint32_t fraction8(float frac) {
    const float f = frac * 256.0f;
    if (!(f > 0.0f)) return 0;
    return f >= 255.0f ? 255u : static_cast<uint32_t>(f);
}

#if defined(__AVX2__)
// The same rules on eight lanes; results equal the scalar ones lane by lane.
static inline __m256 saturateTexelCoord8(__m256 c) {
    const __m256 lim = _mm256_set1_ps(kTexelCoordLimit);
    c = _mm256_and_ps(c, _mm256_cmp_ps(c, c, _CMP_ORD_Q));   // NaN -> 0
    return _mm256_min_ps(_mm256_max_ps(c, _mm256_sub_ps(_mm256_setzero_ps(), lim)), lim);
}
static inline __m256i texelFloor8(__m256 c) { return _mm256_cvttps_epi32(_mm256_floor_ps(saturateTexelCoord8(c))); }
static inline __m256i texelTrunc8(__m256 c) { return _mm256_cvttps_epi32(saturateTexelCoord8(c)); }
// i0 of bilinearTap in *i0, its fraction as the result.
static inline __m256 bilinearTap8(__m256 c, __m256i* i0) {
    const __m256 s = saturateTexelCoord8(_mm256_sub_ps(c, _mm256_set1_ps(0.5f)));
    const __m256 f = _mm256_floor_ps(s);
    *i0 = _mm256_cvttps_epi32(f);
    return _mm256_sub_ps(s, f);
}
// fraction8 on eight lanes.
static inline __m256i fraction8Lanes(__m256 frac) {
    const __m256i f = _mm256_cvttps_epi32(_mm256_mul_ps(frac, _mm256_set1_ps(256.0f)));
    return _mm256_min_epi32(_mm256_max_epi32(f, _mm256_setzero_si256()), _mm256_set1_epi32(255));
}
#endif

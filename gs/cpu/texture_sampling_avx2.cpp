// The AVX2 twins of the eight-texel routines; built with -mavx2 -mfma and called only
// when the processor reports both. Lane k gives exactly the scalar result of lane k.
#include "gs/cpu/texture_sampling.h"

#include <immintrin.h>

namespace {

inline __m256i wrapLanes(__m256i c, const RowWrap8& w, int32_t rowLength) {
    __m256i r;
    if (w.useMask) {
        r = _mm256_and_si256(c, _mm256_set1_epi32(w.mask));
    } else {
        const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w.lower));
        const __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w.upper));
        r = _mm256_max_epi32(_mm256_min_epi32(c, hi), lo);
    }
    r = _mm256_max_epi32(r, _mm256_setzero_si256());
    return _mm256_min_epi32(r, _mm256_set1_epi32(rowLength - 1));
}

inline __m256i channel(__m256i t, int shift) {
    return _mm256_and_si256(_mm256_srlv_epi32(t, _mm256_set1_epi32(shift)), _mm256_set1_epi32(0xFF));
}

}  // namespace

namespace texsample_detail {

void gatherTexelRow8FloatAvx2(const uint32_t* row, int32_t rowLength, const float u[8], const RowWrap8& wrap,
                              uint32_t out[8]) {
    const __m256i c = wrapLanes(texelFloor8(_mm256_loadu_ps(u)), wrap, rowLength);
    const __m256i t = _mm256_i32gather_epi32(reinterpret_cast<const int*>(row), c, 4);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), t);
}

void bilinearTexels8Avx2(const uint32_t* upperRow, const uint32_t* lowerRow, int32_t rowLength, const float u[8],
                         uint32_t upperWeight, uint32_t lowerWeight, const RowWrap8& wrap, uint32_t out[8]) {
    // u is already shifted by -0.5: floor and fraction of the saturated coordinate.
    const __m256 c = saturateTexelCoord8(_mm256_loadu_ps(u));
    const __m256 f = _mm256_floor_ps(c);
    const __m256i iu = _mm256_cvttps_epi32(f);
    const __m256i fu8 = fraction8Lanes(_mm256_sub_ps(c, f));
    const __m256i c0 = wrapLanes(iu, wrap, rowLength);
    const __m256i c1 = wrapLanes(_mm256_add_epi32(iu, _mm256_set1_epi32(1)), wrap, rowLength);

    const __m256i total = _mm256_set1_epi32(256);
    const __m256i ufu = _mm256_sub_epi32(total, fu8);
    const __m256i wu = _mm256_set1_epi32(static_cast<int>(upperWeight));
    const __m256i wl = _mm256_set1_epi32(static_cast<int>(lowerWeight));
    const __m256i w00 = _mm256_srli_epi32(_mm256_mullo_epi32(ufu, wu), 8);
    const __m256i w10 = _mm256_srli_epi32(_mm256_mullo_epi32(fu8, wu), 8);
    const __m256i w01 = _mm256_srli_epi32(_mm256_mullo_epi32(ufu, wl), 8);
    const __m256i w11 = _mm256_sub_epi32(_mm256_sub_epi32(_mm256_sub_epi32(total, w00), w10), w01);

    const int* up = reinterpret_cast<const int*>(upperRow);
    const int* lo = reinterpret_cast<const int*>(lowerRow);
    const __m256i t00 = _mm256_i32gather_epi32(up, c0, 4);
    const __m256i t10 = _mm256_i32gather_epi32(up, c1, 4);
    const __m256i t01 = _mm256_i32gather_epi32(lo, c0, 4);
    const __m256i t11 = _mm256_i32gather_epi32(lo, c1, 4);

    __m256i result = _mm256_setzero_si256();
    const __m256i maxc = _mm256_set1_epi32(255);
    for (int shift = 0; shift < 32; shift += 8) {
        __m256i sum = _mm256_mullo_epi32(w00, channel(t00, shift));
        sum = _mm256_add_epi32(sum, _mm256_mullo_epi32(w10, channel(t10, shift)));
        sum = _mm256_add_epi32(sum, _mm256_mullo_epi32(w01, channel(t01, shift)));
        sum = _mm256_add_epi32(sum, _mm256_mullo_epi32(w11, channel(t11, shift)));
        const __m256i c = _mm256_min_epi32(_mm256_srli_epi32(sum, 8), maxc);
        result = _mm256_or_si256(result, _mm256_sllv_epi32(c, _mm256_set1_epi32(shift)));
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), result);
}

}  // namespace texsample_detail

// The AVX2 twins of the eight-texel routines; built with -mavx2 -mfma and called only
// when the processor reports both. Lane k gives exactly the scalar result of lane k.
#include "gs/cpu/texture_sampling.h"

#include <immintrin.h>

#include "gs/cpu/bilinear_blend_avx2.h"

namespace {

// Wraps eight texel indices at once. In clamp form min runs before max, so the lower bound wins
// when the bounds cross: lower 5, upper 3 and index 9 give 3, then 5. A mask also folds negative
// indices, as -1 & 7 is 7. The last two steps hold the result in 0..rowLength - 1, which the loads
// and gathers rely on to stay inside the row, so rowLength must be at least 1.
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

// Folds the vector in half three times (8 lanes to 4, 2, then 1), taking the smaller of each pair;
// horizontalMax folds the same way.
inline int32_t horizontalMin(__m256i v) {
    __m128i m = _mm_min_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    m = _mm_min_epi32(m, _mm_shuffle_epi32(m, 0x4E));
    m = _mm_min_epi32(m, _mm_shuffle_epi32(m, 0xB1));
    return _mm_cvtsi128_si32(m);
}
inline int32_t horizontalMax(__m256i v) {
    __m128i m = _mm_max_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    m = _mm_max_epi32(m, _mm_shuffle_epi32(m, 0x4E));
    m = _mm_max_epi32(m, _mm_shuffle_epi32(m, 0xB1));
    return _mm_cvtsi128_si32(m);
}

}  // namespace

namespace texsample_detail {

// Indices count texels, hence the gather scale of 4 bytes. Wrapping must come before the gather,
// which does no bounds check of its own.
void gatherTexelRow8FloatAvx2(const uint32_t* row, int32_t rowLength, const float u[8], const RowWrap8& wrap,
                              uint32_t out[8]) {
    const __m256i c = wrapLanes(texelFloor8(_mm256_loadu_ps(u)), wrap, rowLength);
    const __m256i t = _mm256_i32gather_epi32(reinterpret_cast<const int*>(row), c, 4);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), t);
}

void laneCoords8Avx2(float u0, float du, float shift, float out[8]) {
    const __m256 k = _mm256_setr_ps(0, 1, 2, 3, 4, 5, 6, 7);
    // The shift stays a separate subtraction: folding it into u0 first would round differently and
    // break equality with the scalar twin.
    const __m256 c = _mm256_fmadd_ps(k, _mm256_set1_ps(du), _mm256_set1_ps(u0));
    _mm256_storeu_ps(out, _mm256_sub_ps(c, _mm256_set1_ps(shift)));
}

void bilinearTexels8Avx2(const uint32_t* upperRow, const uint32_t* lowerRow, int32_t rowLength, const float u[8],
                         uint32_t upperWeight, uint32_t lowerWeight, const RowWrap8& wrap, uint32_t out[8]) {
    // u is already shifted by -0.5: floor and fraction of the saturated coordinate.
    const __m256 c = saturateTexelCoord8(_mm256_loadu_ps(u));
    // Floor, not truncation, keeps the fraction non-negative left of zero: -0.25 gives texel -1
    // and fraction 0.75.
    const __m256 f = _mm256_floor_ps(c);
    const __m256i iu = _mm256_cvttps_epi32(f);
    const __m256i fu8 = fraction8Lanes(_mm256_sub_ps(c, f));
    const __m256i c0 = wrapLanes(iu, wrap, rowLength);
    // The right neighbour is stepped before wrapping, so with mask 7 texel 7 pairs with texel 0,
    // while a clamp repeats the edge texel.
    const __m256i c1 = wrapLanes(_mm256_add_epi32(iu, _mm256_set1_epi32(1)), wrap, rowLength);

    const __m256i total = _mm256_set1_epi32(256);
    const __m256i ufu = _mm256_sub_epi32(total, fu8);
    const __m256i wu = _mm256_set1_epi32(static_cast<int>(upperWeight));
    const __m256i wl = _mm256_set1_epi32(static_cast<int>(lowerWeight));
    const __m256i w00 = _mm256_srli_epi32(_mm256_mullo_epi32(ufu, wu), 8);
    const __m256i w10 = _mm256_srli_epi32(_mm256_mullo_epi32(fu8, wu), 8);
    const __m256i w01 = _mm256_srli_epi32(_mm256_mullo_epi32(ufu, wl), 8);
    // Taking the remainder gives back what the three shifts dropped. With fu8 85 and row weights
    // 171 and 85, the first three are 114, 56 and 56, so this one is 30, where its own product
    // would give 28 and a sum of 254.
    const __m256i w11 = _mm256_sub_epi32(_mm256_sub_epi32(_mm256_sub_epi32(total, w00), w10), w01);

    __m256i t00, t10, t01, t11;
    // Both index sets enter the range because wrapping can put the right neighbour far to the left
    // of its partner.
    const int32_t base = horizontalMin(_mm256_min_epi32(c0, c1));
    const int32_t top = horizontalMax(_mm256_max_epi32(c0, c1));
    // The second test matters because the two loads read texels base to base + 15 whichever lanes
    // use them; a row shorter than 16 texels always takes the gathers.
    if (top - base <= 15 && base + 16 <= rowLength) {
        // Every tap inside one run of 16 texels of each row (the usual case when a
        // texel spans a pixel or more): two loads per row and a choice per lane, the
        // same texels the gathers would fetch.
        const __m256i b = _mm256_set1_epi32(base);
        const __m256i i0 = _mm256_sub_epi32(c0, b), i1 = _mm256_sub_epi32(c1, b);
        const __m256i seven = _mm256_set1_epi32(7);
        const __m256i high0 = _mm256_cmpgt_epi32(i0, seven), high1 = _mm256_cmpgt_epi32(i1, seven);
        auto pick = [](const uint32_t* row, int32_t at, __m256i idx, __m256i high) {
            const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + at));
            const __m256i z = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + at + 8));
            // The permute looks only at the low three bits of an index, so offset 11 picks lane 3
            // of both halves and the mask then keeps the one from the second load.
            return _mm256_blendv_epi8(_mm256_permutevar8x32_epi32(a, idx), _mm256_permutevar8x32_epi32(z, idx), high);
        };
        t00 = pick(upperRow, base, i0, high0);
        t10 = pick(upperRow, base, i1, high1);
        t01 = pick(lowerRow, base, i0, high0);
        t11 = pick(lowerRow, base, i1, high1);
    } else {
        const int* up = reinterpret_cast<const int*>(upperRow);
        const int* lo = reinterpret_cast<const int*>(lowerRow);
        t00 = _mm256_i32gather_epi32(up, c0, 4);
        t10 = _mm256_i32gather_epi32(up, c1, 4);
        t01 = _mm256_i32gather_epi32(lo, c0, 4);
        t11 = _mm256_i32gather_epi32(lo, c1, 4);
    }

    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), bilinearBlend8(t00, t10, t01, t11, w00, w10, w01, w11));
}

}  // namespace texsample_detail

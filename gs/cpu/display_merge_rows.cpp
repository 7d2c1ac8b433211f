/*
 * Blends a row of circuit 1 over the output row in place, in a scalar and an SSE2 form that must
 * stay byte-for-byte equal. The SSE2 form handles four pixels at a time and hands the remainder to
 * the scalar one, and mergeCircuitRow picks the form at build time. A change to the rounding or to
 * the weight rule has to be made in both.
 */
#include "gs/cpu/display_merge_rows.h"

#include <algorithm>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// p <= 255 * 255, so the quotient by 255 is (p + 1 + (p >> 8)) >> 8, which also fits
// the 16-bit lanes of the vector twin.
inline uint8_t mergeChannel(uint32_t d, uint32_t s, uint32_t k) {
    // Works on the distance, so rounding goes towards d in both directions: d = 200, s = 100, k =
    // 128 gives p = 12800, q = 50 and a result of 150.
    const uint32_t p = (s >= d ? s - d : d - s) * k;
    const uint32_t q = (p + 1 + (p >> 8)) >> 8;
    // With k at most 255 the result lies between d and s: no clamp.
    return uint8_t(s >= d ? d + q : d - q);
}

}  // namespace

void mergeCircuitRowScalar(uint8_t* out, const uint8_t* circuit1, uint32_t pixels, bool mmod, uint32_t alp) {
    alp = std::min(alp, 255u);
    for (uint32_t j = 0; j < pixels; ++j) {
        const uint8_t* s = circuit1 + size_t(j) * 4;
        uint8_t* o = out + size_t(j) * 4;
        // Alpha 0x80 doubles to 256 and is capped at 255, which replaces the output colour
        // entirely; 0x40 gives 128, about half.
        const uint32_t k = mmod ? alp : std::min(2u * s[3], 255u);
        o[0] = mergeChannel(o[0], s[0], k);
        o[1] = mergeChannel(o[1], s[1], k);
        o[2] = mergeChannel(o[2], s[2], k);
    }
}

#if defined(__SSE2__)

namespace {

// Two pixels in 16-bit lanes: |s - d| x k, divided by 255 as above.
inline __m128i quotient16(__m128i absDiff, __m128i k) {
    const __m128i p = _mm_mullo_epi16(absDiff, k);  // <= 65025: exact in unsigned lanes
    const __m128i one = _mm_set1_epi16(1);
    // The largest sum is 65025 + 1 + 254 = 65280, so the lanes don't overflow, and the logical
    // shift treats them as unsigned.
    return _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(p, one), _mm_srli_epi16(p, 8)), 8);
}

// k for two pixels: min(2 x alpha, 255) in the colour lanes, 0 in the alpha lane.
inline __m128i alphaFactors(__m128i s16, __m128i colourLanes) {
    // Selector 0xFF copies lane 3, the alpha, over all four lanes of each pixel.
    __m128i a = _mm_shufflehi_epi16(_mm_shufflelo_epi16(s16, 0xFF), 0xFF);
    a = _mm_min_epi16(_mm_add_epi16(a, a), _mm_set1_epi16(255));
    return _mm_and_si128(a, colourLanes);
}

}  // namespace

void mergeCircuitRowSse2(uint8_t* out, const uint8_t* circuit1, uint32_t pixels, bool mmod, uint32_t alp) {
    alp = std::min(alp, 255u);
    const __m128i zero = _mm_setzero_si128();
    // Arguments run from the highest lane down, so the zeros fall on lanes 7 and 3, the alphas. A
    // zero factor gives a zero quotient, which leaves the output alpha unchanged.
    const __m128i colourLanes = _mm_set_epi16(0, -1, -1, -1, 0, -1, -1, -1);
    const __m128i fixed = _mm_and_si128(_mm_set1_epi16(int16_t(alp)), colourLanes);
    uint32_t j = 0;
    for (; j + 4 <= pixels; j += 4) {
        const __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(circuit1 + size_t(j) * 4));
        const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(out + size_t(j) * 4));
        const __m128i absDiff = _mm_sub_epi8(_mm_max_epu8(s, d), _mm_min_epu8(s, d));
        // SSE2 has no unsigned byte compare; the saturating d - s is zero exactly when s >= d.
        const __m128i up = _mm_cmpeq_epi8(_mm_subs_epu8(d, s), zero);  // s >= d
        const __m128i sLo = _mm_unpacklo_epi8(s, zero), sHi = _mm_unpackhi_epi8(s, zero);
        const __m128i kLo = mmod ? fixed : alphaFactors(sLo, colourLanes);
        const __m128i kHi = mmod ? fixed : alphaFactors(sHi, colourLanes);
        const __m128i qLo = quotient16(_mm_unpacklo_epi8(absDiff, zero), kLo);
        const __m128i qHi = quotient16(_mm_unpackhi_epi8(absDiff, zero), kHi);
        const __m128i q = _mm_packus_epi16(qLo, qHi);
        // Selects per byte between adding and subtracting; neither wraps, as q is at most the
        // distance from d to s.
        const __m128i r = _mm_or_si128(_mm_and_si128(up, _mm_add_epi8(d, q)), _mm_andnot_si128(up, _mm_sub_epi8(d, q)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + size_t(j) * 4), r);
    }
    // The last 0 to 3 pixels: a row of 10 has 8 done above and 2 here.
    mergeCircuitRowScalar(out + size_t(j) * 4, circuit1 + size_t(j) * 4, pixels - j, mmod, alp);
}

void mergeCircuitRow(uint8_t* out, const uint8_t* circuit1, uint32_t pixels, bool mmod, uint32_t alp) {
    mergeCircuitRowSse2(out, circuit1, pixels, mmod, alp);
}

#else

// Keeps the name available in builds without SSE2, with the same results.
void mergeCircuitRowSse2(uint8_t* out, const uint8_t* circuit1, uint32_t pixels, bool mmod, uint32_t alp) {
    mergeCircuitRowScalar(out, circuit1, pixels, mmod, alp);
}

void mergeCircuitRow(uint8_t* out, const uint8_t* circuit1, uint32_t pixels, bool mmod, uint32_t alp) {
    mergeCircuitRowScalar(out, circuit1, pixels, mmod, alp);
}

#endif

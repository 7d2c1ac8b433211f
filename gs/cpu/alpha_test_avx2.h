#pragma once
// The alpha test comparison of alphaTestPasses (pixel_ops.h) on eight lanes, for the
// files built for AVX2: all ones in the lanes whose alpha passes ATST against the
// reference. Alphas and reference are 0..255, so signed compares are exact. Static, so
// each file that includes it keeps its own copy.

#include <immintrin.h>

#include <cstdint>

static inline __m256i alphaTestPasses8(uint32_t atst, __m256i alpha, __m256i ref) {
    const __m256i ones = _mm256_set1_epi32(-1);
    switch (atst) {
    case 0: return _mm256_setzero_si256();
    case 2: return _mm256_cmpgt_epi32(ref, alpha);
    case 3: return _mm256_xor_si256(_mm256_cmpgt_epi32(alpha, ref), ones);
    case 4: return _mm256_cmpeq_epi32(alpha, ref);
    case 5: return _mm256_xor_si256(_mm256_cmpgt_epi32(ref, alpha), ones);
    case 6: return _mm256_cmpgt_epi32(alpha, ref);
    case 7: return _mm256_xor_si256(_mm256_cmpeq_epi32(alpha, ref), ones);
    default: return ones;   // ALWAYS, and codes above 7
    }
}

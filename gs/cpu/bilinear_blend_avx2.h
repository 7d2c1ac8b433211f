#pragma once
// The weighted sum of four RGBA8 texels per lane, eight lanes at once, for the files
// built for AVX2: R with B and G with A in the two 16-bit halves of each lane. Each
// weight is at most 256 and the four add up to 256, so a weighted sum of one channel is
// at most 256 x 255 and no half overflows into the other; >> 8 leaves the channel.
// Static, so each file that includes it keeps its own copy.

#include <immintrin.h>

static inline __m256i bilinearBlend8(__m256i t00, __m256i t10, __m256i t01, __m256i t11, __m256i w00, __m256i w10,
                                     __m256i w01, __m256i w11) {
    auto both = [](__m256i w) { return _mm256_or_si256(w, _mm256_slli_epi32(w, 16)); };
    const __m256i a00 = both(w00), a10 = both(w10), a01 = both(w01), a11 = both(w11);
    const __m256i m = _mm256_set1_epi32(0x00FF00FF);
    auto filter = [&](__m256i s00, __m256i s10, __m256i s01, __m256i s11) {
        __m256i sum = _mm256_mullo_epi16(s00, a00);
        sum = _mm256_add_epi16(sum, _mm256_mullo_epi16(s10, a10));
        sum = _mm256_add_epi16(sum, _mm256_mullo_epi16(s01, a01));
        sum = _mm256_add_epi16(sum, _mm256_mullo_epi16(s11, a11));
        return _mm256_srli_epi16(sum, 8);
    };
    auto odd = [&](__m256i t) { return _mm256_and_si256(_mm256_srli_epi32(t, 8), m); };
    const __m256i rb = filter(_mm256_and_si256(t00, m), _mm256_and_si256(t10, m), _mm256_and_si256(t01, m),
                              _mm256_and_si256(t11, m));
    const __m256i ga = filter(odd(t00), odd(t10), odd(t01), odd(t11));
    return _mm256_or_si256(rb, _mm256_slli_epi32(ga, 8));
}

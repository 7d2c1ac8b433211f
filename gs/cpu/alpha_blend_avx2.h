#pragma once
// The eight-lane blend for translation units built with AVX2 (include only there).

#include <immintrin.h>

#include <cstdint>

namespace gs_avx2 {

// Lanes hold channels 0..255 in 32 bits. Select 3 takes the select-2 operand.
inline __m256i blendOperand(uint8_t sel, __m256i cs, __m256i cd) {
    return sel == 0 ? cs : sel == 1 ? cd : _mm256_setzero_si256();
}

inline __m256i clamp255(__m256i v) {
    return _mm256_min_epi32(_mm256_max_epi32(v, _mm256_setzero_si256()), _mm256_set1_epi32(255));
}

// Blends eight pixels: source channels and alpha in separate lane vectors, the
// destination as packed words. Returns packed words with the source alpha on top.
inline __m256i blendPixels8Vec(__m256i rs, __m256i gs, __m256i bs, __m256i as, __m256i dst, uint8_t selA,
                               uint8_t selB, uint8_t selC, uint8_t selD, uint8_t fix) {
    const __m256i m8 = _mm256_set1_epi32(0xFF);
    const __m256i rd = _mm256_and_si256(dst, m8);
    const __m256i gd = _mm256_and_si256(_mm256_srli_epi32(dst, 8), m8);
    const __m256i bd = _mm256_and_si256(_mm256_srli_epi32(dst, 16), m8);
    const __m256i ad = _mm256_srli_epi32(dst, 24);
    const __m256i c = selC == 0 ? _mm256_and_si256(as, m8) : selC == 1 ? ad : _mm256_set1_epi32(fix);
    auto channel = [&](__m256i s, __m256i d) {
        const __m256i a = blendOperand(selA, s, d);
        const __m256i b = blendOperand(selB, s, d);
        const __m256i dd = blendOperand(selD, s, d);
        const __m256i prod = _mm256_mullo_epi32(_mm256_sub_epi32(a, b), c);
        return clamp255(_mm256_add_epi32(dd, _mm256_srai_epi32(prod, 7)));
    };
    const __m256i r = channel(_mm256_and_si256(rs, m8), rd);
    const __m256i g = channel(_mm256_and_si256(gs, m8), gd);
    const __m256i b = channel(_mm256_and_si256(bs, m8), bd);
    return _mm256_or_si256(_mm256_or_si256(r, _mm256_slli_epi32(g, 8)),
                           _mm256_or_si256(_mm256_slli_epi32(b, 16), _mm256_slli_epi32(_mm256_and_si256(as, m8), 24)));
}

}  // namespace gs_avx2

// Built with -mavx2 -mfma; reached only after gsCpuHasAvx2().
#include "gs/cpu/alpha_blend.h"

#if defined(__AVX2__)
#include "gs/cpu/alpha_blend_avx2.h"

std::array<uint32_t, 8> blendPixels8Avx2(const int32_t red[8], const int32_t green[8], const int32_t blue[8],
                                         const int32_t alpha[8], const uint32_t dst[8], uint8_t selA, uint8_t selB,
                                         uint8_t selC, uint8_t selD, uint8_t fix) {
    // Unaligned loads, because the callers' arrays promise only the 4-byte alignment of their
    // elements.
    auto load = [](const void* p) { return _mm256_loadu_si256(static_cast<const __m256i*>(p)); };
    const __m256i out = gs_avx2::blendPixels8Vec(load(red), load(green), load(blue), load(alpha), load(dst), selA,
                                                 selB, selC, selD, fix);
    // Left uninitialised because the store below writes all 32 bytes.
    std::array<uint32_t, 8> result;
    // The array is not guaranteed 32-byte alignment either, hence the unaligned store.
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(result.data()), out);
    return result;
}
#else
// A build without AVX2 code generation: the twin answers.
std::array<uint32_t, 8> blendPixels8Avx2(const int32_t red[8], const int32_t green[8], const int32_t blue[8],
                                         const int32_t alpha[8], const uint32_t dst[8], uint8_t selA, uint8_t selB,
                                         uint8_t selC, uint8_t selD, uint8_t fix) {
    // Keeps the symbol defined, so the call in blendPixels8 still links when this file is compiled
    // without AVX2, and the words returned are the same.
    return blendPixels8Scalar(red, green, blue, alpha, dst, selA, selB, selC, selD, fix);
}
#endif

/*
 * Chooses at run time between the AVX2 and the scalar form of the eight-pixel blend. The processor
 * is probed once and the answer kept, so later calls only test a flag; on non-x86 builds the
 * scalar form is the one path.
 */
#include "gs/cpu/alpha_blend.h"

bool gsCpuHasAvx2() {
    static const bool has = [] {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_cpu_init();
        // FMA is required as well because the AVX2 file is built with -mfma, so its code may hold
        // FMA instructions.
        return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
#else
        return false;
#endif
    }();
    return has;
}

std::array<uint32_t, 8> blendPixels8Scalar(const int32_t red[8], const int32_t green[8], const int32_t blue[8],
                                           const int32_t alpha[8], const uint32_t dst[8], uint8_t selA,
                                           uint8_t selB, uint8_t selC, uint8_t selD, uint8_t fix) {
    std::array<uint32_t, 8> out{};
    // Masking drops bits above the low 8, so a lane of 0x1FF blends as 255, just as in the vector
    // form.
    for (int i = 0; i < 8; ++i)
        out[i] = gsBlendPixel(uint32_t(red[i]) & 0xFF, uint32_t(green[i]) & 0xFF, uint32_t(blue[i]) & 0xFF,
                              uint32_t(alpha[i]) & 0xFF, dst[i], selA, selB, selC, selD, fix);
    return out;
}

std::array<uint32_t, 8> blendPixels8(const int32_t red[8], const int32_t green[8], const int32_t blue[8],
                                     const int32_t alpha[8], const uint32_t dst[8], uint8_t selA, uint8_t selB,
                                     uint8_t selC, uint8_t selD, uint8_t fix) {
#if defined(__x86_64__) || defined(__i386__)
    if (gsCpuHasAvx2()) return blendPixels8Avx2(red, green, blue, alpha, dst, selA, selB, selC, selD, fix);
#endif
    return blendPixels8Scalar(red, green, blue, alpha, dst, selA, selB, selC, selD, fix);
}

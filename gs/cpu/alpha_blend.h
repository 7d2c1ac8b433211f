#pragma once
// The GS alpha blend: per colour channel ((A − B) × C >> 7) + D, clamped to 0..255,
// with A, B, D chosen from Cs, Cd, 0 and C from As, Ad, FIX by the ALPHA selects
// (select 3 acts as 2). The alpha itself is never blended: the result carries As.

#include <array>
#include <cstdint>

// One channel. The shift is arithmetic: (−1 × 1) >> 7 is −1.
inline int32_t gsBlendChannel(int32_t a, int32_t b, int32_t c, int32_t d) {
    const int32_t v = d + (((a - b) * c) >> 7);
    return v < 0 ? 0 : (v > 255 ? 255 : v);
}

// One pixel: source channels and alpha, the destination word (R in bits 0-7, A in
// 24-31). Returns the blended word with the source alpha in bits 24-31.
inline uint32_t gsBlendPixel(uint32_t rs, uint32_t gs, uint32_t bs, uint32_t as, uint32_t dst, uint8_t selA,
                             uint8_t selB, uint8_t selC, uint8_t selD, uint8_t fix) {
    const int32_t cs[3] = {int32_t(rs), int32_t(gs), int32_t(bs)};
    const int32_t cd[3] = {int32_t(dst & 0xFF), int32_t((dst >> 8) & 0xFF), int32_t((dst >> 16) & 0xFF)};
    const int32_t c = selC == 0 ? int32_t(as) : selC == 1 ? int32_t(dst >> 24) : int32_t(fix);
    uint32_t out = (as & 0xFF) << 24;
    for (int k = 0; k < 3; ++k) {
        const int32_t a = selA == 0 ? cs[k] : selA == 1 ? cd[k] : 0;
        const int32_t b = selB == 0 ? cs[k] : selB == 1 ? cd[k] : 0;
        const int32_t d = selD == 0 ? cs[k] : selD == 1 ? cd[k] : 0;
        out |= uint32_t(gsBlendChannel(a, b, c, d)) << (8 * k);
    }
    return out;
}

// Eight pixels at once (channels in the low 8 bits of each lane). Runs the AVX2 form
// when the processor has it, else the scalar twin; both give the same words.
std::array<uint32_t, 8> blendPixels8(const int32_t red[8], const int32_t green[8], const int32_t blue[8],
                                     const int32_t alpha[8], const uint32_t dst[8], uint8_t selA, uint8_t selB,
                                     uint8_t selC, uint8_t selD, uint8_t fix);

// The two forms behind blendPixels8, for comparison. The AVX2 one needs the
// processor's AVX2 (gsCpuHasAvx2).
std::array<uint32_t, 8> blendPixels8Scalar(const int32_t red[8], const int32_t green[8], const int32_t blue[8],
                                           const int32_t alpha[8], const uint32_t dst[8], uint8_t selA,
                                           uint8_t selB, uint8_t selC, uint8_t selD, uint8_t fix);
std::array<uint32_t, 8> blendPixels8Avx2(const int32_t red[8], const int32_t green[8], const int32_t blue[8],
                                         const int32_t alpha[8], const uint32_t dst[8], uint8_t selA, uint8_t selB,
                                         uint8_t selC, uint8_t selD, uint8_t fix);

// AVX2 and FMA both present (checked once).
bool gsCpuHasAvx2();

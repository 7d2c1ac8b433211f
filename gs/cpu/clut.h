#pragma once
// The CLUT unit: the 1 KiB palette buffer inside the GS (512 16-bit entries), filled
// from local memory by TEX0 writes as TEX0.CLD asks, and the colour of a texel index
// under CPSM, CSM, CSA and TEXA. The buffer, CBP0 and CBP1 live in GSCpuRaster
// (`clut`, `cbp0`, `cbp1`); GSCpuBackend::loadClut and GSCpuRaster::readClut/clutColor
// are its entry points. The helpers here are the pure parts, shared by the decoders
// and samplers.
//
// A 32-bit CLUT colour n (0..255) is entry n (low half) with entry n + 256 (high
// half); a 16-bit colour n (0..511) is entry n.

#include <cstdint>

#include "gs/gs_memory.h"

inline constexpr uint32_t kUnsupportedTexel = 0xFFFF00FFu;   // opaque magenta

// The TEXA register as the texture unit uses it.
struct TexaValues {
    uint32_t ta0 = 0;     // TEXA.TA0 (8 bits)
    bool aem = false;     // TEXA.AEM
    uint32_t ta1 = 0;     // TEXA.TA1 (8 bits)
};

// PSMT8, PSMT4, PSMT8H, PSMT4HL, PSMT4HH: the formats of fewer than 16 bits.
inline bool isIndexedPsm(uint32_t psm) {
    const GSPsmInfo& i = gsPsmInfo(static_cast<uint8_t>(psm));
    return i.supported && i.bitsPerPixel <= 8;
}
// The indexed formats with 16 palette colours: PSMT4, PSMT4HL, PSMT4HH.
inline bool isFourBitPsm(uint32_t psm) {
    const GSPsmInfo& i = gsPsmInfo(static_cast<uint8_t>(psm));
    return i.supported && i.bitsPerPixel == 4;
}
// PSMCT16 and PSMCT16S palettes.
inline bool isClut16(uint32_t cpsm) { return cpsm == 2 || cpsm == 10; }

// 16-bit RGBA5551 to RGBA8: each 5-bit channel shifted left by 3 (low bits zero),
// bit 15 carried to bit 31 (the rest of alpha is 0); the caller applies TEXA.
inline uint32_t expand16(uint32_t c) {
    return ((c & 0x1Fu) << 3) | (((c >> 5) & 0x1Fu) << 11) | (((c >> 10) & 0x1Fu) << 19) |
           ((c & 0x8000u) << 16);
}

// The TEXA rule on raw texels, with TA0 and TA1 given in bits 24-31: a 24-bit colour
// takes TA0, or alpha 0 when AEM is set and it is black; a 16-bit colour takes TA1 when
// bit 15 is set, else the same as a 24-bit colour with bits 0-14 for black. Static:
// files built for AVX2 include this header too.
static inline uint32_t texaColour24(uint32_t word, bool aem, uint32_t ta0) {
    const uint32_t rgb = word & 0xFFFFFFu;
    return (aem && rgb == 0) ? 0u : (rgb | ta0);
}
static inline uint32_t texaColour16(uint32_t half, bool aem, uint32_t ta0, uint32_t ta1) {
    const uint32_t alpha = (half & 0x8000u) ? ta1 : ((aem && (half & 0x7FFFu) == 0) ? 0u : ta0);
    return (expand16(half) & 0xFFFFFFu) | alpha;
}

// Sets the alpha of a colour as TEXA does for format m (a CPSM or a texture PSM):
// 24-bit colours take TA0, or 0 when AEM is set and RGB is black; 16-bit colours
// (bit 15 at bit 31, see expand16) take TA1 when bit 15 is set, else as 24-bit; every
// other format keeps the colour.
inline uint32_t applyTexa(const TexaValues& texa, uint32_t m, uint32_t c) {
    const uint32_t ta0 = (texa.ta0 & 0xFFu) << 24;
    if (m == 2 || m == 10) {
        if (c & 0x80000000u) return ((texa.ta1 & 0xFFu) << 24) | (c & 0xFFFFFFu);
        return texaColour24(c, texa.aem, ta0);
    }
    if (m == 1) return texaColour24(c, texa.aem, ta0);
    return c;
}

// The colour of texel index n of a texture of format psm through the CLUT buffer.
// CPSM other than 0, 1, 2, 10 gives opaque magenta (without TEXA).
uint32_t clutColorOf(const uint16_t clut[512], uint32_t n, uint32_t cpsm, uint32_t csm, uint32_t csa, uint32_t psm,
                     const TexaValues& texa);

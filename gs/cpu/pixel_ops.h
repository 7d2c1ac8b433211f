#pragma once
// Per-pixel rules of the GS pixel pipeline shared by every primitive path (points and
// lines, sprites, the generic triangle worker): the pixel size of each format, the
// alpha test with its AFAIL write mask, the destination alpha test, fog, and the
// 16-bit expand/pack of colour words.

#include <cstdint>

#include "gs/gs_memory.h"

// TEST register fields (GS bit positions).
namespace gstest {
inline bool ate(uint64_t test) { return (test & 1) != 0; }
inline uint32_t atst(uint64_t test) { return uint32_t(test >> 1) & 7; }
inline uint8_t aref(uint64_t test) { return uint8_t(test >> 4); }
inline uint32_t afail(uint64_t test) { return uint32_t(test >> 12) & 3; }
inline bool date(uint64_t test) { return ((test >> 14) & 1) != 0; }
inline uint32_t datm(uint64_t test) { return uint32_t(test >> 15) & 1; }
inline bool zte(uint64_t test) { return ((test >> 16) & 1) != 0; }
inline uint32_t ztst(uint64_t test) { return uint32_t(test >> 17) & 3; }
}  // namespace gstest

// Which parts of a pixel the alpha test lets through.
struct GSAlphaTestResult {
    bool writeColour = true;
    bool writeAlpha = true;
    bool writeZ = true;
};

// Bits per pixel of a PSM code; codes the GS does not know count as 32-bit.
inline uint32_t bitsPerPixel(uint8_t psm) { return gsPsmInfo(psm).bitsPerPixel; }

// The alpha test comparison: ATST 0 NEVER .. 7 NOTEQUAL; codes above 7 pass.
inline bool alphaTestPasses(uint32_t atst, uint32_t aref, uint32_t alpha) {
    switch (atst) {
    case 0: return false;
    case 1: return true;
    case 2: return alpha < aref;
    case 3: return alpha <= aref;
    case 4: return alpha == aref;
    case 5: return alpha >= aref;
    case 6: return alpha > aref;
    case 7: return alpha != aref;
    default: return true;
    }
}

// The alpha test of TEST (ATE, ATST, AREF) and, on failure, what AFAIL still writes.
// RGB_ONLY keeps the alpha byte only where the frame has a separate one (PSMCT32):
// on every other format the colour write carries the whole pixel.
inline GSAlphaTestResult evaluateAlphaTest(uint64_t test, uint8_t alpha, uint8_t psm) {
    if (!gstest::ate(test)) return {true, true, true};
    const uint8_t ref = gstest::aref(test);
    if (alphaTestPasses(gstest::atst(test), ref, alpha)) return {true, true, true};
    switch (gstest::afail(test)) {
    case 0: return {false, false, false};  // KEEP
    case 1: return {true, true, false};    // FB_ONLY
    case 2: return {false, false, true};   // ZB_ONLY
    default: return {true, psm != 0, false};  // RGB_ONLY
    }
}

// DATE/DATM: the pixel is drawn only where the stored alpha bit equals DATM. Formats
// without an alpha bit (PSMCT24 and the rest) always pass.
inline bool destinationAlphaPasses(uint64_t test, uint8_t psm, uint32_t stored) {
    if (!gstest::date(test)) return true;
    const uint32_t m = gstest::datm(test);
    if (psm == 0) return (stored >> 31) == m;
    if (psm == 2 || psm == 10) return ((stored >> 15) & 1) == m;
    return true;
}

// Fog: the colour fades toward FOGCOL as F falls from 255 to 0.
inline uint8_t fogChannel(uint8_t c, uint8_t f, uint8_t fogc) {
    return uint8_t(((uint32_t(c) * f) >> 8) + ((uint32_t(fogc) * (255u - f)) >> 8));
}

// A 16-bit frame pixel as the working 32-bit value of the pipeline: the channels
// shifted up with their low bits zero, alpha 0x80 when bit 15 is set.
inline uint32_t expandColour16(uint32_t raw) {
    const uint32_t r = (raw & 0x1F) << 3;
    const uint32_t g = ((raw >> 5) & 0x1F) << 3;
    const uint32_t b = ((raw >> 10) & 0x1F) << 3;
    const uint32_t a = (raw & 0x8000) ? 0x80u : 0u;
    return r | (g << 8) | (b << 16) | (a << 24);
}

// A 32-bit colour word packed to R5 G5 B5 A1 (the top five bits of each channel, bit 31
// as the alpha bit).
inline uint32_t packColour16(uint32_t c) {
    return ((c >> 3) & 0x1F) | (((c >> 11) & 0x1F) << 5) | (((c >> 19) & 0x1F) << 10) | ((c >> 16) & 0x8000);
}

// The destination as the pipeline works on it: 16-bit formats expanded, PSMCT24 with
// the alpha that its missing byte reads as (0x80), everything else raw.
inline uint32_t workingDestination(uint8_t psm, uint32_t raw) {
    if (bitsPerPixel(psm) == 16) return expandColour16(raw);
    if (psm == 1) return (raw & 0x00FFFFFFu) | 0x80000000u;
    return raw;
}

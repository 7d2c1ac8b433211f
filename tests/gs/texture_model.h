#pragma once
// Test-only model of the GS texture unit, written from the register tables: the CLUT
// buffer and its loads, the colour of a texel index, texel conversion per format, the
// CLAMP wrap modes and both bilinear forms. It reads memory through gsmodel (its own
// placement model) and shares no code with gs/cpu.

#include <cmath>
#include <cstdint>
#include <cstring>

#include "tests/gs/gs_memory_model.h"

namespace texmodel {

struct Texa {
    uint32_t ta0 = 0, aem = 0, ta1 = 0;
};

inline bool fourBit(uint32_t psm) { return psm == 0x14 || psm == 0x24 || psm == 0x2C; }
inline bool eightBit(uint32_t psm) { return psm == 0x13 || psm == 0x1B; }
inline bool indexed(uint32_t psm) { return fourBit(psm) || eightBit(psm); }
inline bool pal16(uint32_t cpsm) { return cpsm == 2 || cpsm == 10; }

inline uint32_t rgb5551(uint32_t c) {
    const uint32_t r = (c & 31) * 8, g = ((c >> 5) & 31) * 8, b = ((c >> 10) & 31) * 8;
    return r | (g << 8) | (b << 16);
}

// TEXA for a 24-bit colour and for a 16-bit one (the colour's own bit 15 given apart).
inline uint32_t alpha24(const Texa& t, uint32_t rgb) { return (t.aem && rgb == 0) ? 0 : t.ta0; }
inline uint32_t alpha16(const Texa& t, uint32_t raw) {
    if (raw & 0x8000) return t.ta1;
    return (t.aem && (raw & 0x7FFF) == 0) ? 0 : t.ta0;
}

struct Clut {
    uint16_t e[512] = {};

    // Position in the CLUT source of palette slot i under CSM1: colours lie in 8 x 2
    // strips, so bit 4 of the slot picks the right half and bit 3 the second row.
    static void csm1Position(uint32_t i, uint32_t& x, uint32_t& y) {
        x = (i & 7) + ((i >> 4) & 1) * 8;
        y = ((i >> 3) & 1) + (i >> 5) * 2;
    }

    // The load of a TEX0 write that asks for one.
    void load(const uint8_t* mem, uint32_t psm, uint32_t cbp, uint32_t cpsm, uint32_t csm, uint32_t csa,
              uint32_t cbw, uint32_t cou, uint32_t cov) {
        if (cpsm != 0 && cpsm != 1 && cpsm != 2 && cpsm != 10) return;
        const uint32_t n = fourBit(psm) ? 16 : 256;
        const uint32_t start = (pal16(cpsm) ? (csa & 31) : (csa & 15)) * 16;
        for (uint32_t slot = 0; slot < n; ++slot) {
            uint32_t dest;
            if (csm == 0 && !pal16(cpsm) && !fourBit(psm)) {
                // An 8-bit CSM1 table of 32-bit colours: CSA skips its first rows.
                if (slot < start) continue;
                dest = slot;
            } else {
                dest = (slot + start) % (pal16(cpsm) ? 512 : 256);
            }
            uint32_t x, y, w;
            if (csm == 1) {
                x = cou * 16 + slot;
                y = cov;
                w = cbw ? cbw : 1;
            } else {
                csm1Position(slot, x, y);
                w = 1;
            }
            const uint32_t v = gsmodel::read(mem, static_cast<uint8_t>(cpsm), cbp, w, x, y);
            if (pal16(cpsm)) {
                e[dest] = static_cast<uint16_t>(v);
            } else {
                e[dest] = static_cast<uint16_t>(v & 0xFFFF);
                e[dest + 256] = static_cast<uint16_t>(v >> 16);
            }
        }
    }

    uint32_t colour(uint32_t index, uint32_t psm, uint32_t cpsm, uint32_t csm, uint32_t csa, const Texa& t) const {
        uint32_t entry;
        if (pal16(cpsm)) {
            const uint32_t g = fourBit(psm) ? index % 16 : index % 256;
            entry = ((csa & 31) * 16 + g) % 512;
        } else {
            const uint32_t g = fourBit(psm) ? index % 16 : index % 256;
            const uint32_t row = (csa & 15);
            if (eightBit(psm) && csm == 0) {
                const uint32_t r = row + g / 16;   // 16-colour rows, stuck on the last one
                entry = (r > 15 ? 15 : r) * 16 + g % 16;
            } else {
                entry = (row * 16 + g) % 256;
            }
        }
        switch (cpsm) {
        case 0: return e[entry] | (uint32_t(e[entry + 256]) << 16);
        case 1: {
            const uint32_t rgb = e[entry] | (uint32_t(e[entry + 256] & 0xFF) << 16);
            return rgb | (alpha24(t, rgb) << 24);
        }
        case 2: case 10: return rgb5551(e[entry]) | (alpha16(t, e[entry]) << 24);
        default: return 0xFFFF00FFu;
        }
    }
};

struct Tex {
    uint32_t tbp0 = 0, tbw = 1, psm = 0, width = 1, height = 1;
    uint32_t cpsm = 0, csm = 0, csa = 0;
    Texa texa;
};

// The RGBA8 texel at (x, y) of a texture, as the texture unit sees it.
inline uint32_t texel(const uint8_t* mem, const Clut& clut, const Tex& t, uint32_t x, uint32_t y) {
    const uint32_t w = t.tbw ? t.tbw : 1;
    const uint32_t raw = gsmodel::read(mem, static_cast<uint8_t>(t.psm), t.tbp0, w, x, y);
    switch (t.psm) {
    case 0x00: case 0x30: return raw;
    case 0x01: return raw | (alpha24(t.texa, raw) << 24);
    case 0x31: return raw;
    case 0x02: case 0x0A: return rgb5551(raw) | (alpha16(t.texa, raw) << 24);
    case 0x32: case 0x3A: return rgb5551(raw) | ((raw & 0x8000) ? 0x80000000u : 0);
    case 0x13: case 0x14: case 0x1B: case 0x24: case 0x2C:
        return clut.colour(raw, t.psm, t.cpsm, t.csm, t.csa, t.texa);
    default: return 0xFFFF00FFu;
    }
}

// CLAMP wrap on one axis.
inline int64_t wrap(int64_t c, uint32_t mode, int64_t n, int64_t lo, int64_t hi) {
    switch (mode) {
    case 0: return ((c % n) + n) % n;   // n is a power of two
    case 1: return c < 0 ? 0 : (c >= n ? n - 1 : c);
    case 2: {
        int64_t r = c < lo ? lo : c;
        return r > hi ? hi : r;
    }
    default: return (c & lo) | hi;
    }
}

inline uint32_t ch(uint32_t t, int i) { return (t >> (8 * i)) & 0xFF; }

// Fixed-point bilinear with the weights of the decoded-texture samplers.
inline uint32_t bilinearFixed(uint32_t t00, uint32_t t10, uint32_t t01, uint32_t t11, uint32_t fu, uint32_t fv) {
    const uint32_t a = (256 - fu) * (256 - fv) / 256, b = fu * (256 - fv) / 256, c = (256 - fu) * fv / 256;
    const uint32_t d = 256 - a - b - c;
    uint32_t out = 0;
    for (int i = 0; i < 4; ++i)
        out |= ((a * ch(t00, i) + b * ch(t10, i) + c * ch(t01, i) + d * ch(t11, i)) / 256) << (8 * i);
    return out;
}

// Float bilinear of the direct sampler.
inline uint32_t bilinearFloat(uint32_t t00, uint32_t t10, uint32_t t01, uint32_t t11, float fu, float fv) {
    uint32_t out = 0;
    for (int i = 0; i < 4; ++i) {
        const float top = std::fma(float(ch(t10, i)) - float(ch(t00, i)), fu, float(ch(t00, i)));
        const float bot = std::fma(float(ch(t11, i)) - float(ch(t01, i)), fu, float(ch(t01, i)));
        float c = std::fma(bot - top, fv, top);
        long r = std::lround(c);
        r = r < 0 ? 0 : (r > 255 ? 255 : r);
        out |= uint32_t(r) << (8 * i);
    }
    return out;
}

}  // namespace texmodel

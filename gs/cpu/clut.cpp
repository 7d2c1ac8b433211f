/*
 * Loads palettes from GS memory into the CLUT buffer and turns texel indices into colours through
 * it. loadClut takes the lock and decides from CLD whether to load; readClut then copies the
 * entries and, if one changed, advances clutGeneration and flags the row hashes, which
 * rehashClutRows recomputes. Lookups must place entries by the same CSA and CSM rules as the load.
 */
#include "gs/cpu/clut.h"

#include <mutex>

#include "gs/cpu/gs_cpu_backend.h"
#include "gs/cpu/texture_cache.h"

uint32_t clutColorOf(const uint16_t clut[512], uint32_t n, uint32_t cpsm, uint32_t csm, uint32_t csa, uint32_t psm,
                     const TexaValues& texa) {
    const bool c16 = isClut16(cpsm);
    const uint32_t g = isFourBitPsm(psm) ? (n & 15) : (n & 255);
    // CSA counts steps of 16 entries: CSA 3 with index 5 gives entry 53.
    const uint32_t f = (csa & (c16 ? 31u : 15u)) * 16;
    uint32_t k = (f + g) & (c16 ? 511u : 255u);
    const uint32_t p = psm & 63;
    if ((p == GSPsm::PSMT8 || p == GSPsm::PSMT8H) && !c16 && csm == 0) {
        // CSM1 with an 8-bit index: CSA moves whole 16-colour rows, and rows past the
        // end of the 256-colour table stay on the last one.
        const uint32_t fp = f + (g & 0xF0);
        // With CSA 15 and index 0x25, fp is 240 + 32 = 272, past the end, so the entry is 240 + 5
        // = 245; the plain wrap above would have given 21.
        k = (fp < 256 ? fp : 240) | (g & 15);
    }
    uint32_t colour;
    switch (cpsm) {
    case 0: colour = uint32_t(clut[k]) | (uint32_t(clut[k + 256]) << 16); break;
    case 1: colour = (uint32_t(clut[k]) | (uint32_t(clut[k + 256]) << 16)) & 0xFFFFFFu; break;
    case 2: case 10: colour = expand16(clut[k]); break;
    default: return kUnsupportedTexel;
    }
    return applyTexa(texa, cpsm, colour);
}

uint32_t GSCpuRaster::clutColor(uint32_t n, uint32_t cpsm, uint32_t csm, uint32_t csa, uint32_t psm,
                                 const GSDrawState& state) const {
    return clutColorOf(clut, n, cpsm, csm, csa, psm, TexaValues{state.ta0, state.aem != 0, state.ta1});
}

void GSCpuBackend::loadClut(const GSTex0& tex0, const GSTexClut& texclut) {
    std::lock_guard<std::mutex> lock(mutex);
    // Textures without a palette leave cbp0 and cbp1 untouched as well as the buffer.
    if (vram == nullptr || !isIndexedPsm(tex0.psm)) return;
    switch (tex0.cld) {
    case 1: readClut(tex0, texclut); break;
    case 2: cbp0 = tex0.cbp; readClut(tex0, texclut); break;
    case 3: cbp1 = tex0.cbp; readClut(tex0, texclut); break;
    case 4:
        // Only the address is compared, so a palette rewritten in place at the same CBP is not
        // reloaded by this mode.
        if (tex0.cbp != cbp0) {
            cbp0 = tex0.cbp;
            readClut(tex0, texclut);
        }
        break;
    case 5:
        if (tex0.cbp != cbp1) {
            cbp1 = tex0.cbp;
            readClut(tex0, texclut);
        }
        break;
    default: break;   // 0: keep; 6, 7: no load
    }
}

// Does not lock; loadClut calls it with the mutex held.
void GSCpuRaster::readClut(const GSTex0& tex0, const GSTexClut& texclut) {
    if (vram == nullptr) return;
    const uint32_t cpsm = tex0.cpsm;
    if (cpsm != 0 && cpsm != 1 && cpsm != 2 && cpsm != 10) return;
    const bool fourBit = isFourBitPsm(tex0.psm);
    const bool c16 = isClut16(cpsm);
    const uint32_t count = fourBit ? 16 : 256;
    const uint32_t offset = (tex0.csa & (c16 ? 31u : 15u)) * 16;
    const bool csm2 = tex0.csm == 1;
    // In this case source and destination share the index and the loop starts at the CSA offset:
    // CSA 2 refreshes colours 32..255 and keeps 0..31.
    const bool shifted = tex0.csm == 0 && !c16 && !fourBit;
    const uint32_t width = csm2 ? (texclut.cbw ? texclut.cbw : 1u) : 1u;
    const uint32_t entryMask = c16 ? 511u : 255u;
    bool changed = false;
    // Writes only differences, so reloading an identical palette leaves the generation and row
    // hashes valid.
    auto put = [&](uint32_t k, uint16_t v) {
        if (clut[k] != v) {
            clut[k] = v;
            changed = true;
        }
    };
    for (uint32_t i = shifted ? offset : 0; i < count; ++i) {
        uint32_t x, y;
        if (csm2) {
            x = uint32_t(texclut.cou) * 16 + i;
            y = texclut.cov;
        } else {
            // CSM1 stores colours in 8x2 blocks: index bits 3 and 4 trade places.
            const uint32_t j = (i & ~0x18u) | ((i & 8) << 1) | ((i & 16) >> 1);
            // Index 8 becomes j = 16, at x 0, y 1; index 16 becomes j = 8, at x 8, y 0.
            x = j & 15;
            y = j >> 4;
        }
        const uint32_t texel = gsFetchTexel(&pageCache, vram, static_cast<uint8_t>(cpsm), tex0.cbp, width, x, y);
        // Unshifted loads wrap: a 16-bit palette with CSA 31 puts colour 20 at (20 + 496) & 511 =
        // 4.
        const uint32_t k = (shifted ? i : i + offset) & entryMask;
        if (c16) {
            put(k, static_cast<uint16_t>(texel));
        } else {
            put(k, static_cast<uint16_t>(texel));
            put(k + 256, static_cast<uint16_t>(texel >> 16));
        }
    }
    if (changed) {
        clutGeneration += 1;
        rowHashesDirty = true;
    }
}

void GSCpuRaster::rehashClutRows() {
    // Each row hashes 16 entries together with their partners 256 higher, so the 16 rows cover all
    // 512 entries, whichever palette width filled them.
    for (uint32_t r = 0; r < 16; ++r) {
        uint64_t h = kFnvOffsetBasis;
        for (uint32_t e = 16 * r; e < 16 * r + 16; ++e)
            h = fnvFold(h, uint64_t(clut[e]) | (uint64_t(clut[e + 256]) << 16));
        rowHash[r] = clutRowFinalize(h);
    }
    rowHashesDirty = false;
}

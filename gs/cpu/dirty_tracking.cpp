#include "gs/cpu/dirty_tracking.h"

#include <algorithm>

#include "gs/cpu/gs_cpu_backend.h"
#include "gs/cpu/texture_page_cache.h"

namespace {

struct Geometry {
    uint32_t pageW, pageH, blockW, blockH, blockShift;
};

Geometry geometryOf(uint8_t psm) {
    switch (psm & 63) {
    case GSPsm::PSMCT16: case GSPsm::PSMCT16S: case GSPsm::PSMZ16: case GSPsm::PSMZ16S: return {64, 64, 16, 8, 7};
    case GSPsm::PSMT8: return {128, 64, 16, 16, 8};
    case GSPsm::PSMT4: return {128, 128, 32, 16, 9};
    default: return {64, 32, 8, 8, 6};
    }
}

// Block numbers of a page by block position, for the formats marked by arrangement.
constexpr uint8_t kArrangeCT32[32] = {0,  1,  4,  5,  16, 17, 20, 21, 2,  3,  6,  7,  18, 19, 22, 23,
                                      8,  9,  12, 13, 24, 25, 28, 29, 10, 11, 14, 15, 26, 27, 30, 31};
constexpr uint8_t kArrangeCT16[32] = {0,  2,  8,  10, 1,  3,  9,  11, 4,  6,  12, 14, 5,  7,  13, 15,
                                      16, 18, 24, 26, 17, 19, 25, 27, 20, 22, 28, 30, 21, 23, 29, 31};

struct Arrangement {
    const uint8_t* blocks;
    uint8_t xorMask;       // the depth formats' arrangement is the colour one XOR 24
    uint32_t across, down; // blocks per page row and column
};

bool arrangementOf(uint8_t psm, Arrangement& a) {
    switch (psm & 63) {
    case GSPsm::PSMCT32: case GSPsm::PSMCT24: a = {kArrangeCT32, 0, 8, 4}; return true;
    case GSPsm::PSMZ32: case GSPsm::PSMZ24: a = {kArrangeCT32, 24, 8, 4}; return true;
    case GSPsm::PSMT8: a = {kArrangeCT32, 0, 8, 4}; return true;
    case GSPsm::PSMT4: a = {kArrangeCT16, 0, 4, 8}; return true;
    default: return false;
    }
}

// Calls fn(block) for one block of every block-sized cell the rectangle touches,
// located through the layout itself. Returns false when the format has no layout.
template <typename Fn>
void forEachBlock(uint8_t psm, uint32_t base, uint32_t bw, uint64_t x, uint64_t y, uint64_t w, uint64_t h,
                  const Geometry& g, Fn&& fn) {
    const uint64_t xEnd = x + w, yEnd = y + h;
    for (uint64_t yy = y & ~uint64_t(g.blockH - 1); yy < yEnd; yy += g.blockH) {
        uint64_t xx = x & ~uint64_t(g.blockW - 1);
        while (xx < xEnd) {
            const GSRowLocation loc =
                gsLocateRow(psm, base, bw, static_cast<uint32_t>(xx), static_cast<uint32_t>(yy));
            if (!loc.row) return;
            const uint64_t segStart = xx - xx % loc.rowLength;
            const uint64_t segEnd = segStart + loc.rowLength;
            for (; xx < segEnd && xx < xEnd; xx += g.blockW)
                fn(((loc.pageBase + loc.row[xx - segStart]) >> g.blockShift) & 16383);
        }
    }
}

}  // namespace

void GSCpuBackend::markWrittenRect(uint8_t psm, uint32_t base, uint32_t bw, uint32_t x32, uint32_t y32, uint32_t w32,
                                   uint32_t h32) {
    if (w32 == 0 || h32 == 0) return;
    const uint32_t bwp = std::max<uint32_t>(bw, 1);
    const Geometry g = geometryOf(psm);
    const uint64_t x = x32, y = y32, w = w32, h = h32;
    // PSMT8 and PSMT4 pages are two width units wide: with a width of 1 every row of
    // pages lies over the same pages, which only the block-by-block walk follows.
    const bool narrowPaletted = ((psm & 63) == GSPsm::PSMT8 || (psm & 63) == GSPsm::PSMT4) && bwp < 2;
    const bool aligned = (base & 31) == 0 && !narrowPaletted;

    if (aligned && w >= 2ull * g.pageW && h >= 2ull * g.pageH) {
        const uint64_t ppr = std::max<uint64_t>(uint64_t(bwp) * 64 / g.pageW, 1);
        const uint64_t c0 = x / g.pageW, c1 = (x + w - 1) / g.pageW;
        const uint64_t r0 = y / g.pageH, r1 = (y + h - 1) / g.pageH;
        if ((r1 - r0 + 1) * ppr >= 512) {
            committed.fill();
        } else {
            for (uint64_t r = r0; r <= r1; ++r)
                for (uint64_t c = c0; c <= c1; ++c)
                    committed.markPage(static_cast<uint32_t>(((base >> 5) + r * ppr + c) & 511), 0xFFFFFFFFu);
        }
        committedDirtyAny = true;
        return;
    }

    Arrangement a;
    if (aligned && arrangementOf(psm, a)) {
        const bool paletted = (psm & 63) == GSPsm::PSMT8 || (psm & 63) == GSPsm::PSMT4;
        const uint64_t ppr = paletted ? std::max<uint32_t>(bwp >> 1, 1) : bwp;
        const uint64_t bx0 = x / g.blockW, bx1 = (x + w - 1) / g.blockW;
        const uint64_t by0 = y / g.blockH, by1 = (y + h - 1) / g.blockH;
        const uint64_t pc0 = bx0 / a.across, pc1 = bx1 / a.across;
        const uint64_t pr0 = by0 / a.down, pr1 = by1 / a.down;
        for (uint64_t pr = pr0; pr <= pr1; ++pr) {
            const uint32_t rowLo = pr == pr0 ? by0 % a.down : 0;
            const uint32_t rowHi = pr == pr1 ? by1 % a.down : a.down - 1;
            for (uint64_t pc = pc0; pc <= pc1; ++pc) {
                const uint32_t colLo = pc == pc0 ? bx0 % a.across : 0;
                const uint32_t colHi = pc == pc1 ? bx1 % a.across : a.across - 1;
                uint32_t mask = 0;
                if (rowLo == 0 && colLo == 0 && rowHi == a.down - 1 && colHi == a.across - 1) {
                    mask = 0xFFFFFFFFu;
                } else {
                    for (uint32_t br = rowLo; br <= rowHi; ++br)
                        for (uint32_t bc = colLo; bc <= colHi; ++bc)
                            mask |= 1u << (a.blocks[br * a.across + bc] ^ a.xorMask);
                }
                committed.markPage(static_cast<uint32_t>(((base >> 5) + pr * ppr + pc) & 511), mask);
            }
        }
        committedDirtyAny = true;
        return;
    }

    bool marked = false;
    forEachBlock(psm, base, bwp, x, y, w, h, g, [&](uint32_t block) {
        committed.markBlock(block);
        marked = true;
    });
    if (marked) committedDirtyAny = true;
}

void computeTextureFootprint(TextureFootprint& fp, uint8_t psm, uint32_t tbp0, uint32_t tbw, uint32_t width,
                             uint32_t height) {
    fp.count = 0;
    if (width == 0 || height == 0) return;
    const Geometry g = geometryOf(psm);
    auto record = [&fp](uint32_t block) {
        const int16_t page = static_cast<int16_t>(block >> 5);
        const uint32_t bit = 1u << (block & 31);
        if (fp.count <= 16) {
            for (uint16_t i = 0; i < fp.count; ++i)
                if (fp.pages[i] == page) {
                    fp.blockMasks[i] |= bit;
                    return;
                }
            if (fp.count < 16) {
                fp.pages[fp.count] = page;
                fp.blockMasks[fp.count] = bit;
                ++fp.count;
                return;
            }
            // A seventeenth page: fall back to whole pages.
            for (uint64_t& w : fp.pageBitmap) w = 0;
            for (uint16_t i = 0; i < 16; ++i)
                fp.pageBitmap[(fp.pages[i] & 511) >> 6] |= uint64_t(1) << (fp.pages[i] & 63);
            fp.count = TextureFootprint::kPageMode;
        }
        fp.pageBitmap[(page & 511) >> 6] |= uint64_t(1) << (page & 63);
    };
    forEachBlock(psm, tbp0, std::max<uint32_t>(tbw, 1), 0, 0, width, height, g, record);
}

bool GSCpuBackend::isFootprintStale(const TextureFootprint& fp) const {
    if (!committedDirtyAny || fp.count == 0) return false;
    if (fp.count == TextureFootprint::kPageMode) {
        for (int i = 0; i < 8; ++i)
            if (fp.pageBitmap[i] & committed.pageBits[i]) return true;
        return false;
    }
    for (uint16_t i = 0; i < fp.count && i < 16; ++i) {
        const uint32_t p = static_cast<uint32_t>(fp.pages[i]) & 511;
        if (committed.pageMarked(p) && (fp.blockMasks[i] & committed.blockMasks[p])) return true;
    }
    return false;
}

void GSCpuBackend::purgeStaleTextures() {
    if (!committedDirtyAny) return;
    freeStaleTextureSlots();
    committed.clear();
    committedDirtyAny = false;
}

void GSCpuBackend::textureFlush() {
    std::lock_guard<std::mutex> lock(mutex);
    pageCache.clear();
    invalidateTexturePageCache(this);
    for (int i = 0; i < 8; ++i) {
        const uint64_t bits = pending.pageBits[i];
        if (!bits) continue;
        committed.pageBits[i] |= bits;
        pending.pageBits[i] = 0;
        committedDirtyAny = true;
        for (int k = 0; k < 64; ++k) {
            const int page = i * 64 + k;
            committed.blockMasks[page] |= pending.blockMasks[page];
            pending.blockMasks[page] = 0;
        }
    }
    purgeStaleTextures();
}

void GSCpuBackend::invalidateAllTextures() {
    std::lock_guard<std::mutex> lock(mutex);
    invalidateAllTexturesNoLock();
}

void GSCpuBackend::invalidateAllTexturesNoLock() {
    pageCache.clear();
    invalidateTexturePageCache(this);
    freeAllTextureSlots();
    for (int16_t& b : buckets) b = -1;
    for (uint64_t& r : rowHash) r = 0;
    rowHashesDirty = true;
    clutHashGeneration = ~uint64_t(0);
    clutHash = 0;
    // Both sets full: the next TEXFLUSH drops again whatever is decoded before it.
    committed.fill();
    pending.fill();
    cacheEpoch += 1;
    clutGeneration += 1;
    serialCounter += 1;
    committedDirtyAny = true;
    mruSlot = 0;
    clock = 0;
}

/*
 * Records which blocks of GS memory have been written and uses the record to drop decoded textures
 * that lie over them. Memory is seen as 512 pages of 32 blocks, with one mask per page.
 * markWrittenRect adds to the committed set, computeTextureFootprint lists the blocks a texture
 * reads in the same numbering, and isFootprintStale intersects the two. textureFlush folds the
 * pending set into the committed one and purges. The GSCpuBackend methods take the mutex; the
 * GSCpuRaster ones do not lock.
 */
#include "gs/cpu/dirty_tracking.h"

#include <algorithm>

#include "gs/cpu/gs_cpu_backend.h"
#include "gs/cpu/texture_page_cache.h"

namespace {

// Calls fn(block) for one block of every block-sized cell the rectangle touches,
// located through the layout itself. Returns false when the format has no layout.
template <typename Fn>
void forEachBlock(uint8_t psm, uint32_t base, uint32_t bw, uint64_t x, uint64_t y, uint64_t w, uint64_t h,
                  const GSPsmInfo& g, Fn&& fn) {
    // The ends are 64-bit so that a start plus a size can't wrap.
    const uint64_t xEnd = x + w, yEnd = y + h;
    // Rounds down to the cell holding the first row, which needs block sizes that are powers of
    // two: y = 13 with 8-row blocks starts at 8.
    for (uint64_t yy = y & ~uint64_t(g.blockHeight - 1); yy < yEnd; yy += g.blockHeight) {
        uint64_t xx = x & ~uint64_t(g.blockWidth - 1);
        while (xx < xEnd) {
            const GSRowLocation loc =
                gsLocateRow(psm, base, bw, static_cast<uint32_t>(xx), static_cast<uint32_t>(yy));
            // Without a layout the walk ends here and fn is not called, so markWrittenRect leaves
            // its marked flag false.
            if (!loc.row) return;
            const uint64_t segStart = xx - xx % loc.rowLength;
            const uint64_t segEnd = segStart + loc.rowLength;
            // The location holds for one row segment, so it is reused until xx leaves it. The
            // shift turns a pixel address into a block number, and the mask wraps it to the 16384
            // blocks of memory.
            for (; xx < segEnd && xx < xEnd; xx += g.blockWidth)
                fn(((loc.pageBase + loc.row[xx - segStart]) >> g.blockShift) & 16383);
        }
    }
}

}  // namespace

// Has three routes, from coarse to exact: whole pages for large aligned rectangles, block masks
// worked out per page for smaller ones, and a walk through the layout where page arithmetic
// doesn't hold.
void GSCpuRaster::markWrittenRect(uint8_t psm, uint32_t base, uint32_t bw, uint32_t x32, uint32_t y32, uint32_t w32,
                                   uint32_t h32) {
    if (w32 == 0 || h32 == 0) return;
    const uint32_t bwp = std::max<uint32_t>(bw, 1);
    const GSPsmInfo& g = gsPsmInfo(psm);
    const uint64_t x = x32, y = y32, w = w32, h = h32;
    // PSMT8 and PSMT4 pages are two width units wide: with a width of 1 every row of
    // pages lies over the same pages, which only the block-by-block walk follows.
    const bool narrowPaletted = g.pageWidth == 128 && bwp < 2;
    // base counts blocks, so its low five bits must be zero for the rectangle to start on a page
    // boundary.
    const bool aligned = (base & 31) == 0 && !narrowPaletted;

    // At two pages or more each way, every touched page is marked whole. This may mark edge blocks
    // that were not written, which can drop a texture needlessly but can't miss a stale one.
    if (aligned && w >= 2ull * g.pageWidth && h >= 2ull * g.pageHeight) {
        // Pages per buffer row: a width of 10 units is 640 pixels, so 10 pages of 64 or 5 pages of
        // 128.
        const uint64_t ppr = std::max<uint64_t>(uint64_t(bwp) * 64 / g.pageWidth, 1);
        const uint64_t c0 = x / g.pageWidth, c1 = (x + w - 1) / g.pageWidth;
        const uint64_t r0 = y / g.pageHeight, r1 = (y + h - 1) / g.pageHeight;
        // Once the touched page rows span 512 pages, the whole set is filled, which also bounds
        // the work for huge rectangles.
        if ((r1 - r0 + 1) * ppr >= 512) {
            committed.fill();
        } else {
            for (uint64_t r = r0; r <= r1; ++r)
                for (uint64_t c = c0; c <= c1; ++c)
                    committed.markPage(static_cast<uint32_t>(((base >> 5) + r * ppr + c) & 511), 0xFFFFFFFFu);
        }
        // isFootprintStale and purgeStaleTextures return early while this is false, so each path
        // that marks something must set it.
        committedDirtyAny = true;
        return;
    }

    // Block by block inside the pages the rectangle touches, from the arrangement.
    if (aligned && g.supported) {
        const uint64_t ppr = std::max<uint64_t>(uint64_t(bwp) * 64 / g.pageWidth, 1);
        // For 8x8 blocks, 8 across a page, x = 60 and w = 10 give block columns 7..8. They fall in
        // page columns 0 and 1: only column 7 of the first page and column 0 of the second are
        // marked.
        const uint64_t bx0 = x / g.blockWidth, bx1 = (x + w - 1) / g.blockWidth;
        const uint64_t by0 = y / g.blockHeight, by1 = (y + h - 1) / g.blockHeight;
        const uint64_t pc0 = bx0 / g.blocksAcross, pc1 = bx1 / g.blocksAcross;
        const uint64_t pr0 = by0 / g.blocksDown, pr1 = by1 / g.blocksDown;
        for (uint64_t pr = pr0; pr <= pr1; ++pr) {
            // Only the first and last page rows can be partly covered; those between run over all
            // their blocks. The columns below follow the same rule.
            const uint32_t rowLo = pr == pr0 ? by0 % g.blocksDown : 0;
            const uint32_t rowHi = pr == pr1 ? by1 % g.blocksDown : g.blocksDown - 1u;
            for (uint64_t pc = pc0; pc <= pc1; ++pc) {
                const uint32_t colLo = pc == pc0 ? bx0 % g.blocksAcross : 0;
                const uint32_t colHi = pc == pc1 ? bx1 % g.blocksAcross : g.blocksAcross - 1u;
                uint32_t mask = 0;
                if (rowLo == 0 && colLo == 0 && rowHi == g.blocksDown - 1u && colHi == g.blocksAcross - 1u) {
                    mask = 0xFFFFFFFFu;
                } else {
                    // Blocks are not numbered in reading order within a page, so the position goes
                    // through blockNumbers to find its mask bit.
                    for (uint32_t br = rowLo; br <= rowHi; ++br)
                        for (uint32_t bc = colLo; bc <= colHi; ++bc)
                            mask |= 1u << g.blockNumbers[br * g.blocksAcross + bc];
                }
                committed.markPage(static_cast<uint32_t>(((base >> 5) + pr * ppr + pc) & 511), mask);
            }
        }
        committedDirtyAny = true;
        return;
    }

    // Reached for a base inside a page, a paletted buffer one unit wide, or an unsupported format.
    bool marked = false;
    forEachBlock(psm, base, bwp, x, y, w, h, g, [&](uint32_t block) {
        committed.markBlock(block);
        marked = true;
    });
    if (marked) committedDirtyAny = true;
}

// Leaves count at 0 for an empty texture or a format without a layout, and isFootprintStale then
// reports it as not stale.
void computeTextureFootprint(TextureFootprint& fp, uint8_t psm, uint32_t tbp0, uint32_t tbw, uint32_t width,
                             uint32_t height) {
    fp.count = 0;
    if (width == 0 || height == 0) return;
    const GSPsmInfo& g = gsPsmInfo(psm);
    auto record = [&fp](uint32_t block) {
        const int16_t page = static_cast<int16_t>(block >> 5);
        const uint32_t bit = 1u << (block & 31);
        // Up to 16 pages are kept as a list with a block mask each. The test also tells list mode
        // from page mode, so kPageMode must stay above 16.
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
            // Moves the listed pages into a bitmap of eight 64-bit words: page 130 is bit 2 of
            // word 2. The block masks are not used from here on.
            for (uint16_t i = 0; i < 16; ++i)
                fp.pageBitmap[(fp.pages[i] & 511) >> 6] |= uint64_t(1) << (fp.pages[i] & 63);
            fp.count = TextureFootprint::kPageMode;
        }
        // Takes the seventeenth page itself, then every later block.
        fp.pageBitmap[(page & 511) >> 6] |= uint64_t(1) << (page & 63);
    };
    forEachBlock(psm, tbp0, std::max<uint32_t>(tbw, 1), 0, 0, width, height, g, record);
}

bool GSCpuRaster::isFootprintStale(const TextureFootprint& fp) const {
    if (!committedDirtyAny || fp.count == 0) return false;
    if (fp.count == TextureFootprint::kPageMode) {
        // In page mode a write anywhere in a shared page counts, even to blocks the texture
        // doesn't use.
        for (int i = 0; i < 8; ++i)
            if (fp.pageBitmap[i] & committed.pageBits[i]) return true;
        return false;
    }
    // In list mode a write to another block of the same page leaves the texture valid.
    for (uint16_t i = 0; i < fp.count && i < 16; ++i) {
        const uint32_t p = static_cast<uint32_t>(fp.pages[i]) & 511;
        if (committed.pageMarked(p) && (fp.blockMasks[i] & committed.blockMasks[p])) return true;
    }
    return false;
}

void GSCpuRaster::purgeStaleTextures() {
    if (!committedDirtyAny) return;
    // Must come before the clear, which erases the record of what was written.
    freeStaleTextureSlots();
    committed.clear();
    committedDirtyAny = false;
}

void GSCpuBackend::textureFlush() {
    std::lock_guard<std::mutex> lock(mutex);
    // Cached page contents go first, so later texture reads don't see memory as it was before the
    // flush.
    pageCache.clear();
    invalidateTexturePageCache(this);
    for (int i = 0; i < 8; ++i) {
        const uint64_t bits = pending.pageBits[i];
        // A group of 64 pages with no pending bit is skipped, so a pending block mask counts only
        // if its page bit is set too.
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
    // Runs after the merge, so textures over pending writes are dropped in this same flush.
    purgeStaleTextures();
}

void GSCpuBackend::invalidateAllTextures() {
    std::lock_guard<std::mutex> lock(mutex);
    invalidateAllTexturesNoLock();
}

// The caller must hold the mutex, as invalidateAllTextures does.
void GSCpuRaster::invalidateAllTexturesNoLock() {
    pageCache.clear();
    invalidateTexturePageCache(this);
    freeAllTextureSlots();
    // The slots have just been freed, so no bucket may go on pointing at one.
    for (int16_t& b : buckets) b = -1;
    for (uint64_t& r : rowHash) r = 0;
    rowHashesDirty = true;
    // All ones can't match clutGeneration in practice, since that counts up by one, so the zeroed
    // hash isn't taken as current.
    clutHashGeneration = ~uint64_t(0);
    clutHash = 0;
    // Both sets full: the next TEXFLUSH drops again whatever is decoded before it.
    committed.fill();
    pending.fill();
    // These counters move on rather than restart, so a value remembered from before the reset no
    // longer matches.
    cacheEpoch += 1;
    clutGeneration += 1;
    serialCounter += 1;
    committedDirtyAny = true;
    mruSlot = 0;
    clock = 0;
}

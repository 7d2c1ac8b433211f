// GS memory coherence between the embedded CPU backend and the GPU render targets.

#include "gs/vulkan/vk_coherence.h"

#include <algorithm>
#include <cstring>

#include "gs/gs_memory.h"
#include "gs/vulkan/vk_profile.h"
#include "gs/vulkan/vk_recording.h"
#include "gs/vulkan/vk_targets.h"

namespace {

using Impl = GSVulkanBackend::Impl;

// Byte masks in this code hold one bit per byte of a 64-byte unit, bit 0 for the lowest address,
// so all ones stands for a complete unit. In a target's cpuBytes, a set bit means GS memory is
// newer than the image in that byte.
constexpr uint64_t kAllBytes = ~uint64_t(0);

bool overlaps(const RenderTarget& t, uint32_t first, uint32_t end) {
    return pageRangesOverlap(first, end, t.firstPage, t.endPage());
}

// Where each unit cell of a page lies among the page's 128 units, for a buffer whose
// base is a whole page (the swizzle within a page does not depend on the page then).
struct UnitCellTable {
    // While this is false, walkUnits leaves the format to the address walk, so a default table is
    // a valid answer for a format that cannot be tabled.
    bool ok = false;
    uint8_t cellShiftX = 3, cellShiftY = 1;    // log2 of the unit's width and height
    uint8_t pageShiftX = 6, pageShiftY = 5;    // log2 of the page's width and height
    bool halfWidthRows = false;                // PSMT8/PSMT4 rows hold width / 2 pages
    uint8_t unit[128] = {};                    // [cell row * cells across + cell column]
};

// Needs a non-zero argument, since __builtin_clz is undefined for 0. The result is exact for
// powers of two, which the unit and page sizes are: 8 has 28 leading zeros and gives 3.
uint32_t log2Of(uint32_t v) { return 31 - uint32_t(__builtin_clz(v)); }

// Samples the top-left pixel of each unit cell of the page at base 0 and records which unit it
// falls in. For the 32-bit formats that is 64 / 8 = 8 cells across and 32 / 2 = 16 down, which
// makes the 128 entries.
UnitCellTable makeCellTable(uint8_t psm) {
    UnitCellTable t;
    const UnitShape s = unitShape(psm);
    if (!s.ok) return t;
    const PageShape page = pageSize(psm);
    const uint8_t p = psm & 63;
    t.halfWidthRows = p == GSPsm::PSMT8 || p == GSPsm::PSMT4;
    t.cellShiftX = uint8_t(log2Of(s.width));
    t.cellShiftY = uint8_t(log2Of(s.height));
    t.pageShiftX = uint8_t(log2Of(page.width));
    t.pageShiftY = uint8_t(log2Of(page.height));
    const uint32_t across = page.width / s.width;
    for (uint32_t cy = 0; cy * s.height < page.height; ++cy)
        for (uint32_t cx = 0; cx < across; ++cx) {
            // The half-width formats are located with a buffer width of 2, the smallest that gives
            // them one full page per row.
            const GSRowLocation loc = gsLocateRow(psm, 0, t.halfWidthRows ? 2 : 1, cx * s.width, cy * s.height);
            if (loc.row == nullptr) return UnitCellTable{};
            // The row gives a pixel index in units of the format's own pixel size. Multiplying by
            // the bits per pixel and dividing by the 512 bits of a unit gives the unit: index 16
            // at 32 bits is 512 >> 9 = 1.
            const uint64_t index = uint64_t(loc.pageBase) + loc.row[(cx * s.width) & (loc.rowLength - 1)];
            t.unit[cy * across + cx] = uint8_t(((index * s.bits) >> 9) & 127);
        }
    t.ok = true;
    return t;
}

const UnitCellTable& cellTable(uint8_t psm) {
    // Built once, on first use, for all 64 format codes. gsEnsureSwizzleTables has to come first,
    // because makeCellTable reads the swizzle through gsLocateRow.
    static const std::array<UnitCellTable, 64> tables = [] {
        gsEnsureSwizzleTables();
        std::array<UnitCellTable, 64> all{};
        for (uint32_t p = 0; p < 64; ++p) all[p] = makeCellTable(uint8_t(p));
        return all;
    }();
    return tables[psm & 63];
}

// The unit walk of a whole-page base through the cell table: no address arithmetic.
template <typename F>
bool walkUnitsByTable(const TexturePageSpan& r, const UnitCellTable& t, F&& visit) {
    const uint32_t bw = r.bufferWidth ? r.bufferWidth : 1;
    // Buffer width counts 64 pixels, but a PSMT8 or PSMT4 page is 128 pixels wide, so a width of
    // 10 means 5 pages per row for them and 10 for the other formats.
    const uint32_t perRow = t.halfWidthRows ? bw >> 1 : bw;
    const uint32_t basePage = r.base >> 5;
    const uint32_t right = r.x0 + r.width, bottom = r.y0 + r.height;
    const uint32_t ux = (1u << t.cellShiftX) - 1, uy = (1u << t.cellShiftY) - 1;
    const uint32_t pageMaskX = (1u << t.pageShiftX) - 1, pageMaskY = (1u << t.pageShiftY) - 1;
    const uint32_t across = 1u << (t.pageShiftX - t.cellShiftX);
    // Setting the low bits and adding one jumps to the start of the next cell, so a rectangle that
    // begins inside a cell still visits that cell once. With cells 2 rows high, y = 5 goes to 6
    // and then to 8.
    for (uint32_t y = r.y0; y < bottom; y = (y | uy) + 1) {
        const uint32_t rowPage = basePage + (y >> t.pageShiftY) * perRow;
        const uint8_t* cells = t.unit + ((y & pageMaskY) >> t.cellShiftY) * across;
        for (uint32_t x = r.x0; x < right; x = (x | ux) + 1) {
            // Addresses wrap at the end of GS memory: page 513 becomes page 1.
            const uint32_t page = (rowPage + (x >> t.pageShiftX)) & 511;
            visit((page << 7) | cells[(x & pageMaskX) >> t.cellShiftX]);
        }
    }
    return true;
}

// Visits one pixel per 64-byte unit of the rectangle: the unit number of each. False for
// a format without a unit shape or an address that finds no row.
template <typename F>
bool walkUnitsByAddress(const TexturePageSpan& r, F&& visit);

template <typename F>
bool walkUnits(const TexturePageSpan& r, F&& visit) {
    // The table only describes buffers that begin on a page, meaning the low five bits of the
    // block address are clear. Empty rectangles go to the address walk, which visits nothing and
    // returns true for a format with a unit shape.
    if ((r.base & 31) == 0 && r.width != 0 && r.height != 0) {
        const UnitCellTable& t = cellTable(r.psm);
        if (t.ok) return walkUnitsByTable(r, t, visit);
    }
    return walkUnitsByAddress(r, visit);
}

// Finds each unit through gsLocateRow, so it also serves bases inside a page. It can return false
// after some units have been visited, so a caller must treat what it gathered by then as
// incomplete.
template <typename F>
bool walkUnitsByAddress(const TexturePageSpan& r, F&& visit) {
    const UnitShape s = unitShape(r.psm);
    if (!s.ok) return false;
    if (r.width == 0 || r.height == 0) return true;
    const uint32_t bw = r.bufferWidth ? r.bufferWidth : 1;
    const uint32_t right = r.x0 + r.width, bottom = r.y0 + r.height;
    // Unit and row sizes are powers of two: steps by masks, not divisions.
    const uint32_t ux = s.width - 1, uy = s.height - 1;
    for (uint32_t y = r.y0; y < bottom; y = (y | uy) + 1) {
        GSRowLocation loc;
        // No real period equals ~0, so the first pixel of each row locates its row table. The
        // table is then reused until x leaves its 64 or 128 pixel span.
        uint32_t period = ~0u, shift = 6;
        for (uint32_t x = r.x0; x < right; x = (x | ux) + 1) {
            if (loc.row == nullptr || (x >> shift) != period) {
                loc = gsLocateRow(r.psm, r.base, bw, x, y);
                if (loc.row == nullptr || loc.rowLength == 0) return false;
                shift = loc.rowLength == 128 ? 7 : 6;
                period = x >> shift;
            }
            const uint64_t index = uint64_t(loc.pageBase) + loc.row[x & (loc.rowLength - 1)];
            visit(uint32_t((index * s.bits) >> 9) & (kUnitCount - 1));
        }
    }
    return true;
}

// The units of a rectangle into impl.scratchUnits.
bool listUnits(Impl& impl, const TexturePageSpan& r) {
    impl.scratchUnits.clear();
    return walkUnits(r, [&](uint32_t c) { impl.scratchUnits.push_back(c); });
}

// A span may run past the last page. The cap stops loops that wrap their page number from going
// round the ring more than once.
uint32_t spanPages(const TexturePageSpan& r) {
    const uint32_t n = r.endPage - r.firstPage;
    return n < kPageRing ? n : kPageRing;
}

// A target gives up a unit (and whatever the CPU had rewritten of it).
void dropUnit(RenderTarget& t, uint32_t c) {
    // The kept-byte mask goes with the unit. Left behind, it would apply again if the target later
    // claimed the same unit.
    clearUnit(t.unitMap, c);
    if (!t.cpuBytes.empty()) t.cpuBytes.erase(c);
}

// Looks at the page map only, so after units are dropped the emptied pages must be cleared from
// that map first, or the target still appears to own something.
bool ownsNothingInRange(const RenderTarget& t) { return !pagesIntersect(t.pageMap, t.firstPage, t.endPage()); }

// Called for targets that have just lost their last unit: there is nothing left to read back, so
// their draws count as synced. The unit and page maps need no clearing, being empty in the
// target's range already.
void syncTarget(RenderTarget& t) {
    t.syncedSerial = t.gpuSerial;
    t.markedPages = 0;
    t.cpuBytes.clear();
}

// Leaves the serials and the combined maps in Impl alone. A caller outside rebuildGpuDataMaps has
// to advance syncedSerial itself and then run that rebuild, or gpuUnitMap keeps units no target
// owns.
void clearOwnership(RenderTarget& t) {
    t.pageMap.fill(0);
    t.unitMap.fill(0);
    t.cpuBytes.clear();
    t.markedRect = MarkedRect{};
    t.markedPages = 0;
}

// gpuTargetPageMap and gpuDataPending from the targets with unsynced draws.
void recomputePendingTargets(Impl& impl) {
    // The light version of rebuildGpuDataMaps: it redoes only the page ranges and the pending
    // flag. That is enough when the caller has already taken the lost units out of gpuUnitMap and
    // the target maps.
    clearGpuTargetPages(impl);
    impl.gpuDataPending = false;
    for (auto& [key, t] : impl.targets) {
        if (!t.hasUnsyncedDraws()) continue;
        markPageRange(impl.gpuTargetPageMap, t.firstPage, t.pagesUsed);
        impl.gpuDataPending = true;
    }
}

// Pages of the written range that no longer hold an owned unit leave the page maps.
void dropEmptiedPages(Impl& impl, const TexturePageSpan& rect, std::vector<RenderTarget*>& touched) {
    // Must run after the unit bits are cleared. A page bit goes only when none of the page's 128
    // units is left, and the shared map and each touched target are judged separately.
    const uint32_t n = spanPages(rect);
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t p = (rect.firstPage + i) & 511;
        if (!pageHasUnits(impl.gpuUnitMap, p)) clearBit(impl.gpuUnitPageMap, p);
        for (RenderTarget* t : touched)
            if (!pageHasUnits(t->unitMap, p)) clearBit(t->pageMap, p);
    }
}

void expand16(uint32_t* pixels, size_t n) {
    // Five-bit channels move to the top of their bytes with the low three bits zero, so 31 becomes
    // 248, and bit 15 becomes alpha 128. For example, 0x8001 turns into 0x80000008.
    for (size_t i = 0; i < n; ++i) {
        const uint32_t v = pixels[i];
        pixels[i] = ((v & 0x1F) << 3) | (((v >> 5) & 0x1F) << 11) | (((v >> 10) & 0x1F) << 19) |
                    ((v & 0x8000) ? 0x80000000u : 0);
    }
}

// The result points into impl.targets, so no target may be removed while the list is in use.
std::vector<RenderTarget*> unsyncedOver(Impl& impl, const TexturePageSpan& rect) {
    std::vector<RenderTarget*> out;
    for (auto& [key, t] : impl.targets)
        if (t.hasUnsyncedDraws() && overlaps(t, rect.firstPage, rect.endPage)) out.push_back(&t);
    return out;
}

// The member pointer picks the serial to order by. Read-backs run in ascending order, so where two
// targets overlap the later one writes GS memory last and wins.
void sortBy(std::vector<RenderTarget*>& list, uint64_t RenderTarget::*serial) {
    std::stable_sort(list.begin(), list.end(),
                     [serial](const RenderTarget* a, const RenderTarget* b) { return a->*serial < b->*serial; });
}

// Marks units as this target's newest (and takes them from the others).
struct UnitClaim {
    Impl& impl;
    RenderTarget& t;
    std::vector<RenderTarget*>& others;
    // Pages where units were claimed while other targets were present. markTargetDrawn uses it to
    // find the pages whose bits the others may have to give up.
    PageMap taken{};

    void unit(uint32_t c) {
        setUnit(t.unitMap, c);
        setUnit(impl.gpuUnitMap, c);
        const uint32_t page = c >> 7;
        setBit(t.pageMap, page);
        setBit(impl.gpuUnitPageMap, page);
        impl.unitSerials[c].write = t.gpuSerial;
        // Treats the whole unit as drawn. For a draw that covers only part of it, rect puts the
        // mask of still-newer bytes back after its walk.
        if (!t.cpuBytes.empty()) t.cpuBytes.erase(c);
        if (others.empty()) return;
        setBit(taken, page);
        for (RenderTarget* o : others) dropUnit(*o, c);
    }
    // Claims a page by unit number alone, with no swizzle lookup. Unit order within the page does
    // not matter because all 128 are taken.
    void page(uint32_t p) {
        for (uint32_t i = 0; i < kUnitsPerPage; ++i) unit(p * kUnitsPerPage + i);
    }
    void rect(uint32_t x, uint32_t y, uint32_t w, uint32_t h) {
        if (w == 0 || h == 0) return;
        // Pages are turned into block addresses at 32 blocks each, so the base is page-aligned and
        // the walk can use the cell table.
        const TexturePageSpan span = texturePageSpan(t.firstPage * 32, t.fbw, w, h, t.psm, x, y);
        // A draw covering part of a unit makes the target newest only in the bytes it
        // drew: bytes of GS memory newer than the image there (the CPU's, written after
        // the target's last load, or kept from its last draw) stay what the read-back
        // keeps. Units without such bytes (nearly always all of them) cost one test.
        const bool aligned = isUnitAligned(t.psm, x, y, w, h) || isUnitAligned24(t.psm, x, y, w, h);
        std::vector<std::pair<uint32_t, uint64_t>> newer;  // unit, bytes newer than the image
        bool walked;
        if (others.empty() && t.cpuBytes.empty()) {
            // The common case (no kept bytes, no other target giving units up), with the
            // tables in locals: the stores through the maps would otherwise make every
            // unit reload them.
            const uint64_t serial = t.gpuSerial, loaded = t.loadedSerial;
            uint64_t* const own = t.unitMap.data();
            uint64_t* const all = impl.gpuUnitMap.data();
            Impl::UnitSerials* const serials = impl.unitSerials.data();
            uint32_t lastPage = ~0u;  // consecutive units mostly share their page
            walked = walkUnits(span, [&, aligned, serial, loaded, own, all, serials](uint32_t c) {
                const uint32_t word = (c >> 6) & 1023;
                const uint64_t bit = uint64_t(1) << (c & 63);
                // The ownership bit must be read before it is set below. A unit already owned here
                // has no kept bytes, so the image is newest throughout; an unowned one that the
                // CPU wrote after the last load is newer in GS memory in all 64 bytes.
                if (!aligned && (own[word] & bit) == 0 && serials[c].cpu > loaded) newer.emplace_back(c, kAllBytes);
                own[word] |= bit;
                all[word] |= bit;
                serials[c].write = serial;
                if ((c >> 7) != lastPage) {
                    lastPage = c >> 7;
                    setBit(t.pageMap, lastPage);
                    setBit(impl.gpuUnitPageMap, lastPage);
                }
            });
        } else {
            // The earlier state of the unit is read before unit(c), which sets the ownership bit
            // and erases the kept mask.
            walked = walkUnits(span, [&](uint32_t c) {
                if (!aligned) {
                    uint64_t prior = 0;
                    if (testUnit(t.unitMap, c)) {
                        if (!t.cpuBytes.empty())
                            if (auto it = t.cpuBytes.find(c); it != t.cpuBytes.end()) prior = it->second;
                    } else if (impl.unitSerials[c].cpu > t.loadedSerial) {
                        prior = kAllBytes;
                    }
                    if (prior != 0) newer.emplace_back(c, prior);
                }
                unit(c);
            });
        }
        // This also covers a walk that failed part way: claiming whole pages includes the units it
        // had already visited.
        if (!walked) {
            // No unit shape: the whole pages stand for the rectangle.
            for (uint32_t i = 0; i < spanPages(span); ++i) page((span.firstPage + i) & 511);
            return;
        }
        if (newer.empty()) return;
        std::unordered_map<uint32_t, uint64_t> drawn;
        if (!collectUnitByteMasks(span, drawn)) return;
        for (const auto& [c, prior] : newer) {
            auto it = drawn.find(c);
            // Bytes the draw covered now belong to the image and the rest stay with GS memory. If
            // all 64 bytes were newer and the draw touched one 32-bit pixel at the start of the
            // unit, the mask loses 0xF and 60 bytes are kept.
            const uint64_t keep = prior & ~(it == drawn.end() ? 0 : it->second);
            if (keep != 0) t.cpuBytes[c] = keep;
        }
    }
};

}  // namespace

// Does not fall back to the address walk: the list is empty when the base is not on a page or the
// format has no table. Comparing it with listUnitsByAddress therefore tests the table itself.
std::vector<uint32_t> listUnitsByTable(const TexturePageSpan& rect) {
    std::vector<uint32_t> out;
    const UnitCellTable& t = cellTable(rect.psm);
    if (t.ok && (rect.base & 31) == 0) walkUnitsByTable(rect, t, [&](uint32_t c) { out.push_back(c); });
    return out;
}

// When the walk fails part way, the list holds the units found up to that point.
std::vector<uint32_t> listUnitsByAddress(const TexturePageSpan& rect) {
    std::vector<uint32_t> out;
    walkUnitsByAddress(rect, [&](uint32_t c) { out.push_back(c); });
    return out;
}

// Gives pairs of map word index and bit mask, sorted by word, so a region can be tested against
// gpuUnitMap 64 units at a time. Units 3 and 70 become {0, 8} and {1, 64}. On failure the output
// is left empty.
bool textureUnitList(const TexturePageSpan& region, UnitList& out) {
    out.clear();
    std::vector<uint64_t> words;
    std::vector<uint32_t> touched;
    words.assign(kUnitCount / 64, 0);
    const bool ok = walkUnits(region, [&](uint32_t c) {
        uint64_t& w = words[c >> 6];
        // A word is noted the first time it gets a bit, so it appears once in the output however
        // many units it holds, and a unit visited twice just sets the same bit again.
        if (w == 0) touched.push_back(c >> 6);
        w |= uint64_t(1) << (c & 63);
    });
    if (!ok) return false;
    std::sort(touched.begin(), touched.end());
    for (uint32_t w : touched) out.emplace_back(w, words[w]);
    return true;
}

bool anyUnitGpuOwned(const Impl& impl, const UnitList& list) {
    for (const auto& [word, mask] : list)
        if (impl.gpuUnitMap[word & 1023] & mask) return true;
    return false;
}

// Compares the CPU write serials only; GPU draws do not count. A region that cannot be walked is
// reported as newer, so the caller errs towards treating its copy as out of date.
bool unitsNewerThan(const Impl& impl, const TexturePageSpan& region, uint64_t serial) {
    bool newer = false;
    const bool walked = walkUnits(region, [&](uint32_t c) { newer = newer || impl.unitSerials[c].cpu > serial; });
    return newer || !walked;
}

// In each row width times height times bits is 512, the 64 bytes of a unit: 8 x 2 x 32 or 32 x 4 x
// 4. Formats that use only part of a 32-bit word take the shape of the whole word.
UnitShape unitShape(uint8_t psm) {
    switch (psm & 63) {
    case 0: case 1: case 27: case 36: case 44: case 48: case 49: return {true, 8, 2, 32};
    case 2: case 10: case 50: case 58: return {true, 16, 2, 16};
    case 19: return {true, 16, 4, 8};
    case 20: return {true, 32, 4, 4};
    default: return {};
    }
}

// True when a write of the rectangle replaces every byte of each unit it touches. Formats 1, 27,
// 36, 44 and 49 are refused because they write only part of each 32-bit word. OR-ing origin and
// size tests both at once: with 8-pixel units, 16 and 24 pass while 16 and 20 leave bit 2 set.
bool isUnitAligned(uint8_t psm, uint32_t x, uint32_t y, uint32_t width, uint32_t height) {
    if (width == 0 || height == 0) return false;
    uint32_t ux, uy;
    switch (psm & 63) {
    case 0: case 48: case 49: ux = 8; uy = 2; break;
    case 2: case 10: case 50: case 58: ux = 16; uy = 2; break;
    case 19: ux = 16; uy = 4; break;
    case 20: ux = 32; uy = 4; break;
    default: return false;
    }
    // Unit sizes are powers of two.
    return ((x | width) & (ux - 1)) == 0 && ((y | height) & (uy - 1)) == 0;
}

// Aligned 24-bit writes replace three bytes of each word in a unit and leave the fourth alone.
// That counts as a full replacement only for a target that is itself 24-bit, which
// beforeGsMemoryWrite checks.
bool isUnitAligned24(uint8_t psm, uint32_t x, uint32_t y, uint32_t width, uint32_t height) {
    return (psm & 63) == 1 && width != 0 && height != 0 && ((x | width) & 7) == 0 && ((y | height) & 1) == 0;
}

// The formats here must be ones collectUnitByteMasks can handle: beforeGsMemoryWrite skips the
// read-back on this answer and relies on afterGsMemoryWrite to build the masks. The limit is 65536
// pixels, so 256 x 256 passes and 256 x 257 does not; the product is taken in 64 bits so it cannot
// overflow.
bool isSmallWholeUpload(const TexturePageSpan& rect, bool wholeTransfer) {
    if (!wholeTransfer || !rect.valid || uint64_t(rect.width) * rect.height > 0x10000) return false;
    switch (rect.psm & 63) {
    case 0: case 1: case 2: case 10: case 19: case 27: case 48: case 49: case 50: case 58: return true;
    default: return false;
    }
}

// Visits every pixel rather than every unit, since the result has to say exactly which bytes are
// touched. Here, lanes is the set of bytes one pixel occupies, counted from its first byte.
bool collectUnitByteMasks(const TexturePageSpan& r, std::unordered_map<uint32_t, uint64_t>& masks) {
    masks.clear();
    uint64_t lanes;
    uint32_t offset = 0, bytes;
    switch (r.psm & 63) {
    case 0: case 48: lanes = 0xF; bytes = 4; break;
    case 1: case 49: lanes = 0x7; bytes = 4; break;
    case 2: case 10: case 50: case 58: lanes = 0x3; bytes = 2; break;
    case 19: lanes = 0x1; bytes = 1; break;
    // Format 27 lives in the top byte of each 32-bit word, hence one byte per pixel at a stride of
    // 4 and an offset of 3.
    case 27: lanes = 0x1; bytes = 4; offset = 3; break;
    default: return false;
    }
    const uint32_t bw = r.bufferWidth ? r.bufferWidth : 1;
    for (uint32_t y = r.y0; y < r.y0 + r.height; ++y) {
        GSRowLocation loc;
        uint32_t period = ~0u, shift = 6;
        for (uint32_t x = r.x0; x < r.x0 + r.width; ++x) {
            if (loc.row == nullptr || (x >> shift) != period) {
                loc = gsLocateRow(r.psm, r.base, bw, x, y);
                if (loc.row == nullptr || loc.rowLength == 0) return false;
                shift = loc.rowLength == 128 ? 7 : 6;
                period = x >> shift;
            }
            const uint64_t index = uint64_t(loc.pageBase) + loc.row[x & (loc.rowLength - 1)];
            // A pixel never straddles two units, because its size divides 64. A 24-bit pixel at
            // index 17 starts at byte 68, which is unit 1, bit 4, and adds 0x7 << 4 = 0x70 to that
            // unit's mask.
            const uint32_t a = uint32_t(offset + bytes * index) & kGSMemoryMask;
            masks[a >> 6] |= lanes << (a & 63);
        }
    }
    return true;
}

// The marked count has to be reset with the map. markTargetDrawn skips marking when range and
// count match the last ones, and would otherwise leave a target's pages out of the emptied map.
void clearGpuTargetPages(Impl& impl) {
    impl.gpuTargetPageMap.fill(0);
    impl.gpuMarkedCount = 0;
}

// Derives the combined unit map, both page maps and the pending flag again from the targets' own
// maps. Targets without unsynced draws lose their ownership on the way, as GS memory already has
// their pixels.
void rebuildGpuDataMaps(Impl& impl) {
    clearGpuTargetPages(impl);
    impl.gpuUnitPageMap.fill(0);
    impl.gpuUnitMap.fill(0);
    impl.gpuDataPending = false;
    // Makes the next markTargetDrawn discard its target's marked rectangle, so the shortcut there
    // cannot rest on ownership from before the rebuild.
    impl.lastDrawnTarget = nullptr;
    for (auto& [key, t] : impl.targets) {
        if (!t.hasUnsyncedDraws()) {
            clearOwnership(t);
            continue;
        }
        markPageRange(impl.gpuTargetPageMap, t.firstPage, t.pagesUsed);
        impl.gpuDataPending = true;
        for (uint32_t p = 0; p < kPageRing; ++p) {
            if (!testBit(t.pageMap, p)) continue;
            bool any = false;
            for (uint32_t i = 0; i < kUnitsPerPage; ++i) {
                const uint32_t c = p * kUnitsPerPage + i;
                if (!testUnit(t.unitMap, c)) continue;
                // A CPU write after the draw that replaced the whole unit ends ownership.
                if (impl.unitSerials[c].cpu > t.gpuSerial) {
                    auto it = t.cpuBytes.find(c);
                    if (it == t.cpuBytes.end() || it->second == kAllBytes) {
                        dropUnit(t, c);
                        continue;
                    }
                }
                setUnit(impl.gpuUnitMap, c);
                any = true;
            }
            if (any) setBit(impl.gpuUnitPageMap, p);
            else clearBit(t.pageMap, p);
        }
        t.markedPages = t.pagesUsed;
    }
}

// Decides whether GS memory lacks pixels that the rectangle would read. An owned unit without kept
// bytes settles it at once; only when every counted unit has some is the slower byte comparison
// made. Where the format cannot be examined the answer is true, which costs a read-back but loses
// nothing.
bool targetHoldsNewerData(Impl& impl, RenderTarget& t, const TexturePageSpan& rect) {
    if (!t.hasUnsyncedDraws() || ownsNothingInRange(t)) return false;
    bool partial = false, newer = false;
    const auto counted = [&](uint32_t c) { return testUnit(t.unitMap, c) && t.gpuSerial >= impl.unitSerials[c].write; };
    const bool walked = walkUnits(rect, [&](uint32_t c) {
        if (newer || !counted(c)) return;
        auto it = t.cpuBytes.find(c);
        if (it != t.cpuBytes.end() && it->second != 0) partial = true;
        else newer = true;
    });
    if (!walked || newer) return true;
    if (!partial) return false;
    std::unordered_map<uint32_t, uint64_t> masks;
    if (!collectUnitByteMasks(rect, masks)) return true;
    for (const auto& [c, m] : masks) {
        if (!counted(c)) continue;
        auto it = t.cpuBytes.find(c);
        const uint64_t kept = it == t.cpuBytes.end() ? 0 : it->second;
        // Reading bytes 0x0F0F of a unit whose kept mask is 0x00FF leaves 0x0F00, bytes that only
        // the image has, so the target is needed.
        if (m & ~kept) return true;
    }
    return false;
}

// Writes the target's image to GS memory without losing what is newer there. It saves the bytes to
// preserve, copies the image to a host buffer at GS resolution, submits and waits, writes the
// whole rectangle through the CPU backend, then puts the saved bytes back. Only after that do the
// serials and ownership change, so an early false leaves the target unsynced.
bool readBackTarget(Impl& impl, RenderTarget& t, bool nearest) {
    VulkanProfileScope profile(vulkanProfileCounters().rb);
    if (impl.attachedMemory == nullptr || !t.imageValid || t.gpuSerial == 0 || !t.hasUnsyncedDraws() ||
        !beginFrameSlot(impl))
        return false;
    const uint32_t width = t.width;
    // Reads at least 32 rows but no more than the target has once the used height exceeds it: with
    // a height of 448, a used height of 10 gives 32 rows and one of 500 gives 448.
    const uint32_t rows = t.height < t.usedHeight ? t.height : std::max(t.usedHeight, 32u);
    const uint64_t bytes = uint64_t(width) * rows * 4;
    if (bytes == 0 || bytes > kReadbackBufferSize) return false;

    // What GS memory keeps of the target's range: every unit the target does not own,
    // the CPU-rewritten bytes of the ones it does.
    struct Kept {
        uint32_t unit;
        uint64_t mask;
        uint8_t data[64];
    };
    std::vector<Kept> kept;
    bool cpuNewer = false;
    // The cap at the unit count and the wrap below mean each unit is looked at no more than once,
    // even for a target that runs past the end of GS memory.
    const uint32_t units = std::min(t.pagesUsed * kUnitsPerPage, kUnitCount);
    const uint32_t firstUnit = (t.firstPage & 0x1FF) * kUnitsPerPage;
    for (uint32_t i = 0; i < units; ++i) {
        const uint32_t c = (firstUnit + i) & (kUnitCount - 1);
        if (uint64_t(c) * 64 + 64 > impl.attachedSize) continue;
        if (impl.unitSerials[c].cpu > t.gpuSerial) cpuNewer = true;
        const uint64_t w = impl.unitSerials[c].write;
        // Ownership bits can overlap, because a draw that is not a full overwrite leaves the other
        // targets' bits set. The write serial then decides: with gpuSerial 5, a write at 7 and a
        // draw tag of 9, the unit belongs to the later writer and its GS memory is kept.
        const bool newerElsewhere = t.gpuSerial < w && w < impl.currentDrawTag;
        const bool owned = testUnit(t.unitMap, c) && !newerElsewhere;
        uint64_t mask = kAllBytes;
        if (owned) {
            auto it = t.cpuBytes.find(c);
            mask = it == t.cpuBytes.end() ? 0 : it->second;
        }
        if (mask == 0) continue;
        Kept k{c, mask, {}};
        // The copy must be taken now, since writeFrameRect overwrites the whole rectangle. All 64
        // bytes are saved and the mask is applied when they are put back.
        std::memcpy(k.data, impl.attachedMemory + size_t(c) * 64, 64);
        kept.push_back(k);
    }

    if (t.msaaDirty) resolveTargetMsaa(impl, t);
    VkCommandBuffer cmd = impl.slots[impl.currentSlot].commandBuffer;
    transitionImage(impl, t.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
    const uint32_t hs = impl.horizontalScale, vs = impl.renderScale;
    GpuImage* source = &t.image;
    // At scale 1 with a large enough image the copy is direct. Otherwise the image is first scaled
    // down into the scratch image, because the buffer must hold one pixel per GS pixel.
    if (!(hs == 1 && vs == 1 && t.image.width >= width && t.image.height >= rows)) {
        if (!ensureBlitScratchImage(impl, width, rows)) return false;
        // Read again because the blit must be recorded into whichever slot is current once the
        // scratch image is ready.
        cmd = impl.slots[impl.currentSlot].commandBuffer;
        transitionImage(impl, impl.blitScratch, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
        VkImageBlit blit{};
        blit.srcSubresource = blit.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        // Clamped to the image so the blit never reads outside it. At scale 2 a width of 640 asks
        // for 1280 columns, or fewer if the image is narrower.
        blit.srcOffsets[1] = {int32_t(std::min(t.image.width, width * hs)), int32_t(std::min(t.image.height, rows * vs)),
                              1};
        blit.dstOffsets[1] = {int32_t(width), int32_t(rows), 1};
        impl.vk.vkCmdBlitImage(cmd, t.image.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, impl.blitScratch.image,
                               VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &blit,
                               nearest ? VK_FILTER_NEAREST : VK_FILTER_LINEAR);
        transitionImage(impl, impl.blitScratch, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
        source = &impl.blitScratch;
    }
    VkBufferImageCopy copy{};
    copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    copy.imageExtent = {width, rows, 1};
    impl.vk.vkCmdCopyImageToBuffer(cmd, source->image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                                   impl.readbackBuffer.buffer, 1, &copy);
    // Remembered before the submit so that the wait is for this slot even if the current one has
    // moved on.
    const uint32_t submitted = impl.currentSlot;
    submitFrameSlot(impl, false);
    waitFrameSlot(impl, submitted, true);

    impl.cpu.writeFrameRect(t.firstPage, t.fbw, t.psm, width, rows,
                            static_cast<const uint32_t*>(impl.readbackBuffer.mapped));
    // Has to follow writeFrameRect, which has just put image pixels over these bytes as well.
    for (const Kept& k : kept) {
        uint8_t* dst = impl.attachedMemory + size_t(k.unit) * 64;
        if (k.mask == kAllBytes) {
            std::memcpy(dst, k.data, 64);
        } else {
            for (uint32_t b = 0; b < 64; ++b)
                if ((k.mask >> b) & 1) dst[b] = k.data[b];
        }
    }
    impl.cpu.textureFlush();
    // Uses the page map, so it must come before clearOwnership empties it.
    for (uint32_t p = 0; p < kPageRing; ++p)
        if (testBit(t.pageMap, p)) impl.cpuWrittenPages[p] = 1;

    // Draws recorded but not yet submitted are not in the pixels just read. With 8 submitted and
    // 10 drawn, the target is synced up to 8, remains unsynced, and keeps its ownership below.
    t.syncedSerial = t.submittedSerial != 0 ? std::min(t.submittedSerial, t.gpuSerial) : t.gpuSerial;
    if (t.submittedSerial == 0 || t.syncedSerial >= t.gpuSerial) {
        clearOwnership(t);
        rebuildGpuDataMaps(impl);
    }
    ++impl.textureEpoch;
    // When no CPU write came after the last draw and everything is synced, image and GS memory
    // agree, so a pending reload can be dropped. If a stale row limit was set, only the limit goes
    // and the reload request stands.
    if (!cpuNewer && t.reloadSerial <= t.syncedSerial && t.syncedSerial >= t.gpuSerial) {
        if (t.staleRowLimit == 0) {
            t.reloadSerial = t.syncedSerial;
            t.needsReload = 0;
        } else {
            t.staleRowLimit = 0;
        }
    } else {
        // loadTargetFromGsMemory holds a reload back while this is non-zero, so clearing it lets a
        // pending reload run at the next load.
        t.staleRowLimit = 0;
    }
    ++impl.readBacks;
    return true;
}

void loadTargetFromGsMemory(Impl& impl, RenderTarget& t) {
    if (t.imageValid && (!t.needsReload || t.staleRowLimit != 0)) return;
    if (!beginFrameSlot(impl)) return;
    const bool multisampled = targetSampleCount(impl) > 1;
    // Neither a valid image nor a reload request means there is nothing in GS memory to fetch, so
    // a clear takes the place of the upload.
    if (!t.imageValid && !t.needsReload) {
        // A new target over memory nobody wrote: transparent black, as GS memory.
        transitionImage(impl, t.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
        const VkClearColorValue zero{};
        const VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        impl.vk.vkCmdClearColorImage(impl.slots[impl.currentSlot].commandBuffer, t.image.image,
                                     VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &zero, 1, &range);
        t.imageValid = 1;
        t.msaaDirty = t.msaaNeedsFill = 0;
        t.msaaNeedsClear = multisampled;
        return;
    }
    // Newer draws over these pages reach GS memory first, oldest first.
    std::vector<RenderTarget*> first;
    // The target's own submitted draws are included, because the upload below replaces the image
    // and they would be lost if GS memory did not have them yet.
    if (t.imageValid && t.submittedSerial > t.syncedSerial) first.push_back(&t);
    if (impl.gpuDataPending && pagesIntersect(impl.gpuTargetPageMap, t.firstPage, t.endPage()))
        for (auto& [key, o] : impl.targets)
            if (&o != &t && o.submittedSerial > o.syncedSerial && overlaps(o, t.firstPage, t.endPage()))
                first.push_back(&o);
    sortBy(first, &RenderTarget::submittedSerial);
    for (RenderTarget* o : first) readBackTarget(impl, *o, false);
    // Each read-back submits the slot it recorded into, so one has to be open again before the
    // upload is recorded.
    if (!beginFrameSlot(impl)) return;

    t.imageValid = 1;
    t.needsReload = 0;
    t.staleRowLimit = 0;
    if (impl.attachedMemory == nullptr) return;
    std::vector<uint32_t> pixels(size_t(t.width) * t.height);
    impl.cpu.readFrameRect(t.firstPage, t.fbw, t.psm, t.width, t.height, pixels.data());
    const uint8_t format = t.psm & 63;
    if (format == GSPsm::PSMCT16 || format == GSPsm::PSMCT16S) expand16(pixels.data(), pixels.size());
    // Marks the point the image is current to. UnitClaim::rect treats CPU writes with a higher
    // serial as newer than the image.
    t.loadedSerial = impl.writeSerial;
    // Keeps an upper bound on the alpha in the image. For 32-bit pixels it is the largest top byte
    // found, 16-bit ones can reach 128 after expand16, and the remaining formats take the full
    // 255.
    if (format == GSPsm::PSMCT32) {
        uint32_t top = 0;
        for (uint32_t v : pixels) top = std::max(top, v >> 24);
        t.alphaMax = static_cast<uint8_t>(top);
    } else {
        t.alphaMax = (format == GSPsm::PSMCT16 || format == GSPsm::PSMCT16S) ? 128 : 255;
    }
    const uint32_t hs = impl.horizontalScale, vs = impl.renderScale;
    if (hs == 1 && vs == 1) {
        uploadImage(impl, t.image, pixels.data(), t.width, t.height, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    } else if (ensureBlitScratchImage(impl, t.width, t.height) &&
               uploadImage(impl, impl.blitScratch, pixels.data(), t.width, t.height,
                           VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL)) {
        transitionImage(impl, t.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
        VkImageBlit blit{};
        blit.srcSubresource = blit.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        blit.srcOffsets[1] = {int32_t(t.width), int32_t(t.height), 1};
        blit.dstOffsets[1] = {int32_t(std::min(t.image.width, t.width * hs)),
                              int32_t(std::min(t.image.height, t.height * vs)), 1};
        // Nearest filtering turns each GS pixel into a solid block, 2 x 2 at scale 2, with no
        // blending between neighbours.
        impl.vk.vkCmdBlitImage(impl.slots[impl.currentSlot].commandBuffer, impl.blitScratch.image,
                               VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, t.image.image,
                               VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &blit, VK_FILTER_NEAREST);
    }
    // Any earlier multisampled contents are now out of date, so a pending resolve is cancelled and
    // a fill from the freshly loaded image requested in its place.
    t.msaaDirty = t.msaaNeedsClear = 0;
    t.msaaNeedsFill = multisampled;
}

void markTargetDrawn(Impl& impl, RenderTarget& t, uint32_t x0, uint32_t y0, uint32_t width, uint32_t height,
                     bool fullOverwrite) {
    // The draw's serial must already be in the target when this is called; without unsynced draws
    // nothing is marked.
    if (!t.hasUnsyncedDraws() || width == 0 || height == 0) return;
    // A draw to another target may have taken units since the rectangle was marked, so it is
    // trusted only across consecutive draws to the same target.
    if (impl.lastDrawnTarget != &t) {
        t.markedRect.valid = 0;
        impl.lastDrawnTarget = &t;
    }
    t.lastDrawSerial = ++impl.drawSerial;
    const uint32_t bottom = y0 + height;
    const uint32_t top = std::max(t.usedHeight, bottom);
    // Used height only grows, starting at 32 rows and limited by the target's height. A first draw
    // ending at row 8 of a 448-row target sets it to 32.
    const uint32_t newUsed = t.height < top ? t.height : std::max(top, 32u);
    if (newUsed > t.usedHeight) {
        t.usedHeight = newUsed;
        t.pagesUsed = pageCount(t.fbw, t.usedHeight, t.psm);
        markPageRange(impl.targetPageMap, t.firstPage, t.pagesUsed);
    }
    // Only ever added to between emptyings: the range marked last is still there.
    if (impl.gpuMarkedCount != t.pagesUsed || impl.gpuMarkedFirst != t.firstPage) {
        markPageRange(impl.gpuTargetPageMap, t.firstPage, t.pagesUsed);
        impl.gpuMarkedFirst = t.firstPage;
        impl.gpuMarkedCount = t.pagesUsed;
    }
    impl.gpuDataPending = true;

    std::vector<RenderTarget*> others;
    // Only a full overwrite takes units from other targets. After any other draw they keep their
    // bits, and the write serials tell which target is newest.
    if (fullOverwrite && pagesIntersect(impl.gpuTargetPageMap, t.firstPage, t.endPage()))
        for (auto& [key, o] : impl.targets)
            if (&o != &t && o.hasUnsyncedDraws() && overlaps(o, t.firstPage, t.endPage())) others.push_back(&o);

    // Inside what was marked since the marked rectangle became valid, the units are the
    // target's already and nobody else wrote them since.
    const MarkedRect& m = t.markedRect;
    // Width and format must match as well, since the same coordinates would otherwise map to
    // different units.
    if (others.empty() && m.valid && m.fbw == t.fbw && m.psm == t.psm &&
        ((m.x0 <= x0 && m.y0 <= y0 && m.x1 >= x0 + width && m.y1 >= bottom) ||
         t.drawnCover.covers(x0, y0, width, height)))
        return;

    UnitClaim claim{impl, t, others};
    const PageShape ps = pageSize(t.psm);
    // Rounds the start up and the end down to find pages lying wholly inside the draw. With
    // 64-pixel pages, x0 = 10 and width 200 give c0 = 1 and c1 = 3: pages 1 and 2 are claimed
    // whole, leaving strips at x 10 to 63 and 192 to 209.
    const uint32_t c0 = (x0 + ps.width - 1) >> ps.widthShift, c1 = (x0 + width) >> ps.widthShift;
    const uint32_t r0 = (y0 + ps.height - 1) >> ps.heightShift, r1 = bottom >> ps.heightShift;
    if (c0 < c1 && r0 < r1 && ((t.fbw * 64) & (ps.width - 1)) == 0) {
        const uint32_t perRow = std::max((t.fbw * 64) >> ps.widthShift, 1u);
        for (uint32_t r = r0; r < r1; ++r)
            for (uint32_t c = c0; c < c1; ++c) claim.page((t.firstPage + r * perRow + c) & 0x1FF);
        // The rest of the draw is the strip above the whole pages, the one below, then left and
        // right. Strips of zero width or height return at once.
        claim.rect(x0, y0, width, r0 * ps.height - y0);
        claim.rect(x0, r1 * ps.height, width, bottom - r1 * ps.height);
        claim.rect(x0, r0 * ps.height, c0 * ps.width - x0, (r1 - r0) * ps.height);
        claim.rect(c1 * ps.width, r0 * ps.height, x0 + width - c1 * ps.width, (r1 - r0) * ps.height);
    } else {
        claim.rect(x0, y0, width, height);
    }

    bool anySynced = false;
    for (RenderTarget* o : others) {
        // The other target's marked rectangle promised that its units were still its own, which no
        // longer holds.
        o->markedRect.valid = 0;
        for (uint32_t p = 0; p < kPageRing; ++p)
            if (testBit(claim.taken, p) && !pageHasUnits(o->unitMap, p)) clearBit(o->pageMap, p);
        if (ownsNothingInRange(*o)) {
            syncTarget(*o);
            anySynced = true;
        }
    }
    // Needed only when a target dropped out, since its pages and possibly the pending flag must
    // then leave the combined maps.
    if (anySynced) rebuildGpuDataMaps(impl);

    MarkedRect next{1, x0, y0, x0 + width, bottom, t.fbw, t.psm};
    MarkedRect& mr = t.markedRect;
    const bool fresh = !mr.valid || mr.fbw != t.fbw || mr.psm != t.psm;
    if (fresh) t.drawnCover.clear();
    t.drawnCover.add(x0, y0, width, height);
    // One rectangle is remembered, so a new draw replaces it only by containing it: 128 x 128 at
    // the origin replaces 64 x 64 there, while a draw elsewhere is recorded in drawnCover alone.
    if (fresh || (next.x0 <= mr.x0 && next.y0 <= mr.y0 && next.x1 >= mr.x1 && next.y1 >= mr.y1)) mr = next;
    t.markedPages = t.pagesUsed;
}

// Runs before the CPU changes GS memory and must be paired with afterGsMemoryWrite using the same
// arguments. This half rescues pixels the write would leave half replaced; the other half records
// who owns the units afterwards.
void beforeGsMemoryWrite(Impl& impl, const TexturePageSpan& rect, bool unitAligned, bool wholeTransfer) {
    ++impl.beforeWriteCalls;
    flushPendingQuad(impl);
    if (!rect.valid) return;
    // Recorded draws that sample or write these pages were meant to see memory as it was, so they
    // are submitted before it changes.
    if (!impl.batchCommands.empty() && (pagesIntersect(impl.batchSampledPages, rect.firstPage, rect.endPage) ||
                                        pagesIntersect(impl.batchWrittenPages, rect.firstPage, rect.endPage)))
        flushBatch(impl);
    if (!impl.gpuDataPending || !pagesIntersect(impl.gpuUnitPageMap, rect.firstPage, rect.endPage)) return;
    const bool aligned = unitAligned && isUnitAligned(rect.psm, rect.x0, rect.y0, rect.width, rect.height);
    const bool aligned24 = unitAligned && isUnitAligned24(rect.psm, rect.x0, rect.y0, rect.width, rect.height);
    const bool small = !aligned && isSmallWholeUpload(rect, wholeTransfer);
    std::vector<RenderTarget*> list = unsyncedOver(impl, rect);
    sortBy(list, &RenderTarget::gpuSerial);
    bool replaced = false;
    for (RenderTarget* t : list) {
        // The comparison of page numbers is only valid when neither range wraps, hence the tests
        // against the ring size.
        if (unitAligned && rect.wholePages && rect.endPage <= kPageRing && t->endPage() <= kPageRing &&
            rect.firstPage <= t->firstPage && rect.endPage >= t->endPage()) {
            // The write replaces every page the target covers: its draws are moot.
            t->syncedSerial = t->gpuSerial;
            clearOwnership(*t);
            replaced = true;
            continue;
        }
        // No read-back is needed when the write replaces all the bytes the target holds in each
        // unit, or when afterGsMemoryWrite will track the rewritten bytes exactly. Other writes
        // need the target's pixels in GS memory first, or the untouched part of a unit would be
        // lost.
        if (aligned || (aligned24 && (t->psm & 63) == GSPsm::PSMCT24) || small) continue;
        if (targetHoldsNewerData(impl, *t, rect)) readBackTarget(impl, *t, false);
    }
    if (replaced) rebuildGpuDataMaps(impl);
}

// Gives the write a new serial, stamps it on the units written and takes them from the targets.
// Small unaligned uploads are tracked by byte; the rest give up whole units, relying on
// beforeGsMemoryWrite having read back whatever would be lost.
void afterGsMemoryWrite(Impl& impl, const TexturePageSpan& rect, bool unitAligned, bool wholeTransfer) {
    ++impl.afterWriteCalls;
    if (!rect.valid) return;
    const uint64_t serial = ++impl.writeSerial;
    const uint32_t pages = spanPages(rect);
    for (uint32_t i = 0; i < pages; ++i) impl.cpuWrittenPages[(rect.firstPage + i) & 511] = 1;
    const bool touches = impl.gpuDataPending && pagesIntersect(impl.gpuUnitPageMap, rect.firstPage, rect.endPage);
    const bool aligned = unitAligned && isUnitAligned(rect.psm, rect.x0, rect.y0, rect.width, rect.height);
    const bool partial = touches && !aligned && isSmallWholeUpload(rect, wholeTransfer);

    std::unordered_map<uint32_t, uint64_t> masks;
    if (partial && collectUnitByteMasks(rect, masks)) {
        // Byte-exact: a target keeps a unit the CPU rewrote only in part.
        std::vector<RenderTarget*> list = unsyncedOver(impl, rect);
        for (const auto& [c, m] : masks) {
            impl.unitSerials[c].cpu = serial;
            bool kept = false;
            for (RenderTarget* t : list) {
                if (!testUnit(t->unitMap, c)) continue;
                if (m == kAllBytes) {
                    dropUnit(*t, c);
                    continue;
                }
                // Masks build up over several uploads. When two writes have each covered 32
                // different bytes of a unit the mask is full, and the target lets go of it.
                uint64_t& b = t->cpuBytes[c];
                b |= m;
                if (b == kAllBytes) dropUnit(*t, c);
                else kept = true;
            }
            // While a target still holds part of the unit, the write serial stays at the draw's
            // value; raising it would make targetHoldsNewerData stop counting the target as the
            // newest holder.
            if (!kept) {
                impl.unitSerials[c].write = serial;
                clearUnit(impl.gpuUnitMap, c);
            }
        }
        dropEmptiedPages(impl, rect, list);
        bool anySynced = false;
        for (RenderTarget* t : list) {
            t->markedRect.valid = 0;
            if (ownsNothingInRange(*t)) {
                syncTarget(*t);
                anySynced = true;
            }
        }
        // The unit and page maps were updated unit by unit above, so only the per-target page
        // ranges and the pending flag need redoing.
        if (anySynced) recomputePendingTargets(impl);
    } else {
        GSVulkanBackend::Impl::UnitSerials* serials = impl.unitSerials.data();
        // Whole pages need no walk: every unit of each page is written.
        const bool wholePages = rect.wholePages && unitShape(rect.psm).ok;
        // Stays false for whole-page writes, which sends them down the page-wise branches below
        // along with formats that could not be walked.
        bool walked = false;
        if (wholePages) {
            impl.scratchUnits.clear();
        } else {
            // Only a write over GPU-owned units needs its unit list again below.
            walked = touches ? listUnits(impl, rect) : walkUnits(rect, [&](uint32_t c) {
                serials[c].cpu = serials[c].write = serial;
            });
        }
        // After a failed walk this stamps the full pages over the units already done, so none in
        // the range keeps an old serial.
        if (wholePages || !walked) {
            for (uint32_t i = 0; i < pages; ++i) {
                const uint32_t first = ((rect.firstPage + i) & 511) * kUnitsPerPage;
                std::fill(serials + first, serials + first + kUnitsPerPage, GSVulkanBackend::Impl::UnitSerials{serial, serial});
            }
        }
        if (walked && touches) {
            for (uint32_t c : impl.scratchUnits) {
                serials[c].cpu = serials[c].write = serial;
                clearUnit(impl.gpuUnitMap, c);
            }
        } else if (touches) {
            for (uint32_t i = 0; i < pages; ++i) {
                const uint32_t page = (rect.firstPage + i) & 511;
                // A page's 128 units fill exactly two 64-bit words: page 3 is words 6 and 7.
                impl.gpuUnitMap[page * 2] = impl.gpuUnitMap[page * 2 + 1] = 0;
            }
        }
        if (touches) {
            std::vector<RenderTarget*> list = unsyncedOver(impl, rect);
            for (RenderTarget* t : list) {
                t->markedRect.valid = 0;
                if (walked) {
                    for (uint32_t c : impl.scratchUnits) dropUnit(*t, c);
                } else {
                    // Whole pages (or a format without units): every unit of each page.
                    for (uint32_t i = 0; i < pages; ++i) {
                        const uint32_t page = (rect.firstPage + i) & 511;
                        t->unitMap[page * 2] = t->unitMap[page * 2 + 1] = 0;
                    }
                    for (auto it = t->cpuBytes.begin(); it != t->cpuBytes.end();) {
                        const uint32_t page = it->first >> 7;
                        // Distance from the first page, taken around the ring. If the write starts
                        // at page 510, page 2 is at offset (2 - 510) & 511 = 4 and is inside when
                        // the write spans at least 5 pages.
                        const uint32_t offset = (page - rect.firstPage) & 511;
                        if (offset < pages) it = t->cpuBytes.erase(it);
                        else ++it;
                    }
                }
            }
            dropEmptiedPages(impl, rect, list);
            bool anySynced = false;
            for (RenderTarget* t : list)
                if (ownsNothingInRange(*t)) {
                    syncTarget(*t);
                    anySynced = true;
                }
            if (anySynced) recomputePendingTargets(impl);
        }
    }

    // Checks the pages of all targets, not just those with unsynced draws, because an image that
    // was in step with GS memory is out of date after this write too.
    if (pagesIntersect(impl.targetPageMap, rect.firstPage, rect.endPage)) {
        const uint8_t f = rect.psm & 63;
        const bool frameFormat = f == GSPsm::PSMCT32 || f == GSPsm::PSMCT24 || f == GSPsm::PSMCT16 || f == GSPsm::PSMCT16S;
        for (auto& [key, t] : impl.targets) {
            if (!overlaps(t, rect.firstPage, rect.endPage)) continue;
            // A write in another format requests a reload only where the target still owns pages
            // in the range, or when its image was never filled.
            if (frameFormat || pagesIntersect(t.pageMap, rect.firstPage, rect.endPage) || !t.imageValid) {
                t.reloadSerial = serial;
                t.needsReload = 1;
                t.staleRowLimit = 0;
            }
        }
    }
}

// Brings GS memory up to date for a read of the rectangle, reading back only targets that hold
// bytes it lacks. False means that no read-back was attempted and memory already serves the read.
bool readBackForCpuRead(Impl& impl, const TexturePageSpan& rect, bool nearest) {
    if (!rect.valid || !impl.gpuDataPending || !pagesIntersect(impl.gpuUnitPageMap, rect.firstPage, rect.endPage))
        return false;
    std::vector<RenderTarget*> list;
    for (RenderTarget* t : unsyncedOver(impl, rect))
        if (targetHoldsNewerData(impl, *t, rect)) list.push_back(t);
    if (list.empty()) return false;
    sortBy(list, &RenderTarget::submittedSerial);
    // A read-back counts as synced only up to the last submitted draw, so the open batch is sent
    // first.
    flushBatch(impl);
    for (RenderTarget* t : list) readBackTarget(impl, *t, nearest);
    return true;
}

// With every serial back at zero, no unit counts as written by the CPU or a draw. The targets and
// their ownership maps are not touched here, nor is writeSerial, so later writes still get higher
// numbers than earlier ones.
void resetCoherenceState(Impl& impl) {
    std::fill(impl.unitSerials.begin(), impl.unitSerials.end(), GSVulkanBackend::Impl::UnitSerials{});
    impl.cpuWrittenPages.fill(0);
    impl.lastDrawnTarget = nullptr;
    impl.drawSerial = 0;
}

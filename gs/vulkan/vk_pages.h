#pragma once
// Page and unit arithmetic the Vulkan backend's target tracking, coherence and texture
// cache share, and the two texture hashes.
//
// GS local memory is 512 pages of 8 KiB and 65536 units of 64 bytes. Page ranges are
// [first, end) and are not reduced modulo 512: a range that runs past page 511 goes on
// at page 0 (the ring of pages), and every test here takes them on that ring.

#include <array>
#include <cstdint>

#include "gs/gs_raster_backend.h"

inline constexpr uint32_t kPageRing = 512;
inline constexpr uint32_t kUnitCount = 65536;
inline constexpr uint32_t kUnitsPerPage = 128;

// 512 bits, one per page.
using PageMap = std::array<uint64_t, 8>;
// 65536 bits, one per 64-byte unit.
using UnitMap = std::array<uint64_t, 1024>;

inline bool testBit(const PageMap& m, uint32_t page) { return (m[(page >> 6) & 7] >> (page & 63)) & 1; }
inline void setBit(PageMap& m, uint32_t page) { m[(page >> 6) & 7] |= uint64_t(1) << (page & 63); }
inline void clearBit(PageMap& m, uint32_t page) { m[(page >> 6) & 7] &= ~(uint64_t(1) << (page & 63)); }
inline bool testUnit(const UnitMap& m, uint32_t unit) { return (m[(unit >> 6) & 1023] >> (unit & 63)) & 1; }
inline void setUnit(UnitMap& m, uint32_t unit) { m[(unit >> 6) & 1023] |= uint64_t(1) << (unit & 63); }
inline void clearUnit(UnitMap& m, uint32_t unit) { m[(unit >> 6) & 1023] &= ~(uint64_t(1) << (unit & 63)); }
// Whether any unit of a page is set (a page is two words of the unit map).
inline bool pageHasUnits(const UnitMap& m, uint32_t page) {
    const uint32_t w = (page & 511) * 2;
    return (m[w] | m[w + 1]) != 0;
}

struct PageShape {
    uint32_t width = 64, height = 32;
    uint32_t widthShift = 6, heightShift = 5;  // log2 of width and height
};
// PSMCT16/16S and PSMZ16/16S 64 x 64, PSMT8 128 x 64, PSMT4 128 x 128, the rest 64 x 32.
PageShape pageSize(uint8_t psm);
// Pages that rows rows of a buffer bufferWidth x 64 wide cover (at least one page row).
uint32_t pageCount(uint32_t bufferWidth, uint32_t rows, uint8_t psm);

// A rectangle of GS memory in one format, with its page range.
struct TexturePageSpan {
    uint8_t valid = 0;
    uint8_t wholePages = 0;  // the rectangle is exactly whole pages of the buffer
    uint32_t firstPage = 0;
    uint32_t endPage = 0;  // one past the last; not reduced modulo 512
    uint32_t base = 0, bufferWidth = 0, width = 0, height = 0, x0 = 0, y0 = 0;
    uint8_t psm = 0;
};
// Invalid (all zero) when bufferWidth, width or height is 0.
TexturePageSpan texturePageSpan(uint32_t base, uint32_t bufferWidth, uint32_t width, uint32_t height, uint8_t psm,
                                uint32_t x0, uint32_t y0);
// The CLUT region a palettised texture loads from; invalid for other formats.
TexturePageSpan clutPageSpan(const GSTex0& tex0, const GSTexClut& texclut);

// count pages from first on the ring (all of them when count >= 512). The draw path
// marks page runs for every primitive: whole words at a time, inline.
inline void markPageRange(PageMap& map, uint32_t first, uint32_t count) {
    if (count >= kPageRing) {
        map.fill(~uint64_t(0));
        return;
    }
    if (count == 0) return;
    // Pages [a, e) with a below the ring's end; a run past page 511 goes on at page 0.
    auto run = [&map](uint32_t a, uint32_t e) {
        const uint32_t last = e - 1, wa = a >> 6, wl = last >> 6;
        const uint64_t head = ~uint64_t(0) << (a & 63), tail = ~uint64_t(0) >> (63 - (last & 63));
        if (wa == wl) {
            map[wa] |= head & tail;
            return;
        }
        map[wa] |= head;
        for (uint32_t w = wa + 1; w < wl; ++w) map[w] = ~uint64_t(0);
        map[wl] |= tail;
    };
    const uint32_t a = first & (kPageRing - 1), e = a + count;
    if (e <= kPageRing) {
        run(a, e);
    } else {
        run(a, kPageRing);
        run(0, e - kPageRing);
    }
}
// Any page of first .. end - 1 on the ring (every page when the range covers 512 or
// more, none when end <= first).
bool pagesIntersect(const PageMap& map, uint32_t first, uint32_t end);
bool pageRangesOverlap(uint32_t a0, uint32_t a1, uint32_t b0, uint32_t b1);

struct TextureHash {
    uint64_t a = 0, b = 0;
    uint8_t alphaMin = 0, alphaMax = 0;
};
// 128-bit content hash of w x h RGBA texels (R in bits 0-7, A in 24-31) with the range
// of their alpha bytes. The size takes part, so equal texels of another shape differ.
TextureHash textureContentHash(uint32_t w, uint32_t h, const uint32_t* texels);
// The key of the GPU texture table's map and of the upload de-duplication map.
uint64_t textureKeyHash(uint64_t a, uint64_t b, uint32_t w, uint32_t h, uint64_t generation);

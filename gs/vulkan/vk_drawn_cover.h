#pragma once
// The pixels of a render target already marked as drawn, one bit each, over the
// 1024 x 512 pixels a draw can reach. A draw inside them claims no unit again: its
// units are the target's already, and their write serials may stay at the earlier
// draw's for as long as the record stays valid (the target's marked rectangle, which
// every other writer of those units invalidates).
//
// The bits are kept in 8 x 8-pixel tiles, one 64-bit word each (bit (y & 7) * 8 + (x & 7)),
// tiles in rows of 128: every primitive asks the record, and a small sprite then reads at
// most four words in two cache lines, where rows of pixels cost a cache line per row.
//
// The record only ever holds less than what was marked (rectangles are clipped to the
// area), so a covered answer is always sound. Clearing costs the tile rows that were
// set, not the whole area: a target that other draws interleave with is reset often.

#include <algorithm>
#include <cstdint>
#include <vector>

class DrawnCover {
public:
    static constexpr uint32_t kWidth = 1024, kHeight = 512;

    void clear() {
        if (tileRowEnd_ > tileRowBegin_)
            std::fill(bits_.begin() + size_t(tileRowBegin_) * kTilesX, bits_.begin() + size_t(tileRowEnd_) * kTilesX,
                      0);
        tileRowBegin_ = kTilesY;
        tileRowEnd_ = 0;
    }

    // Marks the rectangle (its part inside the area).
    void add(uint32_t x, uint32_t y, uint32_t width, uint32_t height) {
        if (x >= kWidth || y >= kHeight || width == 0 || height == 0) return;
        const uint32_t x1 = x + std::min(width, kWidth - x), y1 = y + std::min(height, kHeight - y);
        if (bits_.empty()) bits_.assign(size_t(kTilesX) * kTilesY, 0);
        const Tiles t = tiles(x, y, x1, y1);
        tileRowBegin_ = std::min(tileRowBegin_, t.ty0);
        tileRowEnd_ = std::max(tileRowEnd_, t.ty1 + 1);
        for (uint32_t ty = t.ty0; ty <= t.ty1; ++ty) {
            const uint64_t rows = t.rowMask(ty);
            uint64_t* w = &bits_[size_t(ty) * kTilesX];
            for (uint32_t tx = t.tx0; tx <= t.tx1; ++tx) w[tx] |= rows & t.columnMask(tx);
        }
    }

    // Whether every pixel of the rectangle is marked (false for an empty one, or one
    // reaching outside the area).
    bool covers(uint32_t x, uint32_t y, uint32_t width, uint32_t height) const {
        if (width == 0 || height == 0 || x >= kWidth || y >= kHeight || width > kWidth - x || height > kHeight - y)
            return false;
        const Tiles t = tiles(x, y, x + width, y + height);
        if (t.ty0 < tileRowBegin_ || t.ty1 >= tileRowEnd_) return false;
        if (t.tx1 - t.tx0 <= 1 && t.ty1 - t.ty0 <= 1) return coversFewTiles(t);
        const uint64_t* w = &bits_[size_t(t.ty0) * kTilesX];
        if (t.ty0 == t.ty1) return coversRow(w, t, t.firstRows & t.lastRows);
        if (!coversRow(w, t, t.firstRows)) return false;
        for (uint32_t ty = t.ty0 + 1; ty < t.ty1; ++ty)
            if (!coversRow(&bits_[size_t(ty) * kTilesX], t, ~uint64_t(0))) return false;
        return coversRow(&bits_[size_t(t.ty1) * kTilesX], t, t.lastRows);
    }

private:
    static constexpr uint32_t kTilesX = kWidth / 8, kTilesY = kHeight / 8;
    static constexpr uint64_t kEveryRow = 0x0101010101010101ull;  // bit 0 of each tile row

    // The tiles of pixels [x0, x1) x [y0, y1) (inclusive tile limits), with the bits of
    // the edge tiles' rows and columns inside the rectangle.
    struct Tiles {
        uint32_t tx0, tx1, ty0, ty1;
        uint64_t firstColumns, lastColumns, firstRows, lastRows;
        uint64_t columnMask(uint32_t tx) const {
            uint64_t m = ~uint64_t(0);
            if (tx == tx0) m &= firstColumns;
            if (tx == tx1) m &= lastColumns;
            return m;
        }
        uint64_t rowMask(uint32_t ty) const {
            uint64_t m = ~uint64_t(0);
            if (ty == ty0) m &= firstRows;
            if (ty == ty1) m &= lastRows;
            return m;
        }
    };
    static Tiles tiles(uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1) {
        const uint32_t xe = x1 - 1, ye = y1 - 1;  // inclusive
        Tiles t;
        t.tx0 = x0 >> 3;
        t.tx1 = xe >> 3;
        t.ty0 = y0 >> 3;
        t.ty1 = ye >> 3;
        // Columns from x0 & 7 on, and up to xe & 7, in every row of a tile.
        t.firstColumns = uint64_t(uint8_t(0xFFu << (x0 & 7))) * kEveryRow;
        t.lastColumns = uint64_t(uint8_t(0xFFu >> (7 - (xe & 7)))) * kEveryRow;
        t.firstRows = ~uint64_t(0) << ((y0 & 7) * 8);
        t.lastRows = ~uint64_t(0) >> ((7 - (ye & 7)) * 8);
        return t;
    }
    // covers for a rectangle within two tiles across and two down, as a sprite of up to
    // 9 x 9 pixels always is: the four words tested at once without a branch, a tile the
    // rectangle leaves out tested against an empty mask (its word is one the rectangle
    // does touch, so the read stays inside).
    bool coversFewTiles(const Tiles& t) const {
        const bool oneColumn = t.tx0 == t.tx1, oneRow = t.ty0 == t.ty1;
        const uint64_t left = oneColumn ? t.firstColumns & t.lastColumns : t.firstColumns;
        const uint64_t right = oneColumn ? 0 : t.lastColumns;
        const uint64_t top = oneRow ? t.firstRows & t.lastRows : t.firstRows, bottom = oneRow ? 0 : t.lastRows;
        const uint64_t* upper = &bits_[size_t(t.ty0) * kTilesX];
        const uint64_t* lower = &bits_[size_t(t.ty1) * kTilesX];
        const uint64_t missing = (~upper[t.tx0] & left & top) | (~upper[t.tx1] & right & top) |
                                 (~lower[t.tx0] & left & bottom) | (~lower[t.tx1] & right & bottom);
        return missing == 0;
    }

    // Whether the rows' bits of the rectangle's tiles in one tile row are all set.
    static bool coversRow(const uint64_t* w, const Tiles& t, uint64_t rows) {
        if (t.tx0 == t.tx1) {
            const uint64_t m = rows & t.firstColumns & t.lastColumns;
            return (w[t.tx0] & m) == m;
        }
        const uint64_t first = rows & t.firstColumns, last = rows & t.lastColumns;
        if ((w[t.tx0] & first) != first || (w[t.tx1] & last) != last) return false;
        for (uint32_t tx = t.tx0 + 1; tx < t.tx1; ++tx)
            if ((w[tx] & rows) != rows) return false;
        return true;
    }

    std::vector<uint64_t> bits_;  // made at the first mark
    uint32_t tileRowBegin_ = kTilesY, tileRowEnd_ = 0;  // tile rows that may hold set bits
};

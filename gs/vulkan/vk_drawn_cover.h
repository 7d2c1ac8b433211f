#pragma once
// The pixels of a render target already marked as drawn, one bit each, over the
// 1024 x 512 pixels a draw can reach. A draw inside them claims no unit again: its
// units are the target's already, and their write serials may stay at the earlier
// draw's for as long as the record stays valid (the target's marked rectangle, which
// every other writer of those units invalidates).
//
// The record only ever holds less than what was marked (rectangles are clipped to the
// area), so a covered answer is always sound. Clearing costs the rows that were set,
// not the whole area: a target that other draws interleave with is reset often.

#include <algorithm>
#include <cstdint>
#include <vector>

class DrawnCover {
public:
    static constexpr uint32_t kWidth = 1024, kHeight = 512;

    void clear() {
        if (rowEnd_ > rowBegin_)
            std::fill(bits_.begin() + size_t(rowBegin_) * kWords, bits_.begin() + size_t(rowEnd_) * kWords, 0);
        rowBegin_ = kHeight;
        rowEnd_ = 0;
    }

    // Marks the rectangle (its part inside the area).
    void add(uint32_t x, uint32_t y, uint32_t width, uint32_t height) {
        if (x >= kWidth || y >= kHeight || width == 0 || height == 0) return;
        const uint32_t x1 = x + std::min(width, kWidth - x), y1 = y + std::min(height, kHeight - y);
        if (bits_.empty()) bits_.assign(size_t(kWords) * kHeight, 0);
        rowBegin_ = std::min(rowBegin_, y);
        rowEnd_ = std::max(rowEnd_, y1);
        const Span s = span(x, x1);
        for (uint32_t row = y; row < y1; ++row) {
            uint64_t* w = &bits_[size_t(row) * kWords];
            if (s.first == s.last) {
                w[s.first] |= s.firstMask & s.lastMask;
                continue;
            }
            w[s.first] |= s.firstMask;
            for (uint32_t k = s.first + 1; k < s.last; ++k) w[k] = ~uint64_t(0);
            w[s.last] |= s.lastMask;
        }
    }

    // Whether every pixel of the rectangle is marked (false for an empty one, or one
    // reaching outside the area).
    bool covers(uint32_t x, uint32_t y, uint32_t width, uint32_t height) const {
        if (width == 0 || height == 0 || x >= kWidth || y >= kHeight || width > kWidth - x || height > kHeight - y)
            return false;
        const uint32_t y1 = y + height;
        if (y < rowBegin_ || y1 > rowEnd_) return false;
        const Span s = span(x, x + width);
        for (uint32_t row = y; row < y1; ++row) {
            const uint64_t* w = &bits_[size_t(row) * kWords];
            if (s.first == s.last) {
                const uint64_t m = s.firstMask & s.lastMask;
                if ((w[s.first] & m) != m) return false;
                continue;
            }
            if ((w[s.first] & s.firstMask) != s.firstMask || (w[s.last] & s.lastMask) != s.lastMask) return false;
            for (uint32_t k = s.first + 1; k < s.last; ++k)
                if (w[k] != ~uint64_t(0)) return false;
        }
        return true;
    }

private:
    static constexpr uint32_t kWords = kWidth / 64;
    // The words of columns [x0, x1) of a row, with the masks of the first and last.
    struct Span {
        uint32_t first, last;
        uint64_t firstMask, lastMask;
    };
    static Span span(uint32_t x0, uint32_t x1) {
        const uint32_t end = x1 - 1;  // inclusive
        return {x0 >> 6, end >> 6, ~uint64_t(0) << (x0 & 63), ~uint64_t(0) >> (63 - (end & 63))};
    }

    std::vector<uint64_t> bits_;  // made at the first mark
    uint32_t rowBegin_ = kHeight, rowEnd_ = 0;  // rows that may hold set bits
};

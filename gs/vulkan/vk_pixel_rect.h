#pragma once
// The pixels a draw's converted vertices touch inside its scissor, asked for every
// primitive the draw path records (twice for some): kept in float and integer steps,
// without the double conversions and floors a plain form takes, and inline.

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "gs/vulkan/vk_gpu_records.h"

// Bounds of converted vertices; a NaN coordinate takes no part.
struct Bounds {
    float minX = INFINITY, minY = INFINITY, maxX = -INFINITY, maxY = -INFINITY;
    void add(const GpuVertex& v) { add(v.x, v.y); }
    void add(float x, float y) {
        minX = std::min(minX, x);
        minY = std::min(minY, y);
        maxX = std::max(maxX, x);
        maxY = std::max(maxY, y);
    }
};

struct PixelRect {
    bool empty = true;
    uint32_t left = 0, top = 0, right = 0, bottom = 0;  // inclusive
};

// Inclusive pixel limits, 0 <= x0 <= x1 and 0 <= y0 <= y1 (both below 2048).
struct Scissor {
    int32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};

namespace pixelrect_detail {
// floor(v) clamped to [lo, hi], for v not NaN and 0 <= lo <= hi: clamped first, so the
// value converts safely, and truncation is the floor of a value not below zero.
[[gnu::always_inline]] inline int32_t floorIn(float v, int32_t lo, int32_t hi) {
    v = std::min(std::max(v, float(lo)), float(hi));
    return int32_t(v);
}
// ceil(v) clamped to [lo, hi], under the same conditions.
[[gnu::always_inline]] inline int32_t ceilIn(float v, int32_t lo, int32_t hi) {
    v = std::min(std::max(v, float(lo)), float(hi));
    const int32_t i = int32_t(v);
    return i + (float(i) < v ? 1 : 0);
}
}  // namespace pixelrect_detail

// The pixels of the bounds inside the scissor: from floor(min) to ceil(max) - 1 on each
// axis, kept inside the scissor, at least one pixel wide; empty when the bounds miss the
// scissor's area or hold a NaN.
// Always inlined: returned through memory, its field stores stalled the caller's wide
// load of the result.
[[gnu::always_inline]] inline PixelRect pixelRect(const Bounds& b, const Scissor& s) {
    using namespace pixelrect_detail;
    PixelRect r;
    if (!(b.maxX > float(s.x0) && b.minX < float(s.x1 + 1) && b.maxY > float(s.y0) && b.minY < float(s.y1 + 1)))
        return r;
    const int32_t left = floorIn(b.minX, s.x0, s.x1), top = floorIn(b.minY, s.y0, s.y1);
    const int32_t right = std::max(left, ceilIn(b.maxX, s.x0, s.x1 + 1) - 1);
    const int32_t bottom = std::max(top, ceilIn(b.maxY, s.y0, s.y1 + 1) - 1);
    r.empty = false;
    r.left = uint32_t(left);
    r.top = uint32_t(top);
    r.right = uint32_t(right);
    r.bottom = uint32_t(bottom);
    return r;
}

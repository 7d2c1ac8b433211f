#pragma once
// Points and lines: drawn pixel by pixel on the calling thread through
// GSCpuRaster::plotPixel, which runs the whole GS pixel pipeline for any frame and
// depth format that has a reader and a writer. They are never textured.

#include <cmath>
#include <cstdint>

// Truncation toward zero of a vertex coordinate, saturated so that values a register
// cannot hold still give a defined (off-screen) position.
inline int64_t gsTruncToInt64(double v) {
    if (!(v == v)) return 0;  // NaN
    if (v >= 9.2e18) return INT64_C(9200000000000000000);
    if (v <= -9.2e18) return -INT64_C(9200000000000000000);
    return int64_t(std::trunc(v));
}

inline int32_t gsTruncToInt32(float v) {
    const int64_t t = gsTruncToInt64(double(v));
    if (t > INT32_MAX) return INT32_MAX;
    if (t < INT32_MIN) return INT32_MIN;
    return int32_t(t);
}

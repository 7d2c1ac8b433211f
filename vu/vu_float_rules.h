#pragma once
// The PS2 float rules of the vector units: no infinity, no NaN, no denormal. Operands
// are brought into range on reading (clampVuFloat); results and their MAC/status flags
// come from VectorUnit::computeLaneFlags and its helpers (vu_float_rules.cpp), under the
// rounding mode VectorUnit::execute set (toward zero; fast mode also flushes denormals).

#include <cstdint>

// LaneFlags: one byte per lane.
inline constexpr uint8_t kLaneZ = 1, kLaneS = 2, kLaneU = 4, kLaneO = 8;

inline constexpr uint32_t kVuSignedMax = 0x7F7FFFFFu;  // |largest finite single|
inline constexpr double kVuMaxMagnitude = 3.4028234663852886e38;
inline constexpr double kVuMinNormal = 1.1754943508222875e-38;  // 2^-126

inline constexpr uint32_t vuExponent(uint32_t v) { return (v >> 23) & 0xFFu; }

// Exponent 0 (zero or denormal) reads as the signed zero, exponent 255 (infinity or
// NaN) as the signed maximum; everything else as it is.
inline constexpr uint32_t clampVuFloat(uint32_t v) {
    const uint32_t e = vuExponent(v);
    if (e == 0) return v & 0x80000000u;
    if (e == 255) return (v & 0x80000000u) | kVuSignedMax;
    return v;
}

inline void clampVuVector(const uint32_t in[4], uint32_t out[4]) {
    for (int n = 0; n < 4; ++n) out[n] = clampVuFloat(in[n]);
}

// Exponent field 0, or 66..188: a plain add, subtract or multiply of two such operands
// cannot hide an underflow behind a zero result.
inline constexpr bool vuModerate(uint32_t v) {
    const uint32_t e = vuExponent(v);
    return e == 0 || (e >= 66 && e <= 188);
}

// The flags of an exact lane value d, and the stored form of the lane (which keeps the
// host result when d is an ordinary number).
uint8_t classifyExactLane(uint32_t& lane, double d);

// MAC bits of one lane's flags (lane 0 = x holds the highest bit of each nibble).
inline constexpr uint32_t vuMacBits(uint8_t flags, int lane) {
    const uint32_t shift = 3u - static_cast<uint32_t>(lane);
    return ((flags & kLaneZ) ? 0x0001u << shift : 0u) | ((flags & kLaneS) ? 0x0010u << shift : 0u) |
           ((flags & kLaneU) ? 0x0100u << shift : 0u) | ((flags & kLaneO) ? 0x1000u << shift : 0u);
}

#pragma once
// The guest's picture layout: 16-pixel-wide columns of RGBA words, one after another,
// each column every row of the picture top to bottom and then opaque black rows down to
// the height rounded up to 16; alpha forced to 0x80, and the pixels right of the picture
// in its last column 00 00 00 80. The plain form is the reference; the vector form
// writes the same bytes a band of 16 rows at a time, reading the picture in order.

#include <cstddef>
#include <cstdint>

inline constexpr uint32_t kMacroblockPadPixel = 0x80000000u;   // R, G, B 0 and A 0x80, little-endian

// The bytes of the layout of a width x height picture (both above 0).
inline uint64_t macroblockLayoutBytes(uint32_t width, uint32_t height) {
    return uint64_t((width + 15) / 16) * ((uint64_t(height) + 15) & ~uint64_t(15)) * 64;
}

// Writes the layout of rgba (width x height words) to out, which holds
// macroblockLayoutBytes(width, height) bytes.
void macroblockLayoutPlain(const uint32_t* rgba, uint32_t width, uint32_t height, uint8_t* out);
void macroblockLayoutVector(const uint32_t* rgba, uint32_t width, uint32_t height, uint8_t* out);

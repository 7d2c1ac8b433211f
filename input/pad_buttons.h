#pragma once
// The PS2 pad's button bits as the guest reads them in the reply's button word, where a
// pressed button is a 0 bit (active low).

#include <cstdint>

namespace pad_button {
inline constexpr uint16_t kSelect = 1u << 0;
inline constexpr uint16_t kL3 = 1u << 1;
inline constexpr uint16_t kR3 = 1u << 2;
inline constexpr uint16_t kStart = 1u << 3;
inline constexpr uint16_t kUp = 1u << 4;
inline constexpr uint16_t kRight = 1u << 5;
inline constexpr uint16_t kDown = 1u << 6;
inline constexpr uint16_t kLeft = 1u << 7;
inline constexpr uint16_t kL2 = 1u << 8;
inline constexpr uint16_t kR2 = 1u << 9;
inline constexpr uint16_t kL1 = 1u << 10;
inline constexpr uint16_t kR1 = 1u << 11;
inline constexpr uint16_t kTriangle = 1u << 12;
inline constexpr uint16_t kCircle = 1u << 13;
inline constexpr uint16_t kCross = 1u << 14;
inline constexpr uint16_t kSquare = 1u << 15;
}  // namespace pad_button

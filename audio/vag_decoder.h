#pragma once
// VAG images: the console's mono 4-bit ADPCM sound files as the guest reads them from
// disc, decoded whole to 16-bit PCM so the host can play them directly. Pure functions.
//
// Layout: a 48-byte header ("VAGp", or the byte-reversed "pGAV"; the data size at 12
// and the rate at 16 are big-endian either way), then 16-byte blocks of a header byte
// (shift in bits 0-3, filter in bits 4-6), a flag byte and 28 nibbles, low nibble first.
//
// This decoder differs on purpose from the SPU2 voice decoder: filters 5-7 add no
// prediction here, and the prediction is divided by 64 truncating toward zero, where
// the voice hardware shifts.

#include <cstdint>
#include <vector>

inline constexpr uint32_t kVagHeaderBytes = 48;
inline constexpr uint32_t kVagBlockBytes = 16;
inline constexpr uint32_t kVagSamplesPerBlock = 28;
inline constexpr uint32_t kVagDefaultRate = 44100;

// False (outputs untouched) for a null image, fewer than 48 bytes or another magic.
// Otherwise rate is set (0 in the header reads as 44100) and pcm replaced by every
// block the size field announces and the data holds, loop and end markers included.
bool decodeVag(const uint8_t* data, uint32_t length, std::vector<int16_t>& pcm, uint32_t& rate);

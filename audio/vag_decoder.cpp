#include "audio/vag_decoder.h"

#include <algorithm>

namespace {

uint32_t readBe32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

// Prediction weights in 1/64 for s1 and s2.
constexpr int32_t kFilters[5][2] = {{0, 0}, {60, 0}, {115, -52}, {98, -55}, {122, -60}};

}  // namespace

bool decodeVag(const uint8_t* data, uint32_t length, std::vector<int16_t>& pcm, uint32_t& rate) {
    if (!data || length < kVagHeaderBytes) return false;
    const bool forward = data[0] == 'V' && data[1] == 'A' && data[2] == 'G' && data[3] == 'p';
    const bool reversed = data[0] == 'p' && data[1] == 'G' && data[2] == 'A' && data[3] == 'V';
    if (!forward && !reversed) return false;

    const uint32_t headerRate = readBe32(data + 16);
    rate = headerRate != 0 ? headerRate : kVagDefaultRate;
    // 32-bit on purpose: a size within 15 of 4 GiB wraps to no blocks.
    const uint32_t blocks = (readBe32(data + 12) + 15u) >> 4;
    // The size field comes from a game file: reserve only what the data can hold.
    const uint32_t present = (length - kVagHeaderBytes) / kVagBlockBytes;
    const uint32_t count = std::min(blocks, present);

    pcm.assign(static_cast<size_t>(count) * kVagSamplesPerBlock, 0);
    int16_t* out = pcm.data();
    int32_t s1 = 0, s2 = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* block = data + kVagHeaderBytes + static_cast<size_t>(i) * kVagBlockBytes;
        const uint8_t header = block[0];
        const int filter = (header & 0x70) <= 0x40 ? (header >> 4) & 7 : 0;
        int shift = header & 0xF;
        if (shift > 12) shift = 9;
        const int32_t w1 = kFilters[filter][0], w2 = kFilters[filter][1];
        for (uint32_t n = 0; n < kVagSamplesPerBlock; ++n) {
            const uint8_t byte = block[2 + n / 2];
            const int32_t nibble = (n & 1) ? byte >> 4 : byte & 0xF;
            const int32_t signedNibble = nibble >= 8 ? nibble - 16 : nibble;
            const int32_t x = signedNibble * (1 << (12 - shift));
            // C++ division truncates toward zero, as the format wants (not a shift).
            const int32_t prediction = filter == 0 ? 0 : (s1 * w1 + s2 * w2 + 32) / 64;
            const int32_t sample = std::clamp(x + prediction, -32768, 32767);
            *out++ = static_cast<int16_t>(sample);
            s2 = s1;
            s1 = sample;
        }
    }
    return true;
}

#pragma once
// A small VAG ADPCM encoder for the tests: for each block of 28 samples it tries every
// filter and shift, keeps the pair with the least squared error against the decoder's
// own rule, and writes the 16-byte block with the given flag byte.

#include <array>
#include <cstdint>
#include <limits>
#include <vector>

namespace spu2_test {

inline int16_t clampSample(int64_t v) { return static_cast<int16_t>(v < -32768 ? -32768 : v > 32767 ? 32767 : v); }

struct AdpcmEncoder {
    int32_t h1 = 0, h2 = 0;

    std::array<uint8_t, 16> block(const int16_t* pcm, uint8_t flags) {
        static constexpr int f0[5] = {0, 60, 115, 98, 122};
        static constexpr int f1[5] = {0, 0, -52, -55, -60};
        std::array<uint8_t, 16> best{};
        int64_t bestError = std::numeric_limits<int64_t>::max();
        int32_t bestH1 = 0, bestH2 = 0;
        for (int filter = 0; filter < 5; ++filter) {
            for (int shift = 0; shift <= 12; ++shift) {
                std::array<uint8_t, 16> out{};
                out[0] = static_cast<uint8_t>(filter << 4 | shift);
                out[1] = flags;
                int32_t a = h1, b = h2;
                int64_t error = 0;
                for (int i = 0; i < 28; ++i) {
                    const int32_t predicted = (a * f0[filter] + b * f1[filter] + 32) >> 6;
                    // The nibble whose decoded value lands nearest the wanted sample.
                    int bestNibble = 0;
                    int64_t bestDiff = std::numeric_limits<int64_t>::max();
                    int16_t bestSample = 0;
                    for (int n = -8; n < 8; ++n) {
                        const int32_t x = static_cast<int16_t>(static_cast<uint16_t>((n & 0xF) << 12)) >> shift;
                        const int16_t s = clampSample(int64_t{x} + predicted);
                        const int64_t d = int64_t{s} - pcm[i];
                        if (d * d < bestDiff) {
                            bestDiff = d * d;
                            bestNibble = n & 0xF;
                            bestSample = s;
                        }
                    }
                    error += bestDiff;
                    out[2 + i / 2] |= static_cast<uint8_t>(bestNibble << ((i & 1) * 4));
                    b = a;
                    a = bestSample;
                }
                if (error < bestError) {
                    bestError = error;
                    best = out;
                    bestH1 = a;
                    bestH2 = b;
                }
            }
        }
        h1 = bestH1;
        h2 = bestH2;
        return best;
    }
};

// Encodes pcm (a multiple of 28 samples) into blocks; flags[i] goes on block i.
inline std::vector<uint8_t> encodeAdpcm(const std::vector<int16_t>& pcm, const std::vector<uint8_t>& flags) {
    AdpcmEncoder enc;
    std::vector<uint8_t> out;
    for (size_t b = 0; b * 28 < pcm.size(); ++b) {
        const auto blk = enc.block(pcm.data() + b * 28, b < flags.size() ? flags[b] : 0);
        out.insert(out.end(), blk.begin(), blk.end());
    }
    return out;
}

}  // namespace spu2_test

#pragma once
// Test tools for VAG sounds: a small ADPCM encoder (the best filter and shift per block,
// searched against the decoding rule, so its output is what an offline encoder would
// write), and sox, the Debian package, to make tones and measure them.
// Header-only.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace lqtest {

// A VAG image of `pcm` at `rate`: the 48-byte header ("VAGp", big-endian size and rate)
// and one block per 28 samples (the last one padded with silence).
inline std::vector<uint8_t> encodeVag(const std::vector<int16_t>& pcm, uint32_t rate) {
    static constexpr int kWeights[5][2] = {{0, 0}, {60, 0}, {115, -52}, {98, -55}, {122, -60}};
    const size_t blocks = (pcm.size() + 27) / 28;
    std::vector<uint8_t> out(48 + blocks * 16, 0);
    const uint32_t size = static_cast<uint32_t>(blocks * 16);
    out[0] = 'V', out[1] = 'A', out[2] = 'G', out[3] = 'p';
    for (int i = 0; i < 4; ++i) {
        out[12 + i] = static_cast<uint8_t>(size >> (24 - 8 * i));
        out[16 + i] = static_cast<uint8_t>(rate >> (24 - 8 * i));
    }
    int s1 = 0, s2 = 0;
    for (size_t b = 0; b < blocks; ++b) {
        int target[28];
        for (int n = 0; n < 28; ++n) {
            const size_t i = b * 28 + n;
            target[n] = i < pcm.size() ? pcm[i] : 0;
        }
        double bestError = std::numeric_limits<double>::infinity();
        int bestFilter = 0, bestShift = 0, bestS1 = 0, bestS2 = 0;
        uint8_t bestNibbles[28] = {};
        for (int filter = 0; filter < 5; ++filter) {
            for (int shift = 0; shift <= 12; ++shift) {
                int a = s1, c = s2;
                double error = 0;
                uint8_t nibbles[28];
                for (int n = 0; n < 28; ++n) {
                    const int p = (a * kWeights[filter][0] + c * kWeights[filter][1] + 32) / 64;
                    const int step = 1 << (12 - shift);
                    int q = static_cast<int>(std::lround(static_cast<double>(target[n] - p) / step));
                    q = std::clamp(q, -8, 7);
                    const int s = std::clamp(q * step + p, -32768, 32767);
                    error += static_cast<double>(s - target[n]) * (s - target[n]);
                    nibbles[n] = static_cast<uint8_t>(q & 0xF);
                    c = a;
                    a = s;
                }
                if (error < bestError) {
                    bestError = error;
                    bestFilter = filter, bestShift = shift, bestS1 = a, bestS2 = c;
                    std::copy(nibbles, nibbles + 28, bestNibbles);
                }
            }
        }
        uint8_t* block = out.data() + 48 + b * 16;
        block[0] = static_cast<uint8_t>((bestFilter << 4) | bestShift);
        block[1] = b + 1 == blocks ? 1 : 0;  // end marker on the last block
        for (int n = 0; n < 28; n += 2)
            block[2 + n / 2] = static_cast<uint8_t>(bestNibbles[n] | (bestNibbles[n + 1] << 4));
        s1 = bestS1, s2 = bestS2;
    }
    return out;
}

inline std::string soxPath() { return onPath("sox"); }

// Signed 16-bit little-endian mono samples of a file.
inline std::vector<int16_t> readRawS16(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<int16_t> out(bytes.size() / 2);
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<int16_t>(static_cast<uint8_t>(bytes[2 * i]) | (static_cast<uint8_t>(bytes[2 * i + 1]) << 8));
    return out;
}

inline void writeRawS16(const std::filesystem::path& path, const std::vector<int16_t>& samples) {
    std::ofstream out(path, std::ios::binary);
    for (int16_t s : samples) {
        const char b[2] = {static_cast<char>(s & 0xFF), static_cast<char>((s >> 8) & 0xFF)};
        out.write(b, 2);
    }
}

// sox's "Rough frequency" of raw mono signed 16-bit samples at `rate` (remix 1 picks
// the first channel of a stereo file when `channels` is 2); NaN when sox fails.
inline double soxRoughFrequency(const std::filesystem::path& raw, unsigned rate, unsigned channels = 1) {
    std::vector<std::string> args = {"-t", "raw", "-r", std::to_string(rate), "-e", "signed", "-b", "16",
                                     "-c", std::to_string(channels), raw.string(), "-n"};
    if (channels > 1) args.insert(args.end(), {"remix", "1"});
    args.push_back("stat");
    const ProcessResult r = runProcess(soxPath(), args);
    const auto at = r.err.find("Rough   frequency:");
    if (r.exitCode != 0 || at == std::string::npos) return std::nan("");
    return std::stod(r.err.substr(at + 18));
}

}  // namespace lqtest

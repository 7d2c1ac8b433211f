#pragma once
// The SPU2 benchmarks' shared scene: 48 voices looping over eight ADPCM loops of eight
// blocks (random filters, shifts and nibbles; pitches from 0x0800 to 0x1800, one source
// sample a frame on average), envelopes held at full sustain, and on each core a work
// area of 0x8000 halfwords with spread taps and reverb writes on. The mix benchmark
// also routes voices 0-15 to the wet sums and turns the reverb returns up. The
// every-mode scene adds, on each core, noise on four voices (one of them modulating the
// next) and pitch modulation on voices 1-3 (a chain from voice 0), 9, 12-13 and 23.

#include <chrono>
#include <cstdint>
#include <cstring>
#include <random>

#include <benchmark/benchmark.h>

#include "spu2/spu2.h"

namespace spu2_bench {

inline void setUpLoopingVoices(Spu2& spu, bool wetAndReturns, bool everyMode = false) {
    std::mt19937 rng(7);
    uint8_t* ram = spu.soundRam();
    for (uint32_t loop = 0; loop < 8; ++loop) {
        for (uint32_t b = 0; b < 8; ++b) {
            uint8_t* block = ram + (0x1000 + loop * 64 + b * 8) * 2;
            block[0] = static_cast<uint8_t>((rng() % 5) << 4 | (4 + rng() % 8));
            block[1] = b == 0 ? 0x04 : b == 7 ? 0x03 : 0x00;  // loop start, end with repeat
            for (int i = 2; i < 16; ++i) block[i] = static_cast<uint8_t>(rng());
        }
    }
    for (uint32_t c = 0; c < 2; ++c) {
        const uint32_t base = c * 0x400, common = 0x760 + c * 0x28;
        for (uint32_t n = 0; n < 24; ++n) {
            const uint32_t v = base + n * 0x10;
            spu.writeRegister(v + 0x0, 0x3FFF);
            spu.writeRegister(v + 0x2, 0x3FFF);
            spu.writeRegister(v + 0x4, static_cast<uint16_t>(0x0800 + n * 0xB2));
            spu.writeRegister(v + 0x6, 0x00FF);  // quick attack, slow decay to full sustain
            spu.writeRegister(v + 0x8, 0x1FC0);  // sustain held
            const uint32_t start = 0x1000 + (n % 8) * 64;
            spu.writeRegister(base + 0x1C0 + n * 12 + 2, static_cast<uint16_t>(start));
        }
        spu.writeRegister(base + 0x2E0, 0x000F);
        spu.writeRegister(base + 0x2E2, 0x8000);
        for (uint32_t i = 0; i < 22; ++i) spu.writeRegister(base + 0x2E6 + 4 * i, static_cast<uint16_t>(0x200 + i * 0x2F1));
        for (uint32_t k = 0; k < 10; ++k) spu.writeRegister(common + 0x14 + 2 * k, static_cast<uint16_t>(0x2000 + k * 0x400));
        if (wetAndReturns) {
            spu.writeRegister(base + 0x18C, 0xFFFF);
            spu.writeRegister(base + 0x194, 0xFFFF);
            spu.writeRegister(common + 0x4, 0x3000);
            spu.writeRegister(common + 0x6, 0x3000);
        }
        spu.writeRegister(base + 0x19A, everyMode ? 0x3480 : 0x0080);  // bits 8-13: the noise clock
        if (everyMode) {
            constexpr uint32_t kModulated = 0xE | 1u << 9 | 0x3u << 12 | 1u << 23;
            constexpr uint32_t kNoise = 1u << 5 | 1u << 8 | 1u << 17 | 1u << 20;
            spu.writeRegister(base + 0x180, kModulated & 0xFFFF);
            spu.writeRegister(base + 0x182, kModulated >> 16);
            spu.writeRegister(base + 0x184, kNoise & 0xFFFF);
            spu.writeRegister(base + 0x186, kNoise >> 16);
        }
        spu.writeRegister(base + 0x1A0, 0xFFFF);
        spu.writeRegister(base + 0x1A2, 0x00FF);
    }
}

// The looping scene's voices and reverb over a sound RAM of random blocks that never
// end or loop, each voice starting its own 1/48 of it, with the reverb's writes off (its
// work area is random blocks too): every block a voice decodes is one it has not met
// within the last minute of sound.
inline void setUpVoicesThroughFreshBlocks(Spu2& spu) {
    setUpLoopingVoices(spu, false);
    std::mt19937 rng(11);
    uint8_t* ram = spu.soundRam();
    for (uint32_t b = 0; b < Spu2::kSoundRamBytes / 16; ++b) {
        uint8_t* block = ram + b * 16;
        block[0] = static_cast<uint8_t>((rng() % 5) << 4 | (4 + rng() % 8));
        block[1] = 0;
        for (int i = 2; i < 16; ++i) block[i] = static_cast<uint8_t>(rng());
    }
    for (uint32_t c = 0; c < 2; ++c) {
        const uint32_t base = c * 0x400;
        for (uint32_t n = 0; n < 24; ++n) {
            const uint32_t start = ((c * 24 + n) * (0x100000 / 48)) & 0xFFFF8;
            spu.writeRegister(base + 0x1C0 + n * 12, static_cast<uint16_t>(start >> 16));
            spu.writeRegister(base + 0x1C0 + n * 12 + 2, static_cast<uint16_t>(start));
        }
        spu.writeRegister(base + 0x19A, 0x0000);
        spu.writeRegister(base + 0x1A0, 0xFFFF);
        spu.writeRegister(base + 0x1A2, 0x00FF);
    }
}

// One memcpy of bytes from src to dst, timed by hand for a UseManualTime benchmark.
inline void timedCopy(benchmark::State& state, void* dst, const void* src, size_t bytes) {
    benchmark::DoNotOptimize(src);
    const auto begin = std::chrono::steady_clock::now();
    std::memcpy(dst, src, bytes);
    benchmark::DoNotOptimize(dst);
    benchmark::ClobberMemory();
    const auto end = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(end - begin).count());
}

}  // namespace spu2_bench

// One second of SPU2 sound (48000 frames): all 48 voices looping over ADPCM data with
// their envelopes and interpolation (pitches spread from 0x0800 to 0x1800, one source
// sample per frame on average), and one reverb step per core per frame, against
// real time. x_realtime is how many seconds of sound one second of one core renders.
// The reference walks the same frames with only the output copy (memcpy of the 192000
// bytes one second of stereo output takes), to show the loop's floor.

#include <benchmark/benchmark.h>

#include <cstring>
#include <mutex>
#include <random>
#include <vector>

#include "spu2/spu2.h"

namespace {

constexpr int kFrames = 48000;

void setUp(Spu2& spu) {
    std::mt19937 rng(7);
    // Eight loops of eight blocks each: random filters, shifts and nibbles; the first
    // block starts the loop, the last ends it with repeat.
    uint8_t* ram = spu.soundRam();
    for (uint32_t loop = 0; loop < 8; ++loop) {
        for (uint32_t b = 0; b < 8; ++b) {
            uint8_t* block = ram + (0x1000 + loop * 64 + b * 8) * 2;
            block[0] = static_cast<uint8_t>((rng() % 5) << 4 | (4 + rng() % 8));
            block[1] = b == 0 ? 0x04 : b == 7 ? 0x03 : 0x00;
            for (int i = 2; i < 16; ++i) block[i] = static_cast<uint8_t>(rng());
        }
    }
    for (uint32_t c = 0; c < 2; ++c) {
        const uint32_t base = c * 0x400;
        for (uint32_t n = 0; n < 24; ++n) {
            const uint32_t v = base + n * 0x10;
            spu.writeRegister(v + 0x0, 0x3FFF);
            spu.writeRegister(v + 0x2, 0x3FFF);
            spu.writeRegister(v + 0x4, static_cast<uint16_t>(0x0800 + n * 0xB2));
            spu.writeRegister(v + 0x6, 0x00FF);  // quick attack, slow decay to full sustain
            spu.writeRegister(v + 0x8, 0x1FC0);  // sustain held
            const uint32_t start = 0x1000 + (n % 8) * 64;
            spu.writeRegister(base + 0x1C0 + n * 12 + 0, static_cast<uint16_t>(start >> 16));
            spu.writeRegister(base + 0x1C0 + n * 12 + 2, static_cast<uint16_t>(start));
        }
        // A work area of 0x8000 halfwords at 0xF8000 with spread taps, writes on.
        spu.writeRegister(base + 0x2E0, 0x000F);
        spu.writeRegister(base + 0x2E2, 0x8000);
        for (uint32_t i = 0; i < 22; ++i) spu.writeRegister(base + 0x2E6 + 4 * i, static_cast<uint16_t>(0x200 + i * 0x2F1));
        for (uint32_t k = 0; k < 10; ++k)
            spu.writeRegister(0x760 + c * 0x28 + 0x14 + 2 * k, static_cast<uint16_t>(0x2000 + k * 0x400));
        spu.writeRegister(base + 0x19A, 0x0080);
        spu.writeRegister(base + 0x1A0, 0xFFFF);
        spu.writeRegister(base + 0x1A2, 0x00FF);
    }
}

void BM_Spu2VoicesAndReverbOneSecond(benchmark::State& state) {
    Spu2 spu;
    setUp(spu);
    std::vector<StereoFrame> out(kFrames);
    for (auto _ : state) {
        std::lock_guard lock(spu.mutex());
        for (int f = 0; f < kFrames; ++f) {
            float left = 0, right = 0;
            for (uint32_t c = 0; c < 2; ++c) {
                spu.clockNoise(c);
                Spu2Core& core = spu.core(c);
                float wetL = 0, wetR = 0;
                int16_t previous = 0;
                for (uint32_t n = 0; n < 24; ++n) {
                    if (!core.voices[n].active) {
                        previous = 0;
                        continue;
                    }
                    float s = 0;
                    previous = spu.stepVoice(c, n, true, previous, &s);
                    wetL += s * core.voices[n].volumeLeft;
                    wetR += s * core.voices[n].volumeRight;
                }
                const StereoFrame ret = spu.processReverb(c, static_cast<int16_t>(wetL * 0.25f), static_cast<int16_t>(wetR * 0.25f));
                left += wetL * 0.25f + ret.left;
                right += wetR * 0.25f + ret.right;
            }
            out[f] = {static_cast<int16_t>(left * 0.25f), static_cast<int16_t>(right * 0.25f)};
        }
        benchmark::DoNotOptimize(out.data());
    }
    int sounding = 0;
    for (uint32_t c = 0; c < 2; ++c)
        for (const Spu2Voice& v : spu.core(c).voices) sounding += v.active;
    state.counters["voices"] = sounding;
    state.counters["x_realtime"] = benchmark::Counter(1, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_Spu2VoicesAndReverbOneSecond)->Unit(benchmark::kMillisecond);

void BM_ReferenceOutputCopyOneSecond(benchmark::State& state) {
    std::vector<StereoFrame> src(kFrames), dst(kFrames);
    for (int f = 0; f < kFrames; ++f) src[f] = {static_cast<int16_t>(f), static_cast<int16_t>(-f)};
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), kFrames * sizeof(StereoFrame));
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.counters["x_realtime"] = benchmark::Counter(1, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_ReferenceOutputCopyOneSecond)->Unit(benchmark::kMillisecond);

}  // namespace

// One second of SPU2 sound (48000 frames): all 48 voices of spu2_bench_setup.h looping
// with their envelopes and interpolation, and one reverb step per core per frame, against
// real time. x_realtime is how many seconds of sound one second of one core renders.
// The reference walks the same frames with only the output copy (memcpy of the 192000
// bytes one second of stereo output takes), to show the loop's floor.

#include <benchmark/benchmark.h>

#include <cstring>
#include <mutex>
#include <vector>

#include "spu2/spu2.h"
#include "spu2/spu2_test_access.h"
#include "spu2_bench_setup.h"

namespace {

constexpr int kFrames = 48000;

void BM_Spu2VoicesAndReverbOneSecond(benchmark::State& state) {
    Spu2 spu;
    spu2_bench::setUpLoopingVoices(spu, false);
    std::vector<StereoFrame> out(kFrames);
    for (auto _ : state) {
        std::lock_guard lock(spu.mutex());
        for (int f = 0; f < kFrames; ++f) {
            float left = 0, right = 0;
            for (uint32_t c = 0; c < 2; ++c) {
                Spu2TestAccess::clockNoise(spu, c);
                Spu2Core& core = spu.core(c);
                float wetL = 0, wetR = 0;
                int16_t previous = 0;
                for (uint32_t n = 0; n < 24; ++n) {
                    if (!core.voices[n].active) {
                        previous = 0;
                        continue;
                    }
                    float s = 0;
                    previous = Spu2TestAccess::stepVoice(spu, c, n, true, previous, &s);
                    wetL += s * core.voices[n].volumeLeft;
                    wetR += s * core.voices[n].volumeRight;
                }
                const StereoFrame ret = Spu2TestAccess::processReverb(spu, c, static_cast<int16_t>(wetL * 0.25f), static_cast<int16_t>(wetR * 0.25f));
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

// One second of SPU2 sound (48000 frames): all 48 voices of spu2_bench_setup.h looping
// with their envelopes and interpolation, and one reverb step per core per frame, as the
// mixer renders them (each voice over a stretch of frames), in the plain scene and in the
// every-mode one (noise voices and pitch-modulation chains), against real time.
// x_realtime is how many seconds of sound one second of one core renders. Beside them:
// the same frames stepped frame by frame (the voice step the mixer still takes while a
// reverb writes over a voice's samples), the voices reading fresh blocks throughout
// rather than looping, and the reference, a walk over the frames with only the output
// copy (memcpy of the 192000 bytes one second of stereo output takes), to show the
// loop's floor.

#include <benchmark/benchmark.h>

#include <cstring>
#include <mutex>
#include <vector>

#include "spu2/spu2.h"
#include "spu2/spu2_test_access.h"
#include "spu2_bench_setup.h"

namespace {

constexpr int kFrames = 48000;

// Argument 1: the every-mode scene; 0, the plain one.
template <bool kFrameByFrame>
void BM_Spu2VoicesAndReverb(benchmark::State& state) {
    Spu2 spu;
    spu2_bench::setUpLoopingVoices(spu, false, state.range(0) != 0);
    std::vector<StereoFrame> out(kFrames);
    for (auto _ : state) {
        std::lock_guard lock(spu.mutex());
        if (kFrameByFrame)
            Spu2TestAccess::mixFramesFrameByFrame(spu, out.data(), out.size());
        else
            spu.mixFrames(out.data(), out.size());
        benchmark::DoNotOptimize(out.data());
    }
    int sounding = 0;
    for (uint32_t c = 0; c < 2; ++c)
        for (const Spu2Voice& v : spu.core(c).voices) sounding += v.active;
    state.counters["voices"] = sounding;
    state.counters["x_realtime"] = benchmark::Counter(1, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_Spu2VoicesAndReverbOneSecond(benchmark::State& state) { BM_Spu2VoicesAndReverb<false>(state); }
BENCHMARK(BM_Spu2VoicesAndReverbOneSecond)->ArgName("everyMode")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_Spu2VoicesAndReverbFrameByFrameOneSecond(benchmark::State& state) { BM_Spu2VoicesAndReverb<true>(state); }
BENCHMARK(BM_Spu2VoicesAndReverbFrameByFrameOneSecond)
    ->ArgName("everyMode")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond);

// The voices of the plain scene reading fresh blocks all the time (spu2_bench_setup.h),
// so that no block is decoded from bytes and a history the decoder met lately.
void BM_Spu2VoicesThroughFreshBlocksOneSecond(benchmark::State& state) {
    Spu2 spu;
    spu2_bench::setUpVoicesThroughFreshBlocks(spu);
    std::vector<StereoFrame> out(kFrames);
    for (auto _ : state) {
        std::lock_guard lock(spu.mutex());
        spu.mixFrames(out.data(), out.size());
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["x_realtime"] = benchmark::Counter(1, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_Spu2VoicesThroughFreshBlocksOneSecond)->Unit(benchmark::kMillisecond);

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

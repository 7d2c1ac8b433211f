// The Vulkan display paths beside their references, in the same run, on the machine's
// Vulkan driver:
// - a capture-cache hit (nothing drawn since the last capture) against a memcpy of the
//   picture's bytes;
// - one frame at 640 x 448 and scale 2 (a full-frame fill, then the picture handed to the
//   presenter) through the shared output against the pixel path (captureDisplay, which
//   reads the picture back to the CPU for the upload);
// - one frame of two blended circuits at scale 1 (two full-frame fills, then the
//   capture), composed on the GPU from the targets, against the same two fills with
//   circuit 1 alone captured (what the composition adds) and against the same frame on
//   the CPU backend, which fills GS memory and composes from it.

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "gs/cpu/gs_cpu_backend.h"
#include "gs/vulkan/gs_vulkan_backend.h"

namespace {

GSDisplayState screen() {
    GSDisplayState s;
    s.pmode = 1;
    s.dispfb1 = uint64_t(10) << 9;
    s.display1 = uint64_t(3) << 23 | uint64_t(2559) << 32 | uint64_t(447) << 44;
    return s;
}

GSDrawContext fullFrame(uint32_t fbp = 0) {
    GSDrawContext c;
    c.fbp = fbp;
    c.fbw = 10;
    c.scax1 = 639;
    c.scay1 = 447;
    c.zmsk = 1;
    return c;
}

struct Rig {
    std::vector<uint8_t> vram = std::vector<uint8_t>(4 << 20);
    std::unique_ptr<GSVulkanBackend> vk;
    explicit Rig(int scale) : vk(std::make_unique<GSVulkanBackend>(scale, 1)) {
        if (vk->isActive()) vk->attachMemory(vram.data(), uint32_t(vram.size()));
    }
    void draw(uint32_t colour) {
        vk->clearRect(fullFrame(), colour);
        vk->flush();
    }
};

void BM_CaptureCacheHit(benchmark::State& state) {
    Rig rig(1);
    if (!rig.vk->isActive()) return state.SkipWithError("no Vulkan device");
    rig.draw(0x80102030);
    const GSDisplayState s = screen();
    size_t bytes = rig.vk->captureDisplay(s).pixels.size();
    for (auto _ : state) benchmark::DoNotOptimize(rig.vk->captureDisplay(s));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}
BENCHMARK(BM_CaptureCacheHit);

void BM_MemcpyOfThePicture(benchmark::State& state) {
    std::vector<uint8_t> from(size_t(640) * 448 * 4, 7), to(from.size());
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), from.size());
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(from.size()));
}
BENCHMARK(BM_MemcpyOfThePicture);

void BM_FrameThroughTheSharedOutput(benchmark::State& state) {
    Rig rig(2);
    if (!rig.vk->isActive() || !rig.vk->isGlInteropActive()) return state.SkipWithError("no memory export");
    const GSDisplayState s = screen();
    uint32_t colour = 0x80000000;
    for (auto _ : state) {
        rig.draw(++colour);
        SharedOutputInfo info;
        if (!rig.vk->prepareSharedOutput(s, info)) return state.SkipWithError("sharing failed");
    }
}
BENCHMARK(BM_FrameThroughTheSharedOutput)->Unit(benchmark::kMillisecond);

void BM_FrameThroughThePixelPath(benchmark::State& state) {
    Rig rig(2);
    if (!rig.vk->isActive()) return state.SkipWithError("no Vulkan device");
    const GSDisplayState s = screen();
    uint32_t colour = 0x80000000;
    for (auto _ : state) {
        rig.draw(++colour);
        benchmark::DoNotOptimize(rig.vk->captureDisplay(s));
    }
}
BENCHMARK(BM_FrameThroughThePixelPath)->Unit(benchmark::kMillisecond);

// Circuit 1 at page 0 blended with its alpha over circuit 2 at page 0x100.
GSDisplayState blendedScreen() {
    GSDisplayState s = screen();
    s.pmode = 3;
    s.dispfb2 = 0x100 | uint64_t(10) << 9;
    s.display2 = s.display1;
    s.bgcolor = 0x445566;
    return s;
}

template <typename Backend>
void blendedFrame(Backend& backend, uint32_t colour, const GSDisplayState& s) {
    backend.clearRect(fullFrame(0), 0x40000000 | (colour & 0xFFFFFF));
    backend.clearRect(fullFrame(0x100), 0x80000000 | (~colour & 0xFFFFFF));
    backend.flush();
    benchmark::DoNotOptimize(backend.captureDisplay(s));
}

// The two fills, then the blend (blended) or circuit 1 alone captured.
void BM_TwoFillsOnTheGpu(benchmark::State& state, bool blended) {
    Rig rig(1);
    if (!rig.vk->isActive()) return state.SkipWithError("no Vulkan device");
    const GSDisplayState s = blended ? blendedScreen() : screen();
    uint32_t colour = 0;
    for (auto _ : state) blendedFrame(*rig.vk, ++colour, s);
}
BENCHMARK_CAPTURE(BM_TwoFillsOnTheGpu, BlendComposed, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_TwoFillsOnTheGpu, CircuitOneAlone, false)->Unit(benchmark::kMillisecond);

void BM_BlendedFrameOnTheCpuBackend(benchmark::State& state) {
    std::vector<uint8_t> vram(4 << 20);
    GSCpuBackend cpu;
    cpu.attachMemory(vram.data(), uint32_t(vram.size()));
    const GSDisplayState s = blendedScreen();
    uint32_t colour = 0;
    for (auto _ : state) blendedFrame(cpu, ++colour, s);
}
BENCHMARK(BM_BlendedFrameOnTheCpuBackend)->Unit(benchmark::kMillisecond);

}  // namespace

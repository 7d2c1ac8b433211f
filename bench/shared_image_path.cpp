// One frame at 640 x 448 and internal scale 2 as the host loop takes it, both halves in
// the same run on the machine's Vulkan driver and GL (run under Xvfb):
// - the shared path: a full-frame fill, then takeSharedFrame (the backend's copy into a
//   shared slot, imported by GL) and the hand-over after the draw;
// - the pixel path: the same fill, then UploadFrame (captureDisplay's read-back to the
//   CPU, the sampled hash and the texture upload).
// The runtime is the real one with the Vulkan backend registered; the display circuit
// is set in its GS privileged registers.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "gs/gs_env.h"
#include "gs/vulkan/gs_vulkan_backend.h"
#include "host/frame_upload.h"
#include "host/layer/host_layer.h"
#include "host/present/gl_interop.h"
#include "host/shared_image_path.h"
#include "runtime/ps2_runtime.h"
#include "system/option_env.h"

namespace hl = hostlayer;

namespace {

bool openWindow() {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) return false;
    hl::SetTraceLogLevel(hl::LOG_ERROR);
    for (int attempt = 0; attempt < 40 && !hl::IsWindowReady(); ++attempt) {
        hl::InitWindow(320, 240, "bench");
        if (!hl::IsWindowReady()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return hl::IsWindowReady();
}

// A runtime with the Vulkan backend at scale 2 showing 640 x 448 from page 0.
struct Rig {
    PS2Runtime rt;
    GSVulkanBackend* vk = nullptr;
    Rig() {
        setenv(host_env::kGsBackend.name, "vulkan", 1);
        setenv(gs_env::kScale.name, "2", 1);
        setenv(gs_env::kMsaa.name, "1", 1);
        rt.memory().initialize();
        if (!rt.syncCoreSubsystems()) return;
        ActiveVulkanBackend& avb = activeVulkanBackend();
        std::lock_guard<std::mutex> lock(avb.mutex);
        if (avb.runtime == &rt) vk = avb.backend;
        GSPrivRegs& regs = rt.memory().gsRegisters();
        regs[GSPrivRegs::PMODE] = 1;
        regs[GSPrivRegs::DISPFB1] = uint64_t(10) << 9;
        regs[GSPrivRegs::DISPLAY1] = uint64_t(3) << 23 | uint64_t(2559) << 32 | uint64_t(447) << 44;
    }
    void draw(uint32_t colour) {
        GSDrawContext c;
        c.fbw = 10;
        c.scax1 = 639;
        c.scay1 = 447;
        c.zmsk = 1;
        vk->clearRect(c, colour);
        vk->flush();
    }
};

void BM_FrameThroughTheSharedImage(benchmark::State& state) {
    if (!openWindow()) return state.SkipWithError("no GL window");
    {
        Rig rig;
        if (!rig.vk || !rig.vk->isGlInteropActive()) return state.SkipWithError("no Vulkan memory export");
        ps2_present::GlInteropState gl;
        if (!loadSharedImagePath(rig.rt, gl)) return state.SkipWithError("GL cannot import the device's memory");
        RuntimeSharedImageBackend backend(rig.rt);
        uint32_t colour = 0x80000000;
        int64_t vsync = 0;
        for (auto _ : state) {
            rig.draw(++colour);
            const SharedFrame f = takeSharedFrame(gl, backend, ++vsync, HostDisplayFilterMode::bilinear, nullptr);
            if (!f.taken) return state.SkipWithError("the shared path did not deliver");
            handOverSharedFrame(gl, backend, f, false);
        }
        releaseSharedImagePath(gl);
        rig.vk->shutdownGlInterop();
    }
    hl::CloseWindow();
}
BENCHMARK(BM_FrameThroughTheSharedImage)->Unit(benchmark::kMillisecond);

void BM_FrameThroughCaptureAndUpload(benchmark::State& state) {
    if (!openWindow()) return state.SkipWithError("no GL window");
    {
        Rig rig;
        if (!rig.vk) return state.SkipWithError("no Vulkan device");
        hl::Texture tex{};
        uint32_t w = 0, h = 0;
        uint64_t hash = 0;
        bool changed = false;
        uint32_t colour = 0x80000000;
        for (auto _ : state) {
            rig.draw(++colour);
            rig.rt.displayUpload.lastVsync ^= 1;  // every call is a new vertical blank
            UploadFrame(tex, &rig.rt, w, h, HostDisplayFilterMode::bilinear, nullptr, false, hash, changed);
            if (w != 1280) return state.SkipWithError("the picture was not uploaded at scale 2");
        }
        hl::UnloadTexture(tex);
    }
    hl::CloseWindow();
}
BENCHMARK(BM_FrameThroughCaptureAndUpload)->Unit(benchmark::kMillisecond);

}  // namespace

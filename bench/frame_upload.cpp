// UploadFrame of a 640x448 picture (readback copy, sampled hash, texture update) against
// a plain memcpy of the same bytes. Needs a display (run under Xvfb).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <cstring>
#include <memory>
#include <vector>

#include "gs/gs_core.h"
#include "gs/null_raster_backend.h"
#include "host/frame_upload.h"
#include "host/layer/host_layer.h"
#include "runtime/ps2_runtime.h"

namespace hl = hostlayer;

namespace {

// The picture, the captured image's dimensions and the reported byte count are all built from this
// pair, so a change here keeps them in step: 640 * 448 * 4 = 1,146,880 bytes per frame.
constexpr uint32_t kW = 640, kH = 448;

// Shows one fixed picture.
class FixedPicture : public NullRasterBackend {
public:
    explicit FixedPicture(std::vector<uint8_t> p) : pixels_(std::move(p)) {}
    // The display state is ignored, and each call copies the stored pixels into a new image, which
    // stands in for the readback copy inside the timed call.
    GSDisplayImage captureDisplay(const GSDisplayState&) override {
        GSDisplayImage img;
        img.pixels = pixels_;
        img.width = kW;
        img.height = kH;
        return img;
    }

private:
    std::vector<uint8_t> pixels_;
};

std::vector<uint8_t> picture() {
    std::vector<uint8_t> p(size_t(kW) * kH * 4);
    // 31 is odd, so the low byte takes all 256 values before repeating: 0, 31, 62, and at i = 9
    // the product 279 wraps to 23.
    for (size_t i = 0; i < p.size(); ++i) p[i] = static_cast<uint8_t>(i * 31);
    return p;
}

void BM_UploadFrame640x448(benchmark::State& state) {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) {
        state.SkipWithError("no DISPLAY");
        return;
    }
    hl::SetTraceLogLevel(hl::LOG_ERROR);
    // A freshly started X server may still be coming up: try for a moment.
    for (int attempt = 0; attempt < 40 && !hl::IsWindowReady(); ++attempt) {
        // Forty failed attempts sleep 50 ms each, so the wait adds about two seconds before the
        // benchmark is skipped.
        hl::InitWindow(320, 240, "bench");
        if (!hl::IsWindowReady()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!hl::IsWindowReady()) {
        state.SkipWithError("no GL window");
        return;
    }
    {
        // The inner scope destroys the runtime before CloseWindow, and the texture is unloaded at
        // its end while the window's GL context still exists.
        PS2Runtime rt;
        rt.memory().initialize();
        rt.syncCoreSubsystems();
        rt.gsCore().setBackend(std::make_unique<FixedPicture>(picture()));
        hl::Texture tex{};
        uint32_t w = 0, h = 0;
        uint64_t hash = 0;
        bool changed = false;
        // The texture, size, hash and changed flag live outside the loop, so each upload starts
        // from what the previous one left.
        for (auto _ : state) {
            rt.displayUpload.lastVsync ^= 1;  // every call is a new vertical blank
            UploadFrame(tex, &rt, w, h, HostDisplayFilterMode::sharp, nullptr, false, hash, changed);
            benchmark::DoNotOptimize(hash);
        }
        hl::UnloadTexture(tex);
    }
    hl::CloseWindow();
    state.SetBytesProcessed(state.iterations() * int64_t(kW) * kH * 4);
}
BENCHMARK(BM_UploadFrame640x448)->Unit(benchmark::kMicrosecond);

void BM_Memcpy640x448(benchmark::State& state) {
    std::vector<uint8_t> src = picture(), dst(src.size());
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), src.size());
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * int64_t(src.size()));
}
BENCHMARK(BM_Memcpy640x448)->Unit(benchmark::kMicrosecond);

}  // namespace

// The present pass into a 1920x1080 window and updateFlow at 640x448 on the GL driver
// in use (Mesa's software driver under Xvfb), against a plain textured draw of the same
// picture in the same run. Each iteration reads the window back, so the driver cannot
// defer the work past the measurement.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "host/layer/host_layer.h"
#include "host/present/frame_interp_presenter.h"

namespace hl = hostlayer;
using namespace ps2_present;

namespace {

constexpr int kSrcW = 640, kSrcH = 448;

// Each benchmark builds its own fixture, which opens the window, prepares the presenter and
// uploads the two pictures. ok turns true only after all of that, so a caller must test it before
// touching the presenter or textures.
struct Fixture {
    bool ok = false;
    PresenterPtr presenter;
    hl::Texture a{}, b{};
    Fixture() {
        const char* display = std::getenv("DISPLAY");
        if (!display || !*display) return;
        hl::SetTraceLogLevel(hl::LOG_ERROR);
        // A freshly started X server may still be coming up: try for a moment.
        for (int attempt = 0; attempt < 40 && !hl::IsWindowReady(); ++attempt) {
            // Each failed try sleeps 50 ms, so a server that never comes up costs about 2 s over
            // 40 tries.
            hl::InitWindow(1920, 1080, "bench");
            if (!hl::IsWindowReady()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (!hl::IsWindowReady()) return;
        hl::SetTargetFPS(0);
        presenter = createFrameInterpPresenter();
        if (!ensurePresentShader(presenter)) return;
        std::vector<uint8_t> p(size_t(kSrcW) * kSrcH * 4);
        for (int pass = 0; pass < 2; ++pass) {
            for (int y = 0; y < kSrcH; ++y)
                for (int x = 0; x < kSrcW; ++x) {
                    uint8_t* d = &p[(size_t(y) * kSrcW + x) * 4];
                    // A checkerboard of 16-pixel squares, which the second pass moves 6 pixels
                    // left to give the flow some motion. At y = 0, x = 10 the first pass gives 10
                    // / 16 = 0, dark 30; the second gives 16 / 16 = 1, bright 220.
                    const int v = ((x + pass * 6) / 16 + y / 16) % 2 ? 220 : 30;
                    d[0] = d[1] = d[2] = static_cast<uint8_t>(v);
                    d[3] = 255;
                }
            hl::Image img;
            // The image only borrows the vector's storage, so it must not go to UnloadImage, which
            // would free memory the vector owns.
            img.data = p.data();
            img.width = kSrcW;
            img.height = kSrcH;
            (pass == 0 ? a : b) = hl::LoadTextureFromImage(img);
        }
        ok = true;
    }
    // GL objects need a live context, so the presenter's resources and the textures go before
    // CloseWindow. The presenter member itself is destroyed after this body, when the window is
    // already gone.
    ~Fixture() {
        if (!hl::IsWindowReady()) return;
        releaseGlResources(presenter);
        hl::UnloadTexture(a);
        hl::UnloadTexture(b);
        hl::CloseWindow();
    }
    hl::Rectangle dst() const {
        return hl::Rectangle{0, 0, static_cast<float>(hl::GetScreenWidth()), static_cast<float>(hl::GetScreenHeight())};
    }
    void sync() {
        hl::Image px = hl::LoadImageFromScreen();  // waits for the frame's rendering
        hl::UnloadImage(px);
    }
};

void BM_PlainTexturedDraw1080p(benchmark::State& state) {
    Fixture f;
    if (!f.ok) return state.SkipWithError("no GL window");
    const hl::Rectangle src{0, 0, kSrcW, kSrcH};
    for (auto _ : state) {
        hl::BeginDrawing();
        hl::DrawTexturePro(f.b, src, f.dst(), {}, 0, hl::WHITE);
        // The quad is still queued in the batch; without this flush the readback in sync() could
        // run before it is drawn.
        hl::rlDrawRenderBatchActive();
        f.sync();
        hl::EndDrawing();
    }
}
BENCHMARK(BM_PlainTexturedDraw1080p)->Unit(benchmark::kMillisecond);

void BM_PresentPass1080p(benchmark::State& state) {
    Fixture f;
    if (!f.ok) return state.SkipWithError("no GL window");
    const bool interpolate = state.range(0) != 0;
    if (interpolate) {
        // The flow reads the captured picture, so the capture comes first. Both run once outside
        // the loop, which leaves only the present pass and readback timed.
        captureFrame(f.presenter, f.a.id, kSrcW, kSrcH);
        updateFlow(f.presenter, capturedFrameTexture(f.presenter), f.b.id, kSrcW, kSrcH, 0, 0);
    }
    PresentParams params;
    params.sharpness = 28;
    params.dither = true;
    params.interpolate = interpolate;
    params.alpha = interpolate ? 0.5f : 1.0f;
    const hl::Rectangle src{0, 0, kSrcW, kSrcH};
    for (auto _ : state) {
        hl::BeginDrawing();
        drawPresentedFrame(f.presenter, f.b.id, kSrcW, kSrcH, 0, src, f.dst(), params);
        f.sync();
        hl::EndDrawing();
    }
}
BENCHMARK(BM_PresentPass1080p)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_UpdateFlow640x448(benchmark::State& state) {
    Fixture f;
    if (!f.ok) return state.SkipWithError("no GL window");
    // Captured once, so every iteration computes the flow for the same pair, a to b.
    captureFrame(f.presenter, f.a.id, kSrcW, kSrcH);
    for (auto _ : state) {
        hl::BeginDrawing();
        updateFlow(f.presenter, capturedFrameTexture(f.presenter), f.b.id, kSrcW, kSrcH, 0, 0);
        f.sync();
        hl::EndDrawing();
    }
}
BENCHMARK(BM_UpdateFlow640x448)->Unit(benchmark::kMillisecond);

}  // namespace

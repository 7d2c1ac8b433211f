#pragma once
// Helpers of the host-shell tests: a GS backend that shows a picture the test sets, a
// runtime with guest memory bound to it, and a window fixture for Xvfb with Mesa.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#define HOSTTEST_LSAN_OFF() __lsan_disable()
#define HOSTTEST_LSAN_ON() __lsan_enable()
#else
#define HOSTTEST_LSAN_OFF() ((void)0)
#define HOSTTEST_LSAN_ON() ((void)0)
#endif

#include "gs/gs_core.h"
#include "gs/null_raster_backend.h"
#include "host/layer/host_layer.h"
#include "runtime/ps2_runtime.h"

namespace hosttest {

// Shows whatever picture the test put in (none at first). Everything else is inert.
class PictureBackend : public NullRasterBackend {
public:
    struct Shared {
        std::mutex mutex;
        std::vector<uint8_t> pixels;
        uint32_t width = 0, height = 0;
        std::atomic<uint32_t> captures{0};
        void set(std::vector<uint8_t> p, uint32_t w, uint32_t h) {
            std::lock_guard<std::mutex> lock(mutex);
            pixels = std::move(p);
            width = w;
            height = h;
        }
    };
    explicit PictureBackend(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    GSDisplayImage captureDisplay(const GSDisplayState&) override {
        GSDisplayImage image;
        std::lock_guard<std::mutex> lock(shared_->mutex);
        ++shared_->captures;
        image.pixels = shared_->pixels;
        image.width = shared_->width;
        image.height = shared_->height;
        return image;
    }

private:
    std::shared_ptr<Shared> shared_;
};

// An RGBA picture filled by `f(x, y)` returning 0xAABBGGRR.
template <typename F>
std::vector<uint8_t> makePicture(uint32_t w, uint32_t h, F f) {
    std::vector<uint8_t> p(static_cast<size_t>(w) * h * 4);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            const uint32_t c = f(x, y);
            uint8_t* d = &p[(static_cast<size_t>(y) * w + x) * 4];
            d[0] = c & 0xFF;
            d[1] = (c >> 8) & 0xFF;
            d[2] = (c >> 16) & 0xFF;
            d[3] = (c >> 24) & 0xFF;
        }
    return p;
}

// A runtime with guest memory bound and the picture backend in the GS core.
inline std::unique_ptr<PS2Runtime> runtimeWithPicture(std::shared_ptr<PictureBackend::Shared> shared) {
    auto rt = std::make_unique<PS2Runtime>();
    EXPECT_TRUE(rt->memory().initialize());
    EXPECT_TRUE(rt->syncCoreSubsystems());
    rt->gsCore().setBackend(std::make_unique<PictureBackend>(std::move(shared)));
    return rt;
}

inline bool haveDisplay() {
    const char* d = std::getenv("DISPLAY");
    return d && *d;
}

// A GL 3.3 window for one test. Mesa's drivers keep allocations past their unload, which
// the leak checker cannot attribute, so allocations made while the window lives are not
// tracked.
class WindowTest : public ::testing::Test {
protected:
    static constexpr int kW = 320;
    static constexpr int kH = 240;
    void SetUp() override {
        if (!haveDisplay()) GTEST_SKIP() << "no DISPLAY";
        hostlayer::SetTraceLogLevel(hostlayer::LOG_ERROR);
        hostlayer::SetConfigFlags(0);
        HOSTTEST_LSAN_OFF();
        lsanOff_ = true;
        hostlayer::InitWindow(kW, kH, "host shell test");
        if (!hostlayer::IsWindowReady()) GTEST_SKIP() << "no GL 3.3 window on this display";
        hostlayer::SetExitKey(hostlayer::KEY_NULL);
    }
    void TearDown() override {
        if (hostlayer::IsWindowReady()) hostlayer::CloseWindow();
        if (lsanOff_) HOSTTEST_LSAN_ON();
    }
    // Draws one frame with `draw`, captures it before the swap.
    template <typename F>
    hostlayer::Image frame(F draw) {
        hostlayer::BeginDrawing();
        hostlayer::ClearBackground(hostlayer::BLACK);
        draw();
        hostlayer::Image shot = hostlayer::LoadImageFromScreen();
        hostlayer::EndDrawing();
        return shot;
    }
public:
    static const uint8_t* px(const hostlayer::Image& img, int x, int y) {
        return static_cast<const uint8_t*>(img.data) + (static_cast<size_t>(y) * img.width + x) * 4;
    }
protected:
    bool lsanOff_ = false;
};

}  // namespace hosttest

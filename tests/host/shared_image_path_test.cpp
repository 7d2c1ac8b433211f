// The host loop's shared-image path on the real drivers (Mesa GL and lavapipe under
// Xvfb): a real Vulkan backend behind a counting seam, the GL imports through GLFW.

#include "host/shared_image_path.h"

#include <gtest/gtest.h>

#include <vector>

#include "gs/vulkan/gs_vulkan_backend.h"
#include "host/present/gl_interop.h"
#include "tests/host/host_test_support.h"
#include "tests/support/test_support.h"

namespace {

using ps2_present::GlInteropState;

GSDrawContext fill(uint16_t x1, uint16_t y1) {
    GSDrawContext c;
    c.fbw = 10;
    c.scax1 = x1;
    c.scay1 = y1;
    c.zmsk = 1;
    return c;
}

// One circuit showing 640 x 448 at page 0.
GSDisplayState display() {
    GSDisplayState s;
    s.pmode = 1;
    s.dispfb1 = uint64_t(10) << 9;
    s.display1 = uint64_t(3) << 23 | uint64_t(2559) << 32 | uint64_t(447) << 44;
    return s;
}

class CountingBackend final : public SharedImageBackend {
public:
    explicit CountingBackend(GSVulkanBackend& vk) : vk_(vk) {}
    bool sharing() override { return vk_.isGlInteropActive(); }
    bool prepare(SharedOutputInfo& info) override {
        ++prepares;
        const bool ok = vk_.prepareSharedOutput(display(), info);
        if (ok && breakNext) {
            // A picture GL cannot make a texture of: the set-up fails.
            info.width = 1u << 16;
            breakNext = false;
        }
        if (!ok && info.resetRequired) ++resetsAsked;
        return ok;
    }
    void releaseSlot(uint32_t slot) override {
        ++releases;
        vk_.releaseInteropSlot(slot);
    }
    void resetSlots() override {
        ++resets;
        vk_.resetInteropSlots();
    }
    int prepares = 0, releases = 0, resets = 0, resetsAsked = 0;
    bool breakNext = false;

private:
    GSVulkanBackend& vk_;
};

class SharedImagePathTest : public hosttest::WindowTest {
protected:
    void SetUp() override {
        hosttest::WindowTest::SetUp();
        if (IsSkipped()) return;
        vk_ = std::make_unique<GSVulkanBackend>(1, 1);
        if (!vk_->isActive() || !vk_->isGlInteropActive()) GTEST_SKIP() << "no Vulkan device with memory export";
        vram_.assign(4u << 20, 0);
        vk_->attachMemory(vram_.data(), uint32_t(vram_.size()));
        draw();
        uint8_t device[16], driver[16];
        ASSERT_TRUE(vk_->deviceUuids(device, driver));
        if (!ps2_present::loadGlInteropFunctions(gl_, device, driver))
            GTEST_SKIP() << "GL cannot import this device's memory";
        backend_ = std::make_unique<CountingBackend>(*vk_);
    }
    void TearDown() override {
        if (vk_) {
            releaseSharedImagePath(gl_);
            vk_->shutdownGlInterop();
            vk_.reset();
        }
        hosttest::WindowTest::TearDown();
    }
    void draw() {
        vk_->clearRect(fill(639, 447), 0x80204060);
        vk_->flush();
    }
    // One host frame: take the picture, then hand it over as the loop does after the draw.
    SharedFrame frame(int64_t vsync) {
        const SharedFrame f = takeSharedFrame(gl_, *backend_, vsync, HostDisplayFilterMode::bilinear, nullptr);
        handOverSharedFrame(gl_, *backend_, f, false);
        return f;
    }

    std::unique_ptr<GSVulkanBackend> vk_;
    std::vector<uint8_t> vram_;
    GlInteropState gl_;
    std::unique_ptr<CountingBackend> backend_;
};

TEST_F(SharedImagePathTest, OneBlankAsksTheBackendOnceUnlessARefreshIsMarked) {
    const SharedFrame first = frame(5);
    ASSERT_TRUE(first.taken);
    EXPECT_TRUE(first.newFrame);
    EXPECT_TRUE(first.releaseDue);
    EXPECT_EQ(first.width, 640u);
    EXPECT_EQ(first.height, 448u);
    EXPECT_NE(sharedSlotTexture(gl_, first.slot), 0u);
    EXPECT_EQ(backend_->prepares, 1);
    EXPECT_EQ(backend_->releases, 1);

    // The same blank: the held picture, no call to the backend, nothing to release.
    const SharedFrame again = frame(5);
    ASSERT_TRUE(again.taken);
    EXPECT_FALSE(again.newFrame);
    EXPECT_EQ(again.slot, first.slot);
    EXPECT_EQ(again.width, 640u);
    EXPECT_EQ(backend_->prepares, 1);
    EXPECT_EQ(backend_->releases, 1);

    // A new blank with nothing drawn: the backend is asked and hands out its cached picture.
    const SharedFrame cached = frame(6);
    ASSERT_TRUE(cached.taken);
    EXPECT_FALSE(cached.newFrame);
    EXPECT_FALSE(cached.releaseDue);
    EXPECT_EQ(backend_->prepares, 2);

    // A setting that affects the picture asks again within the blank.
    gl_.needsSetup = true;
    EXPECT_TRUE(frame(6).taken);
    EXPECT_EQ(backend_->prepares, 3);
    EXPECT_FALSE(gl_.needsSetup);

    // A new drawing goes to the other slot, with the first as the previous picture.
    draw();
    const SharedFrame next = frame(7);
    ASSERT_TRUE(next.taken);
    EXPECT_TRUE(next.newFrame);
    EXPECT_NE(next.slot, first.slot);
    EXPECT_TRUE(next.twoSlot);
    EXPECT_EQ(next.previousSlot, first.slot);
}

TEST_F(SharedImagePathTest, ASetUpThatFailedIsNotTriedAgain) {
    backend_->breakNext = true;
    EXPECT_FALSE(frame(1).taken);
    EXPECT_TRUE(gl_.failed);
    EXPECT_FALSE(ps2_present::isGlInteropReady(gl_));
    EXPECT_EQ(backend_->prepares, 1);
    draw();
    for (int64_t v = 2; v < 5; ++v) EXPECT_FALSE(frame(v).taken);
    EXPECT_EQ(backend_->prepares, 1) << "the path asked the backend again after a failed set-up";
}

TEST_F(SharedImagePathTest, ScaleChangesReimportTheSlotsAndLeaveNoFdOpen) {
    const SharedFrame first = frame(1);
    ASSERT_TRUE(first.taken);
    const uint64_t generation = gl_.exportIdentity;
    const size_t fds = lqtest::openFdCount();
    int64_t vsync = 2;
    for (int i = 0; i < 50; ++i) {
        const int scale = (i % 2 == 0) ? 2 : 1;
        vk_->setRenderScale(uint32_t(scale));
        draw();
        const SharedFrame f = frame(vsync++);
        ASSERT_TRUE(f.taken) << "change " << i;
        ASSERT_EQ(f.width, 640u * uint32_t(scale)) << "change " << i;
        ASSERT_EQ(f.height, 448u * uint32_t(scale)) << "change " << i;
    }
    EXPECT_GT(gl_.exportIdentity, generation);
    // Every change found the slots imported, so each asked for a reset, got one and a
    // second request.
    EXPECT_EQ(backend_->resetsAsked, 50);
    EXPECT_EQ(backend_->resets, 50);
    EXPECT_EQ(lqtest::openFdCount(), fds);
}

}  // namespace

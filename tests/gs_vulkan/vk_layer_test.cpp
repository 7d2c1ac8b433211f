// The frame-interpolation layer: with the interpolator on, a target's depth is encoded
// into its layer and pixels of later draws over tested depth are marked green; off,
// nothing is drawn into layers and their objects are freed.

#include <gtest/gtest.h>

#include "gs/gs_memory.h"
#include "gs/vulkan/vk_draw.h"
#include "gs/vulkan/vk_layer.h"
#include "gs/vulkan/vk_recording.h"
#include "gs/vulkan/vk_targets.h"
#include "tests/gs_vulkan/vulkan_test_support.h"

namespace {

using namespace vktest;

// Builds a two-vertex sprite record for a 640 x 448 PSMCT32 frame, with scissor edges 639 and 447
// inclusive. Each record uses depth base 0x96 whatever its fbp, so sprites for different frames
// still share one depth buffer. With depthTest false the test passes every pixel and zmsk keeps
// the stored depth, so z has no effect on the buffer.
GSDrawRecord sprite(uint32_t fbp, float x0, float y0, float x1, float y1, double z, bool depthTest) {
    GSDrawRecord r;
    GSDrawState& s = r.state;
    s.prim.type = GS_PRIM_SPRITE;
    s.context.fbp = fbp;
    s.context.fbw = 10;
    s.context.psm = GSPsm::PSMCT32;
    s.context.scax1 = 639;
    s.context.scay1 = 447;
    s.context.zbp = 0x96;
    s.context.zpsm = GSPsm::PSMZ24;
    s.context.zmsk = depthTest ? 0 : 1;
    // GEQUAL when testing (and writing) depth, else ALWAYS.
    s.context.test = uint64_t(1) << 16 | uint64_t(depthTest ? 2 : 1) << 17;
    r.vertexCount = 2;
    for (int i = 0; i < 2; ++i) {
        r.vertices[i].x = i ? x1 : x0;
        r.vertices[i].y = i ? y1 : y0;
        r.vertices[i].z = z;
        r.vertices[i].r = 0x40;
        r.vertices[i].a = 0x80;
    }
    return r;
}

// The attached memory is declared before vk, so it is destroyed after the backend that was given
// its pointer. impl is borrowed from vk and is set last in SetUp; it stays null after a skip.
class Layer : public VulkanTest {
protected:
    std::vector<uint8_t> memory = std::vector<uint8_t>(kGSMemorySize);
    std::unique_ptr<GSVulkanBackend> vk;
    GSVulkanBackend::Impl* impl = nullptr;
    void SetUp() override {
        VulkanTest::SetUp();
        vk = makeBackend({}, 1, 1);
        if (!vk->isActive()) GTEST_SKIP() << "no Vulkan device";
        if (!vk->impl()->depthSampleable) GTEST_SKIP() << "depth cannot be sampled";
        vk->attachMemory(memory.data(), kGSMemorySize);
        impl = vk->impl();
    }
    void TearDown() override {
        // A skipped SetUp leaves impl null, and TearDown still runs after a skip, hence the test
        // before use.
        if (impl) submitFrameSlot(*impl, true);
        VulkanTest::TearDown();
    }
};

// The three draws must keep this order: the first leaves depth, the second covers part of it
// without changing it, and the third takes the shared depth buffer to another frame. By the flush
// the first target's layer has to be written with no wait left.
TEST_F(Layer, DepthIsEncodedAndCoveredPixelsAreGreen) {
    vk->setFrameInterpEnabled(true);
    vk->drawPrimitive(sprite(0, 0, 0, 100, 100, 0x800000, true));   // depth tested and written
    vk->drawPrimitive(sprite(0, 10, 10, 20, 20, 0, false));         // a later draw over tested depth
    vk->drawPrimitive(sprite(0x100, 0, 0, 8, 8, 0x100000, true));   // another target writes the depth
    vk->flush();
    RenderTarget* t = findTarget(*impl, 0, 10, GSPsm::PSMCT32);
    ASSERT_NE(t, nullptr);
    ASSERT_NE(t->layerImage.image, VK_NULL_HANDLE);
    EXPECT_EQ(t->layerWritten, 1);
    EXPECT_EQ(t->waitsForDepth, 0);
    EXPECT_GT(impl->layerPasses, 0u);
    const std::vector<uint32_t> px = readImageLevel(*impl, t->layerImage, 0);
    const uint32_t w = t->layerImage.width;
    // The pixels lie in the first sprite only (50,50), in both sprites (15,15), and outside both
    // (200,200). The second sprite writes no depth, so its pixel must equal the first one plus the
    // green byte.
    const uint32_t depth = px[50 * w + 50], green = px[15 * w + 15], none = px[200 * w + 200];
    // Red carries the encoded depth (about 0.5 here), blue its presence, green coverage.
    EXPECT_GT(depth & 0xFF, 100u);
    EXPECT_EQ((depth >> 8) & 0xFF, 0u);
    EXPECT_EQ((depth >> 16) & 0xFF, 0xFFu);
    EXPECT_EQ(green, depth | 0x0000FF00u);
    // Undrawn pixels are opaque black: zero blue means no depth is present, which differs from a
    // depth encoded as zero.
    EXPECT_EQ(none, 0xFF000000u);
}

TEST_F(Layer, OffDrawsNothingAndFreesTheLayerObjects) {
    vk->setFrameInterpEnabled(true);
    vk->drawPrimitive(sprite(0, 0, 0, 100, 100, 0x800000, true));
    vk->drawPrimitive(sprite(0, 10, 10, 20, 20, 0, false));
    vk->drawPrimitive(sprite(0x100, 0, 0, 8, 8, 0x100000, true));
    vk->flush();
    RenderTarget* t = findTarget(*impl, 0, 10, GSPsm::PSMCT32);
    ASSERT_NE(t, nullptr);
    ASSERT_NE(t->layerImage.image, VK_NULL_HANDLE);
    vk->setFrameInterpEnabled(false);
    EXPECT_EQ(t->layerImage.image, VK_NULL_HANDLE);
    EXPECT_EQ(t->layerFramebuffer, VK_NULL_HANDLE);
    EXPECT_EQ(impl->layerRenderPass, VK_NULL_HANDLE);
    EXPECT_EQ(impl->layerCoveragePipeline, VK_NULL_HANDLE);
    // The pass counter is read after switching off, so repeating the same three draws must leave
    // it exactly there.
    const uint64_t passes = impl->layerPasses;
    vk->drawPrimitive(sprite(0, 0, 0, 100, 100, 0x800000, true));
    vk->drawPrimitive(sprite(0, 10, 10, 20, 20, 0, false));
    vk->drawPrimitive(sprite(0x100, 0, 0, 8, 8, 0x100000, true));
    vk->flush();
    EXPECT_EQ(impl->layerPasses, passes);
    EXPECT_EQ(t->layerImage.image, VK_NULL_HANDLE);
    // With the interpolator off, no depth buffer may stay linked to a target; all ones is the
    // value for no link.
    for (const auto& [page, d] : impl->depths) EXPECT_EQ(d.aliasTargetKey, ~uint64_t(0));
}

// A layer takes the target's allocated size but is at least 64 each way: 640 x 512 stays as it is,
// while 32 x 16 becomes 64 x 64.
TEST_F(Layer, LayerImageSizes) {
    vk->setFrameInterpEnabled(true);
    RenderTarget big;
    big.allocWidth = 640;
    big.allocHeight = 512;
    ASSERT_TRUE(ensureLayerImage(*impl, big));
    EXPECT_EQ(big.layerImage.width, 640u);
    EXPECT_EQ(big.layerImage.height, 512u);
    RenderTarget small;
    small.allocWidth = 32;
    small.allocHeight = 16;
    ASSERT_TRUE(ensureLayerImage(*impl, small));
    EXPECT_EQ(small.layerImage.width, 64u);
    EXPECT_EQ(small.layerImage.height, 64u);
    // These targets are local and not in the backend's tables, so the test frees their objects
    // itself, each framebuffer before the image it refers to.
    for (RenderTarget* t : {&big, &small}) {
        destroyDeviceHandle(impl->device, t->layerFramebuffer, impl->vk.vkDestroyFramebuffer);
        destroyGpuImage(*impl, t->layerImage);
    }
}

}  // namespace

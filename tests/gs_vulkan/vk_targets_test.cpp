// Render targets and depth buffers: sizes and their clamps, growth with the content
// kept, two formats on one page, eviction of the 65th target, depth reuse, and images
// at the horizontal and vertical scales with MSAA twins.

#include <gtest/gtest.h>

#include "gs/gs_memory.h"
#include "gs/vulkan/vk_coherence.h"
#include "gs/vulkan/vk_targets.h"
#include "tests/gs_vulkan/vulkan_test_support.h"

namespace {

using Impl = GSVulkanBackend::Impl;

// Creates no backend of its own: every test calls make() first, with the scale and sample count it
// needs.
class Targets : public vktest::VulkanTest {
protected:
    // impl is assigned last, so it stays null when the backend does not come up, and TearDown then
    // has nothing to submit.
    void make(int scale, int msaa) {
        backend = vktest::makeBackend({}, scale, msaa);
        ASSERT_TRUE(backend->isActive());
        memory.assign(kGSMemorySize, 0);
        backend->attachMemory(memory.data(), kGSMemorySize);
        impl = backend->impl();
    }
    void TearDown() override {
        // Work the test recorded is submitted while the backend and the attached memory both still
        // exist; the members are destroyed only after TearDown.
        if (impl) submitFrameSlot(*impl, true);
        vktest::VulkanTest::TearDown();
    }
    std::unique_ptr<GSVulkanBackend> backend;
    std::vector<uint8_t> memory;
    Impl* impl = nullptr;
};

// A width of 0 falls back to the buffer width, 10 units of 64 pixels = 640, and 300 rows are
// raised to 448. A 32-bit page holds 64x32 pixels, so the target covers 10 x 14 = 140 pages, 3 to
// 142.
TEST_F(Targets, SizeIsRaisedToTheBufferWidthAnd448Rows) {
    make(2, 4);
    RenderTarget* t = acquireRenderTarget(*impl, 3, 10, GSPsm::PSMCT32, 0, 300, 0);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->allocWidth, 640u);
    EXPECT_EQ(t->allocHeight, 448u);
    EXPECT_EQ(t->image.width, 640u * impl->horizontalScale);
    EXPECT_EQ(t->image.height, 448u * impl->renderScale);
    EXPECT_EQ(t->msaaImage.samples, uint32_t(backend->msaaSamples()));
    EXPECT_EQ(t->msaaImage.width, t->image.width);
    EXPECT_EQ(t->usedHeight, 448u);
    EXPECT_EQ(t->pagesUsed, 140u);
    EXPECT_EQ(impl->targetByPage[3], t);
    // The end of a page range is exclusive: 142 to 143 is the target's last page, 143 to 144 the
    // first one past it.
    EXPECT_TRUE(pagesIntersect(impl->targetPageMap, 142, 143));
    EXPECT_FALSE(pagesIntersect(impl->targetPageMap, 143, 144));
    // 2048 wide is more than a target holds.
    RenderTarget* wide = acquireRenderTarget(*impl, 200, 32, GSPsm::PSMCT32, 2048, 448, 0);
    ASSERT_NE(wide, nullptr);
    EXPECT_EQ(wide->allocWidth, 1024u);
}

TEST_F(Targets, ImagesFollowTheHorizontalScale) {
    make(2, 1);
    // Set before the target is acquired, so its image is created with the wider scale: 640 x 3 =
    // 1920 across, while the rows keep the scale of 2, 448 x 2 = 896.
    backend->setDisplayAspect(16.0f / 9.0f);
    ASSERT_EQ(backend->horizontalRenderScale(), 3);
    RenderTarget* t = acquireRenderTarget(*impl, 0, 10, GSPsm::PSMCT32, 640, 448, 0);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->image.width, 1920u);
    EXPECT_EQ(t->image.height, 896u);
    EXPECT_EQ(t->msaaImage.image, VkImage(VK_NULL_HANDLE));  // no twin without MSAA
}

TEST_F(Targets, GrowingKeepsTheContentAndZeroesTheNewRows) {
    make(1, 1);
    RenderTarget* t = acquireRenderTarget(*impl, 0, 10, GSPsm::PSMCT32, 0, 300, 0);
    ASSERT_NE(t, nullptr);
    std::vector<uint32_t> pattern(640 * 448);
    // The added bit keeps every texel non-zero, so a lost row cannot pass for a cleared one.
    for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = uint32_t(i * 0x9E3779B1u) | 0x01000000u;
    impl->cpu.writeFrameRect(0, 10, GSPsm::PSMCT32, 640, 448, pattern.data());
    t->needsReload = 1;  // as after a CPU write over its pages
    loadTargetFromGsMemory(*impl, *t);
    RenderTarget* grown = acquireRenderTarget(*impl, 0, 10, GSPsm::PSMCT32, 0, 512, 0);
    // The target grows in place: the same object gets a larger image.
    ASSERT_EQ(grown, t);
    EXPECT_EQ(t->allocHeight, 512u);
    EXPECT_EQ(t->image.height, 512u);
    EXPECT_TRUE(t->imageValid);
    const std::vector<uint32_t> image = vktest::readImageLevel(*impl, t->image, 0);
    ASSERT_EQ(image.size(), 640u * 512u);
    size_t wrong = 0;
    for (size_t i = 0; i < 640 * 448; ++i) wrong += image[i] != pattern[i];
    // Rows 448 to 511, 64 x 640 = 40960 pixels, had no content before. Mismatches are summed, so a
    // failure gives one message instead of thousands.
    for (size_t i = 640 * 448; i < image.size(); ++i) wrong += image[i] != 0;
    EXPECT_EQ(wrong, 0u);
}

TEST_F(Targets, TwoFormatsOnOnePageAreTwoTargets) {
    make(1, 1);
    RenderTarget* a = acquireRenderTarget(*impl, 20, 10, GSPsm::PSMCT32, 640, 448, 0);
    RenderTarget* b = acquireRenderTarget(*impl, 20, 10, GSPsm::PSMCT16, 640, 448, 0);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b);
    EXPECT_EQ(impl->targets.size(), 2u);
    // The page entry names the target acquired last, while findTarget tells the two apart by
    // format whatever the entry says.
    EXPECT_EQ(impl->targetByPage[20], b);
    EXPECT_EQ(acquireRenderTarget(*impl, 20, 10, GSPsm::PSMCT32, 640, 448, 0), a);
    EXPECT_EQ(impl->targetByPage[20], a);
    EXPECT_EQ(findTarget(*impl, 20, 10, GSPsm::PSMCT16), b);
}

TEST_F(Targets, The65thEvictsTheLeastRecentlyDrawnSyncedTarget) {
    make(1, 1);
    for (uint32_t i = 0; i < 64; ++i) {
        RenderTarget* t = acquireRenderTarget(*impl, i, 1, GSPsm::PSMCT32, 64, 448, 32);
        ASSERT_NE(t, nullptr);
        // Serials from 100 up make these newer than the four targets given serials 1 to 4 below,
        // so those four compete as the oldest.
        t->gpuSerial = t->syncedSerial = 100 + i;
    }
    findTarget(*impl, 5, 1, 0)->gpuSerial = 1;  // unsynced draws: never evicted
    findTarget(*impl, 5, 1, 0)->syncedSerial = 0;
    findTarget(*impl, 7, 1, 0)->gpuSerial = findTarget(*impl, 7, 1, 0)->syncedSerial = 2;
    DrawCommand queued;  // names page 7 as its frame
    queued.framePage = 7;
    queued.frameWidth = 1;
    // Page 7 is synced and has serial 2, but the queued draw still needs it, so the choice passes
    // to page 11 with serial 3.
    impl->batchCommands.push_back(queued);
    findTarget(*impl, 11, 1, 0)->gpuSerial = findTarget(*impl, 11, 1, 0)->syncedSerial = 3;
    findTarget(*impl, 12, 1, 0)->gpuSerial = findTarget(*impl, 12, 1, 0)->syncedSerial = 4;
    // The entry is pointed at the coming victim, so the test can see that eviction clears it.
    impl->targetByPage[11] = findTarget(*impl, 11, 1, 0);

    ASSERT_NE(acquireRenderTarget(*impl, 300, 1, GSPsm::PSMCT32, 64, 448, 32), nullptr);
    EXPECT_EQ(impl->targets.size(), 64u);
    EXPECT_EQ(findTarget(*impl, 11, 1, 0), nullptr);
    EXPECT_EQ(impl->targetByPage[11], nullptr);
    EXPECT_NE(findTarget(*impl, 5, 1, 0), nullptr);
    EXPECT_NE(findTarget(*impl, 7, 1, 0), nullptr);
    EXPECT_NE(findTarget(*impl, 12, 1, 0), nullptr);
    impl->batchCommands.clear();
}

TEST_F(Targets, DepthBuffersAreReusedWhenLargeEnoughElseReplaced) {
    make(2, 4);
    DepthTarget* d = acquireDepthTarget(*impl, 0x40, 640, 512);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->image.width, 640u * impl->horizontalScale);
    EXPECT_EQ(d->image.samples, uint32_t(backend->msaaSamples()));
    EXPECT_EQ(impl->depthByPage[0x40], d);
    const VkImage first = d->image.image;
    DepthTarget* again = acquireDepthTarget(*impl, 0x40, 640, 448);
    EXPECT_EQ(again, d);
    EXPECT_EQ(again->image.image, first);
    EXPECT_EQ(again->height, 512u);
    // A width of 640 cannot serve 1024, so the image is replaced; the old 512 rows are not carried
    // over into the new size.
    DepthTarget* wide = acquireDepthTarget(*impl, 0x40, 1024, 448);
    ASSERT_NE(wide, nullptr);
    EXPECT_EQ(wide->width, 1024u);
    EXPECT_EQ(wide->height, 448u);  // exactly the request
    EXPECT_EQ(wide->image.width, 1024u * impl->horizontalScale);
    EXPECT_NE(wide->image.image, first);
    initDepthTarget(*impl, *wide);  // the clear through the depth pass
    EXPECT_TRUE(wide->initialised);
}

}  // namespace

// The shared output slots: alternating slots, the generation, the cached info, the
// reset protocol while the presenter holds the slots, a failed creation or submission,
// the layer images, and the exported memory as an importer sees it.

#include <gtest/gtest.h>
#include <unistd.h>

#include "gs/vulkan/vk_display_capture.h"
#include "gs/vulkan/vk_shared_output.h"
#include "gs/vulkan/vk_texture_pack.h"
#include "tests/gs_vulkan/draw_oracle.h"
#include "tests/support/test_support.h"

namespace {

using namespace vktest;
using namespace GSReg;

// Draws full-screen sprites of one colour, asks for the picture as a shared slot and checks the
// returned info against the backend's private state. drawFrame() fills a frame buffer page and
// flushes, screen() or twoCircuits() describes the display registers that show it, and
// prepareSharedOutput() copies the result into one of two slots or hands out the last one again.
// releaseInteropSlot() marks the slots as held by the presenter; while they are held, a change of
// size is refused until resetInteropSlots() is called.
GSDisplayState screen(uint32_t fbp = 0) {
    GSDisplayState s;
    s.pmode = 1;
    s.dispfb1 = fbp | uint64_t(10) << 9;
    // The width is in video clocks with four clocks to a pixel: (2559 + 1) / 4 = 640 pixels. The
    // height is 447 + 1 = 448 lines.
    s.display1 = uint64_t(3) << 23 | uint64_t(2559) << 32 | uint64_t(447) << 44;
    return s;
}

void drawFrame(DrawOracle& o, uint32_t rgba, uint32_t fbp = 0) {
    GifPacketBuilder b;
    b.packed(10, {GSDesc::AD});
    b.ad(FRAME_1, fbp | uint64_t(10) << 16);
    // A 640 x 448 frame at 32 bits takes 10 x 14 = 140 pages, so depth at page 0x96 (150) lies
    // behind a frame at page 0. Depth writes are masked as well.
    b.ad(ZBUF_1, 0x96 | uint64_t(1) << 24 | uint64_t(1) << 32);
    b.ad(SCISSOR_1, uint64_t(639) << 16 | uint64_t(447) << 48);
    b.ad(XYOFFSET_1, 0);
    b.ad(TEST_1, uint64_t(1) << 16 | uint64_t(1) << 17);
    b.ad(ALPHA_1, 0);
    b.ad(PRIM, GS_PRIM_SPRITE);
    // Colour must be set before the vertices, which take the current value. Red is the lowest
    // byte, so 0x80102030 has red 0x30. The upper half is Q = 1.0.
    b.ad(RGBAQ, rgba | uint64_t(0x3F800000) << 32);
    b.ad(XYZ2, xyz2Value(0, 0, 0));
    // Coordinates have four fraction bits, hence the factor of 16. This second vertex completes
    // the sprite.
    b.ad(XYZ2, xyz2Value(640 * 16, 448 * 16, 0));
    o.send(b);
    o.vk->flush();
}

class SharedOutputTest : public VulkanTest {
protected:
    std::unique_ptr<DrawOracle> oracle;
    void SetUp() override {
        VulkanTest::SetUp();
        // The base set-up runs first. Each skip returns from SetUp, so the interop query is made
        // only on an active backend.
        oracle = std::make_unique<DrawOracle>(1, 1);
        if (!oracle->active()) GTEST_SKIP() << "no Vulkan device";
        if (!oracle->vk->isGlInteropActive()) GTEST_SKIP() << "the device exports no memory";
    }
    GSVulkanBackend& vk() { return *oracle->vk; }
};

TEST_F(SharedOutputTest, PicturesAlternateAndAnUnchangedOneIsHandedOutAgain) {
    drawFrame(*oracle, 0x80102030);
    SharedOutputInfo a;
    ASSERT_TRUE(vk().prepareSharedOutput(screen(), a));
    EXPECT_EQ(a.slot, 0u);
    EXPECT_EQ(a.newPicture, 1);
    EXPECT_EQ(a.releaseDue, 1);
    EXPECT_EQ(a.previousValid, 0);
    EXPECT_EQ(a.width, 640u);
    EXPECT_EQ(a.height, 448u);
    EXPECT_EQ(a.displayWidth, 640u);
    EXPECT_EQ(a.generation, 1u);
    EXPECT_GE(a.memoryFdA[0], 0);
    EXPECT_GE(a.memoryFdA[1], 0);
    EXPECT_EQ(a.currentMemoryFd, a.memoryFdA[0]);
    // -1 marks a descriptor that is not there.
    EXPECT_EQ(a.readySemaphoreFd[0], -1);
    // At least 640 x 448 x 4 = 1146880 bytes; the driver may round the allocation up.
    EXPECT_GT(a.allocationSizeA[0], uint64_t(640) * 448 * 4 - 1);
    EXPECT_EQ(a.layerPresent, 0);
    EXPECT_EQ(a.valid, 1);

    const uint64_t submissions = oracle->impl->submissionCount;
    SharedOutputInfo cached;
    ASSERT_TRUE(vk().prepareSharedOutput(screen(), cached));
    // The unchanged picture comes from the cached info, with no new GPU submission.
    EXPECT_EQ(oracle->impl->submissionCount, submissions);
    EXPECT_EQ(cached.slot, 0u);
    EXPECT_EQ(cached.newPicture, 0);
    EXPECT_EQ(cached.releaseDue, 0);

    drawFrame(*oracle, 0x80405060);
    SharedOutputInfo b;
    ASSERT_TRUE(vk().prepareSharedOutput(screen(), b));
    EXPECT_EQ(b.slot, 1u);
    EXPECT_EQ(b.previousSlot, 0u);
    EXPECT_EQ(b.previousValid, 1);
    EXPECT_EQ(b.newPicture, 1);
    // The generation counts creations of the slots, not pictures, so moving to the other slot
    // leaves it at 1.
    EXPECT_EQ(b.generation, 1u);
    drawFrame(*oracle, 0x80708090);
    SharedOutputInfo c;
    ASSERT_TRUE(vk().prepareSharedOutput(screen(), c));
    EXPECT_EQ(c.slot, 0u);
    EXPECT_EQ(c.previousSlot, 1u);
}

TEST_F(SharedOutputTest, AScaleChangeWhileThePresenterHoldsTheSlotsAsksForAReset) {
    drawFrame(*oracle, 0x80102030);
    SharedOutputInfo info;
    ASSERT_TRUE(vk().prepareSharedOutput(screen(), info));
    // Despite its name, this call sets presenterHolds, so the slots may not be replaced from here
    // on.
    vk().releaseInteropSlot(0);
    vk().setRenderScale(2);
    drawFrame(*oracle, 0x80102030);
    EXPECT_FALSE(vk().prepareSharedOutput(screen(), info));
    EXPECT_EQ(info.resetRequired, 1);
    // The refusal repeats until the reset; asking again does not clear it.
    EXPECT_FALSE(vk().prepareSharedOutput(screen(), info));
    EXPECT_EQ(info.resetRequired, 1);
    vk().resetInteropSlots();
    ASSERT_TRUE(vk().prepareSharedOutput(screen(), info));
    EXPECT_EQ(info.resetRequired, 0);
    EXPECT_EQ(info.width, 1280u);
    EXPECT_EQ(info.height, 896u);
    // The new size, 640 x 2 by 448 x 2, needs new slots. The higher generation tells the importer
    // that its old memory is out of date.
    EXPECT_EQ(info.generation, 2u);
    EXPECT_EQ(info.slot, 0u);
}

TEST_F(SharedOutputTest, ReleasingSlotFiveActsOnTheCurrentSlot) {
    drawFrame(*oracle, 0x80102030);
    SharedOutputInfo info;
    vk().releaseInteropSlot(5);  // no slots yet: nothing is held
    EXPECT_FALSE(oracle->impl->shared.presenterHolds);
    ASSERT_TRUE(vk().prepareSharedOutput(screen(), info));
    vk().releaseInteropSlot(5);
    EXPECT_TRUE(oracle->impl->shared.presenterHolds);
    vk().resetInteropSlots();
    EXPECT_FALSE(oracle->impl->shared.presenterHolds);
}

TEST_F(SharedOutputTest, AFailedSlotCreationTurnsSharingOffForTheRun) {
    drawFrame(*oracle, 0x80102030);
    // Only one creation is made to fail, so the second refusal below shows that sharing stays off
    // and is not tried again.
    oracle->impl->shared.failCreations = 1;
    SharedOutputInfo info;
    EXPECT_FALSE(vk().prepareSharedOutput(screen(), info));
    EXPECT_FALSE(vk().isGlInteropActive());
    EXPECT_FALSE(vk().prepareSharedOutput(screen(), info));
    // Neither slot may keep resources from a creation that failed halfway.
    EXPECT_FALSE(oracle->impl->shared.slots[0].hasResources());
    EXPECT_FALSE(oracle->impl->shared.slots[1].hasResources());
}

TEST_F(SharedOutputTest, AFailedSharedSubmissionReturnsFalseAndBlocksNothing) {
    drawFrame(*oracle, 0x80102030);
    // The draws go to the GPU first, so only the shared copy is in the failed submission.
    const GSDisplayImage before = vk().captureDisplay(screen());
    oracle->impl->shared.failSubmissions = 1;
    SharedOutputInfo info;
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(vk().prepareSharedOutput(screen(), info));
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[vk-err] vkQueueSubmit (shared GL) failed: "), std::string::npos) << err;
    EXPECT_EQ(info.valid, 0);
    // Later work neither waits on the failed fence nor loses the picture.
    ASSERT_TRUE(vk().prepareSharedOutput(screen(), info));
    // The failed attempt did not use up a slot: the retry still gets slot 0.
    EXPECT_EQ(info.slot, 0u);
    EXPECT_EQ(vk().captureDisplay(screen()).pixels, before.pixels);
}

TEST_F(SharedOutputTest, WithTheInterpolatorOnAPictureGetsALayerOfItsOwnSize) {
    vk().setFrameInterpEnabled(true);
    drawFrame(*oracle, 0x80102030);
    SharedOutputInfo info;
    ASSERT_TRUE(vk().prepareSharedOutput(screen(), info));
    EXPECT_EQ(info.layerPresent, 1);
    EXPECT_EQ(info.layerWidth, 640u);
    EXPECT_EQ(info.layerHeight, 448u);
    EXPECT_GE(info.memoryFdB[0], 0);
    EXPECT_GE(info.memoryFdB[1], 0);
    // Starting at 1 makes sure that the zeros below were written by the call.
    uint32_t w = 1, h = 1;
    fitLayerSize(640, 0, w, h);
    EXPECT_EQ(w, 0u);
    EXPECT_EQ(h, 0u);
    // The width is limited to 960 and the height shrinks by the same factor: 1920 x 1080 is
    // halved, and 1280 x 448 times 0.75 gives 960 x 336.
    fitLayerSize(1920, 1080, w, h);
    EXPECT_EQ(w, 960u);
    EXPECT_EQ(h, 540u);
    fitLayerSize(1280, 448, w, h);
    EXPECT_EQ(w, 960u);
    EXPECT_EQ(h, 336u);
    // Off again: the slots are made again without layer images.
    vk().setFrameInterpEnabled(false);
    // The presenter holds nothing here, so the slots are replaced at once without asking for a
    // reset.
    ASSERT_TRUE(vk().prepareSharedOutput(screen(), info));
    EXPECT_EQ(info.layerPresent, 0);
    EXPECT_EQ(info.memoryFdB[0], -1);
}

// Circuit 1 (page 0, 320 pixels wide) blended with its alpha over circuit 2 (page 0x100,
// 640 wide): the display is 640 x 448, circuit 1's picture only half of it.
GSDisplayState twoCircuits() {
    GSDisplayState s = screen();
    s.pmode = 3;
    s.dispfb2 = 0x100 | uint64_t(10) << 9;
    s.display1 = uint64_t(3) << 23 | uint64_t(1279) << 32 | uint64_t(447) << 44;
    s.display2 = uint64_t(3) << 23 | uint64_t(2559) << 32 | uint64_t(447) << 44;
    // Differs from both drawn colours, so background showing through would be noticed: red would
    // be 0x66 instead of 0x30 on the right.
    s.bgcolor = 0x445566;
    return s;
}

TEST_F(SharedOutputTest, TwoBlendedCircuitsAreComposedOnTheGpuAndShared) {
    // On the GS an alpha of 0x80 is full weight, so 0x40 is one half.
    drawFrame(*oracle, 0x40C08020, 0);
    drawFrame(*oracle, 0x80102030, 0x100);
    const GSDisplayState s = twoCircuits();
    SharedOutputInfo info;
    ASSERT_TRUE(vk().prepareSharedOutput(s, info));
    EXPECT_EQ(info.newPicture, 1);
    EXPECT_EQ(info.width, 640u);
    EXPECT_EQ(info.height, 448u);
    EXPECT_EQ(info.displayWidth, 640u);
    EXPECT_EQ(info.displayFbp, 0u);
    EXPECT_EQ(info.preferred, 0);
    // What went into the slot is the scratch picture: circuit 1 at half weight over
    // circuit 2 on the left, circuit 2 alone on the right.
    GSDisplayImage shared;
    ASSERT_TRUE(readScratchRegion(*oracle->impl, info.width, info.height, shared));
    const uint8_t* left = &shared.pixels[(size_t(100) * 640 + 10) * 4];
    const uint8_t* right = &shared.pixels[(size_t(100) * 640 + 500) * 4];
    // Red is (48 + 32) / 2 = 40. The tolerance of 1 allows for rounding in the GPU blend; the
    // unblended right side must match exactly.
    EXPECT_NEAR(left[0], (0x30 + 0x20) / 2, 1);
    EXPECT_NEAR(left[1], (0x20 + 0x80) / 2, 1);
    EXPECT_NEAR(left[2], (0x10 + 0xC0) / 2, 1);
    EXPECT_EQ(right[0], 0x30);
    EXPECT_EQ(right[1], 0x20);
    EXPECT_EQ(right[2], 0x10);
    SharedOutputInfo again;
    ASSERT_TRUE(vk().prepareSharedOutput(s, again));
    EXPECT_EQ(again.newPicture, 0);
}

TEST_F(SharedOutputTest, ABlendWithTheInterpolatorOnKeepsItsSlotsWhileThePresenterHoldsThem) {
    vk().setFrameInterpEnabled(true);
    drawFrame(*oracle, 0x40C08020, 0);
    drawFrame(*oracle, 0x80102030, 0x100);
    SharedOutputInfo info;
    ASSERT_TRUE(vk().prepareSharedOutput(twoCircuits(), info));
    EXPECT_EQ(info.layerWidth, 640u);  // the display's size, not circuit 1's 320
    vk().releaseInteropSlot(0);
    drawFrame(*oracle, 0x80102040, 0x100);
    // The slots are held, so this works only because the picture and layer sizes are unchanged. A
    // layer sized from circuit 1 alone would be 320 wide and would not fit the display.
    ASSERT_TRUE(vk().prepareSharedOutput(twoCircuits(), info));
    EXPECT_EQ(info.resetRequired, 0);
    EXPECT_EQ(info.newPicture, 1);
    EXPECT_EQ(info.generation, 1u);
}

TEST_F(SharedOutputTest, SettingATexturePackLeavesNoPreviousPicture) {
    drawFrame(*oracle, 0x80102030);
    SharedOutputInfo info;
    ASSERT_TRUE(vk().prepareSharedOutput(screen(), info));
    drawFrame(*oracle, 0x80102031);
    ASSERT_TRUE(vk().prepareSharedOutput(screen(), info));
    ASSERT_EQ(info.previousValid, 1);
    {
        // The function is called directly on the private state, so the test takes the backend's
        // lock itself.
        std::lock_guard<std::mutex> lock(oracle->impl->lock);
        setTexturePackDirectory(*oracle->impl, "");
    }
    EXPECT_FALSE(oracle->impl->sharedOutputCacheValid);
    EXPECT_FALSE(oracle->impl->captureCacheValid);
    ASSERT_TRUE(vk().prepareSharedOutput(screen(), info));
    // Nothing was drawn in between; the picture counts as new only because the cache was dropped.
    // The one in the other slot dates from before the change and is not offered as the previous
    // picture.
    EXPECT_EQ(info.newPicture, 1);
    EXPECT_EQ(info.previousValid, 0);
    drawFrame(*oracle, 0x80102032);
    ASSERT_TRUE(vk().prepareSharedOutput(screen(), info));
    EXPECT_EQ(info.previousValid, 1) << "the picture after the change is a previous one again";
}

TEST_F(SharedOutputTest, FiftyScaleChangesLeaveTheOpenFdCountAsItWas) {
    drawFrame(*oracle, 0x80102030);
    SharedOutputInfo info;
    ASSERT_TRUE(vk().prepareSharedOutput(screen(), info));
    // Counted after the first picture, so the baseline already includes the exported memory of
    // both slots.
    const size_t fds = lqtest::openFdCount();
    for (int i = 0; i < 50; ++i) {
        // The backend starts at scale 1 and the first round sets 2, so every round changes the
        // size and forces new slots, whose predecessors must close their descriptors.
        vk().setRenderScale(i % 2 ? 1 : 2);
        drawFrame(*oracle, 0x80102030 + i);
        ASSERT_TRUE(vk().prepareSharedOutput(screen(), info)) << i;
    }
    EXPECT_EQ(lqtest::openFdCount(), fds);
    vk().shutdownGlInterop();
    EXPECT_LE(lqtest::openFdCount(), fds - 2);  // the two exported fds at least
}

}  // namespace

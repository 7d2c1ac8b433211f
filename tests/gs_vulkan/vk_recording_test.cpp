// Recording the batch from hand-built draw commands: merging, passes, snapshots, the
// vertex and descriptor-set limits of a frame slot, MSAA clears, the batch serial's
// wrap, and the sync reasons.

#include <gtest/gtest.h>

#include "gs/vulkan/vk_texture_cache.h"
#include "tests/gs_vulkan/coherence_rig.h"

namespace {

using vktest::CoherenceRig;

// Feeds the batch recorder directly and checks what it leaves behind: draw and submission counts,
// frame slot state, target flags and pixels read back. Tests either queue commands by hand, which
// skips the coherence marking, or draw through the rig's fill; flushBatch then turns the batch
// into recorded draws. Each test calls make() first, because the rig and the impl pointer into it
// do not exist before that. Hand-queued commands draw by default to the 640 pixel wide target at
// page 0, the one pixel() looks up.
constexpr uint8_t CT32 = GSPsm::PSMCT32;

class Recording : public vktest::VulkanTest {
protected:
    // A failed ASSERT only leaves this function, not the test, so callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE.
    void make(int scale = 1, int msaa = 1) {
        rig = std::make_unique<CoherenceRig>(scale, msaa);
        ASSERT_NE(rig->impl, nullptr);
        impl = rig->impl;
    }
    void TearDown() override {
        // Destroys the rig before the base class tears down; left to member destruction it would
        // go afterwards. impl dangles from here on.
        rig.reset();
        vktest::VulkanTest::TearDown();
    }
    // A queued command drawing [x0, x1) x [y0, y1) without any coherence marking.
    DrawCommand& queue(float x0, float y0, float x1, float y1, uint32_t rgba, uint32_t fbp = 0) {
        DrawCommand c;
        // Taken before the vertices are appended, so it is the index of this command's own first
        // vertex: 0 for the first command, 6 for the second.
        c.firstVertex = uint32_t(impl->batchVertices.size());
        c.vertexCount = 6;
        c.framePage = fbp;
        c.frameWidth = 10;
        c.targetWidth = 640;
        c.scissorWidth = 640;
        c.scissorHeight = 512;
        c.rowsWritten = 64;
        // Two triangles sharing the diagonal from (x0, y0) to (x1, y1).
        const float p[6][2] = {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y0}, {x1, y1}, {x0, y1}};
        for (const auto& v : p) impl->batchVertices.push_back(GpuVertex{v[0], v[1], 0.0f, rgba, 0, 0, 1.0f, 0});
        impl->batchCommands.push_back(c);
        // Callers finish changing the command through this reference before queueing another,
        // since a further push_back can move the elements.
        return impl->batchCommands.back();
    }
    uint32_t pixel(uint32_t x, uint32_t y) {
        RenderTarget* t = findTarget(*impl, 0, 10, CT32);
        // A missing target gives a value that no test expects, so the comparison fails instead of
        // a null pointer being read.
        if (t == nullptr) return 0xDEADBEEF;
        std::vector<uint32_t> image = vktest::readImageLevel(*impl, t->image, 0);
        // Rows are as long as the image, and x and y count image pixels; the tests calling this
        // run at scale 1, where those equal GS pixels.
        return image[size_t(y) * t->image.width + x];
    }
    std::unique_ptr<CoherenceRig> rig;
    GSVulkanBackend::Impl* impl = nullptr;
};

TEST_F(Recording, AnEmptyBatchBeginsNoSlot) {
    ASSERT_NO_FATAL_FAILURE(make());
    // Submitting first leaves the current slot not recording, so a slot begun by the empty flush
    // would show.
    submitFrameSlot(*impl, true);
    ASSERT_FALSE(impl->slots[impl->currentSlot].recording);
    flushBatch(*impl);
    EXPECT_FALSE(impl->slots[impl->currentSlot].recording);
}

TEST_F(Recording, EqualStateMergesAPushConstantChangeStartsAnotherDraw) {
    ASSERT_NO_FATAL_FAILURE(make());
    queue(0, 0, 8, 8, 0xFF0000FFu);
    queue(8, 0, 16, 8, 0xFF0000FFu);
    queue(16, 0, 24, 8, 0xFF00FF00u);  // same state: the colour is in the vertices
    DrawCommand& fogged = queue(24, 0, 32, 8, 0xFFFF0000u);
    fogged.push.fogColour[0] = 0.5f;
    flushBatch(*impl);
    // The first three commands merge into one draw; the fourth differs only in its fog colour, and
    // that is enough for a second.
    EXPECT_EQ(impl->recordedDrawCalls, 2u);
    EXPECT_TRUE(impl->batchCommands.empty());
    EXPECT_EQ(pixel(4, 4), 0xFF0000FFu);
    EXPECT_EQ(pixel(20, 4), 0xFF00FF00u);
    EXPECT_EQ(pixel(28, 4), 0xFFFF0000u);
    EXPECT_EQ(pixel(40, 4), 0u);
}

TEST_F(Recording, ASelfSamplingCommandDrawsFromASnapshotInADrawOfItsOwn) {
    ASSERT_NO_FATAL_FAILURE(make());
    queue(0, 0, 8, 8, 0xFF112233u);
    DrawCommand& self = queue(8, 0, 16, 8, 0xFF445566u);
    self.textured = 1;
    self.textureFromTarget = 1;
    // Page, width and format name the very target being drawn to, which is what calls for the
    // snapshot.
    self.sourcePage = 0;
    self.sourceWidth = 10;
    self.sourceFormat = CT32;
    self.textureWidth = 64;
    self.textureHeight = 64;
    self.push.flags = pixelflag::kTextured | pixelflag::kFst;
    queue(16, 0, 24, 8, 0xFF112233u);
    flushBatch(*impl);
    RenderTarget* t = findTarget(*impl, 0, 10, CT32);
    ASSERT_NE(t, nullptr);
    EXPECT_NE(t->snapshotImage.image, VkImage(VK_NULL_HANDLE));
    // The outer two commands have equal state but cannot merge across the one between them, which
    // makes three draws.
    EXPECT_EQ(impl->recordedDrawCalls, 3u);
}

TEST_F(Recording, AZeroVertexCommandOpensItsPassAndDrawsNothing) {
    ASSERT_NO_FATAL_FAILURE(make());
    // Only the count is cleared; the six vertices stay in the batch.
    queue(0, 0, 8, 8, 0xFFFFFFFFu).vertexCount = 0;
    flushBatch(*impl);
    EXPECT_EQ(impl->recordedDrawCalls, 0u);
    RenderTarget* t = findTarget(*impl, 0, 10, CT32);
    ASSERT_NE(t, nullptr);
    EXPECT_TRUE(t->imageValid);  // loaded (cleared) for the pass
    EXPECT_EQ(pixel(4, 4), 0u);
}

TEST_F(Recording, VerticesThatDoNotFitGoToTheNextSlot) {
    ASSERT_NO_FATAL_FAILURE(make());
    ASSERT_TRUE(beginFrameSlot(*impl));
    const uint32_t first = impl->currentSlot;
    // Leaves 64 bytes in the slot, too few for the six vertices queued next.
    impl->slots[first].vertexUsed = kVertexRegionSize - 64;
    queue(0, 0, 8, 8, 0xFF00FF00u);
    flushBatch(*impl);
    EXPECT_NE(impl->currentSlot, first);
    // Exactly six vertices: the new slot is filled from its start, with nothing carried over from
    // the full one.
    EXPECT_EQ(impl->slots[impl->currentSlot].vertexUsed, 6 * sizeof(GpuVertex));
    EXPECT_EQ(impl->recordedDrawCalls, 1u);
    EXPECT_EQ(pixel(4, 4), 0xFF00FF00u);
}

TEST_F(Recording, ABatchOverSixteenMebibytesIsDropped) {
    ASSERT_NO_FATAL_FAILURE(make());
    queue(0, 0, 8, 8, 0xFF00FF00u);
    // One vertex more than a whole region holds, so moving to another slot could not help. The
    // batch has to be emptied as well, or the next flush would meet it again.
    impl->batchVertices.resize(kVertexRegionSize / sizeof(GpuVertex) + 1);
    flushBatch(*impl);
    EXPECT_EQ(impl->recordedDrawCalls, 0u);
    EXPECT_TRUE(impl->batchCommands.empty());
    EXPECT_TRUE(impl->batchVertices.empty());
}

TEST_F(Recording, PastTheSlotsSetLimitRecordingMovesOnWithItsVerticesCopiedAgain) {
    ASSERT_NO_FATAL_FAILURE(make());
    // A second target to sample, so the set comes from the frame slot.
    rig->fill(100, 1, CT32, 0, 0, 64, 32, 0xFF808080u);
    flushBatch(*impl);
    // Sends off the fill's work so that the slot begun next holds nothing but the batch under
    // test.
    submitFrameSlot(*impl, true);
    ASSERT_TRUE(beginFrameSlot(*impl));
    const uint32_t first = impl->currentSlot;
    // The fill has already advanced both counters, so the checks below compare against these
    // starting values.
    const uint64_t submissions = impl->submissionCount, draws = impl->recordedDrawCalls;
    queue(0, 0, 8, 8, 0xFF0000FFu);
    DrawCommand& sampled = queue(8, 0, 16, 8, 0x80808080u);
    sampled.textured = 1;
    sampled.textureFromTarget = 1;
    sampled.sourcePage = 100;
    sampled.sourceWidth = 1;
    sampled.textureWidth = 64;
    sampled.textureHeight = 32;
    sampled.push.flags = pixelflag::kTextured | pixelflag::kFst;
    // Pretends the slot has used up its sets, so the sampled command cannot get one there.
    impl->slots[first].textureSetCount = kTextureSetLimit;
    flushBatch(*impl);
    EXPECT_GT(impl->submissionCount, submissions);
    EXPECT_NE(impl->currentSlot, first);
    // Twelve, not six: the new slot receives the vertices of the whole batch, including those of
    // the plain command ahead of the sampled one.
    EXPECT_EQ(impl->slots[impl->currentSlot].vertexUsed, 12 * sizeof(GpuVertex));
    EXPECT_EQ(impl->recordedDrawCalls - draws, 2u);
    EXPECT_EQ(pixel(4, 4), 0xFF0000FFu);
}

TEST_F(Recording, WithFourTimesMsaaTheFirstPassClears) {
    ASSERT_NO_FATAL_FAILURE(make(1, 4));
    ASSERT_EQ(rig->vk->msaaSamples(), 4);
    RenderTarget* t = rig->fill(0, 10, CT32, 4, 4, 16, 16, 0xFF204060u);
    ASSERT_NE(t, nullptr);
    EXPECT_NE(t->msaaImage.image, VkImage(VK_NULL_HANDLE));
    flushBatch(*impl);
    EXPECT_FALSE(t->msaaNeedsClear);
    // The pass has used up the pending clear but left the samples unresolved; the resolve comes
    // with the comparison below.
    EXPECT_TRUE(t->msaaDirty);
    EXPECT_TRUE(rig->same());  // resolved: the rectangle on zero
}

TEST_F(Recording, ResetBatchAtTheLargestSerialGivesOne) {
    ASSERT_NO_FATAL_FAILURE(make());
    initTextureTable(*impl);
    impl->textureTable[3].batchStamp = 77;
    impl->frameSerials[5] = 9;
    // One more step would wrap to 0, the value of a cleared stamp. Starting again at 1 is sound
    // only if old stamps are wiped too: the 77 left in entry 3 would otherwise match once the
    // serial reached 77 again.
    impl->batchSerial = ~uint64_t(0);
    resetBatch(*impl);
    EXPECT_EQ(impl->batchSerial, 1u);
    EXPECT_EQ(impl->textureTable[3].batchStamp, 0u);
    EXPECT_EQ(impl->frameSerials[5], 0u);
    resetBatch(*impl);
    EXPECT_EQ(impl->batchSerial, 2u);
}

TEST_F(Recording, SyncReasonsAttachAndReset) {
    ASSERT_NO_FATAL_FAILURE(make(2));
    RenderTarget* t = rig->fill(0, 10, CT32, 0, 0, 32, 32, 0xFF00FFFFu);
    rig->vk->sync(0);  // records, reads nothing back
    EXPECT_TRUE(impl->batchCommands.empty());
    EXPECT_EQ(impl->readBacks, 0u);
    EXPECT_TRUE(t->hasUnsyncedDraws());
    rig->vk->sync(2);
    EXPECT_EQ(impl->readBacks, 0u);
    rig->vk->sync(3);  // returns with every GPU result in GS memory
    EXPECT_FALSE(t->hasUnsyncedDraws());
    // The lowest byte of 0xFF00FFFF, stored first, shows that the drawn pixel reached memory.
    EXPECT_EQ(rig->vkMemory[0], 0xFF);
    rig->fill(0, 10, CT32, 40, 0, 8, 8, 0xFF0000FFu);
    rig->vk->reset();
    EXPECT_TRUE(impl->targets.empty());
    EXPECT_TRUE(impl->batchCommands.empty());
    // reset() has just emptied the target list, so the attach calls below need a new target to
    // keep or to drop.
    rig->fill(0, 10, CT32, 0, 0, 8, 8, 0xFF0000FFu);
    rig->vk->attachMemory(rig->vkMemory.data(), kGSMemorySize);  // the same memory: nothing happens
    EXPECT_FALSE(impl->targets.empty());
    rig->vk->attachMemory(nullptr, 0);
    EXPECT_TRUE(impl->targets.empty());
}

}  // namespace

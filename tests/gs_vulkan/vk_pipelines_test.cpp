// GS pipelines by key, the depth copies and layer pipelines, and the per-slot
// descriptor-set caches, on the machine's driver under the validation layer.

#include <gtest/gtest.h>

#include "gs/vulkan/vk_pipelines.h"
#include "tests/gs_vulkan/vulkan_test_support.h"
#include "tests/support/test_support.h"

namespace {

using vktest::VulkanTest;

// Write mask 15, blend on with SRC1_ALPHA and ONE_MINUS_SRC1_ALPHA, add, no depth,
// compare ALWAYS: the key of the usual GS alpha blend.
PipelineKey alphaBlendKey() {
    // Fields not set here keep their PipelineKey defaults, which pack as zero for depth test,
    // depth write, lines and sampleIndex. The resulting key is 0x700012111f, a number that later
    // tests compare with directly, so a change here must be carried over to them.
    PipelineKey k;
    k.colourWriteMask = 15;
    k.blendEnable = 1;
    k.srcColorFactor = VK_BLEND_FACTOR_SRC1_ALPHA;
    k.dstColorFactor = VK_BLEND_FACTOR_ONE_MINUS_SRC1_ALPHA;
    k.colorBlendOp = VK_BLEND_OP_ADD;
    k.depthCompare = VK_COMPARE_OP_ALWAYS;
    return k;
}

// One row of the packing table: the key to pack and the exact 64-bit value expected. The name
// becomes part of the test's name, so it must be unique and made of letters, digits or
// underscores.
struct PackCase {
    const char* name;
    PipelineKey key;
    uint64_t packed;
};

// Takes the key by value and hands the copy to the change, so a table row can alter a few fields
// inside one expression. The lambdas convert to a plain function pointer and therefore must not
// capture anything.
PipelineKey with(PipelineKey k, void (*change)(PipelineKey&)) {
    change(k);
    return k;
}

class KeyPacking : public ::testing::TestWithParam<PackCase> {};

// The whole 64-bit value is compared, so a field that spills into its neighbour's bits fails as
// surely as one in the wrong place.
TEST_P(KeyPacking, MatchesTheStateKeyLayout) { EXPECT_EQ(packPipelineKey(GetParam().key), GetParam().packed); }

// The expected values fix the layout: write mask in bits 0-3, blend flag in bit 4, source factor
// from bit 8, destination factor from bit 16, depth flags in bits 32-33, compare from bit 36,
// lines in bit 40 and sampleIndex in bits 41-42. In AlphaBlend, 0x11 is SRC1_ALPHA (17), 0x12 is
// ONE_MINUS_SRC1_ALPHA (18) and the leading 7 is ALWAYS. A blendEnable of 7 packs as 1, so it
// gives the same key.
INSTANTIATE_TEST_SUITE_P(
    Cases, KeyPacking,
    ::testing::Values(
        PackCase{"AlphaBlend", alphaBlendKey(), 0x700012111full},
        PackCase{"Default", PipelineKey{}, 0x700000010Full},
        PackCase{"BlendFlagAnyNonZero", with(alphaBlendKey(), [](PipelineKey& k) { k.blendEnable = 7; }),
                 0x700012111full},
        PackCase{"DepthTestWriteGequal",
                 with(PipelineKey{},
                      [](PipelineKey& k) {
                          // Test and write together give 3 in bits 32-33, and GREATER_OR_EQUAL is
                          // 6 in Vulkan's numbering, hence the leading 0x63.
                          k.depthTest = 1;
                          k.depthWrite = 1;
                          k.depthCompare = VK_COMPARE_OP_GREATER_OR_EQUAL;
                      }),
                 0x630000010Full},
        PackCase{"LinesAndFourSamples",
                 with(PipelineKey{},
                      [](PipelineKey& k) {
                          // Lines adds 1 and sampleIndex 2 adds 2 << 1 = 4, which makes the 5
                          // above the compare digit. The mask 0x18 is cut to 8, so its bit 4 can't
                          // be mistaken for the blend flag.
                          k.lines = 1;
                          k.sampleIndex = 2;
                          k.colourWriteMask = 0x18;  // only bits 0-3 count
                      }),
                 0x0000057000000108ull},
        PackCase{"SampleIndexKeepsTwoBits", with(PipelineKey{}, [](PipelineKey& k) { k.sampleIndex = 7; }),
                 0x6700000010Full}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(VulkanTest, OnePipelinePerKeyMadeThroughTheCacheAndCounted) {
    auto backend = vktest::makeBackend();
    ASSERT_TRUE(backend->isActive());
    GSVulkanBackend::Impl& impl = *backend->impl();
    ASSERT_NE(impl.pipelineCache, VK_NULL_HANDLE);
    // Counts are compared with this starting value, because bring-up already makes a pipeline of
    // its own.
    const uint32_t before = impl.pipelinesCreated;
    EXPECT_EQ(before, 1u);  // the 4-sample depth copy
    const VkPipeline a = getPipeline(impl, alphaBlendKey());
    ASSERT_NE(a, VK_NULL_HANDLE);
    // A second request with an equal key must return the same handle and leave the counter alone:
    // the lookup goes by packed value, not by key object.
    EXPECT_EQ(getPipeline(impl, alphaBlendKey()), a);
    EXPECT_EQ(impl.pipelinesCreated, before + 1);
    // A change in sampleIndex alone must give a separate pipeline, since a Vulkan pipeline is
    // built for a fixed sample count.
    PipelineKey other = alphaBlendKey();
    other.sampleIndex = 2;
    const VkPipeline b = getPipeline(impl, other);
    ASSERT_NE(b, VK_NULL_HANDLE);
    EXPECT_NE(b, a);
    EXPECT_EQ(impl.pipelinesCreated, before + 2);
    // The map holds the two GS pipelines and not the depth copy, although the counter includes all
    // three.
    EXPECT_EQ(impl.pipelineMap.size(), 2u);
    EXPECT_EQ(impl.pipelineMap.at(0x700012111full), a);
}

TEST_F(VulkanTest, FailedPipelineIsPrintedAndTriedAgain) {
    auto backend = vktest::makeBackend();
    ASSERT_TRUE(backend->isActive());
    GSVulkanBackend::Impl& impl = *backend->impl();
    const uint32_t before = impl.pipelinesCreated;
    // The seam makes the next creation fail and is used up by it, so the second request below
    // reaches the driver.
    impl.seams.failPipelineCreations = 1;
    testing::internal::CaptureStderr();
    // The failure is reported once on stderr with the VkResult, -3 being
    // VK_ERROR_INITIALIZATION_FAILED, and the packed key in hex.
    EXPECT_EQ(getPipeline(impl, alphaBlendKey()), VK_NULL_HANDLE);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[vk-err] vkCreateGraphicsPipelines failed: -3 key=0x700012111f\n");
    // A null handle must not be stored under the key. If it were, the next lookup would find it
    // and the pipeline would stay missing for good.
    EXPECT_TRUE(impl.pipelineMap.empty());
    EXPECT_EQ(impl.pipelinesCreated, before);
    // Capturing again shows that the retry succeeds without printing, and the counter then moves
    // by one because it counts successes.
    testing::internal::CaptureStderr();
    EXPECT_NE(getPipeline(impl, alphaBlendKey()), VK_NULL_HANDLE);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(impl.pipelinesCreated, before + 1);
}

TEST_F(VulkanTest, SampleIndexWithoutItsPassRendersOneSampleUnderItsOwnKey) {
    GSVulkanSeams seams;
    // A mask of 1 is VK_SAMPLE_COUNT_1_BIT alone, so bring-up leaves the 4-sample render pass at
    // index 2 null.
    seams.sampleCountMask = 1;
    auto backend = vktest::makeBackend(seams);
    ASSERT_TRUE(backend->isActive());
    GSVulkanBackend::Impl& impl = *backend->impl();
    ASSERT_EQ(impl.colourDepthLoadPass[2], VK_NULL_HANDLE);
    PipelineKey four = alphaBlendKey();
    four.sampleIndex = 2;
    // Both requests end up rendering one sample, yet they give two handles and two map entries.
    // The fallback is stored under the key as asked for, with sampleIndex still 2, so the next
    // request for it is found at once.
    const VkPipeline single = getPipeline(impl, alphaBlendKey());
    const VkPipeline fallback = getPipeline(impl, four);
    ASSERT_NE(single, VK_NULL_HANDLE);
    ASSERT_NE(fallback, VK_NULL_HANDLE);
    EXPECT_NE(single, fallback);
    EXPECT_EQ(impl.pipelineMap.size(), 2u);
    EXPECT_EQ(impl.pipelineMap.count(packPipelineKey(four)), 1u);
}

TEST_F(VulkanTest, FailedDepthCopyPipelineTakesItsSampleCountAway) {
    GSVulkanSeams seams;
    seams.failPipelineCreations = 1;  // the first pipeline of bring-up: the 4-sample copy
    auto backend = vktest::makeBackend(seams);
    ASSERT_TRUE(backend->isActive());
    GSVulkanBackend::Impl& impl = *backend->impl();
    // Losing the 4-sample copy doesn't stop bring-up: the backend stays active, but the sample
    // mask falls to 1 and the reported maximum to one sample, so callers can't pick a mode whose
    // depth couldn't be copied. The failed attempt isn't counted.
    EXPECT_EQ(impl.depthCopyPipelines[2], VK_NULL_HANDLE);
    EXPECT_EQ(impl.supportedSampleCounts, 1u);
    EXPECT_EQ(backend->maxMsaaSamples(), 1);
    EXPECT_EQ(impl.pipelinesCreated, 0u);
}

TEST_F(VulkanTest, LayerPipelinesOnlyWithInterpolationAndMadeOnce) {
    auto backend = vktest::makeBackend();
    ASSERT_TRUE(backend->isActive());
    GSVulkanBackend::Impl& impl = *backend->impl();
    // With frameInterp off the call must return false before it makes anything, so even the render
    // pass stays null.
    EXPECT_FALSE(ensureLayerPipelines(impl));
    EXPECT_EQ(impl.layerRenderPass, VK_NULL_HANDLE);
    impl.frameInterp = true;
    const uint32_t before = impl.pipelinesCreated;
    ASSERT_TRUE(ensureLayerPipelines(impl));
    EXPECT_NE(impl.layerRenderPass, VK_NULL_HANDLE);
    EXPECT_NE(impl.layerCoveragePipeline, VK_NULL_HANDLE);
    // The two depth-to-layer pipelines read depth as a texture, so the checks below rest on the
    // depth format being sampleable.
    ASSERT_TRUE(impl.depthSampleable);
    EXPECT_NE(impl.depthToLayerPipeline, VK_NULL_HANDLE);
    EXPECT_NE(impl.depthToLayerMsPipeline, VK_NULL_HANDLE);  // lavapipe renders 4 samples
    // The three are the coverage pipeline and the depth-to-layer pipelines for one sample and for
    // several.
    EXPECT_EQ(impl.pipelinesCreated, before + 3);
    const VkPipeline coverage = impl.layerCoveragePipeline;
    // A repeated call is a check of handles: the same coverage pipeline remains and the counter
    // stands still.
    EXPECT_TRUE(ensureLayerPipelines(impl));
    EXPECT_EQ(impl.layerCoveragePipeline, coverage);
    EXPECT_EQ(impl.pipelinesCreated, before + 3);
    // A missing piece is made again on its own.
    impl.vk.vkDestroyPipeline(impl.device, impl.depthToLayerPipeline, nullptr);
    // The handle must be nulled by hand after the destroy, because a null handle is what tells
    // ensureLayerPipelines to make that piece again. The counter then rises by one, not three.
    impl.depthToLayerPipeline = VK_NULL_HANDLE;
    EXPECT_TRUE(ensureLayerPipelines(impl));
    EXPECT_NE(impl.depthToLayerPipeline, VK_NULL_HANDLE);
    EXPECT_EQ(impl.pipelinesCreated, before + 4);
    // Destroying must also null the handles and the shader module, or the call at the end would
    // take dead objects for live ones.
    destroyLayerObjects(impl);
    EXPECT_EQ(impl.layerRenderPass, VK_NULL_HANDLE);
    EXPECT_EQ(impl.layerCoveragePipeline, VK_NULL_HANDLE);
    EXPECT_EQ(impl.depthToLayerMsPipeline, VK_NULL_HANDLE);
    EXPECT_EQ(impl.layerCoverageModule, VK_NULL_HANDLE);
    EXPECT_TRUE(ensureLayerPipelines(impl));
}

TEST_F(VulkanTest, LayerCoverageFailureMeansNoLayer) {
    auto backend = vktest::makeBackend();
    ASSERT_TRUE(backend->isActive());
    GSVulkanBackend::Impl& impl = *backend->impl();
    impl.frameInterp = true;
    impl.seams.failPipelineCreations = 3;  // both depth-to-layer pipelines and the coverage
    // The render pass is made and kept, but without the coverage pipeline the call reports that
    // there is no layer.
    EXPECT_FALSE(ensureLayerPipelines(impl));
    EXPECT_NE(impl.layerRenderPass, VK_NULL_HANDLE);
    EXPECT_EQ(impl.layerCoveragePipeline, VK_NULL_HANDLE);
    // The three injected failures are used up, so a second call fills in the missing pipelines
    // around the render pass already there.
    EXPECT_TRUE(ensureLayerPipelines(impl));
    EXPECT_NE(impl.depthToLayerPipeline, VK_NULL_HANDLE);
}

TEST_F(VulkanTest, TextureSetsAreCachedPerSlotAndLimited) {
    auto backend = vktest::makeBackend();
    ASSERT_TRUE(backend->isActive());
    GSVulkanBackend::Impl& impl = *backend->impl();
    // A reference, so the counts read below are the live ones that getTextureDescriptorSet changes
    // in the current slot.
    FrameSlot& slot = impl.slots[impl.currentSlot];
    const VkImageView view = impl.fallbackImage.view;
    const VkDescriptorSet set = getTextureDescriptorSet(impl, view, 0x04, VK_NULL_HANDLE);
    ASSERT_NE(set, VK_NULL_HANDLE);
    // The same view, sampler key and destination must give the cached set, with the count still at
    // one.
    EXPECT_EQ(getTextureDescriptorSet(impl, view, 0x04, VK_NULL_HANDLE), set);
    // A null destination is the fallback image.
    EXPECT_EQ(getTextureDescriptorSet(impl, view, 0x04, view), set);
    EXPECT_EQ(slot.textureSetCount, 1u);
    // The sampler key is part of the cache key: 0x05 in place of 0x04 takes a second set from the
    // pool.
    const VkDescriptorSet other = getTextureDescriptorSet(impl, view, 0x05, VK_NULL_HANDLE);
    EXPECT_NE(other, set);
    EXPECT_EQ(slot.textureSetCount, 2u);
    // The slot comes round again: its pool is reset and its map emptied.
    waitFrameSlot(impl, impl.currentSlot, false);
    EXPECT_EQ(slot.textureSetCount, 0u);
    // The old handle died with the pool reset, so this is a new allocation and the count starts
    // again from one. The handle's value isn't compared, as a driver may hand out the same one
    // again.
    EXPECT_NE(getTextureDescriptorSet(impl, view, 0x04, VK_NULL_HANDLE), VK_NULL_HANDLE);
    EXPECT_EQ(slot.textureSetCount, 1u);
    // Setting the count stands in for filling the pool. A key not in the map, 0x06, must now give
    // null instead of allocating beyond the limit.
    slot.textureSetCount = kTextureSetLimit;
    EXPECT_EQ(getTextureDescriptorSet(impl, view, 0x06, VK_NULL_HANDLE), VK_NULL_HANDLE);
    // What the slot already holds is still found.
    EXPECT_NE(getTextureDescriptorSet(impl, view, 0x04, VK_NULL_HANDLE), VK_NULL_HANDLE);
    // Puts back the true count, the one set allocated since the reset, before the backend is torn
    // down.
    slot.textureSetCount = 1;
}

TEST_F(VulkanTest, DepthCopySetsAreCachedPerSlotAndLimited) {
    auto backend = vktest::makeBackend();
    ASSERT_TRUE(backend->isActive());
    GSVulkanBackend::Impl& impl = *backend->impl();
    FrameSlot& slot = impl.slots[impl.currentSlot];
    const VkImageView view = impl.fallbackImage.view;
    const VkDescriptorSet set = getDepthCopyDescriptorSet(impl, view);
    ASSERT_NE(set, VK_NULL_HANDLE);
    EXPECT_EQ(getDepthCopyDescriptorSet(impl, view), set);
    EXPECT_EQ(slot.depthCopySetCount, 1u);
    // The map is emptied as well as the count raised; otherwise the view would still be found and
    // the limit never reached. The set itself stays allocated in the pool, which is why the count
    // goes back to 1 at the end.
    slot.depthCopySetMap.clear();
    slot.depthCopySetCount = kDepthCopySetLimit;
    EXPECT_EQ(getDepthCopyDescriptorSet(impl, view), VK_NULL_HANDLE);
    slot.depthCopySetCount = 1;
}

TEST_F(VulkanTest, SamplerKeysWithoutASamplerUseTheirLowBits) {
    auto backend = vktest::makeBackend();
    ASSERT_TRUE(backend->isActive());
    GSVulkanBackend::Impl& impl = *backend->impl();
    // Level bits with anisotropy but without linear filtering have no sampler.
    EXPECT_EQ(impl.samplers[0x68], VK_NULL_HANDLE);
    // A key with no sampler falls back to its low bits, so 0x68 gives the entry at 0x08 and 0x87
    // the one at 0x07. 0x6C differs from 0x68 in bit 0x04 alone and is used as it stands.
    EXPECT_EQ(samplerForKey(impl, 0x68), impl.samplers[0x08]);
    EXPECT_EQ(samplerForKey(impl, 0x6C), impl.samplers[0x6C]);
    EXPECT_EQ(samplerForKey(impl, 0x87), impl.samplers[0x07]);
}

}  // namespace

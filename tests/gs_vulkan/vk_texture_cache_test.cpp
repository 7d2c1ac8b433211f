// The GPU texture table: content-addressed sharing, the mipmap condition, which slots
// are taken, the pack generation, the fallback image and the pool's bound.

#include <gtest/gtest.h>

#include <algorithm>

#include "gs/gs_memory.h"
#include "gs/vulkan/vk_texture_cache.h"
#include "tests/gs_vulkan/vulkan_test_support.h"

namespace {

using Impl = GSVulkanBackend::Impl;

class TextureCache : public vktest::OpenFrameTest {
protected:
    DrawCommand command(const std::vector<uint32_t>& texels, uint32_t w, uint32_t h, uint64_t keyA = 0) {
        DrawCommand c;
        c.textured = 1;
        c.texels = texels.data();
        c.textureWidth = w;
        c.textureHeight = h;
        c.decodeKeyA = keyA;
        c.decodeKeyB = keyA * 3;
        return c;
    }
    size_t validEntries() const {
        size_t n = 0;
        for (const GpuTextureEntry& e : impl->textureTable) n += e.valid;
        return n;
    }
};

std::vector<uint32_t> texels(uint32_t n, uint32_t seed) {
    std::vector<uint32_t> v(n);
    for (uint32_t i = 0; i < n; ++i) v[i] = (i * 2654435761u) ^ (seed * 40503u) ^ 0x80000000u;
    return v;
}

TEST_F(TextureCache, TheSameTexelsFromTwoAddressesShareOneEntry) {
    const std::vector<uint32_t> a = texels(32 * 32, 1), b = a;
    DrawCommand first = command(a, 32, 32, 11), second = command(b, 32, 32, 22);  // two decodes
    uint32_t s1 = ~0u, s2 = ~0u;
    GpuImage& i1 = acquireBatchTexture(*impl, first, &s1);
    GpuImage& i2 = acquireBatchTexture(*impl, second, &s2);
    EXPECT_EQ(s1, s2);
    EXPECT_EQ(&i1, &i2);
    EXPECT_EQ(validEntries(), 1u);
    EXPECT_NE(i1.image, impl->fallbackImage.image);
    // The hash slot of the second decode now names the entry without hashing again.
    const TextureHashSlot& slot = impl->hashSlots[hashSlotIndex(22, 66)];
    EXPECT_EQ(slot.tableIndex, s1);
    EXPECT_EQ(slot.contentHashA, second.contentHashA);
}

TEST_F(TextureCache, AOneByOneImageSatisfiesMipmapsATwoByOneDoesNot) {
    ASSERT_TRUE(impl->mipmaps);
    const std::vector<uint32_t> t = texels(16 * 16, 2);
    DrawCommand plain = command(t, 16, 16);
    uint32_t slot = ~0u;
    acquireBatchTexture(*impl, plain, &slot);
    ASSERT_LT(slot, kTextureTableSize);
    GpuTextureEntry& e = impl->textureTable[slot];
    // Stand-in for a replacement picture of another size.
    auto replace = [&](uint32_t w, uint32_t h) {
        submitFrameSlot(*impl, true);
        destroyGpuImage(*impl, e.image);
        ASSERT_TRUE(createImage(*impl, w, h, VK_FORMAT_R8G8B8A8_UNORM,
                                VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT,
                                VK_IMAGE_ASPECT_COLOR_BIT, e.image, 1, 1));
        ASSERT_TRUE(uploadImage(*impl, e.image, t.data(), w, h, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL));
    };
    replace(1, 1);
    const VkImage oneByOne = e.image.image;
    DrawCommand mipped = command(t, 16, 16);
    mipped.samplerKey = 16;
    uint32_t again = ~0u;
    EXPECT_EQ(acquireBatchTexture(*impl, mipped, &again).image, oneByOne);
    EXPECT_EQ(again, slot);
    replace(2, 1);
    DrawCommand mippedAgain = command(t, 16, 16);
    mippedAgain.samplerKey = 16;
    GpuImage& reloaded = acquireBatchTexture(*impl, mippedAgain, &again);
    EXPECT_EQ(again, slot);  // the same slot, uploaded again with its levels
    EXPECT_GT(reloaded.mipLevels, 1u);
    EXPECT_EQ(reloaded.width, 16u);
}

TEST_F(TextureCache, BusySlotsAreTakenLastTheBatchsOwnLastOfAll) {
    // Every slot valid and used by the batch being built, but for one used long ago.
    const std::vector<uint32_t> t = texels(8 * 8, 3);
    for (uint32_t i = 0; i < kTextureTableSize; ++i) {
        GpuTextureEntry& e = impl->textureTable[i];
        e.valid = 1;
        e.key = i + 1;
        e.lastUse = 10 + i;
        e.batchStamp = impl->batchSerial;
        e.frameSlot = 9;
    }
    impl->textureTable[1500].batchStamp = 0;
    impl->textureTable[1500].submitStamp = 0;
    impl->textureTable[1500].lastUse = 5000;
    impl->textureTable[700].batchStamp = 0;  // used by the submission in flight
    impl->textureTable[700].submitStamp = impl->submissionCount;
    impl->textureTable[700].lastUse = 1;
    DrawCommand c = command(t, 8, 8);
    uint32_t slot = ~0u;
    acquireBatchTexture(*impl, c, &slot);
    EXPECT_EQ(slot, 1500u);

    // All busy: the cheapest busy slot is taken, its image waits for the slot's fence.
    impl->textureTable[1500].batchStamp = impl->batchSerial;
    const std::vector<uint32_t> u = texels(8 * 8, 4);
    DrawCommand d = command(u, 8, 8);
    impl->textureRover = 0;
    const size_t recyclable = impl->slots[impl->currentSlot].recyclableImages.size();
    acquireBatchTexture(*impl, d, &slot);
    EXPECT_EQ(slot, 700u);  // priority 3 below the batch's own 4
    EXPECT_EQ(impl->slots[impl->currentSlot].recyclableImages.size(), recyclable);  // it had no image
    impl->textureRover = 0;
    impl->textureTable[slot].batchStamp = impl->batchSerial;
    for (GpuTextureEntry& e : impl->textureTable) e.submitStamp = 0;
    const VkImage held = impl->textureTable[1500].image.image;
    ASSERT_NE(held, VkImage(VK_NULL_HANDLE));
    const std::vector<uint32_t> w = texels(8 * 8, 5);
    DrawCommand e = command(w, 8, 8);
    acquireBatchTexture(*impl, e, &slot);
    EXPECT_EQ(slot, 1500u);  // every one the batch's own: the least recently used of them
    // Its image may still be read: it waits in the recording slot for the fence.
    const auto& parked = impl->slots[impl->currentSlot].recyclableImages;
    EXPECT_TRUE(std::any_of(parked.begin(), parked.end(), [&](const GpuImage& i) { return i.image == held; }));
    for (GpuTextureEntry& entry : impl->textureTable)
        if (entry.image.image == VK_NULL_HANDLE) entry = GpuTextureEntry{};
}

TEST_F(TextureCache, APackGenerationChangeMisses) {
    const std::vector<uint32_t> t = texels(16 * 8, 6);
    DrawCommand a = command(t, 16, 8);
    uint32_t s1 = ~0u, s2 = ~0u;
    acquireBatchTexture(*impl, a, &s1);
    ++impl->packGeneration;
    DrawCommand b = command(t, 16, 8);
    acquireBatchTexture(*impl, b, &s2);
    EXPECT_NE(s1, s2);
    EXPECT_EQ(validEntries(), 2u);
}

TEST_F(TextureCache, WidthZeroBindsTheWhiteFallback) {
    const std::vector<uint32_t> t = texels(4, 7);
    DrawCommand c = command(t, 0, 4);
    EXPECT_EQ(&acquireBatchTexture(*impl, c), &impl->fallbackImage);
    DrawCommand none = command(t, 4, 4);
    none.texels = nullptr;
    EXPECT_EQ(&acquireBatchTexture(*impl, none), &impl->fallbackImage);
    EXPECT_EQ(validEntries(), 0u);
}

TEST_F(TextureCache, ThePoolHoldsAtMost512Images) {
    for (uint32_t i = 0; i < 600; ++i) {
        const std::vector<uint32_t> t = texels(4 * 4, 100 + i);
        DrawCommand c = command(t, 4, 4);
        acquireBatchTexture(*impl, c);
    }
    EXPECT_EQ(validEntries(), 600u);
    flushTextureTable(*impl);
    EXPECT_EQ(validEntries(), 0u);
    EXPECT_EQ(impl->imagePool.size(), size_t(kImagePoolLimit));
    EXPECT_TRUE(impl->textureByKey.empty());
    // A texture of a pooled shape takes its image from the pool.
    const std::vector<uint32_t> t = texels(16, 9999);
    DrawCommand c = command(t, 4, 4);
    acquireBatchTexture(*impl, c);
    EXPECT_EQ(impl->imagePool.size(), size_t(kImagePoolLimit) - 1);
}

}  // namespace

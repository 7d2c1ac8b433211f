// The backend's share of the GS save state: the embedded GCPU block, saved and loaded
// through GSCore with this backend bound; the GPU side is dropped only on commit.

#include <gtest/gtest.h>

#include "tests/gs/gs_state_rig.h"
#include "tests/gs_vulkan/vulkan_test_support.h"
#include "tests/support/test_support.h"

namespace {

using vktest::VulkanTest;

using namespace gsstate_test;

TEST_F(VulkanTest, GcpuBlockRoundTripsThroughTheCore) {
    lqtest::EnvGuard env;
    StateRig rig(BackendKind::Cpu);
    auto owned = vktest::makeBackend();
    ASSERT_TRUE(owned->isActive());
    GSVulkanBackend* backend = owned.get();
    rig.core->setBackend(std::move(owned));
    rig.cpu = nullptr;
    GSVulkanBackend::Impl& impl = *backend->impl();

    sceneFirstHalf(rig);
    const std::vector<uint8_t> blob = rig.save();
    ASSERT_GT(blob.size(), kGSStateFixedSize);  // the backend block is there

    sceneSecondHalf(rig);
    const uint64_t epoch = impl.textureEpoch;
    ASSERT_TRUE(rig.load(blob));
    EXPECT_EQ(impl.textureEpoch, epoch + 1);  // the GPU side was dropped on commit
    EXPECT_TRUE(rig.save() == blob);

    // A block the embedded backend refuses changes nothing, its offset included.
    std::vector<uint8_t> block(blob.begin() + kGSStateFixedSize, blob.end());
    std::vector<uint8_t> before;
    backend->saveState(before);
    for (const size_t cut : {size_t(0), size_t(4), block.size() / 2, block.size() - 1}) {
        size_t offset = 0;
        EXPECT_FALSE(backend->loadState(block.data(), cut, offset)) << "cut " << cut;
        EXPECT_EQ(offset, 0u);
    }
    std::vector<uint8_t> badTag = block;
    badTag[0] ^= 0xFF;
    size_t offset = 0;
    EXPECT_FALSE(backend->loadState(badTag.data(), badTag.size(), offset));
    EXPECT_EQ(impl.textureEpoch, epoch + 1);
    std::vector<uint8_t> after;
    backend->saveState(after);
    EXPECT_TRUE(after == before);

    // The whole block is accepted and the offset lands at its end.
    offset = 0;
    EXPECT_TRUE(backend->loadState(block.data(), block.size(), offset));
    EXPECT_EQ(offset, block.size());
    EXPECT_EQ(impl.textureEpoch, epoch + 2);

    // A blob without a backend block still drops the GPU side.
    std::vector<uint8_t> bare(blob.begin(), blob.begin() + kGSStateFixedSize);
    bare[kGSStateFixedSize - 5] = 0;                                   // no backend block
    for (int i = 0; i < 4; ++i) bare[kGSStateFixedSize - 4 + i] = 0;  // of length 0
    ASSERT_TRUE(rig.load(bare));
    EXPECT_EQ(impl.textureEpoch, epoch + 3);
}

}  // namespace

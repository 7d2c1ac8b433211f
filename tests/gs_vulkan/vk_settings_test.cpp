// The option rules: environment requests, the setters' clamps, the horizontal factor,
// the MSAA choice and the GPU choice.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "gs/vulkan/vk_settings.h"
#include "tests/gs_vulkan/vulkan_test_support.h"
#include "tests/support/test_support.h"
#include "gs/gs_env.h"

namespace {

// Checks the option rules first as plain input and output tables, then through a backend that has
// no device. The parameterised suites share one pattern: the guard is created, the variable is set
// only when the case has a string, and the reader is called. The later tests reach into the
// backend's private state through impl(), because the accessors show only the value in force and
// not the stored request, the dropped caches or the counters. Memory types are filled in by hand,
// so the choice can be checked without a GPU.
struct EnvCase {
    const char* value;  // nullptr: unset
    uint32_t expected;
};

class AnisoEnv : public ::testing::TestWithParam<EnvCase> {};
TEST_P(AnisoEnv, MapsToALevel) {
    lqtest::EnvGuard env;
    if (GetParam().value) env.set(gs_env::kAniso.name, GetParam().value);
    EXPECT_EQ(anisotropyFromEnvironment(), GetParam().expected);
}
// The leading number counts and trailing text is ignored, so "15x" reads as 15. The result is
// rounded down to a power of two and capped at 16: 3 gives 2, 7 gives 4, 15 gives 8. Text without
// a leading digit gives 1. The twenty-digit value does not fit in 64 bits and has to saturate at
// 16, not wrap to a small level.
INSTANTIATE_TEST_SUITE_P(Cases, AnisoEnv,
                         ::testing::Values(EnvCase{nullptr, 16}, EnvCase{"", 16}, EnvCase{"08", 8},
                                           EnvCase{"Off", 1}, EnvCase{"of", 1}, EnvCase{"0", 1},
                                           EnvCase{"1", 1}, EnvCase{"3", 2}, EnvCase{"7", 4},
                                           EnvCase{"15x", 8}, EnvCase{"100", 16},
                                           EnvCase{"99999999999999999999", 16}, EnvCase{"x", 1}));

class MipmapEnv : public ::testing::TestWithParam<EnvCase> {};
TEST_P(MipmapEnv, OnlyZeroTurnsThemOff) {
    lqtest::EnvGuard env;
    if (GetParam().value) env.set(gs_env::kMipmaps.name, GetParam().value);
    EXPECT_EQ(mipmapsFromEnvironment() ? 1u : 0u, GetParam().expected);
}
// The whole text is compared, not a parsed number: "00" and "false" both leave mipmaps on.
INSTANTIATE_TEST_SUITE_P(Cases, MipmapEnv,
                         ::testing::Values(EnvCase{nullptr, 1}, EnvCase{"0", 0}, EnvCase{"00", 1},
                                           EnvCase{"false", 1}, EnvCase{"1", 1}));

class ScaleEnv : public ::testing::TestWithParam<EnvCase> {};
TEST_P(ScaleEnv, ReadWhenTheRequestIsZero) {
    lqtest::EnvGuard env;
    if (GetParam().value) env.set(gs_env::kScale.name, GetParam().value);
    // An argument of 0 means "ask the environment"; other values are clamped without it, as
    // RequestsOutsideTheirRange checks.
    EXPECT_EQ(resolveScaleRequest(0), GetParam().expected);
}
// An out-of-range variable falls back to the default of 2 instead of being clamped: "5" gives 2,
// while a direct request of 7 gives 4.
INSTANTIATE_TEST_SUITE_P(Cases, ScaleEnv,
                         ::testing::Values(EnvCase{nullptr, 2}, EnvCase{"1", 1}, EnvCase{"3x", 3},
                                           EnvCase{"4", 4}, EnvCase{"5", 2}, EnvCase{"0", 2},
                                           EnvCase{"abc", 2}));

class MsaaEnv : public ::testing::TestWithParam<EnvCase> {};
TEST_P(MsaaEnv, ReadWhenTheRequestIsZero) {
    lqtest::EnvGuard env;
    if (GetParam().value) env.set(gs_env::kMsaa.name, GetParam().value);
    EXPECT_EQ(resolveMsaaRequest(0), GetParam().expected);
}
// "3" falls back to the default of 4 here, although a direct request of 3 is rounded down to 2.
// Keep the two paths apart when changing either.
INSTANTIATE_TEST_SUITE_P(Cases, MsaaEnv,
                         ::testing::Values(EnvCase{nullptr, 4}, EnvCase{"1", 1}, EnvCase{"2", 2},
                                           EnvCase{"3", 4}, EnvCase{"4", 4}, EnvCase{"8", 4},
                                           EnvCase{"-", 4}));

TEST(VulkanSettings, RequestsOutsideTheirRange) {
    EXPECT_EQ(resolveScaleRequest(3), 3u);
    EXPECT_EQ(resolveScaleRequest(7), 4u);
    // A negative request ends at the top of the range, just as a huge unsigned number would.
    EXPECT_EQ(resolveScaleRequest(-1), 4u);
    EXPECT_EQ(resolveMsaaRequest(1), 1u);
    EXPECT_EQ(resolveMsaaRequest(3), 2u);
    EXPECT_EQ(resolveMsaaRequest(5), 4u);
    EXPECT_EQ(resolveMsaaRequest(-2), 4u);
    EXPECT_EQ(mapAnisotropyRequest(0), 1u);
    EXPECT_EQ(mapAnisotropyRequest(3), 2u);
    EXPECT_EQ(mapAnisotropyRequest(9), 8u);
    EXPECT_EQ(mapAnisotropyRequest(0xFFFFFFFFu), 16u);
    // An aspect outside the range becomes 4:3, not the nearest bound, so 0.5 and 4.5 give the same
    // result.
    EXPECT_EQ(clampDisplayAspect(0.5f), 1.3333334f);
    EXPECT_EQ(clampDisplayAspect(4.5f), 1.3333334f);
    // NaN compares false with everything, so the range test must be written so that a failed
    // comparison leads to the fallback.
    EXPECT_EQ(clampDisplayAspect(std::numeric_limits<float>::quiet_NaN()), 1.3333334f);
    EXPECT_EQ(clampDisplayAspect(16.0f / 9.0f), 16.0f / 9.0f);
}

struct WideCase {
    uint32_t scale;
    float aspect;
    // The cases fit a cap of limit / 1024: 8192 allows a factor of 8, 4096 allows 4 and 2048
    // allows 2.
    uint32_t limit;
    uint32_t expected;
};
class HorizontalScale : public ::testing::TestWithParam<WideCase> {};
TEST_P(HorizontalScale, FollowsTheAspectUpToTheCap) {
    const WideCase& c = GetParam();
    // The factor is the scale times the aspect relative to 4:3, less 0.05, rounded up. For scale 2
    // at 16:9 that is 2 x 1.333 - 0.05 = 2.617, so 3. The 0.05 keeps an aspect slightly above 4:3
    // from adding a whole step: 2 x 1.0125 - 0.05 = 1.975 stays at 2.
    EXPECT_EQ(horizontalScaleFor(c.scale, c.aspect, c.limit), c.expected);
}
// Scale 3 at aspect 4 would be 9, but the factor stops at 8 even when the limit is 65536. A limit
// of 512 gives a cap of zero, which is ignored, so the scale of 4 stays. An infinite aspect also
// leaves the plain scale.
INSTANTIATE_TEST_SUITE_P(
    Cases, HorizontalScale,
    ::testing::Values(WideCase{2, 1.35f, 8192, 2}, WideCase{3, 1.3533334f, 8192, 3}, WideCase{4, 1.35f, 8192, 4},
                      WideCase{2, 16.0f / 9.0f, 8192, 3}, WideCase{4, 4.0f, 8192, 8},
                      WideCase{4, 4.0f, 4096, 4}, WideCase{4, 1.3333334f, 2048, 2},
                      WideCase{4, 1.3333334f, 512, 4}, WideCase{1, 1.5f, 8192, 2},
                      WideCase{2, std::numeric_limits<float>::infinity(), 8192, 2},
                      WideCase{3, 4.0f, 65536, 8}));

TEST(VulkanSettings, MsaaChoiceOverTheUsableMask) {
    struct Case {
        // Bit values in the mask equal sample counts: 5 means that 1 and 4 samples are usable but
        // 2 is not.
        uint32_t request, mask, expected;
    };
    // The choice is the largest usable count not above the request. It never goes up: 2 over mask
    // 5 gives 1, although 4 is usable.
    const Case cases[] = {{4, 7, 4}, {4, 5, 4}, {4, 3, 2}, {4, 1, 1}, {2, 5, 1}, {2, 3, 2},
                          {2, 7, 2}, {1, 7, 1}, {3, 3, 2}, {8, 3, 2}};
    for (const Case& c : cases)
        EXPECT_EQ(selectMsaaSamples(c.request, c.mask), c.expected) << c.request << " over " << c.mask;
    EXPECT_EQ(maxMsaaSamplesFor(5), 4u);
    EXPECT_EQ(maxMsaaSamplesFor(3), 2u);
    EXPECT_EQ(maxMsaaSamplesFor(1), 1u);
}

TEST(VulkanSettings, DeviceAnisotropyLimit) {
    EXPECT_EQ(deviceMaxAnisotropy(true, 16.0f), 16u);
    EXPECT_EQ(deviceMaxAnisotropy(true, 8.0f), 8u);
    // The limit is rounded down to a power of two, so 15.9 gives 8 because 16 would exceed what
    // the device allows.
    EXPECT_EQ(deviceMaxAnisotropy(true, 15.9f), 8u);
    EXPECT_EQ(deviceMaxAnisotropy(true, 2.0f), 2u);
    EXPECT_EQ(deviceMaxAnisotropy(true, 1.5f), 1u);
    // Without the device feature the reported limit does not count.
    EXPECT_EQ(deviceMaxAnisotropy(false, 16.0f), 1u);
    // A limit that is not finite is treated as no anisotropy, not as the maximum.
    EXPECT_EQ(deviceMaxAnisotropy(true, std::numeric_limits<float>::infinity()), 1u);
    EXPECT_EQ(deviceMaxAnisotropy(true, std::numeric_limits<float>::quiet_NaN()), 1u);
}

TEST(VulkanSettings, GpuChoice) {
    // The family values are Vulkan queue flag bits, graphics 0x1 and compute 0x2, and the types
    // follow the numbering of VkPhysicalDeviceType.
    const uint32_t gc = 0x3, graphicsOnly = 0x1, computeOnly = 0x2, other = 0, integrated = 1, discrete = 2,
                   virt = 3;
    auto gpu = [](uint32_t type, bool dual, bool aniso, std::vector<uint32_t> families) {
        return GpuCandidateInfo{type, dual, aniso, std::move(families)};
    };
    // Only the second discrete GPU has anisotropy: 115 beats 110.
    GpuChoice c = chooseGpu({gpu(discrete, true, false, {gc}), gpu(discrete, true, true, {gc})});
    EXPECT_EQ(c.index, 1);
    EXPECT_EQ(c.score, 115u);
    // Equal scores: the first.
    c = chooseGpu({gpu(integrated, true, true, {gc}), gpu(integrated, true, true, {gc})});
    EXPECT_EQ(c.index, 0);
    // dualSrcBlend and a GRAPHICS+COMPUTE family are required; the family is the first such.
    c = chooseGpu({gpu(discrete, false, true, {gc}), gpu(virt, true, false, {graphicsOnly, computeOnly, 0x7, gc})});
    EXPECT_EQ(c.index, 1);
    // Family 2 is 0x7, which contains both required bits along with another one. It wins over the
    // exact match at index 3 because it comes first.
    EXPECT_EQ(c.queueFamily, 2u);
    EXPECT_EQ(c.score, 40u);
    // Both bits must be in the same family; one graphics family plus one compute family does not
    // qualify, and the index is -1.
    c = chooseGpu({gpu(discrete, true, true, {graphicsOnly, computeOnly})});
    EXPECT_EQ(c.index, -1);
    EXPECT_EQ(chooseGpu({}).index, -1);
    // The device type outweighs anisotropy, which adds only 5: the integrated GPU without it
    // scores 70 and beats the "other" type that has it.
    c = chooseGpu({gpu(other, true, true, {gc}), gpu(virt, true, false, {gc}), gpu(integrated, true, false, {gc})});
    EXPECT_EQ(c.index, 2);
    EXPECT_EQ(c.score, 70u);
}

// The setters on a backend without a device: they store, clamp, and a call that changes
// nothing does nothing.
TEST(VulkanSettings, SettersClampAndSkipNoChange) {
    lqtest::EnvGuard env;
    env.set(gs_env::kScale.name, "3");
    auto backend = vktest::makeInactiveBackend();
    ASSERT_FALSE(backend->isActive());
    GSVulkanBackend::Impl& impl = *backend->impl();
    // The variable already says 3, yet the new backend starts at 2; the 3 comes in only with the
    // request of 0 below.
    EXPECT_EQ(backend->renderScale(), 2);

    backend->setRenderScale(7);
    EXPECT_EQ(backend->renderScale(), 4);
    backend->setRenderScale(0);  // re-reads the environment
    EXPECT_EQ(backend->renderScale(), 3);
    EXPECT_EQ(backend->horizontalRenderScale(), 3);

    backend->setDisplayAspect(16.0f / 9.0f);
    EXPECT_EQ(impl.displayAspect, 16.0f / 9.0f);
    EXPECT_EQ(backend->horizontalRenderScale(), 4);  // ceil(3 x 1.333 - 0.05)
    backend->setDisplayAspect(0.5f);
    EXPECT_EQ(impl.displayAspect, 1.3333334f);
    EXPECT_EQ(backend->horizontalRenderScale(), 3);

    backend->setMsaaSamples(3);
    // The rounded request and the count in force are kept separately: 3 is stored as 2 while the
    // backend runs with 1.
    EXPECT_EQ(impl.requestedMsaa, 2u);
    EXPECT_EQ(backend->msaaSamples(), 1);  // no device: only one sample is usable

    backend->setAnisotropy(9);
    EXPECT_EQ(impl.requestedAnisotropy, 8u);
    EXPECT_EQ(backend->anisotropy(), 1);  // limited by the device's 1

    // A setter that changes nothing leaves the caches and the batch alone.
    impl.captureCacheValid = impl.sharedOutputCacheValid = impl.batchContinues = true;
    backend->setRenderScale(3);
    backend->setDisplayAspect(1.3333334f);
    // "No change" is judged by the value in force. The stored request was 2, but the effective
    // count is 1 before and after, so nothing is dropped. The same holds for the anisotropy call,
    // whose stored request was 8.
    backend->setMsaaSamples(1);
    backend->setAnisotropy(1);
    backend->setMipmaps(true);
    EXPECT_TRUE(impl.captureCacheValid && impl.sharedOutputCacheValid && impl.batchContinues);
    backend->setMipmaps(false);
    EXPECT_FALSE(backend->impl()->mipmaps);
    // Mipmaps affect how textures are drawn, so a real change drops both cached pictures and ends
    // the running batch.
    EXPECT_FALSE(impl.captureCacheValid || impl.sharedOutputCacheValid || impl.batchContinues);
    impl.captureCacheValid = impl.sharedOutputCacheValid = true;
    backend->setRenderScale(2);
    EXPECT_FALSE(impl.captureCacheValid);
    EXPECT_TRUE(impl.sharedOutputCacheValid);  // the scale leaves the shared output cache
    EXPECT_EQ(impl.gpuRebuilds, 0u);          // nothing to rebuild without a device
}

TEST(VulkanSettings, AccessorsWithoutADevice) {
    lqtest::EnvGuard env;
    // The variables are set before the backend is made, since no later call hands it these paths.
    env.set(gs_env::kTexturePack.name, "/packs/game");
    // A folder that cannot be made: the path is still reported, dumps stay off.
    env.set(gs_env::kDumpTextures.name, "/proc/lq-dumps");
    auto backend = vktest::makeInactiveBackend();
    EXPECT_EQ(backend->deviceName(), "Unavailable");
    EXPECT_EQ(backend->maxMsaaSamples(), 1);
    EXPECT_EQ(backend->maxAnisotropy(), 1);
    EXPECT_EQ(backend->texturePackDirectory(), "/packs/game");
    EXPECT_EQ(backend->textureDumpDirectory(), "/proc/lq-dumps");
    EXPECT_EQ(backend->texturePackSize(), 0u);
    EXPECT_EQ(backend->texturePackHitCount(), 0u);
    // The line reports the levels in force, 1x and 1x without a device, not the requested defaults
    // of 4 and 16.
    EXPECT_EQ(formatVulkanEnabledLine(*backend), "[gs] Vulkan backend enabled: Unavailable (2x2, MSAA 1x, AF 1x, Dump->/proc/lq-dumps)\n");
}

TEST(VulkanSettings, AttachMemoryResetsOnlyOnAChange) {
    lqtest::EnvGuard env;
    auto backend = vktest::makeInactiveBackend();
    GSVulkanBackend::Impl& impl = *backend->impl();
    // Declared after the backend, so it is freed first. By then the null attach below has cleared
    // attachedMemory.
    std::vector<uint8_t> vram(kGSMemorySize);
    uint64_t epoch = impl.textureEpoch;
    backend->attachMemory(vram.data(), kGSMemorySize);
    // The pre-increment moves the local copy along with the backend's epoch, so the later checks
    // compare against the new value.
    EXPECT_EQ(impl.textureEpoch, ++epoch);
    // A marker value: a reset would put the serial back to 1.
    impl.writeSerial = 9;
    backend->attachMemory(vram.data(), kGSMemorySize);  // the same memory: nothing happens
    EXPECT_EQ(impl.textureEpoch, epoch);
    EXPECT_EQ(impl.writeSerial, 9u);
    backend->attachMemory(nullptr, 0);
    backend->attachMemory(nullptr, 0);  // null always resets
    EXPECT_EQ(impl.textureEpoch, epoch + 2);
    EXPECT_EQ(impl.writeSerial, 1u);
    // Memory the software rasteriser refuses leaves the stored values as they were.
    std::vector<uint8_t> small(1024);
    // The refusal must come before anything is stored. Otherwise attachedMemory would point at a
    // buffer of 1024 bytes that was never accepted.
    EXPECT_THROW(backend->attachMemory(small.data(), 1024), std::invalid_argument);
    EXPECT_EQ(impl.attachedMemory, nullptr);
}

TEST(VulkanSettings, MemoryTypeChoice) {
    lqtest::EnvGuard env;
    auto backend = vktest::makeInactiveBackend();
    GSVulkanBackend::Impl& impl = *backend->impl();
    const VkMemoryPropertyFlags local = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT,
                                visible = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT,
                                cached = VK_MEMORY_PROPERTY_HOST_CACHED_BIT;
    impl.memoryProperties.memoryTypeCount = 4;
    impl.memoryProperties.memoryTypes[0].propertyFlags = local;
    impl.memoryProperties.memoryTypes[1].propertyFlags = visible;
    impl.memoryProperties.memoryTypes[2].propertyFlags = visible | cached;
    impl.memoryProperties.memoryTypes[3].propertyFlags = local | visible | cached;
    EXPECT_EQ(findMemoryType(impl, 0xF, visible, cached), 2u);     // the preferred flags first
    // 0xB allows types 0, 1 and 3. Type 1 meets the required flags and comes earlier, but type 3
    // also has the preferred one and wins.
    EXPECT_EQ(findMemoryType(impl, 0xB, visible, cached), 3u);     // only among the allowed types
    EXPECT_EQ(findMemoryType(impl, 0x3, visible, cached), 1u);     // else the required flags alone
    EXPECT_EQ(findMemoryType(impl, 0x1, visible, 0), 0xFFFFFFFFu);  // none fits
    // Bit 4 names a fifth type while the count is 4. With no flags required any entry would match,
    // so only the count stops the search.
    EXPECT_EQ(findMemoryType(impl, 0x10, 0, 0), 0xFFFFFFFFu);       // past memoryTypeCount
    // Types 0 and 3 are both device local; the lowest index wins.
    EXPECT_EQ(findMemoryType(impl, 0xF, local, 0), 0u);
}

}  // namespace

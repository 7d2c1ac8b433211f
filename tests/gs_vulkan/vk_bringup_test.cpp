// Device bring-up on the machine's driver (lavapipe), the ways it stays inactive, the
// teardown from every step, and the frame-slot ring with its buffers, samplers and
// image uploads.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "gs/vulkan/vk_profile.h"
#include "tests/gs_vulkan/vulkan_test_support.h"
#include "tests/support/test_support.h"
#include "gs/gs_env.h"

namespace {

using vktest::VulkanTest;

// Every handle bring-up creates, so a test can check the teardown left none behind.
bool everyHandleNull(const GSVulkanBackend::Impl& impl) {
    // Compares the stored handles only, so a teardown passes if it also resets each field after
    // destroying the object. The queue is included although Vulkan has no call to destroy one: its
    // field must be cleared too.
    bool ok = impl.instance == VK_NULL_HANDLE && impl.device == VK_NULL_HANDLE && impl.queue == VK_NULL_HANDLE &&
              impl.commandPool == VK_NULL_HANDLE && impl.textureSetLayout == VK_NULL_HANDLE &&
              impl.mainPipelineLayout == VK_NULL_HANDLE && impl.depthCopySetLayout == VK_NULL_HANDLE &&
              impl.depthCopyPipelineLayout == VK_NULL_HANDLE && impl.persistentPool == VK_NULL_HANDLE &&
              impl.gsVertexModule == VK_NULL_HANDLE && impl.gsFragmentModule == VK_NULL_HANDLE &&
              impl.fullscreenVertexModule == VK_NULL_HANDLE && impl.depthCopyModule == VK_NULL_HANDLE &&
              impl.pipelineCache == VK_NULL_HANDLE && impl.vertexBuffer.buffer == VK_NULL_HANDLE &&
              impl.stagingBuffer.buffer == VK_NULL_HANDLE && impl.readbackBuffer.buffer == VK_NULL_HANDLE &&
              impl.fallbackImage.image == VK_NULL_HANDLE && impl.fixedSet == VK_NULL_HANDLE;
    // Fence, command buffer and descriptor pool are checked in every slot, so a teardown that
    // handled only the current slot would be caught.
    for (const FrameSlot& s : impl.slots)
        ok = ok && s.fence == VK_NULL_HANDLE && s.commandBuffer == VK_NULL_HANDLE && s.descriptorPool == VK_NULL_HANDLE;
    for (VkSampler s : impl.samplers) ok = ok && s == VK_NULL_HANDLE;
    // Each of these is an array with one render pass per sample count; entries for unsupported
    // counts are null from the start.
    for (auto* passes : {&impl.colourDepthLoadPass, &impl.colourClearPass, &impl.depthLoadPass, &impl.depthClearPass})
        for (VkRenderPass p : *passes) ok = ok && p == VK_NULL_HANDLE;
    for (VkPipeline p : impl.depthCopyPipelines) ok = ok && p == VK_NULL_HANDLE;
    return ok;
}

TEST_F(VulkanTest, ComesUpActiveOnTheDriverWithItsLimits) {
    lqtest::EnvGuard env;
    testing::internal::CaptureStderr();
    // Asks for render scale 2 and 4 samples. Standard error is captured around creation alone, so
    // the check for silence covers bring-up and nothing later.
    auto backend = vktest::makeBackend({}, 2, 4);
    const std::string err = testing::internal::GetCapturedStderr();
    // An assertion, not an expectation, because everything below needs a live device.
    ASSERT_TRUE(backend->isActive());
    EXPECT_EQ(err, "");
    EXPECT_NE(backend->deviceName(), "Unavailable");
    // The name lavapipe reports for its device contains llvmpipe. This ties the exact limits below
    // to the driver they were written for.
    EXPECT_NE(backend->deviceName().find("llvmpipe"), std::string::npos) << backend->deviceName();
    EXPECT_EQ(backend->renderScale(), 2);
    EXPECT_EQ(backend->horizontalRenderScale(), 2);  // 4:3 until the display aspect says otherwise
    // lavapipe renders 1 and 4 samples only.
    EXPECT_EQ(backend->maxMsaaSamples(), 4);
    EXPECT_EQ(backend->msaaSamples(), 4);
    EXPECT_EQ(formatVulkanEnabledLine(*backend),
              "[gs] Vulkan backend enabled: " + backend->deviceName() + " (2x2, MSAA 4x, AF 16x)\n");
    // Two samples are not in the supported set, so the request falls to 1 instead of rising to 4.
    backend->setMsaaSamples(2);
    EXPECT_EQ(backend->msaaSamples(), 1);
    EXPECT_EQ(backend->maxAnisotropy(), 16);
    EXPECT_EQ(backend->anisotropy(), 16);
    GSVulkanBackend::Impl& impl = *backend->impl();
    // A mask of Vulkan sample count bits: 1 | 4 = 5.
    EXPECT_EQ(impl.supportedSampleCounts, 5u);
    // Pipelines are indexed by the power of two of the sample count: index 2 is 4 samples and
    // exists, index 1 is 2 samples and stays null.
    EXPECT_NE(impl.depthCopyPipelines[2], VK_NULL_HANDLE);
    EXPECT_EQ(impl.depthCopyPipelines[1], VK_NULL_HANDLE);
    // 48 MiB for each slot, the size used when the large staging buffer can be had.
    EXPECT_EQ(impl.stagingSliceSize, 0x3000000u);
    EXPECT_NE(impl.fixedSet, VK_NULL_HANDLE);
    EXPECT_EQ(impl.fallbackImage.layout, uint32_t(VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL));
    // Sharing with OpenGL needs memory export; the driver offers it.
    EXPECT_EQ(impl.instanceApiVersion, uint32_t(VK_API_VERSION_1_1));
    // Must stop the test when the list is empty, as the next line reads its first element.
    ASSERT_FALSE(impl.enabledDeviceExtensions.empty());
    EXPECT_EQ(impl.enabledDeviceExtensions[0], "VK_KHR_external_memory_fd");
    EXPECT_TRUE(backend->isGlInteropActive());
}

TEST_F(VulkanTest, NoGlInteropMeansApi10AndNoExtensions) {
    // Both values are tried because a switch that only looked at whether the variable is set would
    // treat "0" as on.
    for (const char* value : {"1", "0"}) {
        lqtest::EnvGuard env;
        // Set before the backend is made, since bring-up is what decides on the API version and
        // extensions.
        env.set(gs_env::kNoGlInterop.name, value);
        auto backend = vktest::makeBackend();
        ASSERT_TRUE(backend->isActive());
        GSVulkanBackend::Impl& impl = *backend->impl();
        // With sharing off, the instance asks for plain Vulkan 1.0 and the device for no
        // extensions at all.
        if (std::string(value) == "1") {
            EXPECT_EQ(impl.instanceApiVersion, uint32_t(VK_API_VERSION_1_0));
            EXPECT_TRUE(impl.enabledDeviceExtensions.empty());
            EXPECT_FALSE(backend->isGlInteropActive());
        } else {  // "0" is the same as unset
            EXPECT_EQ(impl.instanceApiVersion, uint32_t(VK_API_VERSION_1_1));
            EXPECT_TRUE(backend->isGlInteropActive());
        }
    }
}

// Only the loader's own lines may appear; the backend prints nothing.
std::string withoutLoaderLines(const std::string& err) {
    // Works line by line: "ERROR: a\n[gs] b\n" leaves "[gs] b\n", so a backend message still shows
    // up among the loader's.
    std::string kept, line;
    for (char c : err) {
        if (c != '\n') {
            line += c;
            continue;
        }
        // rfind with position 0 can match only at the start, so these two prefixes are dropped
        // there and not in the middle of a line. The first two phrases are dropped wherever they
        // occur.
        if (line.find("Found no drivers") == std::string::npos && line.find("loader") == std::string::npos &&
            line.rfind("ERROR:", 0) != 0 && line.rfind("WARNING:", 0) != 0)
            kept += line + "\n";
        line.clear();
    }
    // Text after the last newline is added without filtering, so an unfinished line is never lost.
    return kept + line;
}

TEST_F(VulkanTest, WithoutDriverOrLoaderStaysInactiveAndSilent) {
    lqtest::EnvGuard env;
    lqtest::TempDir empty;
    // The value is copied into a string because the pointer from getenv may no longer be valid
    // once setenv has run. Afterwards the pointer only tells whether the variable was set.
    const char* saved = std::getenv("VK_DRIVER_FILES");
    const std::string savedValue = saved ? saved : "";
    // Points the loader at an empty directory, so it runs but finds no driver to offer.
    setenv("VK_DRIVER_FILES", empty.path().c_str(), 1);
    testing::internal::CaptureStderr();
    auto noDriver = vktest::makeBackend();
    std::string err = testing::internal::GetCapturedStderr();
    // Put back before any check, so that later backends in this process find the driver again. A
    // variable that was unset is removed, not set to empty.
    if (saved) setenv("VK_DRIVER_FILES", savedValue.c_str(), 1);
    else unsetenv("VK_DRIVER_FILES");
    EXPECT_FALSE(noDriver->isActive());
    EXPECT_EQ(withoutLoaderLines(err), "");
    // Even an instance created before the search failed must be gone again.
    EXPECT_TRUE(everyHandleNull(*noDriver->impl()));

    testing::internal::CaptureStderr();
    // The second case is a backend made inactive by the test support. No loader speaks here, so
    // the output is compared unfiltered.
    auto noLoader = vktest::makeInactiveBackend();
    err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(noLoader->isActive());
    EXPECT_EQ(err, "");
    EXPECT_EQ(noLoader->deviceName(), "Unavailable");
    EXPECT_FALSE(noLoader->isGlInteropActive());
}

TEST_F(VulkanTest, FailureAtEachStepTearsEverythingDown) {
    lqtest::EnvGuard env;
    // These are the steps whose failure must end bring-up. Step 19 is left out because it has a
    // different result, checked after the loop.
    for (int step : {1, 3, 4, 5, 11, 12, 13, 15, 16, 17, 18, 20, 21, 22, 24}) {
        GSVulkanSeams seams;
        // A fresh set of seams per pass, so exactly one step fails each time and everything before
        // it has really been created.
        seams.failAtStep = step;
        auto backend = vktest::makeBackend(seams);
        EXPECT_FALSE(backend->isActive()) << "step " << step;
        GSVulkanBackend::Impl& impl = *backend->impl();
        EXPECT_TRUE(everyHandleNull(impl)) << "step " << step;
        // Called on the same object after bring-up has already cleaned up. It works only if the
        // first teardown cleared its handles; otherwise they would be destroyed twice.
        destroyVulkanDevice(impl);  // a second teardown finds nothing to destroy
        EXPECT_TRUE(everyHandleNull(impl)) << "step " << step;
    }
    // The depth-copy step never fails bring-up: multisampling goes instead.
    GSVulkanSeams seams;
    seams.failAtStep = 19;
    auto backend = vktest::makeBackend(seams);
    // The backend has to stay usable here, with one sample as its limit.
    ASSERT_TRUE(backend->isActive());
    EXPECT_EQ(backend->maxMsaaSamples(), 1);
    EXPECT_EQ(backend->msaaSamples(), 1);
}

// The layer is really loaded: a buffer of size 0, which the API forbids, is logged.
// Without this every test here would pass on an empty log with the layer missing.
TEST_F(VulkanTest, TheValidationLayerLogsAForbiddenCall) {
    auto backend = vktest::makeBackend();
    ASSERT_TRUE(backend->isActive());
    GSVulkanBackend::Impl& impl = *backend->impl();
    // The log must be empty first, or the message found at the end could have come from bring-up.
    ASSERT_TRUE(vktest::validationLog().empty());
    VkBufferCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    // The one invalid field; the others are valid, so the message looked for has a single cause.
    info.size = 0;
    info.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT;
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    VkBuffer buffer = VK_NULL_HANDLE;
    // The layer reports the call but may still pass it on, and a driver may then return a buffer.
    // It is destroyed so that it does not outlive the device and add a second message.
    if (impl.vk.vkCreateBuffer(impl.device, &info, nullptr, &buffer) == VK_SUCCESS && buffer != VK_NULL_HANDLE)
        impl.vk.vkDestroyBuffer(impl.device, buffer, nullptr);
    // The backend goes before the log is read, so the log also holds whatever its teardown
    // reported.
    backend.reset();
    const std::string log = vktest::validationLog();
    EXPECT_NE(log.find("VUID-VkBufferCreateInfo-size"), std::string::npos) << "log:\n" << log;
    vktest::enableValidation();  // the fixture's own check is for this test's other calls
}

TEST_F(VulkanTest, TeardownTwiceOfAnActiveBackend) {
    lqtest::EnvGuard env;
    auto backend = vktest::makeBackend();
    ASSERT_TRUE(backend->isActive());
    GSVulkanBackend::Impl& impl = *backend->impl();
    // Direct calls leave the backend object alive, so impl stays valid for the checks. Its own
    // destruction at the end of the test then meets an already emptied device.
    destroyVulkanDevice(impl);
    EXPECT_FALSE(impl.active);
    EXPECT_TRUE(everyHandleNull(impl));
    destroyVulkanDevice(impl);
    EXPECT_TRUE(everyHandleNull(impl));
}

TEST_F(VulkanTest, SampleCountsFollowTheUsableMask) {
    lqtest::EnvGuard env;
    GSVulkanSeams seams;
    // Bit 0 alone means one sample, so the 4 asked for below cannot be granted.
    seams.sampleCountMask = 1;  // as a device without multisampled framebuffers
    auto backend = vktest::makeBackend(seams, 2, 4);
    ASSERT_TRUE(backend->isActive());
    EXPECT_EQ(backend->maxMsaaSamples(), 1);
    EXPECT_EQ(backend->msaaSamples(), 1);
    // The objects for 4 samples must not exist either, not merely go unused.
    EXPECT_EQ(backend->impl()->depthCopyPipelines[2], VK_NULL_HANDLE);
    EXPECT_EQ(backend->impl()->colourDepthLoadPass[2], VK_NULL_HANDLE);
}

TEST_F(VulkanTest, NoResolveMeansOneSample) {
    lqtest::EnvGuard env;
    GSVulkanSeams seams;
    // Multisampling depends on a resolve as well as on the sample counts. Without one the mask
    // shrinks to 1 even though the driver itself offers 4.
    seams.withoutResolve = true;
    auto backend = vktest::makeBackend(seams, 2, 4);
    ASSERT_TRUE(backend->isActive());
    EXPECT_EQ(backend->maxMsaaSamples(), 1);
    EXPECT_EQ(backend->msaaSamples(), 1);
    EXPECT_EQ(backend->impl()->supportedSampleCounts, 1u);
}

TEST_F(VulkanTest, SubmitAfterBringUpLeavesEverySlotIdle) {
    lqtest::EnvGuard env;
    auto backend = vktest::makeBackend();
    ASSERT_TRUE(backend->isActive());
    GSVulkanBackend::Impl& impl = *backend->impl();
    ASSERT_TRUE(beginFrameSlot(impl));
    // Submitted without waiting, so this slot may still be running when the next one begins. The
    // waiting submission below has to settle both.
    submitFrameSlot(impl, false);
    ASSERT_TRUE(beginFrameSlot(impl));
    submitFrameSlot(impl, true);
    // Goes over all slots, including any that the two submissions never used.
    for (const FrameSlot& slot : impl.slots) {
        EXPECT_FALSE(slot.recording);
        EXPECT_FALSE(slot.submitted);
        // VK_NOT_READY means unsignalled. After a wait the fence must be reset, because
        // vkQueueSubmit requires an unsignalled one.
        EXPECT_EQ(impl.vk.vkGetFenceStatus(impl.device, slot.fence), VK_NOT_READY);  // reset
        EXPECT_TRUE(slot.deferredBuffers.empty());
        EXPECT_EQ(slot.stagingUsed, 0u);
    }
}

TEST_F(VulkanTest, TwoTinyUploadsTakeSixteenBytesEach) {
    lqtest::EnvGuard env;
    auto backend = vktest::makeBackend();
    ASSERT_TRUE(backend->isActive());
    GSVulkanBackend::Impl& impl = *backend->impl();
    GpuImage a, b;
    ASSERT_TRUE(createImage(impl, 1, 1, VK_FORMAT_R8G8B8A8_UNORM,
                            VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT |
                                VK_IMAGE_USAGE_SAMPLED_BIT,
                            VK_IMAGE_ASPECT_COLOR_BIT, a, 1, 1));
    ASSERT_TRUE(createImage(impl, 1, 1, VK_FORMAT_R8G8B8A8_UNORM,
                            VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT |
                                VK_IMAGE_USAGE_SAMPLED_BIT,
                            VK_IMAGE_ASPECT_COLOR_BIT, b, 1, 1));
    ASSERT_TRUE(beginFrameSlot(impl));
    // The lowest byte is red, as R8G8B8A8 stores its channels in that order in memory; the top
    // byte is alpha.
    const uint32_t red = 0xFF0000FFu, green = 0xFF00FF00u;
    EXPECT_TRUE(uploadImage(impl, a, &red, 1, 1, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL));
    EXPECT_TRUE(uploadImage(impl, b, &green, 1, 1, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL));
    // One pixel is 4 bytes, but each upload advances the slice by 16, so two take 32.
    EXPECT_EQ(impl.slots[impl.currentSlot].stagingUsed, 32u);
    // Null pixels and a zero width are both refused, and the unchanged count below shows that a
    // refused upload takes no staging space.
    EXPECT_FALSE(uploadImage(impl, a, nullptr, 1, 1, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL));
    EXPECT_FALSE(uploadImage(impl, a, &red, 0, 1, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL));
    EXPECT_EQ(impl.slots[impl.currentSlot].stagingUsed, 32u);
    // The images can be read back only once this has waited for the uploads to finish.
    submitFrameSlot(impl, true);
    EXPECT_EQ(vktest::readImageLevel(impl, a, 0), std::vector<uint32_t>{red});
    EXPECT_EQ(vktest::readImageLevel(impl, b, 0), std::vector<uint32_t>{green});
    // Images made by a test are the test's own to destroy, while the backend still exists.
    destroyGpuImage(impl, a);
    destroyGpuImage(impl, b);
}

TEST_F(VulkanTest, MipmappedUploadIsRightAtEveryLevelInTheFinalLayout) {
    lqtest::EnvGuard env;
    auto backend = vktest::makeBackend();
    ASSERT_TRUE(backend->isActive());
    GSVulkanBackend::Impl& impl = *backend->impl();
    GpuImage image;
    ASSERT_TRUE(createImage(impl, 64, 32, VK_FORMAT_R8G8B8A8_UNORM,
                            VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT, VK_IMAGE_ASPECT_COLOR_BIT,
                            image, 1, 4));
    // Checks that the requested four levels were granted, since the loop below reads levels 0 to
    // 3.
    ASSERT_EQ(image.mipLevels, 4u);
    // Constant 8 x 8 blocks: every level down to 8 x 4 is exact whatever the filter rounds.
    auto block = [](uint32_t bx, uint32_t by) { return 0xFF000000u | (bx * 29u) << 16 | (by * 53u) << 8 | (bx ^ by); };
    // With bx up to 7 and by up to 3 the products reach 203 and 159, so no channel spills into the
    // next and each block has a colour of its own.
    std::vector<uint32_t> pixels(64 * 32);
    for (uint32_t y = 0; y < 32; ++y)
        for (uint32_t x = 0; x < 64; ++x) pixels[y * 64 + x] = block(x / 8, y / 8);
    ASSERT_TRUE(beginFrameSlot(impl));
    ASSERT_TRUE(uploadImage(impl, image, pixels.data(), 64, 32, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL));
    EXPECT_EQ(image.layout, uint32_t(VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL));
    submitFrameSlot(impl, true);
    // The read-back barriers take every level from the final layout; the validation
    // layer reports any level left elsewhere.
    for (uint32_t level = 0; level < 4; ++level) {
        // Image and blocks shrink together: level 3 is 8 x 4 with one pixel per block, so each
        // pixel is still compared with an exact colour.
        const uint32_t w = 64 >> level, h = 32 >> level, cell = 8 >> level;
        const std::vector<uint32_t> got = vktest::readImageLevel(impl, image, level);
        ASSERT_EQ(got.size(), size_t(w) * h);
        for (uint32_t y = 0; y < h; ++y)
            for (uint32_t x = 0; x < w; ++x)
                ASSERT_EQ(got[y * w + x], block(x / cell, y / cell)) << "level " << level << " at " << x << "," << y;
    }
    destroyGpuImage(impl, image);
}

TEST_F(VulkanTest, UploadBiggerThanTheSliceUsesATemporaryBufferFreedAfterItsFence) {
    lqtest::EnvGuard env;
    GSVulkanSeams seams;
    seams.failLargeStaging = true;
    auto backend = vktest::makeBackend(seams);
    ASSERT_TRUE(backend->isActive());
    GSVulkanBackend::Impl& impl = *backend->impl();
    // 16 MiB, the fallback size taken when the larger staging buffer fails. The image needs 4096 *
    // 2048 * 4 bytes = 32 MiB and cannot fit.
    ASSERT_EQ(impl.stagingSliceSize, 0x1000000u);
    GpuImage image;
    ASSERT_TRUE(createImage(impl, 4096, 2048, VK_FORMAT_R8G8B8A8_UNORM,
                            VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT |
                                VK_IMAGE_USAGE_SAMPLED_BIT,
                            VK_IMAGE_ASPECT_COLOR_BIT, image, 1, 1));
    std::vector<uint32_t> pixels(4096u * 2048u);
    // Multiplying by an odd number modulo 2^32 never gives two indices the same value, so a
    // shifted or repeated row would show.
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<uint32_t>(i * 2654435761u);
    ASSERT_TRUE(beginFrameSlot(impl));
    // Kept because submitting moves the ring on, after which currentSlot names another slot.
    const uint32_t slot = impl.currentSlot;
    ASSERT_TRUE(uploadImage(impl, image, pixels.data(), 4096, 2048, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL));
    // The temporary buffer is parked with the slot, as the GPU still has to read from it after
    // uploadImage returns.
    ASSERT_EQ(impl.slots[slot].deferredBuffers.size(), 1u);
    EXPECT_EQ(impl.slots[slot].stagingUsed, 0u);  // the slice was not touched
    submitFrameSlot(impl, false);
    EXPECT_EQ(impl.slots[slot].deferredBuffers.size(), 1u);  // in flight: still there
    // Waiting on the slot's fence is what proves the copy is over and allows the buffer to be
    // freed.
    waitFrameSlot(impl, slot, false);
    EXPECT_TRUE(impl.slots[slot].deferredBuffers.empty());
    // The read-back buffer holds 42 MiB: compare the first rows.
    GpuImage view = image;
    // The view is a copy of the struct and shares the image's handles, so only the original is
    // destroyed. Half the height is 4096 * 1024 * 4 bytes = 16 MiB, which fits the read-back
    // buffer.
    view.height = 1024;
    const std::vector<uint32_t> got = vktest::readImageLevel(impl, view, 0);
    ASSERT_EQ(got.size(), 4096u * 1024u);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), pixels.begin()));
    destroyGpuImage(impl, image);
}

TEST_F(VulkanTest, SamplersFollowTheirKeys) {
    lqtest::EnvGuard env;
    auto backend = vktest::makeBackend();
    ASSERT_TRUE(backend->isActive());
    const GSVulkanBackend::Impl& impl = *backend->impl();
    // The expectations below hold only where anisotropy can be used.
    ASSERT_TRUE(impl.anisotropyUsable);
    for (uint32_t k = 0; k < kSamplerCount; ++k) {
        // The bits from 5 up hold a level, and 0x0C is the pair that must both be set for it. A
        // key with a level but without both bits has no sampler; every other key has one.
        const bool levelBits = (k >> 5) != 0, linearAniso = (k & 0x0C) == 0x0C;
        EXPECT_EQ(impl.samplers[k] == VK_NULL_HANDLE, levelBits && !linearAniso) << "key " << k;
    }
    // 0x68 is level 3 with only one of the two bits, 0x08 the same bit without a level, and 0x6C
    // level 3 with both.
    EXPECT_EQ(impl.samplers[0x68], VK_NULL_HANDLE);  // level and anisotropy, not linear
    EXPECT_NE(impl.samplers[0x08], VK_NULL_HANDLE);
    EXPECT_NE(impl.samplers[0x6C], VK_NULL_HANDLE);
}

// A submission that fails never leaves a fence nobody will signal to be waited on.
VkResult VKAPI_CALL failingSubmit(VkQueue, uint32_t, const VkSubmitInfo*, VkFence) {
    // Fails without touching the fence, so that fence stays unsignalled and a wait on it with no
    // time limit would never end.
    return VK_ERROR_OUT_OF_HOST_MEMORY;
}
// Kept at file level because a Vulkan function pointer cannot carry captured state.
PFN_vkResetCommandBuffer realReset = nullptr;
std::vector<VkCommandBuffer> resets;
VkResult VKAPI_CALL countingReset(VkCommandBuffer buffer, VkCommandBufferResetFlags flags) {
    // Notes which buffer was reset and then really resets it, so the recording that follows stays
    // valid.
    resets.push_back(buffer);
    return realReset(buffer, flags);
}

TEST_F(VulkanTest, FailedSubmitIsNotWaitedOn) {
    lqtest::EnvGuard env;
    auto backend = vktest::makeBackend();
    ASSERT_TRUE(backend->isActive());
    GSVulkanBackend::Impl& impl = *backend->impl();
    // Saved so that the failure can be limited to one submission.
    const PFN_vkQueueSubmit realSubmit = impl.vk.vkQueueSubmit;
    GpuBuffer parked;
    ASSERT_TRUE(createBuffer(impl, 4096, VK_BUFFER_USAGE_TRANSFER_SRC_BIT,
                             VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT, parked,
                             false));
    std::string err;
    uint32_t failedSlot = 0;
    // Runs under a time limit, because the fault looked for is an endless wait. An assertion
    // inside the lambda leaves only the lambda, so what follows it still runs.
    const bool finished = vktest::finishesWithin(120, [&] {
        ASSERT_TRUE(beginFrameSlot(impl));
        failedSlot = impl.currentSlot;
        // Hands the buffer to the slot, which frees it when it retires; the test must not destroy
        // it as well.
        impl.slots[failedSlot].deferredBuffers.push_back(parked);
        const uint64_t submissions = impl.submissionCount;
        impl.vk.vkQueueSubmit = failingSubmit;
        testing::internal::CaptureStderr();
        submitFrameSlot(impl, false);
        err = testing::internal::GetCapturedStderr();
        // Restored before any check, so a failed one cannot leave the device with the failing
        // function.
        impl.vk.vkQueueSubmit = realSubmit;
        EXPECT_FALSE(impl.slots[failedSlot].submitted);
        EXPECT_FALSE(impl.slots[failedSlot].recording);
        // A submission that did not happen must not be counted.
        EXPECT_EQ(impl.submissionCount, submissions);
        EXPECT_NE(impl.currentSlot, failedSlot);  // the ring still moved on
        // Every slot comes round again; the failed one begins with a reset buffer.
        realReset = impl.vk.vkResetCommandBuffer;
        impl.vk.vkResetCommandBuffer = countingReset;
        // Three rounds bring the ring back to the failed slot once, which is why exactly one reset
        // of its command buffer is expected.
        for (int i = 0; i < 3; ++i) {
            ASSERT_TRUE(beginFrameSlot(impl));
            submitFrameSlot(impl, false);
        }
        impl.vk.vkResetCommandBuffer = realReset;
        EXPECT_EQ(std::count(resets.begin(), resets.end(), impl.slots[failedSlot].commandBuffer), 1);
        // No slot is recording at this point, so the call only has to settle what is still in
        // flight, and it must do so without the failed slot's fence.
        submitFrameSlot(impl, true);
    });
    ASSERT_TRUE(finished) << "a wait on the failed slot's fence hung";
    // -1 is VK_ERROR_OUT_OF_HOST_MEMORY, the value the replacement returned. The exact match also
    // shows that the line is printed once.
    EXPECT_EQ(err, "[vk-err] vkQueueSubmit failed: -1\n");
    EXPECT_TRUE(impl.slots[failedSlot].deferredBuffers.empty());  // retired without a fence
    // The teardown waits on every slot it thinks in flight: it too must not wait on the
    // failed slot's fence, so it runs under the watchdog as well.
    EXPECT_TRUE(vktest::finishesWithin(120, [&] { backend.reset(); })) << "the teardown hung";
}

// Ending and fence waits that fail still move the ring on, each with its one line.
PFN_vkEndCommandBuffer realEnd = nullptr;
VkResult VKAPI_CALL endThenFail(VkCommandBuffer buffer) {
    // Really ends the buffer before reporting failure, so the submission that follows is a valid
    // one.
    realEnd(buffer);
    return VK_ERROR_OUT_OF_DEVICE_MEMORY;
}
PFN_vkWaitForFences realWait = nullptr;
VkResult VKAPI_CALL waitThenFail(VkDevice device, uint32_t count, const VkFence* fences, VkBool32 all,
                                 uint64_t timeout) {
    // Really waits before reporting failure, so the GPU is done with the slot and its fence may be
    // reset.
    realWait(device, count, fences, all, timeout);
    return VK_ERROR_DEVICE_LOST;
}

TEST_F(VulkanTest, EndAndWaitFailuresPrintTheirLineAndGoOn) {
    lqtest::EnvGuard env;
    auto backend = vktest::makeBackend();
    ASSERT_TRUE(backend->isActive());
    GSVulkanBackend::Impl& impl = *backend->impl();
    // Both originals are saved first, as the replacements call them.
    realEnd = impl.vk.vkEndCommandBuffer;
    realWait = impl.vk.vkWaitForFences;

    ASSERT_TRUE(beginFrameSlot(impl));
    const uint32_t slot = impl.currentSlot;
    impl.vk.vkEndCommandBuffer = endThenFail;
    testing::internal::CaptureStderr();
    submitFrameSlot(impl, false);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[vk-err] vkEndCommandBuffer failed: -2\n");
    // Only the one submission sees the failing end; the wait below is then tested on its own.
    impl.vk.vkEndCommandBuffer = realEnd;
    EXPECT_TRUE(impl.slots[slot].submitted);  // a failed end still submits

    impl.vk.vkWaitForFences = waitThenFail;
    testing::internal::CaptureStderr();
    // Waits for the slot submitted above, by index, as the ring has already moved past it.
    waitFrameSlot(impl, slot, false);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[vk-err] vkWaitForFences failed: -4\n");
    impl.vk.vkWaitForFences = realWait;
    // The slot counts as finished despite the error; otherwise the ring would wait for it again
    // each time it came round.
    EXPECT_FALSE(impl.slots[slot].submitted);
    EXPECT_EQ(impl.vk.vkGetFenceStatus(impl.device, impl.slots[slot].fence), VK_NOT_READY);  // reset anyway
}

TEST_F(VulkanTest, SyncForDisplayRecordsAndSyncForSaveSettles) {
    lqtest::EnvGuard env;
    auto backend = vktest::makeBackend();
    ASSERT_TRUE(backend->isActive());
    GSVulkanBackend::Impl& impl = *backend->impl();
    ASSERT_TRUE(beginFrameSlot(impl));
    const uint32_t slot = impl.currentSlot;
    backend->sync(GS_SYNC_DISPLAY);
    // A sync with no flags must leave the open slot as it is, just like one for display.
    backend->sync(0);
    EXPECT_TRUE(impl.slots[slot].recording);  // recorded, not submitted
    backend->sync(GS_SYNC_SAVE);
    // After a save, no slot at all may be recording or in flight, not just the one begun here.
    for (const FrameSlot& s : impl.slots) EXPECT_FALSE(s.recording || s.submitted);
}

}  // namespace

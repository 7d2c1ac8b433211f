// The frame-slot ring: the CPU records one slot while up to two are in flight. Errors
// of ending, submitting and waiting print one "[vk-err]" line each and the ring still
// advances.

#include <chrono>
#include <cstdio>

#include "gs/vulkan/vk_impl.h"
#include "gs/vulkan/vk_profile.h"

namespace {

void reportError(const char* call, VkResult result) {
    std::fprintf(stderr, "[vk-err] %s failed: %d\n", call, static_cast<int>(result));
}

// Frees or recycles what the slot parked, so the GPU must be done with it. waitFrameSlot calls
// this after the fence wait, or after a failed submission.
void retireSlot(GSVulkanBackend::Impl& impl, FrameSlot& slot) {
    for (VkFramebuffer& fb : slot.deferredFramebuffers) {
        if (fb != VK_NULL_HANDLE) impl.vk.vkDestroyFramebuffer(impl.device, fb, nullptr);
    }
    for (GpuImage& image : slot.deferredImages) destroyGpuImage(impl, image);
    for (GpuBuffer& buffer : slot.deferredBuffers) destroyBuffer(impl, buffer);
    for (GpuImage& image : slot.recyclableImages) {
        if (image.image == VK_NULL_HANDLE) continue;
        if (impl.imagePool.size() < kImagePoolLimit) {
            // The key packs width, height and mip levels: 640 x 448 with 1 level gives
            // 0x2800001C001. The map is a multimap, so images of equal size sit side by side under
            // one key.
            const uint64_t key = uint64_t(image.width) << 32 | uint64_t(image.height) << 8 | image.mipLevels;
            impl.imagePool.emplace(key, image);
        } else {
            destroyGpuImage(impl, image);
        }
    }
    impl.freeSets.insert(impl.freeSets.end(), slot.freedPersistentSets.begin(), slot.freedPersistentSets.end());
    // Clearing drops only the records. Pooled images live on through the handles copied into
    // imagePool.
    slot.deferredFramebuffers.clear();
    slot.deferredImages.clear();
    slot.deferredBuffers.clear();
    slot.recyclableImages.clear();
    slot.freedPersistentSets.clear();
}

}  // namespace

// May be called before any recording work: while the slot is recording it returns true and keeps
// the same serial. On false the slot stays idle, so a following submitFrameSlot has nothing to
// submit.
bool beginFrameSlot(GSVulkanBackend::Impl& impl) {
    FrameSlot& slot = impl.slots[impl.currentSlot];
    if (slot.recording) return true;
    // Blocks when the ring has come round to a slot still in flight. With false, objects parked in
    // a slot that was idle stay parked.
    waitFrameSlot(impl, impl.currentSlot, false);
    // Always reset: also a command buffer whose submission failed comes back clean.
    impl.vk.vkResetCommandBuffer(slot.commandBuffer, 0);
    auto info = vkStruct<VkCommandBufferBeginInfo>(VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO);
    info.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    if (impl.vk.vkBeginCommandBuffer(slot.commandBuffer, &info) != VK_SUCCESS) return false;
    slot.recording = 1;
    slot.serial = ++impl.recordSerial;
    return true;
}

// Closes and submits the current slot if it is recording, then moves on. With waitAll it also
// drains the ring, even when there was nothing to submit.
void submitFrameSlot(GSVulkanBackend::Impl& impl, bool waitAll) {
    FrameSlot& slot = impl.slots[impl.currentSlot];
    if (slot.recording) {
        const VkResult ended = impl.vk.vkEndCommandBuffer(slot.commandBuffer);
        if (ended != VK_SUCCESS) reportError("vkEndCommandBuffer", ended);
        slot.recording = 0;
        auto submit = vkStruct<VkSubmitInfo>(VK_STRUCTURE_TYPE_SUBMIT_INFO);
        submit.commandBufferCount = 1;
        submit.pCommandBuffers = &slot.commandBuffer;
        const VkResult submitted = impl.vk.vkQueueSubmit(impl.queue, 1, &submit, slot.fence);
        if (submitted != VK_SUCCESS) {
            reportError("vkQueueSubmit", submitted);
            // Nothing will signal the fence: never wait on it. The next begin resets the
            // command buffer, the next wait retires what the slot parked.
            slot.submitted = 0;
            slot.submitFailed = 1;
        } else {
            slot.submitted = 1;
            slot.submitFailed = 0;
            ++impl.submissionCount;
        }
        impl.currentSlot = (impl.currentSlot + 1) % kFrameSlotCount;
    }
    if (waitAll) {
        for (uint32_t k = 0; k < kFrameSlotCount; ++k) {
            // Starts at the oldest slot: after submitting slot 2, currentSlot is 0 and the waits
            // go 0, 1, 2.
            const uint32_t index = (impl.currentSlot + k) % kFrameSlotCount;
            if (!impl.slots[index].recording) waitFrameSlot(impl, index, true);
        }
    }
}

void waitFrameSlot(GSVulkanBackend::Impl& impl, uint32_t index, bool retire) {
    FrameSlot& slot = impl.slots[index];
    if (slot.submitted) {
        VulkanProfileScope profile(vulkanProfileCounters().wait);
        const VkResult waited = impl.vk.vkWaitForFences(impl.device, 1, &slot.fence, VK_TRUE, UINT64_MAX);
        if (waited != VK_SUCCESS) reportError("vkWaitForFences", waited);
        // The next vkQueueSubmit with this fence needs it unsignalled.
        impl.vk.vkResetFences(impl.device, 1, &slot.fence);
        // Without this a second wait would block forever on the fence just reset.
        slot.submitted = 0;
        retire = true;
    }
    if (slot.submitFailed) {
        // The GPU never ran this recording: what it parked is free to go.
        slot.submitFailed = 0;
        retire = true;
    }
    if (slot.descriptorPool != VK_NULL_HANDLE && (slot.textureSetCount != 0 || slot.depthCopySetCount != 0)) {
        // The reset frees every set of the pool at once, so both maps must be emptied too or
        // lookups would return dead handles.
        impl.vk.vkResetDescriptorPool(impl.device, slot.descriptorPool, 0);
        slot.textureSetCount = slot.depthCopySetCount = 0;
        slot.textureSetMap.clear();
        slot.depthCopySetMap.clear();
    }
    if (retire) retireSlot(impl, slot);
    // The next recording fills the slot's vertex and staging space from the start again, which is
    // why this comes after the fence wait.
    slot.vertexUsed = 0;
    slot.stagingUsed = 0;
}

// Image uploads through the staging slice of the current frame slot (with the mip chain
// made by blits), and the layout tables every barrier of the backend uses.

#include <cstring>

#include "gs/vulkan/vk_impl.h"

// Copies CPU pixels into images through the command buffer of the current frame slot and moves
// images between layouts. The two switch tables turn a layout into the pipeline stage and the
// memory access that go with it, and transitionImage builds its barriers from them.
// GpuImage::layout carries the state between calls: it names the layout the recorded commands
// leave the image in, and the next barrier starts from it. uploadImage picks a staging source,
// records the copy into level 0, then derives the smaller levels from it.
VkPipelineStageFlags stageMaskForLayout(uint32_t layout) {
    switch (layout) {
    case VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL: return VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
    // Depth may be tested and written before or after the fragment shader, so both stages are
    // named.
    case VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL:
        return VK_PIPELINE_STAGE_EARLY_FRAGMENT_TESTS_BIT | VK_PIPELINE_STAGE_LATE_FRAGMENT_TESTS_BIT;
    case VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL: return VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT;
    case VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL:
    case VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL: return VK_PIPELINE_STAGE_TRANSFER_BIT;
    default: return VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT;
    }
}

// Must agree with stageMaskForLayout, since Vulkan requires each access bit to be supported by a
// stage in the same barrier. Attachments list reads as well as writes because blending and depth
// tests read them. An unlisted layout, such as undefined, gives 0: no earlier write to make
// available.
VkAccessFlags accessMaskForLayout(uint32_t layout) {
    switch (layout) {
    case VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL:
        return VK_ACCESS_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
    case VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL:
        return VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_READ_BIT | VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT;
    case VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL: return VK_ACCESS_SHADER_READ_BIT;
    case VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL: return VK_ACCESS_TRANSFER_READ_BIT;
    case VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL: return VK_ACCESS_TRANSFER_WRITE_BIT;
    default: return 0;
    }
}

namespace {

// Recorded into the current slot's command buffer, which must already be recording. It leaves
// GpuImage::layout alone, so callers update that themselves.
void barrier(GSVulkanBackend::Impl& impl, VkImage image, uint32_t baseLevel, uint32_t levels, uint32_t from,
             uint32_t to, VkAccessFlags srcAccess, VkAccessFlags dstAccess, VkPipelineStageFlags srcStage,
             VkPipelineStageFlags dstStage, VkImageAspectFlags aspect = VK_IMAGE_ASPECT_COLOR_BIT) {
    auto b = vkStruct<VkImageMemoryBarrier>(VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER);
    b.srcAccessMask = srcAccess;
    b.dstAccessMask = dstAccess;
    b.oldLayout = static_cast<VkImageLayout>(from);
    b.newLayout = static_cast<VkImageLayout>(to);
    b.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.image = image;
    b.subresourceRange = {aspect, baseLevel, levels, 0, 1};
    impl.vk.vkCmdPipelineBarrier(impl.slots[impl.currentSlot].commandBuffer, srcStage, dstStage, 0, 0, nullptr, 0,
                                 nullptr, 1, &b);
}

}  // namespace

void transitionImage(GSVulkanBackend::Impl& impl, GpuImage& image, VkImageLayout layout) {
    transitionImage(impl, image, layout, VK_IMAGE_ASPECT_COLOR_BIT);
}

// Moves all mip levels together, so they must share one layout on entry. Depth images need this
// overload with their own aspect, as the shorter one assumes colour.
void transitionImage(GSVulkanBackend::Impl& impl, GpuImage& image, VkImageLayout layout, VkImageAspectFlags aspect) {
    // Asking for the current layout records nothing, so it adds no ordering between two uses in
    // that layout.
    if (image.layout == static_cast<uint32_t>(layout)) return;
    barrier(impl, image.image, 0, image.mipLevels, image.layout, layout, accessMaskForLayout(image.layout),
            accessMaskForLayout(layout), stageMaskForLayout(image.layout), stageMaskForLayout(layout), aspect);
    image.layout = layout;
}

// True means the commands are recorded, not that the GPU has run them. The pixels are copied out
// before returning, so the caller may reuse its memory at once.
bool uploadImage(GSVulkanBackend::Impl& impl, GpuImage& image, const void* pixels, uint32_t width,
                 uint32_t height, VkImageLayout finalLayout) {
    // Four bytes per texel, widened first so that the product is not cut to 32 bits.
    const uint64_t length = uint64_t(width) * height * 4;
    if (length == 0 || pixels == nullptr) return false;

    VkBuffer source = VK_NULL_HANDLE;
    VkDeviceSize sourceOffset = 0;
    if (length > impl.stagingSliceSize) {
        // Larger than a whole slice: a buffer of its own, destroyed after this slot's fence.
        GpuBuffer temporary;
        if (!createBuffer(impl, length, VK_BUFFER_USAGE_TRANSFER_SRC_BIT,
                          VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT, temporary, true))
            return false;
        std::memcpy(temporary.mapped, pixels, length);
        // The memory is host coherent, so the write needs no flush before the unmap.
        impl.vk.vkUnmapMemory(impl.device, temporary.memory);
        temporary.mapped = nullptr;
        if (!beginFrameSlot(impl)) {
            destroyBuffer(impl, temporary);
            return false;
        }
        // From here the slot owns the buffer; until this point a failure has to destroy it here.
        impl.slots[impl.currentSlot].deferredBuffers.push_back(temporary);
        source = temporary.buffer;
    } else {
        if (impl.slots[impl.currentSlot].stagingUsed + length > impl.stagingSliceSize) {
            // The slice is full: send what it holds and continue in the next slot.
            submitFrameSlot(impl, false);
            if (!beginFrameSlot(impl)) return false;
        }
        // Callers record already; one that does not gets a slot begun rather than
        // commands in a buffer that is not recording.
        if (!beginFrameSlot(impl)) return false;
        // Taken only after the slot is settled, because the submit above can change currentSlot.
        FrameSlot& slot = impl.slots[impl.currentSlot];
        sourceOffset = slot.stagingBase + slot.stagingUsed;
        std::memcpy(static_cast<uint8_t*>(impl.stagingBuffer.mapped) + sourceOffset, pixels, length);
        // Rounds the next free offset up to 16: from 0, a 100-byte upload leaves 112.
        slot.stagingUsed = (slot.stagingUsed + length + 15) & ~uint64_t(15);
        source = impl.stagingBuffer.buffer;
    }
    VkCommandBuffer cmd = impl.slots[impl.currentSlot].commandBuffer;

    if (image.layout != VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL)
        barrier(impl, image.image, 0, image.mipLevels, image.layout, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                accessMaskForLayout(image.layout), VK_ACCESS_TRANSFER_WRITE_BIT, stageMaskForLayout(image.layout),
                VK_PIPELINE_STAGE_TRANSFER_BIT);
    // Recorded before the copy so that the single-level path below starts its transition from the
    // right layout.
    image.layout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;

    // Zeroed row length and image height mean the rows are tightly packed in the buffer.
    VkBufferImageCopy copy{};
    copy.bufferOffset = sourceOffset;
    copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    copy.imageExtent = {width, height, 1};
    impl.vk.vkCmdCopyBufferToImage(cmd, source, image.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &copy);

    if (image.mipLevels <= 1) {
        transitionImage(impl, image, finalLayout);
        return true;
    }
    const VkAccessFlags finalAccess = accessMaskForLayout(finalLayout);
    const VkPipelineStageFlags finalStage = stageMaskForLayout(finalLayout);
    int32_t w = static_cast<int32_t>(width), h = static_cast<int32_t>(height);
    // Each pass reads level i and writes level i + 1, so the levels are in different layouts until
    // the loop and the last barrier are done. With 8x2 and four levels the sizes run 8x2, 4x1,
    // 2x1, 1x1.
    for (uint32_t i = 0; i + 1 < image.mipLevels; ++i) {
        // The write into this level, by the buffer copy or the previous blit, must finish before
        // the blit reads it.
        barrier(impl, image.image, i, 1, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_TRANSFER_READ_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
                VK_PIPELINE_STAGE_TRANSFER_BIT);
        // Each side stops at 1, since a blit region of size 0 would write nothing.
        const int32_t nw = w > 1 ? w >> 1 : 1, nh = h > 1 ? h >> 1 : 1;
        VkImageBlit blit{};
        blit.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, i, 0, 1};
        blit.srcOffsets[1] = {w, h, 1};
        blit.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, i + 1, 0, 1};
        blit.dstOffsets[1] = {nw, nh, 1};
        impl.vk.vkCmdBlitImage(cmd, image.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, image.image,
                               VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &blit, VK_FILTER_LINEAR);
        // Level i is not read again by the chain, so it goes to its final layout now.
        barrier(impl, image.image, i, 1, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, finalLayout,
                VK_ACCESS_TRANSFER_READ_BIT, finalAccess, VK_PIPELINE_STAGE_TRANSFER_BIT, finalStage);
        w = nw;
        h = nh;
    }
    // The last level was only written, never a blit source, so it leaves from the transfer
    // destination layout.
    barrier(impl, image.image, image.mipLevels - 1, 1, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, finalLayout,
            VK_ACCESS_TRANSFER_WRITE_BIT, finalAccess, VK_PIPELINE_STAGE_TRANSFER_BIT, finalStage);
    // All levels agree again, so one value describes the whole image.
    image.layout = finalLayout;
    return true;
}

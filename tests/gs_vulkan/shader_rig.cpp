/*
 * Records small draws with the backend's pipelines and returns the pixels they leave. The
 * constructor makes the images and clears the depth, and ready() tells whether that worked. A draw
 * method then opens a frame slot, uploads its inputs, records its render passes, submits with a
 * wait and reads the image back. The layout kept in each GpuImage is shared by all these steps and
 * must match what the recorded commands leave, since the next barrier starts from it. An empty
 * vector means that a pipeline, slot, image or descriptor set could not be had.
 */
#include "tests/gs_vulkan/shader_rig.h"

#include <cstring>

#include "tests/gs_vulkan/vulkan_test_support.h"

namespace vktest {

namespace {

// Moves a single-level depth image to another layout within the current slot's command buffer. The
// source stage and access come from the layout tracked in the image, so that field has to be right
// beforehand. It is updated at recording time, which holds only as long as commands are recorded
// in the order they run.
void depthBarrier(GSVulkanBackend::Impl& impl, GpuImage& image, VkImageLayout to) {
    auto b = vkStruct<VkImageMemoryBarrier>(VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER);
    b.srcAccessMask = accessMaskForLayout(image.layout);
    b.dstAccessMask = accessMaskForLayout(to);
    b.oldLayout = static_cast<VkImageLayout>(image.layout);
    b.newLayout = to;
    // No queue family ownership changes hands; the barrier only orders access and changes the
    // layout.
    b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.image = image.image;
    b.subresourceRange = {VK_IMAGE_ASPECT_DEPTH_BIT, 0, 1, 0, 1};
    impl.vk.vkCmdPipelineBarrier(impl.slots[impl.currentSlot].commandBuffer, stageMaskForLayout(image.layout),
                                 stageMaskForLayout(to), 0, 0, nullptr, 0, nullptr, 1, &b);
    image.layout = to;
}

// The views must come in the attachment order of the render pass, such as colour first and depth
// second for the target. The size is fixed to the rig's, so it fits only images made with kWidth
// and kHeight. A failure gives a null handle, and the caller owns what is returned.
VkFramebuffer makeFramebuffer(GSVulkanBackend::Impl& impl, VkRenderPass pass, std::vector<VkImageView> views) {
    auto info = vkStruct<VkFramebufferCreateInfo>(VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO);
    info.renderPass = pass;
    info.attachmentCount = static_cast<uint32_t>(views.size());
    info.pAttachments = views.data();
    info.width = ShaderRig::kWidth;
    info.height = ShaderRig::kHeight;
    info.layers = 1;
    VkFramebuffer fb = VK_NULL_HANDLE;
    // The view array is read only during this call, so the by-value vector may go away on return.
    if (impl.vk.vkCreateFramebuffer(impl.device, &info, nullptr, &fb) != VK_SUCCESS) return VK_NULL_HANDLE;
    return fb;
}

// Leaves the render pass open: the caller records its draw and ends the pass. No clear values are
// supplied, so it suits passes that load their attachments. Uploads, copies and the layout
// barriers have to be recorded before it, as transfer commands are not allowed inside a render
// pass.
void beginPass(GSVulkanBackend::Impl& impl, VkRenderPass pass, VkFramebuffer fb) {
    VkCommandBuffer cmd = impl.slots[impl.currentSlot].commandBuffer;
    auto begin = vkStruct<VkRenderPassBeginInfo>(VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO);
    begin.renderPass = pass;
    begin.framebuffer = fb;
    begin.renderArea = {{0, 0}, {ShaderRig::kWidth, ShaderRig::kHeight}};
    impl.vk.vkCmdBeginRenderPass(cmd, &begin, VK_SUBPASS_CONTENTS_INLINE);
    const VkViewport viewport{0, 0, float(ShaderRig::kWidth), float(ShaderRig::kHeight), 0.0f, 1.0f};
    const VkRect2D scissor{{0, 0}, {ShaderRig::kWidth, ShaderRig::kHeight}};
    // Viewport and scissor are set on the command buffer for every pass, so no draw relies on what
    // an earlier one left.
    impl.vk.vkCmdSetViewport(cmd, 0, 1, &viewport);
    impl.vk.vkCmdSetScissor(cmd, 0, 1, &scissor);
}

// Two triangles of the quad into the current slot's vertex region.
void bindQuad(GSVulkanBackend::Impl& impl, const std::array<RigVertex, 4>& c) {
    FrameSlot& slot = impl.slots[impl.currentSlot];
    // Corners come as top-left, top-right, bottom-left, bottom-right. The two triangles share the
    // diagonal from top-right to bottom-left and have the same winding, so culling would treat
    // them alike.
    const RigVertex tris[6] = {c[0], c[1], c[2], c[1], c[3], c[2]};
    // Always writes at the start of the slot's region. A second quad in the same slot would
    // overwrite the first before the GPU had read it, so a slot can carry one quad only.
    std::memcpy(static_cast<uint8_t*>(impl.vertexBuffer.mapped) + slot.vertexBase, tris, sizeof tris);
    const VkDeviceSize offset = slot.vertexBase;
    impl.vk.vkCmdBindVertexBuffers(slot.commandBuffer, 0, 1, &impl.vertexBuffer.buffer, &offset);
}

}  // namespace

// Stops at the first image, framebuffer or slot that fails and leaves ready_ false. The remaining
// members keep their initial values, and the destructor still runs over them.
ShaderRig::ShaderRig(GSVulkanBackend::Impl& impl) : impl_(impl) {
    // One set of usages serves all four colour images: drawn into, uploaded to, read back and
    // sampled. The depth images have no transfer source usage, so a test sees depths only by
    // drawing them into the layer.
    const VkImageUsageFlags colour = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT |
                                     VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
    const VkImageUsageFlags depth =
        VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
    ready_ = createImage(impl, kWidth, kHeight, VK_FORMAT_R8G8B8A8_UNORM, colour, VK_IMAGE_ASPECT_COLOR_BIT, target_,
                         1, 1) &&
             createImage(impl, kWidth, kHeight, VK_FORMAT_R8G8B8A8_UNORM, colour, VK_IMAGE_ASPECT_COLOR_BIT,
                         destination_, 1, 1) &&
             createImage(impl, kWidth, kHeight, VK_FORMAT_R8G8B8A8_UNORM, colour, VK_IMAGE_ASPECT_COLOR_BIT, texture_,
                         1, 1) &&
             createImage(impl, kWidth, kHeight, VK_FORMAT_R8G8B8A8_UNORM, colour, VK_IMAGE_ASPECT_COLOR_BIT, layer_, 1,
                         1) &&
             createImage(impl, kWidth, kHeight, VK_FORMAT_D32_SFLOAT, depth, VK_IMAGE_ASPECT_DEPTH_BIT, depth_, 1, 1) &&
             createImage(impl, kWidth, kHeight, VK_FORMAT_D32_SFLOAT, depth, VK_IMAGE_ASPECT_DEPTH_BIT, sourceDepth_,
                         1, 1);
    if (!ready_) return;
    targetFramebuffer_ = makeFramebuffer(impl, impl.colourDepthLoadPass[0], {target_.view, depth_.view});
    // The framebuffer comes first, so that its failure does not leave a slot open with nothing to
    // submit.
    ready_ = targetFramebuffer_ != VK_NULL_HANDLE && beginFrameSlot(impl);
    if (!ready_) return;
    // The clear command needs a transfer layout, and the render pass needs the attachment layout
    // afterwards; hence one barrier on each side of it.
    depthBarrier(impl, depth_, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    // The target's depth is set to 0 here once and never uploaded again. A drawGs with depth
    // writes on therefore changes the depth that later draws on the same rig are tested against.
    const VkClearDepthStencilValue zero{0.0f, 0};
    const VkImageSubresourceRange range{VK_IMAGE_ASPECT_DEPTH_BIT, 0, 1, 0, 1};
    impl.vk.vkCmdClearDepthStencilImage(impl.slots[impl.currentSlot].commandBuffer, depth_.image,
                                        VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &zero, 1, &range);
    depthBarrier(impl, depth_, VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL);
    submitFrameSlot(impl, true);
}

// The backend must outlive the rig, as its device is used here for every destruction.
ShaderRig::~ShaderRig() {
    // A draw method that returns early after opening its slot leaves commands recorded that refer
    // to these images. Submitting with a wait finishes them before anything they use is destroyed.
    submitFrameSlot(impl_, true);
    if (targetFramebuffer_) impl_.vk.vkDestroyFramebuffer(impl_.device, targetFramebuffer_, nullptr);
    if (layerFramebuffer_) impl_.vk.vkDestroyFramebuffer(impl_.device, layerFramebuffer_, nullptr);
    if (msTargetFramebuffer_) impl_.vk.vkDestroyFramebuffer(impl_.device, msTargetFramebuffer_, nullptr);
    if (msCopyFramebuffer_) impl_.vk.vkDestroyFramebuffer(impl_.device, msCopyFramebuffer_, nullptr);
    // Framebuffers go before the images because they were built on the images' views. The
    // multisample images are in the list even if drawDepthCopy never ran and they were never
    // created.
    for (GpuImage* image :
         {&target_, &depth_, &destination_, &texture_, &layer_, &sourceDepth_, &msColour_, &msDepthSource_, &msDepthCopy_})
        destroyGpuImage(impl_, *image);
}

// Draws one quad with the pipeline of the key over the given destination pixels. The pixel and
// texel vectors must each hold kWidth * kHeight = 256 entries, since the uploads are given only a
// pointer and the size. The push constants arrive by value, so the fields filled in below do not
// reach the caller.
std::vector<uint32_t> ShaderRig::drawGs(const PipelineKey& key, DrawPushConstants pc, SamplerKey sampler,
                                        const std::array<RigVertex, 4>& corners,
                                        const std::vector<uint32_t>& destination, const std::vector<uint32_t>& texels) {
    GSVulkanBackend::Impl& impl = impl_;
    // Looked up before the slot begins, so a missing pipeline returns without leaving a slot open.
    const VkPipeline pipeline = getPipeline(impl, key);
    if (pipeline == VK_NULL_HANDLE || !beginFrameSlot(impl)) return {};
    // The same pixels go into two images: one is the attachment, the other is what the shader
    // samples. Reading the attachment itself through a sampler while drawing to it would be a
    // feedback loop with undefined results.
    uploadImage(impl, target_, destination.data(), kWidth, kHeight, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
    uploadImage(impl, destination_, destination.data(), kWidth, kHeight, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    uploadImage(impl, texture_, texels.data(), kWidth, kHeight, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    const VkDescriptorSet set = getTextureDescriptorSet(impl, texture_.view, sampler, destination_.view);
    if (set == VK_NULL_HANDLE) return {};
    // Overrides whatever the caller put there, as the rig alone knows the image size: 1/64 =
    // 0.015625 across and 1/4 = 0.25 down.
    pc.inverseTarget[0] = 1.0f / kWidth;
    pc.inverseTarget[1] = 1.0f / kHeight;
    pc.inverseDestination[0] = 1.0f / kWidth;
    pc.inverseDestination[1] = 1.0f / kHeight;
    VkCommandBuffer cmd = impl.slots[impl.currentSlot].commandBuffer;
    beginPass(impl, impl.colourDepthLoadPass[0], targetFramebuffer_);
    impl.vk.vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
    impl.vk.vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, impl.mainPipelineLayout, 0, 1, &set, 0,
                                    nullptr);
    // The stage flags must name both stages, as Vulkan requires them to cover every stage of the
    // layout's overlapping push constant range.
    impl.vk.vkCmdPushConstants(cmd, impl.mainPipelineLayout, VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT,
                               0, sizeof pc, &pc);
    bindQuad(impl, corners);
    impl.vk.vkCmdDraw(cmd, 6, 1, 0, 0);
    impl.vk.vkCmdEndRenderPass(cmd);
    // A render pass does not update the tracked layout, so it is written by hand for the barrier
    // of the read-back.
    target_.layout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    // The wait matters: the pixels are read next, and the following draw uploads into the same
    // images.
    submitFrameSlot(impl, true);
    return readImageLevel(impl, target_, 0);
}

// Draws over the uploaded layer contents instead of a cleared image, so the result shows both the
// pixels the pipeline changed and those it left alone.
std::vector<uint32_t> ShaderRig::drawCoverage(DrawPushConstants pc, const std::array<RigVertex, 4>& corners,
                                              const std::vector<uint32_t>& layer,
                                              const std::vector<uint32_t>& texels) {
    GSVulkanBackend::Impl& impl = impl_;
    if (!ensureLayerPipelines(impl) || !beginFrameSlot(impl)) return {};
    // Built on first use, because the render pass is relied on only once ensureLayerPipelines has
    // succeeded. All layer draws share it, and the destructor frees it.
    if (layerFramebuffer_ == VK_NULL_HANDLE) layerFramebuffer_ = makeFramebuffer(impl, impl.layerRenderPass, {layer_.view});
    uploadImage(impl, layer_, layer.data(), kWidth, kHeight, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
    uploadImage(impl, texture_, texels.data(), kWidth, kHeight, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    // Sampler key 0 and no destination view: this draw takes its input from the texture alone.
    const VkDescriptorSet set = getTextureDescriptorSet(impl, texture_.view, 0, VK_NULL_HANDLE);
    if (set == VK_NULL_HANDLE) return {};
    pc.inverseTarget[0] = 1.0f / kWidth;
    pc.inverseTarget[1] = 1.0f / kHeight;
    VkCommandBuffer cmd = impl.slots[impl.currentSlot].commandBuffer;
    beginPass(impl, impl.layerRenderPass, layerFramebuffer_);
    impl.vk.vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, impl.layerCoveragePipeline);
    impl.vk.vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, impl.mainPipelineLayout, 0, 1, &set, 0,
                                    nullptr);
    impl.vk.vkCmdPushConstants(cmd, impl.mainPipelineLayout, VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT,
                               0, sizeof pc, &pc);
    bindQuad(impl, corners);
    impl.vk.vkCmdDraw(cmd, 6, 1, 0, 0);
    impl.vk.vkCmdEndRenderPass(cmd);
    layer_.layout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    submitFrameSlot(impl, true);
    return readImageLevel(impl, layer_, 0);
}

// Puts the given depths into sourceDepth_ and lets a fullscreen draw turn them into layer pixels.
// There must be kWidth * kHeight depths, because the copy reads that many floats whatever the
// vector's length.
std::vector<uint32_t> ShaderRig::drawDepthToLayer(const DepthCopyConstants& constants, const std::vector<float>& depths,
                                                  const std::vector<uint32_t>& layer) {
    GSVulkanBackend::Impl& impl = impl_;
    if (!ensureLayerPipelines(impl) || impl.depthToLayerPipeline == VK_NULL_HANDLE || !beginFrameSlot(impl)) return {};
    if (layerFramebuffer_ == VK_NULL_HANDLE) layerFramebuffer_ = makeFramebuffer(impl, impl.layerRenderPass, {layer_.view});
    uploadImage(impl, layer_, layer.data(), kWidth, kHeight, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
    // The depths through the staging slice of this slot.
    FrameSlot& slot = impl.slots[impl.currentSlot];
    // Goes after what the layer upload took, rounded up to 256 bytes: 1024 used stays 1024, 1040
    // becomes 1280. The rounding also meets the 4-byte offset alignment a depth copy needs.
    const VkDeviceSize at = slot.stagingBase + ((slot.stagingUsed + 255) & ~VkDeviceSize(255));
    // A D32_SFLOAT texel is one 32-bit float, so the values are copied without conversion.
    std::memcpy(static_cast<uint8_t*>(impl.stagingBuffer.mapped) + at, depths.data(), depths.size() * 4);
    // Counts the padding as well as the data, so that a later upload in this slot starts behind
    // these depths and cannot overwrite them before the GPU copies them.
    slot.stagingUsed = at - slot.stagingBase + depths.size() * 4;
    depthBarrier(impl, sourceDepth_, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    VkBufferImageCopy copy{};
    copy.bufferOffset = at;
    // The copy must name the depth aspect, matching the image's format and the barriers around it.
    copy.imageSubresource = {VK_IMAGE_ASPECT_DEPTH_BIT, 0, 0, 1};
    copy.imageExtent = {kWidth, kHeight, 1};
    impl.vk.vkCmdCopyBufferToImage(slot.commandBuffer, impl.stagingBuffer.buffer, sourceDepth_.image,
                                   VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &copy);
    depthBarrier(impl, sourceDepth_, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    const VkDescriptorSet set = getDepthCopyDescriptorSet(impl, sourceDepth_.view);
    if (set == VK_NULL_HANDLE) return {};
    VkCommandBuffer cmd = slot.commandBuffer;
    beginPass(impl, impl.layerRenderPass, layerFramebuffer_);
    impl.vk.vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, impl.depthToLayerPipeline);
    impl.vk.vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, impl.depthCopyPipelineLayout, 0, 1, &set, 0,
                                    nullptr);
    impl.vk.vkCmdPushConstants(cmd, impl.depthCopyPipelineLayout, VK_SHADER_STAGE_FRAGMENT_BIT, 0, sizeof constants,
                               &constants);
    // Three vertices with no vertex buffer bound by this method: the vertex shader has to make its
    // positions from the vertex index.
    impl.vk.vkCmdDraw(cmd, 3, 1, 0, 0);
    impl.vk.vkCmdEndRenderPass(cmd);
    layer_.layout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    submitFrameSlot(impl, true);
    return readImageLevel(impl, layer_, 0);
}

// Runs three passes in one slot: a GS draw fills a multisample depth image, the copy pipeline
// transfers it to a second one, and a last pass turns that into layer colours that can be read
// back. A barrier between passes makes each depth image readable only after it has been written.
std::vector<uint32_t> ShaderRig::drawDepthCopy(const DepthCopyConstants& constants, const std::vector<uint32_t>& layer) {
    GSVulkanBackend::Impl& impl = impl_;
    // Index 2 stands for 4 samples (1 << 2), matching the sample count of the images below. A
    // device without them yields an empty result.
    if (impl.colourDepthLoadPass[2] == VK_NULL_HANDLE || impl.depthCopyPipelines[2] == VK_NULL_HANDLE ||
        !ensureLayerPipelines(impl) || impl.depthToLayerMsPipeline == VK_NULL_HANDLE)
        return {};
    // The multisample images and their framebuffers are made on the first call and reused by later
    // ones.
    if (msColour_.image == VK_NULL_HANDLE) {
        const VkImageUsageFlags depth = VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
        // The colour image serves only as an attachment the GS pass needs; its contents are never
        // read, so it has no other usage.
        if (!createImage(impl, kWidth, kHeight, VK_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT,
                         VK_IMAGE_ASPECT_COLOR_BIT, msColour_, 4, 1) ||
            !createImage(impl, kWidth, kHeight, VK_FORMAT_D32_SFLOAT, depth, VK_IMAGE_ASPECT_DEPTH_BIT, msDepthSource_,
                         4, 1) ||
            !createImage(impl, kWidth, kHeight, VK_FORMAT_D32_SFLOAT, depth, VK_IMAGE_ASPECT_DEPTH_BIT, msDepthCopy_, 4,
                         1))
            return {};
        msTargetFramebuffer_ = makeFramebuffer(impl, impl.colourDepthLoadPass[2], {msColour_.view, msDepthSource_.view});
        msCopyFramebuffer_ = makeFramebuffer(impl, impl.depthLoadPass[2], {msDepthCopy_.view});
    }
    if (layerFramebuffer_ == VK_NULL_HANDLE) layerFramebuffer_ = makeFramebuffer(impl, impl.layerRenderPass, {layer_.view});
    PipelineKey key;
    // Depth writes are the purpose of this first draw: without them the source image would not
    // receive the ramp.
    key.depthTest = key.depthWrite = 1;
    key.sampleIndex = 2;
    const VkPipeline gs = getPipeline(impl, key);
    if (gs == VK_NULL_HANDLE || !beginFrameSlot(impl)) return {};
    uploadImage(impl, layer_, layer.data(), kWidth, kHeight, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
    transitionImage(impl, msColour_, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
    // On a second call both images are still in the shader-read layout of the previous one, so
    // they have to be brought back to the attachment layout before being drawn to.
    depthBarrier(impl, msDepthSource_, VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL);
    depthBarrier(impl, msDepthCopy_, VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL);
    VkCommandBuffer cmd = impl.slots[impl.currentSlot].commandBuffer;

    // The source depths: a GS draw whose depth grows along x.
    const VkDescriptorSet fixedSet = getTextureDescriptorSet(impl, impl.fallbackImage.view, 0, VK_NULL_HANDLE);
    DrawPushConstants pc;
    pc.inverseTarget[0] = 1.0f / kWidth;
    pc.inverseTarget[1] = 1.0f / kHeight;
    std::array<RigVertex, 4> quad{};
    // Bit 0 of i selects the right edge and bit 1 the bottom. Depth follows bit 0 only, so it is
    // the same in every row: the centre of column 0 gets 0.25 + 0.5 * 0.5/64 = 0.25390625.
    for (int i = 0; i < 4; ++i)
        quad[i] = {(i & 1) ? float(kWidth) : 0.0f, (i & 2) ? float(kHeight) : 0.0f, (i & 1) ? 0.75f : 0.25f,
                   0xFFFFFFFFu, 0, 0, 1, 1};
    beginPass(impl, impl.colourDepthLoadPass[2], msTargetFramebuffer_);
    impl.vk.vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, gs);
    impl.vk.vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, impl.mainPipelineLayout, 0, 1, &fixedSet, 0,
                                    nullptr);
    impl.vk.vkCmdPushConstants(cmd, impl.mainPipelineLayout, VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT,
                               0, sizeof pc, &pc);
    bindQuad(impl, quad);
    impl.vk.vkCmdDraw(cmd, 6, 1, 0, 0);
    impl.vk.vkCmdEndRenderPass(cmd);

    // The copy.
    depthBarrier(impl, msDepthSource_, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    // By now the source is in the shader-read layout, so the next pass can sample what the GS draw
    // wrote. It could not be done inside the GS pass, where the image was still the depth
    // attachment.
    const VkDescriptorSet source = getDepthCopyDescriptorSet(impl, msDepthSource_.view);
    if (source == VK_NULL_HANDLE) return {};
    beginPass(impl, impl.depthLoadPass[2], msCopyFramebuffer_);
    impl.vk.vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, impl.depthCopyPipelines[2]);
    impl.vk.vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, impl.depthCopyPipelineLayout, 0, 1, &source,
                                    0, nullptr);
    // The caller's constants apply to this pass alone; the last pass uses its own, so the layer
    // shows their effect once and not twice.
    impl.vk.vkCmdPushConstants(cmd, impl.depthCopyPipelineLayout, VK_SHADER_STAGE_FRAGMENT_BIT, 0, sizeof constants,
                               &constants);
    impl.vk.vkCmdDraw(cmd, 3, 1, 0, 0);
    impl.vk.vkCmdEndRenderPass(cmd);

    // The copied depths made visible in the layer.
    depthBarrier(impl, msDepthCopy_, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    const VkDescriptorSet copied = getDepthCopyDescriptorSet(impl, msDepthCopy_.view);
    if (copied == VK_NULL_HANDLE) return {};
    DepthCopyConstants identity;
    // The limits are the last valid texel indices, 63 and 3, not the sizes. The other fields keep
    // their defaults.
    identity.maxX = kWidth - 1, identity.maxY = kHeight - 1;
    beginPass(impl, impl.layerRenderPass, layerFramebuffer_);
    impl.vk.vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, impl.depthToLayerMsPipeline);
    impl.vk.vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, impl.depthCopyPipelineLayout, 0, 1, &copied,
                                    0, nullptr);
    impl.vk.vkCmdPushConstants(cmd, impl.depthCopyPipelineLayout, VK_SHADER_STAGE_FRAGMENT_BIT, 0, sizeof identity,
                               &identity);
    impl.vk.vkCmdDraw(cmd, 3, 1, 0, 0);
    impl.vk.vkCmdEndRenderPass(cmd);
    layer_.layout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    // All three passes go out in a single submission, and the wait covers them all before the
    // layer is read.
    submitFrameSlot(impl, true);
    return readImageLevel(impl, layer_, 0);
}

}  // namespace vktest

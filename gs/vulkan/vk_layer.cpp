// Depth copies into Z-format frames and the frame-interpolation layer passes.

#include "gs/vulkan/vk_layer.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "gs/vulkan/vk_draw.h"
#include "gs/vulkan/vk_draw_state.h"
#include "gs/vulkan/vk_pipelines.h"
#include "gs/vulkan/vk_recording.h"
#include "gs/vulkan/vk_targets.h"

namespace {

using Impl = GSVulkanBackend::Impl;

FrameSlot& currentSlot(Impl& impl) { return impl.slots[impl.currentSlot]; }

// Moves ownership of the image to the current slot's deferred list instead of destroying it here,
// because commands already recorded may still refer to it. The caller's copy is reset, so the same
// handles cannot be queued twice; a null image is only reset.
void deferImage(Impl& impl, GpuImage& image) {
    if (image.image != VK_NULL_HANDLE) currentSlot(impl).deferredImages.push_back(image);
    image = GpuImage{};
}

void deferFramebuffer(Impl& impl, VkFramebuffer& fb) {
    if (fb != VK_NULL_HANDLE) currentSlot(impl).deferredFramebuffers.push_back(fb);
    fb = VK_NULL_HANDLE;
}

// The descriptor-set budget of depth copies: past 255 sets the slot is submitted.
bool depthSetBudget(Impl& impl) {
    // With 254 sets used the next one still fits (255 > 255 is false); with 255 used the slot is
    // submitted and a new one begun. Call this before getting the set and before reading the
    // slot's command buffer, as both belong to the slot that is open afterwards.
    if (currentSlot(impl).depthCopySetCount + 1 > 255) {
        submitFrameSlot(impl, false);
        if (!beginFrameSlot(impl)) return false;
    }
    return true;
}

// Clamped in floating point (NaN to the low bound) before the conversion.
int32_t clampToInt(double v, double lo, double hi) {
    // The negated comparison is what catches NaN: v < lo would be false for NaN and let it through
    // to the cast, and converting NaN or an out-of-range double to an integer is undefined.
    if (!(v >= lo)) v = lo;
    if (v > hi) v = hi;
    return int32_t(v);
}

}  // namespace

// Scales two corners to device pixels and keeps the rectangle inside the image and at least one
// pixel wide and high. With hs 2 and width 1280, ax = bx = 10 gives x0 = 20, and x1 is raised from
// 20 to 21. A zero image size counts as 1.
DeviceRect deviceRect(double ax, double ay, double bx, double by, uint32_t hs, uint32_t vs, uint32_t width,
                      uint32_t height) {
    DeviceRect r;
    const double w = std::max<uint32_t>(width, 1), h = std::max<uint32_t>(height, 1);
    // The start stops at w - 1 so that x0 + 1 never exceeds w, which keeps the bounds for x1 in
    // order.
    r.x0 = clampToInt(ax * hs, 0.0, w - 1.0);
    r.y0 = clampToInt(ay * vs, 0.0, h - 1.0);
    r.x1 = clampToInt(bx * hs, r.x0 + 1.0, w);
    r.y1 = clampToInt(by * vs, r.y0 + 1.0, h);
    return r;
}

// Carries out a textured two-vertex sprite as a scaled depth-to-depth copy: the source is the
// depth buffer found at the texture address, the destination the one at the frame address. It
// returns without copying when the draw does not have that form or no source buffer exists there.
void copyDepthSprite(Impl& impl, const GSDrawRecord& record, const GpuVertex* v, uint32_t count) {
    // Draws still waiting in the batch come before this copy, so they have to be recorded before
    // either depth buffer is read or overwritten.
    flushBatch(impl);
    const GSDrawState& st = record.state;
    const GSDrawContext& ctx = st.context;
    // fbw counts units of 64 pixels: 10 gives 640, 0 is raised to 64 and 20 (1280) is cut to 1024.
    const uint32_t W = std::clamp(ctx.fbw * 64, 64u, 1024u);
    DepthTarget* dst = acquireDepthTarget(impl, ctx.fbp, W, 512);
    // Blit support matters only without multisampling, since the multisampled path copies with a
    // shader.
    if (dst == nullptr || !(impl.msaaSamples > 1 || impl.depthBlitSupported)) return;
    // count is the number of expanded vertices, six for one sprite, and the code below reads
    // indices 0 and 2.
    if (st.prim.type != GS_PRIM_SPRITE || record.vertexCount != 2 || !st.prim.tme || count < 6) return;
    const GSTex0& tex = ctx.tex0;
    if (!isZFormat(tex.psm) || tex.tbp0 % 32 != 0) return;
    // Depth buffers are keyed by page, 32 address units each, in nine bits: tbp0 5120 looks up key
    // 160. The test above rejects addresses that do not start on a page.
    auto it = impl.depths.find((tex.tbp0 / 32) & 0x1FF);
    // A buffer cannot be copied onto itself, because one image would need the source and
    // destination layouts at once.
    if (it == impl.depths.end() || &it->second == dst || !beginFrameSlot(impl)) return;
    DepthTarget& src = it->second;
    initDepthTarget(impl, src);
    const uint32_t hs = impl.horizontalScale, vs = impl.renderScale;
    // The sprite's opposite corners (expanded vertices 0 and 2).
    const double texW = std::max<uint32_t>(st.texWidth, 1), texH = std::max<uint32_t>(st.texHeight, 1);
    // With fst set the coordinates are already in texels; otherwise they are fractions of the
    // texture size, so 0.5 on a 256-wide texture becomes texel 128.
    auto texel = [&](const GpuVertex& g, double& u, double& w) {
        u = st.prim.fst ? double(g.s) : double(g.s) * texW;
        w = st.prim.fst ? double(g.t) : double(g.t) * texH;
    };
    double u0, v0, u1, v1;
    texel(v[0], u0, v0);
    texel(v[2], u1, v1);
    const DeviceRect s = deviceRect(u0, v0, u1, v1, hs, vs, src.image.width, src.image.height);
    const DeviceRect d = deviceRect(v[0].x, v[0].y, v[2].x, v[2].y, hs, vs, dst->image.width, dst->image.height);
    // A colour target may still be waiting for the destination's present depth, so that is drawn
    // into its layer before the copy overwrites it. With force set, the key is ignored.
    if (impl.frameInterp) syncDepthAlias(impl, *dst, ~uint64_t(0), true);
    // The conversion can submit the slot through depthSetBudget, so an open slot is required again
    // before recording.
    if (!beginFrameSlot(impl)) return;
    if (impl.msaaSamples <= 1) {
        initDepthTarget(impl, *dst);
        transitionImage(impl, src.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_IMAGE_ASPECT_DEPTH_BIT);
        transitionImage(impl, dst->image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_ASPECT_DEPTH_BIT);
        // The blit scales whenever the two rectangles differ in size. Vulkan allows only nearest
        // filtering for depth formats, and the z range 0 to 1 is what it demands for 2D images.
        VkImageBlit blit{};
        blit.srcSubresource = {VK_IMAGE_ASPECT_DEPTH_BIT, 0, 0, 1};
        blit.dstSubresource = {VK_IMAGE_ASPECT_DEPTH_BIT, 0, 0, 1};
        blit.srcOffsets[0] = {s.x0, s.y0, 0};
        blit.srcOffsets[1] = {s.x1, s.y1, 1};
        blit.dstOffsets[0] = {d.x0, d.y0, 0};
        blit.dstOffsets[1] = {d.x1, d.y1, 1};
        impl.vk.vkCmdBlitImage(currentSlot(impl).commandBuffer, src.image.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                               dst->image.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &blit, VK_FILTER_NEAREST);
        dst->initialised = 1;
    } else {
        copyDepthMsaa(impl, src, *dst, s.x0, s.y0, s.x1, s.y1, d.x0, d.y0, d.x1, d.y1);
    }
}

// Copies depth by drawing: the source is bound as a texture and the destination is the depth
// attachment of a render pass, with push constants mapping destination pixels to source pixels. A
// missing pipeline, pass, framebuffer or descriptor set ends it before the copy is recorded.
void copyDepthMsaa(Impl& impl, DepthTarget& s, DepthTarget& d, int32_t x0, int32_t y0, int32_t x1, int32_t y1,
                   int32_t dx0, int32_t dy0, int32_t dx1, int32_t dy1) {
    if (impl.msaaSamples <= 1) return;
    // Pipeline and render pass must match the attachment's sample count: 2 samples select entry 1,
    // and 4 or more select entry 2.
    const uint32_t index = d.image.samples >= 4 ? 2 : 1;
    const VkPipeline pipeline = impl.depthCopyPipelines[index];
    if (pipeline == VK_NULL_HANDLE || impl.depthLoadPass[index] == VK_NULL_HANDLE) return;
    initDepthTarget(impl, d);
    // This may submit the slot, so it comes before the descriptor set is fetched and before cmd is
    // read below.
    if (!depthSetBudget(impl)) return;
    const VkFramebuffer fb = depthFramebuffer(impl, d);
    const VkDescriptorSet set = getDepthCopyDescriptorSet(impl, s.image.view);
    if (fb == VK_NULL_HANDLE || set == VK_NULL_HANDLE) return;
    // Both layout changes are recorded before the render pass begins, since general image barriers
    // are not permitted inside one.
    transitionImage(impl, s.image, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_IMAGE_ASPECT_DEPTH_BIT);
    transitionImage(impl, d.image, VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL, VK_IMAGE_ASPECT_DEPTH_BIT);
    VkCommandBuffer cmd = currentSlot(impl).commandBuffer;
    auto begin = vkStruct<VkRenderPassBeginInfo>(VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO);
    begin.renderPass = impl.depthLoadPass[index];
    begin.framebuffer = fb;
    begin.renderArea = {{0, 0}, {d.image.width, d.image.height}};
    impl.vk.vkCmdBeginRenderPass(cmd, &begin, VK_SUBPASS_CONTENTS_INLINE);
    impl.vk.vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
    impl.vk.vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, impl.depthCopyPipelineLayout, 0, 1, &set, 0,
                                    nullptr);
    // The viewport spans the whole target and the scissor alone confines writes to the destination
    // rectangle, so the same three vertices serve any rectangle.
    const VkViewport viewport{0.0f, 0.0f, float(d.image.width), float(d.image.height), 0.0f, 1.0f};
    impl.vk.vkCmdSetViewport(cmd, 0, 1, &viewport);
    const VkRect2D scissor{{dx0, dy0}, {uint32_t(std::max(dx1 - dx0, 0)), uint32_t(std::max(dy1 - dy0, 0))}};
    impl.vk.vkCmdSetScissor(cmd, 0, 1, &scissor);
    // Sizes below 2 divide by 1, which also prevents a division by zero for an empty rectangle.
    const float w = dx1 - dx0 < 2 ? 1.0f : float(dx1 - dx0), h = dy1 - dy0 < 2 ? 1.0f : float(dy1 - dy0);
    DepthCopyConstants k;
    k.srcX0 = float(x0);
    k.srcY0 = float(y0);
    // Source pixels per destination pixel: a source 640 wide drawn into 320 pixels gives 2.0.
    k.scaleX = float(x1 - x0) / w;
    k.scaleY = float(y1 - y0) / h;
    // The last valid source coordinate, 1279 for a width of 1280, as the upper limit for the
    // shader's lookup.
    k.maxX = float(s.image.width) - 1.0f;
    k.maxY = float(s.image.height) - 1.0f;
    k.dstX0 = float(dx0);
    k.dstY0 = float(dy0);
    impl.vk.vkCmdPushConstants(cmd, impl.depthCopyPipelineLayout, VK_SHADER_STAGE_FRAGMENT_BIT, 0, sizeof(k), &k);
    impl.vk.vkCmdDraw(cmd, 3, 1, 0, 0);
    impl.vk.vkCmdEndRenderPass(cmd);
    d.initialised = 1;
}

// Touches flags only: the layer image and framebuffer stay allocated, and old pixels remain until
// clearLayerImage acts on layerNeedsClear.
void resetLayerState(RenderTarget& t) {
    t.layerWritten = 0;
    t.layerNeedsClear = 1;
    t.waitsForDepth = 0;
    t.depthTested = 0;
    // Depth buffer keys have nine bits, so this value matches none of them.
    t.depthPage = 0xFFFFFFFFu;
}

// Keeps the existing pair when its size still fits, otherwise replaces both. On success the layer
// may still hold undefined pixels, so callers follow it with clearLayerImage before drawing. After
// a failure both handles are null and the next call tries again.
bool ensureLayerImage(Impl& impl, RenderTarget& t) {
    if (!impl.frameInterp || !ensureLayerPipelines(impl)) return false;
    const uint32_t w = std::max(64u, t.allocWidth), h = std::max(64u, t.allocHeight);
    if (t.layerImage.image != VK_NULL_HANDLE && t.layerFramebuffer != VK_NULL_HANDLE && t.layerImage.width == w &&
        t.layerImage.height == h)
        return true;
    // The old framebuffer refers to the old image's view, so the two are retired together through
    // the slot.
    deferFramebuffer(impl, t.layerFramebuffer);
    deferImage(impl, t.layerImage);
    if (!createImage(impl, w, h, VK_FORMAT_R8G8B8A8_UNORM,
                     VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT |
                         VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT,
                     VK_IMAGE_ASPECT_COLOR_BIT, t.layerImage, 1, 1)) {
        t.layerImage = GpuImage{};
        return false;
    }
    auto info = vkStruct<VkFramebufferCreateInfo>(VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO);
    info.renderPass = impl.layerRenderPass;
    info.attachmentCount = 1;
    info.pAttachments = &t.layerImage.view;
    info.width = w;
    info.height = h;
    info.layers = 1;
    if (impl.vk.vkCreateFramebuffer(impl.device, &info, nullptr, &t.layerFramebuffer) != VK_SUCCESS) {
        t.layerFramebuffer = VK_NULL_HANDLE;
        // No command has used the new image yet, so it can be destroyed at once rather than
        // deferred.
        destroyGpuImage(impl, t.layerImage);
        return false;
    }
    t.layerNeedsClear = 1;
    return true;
}

// Records one clear per request and must run outside a render pass, where vkCmdClearColorImage is
// forbidden. It leaves the image in the transfer layout, so callers move it to the attachment
// layout afterwards.
void clearLayerImage(Impl& impl, RenderTarget& t) {
    if (!t.layerNeedsClear || t.layerImage.image == VK_NULL_HANDLE) return;
    transitionImage(impl, t.layerImage, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    const VkClearColorValue black{{0.0f, 0.0f, 0.0f, 1.0f}};
    const VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    impl.vk.vkCmdClearColorImage(currentSlot(impl).commandBuffer, t.layerImage.image,
                                 VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &black, 1, &range);
    t.layerNeedsClear = 0;
}

// Draws a flush's queued records into the layers of their targets, reusing the vertices and the
// commands in batchCommands. Those commands must therefore still be in place when this runs.
void drawLayerCommands(Impl& impl, uint64_t vertexOffset) {
    std::vector<LayerDrawRecord> records;
    // Swapping first empties the queue even when the function returns early; otherwise old records
    // would be applied to the next flush's commands.
    records.swap(impl.layerRecords);
    if (!impl.frameInterp || records.empty() || !ensureLayerPipelines(impl) ||
        impl.layerCoveragePipeline == VK_NULL_HANDLE || !beginFrameSlot(impl))
        return;
    // Neighbouring records with the same target share one render pass, and submission order is
    // kept: targets A A B A give three passes.
    for (size_t i = 0; i < records.size();) {
        size_t end = i;
        while (end < records.size() && records[end].targetKey == records[i].targetKey) ++end;
        auto it = impl.targets.find(records[i].targetKey);
        if (it == impl.targets.end() || !ensureLayerImage(impl, it->second)) {
            i = end;
            continue;
        }
        RenderTarget& t = it->second;
        clearLayerImage(impl, t);
        // Resolves and layout changes cannot be recorded inside the render pass, so all targets
        // sampled by this run are prepared first. A key of all ones means no sampled target.
        for (size_t k = i; k < end; ++k) {
            const LayerDrawRecord& r = records[k];
            if (!r.samplesTarget || r.sampledTargetKey == ~uint64_t(0) || r.sampledTargetKey == r.targetKey) continue;
            auto s = impl.targets.find(r.sampledTargetKey);
            if (s == impl.targets.end() || s->second.image.image == VK_NULL_HANDLE) continue;
            resolveTargetMsaa(impl, s->second);
            transitionImage(impl, s->second.image, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
        }
        transitionImage(impl, t.layerImage, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
        VkCommandBuffer cmd = currentSlot(impl).commandBuffer;
        auto begin = vkStruct<VkRenderPassBeginInfo>(VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO);
        begin.renderPass = impl.layerRenderPass;
        begin.framebuffer = t.layerFramebuffer;
        begin.renderArea = {{0, 0}, {t.layerImage.width, t.layerImage.height}};
        impl.vk.vkCmdBeginRenderPass(cmd, &begin, VK_SUBPASS_CONTENTS_INLINE);
        impl.vk.vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, impl.layerCoveragePipeline);
        // Each command's firstVertex counts from this offset.
        const VkDeviceSize offset = vertexOffset;
        impl.vk.vkCmdBindVertexBuffers(cmd, 0, 1, &impl.vertexBuffer.buffer, &offset);
        // Remembers what was last set in this pass so that repeated values are not recorded again.
        // The flags are needed because the first command has nothing valid to compare with.
        VkViewport lastViewport{};
        VkRect2D lastScissor{};
        bool viewportSet = false, scissorSet = false, pushed = false;
        VkDescriptorSet boundSet = VK_NULL_HANDLE;
        DrawPushConstants lastPush;
        for (size_t k = i; k < end; ++k) {
            const LayerDrawRecord& r = records[k];
            if (r.commandIndex >= impl.batchCommands.size()) continue;
            const DrawCommand& c = impl.batchCommands[size_t(r.commandIndex)];
            if (c.vertexCount == 0) continue;
            VkDescriptorSet set = VK_NULL_HANDLE;
            // A non-persistent set is reused only in the slot it came from: one with serial 41 is
            // dropped once serial 42 is current, and a set is looked up again from the views.
            if (r.descriptorSet != VK_NULL_HANDLE && (r.persistentSet || r.setSerial == currentSlot(impl).serial))
                set = r.descriptorSet;
            else if (c.textured || c.needsDestination || impl.fixedSet == VK_NULL_HANDLE)
                set = getTextureDescriptorSet(impl, r.textureView, c.samplerKey, r.destinationView);
            else
                set = impl.fixedSet;
            if (set == VK_NULL_HANDLE) continue;
            // The area common to the layer and the command's target. The lower bound of 1 protects
            // the divisions for inverseTarget: a 640-wide layer and a 512-wide target give 512.
            const uint32_t K = std::max(1u, std::min(t.layerImage.width, c.targetWidth));
            const uint32_t J = std::max(1u, std::min(t.layerImage.height, c.targetHeight));
            const VkViewport viewport{0.0f, 0.0f, float(K), float(J), 0.0f, 1.0f};
            if (!viewportSet || std::memcmp(&viewport, &lastViewport, sizeof(viewport)) != 0) {
                impl.vk.vkCmdSetViewport(cmd, 0, 1, &viewport);
                lastViewport = viewport;
                viewportSet = true;
            }
            const int32_t x = std::max(c.scissorX, 0), y = std::max(c.scissorY, 0);
            const int32_t limitW = int32_t(std::min(t.layerImage.width, c.targetWidth));
            const int32_t limitH = int32_t(std::min(t.layerImage.height, c.targetHeight));
            // The size is cut at the common area and never goes negative: with a limit of 640, x =
            // 600 and width 100 leave 40, and x = 700 leaves 0.
            const VkRect2D scissor{{x, y},
                                   {uint32_t(std::min(std::max(limitW - x, 0), std::max(c.scissorWidth, 0))),
                                    uint32_t(std::min(std::max(limitH - y, 0), std::max(c.scissorHeight, 0)))}};
            if (!scissorSet || std::memcmp(&scissor, &lastScissor, sizeof(scissor)) != 0) {
                impl.vk.vkCmdSetScissor(cmd, 0, 1, &scissor);
                lastScissor = scissor;
                scissorSet = true;
            }
            if (set != boundSet) {
                impl.vk.vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, impl.mainPipelineLayout, 0, 1,
                                                &set, 0, nullptr);
                boundSet = set;
            }
            DrawPushConstants push = c.push;
            // The layer has its own size, so the command's inverse target size is replaced in a
            // copy and the original command stays unchanged.
            push.inverseTarget[0] = 1.0f / float(K);
            push.inverseTarget[1] = 1.0f / float(J);
            if (!pushed || std::memcmp(&push, &lastPush, sizeof(push)) != 0) {
                impl.vk.vkCmdPushConstants(cmd, impl.mainPipelineLayout,
                                           VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT, 0, sizeof(push),
                                           &push);
                lastPush = push;
                pushed = true;
            }
            impl.vk.vkCmdDraw(cmd, c.vertexCount, 1, c.firstVertex, 0);
        }
        impl.vk.vkCmdEndRenderPass(cmd);
        t.layerWritten = 1;
        ++impl.layerPasses;
        i = end;
    }
}

// Without force, a key equal to the alias does nothing, so depth that stays with its own colour
// target is not converted yet. With alias 5, key 5 returns and key 7 converts.
void syncDepthAlias(Impl& impl, DepthTarget& d, uint64_t key, bool force) {
    if (!impl.frameInterp || d.aliasTargetKey == ~uint64_t(0) || !(force || key != d.aliasTargetKey)) return;
    auto it = impl.targets.find(d.aliasTargetKey);
    if (it != impl.targets.end() && it->second.waitsForDepth) convertDepthToColour(impl, it->second, d);
}

// Draws the whole depth buffer into the layer of a target that waits for it. Each early return
// leaves waitsForDepth set, so a later sync can try again.
void convertDepthToColour(Impl& impl, RenderTarget& t, DepthTarget& d) {
    if (!impl.frameInterp || !t.waitsForDepth || !impl.depthSampleable || !d.initialised || !d.sampled ||
        d.image.image == VK_NULL_HANDLE || !beginFrameSlot(impl) || !ensureLayerImage(impl, t))
        return;
    // Shaders read multisampled images through a different sampler type, hence the separate
    // pipeline.
    const VkPipeline pipeline = d.image.samples > 1 ? impl.depthToLayerMsPipeline : impl.depthToLayerPipeline;
    if (pipeline == VK_NULL_HANDLE || impl.depthCopyPipelineLayout == VK_NULL_HANDLE || !depthSetBudget(impl)) return;
    const VkDescriptorSet set = getDepthCopyDescriptorSet(impl, d.image.view);
    if (set == VK_NULL_HANDLE) return;
    // Clearing first also drops layerNeedsClear; if it stayed set, the next clear would wipe the
    // depth drawn here.
    clearLayerImage(impl, t);
    transitionImage(impl, d.image, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_IMAGE_ASPECT_DEPTH_BIT);
    transitionImage(impl, t.layerImage, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
    VkCommandBuffer cmd = currentSlot(impl).commandBuffer;
    auto begin = vkStruct<VkRenderPassBeginInfo>(VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO);
    begin.renderPass = impl.layerRenderPass;
    begin.framebuffer = t.layerFramebuffer;
    begin.renderArea = {{0, 0}, {t.layerImage.width, t.layerImage.height}};
    impl.vk.vkCmdBeginRenderPass(cmd, &begin, VK_SUBPASS_CONTENTS_INLINE);
    impl.vk.vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
    impl.vk.vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, impl.depthCopyPipelineLayout, 0, 1, &set, 0,
                                    nullptr);
    const VkViewport viewport{0.0f, 0.0f, float(t.layerImage.width), float(t.layerImage.height), 0.0f, 1.0f};
    impl.vk.vkCmdSetViewport(cmd, 0, 1, &viewport);
    const VkRect2D scissor{{0, 0}, {t.layerImage.width, t.layerImage.height}};
    impl.vk.vkCmdSetScissor(cmd, 0, 1, &scissor);
    DepthCopyConstants k;
    k.srcX0 = 0.0f;
    k.srcY0 = 0.0f;
    // Device pixels per layer pixel: an image 1280 wide for a buffer of 640 gives 2.0. The lower
    // bound of 1 avoids dividing by zero.
    k.scaleX = float(d.image.width) / float(std::max(d.width, 1u));
    k.scaleY = float(d.image.height) / float(std::max(d.height, 1u));
    k.maxX = float(d.image.width) - 1.0f;
    k.maxY = float(d.image.height) - 1.0f;
    k.dstX0 = 0.0f;
    k.dstY0 = 0.0f;
    impl.vk.vkCmdPushConstants(cmd, impl.depthCopyPipelineLayout, VK_SHADER_STAGE_FRAGMENT_BIT, 0, sizeof(k), &k);
    impl.vk.vkCmdDraw(cmd, 3, 1, 0, 0);
    impl.vk.vkCmdEndRenderPass(cmd);
    // The request is met, so further syncs skip this target until the flag is set again.
    t.waitsForDepth = 0;
    t.layerWritten = 1;
}

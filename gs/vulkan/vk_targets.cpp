// Render targets and depth buffers, and the small passes on them.

#include "gs/vulkan/vk_targets.h"

#include <algorithm>
#include <cstring>

#include "gs/vulkan/vk_coherence.h"
#include "gs/vulkan/vk_pipelines.h"
#include "gs/vulkan/vk_recording.h"

namespace {

using Impl = GSVulkanBackend::Impl;

// Checked just before an insertion, where one eviction makes room for one new target. Once the map
// has grown past this number, a single eviction per insertion holds the size but does not bring it
// back down.
constexpr uint32_t kTargetLimit = 64;
// The resolved image is copied from and to, sampled by the quad passes below and, without MSAA,
// drawn into directly, so it needs all four usages.
constexpr VkImageUsageFlags kTargetUsage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT |
                                           VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
// No SAMPLED bit: the multisampled image is never bound as a texture here. Shaders see its content
// through the resolved image after resolveTargetMsaa.
constexpr VkImageUsageFlags kMsaaUsage =
    VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;

// Looks the slot up on each call. Code that submits and begins a slot again must call this anew
// rather than keep an old reference or command buffer.
FrameSlot& currentSlot(Impl& impl) { return impl.slots[impl.currentSlot]; }

// Commands already recorded may still use the image, so its handles move to the frame slot's list
// instead of being destroyed. The owner's copy is emptied, which leaves one owner and makes a
// second call do nothing.
void deferImage(Impl& impl, GpuImage& image) {
    if (image.image != VK_NULL_HANDLE) currentSlot(impl).deferredImages.push_back(image);
    image = GpuImage{};
}

void deferFramebuffer(Impl& impl, VkFramebuffer& fb) {
    if (fb != VK_NULL_HANDLE) currentSlot(impl).deferredFramebuffers.push_back(fb);
    fb = VK_NULL_HANDLE;
}

// Cached framebuffers made with a view leave the cache for the frame slot's list.
void deferFramebuffersOf(Impl& impl, VkImageView view) {
    // A target without MSAA has a null msaaImage.view, so deferTargetObjects does pass null here.
    if (view == VK_NULL_HANDLE) return;
    auto& cache = impl.framebufferCache;
    for (size_t i = 0; i < cache.size();) {
        if (cache[i].colourView == view || cache[i].depthView == view) {
            deferFramebuffer(impl, cache[i].framebuffer);
            // Removal by moving the last record into the gap. The index stays put because the
            // moved record has not been tested yet: with three records and a match at 0, record 2
            // lands at 0 and is looked at next. The cache order is not kept, and nothing here
            // relies on it.
            cache[i] = cache.back();
            cache.pop_back();
        } else {
            ++i;
        }
    }
}

void deferTargetObjects(Impl& impl, RenderTarget& t) {
    // The framebuffers go first: the search needs the image views, and deferImage wipes them.
    deferFramebuffersOf(impl, t.image.view);
    deferFramebuffersOf(impl, t.msaaImage.view);
    deferFramebuffer(impl, t.layerFramebuffer);
    deferImage(impl, t.image);
    deferImage(impl, t.msaaImage);
    deferImage(impl, t.snapshotImage);
    deferImage(impl, t.layerImage);
}

// The order of views must be the attachment order of the pass; the callers with two attachments
// give colour first, then depth. Returns null on failure, which callers test before use.
VkFramebuffer makeFramebuffer(Impl& impl, VkRenderPass pass, const VkImageView* views, uint32_t count,
                              uint32_t width, uint32_t height) {
    auto info = vkStruct<VkFramebufferCreateInfo>(VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO);
    info.renderPass = pass;
    info.attachmentCount = count;
    info.pAttachments = views;
    info.width = width;
    info.height = height;
    info.layers = 1;
    VkFramebuffer fb = VK_NULL_HANDLE;
    if (impl.vk.vkCreateFramebuffer(impl.device, &info, nullptr, &fb) != VK_SUCCESS) return VK_NULL_HANDLE;
    return fb;
}

// Six vertices of a textured quad (x, y, s, t per corner) at the end of the current
// slot's vertex region; returns their offset in the vertex buffer.
uint64_t writeQuadVertices(Impl& impl, const float (&corners)[6][4]) {
    // There is no bounds check here. Callers first make sure that 256 bytes are left in the slot's
    // region, and submit the slot when they are not.
    FrameSlot& slot = currentSlot(impl);
    GpuVertex quad[6];
    for (int i = 0; i < 6; ++i)
        quad[i] = GpuVertex{corners[i][0], corners[i][1], 0.0f, 0x80808080u, corners[i][2], corners[i][3], 1.0f, 0.0f};
    // The offset counts from the start of the whole buffer, not from the slot's region, so it can
    // be bound as it is.
    const uint64_t offset = slot.vertexBase + slot.vertexUsed;
    std::memcpy(static_cast<uint8_t*>(impl.vertexBuffer.mapped) + offset, quad, sizeof(quad));
    slot.vertexUsed += sizeof(quad);
    return offset;
}

// One pass over (0, 0, width, height) drawing those six vertices with a DECAL texture.
void drawQuadPass(Impl& impl, VkRenderPass pass, VkFramebuffer fb, uint32_t width, uint32_t height,
                  VkPipeline pipeline, VkDescriptorSet set, uint64_t vertexOffset, const DrawPushConstants& push) {
    // Callers bring the texture and the attachments into their layouts beforehand, since those
    // barriers are recorded outside a render pass. The viewport, scissor and render area all take
    // the given size, so a framebuffer larger than that is touched only in its top left part.
    VkCommandBuffer cmd = currentSlot(impl).commandBuffer;
    auto begin = vkStruct<VkRenderPassBeginInfo>(VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO);
    begin.renderPass = pass;
    begin.framebuffer = fb;
    begin.renderArea = {{0, 0}, {width, height}};
    impl.vk.vkCmdBeginRenderPass(cmd, &begin, VK_SUBPASS_CONTENTS_INLINE);
    // The binding itself starts at the quad, which is why the draw below can begin at vertex 0.
    const VkDeviceSize offset = vertexOffset;
    impl.vk.vkCmdBindVertexBuffers(cmd, 0, 1, &impl.vertexBuffer.buffer, &offset);
    impl.vk.vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
    impl.vk.vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, impl.mainPipelineLayout, 0, 1, &set, 0,
                                    nullptr);
    const VkViewport viewport{0.0f, 0.0f, float(width), float(height), 0.0f, 1.0f};
    impl.vk.vkCmdSetViewport(cmd, 0, 1, &viewport);
    const VkRect2D scissor{{0, 0}, {width, height}};
    impl.vk.vkCmdSetScissor(cmd, 0, 1, &scissor);
    impl.vk.vkCmdPushConstants(cmd, impl.mainPipelineLayout, VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT,
                               0, sizeof(push), &push);
    impl.vk.vkCmdDraw(cmd, 6, 1, 0, 0);
    impl.vk.vkCmdEndRenderPass(cmd);
}

// The push block of a DECAL quad: the target's inverse size, alpha test ALWAYS.
DrawPushConstants quadPushConstants(uint32_t width, uint32_t height) {
    // The size must be that of the area drawn, because the quad corners are given in its pixels.
    // composeRegion overwrites blendFix and alphaBlend afterwards; seedMsaaFromResolved uses the
    // block unchanged.
    DrawPushConstants push;
    push.inverseTarget[0] = 1.0f / float(width);
    push.inverseTarget[1] = 1.0f / float(height);
    push.texScale[0] = push.texScale[1] = 1.0f;
    push.blendFix = 1.0f;
    push.flags = pixelflag::kTextured | pixelflag::kTcc | (1u << pixelflag::kTfxShift);  // 13: DECAL
    push.alphaBlend = 1;
    return push;
}

// Takes unscaled sizes and applies the two scales separately: 640 x 448 with both at 2 gives 1280
// x 896. Either everything needed exists on return or nothing does; with one sample per pixel msaa
// is left as it came.
bool makeTargetImages(Impl& impl, uint32_t width, uint32_t height, GpuImage& image, GpuImage& msaa) {
    const uint32_t w = width * impl.horizontalScale, h = height * impl.renderScale;
    const uint32_t samples = targetSampleCount(impl);
    if (!createImage(impl, w, h, VK_FORMAT_R8G8B8A8_UNORM, kTargetUsage, VK_IMAGE_ASPECT_COLOR_BIT, image, 1, 1))
        return false;
    if (samples > 1 &&
        !createImage(impl, w, h, VK_FORMAT_R8G8B8A8_UNORM, kMsaaUsage, VK_IMAGE_ASPECT_COLOR_BIT, msaa, samples, 1)) {
        // Destroyed at once instead of deferred, since no command has been recorded with it yet.
        destroyGpuImage(impl, image);
        return false;
    }
    return true;
}

// Compares the request with the allocation first, then the real images with the present scales and
// sample count. A changed scale or MSAA setting therefore sends a target to regrowTarget even when
// the requested size is the same.
bool fits(const Impl& impl, const RenderTarget& t, uint32_t width, uint32_t height) {
    if (width > t.allocWidth || height > t.allocHeight) return false;
    const uint32_t w = t.allocWidth * impl.horizontalScale, h = t.allocHeight * impl.renderScale;
    if (t.image.image == VK_NULL_HANDLE || t.image.width != w || t.image.height != h) return false;
    const uint32_t samples = targetSampleCount(impl);
    if (samples > 1)
        return t.msaaImage.image != VK_NULL_HANDLE && t.msaaImage.width == w && t.msaaImage.height == h &&
               t.msaaImage.samples == samples;
    // With MSAA off, a multisampled image left from before also counts as not fitting, so that it
    // gets dropped.
    return t.msaaImage.image == VK_NULL_HANDLE;
}

// Any page from first + from to first + to (on the ring) flagged in a per-page table.
bool anyPageWritten(const Impl& impl, uint32_t first, uint32_t from, uint32_t to) {
    // The mask wraps the page number: first 510 with the range 0 to 4 tests pages 510, 511, 0 and
    // 1. The second condition stops a long range from going round the ring more than once, and an
    // empty range gives false.
    for (uint32_t i = from; i < to && i - from < kPageRing; ++i)
        if (impl.cpuWrittenPages[(first + i) & 511]) return true;
    return false;
}

bool anyPageIn(const PageMap& map, uint32_t first, uint32_t from, uint32_t to) {
    return to > from && pagesIntersect(map, first + from, first + to);
}

// The used height grows to the larger of the two values, at least 32, but is cut to the current
// height: 200 and 300 at 448 give 300, 10 and 20 give 32, and 500 at 448 gives 448. It can
// therefore shrink when the target is asked for at a smaller height.
uint32_t grownUsedHeight(uint32_t usedHeight, uint32_t used, uint32_t height) {
    const uint32_t top = std::max(usedHeight, used);
    return height < top ? height : std::max(top, 32u);
}

// Whether a draw command waiting in the batch names the target as frame or source.
bool namedByQueuedCommand(const Impl& impl, const RenderTarget& t) {
    // Queued commands name a target by page, width and format, the same three values
    // renderTargetKey packs, and hold no pointer to compare. Evicting a named target would leave
    // the command without the content it expects.
    for (const DrawCommand& c : impl.batchCommands) {
        if (c.framePage == t.firstPage && c.frameWidth == t.fbw && c.frameFormat == t.psm) return true;
        if (c.textured && c.textureFromTarget && c.sourcePage == t.firstPage && c.sourceWidth == t.fbw &&
            c.sourceFormat == t.psm)
            return true;
    }
    return false;
}

// Drops the target with the lowest gpuSerial among those nothing pending depends on. Targets never
// drawn have serial 0 and go first; on a tie the later one in map order is taken, so serials 7, 3,
// 3 lose the second 3.
void evictOneTarget(Impl& impl) {
    auto victim = impl.targets.end();
    for (auto it = impl.targets.begin(); it != impl.targets.end(); ++it) {
        const RenderTarget& t = it->second;
        if (t.hasUnsyncedDraws()) continue;
        if (impl.batch.open && impl.batch.frameTarget == &t) continue;
        if (namedByQueuedCommand(impl, t)) continue;
        if (victim == impl.targets.end() || t.gpuSerial <= victim->second.gpuSerial) victim = it;
    }
    if (victim == impl.targets.end()) return;  // none qualifies: the map grows past 64
    RenderTarget& t = victim->second;
    // Copied out because t is gone after the erase, while the page is still needed to repair
    // targetByPage.
    const uint32_t page = t.firstPage & 511;
    deferTargetObjects(impl, t);
    // Raw pointers to the target are cleared before the erase so that none is left dangling.
    if (impl.lastDrawnTarget == &t) impl.lastDrawnTarget = nullptr;
    if (impl.targetByPage[page] == &t) impl.targetByPage[page] = nullptr;
    impl.targets.erase(victim);
    // Several targets can start on one page with different widths or formats. The page entry falls
    // back to the one with the highest gpuSerial, or to null when no other target starts there.
    if (impl.targetByPage[page] == nullptr) {
        RenderTarget* best = nullptr;
        for (auto& [key, other] : impl.targets)
            if (other.firstPage == page && (best == nullptr || other.gpuSerial > best->gpuSerial)) best = &other;
        impl.targetByPage[page] = best;
    }
    // Overlapping targets share page marks, so the victim's pages cannot simply be unmarked; both
    // sets of maps are built again from the targets that remain.
    rebuildTargetPageMap(impl);
    rebuildGpuDataMaps(impl);
}

// Another target holding current GPU content over the page range.
bool overlappedByDrawnTarget(const Impl& impl, const RenderTarget* self, uint32_t first, uint32_t end) {
    // A target counts only if it has been drawn (serial not 0) and no reload is newer than its
    // drawing. A null self leaves nobody out, which is how acquireRenderTarget asks on behalf of a
    // target not yet in the map.
    for (const auto& [key, other] : impl.targets) {
        if (&other == self) continue;
        if (other.gpuSerial != 0 && other.gpuSerial >= other.reloadSerial &&
            pageRangesOverlap(first, end, other.firstPage, other.endPage()))
            return true;
    }
    return false;
}

// Leaves the image in TRANSFER_DST_OPTIMAL, and regrowTarget's copy relies on that layout. It must
// be recorded outside a render pass.
void clearColour(Impl& impl, GpuImage& image) {
    transitionImage(impl, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    const VkClearColorValue zero{};
    const VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    impl.vk.vkCmdClearColorImage(currentSlot(impl).commandBuffer, image.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                                 &zero, 1, &range);
}

// Re-creates a target's images at a larger allocation, keeping its content.
bool regrowTarget(Impl& impl, RenderTarget& t, uint32_t width, uint32_t height, uint32_t used) {
    const bool hadContent = t.imageValid && t.image.image != VK_NULL_HANDLE;
    // Each side keeps the larger value, so an allocation never shrinks: 1024 x 448 asked for 640 x
    // 512 becomes 1024 x 512.
    const uint32_t newW = std::max(t.allocWidth, width), newH = std::max(t.allocHeight, height);
    GpuImage image, msaa;
    // The new images are made before the old ones are touched, so a failed allocation leaves the
    // target as it was.
    if (!makeTargetImages(impl, newW, newH, image, msaa)) return false;
    if (hadContent && beginFrameSlot(impl)) {
        // The copy reads the resolved image, so draws that so far exist only in the multisampled
        // one have to be resolved into it first.
        if (t.msaaDirty) resolveTargetMsaa(impl, t);
        // The copy below fills only the area both sizes share; without the clear the rest would be
        // undefined. Growing from 1280 x 896 to 1280 x 1024 leaves the lower 128 rows zero.
        clearColour(impl, image);
        transitionImage(impl, t.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
        VkImageCopy copy{};
        copy.srcSubresource = copy.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        copy.extent = {std::min(t.image.width, image.width), std::min(t.image.height, image.height), 1};
        impl.vk.vkCmdCopyImage(currentSlot(impl).commandBuffer, t.image.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                               image.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &copy);
    }
    // Only after the copy is recorded, as the old image is its source. The snapshot, the layer
    // image and the cached framebuffers go too, because they were made for the old images.
    deferTargetObjects(impl, t);
    t.waitsForDepth = 0;
    // The layer image has just been given up, so whatever was written to it no longer counts and
    // the next one must start cleared.
    t.layerNeedsClear = 1;
    t.layerWritten = 0;
    // With more rows the earlier load no longer covers the whole allocation. Zero makes the
    // loadedSerial comparison in acquireRenderTarget pass for any drawn target, leaving the
    // gpuSerial comparisons to decide about a reload.
    if (newH > t.allocHeight) t.loadedSerial = 0;
    t.image = image;
    t.msaaImage = msaa;
    t.msaaDirty = t.msaaNeedsClear = 0;
    // The old content went only into the resolved image. This flag makes seedMsaaFromResolved
    // carry it over into the new multisampled one.
    t.msaaNeedsFill = targetSampleCount(impl) > 1 && hadContent;
    t.allocWidth = newW;
    t.allocHeight = newH;
    t.width = width;
    t.height = height;
    // Taken before pagesUsed changes, so that kept content is tested only for CPU writes in the
    // pages it gains. The pages it had already are not tested again.
    const uint32_t oldPages = t.pagesUsed;
    if (hadContent) {
        t.usedHeight = grownUsedHeight(t.usedHeight, used, height);
        t.pagesUsed = pageCount(t.fbw, t.usedHeight, t.psm);
        t.imageValid = 1;
        t.markedRect.valid = 0;
        if (anyPageWritten(impl, t.firstPage, oldPages, t.pagesUsed)) {
            t.needsReload = 1;
            t.staleRowLimit = 0;
        }
    } else {
        // Nothing worth keeping: the serials, marks and maps go back to zero as for a new target,
        // and the whole used range is tested for CPU writes.
        t.usedHeight = used;
        t.pagesUsed = pageCount(t.fbw, used, t.psm);
        t.imageValid = t.needsReload = 0;
        t.staleRowLimit = 0;
        t.gpuSerial = t.submittedSerial = t.reloadSerial = t.syncedSerial = t.loadedSerial = t.lastDrawSerial = 0;
        t.rowMark = 0;
        t.alphaMax = 0;
        t.markedRect = MarkedRect{};
        t.markedPages = 0;
        t.pageMap.fill(0);
        t.unitMap.fill(0);
        t.cpuBytes.clear();
        t.needsReload = anyPageWritten(impl, t.firstPage, 0, t.pagesUsed);
        // This target's own page and unit maps were just emptied, so the global maps made from
        // them have to follow.
        rebuildGpuDataMaps(impl);
    }
    markPageRange(impl.targetPageMap, t.firstPage, t.pagesUsed);
    return true;
}

}  // namespace

// Bits 0 to 8 hold the page, 9 to 18 the width and 19 to 26 the format. Page 0x20, width 10 and
// format 0 give 10 * 512 + 32 = 5152. Width 0 is taken as 1, as in acquireRenderTarget, so both
// spellings find the same target.
uint64_t renderTargetKey(uint32_t fbp, uint32_t fbw, uint8_t psm) {
    const uint64_t bw = fbw ? fbw : 1;
    return (((bw & 0x3FF) | uint64_t(psm) << 10) << 9) | (fbp & 0x1FF);
}

// Rounds the setting down to a count the passes exist for: 8 gives 4, 3 gives 2, and 0 or 1 gives
// 1.
uint32_t targetSampleCount(const Impl& impl) {
    return impl.msaaSamples >= 4 ? 4 : impl.msaaSamples >= 2 ? 2 : 1;
}

// Index into the pass arrays such as colourDepthLoadPass: 0 for one sample, 1 for two, 2 for four.
uint32_t targetSampleIndex(const Impl& impl) {
    const uint32_t samples = targetSampleCount(impl);
    return samples == 4 ? 2 : samples == 2 ? 1 : 0;
}

// A pure lookup: it creates nothing and leaves the page tables and serials alone, unlike
// acquireRenderTarget.
RenderTarget* findTarget(Impl& impl, uint32_t page, uint32_t bufferWidth, uint8_t psm) {
    auto it = impl.targets.find(renderTargetKey(page, bufferWidth, psm));
    return it == impl.targets.end() ? nullptr : &it->second;
}

// Finds or makes the target for a page, width and format, fits its size, and decides whether
// memory or another target holds newer content, in which case needsReload is set for the caller to
// act on. The map owns the result. Null means that images could not be created.
RenderTarget* acquireRenderTarget(Impl& impl, uint32_t fbp, uint32_t fbw, uint8_t psm, uint32_t requestedWidth,
                                  uint32_t requestedHeight, uint32_t usedRows) {
    const uint32_t page = fbp & 0x1FF;
    const uint32_t bw = fbw ? fbw : 1;
    // A buffer width of 10 gives at least 640 pixels, and 20 gives 1280, cut to 1024. The height
    // is at least 448 so that common sizes share one allocation.
    const uint32_t width = std::clamp(std::max(requestedWidth, bw * 64), 64u, 1024u);
    const uint32_t height = std::clamp(requestedHeight, 448u, 512u);
    // Zero used rows means the whole height; other values are held between 32 and the height.
    uint32_t used = usedRows ? usedRows : height;
    used = used <= height ? std::max(used, 32u) : height;
    const uint64_t key = renderTargetKey(page, bw, psm);

    if (auto it = impl.targets.find(key); it != impl.targets.end()) {
        RenderTarget& t = it->second;
        // The page entry follows the target acquired last, whatever its width or format.
        impl.targetByPage[page] = &t;
        if (fits(impl, t, width, height)) {
            t.width = width;
            t.height = height;
            const uint32_t oldPages = t.pagesUsed;
            t.usedHeight = grownUsedHeight(t.usedHeight, used, height);
            t.pagesUsed = pageCount(t.fbw, t.usedHeight, t.psm);
            markPageRange(impl.targetPageMap, t.firstPage, t.pagesUsed);
            // When the used rows pass a set rowMark, the mark is dropped and only the pages just
            // gained are tested, for CPU writes and for pending GPU data of other targets. Either
            // one means that the image lacks those rows.
            if (t.rowMark != 0 && t.usedHeight > t.rowMark) {
                t.rowMark = 0;
                if (anyPageWritten(impl, t.firstPage, oldPages, t.pagesUsed) ||
                    (impl.gpuDataPending && anyPageIn(impl.gpuTargetPageMap, t.firstPage, oldPages, t.pagesUsed))) {
                    t.needsReload = 1;
                    t.staleRowLimit = 0;
                }
            }
        } else if (!regrowTarget(impl, t, width, height, used)) {
            return nullptr;
        }
        // Another target drawn over these pages since this one was last loaded or
        // drawn holds newer content: reload before use.
        if (impl.drawSerial != t.lastDrawSerial) {
            // The other target must be newer than both this one's load and its drawing, and itself
            // be current. With this one loaded at 5 and drawn at 8, an overlapping target drawn at
            // 9 forces a reload and one drawn at 7 does not.
            for (const auto& [otherKey, other] : impl.targets) {
                if (&other == &t) continue;
                if (other.gpuSerial > t.loadedSerial && other.gpuSerial > t.gpuSerial &&
                    other.gpuSerial >= other.reloadSerial &&
                    pageRangesOverlap(t.firstPage, t.endPage(), other.firstPage, other.endPage())) {
                    t.needsReload = 1;
                    t.staleRowLimit = 0;
                    break;
                }
            }
        }
        // Further requests under the same draw serial skip the scan above.
        t.lastDrawSerial = impl.drawSerial;
        return &t;
    }

    // Evicting before the new target is inserted means the newcomer, whose serial is still 0,
    // cannot be picked as the victim.
    if (impl.targets.size() >= kTargetLimit) evictOneTarget(impl);

    RenderTarget t;
    t.firstPage = page;
    t.fbw = bw;
    t.psm = psm;
    t.allocWidth = t.width = width;
    t.allocHeight = t.height = height;
    t.usedHeight = used;
    t.pagesUsed = pageCount(bw, used, psm);
    t.lastDrawSerial = impl.drawSerial;
    // New images have no defined content, so the range is checked for CPU writes and for drawn
    // targets lying over it.
    t.needsReload = anyPageWritten(impl, page, 0, t.pagesUsed) ||
                    overlappedByDrawnTarget(impl, nullptr, page, page + t.pagesUsed);
    if (!makeTargetImages(impl, width, height, t.image, t.msaaImage)) return nullptr;
    // The page table must point at the element in the map, not at the local t, which has been
    // moved from.
    RenderTarget& stored = impl.targets.emplace(key, std::move(t)).first->second;
    impl.targetByPage[page] = &stored;
    markPageRange(impl.targetPageMap, stored.firstPage, stored.pagesUsed);
    return &stored;
}

// Depth buffers are keyed by page alone. Unlike a colour target, one that does not fit is replaced
// without copying: the new buffer starts uninitialised and initDepthTarget clears it.
DepthTarget* acquireDepthTarget(Impl& impl, uint32_t zbp, uint32_t width, uint32_t height) {
    const uint32_t page = zbp & 0x1FF;
    const uint32_t samples = targetSampleCount(impl);
    const bool wantSampled = impl.msaaSamples > 1 || (impl.frameInterp && impl.depthSampleable);
    const uint32_t w = width * impl.horizontalScale, h = height * impl.renderScale;
    if (auto it = impl.depths.find(page); it != impl.depths.end()) {
        DepthTarget& d = it->second;
        // A larger image will do, but the sample count must match exactly because all attachments
        // of a pass share it. A sampled image also serves when sampling is not wanted.
        if (d.width >= width && d.height >= height && d.image.width >= w && d.image.height >= h &&
            d.image.samples == samples && (!wantSampled || d.sampled)) {
            impl.depthByPage[page] = &d;
            return &d;
        }
        deferFramebuffersOf(impl, d.image.view);
        deferFramebuffer(impl, d.framebuffer);
        deferImage(impl, d.image);
        // Cleared before the erase, so a failed creation below leaves null here and not a dangling
        // pointer.
        impl.depthByPage[page] = nullptr;
        impl.depths.erase(it);
    }
    DepthTarget d;
    d.firstPage = page;
    d.width = width;
    d.height = height;
    VkImageUsageFlags usage = VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT;
    // Single-sample depth is cleared with a transfer command and needs TRANSFER_DST; multisampled
    // depth is cleared inside a render pass and does without it.
    if (impl.msaaSamples > 1) {
        usage |= VK_IMAGE_USAGE_SAMPLED_BIT;
    } else {
        usage |= VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
        if (wantSampled) usage |= VK_IMAGE_USAGE_SAMPLED_BIT;
    }
    d.sampled = (usage & VK_IMAGE_USAGE_SAMPLED_BIT) != 0;
    if (!createImage(impl, w, h, VK_FORMAT_D32_SFLOAT, usage, VK_IMAGE_ASPECT_DEPTH_BIT, d.image, samples, 1))
        return nullptr;
    DepthTarget& stored = impl.depths.emplace(page, d).first->second;
    impl.depthByPage[page] = &stored;
    return &stored;
}

VkFramebuffer getTargetFramebuffer(Impl& impl, RenderTarget& target, DepthTarget& depth) {
    const bool msaa = impl.msaaSamples > 1 && target.msaaImage.view != VK_NULL_HANDLE;
    const GpuImage& colour = msaa ? target.msaaImage : target.image;
    const uint32_t index = msaa ? (target.msaaImage.samples >= 4 ? 2 : 1) : 0;
    // Entries are matched by view handle. That is why deferFramebuffersOf must drop them along
    // with the view: a handle reused by the driver could otherwise match a framebuffer of a dead
    // image.
    for (const FramebufferRecord& r : impl.framebufferCache)
        if (r.colourView == colour.view && r.depthView == depth.image.view && r.width == colour.width &&
            r.height == colour.height)
            return r.framebuffer;
    if (colour.view == VK_NULL_HANDLE || depth.image.view == VK_NULL_HANDLE ||
        impl.colourDepthLoadPass[index] == VK_NULL_HANDLE)
        return VK_NULL_HANDLE;
    // The framebuffer takes the colour image's size, so the depth image must be at least that
    // large on both sides.
    const VkImageView views[2] = {colour.view, depth.image.view};
    const VkFramebuffer fb =
        makeFramebuffer(impl, impl.colourDepthLoadPass[index], views, 2, colour.width, colour.height);
    if (fb == VK_NULL_HANDLE) return VK_NULL_HANDLE;
    impl.framebufferCache.push_back({fb, colour.view, depth.image.view, colour.width, colour.height});
    return fb;
}

// Fills every sample by drawing the resolved image as one full quad, because vkCmdCopyImage cannot
// copy between images of different sample counts. The depth buffer is attached only because the
// pass has a depth attachment.
void seedMsaaFromResolved(Impl& impl, RenderTarget& t, DepthTarget& depth) {
    if (impl.msaaSamples <= 1 || !t.msaaNeedsFill || t.msaaImage.image == VK_NULL_HANDLE ||
        t.image.image == VK_NULL_HANDLE || !beginFrameSlot(impl))
        return;
    // Room is checked before anything of this pass is written, so that the vertices, the
    // descriptor set and the draw all belong to one slot.
    if (currentSlot(impl).vertexUsed + 256 > kVertexRegionSize || currentSlot(impl).textureSetCount + 4 >= 0x4000) {
        submitFrameSlot(impl, false);
        if (!beginFrameSlot(impl)) return;
    }
    const float W = static_cast<float>(t.msaaImage.width), H = static_cast<float>(t.msaaImage.height);
    // Two triangles over the whole image, with positions in pixels and texture coordinates from 0
    // to 1.
    const float corners[6][4] = {{0, 0, 0, 0}, {W, 0, 1, 0}, {W, H, 1, 1}, {0, 0, 0, 0}, {W, H, 1, 1}, {0, H, 0, 1}};
    const uint64_t offset = writeQuadVertices(impl, corners);

    transitionImage(impl, t.image, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    transitionImage(impl, t.msaaImage, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
    transitionImage(impl, depth.image, VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL, VK_IMAGE_ASPECT_DEPTH_BIT);
    const VkFramebuffer fb = getTargetFramebuffer(impl, t, depth);
    PipelineKey key;
    key.colourWriteMask = 15;
    key.sampleIndex = impl.msaaSamples >= 4 ? 2 : 1;
    const VkPipeline pipeline = getPipeline(impl, key);
    const VkDescriptorSet set = getTextureDescriptorSet(impl, t.image.view, 0, VK_NULL_HANDLE);
    // Leaves msaaNeedsFill set, so a later call tries again.
    if (fb == VK_NULL_HANDLE || pipeline == VK_NULL_HANDLE || set == VK_NULL_HANDLE) return;
    drawQuadPass(impl, impl.colourDepthLoadPass[key.sampleIndex], fb, t.msaaImage.width, t.msaaImage.height, pipeline,
                 set, offset, quadPushConstants(t.msaaImage.width, t.msaaImage.height));
    // Both images now hold the same picture: nothing is left to resolve, fill or clear.
    t.msaaDirty = t.msaaNeedsFill = t.msaaNeedsClear = 0;
}

// Copies the target's colour into a separate image that shaders can sample while the target itself
// is drawn into. Records into the current slot, leaving the target in TRANSFER_SRC_OPTIMAL and the
// snapshot ready for reading.
bool snapshotTargetColor(Impl& impl, RenderTarget& t) {
    if (t.image.image == VK_NULL_HANDLE || t.image.width == 0 || t.image.height == 0) return false;
    // Must come before the copy, or draws still held in the multisampled image would be missing
    // from the snapshot.
    resolveTargetMsaa(impl, t);
    if (t.snapshotImage.image == VK_NULL_HANDLE || t.snapshotImage.width != t.image.width ||
        t.snapshotImage.height != t.image.height) {
        // Earlier commands in this slot may still sample the old snapshot, so it is deferred.
        deferImage(impl, t.snapshotImage);
        if (!createImage(impl, t.image.width, t.image.height, VK_FORMAT_R8G8B8A8_UNORM,
                         VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT, VK_IMAGE_ASPECT_COLOR_BIT,
                         t.snapshotImage, 1, 1)) {
            t.snapshotImage = GpuImage{};
            return false;
        }
    }
    transitionImage(impl, t.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
    transitionImage(impl, t.snapshotImage, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    VkImageCopy copy{};
    copy.srcSubresource = copy.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    copy.extent = {t.image.width, t.image.height, 1};
    impl.vk.vkCmdCopyImage(currentSlot(impl).commandBuffer, t.image.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                           t.snapshotImage.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &copy);
    transitionImage(impl, t.snapshotImage, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    return true;
}

// The old content is not carried over when the image is replaced. The new size comes from this
// request and the 1024 x 512 minimum, not from the old image: 600 x 700 gives 1024 x 700, and a
// following 1100 x 100 gives 1100 x 512.
bool ensureBlitScratchImage(Impl& impl, uint32_t width, uint32_t height) {
    GpuImage& s = impl.blitScratch;
    if (s.image != VK_NULL_HANDLE && s.width >= width && s.height >= height) return true;
    deferImage(impl, s);
    if (!createImage(impl, std::max(1024u, width), std::max(512u, height), VK_FORMAT_R8G8B8A8_UNORM,
                     // Sampled only so that the view every image gets is a valid one.
                     VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT,
                     VK_IMAGE_ASPECT_COLOR_BIT, s, 1, 1)) {
        s = GpuImage{};
        return false;
    }
    return true;
}

// A depth-only framebuffer, made on first use and kept in the target until the target is replaced
// or destroyed. It exists only with MSAA, where initDepthTarget clears through a render pass;
// otherwise the result is null.
VkFramebuffer depthFramebuffer(Impl& impl, DepthTarget& d) {
    if (d.framebuffer != VK_NULL_HANDLE) return d.framebuffer;
    if (impl.msaaSamples <= 1) return VK_NULL_HANDLE;
    const uint32_t index = d.image.samples >= 4 ? 2 : 1;
    if (impl.depthLoadPass[index] == VK_NULL_HANDLE || d.image.view == VK_NULL_HANDLE) return VK_NULL_HANDLE;
    d.framebuffer = makeFramebuffer(impl, impl.depthLoadPass[index], &d.image.view, 1, d.image.width, d.image.height);
    return d.framebuffer;
}

// Runs once per depth image. Each early return leaves initialised unset, so a failure is tried
// again on the next call.
void initDepthTarget(Impl& impl, DepthTarget& d) {
    if (d.initialised || d.image.image == VK_NULL_HANDLE || !beginFrameSlot(impl)) return;
    VkCommandBuffer cmd = currentSlot(impl).commandBuffer;
    if (impl.msaaSamples > 1) {
        const VkFramebuffer fb = depthFramebuffer(impl, d);
        if (fb == VK_NULL_HANDLE) return;
        const uint32_t index = d.image.samples >= 4 ? 2 : 1;
        const VkClearValue clear{};  // depth 0.0
        auto begin = vkStruct<VkRenderPassBeginInfo>(VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO);
        begin.framebuffer = fb;
        begin.renderArea = {{0, 0}, {d.image.width, d.image.height}};
        // With a clear pass, beginning and ending it does the whole job. The fallback loads the
        // attachment and clears it inside the pass, so the image must first be moved to the
        // attachment layout.
        if (impl.depthClearPass[index] != VK_NULL_HANDLE) {
            begin.renderPass = impl.depthClearPass[index];
            begin.clearValueCount = 1;
            begin.pClearValues = &clear;
            impl.vk.vkCmdBeginRenderPass(cmd, &begin, VK_SUBPASS_CONTENTS_INLINE);
            impl.vk.vkCmdEndRenderPass(cmd);
        } else {
            transitionImage(impl, d.image, VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL, VK_IMAGE_ASPECT_DEPTH_BIT);
            begin.renderPass = impl.depthLoadPass[index];
            impl.vk.vkCmdBeginRenderPass(cmd, &begin, VK_SUBPASS_CONTENTS_INLINE);
            VkClearAttachment attachment{VK_IMAGE_ASPECT_DEPTH_BIT, 0, clear};
            VkClearRect rect{{{0, 0}, {d.image.width, d.image.height}}, 0, 1};
            impl.vk.vkCmdClearAttachments(cmd, 1, &attachment, 1, &rect);
            impl.vk.vkCmdEndRenderPass(cmd);
        }
        // The clear pass changes the layout without going through transitionImage, so the tracked
        // value is set by hand; later barriers start from it.
        d.image.layout = VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL;
    } else {
        transitionImage(impl, d.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_ASPECT_DEPTH_BIT);
        const VkClearDepthStencilValue zero{0.0f, 0};
        const VkImageSubresourceRange range{VK_IMAGE_ASPECT_DEPTH_BIT, 0, 1, 0, 1};
        impl.vk.vkCmdClearDepthStencilImage(cmd, d.image.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &zero, 1,
                                            &range);
    }
    d.initialised = 1;
}

void rebuildTargetPageMap(Impl& impl) {
    impl.targetPageMap.fill(0);
    for (const auto& [key, t] : impl.targets) markPageRange(impl.targetPageMap, t.firstPage, t.pagesUsed);
}

// Destroys at once instead of deferring, so the GPU must have finished with all of these objects.
// Framebuffers go before the images they refer to.
void destroyAllTargets(Impl& impl) {
    for (FramebufferRecord& r : impl.framebufferCache)
        if (r.framebuffer != VK_NULL_HANDLE && impl.device != VK_NULL_HANDLE)
            impl.vk.vkDestroyFramebuffer(impl.device, r.framebuffer, nullptr);
    impl.framebufferCache.clear();
    for (auto& [key, t] : impl.targets) {
        if (t.layerFramebuffer != VK_NULL_HANDLE && impl.device != VK_NULL_HANDLE)
            impl.vk.vkDestroyFramebuffer(impl.device, t.layerFramebuffer, nullptr);
        t.layerFramebuffer = VK_NULL_HANDLE;
        destroyGpuImage(impl, t.layerImage);
        destroyGpuImage(impl, t.image);
        destroyGpuImage(impl, t.msaaImage);
        destroyGpuImage(impl, t.snapshotImage);
    }
    impl.targets.clear();
    // The table holds pointers into the map just cleared.
    impl.targetByPage.fill(nullptr);
    for (auto& [page, d] : impl.depths) {
        if (d.framebuffer != VK_NULL_HANDLE && impl.device != VK_NULL_HANDLE)
            impl.vk.vkDestroyFramebuffer(impl.device, d.framebuffer, nullptr);
        d.framebuffer = VK_NULL_HANDLE;
        destroyGpuImage(impl, d.image);
    }
    impl.depths.clear();
    impl.depthByPage.fill(nullptr);
    destroyGpuImage(impl, impl.blitScratch);
    destroyDeviceHandle(impl.device, impl.scratchFramebuffer, impl.vk.vkDestroyFramebuffer);
    destroyGpuImage(impl, impl.scratchColour);
    destroyGpuImage(impl, impl.scratchDepth);
}

// The size test looks at the colour image alone, since the depth image is always made to the same
// size. The content does not survive a replacement.
bool ensureScratchTarget(Impl& impl, uint32_t width, uint32_t height) {
    if (impl.scratchColour.image != VK_NULL_HANDLE && impl.scratchDepth.image != VK_NULL_HANDLE &&
        impl.scratchFramebuffer != VK_NULL_HANDLE && impl.scratchColour.width >= width &&
        impl.scratchColour.height >= height)
        return true;
    // The old objects go before the new ones are made. After a failure all three are empty, and
    // the next call starts over.
    deferFramebuffer(impl, impl.scratchFramebuffer);
    deferImage(impl, impl.scratchColour);
    deferImage(impl, impl.scratchDepth);
    const uint32_t w = std::max(64u, width), h = std::max(64u, height);
    GpuImage colour, depth;
    bool ok = createImage(impl, w, h, VK_FORMAT_R8G8B8A8_UNORM,
                          VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT |
                              VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT,
                          VK_IMAGE_ASPECT_COLOR_BIT, colour, 1, 1);
    ok = ok && createImage(impl, w, h, VK_FORMAT_D32_SFLOAT,
                           VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT,
                           VK_IMAGE_ASPECT_DEPTH_BIT, depth, 1, 1);
    VkFramebuffer fb = VK_NULL_HANDLE;
    if (ok && impl.colourDepthLoadPass[0] != VK_NULL_HANDLE) {
        const VkImageView views[2] = {colour.view, depth.view};
        fb = makeFramebuffer(impl, impl.colourDepthLoadPass[0], views, 2, w, h);
    }
    // A failed image, a missing pass and a failed framebuffer all end up here as a null fb, so one
    // clean-up covers them.
    if (fb == VK_NULL_HANDLE) {
        destroyGpuImage(impl, colour);
        destroyGpuImage(impl, depth);
        return false;
    }
    impl.scratchColour = colour;
    impl.scratchDepth = depth;
    impl.scratchFramebuffer = fb;
    return true;
}

namespace {

// The same test of currency as in overlappedByDrawnTarget, plus a valid image. It accepts null, so
// composeRegion can check both circuits before it touches them.
bool pictureCurrent(const RenderTarget* t) {
    return t != nullptr && t->imageValid && t->image.image != VK_NULL_HANDLE && t->gpuSerial != 0 &&
           t->gpuSerial >= t->reloadSerial;
}

// In pixels of the scaled image, not in the unscaled units of ComposedCircuit.
struct ImageRegion {
    uint32_t x = 0, y = 0, w = 0, h = 0;
};

// The target must not be null. The origin is held inside the image and the size cut to what
// remains: at scale 2, x 10 and width 640 in an image 1280 wide give x 20 and width 1260. The
// products are 64-bit so that large values clamp instead of wrapping.
ImageRegion circuitRegion(const Impl& impl, const ComposedCircuit& c) {
    const uint32_t W = c.target->image.width, H = c.target->image.height;
    ImageRegion r;
    r.x = uint32_t(std::min<uint64_t>(uint64_t(c.x) * impl.horizontalScale, W ? W - 1 : 0));
    r.y = uint32_t(std::min<uint64_t>(uint64_t(c.y) * impl.renderScale, H ? H - 1 : 0));
    r.w = uint32_t(std::min<uint64_t>(W - r.x, uint64_t(c.width) * impl.horizontalScale));
    r.h = uint32_t(std::min<uint64_t>(H - r.y, uint64_t(c.height) * impl.renderScale));
    return r;
}

}  // namespace

// Builds the picture in scratchColour: background first, the second circuit copied over it, then
// the first blended on top. The output size is in scaled pixels. It is set before the last step
// that can fail, so callers must go by the return value and not by a nonzero size.
bool composeRegion(Impl& impl, const ComposedCircuit& first, const ComposedCircuit& second, bool singleCircuit,
                   bool constantAlpha, uint8_t alpha, uint32_t background, uint32_t& outWidth, uint32_t& outHeight) {
    outWidth = outHeight = 0;
    if (!pictureCurrent(first.target) || (!singleCircuit && !pictureCurrent(second.target))) return false;
    const ImageRegion r1 = circuitRegion(impl, first);
    const ImageRegion r2 = singleCircuit ? r1 : circuitRegion(impl, second);
    const uint32_t w = std::max(r1.w, r2.w), h = std::max(r1.h, r2.h);
    // The result has to fit the readback buffer at four bytes per pixel: 1280 x 896 takes 4587520
    // bytes. An empty picture is refused too.
    const uint64_t bytes = uint64_t(w) * h * 4;
    if (bytes == 0 || bytes > kReadbackBufferSize) return false;
    // The slot is begun first because ensureScratchTarget may defer old objects into it.
    if (!beginFrameSlot(impl) || !ensureScratchTarget(impl, w, h)) return false;
    resolveTargetMsaa(impl, *first.target);
    if (!singleCircuit) resolveTargetMsaa(impl, *second.target);
    // A submission here comes before the clear, so the whole composition is recorded in one slot.
    if (currentSlot(impl).vertexUsed + 256 > kVertexRegionSize || currentSlot(impl).textureSetCount + 4 >= 0x4000) {
        submitFrameSlot(impl, false);
        if (!beginFrameSlot(impl)) return false;
    }

    transitionImage(impl, impl.scratchColour, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    // Red is the low byte: 0xFF8000 gives red 0, green 128/255 and blue 1.
    const VkClearColorValue bg{{float(background & 0xFF) / 255.0f, float((background >> 8) & 0xFF) / 255.0f,
                                float((background >> 16) & 0xFF) / 255.0f, 1.0f}};
    const VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    impl.vk.vkCmdClearColorImage(currentSlot(impl).commandBuffer, impl.scratchColour.image,
                                 VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &bg, 1, &range);
    // Copied without blending to the top left corner. Where this region is smaller than the
    // picture, the background stays visible.
    if (!singleCircuit && r2.w != 0 && r2.h != 0) {
        transitionImage(impl, second.target->image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
        VkImageCopy copy{};
        copy.srcSubresource = copy.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        copy.srcOffset = {int32_t(r2.x), int32_t(r2.y), 0};
        copy.extent = {r2.w, r2.h, 1};
        impl.vk.vkCmdCopyImage(currentSlot(impl).commandBuffer, second.target->image.image,
                               VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, impl.scratchColour.image,
                               VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &copy);
    }
    outWidth = w;
    outHeight = h;
    // Without a first circuit the background and the second one are already the finished picture.
    if (r1.w == 0 || r1.h == 0) return true;

    const GpuImage& src = first.target->image;
    const float W1 = float(src.width), H1 = float(src.height);
    const float x1 = float(r1.w), y1 = float(r1.h);
    // Texture coordinates of the region within the whole image: x 20 and width 640 of 1280 give
    // 0.015625 to 0.515625.
    const float u0 = float(r1.x) / W1, u1 = float(r1.x + r1.w) / W1;
    const float v0 = float(r1.y) / H1, v1 = float(r1.y + r1.h) / H1;
    const float corners[6][4] = {{0, 0, u0, v0},   {x1, 0, u1, v0},  {x1, y1, u1, v1},
                                 {0, 0, u0, v0},   {x1, y1, u1, v1}, {0, y1, u0, v1}};
    const uint64_t offset = writeQuadVertices(impl, corners);

    transitionImage(impl, first.target->image, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    transitionImage(impl, impl.scratchColour, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
    transitionImage(impl, impl.scratchDepth, VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL,
                    VK_IMAGE_ASPECT_DEPTH_BIT);
    PipelineKey key;
    // Only red, green and blue are written; alpha keeps what the clear or the copy put there.
    key.colourWriteMask = 7;
    key.blendEnable = 1;
    // The weight comes from the shader's second output: the result is first * a + below * (1 - a).
    key.srcColorFactor = VK_BLEND_FACTOR_SRC1_ALPHA;
    key.dstColorFactor = VK_BLEND_FACTOR_ONE_MINUS_SRC1_ALPHA;
    key.colorBlendOp = VK_BLEND_OP_ADD;
    const VkPipeline pipeline = getPipeline(impl, key);
    const VkDescriptorSet set = getTextureDescriptorSet(impl, src.view, 0, VK_NULL_HANDLE);
    if (pipeline == VK_NULL_HANDLE || set == VK_NULL_HANDLE) return false;
    DrawPushConstants push = quadPushConstants(w, h);
    // The constant weight scaled to 0 to 1, so 128 gives about 0.502.
    push.blendFix = float(alpha) / 255.0f;
    // Blend input C = FIX under MMOD, else the texel's alpha.
    push.alphaBlend = (constantAlpha ? 1u << 25 : 0u) | 1u;
    // The scratch images may be larger than w x h; only that part is drawn and reported.
    drawQuadPass(impl, impl.colourDepthLoadPass[0], impl.scratchFramebuffer, w, h, pipeline, set, offset, push);
    return true;
}

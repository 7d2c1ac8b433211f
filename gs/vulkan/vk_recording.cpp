// flushBatch: the batch's draw commands into the current frame slot, with render passes
// per target and every piece of state recorded only when it changes; resetBatch,
// refreshCpuMemory, the MSAA resolve and the per-entry descriptor sets.

#include "gs/vulkan/vk_recording.h"

#include <algorithm>
#include <cstring>

#include "gs/vulkan/vk_coherence.h"
#include "gs/vulkan/vk_draw_state.h"
#include "gs/vulkan/vk_layer.h"
#include "gs/vulkan/vk_pipelines.h"
#include "gs/vulkan/vk_profile.h"
#include "gs/vulkan/vk_targets.h"
#include "gs/vulkan/vk_texture_cache.h"

namespace {

using Impl = GSVulkanBackend::Impl;

// Lies outside the texture table, so entryMatches turns it down by its range check and
// recordCommand looks the texture up again.
constexpr uint32_t kNoTextureSlot = 0xFFFFFFFFu;

// Looked up anew at each use, because a submission may move impl.currentSlot and a reference kept
// across it could name the old slot.
FrameSlot& currentSlot(Impl& impl) { return impl.slots[impl.currentSlot]; }

// What one flush has recorded so far: the open pass, the state bound in it, the vertex copy in use
// and one draw held back for merging. The cached state holds for one command buffer and one pass,
// so clearBound runs when either changes.
struct Recording {
    Impl& impl;
    uint64_t bytes = 0;  // the batch's vertex bytes
    bool passOpen = false;
    RenderTarget* passTarget = nullptr;
    DepthTarget* passDepth = nullptr;
    int64_t passFbp = -1, passFbw = -1, passZbp = -1;
    uint32_t passPsm = 255;
    uint32_t passWidth = 1, passHeight = 1;
    uint32_t sampleIndex = 0;  // of the open pass
    VkPipeline boundPipeline = VK_NULL_HANDLE;
    uint64_t boundKey = ~uint64_t(0);
    VkDescriptorSet boundSet = VK_NULL_HANDLE;
    int64_t boundOffset = -1;
    bool viewportSet = false, scissorSet = false, constantsSet = false;
    VkViewport viewport{};
    VkRect2D scissor{};
    DrawPushConstants constants;
    // A draw not recorded yet. recordCommand lengthens it while the next command's vertices follow
    // directly and no state differs; drawPending writes it out.
    bool pending = false;
    uint32_t pendingFirst = 0, pendingCount = 0;
    // The serial of the slot that took the last vertex copy, which reupload compares with the
    // current slot's, and the byte offset of that copy in the vertex buffer.
    uint64_t uploadSerial = 0;
    uint64_t uploadOffset = 0;

    explicit Recording(Impl& i) : impl(i) {}

    VkCommandBuffer cmd() { return currentSlot(impl).commandBuffer; }

    // Makes the next draw record all its state again. A held draw is dropped here without being
    // recorded, so endPass calls drawPending first.
    void clearBound() {
        boundPipeline = VK_NULL_HANDLE;
        boundKey = ~uint64_t(0);
        boundSet = VK_NULL_HANDLE;
        boundOffset = -1;
        viewportSet = scissorSet = constantsSet = false;
        pending = false;
    }

    // The batch's vertices into the current slot's region (false: no room, no slot).
    bool copyVertices() {
        // The region of a slot starts at vertexBase, and vertexUsed counts the bytes earlier
        // batches took from it. On false nothing has changed, so the caller can submit the slot
        // and try again.
        FrameSlot& slot = currentSlot(impl);
        if (slot.vertexUsed + bytes > kVertexRegionSize) return false;
        uploadOffset = slot.vertexBase + slot.vertexUsed;
        // An empty batch skips the copy, since data() of an empty vector may be null.
        if (bytes) std::memcpy(static_cast<uint8_t*>(impl.vertexBuffer.mapped) + uploadOffset,
                               impl.batchVertices.data(), bytes);
        slot.vertexUsed += bytes;
        uploadSerial = slot.serial;
        return true;
    }

    // After a step that may have submitted the slot: the vertices again in the new one.
    bool reupload() {
        // An equal serial means that recording is still in the slot holding the vertices, so the
        // bindings stay good. Otherwise the new command buffer has nothing bound and needs its own
        // copy; if that slot has no room it is submitted and the next one is tried once. After
        // false the caller gives up its command.
        if (!beginFrameSlot(impl)) return false;
        if (currentSlot(impl).serial == uploadSerial) return true;
        clearBound();
        if (!copyVertices()) {
            submitFrameSlot(impl, false);
            if (!beginFrameSlot(impl) || !copyVertices()) return false;
        }
        return true;
    }

    // pendingFirst counts vertices from the start of the batch; the buffer was bound at
    // uploadOffset, so no further offset is added here.
    void drawPending() {
        if (!pending) return;
        impl.vk.vkCmdDraw(cmd(), pendingCount, 1, pendingFirst, 0);
        ++impl.recordedDrawCalls;
        pending = false;
    }

    // The held draw goes in first, since vkCmdDraw is valid only inside a render pass. Without an
    // open pass nothing happens, so callers can use it ahead of any copy, barrier or submission
    // that has to lie outside one.
    void endPass() {
        if (!passOpen) return;
        drawPending();
        impl.vk.vkCmdEndRenderPass(cmd());
        passOpen = false;
        passTarget = nullptr;
        passDepth = nullptr;
        passFbp = passFbw = passZbp = -1;
        passPsm = 255;
        passWidth = passHeight = 1;
        clearBound();
    }
};

// The scaled scissor of a command inside its target's image, as x0, y0, x1, y1.
struct Area {
    // x1 and y1 are exclusive, so x0 >= x1 or y0 >= y1 means that no pixel is covered.
    uint32_t x0, y0, x1, y1;
};
// Has to clip as recordCommand does for the real scissor, because the render area built from it
// must contain what the draws touch. With horizontal scale 2, a scissor at 10 and 100 wide in a
// target 64 wide is cut to 54, giving x0 = 20 and x1 = 128 in an image of at least 128 pixels.
Area scaledScissor(const Impl& impl, const DrawCommand& c, uint32_t imageW, uint32_t imageH) {
    const uint32_t hs = impl.horizontalScale, vs = impl.renderScale;
    const int64_t sx = std::max<int32_t>(c.scissorX, 0), sy = std::max<int32_t>(c.scissorY, 0);
    const int64_t w = std::max<int64_t>(std::min<int64_t>(int64_t(c.targetWidth) - sx, c.scissorWidth), 0);
    const int64_t h = std::max<int64_t>(std::min<int64_t>(int64_t(c.targetHeight) - sy, c.scissorHeight), 0);
    Area a;
    a.x0 = uint32_t(std::min<int64_t>(imageW, sx * hs));
    a.x1 = uint32_t(std::min<int64_t>(imageW, hs * (sx + w)));
    a.y0 = uint32_t(std::min<int64_t>(imageH, sy * vs));
    a.y1 = uint32_t(std::min<int64_t>(imageH, vs * (sy + h)));
    return a;
}

// Compares the same four values by which recordCommand decides to end a pass. The look-ahead loops
// in beginPass depend on the two agreeing.
bool samePass(const DrawCommand& a, const DrawCommand& b) {
    return a.framePage == b.framePage && a.frameWidth == b.frameWidth && a.frameFormat == b.frameFormat &&
           a.depthPage == b.depthPage;
}

// Opens the pass of command i (its target and depth buffer loaded first).
bool beginPass(Recording& rec, size_t i, RenderTarget* source, bool sourceSnapshotted) {
    // Loading, seeding and layout changes come before vkCmdBeginRenderPass, since copies and image
    // barriers of this kind belong outside a pass. The reupload calls carry the vertices along
    // when one of the steps submitted the slot. A false return leaves no pass open, and the
    // command is not drawn.
    Impl& impl = rec.impl;
    const DrawCommand& c = impl.batchCommands[i];
    RenderTarget* target =
        acquireRenderTarget(impl, c.framePage, c.frameWidth, c.frameFormat, c.targetWidth, c.targetHeight,
                            c.rowsWritten);
    if (target == nullptr) return false;
    DepthTarget* depth = acquireDepthTarget(impl, c.depthPage, c.targetWidth, c.targetHeight);
    if (depth == nullptr) return false;
    // trackLayer stores the key of the target whose depth writes went into this buffer; ~0 stands
    // for no such target.
    if (impl.frameInterp && depth->aliasTargetKey != ~uint64_t(0)) {
        // A depth buffer about to change under another target's layer: that layer takes
        // its depth guide first.
        const uint64_t key = renderTargetKey(target->firstPage, target->fbw, target->psm);
        const bool fill = (c.drawClass & drawclass::kDepthFill) != 0;
        bool writes = false;
        // Looks ahead through the commands that would share this pass and stops at the first one
        // that writes depth, because the sync cannot be made once the pass is open.
        for (size_t k = i; k < impl.batchCommands.size() && !writes; ++k) {
            const DrawCommand& n = impl.batchCommands[k];
            if (k > i && !samePass(n, c)) break;
            writes = n.depthWrite != 0;
        }
        // A depth fill syncs even when the alias is this very target; ordinary depth writes do so
        // only when the alias belongs to another one.
        if (fill || (writes && depth->aliasTargetKey != key)) syncDepthAlias(impl, *depth, key, fill);
        if (!rec.reupload()) return false;
    }
    loadTargetFromGsMemory(impl, *target);
    if (!rec.reupload()) return false;
    initDepthTarget(impl, *depth);
    // With fewer than 2 samples, or without a multisampled image, the pass draws straight into
    // target->image.
    const bool msaa = targetSampleCount(impl) >= 2 && target->msaaImage.image != VK_NULL_HANDLE;
    if (msaa && target->msaaNeedsFill) seedMsaaFromResolved(impl, *target, *depth);
    if (!rec.reupload()) return false;
    // The draws of the pass will sample this image, and its barrier has to be recorded before the
    // pass begins. When a snapshot is sampled instead, the source's own layout does not matter.
    if (source != nullptr && !sourceSnapshotted && source->image.image != VK_NULL_HANDLE)
        transitionImage(impl, source->image, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    transitionImage(impl, depth->image, VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL, VK_IMAGE_ASPECT_DEPTH_BIT);
    const VkFramebuffer fb = getTargetFramebuffer(impl, *target, *depth);
    if (fb == VK_NULL_HANDLE) return false;

    GpuImage& colour = msaa ? target->msaaImage : target->image;
    // 0 without multisampling, 1 below 4 samples, 2 from 4 samples on. It selects the render pass
    // here and goes into the pipeline key later, so that both agree on the sample count.
    const uint32_t index = msaa ? (colour.samples >= 4 ? 2 : 1) : 0;
    auto begin = vkStruct<VkRenderPassBeginInfo>(VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO);
    begin.framebuffer = fb;
    const VkClearValue zero{};
    // The clearing pass takes the whole image as its area, because a load clear reaches no pixel
    // outside the render area, and msaaNeedsClear is dropped for the whole image afterwards.
    if (msaa && target->msaaNeedsClear && impl.colourClearPass[index] != VK_NULL_HANDLE) {
        begin.renderPass = impl.colourClearPass[index];
        begin.renderArea = {{0, 0}, {colour.width, colour.height}};
        begin.clearValueCount = 1;
        begin.pClearValues = &zero;
        impl.vk.vkCmdBeginRenderPass(rec.cmd(), &begin, VK_SUBPASS_CONTENTS_INLINE);
        // No barrier is recorded on this path, so the tracked layout is set by hand to the one the
        // image has in the pass.
        colour.layout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
        target->msaaNeedsClear = 0;
    } else {
        transitionImage(impl, colour, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
        begin.renderPass = impl.colourDepthLoadPass[index];
        // Without a clearing pass the clear is made by vkCmdClearAttachments below, whose
        // rectangle must lie inside the render area; the area is therefore the whole image.
        if (msaa && target->msaaNeedsClear) {
            begin.renderArea = {{0, 0}, {colour.width, colour.height}};
        } else {
            // The union of the scissors of the commands this pass will hold.
            Area u{colour.width, colour.height, 0, 0};
            // The union starts inside out, so the first scissor that is not empty replaces it: 10
            // to 20 and 50 to 60 give 10 to 60. A later command that needs the destination ends
            // the pass before it draws, so the search stops there. If the pass ends earlier for
            // another reason, the area is merely larger than needed.
            for (size_t k = i; k < impl.batchCommands.size(); ++k) {
                const DrawCommand& n = impl.batchCommands[k];
                if (k > i && (!samePass(n, c) || n.needsDestination)) break;
                const Area a = scaledScissor(impl, n, colour.width, colour.height);
                if (a.x0 >= a.x1 || a.y0 >= a.y1) continue;
                u.x0 = std::min(u.x0, a.x0);
                u.y0 = std::min(u.y0, a.y0);
                u.x1 = std::max(u.x1, a.x1);
                u.y1 = std::max(u.y1, a.y1);
            }
            // A render area may not be zero wide or high, so when every scissor was empty the
            // whole image is taken.
            if (u.x0 >= u.x1 || u.y0 >= u.y1) u = {0, 0, colour.width, colour.height};
            begin.renderArea = {{int32_t(u.x0), int32_t(u.y0)}, {u.x1 - u.x0, u.y1 - u.y0}};
        }
        impl.vk.vkCmdBeginRenderPass(rec.cmd(), &begin, VK_SUBPASS_CONTENTS_INLINE);
        if (msaa && target->msaaNeedsClear) {
            VkClearAttachment attachment{VK_IMAGE_ASPECT_COLOR_BIT, 0, zero};
            VkClearRect rect{{{0, 0}, {colour.width, colour.height}}, 0, 1};
            impl.vk.vkCmdClearAttachments(rec.cmd(), 1, &attachment, 1, &rect);
            target->msaaNeedsClear = 0;
        }
    }
    rec.passOpen = true;
    rec.passTarget = target;
    rec.passDepth = depth;
    rec.passFbp = c.framePage;
    rec.passFbw = c.frameWidth;
    rec.passPsm = c.frameFormat;
    rec.passZbp = c.depthPage;
    // At least 1, because recordCommand divides by both.
    rec.passWidth = std::max(colour.width, 1u);
    rec.passHeight = std::max(colour.height, 1u);
    rec.sampleIndex = index;
    rec.clearBound();
    return true;
}

// Tells whether a table entry can be bound as it is: same content hashes, pack generation and
// size, a size of 0 counting as 1, and an image already in the shader-read layout, so that no
// barrier is needed and an open pass can stay open.
bool entryMatches(const Impl& impl, const DrawCommand& c, uint32_t index) {
    if (index >= impl.textureTable.size()) return false;
    const GpuTextureEntry& e = impl.textureTable[index];
    if (!e.valid || !c.hasGpuTexture || e.contentHashA != c.contentHashA || e.contentHashB != c.contentHashB ||
        e.generation != c.packGeneration || e.width != std::max<uint32_t>(c.textureWidth, 1) ||
        e.height != std::max<uint32_t>(c.textureHeight, 1) || e.image.image == VK_NULL_HANDLE ||
        e.image.layout != VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL)
        return false;
    // A 64x64 texture whose sampler key has bit 16 set needs an image with two levels or more
    // where mipmap blits are supported; a 64x8 one does not. A 1x1 image has no smaller level, so
    // it passes with one.
    const bool wantsMips = (c.samplerKey & 16) && impl.mipmapBlitSupported && c.textureWidth >= 16 &&
                           c.textureHeight >= 16;
    return !(wantsMips && e.image.mipLevels < 2 && (e.image.width > 1 || e.image.height > 1));
}

// Used where an entry is taken again without a call to acquireBatchTexture. The stamps tie the
// entry to the running batch, submission and slot, and useStamp grows with each use, so the entry
// used last has the highest value.
void touchEntry(Impl& impl, GpuTextureEntry& e) {
    e.lastUse = ++impl.useStamp;
    e.submitStamp = impl.submissionCount;
    e.batchStamp = impl.batchSerial;
    e.fenceStamp = currentSlot(impl).serial;
    e.frameSlot = impl.currentSlot;
}

// Texture pass: every textured command not sampling a target gets its table entry
// before any vertex is uploaded; runs of the same texture share one lookup.
void resolveTextures(Impl& impl) {
    // The table index the next command may share, or -1 for none. Textures A, A, B take two
    // acquisitions and A, B, A takes three, since only the latest one is remembered.
    int64_t previous = -1;
    const DrawCommand* previousCommand = nullptr;
    for (DrawCommand& c : impl.batchCommands) {
        if (!c.textured || c.textureFromTarget) continue;
        // Comparing the two commands shows that they want the same texture; entryMatches then
        // confirms that the table entry itself fits. Commands skipped above leave the run
        // unbroken.
        if (previous >= 0 && previousCommand->hasGpuTexture && c.hasGpuTexture &&
            previousCommand->contentHashA == c.contentHashA && previousCommand->contentHashB == c.contentHashB &&
            previousCommand->packGeneration == c.packGeneration && previousCommand->textureWidth == c.textureWidth &&
            previousCommand->textureHeight == c.textureHeight && entryMatches(impl, c, uint32_t(previous))) {
            touchEntry(impl, impl.textureTable[size_t(previous)]);
            c.textureSlot = uint32_t(previous);
            c.resolutionStamp = impl.submissionCount;
            previousCommand = &c;
            continue;
        }
        uint32_t slot = kNoTextureSlot;
        // If no slot is stored, the command keeps kNoTextureSlot, the run ends, and recordCommand
        // tries the acquisition once more.
        acquireBatchTexture(impl, c, &slot);
        c.textureSlot = slot;
        c.resolutionStamp = impl.submissionCount;
        if (slot != kNoTextureSlot && c.hasGpuTexture) {
            previous = slot;
            previousCommand = &c;
        } else {
            previous = -1;
            previousCommand = nullptr;
        }
    }
}

// The sample index comes from the open pass and not from the command, because a pipeline must be
// compatible with the render pass it draws in.
PipelineKey keyOf(const DrawCommand& c, uint32_t sampleIndex) {
    PipelineKey k;
    k.colourWriteMask = c.colourWriteMask;
    k.blendEnable = c.blendEnable;
    k.srcColorFactor = c.srcFactor;
    k.dstColorFactor = c.dstFactor;
    k.colorBlendOp = c.blendOp;
    k.depthTest = c.depthTest;
    k.depthWrite = c.depthWrite;
    k.depthCompare = c.depthCompare;
    k.lines = c.lines;
    k.sampleIndex = static_cast<uint8_t>(sampleIndex);
    return k;
}

// A sampled render target narrower textures wrap or clamp inside.
void limitToTexture(DrawCommand& c, uint32_t Wt, uint32_t Ht) {
    // A sampler wraps and clamps at the edges of the whole image, which is larger than the texture
    // the command asked for. The smaller edge is therefore passed in the push constants and the
    // mode in texWord is changed to one that uses it.
    DrawPushConstants& p = c.push;
    const bool linear = (c.samplerKey & 4) != 0;
    // Width 256 in a target 640 wide gives m = 255. Mode 1 becomes 2 with 255 in the upper half of
    // regionU, and mode 0 becomes 3 with 255 in the lower half. Modes 2 and 3 stay as they are.
    if (c.textureWidth < Wt) {
        const uint32_t w = c.textureWidth, m = w >= 2 ? (w - 1) & 0x3FF : 0;
        const uint32_t wms = p.texWord & 3;
        if (wms == 1) {
            p.texWord = (p.texWord & ~3u) | 2;
            p.regionU = m << 16;
        } else if (wms == 0) {
            p.texWord = (p.texWord & ~3u) | 3;
            p.regionU = m;
            // This changes the command's sampler key, so it has to happen before recordCommand
            // looks for a descriptor set with that key.
            c.samplerKey &= ~uint8_t(2);
            if (linear) p.flags |= pixelflag::kWrapLimitU;
        }
    }
    // The same for the other axis, whose mode sits two bits higher in texWord: 8 and 12 are modes
    // 2 and 3 shifted left by two.
    if (c.textureHeight < Ht) {
        const uint32_t h = c.textureHeight, m = h >= 2 ? (h - 1) & 0x3FF : 0;
        const uint32_t wmt = (p.texWord >> 2) & 3;
        if (wmt == 1) {
            p.texWord = (p.texWord & ~12u) | 8;
            p.regionV = m << 16;
        } else if (wmt == 0) {
            p.texWord = (p.texWord & ~12u) | 12;
            p.regionV = m;
            c.samplerKey &= ~uint8_t(1);
            if (linear) p.flags |= pixelflag::kWrapLimitV;
        }
    }
}

// Frame-interpolation bookkeeping of a drawn command, by its draw class: a large fill
// starts the target's layer afresh, depth-tested draws make it wait for depth, and
// later draws over tested depth are queued for the layer replay.
void trackLayer(Recording& rec, size_t i, VkDescriptorSet set, bool fromSlot, VkImageView view, VkImageView second,
                const RenderTarget* source) {
    Impl& impl = rec.impl;
    RenderTarget* t = rec.passTarget;
    if (t == nullptr) return;
    const DrawCommand& c = impl.batchCommands[i];
    const uint64_t key = renderTargetKey(t->firstPage, t->fbw, t->psm);
    // The classes are tested in this order, so a command marked as a fill and as depth-used counts
    // as a fill. Draws already queued for this target are dropped along with the layer content
    // they belonged to.
    if (c.drawClass & drawclass::kFill) {
        t->layerNeedsClear = 1;
        t->layerWritten = 0;
        t->depthTested = 0;
        t->waitsForDepth = 0;
        std::erase_if(impl.layerRecords, [key](const LayerDrawRecord& r) { return r.targetKey == key; });
    } else if (c.drawClass & drawclass::kDepthUsed) {
        t->depthTested = 1;
        // A draw that only tests depth sets depthTested and no more. One that writes depth also
        // ties the buffer to this target, which is the key beginPass and recordCommand look at
        // before that depth changes.
        if (c.depthWrite && rec.passDepth != nullptr) {
            t->waitsForDepth = 1;
            t->depthPage = c.depthPage;
            rec.passDepth->aliasTargetKey = key;
        }
    } else if ((c.drawClass & drawclass::kLayer) && t->depthTested) {
        LayerDrawRecord r;
        // The index stays good until the replay because batchCommands is cleared by resetBatch,
        // which clears these records too.
        r.commandIndex = i;
        r.descriptorSet = set;
        r.setSerial = currentSlot(impl).serial;
        r.textureView = view;
        r.destinationView = second;
        r.targetKey = key;
        r.sampledTargetKey = source != nullptr ? renderTargetKey(source->firstPage, source->fbw, source->psm)
                                               : ~uint64_t(0);
        r.samplesTarget = c.textureFromTarget;
        // True for a set kept by a texture entry, which comes from the persistent pool and so does
        // not depend on the slot named by setSerial.
        r.persistentSet = !fromSlot && set != impl.fixedSet;
        impl.layerRecords.push_back(r);
    }
}

// Settles the images, the destination copy and the kind of descriptor set first, because each of
// these may end the pass or submit the slot; then opens the pass if needed and records the state
// that changed. An early return gives up this command alone, and flushBatch goes on with the next.
void recordCommand(Recording& rec, size_t i, const std::vector<uint64_t>& nextTag) {
    Impl& impl = rec.impl;
    DrawCommand& c = impl.batchCommands[i];
    // Set ahead of the loads and submissions this command may cause; flushBatch puts it back to ~0
    // after the last command.
    impl.currentDrawTag = nextTag[i];
    // The fallback view stands in for either image the command does not use or could not get, so
    // both bindings of the set have a view.
    VkImageView view = impl.fallbackImage.view, second = impl.fallbackImage.view;
    bool sampledOwn = false, snapshotted = false;
    RenderTarget* source = nullptr;
    GpuTextureEntry* entry = nullptr;
    const uint32_t hs = impl.horizontalScale, vs = impl.renderScale;

    if (c.textured && c.textureFromTarget) {
        source = findTarget(impl, c.sourcePage, c.sourceWidth, c.sourceFormat);
        if (source != nullptr) {
            // The command samples the target it draws into, a source width of 0 counting as 1. The
            // draw then reads a snapshot, taken after the pass has ended; if the snapshot fails,
            // the view stays the fallback.
            const bool own = c.sourcePage == c.framePage && std::max(c.sourceWidth, 1u) == c.frameWidth &&
                             c.sourceFormat == c.frameFormat;
            if (own) {
                rec.endPass();
                loadTargetFromGsMemory(impl, *source);
                if (!rec.reupload()) return;
                if (snapshotTargetColor(impl, *source) && source->snapshotImage.view != VK_NULL_HANDLE) {
                    view = source->snapshotImage.view;
                    sampledOwn = true;
                    snapshotted = true;
                }
            } else {
                // The open pass can go on only if the source is readable as it is: not the pass's
                // own target, loaded, resolved and in the shader-read layout. Otherwise the pass
                // ends, and the content is loaded first, resolved next and made readable last.
                if (source == rec.passTarget || !source->imageValid || source->needsReload ||
                    (targetSampleCount(impl) > 1 && source->msaaDirty) ||
                    source->image.layout != VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL) {
                    rec.endPass();
                    loadTargetFromGsMemory(impl, *source);
                    if (!rec.reupload()) return;
                    resolveTargetMsaa(impl, *source);
                    transitionImage(impl, source->image, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
                }
                view = source->image.view;
            }
            const uint32_t Wt = std::max(source->allocWidth, 1u), Ht = std::max(source->allocHeight, 1u);
            // Coordinates counted in texels are divided by the target's size. The others are
            // fractions of the command's texture and shrink to its share of the target: 256 in 640
            // gives 0.4.
            if (c.push.flags & pixelflag::kFst) {
                c.push.texScale[0] = 1.0f / float(Wt);
                c.push.texScale[1] = 1.0f / float(Ht);
            } else {
                c.push.texScale[0] = float(c.textureWidth) / float(Wt);
                c.push.texScale[1] = float(c.textureHeight) / float(Ht);
            }
            limitToTexture(c, Wt, Ht);
            // The low four bits keep the two modes, with the width from bit 4, the height from bit
            // 16 and the vertical scale from bit 28. The limits keep each value inside its field:
            // 640x448 at scale 2 gives 0x21C02800 plus the modes. The horizontal scale goes into
            // the top four bits of flags.
            c.push.texWord = (c.push.texWord & 0xF) | (std::min(Wt, 4095u) << 4) | (std::min(Ht, 4095u) << 16) |
                             (std::min(vs, 15u) << 28);
            c.push.flags = (c.push.flags & 0x0FFFFFFFu) | (std::min(hs, 15u) << 28);
        }
    } else if (c.textured) {
        // Checked again, because an acquisition for another command since resolveTextures may have
        // changed the table.
        if (entryMatches(impl, c, c.textureSlot)) {
            entry = &impl.textureTable[c.textureSlot];
            touchEntry(impl, *entry);
        } else {
            bool resident = false;
            if (c.hasGpuTexture) {
                const uint64_t key = textureKeyHash(c.contentHashA, c.contentHashB, std::max(c.textureWidth, 1u),
                                                    std::max(c.textureHeight, 1u), c.packGeneration);
                auto it = impl.textureByKey.find(key);
                resident = it != impl.textureByKey.end() && entryMatches(impl, c, it->second);
            }
            // A texture that still has to be brought in needs copies outside a pass. When the
            // table already holds a fitting one, the pass stays open and later draws can share it.
            if (!resident) rec.endPass();
            uint32_t slot = kNoTextureSlot;
            acquireBatchTexture(impl, c, &slot);
            if (!rec.reupload()) return;
            c.textureSlot = slot;
            if (slot != kNoTextureSlot) entry = &impl.textureTable[slot];
        }
        if (entry != nullptr && entry->image.view != VK_NULL_HANDLE) {
            view = entry->image.view;
            if (c.textureWidth > 0 && c.textureHeight > 0 &&
                (entry->image.width > c.textureWidth || entry->image.height > c.textureHeight)) {
                // How many image pixels stand for one texel, by whole division and kept within 1
                // to 15 to fit four bits: an image 1024 wide for a texture 256 wide gives 4, and
                // one 300 wide gives 1.
                const uint32_t sx = std::clamp(entry->image.width / c.textureWidth, 1u, 15u);
                const uint32_t sy = std::clamp(entry->image.height / c.textureHeight, 1u, 15u);
                c.push.flags = (c.push.flags & 0x0FFFFFFFu) | (sx << 28);
                c.push.texWord = (c.push.texWord & 0x0FFFFFFFu) | (sy << 28);
            }
        } else {
            entry = nullptr;
        }
    }

    // The draw reads the pixels it draws over, so the pass ends and a copy of the target becomes
    // the second image. A snapshot already taken above is of this same target and serves both
    // purposes.
    if (c.needsDestination) {
        rec.endPass();
        RenderTarget* frame = acquireRenderTarget(impl, c.framePage, c.frameWidth, c.frameFormat, c.targetWidth,
                                                  c.targetHeight, c.rowsWritten);
        if (frame == nullptr) return;
        loadTargetFromGsMemory(impl, *frame);
        if (!rec.reupload()) return;
        if (!snapshotted) snapshotTargetColor(impl, *frame);
        if (source != nullptr && !snapshotted && source->image.image != VK_NULL_HANDLE)
            transitionImage(impl, source->image, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
        second = frame->snapshotImage.view != VK_NULL_HANDLE ? frame->snapshotImage.view : impl.fallbackImage.view;
    }

    // While the pass stays open beginPass does not run, so its depth sync would be missed. A
    // target still waiting for this depth gets it here before the fill overwrites it, and the pass
    // is opened again below.
    if (impl.frameInterp && (c.drawClass & drawclass::kDepthFill) && rec.passOpen && rec.passDepth != nullptr &&
        rec.passZbp == int64_t(c.depthPage) && rec.passDepth->aliasTargetKey != ~uint64_t(0)) {
        auto it = impl.targets.find(rec.passDepth->aliasTargetKey);
        if (it != impl.targets.end() && it->second.waitsForDepth) {
            DepthTarget* depth = rec.passDepth;
            rec.endPass();
            convertDepthToColour(impl, it->second, *depth);
            if (!rec.reupload()) return;
        }
    }

    VkDescriptorSet set = VK_NULL_HANDLE;
    bool fromSlot = false;
    // Plain draws share one fixed set, and textured draws without a destination copy use the set
    // kept by their entry. The rest, and entries for which textureDescriptorSet returns null, take
    // a set from the slot.
    if (!c.textured && !c.needsDestination) {
        set = impl.fixedSet;
    } else if (entry != nullptr && !c.needsDestination) {
        set = textureDescriptorSet(impl, *entry, c.samplerKey);
    }
    if (set == VK_NULL_HANDLE && (c.textured || c.needsDestination)) {
        fromSlot = true;
        // With the slot's sets used up and none cached for these images, recording moves to
        // another slot. Queued layer draws are replayed before the submission, while the vertices
        // at uploadOffset still belong to the slot being recorded.
        if (currentSlot(impl).textureSetCount >= kTextureSetLimit &&
            !textureDescriptorSetCached(impl, view, c.samplerKey, second)) {
            rec.endPass();
            if (!impl.layerRecords.empty()) drawLayerCommands(impl, rec.uploadOffset);
            submitFrameSlot(impl, false);
            if (!beginFrameSlot(impl) || !rec.reupload()) return;
        }
    }

    if (rec.passOpen && !(rec.passFbp == int64_t(c.framePage) && rec.passFbw == int64_t(c.frameWidth) &&
                          rec.passPsm == c.frameFormat && rec.passZbp == int64_t(c.depthPage)))
        rec.endPass();
    if (!rec.passOpen && !beginPass(rec, i, snapshotted ? nullptr : source, snapshotted)) return;
    // Tested after the pass is open, so even a command without vertices has its target loaded and
    // a due clear carried out.
    if (c.vertexCount == 0) return;

    // The draw.
    VkCommandBuffer cmd = rec.cmd();
    const VkViewport viewport{0.0f, 0.0f, float(c.targetWidth * hs), float(c.targetHeight * vs), 0.0f, 1.0f};
    // The first pair is in the command's own size and the second in pixels of the image: a target
    // 640 wide at scale 2 in an image 1280 wide gives 1/640 and 1/1280. They are filled in before
    // the constants are compared below.
    c.push.inverseTarget[0] = 1.0f / float(std::max(c.targetWidth, 1u));
    c.push.inverseTarget[1] = 1.0f / float(std::max(c.targetHeight, 1u));
    c.push.inverseDestination[0] = 1.0f / float(rec.passWidth);
    c.push.inverseDestination[1] = 1.0f / float(rec.passHeight);
    c.sampleIndex = static_cast<uint8_t>(rec.sampleIndex);
    const PipelineKey key = keyOf(c, rec.sampleIndex);
    const uint64_t packed = packPipelineKey(key);
    VkPipeline pipeline = rec.boundPipeline;
    if (packed != rec.boundKey) pipeline = getPipeline(impl, key);
    if (pipeline == VK_NULL_HANDLE) return;
    // Fetched this late because beginPass may have moved recording to another slot, and the set
    // has to come from the one the draw goes into.
    if (fromSlot) set = getTextureDescriptorSet(impl, view, c.samplerKey, second);
    if (set == VK_NULL_HANDLE) return;
    // Cut to the target before scaling: a scissor at 600 and 100 wide in a target 640 wide keeps
    // 40, which at scale 2 becomes offset 1200 and width 80.
    const int64_t sx = std::max(c.scissorX, 0), sy = std::max(c.scissorY, 0);
    const int64_t sw = std::max<int64_t>(std::min<int64_t>(c.scissorWidth, int64_t(c.targetWidth) - sx), 0);
    const int64_t sh = std::max<int64_t>(std::min<int64_t>(c.scissorHeight, int64_t(c.targetHeight) - sy), 0);
    const VkRect2D scissor{{int32_t(sx * hs), int32_t(sy * vs)}, {uint32_t(sw * hs), uint32_t(sh * vs)}};

    const bool sameViewport = rec.viewportSet && std::memcmp(&rec.viewport, &viewport, sizeof(viewport)) == 0;
    const bool sameScissor = rec.scissorSet && std::memcmp(&rec.scissor, &scissor, sizeof(scissor)) == 0;
    const bool sameConstants = rec.constantsSet && std::memcmp(&rec.constants, &c.push, sizeof(c.push)) == 0;
    const bool sameBinding = rec.boundOffset == int64_t(rec.uploadOffset);
    // Joins the held draw when nothing differs and the vertices continue it: a held draw of
    // vertices 0 to 5 and a command starting at 6 with 6 more become one draw of 12.
    if (sameBinding && sameViewport && packed == rec.boundKey && set == rec.boundSet && sameScissor &&
        sameConstants && !c.needsDestination && !sampledOwn && rec.pending &&
        rec.pendingFirst + rec.pendingCount == c.firstVertex) {
        rec.pendingCount += c.vertexCount;
    } else {
        // Has to come before the state changes below, or the held vertices would be drawn with the
        // state of this command.
        rec.drawPending();
        if (!sameBinding) {
            const VkDeviceSize offset = rec.uploadOffset;
            impl.vk.vkCmdBindVertexBuffers(cmd, 0, 1, &impl.vertexBuffer.buffer, &offset);
            rec.boundOffset = int64_t(rec.uploadOffset);
        }
        if (!sameViewport) {
            impl.vk.vkCmdSetViewport(cmd, 0, 1, &viewport);
            rec.viewport = viewport;
            rec.viewportSet = true;
        }
        if (packed != rec.boundKey) {
            impl.vk.vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
            rec.boundPipeline = pipeline;
            rec.boundKey = packed;
        }
        if (set != rec.boundSet) {
            impl.vk.vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, impl.mainPipelineLayout, 0, 1, &set,
                                            0, nullptr);
            rec.boundSet = set;
        }
        if (!sameScissor) {
            impl.vk.vkCmdSetScissor(cmd, 0, 1, &scissor);
            rec.scissor = scissor;
            rec.scissorSet = true;
        }
        if (!sameConstants) {
            impl.vk.vkCmdPushConstants(cmd, impl.mainPipelineLayout,
                                       VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT, 0, sizeof(c.push),
                                       &c.push);
            rec.constants = c.push;
            rec.constantsSet = true;
        }
        rec.pending = true;
        rec.pendingFirst = c.firstVertex;
        rec.pendingCount = c.vertexCount;
        // A draw reading the destination copy or its own snapshot stands alone.
        if (c.needsDestination || sampledOwn) rec.drawPending();
    }
    // The draw went into the multisampled image, so target->image is out of date until
    // resolveTargetMsaa runs.
    if (rec.sampleIndex != 0) rec.passTarget->msaaDirty = 1;
    // A write serial of 0 means that the command carries none; the maximum keeps the value from
    // going back.
    if (c.writeSerial != 0) rec.passTarget->submittedSerial = std::max(rec.passTarget->submittedSerial, c.writeSerial);
    if (impl.frameInterp) trackLayer(rec, i, set, fromSlot, view, second, source);
}

}  // namespace

void resetBatch(Impl& impl) {
    impl.batchCommands.clear();
    impl.batchVertices.clear();
    impl.uploads.clear();
    impl.uploadTexels.clear();
    impl.uploadByKey.clear();
    impl.batchTextureCount = 0;
    impl.layerRecords.clear();
    impl.batchWrittenPages.fill(0);
    impl.batchSampledPages.fill(0);
    impl.batch = BatchState{};
    impl.batchContinues = false;
    // Before the serial would wrap to 0, the stamps compared with it are cleared and counting
    // restarts at 1, so that a stamp from an old batch cannot equal a new serial.
    if (impl.batchSerial == ~uint64_t(0)) {
        impl.frameSerials.fill(0);
        for (GpuTextureEntry& e : impl.textureTable) e.batchStamp = 0;
        impl.batchSerial = 1;
    } else {
        ++impl.batchSerial;
    }
}

// Textures are resolved before the vertices are copied, since an upload may submit the slot and
// leave an earlier copy behind. Every way out after the empty check resets the batch, also when no
// slot can be begun and nothing is drawn.
void flushBatch(Impl& impl) {
    flushPendingQuad(impl);
    if (impl.batchCommands.empty()) return;
    VulkanProfileScope profile(vulkanProfileCounters().rec);
    Recording rec(impl);
    // Rounded down to a multiple of 32, so each copy moves vertexUsed by such a multiple.
    rec.bytes = (uint64_t(impl.batchVertices.size()) * sizeof(GpuVertex)) & ~uint64_t(31);
    // A batch larger than a whole region would not fit even into an empty slot, so it is dropped.
    if (!beginFrameSlot(impl) || rec.bytes > kVertexRegionSize) {
        resetBatch(impl);
        return;
    }
    resolveTextures(impl);
    if (!beginFrameSlot(impl)) {
        resetBatch(impl);
        return;
    }
    // A new slot is taken now if the vertices do not fit or no more than 1024 descriptor sets are
    // left, which makes a change of slot, with a second vertex copy, less likely in the middle of
    // the batch.
    if (currentSlot(impl).vertexUsed + rec.bytes > kVertexRegionSize ||
        currentSlot(impl).textureSetCount + 1024 >= kTextureSetLimit) {
        submitFrameSlot(impl, false);
        if (!beginFrameSlot(impl)) {
            resetBatch(impl);
            return;
        }
    }
    rec.copyVertices();

    // The write serial of the first command at or after each one that carries one.
    std::vector<uint64_t> nextTag(impl.batchCommands.size());
    // Walked from the end: write serials 0, 5, 0, 7, 0 give the tags 5, 5, 7, 7 and ~0, the last
    // because no serial follows.
    uint64_t tag = ~uint64_t(0);
    for (size_t i = impl.batchCommands.size(); i-- > 0;) {
        if (impl.batchCommands[i].writeSerial != 0) tag = impl.batchCommands[i].writeSerial;
        nextTag[i] = tag;
    }
    for (size_t i = 0; i < impl.batchCommands.size(); ++i) {
        recordCommand(rec, i, nextTag);
        // A command may have left its slot submitted. The next one needs a slot that is recording,
        // and without one the rest of the batch is given up.
        if (!currentSlot(impl).recording && !beginFrameSlot(impl)) break;
    }
    impl.currentDrawTag = ~uint64_t(0);
    // Records the last held draw and closes the pass before the layer replay starts.
    rec.endPass();
    if (!impl.layerRecords.empty()) {
        // The layer replay draws from this batch's vertices: into the current slot when
        // a submission moved recording on.
        if (beginFrameSlot(impl) && rec.reupload()) drawLayerCommands(impl, rec.uploadOffset);
        impl.layerRecords.clear();
    }
    resetBatch(impl);
}

// The batch is flushed first so that its draws are part of what is read back.
void refreshCpuMemory(Impl& impl) {
    flushBatch(impl);
    if (impl.gpuDataPending) {
        std::vector<RenderTarget*> list;
        for (auto& [key, t] : impl.targets)
            if (t.syncedSerial < t.gpuSerial) list.push_back(&t);
        // Oldest content first, so where two targets cover the same memory the newer one is
        // written last: serials 9 and 4 are read back as 4, then 9.
        std::stable_sort(list.begin(), list.end(),
                         [](const RenderTarget* a, const RenderTarget* b) { return a->gpuSerial < b->gpuSerial; });
        for (RenderTarget* t : list) readBackTarget(impl, *t, false);
    }
    submitFrameSlot(impl, true);
}

// Must be called outside a render pass, where vkCmdResolveImage is allowed. If no slot can be
// begun, msaaDirty stays set and a later call tries again. The resolved image is left in the
// transfer layout, so a caller that samples it changes the layout afterwards.
void resolveTargetMsaa(Impl& impl, RenderTarget& t) {
    if (targetSampleCount(impl) < 2 || !t.msaaDirty || t.msaaImage.image == VK_NULL_HANDLE ||
        t.image.image == VK_NULL_HANDLE || !beginFrameSlot(impl))
        return;
    transitionImage(impl, t.msaaImage, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
    transitionImage(impl, t.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    VkImageResolve region{};
    region.srcSubresource = region.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.extent = {t.image.width, t.image.height, 1};
    impl.vk.vkCmdResolveImage(currentSlot(impl).commandBuffer, t.msaaImage.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                              t.image.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
    t.msaaDirty = 0;
}

// An entry keeps up to four sets, one for each sampler key it was drawn with. Null means that the
// entry is full or no set could be had, and recordCommand then uses a set from the slot.
VkDescriptorSet textureDescriptorSet(Impl& impl, GpuTextureEntry& e, SamplerKey key) {
    for (uint8_t i = 0; i < e.descriptorCount; ++i)
        if (e.descriptors[i].samplerKey == key) return e.descriptors[i].set;
    if (impl.persistentPool == VK_NULL_HANDLE || e.descriptorCount >= 4) return VK_NULL_HANDLE;
    VkDescriptorSet set = VK_NULL_HANDLE;
    // Returned sets are used up before a new one is allocated, and the limit of 8192 counts
    // allocations, not reuse. The old content of a returned set does not matter, because it is
    // written again below.
    if (!impl.freeSets.empty()) {
        set = impl.freeSets.back();
        impl.freeSets.pop_back();
    } else {
        if (impl.persistentSetCount >= 8192) return VK_NULL_HANDLE;
        auto alloc = vkStruct<VkDescriptorSetAllocateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO);
        alloc.descriptorPool = impl.persistentPool;
        alloc.descriptorSetCount = 1;
        alloc.pSetLayouts = &impl.textureSetLayout;
        if (impl.vk.vkAllocateDescriptorSets(impl.device, &alloc, &set) != VK_SUCCESS) return VK_NULL_HANDLE;
        ++impl.persistentSetCount;
    }
    // The second image is the fallback, since recordCommand takes these sets only for draws
    // without a destination copy.
    writeTextureSet(impl, set, samplerForKey(impl, key), e.image.view, impl.fallbackImage.view);
    e.descriptors[e.descriptorCount++] = {key, set};
    return set;
}

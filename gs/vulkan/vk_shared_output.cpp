// The shared output slots and prepareSharedOutput (fence form, opaque fds).

#include "gs/vulkan/vk_shared_output.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "gs/vulkan/vk_display_capture.h"
#include "gs/vulkan/vk_layer.h"
#include "gs/vulkan/vk_recording.h"
#include "gs/vulkan/vk_targets.h"

namespace {

using Impl = GSVulkanBackend::Impl;

// Bits 5 and 7 of state.pmode. With kSlbg set, a blend does without a second circuit's target.
constexpr uint64_t kMmod = 1u << 5, kSlbg = 1u << 7;

// Resets the descriptor to -1, so closing the same slot twice cannot close a number the process
// has since reused.
void closeFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// A device-local RGBA8 image, dedicated memory exported as an opaque fd, no view.
bool createExportableImage(Impl& impl, uint32_t width, uint32_t height, GpuImage& out, uint64_t& size, int& fd) {
    // The outputs are emptied first, so each failure return leaves the caller with no image, size
    // 0 and descriptor -1.
    out = GpuImage{};
    size = 0;
    fd = -1;
    if (impl.getMemoryFd == nullptr) return false;
    auto external = vkStruct<VkExternalMemoryImageCreateInfo>(VK_STRUCTURE_TYPE_EXTERNAL_MEMORY_IMAGE_CREATE_INFO);
    external.handleTypes = VK_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_FD_BIT;
    auto info = vkStruct<VkImageCreateInfo>(VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO);
    info.pNext = &external;
    info.imageType = VK_IMAGE_TYPE_2D;
    info.format = VK_FORMAT_R8G8B8A8_UNORM;
    info.extent = {width, height, 1};
    info.mipLevels = 1;
    info.arrayLayers = 1;
    info.samples = VK_SAMPLE_COUNT_1_BIT;
    info.tiling = VK_IMAGE_TILING_OPTIMAL;
    info.usage = VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    if (impl.vk.vkCreateImage(impl.device, &info, nullptr, &out.image) != VK_SUCCESS) {
        // Vulkan does not promise a usable handle after a failed create, and the slot checks treat
        // a non-null handle as a real image.
        out.image = VK_NULL_HANDLE;
        return false;
    }
    out.width = width;
    out.height = height;
    // The allocation's chain is export info, then dedicated info. Dedicated memory belongs to this
    // one image, and the importer needs its exact allocation size, which is why bindImageMemory
    // reports it.
    auto dedicated = vkStruct<VkMemoryDedicatedAllocateInfo>(VK_STRUCTURE_TYPE_MEMORY_DEDICATED_ALLOCATE_INFO);
    dedicated.image = out.image;
    auto exported = vkStruct<VkExportMemoryAllocateInfo>(VK_STRUCTURE_TYPE_EXPORT_MEMORY_ALLOCATE_INFO);
    exported.pNext = &dedicated;
    exported.handleTypes = VK_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_FD_BIT;
    VkDeviceSize allocated = 0;
    bool ok = bindImageMemory(impl, out, &exported, &allocated);
    if (ok) {
        auto get = vkStruct<VkMemoryGetFdInfoKHR>(VK_STRUCTURE_TYPE_MEMORY_GET_FD_INFO_KHR);
        get.memory = out.memory;
        get.handleType = VK_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_FD_BIT;
        // On success the new descriptor belongs to this process; it stays in the slot until
        // destroySharedSlots closes it.
        ok = impl.getMemoryFd(impl.device, &get, &fd) == VK_SUCCESS && fd >= 0;
        if (!ok) fd = -1;
    }
    if (!ok) {
        closeFd(fd);
        destroyGpuImage(impl, out);
        return false;
    }
    size = allocated;
    return true;
}

// The flag and the cached info go together: the info carries descriptor numbers that mean nothing
// once the slots are destroyed.
void clearSharedCache(Impl& impl) {
    impl.sharedOutputCacheValid = false;
    impl.shared.cachedInfo = SharedOutputInfo{};
}

// Barrier from the image's layout to `layout` without waiting for earlier reads: the
// presenter's fence on this slot ordered GL's use before this call.
void toTransferDestination(Impl& impl, GpuImage& image) {
    auto barrier = vkStruct<VkImageMemoryBarrier>(VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER);
    // On a fresh slot image the old layout is undefined, which lets the driver discard the
    // contents. That is fine here because the copy, blit or clear that follows writes the whole
    // image.
    barrier.oldLayout = static_cast<VkImageLayout>(image.layout);
    barrier.newLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
    barrier.srcAccessMask = 0;
    barrier.dstAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    barrier.srcQueueFamilyIndex = barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.image = image.image;
    barrier.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    impl.vk.vkCmdPipelineBarrier(impl.slots[impl.currentSlot].commandBuffer, VK_PIPELINE_STAGE_TRANSFER_BIT,
                                 VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr, 0, nullptr, 1, &barrier);
    // The tracked layout changes when the barrier is recorded, not when the GPU runs it. If the
    // submission then fails, submitSharedOutput has to set it back.
    image.layout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
}

// Runs the pending depth conversion for a target before its layer is shared. The page test guards
// the array index, and the key comparison rejects a depth target that is now tied to a different
// colour target.
void refreshLayerDepth(Impl& impl, RenderTarget& source) {
    if (!impl.frameInterp || !source.waitsForDepth || source.depthPage >= 512) return;
    DepthTarget* depth = impl.depthByPage[source.depthPage];
    if (depth == nullptr) return;
    if (depth->aliasTargetKey != renderTargetKey(source.firstPage, source.fbw, source.psm)) return;
    convertDepthToColour(impl, source, *depth);
}

// Fills imageB with the displayed part of the source's layer image, or with opaque black if there
// is no written layer or the region is empty. Either way the image has defined contents and ends
// in the shader-read layout. A frame slot must already be recording.
void fillLayer(Impl& impl, GpuImage& imageB, RenderTarget* source, DisplayRegion layer) {
    VkCommandBuffer cmd = impl.slots[impl.currentSlot].commandBuffer;
    toTransferDestination(impl, imageB);
    bool copied = false;
    if (source != nullptr && source->layerWritten && source->layerImage.image != VK_NULL_HANDLE) {
        const GpuImage& li = source->layerImage;
        // The origin is clamped to the last column so that the subtraction below cannot wrap. With
        // a width of 640 and layer.x of 700, x becomes 639 and w at most 1; a zero-sized image
        // gives w of 0 and falls through to the clear.
        const uint32_t x = std::min(li.width ? li.width - 1 : 0, layer.x);
        const uint32_t w = std::min(li.width - x, layer.w);
        const uint32_t y = std::min(li.height ? li.height - 1 : 0, layer.y);
        const uint32_t h = std::min(li.height - y, layer.h);
        if (w != 0 && h != 0) {
            transitionImage(impl, source->layerImage, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
            cmd = impl.slots[impl.currentSlot].commandBuffer;
            if (w == imageB.width && h == imageB.height) {
                VkImageCopy copy{};
                copy.srcSubresource = copy.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
                copy.srcOffset = {int32_t(x), int32_t(y), 0};
                copy.extent = {w, h, 1};
                impl.vk.vkCmdCopyImage(cmd, li.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, imageB.image,
                                       VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &copy);
            } else {
                // The sizes differ when fitLayerSize has shrunk the layer, for example from
                // 1280x720 to 960x540. Nearest filtering picks existing layer values instead of
                // mixing neighbours. The first destination offset stays zero from the initialiser.
                VkImageBlit blit{};
                blit.srcSubresource = blit.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
                blit.srcOffsets[0] = {int32_t(x), int32_t(y), 0};
                blit.srcOffsets[1] = {int32_t(x + w), int32_t(y + h), 1};
                blit.dstOffsets[1] = {int32_t(imageB.width), int32_t(imageB.height), 1};
                impl.vk.vkCmdBlitImage(cmd, li.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, imageB.image,
                                       VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &blit, VK_FILTER_NEAREST);
            }
            copied = true;
        }
    }
    if (!copied) {
        const VkClearColorValue colour{{0.0f, 0.0f, 0.0f, 1.0f}};
        const VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        impl.vk.vkCmdClearColorImage(cmd, imageB.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &colour, 1, &range);
    }
    transitionImage(impl, imageB, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
}

// Ends and submits the frame slot, then waits for it: the fence form hands out only a
// finished picture. A failed submission leaves nothing to wait for (the slot is
// marked failed, as any failed submission) and the picture is not handed out.
bool submitAndWait(Impl& impl) {
    FrameSlot& slot = impl.slots[impl.currentSlot];
    const uint32_t index = impl.currentSlot;
    const VkResult ended = impl.vk.vkEndCommandBuffer(slot.commandBuffer);
    // Cleared even if ending failed, so the slot no longer counts as being recorded.
    slot.recording = 0;
    if (ended != VK_SUCCESS) std::fprintf(stderr, "[vk-err] vkEndCommandBuffer failed: %d\n", int(ended));
    auto submit = vkStruct<VkSubmitInfo>(VK_STRUCTURE_TYPE_SUBMIT_INFO);
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &slot.commandBuffer;
    // Starts as a failure, so both a forced failure and a command buffer that did not end take the
    // error path below without reaching the queue.
    VkResult submitted = VK_ERROR_DEVICE_LOST;
    // Each count of failSubmissions replaces one real submission with a failure.
    if (impl.shared.failSubmissions != 0) --impl.shared.failSubmissions;
    else if (ended == VK_SUCCESS) submitted = impl.vk.vkQueueSubmit(impl.queue, 1, &submit, slot.fence);
    // The ring moves on whether or not the submission worked; slot and index still refer to the
    // one just ended.
    impl.currentSlot = (impl.currentSlot + 1) % kFrameSlotCount;
    if (submitted != VK_SUCCESS) {
        std::fprintf(stderr, "[vk-err] vkQueueSubmit (shared GL) failed: %d\n", int(submitted));
        // The fence of a failed submission will not be signalled, so waiting for it as if it were
        // submitted would hang.
        slot.submitted = 0;
        slot.submitFailed = 1;
        return false;
    }
    slot.submitted = 1;
    slot.submitFailed = 0;
    ++impl.submissionCount;
    waitFrameSlot(impl, index, true);
    return true;
}

// What one picture is copied from and how it is reported. The region is in pixels of the source
// image and includes the render scale, while the display size is unscaled and determines the layer
// size. The source is borrowed: a target's image or the scratch colour image.
struct ShareRequest {
    GpuImage* source = nullptr;
    DisplayRegion region;
    uint32_t displayWidth = 0, displayHeight = 0;
    uint32_t displayFbp = 0, sourceFbp = 0;
    bool preferred = false;
    RenderTarget* layerSource = nullptr;
    DisplayRegion layerRegion;  // in GS pixels of the layer source
};

// Copies the picture into the slot that is not current, waits for the GPU, and only then makes
// that slot current. A failure before that point therefore leaves current and previous as they
// were, unless the slots themselves had to be remade.
bool submitSharedOutput(Impl& impl, const GSDisplayState& state, const ShareRequest& r, SharedOutputInfo& info) {
    uint32_t lw = 0, lh = 0;
    if (impl.frameInterp) fitLayerSize(r.displayWidth, r.displayHeight, lw, lh);
    bool reset = false;
    // After shareCircuit this repeats a request with the same sizes, so it finds fitting slots and
    // returns at once. Sizes that differed here would destroy and remake the slots.
    if (!ensureSharedSlots(impl, r.region.w, r.region.h, lw, lh, reset)) {
        info = SharedOutputInfo{};
        info.resetRequired = reset ? 1 : 0;
        return false;
    }
    if (!beginFrameSlot(impl)) return false;
    const bool withLayer = lw != 0 && lh != 0;
    if (withLayer && r.layerSource != nullptr) {
        refreshLayerDepth(impl, *r.layerSource);
        // Asked for again after the depth conversion, so that a slot is open for the copies below
        // whatever the conversion did with it.
        if (!beginFrameSlot(impl)) return false;
    }
    SharedOutputSet& set = impl.shared;
    // With two slots, flipping the lowest bit selects the other one, so the picture handed out
    // last is not overwritten. New slots start with current at 1, which sends the first picture to
    // slot 0.
    const uint32_t s = set.current ^ 1;
    SharedOutputSlot& slot = set.slots[s];

    transitionImage(impl, *r.source, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
    toTransferDestination(impl, slot.imageA);
    VkImageCopy copy{};
    copy.srcSubresource = copy.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    copy.srcOffset = {int32_t(r.region.x), int32_t(r.region.y), 0};
    // An unscaled copy suffices because the slot images were made exactly as large as the region.
    copy.extent = {r.region.w, r.region.h, 1};
    impl.vk.vkCmdCopyImage(impl.slots[impl.currentSlot].commandBuffer, r.source->image,
                           VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, slot.imageA.image,
                           VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &copy);
    transitionImage(impl, slot.imageA, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    if (withLayer && slot.imageB.image != VK_NULL_HANDLE) fillLayer(impl, slot.imageB, r.layerSource, r.layerRegion);
    if (!submitAndWait(impl)) {
        // The slot's images were never written: their layout is what creation left.
        slot.imageA.layout = VK_IMAGE_LAYOUT_UNDEFINED;
        slot.imageB.layout = VK_IMAGE_LAYOUT_UNDEFINED;
        return false;
    }

    // The outgoing slot becomes the previous picture only if it ever held one. After creation, the
    // first picture goes to slot 0 and reports no previous one; the second goes to slot 1 and
    // reports slot 0 as previous.
    if (set.slots[set.current].holdsFrame) {
        set.previous = set.current;
        set.previousHoldsFrame = 1;
    }
    set.current = s;
    slot.holdsFrame = 1;

    info = SharedOutputInfo{};
    // Both slots are described each time, not just the new one. The descriptors remain the slots'
    // property and are closed when the slots are destroyed.
    for (int i = 0; i < 2; ++i) {
        info.memoryFdA[i] = set.slots[i].fdA;
        info.allocationSizeA[i] = set.slots[i].sizeA;
        if (withLayer) {
            info.memoryFdB[i] = set.slots[i].fdB;
            info.allocationSizeB[i] = set.slots[i].sizeB;
        }
    }
    info.slot = s;
    info.previousSlot = set.previous;
    info.previousValid = set.previousHoldsFrame;
    info.newPicture = 1;
    info.releaseDue = 1;
    info.width = r.region.w;
    info.height = r.region.h;
    info.displayFbp = r.displayFbp;
    info.displayWidth = r.displayWidth;
    info.displayHeight = r.displayHeight;
    // Rises each time the slots are made anew, which tells the receiver that descriptors it saw
    // under an older number are stale.
    info.generation = set.generation;
    info.displayWord = state.vsyncCount;
    info.currentMemoryFd = slot.fdA;
    info.currentAllocationSize = slot.sizeA;
    info.sourceFbp = r.sourceFbp;
    info.preferred = r.preferred ? 1 : 0;
    info.ok = info.valid = 1;
    if (withLayer && slot.imageB.image != VK_NULL_HANDLE) {
        info.layerWidth = lw;
        info.layerHeight = lh;
        info.layerPresent = 1;
    }
    return true;
}

// The key of the shared picture: the displayed targets' serials, or GS memory's when no
// target stands for the picture (then no GPU picture exists to share anyway).
DisplayCaptureKey sharedKey(Impl& impl, const GSDisplayState& state, const DisplayCircuit& c1,
                            const DisplayCircuit& c2) {
    DisplayCaptureKey k = displayCaptureKey(impl, state, false);

    RenderTarget* first = nullptr;
    RenderTarget* second = nullptr;
    const DisplayChoice choice = chooseDisplay(state, c1, c2);
    auto own = [&](const DisplayCircuit& c, bool preferredAllowed) {
        // Looks up the same source that shareCircuit would, so the key follows the target that
        // really supplies the picture.
        const CircuitSource src = circuitSource(state, c, preferredAllowed);
        return findCircuitTarget(impl, src.fbp, src.fbw, src.psm);
    };
    switch (choice) {
        case DisplayChoice::Circuit1: first = own(c1, true); break;
        case DisplayChoice::Circuit2: first = own(c2, true); break;
        case DisplayChoice::Circuit2Only: first = own(c2, false); break;
        case DisplayChoice::Blend:
            first = own(c1, false);
            second = own(c2, false);
            break;
        case DisplayChoice::None: break;
    }
    // Without kSlbg a blend needs both targets; if the second is absent, one target's serial
    // cannot describe the picture.
    const bool blendWithoutSecond = choice == DisplayChoice::Blend && (state.pmode & kSlbg) == 0 && second == nullptr;
    // A held quad half is not yet recorded, so the target serials would not show it. The key then
    // rests on GS memory.
    if (impl.pendingQuad || first == nullptr || blendWithoutSecond) return displayCaptureKey(impl, state, true);
    // Packs the reload serial and the reload flag into one word by flipping the top bit: serial 5
    // reads as 5, or as 0x8000000000000005 while a reload is due. Either change makes the keys
    // differ.
    auto stateWord = [](const RenderTarget& t) { return t.reloadSerial ^ (t.needsReload ? uint64_t(1) << 63 : 0); };
    k.firstTargetSerial = first->gpuSerial;
    k.firstTargetState = stateWord(*first);
    if (second != nullptr) {
        k.secondTargetSerial = second->gpuSerial;
        k.secondTargetState = stateWord(*second);
    }
    return k;
}

// Shares one circuit straight from its render target. It returns false when no valid target covers
// the displayed rows, and sets info.resetRequired when the slots cannot be remade while the
// presenter holds them.
bool shareCircuit(Impl& impl, const GSDisplayState& state, const DisplayCircuit& c, bool preferredAllowed,
                  SharedOutputInfo& info) {
    const CircuitSource src = circuitSource(state, c, preferredAllowed);
    const uint32_t dx = src.dx, dy = src.dy;
    RenderTarget* t = findCircuitTarget(impl, src.fbp, src.fbw, src.psm);
    if (t == nullptr || !t->imageValid || !targetShowsCircuit(*t, dy, c.height)) return false;
    ShareRequest r;
    r.region = targetRegion(impl, *t, c.width, c.height, dx, dy);
    if (r.region.w == 0 || r.region.h == 0) return false;
    // Slots are made before the copy is recorded, so a failure asking for a reset is
    // reported even when nothing was recorded.
    uint32_t lw = 0, lh = 0;
    // Must give the same layer size as submitSharedOutput, which fits it from the same display
    // size; otherwise the second request would not match these slots.
    if (impl.frameInterp) fitLayerSize(c.width, c.height, lw, lh);
    bool reset = false;
    if (!ensureSharedSlots(impl, r.region.w, r.region.h, lw, lh, reset)) {
        info.resetRequired = reset ? 1 : 0;
        return false;
    }
    if (!beginFrameSlot(impl)) return false;
    // The copy reads the single-sample image, so newer multisampled draws must be resolved into it
    // first. This records commands and therefore needs the frame slot opened above.
    resolveTargetMsaa(impl, *t);
    r.source = &t->image;
    r.displayWidth = c.width;
    r.displayHeight = c.height;
    r.displayFbp = c.fbp;
    r.sourceFbp = src.reportedFbp;
    r.preferred = src.preferred;
    r.layerSource = t;
    // Unlike r.region this is in unscaled GS pixels, the units in which fillLayer addresses the
    // layer image.
    r.layerRegion = {dx, dy, c.width, c.height};
    return submitSharedOutput(impl, state, r, info);
}

// Two circuits blended into the scratch colour image, which is then shared. The layer
// is fitted from the display size, as submitSharedOutput fits it: slots made for
// another layer size would be made again (or asked to be reset) on every picture.
bool shareMergedCircuits(Impl& impl, const GSDisplayState& state, const DisplayCircuit& c1, const DisplayCircuit& c2,
                         SharedOutputInfo& info) {
    const bool slbg = (state.pmode & kSlbg) != 0;
    ComposedCircuit first, second;
    if (!blendTargets(impl, state, c1, c2, first, second)) return false;
    const DisplayRegion r1 = targetRegion(impl, *first.target, c1.width, c1.height, c1.dbx, c1.dby);
    // With kSlbg the second circuit has no part in the size, so its target is not dereferenced.
    const DisplayRegion r2 = slbg ? r1 : targetRegion(impl, *second.target, c2.width, c2.height, c2.dbx, c2.dby);
    const uint32_t w = std::max(r1.w, r2.w), h = std::max(r1.h, r2.h);
    // Computed in 64 bits so that a large product cannot wrap. Empty pictures and those needing
    // more than kReadbackBufferSize bytes at four bytes a pixel are refused before anything is
    // composed.
    if (uint64_t(w) * h * 4 == 0 || uint64_t(w) * h * 4 > kReadbackBufferSize) return false;
    const uint32_t displayWidth = slbg ? c1.width : std::max(c1.width, c2.width);
    const uint32_t displayHeight = slbg ? c1.height : std::max(c1.height, c2.height);
    uint32_t lw = 0, lh = 0;
    if (impl.frameInterp) fitLayerSize(displayWidth, displayHeight, lw, lh);
    bool reset = false;
    // Done before composing, so a required reset is reported without recording a blend that would
    // be thrown away.
    if (!ensureSharedSlots(impl, w, h, lw, lh, reset)) {
        info.resetRequired = reset ? 1 : 0;
        return false;
    }
    uint32_t cw = 0, ch = 0;
    // The cast keeps bits 8 to 15 of pmode, and the mask keeps the three colour bytes of bgcolor.
    if (!composeRegion(impl, first, second, slbg, (state.pmode & kMmod) != 0, uint8_t(state.pmode >> 8),
                       uint32_t(state.bgcolor) & 0xFFFFFFu, cw, ch))
        return false;
    ShareRequest r;
    r.source = &impl.scratchColour;
    // The composed picture starts at the scratch image's origin, so the circuits' own offsets no
    // longer apply.
    r.region = {0, 0, cw, ch};
    r.displayWidth = displayWidth;
    r.displayHeight = displayHeight;
    r.displayFbp = r.sourceFbp = c1.fbp;
    // The layer comes from the first circuit's target alone; layers of two circuits are not
    // blended.
    r.layerSource = first.target;
    r.layerRegion = {c1.dbx, c1.dby, c1.width, c1.height};
    return submitSharedOutput(impl, state, r, info);
}

}  // namespace

// Shrinks a size to fit 960x540 with one factor for both axes and never enlarges: 640x448 stays,
// 1920x1080 becomes 960x540, and 1280x1024 becomes 675x540 because its height sets the factor. A
// zero side gives 0x0, which callers read as no layer.
void fitLayerSize(uint32_t width, uint32_t height, uint32_t& outWidth, uint32_t& outHeight) {
    outWidth = outHeight = 0;
    if (width == 0 || height == 0) return;
    if (width <= 960 && height <= 540) {
        outWidth = width;
        outHeight = height;
        return;
    }
    const float s = std::min(960.0f / float(width), 540.0f / float(height));
    // The lower bound of 1 keeps extreme shapes valid: for 4000x1 the height would otherwise round
    // to 0.
    outWidth = std::max<uint32_t>(1, uint32_t(std::lround(float(width) * s)));
    outHeight = std::max<uint32_t>(1, uint32_t(std::lround(float(height) * s)));
}

// True only if both slots have exactly the wanted parts. A slot with a layer nobody wants counts
// as incomplete too, so switching the layer on or off leads to new slots.
bool sharedSlotsComplete(const Impl& impl, bool withLayer) {
    for (const SharedOutputSlot& s : impl.shared.slots) {
        if (s.imageA.image == VK_NULL_HANDLE || s.fdA < 0) return false;
        const bool hasB = s.imageB.image != VK_NULL_HANDLE && s.fdB >= 0;
        if (withLayer != hasB) return false;
        // Catches a half-made layer, an image without a descriptor or the reverse, which hasB
        // alone reports as absent.
        if (!withLayer && (s.imageB.image != VK_NULL_HANDLE || s.fdB >= 0)) return false;
    }
    return true;
}

// Makes both slots have the wanted sizes, keeping them if they already fit. Otherwise they are
// destroyed and rebuilt together, because a picture and its predecessor must share one size.
bool ensureSharedSlots(Impl& impl, uint32_t width, uint32_t height, uint32_t layerWidth, uint32_t layerHeight,
                       bool& resetRequired) {
    resetRequired = false;
    if (!impl.glInteropUsable || width == 0 || height == 0) return false;
    SharedOutputSet& set = impl.shared;
    const bool withLayer = impl.frameInterp && layerWidth != 0 && layerHeight != 0;
    if (sharedSlotsComplete(impl, withLayer)) {
        bool fits = true;
        for (const SharedOutputSlot& s : set.slots) {
            fits = fits && s.imageA.width == width && s.imageA.height == height;
            if (withLayer) fits = fits && s.imageB.width == layerWidth && s.imageB.height == layerHeight;
        }
        if (fits) return true;
    }
    if (set.slots[0].hasResources() || set.slots[1].hasResources()) {
        // While the presenter holds the old images they must not be destroyed under it. The slots
        // are left alone and the caller is asked to have them released first.
        if (set.presenterHolds) {
            resetRequired = true;
            return false;
        }
    }
    destroySharedSlots(impl);
    bool ok = true;
    for (SharedOutputSlot& s : set.slots) {
        // Each count of failCreations makes one slot's creation fail and takes the same cleanup
        // path as a real failure.
        if (set.failCreations != 0) {
            --set.failCreations;
            ok = false;
            break;
        }
        ok = createExportableImage(impl, width, height, s.imageA, s.sizeA, s.fdA);
        if (ok && withLayer) ok = createExportableImage(impl, layerWidth, layerHeight, s.imageB, s.sizeB, s.fdB);
        s.holdsFrame = 0;
        if (!ok) break;
    }
    if (!ok) {
        destroySharedSlots(impl);
        // One failed creation switches sharing off: later calls return at the top instead of
        // retrying an allocation on every picture.
        impl.glInteropUsable = 0;
        return false;
    }
    ++set.generation;
    set.current = 1;
    set.previous = 0;
    set.previousHoldsFrame = 0;
    return true;
}

// Drops the cached answer and releases both slots. The cache is cleared even when there is nothing
// to release, so a stale answer cannot survive.
void destroySharedSlots(Impl& impl) {
    SharedOutputSet& set = impl.shared;
    clearSharedCache(impl);
    set.current = 1;
    set.previousHoldsFrame = 0;
    if (!set.slots[0].hasResources() && !set.slots[1].hasResources()) return;
    // Submitted work may still use the images, and Vulkan forbids destroying them until it has
    // finished.
    if (impl.device != VK_NULL_HANDLE && impl.vk.vkDeviceWaitIdle) impl.vk.vkDeviceWaitIdle(impl.device);
    for (SharedOutputSlot& s : set.slots) {
        closeFd(s.fdA);
        closeFd(s.fdB);
        destroyGpuImage(impl, s.imageA);
        destroyGpuImage(impl, s.imageB);
        s = SharedOutputSlot{};
    }
    set.presenterHolds = false;
}

// Answers from the cache while the displayed picture is unchanged, and otherwise records, submits
// and waits for a new one. It takes no lock itself, so the caller must keep other threads off
// impl.
bool prepareSharedOutputLocked(Impl& impl, const GSDisplayState& state, SharedOutputInfo& info) {
    info = SharedOutputInfo{};
    if (!impl.active || !impl.glInteropUsable) return false;
    SharedOutputSet& set = impl.shared;
    const DisplayCircuit c1 = decodeDisplayCircuit(state, 1), c2 = decodeDisplayCircuit(state, 2);
    DisplayCaptureKey key = sharedKey(impl, state, c1, c2);
    // An equal key means the current slot already shows this picture. The cached info is reused
    // with fresh slot numbers and newPicture at 0, and no GPU work is recorded.
    if (impl.sharedOutputCacheValid && set.cacheKey == key && sharedSlotsComplete(impl, set.cachedInfo.layerPresent != 0) &&
        set.cachedInfo.valid) {
        info = set.cachedInfo;
        info.slot = set.current;
        info.previousSlot = set.previous;
        info.previousValid = set.previousHoldsFrame;
        info.newPicture = info.releaseDue = info.resetRequired = 0;
        info.displayWord = state.vsyncCount;
        info.currentMemoryFd = set.slots[set.current].fdA;
        info.currentAllocationSize = set.slots[set.current].sizeA;
        return true;
    }
    // Batched draws must be recorded before the targets are looked up and copied, or the picture
    // would lack them.
    flushBatch(impl);
    bool ok = false;
    switch (chooseDisplay(state, c1, c2)) {
        case DisplayChoice::Circuit1: ok = shareCircuit(impl, state, c1, true, info); break;
        case DisplayChoice::Circuit2: ok = shareCircuit(impl, state, c2, true, info); break;
        case DisplayChoice::Circuit2Only: ok = shareCircuit(impl, state, c2, false, info); break;
        case DisplayChoice::Blend: ok = shareMergedCircuits(impl, state, c1, c2, info); break;
        case DisplayChoice::None: break;
    }
    if (!ok) {
        // A failed attempt may have filled part of the info. It is emptied, but the reset request
        // must still reach the caller.
        const uint8_t reset = info.resetRequired;
        info = SharedOutputInfo{};
        info.resetRequired = reset;
        return false;
    }
    // Built again because flushing and sharing can change the target serials. Storing the key from
    // before the flush would make the next unchanged picture miss the cache.
    set.cacheKey = sharedKey(impl, state, c1, c2);
    set.cachedInfo = info;
    impl.sharedOutputCacheValid = true;
    return true;
}

// Reports the identifiers by which another API can tell that it runs on the same device and
// driver, which importing opaque descriptors requires. Both arrays are left untouched on failure.
bool GSVulkanBackend::deviceUuids(uint8_t device[16], uint8_t driver[16]) const {
    if (!impl_ || !impl_->active || vkGetPhysicalDeviceProperties2 == nullptr) return false;
    std::lock_guard<std::mutex> lock(impl_->lock);
    auto id = vkStruct<VkPhysicalDeviceIDProperties>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ID_PROPERTIES);
    auto props = vkStruct<VkPhysicalDeviceProperties2>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2);
    // The identifiers arrive only through this chained structure; the core properties do not
    // contain them.
    props.pNext = &id;
    vkGetPhysicalDeviceProperties2(impl_->physicalDevice, &props);
    std::memcpy(device, id.deviceUUID, VK_UUID_SIZE);
    std::memcpy(driver, id.driverUUID, VK_UUID_SIZE);
    return true;
}

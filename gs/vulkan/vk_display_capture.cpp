// Display capture from the render targets, its fallback through GS memory and its cache.

#include "gs/vulkan/vk_display_capture.h"

#include <algorithm>
#include <cstring>

#include "gs/cpu/display_composer.h"
#include "gs/vulkan/vk_coherence.h"
#include "gs/vulkan/vk_recording.h"
#include "gs/vulkan/vk_targets.h"

namespace {

using Impl = GSVulkanBackend::Impl;

// Produces the picture the display registers ask for and hands it out as packed pixels.
// captureDisplayGpu drives it: it flushes pending draws, compares a key of registers, settings and
// serials with the cached one, and on a miss decodes both circuits and lets chooseDisplay pick a
// path. One circuit is copied out of its render target; two are composed on the GPU and copied
// from the scratch image. When that path reports false, the targets under the shown pages are
// written back to GS memory and the CPU composes instead. Either result goes through storeCapture,
// so the next call can match it.
constexpr uint64_t kEn1 = 1u << 0, kEn2 = 1u << 1, kMmod = 1u << 5, kSlbg = 1u << 7;
uint32_t pmodeAlp(uint64_t pmode) { return uint32_t(pmode >> 8) & 0xFF; }

void storeCapture(Impl& impl, DisplayCaptureKey key, GSDisplayImage& image, GSDisplayImage& out) {
    // The fallback's read-backs moved the serials on; with the values of now, the next
    // call matches when nothing else changed.
    key.writeSerial = impl.writeSerial;
    key.textureEpoch = impl.textureEpoch;
    impl.captureCache.key = key;
    // Copied into the cache before the move below, which leaves image without its pixels.
    impl.captureCache.image = image;
    impl.captureCacheValid = true;
    out = std::move(image);
}

bool captureCircuit(Impl& impl, const GSDisplayState& s, const DisplayCircuit& c, bool preferredAllowed,
                    GSDisplayImage& out) {
    // A preferred source resets the offsets to 0, so the row check and the read take dx and dy
    // from src; the size stays the circuit's own.
    const CircuitSource src = circuitSource(s, c, preferredAllowed);
    RenderTarget* target = findCircuitTarget(impl, src.fbp, src.fbw, src.psm);
    if (target == nullptr || !targetShowsCircuit(*target, src.dy, c.height)) return false;
    if (!readTargetRegion(impl, *target, c.width, c.height, src.dx, src.dy, true, out)) return false;
    // Set after the copy succeeded. displayFbp is the page the register names, while sourceFbp of
    // a preferred source is its undivided block base, for example 0x1400 where the target was
    // looked up at page 0xA0.
    out.displayFbp = c.fbp;
    out.sourceFbp = src.reportedFbp;
    out.preferred = src.preferred ? 1 : 0;
    return true;
}

// The two circuits blended on the GPU from their targets, then read back; false when a
// target does not show its circuit (the caller then composes from GS memory).
bool captureMergedCircuits(Impl& impl, const GSDisplayState& s, const DisplayCircuit& c1, const DisplayCircuit& c2,
                           GSDisplayImage& out) {
    const bool slbg = (s.pmode & kSlbg) != 0;
    ComposedCircuit first, second;
    if (!blendTargets(impl, s, c1, c2, first, second)) return false;
    uint32_t w = 0, h = 0;
    if (!composeRegion(impl, first, second, slbg, (s.pmode & kMmod) != 0, uint8_t(pmodeAlp(s.pmode)),
                       uint32_t(s.bgcolor) & 0xFFFFFFu, w, h))
        return false;
    if (!readScratchRegion(impl, w, h, out)) return false;
    out.displayFbp = out.sourceFbp = c1.fbp;
    out.preferred = 0;
    return true;
}

// The targets whose newer GPU pictures lie under the shown pages go to GS memory,
// oldest draw first, so the CPU composer sees what the GPU drew.
void readBackDisplayedTargets(Impl& impl, const GSDisplayState& s, const DisplayCircuit& c1,
                              const DisplayCircuit& c2) {
    if (!impl.gpuDataPending) return;
    std::vector<TexturePageSpan> spans;
    for (const DisplayCircuit* c : {&c1, &c2}) {
        if (!c->shown) continue;
        // The span function takes a block address, so the page number is multiplied by 32 (page 70
        // is block 2240); a buffer width of 0 counts as 1.
        const TexturePageSpan span = texturePageSpan(c->fbp * 32, c->fbw ? c->fbw : 1, c->width, c->height,
                                                     uint8_t(c->psm), c->dbx, c->dby);
        if (span.valid) spans.push_back(span);
    }
    if (s.hasPreferredSource) {
        const DisplayCircuit& size = c1.shown ? c1 : c2;
        const TexturePageSpan span =
            texturePageSpan(s.preferredSource.base, s.preferredSource.width ? s.preferredSource.width : 1,
                            size.width, size.height, s.preferredSource.psm, 0, 0);
        if (span.valid) spans.push_back(span);
    }
    std::vector<RenderTarget*> list;
    for (auto& [key, t] : impl.targets) {
        if (t.syncedSerial >= t.gpuSerial) continue;
        for (const TexturePageSpan& span : spans) {
            if (!pageRangesOverlap(t.firstPage, t.endPage(), span.firstPage, span.endPage)) continue;
            if (!targetHoldsNewerData(impl, t, span)) continue;
            list.push_back(&t);
            break;
        }
    }
    // Where targets overlap, the later write-back wins in memory, so the highest gpuSerial has to
    // come last.
    std::stable_sort(list.begin(), list.end(),
                     [](const RenderTarget* a, const RenderTarget* b) { return a->gpuSerial < b->gpuSerial; });
    for (RenderTarget* t : list) readBackTarget(impl, *t, false);
}

}  // namespace

bool blendTargets(Impl& impl, const GSDisplayState& s, const DisplayCircuit& c1, const DisplayCircuit& c2,
                  ComposedCircuit& first, ComposedCircuit& second) {
    const bool slbg = (s.pmode & kSlbg) != 0;
    first = {findCircuitTarget(impl, c1.fbp, c1.fbw, c1.psm), c1.width, c1.height, c1.dbx, c1.dby};
    // With SLBG the second input is the background colour, so circuit 2 needs no target and is not
    // checked below.
    second = {slbg ? nullptr : findCircuitTarget(impl, c2.fbp, c2.fbw, c2.psm), c2.width, c2.height, c2.dbx, c2.dby};
    auto shows = [](const RenderTarget* t, const DisplayCircuit& c) {
        return t != nullptr && t->imageValid && targetShowsCircuit(*t, c.dby, c.height);
    };
    return shows(first.target, c1) && (slbg || shows(second.target, c2));
}

bool copyOutRegion(Impl& impl, GpuImage& image, const DisplayRegion& r, bool opaque, GSDisplayImage& out) {
    // Computed in 64 bits so that a large region cannot wrap past the size check; 640 x 448 needs
    // 1,146,880 bytes. An empty region is refused here before a frame slot is begun.
    const uint64_t bytes = uint64_t(r.w) * r.h * 4;
    if (bytes == 0 || bytes > kReadbackBufferSize || !beginFrameSlot(impl)) return false;
    transitionImage(impl, image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
    // Row length and image height stay 0, which Vulkan reads as tightly packed rows; the single
    // memcpy of w * h * 4 bytes depends on that.
    VkBufferImageCopy copy{};
    copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    copy.imageOffset = {int32_t(r.x), int32_t(r.y), 0};
    copy.imageExtent = {r.w, r.h, 1};
    impl.vk.vkCmdCopyImageToBuffer(impl.slots[impl.currentSlot].commandBuffer, image.image,
                                   VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, impl.readbackBuffer.buffer, 1, &copy);
    // Remembered before the submit, so that the failure test and the wait refer to this submission
    // whichever slot is current afterwards.
    const uint32_t submitted = impl.currentSlot;
    submitFrameSlot(impl, false);
    if (impl.slots[submitted].submitFailed) return false;
    // The mapped buffer holds the picture once the GPU has finished the copy, so the wait must
    // come before the memcpy.
    waitFrameSlot(impl, submitted, true);

    out.pixels.resize(size_t(bytes));
    std::memcpy(out.pixels.data(), impl.readbackBuffer.mapped, size_t(bytes));
    if (opaque)
        for (size_t i = 3; i < out.pixels.size(); i += 4) out.pixels[i] = 0xFF;
    out.width = r.w;
    out.height = r.h;
    ++impl.captureCache.gpuCaptures;
    return true;
}

DisplayCaptureKey displayCaptureKey(const Impl& impl, const GSDisplayState& s, bool namesMemory) {
    DisplayCaptureKey k;
    k.renderScale = impl.renderScale;
    k.horizontalScale = impl.horizontalScale;
    k.msaaSamples = impl.msaaSamples;
    k.mipmaps = impl.mipmaps ? 1 : 0;
    k.anisotropy = impl.anisotropy;
    k.frameInterp = impl.frameInterp ? 1 : 0;
    k.packGeneration = impl.packGeneration;
    k.pmode = s.pmode;
    k.dispfb1 = s.dispfb1;
    k.dispfb2 = s.dispfb2;
    k.display1 = s.display1;
    k.display2 = s.display2;
    k.bgcolor = uint32_t(s.bgcolor);
    k.preferredPresent = s.hasPreferredSource;
    k.preferredDestFbp = s.preferredDestFbp;
    k.preferredBase = s.preferredSource.base;
    k.preferredWidth = s.preferredSource.width;
    k.preferredPsm = s.preferredSource.psm;
    // Without namesMemory the serials and frame words keep their zero defaults, so such keys
    // compare equal whatever was written to GS memory in between.
    if (!namesMemory) return k;
    k.writeSerial = impl.writeSerial;
    k.textureEpoch = impl.textureEpoch;
    const GSDisplayFrame* frames[2] = {&s.frame1, &s.frame2};
    for (int i = 0; i < 2; ++i) {
        k.frameWords[i * 3 + 0] = frames[i]->fbp;
        k.frameWords[i * 3 + 1] = frames[i]->fbw;
        k.frameWords[i * 3 + 2] = frames[i]->psm;
    }
    return k;
}

CircuitSource circuitSource(const GSDisplayState& s, const DisplayCircuit& c, bool preferredAllowed) {
    CircuitSource src{c.fbp, c.fbw, c.psm, c.fbp, c.dbx, c.dby, false};
    if (preferredAllowed && s.hasPreferredSource && s.preferredDestFbp == c.fbp) {
        // The preferred source is a block address, as the copy's TBP0 was.
        src = {s.preferredSource.base >> 5, s.preferredSource.width, s.preferredSource.psm, s.preferredSource.base,
               0, 0, true};
    }
    return src;
}

DisplayRegion targetRegion(const Impl& impl, const RenderTarget& t, uint32_t width, uint32_t height, uint32_t dx,
                           uint32_t dy) {
    const uint32_t W = t.image.width, H = t.image.height;
    DisplayRegion r;
    // The start is clamped to the last pixel and the size to what remains from there. With scale 2
    // and an image 1280 wide, dx 16 and width 640 give x 32 and w min(1248, 1280) = 1248. An image
    // of width 0 gives w 0, which copyOutRegion refuses.
    r.x = uint32_t(std::min<uint64_t>(W ? W - 1 : 0, uint64_t(dx) * impl.horizontalScale));
    r.w = uint32_t(std::min<uint64_t>(W - r.x, uint64_t(width) * impl.horizontalScale));
    r.y = uint32_t(std::min<uint64_t>(H ? H - 1 : 0, uint64_t(dy) * impl.renderScale));
    r.h = uint32_t(std::min<uint64_t>(H - r.y, uint64_t(height) * impl.renderScale));
    return r;
}

DisplayCircuit decodeDisplayCircuit(const GSDisplayState& s, int n) {
    const uint64_t dispfb = n == 1 ? s.dispfb1 : s.dispfb2;
    const uint64_t display = n == 1 ? s.display1 : s.display2;
    DisplayCircuit c;
    // DISPFB packs the page, width, format and the two offsets: 0x1400 decodes to page 0, width 10
    // (640 pixels) and format 0.
    c.fbp = uint32_t(dispfb) & 0x1FF;
    c.fbw = uint32_t(dispfb >> 9) & 0x3F;
    c.psm = uint32_t(dispfb >> 15) & 0x1F;
    c.dbx = uint32_t(dispfb >> 32) & 0x7FF;
    c.dby = uint32_t(dispfb >> 43) & 0x7FF;
    const GSCircuitSize size = displayCircuitSize(display);
    c.width = size.width;
    c.height = size.height;
    const uint32_t magh = uint32_t(display >> 23) & 0xF;
    const uint32_t dw = uint32_t(display >> 32) & 0xFFF;
    const uint32_t dh = uint32_t(display >> 44) & 0x7FF;
    // An enabled circuit whose buffer width, DW, DH and MAGH are all 0 counts as not set up and is
    // treated as hidden.
    c.shown = (s.pmode & (n == 1 ? kEn1 : kEn2)) != 0 && (c.fbw != 0 || dw != 0 || dh != 0 || magh != 0);
    return c;
}

DisplayChoice chooseDisplay(const GSDisplayState& s, const DisplayCircuit& c1, const DisplayCircuit& c2) {
    if (!c1.shown && !c2.shown) return DisplayChoice::None;
    if (!c2.shown) return DisplayChoice::Circuit1;
    if (!c1.shown) return DisplayChoice::Circuit2;
    const bool mmod = (s.pmode & kMmod) != 0, slbg = (s.pmode & kSlbg) != 0;
    const uint32_t alp = pmodeAlp(s.pmode);
    // Two circuits reading the same buffer one line apart are the two fields of one picture:
    // offsets 0 and 1 give a gap of 1, and circuit 1 stands for both. The difference is taken
    // larger minus smaller because the values are unsigned.
    const uint32_t dyGap = c1.dby > c2.dby ? c1.dby - c2.dby : c2.dby - c1.dby;
    const bool samePicture = !slbg && c1.fbp == c2.fbp && c1.width == c2.width && c1.height == c2.height &&
                             c1.dbx == c2.dbx && dyGap <= 1;
    // With MMOD the fixed ALP is the weight of circuit 1: 255 hides whatever lies under it, SLBG
    // or not.
    if (samePicture || (mmod && alp == 255)) return DisplayChoice::Circuit1;
    if (mmod && alp == 0 && !slbg) return DisplayChoice::Circuit2Only;
    return DisplayChoice::Blend;
}

RenderTarget* findCircuitTarget(Impl& impl, uint32_t fbp, uint32_t fbw, uint32_t psm) {
    const uint32_t width = fbw ? fbw : 1;
    if (RenderTarget* t = findTarget(impl, fbp, width, uint8_t(psm))) return t;
    if (psm == GSPsm::PSMCT32 || psm == GSPsm::PSMCT24) {
        const uint8_t other = psm == GSPsm::PSMCT32 ? GSPsm::PSMCT24 : GSPsm::PSMCT32;
        if (RenderTarget* t = findTarget(impl, fbp, width, other)) return t;
    }
    RenderTarget* t = impl.targetByPage[fbp & 0x1FF];
    if (t != nullptr && (fbw == 0 || fbw == t->fbw)) return t;
    return nullptr;
}

bool targetShowsCircuit(const RenderTarget& t, uint32_t dy, uint32_t height) {
    if (t.gpuSerial == 0 || t.gpuSerial < t.reloadSerial) return false;
    // While a reload is due, a nonzero staleRowLimit still vouches for the rows above it: limit
    // 224 accepts dy 0 with height 224 and refuses height 448. The sum is 64-bit so that it cannot
    // wrap.
    return !t.needsReload || t.staleRowLimit == 0 || t.staleRowLimit >= uint64_t(dy) + height;
}

bool readTargetRegion(Impl& impl, RenderTarget& t, uint32_t width, uint32_t height, uint32_t dx, uint32_t dy,
                      bool opaque, GSDisplayImage& out) {
    if (!t.imageValid || t.gpuSerial == 0 || t.gpuSerial < t.reloadSerial || !beginFrameSlot(impl)) return false;
    resolveTargetMsaa(impl, t);
    return copyOutRegion(impl, t.image, targetRegion(impl, t, width, height, dx, dy), opaque, out);
}

bool readScratchRegion(Impl& impl, uint32_t width, uint32_t height, GSDisplayImage& out) {
    return copyOutRegion(impl, impl.scratchColour, {0, 0, width, height}, true, out);
}

void captureDisplayGpu(Impl& impl, GSDisplayImage& out, const GSDisplayState& state) {
    // Draws still in the batch are submitted first; the target copies below would otherwise miss
    // them.
    flushBatch(impl);
    const DisplayCaptureKey key = displayCaptureKey(impl, state, true);
    if (impl.captureCacheValid && impl.captureCache.key == key) {
        out = impl.captureCache.image;
        ++impl.captureCache.hits;
        return;
    }
    const DisplayCircuit c1 = decodeDisplayCircuit(state, 1), c2 = decodeDisplayCircuit(state, 2);
    GSDisplayImage image;
    bool done = false;
    switch (chooseDisplay(state, c1, c2)) {
        case DisplayChoice::Circuit1: done = captureCircuit(impl, state, c1, true, image); break;
        case DisplayChoice::Circuit2: done = captureCircuit(impl, state, c2, true, image); break;
        // Circuit 2 is read from its own buffer here, unlike the case where it is the only one
        // shown.
        case DisplayChoice::Circuit2Only: done = captureCircuit(impl, state, c2, false, image); break;
        case DisplayChoice::Blend: done = captureMergedCircuits(impl, state, c1, c2, image); break;
        case DisplayChoice::None: break;
    }
    // None also lands here with done false, so the CPU composer produces the picture when no
    // circuit is shown too. The read-back has to precede it, since it reads GS memory.
    if (!done) {
        readBackDisplayedTargets(impl, state, c1, c2);
        impl.cpu.captureDisplayLocked(image, state);
    }
    storeCapture(impl, key, image, out);
}

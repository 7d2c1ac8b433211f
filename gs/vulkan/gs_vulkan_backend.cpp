// The backend object: construction, the interface overrides (CPU side now, GPU sides as
// seams), accessors, setters, the GS save-state share and the operations that throw GPU
// state away.

#include "gs/gs_env.h"
#include "gs/vulkan/gs_vulkan_backend.h"

#include <algorithm>
#include <cstdlib>
#include <new>

#include "gs/vulkan/gs_backend_options.h"
#include "gs/vulkan/vk_coherence.h"
#include "gs/vulkan/vk_display_capture.h"
#include "gs/vulkan/vk_draw.h"
#include "gs/vulkan/vk_impl.h"
#include "gs/vulkan/vk_layer.h"
#include "gs/vulkan/vk_pipelines.h"
#include "gs/vulkan/vk_pipeline_cache.h"
#include "gs/vulkan/vk_profile.h"
#include "gs/vulkan/vk_recording.h"
#include "gs/vulkan/vk_settings.h"
#include "gs/vulkan/vk_shared_output.h"
#include "gs/vulkan/vk_targets.h"
#include "gs/vulkan/vk_texture_cache.h"
#include "gs/vulkan/vk_texture_pack.h"
#include "runtime/display_aspect.h"

using Lock = std::lock_guard<std::mutex>;

namespace {

// The ordinary capture and the shared output are cached under separate flags. The scale, aspect
// and sample-count setters pass false because their rebuild, when the GPU is active, has already
// cleared both flags through dropRenderTargets.
void invalidateCaptureCaches(GSVulkanBackend::Impl& impl, bool sharedToo) {
    impl.captureCacheValid = false;
    if (sharedToo) impl.sharedOutputCacheValid = false;
}

// The setters' rebuild: GS memory brought up to date, then the render targets dropped
// so they are recreated at the new size or sample count.
void gpuRebuild(GSVulkanBackend::Impl& impl) {
    if (!impl.active) return;
    // Pixels drawn on the GPU may exist only in the targets, so dropping first would lose them.
    // Callers run this before they store a new scale or sample count, so the copy back still works
    // with the values the targets were made with.
    refreshCpuMemory(impl);
    dropRenderTargets(impl);
    ++impl.gpuRebuilds;
}

// What attachMemory and reset derive again, active or not.
void resetDerivedState(GSVulkanBackend::Impl& impl) {
    // Queued draws are discarded here, not drawn. A caller that wants them carried out has to
    // flush the batch first, as attachMemory does through settleAllSlots.
    impl.pendingQuad = false;
    resetBatch(impl);
    impl.bindings.assign(impl.bindings.size(), TextureBinding{});
    resetCoherenceState(impl);
    impl.hashSlots.assign(impl.hashSlots.size(), TextureHashSlot{});
    // The write serial restarts at 1 in the same step that empties the bindings and hash slots.
    // The texture epoch only moves forward, so an epoch remembered from before the reset does not
    // equal the new one.
    impl.writeSerial = 1;
    ++impl.textureEpoch;
    impl.cpuWroteSinceTexFlush = false;
    impl.batchContinues = false;
    invalidateCaptureCaches(impl, true);
}

void settleAllSlots(GSVulkanBackend::Impl& impl) {
    // The batch is flushed before the slot is submitted; in the reverse order the queued draws
    // would miss that submission.
    flushBatch(impl);
    submitFrameSlot(impl, true);
}

}  // namespace

// ---- the Impl ----------------------------------------------------------------------

GSVulkanBackend::Impl::Impl(int scaleRequest, int msaaRequest, const GSVulkanSeams& s) : seams(s) {
    // Both scales start equal beside a 4:3 aspect. Later calls to setRenderScale and
    // setDisplayAspect work out the horizontal scale separately from the vertical one.
    renderScale = horizontalScale = resolveScaleRequest(scaleRequest);
    displayAspect = 1.3333334f;
    requestedMsaa = resolveMsaaRequest(msaaRequest);
    msaaSamples = maxMsaaSamples = supportedSampleCounts = 1;
    requestedAnisotropy = anisotropyFromEnvironment();
    maxAnisotropy = anisotropy = 1;
    mipmaps = mipmapsFromEnvironment();
    frameInterp = false;
    initVulkanDevice(*this);
    // The texture table needs a working device. Without one the object still stands, and the
    // overrides below send their work to the CPU backend instead.
    if (active) initTextureTable(*this);
    // The pack state is created with or without a device, and before the two directory calls,
    // which receive this object and may be run by the environment settings.
    texturePack = std::make_unique<TexturePackState>();
    if (const std::string pack = envText(gs_env::kTexturePack); !pack.empty()) setTexturePackDirectory(*this, pack);
    if (const std::string dump = envText(gs_env::kDumpTextures); !dump.empty()) setTextureDumpDirectory(*this, dump);
}

GSVulkanBackend::Impl::~Impl() {
    // The shared slots hold images that belong to the device, so they go while the device still
    // exists.
    destroySharedSlots(*this);
    destroyVulkanDevice(*this);
}

// Counterpart of the constructor's placement new: the destructor is called by hand, then the
// storage is returned with the same alignment it was requested with. A plain delete would not
// match that allocation.
void GSVulkanBackend::ImplDeleter::operator()(Impl* impl) const {
    if (impl == nullptr) return;
    impl->~Impl();
    ::operator delete(impl, std::align_val_t{alignof(Impl)});
}

GSVulkanBackend::GSVulkanBackend(int scaleRequest, int msaaRequest)
    : GSVulkanBackend(scaleRequest, msaaRequest, GSVulkanSeams{}) {}

GSVulkanBackend::GSVulkanBackend(int scaleRequest, int msaaRequest, const GSVulkanSeams& seams) {
    // The runtime's aspect changes reach the backend its runtime owns from now on.
    setDisplayAspectListener(pushAspectToGsBackend);
    // The storage is requested with Impl's own alignment, and ImplDeleter has to release it the
    // same way.
    void* storage = ::operator new(sizeof(Impl), std::align_val_t{alignof(Impl)});
    try {
        // If Impl's constructor throws, impl_ owns nothing yet and there is no finished object to
        // destroy, so the handler frees only the raw storage and passes the exception on.
        impl_.reset(new (storage) Impl(scaleRequest, msaaRequest, seams));
    } catch (...) {
        ::operator delete(storage, std::align_val_t{alignof(Impl)});
        throw;
    }
}

// The teardown is done by ImplDeleter. The aspect listener stays registered; it is a free function
// that finds its backend through the active-backend record and holds no pointer to this object.
GSVulkanBackend::~GSVulkanBackend() = default;

// ---- the operations that throw GPU state away --------------------------------------

namespace {

// The page and unit maps of GPU-held data, emptied (nothing is drawn anywhere).
void clearGpuDataMaps(GSVulkanBackend::Impl& impl) {
    impl.targetPageMap.fill(0);
    clearGpuTargetPages(impl);
    impl.gpuUnitPageMap.fill(0);
    impl.gpuUnitMap.fill(0);
    impl.gpuDataPending = false;
    // This is a plain pointer to a target, so it must not outlive the targets that
    // dropRenderTargets has just destroyed.
    impl.lastDrawnTarget = nullptr;
    impl.drawSerial = 0;
}

}  // namespace

// Nothing is copied back to GS memory here. A caller that still needs the drawn pixels must call
// refreshCpuMemory first, as gpuRebuild does; reset and a state load leave that out because the
// old contents are no longer wanted.
void dropRenderTargets(GSVulkanBackend::Impl& impl) {
    destroyAllTargets(impl);
    clearGpuDataMaps(impl);
    impl.currentDrawTag = ~uint64_t(0);
    invalidateCaptureCaches(impl, true);
}

namespace {

// Every texture entry and pooled image destroyed, the table empty again.
void dropTextures(GSVulkanBackend::Impl& impl) {
    destroyTextureTable(impl);
    initTextureTable(impl);
    // Descriptors refer to the images that were just destroyed, so their state is reset along with
    // the table.
    resetDescriptorState(impl);
}

}  // namespace

// Runs after GS memory has been replaced, so it throws GPU work away and never copies it back: a
// copy back would write old pixels over the restored memory. Without a device it still resets the
// bookkeeping and the CPU backend's textures.
void invalidateGpuState(GSVulkanBackend::Impl& impl) {
    impl.pendingQuad = false;
    resetBatch(impl);
    impl.bindings.assign(impl.bindings.size(), TextureBinding{});
    if (impl.active) {
        for (FrameSlot& slot : impl.slots) {
            // A buffer still being recorded is ended and reset without being submitted, so the
            // draws in it never run.
            if (slot.recording) {
                impl.vk.vkEndCommandBuffer(slot.commandBuffer);
                impl.vk.vkResetCommandBuffer(slot.commandBuffer, 0);
                slot.recording = 0;
            }
            // Submitted work cannot be recalled and may still use the targets and textures, so it
            // is waited for before they are destroyed. The fence is then reset because Vulkan
            // requires an unsignalled fence for the next submission.
            if (slot.submitted) {
                impl.vk.vkWaitForFences(impl.device, 1, &slot.fence, VK_TRUE, UINT64_MAX);
                impl.vk.vkResetFences(impl.device, 1, &slot.fence);
                slot.submitted = 0;
            }
        }
        // The queue wait is used when its entry point was loaded; otherwise the whole device is
        // waited for, which covers the queue as well.
        if (impl.vk.vkQueueWaitIdle) impl.vk.vkQueueWaitIdle(impl.queue);
        else impl.vk.vkDeviceWaitIdle(impl.device);
        for (uint32_t i = 0; i < kFrameSlotCount; ++i) waitFrameSlot(impl, i, true);
        dropRenderTargets(impl);
        dropTextures(impl);
        impl.hashSlots.assign(impl.hashSlots.size(), TextureHashSlot{});
    }
    std::fill(impl.unitSerials.begin(), impl.unitSerials.end(), GSVulkanBackend::Impl::UnitSerials{});
    // With a device, dropRenderTargets has done this already; the second call covers the inactive
    // backend, which skips that branch.
    clearGpuDataMaps(impl);
    // Every page counts as written by the CPU: targets made after the load start stale
    // and are loaded from the restored memory.
    impl.cpuWrittenPages.fill(1);
    impl.batchContinues = false;
    ++impl.textureEpoch;
    ++impl.writeSerial;
    impl.cpuWroteSinceTexFlush = false;
    invalidateCaptureCaches(impl, true);
    impl.cpu.invalidateAllTextures();
}

// ---- interface overrides ------------------------------------------------------------

void GSVulkanBackend::attachMemory(uint8_t* vram, uint32_t size) {
    Impl& impl = *impl_;
    Lock lock(impl.lock);
    // Attaching the same block with the same size again keeps the targets and all derived state. A
    // null pointer is not matched by this test and goes through the full path.
    if (vram != nullptr && vram == impl.attachedMemory && size == impl.attachedSize) return;
    impl.cpu.attachMemory(vram, size);
    impl.attachedMemory = vram;
    impl.attachedSize = size;
    if (impl.active) {
        // Queued draws are submitted before the targets they use are destroyed. There is no
        // refreshCpuMemory call here, so this path does not ask for the old targets' pixels to be
        // brought into the new block.
        settleAllSlots(impl);
        dropRenderTargets(impl);
    }
    resetDerivedState(impl);
}

void GSVulkanBackend::reset() {
    Impl& impl = *impl_;
    Lock lock(impl.lock);
    impl.cpu.reset();
    if (impl.active) {
        // Commands already recorded refer to images that are about to be destroyed, so they are
        // submitted first. Unlike settleAllSlots, this does not flush the batch.
        submitFrameSlot(impl, true);
        dropRenderTargets(impl);
        dropTextures(impl);
    }
    // The queued draws belong to the memory as it was: dropped, not drawn.
    resetDerivedState(impl);
}

void GSVulkanBackend::drawPrimitive(const GSDrawRecord& record) {
    VulkanProfileScope profile(vulkanProfileCounters().submit);
    Impl& impl = *impl_;
    Lock lock(impl.lock);
    if (impl.active) {
        // A draw goes to one side only. While the GPU is active, CPU memory can therefore fall
        // behind, and the methods that read it first call refreshCpuMemory or readBackForCpuRead.
        submitDraw(impl, record);
        return;
    }
    impl.cpu.drawPrimitive(record);
}

void GSVulkanBackend::drawTriangleBatch(const GSDrawState& state, const GSVertex* vertices, uint32_t triangleCount) {
    VulkanProfileScope profile(vulkanProfileCounters().submit);
    Impl& impl = *impl_;
    Lock lock(impl.lock);
    if (vertices == nullptr || triangleCount == 0) return;
    if (impl.active) {
        drawTriangleBatchGpu(impl, state, vertices, triangleCount);
        return;
    }
    impl.cpu.drawTriangleBatch(state, vertices, triangleCount);
}

void GSVulkanBackend::loadClut(const GSTex0& tex0, const GSTexClut& texclut) {
    Impl& impl = *impl_;
    Lock lock(impl.lock);
    const uint8_t psm = tex0.psm & 63;
    const bool palettised = psm == GSPsm::PSMT8 || psm == GSPsm::PSMT4 || psm == GSPsm::PSMT8H ||
                            psm == GSPsm::PSMT4HL || psm == GSPsm::PSMT4HH;
    // Testing here spares a call that loads no palette the flush and read back below. A cld of 0,
    // 6 or 7 returns, as does a format that is not indexed.
    if (!palettised || tex0.cld < 1 || tex0.cld > 5) return;  // nothing is loaded
    if (impl.active) {
        // The CPU backend reads the palette out of GS memory, so a palette that was drawn by the
        // GPU has to be finished and brought back before loadClut runs.
        flushPendingQuad(impl);
        // A palette is indices' colours: taken nearest, never blended between pixels.
        readBackForCpuRead(impl, clutPageSpan(tex0, texclut), true);
    }
    impl.cpu.loadClut(tex0, texclut);
    // An indexed texture can look different under a new palette although its own memory did not
    // change, so the epoch moves on.
    if (impl.active) ++impl.textureEpoch;
}

namespace {

TexturePageSpan sourceRect(const GSTransferRegs& r) {
    // A buffer width of 0 is counted as 1, here and in destinationRect, so the span is never
    // worked out from a zero width.
    return texturePageSpan(r.sbp, r.sbw ? r.sbw : 1, r.rrw, r.rrh, r.spsm, r.ssax, r.ssay);
}

TexturePageSpan destinationRect(const GSTransferRegs& r) {
    return texturePageSpan(r.dbp, r.dbw ? r.dbw : 1, r.rrw, r.rrh, r.dpsm, r.dsax, r.dsay);
}

// Bits of image data per pixel of a host-to-local transfer.
uint32_t transferBits(uint8_t psm) {
    // This is the size in the data stream, not in GS memory. A 16 by 16 transfer at 24 bits is 768
    // bytes, for example. Formats not listed count as 32 bits.
    switch (psm & 63) {
    case 1: case 49: return 24;
    case 2: case 10: case 50: case 58: return 16;
    case 19: case 27: return 8;
    case 20: case 36: case 44: return 4;
    default: return 32;
    }
}

}  // namespace

void GSVulkanBackend::beginTransfer(const GSTransferRegs& regs) {
    VulkanProfileScope profile(vulkanProfileCounters().beginTx);
    Impl& impl = *impl_;
    Lock lock(impl.lock);
    // The later data calls bring only a pointer and a byte count, so writeTransferData takes the
    // rectangle, format and direction from this copy.
    impl.latchedTransfer = regs;
    impl.transferFresh = true;
    if (!impl.active) {
        impl.cpu.beginTransfer(regs);
        return;
    }
    flushPendingQuad(impl);
    // Directions 1 and 2 read GS memory, so pixels drawn into the source must be brought back
    // first. An upload, direction 0, reads nothing from it.
    if ((regs.xdir == 1 || regs.xdir == 2) && impl.gpuDataPending) readBackForCpuRead(impl, sourceRect(regs), false);
    // Only a local-to-local copy writes GS memory inside beginTransfer, so only that one is
    // bracketed by the before and after calls here. An upload is bracketed in writeTransferData,
    // when its data arrives.
    if (regs.xdir != 2) {
        impl.cpu.beginTransfer(regs);
        return;
    }
    const TexturePageSpan dst = destinationRect(regs);
    beforeGsMemoryWrite(impl, dst, true, true);
    impl.cpu.beginTransfer(regs);
    afterGsMemoryWrite(impl, dst, true, true);
    ++impl.textureEpoch;
    impl.cpuWroteSinceTexFlush = true;
}

void GSVulkanBackend::writeTransferData(const void* data, uint32_t bytes) {
    VulkanProfileScope profile(vulkanProfileCounters().upImg);
    Impl& impl = *impl_;
    Lock lock(impl.lock);
    const GSTransferRegs& r = impl.latchedTransfer;
    if (!impl.active || r.xdir != 0) {
        impl.cpu.writeTransferData(data, bytes);
        return;
    }
    const TexturePageSpan rect = destinationRect(r);
    // The bit count is rounded up to whole bytes: 5 by 3 pixels at 4 bits are 60 bits, and (60 +
    // 7) >> 3 gives 8. The product is widened to 64 bits before it is multiplied.
    const uint64_t total = (uint64_t(r.rrw) * r.rrh * transferBits(r.dpsm) + 7) >> 3;
    // No data since beginTransfer: the transfer's first piece.
    const bool atStart = impl.transferFresh;
    // A call with no bytes leaves the flag set, so the next call with data still counts as the
    // first piece.
    if (bytes != 0) impl.transferFresh = false;
    const bool bringsAll = total != 0 && bytes >= total;
    // Whole means one call fills the entire rectangle. If 768 bytes arrive as two pieces of 384,
    // the first is at the start but does not bring all, and the second is not at the start, so
    // neither is whole.
    const bool whole = atStart && bringsAll;
    const bool unitAligned = whole || bringsAll || isUnitAligned(r.dpsm, r.dsax, r.dsay, r.rrw, r.rrh) ||
                             isUnitAligned24(r.dpsm, r.dsax, r.dsay, r.rrw, r.rrh);
    // The full rectangle is prepared once, ahead of the first piece, while afterGsMemoryWrite runs
    // for every piece.
    if (atStart) beforeGsMemoryWrite(impl, rect, unitAligned, whole);
    impl.cpu.writeTransferData(data, bytes);
    ++impl.textureEpoch;
    impl.cpuWroteSinceTexFlush = true;
    afterGsMemoryWrite(impl, rect, unitAligned, whole);
}

void GSVulkanBackend::flush() {
    VulkanProfileScope profile(vulkanProfileCounters().flushSync);
    Impl& impl = *impl_;
    Lock lock(impl.lock);
    if (impl.active) flushBatch(impl);
}

void GSVulkanBackend::textureFlush() {
    VulkanProfileScope profile(vulkanProfileCounters().flushSync);
    Impl& impl = *impl_;
    Lock lock(impl.lock);
    if (impl.active) {
        flushPendingQuad(impl);
        // The epoch moves only if a transfer wrote memory since the last texture flush, so
        // repeated flushes with no upload between them do not make textures look changed.
        if (impl.cpuWroteSinceTexFlush) {
            ++impl.textureEpoch;
            impl.cpuWroteSinceTexFlush = false;
        }
    }
    impl.cpu.textureFlush();
}

void GSVulkanBackend::sync(uint8_t reason) {
    VulkanProfileScope profile(vulkanProfileCounters().flushSync);
    Impl& impl = *impl_;
    Lock lock(impl.lock);
    if (!impl.active) return;
    // Reasons 1, 3 and 4 bring CPU memory up to date; any other reason only gets the queued draws
    // flushed. An inactive backend has neither to do.
    if (reason == 1 || reason == 3 || reason == 4) refreshCpuMemory(impl);
    else flushBatch(impl);
}

GSDisplayImage GSVulkanBackend::captureDisplay(const GSDisplayState& state) {
    Impl& impl = *impl_;
    Lock lock(impl.lock);
    GSDisplayImage out;
    if (impl.active) captureDisplayGpu(impl, out, state);
    else impl.cpu.captureDisplayLocked(out, state);
    return out;
}

bool GSVulkanBackend::clearRect(const GSDrawContext& context, uint32_t rgba) {
    Impl& impl = *impl_;
    Lock lock(impl.lock);
    if (impl.active) return clearRectGpu(impl, context, rgba);
    return impl.cpu.clearRect(context, rgba);
}

uint32_t GSVulkanBackend::readTransferData(void* dst, uint32_t bytes) {
    Impl& impl = *impl_;
    Lock lock(impl.lock);
    // Drawing may have happened since beginTransfer read the source back, so memory is refreshed
    // again before the bytes are taken.
    if (impl.active) refreshCpuMemory(impl);
    return impl.cpu.readTransferData(dst, bytes);
}

uint32_t GSVulkanBackend::readPixel(uint32_t psm, uint32_t base, uint32_t width, uint32_t x, uint32_t y) {
    Impl& impl = *impl_;
    Lock lock(impl.lock);
    if (impl.active) refreshCpuMemory(impl);
    return impl.cpu.readPixel(psm, base, width, x, y);
}

void GSVulkanBackend::writePixel(uint32_t psm, uint32_t base, uint32_t width, uint32_t x, uint32_t y,
                                 uint32_t value) {
    Impl& impl = *impl_;
    Lock lock(impl.lock);
    if (!impl.active) {
        impl.cpu.writePixel(psm, base, width, x, y, value);
        return;
    }
    const TexturePageSpan rect = texturePageSpan(base, width ? width : 1, 1, 1, static_cast<uint8_t>(psm), x, y);
    // One pixel does not fill a memory unit, hence false for alignment, but this call writes all
    // of its one-pixel rectangle, hence true for whole.
    beforeGsMemoryWrite(impl, rect, false, true);
    impl.cpu.writePixel(psm, base, width, x, y, value);
    ++impl.textureEpoch;
    afterGsMemoryWrite(impl, rect, false, true);
}

void GSVulkanBackend::copyMemory(std::vector<uint8_t>& out) {
    Impl& impl = *impl_;
    Lock lock(impl.lock);
    if (impl.active) refreshCpuMemory(impl);
    impl.cpu.copyMemory(out);
}

GSTransferStatus GSVulkanBackend::transferStatus() {
    VulkanProfileScope profile(vulkanProfileCounters().snap);
    Impl& impl = *impl_;
    Lock lock(impl.lock);
    // No GPU call is needed: transfers are handed to the CPU backend in both modes, so it holds
    // their progress.
    return impl.cpu.transferStatus();
}

// ---- accessors ------------------------------------------------------------------------

bool GSVulkanBackend::isActive() const { return impl_ && impl_->active; }
bool GSVulkanBackend::isGlInteropActive() const { return impl_ && impl_->active && impl_->glInteropUsable; }
std::string GSVulkanBackend::deviceName() const {
    if (!impl_) return "Unavailable";
    // The string is copied under the lock, so the caller's copy is not affected by later changes.
    Lock lock(impl_->lock);
    return impl_->deviceName.empty() ? std::string("Unavailable") : impl_->deviceName;
}
int GSVulkanBackend::renderScale() const { return impl_ ? static_cast<int>(impl_->renderScale) : 1; }
int GSVulkanBackend::horizontalRenderScale() const { return impl_ ? static_cast<int>(impl_->horizontalScale) : 1; }
int GSVulkanBackend::msaaSamples() const { return impl_ ? static_cast<int>(impl_->msaaSamples) : 1; }
int GSVulkanBackend::maxMsaaSamples() const { return impl_ ? static_cast<int>(impl_->maxMsaaSamples) : 1; }
int GSVulkanBackend::anisotropy() const { return impl_ ? static_cast<int>(impl_->anisotropy) : 1; }
int GSVulkanBackend::maxAnisotropy() const { return impl_ ? static_cast<int>(impl_->maxAnisotropy) : 1; }
std::string GSVulkanBackend::texturePackDirectory() const {
    if (!impl_) return {};
    Lock lock(impl_->lock);
    return impl_->texturePackDirectory;
}
std::string GSVulkanBackend::textureDumpDirectory() const {
    if (!impl_) return {};
    Lock lock(impl_->lock);
    return impl_->textureDumpDirectory;
}
size_t GSVulkanBackend::texturePackSize() const {
    if (!impl_) return 0;
    Lock lock(impl_->lock);
    return impl_->texturePackEntries;
}
uint64_t GSVulkanBackend::texturePackHitCount() const {
    if (!impl_) return 0;
    Lock lock(impl_->lock);
    return impl_->texturePackHits;
}

std::string formatVulkanEnabledLine(const GSVulkanBackend& backend) {
    // Each accessor used here takes the lock itself, so this must not be called with the lock
    // held. The horizontal scale comes first: scales of 3 across and 2 down, 4 samples and
    // anisotropy 8 print as (3x2, MSAA 4x, AF 8x).
    std::string line = "[gs] Vulkan backend enabled: " + backend.deviceName() + " (" +
                       std::to_string(backend.horizontalRenderScale()) + "x" + std::to_string(backend.renderScale()) +
                       ", MSAA " + std::to_string(backend.msaaSamples()) + "x, AF " +
                       std::to_string(backend.anisotropy()) + "x";
    if (const size_t pack = backend.texturePackSize(); pack != 0) line += ", HD Pack " + std::to_string(pack) + " pngs";
    if (const std::string dump = backend.textureDumpDirectory(); !dump.empty()) line += ", Dump->" + dump;
    return line + ")\n";
}

// ---- setters ----------------------------------------------------------------------------

namespace {

uint32_t imageLimit(const GSVulkanBackend::Impl& impl) {
    // The device limit is filled in only with a device; 8192 stands in without one, so the
    // horizontal scale can be worked out either way.
    return impl.active ? impl.deviceProperties.limits.maxImageDimension2D : 8192;
}

}  // namespace

void GSVulkanBackend::setRenderScale(uint32_t request) {
    if (!impl_) return;
    Impl& impl = *impl_;
    Lock lock(impl.lock);
    const uint32_t s = resolveScaleRequest(static_cast<int32_t>(request));
    const uint32_t h = horizontalScaleFor(s, impl.displayAspect, imageLimit(impl));
    // The comparison uses the resolved values, so a different request that resolves to the same
    // scales costs no rebuild.
    if (s == impl.renderScale && h == impl.horizontalScale) return;
    gpuRebuild(impl);
    impl.renderScale = s;
    impl.horizontalScale = h;
    invalidateCaptureCaches(impl, false);
}

void GSVulkanBackend::setDisplayAspect(float aspect) {
    if (!impl_) return;
    Impl& impl = *impl_;
    Lock lock(impl.lock);
    // The aspect is stored even when the horizontal scale stays the same, because setRenderScale
    // uses it later.
    impl.displayAspect = clampDisplayAspect(aspect);
    const uint32_t h = horizontalScaleFor(impl.renderScale, impl.displayAspect, imageLimit(impl));
    if (h == impl.horizontalScale) return;
    gpuRebuild(impl);
    impl.horizontalScale = h;
    invalidateCaptureCaches(impl, false);
}

void GSVulkanBackend::setMsaaSamples(int32_t request) {
    if (!impl_) return;
    Impl& impl = *impl_;
    Lock lock(impl.lock);
    // The request is kept apart from the selected count, which depends on what the device
    // supports, and is stored even if the selection does not change.
    impl.requestedMsaa = resolveMsaaRequest(request);
    const uint32_t selected = selectMsaaSamples(impl.requestedMsaa, impl.supportedSampleCounts);
    if (selected == impl.msaaSamples) return;
    gpuRebuild(impl);
    impl.msaaSamples = selected;
    invalidateCaptureCaches(impl, false);
}

void GSVulkanBackend::setAnisotropy(uint32_t request) {
    if (!impl_) return;
    Impl& impl = *impl_;
    Lock lock(impl.lock);
    impl.requestedAnisotropy = mapAnisotropyRequest(request);
    // The smaller of request and device maximum applies: 16 requested with a maximum of 8 gives 8,
    // while the request itself stays stored as 16.
    const uint32_t effective =
        impl.requestedAnisotropy < impl.maxAnisotropy ? impl.requestedAnisotropy : impl.maxAnisotropy;
    if (effective == impl.anisotropy) return;
    impl.anisotropy = effective;
    // Sampling changes do not affect the targets, so nothing is rebuilt. Later draws must not join
    // a batch begun under the old setting, though, and cached pictures are out of date.
    impl.batchContinues = false;
    invalidateCaptureCaches(impl, true);
}

// setMipmapsOption calls this while holding the active-backend record's mutex, so the order is
// that mutex first, then this lock. Code that holds this lock must not take the record's mutex.
void GSVulkanBackend::setMipmaps(bool on) {
    if (!impl_) return;
    Impl& impl = *impl_;
    Lock lock(impl.lock);
    if (on == impl.mipmaps) return;
    impl.mipmaps = on;
    impl.batchContinues = false;
    invalidateCaptureCaches(impl, true);
}

void GSVulkanBackend::setFrameInterpEnabled(bool on) {
    if (!impl_) return;
    Impl& impl = *impl_;
    Lock lock(impl.lock);
    if (on == impl.frameInterp) return;
    impl.frameInterp = on;
    impl.batchContinues = false;
    invalidateCaptureCaches(impl, true);
    if (!impl.active) return;
    // Draws queued under the old mode are finished before the images and layer state they may use
    // are changed. The pending quad goes first so that the batch flush can include it.
    flushPendingQuad(impl);
    flushBatch(impl);
    if (on) {
        // Layers read depth: depth buffers made without sampled usage are made again.
        bool unsampled = false;
        for (const auto& [page, d] : impl.depths) unsampled = unsampled || !d.sampled;
        if (impl.depthSampleable && unsampled) {
            submitFrameSlot(impl, true);
            for (auto& [page, d] : impl.depths) {
                // Cached framebuffers built on this depth view must go before the view does.
                // Erasing returns the next entry, so the iterator is advanced only when nothing
                // was erased.
                for (auto it = impl.framebufferCache.begin(); it != impl.framebufferCache.end();) {
                    if (it->depthView == d.image.view) {
                        impl.vk.vkDestroyFramebuffer(impl.device, it->framebuffer, nullptr);
                        it = impl.framebufferCache.erase(it);
                    } else {
                        ++it;
                    }
                }
                destroyDeviceHandle(impl.device, d.framebuffer, impl.vk.vkDestroyFramebuffer);
                destroyGpuImage(impl, d.image);
            }
            impl.depths.clear();
            // These are plain pointers to the depth buffers just destroyed, so they are cleared
            // together with the map.
            impl.depthByPage.fill(nullptr);
        }
        for (auto& [key, t] : impl.targets) resetLayerState(t);
    } else {
        // Submitted before the layer images are destroyed, since recorded commands may still refer
        // to them.
        submitFrameSlot(impl, true);
        for (auto& [key, t] : impl.targets) {
            destroyDeviceHandle(impl.device, t.layerFramebuffer, impl.vk.vkDestroyFramebuffer);
            destroyGpuImage(impl, t.layerImage);
            resetLayerState(t);
        }
        for (auto& [page, d] : impl.depths) d.aliasTargetKey = ~uint64_t(0);
        destroyLayerObjects(impl);
        // Slots GL still imports stay until it drops them; the next picture asks for that.
        if (!impl.shared.presenterHolds &&
            (impl.shared.slots[0].imageB.image != VK_NULL_HANDLE || impl.shared.slots[1].imageB.image != VK_NULL_HANDLE))
            destroySharedSlots(impl);
    }
}

void GSVulkanBackend::persistPipelineCache() {
    if (!impl_) return;
    Lock lock(impl_->lock);
    if (impl_->active) savePipelineCache(*impl_);
}

void GSVulkanBackend::shutdownGlInterop() {
    if (!impl_) return;
    Lock lock(impl_->lock);
    // The slots are destroyed whatever the flag said before, so the presenter must have let go of
    // its GL imports by the time this is called.
    impl_->shared.presenterHolds = false;
    destroySharedSlots(*impl_);
}

bool GSVulkanBackend::prepareSharedOutput(const GSDisplayState& state, SharedOutputInfo& info) {
    // Cleared first, so a false return for a missing implementation leaves no values from an
    // earlier picture.
    info = SharedOutputInfo{};
    if (!impl_) return false;
    Lock lock(impl_->lock);
    return prepareSharedOutputLocked(*impl_, state, info);
}

void GSVulkanBackend::releaseInteropSlot(uint32_t slot) {
    if (!impl_) return;
    Lock lock(impl_->lock);
    SharedOutputSet& set = impl_->shared;
    // Slots 0 and 1 are taken as given; any larger number means the current slot.
    const uint32_t s = slot >= 2 ? set.current : slot;
    // No release semaphore in the fence form: GL's fence on the slot orders its reads, and
    // a slot it has imported must outlive the import.
    if (set.slots[s].imageA.image != VK_NULL_HANDLE) set.presenterHolds = true;
}

void GSVulkanBackend::resetInteropSlots() {
    if (!impl_) return;
    Lock lock(impl_->lock);
    // Only the hold is lifted; the slots themselves stay. Turning frame interpolation off, for
    // example, can destroy them from then on.
    impl_->shared.presenterHolds = false;
}

// ---- GS save state ------------------------------------------------------------------------

void GSVulkanBackend::saveState(std::vector<uint8_t>& out) {
    if (!impl_) return;
    Lock lock(impl_->lock);
    impl_->cpu.saveState(out);
}

bool GSVulkanBackend::loadState(const uint8_t* data, size_t length, size_t& offset) {
    if (!impl_) return false;
    Impl& impl = *impl_;
    Lock lock(impl.lock);
    // The CPU backend parses the whole block before it applies any of it; a refused
    // block leaves it, the offset and the GPU side as they were.
    if (!impl.cpu.loadState(data, length, offset)) return false;
    // Comes after the CPU load has succeeded, because it discards GPU work that a refused chunk
    // must leave untouched.
    invalidateGpuState(impl);
    return true;
}

void GSVulkanBackend::invalidateAfterLoad() {
    if (!impl_) return;
    Lock lock(impl_->lock);
    invalidateGpuState(*impl_);
}

#pragma once
// GSVulkanBackend: the GS rasteriser on the GPU. It wraps the software rasteriser
// rather than replacing it: its Impl holds a complete GSCpuBackend, which keeps GS local
// memory, the CLUT, the transfer state and the readback buffer. Every operation takes
// the Impl's one mutex (then the CPU backend takes its own inside), so the lock order is
// the GS core's locks, the host's backend-binding mutex, this lock, the CPU backend's.
//
// The GPU path exists only while the backend is active, that is after the device came
// up in the constructor; there is no way back to inactive while the object lives. An
// inactive backend behaves exactly like a GSCpuBackend (flush and sync do nothing).
//
// What is here: the object and its lock, the options with their clamps, accessors and
// setters, profiling, the backend's share of the GS save state, device bring-up and
// teardown, the frame-slot ring, buffers, images, samplers and the image upload, the
// pipelines, push-constant blocks and descriptor-set caches (vk_pipelines.h) and the
// pipeline cache file (vk_pipeline_cache.h).
//
// Seams for the components that build on this one (each marked in the .cpp files):
// - recording, submission and read-back ("targets and coherence"): flushBatch and
//   refreshCpuMemory behind flush, sync, the readers and the setters' GPU rebuild;
//   the read-back hooks of loadClut, beginTransfer, writeTransferData and writePixel;
//   their tables join invalidateGpuState, the reset of derived state and
//   dropRenderTargets.
// - draws (vk_draw.h): while active, drawPrimitive, drawTriangleBatch and clearRect
//   record GPU work only; GS memory is brought up to date from the targets on demand.
// - capture and sharing ("display and GL sharing"): captureDisplay's GPU side,
//   prepareSharedOutput and the interop slots, setFrameInterpEnabled's layer objects.
// - the dump worker ("HD texture pack and dumps"): stopped first by the teardown.
// - the cache file and the pipelines are here (vk_pipeline_cache.h, vk_pipelines.h):
//   the file is read at bring-up and written by persistPipelineCache and by the
//   teardown of an active backend; the layer objects that setFrameInterpEnabled drops
//   when interpolation goes off are destroyLayerObjects' (the sharing component calls it).

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "gs/gs_raster_backend.h"
#include "gs/gs_state.h"

// Test and benchmark seams for bring-up. Defaults are what the program uses.
struct GSVulkanSeams {
    std::string loaderName;           // empty: "libvulkan.so.1"
    int failAtStep = 0;               // make this bring-up step fail (0: none)
    bool failLargeStaging = false;    // the 144 MiB staging buffer cannot be made
    uint32_t sampleCountMask = 7;     // ANDed into the device's usable sample counts
    bool withoutResolve = false;      // as a device without vkCmdResolveImage
    // The next this many pipeline creations fail with VK_ERROR_INITIALIZATION_FAILED.
    uint32_t failPipelineCreations = 0;
    // Replaces the pipeline-cache data size the driver reports when the cache file is
    // saved (the data fetched afterwards is the driver's own); unset: the driver's size.
    std::function<size_t(size_t)> pipelineCacheDataSize;
};

// A picture kept on the GPU for the presenter: which of the two shared slots holds it,
// and the slots' exported memory. The fds stay the backend's: an importer takes a dup
// of one (an import owns its fd) and closes that dup itself when the import fails. The
// semaphore fds are -1 where the fence form runs: the picture is complete when the info
// comes back, and the presenter fences its reads before releasing the slot.
struct SharedOutputInfo {
    int memoryFdA[2] = {-1, -1};
    uint64_t allocationSizeA[2] = {0, 0};
    int readySemaphoreFd[2] = {-1, -1};
    int releaseSemaphoreFd[2] = {-1, -1};
    uint32_t slot = 0;
    uint32_t previousSlot = 0;
    uint8_t previousValid = 0;
    uint8_t newPicture = 0;     // this call filled the slot
    uint8_t releaseDue = 0;     // report the slot with releaseInteropSlot after use
    uint8_t resetRequired = 0;  // drop every import, resetInteropSlots, then ask again
    uint32_t width = 0, height = 0;  // the picture in image A
    uint32_t displayFbp = 0;
    uint32_t displayWidth = 0, displayHeight = 0;  // in GS pixels
    uint64_t generation = 0;                       // changes when the slots are made again
    uint64_t displayWord = 0;                      // the display state's vertical-blank count
    int currentMemoryFd = -1;
    uint64_t currentAllocationSize = 0;
    int currentReadySemaphoreFd = -1;
    int currentReleaseSemaphoreFd = -1;
    uint32_t sourceFbp = 0;
    uint8_t preferred = 0;
    uint8_t ok = 0;
    uint8_t valid = 0;
    int memoryFdB[2] = {-1, -1};
    uint64_t allocationSizeB[2] = {0, 0};
    uint32_t layerWidth = 0, layerHeight = 0;
    uint8_t layerPresent = 0;
};

class GSVulkanBackend final : public GSRasterBackend, public GSVulkanStateServices {
public:
    struct Impl;

    // Requests of 0 read LUMBREL_GS_SCALE and LUMBREL_GS_MSAA. Brings the device up; ask
    // isActive afterwards.
    GSVulkanBackend(int scaleRequest, int msaaRequest);
    GSVulkanBackend(int scaleRequest, int msaaRequest, const GSVulkanSeams& seams);
    ~GSVulkanBackend() override;
    GSVulkanBackend(const GSVulkanBackend&) = delete;
    GSVulkanBackend& operator=(const GSVulkanBackend&) = delete;

    // ---- GSRasterBackend, in the interface's order -----------------------------------
    void attachMemory(uint8_t* vram, uint32_t size) override;
    void reset() override;
    void drawPrimitive(const GSDrawRecord& record) override;
    void drawTriangleBatch(const GSDrawState& state, const GSVertex* vertices, uint32_t triangleCount) override;
    void loadClut(const GSTex0& tex0, const GSTexClut& texclut) override;
    void beginTransfer(const GSTransferRegs& regs) override;
    void writeTransferData(const void* data, uint32_t bytes) override;
    void flush() override;
    void textureFlush() override;
    void sync(uint8_t reason) override;
    GSDisplayImage captureDisplay(const GSDisplayState& state) override;
    bool clearRect(const GSDrawContext& context, uint32_t rgba) override;
    uint32_t readTransferData(void* dst, uint32_t bytes) override;
    uint32_t readPixel(uint32_t psm, uint32_t base, uint32_t width, uint32_t x, uint32_t y) override;
    void writePixel(uint32_t psm, uint32_t base, uint32_t width, uint32_t x, uint32_t y, uint32_t value) override;
    void copyMemory(std::vector<uint8_t>& out) override;
    GSTransferStatus transferStatus() override;

    // ---- accessors (scalars unlocked; the texture-pack ones take the lock) ----------
    bool isActive() const;
    bool isGlInteropActive() const;
    std::string deviceName() const;  // "Unavailable" when empty
    int renderScale() const;
    int horizontalRenderScale() const;
    int msaaSamples() const;
    int maxMsaaSamples() const;
    int anisotropy() const;
    int maxAnisotropy() const;
    std::string texturePackDirectory() const;
    std::string textureDumpDirectory() const;
    size_t texturePackSize() const;
    uint64_t texturePackHitCount() const;

    // ---- setters (each takes the lock; one that changes nothing does nothing) -------
    void setRenderScale(uint32_t request);
    void setDisplayAspect(float aspect);
    void setMsaaSamples(int32_t request);
    void setAnisotropy(uint32_t request);
    void setMipmaps(bool on);
    void setFrameInterpEnabled(bool on);
    void persistPipelineCache();
    void shutdownGlInterop();

    // ---- the shared output (main thread) ---------------------------------------------
    // The displayed picture copied into the next shared slot; false (info cleared, or
    // with resetRequired) when it cannot be shared this frame.
    bool prepareSharedOutput(const GSDisplayState& state, SharedOutputInfo& info);
    // The presenter is done with the slot (2 or more: the current one).
    void releaseInteropSlot(uint32_t slot);
    // The presenter dropped every import.
    void resetInteropSlots();
    // The device's and the driver's UUIDs (false without a device).
    bool deviceUuids(uint8_t device[16], uint8_t driver[16]) const;

    // ---- the backend's share of the GS save state ------------------------------------
    // The embedded CPU backend's GCPU block; no GPU object is saved.
    void saveState(std::vector<uint8_t>& out) override;
    // A refused block changes nothing; an accepted one drops every GPU copy.
    bool loadState(const uint8_t* data, size_t length, size_t& offset) override;
    // After a load whose blob had no backend block.
    void invalidateAfterLoad();
    void invalidateAfterRestore() override { invalidateAfterLoad(); }

    // Tests and benchmarks reach the internals here (gs/vulkan/vk_impl.h).
    Impl* impl() { return impl_.get(); }

private:
    struct ImplDeleter {
        void operator()(Impl* impl) const;
    };
    std::unique_ptr<Impl, ImplDeleter> impl_;
};

// The start-up line "[gs] Vulkan backend enabled: <device> (<h>x<scale>, MSAA <n>x, AF <n>x
// [, HD Pack <n> pngs][, Dump-><folder>])" with its line end.
std::string formatVulkanEnabledLine(const GSVulkanBackend& backend);

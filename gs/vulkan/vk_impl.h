#pragma once
// GSVulkanBackend::Impl: everything the Vulkan backend owns, behind one mutex. This
// header is internal to gs/vulkan (and its tests); the rest of the program sees only
// gs_vulkan_backend.h.
//
// Members are grouped by the component that owns them. Later components (pipelines,
// render targets and coherence, the draw path, display capture and sharing, the texture
// pack) add their tables here and hook into the places marked "seam" in
// gs_vulkan_backend.h and in the .cpp files.

#include <volk.h>

#include <array>
#include <filesystem>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "gs/cpu/gs_cpu_backend.h"
#include "gs/vulkan/gs_vulkan_backend.h"
#include "gs/vulkan/vk_display_records.h"
#include "gs/vulkan/vk_gpu_records.h"
#include "gs/vulkan/vk_vertex_buffer.h"

struct TexturePackState;  // vk_texture_pack.h

struct GpuBuffer {
    VkBuffer buffer = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    void* mapped = nullptr;
};

// One of the three command-buffer slots of the ring: idle -> recording -> submitted ->
// idle. Objects that recorded commands may still use are parked in the deferred vectors
// and destroyed only after the slot's fence has been waited for.
struct FrameSlot {
    VkCommandBuffer commandBuffer = VK_NULL_HANDLE;
    VkFence fence = VK_NULL_HANDLE;
    uint8_t recording = 0;
    uint8_t submitted = 0;
    // vkQueueSubmit failed for the last recording: nothing will signal the fence, so
    // nothing may wait on it; the slot's deferred objects were never used by the GPU.
    uint8_t submitFailed = 0;
    uint64_t serial = 0;
    VkDescriptorPool descriptorPool = VK_NULL_HANDLE;
    uint32_t textureSetCount = 0;
    uint32_t depthCopySetCount = 0;
    std::unordered_map<uint64_t, VkDescriptorSet> textureSetMap;
    std::unordered_map<uint64_t, VkDescriptorSet> depthCopySetMap;
    uint64_t vertexBase = 0;
    uint64_t vertexUsed = 0;
    uint64_t stagingBase = 0;
    uint64_t stagingUsed = 0;
    std::vector<GpuImage> deferredImages;
    std::vector<VkFramebuffer> deferredFramebuffers;
    std::vector<GpuImage> recyclableImages;
    std::vector<GpuBuffer> deferredBuffers;
    std::vector<VkDescriptorSet> freedPersistentSets;
};

// Index into the 128 samplers: bit 0 V repeat, 1 U repeat, 2 linear, 3 anisotropic,
// 4 mipmapped, 5-6 anisotropy level (2, 4, 8, 16); bit 7 is never an index.
using SamplerKey = uint8_t;

// A zeroed Vulkan structure with its type set.
template <typename T>
T vkStruct(VkStructureType type) {
    T value{};
    value.sType = type;
    return value;
}

// Destroys a device-owned handle (when there is one, and a device and a destroy call to
// do it with) and leaves it null.
template <typename T>
void destroyDeviceHandle(VkDevice device, T& handle, void (*destroy)(VkDevice, T, const VkAllocationCallbacks*)) {
    if (handle != VK_NULL_HANDLE && destroy != nullptr && device != VK_NULL_HANDLE) destroy(device, handle, nullptr);
    handle = VK_NULL_HANDLE;
}

// A render pass of one subpass over `count` attachments; null when it cannot be made.
VkRenderPass createSingleSubpassPass(GSVulkanBackend::Impl& impl, const VkAttachmentDescription* attachments,
                                     uint32_t count, const VkSubpassDescription& subpass);

inline constexpr uint32_t kFrameSlotCount = 3;
inline constexpr uint64_t kVertexRegionSize = 0x1000000;
inline constexpr uint64_t kVertexBufferSize = 0x3000000;
inline constexpr uint64_t kStagingSliceLarge = 0x3000000;
inline constexpr uint64_t kStagingSliceSmall = 0x1000000;
inline constexpr uint64_t kReadbackBufferSize = 0x2A00000;
inline constexpr uint32_t kSamplerCount = 128;
inline constexpr uint32_t kTextureSetLimit = 16384;
inline constexpr uint32_t kDepthCopySetLimit = 256;
inline constexpr uint32_t kImagePoolLimit = 512;

struct alignas(64) GSVulkanBackend::Impl {
    explicit Impl(int scaleRequest, int msaaRequest, const GSVulkanSeams& seams);
    ~Impl();
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    // ---- frame and settings --------------------------------------------------------
    std::mutex lock;  // guards everything below and the embedded CPU backend
    GSCpuBackend cpu;
    uint8_t* attachedMemory = nullptr;
    uint32_t attachedSize = 0;
    uint32_t renderScale = 2;
    uint32_t horizontalScale = 2;
    float displayAspect = 1.3333334f;
    uint32_t requestedMsaa = 4;
    uint32_t msaaSamples = 1;
    uint32_t maxMsaaSamples = 1;
    uint32_t supportedSampleCounts = 1;
    bool active = false;
    std::string deviceName;
    uint32_t requestedAnisotropy = 16;
    uint32_t maxAnisotropy = 1;
    uint32_t anisotropy = 1;
    bool mipmaps = true;
    bool frameInterp = false;

    // Counters that only grow (the components that advance them own their meaning).
    uint64_t batchSerial = 1;
    uint64_t writeSerial = 1;
    uint64_t useStamp = 1;
    uint64_t submissionCount = 1;
    uint64_t textureEpoch = 1;
    // While flushBatch records: the write serial of the next command that carries one;
    // all ones otherwise (then every later write of a unit counts as newer elsewhere).
    uint64_t currentDrawTag = ~uint64_t(0);

    // Caches other components keep and the settings invalidate (seams: capture and
    // sharing own the caches, the draw path owns batch continuation).
    bool batchContinues = false;
    bool captureCacheValid = false;
    DisplayCaptureCache captureCache;  // vk_display_capture.h
    SharedOutputSet shared;            // vk_shared_output.h
    bool sharedOutputCacheValid = false;
    bool cpuWroteSinceTexFlush = false;
    // GPU rebuilds made by the setters (refresh GS memory, drop the render targets).
    uint64_t gpuRebuilds = 0;

    // Texture pack and dump folders (filled from the environment; the pack component
    // indexes them).
    std::string texturePackDirectory;
    std::string textureDumpDirectory;
    size_t texturePackEntries = 0;
    uint64_t texturePackHits = 0;
    std::unique_ptr<TexturePackState> texturePack;  // the index, the cache and the dumps

    // ---- device -----------------------------------------------------------------------
    GSVulkanSeams seams;
    void* loaderLibrary = nullptr;  // process-wide; never unloaded
    uint32_t instanceApiVersion = 0;
    VkInstance instance = VK_NULL_HANDLE;
    VkPhysicalDevice physicalDevice = VK_NULL_HANDLE;
    VkPhysicalDeviceProperties deviceProperties{};
    VkPhysicalDeviceMemoryProperties memoryProperties{};
    uint32_t queueFamily = 0;
    VkDevice device = VK_NULL_HANDLE;
    VolkDeviceTable vk{};  // device-level entry points of `device`
    VkQueue queue = VK_NULL_HANDLE;
    std::vector<std::string> enabledDeviceExtensions;
    uint8_t depthBlitSupported = 0;
    uint8_t depthSampleable = 0;
    uint8_t mipmapBlitSupported = 0;
    uint8_t anisotropyUsable = 0;
    // Export of memory and semaphores to OpenGL (display sharing uses them).
    PFN_vkGetMemoryFdKHR getMemoryFd = nullptr;
    PFN_vkGetSemaphoreFdKHR getSemaphoreFd = nullptr;
    uint8_t glInteropUsable = 0;

    // Pipeline cache and its file (vk_pipeline_cache.h).
    VkPipelineCache pipelineCache = VK_NULL_HANDLE;
    std::filesystem::path cachePath;  // empty: no cache file
    uint64_t loadedCacheSize = 0;
    uint32_t pipelinesCreated = 0;

    VkCommandPool commandPool = VK_NULL_HANDLE;
    std::array<FrameSlot, kFrameSlotCount> slots;
    uint32_t currentSlot = 0;
    uint64_t recordSerial = 0;

    // Render passes by sample index (1, 2, 4 samples).
    std::array<VkRenderPass, 3> colourDepthLoadPass{};
    std::array<VkRenderPass, 3> colourClearPass{};
    std::array<VkRenderPass, 3> depthLoadPass{};
    std::array<VkRenderPass, 3> depthClearPass{};

    VkDescriptorSetLayout textureSetLayout = VK_NULL_HANDLE;
    VkPipelineLayout mainPipelineLayout = VK_NULL_HANDLE;
    VkDescriptorSetLayout depthCopySetLayout = VK_NULL_HANDLE;
    VkPipelineLayout depthCopyPipelineLayout = VK_NULL_HANDLE;
    VkDescriptorPool persistentPool = VK_NULL_HANDLE;
    uint32_t persistentSetCount = 0;
    VkDescriptorSet fixedSet = VK_NULL_HANDLE;
    std::vector<VkDescriptorSet> freeSets;

    VkShaderModule gsVertexModule = VK_NULL_HANDLE;
    VkShaderModule gsFragmentModule = VK_NULL_HANDLE;
    VkShaderModule fullscreenVertexModule = VK_NULL_HANDLE;
    VkShaderModule depthCopyModule = VK_NULL_HANDLE;
    std::array<VkPipeline, 3> depthCopyPipelines{};  // index 1: 2 samples, 2: 4 samples
    // GS pipelines by packed PipelineKey (vk_pipelines.h); entries live until teardown.
    std::unordered_map<uint64_t, VkPipeline> pipelineMap;
    // The interpolation layer's pass, modules and pipelines (ensureLayerPipelines).
    VkRenderPass layerRenderPass = VK_NULL_HANDLE;
    VkShaderModule depthToLayerModule = VK_NULL_HANDLE;
    VkShaderModule depthToLayerMsModule = VK_NULL_HANDLE;
    VkShaderModule layerCoverageModule = VK_NULL_HANDLE;
    VkPipeline depthToLayerPipeline = VK_NULL_HANDLE;
    VkPipeline depthToLayerMsPipeline = VK_NULL_HANDLE;
    VkPipeline layerCoveragePipeline = VK_NULL_HANDLE;

    std::array<VkSampler, kSamplerCount> samplers{};

    GpuBuffer vertexBuffer;
    GpuBuffer stagingBuffer;
    uint64_t stagingSliceSize = 0;
    GpuBuffer readbackBuffer;
    GpuImage fallbackImage;

    // Images of retired slots kept for reuse (key width << 32 | height << 8 | levels).
    std::unordered_multimap<uint64_t, GpuImage> imagePool;

    // ---- the batch (filled by the draw path, recorded by flushBatch) ----------------
    VertexBuffer batchVertices;
    std::vector<DrawCommand> batchCommands;
    BatchState batch;
    PageMap batchWrittenPages{};  // pages of frame targets the batch writes
    PageMap batchSampledPages{};  // pages of render targets the batch samples
    std::array<uint64_t, 512> frameSerials{};  // batch serial of the last command per frame page
    std::vector<uint32_t> uploadTexels;        // staging array of the upload queue
    std::vector<TextureUpload> uploads;
    std::unordered_map<uint64_t, uint32_t> uploadByKey;
    uint32_t batchTextureCount = 0;
    // Draw calls flushBatch issued (merged runs count once); a test and benchmark hook.
    uint64_t recordedDrawCalls = 0;

    // ---- the draw path (vk_draw.h) -----------------------------------------------------
    // A full-frame triangle held back one call, to be merged with its other half.
    bool pendingQuad = false;
    GSDrawRecord pendingRecord;
    float pendingBounds[4] = {};
    uint32_t pendingCorners = 0;
    std::vector<TextureBinding> bindings = std::vector<TextureBinding>(512);
    // Texture decodes the draw path made (a test hook: the binding cache skips them).
    uint64_t textureDecodes = 0;
    // Draws queued for the interpolation layers by the flush being recorded.
    std::vector<LayerDrawRecord> layerRecords;
    // Layers the replay drew into (a test hook).
    uint64_t layerPasses = 0;

    // ---- render and depth targets (vk_targets.h) --------------------------------------
    std::unordered_map<uint64_t, RenderTarget> targets;  // by target key
    std::array<RenderTarget*, 512> targetByPage{};       // the last looked up per first page
    std::unordered_map<uint32_t, DepthTarget> depths;    // by first page
    std::array<DepthTarget*, 512> depthByPage{};
    std::vector<FramebufferRecord> framebufferCache;
    GpuImage blitScratch;
    // Where two display circuits are composed (ensureScratchTarget); only grows.
    GpuImage scratchColour;
    GpuImage scratchDepth;
    VkFramebuffer scratchFramebuffer = VK_NULL_HANDLE;

    // ---- GS memory coherence (vk_coherence.h) ----------------------------------------
    // Per 64-byte unit: the serial of the last CPU write (unitCpuWriteSerial) and of the
    // last write by anyone, CPU or a target's draw (unitWriteSerial); side by side, as
    // every CPU write stamps both.
    struct UnitSerials {
        uint64_t cpu = 0;
        uint64_t write = 0;
    };
    std::vector<UnitSerials> unitSerials = std::vector<UnitSerials>(kUnitCount);
    PageMap targetPageMap{};     // pages any target spans
    PageMap gpuTargetPageMap{};  // pages of targets with unsynced draws
    // The page range markTargetDrawn last put into gpuTargetPageMap (count 0: none), so
    // the draws that follow into the same target need not mark it again; forgotten
    // whenever the map is emptied (clearGpuTargetPages).
    uint32_t gpuMarkedFirst = 0, gpuMarkedCount = 0;
    PageMap gpuUnitPageMap{};    // pages with at least one GPU-owned unit
    UnitMap gpuUnitMap{};        // union of the targets' owned units
    bool gpuDataPending = false;
    std::array<uint8_t, 512> cpuWrittenPages{};
    uint64_t drawSerial = 0;
    RenderTarget* lastDrawnTarget = nullptr;
    // Target read-backs done (a test hook; the profiling pair "rb" counts them too).
    uint64_t readBacks = 0;
    // The registers of the last beginTransfer (the write hooks need the destination).
    GSTransferRegs latchedTransfer;
    bool transferFresh = false;  // no data has come since that beginTransfer
    // Hook calls (test hooks: a split transfer takes one before and one after per call).
    uint64_t beforeWriteCalls = 0, afterWriteCalls = 0;
    std::vector<uint32_t> scratchUnits;  // unit lists of one walk, reused

    // ---- GPU texture cache (vk_texture_cache.h) ---------------------------------------
    std::vector<GpuTextureEntry> textureTable;  // 2048 once the device is up
    std::unordered_map<uint64_t, uint32_t> textureByKey;
    uint64_t textureRover = 0;
    std::vector<TextureHashSlot> hashSlots = std::vector<TextureHashSlot>(4096);
    uint64_t packGeneration = 0;
};

// The embedded SPIR-V modules, in the order the pipeline cache hashes them.
struct EmbeddedShader {
    const char* name;
    const uint32_t* words;
    size_t bytes;
};
enum EmbeddedShaderIndex : uint32_t {
    kShaderGsVertex,
    kShaderGsFragment,
    kShaderFullscreenVertex,
    kShaderDepthCopy,
    kShaderDepthToLayer,
    kShaderDepthToLayerMs,
    kShaderLayerCoverage,
};
inline constexpr uint32_t kEmbeddedShaderCount = 7;
// A module of the embedded set on the device (null on failure).
VkShaderModule makeShaderModule(GSVulkanBackend::Impl& impl, EmbeddedShaderIndex index);
// Makes whichever is missing of the depth-copy set layout and pipeline layout; true when
// both exist.
bool ensureDepthCopyLayouts(GSVulkanBackend::Impl& impl);
const std::array<EmbeddedShader, kEmbeddedShaderCount>& embeddedShaders();

// ---- device bring-up and resources (vk_device.cpp, vk_frame_slots.cpp, vk_upload.cpp)

// Brings the device up; success is impl.active. Prints nothing.
void initVulkanDevice(GSVulkanBackend::Impl& impl);
// Destroys every Vulkan object; safe at any stage of bring-up and when repeated.
void destroyVulkanDevice(GSVulkanBackend::Impl& impl);

uint32_t findMemoryType(const GSVulkanBackend::Impl& impl, uint32_t typeBits, VkMemoryPropertyFlags required,
                        VkMemoryPropertyFlags preferred);
bool createBuffer(GSVulkanBackend::Impl& impl, uint64_t size, VkBufferUsageFlags usage,
                  VkMemoryPropertyFlags required, GpuBuffer& out, bool mapped, VkMemoryPropertyFlags preferred = 0);
void destroyBuffer(GSVulkanBackend::Impl& impl, GpuBuffer& buffer);
// Device-local memory for the image (allocateChain: the allocation's pNext chain, such
// as a dedicated allocation with export), bound at offset 0. On failure the caller
// destroys the image; memory already allocated is in image.memory.
bool bindImageMemory(GSVulkanBackend::Impl& impl, GpuImage& image, const void* allocateChain,
                     VkDeviceSize* allocationSize = nullptr);
bool createImage(GSVulkanBackend::Impl& impl, uint32_t width, uint32_t height, VkFormat format,
                 VkImageUsageFlags usage, VkImageAspectFlags aspect, GpuImage& out, uint32_t samples,
                 uint32_t mipLevels);
void destroyGpuImage(GSVulkanBackend::Impl& impl, GpuImage& image);

VkPipelineStageFlags stageMaskForLayout(uint32_t layout);
VkAccessFlags accessMaskForLayout(uint32_t layout);
// Barrier of every level of a colour image from its recorded layout to `layout`.
void transitionImage(GSVulkanBackend::Impl& impl, GpuImage& image, VkImageLayout layout);
// The same for another aspect (a depth image).
void transitionImage(GSVulkanBackend::Impl& impl, GpuImage& image, VkImageLayout layout, VkImageAspectFlags aspect);
bool uploadImage(GSVulkanBackend::Impl& impl, GpuImage& image, const void* pixels, uint32_t width,
                 uint32_t height, VkImageLayout finalLayout);

bool beginFrameSlot(GSVulkanBackend::Impl& impl);
void submitFrameSlot(GSVulkanBackend::Impl& impl, bool waitAll);
void waitFrameSlot(GSVulkanBackend::Impl& impl, uint32_t slot, bool retire);
void createFixedDescriptorSet(GSVulkanBackend::Impl& impl);

// ---- the parts of the frame that throw GPU state away (gs_vulkan_backend.cpp) --------

// Destroys every GPU mirror of GS memory as a render target; records nothing, waits for
// nothing (callers make sure the GPU is done with them).
void dropRenderTargets(GSVulkanBackend::Impl& impl);
// After a state load: the GPU keeps nothing derived from the old memory.
void invalidateGpuState(GSVulkanBackend::Impl& impl);

#pragma once
// The records the Vulkan backend's draw batch, render targets, coherence tracking and
// texture cache share: the GPU vertex, the draw command with its push-constant block,
// render and depth targets, and the texture cache's entries and upload records.

#include <volk.h>

#include <array>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "gs/vulkan/vk_drawn_cover.h"
#include "gs/vulkan/vk_gpu_image.h"
#include "gs/vulkan/vk_pages.h"

// The vertex input of the GS pipelines (32 bytes).
struct GpuVertex {
    float x = 0.0f, y = 0.0f;  // GS pixels after XYOFFSET, not yet scaled
    float z = 0.0f;            // depth in [0, 1]
    uint32_t colour = 0;       // R bits 0-7 ... A 24-31, alpha 0x80 = 1.0
    float s = 0.0f, t = 0.0f, q = 1.0f;
    float fog = 0.0f;  // fog / 255
};
static_assert(sizeof(GpuVertex) == 32);

// The 64-byte block of the GS vertex and pixel shaders (and the layer coverage shader),
// pushed to the vertex and fragment stages at offset 0. Word layouts:
//   flags (word 8): bit 0 textured, 1 FST, 2 TCC, 3-4 TFX, 5 fog, 6 this pass tests
//     alpha, 7 FBA, 8 PSMCT24 frame, 9 PABE, 11 PSMCT24 target read as texture (alpha
//     from TEXA), 12 AEM, 13-15 blend mode (0-6 the pipeline blends with the second
//     colour, 7 the shader blends against the destination copy), 16-23 TA0, 25/26 U/V
//     wrap limit inside a wider target, 28-31 horizontal scale of a sampled target.
//   texWord (9): bits 0-1 WMS, 2-3 WMT, 4-15 width, 16-27 height, 28-31 vertical scale.
//   regionU/regionV (10, 11): MIN in bits 0-15, MAX in 16-31 (REGION_REPEAT: MSK, FIX).
//   alphaBlend (12): 0-2 alpha-test method (1 when the pass does not test), 8-15 AREF,
//     16-17 A, 18-19 B, 20-21 D, 22 ABE, 24-25 C (0 Cs/As, 1 Cd/Ad, 2 zero/FIX).
//   frameMask (13): the effective frame mask, bytes R, G, B, A; only mode 7 applies it.
struct DrawPushConstants {
    float inverseTarget[2] = {0.0f, 0.0f};  // 1/width, 1/height of the target in GS pixels
    float texScale[2] = {1.0f, 1.0f};
    float fogColour[3] = {0.0f, 0.0f, 0.0f};  // FOGCOL / 255
    float blendFix = 1.0f;                    // F for C = FIX: ALPHA.FIX/128, or 1.0
    uint32_t flags = 0;
    uint32_t texWord = 0;
    uint32_t regionU = 0;
    uint32_t regionV = 0;
    uint32_t alphaBlend = 1;
    uint32_t frameMask = 0;
    float inverseDestination[2] = {0.0f, 0.0f};  // 1/width, 1/height of the destination copy
};
static_assert(sizeof(DrawPushConstants) == 64);

namespace pixelflag {
inline constexpr uint32_t kTextured = 1u << 0, kFst = 1u << 1, kTcc = 1u << 2, kTfxShift = 3, kFog = 1u << 5,
                          kAlphaTest = 1u << 6, kFba = 1u << 7, kFramePsmct24 = 1u << 8, kPabe = 1u << 9,
                          kTexa = 1u << 11, kAem = 1u << 12, kBlendModeShift = 13, kTa0Shift = 16,
                          kWrapLimitU = 1u << 25, kWrapLimitV = 1u << 26, kScaleShift = 28;
}

// One GPU draw call of the batch. The fields from colourWriteMask to sampleIndex are the
// PipelineKey in its order.
struct DrawCommand {
    uint32_t firstVertex = 0;
    uint32_t vertexCount = 0;  // a multiple of 3
    uint32_t framePage = 0;
    uint32_t frameWidth = 1;
    uint8_t frameFormat = 0;
    uint32_t depthPage = 0;
    uint32_t targetWidth = 64;   // clamp(FBW x 64, 64, 1024)
    uint32_t targetHeight = 512;
    int32_t scissorX = 0, scissorY = 0, scissorWidth = 0, scissorHeight = 0;
    uint32_t colourWriteMask = 15;
    uint8_t blendEnable = 0;
    uint8_t srcFactor = VK_BLEND_FACTOR_ONE, dstFactor = VK_BLEND_FACTOR_ZERO;
    uint8_t blendOp = VK_BLEND_OP_ADD;
    uint8_t depthTest = 0, depthWrite = 0;
    uint8_t depthCompare = VK_COMPARE_OP_ALWAYS;
    uint8_t lines = 0, sampleIndex = 0;
    DrawPushConstants push;
    uint8_t textured = 0;
    uint8_t textureFromTarget = 0;
    uint8_t needsDestination = 0;
    uint32_t rowsWritten = 0;
    uint32_t sourcePage = 0, sourceWidth = 0;
    uint8_t sourceFormat = 0;
    uint64_t decodeKeyA = 0, decodeKeyB = 0;
    uint64_t contentHashA = 0, contentHashB = 0;
    uint64_t packGeneration = 0;
    uint8_t hasGpuTexture = 0;
    uint32_t textureWidth = 1, textureHeight = 1;
    const uint32_t* texels = nullptr;
    uint32_t uploadIndex = 0xFFFFFFFFu;
    uint32_t textureSlot = 0xFFFFFFFFu;
    uint64_t resolutionStamp = 0;
    uint64_t writeSerial = 0;  // the frame target's write serial this command produces
    uint8_t samplerKey = 0;
    uint8_t drawClass = 0;
};

// A rectangle already fully marked as drawn into a target.
struct MarkedRect {
    uint8_t valid = 0;
    uint32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0, fbw = 0;
    uint8_t psm = 0;
};

// The GPU counterpart of a GS frame buffer (FBP, FBW, PSM), at the internal resolution.
// Sizes are GS pixels; images are those times the horizontal and vertical scales.
struct RenderTarget {
    uint32_t firstPage = 0;
    uint32_t fbw = 1;
    uint8_t psm = 0;
    uint32_t allocWidth = 0, allocHeight = 0;  // what the images were made for; only grow
    uint32_t width = 0, height = 0;            // asked for by the last lookup
    uint32_t usedHeight = 0;                   // rows known to be in use
    uint32_t pagesUsed = 0;
    GpuImage image;          // single-sample RGBA8
    GpuImage msaaImage;      // multisampled twin, or empty
    GpuImage snapshotImage;  // copy sampled while drawing into the target
    // Coherence with GS memory: the image holds defined content; the image is older
    // than GS memory; rows below staleRowLimit are still good (non-zero: no reload).
    uint8_t imageValid = 0, needsReload = 0;
    uint32_t staleRowLimit = 0;
    uint8_t msaaDirty = 0;       // the multisampled image is newer than the resolved one
    uint8_t msaaNeedsFill = 0;   // refill the multisampled image before drawing into it
    uint8_t msaaNeedsClear = 0;  // clear it before drawing into it
    uint32_t markedPages = 0;
    MarkedRect markedRect;
    DrawnCover drawnCover;  // every rectangle marked while markedRect stayed valid
    PageMap pageMap{};  // pages where the target owns units
    UnitMap unitMap{};  // units whose newest bytes are in the image
    // Bytes of an owned unit the CPU side rewrote after the target's last draw.
    std::unordered_map<uint32_t, uint64_t> cpuBytes;
    uint64_t gpuSerial = 0;        // last draw recorded into the target
    uint64_t submittedSerial = 0;  // highest of its draws handed to the GPU
    uint64_t reloadSerial = 0;     // CPU write that made it stale, or proved equal
    uint64_t syncedSerial = 0;     // GS memory holds its draws up to here
    uint64_t loadedSerial = 0;     // writeSerial at the last load from GS memory
    uint64_t lastDrawSerial = 0;   // drawSerial at the last marking
    uint64_t batchStamp = 0;
    uint32_t rowMark = 0;
    uint8_t alphaMax = 0;
    GpuImage layerImage;
    VkFramebuffer layerFramebuffer = VK_NULL_HANDLE;
    uint32_t depthPage = 0xFFFFFFFFu;
    uint8_t depthTested = 0, waitsForDepth = 0, layerNeedsClear = 1, layerWritten = 0;

    bool hasUnsyncedDraws() const { return gpuSerial > syncedSerial; }
    uint32_t endPage() const { return firstPage + pagesUsed; }
};

// A GS Z buffer on the GPU (D32_SFLOAT), identified by its first page.
struct DepthTarget {
    uint32_t firstPage = 0;
    uint32_t width = 0, height = 0;  // GS pixels
    GpuImage image;
    VkFramebuffer framebuffer = VK_NULL_HANDLE;  // MSAA only, made on demand
    uint8_t initialised = 0;  // the image holds depth values
    uint8_t sampled = 0;      // made with sampled usage
    uint64_t aliasTargetKey = ~uint64_t(0);
};

// A framebuffer pairing a colour view with a depth view, kept until either image goes.
struct FramebufferRecord {
    VkFramebuffer framebuffer = VK_NULL_HANDLE;
    VkImageView colourView = VK_NULL_HANDLE;
    VkImageView depthView = VK_NULL_HANDLE;
    uint32_t width = 0, height = 0;
};

// The open batch of the draw path: what a primitive with the same draw state needs to
// be appended without looking at the state again.
struct BatchState {
    bool open = false;
    RenderTarget* frameTarget = nullptr;
    bool sprite = false;        // 6 vertices per primitive, else 3
    bool tracksTarget = false;  // colour is written: each primitive is marked in the target
    bool twoPass = false;       // every primitive goes into two commands
    bool twoPassChain = false;  // drawTriangleBatch may grow the last two commands in place
    bool alphaWritten = false, fba = false, textured = false, texturePagesKnown = false;
    bool regionLimited = false, blendAlphaLimit = false, testAlphaLimit = false;
    uint8_t alphaLow = 0, alphaHigh = 255;
    uint8_t tcc = 0, tfx = 0, textureAlphaMax = 0;
    uint32_t texturePageStart = 0, texturePageEnd = 0;
    uint32_t regionX = 0, regionY = 0, regionWidth = 0, regionHeight = 0;
    uint64_t serial = 0, textureEpoch = 0;
    uint32_t frameWidth = 64, frameHeight = 512;
    float ofx = 0.0f, ofy = 0.0f;
    uint32_t zMask = 0xFFFFFF;
    double zScale = 1.0 / 16777215.0;
    GSDrawState state;
    DrawCommand templates[2];
    // The frame rows whose pages the appended primitives marked in batchWrittenPages
    // (which only grows until the batch is reset, with this state): a primitive inside
    // them marks nothing again. Kept with the target's page layout it was marked for.
    uint32_t writtenRows = 0, writtenFirstPage = 0, writtenFbw = 0;
    uint8_t writtenPsm = 0;
};

// What the last decode of a texture register set produced (512 entries).
struct TextureBinding {
    uint8_t valid = 0, spanValid = 0, unitsBuilt = 0, unitsUnusable = 0;
    uint8_t clutSpanValid = 0, clutUnitsBuilt = 0, clutUnitsUnusable = 0;
    uint64_t textureEpoch = 0;
    uint32_t requestedWidth = 0, requestedHeight = 0;
    uint32_t decodedWidth = 0, decodedHeight = 0;
    uint32_t regionX = 0, regionY = 0, regionWidth = 0, regionHeight = 0;
    uint8_t alphaMin = 0, alphaMax = 0;
    uint64_t decodeKeyA = 0, decodeKeyB = 0;
    uint64_t contentHashA = 0, contentHashB = 0;
    uint64_t packGeneration = 0;
    uint8_t hasGpuTexture = 0;
    uint32_t spanFirst = 0, spanEnd = 0, clutSpanFirst = 0, clutSpanEnd = 0;
    uint32_t tbp0 = 0, tbw = 0;
    uint8_t tpsm = 0;
    uint32_t cbp = 0;
    uint8_t cpsm = 0, csm = 0, csa = 0, cld = 0, cbw = 0, cou = 0;
    uint16_t cov = 0;
    uint8_t ta0 = 0, ta1 = 0, aem = 0;
    uint64_t tableIndex = ~uint64_t(0);
    uint64_t uploadIndex = ~uint64_t(0), uploadBatch = 0;
    std::vector<std::pair<uint32_t, uint64_t>> units, clutUnits;
};

// A draw of the frame flush that is drawn again into its target's interpolation layer.
struct LayerDrawRecord {
    uint64_t commandIndex = 0;
    VkDescriptorSet descriptorSet = VK_NULL_HANDLE;
    uint64_t setSerial = 0;
    VkImageView textureView = VK_NULL_HANDLE;
    VkImageView destinationView = VK_NULL_HANDLE;
    uint64_t targetKey = 0;
    uint64_t sampledTargetKey = ~uint64_t(0);
    uint8_t samplesTarget = 0;
    uint8_t persistentSet = 0;
};

// One queued texture upload: texels in the staging array.
struct TextureUpload {
    uint32_t firstTexel = 0, texelCount = 0;
    uint8_t alphaMin = 0, alphaMax = 255;
    uint64_t contentHashA = 0, contentHashB = 0;
    uint32_t width = 0, height = 0;
};

// What the content hash of a decoded texture was, by the decoder's two keys.
struct TextureHashSlot {
    uint64_t decodeKeyA = 0, decodeKeyB = 0;
    uint64_t contentHashA = 0, contentHashB = 0;
    uint64_t generation = 0;
    uint32_t width = 0, height = 0;
    uint8_t alphaMin = 0, alphaMax = 0;
    uint64_t tableIndex = ~uint64_t(0);
};

// One slot of the GPU texture table.
struct GpuTextureEntry {
    uint8_t valid = 0;
    uint64_t contentHashA = 0, contentHashB = 0;
    uint64_t key = 0;
    uint64_t generation = 0;
    uint32_t width = 0, height = 0;  // the GS texture's size (also when replaced)
    uint8_t alphaMin = 0, alphaMax = 255;
    uint64_t lastUse = 0, submitStamp = 0, batchStamp = 0, fenceStamp = 0;
    uint32_t frameSlot = 0;
    GpuImage image;
    struct CachedSet {
        uint8_t samplerKey = 255;
        VkDescriptorSet set = VK_NULL_HANDLE;
    };
    std::array<CachedSet, 4> descriptors{};
    uint8_t descriptorCount = 0;
};

#pragma once
// Render targets and depth buffers: finding or making the GPU image that stands for a
// GS frame buffer (FBP, FBW, PSM) or Z buffer (ZBP), growing it, keeping at most 64
// targets, the per-page lookups, and the small passes on them (framebuffers, the MSAA
// refill, snapshots, the depth clear, the blit scratch image).
//
// A target's size is in GS pixels; its images are that times the horizontal and the
// vertical render scale. Images only grow. Everything runs under the Impl mutex;
// images and framebuffers the GPU may still use go to the current frame slot's deferred
// lists, never straight to destruction.

#include "gs/vulkan/vk_impl.h"

// (((max(fbw, 1) & 0x3FF) | psm << 10) << 9) | (fbp & 0x1FF).
uint64_t renderTargetKey(uint32_t fbp, uint32_t fbw, uint8_t psm);
// 4, 2 or 1 from the selected multisampling.
uint32_t targetSampleCount(const GSVulkanBackend::Impl& impl);
// Sample index of the render passes and pipelines: 0, 1 or 2 for 1, 2 or 4 samples.
uint32_t targetSampleIndex(const GSVulkanBackend::Impl& impl);

// The target of (page, buffer width, psm), or null.
RenderTarget* findTarget(GSVulkanBackend::Impl& impl, uint32_t page, uint32_t bufferWidth, uint8_t psm);

// Width becomes max(requested, FBW x 64) within 64..1024, height 448..512; usedRows 0
// means the whole height. Null when an image cannot be made (an existing target that
// could not grow stays as it was).
RenderTarget* acquireRenderTarget(GSVulkanBackend::Impl& impl, uint32_t fbp, uint32_t fbw, uint8_t psm,
                                  uint32_t requestedWidth, uint32_t requestedHeight, uint32_t usedRows);
// A depth buffer at least width x height; a larger one is reused.
DepthTarget* acquireDepthTarget(GSVulkanBackend::Impl& impl, uint32_t zbp, uint32_t width, uint32_t height);

// The colour (the MSAA twin when multisampling) and depth framebuffer, cached.
VkFramebuffer getTargetFramebuffer(GSVulkanBackend::Impl& impl, RenderTarget& target, DepthTarget& depth);
// Refills the MSAA twin from the single-sample image with one textured quad.
void seedMsaaFromResolved(GSVulkanBackend::Impl& impl, RenderTarget& target, DepthTarget& depth);
// Copies the target into its snapshot image (left shader-readable). The caller records.
bool snapshotTargetColor(GSVulkanBackend::Impl& impl, RenderTarget& target);
// The colour scratch image of scaled copies, at least 1024 x 512.
bool ensureBlitScratchImage(GSVulkanBackend::Impl& impl, uint32_t width, uint32_t height);
// The colour-and-depth scratch target of composed display pictures, at least
// max(64, width) x max(64, height); a larger one is reused, a smaller one deferred.
bool ensureScratchTarget(GSVulkanBackend::Impl& impl, uint32_t width, uint32_t height);

// One display circuit's picture in its target: size and offset in GS pixels.
struct ComposedCircuit {
    RenderTarget* target = nullptr;
    uint32_t width = 0, height = 0, x = 0, y = 0;
};
// Records the two-circuit merge into the scratch colour image at (0, 0): the
// background (0x00BBGGRR, opaque), circuit 2's region copied over it (unless
// singleCircuit, SLBG), then circuit 1's region blended over that in R, G and B with
// F = alpha / 255 (constantAlpha, MMOD) or circuit 1's alpha x 255 / 128, clamped to 1.
// Regions are clamped to their images; outWidth x outHeight is the larger of the two in
// image pixels. False (nothing usable recorded) when a target's picture is not current,
// the output is empty or larger than the readback buffer, or an object cannot be made.
bool composeRegion(GSVulkanBackend::Impl& impl, const ComposedCircuit& first, const ComposedCircuit& second,
                   bool singleCircuit, bool constantAlpha, uint8_t alpha, uint32_t background, uint32_t& outWidth,
                   uint32_t& outHeight);

// Clears a depth buffer that was never written to 0.0.
void initDepthTarget(GSVulkanBackend::Impl& impl, DepthTarget& depth);
// The depth buffer's own framebuffer (multisampling only; null otherwise).
VkFramebuffer depthFramebuffer(GSVulkanBackend::Impl& impl, DepthTarget& depth);

// Every target's page range into targetPageMap, from scratch.
void rebuildTargetPageMap(GSVulkanBackend::Impl& impl);
// Destroys every target, depth buffer, cached framebuffer and scratch image at once
// (the caller made sure the GPU is done with them).
void destroyAllTargets(GSVulkanBackend::Impl& impl);

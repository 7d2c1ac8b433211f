#pragma once
// Graphics pipelines of the Vulkan GS backend, the two per-slot descriptor-set caches and
// the push-constant blocks the embedded shaders read.
//
// Three families, all created through the pipeline cache and counted in
// Impl::pipelinesCreated:
// - GS pipelines: the GS vertex and pixel shaders with the fixed-function state of a
//   PipelineKey (write mask, dual-source blend, depth test, sample count), made on first
//   use by getPipeline and kept until teardown;
// - depth copies between multisampled depth targets (2 and 4 samples), made at bring-up;
// - the interpolation layer: its render pass, two depth-to-layer pipelines and the layer
//   coverage pipeline, made by ensureLayerPipelines and dropped by destroyLayerObjects
//   (frame interpolation switched off, teardown).
//
// Users: the frame flush (draw path) binds getPipeline's pipelines with a
// getTextureDescriptorSet set and pushes a DrawPushConstants block; the depth copies and
// the depth conversion into a target's layer bind depthCopyPipelines[index] or the
// depth-to-layer pipelines with a getDepthCopyDescriptorSet set and a
// DepthCopyConstants block; the auxiliary layer passes call ensureLayerPipelines first.

#include <cstdint>

#include "gs/vulkan/vk_impl.h"

// The fixed-function state of one GS pipeline; the draw command carries it in this order.
struct PipelineKey {
    uint32_t colourWriteMask = 15;  // bit 0 R, 1 G, 2 B, 3 A
    uint8_t blendEnable = 0;
    uint8_t srcColorFactor = VK_BLEND_FACTOR_ONE;  // Vulkan numbering
    uint8_t dstColorFactor = VK_BLEND_FACTOR_ZERO;
    uint8_t colorBlendOp = VK_BLEND_OP_ADD;
    uint8_t depthTest = 0;
    uint8_t depthWrite = 0;
    uint8_t depthCompare = VK_COMPARE_OP_ALWAYS;  // 0-7
    uint8_t lines = 0;        // 1: LINE_LIST, else TRIANGLE_LIST
    uint8_t sampleIndex = 0;  // 0, 1, 2 for 1, 2, 4 samples
};

// The map key and the value printed in errors; the same layout as the draw command's
// state key: bits 0-3 write mask, 4 blend enable, 8-15 source factor, 16-23 destination
// factor, 24-31 operation, 32 depth test, 33 depth write, 36-38 compare, 40 lines,
// 41-42 sample index.
uint64_t packPipelineKey(const PipelineKey& key);

// DrawPushConstants and the pixel flags: vk_gpu_records.h.

// The 32-byte block of the depth copy and depth-to-layer shaders (fragment stage). A
// fragment at (fx, fy) reads source texel
// (clamp(floor((fx - dstX0) * scaleX + srcX0), 0, maxX), likewise y).
struct DepthCopyConstants {
    float srcX0 = 0.0f, srcY0 = 0.0f;
    float scaleX = 1.0f, scaleY = 1.0f;
    float maxX = 0.0f, maxY = 0.0f;
    float dstX0 = 0.0f, dstY0 = 0.0f;
};
static_assert(sizeof(DepthCopyConstants) == 32);

// The GS pipeline of a key, made on first use; null when creation failed (printed as
// "[vk-err] vkCreateGraphicsPipelines failed: <n> key=0x<hex>", tried again next time).
// A sample index whose colour-depth load pass does not exist renders one sample under
// its own key.
VkPipeline getPipeline(GSVulkanBackend::Impl& impl, const PipelineKey& key);

// A set of the current frame slot: binding 0 the texture through the key's sampler,
// binding 1 the destination copy (the fallback image when null) through sampler 0.
// Cached per slot by the two views and the key; null past 16384 sets in the slot or
// when the pool is exhausted.
VkDescriptorSet getTextureDescriptorSet(GSVulkanBackend::Impl& impl, VkImageView texture, SamplerKey key,
                                        VkImageView destination);
// Writes a texture set: binding 0 the texture through the sampler, binding 1 the
// destination copy through sampler 0, both shader-readable.
void writeTextureSet(GSVulkanBackend::Impl& impl, VkDescriptorSet set, VkSampler sampler, VkImageView texture,
                     VkImageView destination);
// Whether the current frame slot already holds that set (then asking costs no new set).
bool textureDescriptorSetCached(const GSVulkanBackend::Impl& impl, VkImageView texture, SamplerKey key,
                                VkImageView destination);
// A set of the current frame slot with the view as binding 0 (SAMPLED_IMAGE); null past
// 256 sets in the slot.
VkDescriptorSet getDepthCopyDescriptorSet(GSVulkanBackend::Impl& impl, VkImageView view);

// The sampler a key draws with: keys of 128 or more and keys without a sampler of their
// own fall back to key & 0x1F.
VkSampler samplerForKey(const GSVulkanBackend::Impl& impl, SamplerKey key);

// Makes what is missing of the layer render pass and the three layer pipelines; true when
// the pass and the layer coverage pipeline exist. Nothing unless frame interpolation is
// on and the backend active.
bool ensureLayerPipelines(GSVulkanBackend::Impl& impl);
// Destroys the layer pass, pipelines and modules (the caller makes sure no pending
// recording uses them).
void destroyLayerObjects(GSVulkanBackend::Impl& impl);

// Bring-up's depth copy for sample index 1 or 2 (null on failure).
VkPipeline makeDepthCopyPipeline(GSVulkanBackend::Impl& impl, uint32_t sampleIndex);
// Destroys every pipeline of this file (GS map, depth copies, layer objects).
void destroyPipelines(GSVulkanBackend::Impl& impl);

// The one way pipelines are made: through the cache, counted on success. A test seam
// can make it fail.
VkResult createGraphicsPipeline(GSVulkanBackend::Impl& impl, const VkGraphicsPipelineCreateInfo& info,
                                VkPipeline& out);

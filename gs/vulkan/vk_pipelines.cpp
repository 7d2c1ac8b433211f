// Pipelines and descriptor sets: the GS pipelines by key, the depth copies, the layer
// objects, and the per-slot set caches.

#include "gs/vulkan/vk_pipelines.h"

#include <cinttypes>
#include <cstdio>

namespace {

// Indices past 1 map to four samples, so 2 and 3 give the same flag. Callers that also index a
// render pass array must bound the index themselves, as getPipeline does.
VkSampleCountFlagBits sampleFlag(uint32_t index) {
    return index == 0 ? VK_SAMPLE_COUNT_1_BIT : index == 1 ? VK_SAMPLE_COUNT_2_BIT : VK_SAMPLE_COUNT_4_BIT;
}

// What differs between the pipelines of this file; the rest (dynamic viewport and
// scissor, fill, no culling, clockwise front, line width 1, no depth bias or clamp) is
// common to all of them.
struct PipelineShape {
    VkShaderModule vertex = VK_NULL_HANDLE;
    VkShaderModule fragment = VK_NULL_HANDLE;
    // False leaves the vertex input state without bindings or attributes, so the vertex shader has
    // to produce its positions without a vertex buffer.
    bool gsVertexInput = false;
    VkPrimitiveTopology topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
    // An index, not a count: 0, 1 and 2 mean 1, 2 and 4 samples. It has to agree with the sample
    // count of the attachments in renderPass, or the pipeline is invalid for that pass.
    uint32_t sampleIndex = 0;
    bool depthTest = false;
    bool depthWrite = false;
    VkCompareOp depthCompare = VK_COMPARE_OP_ALWAYS;
    // False for a pass without colour output; the blend state then lists no attachments, and the
    // blend field below is ignored.
    bool colourAttachment = true;
    // Zero-initialised, so its write mask is 0 and no channel is written. A shape with a colour
    // attachment must fill it in, either by hand as getPipeline does or through unblended.
    VkPipelineColorBlendAttachmentState blend{};
    VkPipelineLayout layout = VK_NULL_HANDLE;
    VkRenderPass renderPass = VK_NULL_HANDLE;
};

// Turns a shape into create info and hands it to createGraphicsPipeline. The state structures are
// locals that info points to, which is enough because Vulkan reads them only during the create
// call. On failure out is null, so callers may test the handle instead of the result.
VkResult buildPipeline(GSVulkanBackend::Impl& impl, const PipelineShape& shape, VkPipeline& out) {
    VkPipelineShaderStageCreateInfo stages[2]{};
    stages[0] = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO, nullptr, 0, VK_SHADER_STAGE_VERTEX_BIT,
                 shape.vertex, "main", nullptr};
    stages[1] = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO, nullptr, 0, VK_SHADER_STAGE_FRAGMENT_BIT,
                 shape.fragment, "main", nullptr};
    // The GpuVertex of the draw path: x, y; z; colour bytes; s, t, q; fog.
    const VkVertexInputBindingDescription binding{0, 32, VK_VERTEX_INPUT_RATE_VERTEX};
    // The offsets are packed without gaps and end at the stride: 2 floats at 0, 1 float at 8, 1
    // uint at 12, 3 floats at 16 and 1 float at 28, and 28 + 4 = 32. A change to the vertex layout
    // has to change the stride, these offsets and the shader locations together.
    const VkVertexInputAttributeDescription attributes[5] = {
        {0, 0, VK_FORMAT_R32G32_SFLOAT, 0},    {1, 0, VK_FORMAT_R32_SFLOAT, 8},
        {2, 0, VK_FORMAT_R32_UINT, 12},        {3, 0, VK_FORMAT_R32G32B32_SFLOAT, 16},
        {4, 0, VK_FORMAT_R32_SFLOAT, 28},
    };
    auto vertexInput =
        vkStruct<VkPipelineVertexInputStateCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO);
    if (shape.gsVertexInput) {
        vertexInput.vertexBindingDescriptionCount = 1;
        vertexInput.pVertexBindingDescriptions = &binding;
        vertexInput.vertexAttributeDescriptionCount = 5;
        vertexInput.pVertexAttributeDescriptions = attributes;
    }
    auto assembly =
        vkStruct<VkPipelineInputAssemblyStateCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO);
    assembly.topology = shape.topology;
    auto viewport = vkStruct<VkPipelineViewportStateCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO);
    // The counts are still required although the rectangles themselves are dynamic.
    viewport.viewportCount = 1;
    viewport.scissorCount = 1;
    auto raster =
        vkStruct<VkPipelineRasterizationStateCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO);
    raster.polygonMode = VK_POLYGON_MODE_FILL;
    raster.cullMode = VK_CULL_MODE_NONE;
    raster.frontFace = VK_FRONT_FACE_CLOCKWISE;
    raster.lineWidth = 1.0f;
    auto multisample =
        vkStruct<VkPipelineMultisampleStateCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO);
    multisample.rasterizationSamples = sampleFlag(shape.sampleIndex);
    auto depth =
        vkStruct<VkPipelineDepthStencilStateCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO);
    depth.depthTestEnable = shape.depthTest ? VK_TRUE : VK_FALSE;
    depth.depthWriteEnable = shape.depthWrite ? VK_TRUE : VK_FALSE;
    depth.depthCompareOp = shape.depthCompare;
    auto blend = vkStruct<VkPipelineColorBlendStateCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO);
    // The attachment count must equal the number of colour attachments in the subpass: one for the
    // GS and layer passes, none for the depth copies.
    if (shape.colourAttachment) {
        blend.attachmentCount = 1;
        blend.pAttachments = &shape.blend;
    }
    // Neither rectangle is baked in, so one pipeline serves targets of different sizes. Every
    // command buffer has to set both before its first draw with such a pipeline.
    const VkDynamicState dynamics[2] = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR};
    auto dynamic = vkStruct<VkPipelineDynamicStateCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO);
    dynamic.dynamicStateCount = 2;
    dynamic.pDynamicStates = dynamics;
    auto info = vkStruct<VkGraphicsPipelineCreateInfo>(VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO);
    info.stageCount = 2;
    info.pStages = stages;
    info.pVertexInputState = &vertexInput;
    info.pInputAssemblyState = &assembly;
    info.pViewportState = &viewport;
    info.pRasterizationState = &raster;
    info.pMultisampleState = &multisample;
    info.pDepthStencilState = &depth;
    info.pColorBlendState = &blend;
    info.pDynamicState = &dynamic;
    info.layout = shape.layout;
    info.renderPass = shape.renderPass;
    info.subpass = 0;
    return createGraphicsPipeline(impl, info, out);
}

// With blending off the factors and operations have no effect, and the fragment output replaces
// the channels in mask. Channels outside the mask keep their old contents, which lets several
// pipelines share one layer image.
VkPipelineColorBlendAttachmentState unblended(VkColorComponentFlags mask) {
    VkPipelineColorBlendAttachmentState a{};
    a.blendEnable = VK_FALSE;
    a.srcColorBlendFactor = a.srcAlphaBlendFactor = VK_BLEND_FACTOR_ONE;
    a.dstColorBlendFactor = a.dstAlphaBlendFactor = VK_BLEND_FACTOR_ZERO;
    a.colorBlendOp = a.alphaBlendOp = VK_BLEND_OP_ADD;
    a.colorWriteMask = mask;
    return a;
}

VkRenderPass makeLayerRenderPass(GSVulkanBackend::Impl& impl) {
    VkAttachmentDescription att{};
    att.format = VK_FORMAT_R8G8B8A8_UNORM;
    att.samples = VK_SAMPLE_COUNT_1_BIT;
    // The old contents are loaded because the layer is filled in separate steps: the depth
    // conversion writes R, B and A, and the coverage pipeline writes G. Clearing or discarding
    // here would lose what the other step wrote.
    att.loadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
    att.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    att.stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
    att.stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
    // The pass makes no layout change, so the image must already be in the colour attachment
    // layout when the pass begins, and it is still in it afterwards.
    att.initialLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    att.finalLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    VkAttachmentReference colour{0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
    VkSubpassDescription sub{};
    sub.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
    sub.colorAttachmentCount = 1;
    sub.pColorAttachments = &colour;
    return createSingleSubpassPass(impl, &att, 1, sub);
}

}  // namespace

VkResult createGraphicsPipeline(GSVulkanBackend::Impl& impl, const VkGraphicsPipelineCreateInfo& info,
                                VkPipeline& out) {
    out = VK_NULL_HANDLE;
    // The seam uses up one failure per call: with a value of 2 the next two calls fail and the
    // third reaches the driver. These failures leave pipelinesCreated alone.
    if (impl.seams.failPipelineCreations > 0) {
        --impl.seams.failPipelineCreations;
        return VK_ERROR_INITIALIZATION_FAILED;
    }
    // A null pipelineCache is allowed here; the driver then builds the pipeline without a cache.
    const VkResult result = impl.vk.vkCreateGraphicsPipelines(impl.device, impl.pipelineCache, 1, &info, nullptr, &out);
    if (result != VK_SUCCESS) {
        // Some callers in this file ignore the result and look only at the handle, so a failure
        // has to leave it null.
        out = VK_NULL_HANDLE;
        return result;
    }
    // savePipelineCache reads this counter: if it is still 0 after a cache file was loaded, the
    // file is not rewritten. A pipeline made without passing through here would go unnoticed by
    // it.
    ++impl.pipelinesCreated;
    return VK_SUCCESS;
}

uint64_t packPipelineKey(const PipelineKey& key) {
    // Flags are reduced to 0 or 1, so any nonzero value gives the same key. A default key packs to
    // 0x700000010F: write mask 0xF, source factor ONE (1) at bit 8 and compare ALWAYS (7) at bit
    // 36, with all the rest 0. State that changes the pipeline but is left out of these bits would
    // make getPipeline return a pipeline built for other state.
    return uint64_t(key.colourWriteMask & 0xFu) | uint64_t(key.blendEnable != 0) << 4 |
           uint64_t(key.srcColorFactor) << 8 | uint64_t(key.dstColorFactor) << 16 |
           uint64_t(key.colorBlendOp) << 24 | uint64_t(key.depthTest != 0) << 32 |
           uint64_t(key.depthWrite != 0) << 33 | uint64_t(key.depthCompare & 7u) << 36 |
           uint64_t(key.lines != 0) << 40 | uint64_t(key.sampleIndex & 3u) << 41;
}

VkPipeline getPipeline(GSVulkanBackend::Impl& impl, const PipelineKey& key) {
    const uint64_t packed = packPipelineKey(key);
    if (auto it = impl.pipelineMap.find(packed); it != impl.pipelineMap.end()) return it->second;

    PipelineShape shape;
    // The range test comes first because it guards the array index. The chosen index then sets
    // both the rasterization samples and the render pass below, so the two agree even after the
    // fallback. If the pass for index 2 is missing, the pipeline is built as index 0 but stored
    // with 2 in bits 41-42, and later lookups with that key find it directly.
    shape.sampleIndex =
        (key.sampleIndex < 3 && impl.colourDepthLoadPass[key.sampleIndex] != VK_NULL_HANDLE) ? key.sampleIndex : 0;
    shape.vertex = impl.gsVertexModule;
    shape.fragment = impl.gsFragmentModule;
    shape.gsVertexInput = true;
    shape.topology = key.lines ? VK_PRIMITIVE_TOPOLOGY_LINE_LIST : VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
    shape.depthTest = key.depthTest != 0;
    shape.depthWrite = key.depthWrite != 0;
    shape.depthCompare = static_cast<VkCompareOp>(key.depthCompare & 7u);
    shape.blend.blendEnable = key.blendEnable ? VK_TRUE : VK_FALSE;
    shape.blend.srcColorBlendFactor = static_cast<VkBlendFactor>(key.srcColorFactor);
    shape.blend.dstColorBlendFactor = static_cast<VkBlendFactor>(key.dstColorFactor);
    shape.blend.colorBlendOp = static_cast<VkBlendOp>(key.colorBlendOp);
    // The GS alpha is never blended: the written alpha is the source's.
    shape.blend.srcAlphaBlendFactor = VK_BLEND_FACTOR_ONE;
    shape.blend.dstAlphaBlendFactor = VK_BLEND_FACTOR_ZERO;
    shape.blend.alphaBlendOp = VK_BLEND_OP_ADD;
    shape.blend.colorWriteMask = key.colourWriteMask & 0xFu;
    shape.layout = impl.mainPipelineLayout;
    // Built against the load variant of the pass. Vulkan lets a pipeline run in any compatible
    // render pass, and load and store operations do not affect compatibility.
    shape.renderPass = impl.colourDepthLoadPass[shape.sampleIndex];

    VkPipeline pipeline = VK_NULL_HANDLE;
    const VkResult result = buildPipeline(impl, shape, pipeline);
    if (result != VK_SUCCESS) {
        // Not remembered: the next draw with this key tries again.
        std::fprintf(stderr, "[vk-err] vkCreateGraphicsPipelines failed: %d key=0x%" PRIx64 "\n",
                     static_cast<int>(result), packed);
        return VK_NULL_HANDLE;
    }
    // Only successful pipelines enter the map, so a hit is never null. The map owns the handle
    // until destroyPipelines.
    impl.pipelineMap.emplace(packed, pipeline);
    return pipeline;
}

// Draws without a vertex buffer and without colour output; the fragment shader's depth is the only
// result. The sample index selects both the pass and the rasterization samples, and it must be a
// valid index of depthLoadPass because it is not checked here.
VkPipeline makeDepthCopyPipeline(GSVulkanBackend::Impl& impl, uint32_t sampleIndex) {
    PipelineShape shape;
    shape.vertex = impl.fullscreenVertexModule;
    shape.fragment = impl.depthCopyModule;
    shape.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP;
    shape.sampleIndex = sampleIndex;
    // Vulkan writes depth only while the depth test is enabled, so the test has to be on even
    // though nothing should be rejected. The ALWAYS compare then lets every fragment through.
    shape.depthTest = shape.depthWrite = true;
    shape.depthCompare = VK_COMPARE_OP_ALWAYS;
    shape.colourAttachment = false;
    shape.layout = impl.depthCopyPipelineLayout;
    shape.renderPass = impl.depthLoadPass[sampleIndex];
    VkPipeline pipeline = VK_NULL_HANDLE;
    buildPipeline(impl, shape, pipeline);
    return pipeline;
}

VkSampler samplerForKey(const GSVulkanBackend::Impl& impl, SamplerKey key) {
    // Key 69 without a sampler of its own becomes 69 & 31 = 5, and key 133 also becomes 5. The
    // fallback entry is returned as it is, so the first 32 samplers have to exist.
    if (key >= kSamplerCount || impl.samplers[key] == VK_NULL_HANDLE) return impl.samplers[key & 0x1Fu];
    return impl.samplers[key];
}

void writeTextureSet(GSVulkanBackend::Impl& impl, VkDescriptorSet set, VkSampler sampler, VkImageView texture,
                     VkImageView destination) {
    // The layouts are a promise about the time of the draw: both images must be in the shader-read
    // layout by then, since writing the set does not move them.
    const VkDescriptorImageInfo images[2] = {
        {sampler, texture, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL},
        {impl.samplers[0], destination, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL},
    };
    VkWriteDescriptorSet writes[2]{};
    for (uint32_t i = 0; i < 2; ++i) {
        writes[i].sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
        writes[i].dstSet = set;
        writes[i].dstBinding = i;
        writes[i].descriptorCount = 1;
        writes[i].descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
        writes[i].pImageInfo = &images[i];
    }
    // The update takes effect at once, so the set must not be in use by a pending command buffer.
    // getTextureDescriptorSet meets this by passing only a set it has just allocated.
    impl.vk.vkUpdateDescriptorSets(impl.device, 2, writes, 0, nullptr);
}

namespace {

uint64_t textureSetCacheKey(const GSVulkanBackend::Impl& impl, VkImageView texture, SamplerKey key,
                            VkImageView destination) {
    // Null and the fallback view have to give the same key, or textureDescriptorSetCached and
    // getTextureDescriptorSet would disagree about a draw that has no destination copy.
    if (destination == VK_NULL_HANDLE) destination = impl.fallbackImage.view;
    // The two views get different multipliers, so the same view in both places does not cancel to
    // zero under the XOR.
    return reinterpret_cast<uint64_t>(destination) * 0x9E3779B1ull ^
           reinterpret_cast<uint64_t>(texture) * 0x4E67C6A7ull ^ uint64_t(key);
}

}  // namespace

bool textureDescriptorSetCached(const GSVulkanBackend::Impl& impl, VkImageView texture, SamplerKey key,
                                VkImageView destination) {
    // Looks only at the current slot; a set cached in another slot does not count, because each
    // slot allocates from its own pool.
    const FrameSlot& slot = impl.slots[impl.currentSlot];
    return slot.textureSetMap.count(textureSetCacheKey(impl, texture, key, destination)) != 0;
}

VkDescriptorSet getTextureDescriptorSet(GSVulkanBackend::Impl& impl, VkImageView texture, SamplerKey key,
                                        VkImageView destination) {
    FrameSlot& slot = impl.slots[impl.currentSlot];
    // The key function makes this substitution only for its own result. It is repeated here
    // because writeTextureSet needs a real view for binding 1.
    if (destination == VK_NULL_HANDLE) destination = impl.fallbackImage.view;
    const uint64_t cacheKey = textureSetCacheKey(impl, texture, key, destination);
    if (auto it = slot.textureSetMap.find(cacheKey); it != slot.textureSetMap.end()) return it->second;
    // A hit is returned before this test, so sets already made stay available once the limit is
    // reached. Null tells the caller that no new set can be had from this slot.
    if (slot.textureSetCount >= kTextureSetLimit || slot.descriptorPool == VK_NULL_HANDLE) return VK_NULL_HANDLE;
    auto alloc = vkStruct<VkDescriptorSetAllocateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO);
    alloc.descriptorPool = slot.descriptorPool;
    alloc.descriptorSetCount = 1;
    alloc.pSetLayouts = &impl.textureSetLayout;
    VkDescriptorSet set = VK_NULL_HANDLE;
    if (impl.vk.vkAllocateDescriptorSets(impl.device, &alloc, &set) != VK_SUCCESS) return VK_NULL_HANDLE;
    // Counted only after a successful allocation. The count and the map describe sets living in
    // the slot's pool, so whoever resets that pool must also clear both, or later hits would
    // return freed sets.
    ++slot.textureSetCount;
    writeTextureSet(impl, set, samplerForKey(impl, key), texture, destination);
    slot.textureSetMap.emplace(cacheKey, set);
    return set;
}

// Works like getTextureDescriptorSet, with a map and count of its own but the same slot pool. Null
// comes back at the limit, without a pool or layout, or when the allocation fails, so callers must
// check before binding.
VkDescriptorSet getDepthCopyDescriptorSet(GSVulkanBackend::Impl& impl, VkImageView view) {
    FrameSlot& slot = impl.slots[impl.currentSlot];
    const uint64_t cacheKey = reinterpret_cast<uint64_t>(view);
    if (auto it = slot.depthCopySetMap.find(cacheKey); it != slot.depthCopySetMap.end()) return it->second;
    if (slot.depthCopySetCount >= kDepthCopySetLimit || slot.descriptorPool == VK_NULL_HANDLE ||
        impl.depthCopySetLayout == VK_NULL_HANDLE)
        return VK_NULL_HANDLE;
    auto alloc = vkStruct<VkDescriptorSetAllocateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO);
    alloc.descriptorPool = slot.descriptorPool;
    alloc.descriptorSetCount = 1;
    alloc.pSetLayouts = &impl.depthCopySetLayout;
    VkDescriptorSet set = VK_NULL_HANDLE;
    if (impl.vk.vkAllocateDescriptorSets(impl.device, &alloc, &set) != VK_SUCCESS) return VK_NULL_HANDLE;
    ++slot.depthCopySetCount;
    // The sampler is null because a SAMPLED_IMAGE descriptor ignores it; the view must be in the
    // shader-read layout when it is drawn with.
    const VkDescriptorImageInfo image{VK_NULL_HANDLE, view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
    auto write = vkStruct<VkWriteDescriptorSet>(VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET);
    write.dstSet = set;
    write.dstBinding = 0;
    write.descriptorCount = 1;
    write.descriptorType = VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE;
    write.pImageInfo = &image;
    impl.vk.vkUpdateDescriptorSets(impl.device, 1, &write, 0, nullptr);
    slot.depthCopySetMap.emplace(cacheKey, set);
    return set;
}

// Can be called before every layer pass: each object is made only if its handle is null, so a call
// after a partial failure retries just the missing ones. The order matters, as the pipelines need
// the render pass, the modules and the layouts first.
bool ensureLayerPipelines(GSVulkanBackend::Impl& impl) {
    if (!impl.frameInterp || !impl.active || impl.device == VK_NULL_HANDLE) return false;
    if (impl.layerRenderPass == VK_NULL_HANDLE) {
        impl.layerRenderPass = makeLayerRenderPass(impl);
        if (impl.layerRenderPass == VK_NULL_HANDLE) return false;
    } else if (impl.layerCoveragePipeline != VK_NULL_HANDLE &&
               (!impl.depthSampleable || impl.depthToLayerPipeline != VK_NULL_HANDLE)) {
        return true;
    }

    if (impl.depthSampleable) {
        ensureDepthCopyLayouts(impl);
        // This module is also the vertex stage of the depth copies, so it may exist already.
        if (impl.fullscreenVertexModule == VK_NULL_HANDLE)
            impl.fullscreenVertexModule = makeShaderModule(impl, kShaderFullscreenVertex);
        if (impl.depthToLayerModule == VK_NULL_HANDLE)
            impl.depthToLayerModule = makeShaderModule(impl, kShaderDepthToLayer);
        if (impl.maxMsaaSamples > 1 && impl.depthToLayerMsModule == VK_NULL_HANDLE)
            impl.depthToLayerMsModule = makeShaderModule(impl, kShaderDepthToLayerMs);
        PipelineShape shape;
        shape.vertex = impl.fullscreenVertexModule;
        // Green is left out because it belongs to the coverage pipeline below; writing it here
        // would overwrite the coverage.
        shape.blend = unblended(VK_COLOR_COMPONENT_R_BIT | VK_COLOR_COMPONENT_B_BIT | VK_COLOR_COMPONENT_A_BIT);
        shape.layout = impl.depthCopyPipelineLayout;
        shape.renderPass = impl.layerRenderPass;
        // Missing shared parts skip both depth pipelines without failing the call, because the
        // coverage pipeline does not need them.
        const bool common = shape.vertex != VK_NULL_HANDLE && shape.layout != VK_NULL_HANDLE;
        if (common && impl.depthToLayerPipeline == VK_NULL_HANDLE && impl.depthToLayerModule != VK_NULL_HANDLE) {
            shape.fragment = impl.depthToLayerModule;
            buildPipeline(impl, shape, impl.depthToLayerPipeline);
        }
        if (common && impl.maxMsaaSamples > 1 && impl.depthToLayerMsPipeline == VK_NULL_HANDLE &&
            impl.depthToLayerMsModule != VK_NULL_HANDLE) {
            // Only the fragment module changes. The shape keeps sample index 0 because the layer
            // itself has one sample, whatever the source has.
            shape.fragment = impl.depthToLayerMsModule;
            buildPipeline(impl, shape, impl.depthToLayerMsPipeline);
        }
    }

    if (impl.layerCoverageModule == VK_NULL_HANDLE) {
        impl.layerCoverageModule = makeShaderModule(impl, kShaderLayerCoverage);
        if (impl.layerCoverageModule == VK_NULL_HANDLE) return false;
    }
    if (impl.layerCoveragePipeline == VK_NULL_HANDLE && impl.gsVertexModule != VK_NULL_HANDLE &&
        impl.mainPipelineLayout != VK_NULL_HANDLE) {
        PipelineShape shape;
        shape.vertex = impl.gsVertexModule;
        shape.fragment = impl.layerCoverageModule;
        shape.gsVertexInput = true;
        // Touches green only, so it can run over a layer whose other channels hold converted
        // depth.
        shape.blend = unblended(VK_COLOR_COMPONENT_G_BIT);
        shape.layout = impl.mainPipelineLayout;
        shape.renderPass = impl.layerRenderPass;
        buildPipeline(impl, shape, impl.layerCoveragePipeline);
    }
    // True does not promise the depth-to-layer pipelines, which may still be null; code that binds
    // them has to check their handles.
    return impl.layerRenderPass != VK_NULL_HANDLE && impl.layerCoveragePipeline != VK_NULL_HANDLE;
}

// Leaves fullscreenVertexModule and the depth copy layout alone, since the depth copies use them
// too.
void destroyLayerObjects(GSVulkanBackend::Impl& impl) {
    destroyDeviceHandle(impl.device, impl.depthToLayerPipeline, impl.vk.vkDestroyPipeline);
    destroyDeviceHandle(impl.device, impl.depthToLayerMsPipeline, impl.vk.vkDestroyPipeline);
    destroyDeviceHandle(impl.device, impl.layerCoveragePipeline, impl.vk.vkDestroyPipeline);
    destroyDeviceHandle(impl.device, impl.depthToLayerModule, impl.vk.vkDestroyShaderModule);
    destroyDeviceHandle(impl.device, impl.depthToLayerMsModule, impl.vk.vkDestroyShaderModule);
    destroyDeviceHandle(impl.device, impl.layerCoverageModule, impl.vk.vkDestroyShaderModule);
    destroyDeviceHandle(impl.device, impl.layerRenderPass, impl.vk.vkDestroyRenderPass);
}

void destroyPipelines(GSVulkanBackend::Impl& impl) {
    for (auto& entry : impl.pipelineMap) destroyDeviceHandle(impl.device, entry.second, impl.vk.vkDestroyPipeline);
    // Without this, getPipeline would find the old entries and return destroyed handles.
    impl.pipelineMap.clear();
    for (VkPipeline& p : impl.depthCopyPipelines) destroyDeviceHandle(impl.device, p, impl.vk.vkDestroyPipeline);
    destroyLayerObjects(impl);
}

#pragma once
// Draws with the backend's own pipelines into small images on the device and reads the
// result back: the bench of the shader tests. One GS target (colour and depth), a copy
// of its contents as the destination image, one texture; a layer image for the layer
// passes and a single-sample depth image as their source.

#include <array>
#include <cstdint>
#include <vector>

#include "gs/vulkan/vk_pipelines.h"

namespace vktest {

// The GpuVertex of the draw path.
struct RigVertex {
    float x, y, z;
    uint32_t colour;
    float s, t, q;
    float fog;
};
static_assert(sizeof(RigVertex) == 32);

class ShaderRig {
public:
    static constexpr uint32_t kWidth = 64;
    static constexpr uint32_t kHeight = 4;

    explicit ShaderRig(GSVulkanBackend::Impl& impl);
    ~ShaderRig();
    bool ready() const { return ready_; }

    // The target and its destination copy hold `destination`, the texture `texels`
    // (kWidth x kHeight); one quad over the whole target with the corner vertices
    // (top-left, top-right, bottom-left, bottom-right); returns the target's pixels.
    std::vector<uint32_t> drawGs(const PipelineKey& key, DrawPushConstants pc, SamplerKey sampler,
                                 const std::array<RigVertex, 4>& corners, const std::vector<uint32_t>& destination,
                                 const std::vector<uint32_t>& texels);
    // The layer coverage pipeline over the layer image holding `layer`.
    std::vector<uint32_t> drawCoverage(DrawPushConstants pc, const std::array<RigVertex, 4>& corners,
                                       const std::vector<uint32_t>& layer, const std::vector<uint32_t>& texels);
    // The depth-to-layer pipeline from a depth image holding `depths` into the layer.
    std::vector<uint32_t> drawDepthToLayer(const DepthCopyConstants& constants, const std::vector<float>& depths,
                                           const std::vector<uint32_t>& layer);

    // A GS draw with depth z(x) = 0.25 + 0.5 x / kWidth into a 4-sample target, the
    // 4-sample depth copy of it into another 4-sample depth image with `constants`, then
    // that image through the multisample depth-to-layer pipeline (identity) into the
    // layer holding `layer`.
    std::vector<uint32_t> drawDepthCopy(const DepthCopyConstants& constants, const std::vector<uint32_t>& layer);

private:
    GSVulkanBackend::Impl& impl_;
    bool ready_ = false;
    GpuImage target_, depth_, destination_, texture_, layer_, sourceDepth_;
    GpuImage msColour_, msDepthSource_, msDepthCopy_;
    VkFramebuffer msTargetFramebuffer_ = VK_NULL_HANDLE;
    VkFramebuffer msCopyFramebuffer_ = VK_NULL_HANDLE;
    VkFramebuffer targetFramebuffer_ = VK_NULL_HANDLE;
    VkFramebuffer layerFramebuffer_ = VK_NULL_HANDLE;
};

}  // namespace vktest

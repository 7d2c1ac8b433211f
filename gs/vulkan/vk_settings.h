#pragma once
// The Vulkan backend's option rules as pure functions: environment requests, the clamps
// of the setters, the horizontal factor for wide displays, the MSAA choice and the GPU
// choice. Bring-up and the setters use these and nothing else.

#include <cstdint>
#include <vector>

// 0 reads LUMBREL_GS_SCALE (1..4 at its start, else 2); 1..4 as given; anything else 4.
uint32_t resolveScaleRequest(int32_t request);
// 0 reads LUMBREL_GS_MSAA (1, 2 or 4 at its start, else 4); 1 -> 1, 2..3 -> 2, else 4.
uint32_t resolveMsaaRequest(int32_t request);
// The sample count for a resolved request over the usable-count mask (bit 0: 1 sample,
// bit 1: 2, bit 2: 4).
uint32_t selectMsaaSamples(uint32_t request, uint32_t supportedMask);
// The largest usable count of the mask.
uint32_t maxMsaaSamplesFor(uint32_t supportedMask);
// The x factor: the render scale, widened for displays wider than 4:3, capped by the
// device's largest image side (8192 when no device is up).
uint32_t horizontalScaleFor(uint32_t scale, float aspect, uint32_t maxImageDimension);
// A display aspect outside 1..4 (or not finite) is 4:3.
float clampDisplayAspect(float aspect);
// 1, 2, 4, 8 or 16: the largest power of two not above the request, at least 1.
uint32_t mapAnisotropyRequest(uint32_t request);
// LUMBREL_VK_ANISO: unset or empty 16, "0" or "off" 1, else the number at its start mapped.
uint32_t anisotropyFromEnvironment();
// LUMBREL_VK_MIPMAPS: on unless exactly "0".
bool mipmapsFromEnvironment();
// The device's anisotropy: 16, 8, 4 or 2 (largest not above the limit), 1 without support.
uint32_t deviceMaxAnisotropy(bool samplerAnisotropy, float maxSamplerAnisotropy);

// What the GPU choice needs of a physical device.
struct GpuCandidateInfo {
    uint32_t deviceType = 0;  // VkPhysicalDeviceType
    bool dualSrcBlend = false;
    bool samplerAnisotropy = false;
    std::vector<uint32_t> queueFamilyFlags;  // VkQueueFlags per family
};
struct GpuChoice {
    int32_t index = -1;  // -1: no candidate
    uint32_t queueFamily = 0;
    uint32_t score = 0;
};
// In enumeration order; a device needs dualSrcBlend and a GRAPHICS+COMPUTE family;
// discrete 110, integrated 70, virtual 40, other 10, +5 for anisotropy; the first of
// equal scores wins.
GpuChoice chooseGpu(const std::vector<GpuCandidateInfo>& devices);

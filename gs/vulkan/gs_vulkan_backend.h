#pragma once
// The Vulkan GS backend. Until the GPU path exists it never comes up: isActive is
// false, so the automatic backend choice keeps the CPU rasteriser and an explicit
// Vulkan request fails at start-up.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "gs/gs_state.h"

class GSVulkanBackend : public GSVulkanStateServices {
public:
    GSVulkanBackend(int, int);
    ~GSVulkanBackend() override;

    bool isActive() const { return false; }
    bool isGlInteropActive() const { return false; }
    int renderScale() const { return 1; }
    float horizontalRenderScale() const { return 1.0f; }
    int msaaSamples() const { return 1; }
    int activeMsaaSamples() const { return 1; }
    int anisotropy() const { return 1; }
    int maxAnisotropy() const { return 1; }
    std::string deviceName() const { return "Unavailable"; }
    std::string textureDumpDirectory() const { return {}; }
    std::string texturePackDirectory() const { return {}; }
    size_t texturePackSize() const { return 0; }
    uint64_t texturePackHits() const { return 0; }

    void setDisplayAspect(float) {}
    void setMipmaps(bool) {}
    void setFrameInterpEnabled(bool) {}
    void setRenderScale(int) {}
    void setMsaaSamples(int) {}
    void setAnisotropy(int) {}
    void persistPipelineCache() {}
    void shutdownGlInterop() {}

    // The GS state's nested backend chunk. Without the GPU path there is no
    // implementation object: nothing is written, every chunk is refused and there is
    // nothing to drop.
    void saveState(std::vector<uint8_t>&) override {}
    bool loadState(const uint8_t*, size_t, size_t&) override { return false; }
    void invalidateAfterRestore() override {}
};

#pragma once
// The display capture's cache records, kept in the Impl (vk_display_capture.h works on
// them).

#include <cstdint>

#include "gs/gs_raster_backend.h"
#include "gs/vulkan/gs_vulkan_backend.h"
#include "gs/vulkan/vk_gpu_image.h"

// Everything that decides the displayed picture. A key naming GS memory carries the
// write serial, the texture epoch and the context frames; one naming render targets
// carries their serials instead.
struct DisplayCaptureKey {
    uint64_t writeSerial = 0;
    uint64_t textureEpoch = 0;
    uint64_t firstTargetSerial = 0;
    uint64_t firstTargetState = 0;
    uint64_t secondTargetSerial = 0;
    uint64_t secondTargetState = 0;
    uint32_t renderScale = 0, horizontalScale = 0, msaaSamples = 0;
    uint8_t mipmaps = 0;
    uint32_t anisotropy = 0;
    uint8_t frameInterp = 0;
    uint64_t packGeneration = 0;
    uint64_t pmode = 0, dispfb1 = 0, dispfb2 = 0, display1 = 0, display2 = 0;
    uint32_t bgcolor = 0;
    uint8_t preferredPresent = 0;
    uint32_t preferredDestFbp = 0, preferredBase = 0, preferredWidth = 0, preferredPsm = 0;
    uint32_t frameWords[6] = {};

    bool operator==(const DisplayCaptureKey&) const = default;
};

struct DisplayCaptureCache {
    DisplayCaptureKey key;
    GSDisplayImage image;  // the last picture handed out
    // GPU captures and their read-back copies (test hooks).
    uint64_t gpuCaptures = 0;
    uint64_t hits = 0;
};

// One of the two images the presenter's OpenGL context imports. Memory goes out as an
// opaque fd that the backend keeps (-1 when none); GL imports a dup of it.
struct SharedOutputSlot {
    GpuImage imageA;  // the picture at the internal resolution
    uint64_t sizeA = 0;
    int fdA = -1;
    GpuImage imageB;  // the interpolation layer, only while the interpolator is on
    uint64_t sizeB = 0;
    int fdB = -1;
    uint8_t holdsFrame = 0;

    bool hasResources() const {
        return imageA.image != VK_NULL_HANDLE || imageB.image != VK_NULL_HANDLE || fdA >= 0 || fdB >= 0;
    }
};

struct SharedOutputSet {
    SharedOutputSlot slots[2];
    uint64_t generation = 0;
    uint32_t current = 1;  // so that the first picture goes to slot 0
    uint32_t previous = 0;
    uint8_t previousHoldsFrame = 0;
    bool presenterHolds = false;
    DisplayCaptureKey cacheKey;
    SharedOutputInfo cachedInfo;
    // Test hooks: slot creations to fail, shared submissions to fail.
    uint32_t failCreations = 0;
    uint32_t failSubmissions = 0;
};

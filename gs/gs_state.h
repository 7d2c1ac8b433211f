#pragma once
// The GS core's save-state blob "GSFS" and what the core needs of the Vulkan backend to
// save and restore through it.
//
// The blob carries the decoded general registers of both contexts, the vertex queue,
// the preferred-source hint and, nested, the backend's own "GCPU" chunk. Local memory
// is saved by PS2Memory; the draw history and the display readback are not saved.

#include <cstddef>
#include <cstdint>
#include <vector>

inline constexpr uint32_t kGSStateVersion = 1;
// The blob up to and including the backend-state length; the backend chunk follows.
inline constexpr size_t kGSStateFixedSize = 596;

// The Vulkan backend keeps a GSCpuBackend inside and saves that backend's GCPU chunk;
// the core reaches these calls through this interface, which the Vulkan backend
// implements beside GSRasterBackend.
class GSVulkanStateServices {
public:
    virtual ~GSVulkanStateServices() = default;
    // Appends the inner backend's GCPU chunk; nothing without the implementation object.
    virtual void saveState(std::vector<uint8_t>& out) = 0;
    // Reads a GCPU chunk at offset into the inner backend, advancing offset, and drops
    // the GPU-side copies. False, changing nothing, when the chunk is refused or the
    // implementation object is absent.
    virtual bool loadState(const uint8_t* data, size_t length, size_t& offset) = 0;
    // Drops every GPU-side copy of local memory and textures and the GPU draw state.
    virtual void invalidateAfterRestore() = 0;
};

#pragma once
// The image record every Vulkan object of the backend that holds pixels is kept in.

#include <volk.h>

#include <cstdint>

// One image with its memory and view, and the layout its recorded commands leave it in.
// Every barrier takes the old layout from here and writes the new one back.
struct GpuImage {
    VkImage image = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    VkImageView view = VK_NULL_HANDLE;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t mipLevels = 1;
    uint32_t layout = VK_IMAGE_LAYOUT_UNDEFINED;
    uint32_t samples = 1;
};

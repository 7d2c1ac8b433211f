#include "gs/vulkan/gs_vulkan_backend.h"

GSVulkanBackend::GSVulkanBackend(int, int) {}
GSVulkanBackend::~GSVulkanBackend() = default;

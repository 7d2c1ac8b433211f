#pragma once
// The driver's pipeline-cache data kept in a per-user file between runs, so pipelines
// are cheap on first use after the first run.
//
// File (little-endian): "KVCP", version 1, vendorID, deviceID, driverVersion, the
// shader-set hash, the 16-byte pipelineCacheUUID (40 bytes), then the driver's data
// unchanged. It is used only when every header field matches this GPU, driver and
// embedded shader set, and only when the file is longer than the header and at most
// 64 MiB. Every problem silently means an empty cache; nothing here prints.

#include <array>
#include <cstdint>
#include <filesystem>

#include "gs/vulkan/vk_impl.h"

inline constexpr uint32_t kPipelineCacheMagic = 0x5043564B;  // "KVCP"
inline constexpr uint32_t kPipelineCacheVersion = 1;
inline constexpr size_t kPipelineCacheHeaderSize = 40;
inline constexpr uint64_t kPipelineCacheMaxFileSize = 0x4000000;

// <base>/lumbrel-recomp/vk_pipeline_cache.bin. The base folder is LOCALAPPDATA, else
// TEMP, else the user's cache folder ($XDG_CACHE_HOME, else ~/.cache). Empty when
// LUMBREL_VK_NO_PIPELINE_CACHE is set (not empty, not starting with '0') or no base
// folder is known.
std::filesystem::path pipelineCachePath();

// A hash over the embedded modules in their fixed order: a rebuilt shader set makes
// older files foreign.
uint32_t shaderSetHash();

// The 40 header bytes for this device.
std::array<uint8_t, kPipelineCacheHeaderSize> pipelineCacheHeader(const VkPhysicalDeviceProperties& properties);

// Bring-up: reads the file when it belongs to this device and creates the pipeline
// cache from it (empty when it does not, or when the driver refuses the data); sets
// cachePath and loadedCacheSize.
void createPipelineCache(GSVulkanBackend::Impl& impl);

// Writes the file through "<path>.tmp", an fsync and a rename, when there is something
// new: not when no pipeline was made since a file was loaded, nor when the driver's data
// has the loaded size. Prints nothing; a failed write leaves the old file.
void savePipelineCache(GSVulkanBackend::Impl& impl);

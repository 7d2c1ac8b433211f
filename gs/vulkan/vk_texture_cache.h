#pragma once
// The GPU texture cache: decoded texels become sampled images, found again by content
// (the 128-bit content hash, the size and the pack generation), never by GS address,
// so the same picture at two addresses shares one image and rewritten texels simply
// miss. 2048 slots, reused least recently used first, never one the GPU may still
// read while another is free; replaced images are pooled by exact shape (at most 512).

#include "gs/vulkan/vk_impl.h"

inline constexpr uint32_t kTextureTableSize = 2048;

// The command's texture as a GPU image: from the table, uploaded into a slot, or the
// white fallback when there is nothing to show or no image can be made. outSlot gets
// the slot used (unchanged for the fallback).
GpuImage& acquireBatchTexture(GSVulkanBackend::Impl& impl, DrawCommand& command, uint32_t* outSlot = nullptr);
// The hash slot of the command's decode keys remembers its hashes and table slot.
void rememberTextureSource(GSVulkanBackend::Impl& impl, const DrawCommand& command, uint64_t generation,
                           uint64_t tableIndex, uint8_t alphaMin, uint8_t alphaMax);
// Index of the hash slot of two decode keys.
uint32_t hashSlotIndex(uint64_t decodeKeyA, uint64_t decodeKeyB);
// Forgets every persistent descriptor set and makes the fixed set again.
void resetDescriptorState(GSVulkanBackend::Impl& impl);
// Waits for the GPU, moves every resident image into the pool and empties the table.
void flushTextureTable(GSVulkanBackend::Impl& impl);
// Destroys every texture entry's image and every pooled image; the table is empty after.
void destroyTextureTable(GSVulkanBackend::Impl& impl);
// The table's 2048 empty slots (bring-up).
void initTextureTable(GSVulkanBackend::Impl& impl);

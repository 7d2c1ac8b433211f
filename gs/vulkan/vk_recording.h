#pragma once
// Recording of the draw batch into frame slots and the CPU side's way to every GPU
// result: flushBatch records (never submits by itself), refreshCpuMemory reads every
// target newer than GS memory back and leaves the GPU idle.

#include "gs/vulkan/vk_impl.h"

// Records the batch into the current frame slot and empties it. Active backends only.
void flushBatch(GSVulkanBackend::Impl& impl);
// Empties the batch without recording it.
void resetBatch(GSVulkanBackend::Impl& impl);
// Records, reads back every target with unsynced draws (oldest write first), submits
// and waits.
void refreshCpuMemory(GSVulkanBackend::Impl& impl);
// Resolves a target's MSAA twin into its image (left in the transfer-destination
// layout) when the twin is newer.
void resolveTargetMsaa(GSVulkanBackend::Impl& impl, RenderTarget& target);
// A texture entry's own descriptor set for a sampler key (four per entry, from the
// persistent pool); null when the caller must take one from the frame slot.
VkDescriptorSet textureDescriptorSet(GSVulkanBackend::Impl& impl, GpuTextureEntry& entry, SamplerKey key);
// Records the held half of a full-frame quad, if there is one, as an ordinary triangle
// (vk_draw.cpp). Everything that must see all earlier draws calls it first.
void flushPendingQuad(GSVulkanBackend::Impl& impl);

#pragma once
// The frame-interpolation layer of a render target: an image at GS resolution where
// depth is encoded (the depth guide of the host's frame interpolator) and pixels that
// selected draws covered are marked green. Only while the interpolator is on; off,
// nothing is drawn into layers and their objects are freed.

#include "gs/vulkan/vk_impl.h"

// The layer image (max(64, allocation) in GS pixels) and its framebuffer.
bool ensureLayerImage(GSVulkanBackend::Impl& impl, RenderTarget& target);
void clearLayerImage(GSVulkanBackend::Impl& impl, RenderTarget& target);
// Replays the queued layer records of one flush (vertices at vertexOffset in the
// current slot's region); always empties the list.
void drawLayerCommands(GSVulkanBackend::Impl& impl, uint64_t vertexOffset);
// Draws a depth buffer into the layer of the colour target that waits for it.
void syncDepthAlias(GSVulkanBackend::Impl& impl, DepthTarget& depth, uint64_t key, bool force);
void convertDepthToColour(GSVulkanBackend::Impl& impl, RenderTarget& target, DepthTarget& depth);
// Every target's layer state back to "needs clear, nothing waiting".
void resetLayerState(RenderTarget& target);

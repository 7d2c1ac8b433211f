#pragma once
// The shared output: the displayed picture copied on the GPU into one of two slot images
// whose memory the presenter's OpenGL context imports through opaque fds, so nothing
// is copied to the CPU. Consecutive pictures alternate between the slots, so GL can
// still read the one before while the next is written.
//
// Here the fence form runs: the backend waits for the submission that filled a slot
// before handing the info out, and writes a slot without waiting for GL, relying on
// the presenter's fence wait on that slot before it asks for the next picture. The
// slots the presenter has imported (releaseInteropSlot) are not destroyed until it
// drops them (resetInteropSlots, shutdownGlInterop). Everything runs under the Impl
// mutex.

#include "gs/vulkan/vk_impl.h"

// A picture side fitted into 960 x 540 (a zero side: none, 0 x 0).
void fitLayerSize(uint32_t width, uint32_t height, uint32_t& outWidth, uint32_t& outHeight);

// Both slots have image A and its fd; with a layer both have image B, without neither.
bool sharedSlotsComplete(const GSVulkanBackend::Impl& impl, bool withLayer);
// The slots for a picture of width x height (and the layer size; 0 for none), made
// again when they do not fit. False with resetRequired while the presenter holds
// slots that would have to go; a failed creation turns sharing off for the run.
bool ensureSharedSlots(GSVulkanBackend::Impl& impl, uint32_t width, uint32_t height, uint32_t layerWidth,
                       uint32_t layerHeight, bool& resetRequired);
// Waits for the device, closes the backend's fds, destroys both slots and forgets the
// cached info.
void destroySharedSlots(GSVulkanBackend::Impl& impl);

bool prepareSharedOutputLocked(GSVulkanBackend::Impl& impl, const GSDisplayState& state, SharedOutputInfo& info);

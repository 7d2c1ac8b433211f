#pragma once
// Texture selection for a draw that starts a new batch: a render target the GPU drew
// into the texture's memory is sampled directly (scaled); otherwise the CPU decoder's
// texels are found in, or queued for, the GPU texture table by content. GPU results
// over the texture (or its CLUT) are read back into GS memory before it is decoded. A
// 512-entry binding cache remembers per texture register set what the last decode gave,
// so an unchanged texture costs neither a decode nor a hash.

#include "gs/vulkan/vk_impl.h"

struct TextureRegion {
    uint32_t x = 0, y = 0, width = 0, height = 0;
};

struct TextureChoice {
    bool textured = false;  // false: the draw goes untextured (nothing could be decoded)
    bool fromTarget = false;
    RenderTarget* source = nullptr;
    uint32_t alphaMin = 0, alphaMax = 255;
    bool pagesKnown = false;
    uint32_t pageStart = 0, pageEnd = 0;
    TextureRegion region;  // in texels, of the decoded texture (the whole one when not narrowed)
    uint32_t width = 1, height = 1;  // requested size
};

// Index of the binding of a texture register set.
uint32_t textureBindingIndex(const GSTex0& tex0);

// The texel region the vertices can sample on each axis (the whole texture on an axis
// the wrap mode does not let narrow). Vertices are the converted GPU vertices.
TextureRegion narrowTextureRegion(const GSDrawState& state, const GpuVertex* vertices, uint32_t count);

// The render target whose image stands for the texture, or null (having read back any
// target whose newer content the decode needs).
RenderTarget* findTargetForTexture(GSVulkanBackend::Impl& impl, uint32_t tbp0, uint32_t tbw, uint8_t tpsm,
                                   uint32_t width, uint32_t height, const TextureRegion& region);

// Fills the texture part of a command template for a textured draw.
TextureChoice selectTexture(GSVulkanBackend::Impl& impl, const GSDrawState& state, const GpuVertex* vertices,
                            uint32_t count, DrawCommand& command);

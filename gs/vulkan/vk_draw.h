#pragma once
// The GPU draw path: GS primitives become GpuVertex runs and DrawCommands of the batch
// that flushBatch records. Consecutive primitives with the same draw state extend the
// open batch without looking at the state again; anything else takes the new-state path
// (state mapping, texture selection, frame target handling). A full-frame triangle is
// held back one call so that it and its other half can be treated as one rectangle.
// Everything runs under the Impl mutex of the calling override.

#include <cmath>

#include "gs/vulkan/vk_impl.h"

// Vertex conversion with the batch's offset and depth conversion.
struct VertexFrame {
    float ofx = 0.0f, ofy = 0.0f;
    uint32_t zMask = 0xFFFFFF;
    double zScale = 1.0 / 16777215.0;
    uint8_t tme = 0, fst = 0;
};
VertexFrame vertexFrameOf(const GSDrawState& state);
// Z after the mask of ZBUF.PSM, scaled to [0, 1]; negative Z is 0.
float gpuDepth(double z, uint32_t zMask, double zScale);
GpuVertex makeGpuVertex(const GSVertex& v, const GSVertex& colour, const VertexFrame& f);
GpuVertex makeGpuVertexMixed(const GSVertex& position, const GSVertex& colour, const GSVertex& depth,
                             const VertexFrame& f);
// A sprite axis [lo, hi] (lo <= hi) narrower than one pixel becomes the one pixel at
// c = ceil(lo - 0.5): when c >= ceil(hi - 0.5) - 1, lo = c and hi = c + 1. An axis whose
// difference rounds to 4 or more cannot narrow at any magnitude (its exact width is
// above 3, wider than every rounding of the two ceilings), so the ceilings are left to
// the narrow and odd ones.
inline void narrowSpriteAxis(float& lo, float& hi) {
    if (hi - lo >= 4.0f) return;
    const float c = std::ceil(lo - 0.5f);
    if (c >= std::ceil(hi - 0.5f) - 1.0f) {
        lo = c;
        hi = c + 1.0f;
    }
}
void snapSpriteUvLinear(float a, float b, float& u0, float& u1, uint32_t scale);
void snapSpriteUvNearest(float a, float b, float& u0, float& u1);
// Bounds (min x, min y, max x, max y after the offset) and corner mask of a triangle
// that is a right-angled half of an axis-aligned rectangle; false otherwise.
bool quadHalfBounds(const GSDrawRecord& record, float ofx, float ofy, float bounds[4], uint32_t& mask);
// The primitive's expanded vertices (6 for sprites, points, lines and merged pairs, 3
// for a triangle); 0 when it has too few.
uint32_t expandPrimitive(const GSVulkanBackend::Impl& impl, const GSDrawRecord& record, const GSDrawRecord* second,
                         const VertexFrame& f, GpuVertex out[6]);

// One primitive from drawPrimitive.
void submitDraw(GSVulkanBackend::Impl& impl, const GSDrawRecord& record);
void recordDraw(GSVulkanBackend::Impl& impl, const GSDrawRecord& record, const GSDrawRecord* second,
                bool allowDefer);
bool canExtendBatch(GSVulkanBackend::Impl& impl, const GSDrawRecord& record);
void drawTriangleBatchGpu(GSVulkanBackend::Impl& impl, const GSDrawState& state, const GSVertex* vertices,
                          uint32_t count);
bool clearRectGpu(GSVulkanBackend::Impl& impl, const GSDrawContext& context, uint32_t rgba);
// flushPendingQuad: vk_recording.h.

// Depth: the one GPU draw into a Z-format frame, a depth-to-depth copy of a sprite.
void copyDepthSprite(GSVulkanBackend::Impl& impl, const GSDrawRecord& record, const GpuVertex* vertices,
                     uint32_t count);
void copyDepthMsaa(GSVulkanBackend::Impl& impl, DepthTarget& source, DepthTarget& destination, int32_t x0, int32_t y0,
                   int32_t x1, int32_t y1, int32_t dx0, int32_t dy0, int32_t dx1, int32_t dy1);
// The device-pixel rectangle of a sprite's texel or pixel corners in an image of
// width x height: clamped in floating point first, so any guest value is safe.
struct DeviceRect {
    int32_t x0 = 0, y0 = 0, x1 = 1, y1 = 1;
};
DeviceRect deviceRect(double ax, double ay, double bx, double by, uint32_t hs, uint32_t vs, uint32_t width,
                      uint32_t height);

#pragma once
// Coherence of GS memory (in the embedded CPU backend) with the GPU render targets, in
// 64-byte units. One serial counter (writeSerial) is advanced by every CPU write and
// every GPU draw into a target, so the last writer of each unit is always known:
// - GPU to CPU: before the CPU side reads memory a target drew, or partly overwrites
//   it, the target is read back, keeping every byte the CPU wrote after its last draw;
// - CPU to GPU: a CPU write over a target's pages marks it stale, and it is reloaded
//   from GS memory before it is drawn into or sampled again.
// All of it runs under the Impl mutex while the GPU path is active.

#include "gs/vulkan/vk_impl.h"

// PSMCT32/24, PSMT8H/4HL/4HH and PSMZ32/24 8 x 2 pixels per unit; the 16-bit formats
// 16 x 2; PSMT8 16 x 4; PSMT4 32 x 4. bits is the width of the address unit of
// gsLocateRow. Any other format has no unit shape (ok false).
struct UnitShape {
    bool ok = false;
    uint32_t width = 8, height = 2, bits = 32;
};
UnitShape unitShape(uint8_t psm);

// The two unit walks, the fast one for bases on a page boundary and the address one
// for every base: the same units in the same order (empty when the walk refuses).
std::vector<uint32_t> listUnitsByTable(const TexturePageSpan& rect);
std::vector<uint32_t> listUnitsByAddress(const TexturePageSpan& rect);

// The 64-byte units a region touches as a sorted list of (word of the 65536-unit
// bitmap, mask) pairs, one per word; false for formats without a unit layout.
using UnitList = std::vector<std::pair<uint32_t, uint64_t>>;
bool textureUnitList(const TexturePageSpan& region, UnitList& out);
// Any listed unit whose newest bytes are only in a render target.
bool anyUnitGpuOwned(const GSVulkanBackend::Impl& impl, const UnitList& list);
// Any unit of the region the CPU wrote after serial (true when the walk cannot run).
bool unitsNewerThan(const GSVulkanBackend::Impl& impl, const TexturePageSpan& region, uint64_t serial);

bool isUnitAligned(uint8_t psm, uint32_t x, uint32_t y, uint32_t width, uint32_t height);
// The 24-bit case callers add: PSMCT24 with x and width multiples of 8, y and height even.
bool isUnitAligned24(uint8_t psm, uint32_t x, uint32_t y, uint32_t width, uint32_t height);
bool isSmallWholeUpload(const TexturePageSpan& rect, bool wholeTransfer);

// Per written unit, the mask of its bytes a rectangle covers; false for formats
// without byte lanes (PSMT4 and the 4-bit high formats among them).
bool collectUnitByteMasks(const TexturePageSpan& rect, std::unordered_map<uint32_t, uint64_t>& masks);

// The two halves around every CPU-side write of GS memory.
void beforeGsMemoryWrite(GSVulkanBackend::Impl& impl, const TexturePageSpan& rect, bool unitAligned,
                         bool wholeTransfer);
void afterGsMemoryWrite(GSVulkanBackend::Impl& impl, const TexturePageSpan& rect, bool unitAligned,
                        bool wholeTransfer);
// Reads back, oldest first, the targets with unsynced draws whose owned units a CPU read
// of rect needs (a transfer source, a CLUT). False when there were none.
bool readBackForCpuRead(GSVulkanBackend::Impl& impl, const TexturePageSpan& rect, bool nearest);

// Copies a target's unsynced draws into GS memory; false when it did nothing.
bool readBackTarget(GSVulkanBackend::Impl& impl, RenderTarget& target, bool nearest);
// Brings a stale or new target image up to date from GS memory (a new one is cleared).
void loadTargetFromGsMemory(GSVulkanBackend::Impl& impl, RenderTarget& target);
// Records that a draw covered the rectangle (the target already has its new gpuSerial).
void markTargetDrawn(GSVulkanBackend::Impl& impl, RenderTarget& target, uint32_t x0, uint32_t y0, uint32_t width,
                     uint32_t height, bool fullOverwrite);
void rebuildGpuDataMaps(GSVulkanBackend::Impl& impl);
// gpuTargetPageMap emptied, and the range markTargetDrawn remembers forgotten.
void clearGpuTargetPages(GSVulkanBackend::Impl& impl);
bool targetHoldsNewerData(GSVulkanBackend::Impl& impl, RenderTarget& target, const TexturePageSpan& rect);
// Clears every coherence table (attach and reset); writeSerial is the caller's.
void resetCoherenceState(GSVulkanBackend::Impl& impl);

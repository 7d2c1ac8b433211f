#pragma once
// The sprite path's direct-mapped copies of GS memory pages, one set per backend, kept
// in a process-wide registry under the backend's address. Like the backend's own page
// copy they are not snooped: only TEXFLUSH, reset and invalidation empty them.

#include <cstdint>
#include <memory>

#include "gs/gs_memory.h"

struct GSCpuRaster;

struct TexturePageCache {
    static constexpr uint32_t kSlots = 256;
    static constexpr uint32_t kEmpty = 0xFFFFFFFFu;
    uint32_t tags[kSlots];                 // page number (0-511) of the page in each slot
    alignas(64) uint8_t pages[kSlots][kGSPageBytes];

    TexturePageCache() { clear(); }
    void clear() {
        for (uint32_t& t : tags) t = kEmpty;
    }
};

// The cache of a backend, created on first use. The reference stays valid for the
// process: entries are never removed (a later backend at the same address reuses it
// and empties it with its first reset).
TexturePageCache& texturePageCacheFor(const GSCpuRaster* backend);

// Empties the backend's cache if it has one. Takes the registry mutex; callers hold
// the backend lock, never the other way round.
void invalidateTexturePageCache(const GSCpuRaster* backend);

#pragma once
// The texture cache of the software rasteriser: up to 512 decoded textures (RGBA8
// texels, row pitch = width) found through 1024 chained buckets, replaced least
// recently used first, plus 64 decoded CSM1 palettes. The entry point is
// GSCpuRaster::lookupTexture(state), which returns the texels of the draw's texture
// (valid until the next lookup); afterwards `mruSlot` names the slot that served it.
// The state lives in GSCpuRaster (textureSlots, paletteCache, buckets, clock, ...)
// and is touched only under the backend lock.
//
// Decoded copies are dropped when the blocks they read are marked written (committed
// dirty set), and every key field takes part in a match: TEXA, the CLUT contents and
// the cache epoch included.

#include <cstdint>
#include <vector>

#include "gs/cpu/dirty_tracking.h"
#include "gs/gs_raster_backend.h"

inline constexpr uint32_t kTextureSlotCount = 512;
inline constexpr uint32_t kTextureBucketCount = 1024;
inline constexpr uint32_t kPaletteCacheCount = 64;
// Upper bound of the decoded texels' storage (texel arrays of all slots, free ones
// included). Past it, a miss releases storage of free slots, then evicts the least
// recently used textures, before it allocates.
inline constexpr uint64_t kTextureCacheByteLimit = 128ull << 20;

inline constexpr uint64_t kFnvOffsetBasis = 0xcbf29ce484222325ull;
inline constexpr uint64_t kFnvPrime = 0x100000001b3ull;

// FNV-1a step over one whole 64-bit value.
inline uint64_t fnvFold(uint64_t h, uint64_t v) { return (h ^ v) * kFnvPrime; }
// The finaliser of the CLUT row hashes.
inline uint64_t clutRowFinalize(uint64_t h) {
    h ^= h >> 30;
    h *= 0xbf58476d1ce4e5b9ull;
    h ^= h >> 27;
    return h;
}
// The finaliser of the texture key hash.
inline uint64_t keyHashFinalize(uint64_t h) {
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdull;
    h ^= h >> 33;
    return h;
}

struct TextureKey {
    uint32_t tbp0 = 0, tbw = 0, psm = 0, width = 0, height = 0;
    uint32_t cpsm = 0, csm = 0, csa = 0;   // 0 for non-indexed formats
    uint64_t texaKey = 0;                  // ta0 | (aem ? 256 : 0) | ta1 << 16
    uint64_t epoch = 0;
    uint64_t clutHash = 0;                 // 0 for non-indexed formats
};
bool operator==(const TextureKey& a, const TextureKey& b);

uint64_t texaKeyOf(const GSDrawState& state);
uint64_t textureKeyHash(const TextureKey& key);

struct TextureCacheSlot {
    uint8_t valid = 0;
    TextureKey key;
    std::vector<uint32_t> texels;
    uint64_t lruStamp = 0;
    uint64_t serial = 0;
    uint64_t keyHash = 0;
    int16_t next = -1;
    TextureFootprint footprint;
};

struct PaletteCacheEntry {
    uint8_t valid = 0;
    uint64_t clutHash = 0;
    uint32_t cpsm = 0, csa = 0;
    uint64_t texaKey = 0;
    uint8_t fourBit = 0;
    uint64_t stamp = 0;
    uint32_t colours[256] = {};
};

// The last CSM2 palette built by a lookup, with its hash. A CSM2 texture's key holds the
// hash of its colours, so every lookup needs them; they change only with the CLUT
// buffer (clutGeneration), CPSM, CSA, the index width and TEXA.
struct Csm2PaletteMemo {
    uint64_t generation = ~uint64_t(0);
    uint32_t cpsm = 0, csa = 0;
    uint8_t fourBit = 0;
    uint64_t texaKey = 0;
    uint64_t hash = 0;
    uint32_t colours[256] = {};
};

// Process-wide counters of the lookup, kept when LUMBREL_PROFILE asks for them.
struct TextureCacheCounters {
    uint64_t hits = 0, misses = 0, texelsDecoded = 0;
    uint64_t missT8 = 0, missT4 = 0, miss32 = 0, miss16 = 0, missOther = 0;
    uint64_t decodeMicros = 0;
};
// Reads and zeroes every counter (the host's profile report).
TextureCacheCounters takeTextureCacheCounters();

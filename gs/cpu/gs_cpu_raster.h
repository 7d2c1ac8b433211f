#pragma once
// GSCpuRaster: the software rasteriser's working state and the operations its component
// files share (transfers, clear, primitives, textures, palettes, change tracking,
// display). It is the inside of GSCpuBackend, which keeps it as a private base: code
// outside gs/cpu/ reaches the rasteriser only through the backend's entry points.
//
// Everything here is touched with `mutex` held (or by the backend's only owner); the
// operations below never take it themselves.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "gs/cpu/dirty_tracking.h"
#include "gs/cpu/texture_cache.h"
#include "gs/gs_memory.h"
#include "gs/gs_raster_backend.h"

// The transfer unit's state: the latched registers and the progress of the transfer.
struct GSTransferState {
    GSTransferRegs regs;        // regs.xdir is not used; see xdir
    uint32_t xdir = 3;          // TRXDIR of the current transfer
    uint32_t x = 0, y = 0;      // destination pixel of the next uploaded pixel
    uint32_t total = 0;         // rrw * rrh; 0 once an upload completes
    uint32_t copied = 0;        // pixels transferred so far
    uint32_t direction = 3;     // xdir while a transfer is open, 3 when none is
    uint64_t pending = 0;       // unread readback bytes
    std::vector<uint8_t> readback;
    uint64_t readPos = 0;
    // Image data is one byte stream whatever the pieces it arrives in: the bytes of a
    // pixel cut by the end of one upload call wait here for the rest.
    uint8_t carryCount = 0;
    uint8_t carry[3] = {};
};

struct GSCpuRaster {
    GSCpuRaster() = default;
    GSCpuRaster(const GSCpuRaster&) = delete;
    GSCpuRaster& operator=(const GSCpuRaster&) = delete;

    // Drops everything derived from memory and every transfer; never touches memory.
    void resetState();

    // One pixel through pixelWriters, marked in the pending set only.
    void storePixel(uint8_t psm, uint32_t base, uint32_t width, uint32_t x, uint32_t y, uint32_t value);

    // Marks a rectangle of a buffer written in the committed set.
    void markWrittenRect(uint8_t psm, uint32_t base, uint32_t bw, uint32_t x, uint32_t y, uint32_t w, uint32_t h);

    // True when the footprint reads a block of the committed set.
    bool isFootprintStale(const TextureFootprint& footprint) const;
    void purgeStaleTextures();
    void invalidateAllTexturesNoLock();

    // Texture-cache storage hooks used by the reset and the purges.
    void freeStaleTextureSlots();
    void freeAllTextureSlots();

    // Triangles (triangle_setup.cpp): one triangle of a TRIANGLE, TRI_STRIP or TRI_FAN
    // record.
    void drawTriangle(const GSDrawRecord& record);
    // Process-unique identity for per-thread memos keyed by backend (an address can be
    // reused by a later backend); given on first use, 0 until then.
    uint64_t triangleBackendId = 0;

    // Primitive dispatch and the per-pixel path of points and lines
    // (primitive_dispatch.cpp, points_lines.cpp).
    void dispatchPrimitive(const GSDrawRecord& record);
    void drawPoint(const GSDrawRecord& record);
    void drawLine(const GSDrawRecord& record);
    void plotPixel(const GSDrawState& state, int32_t x, int32_t y, uint32_t z, uint8_t r, uint8_t g, uint8_t b,
                   uint8_t a, uint8_t fog);
    uint32_t readPixelNoLock(uint32_t psm, uint32_t base, uint32_t width, uint32_t x, uint32_t y) const;

    // The display picture from the attached memory (display_composer.cpp).
    GSDisplayImage composeDisplay(const GSDisplayState& state);

    // Textures (clut.cpp, texture_cache.cpp).
    // The CLUT load proper, as TEX0.CLD asked for it.
    void readClut(const GSTex0& tex0, const GSTexClut& texclut);
    // The RGBA8 colour of texel index n of a texture of format psm (TEXA from state).
    uint32_t clutColor(uint32_t n, uint32_t cpsm, uint32_t csm, uint32_t csa, uint32_t psm,
                       const GSDrawState& state) const;
    void rehashClutRows();
    // The decoded texels of the draw's texture (width x height, pitch width), decoded
    // on a miss; valid until the next lookup. Memory attached, sizes at least 1.
    const uint32_t* lookupTexture(const GSDrawState& state);
    bool isTextureStale(const TextureCacheSlot& slot) const { return isFootprintStale(slot.footprint); }

    std::mutex mutex;
    uint8_t* vram = nullptr;
    uint32_t vramSize = 0;
    GSPixelReader pixelReaders[64];
    GSPixelWriter pixelWriters[64];
    uint16_t clut[512] = {};
    uint32_t cbp0 = 0, cbp1 = 0;
    GSPageCache pageCache;
    GSTransferState transfer;
    int16_t buckets[1024] = {};
    uint64_t cacheEpoch = 1;
    uint64_t clutGeneration = 1;
    uint64_t clutHashGeneration = ~uint64_t(0);
    uint64_t clutHash = 0;
    uint64_t rowHash[16] = {};
    bool rowHashesDirty = true;
    DirtyBlockSet committed;
    DirtyBlockSet pending;
    bool committedDirtyAny = false;
    uint64_t mruSlot = 0;
    uint64_t clock = 0;
    uint64_t serialCounter = 0;
    std::vector<TextureCacheSlot> textureSlots = std::vector<TextureCacheSlot>(kTextureSlotCount);
    std::vector<PaletteCacheEntry> paletteCache = std::vector<PaletteCacheEntry>(kPaletteCacheCount);
    uint64_t textureBytes = 0;   // capacity of all slots' texel arrays, in bytes
    Csm2PaletteMemo csm2Palette;
};

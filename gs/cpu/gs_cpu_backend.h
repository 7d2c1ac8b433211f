#pragma once
// GSCpuBackend: the software implementation of GSRasterBackend and the reference for
// every pixel rule. It draws straight into the attached GS local memory (which it does
// not own), so flush and sync have nothing to do.
//
// Every interface operation takes `mutex` for its whole run (not recursive: no
// operation calls another locking one). Members below are public so the rasteriser's
// component files (transfers, clear, primitives, textures) can work on them; they are
// touched only with `mutex` held.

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

class alignas(64) GSCpuBackend : public GSRasterBackend {
public:
    static constexpr uint32_t kMinimumMemory = kGSMemorySize;
    static constexpr uint32_t kStateVersion = 2;
    static constexpr uint32_t kMaxReadback = 64u << 20;

    GSCpuBackend();
    ~GSCpuBackend() override;
    GSCpuBackend(const GSCpuBackend&) = delete;
    GSCpuBackend& operator=(const GSCpuBackend&) = delete;

    // Throws std::invalid_argument for non-null memory under 4 MiB (before locking,
    // changing nothing); a null pointer detaches.
    void attachMemory(uint8_t* vram, uint32_t size) override;
    void reset() override;
    void drawPrimitive(const GSDrawRecord& record) override;
    void drawTriangleBatch(const GSDrawState& state, const GSVertex* vertices, uint32_t triangleCount) override;
    void loadClut(const GSTex0& tex0, const GSTexClut& texclut) override;
    void beginTransfer(const GSTransferRegs& regs) override;
    void writeTransferData(const void* data, uint32_t bytes) override;
    void flush() override {}
    void textureFlush() override;
    void sync(uint8_t) override {}
    GSDisplayImage captureDisplay(const GSDisplayState& state) override;
    bool clearRect(const GSDrawContext& context, uint32_t rgba) override;
    uint32_t readTransferData(void* dst, uint32_t bytes) override;
    uint32_t readPixel(uint32_t psm, uint32_t base, uint32_t width, uint32_t x, uint32_t y) override;
    void writePixel(uint32_t psm, uint32_t base, uint32_t width, uint32_t x, uint32_t y, uint32_t value) override;
    void copyMemory(std::vector<uint8_t>& out) override;
    GSTransferStatus transferStatus() override;

    // The GCPU save-state chunk (appended to out / read at data + offset). A refused
    // chunk changes nothing, offset included.
    void saveState(std::vector<uint8_t>& out);
    bool loadState(const uint8_t* data, size_t size, size_t& offset);
    // Whether a whole GCPU chunk is readable at data + offset, touching no backend; on
    // success offset moves past it. A state reader checks a nested chunk with it before
    // it changes anything.
    static bool checkState(const uint8_t* data, size_t size, size_t& offset);

    // Operations the Vulkan backend calls on the software backend it keeps inside
    // (vulkan_ops.cpp). Each takes `mutex` for its whole run.
    // The display composer on this backend's own memory, composing under the lock.
    GSDisplayImage& captureDisplayLocked(GSDisplayImage& out, const GSDisplayState& state);
    // The width x height rectangle at pixel (0, 0) of the buffer at page fbp, as 32-bit
    // values row after row (PSMCT24 with bit 31 set; other formats the raw pixel).
    void readFrameRect(uint32_t fbp, uint32_t fbw, uint8_t psm, uint32_t width, uint32_t height, uint32_t* out);
    // RGBA8 pixels into that rectangle (PSMCT16/16S converted to 5:5:5:1).
    void writeFrameRect(uint32_t fbp, uint32_t fbw, uint8_t psm, uint32_t width, uint32_t height,
                        const uint32_t* pixels);
    // A texture-cache lookup with the identity of the slot that served it.
    const uint32_t* lookupTextureLocked(const GSDrawState& draw, uint64_t& serial, uint64_t& keyHash, int32_t& width,
                                        int32_t& height);

    // ---- internals: callers hold `mutex` ------------------------------------------

    // Drops everything derived from memory and every transfer; never touches memory.
    void resetState();

    // One pixel through pixelWriters, marked in the pending set only.
    void storePixel(uint8_t psm, uint32_t base, uint32_t width, uint32_t x, uint32_t y, uint32_t value);

    // Marks a rectangle of a buffer written in the committed set.
    void markWrittenRect(uint8_t psm, uint32_t base, uint32_t bw, uint32_t x, uint32_t y, uint32_t w, uint32_t h);

    // True when the footprint reads a block of the committed set.
    bool isFootprintStale(const TextureFootprint& footprint) const;
    void purgeStaleTextures();
    void invalidateAllTextures();
    void invalidateAllTexturesNoLock();

    void readbackToHost();
    void copyLocalToLocal();

    // Texture-cache storage hooks used by the reset and the purges.
    void freeStaleTextureSlots();
    void freeAllTextureSlots();

    // Triangles (triangle_setup.cpp): one triangle of a TRIANGLE, TRI_STRIP or TRI_FAN
    // record; the caller holds `mutex`.
    void drawTriangle(const GSDrawRecord& record);
    // Process-unique identity for per-thread memos keyed by backend (an address can be
    // reused by a later backend); given on first use, 0 until then.
    uint64_t triangleBackendId = 0;

    // Primitive dispatch and the per-pixel path of points and lines
    // (primitive_dispatch.cpp, points_lines.cpp); the caller holds `mutex`.
    void dispatchPrimitive(const GSDrawRecord& record);
    void drawPoint(const GSDrawRecord& record);
    void drawLine(const GSDrawRecord& record);
    void plotPixel(const GSDrawState& state, int32_t x, int32_t y, uint32_t z, uint8_t r, uint8_t g, uint8_t b,
                   uint8_t a, uint8_t fog);
    uint32_t readPixelNoLock(uint32_t psm, uint32_t base, uint32_t width, uint32_t x, uint32_t y) const;

    // The display picture from the attached memory (display_composer.cpp). Takes no
    // lock: the caller holds `mutex` or owns the backend alone.
    GSDisplayImage composeDisplay(const GSDisplayState& state);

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

    // Textures (clut.cpp, texture_cache.cpp); callers hold `mutex`.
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
    std::vector<TextureCacheSlot> textureSlots = std::vector<TextureCacheSlot>(kTextureSlotCount);
    std::vector<PaletteCacheEntry> paletteCache = std::vector<PaletteCacheEntry>(kPaletteCacheCount);
    uint64_t textureBytes = 0;   // capacity of all slots' texel arrays, in bytes
    Csm2PaletteMemo csm2Palette;

private:
    uint32_t uploadPixels(const uint8_t* data, uint32_t bytes);
    void fillSpan32(uint32_t fbp, uint32_t fbw, uint32_t y, uint32_t x0, uint32_t x1, uint32_t v);
};

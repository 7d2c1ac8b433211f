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

private:
    uint32_t uploadPixels(const uint8_t* data, uint32_t bytes);
    void fillSpan32(uint32_t fbp, uint32_t fbw, uint32_t y, uint32_t x0, uint32_t x1, uint32_t v);
};

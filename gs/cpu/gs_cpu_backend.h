#pragma once
// GSCpuBackend: the software implementation of GSRasterBackend and the reference for
// every pixel rule. It draws straight into the attached GS local memory (which it does
// not own), so flush and sync have nothing to do.
//
// Every operation below takes `mutex` for its whole run (not recursive: no operation
// calls another locking one). The rasteriser's state and the operations its component
// files share are GSCpuRaster (gs_cpu_raster.h), a private base: the component files
// get it from the backend's own operations, tests and benchmarks through
// GSCpuBackendTestAccess, which only they define.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "gs/cpu/gs_cpu_raster.h"
#include "gs/gs_raster_backend.h"

class alignas(64) GSCpuBackend : public GSRasterBackend, private GSCpuRaster {
    friend struct GSCpuBackendTestAccess;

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

    // Forgets everything derived from memory (decoded textures, page copies, CLUT
    // hashes), for memory changed behind the backend's back, as after a state restore.
    void invalidateAllTextures();

private:
    // Transfer and clear steps of the operations above; callers hold `mutex`.
    void readbackToHost();
    void copyLocalToLocal();
    uint32_t uploadPixels(const uint8_t* data, uint32_t bytes);
    void fillSpan32(uint32_t fbp, uint32_t fbw, uint32_t y, uint32_t x0, uint32_t x1, uint32_t v);
};

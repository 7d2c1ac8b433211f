#pragma once
// A rasteriser that draws nothing and holds no memory: the base of test and benchmark
// backends that care about one or two operations (the picture they show, what reaches
// them) and let the rest pass.

#include <vector>

#include "gs/gs_raster_backend.h"

class NullRasterBackend : public GSRasterBackend {
public:
    void attachMemory(uint8_t*, uint32_t) override {}
    void reset() override {}
    void drawPrimitive(const GSDrawRecord&) override {}
    void drawTriangleBatch(const GSDrawState&, const GSVertex*, uint32_t) override {}
    void loadClut(const GSTex0&, const GSTexClut&) override {}
    void beginTransfer(const GSTransferRegs&) override {}
    void writeTransferData(const void*, uint32_t) override {}
    void flush() override {}
    void textureFlush() override {}
    void sync(uint8_t) override {}
    GSDisplayImage captureDisplay(const GSDisplayState&) override { return {}; }
    // Nothing was cleared: the caller falls back to drawing the clear itself.
    bool clearRect(const GSDrawContext&, uint32_t) override { return false; }
    uint32_t readTransferData(void*, uint32_t) override { return 0; }
    uint32_t readPixel(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) override { return 0; }
    void writePixel(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) override {}
    void copyMemory(std::vector<uint8_t>& out) override { out.clear(); }
    GSTransferStatus transferStatus() override { return {}; }
};

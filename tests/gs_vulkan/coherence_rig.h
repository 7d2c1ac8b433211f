#pragma once
// A GSVulkanBackend beside a GSCpuBackend that stands for it: the same GS traffic goes to
// both, and where the Vulkan side draws a rectangle on the GPU (a queued draw command,
// as the draw path makes them) the oracle fills the same rectangle on the CPU. GS
// memory of the two must then be byte-identical whenever it is read.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "gs/cpu/gs_cpu_backend.h"
#include "gs/gs_memory.h"
#include "gs/vulkan/vk_coherence.h"
#include "gs/vulkan/vk_recording.h"
#include "gs/vulkan/vk_targets.h"
#include "tests/gs_vulkan/vulkan_test_support.h"

namespace vktest {

// RGBA8 as the frame format stores it (PSMCT16 packs 5:5:5:1 from the top bits).
inline uint32_t frameValue(uint8_t psm, uint32_t rgba) {
    if ((psm & 63) == GSPsm::PSMCT16 || (psm & 63) == GSPsm::PSMCT16S)
        return ((rgba & 0xFF) >> 3) | (((rgba >> 8) & 0xFF) >> 3) << 5 | (((rgba >> 16) & 0xFF) >> 3) << 10 |
               ((rgba >> 31) << 15);
    return rgba;
}

// Transfer registers: source (sbp, sbw, spsm, sx, sy), destination, size, direction.
inline GSTransferRegs transferRegs(uint32_t sbp, uint32_t sbw, uint8_t spsm, uint32_t sx, uint32_t sy, uint32_t dbp,
                                   uint32_t dbw, uint8_t dpsm, uint32_t dx, uint32_t dy, uint32_t w, uint32_t h,
                                   uint32_t dir) {
    GSTransferRegs r;
    r.sbp = sbp;
    r.sbw = uint8_t(sbw);
    r.spsm = spsm;
    r.ssax = uint16_t(sx);
    r.ssay = uint16_t(sy);
    r.dbp = dbp;
    r.dbw = uint8_t(dbw);
    r.dpsm = dpsm;
    r.dsax = uint16_t(dx);
    r.dsay = uint16_t(dy);
    r.rrw = uint16_t(w);
    r.rrh = uint16_t(h);
    r.xdir = dir;
    return r;
}

struct CoherenceRig {
    std::vector<uint8_t> oracleMemory = std::vector<uint8_t>(kGSMemorySize);
    std::vector<uint8_t> vkMemory = std::vector<uint8_t>(kGSMemorySize);
    GSCpuBackend oracle;
    std::unique_ptr<GSVulkanBackend> vk;
    GSVulkanBackend::Impl* impl = nullptr;

    explicit CoherenceRig(int scale, int msaa = 1) {
        vk = makeBackend({}, scale, msaa);
        oracle.attachMemory(oracleMemory.data(), kGSMemorySize);
        if (!vk->isActive()) return;
        vk->attachMemory(vkMemory.data(), kGSMemorySize);
        impl = vk->impl();
    }
    ~CoherenceRig() {
        if (impl) submitFrameSlot(*impl, true);
    }

    // A GPU draw of the rectangle [x0, x1) x [y0, y1) in GS pixels on the Vulkan side.
    RenderTarget* gpuRect(uint32_t fbp, uint32_t fbw, uint8_t psm, float x0, float y0, float x1, float y1,
                          uint32_t rgba) {
        GSVulkanBackend::Impl& m = *impl;
        const uint32_t W = std::clamp(fbw * 64, 64u, 1024u);
        const uint32_t left = uint32_t(x0), top = uint32_t(y0);
        const uint32_t right = uint32_t(std::ceil(x1)), bottom = uint32_t(std::ceil(y1));
        RenderTarget* t = acquireRenderTarget(m, fbp, fbw, psm, W, 512, bottom);
        if (t == nullptr) return nullptr;
        DrawCommand c;
        c.firstVertex = uint32_t(m.batchVertices.size());
        c.vertexCount = 6;
        c.framePage = fbp & 0x1FF;
        c.frameWidth = fbw ? fbw : 1;
        c.frameFormat = psm;
        c.depthPage = 0;
        c.targetWidth = W;
        c.targetHeight = 512;
        c.scissorWidth = int32_t(W);
        c.scissorHeight = 512;
        c.colourWriteMask = (psm & 63) == GSPsm::PSMCT24 ? 7 : 15;
        c.rowsWritten = bottom;
        const float corners[6][2] = {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y0}, {x1, y1}, {x0, y1}};
        for (const auto& p : corners) m.batchVertices.push_back(GpuVertex{p[0], p[1], 0.0f, rgba, 0, 0, 1.0f, 0});
        c.writeSerial = ++m.writeSerial;
        t->gpuSerial = c.writeSerial;
        t->batchStamp = m.batchSerial;
        markTargetDrawn(m, *t, left, top, right - left, bottom - top, false);
        markPageRange(m.batchWrittenPages, c.framePage, pageCount(c.frameWidth, bottom, psm));
        m.batchCommands.push_back(c);
        return t;
    }

    // The same rectangle (whole pixels) on both sides.
    RenderTarget* fill(uint32_t fbp, uint32_t fbw, uint8_t psm, uint32_t x, uint32_t y, uint32_t w, uint32_t h,
                       uint32_t rgba) {
        for (uint32_t py = y; py < y + h; ++py)
            for (uint32_t px = x; px < x + w; ++px)
                oracle.writePixel(psm, fbp * 32, fbw, px, py, frameValue(psm, rgba));
        return gpuRect(fbp, fbw, psm, float(x), float(y), float(x + w), float(y + h), rgba);
    }

    void upload(uint32_t dbp, uint32_t dbw, uint8_t dpsm, uint32_t x, uint32_t y, uint32_t w, uint32_t h,
                const std::vector<uint8_t>& data, uint32_t pieces = 1) {
        const GSTransferRegs r = transferRegs(0, 0, 0, 0, 0, dbp, dbw, dpsm, x, y, w, h, 0);
        for (GSRasterBackend* b : {static_cast<GSRasterBackend*>(&oracle), static_cast<GSRasterBackend*>(vk.get())}) {
            b->beginTransfer(r);
            const size_t step = (data.size() / pieces + 15) & ~size_t(15);
            for (size_t at = 0; at < data.size(); at += step)
                b->writeTransferData(data.data() + at, uint32_t(std::min(step, data.size() - at)));
        }
    }

    void copy(uint32_t sbp, uint32_t sbw, uint8_t spsm, uint32_t sx, uint32_t sy, uint32_t dbp, uint32_t dbw,
              uint8_t dpsm, uint32_t dx, uint32_t dy, uint32_t w, uint32_t h) {
        const GSTransferRegs r = transferRegs(sbp, sbw, spsm, sx, sy, dbp, dbw, dpsm, dx, dy, w, h, 2);
        oracle.beginTransfer(r);
        vk->beginTransfer(r);
    }

    // Local to host on both sides; the bytes each side returns.
    std::pair<std::vector<uint8_t>, std::vector<uint8_t>> readRect(uint32_t sbp, uint32_t sbw, uint8_t spsm,
                                                                   uint32_t x, uint32_t y, uint32_t w, uint32_t h) {
        const GSTransferRegs r = transferRegs(sbp, sbw, spsm, x, y, 0, 0, 0, 0, 0, w, h, 1);
        const uint32_t bits = gsPsmInfo(spsm).transferBits ? gsPsmInfo(spsm).transferBits : 32;
        const uint32_t bytes = (w * h * bits + 7) / 8;
        std::vector<uint8_t> a(bytes), b(bytes);
        oracle.beginTransfer(r);
        oracle.readTransferData(a.data(), bytes);
        vk->beginTransfer(r);
        vk->readTransferData(b.data(), bytes);
        return {a, b};
    }

    void writePixel(uint8_t psm, uint32_t base, uint32_t width, uint32_t x, uint32_t y, uint32_t value) {
        oracle.writePixel(psm, base, width, x, y, value);
        vk->writePixel(psm, base, width, x, y, value);
    }

    // GS memory of the two sides (the Vulkan one brings every GPU result back first).
    ::testing::AssertionResult same() {
        std::vector<uint8_t> a, b;
        oracle.copyMemory(a);
        vk->copyMemory(b);
        if (a.size() != b.size()) return ::testing::AssertionFailure() << "sizes differ";
        for (size_t i = 0; i < a.size(); ++i)
            if (a[i] != b[i])
                return ::testing::AssertionFailure() << "first difference at byte 0x" << std::hex << i << ": oracle 0x"
                                                     << int(a[i]) << ", vulkan 0x" << int(b[i]);
        return ::testing::AssertionSuccess();
    }
};

inline std::vector<uint8_t> patternBytes(size_t n, uint32_t seed) {
    std::vector<uint8_t> v(n);
    uint32_t x = seed * 2654435761u + 12345;
    for (uint8_t& b : v) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = uint8_t(x >> 8);
    }
    return v;
}

}  // namespace vktest

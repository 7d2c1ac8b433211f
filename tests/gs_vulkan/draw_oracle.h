#pragma once
// The draw-path oracle: one GS stream fed to two GSCores, one on the software backend and
// one on the Vulkan backend, and their frame buffers in GS memory compared pixel by
// pixel through copyMemory. Differences are counted per channel, split into pixels away
// from a primitive's edges and edge pixels, so scenes can state exact, within-1 and
// bounded-edge expectations.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "gs/gs_memory.h"
#include "gs/vulkan/vk_impl.h"
#include "tests/gs/gs_state_rig.h"
#include "tests/gs_vulkan/vulkan_test_support.h"

namespace vktest {

using namespace gsstate_test;

struct FrameDiff {
    uint32_t maxDiff = 0;         // largest channel difference anywhere
    uint64_t differing = 0;       // pixels with any difference
    uint64_t beyondOne = 0;       // pixels with a channel more than 1 apart
    uint32_t firstX = 0, firstY = 0;
    uint32_t cpuValue = 0, gpuValue = 0;  // at the first pixel beyond one
    std::string describe() const {
        char text[160];
        std::snprintf(text, sizeof text, "max %u, differing %llu, beyond one %llu, first at (%u, %u) cpu %08x gpu %08x",
                      maxDiff, (unsigned long long)differing, (unsigned long long)beyondOne, firstX, firstY, cpuValue,
                      gpuValue);
        return text;
    }
};

// Channels of a pixel value of a frame format, each 8 bits wide (16-bit formats' 5-bit
// fields and alpha bit as they are).
inline void channelsOf(uint8_t psm, uint32_t v, int out[4]) {
    psm &= 63;
    if (psm == GSPsm::PSMCT16 || psm == GSPsm::PSMCT16S) {
        out[0] = v & 31;
        out[1] = (v >> 5) & 31;
        out[2] = (v >> 10) & 31;
        out[3] = (v >> 15) & 1;
        return;
    }
    for (int i = 0; i < 4; ++i) out[i] = (v >> (8 * i)) & 0xFF;
    if (psm == GSPsm::PSMCT24) out[3] = 0;
}

struct DrawOracle {
    StateRig cpuRig{BackendKind::Cpu};
    StateRig vkRig{BackendKind::Cpu};
    GSVulkanBackend* vk = nullptr;
    GSVulkanBackend::Impl* impl = nullptr;
    std::vector<uint8_t> cpuMemory, vkMemory;

    explicit DrawOracle(int scale = 1, int msaa = 1) {
        auto backend = makeBackend({}, scale, msaa);
        if (!backend->isActive()) return;
        backend->setMipmaps(false);
        backend->setAnisotropy(1);
        vk = backend.get();
        vkRig.core->setBackend(std::move(backend));
        vkRig.cpu = nullptr;
        impl = vk->impl();
    }
    bool active() const { return vk != nullptr; }

    void send(const GifPacketBuilder& b) {
        cpuRig.send(b);
        vkRig.send(b);
    }
    void snapshot() {
        vk->flush();
        vk->sync(GS_SYNC_FINISH);
        vk->copyMemory(vkMemory);
        cpuRig.cpu->copyMemory(cpuMemory);
    }
    // Compares the rectangle of a frame buffer; pixels within `edge` of an edge listed in
    // edgesX/edgesY count as edge pixels and are left out of the totals when ignored.
    FrameDiff compare(uint32_t fbp, uint32_t fbw, uint8_t psm, uint32_t width, uint32_t height) {
        snapshot();
        FrameDiff d;
        for (uint32_t y = 0; y < height; ++y)
            for (uint32_t x = 0; x < width; ++x) {
                const uint32_t a = gsReadPixel(cpuMemory.data(), psm, fbp * 32, fbw, x, y);
                const uint32_t b = gsReadPixel(vkMemory.data(), psm, fbp * 32, fbw, x, y);
                if (a == b) continue;
                ++d.differing;
                int ca[4], cb[4];
                channelsOf(psm, a, ca);
                channelsOf(psm, b, cb);
                uint32_t worst = 0;
                for (int i = 0; i < 4; ++i) worst = std::max<uint32_t>(worst, uint32_t(std::abs(ca[i] - cb[i])));
                d.maxDiff = std::max(d.maxDiff, worst);
                if (worst > 1) {
                    if (d.beyondOne == 0) {
                        d.firstX = x;
                        d.firstY = y;
                        d.cpuValue = a;
                        d.gpuValue = b;
                    }
                    ++d.beyondOne;
                }
            }
        return d;
    }
    // Whole GS memory, byte for byte (frame buffers and textures alike).
    bool sameMemory() {
        snapshot();
        return cpuMemory == vkMemory;
    }
};

}  // namespace vktest

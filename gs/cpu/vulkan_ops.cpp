// Operations only the Vulkan backend calls on the software backend it keeps inside:
// composing the display under the lock, moving frame-buffer rectangles between its
// render targets and local memory, and looking textures up with their cache identity.
// The Vulkan backend holds its own lock around each call, so its lock always comes
// before this backend's.
#include <cstring>

#include "gs/cpu/gs_cpu_backend.h"

namespace {

// The word index of column x0 of row y of a PSMCT32/24 buffer, and the swizzle row
// that gives the other columns of the same 64-pixel page run.
struct Ct32Run {
    uint32_t pageWord;   // page * 2048, reduced to 4 MiB
    const uint16_t* row; // gsSwizzleCT32[0][y % 32]
};

inline Ct32Run ct32Run(uint32_t fbp, uint32_t fbw, uint32_t x, uint32_t y) {
    const uint32_t page = fbp + x / 64 + fbw * (y / 32);
    return Ct32Run{(page * 2048u) & (kGSMemorySize / 4 - 1), gsSwizzleCT32[0][y % 32]};
}

inline uint32_t loadWord(const uint8_t* vram, uint32_t word) {
    uint32_t v;
    std::memcpy(&v, vram + size_t(word) * 4, 4);
    return v;
}

inline void storeWord(uint8_t* vram, uint32_t word, uint32_t v) { std::memcpy(vram + size_t(word) * 4, &v, 4); }

// RGBA8 to 5:5:5:1, the alpha bit set from 0x80 up.
inline uint32_t toRgba5551(uint32_t c) {
    const uint32_t r = (c & 0xFF) >> 3, g = ((c >> 8) & 0xFF) >> 3, b = ((c >> 16) & 0xFF) >> 3;
    const uint32_t a = ((c >> 24) & 0xFF) >> 7;
    return r | (g << 5) | (b << 10) | (a << 15);
}

}  // namespace

GSDisplayImage& GSCpuBackend::captureDisplayLocked(GSDisplayImage& out, const GSDisplayState& state) {
    std::lock_guard<std::mutex> lock(mutex);
    out = composeDisplay(state);
    return out;
}

void GSCpuBackend::readFrameRect(uint32_t fbp, uint32_t fbw, uint8_t psm, uint32_t width, uint32_t height,
                                 uint32_t* out) {
    std::lock_guard<std::mutex> lock(mutex);
    if (!vram || out == nullptr || width == 0 || height == 0) return;
    const uint32_t bw = fbw ? fbw : 1;
    const uint8_t format = psm & 63;
    if (psm < 2) {
        const uint32_t top = psm == GSPsm::PSMCT24 ? 0x80000000u : 0;
        for (uint32_t y = 0; y < height; ++y) {
            uint32_t* dst = out + size_t(y) * width;
            for (uint32_t x0 = 0; x0 < width; x0 += 64) {
                const Ct32Run run = ct32Run(fbp, bw, x0, y);
                const uint32_t n = width - x0 < 64 ? width - x0 : 64;
                for (uint32_t i = 0; i < n; ++i) dst[x0 + i] = loadWord(vram, run.pageWord + run.row[i]) | top;
            }
        }
        return;
    }
    const GSPixelReader reader = pixelReaders[format];
    for (uint32_t y = 0; y < height; ++y) {
        uint32_t* dst = out + size_t(y) * width;
        for (uint32_t x = 0; x < width; ++x) dst[x] = reader(vram, fbp * 32, bw, x, y);
    }
}

void GSCpuBackend::writeFrameRect(uint32_t fbp, uint32_t fbw, uint8_t psm, uint32_t width, uint32_t height,
                                  const uint32_t* pixels) {
    std::lock_guard<std::mutex> lock(mutex);
    if (!vram || pixels == nullptr || width == 0 || height == 0) return;
    const uint32_t bw = fbw ? fbw : 1;
    markWrittenRect(psm, fbp * 32, bw, 0, 0, width, height);
    if (psm < 2) {
        // PSMCT24 keeps whatever the top byte of each word holds.
        const uint32_t keep = psm == GSPsm::PSMCT24 ? 0xFF000000u : 0;
        for (uint32_t y = 0; y < height; ++y) {
            const uint32_t* src = pixels + size_t(y) * width;
            for (uint32_t x0 = 0; x0 < width; x0 += 64) {
                const Ct32Run run = ct32Run(fbp, bw, x0, y);
                const uint32_t n = width - x0 < 64 ? width - x0 : 64;
                for (uint32_t i = 0; i < n; ++i) {
                    const uint32_t word = run.pageWord + run.row[i];
                    const uint32_t v = src[x0 + i];
                    storeWord(vram, word, keep ? (loadWord(vram, word) & keep) | (v & ~keep) : v);
                }
            }
        }
        return;
    }
    const uint8_t format = psm & 63;
    const bool to16 = format == GSPsm::PSMCT16 || format == GSPsm::PSMCT16S;
    for (uint32_t y = 0; y < height; ++y) {
        const uint32_t* src = pixels + size_t(y) * width;
        for (uint32_t x = 0; x < width; ++x) storePixel(psm, fbp * 32, bw, x, y, to16 ? toRgba5551(src[x]) : src[x]);
    }
}

const uint32_t* GSCpuBackend::lookupTextureLocked(const GSDrawState& draw, uint64_t& serial, uint64_t& keyHash,
                                                  int32_t& width, int32_t& height) {
    std::lock_guard<std::mutex> lock(mutex);
    serial = 0;
    keyHash = 0;
    width = draw.texWidth;
    height = draw.texHeight;
    if (!vram || draw.texWidth < 1 || draw.texHeight < 1) return nullptr;
    const uint32_t* texels = lookupTexture(draw);
    if (texels != nullptr && mruSlot < textureSlots.size()) {
        const TextureCacheSlot& slot = textureSlots[mruSlot];
        serial = slot.serial;
        keyHash = slot.keyHash;
        width = static_cast<int32_t>(slot.key.width);
        height = static_cast<int32_t>(slot.key.height);
    }
    return texels;
}

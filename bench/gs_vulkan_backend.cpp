// The Vulkan backend's costs beside their references, measured in the same run:
// - 10^5 sprites through an inactive backend (forwarding under its lock, profiling off)
//   against the same sprites on a GSCpuBackend alone;
// - uploadImage of a 1024 x 1024 image with its mip chain on the machine's Vulkan
//   driver against a memcpy of the same bytes (the staging copy is the part the CPU pays).

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "gs/cpu/gs_cpu_backend.h"
#include "gs/gs_memory.h"
#include "gs/vulkan/gs_vulkan_backend.h"
#include "gs/vulkan/vk_impl.h"

namespace {

constexpr int kSprites = 100000;

// Builds the records before any timing starts, so both sprite benchmarks replay identical input
// and pay nothing for generating it.
std::vector<GSDrawRecord> sprites() {
    std::vector<GSDrawRecord> out(kSprites);
    for (int i = 0; i < kSprites; ++i) {
        GSDrawRecord& r = out[i];
        r.vertexCount = 2;
        r.state.prim.type = GS_PRIM_SPRITE;
        r.state.context.fbw = 10;
        r.state.context.scax1 = 639;
        r.state.context.scay1 = 447;
        // The steps 37 and 11 scatter the sprites while the moduli keep them inside the 640x448
        // scissor: corners reach at most 599 + 8 = 607 and 419 + 8 = 427. For i = 20 the sprite
        // starts at (140, 220).
        const float x = static_cast<float>((i * 37) % 600), y = static_cast<float>((i * 11) % 420);
        r.vertices[0].x = x;
        r.vertices[0].y = y;
        r.vertices[1].x = x + 8;
        r.vertices[1].y = y + 8;
        // Red follows the low eight bits of i, so neighbouring sprites differ in colour and the
        // sequence restarts at i = 256.
        r.vertices[1].r = static_cast<uint8_t>(i);
        r.vertices[1].a = 0x80;
    }
    return out;
}

// Takes the base class, so both benchmarks make the same calls through the same interface and
// differ only in the backend behind it.
void drawAll(GSRasterBackend& backend, const std::vector<GSDrawRecord>& records) {
    for (const GSDrawRecord& r : records) backend.drawPrimitive(r);
}

void BM_SpritesCpuBackendAlone(benchmark::State& state) {
    std::vector<uint8_t> vram(kGSMemorySize);
    const std::vector<GSDrawRecord> records = sprites();
    GSCpuBackend backend;
    backend.attachMemory(vram.data(), kGSMemorySize);
    for (auto _ : state) drawAll(backend, records);
    state.SetItemsProcessed(state.iterations() * kSprites);
}
BENCHMARK(BM_SpritesCpuBackendAlone)->Unit(benchmark::kMillisecond);

void BM_SpritesInactiveVulkanBackend(benchmark::State& state) {
    std::vector<uint8_t> vram(kGSMemorySize);
    const std::vector<GSDrawRecord> records = sprites();
    GSVulkanSeams seams;
    // Names a loader library that is not expected to exist, which keeps the backend inactive even
    // on a machine with a working Vulkan driver. The check below skips the run if it became active
    // anyway, because the numbers would then describe a different path.
    seams.loaderName = "liblq-no-such-vulkan-loader.so.1";
    GSVulkanBackend backend(2, 4, seams);
    if (backend.isActive()) {
        state.SkipWithError("expected an inactive backend");
        return;
    }
    backend.attachMemory(vram.data(), kGSMemorySize);
    for (auto _ : state) drawAll(backend, records);
    state.SetItemsProcessed(state.iterations() * kSprites);
}
BENCHMARK(BM_SpritesInactiveVulkanBackend)->Unit(benchmark::kMillisecond);

constexpr uint32_t kSide = 1024;
// A full mip chain for a side of 1024: halving from 1024 down to 1 gives 11 levels. Changing kSide
// means changing this too.
constexpr uint32_t kLevels = 11;

void BM_UploadImageWithMips(benchmark::State& state) {
    GSVulkanBackend backend(2, 4);
    if (!backend.isActive()) {
        state.SkipWithError("no Vulkan device");
        return;
    }
    GSVulkanBackend::Impl& impl = *backend.impl();
    GpuImage image;
    if (!createImage(impl, kSide, kSide, VK_FORMAT_R8G8B8A8_UNORM,
                     VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT, VK_IMAGE_ASPECT_COLOR_BIT, image,
                     1, kLevels)) {
        state.SkipWithError("image creation failed");
        return;
    }
    std::vector<uint32_t> pixels(kSide * kSide, 0xFF336699u);
    const uint64_t deferredBefore = impl.slots[0].deferredBuffers.size() + impl.slots[1].deferredBuffers.size() +
                                    impl.slots[2].deferredBuffers.size();
    for (auto _ : state) {
        // The slot has to be open before the upload can record into it, and the short-circuit
        // skips the upload when opening fails.
        if (!beginFrameSlot(impl) ||
            !uploadImage(impl, image, pixels.data(), kSide, kSide, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL)) {
            state.SkipWithError("upload failed");
            // Leaves the loop with break, not return, so that the submit and the image's
            // destruction below still run after a failure.
            break;
        }
    }
    uint64_t deferredAfter = 0;
    for (const FrameSlot& s : impl.slots) deferredAfter += s.deferredBuffers.size();
    // Uploads that fit the staging slice never make a buffer of their own.
    state.counters["temporaryBuffers"] = static_cast<double>(deferredAfter - deferredBefore);
    // The recorded uploads refer to the image, so they are submitted before it is destroyed;
    // Vulkan forbids destroying an image that pending commands still use.
    submitFrameSlot(impl, true);
    destroyGpuImage(impl, image);
    // Counts the 4,194,304 bytes of the top level and leaves out the smaller mips, which matches
    // the byte count of the memcpy reference.
    state.SetBytesProcessed(state.iterations() * int64_t(kSide) * kSide * 4);
}
BENCHMARK(BM_UploadImageWithMips)->Unit(benchmark::kMicrosecond);

void BM_UploadReferenceMemcpy(benchmark::State& state) {
    std::vector<uint32_t> pixels(kSide * kSide, 0xFF336699u);
    std::vector<uint32_t> staging(kSide * kSide);
    for (auto _ : state) {
        std::memcpy(staging.data(), pixels.data(), pixels.size() * 4);
        benchmark::DoNotOptimize(staging.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * int64_t(kSide) * kSide * 4);
}
BENCHMARK(BM_UploadReferenceMemcpy)->Unit(benchmark::kMicrosecond);

}  // namespace

// Costs of the Vulkan backend's targets, recording and coherence beside their
// references, measured in the same run on the machine's Vulkan driver:
// - flushBatch of 1000 commands with equal and with alternating state against 1000
//   draws recorded with plain Vulkan calls in one render pass;
// - 1000 uploads of 64 x 32 and one of 640 x 448 through the backend's coherence hooks,
//   with and without GPU-owned units in the written pages, against the embedded
//   backend's write alone;
// - readBackTarget of a 640 x 448 target at scale 2 against a memcpy of its image bytes;
// - textureContentHash of 256^2 and 1024^2 texels against libxxhash's XXH64.

#include <benchmark/benchmark.h>
#include <xxhash.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "gs/cpu/gs_cpu_backend.h"
#include "gs/gs_memory.h"
#include "gs/vulkan/gs_vulkan_backend.h"
#include "gs/vulkan/vk_coherence.h"
#include "gs/vulkan/vk_impl.h"
#include "gs/vulkan/vk_pages.h"
#include "gs/vulkan/vk_pipelines.h"
#include "gs/vulkan/vk_recording.h"
#include "gs/vulkan/vk_targets.h"

namespace {

using Impl = GSVulkanBackend::Impl;

// Owns the GS memory and the backend attached to it. The memory is declared first, so it is built
// before the backend and destroyed after it, and the attached pointer stays valid for the
// backend's whole life. Memory is attached only to an active backend, and callers check isActive()
// before they use impl().
struct Device {
    std::vector<uint8_t> memory = std::vector<uint8_t>(kGSMemorySize);
    GSVulkanBackend backend;
    Device(int scale, int msaa) : backend(scale, msaa) {
        if (backend.isActive()) backend.attachMemory(memory.data(), kGSMemorySize);
    }
    Impl& impl() { return *backend.impl(); }
};

// A command drawing an 8 x 8 square at (x, y) of the 640-wide frame at page 0.
void queueSquare(Impl& impl, float x, float y, uint32_t rgba, float fog) {
    DrawCommand c;
    // Taken before the six vertices are pushed, so it is the index of this square's first one.
    // With an empty batch, the third square starts at 12.
    c.firstVertex = uint32_t(impl.batchVertices.size());
    c.vertexCount = 6;
    c.frameWidth = 10;
    c.targetWidth = 640;
    c.scissorWidth = 640;
    c.scissorHeight = 512;
    c.rowsWritten = 448;
    // The fog value is the one piece of state the callers vary, which lets them make neighbouring
    // commands equal or different without touching the geometry's layout.
    c.push.fogColour[0] = fog;
    // Two triangles that share the diagonal from (x, y) to (x + 8, y + 8).
    const float p[6][2] = {{x, y}, {x + 8, y}, {x + 8, y + 8}, {x, y}, {x + 8, y + 8}, {x, y + 8}};
    for (const auto& v : p) impl.batchVertices.push_back(GpuVertex{v[0], v[1], 0.0f, rgba, 0, 0, 1.0f, 0});
    impl.batchCommands.push_back(c);
}

// Times flushBatch by itself: filling the queue and submitting the slot both happen with the clock
// paused. With alternate set, the fog value switches between 0 and 0.5 from one command to the
// next; otherwise it stays 0 throughout.
void flushCommands(benchmark::State& state, bool alternate) {
    Device d(1, 1);
    if (!d.backend.isActive()) {
        state.SkipWithError("no Vulkan device");
        return;
    }
    Impl& impl = d.impl();
    for (auto _ : state) {
        state.PauseTiming();
        // Lays the squares out in rows of 79 (632 / 8) so that none overlap: i = 79 wraps to (0,
        // 8), and i = 999 lands at (408, 96), well inside the frame.
        for (int i = 0; i < 1000; ++i)
            queueSquare(impl, float((i * 8) % 632), float((i / 79) * 8), 0xFF000000u | uint32_t(i),
                        alternate ? float(i & 1) * 0.5f : 0.0f);
        state.ResumeTiming();
        flushBatch(impl);
        state.PauseTiming();
        submitFrameSlot(impl, true);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * 1000);
}

void BM_FlushBatch1000EqualState(benchmark::State& state) { flushCommands(state, false); }
BENCHMARK(BM_FlushBatch1000EqualState)->Unit(benchmark::kMicrosecond);

void BM_FlushBatch1000AlternatingState(benchmark::State& state) { flushCommands(state, true); }
BENCHMARK(BM_FlushBatch1000AlternatingState)->Unit(benchmark::kMicrosecond);

// The reference: one pass, the pipeline and set bound once, 1000 draws each with its
// own push constants and draw call.
void BM_PlainVulkan1000Draws(benchmark::State& state) {
    Device d(1, 1);
    if (!d.backend.isActive()) {
        state.SkipWithError("no Vulkan device");
        return;
    }
    Impl& impl = d.impl();
    // Everything up to the submit is set-up done once outside the timing: loading the target,
    // preparing depth, moving both images to the attachment layouts, and fetching the framebuffer
    // and pipeline. The loop then measures only the vertex copy and the recording.
    RenderTarget* t = acquireRenderTarget(impl, 0, 10, 0, 640, 448, 0);
    DepthTarget* depth = acquireDepthTarget(impl, 0, 640, 512);
    beginFrameSlot(impl);
    loadTargetFromGsMemory(impl, *t);
    initDepthTarget(impl, *depth);
    transitionImage(impl, t->image, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
    transitionImage(impl, depth->image, VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL, VK_IMAGE_ASPECT_DEPTH_BIT);
    const VkFramebuffer fb = getTargetFramebuffer(impl, *t, *depth);
    const VkPipeline pipeline = getPipeline(impl, PipelineKey{});
    submitFrameSlot(impl, true);
    // Six vertices for each of the 1000 draws, left at their default values; the submit that would
    // process them is outside the timed part.
    std::vector<GpuVertex> vertices(6000);
    DrawPushConstants push;
    for (auto _ : state) {
        beginFrameSlot(impl);
        FrameSlot& slot = impl.slots[impl.currentSlot];
        VkCommandBuffer cmd = slot.commandBuffer;
        // The slot's vertices start at vertexBase in the shared mapped buffer. The same offset is
        // used for the binding below, so draw i can count from zero: draw 2 begins at vertex 12.
        std::memcpy(static_cast<uint8_t*>(impl.vertexBuffer.mapped) + slot.vertexBase, vertices.data(),
                    vertices.size() * sizeof(GpuVertex));
        auto begin = vkStruct<VkRenderPassBeginInfo>(VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO);
        begin.renderPass = impl.colourDepthLoadPass[0];
        begin.framebuffer = fb;
        begin.renderArea = {{0, 0}, {640, 448}};
        impl.vk.vkCmdBeginRenderPass(cmd, &begin, VK_SUBPASS_CONTENTS_INLINE);
        const VkDeviceSize offset = slot.vertexBase;
        impl.vk.vkCmdBindVertexBuffers(cmd, 0, 1, &impl.vertexBuffer.buffer, &offset);
        impl.vk.vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
        impl.vk.vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, impl.mainPipelineLayout, 0, 1,
                                        &impl.fixedSet, 0, nullptr);
        const VkViewport viewport{0, 0, 640, 512, 0, 1};
        impl.vk.vkCmdSetViewport(cmd, 0, 1, &viewport);
        const VkRect2D scissor{{0, 0}, {640, 448}};
        impl.vk.vkCmdSetScissor(cmd, 0, 1, &scissor);
        for (uint32_t i = 0; i < 1000; ++i) {
            // Switches between 0 and 1 so that consecutive draws carry different push constants,
            // as the alternating batch does.
            push.fogColour[0] = float(i & 1);
            impl.vk.vkCmdPushConstants(cmd, impl.mainPipelineLayout,
                                       VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT, 0, sizeof(push),
                                       &push);
            impl.vk.vkCmdDraw(cmd, 6, 1, i * 6, 0);
        }
        impl.vk.vkCmdEndRenderPass(cmd);
        state.PauseTiming();
        // Submitting with the clock paused closes this iteration's recording before beginFrameSlot
        // is called again, and keeps submission out of the result, as in flushCommands.
        submitFrameSlot(impl, true);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_PlainVulkan1000Draws)->Unit(benchmark::kMicrosecond);

// Describes a host-to-local transfer (xdir 0) into a buffer 10 * 64 = 640 pixels wide. The pixel
// format stays at its default, and callers supply four bytes per pixel. Positions and sizes are
// narrowed to 16 bits.
GSTransferRegs uploadRegs(uint32_t x, uint32_t y, uint32_t w, uint32_t h) {
    GSTransferRegs r;
    r.dbw = 10;
    r.dsax = uint16_t(x);
    r.dsay = uint16_t(y);
    r.rrw = uint16_t(w);
    r.rrh = uint16_t(h);
    r.xdir = 0;
    return r;
}

// 1000 uploads of 64 x 32 at (32 + 64k, 32j): each covers units of two pages.
void uploads(GSRasterBackend& backend, const std::vector<uint8_t>& data, uint32_t w, uint32_t h, int count) {
    for (int i = 0; i < count; ++i) {
        // A single upload goes to the origin, since a whole frame would not fit at an offset.
        // Otherwise the position cycles through 9 columns and 14 rows: i = 10 goes to (96, 32),
        // and i = 126 is back at (32, 0). The largest corner is (608, 448), so each 64 x 32 block
        // stays in the frame. 1000 uploads therefore write each place about eight times.
        backend.beginTransfer(uploadRegs(count == 1 ? 0 : 32 + 64 * (i % 9), count == 1 ? 0 : 32 * ((i / 9) % 14), w, h));
        backend.writeTransferData(data.data(), uint32_t(data.size()));
    }
}

void BM_Uploads64x32EmbeddedAlone(benchmark::State& state) {
    std::vector<uint8_t> vram(kGSMemorySize);
    GSCpuBackend cpu;
    cpu.attachMemory(vram.data(), kGSMemorySize);
    const std::vector<uint8_t> data(64 * 32 * 4, 0x5A);
    for (auto _ : state) uploads(cpu, data, 64, 32, 1000);
    state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_Uploads64x32EmbeddedAlone)->Unit(benchmark::kMicrosecond);

// Draws owning the left half of every page of the frame, so every upload lands in
// pages with GPU-owned units (and in units no target owns).
void ownLeftHalves(Impl& impl) {
    // The 14 by 10 loop covers 448 rows and 640 columns in page steps of 32 and 64, marking the
    // first 32 columns of each page. An upload at x = 32 covers the unmarked right half of page
    // column 0 and the marked left half of column 1, so it meets both kinds of unit.
    RenderTarget* t = acquireRenderTarget(impl, 0, 10, 0, 640, 512, 448);
    t->gpuSerial = ++impl.writeSerial;
    for (uint32_t row = 0; row < 14; ++row)
        for (uint32_t col = 0; col < 10; ++col) markTargetDrawn(impl, *t, col * 64, row * 32, 32, 32, false);
}

void uploadsThroughBackend(benchmark::State& state, bool owned, uint32_t w, uint32_t h, int count) {
    Device d(1, 1);
    if (!d.backend.isActive()) {
        state.SkipWithError("no Vulkan device");
        return;
    }
    if (owned) ownLeftHalves(d.impl());
    const std::vector<uint8_t> data(size_t(w) * h * 4, 0x5A);
    for (auto _ : state) uploads(d.backend, data, w, h, count);
    // Ownership is set up once, before the loop, so it has to survive every upload. If no GPU data
    // is pending at the end, later iterations measured the unowned case, and the result is
    // rejected.
    if (owned && !d.impl().gpuDataPending) state.SkipWithError("the owned units went away");
    state.SetItemsProcessed(state.iterations() * count);
}

void BM_Uploads64x32Vulkan(benchmark::State& state) { uploadsThroughBackend(state, false, 64, 32, 1000); }
BENCHMARK(BM_Uploads64x32Vulkan)->Unit(benchmark::kMicrosecond);

void BM_Uploads64x32VulkanOwnedUnits(benchmark::State& state) { uploadsThroughBackend(state, true, 64, 32, 1000); }
BENCHMARK(BM_Uploads64x32VulkanOwnedUnits)->Unit(benchmark::kMicrosecond);

void BM_Upload640x448EmbeddedAlone(benchmark::State& state) {
    std::vector<uint8_t> vram(kGSMemorySize);
    GSCpuBackend cpu;
    cpu.attachMemory(vram.data(), kGSMemorySize);
    const std::vector<uint8_t> data(640 * 448 * 4, 0x5A);
    for (auto _ : state) uploads(cpu, data, 640, 448, 1);
}
BENCHMARK(BM_Upload640x448EmbeddedAlone)->Unit(benchmark::kMicrosecond);

void BM_Upload640x448Vulkan(benchmark::State& state) { uploadsThroughBackend(state, false, 640, 448, 1); }
BENCHMARK(BM_Upload640x448Vulkan)->Unit(benchmark::kMicrosecond);

// A whole-frame upload drops the draws it replaces: they are made again, untimed.
void BM_Upload640x448VulkanOwnedUnits(benchmark::State& state) {
    Device d(1, 1);
    if (!d.backend.isActive()) {
        state.SkipWithError("no Vulkan device");
        return;
    }
    const std::vector<uint8_t> data(640 * 448 * 4, 0x5A);
    for (auto _ : state) {
        state.PauseTiming();
        // Unlike the small uploads, ownership has to be restored before each iteration, or every
        // one after the first would start without owned units.
        ownLeftHalves(d.impl());
        state.ResumeTiming();
        uploads(d.backend, data, 640, 448, 1);
    }
}
BENCHMARK(BM_Upload640x448VulkanOwnedUnits)->Unit(benchmark::kMicrosecond);

void BM_ReadBackTarget640x448Scale2(benchmark::State& state) {
    Device d(2, 1);
    if (!d.backend.isActive()) {
        state.SkipWithError("no Vulkan device");
        return;
    }
    Impl& impl = d.impl();
    // The target is loaded and submitted once before the loop, so the first timed readback does
    // not include that work.
    RenderTarget* t = acquireRenderTarget(impl, 0, 10, 0, 640, 448, 0);
    beginFrameSlot(impl);
    loadTargetFromGsMemory(impl, *t);
    submitFrameSlot(impl, true);
    for (auto _ : state) {
        state.PauseTiming();
        // Gives the target a new write serial and marks the whole 640 x 448 area as drawn, so each
        // timed readback starts with the full frame to fetch.
        t->gpuSerial = ++impl.writeSerial;
        markTargetDrawn(impl, *t, 0, 0, 640, 448, false);
        state.ResumeTiming();
        readBackTarget(impl, *t, false);
    }
    // Uses the size of the scaled image, not the GS frame, because the memcpy reference copies the
    // image's bytes too.
    state.SetBytesProcessed(state.iterations() * int64_t(t->image.width) * t->image.height * 4);
}
BENCHMARK(BM_ReadBackTarget640x448Scale2)->Unit(benchmark::kMicrosecond);

void BM_MemcpyOfTheTargetImage(benchmark::State& state) {
    // The 640 x 448 target at scale 2: 1280 * 896 * 4 = 4,587,520 bytes. It has to follow any
    // change of scale or size in the readback benchmark.
    const size_t bytes = size_t(1280) * 896 * 4;
    std::vector<uint8_t> a(bytes, 1), b(bytes);
    for (auto _ : state) {
        std::memcpy(b.data(), a.data(), bytes);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * int64_t(bytes));
}
BENCHMARK(BM_MemcpyOfTheTargetImage)->Unit(benchmark::kMicrosecond);

std::vector<uint32_t> texels(uint32_t side) {
    std::vector<uint32_t> v(size_t(side) * side);
    // The multiplier is odd, so the product cut to 32 bits is different for every index and no
    // texel value repeats. Index 2 gives 5308871522 - 2^32 = 1013904226.
    for (size_t i = 0; i < v.size(); ++i) v[i] = uint32_t(i * 2654435761u);
    return v;
}

void BM_TextureContentHash(benchmark::State& state) {
    const uint32_t side = uint32_t(state.range(0));
    const std::vector<uint32_t> t = texels(side);
    // The argument is the side of a square, so 256 hashes 262,144 bytes and 1024 hashes 4,194,304.
    // Keeping the result stops the compiler from dropping the call.
    for (auto _ : state) benchmark::DoNotOptimize(textureContentHash(side, side, t.data()));
    state.SetBytesProcessed(state.iterations() * int64_t(t.size()) * 4);
}
BENCHMARK(BM_TextureContentHash)->Arg(256)->Arg(1024);

void BM_Xxh64(benchmark::State& state) {
    const uint32_t side = uint32_t(state.range(0));
    // Built by the same generator as the texture hash's input, so both hashes read identical bytes
    // and their rates compare directly.
    const std::vector<uint32_t> t = texels(side);
    for (auto _ : state) benchmark::DoNotOptimize(XXH64(t.data(), t.size() * 4, 0));
    state.SetBytesProcessed(state.iterations() * int64_t(t.size()) * 4);
}
BENCHMARK(BM_Xxh64)->Arg(256)->Arg(1024);

}  // namespace

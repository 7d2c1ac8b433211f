// Pipelines of the Vulkan backend on the machine's driver, each beside its reference in
// the same run:
// - creating the GS pipelines of a typical scene's keys with an empty pipeline cache
//   (and the driver's own shader cache off) against creating them from the data an
//   earlier run leaves in the cache file;
// - the GS pixel shader's fill rate, textured, dual-source blended and in a region
//   mode, against a flat untextured pipeline on the same target.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "gs/gs_env.h"
#include "gs/vulkan/gs_vulkan_backend.h"
#include "gs/vulkan/vk_impl.h"
#include "gs/vulkan/vk_pipelines.h"

namespace {

// Both benchmark groups share one backend, built on first use and kept until the process exits, so
// the pipelines and cache one benchmark leaves are there for the next. For that reason createAll
// rebuilds the starting state with timing paused before each round, and the warm benchmark first
// produces its own seed data with the same helpers. The fill benchmarks go through FillRig, which
// owns a colour target, a depth target, a texture and a framebuffer for the length of one run. Its
// draw records and submits one complete frame per iteration.
GSVulkanBackend* sharedBackend() {
    // The initialiser runs once, on the first call. Both variables have to be set before the
    // constructor below runs, since a driver or backend that has already started would not see
    // them.
    static std::unique_ptr<GSVulkanBackend> backend = [] {
        // Cold means cold: no shader cache of the driver's own, and no cache file.
        setenv("MESA_SHADER_CACHE_DISABLE", "true", 1);
        // The last argument overwrites a value inherited from the shell.
        setenv(gs_env::kNoPipelineCache.name, "1", 1);
        return std::make_unique<GSVulkanBackend>(2, 1);
    }();
    // Null tells the caller to skip its benchmark. Otherwise the static keeps ownership and
    // callers just borrow the pointer.
    return backend->isActive() ? backend.get() : nullptr;
}

// Builds 11 distinct keys: five blend settings, each with depth off and on, make 10, and the
// colour-only key is the last. The SRC1 factors read the fragment shader's second output, so these
// keys include dual-source pipelines.
std::vector<PipelineKey> sceneKeys() {
    std::vector<PipelineKey> keys;
    const uint8_t S1A = VK_BLEND_FACTOR_SRC1_ALPHA, INV = VK_BLEND_FACTOR_ONE_MINUS_SRC1_ALPHA,
                  ONE = VK_BLEND_FACTOR_ONE, ZERO = VK_BLEND_FACTOR_ZERO, S1C = VK_BLEND_FACTOR_SRC1_COLOR;
    struct Blend {
        uint8_t on, src, dst, op;
    };
    for (const Blend b : {Blend{0, ONE, ZERO, 0}, Blend{1, S1A, INV, 0}, Blend{1, ONE, S1A, 0},
                          Blend{1, ONE, ONE, VK_BLEND_OP_REVERSE_SUBTRACT}, Blend{1, S1C, S1A, 0}})
        for (const uint8_t depth : {0, 1}) {
            PipelineKey k;
            k.blendEnable = b.on, k.srcColorFactor = b.src, k.dstColorFactor = b.dst, k.colorBlendOp = b.op;
            // One flag drives test and write together. With depth 1 the compare is
            // GREATER_OR_EQUAL; with depth 0 it is ALWAYS.
            k.depthTest = k.depthWrite = depth;
            k.depthCompare = depth ? VK_COMPARE_OP_GREATER_OR_EQUAL : VK_COMPARE_OP_ALWAYS;
            keys.push_back(k);
        }
    PipelineKey colourOnly;
    // 7 is the R, G and B bits (1 + 2 + 4), so alpha in the target is left as it was.
    colourOnly.colourWriteMask = 7;
    keys.push_back(colourOnly);
    return keys;
}

// The map owns the pipeline handles. It is cleared along with them so that no destroyed handle can
// be found under its key later. No submitted work may still be using the pipelines when this runs.
void dropPipelines(GSVulkanBackend::Impl& impl) {
    for (auto& e : impl.pipelineMap) impl.vk.vkDestroyPipeline(impl.device, e.second, nullptr);
    impl.pipelineMap.clear();
}

// Swaps in a cache holding exactly the given bytes, or an empty one when data is empty. Vulkan
// lets a cache be destroyed while pipelines made from it live on, so the order relative to
// dropPipelines is free.
void replaceCache(GSVulkanBackend::Impl& impl, const std::vector<uint8_t>& data) {
    if (impl.pipelineCache) impl.vk.vkDestroyPipelineCache(impl.device, impl.pipelineCache, nullptr);
    auto info = vkStruct<VkPipelineCacheCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_CACHE_CREATE_INFO);
    info.initialDataSize = data.size();
    // An empty vector's data() may be non-null, so the null pointer is passed explicitly to go
    // with the zero size.
    info.pInitialData = data.empty() ? nullptr : data.data();
    impl.vk.vkCreatePipelineCache(impl.device, &info, nullptr, &impl.pipelineCache);
}

// Times getPipeline over all the scene's keys, starting each round from no pipelines and a cache
// built from seed. The seed is only read, so every round starts from the same bytes. The last
// round's pipelines and cache stay in the shared backend.
void createAll(benchmark::State& state, const std::vector<uint8_t>& seed) {
    GSVulkanBackend* backend = sharedBackend();
    if (!backend) {
        state.SkipWithError("no Vulkan device");
        return;
    }
    GSVulkanBackend::Impl& impl = *backend->impl();
    const std::vector<PipelineKey> keys = sceneKeys();
    for (auto _ : state) {
        // Destroying the old pipelines and loading the seed stay out of the measured time. Without
        // the drop, rounds after the first would find their pipelines already made.
        state.PauseTiming();
        dropPipelines(impl);
        replaceCache(impl, seed);
        state.ResumeTiming();
        for (const PipelineKey& k : keys) benchmark::DoNotOptimize(getPipeline(impl, k));
    }
    state.counters["pipelines"] = double(keys.size());
    // Each round counts 11 items, so the reported rate is pipelines per second.
    state.SetItemsProcessed(state.iterations() * int64_t(keys.size()));
}

void BM_PipelinesCold(benchmark::State& state) { createAll(state, {}); }
BENCHMARK(BM_PipelinesCold)->Unit(benchmark::kMillisecond);

void BM_PipelinesFromWarmCache(benchmark::State& state) {
    GSVulkanBackend* backend = sharedBackend();
    if (!backend) {
        state.SkipWithError("no Vulkan device");
        return;
    }
    GSVulkanBackend::Impl& impl = *backend->impl();
    // What a previous run saved: the cache after making every key once.
    dropPipelines(impl);
    // Starting from an empty cache keeps out entries that earlier benchmarks left, so the saved
    // data covers these keys alone.
    replaceCache(impl, {});
    for (const PipelineKey& k : sceneKeys()) getPipeline(impl, k);
    size_t size = 0;
    // With a null pointer the call only reports the size needed. The second call fills the buffer
    // and sets size to the bytes really written, which is why the vector is resized afterwards.
    impl.vk.vkGetPipelineCacheData(impl.device, impl.pipelineCache, &size, nullptr);
    std::vector<uint8_t> data(size);
    impl.vk.vkGetPipelineCacheData(impl.device, impl.pipelineCache, &size, data.data());
    data.resize(size);
    state.counters["cacheBytes"] = double(size);
    // The data is a copy outside the driver, so createAll can destroy the cache it came from.
    createAll(state, data);
}
BENCHMARK(BM_PipelinesFromWarmCache)->Unit(benchmark::kMillisecond);

// ---- fill rate ---------------------------------------------------------------------

constexpr uint32_t kTargetW = 640, kTargetH = 448, kTexSide = 256, kQuads = 16;

// Owns the images and framebuffer for one fill run and borrows the backend, which must outlive it.
// Callers check ok after construction and call draw only when it is true.
struct FillRig {
    GSVulkanBackend::Impl& impl;
    GpuImage colour, depth, texture;
    VkFramebuffer framebuffer = VK_NULL_HANDLE;
    bool ok = false;

    explicit FillRig(GSVulkanBackend::Impl& i) : impl(i) {
        // The chain stops at the first image that cannot be created, and ok then stays false.
        ok = createImage(impl, kTargetW, kTargetH, VK_FORMAT_R8G8B8A8_UNORM,
                         VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT,
                         VK_IMAGE_ASPECT_COLOR_BIT, colour, 1, 1) &&
             createImage(impl, kTargetW, kTargetH, VK_FORMAT_D32_SFLOAT, VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT,
                         VK_IMAGE_ASPECT_DEPTH_BIT, depth, 1, 1) &&
             createImage(impl, kTexSide, kTexSide, VK_FORMAT_R8G8B8A8_UNORM,
                         VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT, VK_IMAGE_ASPECT_COLOR_BIT,
                         texture, 1, 1);
        // The slot has to be open before the uploads and the barrier, because the barrier is
        // recorded into the current slot's command buffer.
        if (!ok || !beginFrameSlot(impl)) {
            ok = false;
            return;
        }
        std::vector<uint32_t> texels(kTexSide * kTexSide);
        // The shift clears the top byte of the product, so alpha is 0x80 in every texel while the
        // colour varies. For i = 1 the product 0x9E3779B1 becomes 0x009E3779, and the texel is
        // 0x809E3779.
        for (uint32_t i = 0; i < texels.size(); ++i) texels[i] = 0x80000000u | (i * 2654435761u >> 8);
        std::vector<uint32_t> clear(kTargetW * kTargetH, 0x80402010u);
        uploadImage(impl, texture, texels.data(), kTexSide, kTexSide, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
        uploadImage(impl, colour, clear.data(), kTargetW, kTargetH, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
        auto b = vkStruct<VkImageMemoryBarrier>(VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER);
        b.dstAccessMask = VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_READ_BIT | VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT;
        // The depth image is new and gets no upload, so there is nothing to preserve. UNDEFINED as
        // the old layout permits the driver to discard its contents.
        b.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
        b.newLayout = VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL;
        b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        b.image = depth.image;
        b.subresourceRange = {VK_IMAGE_ASPECT_DEPTH_BIT, 0, 1, 0, 1};
        impl.vk.vkCmdPipelineBarrier(impl.slots[impl.currentSlot].commandBuffer, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT,
                                     VK_PIPELINE_STAGE_EARLY_FRAGMENT_TESTS_BIT, 0, 0, nullptr, 0, nullptr, 1, &b);
        submitFrameSlot(impl, true);
        const VkImageView views[2] = {colour.view, depth.view};
        auto info = vkStruct<VkFramebufferCreateInfo>(VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO);
        // This is the render pass that draw begins. Vulkan requires the two to be compatible, and
        // the views must be in the pass's attachment order, colour then depth.
        info.renderPass = impl.colourDepthLoadPass[0];
        info.attachmentCount = 2;
        info.pAttachments = views;
        info.width = kTargetW;
        info.height = kTargetH;
        info.layers = 1;
        ok = impl.vk.vkCreateFramebuffer(impl.device, &info, nullptr, &framebuffer) == VK_SUCCESS;
    }
    // Runs after a failed set-up too, hence the null test on the framebuffer. The submit comes
    // first because a draw that failed after beginFrameSlot leaves recorded work open, and the
    // framebuffer goes before the images whose views it refers to.
    ~FillRig() {
        submitFrameSlot(impl, true);
        if (framebuffer) impl.vk.vkDestroyFramebuffer(impl.device, framebuffer, nullptr);
        destroyGpuImage(impl, colour);
        destroyGpuImage(impl, depth);
        destroyGpuImage(impl, texture);
    }

    // Records and submits one frame of kQuads full-target quads, returning false if the pipeline,
    // frame slot or descriptor set is unavailable. The constants are taken by value because the
    // target's inverse size is filled in here.
    bool draw(const PipelineKey& key, DrawPushConstants pc) {
        const VkPipeline pipeline = getPipeline(impl, key);
        if (pipeline == VK_NULL_HANDLE || !beginFrameSlot(impl)) return false;
        FrameSlot& slot = impl.slots[impl.currentSlot];
        // The texture is bound for the untextured pipeline as well, so both fill benchmarks record
        // the same sequence of commands.
        const VkDescriptorSet set = getTextureDescriptorSet(impl, texture.view, 0x07, VK_NULL_HANDLE);
        if (set == VK_NULL_HANDLE) return false;
        // Copied byte for byte into the vertex buffer, so the field order and the 32-byte size
        // must match the pipelines' vertex input.
        struct V {
            float x, y, z;
            uint32_t c;
            float s, t, q, fog;
        };
        const float w = kTargetW, h = kTargetH;
        const V quad[6] = {{0, 0, 0.5f, 0x80808080u, 0, 0, 1, 1}, {w, 0, 0.5f, 0x80808080u, w, 0, 1, 1},
                           {0, h, 0.5f, 0x80808080u, 0, h, 1, 1}, {w, 0, 0.5f, 0x80808080u, w, 0, 1, 1},
                           {w, h, 0.5f, 0x80808080u, w, h, 1, 1}, {0, h, 0.5f, 0x80808080u, 0, h, 1, 1}};
        // The slot's own vertexBase is used both here and as the bind offset below; the two must
        // agree or the draws read other vertices.
        std::memcpy(static_cast<uint8_t*>(impl.vertexBuffer.mapped) + slot.vertexBase, quad, sizeof quad);
        pc.inverseTarget[0] = 1.0f / w;
        pc.inverseTarget[1] = 1.0f / h;
        auto begin = vkStruct<VkRenderPassBeginInfo>(VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO);
        begin.renderPass = impl.colourDepthLoadPass[0];
        begin.framebuffer = framebuffer;
        begin.renderArea = {{0, 0}, {kTargetW, kTargetH}};
        VkCommandBuffer cmd = slot.commandBuffer;
        impl.vk.vkCmdBeginRenderPass(cmd, &begin, VK_SUBPASS_CONTENTS_INLINE);
        const VkViewport viewport{0, 0, w, h, 0, 1};
        const VkRect2D scissor{{0, 0}, {kTargetW, kTargetH}};
        impl.vk.vkCmdSetViewport(cmd, 0, 1, &viewport);
        impl.vk.vkCmdSetScissor(cmd, 0, 1, &scissor);
        impl.vk.vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
        impl.vk.vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, impl.mainPipelineLayout, 0, 1, &set, 0,
                                        nullptr);
        impl.vk.vkCmdPushConstants(cmd, impl.mainPipelineLayout,
                                   VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT, 0, sizeof pc, &pc);
        const VkDeviceSize offset = slot.vertexBase;
        impl.vk.vkCmdBindVertexBuffers(cmd, 0, 1, &impl.vertexBuffer.buffer, &offset);
        // All the quads cover the same pixels, and Vulkan blends them in draw order. One round
        // therefore shades 640 x 448 x 16 = 4,587,520 pixels, which spreads the fixed cost of
        // recording and submitting.
        for (uint32_t i = 0; i < kQuads; ++i) impl.vk.vkCmdDraw(cmd, 6, 1, 0, 0);
        impl.vk.vkCmdEndRenderPass(cmd);
        submitFrameSlot(impl, true);
        return true;
    }
};

// Set-up happens once per run, outside the timed loop. A failed draw ends the loop at once, as the
// benchmark library expects after SkipWithError.
void fill(benchmark::State& state, const PipelineKey& key, const DrawPushConstants& pc) {
    GSVulkanBackend* backend = sharedBackend();
    if (!backend) {
        state.SkipWithError("no Vulkan device");
        return;
    }
    FillRig rig(*backend->impl());
    if (!rig.ok) {
        state.SkipWithError("rig set-up failed");
        return;
    }
    for (auto _ : state)
        if (!rig.draw(key, pc)) {
            state.SkipWithError("draw failed");
            break;
        }
    // kIsRate divides the total by the elapsed time. The benchmarks are registered with
    // UseRealTime, so that is wall time and includes time when this thread only waits.
    state.counters["pixels/s"] =
        benchmark::Counter(double(state.iterations()) * kTargetW * kTargetH * kQuads, benchmark::Counter::kIsRate);
}

void BM_FillFlatUntextured(benchmark::State& state) { fill(state, PipelineKey{}, DrawPushConstants{}); }
BENCHMARK(BM_FillFlatUntextured)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FillTexturedBlendedRegionRepeat(benchmark::State& state) {
    PipelineKey key;
    key.blendEnable = 1;
    // With the source's alpha in the second output, these factors give Cs*As + Cd*(1-As), which is
    // (Cs-Cd)*As + Cd rearranged.
    key.srcColorFactor = VK_BLEND_FACTOR_SRC1_ALPHA;
    key.dstColorFactor = VK_BLEND_FACTOR_ONE_MINUS_SRC1_ALPHA;
    DrawPushConstants pc;
    // MODULATE with TCC, FST, REGION_REPEAT on both axes, blend mode 0 (Cs-Cd)*As+Cd.
    pc.flags = pixelflag::kTextured | pixelflag::kFst | pixelflag::kTcc;
    pc.texScale[0] = pc.texScale[1] = 1.0f / kTexSide;
    // Shifts bind tighter than the ors. The two mode values fill the low four bits (15), and the
    // side of 256 is placed at bit 4 and again at bit 16, giving 0x1100100F with the top flag.
    pc.texWord = 3 | 3 << 2 | kTexSide << 4 | kTexSide << 16 | 1u << 28;
    // The low half is the mask and the high half the fixed bits. REGION_REPEAT computes (u & 0x7F)
    // | 0x80, so texel 300 becomes 44 | 128 = 172 and every lookup lands in 128 to 255.
    pc.regionU = pc.regionV = 0x7F | 0x80 << 16;
    pc.alphaBlend = 1 | 0u << 16 | 1u << 18 | 1u << 20 | 0u << 24 | 1u << 22;
    fill(state, key, pc);
}
BENCHMARK(BM_FillTexturedBlendedRegionRepeat)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// The Vulkan draw path's recording costs beside their references, in the same run:
// - sprites through the batch-extension path (into a fresh target, and over a cleared
//   one) and triangles through drawTriangleBatch, recording only (the batch is emptied
//   unrecorded between rounds), against a memcpy of the same vertex bytes (192 per
//   sprite, 96 per triangle);
// - one frame of a small scene (clear, flat and textured sprites, Gouraud triangles,
//   blended sprites) drawn, flushed and read back into GS memory on the machine's Vulkan
//   driver at scale 1, against the same frame on the software rasteriser, each with the
//   game thread's time for the draws and the flush apart from its wait for the frame.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "gs/cpu/gs_cpu_backend.h"
#include "gs/gs_memory.h"
#include "gs/vulkan/gs_vulkan_backend.h"
#include "gs/vulkan/vk_impl.h"
#include "gs/vulkan/vk_recording.h"

namespace {

constexpr int kSprites = 40000;    // 240000 vertices: below the batch's vertex limit
constexpr int kTriangles = 80000;  // 240000 vertices

GSDrawState baseState(uint8_t type) {
    GSDrawState s;
    s.prim.type = type;
    s.context.fbw = 10;
    s.context.scax1 = 639;
    s.context.scay1 = 447;
    s.context.zmsk = 1;
    s.context.test = uint64_t(1) << 16 | uint64_t(1) << 17;
    return s;
}

std::vector<GSDrawRecord> sprites() {
    std::vector<GSDrawRecord> out(kSprites);
    for (int i = 0; i < kSprites; ++i) {
        GSDrawRecord& r = out[i];
        r.state = baseState(GS_PRIM_SPRITE);
        r.vertexCount = 2;
        const float x = float((i * 37) % 600), y = float((i * 11) % 420);
        r.vertices[0].x = x;
        r.vertices[0].y = y;
        r.vertices[1].x = x + 8;
        r.vertices[1].y = y + 8;
        r.vertices[1].r = uint8_t(i);
        r.vertices[1].a = 0x80;
    }
    return out;
}

std::vector<GSVertex> triangles() {
    std::vector<GSVertex> out(size_t(kTriangles) * 3);
    for (int i = 0; i < kTriangles; ++i) {
        const float x = float((i * 37) % 600), y = float((i * 11) % 420);
        GSVertex* v = &out[size_t(i) * 3];
        v[0].x = x;
        v[0].y = y;
        v[1].x = x + 8;
        v[1].y = y;
        v[2].x = x;
        v[2].y = y + 8;
        for (int k = 0; k < 3; ++k) {
            v[k].r = uint8_t(i + k);
            v[k].a = 0x80;
        }
    }
    return out;
}

struct Backend {
    std::vector<uint8_t> vram = std::vector<uint8_t>(kGSMemorySize);
    GSVulkanBackend vk{1, 1};
    Backend() { vk.attachMemory(vram.data(), kGSMemorySize); }
};

// A flat sprite over the whole 640 x 448 frame.
GSDrawRecord fullFrameClear() {
    GSDrawRecord clear;
    clear.state = baseState(GS_PRIM_SPRITE);
    clear.vertexCount = 2;
    clear.vertices[1].x = 640;
    clear.vertices[1].y = 448;
    clear.vertices[1].a = 0x80;
    return clear;
}

// The sprites drawn once per round, the batch emptied unrecorded between rounds.
void spriteRounds(benchmark::State& state, Backend& b) {
    const std::vector<GSDrawRecord> records = sprites();
    for (auto _ : state) {
        for (const GSDrawRecord& r : records) b.vk.drawPrimitive(r);
        state.PauseTiming();
        resetBatch(*b.vk.impl());
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kSprites);
}

void BM_MemcpySpriteVertexBytes(benchmark::State& state) {
    std::vector<uint8_t> from(size_t(kSprites) * 192), to(from.size());
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), from.size());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kSprites);
}
BENCHMARK(BM_MemcpySpriteVertexBytes);

void BM_SpritesExtendTheBatch(benchmark::State& state) {
    Backend b;
    if (!b.vk.isActive()) {
        state.SkipWithError("no Vulkan device");
        return;
    }
    spriteRounds(state, b);
}
BENCHMARK(BM_SpritesExtendTheBatch);

// The same sprites after a full-frame clear of the target, as a frame usually begins:
// the target is known drawn everywhere, so the sprites claim no units of their own.
void BM_SpritesExtendTheBatchOverAClearedFrame(benchmark::State& state) {
    Backend b;
    if (!b.vk.isActive()) {
        state.SkipWithError("no Vulkan device");
        return;
    }
    b.vk.drawPrimitive(fullFrameClear());
    resetBatch(*b.vk.impl());
    spriteRounds(state, b);
}
BENCHMARK(BM_SpritesExtendTheBatchOverAClearedFrame);

void BM_MemcpyTriangleVertexBytes(benchmark::State& state) {
    std::vector<uint8_t> from(size_t(kTriangles) * 96), to(from.size());
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), from.size());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kTriangles);
}
BENCHMARK(BM_MemcpyTriangleVertexBytes);

void BM_TriangleBatchRecording(benchmark::State& state) {
    Backend b;
    if (!b.vk.isActive()) {
        state.SkipWithError("no Vulkan device");
        return;
    }
    const std::vector<GSVertex> tris = triangles();
    const GSDrawState s = baseState(GS_PRIM_TRIANGLE);
    for (auto _ : state) {
        b.vk.drawTriangleBatch(s, tris.data(), kTriangles);
        state.PauseTiming();
        resetBatch(*b.vk.impl());
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kTriangles);
}
BENCHMARK(BM_TriangleBatchRecording);

// The scene's draws: a clear, 400 flat sprites, 200 textured sprites, 2000 Gouraud
// triangles and 100 blended sprites.
void drawScene(GSRasterBackend& backend) {
    const GSDrawRecord clear = fullFrameClear();
    backend.drawPrimitive(clear);
    for (int i = 0; i < 400; ++i) {
        GSDrawRecord r = clear;
        r.vertices[0].x = float((i * 37) % 600);
        r.vertices[0].y = float((i * 11) % 400);
        r.vertices[1].x = r.vertices[0].x + 32;
        r.vertices[1].y = r.vertices[0].y + 32;
        r.vertices[1].g = uint8_t(i);
        backend.drawPrimitive(r);
    }
    GSDrawRecord tex = clear;
    tex.state.prim.tme = 1;
    tex.state.prim.fst = 1;
    tex.state.context.tex0.tbp0 = 0x3000;
    tex.state.context.tex0.tbw = 1;
    tex.state.context.tex0.tw = tex.state.context.tex0.th = 6;
    tex.state.texWidth = tex.state.texHeight = 64;
    for (int i = 0; i < 200; ++i) {
        GSDrawRecord r = tex;
        r.vertices[0].x = float((i * 53) % 570);
        r.vertices[0].y = float((i * 29) % 380);
        r.vertices[1].x = r.vertices[0].x + 64;
        r.vertices[1].y = r.vertices[0].y + 64;
        r.vertices[1].u = r.vertices[1].v = 64 * 16;
        backend.drawPrimitive(r);
    }
    std::vector<GSVertex> tris(2000 * 3);
    for (int i = 0; i < 2000; ++i)
        for (int k = 0; k < 3; ++k) {
            GSVertex& v = tris[size_t(i) * 3 + k];
            v.x = float((i * 17) % 600 + (k == 1 ? 30 : 0));
            v.y = float((i * 7) % 400 + (k == 2 ? 30 : 0));
            v.r = uint8_t(k * 100);
            v.g = uint8_t(i);
            v.a = 0x80;
        }
    GSDrawState g = baseState(GS_PRIM_TRIANGLE);
    g.prim.iip = 1;
    backend.drawTriangleBatch(g, tris.data(), 2000);
    GSDrawRecord blend = clear;
    blend.state.prim.abe = 1;
    blend.state.context.alpha = 0 | 1 << 2 | 0 << 4 | 1 << 6;
    for (int i = 0; i < 100; ++i) {
        GSDrawRecord r = blend;
        r.vertices[0].x = float((i * 61) % 560);
        r.vertices[0].y = float((i * 23) % 360);
        r.vertices[1].x = r.vertices[0].x + 80;
        r.vertices[1].y = r.vertices[0].y + 80;
        r.vertices[1].b = 0xFF;
        r.vertices[1].a = 0x40;
        backend.drawPrimitive(r);
    }
}

// One frame of the scene, its phases timed on the calling (game) thread: the draws, the
// flush that records and submits them, and the wait for the finished frame with its
// read back into GS memory. Reported per frame beside the whole frame's time, so the
// time the game thread spends handing the frame over stands apart from the time it
// waits for the device to draw it (on a CPU device such as lavapipe, the device's
// work is CPU work on other threads).
void sceneFrames(benchmark::State& state, GSRasterBackend& backend) {
    using Clock = std::chrono::steady_clock;
    double draws = 0, flush = 0, wait = 0;
    std::vector<uint8_t> out;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        drawScene(backend);
        const auto t1 = Clock::now();
        backend.flush();
        const auto t2 = Clock::now();
        backend.sync(GS_SYNC_FINISH);
        backend.copyMemory(out);
        benchmark::DoNotOptimize(out.data());
        const auto t3 = Clock::now();
        draws += std::chrono::duration<double, std::milli>(t1 - t0).count();
        flush += std::chrono::duration<double, std::milli>(t2 - t1).count();
        wait += std::chrono::duration<double, std::milli>(t3 - t2).count();
    }
    const auto perFrame = benchmark::Counter::kAvgIterations;
    state.counters["draws_ms"] = benchmark::Counter(draws, perFrame);
    state.counters["flush_ms"] = benchmark::Counter(flush, perFrame);
    state.counters["submit_ms"] = benchmark::Counter(draws + flush, perFrame);  // draws and flush
    state.counters["wait_ms"] = benchmark::Counter(wait, perFrame);            // sync and read back
}

void BM_SceneFrameCpuBackend(benchmark::State& state) {
    std::vector<uint8_t> vram(kGSMemorySize);
    GSCpuBackend backend;
    backend.attachMemory(vram.data(), kGSMemorySize);
    sceneFrames(state, backend);
}
BENCHMARK(BM_SceneFrameCpuBackend)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SceneFrameVulkanBackend(benchmark::State& state) {
    Backend b;
    if (!b.vk.isActive()) {
        state.SkipWithError("no Vulkan device");
        return;
    }
    sceneFrames(state, b.vk);
}
BENCHMARK(BM_SceneFrameVulkanBackend)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

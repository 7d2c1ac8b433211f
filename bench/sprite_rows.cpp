// Speed of the sprite rows, each beside the plain memory operation it is measured
// against in the same run, on one lane and on all (compare bytes per second; the
// references run in the same bands over the same pool):
//   a 640x448 plain fill on all lanes at least half the speed of a memset of its bytes,
//   a 1:1 copy of a 512x256 PSMCT32 texture read through the page cache (so it is
//   banded over the lanes) at least half the speed of a memcpy of its bytes,
//   blended fills and bilinear sprites in pixels per second on one lane and on all.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "gs/cpu/gs_cpu_backend.h"
#include "gs/cpu/sprite_setup.h"
#include "gs/cpu/worker_pool.h"
#include "tests/gs/cpu_backend_access.h"

namespace {

constexpr int kW = 640, kH = 448;

struct Rig {
    std::vector<uint8_t> vram = std::vector<uint8_t>(kGSMemorySize, 0x5A);
    std::unique_ptr<GSCpuBackend> be = std::make_unique<GSCpuBackend>();
    GSDrawRecord rec;
    Rig() {
        be->attachMemory(vram.data(), kGSMemorySize);
        rec.vertexCount = 2;
        rec.state.prim.type = GS_PRIM_SPRITE;
        GSDrawContext& c = rec.state.context;
        c.fbw = 10;
        c.scax1 = 2047;
        c.scay1 = 2047;
        c.zmsk = 1;
        c.zpsm = 0x30;
        rect(kW, kH);
        rec.vertices[1].r = rec.vertices[1].g = rec.vertices[1].b = 0x80;
        rec.vertices[1].a = 0x40;
    }
    void rect(int w, int h) {
        rec.vertices[0].x = rec.vertices[0].y = 0;
        rec.vertices[1].x = float(w);
        rec.vertices[1].y = float(h);
    }
    void texture(uint32_t tbp0, uint8_t tbw, uint8_t tw, uint8_t th, float u1, float v1) {
        GSDrawState& st = rec.state;
        st.context.tex0.tbp0 = tbp0;
        st.context.tex0.tbw = tbw;
        st.context.tex0.psm = GSPsm::PSMCT32;
        st.context.tex0.tw = tw;
        st.context.tex0.th = th;
        st.context.tex0.tfx = 1;
        st.context.tex0.tcc = 1;
        st.texWidth = uint16_t(1u << tw);
        st.texHeight = uint16_t(1u << th);
        st.prim.tme = 1;
        st.prim.fst = 1;
        rec.vertices[1].u = uint16_t(u1 * 16.0f);
        rec.vertices[1].v = uint16_t(v1 * 16.0f);
    }
    // A 512x256 texture at page 320 copied 1:1.
    void copy11() {
        rect(512, 256);
        texture(16 * 32 * 20, 8, 9, 8, 512, 256);
    }
    // The whole sprite, on all lanes, or on the calling thread only.
    void draw(bool allLanes) {
        if (allLanes) {
            be->drawPrimitive(rec);
            return;
        }
        std::lock_guard<std::mutex> lock(rasterOf(*be).mutex);
        SpriteSetup s;
        if (!buildSpriteSetup(rasterOf(*be), rec, s)) return;
        s.banded = false;
        runSpriteRows(s);
    }
    // The rows each lane takes at a time when the sprite is banded.
    int32_t bandRows() {
        std::lock_guard<std::mutex> lock(rasterOf(*be).mutex);
        SpriteSetup s;
        return buildSpriteSetup(rasterOf(*be), rec, s) ? s.bandRows : 8;
    }
};

// The references: memset and memcpy of the same bytes, on the calling thread or cut
// into the bands of rows the sprite's lanes take, over the same worker pool.
template <typename RowOp>
void onLanes(bool allLanes, int rows, int32_t bandRows, RowOp&& op) {
    if (allLanes)
        runRowsInBands(0, rows - 1, bandRows, op);
    else
        op(0, rows - 1);
}

void BM_Memset(benchmark::State& state) {
    const size_t rowBytes = size_t(kW) * 4, bytes = rowBytes * kH;
    std::vector<uint8_t> dst(kGSMemorySize);
    const int32_t bandRows = Rig().bandRows();
    const bool allLanes = state.range(0) != 0;
    for (auto _ : state) {
        onLanes(allLanes, kH, bandRows, [&](int32_t a, int32_t b) {
            std::memset(dst.data() + size_t(a) * rowBytes, 0x3C, size_t(b - a + 1) * rowBytes);
        });
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}
BENCHMARK(BM_Memset)->ArgName("allLanes")->Arg(1)->Arg(0)->UseRealTime();

void BM_Memcpy(benchmark::State& state) {
    const size_t rowBytes = 512 * 4, bytes = rowBytes * 256;
    std::vector<uint8_t> src(bytes, 1), dst(bytes);
    Rig rig;
    rig.copy11();
    const int32_t bandRows = rig.bandRows();
    const bool allLanes = state.range(0) != 0;
    for (auto _ : state) {
        onLanes(allLanes, 256, bandRows, [&](int32_t a, int32_t b) {
            std::memcpy(dst.data() + size_t(a) * rowBytes, src.data() + size_t(a) * rowBytes,
                        size_t(b - a + 1) * rowBytes);
        });
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}
BENCHMARK(BM_Memcpy)->ArgName("allLanes")->Arg(1)->Arg(0)->UseRealTime();

void BM_SpritePlainFill(benchmark::State& state) {
    Rig rig;
    const bool allLanes = state.range(0) != 0;
    for (auto _ : state) rig.draw(allLanes);
    state.SetBytesProcessed(int64_t(state.iterations()) * kW * kH * 4);
    state.SetItemsProcessed(int64_t(state.iterations()) * kW * kH);
}
BENCHMARK(BM_SpritePlainFill)->ArgName("allLanes")->Arg(1)->Arg(0)->UseRealTime();

void BM_SpriteCopy11(benchmark::State& state) {
    Rig rig;
    rig.copy11();
    const bool allLanes = state.range(0) != 0;
    for (auto _ : state) rig.draw(allLanes);
    state.SetBytesProcessed(int64_t(state.iterations()) * 512 * 256 * 4);
    state.SetItemsProcessed(int64_t(state.iterations()) * 512 * 256);
}
BENCHMARK(BM_SpriteCopy11)->ArgName("allLanes")->Arg(1)->Arg(0)->UseRealTime();

void BM_SpriteBlendedFill(benchmark::State& state) {
    Rig rig;
    rig.rec.state.prim.abe = 1;
    rig.rec.state.context.alpha = 0 | 1 << 2 | 0 << 4 | 1 << 6;   // (Cs - Cd) x As + Cd
    const bool allLanes = state.range(0) != 0;
    for (auto _ : state) rig.draw(allLanes);
    state.SetItemsProcessed(int64_t(state.iterations()) * kW * kH);
}
BENCHMARK(BM_SpriteBlendedFill)->ArgName("allLanes")->Arg(1)->Arg(0)->UseRealTime();

void BM_SpriteBilinear(benchmark::State& state) {
    Rig rig;
    rig.texture(16 * 32 * 20, 4, 8, 8, 256, 256);   // 256x256 scaled to 640x448, decoded
    rig.rec.state.bilinear = 1;
    const bool allLanes = state.range(0) != 0;
    for (auto _ : state) rig.draw(allLanes);
    state.SetItemsProcessed(int64_t(state.iterations()) * kW * kH);
}
BENCHMARK(BM_SpriteBilinear)->ArgName("allLanes")->Arg(1)->Arg(0)->UseRealTime();

}  // namespace

// Speed of the software triangle rasteriser, in pixels and triangles per second, for
// feature indices 0, 2, 8, 10 and 15, small / medium / large triangles, untextured,
// textured (affine) and perspective, on one lane and over every lane of the pool.
// Targets: textured triangles on all lanes at or above 1.18 Gpix/s (the real GS's
// textured peak); the vector rows at least 3x the scalar twin on medium triangles.
//
// Arguments: feature index, size (0 small ~128 px, 1 medium ~4000 px, 2 large
// ~130000 px), texture (0 none, 1 affine, 2 perspective), rows (0 scalar, 1 vector),
// lanes (0 one, 1 all).
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "gs/cpu/gs_cpu_backend.h"
#include "gs/cpu/triangle_rows.h"
#include "gs/cpu/triangle_setup.h"
#include "gs/cpu/worker_pool.h"
#include "tests/gs/cpu_backend_access.h"

namespace {

constexpr uint32_t kTexBlock = 300 * 32;

struct Rig {
    std::vector<uint8_t> vram = std::vector<uint8_t>(kGSMemorySize);
    std::unique_ptr<GSCpuBackend> be = std::make_unique<GSCpuBackend>();
    Rig() {
        be->attachMemory(vram.data(), kGSMemorySize);
        uint32_t seed = 1;
        for (auto& b : vram) b = uint8_t((seed = seed * 1103515245u + 12345u) >> 16);
    }
};

GSDrawRecord record(uint32_t feature, int size, int texture) {
    GSDrawRecord r;
    r.vertexCount = 3;
    GSDrawState& st = r.state;
    st.prim.type = GS_PRIM_TRIANGLE;
    st.prim.iip = 1;
    GSDrawContext& c = st.context;
    c.fbw = 10;
    c.scax1 = 639;
    c.scay1 = 447;
    c.zbp = 150;
    c.zpsm = GSPsm::PSMZ24;
    uint64_t test = uint64_t(1) << 16 | uint64_t(2) << 17;   // ZTE, GEQUAL
    if (feature & 8) test |= 1 | uint64_t(6) << 1 | uint64_t(0x20) << 4;   // ATE GREATER 0x20, KEEP
    c.test = test;
    if (feature & 1) c.fbmsk = 0xFF000000u;
    st.prim.abe = (feature & 2) != 0;
    c.alpha = 0 | 1 << 2 | 0 << 4 | 1 << 6;   // Cd + (Cs - Cd) x As
    st.prim.fge = (feature & 4) != 0;
    st.fogcol[0] = 40;
    const float ext = size == 0 ? 16.0f : size == 1 ? 90.0f : 600.0f;
    const float exty = size == 2 ? 440.0f : ext;
    const float vx[3] = {4.0f, 4.0f + ext, 4.0f}, vy[3] = {4.0f, 4.0f, 4.0f + exty};
    for (int k = 0; k < 3; ++k) {
        GSVertex& v = r.vertices[k];
        v.x = vx[k];
        v.y = vy[k];
        v.z = 1000.0;
        v.r = uint8_t(60 + 80 * k);
        v.g = uint8_t(200 - 50 * k);
        v.b = 90;
        v.a = uint8_t(0x40 + 0x30 * k);
        v.fog = uint8_t(100 + 70 * k);
        v.s = float(k == 1);
        v.t = float(k == 2);
        v.q = texture == 2 ? 1.0f + 0.5f * float(k) : 1.0f;
        v.s *= v.q;
        v.t *= v.q;
        v.u = uint16_t(k == 1 ? 255 * 16 : 0);
        v.v = uint16_t(k == 2 ? 255 * 16 : 0);
    }
    if (texture) {
        st.prim.tme = 1;
        st.prim.fst = texture == 1;
        c.tex0.tbp0 = kTexBlock;
        c.tex0.tbw = 4;
        c.tex0.tw = 8;
        c.tex0.th = 8;
        c.tex0.tcc = 1;
        c.tex0.tfx = 0;
        st.texWidth = 256;
        st.texHeight = 256;
    }
    return r;
}

void BM_TriangleRows(benchmark::State& state) {
    const uint32_t feature = uint32_t(state.range(0));
    const int size = int(state.range(1)), texture = int(state.range(2));
    const bool vector = state.range(3) != 0, allLanes = state.range(4) != 0;
    if (vector && !gsTriangleVectorRowsAvailable()) {
        state.SkipWithError("no AVX2 on this processor");
        return;
    }
    Rig rig;
    const GSDrawRecord r = record(feature, size, texture);
    GSTrianglePlan plan;
    {
        std::lock_guard<std::mutex> lock(rasterOf(*rig.be).mutex);
        if (!gsPrepareTriangle(rasterOf(*rig.be), r, plan) || !plan.fastPath || plan.feature != feature) {
            state.SkipWithError("the record does not take the fast path with this feature index");
            return;
        }
    }
    const GSTriangleRowsFn rows = vector ? kShadeTriangleRows8[feature] : kShadeTriangleRows[feature];
    const GSTriangleSetup& s = plan.setup;
    for (auto _ : state) {
        if (allLanes)
            GSWorkerPool::instance().runBands(s.y0, plan.lastRow, [&](int32_t a, int32_t b) { rows(s, a, b); });
        else
            rows(s, s.y0, plan.lastRow);
        benchmark::ClobberMemory();
    }
    // Covered pixels: half the doubled area of a right triangle.
    const float ext = size == 0 ? 16.0f : size == 1 ? 90.0f : 600.0f;
    const double pixels = double(ext) * double(size == 2 ? 440.0f : ext) / 2.0;
    state.counters["pix/s"] = benchmark::Counter(pixels * double(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["tri/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

void rowArgs(benchmark::internal::Benchmark* b) {
    for (int feature : {0, 2, 8, 10, 15})
        for (int size : {0, 1, 2})
            for (int texture : {0, 1, 2})
                for (int vector : {0, 1})
                    for (int lanes : {0, 1}) {
                        if (lanes && size == 0) continue;   // one band: the pool runs it on the caller
                        b->Args({feature, size, texture, vector, lanes});
                    }
}
BENCHMARK(BM_TriangleRows)->Apply(rowArgs)->ArgNames({"feature", "size", "tex", "vec", "all"});

// The whole draw through the backend interface (setup, texture lookup, marking; large
// triangles banded by the setup's own rule).
void BM_DrawTriangle(benchmark::State& state) {
    const int size = int(state.range(0)), texture = int(state.range(1));
    Rig rig;
    const GSDrawRecord r = record(0, size, texture);
    for (auto _ : state) {
        rig.be->drawPrimitive(r);
        benchmark::ClobberMemory();
    }
    const float ext = size == 0 ? 16.0f : size == 1 ? 90.0f : 600.0f;
    const double pixels = double(ext) * double(size == 2 ? 440.0f : ext) / 2.0;
    state.counters["pix/s"] = benchmark::Counter(pixels * double(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["tri/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DrawTriangle)->ArgsProduct({{0, 1, 2}, {0, 1, 2}})->ArgNames({"size", "tex"});

}  // namespace

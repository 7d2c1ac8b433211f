// Speed of GS local-memory uploads, clears, pixel reads and band dispatch, each beside
// the plain memory operation it is measured against (compare bytes per second):
//   CT32 upload within 2x of memcpy, PSMT8 and PSMT4 within 4x,
//   a 640x448 CT32 clear within 1.5x of a memset of the same bytes,
//   an empty dispatch over every lane in a few microseconds.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "gs/cpu/gs_cpu_backend.h"
#include "gs/cpu/worker_pool.h"
#include "tests/gs/cpu_backend_access.h"

namespace {

struct Rig {
    std::vector<uint8_t> vram = std::vector<uint8_t>(kGSMemorySize);
    std::unique_ptr<GSCpuBackend> be = std::make_unique<GSCpuBackend>();
    Rig() { be->attachMemory(vram.data(), kGSMemorySize); }
};

void BM_Memcpy(benchmark::State& state) {
    const size_t bytes = static_cast<size_t>(state.range(0));
    std::vector<uint8_t> src(bytes, 1), dst(bytes);
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), bytes);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}
BENCHMARK(BM_Memcpy)->Arg(4 << 20)->Arg(2 << 20);

void BM_Memset(benchmark::State& state) {
    const size_t bytes = 640 * 448 * 4;
    std::vector<uint8_t> dst(kGSMemorySize);
    for (auto _ : state) {
        std::memset(dst.data(), 0x3C, bytes);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}
BENCHMARK(BM_Memset);

// One upload of w x h pixels in one call; bytes are the image data handed over.
void upload(benchmark::State& state, uint8_t psm, uint16_t w, uint16_t h, uint8_t dbw, uint32_t bitsPerPixel) {
    Rig rig;
    const size_t bytes = size_t(w) * h * bitsPerPixel / 8;
    std::vector<uint8_t> data(bytes, 0x5A);
    GSTransferRegs r;
    r.dpsm = psm;
    r.dbw = dbw;
    r.rrw = w;
    r.rrh = h;
    r.xdir = 0;
    for (auto _ : state) {
        rig.be->beginTransfer(r);
        rig.be->writeTransferData(data.data(), static_cast<uint32_t>(bytes));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}
void BM_UploadCt32(benchmark::State& s) { upload(s, GSPsm::PSMCT32, 1024, 1024, 16, 32); }
void BM_UploadT8(benchmark::State& s) { upload(s, GSPsm::PSMT8, 2048, 2048, 32, 8); }
void BM_UploadT4(benchmark::State& s) { upload(s, GSPsm::PSMT4, 2048, 2048, 32, 4); }
BENCHMARK(BM_UploadCt32);
BENCHMARK(BM_UploadT8);
BENCHMARK(BM_UploadT4);

void BM_ClearCt32(benchmark::State& state) {
    Rig rig;
    GSDrawContext ctx;
    ctx.psm = GSPsm::PSMCT32;
    ctx.fbw = 10;
    ctx.scax1 = 639;
    ctx.scay1 = 447;
    for (auto _ : state) {
        benchmark::DoNotOptimize(rig.be->clearRect(ctx, 0x3C3C3C3C));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * 640 * 448 * 4);
}
BENCHMARK(BM_ClearCt32);

// Reads of every pixel of a 1024 x 1024 PSMCT32 buffer through the format's reader.
void BM_ReadPixelCt32(benchmark::State& state) {
    Rig rig;
    const GSPixelReader read = rasterOf(*rig.be).pixelReaders[GSPsm::PSMCT32];
    for (auto _ : state) {
        uint32_t sum = 0;
        for (uint32_t y = 0; y < 1024; ++y)
            for (uint32_t x = 0; x < 1024; ++x) sum += read(rig.vram.data(), 0, 16, x, y);
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * 1024 * 1024);
}
BENCHMARK(BM_ReadPixelCt32);

// The hot paths' form: locate a row once per page run, then one table read and one
// load per pixel.
void BM_ReadRowsCt32(benchmark::State& state) {
    Rig rig;
    const uint8_t* m = rig.vram.data();
    for (auto _ : state) {
        uint32_t sum = 0;
        for (uint32_t y = 0; y < 1024; ++y)
            for (uint32_t x0 = 0; x0 < 1024; x0 += 64) {
                const GSRowLocation loc = gsLocateRow(GSPsm::PSMCT32, 0, 16, x0, y);
                const uint8_t* page = m + 4 * (loc.pageBase & 0xFFFFF);
                for (uint32_t x = 0; x < 64; ++x) {
                    uint32_t v;
                    std::memcpy(&v, page + 4 * loc.row[x], 4);
                    sum += v;
                }
            }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * 1024 * 1024);
}
BENCHMARK(BM_ReadRowsCt32);

void BM_EmptyDispatchAllLanes(benchmark::State& state) {
    GSWorkerPool& pool = GSWorkerPool::instance();
    const int32_t rows = static_cast<int32_t>(pool.laneCount()) * 8;
    auto noop = [](int32_t, int32_t) {};
    for (auto _ : state) pool.runBands(0, rows - 1, noop);
    state.counters["lanes"] = pool.laneCount();
}
BENCHMARK(BM_EmptyDispatchAllLanes);

}  // namespace

// Texture cache and decoder speed: a most-recently-used hit (target well under 100 ns),
// a hit through the hash chain (under 200 ns), PSMCT32 decode against memcpy of the
// same bytes (within 2x), and PSMT8/PSMT4 decode in texels per second beside it.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "gs/cpu/gs_cpu_backend.h"
#include "gs/cpu/texture_decode.h"
#include "tests/gs/cpu_backend_access.h"

namespace {

struct Fixture {
    std::vector<uint8_t> mem = std::vector<uint8_t>(kGSMemorySize);
    std::unique_ptr<GSCpuBackend> be = std::make_unique<GSCpuBackend>();
    Fixture() {
        uint32_t s = 12345;
        for (uint8_t& b : mem) {
            s = s * 1664525u + 1013904223u;
            b = static_cast<uint8_t>(s >> 24);
        }
        be->attachMemory(mem.data(), kGSMemorySize);
    }
};

GSDrawState textureAt(uint8_t psm, uint32_t tbp0, uint16_t size) {
    GSDrawState st;
    st.context.tex0.psm = psm;
    st.context.tex0.tbp0 = tbp0;
    st.context.tex0.tbw = static_cast<uint8_t>(std::max<uint32_t>(size / 64, 1));
    st.texWidth = st.texHeight = size;
    return st;
}

void BM_LookupMostRecentHit(benchmark::State& state) {
    Fixture f;
    const GSDrawState st = textureAt(GSPsm::PSMT8, 0x800, 128);
    rasterOf(*f.be).lookupTexture(st);
    for (auto _ : state) benchmark::DoNotOptimize(rasterOf(*f.be).lookupTexture(st));
}
BENCHMARK(BM_LookupMostRecentHit);

// A CSM2 texture's key needs its palette's hash: kept between lookups until the CLUT
// or the palette fields change.
void BM_LookupMostRecentHitCsm2(benchmark::State& state) {
    Fixture f;
    GSDrawState st = textureAt(GSPsm::PSMT8, 0x800, 128);
    st.context.tex0.csm = 1;
    rasterOf(*f.be).lookupTexture(st);
    for (auto _ : state) benchmark::DoNotOptimize(rasterOf(*f.be).lookupTexture(st));
}
BENCHMARK(BM_LookupMostRecentHitCsm2);

void BM_LookupHashedHit(benchmark::State& state) {
    Fixture f;
    const GSDrawState a = textureAt(GSPsm::PSMCT32, 0x800, 64), b = textureAt(GSPsm::PSMCT32, 0x900, 64);
    rasterOf(*f.be).lookupTexture(a);
    rasterOf(*f.be).lookupTexture(b);
    // Alternating keeps the most recent slot always the other one.
    for (auto _ : state) {
        benchmark::DoNotOptimize(rasterOf(*f.be).lookupTexture(a));
        benchmark::DoNotOptimize(rasterOf(*f.be).lookupTexture(b));
    }
    state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_LookupHashedHit);

TextureDecodeJob jobFor(Fixture& f, std::vector<uint32_t>& out, uint8_t psm, uint32_t size,
                        const uint32_t* palette) {
    out.assign(size_t(size) * size, 0);
    TextureDecodeJob job;
    job.texels = out.data();
    job.width = job.height = size;
    job.tbp0 = 0;
    job.tbw = std::max<uint32_t>(size / 64, 2);
    job.psm = psm;
    job.memory = f.mem.data();
    job.palette = palette;
    return job;
}

// One thread, rows 0..size-1, so it compares with the single-threaded memcpy.
template <void (*Decode)(const TextureDecodeJob&, int32_t, int32_t)>
void BM_DecodeRows(benchmark::State& state, uint8_t psm) {
    Fixture f;
    const uint32_t size = static_cast<uint32_t>(state.range(0));
    static uint32_t palette[256];
    for (uint32_t i = 0; i < 256; ++i) palette[i] = i * 0x01010101u;
    std::vector<uint32_t> out;
    const TextureDecodeJob job = jobFor(f, out, psm, size, palette);
    for (auto _ : state) {
        Decode(job, 0, static_cast<int32_t>(size) - 1);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * size * size);
}
void BM_DecodeCt32(benchmark::State& s) { BM_DecodeRows<decodeCt32Rows>(s, GSPsm::PSMCT32); }
void BM_DecodeT8(benchmark::State& s) { BM_DecodeRows<decodeT8Rows>(s, GSPsm::PSMT8); }
void BM_DecodeT4(benchmark::State& s) { BM_DecodeRows<decodeT4Rows>(s, GSPsm::PSMT4); }
BENCHMARK(BM_DecodeCt32)->Arg(256)->Arg(1024);
BENCHMARK(BM_DecodeT8)->Arg(256)->Arg(1024);
BENCHMARK(BM_DecodeT4)->Arg(256)->Arg(1024);

// The same bytes as a PSMCT32 texture of that size, copied flat.
void BM_MemcpySameBytes(benchmark::State& state) {
    Fixture f;
    const size_t bytes = size_t(state.range(0)) * state.range(0) * 4;
    std::vector<uint32_t> out(bytes / 4);
    for (auto _ : state) {
        std::memcpy(out.data(), f.mem.data(), bytes);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * state.range(0) * state.range(0));
    state.SetBytesProcessed(state.iterations() * int64_t(bytes));
}
BENCHMARK(BM_MemcpySameBytes)->Arg(256)->Arg(1024);

// The whole decode as a miss runs it, banded on the pool.
void BM_DecodeTextureBanded(benchmark::State& state) {
    Fixture f;
    static uint32_t palette[256];
    std::vector<uint32_t> out;
    const TextureDecodeJob job = jobFor(f, out, static_cast<uint8_t>(state.range(0)), 1024, palette);
    for (auto _ : state) {
        decodeTexture(job);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * 1024 * 1024);
}
BENCHMARK(BM_DecodeTextureBanded)->Arg(GSPsm::PSMCT32)->Arg(GSPsm::PSMT8)->Arg(GSPsm::PSMT4);

}  // namespace

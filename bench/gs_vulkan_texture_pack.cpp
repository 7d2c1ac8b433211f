// The texture pack's and the dumps' costs beside their references, in the same run:
// - texturePackHash over 256 x 256 and 1024 x 1024 texels against a memcpy of the same bytes;
// - building the pack index of a folder of 10,000 files against `find` over that folder;
// - texture-cache misses (200 new 64 x 64 textures per round, uploaded on the machine's
//   Vulkan driver) with dumps on against dumps off: with dumps on the drawing thread adds
//   the hash, the PNG-alpha copy and the queueing; the worker writes the files.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "gs/gs_memory.h"
#include "gs/vulkan/gs_vulkan_backend.h"
#include "gs/vulkan/vk_impl.h"
#include "gs/vulkan/vk_texture_cache.h"
#include "gs/vulkan/vk_texture_pack.h"

namespace fs = std::filesystem;

namespace {

// Each cost is paired with a reference that handles the same bytes, files or textures. The hash
// and memcpy runs take their side length from the benchmark argument; the index and find runs
// share one temporary folder, built on first use. The two texture-miss runs share one body that
// differs only in whether a dump directory is set. That body must wait for the dump worker before
// it counts or deletes files.
void BM_TexturePackHash(benchmark::State& state) {
    const uint32_t side = uint32_t(state.range(0));
    std::vector<uint32_t> texels(size_t(side) * side);
    for (size_t i = 0; i < texels.size(); ++i) texels[i] = uint32_t(i * 2654435761u);
    for (auto _ : state) benchmark::DoNotOptimize(texturePackHash(side, side, texels.data()));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(texels.size() * 4));
}
BENCHMARK(BM_TexturePackHash)->Arg(256)->Arg(1024);

void BM_MemcpyOfTheTexels(benchmark::State& state) {
    const uint32_t side = uint32_t(state.range(0));
    std::vector<uint32_t> texels(size_t(side) * side, 1), copy(texels.size());
    for (auto _ : state) {
        std::memcpy(copy.data(), texels.data(), texels.size() * 4);
        benchmark::DoNotOptimize(copy.data());
        // Makes the compiler treat the copied bytes as read, so the memcpy is not dropped as a
        // dead store.
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(texels.size() * 4));
}
BENCHMARK(BM_MemcpyOfTheTexels)->Arg(256)->Arg(1024);

// 10,000 pack-named files in 100 folders, made once and removed at exit.
struct PackFolder {
    fs::path dir;
    // The error_code overload does not report failures by throwing, which matters in a destructor
    // that runs at process exit.
    ~PackFolder() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

const fs::path& packFolder() {
    static const PackFolder folder{[] {
        // mkdtemp writes the chosen name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char name[] = "/tmp/lq-pack-bench-XXXXXX";
        fs::path d = mkdtemp(name);
        for (int f = 0; f < 100; ++f) {
            const fs::path sub = d / ("f" + std::to_string(f));
            fs::create_directory(sub);
            for (int i = 0; i < 100; ++i) {
                char file[64];
                // f * 100 + i runs from 0 to 9999, and multiplying by an odd constant modulo 2^64
                // keeps distinct inputs distinct. The names therefore carry 10,000 different
                // hashes, which the index size check relies on.
                std::snprintf(file, sizeof file, "%016llx_64x64.png", static_cast<unsigned long long>(f * 100 + i) * 0x9E3779B97F4A7C15ull);
                std::ofstream(sub / file) << "x";
            }
        }
        return d;
    }()};
    return folder.dir;
}

void BM_PackIndexOf10000Files(benchmark::State& state) {
    const std::string dir = packFolder().string();
    for (auto _ : state) {
        const TexturePackIndex index = buildTexturePackIndex(dir);
        // Guards the timing: a builder that skipped or merged files would look faster than it is.
        if (index.size() != 10000) state.SkipWithError("wrong index size");
        benchmark::DoNotOptimize(index.size());
    }
}
BENCHMARK(BM_PackIndexOf10000Files)->Unit(benchmark::kMillisecond);

void BM_FindOverTheSameFolder(benchmark::State& state) {
    const std::string command = "find '" + packFolder().string() + "' -type f -name '*.png' > /dev/null";
    for (auto _ : state)
        if (std::system(command.c_str()) != 0) state.SkipWithError("find failed");
}
BENCHMARK(BM_FindOverTheSameFolder)->Unit(benchmark::kMillisecond);

// Runs rounds of 200 acquisitions on a backend of its own, so nothing cached by another benchmark
// can turn a miss into a hit.
void textureMisses(benchmark::State& state, bool dumps) {
    GSVulkanBackend backend(1, 1);
    if (!backend.isActive()) {
        state.SkipWithError("no Vulkan device");
        return;
    }
    std::vector<uint8_t> memory(kGSMemorySize);
    backend.attachMemory(memory.data(), kGSMemorySize);
    GSVulkanBackend::Impl& impl = *backend.impl();
    char name[] = "/tmp/lq-dump-bench-XXXXXX";
    const fs::path dir = mkdtemp(name);
    if (dumps) setTextureDumpDirectory(impl, dir.string());
    std::vector<uint32_t> texels(64 * 64);
    uint32_t round = 0;
    for (auto _ : state) {
        ++round;
        for (uint32_t t = 0; t < 200; ++t) {
            // t stays below 65536, so round << 16 | t differs for every texture of the run; round
            // 1, texture 5 gives 0x00010005. XORing it into the texels makes each texture's
            // content new. This fill is timed in both variants, so it cancels out when they are
            // compared.
            for (size_t i = 0; i < texels.size(); ++i) texels[i] = uint32_t(i * 2654435761u) ^ (round << 16 | t);
            DrawCommand c;
            c.textured = 1;
            // The command points at the shared texel buffer, which is rewritten for the next
            // texture.
            c.texels = texels.data();
            c.textureWidth = 64;
            c.textureHeight = 64;
            benchmark::DoNotOptimize(&acquireBatchTexture(impl, c));
        }
        // Emptying the table is kept out of the measured time.
        state.PauseTiming();
        flushTextureTable(impl);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * 200);
    // The worker may still be writing files. Waiting here makes the written count final and keeps
    // the directory from being removed underneath it.
    waitForTextureDumps(impl);
    state.counters["dumped"] = double(texturePackState(impl).dumps.written());
    std::error_code ec;
    fs::remove_all(dir, ec);
}

void BM_TextureMissesDumpsOff(benchmark::State& state) { textureMisses(state, false); }
void BM_TextureMissesDumpsOn(benchmark::State& state) { textureMisses(state, true); }
// A fixed count gives both variants the same 20 x 200 = 4000 textures and bounds how many files
// the dumping run can write.
BENCHMARK(BM_TextureMissesDumpsOff)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_TextureMissesDumpsOn)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

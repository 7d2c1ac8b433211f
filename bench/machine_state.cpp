// Taking and restoring the sample guest's whole machine through a file on tmpfs, each
// beside its reference on the same bytes in the same run: the raw payload of the saved
// state through liblz4's LZ4_compress_default (or LZ4_decompress_safe), zlib's crc32
// and a plain FNV-1a-64 loop, with the file written (or read) the same way. The fsync
// of the atomic replace is timed on its own.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <lz4.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "runtime/elf_loader.h"
#include "runtime/ps2_runtime.h"
#include "savestate/save_state_file.h"

namespace {

// Saves and restores one shared machine through a state file, and does the same hashing, LZ4 and
// file work by hand on that state's raw payload. The folder, machine and payload are function
// statics built on first use, each pulling in what it needs. Building the payload also writes the
// state file, so benchmarks that read the file ask for the payload first. Save and load rates
// count raw payload bytes, not compressed ones, which keeps each pair comparable.
std::filesystem::path benchFolder() {
    static const std::filesystem::path p = [] {
        std::filesystem::path base = std::filesystem::exists("/dev/shm") ? "/dev/shm" : std::filesystem::temp_directory_path();
        // The process id keeps two runs at the same time out of each other's files.
        std::filesystem::path dir = base / ("lq-bench-state-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        return dir;
    }();
    return p;
}

PS2Runtime& machine() {
    // The static holds only a pointer, so the runtime's destructor does not run at exit. A failed
    // ELF load is reported, and the machine is still returned.
    static PS2Runtime* rt = [] {
        auto* r = new PS2Runtime();
        r->memory().initialize(0x2000000);
        r->syncCoreSubsystems();
        if (!loadElf(*r, LQ_SAMPLE_ELF_PATH)) std::fprintf(stderr, "bench: the sample ELF did not load\n");
        return r;
    }();
    return *rt;
}

const std::string& statePath() {
    static const std::string p = (benchFolder() / "slot1.ps2state").string();
    return p;
}

// The payload the container checks and compresses: every chunk record back to back.
const std::vector<uint8_t>& rawPayload() {
    // Runs once: saves the machine, reads the file back and writes its chunks out again as
    // records. Later saves do not change these bytes.
    static const std::vector<uint8_t> raw = [] {
        std::string error;
        if (!machine().saveState(statePath(), error)) std::fprintf(stderr, "bench: save failed: %s\n", error.c_str());
        SaveStateFile f;
        readSaveStateFile(statePath(), f, &error);
        std::vector<uint8_t> out;
        for (const SaveStateChunk& c : f.chunks) writeSaveStateChunkRecord(out, c);
        return out;
    }();
    return raw;
}

uint64_t fnvLoop(const uint8_t* p, size_t n) {
    uint64_t h = 0xCBF29CE484222325ull;
    // XOR before multiply is the 1a order of FNV. The product wraps modulo 2^64, and an empty
    // input returns the starting value.
    for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 0x100000001B3ull;
    return h;
}

void writeWhole(const std::string& path, const void* data, size_t n, bool sync) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return;
    const auto* p = static_cast<const uint8_t*>(data);
    while (n) {
        // write may take fewer bytes than asked, so the pointer and count move on by what it took.
        // An error ends the loop without a report.
        const ssize_t w = ::write(fd, p, n);
        if (w <= 0) break;
        p += w;
        n -= static_cast<size_t>(w);
    }
    if (sync) ::fsync(fd);
    ::close(fd);
}

std::vector<uint8_t> readWhole(const std::string& path) {
    // The size is taken up front, and file_size throws if the file is missing. A read that ends
    // early leaves the rest of the buffer zero.
    std::vector<uint8_t> out(std::filesystem::file_size(path));
    const int fd = ::open(path.c_str(), O_RDONLY);
    size_t got = 0;
    while (got < out.size()) {
        const ssize_t r = ::read(fd, out.data() + got, out.size() - got);
        if (r <= 0) break;
        got += static_cast<size_t>(r);
    }
    ::close(fd);
    return out;
}

void setBytes(benchmark::State& s) { s.SetBytesProcessed(static_cast<int64_t>(s.iterations() * rawPayload().size())); }

void BM_SaveMachine(benchmark::State& s) {
    // Builds the machine and payload before timing starts, so the first pass does not pay for
    // them.
    rawPayload();
    std::string error;
    for (auto _ : s) benchmark::DoNotOptimize(machine().saveState(statePath(), error));
    setBytes(s);
}

void BM_SaveReference(benchmark::State& s) {
    const std::vector<uint8_t>& raw = rawPayload();
    // compressBound gives the worst-case output size, so even incompressible data fits. LZ4 takes
    // int sizes, so the payload must stay within its input limit.
    std::vector<char> block(static_cast<size_t>(LZ4_compressBound(static_cast<int>(raw.size()))));
    const std::string path = (benchFolder() / "reference.bin").string();
    for (auto _ : s) {
        const uint64_t hash = fnvLoop(raw.data(), raw.size());
        const uLong crc = crc32(0, raw.data(), static_cast<uInt>(raw.size()));
        const int n = LZ4_compress_default(reinterpret_cast<const char*>(raw.data()), block.data(),
                                           static_cast<int>(raw.size()), static_cast<int>(block.size()));
        // Neither checksum is used afterwards, so these two calls keep the work from being
        // removed.
        benchmark::DoNotOptimize(hash);
        benchmark::DoNotOptimize(crc);
        writeWhole(path, block.data(), static_cast<size_t>(n), false);
    }
    setBytes(s);
}

// The durable replace's own cost: the saved file's bytes written with and then without
// fsync; the difference is what the save pays for durability.
void BM_WriteWithFsync(benchmark::State& s) {
    // The comma runs rawPayload first, purely so that the state file exists when readWhole asks
    // for its size.
    const std::vector<uint8_t> file = (rawPayload(), readWhole(statePath()));
    const std::string path = (benchFolder() / "fsync.bin").string();
    for (auto _ : s) writeWhole(path, file.data(), file.size(), s.range(0) != 0);
    // Counts the stored file's bytes, unlike the save and load benchmarks.
    s.SetBytesProcessed(static_cast<int64_t>(s.iterations() * file.size()));
}

void BM_LoadMachine(benchmark::State& s) {
    // Makes sure there is a state file to restore, even when this benchmark is run alone.
    rawPayload();
    std::string error;
    for (auto _ : s) benchmark::DoNotOptimize(machine().restoreSaveState(statePath(), error));
    setBytes(s);
}

void BM_LoadReference(benchmark::State& s) {
    const std::vector<uint8_t>& raw = rawPayload();
    std::vector<char> block(static_cast<size_t>(LZ4_compressBound(static_cast<int>(raw.size()))));
    const int n = LZ4_compress_default(reinterpret_cast<const char*>(raw.data()), block.data(),
                                       static_cast<int>(raw.size()), static_cast<int>(block.size()));
    const std::string path = (benchFolder() / "reference.bin").string();
    // Compressing and writing happen once, outside the loop, so only reading, decompressing and
    // checking are timed.
    writeWhole(path, block.data(), static_cast<size_t>(n), false);
    std::vector<char> out(raw.size());
    for (auto _ : s) {
        const std::vector<uint8_t> stored = readWhole(path);
        // Returns the number of bytes decompressed, which then sets how much both checksums cover.
        // The output buffer has exactly the raw size.
        const int got = LZ4_decompress_safe(reinterpret_cast<const char*>(stored.data()), out.data(),
                                            static_cast<int>(stored.size()), static_cast<int>(out.size()));
        const auto* p = reinterpret_cast<const uint8_t*>(out.data());
        benchmark::DoNotOptimize(crc32(0, p, static_cast<uInt>(got)));
        benchmark::DoNotOptimize(fnvLoop(p, static_cast<size_t>(got)));
    }
    setBytes(s);
}

BENCHMARK(BM_SaveMachine)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SaveReference)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteWithFsync)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadMachine)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadReference)->Unit(benchmark::kMillisecond);

}  // namespace

// The virtual ISO 9660 volume over a large folder of loose disc files: sequential reads
// of every file through its sectors (one sector per call, as the CD layer asks, and
// runs of 16 sectors), against the reference of reading the same files from the page
// cache the way cat does (read() into a 128 KiB buffer). A second pair times a
// one-sector read at scattered LBNs of a folder of 20,000 small files, so the LBN-to-file
// look-up shows (no scan of every node per sector), against a memcpy of one sector.
// The host files go through the runtime's own IOP host adapter.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "iop/machine/virtual_disc.h"
#include "iop/ps2_iop_host_adapter.h"
#include "runtime/io_paths.h"
#include "runtime/ps2_runtime.h"

namespace fs = std::filesystem;
using qorv::iop::detail::VirtualDisc;
using qorv::iop::detail::VirtualDiscNode;

namespace {

constexpr int kLargeFiles = 160;
constexpr size_t kLargeFileBytes = 512 * 1024 + 300;  // 80 MiB in all, odd tails
constexpr int kSmallFiles = 20000;

struct Folder {
    fs::path root;
    uint64_t bytes = 0;
    std::vector<fs::path> files;
    Folder(const char* name, int count, size_t size) {
        char pattern[] = "/tmp/lq-bench-vdisc-XXXXXX";
        const char* made = mkdtemp(pattern);
        root = fs::path(made ? made : "/tmp/lq-bench-vdisc") / name;
        fs::create_directories(root / "DATA");
        std::vector<char> data(size);
        for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>(i * 131 + 7);
        for (int i = 0; i < count; ++i) {
            const fs::path p = root / "DATA" / ("file" + std::to_string(i) + ".bin");
            std::ofstream(p, std::ios::binary).write(data.data(), static_cast<std::streamsize>(size));
            files.push_back(p);
            bytes += size;
        }
    }
    ~Folder() {
        std::error_code ec;
        fs::remove_all(root.parent_path(), ec);
    }
};

Folder& large() {
    static Folder f("large", kLargeFiles, kLargeFileBytes);
    return f;
}
Folder& small() {
    static Folder f("small", kSmallFiles, 700);
    return f;
}

struct Disc {
    PS2Runtime runtime;
    std::unique_ptr<VirtualDisc> disc;
    explicit Disc(const Folder& folder) {
        ioPathConfig().cdRoot = folder.root;
        disc = std::make_unique<VirtualDisc>(*runtime.iopHostAdapter());
        disc->buildVirtualDisc();
    }
};

void readAll(benchmark::State& state, uint32_t run) {
    Folder& f = large();
    Disc d(f);
    std::vector<uint8_t> buffer(run * VirtualDisc::kSectorSize);
    for (auto _ : state) {
        for (const VirtualDiscNode& n : d.disc->nodes()) {
            if (n.isDirectory) continue;
            for (uint32_t s = 0; s < n.sectorCount; s += run) {
                const uint32_t count = std::min(run, n.sectorCount - s);
                if (!d.disc->readVirtualSectors(n.lsn + s, count, buffer.data())) state.SkipWithError("read failed");
            }
            benchmark::DoNotOptimize(buffer.data());
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.bytes));
}

void BM_VirtualDiscSectorBySector(benchmark::State& state) { readAll(state, 1); }
BENCHMARK(BM_VirtualDiscSectorBySector)->Unit(benchmark::kMillisecond);

void BM_VirtualDisc16SectorRuns(benchmark::State& state) { readAll(state, 16); }
BENCHMARK(BM_VirtualDisc16SectorRuns)->Unit(benchmark::kMillisecond);

// Reference: cat of the same files (open, read() with a 128 KiB buffer, close).
void BM_ReferenceCatFromPageCache(benchmark::State& state) {
    Folder& f = large();
    std::vector<char> buffer(128 * 1024);
    for (auto _ : state) {
        for (const fs::path& p : f.files) {
            const int fd = ::open(p.c_str(), O_RDONLY);
            if (fd < 0) state.SkipWithError("open failed");
            while (::read(fd, buffer.data(), buffer.size()) > 0) benchmark::DoNotOptimize(buffer.data());
            ::close(fd);
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.bytes));
}
BENCHMARK(BM_ReferenceCatFromPageCache)->Unit(benchmark::kMillisecond);

// One sector at scattered LBNs of 20,000 files (more files than host descriptors kept
// open, so most reads also reopen a file).
void BM_VirtualDiscScatteredSector(benchmark::State& state) {
    Disc d(small());
    std::vector<uint8_t> sector(VirtualDisc::kSectorSize);
    const uint32_t first = d.disc->nodes()[2].lsn;
    uint32_t x = 1;
    for (auto _ : state) {
        x = x * 1103515245u + 12345u;
        d.disc->readVirtualSector(first + (x >> 8) % kSmallFiles, sector.data());
        benchmark::DoNotOptimize(sector.data());
    }
}
BENCHMARK(BM_VirtualDiscScatteredSector);

// The same file sector again and again: the look-up and the host read, no reopening.
void BM_VirtualDiscRepeatedSector(benchmark::State& state) {
    Disc d(small());
    std::vector<uint8_t> sector(VirtualDisc::kSectorSize);
    const uint32_t lsn = d.disc->nodes()[kSmallFiles / 2].lsn;
    for (auto _ : state) {
        d.disc->readVirtualSector(lsn, sector.data());
        benchmark::DoNotOptimize(sector.data());
    }
}
BENCHMARK(BM_VirtualDiscRepeatedSector);

// Reference: a memcpy of one sector.
void BM_ReferenceSectorMemcpy(benchmark::State& state) {
    std::vector<uint8_t> a(VirtualDisc::kSectorSize, 1), b(VirtualDisc::kSectorSize);
    for (auto _ : state) {
        std::memcpy(b.data(), a.data(), a.size());
        benchmark::DoNotOptimize(b.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_ReferenceSectorMemcpy);

}  // namespace

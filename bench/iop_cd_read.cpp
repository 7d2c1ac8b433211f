// IOP CD-library reads of a disc image into IOP RAM, through the runtime's IOP host (the
// image file stays open), 32 sectors (64 KiB) per read over a 32 MiB image in the page
// cache. The reference reads the same bytes with pread from a descriptor of the same file
// and copies them into a buffer of IOP RAM's size: what any read into IOP RAM must cost.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "iop/iop_core.h"
#include "iop/machine/iop_cdvdman.h"
#include "iop/machine/iop_emulator.h"
#include "runtime/io_paths.h"
#include "runtime/ps2_runtime.h"

namespace {

constexpr uint32_t kImageSectors = 16384;  // 32 MiB
constexpr uint32_t kSectorsPerRead = 32;
constexpr uint32_t kDestination = 0x100000;

const std::string& imagePath() {
    static const std::string path = [] {
        const std::filesystem::path p =
            std::filesystem::temp_directory_path() / ("lq_bench_cd_" + std::to_string(getpid()) + ".iso");
        std::ofstream out(p, std::ios::binary);
        std::vector<char> sector(2048);
        for (uint32_t s = 0; s < kImageSectors; ++s) {
            std::memset(sector.data(), static_cast<int>(s & 0xFF), sector.size());
            out.write(sector.data(), static_cast<std::streamsize>(sector.size()));
        }
        return p.string();
    }();
    return path;
}

struct RemoveImage {
    ~RemoveImage() {
        std::error_code ec;
        std::filesystem::remove(imagePath(), ec);
    }
} removeImage;

void BM_CdvdmanReadFromImage(benchmark::State& state) {
    IoPathConfig saved = getIoPathConfig();
    ioPathConfig().discImage = imagePath();
    {
        PS2Runtime runtime;
        qorv::iop::detail::IopCdState& cd = runtime.iopCore()->machine().cd();
        uint32_t lsn = 0;
        for (auto _ : state) {
            if (!cd.iopCdvdRead(lsn, kSectorsPerRead, kDestination)) {
                state.SkipWithError("read failed");
                break;
            }
            lsn = (lsn + kSectorsPerRead) % kImageSectors;
        }
        state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kSectorsPerRead * 2048);
    }
    ioPathConfig() = saved;
}
BENCHMARK(BM_CdvdmanReadFromImage);

void BM_ReferencePreadAndCopy(benchmark::State& state) {
    const int fd = open(imagePath().c_str(), O_RDONLY);
    std::vector<uint8_t> buffer(kSectorsPerRead * 2048), ram(0x200000);
    uint32_t lsn = 0;
    for (auto _ : state) {
        if (pread(fd, buffer.data(), buffer.size(), static_cast<off_t>(lsn) * 2048) !=
            static_cast<ssize_t>(buffer.size())) {
            state.SkipWithError("pread failed");
            break;
        }
        std::memcpy(ram.data() + kDestination, buffer.data(), buffer.size());
        benchmark::DoNotOptimize(ram.data());
        lsn = (lsn + kSectorsPerRead) % kImageSectors;
    }
    close(fd);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kSectorsPerRead * 2048);
}
BENCHMARK(BM_ReferencePreadAndCopy);

}  // namespace

// libFuzzer target for the ISO 9660 index and sceCdSearchFile: the input is the disc
// image. Each input indexes it afresh, searches it for the paths the seed discs hold
// (and some they do not), and reads the first and last sector of every file found. The
// walk must end on any directory tree, and every record written must describe a range
// the image holds or be refused when read.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "io/cdvd.h"
#include "io/cdvd_state.h"
#include "io/cdvd_stubs.h"
#include "runtime/io_paths.h"
#include "runtime/memory_map.h"
#include "runtime/r5900_context.h"

#include "tools/fuzz/fuzz_files.h"
#include "tools/fuzz/state_fuzz_checks.h"

namespace {

using lqfuzz::require;

// The paths the seed discs hold, a folder, one the name-alone lookup finds and a miss.
const char* const kPaths[] = {
    "cdrom0:\\SYSTEM.CNF;1",       "cdrom0:\\DATA\\SAMPLE.BIN;1",  "cdrom0:\\IOP\\SAMPLE.IRX;1",
    "cdrom0:\\D1\\D2\\D3\\D4\\DEEP.DAT;1", "cdrom0:\\MANY\\F31.DAT;1", "cdrom0:\\DATA",
    "cdrom0:\\ELSEWHERE\\SAMPLE.BIN;1", "cdrom0:\\MISSING.BIN;1",
};
constexpr uint32_t kRecordAt = 0x1000;
constexpr uint32_t kPathAt = 0x2000;

struct Disc {
    int fd = -1;
    std::vector<uint8_t> rdram = std::vector<uint8_t>(memory_map::kRdramSize);
    alignas(64) unsigned char runtime[64] = {};
    Disc() {
        // The image lives in memory: every input rewrites it.
        fd = memfd_create("fuzz-disc", 0);
        require(fd >= 0);
        IoPathConfig paths = getIoPathConfig();
        paths.discImage = "/proc/self/fd/" + std::to_string(fd);
        // An empty CD root: every hit comes from the image.
        paths.cdRoot = lqfuzz::fuzzFiles("empty-cd-root");
        setIoPathConfig(paths);
    }
    void write(const uint8_t* data, size_t size) {
        require(ftruncate(fd, 0) == 0);
        require(size == 0 || pwrite(fd, data, size, 0) == static_cast<ssize_t>(size));
    }
};

uint32_t le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Disc* disc = new Disc;
    disc->write(data, size);
    cdvdResetState();
    // sceCdSearchFile takes the runtime only for the stub signature.
    PS2Runtime& runtime = *reinterpret_cast<PS2Runtime*>(disc->runtime);
    const uint64_t imageSectors = size / kCdSectorBytes;
    std::vector<uint8_t> sector(kCdSectorBytes);
    for (const char* path : kPaths) {
        std::memset(disc->rdram.data() + kRecordAt, 0xEE, 32);
        std::memcpy(disc->rdram.data() + kPathAt, path, std::strlen(path) + 1);
        R5900Context ctx{};
        ctx.gpr[4].lo = kRecordAt;
        ctx.gpr[5].lo = kPathAt;
        ps2_stubs::sceCdSearchFile(disc->rdram.data(), ctx, runtime);
        if (static_cast<uint32_t>(ctx.gpr[2].lo) != 1) continue;
        const uint8_t* record = disc->rdram.data() + kRecordAt;
        const uint32_t lbn = le32(record), bytes = le32(record + 4);
        if (lbn >= kCdFirstPseudoLbn) continue;  // a loose file's pseudo range
        const uint64_t sectors = (uint64_t(bytes) + kCdSectorBytes - 1) / kCdSectorBytes;
        if (sectors == 0) continue;
        // A record may claim more than the image holds; its reads are then refused.
        const bool inside = lbn + sectors <= imageSectors;
        require(cdvdReadSectors(lbn, 1, sector.data(), sector.size()) || !inside);
        require(cdvdReadSectors(uint32_t(lbn + sectors - 1), 1, sector.data(), sector.size()) || !inside);
    }
    return 0;
}

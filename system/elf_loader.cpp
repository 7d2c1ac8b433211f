/*
 * Loads a 32-bit MIPS executable into guest memory and prepares the runtime to start at its entry
 * point. loadElf checks the file header, then takes the program headers in order, validating each
 * segment before copying it and gathering the image end and address span. Those feed the heap
 * placement and the module record. The file is then opened a second time for its CRC, which helps
 * choose the ROM profile, and the IOP reset and load hooks come last. A failure prints a message
 * and returns false, but what was already written to the runtime or guest memory stays.
 */
#include "runtime/elf_loader.h"

#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>
#include <memory>
#include <sstream>
#include <vector>

#include "io/rom_profile.h"
#include "iop/elf_load_hooks.h"
#include "platform/platform.h"
#include "runtime/io_paths.h"
#include "runtime/memory_map.h"
#include "runtime/ps2_runtime.h"

namespace {

constexpr uint64_t kElfHeaderSize = 52;
constexpr uint64_t kProgramHeaderSize = 32;
constexpr uint32_t kPtLoad = 1;
constexpr uint32_t kPfExecute = 1;
constexpr uint32_t kDefaultImageBase = 0x100000;
constexpr uint32_t kHeapLimit = 0x1FF8000;   // the top-down stack area starts here
constexpr uint32_t kRdramTop = memory_map::kRdramSize;
constexpr size_t kCrcBlockSize = 16 * 1024;

// Closes the file on every path out of loadElf.
struct FileCloser {
    void operator()(std::FILE* f) const {
        if (f) std::fclose(f);
    }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

uint16_t readU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
// Each byte is widened to unsigned before the shift, since a promoted int shifted by 24 could run
// into the sign bit. Building values bytewise also makes the result independent of the host's byte
// order.
uint32_t readU32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

bool fail(const std::string& message) {
    std::cerr << message << std::endl;
    return false;
}

std::string hex(uint64_t value) {
    std::ostringstream out;
    out << std::hex << value;
    return out.str();
}

bool seekTo(std::FILE* f, uint64_t offset) {
    return fseeko(f, static_cast<off_t>(offset), SEEK_SET) == 0;
}

bool readAt(std::FILE* f, uint64_t offset, void* dst, size_t size) {
    if (!seekTo(f, offset)) return false;
    return std::fread(dst, 1, size, f) == size;
}

std::string fileNameOf(const std::string& path) {
    const size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A pipe or a device named as the executable would block the open (and then the start-up)
// or read as garbage: only a regular file is opened.
FilePtr openElfFile(const std::string& path) {
    const int fd = platform::openRegularFileForReading(path);
    if (fd < 0) return FilePtr();
    std::FILE* f = ::fdopen(fd, "rb");
    // fdopen takes over the descriptor only when it succeeds. On failure it must be closed here,
    // while on success the FilePtr closes both together.
    if (!f) ::close(fd);
    return FilePtr(f);
}

// The file's CRC-32 (the zlib polynomial), read afresh in blocks so the whole file is
// covered whatever the segments referenced.
bool fileCrc32(const std::string& path, uint32_t& crc) {
    FilePtr file = openElfFile(path);
    if (!file) return false;
    std::vector<uint8_t> block(kCrcBlockSize);
    uLong value = crc32(0L, Z_NULL, 0);
    for (;;) {
        const size_t got = std::fread(block.data(), 1, block.size(), file.get());
        if (got > 0) value = crc32(value, block.data(), static_cast<uInt>(got));
        // A short block means either the end or an error, and ferror tells them apart. A file of
        // exactly 32 KiB takes a third pass that reads 0 bytes. On an error crc is left as the
        // caller had it.
        if (got < block.size()) {
            if (std::ferror(file.get())) return false;
            break;
        }
    }
    crc = static_cast<uint32_t>(value);
    return true;
}

// Puts the heap 0x1000 bytes above the image, rounded up to 16: an image end of 0x2A4C34 gives
// 0x2A5C34, then 0x2A5C40. From 0x1FFF001 on, the sum would pass the end of RDRAM, so the top is
// used instead.
void placeHeap(PS2Runtime& runtime, uint32_t imageEnd) {
    uint32_t heapStart = imageEnd >= 0x1FFF001 ? kRdramTop : imageEnd + 0x1000;
    heapStart = (heapStart + 15u) & ~15u;
    GuestHeapState& heap = runtime.heap();
    {
        std::lock_guard<std::mutex> lock(heap.heapMutex);
        // A heap that is already set up keeps its bounds. For an image reaching past kHeapLimit,
        // base and end are both kHeapLimit, which leaves an empty heap rather than a reversed one.
        if (!heap.setUp) {
            const uint32_t base = std::min(heapStart, kHeapLimit);
            heap.configuredBase = base;
            heap.heapStart = base;
            heap.highWater = base;
            heap.heapEnd = kHeapLimit;
        }
    }
    {
        std::lock_guard<std::mutex> lock(heap.topMutex);
        // The top area is reset on each load, even when the heap above was kept. Its floor rises
        // with a large image: an end of 0x1FF9000 gives a heapStart of 0x1FFA000, which is above
        // kHeapLimit and becomes the floor.
        heap.topFloor = std::min(std::max(heapStart, kHeapLimit), kRdramTop);
        heap.top = kRdramTop;
    }
}

}  // namespace

bool loadElf(PS2Runtime& runtime, const std::string& path) {
    // First, so the path configuration follows the executable even when loading fails.
    configureIoPaths(path);

    FilePtr file = openElfFile(path);
    if (!file) return fail("Failed to open ELF file: " + path);

    // The length is measured once here, and the later checks on the header table and segment
    // payloads compare against it.
    if (fseeko(file.get(), 0, SEEK_END) != 0) return fail("Failed to read ELF header from: " + path);
    const off_t endOffset = ftello(file.get());
    if (endOffset < 0) return fail("Failed to read ELF header from: " + path);
    const uint64_t fileSize = static_cast<uint64_t>(endOffset);
    if (fileSize < kElfHeaderSize) return fail("ELF file is too small: " + path);

    uint8_t header[kElfHeaderSize];
    if (!readAt(file.get(), 0, header, sizeof(header))) return fail("Failed to read ELF header from: " + path);

    if (readU32(header) != 0x464C457Fu) return fail("Invalid ELF magic number");
    if (header[4] != 1 || header[5] != 1) return fail("Unsupported ELF format (expected 32-bit little-endian).");
    const uint16_t type = readU16(header + 16);
    const uint16_t machine = readU16(header + 18);
    // Machine 8 is MIPS and type 2 is a fixed-address executable, so relocatable objects and
    // shared objects are refused.
    if (machine != 8 || type != 2) return fail("Not a MIPS executable ELF file");
    const uint32_t entry = readU32(header + 24);
    const uint32_t phoff = readU32(header + 28);
    const uint16_t phentsize = readU16(header + 42);
    const uint16_t phnum = readU16(header + 44);
    // Entries larger than 32 bytes are accepted: the loop steps by phentsize but reads just the
    // first 32 bytes of each. A file with no entries passes here and fails after the loop, as
    // nothing was loaded.
    if (phnum != 0 && phentsize < kProgramHeaderSize)
        return fail("Unsupported ELF program-header entry size: " + std::to_string(phentsize));
    // Every bound below is computed in 64 bits: a crafted 32-bit field must not wrap
    // past the file size or past the end of guest memory.
    if (static_cast<uint64_t>(phoff) + static_cast<uint64_t>(phentsize) * phnum > fileSize)
        return fail("ELF program-header table is out of range.");

    // Set before any segment is read, so a load that fails further down still leaves the new entry
    // point in these three places.
    runtime.bootContext().pc = entry;
    runtime.registerMirror.pc = entry;
    runtime.loadedEntryPoint = entry;

    PS2Memory& memory = runtime.memory();
    bool anyLoaded = false;
    uint32_t imageEnd = kDefaultImageBase;
    uint32_t lowestVaddr = 0xFFFFFFFFu;
    uint64_t highestEnd = 0;

    for (uint32_t i = 0; i < phnum; ++i) {
        const std::string index = std::to_string(i);
        const uint64_t offset = static_cast<uint64_t>(phoff) + static_cast<uint64_t>(i) * phentsize;
        if (offset + kProgramHeaderSize > fileSize) return fail("ELF program header " + index + " is out of range.");
        uint8_t ph[kProgramHeaderSize];
        if (!readAt(file.get(), offset, ph, sizeof(ph))) return fail("Failed to read ELF program header " + index);

        const uint32_t pType = readU32(ph + 0);
        const uint32_t pOffset = readU32(ph + 4);
        const uint32_t pVaddr = readU32(ph + 8);
        const uint32_t pFilesz = readU32(ph + 16);
        const uint32_t pMemsz = readU32(ph + 20);
        const uint32_t pFlags = readU32(ph + 24);
        // Skipped before the checks below, so an odd offset or size in a segment that takes no
        // memory cannot fail the load.
        if (pType != kPtLoad || pMemsz == 0) continue;

        // The zero fill below subtracts filesz from memsz without a sign, so a larger filesz would
        // wrap to a huge length.
        if (pFilesz > pMemsz) return fail("ELF segment " + index + " has filesz > memsz.");
        if (static_cast<uint64_t>(pOffset) + pFilesz > fileSize)
            return fail("ELF segment " + index + " exceeds file bounds.");

        uint32_t translated = 0;
        bool toScratchpad = false;
        try {
            translated = memory.translateOrThrow(pVaddr, &toScratchpad);
        } catch (const std::exception& e) {
            return fail("Failed to translate ELF segment " + index + " virtual address 0x" + hex(pVaddr) + ": " +
                        e.what());
        }

        // The destination comes from the same translation that produced the offset, so
        // the scratchpad's KSEG aliases (0xF0000000...) land in the scratchpad too.
        const uint64_t limit = toScratchpad ? PS2Memory::kScratchpadSize : PS2Memory::kRdramSize;
        // Measured from the translated offset, not the virtual address. An offset of 0x100000 with
        // a memsz of 0x50000 ends at 0x150000. The whole memsz must fit, because the part beyond
        // the file bytes is written too.
        const uint64_t end = static_cast<uint64_t>(translated) + pMemsz;
        const std::string exceeds = "ELF segment " + index + " exceeds " + (toScratchpad ? "scratchpad" : "RDRAM") +
                                    " bounds (vaddr=0x" + hex(pVaddr) + " memsz=0x" + hex(pMemsz) + ").";
        if (end > limit) return fail(exceeds);
        uint8_t* base = toScratchpad ? memory.getScratchpad() : memory.getRDRAM();
        if (!base) return fail("ELF segment " + index + " has no destination memory backing.");
        // RDRAM may have been allocated smaller than the full 32 MiB.
        if (!toScratchpad && end > memory.rdramSize()) return fail(exceeds);

        uint8_t* dst = base + translated;
        if (pFilesz != 0) {
            // Reads straight into guest memory without a staging buffer, so a short read fails the
            // load with part of the segment already in place.
            if (!seekTo(file.get(), pOffset) || std::fread(dst, 1, pFilesz, file.get()) != pFilesz)
                return fail("Failed to read ELF segment " + index + " payload.");
        }
        // Clears the part that has no bytes in the file. With filesz 0x4000 and memsz 0x6000,
        // 0x2000 bytes are zeroed from dst + 0x4000; with filesz 0 the whole segment is.
        std::memset(dst + pFilesz, 0, pMemsz - pFilesz);

        // Scratchpad offsets belong to another memory and say nothing about where free RDRAM
        // begins, so they do not move the heap.
        if (!toScratchpad) imageEnd = std::max<uint32_t>(imageEnd, static_cast<uint32_t>(end));
        // Registered by virtual address and for the file bytes alone, leaving out the zeroed tail.
        // A range whose end does not fit in 32 bits is left unregistered, since the end passed
        // below would wrap.
        if ((pFlags & kPfExecute) != 0 && pFilesz != 0 && static_cast<uint64_t>(pVaddr) + pFilesz <= 0xFFFFFFFFu)
            memory.registerCodeRegion(pVaddr, pVaddr + pFilesz);

        anyLoaded = true;
        lowestVaddr = std::min(lowestVaddr, pVaddr);
        highestEnd = std::max<uint64_t>(highestEnd, std::min<uint64_t>(static_cast<uint64_t>(pVaddr) + pMemsz,
                                                                        0xFFFFFFFFu));
    }
    file.reset();

    if (!anyLoaded) return fail("ELF contains no loadable PT_LOAD segments.");

    placeHeap(runtime, imageEnd);

    LoadedModuleRecord record;
    record.name = fileNameOf(path);
    record.baseAddress = lowestVaddr;
    // The span runs from the lowest start to the highest end, gaps included. Segments at
    // 0x100000-0x150000 and 0x200000-0x210000 give 0x110000.
    record.size = highestEnd > lowestVaddr ? highestEnd - lowestVaddr : 0;
    record.flag = 1;
    runtime.loadedModules.push_back(record);

    uint32_t crc = 0;
    const bool crcValid = fileCrc32(path, crc);
    // Not fatal: the profile is then chosen with a CRC of 0, and crcValid lets the load hooks tell
    // this 0 from a computed one.
    if (!crcValid) {
        std::cerr << "[qorvIOP] failed to compute ELF CRC32 for '" << path << "'" << std::endl;
        crc = 0;
    }

    std::string error;
    if (!selectRomProfile(runtime.romProfiles(), RomProfileRequest{record.name, entry, crc}, error))
        return fail("[ROM0] failed to configure profile: " + error);

    runtime.resetIop();
    runElfLoadHooks(runtime, path, entry, crc, crcValid);
    return true;
}

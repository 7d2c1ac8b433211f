#pragma once
// IRX placement: checks and lays out a MIPS ELF image (the IRX types 0xFF80 / 0xFF81 or
// ET_EXEC) in IOP RAM, applies its MIPS relocations and finds its entry point and gp.
// IRX images are outside input: every size and offset is checked in 64 bits against the
// image and against RAM before it is used.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qorv::iop {
class IopHost;
}

namespace qorv::iop::detail {

class IopMemory;

enum IrxLoadStatus : uint8_t {
    kIrxLoaded = 0,
    kIrxNotMips = 1,
    kIrxArenaFull = 2,
    kIrxBad = 3,
};

struct IrxLoadInfo {
    uint8_t status = kIrxBad;
    uint32_t base = 0;
    uint32_t size = 0;  // bytes reserved, a multiple of 256
    uint32_t entry = 0;
    uint32_t gp = 0;
    uint32_t nextArenaCursor = 0;
    bool relocationsOk = true;
    std::string error;  // why a status-3 image was refused
};

// A range of IOP RAM already taken by a loaded module.
struct IopRange {
    uint32_t begin = 0;
    uint32_t end = 0;
};

constexpr uint32_t kIrxArenaBegin = 0x10000;
constexpr uint32_t kIrxArenaEnd = 0x120000;  // where the IOP heap begins
constexpr uint64_t kIrxMaxImage = 0x4000000;  // 64 MiB

// The 40-byte section header as the loader keeps it (sh_addr updated by placement).
struct IrxSection {
    uint32_t name = 0, type = 0, flags = 0, addr = 0, offset = 0, size = 0, link = 0, info = 0, addralign = 0,
             entsize = 0;
};

// Places the image. `occupied` are the ranges of modules already loaded: relocatable
// images are placed past any of them they would overlap, and an executable that stays
// where it was linked is refused when it overlaps one, a heap block or the nested-call
// stacks above the heap (the heap part of its range is then reserved in the heap).
IrxLoadInfo parseIrxElf(std::span<const uint8_t> image, IopMemory& memory, uint32_t arenaCursor,
                        std::span<const IopRange> occupied = {});

bool applyIrxRelocations(std::span<const IrxSection> sections, std::span<const uint8_t> image, uint32_t bias,
                         uint32_t base, bool isIrx, IopMemory& memory);

// Reads the whole host file a guest path resolves to (1 byte to 64 MiB). A path the
// host does not resolve is not opened.
bool readIrxFile(IopHost& host, std::string_view guestPath, std::vector<uint8_t>& out);
// Reads an image from EE memory, its length worked out from its headers.
bool readIrxFromEeMemory(IopHost& host, uint32_t eeAddress, std::vector<uint8_t>& out);

// The name a module is recorded under: the part after the last '/', '\' or ':'.
std::string irxModuleName(std::string_view path);

// The start routine's (argc, argv) block: argv[] of argc + 1 words (argv[argc] = 0) and
// then the strings, argv[0] the module name and the rest the NUL-separated argument
// bytes. Answers the bytes of the block laid out for IOP address `at`.
std::vector<uint8_t> buildIrxArgv(uint32_t at, std::string_view moduleName, const uint8_t* args, uint32_t length,
                                  uint32_t& argc);

}  // namespace qorv::iop::detail

/*
 * Loads a guest ELF from a host file directly into emulated memory. The two stubs read their
 * arguments and pass them to SifLoadElfPart, which turns the guest path into a host path, checks
 * the ELF header, then places the loadable segments one by one and finally writes the entry, gp
 * and sp words for the guest. Path resolution answers an empty string for a refusal, and the
 * loader turns that into -1. Segments are written as they are met, so a failure part way leaves
 * the earlier ones in guest memory.
 */
#include "iop/sif/sif_elf_load.h"

#include <atomic>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>
#include <vector>

#include "iop/core/module_path.h"
#include "iop/sif/sif_module_registry.h"
#include "runtime/guest_memory_access.h"
#include "runtime/guest_stub.h"
#include "runtime/host_path_lookup.h"
#include "runtime/io_paths.h"
#include "runtime/memory_map.h"
#include "runtime/ps2_runtime.h"

namespace fs = std::filesystem;

namespace ps2_stubs {

namespace {

constexpr uint32_t kNameLimit = 252;
constexpr uint32_t kMaxFailureLines = 16;
constexpr uint64_t kScratchpadBytes = memory_map::kScratchpadSize;
constexpr uint64_t kRdramBytes = memory_map::kRdramSize;
// Counts failures across all loads. fetch_add answers the old value, so the first 16 failures
// print a line and later ones are silent.
std::atomic<uint32_t> gFailureLines{0};

uint16_t u16At(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t u32At(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// All or nothing: a short read counts as failure, though `out` may already be partly written. The
// offset is checked first because off_t is signed.
bool readAt(std::FILE* f, uint64_t offset, void* out, size_t n) {
    if (offset > static_cast<uint64_t>(INT64_MAX)) return false;
    if (fseeko(f, static_cast<off_t>(offset), SEEK_SET) != 0) return false;
    return std::fread(out, 1, n, f) == n;
}

std::string workingFolder() {
    std::error_code ec;
    // The error_code form does not throw; if the folder cannot be read, "." still gives a usable
    // relative root.
    const fs::path cwd = fs::current_path(ec);
    return ec ? std::string(".") : cwd.lexically_normal().string();
}

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

}  // namespace

std::string joinHostPath(const std::string& root, const std::string& relative) {
    const std::string rel = normalizeGuestPath(relative);
    // An empty relative part names the root itself, for example when the guest path is just "/".
    if (rel.empty()) return fs::path(root).lexically_normal().string();
    // A relative part that folds to something rooted or still climbing would leave the
    // root ("host0:../../etc/passwd").
    if (!isRelativeHostPathSafe(rel)) return "";
    // With root "/game", the relative part "\DATA\..\MAIN.ELF" becomes "/game/MAIN.ELF".
    return (fs::path(root) / fs::path(rel).lexically_normal()).lexically_normal().string();
}

std::string sifMemoryCardRoot() { return memoryCardRootDir(0).string(); }

std::string resolveSifHostPath(const std::string& guestPath) {
    if (guestPath.empty()) return "";
    const qorv::iop::ModulePath p = qorv::iop::parseModulePath(guestPath);
    const IoPathConfig& c = getIoPathConfig();
    // Picks the first that is set: the device's own root, the base folder, then the working
    // folder.
    auto rootOr = [&](const fs::path& first) {
        if (!first.empty()) return first.string();
        if (!c.baseFolder.empty()) return c.baseFolder.string();
        return workingFolder();
    };
    switch (p.kind) {
        case qorv::iop::ModuleDeviceKind::Host: return joinHostPath(rootOr(c.hostRoot), p.path);
        case qorv::iop::ModuleDeviceKind::Cdrom: return joinHostPath(rootOr(c.cdRoot), p.path);
        case qorv::iop::ModuleDeviceKind::Mc: return joinHostPath(sifMemoryCardRoot(), p.path);
        case qorv::iop::ModuleDeviceKind::Native: return fs::path(p.path).lexically_normal().string();
        default: return "";
    }
}

std::optional<uint32_t> readMipsRegInfoGp(std::FILE* f, const uint8_t h[52]) {
    // Table offsets are widened to 64 bits so that offset plus index times entry size cannot wrap.
    const uint64_t phoff = u32At(h + 28), shoff = u32At(h + 32);
    const uint16_t phentsize = u16At(h + 42), phnum = u16At(h + 44), shentsize = u16At(h + 46),
                   shnum = u16At(h + 48);
    std::optional<uint64_t> block;
    for (uint32_t i = 0; i < phnum && !block; ++i) {
        uint8_t ph[32];
        if (!readAt(f, phoff + uint64_t{i} * phentsize, ph, sizeof ph)) return std::nullopt;
        // A block under 24 bytes is passed over, since the gp word is read from bytes 20 to 23.
        // Once one is found, `!block` ends this loop and skips the section search.
        if (u32At(ph) == 0x70000000u && u32At(ph + 16) >= 24) block = u32At(ph + 4);
    }
    for (uint32_t j = 0; j < shnum && !block; ++j) {
        uint8_t sh[40];
        if (!readAt(f, shoff + uint64_t{j} * shentsize, sh, sizeof sh)) return std::nullopt;
        // Section headers are laid out differently: type at 4, file offset at 16 and size at 20,
        // against 0, 4 and 16 in a program header.
        if (u32At(sh + 4) == 0x70000006u && u32At(sh + 20) >= 24) block = u32At(sh + 16);
    }
    if (!block) return std::nullopt;
    uint8_t reginfo[24];
    if (!readAt(f, *block, reginfo, sizeof reginfo)) return std::nullopt;
    return u32At(reginfo + 20);
}

int32_t SifLoadElfPart(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime, uint32_t pathAddr,
                       const std::string& /*section: every loadable segment is loaded*/, uint32_t execData) {
    if (!rdram || !ctx) return -1;
    const std::string path = readGuestCString(rdram, pathAddr, kNameLimit);
    if (path.empty()) return -1;
    const std::string host = resolveSifHostPath(path);
    if (host.empty()) return -1;
    auto fail = [&](const char* reason) {
        if (gFailureLines.fetch_add(1, std::memory_order_relaxed) < kMaxFailureLines)
            std::fprintf(stderr, "[SifLoadElfPart] failed path=\"%s\" host=\"%s\" reason=%s\n", path.c_str(),
                         host.c_str(), reason);
        return -1;
    };
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(host.c_str(), "rb"));
    if (!file) return fail("failed to open ELF");
    std::FILE* f = file.get();
    uint8_t h[52];
    if (!readAt(f, 0, h, sizeof h)) return fail("failed to read ELF header");
    // The literal is split because E is a hex digit and would otherwise be read as part of the \x
    // escape. Machine 8 is MIPS and type 2 is an executable.
    if (std::memcmp(h, "\x7F" "ELF", 4) != 0 || u16At(h + 18) != 8 || u16At(h + 16) != 2)
        return fail("not a MIPS executable ELF");
    const uint64_t phoff = u32At(h + 28);
    const uint16_t phentsize = u16At(h + 42), phnum = u16At(h + 44);
    bool loaded = false;
    for (uint32_t i = 0; i < phnum; ++i) {
        uint8_t ph[32];
        if (!readAt(f, phoff + uint64_t{i} * phentsize, ph, sizeof ph)) return fail("failed to read ELF program headers");
        const uint32_t type = u32At(ph), offset = u32At(ph + 4), vaddr = u32At(ph + 8), filesz = u32At(ph + 16),
                       memsz = u32At(ph + 20);
        // Type 1 is a loadable segment. Empty ones are skipped and do not set `loaded`, so a file
        // with nothing else fails below.
        if (type != 1 || memsz == 0) continue;
        // The destination is checked for memsz bytes only, and memsz - filesz below would wrap if
        // filesz were larger.
        if (filesz > memsz) return fail("ELF segment filesz > memsz");
        uint8_t* destination = nullptr;
        const uint32_t low = vaddr & 0x7FFFFFFFu;
        // One unsigned compare covers both ends: an address below the base wraps to a large value
        // and fails it.
        if (runtime && low - memory_map::kScratchpadBase < kScratchpadBytes) {
            const uint64_t off = low - memory_map::kScratchpadBase;
            // A segment may start inside and run past the end: offset 0x3FF0 with memsz 0x20
            // reaches 0x4010, beyond the 16 KiB scratchpad.
            if (off + memsz > kScratchpadBytes) return fail("ELF scratchpad segment out of range");
            destination = guestToHostPointer(rdram, memory_map::kScratchpadBase + static_cast<uint32_t>(off), memsz);
            if (!destination) return fail("ELF scratchpad segment out of range");
        } else {
            // This plain mapping is what counts when there is no runtime to translate the address.
            uint32_t phys = memory_map::rdramIndex(vaddr);
            bool scratch = false;
            // An address the translation cannot map (an unmapped TLB page) is refused
            // like any other out-of-range segment.
            if (runtime && !runtime->memory().translate(vaddr, phys, &scratch)) return fail("ELF RDRAM segment out of range");
            // Added in 64 bits: 0x01000000 + 0xFF800000 would wrap to 0x00800000 in 32 bits and
            // look in range.
            if (scratch || uint64_t{phys} + memsz > kRdramBytes) return fail("ELF RDRAM segment out of range");
            destination = guestToHostPointer(rdram, phys, memsz);
            if (!destination) return fail("ELF RDRAM segment out of range");
        }
        if (filesz != 0 && !readAt(f, offset, destination, filesz)) return fail("failed to read ELF segment payload");
        // Clears the part the file does not supply: filesz 0x300 and memsz 0x500 zero 0x200 bytes
        // from offset 0x300.
        std::memset(destination + filesz, 0, memsz - filesz);
        loaded = true;
    }
    if (!loaded) return fail("ELF has no loadable segments");
    const std::optional<uint32_t> gp = readMipsRegInfoGp(f, h);
    // A missing or zero gp falls back to the caller's own gp; sp is always the caller's.
    const uint32_t exec[4] = {u32At(h + 24), gp && *gp != 0 ? *gp : guestGpr32(*ctx, r5900::kRegGp),
                              guestGpr32(*ctx, r5900::kRegSp), 0};
    file.reset();
    if (execData != 0) {
        uint8_t* out = guestToHostPointer(rdram, execData, sizeof exec);
        // The segments are already loaded here, so -1 means only that the result block could not
        // be written.
        if (!out) return -1;
        std::memcpy(out, exec, sizeof exec);
    }
    return 0;
}

void sceSifLoadElfPartStub(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime) {
    // A null rdram or name address reads as "", and SifLoadElfPart itself answers -1 for a null
    // rdram.
    std::string section = readGuestCString(rdram, argU32(ctx, 1), kNameLimit);
    if (section.empty()) section = "all";
    setResultS32(ctx, SifLoadElfPart(rdram, &ctx, &runtime, argU32(ctx, 0), section, argU32(ctx, 2)));
}

void sceSifLoadElfStub(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime) {
    setResultS32(ctx, SifLoadElfPart(rdram, &ctx, &runtime, argU32(ctx, 0), "all", argU32(ctx, 1)));
}

}  // namespace ps2_stubs

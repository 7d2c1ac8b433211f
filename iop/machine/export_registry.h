#pragma once
// IOP library calls. IRX modules call the IOP kernel libraries through import stubs in
// their own image (jr ra; addiu zero, zero, N under an import table header). A stub is
// recognised when the machine is about to run it, its call description cached, and the
// call served by a host handler of the library or by a function another loaded module
// exports. The ExportRegistry keeps those export tables and the stub cache.
//
// Handler contract (every library): arguments a0-a3 from the caller's registers, a fifth
// and sixth at sp+16 / sp+20; the result in v0; true = served, false = not served (v0 left
// as it was). A callback address is kept with the caller's gp. A handler that blocks the
// calling thread sets yieldRequested.

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "iop/machine/iop_cpu_state.h"
#include "iop/machine/iop_memory.h"

namespace qorv::iop::detail {

enum LibraryId : uint8_t {
    kLibSysmem = 1,
    kLibCdvdman = 2,
    kLibLoadcore = 3,
    kLibThbase = 4,
    kLibThsemap = 5,
    kLibThevent = 6,
    kLibSifcmd = 7,
    kLibIntrman = 8,
    kLibModload = 10,
    kLibIoman = 11,
    kLibSifman = 12,
    kLibVblank = 13,
    kLibTimrman = 14,
    kLibDmacman = 15,
    kLibStdio = 16,
    kLibSysclib = 17,
    kLibHeaplib = 18,
    kLibOther = 19,
};

LibraryId importLibraryId(const char* name, size_t length);

struct ImportCall {
    const char* name = nullptr;  // 0 to 8 characters, not NUL-terminated
    size_t nameLength = 0;
    uint16_t functionNumber = 0;
    uint16_t version = 0;
    uint8_t libraryId = kLibOther;
    std::string_view libraryName() const { return {name, nameLength}; }
};

struct ExportEntry {
    uint32_t tableAddress = 0;
    uint16_t version = 0;
    std::string name;
    std::vector<uint32_t> functions;
};


struct PendingExportState {
    std::map<uint32_t, ExportEntry> entries;
};

class ExportRegistry {
public:
    static constexpr uint32_t kImportMagic = 0x41E00000;
    static constexpr uint32_t kExportMagic = 0x41C00000;
    static constexpr uint32_t kVersionGiven = 0x10000;

    explicit ExportRegistry(IopMemory& memory);
    ~ExportRegistry();
    // Cached calls point at names inside the registry.
    ExportRegistry(const ExportRegistry&) = delete;
    ExportRegistry& operator=(const ExportRegistry&) = delete;

    // Recognises the stub at pc (its second word given); the call stays valid until the
    // next resolveImportStub. A stub described before, with no store since, is served
    // from its cached description inline.
    bool resolveImportStub(uint32_t pc, uint32_t secondWord, ImportCall& call) {
        const ImportCall* known = findImportStub(pc, secondWord);
        if (known) call = *known;
        return known != nullptr;
    }
    // The same, answering the cached description itself (null for no stub).
    const ImportCall* findImportStub(uint32_t pc, uint32_t secondWord) {
        const ImportCall* known = cachedImport(pc);
        return known && cache_[slotOf(pc)].secondWord == secondWord ? known : describeImportStub(pc, secondWord);
    }
    // The description of the stub at pc made before, when no store has changed code
    // since: the words at pc are then those it was made from (a store into them counts as
    // one), so a caller need not read them again. Valid until the next look-up.
    const ImportCall* cachedImport(uint32_t pc) const {
        const CacheEntry& c = cache_[slotOf(pc)];
        if (!(memory_.codeUnchanged(codeWatch_) && c.address == (pc & IopMemory::kAddressMask) &&
              c.generation == generation_))
            return nullptr;
        return &c.call;
    }

    bool registerTable(uint32_t address);
    bool releaseTable(uint32_t address);
    const ExportEntry* findLibrary(std::string_view name, uint32_t versionKey) const;
    uint32_t findTableAddress(std::string_view name, uint32_t versionKey) const;
    uint32_t resolve(const ImportCall& call) const;
    int32_t setTableMode(uint32_t address, uint32_t mode);
    void reset();
    size_t size() const { return entries_.size(); }
    uint64_t generation() const { return generation_; }

    // Appends nothing and fails with the refusal line in `error` when more tables are
    // registered than the reader accepts (4096).
    bool writeState(std::vector<uint8_t>& out, std::string* error = nullptr) const;
    std::unique_ptr<PendingExportState> parseState(const uint8_t* data, size_t size, size_t& position) const;
    void commitState(std::unique_ptr<PendingExportState> state);
    bool readState(const uint8_t* data, size_t size, size_t& position);

private:
    // A cache line each: one entry is one line to read, and its offset a shift of the slot.
    struct alignas(64) CacheEntry {
        uint32_t address = 0xFFFFFFFF;
        uint32_t secondWord = 0;
        uint32_t low = 0;  // the table header: the description is made from [low, address + 8)
        uint64_t generation = 0;
        ImportCall call;  // its name is `name`
        char name[8] = {};
    };
    static uint32_t slotOf(uint32_t pc) { return (pc >> 2) & 0x7FF; }
    void clearCache();
    const ImportCall* describeImportStub(uint32_t pc, uint32_t secondWord);

    IopMemory& memory_;
    std::map<uint32_t, ExportEntry> entries_;
    std::array<CacheEntry, 2048> cache_{};
    IopMemory::CodeWatch codeWatch_;
    uint64_t generation_ = 1;
};

// The loader library (loadcore): export registration and look-up.
class LoadcoreHle {
public:
    LoadcoreHle(IopMemory& memory, ExportRegistry& registry) : memory_(memory), registry_(registry) {}
    bool handle(uint16_t function, IopCpuState& cpu);

private:
    IopMemory& memory_;
    ExportRegistry& registry_;
};

}  // namespace qorv::iop::detail

/*
 * Links IOP library imports to exports by reading both kinds of table out of guest RAM. A stub is
 * traced back to its import header and described in a cache slot; resolve then matches that
 * description against the export tables, kept by address, and yields a guest function.
 * Descriptions depend on the RAM words they came from and on a generation count, so a store into
 * those words, a reset or a restored state drops them. The loadcore handler offers guest code the
 * same registration and look-up.
 */
#include "iop/machine/export_registry.h"

#include <cctype>
#include <cstring>

#include "platform/byte_stream.h"
#include "platform/state_limits.h"
#include "iop/machine/iop_memory.h"
#include "iop/machine/state_piece.h"

namespace qorv::iop::detail {

namespace {

constexpr uint32_t kRam = IopMemory::kRamSize;
constexpr uint32_t kStateVersion = 1;
constexpr uint32_t kMaxStateEntries = 4096;
constexpr uint32_t kMaxStateName = 256;
constexpr uint32_t kMaxStateFunctions = 4096;
constexpr size_t kMaxExportFunctions = 1024;

// Ignores case. The casts matter because tolower is undefined for negative values, which a plain
// char above 0x7F can be.
bool sameName(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
    return true;
}

// The caller must ensure that at + 8 lies within RAM. A name of eight characters fills its field
// without a NUL, so the count has to end it.
std::string tableName(const IopMemory& m, uint32_t at) {
    std::string name;
    for (uint32_t i = 0; i < 8 && m.ram()[at + i]; ++i) name.push_back(static_cast<char>(m.ram()[at + i]));
    return name;
}

}  // namespace

// Both "thbase" and "threadman" give kLibThbase. A null name is taken as empty and, like an
// unlisted one, gives kLibOther.
LibraryId importLibraryId(const char* name, size_t length) {
    static constexpr struct {
        const char* name;
        LibraryId id;
    } kTable[] = {{"sysmem", kLibSysmem},   {"cdvdman", kLibCdvdman}, {"loadcore", kLibLoadcore},
                  {"thbase", kLibThbase},   {"threadman", kLibThbase}, {"thsemap", kLibThsemap},
                  {"thevent", kLibThevent}, {"sifcmd", kLibSifcmd},   {"intrman", kLibIntrman},
                  {"modload", kLibModload}, {"ioman", kLibIoman},     {"sifman", kLibSifman},
                  {"vblank", kLibVblank},   {"timrman", kLibTimrman}, {"dmacman", kLibDmacman},
                  {"stdio", kLibStdio},     {"sysclib", kLibSysclib}, {"heaplib", kLibHeaplib}};
    const std::string_view asked(name ? name : "", name ? length : 0);
    for (const auto& e : kTable)
        if (sameName(asked, e.name)) return e.id;
    return kLibOther;
}


ExportRegistry::ExportRegistry(IopMemory& memory) : memory_(memory) {}
ExportRegistry::~ExportRegistry() = default;

void ExportRegistry::clearCache() {
    for (auto& e : cache_) e = CacheEntry{};
}

void ExportRegistry::reset() {
    entries_.clear();
    clearCache();
    ++generation_;
}

// Slow path of findImportStub, for a slot without a current description of this stub. Null means
// that pc is no import stub; nothing is cached for that answer, so the next call scans again.
const ImportCall* ExportRegistry::describeImportStub(uint32_t pc, uint32_t secondWord) {
    const uint32_t s = pc & IopMemory::kAddressMask;
    // Descriptions made from words a store has since changed go; the others stay.
    if (!memory_.catchUp(codeWatch_, [&](uint32_t begin, uint32_t end) {
            // Both ranges are half-open: an entry with low 0x1000 and address 0x1020 covers up to
            // 0x1028, so a store starting at 0x1028 leaves it alone.
            for (auto& e : cache_)
                if (e.address != 0xFFFFFFFF && e.low < end && begin < e.address + 8) e = CacheEntry{};
        }))
        clearCache();
    // Stubs 0x2000 bytes apart share a slot, hence the comparison of the full address; the stub
    // described last takes the slot.
    CacheEntry& c = cache_[slotOf(pc)];
    if (!(c.address == s && c.secondWord == secondWord && c.generation == generation_)) {
        if (s >= kRam || s + 8 > kRam) return nullptr;
        // Lowest first-stub address to try, leaving 20 bytes for the header below it. For s =
        // 0x20000 this is 0x10014, which puts the lowest header at 0x10000.
        const uint32_t low = s > 0x10000 ? s - 65516 : 20;
        uint32_t d = s & ~3u;
        if (d < low) return nullptr;
        bool found = false;
        // The table header lies at most 64 KiB below the stub, with nonzero stub pairs
        // all the way from its first stub to this one.
        for (;; d -= 4) {
            // Here d is a candidate for the first stub and the header starts at d - 20. Stubs are
            // 8 bytes long, so with d = 0x1014 a stub at 0x1024 fits the table and one at 0x1020
            // does not.
            if (readIopWord(memory_, d - 20) == kImportMagic && (s - d) % 8 == 0) {
                bool ok = true;
                for (uint32_t x = d; x < s; x += 8) {
                    if (x + 7 >= kRam || (readIopWord(memory_, x) == 0 && readIopWord(memory_, x + 4) == 0)) {
                        ok = false;
                        break;
                    }
                }
                if (ok) {
                    found = true;
                    break;
                }
            }
            if (d < low + 4) break;
        }
        if (!found) return nullptr;
        // Marks header, name and stubs up to this one as code, so that a store into them is
        // noticed by codeWatch_ and drops the description.
        memory_.markCode(d - 20, s + 8);
        c = CacheEntry{};
        c.address = s;
        c.low = d - 20;
        c.secondWord = secondWord;
        c.generation = generation_;
        c.call.functionNumber = static_cast<uint16_t>(secondWord & 0xFFFF);
        std::memcpy(&c.call.version, memory_.ram() + d - 12, 2);
        std::memcpy(c.name, memory_.ram() + d - 8, 8);
        // Points into this very entry, so a filled entry must not be copied or moved to another
        // slot.
        c.call.name = c.name;
        c.call.nameLength = strnlen(c.name, 8);
        c.call.libraryId = importLibraryId(c.name, c.call.nameLength);
    }
    return &c.call;
}

// Copies the function list up to its zero word or the end of RAM, so later stores into the table
// go unseen until it is registered again. The same address replaces its earlier entry. No
// generation change is needed, since resolve searches the tables anew on each call.
bool ExportRegistry::registerTable(uint32_t address) {
    const uint32_t p = address & IopMemory::kAddressMask;
    if (p > 0x1FFFEC || readIopWord(memory_, p) != kExportMagic) return false;
    ExportEntry entry;
    entry.tableAddress = p;
    entry.name = tableName(memory_, p + 12);
    uint16_t version;
    std::memcpy(&version, memory_.ram() + p + 8, 2);
    entry.version = version;
    for (uint32_t at = p + 20; at + 4 <= kRam; at += 4) {
        const uint32_t f = readIopWord(memory_, at);
        if (!f) break;
        // A list of exactly 1024 functions passes; one more nonzero word refuses the whole table
        // and keeps any earlier entry.
        if (entry.functions.size() == kMaxExportFunctions) return false;
        entry.functions.push_back(f);
    }
    entries_[p] = std::move(entry);
    return true;
}

bool ExportRegistry::releaseTable(uint32_t address) { return entries_.erase(address & IopMemory::kAddressMask) > 0; }

// Picks the highest version with the requested major number; the minor number is not compared. Key
// 0x10102 with tables 0x0101, 0x0103 and 0x0201 gives 0x0103. Without the version flag any major
// will do, and among equal versions the lowest table address wins.
const ExportEntry* ExportRegistry::findLibrary(std::string_view name, uint32_t versionKey) const {
    const bool versionGiven = (versionKey >> 16) & 0xFF;
    const uint32_t major = (versionKey >> 8) & 0xFF;
    const ExportEntry* best = nullptr;
    for (const auto& [key, e] : entries_) {
        if (!sameName(e.name, name)) continue;
        if (versionGiven && ((e.version >> 8) & 0xFF) != major) continue;
        if (!best || e.version > best->version) best = &e;
    }
    return best;
}

uint32_t ExportRegistry::findTableAddress(std::string_view name, uint32_t versionKey) const {
    const ExportEntry* e = findLibrary(name, versionKey);
    return e ? e->tableAddress : 0;
}

// Returns 0 when no table matches or the function number lies past the end of its list.
uint32_t ExportRegistry::resolve(const ImportCall& call) const {
    const ExportEntry* e = findLibrary(call.libraryName(), call.version | kVersionGiven);
    if (!e || call.functionNumber >= e->functions.size()) return 0;
    return e->functions[call.functionNumber];
}

int32_t ExportRegistry::setTableMode(uint32_t address, uint32_t mode) {
    if (address == 0) return -214;
    const uint32_t p = address & IopMemory::kAddressMask;
    if (uint64_t{p} + 12 > kRam) return -213;
    if (!entries_.count(p) && readIopWord(memory_, p) != kExportMagic) return -213;
    uint16_t old;
    std::memcpy(&old, memory_.ram() + p + 10, 2);
    // Only bits 1 and 2 come from mode: old 5 with mode 2 gives 3.
    const auto v = static_cast<uint16_t>((old & ~6u) | (mode & 6u));
    memory_.write16(p + 10, v);
    return 0;
}

bool ExportRegistry::writeState(std::vector<uint8_t>& out, std::string* error) const {
    // Every table a module registered is what its importers link against: a registry the
    // reader would refuse makes the save refuse rather than lose a library.
    // Names (8 bytes) and function lists are bounded where a table is registered.
    static_assert(kMaxExportFunctions <= kMaxStateFunctions && 8 <= kMaxStateName);
    if (entries_.size() > kMaxStateEntries)
        return refuseStateSave(error, "IOP export tables", entries_.size(), kMaxStateEntries);
    ByteWriter w(out);
    w.u32(kStateVersion);
    w.u32(static_cast<uint32_t>(entries_.size()));
    for (const auto& [key, e] : entries_) {
        w.u32(key);
        w.u32(e.tableAddress);
        w.u16(e.version);
        w.u32(static_cast<uint32_t>(e.name.size()));
        w.bytes(e.name.data(), e.name.size());
        w.u32(static_cast<uint32_t>(e.functions.size()));
        for (uint32_t f : e.functions) w.u32(f);
    }
    return true;
}

// Changes neither the registry nor, on failure, the position; commitState installs the result.
std::unique_ptr<PendingExportState> ExportRegistry::parseState(const uint8_t* data, size_t size,
                                                               size_t& position) const {
    if (!data || position > size) return nullptr;
    ByteReader r(data, size, position);
    auto s = std::make_unique<PendingExportState>();
    uint32_t version, count;
    if (!r.u32(version) || version != kStateVersion || !r.u32(count) || count > kMaxStateEntries) return nullptr;
    for (uint32_t i = 0; i < count; ++i) {
        ExportEntry e;
        uint32_t key, functions;
        if (!r.u32(key) || !r.u32(e.tableAddress) || !r.u16(e.version) || !getLengthText(r, e.name, kMaxStateName))
            return nullptr;
        // Checking the remaining bytes before the resize bounds the allocation and lets the loop
        // below read without tests.
        if (!r.u32(functions) || functions > kMaxStateFunctions || !r.has(uint64_t{functions} * 4)) return nullptr;
        e.functions.resize(functions);
        for (auto& f : e.functions) r.u32(f);
        s->entries.emplace(key, std::move(e));  // a repeated key keeps its first entry
    }
    position = r.position();
    return s;
}

// A null state changes nothing. The cache describes stubs of the state being replaced, so it is
// dropped with it.
void ExportRegistry::commitState(std::unique_ptr<PendingExportState> s) {
    if (!s) return;
    entries_ = std::move(s->entries);
    clearCache();
    ++generation_;
}

bool ExportRegistry::readState(const uint8_t* data, size_t size, size_t& position) {
    return readStatePiece(*this, data, size, position);
}

bool LoadcoreHle::handle(uint16_t function, IopCpuState& cpu) {
    const uint32_t a0 = cpu.gpr[4];
    uint32_t& v0 = cpu.gpr[2];
    switch (function) {
        case 3: case 4: case 5: case 8: case 9: case 12: case 13: case 14: case 15: case 16: case 17: case 20:
        case 21:
            v0 = 0;
            return true;
        case 6:
        case 10: v0 = registry_.registerTable(a0) ? 0 : static_cast<uint32_t>(-1); return true;
        case 7: v0 = registry_.releaseTable(a0) ? 0 : static_cast<uint32_t>(-1); return true;
        // a0 points at a header laid out like an export table, with the version at +8 and the name
        // at +12; its magic is not checked. The answer is the address of the first function word,
        // 20 bytes into the table found, or 0.
        case 11: {
            const uint32_t p = a0 & IopMemory::kAddressMask;
            if (a0 == 0 || p > 0x1FFFEC) {
                v0 = 0;
                return true;
            }
            uint16_t version;
            std::memcpy(&version, memory_.ram() + p + 8, 2);
            const std::string name = memory_.readString(a0 + 12, 8);
            const uint32_t table = registry_.findTableAddress(name, version | ExportRegistry::kVersionGiven);
            v0 = table ? table + 20 : 0;
            return true;
        }
        case 27: v0 = static_cast<uint32_t>(registry_.setTableMode(a0, cpu.gpr[5])); return true;
        default: return false;
    }
}

}  // namespace qorv::iop::detail

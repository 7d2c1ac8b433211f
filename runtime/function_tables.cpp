/*
 * Maps guest program counters to host functions and lets that mapping change while the guest runs.
 * A lookup tries the thread's one-entry cache, then the active overlay's table, then the boot
 * table; lookupRecompiledFunction also searches guest memory for an overlay header on a miss, and
 * returns the reporting handler if that fails too. Code that changes a table, an overlay override
 * or the active overlay makes the change first and bumps the shared generation afterwards, so
 * cached results on other threads go stale. Function and range overrides are only lists until
 * their apply functions write them into the boot table.
 */
#include "runtime/function_tables.h"

#include <array>
#include <cstdio>
#include <cstring>

#include "app/env_reader.h"
#include "runtime/display_aspect.h"
#include "runtime/guest_calls.h"
#include "runtime/memory_map.h"
#include "runtime/ps2_runtime.h"

std::atomic<uint64_t> tableGeneration{1};
__thread RecentTargetRing gRecentTargetRing __attribute__((tls_model("initial-exec"))) = {};

namespace {
using memory_map::kRdramSize;
// 256 bytes of addresses divided by 4 gives 64. recordRecentTarget masks with 63, so a different
// array size must stay a power of two and change that mask as well.
constexpr size_t kRecentTargets = sizeof(RecentTargetRing::addresses) / sizeof(uint32_t);
constexpr size_t kRememberedLoadAddresses = 8;

// One entry shared by the two lookups: the same pc dispatched again under the same
// generation costs one comparison.
struct LookupCache {
    // Part of the key because the active overlay belongs to a runtime: the same pc can resolve
    // differently in two of them.
    const PS2Runtime* runtime = nullptr;
    uint32_t generation = 0;
    uint32_t pc = 0;
    GuestFunction function = nullptr;
};

thread_local LookupCache tLookupCache __attribute__((tls_model("initial-exec")));

// The function test rejects an entry that was never filled.
bool cacheHit(const PS2Runtime& runtime, uint32_t pc, GuestFunction& out) {
    const LookupCache& c = tLookupCache;
    if (c.runtime == &runtime && c.function && c.pc == pc && c.generation == currentTableGeneration()) {
        out = c.function;
        return true;
    }
    return false;
}

void fillCache(const PS2Runtime& runtime, uint32_t pc, GuestFunction f) {
    tLookupCache = LookupCache{&runtime, currentTableGeneration(), pc, f};
}

// Unaligned addresses are refused because the shift would drop their low bits and pick a
// neighbouring slot. With a base of 0x100000, pc 0x100010 gives index 4. `index` may be written
// even when the result is false.
bool mainSlotIndex(uint32_t pc, uint32_t& index) {
    const MainTableDescriptor& d = kGuestMainTableDescriptor;
    if ((pc & 3) != 0 || pc < d.basePc || pc >= d.endPc) return false;
    index = (pc - d.basePc) >> 2;
    return index < d.slotCount;
}

// The overlay goes first, so its function wins wherever its range overlaps the boot table. With no
// active overlay the first call gives null and only the boot table counts.
GuestFunction resolveInTables(const PS2Runtime& runtime, uint32_t pc) {
    if (GuestFunction f = findOverlayFunction(runtime.activeOverlay, pc)) return f;
    return mainTableFunction(pc);
}

// Expects a normalised name, since the comparison is case-sensitive. An overlay not listed here
// counts as gameplay.
bool isGameplayOverlay(const std::string& name) {
    return !(name.empty() || name == "demo.prg" || name == "toppage.prg" || name == "desktop.prg");
}

// Walks the registered overlays' load addresses looking for a header whose name is
// registered; `onActivated` is asked after each successful activation whether the walk
// is over. The walk skips load address 0, headers that would not fit in RDRAM, and load
// addresses it has already examined (up to 8 remembered).
template <typename OnActivated>
bool walkOverlayHeaders(PS2Runtime& runtime, const uint8_t* rdram, OnActivated onActivated) {
    std::array<uint32_t, kRememberedLoadAddresses> seen{};
    size_t seenCount = 0;
    // The registry is not changed by activation, but copy the addresses first so the
    // walk never depends on that.
    std::vector<uint32_t> loadAddresses;
    loadAddresses.reserve(overlayRegistry().size());
    for (const OverlayDescriptor& d : overlayRegistry()) loadAddresses.push_back(d.loadAddress);
    for (uint32_t load : loadAddresses) {
        // The sum is 64-bit because 0xFFFFFFF0 + 64 would wrap to 0x30 in 32 bits and pass the
        // test.
        if (load == 0 || static_cast<uint64_t>(load) + 64 > kRdramSize) continue;
        bool already = false;
        for (size_t i = 0; i < seenCount; ++i) already |= seen[i] == load;
        if (already) continue;
        // Once eight addresses are remembered, later ones are still examined; a repeat among them
        // just costs another header read.
        if (seenCount < seen.size()) seen[seenCount++] = load;
        std::string name;
        if (!readOverlayHeaderName(rdram, load, name)) continue;
        if (!activateOverlay(runtime, name)) continue;
        if (onActivated()) return true;
    }
    return false;
}
}  // namespace

// Function-local statics are built on first use, so static initialisers in other source files can
// register before this file's own globals are initialised.
std::vector<OverlayDescriptor>& overlayRegistry() {
    static std::vector<OverlayDescriptor> registry;
    return registry;
}
std::vector<GuestFunctionOverride>& guestFunctionOverrides() {
    static std::vector<GuestFunctionOverride> registry;
    return registry;
}
std::vector<GuestRangeOverride>& guestRangeOverrides() {
    static std::vector<GuestRangeOverride> registry;
    return registry;
}
std::vector<OverlayFunctionOverride>& overlayFunctionOverrides() {
    static std::vector<OverlayFunctionOverride> registry;
    return registry;
}

// The length bound lets a fixed-width field without a terminator be passed directly. Only ASCII
// capitals change, whatever the locale.
std::string normalizeOverlayName(const char* text, size_t length) {
    std::string out;
    if (!text) return out;
    for (size_t i = 0; i < length && text[i] != '\0'; ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        out.push_back(c);
    }
    return out;
}

void registerOverlay(const OverlayDescriptor& descriptor) {
    OverlayDescriptor d = descriptor;
    d.name = normalizeOverlayName(descriptor.name.data(), descriptor.name.size());
    for (OverlayDescriptor& e : overlayRegistry()) {
        // The same name at another load address becomes a separate entry, but activateOverlay
        // searches by name alone and takes the first one.
        if (e.name == d.name && e.loadAddress == d.loadAddress) {
            // Field by field: the active-overlay pointer of a runtime stays valid.
            e.name = d.name;
            e.loadAddress = d.loadAddress;
            e.codeStart = d.codeStart;
            e.codeEnd = d.codeEnd;
            e.slotCount = d.slotCount;
            e.table = d.table;
            return;
        }
    }
    // Growing the vector can move its elements, and activeOverlay points at one of them, so new
    // overlays must be registered before any is activated.
    overlayRegistry().push_back(d);
}

// The last registration for a pc wins. A null replacement is accepted and, once applied, empties
// the slot.
void registerGuestFunctionOverride(uint32_t pc, GuestFunction replacement) {
    for (GuestFunctionOverride& e : guestFunctionOverrides()) {
        if (e.guestPc == pc) {
            e.replacement = replacement;
            return;
        }
    }
    guestFunctionOverrides().push_back({pc, replacement});
}

void registerGuestRangeOverride(uint32_t lo, uint32_t hi, GuestFunction expected, GuestFunction replacement) {
    if (!expected || !replacement || lo >= hi) return;
    for (GuestRangeOverride& e : guestRangeOverrides()) {
        // The expected function is part of the key, so one range can hold several substitutions.
        // They are applied in registration order, and a later one can match what an earlier one
        // stored.
        if (e.lo == lo && e.hi == hi && e.expected == expected) {
            e.replacement = replacement;
            return;
        }
    }
    guestRangeOverrides().push_back({lo, hi, expected, replacement});
}

void registerOverlayFunctionOverride(const std::string& overlayName, GuestFunction expected,
                                     GuestFunction replacement) {
    if (!expected || !replacement) return;
    std::string name = normalizeOverlayName(overlayName.data(), overlayName.size());
    bool found = false;
    for (OverlayFunctionOverride& e : overlayFunctionOverrides()) {
        if (e.overlayName == name && e.expected == expected) {
            e.replacement = replacement;
            found = true;
            break;
        }
    }
    if (!found) overlayFunctionOverrides().push_back({name, expected, replacement});
    // findOverlayFunction reads this list directly, so there is no apply step and cached results
    // must be dropped here.
    bumpTableGeneration();
}

GuestFunction mainTableFunction(uint32_t pc) {
    uint32_t index = 0;
    return mainSlotIndex(pc, index) ? gGuestMainTable[index] : nullptr;
}

bool replaceGuestFunction(PS2Runtime& /*runtime*/, uint32_t pc, GuestFunction function) {
    uint32_t index = 0;
    if (!mainSlotIndex(pc, index)) {
        const MainTableDescriptor& d = kGuestMainTableDescriptor;
        std::fprintf(stderr,
                     "[function-table] cannot replace guest PC 0x%x: outside generated dense table [0x%x, 0x%x)\n",
                     pc, d.basePc, d.endPc);
        return false;
    }
    gGuestMainTable[index] = function;
    // Must follow the store: bumping first would let another thread cache the old function under
    // the new generation.
    bumpTableGeneration();
    return true;
}

void applyGuestFunctionOverrides(PS2Runtime& runtime) {
    // An address outside the table is reported and skipped; the remaining overrides still apply.
    for (const GuestFunctionOverride& o : guestFunctionOverrides()) replaceGuestFunction(runtime, o.guestPc, o.replacement);
}

uint32_t applyGuestRangeOverrides() {
    const MainTableDescriptor& d = kGuestMainTableDescriptor;
    uint32_t changed = 0;
    for (const GuestRangeOverride& o : guestRangeOverrides()) {
        if (!o.expected || !o.replacement || o.lo >= o.hi) continue;
        // Clipping keeps a range covering the whole address space from stepping through about a
        // billion addresses. Steps start at `lo`, so an unaligned `lo` inside the table, such as
        // base + 2, matches no slot at all.
        const uint64_t begin = o.lo > d.basePc ? o.lo : d.basePc;
        const uint64_t end = o.hi < d.endPc ? o.hi : d.endPc;
        uint32_t changedHere = 0;
        // 64-bit pc: a range ending near 4 GiB must not wrap around.
        for (uint64_t pc = begin; pc < end; pc += 4) {
            uint32_t index = 0;
            if (!mainSlotIndex(static_cast<uint32_t>(pc), index)) continue;
            // Slots holding any other function stay untouched, including those already set by a
            // function override, so the order of the two apply calls matters.
            if (gGuestMainTable[index] == o.expected) {
                gGuestMainTable[index] = o.replacement;
                ++changedHere;
            }
        }
        if (changedHere) bumpTableGeneration();
        changed += changedHere;
    }
    return changed;
}

bool readOverlayHeaderName(const uint8_t* rdram, uint32_t loadAddress, std::string& name) {
    // The name sits in bytes 32-63 of the header: all 64 bytes must be inside RDRAM.
    if (!rdram || static_cast<uint64_t>(loadAddress) + 64 > kRdramSize) return false;
    const uint8_t* header = rdram + loadAddress;
    if (std::memcmp(header, "MWo3", 4) != 0) return false;
    name = normalizeOverlayName(reinterpret_cast<const char*>(header + 32), 32);
    return true;
}

bool activateOverlay(PS2Runtime& runtime, const std::string& rawName) {
    const std::string name = normalizeOverlayName(rawName.data(), rawName.size());
    const OverlayDescriptor* found = nullptr;
    for (const OverlayDescriptor& d : overlayRegistry()) {
        if (d.name == name) {
            found = &d;
            break;
        }
    }
    if (!found) return false;
    // Leaving early keeps repeated scans that find the same header from discarding the caches and
    // announcing a display change.
    if (runtime.activeOverlay == found) return true;
    runtime.activeOverlay = found;
    runtime.setInGameplay(isGameplayOverlay(name));
    bumpTableGeneration();
    notifyDisplayAspectChanged(runtime);
    if (diagnosticLogsEnabled()) {
        std::fprintf(stderr, "[overlay] Activated '%s' load=0x%x table=[0x%x, 0x%x) slots=%u\n", name.c_str(),
                     found->loadAddress, found->codeStart, found->codeEnd, found->slotCount);
    }
    return true;
}

std::string PS2Runtime::currentOverlayName() const { return activeOverlay ? activeOverlay->name : std::string(); }

bool scanForOverlayHeader(PS2Runtime& runtime, uint8_t* rdram) {
    if (!rdram || overlayRegistry().empty()) return false;
    // Also true when the header found belongs to the overlay that is already active.
    return walkOverlayHeaders(runtime, rdram, [] { return true; });
}

GuestFunction findOverlayFunction(const OverlayDescriptor* overlay, uint32_t pc) {
    if (!overlay || !overlay->table || (pc & 3) != 0 || overlay->slotCount == 0 || pc < overlay->codeStart ||
        pc >= overlay->codeEnd)
        return nullptr;
    const uint32_t index = (pc - overlay->codeStart) >> 2;
    if (index >= overlay->slotCount) return nullptr;
    GuestFunction f = overlay->table[index];
    if (!f) return nullptr;
    // The match is by function, not pc, so each slot of this overlay holding the expected function
    // is redirected. The table keeps its original entry.
    for (const OverlayFunctionOverride& o : overlayFunctionOverrides()) {
        if (o.expected == f && o.overlayName == overlay->name) return o.replacement;
    }
    return f;
}

// False does not mean lookupRecompiledFunction would fail, as this probe never searches for an
// overlay header.
bool tryLookupRecompiledFunction(PS2Runtime& runtime, uint32_t pc) {
    GuestFunction f = nullptr;
    if (cacheHit(runtime, pc, f)) return true;
    f = resolveInTables(runtime, pc);
    if (!f) return false;
    fillCache(runtime, pc, f);
    return true;
}

GuestFunction lookupRecompiledFunction(PS2Runtime& runtime, uint32_t pc) {
    // Recorded before the lookup so that a failing target appears last in the printed trace.
    recordRecentTarget(pc);
    GuestFunction f = nullptr;
    if (cacheHit(runtime, pc, f)) return f;
    if ((f = resolveInTables(runtime, pc))) {
        fillCache(runtime, pc, f);
        return f;
    }
    if (uint8_t* rdram = runtime.boundRdram()) {
        walkOverlayHeaders(runtime, rdram, [&] {
            // Only the overlay is asked, because the boot table has already missed. The result is
            // not cached here; the next lookup of this pc does that.
            f = findOverlayFunction(runtime.activeOverlay, pc);
            return true;  // found or not, the walk ends with the first activation
        });
        if (f) return f;
    }
    const MainTableDescriptor& d = kGuestMainTableDescriptor;
    const std::string trace = formatRecentTargets();
    std::fprintf(stderr,
                 "Error: No exact recompiled function for guest PC 0x%x tableBase=0x%x tableEnd=0x%x codeRegion=%s "
                 "trace=%s\n",
                 pc, d.basePc, d.endPc, runtime.memory().isInCodeRegion(pc) ? "yes" : "no", trace.c_str());
    // Not cached either, so a later lookup of the same pc repeats the header search and can
    // succeed once an overlay is in memory.
    return unresolvedDispatchHandler;
}

// Reports ctx.pc, not the address that was looked up, so the caller must have set it to the
// target.
void unresolvedDispatchHandler(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime) {
    reportMissingBranchTarget(runtime, rdram, ctx, ctx.pc, 0, static_cast<int32_t>(GuestBranchKind::IndirectJump),
                              "dispatch");
}

std::string formatRecentTargets() {
    const RecentTargetRing& r = gRecentTargetRing;
    if (r.count == 0) return "(empty)";
    const uint64_t n = r.count < kRecentTargets ? r.count : kRecentTargets;
    std::string out;
    char buf[16];
    // With a count of 70, k runs from 6 to 69: slot 6 is the oldest survivor, and slots 0 to 5
    // hold the newest six.
    for (uint64_t k = r.count - n; k < r.count; ++k) {
        if (!out.empty()) out += " -> ";
        std::snprintf(buf, sizeof(buf), "0x%x", r.addresses[k % kRecentTargets]);
        out += buf;
    }
    return out;
}

void resetThreadLookupState() {
    tLookupCache = LookupCache{};
    gRecentTargetRing = RecentTargetRing{};
}

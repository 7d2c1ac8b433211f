#pragma once
// Function tables: dense pc-indexed tables of generated guest functions for the boot
// executable and for each overlay, the override registries, overlay recognition and
// activation, lookup, and the generation counter that invalidates every lookup and
// call cache at once when a table, an override or the active overlay changes.
// Registration happens during static initialisation, before any guest code runs,
// so the registries take no lock.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "runtime/r5900_context.h"

// The boot executable's table, provided by the generated code (see guest/).
struct MainTableDescriptor {
    uint32_t basePc;
    uint32_t endPc;  // exclusive
    uint32_t slotCount;
};

// Provided by the linked generated-code library: the constant descriptor and the
// table itself, filled by its static initialisers before main.
extern const MainTableDescriptor kGuestMainTableDescriptor;
extern GuestFunction gGuestMainTable[];

// Overlays share one load address; their header (128 bytes at the load address) starts
// with "MWo3" and holds the file name in bytes 32-63. Slot n is pc = codeStart + 4n.
struct OverlayDescriptor {
    std::string name;  // lower case
    uint32_t loadAddress = 0;
    uint32_t codeStart = 0;
    uint32_t codeEnd = 0;  // exclusive
    uint32_t slotCount = 0;
    GuestFunction* table = nullptr;
};

struct GuestFunctionOverride {
    uint32_t guestPc;
    GuestFunction replacement;
};

struct GuestRangeOverride {
    uint32_t lo;
    uint32_t hi;  // exclusive
    GuestFunction expected;
    GuestFunction replacement;
};

struct OverlayFunctionOverride {
    std::string overlayName;  // lower case
    GuestFunction expected;
    GuestFunction replacement;
};

std::vector<OverlayDescriptor>& overlayRegistry();
std::vector<GuestFunctionOverride>& guestFunctionOverrides();
std::vector<GuestRangeOverride>& guestRangeOverrides();
std::vector<OverlayFunctionOverride>& overlayFunctionOverrides();

// Process-wide; starts at 1 and only ever increases. Caches compare its low 32 bits.
extern std::atomic<uint64_t> tableGeneration;
inline uint32_t currentTableGeneration() {
    return static_cast<uint32_t>(tableGeneration.load(std::memory_order_acquire));
}
inline void bumpTableGeneration() { tableGeneration.fetch_add(1, std::memory_order_acq_rel); }

// --- registration (generated initialisers, game profile) --------------------------------
// Same normalised name and load address overwrites the entry; does not bump the generation.
void registerOverlay(const OverlayDescriptor& descriptor);
void registerGuestFunctionOverride(uint32_t pc, GuestFunction replacement);
// Ignored for a null function or lo >= hi.
void registerGuestRangeOverride(uint32_t lo, uint32_t hi, GuestFunction expected, GuestFunction replacement);
// Ignored for a null function; bumps the generation.
void registerOverlayFunctionOverride(const std::string& overlayName, GuestFunction expected,
                                     GuestFunction replacement);

// At most `length` characters, stopping at the first NUL, 'A'..'Z' lowered.
std::string normalizeOverlayName(const char* text, size_t length);

// --- table changes --------------------------------------------------------------------
// Stores a function in the main table's slot for `pc` and bumps the generation; false
// (with a report) for a pc outside the table.
bool replaceGuestFunction(PS2Runtime& runtime, uint32_t pc, GuestFunction function);
// Every registered function override through replaceGuestFunction.
void applyGuestFunctionOverrides(PS2Runtime& runtime);
// Applies the range overrides to the main table, bumping the generation once for each
// entry that changed a slot; returns how many slots changed.
uint32_t applyGuestRangeOverrides();

// --- overlays -----------------------------------------------------------------------------
// Makes the registered overlay of that name (normalised) the active one; false when none
// is registered. Re-activating the active overlay changes nothing.
bool activateOverlay(PS2Runtime& runtime, const std::string& name);
// Looks for an overlay header at the load address of each registered overlay and
// activates the first whose name is registered (the guest's cache-flush call).
bool scanForOverlayHeader(PS2Runtime& runtime, uint8_t* rdram);
// The overlay's name when its header ("MWo3") is in RDRAM at `loadAddress`.
bool readOverlayHeaderName(const uint8_t* rdram, uint32_t loadAddress, std::string& name);

// --- lookup ---------------------------------------------------------------------------------
GuestFunction findOverlayFunction(const OverlayDescriptor* overlay, uint32_t pc);
// The main-table function for `pc`, or null (no overlay, no override lookup).
GuestFunction mainTableFunction(uint32_t pc);
// The function for `pc` through the active overlay and the main table, finding an
// overlay by its header on a miss; never null: unresolvedDispatchHandler when none.
GuestFunction lookupRecompiledFunction(PS2Runtime& runtime, uint32_t pc);
// Whether a function exists for `pc`; touches nothing but the thread's lookup cache.
bool tryLookupRecompiledFunction(PS2Runtime& runtime, uint32_t pc);
// Reports the context's pc as a missing dispatch target.
void unresolvedDispatchHandler(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);

// The calling thread's ring of the last 64 looked-up and called guest addresses. Plain
// thread-local data with the initial-exec model: a guest call records into it inline.
struct RecentTargetRing {
    uint32_t addresses[64];
    uint64_t count;
};
extern __thread RecentTargetRing gRecentTargetRing __attribute__((tls_model("initial-exec")));
inline void recordRecentTarget(uint32_t address) {
    RecentTargetRing& r = gRecentTargetRing;
    r.addresses[r.count & 63] = address;
    ++r.count;
}
// "(empty)", or the ring's addresses oldest first as "0x..." joined by " -> ".
std::string formatRecentTargets();
// Empties the calling thread's ring and lookup cache (tests and fresh game threads).
void resetThreadLookupState();

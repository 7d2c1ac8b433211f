/*
 * Connects guest addresses to host memory by two routes. The bus routines pass a load or store to
 * PS2Memory and turn a refusal into an address exception in the guest context, so their callers
 * get no failure flag. The pointer routines translate an address into the RDRAM array or the
 * scratchpad and report failure as null; the byte copies build on the checked one. A 32-bit bus
 * store also delivers finished DMA transfers as guest interrupts.
 */
#include "runtime/guest_memory_access.h"

#include "runtime/guest_exceptions.h"
#include "runtime/memory_map.h"
#include "runtime/ps2_memory.h"
#include "runtime/ps2_runtime.h"

namespace {
constexpr uint32_t kExcAddressLoad = 4;
constexpr uint32_t kExcAddressStore = 5;
using memory_map::kScratchpadBase;
using memory_map::kScratchpadSize;

// `read` fills its argument and returns false on a refusal. The failure path returns a literal 0,
// so nothing a refused read left in `value` reaches the caller.
template <typename T, typename Read>
T busRead(R5900Context& ctx, Read read) {
    T value = 0;
    if (!read(value)) {
        raiseException(ctx, kExcAddressLoad, false);
        return 0;
    }
    return value;
}

void storeFailed(R5900Context& ctx, bool ok) {
    if (!ok) raiseException(ctx, kExcAddressStore, false);
}

// The scratchpad offset of `address` (the 0x70000000 window or its bit-31 alias).
bool scratchpadOffset(uint32_t address, uint32_t& offset) {
    if (!memory_map::inScratchpad(address)) return false;
    // Clearing bit 31 folds the alias onto the window: 0xF0000010 becomes 0x70000010, offset 0x10.
    offset = (address & 0x7FFFFFFFu) - kScratchpadBase;
    return true;
}
}  // namespace

// The rdram parameter stays unnamed where PS2Memory does all the work; busWrite32 alone uses it,
// for the DMA delivery.
uint8_t busRead8(PS2Runtime& runtime, uint8_t*, R5900Context& ctx, uint32_t address) {
    return busRead<uint8_t>(ctx, [&](uint8_t& v) { return runtime.memory().read8(address, v); });
}
uint16_t busRead16(PS2Runtime& runtime, uint8_t*, R5900Context& ctx, uint32_t address) {
    return busRead<uint16_t>(ctx, [&](uint16_t& v) { return runtime.memory().read16(address, v); });
}
uint32_t busRead32(PS2Runtime& runtime, uint8_t*, R5900Context& ctx, uint32_t address) {
    return busRead<uint32_t>(ctx, [&](uint32_t& v) { return runtime.memory().read32(address, v); });
}
uint64_t busRead64(PS2Runtime& runtime, uint8_t*, R5900Context& ctx, uint32_t address) {
    return busRead<uint64_t>(ctx, [&](uint64_t& v) { return runtime.memory().read64(address, v); });
}
uint8_t* busRead128(PS2Runtime& runtime, uint8_t*, R5900Context& ctx, uint32_t address, uint8_t out[16]) {
    if (!runtime.memory().read128(address, out)) {
        // Overwrites whatever a refused read may have left in the caller's buffer, since the
        // pointer is returned either way.
        std::memset(out, 0, 16);
        raiseException(ctx, kExcAddressLoad, false);
    }
    return out;
}

void busWrite8(PS2Runtime& runtime, uint8_t*, R5900Context& ctx, uint32_t address, uint8_t value) {
    storeFailed(ctx, runtime.memory().write8(address, value));
}
void busWrite16(PS2Runtime& runtime, uint8_t*, R5900Context& ctx, uint32_t address, uint16_t value) {
    storeFailed(ctx, runtime.memory().write16(address, value));
}
void busWrite32(PS2Runtime& runtime, uint8_t* rdram, R5900Context& ctx, uint32_t address, uint32_t value) {
    PS2Memory& mem = runtime.memory();
    if (!mem.write32(address, value)) {
        raiseException(ctx, kExcAddressStore, false);
        return;
    }
    // A register store may have started a DMA transfer that completed at once.
    if (mem.dmaCompletionPending()) PS2Runtime::deliverDmaCompletions(runtime, rdram);
}
void busWrite64(PS2Runtime& runtime, uint8_t*, R5900Context& ctx, uint32_t address, uint64_t value) {
    storeFailed(ctx, runtime.memory().write64(address, value));
}
void busWrite128(PS2Runtime& runtime, uint8_t*, R5900Context& ctx, uint32_t address, const uint8_t value[16]) {
    storeFailed(ctx, runtime.memory().write128(address, value));
}

void PS2Runtime::deliverDmaCompletions(PS2Runtime& runtime, uint8_t* rdram) {
    for (uint32_t channel : runtime.memory().takeDmaCompletions()) raiseGuestDmacInterrupt(rdram, runtime, channel);
}

uint8_t* guestToHostPointerUnchecked(uint8_t* rdram, uint32_t address) {
    if (!rdram) return nullptr;
    uint32_t offset = 0;
    if (scratchpadOffset(address, offset)) {
        uint8_t* scratchpad = scratchpadHostPointer();
        return scratchpad ? scratchpad + offset : nullptr;
    }
    uint32_t x = 0;
    if (address < 0x20000000u) x = address;
    else if (address < 0x40000000u || (address >= 0x80000000u && address < 0xC0000000u)) x = address & 0x1FFFFFFFu;
    // Wraps physical addresses past 32 MiB back into the array: 0x02000010 gives offset 0x10 here,
    // where guestToHostPointer answers null.
    return rdram + (x < kGuestRdramSize ? x : (x & kGuestRdramMask));
}

uint8_t* guestToHostPointer(uint8_t* rdram, uint32_t address, uint32_t length) {
    // Tested before the segment, so even a scratchpad address gets null when there is no RDRAM
    // base.
    if (!rdram) return nullptr;
    uint32_t offset = 0;
    if (scratchpadOffset(address, offset)) {
        uint8_t* scratchpad = scratchpadHostPointer();
        // The sum is taken in 64 bits because a huge length would wrap in 32: offset 0x10 plus
        // 0xFFFFFFF0 would come to 0 and pass.
        if (!scratchpad || uint64_t{offset} + length > kScratchpadSize) return nullptr;
        return scratchpad + offset;
    }
    uint32_t physical = 0;
    if (address < 0x20000000u) physical = address;
    else if (address < 0x40000000u) physical = address & kGuestRdramMask;  // the mirrors wrap every 32 MiB
    else if (address >= 0x80000000u && address < 0xC0000000u) physical = address & 0x1FFFFFFFu;
    else return nullptr;  // other segments are not RDRAM (and the TLB is not consulted)
    // The first test matters for length 0: physical 0x2000000 would pass the sum test and yield a
    // pointer one past the array.
    if (physical >= kGuestRdramSize || uint64_t{physical} + length > kGuestRdramSize) return nullptr;
    return rdram + physical;
}

bool readGuestBytes(uint8_t* rdram, uint32_t address, void* out, uint32_t length) {
    const uint8_t* p = guestToHostPointer(rdram, address, length);
    if (!p) return false;
    // A zero length still needs a translatable address but skips memcpy, so `out` may then be
    // null.
    if (length) std::memcpy(out, p, length);
    return true;
}

bool writeGuestBytes(uint8_t* rdram, uint32_t address, const void* in, uint32_t length) {
    uint8_t* p = guestToHostPointer(rdram, address, length);
    if (!p) return false;
    if (length) std::memcpy(p, in, length);
    return true;
}

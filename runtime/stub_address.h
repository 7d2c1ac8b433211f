#pragma once
// The stub address rule: how host code that stands in for guest library code (the
// library stubs, the disc layer's string reader) turns a guest address into host memory.
// Unlike generated code it never raises an address error: every address folds somewhere.
//   1. 0x70000000-0x70003FFF and its bit-31 alias 0xF0000000-0xF0003FFF: the scratchpad
//      (untranslatable while no PS2Memory has published one);
//   2. 0x20000000-0x3FFFFFFF and 0x80000000-0xBFFFFFFF: a & 0x1FFFFFFF;
//   3. every other address from 0x40000000 up: 0;
//   4. then the RDRAM offset is the result & 0x1FFFFFF (RDRAM wraps every 32 MiB; the IO
//      registers, VU windows, GS registers and the BIOS window are not routed and fold
//      into RDRAM like any other address). A null RDRAM base translates nothing.
// Host pointers are always taken through the checked guestToHostPointer with the exact
// length used, so no access reaches past the end of RDRAM or the scratchpad.

#include <cstdint>

#include "runtime/guest_memory_access.h"

inline constexpr uint32_t kStubScratchpadBase = 0x70000000u;
inline constexpr uint32_t kStubScratchpadSize = 0x4000u;
inline constexpr uint32_t kStubRdramSize = 0x2000000u;

// Where a guest address lands by the rule.
struct StubAddress {
    uint32_t canonical;   // RDRAM offset, or 0x70000000 + scratchpad offset
    uint32_t regionLeft;  // bytes from here to the end of that region
    uint32_t run;         // how many consecutive guest addresses from here land on
                          // consecutive host bytes: regionLeft, but 1 in the segments
                          // that fold every address to offset 0
    bool scratchpad;
    bool folds;           // one of the segments that fold every address to offset 0
};

constexpr StubAddress stubAddress(uint32_t a) {
    const uint32_t low = a & 0x7FFFFFFFu;
    if (low - kStubScratchpadBase < kStubScratchpadSize) {
        const uint32_t off = low - kStubScratchpadBase;
        return {kStubScratchpadBase + off, kStubScratchpadSize - off, kStubScratchpadSize - off, true, false};
    }
    const bool folded = (a >= 0x20000000u && a < 0x40000000u) || (a >= 0x80000000u && a < 0xC0000000u);
    const bool zero = !folded && a >= 0x40000000u;
    const uint32_t off = zero ? 0 : (a & 0x1FFFFFFu);
    return {off, kStubRdramSize - off, zero ? 1u : kStubRdramSize - off, false, zero};
}

// For an address that folds to offset 0: how many addresses from it on fold as well
// (up to the next scratchpad window or the end of the address space), as a 64-bit count.
constexpr uint64_t foldSpan(uint32_t a) {
    const uint32_t low = a & 0x7FFFFFFFu;
    const uint64_t end = low < kStubScratchpadBase ? kStubScratchpadBase : 0x80000000ull;
    return end - low;
}

// Host pointer for `length` bytes (1 .. regionLeft) that start at the canonical address
// of `s`; null for a null RDRAM base, an unpublished scratchpad or a longer length.
inline uint8_t* stubHostPointer(uint8_t* rdram, const StubAddress& s, uint32_t length) {
    if (!rdram || length == 0 || length > s.regionLeft) return nullptr;
    return guestToHostPointer(rdram, s.canonical, length);
}
inline uint8_t* stubHostPointer(uint8_t* rdram, uint32_t a, uint32_t length = 1) {
    return stubHostPointer(rdram, stubAddress(a), length);
}
inline const uint8_t* stubHostPointer(const uint8_t* rdram, uint32_t a, uint32_t length = 1) {
    return stubHostPointer(const_cast<uint8_t*>(rdram), stubAddress(a), length);
}


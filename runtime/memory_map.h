#pragma once
// The machine's memory map: the sizes and bases of the EE's memories and register
// windows and the IOP's RAM, and the two ways an address folds onto them. Every other
// file takes these from here.
//
// Generated code indexes RDRAM at `rdramIndex(address)` (RDRAM repeats every 32 MiB in
// the address decoding) after KSEG0/KSEG1 fold onto the physical map; the windows below
// go through the bus instead. The library replacements never fault: `stubAddress` sends
// every address somewhere (see its rule).

#include <cstdint>

namespace memory_map {

inline constexpr uint32_t kRdramSize = 0x2000000;  // 32 MiB
inline constexpr uint32_t kRdramMask = kRdramSize - 1;
inline constexpr uint32_t kScratchpadBase = 0x70000000;
inline constexpr uint32_t kScratchpadSize = 0x4000;  // 16 KiB
inline constexpr uint32_t kIopRamSize = 0x200000;    // 2 MiB

// The register windows the bus routes (each [base, base + size)).
inline constexpr uint32_t kEeRegisterBase = 0x10000000;  // timers, IPU, GIF, VIF, DMAC, INTC
inline constexpr uint32_t kEeRegisterSize = 0x10000;
inline constexpr uint32_t kVuWindowBase = 0x11000000;       // VU0/VU1 micro and data memory
inline constexpr uint32_t kVuMappedBase = 0x11004000;       // VU0 data up to the end of VU1 micro
inline constexpr uint32_t kVuMappedSize = 0x8000;
inline constexpr uint32_t kGsPrivilegedBase = 0x12000000;  // the GS privileged registers
inline constexpr uint32_t kGsPrivilegedSize = 0x2000;
inline constexpr uint32_t kBiosBase = 0x1FC00000;
inline constexpr uint32_t kBiosSize = 0x400000;

// KSEG0 and KSEG1 (0x80000000-0xBFFFFFFF) are the physical map unmapped; every other
// address stays as it is (the user segment is the physical map too, and 0xC0000000 up
// is for the TLB).
constexpr uint32_t foldKernelSegment(uint32_t a) { return a - 0x80000000u < 0x40000000u ? a & 0x1FFFFFFFu : a; }

// Generated code's RDRAM byte for an address that is not in a window.
constexpr uint32_t rdramIndex(uint32_t a) { return a & kRdramMask; }

// True for the scratchpad window and its bit-31 alias (0xF0000000-0xF0003FFF).
constexpr bool inScratchpad(uint32_t a) { return (a & 0x7FFFFFFFu) - kScratchpadBase < kScratchpadSize; }

}  // namespace memory_map

// The library replacements' rule: how host code that stands in for guest library code
// (the library stubs, the disc layer's string reader) folds a guest address. Unlike
// generated code it never raises an address error: every address folds somewhere.
//   1. 0x70000000-0x70003FFF and its bit-31 alias 0xF0000000-0xF0003FFF: the scratchpad;
//   2. 0x20000000-0x3FFFFFFF and 0x80000000-0xBFFFFFFF: a & 0x1FFFFFFF;
//   3. every other address from 0x40000000 up: 0;
//   4. then the RDRAM offset is the result & 0x1FFFFFF (RDRAM wraps every 32 MiB; the IO
//      registers, VU windows, GS registers and the BIOS window are not routed and fold
//      into RDRAM like any other address).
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
    namespace map = memory_map;
    const uint32_t low = a & 0x7FFFFFFFu;
    if (low - map::kScratchpadBase < map::kScratchpadSize) {
        const uint32_t off = low - map::kScratchpadBase;
        return {map::kScratchpadBase + off, map::kScratchpadSize - off, map::kScratchpadSize - off, true, false};
    }
    const bool folded = (a >= 0x20000000u && a < 0x40000000u) || (a >= 0x80000000u && a < 0xC0000000u);
    const bool zero = !folded && a >= 0x40000000u;
    const uint32_t off = zero ? 0 : map::rdramIndex(a);
    return {off, map::kRdramSize - off, zero ? 1u : map::kRdramSize - off, false, zero};
}

// For an address that folds to offset 0: how many addresses from it on fold as well
// (up to the next scratchpad window or the end of the address space), as a 64-bit count.
constexpr uint64_t foldSpan(uint32_t a) {
    const uint32_t low = a & 0x7FFFFFFFu;
    const uint64_t end = low < memory_map::kScratchpadBase ? memory_map::kScratchpadBase : 0x80000000ull;
    return end - low;
}

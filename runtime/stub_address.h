#pragma once
// Host memory by the library replacements' address rule (stubAddress in
// runtime/memory_map.h). A null RDRAM base translates nothing, nor an unpublished
// scratchpad. Host pointers are always taken through the checked guestToHostPointer with
// the exact length used, so no access reaches past the end of RDRAM or the scratchpad.

#include <cstdint>

#include "runtime/guest_memory_access.h"
#include "runtime/memory_map.h"

inline constexpr uint32_t kStubScratchpadBase = memory_map::kScratchpadBase;
inline constexpr uint32_t kStubScratchpadSize = memory_map::kScratchpadSize;
inline constexpr uint32_t kStubRdramSize = memory_map::kRdramSize;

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

namespace ps2_stubs {

// One little-endian word at a, a + 1, a + 2, a + 3, each byte translated by the rule
// (so a word at the end of RDRAM wraps to offset 0, one at the end of the scratchpad
// continues at 0x70004000 = offset 0). False without RDRAM, for an untranslatable byte
// or when a + 3 passes 0xFFFFFFFF.
bool readGuestWordDirect(const uint8_t* rdram, uint32_t address, uint32_t& out);

}  // namespace ps2_stubs

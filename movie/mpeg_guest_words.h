#pragma once
// The movie layer's guest words: through the length-checked guest pointer, so a word
// whose address does not lie wholly in RDRAM or the scratchpad is skipped.

#include <cstdint>

#include "runtime/guest_memory_access.h"

inline void mpegPutWord(uint8_t* rdram, uint32_t address, uint32_t value) {
    writeGuestBytes(rdram, address, &value, 4);
}
inline void mpegPutDword(uint8_t* rdram, uint32_t address, uint64_t value) {
    writeGuestBytes(rdram, address, &value, 8);
}
inline bool mpegGetWord(uint8_t* rdram, uint32_t address, uint32_t& value) {
    return readGuestBytes(rdram, address, &value, 4);
}

// The two pieces of the EE memory object the guest-memory accessors name, for the
// sceCdSearchFile target alone (the object itself brings DMA, VIF, VU and GS along):
// the scratchpad the accessors map, and the runtime read, which the target never takes
// because it passes no runtime.
#include <cstdint>
#include <cstdlib>

#include "runtime/memory_map.h"
#include "runtime/ps2_memory.h"

uint8_t* scratchpadHostPointer() {
    static uint8_t scratchpad[memory_map::kScratchpadSize];
    return scratchpad;
}

uint8_t PS2Memory::read8OrThrow(uint32_t) { std::abort(); }

// PS2Memory as the vector units see it: their micro memories, the change counters and
// the GIF entry (submitGifPacket, with the DMA code).
#include "runtime/ps2_memory.h"

uint8_t* PS2Memory::vuMicroMemory(int unit) { return unit == 0 ? vu0Code_ : vu1Code_; }

uint64_t PS2Memory::vuMicroVersion(int unit) const {
    return unit == 0 ? vu0MicroGen_.load() : vu1MicroGen_.load();
}

// Entry points of the VIF0/VIF1 command decoders on PS2Memory. The decoders themselves
// belong to the VU and VIF subsystem and are not built yet: until they are, these bodies
// decode nothing and only hand the stream to the observer, so that what DMA delivers can
// be checked.

#include "runtime/ps2_memory.h"

void PS2Memory::runVif0(const uint8_t* data, uint32_t size) {
    if (vifObserver_ && data && size) vifObserver_(0, data, size);
}

void PS2Memory::runVif1(const uint8_t* data, uint32_t size) {
    if (vifObserver_ && data && size) vifObserver_(1, data, size);
}

void PS2Memory::processVif0Packet(uint32_t rdramOffset, uint32_t length) {
    if (!rdram_ || length == 0 || rdramOffset >= rdramSize_) return;
    if (length > rdramSize_ - rdramOffset) length = rdramSize_ - rdramOffset;
    runVif0(rdram_ + rdramOffset, length);
}

void PS2Memory::processVif1Packet(uint32_t rdramOffset, uint32_t length) {
    if (!rdram_ || length == 0 || rdramOffset >= rdramSize_) return;
    if (length > rdramSize_ - rdramOffset) length = rdramSize_ - rdramOffset;
    runVif1(rdram_ + rdramOffset, length);
}

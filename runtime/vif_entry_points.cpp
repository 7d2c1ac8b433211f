// Entry points of the VIF0/VIF1 command decoders on PS2Memory: every input stream goes
// to the bound decoder (runtime/vif_decoder.h).

#include "runtime/ps2_memory.h"
#include "runtime/vif_decoder.h"

void PS2Memory::runVif0(const uint8_t* data, uint32_t size) {
    if (vifDecoder_ && data && size) vifDecoder_->decode(0, data, size);
}

void PS2Memory::runVif1(const uint8_t* data, uint32_t size) {
    if (vifDecoder_ && data && size) vifDecoder_->decode(1, data, size);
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

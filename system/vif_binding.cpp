/*
 * Gives the VIF stream decoders their access to PS2Memory. decode picks the decoder for the unit
 * and passes this object along, through which the decoder reaches registers, VU memory, GIF
 * submission and the VU kicks. Everything shown forwards to memory_, so the lasting state is kept
 * there.
 */
#include "runtime/vif_binding.h"

#include "runtime/ps2_memory.h"
#include "vu/vif/vif_decoders.h"

void PS2VifDecoders::decode(int unit, const uint8_t* data, uint32_t size) {
    if (unit == 1) decodeVif1Stream(*this, data, size);
    else decodeVif0Stream(*this, data, size);
}

uint8_t* PS2VifDecoders::vuMicroMemory(int unit) { return memory_.vuMicroMemory(unit); }
uint64_t PS2VifDecoders::vuMicroVersion(int unit) const { return memory_.vuMicroVersion(unit); }

void PS2VifDecoders::submitGifPacket(uint32_t path, const uint8_t* bytes, uint32_t count, bool flushNow,
                                     bool arbiterFlag) {
    memory_.submitGifPacket(path, bytes, count, flushNow, arbiterFlag);
}

VifRegisters& PS2VifDecoders::vifRegisters(int unit) { return memory_.vifRegisters(unit); }
uint8_t* PS2VifDecoders::vuDataMemory(int unit) { return unit == 0 ? memory_.getVU0Data() : memory_.getVU1Data(); }

void PS2VifDecoders::noteMicroMemoryChanged(int unit) {
    if (unit == 0) memory_.bumpVu0MicroGeneration();
    else memory_.bumpVu1MicroGeneration();
}

bool PS2VifDecoders::path3Masked() const { return memory_.path3Masked(); }
void PS2VifDecoders::setPath3Masked(bool masked) { memory_.setPath3Masked(masked); }
void PS2VifDecoders::flushDeferredGifPackets(bool flushArbiter) { memory_.flushDeferredGifPackets(flushArbiter); }

// These three hand out references, so what a decoder writes through them changes PS2Memory's own
// values and is still there at the next decode.
uint32_t& PS2VifDecoders::pendingDirectImageQwords() { return memory_.vif1DirectRemaining(); }
uint8_t& PS2VifDecoders::pendingDirectImageHl() { return memory_.vif1DirectFlag(); }
std::vector<uint8_t>& PS2VifDecoders::directContinuationBuffer() { return memory_.vif1DirectStaging(); }

// PS2Memory's callbacks take (start address, itop, top).
bool PS2VifDecoders::startVu(int unit, uint32_t pc, uint32_t top, uint32_t itop) {
    const PS2Memory::Vu1StartCallback& kick = unit == 0 ? memory_.vu0StartCallback() : memory_.vu1StartCallback();
    if (!kick) return false;
    kick(pc, itop, top);
    return true;
}

bool PS2VifDecoders::continueVu(int unit, uint32_t top, uint32_t itop) {
    const PS2Memory::Vu1ContinueCallback& kick =
        unit == 0 ? memory_.vu0ContinueCallback() : memory_.vu1ContinueCallback();
    if (!kick) return false;
    kick(itop, top);
    return true;
}

#include "vu/jit/vu_jit.h"

VuJit::VuJit() = default;

bool VuJit::initialize() { return false; }

void VuJit::flushBlocks() {}

void VuJit::run(VectorUnit&, uint8_t*, uint32_t, uint32_t, uint8_t, uint64_t, bool&) {
    if (!initialize()) return;
}

void destroyVuJit(VuJit* jit) { delete jit; }

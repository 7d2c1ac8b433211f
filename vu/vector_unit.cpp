#include "vu/vector_unit.h"

#include <cstring>

VectorUnit::VectorUnit(int unitIndex) : unit_(unitIndex) { reset(); }
VectorUnit::~VectorUnit() = default;

void VectorUnit::reset() {
    std::memset(&regs_, 0, sizeof(regs_));
    regs_.vf[0][3] = 1.0f;
    regs_.q = 1.0f;
    regs_.r = 1.0f;
    starts_ = 0;
}

void VectorUnit::startProgram(uint8_t*, uint32_t microSize, uint8_t*, uint32_t, GSCore*, PS2Runtime*,
                              uint32_t startAddress, uint32_t itop, uint32_t top, uint32_t) {
    const uint32_t mask = unit_ == 0 ? 0xFFFu : 0x3FFFu;
    regs_.tpc = startAddress & mask & (microSize ? microSize - 1 : 0);
    regs_.itop = itop;
    regs_.top = top;
    regs_.stoppedOnD = regs_.stoppedOnT = 0;
    ++starts_;
}

void VectorUnit::continueProgram(uint8_t*, uint32_t, uint8_t*, uint32_t, GSCore*, PS2Runtime*, uint32_t itop,
                                 uint32_t top, uint32_t) {
    regs_.itop = itop;
    regs_.top = top;
    ++starts_;
}

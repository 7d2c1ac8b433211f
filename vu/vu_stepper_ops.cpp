/*
 * Supplies the per-pair operations in two sets behind one virtual interface. The base set works on
 * the unit's registers and cycle counter itself: register writes land at once, operands are ready
 * in the present cycle, and only queued ACC writes have to ripen. The derived set keeps no logic
 * beyond choosing an interpreter and passes each call to the unit. In the base set time moves
 * through advanceTo, which sets the cycle first and then retires what has become due.
 */
#include "vu/vu_stepper_ops.h"

#include <cstring>

#include "vu/vector_unit.h"

// Copies the words with memcpy, so micro needs no alignment. Both operand records keep their
// defaults, so the pair names no sources or destinations. An upper word of 0x40000000 sets eBit
// alone.
VuDecodedPair VuStepperOps::decodePair(VectorUnit&, const uint8_t* micro, uint32_t offset) {
    VuDecodedPair pair;
    std::memcpy(&pair.lower, micro + offset, 4);
    std::memcpy(&pair.upper, micro + offset + 4, 4);
    pair.iBit = (pair.upper >> 31) & 1;
    pair.eBit = (pair.upper >> 30) & 1;
    pair.mBit = (pair.upper >> 29) & 1;
    pair.dBit = (pair.upper >> 28) & 1;
    pair.tBit = (pair.upper >> 27) & 1;
    return pair;
}

void VuStepperOps::bindProgram(VectorUnit& vu, const uint8_t* micro, uint32_t microSize, VuMachinePort* memory,
                               uint64_t version) {
    vu.bindProgramDefault(micro, microSize, memory, version);
}

uint64_t VuStepperOps::operandsReadyCycle(const VectorUnit& vu, const VuDecodedPair&) { return vu.cycle; }

// The placeholder executors queue nothing; only the stepper's own ACC writes can wait.
void VuStepperOps::retirePipelines(VectorUnit& vu) {
    // Walks a copy of the mask, lowest set bit first, so clearing bits in the live mask below does
    // not disturb the loop.
    for (uint32_t m = vu.accWriteQueueMask; m; m &= m - 1) {
        const int n = __builtin_ctz(m);
        VuAccWrite& w = vu.accWriteQueue[n];
        if (w.ready > vu.cycle) continue;
        // A lane lands only from the newest write issued to it. If writes 5 and 6 both cover x,
        // write 5 frees its slot without touching acc.x, whichever ripens first.
        for (int c = 0; c < 4; ++c)
            if (vuLaneSelected(w.mask, c) && vu.accLastWriteSeq[c] == w.seq) vu.regs().acc[c] = w.value[c];
        w.active = 0;
        vu.accWriteQueueMask &= ~(1u << n);
    }
    vu.lastPipeUpdateCycle = vu.cycle;
}

void VuStepperOps::advanceTo(VectorUnit& vu, uint64_t target) {
    if (target <= vu.cycle) return;
    vu.cycle = target;
    vu.regs().cycleMirror = target;
    // Must follow the new cycle value, because retiring compares each ready time with vu.cycle.
    retirePipelines(vu);
}

// Without pools a delayed write lands at once.
void VuStepperOps::queueVfWrite(VectorUnit& vu, uint8_t reg, uint8_t mask, const uint32_t value[4], uint32_t) {
    if (reg == 0) return;
    for (int c = 0; c < 4; ++c)
        if (vuLaneSelected(mask, c)) vu.regs().vf[reg][c] = value[c];
}

void VuStepperOps::queueViWrite(VectorUnit& vu, uint8_t reg, uint32_t value, uint32_t) {
    if (reg == 0 || reg >= 16) return;
    // Keeps the low 16 bits and sign-extends them: 0x18000 is stored as 0xFFFF8000.
    vu.regs().vi[reg] = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(value)));
}

VuStepperOps& placeholderVuStepperOps() {
    static VuStepperOps ops;
    return ops;
}

VuDecodedPair VuCoreStepperOps::decodePair(VectorUnit& vu, const uint8_t* micro, uint32_t offset) {
    return vu.decodePair(micro, offset);
}
void VuCoreStepperOps::bindProgram(VectorUnit& vu, const uint8_t* micro, uint32_t microSize, VuMachinePort* memory,
                                   uint64_t version) {
    vu.bindProgram(micro, microSize, memory, version);
}
uint64_t VuCoreStepperOps::operandsReadyCycle(const VectorUnit& vu, const VuDecodedPair& pair) {
    return vu.operandsReadyCycle(pair);
}
void VuCoreStepperOps::recordResultLatency(VectorUnit& vu, const VuDecodedPair& pair) { vu.recordResultLatency(pair); }
// Only the raw word is passed, so the executor extracts its own fields and ignores the decoded
// operand record.
void VuCoreStepperOps::executeUpper(VectorUnit& vu, const VuDecodedPair& pair) { vu.executeUpper(pair.upper); }
void VuCoreStepperOps::executeLowerWord(VectorUnit& vu, const VuDecodedPair& pair) { vu.executeLowerWord(pair.lower); }
void VuCoreStepperOps::retirePipelines(VectorUnit& vu) { vu.retirePipelines(); }
void VuCoreStepperOps::advanceTo(VectorUnit& vu, uint64_t target) { vu.advanceTo(target); }
void VuCoreStepperOps::queueVfWrite(VectorUnit& vu, uint8_t reg, uint8_t mask, const uint32_t value[4],
                                    uint32_t latency) {
    vu.queueVfWrite(reg, mask, value, latency);
}
void VuCoreStepperOps::queueViWrite(VectorUnit& vu, uint8_t reg, uint32_t value, uint32_t latency) {
    vu.queueViWrite(reg, value, latency);
}

bool VuCoreStepperOps::interpret(VectorUnit& vu, bool precise, const uint8_t* micro, uint32_t microSize,
                                 uint64_t budgetEnd, bool& stopped) {
    if (precise)
        vu.interpretPrecise(micro, microSize, vu.dataMem, vu.dataSize, vu.gsCore, vu.memory, budgetEnd, &stopped);
    else
        vu.interpretFast(micro, microSize, vu.dataMem, vu.dataSize, vu.gsCore, vu.memory, budgetEnd, &stopped);
    // True tells the caller that the program was run here, so it does not start the reference
    // stepper.
    return true;
}

VuStepperOps& defaultVuStepperOps() {
    static VuCoreStepperOps ops;
    return ops;
}

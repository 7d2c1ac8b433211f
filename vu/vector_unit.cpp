/*
 * Sets a vector unit up, starts and resumes its microprograms, binds a program to the decoded-pair
 * table and steps idle cycles. A start drops what is in flight and loads fresh start state before
 * execute runs, while a continue lets execute go on from the kept state. The slot arrays of
 * pending results carry occupancy masks, which tell a reset what to clear and an idle cycle
 * whether to retire. Binding writes the unit and its VuJit together, so both describe the same
 * program.
 */
#include "vu/vector_unit.h"

#include <algorithm>
#include <cstring>

#include "vu/jit/vu_jit.h"
#include "runtime/vu_machine_port.h"
#include "vu/vu_stepper_ops.h"

namespace {

// The mask must cover every occupied slot: with mask 0 the array is left as it is, stale bytes
// included.
template <typename Slot, size_t N>
void clearPool(Slot (&slots)[N], uint32_t& mask) {
    if (mask == 0) return;
    std::memset(slots, 0, sizeof(slots));
    mask = 0;
}

template <size_t N>
void clearTableIfAhead(uint64_t (&table)[N], uint64_t maximum, uint64_t cycle) {
    if (maximum > cycle) std::fill(std::begin(table), std::end(table), uint64_t{0});
}

}  // namespace

// The trailing () zeroes both arrays. The JIT state stays null until jitState creates it, so code
// here tests jit before touching it.
VectorUnit::VectorUnit(int index)
    : unitIndex(static_cast<uint8_t>(index)),
      jit(nullptr, destroyVuJit),
      decoded(new VuDecodedPair[kDecodedPairs]()),
      xgkickBuffer(new uint8_t[kXgkickBufferSize]()),
      ops_(&defaultVuStepperOps()) {
    reset();
}

VectorUnit::~VectorUnit() = default;

void VectorUnit::reset() {
    std::memset(&registers, 0, sizeof(registers));
    registers.vf[0][3] = kVuOne;
    registers.q = kVuOne;
    registers.r = kVuOne;
    cycle = 0;
    // Must follow the register clear, because clipShadow is copied from registers.clipFlag.
    resetRunState();
    preciseMode = 1;
    starts_ = 0;
}

void VectorUnit::resetRunState() {
    clearPool(flagPipe, flagPipeMask);
    if (qPending.pending) qPending = VuQPending{};
    clearPool(pPipe, pPipeMask);
    clearPool(storeQueue, storeQueueMask);
    clearPool(vfWriteQueue, vfWriteQueueMask);
    clearPool(viWriteQueue, viWriteQueueMask);
    clearPool(accWriteQueue, accWriteQueueMask);
    if (fmacRingMask) {
        std::memset(fmacRing, 0, sizeof(fmacRing));
        fmacRingMask = 0;
        fmacRingSpecial = 0;
    }
    if (accPendingMask) {
        std::memset(accPendingValue, 0, sizeof(accPendingValue));
        accPendingMask = 0;
    }

    xgkickAddress = xgkickPacketEnd = xgkickCopied = xgkickTagEnd = xgkickCredit = 0;
    xgkickStartCycle = 0;
    xgkickActive = xgkickEop = 0;

    // Entries at or below cycle cannot stall anything, so only a table whose maximum
    // lies ahead needs clearing.
    if (maxVfReady > cycle) std::memset(vfReadyCycle, 0, sizeof(vfReadyCycle));
    clearTableIfAhead(viReadyCycle, maxViReady, cycle);
    clearTableIfAhead(accReadyCycle, maxAccReady, cycle);
    maxVfReady = maxViReady = maxAccReady = 0;
    flagPipeNextEvent = 0;
    efuBusyUntil = 0;

    // Queued clip results were just dropped, so the next CLIP has to build on the committed flag.
    clipShadow = registers.clipFlag;
    accPendingReady = 0;
    lastPipeUpdateCycle = cycle;
    viOldValue = 0;
    viOldReg = 0;
    viOldValid = 0;
    halted = 0;
    pendingStopD = pendingStopT = 0;
    // With the pools empty no landing is due; queueAccWrite lowers this again when it queues a
    // write.
    if (jit) jit->nextEventCycle = VuJit::kNoEvent;
}

void VectorUnit::startProgram(uint8_t* micro, uint32_t microSize, uint8_t* data, uint32_t dataSize, GSCore* gs,
                              VuMachinePort* machine, uint32_t pc, uint32_t top, uint32_t itop,
                              uint32_t cycleBudget) {
    resetRunState();
    registers.endPending = registers.debugStopPending = 0;
    registers.stoppedByD = registers.stoppedByT = 0;
    // On VU0 a pc of 0x1008 wraps to 0x008; on VU1 it stays 0x1008.
    registers.tpc = pc & pcMask();
    registers.top = top;
    registers.itop = itop;
    registers.branchPending = 0;
    registers.branchTarget = 0;
    registers.branchDelay = 0;
    registers.vf[0][0] = registers.vf[0][1] = registers.vf[0][2] = 0;
    registers.vf[0][3] = kVuOne;
    ++starts_;
    execute(micro, microSize, data, dataSize, gs, machine, cycleBudget);
}

// Unlike startProgram, this leaves tpc, the branch state, endPending and the pools alone, so a
// paused program keeps its results in flight.
void VectorUnit::continueProgram(uint8_t* micro, uint32_t microSize, uint8_t* data, uint32_t dataSize, GSCore* gs,
                                 VuMachinePort* machine, uint32_t top, uint32_t itop, uint32_t cycleBudget) {
    registers.top = top;
    registers.itop = itop;
    registers.stoppedByD = registers.stoppedByT = 0;
    ++starts_;
    execute(micro, microSize, data, dataSize, gs, machine, cycleBudget);
}

VuJit& VectorUnit::createJitState() {
    if (!jit) jit.reset(new VuJit());
    return *jit;
}

void VectorUnit::setStepperOps(VuStepperOps* ops) { ops_ = ops ? ops : &defaultVuStepperOps(); }

void VectorUnit::bindProgramDefault(const uint8_t* micro, uint32_t microSize, VuMachinePort* machine,
                                    uint64_t version) {
    VuJit& j = jitState();
    // VU0 counts as reading flags whatever its program holds, so finishBinding always makes it
    // precise.
    uint8_t readsFlags = unitIndex == 0 ? 1 : 0;
    // 0x1000 bytes give 512 pairs; sizes above 0x4000 are cut to the table's 2048. Entries past
    // the count keep their old contents.
    const uint32_t pairs = std::min<uint32_t>(microSize / 8, kDecodedPairs);
    for (uint32_t n = 0; n < pairs; ++n) {
        const VuDecodedPair pair = ops_->decodePair(*this, micro, n * 8);
        decoded[n] = pair;
        uint8_t dead = 0;
        if ((pair.upper & 0x7FFu) == 0x2FFu) dead |= 1;  // upper NOP
        if (pair.lower == 0x8000033Cu) dead |= 2;        // lower NOP word
        // Bit 0 marks the upper half, bit 1 the lower, so a pair of two NOPs stores 3.
        j.deadResult[n] = dead;
        // Opcodes 0x14-0x1B of the lower word read the status or MAC flag.
        if (!pair.iBit && pair.lower >= 0x28000000u && pair.lower <= 0x37FFFFFFu) readsFlags = 1;
    }
    finishBinding(j, micro, microSize, machine, version, readsFlags);
}

// The end both bindings share: the program's flag use picks the road, the compiled
// entry states go stale, and the unit records what it is bound to.
void VectorUnit::finishBinding(VuJit& j, const uint8_t* micro, uint32_t microSize, VuMachinePort* machine,
                               uint64_t version, uint8_t readsFlags) {
    j.programReadsFlags = readsFlags;
    preciseMode = readsFlags;
    std::memset(j.entryStates, VuJit::kEntryUnknown, sizeof(j.entryStates));
    j.boundMicro = micro;
    j.boundMemory = machine;
    j.boundVersion = version;
    // Blocks compiled from the previous binding must not run against the new program.
    j.flushBlocks();
    boundMicro = micro;
    boundMemory = machine;
    boundMicroSize = microSize;
    boundMicroVersion = version;
    decodedValid = 1;
}

// A running XGKICK is not counted; stepCycle checks xgkickActive separately.
bool VectorUnit::anythingPending() const {
    return qPending.pending || flagPipeMask || pPipeMask || storeQueueMask || vfWriteQueueMask ||
           viWriteQueueMask || accWriteQueueMask || fmacRingMask || accPendingMask;
}

// The cycle moves first, so results due at the new cycle retire now, and queued stores land before
// the transfer step.
void VectorUnit::stepCycle() {
    ++cycle;
    registers.cycleMirror = cycle;
    if (anythingPending())
        ops_->retirePipelines(*this);
    else
        lastPipeUpdateCycle = cycle;
    if (xgkickActive) xgkick();
}

void VectorUnit::queueAccWrite(const uint32_t value[4], uint8_t mask) {
    // One bit per free slot: a mask of 0x05 gives 0xFA, and the lowest set bit picks slot 1.
    const uint32_t freeSlots = ~accWriteQueueMask & 0xFFu;
    // This test must come before __builtin_ctz, whose result is undefined for 0. On a full queue
    // the write is dropped and the run halts.
    if (freeSlots == 0) {
        reportReservedInstruction(true, static_cast<uint32_t>(kVuFaultAccWriteQueue));
        return;
    }
    const int n = __builtin_ctz(freeSlots);
    VuAccWrite& w = accWriteQueue[n];
    w.ready = cycle + 1;
    // Slots are reused lowest first, so their index says nothing about age; the stamp gives the
    // order of writes.
    w.seq = ++writeSeq;
    std::memcpy(w.value, value, sizeof(w.value));
    w.mask = mask;
    w.active = 1;
    accWriteQueueMask |= 1u << n;
    // Only the lanes in the mask take the new stamp; the others keep their last writer's.
    for (int c = 0; c < 4; ++c)
        if (vuLaneSelected(mask, c)) accLastWriteSeq[c] = w.seq;
    // Pulls the next event forward, never back: a write at cycle 100 is ready at 101, so an event
    // at 140 becomes 101.
    if (jit && jit->nextEventCycle > w.ready) jit->nextEventCycle = w.ready;
}

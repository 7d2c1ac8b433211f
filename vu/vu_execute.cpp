// VectorUnit::execute: the road choice, the host rounding mode, the reference stepper,
// the drain after a stop and the VU1 profile counters.
#include <xmmintrin.h>

#include <algorithm>
#include <cstring>

#include "app/app_env.h"
#include "vu/jit/vu_jit.h"
#include "vu/vector_unit.h"
#include "vu/vu_float_rules.h"
#include "runtime/vu_machine_port.h"
#include "vu/vu_stepper_ops.h"

namespace {

// Round toward zero (bits 13-14), plus flush-to-zero (15) and denormals-are-zero (6)
// in fast mode.
constexpr uint32_t kMxcsrModeBits = 0xE040u;
constexpr uint32_t kMxcsrPrecise = 0x6000u;
constexpr uint32_t kMxcsrFast = 0xE040u;

// Sets the run's rounding mode and gives the caller's control word back on every exit.
class MxcsrScope {
public:
    explicit MxcsrScope(bool precise) : saved_(_mm_getcsr()) {
        const uint32_t wanted = precise ? kMxcsrPrecise : kMxcsrFast;
        if ((saved_ & kMxcsrModeBits) != wanted) {
            changed_ = true;
            _mm_setcsr((saved_ & ~kMxcsrModeBits) | wanted);
        }
    }
    ~MxcsrScope() {
        if (changed_) _mm_setcsr(saved_);
    }
    MxcsrScope(const MxcsrScope&) = delete;
    MxcsrScope& operator=(const MxcsrScope&) = delete;

private:
    uint32_t saved_;
    bool changed_ = false;
};

bool vuProfilingOn() {
    static const bool on = envOn(app_env::kProfile);
    return on;
}

bool powerOfTwo(uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }

}  // namespace

std::atomic<uint64_t>& vu1ProfileCycles() {
    static std::atomic<uint64_t> counter{0};
    return counter;
}

std::atomic<uint64_t>& vu1ProfileBudgetCaps() {
    static std::atomic<uint64_t> counter{0};
    return counter;
}

void VectorUnit::execute(uint8_t* micro, uint32_t microSize, uint8_t* data, uint32_t dataSizeBytes, GSCore* gs,
                         VuMachinePort* machine, uint32_t cycleBudget) {
    // Without micro memory there is nothing to run (a machine not yet initialised).
    if (!micro) microSize = 0;
    dataMem = data;
    dataSize = dataSizeBytes;
    gsCore = gs;
    memory = machine;

    const bool ownsMicro = machine && micro && machine->vuMicroMemory(unitIndex) == micro;
    VuJit& j = jitState();
    const uint32_t pairs = std::min<uint32_t>(microSize / 8, kDecodedPairs);

    if (!ownsMicro) {
        preciseMode = 1;
    } else {
        const uint64_t version = machine->vuMicroVersion(unitIndex);
        if (!decodedValid || boundMicro != micro || boundMemory != machine || boundMicroSize != microSize ||
            boundMicroVersion != version || j.boundMicro != micro || j.boundMemory != machine ||
            j.boundVersion != version)
            ops_->bindProgram(*this, micro, microSize, machine, version);
        // A run that resumes in a delay slot goes on where the pending branch goes, which
        // the walk from tpc does not follow: it keeps the precise road.
        if (unitIndex == 1 && pairs > 0 && !registers.branchPending) {
            const uint32_t tpcPair = registers.tpc / 8;
            const uint32_t start = powerOfTwo(pairs) ? (tpcPair & (pairs - 1)) : (tpcPair % pairs);
            if (j.entryStates[start] == VuJit::kEntryUnknown)
                j.entryStates[start] = vuEntryStateFor(decoded.get(), pairs, start, j.programReadsFlags != 0);
            preciseMode = j.entryStates[start] == VuJit::kEntryPrecise ? 1 : 0;
        } else {
            preciseMode = 1;
        }
    }

    MxcsrScope rounding(preciseMode != 0);

    const uint64_t startCycle = cycle;
    const uint64_t budgetEnd = cycle + cycleBudget;
    bool stopped = false;
    ops_->retirePipelines(*this);

    const bool fastRoads = ownsMicro && (registers.tpc & 7) == 0 && pairs > 0 && microSize <= 0x4000 && dataMem &&
                           dataSize >= 16 && powerOfTwo(dataSize);
    if (fastRoads) {
        registers.vf[0][0] = registers.vf[0][1] = registers.vf[0][2] = 0;
        registers.vf[0][3] = kVuOne;
        registers.vi[0] = 0;
        const bool quiet = !registers.dBitEnable && !registers.tBitEnable && !registers.branchPending &&
                           !registers.debugStopPending && !registers.endPending && !qPending.pending &&
                           !xgkickActive && !anythingPending();
        if (quiet && budgetEnd - cycle >= j.minimumBudget) j.run(*this, dataMem, dataSize, microSize, preciseMode, budgetEnd, stopped);
        if (!stopped && cycle < budgetEnd && !halted) {
            // A stepper-ops set without interpreters (test stand-ins) runs the stepper here.
            if (!ops_->interpret(*this, preciseMode != 0, micro, microSize, budgetEnd, stopped))
                runStepper(micro, microSize, ownsMicro, budgetEnd, stopped);
        }
    } else {
        runStepper(micro, microSize, ownsMicro, budgetEnd, stopped);
    }

    // A fault ends the call as it stands: nothing is drained.
    if (stopped && !halted) drainAfterStop();

    if (unitIndex == 1 && vuProfilingOn()) {
        vu1ProfileCycles().fetch_add(cycle - startCycle, std::memory_order_relaxed);
        if (!stopped && cycle >= budgetEnd) vu1ProfileBudgetCaps().fetch_add(1, std::memory_order_relaxed);
    }
    registers.cycleMirror = cycle;
}

void VectorUnit::drainAfterStop() {
    // The budget does not limit the drain: the caller sees every result of the program.
    while (anythingPending()) stepCycle();
    finishXgkick();
    registers.endPending = 0;
    registers.debugStopPending = 0;
    pendingStopD = pendingStopT = 0;
}

void VectorUnit::runStepper(const uint8_t* micro, uint32_t microSize, bool ownsMicro, uint64_t budgetEnd,
                            bool& stopped) {
    VuRegisters& r = registers;
    VuJit& j = jitState();
    VuDecodedPair local;
    while (cycle < budgetEnd && !halted && static_cast<uint64_t>(r.tpc) + 8 <= microSize) {
        // 1. The pair, from the cache when this call's micro memory is the bound one.
        const VuDecodedPair* pair;
        uint8_t dead = 0;
        if (ownsMicro && (r.tpc & 7) == 0 && r.tpc / 8 < kDecodedPairs) {
            pair = &decoded[r.tpc / 8];
            dead = j.deadResult[r.tpc / 8];
        } else {
            local = ops_->decodePair(*this, micro, r.tpc);
            pair = &local;
        }
        const VuOperandInfo& up = pair->upperInfo;
        const VuOperandInfo& lo = pair->lowerInfo;
        const bool upperSkipped = (dead & 1) != 0;
        const bool lowerSkipped = (dead & 2) != 0;

        // 2. Reserved words end the run.
        if (up.reserved) {
            reportReservedInstruction(true, pair->upper);
            break;
        }
        if (!pair->iBit && lo.reserved) {
            reportReservedInstruction(false, pair->lower);
            break;
        }

        // 3. Operand stall; skipped while nothing anywhere can still be in flight.
        const bool settled = cycle >= maxVfReady && cycle >= maxViReady && cycle >= maxAccReady &&
                             !qPending.pending && !xgkickActive && lo.opClass != kVuClassEfu && !lo.usesP;
        if (!settled) {
            uint64_t ready = ops_->operandsReadyCycle(*this, *pair);
            bool outOfBudget = false;
            while (ready > cycle) {
                if (ready >= budgetEnd) {
                    ops_->advanceTo(*this, budgetEnd);
                    outOfBudget = true;
                    break;
                }
                ops_->advanceTo(*this, ready);
                // A transfer that faults during the stall halts the unit: the pair stays
                // unissued (and a stepping advance would not move again).
                if (halted) {
                    outOfBudget = true;
                    break;
                }
                ready = ops_->operandsReadyCycle(*this, *pair);
            }
            if (outOfBudget) break;
        }

        // 4-5. What the pair overwrites, so that each half reads the pre-pair state.
        const uint8_t viDest = (pair->iBit || lowerSkipped) ? 0 : pair->firstViWrite;
        const uint32_t oldVi = viDest ? r.vi[viDest] : 0;
        const uint8_t upperDest = (!upperSkipped && up.destMask) ? up.destReg : 0;
        const uint8_t upperMask = up.destMask;
        uint8_t lowerDest = (!pair->iBit && !lowerSkipped && lo.destMask) ? lo.destReg : 0;
        const uint8_t lowerMask = lo.destMask;
        const bool bothWrite = upperDest != 0 && lowerDest == upperDest;
        if (bothWrite) lowerDest = 0;
        alignas(16) uint32_t oldUpper[4] = {}, oldLower[4] = {}, oldAcc[4] = {}, upperResult[4] = {};
        if (upperDest) std::memcpy(oldUpper, r.vf[upperDest], 16);
        if (lowerDest) std::memcpy(oldLower, r.vf[lowerDest], 16);
        const bool upperWritesAcc = !upperSkipped && up.accWriteMask != 0;
        if (upperWritesAcc) std::memcpy(oldAcc, r.acc, 16);

        // 6. Upper half; its result is set aside until the commit below.
        if (!upperSkipped) {
            currentUpperWord = pair->upper;
            ops_->executeUpper(*this, *pair);
            if (upperDest) {
                std::memcpy(upperResult, r.vf[upperDest], 16);
                std::memcpy(r.vf[upperDest], oldUpper, 16);
            }
        }

        // 7. Lower half, or the I immediate in the PS2 range.
        if (pair->iBit)
            r.i = clampVuFloat(pair->lower);
        else if (!lowerSkipped)
            ops_->executeLowerWord(*this, *pair);

        // 8. Lower VF result: through the write queue when it lands later.
        if (lowerDest) {
            const uint32_t latency = lo.vfLatency();
            if (latency >= 2) {
                alignas(16) uint32_t value[4];
                std::memcpy(value, r.vf[lowerDest], 16);
                std::memcpy(r.vf[lowerDest], oldLower, 16);
                ops_->queueVfWrite(*this, lowerDest, lowerMask, value, latency);
            } else if (vfWriteQueueMask) {
                const uint64_t seq = ++writeSeq;
                for (int c = 0; c < 4; ++c)
                    if (vuLaneSelected(lowerMask, c)) vfLastWriteSeq[lowerDest][c] = seq;
            }
        }
        // 9. Both halves writing one register: only the upper result lands.
        if (bothWrite) std::memcpy(r.vf[upperDest], oldUpper, 16);

        // 10. Upper VF result.
        if (upperDest) {
            const uint32_t latency = up.vfLatency();
            if (latency >= 2) {
                ops_->queueVfWrite(*this, upperDest, upperMask, upperResult, latency);
            } else {
                for (int c = 0; c < 4; ++c)
                    if (vuLaneSelected(upperMask, c)) r.vf[upperDest][c] = upperResult[c];
                if (vfWriteQueueMask) {
                    const uint64_t seq = ++writeSeq;
                    for (int c = 0; c < 4; ++c)
                        if (vuLaneSelected(upperMask, c)) vfLastWriteSeq[upperDest][c] = seq;
                }
            }
        }

        // 11. ACC lands one cycle later.
        if (upperWritesAcc) {
            alignas(16) uint32_t value[4];
            std::memcpy(value, r.acc, 16);
            std::memcpy(r.acc, oldAcc, 16);
            queueAccWrite(value, up.accWriteMask);
        }

        // 12. VI result.
        if (viDest) {
            const uint32_t latency = lo.viLatency();
            if (latency >= 2) {
                const uint32_t value = r.vi[viDest];
                r.vi[viDest] = oldVi;
                ops_->queueViWrite(*this, viDest, value, latency);
            } else if (viWriteQueueMask) {
                viLastWriteSeq[viDest] = ++writeSeq;
            }
        }
        viOldValid = 0;

        // 13-14.
        if (!(upperSkipped && lowerSkipped)) ops_->recordResultLatency(*this, *pair);
        if (viDest && lo.oldViVisible) {
            viOldValue = oldVi;
            viOldReg = viDest;
            viOldValid = 1;
        }

        // 15. The constant registers.
        r.vf[0][0] = r.vf[0][1] = r.vf[0][2] = 0;
        r.vf[0][3] = kVuOne;
        r.vi[0] = 0;

        // 16. Next pair: the end of micro memory wraps to 0; a taken branch waits for
        // its delay slot.
        r.tpc += 8;
        if (r.tpc >= microSize) r.tpc = 0;
        if (r.branchPending) {
            if (r.branchDelay == 0) {
                r.tpc = r.branchTarget & pcMask();
                r.branchPending = 0;
            } else {
                --r.branchDelay;
            }
        }

        // 17. Stops. A D/T stop on a non-branch pair wins over an E bit in the same pair;
        // on a branch it waits for the delay slot, and the E bit wins.
        const bool dStop = pair->dBit && r.dBitEnable;
        const bool tStop = pair->tBit && r.tBitEnable;
        const bool onBranch = !pair->iBit && lo.opClass == kVuClassBranch;
        bool stop = false;
        if (r.debugStopPending) {
            r.stoppedByD = pendingStopD;
            r.stoppedByT = pendingStopT;
            stop = true;
        } else if (r.endPending) {
            stop = true;
        } else if ((dStop || tStop) && !onBranch) {
            r.stoppedByD = dStop;
            r.stoppedByT = tStop;
            stop = true;
        } else if (pair->eBit) {
            r.endPending = 1;
        } else if (dStop || tStop) {
            r.debugStopPending = 1;
            pendingStopD = dStop;
            pendingStopT = tStop;
        }

        // 18. The cycle of this pair ends.
        ++cycle;
        r.cycleMirror = cycle;
        if (anythingPending())
            ops_->retirePipelines(*this);
        else
            lastPipeUpdateCycle = cycle;
        if (xgkickActive) xgkick();

        if (stop) {
            stopped = true;
            break;
        }
    }
}

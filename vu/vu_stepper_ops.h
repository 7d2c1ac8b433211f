#pragma once
// The per-pair operations the reference stepper and the program binding call: the
// decoder, the upper and lower executors, the pending-result pools and the block
// interpreters. VectorUnit holds one VuStepperOps by pointer (setStepperOps) and calls
// only these, so the instruction sets, the pipelines and the interpreters each plug in
// here without the stepper changing, and tests drive the stepper with small stand-ins.
//
// The base class is a minimal set that tests build their stand-ins on: a decoder that
// knows only the words and the I/E/M/D/T bits of each pair, executors that do nothing,
// pools that never fill, and no block interpreter (the interpreted road then runs the
// stepper, with the same fields). A program on it runs to its E bit, or to a D/T stop,
// without effects.
//
// VuCoreStepperOps is the real set every unit starts with: the VectorUnit decoder and
// binding (vu_analysis.cpp), the upper and lower instruction sets (vu_upper.cpp,
// vu_lower.cpp), the pending-result pools (vu_pipelines.cpp) and the two block
// interpreters (vu_interpreter.cpp).

#include <cstdint>

#include "vu/vu_types.h"

class VectorUnit;
class VuMachinePort;

class VuStepperOps {
public:
    virtual ~VuStepperOps() = default;

    // --- decoding and analysis -------------------------------------------------------
    // Decodes the pair at `offset` (bytes, a multiple of 8, offset + 8 <= the size).
    virtual VuDecodedPair decodePair(VectorUnit& vu, const uint8_t* micro, uint32_t offset);
    // Rebuilds the decoded cache and the JIT's per-pair records for a new program and
    // stores the binding (see VectorUnit::bindProgramDefault for the generic part).
    virtual void bindProgram(VectorUnit& vu, const uint8_t* micro, uint32_t microSize, VuMachinePort* memory,
                             uint64_t version);
    // The cycle at which every operand of the pair is readable (at least vu.cycle).
    virtual uint64_t operandsReadyCycle(const VectorUnit& vu, const VuDecodedPair& pair);
    // Stamps the pair's result cycles into the ready tables, with vu.cycle still the
    // pair's cycle.
    virtual void recordResultLatency(VectorUnit& vu, const VuDecodedPair& pair) {}

    // --- execution -------------------------------------------------------------------
    // Runs the upper instruction: its result goes into its VF destination (or ACC) and
    // its flags into the flag pipe; the stepper takes the result and restores the
    // register so that the lower half reads the pre-pair state.
    virtual void executeUpper(VectorUnit& vu, const VuDecodedPair& pair) {}
    // Runs the lower instruction in place (VF and VI results written directly; the
    // stepper delays them by their latency afterwards).
    virtual void executeLowerWord(VectorUnit& vu, const VuDecodedPair& pair) {}

    // --- pending-result pools ----------------------------------------------------------
    // Lands every result whose ready cycle has come.
    virtual void retirePipelines(VectorUnit& vu);
    // Moves time to `target` (nothing when it is not ahead).
    virtual void advanceTo(VectorUnit& vu, uint64_t target);
    virtual void queueVfWrite(VectorUnit& vu, uint8_t reg, uint8_t mask, const uint32_t value[4],
                              uint32_t latency);
    virtual void queueViWrite(VectorUnit& vu, uint8_t reg, uint32_t value, uint32_t latency);

    // --- block interpreters --------------------------------------------------------------
    // Runs the program on a block interpreter up to budgetEnd. False when this set has
    // no interpreter: VectorUnit::execute then runs the reference stepper instead.
    virtual bool interpret(VectorUnit& vu, bool precise, const uint8_t* micro, uint32_t microSize,
                           uint64_t budgetEnd, bool& stopped) {
        return false;
    }
};

// The real set: every operation forwards to the VectorUnit member of the same name.
class VuCoreStepperOps : public VuStepperOps {
public:
    VuDecodedPair decodePair(VectorUnit& vu, const uint8_t* micro, uint32_t offset) override;
    void bindProgram(VectorUnit& vu, const uint8_t* micro, uint32_t microSize, VuMachinePort* memory,
                     uint64_t version) override;
    uint64_t operandsReadyCycle(const VectorUnit& vu, const VuDecodedPair& pair) override;
    void recordResultLatency(VectorUnit& vu, const VuDecodedPair& pair) override;
    void executeUpper(VectorUnit& vu, const VuDecodedPair& pair) override;
    void executeLowerWord(VectorUnit& vu, const VuDecodedPair& pair) override;
    void retirePipelines(VectorUnit& vu) override;
    void advanceTo(VectorUnit& vu, uint64_t target) override;
    void queueVfWrite(VectorUnit& vu, uint8_t reg, uint8_t mask, const uint32_t value[4],
                      uint32_t latency) override;
    void queueViWrite(VectorUnit& vu, uint8_t reg, uint32_t value, uint32_t latency) override;
    bool interpret(VectorUnit& vu, bool precise, const uint8_t* micro, uint32_t microSize, uint64_t budgetEnd,
                   bool& stopped) override;
};

// The process's minimal base set (stateless).
VuStepperOps& placeholderVuStepperOps();
// The process's real set (stateless); what a unit uses unless setStepperOps says otherwise.
VuStepperOps& defaultVuStepperOps();

#pragma once
// The VU block compiler's compile-time pieces: which pairs compiled code takes, how a
// block is formed from them, and how each pair of a block waits for its operands
// (counted stalls or run-time scoreboard checks) and which results leave ready cycles
// behind for code that runs later. compileBlock (vu_jit_compiler.cpp) turns a plan and
// its timing into code.

#include <cstdint>
#include <vector>

#include "vu/jit/vu_jit.h"

// Out-of-line paths of a compiled block.
enum class VuJitExitKind : uint8_t {
    OperandClamp = 0,
    UpperFallback = 1,
    XgkickCatchUp = 2,
    RetireQ = 4,
    DivFallback = 5,
    FtoiFallback = 9,
    FlagCatchUp = 10,
    XgkickPoll = 16,  // a running transfer moves on before a pair; a fault halts there
};

struct VuJitPairTiming {
    uint32_t stallCycles = 0;    // fast mode: cycles added before the pair
    bool checkVfSources = false;
    uint8_t vfCheckMask[4] = {};  // per VF source of the analysis record
    bool checkViSources = false;
    uint16_t viCheckMask = 0;
    bool recordUpperReady = false, recordLowerReady = false;
    bool recordUpperMax = false, recordLowerMax = false;
};

struct VuJitBlockPlan {
    std::vector<uint32_t> pairs;  // pair indices in execution order, at most 64
    bool cutShort = false;        // stops before a pair it does not take
    bool endsWithE = false;
    bool endsWithBranch = false;
};

// What the compiled road needs from the host beyond AVX.
struct VuJitHostFeatures {
    bool fma = false;
};

// True when compiled code takes the pair: not reserved, not one of the rare EFU
// operations the interpreters keep, fused multiply-add available where the pair needs
// it, and (JR, JALR) a block table that covers every address a jump can reach.
bool vuJitPairTaken(const VuJit& jit, const VuPairAnalysis& a, uint32_t pcMask, const VuJitHostFeatures& host);

// Forms the block that starts at pair `start`; false when its first pair is not taken.
bool vuJitFormBlock(const VuJit& jit, uint32_t start, uint32_t pcMask, const VuJitHostFeatures& host,
                    VuJitBlockPlan& plan);

// The timing decisions of every pair of the plan for a mode.
std::vector<VuJitPairTiming> vuJitAnalyzeTiming(const VuJit& jit, const VuJitBlockPlan& plan, bool precise);

// Lower kinds after which compiled code may leave its block (the call may have moved
// the cycle to the budget end): DIV, SQRT, RSQRT, WAITQ, XGKICK, the EFU operations
// and WAITP.
bool vuJitYieldKind(uint8_t lowerKind);

// FMA3 (CPUID.1:ECX bit 12) with the OS saving the vector state.
bool vuJitHostHasFma();

#pragma once
// The register file of one IOP context (an R3000). A fresh context is all zero.

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace qorv::iop::detail {

struct IopCpuState {
    uint32_t gpr[32] = {};  // gpr[0] is forced to 0 after every step
    uint32_t hi = 0;
    uint32_t lo = 0;
    uint32_t pc = 0;
    uint32_t cop0[32] = {};  // 8 BadVAddr, 12 Status, 13 Cause, 14 EPC; the rest plain storage
    uint32_t loadDelayReg = 0;
    uint32_t loadDelayValue = 0;
    uint8_t loadDelayPending = 0;
    uint8_t inDelaySlot = 0;  // the next instruction is the delay slot of a taken branch
    uint32_t branchTarget = 0;
    uint8_t halted = 0;           // set by the executor and the thread emulation only
    uint8_t yieldRequested = 0;   // a library call asked the run loop to stop
    uint8_t exceptionRaised = 0;  // the last step raised an exception
};

// After a run that retired instructions, every step's clear of yieldRequested and
// exceptionRaised, written as one store over them, halted (kept) and the padding after
// them: the run loop then reads halted together with yieldRequested in one load, which a
// store covering only part of it cannot hand on (the load would wait for the store to
// reach the cache, or run early and be redone).
inline void clearStepFlags(IopCpuState& cpu) {
    static_assert(offsetof(IopCpuState, yieldRequested) == offsetof(IopCpuState, halted) + 1 &&
                  offsetof(IopCpuState, exceptionRaised) == offsetof(IopCpuState, halted) + 2 &&
                  sizeof(IopCpuState) >= offsetof(IopCpuState, halted) + 4);
    const uint32_t word = cpu.halted;  // little-endian: halted is the low byte
    std::memcpy(&cpu.halted, &word, sizeof word);
}

enum IopCop0 : uint32_t { kCop0BadVAddr = 8, kCop0Status = 12, kCop0Cause = 13, kCop0Epc = 14 };

enum IopExceptionCode : uint32_t {
    kIopExcInterrupt = 0,
    kIopExcAddressLoad = 4,
    kIopExcAddressStore = 5,
    kIopExcSyscall = 8,
    kIopExcBreak = 9,
    kIopExcReserved = 10,
    kIopExcOverflow = 12,
};

}  // namespace qorv::iop::detail

#pragma once
// The run loop's fast path beside the plain step: a run of instructions executed in
// RAM with the registers, pc and the delay-slot state held in locals. It executes only
// instructions whose every effect it can reproduce exactly as `iopInterpretStep` would;
// it stops *before* the first one that needs more (a fetch outside RAM or unaligned, a
// `jr ra` that may be an import stub, COP0, SYSCALL, BREAK, a reserved word, an ADD /
// ADDI / SUB that overflows, a load or store outside RAM or misaligned), leaving the
// context exactly as that many plain steps would have left it, so the caller's own
// step takes that instruction. It runs nothing from a context only a loaded state can
// hold (a dirty r0, or a delayed load into r0 or past r31).
//
// None of the instructions it runs can change what the executor tests between steps
// (the interrupt lines, the Status register, the SPU2 DMA, halt and yield requests), so
// the caller checks those once before the run and bounds `limit` by its budget and by
// the next due event.

#include <cstdint>

#include "iop/machine/iop_cpu_state.h"

namespace qorv::iop::detail {

class IopMemory;

// Answers the number of instructions executed (0 when the one at pc needs the step).
uint64_t iopInterpretRun(IopMemory& memory, IopCpuState& cpu, uint64_t limit);

}  // namespace qorv::iop::detail

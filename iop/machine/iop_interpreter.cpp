/*
 * Gives the inline step over IOP memory one ordinary, linkable function.
 */
#include "iop/machine/iop_interpreter.h"

#include "iop/machine/iop_memory_bus.h"

namespace qorv::iop::detail {

bool iopInterpretStep(IopMemory& memory, IopCpuState& cpu) { return iopInterpretStepInline(memory, cpu); }

}  // namespace qorv::iop::detail

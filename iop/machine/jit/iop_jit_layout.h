#pragma once
// Host registers and field offsets shared by the trampoline and the block compiler.
//
// For the whole run: rbx the IopCpuState, r12 ramBase, r13 writtenMapBase, r14
// codeWordsBase, r15 the budget left (signed 64-bit), r11 the value of the delayed load
// in flight; the IopJitContext sits in the trampoline's frame, read only on the way in
// and out. rax, rcx and rdx are scratch. rsi, rdi, rbp and r8-r10 hold up to six guest
// registers that a block uses often, loaded when the block starts and
// written back into IopCpuState at every way out of it, so that the context is exact
// wherever compiled code leaves.

#include <cstddef>
#include <cstdint>

#include "iop/machine/iop_cpu_state.h"
#include "iop/machine/jit/iop_code_writer.h"
#include "iop/machine/jit/iop_jit.h"

namespace qorv::iop::detail::jitlayout {

constexpr uint8_t kCpu = rbx, kRam = r12, kWritten = r13, kCodeWords = r14, kBudget = r15;
constexpr uint8_t kLoadValue = r11;
constexpr uint8_t kCacheHosts[] = {rsi, rdi, r8, r9, r10, rbp};
// The trampoline's frame: [rsp] the IopJitContext.
constexpr Mem kCtxSlot{rsp, 0};
constexpr int kCacheSlots = sizeof kCacheHosts;

constexpr int32_t kCpuGpr = static_cast<int32_t>(offsetof(IopCpuState, gpr));
constexpr int32_t kCpuHi = static_cast<int32_t>(offsetof(IopCpuState, hi));
constexpr int32_t kCpuLo = static_cast<int32_t>(offsetof(IopCpuState, lo));
constexpr int32_t kCpuPc = static_cast<int32_t>(offsetof(IopCpuState, pc));
constexpr int32_t kCpuLoadReg = static_cast<int32_t>(offsetof(IopCpuState, loadDelayReg));
constexpr int32_t kCpuLoadValue = static_cast<int32_t>(offsetof(IopCpuState, loadDelayValue));
constexpr int32_t kCpuLoadPending = static_cast<int32_t>(offsetof(IopCpuState, loadDelayPending));
constexpr int32_t kCpuInDelaySlot = static_cast<int32_t>(offsetof(IopCpuState, inDelaySlot));
constexpr int32_t kCpuBranchTarget = static_cast<int32_t>(offsetof(IopCpuState, branchTarget));

}  // namespace qorv::iop::detail::jitlayout

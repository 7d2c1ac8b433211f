// What a block emits after its pairs: the exits that call the runtime out of line and
// come back, the links to the next block, and the way out with a pair left unissued.
#include <algorithm>
#include <cstddef>
#include <cstring>

#include "vu/jit/vu_block_compiler.h"

namespace vujit::detail {

// Leaves with pair `position` of the block unissued (a fault halted the unit before it).
// In a delay slot the state is the interpreters' after the branch or E pair: the branch
// taken and due after this pair, or the end pending.
void BlockCompiler::leaveUnissued(size_t position) {
    const uint32_t pc = plan_.pairs[position];
    if (position > 0) {
        const uint32_t prevPc = plan_.pairs[position - 1];
        const VuPairAnalysis& prev = j_.analysis[prevPc];
        if (prev.pairFlags & kPairEnd) e_.movStoreImm8(rbx, off(f_.regEndPending), 1);
        if (prev.pairFlags & kPairBranch) {
            const uint8_t k = prev.lowerKind;
            const bool conditional = k >= kVuLowerIbeq && k <= kVuLowerIbgez;
            e_.movLoad32(rax, rsp, kSlotNext);
            uint64_t notTaken = 0;
            if (conditional) {
                e_.cmpImm32(rax, (prevPc + 2) & j_.pairMask);
                notTaken = e_.jccPlaceholder(kCondE);
            }
            e_.movStoreImm8(rbx, branchPendingOff_, 1);
            e_.shlImm(rax, 3);
            e_.movStore32(rbx, branchTargetOff_, rax);
            e_.movStoreImm32(rbx, branchDelayOff_, 0);
            if (conditional) e_.patchRel32(notTaken, e_.here());
        }
    }
    setTpc(pc);
    leave(3);
}

void BlockCompiler::emitLink(uint32_t target) {
    if (target >= j_.pairCount) {
        // Beyond this program's micro memory: the interpreter decides what that means.
        e_.movStoreImm32(rbx, tpc(), target * 8);
        leave(3);
        return;
    }
    if (target == start_) {
        e_.jumpTo(entry_);
        return;
    }
    void* known = j_.blockTables[precise_ ? 1 : 0][target];
    if (known && known != j_.compileStub) {
        e_.jumpTo(known);
        return;
    }
    links_.push_back({e_.jmpPlaceholder(), target});
}

void BlockCompiler::emitExits() {
    for (const Exit& x : exits_) {
        e_.patchRel32(x.jumpField, e_.here());
        if (x.saveResult) e_.vmovupsStore(rsp, kSlotResult, 0);
        switch (x.kind) {
        case VuJitExitKind::OperandClamp: {
            const uint8_t t = static_cast<uint8_t>(x.arg);
            void* stub = precise_ ? j_.clampStubPrecise : j_.clampStubFast;
            if (t != 0) e_.vmovupsStore(rsp, kSlotBuffer, 0);
            if (x.reg < 0)
                e_.vmovupsLoad(0, rbx, acc());
            else
                e_.vmovupsLoad(0, rbx, vf(static_cast<uint32_t>(x.reg)));
            e_.callAbs(stub);
            if (x.lane >= 0)
                e_.vpermilps(t, 0, static_cast<uint8_t>(0x55 * x.lane));
            else
                copyXmm(t, 0);
            if (t != 0) e_.vmovupsLoad(0, rsp, kSlotBuffer);
            break;
        }
        case VuJitExitKind::UpperFallback:
            e_.vmovupsStore(rsp, kSlotResult, 0);
            e_.leaRegMem64(r8, rsp, kSlotResult);
            e_.movReg64(rcx, rsi);
            e_.movImm32(rdx, x.pc);
            e_.movImm32(r9, x.arg);
            spillingCall(reinterpret_cast<const void*>(&vuJitUpperFlags));
            e_.vmovupsLoad(0, rsp, kSlotResult);
            break;
        case VuJitExitKind::XgkickCatchUp:
            e_.movStore32(rsp, kSlotEax, rax);
            e_.movReg64(rcx, rsi);
            spillingCall(reinterpret_cast<const void*>(&vuJitXgkickCatchUp));
            e_.movLoad32(rax, rsp, kSlotEax);
            break;
        case VuJitExitKind::RetireQ:
            e_.movReg64(rcx, rsi);
            e_.movImm32(rdx, x.arg);
            spillingCall(reinterpret_cast<const void*>(&vuJitRetireQ));
            break;
        case VuJitExitKind::FtoiFallback:
            e_.leaRegMem64(r8, rsp, kSlotResult);
            e_.movReg64(rcx, rsi);
            e_.movImm32(rdx, x.pc);
            spillingCall(reinterpret_cast<const void*>(&vuJitFtoi));
            e_.vmovupsLoad(0, rsp, kSlotResult);
            break;
        case VuJitExitKind::FlagCatchUp:
            e_.movReg64(rcx, rsi);
            e_.movReg64(rdx, r13);
            e_.callAbs(reinterpret_cast<const void*>(&vuJitFlagEvent));
            break;
        case VuJitExitKind::XgkickPoll: {
            // A running transfer moves on with time; a fault it meets halts the unit
            // with the pair unissued, where the interpreters' cycle step would.
            e_.callAbs(j_.xgkickPollStub);
            e_.cmpMemImm8(rsi, haltedOff_, 0);
            const uint64_t fine = e_.jccPlaceholder(kCondE);
            leaveUnissued(x.arg);
            e_.patchRel32(fine, e_.here());
            break;
        }
        case VuJitExitKind::DivFallback:
            e_.movReg64(rcx, rsi);
            e_.movImm32(rdx, x.pc);
            spillingCall(reinterpret_cast<const void*>(&vuJitDivOp));
            break;
        }
        if (x.saveResult) e_.vmovupsLoad(0, rsp, kSlotResult);
        e_.jumpTo(e_.at(x.resume));
    }
}

}  // namespace vujit::detail

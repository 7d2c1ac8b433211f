// The lower half of a pair: VI loads and addresses, loads and stores with their
// XGKICK overlap checks, the division unit, the EFU and the integer and branch
// operations, with the VF and VI write-backs.
#include <algorithm>
#include <cstddef>
#include <cstring>

#include "vu/jit/vu_block_compiler.h"

namespace vujit::detail {

// Emits the read of VI `v` for a branch or jump, sign-extended into `dst`, giving the register's
// earlier value where the pair just before makes that visible. Inside a block the pair before is
// known at compile time, so the choice costs no emitted test; for the first pair it is made at run
// time. That path uses rcx as scratch, so `dst` must be another register.
void BlockCompiler::viLoad(uint8_t dst, uint32_t v, size_t j) {
    if (v == 0) {
        e_.xorReg32(dst, dst);
        return;
    }
    if (j > 0) {
        // The earlier value is read from kSlotNext, the same stack slot that later takes the
        // branch's next pair. A branch must therefore finish its viLoad calls before it writes the
        // slot, as the branch cases in `lower` do.
        const VuPairAnalysis& prev = j_.analysis[plan_.pairs[j - 1]];
        if ((prev.pairFlags & kPairOldViVisible) && prev.viDest == v) {
            e_.movsxWordMem(dst, rsp, kSlotNext);
            return;
        }
    }
    e_.movsxWordMem(dst, rbx, vi(v));
    // The pair before ran outside this block, so the unit's own record decides: the current value
    // is loaded first and replaced if viOldValid is set and viOldReg names this register.
    if (j == 0) {
        e_.cmpMemImm8(rsi, off(f_.viOldValid), 0);
        const uint64_t done1 = e_.jccPlaceholder(kCondE);
        e_.movzxByteMem(rcx, rsi, off(f_.viOldReg));
        e_.cmpImm32(rcx, v);
        const uint64_t done2 = e_.jccPlaceholder(kCondNe);
        e_.movsxWordMem(dst, rsi, off(f_.viOldValue));
        e_.patchRel32(done1, e_.here());
        e_.patchRel32(done2, e_.here());
    }
}

// Leaves in eax the byte offset of a quadword in data memory, to be used with rdi as the base. The
// register counts quadwords, hence the shift by 4, and r12 wraps the result into the memory.
void BlockCompiler::viAddress(uint32_t reg, int32_t offset) {
    if (reg == 0)
        e_.xorReg32(rax, rax);
    else
        e_.movzxWordMem(rax, rbx, vi(reg));
    // The sum may pass 16 bits or go below zero; the final mask takes care of both. With a mask of
    // 0x3FF0, VI 0xFFFF plus 2 gives 0x10001, shifted 0x100010, masked 0x10: the second quadword,
    // as -1 + 2 should.
    if (offset) e_.addImm32(rax, offset);
    e_.shlImm(rax, 4);
    e_.andReg32(rax, r12);
}

// Expects the store's offset in eax and must run before memory changes: a running transfer that
// may read the stored quadword is first brought up to this cycle, so that it has taken the old
// data it was due. eax survives the exit, which saves and reloads it; rdx does not.
void BlockCompiler::xgkickStoreCheck(uint32_t pc, bool saveResult) {
    e_.cmpMemImm8(rsi, off(f_.xgkickActive), 0);
    const uint64_t skip1 = e_.jccPlaceholder(kCondE);
    // The window from planXgkick rules a store out only while it is valid and the cycle is below
    // xgkickWatchUntil. Otherwise the transfer may have moved past it, and the code catches up
    // whatever the address.
    e_.cmpMemImm8(rbp, off(f_.xgkickWatchValid), 0);
    const uint64_t go1 = e_.jccPlaceholder(kCondE);
    e_.cmpRegMem64(r13, rbp, off(f_.xgkickWatchUntil));
    const uint64_t go2 = e_.jccPlaceholder(kCondAe);
    // Both ranges are half-open. With a window of 0x100 to 0x140, a store at 0x140 or at 0xF0
    // (ending at 0x100) is skipped, while one at 0x130 catches up.
    e_.cmpRegMem32(rax, rbp, off(f_.xgkickWatchEnd));
    const uint64_t skip2 = e_.jccPlaceholder(kCondAe);
    e_.leaRegMem32(rdx, rax, 16);
    e_.cmpRegMem32(rdx, rbp, off(f_.xgkickWatchStart));
    const uint64_t skip3 = e_.jccPlaceholder(kCondBe);
    e_.patchRel32(go1, e_.here());
    e_.patchRel32(go2, e_.here());
    addExit(VuJitExitKind::XgkickCatchUp, e_.jmpPlaceholder(), pc, 0, 0, -1, saveResult);
    e_.patchRel32(skip1, e_.here());
    e_.patchRel32(skip2, e_.here());
    e_.patchRel32(skip3, e_.here());
    resumeHere();
}

// DIV, SQRT and RSQRT in line when no division is pending and every operand and the
// quotient are ordinary (exponent neither 0 nor 255): the operand clamp then changes
// nothing, and the host's single-precision division and root are the unit's. Anything
// else (a pending division, a zero, a huge or tiny value) goes to the runtime's.
void BlockCompiler::division(const VuPairAnalysis& a, uint32_t pc, bool saveResult) {
    const uint8_t k = a.lowerKind;
    std::vector<uint64_t> fallback;
    // The AND sets the zero flag for exponent 0 (zeros and denormals), and the compare finds
    // exponent 255. The test works on a copy in rcx, so the operand keeps its bits.
    auto ordinary = [&](uint8_t reg) {
        e_.movReg32(rcx, reg);
        e_.andImm32(rcx, 0x7F800000u);
        fallback.push_back(e_.jccPlaceholder(kCondE));
        e_.cmpImm32(rcx, 0x7F800000u);
        fallback.push_back(e_.jccPlaceholder(kCondE));
    };
    e_.cmpMemImm8(rsi, off(f_.qPendingPending), 0);
    fallback.push_back(e_.jccPlaceholder(kCondNe));
    e_.movLoad32(rdx, rbx, vf(a.lowerFt, a.lowerFtf));  // b
    ordinary(rdx);
    if (k != kVuLowerSqrt) {
        e_.movLoad32(rax, rbx, vf(a.lowerFs, a.lowerFsf));  // a
        ordinary(rax);
        e_.vmovdToXmm(1, rax);
    }
    if (k == kVuLowerDiv) {
        e_.vmovdToXmm(2, rdx);
        e_.vexOp(kMap0F, kPpF3, 0x5E, 1, 1, 2);  // vdivss
    } else {
        // The root is taken of the magnitude, so a negative b gives a result as well; its sign is
        // reported through the flags alone.
        e_.movReg32(rax, rdx);
        e_.andImm32(rax, 0x7FFFFFFFu);
        e_.vmovdToXmm(2, rax);
        if (k == kVuLowerSqrt) {
            e_.vsqrtss(1, 2, 2);
        } else {
            e_.vsqrtss(2, 2, 2);
            e_.vexOp(kMap0F, kPpF3, 0x5E, 1, 1, 2);  // vdivss
        }
    }
    // vmovd eax, xmm1
    e_.vex3(kMap0F, false, kPp66, 1, 0, rax, 0);
    e_.byte(0x7E);
    e_.modRmReg(1, rax);
    // Ordinary operands can still give a quotient outside the range: 2^-100 / 2^100 underflows to
    // exponent 0. Falling back this late is fine because nothing has been queued yet, so the
    // runtime can do the whole operation again from the registers.
    if (k != kVuLowerSqrt) ordinary(rax);  // a root of an ordinary value is ordinary
    // Queued as the runtime queues it: I for the root of a negative value.
    e_.leaRegMem64(rcx, r13, k == kVuLowerRsqrt ? 13 : 7);
    e_.movStore64(rsi, off(f_.qPendingReady), rcx);
    e_.movStore32(rsi, off(f_.qPendingValue), rax);
    if (k == kVuLowerDiv) {
        e_.movStoreImm32(rsi, qDivFlagsOff_, 0);
    } else {
        e_.shrImm(rdx, 31);
        e_.shlImm(rdx, 4);
        e_.movStore32(rsi, qDivFlagsOff_, rdx);
    }
    e_.movStoreImm8(rsi, off(f_.qPendingPending), 1);
    // Keeps the next event at the earlier of its old cycle and this result's ready cycle; an
    // unconditional store could postpone an event already due sooner.
    e_.cmpRegMem64(rcx, rbp, nextEventOff_);
    const uint64_t later = e_.jccPlaceholder(kCondAe);
    e_.movStore64(rbp, nextEventOff_, rcx);
    e_.patchRel32(later, e_.here());
    const uint64_t done = e_.jmpPlaceholder();
    // All the failed tests meet in one exit. Its vuJitDivOp first waits out a pending division,
    // and returns without dividing if that uses up the budget.
    for (uint64_t field : fallback) e_.patchRel32(field, e_.here());
    addExit(VuJitExitKind::DivFallback, e_.jmpPlaceholder(), pc, 0, 0, -1, saveResult);
    e_.patchRel32(done, e_.here());
    resumeHere();
}

// Loads the whole quadword into xmm4, where lowerWriteBack expects its value; the lane mask is
// applied there. xmm0 is left alone, as it may hold the pair's upper result.
void BlockCompiler::loadData(const VuPairAnalysis& a) {
    e_.vmovupsLoadSib(4, rdi, rax);
    lowerWriteBack(a, 0);
}

// Stores VF lowerFs at the offset in eax. The transfer check comes first, both to let the transfer
// read the old memory and because its out-of-line call may clobber the xmm registers loaded below.
void BlockCompiler::storeData(const VuPairAnalysis& a, uint32_t pc, bool saveResult) {
    xgkickStoreCheck(pc, saveResult);
    const uint32_t m = a.lowerDest & 15;
    e_.vmovupsLoad(1, rbx, vf(a.lowerFs));
    // A partial store reads the quadword, replaces the selected lanes and writes all 16 bytes
    // back, so the unselected lanes keep their contents.
    if (m != 15) {
        e_.vmovupsLoadSib(2, rdi, rax);
        e_.vblendps(1, 2, 1, laneMaskOf(m));
    }
    e_.vmovupsStoreSib(rdi, rax, 1);
}

// Writes xmm4 to the masked lanes of the destination VF and maintains what is known about that
// register: its bit in r15 at run time, knownClean_ at compile time. A set bit means the register
// may hold values the operand clamp would change. `marker` tells where the value came from: 0 is a
// memory load, 2 a copy of VF lowerFs, 1 any other source. VF0 and an empty mask write nothing.
void BlockCompiler::lowerWriteBack(const VuPairAnalysis& a, int marker) {
    const uint32_t d = a.lowerVfDest, m = a.lowerVfMask & 15;
    if (!d || !m) return;
    storeMasked(4, rbx, vf(d), m, false);
    const uint32_t bit = 1u << d;
    if (marker == 0 && m == 15) {
        // run-time test of the loaded value
        specialLanes(4);
        e_.vptest(3, 3);
        e_.andImm32(r15, ~bit);
        const uint64_t skip = e_.jccPlaceholder(kCondE);
        e_.orImm32(r15, bit);
        e_.patchRel32(skip, e_.here());
    } else if (marker == 2) {
        // A copy inherits the state of its source. A full write replaces the destination's bit; a
        // partial one may set it but must not clear it, because the lanes left alone may still
        // need the clamp.
        const uint32_t fs = a.lowerFs;
        if (fs == 0 || clean(fs)) {
            if (m == 15) {
                if (!clean(d)) e_.andImm32(r15, ~bit);
                knownClean_ |= bit;
                return;
            }
        } else {
            e_.testImm32(r15, 1u << fs);
            const uint64_t clear = e_.jccPlaceholder(kCondE);
            e_.orImm32(r15, bit);
            if (m == 15) {
                const uint64_t done = e_.jmpPlaceholder();
                e_.patchRel32(clear, e_.here());
                e_.andImm32(r15, ~bit);
                e_.patchRel32(done, e_.here());
            } else {
                e_.patchRel32(clear, e_.here());
            }
        }
    } else {
        // No test is made here: the bit is set as a precaution, which at worst costs a needless
        // check later.
        e_.orImm32(r15, bit);
    }
    knownClean_ &= ~bit;
}

// Emits the lower operation of pair `pc`, the block's `j`-th. `resultLive` says that xmm0 still
// holds the upper result, so code that calls out must save it around the call. Branches leave the
// next pair's index in kSlotNext and do not jump themselves, since the delay slot has yet to run.
void BlockCompiler::lower(const VuPairAnalysis& a, uint32_t pc, size_t j, bool resultLive) {
    const uint8_t k = a.lowerKind;
    const uint32_t is = a.lowerIs, it = a.lowerIt;
    auto saveResult = [&] {
        if (resultLive) e_.vmovupsStore(rsp, kSlotResult, 0);
    };
    auto restoreResult = [&] {
        if (resultLive) e_.vmovupsLoad(0, rsp, kSlotResult);
    };
    // Relies on the flags of the compare just emitted; the stores in between are moves and leave
    // them intact. The fall-through is written first and overwritten if the branch is taken.
    // Flipping the low bit of an x86 condition code inverts it.
    auto branchOutcome = [&](uint8_t takenCond) {
        const uint32_t fall = (pc + 2) & j_.pairMask;
        const uint32_t target = a.branchTargetAddr / 8;
        e_.movStoreImm32(rsp, kSlotNext, fall);
        const uint64_t skip = e_.jccPlaceholder(static_cast<uint8_t>(takenCond ^ 1));
        // A taken branch to its own fall-through pair is still a pending branch when a
        // fault stops its delay slot: bit 31 tells it apart (every reader of the slot
        // either compares it with the fall-through or shifts the bit out).
        e_.movStoreImm32(rsp, kSlotNext, target == fall ? target | 0x80000000u : target);
        e_.patchRel32(skip, e_.here());
    };
    switch (k) {
    case kVuLowerNone:
    case kVuLowerWaitq:
    case kVuLowerWaitp:
        return;  // the waits ran before the pair
    case kVuLowerLoi:
        e_.movStoreImm32(rbx, off(f_.regI), a.loiValue);
        e_.movStoreImm32(rbp, off(f_.clampedI), a.loiValue);
        return;
    case kVuLowerLq:
        if (!a.lowerVfDest) return;
        viAddress(is, a.immediate);
        loadData(a);
        return;
    case kVuLowerSq:
        viAddress(it, a.immediate);
        storeData(a, pc, resultLive);
        return;
    case kVuLowerLqi:
        viAddress(is, 0);
        // The address in eax is already taken from the old value, so the increment works in edx.
        // It happens even when the load itself has no destination. The sign extension wraps 0x7FFF
        // to -0x8000.
        if (is) {
            e_.movzxWordMem(rdx, rbx, vi(is));
            e_.addImm32(rdx, 1);
            e_.movsxReg16(rdx, rdx);
            e_.movStore32(rbx, vi(is), rdx);
        }
        if (a.lowerVfDest) loadData(a);
        return;
    case kVuLowerSqi:
        viAddress(it, 0);
        if (it) {
            e_.movzxWordMem(rdx, rbx, vi(it));
            e_.addImm32(rdx, 1);
            e_.movsxReg16(rdx, rdx);
            e_.movStore32(rbx, vi(it), rdx);
        }
        storeData(a, pc, resultLive);
        return;
    case kVuLowerLqd:
    case kVuLowerSqd: {
        const uint32_t reg = k == kVuLowerLqd ? is : it;
        // The decrement comes before the address is formed, the reverse of the increment forms. VI
        // 0 is never written and addresses quadword 0.
        if (reg) {
            e_.movzxWordMem(rax, rbx, vi(reg));
            e_.addImm32(rax, -1);
            e_.movsxReg16(rax, rax);
            e_.movStore32(rbx, vi(reg), rax);
        }
        viAddress(reg, 0);
        if (k == kVuLowerLqd) {
            if (a.lowerVfDest) loadData(a);
        } else {
            storeData(a, pc, resultLive);
        }
        return;
    }
    case kVuLowerIlw:
    case kVuLowerIlwr:
        if (!it) return;
        // The register keeps its old value until the load lands; a write that overtakes
        // the load (here, or in the next block) hands that value, not the loaded one, to
        // a branch, and a handover to the interpreters queues the load again. Every load
        // keeps the record, so it always belongs to the latest one.
        e_.movLoad32(rcx, rbx, vi(it));
        e_.movStore32(rbp, off(f_.viBeforeLoad), rcx);
        e_.movStoreImm8(rbp, off(f_.viBeforeLoadReg), static_cast<uint8_t>(it));
        viAddress(is, k == kVuLowerIlw ? a.immediate : 0);
        e_.movsxWordSib(rax, rdi, rax, 4 * a.lowerFsf);
        e_.movStore32(rbx, vi(it), rax);
        e_.leaRegMem64(rax, r13, 4);
        e_.movStore64(rsi, viReady(it), rax);
        // maxViReady must not fall below any load's ready cycle, as vuJitSyncAll waits for it, so
        // it is raised but never lowered.
        e_.cmpRegMem64(rax, rsi, off(f_.maxViReady));
        {
            const uint64_t skip = e_.jccPlaceholder(kCondBe);
            e_.movStore64(rsi, off(f_.maxViReady), rax);
            e_.patchRel32(skip, e_.here());
        }
        return;
    case kVuLowerIsw:
    case kVuLowerIswr: {
        viAddress(is, k == kVuLowerIsw ? a.immediate : 0);
        // One check covers all the lanes, as they lie in the same quadword. The value is loaded
        // after it, since the exit's call may change rcx.
        xgkickStoreCheck(pc, resultLive);
        e_.movzxWordMem(rcx, rbx, vi(it));
        const uint32_t m = a.lowerDest & 15;
        for (int lane = 0; lane < 4; ++lane) {
            if (!vuLaneSelected(m, lane)) continue;
            e_.leaRegMem64(rdx, rax, 4 * lane);
            e_.movReg64(r8, rdi);
            e_.addReg64(r8, rdx);
            e_.movStore32(r8, 0, rcx);
        }
        return;
    }
    case kVuLowerIaddiu:
    case kVuLowerIsubiu:
    case kVuLowerIaddi:
        if (!it) return;
        e_.movLoad32(rax, rbx, vi(is));
        e_.addImm32(rax, k == kVuLowerIsubiu ? -a.immediate : a.immediate);
        setViFromEax(it);
        return;
    case kVuLowerIadd:
    case kVuLowerIsub:
    case kVuLowerIand:
    case kVuLowerIor: {
        const uint32_t id = a.lowerId;
        if (!id) return;
        e_.movLoad32(rax, rbx, vi(is));
        e_.movLoad32(rdx, rbx, vi(it));
        if (k == kVuLowerIadd) e_.addReg32(rax, rdx);
        else if (k == kVuLowerIsub) e_.subReg32(rax, rdx);
        else if (k == kVuLowerIand) e_.andReg32(rax, rdx);
        else e_.orReg32(rax, rdx);
        setViFromEax(id);
        return;
    }
    case kVuLowerB:
        e_.movStoreImm32(rsp, kSlotNext, a.branchTargetAddr / 8);
        return;
    case kVuLowerBal:
        if (it) e_.movStoreImm32(rbx, vi(it), (pc + 2) & 0xFFFFu);
        e_.movStoreImm32(rsp, kSlotNext, a.branchTargetAddr / 8);
        return;
    case kVuLowerJr:
    case kVuLowerJalr:
        // The target is read before the link is written: JALR may name the same register for both,
        // and must jump to the old value.
        viLoad(rax, is, j);
        e_.andImm32(rax, j_.pairMask);
        e_.movStore32(rsp, kSlotNext, rax);
        if (k == kVuLowerJalr && it) e_.movStoreImm32(rbx, vi(it), (pc + 2) & 0xFFFFu);
        return;
    case kVuLowerIbeq:
    case kVuLowerIbne:
        viLoad(rax, is, j);
        viLoad(rdx, it, j);
        e_.cmpReg32(rax, rdx);
        branchOutcome(k == kVuLowerIbeq ? kCondE : kCondNe);
        return;
    case kVuLowerIbltz:
    case kVuLowerIbgtz:
    case kVuLowerIblez:
    case kVuLowerIbgez: {
        viLoad(rax, is, j);
        e_.testReg32(rax, rax);
        // The table is indexed by the distance from kVuLowerIbltz, so its order must follow that
        // of the four kinds. Signed conditions work because viLoad sign-extends to 32 bits.
        static constexpr uint8_t kConds[4] = {kCondL, kCondG, kCondLe, kCondGe};
        branchOutcome(kConds[k - kVuLowerIbltz]);
        return;
    }
    case kVuLowerMove:
    case kVuLowerMr32:
        if (!a.lowerVfDest) return;
        e_.vmovupsLoad(4, rbx, vf(a.lowerFs));
        // 0x39 rotates the lanes down by one: x takes y, y takes z, z takes w and w takes x.
        if (k == kVuLowerMr32) e_.vpermilps(4, 4, 0x39);
        lowerWriteBack(a, 2);
        return;
    case kVuLowerFceq:
    case kVuLowerFcand:
    case kVuLowerFcor:
    case kVuLowerFcget: {
        if (k == kVuLowerFcget && !it) return;
        // Queued clip results that are already due must reach the clip register before it is read.
        // xmm0 is saved around this, as landing them may call out.
        if (!precise_) {
            saveResult();
            commitDueFlags();
            restoreResult();
        }
        const uint32_t imm = static_cast<uint32_t>(a.immediate) & 0xFFFFFFu;
        e_.movLoad32(rax, rbx, off(f_.regClip));
        if (k == kVuLowerFcget) {
            e_.andImm32(rax, 0xFFF);
            e_.movStore32(rbx, vi(it), rax);
            return;
        }
        if (k == kVuLowerFceq) {
            e_.andImm32(rax, 0xFFFFFF);
            e_.cmpImm32(rax, imm);
            e_.setcc(kCondE, rax);
        } else if (k == kVuLowerFcand) {
            e_.testImm32(rax, imm);
            e_.setcc(kCondNe, rax);
        } else {
            // True when the clip flags and the immediate together fill all 24 bits: flags 0xFFF000
            // with immediate 0x000FFF give 1.
            e_.orImm32(rax, imm);
            e_.andImm32(rax, 0xFFFFFF);
            e_.cmpImm32(rax, 0xFFFFFF);
            e_.setcc(kCondE, rax);
        }
        // setcc writes just the low byte, so the rest of eax still holds flag bits and must be
        // cleared before the store.
        e_.andImm32(rax, 1);
        e_.movStore32(rbx, vi(1), rax);
        return;
    }
    case kVuLowerFcset:
    case kVuLowerFsset:
        // The new value is queued in the flag ring, not written to the register, so entries
        // already due are landed ahead of it.
        saveResult();
        commitDueFlags();
        callUnitPair(reinterpret_cast<const void*>(k == kVuLowerFcset ? &vuJitFcset : &vuJitFsset), pc);
        restoreResult();
        return;
    case kVuLowerFseq:
    case kVuLowerFsand:
    case kVuLowerFsor: {
        // A division that has finished contributes its D and I bits first.
        landFinishedQ(pc, resultLive);
        if (!it) return;
        const uint32_t imm = static_cast<uint32_t>(a.immediate) & 0xFFF;
        e_.movLoad32(rax, rbx, off(f_.regStatus));
        if (k == kVuLowerFseq) {
            e_.andImm32(rax, 0xFFF);
            e_.cmpImm32(rax, imm);
            e_.setcc(kCondE, rax);
            e_.andImm32(rax, 1);
        } else if (k == kVuLowerFsand) {
            e_.andImm32(rax, imm);
        } else {
            e_.andImm32(rax, 0xFFF);
            e_.orImm32(rax, imm);
        }
        e_.movStore32(rbx, vi(it), rax);
        return;
    }
    case kVuLowerFmeq:
    case kVuLowerFmand:
    case kVuLowerFmor:
        if (!it) return;
        e_.movLoad32(rax, rbx, off(f_.regMac));
        e_.andImm32(rax, 0xFFFF);
        // Read zero-extended to match the 16 MAC bits; a sign-extended 0x8000 would become
        // 0xFFFF8000 and never compare equal.
        if (is)
            e_.movzxWordMem(rdx, rbx, vi(is));
        else
            e_.xorReg32(rdx, rdx);
        if (k == kVuLowerFmeq) {
            e_.cmpReg32(rax, rdx);
            e_.setcc(kCondE, rax);
            e_.andImm32(rax, 1);
        } else if (k == kVuLowerFmand) {
            e_.andReg32(rax, rdx);
        } else {
            e_.orReg32(rax, rdx);
        }
        setViFromEax(it);
        return;
    case kVuLowerDiv:
    case kVuLowerSqrt:
    case kVuLowerRsqrt:
        division(a, pc, resultLive);
        return;
    case kVuLowerMtir:
        if (!it) return;
        e_.movsxWordMem(rax, rbx, vf(a.lowerFs, a.lowerFsf));
        e_.movStore32(rbx, vi(it), rax);
        return;
    case kVuLowerMfir:
        if (!a.lowerVfDest) return;
        // Integers seen as floats are often special: 5 has exponent 0, and -1 becomes 0xFFFFFFFF
        // with exponent 255. Marker 1 therefore flags the register for the clamp.
        e_.movsxWordMem(rax, rbx, vi(is));
        e_.vmovdToXmm(4, rax);
        e_.vpshufd(4, 4, 0);
        lowerWriteBack(a, 1);
        return;
    case kVuLowerRnext:
    case kVuLowerRget:
    case kVuLowerRinit:
    case kVuLowerRxor:
        saveResult();
        e_.movReg64(rcx, rsi);
        e_.movImm32(rdx, pc);
        e_.leaRegMem64(r8, rsp, kSlotBuffer);
        spillingCall(reinterpret_cast<const void*>(&vuJitRandomOp));
        restoreResult();
        // RINIT and RXOR return without filling the buffer, so it is read for RNEXT and RGET
        // alone. RNEXT advances R even when there is no destination.
        if ((k == kVuLowerRnext || k == kVuLowerRget) && a.lowerVfDest) {
            e_.vmovupsLoad(4, rsp, kSlotBuffer);
            lowerWriteBack(a, 1);
        }
        return;
    case kVuLowerMfp: {
        // Lands EFU results that have finished, without waiting for those still running, so MFP
        // reads the P of this moment. An empty pipe skips the call.
        e_.cmpMemImm32(rsi, off(f_.pPipeMask), 0);
        const uint64_t skip = e_.jccPlaceholder(kCondE);
        saveResult();
        e_.movReg64(rcx, rsi);
        spillingCall(reinterpret_cast<const void*>(&vuJitRetirePNoWait));
        restoreResult();
        e_.patchRel32(skip, e_.here());
        if (!a.lowerVfDest) return;
        e_.vbroadcastss(4, rbx, off(f_.regP));
        lowerWriteBack(a, 1);
        return;
    }
    case kVuLowerXtop:
    case kVuLowerXitop:
        if (!it) return;
        e_.movLoad32(rax, rbx, k == kVuLowerXtop ? topOff_ : itopOff_);
        e_.andImm32(rax, 0x3FF);
        e_.movStore32(rbx, vi(it), rax);
        return;
    case kVuLowerXgkick:
        // vuJitXgkick waits for a running transfer before it starts the new one, and may reach the
        // budget end without starting it.
        saveResult();
        callUnitPair(reinterpret_cast<const void*>(&vuJitXgkick), pc);
        restoreResult();
        return;
    default:  // the EFU operations
        saveResult();
        callUnitPair(reinterpret_cast<const void*>(&vuJitEfuOp), pc);
        restoreResult();
        return;
    }
}

}  // namespace vujit::detail

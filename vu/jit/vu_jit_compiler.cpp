// VuJit::compileBlock: one block of VU pairs into x86-64 code.
//
// Per pair: the wait (a counted stall or run-time scoreboard checks), the waits for
// the division unit, the EFU and a running transfer (the pair stays unissued when they
// reach the budget end), the upper half into xmm0, the lower half (VF result in xmm4),
// the write-backs, the ready records, one cycle, and in precise mode the flag-ring and
// Q landings due at the new cycle. Rare cases leave through out-of-line exits that
// call the runtime and come back. Registers are the fixed model of vu_jit.h.
#include <algorithm>
#include <cstddef>
#include <cstring>

#include "vu/jit/vu_block_compiler.h"

namespace vujit::detail {

void BlockCompiler::storeMasked(uint8_t x, uint8_t base, int32_t disp, uint32_t m, bool blendAlways) {
    m &= 15;
    if (m == 0) return;
    if (m == 15) {
        e_.vmovupsStore(base, disp, x);
    } else if (!blendAlways && (m == 8 || m == 4 || m == 2 || m == 1)) {
        const int lane = firstLane(m);
        e_.vextractpsStore(base, disp + 4 * lane, x, static_cast<uint8_t>(lane));
    } else {
        e_.vblendpsMem(3, x, base, disp, static_cast<uint8_t>(~laneMaskOf(m) & 15));
        e_.vmovupsStore(base, disp, 3);
    }
}

bool BlockCompiler::upper(const VuPairAnalysis& a, uint32_t pc) {
    if (!upperRuns(a)) return false;
    const UpperDesc d = kUpper[a.upperKind];
    const uint32_t fs = a.upperFs, ft = a.upperFt;
    switch (d.op) {
    case Op::None:
    case Op::Reserved:  // never taken into a block
        return false;
    case Op::Clip:
        commitDueFlags();
        callUnitPair(reinterpret_cast<const void*>(&vuJitClip), pc);
        return false;
    case Op::Itof:
        if (!a.upperVfDest || !a.upperVfMask) return false;
        e_.vexOpMem(kMap0F, kPpNone, 0x5B, 0, 0, rbx, vf(fs));  // vcvtdq2ps
        if (a.upperBc) e_.vexPsRegRegMem(kOpMul, 0, 0, rbp, pool(kPoolItof4 + a.upperBc - 1));
        return true;
    case Op::Ftoi:
        if (!a.upperVfDest || !a.upperVfMask) return false;
        loadVfOperand(0, fs, pc);
        e_.vexPsRegRegMem(kOpMul, 1, 0, rbp, pool(kPoolFtoi0 + a.upperBc));
        e_.vexPsRegRegMem(kOpAnd, 2, 1, rbp, pool(kPoolAbsMask));
        e_.vexOpMem(kMap0F, kPpNone, 0xC2, 2, 2, rbp, pool(kPoolFtoiBound));  // vcmpltps
        e_.byte(1);
        e_.vmovmskps(rax, 2);
        e_.cmpImm32(rax, 15);
        {
            const uint64_t field = e_.jccPlaceholder(kCondNe);
            e_.vexOp(kMap0F, kPpF3, 0x5B, 0, 0, 1);  // vcvttps2dq
            addExit(VuJitExitKind::FtoiFallback, field, pc, 0);
            resumeHere();
        }
        return true;
    case Op::Abs:
        if (!a.upperVfDest || !a.upperVfMask) return false;
        if (precise_) {
            loadVfOperand(0, fs, pc);
        } else {
            e_.vmovupsLoad(0, rbx, vf(fs));
            clampAlways(0);
        }
        e_.vexPsRegRegMem(kOpAnd, 0, 0, rbp, pool(kPoolAbsMask));
        return true;
    case Op::Max:
    case Op::Min:
        if (!a.upperVfDest || !a.upperVfMask) return false;
        if (precise_) {
            loadVfOperand(0, fs, pc);
            loadSecond(a, d.src, 1, pc);
        } else {
            e_.vmovupsLoad(0, rbx, vf(fs));
            clampAlways(0);
            if (d.src == Src::Vec)
                e_.vmovupsLoad(1, rbx, vf(ft));
            else if (d.src == Src::Bc)
                e_.vbroadcastss(1, rbx, vf(ft, a.upperBc));
            else
                e_.vbroadcastss(1, rbp, off(d.src == Src::I ? f_.clampedI : f_.clampedQ));
            if (d.src == Src::Vec || d.src == Src::Bc) clampAlways(1);
        }
        e_.vexPsRegRegReg(d.op == Op::Max ? kOpMax : kOpMin, 0, 0, 1);
        return true;
    case Op::Add:
    case Op::Sub:
    case Op::Mul:
        loadVfOperand(5, fs, pc);
        loadSecond(a, d.src, 1, pc);
        e_.vexPsRegRegReg(d.op == Op::Add ? kOpAdd : d.op == Op::Sub ? kOpSub : kOpMul, 0, 5, 1);
        finish(a, pc, false, false);
        return true;
    case Op::Madd:
    case Op::Msub:
        loadAccOperand(2, pc);
        loadVfOperand(5, fs, pc);
        loadSecond(a, d.src, 1, pc);
        copyXmm(0, 2);
        // One rounding: ACC + fs x op2 (vfmadd231ps) or ACC - fs x op2 (vfnmadd231ps).
        e_.vexOp(kMap0F38, kPp66, d.op == Op::Madd ? 0xB8 : 0xBC, 0, 5, 1);
        finish(a, pc, true, true);
        return true;
    case Op::Opmula:
    case Op::Opmsub:
        if (d.op == Op::Opmsub) loadAccOperand(2, pc);
        loadVfOperand(5, fs, pc);
        loadVfOperand(1, ft, pc);
        e_.vpermilps(5, 5, 0xC9);
        e_.vpermilps(1, 1, 0xD2);
        if (d.op == Op::Opmula) {
            e_.vexPsRegRegReg(kOpMul, 0, 5, 1);
        } else {
            copyXmm(0, 2);
            e_.vexOp(kMap0F38, kPp66, 0xBC, 0, 5, 1);
        }
        e_.vexPsRegRegMem(kOpAnd, 0, 0, rbp, pool(kPoolXyzMask));
        finish(a, pc, d.op == Op::Opmsub, d.op == Op::Opmsub);
        return true;
    }
    return false;
}

void BlockCompiler::finish(const VuPairAnalysis& a, uint32_t pc, bool twoStep, bool products) {
    const uint32_t m = a.upperDest & 15;
    if (m == 0) return;
    if (precise_ && (a.pairFlags & kPairFlagsNeeded)) {
        inlineFlags(pc, m, twoStep && products);
        return;
    }
    const int32_t lanes = static_cast<int32_t>(f_.laneMasks + 16 * m);
    specialLanes(0);
    e_.vexOpMem(kMap0F38, kPp66, 0x17, 3, 0, rbp, lanes);  // vptest
    addExit(VuJitExitKind::UpperFallback, e_.jccPlaceholder(kCondNe), pc, 0);
}

// Live flags of an upper result in xmm0 (dest mask m): the shared routine queues those
// it can find out at once (ordinary lanes); otherwise the runtime gives them.
void BlockCompiler::inlineFlags(uint32_t pc, uint32_t m, bool products) {
    e_.movImm32(rcx, m);
    e_.callAbs(j_.upperFlagsStub[products ? 1 : 0]);
    addExit(VuJitExitKind::UpperFallback, e_.jccPlaceholder(kCondNe), pc, products ? 3 : 2);
    resumeHere();
}

void BlockCompiler::upperWriteBack(const VuPairAnalysis& a) {
    const UpperDesc d = kUpper[a.upperKind];
    if (d.acc) {
        const uint32_t m = a.accWriteMask & 15;
        storeMasked(0, rbx, acc(), m, true);
        if (m == 15) e_.movStoreImm32(rbp, off(f_.accSpecial), 0);
        return;
    }
    const uint32_t r = a.upperVfDest, m = a.upperVfMask & 15;
    if (!r || !m) return;
    storeMasked(0, rbx, vf(r), m, false);
    if (d.op == Op::Ftoi) {
        e_.orImm32(r15, 1u << r);
        knownClean_ &= ~(1u << r);
    } else if (m == 15) {
        if (!clean(r)) e_.andImm32(r15, ~(1u << r));
        knownClean_ |= 1u << r;
    }
}

void BlockCompiler::waitChecks(const VuPairAnalysis& a, const VuJitPairTiming& t) {
    if (t.stallCycles) e_.addImm64(r13, static_cast<int32_t>(t.stallCycles));
    const bool any = t.checkVfSources || (t.checkViSources && t.viCheckMask);
    if (!any) return;
    if (precise_) e_.movReg64(rdx, r13);
    if (t.checkVfSources)
        for (uint8_t s = 0; s < a.vfSourceCount; ++s)
            for (int lane = 0; lane < 4; ++lane) {
                if (!vuLaneSelected(t.vfCheckMask[s], lane)) continue;
                e_.movLoad64(rax, rsi, vfReady(a.vfSourceReg[s], static_cast<uint32_t>(lane)));
                e_.cmpReg64(r13, rax);
                e_.cmovb64(r13, rax);
            }
    if (t.checkViSources)
        for (uint32_t m = t.viCheckMask; m; m &= m - 1) {
            e_.movLoad64(rax, rsi, viReady(static_cast<uint32_t>(__builtin_ctz(m))));
            e_.cmpReg64(r13, rax);
            e_.cmovb64(r13, rax);
        }
    if (precise_) {
        // Flag results that fell due during the stall land before the pair runs.
        e_.cmpReg64(r13, rdx);
        const uint64_t noStall = e_.jccPlaceholder(kCondBe);
        e_.cmpMemImm8(rbp, off(f_.flagRingMask), 0);
        const uint64_t empty = e_.jccPlaceholder(kCondE);
        addExit(VuJitExitKind::FlagCatchUp, e_.jmpPlaceholder(), 0, 0);
        e_.patchRel32(noStall, e_.here());
        e_.patchRel32(empty, e_.here());
        resumeHere();
    }
}

void BlockCompiler::recordReady(uint32_t reg, uint32_t mask, uint32_t latency, bool max) {
    if (!reg || !(mask & 15)) return;
    e_.leaRegMem64(rax, r13, static_cast<int32_t>(latency));
    if ((mask & 15) == 15) {
        // vmovq xmm3, rax; vpshufd xmm3, xmm3, 0x44: the cycle in both halves
        e_.vex3(kMap0F, true, kPp66, 3, 0, rax, 0);
        e_.byte(0x6E);
        e_.modRmReg(3, rax);
        e_.vpshufd(3, 3, 0x44);
        e_.vmovupsStore(rsi, vfReady(reg, 0), 3);
        e_.vmovupsStore(rsi, vfReady(reg, 2), 3);
    } else {
        for (int lane = 0; lane < 4; ++lane)
            if (vuLaneSelected(mask, lane)) e_.movStore64(rsi, vfReady(reg, static_cast<uint32_t>(lane)), rax);
    }
    if (max) {
        e_.cmpRegMem64(rax, rsi, off(f_.maxVfReady));
        const uint64_t skip = e_.jccPlaceholder(kCondBe);
        e_.movStore64(rsi, off(f_.maxVfReady), rax);
        e_.patchRel32(skip, e_.here());
    }
}

// The old-VI record as the interpreters leave it after pair `afterPair` of the block,
// for code that leaves there; the record itself was stored before that pair's lower half.
size_t BlockCompiler::loadOvertaker(size_t j) const {
    const VuPairAnalysis& load = j_.analysis[plan_.pairs[j]];
    if (!(load.pairFlags & kPairViDelayed) || !load.viDest) return 0;
    // The load lands 4 cycles after it issues, and every pair takes at least one.
    for (size_t q = j + 1; q < plan_.pairs.size() && q <= j + 3; ++q) {
        const VuPairAnalysis& w = j_.analysis[plan_.pairs[q]];
        if (w.viDest != load.viDest) continue;
        return (w.pairFlags & kPairOldViVisible) && !(w.pairFlags & kPairViDelayed) ? q : 0;
    }
    return 0;
}

void BlockCompiler::oldViState(size_t afterPair) {
    const VuPairAnalysis& a = j_.analysis[plan_.pairs[afterPair]];
    if ((a.pairFlags & kPairOldViVisible) && a.viDest) return;
    e_.movStoreImm8(rsi, off(f_.viOldValid), 0);
}

uint8_t* BlockCompiler::compile(uint32_t start) {
    start_ = start;
    const size_t n = plan_.pairs.size();
    const uint32_t mode = precise_ ? 1 : 0;

    // Header: entered only when the block's worst case ends before the budget end.
    entry_ = e_.here();
    e_.leaRegMem64(rax, r13, static_cast<int32_t>(5 * n + 16));
    e_.cmpReg64(rax, r14);
    const uint64_t handover = e_.jccPlaceholder(kCondAe);

    bool mayHalt = false;  // a runtime call since the last check may have met a fault
    for (size_t jx = 0; jx < n; ++jx) {
        const uint32_t pc = plan_.pairs[jx];
        const VuPairAnalysis& a = j_.analysis[pc];
        const VuJitPairTiming& t = timing_[jx];
        const bool last = jx + 1 == n;

        // A fault (a transfer's, or one a runtime call met) halts the unit before a pair.
        auto haltCheck = [&] {
            e_.cmpMemImm8(rsi, haltedOff_, 0);
            const uint64_t fine = e_.jccPlaceholder(kCondE);
            leaveUnissued(jx);
            e_.patchRel32(fine, e_.here());
        };
        auto transferPoll = [&] {
            e_.cmpMemImm8(rsi, off(f_.xgkickActive), 0);
            addExit(VuJitExitKind::XgkickPoll, e_.jccPlaceholder(kCondNe), pc, static_cast<uint32_t>(jx));
            resumeHere();
        };
        if (mayHalt) haltCheck();
        mayHalt = false;
        transferPoll();
        waitChecks(a, t);
        // The transfer also moves during the stall, and may fault there.
        if (t.stallCycles || t.checkVfSources || t.checkViSources) transferPoll();

        // The division unit, the EFU, P and a running transfer: the pair stays unissued
        // when the wait reaches the budget end.
        if (a.waitMask) {
            // Only the division unit to wait for, and nothing in it: no wait.
            uint64_t idle = 0, waited = 0;
            if (a.waitMask == kWaitQ) {
                e_.cmpMemImm8(rsi, off(f_.qPendingPending), 0);
                idle = e_.jccPlaceholder(kCondE);
                waited = waitForQ(pc);
            }
            e_.movReg64(rcx, rsi);
            e_.movImm32(rdx, pc);
            spillingCall(reinterpret_cast<const void*>(&vuJitPairWait));
            haltCheck();
            e_.cmpReg64(r13, r14);
            const uint64_t go = e_.jccPlaceholder(kCondB);
            if (jx > 0) oldViState(jx - 1);
            setTpc(pc);
            leave(3);
            e_.patchRel32(go, e_.here());
            if (idle) e_.patchRel32(idle, e_.here());
            if (waited) e_.patchRel32(waited, e_.here());
        }
        if (upperRuns(a) && kUpper[a.upperKind].src == Src::Q) {
            // A division that has finished is committed before its Q is read.
            landFinishedQ(pc, false);
        }

        const bool result = upper(a, pc);
        resumeHere();

        // The value of the VI register the lower half writes, for a branch that reads it
        // before the write (the next pair, or code after the block).
        if ((a.pairFlags & kPairOldViVisible) && a.viDest) {
            const uint32_t d = a.viDest;
            const bool nextBranchReads = !last && (j_.analysis[plan_.pairs[jx + 1]].pairFlags & kPairBranch) &&
                                         (j_.analysis[plan_.pairs[jx + 1]].viSourceMask & (1u << d));
            const bool leavesAfter = last || (j_.analysis[plan_.pairs[jx + 1]].waitMask != 0);
            if (nextBranchReads || leavesAfter) {
                e_.movLoad32(rax, rbx, vi(d));
                bool afterLoad = false, loadBefore = false;
                for (size_t p = jx >= 3 ? jx - 3 : 0; p < jx; ++p) {
                    afterLoad = afterLoad || loadOvertaker(p) == jx;
                    const VuPairAnalysis& w = j_.analysis[plan_.pairs[p]];
                    loadBefore = loadBefore || ((w.pairFlags & kPairViDelayed) && w.viDest == d);
                }
                // Early in a block, a load of the previous block may still be in flight.
                const bool fromBefore = !afterLoad && !loadBefore && jx < 3;
                if (afterLoad || fromBefore) {
                    uint64_t other = 0;
                    if (fromBefore) {
                        e_.cmpMemImm8(rbp, off(f_.viBeforeLoadReg), static_cast<uint8_t>(d));
                        other = e_.jccPlaceholder(kCondNe);
                    }
                    e_.cmpRegMem64(r13, rsi, viReady(d));
                    const uint64_t landed = e_.jccPlaceholder(kCondAe);
                    e_.movLoad32(rax, rbp, off(f_.viBeforeLoad));
                    e_.patchRel32(landed, e_.here());
                    if (fromBefore) e_.patchRel32(other, e_.here());
                }
            }
            if (nextBranchReads) e_.movStore32(rsp, kSlotNext, rax);
            if (leavesAfter) {
                e_.movStore32(rsi, off(f_.viOldValue), rax);
                e_.movStoreImm8(rsi, off(f_.viOldReg), static_cast<uint8_t>(d));
                e_.movStoreImm8(rsi, off(f_.viOldValid), 1);
            }
        }

        lower(a, pc, jx, result);
        resumeHere();
        if (a.waitMask || vuJitYieldKind(a.lowerKind) || a.lowerKind == kVuLowerSq || a.lowerKind == kVuLowerSqi ||
            a.lowerKind == kVuLowerSqd || a.lowerKind == kVuLowerIsw || a.lowerKind == kVuLowerIswr)
            mayHalt = true;

        if (result) upperWriteBack(a);

        // A VI write that lands at once after a delayed load of the same register still
        // in flight: its own ready cycle replaces the load's on the scoreboard.
        if (a.viDest && !(a.pairFlags & kPairViDelayed)) {
            bool overtakes = jx < 3;
            for (size_t p = jx >= 3 ? jx - 3 : 0; p < jx && !overtakes; ++p) {
                const VuPairAnalysis& w = j_.analysis[plan_.pairs[p]];
                overtakes = (w.pairFlags & kPairViDelayed) && w.viDest == a.viDest;
            }
            if (overtakes) {
                e_.leaRegMem64(rax, r13, a.viLatency);
                e_.movStore64(rsi, viReady(a.viDest), rax);
            }
        }

        if (t.recordUpperReady && result && !kUpper[a.upperKind].acc)
            recordReady(a.upperVfDest, a.upperVfMask, 4, t.recordUpperMax);
        if (t.recordLowerReady) recordReady(a.lowerVfDest, a.lowerVfMask, a.lowerVfLatency, t.recordLowerMax);

        e_.addImm64(r13, 1);

        if (precise_) {
            landDueSlot();
            // A division that finishes at this cycle lands now, as between the
            // interpreters' cycles (status bits do not wait for a reader).
            landFinishedQ(pc, false);
        }

        // Yield point: the wait may have used up the budget; what is left of the block
        // must fit in what remains of it, or the interpreter goes on.
        const bool finalOfE = plan_.endsWithE && last;
        if ((vuJitYieldKind(a.lowerKind) || a.waitMask) && !finalOfE) {
            const size_t remaining = n - jx - 1;
            e_.leaRegMem64(rax, r13, static_cast<int32_t>(5 * remaining + 16));
            e_.cmpReg64(rax, r14);
            const uint64_t go = e_.jccPlaceholder(kCondB);
            oldViState(jx);
            setTpc((pc + 1) & j_.pairMask);
            leave(3);
            e_.patchRel32(go, e_.here());
        }
    }

    // Block end.
    const size_t lastIndex = n - 1;
    oldViState(lastIndex);
    if (mayHalt && !plan_.endsWithE) {
        e_.cmpMemImm8(rsi, haltedOff_, 0);
        const uint64_t fine = e_.jccPlaceholder(kCondE);
        if (plan_.endsWithBranch) {
            e_.movLoad32(rax, rsp, kSlotNext);
            e_.shlImm(rax, 3);
            e_.movStore32(rbx, tpc(), rax);
        } else {
            setTpc((plan_.pairs[lastIndex] + 1) & j_.pairMask);
        }
        leave(3);
        e_.patchRel32(fine, e_.here());
    }
    const VuPairAnalysis& lastPair = j_.analysis[plan_.pairs[lastIndex]];
    (void)lastPair;
    if (plan_.endsWithE) {
        const VuPairAnalysis& ePair = j_.analysis[plan_.pairs[n - 2]];
        if (ePair.pairFlags & kPairBranch) {
            e_.movLoad32(rax, rsp, kSlotNext);
            e_.shlImm(rax, 3);
            e_.movStore32(rbx, tpc(), rax);
        } else {
            setTpc((plan_.pairs[lastIndex] + 1) & j_.pairMask);
        }
        // The transfer moves in the delay slot's cycle too; a fault there halts the unit
        // with the end still pending, before anything drains.
        e_.cmpMemImm8(rsi, off(f_.xgkickActive), 0);
        const uint64_t idle = e_.jccPlaceholder(kCondE);
        e_.movReg64(rcx, rsi);
        spillingCall(reinterpret_cast<const void*>(&vuJitXgkickCatchUp));
        e_.cmpMemImm8(rsi, haltedOff_, 0);
        const uint64_t fine = e_.jccPlaceholder(kCondE);
        e_.movStoreImm8(rbx, off(f_.regEndPending), 1);
        leave(3);
        e_.patchRel32(idle, e_.here());
        e_.patchRel32(fine, e_.here());
        e_.movReg64(rcx, rsi);
        spillingCall(reinterpret_cast<const void*>(&vuJitSyncAll));
        leave(0);
    } else if (plan_.endsWithBranch) {
        const uint32_t branchPc = plan_.pairs[n - 2];
        const VuPairAnalysis& b = j_.analysis[branchPc];
        const uint8_t k = b.lowerKind;
        if (k == kVuLowerB || k == kVuLowerBal) {
            emitLink(b.branchTargetAddr / 8);
        } else if (k == kVuLowerJr || k == kVuLowerJalr) {
            e_.movLoad32(rax, rsp, kSlotNext);
            e_.movReg32(rdx, rax);
            e_.shlImm(rdx, 3);
            e_.movStore32(rbx, tpc(), rdx);
            e_.movLoad64(rdx, rbp, off(f_.currentBlockTable));
            e_.jmpMemIndex8(rdx, rax);
        } else {
            const uint32_t target = b.branchTargetAddr / 8, fall = (branchPc + 2) & j_.pairMask;
            if (target == fall) {
                emitLink(target);
            } else {
                e_.movLoad32(rax, rsp, kSlotNext);
                e_.cmpImm32(rax, fall);
                const uint64_t taken = e_.jccPlaceholder(kCondNe);
                emitLink(fall);
                e_.patchRel32(taken, e_.here());
                emitLink(target);
            }
        }
    } else {
        const uint32_t next = (plan_.pairs[lastIndex] + 1) & j_.pairMask;
        if (plan_.cutShort) {
            setTpc(next);
            leave(3);
        } else {
            emitLink(next);
        }
    }

    // The header's handover.
    e_.patchRel32(handover, e_.here());
    setTpc(start);
    leave(3);

    emitExits();

    // Link stubs: until the target exists, its jump leads here.
    for (const LinkSite& l : links_) {
        e_.patchRel32(l.field, e_.here());
        j_.pendingLinks[mode].push_back({l.field, l.target});
        setTpc(l.target);
        e_.jumpTo(j_.compileStub);
    }
    return entry_;
}

}  // namespace vujit::detail

using vujit::detail::BlockCompiler;

void* VuJit::compileBlock(VectorUnit& vu, uint32_t startIndex, bool precise) {
    if (!initialize() || pairCount == 0) return nullptr;
    if (codeCapacity < codeUsed + 0x10000) flushBlocks();
    VuJitBlockPlan plan;
    VuJitHostFeatures host;
    host.fma = hostHasFma ? hostHasFma() : false;
    if (!vuJitFormBlock(*this, startIndex & pairMask, vu.pcMask(), host, plan)) return nullptr;
    const std::vector<VuJitPairTiming> timing = vuJitAnalyzeTiming(*this, plan, precise);

    const uint32_t mode = precise ? 1 : 0;
    const size_t linksBefore = pendingLinks[mode].size();
    uint8_t* entry = nullptr;
    {
        CodeWriter writer(*this);
        if (!writer.ok()) return nullptr;
        BlockCompiler compiler(*this, writer.emitter(), precise, plan, timing);
        entry = compiler.compile(startIndex & pairMask);
        const uint64_t end = writer.emitter().position;
        // A block that ran past its headroom is dropped whole: never enter half a block.
        if (end > codeCapacity || end - (entry - codeBase) > 0x10000) {
            writer.finish();
            pendingLinks[mode].resize(linksBefore);
            flushBlocks();
            return nullptr;
        }
        // Waiting links of this mode to the new block now jump straight to it (a link
        // of the new block itself never targets its own start).
        std::vector<VuJitLink>& waiting = pendingLinks[mode];
        for (size_t n = 0; n < waiting.size();) {
            if (waiting[n].target == (startIndex & pairMask)) {
                writer.emitter().patchRel32(waiting[n].rel32Position, entry);
                waiting[n] = waiting.back();
                waiting.pop_back();
            } else {
                ++n;
            }
        }
        if (!writer.finish()) {
            pendingLinks[mode].resize(std::min(pendingLinks[mode].size(), linksBefore));
            return nullptr;
        }
    }
    return entry;
}

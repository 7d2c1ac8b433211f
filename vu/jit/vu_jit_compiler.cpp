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

#include "vu/jit/vu_jit_compiler.h"
#include "vu/jit/vu_jit_runtime.h"
#include "vu/vector_unit.h"
#include "vu/vu_upper_kinds.h"

using namespace vujit;

namespace {

constexpr int32_t kSlotResult = 32, kSlotBuffer = 48, kSlotNext = 64, kSlotEax = 68;
constexpr uint8_t kMap0F = 1, kMap0F38 = 2;
constexpr uint8_t kPpNone = 0, kPp66 = 1, kPpF3 = 2;
constexpr uint8_t kOpAdd = 0x58, kOpMul = 0x59, kOpSub = 0x5C, kOpMin = 0x5D, kOpMax = 0x5F, kOpAnd = 0x54;
constexpr uint8_t kOpPand = 0xDB, kOpPandn = 0xDF, kOpPor = 0xEB, kOpPcmpeqd = 0x76;

using Op = VuUpperOp;
using Src = VuUpperSrc;
using UpperDesc = VuUpperKindDesc;
constexpr const VuUpperKindDesc (&kUpper)[54] = kVuUpperKinds;

uint8_t laneMaskOf(uint32_t m) { return static_cast<uint8_t>((m >> 3 & 1) | (m >> 1 & 2) | (m << 1 & 4) | (m << 3 & 8)); }

int firstLane(uint32_t m) { return (m & 8) ? 0 : (m & 4) ? 1 : (m & 2) ? 2 : 3; }


struct Exit {
    VuJitExitKind kind;
    uint64_t jumpField;  // rel32 that leads here
    uint64_t resume;     // where the exit goes back to
    uint32_t pc;
    uint32_t arg;        // clamp: target register; fallbacks: mode; RetireQ: wait
    int8_t reg;          // clamp: source VF register (-1: ACC)
    int8_t lane;         // clamp: broadcast field, -1 for the whole register
    bool saveResult;
};

struct LinkSite {
    uint64_t field;
    uint32_t target;
};

class BlockCompiler {
public:
    BlockCompiler(VuJit& jit, VuEmitter& e, bool precise, const VuJitBlockPlan& plan,
                  const std::vector<VuJitPairTiming>& timing)
        : j_(jit), e_(e), f_(jit.fieldOffsets), precise_(precise), plan_(plan), timing_(timing) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
        topOff_ = static_cast<int32_t>(offsetof(VuRegisters, top) - offsetof(VuRegisters, vf));
        haltedOff_ = static_cast<int32_t>(offsetof(VectorUnit, halted));
        branchPendingOff_ = static_cast<int32_t>(offsetof(VuRegisters, branchPending) - offsetof(VuRegisters, vf));
        branchTargetOff_ = static_cast<int32_t>(offsetof(VuRegisters, branchTarget) - offsetof(VuRegisters, vf));
        branchDelayOff_ = static_cast<int32_t>(offsetof(VuRegisters, branchDelay) - offsetof(VuRegisters, vf));
        itopOff_ = static_cast<int32_t>(offsetof(VuRegisters, itop) - offsetof(VuRegisters, vf));
        qDivFlagsOff_ = static_cast<int32_t>(offsetof(VectorUnit, qPending) + offsetof(VuQPending, divFlags));
        nextEventOff_ = static_cast<int32_t>(offsetof(VuJit, nextEventCycle));
#pragma GCC diagnostic pop
    }

    uint8_t* compile(uint32_t start);

private:
    // --- addresses ---------------------------------------------------------------------
    static int32_t vf(uint32_t r, uint32_t lane = 0) { return static_cast<int32_t>(16 * r + 4 * lane); }
    int32_t vi(uint32_t r) const { return static_cast<int32_t>(f_.regVi + 4 * r); }
    int32_t acc() const { return static_cast<int32_t>(f_.regAcc); }
    int32_t tpc() const { return static_cast<int32_t>(f_.regTpc); }
    int32_t pool(uint32_t entry) const { return static_cast<int32_t>(f_.constantPool + 16 * entry); }
    int32_t vfReady(uint32_t r, uint32_t lane) const { return static_cast<int32_t>(f_.vfReadyCycle + 32 * r + 8 * lane); }
    int32_t viReady(uint32_t r) const { return static_cast<int32_t>(f_.viReadyCycle + 8 * r); }
    static int32_t off(uint32_t v) { return static_cast<int32_t>(v); }

    // --- small sequences ---------------------------------------------------------------
    // xmm3 = all ones in the lanes of xmm x the mode's operand clamp would change:
    // exponent 255, and in precise mode also denormals (xmm1 and xmm2 are scratch).
    void specialLanes(uint8_t x) {
        e_.vex66RegRegReg(kOpPand, 3, x, 6);
        e_.vex66RegRegReg(kOpPcmpeqd, 3, 3, 6);
        if (!precise_) return;
        e_.vex66RegRegReg(kOpPand, 2, x, 6);
        e_.vex66RegRegMem(kOpPcmpeqd, 2, 2, rbp, pool(kPoolZero));
        e_.vex66RegRegMem(kOpPand, 1, x, rbp, pool(kPoolAbsMask));
        e_.vex66RegRegMem(kOpPcmpeqd, 1, 1, rbp, pool(kPoolZero));
        e_.vex66RegRegReg(kOpPandn, 2, 1, 2);
        e_.vex66RegRegReg(kOpPor, 3, 3, 2);
    }
    // A division that has finished by now lands: an ordinary quotient here (it is its
    // own clamped form), any other through RetireQ (no wait) out of line. Uses rax, rcx
    // and rdx only.
    void landFinishedQ(uint32_t pc, bool saveResult) {
        e_.cmpMemImm8(rsi, off(f_.qPendingPending), 0);
        const uint64_t none = e_.jccPlaceholder(kCondE);
        e_.cmpRegMem64(r13, rsi, off(f_.qPendingReady));
        const uint64_t notYet = e_.jccPlaceholder(kCondB);
        e_.movLoad32(rax, rsi, off(f_.qPendingValue));
        e_.movReg32(rcx, rax);
        e_.andImm32(rcx, 0x7F800000u);
        const uint64_t zeroExponent = e_.jccPlaceholder(kCondE);
        e_.cmpImm32(rcx, 0x7F800000u);
        const uint64_t maxExponent = e_.jccPlaceholder(kCondE);
        e_.movStore32(rbx, off(f_.regQ), rax);
        e_.movStore32(rbp, off(f_.clampedQ), rax);
        // I and D (divFlags bits 4 and 5) set the status bits 4 and 5 and their sticky
        // copies 10 and 11.
        e_.movLoad32(rcx, rsi, qDivFlagsOff_);
        e_.andImm32(rcx, 0x30);
        e_.movReg32(rdx, rcx);
        e_.shlImm(rdx, 6);
        e_.orReg32(rcx, rdx);
        e_.movLoad32(rdx, rbx, off(f_.regStatus));
        e_.andImm32(rdx, 0xFCF);
        e_.orReg32(rdx, rcx);
        e_.movStore32(rbx, off(f_.regStatus), rdx);
        e_.movStoreImm8(rsi, off(f_.qPendingPending), 0);
        const uint64_t landed = e_.jmpPlaceholder();
        e_.patchRel32(zeroExponent, e_.here());
        e_.patchRel32(maxExponent, e_.here());
        addExit(VuJitExitKind::RetireQ, e_.jmpPlaceholder(), pc, 0, 0, -1, saveResult);
        e_.patchRel32(none, e_.here());
        e_.patchRel32(notYet, e_.here());
        e_.patchRel32(landed, e_.here());
        resumeHere();
    }
    // The flag-ring slot of the cycle in r13, when occupied, lands (rax is lost).
    void landDueSlot() {
        e_.movReg32(rax, r13);
        e_.andImm32(rax, 7);
        e_.btMemReg32(rbp, off(f_.flagRingMask), rax);
        const uint64_t empty = e_.jccPlaceholder(kCondAe);
        e_.callAbs(j_.flagEventStub);
        e_.patchRel32(empty, e_.here());
    }
    // WAITQ's wait for a pending division, in line when nothing else moves with time:
    // no P pending, no transfer running and a quotient due before the budget end. The
    // cycle then steps through the flag-ring slots due on the way (each lands in its
    // cycle, a slot before Q in Q's own cycle) and jumps once the ring is empty; Q lands
    // on arrival. Fast mode leaves a non-empty ring to the runtime (its due slots may
    // not have been committed yet). Falls through to the runtime wait otherwise; the
    // returned jump goes past it.
    uint64_t waitForQ(uint32_t pc) {
        std::vector<uint64_t> slow;
        e_.movLoad64(rax, rsi, off(f_.qPendingReady));
        e_.cmpReg64(rax, r14);
        slow.push_back(e_.jccPlaceholder(kCondAe));
        e_.cmpReg64(rax, r13);
        slow.push_back(e_.jccPlaceholder(kCondBe));
        e_.cmpMemImm8(rsi, off(f_.pPipeMask), 0);
        slow.push_back(e_.jccPlaceholder(kCondNe));
        e_.cmpMemImm8(rsi, off(f_.xgkickActive), 0);
        slow.push_back(e_.jccPlaceholder(kCondNe));
        if (!precise_) {
            e_.cmpMemImm8(rbp, off(f_.flagRingMask), 0);
            slow.push_back(e_.jccPlaceholder(kCondNe));
        } else {
            uint8_t* step = e_.here();
            e_.cmpMemImm8(rbp, off(f_.flagRingMask), 0);
            const uint64_t empty = e_.jccPlaceholder(kCondE);
            e_.addImm64(r13, 1);
            landDueSlot();
            e_.cmpRegMem64(r13, rsi, off(f_.qPendingReady));
            e_.patchRel32(e_.jccPlaceholder(kCondB), step);
            const uint64_t arrived = e_.jmpPlaceholder();
            e_.patchRel32(empty, e_.here());
            e_.movLoad64(r13, rsi, off(f_.qPendingReady));
            e_.patchRel32(arrived, e_.here());
        }
        if (!precise_) e_.movReg64(r13, rax);
        // (A slot landed on the way may have landed Q with it.)
        landFinishedQ(pc, false);
        const uint64_t done = e_.jmpPlaceholder();
        for (uint64_t field : slow) e_.patchRel32(field, e_.here());
        return done;
    }
    void copyXmm(uint8_t dst, uint8_t src) {
        if (dst != src) e_.vblendps(dst, src, src, 0);
    }
    void spillingCall(const void* fn) {
        e_.movStore64(rsi, off(f_.cycle), r13);
        e_.movStore32(rbp, off(f_.specialMask), r15);
        e_.callAbs(fn);
        e_.movLoad64(r13, rsi, off(f_.cycle));
        e_.movLoad32(r15, rbp, off(f_.specialMask));
    }
    void callUnitPair(const void* fn, uint32_t pc) {
        e_.movReg64(rcx, rsi);
        e_.movImm32(rdx, pc);
        spillingCall(fn);
    }
    // Fast mode does not poll the flag ring each cycle: before a clip read or a new ring
    // entry the slots due by now are committed, as the interpreters have done by then.
    void commitDueFlags() {
        if (precise_) return;
        e_.movReg64(rcx, rsi);
        e_.movReg64(rdx, r13);
        e_.callAbs(reinterpret_cast<const void*>(&vuJitFlagEvent));
    }
    uint64_t exitJump(uint8_t cc) { return cc == 0xFF ? e_.jmpPlaceholder() : e_.jccPlaceholder(cc); }
    void addExit(VuJitExitKind kind, uint64_t field, uint32_t pc, uint32_t arg, int8_t reg = 0, int8_t lane = -1,
                 bool save = false) {
        exits_.push_back({kind, field, 0, pc, arg, reg, lane, save});
        pendingResume_.push_back(exits_.size() - 1);
    }
    // The exits created since the last call come back here.
    void resumeHere() {
        for (size_t n : pendingResume_) exits_[n].resume = e_.position;
        pendingResume_.clear();
    }
    void leave(uint32_t code) {
        e_.movImm32(rax, code);
        e_.jumpTo(j_.exitStub);
    }
    void setTpc(uint32_t index) { e_.movStoreImm32(rbx, tpc(), index * 8); }

    bool clean(uint32_t r) const { return (knownClean_ >> r) & 1u; }

    // --- operands ----------------------------------------------------------------------
    void loadVfOperand(uint8_t t, uint32_t r, uint32_t pc) {
        e_.vmovupsLoad(t, rbx, vf(r));
        if (r == 0 || clean(r)) return;
        e_.testImm32(r15, 1u << r);
        addExit(VuJitExitKind::OperandClamp, e_.jccPlaceholder(kCondNe), pc, t, static_cast<int8_t>(r));
        resumeHere();
    }
    void loadAccOperand(uint8_t t, uint32_t pc) {
        e_.vmovupsLoad(t, rbx, acc());
        e_.cmpMemImm8(rbp, off(f_.accSpecial), 0);
        addExit(VuJitExitKind::OperandClamp, e_.jccPlaceholder(kCondNe), pc, t, -1);
        resumeHere();
    }
    void loadSecond(const VuPairAnalysis& a, Src src, uint8_t t, uint32_t pc) {
        switch (src) {
        case Src::Vec: loadVfOperand(t, a.upperFt, pc); return;
        case Src::I: e_.vbroadcastss(t, rbp, off(f_.clampedI)); return;
        case Src::Q: e_.vbroadcastss(t, rbp, off(f_.clampedQ)); return;
        case Src::Bc:
            e_.vbroadcastss(t, rbx, vf(a.upperFt, a.upperBc));
            if (a.upperFt == 0 || clean(a.upperFt)) return;
            e_.testImm32(r15, 1u << a.upperFt);
            addExit(VuJitExitKind::OperandClamp, e_.jccPlaceholder(kCondNe), pc, t, static_cast<int8_t>(a.upperFt),
                    static_cast<int8_t>(a.upperBc));
            resumeHere();
            return;
        }
    }
    // The precise clamp of xmm t, in line (MAX, MINI and ABS of the fast road pass an
    // operand's bits on, so a tiny lane must come out as its zero there too).
    void clampAlways(uint8_t t) {
        if (t != 0) {
            e_.vmovupsStore(rsp, kSlotBuffer, 0);
            copyXmm(0, t);
        }
        e_.callAbs(j_.clampStubPrecise);
        if (t != 0) {
            copyXmm(t, 0);
            e_.vmovupsLoad(0, rsp, kSlotBuffer);
        }
    }

    // --- upper half --------------------------------------------------------------------
    bool upperRuns(const VuPairAnalysis& a) const {
        if (a.upperKind == kVuUpperNone) return false;
        if (a.pairFlags & kPairUpperNoWrite) return precise_ && (a.pairFlags & kPairFlagsNeeded);
        return true;
    }
    // Returns true when xmm0 holds a result to write back.
    bool upper(const VuPairAnalysis& a, uint32_t pc);
    void finish(const VuPairAnalysis& a, uint32_t pc, bool twoStep, bool products);
    void inlineFlags(uint32_t pc, uint32_t m, bool products);
    void upperWriteBack(const VuPairAnalysis& a);

    // --- lower half --------------------------------------------------------------------
    void lower(const VuPairAnalysis& a, uint32_t pc, size_t j, bool resultLive);
    void viLoad(uint8_t dst, uint32_t v, size_t j);
    void viAddress(uint32_t reg, int32_t offset);  // eax = ((vi + offset) << 4) & mask
    void xgkickStoreCheck(uint32_t pc, bool saveResult);
    void division(const VuPairAnalysis& a, uint32_t pc, bool saveResult);
    void loadData(const VuPairAnalysis& a);
    void storeData(const VuPairAnalysis& a, uint32_t pc, bool saveResult);
    void lowerWriteBack(const VuPairAnalysis& a, int marker);  // 0 run-time test, 1 special, 2 copy of fs
    void setViFromEax(uint32_t reg) {
        e_.movsxReg16(rax, rax);
        e_.movStore32(rbx, vi(reg), rax);
    }

    // --- pair frame --------------------------------------------------------------------
    void waitChecks(const VuPairAnalysis& a, const VuJitPairTiming& t);
    void recordReady(uint32_t reg, uint32_t mask, uint32_t latency, bool max);
    void oldViState(size_t afterPair);
    // For a delayed VI load at block position j: the position of the pair that writes
    // the same register at once, with its old value visible to a branch, while the load
    // may still be in flight (0 when there is none).
    size_t loadOvertaker(size_t j) const;
    void emitLink(uint32_t target);
    void leaveUnissued(size_t position);
    void emitExits();
    void storeMasked(uint8_t x, uint8_t base, int32_t disp, uint32_t m, bool blendAlways);

    VuJit& j_;
    VuEmitter& e_;
    const VuJitFieldOffsets& f_;
    const bool precise_;
    const VuJitBlockPlan& plan_;
    const std::vector<VuJitPairTiming>& timing_;
    int32_t topOff_ = 0, itopOff_ = 0, haltedOff_ = 0, qDivFlagsOff_ = 0, nextEventOff_ = 0;
    int32_t branchPendingOff_ = 0, branchTargetOff_ = 0, branchDelayOff_ = 0;
    uint32_t start_ = 0;
    uint8_t* entry_ = nullptr;
    uint32_t knownClean_ = 1;
    std::vector<Exit> exits_;
    std::vector<size_t> pendingResume_;
    std::vector<LinkSite> links_;
};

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

void BlockCompiler::viLoad(uint8_t dst, uint32_t v, size_t j) {
    if (v == 0) {
        e_.xorReg32(dst, dst);
        return;
    }
    if (j > 0) {
        const VuPairAnalysis& prev = j_.analysis[plan_.pairs[j - 1]];
        if ((prev.pairFlags & kPairOldViVisible) && prev.viDest == v) {
            e_.movsxWordMem(dst, rsp, kSlotNext);
            return;
        }
    }
    e_.movsxWordMem(dst, rbx, vi(v));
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

void BlockCompiler::viAddress(uint32_t reg, int32_t offset) {
    if (reg == 0)
        e_.xorReg32(rax, rax);
    else
        e_.movzxWordMem(rax, rbx, vi(reg));
    if (offset) e_.addImm32(rax, offset);
    e_.shlImm(rax, 4);
    e_.andReg32(rax, r12);
}

void BlockCompiler::xgkickStoreCheck(uint32_t pc, bool saveResult) {
    e_.cmpMemImm8(rsi, off(f_.xgkickActive), 0);
    const uint64_t skip1 = e_.jccPlaceholder(kCondE);
    e_.cmpMemImm8(rbp, off(f_.xgkickWatchValid), 0);
    const uint64_t go1 = e_.jccPlaceholder(kCondE);
    e_.cmpRegMem64(r13, rbp, off(f_.xgkickWatchUntil));
    const uint64_t go2 = e_.jccPlaceholder(kCondAe);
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
    e_.cmpRegMem64(rcx, rbp, nextEventOff_);
    const uint64_t later = e_.jccPlaceholder(kCondAe);
    e_.movStore64(rbp, nextEventOff_, rcx);
    e_.patchRel32(later, e_.here());
    const uint64_t done = e_.jmpPlaceholder();
    for (uint64_t field : fallback) e_.patchRel32(field, e_.here());
    addExit(VuJitExitKind::DivFallback, e_.jmpPlaceholder(), pc, 0, 0, -1, saveResult);
    e_.patchRel32(done, e_.here());
    resumeHere();
}

void BlockCompiler::loadData(const VuPairAnalysis& a) {
    e_.vmovupsLoadSib(4, rdi, rax);
    lowerWriteBack(a, 0);
}

void BlockCompiler::storeData(const VuPairAnalysis& a, uint32_t pc, bool saveResult) {
    xgkickStoreCheck(pc, saveResult);
    const uint32_t m = a.lowerDest & 15;
    e_.vmovupsLoad(1, rbx, vf(a.lowerFs));
    if (m != 15) {
        e_.vmovupsLoadSib(2, rdi, rax);
        e_.vblendps(1, 2, 1, laneMaskOf(m));
    }
    e_.vmovupsStoreSib(rdi, rax, 1);
}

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
        e_.orImm32(r15, bit);
    }
    knownClean_ &= ~bit;
}

void BlockCompiler::lower(const VuPairAnalysis& a, uint32_t pc, size_t j, bool resultLive) {
    const uint8_t k = a.lowerKind;
    const uint32_t is = a.lowerIs, it = a.lowerIt;
    auto saveResult = [&] {
        if (resultLive) e_.vmovupsStore(rsp, kSlotResult, 0);
    };
    auto restoreResult = [&] {
        if (resultLive) e_.vmovupsLoad(0, rsp, kSlotResult);
    };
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
        static constexpr uint8_t kConds[4] = {kCondL, kCondG, kCondLe, kCondGe};
        branchOutcome(kConds[k - kVuLowerIbltz]);
        return;
    }
    case kVuLowerMove:
    case kVuLowerMr32:
        if (!a.lowerVfDest) return;
        e_.vmovupsLoad(4, rbx, vf(a.lowerFs));
        if (k == kVuLowerMr32) e_.vpermilps(4, 4, 0x39);
        lowerWriteBack(a, 2);
        return;
    case kVuLowerFceq:
    case kVuLowerFcand:
    case kVuLowerFcor:
    case kVuLowerFcget: {
        if (k == kVuLowerFcget && !it) return;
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
            e_.orImm32(rax, imm);
            e_.andImm32(rax, 0xFFFFFF);
            e_.cmpImm32(rax, 0xFFFFFF);
            e_.setcc(kCondE, rax);
        }
        e_.andImm32(rax, 1);
        e_.movStore32(rbx, vi(1), rax);
        return;
    }
    case kVuLowerFcset:
    case kVuLowerFsset:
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
        if ((k == kVuLowerRnext || k == kVuLowerRget) && a.lowerVfDest) {
            e_.vmovupsLoad(4, rsp, kSlotBuffer);
            lowerWriteBack(a, 1);
        }
        return;
    case kVuLowerMfp: {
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

}  // namespace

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

// The block compiler's internals, shared by the files that emit its parts: the pair
// frame and upper half (vu_jit_compiler.cpp), the lower-half translations
// (vu_jit_lower.cpp) and the out-of-line exits and block links (vu_jit_exits.cpp).
// Registers are the fixed model of vu_jit.h. Nothing outside vu/jit includes this.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "vu/jit/vu_jit_compiler.h"
#include "vu/jit/vu_jit_runtime.h"
#include "vu/vector_unit.h"
#include "vu/vu_upper_kinds.h"

namespace vujit::detail {

constexpr int32_t kSlotResult = 32, kSlotBuffer = 48, kSlotNext = 64, kSlotEax = 68;
constexpr uint8_t kMap0F = 1, kMap0F38 = 2;
constexpr uint8_t kPpNone = 0, kPp66 = 1, kPpF3 = 2;
constexpr uint8_t kOpAdd = 0x58, kOpMul = 0x59, kOpSub = 0x5C, kOpMin = 0x5D, kOpMax = 0x5F, kOpAnd = 0x54;
constexpr uint8_t kOpPand = 0xDB, kOpPandn = 0xDF, kOpPor = 0xEB, kOpPcmpeqd = 0x76;

using Op = VuUpperOp;
using Src = VuUpperSrc;
using UpperDesc = VuUpperKindDesc;
inline constexpr const VuUpperKindDesc (&kUpper)[54] = kVuUpperKinds;

inline uint8_t laneMaskOf(uint32_t m) { return static_cast<uint8_t>((m >> 3 & 1) | (m >> 1 & 2) | (m << 1 & 4) | (m << 3 & 8)); }

inline int firstLane(uint32_t m) { return (m & 8) ? 0 : (m & 4) ? 1 : (m & 2) ? 2 : 3; }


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

}  // namespace vujit::detail

#pragma once
// The per-unit state that compiled VU code runs against: the per-pair analysis
// records the binding fills, the constant pool and tables that emitted code addresses,
// the flag ring compiled code fills, two block tables (fast, precise) of 2048 entries
// and a 2 MiB code buffer that begins with the shared routines (entry, exit, compile,
// two clamps, flag event).
//
// Register model of compiled code (set by the entry routine): rsi the VectorUnit, rbx
// its VF0, rdi the data memory, r12d the data mask, r13 the cycle, r14 the budget end,
// r15d specialMask, rbp this VuJit, xmm6 four copies of 0x7F800000. Compiled code and
// every routine it calls use the Windows x64 convention (ms_abi): rsi and rdi survive
// calls there. Exit codes: 0 the run ends, 1 the block at tpc is not compiled, 3 the
// interpreter goes on at tpc.
//
// Without AVX (CPU or OS) or without code memory initialize fails and the unit runs
// interpreted. compileBlock (vu_jit_compiler.cpp) compiles blocks on demand; a pair it
// does not take ends the compiled road there and the interpreter goes on.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "vu/jit/vu_emitter.h"
#include "vu/vu_types.h"

class VectorUnit;
class VuMachinePort;

// pairFlags bits of a VuPairAnalysis.
inline constexpr uint16_t kPairEnd = 1u << 0;
inline constexpr uint16_t kPairDebugStop = 1u << 1;    // D or T bit
inline constexpr uint16_t kPairBranch = 1u << 2;       // lower class branch, no I bit
inline constexpr uint16_t kPairOldViVisible = 1u << 3; // the first VI written is old-VI visible
inline constexpr uint16_t kPairViDelayed = 1u << 4;    // that VI write lands after more than 1 cycle
inline constexpr uint16_t kPairUsesP = 1u << 5;
inline constexpr uint16_t kPairReserved = 1u << 6;     // either half
inline constexpr uint16_t kPairUpperNoWrite = 1u << 7; // the upper half writes nothing
inline constexpr uint16_t kPairMacNeeded = 1u << 8;
inline constexpr uint16_t kPairStatusNeeded = 1u << 9;
inline constexpr uint16_t kPairStickyNeeded = 1u << 10;
inline constexpr uint16_t kPairFlagsNeeded = kPairMacNeeded | kPairStatusNeeded | kPairStickyNeeded;

// waitMask bits.
inline constexpr uint8_t kWaitQ = 1, kWaitEfu = 2, kWaitP = 4, kWaitXgkick = 8;

// Upper kinds (0: NOP or nothing) and lower kinds (0: the zero word or the NOP word).
enum VuUpperKind : uint8_t {
    kVuUpperNone = 0, kVuUpperAddBc = 1, kVuUpperSubBc, kVuUpperMaddBc, kVuUpperMsubBc, kVuUpperMaxBc, kVuUpperMiniBc, kVuUpperMulBc,
    kVuUpperMulQ, kVuUpperMaxI, kVuUpperMulI, kVuUpperMiniI, kVuUpperAddQ, kVuUpperMaddQ, kVuUpperAddI, kVuUpperMaddI, kVuUpperSubQ,
    kVuUpperMsubQ, kVuUpperSubI, kVuUpperMsubI, kVuUpperAdd, kVuUpperMadd, kVuUpperMul, kVuUpperMax, kVuUpperSub, kVuUpperMsub,
    kVuUpperOpmsub, kVuUpperMini, kVuUpperAddaBc, kVuUpperSubaBc, kVuUpperMaddaBc, kVuUpperMsubaBc, kVuUpperItof, kVuUpperFtoi,
    kVuUpperMulaBc, kVuUpperMulaQ, kVuUpperAbs, kVuUpperMulaI, kVuUpperClip, kVuUpperAddaQ, kVuUpperMaddaQ, kVuUpperAddaI,
    kVuUpperMaddaI, kVuUpperSubaQ, kVuUpperMsubaQ, kVuUpperSubaI, kVuUpperMsubaI, kVuUpperAdda, kVuUpperMadda, kVuUpperMula,
    kVuUpperSuba, kVuUpperMsuba, kVuUpperOpmula, kVuUpperReserved = 53,
};
enum VuLowerKind : uint8_t {
    kVuLowerNone = 0, kVuLowerLoi = 1, kVuLowerLq, kVuLowerSq, kVuLowerIlw, kVuLowerIsw, kVuLowerIaddiu, kVuLowerIsubiu, kVuLowerB,
    kVuLowerBal, kVuLowerJr, kVuLowerJalr, kVuLowerIbeq, kVuLowerIbne, kVuLowerIbltz, kVuLowerIbgtz, kVuLowerIblez, kVuLowerIbgez,
    kVuLowerIadd, kVuLowerIsub, kVuLowerIaddi, kVuLowerIand, kVuLowerIor, kVuLowerMove, kVuLowerMr32, kVuLowerLqi, kVuLowerSqi,
    kVuLowerLqd, kVuLowerSqd, kVuLowerFceq, kVuLowerFcset, kVuLowerFcand, kVuLowerFcor, kVuLowerFseq, kVuLowerFsset, kVuLowerFsand,
    kVuLowerFsor, kVuLowerFmeq, kVuLowerFmand, kVuLowerFmor, kVuLowerFcget, kVuLowerDiv, kVuLowerSqrt, kVuLowerRsqrt, kVuLowerWaitq,
    kVuLowerMtir, kVuLowerMfir, kVuLowerIlwr, kVuLowerIswr, kVuLowerRnext, kVuLowerRget, kVuLowerRinit, kVuLowerRxor, kVuLowerMfp,
    kVuLowerXtop, kVuLowerXitop, kVuLowerXgkick, kVuLowerEsadd, kVuLowerErsadd, kVuLowerEleng, kVuLowerErleng, kVuLowerEsum,
    kVuLowerEsqrt, kVuLowerErsqrt, kVuLowerErcpr, kVuLowerWaitp, kVuLowerOther = 66,
};

// The per-pair record the interpreters and the compiler read (fields already decoded).
struct VuPairAnalysis {
    uint32_t upperWord, lowerWord;
    uint32_t loiValue;         // the I immediate in the PS2 range (I-bit pairs)
    int32_t immediate;         // imm11, imm15, imm5, imm12 or imm24 of the lower word
    uint32_t branchTargetAddr; // (pc + 8 + imm11 x 8) AND the pc mask
    uint8_t upperKind, lowerKind;
    uint16_t pairFlags;
    uint8_t vfSourceCount;
    uint8_t upperFs, upperFt, upperFd, upperDest, upperBc;  // upperFd holds ft for ITOF, FTOI, ABS
    uint8_t lowerFt, lowerFs, lowerIt, lowerIs, lowerId, lowerDest;
    uint8_t lowerFsf, lowerFtf;  // ILW/ILWR: lowerFsf is the component the dest mask selects first
    uint8_t waitMask;
    uint8_t touchedReg, sameRegister, viDest;
    uint8_t viLatency;
    uint8_t upperVfDest, upperVfMask;
    uint8_t lowerVfDest, lowerVfMask, lowerVfLatency;  // empty when the upper half writes the same register
    uint8_t accWriteMask, accReadMask;
    uint8_t vfSourceReg[4], vfSourceMask[4];
    uint16_t viSourceMask;  // VI0 excluded
    uint8_t dBit, tBit;
    uint32_t vfSourceSet;   // bit n: VFn is read
};

// Indices of the constant pool, in its fixed order.
enum VuJitPool : uint32_t {
    kPoolAbsMask, kPoolExponentMask, kPoolSignMask, kPoolMaxFinite, kPoolMinNormal, kPoolMaxFiniteMinus1,
    kPoolTwoPowMinus62, kPoolTwoPow62, kPoolXyzMask, kPoolZero, kPoolOne, kPoolItof4, kPoolItof12, kPoolItof15,
    kPoolFtoi0, kPoolFtoi4, kPoolFtoi12, kPoolFtoi15, kPoolFtoiBound, kPoolExponent188, kPoolCount,
};

struct alignas(16) VuJitVector {
    uint32_t lane[4];
};

// A jump to a block not compiled yet: the rel32 to patch and the pair it goes to.
struct VuJitLink {
    uint64_t rel32Position;
    uint32_t target;
};

// Byte offsets emitted code uses: from the VectorUnit (rsi), from its VF0 (rbx) and
// from the VuJit (rbp).
struct VuJitFieldOffsets {
    // VectorUnit
    uint32_t vf, cycle, vfReadyCycle, viReadyCycle, accReadyCycle, maxVfReady, maxViReady, maxAccReady;
    uint32_t qPendingReady, qPendingValue, qPendingPending, xgkickActive, pPipeMask, clipShadow;
    uint32_t viOldValid, viOldReg, viOldValue, efuBusyUntil;
    // register file, from VF0
    uint32_t regVf, regVi, regAcc, regQ, regP, regI, regR, regTpc, regMac, regClip, regStatus, regCycleMirror;
    uint32_t regEndPending;
    // VuJit
    uint32_t constantPool, laneMasks, flagRing, flagRingMask, specialMask, accSpecial, dataMask, pairMask;
    uint32_t stopRequest, clampedI, clampedQ, xgkickWatchCycle, xgkickWatchStart, xgkickWatchEnd;
    uint32_t xgkickWatchUntil, xgkickWatchValid, budgetEnd, currentBlockTable, viBeforeLoad, viBeforeLoadReg;
};

// The entry routine: (VectorUnit, data memory, budget end, VuJit) -> exit code.
class VuJit;
typedef __attribute__((ms_abi)) uint32_t (*VuJitEntryFn)(VectorUnit*, uint8_t*, uint64_t, VuJit*);

class VuJit {
public:
    static constexpr uint32_t kPairs = 2048;
    static constexpr uint64_t kNoEvent = ~uint64_t{0};

    // Entry states of a start pair.
    static constexpr uint8_t kEntryUnknown = 0;
    static constexpr uint8_t kEntryFast = 1;     // no flag read reachable: the fast roads are safe
    static constexpr uint8_t kEntryPrecise = 2;  // needs the precise road

    VuJit();

    // The record and dead-result byte (bit 0 upper kind 0, bit 1 the lower NOP word) of
    // pair `index` of a unit (0 or 1). Flags bits 8-10 start set; the binding narrows them.
    static VuPairAnalysis analyzePair(uint32_t index, const VuDecodedPair& pair, int unitIndex, uint8_t& dead);

    // False: no code buffer (the interpreters run).
    bool initialize();
    // Empties both block tables; a no-op without a code buffer.
    void flushBlocks();
    // Enters compiled code; returns at once (nothing ran) when initialize fails.
    void run(VectorUnit& vu, uint8_t* dataMem, uint32_t dataSize, uint32_t microSize, uint8_t preciseMode,
             uint64_t budgetEnd, bool& stopped);

    // The least budget a call must have left for compiled code (tests lower it to put
    // budget ends inside blocks).
    uint64_t minimumBudget = 4096;
    uint8_t programReadsFlags = 1;  // the program reads the status or MAC flag, or the unit is VU0
    uint8_t entryStates[kPairs] = {};
    uint8_t deadResult[kPairs] = {};  // bit 0: the upper half is NOP; bit 1: the lower word is the NOP word
    VuPairAnalysis analysis[kPairs] = {};
    const uint8_t* boundMicro = nullptr;
    VuMachinePort* boundMemory = nullptr;
    uint64_t boundVersion = 0;
    uint64_t nextEventCycle = kNoEvent;  // smallest ready cycle of the unit's pending results

    // --- compiled-code state ---------------------------------------------------------------
    static constexpr uint64_t kCodeSize = 0x200000;

    // Compiles the block starting at pair startIndex for a mode; null when it cannot.
    void* compileBlock(VectorUnit& vu, uint32_t startIndex, bool precise);
    // Commits ring slots whose ready cycle is at most `upTo` (all of them for ~0).
    void commitFlagRing(VectorUnit& vu, uint64_t upTo);
    // Moves every pending ring slot into the unit's flag pipe for the interpreters.
    void spillFlagRing(VectorUnit& vu);
    // Compiled code writes a delayed VI load at once; the interpreters (and a saved
    // state) expect it queued, the register holding its old value until it lands.
    void requeueDelayedViLoad(VectorUnit& vu);
    // The XGKICK window compiled code checks its stores against.
    void planXgkick(VectorUnit& vu);

    // Code writing: makes the buffer writable and hands out an emitter at codeUsed; on
    // finish (or destruction) codeUsed moves behind what was written and the buffer
    // becomes executable again.
    class CodeWriter;

    // Host probes, replaceable by tests (the real ones read CPUID/XGETBV and map memory).
    bool (*hostHasAvx)() = nullptr;
    bool (*hostHasFma)() = nullptr;  // without FMA3 the multiply-add pairs stay interpreted
    void* (*mapCode)(size_t) = nullptr;

    alignas(16) VuJitVector constantPool[kPoolCount] = {};
    alignas(16) uint32_t laneMasks[16][4] = {};
    uint16_t shiftedReversedMasks[16] = {};
    uint16_t reversedMasks[16] = {};
    VuFlagRing flagRing = {};  // flagRing.mask: the occupied slots
    uint32_t specialMask = 0;
    uint32_t accSpecial = 0;
    uint32_t dataMask = 0;
    uint32_t microSize = 0;
    uint32_t pairMask = 0, pairCount = 0;
    uint32_t stopRequest = 0;
    uint32_t clampedI = 0, clampedQ = 0;
    uint64_t xgkickWatchCycle = 0;
    uint32_t xgkickWatchStart = 0, xgkickWatchEnd = 0;
    uint64_t xgkickWatchUntil = 0;
    uint32_t xgkickWatchValid = 0;
    uint64_t budgetEnd = 0;
    // The value a VI register held before a delayed load that compiled code wrote at
    // once: a later write of the register, in the same block or early in the next one,
    // hands it to a branch while the load is still in flight.
    uint32_t viBeforeLoad = 0;
    uint8_t viBeforeLoadReg = 0;  // the register of that load (0: none)
    void* blockTables[2][kPairs] = {};
    std::vector<VuJitLink> pendingLinks[2];
    void* const* currentBlockTable = nullptr;
    uint8_t* codeBase = nullptr;
    uint64_t codeCapacity = 0;
    uint64_t codeUsed = 0, codeResetPoint = 0;
    VuJitEntryFn entryStub = nullptr;
    void* exitStub = nullptr;
    void* compileStub = nullptr;
    void* clampStubPrecise = nullptr;
    void* clampStubFast = nullptr;
    void* flagEventStub = nullptr;
    // Queues the MAC and status flags of an upper result whose selected lanes are all
    // ordinary ([1]: with the product flags of a multiply-accumulate); ZF clear when
    // the runtime must find them out.
    void* upperFlagsStub[2] = {};
    // Moves a running transfer on to the cycle in r13 when its watch window says so
    // (r13 and r15 reloaded; the ms_abi scratch registers are lost).
    void* xgkickPollStub = nullptr;
    VuJitFieldOffsets fieldOffsets = {};
    uint8_t offsetsReady = 0;
    uint8_t codeUnavailable = 0;  // set once allocation or the AVX probe failed

private:
    void fillTables();
    bool emitSharedRoutines();
};

class VuJit::CodeWriter {
public:
    // ok() is false when the buffer cannot be made writable; nothing may be written then.
    explicit CodeWriter(VuJit& jit);
    ~CodeWriter();
    CodeWriter(const CodeWriter&) = delete;
    CodeWriter& operator=(const CodeWriter&) = delete;
    bool ok() const { return writable_; }
    VuEmitter& emitter() { return emitter_; }
    // Ends the writing: false when the code ran past the buffer or cannot be made
    // executable (codeUsed then stays where it was).
    bool finish();

private:
    VuJit& jit_;
    VuEmitter emitter_;
    bool writable_ = false;
    bool finished_ = false;
};

// Emits: index = cycle AND 7 (the ring slot of that cycle), base = rbp + index x 24, so
// that [base + flagRing offset] is the slot (rbp holds the VuJit).
inline void vuJitRingSlotBase(VuEmitter& e, uint8_t base, uint8_t index, uint8_t cycle) {
    static_assert(sizeof(VuFlagRingSlot) == 24);
    e.movReg32(index, cycle);
    e.andImm32(index, 7);
    e.rex(true, base, index, index);
    e.byte(0x8D);
    e.modRmSib(base, index, index, 1, 0);  // lea base, [index + index * 2]
    e.shlImm(base, 3);
    e.addReg64(base, vujit::rbp);
}

// True when the CPU has AVX and the OS saves the YMM state (CPUID.1:ECX bits 27, 28 and
// XCR0 bits 1, 2).
bool vuJitHostHasAvx();

// Releases a unit's JIT state (the code buffer, then the object).
void destroyVuJit(VuJit* jit);

#pragma once
// The per-unit state that compiled VU code runs against. Only the records the program
// binding and the road choice share with the other roads live here so far: whether the
// program reads flags, the per-start-pair entry states, the per-pair dead-result bytes
// and analysis records, the binding and the next-event cycle. There is no code
// generator yet: initialize fails, as it does when no executable memory can be had, so
// VectorUnit::execute never takes the compiled road and runs interpreted.

#include <cstdint>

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

    uint8_t programReadsFlags = 1;  // the program reads the status or MAC flag, or the unit is VU0
    uint8_t entryStates[kPairs] = {};
    uint8_t deadResult[kPairs] = {};  // bit 0: the upper half is NOP; bit 1: the lower word is the NOP word
    VuPairAnalysis analysis[kPairs] = {};
    const uint8_t* boundMicro = nullptr;
    VuMachinePort* boundMemory = nullptr;
    uint64_t boundVersion = 0;
    uint64_t nextEventCycle = kNoEvent;  // smallest ready cycle of the unit's pending results
};

// Releases a unit's JIT state (the code buffer, then the object).
void destroyVuJit(VuJit* jit);

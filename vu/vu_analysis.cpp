// Pair decoding, the analysis records, the flag-liveness pass and the operand
// scoreboard of the stepper.
#include "vu/vu_analysis.h"

#include <algorithm>
#include <cstring>

#include "vu/jit/vu_jit.h"
#include "vu/vector_unit.h"
#include "vu/vu_float_rules.h"

namespace {

// Decoded field by field this is a MOVE with an empty destination mask (extended code 0x30, both
// registers 0). analyzeLower catches it before decoding, so it gets no kind, sources or results.
constexpr uint32_t kVuLowerNopWord = 0x8000033Cu;

// Lane masks put x in bit 8 and w in bit 1, so broadcast field 0 gives 8 (x) and 3 gives 1 (w).
uint8_t bcBit(uint32_t word) { return static_cast<uint8_t>(8u >> (word & 3u)); }

// Joins bits 6-10 (as bits 2-6) with bits 0-1 into a code of 0-127. Bits 6-10 = 0x0B with low bits
// 2 give 0x2E, the OPMULA entry of vuUpperKind's high table.
uint32_t extendedNumber(uint32_t word) { return ((word >> 4) & 0x7Cu) | (word & 3u); }

// Serves two numberings: the 6-bit function code of the main forms and the extended number of the
// ACC-writing forms, whose MADD and MSUB variants sit at the same values. They differ at 0x2E,
// which reads ACC as OPMSUB but not as OPMULA, so the extended caller has to exclude it.
bool mainReadsAcc(uint32_t n) {
    return (n >= 0x08 && n <= 0x0F) || n == 0x21 || n == 0x23 || n == 0x25 || n == 0x27 || n == 0x29 || n == 0x2D ||
           n == 0x2E;
}

// The lower extended code of an opcode-0x40 word with function 0x3C..0x3F, else -1.
int lowerExtended(uint32_t word) {
    // Bits 25-31 must be exactly 0x40; the other opcodes use the low bits as an immediate, which
    // could otherwise look like an extended code.
    if ((word >> 25) != 0x40) return -1;
    const uint32_t function = word & 0x3Fu;
    if (function < 0x3C) return -1;
    return static_cast<int>((((word >> 6) & 0x1Fu) << 2) | (word & 3u));
}

// Covers MFP, XGKICK and the EFU range. analyzeLower turns these into reserved words when it
// decodes for unit 0.
bool vu1Only(int ext) { return ext == 0x64 || ext == 0x6C || (ext >= 0x70 && ext <= 0x7E); }

}  // namespace

// The first two returns compute the kind instead of looking it up, so the enumerators must keep
// the encoding's order: values 1-7 for the broadcast groups, then twenty consecutive ones from
// kVuUpperMulQ for codes 0x1C-0x2F. Reordering the enum would silently change the decoding.
uint8_t vuUpperKind(uint32_t word) {
    const uint32_t low = word & 0x3Fu;
    if (low < 0x30) {
        if (low < 0x1C) return static_cast<uint8_t>(1 + low / 4);  // the broadcast groups 1..7
        return static_cast<uint8_t>(kVuUpperMulQ + (low - 0x1C));
    }
    if (low < 0x3C) return kVuUpperReserved;
    const uint32_t n = extendedNumber(word);
    if (n < 0x20) {
        static constexpr uint8_t kGroups[8] = {kVuUpperAddaBc, kVuUpperSubaBc, kVuUpperMaddaBc, kVuUpperMsubaBc,
                                               kVuUpperItof,   kVuUpperFtoi,   kVuUpperMulaBc,  0};
        // Numbers 0x1C-0x1F form no broadcast group but four separate operations, so they go to
        // kTail; the last slot of kGroups is never reached.
        if (n < 0x1C) return kGroups[n / 4];
        static constexpr uint8_t kTail[4] = {kVuUpperMulaQ, kVuUpperAbs, kVuUpperMulaI, kVuUpperClip};
        return kTail[n - 0x1C];
    }
    static constexpr uint8_t kHigh[17] = {kVuUpperAddaQ, kVuUpperMaddaQ, kVuUpperAddaI, kVuUpperMaddaI, kVuUpperSubaQ,
                                          kVuUpperMsubaQ, kVuUpperSubaI, kVuUpperMsubaI, kVuUpperAdda, kVuUpperMadda,
                                          kVuUpperMula, kVuUpperReserved, kVuUpperSuba, kVuUpperMsuba, kVuUpperOpmula,
                                          kVuUpperNone, kVuUpperNone};
    return n <= 0x30 ? kHigh[n - 0x20] : static_cast<uint8_t>(kVuUpperReserved);
}

// Tells whether the upper half updates the MAC and status flags. It looks at the encoded mask, not
// at whether a register is written, so an ADD into VF0 still counts. A kind missing from the list
// counts as setting flags.
bool upperKindSetsFlags(uint8_t kind, uint8_t destMask) {
    if ((destMask & 0xF) == 0) return false;
    switch (kind) {
    case kVuUpperNone: case kVuUpperMaxBc: case kVuUpperMiniBc: case kVuUpperMaxI: case kVuUpperMiniI: case kVuUpperMax:
    case kVuUpperMini: case kVuUpperItof: case kVuUpperFtoi: case kVuUpperAbs: case kVuUpperClip: case kVuUpperReserved:
        return false;
    default:
        return true;
    }
}

// Lists what the upper half reads and writes, for the scoreboard and the pair analysis. A write to
// VF0 or with an empty mask leaves destReg at 0, which later code takes as no result.
VuOperandInfo analyzeUpperOp(uint32_t word) {
    VuOperandInfo info;
    info.opClass = kVuClassFmac;
    info.latency = 4;
    const uint32_t low = word & 0x3Fu;
    const uint8_t dest = (word >> 21) & 0xFu;
    const uint8_t fd = (word >> 6) & 31u, fs = (word >> 11) & 31u, ft = (word >> 16) & 31u;
    if (low < 0x30) {
        // OPMSUB reads fs in the permuted order y, z, x: its whole xyz is a source. Its
        // w lane stores +0 but takes its product flags from fs.w x ft.w, so with w in
        // the mask those lanes are read too and must wait for their writes.
        const uint8_t outer = static_cast<uint8_t>(0xE | (dest & 1));
        if (dest) info.addSource(fs, low == 0x2E ? outer : dest);
        if (fd && dest) {
            info.destReg = fd;
            info.destMask = dest;
        }
        if (low < 0x1C) info.addSource(ft, bcBit(word));
        if (low >= 0x28) info.addSource(ft, low == 0x2E ? outer : dest);
        if (mainReadsAcc(low)) info.accReadMask = dest;
        return info;
    }
    if (low < 0x3C) {
        info.reserved = 1;
        return info;
    }
    const uint32_t n = extendedNumber(word);
    const uint8_t kind = vuUpperKind(word);
    switch (kind) {
    case kVuUpperNone:
        return info;
    case kVuUpperReserved:
        info.reserved = 1;
        return info;
    // These conversions store into ft and have no fd. analyzePair keeps the same list of kinds
    // when it fills upperFd, and the two must agree.
    case kVuUpperItof: case kVuUpperFtoi: case kVuUpperAbs:
        info.addSource(fs, dest);
        if (ft && dest) {
            info.destReg = ft;
            info.destMask = dest;
        }
        return info;
    // CLIP compares fs.xyz with ft.w whatever the mask field holds. Its only result is the clip
    // flag, so no destination register is set.
    case kVuUpperClip:
        info.addSource(fs, 0xE);
        info.addSource(ft, 0x1);
        info.writesClip = 1;
        return info;
    default:
        break;
    }
    // The ACC-writing forms (OPMULA reads fs permuted, as OPMSUB).
    info.addSource(fs, n == 0x2E && dest ? 0xE : dest);
    if (n < 0x1C) info.addSource(ft, bcBit(word));
    if (n >= 0x28) info.addSource(ft, n == 0x2E ? 0xE : dest);
    // Extended number 0x2E is OPMULA, which only writes ACC, while mainReadsAcc answers for OPMSUB
    // at that value.
    if (n != 0x2E && mainReadsAcc(n)) info.accReadMask = dest;
    info.accWriteMask = dest;
    return info;
}

namespace {

// Operand record and kind come from one decoding, so the two public wrappers below cannot disagree
// about a word.
struct LowerAnalysis {
    VuOperandInfo info;
    uint8_t kind = kVuLowerNone;
};

// Decodes the lower word in three levels: the 7-bit opcode, the 6-bit function under opcode 0x40,
// and the extended code under functions 0x3C-0x3F. Each level sends unknown values to reserved().
LowerAnalysis analyzeLower(uint32_t word, int unitIndex) {
    LowerAnalysis out;
    VuOperandInfo& info = out.info;
    info.opClass = kVuClassFmac;
    info.latency = 4;
    // Without this exit a zero word would decode as an LQ into VF0 and the NOP word as a MOVE,
    // giving both a kind that needs work.
    if (word == 0 || word == kVuLowerNopWord) return out;
    // 0x81FFFFFF is the last word with opcode 0x40; nothing above it is defined.
    if (word > 0x81FFFFFFu) {
        info.reserved = 1;
        out.kind = kVuLowerOther;
        return out;
    }
    const uint8_t dest = (word >> 21) & 0xFu;
    const uint8_t ft = (word >> 16) & 31u, fs = (word >> 11) & 31u;
    // There are 16 integer registers, so the top bit of each 5-bit field is dropped; the vector
    // registers above use all five bits.
    const uint32_t it = (word >> 16) & 15u, is = (word >> 11) & 15u, id = (word >> 6) & 15u;
    // fsf and ftf each pick one lane and share bits 21-24 with the destination mask, so an
    // instruction uses either the mask or the selectors. fsf 2 gives 8 >> 2 = 2, the z lane.
    const uint8_t fsfBit = static_cast<uint8_t>(8u >> ((word >> 21) & 3u));
    const uint8_t ftfBit = static_cast<uint8_t>(8u >> ((word >> 23) & 3u));
    // VI0 is left out of both masks, so nothing waits for it and a write to it creates no
    // dependency.
    auto readVi = [&](uint32_t reg) {
        if (reg) info.viReadMask |= static_cast<uint16_t>(1u << reg);
    };
    auto writeVi = [&](uint32_t reg) {
        if (reg) info.viWriteMask |= static_cast<uint16_t>(1u << reg);
    };
    auto writeVf = [&](uint8_t reg) {
        if (reg && dest) {
            info.destReg = reg;
            info.destMask = dest;
        }
    };
    auto set = [&](uint8_t kind, uint8_t cls, uint8_t latency) {
        out.kind = kind;
        info.opClass = cls;
        info.latency = latency;
    };
    // Starts again from a default record, so a rejected word carries no sources, results or
    // latency from the decoding.
    auto reserved = [&]() {
        info = VuOperandInfo{};
        info.reserved = 1;
        out.kind = kVuLowerOther;
    };

    const uint32_t opcode = word >> 25;
    switch (opcode) {
    case 0x00: set(kVuLowerLq, kVuClassLoadStore, 4); readVi(is); writeVf(ft); return out;
    // The roles are swapped against LQ: the address comes from the it field and the stored
    // quadword from fs.
    case 0x01: set(kVuLowerSq, kVuClassLoadStore, 1); readVi(it); info.addSource(fs, dest); return out;
    case 0x04: set(kVuLowerIlw, kVuClassLoadStore, 4); readVi(is); writeVi(it); return out;
    case 0x05: set(kVuLowerIsw, kVuClassLoadStore, 1); readVi(is); readVi(it); return out;
    case 0x08: case 0x09:
        set(opcode == 0x08 ? kVuLowerIaddiu : kVuLowerIsubiu, kVuClassInteger, 1);
        // oldViVisible marks the integer writes for which analyzePair raises kPairOldViVisible.
        // Flag readers, integer loads and links leave it clear.
        readVi(is); writeVi(it); info.oldViVisible = 1;
        return out;
    case 0x10: case 0x12: case 0x13:
        set(opcode == 0x10 ? kVuLowerFceq : opcode == 0x12 ? kVuLowerFcand : kVuLowerFcor, kVuClassInteger, 1);
        // The 24-bit immediate covers the it field, so the result register is fixed at VI1.
        writeVi(1); info.readsClip = 1;
        return out;
    case 0x11: set(kVuLowerFcset, kVuClassFmac, 4); info.writesClip = 1; return out;
    case 0x14: case 0x16: case 0x17:
        set(opcode == 0x14 ? kVuLowerFseq : opcode == 0x16 ? kVuLowerFsand : kVuLowerFsor, kVuClassInteger, 1);
        writeVi(it);
        return out;
    case 0x15: set(kVuLowerFsset, kVuClassFmac, 4); return out;
    case 0x18: case 0x1A: case 0x1B:
        set(opcode == 0x18 ? kVuLowerFmeq : opcode == 0x1A ? kVuLowerFmand : kVuLowerFmor, kVuClassInteger, 1);
        readVi(is); writeVi(it);
        return out;
    case 0x1C: set(kVuLowerFcget, kVuClassInteger, 1); writeVi(it); info.readsClip = 1; return out;
    case 0x20: set(kVuLowerB, kVuClassBranch, 4); return out;
    // BAL and JALR have latency 1 because they write a link register; the other branches write
    // none, so recordResultLatency stamps nothing for them.
    case 0x21: set(kVuLowerBal, kVuClassBranch, 1); writeVi(it); return out;
    case 0x24: set(kVuLowerJr, kVuClassBranch, 4); readVi(is); return out;
    case 0x25: set(kVuLowerJalr, kVuClassBranch, 1); readVi(is); writeVi(it); return out;
    case 0x28: case 0x29:
        set(opcode == 0x28 ? kVuLowerIbeq : kVuLowerIbne, kVuClassBranch, 4); readVi(is); readVi(it);
        return out;
    // The kind is the opcode's offset from 0x2C, so the four enumerators from kVuLowerIbltz must
    // stay consecutive and in opcode order.
    case 0x2C: case 0x2D: case 0x2E: case 0x2F:
        set(static_cast<uint8_t>(kVuLowerIbltz + (opcode - 0x2C)), kVuClassBranch, 4); readVi(is);
        return out;
    case 0x40: break;
    default: reserved(); return out;
    }

    const uint32_t function = word & 0x3Fu;
    switch (function) {
    case 0x30: case 0x31: case 0x34: case 0x35: {
        // Functions 0x32 and 0x33 never reach this table, so its two zero entries are only padding
        // that keeps the index direct.
        static constexpr uint8_t kKinds[6] = {kVuLowerIadd, kVuLowerIsub, 0, 0, kVuLowerIand, kVuLowerIor};
        set(kKinds[function - 0x30], kVuClassInteger, 1);
        readVi(is); readVi(it); writeVi(id); info.oldViVisible = 1;
        return out;
    }
    // The immediate occupies the id field, so the result goes to it, unlike the three-register
    // forms above.
    case 0x32: set(kVuLowerIaddi, kVuClassInteger, 1); readVi(is); writeVi(it); info.oldViVisible = 1; return out;
    case 0x3C: case 0x3D: case 0x3E: case 0x3F: break;
    default: reserved(); return out;
    }

    const int ext = lowerExtended(word);
    if (unitIndex == 0 && vu1Only(ext)) {
        reserved();
        return out;
    }
    switch (ext) {
    case 0x30: set(kVuLowerMove, kVuClassFmac, 4); info.addSource(fs, dest); writeVf(ft); return out;
    // MR32 rotates the lanes, so the lanes it reads are not those it writes. All four are declared
    // as sources whatever the mask is.
    case 0x31: set(kVuLowerMr32, kVuClassFmac, 4); info.addSource(fs, 0xF); writeVf(ft); return out;
    case 0x34: case 0x36:
        set(ext == 0x34 ? kVuLowerLqi : kVuLowerLqd, kVuClassLoadStore, 4);
        // Two results with different delays: the loaded vector takes latency 4, while the stepped
        // address register is ready after 1 through viLatencyOverride. Without the override, the
        // next use of the pointer would wait as long as the data.
        readVi(is); writeVi(is); writeVf(ft); info.viLatencyOverride = 1; info.oldViVisible = 1;
        return out;
    case 0x35: case 0x37:
        set(ext == 0x35 ? kVuLowerSqi : kVuLowerSqd, kVuClassLoadStore, 1);
        readVi(it); writeVi(it); info.addSource(fs, dest); info.oldViVisible = 1;
        return out;
    case 0x38: case 0x3A:
        set(ext == 0x38 ? kVuLowerDiv : kVuLowerRsqrt, kVuClassQ, ext == 0x38 ? 7 : 13);
        // Both operands are single lanes, and Q does not appear as a destination in the record:
        // later code recognises the dependency by the class kVuClassQ.
        info.addSource(fs, fsfBit); info.addSource(ft, ftfBit);
        return out;
    case 0x39: set(kVuLowerSqrt, kVuClassQ, 7); info.addSource(ft, ftfBit); return out;
    case 0x3B: set(kVuLowerWaitq, kVuClassQ, 4); info.waitsForQ = 1; return out;
    case 0x3C: set(kVuLowerMtir, kVuClassInteger, 1); writeVi(it); info.addSource(fs, fsfBit); info.oldViVisible = 1; return out;
    case 0x3D: set(kVuLowerMfir, kVuClassFmac, 4); readVi(is); writeVf(ft); return out;
    case 0x3E: set(kVuLowerIlwr, kVuClassLoadStore, 4); readVi(is); writeVi(it); return out;
    case 0x3F: set(kVuLowerIswr, kVuClassLoadStore, 1); readVi(is); readVi(it); return out;
    case 0x40: case 0x41: set(ext == 0x40 ? kVuLowerRnext : kVuLowerRget, kVuClassFmac, 4); writeVf(ft); return out;
    case 0x42: case 0x43: set(ext == 0x42 ? kVuLowerRinit : kVuLowerRxor, kVuClassInteger, 1); info.addSource(fs, fsfBit); return out;
    // usesP stays clear, so MFP takes P as it stands and does not wait for a running EFU
    // operation; WAITP is the instruction that waits.
    case 0x64: set(kVuLowerMfp, kVuClassFmac, 4); writeVf(ft); return out;
    case 0x68: case 0x69: set(ext == 0x68 ? kVuLowerXtop : kVuLowerXitop, kVuClassInteger, 1); writeVi(it); return out;
    case 0x6C: set(kVuLowerXgkick, kVuClassXgkick, 2); readVi(is); return out;
    case 0x70: set(kVuLowerEsadd, kVuClassEfu, 11); info.addSource(fs, 0xE); return out;
    case 0x71: set(kVuLowerErsadd, kVuClassEfu, 18); info.addSource(fs, 0xE); return out;
    case 0x72: set(kVuLowerEleng, kVuClassEfu, 18); info.addSource(fs, 0xE); return out;
    case 0x73: set(kVuLowerErleng, kVuClassEfu, 24); info.addSource(fs, 0xE); return out;
    // The EFU operations with kind kVuLowerOther still have exact sources and latencies. Since the
    // kind does not identify them, the liveness pass treats them like reserved words, as readers
    // of all flags.
    case 0x74: set(kVuLowerOther, kVuClassEfu, 54); info.addSource(fs, 0xC); return out;
    case 0x75: set(kVuLowerOther, kVuClassEfu, 54); info.addSource(fs, 0xA); return out;
    case 0x76: set(kVuLowerEsum, kVuClassEfu, 12); info.addSource(fs, 0xF); return out;
    case 0x78: set(kVuLowerEsqrt, kVuClassEfu, 12); info.addSource(fs, fsfBit); return out;
    case 0x79: set(kVuLowerErsqrt, kVuClassEfu, 18); info.addSource(fs, fsfBit); return out;
    case 0x7A: set(kVuLowerErcpr, kVuClassEfu, 12); info.addSource(fs, fsfBit); return out;
    case 0x7B: set(kVuLowerWaitp, kVuClassEfu, 4); info.usesP = 1; return out;
    case 0x7C: set(kVuLowerOther, kVuClassEfu, 29); info.addSource(fs, fsfBit); return out;
    case 0x7D: set(kVuLowerOther, kVuClassEfu, 54); info.addSource(fs, fsfBit); return out;
    case 0x7E: set(kVuLowerOther, kVuClassEfu, 44); info.addSource(fs, fsfBit); return out;
    default: reserved(); return out;
    }
}

}  // namespace

VuOperandInfo analyzeLowerOp(uint32_t word, int unitIndex) { return analyzeLower(word, unitIndex).info; }
uint8_t vuLowerKind(uint32_t word, int unitIndex) { return analyzeLower(word, unitIndex).kind; }

// The lower word comes first in memory and the upper word four bytes later. Eight bytes must be
// readable at offset, which is in bytes, not pairs.
VuDecodedPair VectorUnit::decodePair(const uint8_t* micro, uint32_t offset) const {
    VuDecodedPair pair;
    std::memcpy(&pair.lower, micro + offset, 4);
    std::memcpy(&pair.upper, micro + offset + 4, 4);
    pair.iBit = (pair.upper >> 31) & 1;
    pair.eBit = (pair.upper >> 30) & 1;
    pair.mBit = (pair.upper >> 29) & 1;
    pair.dBit = (pair.upper >> 28) & 1;
    pair.tBit = (pair.upper >> 27) & 1;
    pair.upperInfo = analyzeUpperOp(pair.upper);
    if (!pair.iBit) pair.lowerInfo = analyzeLowerOp(pair.lower, unitIndex);
    const VuOperandInfo& up = pair.upperInfo;
    const VuOperandInfo& lo = pair.lowerInfo;
    if (up.destReg) {
        // Register numbers are compared, not lanes: if the upper half writes VF5.x and the lower
        // reads VF5.w, VF5 still counts as touched. sameRegister is the narrower case where both
        // halves write it.
        bool touched = lo.destMask && lo.destReg == up.destReg;
        for (uint8_t n = 0; n < lo.sourceCount; ++n)
            if (lo.sources[n].mask && lo.sources[n].reg == up.destReg) touched = true;
        if (touched) pair.touchedReg = up.destReg;
        if (lo.destMask && lo.destReg == up.destReg) pair.sameRegister = up.destReg;
    }
    // No lower instruction writes more than one integer register, so the lowest set bit is the
    // whole answer. The zero test is needed because __builtin_ctz is undefined for 0; VI0 stands
    // for no write.
    const uint16_t viWrites = lo.viWriteMask & 0xFFFEu;
    pair.firstViWrite = viWrites ? static_cast<uint8_t>(__builtin_ctz(viWrites)) : 0;
    return pair;
}

// Flattens a decoded pair into plain fields for later use. It sees one pair only, so whatever
// depends on neighbouring pairs, such as which flags are needed, is refined afterwards by
// bindProgram.
VuPairAnalysis VuJit::analyzePair(uint32_t index, const VuDecodedPair& pair, int unitIndex, uint8_t& dead) {
    VuPairAnalysis a{};
    const uint32_t up = pair.upper, lo = pair.lower;
    const VuOperandInfo& ui = pair.upperInfo;
    const VuOperandInfo& li = pair.lowerInfo;
    a.upperWord = up;
    a.lowerWord = lo;
    a.loiValue = pair.iBit ? clampVuFloat(lo) : 0;
    a.upperKind = vuUpperKind(up);
    a.lowerKind = pair.iBit ? static_cast<uint8_t>(kVuLowerLoi) : vuLowerKind(lo, unitIndex);

    const uint32_t pcMask = unitIndex == 0 ? 0xFFFu : 0x3FFFu;
    int32_t imm11 = static_cast<int32_t>(lo & 0x7FFu);
    if (imm11 & 0x400) imm11 -= 0x800;
    // Offsets count pairs from the one after the branch. At index 10, a field of 0x7FF is -1 and
    // gives 80 + 8 - 8 = 80, the branch itself. The mask wraps within micro memory: at index 0, an
    // offset of -2 gives -8, which becomes 0x3FF8 on unit 1.
    a.branchTargetAddr = static_cast<uint32_t>(static_cast<int32_t>(index * 8) + 8 + imm11 * 8) & pcMask;
    switch (a.lowerKind) {
    case kVuLowerIaddiu: case kVuLowerIsubiu:
        // A 15-bit unsigned immediate whose top four bits sit in the mask field: 0xF there and
        // 0x7FF below give 0x7FFF. ISUBIU keeps it positive too; the kind carries the subtraction.
        a.immediate = static_cast<int32_t>((((lo >> 21) & 0xFu) << 11) | (lo & 0x7FFu));
        break;
    case kVuLowerIaddi: {
        // Five bits, signed: 15 stays 15, 16 becomes -16 and 31 becomes -1.
        int32_t v = static_cast<int32_t>((lo >> 6) & 31u);
        a.immediate = (v & 16) ? v - 32 : v;
        break;
    }
    case kVuLowerFseq: case kVuLowerFsset: case kVuLowerFsand: case kVuLowerFsor:
        // Twelve bits for the twelve status flags; the highest is stored apart, in bit 21.
        a.immediate = static_cast<int32_t>((((lo >> 21) & 1u) << 11) | (lo & 0x7FFu));
        break;
    case kVuLowerFceq: case kVuLowerFcset: case kVuLowerFcand: case kVuLowerFcor:
        a.immediate = static_cast<int32_t>(lo & 0xFFFFFFu);
        break;
    case kVuLowerLoi: case kVuLowerNone:
        break;
    default:
        a.immediate = imm11;
        break;
    }

    a.upperFs = (up >> 11) & 31u;
    a.upperFt = (up >> 16) & 31u;
    a.upperFd = (a.upperKind == kVuUpperItof || a.upperKind == kVuUpperFtoi || a.upperKind == kVuUpperAbs)
                    ? a.upperFt
                    : static_cast<uint8_t>((up >> 6) & 31u);
    a.upperDest = (up >> 21) & 0xFu;
    a.upperBc = up & 3u;
    if (!pair.iBit) {
        a.lowerFt = (lo >> 16) & 31u;
        a.lowerFs = (lo >> 11) & 31u;
        a.lowerIt = (lo >> 16) & 15u;
        a.lowerIs = (lo >> 11) & 15u;
        a.lowerId = (lo >> 6) & 15u;
        a.lowerDest = (lo >> 21) & 0xFu;
        a.lowerFsf = (lo >> 21) & 3u;
        a.lowerFtf = (lo >> 23) & 3u;
        // Integer loads name their lane by mask, not by fsf, so the first set lane from x is
        // converted to an index: mask 0x6 gives 1 (y). Masks 1 and 0 both give 3.
        if (a.lowerKind == kVuLowerIlw || a.lowerKind == kVuLowerIlwr) {
            const uint8_t d = a.lowerDest;
            a.lowerFsf = (d & 8) ? 0 : (d & 4) ? 1 : (d & 2) ? 2 : 3;
        }
    }

    if (li.opClass == kVuClassQ) a.waitMask |= kWaitQ;
    // WAITP belongs to the EFU class but waits for P, so it gets kWaitP below and not this bit.
    if (li.opClass == kVuClassEfu && !li.usesP) a.waitMask |= kWaitEfu;
    if (li.usesP) a.waitMask |= kWaitP;
    if (li.opClass == kVuClassXgkick) a.waitMask |= kWaitXgkick;

    a.touchedReg = pair.touchedReg;
    a.sameRegister = pair.sameRegister;
    a.viDest = pair.firstViWrite;
    a.viLatency = li.viLatency();
    a.upperVfDest = ui.destReg;
    a.upperVfMask = ui.destMask;
    // When both halves write the same vector register the upper result wins, and the lower one is
    // dropped entirely, even if the lanes differ. recordResultLatency applies the same rule.
    if (li.destMask && !(ui.destMask && ui.destReg == li.destReg)) {
        a.lowerVfDest = li.destReg;
        a.lowerVfMask = li.destMask;
        a.lowerVfLatency = li.vfLatency();
    }
    a.accWriteMask = ui.accWriteMask;
    a.accReadMask = ui.accReadMask;

    // Folds the sources of both halves into one entry per register: VF3.xy above and VF3.w below
    // become VF3 with mask 0xD. Each half has at most two sources, so four entries suffice.
    auto addMerged = [&a](const VuOperandInfo& info) {
        for (uint8_t n = 0; n < info.sourceCount; ++n) {
            const VuOperandInfo::Source& s = info.sources[n];
            if (!s.mask) continue;
            bool merged = false;
            for (uint8_t k = 0; k < a.vfSourceCount; ++k)
                if (a.vfSourceReg[k] == s.reg) {
                    a.vfSourceMask[k] |= s.mask;
                    merged = true;
                }
            if (!merged && a.vfSourceCount < 4) {
                a.vfSourceReg[a.vfSourceCount] = s.reg;
                a.vfSourceMask[a.vfSourceCount] = s.mask;
                ++a.vfSourceCount;
            }
            a.vfSourceSet |= 1u << s.reg;
        }
    };
    addMerged(ui);
    addMerged(li);
    a.viSourceMask = li.viReadMask & 0xFFFEu;
    a.dBit = pair.dBit;
    a.tBit = pair.tBit;

    uint16_t flags = 0;
    if (pair.eBit) flags |= kPairEnd;
    if (pair.dBit || pair.tBit) flags |= kPairDebugStop;
    if (!pair.iBit && li.opClass == kVuClassBranch) flags |= kPairBranch;
    if (pair.firstViWrite && li.oldViVisible) flags |= kPairOldViVisible;
    if (pair.firstViWrite && li.viLatency() > 1) flags |= kPairViDelayed;
    if (li.usesP) flags |= kPairUsesP;
    if (ui.reserved || li.reserved) flags |= kPairReserved;
    // Tests for a register or ACC result, not for flags: an ADD into VF0 gets this bit and still
    // updates MAC and status. CLIP is excluded because its result is the clip flag.
    if (a.upperKind != kVuUpperClip && a.upperKind != kVuUpperReserved &&
        (a.upperKind == kVuUpperNone || (!ui.accWriteMask && !ui.destMask)))
        flags |= kPairUpperNoWrite;
    // Starts from the cautious answer that every flag is needed; bindProgram removes bits only
    // after looking at the whole program.
    flags |= kPairFlagsNeeded;
    a.pairFlags = flags;

    dead = 0;
    if (a.upperKind == kVuUpperNone) dead |= 1;
    if (lo == kVuLowerNopWord) dead |= 2;
    return a;
}

namespace {

// Each member is a 5-bit set of distances to a later read: bit 0 for the pair itself, bits 1-3 for
// one to three pairs on, bit 4 for four or more.
struct Liveness {
    uint8_t mac, status, sticky;
    bool operator==(const Liveness&) const = default;
};

struct ReadSets {
    bool mac = false, status = false, sticky = false;
};

// Only immediate bits that can influence the result count as reads. FSAND ignores status bits
// masked with 0, and FSOR ignores those forced to 1, so FSAND with 0x0C0 reads sticky flags only.
bool fsReadsStatus(uint8_t kind, int32_t imm) {
    if (kind == kVuLowerFseq) return true;
    if (kind == kVuLowerFsand) return (imm & 0xF) != 0;
    if (kind == kVuLowerFsor) return (imm & 0xF) != 0xF;
    return false;
}
bool fsReadsSticky(uint8_t kind, int32_t imm) {
    if (kind == kVuLowerFseq) return true;
    if (kind == kVuLowerFsand) return (imm & 0x3C0) != 0;
    if (kind == kVuLowerFsor) return (imm & 0x3C0) != 0x3C0;
    return false;
}

// Moves every read one pair further away and adds the current pair's own. Bit 4 feeds itself, so a
// distant read is never lost: 0x18 without a read gives 0x10.
uint8_t shiftLive(uint8_t value, bool read) {
    return static_cast<uint8_t>((((value << 1) | (value & 0x10)) & 0x1E) | (read ? 1 : 0));
}

// One backward step: from what is live after the pair to what is live before it. Overwritten flags
// are removed first, then distances shift, so the pair's own read stays visible to earlier pairs.
Liveness flagLivenessTransfer(const VuPairAnalysis& a, Liveness after, const ReadSets& anywhere) {
    const uint8_t k = a.lowerKind;
    const bool other = k == kVuLowerOther;
    const bool readMac = k == kVuLowerFmeq || k == kVuLowerFmand || k == kVuLowerFmor || (other && anywhere.mac);
    const bool readStatus = fsReadsStatus(k, a.immediate) || (other && anywhere.status);
    const bool readSticky = fsReadsSticky(k, a.immediate) || (other && anywhere.sticky);
    if (upperKindSetsFlags(a.upperKind, a.upperDest)) {
        // Results reach flag readers four pairs later, so reads one to three pairs on (bits 0-2)
        // still see older flags, while later ones see this pair's and no longer keep earlier pairs
        // alive. Sticky is not cut here because it accumulates.
        after.mac &= 7;
        // An FSSET in the pair replaces the upper half's status update, so the status
        // of earlier pairs stays visible.
        if (k != kVuLowerFsset) after.status &= 7;
    }
    if (k == kVuLowerFsset) after.sticky &= 7;
    return {shiftLive(after.mac, readMac), shiftLive(after.status, readStatus), shiftLive(after.sticky, readSticky)};
}

}  // namespace

// Decodes and analyses every pair first, since the liveness pass follows branches in both
// directions, and hands over to finishBinding last, when the pair flags are final. Unit 0 starts
// with readsFlags set and skips the pass, so its pairs keep all flags.
void VectorUnit::bindProgram(const uint8_t* micro, uint32_t microSize, VuMachinePort* machine, uint64_t version) {
    VuJit& j = jitState();
    uint8_t readsFlags = unitIndex == 0 ? 1 : 0;
    const uint32_t pairs = std::min<uint32_t>(microSize / 8, kDecodedPairs);
    for (uint32_t n = 0; n < pairs; ++n) {
        decoded[n] = decodePair(micro, n * 8);
        j.analysis[n] = VuJit::analyzePair(n, decoded[n], unitIndex, j.deadResult[n]);
        // This word range is opcodes 0x14-0x1B, the FS and FM instructions. Clip instructions lie
        // outside it, as the pass does not track clip flags.
        if (!decoded[n].iBit && decoded[n].lower >= 0x28000000u && decoded[n].lower <= 0x37FFFFFFu) readsFlags = 1;
    }

    if (unitIndex == 1 && pairs > 0) {
        if (!readsFlags) {
            for (uint32_t n = 0; n < pairs; ++n) j.analysis[n].pairFlags &= static_cast<uint16_t>(~kPairFlagsNeeded);
        } else {
            ReadSets anywhere;
            for (uint32_t n = 0; n < pairs; ++n) {
                const VuPairAnalysis& a = j.analysis[n];
                const uint8_t k = a.lowerKind;
                if (k == kVuLowerFmeq || k == kVuLowerFmand || k == kVuLowerFmor || k == kVuLowerOther) anywhere.mac = true;
                if (k == kVuLowerOther || fsReadsStatus(k, a.immediate)) anywhere.status = true;
                if (k == kVuLowerOther || fsReadsSticky(k, a.immediate)) anywhere.sticky = true;
            }
            // Used after JR and JALR, whose target is known only at run time: any flag read
            // somewhere in the program counts as live at every distance.
            const Liveness exitValue{static_cast<uint8_t>(anywhere.mac ? 31 : 0),
                                     static_cast<uint8_t>(anywhere.status ? 31 : 0),
                                     static_cast<uint8_t>(anywhere.sticky ? 31 : 0)};
            Liveness before[kDecodedPairs];
            std::fill(before, before + pairs, Liveness{0, 0, 0});
            auto next = [pairs](uint32_t n, uint32_t step) { return (n + step) % pairs; };
            auto merge = [](Liveness x, const Liveness& y) {
                x.mac |= y.mac;
                x.status |= y.status;
                x.sticky |= y.sticky;
                return x;
            };
            // What is live once branch pair n's delay slot has run.
            auto afterDelaySlot = [&](uint32_t n) -> Liveness {
                const VuPairAnalysis& a = j.analysis[n];
                if (a.lowerKind == kVuLowerJr || a.lowerKind == kVuLowerJalr) return exitValue;
                // A branch target can lie beyond the bound pairs, so the index wraps modulo their
                // number, as next() does.
                Liveness in = before[(a.branchTargetAddr / 8) % pairs];
                // A conditional branch that is not taken goes on two pairs later, because the pair
                // in between is its delay slot.
                if (a.lowerKind != kVuLowerB && a.lowerKind != kVuLowerBal) in = merge(in, before[next(n, 2)]);
                return in;
            };
            auto afterOf = [&](uint32_t n) -> Liveness {
                const VuPairAnalysis& a = j.analysis[n];
                const uint32_t slot = next(n, 1);
                // After an E bit only the following pair still runs, so nothing is live behind it.
                // This test precedes the branch test, so the end wins when a pair has both.
                if (a.pairFlags & kPairEnd) return flagLivenessTransfer(j.analysis[slot], {0, 0, 0}, anywhere);
                if (a.pairFlags & kPairBranch)
                    return flagLivenessTransfer(j.analysis[slot], afterDelaySlot(n), anywhere);
                // A branch's delay slot goes on where the branch goes (and, reached some
                // other way, to the next pair).
                const uint32_t previous = (n + pairs - 1) % pairs;
                if (j.analysis[previous].pairFlags & kPairBranch) return merge(afterDelaySlot(previous), before[slot]);
                return before[slot];
            };
            for (int pass = 0; pass < 256; ++pass) {
                bool changed = false;
                // Going backward lets straight code and forward branches settle in one pass;
                // backward branches and the wrap at the end need more. Values start empty and only
                // gain bits, so the passes settle.
                for (uint32_t m = pairs; m-- > 0;) {
                    const Liveness value = flagLivenessTransfer(j.analysis[m], afterOf(m), anywhere);
                    if (!(value == before[m])) {
                        before[m] = value;
                        changed = true;
                    }
                }
                if (!changed) break;
            }
            for (uint32_t n = 0; n < pairs; ++n) {
                VuPairAnalysis& a = j.analysis[n];
                uint16_t flags = static_cast<uint16_t>(a.pairFlags & ~kPairFlagsNeeded);
                if (upperKindSetsFlags(a.upperKind, a.upperDest)) {
                    // Any distance counts, even one to three pairs, since a stall can let the
                    // result become visible sooner in pairs. With FMAND at pair 5 and pair 1
                    // setting flags, pair 1 sees mac = 8 and keeps its update; pair 0 sees 0 and
                    // loses it.
                    const Liveness after = afterOf(n);
                    if (after.mac) flags |= kPairMacNeeded;
                    if (after.status) flags |= kPairStatusNeeded;
                    if (after.sticky) flags |= kPairStickyNeeded;
                }
                a.pairFlags = flags;
            }
        }
    }

    finishBinding(j, micro, microSize, machine, version, readsFlags);
}

// Returns the earliest cycle at which both halves can issue, never before the current one. The
// three maxima are upper bounds kept by recordResultLatency; once the cycle has reached one, the
// scan of that register file is skipped.
uint64_t VectorUnit::operandsReadyCycle(const VuDecodedPair& pair) const {
    uint64_t ready = cycle;
    const VuOperandInfo* halves[2] = {&pair.upperInfo, &pair.lowerInfo};
    if (cycle < maxVfReady)
        for (const VuOperandInfo* h : halves)
            for (uint8_t n = 0; n < h->sourceCount; ++n)
                for (int c = 0; c < 4; ++c)
                    if (vuLaneSelected(h->sources[n].mask, c))
                        ready = std::max(ready, vfReadyCycle[h->sources[n].reg][c]);
    if (cycle < maxViReady)
        for (uint32_t m = pair.lowerInfo.viReadMask & 0xFFFEu; m; m &= m - 1)
            ready = std::max(ready, viReadyCycle[__builtin_ctz(m)]);
    if (cycle < maxAccReady)
        for (const VuOperandInfo* h : halves)
            for (int c = 0; c < 4; ++c)
                if (vuLaneSelected(h->accReadMask, c)) ready = std::max(ready, accReadyCycle[c]);
    const VuOperandInfo& lo = pair.lowerInfo;
    if (!pair.iBit) {
        if ((lo.opClass == kVuClassQ || lo.waitsForQ) && qPending.pending) ready = std::max(ready, qPending.ready);
        if (lo.opClass == kVuClassEfu) ready = std::max(ready, efuBusyUntil);
        if (lo.usesP)
            for (uint32_t m = pPipeMask; m; m &= m - 1) ready = std::max(ready, pPipe[__builtin_ctz(m)].ready);
        // The end of the running transfer is not known here, so the answer is only the next cycle,
        // not the cycle at which the kick can start.
        if (lo.opClass == kVuClassXgkick && xgkickActive) ready = std::max(ready, cycle + 1);
    }
    return ready;
}

// Stamps count from the current cycle, so it must already be the pair's issue cycle: a result with
// latency 4 issued at 100 is ready at 104.
void VectorUnit::recordResultLatency(const VuDecodedPair& pair) {
    const VuOperandInfo& up = pair.upperInfo;
    const VuOperandInfo& lo = pair.lowerInfo;
    auto stampVf = [this](uint8_t reg, uint8_t mask, uint64_t ready) {
        // VF0 is never stamped, so reading it causes no wait.
        if (!reg || !mask) return;
        for (int c = 0; c < 4; ++c)
            if (vuLaneSelected(mask, c)) vfReadyCycle[reg][c] = ready;
        maxVfReady = std::max(maxVfReady, ready);
    };
    if (!pair.iBit && lo.destMask && !(up.destMask && up.destReg == lo.destReg))
        stampVf(lo.destReg, lo.destMask, cycle + lo.vfLatency());
    stampVf(up.destReg, up.destMask, cycle + up.vfLatency());
    if (!pair.iBit)
        for (uint32_t m = lo.viWriteMask & 0xFFFEu; m; m &= m - 1) {
            const uint64_t ready = cycle + lo.viLatency();
            viReadyCycle[__builtin_ctz(m)] = ready;
            maxViReady = std::max(maxViReady, ready);
        }
    if (up.accWriteMask) {
        // ACC is ready one cycle later, not after the FMAC latency of 4, so a chain of MADDA
        // instructions can issue on consecutive cycles.
        for (int c = 0; c < 4; ++c)
            if (vuLaneSelected(up.accWriteMask, c)) accReadyCycle[c] = cycle + 1;
        maxAccReady = std::max(maxAccReady, cycle + 1);
    }
}

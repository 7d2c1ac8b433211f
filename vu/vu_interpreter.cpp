// The two block interpreters (precise and fast): one templated pair loop over the
// analysis records of the bound program, with its upper half (flag shortcuts) and its
// lower executors. They keep every field exactly as the reference stepper does; only
// where the results wait differs (the FMAC ring, the single ACC write and a flag ring
// owned by the run, in place of the stepper's write queues and flag pipe).
//
// Special-value bookkeeping: a VF register whose bit in specialSet is clear holds no
// lane that the operand clamp would change, so its lanes are used as they are. The
// invariant is one-sided: a stale set bit only costs a clamp.
#include <immintrin.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <utility>

#include "vu/jit/vu_jit.h"
#include "vu/vector_unit.h"
#include "vu/vu_float_rules.h"
#include "vu/vu_upper_kinds.h"
#include "vu/vu_upper_rules.h"

namespace {

using Op = VuUpperOp;
using Src = VuUpperSrc;
using UpperDesc = VuUpperKindDesc;
constexpr const VuUpperKindDesc (&kUpper)[54] = kVuUpperKinds;

constexpr int kOuterFs[4] = {1, 2, 0, 3};  // OPMSUB/OPMULA: x = fs.y * ft.z, y = fs.z * ft.x, z = fs.x * ft.y
constexpr int kOuterFt[4] = {2, 0, 1, 3};

float fl(uint32_t bits) { return vuFloatOf(bits); }
uint32_t vi16(int32_t v) { return static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(v))); }

bool tinyLane(uint32_t v) { return vuExponent(v) == 0 && (v & 0x7FFFFFFFu) != 0; }
bool hugeLane(uint32_t v) { return vuExponent(v) == 255; }

// Any of the four lanes with exponent 255 / with exponent 0 and a non-zero magnitude.
bool hugeLanes(const uint32_t v[4]) {
    const __m128i e = _mm_set1_epi32(0x7F800000);
    const __m128i x = _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(v)), e);
    return _mm_movemask_epi8(_mm_cmpeq_epi32(x, e)) != 0;
}
bool hugeOrTinyLanes(const uint32_t v[4]) {
    const __m128i e = _mm_set1_epi32(0x7F800000);
    const __m128i in = _mm_loadu_si128(reinterpret_cast<const __m128i*>(v));
    const __m128i x = _mm_and_si128(in, e);
    const __m128i zeroExp = _mm_cmpeq_epi32(x, _mm_setzero_si128());
    const __m128i nonZero = _mm_xor_si128(
        _mm_cmpeq_epi32(_mm_and_si128(in, _mm_set1_epi32(0x7FFFFFFF)), _mm_setzero_si128()), _mm_set1_epi32(-1));
    return _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi32(x, e), _mm_and_si128(zeroExp, nonZero))) != 0;
}


// Lane sets of four VU floats: bit k is lane k (x = 0). A destination mask has x in
// bit 3, so its lane set is the mask reversed.
constexpr uint8_t kReversed[16] = {0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15};
uint32_t laneSet(uint32_t destMask) { return kReversed[destMask & 15]; }
__m128i lanes(const uint32_t v[4]) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(v)); }
uint32_t setOf(__m128i m) { return static_cast<uint32_t>(_mm_movemask_ps(_mm_castsi128_ps(m))); }
uint32_t signLanes(__m128i v) { return setOf(v); }
uint32_t zeroLanes(__m128i v) {
    return setOf(_mm_cmpeq_epi32(_mm_and_si128(v, _mm_set1_epi32(0x7FFFFFFF)), _mm_setzero_si128()));
}
__m128i exponents(__m128i v) { return _mm_and_si128(_mm_srli_epi32(v, 23), _mm_set1_epi32(0xFF)); }
// Exponent 66..188.
uint32_t midRangeLanes(__m128i v) {
    const __m128i e = exponents(v);
    return setOf(_mm_and_si128(_mm_cmpgt_epi32(e, _mm_set1_epi32(65)), _mm_cmplt_epi32(e, _mm_set1_epi32(189))));
}
uint32_t moderateLanes(__m128i v) {
    return midRangeLanes(v) | setOf(_mm_cmpeq_epi32(exponents(v), _mm_setzero_si128()));
}
// Tiny, exponent 255 or the signed maximum: lanes whose flags the shortcuts do not settle.
uint32_t unsettledLanes(__m128i v) {
    const __m128i e = exponents(v);
    const __m128i magnitude = _mm_and_si128(v, _mm_set1_epi32(0x7FFFFFFF));
    const __m128i tiny = _mm_andnot_si128(_mm_cmpeq_epi32(magnitude, _mm_setzero_si128()),
                                          _mm_cmpeq_epi32(e, _mm_setzero_si128()));
    const __m128i huge = _mm_cmpeq_epi32(e, _mm_set1_epi32(0xFF));
    const __m128i max = _mm_cmpeq_epi32(magnitude, _mm_set1_epi32(static_cast<int>(kVuSignedMax)));
    return setOf(_mm_or_si128(tiny, _mm_or_si128(huge, max)));
}

// Tiny lanes become their signed zero, exponent-255 lanes the signed maximum.
void clampSelected(uint32_t v[4], uint32_t mask) {
    if (!hugeOrTinyLanes(v)) return;  // nothing to change
    for (int k = 0; k < 4; ++k)
        if (vuLaneSelected(mask, k)) v[k] = clampVuFloat(v[k]);
}

template <bool Precise>
struct BlockRun {
    VectorUnit& vu;
    VuRegisters& r;
    VuJit& j;
    const uint32_t microSize;
    const uint64_t budgetEnd;
    VuFlagRing ring{};
    uint32_t specialSet = 0;
    uint32_t accSpecial = 0, accPendingSpecial = 0;
    uint32_t mark1 = 0, mark2 = 0;  // per ring slot: result1 / result2 may be special
    uint32_t slotRegs[8] = {};
    uint32_t pendingRegs = 0;
    // Registers whose scoreboard cycle lay ahead at entry (compiled code writes results
    // at once and leaves only their ready cycles): pending for the quick test until then.
    uint32_t aheadRegs = 0;
    uint64_t aheadUntil = 0;
    uint32_t clampQ = 0, clampI = 0;
    bool executeAllUpper = false;
    // Lower bounds of the first cycle whose end has something to land or a transfer
    // step to take (cycles that end before it only move the clock), and of the same
    // without the single ACC write (which then lands on its own).
    uint64_t nextLand = 0, nextOther = 0;

    BlockRun(VectorUnit& unit, uint32_t size, uint64_t end)
        : vu(unit), r(unit.regs()), j(unit.jitState()), microSize(size), budgetEnd(end) {}

    // A lane the operand clamp changes (the fast road runs with denormals read as zero,
    // so only exponent 255 matters there).
    static bool specialLane(uint32_t v) { return Precise ? (hugeLane(v) || tinyLane(v)) : hugeLane(v); }
    static bool specialVector(const uint32_t v[4]) { return Precise ? hugeOrTinyLanes(v) : hugeLanes(v); }
    static bool specialSelected(const uint32_t v[4], uint32_t mask) {
        for (int k = 0; k < 4; ++k)
            if (vuLaneSelected(mask, k) && specialLane(v[k])) return true;
        return false;
    }

    uint32_t queuedVfRegs() const {
        uint32_t regs = 0;
        for (uint32_t m = vu.vfWriteQueueMask; m; m &= m - 1) regs |= 1u << (vu.vfWriteQueue[__builtin_ctz(m)].reg & 31);
        return regs;
    }
    void recomputePending() {
        uint32_t p = 0;
        for (uint32_t s : slotRegs) p |= s;
        pendingRegs = p;
    }

    void enter() {
        for (int n = 1; n < 32; ++n)
            if (specialVector(r.vf[n])) specialSet |= 1u << n;
        // An ACC write the stepper queued lands without passing the landing code below.
        accSpecial = (specialVector(r.acc) || vu.accWriteQueueMask) ? 1 : 0;
        mark1 = mark2 = vu.fmacRingMask;
        for (int s = 0; s < 8; ++s) {
            if (!(vu.fmacRingMask & (1u << s))) continue;
            const VuFmacRingSlot& slot = vu.fmacRing[s];
            if (slot.dest1 && slot.mask1) slotRegs[s] |= 1u << (slot.dest1 & 31);
            if (slot.dest2 && slot.mask2) slotRegs[s] |= 1u << (slot.dest2 & 31);
        }
        recomputePending();
        if (vu.cycle < vu.maxVfReady)
            for (int n = 1; n < 32; ++n)
                for (int c = 0; c < 4; ++c)
                    if (vu.vfReadyCycle[n][c] > vu.cycle) {
                        aheadRegs |= 1u << n;
                        aheadUntil = std::max(aheadUntil, vu.vfReadyCycle[n][c]);
                    }
        accPendingSpecial = vu.accPendingMask ? 1 : 0;
        clampQ = clampVuFloat(r.q);
        clampI = clampVuFloat(r.i);
        executeAllUpper = Precise && (vu.unitIndex == 0 || budgetEnd - vu.cycle < 4096);
        nextOther = computeNextOther();
        nextLand = withAcc(nextOther);
    }

    void landsAt(uint64_t ready) {
        nextOther = std::min(nextOther, ready);
        nextLand = std::min(nextLand, ready);
    }
    // After a call that may queue anything anywhere: the next cycle's end looks at all.
    void landsSoon() { landsAt(vu.cycle + 1); }
    uint64_t withAcc(uint64_t other) const { return vu.accPendingMask ? std::min(other, vu.accPendingReady) : other; }

    // --- operands ------------------------------------------------------------------------
    void vector(uint32_t reg, uint32_t out[4]) const {
        const uint32_t* v = r.vf[reg];
        if (specialSet & (1u << reg)) {
            if (Precise || specialVector(v)) {
                clampVuVector(v, out);
                return;
            }
        }
        std::memcpy(out, v, 16);
    }
    void accumulator(uint32_t out[4]) const {
        if (accSpecial && (Precise || specialVector(r.acc)))
            clampVuVector(r.acc, out);
        else
            std::memcpy(out, r.acc, 16);
    }
    uint32_t readScalarOperand(uint32_t reg, uint32_t lane) const {
        const uint32_t v = r.vf[reg][lane];
        return (specialSet & (1u << reg)) ? clampVuFloat(v) : v;
    }

    // --- where upper results go --------------------------------------------------------
    void claimRingSlot(uint32_t s) {
        if (vu.fmacRingMask & (1u << s)) return;
        VuFmacRingSlot& slot = vu.fmacRing[s];
        slot.dest1 = slot.dest2 = 0;
        slot.mask1 = slot.mask2 = 0;
        const uint8_t keep = static_cast<uint8_t>(~(1u << s));
        mark1 &= keep;
        mark2 &= keep;
        vu.fmacRingSpecial &= keep;
        slotRegs[s] = 0;
    }
    void queueFmacResult(const VuPairAnalysis& a, const uint32_t value[4], bool special) {
        const uint8_t reg = a.upperVfDest, mask = a.upperVfMask;
        if (reg == 0 || mask == 0) return;
        const uint64_t ready = vu.cycle + 4;
        const uint32_t s = static_cast<uint32_t>(ready & 7);
        claimRingSlot(s);
        VuFmacRingSlot& slot = vu.fmacRing[s];
        slot.ready = ready;
        slot.dest1 = reg;
        slot.mask1 = mask;
        std::memcpy(slot.result1, value, 16);
        vu.fmacRingMask |= static_cast<uint8_t>(1u << s);
        slotRegs[s] |= 1u << reg;
        pendingRegs |= 1u << reg;
        landsAt(ready);
        if (special)
            mark1 |= static_cast<uint8_t>(1u << s);
        else
            mark1 &= static_cast<uint8_t>(~(1u << s));
    }
    void queueLower(const VuPairAnalysis& a, const uint32_t value[4], bool special) {
        const uint8_t reg = a.lowerVfDest, mask = a.lowerVfMask;
        if (reg == 0 || mask == 0) return;
        // The lower unit's result takes the second place of the ring slot.
        const uint64_t ready = vu.cycle + 4;
        const uint32_t s = static_cast<uint32_t>(ready & 7);
        const uint8_t bit = static_cast<uint8_t>(1u << s);
        claimRingSlot(s);
        VuFmacRingSlot& slot = vu.fmacRing[s];
        slot.ready = ready;
        std::memcpy(slot.result2, value, 16);
        slot.dest2 = reg;
        slot.mask2 = static_cast<uint8_t>(mask & 0xF);
        vu.fmacRingMask |= bit;
        if (special) vu.fmacRingSpecial |= bit;
        slotRegs[s] |= 1u << reg;
        pendingRegs |= 1u << reg;
        landsAt(ready);
        if (special)
            mark2 |= static_cast<uint8_t>(1u << s);
        else
            mark2 &= static_cast<uint8_t>(~(1u << s));
    }
    void pendingAcc(const uint32_t value[4], uint32_t mask, bool special) {
        if ((mask & 0xF) == 0) return;
        std::memcpy(vu.accPendingValue, value, 16);
        vu.accPendingReady = vu.cycle + 1;
        vu.accPendingMask = static_cast<uint8_t>(mask & 0xF);
        accPendingSpecial = special ? 1 : 0;
        nextLand = std::min(nextLand, vu.cycle + 1);
    }

    bool flagsNeeded(const VuPairAnalysis& a) const { return executeAllUpper || (a.pairFlags & kPairFlagsNeeded); }

    void pushLaneFlags(const uint8_t flags[4], uint32_t mask, uint32_t product) {
        uint32_t mac = 0, status = 0;
        for (int k = 0; k < 4; ++k) {
            if (!vuLaneSelected(mask, k)) continue;
            mac |= vuMacBits(flags[k], k);
            status |= flags[k];
        }
        vu.queueFlagRingUpper(ring, mac, status & 0xF, product);
        landsAt(vu.cycle + 4);
    }

    // The add family (and the plain multiplies): lanes whose flags need no exact
    // recomputation are settled from the result alone.
    void commitPrecise(const VuPairAnalysis& a, uint32_t result[4], const uint32_t x[4], const uint32_t y[4],
                       bool toAcc) {
        const uint32_t mask = a.upperDest;
        if (mask == 0) return;
        if (!flagsNeeded(a)) {
            clampSelected(result, mask);
        } else {
            // A zero result settles its flags only from moderate operands.
            const uint32_t sel = laneSet(mask);
            const __m128i v = lanes(result);
            const uint32_t zLanes = zeroLanes(v) & sel;
            const uint32_t unsettled =
                (unsettledLanes(v) & sel) | (zLanes & ~(moderateLanes(lanes(x)) & moderateLanes(lanes(y))));
            if (!unsettled) {
                pushShortcut(zLanes, signLanes(v) & sel, 0);
            } else {
                uint8_t flags[4];
                vu.currentUpperWord = a.upperWord;
                vu.computeLaneFlags(result, mask, flags);
                pushLaneFlags(flags, mask, 0);
            }
        }
        if (toAcc)
            pendingAcc(result, mask, false);
        else
            queueFmacResult(a, result, false);
    }

    void pushShortcut(uint32_t zLanes, uint32_t sLanes, uint32_t product) {
        // Lane k (bit k of the lane sets) is MAC bit 3 - k of its group.
        const uint32_t mac = kReversed[zLanes & 15] | (static_cast<uint32_t>(kReversed[sLanes & 15]) << 4);
        const uint32_t status = (zLanes ? kLaneZ : 0u) | (sLanes ? kLaneS : 0u);
        vu.queueFlagRingUpper(ring, mac, status, product);
        landsAt(vu.cycle + 4);
    }

    // The multiply-add family (factors fa, fb, addend c); `products` is false for
    // OPMULA, which has no accumulate and so no product flags.
    void commitMulAddPrecise(const VuPairAnalysis& a, uint32_t result[4], const uint32_t fa[4], const uint32_t fb[4],
                             const uint32_t c[4], bool toAcc, bool products) {
        const uint32_t mask = a.upperDest;
        if (mask == 0) return;
        if (!flagsNeeded(a)) {
            clampSelected(result, mask);
        } else {
            // Each product has a zero factor or both factors in the middle range; a zero
            // result settles its flags only as a zero product plus a zero addend.
            const uint32_t sel = laneSet(mask);
            const __m128i A = lanes(fa), B = lanes(fb), v = lanes(result);
            const uint32_t zeroFactor = zeroLanes(A) | zeroLanes(B);
            const uint32_t zLanes = zeroLanes(v) & sel;
            const uint32_t unsettled = (~(zeroFactor | (midRangeLanes(A) & midRangeLanes(B))) & sel) |
                                       (unsettledLanes(v) & sel) | (zLanes & ~(zeroLanes(lanes(c)) & zeroFactor));
            if (!unsettled) {
                uint32_t product = 0;
                if (signLanes(_mm_xor_si128(A, B)) & sel) product |= kLaneS;
                if (zeroFactor & sel) product |= kLaneZ;
                pushShortcut(zLanes, signLanes(v) & sel, products ? product : 0);
            } else {
                uint8_t flags[4];
                vu.currentUpperWord = a.upperWord;
                vu.computeLaneFlags(result, mask, flags);
                pushLaneFlags(flags, mask, products ? vu.productFlags(mask) : 0);
            }
        }
        if (toAcc)
            pendingAcc(result, mask, false);
        else
            queueFmacResult(a, result, false);
    }

    // Fast road: the results of add and multiply-add cannot be special under its
    // control word; the test only guards the stored form.
    void commitFast(const VuPairAnalysis& a, uint32_t result[4], bool toAcc) {
        const uint32_t mask = a.upperDest;
        if (mask == 0) return;
        if (hugeLanes(result)) clampSelected(result, mask);
        if (toAcc)
            pendingAcc(result, mask, false);
        else
            queueFmacResult(a, result, false);
    }

    void upperFallback(const VuPairAnalysis& a) {
        vu.spillFlagRing(ring);
        landsSoon();
        alignas(16) uint32_t oldVf[4] = {}, oldAcc[4];
        const uint8_t reg = a.upperVfDest;
        if (reg) std::memcpy(oldVf, r.vf[reg], 16);
        std::memcpy(oldAcc, r.acc, 16);
        vu.executeUpper(a.upperWord);
        if (reg) {
            alignas(16) uint32_t value[4];
            std::memcpy(value, r.vf[reg], 16);
            std::memcpy(r.vf[reg], oldVf, 16);
            queueFmacResult(a, value, specialVector(value));
        }
        if (a.accWriteMask) {
            alignas(16) uint32_t value[4];
            std::memcpy(value, r.acc, 16);
            std::memcpy(r.acc, oldAcc, 16);
            pendingAcc(value, a.accWriteMask, specialVector(value));
        }
    }

    // One handler per upper kind, each the code below with its kind's operation,
    // source and destination fixed.
    using UpperHandler = void (*)(BlockRun&, const VuPairAnalysis&);
    template <size_t Kind>
    static void upperOf(BlockRun& run, const VuPairAnalysis& a) {
        run.template upperKind<Kind>(a);
    }
    template <size_t... Kinds>
    static constexpr std::array<UpperHandler, sizeof...(Kinds)> upperTable(std::index_sequence<Kinds...>) {
        return {&upperOf<Kinds>...};
    }
    static constexpr std::array<UpperHandler, 54> kUpperHandlers = upperTable(std::make_index_sequence<54>());

    void upper(const VuPairAnalysis& a) {
        const uint8_t kind = a.upperKind;
        if (kind == kVuUpperNone) return;
        if (a.pairFlags & kPairUpperNoWrite) {
            if (!Precise) return;
            if (!executeAllUpper && !(a.pairFlags & kPairFlagsNeeded)) return;
        }
        kUpperHandlers[std::min<uint32_t>(kind, kVuUpperReserved)](*this, a);
    }

    template <size_t Kind>
    void upperKind(const VuPairAnalysis& a) {
        if constexpr (Kind >= kVuUpperReserved) {
            upperFallback(a);
            return;
        } else {
            upperOperation<kUpper[Kind]>(a);
        }
    }

    template <UpperDesc d>
    void upperOperation(const VuPairAnalysis& a) {
        const uint32_t fs = a.upperFs, ft = a.upperFt;
        alignas(16) uint32_t result[4] = {};

        if (d.op == Op::Clip) {
            vu.queueFlagRingClip(ring, vuClipJudgement(r.vf[fs], r.vf[ft][3]));
            landsAt(vu.cycle + 4);
            return;
        }
        if (d.op == Op::Itof) {
            vuItof(r.vf[fs], a.upperBc, result);
            queueFmacResult(a, result, false);
            return;
        }
        if (d.op == Op::Ftoi) {
            uint32_t in[4];
            vector(fs, in);
            vuFtoi(in, a.upperBc, result);
            // Integer patterns read as floats are often special (-1 has exponent 255).
            queueFmacResult(a, result, specialSelected(result, a.upperVfMask));
            return;
        }

        // MAX, MINI and ABS hand an operand's bits on, so even the fast road clamps them
        // whole: a tiny lane must come out as the zero the stepper stores.
        const bool passesBits = d.op == Op::Max || d.op == Op::Min || d.op == Op::Abs;
        uint32_t x[4];
        if (passesBits && !Precise)
            clampVuVector(r.vf[fs], x);
        else
            vector(fs, x);
        if (d.op == Op::Abs) {
            for (int k = 0; k < 4; ++k) result[k] = x[k] & 0x7FFFFFFFu;
            queueFmacResult(a, result, false);
            return;
        }

        uint32_t y[4];
        switch (d.src) {
        case Src::Bc: {
            uint32_t s;
            if (passesBits && !Precise)
                s = clampVuFloat(r.vf[ft][a.upperBc]);
            else
                s = readScalarOperand(ft, a.upperBc);
            y[0] = y[1] = y[2] = y[3] = s;
            break;
        }
        case Src::Q: y[0] = y[1] = y[2] = y[3] = clampQ; break;
        case Src::I: y[0] = y[1] = y[2] = y[3] = clampI; break;
        case Src::Vec:
            if (passesBits && !Precise)
                clampVuVector(r.vf[ft], y);
            else
                vector(ft, y);
            break;
        }

        switch (d.op) {
        case Op::Max:
        case Op::Min:
            vuMaxMini(d.op == Op::Max, x, y, result);
            queueFmacResult(a, result, false);
            return;
        case Op::Add:
        case Op::Sub:
        case Op::Mul: {
            // Four lanes at once: each is the same IEEE single operation under the same
            // control word as a scalar one.
            const __m128 p = _mm_loadu_ps(reinterpret_cast<const float*>(x));
            const __m128 q = _mm_loadu_ps(reinterpret_cast<const float*>(y));
            const __m128 v = d.op == Op::Add ? _mm_add_ps(p, q) : d.op == Op::Sub ? _mm_sub_ps(p, q) : _mm_mul_ps(p, q);
            _mm_store_ps(reinterpret_cast<float*>(result), v);
            if (Precise)
                commitPrecise(a, result, x, y, d.acc);
            else
                commitFast(a, result, d.acc);
            return;
        }
        default:
            break;
        }

        uint32_t c[4] = {};
        if (d.op != Op::Opmula) accumulator(c);
        uint32_t fa[4], fb[4];
        if (d.op == Op::Opmsub || d.op == Op::Opmula) {
            for (int k = 0; k < 4; ++k) {
                fa[k] = x[kOuterFs[k]];
                fb[k] = y[kOuterFt[k]];
            }
            for (int k = 0; k < 3; ++k)
                result[k] = vuBitsOf(d.op == Op::Opmsub ? std::fma(-fl(fa[k]), fl(fb[k]), fl(c[k])) : fl(fa[k]) * fl(fb[k]));
            result[3] = 0;
        } else {
            if (Precise) {
                std::memcpy(fa, x, 16);
                std::memcpy(fb, y, 16);
            }
            const __m128 p = _mm_loadu_ps(reinterpret_cast<const float*>(x));
            const __m128 q = _mm_loadu_ps(reinterpret_cast<const float*>(y));
            const __m128 addend = _mm_loadu_ps(reinterpret_cast<const float*>(c));
            _mm_store_ps(reinterpret_cast<float*>(result),
                         d.op == Op::Madd ? _mm_fmadd_ps(p, q, addend) : _mm_fnmadd_ps(p, q, addend));
        }
        if (Precise)
            commitMulAddPrecise(a, result, fa, fb, c, d.acc, d.op != Op::Opmula);
        else
            commitFast(a, result, d.acc);
    }

    // --- the lower half ------------------------------------------------------------------
    uint32_t vi(uint32_t reg) const { return reg ? (r.vi[reg] & 0xFFFFu) : 0u; }
    void setVi(uint32_t reg, int32_t value) {
        if (reg) r.vi[reg] = vi16(value);
    }
    uint32_t dataAddress(uint32_t base, int32_t offset) const {
        return (static_cast<uint32_t>(static_cast<int32_t>(base) + offset) * 16u) & (vu.dataSize - 1u);
    }
    // The interpreted road has a power-of-two data memory, so a wrapped address always fits.
    void loadVf(const VuPairAnalysis& a, uint32_t address) {
        alignas(16) uint32_t v[4];
        std::memcpy(v, vu.dataMem + address, 16);
        queueLower(a, v, specialSelected(v, a.lowerVfMask));
    }
    // Queued (during a transfer or behind queued stores) or written at once.
    void store(uint32_t address, const VuPairAnalysis& a) {
        vu.storeQuadword(address, r.vf[a.lowerFs], a.lowerDest);
        landsAt(j.nextEventCycle);
    }
    void broadcastVf(const VuPairAnalysis& a, uint32_t value, bool special) {
        alignas(16) const uint32_t v[4] = {value, value, value, value};
        queueLower(a, v, special);
    }
    void branch(const VuPairAnalysis& a, bool taken) {
        if (!taken) return;
        r.branchPending = 1;
        r.branchTarget = a.branchTargetAddr;
        r.branchDelay = 1;
    }

    void lower(const VuPairAnalysis& a) {
        switch (a.lowerKind) {
        case kVuLowerNone: return;
        case kVuLowerLoi:
            r.i = a.loiValue;
            clampI = a.loiValue;
            return;
        case kVuLowerLq: loadVf(a, dataAddress(vi(a.lowerIs), a.immediate)); return;
        case kVuLowerLqi:
            loadVf(a, dataAddress(vi(a.lowerIs), 0));
            setVi(a.lowerIs, static_cast<int32_t>(vi(a.lowerIs) + 1));
            return;
        case kVuLowerLqd:
            setVi(a.lowerIs, static_cast<int32_t>(vi(a.lowerIs) - 1));
            loadVf(a, dataAddress(vi(a.lowerIs), 0));
            return;
        case kVuLowerSq: store(dataAddress(vi(a.lowerIt), a.immediate), a); return;
        case kVuLowerSqi:
            store(dataAddress(vi(a.lowerIt), 0), a);
            setVi(a.lowerIt, static_cast<int32_t>(vi(a.lowerIt) + 1));
            return;
        case kVuLowerSqd:
            setVi(a.lowerIt, static_cast<int32_t>(vi(a.lowerIt) - 1));
            store(dataAddress(vi(a.lowerIt), 0), a);
            return;
        case kVuLowerIaddiu: setVi(a.lowerIt, static_cast<int32_t>(vi(a.lowerIs)) + a.immediate); return;
        case kVuLowerIsubiu: setVi(a.lowerIt, static_cast<int32_t>(vi(a.lowerIs)) - a.immediate); return;
        case kVuLowerIaddi: setVi(a.lowerIt, static_cast<int32_t>(vi(a.lowerIs)) + a.immediate); return;
        case kVuLowerIadd: setVi(a.lowerId, static_cast<int32_t>(vi(a.lowerIs) + vi(a.lowerIt))); return;
        case kVuLowerIsub: setVi(a.lowerId, static_cast<int32_t>(vi(a.lowerIs) - vi(a.lowerIt))); return;
        case kVuLowerIand: setVi(a.lowerId, static_cast<int32_t>(vi(a.lowerIs) & vi(a.lowerIt))); return;
        case kVuLowerIor: setVi(a.lowerId, static_cast<int32_t>(vi(a.lowerIs) | vi(a.lowerIt))); return;
        case kVuLowerB: branch(a, true); return;
        case kVuLowerIbeq: branch(a, vu.readViForBranch(a.lowerIs) == vu.readViForBranch(a.lowerIt)); return;
        case kVuLowerIbne: branch(a, vu.readViForBranch(a.lowerIs) != vu.readViForBranch(a.lowerIt)); return;
        case kVuLowerMove: {
            alignas(16) uint32_t v[4];
            std::memcpy(v, r.vf[a.lowerFs], 16);
            queueLower(a, v, (specialSet >> a.lowerFs) & 1u);
            return;
        }
        case kVuLowerMr32: {
            const uint32_t* s = r.vf[a.lowerFs];
            alignas(16) const uint32_t v[4] = {s[1], s[2], s[3], s[0]};
            queueLower(a, v, (specialSet >> a.lowerFs) & 1u);
            return;
        }
        case kVuLowerMfir: {
            const uint32_t v = vi16(static_cast<int32_t>(vi(a.lowerIs)));
            broadcastVf(a, v, specialLane(v));
            return;
        }
        case kVuLowerRnext:
            r.r = 0x3F800000u | ((r.r & 0x3FFFFFu) << 1) | (((r.r >> 4) ^ (r.r >> 22)) & 1u);
            broadcastVf(a, r.r, false);
            return;
        case kVuLowerRget: broadcastVf(a, r.r, false); return;
        case kVuLowerMfp: broadcastVf(a, r.p, specialLane(r.p)); return;
        case kVuLowerFsset:
            vu.queueFlagRingStatusSet(ring, static_cast<uint32_t>(a.immediate));
            landsAt(vu.cycle + 4);
            return;
        case kVuLowerFcset:
            vu.queueFlagRingClipSet(ring, static_cast<uint32_t>(a.immediate));
            landsAt(vu.cycle + 4);
            return;
        case kVuLowerEsum: {
            uint32_t v[4];
            clampVuVector(r.vf[a.lowerFs], v);
            vu.queuePResult(vuBitsOf((fl(v[3]) + fl(v[2])) + (fl(v[1]) + fl(v[0]))), 12);
            landsSoon();
            return;
        }
        case kVuLowerWaitq:
        case kVuLowerWaitp:
            return;  // the loop has waited before the pair
        case kVuLowerOther: rareLower(a); return;
        default:
            // Everything else writes only VI, Q, P, R, stores or a transfer, at once, as
            // the stepper's executor does.
            vu.executeLowerWord(a.lowerWord);
            landsSoon();
            return;
        }
    }

    // EATANxy, EATANxz, ESIN, EATAN, EEXP (and the reserved words, already refused).
    void rareLower(const VuPairAnalysis& a) {
        vu.spillFlagRing(ring);
        landsSoon();
        const uint32_t ft = (a.lowerWord >> 16) & 31u;
        alignas(16) uint32_t saved[4];
        std::memcpy(saved, r.vf[ft], 16);
        vu.executeLowerWord(a.lowerWord);
        alignas(16) uint32_t value[4];
        std::memcpy(value, r.vf[ft], 16);
        std::memcpy(r.vf[ft], saved, 16);
        if (a.lowerVfDest) queueLower(a, value, specialSelected(value, a.lowerVfMask));
        clampI = clampVuFloat(r.i);
        clampQ = clampVuFloat(r.q);
        r.vf[0][0] = r.vf[0][1] = r.vf[0][2] = 0;
        r.vf[0][3] = kVuOne;
        r.vi[0] = 0;
    }

    // --- time ----------------------------------------------------------------------------
    [[gnu::always_inline]] uint64_t readyCycle(const VuPairAnalysis& a) const {
        uint64_t t = vu.cycle;
        if (vu.cycle < vu.maxVfReady)
            for (uint8_t k = 0; k < a.vfSourceCount; ++k) {
                const uint64_t* ready = vu.vfReadyCycle[a.vfSourceReg[k] & 31];
                const uint8_t m = a.vfSourceMask[k];
                const uint64_t x = (m & 8) ? ready[0] : 0, y = (m & 4) ? ready[1] : 0;
                const uint64_t z = (m & 2) ? ready[2] : 0, w = (m & 1) ? ready[3] : 0;
                t = std::max(t, std::max(std::max(x, y), std::max(z, w)));
            }
        if (a.viSourceMask && vu.cycle < vu.maxViReady)
            for (uint32_t m = a.viSourceMask; m; m &= m - 1) t = std::max(t, vu.viReadyCycle[__builtin_ctz(m)]);
        if (a.accReadMask && vu.cycle < vu.maxAccReady)
            for (int c = 0; c < 4; ++c)
                if (vuLaneSelected(a.accReadMask, c)) t = std::max(t, vu.accReadyCycle[c]);
        if (a.waitMask) {
            if ((a.waitMask & kWaitQ) && vu.qPending.pending) t = std::max(t, vu.qPending.ready);
            if (a.waitMask & kWaitEfu) t = std::max(t, vu.efuBusyUntil);
            if (a.waitMask & kWaitP)
                for (uint32_t m = vu.pPipeMask; m; m &= m - 1) t = std::max(t, vu.pPipe[__builtin_ctz(m)].ready);
            if ((a.waitMask & kWaitXgkick) && vu.xgkickActive) t = std::max(t, vu.cycle + 1);
        }
        return t;
    }

    [[gnu::always_inline]] void stallTo(uint64_t target) {
        // Without a transfer, idle cycles land each result at its own cycle exactly as
        // the end of an issuing cycle does, which costs less than the pools' jump and
        // keeps the special bookkeeping exact. A transfer keeps the jump, whose single
        // XGKICK step with its credit is what the stepper does.
        if (!vu.xgkickActive) {
            while (vu.cycle < target) {
                // Cycles in which nothing lands are passed over in one step.
                if (nextLand > vu.cycle + 1) vu.cycle = std::min(target, nextLand) - 1;
                endCycle();
            }
            return;
        }
        stallDuringTransfer(target);
    }

    [[gnu::noinline]] void stallDuringTransfer(uint64_t target) {
        // Everything in flight may land during the jump without passing the per-cycle
        // landing code, so it all counts as special from here.
        for (uint32_t m = vu.fmacRingMask; m; m &= m - 1) {
            const int s = __builtin_ctz(m);
            const VuFmacRingSlot& slot = vu.fmacRing[s];
            if ((mark1 >> s) & 1 && slot.dest1 && slot.mask1) specialSet |= 1u << (slot.dest1 & 31);
            if ((mark2 >> s) & 1 && slot.dest2 && slot.mask2) specialSet |= 1u << (slot.dest2 & 31);
        }
        specialSet |= queuedVfRegs();
        if (accPendingSpecial) accSpecial = 1;
        const uint8_t accMask = vu.accPendingMask;
        const bool qWaiting = vu.qPending.pending != 0;
        // The pools' advance decides between one jump and single steps from what is
        // in the flag pipe, and the transfer's timing follows that choice: the ring goes
        // into the pipe so that the choice is the stepper's.
        if (ring.mask) vu.spillFlagRing(ring);
        vu.advanceTo(target);
        mark1 &= vu.fmacRingMask;
        mark2 &= vu.fmacRingMask;
        for (int s = 0; s < 8; ++s)
            if (!(vu.fmacRingMask & (1u << s))) slotRegs[s] = 0;
        recomputePending();
        if (accMask && !vu.accPendingMask) {
            if (!accPendingSpecial && accMask == 0xF) accSpecial = 0;
            accPendingSpecial = 0;
        }
        if (qWaiting && !vu.qPending.pending) clampQ = clampVuFloat(r.q);
        nextOther = computeNextOther();
        nextLand = withAcc(nextOther);
    }

    // The first cycle whose end has something other than the single ACC write to land
    // (or, during a transfer, the next).
    uint64_t computeNextOther() const {
        if (vu.xgkickActive) return vu.cycle + 1;
        uint64_t next = j.nextEventCycle;
        for (uint32_t m = vu.fmacRingMask; m; m &= m - 1) next = std::min(next, vu.fmacRing[__builtin_ctz(m)].ready);
        for (uint32_t m = ring.mask; m; m &= m - 1) next = std::min(next, ring.slots[__builtin_ctz(m)].ready);
        if (vu.flagPipeMask) next = std::min(next, vu.flagPipeNextEvent);
        return next;
    }

    [[gnu::always_inline]] void landRingSlot() {
        const uint32_t s = static_cast<uint32_t>(vu.cycle & 7);
        if (!(vu.fmacRingMask & (1u << s))) return;
        VuFmacRingSlot& slot = vu.fmacRing[s];
        if (vu.cycle < slot.ready) return;
        auto land = [&](uint8_t reg, uint8_t mask, const uint32_t* value, bool special) {
            if (!reg || !mask) return;
            uint32_t* dst = r.vf[reg & 31];
            if (mask == 0xF) {
                std::memcpy(dst, value, 16);
            } else {
                for (int k = 0; k < 4; ++k)
                    if (vuLaneSelected(mask, k)) dst[k] = value[k];
            }
            if (special)
                specialSet |= 1u << (reg & 31);
            else if (mask == 0xF)
                specialSet &= ~(1u << (reg & 31));
        };
        land(slot.dest1, slot.mask1, slot.result1, (mark1 >> s) & 1);
        land(slot.dest2, slot.mask2, slot.result2, (mark2 >> s) & 1);
        slot.dest1 = slot.dest2 = 0;
        const uint8_t keep = static_cast<uint8_t>(~(1u << s));
        const uint8_t live = vu.fmacRingMask & keep;
        vu.fmacRingMask = live;
        vu.fmacRingSpecial &= keep;
        mark1 &= keep;
        mark2 &= keep;
        slotRegs[s] = 0;
        // Slots outside the ring mask hold no registers.
        uint32_t p = 0;
        for (uint32_t m = live; m; m &= m - 1) p |= slotRegs[__builtin_ctz(m)];
        pendingRegs = p;
    }

    [[gnu::always_inline]] void endCycle() {
        ++vu.cycle;
        r.cycleMirror = vu.cycle;
        vu.lastPipeUpdateCycle = vu.cycle;
        if (vu.cycle >= nextLand) {
            if (vu.cycle >= nextOther) {
                landDue();
            } else {
                landAcc();
                nextLand = withAcc(nextOther);
            }
        }
    }

    // The end of a cycle that has something to land: the single ACC write, the FMAC
    // ring slot, the flag ring slot, the pools when due, then a transfer step.
    [[gnu::noinline]] void landDue() {
        landAcc();
        landRingSlot();
        const uint32_t fs = static_cast<uint32_t>(vu.cycle & 7);
        if ((ring.mask & (1u << fs)) && vu.cycle >= ring.slots[fs].ready) {
            vu.applyFlagRingEntry(ring.slots[fs]);
            ring.mask &= static_cast<uint8_t>(~(1u << fs));
        }
        if ((vu.flagPipeMask && vu.cycle >= vu.flagPipeNextEvent) || vu.cycle >= j.nextEventCycle) {
            specialSet |= queuedVfRegs();
            const bool qWaiting = vu.qPending.pending != 0;
            vu.retirePipelines();
            if (qWaiting && !vu.qPending.pending) clampQ = clampVuFloat(r.q);
        }
        if (vu.xgkickActive) vu.xgkick();
        nextOther = computeNextOther();
        nextLand = withAcc(nextOther);
    }

    [[gnu::always_inline]] void landAcc() {
        if (vu.accPendingMask && vu.cycle >= vu.accPendingReady) {
            const uint8_t mask = vu.accPendingMask;
            if (mask == 0xF) {
                std::memcpy(r.acc, vu.accPendingValue, 16);
            } else {
                for (int k = 0; k < 4; ++k)
                    if (vuLaneSelected(mask, k)) r.acc[k] = vu.accPendingValue[k];
            }
            if (accPendingSpecial)
                accSpecial = 1;
            else if (mask == 0xF)
                accSpecial = 0;
            accPendingSpecial = 0;
            vu.accPendingMask = 0;
        }
    }

    // --- the loop ------------------------------------------------------------------------
    void run(bool* ended) {
        if (vu.cycle >= budgetEnd || microSize < 8) return;
        enter();
        const uint32_t lastPair = microSize - 8;
        while (!vu.halted && r.tpc <= lastPair && (r.tpc & 7) == 0) {
            const uint32_t index = r.tpc / 8;
            const VuPairAnalysis& a = j.analysis[index];
            if (a.pairFlags & kPairReserved) {
                if (vu.decoded[index].upperInfo.reserved)
                    vu.reportReservedInstruction(true, a.upperWord);
                else
                    vu.reportReservedInstruction(false, a.lowerWord);
                break;
            }

            const uint32_t ahead = vu.cycle < aheadUntil ? aheadRegs : 0u;
            const bool quick = a.waitMask == 0 && (a.vfSourceSet & (pendingRegs | queuedVfRegs() | ahead)) == 0 &&
                               (a.viSourceMask == 0 || vu.cycle >= vu.maxViReady) &&
                               (a.accReadMask == 0 || vu.cycle >= vu.maxAccReady);
            if (!quick) {
                bool outOfBudget = false;
                // Stalls only land results, which moves no ready cycle; only the wait for
                // a transfer's end needs a second look.
                for (uint64_t t = readyCycle(a); t > vu.cycle;
                     t = (a.waitMask & kWaitXgkick) ? readyCycle(a) : vu.cycle) {
                    if (t >= budgetEnd) {
                        stallTo(budgetEnd);
                        outOfBudget = true;
                        break;
                    }
                    stallTo(t);
                    // A transfer that overflows its staging buffer halts the unit mid-stall.
                    if (vu.halted) {
                        outOfBudget = true;
                        break;
                    }
                }
                if (outOfBudget) break;
            }

            // Issue.
            const uint8_t viDest = a.viDest;
            const uint32_t oldVi = r.vi[viDest & 15];  // used only with a destination
            upper(a);
            lower(a);
            vu.viOldValid = 0;
            if (viDest) {
                if (a.pairFlags & kPairViDelayed) {
                    const uint32_t value = r.vi[viDest];
                    r.vi[viDest] = oldVi;
                    vu.queueViWrite(viDest, value, a.viLatency);
                    landsAt(j.nextEventCycle);
                } else if (vu.viWriteQueueMask) {
                    vu.viLastWriteSeq[viDest] = ++vu.writeSeq;
                }
                const uint64_t ready = vu.cycle + a.viLatency;
                vu.viReadyCycle[viDest] = ready;
                vu.maxViReady = std::max(vu.maxViReady, ready);
                if (a.pairFlags & kPairOldViVisible) {
                    vu.viOldValue = oldVi;
                    vu.viOldReg = viDest;
                    vu.viOldValid = 1;
                }
            }

            // Scoreboard.
            auto stamp = [&](uint8_t reg, uint8_t mask, uint64_t ready) {
                uint64_t* row = vu.vfReadyCycle[reg & 31];
                if (mask == 0xF) {
                    row[0] = row[1] = row[2] = row[3] = ready;
                } else {
                    for (int c = 0; c < 4; ++c)
                        if (vuLaneSelected(mask, c)) row[c] = ready;
                }
                vu.maxVfReady = std::max(vu.maxVfReady, ready);
            };
            if (a.upperVfDest) stamp(a.upperVfDest, a.upperVfMask, vu.cycle + 4);
            if (a.lowerVfDest) stamp(a.lowerVfDest, a.lowerVfMask, vu.cycle + a.lowerVfLatency);
            if (const uint8_t accMask = a.accWriteMask) {
                const uint64_t ready = vu.cycle + 1;
                if (accMask == 0xF) {
                    vu.accReadyCycle[0] = vu.accReadyCycle[1] = vu.accReadyCycle[2] = vu.accReadyCycle[3] = ready;
                } else {
                    for (int c = 0; c < 4; ++c)
                        if (vuLaneSelected(accMask, c)) vu.accReadyCycle[c] = ready;
                }
                vu.maxAccReady = std::max(vu.maxAccReady, ready);
            }

            // Program counter: the end of micro memory wraps; a taken branch waits for
            // its delay slot.
            r.tpc += 8;
            if (r.tpc >= microSize) r.tpc = 0;
            if (r.branchPending) {
                if (r.branchDelay == 0) {
                    r.tpc = r.branchTarget & vu.pcMask();
                    r.branchPending = 0;
                } else {
                    --r.branchDelay;
                }
            }

            // Stops. A D/T stop on a non-branch pair wins over an E bit in the same pair;
            // on a branch it waits for the delay slot, and the E bit wins.
            bool stop = false;
            if (r.debugStopPending) {
                r.stoppedByD = vu.pendingStopD;
                r.stoppedByT = vu.pendingStopT;
                stop = true;
            } else if (r.endPending) {
                stop = true;
            } else if (a.pairFlags & (kPairEnd | kPairDebugStop)) {
                const uint8_t d = (a.dBit && r.dBitEnable) ? 1 : 0;
                const uint8_t t = (a.tBit && r.tBitEnable) ? 1 : 0;
                if (!d && !t) {
                    if (a.pairFlags & kPairEnd) r.endPending = 1;
                } else if (a.pairFlags & kPairBranch) {
                    if (a.pairFlags & kPairEnd) {
                        r.endPending = 1;
                    } else {
                        r.debugStopPending = 1;
                        vu.pendingStopD = d;
                        vu.pendingStopT = t;
                    }
                } else {
                    r.stoppedByD = d;
                    r.stoppedByT = t;
                    stop = true;
                }
            }

            endCycle();
            if (stop) {
                *ended = true;
                break;
            }
            if (vu.cycle >= budgetEnd) break;
        }
        // What the ring still holds lands at its own cycles through the flag pipe, also
        // after an end: the drain then runs exactly as long as the stepper's.
        if (ring.mask) vu.spillFlagRing(ring);
    }
};

}  // namespace

void VectorUnit::interpretPrecise(const uint8_t*, uint32_t microSize, uint8_t*, uint32_t, GSCore*, VuMachinePort*,
                                  uint64_t budgetEnd, bool* ended) {
    BlockRun<true>(*this, microSize, budgetEnd).run(ended);
}

void VectorUnit::interpretFast(const uint8_t*, uint32_t microSize, uint8_t*, uint32_t, GSCore*, VuMachinePort*,
                               uint64_t budgetEnd, bool* ended) {
    BlockRun<false>(*this, microSize, budgetEnd).run(ended);
}

#include "vu/jit/vu_jit_runtime.h"

#include <algorithm>
#include <cmath>

#include "vu/jit/vu_jit.h"
#include "vu/vector_unit.h"
#include "vu/vu_float_rules.h"

namespace {

// Longest gap one catch-up step pays for at once: far more than the largest packet
// the staging buffer can hold needs.
constexpr uint64_t kMaxCatchUpCredit = 0x100000;

void landDueQ(VectorUnit& vu) {
    VuQPending& q = vu.qPending;
    if (!q.pending || vu.cycle < q.ready) return;
    VuRegisters& r = vu.regs();
    r.q = q.value;
    const uint32_t i = (q.divFlags >> 4) & 1, d = (q.divFlags >> 5) & 1;
    r.statusFlag = (r.statusFlag & 0xFCF) | (i * 0x410) | (d * 0x820);
    q.pending = 0;
    vu.jitState().clampedQ = clampVuFloat(r.q);
}

// Lands the flag-ring slots and a finished division due by `upTo` in the order of their
// cycles, a ring slot before Q in the same cycle, as the interpreters' cycle steps do
// (an FSSET and Q's sticky bits do not commute).
void landInOrder(VectorUnit& vu, uint64_t upTo) {
    VuJit& j = vu.jitState();
    VuFlagRing& ring = j.flagRing;
    for (;;) {
        int best = -1;
        for (uint32_t m = ring.mask; m; m &= m - 1) {
            const int s = __builtin_ctz(m);
            if (ring.slots[s].ready <= upTo && (best < 0 || ring.slots[s].ready < ring.slots[best].ready)) best = s;
        }
        const VuQPending& q = vu.qPending;
        if (q.pending && q.ready <= upTo && (best < 0 || q.ready < ring.slots[best].ready)) {
            const uint64_t now = vu.cycle;
            vu.cycle = std::max(now, q.ready);
            landDueQ(vu);
            vu.cycle = now;
            continue;
        }
        if (best < 0) return;
        vu.applyFlagRingEntry(ring.slots[best]);
        ring.mask &= static_cast<uint8_t>(~(1u << best));
    }
}

// Moves cycle forward (never past the budget end) the way compiled code sees time
// pass: due ring flags and a due Q land, an active XGKICK catches up.
void advanceTo(VectorUnit& vu, uint64_t target) {
    VuJit& j = vu.jitState();
    target = std::min(target, j.budgetEnd);
    if (target <= vu.cycle) return;
    vu.cycle = target;
    landInOrder(vu, vu.cycle);
    if (vu.xgkickActive) vuJitXgkickCatchUp(&vu);
}

void landFinishedP(VectorUnit& vu) {
    // In ready order, so the latest finished result is the one left in P.
    for (;;) {
        int best = -1;
        for (int n = 0; n < 2; ++n)
            if ((vu.pPipeMask & (1u << n)) && vu.pPipe[n].ready <= vu.cycle &&
                (best < 0 || vu.pPipe[n].ready < vu.pPipe[best].ready))
                best = n;
        if (best < 0) return;
        vu.regs().p = vu.pPipe[best].value;
        vu.pPipe[best].active = 0;
        vu.pPipeMask &= ~(1u << best);
    }
}

uint32_t lowerFieldOf(const VuPairAnalysis& a, VectorUnit& vu) { return vu.regs().vf[a.lowerFs & 31][a.lowerFsf & 3]; }

}  // namespace

void VuJit::planXgkick(VectorUnit& vu) {
    xgkickWatchValid = 0;
    if (!vu.xgkickActive || !vu.dataMem || vu.dataSize < 16) return;
    const uint32_t size = vu.dataSize;
    const uint32_t start = static_cast<uint32_t>((static_cast<uint64_t>(vu.xgkickAddress) + vu.xgkickCopied) % size);
    // Bulk: the rest of the current tag's data; else the next GIFtag.
    const uint32_t length = vu.xgkickCopied < vu.xgkickTagEnd ? vu.xgkickTagEnd - vu.xgkickCopied : 16;
    if (static_cast<uint64_t>(start) + length > size) return;
    xgkickWatchStart = start;
    xgkickWatchEnd = start + length;
    xgkickWatchUntil = xgkickWatchCycle + (vu.xgkickCredit >= 2 ? 0 : 2 - vu.xgkickCredit);
    xgkickWatchValid = 1;
}

VU_JIT_CALL void vuJitFlagEvent(VectorUnit* vu, uint64_t cycle) {
    vu->cycle = cycle;
    landInOrder(*vu, cycle);

}

VU_JIT_CALL void vuJitClip(VectorUnit* vu, uint32_t pair) {
    VuJit& j = vu->jitState();
    const VuPairAnalysis& a = j.analysis[pair & (VuJit::kPairs - 1)];
    const VuRegisters& r = vu->regs();
    const uint32_t w = r.vf[a.upperFt & 31][3];
    const int32_t bound = static_cast<int32_t>(vuExponent(w) == 0 ? 0x007FFFFFu : (w & 0x7FFFFFFFu));
    uint32_t judgement = 0;
    for (int lane = 0; lane < 3; ++lane) {
        const int32_t v = static_cast<int32_t>(r.vf[a.upperFs & 31][lane]);
        const int32_t flipped = static_cast<int32_t>(static_cast<uint32_t>(v) ^ 0x80000000u);
        judgement |= (v > bound ? 1u : 0u) << (2 * lane) | (flipped > bound ? 2u : 0u) << (2 * lane);
    }
    vu->queueFlagRingClip(j.flagRing, judgement);
}

VU_JIT_CALL void vuJitFcset(VectorUnit* vu, uint32_t pair) {
    VuJit& j = vu->jitState();
    vu->queueFlagRingClipSet(j.flagRing, static_cast<uint32_t>(j.analysis[pair & (VuJit::kPairs - 1)].immediate) & 0xFFFFFF);
}

VU_JIT_CALL void vuJitFsset(VectorUnit* vu, uint32_t pair) {
    VuJit& j = vu->jitState();
    vu->queueFlagRingStatusSet(j.flagRing, static_cast<uint32_t>(j.analysis[pair & (VuJit::kPairs - 1)].immediate) & 0xFC0);
}

VU_JIT_CALL void vuJitUpperFlags(VectorUnit* vu, uint32_t pair, uint32_t* result, uint32_t mode) {
    VuJit& j = vu->jitState();
    const VuPairAnalysis& a = j.analysis[pair & (VuJit::kPairs - 1)];
    const uint32_t dest = a.upperDest & 15;
    if (mode == 0) {
        for (int lane = 0; lane < 4; ++lane)
            if (vuLaneSelected(dest, lane)) result[lane] = clampVuFloat(result[lane]);
        return;
    }
    vu->currentUpperWord = a.upperWord;
    uint8_t flags[4] = {};
    vu->computeLaneFlags(result, dest, flags);
    uint32_t mac = 0, status = 0;
    for (int lane = 0; lane < 4; ++lane) {
        if (!vuLaneSelected(dest, lane)) continue;
        mac |= vuMacBits(flags[lane], lane);
        status |= flags[lane];
    }
    const uint32_t sticky = mode == 3 ? vu->productFlags(dest) : 0;
    vu->queueFlagRingUpper(j.flagRing, mac, status, sticky);
}

VU_JIT_CALL void vuJitDivOp(VectorUnit* vu, uint32_t pair) {
    VuJit& j = vu->jitState();
    vuJitRetireQ(vu, 1);
    if (vu->cycle >= j.budgetEnd) return;
    // The division itself is the interpreters' own, so both roads give the same Q.
    vu->executeLowerWord(j.analysis[pair & (VuJit::kPairs - 1)].lowerWord);
}

VU_JIT_CALL void vuJitEfuOp(VectorUnit* vu, uint32_t pair) {
    VuJit& j = vu->jitState();
    const VuPairAnalysis& a = j.analysis[pair & (VuJit::kPairs - 1)];
    if (a.lowerKind == kVuLowerWaitp) {
        vuJitRetireP(vu, 1);
        return;
    }
    advanceTo(*vu, vu->efuBusyUntil);
    landFinishedP(*vu);
    if (vu->cycle >= j.budgetEnd) return;
    if (a.lowerKind == kVuLowerEsum) {
        // The block interpreters' order, (w + z) + (y + x): compiled code and the
        // interpreters hand runs to each other.
        const uint32_t* v = vu->regs().vf[a.lowerFs & 31];
        const float x = vuFloatOf(clampVuFloat(v[0])), y = vuFloatOf(clampVuFloat(v[1]));
        const float z = vuFloatOf(clampVuFloat(v[2])), w = vuFloatOf(clampVuFloat(v[3]));
        vu->queuePResult(vuBitsOf((w + z) + (y + x)), 12);
        return;
    }
    vu->executeLowerWord(a.lowerWord);
}

VU_JIT_CALL void vuJitFtoi(VectorUnit* vu, uint32_t pair, uint32_t* out) {
    static constexpr double kScale[4] = {1.0, 16.0, 4096.0, 32768.0};
    const VuPairAnalysis& a = vu->jitState().analysis[pair & (VuJit::kPairs - 1)];
    const double scale = kScale[a.upperWord & 3];
    const uint32_t* src = vu->regs().vf[a.upperFs & 31];
    for (int lane = 0; lane < 4; ++lane) {
        const double d = static_cast<double>(vuFloatOf(clampVuFloat(src[lane]))) * scale;
        int32_t v;
        if (d >= 2147483647.0) v = 0x7FFFFFFF;
        else if (d <= -2147483648.0) v = static_cast<int32_t>(0x80000000u);
        else v = static_cast<int32_t>(d);
        out[lane] = static_cast<uint32_t>(v);
    }
}

VU_JIT_CALL void vuJitRandomOp(VectorUnit* vu, uint32_t pair, uint32_t* out) {
    const VuPairAnalysis& a = vu->jitState().analysis[pair & (VuJit::kPairs - 1)];
    uint32_t& r = vu->regs().r;
    switch (a.lowerKind) {
    case kVuLowerRnext: r = ((r << 1) & 0x7FFFFF) | (((r >> 4) ^ (r >> 22)) & 1) | 0x3F800000u; break;
    case kVuLowerRinit: r = (lowerFieldOf(a, *vu) & 0x7FFFFF) | 0x3F800000u; return;
    case kVuLowerRxor: r = ((lowerFieldOf(a, *vu) ^ r) & 0x7FFFFF) | 0x3F800000u; return;
    default: break;  // RGET
    }
    for (int lane = 0; lane < 4; ++lane) out[lane] = r;
}

VU_JIT_CALL void vuJitXgkickCatchUp(VectorUnit* vu) {
    VuJit& j = vu->jitState();
    if (vu->xgkickActive && vu->cycle > j.xgkickWatchCycle) {
        // One step per cycle adds one credit and moves what the credit pays for; the
        // skipped cycles' credit in one go moves the same quadwords.
        const uint64_t gap = std::min(vu->cycle - j.xgkickWatchCycle, kMaxCatchUpCredit);
        vu->xgkickCredit += static_cast<uint32_t>(gap - 1);
        vu->xgkick();
        // Stepped cycle by cycle, a finished transfer has spent its credit exactly.
        if (!vu->xgkickActive) vu->xgkickCredit = 0;
    }
    j.xgkickWatchCycle = vu->cycle;
    j.planXgkick(*vu);
}

namespace {

// Moves time on until the running transfer has finished or the budget is used up.
void waitForTransfer(VectorUnit* vu) {
    VuJit& j = vu->jitState();
    // Compiled code moves the transfer on lazily: first bring it up to this cycle.
    if (vu->xgkickActive) vuJitXgkickCatchUp(vu);
    while (vu->xgkickActive) {
        if (vu->cycle >= j.budgetEnd) return;
        uint64_t target = j.xgkickWatchValid ? j.xgkickWatchUntil
                                             : vu->cycle + (vu->xgkickCredit >= 2 ? 0 : 2 - vu->xgkickCredit);
        for (uint32_t m = j.flagRing.mask; m; m &= m - 1) {
            const uint64_t ready = j.flagRing.slots[__builtin_ctz(m)].ready;
            if (ready > vu->cycle) target = std::min(target, ready);
        }
        if (vu->qPending.pending && vu->qPending.ready > vu->cycle) target = std::min(target, vu->qPending.ready);
        target = std::min(std::max(target, vu->cycle + 1), j.budgetEnd);
        vu->cycle = target;
        j.commitFlagRing(*vu, vu->cycle);
        landDueQ(*vu);
        vuJitXgkickCatchUp(vu);
    }
}

}  // namespace

VU_JIT_CALL void vuJitPairWait(VectorUnit* vu, uint32_t pair) {
    VuJit& j = vu->jitState();
    const VuPairAnalysis& a = j.analysis[pair & (VuJit::kPairs - 1)];
    uint64_t t = vu->cycle;
    if ((a.waitMask & kWaitQ) && vu->qPending.pending) t = std::max(t, vu->qPending.ready);
    if (a.waitMask & kWaitEfu) t = std::max(t, vu->efuBusyUntil);
    if (a.waitMask & kWaitP)
        for (int n = 0; n < 2; ++n)
            if (vu->pPipeMask & (1u << n)) t = std::max(t, vu->pPipe[n].ready);
    advanceTo(*vu, t);
    landFinishedP(*vu);
    if (a.waitMask & kWaitXgkick) waitForTransfer(vu);
}

VU_JIT_CALL void vuJitXgkick(VectorUnit* vu, uint32_t pair) {
    VuJit& j = vu->jitState();
    waitForTransfer(vu);
    if (vu->cycle >= j.budgetEnd) return;
    const VuPairAnalysis& a = j.analysis[pair & (VuJit::kPairs - 1)];
    vu->startXgkick(vu->regs().vi[a.lowerIs & 15] & 0xFFFF);
    j.xgkickWatchCycle = vu->cycle;
    j.planXgkick(*vu);
}

VU_JIT_CALL void vuJitSyncAll(VectorUnit* vu) {
    VuJit& j = vu->jitState();
    j.stopRequest = 1;
    uint64_t target = std::max(vu->maxVfReady, vu->maxViReady);
    for (uint32_t m = j.flagRing.mask; m; m &= m - 1)
        target = std::max(target, j.flagRing.slots[__builtin_ctz(m)].ready);
    if (target > vu->cycle) {
        vu->cycle = target;
        if (vu->xgkickActive) vuJitXgkickCatchUp(vu);
    }
    landInOrder(*vu, vu->cycle);
    vuJitRetireQ(vu, 1);
    j.commitFlagRing(*vu, ~uint64_t{0});
    vuJitRetireP(vu, 1);
}

VU_JIT_CALL void vuJitRetireP(VectorUnit* vu, uint32_t wait) {
    if (wait) {
        uint64_t last = 0;
        for (int n = 0; n < 2; ++n)
            if (vu->pPipeMask & (1u << n)) last = std::max(last, vu->pPipe[n].ready);
        advanceTo(*vu, last);
    }
    landFinishedP(*vu);
}

VU_JIT_CALL void vuJitRetirePNoWait(VectorUnit* vu) { landFinishedP(*vu); }

VU_JIT_CALL void vuJitRetireQ(VectorUnit* vu, uint32_t wait) {
    if (wait && vu->qPending.pending) advanceTo(*vu, vu->qPending.ready);
    landDueQ(*vu);
}

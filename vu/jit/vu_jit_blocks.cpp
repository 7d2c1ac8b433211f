// Block formation and timing analysis of the VU block compiler: pure compile-time work
// over the analysis records of the bound program.
#include <cpuid.h>

#include <algorithm>

#include "vu/jit/vu_jit_compiler.h"

namespace {

// Chooses the run of pairs that becomes one compiled block, then works out for each pair which
// waits can be counted now and which need a scoreboard check at run time. vuJitFormBlock fills a
// plan of pair indices, asking vuJitPairTaken about each candidate; vuJitAnalyzeTiming then needs
// that finished plan and returns one timing record per pair in the same order. A check emitted for
// a reader works only if the writer's ready cycle was recorded, so both analyses also mark earlier
// pairs while looking at later ones. The program's analysis records are only read; the results
// live in the plan and the timing vector.
constexpr uint32_t kMaxPairs = 64;

// These kinds multiply and accumulate with a single rounding, which a separate multiply and add
// can't reproduce. vuJitPairTaken therefore refuses them on a host without FMA.
bool needsFma(uint8_t kind) {
    switch (kind) {
    case kVuUpperMaddBc: case kVuUpperMsubBc: case kVuUpperMaddQ: case kVuUpperMaddI: case kVuUpperMsubQ:
    case kVuUpperMsubI: case kVuUpperMadd: case kVuUpperMsub: case kVuUpperOpmsub: case kVuUpperMaddaBc:
    case kVuUpperMsubaBc: case kVuUpperMaddaQ: case kVuUpperMaddaI: case kVuUpperMsubaQ: case kVuUpperMsubaI:
    case kVuUpperMadda: case kVuUpperMsuba:
        return true;
    default:
        return false;
    }
}

// A pair compiled code may leave the block before: it waits for a unit whose timing
// only the run knows, and the budget may run out during that wait.
bool waits(const VuPairAnalysis& a) { return a.waitMask != 0; }

}  // namespace

// CPUID leaf 1 reports FMA in bit 12 of ECX. The AVX test is needed as well, because FMA
// instructions are VEX-encoded and use the same register state.
bool vuJitHostHasFma() {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
    return (c & (1u << 12)) != 0 && vuJitHostHasAvx();
}

// After a pair of these kinds the compiled code compares the remaining budget with the rest of the
// block and may leave. The timing analysis must therefore have in-flight results on the scoreboard
// around each of them, so the emitter and the analysis have to use this same list.
bool vuJitYieldKind(uint8_t k) {
    switch (k) {
    case kVuLowerDiv: case kVuLowerSqrt: case kVuLowerRsqrt: case kVuLowerWaitq: case kVuLowerXgkick:
    case kVuLowerEsadd: case kVuLowerErsadd: case kVuLowerEleng: case kVuLowerErleng: case kVuLowerEsum:
    case kVuLowerEsqrt: case kVuLowerErsqrt: case kVuLowerErcpr: case kVuLowerWaitp:
        return true;
    default:
        return false;
    }
}

// Refusing a pair ends the block before it, or prevents the block if it is the first. For register
// jumps the size test counts 8 bytes per pair: with a pcMask of 0xFFF the program must have 512
// pairs.
bool vuJitPairTaken(const VuJit& jit, const VuPairAnalysis& a, uint32_t pcMask, const VuJitHostFeatures& host) {
    if (a.pairFlags & kPairReserved) return false;
    if (a.upperKind >= kVuUpperReserved || a.lowerKind >= kVuLowerOther) return false;
    if (!host.fma && needsFma(a.upperKind)) return false;
    // A register jump reaches any index of the address space; the block table must
    // cover them all for the jump to be a table lookup.
    if ((a.lowerKind == kVuLowerJr || a.lowerKind == kVuLowerJalr) && jit.pairCount * 8 != pcMask + 1) return false;
    return true;
}

// Returns false only when no pair at all can be compiled from start. Otherwise the plan holds at
// least one pair, and cutShort tells the compiler to leave at the next pair instead of linking to
// a following block.
bool vuJitFormBlock(const VuJit& jit, uint32_t start, uint32_t pcMask, const VuJitHostFeatures& host,
                    VuJitBlockPlan& plan) {
    plan = VuJitBlockPlan{};
    const uint32_t count = jit.pairCount;
    if (count == 0) return false;
    uint32_t k = start & jit.pairMask;
    for (;;) {
        const VuPairAnalysis& a = jit.analysis[k];
        if (!vuJitPairTaken(jit, a, pcMask, host)) {
            if (plan.pairs.empty()) return false;
            plan.cutShort = true;
            return true;
        }
        // Both an end and a branch take effect after one more pair, so the pair and its delay slot
        // enter the block together or not at all.
        if (a.pairFlags & (kPairEnd | kPairBranch)) {
            const uint32_t d = (k + 1) & jit.pairMask;
            const VuPairAnalysis& slot = jit.analysis[d];
            // A delay slot that may leave the block (or an E pair that may) would need the
            // pending branch or end carried out of compiled code: the interpreter runs it.
            const bool slotTaken = vuJitPairTaken(jit, slot, pcMask, host) &&
                                   !(slot.pairFlags & (kPairEnd | kPairBranch)) && !waits(slot) &&
                                   !((a.pairFlags & kPairEnd) && waits(a));
            if (!slotTaken) {
                if (plan.pairs.empty()) return false;
                plan.cutShort = true;
                return true;
            }
            // Only reachable with 63 pairs collected, since 64 returns below: 63 + 2 exceeds the
            // limit, while 62 + 2 just fits. The branch or E pair is then left for the code that
            // continues after this block.
            if (plan.pairs.size() + 2 > kMaxPairs) {
                plan.cutShort = true;
                return true;
            }
            plan.pairs.push_back(k);
            plan.pairs.push_back(d);
            // The two end flags exclude each other. When one pair carries both E and a branch, E
            // wins here, and the compiler looks at the pair's own branch flag to set the final
            // program counter.
            plan.endsWithE = (a.pairFlags & kPairEnd) != 0;
            plan.endsWithBranch = !plan.endsWithE;
            return true;
        }
        plan.pairs.push_back(k);
        k = (k + 1) & jit.pairMask;
        // Stops after one full turn through the program, or at the size limit. cutShort stays
        // false in both cases, because the next pair is not known to be uncompilable and can be
        // linked to.
        if (k == (start & jit.pairMask) || plan.pairs.size() == kMaxPairs) return true;
    }
}

namespace {

// Register 0 stands for no destination here, so it never counts as a write. The masks must share a
// lane: a write to x does not hold up a reader of y.
bool writesUpper(const VuPairAnalysis& a, uint8_t reg, uint8_t mask) {
    return a.upperVfDest && a.upperVfDest == reg && (a.upperVfMask & mask);
}
bool writesLower(const VuPairAnalysis& a, uint8_t reg, uint8_t mask) {
    return a.lowerVfDest && a.lowerVfDest == reg && (a.lowerVfMask & mask);
}
// Only these VI writes land later than their pair; the others never make a reader wait in this
// analysis.
bool delayedVi(const VuPairAnalysis& a) { return (a.pairFlags & kPairViDelayed) && a.viDest; }

// Marks a half only if it has a real destination. The Max flags additionally make the emitted code
// raise the scoreboard's highest ready cycle, which is needed wherever code outside the block may
// take over.
void recordBoth(VuJitPairTiming& t, const VuPairAnalysis& a, bool upper, bool lower) {
    if (upper && a.upperVfDest && a.upperVfMask) t.recordUpperReady = t.recordUpperMax = true;
    if (lower && a.lowerVfDest && a.lowerVfMask) t.recordLowerReady = t.recordLowerMax = true;
}

bool readsQ(uint8_t kind) {
    switch (kind) {
    case kVuUpperMulQ: case kVuUpperAddQ: case kVuUpperMaddQ: case kVuUpperSubQ: case kVuUpperMsubQ:
    case kVuUpperMulaQ: case kVuUpperAddaQ: case kVuUpperMaddaQ: case kVuUpperSubaQ: case kVuUpperMsubaQ:
        return true;
    default:
        return false;
    }
}

// Uses no counted stalls: every possible hazard becomes a run-time check. The window is three
// pairs on either side, since each pair takes at least one cycle and a result of latency 4 has
// landed by the fourth pair after it.
void analyzePrecise(const VuJit& jit, const VuJitBlockPlan& plan, std::vector<VuJitPairTiming>& out) {
    const size_t n = plan.pairs.size();
    for (size_t i = 0; i < n; ++i) {
        const VuPairAnalysis& a = jit.analysis[plan.pairs[i]];
        VuJitPairTiming& t = out[i];
        for (uint8_t s = 0; s < a.vfSourceCount; ++s) {
            const uint8_t reg = a.vfSourceReg[s], mask = a.vfSourceMask[s];
            if (reg == 0 || mask == 0) continue;
            // The first three pairs are checked whatever the block contains, because a write from
            // before the block may still be in flight. For pair 2, the pair just before the block
            // is only three back.
            bool check = i < 3;
            for (size_t p = (i >= 3 ? i - 3 : 0); p < i && !check; ++p) {
                const VuPairAnalysis& w = jit.analysis[plan.pairs[p]];
                check = writesUpper(w, reg, mask) || writesLower(w, reg, mask);
            }
            if (check) {
                t.checkVfSources = true;
                t.vfCheckMask[s] = mask;
            }
        }
        if (a.viSourceMask) {
            bool check = i < 3;
            for (size_t p = (i >= 3 ? i - 3 : 0); p < i && !check; ++p) {
                const VuPairAnalysis& w = jit.analysis[plan.pairs[p]];
                check = delayedVi(w) && (a.viSourceMask & (1u << w.viDest));
            }
            if (check) {
                t.checkViSources = true;
                t.viCheckMask = a.viSourceMask;
            }
        }
        const bool hasDest = (a.upperVfDest && a.upperVfMask) || (a.lowerVfDest && a.lowerVfMask);
        if (!hasDest) continue;
        // The readers of the last three pairs may lie beyond the block, so their results are
        // recorded unconditionally. With n = 10 these are pairs 7, 8 and 9.
        if (i + 3 >= n) {
            recordBoth(t, a, true, true);
            continue;
        }
        for (size_t q = i + 1; q <= i + 3 && q < n; ++q) {
            const VuPairAnalysis& r = jit.analysis[plan.pairs[q]];
            // Compares whole registers, not lanes, so it may record a result nobody checks, but it
            // does not miss one that a check in the window reads.
            const bool reads = (a.upperVfDest && (r.vfSourceSet & (1u << a.upperVfDest))) ||
                               (a.lowerVfDest && (r.vfSourceSet & (1u << a.lowerVfDest)));
            if (reads || (r.pairFlags & kPairUsesP)) {
                if (a.upperVfDest && a.upperVfMask) t.recordUpperReady = true;
                if (a.lowerVfDest && a.lowerVfMask) t.recordLowerReady = true;
                break;
            }
        }
    }
    // Code may leave the block around a pair that waits (before it when the budget
    // runs out during the wait, after it at the yield point): what is in flight there
    // must be on the scoreboard, with its maximum, for whoever runs next.
    for (size_t i = 0; i < n; ++i) {
        const VuPairAnalysis& a = jit.analysis[plan.pairs[i]];
        if (!waits(a) && !vuJitYieldKind(a.lowerKind)) continue;
        // The range includes the pair itself, whose own result is in flight when code leaves just
        // after it.
        for (size_t p = (i >= 3 ? i - 3 : 0); p <= i; ++p) recordBoth(out[p], jit.analysis[plan.pairs[p]], true, true);
    }
}

// Steps through the block as it would run. elapsed[p] is the least number of cycles since pair p
// issued, and timed[p] says whether that number is exact. An exact distance gives a counted stall;
// otherwise the reader checks the scoreboard.
void analyzeFast(const VuJit& jit, const VuJitBlockPlan& plan, std::vector<VuJitPairTiming>& out) {
    const size_t n = plan.pairs.size();
    std::vector<uint32_t> elapsed(n, 0);
    std::vector<uint8_t> timed(n, 0);
    uint32_t cyclesInBlock = 0;
    auto inFlightUpper = [&](size_t p) { return elapsed[p] <= 3; };
    auto inFlightLower = [&](size_t p) { return elapsed[p] < jit.analysis[plan.pairs[p]].lowerVfLatency; };

    for (size_t i = 0; i < n; ++i) {
        const VuPairAnalysis& a = jit.analysis[plan.pairs[i]];
        VuJitPairTiming& t = out[i];

        struct Producer {
            int pair = -1;
            bool lower = false;
            uint32_t latency = 0;
        };
        Producer vfProd[4];
        bool anyUntimed = false, otherLatency = false;
        uint32_t stall = 0;
        for (uint8_t s = 0; s < a.vfSourceCount; ++s) {
            const uint8_t reg = a.vfSourceReg[s], mask = a.vfSourceMask[s];
            if (reg == 0 || mask == 0) continue;
            // Searches backwards for the nearest writer still in flight; among results of latency
            // 4 that is the one landing last.
            for (size_t p = i; p-- > 0;) {
                const VuPairAnalysis& w = jit.analysis[plan.pairs[p]];
                const bool up = writesUpper(w, reg, mask) && inFlightUpper(p);
                const bool lo = writesLower(w, reg, mask) && inFlightLower(p);
                if (!up && !lo) continue;
                vfProd[s].pair = static_cast<int>(p);
                // If both halves of the pair write the lanes, the one with the longer latency
                // decides, and the lower half wins a tie at 4.
                vfProd[s].lower = lo && (!up || w.lowerVfLatency >= 4);
                vfProd[s].latency = vfProd[s].lower ? w.lowerVfLatency : 4;
                break;
            }
        }
        int viProd[16];
        for (int& v : viProd) v = -1;
        for (uint32_t m = a.viSourceMask; m; m &= m - 1) {
            const int reg = __builtin_ctz(m);
            // The last write decides: a write that lands at once overtakes a load.
            for (size_t p = i; p-- > 0;) {
                const VuPairAnalysis& w = jit.analysis[plan.pairs[p]];
                if (w.viDest != reg) continue;
                if (delayedVi(w) && elapsed[p] < w.viLatency) viProd[reg] = static_cast<int>(p);
                break;
            }
        }
        for (uint8_t s = 0; s < a.vfSourceCount; ++s) {
            if (vfProd[s].pair < 0) continue;
            if (!timed[vfProd[s].pair]) anyUntimed = true;
            if (vfProd[s].latency != 4) otherLatency = true;
            else if (timed[vfProd[s].pair]) stall = std::max(stall, vfProd[s].latency - elapsed[vfProd[s].pair]);
        }
        for (int reg = 1; reg < 16; ++reg) {
            if (viProd[reg] < 0) continue;
            const VuPairAnalysis& w = jit.analysis[plan.pairs[viProd[reg]]];
            if (!timed[viProd[reg]]) anyUntimed = true;
            if (w.viLatency != 4) otherLatency = true;
            else if (timed[viProd[reg]]) stall = std::max(stall, w.viLatency - elapsed[viProd[reg]]);
        }

        // Until cycle 4 a result from before the block may be pending, so a count made here is not
        // enough unless the stall itself reaches that cycle. If pair 1 reads what pair 0 wrote,
        // elapsed is 1, the stall is 3 and 3 + 1 = 4, so it can be counted.
        const bool runtime = (cyclesInBlock < 4 && stall + cyclesInBlock < 4) || anyUntimed || otherLatency;
        if (runtime) {
            for (uint8_t s = 0; s < a.vfSourceCount; ++s) {
                const uint8_t reg = a.vfSourceReg[s], mask = a.vfSourceMask[s];
                if (reg == 0 || mask == 0) continue;
                // From cycle 4 on, a source without a writer in flight in this block needs no
                // check.
                if (vfProd[s].pair < 0 && cyclesInBlock >= 4) continue;
                t.checkVfSources = true;
                t.vfCheckMask[s] = mask;
                if (vfProd[s].pair >= 0 && vfProd[s].latency == 4 && !otherLatency) {
                    VuJitPairTiming& pt = out[vfProd[s].pair];
                    (vfProd[s].lower ? pt.recordLowerReady : pt.recordUpperReady) = true;
                } else {
                    // The single-writer shortcut does not apply here, so every in-flight write to
                    // these lanes is recorded; otherwise the check would compare against an old
                    // ready cycle.
                    for (size_t p = 0; p < i; ++p) {
                        const VuPairAnalysis& w = jit.analysis[plan.pairs[p]];
                        if (writesUpper(w, reg, mask) && inFlightUpper(p)) out[p].recordUpperReady = true;
                        if (writesLower(w, reg, mask) && inFlightLower(p)) out[p].recordLowerReady = true;
                    }
                }
            }
            for (uint32_t m = a.viSourceMask; m; m &= m - 1) {
                const int reg = __builtin_ctz(m);
                if (viProd[reg] >= 0 || cyclesInBlock <= 3) {
                    t.checkViSources = true;
                    t.viCheckMask |= static_cast<uint16_t>(1u << reg);
                }
            }
            // The checks may add an unknown number of cycles, so distances to earlier pairs become
            // mere minimums. Later readers of those pairs must check too.
            std::fill(timed.begin(), timed.begin() + static_cast<long>(i), 0);
        } else if (stall) {
            // The stall also ages the earlier pairs and the block's cycle count, so a following
            // reader of the same result does not wait for it again.
            t.stallCycles = stall;
            cyclesInBlock += stall;
            for (size_t p = 0; p < i; ++p) elapsed[p] += stall;
        }

        const uint8_t k = a.lowerKind;
        const bool unpredictable = (a.waitMask & kWaitQ) || readsQ(a.upperKind) || k == kVuLowerFseq ||
                                   k == kVuLowerFsand || k == kVuLowerFsor || k == kVuLowerMfp ||
                                   vuJitYieldKind(k) || a.waitMask;
        if (unpredictable) std::fill(timed.begin(), timed.begin() + static_cast<long>(i), 0);

        timed[i] = 1;
        // The loop below counts the pair's own cycle as well, so the next pair sees an elapsed of
        // 1, not 0.
        elapsed[i] = 0;
        for (size_t p = 0; p <= i; ++p) ++elapsed[p];
        ++cyclesInBlock;

        // No budget check is emitted after the last pair of an E block, so nothing has to be
        // recorded for leaving there.
        const bool finalOfE = plan.endsWithE && i + 1 == n;
        if ((vuJitYieldKind(k) || a.waitMask) && !finalOfE) {
            for (size_t p = 0; p <= i; ++p) {
                const VuPairAnalysis& w = jit.analysis[plan.pairs[p]];
                // The wait before the pair may leave too: the pair's own predecessors
                // count with their state before it, which is one cycle younger.
                recordBoth(out[p], w, elapsed[p] <= 4, elapsed[p] <= w.lowerVfLatency);
            }
        }
    }
    // Whatever may still be in flight after the last pair is recorded for the code that runs next.
    // As elapsed is a minimum, this can record too much but not too little.
    for (size_t p = 0; p < n; ++p) {
        const VuPairAnalysis& w = jit.analysis[plan.pairs[p]];
        recordBoth(out[p], w, inFlightUpper(p), inFlightLower(p));
    }
}

}  // namespace

// The result has exactly one entry per planned pair, and the compiler indexes both with the same
// position.
std::vector<VuJitPairTiming> vuJitAnalyzeTiming(const VuJit& jit, const VuJitBlockPlan& plan, bool precise) {
    std::vector<VuJitPairTiming> out(plan.pairs.size());
    if (precise)
        analyzePrecise(jit, plan, out);
    else
        analyzeFast(jit, plan, out);
    return out;
}

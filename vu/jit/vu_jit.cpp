/*
 * Sets up the state that compiled VU code runs against and carries a unit into and out of that
 * code. The first initialize fills the offset tables, maps the code buffer and has the shared
 * routines written; a failure to get usable code is remembered and leaves the unit interpreted. A
 * run derives masks and clamped copies from the unit, enters through entryStub and compiles a
 * block when the exit code is 1. On the way out, results still in flight are landed or handed back
 * to the unit. CodeWriter brackets code writing by switching the buffer's protection.
 */
#include "vu/jit/vu_jit.h"

#include <cpuid.h>

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "platform/executable_memory.h"
#include "vu/jit/vu_jit_compiler.h"
#include "vu/jit/vu_jit_runtime.h"
#include "vu/vector_unit.h"
#include "vu/vu_float_rules.h"

namespace {

constexpr VuJitVector splat(uint32_t v) { return {{v, v, v, v}}; }

// An exponent of all ones counts in both modes; a denormal counts only in precise mode, and a zero
// of either sign never does.
bool exponentSpecial(uint32_t v, bool precise) {
    const uint32_t e = v & 0x7F800000u;
    return e == 0x7F800000u || (precise && e == 0 && (v & 0x7FFFFFu) != 0);
}

// Mirrors the low four bits: 0b0011 gives 4 | 8 = 0b1100.
uint32_t reverse4(uint32_t m) { return (m >> 3 & 1) | (m >> 1 & 2) | (m << 1 & 4) | (m << 3 & 8); }

}  // namespace

bool vuJitHostHasAvx() {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
    const bool osxsave = (c & (1u << 27)) != 0, avx = (c & (1u << 28)) != 0;
    // This test has to come before xgetbv, which raises an invalid-opcode fault when the OS has
    // not enabled XSAVE.
    if (!osxsave || !avx) return false;
    uint32_t lo, hi;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    // Both the SSE and the AVX state bit must be set: a low word of 7 passes, 3 does not.
    return (lo & 6u) == 6u;
}

VuJit::VuJit() : hostHasAvx(vuJitHostHasAvx), hostHasFma(vuJitHostHasFma), mapCode(platform::mapCodeMemory) {
    // The order must match VuJitPool, because the pool is addressed by those indices.
    const uint32_t values[kPoolCount] = {
        0x7FFFFFFFu, 0x7F800000u, 0x80000000u, 0x7F7FFFFFu, 0x00800000u, 0x7F7FFFFEu, 0x20800000u, 0x5E800000u,
        0,           0,           0x3F800000u, 0x3D800000u, 0x39800000u, 0x38000000u, 0x3F800000u, 0x41800000u,
        0x45800000u, 0x47000000u, 0x4EFFFFFFu, 0x5E000000u,
    };
    for (uint32_t n = 0; n < kPoolCount; ++n) constantPool[n] = splat(values[n]);
    // The lanes differ here, so splat cannot build this entry; it replaces the 0 that held its
    // place in the list.
    constantPool[kPoolXyzMask] = {{0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0}};
}

void VuJit::fillTables() {
    for (uint32_t m = 0; m < 16; ++m) {
        // Selected lanes get the exponent bits rather than all ones, so an AND with the mask keeps
        // just the exponents of the lanes in m.
        for (int lane = 0; lane < 4; ++lane) laneMasks[m][lane] = vuLaneSelected(m, lane) ? 0x7F800000u : 0;
        reversedMasks[m] = static_cast<uint16_t>(reverse4(m));
        shiftedReversedMasks[m] = static_cast<uint16_t>(reverse4(m) << 4);
    }
    // Offsets into the unit: VectorUnit is not standard-layout (it owns smart pointers),
    // which offsetof handles on this compiler for classes without virtual bases.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
    VuJitFieldOffsets& f = fieldOffsets;
    const uint32_t regs = offsetof(VectorUnit, registers);
    f.vf = regs + offsetof(VuRegisters, vf);
    f.cycle = offsetof(VectorUnit, cycle);
    f.vfReadyCycle = offsetof(VectorUnit, vfReadyCycle);
    f.viReadyCycle = offsetof(VectorUnit, viReadyCycle);
    f.accReadyCycle = offsetof(VectorUnit, accReadyCycle);
    f.maxVfReady = offsetof(VectorUnit, maxVfReady);
    f.maxViReady = offsetof(VectorUnit, maxViReady);
    f.maxAccReady = offsetof(VectorUnit, maxAccReady);
    f.qPendingReady = offsetof(VectorUnit, qPending) + offsetof(VuQPending, ready);
    f.qPendingValue = offsetof(VectorUnit, qPending) + offsetof(VuQPending, value);
    f.qPendingPending = offsetof(VectorUnit, qPending) + offsetof(VuQPending, pending);
    f.xgkickActive = offsetof(VectorUnit, xgkickActive);
    f.pPipeMask = offsetof(VectorUnit, pPipeMask);
    f.clipShadow = offsetof(VectorUnit, clipShadow);
    f.viOldValid = offsetof(VectorUnit, viOldValid);
    f.viOldReg = offsetof(VectorUnit, viOldReg);
    f.viOldValue = offsetof(VectorUnit, viOldValue);
    f.efuBusyUntil = offsetof(VectorUnit, efuBusyUntil);
#pragma GCC diagnostic pop
    // Register offsets count from VF0, which rbx holds, so regVf is 0. A field laid out ahead of
    // vf would wrap here and turn negative again as a signed 32-bit displacement.
    const uint32_t base = offsetof(VuRegisters, vf);
    f.regVf = offsetof(VuRegisters, vf) - base;
    f.regVi = offsetof(VuRegisters, vi) - base;
    f.regAcc = offsetof(VuRegisters, acc) - base;
    f.regQ = offsetof(VuRegisters, q) - base;
    f.regP = offsetof(VuRegisters, p) - base;
    f.regI = offsetof(VuRegisters, i) - base;
    f.regR = offsetof(VuRegisters, r) - base;
    f.regTpc = offsetof(VuRegisters, tpc) - base;
    f.regMac = offsetof(VuRegisters, macFlag) - base;
    f.regClip = offsetof(VuRegisters, clipFlag) - base;
    f.regStatus = offsetof(VuRegisters, statusFlag) - base;
    f.regCycleMirror = offsetof(VuRegisters, cycleMirror) - base;
    f.regEndPending = offsetof(VuRegisters, endPending) - base;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
    f.constantPool = offsetof(VuJit, constantPool);
    f.laneMasks = offsetof(VuJit, laneMasks);
    f.flagRing = offsetof(VuJit, flagRing);
    f.flagRingMask = offsetof(VuJit, flagRing) + offsetof(VuFlagRing, mask);
    f.specialMask = offsetof(VuJit, specialMask);
    f.accSpecial = offsetof(VuJit, accSpecial);
    f.dataMask = offsetof(VuJit, dataMask);
    f.pairMask = offsetof(VuJit, pairMask);
    f.stopRequest = offsetof(VuJit, stopRequest);
    f.clampedI = offsetof(VuJit, clampedI);
    f.clampedQ = offsetof(VuJit, clampedQ);
    f.xgkickWatchCycle = offsetof(VuJit, xgkickWatchCycle);
    f.xgkickWatchStart = offsetof(VuJit, xgkickWatchStart);
    f.xgkickWatchEnd = offsetof(VuJit, xgkickWatchEnd);
    f.xgkickWatchUntil = offsetof(VuJit, xgkickWatchUntil);
    f.xgkickWatchValid = offsetof(VuJit, xgkickWatchValid);
    f.budgetEnd = offsetof(VuJit, budgetEnd);
    f.currentBlockTable = offsetof(VuJit, currentBlockTable);
    f.viBeforeLoad = offsetof(VuJit, viBeforeLoad);
    f.viBeforeLoadReg = offsetof(VuJit, viBeforeLoadReg);
#pragma GCC diagnostic pop
    offsetsReady = 1;
}

bool VuJit::initialize() {
    // Emitted code reaches its fields through these offsets, so they must exist before any routine
    // is written.
    if (!offsetsReady) fillTables();
    if (codeBase) return true;
    if (codeUnavailable) return false;
    // The emitted vector forms are VEX-encoded: without AVX they would fault.
    if (!hostHasAvx || !hostHasAvx()) {
        // Makes the failure final for this object: later calls return false without probing or
        // mapping again.
        codeUnavailable = 1;
        return false;
    }
    void* p = mapCode ? mapCode(kCodeSize) : nullptr;
    if (!p) {
        codeUnavailable = 1;
        return false;
    }
    // CodeWriter takes base, capacity and position from these fields, so they are set before the
    // shared routines are emitted.
    codeBase = static_cast<uint8_t*>(p);
    codeCapacity = kCodeSize;
    codeUsed = 0;
    if (!emitSharedRoutines()) {
        platform::unmapCodeMemory(codeBase, kCodeSize);
        codeBase = nullptr;
        codeCapacity = 0;
        entryStub = nullptr;
        exitStub = compileStub = clampStubPrecise = clampStubFast = flagEventStub = nullptr;
        upperFlagsStub[0] = upperFlagsStub[1] = nullptr;
        xgkickPollStub = nullptr;
        codeUnavailable = 1;
        return false;
    }
    // Marks the end of the shared routines; a flush rewinds to this point and keeps them.
    codeResetPoint = codeUsed;
    flushBlocks();
    return true;
}

// An empty entry is compileStub, not null, so a jump through the table always has a target. The
// pending links must go too, since their rel32 positions lie in code that the rewind lets new
// blocks overwrite. Block pointers obtained earlier are invalid afterwards.
void VuJit::flushBlocks() {
    if (!codeBase || !compileStub) return;
    for (auto& table : blockTables) std::fill(std::begin(table), std::end(table), compileStub);
    pendingLinks[0].clear();
    pendingLinks[1].clear();
    codeUsed = codeResetPoint;
}

void VuJit::commitFlagRing(VectorUnit& vu, uint64_t upTo) {
    // In ready order: fast-mode code commits only now and then, and after a long wait
    // the due slots no longer follow the unit's cycle round the ring.
    while (flagRing.mask) {
        // Picks the earliest due slot on each pass. With ready cycles 12, 9 and 20 and upTo 15, it
        // applies 9, then 12, and leaves 20 in the ring.
        int best = -1;
        for (uint32_t m = flagRing.mask; m; m &= m - 1) {
            const int s = __builtin_ctz(m);
            if (flagRing.slots[s].ready <= upTo && (best < 0 || flagRing.slots[s].ready < flagRing.slots[best].ready))
                best = s;
        }
        if (best < 0) return;
        vu.applyFlagRingEntry(flagRing.slots[best]);
        flagRing.mask &= static_cast<uint8_t>(~(1u << best));
    }
}

void VuJit::spillFlagRing(VectorUnit& vu) { vu.spillFlagRing(flagRing); }

void VuJit::requeueDelayedViLoad(VectorUnit& vu) {
    const uint8_t reg = viBeforeLoadReg;
    viBeforeLoadReg = 0;
    // A later write of the register that lands at once stamps its own, earlier ready
    // cycle: then the load was overtaken and is dropped, as on the interpreters.
    if (reg == 0 || reg >= 16 || vu.viReadyCycle[reg] <= vu.cycle) return;
    VuRegisters& r = vu.regs();
    // Undoes the early write: the register gets its old value back and the loaded one is queued
    // for the cycles that remain. Ready at 105 with the unit at 102 queues it for 3 cycles.
    const uint32_t loaded = r.vi[reg];
    r.vi[reg] = viBeforeLoad;
    vu.queueViWrite(reg, loaded, static_cast<uint32_t>(vu.viReadyCycle[reg] - vu.cycle));
}

void VuJit::run(VectorUnit& vu, uint8_t* dataMem, uint32_t dataSize, uint32_t microBytes, uint8_t preciseMode,
                uint64_t budget, bool& stopped) {
    // A halted unit runs nothing on any road.
    if (vu.halted || !initialize()) return;
    // Works as an address mask only if dataSize is a power of two.
    dataMask = dataSize - 1;
    microSize = microBytes;
    pairCount = std::min<uint32_t>(microBytes / 8, kPairs);
    // The pair count must be a power of two for pairMask to wrap the index: 4096 bytes give 512
    // pairs and mask 511. Sizes below 8 need their own test, because a count of 0 would pass the
    // power-of-two check.
    if (microBytes < 8 || (pairCount & (pairCount - 1)) != 0) return;
    pairMask = pairCount - 1;
    budgetEnd = budget;
    stopRequest = 0;
    flagRing.mask = 0;
    xgkickWatchCycle = vu.cycle;
    planXgkick(vu);
    const VuRegisters& r = vu.regs();
    clampedI = clampVuFloat(r.i);
    clampedQ = clampVuFloat(r.q);
    const bool precise = preciseMode != 0;
    currentBlockTable = blockTables[precise ? 1 : 0];

    // Rebuilt on every entry, since registers may have changed outside compiled code and the mode
    // decides whether denormals count. Bit n stands for VFn; the loop starts at 1, so bit 0 stays
    // clear.
    specialMask = 0;
    for (int n = 1; n < 32; ++n)
        for (int lane = 0; lane < 4; ++lane)
            if (exponentSpecial(r.vf[n][lane], precise)) specialMask |= 1u << n;
    accSpecial = 0;
    for (int lane = 0; lane < 4; ++lane)
        if (exponentSpecial(r.acc[lane], precise)) accSpecial = 1;

    viBeforeLoadReg = 0;
    uint32_t code = entryStub(&vu, dataMem, budget, this);
    // Code 1 means tpc has no block yet: compile it, enter it in this mode's table and go in
    // again. Any other code ends the loop, as does a block that cannot be compiled, which leaves
    // tpc for the interpreter.
    while (code == 1) {
        // tpc counts bytes and wraps at the program size: with 512 pairs, 0x1008 / 8 = 513 becomes
        // pair 1.
        const uint32_t index = (vu.regs().tpc / 8) % pairCount;
        void* block = compileBlock(vu, index, precise);
        if (!block) break;
        blockTables[precise ? 1 : 0][index] = block;
        code = entryStub(&vu, dataMem, budget, this);
    }

    requeueDelayedViLoad(vu);
    if (vu.xgkickActive) vuJitXgkickCatchUp(&vu);
    // What the interpreters would have landed by now lands here: the flag-ring slots,
    // a finished division and finished P results.
    commitFlagRing(vu, vu.cycle);
    vuJitRetireQ(&vu, 0);
    vuJitRetirePNoWait(&vu);
    if (stopRequest) {
        stopped = true;
        // After a stop, no slot stays pending: the limit of all ones makes each one due. Without a
        // stop, slots not yet due go to the unit's flag pipe instead.
        commitFlagRing(vu, ~uint64_t{0});
    } else if (flagRing.mask) {
        spillFlagRing(vu);
    }
    vu.regs().cycleMirror = vu.cycle;
}

VuJit::CodeWriter::CodeWriter(VuJit& jit)
    : jit_(jit), emitter_(jit.codeBase, jit.codeCapacity, jit.codeUsed) {
    writable_ = jit.codeBase && platform::protectCodeMemory(jit.codeBase, jit.codeCapacity, true);
}

// Only the first call can report success; a repeated call returns false, so the caller must keep
// the first result.
bool VuJit::CodeWriter::finish() {
    if (finished_) return false;
    finished_ = true;
    if (!writable_) return false;
    const bool fits = !emitter_.overflowed();
    // Protection is restored even after an overflow, because earlier blocks and the shared
    // routines live in the same buffer. codeUsed stays put on failure, so the next writer starts
    // over the partial code.
    const bool executable = platform::protectCodeMemory(jit_.codeBase, jit_.codeCapacity, false);
    if (fits && executable) jit_.codeUsed = emitter_.position;
    return fits && executable;
}

VuJit::CodeWriter::~CodeWriter() {
    // A failure here goes unreported; call finish directly when the result matters.
    if (!finished_) finish();
}

// Accepts null. The buffer is held by a raw pointer, so deleting the object alone would leave it
// mapped.
void destroyVuJit(VuJit* jit) {
    if (!jit) return;
    platform::unmapCodeMemory(jit->codeBase, jit->codeCapacity);
    delete jit;
}

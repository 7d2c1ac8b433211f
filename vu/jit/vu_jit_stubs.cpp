// The shared routines at the start of the code buffer.
//
// Frame of compiled code (88 bytes below the eight saved registers; rsp is 16-byte
// aligned inside): 0-31 home area of runtime calls, 32 upper-result spill, 48 vector
// buffer of runtime calls and clamping, 64 next pair index / old VI value, 68 eax spill
// around the XGKICK catch-up, 72 the caller's xmm6.

#include <cstddef>

#include "vu/jit/vu_emitter.h"
#include "vu/jit/vu_jit.h"
#include "vu/jit/vu_jit_runtime.h"

using namespace vujit;

namespace {

constexpr int32_t kFrameSize = 88;
constexpr int32_t kSavedXmm6 = 72;
constexpr uint8_t kCalleeSaved[] = {rbx, rbp, rdi, rsi, r12, r13, r14, r15};

constexpr uint8_t kOpAndps = 0x54, kOpXorps = 0x57, kOpPand = 0xDB, kOpPandn = 0xDF, kOpPor = 0xEB, kOpPxor = 0xEF;
constexpr uint8_t kOpPcmpeqd = 0x76, kOpPcmpgtd = 0x66;

int32_t pool(const VuJitFieldOffsets& f, uint32_t entry) { return static_cast<int32_t>(f.constantPool + 16 * entry); }

// The PS2 clamp of xmm0 in place: lanes with exponent 255 become sign OR 0x7F7FFFFF;
// precise also turns denormal lanes into their signed zero. xmm3 is scratch; xmm1 is
// kept on the stack since operand registers may be live around the call.
void emitClamp(VuEmitter& e, const VuJitFieldOffsets& f, bool precise) {
    e.addImm64(rsp, -24);
    e.vmovupsStore(rsp, 0, 1);
    e.vex66RegRegReg(kOpPand, 3, 0, 6);
    e.vex66RegRegReg(kOpPcmpeqd, 3, 3, 6);                            // exponent 255
    e.vexPsRegRegMem(kOpAndps, 1, 0, rbp, pool(f, kPoolSignMask));
    e.vex66RegRegMem(kOpPor, 1, 1, rbp, pool(f, kPoolMaxFinite));      // sign | largest finite
    e.vex66RegRegReg(kOpPxor, 1, 1, 0);
    e.vex66RegRegReg(kOpPand, 1, 1, 3);
    e.vex66RegRegReg(kOpPxor, 0, 0, 1);
    if (precise) {
        e.vex66RegRegReg(kOpPand, 3, 0, 6);
        e.vex66RegRegMem(kOpPcmpeqd, 3, 3, rbp, pool(f, kPoolZero));   // exponent 0
        e.vex66RegRegMem(kOpPand, 1, 0, rbp, pool(f, kPoolAbsMask));    // the magnitude bits to clear
        e.vex66RegRegReg(kOpPand, 1, 1, 3);
        e.vex66RegRegReg(kOpPxor, 0, 0, 1);
    }
    e.vmovupsLoad(1, rsp, 0);
    e.addImm64(rsp, 24);
    e.ret();
}

// The upper-flags routine. In: xmm0 the result, ecx its dest mask, r13 the cycle and,
// with products, xmm5 and xmm1 the multiplied operands. Lanes that are ordinary (neither
// zero, nor of exponent 0 or 255, nor the largest finite magnitude) need nothing found
// out: they give their sign bits only, and so do the products of operands whose
// exponents all lie in 66..188. Those flags go into the ring slot of cycle + 4 as the
// runtime's queueing fills it, and ZF is set; any other lane leaves with ZF clear.
// Clobbers rax, rcx, rdx, r8, r9 and xmm2-xmm4.
void emitUpperFlags(VuEmitter& e, const VuJitFieldOffsets& f, bool products) {
    if (products) {
        // The moderate lanes of operand x: (x & exponent) > 65 << 23 and not > 188 << 23.
        auto moderate = [&](uint8_t out, uint8_t x) {
            e.vex66RegRegReg(kOpPand, 3, x, 6);
            e.vex66RegRegMem(kOpPcmpgtd, out, 3, rbp, pool(f, kPoolTwoPowMinus62));
            e.vex66RegRegMem(kOpPcmpgtd, 3, 3, rbp, pool(f, kPoolExponent188));
            e.vex66RegRegReg(kOpPandn, out, 3, out);
        };
        moderate(4, 5);
        moderate(2, 1);
        e.vex66RegRegReg(kOpPand, 4, 4, 2);
    }
    // xmm3: the special lanes of the result.
    e.vex66RegRegReg(kOpPand, 3, 0, 6);
    e.vex66RegRegMem(kOpPcmpeqd, 2, 3, rbp, pool(f, kPoolZero));
    e.vex66RegRegReg(kOpPcmpeqd, 3, 3, 6);
    e.vex66RegRegReg(kOpPor, 3, 3, 2);
    e.vex66RegRegMem(kOpPand, 2, 0, rbp, pool(f, kPoolAbsMask));
    e.vex66RegRegMem(kOpPcmpeqd, 2, 2, rbp, pool(f, kPoolMaxFinite));
    e.vex66RegRegReg(kOpPor, 3, 3, 2);
    e.movReg32(r9, rcx);
    e.shlImm(rcx, 4);
    e.addReg64(rcx, rbp);
    const int32_t lanes = static_cast<int32_t>(f.laneMasks);
    uint64_t special;
    if (products) {
        e.vex66RegRegReg(kOpPandn, 4, 3, 4);
        e.vexOpMem(2, 1, 0x17, 4, 0, rcx, lanes);  // vptest: CF when every lane is ok
        special = e.jccPlaceholder(kCondAe);
    } else {
        e.vexOpMem(2, 1, 0x17, 3, 0, rcx, lanes);  // vptest: ZF when none is special
        special = e.jccPlaceholder(kCondNe);
    }
    // MAC: the sign bits, x highest (lanes reversed before the mask).
    e.vpermilps(3, 0, 0x1B);
    e.vmovmskps(rax, 3);
    e.andReg32(rax, r9);
    e.shlImm(rax, 4);
    // Status S, and in the sticky half the sign of any product.
    e.testReg32(rax, rax);
    e.setcc(kCondNe, rdx);
    e.andImm32(rdx, 1);
    e.addReg32(rdx, rdx);
    if (products) {
        e.vexPsRegRegReg(kOpXorps, 3, 5, 1);
        e.vpermilps(3, 3, 0x1B);
        e.vmovmskps(rcx, 3);
        e.andReg32(rcx, r9);
        e.setcc(kCondNe, rcx);
        e.andImm32(rcx, 1);
        e.shlImm(rcx, 17);
        e.orReg32(rdx, rcx);
    }
    // The slot of cycle + 4 (statusLow and sticky are written as one word pair).
    static_assert(offsetof(VuFlagRingSlot, sticky) == offsetof(VuFlagRingSlot, statusLow) + 2);
    const int32_t ring = static_cast<int32_t>(f.flagRing);
    auto slotField = [&](size_t field) { return ring + static_cast<int32_t>(field); };
    e.leaRegMem64(r8, r13, 4);
    vuJitRingSlotBase(e, r9, rcx, r8);
    e.btMemReg32(rbp, static_cast<int32_t>(f.flagRingMask), rcx);
    const uint64_t occupied = e.jccPlaceholder(kCondB);
    e.movStoreImm8(r9, slotField(offsetof(VuFlagRingSlot, kinds)), 0);
    e.patchRel32(occupied, e.here());
    e.orMemImm8(r9, slotField(offsetof(VuFlagRingSlot, kinds)), kVuRingMac | kVuRingStatus);
    e.movStore64(r9, slotField(offsetof(VuFlagRingSlot, ready)), r8);
    e.movStore16(r9, slotField(offsetof(VuFlagRingSlot, mac)), rax);
    e.movStore32(r9, slotField(offsetof(VuFlagRingSlot, statusLow)), rdx);
    e.btsMemReg32(rbp, static_cast<int32_t>(f.flagRingMask), rcx);
    e.xorReg32(rax, rax);  // ZF: queued
    e.ret();
    e.patchRel32(special, e.here());
    e.orImm32(rax, 1);  // ZF clear: the runtime finds them out
    e.ret();
}

}  // namespace

bool VuJit::emitSharedRoutines() {
    CodeWriter writer(*this);
    if (!writer.ok()) return false;
    VuEmitter& e = writer.emitter();
    const VuJitFieldOffsets& f = fieldOffsets;
    const int32_t vfOff = static_cast<int32_t>(f.vf);
    auto align16 = [&] {
        while (e.position & 15) e.byte(0xCC);
    };

    // exit: eax holds the exit code.
    exitStub = e.here();
    e.movStore64(rsi, static_cast<int32_t>(f.cycle), r13);
    e.movStore64(rbx, static_cast<int32_t>(f.regCycleMirror), r13);
    e.movStore32(rbp, static_cast<int32_t>(f.specialMask), r15);
    e.vmovupsLoad(6, rsp, kSavedXmm6);
    e.addImm64(rsp, kFrameSize);
    for (int n = 7; n >= 0; --n) e.pop(kCalleeSaved[n]);
    e.ret();

    align16();
    compileStub = e.here();
    e.movImm32(rax, 1);
    e.jumpTo(exitStub);

    // entry (ms_abi): rcx VectorUnit, rdx data memory, r8 budget end, r9 VuJit.
    align16();
    entryStub = reinterpret_cast<VuJitEntryFn>(e.here());
    for (uint8_t r : kCalleeSaved) e.push(r);
    e.addImm64(rsp, -kFrameSize);
    e.vmovupsStore(rsp, kSavedXmm6, 6);
    e.movReg64(rsi, rcx);
    e.movReg64(rdi, rdx);
    e.movReg64(r14, r8);
    e.movReg64(rbp, r9);
    e.leaRegMem64(rbx, rsi, vfOff);
    e.movLoad32(r12, rbp, static_cast<int32_t>(f.dataMask));
    e.movLoad64(r13, rsi, static_cast<int32_t>(f.cycle));
    e.movLoad32(r15, rbp, static_cast<int32_t>(f.specialMask));
    e.vbroadcastss(6, rbp, pool(f, kPoolExponentMask));
    e.movLoad32(rax, rbx, static_cast<int32_t>(f.regTpc));
    e.shrImm(rax, 3);
    e.andRegMem32(rax, rbp, static_cast<int32_t>(f.pairMask));
    e.movLoad64(rcx, rbp, static_cast<int32_t>(f.currentBlockTable));
    e.jmpMemIndex8(rcx, rax);

    align16();
    clampStubPrecise = e.here();
    emitClamp(e, f, true);
    align16();
    clampStubFast = e.here();
    emitClamp(e, f, false);

    // flag event: called from compiled code with the cycle in r13; keeps every
    // register compiled code may hold live (the call clobbers the ms_abi scratch set).
    align16();
    flagEventStub = e.here();
    {
        // The usual slot: an upper result's MAC and status, due now, with no division
        // finished before it. It lands here; anything else takes the full landing.
        constexpr uint8_t kFast[] = {rax, rcx, rdx, r8};
        for (uint8_t r : kFast) e.push(r);
        const int32_t ring = static_cast<int32_t>(f.flagRing);
        auto slotField = [&](size_t field) { return ring + static_cast<int32_t>(field); };
        vuJitRingSlotBase(e, rcx, rax, r13);
        e.cmpMemImm8(rcx, slotField(offsetof(VuFlagRingSlot, kinds)), kVuRingMac | kVuRingStatus);
        const uint64_t other = e.jccPlaceholder(kCondNe);
        e.cmpRegMem64(r13, rcx, slotField(offsetof(VuFlagRingSlot, ready)));
        const uint64_t notNow = e.jccPlaceholder(kCondNe);
        e.cmpMemImm8(rsi, static_cast<int32_t>(f.qPendingPending), 0);
        const uint64_t noQ = e.jccPlaceholder(kCondE);
        e.cmpRegMem64(r13, rsi, static_cast<int32_t>(f.qPendingReady));
        const uint64_t qFirst = e.jccPlaceholder(kCondA);
        e.patchRel32(noQ, e.here());
        e.movzxWordMem(rdx, rcx, slotField(offsetof(VuFlagRingSlot, mac)));
        e.movStore32(rbx, static_cast<int32_t>(f.regMac), rdx);
        // status = (sticky | low) << 6 | the old sticky bits | low
        e.movzxWordMem(r8, rcx, slotField(offsetof(VuFlagRingSlot, statusLow)));
        e.andImm32(r8, 0xF);
        e.movzxWordMem(rdx, rcx, slotField(offsetof(VuFlagRingSlot, sticky)));
        e.orReg32(rdx, r8);
        e.shlImm(rdx, 6);
        e.orReg32(rdx, r8);
        e.movLoad32(r8, rbx, static_cast<int32_t>(f.regStatus));
        e.andImm32(r8, 0xFF0);
        e.orReg32(rdx, r8);
        e.movStore32(rbx, static_cast<int32_t>(f.regStatus), rdx);
        e.movStoreImm8(rcx, slotField(offsetof(VuFlagRingSlot, kinds)), 0);
        e.btrMemReg32(rbp, static_cast<int32_t>(f.flagRingMask), rax);
        for (int n = 3; n >= 0; --n) e.pop(kFast[n]);
        e.ret();
        e.patchRel32(other, e.here());
        e.patchRel32(notNow, e.here());
        e.patchRel32(qFirst, e.here());
        for (int n = 3; n >= 0; --n) e.pop(kFast[n]);
    }
    constexpr uint8_t kScratch[] = {rax, rcx, rdx, r8, r9, r10, r11};
    for (uint8_t r : kScratch) e.push(r);  // rsp is 16-byte aligned after these seven
    e.addImm64(rsp, -(32 + 96));
    for (int x = 0; x < 6; ++x) e.vmovupsStore(rsp, 32 + 16 * x, static_cast<uint8_t>(x));
    e.movReg64(rcx, rsi);
    e.movReg64(rdx, r13);
    e.callAbs(reinterpret_cast<const void*>(&vuJitFlagEvent));
    for (int x = 0; x < 6; ++x) e.vmovupsLoad(static_cast<uint8_t>(x), rsp, 32 + 16 * x);
    e.addImm64(rsp, 32 + 96);
    for (int n = 6; n >= 0; --n) e.pop(kScratch[n]);
    e.ret();
    // transfer poll: one copy of the catch-up call for every pair's poll exit.
    align16();
    xgkickPollStub = e.here();
    {
        e.cmpMemImm8(rbp, static_cast<int32_t>(f.xgkickWatchValid), 0);
        const uint64_t step = e.jccPlaceholder(kCondE);
        e.cmpRegMem64(r13, rbp, static_cast<int32_t>(f.xgkickWatchUntil));
        const uint64_t done = e.jccPlaceholder(kCondB);
        e.patchRel32(step, e.here());
        e.addImm64(rsp, -40);  // home area, and rsp 16-byte aligned again at the call
        e.movReg64(rcx, rsi);
        e.movStore64(rsi, static_cast<int32_t>(f.cycle), r13);
        e.movStore32(rbp, static_cast<int32_t>(f.specialMask), r15);
        e.callAbs(reinterpret_cast<const void*>(&vuJitXgkickCatchUp));
        e.movLoad64(r13, rsi, static_cast<int32_t>(f.cycle));
        e.movLoad32(r15, rbp, static_cast<int32_t>(f.specialMask));
        e.addImm64(rsp, 40);
        e.patchRel32(done, e.here());
        e.ret();
    }
    for (int products = 0; products < 2; ++products) {
        align16();
        upperFlagsStub[products] = e.here();
        emitUpperFlags(e, f, products != 0);
    }
    align16();

    return writer.finish();
}

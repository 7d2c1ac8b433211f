// The runtime calls of compiled code, each against the stepper's own instruction code
// (or the block interpreters' rule where the two differ) from the same unit state.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "tests/vu/vu_encoder.h"
#include "tests/vu/vu_test_support.h"
#include "vu/jit/vu_jit.h"
#include "vu/jit/vu_jit_runtime.h"
#include "vu/vector_unit.h"
#include "vu/vu_float_rules.h"

using namespace vuenc;
using vutest::MxcsrGuard;

namespace {

uint32_t fb(float f) { return vuBitsOf(f); }

// One unit whose pair 0 is (lower, upper), with the analysis record compiled code reads.
struct Rig {
    // The unit keeps pointers to both buffers and the machine, so they are declared before it:
    // members are destroyed in reverse order, and the pointers stay good until the unit is gone.
    // For the same reason a Rig must be built in place and not copied.
    std::vector<uint8_t> data = std::vector<uint8_t>(0x4000);
    std::vector<uint8_t> micro = std::vector<uint8_t>(0x4000);
    vutest::FakeMachine machine;
    VectorUnit vu{1};
    // Refers into vu, so it has to be declared after it.
    VuJit& j = vu.jitState();
    Rig(uint32_t lowerWord, uint32_t upperWord) {
        vu.dataMem = data.data();
        vu.dataSize = static_cast<uint32_t>(data.size());
        vu.memory = &machine;
        // A pair is eight bytes with the lower word first, so the upper word goes in at offset 4.
        std::memcpy(&micro[0], &lowerWord, 4);
        std::memcpy(&micro[4], &upperWord, 4);
        uint8_t dead = 0;
        j.analysis[0] = VuJit::analyzePair(0, vu.decodePair(micro.data(), 0), 1, dead);
        // Far beyond the cycles these tests reach, so a runtime call that waits is not cut short.
        // The budget tests lower it themselves, for example to 104.
        j.budgetEnd = 1u << 20;
    }
    // Fills lanes from x onwards. A shorter list leaves the remaining lanes as they were, and more
    // than four values would run past the register.
    void setVf(int reg, std::initializer_list<uint32_t> lanes) {
        int k = 0;
        for (uint32_t v : lanes) vu.regs().vf[reg][k++] = v;
    }
    // The stepper's flag pipe and the compiled ring both land everything.
    void landAll() {
        // The largest possible cycle lands the ring's slots whatever their due cycle. The
        // stepper's flag entries are due four cycles after issue, so going 64 cycles on covers
        // them too. Compare cycles before calling this, because the unit's clock moves.
        j.commitFlagRing(vu, ~uint64_t{0});
        vu.advanceTo(vu.cycle + 64);
    }
};

TEST(VuJitRuntime, ClipMatchesTheStepper) {
    struct Case {
        uint32_t fs[3], ftw;
    };
    const Case cases[] = {
        {{fb(2), fb(-2), fb(0.5f)}, fb(1)},
        {{fb(-0.5f), 0x80000000u, 0}, 0x00400000u},  // ft.w with exponent 0 counts as 0x007FFFFF
        {{0x00700000u, 0x80700000u, 0x7F800000u}, 0x00000001u},
        {{0xFF800000u, fb(1), fb(-1)}, fb(-1)},
    };
    // Two rigs start from the same state; one goes through the runtime call and the other through
    // the stepper. The shadow is compared at once, but the clip flag register only after both
    // sides have landed their queued flags.
    for (const Case& c : cases) {
        Rig jit(kLNop, clip(1, 2)), step(kLNop, clip(1, 2));
        for (Rig* r : {&jit, &step}) {
            r->setVf(1, {c.fs[0], c.fs[1], c.fs[2], 0});
            r->setVf(2, {0, 0, 0, c.ftw});
            // The old 0x3F becomes 0xFC0 under the shift, so a lost or doubled shift shows in the
            // comparison along with the six new bits.
            r->vu.clipShadow = 0x3F;  // history shifts up by six
        }
        vuJitClip(&jit.vu, 0);
        step.vu.executeUpper(clip(1, 2));
        EXPECT_EQ(jit.vu.clipShadow, step.vu.clipShadow);
        // Issued at cycle 0, the flags are due at cycle 4. The slot index follows the low three
        // bits of the due cycle: further down, ready 5 shows up as mask bit 5.
        EXPECT_EQ(jit.j.flagRing.slots[4].ready, 4u);
        jit.landAll();
        step.landAll();
        EXPECT_EQ(jit.vu.regs().clipFlag, step.vu.regs().clipFlag) << std::hex << c.fs[0];
    }
}

TEST(VuJitRuntime, FcsetAndFssetMatchTheStepper) {
    for (uint32_t word : {fcset(0xABCDEF), fsset(0xFFF)}) {
        Rig jit(word, kUNop), step(word, kUNop);
        // A nonzero start value, 0b101010 in the low six bits, makes it visible if one side
        // changes status bits that the other keeps.
        for (Rig* r : {&jit, &step}) r->vu.regs().statusFlag = 0x2A;
        // Each of the two instructions has its own runtime call, while the stepper decodes the
        // word itself, so the test has to choose here.
        if (word == fcset(0xABCDEF)) vuJitFcset(&jit.vu, 0);
        else vuJitFsset(&jit.vu, 0);
        step.vu.executeLowerWord(word);
        jit.landAll();
        step.landAll();
        EXPECT_EQ(jit.vu.regs().clipFlag, step.vu.regs().clipFlag);
        EXPECT_EQ(jit.vu.regs().statusFlag, step.vu.regs().statusFlag);
        EXPECT_EQ(jit.vu.clipShadow, step.vu.clipShadow);
    }
}

TEST(VuJitRuntime, UpperFlagsMatchTheStepper) {
    // 0x6000 sets both rounding bits of MXCSR, which means toward zero. It must cover the sums
    // computed in this test as well, since they stand for what compiled code would have computed
    // under the same setting.
    MxcsrGuard rounding(0x6000);
    struct Case {
        uint32_t word, mode;
        uint32_t fs[4], ft[4], acc[4];
    };
    // In the first row x sums to zero, y is negative and z is 2^127 + 2^127, which overflows;
    // toward zero the host returns 0x7F7FFFFF there, not infinity. In the second row x leaves
    // -2^-149, a denormal. In the last two rows x multiplies 2^-64 by itself, and 2^-128 is below
    // the smallest normal 2^-126.
    const Case cases[] = {
        {add(XYZW, 3, 1, 2), 2, {fb(1), fb(-2), 0x7F000000u, fb(1)}, {fb(-1), fb(1), 0x7F000000u, 0x00800000u}, {}},
        {add(X | Z, 3, 1, 2), 2, {0x00800000u, fb(3), 0x80800000u, 0}, {0x80800001u, 0, 0x00000000u, 0}, {}},
        {mul(XYZW, 3, 1, 2), 2, {0x1F800000u, fb(2), fb(-3), 0}, {0x1F800000u, fb(0.5f), fb(0), fb(5)}, {}},
        {madd(XYZW, 3, 1, 2), 3, {0x1F800000u, fb(2), fb(-3), fb(1)}, {0x1F800000u, fb(2), fb(3), fb(1)},
         {0, fb(-4), fb(1), fb(-1)}},
    };
    for (const Case& c : cases) {
        Rig jit(kLNop, c.word), step(kLNop, c.word);
        for (Rig* r : {&jit, &step}) {
            r->setVf(1, {c.fs[0], c.fs[1], c.fs[2], c.fs[3]});
            r->setVf(2, {c.ft[0], c.ft[1], c.ft[2], c.ft[3]});
            std::memcpy(r->vu.regs().acc, c.acc, 16);
        }
        // Compiled code hands over the host result of the clamped operands.
        alignas(16) uint32_t result[4];
        // Mode 3 takes a fused multiply-add, so product and sum are rounded once. Mode 2 covers
        // the plain operations, where 0x28 in the low six bits of the word marks the add and
        // anything else in this table is a multiply.
        for (int k = 0; k < 4; ++k) {
            const float a = vuFloatOf(clampVuFloat(c.fs[k])), b = vuFloatOf(clampVuFloat(c.ft[k]));
            const float acc = vuFloatOf(clampVuFloat(c.acc[k]));
            float v = c.mode == 3 ? std::fma(a, b, acc) : 0.0f;
            if (c.mode == 2) v = (c.word & 0x3F) == 0x28 ? a + b : a * b;
            result[k] = vuBitsOf(v);
        }
        // The call changes result in place and queues the flags, so the array is both the input
        // and the value compared below.
        vuJitUpperFlags(&jit.vu, 0, result, c.mode);
        step.vu.executeUpper(c.word);
        // The dest field holds x in its highest bit, so lane 0 corresponds to mask value 8.
        const uint32_t dest = (c.word >> 21) & 15;
        // Lanes outside dest are skipped: result still holds a host value there, while the stepper
        // leaves VF3 alone.
        for (int k = 0; k < 4; ++k)
            if (vuLaneSelected(dest, k)) {
                EXPECT_EQ(result[k], step.vu.regs().vf[3][k]) << "lane " << k;
            }
        jit.landAll();
        step.landAll();
        EXPECT_EQ(jit.vu.regs().macFlag, step.vu.regs().macFlag) << std::hex << c.word;
        EXPECT_EQ(jit.vu.regs().statusFlag, step.vu.regs().statusFlag) << std::hex << c.word;
    }
}

// Lanes x and w are selected: infinity becomes the largest finite value and the negative denormal
// becomes negative zero. The same kinds of value in y and z must come back unchanged, because the
// caller may not have those lanes altered. Mode 0 also queues no flags, hence the empty ring.
TEST(VuJitRuntime, UpperFlagsFastModeOnlyClampsTheDestLanes) {
    Rig r(kLNop, add(X | W, 3, 1, 2));
    uint32_t result[4] = {0x7F800000u, 0xFF800000u, 0x00000001u, 0x80000001u};
    vuJitUpperFlags(&r.vu, 0, result, 0);
    EXPECT_EQ(result[0], 0x7F7FFFFFu);
    EXPECT_EQ(result[1], 0xFF800000u);
    EXPECT_EQ(result[2], 0x00000001u);
    EXPECT_EQ(result[3], 0x80000000u);
    EXPECT_EQ(r.j.flagRing.mask, 0u);
}

// The operand a goes into VF1.x and b into VF2.w, which are the fields the instruction words below
// select. The square root reads b alone.
struct DivCase {
    const char* name;
    uint32_t word, a, b;
};
class VuJitDiv : public ::testing::TestWithParam<DivCase> {};

TEST_P(VuJitDiv, WaitsForQAndMatchesTheStepper) {
    const DivCase& c = GetParam();
    MxcsrGuard rounding(0x6000);
    Rig jit(c.word, kUNop), step(c.word, kUNop);
    for (Rig* r : {&jit, &step}) {
        r->vu.cycle = 100;
        r->vu.regs().vf[1][0] = c.a;
        r->vu.regs().vf[2][3] = c.b;
        r->vu.queueQResult(fb(9), 3, 0x20);  // a division still in flight: ready at 103
    }
    vuJitDivOp(&jit.vu, 0);
    EXPECT_EQ(jit.vu.cycle, 103u);
    EXPECT_EQ(jit.vu.regs().q, fb(9));
    // The pending flag 0x20 lands together with its sticky copy six bits higher, 0x800, which
    // gives 0x820.
    EXPECT_EQ(jit.vu.regs().statusFlag & 0x820u, 0x820u);
    // Compiled code reads Q through this clamped copy, so it has to follow the register whenever a
    // result lands.
    EXPECT_EQ(jit.j.clampedQ, fb(9));
    // The stepper is brought to 103 first, so that both sides issue the new division in the same
    // cycle and their ready cycles can be compared directly.
    step.vu.advanceTo(103);
    step.vu.executeLowerWord(c.word);
    ASSERT_EQ(jit.vu.qPending.pending, 1);
    EXPECT_EQ(jit.vu.qPending.ready, step.vu.qPending.ready);
    EXPECT_EQ(jit.vu.qPending.value, step.vu.qPending.value);
    EXPECT_EQ(jit.vu.qPending.divFlags, step.vu.qPending.divFlags);
    // The extended opcode is split over bits 6 to 10 and bits 0 to 1. For the reciprocal square
    // root these are 14 and 2, and 14 * 4 + 2 = 0x3A, which takes 13 cycles; the divide and the
    // plain square root take 7.
    const uint32_t latency = ((c.word >> 6) & 0x1F) * 4 + (c.word & 3) == 0x3A ? 13 : 7;
    EXPECT_EQ(jit.vu.qPending.ready - jit.vu.cycle, latency);
}
INSTANTIATE_TEST_SUITE_P(
    Table, VuJitDiv,
    ::testing::Values(DivCase{"Div", div(1, 0, 2, 3), fb(1), fb(3)},
                      DivCase{"DivByZero", div(1, 0, 2, 3), fb(-1), 0},
                      DivCase{"ZeroByZero", div(1, 0, 2, 3), 0, 0x80000000u},
                      DivCase{"SqrtNegative", lowerScalar(0x39, 0, 0, 2, 3), 0, fb(-4)},
                      DivCase{"Rsqrt", rsqrt(1, 0, 2, 3), fb(1), fb(4)},
                      DivCase{"RsqrtByZero", rsqrt(1, 0, 2, 3), fb(-2), 0},
                      DivCase{"RsqrtNegative", rsqrt(1, 0, 2, 3), fb(1), fb(-16)}),
    [](const auto& info) { return std::string(info.param.name); });

// The earlier division would be ready at 110, but the budget ends at 104. The call has to stop
// waiting there and leave the pending slot alone, since queueing the new division would overwrite
// a result that has not landed.
TEST(VuJitRuntime, DivReturnsAtTheBudgetEndWithoutQueueing) {
    Rig r(div(1, 0, 2, 3), kUNop);
    r.vu.cycle = 100;
    r.vu.queueQResult(fb(9), 10, 0);
    r.j.budgetEnd = 104;
    vuJitDivOp(&r.vu, 0);
    EXPECT_EQ(r.vu.cycle, 104u);
    EXPECT_EQ(r.vu.qPending.ready, 110u);  // the old division, still in flight
}

struct EfuCase {
    const char* name;
    uint32_t ext, latency;
};
class VuJitEfu : public ::testing::TestWithParam<EfuCase> {};

TEST_P(VuJitEfu, WaitsForTheEfuAndQueuesPWithItsLatency) {
    const EfuCase& c = GetParam();
    MxcsrGuard rounding(0x6000);
    const uint32_t word = efu(c.ext, 1, 2);
    Rig jit(word, kUNop), step(word, kUNop);
    for (Rig* r : {&jit, &step}) {
        // For the operations on x, y and z, the squares 9 + 16 + 144 give 169, whose root is
        // exactly 13. The negative w matters to the four-lane sum.
        r->setVf(1, {fb(3), fb(4), fb(12), fb(-2)});
        r->vu.cycle = 50;
        r->vu.queuePResult(fb(7), 5);  // busy until 54, lands at 55
    }
    // The call waits until the unit is free at 54, one cycle before the old result lands. Old and
    // new results are therefore in the P pipe together, which is why two entries are looked at
    // below.
    vuJitEfuOp(&jit.vu, 0);
    EXPECT_EQ(jit.vu.cycle, 54u);
    step.vu.advanceTo(54);
    step.vu.executeLowerWord(word);
    ASSERT_EQ(jit.vu.pPipeMask, step.vu.pPipeMask);
    // The old entry is recognised by its ready cycle of 55. The new one cannot be confused with
    // it, because even the shortest latency gives 54 + 11 = 65.
    for (int n = 0; n < 2; ++n)
        if ((jit.vu.pPipeMask & (1u << n)) && jit.vu.pPipe[n].ready != 55) {  // the new result
            EXPECT_EQ(jit.vu.pPipe[n].ready, step.vu.pPipe[n].ready);
            EXPECT_EQ(jit.vu.pPipe[n].ready - jit.vu.cycle, c.latency);
            // For 0x76 the two sides add the lanes in different orders and may round differently,
            // so the value is left to the separate test below; its timing is still checked here.
            if (c.ext != 0x76) {
                EXPECT_EQ(jit.vu.pPipe[n].value, step.vu.pPipe[n].value);
            }
        }
    EXPECT_EQ(jit.vu.efuBusyUntil, step.vu.efuBusyUntil);
}
INSTANTIATE_TEST_SUITE_P(Table, VuJitEfu,
                         ::testing::Values(EfuCase{"Esadd", 0x70, 11}, EfuCase{"Ersadd", 0x71, 18},
                                           EfuCase{"Eleng", 0x72, 18}, EfuCase{"Erleng", 0x73, 24},
                                           EfuCase{"Esum", 0x76, 12}, EfuCase{"Esqrt", 0x78, 12},
                                           EfuCase{"Ersqrt", 0x79, 18}, EfuCase{"Ercpr", 0x7A, 12}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(VuJitRuntime, EsumAddsInTheBlockInterpretersOrder) {
    MxcsrGuard rounding(0x6000);
    Rig r(efu(0x76, 1, 0), kUNop);
    // Toward zero, (((0 + x) + y) + z) + w gives 0 (the stepper); (w + z) + (y + x) gives 1.
    r.setVf(1, {fb(1), fb(16777216.0f), fb(1), fb(-16777216.0f)});
    // Here y + x is 16777217, which a float cannot hold and which is cut to 16777216, while w + z
    // is exactly -16777215. Their sum is 1. Taken left to right, both ones are lost against
    // 16777216 and the result is 0.
    vuJitEfuOp(&r.vu, 0);
    // The call above leaves the sum in the pipe; the register changes when the entry is retired.
    vuJitRetireP(&r.vu, 1);
    EXPECT_EQ(r.vu.regs().p, fb(1));
}

TEST(VuJitRuntime, WaitpLandsTheLastP) {
    Rig r(kWaitp, kUNop);
    r.vu.cycle = 10;
    r.vu.queuePResult(fb(2), 12);
    // Unlike an arithmetic EFU operation, which waits for the unit to be free, this waits for the
    // result itself: 10 + 12 = 22, not 21. The pipe is empty afterwards.
    vuJitEfuOp(&r.vu, 0);
    EXPECT_EQ(r.vu.cycle, 22u);
    EXPECT_EQ(r.vu.regs().p, fb(2));
    EXPECT_EQ(r.vu.pPipeMask, 0u);
}

TEST(VuJitRuntime, FtoiMatchesTheStepper) {
    MxcsrGuard rounding(0x6000);
    // 2147483520 is the largest float below 2^31, so it fits without scaling but not with it. With
    // fifteen fraction bits 65535.9 still fits, while -131072 becomes -2^32 and has to saturate.
    const uint32_t lanes[][4] = {
        {fb(3.0e9f), fb(-3.0e9f), fb(2147483520.0f), fb(-1.5f)},
        {0x7F800000u, 0xFF800000u, 0x00000001u, fb(1.99f)},
        {fb(-0.5f), fb(65535.9f), fb(-131072.0f), 0x80000000u},
    };
    for (uint32_t variant = 0; variant < 4; ++variant)
        for (const auto& v : lanes) {
            const uint32_t word = upperExt(0x14 + variant, XYZW, 1, 3);
            Rig jit(kLNop, word), step(kLNop, word);
            for (Rig* r : {&jit, &step}) r->setVf(1, {v[0], v[1], v[2], v[3]});
            // The call hands its lanes back through out, so they are compared with the stepper's
            // VF3, not with the register of the other rig.
            uint32_t out[4];
            vuJitFtoi(&jit.vu, 0, out);
            step.vu.executeUpper(word);
            for (int k = 0; k < 4; ++k) EXPECT_EQ(out[k], step.vu.regs().vf[3][k]) << variant << " lane " << k;
        }
}

TEST(VuJitRuntime, RandomOpsMatchTheStepper) {
    const uint32_t words[] = {lowerExt(0x40, XYZW, 4, 0), lowerExt(0x41, X | Z, 4, 0), lowerScalar(0x42, 1, 2, 0, 0),
                              lowerScalar(0x43, 1, 1, 0, 0)};
    // 0x3F800007: bits 4 and 22 equal (both 0); 0x3FC00010: equal (both 1); 0x3F800010: differ.
    for (uint32_t rValue : {0x3F800007u, 0x3FC00010u, 0x3F800010u})
        for (uint32_t word : words) {
            Rig jit(word, kUNop), step(word, kUNop);
            for (Rig* r : {&jit, &step}) {
                r->vu.regs().r = rValue;
                r->setVf(1, {0x12345678u, 0xCAFEBABEu, 0x0F0F0F0Fu, 1});
            }
            uint32_t out[4] = {};
            vuJitRandomOp(&jit.vu, 0, out);
            step.vu.executeLowerWord(word);
            EXPECT_EQ(jit.vu.regs().r, step.vu.regs().r) << std::hex << word << " " << rValue;
            // The first two words deliver R to a vector register, the other two just change R. All
            // four lanes of out are filled even for the X | Z word, so applying dest is up to the
            // caller.
            if (word == words[0] || word == words[1]) {
                for (int k = 0; k < 4; ++k) EXPECT_EQ(out[k], jit.vu.regs().r);
            }
        }
    // RNEXT with bits 4 and 22 equal: the fraction moves up one with bit 0 clear.
    Rig r(words[0], kUNop);
    r.vu.regs().r = 0x3F800007u;
    uint32_t out[4];
    vuJitRandomOp(&r.vu, 0, out);
    EXPECT_EQ(r.vu.regs().r, 0x3F80000Eu);
}

// A GIF packet at data quadword 0: a PACKED tag of `nloop` quadwords with EOP, then data.
void putPacket(std::vector<uint8_t>& data, uint32_t at, uint32_t nloop) {
    const uint64_t tag = nloop | (1ull << 15) | (1ull << 60);  // NREG 1, FLG 0
    // Eight bytes are copied, the low half of the tag. The upper half keeps what is in memory,
    // which is zero in a fresh Rig.
    std::memcpy(&data[at], &tag, 8);
    // The pattern does not repeat within 256 bytes, so neighbouring quadwords differ. There is no
    // wrap: tag and data must fit below the end of the buffer.
    for (uint32_t n = 0; n < nloop * 16; ++n) data[at + 16 + n] = static_cast<uint8_t>(n * 7 + 1);
}

TEST(VuJitRuntime, XgkickCatchUpMatchesPerCycleSteps) {
    // Tag and data are four quadwords at two cycles each, less the one paid by the start, so the
    // transfer takes 7 cycles. Gaps from 1 to 12 therefore stop in its middle, exactly at its end
    // and beyond it.
    for (uint64_t gap = 1; gap <= 12; ++gap) {
        Rig jit(xgkick(1), kUNop), step(xgkick(1), kUNop);
        for (Rig* r : {&jit, &step}) {
            putPacket(r->data, 0, 3);
            r->vu.cycle = 20;
            r->vu.startXgkick(0);
        }
        // Marks the cycle up to which the transfer has been paid for. The catch-up pays the
        // difference to the current cycle and then moves the mark, so it has to begin at the start
        // cycle.
        jit.j.xgkickWatchCycle = 20;
        for (uint64_t n = 0; n < gap; ++n) {
            ++step.vu.cycle;
            step.vu.xgkick();
        }
        jit.vu.cycle += gap;
        vuJitXgkickCatchUp(&jit.vu);
        EXPECT_EQ(jit.vu.xgkickActive, step.vu.xgkickActive) << gap;
        EXPECT_EQ(jit.vu.xgkickCopied, step.vu.xgkickCopied) << gap;
        EXPECT_EQ(jit.vu.xgkickCredit, step.vu.xgkickCredit) << gap;
        EXPECT_EQ(jit.machine.packets.size(), step.machine.packets.size()) << gap;
        EXPECT_EQ(jit.j.xgkickWatchCycle, jit.vu.cycle);
    }
}

TEST(VuJitRuntime, PlanXgkickWatchesTheNextRead) {
    Rig r(xgkick(1), kUNop);
    putPacket(r.data, 0x100, 4);
    r.vu.cycle = 30;
    // The start address counts quadwords, so 0x10 is byte address 0x100, where the packet was put.
    r.vu.startXgkick(0x10);
    r.j.xgkickWatchCycle = 30;
    r.j.planXgkick(r.vu);
    // The tag first: one quadword, read when the credit reaches 2.
    EXPECT_EQ(r.j.xgkickWatchValid, 1u);
    EXPECT_EQ(r.j.xgkickWatchStart, 0x100u);
    EXPECT_EQ(r.j.xgkickWatchEnd, 0x110u);
    EXPECT_EQ(r.j.xgkickWatchUntil, 31u);
    r.vu.cycle = 31;
    vuJitXgkickCatchUp(&r.vu);
    // Then the tag's data in bulk.
    EXPECT_EQ(r.j.xgkickWatchStart, 0x110u);
    EXPECT_EQ(r.j.xgkickWatchEnd, 0x150u);
    // Reading the tag at 31 used up the credit, so two more cycles pass before the data can be
    // read.
    EXPECT_EQ(r.j.xgkickWatchUntil, 33u);
    // A range that wraps past the end of data memory is not watched.
    Rig w(xgkick(1), kUNop);
    putPacket(w.data, 0x3FF0, 0);
    // 0x3FF is the last quadword of data memory, at byte 0x3FF0. Another 0x40 bytes from there
    // would reach 0x4030, past the end at 0x4000.
    w.vu.startXgkick(0x3FF);
    w.vu.xgkickTagEnd = 0x40;  // the tag's data runs past the end of data memory
    w.vu.xgkickCopied = 0;
    w.j.planXgkick(w.vu);
    EXPECT_EQ(w.j.xgkickWatchValid, 0u);
    Rig idle(xgkick(1), kUNop);
    idle.j.planXgkick(idle.vu);
    EXPECT_EQ(idle.j.xgkickWatchValid, 0u);
}

TEST(VuJitRuntime, XgkickFinishesTheActiveTransferThenStartsTheNext) {
    Rig r(xgkick(1), kUNop);
    putPacket(r.data, 0, 2);
    putPacket(r.data, 0x200, 1);
    r.vu.regs().vi[1] = 0x20;
    r.vu.cycle = 5;
    r.vu.startXgkick(0);
    r.j.xgkickWatchCycle = 5;
    r.j.planXgkick(r.vu);
    // The call drains the running packet first, and that moves the clock. Only then does it start
    // the one VI1 points to, quadword 0x20 or byte 0x200, so the new start cycle is 10 and not 5.
    vuJitXgkick(&r.vu, 0);
    ASSERT_EQ(r.machine.packets.size(), 1u);
    EXPECT_EQ(r.machine.packets[0].bytes.size(), 48u);
    EXPECT_EQ(r.vu.xgkickActive, 1);
    EXPECT_EQ(r.vu.xgkickAddress, 0x200u);
    EXPECT_EQ(r.vu.xgkickStartCycle, r.vu.cycle);
    EXPECT_EQ(r.j.xgkickWatchCycle, r.vu.cycle);
    EXPECT_EQ(r.vu.cycle, 10u);  // three quadwords at two cycles each, the first paid half by the start

    // With the budget at its end nothing new starts.
    Rig b(xgkick(1), kUNop);
    // Nine quadwords need 17 cycles, so the budget of 4 runs out while the call is still waiting
    // for the first transfer.
    putPacket(b.data, 0, 8);
    b.vu.startXgkick(0);
    b.j.budgetEnd = 4;
    vuJitXgkick(&b.vu, 0);
    EXPECT_EQ(b.vu.cycle, 4u);
    EXPECT_EQ(b.vu.xgkickAddress, 0u);
}

TEST(VuJitRuntime, SyncAllLandsEverythingAndStops) {
    Rig r(kLNop, kUNop);
    r.vu.cycle = 10;
    r.vu.maxVfReady = 14;
    r.vu.maxViReady = 12;
    r.vu.queueFlagRingUpper(r.j.flagRing, 0x8, 1, 0);  // ready 14
    r.vu.cycle = 12;
    r.vu.queueFlagRingClipSet(r.j.flagRing, 0x77);      // ready 16
    r.vu.queueQResult(fb(5), 7, 0);                     // ready 19
    r.vu.queuePResult(fb(6), 11);                       // ready 23
    // The latest event decides where the clock ends: registers are ready at 14, the clip flags at
    // 16, Q at 19 and P at 23.
    vuJitSyncAll(&r.vu);
    EXPECT_EQ(r.j.stopRequest, 1u);
    EXPECT_EQ(r.vu.cycle, 23u);
    EXPECT_EQ(r.j.flagRing.mask, 0u);
    EXPECT_EQ(r.vu.regs().macFlag, 0x8u);
    EXPECT_EQ(r.vu.regs().clipFlag, 0x77u);
    EXPECT_EQ(r.vu.regs().q, fb(5));
    EXPECT_EQ(r.vu.regs().p, fb(6));
}

TEST(VuJitRuntime, SpillGivesOnePipeSlotPerKindAndDropsWhenFull) {
    Rig r(kLNop, kUNop);
    r.vu.cycle = 40;
    r.vu.queueFlagRingUpper(r.j.flagRing, 0x1234, 0x5, 0x3);
    // Queued in the same cycle as the upper result, so both share the ring slot for cycle 44. The
    // spill must still give them separate pipe entries; with the clip set due at 45 that makes
    // three.
    r.vu.queueFlagRingStatusSet(r.j.flagRing, 0xFC0);
    r.vu.cycle = 41;
    r.vu.queueFlagRingClipSet(r.j.flagRing, 0x1F);
    r.j.spillFlagRing(r.vu);
    EXPECT_EQ(r.j.flagRing.mask, 0u);
    EXPECT_EQ(__builtin_popcount(r.vu.flagPipeMask), 3);
    for (int n = 0; n < 8; ++n) {
        if (!(r.vu.flagPipeMask & (1u << n))) continue;
        const VuFlagPipeEntry& e = r.vu.flagPipe[n];
        // The stepper lands an entry by its ready cycle, so the four-cycle distance from issue has
        // to survive the move out of the ring.
        EXPECT_EQ(e.issue + 4, e.ready);
        if (e.setsMac) {
            EXPECT_EQ(e.mac, 0x1234u);
        }
    }
    r.vu.advanceTo(50);
    EXPECT_EQ(r.vu.regs().macFlag, 0x1234u);
    EXPECT_EQ(r.vu.regs().clipFlag, 0x1Fu);

    // A full pipe: the spill drops the slots without a fault.
    Rig full(kLNop, kUNop);
    // Claims all eight entries, so the slot spilled next finds none free.
    for (int n = 0; n < 8; ++n) ASSERT_NE(full.vu.claimFlagPipeEntry(100), nullptr);
    full.vu.queueFlagRingClipSet(full.j.flagRing, 0x1F);
    full.j.spillFlagRing(full.vu);
    EXPECT_EQ(full.j.flagRing.mask, 0u);
    EXPECT_EQ(full.vu.halted, 0);
}

TEST(VuJitRuntime, CommitIsOldestFirstUpToTheCycle) {
    Rig r(kLNop, kUNop);
    r.vu.cycle = 0;
    r.vu.queueFlagRingStatusSet(r.j.flagRing, 0x040);   // ready 4
    r.vu.cycle = 1;
    r.vu.queueFlagRingUpper(r.j.flagRing, 0x1, 0x1, 0);  // ready 5
    r.vu.cycle = 3;
    // The limit is the argument and not the unit's clock, which is still 3. The slot due at 5 has
    // to stay queued.
    r.j.commitFlagRing(r.vu, 4);
    EXPECT_EQ(r.vu.regs().statusFlag, 0x040u);
    EXPECT_EQ(r.j.flagRing.mask, 1u << 5);
    r.j.commitFlagRing(r.vu, 5);
    // The upper result writes 0x1 into the low bits and also ORs it in six bits higher as sticky
    // 0x40. The 0x040 set before remains, so the register reads 0x041.
    EXPECT_EQ(r.vu.regs().statusFlag, 0x040u | 0x1u | (0x1u << 6));
    EXPECT_EQ(r.vu.regs().macFlag, 0x1u);
}

}  // namespace

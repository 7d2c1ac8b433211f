// The pending-result pools and their timing, the binding and pair analysis, and whole
// microprograms with hand-counted cycles (on the interpreted road unless a test picks
// the reference stepper).
#include <gtest/gtest.h>

#include <string>

#include "gs/gs_core.h"
#include "gs/gs_memory.h"
#include "tests/gs/gif_packet_builder.h"
#include "tests/gs/recording_backend.h"
#include "tools/vu_encoder.h"
#include "tests/vu/vu_test_support.h"
#include "vu/jit/vu_jit.h"
#include "vu/vu_analysis.h"

using namespace vutest;
using namespace vuenc;

namespace {

uint32_t fb(float f) { return vuBitsOf(f); }

// A VU1 (or VU0) with its machine, micro and data memory, run through startProgram.
struct Program {
    FakeMachine machine;
    std::vector<uint8_t> data = std::vector<uint8_t>(0x4000);
    VectorUnit vu;
    explicit Program(int unit = 1) : vu(unit) {}
    std::vector<uint8_t>& micro() { return machine.micro[vu.unitIndex]; }
    void put(uint32_t index, uint32_t lowerWord, uint32_t upperWord = kUNop) {
        putPair(micro(), index, lowerWord, upperWord);
        ++machine.version[vu.unitIndex];
    }
    void run(uint32_t budget = 0x10000) {
        vu.startProgram(micro().data(), static_cast<uint32_t>(micro().size()), data.data(),
                        static_cast<uint32_t>(data.size()), nullptr, &machine, 0, 0, 0, budget);
    }
    void putWord(uint32_t address, uint32_t v) { std::memcpy(&data[address], &v, 4); }
    uint32_t word(uint32_t address) const {
        uint32_t v;
        std::memcpy(&v, &data[address], 4);
        return v;
    }
};

// --- flags and their timing --------------------------------------------------------------

TEST(FlagTiming, FsandSeesAnFmacResultFourCyclesLater) {
    Program p;
    p.put(0, kLNop, add(X, 3, 0, 0));  // 0 + 0: Z
    for (uint32_t k = 1; k <= 4; ++k) p.put(k, fsand(k, 0x001));
    p.put(5, kLNop, kUNop | kE);
    p.put(6, kLNop);
    p.run();
    EXPECT_EQ(p.vu.regs().vi[1], 0u);
    EXPECT_EQ(p.vu.regs().vi[2], 0u);
    EXPECT_EQ(p.vu.regs().vi[3], 0u);
    EXPECT_EQ(p.vu.regs().vi[4], 1u);
    EXPECT_EQ(p.vu.cycle, 7u);
    EXPECT_EQ(p.vu.regs().statusFlag, 0x041u);  // Z and ZS
}

TEST(FlagTiming, FssetReplacesTheStatusOfItsOwnPair) {
    // Nothing reads the MAC flag, so the interpreter keeps it only while it executes
    // every upper instruction (a budget under 4096); the stepper always does.
    for (bool stepper : {true, false}) {
        Program p;
        StepperOnlyOps ops;
        if (stepper) {
            p.vu.setStepperOps(&ops);
            keepInterpreted(p.vu);
        }
        p.put(0, fsset(0xFFF), add(X, 3, 0, 0));
        p.put(1, kLNop, kUNop | kE);
        p.put(2, kLNop);
        p.run(stepper ? 0x10000 : 4000);
        EXPECT_EQ(p.vu.regs().statusFlag, 0xFC0u) << stepper;
        EXPECT_EQ(p.vu.regs().macFlag, 0x8u) << stepper;  // the MAC result stays
    }
}

TEST(FlagTiming, FcsetReplacesTheClipOfItsOwnPairAndClipsShiftTheHistory) {
    Program p;
    p.vu.regs().vf[1][0] = fb(3);
    p.vu.regs().vf[2][3] = fb(1);
    p.put(0, kLNop, clip(1, 2));                // +x
    p.put(1, kLNop, clip(2, 1));                // fs = (0,0,0,1) against 3: nothing
    for (uint32_t k = 2; k <= 4; ++k) p.put(k, kLNop);
    p.put(5, fcget(1));
    p.put(6, fcset(0x123456), clip(1, 2));
    p.put(7, kLNop, kUNop | kE);
    p.put(8, kLNop);
    p.run();
    EXPECT_EQ(p.vu.regs().vi[1], 0x040u);  // the older judgement shifted up by 6
    EXPECT_EQ(p.vu.regs().clipFlag, 0x123456u);
    EXPECT_EQ(p.vu.clipShadow, 0x123456u);
}

TEST(FlagTiming, DivisionFlagsLandWithQ) {
    for (bool zeroNumerator : {false, true}) {
        Program p;
        p.vu.regs().vf[1][0] = zeroNumerator ? 0 : fb(1);
        p.put(0, div(1, 0, 2, 0));
        p.put(1, kWaitq);
        p.put(2, fsand(1, 0xFFF), kUNop | kE);
        p.put(3, kLNop);
        p.run();
        // DIV at 0, Q at 7: WAITQ issues at 7, then 8 and the delay slot at 9.
        EXPECT_EQ(p.vu.cycle, 10u);
        EXPECT_EQ(p.vu.regs().q, 0x7F7FFFFFu);
        EXPECT_EQ(p.vu.regs().statusFlag & 0xC30, zeroNumerator ? 0x410u : 0x820u);
    }
}

// --- pools ---------------------------------------------------------------------------------

TEST(Pools, ADelayedViLoadLosesToALaterIntegerWrite) {
    Program p;
    p.putWord(0, 7);
    p.put(0, ilw(X, 3, 0, 0));
    p.put(1, iaddiu(3, 0, 5));
    p.put(2, kLNop, kUNop | kE);
    p.put(3, kLNop);
    p.run();
    EXPECT_EQ(p.vu.regs().vi[3], 5u);
    EXPECT_EQ(p.vu.viWriteQueueMask, 0u);
}

TEST(Pools, ADelayedVfWriteLandsOnlyWhileItsStampIsTheLast) {
    VectorUnit vu(1);
    const uint32_t a[4] = {1, 2, 3, 4}, b[4] = {9, 9, 9, 9};
    vu.queueVfWrite(5, XYZW, a, 4);
    vu.queueVfWrite(5, X, b, 2);
    vu.advanceTo(2);
    EXPECT_EQ(vu.regs().vf[5][0], 9u);
    vu.advanceTo(4);
    EXPECT_EQ(vu.regs().vf[5][0], 9u);  // the older write lost x
    EXPECT_EQ(vu.regs().vf[5][1], 2u);
    vu.queueVfWrite(0, XYZW, a, 1);  // VF0 and mask 0: nothing
    vu.queueVfWrite(6, 0, a, 1);
    EXPECT_EQ(vu.vfWriteQueueMask, 0u);
}

TEST(Pools, AStoreDuringXgkickLandsOneCycleLateAndLaterStoresQueueBehind) {
    std::vector<uint8_t> data(0x4000);
    VectorUnit vu(1);
    vu.dataMem = data.data();
    vu.dataSize = 0x4000;
    vu.startXgkick(0x100);
    const uint32_t v[4] = {1, 2, 3, 4};
    vu.storeQuadword(0x40, v, XYZW);
    EXPECT_EQ(data[0x40], 0);
    vu.xgkickActive = 0;  // the transfer ends; the queued store is still ahead
    const uint32_t w[4] = {5, 6, 7, 8};
    vu.storeQuadword(0x50, w, X);
    EXPECT_EQ(vu.storeQueueMask, 3u);
    vu.stepCycle();
    EXPECT_EQ(data[0x40], 1);
    EXPECT_EQ(data[0x50], 5);
    EXPECT_EQ(data[0x54], 0);
    EXPECT_EQ(vu.storeQueueMask, 0u);
    // Out of range: dropped.
    vu.storeQuadword(0x3FF8, v, XYZW);
    EXPECT_EQ(data[0x3FF8], 0);
}

// Counts retirement passes of the real set.
class CountingOps : public VuCoreStepperOps {
public:
    int retires = 0, binds = 0;
    void retirePipelines(VectorUnit& vu) override {
        ++retires;
        VuCoreStepperOps::retirePipelines(vu);
    }
    void bindProgram(VectorUnit& vu, const uint8_t* micro, uint32_t size, VuMachinePort* m, uint64_t v) override {
        ++binds;
        VuCoreStepperOps::bindProgram(vu, micro, size, m, v);
    }
};

TEST(Pools, AdvanceJumpsUnlessTwoPoolsMustLandInOrder) {
    CountingOps ops;
    VectorUnit vu(1);
    vu.setStepperOps(&ops);
    vu.queueQResult(fb(2), 7, 0x10);
    vu.advanceTo(100);
    EXPECT_EQ(vu.cycle, 100u);
    EXPECT_EQ(vu.regs().q, fb(2));
    EXPECT_EQ(vu.regs().statusFlag, 0x410u);  // landed once
    EXPECT_EQ(ops.retires, 0);                // the jump retires directly, no idle steps

    const uint32_t v[4] = {1, 1, 1, 1};
    vu.queueVfWrite(3, XYZW, v, 50);
    vu.cycle = 100;
    vu.queueLowerVfResult(4, XYZW, v, false);
    vu.advanceTo(200);
    EXPECT_EQ(vu.cycle, 200u);
    EXPECT_EQ(ops.retires, 50);  // one idle step per cycle while something is pending (101..150)
    EXPECT_EQ(vu.regs().vf[4][0], 1u);
    EXPECT_EQ(vu.regs().vf[3][0], 1u);
}

struct FaultCase {
    const char* name;
    void (*fill)(VectorUnit&);
    const char* printed;
};
void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }
class PoolFaults : public testing::TestWithParam<FaultCase> {};

TEST_P(PoolFaults, AreReportedWithTheirCode) {
    std::vector<uint8_t> data(0x4000);
    VectorUnit vu(1);
    vu.dataMem = data.data();
    vu.dataSize = 0x4000;
    testing::internal::CaptureStderr();
    GetParam().fill(vu);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(vu.halted, 1);
    EXPECT_NE(log.find("[VU1 reserved lower]"), std::string::npos) << log;
    EXPECT_NE(log.find(std::string("instruction=0x") + GetParam().printed + "\n"), std::string::npos) << log;
}

const uint32_t kValue[4] = {1, 2, 3, 4};
INSTANTIATE_TEST_SUITE_P(
    Table, PoolFaults,
    testing::Values(
        FaultCase{"Fsset", [](VectorUnit& vu) { for (int n = 0; n < 9; ++n) vu.queueStatusSet(0xFC0); }, "fffffffe"},
        FaultCase{"Store",
                  [](VectorUnit& vu) {
                      vu.startXgkick(0);
                      for (int n = 0; n < 9; ++n) vu.storeQuadword(0x100, kValue, XYZW);
                  },
                  "fffffffc"},
        FaultCase{"Fcset", [](VectorUnit& vu) { for (int n = 0; n < 9; ++n) vu.queueClipSet(1); }, "fffffffa"},
        FaultCase{"P", [](VectorUnit& vu) { for (int n = 0; n < 3; ++n) vu.queuePResult(0, 11); }, "fffffff9"},
        FaultCase{"VfWrite", [](VectorUnit& vu) { for (int n = 0; n < 17; ++n) vu.queueVfWrite(1, XYZW, kValue, 4); },
                  "fffffff7"},
        FaultCase{"ViWrite", [](VectorUnit& vu) { for (int n = 0; n < 9; ++n) vu.queueViWrite(1, 1, 4); },
                  "fffffff6"}),
    [](const testing::TestParamInfo<FaultCase>& i) { return std::string(i.param.name); });

TEST(FlagRing, ApplyCommitAndSpill) {
    VectorUnit vu(1);
    VuFlagRing ring{};
    vu.queueFlagRingUpper(ring, 0x8, 0x1, 0x2);
    vu.queueFlagRingStatusSet(ring, 0xFFF);  // replaces the status update of its own pair
    vu.cycle = 1;
    vu.queueFlagRingClip(ring, 0x3);
    vu.cycle = 0;
    vu.commitFlagRing(ring, 4);
    EXPECT_EQ(vu.regs().macFlag, 0x8u);
    EXPECT_EQ(vu.regs().statusFlag, 0xFC0u);
    EXPECT_EQ(vu.regs().clipFlag, 0u);
    EXPECT_EQ(ring.mask, 1u << 5);
    vu.spillFlagRing(ring);
    EXPECT_EQ(ring.mask, 0u);
    ASSERT_EQ(vu.flagPipeMask, 1u);
    EXPECT_EQ(vu.flagPipe[0].ready, 5u);
    EXPECT_EQ(vu.flagPipe[0].issue, 1u);
    EXPECT_EQ(vu.flagPipe[0].clip, 0x3u);
    vu.advanceTo(5);
    EXPECT_EQ(vu.regs().clipFlag, 0x3u);
}

// --- binding and analysis --------------------------------------------------------------------

TEST(Binding, RunsOnlyWhenTheProgramChanged) {
    Program p;
    CountingOps ops;
    p.vu.setStepperOps(&ops);
    p.put(0, kLNop, kUNop | kE);
    p.run();
    p.run();
    EXPECT_EQ(ops.binds, 1);
    ++p.machine.version[1];
    p.run();
    EXPECT_EQ(ops.binds, 2);
    p.vu.startProgram(p.micro().data(), 0x2000, p.data.data(), 0x4000, nullptr, &p.machine, 0, 0, 0, 100);
    EXPECT_EQ(ops.binds, 3);
    EXPECT_EQ(p.vu.boundMicroSize, 0x2000u);
}

TEST(Binding, FlagNeedsFollowTheProgramAndTheUnit) {
    for (int unit : {0, 1}) {
        Program p(unit);
        p.put(0, kLNop, add(X, 3, 1, 2));
        p.put(1, kLNop, kUNop | kE);
        p.vu.bindProgram(p.micro().data(), static_cast<uint32_t>(p.micro().size()), &p.machine, 1);
        const VuJit& j = p.vu.jitState();
        EXPECT_EQ(j.programReadsFlags, unit == 0 ? 1 : 0);
        for (uint32_t n = 0; n < p.micro().size() / 8; ++n)
            ASSERT_EQ(j.analysis[n].pairFlags & kPairFlagsNeeded, unit == 0 ? kPairFlagsNeeded : 0) << n;
    }
    // With a status read, only the producer whose result it sees is needed.
    Program p;
    p.put(0, kLNop, add(X, 3, 1, 2));
    p.put(1, kLNop, add(X, 4, 1, 2));
    p.put(5, fsand(1, 0x00F));
    p.put(6, kLNop, kUNop | kE);
    p.vu.bindProgram(p.micro().data(), 0x4000, &p.machine, 1);
    const VuJit& j = p.vu.jitState();
    EXPECT_EQ(j.analysis[0].pairFlags & kPairFlagsNeeded, 0);
    EXPECT_EQ(j.analysis[1].pairFlags & kPairFlagsNeeded, kPairStatusNeeded);
}

TEST(Binding, SizesAndDeadResults) {
    Program p;
    std::vector<uint8_t> big(0x4008);
    putPair(big, 2047, kLNop, kUNop);
    putPair(big, 0, lq(XYZW, 1, 0, 0), maddbc(0, 0, 3, 1, 2));
    p.vu.bindProgram(big.data(), 0x4008, &p.machine, 1);
    const VuJit& j = p.vu.jitState();
    EXPECT_EQ(j.deadResult[2047], 3);
    EXPECT_EQ(j.deadResult[0], 0);
    // MADDx with dest 0 writes nothing and reads no ACC.
    EXPECT_NE(j.analysis[0].pairFlags & kPairUpperNoWrite, 0);
    EXPECT_EQ(j.analysis[0].accReadMask, 0);
    EXPECT_EQ(j.analysis[0].lowerKind, kVuLowerLq);
    EXPECT_EQ(j.analysis[0].lowerVfDest, 1);
    EXPECT_EQ(j.analysis[0].lowerVfLatency, 4);
}

TEST(Pools, AdvanceLandsTwoFlagResultsInTheirOrderNotTheirSlots) {
    VectorUnit vu(1);
    vu.cycle = 10;
    // The later result holds the lower entry (a free slot is reused): a jump that lands
    // entries by index would let the earlier one win.
    VuFlagPipeEntry* later = vu.claimFlagPipeEntry(14);
    VuFlagPipeEntry* earlier = vu.claimFlagPipeEntry(13);
    ASSERT_TRUE(later && earlier);
    later->mac = 0x1;
    later->setsMac = 1;
    earlier->mac = 0x2;
    earlier->setsMac = 1;
    vu.advanceTo(20);
    EXPECT_EQ(vu.cycle, 20u);
    EXPECT_EQ(vu.regs().macFlag, 0x1u);
    EXPECT_EQ(vu.flagPipeMask, 0u);
}

TEST(Pools, AStallOverQAndAnFssetLandsThemInTheirOrder) {
    // DIV 1/0 at 0 sets D and DS when Q lands at 7; the FSSET 0 of pair 4 lands at 8 and
    // clears the sticky bits again. Pair 5 waits for VF5 until 8, across both.
    for (bool stepper : {true, false}) {
        Program p(0);
        StepperOnlyOps ops;
        if (stepper) {
            p.vu.setStepperOps(&ops);
            keepInterpreted(p.vu);
        }
        p.vu.regs().vf[1][0] = fb(1);
        p.put(0, div(1, 0, 0, 0));
        for (uint32_t n = 1; n <= 3; ++n) p.put(n, kLNop);
        p.put(4, fsset(0), add(X, 5, 1, 1));
        p.put(5, kLNop, add(X, 6, 5, 5) | kE);
        p.put(6, kLNop);
        p.run(100);
        EXPECT_EQ(p.vu.regs().statusFlag & 0xFC0u, 0u) << stepper;
        EXPECT_EQ(p.vu.regs().q, 0x7F7FFFFFu) << stepper;
    }
}

TEST(Analysis, OuterProductsReadTheWholeXyzOfFs) {
    for (uint32_t word : {upper(0x2E, Z, 3, 1, 2), upperExt(0x2E, Z, 1, 2)}) {  // OPMSUB.z, OPMULA.z
        const VuOperandInfo info = analyzeUpperOp(word);
        ASSERT_GE(info.sourceCount, 1);
        EXPECT_EQ(info.sources[0].reg, 1);
        EXPECT_EQ(info.sources[0].mask, X | Y | Z);  // z = fs.x * ft.y
    }
    // A load into VF1.x holds back an OPMULA.z reading it.
    Program p;
    p.put(0, lq(X, 1, 0, 0));
    p.put(1, kLNop, upperExt(0x2E, Z, 1, 2) | kE);
    p.put(2, kLNop);
    p.run();
    EXPECT_EQ(p.vu.cycle, 6u);  // issued at 4, its delay slot at 5 (unheld: 4, the load)
}

TEST(Analysis, DecodesKindsLatenciesAndMarks) {
    const VuOperandInfo eatan = analyzeLowerOp(efu(0x74, 1, 0), 1);
    EXPECT_EQ(eatan.opClass, kVuClassEfu);
    EXPECT_EQ(eatan.latency, 54);
    EXPECT_EQ(eatan.sources[0].mask, X | Y);
    EXPECT_EQ(vuLowerKind(efu(0x74, 1, 0), 1), kVuLowerOther);
    EXPECT_EQ(vuLowerKind(kLNop, 1), kVuLowerNone);
    EXPECT_EQ(vuLowerKind(kWaitp, 1), kVuLowerWaitp);
    const VuOperandInfo lqiInfo = analyzeLowerOp(lqi(XYZW, 2, 3), 1);
    EXPECT_EQ(lqiInfo.viWriteMask, 1u << 3);
    EXPECT_EQ(lqiInfo.viLatency(), 1);
    EXPECT_EQ(lqiInfo.vfLatency(), 4);
    EXPECT_EQ(lqiInfo.oldViVisible, 1);
    EXPECT_EQ(vuUpperKind(kUNop), kVuUpperNone);
    EXPECT_EQ(vuUpperKind(upperExt(0x30, 0, 0, 0)), kVuUpperNone);
    EXPECT_EQ(vuUpperKind(upperExt(0x2E, XYZW, 1, 2)), kVuUpperOpmula);
    EXPECT_EQ(vuUpperKind(upper(0x2F, XYZW, 3, 1, 2)), kVuUpperMini);
    EXPECT_EQ(vuUpperKind(upperExt(0x1F, XYZW, 1, 2)), kVuUpperClip);
    const VuOperandInfo clipInfo = analyzeUpperOp(clip(1, 1));
    EXPECT_EQ(clipInfo.sourceCount, 1);
    EXPECT_EQ(clipInfo.sources[0].mask, 0xF);

    // The touched and same-register marks and the first VI written.
    VectorUnit vu(1);
    std::vector<uint8_t> micro(16);
    putPair(micro, 0, lq(XYZW, 3, 2, 0), add(XYZW, 3, 1, 2));
    putPair(micro, 1, sqi(XYZW, 3, 4), add(XYZW, 3, 1, 2));
    const VuDecodedPair a = vu.decodePair(micro.data(), 0), b = vu.decodePair(micro.data(), 8);
    EXPECT_EQ(a.touchedReg, 3);
    EXPECT_EQ(a.sameRegister, 3);
    EXPECT_EQ(b.touchedReg, 3);
    EXPECT_EQ(b.sameRegister, 0);
    EXPECT_EQ(b.firstViWrite, 4);
}

// --- whole programs ------------------------------------------------------------------------

TEST(Programs, ALoopOfLoadsMaddChainsAndStoresTakesItsHandCountedCycles) {
    Program p;
    for (int n = 0; n < 4; ++n)
        for (int k = 0; k < 4; ++k) p.putWord(16 * n + 4 * k, fb(static_cast<float>(n + k)));
    p.put(0, iaddiu(1, 0, 4));
    p.put(1, iaddiu(3, 0, 0x40));
    p.put(2, lqi(XYZW, 1, 2));                         // loop: VF1 at L + 4
    p.put(3, kLNop);
    p.put(4, isubiu(1, 1, 1), mula(XYZW, 1, 1));       // stalls to L + 4; ACC at L + 5
    p.put(5, kLNop, madd(XYZW, 2, 1, 1));              // issues at L + 5; VF2 at L + 9
    p.put(6, sqi(XYZW, 2, 3));                         // issues at L + 9
    p.put(7, ibne(0, 1, -6));                          // L + 10
    p.put(8, kLNop);                                   // delay slot, L + 11
    p.put(9, kLNop, kUNop | kE);
    p.put(10, kLNop);
    p.run();
    // Iterations start at 2, 14, 26, 38; the last delay slot at 49, then 50 and 51.
    EXPECT_EQ(p.vu.cycle, 52u);
    for (int n = 0; n < 4; ++n)
        for (int k = 0; k < 4; ++k) {
            const float x = static_cast<float>(n + k);
            EXPECT_EQ(p.word(0x400 + 16 * n + 4 * k), fb(2 * x * x)) << n << " " << k;
        }
    EXPECT_EQ(p.vu.regs().vi[2], 4u);
    EXPECT_EQ(p.vu.regs().vi[3], 0x44u);
    EXPECT_EQ(p.vu.regs().vi[1], 0u);
}

TEST(Programs, ABranchRightAfterAnIntegerWriteComparesTheOldValue) {
    Program p;
    p.put(0, iaddiu(1, 0, 1));
    p.put(1, ibeq(0, 1, 2));  // VI1 is still 0 for the branch: taken to pair 4
    p.put(2, kLNop);
    p.put(3, iaddiu(5, 0, 1), kUNop | kE);  // skipped
    p.put(4, iaddiu(6, 0, 1), kUNop | kE);
    p.put(5, kLNop);
    p.run();
    EXPECT_EQ(p.vu.regs().vi[5], 0u);
    EXPECT_EQ(p.vu.regs().vi[6], 1u);
    // Two pairs later the new value is seen.
    Program q;
    q.put(0, iaddiu(1, 0, 0x7FFF));
    q.put(1, iaddiu(1, 1, 1));  // 0x8000
    q.put(2, kLNop);
    q.put(3, ibltz(1, 2));
    q.put(4, kLNop);
    q.put(5, iaddiu(5, 0, 1), kUNop | kE);
    q.put(6, iaddiu(6, 0, 1), kUNop | kE);
    q.put(7, kLNop);
    q.run();
    EXPECT_EQ(q.vu.regs().vi[5], 0u);
    EXPECT_EQ(q.vu.regs().vi[6], 1u);
}

TEST(Programs, EfuWaitsAndWaitp) {
    Program p;
    p.vu.regs().vf[1][0] = fb(4);
    p.put(0, efu(0x7A, 1, 0));   // ERCPR at 0, P at 12, EFU busy until 11
    p.put(1, efu(0x78, 1, 0));   // ESQRT waits until 11; P at 23
    p.put(2, kWaitp);            // until 23
    p.put(3, mfp(X, 5), kUNop | kE);  // at 24; VF5 lands at 28
    p.put(4, kLNop);
    p.run();
    EXPECT_EQ(p.vu.regs().vf[5][0], fb(2));
    EXPECT_EQ(p.vu.cycle, 28u);  // the drain waits for VF5
}

TEST(Programs, AnXgkickPacketReachesTheGsParser) {
    GSPrivRegs priv;
    std::vector<uint8_t> vram(kGSMemorySize);
    GSCore core;
    core.setBackend(std::make_unique<RecordingBackend>(std::make_shared<BackendLog>()));
    core.attachMemory(vram.data(), static_cast<uint32_t>(vram.size()), &priv);

    Program p;
    p.machine.forward = [&core](const uint8_t* d, uint32_t n) { core.processGifPacket(d, n); };
    GifPacketBuilder b;
    GifTagFields ad;
    ad.nloop = 1;
    ad.eop = true;
    ad.regs = {0xE};
    b.tag(ad).ad(GSReg::RGBAQ, 0x80402010);
    std::memcpy(&p.data[0x100], b.bytes.data(), b.bytes.size());
    p.put(0, iaddiu(1, 0, 0x10));
    p.put(1, xgkick(1));
    p.put(2, sq(XYZW, 0, 0, 0x20), kUNop | kE);  // during the transfer: lands a cycle late
    p.put(3, kLNop);
    p.run();
    ASSERT_EQ(p.machine.packets.size(), 1u);
    EXPECT_EQ(p.machine.packets[0].path, 1u);
    EXPECT_EQ(p.machine.packets[0].bytes.size(), 32u);
    EXPECT_EQ(core.registers().rgba[0], 0x10);
    EXPECT_EQ(core.registers().rgba[3], 0x80);
    EXPECT_EQ(p.word(0x20C), kVuOne);
}

}  // namespace

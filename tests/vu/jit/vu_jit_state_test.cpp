// The compiled-code state: its tables, the code buffer, the shared routines executed
// for real, and VuJit::run with blocks written by hand.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/executable_memory.h"
#include "vu/jit/vu_emitter.h"
#include "vu/jit/vu_jit.h"
#include "vu/jit/vu_jit_runtime.h"
#include "vu/vector_unit.h"

using namespace vujit;

namespace {

// Takes the place of the host check, so a machine with AVX can be treated as one without it.
bool noAvx() { return false; }
// Takes the place of the code allocator and fails as a real one would, by returning null.
void* noMemory(size_t) { return nullptr; }

struct Unit {
    VectorUnit vu{1};
    VuJit& j = vu.jitState();
    std::vector<uint8_t> data = std::vector<uint8_t>(0x4000);
    const VuJitFieldOffsets& f() const { return j.fieldOffsets; }

    // A block written by hand into the buffer; `body` emits it.
    template <typename Body>
    void* block(Body body) {
        // Needs the code buffer, so initialize() must have succeeded before. The entry address is
        // taken before the body emits, because here() moves along with the code.
        VuJit::CodeWriter w(j);
        EXPECT_TRUE(w.ok());
        void* entry = w.emitter().here();
        body(w.emitter());
        EXPECT_TRUE(w.finish());
        // Good until flushBlocks() rewinds the buffer; later blocks are then written over this
        // one.
        return entry;
    }
    // add r13, cycles; tpc = next; eax = code; jmp exit.
    void* simpleBlock(int32_t cycles, uint32_t nextTpc, uint32_t code) {
        return block([&](VuEmitter& e) {
            e.addImm64(r13, cycles);
            // rbx points at VF0 in compiled code, and the register offsets are relative to that,
            // not to the unit.
            e.movStoreImm32(rbx, static_cast<int32_t>(f().regTpc), nextTpc);
            e.movImm32(rax, code);
            // A block jumps to the exit instead of returning, because the exit undoes what the
            // entry stub set up.
            e.jumpTo(j.exitStub);
        });
    }
    bool run(uint8_t precise, uint64_t budget) {
        bool stopped = false;
        // The program size 0x4000 gives 2048 pairs of eight bytes, hence the pair mask of 2047
        // expected later. The last argument reports whether the program itself stopped.
        j.run(vu, data.data(), static_cast<uint32_t>(data.size()), 0x4000, precise, budget, stopped);
        return stopped;
    }
};

TEST(VuJitState, ConstantPoolInItsOrder) {
    VuJit j;
    // Entries 10 to 13 are 1, 1/16, 1/4096 and 1/32768, and 14 to 17 are the matching factors 1,
    // 16, 4096 and 32768, for fixed-point conversion. 0x4EFFFFFF is the largest float below 2^31.
    // Compiled code finds entries by index, so the order is part of the contract.
    const uint32_t expected[] = {0x7FFFFFFF, 0x7F800000, 0x80000000, 0x7F7FFFFF, 0x00800000, 0x7F7FFFFE, 0x20800000,
                                 0x5E800000, 0,          0,          0x3F800000, 0x3D800000, 0x39800000, 0x38000000,
                                 0x3F800000, 0x41800000, 0x45800000, 0x47000000, 0x4EFFFFFF, 0x5E000000};
    for (uint32_t n = 0; n < kPoolCount; ++n)
        for (int lane = 0; lane < 4; ++lane) {
            // The XYZ mask is the one entry whose lanes differ, with w clear, so its value in
            // expected is not consulted.
            const uint32_t want = n == kPoolXyzMask ? (lane < 3 ? 0xFFFFFFFFu : 0u) : expected[n];
            EXPECT_EQ(j.constantPool[n].lane[lane], want) << "entry " << n << " lane " << lane;
        }
    EXPECT_EQ(j.codeBase, nullptr);
    EXPECT_EQ(j.programReadsFlags, 1);
    EXPECT_EQ(j.nextEventCycle, VuJit::kNoEvent);
}

TEST(VuJitState, InitializeFillsTablesAndAllocatesOnce) {
    Unit u;
    ASSERT_TRUE(u.j.initialize());
    EXPECT_EQ(u.j.offsetsReady, 1);
    // Lane masks: x = 8 selects lane 0.
    EXPECT_EQ(u.j.laneMasks[8][0], 0x7F800000u);
    EXPECT_EQ(u.j.laneMasks[8][1], 0u);
    // 5 is 0b0101, which selects y and w, lanes 1 and 3.
    EXPECT_EQ(u.j.laneMasks[5][1], 0x7F800000u);
    EXPECT_EQ(u.j.laneMasks[5][3], 0x7F800000u);
    EXPECT_EQ(u.j.laneMasks[5][0], 0u);
    // The dest field has x in bit 3, but a sign mask taken from a vector has lane 0 in bit 0. The
    // table turns one order into the other: 0b1100 becomes 0b0011.
    EXPECT_EQ(u.j.reversedMasks[8], 1u);
    EXPECT_EQ(u.j.reversedMasks[1], 8u);
    EXPECT_EQ(u.j.reversedMasks[0b1100], 0b0011u);
    EXPECT_EQ(u.j.shiftedReversedMasks[0b1010], 0b0101u << 4);
    // Offsets address the real members.
    auto* base = reinterpret_cast<uint8_t*>(&u.vu);
    // The offsets have three bases, which compiled code keeps in registers: the unit in rsi, its
    // VF0 in rbx and the JIT state in rbp. A new field has to be measured from the right one.
    EXPECT_EQ(base + u.f().cycle, reinterpret_cast<uint8_t*>(&u.vu.cycle));
    EXPECT_EQ(base + u.f().vf + u.f().regTpc, reinterpret_cast<uint8_t*>(&u.vu.regs().tpc));
    EXPECT_EQ(base + u.f().vf + u.f().regCycleMirror, reinterpret_cast<uint8_t*>(&u.vu.regs().cycleMirror));
    EXPECT_EQ(reinterpret_cast<uint8_t*>(&u.j) + u.f().flagRingMask, &u.j.flagRing.mask);
    EXPECT_EQ(reinterpret_cast<uint8_t*>(&u.j) + u.f().clampedQ, reinterpret_cast<uint8_t*>(&u.j.clampedQ));

    uint8_t* const buffer = u.j.codeBase;
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(u.j.codeCapacity, 0x200000u);
    EXPECT_GT(u.j.codeResetPoint, 0u);
    // No block exists yet, so the buffer is filled exactly up to the reset point.
    EXPECT_EQ(u.j.codeUsed, u.j.codeResetPoint);
    for (void* stub : {u.j.exitStub, u.j.compileStub, u.j.clampStubPrecise, u.j.clampStubFast, u.j.flagEventStub,
                       reinterpret_cast<void*>(u.j.entryStub)}) {
        // The shared routines must lie below the reset point, because a flush keeps what is below
        // it and gives the rest back.
        EXPECT_GE(static_cast<uint8_t*>(stub), buffer);
        EXPECT_LT(static_cast<uint8_t*>(stub), buffer + u.j.codeResetPoint);
    }
    // An entry without a block leads to the compile stub, so a jump through the table needs no
    // null check.
    for (int mode = 0; mode < 2; ++mode)
        for (uint32_t n = 0; n < VuJit::kPairs; ++n) ASSERT_EQ(u.j.blockTables[mode][n], u.j.compileStub);
    // A second call must keep the buffer, since the tables already hold addresses inside it.
    ASSERT_TRUE(u.j.initialize());
    EXPECT_EQ(u.j.codeBase, buffer);
}

TEST(VuJitState, FlushPointsEveryEntryAtTheCompileStub) {
    Unit u;
    ASSERT_TRUE(u.j.initialize());
    void* blk = u.simpleBlock(1, 0, 0);
    EXPECT_GT(u.j.codeUsed, u.j.codeResetPoint);
    // Covers both mode tables, including the last of the 2048 entries.
    u.j.blockTables[0][3] = blk;
    u.j.blockTables[1][2047] = blk;
    u.j.pendingLinks[0].push_back({10, 3});
    u.j.pendingLinks[1].push_back({20, 4});
    u.j.flushBlocks();
    EXPECT_EQ(u.j.blockTables[0][3], u.j.compileStub);
    EXPECT_EQ(u.j.blockTables[1][2047], u.j.compileStub);
    EXPECT_TRUE(u.j.pendingLinks[0].empty());
    EXPECT_TRUE(u.j.pendingLinks[1].empty());
    EXPECT_EQ(u.j.codeUsed, u.j.codeResetPoint);
}

struct RefusedHost {
    const char* name;
    bool (*avx)();
    void* (*map)(size_t);
};
class VuJitRefused : public ::testing::TestWithParam<RefusedHost> {};

TEST_P(VuJitRefused, RunsNothingAndLeavesTheUnitAlone) {
    Unit u;
    // The hooks have to be replaced before the first initialize(), which is what consults them.
    u.j.hostHasAvx = GetParam().avx;
    u.j.mapCode = GetParam().map;
    u.vu.cycle = 100;
    u.vu.regs().tpc = 0x40;
    EXPECT_FALSE(u.j.initialize());
    // Called twice to show that a failed attempt is not remembered as a finished one.
    EXPECT_FALSE(u.j.initialize());
    EXPECT_EQ(u.j.codeBase, nullptr);
    u.j.flushBlocks();  // a no-op without a buffer
    EXPECT_FALSE(u.run(1, 100000));
    EXPECT_EQ(u.vu.cycle, 100u);
    EXPECT_EQ(u.vu.regs().tpc, 0x40u);
    // Even the cycle mirror stays untouched. That differs from a block that cannot be compiled,
    // where the run gets far enough to store it.
    EXPECT_EQ(u.vu.regs().cycleMirror, 0u);
}
// Each row breaks one requirement and keeps the real function for the other.
INSTANTIATE_TEST_SUITE_P(Host, VuJitRefused,
                         ::testing::Values(RefusedHost{"NoAvx", noAvx, platform::mapCodeMemory},
                                           RefusedHost{"NoCodeMemory", vuJitHostHasAvx, noMemory}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(VuJitRun, ABlockThatCannotBeCompiledEndsTheRunUntouched) {
    Unit u;
    // The unit starts at 0x18, and 0x18 / 8 is pair 3, so the run meets this pair first. Nothing
    // is initialized here by hand; run() does that itself.
    u.j.analysis[3].pairFlags = kPairReserved;
    u.vu.cycle = 50;
    u.vu.regs().tpc = 0x18;
    EXPECT_FALSE(u.run(0, 10000));
    EXPECT_EQ(u.vu.cycle, 50u);
    EXPECT_EQ(u.vu.regs().tpc, 0x18u);
    // The mirror now shows the cycle although nothing executed, so the run did pass through entry
    // and exit.
    EXPECT_EQ(u.vu.regs().cycleMirror, 50u);
    EXPECT_EQ(u.j.currentBlockTable, u.j.blockTables[0]);
}

TEST(VuJitRun, HandWrittenBlocksRunThroughTheEntryAndExit) {
    struct Case {
        uint8_t precise;
        uint32_t tpc, code;
    };
    // 0x28 / 8 is pair 5. 0x4028 / 8 is 2053, and 2053 & 2047 is 5 again, so the third case
    // reaches the same block.
    for (const Case c : {Case{0, 0x28, 0}, Case{1, 0x28, 3}, Case{0, 0x4000 + 0x28, 0}}) {
        Unit u;
        ASSERT_TRUE(u.j.initialize());
        // The block of pair 5 in the mode's table; tpc beyond the program wraps by pairMask.
        u.j.blockTables[c.precise][5] = u.simpleBlock(7, 0x100, c.code);
        u.vu.cycle = 1000;
        u.vu.regs().tpc = c.tpc;
        const bool stopped = u.run(c.precise, 20000);
        EXPECT_FALSE(stopped);
        EXPECT_EQ(u.vu.cycle, 1007u);
        EXPECT_EQ(u.vu.regs().cycleMirror, 1007u);
        // The block's own store decides where the program continues; the exit leaves the program
        // counter as it finds it.
        EXPECT_EQ(u.vu.regs().tpc, 0x100u);
        EXPECT_EQ(u.j.pairMask, 2047u);
        EXPECT_EQ(u.j.budgetEnd, 20000u);
    }
}

TEST(VuJitRun, BlocksSeeTheRegisterModelAndTheExitStoresSpecialMask) {
    Unit u;
    ASSERT_TRUE(u.j.initialize());
    u.vu.regs().vf[3][2] = 0x7F800000;   // infinity: VF3 is special in both modes
    u.vu.regs().vf[9][0] = 0x00000001;   // denormal: special only in precise mode
    u.vu.regs().acc[1] = 0x00000002;
    // Records what the registers hold into VI1..VI6 (16-bit, so compare by difference).
    u.j.blockTables[1][0] = u.block([&](VuEmitter& e) {
        const int32_t vi = static_cast<int32_t>(u.f().regVi);
        e.movStore32(rbx, vi + 4, r12);       // data mask
        e.movStore32(rbx, vi + 8, r15);       // special mask
        e.movReg64(rax, r14);
        e.movStore32(rbx, vi + 12, rax);      // budget end (low)
        // The pointer waits in rax until the store into VF30, so the steps between may use rcx but
        // not rax.
        e.movReg64(rax, rdi);
        e.vmovmskps(rcx, 6);                  // xmm6: exponent mask in all lanes (sign clear)
        e.movStore32(rbx, vi + 16, rcx);
        // Bit n of r15 stands for VFn. The bit set here must reach the state's specialMask, which
        // shows that the exit stores the register and not the value computed on entry.
        e.orImm32(r15, 1u << 20);             // compiled code marks VF20 special
        e.movStore64(rbx, static_cast<int32_t>(u.f().regVf) + 16 * 30, rax);  // data pointer into VF30
        e.movStoreImm32(rbx, static_cast<int32_t>(u.f().regTpc), 8);
        e.movImm32(rax, 0);
        e.jumpTo(u.j.exitStub);
    });
    u.run(1, 0x123456);
    const auto& r = u.vu.regs();
    EXPECT_EQ(r.vi[1], 0x3FFFu);
    EXPECT_EQ(r.vi[2], (1u << 3) | (1u << 9));
    EXPECT_EQ(r.vi[3], 0x123456u);
    EXPECT_EQ(r.vi[4], 0u);
    uint64_t dataPtr;
    std::memcpy(&dataPtr, r.vf[30], 8);
    EXPECT_EQ(dataPtr, reinterpret_cast<uint64_t>(u.data.data()));
    EXPECT_EQ(u.j.specialMask, (1u << 3) | (1u << 9) | (1u << 20));
    EXPECT_EQ(u.j.accSpecial, 1u);

    // Fast mode: denormals are not special.
    Unit fast;
    fast.vu.regs().vf[9][0] = 1;
    // An exponent of all ones counts in both modes, and one such lane, here w, is enough to mark
    // the whole register.
    fast.vu.regs().vf[4][3] = 0xFF800001;
    fast.run(0, 10000);
    EXPECT_EQ(fast.j.specialMask, 1u << 4);
    EXPECT_EQ(fast.j.accSpecial, 0u);
}

// A block that makes one spilling runtime call (rcx = the unit, edx = pair 0) and
// leaves with code 0.
void* callingBlock(Unit& u, const void* target, int32_t cycles) {
    return u.block([&](VuEmitter& e) {
        e.addImm64(r13, cycles);
        // The called function sees the unit in memory and not in registers, so the cycle and the
        // special mask are written out before the call and loaded again after it. Without the
        // reload, cycles spent waiting inside the call would be lost.
        e.movStore64(rsi, static_cast<int32_t>(u.f().cycle), r13);
        e.movStore32(rbp, static_cast<int32_t>(u.f().specialMask), r15);
        // Arguments follow the Microsoft x64 convention on every host: the first goes in rcx, the
        // second in edx.
        e.movReg64(rcx, rsi);
        e.movImm32(rdx, 0);
        e.callAbs(target);
        e.movLoad64(r13, rsi, static_cast<int32_t>(u.f().cycle));
        e.movLoad32(r15, rbp, static_cast<int32_t>(u.f().specialMask));
        e.movImm32(rax, 0);
        e.jumpTo(u.j.exitStub);
    });
}

TEST(VuJitRun, ProgramEndStopsTheRunAndCommitsTheRing) {
    Unit u;
    ASSERT_TRUE(u.j.initialize());
    u.j.blockTables[1][0] = callingBlock(u, reinterpret_cast<const void*>(&vuJitSyncAll), 2);
    u.vu.cycle = 10;
    u.vu.maxVfReady = 30;
    // The block leaves with code 0, so the result true comes from the stop request that the call
    // raised. The block brings the clock to 12, and the sync then waits for the register that is
    // ready at 30.
    EXPECT_TRUE(u.run(1, 5000));
    EXPECT_EQ(u.j.stopRequest, 1u);
    EXPECT_EQ(u.vu.cycle, 30u);
    EXPECT_EQ(u.vu.regs().cycleMirror, 30u);
}

TEST(VuJitRun, ABudgetStopSpillsTheRingIntoTheFlagPipe) {
    Unit u;
    ASSERT_TRUE(u.j.initialize());
    uint8_t dead = 0;
    VuDecodedPair pair{};
    // The 12-bit immediate is split: the low eleven bits, 0x7C0, stay at the bottom and bit 11
    // moves to bit 21.
    pair.lower = (0x15u << 25) | (0xFC0u & 0x7FF) | ((0xFC0u >> 11) << 21);  // FSSET 0xFC0
    pair.upper = 0x2FF;
    // The runtime call reads its instruction from the analysis record, so one has to exist
    // although no program was loaded.
    u.j.analysis[0] = VuJit::analyzePair(0, pair, 1, dead);
    u.j.blockTables[0][0] = callingBlock(u, reinterpret_cast<const void*>(&vuJitFsset), 1);
    u.vu.cycle = 100;
    EXPECT_FALSE(u.run(0, 5000));
    EXPECT_EQ(u.j.flagRing.mask, 0u);
    ASSERT_EQ(u.vu.flagPipeMask, 1u);
    // The block advances the clock to 101 before the call, so the flags are due at 101 + 4 = 105.
    // They are still in flight when the run ends, and the pipe entry lets the stepper land them on
    // the same cycle.
    EXPECT_EQ(u.vu.flagPipe[0].ready, 105u);
    EXPECT_EQ(u.vu.flagPipe[0].issue, 101u);
    EXPECT_EQ(u.vu.flagPipe[0].setsStatusHigh, 1);
    u.vu.advanceTo(105);
    EXPECT_EQ(u.vu.regs().statusFlag & 0xFC0u, 0xFC0u);
}

TEST(VuJitRun, EntryKeepsTheCallersRegisters) {
    Unit u;
    ASSERT_TRUE(u.j.initialize());
    u.j.blockTables[0][0] = u.block([&](VuEmitter& e) {
        // A block that changes the registers the exit does not read, and xmm6.
        for (uint8_t r : {rdi, r12, r14, r15}) e.xorReg32(r, r);
        e.addImm64(r13, 3);
        // XORs xmm6 with itself, which clears it. The Microsoft convention makes xmm6
        // callee-saved, so the stubs have to bring it back.
        e.vex66RegRegReg(0xEF, 6, 6, 6);
        e.movImm32(rax, 0);
        e.jumpTo(u.j.exitStub);
    });
    // A caller of our own sets known values in every callee-saved register and xmm6,
    // calls the entry and returns a bit per register that changed.
    void* harness = u.block([&](VuEmitter& e) {
        const uint8_t kept[] = {rbx, rbp, rdi, rsi, r12, r13, r14, r15};
        for (uint8_t r : kept) e.push(r);
        // The return address, eight pushes and these 40 bytes come to 8 + 64 + 40 = 112, a
        // multiple of 16. The home area takes 32 of the 40.
        e.addImm64(rsp, -40);  // home area, 16-byte aligned at the call
        for (uint8_t r : kept) {
            if (r == rsi || r == rbp) continue;  // rsi/rbp are set below; the entry takes rcx..r9
            // The pattern depends on the register number, so two registers restored in each
            // other's place are noticed as well.
            e.movImm64(r, 0x1111111111111111ull * r);
        }
        // Only rax serves as scratch here: rcx, rdx, r8 and r9 still hold the harness's own
        // arguments, which pass straight through to the entry stub.
        e.movImm32(rax, 0x3C0FFEE3);
        e.vmovdToXmm(6, rax);
        e.movImm64(rsi, 0x6666666666666666ull);
        e.movImm64(rbp, 0x5555555555555555ull);
        e.callAbs(reinterpret_cast<const void*>(u.j.entryStub));
        // r10 collects the verdict, one bit per register in the order of kept: rbx is bit 0 and
        // r15 is bit 7.
        e.movImm32(r10, 0);
        int bit = 0;
        for (uint8_t r : kept) {
            const uint64_t want = r == rsi ? 0x6666666666666666ull : r == rbp ? 0x5555555555555555ull
                                                                                : 0x1111111111111111ull * r;
            e.movImm64(rax, want);
            e.cmpReg64(r, rax);
            // setcc writes a single byte, so the rest of rcx is stale until the AND with 1 leaves
            // a clean bit to shift into place.
            e.setcc(kCondNe, rcx);
            e.movzxReg16(rcx, rcx);
            e.andImm32(rcx, 1);
            e.shlImm(rcx, static_cast<uint8_t>(bit++));
            e.orReg32(r10, rcx);
        }
        e.vex3(1, false, 1, 6, 0, rax, 0);  // vmovd eax, xmm6
        e.byte(0x7E);
        e.modRmReg(6, rax);
        e.cmpImm32(rax, 0x3C0FFEE3);
        e.setcc(kCondNe, rcx);
        e.movzxReg16(rcx, rcx);
        e.andImm32(rcx, 1);
        e.shlImm(rcx, 8);
        e.orReg32(r10, rcx);
        e.movReg32(rax, r10);
        e.addImm64(rsp, 40);
        // Pops run in the reverse order of the pushes, so each register gets its own value back.
        for (int n = 7; n >= 0; --n) e.pop(kept[n]);
        e.ret();
    });
    // The entry stub is called directly here, so the test sets the fields that run() would
    // otherwise prepare.
    u.j.dataMask = 0x3FFF;
    u.j.pairMask = 2047;
    u.j.currentBlockTable = u.j.blockTables[0];
    auto fn = reinterpret_cast<VuJitEntryFn>(harness);
    EXPECT_EQ(fn(&u.vu, u.data.data(), 5000, &u.j), 0u) << "bit n: saved register n changed, bit 8: xmm6";
}

// A caller for the clamp routines: xmm0 from and to `lanes`, rbp the VuJit.
typedef __attribute__((ms_abi)) void (*ClampFn)(uint32_t*, VuJit*);
ClampFn clampHarness(Unit& u, void* stub) {
    return reinterpret_cast<ClampFn>(u.block([&](VuEmitter& e) {
        e.push(rbp);
        e.movReg64(rbp, rdx);
        // The pointer stays in rcx across the call and is used again for the stores, so the
        // routine must not change rcx.
        e.vmovupsLoad(0, rcx, 0);
        // A marker in xmm1 shows whether the routine disturbs a vector register other than its
        // operand. It comes back in the fifth word, so lanes must have room for five.
        e.movImm32(rax, 0x12345678);
        e.vmovdToXmm(1, rax);
        e.callAbs(stub);
        e.vmovupsStore(rcx, 0, 0);
        e.vex3(1, false, 1, 1, 0, rax, 0);
        e.byte(0x7E);
        e.modRmReg(1, rax);
        e.movStore32(rcx, 16, rax);
        e.pop(rbp);
        e.ret();
    }));
}

TEST(VuJitStubs, ClampRoutinesGiveThePs2Values) {
    Unit u;
    ASSERT_TRUE(u.j.initialize());
    struct Case {
        uint32_t in, precise, fast;
    };
    // Infinities and NaNs become the largest finite value with their sign in both modes. Denormals
    // become a signed zero in precise mode and pass unchanged in fast mode. The smallest normal,
    // 0x00800000, must survive both.
    const Case cases[] = {
        {0x7F800000, 0x7F7FFFFF, 0x7F7FFFFF}, {0xFF800000, 0xFF7FFFFF, 0xFF7FFFFF},
        {0x7FC00001, 0x7F7FFFFF, 0x7F7FFFFF}, {0xFFFFFFFF, 0xFF7FFFFF, 0xFF7FFFFF},
        {0x00000001, 0x00000000, 0x00000001}, {0x807FFFFF, 0x80000000, 0x807FFFFF},
        {0x80000000, 0x80000000, 0x80000000}, {0x00800000, 0x00800000, 0x00800000},
        {0x7F7FFFFF, 0x7F7FFFFF, 0x7F7FFFFF}, {0xBF800000, 0xBF800000, 0xBF800000},
    };
    for (int mode = 0; mode < 2; ++mode) {
        void* stub = mode ? u.j.clampStubPrecise : u.j.clampStubFast;
        // Wrap the stub so xmm6 holds the exponent mask as it does in compiled code.
        void* withMask = u.block([&](VuEmitter& e) {
            // Relies on the harness having put the JIT state in rbp. The jump that follows, in
            // place of a call, lets the routine's return go straight back to the harness.
            e.vbroadcastss(6, rbp, static_cast<int32_t>(u.f().constantPool + 16 * kPoolExponentMask));
            e.jumpTo(stub);
        });
        ClampFn fn = clampHarness(u, withMask);
        // Ten cases in groups of four leave two for the last group, so the index wraps and fills
        // it with the first two again.
        for (size_t n = 0; n < std::size(cases); n += 4) {
            uint32_t lanes[5] = {};
            for (size_t k = 0; k < 4; ++k) lanes[k] = cases[(n + k) % std::size(cases)].in;
            fn(lanes, &u.j);
            for (size_t k = 0; k < 4; ++k) {
                const Case& c = cases[(n + k) % std::size(cases)];
                EXPECT_EQ(lanes[k], mode ? c.precise : c.fast) << std::hex << "in " << c.in << " mode " << mode;
            }
            EXPECT_EQ(lanes[4], 0x12345678u);
        }
    }
}

TEST(VuJitStubs, FlagEventCommitsTheDueSlotAndKeepsScratchRegisters) {
    Unit u;
    ASSERT_TRUE(u.j.initialize());
    u.vu.cycle = 10;
    u.vu.queueFlagRingUpper(u.j.flagRing, 0x00F1, 0x3, 0x2);  // ready at 14
    u.vu.cycle = 11;
    u.vu.queueFlagRingClipSet(u.j.flagRing, 0xABCDEF);         // ready at 15
    // Returns the marker from xmm5, with bit 31 set if r9 changed. The marker has that bit clear,
    // so one comparison checks both registers.
    typedef __attribute__((ms_abi)) uint64_t (*EventFn)(VectorUnit*, uint64_t);
    auto fn = reinterpret_cast<EventFn>(u.block([&](VuEmitter& e) {
        // The register model of compiled code: the unit, its VF0, the cycle, the JIT state.
        e.push(rsi);
        e.push(r13);
        e.push(rbp);
        e.push(rbx);
        e.addImm64(rsp, -8);  // keeps rsp 16-byte aligned at the call
        e.movReg64(rsi, rcx);
        e.movReg64(r13, rdx);
        e.leaRegMem64(rbx, rsi, static_cast<int32_t>(u.j.fieldOffsets.vf));
        e.movImm64(rbp, reinterpret_cast<uint64_t>(&u.j));
        // A normal call may destroy r9 and xmm5. This routine has to keep them, because it is
        // entered from the middle of a block that may hold live values there.
        e.movImm64(r9, 0x0123456789ABCDEFull);
        e.movImm32(rax, 0x7E57);
        e.vmovdToXmm(5, rax);
        e.callAbs(u.j.flagEventStub);
        e.vex3(1, false, 1, 5, 0, rax, 0);  // vmovd eax, xmm5
        e.byte(0x7E);
        e.modRmReg(5, rax);
        e.movImm64(rcx, 0x0123456789ABCDEFull);
        e.cmpReg64(r9, rcx);
        e.setcc(kCondNe, rcx);
        e.movzxReg16(rcx, rcx);
        e.andImm32(rcx, 1);
        e.shlImm(rcx, 31);
        e.orReg32(rax, rcx);
        e.addImm64(rsp, 8);
        e.pop(rbx);
        e.pop(rbp);
        e.pop(r13);
        e.pop(rsi);
        e.ret();
    }));
    EXPECT_EQ(fn(&u.vu, 14), 0x7E57u);
    EXPECT_EQ(u.vu.regs().macFlag, 0x00F1u);
    EXPECT_EQ(u.vu.regs().statusFlag & 0x3Fu, 0x3u);
    // The fourth argument, 0x2, reaches just the sticky half. There it joins the status bits 0x3,
    // which gives 0x3 << 6 = 0xC0.
    EXPECT_EQ(u.vu.regs().statusFlag & 0xFC0u, (0x2u | 0x3u) << 6);
    EXPECT_EQ(u.vu.regs().clipFlag, 0u);  // not due yet
    // The slot due at 15 sits at index 15 & 7 = 7 and is the one left.
    EXPECT_EQ(u.j.flagRing.mask, 1u << 7);
    EXPECT_EQ(fn(&u.vu, 15), 0x7E57u);
    EXPECT_EQ(u.vu.regs().clipFlag, 0xABCDEFu);
    EXPECT_EQ(u.j.flagRing.mask, 0u);
}

}  // namespace

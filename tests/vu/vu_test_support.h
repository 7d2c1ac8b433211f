#pragma once
// Stand-ins for what a vector unit calls but does not own: a machine (micro memories,
// change counters, the GIF entry) and a stepper-ops set whose decoder, executors and
// VF write pool are small enough to read in a test.

#include <xmmintrin.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

#include "vu/jit/vu_jit.h"
#include "vu/vector_unit.h"
#include "runtime/vu_machine_port.h"
#include "vu/vu_stepper_ops.h"

namespace vutest {

inline constexpr uint32_t kIBit = 1u << 31, kEBit = 1u << 30, kDBit = 1u << 28, kTBit = 1u << 27;
inline constexpr uint32_t kUpperNop = 0x2FF;
inline constexpr uint32_t kLowerNop = 0x8000033C;

// Lower words of the stand-in decoder (real opcodes where the road choice reads them).
inline uint32_t lowerBranch(int32_t imm11) { return (0x20u << 25) | (static_cast<uint32_t>(imm11) & 0x7FF); }
inline uint32_t lowerIbeq(int32_t imm11) { return (0x28u << 25) | (static_cast<uint32_t>(imm11) & 0x7FF); }
inline uint32_t lowerJr() { return 0x24u << 25; }
inline constexpr uint32_t kLowerFsand = 0x16u << 25;
// Stand-in: writes `value` into all of VF[reg] with the given latency (1..15).
inline uint32_t lowerWriteVf(uint32_t reg, uint32_t latency, uint32_t value8) {
    return (0x3Fu << 25) | (latency << 16) | (reg << 8) | value8;
}
// Stand-in: XGKICK from data quadword `qword`.
inline uint32_t lowerXgkick(uint32_t qword) { return (0x3Eu << 25) | (qword & 0x3FF); }
inline constexpr uint32_t kLowerReserved = 0x82000000u;
inline constexpr uint32_t kUpperReserved = 0x30u;  // low 6 bits 48..59
// Stand-in: an upper instruction that writes ACC.xyzw with 0x11 in every lane.
inline constexpr uint32_t kUpperWriteAcc = 0x7BCu;

// The real set with the block interpreters declined: the interpreted road runs the
// reference stepper (the oracle of the interpreter comparisons).
class StepperOnlyOps : public VuCoreStepperOps {
public:
    bool interpret(VectorUnit&, bool, const uint8_t*, uint32_t, uint64_t, bool&) override { return false; }
};

// Keeps a unit off the compiled road (its code buffer is never made), so that the
// road under test is the interpreted one.
inline void keepInterpreted(VectorUnit& vu) { vu.jitState().hostHasAvx = nullptr; }

class FakeMachine final : public VuMachinePort {
public:
    struct Packet {
        uint32_t path;
        std::vector<uint8_t> bytes;
        bool flush;
        bool arbiterFlag;
    };
    std::vector<uint8_t> micro[2] = {std::vector<uint8_t>(0x1000), std::vector<uint8_t>(0x4000)};
    uint64_t version[2] = {1, 1};
    std::vector<Packet> packets;
    std::function<void(const uint8_t*, uint32_t)> forward;  // e.g. into a real GS core

    uint8_t* vuMicroMemory(int unit) override { return micro[unit].data(); }
    uint64_t vuMicroVersion(int unit) const override { return version[unit]; }
    void submitGifPacket(uint32_t path, const uint8_t* bytes, uint32_t count, bool flushNow,
                         bool arbiterFlag) override {
        packets.push_back({path, std::vector<uint8_t>(bytes, bytes + count), flushNow, arbiterFlag});
        if (forward) forward(bytes, count);
    }
};

inline void putPair(std::vector<uint8_t>& micro, uint32_t index, uint32_t lower, uint32_t upper) {
    std::memcpy(&micro[index * 8], &lower, 4);
    std::memcpy(&micro[index * 8 + 4], &upper, 4);
}

class StandInOps : public VuStepperOps {
public:
    struct Executed {
        uint32_t tpc;
        uint64_t cycle;
        uint32_t mxcsr;
    };
    std::vector<Executed> executed;  // one entry per upper half run
    int binds = 0;
    std::function<uint64_t(const VectorUnit&, const VuDecodedPair&)> readyCycle;
    std::function<void(VectorUnit&, const VuDecodedPair&)> afterPair;  // as recordResultLatency

    VuDecodedPair decodePair(VectorUnit& vu, const uint8_t* micro, uint32_t offset) override {
        VuDecodedPair p = VuStepperOps::decodePair(vu, micro, offset);
        const uint32_t op = p.lower >> 25;
        if ((p.upper & 0x3F) >= 48 && (p.upper & 0x3F) <= 59) p.upperInfo.reserved = 1;
        if ((p.upper & 0x7FF) == kUpperWriteAcc) p.upperInfo.accWriteMask = 0xF;
        if (p.iBit) return p;
        if (p.lower > 0x81FFFFFFu) p.lowerInfo.reserved = 1;
        if (op == 0x20 || op == 0x21 || (op >= 0x24 && op <= 0x25) || (op >= 0x28 && op <= 0x2F))
            p.lowerInfo.opClass = kVuClassBranch;
        if (op == 0x3F) {
            p.lowerInfo.destReg = (p.lower >> 8) & 31;
            p.lowerInfo.destMask = 0xF;
            p.lowerInfo.latency = (p.lower >> 16) & 0xF;
        }
        return p;
    }
    void bindProgram(VectorUnit& vu, const uint8_t* micro, uint32_t size, VuMachinePort* m, uint64_t v) override {
        ++binds;
        VuStepperOps::bindProgram(vu, micro, size, m, v);
    }
    uint64_t operandsReadyCycle(const VectorUnit& vu, const VuDecodedPair& p) override {
        return readyCycle ? readyCycle(vu, p) : vu.cycle;
    }
    void recordResultLatency(VectorUnit& vu, const VuDecodedPair& p) override {
        if (afterPair) afterPair(vu, p);
    }
    void executeUpper(VectorUnit& vu, const VuDecodedPair& p) override {
        executed.push_back({vu.regs().tpc, vu.cycle, _mm_getcsr()});
        if (p.upperInfo.accWriteMask)
            for (uint32_t& lane : vu.regs().acc) lane = 0x11;
    }
    void executeLowerWord(VectorUnit& vu, const VuDecodedPair& p) override {
        const uint32_t op = p.lower >> 25;
        VuRegisters& r = vu.regs();
        if (op == 0x20) {  // B: taken, one delay slot
            int32_t imm = static_cast<int32_t>(p.lower & 0x7FF);
            if (imm & 0x400) imm -= 0x800;
            r.branchPending = 1;
            r.branchTarget = static_cast<uint32_t>(static_cast<int32_t>(r.tpc) + 8 + imm * 8);
            r.branchDelay = 1;
        } else if (op == 0x3E) {
            vu.startXgkick(p.lower & 0x3FF);
        } else if (op == 0x3F) {
            const uint32_t v = p.lower & 0xFF;
            for (uint32_t& lane : r.vf[(p.lower >> 8) & 31]) lane = v;
        }
    }
    // A VF write pool that lands writes at their ready cycle (stamps as the stepper expects).
    void queueVfWrite(VectorUnit& vu, uint8_t reg, uint8_t mask, const uint32_t value[4],
                      uint32_t latency) override {
        const uint32_t freeSlots = ~vu.vfWriteQueueMask & 0xFFFFu;
        if (!freeSlots) {
            vu.reportReservedInstruction(false, static_cast<uint32_t>(kVuFaultVfWriteQueue));
            return;
        }
        const int n = __builtin_ctz(freeSlots);
        VuVfWrite& w = vu.vfWriteQueue[n];
        w.ready = vu.cycle + latency;
        w.seq = ++vu.writeSeq;
        std::memcpy(w.value, value, 16);
        w.reg = reg;
        w.mask = mask;
        w.active = 1;
        vu.vfWriteQueueMask |= 1u << n;
        for (int c = 0; c < 4; ++c)
            if (vuLaneSelected(mask, c)) vu.vfLastWriteSeq[reg][c] = w.seq;
    }
    void retirePipelines(VectorUnit& vu) override {
        for (uint32_t m = vu.vfWriteQueueMask; m; m &= m - 1) {
            const int n = __builtin_ctz(m);
            VuVfWrite& w = vu.vfWriteQueue[n];
            if (w.ready > vu.cycle) continue;
            for (int c = 0; c < 4; ++c)
                if (vuLaneSelected(w.mask, c) && vu.vfLastWriteSeq[w.reg][c] == w.seq) vu.regs().vf[w.reg][c] = w.value[c];
            w.active = 0;
            vu.vfWriteQueueMask &= ~(1u << n);
        }
        VuStepperOps::retirePipelines(vu);
    }
};

// Sets the rounding and denormal bits of MXCSR for a scope, as execute does (0x6000
// precise, 0xE040 fast), or the whole word.
class MxcsrGuard {
public:
    explicit MxcsrGuard(uint32_t bits, bool whole = false) : saved_(_mm_getcsr()) {
        _mm_setcsr(whole ? bits : ((saved_ & ~0xE040u) | bits));
    }
    ~MxcsrGuard() { _mm_setcsr(saved_); }

private:
    uint32_t saved_;
};

}  // namespace vutest

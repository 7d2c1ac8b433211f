#pragma once
// Random MIPS I programs for the comparisons of the interpreter's fast path and of the
// JIT with the plain step (tests and the differential fuzzer): words weighted towards
// what compiled IOP code does, a start state, and a comparison of two contexts.

#include <cstdint>
#include <algorithm>
#include <cstring>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "iop/machine/iop_cpu_state.h"

namespace iopgen {

using qorv::iop::detail::IopCpuState;

constexpr uint32_t R(uint32_t funct, uint32_t rs, uint32_t rt, uint32_t rd, uint32_t sh = 0) {
    return rs << 21 | rt << 16 | rd << 11 | sh << 6 | funct;
}
constexpr uint32_t I(uint32_t op, uint32_t rs, uint32_t rt, uint32_t imm) { return op << 26 | rs << 21 | rt << 16 | (imm & 0xFFFF); }
constexpr uint32_t kJrRa = 0x03E00008;

constexpr uint32_t kCodeEnd = 0x2000;  // random code from 0 (the exception vector 0x80 included)
constexpr uint32_t kData = 0x8000, kDataSize = 0x1000;

// Random MIPS I words weighted towards what compiled IOP code does: ALU work on
// t0-ra, loads and stores through the pointer registers 1-3 (data) and 6 (code, so that
// stores reach code), short branches, calls through 4-5 and ra, and now and then
// an instruction only the step takes.
struct ProgramGenerator {
    std::mt19937 rng;
    uint32_t lastLoadRt = 0;
    explicit ProgramGenerator(uint32_t seed) : rng(seed) {}
    uint32_t pick(uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(rng); }
    uint32_t dest() { return pick(50) == 0 ? pick(8) : 8 + pick(24); }
    uint32_t any() { return pick(32); }
    uint32_t base() {
        static constexpr uint32_t kBases[] = {1, 2, 3, 6};
        return pick(40) == 0 ? any() : kBases[pick(4)];
    }
    uint32_t offset() { return static_cast<uint32_t>(static_cast<int32_t>(pick(128)) - 64); }
    uint32_t word() {
        static constexpr uint32_t kAlu[] = {0, 2, 3, 4, 6, 7, 16, 17, 18, 19, 24, 25, 26, 27,
                                            32, 33, 34, 35, 36, 37, 38, 39, 42, 43};
        static constexpr uint32_t kLoads[] = {32, 33, 34, 35, 36, 37, 38};
        static constexpr uint32_t kStores[] = {40, 41, 42, 43, 46};
        // The unaligned pair right after a load into the same register merges with it.
        if (lastLoadRt && pick(3) == 0) return I(pick(2) ? 34 : 38, base(), std::exchange(lastLoadRt, 0), offset());
        lastLoadRt = 0;
        if (pick(8) == 0) return 0;  // nop: load and branch delay slots are full of them
        const uint32_t kind = pick(100);
        if (kind < 35) return R(kAlu[pick(std::size(kAlu))], any(), any(), dest(), pick(32));
        if (kind < 55) return I(8 + pick(8), any(), dest(), pick(65536));
        if (kind < 70) {
            const uint32_t rt = pick(6) == 0 ? 0 : (pick(3) == 0 ? any() : dest());
            lastLoadRt = rt;
            return I(kLoads[pick(std::size(kLoads))], base(), rt, offset());
        }
        if (kind < 80) return I(kStores[pick(std::size(kStores))], base(), any(), offset());
        if (kind < 88) {
            const uint32_t off = static_cast<uint32_t>(static_cast<int32_t>(pick(33)) - 16);
            const uint32_t op = 4 + pick(4);
            if (pick(4) == 0) {
                static constexpr uint32_t kRegimm[] = {0, 1, 16, 17, 2};
                return I(1, any(), kRegimm[pick(5)], off);
            }
            return I(op, any(), any(), off);
        }
        if (kind < 91) return (2 + pick(2)) << 26 | (pick(kCodeEnd / 4) & 0x3FFFFFF);
        if (kind < 94) {
            const uint32_t rs = pick(3) == 0 ? 31 : 4 + pick(2);
            return pick(2) ? R(8, rs, 0, 0) : R(9, rs, 0, pick(3) == 0 ? 0 : dest());
        }
        if (kind < 96) return kJrRa;
        if (kind < 98) {
            // COP0: MFC0 of Status/Cause/EPC/BadVAddr, MTC0 of a plain register, RFE.
            static constexpr uint32_t kCop0[] = {8, 12, 13, 14};
            switch (pick(3)) {
                case 0: return 16u << 26 | 0u << 21 | dest() << 16 | kCop0[pick(4)] << 11;
                case 1: return 16u << 26 | 4u << 21 | any() << 16 | 3u << 11;
                default: return 16u << 26 | 16u << 21 | 16;
            }
        }
        static constexpr uint32_t kOdd[] = {12, 13, 1, 5};  // SYSCALL, BREAK, reserved functs
        return pick(2) ? R(kOdd[pick(4)], 0, 0, 0) : (pick(64) | 48) << 26;  // reserved / COP opcodes
    }
};

// The data area: random bytes, or (for programs that rewrite their own code) words of
// the program's kind, so that what a load takes from it and a store puts into the code
// is mostly an instruction that runs.
inline std::vector<uint8_t> dataBytes(ProgramGenerator& g, bool instructions) {
    std::vector<uint8_t> data(kDataSize);
    if (!instructions) {
        for (auto& b : data) b = static_cast<uint8_t>(g.pick(256));
        return data;
    }
    for (size_t i = 0; i + 4 <= data.size(); i += 4) {
        const uint32_t w = g.word();
        std::memcpy(&data[i], &w, 4);
    }
    return data;
}

// For programs that rewrite their own code: at 0x1000 (where they start, with the code
// pointer, register 6, there too) a loop of random words that stores a register into
// its own body and one into the words after it on every pass, then branches back.
inline void plantRewritingLoop(ProgramGenerator& g, std::vector<uint32_t>& code) {
    constexpr uint32_t kBody = 20;  // words, the branch back and its delay slot included
    std::vector<uint32_t> loop;
    for (uint32_t i = 0; i < 6; ++i) loop.push_back(g.word());
    loop.push_back(I(43, 6, 8 + g.pick(24), 4 * g.pick(kBody)));          // into the loop
    for (uint32_t i = 0; i < 6; ++i) loop.push_back(g.word());
    loop.push_back(I(43, 6, 8 + g.pick(24), 4 * (kBody + g.pick(16))));  // beside it
    while (loop.size() < kBody - 2) loop.push_back(g.word());
    loop.push_back(I(4, 0, 0, static_cast<uint32_t>(-static_cast<int32_t>(kBody - 1))));  // beq zero, zero, start
    loop.push_back(0);
    std::copy(loop.begin(), loop.end(), code.begin() + 0x1000 / 4);
}

// `intoRunningCode`: the code pointer (register 6) starts where the program does, so
// that its stores rewrite instructions about to run and the words beside them.
inline void initRegisters(IopCpuState& cpu, ProgramGenerator& g, bool intoRunningCode = false) {
    cpu.gpr[1] = kData + 0x100 + (g.pick(0x200) & ~3u);
    cpu.gpr[2] = kData + 0x400 + g.pick(0x200);
    cpu.gpr[3] = 0x80000000u | (kData + 0x800 + (g.pick(0x200) & ~1u));
    cpu.gpr[4] = 0x1000 + 4 * g.pick(0x100);
    cpu.gpr[5] = 0xA0000000u | (4 * g.pick(kCodeEnd / 4));
    const uint32_t codeOffset = g.pick(0x100) & ~3u;
    cpu.gpr[6] = intoRunningCode ? 0x1000 : 0x1800 + codeOffset;
    cpu.gpr[7] = 0x7FFFFFF0u + g.pick(32);  // near the ADD overflow edge
    for (int i = 8; i < 32; ++i) cpu.gpr[i] = g.pick(4) == 0 ? 0x80000000u - g.pick(16) : g.pick(0x10000) - 0x8000;
    cpu.gpr[31] = 0x1000 + 4 * g.pick(0x200);
    // Half the work registers hold instructions, for the stores to put into the code.
    if (intoRunningCode)
        for (int i = 8; i < 31; ++i)
            if (g.pick(2)) cpu.gpr[i] = g.word();
    if (g.pick(20) == 0) cpu.gpr[0] = 0x1234;  // a loaded state may hold a dirty r0
    if (g.pick(3) == 0) {
        cpu.loadDelayPending = 1;
        cpu.loadDelayReg = g.pick(32);
        cpu.loadDelayValue = g.pick(0xFFFFFFFFu);
    }
}

// The first field in which two contexts differ, empty when none does.
inline std::string firstDifference(const IopCpuState& a, const IopCpuState& b) {
    std::ostringstream o;
    for (int i = 0; i < 32; ++i)
        if (a.gpr[i] != b.gpr[i]) return (o << "gpr " << i << ": " << std::hex << a.gpr[i] << " vs " << b.gpr[i], o.str());
    for (int i = 0; i < 32; ++i)
        if (a.cop0[i] != b.cop0[i]) return (o << "cop0 " << i << ": " << std::hex << a.cop0[i] << " vs " << b.cop0[i], o.str());
    auto field = [&](const char* name, uint32_t x, uint32_t y) {
        if (x != y && o.str().empty()) o << name << ": " << std::hex << x << " vs " << y;
    };
    field("pc", a.pc, b.pc);
    field("hi", a.hi, b.hi);
    field("lo", a.lo, b.lo);
    field("loadDelayPending", a.loadDelayPending, b.loadDelayPending);
    field("loadDelayReg", a.loadDelayReg, b.loadDelayReg);
    field("loadDelayValue", a.loadDelayValue, b.loadDelayValue);
    field("inDelaySlot", a.inDelaySlot, b.inDelaySlot);
    field("branchTarget", a.branchTarget, b.branchTarget);
    field("halted", a.halted, b.halted);
    field("yieldRequested", a.yieldRequested, b.yieldRequested);
    field("exceptionRaised", a.exceptionRaised, b.exceptionRaised);
    return o.str();
}

}  // namespace iopgen

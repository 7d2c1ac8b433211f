/*
 * Runs a single MIPS instruction against a register context and a bus. The step fetches and
 * decodes the word, lets one switch case compute the result from registers the previous load has
 * not reached yet, and ends in a common tail that lands that load, notes a new one and chooses the
 * next pc. A faulting case leaves early through raiseIopException, which points pc at a vector, so
 * the tail does not run for it. What one step owes the next, a load in flight or a noted branch
 * target, lives in the context, so steps must follow one another on the same one.
 */
#pragma once
// The R3000 interpreter: one instruction per step on an IopCpuState, with the branch
// delay slot, the load delay slot, the overflow and address-error traps and COP0 with
// RFE. No TLB, no caches, no fetch exceptions, no timing. Import stubs and the return
// sentinels are the executor's business; the step never treats them specially.
//
// The step is written over a small bus so that tests run instruction vectors against a
// plain map memory and a compiled path can be compared with it step by step. A bus has
//   uint32_t fetch(uint32_t pc);
//   uint8_t load8(uint32_t addr); uint16_t load16(uint32_t addr); uint32_t load32(uint32_t addr);
//   void store8(uint32_t addr, uint8_t v); void store16(uint32_t addr, uint16_t v);
//   void store32(uint32_t addr, uint32_t v);
// where load16/store16 see only even and load32/store32 only word-aligned addresses.

#include <cstdint>
#include <optional>

#include "iop/machine/iop_cpu_state.h"

namespace qorv::iop::detail {

class IopMemory;

// Exception entry: Cause code and BD, EPC (the branch when in a delay slot), BadVAddr
// when given, the KU/IE stack pushed, a pending delayed load dropped, pc at the vector.
inline void raiseIopException(IopCpuState& cpu, uint32_t code, uint32_t pc, bool inDelaySlot,
                              std::optional<uint32_t> badVAddr = std::nullopt) {
    uint32_t& cause = cpu.cop0[kCop0Cause];
    // The code goes to bits 2 to 6 and the delay-slot flag to bit 31; the other Cause bits, such
    // as pending interrupts, are kept.
    cause = (cause & ~(0x1Fu << 2) & ~(1u << 31)) | (code & 0x1F) << 2 | (inDelaySlot ? 1u << 31 : 0);
    // Returning to a delay slot alone would lose its branch, so EPC names the branch, which then
    // runs again.
    cpu.cop0[kCop0Epc] = inDelaySlot ? pc - 4 : pc;
    if (badVAddr) cpu.cop0[kCop0BadVAddr] = *badVAddr;
    uint32_t& status = cpu.cop0[kCop0Status];
    // Shifts the three KU/IE pairs up by one and clears the current pair, giving kernel mode with
    // interrupts off: low bits 0x01 become 0x04. The oldest pair falls out.
    status = (status & ~0x3Fu) | ((status << 2) & 0x3Fu);
    cpu.loadDelayPending = 0;
    cpu.inDelaySlot = 0;
    cpu.exceptionRaised = 1;
    // Bit 22 of Status (BEV) selects the vector in ROM instead of the one in RAM; the push above
    // touches only bits 0 to 5.
    cpu.pc = (status & (1u << 22)) ? 0xBFC00180u : 0x80000080u;
}

// Returns false once the context is halted. A trap is not a failure: it also returns true unless
// halted, with exceptionRaised set.
template <typename Bus>
bool iopInterpretStepOn(Bus& bus, IopCpuState& cpu) {
    const uint32_t pc = cpu.pc;
    const uint32_t insn = bus.fetch(pc);
    // Both are read before the flag is cleared, since the tail needs to know how this instruction
    // was reached.
    const bool wasDelaySlot = cpu.inDelaySlot != 0;
    const uint32_t notedTarget = cpu.branchTarget;
    cpu.inDelaySlot = 0;
    // These flags describe one step only, so what the previous step left must not survive.
    cpu.yieldRequested = 0;
    cpu.exceptionRaised = 0;

    const uint32_t op = insn >> 26, rs = (insn >> 21) & 31, rt = (insn >> 16) & 31, rd = (insn >> 11) & 31;
    const uint32_t shamt = (insn >> 6) & 31, funct = insn & 63;
    const uint32_t imm = insn & 0xFFFF;
    // Sign-extended for arithmetic, addresses and branches: 0xFFFF becomes 0xFFFFFFFF. The logical
    // immediates use imm, where it stays 0x0000FFFF.
    const uint32_t simm = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(imm)));
    uint32_t* const r = cpu.gpr;

    int directReg = -1;  // register this instruction writes at once
    int loadReg = -1;    // register of the delayed load it starts
    uint32_t loadValue = 0;
    bool taken = false;
    uint32_t target = 0;

    auto write = [&](uint32_t reg, uint32_t v) {
        r[reg] = v;
        directReg = static_cast<int>(reg);
    };
    // Cases return its result directly, so a trapping instruction writes no destination register
    // and starts no load.
    auto trap = [&](uint32_t code, std::optional<uint32_t> bad = std::nullopt) {
        raiseIopException(cpu, code, pc, wasDelaySlot, bad);
        return !cpu.halted;
    };
    auto branch = [&](bool cond) {
        taken = cond;
        // Counted in words from the delay slot: at pc 0x1000 an offset of 2 gives 0x100C, and -1
        // gives 0x1000, the branch itself.
        target = pc + 4 + (simm << 2);
    };
    // The rt value LWL/LWR merge into: a delayed load into rt still in flight lands first.
    auto mergeSource = [&]() {
        return cpu.loadDelayPending && cpu.loadDelayReg == rt ? cpu.loadDelayValue : r[rt];
    };
    // Only notes the value; the register changes at the end of the next step, so the next
    // instruction still reads the old one.
    auto load = [&](uint32_t v) {
        loadReg = static_cast<int>(rt);
        loadValue = v;
    };
    // Computed for every instruction but meaningful just for loads and stores; the sum wraps at 32
    // bits.
    const uint32_t addr = r[rs] + simm;

    switch (op) {
        case 0:
            switch (funct) {
                case 0: write(rd, r[rt] << shamt); break;
                case 2: write(rd, r[rt] >> shamt); break;
                case 3: write(rd, static_cast<uint32_t>(static_cast<int32_t>(r[rt]) >> shamt)); break;
                case 4: write(rd, r[rt] << (r[rs] & 31)); break;
                case 6: write(rd, r[rt] >> (r[rs] & 31)); break;
                case 7: write(rd, static_cast<uint32_t>(static_cast<int32_t>(r[rt]) >> (r[rs] & 31))); break;
                case 8:
                    taken = true;
                    target = r[rs];
                    break;
                case 9:
                    write(rd ? rd : 31, pc + 8);
                    taken = true;
                    target = r[rs];
                    break;
                case 12: return trap(kIopExcSyscall);
                case 13: return trap(kIopExcBreak);
                case 16: write(rd, cpu.hi); break;
                case 17: cpu.hi = r[rs]; break;
                case 18: write(rd, cpu.lo); break;
                case 19: cpu.lo = r[rs]; break;
                case 24: {
                    // Widened before multiplying, so the full 64-bit product is kept: -1 times 2
                    // gives lo 0xFFFFFFFE and hi 0xFFFFFFFF.
                    const int64_t p = int64_t{static_cast<int32_t>(r[rs])} * static_cast<int32_t>(r[rt]);
                    cpu.lo = static_cast<uint32_t>(p);
                    cpu.hi = static_cast<uint32_t>(static_cast<uint64_t>(p) >> 32);
                    break;
                }
                case 25: {
                    const uint64_t p = uint64_t{r[rs]} * r[rt];
                    cpu.lo = static_cast<uint32_t>(p);
                    cpu.hi = static_cast<uint32_t>(p >> 32);
                    break;
                }
                case 26: {
                    const int32_t n = static_cast<int32_t>(r[rs]), d = static_cast<int32_t>(r[rt]);
                    // Division by zero raises no exception on this CPU. It must not reach the
                    // host's operator either, where it is undefined, so fixed results are given: 7
                    // / 0 leaves lo at 0xFFFFFFFF and hi at 7.
                    if (d == 0) {
                        cpu.lo = n < 0 ? 1u : 0xFFFFFFFFu;
                        cpu.hi = r[rs];
                    } else if (r[rs] == 0x80000000u && d == -1) {
                        // The quotient 2^31 does not fit in 32 signed bits, and the host division
                        // would be undefined, so the wrapped result is set by hand.
                        cpu.lo = 0x80000000u;
                        cpu.hi = 0;
                    } else {
                        cpu.lo = static_cast<uint32_t>(n / d);
                        cpu.hi = static_cast<uint32_t>(n % d);
                    }
                    break;
                }
                case 27:
                    if (r[rt] == 0) {
                        cpu.lo = 0xFFFFFFFFu;
                        cpu.hi = r[rs];
                    } else {
                        cpu.lo = r[rs] / r[rt];
                        cpu.hi = r[rs] % r[rt];
                    }
                    break;
                case 32:
                case 34: {
                    // The 64-bit sum or difference is exact, so the range test sees a true
                    // overflow: 0x7FFFFFFF + 1 is 2147483648 and traps, leaving rd unchanged.
                    const int64_t v = funct == 32 ? int64_t{static_cast<int32_t>(r[rs])} + static_cast<int32_t>(r[rt])
                                                  : int64_t{static_cast<int32_t>(r[rs])} - static_cast<int32_t>(r[rt]);
                    if (v < INT32_MIN || v > INT32_MAX) return trap(kIopExcOverflow);
                    write(rd, static_cast<uint32_t>(v));
                    break;
                }
                case 33: write(rd, r[rs] + r[rt]); break;
                case 35: write(rd, r[rs] - r[rt]); break;
                case 36: write(rd, r[rs] & r[rt]); break;
                case 37: write(rd, r[rs] | r[rt]); break;
                case 38: write(rd, r[rs] ^ r[rt]); break;
                case 39: write(rd, ~(r[rs] | r[rt])); break;
                case 42: write(rd, static_cast<int32_t>(r[rs]) < static_cast<int32_t>(r[rt]) ? 1 : 0); break;
                case 43: write(rd, r[rs] < r[rt] ? 1 : 0); break;
                default: return trap(kIopExcReserved);
            }
            break;
        case 1:
            switch (rt) {
                case 0: branch(static_cast<int32_t>(r[rs]) < 0); break;
                case 1: branch(static_cast<int32_t>(r[rs]) >= 0); break;
                case 16:
                    write(31, pc + 8);
                    branch(static_cast<int32_t>(r[rs]) < 0);
                    break;
                case 17:
                    write(31, pc + 8);
                    branch(static_cast<int32_t>(r[rs]) >= 0);
                    break;
                default: return trap(kIopExcReserved);
            }
            break;
        case 2:
        case 3:
            if (op == 3) write(31, pc + 8);
            taken = true;
            // The 26-bit field holds a word index within the 256 MB region of the delay slot: at
            // pc 0x80001000 an index of 0x100 goes to 0x80000400.
            target = ((pc + 4) & 0xF0000000u) | (insn & 0x3FFFFFFu) << 2;
            break;
        case 4: branch(r[rs] == r[rt]); break;
        case 5: branch(r[rs] != r[rt]); break;
        case 6: branch(static_cast<int32_t>(r[rs]) <= 0); break;
        case 7: branch(static_cast<int32_t>(r[rs]) > 0); break;
        case 8: {
            const int64_t v = int64_t{static_cast<int32_t>(r[rs])} + static_cast<int32_t>(simm);
            if (v < INT32_MIN || v > INT32_MAX) return trap(kIopExcOverflow);
            write(rt, static_cast<uint32_t>(v));
            break;
        }
        case 9: write(rt, r[rs] + simm); break;
        case 10: write(rt, static_cast<int32_t>(r[rs]) < static_cast<int32_t>(simm) ? 1 : 0); break;
        // The immediate is sign-extended first and then compared as unsigned, so 0xFFFF stands for
        // 0xFFFFFFFF, not 65535.
        case 11: write(rt, r[rs] < simm ? 1 : 0); break;
        case 12: write(rt, r[rs] & imm); break;
        case 13: write(rt, r[rs] | imm); break;
        case 14: write(rt, r[rs] ^ imm); break;
        case 15: write(rt, imm << 16); break;
        case 16:
            if (rs == 0) {
                // A move from COP0 reaches its register with the same one-instruction delay as a
                // load, while a move to COP0 takes effect at once.
                load(cpu.cop0[rd]);
            } else if (rs == 4) {
                cpu.cop0[rd] = r[rt];
            } else if (rs == 16 && funct == 16) {
                uint32_t& status = cpu.cop0[kCop0Status];
                // Undoes the push of an exception: low bits 0x04 become 0x01. Bits 4 and 5, the
                // oldest pair, stay as they are.
                status = (status & ~0xFu) | ((status >> 2) & 0xFu);
            } else {
                return trap(kIopExcReserved);
            }
            break;
        case 32: load(static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(bus.load8(addr))))); break;
        case 36: load(bus.load8(addr)); break;
        case 33:
        case 37:
            if (addr & 1) return trap(kIopExcAddressLoad, addr);
            load(op == 33 ? static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(bus.load16(addr))))
                          : bus.load16(addr));
            break;
        case 35:
            if (addr & 3) return trap(kIopExcAddressLoad, addr);
            load(bus.load32(addr));
            break;
        case 34: {
            static constexpr uint32_t kMask[4] = {0x00FFFFFF, 0x0000FFFF, 0x000000FF, 0};
            const uint32_t k = addr & 3, w = bus.load32(addr & ~3u);
            // With k = 1, memory word 0x44332211 and rt 0xAABBCCDD give 0x2211CCDD: the bytes up
            // to the address fill the register's top. No alignment trap is possible, as the bus
            // sees the word's own address.
            load((mergeSource() & kMask[k]) | w << (24 - 8 * k));
            break;
        }
        case 38: {
            static constexpr uint32_t kMask[4] = {0, 0xFF000000, 0xFFFF0000, 0xFFFFFF00};
            const uint32_t k = addr & 3, w = bus.load32(addr & ~3u);
            // The counterpart fills the register's bottom: with the same values and k = 1 the
            // result is 0xAA443322.
            load((mergeSource() & kMask[k]) | w >> (8 * k));
            break;
        }
        case 40: bus.store8(addr, static_cast<uint8_t>(r[rt])); break;
        case 41:
            if (addr & 1) return trap(kIopExcAddressStore, addr);
            bus.store16(addr, static_cast<uint16_t>(r[rt]));
            break;
        case 43:
            if (addr & 3) return trap(kIopExcAddressStore, addr);
            bus.store32(addr, r[rt]);
            break;
        case 42: {
            static constexpr uint32_t kKeep[4] = {0xFFFFFF00, 0xFFFF0000, 0xFF000000, 0};
            const uint32_t k = addr & 3, a = addr & ~3u, w = bus.load32(a);
            // Keeps the bytes above the address and puts the register's top bytes below them: k =
            // 1 with the values above stores 0x4433AABB. The word is read first for every k, even
            // when none of it is kept.
            bus.store32(a, (w & kKeep[k]) | r[rt] >> (24 - 8 * k));
            break;
        }
        case 46: {
            static constexpr uint32_t kKeep[4] = {0, 0x000000FF, 0x0000FFFF, 0x00FFFFFF};
            const uint32_t k = addr & 3, a = addr & ~3u, w = bus.load32(a);
            // Keeps the bytes below the address: k = 1 with the same values stores 0xBBCCDD11.
            bus.store32(a, (w & kKeep[k]) | r[rt] << (8 * k));
            break;
        }
        default: return trap(kIopExcReserved);
    }

    // Cases may name r0 as their destination; the write is undone here, before the next
    // instruction can read it.
    r[0] = 0;
    // The previous load lands only now, after this instruction has read its operands. If this
    // instruction wrote the same register directly, the newer value stays.
    if (cpu.loadDelayPending) {
        if (cpu.loadDelayReg != 0 && static_cast<int>(cpu.loadDelayReg) != directReg)
            r[cpu.loadDelayReg] = cpu.loadDelayValue;
        cpu.loadDelayPending = 0;
    }
    // Both -1, no load, and 0, a load into r0, start nothing. This must follow the landing above,
    // which would otherwise take the new load for the old one.
    if (loadReg > 0) {
        cpu.loadDelayReg = static_cast<uint32_t>(loadReg);
        cpu.loadDelayValue = loadValue;
        cpu.loadDelayPending = 1;
    }
    r[0] = 0;

    // After a delay slot control goes to the target noted by the branch before it, so a branch
    // sitting in the slot has no effect on pc.
    if (wasDelaySlot) {
        cpu.pc = notedTarget;
    } else {
        cpu.branchTarget = target;
        cpu.pc = pc + 4;
        // A branch not taken leaves the flag clear, so the instruction after it runs as an
        // ordinary one and a trap there sets EPC to its own address.
        cpu.inDelaySlot = taken ? 1 : 0;
    }
    return !cpu.halted;
}

// The step over IOP memory (RAM directly, every other address through the map).
bool iopInterpretStep(IopMemory& memory, IopCpuState& cpu);

}  // namespace qorv::iop::detail

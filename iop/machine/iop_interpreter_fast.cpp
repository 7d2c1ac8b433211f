// The fast path of the run loop. Every case mirrors the plain step's rule for the same
// instruction; the differences are only where state lives while the run lasts:
// - the registers are a local copy, so RAM stores through byte pointers cannot make the
//   compiler reload them;
// - an instruction's direct register write is applied after the delayed load that lands
//   at its end, which gives the plain step's "a direct write wins over the landing load"
//   without comparing register numbers;
// - an instruction with no direct write writes r0, which is cleared again.
#include "iop/machine/iop_interpreter_fast.h"

#include <bit>
#include <cstring>

#include "iop/machine/iop_memory.h"

namespace qorv::iop::detail {

static_assert(std::endian::native == std::endian::little, "RAM words are read and written in host order");

namespace {
constexpr uint32_t kJrRa = 0x03E00008;
constexpr uint32_t kMask = IopMemory::kAddressMask;
constexpr uint32_t kRam = IopMemory::kRamSize;

bool overflows(int64_t v) { return v < INT32_MIN || v > INT32_MAX; }
}  // namespace

uint64_t iopInterpretRun(IopMemory& memory, IopCpuState& cpu, uint64_t limit) {
    // A delayed load naming no register of the file cannot be landed here.
    if (cpu.loadDelayPending && cpu.loadDelayReg > 31) return 0;
    uint8_t* const ram = memory.ram();
    uint8_t* const written = memory.writtenMap();
    uint32_t r[32];
    std::memcpy(r, cpu.gpr, sizeof r);
    uint32_t pc = cpu.pc, hi = cpu.hi, lo = cpu.lo, noted = cpu.branchTarget;
    uint32_t ldReg = cpu.loadDelayReg, ldVal = cpu.loadDelayValue;
    bool ldPending = cpu.loadDelayPending != 0, inDelay = cpu.inDelaySlot != 0;

    auto storeDone = [&](uint32_t phys) {
        if (memory.isCodePage(phys)) memory.invalidateCode();
    };

    uint64_t n = 0;
    for (; n < limit; ++n) {
        const uint32_t p = pc & kMask;
        if ((p & 3) || p >= kRam) break;
        uint32_t insn;
        std::memcpy(&insn, ram + p, 4);
        const uint32_t op = insn >> 26, rs = (insn >> 21) & 31, rt = (insn >> 16) & 31, rd = (insn >> 11) & 31;
        const uint32_t shamt = (insn >> 6) & 31, imm = insn & 0xFFFF;
        const uint32_t simm = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(imm)));
        uint32_t dst = 0, val = 0;      // the direct write; r0 when there is none
        uint32_t newLoad = 0, newVal = 0;  // the delayed load this instruction starts
        bool taken = false;
        uint32_t target = 0;

        switch (op) {
            case 0:
                switch (insn & 63) {
                    case 0: dst = rd, val = r[rt] << shamt; break;
                    case 2: dst = rd, val = r[rt] >> shamt; break;
                    case 3: dst = rd, val = static_cast<uint32_t>(static_cast<int32_t>(r[rt]) >> shamt); break;
                    case 4: dst = rd, val = r[rt] << (r[rs] & 31); break;
                    case 6: dst = rd, val = r[rt] >> (r[rs] & 31); break;
                    case 7: dst = rd, val = static_cast<uint32_t>(static_cast<int32_t>(r[rt]) >> (r[rs] & 31)); break;
                    case 8:
                        if (insn == kJrRa) goto leave;  // may be an import stub: the step decides
                        taken = true;
                        target = r[rs];
                        break;
                    case 9:
                        // The link is written before the target register is read.
                        dst = rd ? rd : 31;
                        val = pc + 8;
                        taken = true;
                        target = rs == dst ? val : r[rs];
                        break;
                    case 16: dst = rd, val = hi; break;
                    case 17: hi = r[rs]; break;
                    case 18: dst = rd, val = lo; break;
                    case 19: lo = r[rs]; break;
                    case 24: {
                        const int64_t m = int64_t{static_cast<int32_t>(r[rs])} * static_cast<int32_t>(r[rt]);
                        lo = static_cast<uint32_t>(m);
                        hi = static_cast<uint32_t>(static_cast<uint64_t>(m) >> 32);
                        break;
                    }
                    case 25: {
                        const uint64_t m = uint64_t{r[rs]} * r[rt];
                        lo = static_cast<uint32_t>(m);
                        hi = static_cast<uint32_t>(m >> 32);
                        break;
                    }
                    case 26: {
                        const int32_t a = static_cast<int32_t>(r[rs]), b = static_cast<int32_t>(r[rt]);
                        if (b == 0) {
                            lo = a < 0 ? 1u : 0xFFFFFFFFu;
                            hi = r[rs];
                        } else if (r[rs] == 0x80000000u && b == -1) {
                            lo = 0x80000000u;
                            hi = 0;
                        } else {
                            lo = static_cast<uint32_t>(a / b);
                            hi = static_cast<uint32_t>(a % b);
                        }
                        break;
                    }
                    case 27:
                        if (r[rt] == 0) {
                            lo = 0xFFFFFFFFu;
                            hi = r[rs];
                        } else {
                            lo = r[rs] / r[rt];
                            hi = r[rs] % r[rt];
                        }
                        break;
                    case 32: {
                        const int64_t v = int64_t{static_cast<int32_t>(r[rs])} + static_cast<int32_t>(r[rt]);
                        if (overflows(v)) goto leave;
                        dst = rd, val = static_cast<uint32_t>(v);
                        break;
                    }
                    case 34: {
                        const int64_t v = int64_t{static_cast<int32_t>(r[rs])} - static_cast<int32_t>(r[rt]);
                        if (overflows(v)) goto leave;
                        dst = rd, val = static_cast<uint32_t>(v);
                        break;
                    }
                    case 33: dst = rd, val = r[rs] + r[rt]; break;
                    case 35: dst = rd, val = r[rs] - r[rt]; break;
                    case 36: dst = rd, val = r[rs] & r[rt]; break;
                    case 37: dst = rd, val = r[rs] | r[rt]; break;
                    case 38: dst = rd, val = r[rs] ^ r[rt]; break;
                    case 39: dst = rd, val = ~(r[rs] | r[rt]); break;
                    case 42: dst = rd, val = static_cast<int32_t>(r[rs]) < static_cast<int32_t>(r[rt]) ? 1 : 0; break;
                    case 43: dst = rd, val = r[rs] < r[rt] ? 1 : 0; break;
                    default: goto leave;  // SYSCALL, BREAK, reserved
                }
                break;
            case 1: {
                // BLTZAL / BGEZAL link before they test, so rs = ra tests the link.
                const bool links = rt == 16 || rt == 17;
                if (!links && rt > 1) goto leave;
                const uint32_t s = links && rs == 31 ? pc + 8 : r[rs];
                if (links) dst = 31, val = pc + 8;
                taken = (rt & 1) ? static_cast<int32_t>(s) >= 0 : static_cast<int32_t>(s) < 0;
                target = pc + 4 + (simm << 2);
                break;
            }
            case 3:
                dst = 31, val = pc + 8;
                [[fallthrough]];
            case 2:
                taken = true;
                target = ((pc + 4) & 0xF0000000u) | (insn & 0x3FFFFFFu) << 2;
                break;
            case 4:
                taken = r[rs] == r[rt];
                target = pc + 4 + (simm << 2);
                break;
            case 5:
                taken = r[rs] != r[rt];
                target = pc + 4 + (simm << 2);
                break;
            case 6:
                taken = static_cast<int32_t>(r[rs]) <= 0;
                target = pc + 4 + (simm << 2);
                break;
            case 7:
                taken = static_cast<int32_t>(r[rs]) > 0;
                target = pc + 4 + (simm << 2);
                break;
            case 8: {
                const int64_t v = int64_t{static_cast<int32_t>(r[rs])} + static_cast<int32_t>(simm);
                if (overflows(v)) goto leave;
                dst = rt, val = static_cast<uint32_t>(v);
                break;
            }
            case 9: dst = rt, val = r[rs] + simm; break;
            case 10: dst = rt, val = static_cast<int32_t>(r[rs]) < static_cast<int32_t>(simm) ? 1 : 0; break;
            case 11: dst = rt, val = r[rs] < simm ? 1 : 0; break;
            case 12: dst = rt, val = r[rs] & imm; break;
            case 13: dst = rt, val = r[rs] | imm; break;
            case 14: dst = rt, val = r[rs] ^ imm; break;
            case 15: dst = rt, val = imm << 16; break;
            case 32:
            case 36: {
                const uint32_t a = (r[rs] + simm) & kMask;
                if (a >= kRam) goto leave;
                newLoad = rt;
                newVal = op == 32 ? static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(ram[a]))) : ram[a];
                break;
            }
            case 33:
            case 37: {
                const uint32_t a = (r[rs] + simm) & kMask;
                if ((a & 1) || a >= kRam) goto leave;
                uint16_t h;
                std::memcpy(&h, ram + a, 2);
                newLoad = rt;
                newVal = op == 33 ? static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(h))) : h;
                break;
            }
            case 35: {
                const uint32_t a = (r[rs] + simm) & kMask;
                if ((a & 3) || a >= kRam) goto leave;
                newLoad = rt;
                std::memcpy(&newVal, ram + a, 4);
                break;
            }
            case 34:
            case 38: {
                const uint32_t a = (r[rs] + simm) & kMask, k = a & 3, wa = a & ~3u;
                if (wa >= kRam) goto leave;
                uint32_t w;
                std::memcpy(&w, ram + wa, 4);
                // LWL/LWR merge into the value a delayed load into rt is about to land.
                const uint32_t merge = ldPending && ldReg == rt ? ldVal : r[rt];
                static constexpr uint32_t kLeft[4] = {0x00FFFFFF, 0x0000FFFF, 0x000000FF, 0};
                static constexpr uint32_t kRight[4] = {0, 0xFF000000, 0xFFFF0000, 0xFFFFFF00};
                newLoad = rt;
                newVal = op == 34 ? (merge & kLeft[k]) | w << (24 - 8 * k) : (merge & kRight[k]) | w >> (8 * k);
                break;
            }
            case 40: {
                const uint32_t a = (r[rs] + simm) & kMask;
                if (a >= kRam) goto leave;
                ram[a] = static_cast<uint8_t>(r[rt]);
                written[a] = 1;
                storeDone(a);
                break;
            }
            case 41: {
                const uint32_t a = (r[rs] + simm) & kMask;
                if ((a & 1) || a >= kRam) goto leave;
                const auto h = static_cast<uint16_t>(r[rt]);
                std::memcpy(ram + a, &h, 2);
                std::memset(written + a, 1, 2);
                storeDone(a);
                break;
            }
            case 43: {
                const uint32_t a = (r[rs] + simm) & kMask;
                if ((a & 3) || a >= kRam) goto leave;
                std::memcpy(ram + a, &r[rt], 4);
                std::memset(written + a, 1, 4);
                storeDone(a);
                break;
            }
            case 42:
            case 46: {
                // SWL/SWR rewrite (and mark written) the whole aligned word.
                const uint32_t a = (r[rs] + simm) & kMask, k = a & 3, wa = a & ~3u;
                if (wa >= kRam) goto leave;
                uint32_t w;
                std::memcpy(&w, ram + wa, 4);
                static constexpr uint32_t kKeepLeft[4] = {0xFFFFFF00, 0xFFFF0000, 0xFF000000, 0};
                static constexpr uint32_t kKeepRight[4] = {0, 0x000000FF, 0x0000FFFF, 0x00FFFFFF};
                w = op == 42 ? (w & kKeepLeft[k]) | r[rt] >> (24 - 8 * k) : (w & kKeepRight[k]) | r[rt] << (8 * k);
                std::memcpy(ram + wa, &w, 4);
                std::memset(written + wa, 1, 4);
                storeDone(wa);
                break;
            }
            default: goto leave;  // COP0 and reserved opcodes
        }

        if (ldPending) r[ldReg] = ldVal;
        r[dst] = val;
        r[0] = 0;
        ldPending = newLoad != 0;
        if (ldPending) ldReg = newLoad, ldVal = newVal;
        if (inDelay) {
            pc = noted;
            inDelay = false;
        } else {
            noted = target;
            pc += 4;
            inDelay = taken;
        }
    }
leave:
    std::memcpy(cpu.gpr, r, sizeof r);
    cpu.pc = pc;
    cpu.hi = hi;
    cpu.lo = lo;
    cpu.branchTarget = noted;
    cpu.inDelaySlot = inDelay ? 1 : 0;
    cpu.loadDelayPending = ldPending ? 1 : 0;
    cpu.loadDelayReg = ldReg;
    cpu.loadDelayValue = ldVal;
    if (n) cpu.yieldRequested = cpu.exceptionRaised = 0;
    return n;
}

}  // namespace qorv::iop::detail

// The fast path of the run loop. Every case mirrors the plain step's rule for the same
// instruction; the differences are only where state lives while the run lasts:
// - the registers are a local copy, so RAM stores through byte pointers cannot make the
//   compiler reload them;
// - an instruction's direct register write is applied after the delayed load that lands
//   at its end, which gives the plain step's "a direct write wins over the landing load"
//   without comparing register numbers;
// - an ALU write to r0 is undone at once, and a landing with no load in flight goes to
//   a spare slot, r[32];
// - dispatch is threaded: every handler ends in its own fetch and indirect jump (one
//   table for the opcodes, the SPECIAL functions after them), which the host's branch
//   predictor follows far better than one shared switch.
#include "iop/machine/iop_interpreter_fast.h"

// Keep every handler's own dispatch: merged tails would share one indirect jump again.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC optimize("no-crossjumping")
#endif

#include <bit>
#include <cstring>

#include "iop/machine/iop_memory.h"

namespace qorv::iop::detail {

static_assert(std::endian::native == std::endian::little, "RAM words are read and written in host order");

namespace {
constexpr uint32_t kJrRa = 0x03E00008;
constexpr uint32_t kMask = IopMemory::kAddressMask;
constexpr uint32_t kRam = IopMemory::kRamSize;
constexpr uint32_t kNoLoad = 32;

bool overflows(int64_t v) { return v < INT32_MIN || v > INT32_MAX; }
uint32_t load32(const uint8_t* at) {
    uint32_t v;
    std::memcpy(&v, at, 4);
    return v;
}
}  // namespace

uint64_t iopInterpretRun(IopMemory& memory, IopCpuState& cpu, uint64_t limit) {
    // A delayed load naming no register of the file cannot be landed here, and one
    // into r0 (only a loaded state holds one) is dropped by the step.
    if (cpu.loadDelayPending && (cpu.loadDelayReg == 0 || cpu.loadDelayReg > 31)) return 0;
    // Nor does a dirty r0 (from a loaded state), which the step's first instruction reads.
    if (cpu.gpr[0] != 0) return 0;
    if (limit == 0) return 0;
    uint8_t* const ram = memory.ram();
    uint8_t* const written = memory.writtenMap();
    // r[32] takes the landing of "no load in flight", so that only a direct write can
    // leave r0 dirty.
    uint32_t r[33];
    std::memcpy(r, cpu.gpr, sizeof cpu.gpr);
    // pc is seg | p: the segment bits, and the RAM offset that sequential fetches step.
    uint32_t seg = cpu.pc & ~kMask, p = cpu.pc & kMask;
    uint32_t hi = cpu.hi, lo = cpu.lo, noted = cpu.branchTarget;
    // ldReg is the register of the load in flight, kNoLoad when none; staleReg and ldVal
    // are what the context keeps of the last load once it landed.
    uint32_t ldReg = cpu.loadDelayPending ? cpu.loadDelayReg : kNoLoad, staleReg = cpu.loadDelayReg;
    uint32_t ldVal = cpu.loadDelayValue;
    bool inDelay = cpu.inDelaySlot != 0;
    uint64_t left = limit;  // instructions still allowed, the one at pc included
    uint32_t insn = 0;

    auto storeDone = [&](uint32_t phys) {
        memory.checkCode(phys);
    };

    static const void* const kOps[64] = {
        &&special, &&regimm, &&j,     &&jal,   &&beq,   &&bne,   &&blez,  &&bgtz,   // 0
        &&addi,    &&addiu,  &&slti,  &&sltiu, &&andi,  &&ori,   &&xori,  &&lui,    // 8
        &&leave,   &&leave,  &&leave, &&leave, &&leave, &&leave, &&leave, &&leave,  // 16 COP0 ...
        &&leave,   &&leave,  &&leave, &&leave, &&leave, &&leave, &&leave, &&leave,  // 24
        &&lb,      &&lh,     &&lwl,   &&lw,    &&lbu,   &&lhu,   &&lwr,   &&leave,  // 32
        &&sb,      &&sh,     &&swl,   &&sw,    &&leave, &&leave, &&swr,   &&leave,  // 40
        &&leave,   &&leave,  &&leave, &&leave, &&leave, &&leave, &&leave, &&leave,  // 48
        &&leave,   &&leave,  &&leave, &&leave, &&leave, &&leave, &&leave, &&leave,  // 56
    };
    static const void* const kSpecial[64] = {
        &&sll,   &&leave, &&srl,   &&sra,   &&sllv,  &&leave, &&srlv,  &&srav,   // 0
        &&jr,    &&jalr,  &&leave, &&leave, &&leave, &&leave, &&leave, &&leave,  // 8 SYSCALL, BREAK
        &&mfhi,  &&mthi,  &&mflo,  &&mtlo,  &&leave, &&leave, &&leave, &&leave,  // 16
        &&mult,  &&multu, &&div,   &&divu,  &&leave, &&leave, &&leave, &&leave,  // 24
        &&add,   &&addu,  &&sub,   &&subu,  &&and_,  &&or_,   &&xor_,  &&nor,    // 32
        &&leave, &&leave, &&slt,   &&sltu,  &&leave, &&leave, &&leave, &&leave,  // 40
        &&leave, &&leave, &&leave, &&leave, &&leave, &&leave, &&leave, &&leave,  // 48
        &&leave, &&leave, &&leave, &&leave, &&leave, &&leave, &&leave, &&leave,  // 56
    };

#define RS ((insn >> 21) & 31)
#define RT ((insn >> 16) & 31)
#define RD ((insn >> 11) & 31)
#define SHAMT ((insn >> 6) & 31)
#define IMM (insn & 0xFFFF)
#define SIMM static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(insn)))
#define PC (seg | p)
#define BRANCH_TARGET (PC + 4 + (SIMM << 2))
#define FETCH()                         \
    do {                                \
        std::memcpy(&insn, ram + p, 4); \
        goto* kOps[insn >> 26];         \
    } while (0)
// Counts the instruction that retired, then fetches at `where`.
#define JUMP_TO(where)                        \
    do {                                      \
        const uint32_t to_ = (where);         \
        seg = to_ & ~kMask;                   \
        p = to_ & kMask;                      \
        if (--left == 0) goto leave;          \
        if ((p & 3) || p >= kRam) goto leave; \
        FETCH();                              \
    } while (0)
// The delayed load in flight lands at the end of every instruction, before its own
// direct write, which therefore wins.
#define LAND()             \
    do {                   \
        r[ldReg] = ldVal;  \
        ldReg = kNoLoad;   \
    } while (0)
// Counts the instruction that retired and goes on: to the noted target after a delay
// slot, else to the next word (which stays inside RAM and aligned unless it is the end).
#define NEXT()                                        \
    do {                                              \
        if (__builtin_expect(inDelay, 0)) {           \
            inDelay = false;                          \
            JUMP_TO(noted);                           \
        }                                             \
        noted = 0;                                    \
        p += 4;                                       \
        if (--left == 0 || p >= kRam) goto leave;     \
        FETCH();                                      \
    } while (0)
#define RETIRE(dst, value)           \
    do {                             \
        const uint32_t v_ = (value); \
        const uint32_t d_ = (dst);   \
        LAND();                      \
        r[d_] = v_;                  \
        r[0] = 0;                    \
        NEXT();                      \
    } while (0)
// An instruction without a direct register write.
#define RETIRE_NONE() \
    do {              \
        LAND();       \
        NEXT();       \
    } while (0)
#define RETIRE_LOAD(value)             \
    do {                               \
        const uint32_t v_ = (value);   \
        const uint32_t t_ = RT;        \
        LAND();                        \
        if (t_) {                      \
            ldReg = staleReg = t_;     \
            ldVal = v_;                \
        }                              \
        NEXT();                        \
    } while (0)
// A nop in the delay slot (or after a branch not taken) retires with its branch: the
// pair costs one dispatch.
#define RETIRE_BRANCH(link, linkValue, cond, where)                        \
    do {                                                                   \
        const bool c_ = (cond);                                            \
        const uint32_t w_ = (where);                                       \
        const uint32_t l_ = (link);                                        \
        LAND();                                                            \
        r[l_] = (linkValue); /* r0 = 0 when the branch does not link */    \
        if (__builtin_expect(inDelay, 0)) {                                \
            inDelay = false;                                               \
            JUMP_TO(noted);                                                \
        }                                                                  \
        if (left >= 2 && p + 4 < kRam && load32(ram + p + 4) == 0) {       \
            --left;                                                        \
            noted = c_ ? w_ : 0;                                           \
            JUMP_TO(c_ ? w_ : PC + 8);                                      \
        }                                                                  \
        noted = w_;                                                        \
        inDelay = c_;                                                      \
        p += 4;                                                            \
        if (--left == 0 || p >= kRam) goto leave;                          \
        FETCH();                                                           \
    } while (0)

    if ((p & 3) || p >= kRam) goto leave;
    FETCH();

special:
    goto* kSpecial[insn & 63];
sll:
    RETIRE(RD, r[RT] << SHAMT);
srl:
    RETIRE(RD, r[RT] >> SHAMT);
sra:
    RETIRE(RD, static_cast<uint32_t>(static_cast<int32_t>(r[RT]) >> SHAMT));
sllv:
    RETIRE(RD, r[RT] << (r[RS] & 31));
srlv:
    RETIRE(RD, r[RT] >> (r[RS] & 31));
srav:
    RETIRE(RD, static_cast<uint32_t>(static_cast<int32_t>(r[RT]) >> (r[RS] & 31)));
jr:
    if (insn == kJrRa) goto leave;  // may be an import stub: the step decides
    RETIRE_BRANCH(0, 0, true, r[RS]);
jalr: {
    // The link is written before the target register is read.
    const uint32_t d = RD ? RD : 31;
    RETIRE_BRANCH(d, PC + 8, true, RS == d ? PC + 8 : r[RS]);
}
mfhi:
    RETIRE(RD, hi);
mthi:
    hi = r[RS];
    RETIRE_NONE();
mflo:
    RETIRE(RD, lo);
mtlo:
    lo = r[RS];
    RETIRE_NONE();
mult: {
    const int64_t m = int64_t{static_cast<int32_t>(r[RS])} * static_cast<int32_t>(r[RT]);
    lo = static_cast<uint32_t>(m);
    hi = static_cast<uint32_t>(static_cast<uint64_t>(m) >> 32);
    RETIRE_NONE();
}
multu: {
    const uint64_t m = uint64_t{r[RS]} * r[RT];
    lo = static_cast<uint32_t>(m);
    hi = static_cast<uint32_t>(m >> 32);
    RETIRE_NONE();
}
div: {
    const int32_t a = static_cast<int32_t>(r[RS]), b = static_cast<int32_t>(r[RT]);
    if (b == 0) {
        lo = a < 0 ? 1u : 0xFFFFFFFFu;
        hi = r[RS];
    } else if (r[RS] == 0x80000000u && b == -1) {
        lo = 0x80000000u;
        hi = 0;
    } else {
        lo = static_cast<uint32_t>(a / b);
        hi = static_cast<uint32_t>(a % b);
    }
    RETIRE_NONE();
}
divu:
    if (r[RT] == 0) {
        lo = 0xFFFFFFFFu;
        hi = r[RS];
    } else {
        lo = r[RS] / r[RT];
        hi = r[RS] % r[RT];
    }
    RETIRE_NONE();
add: {
    const int64_t v = int64_t{static_cast<int32_t>(r[RS])} + static_cast<int32_t>(r[RT]);
    if (overflows(v)) goto leave;
    RETIRE(RD, static_cast<uint32_t>(v));
}
sub: {
    const int64_t v = int64_t{static_cast<int32_t>(r[RS])} - static_cast<int32_t>(r[RT]);
    if (overflows(v)) goto leave;
    RETIRE(RD, static_cast<uint32_t>(v));
}
addu:
    RETIRE(RD, r[RS] + r[RT]);
subu:
    RETIRE(RD, r[RS] - r[RT]);
and_:
    RETIRE(RD, r[RS] & r[RT]);
or_:
    RETIRE(RD, r[RS] | r[RT]);
xor_:
    RETIRE(RD, r[RS] ^ r[RT]);
nor:
    RETIRE(RD, ~(r[RS] | r[RT]));
slt:
    RETIRE(RD, static_cast<int32_t>(r[RS]) < static_cast<int32_t>(r[RT]) ? 1 : 0);
sltu:
    RETIRE(RD, r[RS] < r[RT] ? 1 : 0);

regimm: {
    // BLTZAL / BGEZAL link before they test, so rs = ra tests the link.
    const uint32_t rt = RT;
    if (rt == 0 || rt == 1) {
        const auto s = static_cast<int32_t>(r[RS]);
        RETIRE_BRANCH(0, 0, rt ? s >= 0 : s < 0, BRANCH_TARGET);
    }
    if (rt != 16 && rt != 17) goto leave;
    const auto s = static_cast<int32_t>(RS == 31 ? PC + 8 : r[RS]);
    RETIRE_BRANCH(31, PC + 8, rt == 17 ? s >= 0 : s < 0, BRANCH_TARGET);
}
j:
    RETIRE_BRANCH(0, 0, true, ((PC + 4) & 0xF0000000u) | (insn & 0x3FFFFFFu) << 2);
jal:
    RETIRE_BRANCH(31, PC + 8, true, ((PC + 4) & 0xF0000000u) | (insn & 0x3FFFFFFu) << 2);
beq:
    RETIRE_BRANCH(0, 0, r[RS] == r[RT], BRANCH_TARGET);
bne:
    RETIRE_BRANCH(0, 0, r[RS] != r[RT], BRANCH_TARGET);
blez:
    RETIRE_BRANCH(0, 0, static_cast<int32_t>(r[RS]) <= 0, BRANCH_TARGET);
bgtz:
    RETIRE_BRANCH(0, 0, static_cast<int32_t>(r[RS]) > 0, BRANCH_TARGET);
addi: {
    const int64_t v = int64_t{static_cast<int32_t>(r[RS])} + static_cast<int32_t>(SIMM);
    if (overflows(v)) goto leave;
    RETIRE(RT, static_cast<uint32_t>(v));
}
addiu:
    RETIRE(RT, r[RS] + SIMM);
slti:
    RETIRE(RT, static_cast<int32_t>(r[RS]) < static_cast<int32_t>(SIMM) ? 1 : 0);
sltiu:
    RETIRE(RT, r[RS] < SIMM ? 1 : 0);
andi:
    RETIRE(RT, r[RS] & IMM);
ori:
    RETIRE(RT, r[RS] | IMM);
xori:
    RETIRE(RT, r[RS] ^ IMM);
lui:
    RETIRE(RT, IMM << 16);

lb: {
    const uint32_t a = (r[RS] + SIMM) & kMask;
    if (a >= kRam) goto leave;
    RETIRE_LOAD(static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(ram[a]))));
}
lbu: {
    const uint32_t a = (r[RS] + SIMM) & kMask;
    if (a >= kRam) goto leave;
    RETIRE_LOAD(ram[a]);
}
lh: {
    const uint32_t a = (r[RS] + SIMM) & kMask;
    if ((a & 1) || a >= kRam) goto leave;
    int16_t h;
    std::memcpy(&h, ram + a, 2);
    RETIRE_LOAD(static_cast<uint32_t>(int32_t{h}));
}
lhu: {
    const uint32_t a = (r[RS] + SIMM) & kMask;
    if ((a & 1) || a >= kRam) goto leave;
    uint16_t h;
    std::memcpy(&h, ram + a, 2);
    RETIRE_LOAD(h);
}
lw: {
    const uint32_t a = (r[RS] + SIMM) & kMask;
    if ((a & 3) || a >= kRam) goto leave;
    uint32_t w;
    std::memcpy(&w, ram + a, 4);
    RETIRE_LOAD(w);
}
lwl:
lwr: {
    const uint32_t a = (r[RS] + SIMM) & kMask, k = a & 3, wa = a & ~3u;
    if (wa >= kRam) goto leave;
    uint32_t w;
    std::memcpy(&w, ram + wa, 4);
    // LWL/LWR merge into the value a delayed load into rt is about to land.
    const uint32_t merge = ldReg == RT ? ldVal : r[RT];
    static constexpr uint32_t kLeft[4] = {0x00FFFFFF, 0x0000FFFF, 0x000000FF, 0};
    static constexpr uint32_t kRight[4] = {0, 0xFF000000, 0xFFFF0000, 0xFFFFFF00};
    RETIRE_LOAD((insn >> 26) == 34 ? (merge & kLeft[k]) | w << (24 - 8 * k) : (merge & kRight[k]) | w >> (8 * k));
}
sb: {
    const uint32_t a = (r[RS] + SIMM) & kMask;
    if (a >= kRam) goto leave;
    ram[a] = static_cast<uint8_t>(r[RT]);
    written[a] = 1;
    storeDone(a);
    RETIRE_NONE();
}
sh: {
    const uint32_t a = (r[RS] + SIMM) & kMask;
    if ((a & 1) || a >= kRam) goto leave;
    const auto h = static_cast<uint16_t>(r[RT]);
    std::memcpy(ram + a, &h, 2);
    std::memset(written + a, 1, 2);
    storeDone(a);
    RETIRE_NONE();
}
sw: {
    const uint32_t a = (r[RS] + SIMM) & kMask;
    if ((a & 3) || a >= kRam) goto leave;
    std::memcpy(ram + a, &r[RT], 4);
    std::memset(written + a, 1, 4);
    storeDone(a);
    RETIRE_NONE();
}
swl:
swr: {
    // SWL/SWR rewrite (and mark written) the whole aligned word.
    const uint32_t a = (r[RS] + SIMM) & kMask, k = a & 3, wa = a & ~3u;
    if (wa >= kRam) goto leave;
    uint32_t w;
    std::memcpy(&w, ram + wa, 4);
    static constexpr uint32_t kKeepLeft[4] = {0xFFFFFF00, 0xFFFF0000, 0xFF000000, 0};
    static constexpr uint32_t kKeepRight[4] = {0, 0x000000FF, 0x0000FFFF, 0x00FFFFFF};
    w = (insn >> 26) == 42 ? (w & kKeepLeft[k]) | r[RT] >> (24 - 8 * k) : (w & kKeepRight[k]) | r[RT] << (8 * k);
    std::memcpy(ram + wa, &w, 4);
    std::memset(written + wa, 1, 4);
    storeDone(wa);
    RETIRE_NONE();
}

#undef RS
#undef RT
#undef RD
#undef SHAMT
#undef IMM
#undef SIMM
#undef BRANCH_TARGET
#undef PC
#undef FETCH
#undef JUMP_TO
#undef LAND
#undef NEXT
#undef RETIRE
#undef RETIRE_LOAD
#undef RETIRE_NONE
#undef RETIRE_BRANCH

leave:
    std::memcpy(cpu.gpr, r, sizeof cpu.gpr);
    cpu.pc = seg | p;
    cpu.hi = hi;
    cpu.lo = lo;
    cpu.branchTarget = noted;
    cpu.inDelaySlot = inDelay ? 1 : 0;
    cpu.loadDelayPending = ldReg != kNoLoad ? 1 : 0;
    cpu.loadDelayReg = staleReg;
    cpu.loadDelayValue = ldVal;
    const uint64_t n = limit - left;
    if (n) cpu.yieldRequested = cpu.exceptionRaised = 0;
    return n;
}

}  // namespace qorv::iop::detail
